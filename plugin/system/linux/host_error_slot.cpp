#include "plugin/system/host_error_slot.h"

namespace orvane {
namespace {

thread_local std::uint16_t t_hostError = 0;

}  // namespace

// A shared object's thread_local needs no index of its own to be taken or given back.
bool OpenHostErrorSlot() { return true; }
void CloseHostErrorSlot() {}

std::uint16_t LoadHostError() { return t_hostError; }
void StoreHostError(std::uint16_t error) { t_hostError = error; }

}  // namespace orvane
