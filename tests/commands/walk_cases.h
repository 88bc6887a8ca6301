#pragma once
// Hand-built adapter records and what the command must make of them: the rows of its four
// lists and the primary MAC. The walk's own test runs them on the linked code; the system
// query test feeds them to the release DLL's machine code through its adapter query.
#include <string>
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

}  // namespace orvane::testing
