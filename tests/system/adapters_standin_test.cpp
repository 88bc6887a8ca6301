#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugin/hostapi/byte_io.h"
#include "plugin/system/adapter_record_layout.h"
#include "plugin/system/linux/adapters_standin.h"

namespace orvane::standin {
namespace {

using Bytes = std::vector<unsigned char>;

// Put into buffers before a call. Being neither zero nor a likely field value, it shows bytes that
// the layout failed to clear as well as bytes it should not have written.
constexpr unsigned char kFill = 0xA5;

// The MTU and the running flag keep the description's defaults; the offsets test expects those to
// come out as MTU 0 and status down.
InterfaceDescription Link(unsigned index, std::string name, unsigned linkType, Bytes address = {},
                          bool wireless = false) {
  InterfaceDescription link;
  link.index = index;
  link.name = std::move(name);
  link.linkType = linkType;
  link.hardwareAddress = std::move(address);
  link.wireless = wireless;
  return link;
}

// A null pointer and an empty text both give an empty string, so a test that must tell them apart
// checks the pointer itself, as CheckInside does.
std::u16string TextAt(const char16_t* text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(*text);
  return out;
}

// A buffer of exactly the size the query asks for, so that any write past it is reported by
// the sanitizer, and the chain found in it, checked to lie wholly inside it.
struct Chain {
  // Owns the memory that the records point into. Moving a Chain keeps the block in place, so the
  // pointers stay valid as long as the Chain lives.
  std::unique_ptr<unsigned char[]> storage;
  ULONG size = 0;
  std::vector<const IP_ADAPTER_ADDRESSES*> records;
};

// The end is exclusive: an object that finishes exactly at the buffer's last byte still counts as
// inside.
bool Inside(const Chain& chain, const void* p, std::size_t bytes) {
  const auto* begin = chain.storage.get();
  const auto* at = static_cast<const unsigned char*>(p);
  return at >= begin && at + bytes <= begin + chain.size;
}

// Checks each unit's place before reading it, so a text without a terminator fails here rather
// than running on. The ASSERT macros need a void function and leave just this one; the caller
// carries on with the next text.
template <typename Unit>
void CheckInside(const Chain& chain, const Unit* text) {
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(text) % alignof(Unit), 0u);
  for (const Unit* unit = text;; ++unit) {
    ASSERT_TRUE(Inside(chain, unit, sizeof *unit)) << "text runs out of the buffer";
    if (*unit == 0) break;
  }
}

// Makes the query twice, as a Windows caller does: once without a buffer to learn the size, then
// with a block of that size. The query is a parameter so that the layout function and the full
// system query go through the same checks.
template <typename Query>
Chain QueryIntoExactBuffer(Query query) {
  Chain chain;
  ULONG needed = 0;
  EXPECT_EQ(query(nullptr, &needed), ERROR_BUFFER_OVERFLOW);
  EXPECT_GT(needed, 0u);
  chain.size = needed;
  chain.storage.reset(new unsigned char[needed]);
  // The block starts out dirty, so a field that is zero afterwards was really written as zero.
  std::memset(chain.storage.get(), kFill, needed);
  ULONG size = needed;
  const ULONG result = query(reinterpret_cast<IP_ADAPTER_ADDRESSES*>(chain.storage.get()), &size);
  EXPECT_EQ(result, ERROR_SUCCESS);
  // The chain goes back without records, which makes the callers' comparison of the count fail
  // too.
  if (result != ERROR_SUCCESS) return chain;
  const auto* record = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(chain.storage.get());
  // The bound stops a chain that loops back on itself; the leftover non-null record then fails the
  // check after the loop.
  while (record != nullptr && chain.records.size() < 1000) {
    EXPECT_TRUE(Inside(chain, record, sizeof *record)) << "record outside the buffer";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record) % alignof(IP_ADAPTER_ADDRESSES), 0u);
    // The check above only records a failure, so the walk has to stop here before it reads through
    // a pointer outside the buffer.
    if (!Inside(chain, record, sizeof *record)) break;
    CheckInside(chain, record->AdapterName);
    CheckInside(chain, record->DnsSuffix);
    CheckInside(chain, record->Description);
    CheckInside(chain, record->FriendlyName);
    chain.records.push_back(record);
    record = record->Next;
  }
  EXPECT_EQ(record, nullptr) << "chain does not end";
  return chain;
}

Chain LayOut(const std::vector<InterfaceDescription>& links) {
  return QueryIntoExactBuffer(
      [&links](IP_ADAPTER_ADDRESSES* buffer, ULONG* size) { return LayoutAdapterRecords(links, buffer, size); });
}

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Copies at most the 8 bytes the field holds, so a wrong length in the record cannot make the test
// read past it.
Bytes AddressOf(const IP_ADAPTER_ADDRESSES& record) {
  return Bytes(record.PhysicalAddress, record.PhysicalAddress + std::min<ULONG>(record.PhysicalAddressLength, 8));
}

// --- Layout over hand-made interface lists ---------------------------------------------

TEST(StandinAdapterLayout, ChainsOneRecordPerInterfaceInAscendingIndex) {
  // The descriptions are given in the order 7, 1, 12, 3, and the records are expected as 1, 3, 7,
  // 12.
  const Chain chain = LayOut({Link(7, "wlan0", kLinkEther, {1, 2, 3, 4, 5, 6}, true), Link(1, "lo", kLinkLoopback),
                              Link(12, "tun0", 65534), Link(3, "eth0", kLinkEther, {6, 5, 4, 3, 2, 1})});
  ASSERT_EQ(chain.records.size(), 4u);
  // A caller knows nothing but its buffer's address, so the chain has to begin right there.
  EXPECT_EQ(static_cast<const void*>(chain.records[0]), static_cast<const void*>(chain.storage.get()));
  const char16_t* expected[] = {u"lo", u"eth0", u"wlan0", u"tun0"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(TextAt(chain.records[i]->Description), expected[i]) << "record " << i;
    EXPECT_EQ(TextAt(chain.records[i]->FriendlyName), expected[i]) << "record " << i;
  }
  EXPECT_EQ(AddressOf(*chain.records[1]), (Bytes{6, 5, 4, 3, 2, 1}));
  // The wireless flag, and not the link type, sets this one apart: wlan0 and eth0 are both given
  // as Ethernet.
  EXPECT_EQ(chain.records[2]->IfType, 71u);
}

// --- The records as raw bytes, as a 32-bit Windows program reads them ------------------

std::uint32_t Word(const unsigned char* record, std::size_t offset) { return LoadAt<std::uint32_t>(record, offset); }

// Nothing is lost in the cast as long as pointers are 32 bits wide, which is what the record's
// pointer fields hold.
std::uint32_t AddressWord(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Reads a pointer field by its offset instead of through the struct, so a struct whose fields lie
// in the wrong place cannot hide the mistake.
template <typename Unit>
const Unit* PointerAt(const unsigned char* record, std::size_t offset) {
  return reinterpret_cast<const Unit*>(std::uintptr_t{Word(record, offset)});
}

// Reads the records as bytes at the fixed offsets and compares each field that is set, then
// requires zero everywhere else. The interfaces go in as 3, 9, 1 and come out by index, so the
// expected table is in the order 1, 3, 9.
TEST(StandinAdapterLayout, FieldsSitAtTheWindowsOffsetsAndTheRestIsZero) {
  namespace at = adapter_layout;
  InterfaceDescription eth = Link(3, "eth0", kLinkEther, {0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f});
  eth.running = true;
  eth.mtu = 1500;
  // Six zero bytes go in, yet the expected record has no address: a loopback's address is dropped,
  // not copied.
  InterfaceDescription lo = Link(1, "lo", kLinkLoopback, {0, 0, 0, 0, 0, 0});
  lo.running = true;
  lo.mtu = 65536;
  // Down, with an MTU nobody could read, and a name that is not ASCII.
  const InterfaceDescription wlan = Link(9, "w\xC3\xA4n0", kLinkEther, {1, 2, 3, 4, 5, 6}, true);
  const Chain chain = LayOut({eth, wlan, lo});
  const struct {
    std::string name;
    std::u16string text;
    std::uint32_t index, ifType, operStatus, mtu;
    Bytes address;
  } expected[] = {
      {"lo", u"lo", 1, 24, at::kOperStatusUp, 65536, {}},
      {"eth0", u"eth0", 3, 6, at::kOperStatusUp, 1500, {0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f}},
      {"w\xC3\xA4n0", u"w\x00E4n0", 9, 71, at::kOperStatusDown, 0, {1, 2, 3, 4, 5, 6}},
  };
  // Stops the test before the loop uses the position in the expected table as an index into the
  // records.
  ASSERT_EQ(chain.records.size(), std::size(expected));
  // The fields a record sets; every other byte, padding included, must be zero.
  const struct {
    std::size_t offset, bytes;
  } set[] = {
      {at::kLength, 4},          {at::kIfIndex, 4},  {at::kNext, 4},   {at::kAdapterName, 4},
      {at::kDnsSuffix, 4},       {at::kDescription, 4}, {at::kFriendlyName, 4}, {at::kPhysicalAddress, 8},
      {at::kPhysicalAddressLength, 4}, {at::kMtu, 4}, {at::kIfType, 4}, {at::kOperStatus, 4},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    // Back to back from the buffer's start, so each one's place is known without a pointer.
    const unsigned char* record = chain.storage.get() + i * at::kRecordSize;
    ASSERT_EQ(static_cast<const void*>(chain.records[i]), static_cast<const void*>(record));
    EXPECT_EQ(Word(record, at::kLength), at::kRecordSize);
    EXPECT_EQ(Word(record, at::kIfIndex), expected[i].index);
    // Each record points at the one directly behind it, and the last one holds 0.
    EXPECT_EQ(Word(record, at::kNext), i + 1 < std::size(expected) ? AddressWord(record + at::kRecordSize) : 0u);
    EXPECT_EQ(std::string(PointerAt<char>(record, at::kAdapterName)), expected[i].name);
    EXPECT_EQ(TextAt(PointerAt<char16_t>(record, at::kDnsSuffix)), u"");
    EXPECT_EQ(TextAt(PointerAt<char16_t>(record, at::kDescription)), expected[i].text);
    EXPECT_EQ(TextAt(PointerAt<char16_t>(record, at::kFriendlyName)), expected[i].text);
    const std::uint32_t length = Word(record, at::kPhysicalAddressLength);
    // An assertion, not an expectation, because the next line reads as many bytes as this length
    // says.
    ASSERT_LE(length, at::kPhysicalAddressBytes);
    EXPECT_EQ(Bytes(record + at::kPhysicalAddress, record + at::kPhysicalAddress + length), expected[i].address);
    EXPECT_EQ(Word(record, at::kMtu), expected[i].mtu);
    EXPECT_EQ(Word(record, at::kIfType), expected[i].ifType);
    EXPECT_EQ(Word(record, at::kOperStatus), expected[i].operStatus);
    for (std::size_t b = 0; b < at::kRecordSize; ++b) {
      // The whole 8-byte address field counts as set, so unused bytes behind a shorter address are
      // not checked here; the hardware address test does that.
      const bool isSet = std::any_of(std::begin(set), std::end(set),
                                     [b](const auto& field) { return b >= field.offset && b < field.offset + field.bytes; });
      if (!isSet) {
        EXPECT_EQ(record[b], 0) << "byte " << b;
      }
    }
  }
}

// Names arrive as UTF-8 bytes and leave as UTF-16: the four-byte sequence becomes a surrogate
// pair, and a byte that is not UTF-8 becomes one U+FFFD while its neighbours stay.
TEST(StandinAdapterLayout, NamesAreWidenedIntoBothTexts) {
  const struct {
    const char* label;
    std::string name;
    std::u16string expected;
  } cases[] = {
      {"empty", "", u""},
      {"plain", "enp0s31f6", u"enp0s31f6"},
      {"longest kernel name", "abcdefghijklmno", u"abcdefghijklmno"},
      {"UTF-8", "w\xC3\xA4n0", u"w\x00E4n0"},
      {"four-byte UTF-8", "e\xF0\x9F\x98\x80", u"e\xD83D\xDE00"},
      {"not UTF-8", "e\xFFx", u"e\xFFFDx"},
  };
  std::vector<InterfaceDescription> links;
  // Indexes run upwards from 1 in the order of the cases, so the sorted chain has record i for
  // case i.
  for (const auto& c : cases) links.push_back(Link(static_cast<unsigned>(links.size() + 1), c.name, kLinkEther));
  const Chain chain = LayOut(links);
  ASSERT_EQ(chain.records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(TextAt(chain.records[i]->Description), cases[i].expected) << cases[i].label;
    EXPECT_EQ(TextAt(chain.records[i]->FriendlyName), cases[i].expected) << cases[i].label;
  }
}

// The record has room for 8 address bytes. Shorter addresses keep their own length, longer ones
// are cut to the first 8, and a loopback reports none even when bytes are given.
TEST(StandinAdapterLayout, HardwareAddressIsCappedAndLoopbackHasNone) {
  Bytes infiniband(20);
  // All bytes differ, from 0x80 to 0x93, so the result shows which 8 were kept: 0x80 to 0x87.
  for (std::size_t i = 0; i < infiniband.size(); ++i) infiniband[i] = static_cast<unsigned char>(0x80 + i);
  const struct {
    const char* label;
    unsigned linkType;
    Bytes address;
    Bytes expected;
  } cases[] = {
      {"ethernet", kLinkEther, {0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f}, {0x0a, 0x1b, 0x2c, 0x3e, 0x0e, 0x0f}},
      {"all-zero ethernet", kLinkEther, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"loopback", kLinkLoopback, {0, 0, 0, 0, 0, 0}, {}},
      {"loopback with bytes", kLinkLoopback, {1, 2, 3, 4, 5, 6}, {}},
      {"no hardware address", 65534, {}, {}},
      {"ipip, 4 bytes", 768, {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"firewire, exactly 8", 24, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"infiniband, 20", 32, infiniband, Bytes(infiniband.begin(), infiniband.begin() + 8)},
      {"unknown link", kLinkUnknown, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Chain chain = LayOut({Link(1, "x", c.linkType, c.address)});
    ASSERT_EQ(chain.records.size(), 1u);
    const IP_ADAPTER_ADDRESSES& record = *chain.records[0];
    EXPECT_EQ(record.PhysicalAddressLength, c.expected.size());
    EXPECT_EQ(AddressOf(record), c.expected);
    // Bytes past the length are zero, not left over from the caller's buffer.
    for (std::size_t i = c.expected.size(); i < 8; ++i) EXPECT_EQ(record.PhysicalAddress[i], 0) << "byte " << i;
  }
}

// Pins the translation table. The wireless flag changes the result for Ethernet alone, 6 to 71;
// with 772, 512 or 801 it makes no difference. Link types without an entry of their own come out
// as 1.
TEST(StandinAdapterLayout, LinkTypeGivesInterfaceType) {
  const struct {
    unsigned linkType;
    bool wireless;
    ULONG ifType;
  } cases[] = {
      {1, false, 6},     {1, true, 71},      {772, false, 24}, {772, true, 24},   {512, false, 23},
      {512, true, 23},   {65534, false, 131}, {768, false, 131}, {769, false, 131}, {776, false, 131},
      {778, false, 131}, {823, false, 131},  {800, false, 9},  {19, false, 37},   {24, false, 144},
      {0, false, 1},     {2, false, 1},      {32, false, 1},   {777, false, 1},   {824, false, 1},
      {65535, false, 1}, {801, true, 1},
  };
  std::vector<InterfaceDescription> links;
  for (const auto& c : cases) {
    links.push_back(Link(static_cast<unsigned>(links.size() + 1), "x", c.linkType, {}, c.wireless));
  }
  const Chain chain = LayOut(links);
  ASSERT_EQ(chain.records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(chain.records[i]->IfType, cases[i].ifType)
        << "link type " << cases[i].linkType << (cases[i].wireless ? ", wireless" : "");
    // The function is also asked directly, so a failure shows whether the table or the record is
    // wrong.
    EXPECT_EQ(IfTypeForLink(cases[i].linkType, cases[i].wireless), cases[i].ifType);
  }
}

// Offers sizes from 0 up to one byte short. Each must be answered with the full size needed and an
// untouched buffer, since a caller retries with that size and must not find half a chain.
TEST(StandinAdapterLayout, TooSmallBufferGetsTheNeededSizeAndNothingElse) {
  const std::vector<std::vector<InterfaceDescription>> lists = {
      {Link(1, "lo", kLinkLoopback)},
      {Link(2, "eth0", kLinkEther, {1, 2, 3, 4, 5, 6}), Link(1, "lo", kLinkLoopback), Link(9, "", 65534)},
      {Link(4, "abcdefghijklmno", 32, Bytes(20, 7)), Link(5, "w\xC3\xA4n0", kLinkEther, {}, true)},
  };
  for (std::size_t l = 0; l < lists.size(); ++l) {
    SCOPED_TRACE("list " + std::to_string(l));
    ULONG needed = 0;
    ASSERT_EQ(LayoutAdapterRecords(lists[l], nullptr, &needed), ERROR_BUFFER_OVERFLOW);
    ASSERT_GE(needed, lists[l].size() * sizeof(IP_ADAPTER_ADDRESSES));
    for (ULONG offered : {ULONG{0}, ULONG{1}, needed / 2, needed - 1}) {
      // The block is larger than the size offered, so a write past the offer lands in filled bytes
      // and is seen by the comparison below.
      std::vector<unsigned char> buffer(needed + 16, kFill);
      ULONG size = offered;
      EXPECT_EQ(LayoutAdapterRecords(lists[l], reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
                ERROR_BUFFER_OVERFLOW)
          << "offered " << offered;
      EXPECT_EQ(size, needed) << "offered " << offered;
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == kFill; }))
          << "offered " << offered << ": buffer written";
    }
    // Exactly the needed size is enough (the sanitizer watches the end of the block).
    EXPECT_EQ(LayOut(lists[l]).records.size(), lists[l].size());
    // A roomier buffer works too.
    std::vector<std::uint32_t> roomy(needed, 0);
    // The vector has as many four-byte elements as the query needs bytes, hence four times the
    // needed size.
    ULONG size = needed * 4;
    EXPECT_EQ(LayoutAdapterRecords(lists[l], reinterpret_cast<IP_ADAPTER_ADDRESSES*>(roomy.data()), &size),
              ERROR_SUCCESS);
  }
}

// An empty list is a result of its own and not a size problem: even an offer of 0 bytes gives
// ERROR_NO_DATA, with the size and the buffer left as they were.
TEST(StandinAdapterLayout, NoInterfaceIsNoData) {
  std::vector<unsigned char> buffer(64, kFill);
  const ULONG offers[] = {0, 64};
  for (ULONG offered : offers) {
    ULONG size = offered;
    EXPECT_EQ(LayoutAdapterRecords({}, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size), ERROR_NO_DATA);
    EXPECT_EQ(size, offered);
  }
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == kFill; }));
}

// Without a size the query has neither a limit to respect nor a place for its answer. Any failure
// code will do; just success is ruled out.
TEST(StandinAdapterLayout, MissingSizeIsRefused) {
  std::vector<std::uint32_t> buffer(64, 0);
  EXPECT_NE(LayoutAdapterRecords({Link(1, "lo", kLinkLoopback)}, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                 nullptr),
            ERROR_SUCCESS);
  EXPECT_NE(GetAdaptersAddresses(0, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), nullptr),
            ERROR_SUCCESS);
}

// --- The machine's own interfaces, against what `ip` reports ----------------------------

struct IpLink {
  unsigned index = 0;
  std::string name;
  std::string linkType;
  // Kept apart from the bytes because the link file test trusts the link type only for interfaces
  // that show an address.
  bool hasAddress = false;
  Bytes address;
  unsigned mtu = 0;
  bool running = false;
};

// Takes two digits and skips one separator at a time: "0a:1b" is read at 0 and 3 and gives two
// bytes. An empty text gives none.
Bytes ParseColonHex(const std::string& text) {
  Bytes bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 3) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

// `ip` reads the kernel through its own native process, so it is a witness independent of
// the emulated C library and of the files the stand-in reads.
std::optional<std::vector<IpLink>> IpLinks() {
  // The error output is dropped and pclose runs on every way out. When the tool is missing the
  // output is empty, which the parser below turns into no result.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("ip -j link show 2>/dev/null", "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) output.append(chunk, got);
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // array and so ends in no result.
  const nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<IpLink> links;
  for (const nlohmann::json& entry : parsed) {
    IpLink link;
    // The index and the name are required and throw when absent; the fields read with value() have
    // a default.
    link.index = entry.at("ifindex").get<unsigned>();
    link.name = entry.at("ifname").get<std::string>();
    link.linkType = entry.value("link_type", "");
    if (entry.contains("address")) {
      link.hasAddress = true;
      link.address = ParseColonHex(entry.at("address").get<std::string>());
    }
    link.mtu = entry.value("mtu", 0u);
    // The kernel calls a link running when it is up and its operational state is up or
    // unknown (the loopback's).
    const std::vector<std::string> flags = entry.value("flags", std::vector<std::string>());
    const std::string operstate = entry.value("operstate", "");
    link.running = std::find(flags.begin(), flags.end(), "UP") != flags.end() &&
                   (operstate == "UP" || operstate == "UNKNOWN");
    links.push_back(std::move(link));
  }
  // The records are chained by index as well, so the tests can compare both lists position by
  // position.
  std::sort(links.begin(), links.end(), [](const IpLink& a, const IpLink& b) { return a.index < b.index; });
  // An empty list counts as unusable, which lets the tests take the first interface without
  // checking.
  if (links.empty()) return std::nullopt;
  return links;
}

// What `ip` calls the link types this machine is likely to have.
std::optional<unsigned> LinkTypeNamed(const std::string& name) {
  static const std::map<std::string, unsigned> kNamed = {
      {"ether", 1},  {"loopback", 772}, {"none", 65534}, {"ppp", 512},   {"ipip", 768},
      {"tunnel6", 769}, {"sit", 776},   {"gre", 778},    {"ip6gre", 823}, {"infiniband", 32},
  };
  const auto found = kNamed.find(name);
  // An unlisted name gives no number, and the tests then leave the link type uncompared instead of
  // failing.
  if (found == kNamed.end()) return std::nullopt;
  return found->second;
}

// Takes the tool's view of the machine before each test. A skip in SetUp keeps the test body from
// running, so ip_ is filled and sorted by index wherever a body uses it.
class StandinAdapterSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::vector<IpLink>> links = IpLinks();
    if (!links) GTEST_SKIP() << "no usable `ip -j link` on this machine";
    ip_ = std::move(*links);
  }

  // Sorts by index because the reader's own order is not relied on. A failed read is recorded and
  // gives an empty list, which the callers' size checks then stop at.
  std::vector<InterfaceDescription> Read(const std::string& dir) {
    std::optional<std::vector<InterfaceDescription>> read = ReadSystemInterfaces(dir);
    EXPECT_TRUE(read.has_value());
    if (!read) return {};
    std::sort(read->begin(), read->end(),
              [](const InterfaceDescription& a, const InterfaceDescription& b) { return a.index < b.index; });
    return *read;
  }

  std::vector<IpLink> ip_;
};

// Compares the reader's descriptions before any record is made from them, so a mismatch here lies
// in the reading and not in the layout.
TEST_F(StandinAdapterSystem, ReadsEveryInterfaceAsIpDoes) {
  const std::vector<InterfaceDescription> read = Read("/sys/class/net");
  ASSERT_EQ(read.size(), ip_.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(ip_[i].name);
    EXPECT_EQ(read[i].index, ip_[i].index);
    EXPECT_EQ(read[i].name, ip_[i].name);
    if (const std::optional<unsigned> type = LinkTypeNamed(ip_[i].linkType)) {
      EXPECT_EQ(read[i].linkType, *type);
    }
    // The full address, longer ones included, before any record caps it; none when `ip`
    // shows none.
    EXPECT_EQ(read[i].hardwareAddress, ip_[i].address);
    EXPECT_EQ(read[i].mtu, ip_[i].mtu);
    EXPECT_EQ(read[i].running, ip_[i].running);
  }
}

// Runs the complete query, from reading the machine to the finished chain, and compares the
// records with the tool's list.
TEST_F(StandinAdapterSystem, QueryListsTheMachineInIndexOrder) {
  const Chain chain = QueryIntoExactBuffer([](IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
    return GetAdaptersAddresses(0, GAA_FLAG_INCLUDE_PREFIX, nullptr, buffer, size);
  });
  ASSERT_EQ(chain.records.size(), ip_.size());
  bool sawLoopback = false;
  for (std::size_t i = 0; i < ip_.size(); ++i) {
    SCOPED_TRACE(ip_[i].name);
    const IP_ADAPTER_ADDRESSES& record = *chain.records[i];
    EXPECT_EQ(record.IfIndex, ip_[i].index);
    EXPECT_EQ(std::string(record.AdapterName), ip_[i].name);
    EXPECT_EQ(record.Mtu, ip_[i].mtu);
    EXPECT_EQ(record.OperStatus, ip_[i].running ? adapter_layout::kOperStatusUp : adapter_layout::kOperStatusDown);
    EXPECT_EQ(TextAt(record.Description), Utf16(ip_[i].name));
    EXPECT_EQ(TextAt(record.FriendlyName), Utf16(ip_[i].name));
    if (ip_[i].linkType == "loopback") {
      sawLoopback = true;
      EXPECT_EQ(record.PhysicalAddressLength, 0u);
      EXPECT_EQ(record.IfType, 24u);
      // The tool shows a loopback address of zeros while the record has none, so the general
      // comparison below does not apply.
      continue;
    }
    // The record keeps the first 8 bytes, so a 20-byte address is compared by its beginning.
    const Bytes expected(ip_[i].address.begin(), ip_[i].address.begin() + std::min<std::size_t>(ip_[i].address.size(), 8));
    EXPECT_EQ(AddressOf(record), expected);
    if (ip_[i].linkType == "ether") {
      // The tool calls wired and wireless links both "ether", so either interface type is
      // accepted.
      EXPECT_TRUE(record.IfType == 6u || record.IfType == 71u) << record.IfType;
    }
  }
  // A machine with an interface called lo must also have shown one of loopback type; without lo
  // the check passes.
  EXPECT_TRUE(sawLoopback || std::none_of(ip_.begin(), ip_.end(), [](const IpLink& l) { return l.name == "lo"; }));
}

TEST_F(StandinAdapterSystem, QueryWithTheCommandsBufferSucceeds) {
  // 3750 elements of 8 bytes make exactly the 30000 offered, and the element type gives the
  // alignment the records need.
  std::vector<std::uint64_t> buffer(30000 / sizeof(std::uint64_t), 0);
  ULONG size = 30000;
  ASSERT_EQ(GetAdaptersAddresses(0, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
            ERROR_SUCCESS);
  std::size_t count = 0;
  for (auto* record = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); record != nullptr;
       record = record->Next) {
    ++count;
  }
  EXPECT_EQ(count, ip_.size());
}

// A directory of per-interface link files, made up so the reader's choice of source shows.
class FakeNetClass {
 public:
  // mkdtemp replaces the X characters in the array itself, hence a writable array and not a
  // literal. On failure the root stays empty, which the tests check before adding files.
  FakeNetClass() {
    char pattern[] = "/tmp/standin-netclass-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
  }
  ~FakeNetClass() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  const std::string& root() const { return root_; }

  // Opening the files again truncates them, so a second call for the same name replaces the
  // values; a marker directory made earlier stays.
  void Add(const std::string& name, unsigned index, unsigned type, const std::string& address, std::size_t length,
           const char* marker = nullptr) {
    const std::filesystem::path dir = std::filesystem::path(root_) / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ifindex") << index << "\n";
    std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "addr_len") << length << "\n";
    std::ofstream(dir / "address") << address << "\n";
    // Wireless is shown by the directory being there; nothing is put inside it.
    if (marker != nullptr) std::filesystem::create_directories(dir / marker);
  }

 private:
  std::string root_;
};

// Gives each interface a role by its position and checks what the reader made of it. Files with
// the right index must win over the link layer; files with another index, or none at all, must
// leave no trace in the result.
TEST_F(StandinAdapterSystem, LinkFilesAreUsedOnlyWhenTheyNameTheSameInterface) {
  FakeNetClass fake;
  ASSERT_FALSE(fake.root().empty());
  const std::string infiniband = "80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0c:82:c1";
  // Roles by position: long address, wireless by either marker, another interface's files
  // (wrong index), and no files at all for the rest.
  for (std::size_t i = 0; i < ip_.size(); ++i) {
    const IpLink& link = ip_[i];
    // A role is played only if the machine has that many interfaces: with two of them, just cases
    // 0 and 1 are seen.
    switch (i % 5) {
      case 0: fake.Add(link.name, link.index, 32, infiniband, 20); break;
      case 1: fake.Add(link.name, link.index, 1, "02:00:00:00:00:0" + std::to_string(i % 10), 6, "wireless"); break;
      // Type, index and marker all differ from the real interface, so taking any of these files
      // would show, the marker as a wireless flag.
      case 2: fake.Add(link.name, link.index + 1000, 776, "", 0, "phy80211"); break;
      case 3: fake.Add(link.name, link.index, 1, "02:00:00:00:00:01", 6, "phy80211"); break;
      default: break;
    }
  }
  const std::vector<InterfaceDescription> read = Read(fake.root());
  ASSERT_EQ(read.size(), ip_.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(ip_[i].name);
    EXPECT_EQ(read[i].name, ip_[i].name);
    switch (i % 5) {
      case 0:
        EXPECT_EQ(read[i].linkType, 32u);
        EXPECT_EQ(read[i].hardwareAddress, ParseColonHex(infiniband));
        EXPECT_FALSE(read[i].wireless);
        break;
      case 1:
      case 3:
        EXPECT_EQ(read[i].linkType, 1u);
        EXPECT_TRUE(read[i].wireless);
        break;
      default:
        // Read from the link layer: what `ip` sees, and never wireless from files that
        // belong to some other interface.
        EXPECT_FALSE(read[i].wireless);
        // Without an address the link layer does not tell the type either.
        const std::optional<unsigned> type = LinkTypeNamed(ip_[i].linkType);
        // Both conditions are needed: a type name with a known number, and an address for the link
        // layer to report it with.
        if (type && ip_[i].hasAddress) {
          EXPECT_EQ(read[i].linkType, *type);
        }
        // Addresses over 8 bytes are left out of this comparison.
        if (ip_[i].address.size() <= 8) {
          EXPECT_EQ(read[i].hardwareAddress, ip_[i].address);
        }
        break;
    }
  }
}

// One bad address must discard all the files of an interface, not just the address. The type 24
// and the wireless marker are planted beside it, so either of them in the result shows that files
// were partly used.
TEST_F(StandinAdapterSystem, MalformedLinkFilesFallBackToTheLinkLayer) {
  FakeNetClass fake;
  ASSERT_FALSE(fake.root().empty());
  const struct {
    const char* label;
    std::string address;
    std::size_t length;
  } cases[] = {
      {"length disagrees", "02:00:00:00:00:01", 5},
      {"not hex", "02:00:zz:00:00:01", 6},
      {"trailing colon", "02:00:00:00:00:", 5},
      {"odd digit", "02:00:00:00:00:1", 6},
  };
  // The lowest index, and therefore also the first entry of the sorted list that Read returns.
  const IpLink& link = ip_.front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake.Add(link.name, link.index, 24, c.address, c.length, "wireless");
    const std::vector<InterfaceDescription> read = Read(fake.root());
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front().name, link.name);
    EXPECT_NE(read.front().linkType, 24u);
    EXPECT_FALSE(read.front().wireless);
  }
}

}  // namespace
}  // namespace orvane::standin
