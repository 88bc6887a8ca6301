/*
 * Kind-dependent facts live in a 256-row table that is filled at compile time and indexed by the
 * raw kind byte. LayoutOf hands out a row, and BlockBytes turns a row and a highest index into a
 * block size. Neither folds text kinds: Kind0 or Kind18 finds an empty row unless the caller first
 * passes the variable through NormaliseTextKind.
 */
#include "plugin/hostapi/variables.h"

#include <array>

namespace orvane {
namespace {

using R = ElementRelease;
using D = DefaultContent;

struct LayoutTable {
  // The braces zero every row, which reads as Nothing and None only while those stay the first
  // enumerators of their enums.
  std::array<KindLayout, 256> rows{};
  constexpr LayoutTable() {
    auto set = [this](ValueKind k, KindLayout row) { rows[static_cast<std::uint8_t>(k)] = row; };
    // Scalars: payload bytes that the default writes.
    set(ValueKind::Real, {false, false, false, 0, R::Nothing, D::ZeroBytes, 8});
    set(ValueKind::Kind4, {false, false, false, 0, R::Nothing, D::ZeroBytes, 6});
    set(ValueKind::Kind6, {false, false, false, 0, R::Nothing, D::ZeroBytes, 4});
    set(ValueKind::Integer, {false, false, false, 0, R::Nothing, D::ZeroBytes, 4});
    set(ValueKind::Kind11, {false, false, false, 0, R::Nothing, D::ZeroBytes, 4});
    set(ValueKind::Object, {false, false, false, 0, R::Nothing, D::ZeroBytes, 4});
    set(ValueKind::Reference, {false, false, false, 0, R::Nothing, D::NewRef, 4});
    set(ValueKind::HandleRecord, {false, false, false, 0, R::Nothing, D::NewEmptyHandle, 8});
    set(ValueKind::Text, {false, false, false, 0, R::Nothing, D::NewText, 16});
    // Resizable arrays without a default: no element block is made for them.
    set(ValueKind::ArrayOfArrays, {true, false, false, 12, R::ClearRow, D::None, 0});
    set(ValueKind::Kind20, {true, false, false, 42, R::Nothing, D::None, 0});
    // Resizable arrays with a default block holding element 0.
    set(ValueKind::RealArray, {true, true, false, 8, R::Nothing, D::ZeroBytes, 8});
    set(ValueKind::Kind15, {true, true, false, 2, R::Nothing, D::ZeroBytes, 2});
    set(ValueKind::Kind16, {true, true, false, 4, R::Nothing, D::ZeroBytes, 4});
    set(ValueKind::Kind17, {true, true, false, 6, R::Nothing, D::ZeroBytes, 6});
    set(ValueKind::ReferenceArray, {true, true, false, 4, R::DisposeRef, D::NewRef, 4});
    // Two bytes, one more than a bit array of size 0 needs: the host's own default.
    set(ValueKind::BitArray, {true, true, true, 0, R::Nothing, D::ZeroBytes, 2});
    set(ValueKind::HandleRecordArray, {true, true, false, 8, R::DisposeRecordHandle, D::ZeroBytes, 8});
    set(ValueKind::Kind32, {true, true, false, 4, R::Nothing, D::ZeroBytes, 4});
    set(ValueKind::TextArray, {true, true, false, 16, R::DisposeText, D::NewText, 16});
    set(ValueKind::ObjectArray, {true, true, false, 4, R::ClearObject, D::NewObject, 4});
  }
};

// Being constexpr, the table is ready before any dynamic initialiser runs, and references to its
// rows stay valid for the whole program.
constexpr LayoutTable kLayouts{};

}  // namespace

const KindLayout& LayoutOf(ValueKind kind) { return kLayouts.rows[static_cast<std::uint8_t>(kind)]; }

std::int64_t BlockBytes(ValueKind kind, std::int32_t n) {
  const KindLayout& layout = LayoutOf(kind);
  // Widened before the addition, since an `n` of 2147483647 would overflow 32 bits.
  const std::int64_t count = static_cast<std::int64_t>(n) + 1;
  // Index 7 means 8 bits, (7 + 8) / 8 = 1 byte; index 8 needs a ninth bit, 16 / 8 = 2 bytes.
  if (layout.packedBits) return (static_cast<std::int64_t>(n) + 8) / 8;
  return count * layout.elementSize;
}

// Only the returned kind is folded; the record keeps its own kind byte.
ValueKind NormaliseTextKind(const HostVariable& variable) {
  switch (static_cast<ValueKind>(variable.kind)) {
    case ValueKind::Kind0:
    case ValueKind::Kind2:
    case ValueKind::Kind24:
      return ValueKind::Text;
    case ValueKind::Kind18:
    case ValueKind::Kind21:
      return ValueKind::TextArray;
    // Codes outside the enum also pass through unchanged, and LayoutOf still has a row for them.
    default:
      return static_cast<ValueKind>(variable.kind);
  }
}

}  // namespace orvane
