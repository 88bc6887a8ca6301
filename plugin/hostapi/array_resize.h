#pragma once
#include <cstdint>

#include "plugin/hostapi/variables.h"

namespace orvane {

// Sets the array's arraySize to `newSize`, releasing removed elements and giving added
// ones their first content. Requests it cannot serve leave the array as it was; after a
// refused growth the array keeps its old size. A shrink always takes the new size, also
// when the host refused it or gave no address to release the removed elements through.
void ResizeArray(HostVariable* variable, std::int32_t newSize);

// Row 0 of an ArrayOfArrays (its first 12 bytes; the rest zero), read without a lock;
// an Undefined record when the array has no row 0.
HostVariable GetRowZero(const HostVariable& array);

}  // namespace orvane
