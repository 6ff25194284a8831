// A simulated FT8 slot through the test source, the receive chain, the codec
// and the decode sink, to the heard table.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/commands/receiver.hpp"
#include "app_fixture.hpp"
#include "decode_fixture.hpp"
#include "event_recorder.hpp"
#include "receiver/chain.hpp"
#include "receiver/decode_sink.hpp"
#include "receiver/test_source.hpp"
#include "test_util.hpp"

using namespace quorin;

namespace {
// Fixture files are found under the source tree named by KESTRELON_SOURCE_DIR at build time, so
// the tests do not depend on the working directory.
const std::string kFixtures = std::string(KESTRELON_SOURCE_DIR) + "/tests/fixtures/";
}

TEST(Ft8Road, SimulatedSlotDecodesWithSlotTimeAndDial) {
  auto audio = receiver::read_wav(kFixtures + "ft8_sim_cq_m14.wav");
  auto decodes = receiver::decode_audio_slot(audio, receiver::codec_slot_decoder(), false, 12000, 14074.0);
  ASSERT_FALSE(decodes.empty());
  const auto& d = decodes[0];
  EXPECT_EQ(d.text, "CQ K1ABC FN42");
  EXPECT_EQ(d.dial_khz, 14074.0);
  EXPECT_EQ(d.band, "20m");
  EXPECT_EQ(d.mode, "FT8");
  EXPECT_EQ(d.slot_utc.size(), 6u);
  // slot_utc is HHMMSS, so % 100 keeps the seconds and % 15 is zero only on an FT8 slot start,
  // e.g. "123045" gives 45 and then 0.
  EXPECT_EQ(std::stoi(d.slot_utc) % 100 % 15, 0);  // a slot boundary
  EXPECT_NEAR(d.freq, 1200, 3);
  EXPECT_NEAR(d.snr, -15, 3);
}

TEST(Ft8Road, DecodeReachesTheHeardTable) {
  test::TempDir t;
  App app;
  test::manage_decode_state(app, t.path());
  auto names = std::make_shared<test::EventRecorder>();
  app.events().set_sink(names);
  auto audio = receiver::read_wav(kFixtures + "ft8_sim_cq_m14.wav");
  auto sink = receiver::make_decode_sink(commands::decode_sink_context(app), nullptr);
  for (auto& d : receiver::decode_audio_slot(audio, receiver::codec_slot_decoder())) sink(d);
  // A single decode through the sink raises exactly these three events, and in this order: the
  // receive event, then the heard-table entry, then the WSJT-X style decode.
  EXPECT_EQ(names->names(), (std::vector<std::string>{"rx:decode", "log:heard", "wsjtx:decode"}));
  auto rows = test::call(app, "list_heard", {{"filter", Json::object()}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]["call"], "K1ABC");
  EXPECT_EQ(rows.value[0]["gridsquare"], "FN42") << rows.value[0].dump();
  // The decode text carries no country, so the row's country is filled in on the way into the
  // heard table.
  EXPECT_EQ(rows.value[0]["country"], "United States of America");
}
