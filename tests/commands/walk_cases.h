#pragma once
// Hand-built adapter records and what the command must make of them: the rows of its four
// lists and the primary MAC. The walk's own test runs them on the linked code; the system
// query test feeds them to the release DLL's machine code through its adapter query.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/commands/adapter_records.h"

namespace orvane::testing {

struct Row {
  std::u16string mac, type, description, friendlyName;
};

struct WalkCase {
  const char* name;
  std::vector<FakeAdapter> adapters;
  std::vector<Row> rows;  // expected entries 1..N
  std::u16string primary;
};

inline const std::vector<unsigned char> kMacA = {0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f};
inline const std::vector<unsigned char> kMacB = {0x00, 0x15, 0x5d, 0xff, 0x80, 0x01};

inline const WalkCase kCases[] = {
    {"no adapters", {}, {}, u""},
    {"loopback has no MAC and is never primary",
     {{24, u"lo", u"lo", {}}},
     {{u"", u"Software-Loopback", u"lo", u"lo"}},
     u""},
    {"type 1 is Other, an unlisted type has no name",
     {{1, u"x", u"x1", kMacA}, {53, u"y", u"y1", kMacB}},
     {{u"0a:1b:2c:3e:0e:0f", u"Other", u"x", u"x1"}, {u"00:15:5d:ff:80:01", u"", u"y", u"y1"}},
     u""},
    {"every listed type name",
     {{9, u"a", u"a", {}}, {23, u"b", u"b", {}}, {37, u"c", u"c", {}}, {131, u"d", u"d", {}}, {144, u"e", u"e", {}}},
     {{u"", u"Token-Ring", u"a", u"a"}, {u"", u"PPP", u"b", u"b"}, {u"", u"ATM", u"c", u"c"},
      {u"", u"Tunnel", u"d", u"d"}, {u"", u"IEEE1394", u"e", u"e"}},
     u""},
    {"wireless is listed but never primary",
     {{71, u"Wi-Fi", u"wlan0", kMacA}},
     {{u"0a:1b:2c:3e:0e:0f", u"IEEE80211", u"Wi-Fi", u"wlan0"}},
     u""},
    {"of two Ethernet adapters the later one wins",
     {{6, u"first", u"eth0", kMacA}, {6, u"second", u"eth1", kMacB}},
     {{u"0a:1b:2c:3e:0e:0f", u"Ethernet", u"first", u"eth0"},
      {u"00:15:5d:ff:80:01", u"Ethernet", u"second", u"eth1"}},
     u"00:15:5d:ff:80:01"},
    {"a later non-candidate does not clear the primary",
     {{6, u"nic", u"eth0", kMacA}, {71, u"radio", u"wlan0", kMacB}, {24, u"lo", u"lo", {}}},
     {{u"0a:1b:2c:3e:0e:0f", u"Ethernet", u"nic", u"eth0"},
      {u"00:15:5d:ff:80:01", u"IEEE80211", u"radio", u"wlan0"},
      {u"", u"Software-Loopback", u"lo", u"lo"}},
     u"0a:1b:2c:3e:0e:0f"},
    {"Bluetooth anywhere in the description excludes, bluetooth does not",
     {{6, u"upper", u"a", kMacA}, {6, u"Intel Bluetooth PAN", u"b", kMacB}},
     {{u"0a:1b:2c:3e:0e:0f", u"Ethernet", u"upper", u"a"},
      {u"00:15:5d:ff:80:01", u"Ethernet", u"Intel Bluetooth PAN", u"b"}},
     u"0a:1b:2c:3e:0e:0f"},
    {"lower-case bluetooth qualifies",
     {{6, u"Personal Area Network (bluetooth)", u"pan", kMacB}},
     {{u"00:15:5d:ff:80:01", u"Ethernet", u"Personal Area Network (bluetooth)", u"pan"}},
     u"00:15:5d:ff:80:01"},
    {"an 8-byte address gives no MAC and no candidate",
     {{6, u"wide", u"ib0", {1, 2, 3, 4, 5, 6, 7, 8}}},
     {{u"", u"Ethernet", u"wide", u"ib0"}},
     u""},
    {"an all-zero address is a MAC and can be primary",
     {{6, u"zero", u"z", {0, 0, 0, 0, 0, 0}}},
     {{u"00:00:00:00:00:00", u"Ethernet", u"zero", u"z"}},
     u"00:00:00:00:00:00"},
    {"empty texts still take an entry",
     {{6, u"", u"", kMacA}},
     {{u"0a:1b:2c:3e:0e:0f", u"Ethernet", u"", u""}},
     u"0a:1b:2c:3e:0e:0f"},
    {"missing texts count as empty",
     {{6, u"", u"", kMacA, true, true}},
     {{u"0a:1b:2c:3e:0e:0f", u"Ethernet", u"", u""}},
     u"0a:1b:2c:3e:0e:0f"},
    {"descriptions are copied unit for unit",
     {{6, u"Caf\u00e9 \U0001F600", u"\u00e9th0", {}}},
     {{u"", u"Ethernet", u"Caf\u00e9 \U0001F600", u"\u00e9th0"}},
     u""},
};

// The layouts Windows writes, each with 1, 2 and 150 adapters whose last is the primary:
// XP's 144-byte records and the later 376-byte ones, texts after each record or after all
// of them, in a buffer of exactly their size or a larger one. A walk that wants more of a
// record than the system wrote loses the last adapter, and with it the primary.
struct LayoutCase {
  std::string name;
  RecordLayout layout;
  std::vector<FakeAdapter> adapters;
  std::vector<Row> rows;  // expected entries 1..N
  std::u16string primary;
};

inline std::u16string MacText(const std::vector<unsigned char>& address) {
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += u':';
    text += kHex[address[i] >> 4];
    text += kHex[address[i] & 0x0F];
  }
  return text;
}

// `count` adapters, the last an Ethernet adapter with a MAC (the primary). Before it, in
// turn: an Ethernet adapter (a primary, were the last lost), Wi-Fi and loopback. The texts
// are long enough that 150 adapters in XP's records need more than 30000 bytes.
inline std::pair<std::vector<FakeAdapter>, std::vector<Row>> LayoutAdapters(std::size_t count) {
  std::vector<FakeAdapter> adapters;
  std::vector<Row> rows;
  for (std::size_t k = 0; k < count; ++k) {
    const std::u16string number = std::u16string(1, static_cast<char16_t>(u'0' + k / 100)) +
                                  static_cast<char16_t>(u'0' + k / 10 % 10) + static_cast<char16_t>(u'0' + k % 10);
    const std::size_t kind = k + 1 == count ? 0 : k % 3;
    const unsigned long ifType = kind == 0 ? 6 : kind == 1 ? 71 : 24;
    const char16_t* const typeName = kind == 0 ? u"Ethernet" : kind == 1 ? u"IEEE80211" : u"Software-Loopback";
    std::vector<unsigned char> address;
    if (kind != 2) address = {0x02, 0x00, 0x5e, static_cast<unsigned char>(kind), static_cast<unsigned char>(k >> 8),
                              static_cast<unsigned char>(k)};
    const std::u16string description = u"Adapter " + number + u" of a machine with many network adapters";
    const std::u16string friendlyName = u"Connection " + number;
    adapters.push_back({ifType, description, friendlyName, address});
    rows.push_back({MacText(address), typeName, description, friendlyName});
  }
  return {adapters, rows};
}

inline std::vector<LayoutCase> LayoutCases() {
  std::vector<LayoutCase> cases;
  for (const std::size_t recordBytes : {adapter_layout::kXpRecordSize, adapter_layout::kRecordSize}) {
    for (const TextPlace texts : {TextPlace::AfterEachRecord, TextPlace::AfterAllRecords}) {
      for (const std::size_t spareBytes : {std::size_t{0}, std::size_t{4096}}) {
        for (const std::size_t count : {1, 2, 150}) {
          LayoutCase c;
          c.name = std::to_string(count) + " adapters, " + std::to_string(recordBytes) + "-byte records, texts " +
                   (texts == TextPlace::AfterEachRecord ? "after each record" : "after all records") + ", " +
                   (spareBytes == 0 ? "an exact buffer" : "a larger buffer");
          c.layout = {recordBytes, texts, spareBytes};
          std::tie(c.adapters, c.rows) = LayoutAdapters(count);
          c.primary = c.rows.back().mac;
          cases.push_back(std::move(c));
        }
      }
    }
  }
  return cases;
}

}  // namespace orvane::testing
