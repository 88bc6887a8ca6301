#pragma once
#include <string>

namespace orvane {

// Replaces `destination` with the UTF-16 form of `source` (all its bytes, cut at the
// first NUL it converts to). An empty or refused source empties the destination; a
// failed conversion leaves it as it was.
void Utf8ToWide(const std::string& source, std::u16string& destination);

}  // namespace orvane
