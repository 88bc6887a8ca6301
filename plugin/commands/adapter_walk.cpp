#include "plugin/commands/adapter_walk.h"

#include <cstdio>

#include "plugin/commands/utf8_to_wide.h"

namespace orvane {
namespace {

constexpr unsigned long kIfTypeEthernet = 6;
constexpr unsigned long kMacBytes = 6;

struct TypeName {
  unsigned long ifType;
  const char* name;
};

constexpr TypeName kAdapterTypeNames[] = {
    {1, "Other"},   {6, "Ethernet"},           {9, "Token-Ring"},
    {23, "PPP"},    {24, "Software-Loopback"}, {37, "ATM"},
    {71, "IEEE80211"}, {131, "Tunnel"},        {144, "IEEE1394"},
};

// A record may lack either text on some platforms; that counts as the empty text.
template <typename Unit>
std::u16string CopyText(const Unit* text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

std::string FormatMac(const unsigned char* address) {
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return std::string(buffer, 17);
}

}  // namespace

const char* AdapterTypeName(unsigned long ifType) {
  for (const TypeName& entry : kAdapterTypeNames) {
    if (entry.ifType == ifType) return entry.name;
  }
  return "";
}

AdapterLists WalkAdapterRecords(const IP_ADAPTER_ADDRESSES* first) {
  AdapterLists lists;
  for (const IP_ADAPTER_ADDRESSES* record = first; record != nullptr; record = record->Next) {
    const unsigned long ifType = record->IfType;
    std::u16string description = CopyText(record->Description);
    std::u16string friendlyName = CopyText(record->FriendlyName);
    std::string mac;
    if (record->PhysicalAddressLength == kMacBytes) {
      mac = FormatMac(record->PhysicalAddress);
      // Case-sensitive on purpose: only the system's own Bluetooth adapters are excluded.
      if (ifType == kIfTypeEthernet && description.find(u"Bluetooth") == std::u16string::npos) {
        Utf8ToWide(mac, lists.primaryMac);  // the last candidate wins
      }
    }
    std::u16string wide;
    Utf8ToWide(mac, wide);
    lists.macAddresses.push_back(std::move(wide));
    std::u16string typeName;
    Utf8ToWide(AdapterTypeName(ifType), typeName);
    lists.typeNames.push_back(std::move(typeName));
    lists.descriptions.push_back(std::move(description));
    lists.friendlyNames.push_back(std::move(friendlyName));
  }
  return lists;
}

}  // namespace orvane
