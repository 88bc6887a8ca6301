// The first command on a thread new to the DLL, with each of the DLL's allocations failing
// in turn, one new thread per position. A DLL whose runtime allocates per thread on first
// use (emulated TLS, exception state) aborts the process when that allocation fails; the
// command must instead end quietly, or complete.
//
//   new_thread_first_command_test [DLL]
#include <string>

#include "tests/export/runtime_isolation/isolation_support.h"

using namespace orvane::isolation;

int main(int argc, char** argv) {
  Begin("new_thread_first_command_test");
  const LoadedDll dll = LoadDll(DllPath(argc, argv));
  if (dll.module == nullptr) return Verdict("a new thread's first command without memory");
  if (!DllHeap::Watch(dll.module)) Fail("the DLL imports no heap function from msvcrt");
  if (!Initialise(dll)) Fail("the handshake did not answer 0x1400");
  const std::uint64_t tried = SweepAllocations(dll, true);
  Note(std::to_string(tried) + " allocation positions tried, each on a new thread");
  if (tried == 0) Fail("no allocation of the DLL was made to fail");
  FreeLibrary(dll.module);
  return Verdict("a new thread's first command without memory");
}
