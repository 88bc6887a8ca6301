#pragma once
// The system's adapter record, IP_ADAPTER_ADDRESSES, as a 32-bit Windows process sees it
// (the Vista SP1 and later record, which ends with FirstDnsSuffix). Offsets are bytes from
// the record's start; pointers are 4 bytes, 64-bit fields sit on 8-byte boundaries and the
// record is 8-aligned. A 64-bit process sees another layout (8-byte pointers), which these
// constants do not describe.
//
// Windows XP and Server 2003 write a shorter record, 144 bytes (its Length says so), that
// ends with FirstPrefix; every field up to there lies at the same offset in both. A record's
// texts may follow it directly or come after all the records, so only Next, never the
// record's size, says where the next record lies.
//
// | Offset | Bytes | Field                     | Meaning                                          |
// |--------|-------|---------------------------|--------------------------------------------------|
// | 0      | 8     | `Alignment`               | union over Length and IfIndex                    |
// | 0      | 4     | `Length`                  | this record's size, 376                          |
// | 4      | 4     | `IfIndex`                 | the interface index                              |
// | 8      | 4     | `Next`                    | the next record; null after the last             |
// | 12     | 4     | `AdapterName`             | NUL-terminated narrow name                       |
// | 16     | 4     | `FirstUnicastAddress`     | list of unicast addresses                        |
// | 20     | 4     | `FirstAnycastAddress`     | list of anycast addresses                        |
// | 24     | 4     | `FirstMulticastAddress`   | list of multicast addresses                      |
// | 28     | 4     | `FirstDnsServerAddress`   | list of DNS servers                              |
// | 32     | 4     | `DnsSuffix`               | NUL-terminated UTF-16 DNS suffix                 |
// | 36     | 4     | `Description`             | NUL-terminated UTF-16 description                |
// | 40     | 4     | `FriendlyName`            | NUL-terminated UTF-16 friendly name              |
// | 44     | 8     | `PhysicalAddress`         | hardware address, first PhysicalAddressLength    |
// | 52     | 4     | `PhysicalAddressLength`   | bytes of PhysicalAddress in use, 0 to 8          |
// | 56     | 4     | `Flags`                   | DDNS, DHCP, IPv4/IPv6 enabled and similar bits   |
// | 60     | 4     | `Mtu`                     | maximum transmission unit in bytes               |
// | 64     | 4     | `IfType`                  | IANA interface type number                       |
// | 68     | 4     | `OperStatus`              | operational status (1 up, 2 down, ...)           |
// | 72     | 4     | `Ipv6IfIndex`             | IPv6 interface index                             |
// | 76     | 64    | `ZoneIndices`             | 16 scope zone indices                            |
// | 140    | 4     | `FirstPrefix`             | list of address prefixes; XP's record ends here  |
// | 144    | 8     | `TransmitLinkSpeed`       | bits per second                                  |
// | 152    | 8     | `ReceiveLinkSpeed`        | bits per second                                  |
// | 160    | 4     | `FirstWinsServerAddress`  | list of WINS servers                             |
// | 164    | 4     | `FirstGatewayAddress`     | list of gateways                                 |
// | 168    | 4     | `Ipv4Metric`              | IPv4 route metric                                |
// | 172    | 4     | `Ipv6Metric`              | IPv6 route metric                                |
// | 176    | 8     | `Luid`                    | locally unique interface identifier              |
// | 184    | 8     | `Dhcpv4Server`            | socket address: pointer, then its length         |
// | 192    | 4     | `CompartmentId`           | routing compartment                              |
// | 196    | 16    | `NetworkGuid`             | GUID of the network                              |
// | 212    | 4     | `ConnectionType`          | dedicated, passive, on demand                    |
// | 216    | 4     | `TunnelType`              | tunnel kind, 0 for none                          |
// | 220    | 8     | `Dhcpv6Server`            | socket address: pointer, then its length         |
// | 228    | 130   | `Dhcpv6ClientDuid`        | DHCPv6 client DUID (2 bytes of padding follow)   |
// | 360    | 4     | `Dhcpv6ClientDuidLength`  | bytes of the DUID in use                         |
// | 364    | 4     | `Dhcpv6Iaid`              | DHCPv6 identity association id                   |
// | 368    | 4     | `FirstDnsSuffix`          | list of further DNS suffixes                     |
// | 372    | 4     | (padding)                 | rounds the record up to its 8-byte alignment     |
#include <cstddef>

namespace orvane::adapter_layout {

constexpr std::size_t kRecordSize = 376;
constexpr std::size_t kRecordAlignment = 8;
// The record of Windows XP and Server 2003.
constexpr std::size_t kXpRecordSize = 144;

constexpr std::size_t kPhysicalAddressBytes = 8;
constexpr std::size_t kZoneIndexCount = 16;
constexpr std::size_t kDhcpv6DuidBytes = 130;
constexpr std::size_t kSocketAddressBytes = 8;
constexpr std::size_t kGuidBytes = 16;

constexpr std::size_t kAlignment = 0;
constexpr std::size_t kLength = 0;
constexpr std::size_t kIfIndex = 4;
constexpr std::size_t kNext = 8;
constexpr std::size_t kAdapterName = 12;
constexpr std::size_t kFirstUnicastAddress = 16;
constexpr std::size_t kFirstAnycastAddress = 20;
constexpr std::size_t kFirstMulticastAddress = 24;
constexpr std::size_t kFirstDnsServerAddress = 28;
constexpr std::size_t kDnsSuffix = 32;
constexpr std::size_t kDescription = 36;
constexpr std::size_t kFriendlyName = 40;
constexpr std::size_t kPhysicalAddress = 44;
constexpr std::size_t kPhysicalAddressLength = 52;
constexpr std::size_t kFlags = 56;
constexpr std::size_t kMtu = 60;
constexpr std::size_t kIfType = 64;
constexpr std::size_t kOperStatus = 68;
constexpr std::size_t kIpv6IfIndex = 72;
constexpr std::size_t kZoneIndices = 76;
constexpr std::size_t kFirstPrefix = 140;
constexpr std::size_t kTransmitLinkSpeed = 144;
constexpr std::size_t kReceiveLinkSpeed = 152;
constexpr std::size_t kFirstWinsServerAddress = 160;
constexpr std::size_t kFirstGatewayAddress = 164;
constexpr std::size_t kIpv4Metric = 168;
constexpr std::size_t kIpv6Metric = 172;
constexpr std::size_t kLuid = 176;
constexpr std::size_t kDhcpv4Server = 184;
constexpr std::size_t kCompartmentId = 192;
constexpr std::size_t kNetworkGuid = 196;
constexpr std::size_t kConnectionType = 212;
constexpr std::size_t kTunnelType = 216;
constexpr std::size_t kDhcpv6Server = 220;
constexpr std::size_t kDhcpv6ClientDuid = 228;
constexpr std::size_t kDhcpv6ClientDuidLength = 360;
constexpr std::size_t kDhcpv6Iaid = 364;
constexpr std::size_t kFirstDnsSuffix = 368;

// The bytes of a record that the command reads: Next, the two texts, the hardware address
// and its length, and IfType. They lie within every record Windows has written.
constexpr std::size_t kCommandReadBytes = kIfType + 4;

// Operational status values the records carry.
constexpr unsigned kOperStatusUp = 1;
constexpr unsigned kOperStatusDown = 2;

// Each field ends where the next begins (or at its padding), so a slip in one constant
// shows here even before any record type is compared with them.
static_assert(kNext == kIfIndex + 4 && kAdapterName == kNext + 4, "pointer block after the header");
static_assert(kDnsSuffix == kFirstDnsServerAddress + 4 && kDescription == kDnsSuffix + 4 &&
                  kFriendlyName == kDescription + 4 && kPhysicalAddress == kFriendlyName + 4,
              "text pointers");
static_assert(kPhysicalAddressLength == kPhysicalAddress + kPhysicalAddressBytes, "hardware address");
static_assert(kZoneIndices + kZoneIndexCount * 4 == kFirstPrefix, "zone indices");
static_assert(kTransmitLinkSpeed % 8 == 0 && kReceiveLinkSpeed % 8 == 0 && kLuid % 8 == 0, "64-bit fields");
static_assert(kNetworkGuid + kGuidBytes == kConnectionType, "network GUID");
static_assert(kDhcpv6Server + kSocketAddressBytes == kDhcpv6ClientDuid, "DHCPv6 server");
static_assert((kDhcpv6ClientDuid + kDhcpv6DuidBytes + 3) / 4 * 4 == kDhcpv6ClientDuidLength, "DUID");
static_assert(kXpRecordSize == kFirstPrefix + 4, "XP's record ends after FirstPrefix");
static_assert(kCommandReadBytes <= kXpRecordSize && kXpRecordSize % kRecordAlignment == 0, "XP's record");
static_assert(kRecordSize == (kFirstDnsSuffix + 4 + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment,
              "record size");

}  // namespace orvane::adapter_layout

// Every field above, in record order, for the checks that hold a record type to these
// offsets: X(field) is expanded once per field, whose constant is k##field.
#define ORVANE_ADAPTER_RECORD_FIELDS(X) \
  X(Alignment) \
  X(Length) \
  X(IfIndex) \
  X(Next) \
  X(AdapterName) \
  X(FirstUnicastAddress) \
  X(FirstAnycastAddress) \
  X(FirstMulticastAddress) \
  X(FirstDnsServerAddress) \
  X(DnsSuffix) \
  X(Description) \
  X(FriendlyName) \
  X(PhysicalAddress) \
  X(PhysicalAddressLength) \
  X(Flags) \
  X(Mtu) \
  X(IfType) \
  X(OperStatus) \
  X(Ipv6IfIndex) \
  X(ZoneIndices) \
  X(FirstPrefix) \
  X(TransmitLinkSpeed) \
  X(ReceiveLinkSpeed) \
  X(FirstWinsServerAddress) \
  X(FirstGatewayAddress) \
  X(Ipv4Metric) \
  X(Ipv6Metric) \
  X(Luid) \
  X(Dhcpv4Server) \
  X(CompartmentId) \
  X(NetworkGuid) \
  X(ConnectionType) \
  X(TunnelType) \
  X(Dhcpv6Server) \
  X(Dhcpv6ClientDuid) \
  X(Dhcpv6ClientDuidLength) \
  X(Dhcpv6Iaid) \
  X(FirstDnsSuffix)
