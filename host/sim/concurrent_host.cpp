#include "host/sim/concurrent_host.h"

#include <atomic>
#include <stdexcept>

#include "plugin/hostapi/byte_io.h"

namespace orvane::sim {
namespace {

std::atomic<ConcurrentHost*> g_front{nullptr};
thread_local std::size_t t_calls = 0;

void ORVANE_STDCALL Route(std::int32_t code, HostCallBlock* block) {
  ++t_calls;
  ConcurrentHost* front = g_front.load();
  if (front == nullptr) {
    SimHost::Callback()(code, block);
    return;
  }
  front->Serve(code, block);
}

}  // namespace

ConcurrentHost::ConcurrentHost(SimHost& host) : host_(host) {
  if (SimHost::Active() != &host) throw std::logic_error("the fronted simulated host is not the active one");
  ConcurrentHost* expected = nullptr;
  if (!g_front.compare_exchange_strong(expected, this)) {
    throw std::logic_error("another concurrent host is still alive");
  }
}

ConcurrentHost::~ConcurrentHost() {
  ConcurrentHost* self = this;
  g_front.compare_exchange_strong(self, nullptr);
  HostSideScope scope;
  failures_.clear();
}

HostCallbackFn ConcurrentHost::Callback() { return &Route; }

InitOutcome ConcurrentHost::Initialise(PackexFn entry, std::int32_t selector) {
  SimHost* host = SimHost::Active();
  if (host == nullptr) throw std::logic_error("no simulated host is active");
  return Harness(*host, entry).Initialise(selector, &Route);
}

void ConcurrentHost::FailOnThisThread(std::int32_t code, std::optional<std::uint32_t> subOperation,
                                      std::uint16_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  HostSideScope scope;
  failures_[std::this_thread::get_id()].push_back({code, subOperation, error});
}

void ConcurrentHost::ClearFailuresOnThisThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  HostSideScope scope;
  failures_.erase(std::this_thread::get_id());
}

std::size_t ConcurrentHost::CallsOnThisThread() { return t_calls; }

std::size_t ConcurrentHost::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void ConcurrentHost::Serve(std::int32_t code, HostCallBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  HostSideScope scope;
  ++calls_;
  const auto mine = failures_.find(std::this_thread::get_id());
  if (mine != failures_.end() && block != nullptr) {
    const std::uint32_t subOperation = code == kHostHandleOp ? LoadU32(block->param1) : 0;
    for (const Failure& f : mine->second) {
      if (f.code != code) continue;
      if (f.subOperation && *f.subOperation != subOperation) continue;
      // Armed for exactly this call, so the simulated host fails it with its own rules
      // for what a failed call still writes.
      host_.FailNthCall(1, f.error);
      break;
    }
  }
  host_.Serve(code, block);
}

}  // namespace orvane::sim
