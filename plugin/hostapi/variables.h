#pragma once
// The host's tagged value record, the header that starts every array variable, the value
// kinds, and one layout table that every kind-dependent operation reads.
#include <cstddef>
#include <cstdint>

#include "plugin/hostapi/byte_io.h"

namespace orvane {

// HostVariable, 260 bytes, no gaps, little-endian.
//
// | Offset | Width     | Field     | Meaning                                              |
// |--------|-----------|-----------|------------------------------------------------------|
// | 0      | 8-bit     | `kind`    | ValueKind code                                       |
// | 1      | 8-bit     | `flag`    | written 0 whenever the plug-in builds or writes back |
// | 2      | 258 bytes | `payload` | the value, laid out by kind                          |
struct HostVariable {
  std::uint8_t kind;
  std::uint8_t flag;
  unsigned char payload[258];
};
static_assert(sizeof(HostVariable) == 260 && alignof(HostVariable) == 1, "HostVariable size");
static_assert(offsetof(HostVariable, kind) == 0, "kind offset");
static_assert(offsetof(HostVariable, flag) == 1, "flag offset");
static_assert(offsetof(HostVariable, payload) == 2, "payload offset");

// ArrayHeader: the first 12 bytes of an array variable, and each row of an ArrayOfArrays.
//
// | Offset | Width  | Field         | Meaning                                            |
// |--------|--------|---------------|----------------------------------------------------|
// | 0      | 8-bit  | `kind`        | an array kind                                      |
// | 1      | 8-bit  | `flag`        | as in HostVariable                                 |
// | 2      | s32    | `arraySize`   | highest element index; the block holds n + 1       |
// | 6      | 32-bit | `arrayHandle` | HostHandle of the element block; 0 means no block  |
// | 10     | 16-bit | `arrayAux`    | carried unchanged, never interpreted               |
struct ArrayHeader {
  std::uint8_t kind;
  std::uint8_t flag;
  unsigned char arraySize[4];
  unsigned char arrayHandle[4];
  unsigned char arrayAux[2];
};
static_assert(sizeof(ArrayHeader) == 12 && alignof(ArrayHeader) == 1, "ArrayHeader size");
static_assert(offsetof(ArrayHeader, arraySize) == 2, "arraySize offset");
static_assert(offsetof(ArrayHeader, arrayHandle) == 6, "arrayHandle offset");
static_assert(offsetof(ArrayHeader, arrayAux) == 10, "arrayAux offset");

constexpr std::size_t kArraySizeOffset = offsetof(ArrayHeader, arraySize);
constexpr std::size_t kArrayHandleOffset = offsetof(ArrayHeader, arrayHandle);
constexpr std::size_t kArrayAuxOffset = offsetof(ArrayHeader, arrayAux);
constexpr std::size_t kArrayHeaderBytes = sizeof(ArrayHeader);

// Header fields of a variable or row that starts at `record`.
inline std::int32_t GetArraySize(const void* record) { return LoadAt<std::int32_t>(record, kArraySizeOffset); }
inline void SetArraySize(void* record, std::int32_t n) { StoreAt(record, kArraySizeOffset, n); }
inline std::uint32_t GetArrayHandle(const void* record) { return LoadAt<std::uint32_t>(record, kArrayHandleOffset); }
inline void SetArrayHandle(void* record, std::uint32_t h) { StoreAt(record, kArrayHandleOffset, h); }
inline std::uint16_t GetArrayAux(const void* record) { return LoadAt<std::uint16_t>(record, kArrayAuxOffset); }
inline void SetArrayAux(void* record, std::uint16_t aux) { StoreAt(record, kArrayAuxOffset, aux); }

enum class ValueKind : std::uint8_t {
  Kind0 = 0,
  Real = 1,
  Kind2 = 2,
  Kind4 = 4,
  Undefined = 5,
  Kind6 = 6,
  Integer = 9,
  Reference = 10,
  Kind11 = 11,
  ArrayOfArrays = 13,
  RealArray = 14,
  Kind15 = 15,
  Kind16 = 16,
  Kind17 = 17,
  Kind18 = 18,
  ReferenceArray = 19,
  Kind20 = 20,
  Kind21 = 21,
  BitArray = 22,
  Kind24 = 24,
  HandleRecord = 30,
  HandleRecordArray = 31,
  Kind32 = 32,
  Text = 33,
  TextArray = 34,
  Object = 38,
  ObjectArray = 39,
};

inline ValueKind KindOf(const void* record) { return static_cast<ValueKind>(LoadAt<std::uint8_t>(record)); }

// What a removed array element holds that must be released.
enum class ElementRelease : std::uint8_t {
  Nothing,
  ClearRow,           // ClearVariable on the row's address
  DisposeRef,         // DisposeHostRef of the element, whatever its value
  DisposeRecordHandle,  // DisposeHostHandle of the element's second 32-bit word
  DisposeText,        // DisposeHostText of the element
  ClearObject,        // ClearVariable of a temporary Object holding a non-zero element
};

// What a default value holds: a scalar's payload, or element 0 of an array.
enum class DefaultContent : std::uint8_t {
  None,         // kind and flag only
  ZeroBytes,    // `defaultBytes` zero bytes
  NewRef,       // a reference from NewHostRef
  NewText,      // an empty text from NewHostText
  NewObject,    // an empty object from NewEmptyObject
  NewEmptyHandle, // a 32-bit 0, then a 0-byte handle from NewHostHandle
};

// One row per kind code. Array rows describe elements; scalar rows describe the payload.
struct KindLayout {
  bool resizable;            // ResizeArray handles the kind
  bool defaultBlock;         // the default is an element block holding element 0
  bool packedBits;           // elements are single bits, eight to a byte
  std::uint32_t elementSize; // bytes per element (0 for packed bits)
  ElementRelease release;    // what a removed element gives back
  DefaultContent content;    // what the default payload or element 0 holds
  std::uint32_t defaultBytes; // payload or element-0 bytes the default writes; block size for arrays
};

// The layout of any kind code; codes without a layout get an all-empty row.
const KindLayout& LayoutOf(ValueKind kind);

// Block bytes that an array of `kind` with `arraySize` n occupies: n + 1 elements, or
// n + 1 bits rounded up to whole bytes. Zero or less when n is below 0.
std::int64_t BlockBytes(ValueKind kind, std::int32_t n);

// The variable's kind with the other text kinds folded into Text and TextArray.
ValueKind NormaliseTextKind(const HostVariable& variable);

}  // namespace orvane
