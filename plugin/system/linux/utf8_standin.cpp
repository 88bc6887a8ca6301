#include "plugin/system/system_api.h"

namespace orvane {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The range a continuation byte must fall in right after `lead`; the narrower ranges after
// E0, ED, F0 and F4 are what rule out overlong forms, encoded surrogates and code points
// above U+10FFFF.
struct Continuation {
  unsigned char low;
  unsigned char high;
};

// Number of continuation bytes a lead byte announces, 0 for ASCII, -1 for a byte that can
// never start a sequence (C0, C1 and F5 to FF only ever start overlong or too large forms).
int ContinuationCount(unsigned char lead) {
  if (lead < 0x80) return 0;
  if (lead < 0xC2) return -1;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF5) return 3;
  return -1;
}

Continuation SecondByteRange(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// Decodes the whole source and hands each UTF-16 unit to `emit`. Every maximal ill-formed
// subpart becomes a single U+FFFD and decoding resumes at the byte that broke it, so one
// bad byte never swallows the valid text after it.
template <typename Emit>
void DecodeUtf8(const unsigned char* source, int bytes, Emit&& emit) {
  int at = 0;
  while (at < bytes) {
    const unsigned char lead = source[at++];
    const int count = ContinuationCount(lead);
    if (count == 0) {
      emit(static_cast<char16_t>(lead));
      continue;
    }
    if (count < 0) {
      emit(kReplacement);
      continue;
    }
    char32_t codePoint = lead & (0x3F >> count);
    Continuation range = SecondByteRange(lead);
    int taken = 0;
    while (taken < count && at < bytes && source[at] >= range.low && source[at] <= range.high) {
      codePoint = (codePoint << 6) | (source[at] & 0x3Fu);
      ++at;
      ++taken;
      range = {0x80, 0xBF};
    }
    if (taken < count) {
      emit(kReplacement);
    } else if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(codePoint));
    }
  }
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceBytes, char16_t* destination,
                        int capacity) {
  if (codePage != CP_UTF8 || flags != 0) return 0;
  if (source == nullptr || sourceBytes <= 0 || capacity < 0) return 0;
  if (capacity > 0 && destination == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);

  int units = 0;
  DecodeUtf8(bytes, sourceBytes, [&units](char16_t) { ++units; });
  if (capacity == 0) return units;
  // Measured first so that a destination too small is never written past its end.
  if (units > capacity) return 0;
  int written = 0;
  DecodeUtf8(bytes, sourceBytes, [destination, &written](char16_t unit) { destination[written++] = unit; });
  return written;
}

}  // namespace orvane
