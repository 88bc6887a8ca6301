#pragma once
// The Linux adapter query, split so that the record layout can be driven from hand-made
// interface lists, and the system is read in one small place.
#include <optional>
#include <string>
#include <vector>

#include "plugin/system/system_api.h"

namespace orvane::standin {

// Kernel link types (ARPHRD_*) that the type mapping names.
constexpr unsigned kLinkEther = 1;
constexpr unsigned kLinkLoopback = 772;
// Reported when the kernel's link type could not be read at all.
constexpr unsigned kLinkUnknown = 0xFFFF;

// One network interface as the kernel describes it.
struct InterfaceDescription {
  unsigned index = 0;
  std::string name;  // bytes as the kernel holds them, decoded as UTF-8
  unsigned linkType = kLinkUnknown;
  std::vector<unsigned char> hardwareAddress;  // the kernel's full address, any length
  bool wireless = false;
  bool running = false;  // administratively up and able to pass traffic
  unsigned mtu = 0;      // 0 when unknown
};

// The interface type number (IANA ifType) the system would report for a kernel link type.
ULONG IfTypeForLink(unsigned linkType, bool wireless);

// Lays one record per interface, in ascending index, into `buffer` with the query's
// contract: 0 on success; ERROR_BUFFER_OVERFLOW with the needed size in *size and nothing
// else written when *size is too small; ERROR_NO_DATA for an empty list. Records are in the
// 32-bit Windows layout and every address in them points inside `buffer`.
ULONG LayoutAdapterRecords(std::vector<InterfaceDescription> interfaces, IP_ADAPTER_ADDRESSES* buffer,
                           ULONG* size);

// The machine's interfaces, in no promised order; nullopt when they cannot be listed.
// `netClassDir` is where the kernel publishes per-interface link data (normally
// /sys/class/net); interfaces it does not describe are read from the link layer instead.
std::optional<std::vector<InterfaceDescription>> ReadSystemInterfaces(const std::string& netClassDir);

}  // namespace orvane::standin

// What the shared object's GetAdaptersAddresses answers: this build's query of Linux.
// Weak and exported, so that a test program's own definition takes its place, inside the
// shared object it loads as well, and feeds the plug-in a machine of the program's making.
extern "C" orvane::ULONG orvane_system_adapter_query(orvane::ULONG family, orvane::ULONG flags, void* reserved,
                                                     orvane::IP_ADAPTER_ADDRESSES* buffer, orvane::ULONG* size);
