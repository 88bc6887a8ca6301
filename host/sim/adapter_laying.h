#pragma once
// Adapter records laid as the system lays them in the caller's buffer, for every test that
// hands the command records: the generator's machines, the walk fuzzer, and the hand-built
// adapters of the command's and the DLL's tests. One laying, so that a record the fuzzer
// walks and one the differential check compares hold the same fields at the same places,
// and a Next bent one way points at the same place in both.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/system/adapter_record_layout.h"

namespace orvane::sim {

// The record lengths Windows writes: XP and Server 2003's record, and Vista's and later.
constexpr std::size_t kXpRecordBytes = 144;
constexpr std::size_t kVistaRecordBytes = 376;

// One adapter as its records say it, whatever the command is to make of it.
struct MachineAdapter {
  std::uint32_t ifType = 0;
  std::uint32_t addressLength = 0;  // as the record says it, 8 or more included
  unsigned char address[8] = {};
  bool hasDescription = false;  // false: a null pointer in the record
  bool hasFriendlyName = false;
  std::u16string description;  // as stored, units after an embedded 0 included
  std::u16string friendlyName;
};

// Where a record's texts go. Windows puts them after each record or after all of them;
// the fuzzer and the walk's own tests put each in a heap block of exactly its size, outside
// the buffer, so that a read past a text's terminator lands in a redzone.
enum class TextPlace : std::uint8_t { AfterAllRecords, AfterEachRecord, InBlocksOfTheirOwn };

// How a system lays a list: the records' size, where the texts go, and the bytes it asks
// for beyond those it lays.
struct RecordLayout {
  std::size_t recordBytes = kVistaRecordBytes;
  TextPlace texts = TextPlace::AfterAllRecords;
  std::size_t spareBytes = 0;
};

// What a record's Next may be made to point at instead of the record after it. The adapter
// walk fuzzer's inputs name these by their numbers, so the order stays as it is.
enum class LinkFault : std::uint8_t {
  None,
  Itself,
  Earlier,      // the target record, at or before this one
  BufferEnd,    // one past the buffer's last byte
  Misaligned,   // one byte past this record's start
  CutByTheEnd,  // aligned, but the record's read fields would end past the buffer
  FarAhead,     // well past the buffer
  SkipOne,      // the record after next, or the buffer's end
  kCount,
};

// The one Next of a list that is bent, if any.
struct BentNext {
  LinkFault fault = LinkFault::None;
  std::size_t at = 0;      // the record whose Next is bent (none, when past the last laid)
  std::size_t target = 0;  // Earlier: the record it points at, modulo at + 1
  // CutByTheEnd: at most this many bytes left in the buffer from the target, fewer than the
  // command reads of a record; unless a test says otherwise, as many as can be.
  std::size_t cutLeft = adapter_layout::kCommandReadBytes - 1;
};

// The bytes the first `count` of `adapters` take laid as `shape` says, spare bytes not
// included: the records, and the texts kept in the buffer with the alignment between.
std::size_t BytesToLay(const std::vector<MachineAdapter>& adapters, std::size_t count, const RecordLayout& shape);

// Each text of one list laid with TextPlace::InBlocksOfTheirOwn, in a block of its own.
class TextBlocks {
 public:
  const char16_t* Keep(const std::u16string& text);

 private:
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
};

// Lays the first `count` of `adapters` into `buffer` of `bytes` bytes (at least BytesToLay,
// 8-aligned) as `shape` says, then bends the Next `bent` names. Each record is zeroed; its
// Length says its size, IfIndex counts from 1, OperStatus is up and Next leads to the
// record after it (null after the last); a missing text is a null pointer and takes no
// room. Texts in blocks of their own go to `blocks`; else every pointer is inside the
// buffer, and nothing past BytesToLay is written. A bent Next that points outside the
// buffer is worked out as a number, never as a pointer into anything.
void LayAdapterRecords(const std::vector<MachineAdapter>& adapters, std::size_t count, const RecordLayout& shape,
                       const BentNext& bent, unsigned char* buffer, std::size_t bytes, TextBlocks* blocks = nullptr);

// A list laid in a heap block of exactly the size its system asks for, spare bytes included
// and every byte not laid 0, texts in blocks of their own unless `shape` says otherwise: any
// read past that block, or past a text's terminator, lands in a redzone.
class LaidRecords {
 public:
  explicit LaidRecords(const std::vector<MachineAdapter>& adapters,
                       const RecordLayout& shape = {kVistaRecordBytes, TextPlace::InBlocksOfTheirOwn, 0},
                       const BentNext& bent = {});
  // The block and its size; no block for no adapters and no spare bytes.
  const void* Buffer() const { return buffer_.get(); }
  unsigned char* Buffer() { return buffer_.get(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  std::size_t bytes_;
  std::unique_ptr<unsigned char[]> buffer_;
  TextBlocks blocks_;
};

}  // namespace orvane::sim
