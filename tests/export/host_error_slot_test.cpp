// The Windows DLL's record of each thread's latest host error, seen from outside: one TLS
// index, taken when a process loads the DLL and given back when it unloads it, whose value
// on each thread is that thread's latest host error. Runs on the release DLL under Wine:
// which indexes the process has free shows what a load took and an unload gave back, and
// the DLL's KERNEL32 Tls* imports, pointed at counting wrappers once it is loaded, show
// which index it uses. (The shared object keeps the record in a thread_local, which
// tests/export/threads_test.cpp reads through the linked-in code.)
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "plugin/hostapi/call_block.h"
#include "tests/support/host_expect.h"
#include "host/load/import_table.h"
#include "tests/support/windows/release_dll.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::Harness;
using sim::SimHost;
using List = std::vector<std::u16string>;
using Indexes = std::set<DWORD>;

// The indexes TlsAlloc would hand out now; they are given back before it returns.
Indexes FreeIndexes() {
  std::vector<DWORD> taken;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) taken.push_back(index);
  for (DWORD index : taken) TlsFree(index);
  return Indexes(taken.begin(), taken.end());
}

Indexes Minus(const Indexes& a, const Indexes& b) {
  Indexes out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The calling thread's value of TLS index `index`, as the DLL reads it.
std::uint32_t ThreadValue(DWORD index) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(TlsGetValue(index)));
}

// Every call the DLL made through its Tls* imports since they were watched.
struct TlsCall {
  enum Kind { Alloc, Free, GetValue, SetValue } kind;
  DWORD index;
};
std::mutex g_callsLock;
std::vector<TlsCall> g_calls;

void Record(TlsCall::Kind kind, DWORD index) {
  std::lock_guard<std::mutex> lock(g_callsLock);
  g_calls.push_back({kind, index});
}

// Recorded before the real call, so that what TlsGetValue leaves as the last error is the
// system's.
DWORD WINAPI CountingTlsAlloc() {
  Record(TlsCall::Alloc, TLS_OUT_OF_INDEXES);
  return TlsAlloc();
}
BOOL WINAPI CountingTlsFree(DWORD index) {
  Record(TlsCall::Free, index);
  return TlsFree(index);
}
LPVOID WINAPI CountingTlsGetValue(DWORD index) {
  Record(TlsCall::GetValue, index);
  return TlsGetValue(index);
}
BOOL WINAPI CountingTlsSetValue(DWORD index, LPVOID value) {
  Record(TlsCall::SetValue, index);
  return TlsSetValue(index, value);
}

// Points the loaded DLL's four TLS imports at the counting wrappers and forgets earlier
// calls.
void WatchTls(const sim::PluginLibrary& dll) {
  const auto module = static_cast<HMODULE>(dll.Module());
  const std::array<std::pair<const char*, void*>, 4> wrappers = {{
      {"TlsAlloc", reinterpret_cast<void*>(&CountingTlsAlloc)},
      {"TlsFree", reinterpret_cast<void*>(&CountingTlsFree)},
      {"TlsGetValue", reinterpret_cast<void*>(&CountingTlsGetValue)},
      {"TlsSetValue", reinterpret_cast<void*>(&CountingTlsSetValue)},
  }};
  for (const auto& [name, wrapper] : wrappers) {
    EXPECT_NE(sim::ReplaceImport(module, "KERNEL32.dll", name, wrapper), nullptr) << "no import of " << name;
  }
  std::lock_guard<std::mutex> lock(g_callsLock);
  g_calls.clear();
}

std::vector<TlsCall> CallsOf(TlsCall::Kind kind) {
  std::lock_guard<std::mutex> lock(g_callsLock);
  std::vector<TlsCall> calls;
  for (const TlsCall& call : g_calls) {
    if (call.kind == kind) calls.push_back(call);
  }
  return calls;
}

std::size_t CallCount() {
  std::lock_guard<std::mutex> lock(g_callsLock);
  return g_calls.size();
}

std::unique_ptr<sim::PluginLibrary> LoadDll() {
  std::string error;
  std::unique_ptr<sim::PluginLibrary> dll = sim::PluginLibrary::Open(test::ReleaseDllPath(), error);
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

// The test program's own runtime may take an index of its own the first time a thread runs
// host code, so the process's free indexes are compared across a load or an unload alone,
// and what the DLL does in between is seen through its imports.
class HostErrorSlot : public ::testing::Test {};

// The indexes that `change` took from the process's free ones, and the ones it gave back.
template <typename Change>
std::pair<Indexes, Indexes> Across(Change&& change) {
  const Indexes before = FreeIndexes();
  change();
  const Indexes after = FreeIndexes();
  return {Minus(before, after), Minus(after, before)};
}

// Loading and unloading over and over must not use the process's indexes up: each load
// holds exactly one, from the load on, whatever threads ran the command.
TEST_F(HostErrorSlot, EachLoadHoldsOneIndexAndItsUnloadGivesItBack) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    std::unique_ptr<sim::PluginLibrary> dll;
    const auto [taken, givenAtLoad] = Across([&] { dll = LoadDll(); });
    ASSERT_NE(dll, nullptr);
    ASSERT_EQ(taken.size(), 1u) << "taken at load, before any command";
    EXPECT_TRUE(givenAtLoad.empty());
    const DWORD index = *taken.begin();
    WatchTls(*dll);

    SimHost host;
    Harness harness(host, dll->Entry());
    ASSERT_TRUE(harness.Initialise().ok);
    RunCommand(host, harness);
    std::thread other([&] { RunCommand(host, harness); });
    other.join();
    EXPECT_TRUE(CallsOf(TlsCall::Alloc).empty()) << "commands on new threads take nothing more";
    for (TlsCall::Kind kind : {TlsCall::GetValue, TlsCall::SetValue}) {
      for (const TlsCall& call : CallsOf(kind)) EXPECT_EQ(call.index, index) << "an index that is not the DLL's";
    }
    EXPECT_FALSE(CallsOf(TlsCall::SetValue).empty()) << "the host error was not kept";
    EXPECT_TRUE(test::HostIsClean(host));

    const auto [takenAtUnload, given] = Across([&] { dll.reset(); });
    const std::vector<TlsCall> freed = CallsOf(TlsCall::Free);
    ASSERT_EQ(freed.size(), 1u) << "the unload gives back its one index";
    EXPECT_EQ(freed[0].index, index);
    EXPECT_EQ(given, taken);
    EXPECT_TRUE(takenAtUnload.empty());
  }
}

TEST_F(HostErrorSlot, EachThreadsValueIsItsLatestHostError) {
  std::unique_ptr<sim::PluginLibrary> dll;
  const Indexes taken = Across([&] { dll = LoadDll(); }).first;
  ASSERT_NE(dll, nullptr);
  ASSERT_EQ(taken.size(), 1u);
  const DWORD index = *taken.begin();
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
  EXPECT_EQ(Across([&] { dll.reset(); }).second, taken);
}

// A process that has handed out every TLS index still gets a working plug-in; only the
// record of host errors, which nothing in the plug-in's results depends on, is not kept.
TEST_F(HostErrorSlot, WithoutAFreeIndexTheDllLoadsAndListsTheSame) {
  SimHost host;
  Listing expected;
  {
    std::unique_ptr<sim::PluginLibrary> normal = LoadDll();
    ASSERT_NE(normal, nullptr);
    Harness normalHarness(host, normal->Entry());
    ASSERT_TRUE(normalHarness.Initialise().ok);
    expected = RunCommand(host, normalHarness);
    ASSERT_GT(expected.arrays[0].size(), 1u) << "every machine has at least its loopback";
  }  // unloaded: Windows would hand the same module back, index and all, to a second load

  std::vector<DWORD> exhausted;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) exhausted.push_back(index);
  ASSERT_FALSE(exhausted.empty());
  {
    std::unique_ptr<sim::PluginLibrary> starved = LoadDll();
    ASSERT_NE(starved, nullptr) << "the DLL refused to load without a TLS index";
    WatchTls(*starved);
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
  EXPECT_EQ(CallCount(), 0u) << "the DLL used a TLS index it never had, or gave one back at unload";
  EXPECT_TRUE(FreeIndexes().empty()) << "the unload gave back an index the DLL never had";
  for (DWORD index : exhausted) EXPECT_TRUE(TlsFree(index));
  EXPECT_TRUE(test::HostIsClean(host));
}

}  // namespace
}  // namespace orvane
