// IPHLPAPI.DLL: the adapter query, answered by the Linux stand-in, whose records have the
// 32-bit Windows layout with every pointer inside the caller's buffer, or by a test's own.
#include <atomic>
#include <cstdint>

#include "peloader/stubs.h"
#include "plugin/system/system_api.h"

namespace orvane::pe {
namespace {

std::uint32_t StandIn(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer, std::uint32_t* size) {
  return orvane::GetAdaptersAddresses(family, flags, reserved, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), size);
}

// Swapped by a test while no command runs, read by the DLL's threads.
std::atomic<AdapterQuery> g_query{&StandIn};

std::uint32_t ORVANE_WINAPI GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags, void* reserved,
                                                 void* buffer, std::uint32_t* size) {
  return g_query.load()(family, flags, reserved, buffer, size);
}

const Stub kStubs[] = {
    ORVANE_STDCALL_STUB("GetAdaptersAddresses", GetAdaptersAddresses),
};

}  // namespace

AdapterQuery ReplaceAdapterQuery(AdapterQuery query) { return g_query.exchange(query != nullptr ? query : &StandIn); }

const StubLibrary kIphlpapiStubs = {"IPHLPAPI.DLL", kStubs, sizeof kStubs / sizeof kStubs[0]};

}  // namespace orvane::pe
