#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/commands/receiver.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "event_recorder.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/cty.hpp"
#include "receiver/decode_sink.hpp"
#include "receiver/receiver.hpp"
#include "psk_tap.hpp"
#include "test_util.hpp"

using namespace quorin;

namespace {

using Recorder = test::EventRecorder;

struct Fixture {
  test::TempDir t;
  App app;
  std::shared_ptr<AppState> st;
  test::PskTap psk;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  receiver::DecodeSink sink;
  Fixture() {
    st = std::make_shared<AppState>(logbook::open_logbook(t.path() / "quorin.sqlite"));
    static const auto cty = std::make_shared<logbook::CtyTable>(logbook::parse_cty_dat(logbook::builtin_cty_text()));
    st->cty = cty;
    st->psk_tx = psk.tx;
    app.manage(st);
    app.events().set_sink(rec);
    sink = receiver::make_decode_sink(commands::decode_sink_context(app), nullptr);
  }
  uint64_t total() {
    return st->rx.with([](receiver::ReceiverState& rx) {
      return rx.status->with([](receiver::RxStatus& s) { return s.decodes_total; });
    });
  }
};

receiver::SlotDecode decode(std::string text, std::string mode = "FT8") {
  receiver::SlotDecode d;
  d.slot_utc = "120000";
  d.time_ms = 43200000;
  d.snr = -12;
  d.dt = 0.3f;
  d.freq = 1500.4f;
  d.text = std::move(text);
  d.band = "20m";
  d.dial_khz = 14074;
  d.mode = std::move(mode);
  return d;
}

}  // namespace

TEST(DecodeSink, ACallBecomesEveryEvent) {
  Fixture f;
  f.sink(decode("CQ DL1ABC JO62"));
  EXPECT_EQ(f.total(), 1u);
  EXPECT_EQ(f.rec->names(), (std::vector<std::string>{"rx:decode", "log:heard", "wsjtx:decode"}));
  const Json ev = f.rec->all()[0].second;
  EXPECT_EQ(ev.dump(),
            R"({"slot_utc":"120000","time_ms":43200000,"snr":-12.0,"dt":0.3,"freq":1500.4,"text":"CQ DL1ABC JO62",)"
            R"("band":"20m","dial_khz":14074.0,"mode":"FT8","call":"DL1ABC","to":null,"entity":"Fed. Rep. of Germany",)"
            R"("to_entity":null,"grid":"JO62","is_cq":true,"report":null})");
  EXPECT_EQ(f.rec->all()[2].second["call"], "DL1ABC");
  EXPECT_EQ(test::call(f.app, "heard_count").value, 1);
  // The spot report: the dial plus the audio offset, rounded as a whole.
  auto sent = f.psk.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto spot = std::get<spots::PskSpot>(sent[0]);
  EXPECT_EQ(spot.freq_hz, 14075500u);
  EXPECT_EQ(spot.call, "DL1ABC");
}

TEST(DecodeSink, FreeTextOnlyCountsAndAnnounces) {
  Fixture f;
  f.sink(decode("TNX FER QSO 73"));
  EXPECT_EQ(f.total(), 1u);
  ASSERT_EQ(f.rec->names(), std::vector<std::string>{"rx:decode"});
  const Json ev = f.rec->all()[0].second;
  for (const char* k : {"call", "to", "entity", "to_entity", "grid", "report"}) EXPECT_TRUE(ev[k].is_null()) << k;
  EXPECT_EQ(ev["is_cq"], false);
  EXPECT_TRUE(f.psk.sent().empty());
}

TEST(DecodeSink, EmptyModeIsStoredAsFt8ButAnnouncedAsSent) {
  Fixture f;
  f.sink(decode("DL1ABC K1ABC FN42", ""));
  EXPECT_EQ(f.rec->all()[0].second["mode"], "");
  EXPECT_EQ(f.rec->all()[0].second["to_entity"], "Fed. Rep. of Germany");
  auto rows = test::call(f.app, "list_heard", {{"filter", Json::object()}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]["mode"], "FT8");
}
