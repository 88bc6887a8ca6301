// The plug-in loader on Linux: dlopen and dlsym.
//
// As on Windows, every call of the export goes through a thunk that stands guard: the
// call is watched for its time (host/load/call_watch.h), and a fault signal raised on that
// thread while the call runs (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) is caught by a
// handler on an alternate signal stack, so that a stack overflow is caught too. The
// handler jumps back into the thunk, which throws PluginCrash naming the signal; the
// plug-in's own frames are abandoned, as they would be when the process died. A signal
// on a thread outside every guarded call goes to the handler that was there before
// (AddressSanitizer's, under ASan), so the host's own faults are still reported as such.
#include "host/load/plugin_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "host/load/call_watch.h"
#include "host/load/export_slots.h"

namespace orvane::sim {
namespace {

constexpr const char* kExportName = "OrvanePackex";


constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction g_previous[NSIG];

// What a guarded call left when a signal cut it short.
struct CallGuard {
  sigjmp_buf jump;
  CallGuard* outer = nullptr;  // a guarded call further up this thread's stack
  int signal = 0;
  int code = 0;                // si_code
  std::uintptr_t address = 0;  // si_addr
  std::uintptr_t ip = 0;       // where the instruction was
  std::uintptr_t sp = 0;       // the stack pointer then
};

thread_local CallGuard* t_guard = nullptr;

void OnSignal(int signal, siginfo_t* info, void* context) {
  CallGuard* guard = t_guard;
  if (guard == nullptr) {
    // Not the plug-in's call: the handler before this one takes it. A fault comes back
    // when the instruction runs again; a trap does not, so it is raised anew.
    sigaction(signal, &g_previous[signal], nullptr);
    if (signal == SIGTRAP) raise(signal);
    return;
  }
  guard->signal = signal;
  guard->code = info->si_code;
  guard->address = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__i386__)
  const auto* registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  guard->ip = static_cast<std::uintptr_t>(registers[REG_EIP]);
  guard->sp = static_cast<std::uintptr_t>(registers[REG_ESP]);
#else
  (void)context;
#endif
  siglongjmp(guard->jump, 1);
}

void InstallHandlersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kGuardedSignals) sigaction(signal, &action, &g_previous[signal]);
  });
}

// A stack overflow can only be handled on another stack. Threads that AddressSanitizer
// knows have one already; any other thread gets one of its own, given back at its exit.
class AlternateStack {
 public:
  void EnsureOne() {
    if (memory_ != nullptr) return;
    stack_t current {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    constexpr std::size_t kBytes = 64 * 1024;
    memory_ = std::malloc(kBytes);
    if (memory_ == nullptr) return;
    stack_t mine {};
    mine.ss_sp = memory_;
    mine.ss_size = kBytes;
    if (sigaltstack(&mine, nullptr) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~AlternateStack() {
    if (memory_ == nullptr) return;
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory_);
  }

 private:
  void* memory_ = nullptr;
};

thread_local AlternateStack t_alternateStack;

std::string Hex(std::uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// "liborvane_adapters.so+0x1a2b", or the bare address outside every library.
std::string Where(std::uintptr_t address) {
  Dl_info info {};
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    return Hex(address);
  }
  std::string name = info.dli_fname;
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name + "+" + Hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

std::string Describe(const CallGuard& guard, std::int32_t selector, const std::string& start) {
  std::string what;
  // si_code 0 or below: the signal was sent (raise, kill), not raised by an instruction.
  if (guard.code <= 0) {
    what = std::string("signal ") + (guard.signal == SIGSEGV ? "SIGSEGV" : guard.signal == SIGBUS ? "SIGBUS"
                                     : guard.signal == SIGILL ? "SIGILL" : guard.signal == SIGFPE ? "SIGFPE"
                                     : "SIGTRAP") + " sent by the process to itself";
    return "the plug-in's call of " + CallName(selector, start) + " crashed: " + what + ", instruction at " +
           Where(guard.ip);
  }
  switch (guard.signal) {
    case SIGSEGV: {
      // A fault within a page or so under the stack pointer is the stack running out.
      const bool overflow = guard.sp != 0 && guard.address + 65536 >= guard.sp && guard.address <= guard.sp + 256;
      what = std::string(overflow ? "stack overflow" : "segmentation fault") + " (SIGSEGV) at address " +
             Hex(guard.address);
      break;
    }
    case SIGBUS: what = "bus error (SIGBUS) at address " + Hex(guard.address); break;
    case SIGILL: what = "illegal instruction (SIGILL)"; break;
    case SIGFPE: what = std::string(guard.code == FPE_INTDIV ? "integer division by zero" : "arithmetic fault") + " (SIGFPE)"; break;
    case SIGTRAP: what = "breakpoint or trap (SIGTRAP)"; break;
    default: what = "signal " + std::to_string(guard.signal); break;
  }
  return "the plug-in's call of " + CallName(selector, start) + " crashed: " + what + ", instruction at " +
         Where(guard.ip);
}

template <std::size_t N>
void ORVANE_STDCALL GuardedExport(std::int32_t selector, std::uint32_t data, std::uint32_t unused,
                                  std::uint32_t result) {
  WatchedCall watched(selector);
  const int hostDepth = HostDepth();
  t_alternateStack.EnsureOne();
  CallGuard guard;
  guard.outer = t_guard;
  t_guard = &guard;
  // Read through after a jump back: the handler wrote the guard behind the compiler's back.
  CallGuard* volatile self = &guard;
  if (sigsetjmp(guard.jump, 1) == 0) {
    g_slotExports[N](selector, data, unused, result);
    t_guard = guard.outer;
    return;
  }
  // Back from the handler, with the signal mask of the call's start.
  const CallGuard& left = *self;
  t_guard = left.outer;
  RestoreHostDepth(hostDepth);
  throw PluginCrash(Describe(left, selector, CurrentStart()));
}

template <std::size_t... N>
constexpr std::array<PackexFn, sizeof...(N)> MakeThunks(std::index_sequence<N...>) {
  return {&GuardedExport<N>...};
}
constexpr std::array<PackexFn, kExportSlots> kThunks = MakeThunks(std::make_index_sequence<kExportSlots>());

// dlerror's messages can run over several lines; the tool promises one.
std::string FirstLine(const char* text) {
  std::string s = text == nullptr ? "unknown reason" : text;
  const std::size_t end = s.find('\n');
  return end == std::string::npos ? s : s.substr(0, end);
}

// ELF header fields, by their offsets in the file.
constexpr std::size_t kElfClassOffset = 4;     // 1: 32-bit, 2: 64-bit
constexpr std::size_t kElfTypeOffset = 16;     // 3: a shared object
constexpr std::size_t kElfMachineOffset = 18;  // 3: i386
constexpr std::size_t kElfHeaderBytes = 20;
constexpr unsigned kElfMachineI386 = 3;
constexpr unsigned kElfTypeShared = 3;

// An ELF machine number in words, for the ones a plug-in file is likely to be built for.
std::string ElfMachine(unsigned machine) {
  switch (machine) {
    case 3: return "i386";
    case 40: return "ARM";
    case 62: return "x86-64";
    case 183: return "AArch64";
    default: return "machine " + std::to_string(machine);
  }
}

// Why the file at `path` cannot be an i386 shared object, from its first bytes; empty
// when it may be one, and dlopen is to judge. dlopen would only say "invalid ELF header"
// of a DLL or a text file, or "wrong ELF class" of a 64-bit library.
std::string NotASharedObject(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[kElfHeaderBytes] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (!in && got == 0) return in.eof() ? "an empty file" : std::string();
  if (got >= 2 && head[0] == 'M' && head[1] == 'Z') {
    return "a Windows DLL: the Linux tool loads shared objects only; run the DLL with the Windows tool, "
           "scripts/wine32 build/win32-wine/bin/orvane-adapters.exe, or scripts/run-main.sh";
  }
  if (got < 4 || std::memcmp(head, "\x7f" "ELF", 4) != 0) return "not an ELF file";
  if (got < kElfHeaderBytes) return "an ELF file cut short";
  const unsigned machine = static_cast<unsigned>(head[kElfMachineOffset] | (head[kElfMachineOffset + 1] << 8));
  if (head[kElfClassOffset] == 2) {
    return "a 64-bit ELF file (" + ElfMachine(machine) + "): the plug-in is an i386 shared object";
  }
  if (machine != kElfMachineI386) {
    return "an ELF file for " + ElfMachine(machine) + ": the plug-in is an i386 shared object";
  }
  const unsigned type = static_cast<unsigned>(head[kElfTypeOffset] | (head[kElfTypeOffset + 1] << 8));
  if (type != kElfTypeShared) return "an i386 ELF file that is not a shared object";
  return std::string();
}

std::unique_ptr<PluginLibrary> Fail(std::string& error, std::string message) {
  error = std::move(message);
  return nullptr;
}

}  // namespace

// The library dlopen gave, and the thunk slot it took.
struct PluginLibrary::Loaded {
  void* library = nullptr;
  std::size_t thunk = kExportSlots;

  ~Loaded() {
    FreeExportSlot(thunk);
    if (library != nullptr) ::dlclose(library);
  }
};

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  HostSideScope scope;
  InstallHandlersOnce();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return Fail(error, "plug-in not found: " + path);
  if (!S_ISREG(info.st_mode)) return Fail(error, "not a loadable plug-in: " + path + " (not a regular file)");
  const std::string notOne = NotASharedObject(path);
  if (!notOne.empty()) return Fail(error, "not a loadable plug-in: " + path + " (" + notOne + ")");

  // A name without a slash would make the loader search the library path instead of
  // opening the file that was named.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
  ::dlerror();
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(error, "not a loadable plug-in: " + path + " (" + FirstLine(::dlerror()) + ")");
  ::dlerror();
  void* symbol = ::dlsym(library, kExportName);
  if (symbol == nullptr) {
    ::dlclose(library);
    return Fail(error, "no export " + std::string(kExportName) + " in " + path);
  }
  auto loaded = std::make_unique<Loaded>();
  loaded->library = library;
  const std::size_t thunk = TakeExportSlot(reinterpret_cast<PackexFn>(symbol));
  if (thunk == kExportSlots) return Fail(error, "not a loadable plug-in: " + path + " (too many plug-ins open)");
  loaded->thunk = thunk;
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(std::move(loaded), kThunks[thunk], path));
}

PluginLibrary::PluginLibrary(std::unique_ptr<Loaded> loaded, PackexFn entry, std::string path)
    : loaded_(std::move(loaded)), entry_(entry), path_(std::move(path)) {}

PluginLibrary::~PluginLibrary() {
  HostSideScope scope;
  loaded_.reset();
}

void* PluginLibrary::Module() const { return nullptr; }

}  // namespace orvane::sim
