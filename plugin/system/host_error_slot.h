#pragma once
// Where each thread's latest host error is kept: one 16-bit value per thread, 0 on a
// thread that has stored none. Storing and loading never allocate and never fail.
//
// The Windows DLL keeps it as the value of one TLS index, taken when the process attaches
// the DLL and given back when it detaches, so that nothing is made per thread and nothing
// outlives an unload (system/windows/host_error_slot.cpp). The Linux builds use a
// thread_local (system/linux/host_error_slot.cpp), for which the two calls do nothing.
#include <cstdint>

namespace orvane {

// Takes the slot; false when the system has no TLS index left. The DLL then still runs,
// recording no host errors: nothing it does depends on them.
bool OpenHostErrorSlot();
// Gives the slot back; only at process detach, when no thread runs the plug-in any more.
void CloseHostErrorSlot();

// The calling thread's value; 0 when it stored none or the slot could not be taken.
std::uint16_t LoadHostError();
// Replaces the calling thread's value.
void StoreHostError(std::uint16_t error);

}  // namespace orvane
