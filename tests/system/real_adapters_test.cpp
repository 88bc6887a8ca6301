// The real adapter query under Wine, compared with the interfaces Linux reports.
//
// How Wine 8 presents Linux interfaces through GetAdaptersAddresses, as observed on this
// kind of machine (interfaces made in a private network namespace included):
// - every interface is listed, also those that are down or have no IP address, in the
//   kernel's order, with IfIndex equal to the Linux ifindex;
// - Description and FriendlyName are both the Linux interface name;
// - link type "ether": IfType 6, the Linux MAC as a 6-byte address;
// - link type "loopback": IfType 24 and no address at all, although Linux shows
//   00:00:00:00:00:00 for it;
// - link type "none" (tun): IfType 1 and no address.
// Other link types (and wireless "ether" interfaces) were not observed; the test stops at
// them rather than guess.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/commands/adapter_query.h"
#include "plugin/commands/adapter_walk.h"
#include "tests/support/text_lists.h"

namespace orvane {
namespace {

struct LinuxLink {
  unsigned long ifindex;
  std::string name;
  std::string linkType;
  std::string address;
  bool wireless;
};

// What Wine is expected to make of one Linux interface.
struct ExpectedAdapter {
  unsigned long ifindex;
  std::u16string name;
  unsigned long ifType;
  std::u16string typeName;
  std::u16string mac;
};

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<LinuxLink> LinuxLinks() {
  std::vector<LinuxLink> links;
  const char* text = std::getenv("ORVANE_LINUX_LINKS");
  if (text == nullptr) return links;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    LinuxLink link;
    std::string index, wireless;
    std::getline(fields, index, '\t');
    std::getline(fields, link.name, '\t');
    std::getline(fields, link.linkType, '\t');
    std::getline(fields, link.address, '\t');
    std::getline(fields, wireless, '\t');
    link.ifindex = std::stoul(index);
    link.wireless = wireless == "1";
    links.push_back(link);
  }
  return links;
}

::testing::AssertionResult Expect(const LinuxLink& link, ExpectedAdapter& out) {
  out.ifindex = link.ifindex;
  out.name = Widen(link.name);
  if (link.linkType == "ether" && !link.wireless) {
    out.ifType = 6;
    out.typeName = u"Ethernet";
    out.mac = Widen(link.address);
  } else if (link.linkType == "loopback") {
    out.ifType = 24;
    out.typeName = u"Software-Loopback";
    out.mac = u"";
  } else if (link.linkType == "none") {
    out.ifType = 1;
    out.typeName = u"Other";
    out.mac = u"";
  } else {
    return ::testing::AssertionFailure()
           << "interface " << link.name << " has link type '" << link.linkType
           << (link.wireless ? "' (wireless)" : "'")
           << ", whose presentation by Wine has not been observed yet";
  }
  return ::testing::AssertionSuccess();
}

class RealAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<LinuxLink> links = LinuxLinks();
    ASSERT_FALSE(links.empty()) << "ORVANE_LINUX_LINKS is missing or empty; run the test "
                                   "through with_linux_links.sh";
    for (const LinuxLink& link : links) {
      ExpectedAdapter adapter;
      ASSERT_TRUE(Expect(link, adapter));
      expected_.push_back(adapter);
    }
    records_ = QueryAdapterRecords();
    ASSERT_NE(records_.First(), nullptr) << "the real query returned no records";
    lists_ = WalkAdapterRecords(records_.Buffer(), records_.BufferBytes());
  }

  std::vector<ExpectedAdapter> expected_;
  AdapterRecords records_;
  AdapterLists lists_;
};

TEST_F(RealAdapters, RecordsMatchTheLinuxInterfacesInOrder) {
  std::size_t k = 0;
  for (const IP_ADAPTER_ADDRESSES* record = records_.First(); record != nullptr;
       record = record->Next, ++k) {
    ASSERT_LT(k, expected_.size()) << "Wine lists more adapters than Linux has interfaces";
    const ExpectedAdapter& want = expected_[k];
    SCOPED_TRACE(::testing::Message() << "adapter " << k + 1 << " (Linux ifindex " << want.ifindex << ")");
    EXPECT_EQ(record->IfIndex, want.ifindex);
    EXPECT_EQ(record->IfType, want.ifType);
    EXPECT_EQ(record->PhysicalAddressLength, want.mac.empty() ? 0u : 6u);
  }
  EXPECT_EQ(k, expected_.size()) << "Wine lists fewer adapters than Linux has interfaces";
}

TEST_F(RealAdapters, ListsHoldTheLinuxNamesTypesAndMacs) {
  std::vector<std::u16string> names{u""}, typeNames{u""}, macs{u""};
  for (const ExpectedAdapter& adapter : expected_) {
    names.push_back(adapter.name);
    typeNames.push_back(adapter.typeName);
    macs.push_back(adapter.mac);
  }
  EXPECT_EQ(test::Texts(lists_.Descriptions()), names);
  EXPECT_EQ(test::Texts(lists_.FriendlyNames()), names);
  EXPECT_EQ(test::Texts(lists_.TypeNames()), typeNames);
  EXPECT_EQ(test::Texts(lists_.MacAddresses()), macs);
}

TEST_F(RealAdapters, LoopbackHasNoMac) {
  bool seen = false;
  for (std::size_t k = 0; k < expected_.size(); ++k) {
    if (expected_[k].ifType != 24) continue;
    seen = true;
    EXPECT_EQ(lists_.TypeNames()[k + 1], u"Software-Loopback");
    EXPECT_EQ(lists_.MacAddresses()[k + 1], u"");
  }
  EXPECT_TRUE(seen) << "Linux reports no loopback interface";
}

TEST_F(RealAdapters, PrimaryIsTheLastEthernetWithAMacAndNoBluetooth) {
  std::u16string primary;
  for (const ExpectedAdapter& adapter : expected_) {
    if (adapter.ifType == 6 && adapter.mac.size() == 17 &&
        adapter.name.find(u"Bluetooth") == std::u16string::npos) {
      primary = adapter.mac;
    }
  }
  EXPECT_EQ(lists_.PrimaryMac(), primary);
}

// The command asks for no address lists (flags 0x0F) where it once asked for all of them
// and the prefixes (0x10); the fields it reads must not depend on that.
std::vector<unsigned char> QueryWith(ULONG flags) {
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.assign(size == 0 ? 1 : size, 0);
    const ULONG result =
        GetAdaptersAddresses(0, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == ERROR_SUCCESS) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

std::u16string Copy(const wchar_t* text) {
  std::u16string copy;
  for (; text != nullptr && *text != 0; ++text) copy.push_back(static_cast<char16_t>(*text));
  return copy;
}

TEST_F(RealAdapters, TheQueryFlagsChangeNoFieldTheCommandReads) {
  const std::vector<unsigned char> withEverything = QueryWith(0x10);
  const std::vector<unsigned char> withoutLists = QueryWith(kQueryFlags);
  ASSERT_FALSE(withEverything.empty());
  ASSERT_FALSE(withoutLists.empty());
  EXPECT_LT(withoutLists.size(), withEverything.size()) << "no address lists, fewer bytes";
  const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(withEverything.data());
  const auto* b = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(withoutLists.data());
  std::size_t k = 0;
  for (; a != nullptr && b != nullptr; a = a->Next, b = b->Next, ++k) {
    SCOPED_TRACE(::testing::Message() << "adapter " << k + 1);
    EXPECT_EQ(a->IfType, b->IfType);
    EXPECT_EQ(Copy(a->Description), Copy(b->Description));
    EXPECT_EQ(Copy(a->FriendlyName), Copy(b->FriendlyName));
    EXPECT_EQ(a->PhysicalAddressLength, b->PhysicalAddressLength);
    EXPECT_EQ(std::memcmp(a->PhysicalAddress, b->PhysicalAddress, sizeof a->PhysicalAddress), 0);
    EXPECT_EQ(b->FirstUnicastAddress, nullptr);
    EXPECT_EQ(b->FirstPrefix, nullptr);
  }
  EXPECT_TRUE(a == nullptr && b == nullptr) << "the two lists differ in length";
  EXPECT_EQ(k, expected_.size());
}

}  // namespace
}  // namespace orvane
