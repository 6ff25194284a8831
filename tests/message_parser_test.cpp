#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "receiver/parse.hpp"

using namespace quorin::receiver;

namespace {

ParsedMessage cq(std::string call, std::optional<std::string> grid = std::nullopt, bool dx = false) {
  ParsedMessage m;
  m.call = std::move(call);
  m.grid = std::move(grid);
  m.is_cq = true;
  m.cq_dx = dx;
  return m;
}

ParsedMessage directed(std::string to, std::string call, std::optional<std::string> grid = std::nullopt,
                       std::optional<std::string> report = std::nullopt) {
  ParsedMessage m;
  m.to = std::move(to);
  m.call = std::move(call);
  m.grid = std::move(grid);
  m.report = std::move(report);
  return m;
}

ParsedMessage wspr(std::string call, std::optional<std::string> grid, int dbm) {
  ParsedMessage m;
  m.call = std::move(call);
  m.grid = std::move(grid);
  m.power_dbm = dbm;
  return m;
}

}  // namespace

TEST(MessageParser, ShapesOfDecodedLines) {
  struct Case {
    const char* line;
    std::optional<ParsedMessage> want;
  };
  const Case cases[] = {
      // Nothing that names a station.
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {"CQ", std::nullopt},
      {"CQ DX POTA", std::nullopt},
      {"cq dl1abc jo62", std::nullopt},
      {"DL1ABC", std::nullopt},
      {"TNX 73 GL", std::nullopt},
      {"DL1ABC <...> -05", std::nullopt},
      {"DL1ABC W1AW\u00c9 -05", std::nullopt},  // non-ASCII in the call
      // General calls.
      {"CQ DL1ABC JO62", cq("DL1ABC", "JO62")},
      {"CQ DX DL1ABC JO62", cq("DL1ABC", "JO62", true)},
      {"CQ POTA DL1ABC JO62", cq("DL1ABC", "JO62")},
      {"CQ NA 170 K1ABC FN42", cq("K1ABC", "FN42")},
      {"CQ DL1ABC jo62", cq("DL1ABC")},
      {"CQ DL1ABC JO62QM", cq("DL1ABC")},
      {"CQ DL1ABC RR73", cq("DL1ABC")},
      {"CQ DL1ABC", cq("DL1ABC")},
      {"CQ <DL1ABC> JO62", cq("DL1ABC", "JO62")},
      {"CQ  \t DL1ABC\u00a0JO62", cq("DL1ABC", "JO62")},  // any white space separates
      {"QRZ DL1ABC", cq("DL1ABC")},
      {"DE DL1ABC JO62", cq("DL1ABC", "JO62")},
      {"CQ DL1ABC/P JO62", cq("DL1ABC/P", "JO62")},
      // Directed messages: addressee first, sender second.
      {"K1ABC DL1ABC JO62", directed("K1ABC", "DL1ABC", "JO62")},
      {"K1ABC DL1ABC -12", directed("K1ABC", "DL1ABC", std::nullopt, "-12")},
      {"K1ABC DL1ABC +03", directed("K1ABC", "DL1ABC", std::nullopt, "+03")},
      {"K1ABC DL1ABC R-12", directed("K1ABC", "DL1ABC", std::nullopt, "R-12")},
      {"K1ABC DL1ABC RRR", directed("K1ABC", "DL1ABC", std::nullopt, "RRR")},
      {"K1ABC DL1ABC RR73", directed("K1ABC", "DL1ABC", std::nullopt, "RR73")},
      {"K1ABC DL1ABC 73", directed("K1ABC", "DL1ABC")},
      {"K1ABC DL1ABC R", directed("K1ABC", "DL1ABC", std::nullopt, "R")},
      {"K1ABC DL1ABC RN42", directed("K1ABC", "DL1ABC", "RN42", "RN42")},  // field R: both
      {"K1ABC DL1ABC", directed("K1ABC", "DL1ABC")},
      {"K1ABC DL1ABC JO62 extra words", directed("K1ABC", "DL1ABC", "JO62")},
      {"<K1ABC> <<DL1ABC>> -05", directed("K1ABC", "DL1ABC", std::nullopt, "-05")},
      {"<...> DL1ABC -05", std::nullopt},
      {"k1abc dl1abc -05", directed("k1abc", "dl1abc", std::nullopt, "-05")},  // no upper-casing
      // WSPR: call, locator, power.
      {"K1ABC FN42 37 dBm", wspr("K1ABC", "FN42", 37)},
      {"K1ABC FN42 37", wspr("K1ABC", "FN42", 37)},
      {"K1ABC FN42 0dBm", wspr("K1ABC", "FN42", 0)},
      {"PJ4/K1ABC 60 dBm", wspr("PJ4/K1ABC", std::nullopt, 60)},
      {"<K1ABC> FN42 23 dBm", wspr("K1ABC", "FN42", 23)},
      // Not WSPR: impossible power levels or a missing unit without locator.
      {"K1ABC FN42 38 dBm", directed("K1ABC", "FN42")},
      {"K1ABC FN42 63 dBm", directed("K1ABC", "FN42")},
      {"K1ABC 30", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_decoded_message(c.line), c.want);
  }
}

TEST(MessageParser, CallsignAndLocatorRules) {
  struct Case {
    const char* word;
    bool call, locator;
  };
  const Case cases[] = {
      {"DL1ABC", true, false},  {"W1AW", true, false},     {"K1A", true, false},
      {"<K1ABC>", true, false}, {"<...>", false, false},   {"DX", false, false},
      {"POTA", false, false},   {"170", false, false},     {"K1", false, false},
      {"<K1>", false, false},   {"DL1-ABC", false, false}, {"JO62", true, true},
      {"RR73", true, false},    {"SS12", true, false},     {"jo62", true, false},
      {"AA00", true, true},     {"RR99", true, true},      {"JO6", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(is_callsign_token(c.word), c.call);
    EXPECT_EQ(is_locator_token(c.word), c.locator);
  }
}

TEST(MessageParser, WordsSplitAtUnicodeWhiteSpaceAndBrokenBytesStayInWords) {
  EXPECT_EQ(split_message_words("  CQ\u2003DL1ABC \n JO62 "),
            (std::vector<std::string_view>{"CQ", "DL1ABC", "JO62"}));
  const std::string broken = "AB\xC3 CD\xE2\x80";
  EXPECT_EQ(split_message_words(broken), (std::vector<std::string_view>{"AB\xC3", "CD\xE2\x80"}));
}
