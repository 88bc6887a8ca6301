#pragma once
#include <cstdint>
#include <string_view>

#include "plugin/hostapi/text_list.h"
#include "plugin/hostapi/variables.h"

namespace orvane {

// Writes `list` into parameter `n` (1-based) of the host's parameter array at `params`:
// entry i becomes element i of a TextArray whose arraySize is count - 1 (0 when empty).
// An Undefined parameter becomes a TextArray first; any other kind is left untouched.
void SetTextArrayParam(TextList list, std::uint32_t params, std::int32_t n);

// Replaces element `i` of a TextArray with a new host text of `text`, disposing the old
// one; does nothing when the array does not hold element `i`. A 0 unit must follow `text`.
void SetTextElement(const HostVariable& array, std::int32_t i, std::u16string_view text);

}  // namespace orvane
