#include "host/load/dll_imports_count.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "host/load/import_table.h"

namespace orvane::sim {
namespace {

// The blocks the count handed out, by address: they are msvcrt's own, so that one the DLL
// got before its routing needs no mark to be told apart, and any block can go back to
// msvcrt whoever frees it.
std::mutex g_lock;
std::unordered_set<void*> g_blocks;
std::atomic<std::uint64_t> g_made{0};
CHeap g_msvcrt{};

void Track(void* block) {
  ++g_made;
  std::lock_guard<std::mutex> lock(g_lock);
  g_blocks.insert(block);
}

bool Untrack(void* block) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_blocks.erase(block) != 0;
}

void* CountedMalloc(std::size_t bytes) {
  void* block = g_msvcrt.malloc(bytes);
  if (block != nullptr) Track(block);
  return block;
}

void* CountedCalloc(std::size_t count, std::size_t bytes) {
  void* block = g_msvcrt.calloc(count, bytes);
  if (block != nullptr) Track(block);
  return block;
}

void CountedFree(void* block) {
  if (block == nullptr) return;
  Untrack(block);
  g_msvcrt.free(block);
}

// A counted block stays counted as whatever realloc makes of it; a foreign one stays
// foreign. realloc to 0 bytes frees, as msvcrt's does.
void* CountedRealloc(void* block, std::size_t bytes) {
  if (block == nullptr) return CountedMalloc(bytes);
  const bool counted = Untrack(block);
  void* moved = g_msvcrt.realloc(block, bytes);
  if (counted && moved != nullptr) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_blocks.insert(moved);
  } else if (counted && bytes != 0) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_blocks.insert(block);  // the old block stays the caller's
  }
  return moved;
}

}  // namespace

bool MsvcrtHeap(CHeap& heap) {
  const HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
  if (msvcrt == nullptr) return false;
  const auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(msvcrt, name)); };
  heap.malloc = reinterpret_cast<void* (*)(std::size_t)>(find("malloc"));
  heap.calloc = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(find("calloc"));
  heap.realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(find("realloc"));
  heap.free = reinterpret_cast<void (*)(void*)>(find("free"));
  return heap.malloc != nullptr && heap.calloc != nullptr && heap.realloc != nullptr && heap.free != nullptr;
}

std::size_t RouteHeapImports(void* module, const CHeap& heap) {
  if (module == nullptr) return 0;
  const std::pair<const char*, void*> routes[] = {
      {"malloc", reinterpret_cast<void*>(heap.malloc)},
      {"calloc", reinterpret_cast<void*>(heap.calloc)},
      {"realloc", reinterpret_cast<void*>(heap.realloc)},
      {"free", reinterpret_cast<void*>(heap.free)},
  };
  std::size_t routed = 0;
  for (const auto& [name, replacement] : routes) {
    if (ReplaceImport(static_cast<HMODULE>(module), "msvcrt.dll", name, replacement) != nullptr) ++routed;
  }
  return routed;
}

std::size_t CountDllHeap(void* module) {
  // msvcrt's functions themselves, found once, rather than what the slots hold, which is
  // the count already when this module was routed before.
  static const bool found = MsvcrtHeap(g_msvcrt);
  if (!found) return 0;
  return RouteHeapImports(module, {&CountedMalloc, &CountedCalloc, &CountedRealloc, &CountedFree});
}

std::int64_t CountedDllBlocks() {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<std::int64_t>(g_blocks.size());
}

std::uint64_t CountedDllAllocations() { return g_made.load(); }

}  // namespace orvane::sim
