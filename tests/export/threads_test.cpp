// The command run from many host threads at once, through a host that serialises its own
// calls but leaves the plug-in's code between them to run in parallel. Each thread's
// parameters start differently and each thread has the host fail different calls with
// error codes of its own, so anything of one command that reaches another thread's
// outputs, result or recorded host error shows as a difference from a run made alone.
// The whole run goes through the code linked in here and through the export of each
// build of the plug-in, the shared object and the release DLL.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/entry/orvane_packex.h"
#include "plugin/hostapi/call_block.h"
#include "host/sim/concurrent_host.h"
#include "host/sim/harness.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/host_expect.h"
#include "tests/support/plugin_files.h"

// Every command frees a few hundred kilobytes (the query buffer, the stand-in's file
// buffers); with ASan's default quarantine of 256 MB held back, thousands of commands use
// up the 32-bit address space that qemu-i386 leaves the program. A smaller quarantine still
// catches a use of anything freed in the last several commands.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::ConcurrentHost;
using sim::HostSideScope;
using sim::SimHost;
using List = std::vector<std::u16string>;

constexpr int kThreads = 8;
// Commands per thread; chosen so that the whole run stays near a minute under qemu with
// the sanitizers, while every thread still meets every start and failure many times.
constexpr int kIterationsPerThread = 300;
// The host's call log is only cleared between commands, once it has grown this long.
constexpr std::size_t kLogLimit = 20000;

enum class Start { Undefined, Fresh, Larger, Mixed };
constexpr std::array<Start, 4> kStarts = {Start::Undefined, Start::Fresh, Start::Larger, Start::Mixed};

// Which calls of a command the host fails, with an error that names the thread.
enum class Failing { Nothing, TheResult, EveryUnlock };
constexpr std::array<Failing, 3> kFailings = {Failing::Nothing, Failing::TheResult, Failing::EveryUnlock};

const char* Name(Start s) {
  switch (s) {
    case Start::Undefined: return "undefined";
    case Start::Fresh: return "fresh";
    case Start::Larger: return "larger";
    case Start::Mixed: return "mixed";
  }
  return "";
}

const char* Name(Failing f) {
  switch (f) {
    case Failing::Nothing: return "no failure";
    case Failing::TheResult: return "the result call fails";
    case Failing::EveryUnlock: return "every unlock fails";
  }
  return "";
}

std::uint16_t ErrorOf(int thread, Failing f) {
  return static_cast<std::uint16_t>((f == Failing::TheResult ? 0x7100 : 0x7200) + thread);
}

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A text array of `elements` elements past element 0, each naming its thread.
HostVariable LargerArray(SimHost& host, int thread, std::size_t elements) {
  List texts(elements + 1, Widen("stale of thread " + std::to_string(thread)));
  texts[0] = u"";
  return host.MakeTextArray(texts);
}

// Parameters and result as thread `thread` starts them; sizes and values differ per thread
// so that two threads' starts never look alike.
void Prepare(SimHost& host, CommandFrame& frame, int thread, Start start) {
  for (std::size_t n = 1; n <= 4; ++n) {
    Start kind = start;
    if (start == Start::Mixed) kind = kStarts[(n + static_cast<std::size_t>(thread)) % kStarts.size()];
    switch (kind) {
      case Start::Undefined: frame.Param(n) = host.MakeUndefined(); break;
      case Start::Fresh: frame.Param(n) = host.MakeTextArray({u""}); break;
      case Start::Larger: frame.Param(n) = LargerArray(host, thread, 3 + 4 * thread + n); break;
      case Start::Mixed:
        // Kinds the command must leave alone.
        frame.Param(n) = n % 2 == 0 ? host.MakeInteger(1000 * thread + static_cast<int>(n))
                                    : host.MakeTextVariable(Widen("text of thread " + std::to_string(thread)));
        break;
    }
  }
  if (thread % 2 == 0) frame.Result() = host.MakeText(Widen("result before, thread " + std::to_string(thread)));
}

// What one command left behind, as far as the host can tell.
struct Outcome {
  std::array<std::string, 4> params;
  std::string result;
  // The thread's LastHostError after the command, where the code under test is linked in;
  // neither plug-in file exports it, so for them it stays unknown.
  std::optional<std::uint16_t> lastHostError;
  std::size_t hostCalls = 0;

  bool operator==(const Outcome& o) const {
    return params == o.params && result == o.result && lastHostError == o.lastHostError &&
           hostCalls == o.hostCalls;
  }
  std::string Describe() const {
    std::ostringstream out;
    for (std::size_t i = 0; i < params.size(); ++i) out << "  parameter " << i + 1 << ": " << params[i] << "\n";
    out << "  result: " << result << "\n  LastHostError: ";
    if (lastHostError) {
      out << "0x" << std::hex << *lastHostError << std::dec;
    } else {
      out << "not readable";
    }
    out << "\n  host calls: " << hostCalls << "\n";
    return out.str();
  }
};

std::string DescribeParam(const SimHost& host, const HostVariable& now, const HostVariable& before) {
  if (now.kind != static_cast<std::uint8_t>(ValueKind::TextArray)) {
    const bool same = std::memcmp(&now, &before, sizeof now) == 0;
    return "kind " + std::to_string(now.kind) + (same ? ", as it was" : ", changed");
  }
  try {
    std::string out = "[";
    for (const std::u16string& element : host.ReadTextArray(now)) out += "\"" + sim::ToUtf8(element) + "\" ";
    return out + "]";
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
}

// The whole life of one command on the calling thread: parameters made, the failures
// armed, the command run through `entry`, everything read back and released.
class OneCommand {
 public:
  OneCommand(ConcurrentHost& front, sim::PackexFn entry, int thread, Start start, Failing failing)
      : front_(front), entry_(entry), thread_(thread), failing_(failing) {
    front_.WithHost([&](SimHost& host) {
      frame_.emplace();
      Prepare(host, *frame_, thread, start);
      for (std::size_t n = 1; n <= 4; ++n) before_[n - 1] = frame_->Param(n);
    });
  }

  Outcome Run() {
    const std::uint16_t injected = ErrorOf(thread_, failing_);
    if (failing_ == Failing::TheResult) front_.FailOnThisThread(kHostSetTextResult, std::nullopt, injected);
    if (failing_ == Failing::EveryUnlock) front_.FailOnThisThread(kHostHandleOp, kHandleUnlock, injected);
    const std::size_t callsBefore = ConcurrentHost::CallsOnThisThread();
    entry_(1, frame_->ParamsAddress(), 0, frame_->ResultSlotAddress());
    // Read at once: another thread's host calls are likely to come in between, and they
    // must not show here.
    std::optional<std::uint16_t> error;
    if (entry_ == &OrvanePackex) error = LastHostError();
    const std::size_t calls = ConcurrentHost::CallsOnThisThread() - callsBefore;
    front_.ClearFailuresOnThisThread();

    return front_.WithHost([&](SimHost& host) {
      Outcome outcome;
      outcome.lastHostError = error;
      outcome.hostCalls = calls;
      for (std::size_t n = 1; n <= 4; ++n) {
        outcome.params[n - 1] = DescribeParam(host, frame_->Param(n), before_[n - 1]);
      }
      const std::optional<std::u16string> result = host.TextContent(frame_->Result());
      outcome.result = result ? "\"" + sim::ToUtf8(*result) + "\"" : "no text";
      for (std::size_t n = 1; n <= 4; ++n) host.Release(frame_->Param(n));
      host.ReleaseText(frame_->Result());
      frame_.reset();
      if (host.Log().size() > kLogLimit) host.ClearLog();
      return outcome;
    });
  }

 private:
  ConcurrentHost& front_;
  sim::PackexFn entry_;
  int thread_;
  Failing failing_;
  std::optional<CommandFrame> frame_;
  std::array<HostVariable, 4> before_{};
};

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RestoreLastHostError(0);
    ASSERT_TRUE(ConcurrentHost::Initialise(&OrvanePackex).ok);
  }
  void TearDown() override { SetHostCallback(nullptr); }

  SimHost host;
  ConcurrentHost front{host};
};

// Lets threads take turns in a fixed order, so that one thread's host calls fall for
// certain between another thread's command and its look at LastHostError.
class Turns {
 public:
  void WaitFor(int turn) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == turn; });
  }
  void Pass() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++turn_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int turn_ = 0;
};

TEST_F(ThreadsTest, AHostErrorStaysWithTheThreadWhoseCallItWas) {
  // Thread A's command ends with a failed call; thread B's whole command, with failures
  // of its own along the way, runs before A looks. Thread C makes no host call at all.
  Turns turns;
  std::uint16_t seenByA = 0, seenByB = 0, seenByC = 0xFFFF;
  Outcome outcomeA, outcomeB;
  {
    HostSideScope scope;
    std::thread a([&] {
      OneCommand command(front, &OrvanePackex, 1, Start::Fresh, Failing::TheResult);
      turns.WaitFor(0);
      outcomeA = command.Run();
      turns.Pass();
      turns.WaitFor(2);
      seenByA = LastHostError();
    });
    std::thread b([&] {
      OneCommand command(front, &OrvanePackex, 2, Start::Undefined, Failing::EveryUnlock);
      turns.WaitFor(1);
      outcomeB = command.Run();
      seenByB = LastHostError();
      turns.Pass();
    });
    std::thread c([&] {
      turns.WaitFor(2);
      seenByC = LastHostError();
    });
    a.join();
    b.join();
    c.join();
  }
  EXPECT_EQ(seenByA, ErrorOf(1, Failing::TheResult)) << outcomeA.Describe();
  EXPECT_EQ(seenByB, 0) << "B's last call succeeded; its earlier failures and A's must not show\n"
                        << outcomeB.Describe();
  EXPECT_EQ(seenByC, 0) << "a thread that made no host call";
  EXPECT_GT(outcomeB.hostCalls, 0u);
  EXPECT_EQ(outcomeA.result, "no text") << "A's failed result call keeps its result as it was";
  EXPECT_NE(outcomeB.result, "\"result before, thread 2\"") << "A's failures are not B's";
  EXPECT_TRUE(test::HostIsClean(host));
}

// Runs `work(t)` on `count` new threads, each of which ends only once every one has done its
// work, so that all of them are alive together.
template <typename Work>
void RunThreadsAtOnce(int count, Work work) {
  HostSideScope scope;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      work(t);
      ++done;
      while (done.load() < count) std::this_thread::yield();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The code linked in here, where LastHostError can be read, and each plug-in file.
test::PluginFile Linked() { return {"Linked", ""}; }
std::vector<test::PluginFile> CodeUnderTest() {
  std::vector<test::PluginFile> all{Linked()};
  for (const test::PluginFile& file : test::PluginFiles()) all.push_back(file);
  return all;
}

class EightThreads : public ::testing::TestWithParam<test::PluginFile> {
 protected:
  void SetUp() override {
    RestoreLastHostError(0);
    ASSERT_TRUE(ConcurrentHost::Initialise(entry).ok);
  }
  void TearDown() override { SetHostCallback(nullptr); }
  bool ErrorsReadable() const { return entry == &OrvanePackex; }

  // Loaded before the host exists: the DLL is warmed up under a host of its own.
  const sim::PackexFn entry =
      GetParam().path.empty() ? &OrvanePackex : test::LoadedPlugin(GetParam()).Entry();
  SimHost host;
  ConcurrentHost front{host};
};

INSTANTIATE_TEST_SUITE_P(EveryBuild, EightThreads, ::testing::ValuesIn(CodeUnderTest()), test::PluginFileName);

TEST_P(EightThreads, EachGetsExactlyWhatItWouldGetAlone) {
  // What each thread's every start and failure gives when it runs alone.
  using Expected = std::array<std::array<Outcome, kFailings.size()>, kStarts.size()>;
  std::vector<Expected> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t s = 0; s < kStarts.size(); ++s) {
      for (std::size_t f = 0; f < kFailings.size(); ++f) {
        expected[t][s][f] = OneCommand(front, entry, t, kStarts[s], kFailings[f]).Run();
      }
    }
  }
  ASSERT_TRUE(test::HostIsClean(host));
  // The alone runs must themselves show what they are meant to, or matching them proves
  // nothing.
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t s = 0; s < kStarts.size(); ++s) {
      const auto& row = expected[t][s];
      SCOPED_TRACE(std::string(Name(kStarts[s])) + " start, thread " + std::to_string(t));
      if (ErrorsReadable()) {
        EXPECT_EQ(row[0].lastHostError, 0);
        EXPECT_EQ(row[1].lastHostError, ErrorOf(t, Failing::TheResult));
        EXPECT_EQ(row[2].lastHostError, 0);
      }
      EXPECT_EQ(row[2].params, row[0].params) << "failed unlocks change no output";
      EXPECT_NE(row[1].result, row[0].result) << "a failed result call keeps the result as it was";
    }
  }

  struct PerThread {
    std::size_t mismatches = 0;
    std::size_t hostCalls = 0;
    std::size_t initialisationFailures = 0;
    std::string firstMismatch;
  };
  std::vector<PerThread> results(kThreads);
  std::atomic<int> ready{0};
  const std::size_t forwardedBefore = front.Calls();
  const std::size_t servedBefore = front.WithHost([](SimHost& h) { return h.CallCount(); });
  const auto began = std::chrono::steady_clock::now();
  test::AllocationWatch watch;
  {
    HostSideScope scope;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        PerThread& mine = results[t];
        // A host may repeat the handshake from any thread; the callback stays the same.
        if (!ConcurrentHost::Initialise(entry, t % 2 == 0 ? -1 : -200).ok) ++mine.initialisationFailures;
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kIterationsPerThread; ++i) {
          const std::size_t s = static_cast<std::size_t>(i + t) % kStarts.size();
          const std::size_t f = static_cast<std::size_t>(i / 4 + t) % kFailings.size();
          const Outcome got = OneCommand(front, entry, t, kStarts[s], kFailings[f]).Run();
          mine.hostCalls += got.hostCalls;
          // Selectors the plug-in ignores make no host call, whatever else is running.
          const std::size_t callsBefore = ConcurrentHost::CallsOnThisThread();
          entry(2 + i % 3, 0, 0, 0);
          const bool quiet = ConcurrentHost::CallsOnThisThread() == callsBefore;
          if (got == expected[t][s][f] && quiet) continue;
          HostSideScope bookkeeping;
          if (mine.mismatches++ == 0) {
            mine.firstMismatch = "thread " + std::to_string(t) + ", command " + std::to_string(i) + ", " +
                                 Name(kStarts[s]) + " start, " + Name(kFailings[f]) +
                                 (quiet ? "" : ", an ignored selector called the host") + "\ngot:\n" +
                                 got.Describe() + "alone:\n" + expected[t][s][f].Describe();
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const std::int64_t leaked = watch.Leaked();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::size_t mismatches = 0, hostCalls = 0;
  for (const PerThread& r : results) {
    mismatches += r.mismatches;
    hostCalls += r.hostCalls;
    EXPECT_EQ(r.initialisationFailures, 0u);
    if (!r.firstMismatch.empty()) ADD_FAILURE() << r.firstMismatch;
  }
  std::printf("threads [%s]: %d threads, %d iterations, %zu host calls, mismatches %zu, leaked %lld (%.1f s)\n",
              GetParam().name.c_str(), kThreads, kThreads * kIterationsPerThread, hostCalls, mismatches,
              static_cast<long long>(leaked), seconds);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(leaked, 0) << "the plug-in's live heap blocks after every command has ended";
  EXPECT_EQ(front.Calls() - forwardedBefore, hostCalls) << "every call a thread made reached the host once";
  EXPECT_EQ(front.WithHost([](SimHost& h) { return h.CallCount(); }) - servedBefore, hostCalls);
  EXPECT_EQ(SimHost::OrphanCalls(), 0u);
  EXPECT_TRUE(test::HostIsClean(host));
}

// A host may start and end threads for as long as it runs: nothing of the plug-in's may
// stay behind when a thread ends, from the thread's first command on. The plug-in keeps
// no more for a thread than its host error, which lives in a thread_local or, in the DLL,
// in the value of its one TLS index; a runtime that kept more per thread would show here.
class EndedThreads : public ::testing::TestWithParam<test::PluginFile> {};

INSTANTIATE_TEST_SUITE_P(BothBuilds, EndedThreads, ::testing::ValuesIn(test::PluginFiles()), test::PluginFileName);

TEST_P(EndedThreads, GiveBackWhatThePlugInKeptForThem) {
  const sim::PackexFn entry = test::LoadedPlugin(GetParam()).Entry();
  SimHost host;
  ConcurrentHost front{host};
  ASSERT_TRUE(ConcurrentHost::Initialise(entry).ok);
  const auto commands = [&](int t) {
    OneCommand(front, entry, t, Start::Undefined, Failing::Nothing).Run();
    OneCommand(front, entry, t, Start::Larger, Failing::EveryUnlock).Run();
    // One whose memory runs out.
    front.WithHost([](SimHost&) { test::FailNthAllocation(1); });
    OneCommand(front, entry, t, Start::Fresh, Failing::Nothing).Run();
    front.WithHost([](SimHost&) { test::FailNthAllocation(0); });
  };
  for (const int atOnce : {1, 2}) {
    SCOPED_TRACE(std::to_string(atOnce) + " at once");
    for (int round = 0; round < 3; ++round) {
      test::AllocationWatch watch;
      RunThreadsAtOnce(atOnce, commands);
      EXPECT_EQ(watch.Leaked(), 0) << "round " << round;
    }
  }
  EXPECT_TRUE(test::HostIsClean(host));
}

}  // namespace
}  // namespace orvane
