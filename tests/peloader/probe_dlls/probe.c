/* A small DLL for the loader's tests, built without the C runtime so that it imports
   exactly what it names: it records every notification its entry point and TLS callback
   get, reads its native TLS and TEB through %fs, and holds an address that only a
   correct relocation keeps right. */
#include <windows.h>

/* Native TLS, laid out the way the linker expects for a TLS directory. */
ULONG _tls_index = 0;
__attribute__((section(".tls$AAA"))) char _tls_start = 0;
__attribute__((section(".tls"))) int probe_tls_value = 1234;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;

static void NTAPI ProbeTlsCallback(PVOID instance, DWORD reason, PVOID reserved);

__attribute__((section(".CRT$XLA"))) PIMAGE_TLS_CALLBACK __xl_a = 0;
__attribute__((section(".CRT$XLC"))) PIMAGE_TLS_CALLBACK probe_callback = ProbeTlsCallback;
__attribute__((section(".CRT$XLZ"))) PIMAGE_TLS_CALLBACK __xl_z = 0;

const IMAGE_TLS_DIRECTORY _tls_used = {
    (DWORD)&_tls_start, (DWORD)&_tls_end, (DWORD)&_tls_index, (DWORD)(&__xl_a + 1), 0, 0};

/* Every notification appends two characters to the log: 'T' or 'E' (TLS callback or
   entry point), then the reason's digit. The log starts inside the DLL and moves to a
   buffer of the host's once it hands one over, so that the process detach, which runs
   as the image goes away, is still seen. */
static char probe_own_log[64];
static char* probe_log = probe_own_log;
static int probe_log_capacity = sizeof probe_own_log;
static int probe_log_used = 0;

static void Record(char who, DWORD reason) {
  if (probe_log_used + 2 >= probe_log_capacity) return;
  probe_log[probe_log_used++] = who;
  probe_log[probe_log_used++] = (char)('0' + reason);
  probe_log[probe_log_used] = 0;
}

static void NTAPI ProbeTlsCallback(PVOID instance, DWORD reason, PVOID reserved) {
  (void)instance;
  (void)reserved;
  Record('T', reason);
}

BOOL WINAPI ProbeMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  Record('E', reason);
#ifdef PROBE_REFUSE_ATTACH
  if (reason == DLL_PROCESS_ATTACH) return FALSE;
#endif
  return TRUE;
}

__declspec(dllexport) void ProbeRecordInto(char* log, int capacity) {
  int i;
  if (capacity <= probe_log_used) return;
  for (i = 0; i <= probe_log_used; ++i) log[i] = probe_own_log[i];
  probe_log = log;
  probe_log_capacity = capacity;
}

static char* TlsBlock(void) {
  char** blocks;
  __asm__ volatile("movl %%fs:0x2c, %0" : "=r"(blocks));
  return blocks[_tls_index];
}

__declspec(dllexport) int ProbeTlsValue(void) {
  return *(int*)(TlsBlock() + ((char*)&probe_tls_value - &_tls_start));
}

__declspec(dllexport) void ProbeSetTlsValue(int value) {
  *(int*)(TlsBlock() + ((char*)&probe_tls_value - &_tls_start)) = value;
}

__declspec(dllexport) DWORD ProbeTebSelf(void) {
  DWORD self;
  __asm__ volatile("movl %%fs:0x18, %0" : "=r"(self));
  return self;
}

/* The address of a string, stored at link time: right only when relocated. */
static const char probe_greeting[] = "relocated";
const char* probe_greeting_address = probe_greeting;

__declspec(dllexport) const char* ProbeGreeting(void) { return probe_greeting_address; }

/* The last error, through the stubs, as the TEB holds it. */
__declspec(dllexport) DWORD ProbeLastErrorRoundTrip(DWORD value) {
  SetLastError(value);
  return GetLastError();
}

/* Bound but not provided by the loader: calling it must stop the process. */
__declspec(dllexport) void ProbeCallUnprovided(void) { Sleep(1); }
