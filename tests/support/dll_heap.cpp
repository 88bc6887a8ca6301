#include "tests/support/dll_heap.h"

#if defined(_WIN32)

#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/alloc_counter.h"
#include "host/import_table.h"

namespace orvane::test {
namespace {

// msvcrt's own heap, where the blocks the DLL had before the routing go back.
CHeap MsvcrtHeap() {
  HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
  if (msvcrt == nullptr) throw std::runtime_error("msvcrt.dll is not loaded");
  const auto find = [&](const char* name) {
    void* f = reinterpret_cast<void*>(GetProcAddress(msvcrt, name));
    if (f == nullptr) throw std::runtime_error(std::string("msvcrt.dll has no ") + name);
    return f;
  };
  CHeap heap;
  heap.malloc = reinterpret_cast<void* (*)(std::size_t)>(find("malloc"));
  heap.calloc = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(find("calloc"));
  heap.realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(find("realloc"));
  heap.free = reinterpret_cast<void (*)(void*)>(find("free"));
  return heap;
}

}  // namespace

std::size_t RouteDllHeapToCounter(void* module) {
  if (module == nullptr) throw std::runtime_error("no module");
  // The msvcrt functions themselves rather than what the slots hold, which is the counter
  // already when this module was routed before.
  static const CHeap counter = CountingCHeap(MsvcrtHeap());
  const std::pair<const char*, void*> routes[] = {
      {"malloc", reinterpret_cast<void*>(counter.malloc)},
      {"calloc", reinterpret_cast<void*>(counter.calloc)},
      {"realloc", reinterpret_cast<void*>(counter.realloc)},
      {"free", reinterpret_cast<void*>(counter.free)},
  };
  std::size_t routed = 0;
  for (const auto& [name, replacement] : routes) {
    if (sim::ReplaceImport(static_cast<HMODULE>(module), "msvcrt.dll", name, replacement) != nullptr) ++routed;
  }
  return routed;
}

}  // namespace orvane::test

#endif  // _WIN32
