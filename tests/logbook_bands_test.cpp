#include <gtest/gtest.h>

#include <cmath>

#include "logbook/bands.hpp"

using namespace quorin::logbook;

TEST(BandTable, FrequencyToBand) {
  struct Case {
    double mhz;
    std::optional<std::string> band;
  };
  const std::vector<Case> cases = {
      {14.35, "20m"},    {14.3500001, {}},  {14.0, "20m"},    {1.8, "160m"},  {2.0, "160m"},
      {1.799, {}},       {5.06, "60m"},     {5.45, "60m"},    {5.055, {}},    {222.5, "1.25m"},
      {10368.1, "3cm"},  {0.1357, "2190m"}, {0.479, "630m"},  {26.965, {}},   {0.0, {}},
      {-14.2, {}},       {14074.0, {}},     {std::nan(""), {}}, {INFINITY, {}}, {432.1, "70cm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mhz);
    EXPECT_EQ(band_for_freq(c.mhz), c.band);
  }
}

TEST(BandTable, TableIsOrderedAndRanked) {
  auto t = band_table();
  ASSERT_EQ(t.size(), 23u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].hi_mhz, t[i].lo_mhz);
  EXPECT_EQ(band_rank("2190m"), 0u);
  EXPECT_EQ(band_rank("3cm"), 22u);
  EXPECT_EQ(band_rank("20M"), std::nullopt);
  EXPECT_EQ(band_rank("11m"), std::nullopt);
}
