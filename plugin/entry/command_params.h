#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane {

// CommandParams: built on the entry point's stack for one call.
//
// | Offset | Width  | Field        | Meaning                                              |
// |--------|--------|--------------|------------------------------------------------------|
// | 0      | 32-bit | `params`     | address of the host's array of parameter addresses   |
// | 4      | 32-bit | `resultSlot` | address of the word holding the result text's address |
struct CommandParams {
  std::uint32_t params;
  std::uint32_t resultSlot;
};
static_assert(sizeof(CommandParams) == 8, "CommandParams size");
static_assert(offsetof(CommandParams, resultSlot) == 4, "resultSlot offset");

}  // namespace orvane
