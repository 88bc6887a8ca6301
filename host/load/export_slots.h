#pragma once
// The slots through which each open plug-in's export is called. The export takes nothing that
// says which plug-in a call is for, so each open plug-in gets a thunk of its own, made for one
// slot, which calls the export that slot holds inside the system's crash guard
// (plugin_loader.cpp, plugin_loader_windows.cpp).
#include <cstddef>
#include <mutex>

#include "host/sim/harness.h"

namespace orvane::sim {

// How many plug-ins can be open at once.
constexpr std::size_t kExportSlots = 8;

// The export each slot calls; nullptr where the slot is free. A thunk reads its slot without
// the lock: a slot is written only when its plug-in opens and when it closes, and no call
// through it can run at either time.
inline PackexFn g_slotExports[kExportSlots];
inline std::mutex g_slotExportsLock;

// Takes a free slot for `exported`; returns kExportSlots when every slot is taken.
inline std::size_t TakeExportSlot(PackexFn exported) {
  std::lock_guard<std::mutex> lock(g_slotExportsLock);
  std::size_t slot = 0;
  while (slot < kExportSlots && g_slotExports[slot] != nullptr) ++slot;
  if (slot != kExportSlots) g_slotExports[slot] = exported;
  return slot;
}

// Gives a slot back; kExportSlots, no slot taken, is ignored.
inline void FreeExportSlot(std::size_t slot) {
  if (slot == kExportSlots) return;
  std::lock_guard<std::mutex> lock(g_slotExportsLock);
  g_slotExports[slot] = nullptr;
}

}  // namespace orvane::sim
