// The receive chain's decoder slots: which decoder exists for which name and
// rate, and what their results become. Fake decoders stand in for the codecs
// and record every build.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "receiver/chain.hpp"
#include "digi_signals.hpp"
#include "picture_synth.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using namespace std::chrono_literals;

namespace {

// Every wall time in these tests is built from this base. The MSK144 case below traces its
// expected timestamps from it.
constexpr int64_t kT0 = 1'699'999'920;  // 2023-11-14 22:12:00 UTC

// One factory call as the fakes saw it. Only the text factory fills baud and shift, so every other
// kind records 0 for both.
struct Build {
  std::string kind;
  uint32_t rate;
  float baud = 0;
  float shift = 0;
};

// What the fakes answer and what they saw.
struct Script {
  // Every factory call in order, including rebuilds. The tests count entries per kind to tell
  // whether a slot was rebuilt.
  std::vector<Build> builds;
  // Counts classifier resets only. The test for the tune command relies on it.
  int resets = 0;
  // Only the APRS fake counts its decode calls. The keyed-transmitter test uses the count to show
  // decoding went on.
  size_t decode_calls = 0;
  // The fakes below hand each scripted value out once with std::exchange and leave the field
  // empty. A value set before one block therefore shows up in exactly that block's output.
  std::optional<Json> detect;
  std::optional<TextHit> text;
  std::vector<Msk144Hit> msk;
  std::vector<codecs::AprsPacket> packets;
  std::vector<PictureEvent> pictures;
  // Counts the builds recorded under one kind, for example "msk144" or "classifier".
  size_t built(const std::string& kind) const {
    return static_cast<size_t>(std::count_if(builds.begin(), builds.end(), [&](auto& b) { return b.kind == kind; }));
  }
};

// Ignores the audio it is pushed. Each reset() call raises the shared reset counter, so tests can
// see whether a command reset the classifier.
struct FakeClassifier : ClassifierSlot {
  Script& s;
  uint32_t r;
  FakeClassifier(Script& s, uint32_t r) : s(s), r(r) {}
  uint32_t rate() const override { return r; }
  void push(std::span<const float>) override {}
  std::optional<Json> result(const std::string&, int32_t, int32_t) override { return std::exchange(s.detect, {}); }
  void reset() override { ++s.resets; }
};
// The one text fake serves CW, RTTY and PSK31, since the chain holds at most one of them at a
// time.
struct FakeText : TextSlot {
  Script& s;
  explicit FakeText(Script& s) : s(s) {}
  std::optional<TextHit> decode(std::span<const float>) override { return std::exchange(s.text, {}); }
};
struct FakeMsk : Msk144Slot {
  Script& s;
  uint32_t r;
  FakeMsk(Script& s, uint32_t r) : s(s), r(r) {}
  uint32_t rate() const override { return r; }
  std::vector<Msk144Hit> decode(std::span<const float>) override { return std::exchange(s.msk, {}); }
};
struct FakeAprs : AprsSlot {
  Script& s;
  uint32_t r;
  FakeAprs(Script& s, uint32_t r) : s(s), r(r) {}
  uint32_t rate() const override { return r; }
  std::vector<codecs::AprsPacket> decode(std::span<const float>) override {
    ++s.decode_calls;
    return std::exchange(s.packets, {});
  }
};
struct FakePicture : PictureSlot {
  Script& s;
  uint32_t r;
  FakePicture(Script& s, uint32_t r) : s(s), r(r) {}
  uint32_t rate() const override { return r; }
  std::vector<PictureEvent> decode(std::span<const float>) override { return std::exchange(s.pictures, {}); }
};

// Records every build with its rate before handing out a fake. Every fake points back to the same
// Script, so results scripted on the rig reach whichever slot is current.
struct FakeDecoders : BlockDecoders {
  Script s;
  std::unique_ptr<ClassifierSlot> classifier(uint32_t rate) override {
    s.builds.push_back({"classifier", rate});
    return std::make_unique<FakeClassifier>(s, rate);
  }
  // Fills at most one of the three slots. A build is recorded only when the name matched exactly,
  // so unknown or mis-cased names leave no trace in builds.
  TextSlots text(const std::string& name, uint32_t rate, int32_t, int32_t, float baud, float shift) override {
    TextSlots t;
    if (name == "cw") t.cw = std::make_unique<FakeText>(s);
    if (name == "rtty") t.rtty = std::make_unique<FakeText>(s);
    if (name == "psk31") t.psk31 = std::make_unique<FakeText>(s);
    if (t.cw || t.rtty || t.psk31) s.builds.push_back({name, rate, baud, shift});
    return t;
  }
  std::unique_ptr<Msk144Slot> msk144(uint32_t rate, float centre, float tolerance,
                                     std::shared_ptr<codecs::ftx::CallTable>) override {
    // The chain is expected to always ask for MSK144 with a 1500 Hz centre and a 100 Hz tolerance;
    // any other value fails the running test.
    EXPECT_EQ(centre, 1500.0f);
    EXPECT_EQ(tolerance, 100.0f);
    s.builds.push_back({"msk144", rate});
    return std::make_unique<FakeMsk>(s, rate);
  }
  std::unique_ptr<AprsSlot> aprs(uint32_t rate) override {
    s.builds.push_back({"aprs", rate});
    return std::make_unique<FakeAprs>(s, rate);
  }
  std::unique_ptr<PictureSlot> sstv(uint32_t rate) override {
    s.builds.push_back({"sstv", rate});
    return std::make_unique<FakePicture>(s, rate);
  }
  std::unique_ptr<PictureSlot> fax(uint32_t rate) override {
    s.builds.push_back({"fax", rate});
    return std::make_unique<FakePicture>(s, rate);
  }
};

// A chain wired to the fakes, with its wall clock pinned to kT0 plus 1.5 s. The manual clock is
// installed in the constructor and the previous clock is restored in the destructor, so each Rig
// must not outlive the test's other clock users.
struct Rig {
  core::ManualClock mc;
  core::Clock* old;
  StatusHandle status = std::make_shared<core::Guarded<RxStatus>>();
  std::vector<std::pair<std::string, Json>> events;
  std::vector<SlotDecode> decodes;
  std::shared_ptr<FakeDecoders> fakes = std::make_shared<FakeDecoders>();
  Script& s = fakes->s;
  ReceiveChain chain;

  explicit Rig(const std::string& decoder = "", double freq_khz = 14074) {
    mc.set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(kT0) + 1500ms);
    old = core::set_clock(&mc);
    StartParams p;
    p.freq_khz = freq_khz;
    p.decoder = decoder;
    // The emitter and the sink take the status lock themselves: the chain
    // must not hold it while calling them.
    chain = new_receive_chain(
        [this](std::string_view n, const Json& v) {
          // Taking the lock inside the callback makes a chain that still held it misbehave right
          // here.
          status->with([](RxStatus&) {});
          events.emplace_back(std::string(n), v);
        },
        status, p,
        [this](SlotDecode d) {
          status->with([](RxStatus&) {});
          decodes.push_back(std::move(d));
        },
        nullptr, nullptr, fakes);
  }
  // Restores whichever clock was current before this rig was made.
  ~Rig() { core::set_clock(old); }
  // Feeds n samples of a constant 0.1. By default that is 240 samples, 20 ms at the starting rate
  // of 12000 Hz.
  void block(size_t n = 240) { process_audio_block(chain, std::vector<float>(n, 0.1f)); }
  // Runs one block after the rate change, because some slots, such as MSK144, are built only while
  // audio is processed.
  void rate(uint32_t r) {
    set_chain_rate(chain, r);
    block();
  }
  // Sends a decoder command with no baud or shift, as a user choosing a name would.
  void select(const std::string& name) { apply_radio_cmd(chain, Decoder{name, std::nullopt, std::nullopt}); }
  // Which block decoders the chain holds now.
  std::string present() const {
    // Joins the held slots with single spaces in a fixed order, for example "classifier cw". It
    // returns "" when nothing is held.
    std::string v;
    auto add = [&](bool on, const char* n) {
      if (on) v += v.empty() ? n : std::string(" ") + n;
    };
    add(chain.classifier != nullptr, "classifier");
    add(chain.cw != nullptr, "cw");
    add(chain.rtty != nullptr, "rtty");
    add(chain.psk31 != nullptr, "psk31");
    add(chain.sstv != nullptr, "sstv");
    add(chain.aprs != nullptr, "aprs");
    add(chain.fax != nullptr, "fax");
    add(chain.msk144 != nullptr, "msk144");
    return v;
  }
  // Collects the payloads of every emitted event with this exact name, in emission order.
  std::vector<Json> named(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [k, v] : events)
      if (k == name) out.push_back(v);
    return out;
  }
};

// A position packet whose comment also ends the info field. Tests use it to check the JSON fields
// and the one-line log form.
codecs::AprsPacket packet(const std::string& comment) {
  codecs::AprsPacket p;
  p.src = "N0CALL-9";
  p.dst = "APRS";
  p.path = {"WIDE1-1*", "WIDE2-1"};
  p.kind = "position";
  p.lat = 49.0583333;
  p.lon = -72.029;
  p.comment = comment;
  p.info = "!4903.50N/07201.75W-" + comment;
  return p;
}

}  // namespace

TEST(DecoderSlots, EachNameBuildsExactlyItsDecoder) {
  struct Case {
    std::string name;
    std::string at_start;     // after construction with this name
    std::string after_block;  // after one block
  };
  const Case cases[] = {
      {"cw", "classifier cw", "classifier cw"},
      {"rtty", "classifier rtty", "classifier rtty"},
      {"psk31", "classifier psk31", "classifier psk31"},
      {"sstv", "classifier sstv", "classifier sstv"},
      {"aprs", "classifier aprs", "classifier aprs"},
      {"fax", "classifier fax", "classifier fax"},
      {"msk144", "classifier", "classifier msk144"},
      {"wspr", "classifier", "classifier"},
      {"APRS", "classifier", "classifier"},  // names are exact
      {"", "classifier", "classifier"},
  };
  // Each name is checked twice: once given at start, once sent as a command after fax was running.
  // Both paths must end in the same slots.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Rig rig(c.name);  // from the start parameters, built for 12000 Hz
      EXPECT_EQ(rig.present(), c.at_start);
      // No rate was set, so every start build happens at the default 12000 Hz.
      for (auto& b : rig.s.builds) EXPECT_EQ(b.rate, 12000u) << b.kind;
      rig.block();
      EXPECT_EQ(rig.present(), c.after_block);
    }
    {
      Rig rig("fax");  // by a decoder command, replacing what was there
      rig.block();
      rig.select(c.name);
      EXPECT_EQ(rig.present(), c.at_start);
      rig.block();
      EXPECT_EQ(rig.present(), c.after_block);
      // Any unknown name removes the decoder again; the classifier stays.
      rig.select("morse");
      // The unknown name drops the previous decoder but is still stored as the chain's decoder
      // name. The single classifier build shows that decoder commands never rebuild it.
      EXPECT_EQ(rig.present(), "classifier");
      EXPECT_EQ(rig.chain.decoder, "morse");
      EXPECT_EQ(rig.s.built("classifier"), 1u);
    }
  }
}

TEST(DecoderSlots, Msk144SelectedAgainIsBuiltAnew) {
  Rig rig("msk144");
  rig.block();
  rig.block();
  EXPECT_EQ(rig.s.built("msk144"), 1u);
  rig.select("msk144");
  // Selecting the same name drops the existing MSK144 at once. A fresh one appears only at the
  // next block.
  EXPECT_EQ(rig.chain.msk144, nullptr);
  rig.block();
  EXPECT_EQ(rig.s.built("msk144"), 2u);
}

TEST(DecoderSlots, RateChangesRebuildByTheirOwnRules) {
  // MSK144, APRS, fax and SSTV keep up to 0.5 % of the new rate (integer
  // division); the classifier and the text decoder follow any change.
  struct Case {
    uint32_t rate;
    bool rebuilt;
  };
  // With a start rate of 12000 the limit is new_rate*5/1000. At 12060 the limit is 60 and the jump
  // is 60, so the slot is kept; at 12061 the limit is still 60 but the jump is 61, so it is
  // rebuilt. At 11941 the limit is 59 and the jump 59, so it is kept; at 11940 the limit is 59 but
  // the jump is 60, so it is rebuilt.
  for (const std::string name : {"msk144", "aprs", "fax", "sstv"}) {
    for (const auto& c : {Case{12060, false}, Case{12061, true}, Case{11941, false}, Case{11940, true}}) {
      SCOPED_TRACE(name + " " + std::to_string(c.rate));
      Rig rig(name);
      rig.block();
      const size_t before = rig.s.built(name);
      rig.rate(c.rate);
      EXPECT_EQ(rig.s.built(name), before + (c.rebuilt ? 1 : 0));
      // One classifier build at start plus one for the change, whatever the size of the change.
      EXPECT_EQ(rig.s.built("classifier"), 2u);  // on every change
      // When the decoder is rebuilt it comes after the classifier, so it is the last build
      // recorded.
      EXPECT_EQ(rig.s.builds.back().kind, c.rebuilt ? name : "classifier");
      EXPECT_EQ(rig.s.builds.back().rate, c.rate);
      rig.block();  // nothing more at a steady rate
      EXPECT_EQ(rig.s.built(name), before + (c.rebuilt ? 1 : 0));
      EXPECT_EQ(rig.s.built("classifier"), 2u);
    }
  }
  // The RTTY settings come only from the decoder command, and survive a rebuild.
  Rig rig("rtty");
  // With no values in the command, the start build uses 45.45 baud and a 170 Hz shift.
  EXPECT_EQ(rig.s.builds.back().baud, 45.45f);
  EXPECT_EQ(rig.s.builds.back().shift, 170.0f);
  apply_radio_cmd(rig.chain, Decoder{"rtty", 50.0f, 850.0f});
  rig.rate(12001);
  // Three RTTY builds: at start, for the command, and for the rate change, which keeps the
  // command's 50 baud and 850 Hz.
  ASSERT_EQ(rig.s.built("rtty"), 3u);
  EXPECT_EQ(rig.s.builds.back().kind, "rtty");
  EXPECT_EQ(rig.s.builds.back().rate, 12001u);
  EXPECT_EQ(rig.s.builds.back().baud, 50.0f);
  EXPECT_EQ(rig.s.builds.back().shift, 850.0f);
  EXPECT_EQ(rig.chain.decoder_rate, 12001u);
}

TEST(DecoderSlots, RatesOutsideTheRangeLeaveTheSlotsEmpty) {
  // Usable rates run from 4000 to 192000, both ends included, as the recovery at the end of this
  // loop shows. Each listed value lies outside that range.
  for (const uint32_t bad : {0u, 1u, 100u, 3999u, 192001u, 400000u, 4294967295u}) {
    SCOPED_TRACE(bad);
    Rig rig("aprs");
    // FT8 slot passes are switched on so the loop can show they do not start at a bad rate either.
    rig.chain.ft8 = true;
    rig.rate(bad);
    EXPECT_EQ(rig.present(), "");
    rig.select("sstv");  // a command meanwhile builds nothing either
    EXPECT_EQ(rig.present(), "");
    for (int i = 0; i < 20; ++i) {
      rig.block(2400);
      rig.mc.advance(1s);
      tick_receive_chain(rig.chain);  // nor do the slot passes start
    }
    // Waits for any slot pass work so that the checks after it cannot race a late result.
    EXPECT_TRUE(wait_slot_decodes_idle(10s));
    // Only the builds made at start exist. Nothing is built at a bad rate, neither by the command
    // nor by the ticks.
    for (auto& b : rig.s.builds) EXPECT_EQ(b.rate, 12000u) << b.kind;
    EXPECT_TRUE(rig.named("rx:sstv").empty());
    // Back at a usable rate everything the name asks for is there again.
    rig.rate(4000);
    EXPECT_EQ(rig.present(), "classifier sstv");
    EXPECT_EQ(rig.s.builds.back().rate, 4000u);
    rig.rate(192000);
    EXPECT_EQ(rig.present(), "classifier sstv");
  }
}

TEST(DecoderSlots, ResultsBecomeEventsAndDecodes) {
  test::TempDir t;
  // The log is routed to a temporary file so the end of this test can check what the decoders
  // logged.
  core::log::setup(t.path() / "rx.log");
  Rig rig("cw", 14074);
  rig.s.detect = Json{{"mode", "CW"}, {"conf", 0.8}, {"freq_hz", 700.0}, {"width_hz", 40.0}, {"count", 1}};
  rig.s.text = TextHit{"CQ TEST", 700.5f};
  rig.block();
  ASSERT_EQ(rig.named("rx:detect").size(), 1u);
  EXPECT_EQ(rig.named("rx:detect")[0]["mode"], "CW");
  EXPECT_EQ(rig.named("rx:detect")[0]["count"], 1);
  const Json text = {{"mode", "CW"}, {"text", "CQ TEST"}, {"freq", 700.5}, {"band", "20m"}, {"dial_khz", 14074.0}};
  ASSERT_EQ(rig.named("rx:text").size(), 1u);
  // Comparing dump() output checks key order as well as values: mode, text, freq, band, then dial.
  // The dial of 14074 kHz gives band "20m".
  EXPECT_EQ(rig.named("rx:text")[0].dump(), text.dump());
  // A hit with empty text counts as nothing new and emits no event.
  rig.s.text = TextHit{"", 700.0f};  // nothing new: no event
  rig.block();
  EXPECT_EQ(rig.named("rx:text").size(), 1u);

  // Text decoders are labelled after the one that ran; a dial outside every band has band "".
  for (const auto& [name, label] : {std::pair{"rtty", "RTTY"}, std::pair{"psk31", "PSK31"}}) {
    Rig r(name, 5.0);
    r.s.text = TextHit{"RYRY", 1500.0f};
    r.block();
    ASSERT_EQ(r.named("rx:text").size(), 1u);
    EXPECT_EQ(r.named("rx:text")[0]["mode"], label);
    EXPECT_EQ(r.named("rx:text")[0]["band"], "");
  }

  // MSK144 goes to the sink, never as text.
  for (const double dial : {50260.0, 5.0}) {
    Rig r("msk144", dial);
    r.block();
    // The hit is scripted only after the first block has built MSK144, so the second block
    // delivers it.
    r.s.msk = {{"CQ K1ABC FN42", 7.0f, 1.3f, 1512.0f}};
    r.mc.advance(250ms);
    r.block();
    EXPECT_TRUE(r.named("rx:text").empty());
    ASSERT_EQ(r.decodes.size(), 1u);
    const auto& d = r.decodes[0];
    // The decode happens at kT0 + 1.5 s + 0.25 s, which is 22:12:01.750 UTC. That gives slot
    // 221201 and time_ms = 22*3600000 + 12*60000 + 1750 = 79921750.
    EXPECT_EQ(d.slot_utc, "221201");
    EXPECT_EQ(d.time_ms, 79921750u);
    EXPECT_EQ(d.text, "CQ K1ABC FN42");
    EXPECT_EQ(d.snr, 7.0f);
    EXPECT_EQ(d.dt, 1.3f);
    EXPECT_EQ(d.freq, 1512.0f);
    // A 50260 kHz dial falls in 6m; a 5 kHz dial falls in no band, so the band is "".
    EXPECT_EQ(d.band, dial == 5.0 ? "" : "6m");
    EXPECT_EQ(d.dial_khz, dial);
    EXPECT_EQ(d.mode, "MSK144");
  }

  // APRS packets as their JSON form, in order.
  Rig a("aprs");
  // The newline in the second comment reaches the JSON as it is. The log lines checked at the end
  // show it written as a space, so each packet stays on one log line.
  a.s.packets = {packet("one"), packet("two\n[forged]")};
  a.block();
  auto aprs = a.named("rx:aprs");
  ASSERT_EQ(aprs.size(), 2u);
  EXPECT_EQ(aprs[0]["comment"], "one");
  EXPECT_EQ(aprs[1]["src"], "N0CALL-9");
  EXPECT_EQ(aprs[1]["path"], Json({"WIDE1-1*", "WIDE2-1"}));

  // Pictures of both receivers leave as "rx:sstv".
  PictureStart start;
  start.mode = "Robot 36";
  start.width = 2;
  start.height = 240;
  PictureLine line;
  line.mode = "Robot 36";
  line.width = 2;
  line.height = 240;
  line.rgb = {1, 2, 3, 4, 5, 6};
  PictureDone done;
  done.mode = "Robot 36";
  done.lines = 1;
  const std::vector<PictureEvent> pics = {start, line, done};
  const std::vector<Json> want = {
      {{"kind", "start"}, {"mode", "Robot 36"}, {"width", 2}, {"height", 240}},
      {{"kind", "line"}, {"mode", "Robot 36"}, {"width", 2}, {"height", 240}, {"y", 0}, {"rgb", core::base64_encode(core::Bytes{1, 2, 3, 4, 5, 6})}},
      {{"kind", "done"}, {"mode", "Robot 36"}, {"lines", 1}},
  };
  // The fax receiver reports under the same "rx:sstv" event name as SSTV, with the same fields.
  // Only its log prefix, "fax:", differs.
  for (const char* name : {"sstv", "fax"}) {
    Rig p(name);
    p.s.pictures = pics;
    p.block();
    const auto got = p.named("rx:sstv");
    ASSERT_EQ(got.size(), 3u) << name;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << name;
  }

  // Shutting the log down makes sure the file is complete before it is read.
  core::log::shutdown();
  const std::string logged = test::read_file(t.path() / "rx.log");
  for (const char* line : {"[quorin_lib::receiver][INFO] msk144: CQ K1ABC FN42 snr 7 t 1.3 f 1512",
                           "[quorin_lib::receiver][INFO] aprs: N0CALL-9 > APRS via WIDE1-1*,WIDE2-1 position 49.0583 one\n",
                           "[INFO] aprs: N0CALL-9 > APRS via WIDE1-1*,WIDE2-1 position 49.0583 two [forged]\n",
                           "[quorin_lib::receiver][INFO] fax: picture start 2x240",
                           "[quorin_lib::receiver][INFO] fax: picture done, 1 lines"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
}

TEST(DecoderSlots, TuneResetsTheClassifierAndKeyingStopsNoDecoder) {
  Rig rig("aprs");
  // Retuning resets the classifier once without rebuilding it.
  apply_radio_cmd(rig.chain, Tune{7074.0, "usb", 200, 3000});
  EXPECT_EQ(rig.s.resets, 1);
  apply_radio_cmd(rig.chain, Decoder{"aprs", std::nullopt, std::nullopt});
  EXPECT_EQ(rig.s.resets, 1);  // the decoder command leaves the classifier alone
  EXPECT_EQ(rig.s.built("classifier"), 1u);

  // With the transmitter keyed, the APRS decoder still runs and its packet is still emitted.
  rig.status->with([](RxStatus& s) { s.ptt = true; });
  rig.s.packets = {packet("keyed")};
  rig.block();
  EXPECT_EQ(rig.s.decode_calls, 1u);
  ASSERT_EQ(rig.named("rx:aprs").size(), 1u);
  EXPECT_EQ(rig.named("rx:aprs")[0]["comment"], "keyed");
}

// The program's own codecs behind the default factory: a keyed CW signal at
// 48 kHz gives "rx:text" and the classifier's "rx:detect".
TEST(DecoderSlots, CodecsOfTheProgramReport) {
  // The clock is advanced by 20 ms per 960-sample block at 48000 Hz, so the chain's wall time
  // keeps pace with the audio it has been fed.
  core::ManualClock mc;
  mc.set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(kT0));
  core::Clock* old = core::set_clock(&mc);
  std::vector<std::pair<std::string, Json>> events;
  StartParams p;
  p.freq_khz = 7030;
  p.decoder = "cw";
  p.mode = "cw";
  p.lo_cut = 300;
  p.hi_cut = 1200;
  // No factory is passed here, so the chain builds the program's real decoders.
  auto chain = new_receive_chain([&](std::string_view n, const Json& v) { events.emplace_back(std::string(n), v); },
                                 std::make_shared<core::Guarded<RxStatus>>(), p, [](SlotDecode) {}, nullptr);
  set_chain_rate(chain, 48000);
  const auto audio = test::morse_signal("CQ CQ DE K1ABC K1ABC K1ABC", 20, 700, 48000, 0.5, 1.0);
  const size_t block = 960;  // 20 ms
  for (size_t at = 0; at < audio.size(); at += block) {
    process_audio_block(chain, std::span<const float>(audio).subspan(at, std::min(block, audio.size() - at)));
    mc.advance(20ms);
  }
  // The clock is restored before the events are checked, so a failing assertion cannot leave the
  // manual clock installed.
  core::set_clock(old);
  std::string text;
  size_t detects = 0;
  for (auto& [name, v] : events) {
    if (name == "rx:text") {
      EXPECT_EQ(v["mode"], "CW");
      // The dial of 7030 kHz lies in 40m.
      EXPECT_EQ(v["band"], "40m");
      EXPECT_NEAR(v["freq"].get<double>(), 700.0, 15.0);
      // CW text can arrive over several events, so the pieces are joined before searching for the
      // call.
      text += v["text"].get<std::string>();
    } else if (name == "rx:detect") {
      ++detects;
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      // The keys must come out in exactly this insertion order, not sorted.
      EXPECT_EQ(keys, (std::vector<std::string>{"mode", "conf", "freq_hz", "width_hz", "count"}));
    }
  }
  EXPECT_NE(text.find("K1ABC"), std::string::npos) << text;
  EXPECT_GE(detects, 5u);  // at most one a second once two seconds are in
}

TEST(DecoderSlots, SstvPictureThroughTheChain) {
  std::vector<Json> pictures;
  StartParams p;
  p.freq_khz = 14230;
  p.decoder = "sstv";
  p.mode = "usb";
  auto chain = new_receive_chain(
      [&](std::string_view n, const Json& v) {
        if (n == "rx:sstv") pictures.push_back(v);
      },
      std::make_shared<core::Guarded<RxStatus>>(), p, [](SlotDecode) {}, nullptr);
  // The SSTV decoder is built for 12000 Hz, and the audio is fed in 240-sample blocks, 20 ms each
  // at that rate.
  set_chain_rate(chain, 12000);
  // Mode 5 of the synthesiser's table supplies the width and height of the test picture.
  const auto& mode = test::sstv_synth_mode(5);
  const auto pic = test::make_test_picture(mode.width, mode.height);
  test::SstvSynthOptions opt;
  opt.lines = 8;  // Robot 36 sends line pairs: a short picture is enough here
  const auto audio = test::synth_sstv(5, pic, opt);
  for (size_t at = 0; at < audio.size(); at += 240)
    process_audio_block(chain, std::span<const float>(audio).subspan(at, std::min<size_t>(240, audio.size() - at)));
  ASSERT_GE(pictures.size(), 3u);
  EXPECT_EQ(pictures.front()["kind"], "start");
  EXPECT_EQ(pictures.front()["width"], 320);
  const Json& line = pictures[1];
  EXPECT_EQ(line["kind"], "line");
  EXPECT_EQ(line["y"], 0);
  // A line carries three bytes per pixel, so a 320-pixel line decodes to 960 bytes.
  EXPECT_EQ(core::base64_decode_strict(line["rgb"].get<std::string>())->size(), 320u * 3);
}
