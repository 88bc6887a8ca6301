// A host that loads the DLL, runs one command and unloads it, over and over: after 10^4
// cycles the process must hold no more handles, TLS indexes or heap blocks of the DLL's
// than after the first few. A DLL that takes a TLS index per load and never gives it back
// runs the process out of indexes after about a thousand cycles.
//
//   load_cycles_test [DLL [CYCLES]]
#include <cstdlib>
#include <string>

#include "tests/export/runtime_isolation/isolation_support.h"

using namespace orvane::isolation;

namespace {

constexpr int kSettleCycles = 10;
constexpr int kCheckEvery = 500;

struct Resources {
  DWORD handles;
  std::size_t freeTlsIndexes;
  std::size_t dllBlocks;
};

Resources Measure() { return {ProcessHandles(), FreeTlsIndexes(), DllHeap::LiveBlocks()}; }

bool Cycle(const std::string& path) {
  const LoadedDll dll = LoadDll(path);
  if (dll.module == nullptr) return false;
  DllHeap::Watch(dll.module);
  bool ok = Initialise(dll);
  host::Frame frame;
  host::Prepare(frame);
  RunCommand(dll, frame);
  ok = ok && host::Read(frame).sound;
  host::Release(frame);
  FreeLibrary(dll.module);
  for (const std::string& problem : host::TakeProblems()) Fail("the host found: " + problem);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Begin("load_cycles_test");
  const std::string path = DllPath(argc, argv);
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The system DLLs the plug-in imports stay loaded, as in a host that uses them itself, so
  // that what comes and goes with each cycle is the plug-in's alone.
  LoadLibraryA("iphlpapi.dll");
  for (int i = 0; i < kSettleCycles; ++i) {
    if (!Cycle(path)) {
      Fail("cycle " + std::to_string(i + 1) + " did not list the adapters");
      return Verdict("load, command, unload cycles");
    }
  }
  const Resources settled = Measure();
  int done = kSettleCycles;
  for (int i = kSettleCycles; i < cycles; ++i) {
    if (!Cycle(path)) {
      Fail("cycle " + std::to_string(i + 1) + " did not list the adapters");
      break;
    }
    done = i + 1;
    if ((i + 1) % kCheckEvery != 0 && i + 1 != cycles) continue;
    const Resources now = Measure();
    const std::string at = "after " + std::to_string(i + 1) + " cycles: ";
    bool grew = false;
    if (now.handles > settled.handles) {
      Fail(at + std::to_string(now.handles - settled.handles) + " more handles");
      grew = true;
    }
    if (now.freeTlsIndexes < settled.freeTlsIndexes) {
      Fail(at + std::to_string(settled.freeTlsIndexes - now.freeTlsIndexes) + " fewer free TLS indexes");
      grew = true;
    }
    if (now.dllBlocks > settled.dllBlocks) {
      Fail(at + std::to_string(now.dllBlocks - settled.dllBlocks) + " more of the DLL's heap blocks");
      grew = true;
    }
    if (grew) break;
  }
  const Resources last = Measure();
  Note(std::to_string(done) + " cycles; handles " + std::to_string(settled.handles) + " -> " +
       std::to_string(last.handles) + ", free TLS indexes " + std::to_string(settled.freeTlsIndexes) + " -> " +
       std::to_string(last.freeTlsIndexes) + ", DLL heap blocks " + std::to_string(settled.dllBlocks) + " -> " +
       std::to_string(last.dllBlocks));
  return Verdict("load, command, unload cycles");
}
