#pragma once
// Addresses as the host's records carry them: 32-bit words.
#include <cstdint>

namespace orvane {

static_assert(sizeof(void*) == 4, "the host's records hold 32-bit addresses");

// A plug-in address as the host's 32-bit word.
inline std::uint32_t AddressOf(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// A host's 32-bit address word as a pointer.
template <typename T = unsigned char>
inline T* PointerFrom(std::uint32_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

}  // namespace orvane
