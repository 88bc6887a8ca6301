// Utf8ToWide against the platform's MultiByteToWideChar: the real one on Windows, the
// stand-in with the same contract elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugin/commands/utf8_to_wide.h"

namespace orvane {
namespace {

struct ConversionCase {
  const char* name;
  std::string source;
  std::u16string after;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class Utf8ToWide : public ::testing::TestWithParam<ConversionCase> {};

constexpr char16_t kUnwritten = 0xA5A5;
constexpr std::size_t kGuardUnits = 8;

// The text lands in the room given, ends with a 0 unit, and nothing past the room is
// touched, whatever the room held before.
TEST_P(Utf8ToWide, WritesTheTextAndItsEndIntoTheRoomAndNoFurther) {
  const ConversionCase& c = GetParam();
  const std::size_t room = WideRoomFor(c.source.size());
  std::vector<char16_t> units(room + kGuardUnits, kUnwritten);
  const std::u16string_view text = orvane::Utf8ToWide(c.source, units.data());
  EXPECT_EQ(std::u16string(text), c.after);
  EXPECT_EQ(text.data(), units.data());
  EXPECT_EQ(units[text.size()], 0) << "the text is followed by a 0 unit";
  for (std::size_t i = room; i < units.size(); ++i) EXPECT_EQ(units[i], kUnwritten) << "unit " << i << " past the room";
}

const ConversionCase kCases[] = {
    {"EmptySourceGivesTheEmptyText", "", u""},
    {"NulInsideTheSourceCutsTheText", std::string("ab\0cd", 5), u"ab"},
    {"NulFirstGivesTheEmptyText", std::string("\0ab", 3), u""},
    {"TwoByteSequenceIsOneUnit", "\xC3\xA9", u"\u00E9"},
    {"ThreeByteSequenceIsOneUnit", "\xE2\x82\xAC", u"\u20AC"},
    {"FourByteSequenceIsASurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"MixedWidths", "a\xC3\xA9\xF0\x9F\x98\x80z", u"a\u00E9\xD83D\xDE00z"},
    // Flags 0 asks for replacement, not refusal, of bytes that are not UTF-8.
    {"InvalidByteAloneBecomesReplacement", "\xFF", u"\uFFFD"},
    {"InvalidByteBetweenLetters", "a\xFF" "b", u"a\uFFFD" u"b"},
    {"StrayContinuationByte", "\x80", u"\uFFFD"},
    {"EveryByteInvalidFillsTheRoom", "\xFF\xFE\x80\xC0", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"MacText", "0a:1b:2c:3e:0e:0f", u"0a:1b:2c:3e:0e:0f"},
    {"LongestTypeName", "Software-Loopback", u"Software-Loopback"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToWide, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace orvane
