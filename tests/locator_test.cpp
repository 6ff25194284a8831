#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logbook/locator.hpp"

using namespace quorin::logbook;

TEST(Locator, ToLatLonVectors) {
  struct Case {
    const char* loc;
    double lat, lon;
  };
  const Case cases[] = {
      {"JO", 55.0, 10.0},
      {"JO62", 52.5, 13.0},
      {"jo62qm", 52.520833333333336, 13.375},
      {" JO62QM ", 52.520833333333336, 13.375},
      {"\tJo62Qm\n", 52.520833333333336, 13.375},
      {"JO62QM55", 52.52291666666667, 13.379166666666666},
      {"AA", -85.0, -170.0},
      {"AA00aa", -89.97916666666667, -179.95833333333334},
      {"RR99xx", 89.97916666666666, 179.95833333333331},
      {"\xc4\xb1o62", 52.5, -7.0},  // dotless i upper-cases to I: IO62 (Unicode rules)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loc);
    auto p = locator_to_latlon(c.loc);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lat, c.lat);  // exact: the terms are added in a fixed order
    EXPECT_EQ(p->lon, c.lon);
  }
}

TEST(Locator, InvalidTexts) {
  for (const char* bad : {"", "   ", "J", "JO6", "JO62Q", "JO62QM5", "JO62QM55XX", "SA", "AS", "JOAB", "JO62YA",
                          "JO62AY", "JO62qm5a", "J062", "JO 62", "JO62\xc3\xa4\xc3\xa4", "\xff\xfe"}) {
    EXPECT_FALSE(locator_to_latlon(bad)) << bad;
    EXPECT_FALSE(is_valid_locator(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_locator("rr99XX99"));
}

TEST(Locator, FromLatLonVectors) {
  struct Case {
    double lat, lon;
    const char* loc;
  };
  const Case cases[] = {
      {0, 0, "JJ00aa"},
      {52.5, 13.0, "JO62mm"},
      {52.520833333333336, 13.375, "JO62qm"},
      {51.5, -0.1, "IO91wm"},
      {40.7, -74.0, "FN30aq"},
      {-33.9, 18.4, "JF96ec"},
      {0, 180, "AJ00aa"},
      {0, -180, "AJ00aa"},
      {0, 540, "AJ00aa"},
      {90, 180, "AR09ax"},
      {-90, -180, "AA00aa"},
      {95, 0, "JR09ax"},
      {-95, 0, "JA00aa"},
      {0, -1e-300, "JJ00aa"},  // a tiny negative remainder must not round onto 360
  };
  for (const auto& c : cases) EXPECT_EQ(latlon_to_locator(c.lat, c.lon), c.loc) << c.lat << "," << c.lon;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(latlon_to_locator(nan, nan), "AA00aa");
  EXPECT_EQ(latlon_to_locator(inf, inf).size(), 6u);
}

TEST(Locator, CentresMapBackToTheirSubsquare) {
  for (char a = 'A'; a <= 'R'; a += 5)
    for (char b = 'A'; b <= 'R'; b += 3)
      for (char x = 'a'; x <= 'x'; x += 7) {
        std::string loc = {a, b, '4', '7', x, static_cast<char>('x' - (x - 'a'))};
        auto p = locator_to_latlon(loc);
        ASSERT_TRUE(p) << loc;
        EXPECT_EQ(latlon_to_locator(p->lat, p->lon), loc);
      }
}

TEST(Locator, DistanceAndBearing) {
  struct Case {
    double lat1, lon1, lat2, lon2;
    double km, deg;
  };
  const Case cases[] = {
      {0, 0, 0, 90, 10007.543398010286, 90.0},
      {0, 0, 90, 0, 10007.543398010286, 0.0},
      {0, 0, 0, -90, 10007.543398010286, 270.0},
      {10, 0, 0, 0, 1111.9492664455872, 180.0},
      {52.5, 13.0, 52.5, 13.0, 0.0, 0.0},
      {52.5, 13.0, 40.5, -74.0, 6377.311736111843, 295.59754401586116},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2);
    EXPECT_DOUBLE_EQ(distance_km(c.lat1, c.lon1, c.lat2, c.lon2), c.km);
    double b = bearing_deg(c.lat1, c.lon1, c.lat2, c.lon2);
    EXPECT_NEAR(b, c.deg, 1e-9);
    EXPECT_GE(b, 0.0);
    EXPECT_LT(b, 360.0);
  }
}
