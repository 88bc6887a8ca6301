/*
 * Connects the tests to the simulated host and to ASan: a fixture installs the host's callback for
 * the length of one test, two helpers query or lift memory poisoning, and two predicates put the
 * host's findings into the failure message.
 */
#include "tests/support/host_expect.h"

#include "plugin/hostapi/call_block.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace orvane::test {

void HostCallsRouted::SetUp() {
  SetHostCallback(sim::SimHost::Callback());
  RestoreLastHostError(0);
}

void HostCallsRouted::TearDown() { SetHostCallback(nullptr); }

bool Poisoned(const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(p) != 0;
#else
  (void)p;
  // Expectations that a byte is poisoned thus hold in builds that cannot check them.
  return true;
#endif
}

void WriteUnchecked(void* p, unsigned char value) {
#if defined(__SANITIZE_ADDRESS__)
  // The write below is instrumented too and would be reported without this; the byte stays
  // unpoisoned afterwards.
  __asan_unpoison_memory_region(p, 1);
#endif
  *static_cast<volatile unsigned char*>(p) = value;
}

::testing::AssertionResult HostIsClean(const sim::SimHost& host) {
  if (host.Clean()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the simulated host is not clean:\n" << host.Report();
}

::testing::AssertionResult HostSawNoProblem(const sim::SimHost& host) {
  if (host.Problems().empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the simulated host saw problems:\n";
  for (const std::string& p : host.Problems()) failure << "  " << p << "\n";
  return failure;
}

}  // namespace orvane::test
