// The plug-in loader on Windows: LoadLibrary and GetProcAddress, as Orvane loads the DLL.
//
// Orvane's process survives nothing the plug-in does wrong in hardware terms, and neither
// would a test program: one write through address 0 (which Windows, and Wine's WoW64 mode,
// never map) would end the whole run with no word of which case did it. So every call of
// the export goes through a thunk that stands guard, and is watched for its time
// (host/load/call_watch.h).
//
// Any exception raised on that thread while the call runs (a hardware fault, a stack
// overflow, a breakpoint, RaiseException with any code, continuable or not) is caught by a
// vectored handler, execution resumes in the thunk, and the thunk throws PluginCrash naming
// the exception. A vectored handler runs before any frame-based one, so an exception that
// code inside the call would have caught and survived counts as a crash too: a false
// alarm is loud, where a missed crash would not be. The handler only ever continues
// execution, never jumps out of the dispatcher's frames (on XP the vectored handlers are
// called with a lock of the dispatcher held), and the dispatcher continues a vectored
// handler's answer whatever the exception's flags say, so a non-continuable exception is
// caught the same way. A frame-based handler could not be used: the tool's image is
// marked as holding none (NO_SEH), and Windows refuses to call one there.
//
// A stack overflow leaves the thread's stack without its guard page; the thunk puts one
// back before it reports, so that the same thread can overflow again and be caught again
// rather than die without a word.
#include "host/load/plugin_loader.h"
#include "host/load/call_watch.h"
#include "host/load/export_slots.h"
#include "host/load/wide_text.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace orvane::sim {
namespace {

constexpr const char* kExportName = "OrvanePackex";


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

// Codes of the debugger's protocol, which system code raises to talk to a debugger and
// always handles itself (OutputDebugString's two, and the naming of a thread): no fault of
// the call, so they go on to the system's own handling. Every other code is the call's.
bool IsDebuggerMessage(DWORD code) {
  switch (code) {
    case 0x40010006:  // DBG_PRINTEXCEPTION_C
    case 0x4001000A:  // DBG_PRINTEXCEPTION_WIDE_C
    case 0x406D1388:  // a thread's name, for the debugger
      return true;
    default:
      return false;
  }
}

void Record(CallGuard& guard, const EXCEPTION_RECORD* record) {
  guard.code = record->ExceptionCode;
  guard.faultAddress = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
  guard.details = record->NumberParameters < 2 ? record->NumberParameters : 2;
  for (DWORD i = 0; i < guard.details; ++i) guard.detail[i] = record->ExceptionInformation[i];
}

// Runs on the faulting thread's stack, below the abandoned frames, and goes back to the
// guarded thunk.
[[noreturn]] void ResumeInGuard() { __builtin_longjmp(CurrentGuard()->jump, 1); }

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  CallGuard* guard = CurrentGuard();
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (guard == nullptr || IsDebuggerMessage(record->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  Record(*guard, record);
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

// Puts a guard page back in this thread's stack, which a stack overflow left without one,
// so that the next overflow is raised as one again, rather than running into the stack's
// last page, where neither Windows nor Wine has room left to raise anything and the
// thread dies or hangs without a word. The guard goes two pages above the lowest
// accessible page of the stack, as the system's own guard starts out: room enough below
// it for the system to raise the overflow on.
void RestoreStackGuard() {
  MEMORY_BASIC_INFORMATION here {};
  if (VirtualQuery(&here, &here, sizeof here) == 0) return;
  SYSTEM_INFO system {};
  GetSystemInfo(&system);
  const std::uintptr_t page = system.dwPageSize;
  const auto base = reinterpret_cast<std::uintptr_t>(here.AllocationBase);
  const auto top = reinterpret_cast<std::uintptr_t>(&here) & ~(page - 1);
  // The lowest page that is committed and may be touched; a guard page on the way is the
  // guard still in place.
  std::uintptr_t at = base;
  MEMORY_BASIC_INFORMATION region {};
  for (;;) {
    if (at >= top || VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) return;
    if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) != 0) return;
    if (region.State == MEM_COMMIT && (region.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) != 0) break;
    at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  }
  const std::uintptr_t guard = at + 2 * page;
  // Never at or near the frames in use now.
  if (guard + 4 * page > top) return;
  DWORD old = 0;
  VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &old);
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

std::string Describe(const CallGuard& guard, std::int32_t selector, const std::string& start) {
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
    case EXCEPTION_STACK_OVERFLOW: what = "stack overflow"; break;
    case EXCEPTION_BREAKPOINT: what = "breakpoint"; break;
    case EXCEPTION_SINGLE_STEP: what = "single step"; break;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: what = "floating-point division by zero"; break;
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: what = "an exception continued that may not be"; break;
    default:
      what = (guard.code & 0x20000000) != 0 ? "software exception" : "exception";
      break;
  }
  return "the plug-in's call of " + CallName(selector, start) + " crashed: " + what + " (exception " +
         Hex(guard.code) + ") at " + Where(guard.faultAddress);
}

template <std::size_t N>
void ORVANE_STDCALL GuardedExport(std::int32_t selector, std::uint32_t data, std::uint32_t unused,
                                  std::uint32_t result) {
  WatchedCall watched(selector);
  const int hostDepth = HostDepth();
  CallGuard guard;
  guard.sehChain = SehChain();
  guard.outer = CurrentGuard();
  TlsSetValue(GuardSlot(), &guard);
  // Read through after a jump back: the handler wrote the guard behind the compiler's back.
  CallGuard* volatile self = &guard;
  if (__builtin_setjmp(guard.jump) == 0) {
    g_slotExports[N](selector, data, unused, result);
    TlsSetValue(GuardSlot(), guard.outer);
    return;
  }
  // Back from a handler: the frames below are gone, and so are the exception frames
  // they had linked in.
  SetSehChain(guard.sehChain);
  TlsSetValue(GuardSlot(), guard.outer);
  RestoreHostDepth(hostDepth);
  const CallGuard& left = *self;
  if (left.code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuard();
  throw PluginCrash(Describe(left, selector, CurrentStart()));
}

template <std::size_t... N>
constexpr std::array<PackexFn, sizeof...(N)> MakeThunks(std::index_sequence<N...>) {
  return {&GuardedExport<N>...};
}
constexpr std::array<PackexFn, kExportSlots> kThunks = MakeThunks(std::make_index_sequence<kExportSlots>());

std::unique_ptr<PluginLibrary> Fail(std::string& error, std::string message) {
  error = std::move(message);
  return nullptr;
}

// PE header fields, by their offsets: in the DOS header, then from the PE signature.
constexpr std::size_t kDosPeOffset = 0x3C;        // where the PE signature is
constexpr std::size_t kPeMachineOffset = 4;       // IMAGE_FILE_HEADER.Machine
constexpr std::size_t kPeCharacteristics = 22;    // IMAGE_FILE_HEADER.Characteristics
constexpr std::size_t kPeHeaderBytes = 24;        // the signature and the file header
constexpr unsigned kMachineI386 = 0x014C;
constexpr unsigned kImageFileDll = 0x2000;

// An image's machine in words, for the ones a DLL is likely to be built for.
std::string PeMachine(unsigned machine, bool& wide) {
  wide = true;
  switch (machine) {
    case 0x8664: return "x64";
    case 0xAA64: return "ARM64";
    case 0x0200: return "IA-64";
    default: break;
  }
  wide = false;
  char text[32];
  std::snprintf(text, sizeof text, machine == 0x01C4 ? "ARM (0x%04x)" : "machine 0x%04x", machine);
  return text;
}

// Why the file at `path` cannot be a 32-bit x86 DLL, from its headers; empty when it may
// be one, and LoadLibrary is to judge. LoadLibrary says only "Bad EXE format" (error 193)
// of an empty file, a text file or a 64-bit DLL alike.
std::string NotAnX86Dll(const std::string& path) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  const auto read = [&](DWORD offset, unsigned char* into, DWORD bytes) {
    DWORD got = 0;
    return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                   ReadFile(file, into, bytes, &got, nullptr)
               ? got
               : 0;
  };
  std::string why;
  unsigned char dos[kDosPeOffset + 4] = {};
  unsigned char pe[kPeHeaderBytes] = {};
  const DWORD dosBytes = read(0, dos, sizeof dos);
  DWORD size = GetFileSize(file, nullptr);
  if (size == 0) {
    why = "an empty file";
  } else if (dosBytes < 2 || dos[0] != 'M' || dos[1] != 'Z') {
    why = dosBytes >= 4 && dos[0] == 0x7F && dos[1] == 'E' && dos[2] == 'L' && dos[3] == 'F'
              ? "not a PE file: an ELF file, a Linux library or program"
              : "not a PE file: it does not start with MZ";
  } else if (dosBytes < sizeof dos) {
    why = "not a PE file: cut short in its DOS header";
  } else {
    const DWORD at = static_cast<DWORD>(dos[kDosPeOffset] | (dos[kDosPeOffset + 1] << 8) |
                                        (dos[kDosPeOffset + 2] << 16) | (static_cast<DWORD>(dos[kDosPeOffset + 3]) << 24));
    if (read(at, pe, sizeof pe) < sizeof pe || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
      why = "not a PE file: an MZ file without a PE header";
    } else {
      const unsigned machine = static_cast<unsigned>(pe[kPeMachineOffset] | (pe[kPeMachineOffset + 1] << 8));
      const unsigned flags = static_cast<unsigned>(pe[kPeCharacteristics] | (pe[kPeCharacteristics + 1] << 8));
      bool wide = false;
      const std::string name = PeMachine(machine, wide);
      if (machine != kMachineI386) {
        why = std::string(wide ? "a 64-bit " : "a ") + ((flags & kImageFileDll) != 0 ? "DLL" : "PE file") + " for " +
              name + ": Orvane and this tool load 32-bit x86 DLLs only";
      } else if ((flags & kImageFileDll) == 0) {
        why = "a 32-bit x86 program, not a DLL";
      }
    }
  }
  CloseHandle(file);
  return why;
}

// The system's one-line message for `code`, with its number. Inserts are not filled in
// (no arguments are at hand), so a "%1" that stands for the file gets `path`.
std::string SystemMessage(DWORD code, const std::string& path) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length == 0 ? std::string() : Utf8(text, length);
  if (text != nullptr) LocalFree(text);
  message = message.substr(0, message.find_first_of("\r\n"));
  for (std::size_t at = message.find("%1"); at != std::string::npos; at = message.find("%1", at + path.size())) {
    message.replace(at, 2, path);
  }
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return (message.empty() ? std::string("error") : message) + ", error " + std::to_string(code);
}

}  // namespace

// The module LoadLibrary gave, and the thunk slot it took.
struct PluginLibrary::Loaded {
  HMODULE module = nullptr;
  std::size_t thunk = kExportSlots;

  ~Loaded() {
    FreeExportSlot(thunk);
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
  const std::string notOne = NotAnX86Dll(path);
  if (!notOne.empty()) return Fail(error, "not a loadable plug-in: " + path + " (" + notOne + ")");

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
    return Fail(error, "not a loadable plug-in: " + path + " (" + SystemMessage(loadError, path) + ")");
  }
  const auto symbol = reinterpret_cast<PackexFn>(reinterpret_cast<void*>(GetProcAddress(loaded->module, kExportName)));
  if (symbol == nullptr) return Fail(error, "no export " + std::string(kExportName) + " in " + path);

  const std::size_t thunk = TakeExportSlot(symbol);
  if (thunk == kExportSlots) return Fail(error, "not a loadable plug-in: " + path + " (too many DLLs open)");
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
