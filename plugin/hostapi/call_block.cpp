#include "plugin/hostapi/call_block.h"

#include <atomic>

#include "plugin/system/host_error_slot.h"

namespace orvane {
namespace {

// Written by an initialisation selector, read by every host call, possibly on other
// threads; relaxed atomics keep that a plain word load and store without a data race.
std::atomic<HostCallbackFn> g_hostCallback{nullptr};

}  // namespace

void SetHostCallback(HostCallbackFn callback) {
  g_hostCallback.store(callback, std::memory_order_relaxed);
}

bool HasHostCallback() { return g_hostCallback.load(std::memory_order_relaxed) != nullptr; }

void CallHost(std::int32_t code, HostCallBlock& block) {
  StoreAt<std::uint16_t>(block.error, 0, 0);
  HostCallbackFn callback = g_hostCallback.load(std::memory_order_relaxed);
  // The dispatcher never runs a command without a callback; this only keeps a stray
  // call from jumping through null.
  if (callback != nullptr) callback(code, &block);
  StoreHostError(LoadAt<std::uint16_t>(block.error));
}

std::uint16_t LastHostError() { return LoadHostError(); }

void RestoreLastHostError(std::uint16_t error) { StoreHostError(error); }

}  // namespace orvane
