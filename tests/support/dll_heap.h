#pragma once
// Counts a Windows DLL's heap blocks in the tests' allocation counter, and lets the tests
// make them fail, by pointing the DLL's C heap imports at the counter.
#include <cstddef>

namespace orvane::test {

// Points the msvcrt.dll malloc, calloc, realloc and free entries of the import address
// table of `module` (an HMODULE from LoadLibrary) at CountingCHeap. Returns how many
// entries point there now; routing a module twice changes nothing. Throws
// std::runtime_error when there is no module or msvcrt.dll is not loaded.
std::size_t RouteDllHeapToCounter(void* module);

}  // namespace orvane::test
