// The Windows DLL's record of each thread's latest host error, seen from outside: one TLS
// index, taken when a process loads the DLL and given back when it unloads it, whose value
// on each thread is that thread's latest host error. Runs on the release DLL through the
// PE loader, whose TLS stubs show what the DLL holds. (The shared object keeps the record
// in a thread_local, which tests/export/threads_test.cpp reads through the linked-in code.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/harness.h"
#include "host/plugin_loader.h"
#include "host/sim_host.h"
#include "peloader/stubs.h"
#include "peloader/thread_env.h"
#include "plugin/hostapi/call_block.h"
#include "tests/support/host_expect.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::Harness;
using sim::SimHost;
using List = std::vector<std::u16string>;

constexpr std::uint32_t kOutOfIndexes = 0xFFFFFFFF;

using TlsAllocFn = std::uint32_t(ORVANE_WINAPI*)();
using TlsFreeFn = std::int32_t(ORVANE_WINAPI*)(std::uint32_t);
using TlsGetFn = void*(ORVANE_WINAPI*)(std::uint32_t);

template <typename Fn>
Fn Kernel32(const char* name) {
  return reinterpret_cast<Fn>(pe::FindStub(*pe::FindStubLibrary("KERNEL32.dll"), name)->address);
}

std::vector<std::uint32_t> IndexesInUse() {
  std::vector<std::uint32_t> indexes;
  for (std::uint32_t i = 0; i < pe::kTlsSlotCount; ++i) {
    if (pe::TlsIndexInUse(i)) indexes.push_back(i);
  }
  return indexes;
}

// The calling thread's value of TLS index `index`, as the DLL reads it.
std::uint32_t ThreadValue(std::uint32_t index) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Kernel32<TlsGetFn>("TlsGetValue")(index)));
}

std::unique_ptr<sim::PluginLibrary> LoadDll() {
  std::string error;
  std::unique_ptr<sim::PluginLibrary> dll = sim::PluginLibrary::Open(ORVANE_RELEASE_DLL_PATH, error);
  EXPECT_NE(dll, nullptr) << error;
  return dll;
}

struct Listing {
  std::array<List, 4> arrays;
  std::u16string result;
  bool operator==(const Listing& o) const { return arrays == o.arrays && result == o.result; }
};

// One command with fresh arrays; what it listed.
Listing RunCommand(SimHost& host, Harness& harness) {
  CommandFrame frame;
  for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u""});
  frame.Result() = host.MakeText(u"");
  harness.Run(frame);
  Listing listing;
  for (std::size_t n = 1; n <= 4; ++n) listing.arrays[n - 1] = host.ReadTextArray(frame.Param(n));
  listing.result = host.TextContent(frame.Result()).value_or(u"<none>");
  harness.Release(frame);
  return listing;
}

// Loading and unloading over and over must not use the process's indexes up: each load
// holds exactly one, from the load on, whatever threads ran the command.
TEST(HostErrorSlot, EachLoadHoldsOneIndexAndItsUnloadGivesItBack) {
  const std::vector<std::uint32_t> before = IndexesInUse();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    std::unique_ptr<sim::PluginLibrary> dll = LoadDll();
    ASSERT_NE(dll, nullptr);
    EXPECT_EQ(IndexesInUse().size(), before.size() + 1) << "taken at load, before any command";
    SimHost host;
    Harness harness(host, dll->Entry());
    ASSERT_TRUE(harness.Initialise().ok);
    RunCommand(host, harness);
    std::thread other([&] { RunCommand(host, harness); });
    other.join();
    EXPECT_EQ(IndexesInUse().size(), before.size() + 1) << "commands on new threads take nothing more";
    EXPECT_TRUE(test::HostIsClean(host));
    dll.reset();
    ASSERT_EQ(IndexesInUse(), before);
  }
}

TEST(HostErrorSlot, EachThreadsValueIsItsLatestHostError) {
  const std::vector<std::uint32_t> before = IndexesInUse();
  std::unique_ptr<sim::PluginLibrary> dll = LoadDll();
  ASSERT_NE(dll, nullptr);
  std::vector<std::uint32_t> taken;
  for (std::uint32_t index : IndexesInUse()) {
    if (std::find(before.begin(), before.end(), index) == before.end()) taken.push_back(index);
  }
  ASSERT_EQ(taken.size(), 1u);
  const std::uint32_t index = taken[0];
  SimHost host;
  Harness harness(host, dll->Entry());
  ASSERT_TRUE(harness.Initialise().ok);

  // The command's last host call sets the result; its error is what the thread keeps.
  host.FailCode(kHostSetTextResult, std::nullopt, 0x1234);
  RunCommand(host, harness);
  EXPECT_EQ(ThreadValue(index), 0x1234u);

  std::uint32_t seenByOther = 0xFFFF;
  std::uint32_t seenBeforeItsCommand = 0xFFFF;
  host.ClearFailures();
  host.FailCode(kHostSetTextResult, std::nullopt, 0x0077);
  std::thread failing([&] {
    seenBeforeItsCommand = ThreadValue(index);
    RunCommand(host, harness);
    seenByOther = ThreadValue(index);
  });
  failing.join();
  EXPECT_EQ(seenBeforeItsCommand, 0u) << "a new thread starts from 0";
  EXPECT_EQ(seenByOther, 0x0077u);
  EXPECT_EQ(ThreadValue(index), 0x1234u) << "another thread's command changed this thread's error";

  host.ClearFailures();
  RunCommand(host, harness);
  EXPECT_EQ(ThreadValue(index), 0u) << "a command without a host error leaves 0";
  dll.reset();
  EXPECT_EQ(IndexesInUse(), before);
}

// A process that has handed out every TLS index still gets a working plug-in; only the
// record of host errors, which nothing in the plug-in's results depends on, is not kept.
TEST(HostErrorSlot, WithoutAFreeIndexTheDllLoadsAndListsTheSame) {
  std::unique_ptr<sim::PluginLibrary> normal = LoadDll();
  ASSERT_NE(normal, nullptr);
  SimHost host;
  Harness normalHarness(host, normal->Entry());
  ASSERT_TRUE(normalHarness.Initialise().ok);
  const Listing expected = RunCommand(host, normalHarness);
  ASSERT_GT(expected.arrays[0].size(), 1u) << "every machine has at least its loopback";

  std::vector<std::uint32_t> exhausted;
  for (std::uint32_t index = Kernel32<TlsAllocFn>("TlsAlloc")(); index != kOutOfIndexes;
       index = Kernel32<TlsAllocFn>("TlsAlloc")()) {
    exhausted.push_back(index);
  }
  const std::vector<std::uint32_t> full = IndexesInUse();
  ASSERT_EQ(full.size(), pe::kTlsSlotCount);
  {
    std::unique_ptr<sim::PluginLibrary> starved = LoadDll();
    ASSERT_NE(starved, nullptr) << "the DLL refused to load without a TLS index";
    Harness starvedHarness(host, starved->Entry());
    ASSERT_TRUE(starvedHarness.Initialise().ok);
    EXPECT_TRUE(RunCommand(host, starvedHarness) == expected);
    // A refused resize must still be seen as refused: the array keeps its size.
    host.FailCode(kHostHandleOp, kHandleResize);
    CommandFrame frame;
    for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u""});
    frame.Result() = host.MakeText(u"");
    starvedHarness.Run(frame);
    host.ClearFailures();
    EXPECT_EQ(host.ReadTextArray(frame.Param(3)), List{u""}) << "a refused growth was taken for a granted one";
    EXPECT_TRUE(test::HostSawNoProblem(host));
    starvedHarness.Release(frame);
  }
  EXPECT_EQ(IndexesInUse(), full) << "the unload gave back an index the DLL never had";
  for (std::uint32_t index : exhausted) EXPECT_EQ(Kernel32<TlsFreeFn>("TlsFree")(index), 1);
  EXPECT_TRUE(test::HostIsClean(host));
}

}  // namespace
}  // namespace orvane
