#include <gtest/gtest.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

using namespace quorin;

// Plain ASCII takes a short way through the Unicode rules; both ways must
// give the same answers, and text next to ASCII ends still gets the full rules.
TEST(TextRules, UnicodeRulesWithAndWithoutTheAsciiShortWay) {
  struct Case {
    std::string in, trimmed, upper, folded;
  };
  const Case cases[] = {
      {"\t\v k1abc/p \r\n", "k1abc/p", "\t\v K1ABC/P \r\n", "\t\v k1abc/p \r\n"},
      // 0x1C..0x1F are no white space for Unicode.
      {"\x1c Fn42 \x1f", "\x1c Fn42 \x1f", "\x1c FN42 \x1f", "\x1c fn42 \x1f"},
      {" \t\n ", "", " \t\n ", " \t\n "},
      {"", "", "", ""},
      // A non-ASCII end: no-break space is white space, the ideographic one too.
      {"a\u00a0", "a", "A\u00a0", "a\u00a0"},
      {"\u3000Stra\u00dfe ", "Stra\u00dfe", "\u3000STRASSE ", "\u3000strasse "},
      // ASCII ends around a broken byte: repaired, as without the short way.
      {" a\xff b ", "a\uFFFD b", " A\uFFFD B ", " a\uFFFD b "},
      {" \u00c4rger ", "\u00c4rger", " \u00c4RGER ", " \u00e4rger "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::text::trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(core::text::to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(core::text::fold_case(c.in), c.folded) << c.in;
  }
  EXPECT_EQ(core::text::to_lower("K1ABC \u00c4"), "k1abc \u00e4");
}

TEST(TextRules, AsciiRulesLeaveOtherBytesAlone) {
  EXPECT_EQ(core::ascii::to_upper("stra\u00dfe k1abc"), "STRA\u00dfE K1ABC");
  EXPECT_EQ(core::ascii::to_lower("Content-Type \u00c4"), "content-type \u00c4");
  EXPECT_TRUE(core::ascii::iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(core::ascii::iequals("\u00c4", "\u00e4"));
  EXPECT_FALSE(core::ascii::iequals("ab", "abc"));
  EXPECT_EQ(core::ascii::trim("\r\n\t\v\f text \u00a0 "), "text \u00a0");
  EXPECT_TRUE(core::ascii::is_ascii("K1ABC ~\x7f"));
  EXPECT_FALSE(core::ascii::is_ascii("K1ABC\u00a0"));
}
