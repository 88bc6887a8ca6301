// The plug-in loader on Windows: LoadLibrary and GetProcAddress, as Orvane loads the DLL.
//
// Orvane's process survives nothing the plug-in does wrong in hardware terms, and neither
// would a test program: one write through address 0 (which Windows, and Wine's WoW64 mode,
// never map) would end the whole run with no word of which case did it. So every call of
// the export goes through a thunk that stands guard: a hardware exception raised on that
// thread while the call runs is caught by a vectored handler, execution resumes in the
// thunk, and the thunk throws PluginCrash naming the exception. The plug-in's own frames
// are abandoned, as they would be when the process died. A vectored handler runs before
// any frame-based one, so a fault that system code inside the call would have caught and
// survived counts as a crash too: a false alarm is loud, where a missed crash would not be.
#include "host/plugin_loader.h"
#include "host/wide_text.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace orvane::sim {
namespace {

constexpr const char* kExportName = "OrvanePackex";

// One guarded thunk per DLL open at once.
constexpr std::size_t kDllThunks = 8;

PackexFn g_exports[kDllThunks];
std::mutex g_exportsLock;

// What a guarded call left when it was cut short.
struct CallGuard {
  void* jump[5];                       // __builtin_setjmp's buffer
  void* sehChain = nullptr;            // fs:[0] when the call began
  CallGuard* outer = nullptr;          // a guarded call further up this thread's stack
  DWORD code = 0;                      // the exception
  std::uintptr_t faultAddress = 0;     // where the instruction was
  ULONG_PTR detail[2] = {0, 0};        // access violations: read/write/execute, and the address
  DWORD details = 0;
};

// The innermost guarded call of each thread. A Windows TLS slot rather than thread_local,
// so that the exception handler reads it without the runtime's help.
DWORD GuardSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

CallGuard* CurrentGuard() { return static_cast<CallGuard*>(TlsGetValue(GuardSlot())); }

void* SehChain() {
  void* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetSehChain(void* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

bool IsHardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return true;
    default:
      return false;
  }
}

// Runs on the faulting thread's stack, below the abandoned frames, and goes back to the
// guarded thunk.
[[noreturn]] void ResumeInGuard() { __builtin_longjmp(CurrentGuard()->jump, 1); }

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  CallGuard* guard = CurrentGuard();
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (guard == nullptr || !IsHardwareFault(record->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  guard->code = record->ExceptionCode;
  guard->faultAddress = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
  guard->details = record->NumberParameters < 2 ? record->NumberParameters : 2;
  for (DWORD i = 0; i < guard->details; ++i) guard->detail[i] = record->ExceptionInformation[i];
  // The faulting stack pointer may be the fault itself, so ResumeInGuard runs a little
  // below the guard, in the stack the abandoned call used, with a null return address.
  CONTEXT* context = info->ContextRecord;
  std::uintptr_t stack = (reinterpret_cast<std::uintptr_t>(guard) - 1024) & ~std::uintptr_t{15};
  stack -= sizeof(std::uintptr_t);
  *reinterpret_cast<std::uintptr_t*>(stack) = 0;
  context->Esp = static_cast<DWORD>(stack);
  context->Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&ResumeInGuard));
  return EXCEPTION_CONTINUE_EXECUTION;
}

void InstallHandlerOnce() {
  static const PVOID handler = AddVectoredExceptionHandler(1, &OnException);
  (void)handler;
}

std::string Hex(std::uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// "orvane_adapters.dll+0x1a2b", or the bare address outside every module.
std::string Where(std::uintptr_t address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = {};
  DWORD length = 0;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module) ||
      (length = GetModuleFileNameW(module, path, MAX_PATH)) == 0) {
    return Hex(address);
  }
  std::string name = Utf8(path, length);
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name + "+" + Hex(address - reinterpret_cast<std::uintptr_t>(module));
}

std::string Describe(const CallGuard& guard) {
  std::string what;
  switch (guard.code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR: {
      const char* verb = guard.detail[0] == 0 ? "reading" : guard.detail[0] == 8 ? "executing" : "writing";
      what = std::string(guard.code == EXCEPTION_ACCESS_VIOLATION ? "access violation " : "in-page error ") + verb;
      if (guard.details == 2) what += " address " + Hex(guard.detail[1]);
      break;
    }
    case EXCEPTION_ILLEGAL_INSTRUCTION: what = "illegal instruction"; break;
    case EXCEPTION_PRIV_INSTRUCTION: what = "privileged instruction"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: what = "integer division by zero"; break;
    case EXCEPTION_INT_OVERFLOW: what = "integer overflow"; break;
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: what = "array bounds exceeded"; break;
    case EXCEPTION_DATATYPE_MISALIGNMENT: what = "misaligned data"; break;
    default: what = "exception"; break;
  }
  return "the plug-in's call crashed: " + what + " (exception " + Hex(guard.code) + ") at " +
         Where(guard.faultAddress);
}

template <std::size_t N>
void ORVANE_STDCALL GuardedExport(std::int32_t selector, std::uint32_t data, std::uint32_t unused,
                                  std::uint32_t result) {
  CallGuard guard;
  guard.sehChain = SehChain();
  guard.outer = CurrentGuard();
  TlsSetValue(GuardSlot(), &guard);
  if (__builtin_setjmp(guard.jump) == 0) {
    g_exports[N](selector, data, unused, result);
    TlsSetValue(GuardSlot(), guard.outer);
    return;
  }
  // Back from the handler: the frames below are gone, and so are the exception frames
  // they had linked in.
  SetSehChain(guard.sehChain);
  TlsSetValue(GuardSlot(), guard.outer);
  throw PluginCrash(Describe(guard));
}

template <std::size_t... N>
constexpr std::array<PackexFn, sizeof...(N)> MakeThunks(std::index_sequence<N...>) {
  return {&GuardedExport<N>...};
}
constexpr std::array<PackexFn, kDllThunks> kThunks = MakeThunks(std::make_index_sequence<kDllThunks>());

std::unique_ptr<PluginLibrary> Fail(std::string& error, std::string message) {
  error = std::move(message);
  return nullptr;
}

// The system's one-line message for `code`, with its number.
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length == 0 ? std::string() : Utf8(text, length);
  if (text != nullptr) LocalFree(text);
  message = message.substr(0, message.find_first_of("\r\n"));
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return (message.empty() ? std::string("error") : message) + ", error " + std::to_string(code);
}

}  // namespace

// The module LoadLibrary gave, and the thunk slot it took.
struct PluginLibrary::Loaded {
  HMODULE module = nullptr;
  std::size_t thunk = kDllThunks;

  ~Loaded() {
    if (thunk != kDllThunks) {
      std::lock_guard<std::mutex> lock(g_exportsLock);
      g_exports[thunk] = nullptr;
    }
    if (module != nullptr) FreeLibrary(module);
  }
};

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  HostSideScope scope;
  InstallHandlerOnce();
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error, "plug-in not found: " + path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(error, "not a loadable plug-in: " + path + " (not a regular file)");
  }

  // LoadLibrary wants backslashes, and searches the system's folders for a bare name
  // instead of opening the file that was named.
  std::string name = path;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  if (name.find('\\') == std::string::npos) name = ".\\" + name;
  // No dialog box for a file that cannot be loaded: the caller reports it.
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  auto loaded = std::make_unique<Loaded>();
  loaded->module = LoadLibraryW(Wide(name).c_str());
  const DWORD loadError = GetLastError();
  SetErrorMode(oldMode);
  if (loaded->module == nullptr) {
    return Fail(error, "not a loadable plug-in: " + path + " (" + SystemMessage(loadError) + ")");
  }
  const auto symbol = reinterpret_cast<PackexFn>(reinterpret_cast<void*>(GetProcAddress(loaded->module, kExportName)));
  if (symbol == nullptr) return Fail(error, "no export " + std::string(kExportName) + " in " + path);

  std::lock_guard<std::mutex> lock(g_exportsLock);
  std::size_t thunk = 0;
  while (thunk < kDllThunks && g_exports[thunk] != nullptr) ++thunk;
  if (thunk == kDllThunks) return Fail(error, "not a loadable plug-in: " + path + " (too many DLLs open)");
  g_exports[thunk] = symbol;
  loaded->thunk = thunk;
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(std::move(loaded), kThunks[thunk], path));
}

PluginLibrary::PluginLibrary(std::unique_ptr<Loaded> loaded, PackexFn entry, std::string path)
    : loaded_(std::move(loaded)), entry_(entry), path_(std::move(path)) {}

PluginLibrary::~PluginLibrary() {
  HostSideScope scope;
  loaded_.reset();
}

void* PluginLibrary::Module() const { return loaded_->module; }

}  // namespace orvane::sim
