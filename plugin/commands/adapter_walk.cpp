#include "plugin/commands/adapter_walk.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "plugin/commands/utf8_to_wide.h"
#include "plugin/hostapi/byte_io.h"
#include "plugin/system/adapter_record_layout.h"

namespace orvane {
namespace {

constexpr unsigned long kIfTypeEthernet = 6;
constexpr unsigned long kMacBytes = 6;
constexpr std::size_t kMacTextBytes = 17;  // "0a:1b:2c:3e:0e:0f"

// Entry 0 of every list, and any text a record lacks: a view with a 0 unit behind it.
constexpr std::u16string_view kEmptyText(u"", 0);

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
std::size_t TextLength(const Unit* text) {
  std::size_t length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  return length;
}

// The fields of one record that the command reads. They are loaded from the record's bytes
// by their offsets, not through the record type: that type is the 376-byte record, and
// Windows XP and Server 2003 write a 144-byte one, whose last record may end with the
// buffer. Only the first kCommandReadBytes of a record need lie in it.
struct RecordFields {
  std::uintptr_t next;
  const WideUnit* description;
  const WideUnit* friendlyName;
  unsigned char physicalAddress[adapter_layout::kPhysicalAddressBytes];
  std::uint32_t physicalAddressLength;
  std::uint32_t ifType;
};

static_assert(sizeof(void*) == 4, "the records are the 32-bit layout, with 4-byte pointers");

RecordFields ReadRecord(std::uintptr_t at) {
  namespace layout = adapter_layout;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(at);
  RecordFields fields;
  fields.next = LoadAt<std::uintptr_t>(bytes, layout::kNext);
  fields.description = LoadAt<const WideUnit*>(bytes, layout::kDescription);
  fields.friendlyName = LoadAt<const WideUnit*>(bytes, layout::kFriendlyName);
  std::memcpy(fields.physicalAddress, bytes + layout::kPhysicalAddress, sizeof fields.physicalAddress);
  fields.physicalAddressLength = LoadAt<std::uint32_t>(bytes, layout::kPhysicalAddressLength);
  fields.ifType = LoadAt<std::uint32_t>(bytes, layout::kIfType);
  return fields;
}

bool HasMac(const RecordFields& record) { return record.physicalAddressLength == kMacBytes; }

// Two lower-case hexadecimal digits per byte, leading zero kept, colons between.
void FormatMac(const unsigned char* address, char (&text)[kMacTextBytes]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kMacBytes; ++i) {
    text[3 * i] = kDigits[address[i] >> 4];
    text[3 * i + 1] = kDigits[address[i] & 0x0F];
    if (i + 1 < kMacBytes) text[3 * i + 2] = ':';
  }
}

// Units of the text area that one record's entries take, each with its ending 0 unit.
std::uint64_t TextUnitsOf(const RecordFields& record) {
  std::uint64_t units = WideRoomFor(std::strlen(AdapterTypeName(record.ifType)));
  units += TextLength(record.description) + 1;
  units += TextLength(record.friendlyName) + 1;
  if (HasMac(record)) units += WideRoomFor(kMacTextBytes);
  return units;
}

// Hands out the text area front to back; the first pass has sized it, so it never runs out.
class TextArea {
 public:
  explicit TextArea(char16_t* start) : next_(start) {}

  char16_t* Take(std::size_t units) {
    char16_t* const taken = next_;
    next_ += units;
    return taken;
  }

  template <typename Unit>
  std::u16string_view Copy(const Unit* text) {
    const std::size_t length = TextLength(text);
    char16_t* const copy = Take(length + 1);
    for (std::size_t i = 0; i < length; ++i) copy[i] = static_cast<char16_t>(text[i]);
    copy[length] = 0;
    return {copy, length};
  }

 private:
  char16_t* next_;
};

// The records of one buffer that the walk may read, each named by its address (0 for
// none). The system's records are trusted for their fields but not for where they are: a
// chain that led out of the buffer would be read from memory that is not the system's
// answer, and one that led back would never end.
class RecordChain {
 public:
  RecordChain(const void* buffer, std::size_t bytes)
      : begin_(reinterpret_cast<std::uintptr_t>(buffer)), bytes_(buffer == nullptr ? 0 : bytes) {}

  std::uintptr_t First() const { return Accepted(begin_); }
  // The record after the one at `at`, whose Next is `next`, or 0 at the chain's end or
  // where it goes astray. Each step moves forward by at least the record's alignment, so
  // the walk ends.
  std::uintptr_t After(std::uintptr_t at, std::uintptr_t next) const { return next > at ? Accepted(next) : 0; }

 private:
  // `at` when the bytes the command reads from a record there lie inside the buffer, on
  // the alignment Windows gives every record.
  std::uintptr_t Accepted(std::uintptr_t at) const {
    if (at < begin_ || at % adapter_layout::kRecordAlignment != 0) return 0;
    const std::uintptr_t offset = at - begin_;
    if (offset > bytes_ || bytes_ - offset < adapter_layout::kCommandReadBytes) return 0;
    return at;
  }

  std::uintptr_t begin_;
  std::size_t bytes_;
};

}  // namespace

const char* AdapterTypeName(unsigned long ifType) {
  for (const TypeName& entry : kAdapterTypeNames) {
    if (entry.ifType == ifType) return entry.name;
  }
  return "";
}

AdapterLists WalkAdapterRecords(const void* buffer, std::size_t bytes) {
  const RecordChain chain(buffer, bytes);
  // The first pass sizes the one block that holds everything, so that the walk allocates
  // once and cannot fail half-way.
  std::uint64_t adapters = 0;
  std::uint64_t textUnits = 0;
  for (std::uintptr_t at = chain.First(); at != 0;) {
    const RecordFields record = ReadRecord(at);
    ++adapters;
    textUnits += TextUnitsOf(record);
    at = chain.After(at, record.next);
  }
  const std::uint64_t entries = adapters + 1;
  const std::uint64_t viewBytes = AdapterLists::kListCount * entries * sizeof(std::u16string_view);
  const std::uint64_t blockBytes = viewBytes + textUnits * sizeof(char16_t);
  AdapterLists lists;
  if (blockBytes > std::numeric_limits<std::size_t>::max()) return lists;
  lists.block_.reset(AllocateBytes(static_cast<std::size_t>(blockBytes)));
  if (!lists.block_) return lists;
  lists.entries_ = static_cast<std::size_t>(entries);

  std::u16string_view* const views = static_cast<std::u16string_view*>(lists.block_.get());
  for (std::size_t i = 0; i < AdapterLists::kListCount * lists.entries_; ++i) new (views + i) std::u16string_view();
  std::u16string_view* const macAddresses = views + AdapterLists::kMacAddresses * lists.entries_;
  std::u16string_view* const typeNames = views + AdapterLists::kTypeNames * lists.entries_;
  std::u16string_view* const descriptions = views + AdapterLists::kDescriptions * lists.entries_;
  std::u16string_view* const friendlyNames = views + AdapterLists::kFriendlyNames * lists.entries_;
  TextArea texts(reinterpret_cast<char16_t*>(static_cast<unsigned char*>(lists.block_.get()) + viewBytes));

  macAddresses[0] = typeNames[0] = descriptions[0] = friendlyNames[0] = kEmptyText;
  lists.primaryMac_ = kEmptyText;
  std::size_t k = 1;
  for (std::uintptr_t at = chain.First(); at != 0; ++k) {
    const RecordFields record = ReadRecord(at);
    at = chain.After(at, record.next);
    const unsigned long ifType = record.ifType;
    const std::string_view typeName = AdapterTypeName(ifType);
    typeNames[k] = Utf8ToWide(typeName, texts.Take(WideRoomFor(typeName.size())));
    descriptions[k] = texts.Copy(record.description);
    friendlyNames[k] = texts.Copy(record.friendlyName);
    macAddresses[k] = kEmptyText;
    if (HasMac(record)) {
      char mac[kMacTextBytes];
      FormatMac(record.physicalAddress, mac);
      macAddresses[k] = Utf8ToWide(std::string_view(mac, kMacTextBytes), texts.Take(WideRoomFor(kMacTextBytes)));
      // Case-sensitive on purpose: only the system's own Bluetooth adapters are excluded.
      if (ifType == kIfTypeEthernet && descriptions[k].find(u"Bluetooth") == std::u16string_view::npos) {
        lists.primaryMac_ = macAddresses[k];  // the last candidate wins
      }
    }
  }
  return lists;
}

}  // namespace orvane
