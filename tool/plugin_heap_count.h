#pragma once
// The plug-in's heap, counted, so that --check can tell whether its blocks come back. The
// i386 tool defines the heap pair that the shared object reaches its heap through
// (plugin/system/heap.h); the Windows tool points each loaded DLL's msvcrt imports at a
// count (host/load/dll_imports_count.h).
#include "host/check/command_run.h"

namespace orvane::tool {

// The counter as the contract check's heap counter.
const check::HeapCounter* PluginHeapCounter();

// Makes the counter see the blocks of a plug-in just loaded (PluginLibrary::Module()):
// on Windows routes the DLL's heap imports, before its first command; the shared object's
// blocks are counted from its load on, and there this does nothing.
void CountLoadedPlugin(void* module);

}  // namespace orvane::tool
