#include "plugin/system/host_error_slot.h"

#include "plugin/system/system_api.h"

namespace orvane {
namespace {

// Written at process attach and detach, which the loader serialises with every thread's
// start; only read in between.
DWORD g_slot = TLS_OUT_OF_INDEXES;

}  // namespace

bool OpenHostErrorSlot() {
  g_slot = TlsAlloc();
  return g_slot != TLS_OUT_OF_INDEXES;
}

void CloseHostErrorSlot() {
  if (g_slot == TLS_OUT_OF_INDEXES) return;
  TlsFree(g_slot);
  g_slot = TLS_OUT_OF_INDEXES;
}

std::uint16_t LoadHostError() {
  if (g_slot == TLS_OUT_OF_INDEXES) return 0;
  // TlsGetValue clears the thread's last error even when it succeeds; that value is the
  // host's, so it is put back.
  const DWORD hostsLastError = GetLastError();
  const auto value = reinterpret_cast<std::uintptr_t>(TlsGetValue(g_slot));
  SetLastError(hostsLastError);
  return static_cast<std::uint16_t>(value);
}

void StoreHostError(std::uint16_t error) {
  // The error is the slot's value itself: no block per thread to make or to leak.
  if (g_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_slot, reinterpret_cast<void*>(std::uintptr_t{error}));
}

}  // namespace orvane
