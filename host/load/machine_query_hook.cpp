// The shared object's adapter query hook (plugin/system/linux/adapters_standin.h), defined by
// the program that loads it: the program exports it (cmake/linux-i386-targets.cmake), so that
// the shared object's calls come here in place of its own weak definition, and the contract
// check can serve it machines (host/load/machine_query.h). Threads that serve none get the shared
// object's own answer. Declared here in plain types: ULONG is a 32-bit unsigned number there,
// and a record pointer an address.
#include <cstdint>

#include "host/load/machine_query.h"

extern "C" std::uint32_t orvane_system_adapter_query(std::uint32_t family, std::uint32_t flags, void* reserved,
                                                     void* buffer, std::uint32_t* size) {
  return orvane::sim::AnswerHookedQuery(family, flags, reserved, buffer, size, __builtin_return_address(0));
}
