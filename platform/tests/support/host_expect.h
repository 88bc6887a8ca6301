#pragma once
// GoogleTest assertions over the simulated host's findings.
#include <gtest/gtest.h>

#include "platform/simhost/sim_host.h"

namespace orvane::test {

// No problem recorded and nothing live: every handle, text, reference and object released.
::testing::AssertionResult HostIsClean(const sim::SimHost& host);
// No problem recorded; live values are allowed.
::testing::AssertionResult HostSawNoProblem(const sim::SimHost& host);

}  // namespace orvane::test
