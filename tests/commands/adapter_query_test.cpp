#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "plugin/commands/adapter_query.h"
#include "plugin/commands/adapter_walk.h"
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
  // just bytes the system needed.
  for (int k = 0; k < g_system.adapters; ++k) {
    std::memset(&buffer[k], 0, sizeof buffer[k]);
    buffer[k].IfType = 24;
    buffer[k].Next = k + 1 < g_system.adapters ? &buffer[k + 1] : nullptr;
  }
  std::memset(reinterpret_cast<unsigned char*>(buffer) + g_system.adapters * sizeof *buffer, 0xAB,
              g_system.needed - g_system.adapters * sizeof *buffer);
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
    const AdapterLists lists = WalkAdapterRecords(records.First());
    EXPECT_EQ(lists.TypeNames().size(), static_cast<std::size_t>(c.adaptersListed) + 1);
    if (c.adaptersListed > 0) {
      EXPECT_GE(records.BufferBytes(), c.needed);
    }
  }
}

// On a machine whose list needs more than the first size, only the first query of the
// process pays for a second one: later ones start with the size the system asked for.
TEST(QueryAdapterRecords, LaterQueriesStartWithTheSizeTheSystemLastAskedFor) {
  struct Step {
    const char* name;
    std::vector<ULONG> answers;
    ULONG needed;
    std::vector<ULONG> sizesAsked;
  } const steps[] = {
      {"a fresh process overflows once", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 45000, {30000, 45000}},
      {"the next query fits at once", {ERROR_SUCCESS}, 45000, {45000}},
      {"the list grew: the new size is remembered", {ERROR_BUFFER_OVERFLOW, ERROR_SUCCESS}, 60000, {45000, 60000}},
      {"and used", {ERROR_SUCCESS}, 60000, {60000}},
      {"the list shrank below 30000: still the last size asked for", {ERROR_SUCCESS}, 2000, {60000}},
      {"four overflows remember the last size too", {ERROR_BUFFER_OVERFLOW}, 70000, {60000, 70000, 70000, 70000}},
      {"which the next query starts with", {ERROR_SUCCESS}, 70000, {70000}},
  };
  QuerySizeMemory memory;
  EXPECT_EQ(memory.StartBytes(), 30000u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    g_system = FakeSystem{step.answers, step.needed, 1, {}};
    QueryAdapterRecords(&FakeQuery, memory);
    EXPECT_EQ(g_system.sizesAsked, step.sizesAsked);
  }
  // A system that asks for less than the first size never takes the start below it.
  memory.Remember(100);
  EXPECT_EQ(memory.StartBytes(), 30000u);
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
