#include "tests/support/command_run.h"

#include "tests/support/alloc_counter.h"

namespace orvane::test {

const check::HeapCounter& CountedHeap() {
  static const check::HeapCounter counter{&LiveAllocations, &AllocationsMade, &AllocationFailureHappened,
                                          [] { FailNthAllocation(0); }};
  return counter;
}

CommandRun RunCommand(sim::PackexFn entry, const StartSetup& setup, const RunOptions& options) {
  RunOptions counted = options;
  if (counted.heap == nullptr) counted.heap = &CountedHeap();
  return check::JudgeCommand(entry, setup, counted);
}

}  // namespace orvane::test
