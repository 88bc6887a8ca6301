// Utf8ToWide against the platform's MultiByteToWideChar: the real one on Windows, the
// stand-in with the same contract elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "plugin/commands/utf8_to_wide.h"

namespace orvane {
namespace {

struct ConversionCase {
  const char* name;
  std::string source;
  std::u16string before;  // what the destination held
  std::u16string after;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class Utf8ToWide : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Utf8ToWide, ReplacesTheDestination) {
  const ConversionCase& c = GetParam();
  std::u16string destination = c.before;
  orvane::Utf8ToWide(c.source, destination);
  EXPECT_EQ(destination, c.after);
  EXPECT_EQ(destination.size(), c.after.size());
}

const ConversionCase kCases[] = {
    {"EmptySourceEmptiesAnEmptyDestination", "", u"", u""},
    {"EmptySourceDiscardsOldText", "", u"previous text", u""},
    {"NulInsideTheSourceCutsTheText", std::string("ab\0cd", 5), u"", u"ab"},
    {"NulFirstGivesTheEmptyText", std::string("\0ab", 3), u"old", u""},
    {"TwoByteSequenceIsOneUnit", "\xC3\xA9", u"", u"\u00E9"},
    {"ThreeByteSequenceIsOneUnit", "\xE2\x82\xAC", u"", u"\u20AC"},
    {"FourByteSequenceIsASurrogatePair", "\xF0\x9F\x98\x80", u"", u"\xD83D\xDE00"},
    {"MixedWidths", "a\xC3\xA9\xF0\x9F\x98\x80z", u"", u"a\u00E9\xD83D\xDE00z"},
    // Flags 0 asks for replacement, not refusal, of bytes that are not UTF-8.
    {"InvalidByteAloneBecomesReplacement", "\xFF", u"old", u"\uFFFD"},
    {"InvalidByteBetweenLetters", "a\xFF" "b", u"", u"a\uFFFD" u"b"},
    {"StrayContinuationByte", "\x80", u"", u"\uFFFD"},
    {"LongerOldTextLeavesNothingBehind", "xy", u"0123456789abcdef", u"xy"},
    {"MacTextOverLongerOldText", "0a:1b:2c:3e:0e:0f", u"ff:ff:ff:ff:ff:ff and more", u"0a:1b:2c:3e:0e:0f"},
    {"LongestTypeName", "Software-Loopback", u"Ethernet", u"Software-Loopback"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToWide, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace orvane
