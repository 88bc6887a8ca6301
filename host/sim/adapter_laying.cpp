/*
 * Writes a list of adapter records into one flat buffer and, when asked, bends a single record's
 * Next. BytesToLay and LayAdapterRecords go through the list by the same size and alignment rules,
 * so a buffer sized by the first holds what the second writes, and RecordOffset finds a record
 * again from those sums. The bend comes last, over a list that is already linked. LaidRecords
 * sizes, allocates and lays in one go, and owns the buffer and the text blocks.
 */
#include "host/sim/adapter_laying.h"

#include <cstring>

#include "plugin/hostapi/byte_io.h"

namespace orvane::sim {
namespace {

namespace layout = adapter_layout;

static_assert(kXpRecordBytes == layout::kXpRecordSize, "XP's record");
static_assert(kVistaRecordBytes == layout::kRecordSize, "the Vista record");
static_assert(layout::kIfType + 4 <= kXpRecordBytes, "every field the command reads is in XP's record");
static_assert(sizeof(void*) == 4, "the records hold 32-bit pointers");
static_assert(sizeof MachineAdapter::address == layout::kPhysicalAddressBytes, "the record's hardware address");

// Far enough past the buffer that no record of it can reach there.
constexpr std::uintptr_t kFarAheadBytes = 65536;

// Counts the terminating 0 too: u"Wi-Fi" takes 12 bytes, a present but empty text 2, a missing one
// 0.
std::size_t TextBytes(bool present, const std::u16string& text) { return present ? 2 * (text.size() + 1) : 0; }
std::size_t AlignUp(std::size_t n) {
  return (n + layout::kRecordAlignment - 1) / layout::kRecordAlignment * layout::kRecordAlignment;
}
std::size_t InBufferTextBytes(const MachineAdapter& a, const RecordLayout& shape) {
  if (shape.texts == TextPlace::InBlocksOfTheirOwn) return 0;
  return TextBytes(a.hasDescription, a.description) + TextBytes(a.hasFriendlyName, a.friendlyName);
}

// Where record `k` starts, in bytes from the buffer's.
std::size_t RecordOffset(const std::vector<MachineAdapter>& adapters, std::size_t k, const RecordLayout& shape) {
  // With texts after each record, record k starts where the first k records and their texts end,
  // rounded up. This must agree with how LayAdapterRecords steps from record to record, or a bend
  // would write into the wrong place.
  return shape.texts == TextPlace::AfterEachRecord ? AlignUp(BytesToLay(adapters, k, shape)) : k * shape.recordBytes;
}

// The cast loses nothing, since pointers are asserted above to be 4 bytes.
void StoreAddress(unsigned char* record, std::size_t offset, std::uintptr_t address) {
  StoreAt(record, offset, static_cast<std::uint32_t>(address));
}

// What the bent Next points at: out-of-buffer targets are numbers, never pointers into
// anything.
std::uintptr_t BentTarget(const std::vector<MachineAdapter>& adapters, std::size_t count, const RecordLayout& shape,
                          const BentNext& bent, const unsigned char* buffer, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t end = start + bytes;
  const auto record = [&](std::size_t k) { return start + RecordOffset(adapters, k, shape); };
  switch (bent.fault) {
    case LinkFault::Itself: return record(bent.at);
    // The modulo keeps the target at or before the bent record: with at 2 and target 7, 7 % 3
    // picks record 1.
    case LinkFault::Earlier: return record(bent.target % (bent.at + 1));
    case LinkFault::BufferEnd: return end;
    case LinkFault::Misaligned: return record(bent.at) + 1;
    // With end 1000, cutLeft 20 and an alignment of 8, 980 rounds up to 984, which leaves 16
    // bytes.
    case LinkFault::CutByTheEnd:
      // Aligned upwards, so that at most cutLeft bytes are left whatever the buffer's size.
      return (end - bent.cutLeft + layout::kRecordAlignment - 1) & ~std::uintptr_t{layout::kRecordAlignment - 1};
    case LinkFault::FarAhead: return end + kFarAheadBytes;
    case LinkFault::SkipOne: return bent.at + 2 < count ? record(bent.at + 2) : end;
    default: return 0;
  }
}

}  // namespace

std::size_t BytesToLay(const std::vector<MachineAdapter>& adapters, std::size_t count, const RecordLayout& shape) {
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // Padding goes before a record, not after the last one's texts. For two 144-byte records whose
    // only text is 12 bytes in the first, aligned to 8, 156 rounds up to 160 and the total is 304.
    if (shape.texts == TextPlace::AfterEachRecord) bytes = AlignUp(bytes);
    bytes += shape.recordBytes + InBufferTextBytes(adapters[k], shape);
  }
  return bytes;
}

const char16_t* TextBlocks::Keep(const std::u16string& text) {
  // Each text has its own allocation, so the pointer handed out stays good when the vector grows,
  // for as long as this object lives.
  blocks_.emplace_back(new char16_t[text.size() + 1]);
  char16_t* const stored = blocks_.back().get();
  std::memcpy(stored, text.data(), text.size() * sizeof(char16_t));
  stored[text.size()] = 0;
  return stored;
}

void LayAdapterRecords(const std::vector<MachineAdapter>& adapters, std::size_t count, const RecordLayout& shape,
                       const BentNext& bent, unsigned char* buffer, std::size_t bytes, TextBlocks* blocks) {
  // Offsets from the buffer's start rather than pointers: the place after the last record
  // may lie past the buffer's end.
  std::size_t record = 0;
  std::size_t cursor = count * shape.recordBytes;  // where the next text goes, after all records
  // Stores one text and gives the address for the record's field, 0 for a missing text. Texts in
  // blocks of their own need `blocks` to be non-null.
  const auto place = [&](bool present, const std::u16string& text) -> std::uintptr_t {
    if (!present) return 0;
    if (shape.texts == TextPlace::InBlocksOfTheirOwn) return reinterpret_cast<std::uintptr_t>(blocks->Keep(text));
    unsigned char* const placed = buffer + cursor;
    std::memcpy(placed, text.c_str(), TextBytes(true, text));
    cursor += TextBytes(true, text);
    return reinterpret_cast<std::uintptr_t>(placed);
  };
  for (std::size_t k = 0; k < count; ++k) {
    const MachineAdapter& a = adapters[k];
    unsigned char* const r = buffer + record;
    if (shape.texts == TextPlace::AfterEachRecord) cursor = record + shape.recordBytes;
    // Clearing comes before the stores, so that fields not set here, and the last record's Next,
    // read as 0 whatever the buffer held.
    std::memset(r, 0, shape.recordBytes);
    StoreAt(r, layout::kLength, static_cast<std::uint32_t>(shape.recordBytes));
    StoreAt(r, layout::kIfIndex, static_cast<std::uint32_t>(k + 1));
    StoreAddress(r, layout::kDescription, place(a.hasDescription, a.description));
    StoreAddress(r, layout::kFriendlyName, place(a.hasFriendlyName, a.friendlyName));
    std::memcpy(r + layout::kPhysicalAddress, a.address, layout::kPhysicalAddressBytes);
    StoreAt(r, layout::kPhysicalAddressLength, a.addressLength);
    StoreAt(r, layout::kIfType, a.ifType);
    StoreAt(r, layout::kOperStatus, static_cast<std::uint32_t>(layout::kOperStatusUp));
    record = shape.texts == TextPlace::AfterEachRecord ? AlignUp(cursor) : record + shape.recordBytes;
    if (k + 1 < count) StoreAddress(r, layout::kNext, reinterpret_cast<std::uintptr_t>(buffer + record));
  }
  // A bend may name a record beyond those laid this time; the list then stays straight.
  if (bent.fault == LinkFault::None || bent.at >= count) return;
  StoreAddress(buffer + RecordOffset(adapters, bent.at, shape), layout::kNext,
               BentTarget(adapters, count, shape, bent, buffer, bytes));
}

LaidRecords::LaidRecords(const std::vector<MachineAdapter>& adapters, const RecordLayout& shape,
                         const BentNext& bent)
    : bytes_(BytesToLay(adapters, adapters.size(), shape) + shape.spareBytes),
      buffer_(bytes_ == 0 ? nullptr : new unsigned char[bytes_]()) {
  // The members are initialised in declared order, so the size is known before the block is
  // allocated and blocks_ exists before texts go into it.
  LayAdapterRecords(adapters, adapters.size(), shape, bent, buffer_.get(), bytes_, &blocks_);
}

}  // namespace orvane::sim
