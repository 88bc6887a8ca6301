// The plug-in's code linked straight into a Windows test program: there the DLL's entry
// point never runs, so the program takes the host-error slot itself, once, before main,
// and keeps it for its whole life as the DLL keeps it between attach and detach.
#include "plugin/system/host_error_slot.h"

namespace {

const bool g_hostErrorSlotOpen = orvane::OpenHostErrorSlot();

}  // namespace
