#include "peloader/thread_env.h"

#include <asm/ldt.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/hostapi/byte_io.h"

namespace orvane::pe {
namespace {

static_assert(sizeof(void*) == 4, "the TEB holds 32-bit addresses");

// The kernel's LDT has 8192 entries; entry 0 is left alone so that a zero selector
// field never names a live TEB.
constexpr unsigned kLdtEntries = 8192;
constexpr std::uint16_t kLdtSelectorBits = 0x7;  // table indicator LDT, privilege level 3
constexpr int kModifyLdtWrite = 1;

pthread_mutex_t g_loaderLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_key_t g_envKey;
pthread_once_t g_envKeyOnce = PTHREAD_ONCE_INIT;
bool g_ldtUsed[kLdtEntries] = {};
unsigned char g_peb[kPebBytes] = {};

// Every live environment, so that an unload can free the TLS blocks of all threads.
ThreadEnv* g_envs[kLdtEntries] = {};

std::uint32_t Address(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

bool WriteLdtEntry(unsigned entry, const void* base, std::uint32_t bytes) {
  user_desc desc{};
  desc.entry_number = entry;
  if (base != nullptr) {
    desc.base_addr = Address(base);
    desc.limit = bytes - 1;
    desc.seg_32bit = 1;
    desc.useable = 1;
  } else {
    // The kernel's form of an empty entry.
    desc.read_exec_only = 1;
    desc.seg_not_present = 1;
  }
  return ::syscall(SYS_modify_ldt, kModifyLdtWrite, &desc, sizeof desc) == 0;
}

// Under user-mode emulation the LDT comes into being with its first write, and only the
// thread that writes learns where it lies: a thread that already existed then faults as
// soon as it loads a TEB selector of its own. Writing the unused entry 0 before main, while
// the process has one thread, makes the table that every later thread inherits.
__attribute__((constructor)) void MakeLdtBeforeAnyThread() { WriteLdtEntry(0, nullptr, 0); }

void SetFs(std::uint16_t selector) { asm volatile("movw %w0, %%fs" : : "r"(selector) : "memory"); }

void ReadStackBounds(ThreadEnv& env) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    StoreAt(env.teb, kTebStackLimit, Address(low));
    StoreAt(env.teb, kTebStackBase, Address(static_cast<unsigned char*>(low) + size));
  }
  pthread_attr_destroy(&attr);
}

void ReleaseEnv(void* value) {
  auto* env = static_cast<ThreadEnv*>(value);
  // The C library empties the key before it calls this; without the environment put back,
  // a stub called from a thread detach (TlsGetValue above all) would make the thread a
  // blank TEB, and the DLL's runtime would find none of its per-thread data to free.
  if (pthread_setspecific(g_envKey, env) != 0) Fatal("cannot record a thread's TEB");
  {
    LoaderLock lock;
    LoadThreadSegment(*env);
    DetachExitingThread(*env);
    // Empty again, so that the C library does not call this a second time.
    pthread_setspecific(g_envKey, nullptr);
    g_envs[env->ldtEntry] = nullptr;
    SetFs(0);
    WriteLdtEntry(env->ldtEntry, nullptr, 0);
    g_ldtUsed[env->ldtEntry] = false;
  }
  std::free(env->teb);
  env->~ThreadEnv();
  std::free(env);
}

void MakeKey() {
  if (pthread_key_create(&g_envKey, ReleaseEnv) != 0) Fatal("no thread key for the TEBs");
}

}  // namespace

void Fatal(const char* what, const char* detail) {
  std::fprintf(stderr, "peloader: %s%s%s\n", what, detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
  std::fflush(stderr);
  std::abort();
}

void LockLoader() { pthread_mutex_lock(&g_loaderLock); }
void UnlockLoader() { pthread_mutex_unlock(&g_loaderLock); }

unsigned char* ProcessEnvironmentBlock() { return g_peb; }

ThreadEnv* ExistingThreadEnv() {
  pthread_once(&g_envKeyOnce, MakeKey);
  return static_cast<ThreadEnv*>(pthread_getspecific(g_envKey));
}

void LoadThreadSegment(const ThreadEnv& env) { SetFs(env.selector); }

ThreadEnv& CurrentThreadEnv() {
  if (ThreadEnv* existing = ExistingThreadEnv()) return *existing;

  // Plain malloc rather than operator new: tests count and fail operator new to find the
  // plug-in's leaks, and the loader's own bookkeeping must stay out of that.
  void* memory = std::calloc(1, sizeof(ThreadEnv));
  auto* teb = static_cast<unsigned char*>(std::calloc(1, kTebBytes));
  if (memory == nullptr || teb == nullptr) Fatal("out of memory for a TEB");
  auto* env = new (memory) ThreadEnv();
  env->teb = teb;
  env->threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  StoreAt(teb, kTebExceptionList, std::uint32_t{0xFFFFFFFF});
  StoreAt(teb, kTebSelf, Address(teb));
  StoreAt(teb, kTebProcessId, static_cast<std::uint32_t>(::getpid()));
  StoreAt(teb, kTebThreadId, env->threadId);
  StoreAt(teb, kTebTlsPointer, Address(env->tlsBlocks));
  StoreAt(teb, kTebPeb, Address(g_peb));
  ReadStackBounds(*env);

  {
    LoaderLock lock;
    unsigned entry = 1;
    while (entry < kLdtEntries && g_ldtUsed[entry]) ++entry;
    if (entry == kLdtEntries) Fatal("every LDT entry is in use");
    if (!WriteLdtEntry(entry, teb, kTebBytes)) Fatal("the system refused an LDT entry for a TEB");
    g_ldtUsed[entry] = true;
    g_envs[entry] = env;
    env->ldtEntry = entry;
    env->selector = static_cast<std::uint16_t>((entry << 3) | kLdtSelectorBits);
  }
  if (pthread_setspecific(g_envKey, env) != 0) Fatal("cannot record a thread's TEB");
  LoadThreadSegment(*env);
  return *env;
}

void ForEachThreadEnv(void (*visit)(ThreadEnv& env, void* context), void* context) {
  LoaderLock lock;
  for (ThreadEnv* env : g_envs) {
    if (env != nullptr) visit(*env, context);
  }
}

}  // namespace orvane::pe
