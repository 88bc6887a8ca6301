// Prints, as one JSON object, every adapter record the system's adapter query returns when
// asked for any family with prefixes included (flags 0x10: more than the command's 0x0F asks,
// so that the address lists can be compared too): each scalar field of the
// record, its texts, and whether each address list is there. A system that refuses those
// flags with ERROR_INVALID_DATA (some Windows do, for any family with prefixes) is asked again
// with the command's own 0x0F, and the output says so ("refused"), so that what the plug-in
// itself would get is still compared. On Windows it also lists the interface table
// (GetIfTable): the system's second account of the same interfaces, which the records must
// agree with. Built twice from this file: as a Windows program it reads the real
// GetAdaptersAddresses (under Wine: Wine's own), as an i386 Linux program it reads the Linux
// stand-in. The namespace test compares either with what the plug-in reports and with the
// kernel's own account.
//
// {"rc": N, "size": N, "flags": N, "refused": [{"flags": N, "rc": N}],
//  "adapters": [{"Length": N, "IfIndex": N, "AdapterName": "...", ...}],
//  "ifTable": {"rc": N, "rows": [{"Index": N, "Type": N, "PhysAddr": "..", ...}]}}   (Windows only)
// Texts are escaped JSON strings, UTF-16 units as \uXXXX beyond printable ASCII.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <fcntl.h>
#include <io.h>
#else
#include "plugin/system/system_api.h"
#endif

namespace orvane {
namespace {

// The same first size and retry bound as the command's own query.
constexpr ULONG kFirstQueryBytes = 30000;
constexpr int kMaxQueries = 4;
constexpr ULONG kFamilyUnspecified = 0;
constexpr ULONG kIncludePrefix = 0x10;
// The command's own flags: skip unicast, anycast, multicast and DNS server addresses.
constexpr ULONG kCommandFlags = 0x0F;
constexpr ULONG kInvalidData = 13;  // ERROR_INVALID_DATA

std::string Escaped(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// UTF-16 units go out one by one, so that an unpaired surrogate shows as itself.
template <typename Unit>
std::string EscapedWide(const Unit* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (; *text != 0; ++text) {
    const auto unit = static_cast<std::uint16_t>(*text);
    if (unit == '"' || unit == '\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit < 0x20 || unit >= 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", unit);
      out += code;
    } else {
      out += static_cast<char>(unit);
    }
  }
  return out + "\"";
}

std::string Hex(const unsigned char* bytes, std::size_t count, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    if (i != 0) out += separator;
    out += pair;
  }
  return out;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }
std::string Present(const void* pointer) { return pointer != nullptr ? "true" : "false"; }

#if defined(_WIN32)
// The IP addresses, which only the real query lists.
std::string AddressText(const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr) return "null";
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.lpSockaddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr, text, sizeof text);
  } else if (address.lpSockaddr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_addr, text, sizeof text);
  }
  return Escaped(text);
}

std::string UnicastList(const IP_ADAPTER_UNICAST_ADDRESS* first) {
  std::string out = "[";
  for (const IP_ADAPTER_UNICAST_ADDRESS* at = first; at != nullptr; at = at->Next) {
    out += (out.size() > 1 ? "," : "") + AddressText(at->Address);
  }
  return out + "]";
}
#endif

std::string Record(const IP_ADAPTER_ADDRESSES& r) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Length", Number(r.Length)},
      {"IfIndex", Number(r.IfIndex)},
      {"AdapterName", r.AdapterName != nullptr ? Escaped(r.AdapterName) : "null"},
      {"FirstUnicastAddress", Present(r.FirstUnicastAddress)},
      {"FirstAnycastAddress", Present(r.FirstAnycastAddress)},
      {"FirstMulticastAddress", Present(r.FirstMulticastAddress)},
      {"FirstDnsServerAddress", Present(r.FirstDnsServerAddress)},
      {"DnsSuffix", EscapedWide(r.DnsSuffix)},
      {"Description", EscapedWide(r.Description)},
      {"FriendlyName", EscapedWide(r.FriendlyName)},
      {"PhysicalAddress", "\"" + Hex(r.PhysicalAddress, r.PhysicalAddressLength <= 8 ? r.PhysicalAddressLength : 8, ":") + "\""},
      {"PhysicalAddressLength", Number(r.PhysicalAddressLength)},
      {"Flags", Number(r.Flags)},
      {"Mtu", Number(r.Mtu)},
      {"IfType", Number(r.IfType)},
      {"OperStatus", Number(r.OperStatus)},
      {"Ipv6IfIndex", Number(r.Ipv6IfIndex)},
      {"FirstPrefix", Present(r.FirstPrefix)},
      {"TransmitLinkSpeed", Number(r.TransmitLinkSpeed)},
      {"ReceiveLinkSpeed", Number(r.ReceiveLinkSpeed)},
      {"FirstWinsServerAddress", Present(r.FirstWinsServerAddress)},
      {"FirstGatewayAddress", Present(r.FirstGatewayAddress)},
      {"Ipv4Metric", Number(r.Ipv4Metric)},
      {"Ipv6Metric", Number(r.Ipv6Metric)},
      {"Luid", Number(r.Luid.Value)},
      {"Dhcpv4Server", Present(r.Dhcpv4Server.lpSockaddr)},
      {"CompartmentId", Number(r.CompartmentId)},
      {"NetworkGuid", "\"" + Hex(reinterpret_cast<const unsigned char*>(&r.NetworkGuid), sizeof r.NetworkGuid, "") + "\""},
      {"ConnectionType", Number(r.ConnectionType)},
      {"TunnelType", Number(r.TunnelType)},
      {"Dhcpv6Server", Present(r.Dhcpv6Server.lpSockaddr)},
      {"Dhcpv6ClientDuidLength", Number(r.Dhcpv6ClientDuidLength)},
      {"Dhcpv6Iaid", Number(r.Dhcpv6Iaid)},
      {"FirstDnsSuffix", Present(r.FirstDnsSuffix)},
  };
  std::string zones = "[";
  for (std::size_t i = 0; i < sizeof r.ZoneIndices / sizeof r.ZoneIndices[0]; ++i) {
    zones += (i != 0 ? "," : "") + Number(r.ZoneIndices[i]);
  }
  fields.push_back({"ZoneIndices", zones + "]"});
#if defined(_WIN32)
  fields.push_back({"Unicast", UnicastList(r.FirstUnicastAddress)});
#endif
  std::string out = "{";
  for (const auto& field : fields) out += (out.size() > 1 ? ", " : "") + Escaped(field.first) + ": " + field.second;
  return out + "}";
}

// One query with FLAGS, grown as the command grows its buffer. Leaves the records in STORAGE.
ULONG Query(ULONG flags, std::vector<std::uint64_t>& storage, ULONG& size) {
  size = kFirstQueryBytes;
  ULONG rc = 0;
  for (int attempt = 0; attempt < kMaxQueries; ++attempt) {
    storage.assign((size + 7) / 8 + 1, 0);
    rc = GetAdaptersAddresses(kFamilyUnspecified, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  return rc;
}

#if defined(_WIN32)
// The interface table, grown once if the first size was short.
std::string InterfaceTable() {
  ULONG size = kFirstQueryBytes;
  std::vector<std::uint64_t> storage;
  DWORD rc = 0;
  for (int attempt = 0; attempt < kMaxQueries; ++attempt) {
    storage.assign((size + 7) / 8 + 1, 0);
    rc = GetIfTable(reinterpret_cast<MIB_IFTABLE*>(storage.data()), &size, FALSE);
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
  }
  std::string out = ", \"ifTable\": {\"rc\": " + Number(rc) + ", \"rows\": [";
  if (rc == NO_ERROR) {
    const auto* table = reinterpret_cast<const MIB_IFTABLE*>(storage.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_IFROW& row = table->table[i];
      const DWORD length = row.dwPhysAddrLen <= MAXLEN_PHYSADDR ? row.dwPhysAddrLen : MAXLEN_PHYSADDR;
      out += std::string(i != 0 ? ",\n    " : "\n    ") + "{\"Index\": " + Number(row.dwIndex) +
             ", \"Type\": " + Number(row.dwType) + ", \"PhysAddr\": \"" + Hex(row.bPhysAddr, length, ":") +
             "\", \"PhysAddrLen\": " + Number(row.dwPhysAddrLen) + ", \"AdminStatus\": " + Number(row.dwAdminStatus) +
             ", \"OperStatus\": " + Number(row.dwOperStatus) + "}";
    }
  }
  return out + "]}";
}
#endif

int Dump() {
  std::vector<std::uint64_t> storage;
  ULONG size = 0;
  ULONG flags = kIncludePrefix;
  ULONG rc = Query(flags, storage, size);
  std::string refused;
  if (rc == kInvalidData) {
    refused = "{\"flags\": " + Number(flags) + ", \"rc\": " + Number(rc) + "}";
    flags = kCommandFlags;
    rc = Query(flags, storage, size);
  }
  std::string out = "{\"rc\": " + Number(rc) + ", \"size\": " + Number(size) + ", \"flags\": " + Number(flags) +
                    ", \"refused\": [" + refused + "], \"adapters\": [";
  if (rc == ERROR_SUCCESS) {
    bool first = true;
    for (const IP_ADAPTER_ADDRESSES* r = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data()); r != nullptr;
         r = r->Next) {
      out += (first ? "\n  " : ",\n  ") + Record(*r);
      first = false;
    }
  }
  out += "]";
#if defined(_WIN32)
  out += InterfaceTable();
#endif
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return rc == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace
}  // namespace orvane

int main() {
#if defined(_WIN32)
  // The same bytes on both systems: a text-mode stream would end every line with CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  return orvane::Dump();
}
