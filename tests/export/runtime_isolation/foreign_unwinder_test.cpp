// A host that already holds another plug-in built with mingw's shared runtime: with
// libgcc_s_dw2-1.dll (and the libwinpthread-1.dll it needs) loaded into the process before
// the DLL, every one of the command's allocations failing in turn must still end the
// command quietly. A DLL whose start-up code hands its unwind tables to that foreign
// libgcc finds no handler for its own exception and the process ends in terminate.
//
//   foreign_unwinder_test [DLL [LIBGCC_DLL [LIBWINPTHREAD_DLL]]]
// The runtime DLLs default to libgcc_s_dw2-1.dll and libwinpthread-1.dll beside the program.
#include <string>

#include "tests/export/runtime_isolation/isolation_support.h"

using namespace orvane::isolation;

namespace {

std::string Beside(const std::string& dll, const std::string& name) {
  const std::size_t slash = dll.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : dll.substr(0, slash + 1)) + name;
}

}  // namespace

int main(int argc, char** argv) {
  Begin("foreign_unwinder_test");
  const std::string path = DllPath(argc, argv);
  char self[MAX_PATH];
  const std::string program(self, GetModuleFileNameA(nullptr, self, MAX_PATH));
  const std::string libgcc = argc > 2 ? argv[2] : Beside(program, "libgcc_s_dw2-1.dll");
  const std::string winpthread = argc > 3 ? argv[3] : Beside(program, "libwinpthread-1.dll");
  // libgcc's own dependency first, so that loading it by path finds it by name.
  if (LoadLibraryA(winpthread.c_str()) == nullptr || GetModuleHandleA("libgcc_s_dw2-1.dll") != nullptr ||
      LoadLibraryA(libgcc.c_str()) == nullptr || GetModuleHandleA("libgcc_s_dw2-1.dll") == nullptr) {
    Fail("cannot load " + libgcc + " with " + winpthread + " into the process first");
    return Verdict("allocation sweep with a foreign unwinder loaded");
  }
  const LoadedDll dll = LoadDll(path);
  if (dll.module == nullptr) return Verdict("allocation sweep with a foreign unwinder loaded");
  if (!DllHeap::Watch(dll.module)) Fail("the DLL imports no heap function from msvcrt");
  if (!Initialise(dll)) Fail("the handshake did not answer 0x1400");
  const std::uint64_t tried = SweepAllocations(dll, false);
  Note("libgcc_s_dw2-1.dll loaded first; " + std::to_string(tried) + " allocation positions tried");
  if (tried == 0) Fail("no allocation of the DLL was made to fail");
  FreeLibrary(dll.module);
  return Verdict("allocation sweep with a foreign unwinder loaded");
}
