#include <gtest/gtest.h>

#include "receiver/radio_cmd.hpp"
#include "receiver/records.hpp"
#include "receiver/start_params.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using test::error_of;

namespace {

Json J(const char* text) { return core::json::parse(text); }

const char* kTags =
    "one of `tune`, `audio`, `ft8`, `waterfall`, `raw`, `voice`, `voice_pcm`, `decoder`, `tx`, `tx_stop`";

}  // namespace

TEST(RadioCmdReader, ErrorTexts) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"cmd":"tune","freq_khz":7074,"mode":"usb","lo_cut":200,"hi_cut":3000})", "ok"},
      {R"({"cmd":"tune","freq_khz":7074,"mode":"usb","lo_cut":200.5,"hi_cut":3000})",
       "invalid type: floating point `200.5`, expected i32"},
      {R"({"cmd":"tune","freq_khz":7074,"mode":"usb","lo_cut":200})", "missing field `hi_cut`"},
      {R"({"cmd":"tune","freq_khz":7074,"lo_cut":200})", "missing field `mode`"},
      {R"({"cmd":"Tune"})", std::string("unknown variant `Tune`, expected ") + kTags},
      {R"({"freq_khz":1})", "missing field `cmd`"},
      {R"([])", "missing field `cmd`"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("tune")", "invalid type: string \"tune\", expected internally tagged enum RadioCmd"},
      {R"(3.5)", "invalid type: floating point `3.5`, expected internally tagged enum RadioCmd"},
      {R"(null)", "invalid type: null, expected internally tagged enum RadioCmd"},
      {R"({"volume":3,"cmd":"audio","on":true})", "ok"},
      {R"({"cmd":"audio","on":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":"tx_stop","x":1,"y":[1]})", "ok"},
      {R"({"cmd":"voice","on":true,"src":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"waterfall","zoom":256,"cf_khz":1})", "invalid value: integer `256`, expected u8"},
      {R"({"cmd":"waterfall","zoom":-1,"cf_khz":1})", "invalid value: integer `-1`, expected u8"},
      {R"({"cmd":"waterfall","zoom":2,"cf_khz":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"cmd":"voice_pcm","rate":12000,"pcm":"abc"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"cmd":"voice_pcm","rate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"decoder","name":"rtty","rtty_baud":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"cmd":"tx"})", "missing field `kind`"},
      {R"(["tune",7074,"usb",200,3000])", "ok"},
      {R"(["tune",7074,"usb"])", "invalid length 2, expected struct variant RadioCmd::Tune with 4 elements"},
      {R"(["tune",7074,"usb",200,3000,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["voice",true])", "ok"},
      {R"(["voice"])", "invalid length 0, expected struct variant RadioCmd::Voice with 2 elements"},
      {R"(["tx_stop",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["tx","tone"])", "ok"},
      {R"([7,1])", "invalid type: integer `7`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)parse_radio_cmd(J(c.json)); }), c.want) << c.json;
  }
}

TEST(RadioCmdReader, Values) {
  auto t = std::get<Tune>(parse_radio_cmd(J(R"(["tune",7074,"usb",200,3000])")));
  EXPECT_EQ(t.freq_khz, 7074.0);
  EXPECT_EQ(t.mode, "usb");
  EXPECT_EQ(t.lo_cut, 200);
  EXPECT_EQ(t.hi_cut, 3000);
  EXPECT_EQ(std::get<Voice>(parse_radio_cmd(J(R"({"cmd":"voice","on":true})"))).src, "");
  auto d = std::get<Decoder>(parse_radio_cmd(J(R"({"cmd":"decoder","name":"rtty","rtty_baud":null,"rtty_shift":85})")));
  EXPECT_FALSE(d.rtty_baud);
  EXPECT_EQ(d.rtty_shift, 85.0f);
  auto tx = std::get<Tx>(parse_radio_cmd(J(R"(["tx","ft8","CQ K1ABC FN42",1200.5])")));
  EXPECT_EQ(tx.text, "CQ K1ABC FN42");
  EXPECT_EQ(tx.hz, 1200.5f);
  EXPECT_EQ(tx.secs, 0.0f);
  EXPECT_EQ(tx.mode, "");
  auto pcm = std::get<VoicePcm>(parse_radio_cmd(J(R"({"pcm":[0.5,-1,2],"rate":12000,"cmd":"voice_pcm"})")));
  EXPECT_EQ(pcm.pcm, (std::vector<float>{0.5f, -1.0f, 2.0f}));
  EXPECT_EQ(std::get<Waterfall>(parse_radio_cmd(J(R"({"cmd":"waterfall","zoom":20,"cf_khz":7000})"))).zoom, 20);
  EXPECT_STREQ(radio_cmd_tag(TxStop{}), "tx_stop");
  EXPECT_STREQ(radio_cmd_tag(VoicePcm{}), "voice_pcm");
}

TEST(StartParamsReader, ErrorTexts) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"host":"h","port":8073,"freq_khz":7074})", "ok"},
      {R"({"host":"h","freq_khz":7074})", "missing field `port`"},
      {R"({"port":1})", "missing field `host`"},
      {R"({"host":"h","port":65536,"freq_khz":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1,"freq_khz":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":80.5,"freq_khz":1})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"host":"h","port":1,"freq_khz":14074.5})", "ok"},
      {R"({"host":"h","port":1,"freq_khz":"7"})", "invalid type: string \"7\", expected f64"},
      {R"({"host":"h","port":1,"freq_khz":1,"rig":null})", "ok"},
      {R"({"host":"h","port":1,"freq_khz":1,"rig":"ic7300"})", "invalid type: string \"ic7300\", expected struct RigConfig"},
      {R"({"host":"h","port":1,"freq_khz":1,"rig":{"baud":-5}})", "invalid value: integer `-5`, expected u32"},
      {R"({"host":"h","port":1,"freq_khz":1,"rig":["sdr","",9600,300]})", "invalid value: integer `300`, expected u8"},
      {R"({"host":"h","port":1,"freq_khz":1,"colour":"red"})", "ok"},
      {R"({"host":"h","port":1,"freq_khz":1,"ft8":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"host":"h","port":1,"freq_khz":1,"wf_zoom":256})", "invalid value: integer `256`, expected u8"},
      {R"({"host":"h","port":1,"freq_khz":1,"lo_cut":-3000.0})", "invalid type: floating point `-3000.0`, expected i32"},
      // Members are visited in byte order: "audio" comes before "mode".
      {R"({"mode":5,"host":"h","port":1,"freq_khz":1,"audio":1})", "invalid type: integer `1`, expected a boolean"},
      // Bad values come before missing fields.
      {R"({"wf_zoom":-1})", "invalid value: integer `-1`, expected u8"},
      {R"(["h",8073])", "invalid length 4, expected struct StartParams with 15 elements"},
      {R"([])", "invalid length 0, expected struct StartParams with 15 elements"},
      {R"(["h"])", "invalid length 1, expected struct StartParams with 15 elements"},
      {R"(["h",8073,"","",7074])", "ok"},
      {R"(["h",1,"","",1,"usb",200,3000,false,false,false,false,9,"",null,1])",
       "invalid length 16, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct StartParams"},
      {R"("h")", "invalid type: string \"h\", expected struct StartParams"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)parse_start_params(J(c.json)); }), c.want) << c.json;
  }
}

TEST(StartParamsReader, DefaultsAndRig) {
  auto p = parse_start_params(J(R"({"host":"kiwi.example","port":8073,"freq_khz":7074})"));
  EXPECT_EQ(p.host, "kiwi.example");
  EXPECT_EQ(p.port, 8073);
  EXPECT_EQ(p.freq_khz, 7074.0);
  EXPECT_EQ(p.url, "");
  EXPECT_EQ(p.password, "");
  EXPECT_EQ(p.decoder, "");
  EXPECT_EQ(p.mode, "usb");
  EXPECT_EQ(p.lo_cut, 200);
  EXPECT_EQ(p.hi_cut, 3000);
  EXPECT_FALSE(p.ft8 || p.ft4 || p.audio || p.waterfall);
  EXPECT_EQ(p.wf_zoom, 9);
  EXPECT_FALSE(p.rig);

  auto a = parse_start_params(J(R"(["h",8073,"","",7074])"));
  EXPECT_EQ(a.mode, "usb");
  EXPECT_EQ(a.hi_cut, 3000);

  auto r = parse_start_params(
      J(R"({"host":"rig","port":0,"freq_khz":14074,"rig":{"protocol":"sdr","sdr_ppm":-3,"sdr_bias":true,"x":1}})"));
  ASSERT_TRUE(r.rig);
  EXPECT_EQ(r.rig->protocol, "sdr");
  EXPECT_EQ(r.rig->sdr_ppm, -3);
  EXPECT_TRUE(r.rig->sdr_bias);
  EXPECT_EQ(r.rig->baud, 0u);
  auto arr = deserialize_rig_config(J(R"(["civ","/dev/ttyUSB0",19200,148])"));
  EXPECT_EQ(arr.port, "/dev/ttyUSB0");
  EXPECT_EQ(arr.civ, 148);
  EXPECT_EQ(arr.host, "");
  EXPECT_TRUE(has_url(parse_start_params(J(R"({"host":"h","port":1,"freq_khz":1,"url":" x "})"))));
  EXPECT_FALSE(has_url(parse_start_params(J(R"({"host":"h","port":1,"freq_khz":1,"url":" \t"})"))));
}

TEST(RxStatusJson, SetupValuesAndKeyOrder) {
  RxStatus s;
  const char* want =
      R"({"running":false,"source":"","freq_khz":0.0,"mode":"usb","lo_cut":200,"hi_cut":3000,)"
      R"("sample_rate":12000,"smeter_db":-127.0,"slot_sec":0.0,"decodes_total":0,"ft8":false,"audio":false,)"
      R"("wf_zoom":9,"wf_cf_khz":0.0,"max_freq_khz":30000.0,"message":"","decoder":"","audio_drops":0,)"
      R"("ranges_khz":[],"rx_chans":0,"chan_no_pwd":0,"freq_offset_khz":0.0,"rig_name":"","rig_mode":"",)"
      R"("rig_connected":false,"rig_receiver":false,"ptt":false,"air":false})";
  EXPECT_EQ(rx_status_compact(s), want);
  EXPECT_EQ(rx_status_to_value(s).size(), 28u);

  s.ranges_khz = {{10.0, 30000.0}};
  s.slot_sec = -0.1f;
  auto v = rx_status_to_value(s);
  EXPECT_EQ(v["ranges_khz"].dump(), "[[10.0,30000.0]]");
  EXPECT_EQ(v["slot_sec"].dump(), "-0.1");  // the single-precision value as written, not widened
  auto indented = rx_status_indented(s);
  EXPECT_EQ(indented.substr(0, 21), "{\n  \"running\": false,");
  EXPECT_NE(indented.find("\"ranges_khz\": [\n    [\n      10.0,"), std::string::npos);
  EXPECT_EQ(core::json::parse(indented), core::json::parse(rx_status_compact(s)));
}
