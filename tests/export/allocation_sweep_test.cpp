// The whole command with each of its heap allocations failing in turn, from each of the
// host tool's four parameter set-ups. The command allocates everything before its first
// host call, so an allocation failure of the plug-in's (its query buffer, its lists) must
// end the command with every parameter and the result as they were; one inside the
// system's adapter query counts as a failed query, whose outputs are the empty lists,
// written whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/command_sweep.h"
#include "tests/support/plugin_files.h"

namespace orvane {
namespace {

using sim::SimHost;
using test::CommandRun;
using test::RunCommand;
using test::RunOptions;
using test::StartSetup;
using test::SweepTally;

// Notes how many allocations the plug-in had made when it first called the host.
bool g_sawHostCall = false;
std::uint64_t g_allocationsAtFirstCall = 0;

void ORVANE_STDCALL NotingCallback(std::int32_t code, HostCallBlock* block) {
  if (!g_sawHostCall) {
    g_sawHostCall = true;
    g_allocationsAtFirstCall = test::AllocationsMade();
  }
  SimHost::Callback()(code, block);
}

test::OutputTexts NoAdapters() {
  test::OutputTexts empty;
  for (auto& array : empty.arrays) array = {u""};
  return empty;
}

// The sweep, through the export of the plug-in this build drives. The DLL allocates
// through msvcrt's malloc, whose import the tests point at the same counter as the shared
// object's heap pair.
class AllocationSweep : public ::testing::TestWithParam<test::PluginFile> {
 protected:
  void SetUp() override { entry = test::LoadedPlugin(GetParam()).Entry(); }
  sim::PackexFn entry = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, AllocationSweep, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

// Runs the K-th allocation failing, for every K until a run completes without the
// failure firing.
TEST_P(AllocationSweep, EachAllocationFailingInTurnWritesAllOrNothingAndLeaksNothing) {
  const test::OutputTexts noAdapters = NoAdapters();
  for (const StartSetup& setup : test::StartSetups()) {
    SCOPED_TRACE(setup.name);
    std::uint64_t allocationsBefore = 0;
    RunOptions plain;
    plain.callback = &NotingCallback;
    plain.arm = [&](SimHost&) {
      g_sawHostCall = false;
      allocationsBefore = test::AllocationsMade();
    };
    const CommandRun baseline = RunCommand(entry, setup, plain);
    ASSERT_TRUE(baseline.faults.empty()) << baseline.faults.front();
    ASSERT_TRUE(g_sawHostCall);
    ASSERT_GT(baseline.allocations, 0u);
    const std::uint64_t beforeFirstCall = g_allocationsAtFirstCall - allocationsBefore;
    EXPECT_EQ(beforeFirstCall, baseline.allocations) << "every allocation comes before the first output";

    SweepTally tally(std::string("allocation sweep [") + setup.name + ", " + GetParam().name + "]");
    std::size_t nothingWritten = 0, queryFailed = 0;
    for (std::uint64_t k = 1;; ++k) {
      RunOptions options;
      options.arm = [k](SimHost&) { test::FailNthAllocation(k); };
      CommandRun run = RunCommand(entry, setup, options);
      if (!run.allocationFailed) {
        // Every allocation point has been tried; this run is the plain one again.
        EXPECT_EQ(k - 1, baseline.allocations);
        EXPECT_TRUE(run.faults.empty());
        EXPECT_EQ(run.outputs, baseline.outputs);
        break;
      }
      if (run.hostCalls == 0) {
        ++nothingWritten;
        if (!run.outputsUntouched) run.faults.push_back("outputs were written");
      } else {
        ++queryFailed;
        const bool complete = !run.log.empty() && run.log.back().code == kHostSetTextResult;
        if (!complete) run.faults.push_back("the command stopped part-way through its outputs");
        if (run.faults.empty() && !(run.outputs == noAdapters) && !(run.outputs == baseline.outputs)) {
          run.faults.push_back("outputs are neither the adapters nor the empty lists");
        }
      }
      tally.Count(run, "allocation " + std::to_string(k) + " failing");
      ASSERT_LT(k, 100000u);
    }
    tally.detail = std::to_string(baseline.allocations) + " allocations, " + std::to_string(beforeFirstCall) +
                   " before the first host call; " + std::to_string(nothingWritten) +
                   " failures ended the command with nothing written, " + std::to_string(queryFailed) +
                   " inside the adapter query gave complete outputs";
    tally.Report();
    EXPECT_EQ(tally.tried, baseline.allocations);
    EXPECT_TRUE(tally.Clean()) << tally.Faults();
  }
}

}  // namespace
}  // namespace orvane
