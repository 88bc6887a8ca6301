// The whole command while the host fails: each host call in turn, then every call of one
// code, from each of the host tool's four parameter set-ups. The plug-in lives inside the
// host's process, so a host error must never turn into a crash, a write through address
// 0, a leaked or twice-disposed host value, or a parameter that claims elements its
// block does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "host/sim/sim_host.h"
#include "tests/support/command_sweep.h"
#include "tests/support/host_expect.h"
#include "tests/support/plugin_files.h"

namespace orvane {
namespace {

using sim::SimHost;
using test::CommandRun;
using test::RunCommand;
using test::RunOptions;
using test::StartSetup;
using test::SweepTally;

constexpr unsigned char kStaleOutput = 0xEE;

// A failure is only worth sweeping if the host hands back what the protocol says a failed
// call hands back: 0 for every handle, address, text, reference and version it was asked
// for, whatever the block held before.
TEST(InjectedHostFailure, HandsBackZeroForEveryOutputItWasAskedFor) {
  static const char16_t kText[] = u"abc";
  struct Case {
    const char* name;
    std::int32_t code;
    std::function<void(SimHost&, HostCallBlock&)> fill;
    std::function<bool(const HostCallBlock&)> outputIsZero;
  };
  const auto zero4 = [](const unsigned char (&f)[4]) { return LoadU32(f) == 0; };
  const std::vector<Case> cases = {
      {"NewHostHandle", kHostHandleOp,
       [](SimHost&, HostCallBlock& b) {
         StoreU32(b.param1, kHandleNew);
         StoreU32(b.param2, 16);
       },
       [&](const HostCallBlock& b) { return zero4(b.pointer); }},
      {"LockHostHandle", kHostHandleOp,
       [](SimHost& host, HostCallBlock& b) {
         StoreU32(b.param1, kHandleLock);
         StoreU32(b.pointer, host.MakeHandle(8));
       },
       [&](const HostCallBlock& b) { return zero4(b.param3); }},
      {"NewHostText", kHostNewText,
       [](SimHost&, HostCallBlock& b) { StoreU32(b.pointer, AddressOf(kText)); },
       [](const HostCallBlock& b) {
         return std::all_of(std::begin(b.textValue.bytes), std::end(b.textValue.bytes),
                            [](unsigned char c) { return c == 0; });
       }},
      {"NewHostRef", kHostNewRef,
       [](SimHost&, HostCallBlock& b) {
         StoreU32(b.variablePtr, 0);
         StoreU32(b.param1, 0);
       },
       [&](const HostCallBlock& b) { return zero4(b.refValue); }},
      {"GetHostVersion", kHostVersion,
       [](SimHost&, HostCallBlock& b) { StoreU32(b.param3, sim::kVersionKey); },
       [&](const HostCallBlock& b) { return zero4(b.param2); }},
  };
  for (const Case& c : cases) {
    for (const bool everyCall : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (everyCall ? ", every call of its code failing" : ", the next call failing"));
      SimHost host;
      HostCallBlock block;
      std::memset(&block, kStaleOutput, sizeof block);
      c.fill(host, block);
      if (everyCall) {
        host.FailCode(c.code);
      } else {
        host.FailNthCall(1);
      }
      host.Serve(c.code, &block);
      EXPECT_EQ(LoadAt<std::uint16_t>(block.error), sim::kInjectedError);
      EXPECT_TRUE(c.outputIsZero(block));
      EXPECT_TRUE(test::HostSawNoProblem(host));
    }
  }
}

// The sweeps, through the export of each build of the plug-in.
class HostFaultSweep : public ::testing::TestWithParam<test::PluginFile> {
 protected:
  void SetUp() override { entry = test::LoadedPlugin(GetParam()).Entry(); }
  // "<sweep> [<start>, <file>]", the line's name.
  std::string SweepName(const char* sweep, const StartSetup& setup) const {
    return std::string(sweep) + " [" + setup.name + ", " + GetParam().name + "]";
  }
  sim::PackexFn entry = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, HostFaultSweep, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

TEST_P(HostFaultSweep, EachHostCallFailingInTurnLeavesSoundOutputsAndNothingLeaked) {
  for (const StartSetup& setup : test::StartSetups()) {
    SCOPED_TRACE(setup.name);
    const CommandRun baseline = RunCommand(entry, setup);
    ASSERT_TRUE(baseline.faults.empty()) << baseline.faults.front();
    ASSERT_GT(baseline.hostCalls, 0u);

    SweepTally tally{SweepName("fault sweep", setup)};
    for (std::size_t k = 1; k <= baseline.hostCalls; ++k) {
      RunOptions options;
      options.arm = [k](SimHost& host) { host.FailNthCall(k); };
      CommandRun run = RunCommand(entry, setup, options);
      if (run.log.size() < k || !run.log[k - 1].injected) run.faults.push_back("the call meant to fail did not");
      tally.Count(run, "call " + std::to_string(k) + " (" + test::CallName(baseline, k) + ") failing");
    }
    tally.Report();
    EXPECT_EQ(tally.tried, baseline.hostCalls);
    EXPECT_TRUE(tally.Clean()) << tally.Faults();
  }
}

TEST_P(HostFaultSweep, EveryCallOfOneCodeFailingLeavesSoundOutputsAndNothingLeaked) {
  for (const StartSetup& setup : test::StartSetups()) {
    SCOPED_TRACE(setup.name);
    const CommandRun baseline = RunCommand(entry, setup);
    ASSERT_TRUE(baseline.faults.empty()) << baseline.faults.front();

    // The codes this set-up makes the command use, each -434 sub-operation apart and
    // -434 as a whole.
    std::vector<std::pair<std::int32_t, std::optional<std::uint32_t>>> targets;
    for (const sim::CallRecord& call : baseline.log) {
      std::pair<std::int32_t, std::optional<std::uint32_t>> target{call.code, std::nullopt};
      if (call.code == kHostHandleOp) target.second = call.subOperation;
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    }
    targets.emplace_back(kHostHandleOp, std::nullopt);

    SweepTally tally{SweepName("every-call sweep", setup)};
    for (const auto& [code, sub] : targets) {
      std::string what = "every call of " + std::to_string(code);
      if (sub) what += " sub-operation " + std::to_string(*sub);
      RunOptions options;
      options.arm = [code = code, sub = sub](SimHost& host) { host.FailCode(code, sub); };
      CommandRun run = RunCommand(entry, setup, options);
      const bool anyFailed = std::any_of(run.log.begin(), run.log.end(), [](const sim::CallRecord& c) { return c.injected; });
      if (!anyFailed) run.faults.push_back("no call failed");
      tally.Count(run, what + " failing");
    }
    tally.Report();
    EXPECT_TRUE(tally.Clean()) << tally.Faults();
  }
}

}  // namespace
}  // namespace orvane
