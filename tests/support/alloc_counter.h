#pragma once
// Counts the live heap blocks that the code under test allocates, because ASan's leak
// checker cannot run under qemu-i386, and can make one allocation fail on purpose.
//
// Every form of global operator new and delete is replaced, and so is the plug-in's own
// heap pair (plugin/system/heap.h). Blocks allocated while the thread is inside the
// simulated host (sim::InsideHost) are left out, so the count is the plug-in's alone. A DLL's C heap
// can be routed here too (CountingCHeap).
#include <cstddef>
#include <cstdint>

#include "host/load/dll_imports_count.h"

namespace orvane::test {

// Live counted blocks right now.
std::int64_t LiveAllocations();
// Counted allocations made so far (never decreases).
std::uint64_t AllocationsMade();

// Makes the n-th counted allocation from now fail (1 = the next): the throwing forms
// throw std::bad_alloc, the nothrow forms and the plug-in's heap return null. 0 disarms.
void FailNthAllocation(std::uint64_t n);
// True once the armed failure has happened; rearming clears it.
bool AllocationFailureHappened();
// Makes every counted allocation of more than `bytes` fail as an armed one does, as a heap
// that has no such block left would; 0 lifts the limit. Sizes no heap can give are tried
// this way, since ASan ends the process on them.
void FailAllocationsAbove(std::size_t bytes);

// A C heap: the four functions a DLL imports from the C runtime.
using CHeap = sim::CHeap;

// The counter as a C heap, with the C functions' contracts: null when the armed failure
// fires (realloc then keeps the old block), calloc zeroes, realloc to 0 bytes frees.
// A block that the counter did not hand out (one the DLL's runtime got before its imports
// were routed here) goes back to `foreign`, the C heap it came from.
CHeap CountingCHeap(const CHeap& foreign);

// The difference in live blocks since construction.
class AllocationWatch {
 public:
  AllocationWatch() : start_(LiveAllocations()) {}
  std::int64_t Leaked() const { return LiveAllocations() - start_; }

 private:
  std::int64_t start_;
};

}  // namespace orvane::test
