#pragma once
// The two operating-system calls the command needs. Windows builds use the real ones;
// Linux builds get stand-ins with the same contracts (system/linux), so the shared code
// above this header is the same source on every build.
#include <cstddef>
#include <cstdint>

#include "plugin/system/adapter_record_layout.h"

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace orvane {
using WideUnit = WCHAR;  // 16 bits on Windows
}

#else

namespace orvane {

using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WideUnit = char16_t;

constexpr UINT CP_UTF8 = 65001;
constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
constexpr ULONG ERROR_NO_DATA = 232;
constexpr ULONG AF_UNSPEC_FAMILY = 0;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x10;
constexpr ULONG MAX_ADAPTER_ADDRESS_LENGTH = 8;

using ULONG64 = std::uint64_t;
using BYTE = unsigned char;

// Lists the record points to; no record laid here ever carries one.
struct IP_ADAPTER_UNICAST_ADDRESS;
struct IP_ADAPTER_ANYCAST_ADDRESS;
struct IP_ADAPTER_MULTICAST_ADDRESS;
struct IP_ADAPTER_DNS_SERVER_ADDRESS;
struct IP_ADAPTER_PREFIX;
struct IP_ADAPTER_WINS_SERVER_ADDRESS;
struct IP_ADAPTER_GATEWAY_ADDRESS;
struct IP_ADAPTER_DNS_SUFFIX;
struct SOCKADDR;

struct SOCKET_ADDRESS {
  SOCKADDR* lpSockaddr;
  std::int32_t iSockaddrLength;
};

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  unsigned char Data4[8];
};

struct NET_LUID {
  alignas(8) ULONG64 Value;
};

// The system's adapter record in the 32-bit Windows layout (system/adapter_record_layout.h),
// so that the same records serve this build's command and a Windows DLL run in an i386
// Linux process. The 64-bit fields need their alignment spelled out: the i386 Linux ABI
// would put them on 4-byte boundaries inside a record.
struct alignas(adapter_layout::kRecordAlignment) IP_ADAPTER_ADDRESSES {
  union {
    ULONG64 Alignment;
    __extension__ struct {
      ULONG Length;
      ULONG IfIndex;
    };
  };
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  IP_ADAPTER_ANYCAST_ADDRESS* FirstAnycastAddress;
  IP_ADAPTER_MULTICAST_ADDRESS* FirstMulticastAddress;
  IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
  char16_t* DnsSuffix;
  char16_t* Description;
  char16_t* FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  ULONG OperStatus;
  ULONG Ipv6IfIndex;
  ULONG ZoneIndices[adapter_layout::kZoneIndexCount];
  IP_ADAPTER_PREFIX* FirstPrefix;
  alignas(8) ULONG64 TransmitLinkSpeed;
  alignas(8) ULONG64 ReceiveLinkSpeed;
  IP_ADAPTER_WINS_SERVER_ADDRESS* FirstWinsServerAddress;
  IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  NET_LUID Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  std::uint32_t CompartmentId;
  GUID NetworkGuid;
  ULONG ConnectionType;
  ULONG TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[adapter_layout::kDhcpv6DuidBytes];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  IP_ADAPTER_DNS_SUFFIX* FirstDnsSuffix;
};

static_assert(sizeof(void*) == 4, "the Linux stand-in lays 32-bit records and runs as i386 only");
static_assert(MAX_ADAPTER_ADDRESS_LENGTH == adapter_layout::kPhysicalAddressBytes, "hardware address bytes");
static_assert(sizeof(SOCKET_ADDRESS) == adapter_layout::kSocketAddressBytes, "SOCKET_ADDRESS size");
static_assert(sizeof(GUID) == adapter_layout::kGuidBytes, "GUID size");
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == adapter_layout::kRecordSize, "record size");
static_assert(alignof(IP_ADAPTER_ADDRESSES) == adapter_layout::kRecordAlignment, "record alignment");
#define ORVANE_RECORD_OFFSET(field)                                                   \
  static_assert(offsetof(IP_ADAPTER_ADDRESSES, field) == adapter_layout::k##field, \
                #field " offset");
ORVANE_ADAPTER_RECORD_FIELDS(ORVANE_RECORD_OFFSET)
#undef ORVANE_RECORD_OFFSET

// Fills `buffer` (of *size bytes) with a chain of records for the machine's interfaces,
// in ascending interface index. 0 on success; ERROR_BUFFER_OVERFLOW with the needed size
// in *size when they do not fit; ERROR_NO_DATA when there is no interface.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved,
                           IP_ADAPTER_ADDRESSES* buffer, ULONG* size);

// UTF-8 to UTF-16 with the system's contract for CP_UTF8 and flags 0: with capacity 0,
// the unit count of the source; otherwise the units written, 0 on any failure (a
// capacity too small included). Invalid sequences become U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceBytes,
                        char16_t* destination, int capacity);

}  // namespace orvane

#endif

#if defined(_WIN32)
#define ORVANE_SYSTEM_CALL WINAPI
#else
#define ORVANE_SYSTEM_CALL
#endif

namespace orvane {
// The query's signature, so that tests can put a fake in its place.
using AdapterQueryFn = ULONG(ORVANE_SYSTEM_CALL*)(ULONG family, ULONG flags, void* reserved,
                                                  IP_ADAPTER_ADDRESSES* buffer, ULONG* size);
}  // namespace orvane
