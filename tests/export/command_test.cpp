// The listing command as the host sees it: four text-array parameters and a text result,
// written through the strict host, from hand-made adapter chains and from this machine,
// the latter through the export of the shared object and of the Windows DLL alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/commands/adapter_query.h"
#include "plugin/commands/adapter_walk.h"
#include "plugin/commands/list_network_adapters.h"
#include "plugin/entry/orvane_packex.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/system/system_api.h"
#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "tests/commands/adapter_records.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/host_expect.h"
#include "tests/support/plugin_files.h"
#include "tests/support/text_lists.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::Harness;
using sim::SimHost;
using testing::FakeAdapter;
using List = std::vector<std::u16string>;

// What the four arrays and the result hold after a command.
struct Listing {
  List macAddresses{u""}, typeNames{u""}, descriptions{u""}, friendlyNames{u""};
  std::u16string primaryMac;
};

Listing ListingOf(const AdapterLists& lists) {
  return {test::Texts(lists.MacAddresses()), test::Texts(lists.TypeNames()), test::Texts(lists.Descriptions()),
          test::Texts(lists.FriendlyNames()), std::u16string(lists.PrimaryMac())};
}

enum class Start { Fresh, Undefined, Larger, IntegerSecond };

const char* Name(Start s) {
  switch (s) {
    case Start::Fresh: return "fresh text arrays";
    case Start::Undefined: return "undefined parameters";
    case Start::Larger: return "arrays of ten elements";
    case Start::IntegerSecond: return "parameter 2 an integer";
  }
  return "";
}

void Prepare(SimHost& host, CommandFrame& frame, Start start) {
  for (std::size_t n = 1; n <= 4; ++n) {
    switch (start) {
      case Start::Fresh: frame.Param(n) = host.MakeTextArray({u""}); break;
      case Start::Undefined: frame.Param(n) = host.MakeUndefined(); break;
      case Start::Larger: frame.Param(n) = host.MakeTextArray(List(11, u"stale")); break;
      case Start::IntegerSecond:
        frame.Param(n) = n == 2 ? host.MakeInteger(77) : host.MakeTextArray({u""});
        break;
    }
  }
  frame.Result() = host.MakeText(u"previous result");
}

class CommandTest : public test::HostCallsRouted {
 protected:
  SimHost host;
};

TEST_F(CommandTest, EveryStartEndsWithOneElementPerAdapterInTheSystemsOrder) {
  const std::vector<FakeAdapter> three = {
      {24, u"Loopback Pseudo-Interface", u"lo", {}},
      {6, u"Realtek PCIe GbE", u"Ethernet", {0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f}},
      {71, u"Wireless", u"Wi-Fi", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
  };
  struct Case {
    const char* name;
    std::vector<FakeAdapter> adapters;
    bool queryFailed;
    List macs, types, descriptions, names;
    std::u16string primary;
  } const cases[] = {
      {"no adapters", {}, false, {u""}, {u""}, {u""}, {u""}, u""},
      {"a failed query", three, true, {u""}, {u""}, {u""}, {u""}, u""},
      {"three adapters",
       three,
       false,
       {u"", u"", u"0a:1b:2c:3e:0e:0f", u"10:20:30:40:50:60"},
       {u"", u"Software-Loopback", u"Ethernet", u"IEEE80211"},
       {u"", u"Loopback Pseudo-Interface", u"Realtek PCIe GbE", u"Wireless"},
       {u"", u"lo", u"Ethernet", u"Wi-Fi"},
       u"0a:1b:2c:3e:0e:0f"},
  };
  for (const Case& c : cases) {
    for (Start start : {Start::Fresh, Start::Undefined, Start::Larger, Start::IntegerSecond}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(start));
      CommandFrame frame;
      Prepare(host, frame, start);
      const HostVariable integerBefore = frame.Param(2);
      const sim::LaidRecords chain(testing::Described(c.adapters));
      const AdapterLists lists = c.queryFailed ? WalkAdapterRecords(nullptr, 0) : WalkAdapterRecords(chain.Buffer(), chain.Bytes());

      const CommandParams params{frame.ParamsAddress(), frame.ResultSlotAddress()};
      WriteAdapterOutputs(lists, &params);

      EXPECT_EQ(host.ReadTextArray(frame.Param(1)), c.macs);
      if (start == Start::IntegerSecond) {
        EXPECT_EQ(std::memcmp(&frame.Param(2), &integerBefore, sizeof integerBefore), 0);
      } else {
        EXPECT_EQ(host.ReadTextArray(frame.Param(2)), c.types);
      }
      EXPECT_EQ(host.ReadTextArray(frame.Param(3)), c.descriptions);
      EXPECT_EQ(host.ReadTextArray(frame.Param(4)), c.names);
      EXPECT_EQ(host.TextContent(frame.Result()), c.primary);
      EXPECT_TRUE(test::HostSawNoProblem(host));
      Harness(host, &OrvanePackex).Release(frame);
      EXPECT_TRUE(test::HostIsClean(host));
    }
  }
}

// The real thing, through the export of each build of the plug-in, on this machine's
// adapters.
class WholeCommandTest : public CommandTest, public ::testing::WithParamInterface<test::PluginFile> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    const AdapterRecords records = QueryAdapterRecords();
    expected = ListingOf(WalkAdapterRecords(records.Buffer(), records.BufferBytes()));
    adapters = expected.macAddresses.size() - 1;
    std::string error;
    plugin = test::OpenPlugin(GetParam().path, error);
    ASSERT_NE(plugin, nullptr) << error;
    harness = std::make_unique<Harness>(host, plugin->Entry());
    ASSERT_TRUE(harness->Initialise().ok);
  }
  void TearDown() override {
    harness.reset();
    plugin.reset();
    CommandTest::TearDown();
  }
  std::unique_ptr<sim::PluginLibrary> plugin;
  std::unique_ptr<Harness> harness;
  Listing expected;
  std::size_t adapters = 0;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, WholeCommandTest, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

TEST_P(WholeCommandTest, OnlyTheTextsTheOutputsHoldStayAliveAndNothingLeaks) {
  for (Start start : {Start::Fresh, Start::Undefined, Start::Larger, Start::IntegerSecond}) {
    SCOPED_TRACE(Name(start));
    CommandFrame frame;
    Prepare(host, frame, start);
    test::AllocationWatch watch;
    harness->Run(frame);
    EXPECT_EQ(watch.Leaked(), 0) << "the plug-in's heap is back where it was";
    EXPECT_TRUE(test::HostSawNoProblem(host));

    const std::size_t arraysWritten = start == Start::IntegerSecond ? 3 : 4;
    EXPECT_EQ(host.LiveTexts(), arraysWritten * (adapters + 1) + 1) << "array elements and the result";
    EXPECT_EQ(host.ReadTextArray(frame.Param(1)), expected.macAddresses);
    if (start != Start::IntegerSecond) {
      EXPECT_EQ(host.ReadTextArray(frame.Param(2)), expected.typeNames);
    }
    EXPECT_EQ(host.ReadTextArray(frame.Param(3)), expected.descriptions);
    EXPECT_EQ(host.ReadTextArray(frame.Param(4)), expected.friendlyNames);
    EXPECT_EQ(host.TextContent(frame.Result()), expected.primaryMac);
    harness->Release(frame);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

// A host may move any unlocked block at any call: an element address read before a host
// call must not be used after it.
TEST_P(WholeCommandTest, EveryStartListsTheSameWhenTheHostMovesEveryUnlockedBlockAtEveryCall) {
  host.SetCompacting(true);
  for (Start start : {Start::Fresh, Start::Undefined, Start::Larger, Start::IntegerSecond}) {
    SCOPED_TRACE(Name(start));
    CommandFrame frame;
    Prepare(host, frame, start);
    const std::size_t movedBefore = host.BlocksMoved();
    harness->Run(frame);
    EXPECT_GT(host.BlocksMoved(), movedBefore);
    EXPECT_TRUE(test::HostSawNoProblem(host));
    EXPECT_EQ(host.ReadTextArray(frame.Param(1)), expected.macAddresses);
    if (start != Start::IntegerSecond) {
      EXPECT_EQ(host.ReadTextArray(frame.Param(2)), expected.typeNames);
    }
    EXPECT_EQ(host.ReadTextArray(frame.Param(3)), expected.descriptions);
    EXPECT_EQ(host.ReadTextArray(frame.Param(4)), expected.friendlyNames);
    EXPECT_EQ(host.TextContent(frame.Result()), expected.primaryMac);
    harness->Release(frame);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

// Where Orvane keeps the command's result: behind the slot word, in a block the host may
// move or let go of during the result call itself. The slot word says where the value is
// after the call; the plug-in must read it again, and write nothing where it says 0.
std::uint32_t* g_slotToClear = nullptr;  // cleared by the host during the result call
HostText g_resultWithNowhereToGo{};

void ORVANE_STDCALL ClearsTheSlotDuringTheResultCall(std::int32_t code, HostCallBlock* block) {
  SimHost::Callback()(code, block);
  if (code != kHostSetTextResult || g_slotToClear == nullptr) return;
  g_resultWithNowhereToGo = block->textValue;
  *g_slotToClear = 0;
}

TEST_P(WholeCommandTest, TheResultIsWrittenWhereTheSlotWordSaysAfterTheResultCall) {
  {
    SCOPED_TRACE("the result in a block that the host moves at every call");
    host.SetCompacting(true);
    CommandFrame frame;
    Prepare(host, frame, Start::Fresh);
    // A handle record owns the block, so that the host can release it like any value.
    HostVariable holder = host.MakeHandleRecord(sizeof(HostText));
    const std::uint32_t block = LoadAt<std::uint32_t>(&holder, 6);
    StoreAt(host.HandleData(block), 0, host.MakeText(u"previous result"));
    const std::size_t calls = harness->Call(1, frame.ParamsAddress(), 0, block);
    EXPECT_EQ(calls, 8 * adapters + 21);
    EXPECT_TRUE(test::HostSawNoProblem(host)) << "nothing is written into the block's old place";
    HostText result = LoadAt<HostText>(host.HandleData(block));
    EXPECT_EQ(host.TextContent(result), expected.primaryMac);
    EXPECT_EQ(host.ReadTextArray(frame.Param(1)), expected.macAddresses);
    host.ReleaseText(result);
    host.Release(holder);
    harness->Release(frame);
    host.SetCompacting(false);
  }
  {
    SCOPED_TRACE("a slot word of 0: nowhere to keep a result, so none is made");
    CommandFrame frame;
    Prepare(host, frame, Start::Fresh);
    std::uint32_t slot = 0;
    const std::size_t calls = harness->Call(1, frame.ParamsAddress(), 0, AddressOf(&slot));
    EXPECT_EQ(calls, 8 * adapters + 20) << "every call but the result's";
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(host.ReadTextArray(frame.Param(4)), expected.friendlyNames);
    EXPECT_EQ(host.TextContent(frame.Result()), u"previous result") << "the frame's own result is not touched";
    harness->Release(frame);
  }
  {
    SCOPED_TRACE("no slot word at all: a fourth argument of 0 is nowhere to keep a result either");
    CommandFrame frame;
    Prepare(host, frame, Start::Fresh);
    const std::size_t calls = harness->Call(1, frame.ParamsAddress(), 0, 0);
    EXPECT_EQ(calls, 8 * adapters + 20) << "every call but the result's";
    EXPECT_EQ(host.ReadTextArray(frame.Param(1)), expected.macAddresses);
    EXPECT_EQ(host.ReadTextArray(frame.Param(4)), expected.friendlyNames);
    EXPECT_EQ(host.TextContent(frame.Result()), u"previous result") << "the frame's own result is not touched";
    EXPECT_TRUE(test::HostSawNoProblem(host));
    harness->Release(frame);
  }
  {
    SCOPED_TRACE("a slot word the host clears during the result call");
    Harness clearing(host, plugin->Entry());
    ASSERT_TRUE(clearing.Initialise(-1, &ClearsTheSlotDuringTheResultCall).ok);
    CommandFrame frame;
    Prepare(host, frame, Start::Fresh);
    HostText kept = frame.Result();
    std::uint32_t slot = AddressOf(&kept);
    g_slotToClear = &slot;
    clearing.Call(1, frame.ParamsAddress(), 0, AddressOf(&slot));
    g_slotToClear = nullptr;
    EXPECT_TRUE(test::HostSawNoProblem(host));
    EXPECT_EQ(host.TextContent(g_resultWithNowhereToGo), expected.primaryMac);
    EXPECT_EQ(std::memcmp(&kept, &frame.Result(), sizeof kept), 0) << "nothing written through the old word";
    // The host disposed of the old result when it made the new one; both are its own.
    frame.Result() = HostText{};
    host.ReleaseText(g_resultWithNowhereToGo);
    harness->Release(frame);
    ASSERT_TRUE(harness->Initialise().ok);
  }
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_P(WholeCommandTest, FreshArraysCostTheProtocolsFloorOfHostCalls) {
  // Per parameter, a fresh array (size 0) grows to N: one resize, one lock and one unlock
  // for the zero-fill, then a new text and a disposal for each of the N + 1 elements:
  // 3 + 2(N + 1) = 2N + 5. Four parameters and the one text-result call: 8N + 21.
  ASSERT_GT(adapters, 0u) << "every machine has at least its loopback";
  CommandFrame frame;
  Prepare(host, frame, Start::Fresh);
  const sim::RunOutcome run = harness->Run(frame);
  EXPECT_EQ(run.hostCalls, 8 * adapters + 21);
  harness->Release(frame);
  EXPECT_TRUE(test::HostIsClean(host));
}

// The file of a second copy of the plug-in at `path`. Windows maps a file once per
// process, however often it is loaded, so there the second copy is the same bytes under
// another name. (dlopen hands the shared object's own handle back: on Linux the case shows
// that a second load and its unload leave the first one working.)
// The paths are UTF-8, as the loader takes them: the copy is made with the wide calls, so
// that a DLL in a folder named outside the ANSI code page (a test kit unpacked into
// "κόσμος") is copied too.
std::string SecondCopyOf(const std::string& path) {
#if defined(_WIN32)
  const auto wide = [](const std::string& utf8) {
    std::wstring text(utf8.size(), L'\0');
    text.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                             text.data(), static_cast<int>(text.size()))));
    return text;
  };
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return "(no temporary folder: error " + std::to_string(GetLastError()) + ")";
  const std::wstring copy = std::wstring(temp, length) + L"orvane_adapters_second_copy.dll";
  if (!CopyFileW(wide(path).c_str(), copy.c_str(), FALSE)) {
    return "(copy failed: error " + std::to_string(GetLastError()) + ")";
  }
  std::string utf8(copy.size() * 3, '\0');
  utf8.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, copy.data(), static_cast<int>(copy.size()),
                                                           utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                                           nullptr)));
  return utf8;
#else
  return path;
#endif
}

// Orvane may load the DLL anywhere: a second copy cannot have the first one's base, so
// the system's loader relocates it, and it must list the same.
TEST_P(WholeCommandTest, ASecondCopyLoadedBesideTheFirstListsTheSame) {
  std::string error;
  const std::unique_ptr<sim::PluginLibrary> second = test::OpenPlugin(SecondCopyOf(GetParam().path), error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_TRUE(second->Module() == nullptr || second->Module() != plugin->Module()) << "the same module again";
  Harness secondHarness(host, second->Entry());
  ASSERT_TRUE(secondHarness.Initialise().ok);
  CommandFrame frame;
  Prepare(host, frame, Start::Undefined);
  secondHarness.Run(frame);
  EXPECT_EQ(host.ReadTextArray(frame.Param(1)), expected.macAddresses);
  EXPECT_EQ(host.ReadTextArray(frame.Param(2)), expected.typeNames);
  EXPECT_EQ(host.ReadTextArray(frame.Param(3)), expected.descriptions);
  EXPECT_EQ(host.ReadTextArray(frame.Param(4)), expected.friendlyNames);
  EXPECT_EQ(host.TextContent(frame.Result()), expected.primaryMac);
  secondHarness.Release(frame);
  EXPECT_TRUE(test::HostIsClean(host));
}

TEST_P(WholeCommandTest, AnAllocationFailureAnywhereLeavesEveryOutputAsItWas) {
  std::size_t ownFailures = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    CommandFrame frame;
    Prepare(host, frame, Start::Fresh);
    CommandFrame before;
    for (std::size_t p = 1; p <= 4; ++p) before.Param(p) = frame.Param(p);
    before.Result() = frame.Result();
    test::AllocationWatch watch;
    test::FailNthAllocation(n);
    const sim::RunOutcome run = harness->Run(frame);
    const bool failed = test::AllocationFailureHappened();
    test::FailNthAllocation(0);
    EXPECT_EQ(watch.Leaked(), 0);
    if (failed && run.hostCalls != 0) {
      // The allocation that failed was the system's, inside the adapter query. The system
      // either recovered or failed the query; the outputs are whole either way.
      const bool emptied = host.ReadTextArray(frame.Param(1)) == List{u""};
      const Listing want = emptied ? Listing{} : expected;
      EXPECT_EQ(host.ReadTextArray(frame.Param(1)), want.macAddresses);
      EXPECT_EQ(host.ReadTextArray(frame.Param(2)), want.typeNames);
      EXPECT_EQ(host.ReadTextArray(frame.Param(3)), want.descriptions);
      EXPECT_EQ(host.ReadTextArray(frame.Param(4)), want.friendlyNames);
      EXPECT_EQ(host.TextContent(frame.Result()), want.primaryMac);
    } else if (failed) {
      // The plug-in's own allocation failed: all of them happen before the first output.
      ++ownFailures;
      for (std::size_t p = 1; p <= 4; ++p) {
        EXPECT_EQ(std::memcmp(&frame.Param(p), &before.Param(p), sizeof(HostVariable)), 0) << p;
      }
      EXPECT_EQ(std::memcmp(&frame.Result(), &before.Result(), sizeof(HostText)), 0);
    }
    harness->Release(frame);
    EXPECT_TRUE(test::HostIsClean(host));
    if (!failed) break;  // every allocation point has been tried
    ASSERT_LT(n, 10000u);
  }
  // The DLL allocates through its C runtime's malloc, which must reach the counter too.
  EXPECT_GT(ownFailures, 0u) << "no allocation of the plug-in itself was made to fail";
}

}  // namespace
}  // namespace orvane
