#pragma once
#include <cstddef>
#include <string_view>

namespace orvane {

// Units of room that Utf8ToWide needs for a source of `bytes` bytes, the ending 0 unit
// included: UTF-8 never takes more UTF-16 units than bytes.
constexpr std::size_t WideRoomFor(std::size_t bytes) { return bytes + 1; }

// Converts all of `source` (a NUL byte inside it included) into `room`, which holds
// WideRoomFor(source.size()) units, and returns the text there up to its first 0 unit; a
// 0 unit always follows it. An empty or refused source, or a failed conversion, gives the
// empty text. Nothing is allocated.
std::u16string_view Utf8ToWide(std::string_view source, char16_t* room);

}  // namespace orvane
