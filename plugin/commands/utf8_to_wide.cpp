#include "plugin/commands/utf8_to_wide.h"

#include <climits>

#include "plugin/system/system_api.h"

namespace orvane {

std::u16string_view Utf8ToWide(std::string_view source, char16_t* room) {
  room[0] = 0;
  if (source.empty() || source.size() > static_cast<std::size_t>(INT_MAX)) return {room, 0};
  const int bytes = static_cast<int>(source.size());
  auto* const units = reinterpret_cast<WideUnit*>(room);
  // The length is always passed: a NUL inside the source is converted, not a terminator.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, source.data(), bytes, nullptr, 0);
  // A count beyond the room would be a system that breaks UTF-8's own bound; it gets the
  // empty text rather than a write past the room.
  if (needed <= 0 || needed > bytes) return {room, 0};
  // The room's unit `needed` is never given to the system, so it can end the text.
  const int written = MultiByteToWideChar(CP_UTF8, 0, source.data(), bytes, units, needed);
  if (written <= 0) {
    room[0] = 0;
    return {room, 0};
  }
  room[written] = 0;
  // Measured up to the first 0 unit rather than taken from the call's count, so a NUL in
  // the source ends the text where it stood.
  std::size_t length = 0;
  while (room[length] != 0) ++length;
  return {room, length};
}

}  // namespace orvane
