// Fault schedules as the simulated host asks them, call by call: what a seed decides, and
// what a listed schedule says. How the host answers each fault is in sim_host_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/sim/fault_schedule.h"
#include "host/sim/sim_host.h"
#include "plugin/hostapi/call_block.h"

namespace orvane::sim {
namespace {

// Asks fault schedules for the fault of a numbered call and compares the answers, with no host
// running. Decide walks a schedule over call numbers from 1, cycling through kCommandCalls, and
// returns one optional fault per call; the seeded tests compare those lists or tally them. Listed
// schedules are asked directly through For, and the last test pins the wording used in reports. A
// CallKind carries both code and sub-operation because For takes both, and its name is what the
// tally checks fault kinds against.
struct CallKind {
  const char* name;
  std::int32_t code;
  std::uint32_t subOperation;
};

// The calls a command makes, in the order of a fresh array's writes.
const std::vector<CallKind> kCommandCalls = {
    {"resize", kHostHandleOp, kHandleResize}, {"lock", kHostHandleOp, kHandleLock},
    {"unlock", kHostHandleOp, kHandleUnlock}, {"new text", kHostNewText, 0},
    {"dispose text", kHostDisposeText, 0},    {"clear", kHostClearVariable, 0},
    {"new handle", kHostHandleOp, kHandleNew}, {"result", kHostSetTextResult, 0},
};

// Call k of a 240-call command is kCommandCalls[k % size].
std::vector<std::optional<HostFault>> Decide(const FaultSchedule& schedule, std::size_t calls = 240) {
  std::vector<std::optional<HostFault>> faults;
  // Call numbers start at 1, so call 1 gets entry 1 (lock) and call 8 wraps to entry 0 (resize).
  // The answer for call k lands at index k - 1 of the result.
  for (std::size_t k = 1; k <= calls; ++k) {
    const CallKind& c = kCommandCalls[k % kCommandCalls.size()];
    faults.push_back(schedule.For(k, c.code, c.subOperation));
  }
  return faults;
}

TEST(FaultSchedule, TheSameSeedDecidesTheSameFaultsAndAnotherSeedOthers) {
  // The seeds include 0, one that does not fit in 32 bits, and the largest, for which seed + 1
  // wraps round to 0 and so compares with seed 0.
  for (const std::uint64_t seed : {0ull, 1ull, 77ull, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(seed);
    const FaultSchedule schedule = FaultSchedule::FromSeed(seed);
    EXPECT_TRUE(schedule.Seeded());
    EXPECT_EQ(schedule.Seed(), seed);
    EXPECT_EQ(Decide(schedule), Decide(FaultSchedule::FromSeed(seed)));
    EXPECT_EQ(schedule.Density(), FaultSchedule::FromSeed(seed).Density());
    EXPECT_NE(Decide(schedule), Decide(FaultSchedule::FromSeed(seed + 1)));
  }
}

TEST(FaultSchedule, SeedsSpreadOverThreeDensitiesAndEveryKindOfFault) {
  // For each density: the failed calls first, then the calls asked, summed over the seeds that
  // drew that density.
  std::map<FaultDensity, std::pair<std::size_t, std::size_t>> failedOfCalls;
  std::set<std::string> kinds;
  std::set<std::uint16_t> errors;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    const FaultSchedule schedule = FaultSchedule::FromSeed(seed);
    const std::vector<std::optional<HostFault>> faults = Decide(schedule);
    // The binding refers into the map entry, which starts at zero, so the additions below update
    // the tally itself.
    auto& [failed, calls] = failedOfCalls[schedule.Density()];
    calls += faults.size();
    for (std::size_t i = 0; i < faults.size(); ++i) {
      if (!faults[i]) continue;
      ++failed;
      // Index i holds the answer for call i + 1, so the name needs the same shift Decide used: i =
      // 7 is call 8, entry 0, a resize.
      const std::string call = kCommandCalls[(i + 1) % kCommandCalls.size()].name;
      switch (faults[i]->kind) {
        case HostFault::Kind::NoAddress:
          EXPECT_EQ(call, "lock");
          EXPECT_EQ(faults[i]->error, 0);
          kinds.insert("no address");
          break;
        case HostFault::Kind::Refusal:
          EXPECT_EQ(call, "resize");
          EXPECT_EQ(faults[i]->error, kRefusedError);
          kinds.insert("refusal");
          break;
        case HostFault::Kind::Error:
          EXPECT_NE(faults[i]->error, 0) << "an error reports itself";
          errors.insert(faults[i]->error);
          kinds.insert("error");
          break;
      }
    }
  }
  // This must stop the test before share runs: share indexes the map, and a missing density would
  // be inserted with 0 calls and give 0 / 0.
  ASSERT_EQ(failedOfCalls.size(), 3u) << "every density comes up";
  const auto share = [&](FaultDensity d) {
    return static_cast<double>(failedOfCalls[d].first) / static_cast<double>(failedOfCalls[d].second);
  };
  EXPECT_LT(share(FaultDensity::Rare), 0.06);
  EXPECT_GT(share(FaultDensity::Frequent), 0.18);
  EXPECT_LT(share(FaultDensity::Frequent), 0.32);
  EXPECT_GT(share(FaultDensity::AlmostEvery), 0.9);
  EXPECT_EQ(kinds, (std::set<std::string>{"error", "no address", "refusal"}));
  // The set holds codes of the Error kind alone, so kRefusedError must also turn up as a plain
  // error, apart from refused resizes.
  for (const std::uint16_t likely :
       {kOutOfMemoryError, kHandleLockedError, kBadValueError, kBusyError, kInjectedError, kRefusedError}) {
    EXPECT_EQ(errors.count(likely), 1u) << likely;
  }
  // The edges of a 16-bit code: the smallest non-zero one, the two on either side of the sign bit,
  // and all bits set.
  for (const unsigned edge : {0x0001u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
    EXPECT_EQ(errors.count(static_cast<std::uint16_t>(edge)), 1u) << edge;
  }
  EXPECT_GT(errors.size(), 50u) << "arbitrary codes as well";
}

TEST(FaultSchedule, AListedScheduleFailsExactlyItsCallsAndFitsEachFaultToItsCall) {
  // Calls 2 and 3 are asked twice below with different operations. The listed fault stays as
  // given; For fits it to the operation at each question, turning one that cannot apply into
  // kInjectedError.
  const FaultSchedule schedule = FaultSchedule::Listed({
      {2, {HostFault::Kind::NoAddress, 0}},
      {3, {HostFault::Kind::Refusal, kRefusedError}},
      {5, {HostFault::Kind::Error, 0x8000}},
  });
  EXPECT_FALSE(schedule.Seeded());
  EXPECT_EQ(schedule.Listing().size(), 3u);
  const HostFault noAddress{HostFault::Kind::NoAddress, 0};
  const HostFault refusal{HostFault::Kind::Refusal, kRefusedError};
  const HostFault injected{HostFault::Kind::Error, kInjectedError};
  EXPECT_EQ(schedule.For(1, kHostHandleOp, kHandleLock), std::nullopt);
  EXPECT_EQ(schedule.For(2, kHostHandleOp, kHandleLock), noAddress);
  EXPECT_EQ(schedule.For(2, kHostHandleOp, kHandleResize), injected) << "only a lock can give no address";
  EXPECT_EQ(schedule.For(3, kHostHandleOp, kHandleResize), refusal);
  EXPECT_EQ(schedule.For(3, kHostNewText, 0), injected) << "only a resize can be refused";
  EXPECT_EQ(schedule.For(4, kHostNewText, 0), std::nullopt);
  EXPECT_EQ(schedule.For(5, kHostDisposeText, 0), (HostFault{HostFault::Kind::Error, 0x8000}));
  EXPECT_EQ(FaultSchedule().For(1, kHostNewText, 0), std::nullopt) << "the empty schedule fails nothing";
}

TEST(FaultSchedule, FaultsAndDensitiesAreNamedForReports) {
  // The code is printed with four hex digits, so 0x0110 keeps its leading zero.
  EXPECT_EQ(Describe({HostFault::Kind::Error, 0x0110}), "error 0x0110");
  EXPECT_EQ(Describe({HostFault::Kind::NoAddress, 0}), "no address, no error");
  EXPECT_EQ(Describe({HostFault::Kind::Refusal, kRefusedError}), "refused");
  EXPECT_STREQ(DensityName(FaultDensity::Rare), "rare");
  EXPECT_STREQ(DensityName(FaultDensity::Frequent), "frequent");
  EXPECT_STREQ(DensityName(FaultDensity::AlmostEvery), "almost every call");
}

}  // namespace
}  // namespace orvane::sim
