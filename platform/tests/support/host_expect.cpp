/*
 * Turns the simulated host's findings into GoogleTest assertion results, so a failed expectation
 * prints the host's own report or problem list instead of a bare false.
 */
#include "platform/tests/support/host_expect.h"

namespace orvane::test {

::testing::AssertionResult HostIsClean(const sim::SimHost& host) {
  if (host.Clean()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the simulated host is not clean:\n" << host.Report();
}

::testing::AssertionResult HostSawNoProblem(const sim::SimHost& host) {
  if (host.Problems().empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the simulated host saw problems:\n";
  // Each problem gets its own indented line.
  for (const std::string& p : host.Problems()) failure << "  " << p << "\n";
  return failure;
}

}  // namespace orvane::test
