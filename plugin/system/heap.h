#pragma once
// The plug-in's heap: the C runtime's malloc and free, never operator new. The throwing
// new would raise an exception inside the host's process, and libstdc++'s nothrow new is
// the throwing one behind a catch. A failed allocation is a null pointer that the caller
// checks; every block the plug-in holds is owned by a HeapPtr, which frees it on every path.
#include <cstddef>
#include <memory>

#if defined(_WIN32)
#include <cstdlib>
#else
// On Linux the shared object reaches the heap through this pair, so that a test program
// can put its own in their place and count or fail the plug-in's blocks: the C library's
// malloc cannot be replaced soundly under AddressSanitizer. plugin/system/linux/heap.cpp
// defines them as malloc and free.
extern "C" void* orvane_heap_allocate(std::size_t bytes) noexcept;
extern "C" void orvane_heap_free(void* block) noexcept;
#endif

namespace orvane {

// A block of `bytes` uninitialised bytes, aligned for any fundamental type; null when the
// heap has none.
inline void* AllocateBytes(std::size_t bytes) noexcept {
#if defined(_WIN32)
  return std::malloc(bytes);
#else
  return orvane_heap_allocate(bytes);
#endif
}

// Gives a block from AllocateBytes back; null does nothing.
inline void FreeBytes(void* block) noexcept {
#if defined(_WIN32)
  std::free(block);
#else
  orvane_heap_free(block);
#endif
}

struct HeapDeleter {
  void operator()(void* block) const noexcept { FreeBytes(block); }
};

// Sole owner of a block from AllocateBytes.
template <typename T>
using HeapPtr = std::unique_ptr<T, HeapDeleter>;

}  // namespace orvane
