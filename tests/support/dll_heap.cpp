#include "tests/support/dll_heap.h"

#if defined(_WIN32)

#include <windows.h>

#include <stdexcept>

#include "tests/support/alloc_counter.h"
#include "host/load/dll_imports_count.h"

namespace orvane::test {

std::size_t RouteDllHeapToCounter(void* module) {
  if (module == nullptr) throw std::runtime_error("no module");
  // The msvcrt functions themselves rather than what the slots hold, which is the counter
  // already when this module was routed before; blocks the DLL had before the routing go
  // back to them.
  static const CHeap counter = [] {
    CHeap msvcrt{};
    if (!sim::MsvcrtHeap(msvcrt)) throw std::runtime_error("msvcrt.dll is not loaded or lacks its heap functions");
    return CountingCHeap(msvcrt);
  }();
  return sim::RouteHeapImports(module, counter);
}

}  // namespace orvane::test

#endif  // _WIN32
