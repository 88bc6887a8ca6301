#include "plugin/hostapi/array_resize.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "plugin/hostapi/defaults.h"
#include "plugin/hostapi/handles.h"
#include "plugin/hostapi/texts_objects.h"

namespace orvane {
namespace {

// The most bytes a host block can hold: its size travels in 32 bits.
constexpr std::uint64_t kLargestBlockBytes = std::numeric_limits<std::uint32_t>::max();

// How many elements of `elementSize` bytes, counted from the block's start at `base`, a
// release may reach: none past what a block with a 32-bit size holds, and none past the top
// of the address space, where an element's address would wrap round to below the block.
std::uint64_t ElementsWithinReach(std::uintptr_t base, std::size_t elementSize) {
  const std::uint64_t toTop = std::uint64_t{std::numeric_limits<std::uintptr_t>::max()} - base + 1;
  // At most 32 bits, so the division is the processor's own: a 64-bit one would be a
  // runtime helper, which the DLL does not carry.
  const auto bytes = static_cast<std::uint32_t>(std::min(kLargestBlockBytes, toTop));
  return bytes / static_cast<std::uint32_t>(elementSize);
}

void ReleaseElement(ElementRelease release, unsigned char* element) {
  switch (release) {
    case ElementRelease::Nothing:
      return;
    case ElementRelease::ClearRow:
      ClearVariable(element);
      return;
    case ElementRelease::DisposeRef:
      DisposeHostRef(LoadAt<std::uint32_t>(element));
      return;
    case ElementRelease::DisposeRecordHandle:
      DisposeHostHandle(LoadAt<std::uint32_t>(element, 4));
      return;
    case ElementRelease::DisposeText:
      DisposeHostText(reinterpret_cast<HostText*>(element));
      return;
    case ElementRelease::ClearObject: {
      const std::uint32_t object = LoadAt<std::uint32_t>(element);
      if (object == 0) return;
      HostVariable holder{};
      holder.kind = static_cast<std::uint8_t>(ValueKind::Object);
      StoreAt(holder.payload, 0, object);
      ClearVariable(&holder);
      return;
    }
  }
}

// A new row takes only the 12 header bytes of a default value. Only array kinds with a
// default fit there whole; any other row kind would leave part of a host value behind
// (and leak it), so such a row holds its kind and zeros.
void FillNewRows(unsigned char* block, std::int32_t firstRow, std::int32_t lastRow, ValueKind rowKind) {
  const bool completeDefault = LayoutOf(rowKind).defaultBlock;
  for (std::int32_t row = firstRow; row <= lastRow; ++row) {
    HostVariable value{};
    if (completeDefault) {
      MakeDefaultValue(rowKind, value);
    } else {
      value.kind = static_cast<std::uint8_t>(rowKind);
    }
    std::memcpy(block + static_cast<std::size_t>(row) * kArrayHeaderBytes, &value, kArrayHeaderBytes);
  }
}

}  // namespace

HostVariable GetRowZero(const HostVariable& array) {
  HostVariable row{};
  row.kind = static_cast<std::uint8_t>(ValueKind::Undefined);
  if (KindOf(&array) != ValueKind::ArrayOfArrays || GetArraySize(&array) < 0) return row;
  const unsigned char* block = HandleData(GetArrayHandle(&array));
  if (block != nullptr) std::memcpy(&row, block, kArrayHeaderBytes);
  return row;
}

void ResizeArray(HostVariable* variable, std::int32_t newSize) {
  if (newSize < 0 || variable == nullptr) return;
  const ValueKind kind = KindOf(variable);
  const KindLayout& layout = LayoutOf(kind);
  if (!layout.resizable) return;
  const std::int32_t oldSize = GetArraySize(variable);
  if (newSize == oldSize) return;
  const HostHandle handle = GetArrayHandle(variable);
  if (handle == 0) return;

  if (newSize < oldSize && layout.release != ElementRelease::Nothing) {
    // Without an address the removed elements cannot be released, and the shrink goes on
    // all the same: an array that kept them would claim more elements than its caller
    // asked for. What they held is lost with the host's failure.
    ScopedHostLock lock(handle);
    if (lock.data() != nullptr) {
      // A 64-bit count: a 32-bit one would overflow after element INT32_MAX. No element
      // lies past the largest block that the host's 32-bit sizes describe, or past the top
      // of the address space, whatever the header claims; the release stops before the
      // first such element.
      const std::uint64_t reach =
          ElementsWithinReach(reinterpret_cast<std::uintptr_t>(lock.data()), layout.elementSize);
      for (std::int64_t i = std::int64_t{newSize} + 1; i <= oldSize && static_cast<std::uint64_t>(i) < reach; ++i) {
        const std::uint64_t offset = static_cast<std::uint64_t>(i) * layout.elementSize;
        ReleaseElement(layout.release, lock.data() + static_cast<std::size_t>(offset));
      }
    }
    lock.Unlock();
  }

  // A size from the host below 0 gives a byte count of 0 or less: nothing before the
  // block's start is ever written.
  const std::int64_t oldBytes = std::max<std::int64_t>(BlockBytes(kind, oldSize), 0);
  const std::int64_t newBytes = BlockBytes(kind, newSize);
  const bool growth = newSize > oldSize;
  // A byte count the host's 32-bit sizes cannot carry would wrap to a smaller block than
  // the elements about to be zeroed; treat it as refused.
  const bool granted = newBytes <= static_cast<std::int64_t>(kLargestBlockBytes) &&
                       ResizeHostHandle(handle, static_cast<std::uint32_t>(newBytes));
  bool initialised = true;
  if (granted && newBytes > oldBytes) {
    // Row 0 decides the new rows' kind; read after the resize, from the block's new home.
    const ValueKind rowKind =
        kind == ValueKind::ArrayOfArrays ? NormaliseTextKind(GetRowZero(*variable)) : ValueKind::Undefined;
    ScopedHostLock lock(handle);
    if (lock.data() == nullptr) {
      initialised = false;
    } else if (kind == ValueKind::ArrayOfArrays) {
      FillNewRows(lock.data(), std::max(oldSize + 1, 0), newSize, rowKind);
    } else {
      std::memset(lock.data() + oldBytes, 0, static_cast<std::size_t>(newBytes - oldBytes));
    }
    lock.Unlock();
  }
  // An array never claims elements its block does not hold or that were never zeroed.
  if (growth && (!granted || !initialised)) return;
  SetArraySize(variable, newSize);
}

}  // namespace orvane
