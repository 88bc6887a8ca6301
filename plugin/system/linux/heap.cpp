// Weak, and exported from the shared object, so that a test program's own definitions
// take their place, in the shared object it loads as well as in the code linked into it.
#include "plugin/system/heap.h"

#include <cstdlib>

extern "C" __attribute__((weak, visibility("default"))) void* orvane_heap_allocate(std::size_t bytes) noexcept {
  return std::malloc(bytes);
}

extern "C" __attribute__((weak, visibility("default"))) void orvane_heap_free(void* block) noexcept {
  std::free(block);
}
