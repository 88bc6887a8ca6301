#pragma once
// Loads and stores for fields of the host's fixed records. Many of those fields sit at
// offsets that are not multiples of their width, so they are only ever reached through
// memcpy: a cast to a wider pointer would be undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

// Reads a T stored at byte offset `offset` of `base`, whatever its alignment.
template <typename T>
inline T LoadAt(const void* base, std::size_t offset = 0) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}

// Writes `value` at byte offset `offset` of `base`, whatever its alignment.
template <typename T>
inline void StoreAt(void* base, std::size_t offset, T value) {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof value);
}

}  // namespace orvane
