// IPHLPAPI.DLL: the adapter query, answered by the Linux stand-in, whose records have the
// 32-bit Windows layout with every pointer inside the caller's buffer.
#include <cstdint>

#include "peloader/stubs.h"
#include "plugin/system/system_api.h"

namespace orvane::pe {
namespace {

std::uint32_t ORVANE_WINAPI GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags, void* reserved,
                                                 void* buffer, std::uint32_t* size) {
  return orvane::GetAdaptersAddresses(family, flags, reserved, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), size);
}

const Stub kStubs[] = {
    ORVANE_STDCALL_STUB("GetAdaptersAddresses", GetAdaptersAddresses),
};

}  // namespace

const StubLibrary kIphlpapiStubs = {"IPHLPAPI.DLL", kStubs, sizeof kStubs / sizeof kStubs[0]};

}  // namespace orvane::pe
