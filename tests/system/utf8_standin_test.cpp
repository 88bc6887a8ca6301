/*
 * Pins down how MultiByteToWideChar turns UTF-8 into UTF-16: well-formed text, ill-formed bytes,
 * too little room, and arguments that must give 0. The two conversion tables go row by row through
 * ExpectConverts, which asks for the size, then converts into a buffer of exactly that size and
 * into a larger one. The remaining tests call the function directly. Successful calls pass an
 * explicit byte count, so a NUL converts like any other byte and no result counts a terminator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/system/system_api.h"

namespace orvane {
namespace {

constexpr char16_t kBad = 0xFFFD;
// Fill value that occurs in no expected text. Zero would not do, because a written NUL could not
// be told from an untouched unit.
constexpr char16_t kUntouched = 0x5A5A;

struct Case {
  const char* label;
  // A std::string, so that a row can hold NUL bytes; such a row must pass its length, as a bare
  // literal would end at the first NUL.
  std::string source;
  std::u16string expected;
};

// The source in a heap block of exactly its length, so that reading one byte too far is an
// error the sanitizer reports rather than a silent read of a terminator.
std::vector<char> ExactCopy(const std::string& source) { return std::vector<char>(source.begin(), source.end()); }

// With a null destination and capacity 0 the call only returns the number of UTF-16 units needed.
int SizeQuery(const std::vector<char>& source) {
  return MultiByteToWideChar(CP_UTF8, 0, source.data(), static_cast<int>(source.size()), nullptr, 0);
}

// A failed ASSERT leaves only this function, so the caller's loop still runs the remaining rows.
void ExpectConverts(const Case& c) {
  SCOPED_TRACE(c.label);
  const std::vector<char> source = ExactCopy(c.source);
  // The count is in UTF-16 units, not bytes or characters: F0 9F 98 80 is four bytes and one
  // character, but counts as 2.
  ASSERT_EQ(SizeQuery(source), static_cast<int>(c.expected.size()));

  // Exact capacity, in a block that ends where the text ends.
  std::vector<char16_t> exact(c.expected.size(), kUntouched);
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, source.data(), static_cast<int>(source.size()), exact.data(),
                                static_cast<int>(exact.size())),
            static_cast<int>(c.expected.size()));
  EXPECT_EQ(std::u16string(exact.begin(), exact.end()), c.expected);

  // Room to spare: the units after the text stay as they were.
  std::vector<char16_t> roomy(c.expected.size() + 3, kUntouched);
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, source.data(), static_cast<int>(source.size()), roomy.data(),
                                static_cast<int>(roomy.size())),
            static_cast<int>(c.expected.size()));
  EXPECT_EQ(std::u16string(roomy.begin(), roomy.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
            c.expected);
  // Catches an appended terminator, which lands inside the block and so is no sanitizer error. For
  // "abc" these are units 3 to 5.
  for (std::size_t i = c.expected.size(); i < roomy.size(); ++i) EXPECT_EQ(roomy[i], kUntouched) << "unit " << i;
}

// The rows sit on both sides of each change in encoded length and of the surrogate gap. Above
// U+FFFF a pair is expected: F0 9F 98 80 is U+1F600, less 0x10000 is 0xF600, whose upper bits 0x3D
// give D83D and lower ten bits 0x200 give DE00.
TEST(StandinUtf8, ConvertsWellFormedText) {
  const Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"NUL is data", std::string("ab\0cd", 5), std::u16string(u"ab\0cd", 5)},
      {"leading NUL", std::string("\0x", 2), std::u16string(u"\0x", 2)},
      {"DEL", "\x7F", u"\x007F"},
      {"two bytes, lowest", "\xC2\x80", u"\x0080"},
      {"two bytes", "\xC3\xA9", u"\x00E9"},
      {"two bytes, highest", "\xDF\xBF", u"\x07FF"},
      {"three bytes, lowest", "\xE0\xA0\x80", u"\x0800"},
      {"three bytes", "\xE2\x82\xAC", u"\x20AC"},
      {"last before surrogates", "\xED\x9F\xBF", u"\xD7FF"},
      {"first after surrogates", "\xEE\x80\x80", u"\xE000"},
      {"three bytes, highest", "\xEF\xBF\xBF", u"\xFFFF"},
      {"four bytes, lowest", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\x00E9\x20AC\xD83D\xDE00z"},
  };
  for (const Case& c : cases) ExpectConverts(c);
}

// A cut sequence that was valid so far becomes one kBad, and the byte that breaks it is read
// afresh: E2 82 41 gives kBad, 'A'. E0 80 AF gives three, because 80 may not follow E0 and then 80
// and AF each stand alone.
TEST(StandinUtf8, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
  // Some literals are split because a hex escape takes every hex digit after it: "\x82A" would be
  // read as one escape.
  const Case cases[] = {
      {"lone continuation", "\x80", {kBad}},
      {"continuation between letters", "a\xBF" "b", {u'a', kBad, u'b'}},
      {"C0 overlong", "\xC0\xAF", {kBad, kBad}},
      {"C1 overlong", "\xC1\xBF", {kBad, kBad}},
      {"three-byte overlong", "\xE0\x80\xAF", {kBad, kBad, kBad}},
      {"four-byte overlong", "\xF0\x80\x80\xAF", {kBad, kBad, kBad, kBad}},
      {"high surrogate encoded", "\xED\xA0\x80", {kBad, kBad, kBad}},
      {"low surrogate encoded", "\xED\xBF\xBF", {kBad, kBad, kBad}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
      {"F5 lead", "\xF5\x80\x80\x80", {kBad, kBad, kBad, kBad}},
      {"FE", "\xFE", {kBad}},
      {"FF", "\xFF", {kBad}},
      {"two-byte cut at end", "\xC3", {kBad}},
      {"three-byte cut at end", "\xE2\x82", {kBad}},
      {"four-byte cut at end", "\xF0\x9F\x98", {kBad}},
      {"cut before a letter", "\xE2\x82" "A", {kBad, u'A'}},
      {"cut by a NUL", std::string("\xC3\0", 2), {kBad, u'\0'}},
      {"cut by a new lead", "\xE2\xE2\x82\xAC", {kBad, 0x20AC}},
      {"cut four-byte then valid", "\xF0\x9F" "\xC3\xA9", {kBad, 0x00E9}},
  };
  for (const Case& c : cases) ExpectConverts(c);
}

TEST(StandinUtf8, ReadsOnlyTheGivenBytes) {
  const std::vector<char> source = ExactCopy("abcdef");
  std::vector<char16_t> out(3, kUntouched);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, source.data(), 3, nullptr, 0), 3);
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, source.data(), 3, out.data(), 3), 3);
  EXPECT_EQ(std::u16string(out.begin(), out.end()), u"abc");
  // A sequence cut by the length is cut, even when its remaining bytes follow in memory.
  const std::vector<char> euro = ExactCopy("\xE2\x82\xAC");
  // The buffer still holds "abc" from the call above, so kBad in its first unit shows that this
  // call wrote it.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, euro.data(), 2, out.data(), 3), 1);
  EXPECT_EQ(out[0], kBad);
}

// Too little room must give 0, not the count of units that fitted. A pair needs two units and each
// replacement one, so FF FF FF needs 3 and fails with 2.
TEST(StandinUtf8, FailsWhenTheCapacityIsTooSmall) {
  const struct {
    const char* label;
    std::string source;
    int capacity;
  } cases[] = {
      {"one short", "abcd", 3},
      {"one unit", "ab", 1},
      {"surrogate pair split", "\xF0\x9F\x98\x80", 1},
      {"pair after a letter", "a\xF0\x9F\x98\x80", 2},
      {"replacements", "\xFF\xFF\xFF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<char> source = ExactCopy(c.source);
    // Exactly `capacity` units: a write past the end is a sanitizer error.
    std::vector<char16_t> out(static_cast<std::size_t>(c.capacity), kUntouched);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, source.data(), static_cast<int>(source.size()), out.data(),
                                  c.capacity),
              0);
  }
}

TEST(StandinUtf8, RefusesWhatItDoesNotHandle) {
  const char text[] = "abc";
  // Roomier than the three units "abc" needs, so a 0 from the rows passing capacity 8 cannot come
  // from lack of space.
  char16_t out[8] = {};
  const struct {
    const char* label;
    UINT codePage;
    DWORD flags;
    const char* source;
    int sourceBytes;
    char16_t* destination;
    int capacity;
  } cases[] = {
      {"empty, size query", CP_UTF8, 0, text, 0, nullptr, 0},
      {"empty, conversion", CP_UTF8, 0, text, 0, out, 8},
      {"negative length", CP_UTF8, 0, text, -1, nullptr, 0},
      {"negative length, conversion", CP_UTF8, 0, text, -1, out, 8},
      {"null source", CP_UTF8, 0, nullptr, 3, nullptr, 0},
      {"other code page", 1252, 0, text, 3, nullptr, 0},
      {"other code page, conversion", 1252, 0, text, 3, out, 8},
      {"flags", CP_UTF8, 8, text, 3, nullptr, 0},
      {"negative capacity", CP_UTF8, 0, text, 3, out, -1},
      {"null destination with capacity", CP_UTF8, 0, text, 3, nullptr, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.source, c.sourceBytes, c.destination, c.capacity), 0)
        << c.label;
  }
  // The rows share this buffer, so one look at the end covers all the refused calls that were
  // given it.
  for (char16_t unit : out) EXPECT_EQ(unit, 0);
}

}  // namespace
}  // namespace orvane
