#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "logbook/modes.hpp"

using namespace quorin::logbook;

namespace {

using Sub = std::optional<std::string_view>;

}  // namespace

TEST(Modes, ParentsOfSubmodes) {
  EXPECT_EQ(adif_parent_mode("USB"), "SSB");
  EXPECT_EQ(adif_parent_mode("ft4"), "MFSK");
  EXPECT_EQ(adif_parent_mode("PSK31"), "PSK");
  EXPECT_EQ(adif_parent_mode("OLIVIA 8/250"), "OLIVIA");
  for (std::string_view mode : {"SSB", "FT8", "MFSK", "CW", "", "FT44"}) EXPECT_FALSE(adif_parent_mode(mode)) << mode;
}

TEST(Modes, OneModeWrittenTwoWays) {
  struct Case {
    std::string_view a;
    Sub sa;
    std::string_view b;
    Sub sb;
    bool same;
  };
  const Case cases[] = {
      {"FT4", {}, "MFSK", "FT4", true},
      {"USB", {}, "SSB", "USB", true},
      {"SSB", {}, "SSB", "USB", true},  // a missing submode leaves it open
      {"SSB", "", "USB", {}, true},
      {"MFSK", "JS8", "MFSK", "FT4", false},
      {"FT8", {}, "FT8", {}, true},
      {"FT8", {}, "ft8", {}, false},  // names compare exactly
      {"FT8", {}, "FT4", {}, false},
      {"LSB", {}, "USB", {}, false},
      {"CW", {}, "SSB", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_mode(c.a, c.sa, c.b, c.sb), c.same) << c.a << "/" << c.sa.value_or("-") << " " << c.b;
    EXPECT_EQ(same_mode(c.b, c.sb, c.a, c.sa), c.same) << "swapped";
  }
}

TEST(Modes, TheListsModeChoice) {
  struct Case {
    std::string_view choice, mode;
    Sub sub;
    bool found;
  };
  const Case cases[] = {
      {"FT4", "MFSK", "FT4", true},  {"FT4", "FT4", {}, true},      {"MFSK", "FT4", {}, true},
      {"SSB", "USB", {}, true},      {"SSB", "SSB", "LSB", true},   {"USB", "SSB", {}, false},
      {"FT8", "MFSK", "FT4", false}, {"PSK31", "PSK", "PSK31", true}, {"ft8", "FT8", {}, false},
      {"DIGI", "MFSK", "FT4", true}, {"DIGI", "FT8", {}, true},     {"DIGI", "RTTY", {}, true},
      {"DIGI", "DIGI", {}, true},    {"DIGI", "SSB", {}, false},    {"DIGI", "USB", {}, false},
      {"DIGI", "CW", {}, false},     {"DIGI", "SSTV", {}, false},   {"DIGI", "FM", {}, false},
      {"DIGI", "", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mode_matches(c.choice, c.mode, c.sub), c.found) << c.choice << " on " << c.mode << "/" << c.sub.value_or("-");
}
