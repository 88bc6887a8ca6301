#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/hostapi/variables.h"

namespace orvane {

// Writes `list` into parameter `n` (1-based) of the host's parameter array at `params`:
// entry i becomes element i of a TextArray whose arraySize is count - 1 (0 when empty).
// An Undefined parameter becomes a TextArray first; any other kind is left untouched.
void SetTextArrayParam(const std::vector<std::u16string>& list, std::uint32_t params, std::int32_t n);

// Replaces element `i` of a TextArray with a new host text of `text`, disposing the old
// one; does nothing when the array does not hold element `i`.
void SetTextElement(const HostVariable& array, std::int32_t i, const std::u16string& text);

}  // namespace orvane
