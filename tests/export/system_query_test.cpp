// What the command asks the system, seen from the system's side: the release DLL's own
// machine code, loaded with LoadLibrary under Wine, with its import of GetAdaptersAddresses
// pointed at a machine of the test's own, which lays hand-built records in the caller's
// buffer as the system does. (Wine's real query is held to account by real_adapters_test
// and the namespace tests; the shared object's query is inside it, and the same source is
// held to the same answers with a fake system in tests/commands/adapter_query_test.cpp.)
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "plugin/system/system_api.h"
#include "tests/commands/walk_cases.h"
#include "tests/support/host_expect.h"
#include "host/load/import_table.h"
#include "tests/support/windows/release_dll.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::Harness;
using sim::SimHost;
using testing::FakeAdapter;
using List = std::vector<std::u16string>;

constexpr ULONG kErrorSuccess = 0;
constexpr ULONG kErrorBufferOverflow = 111;
constexpr ULONG kErrorNoData = 232;

std::u16string Description(std::size_t k) { return u"Adapter " + std::u16string(1, static_cast<char16_t>(u'A' + k % 26)); }
std::u16string FriendlyName(std::size_t k) { return u"if" + std::u16string(1, static_cast<char16_t>(u'a' + k % 26)); }

// `count` Ethernet adapters, each with a description, a friendly name and a MAC.
std::vector<FakeAdapter> EthernetAdapters(std::size_t count) {
  std::vector<FakeAdapter> adapters;
  for (std::size_t k = 0; k < count; ++k) {
    adapters.push_back({6, Description(k), FriendlyName(k),
                        {0x02, 0, 0, 0, static_cast<unsigned char>(k >> 8), static_cast<unsigned char>(k)}});
  }
  return adapters;
}

// The machine behind the DLL's import: its adapters, which become `grown` after
// `growAfter` queries, and every query it was asked.
struct FakeMachine {
  std::vector<FakeAdapter> adapters;
  testing::RecordLayout layout;
  std::size_t growAfter = SIZE_MAX;
  std::vector<FakeAdapter> grown;
  sim::BentNext bent;  // BufferEnd: the end of the buffer the DLL gave
  struct Query {
    ULONG family, flags;
    void* reserved;
    ULONG size;
  };
  std::vector<Query> queries;
};
FakeMachine g_machine;

ULONG WINAPI FakeQuery(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
  g_machine.queries.push_back({family, flags, reserved, *size});
  const std::vector<FakeAdapter>& adapters =
      g_machine.queries.size() > g_machine.growAfter ? g_machine.grown : g_machine.adapters;
  // The system's answer for a machine without adapters: nothing to lay, and no success.
  if (adapters.empty()) return kErrorNoData;
  const std::size_t needed = testing::BytesFor(adapters, g_machine.layout);
  if (*size < needed) {
    *size = static_cast<ULONG>(needed);
    return kErrorBufferOverflow;
  }
  sim::LayAdapterRecords(testing::Described(adapters), adapters.size(), g_machine.layout, g_machine.bent,
                          reinterpret_cast<unsigned char*>(buffer), *size);
  return kErrorSuccess;
}

// A system whose first answer is an overflow with a size no heap can give, and which
// answers as FakeQuery does after that.
ULONG WINAPI FirstAsksForAllMemory(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer,
                                   ULONG* size) {
  if (!g_machine.queries.empty()) return FakeQuery(family, flags, reserved, buffer, size);
  g_machine.queries.push_back({family, flags, reserved, *size});
  *size = 0xFFFFFF00u;
  return kErrorBufferOverflow;
}

// An overflow that reports 0 bytes, then a success in the one-byte buffer that gives, in
// which nothing can be written.
ULONG WINAPI SucceedsWithNoRoom(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES*, ULONG* size) {
  g_machine.queries.push_back({family, flags, reserved, *size});
  if (g_machine.queries.size() % 2 == 1) {
    *size = 0;
    return kErrorBufferOverflow;
  }
  return kErrorSuccess;
}

// A list that has grown again by the time every query is answered.
ULONG WINAPI EverGrowingQuery(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES*, ULONG* size) {
  g_machine.queries.push_back({family, flags, reserved, *size});
  *size += 1000;
  return kErrorBufferOverflow;
}

struct Listing {
  std::array<List, 4> arrays;
  std::u16string result;
};

// The four arrays a command must leave for `rows`: entry 0, then one entry per row.
std::array<List, 4> ArraysOf(const std::vector<testing::Row>& rows) {
  std::array<List, 4> arrays;
  for (List& list : arrays) list = {u""};
  for (const testing::Row& row : rows) {
    arrays[0].push_back(row.mac);
    arrays[1].push_back(row.type);
    arrays[2].push_back(row.description);
    arrays[3].push_back(row.friendlyName);
  }
  return arrays;
}

class SystemQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_machine = FakeMachine{};
    // A load of its own, so that nothing an earlier test asked is remembered.
    std::string error;
    dll = sim::PluginLibrary::Open(test::ReleaseDllPath(), error);
    ASSERT_NE(dll, nullptr) << error;
    AnswerWith(&FakeQuery);
    harness = std::make_unique<Harness>(host, dll->Entry());
    ASSERT_TRUE(harness->Initialise().ok);
  }
  void TearDown() override {
    harness.reset();
    dll.reset();
  }

  void AnswerWith(ULONG(WINAPI* query)(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*)) {
    ASSERT_NE(sim::ReplaceImport(static_cast<HMODULE>(dll->Module()), "IPHLPAPI.DLL", "GetAdaptersAddresses",
                                  reinterpret_cast<void*>(query)),
              nullptr)
        << "the DLL does not import GetAdaptersAddresses";
  }

  // One command with fresh arrays; what it listed.
  Listing Run() {
    CommandFrame frame;
    for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u""});
    frame.Result() = host.MakeText(u"");
    harness->Run(frame);
    Listing listing;
    for (std::size_t n = 1; n <= 4; ++n) listing.arrays[n - 1] = host.ReadTextArray(frame.Param(n));
    listing.result = host.TextContent(frame.Result()).value_or(u"<none>");
    harness->Release(frame);
    EXPECT_TRUE(test::HostIsClean(host));
    return listing;
  }

  // Runs one command; returns the sizes it asked the system with, and checks that it
  // listed the machine's first `listed` adapters.
  std::vector<ULONG> Command(std::size_t listed) {
    const std::size_t first = g_machine.queries.size();
    const Listing listing = Run();
    List descriptions{u""};
    for (std::size_t k = 0; k < listed; ++k) descriptions.push_back(Description(k));
    EXPECT_EQ(listing.arrays[2], descriptions);
    EXPECT_EQ(listing.arrays[0].size(), listed + 1);
    std::vector<ULONG> sizes;
    for (std::size_t i = first; i < g_machine.queries.size(); ++i) sizes.push_back(g_machine.queries[i].size);
    return sizes;
  }

  SimHost host;
  std::unique_ptr<sim::PluginLibrary> dll;
  std::unique_ptr<Harness> harness;
};

// The command reads six fields of each record and none of the address lists, so it asks
// for none of them; the records are the same either way.
TEST_F(SystemQueryTest, EveryQueryAsksForAllFamiliesAndNoAddressLists) {
  g_machine.adapters = EthernetAdapters(100);
  Command(100);
  ASSERT_EQ(g_machine.queries.size(), 2u);
  for (const FakeMachine::Query& query : g_machine.queries) {
    EXPECT_EQ(query.family, 0u) << "AF_UNSPEC";
    EXPECT_EQ(query.flags, 0x0Fu) << "SKIP_UNICAST | SKIP_ANYCAST | SKIP_MULTICAST | SKIP_DNS_SERVER";
    EXPECT_EQ(query.reserved, nullptr);
  }
}

TEST_F(SystemQueryTest, OnALargeMachineOnlyTheFirstCommandQueriesTwice) {
  g_machine.adapters = EthernetAdapters(100);  // more than 30000 bytes of records
  const auto needed = static_cast<ULONG>(BytesFor(g_machine.adapters, {}));
  ASSERT_GT(needed, 30000u);
  EXPECT_EQ(Command(100), (std::vector<ULONG>{30000, needed}));
  EXPECT_EQ(Command(100), (std::vector<ULONG>{needed}));
  EXPECT_EQ(Command(100), (std::vector<ULONG>{needed}));

  // The list grows: that command pays once more, and the ones after it start bigger.
  g_machine.growAfter = g_machine.queries.size();
  g_machine.grown = EthernetAdapters(120);
  const auto grown = static_cast<ULONG>(BytesFor(g_machine.grown, {}));
  EXPECT_EQ(Command(120), (std::vector<ULONG>{needed, grown}));
  EXPECT_EQ(Command(120), (std::vector<ULONG>{grown}));
}

TEST_F(SystemQueryTest, ASmallMachineIsAskedOnceWithThirtyThousandBytes) {
  g_machine.adapters = EthernetAdapters(4);
  EXPECT_EQ(Command(4), (std::vector<ULONG>{30000}));
  EXPECT_EQ(Command(4), (std::vector<ULONG>{30000}));
}

// A list that grows at every query: four queries, then the command lists nothing.
TEST_F(SystemQueryTest, AListThatKeepsGrowingEndsAfterFourQueries) {
  AnswerWith(&EverGrowingQuery);
  EXPECT_EQ(Command(0), (std::vector<ULONG>{30000, 31000, 32000, 33000}));
  // A size the system only asked for is not kept: no query was filled.
  EXPECT_EQ(Command(0), (std::vector<ULONG>{30000, 31000, 32000, 33000}));
}

// A size the system reports in error, more than any heap has, ends the one command it was
// reported to, with nothing written as for any allocation that fails; the next command is
// asked as in a fresh process.
TEST_F(SystemQueryTest, ASizeNoHeapHasCostsOnlyTheCommandItWasReportedTo) {
  AnswerWith(&FirstAsksForAllMemory);
  g_machine.adapters = EthernetAdapters(4);
  CommandFrame frame;
  for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u"", u"old"});
  frame.Result() = host.MakeText(u"old");
  EXPECT_EQ(harness->Run(frame).hostCalls, 0u);
  EXPECT_EQ(host.ReadTextArray(frame.Param(3)), (List{u"", u"old"}));
  harness->Release(frame);
  EXPECT_EQ(Command(4), (std::vector<ULONG>{30000}));
  EXPECT_EQ(Command(4), (std::vector<ULONG>{30000}));
}

// The DLL reads only records that lie wholly inside the buffer it gave the system, each
// after the one before.
TEST_F(SystemQueryTest, RecordsOutsideTheBufferOrBehindTheLastAreNotRead) {
  // Four adapters fit in the first query's 30000 bytes, the buffer whose end is meant.
  using sim::LinkFault;
  struct Case {
    const char* name;
    sim::BentNext bent;
    std::size_t listed;
  } const cases[] = {
      {"the last record's Next back to the first", {LinkFault::Earlier, 3, 0}, 4},
      {"a record's Next back to itself", {LinkFault::Itself, 1}, 2},
      {"a Next to the buffer's end", {LinkFault::BufferEnd, 2}, 3},
      {"a Next to a record whose read fields the buffer's end cuts", {LinkFault::CutByTheEnd, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_machine = FakeMachine{};
    g_machine.adapters = EthernetAdapters(4);
    g_machine.bent = c.bent;
    ASSERT_LE(BytesFor(g_machine.adapters, {}), 30000u);
    Command(c.listed);
  }
  SCOPED_TRACE("a success in a buffer too small for a record");
  g_machine = FakeMachine{};
  AnswerWith(&SucceedsWithNoRoom);
  EXPECT_EQ(Command(0), (std::vector<ULONG>{30000, 0}));
  EXPECT_EQ(Run().result, u"");
}

// Every record layout Windows writes, on the DLL's machine code: XP's 144-byte records and
// the later ones, texts after each record or after all, the exact size or more, and the
// last adapter the primary. 150 adapters in XP's records need more than the first query's
// 30000 bytes, so the second query's buffer is exactly what the system asked for, and the
// next command starts with it.
TEST_F(SystemQueryTest, EveryRecordLayoutWindowsWritesIsListedWhole) {
  for (const testing::LayoutCase& c : testing::LayoutCases()) {
    SCOPED_TRACE(c.name);
    g_machine = FakeMachine{};
    g_machine.adapters = c.adapters;
    g_machine.layout = c.layout;
    const std::array<List, 4> expected = ArraysOf(c.rows);
    for (const char* command : {"the first command", "the next"}) {
      SCOPED_TRACE(command);
      const Listing listing = Run();
      EXPECT_EQ(listing.arrays, expected);
      EXPECT_TRUE(listing.result == c.primary);
    }
  }
}

// The walk's own cases, on the DLL's machine code rather than the linked-in walk: types and
// their names, addresses of every length, null and empty texts, text beyond the BMP, and
// the primary adapter rule, from records the DLL got from its system.
TEST_F(SystemQueryTest, HandBuiltRecordsAreListedAsTheWalkLists) {
  for (const testing::WalkCase& c : testing::kCases) {
    SCOPED_TRACE(c.name);
    g_machine.adapters = c.adapters;
    const Listing listing = Run();
    const std::array<List, 4> expected = ArraysOf(c.rows);
    EXPECT_EQ(listing.arrays, expected);
    EXPECT_TRUE(listing.result == c.primary);
  }
}

}  // namespace
}  // namespace orvane
