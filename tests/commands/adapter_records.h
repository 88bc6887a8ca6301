#pragma once
// Hand-built adapter record chains, the same on every build, so each test states one
// scenario as data.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "plugin/system/adapter_record_layout.h"
#include "plugin/system/system_api.h"

namespace orvane::testing {

struct FakeAdapter {
  unsigned long ifType = 6;
  std::u16string description;
  std::u16string friendlyName;
  std::vector<unsigned char> address;  // its length becomes PhysicalAddressLength (at most 8 kept)
  bool nullDescription = false;
  bool nullFriendlyName = false;
};

// Owns a chain of records built from `adapters`, linked in the given order.
class AdapterChain {
 public:
  explicit AdapterChain(const std::vector<FakeAdapter>& adapters) : records_(adapters.size()) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const FakeAdapter& a = adapters[i];
      IP_ADAPTER_ADDRESSES& r = records_[i];
      std::memset(&r, 0, sizeof r);
      r.IfType = static_cast<decltype(r.IfType)>(a.ifType);
      r.Description = a.nullDescription ? nullptr : Keep(a.description);
      r.FriendlyName = a.nullFriendlyName ? nullptr : Keep(a.friendlyName);
      r.PhysicalAddressLength = static_cast<decltype(r.PhysicalAddressLength)>(a.address.size());
      for (std::size_t b = 0; b < a.address.size() && b < 8; ++b) r.PhysicalAddress[b] = a.address[b];
      if (i > 0) records_[i - 1].Next = &r;
    }
  }
  const IP_ADAPTER_ADDRESSES* First() const { return records_.empty() ? nullptr : &records_[0]; }
  // The records lie back to back in one buffer, as the system writes them: its start and size.
  const void* Buffer() const { return First(); }
  std::size_t Bytes() const { return records_.size() * sizeof(IP_ADAPTER_ADDRESSES); }

 private:
  WideUnit* Keep(const std::u16string& text) {
    texts_.emplace_back(text.begin(), text.end());
    texts_.back().push_back(0);
    return texts_.back().data();
  }
  std::vector<IP_ADAPTER_ADDRESSES> records_;
  std::deque<std::vector<WideUnit>> texts_;
};

// How a system lays a chain into the caller's buffer: the records' size (376 from Vista on,
// 144 on XP and Server 2003), where the texts go, and any bytes it asked for but left unused.
enum class TextPlace { AfterEachRecord, AfterAllRecords };
struct RecordLayout {
  std::size_t recordBytes = adapter_layout::kRecordSize;
  TextPlace texts = TextPlace::AfterAllRecords;
  std::size_t spareBytes = 0;
};

namespace laying {
inline std::size_t TextBytes(const std::u16string& text) { return 2 * (text.size() + 1); }
inline std::size_t Aligned(std::size_t bytes) {
  return (bytes + adapter_layout::kRecordAlignment - 1) / adapter_layout::kRecordAlignment * adapter_layout::kRecordAlignment;
}
inline std::size_t TextsOf(const FakeAdapter& a) { return TextBytes(a.description) + TextBytes(a.friendlyName); }
inline void Store32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }
inline void StorePointer(unsigned char* at, const void* pointer) {
  static_assert(sizeof(void*) == 4, "the records hold 32-bit pointers");
  std::memcpy(at, &pointer, sizeof pointer);
}
}  // namespace laying

// The bytes the system needs to lay `adapters` as `layout` says, spare bytes included.
inline std::size_t BytesFor(const std::vector<FakeAdapter>& adapters, const RecordLayout& layout) {
  std::size_t bytes = layout.spareBytes;
  for (const FakeAdapter& a : adapters) {
    bytes += layout.texts == TextPlace::AfterEachRecord ? laying::Aligned(layout.recordBytes + laying::TextsOf(a))
                                                        : layout.recordBytes + laying::TextsOf(a);
  }
  return bytes;
}

// Lays `adapters` into `buffer` (BytesFor bytes, 8-aligned) as the system does: zeroed
// records whose Length says their size, chained in order, every pointer inside the buffer;
// a missing text stays a null pointer.
inline void LayAdapters(const std::vector<FakeAdapter>& adapters, const RecordLayout& layout, unsigned char* buffer) {
  namespace at = adapter_layout;
  std::memset(buffer, 0, BytesFor(adapters, layout));
  const bool textsApart = layout.texts == TextPlace::AfterAllRecords;
  unsigned char* record = buffer;
  unsigned char* text = textsApart ? buffer + adapters.size() * layout.recordBytes : nullptr;
  for (std::size_t k = 0; k < adapters.size(); ++k) {
    const FakeAdapter& a = adapters[k];
    if (!textsApart) text = record + layout.recordBytes;
    const auto place = [&](const std::u16string& value) {
      unsigned char* placed = text;
      std::memcpy(text, value.c_str(), laying::TextBytes(value));
      text += laying::TextBytes(value);
      return placed;
    };
    unsigned char* const description = place(a.description);
    unsigned char* const friendlyName = place(a.friendlyName);
    unsigned char* const next = textsApart ? record + layout.recordBytes : buffer + laying::Aligned(text - buffer);
    laying::Store32(record + at::kLength, static_cast<std::uint32_t>(layout.recordBytes));
    laying::Store32(record + at::kIfIndex, static_cast<std::uint32_t>(k + 1));
    if (k + 1 < adapters.size()) laying::StorePointer(record + at::kNext, next);
    if (!a.nullDescription) laying::StorePointer(record + at::kDescription, description);
    if (!a.nullFriendlyName) laying::StorePointer(record + at::kFriendlyName, friendlyName);
    const std::size_t kept = a.address.size() < at::kPhysicalAddressBytes ? a.address.size() : at::kPhysicalAddressBytes;
    if (kept > 0) std::memcpy(record + at::kPhysicalAddress, a.address.data(), kept);
    laying::Store32(record + at::kPhysicalAddressLength, static_cast<std::uint32_t>(a.address.size()));
    laying::Store32(record + at::kIfType, static_cast<std::uint32_t>(a.ifType));
    laying::Store32(record + at::kOperStatus, at::kOperStatusUp);
    record = next;
  }
}

}  // namespace orvane::testing
