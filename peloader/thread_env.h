#pragma once
// What a Windows DLL expects to find through %fs on every thread that runs its code: a
// thread environment block (TEB) of its own. Linux code on i386 keeps its own thread data
// behind %gs, so %fs is free to point at the TEB for good once a thread has one.
#include <cstddef>
#include <cstdint>

namespace orvane::pe {

// TEB fields that the DLL's runtime may read. The rest of the block stays zero.
constexpr std::size_t kTebExceptionList = 0x00;  // end of the SEH chain: 0xFFFFFFFF
constexpr std::size_t kTebStackBase = 0x04;
constexpr std::size_t kTebStackLimit = 0x08;
constexpr std::size_t kTebSelf = 0x18;           // read at load through fs:[0x18]
constexpr std::size_t kTebProcessId = 0x20;
constexpr std::size_t kTebThreadId = 0x24;
constexpr std::size_t kTebTlsPointer = 0x2C;     // array of the modules' native TLS blocks
constexpr std::size_t kTebPeb = 0x30;
constexpr std::size_t kTebLastError = 0x34;
constexpr std::size_t kTebBytes = 0x1000;
static_assert(kTebLastError + 4 <= kTebBytes, "TEB fields fit the block");

constexpr std::size_t kPebBytes = 0x1000;
// Modules loaded at once; also the size of each thread's native TLS pointer array.
constexpr std::size_t kMaxModules = 64;
// TlsAlloc indexes: the 64 of the TEB plus the 1024 of its expansion, as Windows has.
constexpr std::size_t kTlsSlotCount = 1088;

struct ThreadEnv {
  unsigned char* teb = nullptr;       // kTebBytes, zeroed, %fs base
  std::uint16_t selector = 0;         // the value loaded into %fs
  unsigned ldtEntry = 0;
  std::uint32_t threadId = 0;
  int crtErrno = 0;                   // what msvcrt's _errno points at
  // Native TLS blocks by module slot; the TEB's TLS pointer holds this array's address.
  std::uint32_t tlsBlocks[kMaxModules] = {};
  // For each module slot, the load generation this thread was attached to (0: none).
  std::uint32_t attached[kMaxModules] = {};
  std::uint32_t tlsSlots[kTlsSlotCount] = {};
};

// The calling thread's environment, made on first use (TEB, LDT entry, %fs loaded). Ends
// the process with a message when the system refuses an LDT entry.
ThreadEnv& CurrentThreadEnv();
// The calling thread's environment if it has one, else null.
ThreadEnv* ExistingThreadEnv();
// Loads %fs with the calling thread's TEB selector again, in case anything reset it.
void LoadThreadSegment(const ThreadEnv& env);
// The one process environment block that every TEB points to (zeroed).
unsigned char* ProcessEnvironmentBlock();

// Every thread environment alive right now, for unloading: calls `visit` for each under
// the loader lock.
void ForEachThreadEnv(void (*visit)(ThreadEnv& env, void* context), void* context);

// The loader lock: held while modules load and unload and while threads attach and
// detach, as Windows holds its own around every entry-point call. Recursive.
void LockLoader();
void UnlockLoader();
class LoaderLock {
 public:
  LoaderLock() { LockLoader(); }
  ~LoaderLock() { UnlockLoader(); }
  LoaderLock(const LoaderLock&) = delete;
  LoaderLock& operator=(const LoaderLock&) = delete;
};

// Runs the thread-detach notifications of every module the exiting thread attached to and
// frees its native TLS blocks; defined with the modules, called as a thread ends.
void DetachExitingThread(ThreadEnv& env);

// Ends the process with "peloader: <what>" on stderr; for states that must never go on.
[[noreturn]] void Fatal(const char* what, const char* detail = nullptr);

}  // namespace orvane::pe
