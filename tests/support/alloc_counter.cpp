#include "tests/support/alloc_counter.h"

#if defined(_WIN32)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/sim/sim_host.h"

namespace orvane::test {
namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::uint64_t> g_made{0};
std::atomic<std::uint64_t> g_failAt{0};  // value of g_made that fails; 0 = none
std::atomic<bool> g_failed{false};
std::atomic<std::size_t> g_sizeLimit{0};  // counted allocations above it fail; 0 = none

constexpr std::uint32_t kCounted = 0xC0C0A11C;
constexpr std::uint32_t kUncounted = 0x0C0CA11C;
constexpr std::uint32_t kFreed = 0xDEADA11C;

// Sits right before the pointer handed out; a whole alignment unit is reserved for it so
// the block keeps the alignment that was asked for.
struct Header {
  void* base;          // what malloc/aligned_alloc returned
  std::size_t size;    // what was asked for
  std::uint32_t mark;  // counted or not, mixed with the block's address
};

// The mark mixed with the block's own address, so that the bytes before a block from
// another heap are not taken for a header of ours by chance.
std::uint32_t Mark(std::uint32_t kind, const void* user) {
  return kind ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(user));
}

bool IsOurs(const void* user) {
  const std::uint32_t mark = (static_cast<const Header*>(user) - 1)->mark;
  return mark == Mark(kCounted, user) || mark == Mark(kUncounted, user);
}

std::size_t HeaderRoom(std::size_t alignment) {
  std::size_t room = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
  while (room < sizeof(Header)) room += alignment;
  return room;
}

void* Allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  const bool counted = !sim::InsideHost();
  if (counted) {
    const std::uint64_t number = ++g_made;
    if (number == g_failAt.load()) {
      g_failAt = 0;
      g_failed = true;
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    const std::size_t limit = g_sizeLimit.load();
    if (limit != 0 && size > limit) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
  }
  const std::size_t room = HeaderRoom(alignment);
  void* base = nullptr;
#if defined(_WIN32)
  // msvcrt has no aligned_alloc, and its malloc aligns to 8 only.
  base = _aligned_malloc(room + size, room);
#else
  if (alignment <= alignof(std::max_align_t)) {
    base = std::malloc(room + size);
  } else {
    const std::size_t total = (room + size + alignment - 1) / alignment * alignment;
    base = std::aligned_alloc(alignment, total);
  }
#endif
  if (base == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  auto* user = static_cast<unsigned char*>(base) + room;
  Header* h = reinterpret_cast<Header*>(user) - 1;
  h->base = base;
  h->size = size;
  h->mark = Mark(counted ? kCounted : kUncounted, user);
  if (counted) ++g_live;
  return user;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  // A mark of neither kind is a double delete or a foreign pointer; free() under ASan
  // reports it with the right stack.
  if (!IsOurs(p)) {
    std::free(p);
    return;
  }
  if (h->mark == Mark(kCounted, p)) --g_live;
  h->mark = kFreed;
#if defined(_WIN32)
  _aligned_free(h->base);
#else
  std::free(h->base);
#endif
}

// The C heap the routed DLL imported, for blocks it had before the routing.
std::atomic<void (*)(void*)> g_foreignFree{nullptr};
std::atomic<void* (*)(void*, std::size_t)> g_foreignRealloc{nullptr};

void* CMalloc(std::size_t size) { return Allocate(size, alignof(std::max_align_t), true); }

void* CCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = CMalloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void CFree(void* p) {
  if (p == nullptr) return;
  if (!IsOurs(p)) {
    g_foreignFree.load()(p);
    return;
  }
  Free(p);
}

void* CRealloc(void* p, std::size_t size) {
  if (p == nullptr) return CMalloc(size);
  if (!IsOurs(p)) return g_foreignRealloc.load()(p, size);
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  void* moved = CMalloc(size);
  if (moved == nullptr) return nullptr;
  const std::size_t old = (static_cast<Header*>(p) - 1)->size;
  std::memcpy(moved, p, old < size ? old : size);
  Free(p);
  return moved;
}

}  // namespace

std::int64_t LiveAllocations() { return g_live.load(); }
std::uint64_t AllocationsMade() { return g_made.load(); }

void FailNthAllocation(std::uint64_t n) {
  g_failed = false;
  g_failAt = n == 0 ? 0 : g_made.load() + n;
}

bool AllocationFailureHappened() { return g_failed.load(); }

void FailAllocationsAbove(std::size_t bytes) { g_sizeLimit = bytes; }

CHeap CountingCHeap(const CHeap& foreign) {
  g_foreignFree = foreign.free;
  g_foreignRealloc = foreign.realloc;
  return {&CMalloc, &CCalloc, &CRealloc, &CFree};
}

}  // namespace orvane::test

using orvane::test::Allocate;
using orvane::test::Free;

// The plug-in's heap (plugin/system/heap.h): these replace its malloc and free, in the code
// linked into the test program and, through the program's dynamic symbols, in the shared
// object it loads. The Windows DLL reaches the same counter through its msvcrt imports
// (tests/support/dll_heap.h).
extern "C" void* orvane_heap_allocate(std::size_t bytes) noexcept {
  return Allocate(bytes, alignof(std::max_align_t), true);
}
extern "C" void orvane_heap_free(void* block) noexcept { Free(block); }

void* operator new(std::size_t n) { return Allocate(n, alignof(std::max_align_t), false); }
void* operator new[](std::size_t n) { return Allocate(n, alignof(std::max_align_t), false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return Allocate(n, alignof(std::max_align_t), true); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return Allocate(n, alignof(std::max_align_t), true); } catch (...) { return nullptr; }
}
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try { return Allocate(n, static_cast<std::size_t>(a), true); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try { return Allocate(n, static_cast<std::size_t>(a), true); } catch (...) { return nullptr; }
}

void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
