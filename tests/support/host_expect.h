#pragma once
// GoogleTest assertions over the simulated host's findings.
#include <gtest/gtest.h>

#include "host/sim/sim_host.h"

namespace orvane::test {

// Routes the plug-in's host calls to whichever simulated host is active, for tests that
// call host operations directly, and starts each test with no recorded host error.
class HostCallsRouted : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// True when ASan marks the byte at `p` as poisoned (always true without ASan).
bool Poisoned(const void* p);
// Writes `value` at `p` past ASan's poisoning, as code without ASan (the DLL) writes
// through an address the host has let go of.
void WriteUnchecked(void* p, unsigned char value);

// No problem recorded and nothing live: every handle, text, reference and object released.
::testing::AssertionResult HostIsClean(const sim::SimHost& host);
// No problem recorded; live values are allowed.
::testing::AssertionResult HostSawNoProblem(const sim::SimHost& host);

}  // namespace orvane::test
