// The walk over the adapter records the system wrote: the four lists and the primary MAC,
// every record layout Windows writes, and a walk that reads only records inside the buffer,
// each after the one before, so that a broken list ends where it breaks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/commands/adapter_walk.h"
#include "plugin/hostapi/byte_io.h"
#include "tests/commands/adapter_records.h"
#include "tests/commands/walk_cases.h"
#include "tests/support/text_lists.h"
#if !defined(_WIN32)
#include "tests/support/alloc_counter.h"
#endif

namespace orvane {
namespace {

using testing::Described;
using testing::FakeAdapter;
using testing::kCases;
using testing::kMacA;
using testing::kMacB;
using testing::WalkCase;
using sim::LaidRecords;
using test::Texts;

// The four lists hold entry 0 and then `rows`, and the primary MAC is `primary`.
void ExpectListed(const AdapterLists& lists, const std::vector<testing::Row>& rows, const std::u16string& primary) {
  ASSERT_TRUE(lists.Made());
  const std::vector<std::u16string> macs = Texts(lists.MacAddresses());
  const std::vector<std::u16string> types = Texts(lists.TypeNames());
  const std::vector<std::u16string> descriptions = Texts(lists.Descriptions());
  const std::vector<std::u16string> friendlyNames = Texts(lists.FriendlyNames());
  ASSERT_EQ(macs.size(), rows.size() + 1);
  ASSERT_EQ(types.size(), rows.size() + 1);
  ASSERT_EQ(descriptions.size(), rows.size() + 1);
  ASSERT_EQ(friendlyNames.size(), rows.size() + 1);
  EXPECT_EQ(macs[0], u"");
  EXPECT_EQ(types[0], u"");
  EXPECT_EQ(descriptions[0], u"");
  EXPECT_EQ(friendlyNames[0], u"");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_TRUE(macs[k + 1] == rows[k].mac);
    EXPECT_TRUE(types[k + 1] == rows[k].type);
    EXPECT_TRUE(descriptions[k + 1] == rows[k].description);
    EXPECT_TRUE(friendlyNames[k + 1] == rows[k].friendlyName);
  }
  EXPECT_TRUE(std::u16string(lists.PrimaryMac()) == primary);
}

TEST(WalkAdapterRecords, BuildsFourParallelListsAndPicksTheLastEthernet) {
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const LaidRecords chain(Described(c.adapters));
    ExpectListed(WalkAdapterRecords(chain.Buffer(), chain.Bytes()), c.rows, c.primary);
  }
}

// Every layout Windows writes is listed whole, the last adapter too, in a buffer of exactly
// the system's size: any read past what the system wrote lands in the heap's redzone.
TEST(WalkAdapterRecords, ListsEveryRecordLayoutWindowsWritesWhole) {
  for (const testing::LayoutCase& c : testing::LayoutCases()) {
    SCOPED_TRACE(c.name);
    const LaidRecords laid(Described(c.adapters), c.layout);
    ASSERT_EQ(laid.Bytes(), testing::BytesFor(c.adapters, c.layout));
    ExpectListed(WalkAdapterRecords(laid.Buffer(), laid.Bytes()), c.rows, c.primary);
  }
}

// The host takes each text as the address of its first unit and reads up to a 0 unit, so
// every entry must be followed by one, the empty ones and the primary MAC included.
TEST(WalkAdapterRecords, EveryTextIsFollowedByAZeroUnit) {
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const LaidRecords chain(Described(c.adapters));
    const AdapterLists lists = WalkAdapterRecords(chain.Buffer(), chain.Bytes());
    ASSERT_TRUE(lists.Made());
    for (const TextList list : {lists.MacAddresses(), lists.TypeNames(), lists.Descriptions(), lists.FriendlyNames()}) {
      for (const std::u16string_view text : list) {
        ASSERT_NE(text.data(), nullptr);
        EXPECT_EQ(text.data()[text.size()], 0);
      }
    }
    ASSERT_NE(lists.PrimaryMac().data(), nullptr);
    EXPECT_EQ(lists.PrimaryMac().data()[lists.PrimaryMac().size()], 0);
  }
}

// The walk reads only what the system wrote: records whose read fields lie inside the
// buffer it was given, each after the one before. Four loopback records "r0" to "r3" lie
// back to back in a buffer; each case bends one link or cuts the buffer, and names the
// records the walk must list, in order.
TEST(WalkAdapterRecords, ReadsOnlyRecordsInsideTheBufferEachAfterTheLast) {
  constexpr std::size_t kRecord = adapter_layout::kRecordSize;
  constexpr std::size_t kRead = adapter_layout::kCommandReadBytes;
  // The first aligned place whose read fields cross the end of the four records.
  constexpr std::ptrdiff_t kCutByTheEnd = (4 * kRecord - kRead) / 8 * 8 + 8;
  constexpr std::ptrdiff_t kAsBuilt = PTRDIFF_MIN;
  struct Case {
    const char* name;
    std::size_t bytes;             // the buffer's size as the walk is told it
    std::size_t at;                // the record whose Next is bent
    std::ptrdiff_t next;           // its Next, as a byte offset from the buffer's start
    std::vector<std::u16string> listed;
  } const cases[] = {
      {"the chain as built", 4 * kRecord, 0, kAsBuilt, {u"r0", u"r1", u"r2", u"r3"}},
      {"a buffer one byte short of a record's read fields", kRead - 1, 0, kAsBuilt, {}},
      {"a buffer that holds just the first record's read fields", kRead, 0, kAsBuilt, {u"r0"}},
      {"a buffer of one byte", 1, 0, kAsBuilt, {}},
      {"an empty buffer", 0, 0, kAsBuilt, {}},
      {"the last record's read fields cut by the buffer's end", 3 * kRecord + kRead - 1, 0, kAsBuilt,
       {u"r0", u"r1", u"r2"}},
      {"the last record cut after its read fields", 3 * kRecord + kRead, 0, kAsBuilt, {u"r0", u"r1", u"r2", u"r3"}},
      {"a Next to its own record", 4 * kRecord, 1, static_cast<std::ptrdiff_t>(kRecord), {u"r0", u"r1"}},
      {"a Next back to an earlier record", 4 * kRecord, 2, 0, {u"r0", u"r1", u"r2"}},
      {"a Next before the buffer", 4 * kRecord, 1, -static_cast<std::ptrdiff_t>(kRecord), {u"r0", u"r1"}},
      {"a Next to the buffer's end", 4 * kRecord, 1, 4 * kRecord, {u"r0", u"r1"}},
      {"a Next far past the buffer", 4 * kRecord, 1, 1 << 20, {u"r0", u"r1"}},
      {"a Next to a record whose read fields the buffer's end cuts", 4 * kRecord, 0, kCutByTheEnd, {u"r0"}},
      {"a Next inside the next record, off its alignment", 4 * kRecord, 0, kRecord + 1, {u"r0"}},
      {"a Next that skips a record forward", 4 * kRecord, 0, 2 * kRecord, {u"r0", u"r2", u"r3"}},
  };
  const std::vector<FakeAdapter> adapters = {
      {24, u"r0", u"r0", {}}, {24, u"r1", u"r1", {}}, {24, u"r2", u"r2", {}}, {24, u"r3", u"r3", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaidRecords chain(Described(adapters));
    if (c.next != kAsBuilt) {
      const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(chain.Buffer());
      StoreAt(chain.Buffer() + c.at * kRecord, adapter_layout::kNext,
              static_cast<std::uint32_t>(start + static_cast<std::uintptr_t>(c.next)));
    }
    const AdapterLists lists = WalkAdapterRecords(chain.Buffer(), c.bytes);
    ASSERT_TRUE(lists.Made());
    std::vector<std::u16string> expected{u""};
    expected.insert(expected.end(), c.listed.begin(), c.listed.end());
    EXPECT_EQ(Texts(lists.Descriptions()), expected);
    EXPECT_EQ(Texts(lists.TypeNames()).size(), expected.size());
  }
  const AdapterLists none = WalkAdapterRecords(nullptr, 4 * kRecord);
  ASSERT_TRUE(none.Made());
  EXPECT_EQ(Texts(none.Descriptions()), std::vector<std::u16string>{u""}) << "no buffer, whatever its size";
}

#if !defined(_WIN32)
// Runs where the allocation counter serves the plug-in's heap, the i386 build.
//
// All the lists come from one allocation, so a walk either has all its memory or none,
// and one that has none makes no lists and keeps nothing.
TEST(WalkAdapterRecords, AllocatesOnceAndWithoutMemoryMakesNoLists) {
  const std::vector<FakeAdapter> adapters = {{6, u"nic", u"eth0", kMacA}, {24, u"lo", u"lo", {}}};
  const LaidRecords chain(Described(adapters));
  {
    const std::uint64_t before = test::AllocationsMade();
    const AdapterLists lists = WalkAdapterRecords(chain.Buffer(), chain.Bytes());
    EXPECT_TRUE(lists.Made());
    EXPECT_EQ(test::AllocationsMade() - before, 1u);
  }
  test::AllocationWatch watch;
  test::FailNthAllocation(1);
  const AdapterLists lists = WalkAdapterRecords(chain.Buffer(), chain.Bytes());
  EXPECT_TRUE(test::AllocationFailureHappened());
  test::FailNthAllocation(0);
  EXPECT_FALSE(lists.Made());
  EXPECT_EQ(lists.MacAddresses().size(), 0u);
  EXPECT_EQ(lists.PrimaryMac(), u"");
  EXPECT_EQ(watch.Leaked(), 0);
}
#endif

}  // namespace
}  // namespace orvane
