/*
 * Checks Utf8ToWide against a table of source texts, each with a destination's old content and the
 * content expected afterwards. One test runs every row, so a new case needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/utf8_to_wide.h"

namespace orvane {
namespace {

struct ConvertCase {
  const char* name;
  std::string source;
  std::u16string before;
  std::u16string after;
};

// The NUL row passes length 5 because a std::string built from the bare literal would stop after
// "ab". "\xFF" stands apart from "b" since b is a hex digit and would join the escape.
const ConvertCase kCases[] = {
    {"empty source empties the destination", std::string(), u"old text", u""},
    {"ASCII", "Ethernet", u"", u"Ethernet"},
    {"a NUL inside the source cuts the text", std::string("ab\0cd", 5), u"", u"ab"},
    {"two-byte sequence gives one unit", "\xC3\xA9", u"", u"\u00e9"},
    {"three-byte sequence gives one unit", "\xE2\x82\xAC", u"", u"\u20ac"},
    {"four-byte sequence gives a surrogate pair", "\xF0\x9F\x98\x80", u"", u"\U0001F600"},
    {"an invalid byte becomes the replacement character", "a\xFF" "b", u"", u"a\uFFFD" "b"},
    {"a longer destination keeps nothing of its old text", "ab", u"0123456789", u"ab"},
    {"a MAC text", "0a:1b:2c:3e:0e:0f", u"x", u"0a:1b:2c:3e:0e:0f"},
};

TEST(Utf8ToWide, ReplacesTheDestinationWithTheConvertedText) {
  for (const ConvertCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::u16string destination = c.before;
    Utf8ToWide(c.source, destination);
    EXPECT_TRUE(destination == c.after) << "got " << destination.size() << " units";
  }
}

}  // namespace
}  // namespace orvane
