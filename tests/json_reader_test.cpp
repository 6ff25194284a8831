/*
 * Tests core::json's typed reading. A value of the wrong kind fails with an "invalid type" text,
 * and a number outside the target's range fails with "invalid value". RecordReader reads a struct
 * either from an object by field name or from an array by position. Number formatting uses the
 * shortest text that reads back to the same double, and objects keep their keys in insertion
 * order.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace quorin;

namespace {

// Answers the ReadError text, or "no error" when the read succeeds.
template <class T>
std::string read_error(const Json& v) {
  try {
    (void)core::json::read<T>(v);
  } catch (const core::json::ReadError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(JsonReader, MismatchTexts) {
  EXPECT_EQ(read_error<std::string>(5), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_error<std::string>(nullptr), "invalid type: null, expected a string");
  // A float is refused for an integer target even when it is whole, as 3.0 shows.
  EXPECT_EQ(read_error<int64_t>(3.0), "invalid type: floating point `3.0`, expected i64");
  EXPECT_EQ(read_error<int64_t>(2.5), "invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(read_error<int64_t>("3"), "invalid type: string \"3\", expected i64");
  EXPECT_EQ(read_error<uint16_t>(65536), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error<uint64_t>(-1), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<int32_t>(int64_t{1} << 40), "invalid value: integer `1099511627776`, expected i32");
  EXPECT_EQ(read_error<bool>("true"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_error<double>(true), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_error<std::vector<std::string>>(Json::object()), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_error<std::vector<std::string>>(Json::array({"a", 1})),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ((read_error<std::map<std::string, std::string>>(Json::array())), "invalid type: sequence, expected a map");
  EXPECT_EQ((read_error<std::map<std::string, std::string>>(Json{{"wsjtx_port", 2237}})),
            "invalid type: integer `2237`, expected a string");
}

TEST(JsonReader, IntegerRangesAtTheEdges) {
  EXPECT_EQ(core::json::read<uint16_t>(65535), 65535);
  EXPECT_EQ(core::json::read<uint16_t>(0), 0);
  EXPECT_EQ(core::json::read<int64_t>(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(core::json::read<uint64_t>(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(read_error<int64_t>(std::numeric_limits<uint64_t>::max()),
            "invalid value: integer `18446744073709551615`, expected i64");
  // An integer is accepted where a floating-point value is wanted.
  EXPECT_EQ(core::json::read<double>(3), 3.0);
  EXPECT_FLOAT_EQ(core::json::read<float>(0.5), 0.5f);
}

// opt gives empty for a missing or null key, and req fails with "missing field". Unknown keys are
// ignored. The array form must fill every position, even the optional ones: two elements fail, and
// four fail with "fewer elements".
TEST(JsonReader, RecordByKeyOrPosition) {
  static constexpr std::string_view kFields[] = {"id", "call", "freq"};
  auto read = [](const Json& v) {
    core::json::RecordReader r(v, "Rec", kFields);
    auto id = r.opt<int64_t>(0);
    auto call = r.req<std::string>(1);
    auto freq = r.opt<double>(2);
    return std::make_tuple(id, call, freq);
  };
  auto [id, call, freq] = read(Json{{"call", "K1ABC"}, {"extra", 1}, {"id", nullptr}});
  EXPECT_FALSE(id.has_value());
  EXPECT_EQ(call, "K1ABC");
  EXPECT_FALSE(freq.has_value());

  auto [id2, call2, freq2] = read(Json::array({7, "DL1X", 14.074}));
  EXPECT_EQ(*id2, 7);
  EXPECT_EQ(call2, "DL1X");
  EXPECT_DOUBLE_EQ(*freq2, 14.074);

  auto err = [&](const Json& v) {
    try {
      read(v);
    } catch (const core::json::ReadError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(err(Json{{"id", 1}}), "missing field `call`");
  EXPECT_EQ(err(Json::array({1, "x"})), "invalid length 2, expected struct Rec with 3 elements");
  EXPECT_EQ(err(Json::array({1, "x", 1.0, 4})), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(err("K1ABC"), "invalid type: string \"K1ABC\", expected struct Rec");
  EXPECT_EQ(err(Json{{"call", "x"}, {"id", "1"}}), "invalid type: string \"1\", expected i64");
}

TEST(JsonReader, ShortestRoundTripNumbers) {
  EXPECT_EQ(core::json::format_double(3.0), "3.0");
  EXPECT_EQ(core::json::format_double(0.1), "0.1");
  EXPECT_EQ(core::json::format_double(14.074), "14.074");
  EXPECT_EQ(Json(14.074).dump(), "14.074");
  // No rounding to fewer digits is done, so 0.1 + 0.2 dumps its full shortest form.
  EXPECT_EQ(Json(0.30000000000000004).dump(), "0.30000000000000004");
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = 2;
  // Keys come out in insertion order, not sorted.
  EXPECT_EQ(o.dump(), R"({"z":1,"a":2})");
}
