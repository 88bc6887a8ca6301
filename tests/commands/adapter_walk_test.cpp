#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/commands/adapter_walk.h"
#include "tests/commands/adapter_records.h"
#include "tests/commands/walk_cases.h"
#include "tests/support/text_lists.h"
#if !defined(_WIN32)
#include "tests/support/alloc_counter.h"
#endif

namespace orvane {
namespace {

using testing::AdapterChain;
using testing::FakeAdapter;
using testing::kCases;
using testing::kMacA;
using testing::kMacB;
using testing::WalkCase;
using test::Texts;

TEST(WalkAdapterRecords, BuildsFourParallelListsAndPicksTheLastEthernet) {
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    AdapterChain chain(c.adapters);
    const AdapterLists lists = WalkAdapterRecords(chain.First());
    ASSERT_TRUE(lists.Made());
    const std::vector<std::u16string> macs = Texts(lists.MacAddresses());
    const std::vector<std::u16string> types = Texts(lists.TypeNames());
    const std::vector<std::u16string> descriptions = Texts(lists.Descriptions());
    const std::vector<std::u16string> friendlyNames = Texts(lists.FriendlyNames());
    ASSERT_EQ(macs.size(), c.rows.size() + 1);
    ASSERT_EQ(types.size(), c.rows.size() + 1);
    ASSERT_EQ(descriptions.size(), c.rows.size() + 1);
    ASSERT_EQ(friendlyNames.size(), c.rows.size() + 1);
    EXPECT_EQ(macs[0], u"");
    EXPECT_EQ(types[0], u"");
    EXPECT_EQ(descriptions[0], u"");
    EXPECT_EQ(friendlyNames[0], u"");
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
      SCOPED_TRACE(k + 1);
      EXPECT_TRUE(macs[k + 1] == c.rows[k].mac);
      EXPECT_TRUE(types[k + 1] == c.rows[k].type);
      EXPECT_TRUE(descriptions[k + 1] == c.rows[k].description);
      EXPECT_TRUE(friendlyNames[k + 1] == c.rows[k].friendlyName);
    }
    EXPECT_TRUE(std::u16string(lists.PrimaryMac()) == c.primary);
  }
}

// The host takes each text as the address of its first unit and reads up to a 0 unit, so
// every entry must be followed by one, the empty ones and the primary MAC included.
TEST(WalkAdapterRecords, EveryTextIsFollowedByAZeroUnit) {
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    AdapterChain chain(c.adapters);
    const AdapterLists lists = WalkAdapterRecords(chain.First());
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

#if !defined(_WIN32)
// Runs where the allocation counter serves the plug-in's heap, the i386 build.
//
// All the lists come from one allocation, so a walk either has all its memory or none,
// and one that has none makes no lists and keeps nothing.
TEST(WalkAdapterRecords, AllocatesOnceAndWithoutMemoryMakesNoLists) {
  const std::vector<FakeAdapter> adapters = {{6, u"nic", u"eth0", kMacA}, {24, u"lo", u"lo", {}}};
  AdapterChain chain(adapters);
  {
    const std::uint64_t before = test::AllocationsMade();
    const AdapterLists lists = WalkAdapterRecords(chain.First());
    EXPECT_TRUE(lists.Made());
    EXPECT_EQ(test::AllocationsMade() - before, 1u);
  }
  test::AllocationWatch watch;
  test::FailNthAllocation(1);
  const AdapterLists lists = WalkAdapterRecords(chain.First());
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
