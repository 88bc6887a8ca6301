// KERNEL32.dll as far as the product DLL's runtime uses it: thread and TLS bookkeeping,
// critical sections, events and semaphores, the last error, and the UTF-8 conversion (the
// Linux stand-in).
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plugin/hostapi/byte_io.h"
#include "peloader/pe_module.h"
#include "peloader/stubs.h"
#include "peloader/thread_env.h"
#include "plugin/system/system_api.h"

namespace orvane::pe {
namespace {

using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using HANDLE = void*;

constexpr const char* kDll = "KERNEL32.dll";

constexpr DWORD kErrorSuccess = 0;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorTooManyPosts = 298;
constexpr DWORD kTlsOutOfIndexes = 0xFFFFFFFF;
constexpr DWORD kInfinite = 0xFFFFFFFF;
constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 258;
constexpr DWORD kWaitFailed = 0xFFFFFFFF;
constexpr int kThreadPriorityNormal = 0;
constexpr int kThreadPriorityErrorReturn = 0x7FFFFFFF;

// Windows' pseudo handles, 0xFFFFFFFF and 0xFFFFFFFE here. They have no slot in g_handles and
// SlotOf rejects both (neither is a multiple of 4), so functions that accept them must compare
// before looking up a slot.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// The last error lives in the calling thread's TEB, where GetLastError reads it back, so one
// thread's failure does not overwrite another's code.
void SetError(DWORD code) { StoreAt(CurrentThreadEnv().teb, kTebLastError, code); }

// Handles: events and semaphores, which the DLL's threading runtime waits on when two
// threads contend for one of its locks, and duplicated thread handles, which it only
// holds. One lock and one condition for all of them: waits are rare and short.
enum class HandleKind : unsigned char { Free, Event, Semaphore, Thread };
// One entry of the handle table; `kind` decides which of the other fields count. A default-built
// slot is Free, so assigning HandleSlot{} both releases an entry and wipes its old state.
struct HandleSlot {
  HandleKind kind = HandleKind::Free;
  bool manualReset = false;  // events
  bool signalled = false;    // events
  std::int32_t count = 0;    // semaphores
  std::int32_t maximum = 0;  // semaphores
};
constexpr std::size_t kMaxHandles = 4096;
constexpr std::uint32_t kFirstHandle = 0x100;  // multiples of 4, as Windows hands them out
// One past the last valid index, so it cannot be mistaken for a real slot.
constexpr std::size_t kNoSlot = kMaxHandles;
HandleSlot g_handles[kMaxHandles] = {};
pthread_mutex_t g_handleLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_handleSignal = PTHREAD_COND_INITIALIZER;

// Holds g_handleLock for a scope, so that the early returns below release it too. It guards every
// read and write of g_handles.
class HandleLock {
 public:
  HandleLock() { pthread_mutex_lock(&g_handleLock); }
  ~HandleLock() { pthread_mutex_unlock(&g_handleLock); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;
};

// Call with the handle lock held.
HANDLE NewHandle(const HandleSlot& state) {
  // Takes the lowest free slot, so the value of a closed handle is handed out again by a later
  // creation. A full table stops the process instead of returning an error to the DLL.
  std::size_t i = 0;
  while (i < kMaxHandles && g_handles[i].kind != HandleKind::Free) ++i;
  if (i == kMaxHandles) Fatal("the DLL holds more handles than the loader keeps");
  g_handles[i] = state;
  // Slot 0 becomes 0x100 and slot 3 becomes 0x10C. No slot yields null, which leaves null free to
  // mean failure in CreateSemaphoreA.
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(kFirstHandle + 4 * i));
}

// The slot of a live handle, or kNoSlot. Call with the handle lock held.
std::size_t SlotOf(HANDLE handle) {
  const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
  // Undoes NewHandle's arithmetic: 0x10C gives (0x10C - 0x100) / 4 = 3, while 0x10E leaves a
  // remainder of 2 and is refused. A well-formed value whose slot is Free is refused as well,
  // which is how a closed handle is noticed.
  if (value < kFirstHandle || (value - kFirstHandle) % 4 != 0) return kNoSlot;
  const std::size_t i = (value - kFirstHandle) / 4;
  return i < kMaxHandles && g_handles[i].kind != HandleKind::Free ? i : kNoSlot;
}

// CRITICAL_SECTION, 24 bytes in a 32-bit process. The loader keeps a recursive mutex of
// its own behind DebugInfo and maintains the fields that code may look at.
constexpr std::size_t kCsDebugInfo = 0;
constexpr std::size_t kCsLockCount = 4;
constexpr std::size_t kCsRecursionCount = 8;
constexpr std::size_t kCsOwningThread = 12;
constexpr std::size_t kCsBytes = 24;

// Fetches the mutex that InitializeCriticalSection stored in the section. Null means the memory is
// still zero, either because it was never initialised or because DeleteCriticalSection cleared it,
// and both stop here.
pthread_mutex_t* CsMutex(void* section) {
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(
      static_cast<std::uintptr_t>(LoadAt<std::uint32_t>(section, kCsDebugInfo)));
  if (mutex == nullptr) Fatal("the DLL used a critical section it never initialised");
  return mutex;
}

// Vectored exception handlers are recorded but never called: the DLL unwinds with DWARF
// tables, and a hardware fault ends this process as a signal.
constexpr std::size_t kMaxVectoredHandlers = 16;
void* g_vectoredHandlers[kMaxVectoredHandlers] = {};
pthread_mutex_t g_vectoredLock = PTHREAD_MUTEX_INITIALIZER;

// TlsAlloc indexes are process-wide, their values per thread.
bool g_tlsUsed[kTlsSlotCount] = {};

// Callback for ForEachThreadEnv. `context` points to the index, a local or parameter of TlsAlloc
// or TlsFree, so it is valid only while that call runs.
void ClearTlsSlot(ThreadEnv& env, void* context) { env.tlsSlots[*static_cast<DWORD*>(context)] = 0; }

// --- The provided functions ------------------------------------------------------------

void* ORVANE_WINAPI AddVectoredExceptionHandler(ULONG /*first*/, void* handler) {
  pthread_mutex_lock(&g_vectoredLock);
  for (void*& slot : g_vectoredHandlers) {
    if (slot == nullptr) {
      slot = handler;
      pthread_mutex_unlock(&g_vectoredLock);
      // The address of the array element serves as the handle, so nothing has to be allocated and
      // RemoveVectoredExceptionHandler can find the entry by comparing addresses.
      return &slot;
    }
  }
  pthread_mutex_unlock(&g_vectoredLock);
  Fatal("too many vectored exception handlers");
}

ULONG ORVANE_WINAPI RemoveVectoredExceptionHandler(void* handle) {
  pthread_mutex_lock(&g_vectoredLock);
  for (void*& slot : g_vectoredHandlers) {
    // The handle is only compared, not dereferenced, so a foreign pointer simply matches nothing.
    // The null test makes a second removal of the same handle return 0.
    if (&slot == handle && slot != nullptr) {
      slot = nullptr;
      pthread_mutex_unlock(&g_vectoredLock);
      return 1;
    }
  }
  pthread_mutex_unlock(&g_vectoredLock);
  return 0;
}

HANDLE ORVANE_WINAPI CreateEventA(void* /*attributes*/, BOOL manualReset, BOOL initialState, const char* name) {
  // A slot keeps no name, so a second creation by the same name could not be led to the same
  // object.
  if (name != nullptr) Fatal("CreateEventA of a named event is not provided", name);
  HandleSlot event;
  event.kind = HandleKind::Event;
  event.manualReset = manualReset != 0;
  event.signalled = initialState != 0;
  HandleLock lock;
  return NewHandle(event);
}

HANDLE ORVANE_WINAPI CreateSemaphoreA(void* /*attributes*/, std::int32_t initial, std::int32_t maximum,
                                      const char* name) {
  if (name != nullptr) Fatal("CreateSemaphoreA of a named semaphore is not provided", name);
  // Establishes 0 <= count <= maximum, which ReleaseSemaphore's subtraction relies on. An initial
  // count of 3 with a maximum of 2 is refused with error 87.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  HandleSlot semaphore;
  semaphore.kind = HandleKind::Semaphore;
  semaphore.count = initial;
  semaphore.maximum = maximum;
  HandleLock lock;
  return NewHandle(semaphore);
}

BOOL ORVANE_WINAPI CloseHandle(HANDLE handle) {
  // The pseudo handles own no slot, so closing them succeeds and changes nothing.
  if (handle == kCurrentProcess || handle == kCurrentThread) return 1;
  std::size_t slot = kNoSlot;
  {
    HandleLock lock;
    slot = SlotOf(handle);
    if (slot != kNoSlot) g_handles[slot] = HandleSlot{};
  }
  if (slot == kNoSlot) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  return 1;
}

BOOL ORVANE_WINAPI DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                                   DWORD /*access*/, BOOL /*inherit*/, DWORD /*options*/) {
  if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
    Fatal("DuplicateHandle across processes is not provided");
  }
  if (target == nullptr) Fatal("DuplicateHandle without a target is not provided");
  HandleLock lock;
  // The new slot records only that it stands for a thread, not which one. That is enough for
  // GetThreadPriority and CloseHandle, the calls that accept it afterwards besides another
  // duplication.
  if (source == kCurrentThread) {
    HandleSlot thread;
    thread.kind = HandleKind::Thread;
    *target = NewHandle(thread);
    return 1;
  }
  // A duplicate of an event or a semaphore would have to share its state.
  const std::size_t slot = SlotOf(source);
  if (slot == kNoSlot) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  // A thread slot has no changing state, so a copy in a slot of its own is a full duplicate, and
  // each of the two is closed separately.
  if (g_handles[slot].kind != HandleKind::Thread) Fatal("DuplicateHandle of an event or semaphore is not provided");
  *target = NewHandle(g_handles[slot]);
  return 1;
}

// Events and semaphores; a thread handle would need the thread's end, which is not kept.
DWORD ORVANE_WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // The deadline is an absolute time worked out once before the loop, so being woken for another
  // object does not lengthen the wait. It uses CLOCK_REALTIME because a condition variable with
  // default attributes measures its timeouts on that clock.
  timespec deadline{};
  if (milliseconds != kInfinite) {
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // pthread_cond_timedwait rejects a nanosecond field of a full second or more, so the excess is
    // carried. A wait of 2500 ms begun at 700,000,000 ns adds 2 s and 500,000,000 ns, and the sum
    // of 1,200,000,000 becomes one more second and 200,000,000 ns. The largest sum, just under
    // 2,000,000,000, still fits a 32-bit long.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  HandleLock lock;
  for (;;) {
    // The handle is looked up afresh on every pass, because the lock is released during the wait
    // and another thread may have closed the handle meanwhile. The object's state is tested under
    // the same lock, so a release or set cannot slip in between the test and the sleep.
    const std::size_t slot = SlotOf(handle);
    if (slot == kNoSlot) {
      SetError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    HandleSlot& object = g_handles[slot];
    if (object.kind == HandleKind::Thread) Fatal("WaitForSingleObject on a thread is not provided");
    if (object.kind == HandleKind::Semaphore && object.count > 0) {
      --object.count;
      return kWaitObject0;
    }
    if (object.kind == HandleKind::Event && object.signalled) {
      // An auto-reset event is consumed by the thread that sees it first. SetEvent wakes all
      // sleepers, but the next one to get the lock finds the signal gone and goes back to waiting.
      // A manual-reset event stays set and lets them all through.
      if (!object.manualReset) object.signalled = false;
      return kWaitObject0;
    }
    // A timeout of 0 is a poll. It comes after the state tests, so an object that is ready is
    // still taken.
    if (milliseconds == 0) return kWaitTimeout;
    if (milliseconds == kInfinite) {
      // Both kinds of wait give up g_handleLock while asleep and hold it again on return, so the
      // loop may read the slot at once and HandleLock's destructor has a held mutex to release. A
      // wake-up without a timeout proves nothing about this object, hence the next pass.
      pthread_cond_wait(&g_handleSignal, &g_handleLock);
    } else if (pthread_cond_timedwait(&g_handleSignal, &g_handleLock, &deadline) == ETIMEDOUT) {
      return kWaitTimeout;
    }
  }
}

BOOL ORVANE_WINAPI ReleaseSemaphore(HANDLE handle, std::int32_t count, std::int32_t* previous) {
  HandleLock lock;
  const std::size_t slot = SlotOf(handle);
  if (slot == kNoSlot || g_handles[slot].kind != HandleKind::Semaphore) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  HandleSlot& semaphore = g_handles[slot];
  // Compares with the room left, because adding first could overflow: with a maximum of 0x7FFFFFFF
  // and a count of 1, releasing 0x7FFFFFFF more exceeds the room of 0x7FFFFFFE and is refused. A
  // refused release adds nothing, not even the part that would fit.
  if (count <= 0 || count > semaphore.maximum - semaphore.count) {
    SetError(count <= 0 ? kErrorInvalidParameter : kErrorTooManyPosts);
    return 0;
  }
  if (previous != nullptr) *previous = semaphore.count;
  semaphore.count += count;
  // All waiters must be woken, since they share one condition. Waking a single thread might pick
  // one that waits for a different object, and the one this release is meant for would sleep on.
  pthread_cond_broadcast(&g_handleSignal);
  return 1;
}

// Common body of SetEvent and ResetEvent. The signal is a flag and not a count, so setting an
// event twice before anyone waits lets only one waiter through if it is auto-reset.
BOOL SetEventState(HANDLE handle, bool signalled) {
  HandleLock lock;
  const std::size_t slot = SlotOf(handle);
  if (slot == kNoSlot || g_handles[slot].kind != HandleKind::Event) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  g_handles[slot].signalled = signalled;
  // Clearing an event cannot make any waiter ready, so only setting it wakes them.
  if (signalled) pthread_cond_broadcast(&g_handleSignal);
  return 1;
}

BOOL ORVANE_WINAPI SetEvent(HANDLE handle) { return SetEventState(handle, true); }
BOOL ORVANE_WINAPI ResetEvent(HANDLE handle) { return SetEventState(handle, false); }

HANDLE ORVANE_WINAPI GetCurrentProcess() { return kCurrentProcess; }
HANDLE ORVANE_WINAPI GetCurrentThread() { return kCurrentThread; }
DWORD ORVANE_WINAPI GetCurrentThreadId() { return CurrentThreadEnv().threadId; }

// No priority is kept, so the current thread and any live duplicated thread handle answer normal.
// An event, a semaphore or a closed handle gets the error value, which is distinct from the normal
// priority of 0.
int ORVANE_WINAPI GetThreadPriority(HANDLE thread) {
  if (thread == kCurrentThread) return kThreadPriorityNormal;
  bool isThread = false;
  {
    HandleLock lock;
    const std::size_t slot = SlotOf(thread);
    isThread = slot != kNoSlot && g_handles[slot].kind == HandleKind::Thread;
  }
  if (isThread) return kThreadPriorityNormal;
  SetError(kErrorInvalidHandle);
  return kThreadPriorityErrorReturn;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, by hand, so the result does not depend on the process's locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The runtime only asks whether a DLL of its own family is loaded, which it never is here.
// A DLL this loader has loaded is answered with its base. The program itself and the
// system DLLs have no image here, so a question about them stops.
HANDLE ORVANE_WINAPI GetModuleHandleA(const char* name) {
  if (name == nullptr) Fatal("GetModuleHandleA(NULL) is not provided");
  // Loaded modules are asked before the stub tables, so a loaded DLL that shares a system DLL's
  // name is answered with its base and does not stop the process.
  if (const std::uint32_t base = LoadedModuleBase(name)) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(base));
  }
  std::size_t count = 0;
  const StubLibrary* const* libraries = StubLibraries(count);
  const std::string_view asked(name);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view dll = libraries[i]->dllName;
    // For "KERNEL32.dll" the stem is "KERNEL32", so both "kernel32.dll" and "kernel32" count as
    // the system DLL. Cutting four characters relies on every stub library's name ending in a
    // three-letter extension, so a new table must keep to that.
    const std::string_view stem = dll.substr(0, dll.size() - 4);  // without ".dll"
    if (EqualsIgnoringCase(asked, dll) || EqualsIgnoringCase(asked, stem)) {
      Fatal("GetModuleHandleA of a system DLL is not provided", name);
    }
  }
  SetError(kErrorModNotFound);
  return nullptr;
}

DWORD ORVANE_WINAPI GetLastError() { return LoadAt<DWORD>(CurrentThreadEnv().teb, kTebLastError); }
void ORVANE_WINAPI SetLastError(DWORD code) { SetError(code); }

void ORVANE_WINAPI InitializeCriticalSection(void* section) {
  // The mutex goes on the heap because the 24 bytes of the section itself have to hold the Windows
  // fields. DeleteCriticalSection frees it.
  auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (mutex == nullptr) Fatal("out of memory for a critical section");
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Windows lets the owning thread enter a critical section again, which would deadlock on a
  // default mutex.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  std::memset(section, 0, kCsBytes);
  // In this 32-bit process the pointer fits the 4-byte field exactly. The store has to follow the
  // memset, which would otherwise erase it.
  StoreAt(section, kCsDebugInfo, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mutex)));
  // -1 is the Windows value for a section nobody holds. EnterCriticalSection and
  // LeaveCriticalSection do not update this field.
  StoreAt(section, kCsLockCount, std::int32_t{-1});
}

void ORVANE_WINAPI EnterCriticalSection(void* section) {
  pthread_mutex_lock(CsMutex(section));
  // The fields change only once the mutex is held, so two entering threads cannot mix their
  // updates. The count is 1 after the first entry and 2 after a nested one.
  StoreAt(section, kCsRecursionCount, LoadAt<std::int32_t>(section, kCsRecursionCount) + 1);
  StoreAt(section, kCsOwningThread, CurrentThreadEnv().threadId);
}

void ORVANE_WINAPI LeaveCriticalSection(void* section) {
  pthread_mutex_t* mutex = CsMutex(section);
  const std::int32_t depth = LoadAt<std::int32_t>(section, kCsRecursionCount) - 1;
  if (depth < 0) Fatal("the DLL left a critical section it did not hold");
  // The fields are brought up to date before the unlock, because another thread may enter right
  // after it and write its own values. Leaving at a count of 2 stores 1 and keeps the owner;
  // leaving at 1 stores 0 and clears it.
  StoreAt(section, kCsRecursionCount, depth);
  if (depth == 0) StoreAt(section, kCsOwningThread, std::uint32_t{0});
  pthread_mutex_unlock(mutex);
}

void ORVANE_WINAPI DeleteCriticalSection(void* section) {
  pthread_mutex_t* mutex = CsMutex(section);
  pthread_mutex_destroy(mutex);
  std::free(mutex);
  // Zeroing the section drops the pointer to the freed mutex, so a later enter or leave stops in
  // CsMutex unless the memory has been reused.
  std::memset(section, 0, kCsBytes);
}

DWORD ORVANE_WINAPI TlsAlloc() {
  // Held across both the search and the clearing, so two threads cannot claim the same index and
  // TlsIndexInUse does not see a change halfway.
  LoaderLock lock;
  for (DWORD i = 0; i < kTlsSlotCount; ++i) {
    if (!g_tlsUsed[i]) {
      g_tlsUsed[i] = true;
      // A new index reads as 0 on every thread.
      ForEachThreadEnv(ClearTlsSlot, &i);
      return i;
    }
  }
  return kTlsOutOfIndexes;
}

// Windows zeroes the index's value on every thread, so that whoever takes it next starts
// from 0 everywhere; an index not handed out fails.
BOOL ORVANE_WINAPI TlsFree(DWORD index) {
  LoaderLock lock;
  // The range test must come first, as it keeps the second test from reading past the end of
  // g_tlsUsed.
  if (index >= kTlsSlotCount || !g_tlsUsed[index]) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  g_tlsUsed[index] = false;
  ForEachThreadEnv(ClearTlsSlot, &index);
  return 1;
}

void* ORVANE_WINAPI TlsGetValue(DWORD index) {
  ThreadEnv& env = CurrentThreadEnv();
  // Only the range is checked, not whether TlsAlloc handed the index out, and the loader lock is
  // not taken. TlsSetValue works the same way.
  if (index >= kTlsSlotCount) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  // Windows clears the last error here, and callers rely on it to tell a stored 0 apart.
  SetError(kErrorSuccess);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(env.tlsSlots[index]));
}

BOOL ORVANE_WINAPI TlsSetValue(DWORD index, void* value) {
  ThreadEnv& env = CurrentThreadEnv();
  if (index >= kTlsSlotCount) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  env.tlsSlots[index] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
  return 1;
}

// The Linux stand-in, which knows UTF-8 and nothing else; anything else the DLL might ask
// would get a wrong answer, so it stops instead.
int ORVANE_WINAPI MultiByteToWideChar(std::uint32_t codePage, DWORD flags, const char* source, int sourceBytes,
                                      char16_t* destination, int capacity) {
  if (codePage != CP_UTF8) Fatal("MultiByteToWideChar is provided for CP_UTF8 only");
  if (flags != 0) Fatal("MultiByteToWideChar is provided for flags 0 only");
  if (sourceBytes < 0) Fatal("MultiByteToWideChar of a NUL-terminated source is not provided");
  // These come back to the DLL as error 87, unlike the requests above, which stop the process.
  if (sourceBytes == 0 || source == nullptr || capacity < 0) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  // The qualification matters: inside this namespace the bare name would find this very function
  // and call it without end.
  const int units = orvane::MultiByteToWideChar(CP_UTF8, 0, source, sourceBytes, destination, capacity);
  // The source is not empty at this point, so 0 units despite room in the destination is reported
  // as a buffer that is too small. With a capacity of 0 the last error is left alone.
  if (units == 0 && capacity > 0) SetError(kErrorInsufficientBuffer);
  return units;
}

// --- Bound, not provided ----------------------------------------------------------------

#define ORVANE_KERNEL32_UNPROVIDED(X)                                                                      \
  X(FreeLibrary) X(GetCurrentProcessId) X(GetHandleInformation) X(GetModuleHandleW) X(GetProcAddress)      \
  X(GetProcessAffinityMask) X(GetSystemTimeAsFileTime) X(GetThreadContext) X(GetTickCount64)               \
  X(IsDBCSLeadByteEx) X(IsDebuggerPresent) X(LoadLibraryA) X(LoadLibraryW) X(OpenProcess)                  \
  X(OutputDebugStringA) X(RaiseException) X(ResumeThread) X(SetProcessAffinityMask) X(SetThreadContext)   \
  X(SetThreadPriority) X(Sleep) X(SuspendThread) X(TryEnterCriticalSection) X(VirtualProtect)             \
  X(VirtualQuery) X(WaitForMultipleObjects) X(WideCharToMultiByte)

// The name list is expanded twice, here into one aborting function per name and in kStubs into one
// row per name, so adding a name there is enough for both. These functions take no arguments and
// do not return, so the caller's calling convention does not matter. FindStub takes the first
// match and the provided rows come first, so a name found in both places would resolve to the
// provided one.
#define ORVANE_DEFINE(name) ORVANE_DEFINE_UNPROVIDED(kDll, name)
ORVANE_KERNEL32_UNPROVIDED(ORVANE_DEFINE)
#undef ORVANE_DEFINE

const Stub kStubs[] = {
    ORVANE_STDCALL_STUB("AddVectoredExceptionHandler", AddVectoredExceptionHandler),
    ORVANE_STDCALL_STUB("CloseHandle", CloseHandle),
    ORVANE_STDCALL_STUB("CreateEventA", CreateEventA),
    ORVANE_STDCALL_STUB("CreateSemaphoreA", CreateSemaphoreA),
    ORVANE_STDCALL_STUB("DeleteCriticalSection", DeleteCriticalSection),
    ORVANE_STDCALL_STUB("DuplicateHandle", DuplicateHandle),
    ORVANE_STDCALL_STUB("EnterCriticalSection", EnterCriticalSection),
    ORVANE_STDCALL_STUB("GetCurrentProcess", GetCurrentProcess),
    ORVANE_STDCALL_STUB("GetCurrentThread", GetCurrentThread),
    ORVANE_STDCALL_STUB("GetCurrentThreadId", GetCurrentThreadId),
    ORVANE_STDCALL_STUB("GetLastError", GetLastError),
    ORVANE_STDCALL_STUB("GetModuleHandleA", GetModuleHandleA),
    ORVANE_STDCALL_STUB("GetThreadPriority", GetThreadPriority),
    ORVANE_STDCALL_STUB("InitializeCriticalSection", InitializeCriticalSection),
    ORVANE_STDCALL_STUB("LeaveCriticalSection", LeaveCriticalSection),
    ORVANE_STDCALL_STUB("MultiByteToWideChar", MultiByteToWideChar),
    ORVANE_STDCALL_STUB("ReleaseSemaphore", ReleaseSemaphore),
    ORVANE_STDCALL_STUB("RemoveVectoredExceptionHandler", RemoveVectoredExceptionHandler),
    ORVANE_STDCALL_STUB("ResetEvent", ResetEvent),
    ORVANE_STDCALL_STUB("SetEvent", SetEvent),
    ORVANE_STDCALL_STUB("SetLastError", SetLastError),
    ORVANE_STDCALL_STUB("TlsAlloc", TlsAlloc),
    ORVANE_STDCALL_STUB("TlsFree", TlsFree),
    ORVANE_STDCALL_STUB("TlsGetValue", TlsGetValue),
    ORVANE_STDCALL_STUB("TlsSetValue", TlsSetValue),
    ORVANE_STDCALL_STUB("WaitForSingleObject", WaitForSingleObject),
#define ORVANE_ROW(name) ORVANE_UNPROVIDED_STUB(name),
    ORVANE_KERNEL32_UNPROVIDED(ORVANE_ROW)
#undef ORVANE_ROW
};

}  // namespace

// The extern declaration in stubs.h gives this constant external linkage; without it a const at
// namespace scope would be private to its source file.
const StubLibrary kKernel32Stubs = {kDll, kStubs, sizeof kStubs / sizeof kStubs[0]};

// An index beyond the table counts as not in use. The lock is the one TlsAlloc and TlsFree hold,
// so the answer is true at the moment of reading but may be outdated once the function returns.
bool TlsIndexInUse(std::uint32_t index) {
  LoaderLock lock;
  return index < kTlsSlotCount && g_tlsUsed[index];
}

}  // namespace orvane::pe
