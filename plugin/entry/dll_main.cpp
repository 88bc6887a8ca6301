#include "plugin/system/system_api.h"

// Loading and unloading need no work: all state is set up by the host's first call.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
