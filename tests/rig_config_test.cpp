// The radio's configuration record as the page sends it.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "receiver/start_params.hpp"

using namespace quorin;
using namespace quorin::receiver;

namespace {

// Returns the message of the core::Error that parsing or deserialize_rig_config throws, or "ok"
// when the record is accepted; the record itself is thrown away, since only the failure text is
// compared.
std::string read_error(const char* json) {
  try {
    (void)deserialize_rig_config(core::json::parse(json));
  } catch (const core::Error& e) {
    return e.what();
  }
  return "ok";
}

// The zero state of every field: all eleven strings empty, the numbers zero and the bias flag
// false.
void expect_defaults(const RigConfig& c) {
  for (const std::string* s : {&c.protocol, &c.port, &c.host, &c.url, &c.token, &c.grid, &c.audio_in, &c.ptt, &c.audio_out,
                               &c.sdr_host, &c.sdr_gain})
    EXPECT_EQ(*s, "");
  EXPECT_EQ(c.baud, 0u);
  EXPECT_EQ(c.civ, 0);
  EXPECT_EQ(c.tx_level, 0.0f);
  EXPECT_EQ(c.sdr_ppm, 0);
  EXPECT_FALSE(c.sdr_bias);
}

}  // namespace

TEST(RigConfigReader, DefaultsAndForms) {
  expect_defaults(deserialize_rig_config(core::json::parse("{}")));
  expect_defaults(deserialize_rig_config(core::json::parse("[]")));
  // The array form fills fields by position, here protocol, port and baud; fields the array does
  // not reach keep their defaults, civ among them.
  auto a = deserialize_rig_config(core::json::parse(R"(["icom","COM4",19200])"));
  EXPECT_EQ(a.protocol, "icom");
  EXPECT_EQ(a.port, "COM4");
  EXPECT_EQ(a.baud, 19200u);
  EXPECT_EQ(a.civ, 0);
  auto o = deserialize_rig_config(core::json::parse(
      R"({"civ":112,"tx_level":1,"sdr_ppm":-2147483648,"Port":"x","extra":{"a":[null]},"ptt":"rts","sdr_bias":true})"));
  // 112 is 0x70. The same record shows that an unknown key with nested content and a wrongly cased
  // key are ignored rather than refused, and that the i32 minimum fits.
  EXPECT_EQ(o.civ, 0x70);
  EXPECT_EQ(o.tx_level, 1.0f);
  EXPECT_EQ(o.sdr_ppm, -2147483647 - 1);
  EXPECT_EQ(o.port, "") << "keys are case-sensitive";
  EXPECT_EQ(o.ptt, "rts");
  EXPECT_TRUE(o.sdr_bias);
  // The clone must not share the ptt string with the original: changing o afterwards leaves copy
  // at "rts".
  RigConfig copy = clone_rig_config(o);
  o.ptt = "dtr";
  EXPECT_EQ(copy.ptt, "rts");
  EXPECT_EQ(deserialize_rig_config(core::json::parse(R"({"tx_level":0.3})")).tx_level, 0.3f);
}

TEST(RigConfigReader, RejectedValues) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each message names the value and the type expected; a whole number written as a float is still
  // refused for baud, a 17-element array is refused as too long, and a top-level value that is
  // neither object nor array is refused.
  const Case cases[] = {
      {R"({"civ":256})", "invalid value: integer `256`, expected u8"},
      {R"({"baud":9600.0})", "invalid type: floating point `9600.0`, expected u32"},
      {R"({"baud":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"port":null})", "invalid type: null, expected a string"},
      {R"({"sdr_ppm":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"sdr_bias":"1"})", "invalid type: string \"1\", expected a boolean"},
      {R"({"tx_level":"0.5"})", "invalid type: string \"0.5\", expected f32"},
      {R"(["","",0,0,"","","","","","","",0,"","",0,false,"x"])", "invalid length 17, expected fewer elements in array"},
      {R"("icom")", "invalid type: string \"icom\", expected struct RigConfig"},
      {R"(5)", "invalid type: integer `5`, expected struct RigConfig"},
      {R"(null)", "invalid type: null, expected struct RigConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}
