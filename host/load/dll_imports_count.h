#pragma once
// A loaded Windows DLL's C heap, reached through its own msvcrt.dll imports: the import
// slots pointed at other functions, so that the blocks the DLL allocates and frees can be
// counted from outside it, whatever host drives it. Declared everywhere, defined for
// Windows only (host/load/dll_imports_count_windows.cpp).
#include <cstddef>
#include <cstdint>

namespace orvane::sim {

// A C heap: the four functions a DLL imports from the C runtime.
struct CHeap {
  void* (*malloc)(std::size_t);
  void* (*calloc)(std::size_t, std::size_t);
  void* (*realloc)(void*, std::size_t);
  void (*free)(void*);
};

// msvcrt.dll's own four functions; false when msvcrt.dll is not loaded or lacks one.
bool MsvcrtHeap(CHeap& heap);

// Points the msvcrt.dll malloc, calloc, realloc and free slots of `module`'s import table
// (an HMODULE) at `heap`; returns how many slots point there now.
std::size_t RouteHeapImports(void* module, const CHeap& heap);

// Routes `module`'s heap imports to the count below, which hands out msvcrt's own blocks
// and counts those it handed out; a block the DLL had before (from its load) goes back to
// msvcrt uncounted. Thread-safe; routing a module twice changes nothing. Returns how many
// slots are routed: 0 when the module imports none of the four or msvcrt.dll is not loaded.
std::size_t CountDllHeap(void* module);
// Blocks of the count's not freed yet, over every module routed to it.
std::int64_t CountedDllBlocks();
// Allocations through the count so far (never decreases).
std::uint64_t CountedDllAllocations();

}  // namespace orvane::sim
