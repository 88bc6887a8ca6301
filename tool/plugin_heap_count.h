#pragma once
// The shared object's heap, counted: the tool defines the heap pair that the shared object
// reaches its heap through (plugin/system/heap.h), so that --check can tell whether the
// plug-in's blocks come back. The Windows DLL's C heap is not counted by the tool.
#include "host/command_run.h"

namespace orvane::tool {

// The counter as the contract check's heap counter; null where the plug-in's heap is not
// counted (the Windows tool).
const check::HeapCounter* PluginHeapCounter();

}  // namespace orvane::tool
