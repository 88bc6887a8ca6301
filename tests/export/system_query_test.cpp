// What the command asks the system, seen from the system's side: the release DLL's own
// machine code, run through the PE loader with a system of the test's own in place of the
// loader's GetAdaptersAddresses. The shared object cannot be shown another system (its
// stand-in is inside it); the same source is held to the same answers by
// tests/commands/adapter_query_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/harness.h"
#include "host/plugin_loader.h"
#include "host/sim_host.h"
#include "peloader/stubs.h"
#include "plugin/system/system_api.h"
#include "tests/support/host_expect.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::Harness;
using sim::SimHost;
using List = std::vector<std::u16string>;

constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorBufferOverflow = 111;
constexpr std::size_t kRecordBytes = sizeof(IP_ADAPTER_ADDRESSES);

// A machine with `adapters` Ethernet adapters, each with a description and a friendly
// name, whose list grows to `grownTo` adapters after `growAfter` queries.
struct FakeMachine {
  std::size_t adapters = 0;
  std::size_t growAfter = SIZE_MAX;
  std::size_t grownTo = 0;
  struct Query {
    std::uint32_t family, flags;
    void* reserved;
    std::uint32_t size;
  };
  std::vector<Query> queries;
};
FakeMachine g_machine;

std::u16string Description(std::size_t k) { return u"Adapter " + std::u16string(1, static_cast<char16_t>(u'A' + k % 26)); }
std::u16string FriendlyName(std::size_t k) { return u"if" + std::u16string(1, static_cast<char16_t>(u'a' + k % 26)); }

std::size_t BytesFor(std::size_t adapters) {
  std::size_t bytes = adapters * kRecordBytes;
  for (std::size_t k = 0; k < adapters; ++k) bytes += 2 * (Description(k).size() + 1 + FriendlyName(k).size() + 1);
  return bytes;
}

char16_t* Place(unsigned char*& text, const std::u16string& value) {
  auto* placed = reinterpret_cast<char16_t*>(text);
  std::memcpy(text, value.c_str(), 2 * (value.size() + 1));
  text += 2 * (value.size() + 1);
  return placed;
}

std::uint32_t FakeQuery(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer, std::uint32_t* size) {
  g_machine.queries.push_back({family, flags, reserved, *size});
  const std::size_t adapters = g_machine.queries.size() > g_machine.growAfter ? g_machine.grownTo : g_machine.adapters;
  const std::size_t needed = BytesFor(adapters);
  if (*size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kErrorBufferOverflow;
  }
  auto* base = static_cast<unsigned char*>(buffer);
  unsigned char* text = base + adapters * kRecordBytes;
  for (std::size_t k = 0; k < adapters; ++k) {
    IP_ADAPTER_ADDRESSES record;
    std::memset(&record, 0, sizeof record);
    record.Length = kRecordBytes;
    record.Next = k + 1 < adapters ? reinterpret_cast<IP_ADAPTER_ADDRESSES*>(base + (k + 1) * kRecordBytes) : nullptr;
    record.Description = Place(text, Description(k));
    record.FriendlyName = Place(text, FriendlyName(k));
    record.IfType = 6;
    record.PhysicalAddressLength = 6;
    const unsigned char mac[6] = {0x02, 0, 0, 0, static_cast<unsigned char>(k >> 8), static_cast<unsigned char>(k)};
    std::memcpy(record.PhysicalAddress, mac, sizeof mac);
    std::memcpy(base + k * kRecordBytes, &record, sizeof record);
  }
  return kErrorSuccess;
}

class SystemQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_machine = FakeMachine{};
    pe::ReplaceAdapterQuery(&FakeQuery);
    // A copy of its own, so that nothing an earlier test asked is remembered.
    std::string error;
    dll = sim::PluginLibrary::Open(ORVANE_RELEASE_DLL_PATH, error);
    ASSERT_NE(dll, nullptr) << error;
    harness = std::make_unique<Harness>(host, dll->Entry());
    ASSERT_TRUE(harness->Initialise().ok);
  }
  void TearDown() override {
    harness.reset();
    dll.reset();
    pe::ReplaceAdapterQuery(nullptr);
  }

  // Runs one command; returns the sizes it asked the system with, and checks what it
  // listed against the machine's `listed` adapters.
  std::vector<std::uint32_t> Command(std::size_t listed) {
    const std::size_t first = g_machine.queries.size();
    CommandFrame frame;
    for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u""});
    frame.Result() = host.MakeText(u"");
    harness->Run(frame);
    List descriptions{u""};
    for (std::size_t k = 0; k < listed; ++k) descriptions.push_back(Description(k));
    EXPECT_EQ(host.ReadTextArray(frame.Param(3)), descriptions);
    EXPECT_EQ(host.ReadTextArray(frame.Param(1)).size(), listed + 1);
    harness->Release(frame);
    EXPECT_TRUE(test::HostIsClean(host));
    std::vector<std::uint32_t> sizes;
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
  g_machine.adapters = 100;
  Command(100);
  ASSERT_EQ(g_machine.queries.size(), 2u);
  for (const FakeMachine::Query& query : g_machine.queries) {
    EXPECT_EQ(query.family, 0u) << "AF_UNSPEC";
    EXPECT_EQ(query.flags, 0x0Fu) << "SKIP_UNICAST | SKIP_ANYCAST | SKIP_MULTICAST | SKIP_DNS_SERVER";
    EXPECT_EQ(query.reserved, nullptr);
  }
}

TEST_F(SystemQueryTest, OnALargeMachineOnlyTheFirstCommandQueriesTwice) {
  g_machine.adapters = 100;  // more than 30000 bytes of records
  const std::uint32_t needed = static_cast<std::uint32_t>(BytesFor(100));
  ASSERT_GT(needed, 30000u);
  EXPECT_EQ(Command(100), (std::vector<std::uint32_t>{30000, needed}));
  EXPECT_EQ(Command(100), (std::vector<std::uint32_t>{needed}));
  EXPECT_EQ(Command(100), (std::vector<std::uint32_t>{needed}));

  // The list grows: that command pays once more, and the ones after it start bigger.
  g_machine.growAfter = g_machine.queries.size();
  g_machine.grownTo = 120;
  const std::uint32_t grown = static_cast<std::uint32_t>(BytesFor(120));
  EXPECT_EQ(Command(120), (std::vector<std::uint32_t>{needed, grown}));
  EXPECT_EQ(Command(120), (std::vector<std::uint32_t>{grown}));
}

TEST_F(SystemQueryTest, ASmallMachineIsAskedOnceWithThirtyThousandBytes) {
  g_machine.adapters = 4;
  EXPECT_EQ(Command(4), (std::vector<std::uint32_t>{30000}));
  EXPECT_EQ(Command(4), (std::vector<std::uint32_t>{30000}));
}

// A list that grows at every query: four queries, then the command lists nothing.
TEST_F(SystemQueryTest, AListThatKeepsGrowingEndsAfterFourQueries) {
  g_machine.adapters = 100;
  g_machine.growAfter = 0;
  g_machine.grownTo = 100;
  // Each query finds the list grown past the size it was given.
  struct Growing {
    static std::uint32_t Query(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer,
                               std::uint32_t* size) {
      g_machine.queries.push_back({family, flags, reserved, *size});
      (void)buffer;
      *size += 1000;
      return kErrorBufferOverflow;
    }
  };
  pe::ReplaceAdapterQuery(&Growing::Query);
  EXPECT_EQ(Command(0), (std::vector<std::uint32_t>{30000, 31000, 32000, 33000}));
  // The next command starts from the size the system last asked for.
  EXPECT_EQ(Command(0), (std::vector<std::uint32_t>{34000, 35000, 36000, 37000}));
}

}  // namespace
}  // namespace orvane
