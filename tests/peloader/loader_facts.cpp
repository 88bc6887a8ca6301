// Asks the same questions of the project's PE loader and of Windows (Wine): built as an
// i386 Linux program, it loads tests/peloader/probe_dlls/facts_probe.c's DLL through the
// loader; built as a 32-bit Windows program, through LoadLibrary. Either way it prints one
// line "name: value" per fact: what the DLL sees of the last error, thread attach and detach,
// TLS, critical sections, handles, the heap, the UTF-8 conversion, GetModuleHandleA and
// exceptions, and how many bytes of arguments each system function it imports pops.
// tests/peloader/loader_against_wine.py runs both builds and compares the lines.
//
// usage: loader_facts FACTS_DLL [QUESTION]
// Without QUESTION, every question that both can answer; with one of the questions that
// stop the loader's process (see kStopping), only that one.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#define FACTS_SYMBOL(name) "_" name
#else
#include "peloader/pe_module.h"
#include "peloader/stubs.h"
#define FACTS_SYMBOL(name) name
#endif

// Pushes `count` words from `args` (the first one last, as a C call does), calls `fn`,
// stores its result in *result and answers how many of those bytes are still on the stack
// afterwards: 0 for a stdcall function that popped its arguments, all of them for a cdecl
// one. The same as the loader's own stub test uses.
extern "C" std::uint32_t orvane_bytes_left_after_call(const void* fn, const std::uint32_t* args, std::uint32_t count,
                                                      std::uint32_t* result);
asm(".text\n"
    ".globl " FACTS_SYMBOL("orvane_bytes_left_after_call") "\n"
    FACTS_SYMBOL("orvane_bytes_left_after_call") ":\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl 8(%ebp), %eax\n"
    "  movl 12(%ebp), %edx\n"
    "  movl 16(%ebp), %ecx\n"
    "  movl %esp, %esi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edx,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *%eax\n"
    "  movl 20(%ebp), %ecx\n"
    "  movl %eax, (%ecx)\n"
    "  movl %esi, %eax\n"
    "  subl %esp, %eax\n"
    "  movl %esi, %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

namespace {

struct FactsOut {
  char* text;
  int capacity;
  int used;
};

using GroupFn = void (*)(FactsOut*);
using VoidFn = void (*)();
using RecordIntoFn = void (*)(char*, int);
using ExitReportFn = void (*)(const char*);
using OnExitFn = void (*)(ExitReportFn);
using ModuleHandlesFn = void (*)(FactsOut*, const char*);
using HandleFn = void* (*)();
using TlsAllocFn = std::uint32_t (*)();
using TlsGetFn = void* (*)(std::uint32_t);
using TlsSetFn = int (*)(std::uint32_t, void*);
using ErrnoFn = int* (*)();
using IntFn = int (*)();
using SetIntFn = void (*)(int);
using ImportFn = void* (*)(const char*);

void Print(const std::string& name, const std::string& value) {
  std::string line = name + ": " + value + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The facts DLL, loaded by the system's loader (Windows) or the project's (Linux).
class FactsDll {
 public:
  static std::unique_ptr<FactsDll> Load(const std::string& path) {
    std::unique_ptr<FactsDll> dll(new FactsDll());
#if defined(_WIN32)
    dll->module_ = LoadLibraryA(path.c_str());
    if (dll->module_ == nullptr) {
      std::fprintf(stderr, "loader_facts: LoadLibrary(%s) failed, error %lu\n", path.c_str(), GetLastError());
      return nullptr;
    }
#else
    std::string error;
    dll->module_ = orvane::pe::Module::Load(path, error);
    if (dll->module_ == nullptr) {
      std::fprintf(stderr, "loader_facts: %s: %s\n", path.c_str(), error.c_str());
      return nullptr;
    }
#endif
    return dll;
  }

  ~FactsDll() {
#if defined(_WIN32)
    if (module_ != nullptr && !kept_) FreeLibrary(module_);
#else
    if (kept_) module_.release();
#endif
  }

  // Leaves the DLL loaded until the process ends.
  void Keep() { kept_ = true; }

  // Readies the calling thread to call into the DLL (the loader's part of Windows' job).
  void Enter() {
#if !defined(_WIN32)
    module_->EnterThread();
#endif
  }

  template <typename Fn>
  Fn Export(const char* name) {
#if defined(_WIN32)
    void* address = reinterpret_cast<void*>(GetProcAddress(module_, name));
#else
    void* address = module_->Export(name);
#endif
    if (address == nullptr) {
      std::fprintf(stderr, "loader_facts: the DLL has no export %s\n", name);
      std::exit(2);
    }
    return reinterpret_cast<Fn>(address);
  }

  // Runs a question that writes its answers as lines, and prints them.
  void Ask(const char* exportName) {
    Enter();
    std::vector<char> text(16384, '\0');
    FactsOut out{text.data(), static_cast<int>(text.size()), 0};
    Export<GroupFn>(exportName)(&out);
    std::fwrite(text.data(), 1, static_cast<std::size_t>(out.used), stdout);
    std::fflush(stdout);
  }

 private:
  FactsDll() = default;
#if defined(_WIN32)
  HMODULE module_ = nullptr;
#else
  std::unique_ptr<orvane::pe::Module> module_;
#endif
  bool kept_ = false;
};

// A one-shot signal between two threads.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The DLL's notification log (see facts_probe.c's Record), and what has been shown of it.
char g_log[4096];
std::size_t g_logShown = 0;
std::size_t g_exitMark = 0;
int g_exitReports = 0;

std::string NewNotifications() {
  const std::size_t end = std::strlen(g_log);
  std::string fresh(g_log + g_logShown, g_log + end);
  g_logShown = end;
  return fresh.empty() ? "none" : fresh;
}

// Called by the DLL from its process detach when the process ends, after the C runtime
// has closed its streams: writes straight to the standard output.
#if defined(_WIN32)
void __cdecl ReportAtExit(const char* log) {
  const std::string line = "notify.process_exit.report_" + std::to_string(++g_exitReports) + ": " +
                           std::string(log + g_exitMark) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
#else
// Never called: the loader sends nothing when the process ends.
__attribute__((force_align_arg_pointer)) void ReportAtExit(const char* log) {
  const std::string line = "notify.process_exit.report_" + std::to_string(++g_exitReports) + ": " +
                           std::string(log + g_exitMark) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}
#endif

// Thread attach and detach over threads made before and after the load, and the unload.
void AskNotifications(const std::string& path) {
  FactsDll* dll = nullptr;
  Gate olderRuns, olderMayCall, olderCalled, olderMayEnd;
  // Windows attaches a new thread when it first runs, so it must be running before the load.
  std::thread older([&] {
    olderRuns.Open();
    olderMayCall.Wait();
    dll->Enter();
    dll->Export<VoidFn>("FactsNothing")();
    olderCalled.Open();
    olderMayEnd.Wait();
  });

  olderRuns.Wait();
  std::unique_ptr<FactsDll> loaded = FactsDll::Load(path);
  if (!loaded) std::exit(2);
  dll = loaded.get();
  dll->Enter();
  dll->Export<RecordIntoFn>("FactsRecordInto")(g_log, sizeof g_log);
  const auto nothing = dll->Export<VoidFn>("FactsNothing");
  Print("notify.load", NewNotifications());
  nothing();
  Print("notify.loading_thread_calls", NewNotifications());
  olderMayCall.Open();
  olderCalled.Wait();
  Print("notify.thread_older_than_the_load_calls", NewNotifications());
  std::thread([] {}).join();
  Print("notify.new_thread_that_never_calls_ends", NewNotifications());
  std::thread([&] {
    dll->Enter();
    nothing();
  }).join();
  Print("notify.new_thread_that_calls_ends", NewNotifications());
  olderMayEnd.Open();
  older.join();
  Print("notify.thread_older_than_the_load_ends", NewNotifications());

  Gate liveCalled, liveMayEnd;
  std::thread live([&] {
    dll->Enter();
    nothing();
    liveCalled.Open();
    liveMayEnd.Wait();
  });
  liveCalled.Wait();
  Print("notify.thread_for_the_unload_calls", NewNotifications());
  loaded.reset();
  Print("notify.unload_while_that_thread_lives", NewNotifications());
  liveMayEnd.Open();
  live.join();
  Print("notify.that_thread_ends_after_the_unload", NewNotifications());
}

// Per-thread state seen from a second thread.
void AskThreadLocalState(FactsDll& dll) {
  const std::uint32_t index = dll.Export<TlsAllocFn>("FactsTlsAlloc")();
  const auto tlsGet = dll.Export<TlsGetFn>("FactsTlsGet");
  dll.Export<TlsSetFn>("FactsTlsSet")(index, reinterpret_cast<void*>(0x77));
  const auto errnoOf = dll.Export<ErrnoFn>("FactsErrnoAddress");
  *errnoOf() = 5;
  const auto nativeGet = dll.Export<IntFn>("FactsNativeTlsValue");
  const auto nativeSet = dll.Export<SetIntFn>("FactsSetNativeTlsValue");
  nativeSet(7);
  void* otherTls = reinterpret_cast<void*>(1);
  int otherErrno = -1;
  int otherNativeStart = -1;
  int otherNativeAfter = -1;
  std::thread([&] {
    dll.Enter();
    otherTls = tlsGet(index);
    otherErrno = *errnoOf();
    otherNativeStart = nativeGet();
    nativeSet(99);
    otherNativeAfter = nativeGet();
  }).join();
  Print("tls.value_set_here_seen_by_another_thread",
        std::to_string(reinterpret_cast<std::uintptr_t>(otherTls)) + ", here " +
            std::to_string(reinterpret_cast<std::uintptr_t>(tlsGet(index))));
  Print("errno.set_here_seen_by_another_thread", std::to_string(otherErrno) + ", here " + std::to_string(*errnoOf()));
  *errnoOf() = 0;
  Print("native_tls.another_thread_starts_with_the_template", std::to_string(otherNativeStart));
  Print("native_tls.another_threads_write_stays_there",
        std::to_string(otherNativeAfter) + ", here " + std::to_string(nativeGet()));
}

// --- Stack pops --------------------------------------------------------------------------

std::uint32_t Word(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

#if defined(_WIN32)
LONG WINAPI IgnoreException(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
#else
__attribute__((stdcall, force_align_arg_pointer)) long IgnoreException(void*) { return 0; }
#endif

struct PopCase {
  const char* dll;
  const char* name;
  bool stdcall;
  std::function<std::vector<std::uint32_t>()> args;
};

// One call of each function the DLL imports, with arguments it accepts, through the
// address the DLL's import was bound to.
void AskStackPops(FactsDll& dll) {
  static unsigned char section[24];
  static unsigned char buffer[64];
  static std::uint32_t handle = 0;
  static std::uint32_t size = 0;
  static std::uint32_t vectored = 0;
  static std::uint32_t tlsIndex = 0;
  static std::uint32_t block = 0;
  using Words = std::vector<std::uint32_t>;
  const PopCase cases[] = {
      {"KERNEL32.dll", "AddVectoredExceptionHandler", true, [] { return Words{0, Word(reinterpret_cast<void*>(&IgnoreException))}; }},
      {"KERNEL32.dll", "RemoveVectoredExceptionHandler", true, [] { return Words{vectored}; }},
      {"KERNEL32.dll", "CreateEventA", true, [] { return Words{0, 1, 0, 0}; }},
      {"KERNEL32.dll", "SetEvent", true, [] { return Words{handle}; }},
      {"KERNEL32.dll", "ResetEvent", true, [] { return Words{handle}; }},
      {"KERNEL32.dll", "CloseHandle", true, [] { return Words{handle}; }},
      {"KERNEL32.dll", "CreateSemaphoreA", true, [] { return Words{0, 0, 1, 0}; }},
      {"KERNEL32.dll", "ReleaseSemaphore", true, [] { return Words{handle, 1, 0}; }},
      {"KERNEL32.dll", "WaitForSingleObject", true, [] { return Words{handle, 0}; }},
      {"KERNEL32.dll", "CloseHandle", true, [] { return Words{handle}; }},
      {"KERNEL32.dll", "DuplicateHandle", true,
       [] { return Words{0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, Word(&handle), 0, 0, 2}; }},
      {"KERNEL32.dll", "GetThreadPriority", true, [] { return Words{handle}; }},
      {"KERNEL32.dll", "CloseHandle", true, [] { return Words{handle}; }},
      {"KERNEL32.dll", "GetCurrentProcess", true, [] { return Words{}; }},
      {"KERNEL32.dll", "GetCurrentThread", true, [] { return Words{}; }},
      {"KERNEL32.dll", "GetCurrentThreadId", true, [] { return Words{}; }},
      {"KERNEL32.dll", "GetModuleHandleA", true, [] { return Words{Word("libgcc_s_dw2-1.dll")}; }},
      {"KERNEL32.dll", "SetLastError", true, [] { return Words{5}; }},
      {"KERNEL32.dll", "GetLastError", true, [] { return Words{}; }},
      {"KERNEL32.dll", "InitializeCriticalSection", true, [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "EnterCriticalSection", true, [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "LeaveCriticalSection", true, [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "DeleteCriticalSection", true, [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "TlsAlloc", true, [] { return Words{}; }},
      {"KERNEL32.dll", "TlsSetValue", true, [] { return Words{tlsIndex, 0x55}; }},
      {"KERNEL32.dll", "TlsGetValue", true, [] { return Words{tlsIndex}; }},
      {"KERNEL32.dll", "TlsFree", true, [] { return Words{tlsIndex}; }},
      {"KERNEL32.dll", "MultiByteToWideChar", true, [] { return Words{65001, 0, Word("ab"), 2, Word(buffer), 2}; }},
      {"IPHLPAPI.DLL", "GetAdaptersAddresses", true, [] { return Words{0, 0x10, 0, 0, Word(&size)}; }},
      {"msvcrt.dll", "_initterm", false, [] { return Words{Word(buffer), Word(buffer)}; }},
      {"msvcrt.dll", "_lock", false, [] { return Words{1}; }},
      {"msvcrt.dll", "_unlock", false, [] { return Words{1}; }},
      {"msvcrt.dll", "_errno", false, [] { return Words{}; }},
      {"msvcrt.dll", "malloc", false, [] { return Words{16}; }},
      {"msvcrt.dll", "realloc", false, [] { return Words{block, 32}; }},
      {"msvcrt.dll", "free", false, [] { return Words{block}; }},
      {"msvcrt.dll", "calloc", false, [] { return Words{2, 8}; }},
      {"msvcrt.dll", "free", false, [] { return Words{block}; }},
      {"msvcrt.dll", "memcpy", false, [] { return Words{Word(buffer), Word(buffer + 32), 8}; }},
      {"msvcrt.dll", "memset", false, [] { return Words{Word(buffer), 0, 8}; }},
      {"msvcrt.dll", "memmove", false, [] { return Words{Word(buffer + 4), Word(buffer), 8}; }},
      {"msvcrt.dll", "strlen", false, [] { return Words{Word("four")}; }},
  };
  const auto importOf = dll.Export<ImportFn>("FactsImport");
  std::set<std::string> measured;
  for (const PopCase& c : cases) {
    const std::string name = c.name;
    const void* address = importOf(c.name);
    const std::vector<std::uint32_t> args = c.args();
    const auto pushed = static_cast<std::uint32_t>(args.size() * 4);
    std::uint32_t result = 0;
    const std::uint32_t left = orvane_bytes_left_after_call(address, args.data(),
                                                            static_cast<std::uint32_t>(args.size()), &result);
    if (name == "AddVectoredExceptionHandler") vectored = result;
    if (name == "CreateEventA" || name == "CreateSemaphoreA") handle = result;
    if (name == "TlsAlloc") tlsIndex = result;
    if (name == "malloc" || name == "realloc" || name == "calloc") block = result;
    const std::string key = std::string(c.dll) + "!" + c.name;
    if (!measured.insert(key).second) continue;
    Print("stack_pop." + key, "pops " + std::to_string(pushed - left) + " of " + std::to_string(pushed) + " (" +
                                  (c.stdcall ? "stdcall" : "cdecl") + ")");
  }
#if !defined(_WIN32)
  // Every function the loader provides must be measured here too.
  std::size_t count = 0;
  const orvane::pe::StubLibrary* const* libraries = orvane::pe::StubLibraries(count);
  for (std::size_t l = 0; l < count; ++l) {
    for (std::size_t i = 0; i < libraries[l]->count; ++i) {
      const orvane::pe::Stub& stub = libraries[l]->stubs[i];
      if (stub.kind != orvane::pe::StubKind::Stdcall && stub.kind != orvane::pe::StubKind::Cdecl) continue;
      const std::string key = std::string(libraries[l]->dllName) + "!" + stub.name;
      if (measured.count(key) == 0) Print("stack_pop." + key, "provided by the loader, not measured here");
    }
  }
#endif
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Questions whose answer under the loader is that it stops the process, one per run.
struct Stopping {
  const char* question;
  std::function<void(FactsDll&)> ask;
};

const Stopping kStopping[] = {
    {"raise_exception", [](FactsDll& dll) { dll.Ask("FactsRaiseException"); }},
    {"write_through_0", [](FactsDll& dll) { dll.Ask("FactsWriteThroughZero"); }},
    {"sleep", [](FactsDll& dll) { dll.Ask("FactsSleep"); }},
    {"module_handle_null",
     [](FactsDll& dll) {
       dll.Enter();
       void* handle = dll.Export<HandleFn>("FactsModuleHandleNull")();
#if defined(_WIN32)
       Print("module_handle.null", handle == GetModuleHandleA(nullptr) ? "this program" : "something else");
#else
       Print("module_handle.null", handle == nullptr ? "NULL" : "something");
#endif
     }},
    {"module_handle_kernel32",
     [](FactsDll& dll) {
       dll.Enter();
       Print("module_handle.kernel32.dll", dll.Export<HandleFn>("FactsModuleHandleKernel32")() != nullptr
                                               ? "a loaded module"
                                               : "NULL");
     }},
    {"utf8_nul_terminated",
     [](FactsDll& dll) {
       dll.Enter();
       Print("utf8.nul_terminated_source", "needs " + std::to_string(dll.Export<IntFn>("FactsUtf8NulTerminated")()));
     }},
};

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The same bytes on both systems: a text-mode stream would end every line with CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: loader_facts FACTS_DLL [QUESTION]\n");
    return 2;
  }
  const std::string path = argv[1];
  if (argc == 3) {
    for (const Stopping& s : kStopping) {
      if (argv[2] != std::string(s.question)) continue;
      std::unique_ptr<FactsDll> dll = FactsDll::Load(path);
      if (!dll) return 2;
      s.ask(*dll);
      return 0;
    }
    std::fprintf(stderr, "loader_facts: no question %s\n", argv[2]);
    return 2;
  }

  AskNotifications(path);

  // A second load, kept until the process ends, for everything else.
  std::unique_ptr<FactsDll> dll = FactsDll::Load(path);
  if (!dll) return 2;
  dll->Enter();
  std::memset(g_log, 0, sizeof g_log);
  g_logShown = 0;
  dll->Export<RecordIntoFn>("FactsRecordInto")(g_log, sizeof g_log);
  Print("notify.second_load", NewNotifications());
  dll->Ask("FactsThreadState");
  dll->Ask("FactsWaitables");
  dll->Ask("FactsTls");
  dll->Ask("FactsCriticalSection");
  dll->Enter();
  {
    std::vector<char> text(4096, '\0');
    FactsOut out{text.data(), static_cast<int>(text.size()), 0};
    dll->Export<ModuleHandlesFn>("FactsModuleHandles")(&out, BaseName(path).c_str());
    std::fwrite(text.data(), 1, static_cast<std::size_t>(out.used), stdout);
  }
  dll->Ask("FactsHeap");
  dll->Ask("FactsRuntime");
  dll->Ask("FactsUtf8");
  AskThreadLocalState(*dll);
  AskStackPops(*dll);
  dll->Ask("FactsTlsExhaust");

  // Whatever the DLL hears from here on comes from the process ending.
  NewNotifications();
  g_exitMark = std::strlen(g_log);
  dll->Export<OnExitFn>("FactsOnProcessExit")(&ReportAtExit);
  dll->Keep();
  Print("end", "of the questions");
  return 0;
}
