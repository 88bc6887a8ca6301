#include "plugin/system/host_error_slot.h"
#include "plugin/system/system_api.h"

// The DLL's entry point, called by the system itself: the DLL has no C runtime start-up
// code, because nothing in it needs one (no constructors, no destructors, no thread-local
// variables, no exceptions). It runs under the loader lock, so it only takes and gives back
// the host-error slot. A process without a TLS index left still gets a working plug-in.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    orvane::OpenHostErrorSlot();
  } else if (reason == DLL_PROCESS_DETACH) {
    orvane::CloseHostErrorSlot();
  }
  return TRUE;
}
