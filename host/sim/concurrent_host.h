#pragma once
// A thread-safe front for the simulated host, for running the plug-in from many threads
// at once. The simulated host itself stays single-threaded: this layer serialises every
// host call with one mutex and forwards it, so the host's strictness and bookkeeping hold
// unchanged, while the plug-in's own code runs truly in parallel between calls.
//
// Failures can be asked for per thread, so that a test can tell which thread a recorded
// host error came from.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "host/sim/harness.h"
#include "host/sim/sim_host.h"

namespace orvane::sim {

class ConcurrentHost {
 public:
  // Fronts `host`, which must be the active simulated host for this object's lifetime.
  // Throws std::logic_error when it is not, or while another ConcurrentHost exists.
  explicit ConcurrentHost(SimHost& host);
  ~ConcurrentHost();
  ConcurrentHost(const ConcurrentHost&) = delete;
  ConcurrentHost& operator=(const ConcurrentHost&) = delete;

  // The stdcall callback for the plug-in: one call at a time reaches the simulated host,
  // with the calling thread's failures applied. With no ConcurrentHost alive it behaves
  // as SimHost::Callback().
  static HostCallbackFn Callback();

  // Harness::Initialise for the active simulated host, with Callback() in the InitRecord.
  static InitOutcome Initialise(PackexFn entry, std::int32_t selector = -1);

  // Fails every later call of `code` made from the calling thread (for -434, only the
  // given sub-operation when one is given) with `error`, the way SimHost fails calls.
  void FailOnThisThread(std::int32_t code, std::optional<std::uint32_t> subOperation, std::uint16_t error);
  // Forgets the calling thread's failures.
  void ClearFailuresOnThisThread();

  // Host calls that the calling thread has made through Callback() since it started.
  static std::size_t CallsOnThisThread();
  // Host calls forwarded since construction, from every thread.
  std::size_t Calls() const;

  // Runs `work(SimHost&)` while no host call is being served, on the host's side of the
  // allocation count, and returns what it returns. Everything a test does with the
  // simulated host while plug-in threads run goes through here.
  template <typename Work>
  decltype(auto) WithHost(Work&& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostSideScope scope;
    return std::forward<Work>(work)(host_);
  }

  // The callback's work; public so that the free callback can reach it.
  void Serve(std::int32_t code, HostCallBlock* block);

 private:
  struct Failure {
    std::int32_t code;
    std::optional<std::uint32_t> subOperation;
    std::uint16_t error;
  };

  SimHost& host_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::vector<Failure>> failures_;
  std::size_t calls_ = 0;
};

}  // namespace orvane::sim
