// The per-thread host error inside a DLL that is loaded at run time, as the host loads the
// plug-in: threads that existed before the load must get their own, zeroed record too,
// which is where implicit TLS in a dynamically loaded DLL has failed on older loaders.
#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using ProbeHostCallFn = void (*)(std::uint16_t);
using ProbeLastHostErrorFn = std::uint16_t (*)();

class ProbeDll {
 public:
  ProbeDll() : module_(LoadLibraryW(ORVANE_HOST_ERROR_PROBE_DLL)) {
    if (module_ == nullptr) return;
    hostCall_ = reinterpret_cast<ProbeHostCallFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "ProbeHostCall")));
    lastError_ = reinterpret_cast<ProbeLastHostErrorFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "ProbeLastHostError")));
  }
  ~ProbeDll() { Unload(); }
  ProbeDll(const ProbeDll&) = delete;
  ProbeDll& operator=(const ProbeDll&) = delete;

  bool Loaded() const { return module_ != nullptr && hostCall_ != nullptr && lastError_ != nullptr; }
  void HostCallFailingWith(std::uint16_t error) const { hostCall_(error); }
  std::uint16_t LastHostError() const { return lastError_(); }
  void Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }

 private:
  HMODULE module_;
  ProbeHostCallFn hostCall_ = nullptr;
  ProbeLastHostErrorFn lastError_ = nullptr;
};

bool ProbeIsMapped() { return GetModuleHandleW(ORVANE_HOST_ERROR_PROBE_DLL) != nullptr; }

// A thread that runs one task at a time on request, so a test can interleave steps on it
// with steps on the main thread.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() { Stop(); }

  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(task);
    wake_.notify_all();
    done_.wait(lock, [this] { return !task_; });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || task_; });
      if (task_) {
        task_();
        task_ = nullptr;
        done_.notify_all();
      } else if (stop_) {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void()> task_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(HostErrorTls, EachThreadSeesOnlyItsOwnError) {
  Worker before;  // exists before the DLL is loaded
  ProbeDll dll;
  ASSERT_TRUE(dll.Loaded()) << "LoadLibrary or GetProcAddress failed: " << GetLastError();

  EXPECT_EQ(dll.LastHostError(), 0);
  dll.HostCallFailingWith(7);
  EXPECT_EQ(dll.LastHostError(), 7);

  std::uint16_t seen = 0xFFFF;
  before.Run([&] { seen = dll.LastHostError(); });
  EXPECT_EQ(seen, 0) << "a thread from before the load sees another thread's error";
  before.Run([&] {
    dll.HostCallFailingWith(9);
    seen = dll.LastHostError();
  });
  EXPECT_EQ(seen, 9);
  EXPECT_EQ(dll.LastHostError(), 7) << "another thread's host call overwrote this thread's error";

  Worker after;  // started after the load
  after.Run([&] { seen = dll.LastHostError(); });
  EXPECT_EQ(seen, 0);

  // A successful call records 0, on its own thread only.
  before.Run([&] {
    dll.HostCallFailingWith(0);
    seen = dll.LastHostError();
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(dll.LastHostError(), 7);
}

TEST(HostErrorTls, UnloadWhileAThreadThatUsedItLivesOn) {
  Worker worker;
  {
    ProbeDll dll;
    ASSERT_TRUE(dll.Loaded());
    worker.Run([&] { dll.HostCallFailingWith(5); });
    dll.Unload();
    ASSERT_FALSE(ProbeIsMapped()) << "the DLL stayed mapped; the test would prove nothing";
  }
  // Loaded again, the DLL starts from zero on the old thread as on this one.
  ProbeDll again;
  ASSERT_TRUE(again.Loaded());
  std::uint16_t seen = 0xFFFF;
  worker.Run([&] { seen = again.LastHostError(); });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(again.LastHostError(), 0);
  again.Unload();
  // The thread ends after the DLL whose record it used has gone: no call into it may follow.
  worker.Stop();
  SUCCEED();
}

}  // namespace
