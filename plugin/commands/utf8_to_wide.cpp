#include "plugin/commands/utf8_to_wide.h"

#include <vector>

#include "plugin/system/system_api.h"

namespace orvane {

void Utf8ToWide(const std::string& source, std::u16string& destination) {
  const int bytes = static_cast<int>(source.size());
  // The length is always passed: a NUL inside the source is converted, not a terminator.
  const int units = bytes == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, source.data(), bytes, nullptr, 0);
  if (units <= 0) {
    destination.clear();
    return;
  }
  // One unit more than asked for stays 0 and ends the text.
  std::vector<WideUnit> buffer(static_cast<std::size_t>(units) + 1, 0);
  if (MultiByteToWideChar(CP_UTF8, 0, source.data(), bytes, buffer.data(), units) == 0) return;
  // Measured up to the first 0 unit rather than taken from the call's count, so a NUL in
  // the source ends the text where it stood.
  std::size_t length = 0;
  while (buffer[length] != 0) ++length;
  destination.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace orvane
