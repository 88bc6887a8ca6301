#include "plugin/system/linux/adapters_standin.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

namespace orvane {
namespace standin {
namespace {

constexpr ULONG kErrorNotEnoughMemory = 8;
constexpr ULONG kErrorGenFailure = 31;
constexpr ULONG kErrorInvalidParameter = 87;

std::u16string Widen(const std::string& name) {
  if (name.empty()) return std::u16string();
  const int bytes = static_cast<int>(name.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, name.data(), bytes, nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, name.data(), bytes, wide.data(), units);
  return wide;
}

// Through memcpy, so that an oddly aligned caller buffer costs nothing worse than records
// the caller itself cannot read.
char16_t* PlaceText(unsigned char*& cursor, const std::u16string& text) {
  char16_t* const placed = reinterpret_cast<char16_t*>(cursor);
  const char16_t terminator = u'\0';
  std::memcpy(cursor, text.data(), text.size() * sizeof(char16_t));
  cursor += text.size() * sizeof(char16_t);
  std::memcpy(cursor, &terminator, sizeof terminator);
  cursor += sizeof terminator;
  return placed;
}

char* PlaceNarrowText(unsigned char*& cursor, const std::string& text) {
  char* const placed = reinterpret_cast<char*>(cursor);
  std::memcpy(cursor, text.c_str(), text.size() + 1);
  cursor += text.size() + 1;
  return placed;
}

std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<unsigned> ParseUnsigned(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text->c_str(), &end, 10);
  if (*end != '\0' || value > std::numeric_limits<unsigned>::max()) return std::nullopt;
  return static_cast<unsigned>(value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc" as the kernel prints hardware addresses; the empty text is no address.
std::optional<std::vector<unsigned char>> ParseHardwareAddress(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < text.size(); at += 3) {
    const bool last = at + 2 == text.size();
    if (at + 2 > text.size() || (!last && text[at + 2] != ':') || (!last && at + 3 == text.size())) {
      return std::nullopt;
    }
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Plain file reads, which user-mode emulation passes straight through, and the only place
// that holds addresses longer than a sockaddr_ll can carry. The directory can belong to
// another network namespace than the process's own, so it counts only when it names the
// same interface index.
bool ReadNetClassLink(const std::string& dir, InterfaceDescription& link) {
  if (ParseUnsigned(ReadLine(dir + "/ifindex")) != link.index) return false;
  const std::optional<unsigned> type = ParseUnsigned(ReadLine(dir + "/type"));
  const std::optional<unsigned> length = ParseUnsigned(ReadLine(dir + "/addr_len"));
  const std::optional<std::string> addressText = ReadLine(dir + "/address");
  if (!type || !length || !addressText) return false;
  std::optional<std::vector<unsigned char>> address = ParseHardwareAddress(*addressText);
  if (!address || address->size() != *length) return false;
  link.linkType = *type;
  link.hardwareAddress = std::move(*address);
  link.wireless = Exists(dir + "/wireless") || Exists(dir + "/phy80211");
  return true;
}

struct PacketLink {
  unsigned linkType;
  std::vector<unsigned char> hardwareAddress;
};

// The link layer as the C library sees it. Interfaces without a hardware address (a tun
// device) have no entry here at all.
std::map<unsigned, PacketLink> ReadPacketLinks() {
  std::map<unsigned, PacketLink> links;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return links;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll ll;
    std::memcpy(&ll, entry->ifa_addr, sizeof ll);
    // Only the first bytes of a longer address fit in sll_addr; the length stays the
    // kernel's, and records never show more than those first bytes anyway.
    PacketLink link{ll.sll_hatype, std::vector<unsigned char>(ll.sll_halen, 0)};
    std::copy_n(ll.sll_addr, std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr),
                link.hardwareAddress.begin());
    links[static_cast<unsigned>(ll.sll_ifindex)] = std::move(link);
  }
  return links;
}

// Status and MTU by name through the socket layer, which sees the process's own network
// namespace, as the index list does. What cannot be read stays down with MTU 0.
void ReadLinkStates(std::vector<InterfaceDescription>& interfaces) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  for (InterfaceDescription& link : interfaces) {
    ifreq request;
    if (link.name.size() >= sizeof request.ifr_name) continue;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, link.name.data(), link.name.size());
    if (::ioctl(probe, SIOCGIFFLAGS, &request) == 0) {
      link.running = (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    }
    std::memset(&request.ifr_ifru, 0, sizeof request.ifr_ifru);
    if (::ioctl(probe, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) {
      link.mtu = static_cast<unsigned>(request.ifr_mtu);
    }
  }
  ::close(probe);
}

}  // namespace

ULONG IfTypeForLink(unsigned linkType, bool wireless) {
  switch (linkType) {
    case kLinkEther:
      // The kernel reports Wi-Fi as Ethernet framing; only the wireless marks tell.
      return wireless ? 71 : 6;
    case kLinkLoopback:
      return 24;
    case 512:  // ppp
      return 23;
    case 65534:  // none: tun and similar
    case 768:    // ipip
    case 769:    // ip6ip6
    case 776:    // sit
    case 778:    // gre
    case 823:    // ip6gre
      return 131;
    case 800:  // token ring
      return 9;
    case 19:  // atm
      return 37;
    case 24:  // ieee1394
      return 144;
    default:
      return 1;
  }
}

ULONG LayoutAdapterRecords(std::vector<InterfaceDescription> interfaces, IP_ADAPTER_ADDRESSES* buffer,
                           ULONG* size) {
  if (size == nullptr) return kErrorInvalidParameter;
  if (interfaces.empty()) return ERROR_NO_DATA;
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const InterfaceDescription& a, const InterfaceDescription& b) { return a.index < b.index; });

  // All records first, then the UTF-16 texts, then the narrow names, so that every record
  // and every UTF-16 text sits on its natural alignment whenever the buffer does.
  constexpr std::size_t kRecord = adapter_layout::kRecordSize;
  std::vector<std::u16string> names;
  names.reserve(interfaces.size());
  std::uint64_t wideBytes = 0;
  std::uint64_t narrowBytes = 0;
  for (const InterfaceDescription& link : interfaces) {
    names.push_back(Widen(link.name));
    // Description and friendly name each get their own copy; the DNS suffix is empty.
    wideBytes += (2 * (names.back().size() + 1) + 1) * sizeof(char16_t);
    narrowBytes += link.name.size() + 1;
  }
  const std::uint64_t needed = std::uint64_t{interfaces.size()} * kRecord + wideBytes + narrowBytes;
  if (needed > std::numeric_limits<ULONG>::max()) return kErrorNotEnoughMemory;
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }

  unsigned char* const base = reinterpret_cast<unsigned char*>(buffer);
  unsigned char* text = base + interfaces.size() * kRecord;
  unsigned char* narrow = text + static_cast<std::size_t>(wideBytes);
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const InterfaceDescription& link = interfaces[i];
    IP_ADAPTER_ADDRESSES record;
    // Padding included: the caller sees every byte of the record as the system leaves it.
    std::memset(&record, 0, sizeof record);
    record.Length = static_cast<ULONG>(kRecord);
    record.IfIndex = link.index;
    if (i + 1 < interfaces.size()) {
      record.Next = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(base + (i + 1) * kRecord);
    }
    record.DnsSuffix = PlaceText(text, std::u16string());
    record.Description = PlaceText(text, names[i]);
    record.FriendlyName = PlaceText(text, names[i]);
    // The loopback's all-zero address is no hardware address.
    if (link.linkType != kLinkLoopback) {
      const std::size_t length = std::min<std::size_t>(link.hardwareAddress.size(), MAX_ADAPTER_ADDRESS_LENGTH);
      std::copy_n(link.hardwareAddress.begin(), length, record.PhysicalAddress);
      record.PhysicalAddressLength = static_cast<ULONG>(length);
    }
    record.Mtu = link.mtu;
    record.IfType = IfTypeForLink(link.linkType, link.wireless);
    record.OperStatus = link.running ? adapter_layout::kOperStatusUp : adapter_layout::kOperStatusDown;
    // The system names adapters by an identifier of its own; here the kernel's name is
    // that identifier, kept as the kernel's bytes.
    record.AdapterName = PlaceNarrowText(narrow, link.name);
    std::memcpy(base + i * kRecord, &record, kRecord);
  }
  return ERROR_SUCCESS;
}

std::optional<std::vector<InterfaceDescription>> ReadSystemInterfaces(const std::string& netClassDir) {
  // The index list includes interfaces that have no link-layer address at all.
  const std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> names(if_nameindex(),
                                                                                    if_freenameindex);
  if (!names) return std::nullopt;
  std::vector<InterfaceDescription> interfaces;
  for (const struct if_nameindex* entry = names.get(); entry->if_index != 0; ++entry) {
    InterfaceDescription link;
    link.index = entry->if_index;
    link.name = entry->if_name;
    interfaces.push_back(std::move(link));
  }

  ReadLinkStates(interfaces);
  std::optional<std::map<unsigned, PacketLink>> packetLinks;
  for (InterfaceDescription& link : interfaces) {
    if (ReadNetClassLink(netClassDir + "/" + link.name, link)) continue;
    if (!packetLinks) packetLinks = ReadPacketLinks();
    const auto found = packetLinks->find(link.index);
    if (found == packetLinks->end()) continue;
    link.linkType = found->second.linkType;
    link.hardwareAddress = found->second.hardwareAddress;
  }
  return interfaces;
}

}  // namespace standin

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
  return orvane_system_adapter_query(family, flags, reserved, buffer, size);
}

}  // namespace orvane

extern "C" __attribute__((weak, visibility("default"))) orvane::ULONG orvane_system_adapter_query(
    orvane::ULONG, orvane::ULONG, void*, orvane::IP_ADAPTER_ADDRESSES* buffer, orvane::ULONG* size) {
  using namespace orvane;
  // Family and flags choose which IP address lists a record carries, and these records
  // carry none, so every interface is listed whatever they say.
  if (size == nullptr) return standin::kErrorInvalidParameter;
  try {
    std::optional<std::vector<standin::InterfaceDescription>> interfaces =
        standin::ReadSystemInterfaces("/sys/class/net");
    if (!interfaces) return standin::kErrorGenFailure;
    return standin::LayoutAdapterRecords(std::move(*interfaces), buffer, size);
  } catch (...) {
    // Allocation is all that can throw here, and the system call reports it, never throws.
    return standin::kErrorNotEnoughMemory;
  }
}
