// The adapter query with its retries, against a scripted system: a new query only when the
// system's list outgrew the buffer, at most four, and later commands starting with the size
// of the last query the system filled, shared safely between threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "plugin/commands/adapter_query.h"
#include "plugin/commands/adapter_walk.h"
#include "plugin/system/adapter_record_layout.h"
#include "tests/commands/walk_cases.h"
#if !defined(_WIN32)
#include "tests/support/alloc_counter.h"
#endif

namespace orvane {
namespace {

// A system whose list needs `needed` bytes and answers each query from a script.
struct FakeSystem {
  std::vector<ULONG> answers;    // result of query i; the last repeats
  ULONG needed = 0;              // bytes the records take
  int adapters = 0;              // records written on success
  std::vector<ULONG> sizesAsked; // *size as each query saw it
};
FakeSystem g_system;

ULONG ORVANE_SYSTEM_CALL FakeQuery(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer,
                                   ULONG* size) {
  EXPECT_EQ(family, 0u) << "AF_UNSPEC";
  EXPECT_EQ(flags, 0x0Fu) << "SKIP_UNICAST | SKIP_ANYCAST | SKIP_MULTICAST | SKIP_DNS_SERVER, no prefixes";
  EXPECT_EQ(reserved, nullptr);
  const std::size_t i = g_system.sizesAsked.size();
  g_system.sizesAsked.push_back(*size);
  const ULONG answer = g_system.answers[i < g_system.answers.size() ? i : g_system.answers.size() - 1];
  if (answer == ERROR_BUFFER_OVERFLOW) {
    *size = g_system.needed;
    return answer;
  }
  if (answer != ERROR_SUCCESS) return answer;
  EXPECT_GE(*size, g_system.needed);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % alignof(IP_ADAPTER_ADDRESSES), 0u);
  // The records lie at the buffer's start, linked in order; the rest of a large list is
  // just bytes the system needed. A system that claims success in a buffer too small for
  // its records writes only what fits.
  const std::size_t fit = std::min<std::size_t>(g_system.adapters, std::min<ULONG>(*size, g_system.needed) / sizeof *buffer);
  for (std::size_t k = 0; k < fit; ++k) {
    std::memset(&buffer[k], 0, sizeof buffer[k]);
    buffer[k].IfType = 24;
    buffer[k].Next = k + 1 < fit ? &buffer[k + 1] : nullptr;
  }
  std::memset(reinterpret_cast<unsigned char*>(buffer) + fit * sizeof *buffer, 0xAB,
              std::min<ULONG>(*size, g_system.needed) - fit * sizeof *buffer);
  return ERROR_SUCCESS;
}

struct RetryCase {
  const char* name;
  std::vector<ULONG> answers;
  ULONG needed;
  std::vector<ULONG> sizesAsked;
  int adaptersListed;
};

const RetryCase kCases[] = {
    {"fits at once", {ERROR_SUCCESS}, 2000, {30000}, 3},
    {"overflows once, then fits in the reported size", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 45000, {30000, 45000}, 3},
    {"overflows twice, then fits", {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 45000,
     {30000, 45000, 45000}, 3},
    {"fits at the fourth and last query",
     {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS},
     45000,
     {30000, 45000, 45000, 45000},
     3},
    {"the list keeps growing: four queries, then nothing",
     {ERROR_BUFFER_OVERFLOW},
     50000,
     {30000, 50000, 50000, 50000},
     0},
    {"no interfaces", {ERROR_NO_DATA}, 0, {30000}, 0},
    {"any other failure is not retried", {87}, 0, {30000}, 0},
    {"a failure after an overflow ends the query", {ERROR_BUFFER_OVERFLOW, 8}, 40000, {30000, 40000}, 0},
    // The buffer then holds one byte: no record can lie in it, whatever the system says.
    {"a success after an overflow that reported 0 bytes is no listing", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 0,
     {30000, 0}, 0},
    {"so is one after an overflow that reported less than a record's read fields",
     {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, adapter_layout::kCommandReadBytes - 1,
     {30000, adapter_layout::kCommandReadBytes - 1}, 0},
};

TEST(QueryAdapterRecords, RetriesOnlyOnOverflowAndAtMostFourTimes) {
  for (const RetryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    g_system = FakeSystem{c.answers, c.needed, 3, {}};
    QuerySizeMemory memory;
    const AdapterRecords records = QueryAdapterRecords(&FakeQuery, memory);
    EXPECT_EQ(g_system.sizesAsked, c.sizesAsked);
    EXPECT_EQ(records.Queries(), static_cast<int>(c.sizesAsked.size()));
    EXPECT_EQ(records.Result(),
              c.adaptersListed > 0 ? AdapterRecords::Outcome::Listed : AdapterRecords::Outcome::Failed);
    const AdapterLists lists = WalkAdapterRecords(records.Buffer(), records.BufferBytes());
    EXPECT_EQ(lists.TypeNames().size(), static_cast<std::size_t>(c.adaptersListed) + 1);
    if (c.adaptersListed > 0) {
      EXPECT_GE(records.BufferBytes(), c.needed);
    }
  }
}

using Outcome = AdapterRecords::Outcome;

// One command's query after another, through one process's memory.
struct Step {
  const char* name;
  std::vector<ULONG> answers;
  ULONG needed;
  std::vector<ULONG> sizesAsked;
  Outcome outcome;
  std::size_t heapLimit = 0;  // allocations above it fail (the i386 build only); 0: none
};

void RunSteps(const std::vector<Step>& steps) {
  QuerySizeMemory memory;
  EXPECT_EQ(memory.StartBytes(), 30000u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    g_system = FakeSystem{step.answers, step.needed, 1, {}};
    g_system.sizesAsked.reserve(kMaxAdapterQueries);  // the fake allocates nothing while a limit is on
#if !defined(_WIN32)
    test::FailAllocationsAbove(step.heapLimit);
#endif
    const AdapterRecords records = QueryAdapterRecords(&FakeQuery, memory);
#if !defined(_WIN32)
    test::FailAllocationsAbove(0);
#endif
    EXPECT_EQ(g_system.sizesAsked, step.sizesAsked);
    EXPECT_EQ(records.Result(), step.outcome);
  }
}

// On a machine whose list needs more than the first size, only the first query of the
// process pays for a second one: later ones start with the size of the last query that the
// system filled. Sizes it only asked for are not kept: they may be wrong, and they may be
// more than the heap has.
TEST(QueryAdapterRecords, LaterQueriesStartWithTheSizeOfTheLastQueryTheSystemFilled) {
  RunSteps({
      {"a fresh process overflows once", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 45000, {30000, 45000},
       Outcome::Listed},
      {"the next query fits at once", {ERROR_SUCCESS}, 45000, {45000}, Outcome::Listed},
      {"the list grew: the new size is remembered", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 60000, {45000, 60000},
       Outcome::Listed},
      {"and used", {ERROR_SUCCESS}, 60000, {60000}, Outcome::Listed},
      {"the list shrank below 30000: the last size filled is still 60000", {ERROR_SUCCESS}, 2000, {60000},
       Outcome::Listed},
      {"four overflows keep nothing", {ERROR_BUFFER_OVERFLOW}, 70000, {60000, 70000, 70000, 70000}, Outcome::Failed},
      {"so the next query starts where the last filled one did", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 70000,
       {60000, 70000}, Outcome::Listed},
      {"a failure keeps nothing either", {ERROR_BUFFER_OVERFLOW, 8}, 90000, {70000, 90000}, Outcome::Failed},
      {"and changes nothing", {ERROR_SUCCESS}, 70000, {70000}, Outcome::Listed},
      {"a size past the most kept is used, not kept whole", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 3000000,
       {70000, 3000000}, Outcome::Listed},
      {"the next query starts with the most kept", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 3000000,
       {kMaxRememberedQueryBytes, 3000000}, Outcome::Listed},
  });
  // A filled buffer smaller than the first size never takes the start below it.
  QuerySizeMemory memory;
  memory.Remember(100);
  EXPECT_EQ(memory.StartBytes(), 30000u);
}

#if !defined(_WIN32)
// Runs where the allocation counter serves the plug-in's heap, the i386 build.
//
// A size that the heap cannot give costs at most the command that needed it: a remembered
// start that cannot be allocated is forgotten, and the command goes on as a fresh
// process's would, within its four queries.
TEST(QueryAdapterRecords, ASizeTheHeapCannotGiveCostsAtMostTheCommandThatNeededIt) {
  RunSteps({
      {"a large list is filled and its size kept", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 500000, {30000, 500000},
       Outcome::Listed},
      {"memory grows tight: the kept size is given up, and the query goes on from 30000 within its four",
       {ERROR_BUFFER_OVERFLOW}, 40000, {30000, 40000, 40000, 40000}, Outcome::Failed, 100000},
      {"the start came down with it", {ERROR_SUCCESS}, 2000, {30000}, Outcome::Listed},
      {"a large list again", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 500000, {30000, 500000}, Outcome::Listed},
      {"tight memory and a list that fits: one query, from 30000", {ERROR_SUCCESS}, 2000, {30000}, Outcome::Listed,
       100000},
      {"an answer of a size no heap has ends that query without a buffer", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS},
       0xFFFFFF00u, {30000}, Outcome::OutOfMemory, 0x10000000},
      {"and is not kept: the next query is a fresh process's", {ERROR_SUCCESS}, 2000, {30000}, Outcome::Listed},
  });
}
#endif

// A system that lays XP's 144-byte records, more than 30000 bytes of them, into a buffer
// of exactly the size it reported: every adapter is listed on the first command, which
// queries twice, and on the next, which starts with that exact size.
std::vector<testing::FakeAdapter> g_laid;
testing::RecordLayout g_layout;
std::vector<ULONG> g_laidSizes;

ULONG ORVANE_SYSTEM_CALL LayingQuery(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
  g_laidSizes.push_back(*size);
  const auto needed = static_cast<ULONG>(testing::BytesFor(g_laid, g_layout));
  if (*size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  sim::LayAdapterRecords(testing::Described(g_laid), g_laid.size(), g_layout, {},
                          reinterpret_cast<unsigned char*>(buffer), *size);
  return ERROR_SUCCESS;
}

TEST(QueryAdapterRecords, XpRecordsBeyondTheFirstSizeAreListedWholeEveryTime) {
  const auto laid = testing::LayoutAdapters(150);
  g_laid = laid.first;
  g_layout = {adapter_layout::kXpRecordSize, testing::TextPlace::AfterEachRecord, 0};
  const auto needed = static_cast<ULONG>(testing::BytesFor(g_laid, g_layout));
  ASSERT_GT(needed, kFirstQueryBytes);
  QuerySizeMemory memory;
  for (const std::vector<ULONG>& sizes : {std::vector<ULONG>{30000, needed}, std::vector<ULONG>{needed}}) {
    g_laidSizes.clear();
    const AdapterRecords records = QueryAdapterRecords(&LayingQuery, memory);
    EXPECT_EQ(g_laidSizes, sizes);
    ASSERT_EQ(records.Result(), Outcome::Listed);
    EXPECT_EQ(records.BufferBytes(), needed);
    const AdapterLists lists = WalkAdapterRecords(records.Buffer(), records.BufferBytes());
    ASSERT_EQ(lists.Descriptions().size(), 151u);
    EXPECT_TRUE(lists.Descriptions()[150] == laid.second.back().description);
    EXPECT_TRUE(std::u16string(lists.PrimaryMac()) == laid.second.back().mac);
  }
}

TEST(QueryAdapterRecords, TheRememberedSizeIsSharedSafelyBetweenThreads) {
  QuerySizeMemory memory;
  constexpr ULONG kSizes[] = {40000, 50000, 60000, 70000};
  std::vector<std::thread> threads;
  for (ULONG size : kSizes) {
    threads.emplace_back([&memory, size] {
      for (int i = 0; i < 1000; ++i) {
        memory.Remember(size);
        const ULONG start = memory.StartBytes();
        EXPECT_TRUE(start == 40000 || start == 50000 || start == 60000 || start == 70000) << start;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

#if !defined(_WIN32)
// Runs where the allocation counter serves the plug-in's heap, the i386 build.
TEST(QueryAdapterRecords, ABufferThatCannotBeAllocatedIsNoFailedQuery) {
  for (std::uint64_t failing : {1, 2}) {
    SCOPED_TRACE(failing);
    g_system = FakeSystem{{ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 45000, 3, {}};
    g_system.sizesAsked.reserve(kMaxAdapterQueries);  // the fake allocates nothing while a failure is armed
    QuerySizeMemory memory;
    test::AllocationWatch watch;
    test::FailNthAllocation(failing);
    const AdapterRecords records = QueryAdapterRecords(&FakeQuery, memory);
    EXPECT_TRUE(test::AllocationFailureHappened());
    test::FailNthAllocation(0);
    EXPECT_EQ(records.Result(), AdapterRecords::Outcome::OutOfMemory);
    EXPECT_EQ(records.First(), nullptr);
    EXPECT_EQ(records.Queries(), static_cast<int>(failing) - 1) << "no query without a buffer";
    EXPECT_EQ(watch.Leaked(), 0);
  }
}
#endif

}  // namespace
}  // namespace orvane
