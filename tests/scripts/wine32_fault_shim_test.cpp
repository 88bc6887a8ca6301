// A 32-bit Windows program that faults on purpose, under a vectored exception handler, and
// must be told exactly what Windows would tell it: an access violation (0xC0000005) naming
// the instruction, whether it read or wrote, and the address. Under qemu-i386 that takes the
// fault shim (scripts/wine32-fault-shim.c); without it Wine calls every fault an illegal
// instruction. Prints one line per case, then the closing line that the test requires;
// exits 1 when a case is wrong.
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

// Each probe is one instruction of known length, so the handler can step over it. The
// address is held in a register: the compiler never sees the access and cannot drop it.
extern "C" void WriteProbe(std::uintptr_t address);
extern "C" void ReadProbe(std::uintptr_t address);
extern "C" char WriteProbeAt[], WriteProbeEnd[], ReadProbeAt[], ReadProbeEnd[];
asm(R"(
  .text
  .globl _WriteProbe, _WriteProbeAt, _WriteProbeEnd, _ReadProbe, _ReadProbeAt, _ReadProbeEnd
_WriteProbe:
  movl 4(%esp), %eax
_WriteProbeAt:
  movl $42, (%eax)
_WriteProbeEnd:
  ret
_ReadProbe:
  movl 4(%esp), %eax
_ReadProbeAt:
  movl (%eax), %eax
_ReadProbeEnd:
  ret
)");

struct Seen {
  DWORD code = 0;
  void* at = nullptr;
  ULONG_PTR rw = ~ULONG_PTR{0};
  ULONG_PTR address = ~ULONG_PTR{0};
  int count = 0;
};
Seen g_seen;
char* g_resumeAt = nullptr;

LONG CALLBACK Handler(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  g_seen.code = r->ExceptionCode;
  g_seen.at = r->ExceptionAddress;
  if (r->NumberParameters >= 2) {
    g_seen.rw = r->ExceptionInformation[0];
    g_seen.address = r->ExceptionInformation[1];
  }
  ++g_seen.count;
  if (g_resumeAt == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  e->ContextRecord->Eip = reinterpret_cast<DWORD>(g_resumeAt);
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct Case {
  const char* name;
  void (*probe)(std::uintptr_t);
  char* at;
  char* end;
  ULONG_PTR rw;  // 1 write, 0 read, as Windows reports it
  std::uintptr_t address;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const Case cases[] = {
      {"write through address 0", WriteProbe, WriteProbeAt, WriteProbeEnd, 1, 0},
      {"read through address 0", ReadProbe, ReadProbeAt, ReadProbeEnd, 0, 0},
      {"write through address 0x10", WriteProbe, WriteProbeAt, WriteProbeEnd, 1, 0x10},
      {"read through address 0xFFF", ReadProbe, ReadProbeAt, ReadProbeEnd, 0, 0xFFF},
  };
  if (AddVectoredExceptionHandler(1, Handler) == nullptr) {
    std::printf("fault shim test: AddVectoredExceptionHandler failed\n");
    return 1;
  }
  int failed = 0;
  for (const Case& c : cases) {
    g_seen = Seen{};
    g_resumeAt = c.end;
    c.probe(c.address);
    const bool ok = g_seen.count == 1 && g_seen.code == 0xC0000005 && g_seen.at == c.at &&
                    g_seen.rw == c.rw && g_seen.address == c.address;
    std::printf("%s: %s: exception 0x%08lx at %p (probe at %p), %s 0x%08lx, seen %d time(s)\n",
                ok ? "ok" : "WRONG", c.name, g_seen.code, g_seen.at, static_cast<void*>(c.at),
                g_seen.rw == 1 ? "write" : g_seen.rw == 0 ? "read" : "no access", g_seen.address,
                g_seen.count);
    if (!ok) ++failed;
  }
  if (failed != 0) {
    std::printf("fault shim test: %d of %u cases wrong\n", failed,
                static_cast<unsigned>(sizeof cases / sizeof cases[0]));
    return 1;
  }
  std::printf("fault shim test: every fault reported as Windows reports it, and the program went on\n");
  return 0;
}
