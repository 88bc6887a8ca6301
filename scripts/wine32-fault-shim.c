/*
 * Loaded with LD_PRELOAD into Wine's i386 build when it runs under qemu-i386 (the emulated
 * mode of scripts/wine32); never into a native process.
 *
 * qemu-i386 delivers SIGSEGV, SIGILL, SIGFPE, SIGBUS and SIGTRAP with -1 in the signal
 * context's trap number. Wine's i386 signal code chooses the Windows exception by that
 * number, so without it every access violation reaches the program as an illegal
 * instruction (0xC000001D) and no handler that expects 0xC0000005 ever runs. qemu does fill
 * the fault address and the page-fault error code (its write bit included), so only the trap
 * number is put back, from the signal and its si_code, before Wine's handler sees the fault.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <ucontext.h>

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);

static sigaction_fn real_sigaction;
/* The handlers Wine asked for; the kernel is given fault_entry in their place. */
static struct sigaction wanted[_NSIG];

enum { TRAP_DIVIDE = 0, TRAP_DEBUG = 1, TRAP_BREAKPOINT = 3, TRAP_OVERFLOW = 4,
       TRAP_INVALID_OPCODE = 6, TRAP_PROTECTION = 13, TRAP_PAGE_FAULT = 14,
       TRAP_FPU = 16, TRAP_ALIGNMENT = 17 };

/* The x86 trap that the kernel would have reported for this signal, or -1 for a signal
 * that carries none. */
static int TrapOf(int sig, int code) {
  switch (sig) {
  case SIGSEGV:
    /* The kernel gives SI_KERNEL for a general protection fault. */
    return code == SEGV_MAPERR || code == SEGV_ACCERR ? TRAP_PAGE_FAULT : TRAP_PROTECTION;
  case SIGBUS: return code == BUS_ADRALN ? TRAP_ALIGNMENT : TRAP_PROTECTION;
  case SIGILL: return TRAP_INVALID_OPCODE;
  case SIGFPE:
    return code == FPE_INTDIV ? TRAP_DIVIDE : code == FPE_INTOVF ? TRAP_OVERFLOW : TRAP_FPU;
  case SIGTRAP: return code == TRAP_TRACE ? TRAP_DEBUG : TRAP_BREAKPOINT;
  default: return -1;
  }
}

static void fault_entry(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = context;
  uc->uc_mcontext.gregs[REG_TRAPNO] = TrapOf(sig, info->si_code);
  const struct sigaction *handler = &wanted[sig];
  if (handler->sa_flags & SA_SIGINFO) handler->sa_sigaction(sig, info, context);
  else if (handler->sa_handler != SIG_DFL && handler->sa_handler != SIG_IGN) handler->sa_handler(sig);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  if (!real_sigaction) real_sigaction = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  if (sig <= 0 || sig >= _NSIG || TrapOf(sig, 0) < 0) return real_sigaction(sig, act, old);

  struct sigaction before = wanted[sig];
  int rc;
  if (act && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
    struct sigaction mine = *act;
    mine.sa_flags |= SA_SIGINFO;
    mine.sa_sigaction = fault_entry;
    rc = real_sigaction(sig, &mine, old);
  } else {
    rc = real_sigaction(sig, act, old);
  }
  if (rc == 0) {
    if (act) wanted[sig] = *act;
    /* Whoever asks sees their own handler, never the stand-in. */
    if (old && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction == fault_entry) *old = before;
  }
  return rc;
}

/* Wine hands its environment to every process it starts, native 64-bit ones included, whose
 * loader would complain about an i386 library; the emulated launcher sets it again for each
 * i386 process. */
__attribute__((constructor)) static void ForgetPreload(void) { unsetenv("LD_PRELOAD"); }
