#include "tool/plugin_heap_count.h"

#include <atomic>
#include <cstdlib>

#if defined(_WIN32)
#include "host/load/dll_imports_count.h"
#else
namespace orvane::tool {
namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::uint64_t> g_made{0};

}  // namespace
}  // namespace orvane::tool

// The program's own pair comes before the shared object's weak one, which is plain malloc
// and free, once the program exports it (cmake/linux-i386-targets.cmake).
extern "C" void* orvane_heap_allocate(std::size_t bytes) noexcept {
  void* block = std::malloc(bytes);
  if (block != nullptr) {
    ++orvane::tool::g_live;
    ++orvane::tool::g_made;
  }
  return block;
}

extern "C" void orvane_heap_free(void* block) noexcept {
  if (block != nullptr) --orvane::tool::g_live;
  std::free(block);
}
#endif

namespace orvane::tool {

const check::HeapCounter* PluginHeapCounter() {
#if defined(_WIN32)
  static const check::HeapCounter counter{&sim::CountedDllBlocks, &sim::CountedDllAllocations, nullptr, nullptr};
#else
  static const check::HeapCounter counter{[] { return g_live.load(); }, [] { return g_made.load(); }, nullptr,
                                          nullptr};
#endif
  return &counter;
}

void CountLoadedPlugin(void* module) {
#if defined(_WIN32)
  sim::CountDllHeap(module);
#else
  (void)module;
#endif
}

}  // namespace orvane::tool
