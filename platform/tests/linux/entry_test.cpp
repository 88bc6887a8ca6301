// The export and the call layer's bookkeeping, driven with a bare recording callback so
// that nothing but the boundary itself is under test.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "entry/init_record.h"
#include "entry/orvane_packex.h"
#include "hostapi/address.h"
#include "hostapi/call_block.h"

namespace orvane {
namespace {

// What a callback has seen, and the switches a test sets to choose how its next calls behave.
struct Recorder {
  std::vector<std::int32_t> codes;
  std::uint16_t errorToReturn = 0;
  bool leaveErrorAlone = false;
  bool throwOnCall = false;
};
Recorder g_first;
Recorder g_second;

// A host callback carries no context pointer, so each Recorder gets its own instantiation; that
// gives two callbacks with distinct addresses and separate logs.
template <Recorder& R>
void ORVANE_STDCALL Record(std::int32_t code, HostCallBlock* block) {
  // Recorded before the throw, so a call that fails still counts.
  R.codes.push_back(code);
  if (R.throwOnCall) throw std::runtime_error("host call failed hard");
  if (!R.leaveErrorAlone) StoreAt(block->error, 0, R.errorToReturn);
}

// Byte i starts as 0xA0 + i, running from 0xA0 to 0xDF, so no two bytes match and a stray write
// shows up; the callback's address then replaces the bytes at its offset.
std::array<unsigned char, 64> PatternedRecord(HostCallbackFn callback) {
  std::array<unsigned char, 64> record;
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(0xA0 + i);
  StoreAt(record.data(), kInitCallbackOffset, AddressOf(reinterpret_cast<void*>(callback)));
  return record;
}

// The registered callback outlives a single test, so it is cleared on both sides and no test
// inherits another's registration.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostCallback(nullptr);
    g_first = Recorder{};
    g_second = Recorder{};
  }
  void TearDown() override { SetHostCallback(nullptr); }

  // The record is a local that is gone on return, so later host calls work only if the entry point
  // kept the callback itself and not the record's address.
  static void Initialise(std::int32_t selector, HostCallbackFn callback) {
    auto record = PatternedRecord(callback);
    OrvanePackex(selector, AddressOf(record.data()), 0, 0);
  }
};

TEST_F(EntryTest, InitialisationStoresTheCallbackAndWritesOnlyTheVersion) {
  for (std::int32_t selector : {-1, -200}) {
    SCOPED_TRACE(selector);
    // Cleared in each round, so -200 cannot pass on the registration that -1 left behind.
    SetHostCallback(nullptr);
    auto record = PatternedRecord(&Record<g_first>);
    const auto before = record;
    OrvanePackex(selector, AddressOf(record.data()), 0xDEADBEEF, 0);
    EXPECT_EQ(LoadAt<std::uint32_t>(record.data(), kInitVersionOffset), 0x1400u);
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i >= kInitVersionOffset && i < kInitVersionOffset + 4) continue;
      EXPECT_EQ(record[i], before[i]) << "byte " << i;
    }
    EXPECT_TRUE(HasHostCallback());
    EXPECT_TRUE(g_first.codes.empty()) << "the handshake itself makes no host call";
  }
}

TEST_F(EntryTest, ASecondInitialisationRedirectsLaterCalls) {
  Initialise(-1, &Record<g_first>);
  Initialise(-200, &Record<g_second>);
  HostCallBlock block{};
  CallHost(-56, block);
  EXPECT_TRUE(g_first.codes.empty());
  EXPECT_EQ(g_second.codes, std::vector<std::int32_t>{-56});
}

TEST_F(EntryTest, OtherSelectorsTouchNothingAndCallNothing) {
  Initialise(-1, &Record<g_first>);
  // Includes the neighbours of the handled selectors: 0 and 2 around 1, -2 beside -1, and -201
  // beside -200.
  for (std::int32_t selector : {0, 2, -2, 1000, -201, 0x7FFFFFFF}) {
    SCOPED_TRACE(selector);
    std::array<unsigned char, 64> data;
    data.fill(0x5A);
    std::array<unsigned char, 64> result;
    result.fill(0xC3);
    const auto dataBefore = data;
    const auto resultBefore = result;
    OrvanePackex(selector, AddressOf(data.data()), 77, AddressOf(result.data()));
    EXPECT_EQ(data, dataBefore);
    EXPECT_EQ(result, resultBefore);
    EXPECT_TRUE(g_first.codes.empty());
  }
}

TEST_F(EntryTest, TheCommandBeforeAnyInitialisationMakesNoHostCall) {
  // Invalid addresses on purpose: nothing may be read through them either.
  OrvanePackex(1, 0, 0, 0);
  EXPECT_FALSE(HasHostCallback());
}

TEST_F(EntryTest, AThrowingCommandIsSwallowedAndLaterCallsStillWork) {
  Initialise(-1, &Record<g_first>);
  g_first.throwOnCall = true;
  // A host call that throws stops the command at its first output: clearing the first
  // parameter, which is Undefined.
  unsigned char variables[4][260] = {};
  std::uint32_t params[4];
  for (int i = 0; i < 4; ++i) {
    variables[i][0] = 5;
    params[i] = AddressOf(variables[i]);
  }
  unsigned char resultText[16] = {};
  // The last argument is the address of a slot that in turn holds the text's address, hence the
  // extra variable.
  std::uint32_t resultSlot = AddressOf(resultText);
  EXPECT_NO_THROW(OrvanePackex(1, AddressOf(params), 0, AddressOf(&resultSlot)));
  EXPECT_EQ(g_first.codes.size(), 1u);
  g_first.throwOnCall = false;
  auto record = PatternedRecord(&Record<g_first>);
  OrvanePackex(-1, AddressOf(record.data()), 0, 0);
  EXPECT_EQ(LoadAt<std::uint32_t>(record.data(), kInitVersionOffset), 0x1400u);
}

TEST_F(EntryTest, CallHostClearsTheErrorAndRecordsItPerThread) {
  Initialise(-1, &Record<g_first>);
  g_first.errorToReturn = 7;
  HostCallBlock block{};
  CallHost(-56, block);
  EXPECT_EQ(LastHostError(), 7);

  // A host that never writes the error leaves the 0 the call layer put there.
  g_first.leaveErrorAlone = true;
  // Planted so that the 0 expected below can only come from CallHost clearing the field before the
  // call.
  StoreAt<std::uint16_t>(block.error, 0, 0xFFFF);
  CallHost(-56, block);
  EXPECT_EQ(LastHostError(), 0);

  g_first.leaveErrorAlone = false;
  g_first.errorToReturn = 9;
  CallHost(-56, block);
  // Neither starting value is an expected result, so a thread body that failed to store them would
  // fail the checks.
  std::uint16_t seenByNewThread = 0xFFFF;
  std::uint16_t afterOwnCall = 0xFFFF;
  // Both threads use g_first without a lock; this works because the main thread leaves it alone
  // until join returns.
  std::thread other([&] {
    seenByNewThread = LastHostError();
    g_first.errorToReturn = 3;
    HostCallBlock own{};
    CallHost(-56, own);
    afterOwnCall = LastHostError();
  });
  other.join();
  // The main thread's error is 9 by now, so 0 shows that a new thread starts with its own value.
  EXPECT_EQ(seenByNewThread, 0);
  EXPECT_EQ(afterOwnCall, 3);
  EXPECT_EQ(LastHostError(), 9) << "another thread's call must not change this thread's error";
}

}  // namespace
}  // namespace orvane
