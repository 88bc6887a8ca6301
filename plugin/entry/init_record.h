#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane {

// InitRecord: host-owned; the plug-in touches two words and nothing else.
//
// | Offset | Width  | Field      | Direction | Meaning                           |
// |--------|--------|------------|-----------|-----------------------------------|
// | 16     | 32-bit | `version`  | written   | the plug-in's interface version   |
// | 20     | 32-bit | `callback` | read      | address of the host's callback    |
constexpr std::size_t kInitVersionOffset = 16;
constexpr std::size_t kInitCallbackOffset = 20;
constexpr std::uint32_t kPluginInterfaceVersion = 0x1400;

}  // namespace orvane
