// Holds the 32-bit record constants to the system headers' own IP_ADAPTER_ADDRESSES, so
// that the Linux stand-in's records and the real ones cannot drift apart unnoticed. Only
// declarations: nothing of this file reaches the DLL.
#include <cstddef>

#include "plugin/system/adapter_record_layout.h"
#include "plugin/system/system_api.h"

namespace orvane::adapter_layout {

static_assert(sizeof(void*) == 4, "the constants describe the 32-bit record");
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == kRecordSize, "record size");
static_assert(alignof(IP_ADAPTER_ADDRESSES) == kRecordAlignment, "record alignment");
static_assert(MAX_ADAPTER_ADDRESS_LENGTH == kPhysicalAddressBytes, "hardware address bytes");
static_assert(MAX_DHCPV6_DUID_LENGTH == kDhcpv6DuidBytes, "DUID bytes");
static_assert(sizeof(SOCKET_ADDRESS) == kSocketAddressBytes, "SOCKET_ADDRESS size");
static_assert(sizeof(GUID) == kGuidBytes, "GUID size");
static_assert(sizeof(IP_ADAPTER_ADDRESSES::ZoneIndices) / sizeof(ULONG) == kZoneIndexCount, "zone index count");
static_assert(IfOperStatusUp == kOperStatusUp && IfOperStatusDown == kOperStatusDown, "status values");

#define ORVANE_RECORD_OFFSET(field) \
  static_assert(offsetof(IP_ADAPTER_ADDRESSES, field) == k##field, #field " offset");
ORVANE_ADAPTER_RECORD_FIELDS(ORVANE_RECORD_OFFSET)
#undef ORVANE_RECORD_OFFSET

// XP's record: the fields the command reads lie where the later record has them.
static_assert(sizeof(IP_ADAPTER_ADDRESSES_XP) == kXpRecordSize, "XP record size");
static_assert(alignof(IP_ADAPTER_ADDRESSES_XP) == kRecordAlignment, "XP record alignment");
#define ORVANE_XP_OFFSET(field) \
  static_assert(offsetof(IP_ADAPTER_ADDRESSES_XP, field) == k##field, #field " offset in XP's record");
ORVANE_XP_OFFSET(Length)
ORVANE_XP_OFFSET(Next)
ORVANE_XP_OFFSET(Description)
ORVANE_XP_OFFSET(FriendlyName)
ORVANE_XP_OFFSET(PhysicalAddress)
ORVANE_XP_OFFSET(PhysicalAddressLength)
ORVANE_XP_OFFSET(IfType)
ORVANE_XP_OFFSET(FirstPrefix)
#undef ORVANE_XP_OFFSET
static_assert(offsetof(IP_ADAPTER_ADDRESSES_XP, IfType) + sizeof(DWORD) == kCommandReadBytes, "bytes read");

}  // namespace orvane::adapter_layout
