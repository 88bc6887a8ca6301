/* Imports what the loader has no stub for: one function of a DLL it provides and one
   DLL it does not provide at all. Loading it must fail and name both. */
#include <windows.h>

BOOL WINAPI ProbeMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  (void)reason;
  return TRUE;
}

__declspec(dllexport) void ProbeBeep(void) {
  Beep(440, 10);
  MessageBeep(0);
}
