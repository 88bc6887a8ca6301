// Threads that ran the command and are still alive when the host unloads the DLL get no
// detach notification from it, so whatever the DLL keeps per thread is never given back:
// a handle, an event and heap for each such thread in a DLL whose runtime keeps a record
// per thread. Over many loads with such threads the process must not grow.
//
//   threads_alive_at_unload_test [DLL [CYCLES]]
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/export/runtime_isolation/isolation_support.h"

using namespace orvane::isolation;

namespace {

constexpr int kThreads = 4;
constexpr int kSettleCycles = 3;

struct Worker {
  const LoadedDll* dll;
  HANDLE ran;      // set once its command has returned
  HANDLE release;  // the worker ends when this is set
  bool sound;
};

DWORD WINAPI RunAndWait(void* context) {
  auto* worker = static_cast<Worker*>(context);
  host::Frame frame;
  host::Prepare(frame);
  RunCommand(*worker->dll, frame);
  worker->sound = host::Read(frame).sound;
  host::Release(frame);
  SetEvent(worker->ran);
  WaitForSingleObject(worker->release, INFINITE);
  return 0;
}

// One load with kThreads threads that ran the command, alive until after the unload.
bool Cycle(const std::string& path) {
  const LoadedDll dll = LoadDll(path);
  if (dll.module == nullptr) return false;
  DllHeap::Watch(dll.module);
  bool ok = Initialise(dll);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<Worker> workers(kThreads);
  std::vector<HANDLE> threads;
  for (Worker& worker : workers) {
    worker = Worker{&dll, CreateEventA(nullptr, TRUE, FALSE, nullptr), release, false};
    threads.push_back(CreateThread(nullptr, 0, &RunAndWait, &worker, 0, nullptr));
    // One command at a time: the host serves one command at once.
    WaitForSingleObject(worker.ran, INFINITE);
  }
  FreeLibrary(dll.module);
  SetEvent(release);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
    CloseHandle(workers[i].ran);
    ok = ok && workers[i].sound;
  }
  CloseHandle(release);
  for (const std::string& problem : host::TakeProblems()) Fail("the host found: " + problem);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Begin("threads_alive_at_unload_test");
  const std::string path = DllPath(argc, argv);
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 200;
  LoadLibraryA("iphlpapi.dll");
  for (int i = 0; i < kSettleCycles; ++i) {
    if (!Cycle(path)) {
      Fail("a thread's command did not list the adapters");
      return Verdict("threads alive at unload");
    }
  }
  const DWORD handles = ProcessHandles();
  const std::size_t tls = FreeTlsIndexes();
  const std::size_t blocks = DllHeap::LiveBlocks();
  for (int i = kSettleCycles; i < cycles; ++i) {
    if (!Cycle(path)) {
      Fail("a thread's command did not list the adapters");
      break;
    }
  }
  const DWORD handlesAfter = ProcessHandles();
  const std::size_t tlsAfter = FreeTlsIndexes();
  const std::size_t blocksAfter = DllHeap::LiveBlocks();
  const int threads = (cycles - kSettleCycles) * kThreads;
  Note(std::to_string(cycles) + " loads, " + std::to_string(threads) + " threads alive at unload; handles " +
       std::to_string(handles) + " -> " + std::to_string(handlesAfter) + ", free TLS indexes " + std::to_string(tls) +
       " -> " + std::to_string(tlsAfter) + ", DLL heap blocks " + std::to_string(blocks) + " -> " +
       std::to_string(blocksAfter));
  if (handlesAfter > handles) Fail(std::to_string(handlesAfter - handles) + " handles more");
  if (tlsAfter < tls) Fail(std::to_string(tls - tlsAfter) + " TLS indexes fewer");
  if (blocksAfter > blocks) Fail(std::to_string(blocksAfter - blocks) + " of the DLL's heap blocks left behind");
  return Verdict("threads alive at unload");
}
