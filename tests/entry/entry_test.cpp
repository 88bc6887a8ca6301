// The export and the call layer's bookkeeping, driven with a bare recording callback so
// that nothing but the boundary itself is under test. What the export does is asserted on
// both builds of the plug-in, the shared object and the Windows DLL; the call layer's own
// bookkeeping on the code linked in.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/entry/init_record.h"
#include "plugin/entry/orvane_packex.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "host/load/plugin_loader.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/plugin_files.h"

namespace orvane {
namespace {

struct Recorder {
  std::vector<std::int32_t> codes;
  std::uint16_t errorToReturn = 0;
  bool leaveErrorAlone = false;
};
Recorder g_first;
Recorder g_second;

template <Recorder& R>
void ORVANE_STDCALL Record(std::int32_t code, HostCallBlock* block) {
  R.codes.push_back(code);
  if (!R.leaveErrorAlone) StoreAt(block->error, 0, R.errorToReturn);
}

std::array<unsigned char, 64> PatternedRecord(HostCallbackFn callback) {
  std::array<unsigned char, 64> record;
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(0xA0 + i);
  StoreAt(record.data(), kInitCallbackOffset, AddressOf(reinterpret_cast<void*>(callback)));
  return record;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostCallback(nullptr);
    g_first = Recorder{};
    g_second = Recorder{};
  }
  void TearDown() override { SetHostCallback(nullptr); }

  static void Initialise(std::int32_t selector, HostCallbackFn callback) {
    auto record = PatternedRecord(callback);
    OrvanePackex(selector, AddressOf(record.data()), 0, 0);
  }
};

TEST_F(EntryTest, ASecondInitialisationRedirectsLaterCalls) {
  Initialise(-1, &Record<g_first>);
  Initialise(-200, &Record<g_second>);
  HostCallBlock block{};
  CallHost(-56, block);
  EXPECT_TRUE(g_first.codes.empty());
  EXPECT_EQ(g_second.codes, std::vector<std::int32_t>{-56});
}

// The export of a freshly loaded plug-in file, for each build.
class PluginEntryTest : public ::testing::TestWithParam<test::PluginFile> {
 protected:
  void SetUp() override {
    g_first = Recorder{};
    g_second = Recorder{};
    std::string error;
    plugin = test::OpenPlugin(GetParam().path, error);
    ASSERT_NE(plugin, nullptr) << error;
    entry = plugin->Entry();
  }

  void Initialise(std::int32_t selector, HostCallbackFn callback) {
    auto record = PatternedRecord(callback);
    entry(selector, AddressOf(record.data()), 0, 0);
  }

  // Four Integer parameters: the command leaves them alone, so its one host call is the
  // text result's.
  struct IntegerFrame {
    IntegerFrame() {
      for (int i = 0; i < 4; ++i) {
        variables[i][0] = 9;
        params[i] = AddressOf(variables[i]);
      }
      resultSlot = AddressOf(resultText);
    }
    unsigned char variables[4][260] = {};
    std::uint32_t params[4];
    unsigned char resultText[16] = {};
    std::uint32_t resultSlot;
  };
  void RunCommand(IntegerFrame& frame) { entry(1, AddressOf(frame.params), 0, AddressOf(&frame.resultSlot)); }

  std::unique_ptr<sim::PluginLibrary> plugin;
  sim::PackexFn entry = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, PluginEntryTest, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

TEST_P(PluginEntryTest, InitialisationStoresTheCallbackAndWritesOnlyTheVersion) {
  for (std::int32_t selector : {-1, -200}) {
    SCOPED_TRACE(selector);
    g_first = Recorder{};
    auto record = PatternedRecord(&Record<g_first>);
    const auto before = record;
    entry(selector, AddressOf(record.data()), 0xDEADBEEF, 0);
    EXPECT_EQ(LoadAt<std::uint32_t>(record.data(), kInitVersionOffset), 0x1400u);
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i >= kInitVersionOffset && i < kInitVersionOffset + 4) continue;
      EXPECT_EQ(record[i], before[i]) << "byte " << i;
    }
    EXPECT_TRUE(g_first.codes.empty()) << "the handshake itself makes no host call";
    IntegerFrame frame;
    RunCommand(frame);
    EXPECT_EQ(g_first.codes, std::vector<std::int32_t>{kHostSetTextResult}) << "the stored callback serves the command";
  }
}

TEST_P(PluginEntryTest, ASecondInitialisationRedirectsLaterCalls) {
  Initialise(-1, &Record<g_first>);
  Initialise(-200, &Record<g_second>);
  IntegerFrame frame;
  RunCommand(frame);
  EXPECT_TRUE(g_first.codes.empty());
  EXPECT_EQ(g_second.codes, std::vector<std::int32_t>{kHostSetTextResult});
}

TEST_P(PluginEntryTest, OtherSelectorsTouchNothingAndCallNothing) {
  Initialise(-1, &Record<g_first>);
  for (std::int32_t selector : {0, 2, -2, 1000, -201, 0x7FFFFFFF}) {
    SCOPED_TRACE(selector);
    std::array<unsigned char, 64> data;
    data.fill(0x5A);
    std::array<unsigned char, 64> result;
    result.fill(0xC3);
    const auto dataBefore = data;
    const auto resultBefore = result;
    entry(selector, AddressOf(data.data()), 77, AddressOf(result.data()));
    EXPECT_EQ(data, dataBefore);
    EXPECT_EQ(result, resultBefore);
    EXPECT_TRUE(g_first.codes.empty());
  }
}

TEST_P(PluginEntryTest, TheCommandBeforeAnyInitialisationMakesNoHostCall) {
  // Invalid addresses on purpose: nothing may be read through them either.
  entry(1, 0, 0, 0);
  Initialise(-1, &Record<g_first>);
  IntegerFrame frame;
  RunCommand(frame);
  EXPECT_EQ(g_first.codes, std::vector<std::int32_t>{kHostSetTextResult}) << "the export still works afterwards";
}

// Nothing in the plug-in throws: a command that cannot get its memory ends on its own,
// before its first host call, and the export returns to the host as from any command.
TEST_P(PluginEntryTest, ACommandWithoutMemoryReturnsWithoutAHostCallAndLaterCallsStillWork) {
  Initialise(-1, &Record<g_first>);
  // The first allocation is the plug-in's query buffer; the sweeps in tests/export fail
  // every other one.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Undefined parameters, which a command that went on would retype.
    unsigned char variables[4][260] = {};
    std::uint32_t params[4];
    for (int i = 0; i < 4; ++i) {
      variables[i][0] = 5;
      params[i] = AddressOf(variables[i]);
    }
    unsigned char resultText[16] = {};
    std::uint32_t resultSlot = AddressOf(resultText);
    test::FailNthAllocation(1);
    entry(1, AddressOf(params), 0, AddressOf(&resultSlot));
    EXPECT_TRUE(test::AllocationFailureHappened());
    test::FailNthAllocation(0);
    EXPECT_TRUE(g_first.codes.empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(variables[i][0], 5) << "parameter " << i + 1;
  }
  IntegerFrame frame;
  RunCommand(frame);
  EXPECT_EQ(g_first.codes, std::vector<std::int32_t>{kHostSetTextResult});
  auto record = PatternedRecord(&Record<g_second>);
  entry(-1, AddressOf(record.data()), 0, 0);
  EXPECT_EQ(LoadAt<std::uint32_t>(record.data(), kInitVersionOffset), 0x1400u);
}

// The host may call from any of its threads, several at once, and each thread that is new
// to the DLL must find its TEB and thread-local storage ready.
std::atomic<int> g_concurrentCalls{0};
void ORVANE_STDCALL CountCall(std::int32_t code, HostCallBlock*) {
  if (code == kHostSetTextResult) ++g_concurrentCalls;
}

TEST_P(PluginEntryTest, EveryHostThreadCanRunTheCommandAtOnce) {
  g_concurrentCalls = 0;
  Initialise(-1, &CountCall);
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int run = 0; run < kRunsEach; ++run) {
        IntegerFrame frame;
        RunCommand(frame);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_concurrentCalls.load(), kThreads * kRunsEach);
  IntegerFrame frame;
  RunCommand(frame);
  EXPECT_EQ(g_concurrentCalls.load(), kThreads * kRunsEach + 1) << "the loading thread still runs it afterwards";
}

TEST_F(EntryTest, CallHostClearsTheErrorAndRecordsItPerThread) {
  Initialise(-1, &Record<g_first>);
  g_first.errorToReturn = 7;
  HostCallBlock block{};
  CallHost(-56, block);
  EXPECT_EQ(LastHostError(), 7);

  // A host that never writes the error leaves the 0 the call layer put there.
  g_first.leaveErrorAlone = true;
  StoreAt<std::uint16_t>(block.error, 0, 0xFFFF);
  CallHost(-56, block);
  EXPECT_EQ(LastHostError(), 0);

  g_first.leaveErrorAlone = false;
  g_first.errorToReturn = 9;
  CallHost(-56, block);
  std::uint16_t seenByNewThread = 0xFFFF;
  std::uint16_t afterOwnCall = 0xFFFF;
  std::thread other([&] {
    seenByNewThread = LastHostError();
    g_first.errorToReturn = 3;
    HostCallBlock own{};
    CallHost(-56, own);
    afterOwnCall = LastHostError();
  });
  other.join();
  EXPECT_EQ(seenByNewThread, 0);
  EXPECT_EQ(afterOwnCall, 3);
  EXPECT_EQ(LastHostError(), 9) << "another thread's call must not change this thread's error";
}

}  // namespace
}  // namespace orvane
