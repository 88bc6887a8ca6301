// Holds the 32-bit record constants to the system headers' own IP_ADAPTER_ADDRESSES, so
// that the Linux stand-in's records and the real ones cannot drift apart unnoticed. Only
// declarations: nothing of this file reaches the DLL.
#include <cstddef>

#include "platform/adapter_record_layout.h"
#include "platform/system_api.h"

namespace orvane::adapter_layout {

// Next and the other pointer fields take 4 bytes here; with 8-byte pointers the fields behind them
// would move and the offsets below would no longer hold.
static_assert(sizeof(void*) == 4, "the constants describe the 32-bit record");
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == kRecordSize, "record size");
static_assert(alignof(IP_ADAPTER_ADDRESSES) == kRecordAlignment, "record alignment");
static_assert(MAX_ADAPTER_ADDRESS_LENGTH == kPhysicalAddressBytes, "hardware address bytes");
static_assert(MAX_DHCPV6_DUID_LENGTH == kDhcpv6DuidBytes, "DUID bytes");
static_assert(sizeof(SOCKET_ADDRESS) == kSocketAddressBytes, "SOCKET_ADDRESS size");
static_assert(sizeof(GUID) == kGuidBytes, "GUID size");
// The array's bytes divided by its element size: 64 / 4 = 16 entries.
static_assert(sizeof(IP_ADAPTER_ADDRESSES::ZoneIndices) / sizeof(ULONG) == kZoneIndexCount, "zone index count");
static_assert(IfOperStatusUp == kOperStatusUp && IfOperStatusDown == kOperStatusDown, "status values");

// ORVANE_RECORD_OFFSET(Next) becomes a check of offsetof(IP_ADAPTER_ADDRESSES, Next) against kNext
// with the message "Next offset", so a constant must be spelled k plus the exact field name.
#define ORVANE_RECORD_OFFSET(field) \
  static_assert(offsetof(IP_ADAPTER_ADDRESSES, field) == k##field, #field " offset")
// Alignment shares its 8 bytes with Length and IfIndex, so it has Length's offset, 0, and IfIndex
// follows at 4.
ORVANE_RECORD_OFFSET(Alignment);
ORVANE_RECORD_OFFSET(Length);
ORVANE_RECORD_OFFSET(IfIndex);
ORVANE_RECORD_OFFSET(Next);
ORVANE_RECORD_OFFSET(AdapterName);
ORVANE_RECORD_OFFSET(FirstUnicastAddress);
ORVANE_RECORD_OFFSET(FirstAnycastAddress);
ORVANE_RECORD_OFFSET(FirstMulticastAddress);
ORVANE_RECORD_OFFSET(FirstDnsServerAddress);
ORVANE_RECORD_OFFSET(DnsSuffix);
ORVANE_RECORD_OFFSET(Description);
ORVANE_RECORD_OFFSET(FriendlyName);
ORVANE_RECORD_OFFSET(PhysicalAddress);
ORVANE_RECORD_OFFSET(PhysicalAddressLength);
ORVANE_RECORD_OFFSET(Flags);
ORVANE_RECORD_OFFSET(Mtu);
ORVANE_RECORD_OFFSET(IfType);
ORVANE_RECORD_OFFSET(OperStatus);
ORVANE_RECORD_OFFSET(Ipv6IfIndex);
ORVANE_RECORD_OFFSET(ZoneIndices);
ORVANE_RECORD_OFFSET(FirstPrefix);
// This field starts at byte 144, where the shorter record of Windows XP ends, so it and the fields
// below exist only in the longer one.
ORVANE_RECORD_OFFSET(TransmitLinkSpeed);
ORVANE_RECORD_OFFSET(ReceiveLinkSpeed);
ORVANE_RECORD_OFFSET(FirstWinsServerAddress);
ORVANE_RECORD_OFFSET(FirstGatewayAddress);
ORVANE_RECORD_OFFSET(Ipv4Metric);
ORVANE_RECORD_OFFSET(Ipv6Metric);
ORVANE_RECORD_OFFSET(Luid);
ORVANE_RECORD_OFFSET(Dhcpv4Server);
ORVANE_RECORD_OFFSET(CompartmentId);
ORVANE_RECORD_OFFSET(NetworkGuid);
ORVANE_RECORD_OFFSET(ConnectionType);
ORVANE_RECORD_OFFSET(TunnelType);
ORVANE_RECORD_OFFSET(Dhcpv6Server);
ORVANE_RECORD_OFFSET(Dhcpv6ClientDuid);
// The 130 DUID bytes end at 358; two padding bytes bring this field to 360.
ORVANE_RECORD_OFFSET(Dhcpv6ClientDuidLength);
ORVANE_RECORD_OFFSET(Dhcpv6Iaid);
// Ends at byte 372, which the 8-byte alignment rounds up to the 376-byte record.
ORVANE_RECORD_OFFSET(FirstDnsSuffix);
#undef ORVANE_RECORD_OFFSET

}  // namespace orvane::adapter_layout
