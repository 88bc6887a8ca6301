/* The DLL behind tests/peloader/loader_facts.cpp: the same file is loaded by the PE loader
   in an i386 Linux process and by Wine's own loader in a Windows process, and from inside
   it asks the system the questions the README's tables answer for the loader (the last
   error in the TEB, thread attach and detach, TLS, critical sections, handles, the heap,
   the UTF-8 conversion, GetModuleHandleA, exceptions). Built without the C runtime, so
   that it imports exactly what it names and what the loader's stubs provide.

   Each Facts* export that takes a FactsOut appends lines "name: value" to the host's
   buffer; the host prints them. */
#include <windows.h>

typedef struct {
  char* text;
  int capacity;
  int used;
} FactsOut;

/* msvcrt: the DLL links no C runtime, so these bind straight to msvcrt.dll's exports. */
__declspec(dllimport) void* __cdecl malloc(size_t size);
__declspec(dllimport) void* __cdecl calloc(size_t count, size_t size);
__declspec(dllimport) void* __cdecl realloc(void* block, size_t size);
__declspec(dllimport) void __cdecl free(void* block);
__declspec(dllimport) int* __cdecl _errno(void);
__declspec(dllimport) void __cdecl _initterm(void (**begin)(void), void (**end)(void));
__declspec(dllimport) void __cdecl _lock(int number);
__declspec(dllimport) void __cdecl _unlock(int number);
__declspec(dllimport) void* __cdecl memcpy(void* to, const void* from, size_t bytes);
__declspec(dllimport) void* __cdecl memset(void* to, int value, size_t bytes);
__declspec(dllimport) void* __cdecl memmove(void* to, const void* from, size_t bytes);
__declspec(dllimport) size_t __cdecl strlen(const char* text);
__declspec(dllimport) extern int __mb_cur_max;
__declspec(dllimport) extern char _iob[];
/* iphlpapi, for the stack pop of the one function the product imports from it. */
__declspec(dllimport) ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, void* buffer,
                                                        ULONG* size);

/* --- Output, without a C runtime -------------------------------------------------------- */

static void Put(FactsOut* out, const char* text) {
  while (*text != 0 && out->used + 1 < out->capacity) out->text[out->used++] = *text++;
  out->text[out->used] = 0;
}

static void PutUnsigned(FactsOut* out, unsigned long value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char text[16];
  int i;
  for (i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
  Put(out, text);
}

static void PutSigned(FactsOut* out, long value) {
  if (value < 0) {
    Put(out, "-");
    PutUnsigned(out, (unsigned long)(-value));
  } else {
    PutUnsigned(out, (unsigned long)value);
  }
}

static void PutHex(FactsOut* out, unsigned long value, int digits) {
  char text[12];
  int i;
  for (i = 0; i < digits; ++i) text[i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xF];
  text[digits] = 0;
  Put(out, text);
}

static void Fact(FactsOut* out, const char* name, const char* value) {
  Put(out, name);
  Put(out, ": ");
  Put(out, value);
  Put(out, "\n");
}

static void FactYesNo(FactsOut* out, const char* name, int yes) { Fact(out, name, yes ? "yes" : "no"); }

/* "<value> error <last error>" */
static void FactWithError(FactsOut* out, const char* name, long value) {
  const DWORD error = GetLastError();
  Put(out, name);
  Put(out, ": ");
  PutSigned(out, value);
  Put(out, " error ");
  PutUnsigned(out, error);
  Put(out, "\n");
}

static DWORD TebWord(unsigned offset) {
  DWORD value;
  __asm__ volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
  return value;
}

/* --- Notifications ---------------------------------------------------------------------- */

/* Native TLS, as the linker lays it out for a TLS directory with one callback. */
ULONG _tls_index = 0;
__attribute__((section(".tls$AAA"))) char _tls_start = 0;
__attribute__((section(".tls"))) int facts_tls_value = 1234;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;

static void NTAPI FactsTlsCallback(PVOID instance, DWORD reason, PVOID reserved);

__attribute__((section(".CRT$XLA"))) PIMAGE_TLS_CALLBACK __xl_a = 0;
__attribute__((section(".CRT$XLC"))) PIMAGE_TLS_CALLBACK facts_callback = FactsTlsCallback;
__attribute__((section(".CRT$XLZ"))) PIMAGE_TLS_CALLBACK __xl_z = 0;

const IMAGE_TLS_DIRECTORY _tls_used = {
    (DWORD)&_tls_start, (DWORD)&_tls_end, (DWORD)&_tls_index, (DWORD)(&__xl_a + 1), 0, 0};

/* Every notification appends 'T' or 'E' (TLS callback or entry point) and the reason's
   digit; a process detach adds 'n' when its reserved pointer is NULL (FreeLibrary) and 'p'
   when not (the process ending). The log lives in the host's buffer once it hands one over,
   so that what happens while the image goes away is still seen. */
typedef void(__cdecl* ExitReport)(const char* log);
static char facts_own_log[64];
static char* facts_log = facts_own_log;
static int facts_log_capacity = sizeof facts_own_log;
static int facts_log_used = 0;
static ExitReport facts_exit_report = 0;
static HINSTANCE facts_instance = 0;

static void Record(char who, DWORD reason, PVOID reserved) {
  if (facts_log_used + 3 >= facts_log_capacity) return;
  facts_log[facts_log_used++] = who;
  facts_log[facts_log_used++] = (char)('0' + reason);
  if (reason == DLL_PROCESS_DETACH) facts_log[facts_log_used++] = reserved == 0 ? 'n' : 'p';
  facts_log[facts_log_used] = 0;
  if (reason == DLL_PROCESS_DETACH && reserved != 0 && facts_exit_report != 0) facts_exit_report(facts_log);
}

static void NTAPI FactsTlsCallback(PVOID instance, DWORD reason, PVOID reserved) {
  (void)instance;
  Record('T', reason, reserved);
}

BOOL WINAPI FactsMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) facts_instance = instance;
  Record('E', reason, reserved);
  return TRUE;
}

/* The log moves to `log`, which starts with what was recorded so far. */
__declspec(dllexport) void FactsRecordInto(char* log, int capacity) {
  int i;
  if (capacity <= facts_log_used) return;
  for (i = 0; i <= facts_log_used; ++i) log[i] = facts_log[i];
  facts_log = log;
  facts_log_capacity = capacity;
}

/* `report` gets the log at each process detach that comes from the process ending. */
__declspec(dllexport) void FactsOnProcessExit(ExitReport report) { facts_exit_report = report; }

/* A call into the DLL that does nothing. */
__declspec(dllexport) void FactsNothing(void) {}

/* This thread's copy of facts_tls_value: the TEB's TLS pointer (0x2C) lists each module's
   block by its TLS index. */
static int* NativeTlsValue(void) {
  char** blocks = (char**)TebWord(0x2C);
  return (int*)(blocks[_tls_index] + ((char*)&facts_tls_value - &_tls_start));
}

__declspec(dllexport) int FactsNativeTlsValue(void) { return *NativeTlsValue(); }
__declspec(dllexport) void FactsSetNativeTlsValue(int value) { *NativeTlsValue() = value; }

/* --- The last error, thread ids and handles --------------------------------------------- */

__declspec(dllexport) void FactsThreadState(FactsOut* out) {
  SetLastError(0xC0DE);
  FactYesNo(out, "last_error.kept_in_teb_at_0x34", TebWord(0x34) == 0xC0DE && GetLastError() == 0xC0DE);
  FactYesNo(out, "thread_id.is_teb_0x24", GetCurrentThreadId() == TebWord(0x24));
  FactYesNo(out, "teb.self_at_0x18_is_fs_base", TebWord(0x18) != 0 && *(DWORD*)TebWord(0x18) == TebWord(0));
  Put(out, "pseudo_handles: process ");
  PutHex(out, (DWORD)GetCurrentProcess(), 8);
  Put(out, " thread ");
  PutHex(out, (DWORD)GetCurrentThread(), 8);
  Put(out, "\n");

  HANDLE thread = 0;
  const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                                          FALSE, DUPLICATE_SAME_ACCESS);
  FactYesNo(out, "duplicate_handle.current_thread_gives_a_new_handle",
            duplicated && thread != 0 && thread != GetCurrentThread());
  Put(out, "thread_priority.duplicate: ");
  PutSigned(out, GetThreadPriority(thread));
  Put(out, "\nthread_priority.pseudo: ");
  PutSigned(out, GetThreadPriority(GetCurrentThread()));
  Put(out, "\n");
  HANDLE event = CreateEventA(0, TRUE, FALSE, 0);
  SetLastError(0);
  FactWithError(out, "thread_priority.of_an_event", GetThreadPriority(event));
  FactYesNo(out, "handles.multiples_of_4", ((DWORD)event & 3) == 0 && ((DWORD)thread & 3) == 0);
  Put(out, "close_handle.duplicate: ");
  PutSigned(out, CloseHandle(thread));
  Put(out, "\nclose_handle.pseudo_thread: ");
  PutSigned(out, CloseHandle(GetCurrentThread()));
  Put(out, "\nclose_handle.pseudo_process: ");
  PutSigned(out, CloseHandle(GetCurrentProcess()));
  Put(out, "\n");
  CloseHandle(event);
  SetLastError(0);
  FactWithError(out, "close_handle.twice", CloseHandle(event));
}

/* --- Events and semaphores ---------------------------------------------------------------- */

__declspec(dllexport) void FactsWaitables(FactsOut* out) {
  HANDLE semaphore = CreateSemaphoreA(0, 0, 2, 0);
  Put(out, "semaphore.wait_empty: ");
  PutUnsigned(out, WaitForSingleObject(semaphore, 0));
  Put(out, "\nsemaphore.wait_empty_20ms: ");
  PutUnsigned(out, WaitForSingleObject(semaphore, 20));
  Put(out, "\n");
  LONG previous = -1;
  SetLastError(0);
  const BOOL released = ReleaseSemaphore(semaphore, 1, &previous);
  Put(out, "semaphore.release_one: ");
  PutSigned(out, released);
  Put(out, " previous ");
  PutSigned(out, previous);
  Put(out, "\n");
  SetLastError(0);
  FactWithError(out, "semaphore.release_past_maximum", ReleaseSemaphore(semaphore, 3, 0));
  SetLastError(0);
  FactWithError(out, "semaphore.release_zero", ReleaseSemaphore(semaphore, 0, 0));
  Put(out, "semaphore.wait_after_release: ");
  PutUnsigned(out, WaitForSingleObject(semaphore, 0));
  Put(out, " then ");
  PutUnsigned(out, WaitForSingleObject(semaphore, 0));
  Put(out, "\n");
  SetLastError(0);
  FactWithError(out, "event.set_on_a_semaphore", SetEvent(semaphore));
  CloseHandle(semaphore);
  SetLastError(0);
  FactWithError(out, "semaphore.create_maximum_0", (long)(DWORD)CreateSemaphoreA(0, 0, 0, 0));
  SetLastError(0);
  FactWithError(out, "semaphore.create_initial_above_maximum", (long)(DWORD)CreateSemaphoreA(0, 3, 2, 0));

  HANDLE automatic = CreateEventA(0, FALSE, TRUE, 0);
  Put(out, "event.auto_reset_set: ");
  PutUnsigned(out, WaitForSingleObject(automatic, 0));
  Put(out, " then ");
  PutUnsigned(out, WaitForSingleObject(automatic, 0));
  Put(out, "\n");
  HANDLE manual = CreateEventA(0, TRUE, TRUE, 0);
  Put(out, "event.manual_reset_set: ");
  PutUnsigned(out, WaitForSingleObject(manual, 0));
  Put(out, " then ");
  PutUnsigned(out, WaitForSingleObject(manual, 0));
  ResetEvent(manual);
  Put(out, ", after ResetEvent ");
  PutUnsigned(out, WaitForSingleObject(manual, 0));
  Put(out, "\n");
  CloseHandle(automatic);
  CloseHandle(manual);
  SetLastError(0);
  FactWithError(out, "wait.closed_handle", (long)WaitForSingleObject(manual, 0));
}

/* --- TLS indexes -------------------------------------------------------------------------- */

__declspec(dllexport) DWORD FactsTlsAlloc(void) { return TlsAlloc(); }
__declspec(dllexport) void* FactsTlsGet(DWORD index) { return TlsGetValue(index); }
__declspec(dllexport) BOOL FactsTlsSet(DWORD index, void* value) { return TlsSetValue(index, value); }

__declspec(dllexport) void FactsTls(FactsOut* out) {
  const DWORD index = TlsAlloc();
  FactYesNo(out, "tls.alloc_gives_an_index", index != TLS_OUT_OF_INDEXES);
  SetLastError(1234);
  const void* fresh = TlsGetValue(index);
  FactWithError(out, "tls.get_new_index", (long)(DWORD)fresh);
  TlsSetValue(index, (void*)0x5A5A);
  /* TlsSlots[64] at 0xE10, TlsExpansionSlots (a pointer to 1024 more) at 0xF94. */
  if (index < 64) {
    FactYesNo(out, "tls.value_in_teb_slots_at_0xe10", TebWord(0xE10 + 4 * index) == 0x5A5A);
  } else {
    Fact(out, "tls.value_in_teb_slots_at_0xe10", "index past 63");
  }
  SetLastError(0);
  FactWithError(out, "tls.get_index_1088", (long)(DWORD)TlsGetValue(1088));
  SetLastError(0);
  FactWithError(out, "tls.set_index_1088", TlsSetValue(1088, (void*)1));
}

/* Takes every TLS index left; the indexes stay taken, so the host asks this last. */
__declspec(dllexport) void FactsTlsExhaust(FactsOut* out) {
  DWORD highest = 0;
  DWORD count = 0;
  for (;;) {
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) break;
    if (index > highest) highest = index;
    ++count;
    if (count > 5000) break;
  }
  Put(out, "tls.highest_index: ");
  PutUnsigned(out, highest);
  Put(out, "\n");
}

/* --- Critical sections ---------------------------------------------------------------------- */

static void PutSection(FactsOut* out, const char* name, const CRITICAL_SECTION* section) {
  Put(out, name);
  Put(out, ": LockCount ");
  PutSigned(out, section->LockCount);
  Put(out, " RecursionCount ");
  PutSigned(out, section->RecursionCount);
  Put(out, " OwningThread ");
  Put(out, section->OwningThread == 0 ? "none"
           : (DWORD)section->OwningThread == GetCurrentThreadId() ? "this thread"
                                                                   : "other");
  Put(out, "\n");
}

__declspec(dllexport) void FactsCriticalSection(FactsOut* out) {
  CRITICAL_SECTION section;
  memset(&section, 0xAB, sizeof section);
  InitializeCriticalSection(&section);
  PutSection(out, "critical_section.initialised", &section);
  EnterCriticalSection(&section);
  PutSection(out, "critical_section.entered", &section);
  EnterCriticalSection(&section);
  PutSection(out, "critical_section.entered_twice", &section);
  LeaveCriticalSection(&section);
  PutSection(out, "critical_section.left_once", &section);
  LeaveCriticalSection(&section);
  PutSection(out, "critical_section.left", &section);
  DeleteCriticalSection(&section);
}

/* --- GetModuleHandleA ----------------------------------------------------------------------- */

static void PutModule(FactsOut* out, const char* name, HMODULE module) {
  const DWORD error = GetLastError();
  Put(out, name);
  Put(out, ": ");
  Put(out, module == 0 ? "NULL" : module == facts_instance ? "this DLL" : "another module");
  if (module == 0) {
    Put(out, " error ");
    PutUnsigned(out, error);
  }
  Put(out, "\n");
}

/* `ownName` is this DLL's file name. */
__declspec(dllexport) void FactsModuleHandles(FactsOut* out, const char* ownName) {
  SetLastError(0);
  PutModule(out, "module_handle.libgcc_s_dw2-1.dll", GetModuleHandleA("libgcc_s_dw2-1.dll"));
  SetLastError(0);
  PutModule(out, "module_handle.own_file_name", GetModuleHandleA(ownName));
  char upper[MAX_PATH];
  unsigned i;
  for (i = 0; ownName[i] != 0 && i + 1 < sizeof upper; ++i) {
    upper[i] = ownName[i] >= 'a' && ownName[i] <= 'z' ? (char)(ownName[i] - 'a' + 'A') : ownName[i];
  }
  upper[i] = 0;
  SetLastError(0);
  PutModule(out, "module_handle.own_file_name_upper_case", GetModuleHandleA(upper));
  if (i > 4) upper[i - 4] = 0; /* without ".DLL" */
  SetLastError(0);
  PutModule(out, "module_handle.own_name_without_extension", GetModuleHandleA(upper));
  SetLastError(0);
  PutModule(out, "module_handle.not_loaded.dll", GetModuleHandleA("not_loaded.dll"));
}

/* Each stops the loader's process; the host asks them one per process. */
__declspec(dllexport) HMODULE FactsModuleHandleNull(void) { return GetModuleHandleA(0); }
__declspec(dllexport) HMODULE FactsModuleHandleKernel32(void) { return GetModuleHandleA("kernel32.dll"); }

/* --- The heap and errno ----------------------------------------------------------------------- */

__declspec(dllexport) void FactsHeap(FactsOut* out) {
  /* The largest power of two (up to 64) that divides every block's address. */
  void* blocks[64];
  DWORD common = 0;
  int i;
  for (i = 0; i < 64; ++i) {
    blocks[i] = malloc((unsigned)(1 + (i * 37) % 200));
    common |= (DWORD)blocks[i];
  }
  for (i = 0; i < 64; ++i) free(blocks[i]);
  DWORD alignment = 1;
  while (alignment < 64 && (common & alignment) == 0) alignment <<= 1;
  Put(out, "malloc.alignment: ");
  PutUnsigned(out, alignment);
  Put(out, "\n");

  void* empty = malloc(0);
  FactYesNo(out, "malloc.zero_bytes_gives_a_block", empty != 0);
  free(empty);
  free(0);
  unsigned char* numbers = calloc(4, 8);
  int zeroed = numbers != 0;
  for (i = 0; zeroed && i < 32; ++i) zeroed = numbers[i] == 0;
  FactYesNo(out, "calloc.zeroes", zeroed);
  for (i = 0; i < 32; ++i) numbers[i] = (unsigned char)i;
  unsigned char* grown = realloc(numbers, 4096);
  int kept = grown != 0;
  for (i = 0; kept && i < 32; ++i) kept = grown[i] == i;
  FactYesNo(out, "realloc.grow_keeps_the_bytes", kept);
  FactYesNo(out, "realloc.to_zero_bytes_gives_null", realloc(grown, 0) == 0);
  void* fresh = realloc(0, 8);
  FactYesNo(out, "realloc.of_null_allocates", fresh != 0);
  /* Through a volatile, so that the compiler leaves the sizes to the run. */
  volatile unsigned half = 0x10000;
  volatile unsigned huge = 0xFFFFFFF0u;
  *_errno() = 0;
  FactYesNo(out, "calloc.past_32_bits_gives_null", calloc(half, half) == 0);
  Put(out, "calloc.past_32_bits_errno: ");
  PutSigned(out, *_errno());
  Put(out, "\n");
  unsigned char* volatile kept_block = fresh;
  kept_block[0] = 77;
  void* moved = realloc(fresh, huge);
  FactYesNo(out, "realloc.failing_keeps_the_block", moved == 0 && kept_block[0] == 77);
  free(moved != 0 ? moved : kept_block);
}

__declspec(dllexport) int* FactsErrnoAddress(void) { return _errno(); }

/* --- The C runtime's other imports -------------------------------------------------------------- */

static int facts_init_order[4];
static int facts_init_count = 0;
static void __cdecl InitOne(void) { facts_init_order[facts_init_count++ & 3] = 1; }
static void __cdecl InitTwo(void) { facts_init_order[facts_init_count++ & 3] = 2; }

/* Stack alignment seen by a function that msvcrt's _initterm calls, when the DLL calls
   _initterm with the stack at `offset` bytes past a 16-byte boundary. */
DWORD facts_seen_esp = 0;
void facts_record_esp(void);
__asm__(
    ".text\n"
    "_facts_record_esp:\n"
    "  movl %esp, _facts_seen_esp\n"
    "  ret\n");

static DWORD InittermAlignment(DWORD offset) {
  void (*table[1])(void) = {facts_record_esp};
  /* What the call needs, read through one register once the stack has moved. */
  void* call[3] = {(void*)_initterm, table, table + 1};
  facts_seen_esp = 0;
  /* Align, then step down so that after the two pushes the call leaves from `offset`. */
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "andl $-16, %%esp\n\t"
      "subl $24, %%esp\n\t"
      "addl %1, %%esp\n\t"
      "pushl 8(%0)\n\t"
      "pushl 4(%0)\n\t"
      "call *(%0)\n\t"
      "movl %%esi, %%esp\n\t"
      :
      : "b"(call), "D"(offset)
      : "esi", "eax", "ecx", "edx", "memory", "cc");
  return facts_seen_esp & 15;
}

__declspec(dllexport) void FactsRuntime(FactsOut* out) {
  void (*table[5])(void) = {InitOne, 0, InitTwo, InitOne, 0};
  _initterm(table, table + 3);
  Put(out, "initterm.runs_in_order_skipping_null: ");
  PutUnsigned(out, (unsigned long)facts_init_count);
  Put(out, " calls, ");
  PutUnsigned(out, (unsigned long)facts_init_order[0]);
  PutUnsigned(out, (unsigned long)facts_init_order[1]);
  Put(out, "\n");
  DWORD offset;
  for (offset = 0; offset < 16; offset += 4) {
    Put(out, "stack.esp_mod_16_in_a_function_called_by_initterm.when_called_at_");
    PutUnsigned(out, offset);
    Put(out, ": ");
    PutUnsigned(out, InittermAlignment(offset));
    Put(out, "\n");
  }
  _lock(1);
  _lock(1);
  _unlock(1);
  _unlock(1);
  Fact(out, "lock.recursive_on_one_thread", "yes");
  char buffer[16];
  memset(buffer, 'x', sizeof buffer);
  memcpy(buffer, "abcdef", 6);
  memmove(buffer + 2, buffer, 6);
  buffer[8] = 0;
  Fact(out, "memmove.overlapping", buffer);
  Put(out, "strlen: ");
  PutUnsigned(out, strlen("four"));
  Put(out, "\n__mb_cur_max: ");
  PutSigned(out, __mb_cur_max);
  Put(out, "\n");
  const char* volatile iob = _iob;
  FactYesNo(out, "_iob.has_an_address", iob != 0);
}

/* --- MultiByteToWideChar(CP_UTF8, 0, ...), as the DLL calls it ------------------------------------ */

static void PutConversion(FactsOut* out, const char* name, const char* source, int bytes) {
  WCHAR units[32];
  int i;
  SetLastError(0);
  const int needed = MultiByteToWideChar(CP_UTF8, 0, source, bytes, 0, 0);
  const DWORD neededError = GetLastError();
  Put(out, "utf8.");
  Put(out, name);
  Put(out, ": needs ");
  PutSigned(out, needed);
  if (needed == 0) {
    Put(out, " error ");
    PutUnsigned(out, neededError);
  }
  if (needed > 0 && needed <= 32) {
    const int written = MultiByteToWideChar(CP_UTF8, 0, source, bytes, units, needed);
    Put(out, ", writes");
    for (i = 0; i < written; ++i) {
      Put(out, " ");
      PutHex(out, units[i], 4);
    }
    /* A capacity of 0 asks for the size, so "too small" needs at least two units. */
    if (needed >= 2) {
      SetLastError(0);
      const int tooSmall = MultiByteToWideChar(CP_UTF8, 0, source, bytes, units, needed - 1);
      Put(out, ", one unit short ");
      PutSigned(out, tooSmall);
      Put(out, " error ");
      PutUnsigned(out, GetLastError());
    }
  }
  Put(out, "\n");
}

__declspec(dllexport) void FactsUtf8(FactsOut* out) {
  static const struct {
    const char* name;
    const char* bytes;
    int length;
  } cases[] = {
      {"ascii", "ab:01", 5},
      {"two_byte", "\xC3\xA9", 2},
      {"three_byte", "\xE2\x82\xAC", 3},
      {"four_byte", "\xF0\x9F\x98\x80", 4},
      {"embedded_nul", "a\0b", 3},
      {"lone_ff", "a\xFF" "b", 3},
      {"lone_continuation", "\x80", 1},
      {"cut_three_byte", "\xE2\x82", 2},
      {"cut_then_ascii", "\xE2\x82z", 3},
      {"overlong_slash", "\xC0\xAF", 2},
      {"overlong_three_byte", "\xE0\x80\xAF", 3},
      {"encoded_surrogate", "\xED\xA0\x80", 3},
      {"above_10ffff", "\xF4\x90\x80\x80", 4},
      {"five_byte", "\xF8\x88\x80\x80\x80", 5},
  };
  unsigned i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) PutConversion(out, cases[i].name, cases[i].bytes, cases[i].length);
  SetLastError(0);
  WCHAR unit;
  FactWithError(out, "utf8.zero_bytes", MultiByteToWideChar(CP_UTF8, 0, "a", 0, &unit, 1));
}

/* Stops the loader's process: a NUL-terminated source. */
__declspec(dllexport) int FactsUtf8NulTerminated(void) { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, 0, 0); }

/* --- Exceptions ---------------------------------------------------------------------------------- */

static volatile DWORD facts_seen_code = 0;
static volatile DWORD facts_seen_access = 0xFFFFFFFF;
static volatile DWORD facts_seen_address = 0xFFFFFFFF;
void facts_fault_resume(void);

static LONG CALLBACK FactsVectoredHandler(EXCEPTION_POINTERS* info) {
  facts_seen_code = info->ExceptionRecord->ExceptionCode;
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    facts_seen_access = (DWORD)info->ExceptionRecord->ExceptionInformation[0];
    facts_seen_address = (DWORD)info->ExceptionRecord->ExceptionInformation[1];
    info->ContextRecord->Eip = (DWORD)facts_fault_resume;
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

static void PutSeenException(FactsOut* out, const char* name) {
  Put(out, name);
  Put(out, ": handler saw ");
  PutHex(out, facts_seen_code, 8);
  if (facts_seen_code == EXCEPTION_ACCESS_VIOLATION) {
    Put(out, facts_seen_access == 1 ? " (write at " : " (access at ");
    PutHex(out, facts_seen_address, 8);
    Put(out, ")");
  }
  Put(out, ", execution continued\n");
}

/* A vectored handler, then RaiseException: the handler sees it and execution goes on. */
__declspec(dllexport) void FactsRaiseException(FactsOut* out) {
  void* handler = AddVectoredExceptionHandler(1, FactsVectoredHandler);
  facts_seen_code = 0;
  RaiseException(0xE0000001, 0, 0, 0);
  PutSeenException(out, "exception.raised_with_a_vectored_handler");
  RemoveVectoredExceptionHandler(handler);
}

/* A vectored handler, then a write through address 0: the handler resumes after it. */
__declspec(dllexport) __attribute__((noinline)) void FactsWriteThroughZero(FactsOut* out) {
  void* handler = AddVectoredExceptionHandler(1, FactsVectoredHandler);
  facts_seen_code = 0;
  __asm__ volatile(
      "movl $1, 0\n"
      ".globl _facts_fault_resume\n"
      "_facts_fault_resume:\n" ::: "memory");
  PutSeenException(out, "exception.write_through_0_with_a_vectored_handler");
  RemoveVectoredExceptionHandler(handler);
}

/* One of the names the loader binds but does not provide. */
__declspec(dllexport) void FactsSleep(FactsOut* out) {
  Sleep(1);
  Fact(out, "unprovided.sleep", "returned");
}

/* --- What each import really is, for the host's stack-pop measurement --------------------------- */

#define FACTS_IMPORT(name) {#name, (void*)name}
__declspec(dllexport) void* FactsImport(const char* name) {
  static const struct {
    const char* name;
    void* address;
  } imports[] = {
      FACTS_IMPORT(AddVectoredExceptionHandler), FACTS_IMPORT(RemoveVectoredExceptionHandler),
      FACTS_IMPORT(CreateEventA), FACTS_IMPORT(SetEvent), FACTS_IMPORT(ResetEvent), FACTS_IMPORT(CloseHandle),
      FACTS_IMPORT(CreateSemaphoreA), FACTS_IMPORT(ReleaseSemaphore), FACTS_IMPORT(WaitForSingleObject),
      FACTS_IMPORT(DuplicateHandle), FACTS_IMPORT(GetThreadPriority), FACTS_IMPORT(GetCurrentProcess),
      FACTS_IMPORT(GetCurrentThread), FACTS_IMPORT(GetCurrentThreadId), FACTS_IMPORT(GetModuleHandleA),
      FACTS_IMPORT(SetLastError), FACTS_IMPORT(GetLastError), FACTS_IMPORT(InitializeCriticalSection),
      FACTS_IMPORT(EnterCriticalSection), FACTS_IMPORT(LeaveCriticalSection), FACTS_IMPORT(DeleteCriticalSection),
      FACTS_IMPORT(TlsAlloc), FACTS_IMPORT(TlsSetValue), FACTS_IMPORT(TlsGetValue), FACTS_IMPORT(TlsFree),
      FACTS_IMPORT(MultiByteToWideChar), FACTS_IMPORT(GetAdaptersAddresses), FACTS_IMPORT(_initterm),
      FACTS_IMPORT(_lock), FACTS_IMPORT(_unlock), FACTS_IMPORT(_errno), FACTS_IMPORT(malloc),
      FACTS_IMPORT(realloc), FACTS_IMPORT(free), FACTS_IMPORT(calloc), FACTS_IMPORT(memcpy),
      FACTS_IMPORT(memset), FACTS_IMPORT(memmove), FACTS_IMPORT(strlen),
  };
  unsigned i;
  for (i = 0; i < sizeof imports / sizeof imports[0]; ++i) {
    const char* a = imports[i].name;
    const char* b = name;
    while (*a != 0 && *a == *b) ++a, ++b;
    if (*a == *b) return imports[i].address;
  }
  return 0;
}
