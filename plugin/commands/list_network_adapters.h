#pragma once
#include <cstdint>
#include <string_view>

#include "plugin/commands/adapter_walk.h"
#include "plugin/entry/command_params.h"

namespace orvane {

// Lists the machine's adapters into parameters 1 to 4 (MAC texts, type names,
// descriptions, friendly names) and returns the primary MAC as the text result. When its
// memory cannot be allocated it ends without writing anything.
void ListNetworkAdapters(const CommandParams* params);

// Writes the four lists into parameters 1 to 4, then the primary MAC as the text result.
void WriteAdapterOutputs(const AdapterLists& lists, const CommandParams* params);

// Stores `text` (followed by a 0 unit) as the command's text result through the word at
// `resultSlot`, read again after the host call; a word of 0 leaves the result unwritten.
void SetTextResult(std::uint32_t resultSlot, std::u16string_view text);

}  // namespace orvane
