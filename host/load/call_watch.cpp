#include "host/load/call_watch.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/sim/sim_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

namespace orvane::sim {
namespace {

// Milliseconds of a clock that only goes forward, and a pause of the watch's thread. Not
// std::chrono's clocks on Windows: the runtime's would bring in its clock functions, which
// import the setting of the system's time too.
std::uint64_t NowMilliseconds() {
#if defined(_WIN32)
  return GetTickCount64();
#else
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
#endif
}

// How often the watch looks at the calls in flight: a limit is kept to within this.
constexpr unsigned kLookMilliseconds = 100;

void Pause() {
#if defined(_WIN32)
  Sleep(kLookMilliseconds);
#else
  const timespec pause{0, static_cast<long>(kLookMilliseconds) * 1000000};
  nanosleep(&pause, nullptr);
#endif
}

}  // namespace

struct WatchedCall::Record {
  std::int32_t selector = 0;
  std::string group;
  std::string start;
  std::size_t hostCalls = 0;
  std::string lastHostCall;
  unsigned seconds = 0;
  std::uint64_t deadline = 0;  // NowMilliseconds() past which it hangs
  Record* outer = nullptr;   // the watched call further up this thread's stack
  Record* next = nullptr;    // the registry's list
};

namespace {

// The watch's lock, which every watched call and host call takes while the watch's thread
// looks in from time to time. On Windows a slim reader/writer lock, which holds no kernel
// object: the runtime's mutex makes an event the first time two threads meet on it, and
// that handle, made at a moment of chance during the load group, would count against the
// plug-in.
class WatchLock {
 public:
#if defined(_WIN32)
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

 private:
  std::mutex lock_;
#endif
};

// The watch's state outlives every static destructor: the watch thread may still be
// waiting on it while the process ends.
struct Watch {
  WatchLock lock;
  WatchedCall::Record* calls = nullptr;  // every call in flight, on any thread
  std::string group;
  unsigned seconds = kDefaultCallSeconds;
  HangHandler handler = nullptr;
  bool threadStarted = false;
};

Watch& TheWatch() {
  static Watch* const watch = new Watch;
  return *watch;
}

thread_local WatchedCall::Record* t_innermost = nullptr;

// What a report says of a call in flight.
HungCall Described(const WatchedCall::Record& record) {
  HungCall call;
  call.group = record.group;
  call.start = record.start;
  call.selector = record.selector;
  call.hostCalls = record.hostCalls;
  call.lastHostCall = record.lastHostCall;
  call.seconds = record.seconds;
  return call;
}
thread_local const char* t_start = nullptr;

[[noreturn]] void EndProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(_WIN32)
  // Not ExitProcess: that would run the stuck plug-in's own detach code.
  TerminateProcess(GetCurrentProcess(), 1);
  std::abort();
#else
  _exit(1);
#endif
}

// Looks at the calls in flight every kLookMilliseconds and hands the first one past its
// deadline to the handler. Never returns.
void WatchLoop() {
  Watch& watch = TheWatch();
  for (;;) {
    Pause();
    std::unique_lock<WatchLock> held(watch.lock);
    const std::uint64_t now = NowMilliseconds();
    WatchedCall::Record* hungCall = nullptr;
    for (WatchedCall::Record* r = watch.calls; r != nullptr; r = r->next) {
      if (r->seconds != 0 && now >= r->deadline) hungCall = r;
    }
    if (hungCall == nullptr) continue;
    HungCall hung;
    {
      HostSideScope scope;
      hung = Described(*hungCall);
    }
    // The lock stays held so that no call starts or ends meanwhile, and the report is of
    // one moment.
    if (watch.handler != nullptr) {
      watch.handler(hung);
    } else {
      std::fprintf(stderr, "%s\n", Describe(hung).c_str());
    }
    EndProcess();
  }
}

}  // namespace

void SetCallLimit(unsigned seconds) {
  Watch& watch = TheWatch();
  std::lock_guard<WatchLock> held(watch.lock);
  watch.seconds = seconds;
}

void SetHangHandler(HangHandler handler) {
  Watch& watch = TheWatch();
  std::lock_guard<WatchLock> held(watch.lock);
  watch.handler = handler;
}

std::string CallName(std::int32_t selector, const std::string& start) {
  std::string name = "selector " + std::to_string(selector);
  if (!start.empty()) name += " (start " + start + ")";
  return name;
}

std::string Describe(const HungCall& call) {
  std::string line = "the plug-in's call of " + CallName(call.selector, call.start) + " did not return within " +
                     std::to_string(call.seconds) + " s";
  if (call.hostCalls == 0) {
    line += "; it made no host call";
  } else {
    line += "; it made " + std::to_string(call.hostCalls) + " host call" + (call.hostCalls == 1 ? "" : "s") +
            ", the last " + call.lastHostCall;
  }
  return line;
}

void SetGroupLabel(const std::string& group) {
  Watch& watch = TheWatch();
  HostSideScope scope;
  std::lock_guard<WatchLock> held(watch.lock);
  watch.group = group;
}

StartLabel::StartLabel(const char* start) : outer_(t_start) { t_start = start; }
StartLabel::~StartLabel() { t_start = outer_; }

std::string CurrentStart() { return t_start == nullptr ? std::string() : std::string(t_start); }

WatchedCall::WatchedCall(std::int32_t selector) : record_(nullptr) {
  Watch& watch = TheWatch();
  HostSideScope scope;
  try {
    record_ = new Record;
    record_->selector = selector;
    record_->start = CurrentStart();
    std::lock_guard<WatchLock> held(watch.lock);
    record_->group = watch.group;
    record_->seconds = watch.seconds;
    record_->deadline = NowMilliseconds() + static_cast<std::uint64_t>(watch.seconds) * 1000;
    record_->outer = t_innermost;
    record_->next = watch.calls;
    watch.calls = record_;
    t_innermost = record_;
    if (!watch.threadStarted && watch.seconds != 0) {
      std::thread(&WatchLoop).detach();
      watch.threadStarted = true;
    }
  } catch (...) {
    // A watch that could not be set up leaves the call unwatched rather than failing it.
    if (record_ != nullptr && t_innermost != record_) {
      delete record_;
      record_ = nullptr;
    }
  }
}

WatchedCall::~WatchedCall() {
  if (record_ == nullptr) return;
  Watch& watch = TheWatch();
  HostSideScope scope;
  {
    std::lock_guard<WatchLock> held(watch.lock);
    for (Record** r = &watch.calls; *r != nullptr; r = &(*r)->next) {
      if (*r == record_) {
        *r = record_->next;
        break;
      }
    }
    t_innermost = record_->outer;
  }
  delete record_;
}

bool CurrentCall(HungCall& call) {
  // Without the lock: only this thread writes its own record after the record is made, and
  // whoever holds the lock may be the thread that is ending the process.
  const WatchedCall::Record* record = t_innermost;
  if (record == nullptr) return false;
  HostSideScope scope;
  try {
    call = Described(*record);
  } catch (...) {
    return false;
  }
  return true;
}

void NoteHostCall(const std::string& text) {
  WatchedCall::Record* record = t_innermost;
  if (record == nullptr) return;
  Watch& watch = TheWatch();
  HostSideScope scope;
  std::lock_guard<WatchLock> held(watch.lock);
  ++record->hostCalls;
  try {
    record->lastHostCall = text;
  } catch (...) {
    record->lastHostCall.clear();
  }
}

}  // namespace orvane::sim
