/*
 * Checks the receive chain's slot timing and audio path with a manual clock and a recording
 * decoder in place of a codec. Rig swaps the process clock, builds the chain with sinks that
 * collect events and decodes, and drives it one block at a time: process a block, advance the
 * clock, tick, then optionally wait for background decode work. Tests then look at when each
 * decode pass started, how many samples it got, how much of them was real audio, and what reached
 * the sinks. Rig's destructor waits for pending slot work before putting the old clock back, so no
 * pass runs against a restored clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "receiver/chain.hpp"
#include "receiver/test_source.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using namespace std::chrono_literals;

namespace {

// 2023-11-14 22:12:00 UTC: a boundary of every slot length.
constexpr int64_t kT0 = 1'699'999'920;

// One decoder call as seen by the recording decoder.
struct Call {
  double at;         // seconds after kT0
  size_t n;          // samples handed over
  size_t nonzero;    // samples before the zero padding
  bool ft4;
};

// Records when and with what the chain calls the decoder.
struct RecordingDecoder : SlotDecoder {
  std::mutex mu;
  std::vector<Call> calls;
  std::function<std::vector<FtxHit>(size_t call_no)> ftx_answer;
  std::vector<WsprHit> wspr_answer;
  // Trims trailing zeros to find where the real audio ends; the mutex is held because passes can
  // run off the test's thread. ftx_answer gets the zero-based number of this call.
  std::vector<FtxHit> decode_ftx(std::span<const float> s, uint32_t, bool ft4) override {
    size_t nz = s.size();
    while (nz > 0 && s[nz - 1] == 0.0f) --nz;
    std::lock_guard g(mu);
    calls.push_back({wall_seconds() - kT0, s.size(), nz, ft4});
    return ftx_answer ? ftx_answer(calls.size() - 1) : std::vector<FtxHit>{};
  }
  std::vector<WsprHit> decode_wspr(std::span<const float> s, uint32_t, float centre) override {
    std::lock_guard g(mu);
    // WSPR calls reuse the ft4 field to record whether the centre was 1500 Hz.
    calls.push_back({wall_seconds() - kT0, s.size(), s.size(), centre == 1500.0f});
    return wspr_answer;
  }
};

struct Rig {
  core::ManualClock mc;
  core::Clock* old;
  StatusHandle status = std::make_shared<core::Guarded<RxStatus>>();
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<SlotDecode> decodes;
  std::shared_ptr<RecordingDecoder> decoder = std::make_shared<RecordingDecoder>();
  ReceiveChain chain;

  // The wall is set to kT0 plus the offset before the clock is installed, so the chain starts
  // aligned; a zero frequency becomes 14074 kHz so decodes get a band.
  explicit Rig(StartParams p = {}, double start_offset = 0) {
    mc.set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(kT0) +
                std::chrono::milliseconds(static_cast<int64_t>(start_offset * 1000)));
    old = core::set_clock(&mc);
    if (p.freq_khz == 0) p.freq_khz = 14074;
    chain = new_receive_chain(
        [this](std::string_view n, const Json& v) {
          std::lock_guard g(mu);
          events.emplace_back(std::string(n), v);
        },
        status, p,
        [this](SlotDecode d) {
          std::lock_guard g(mu);
          decodes.push_back(std::move(d));
        },
        nullptr, decoder);
  }
  // Slot work may still be running; the clock is put back only after it is idle.
  ~Rig() {
    EXPECT_TRUE(wait_slot_decodes_idle(10s));
    core::set_clock(old);
  }
  // One source loop pass per block: block, clock, tick, and (when asked) the
  // decodes of the tick, so each call is seen at the moment it was started.
  void run(double secs, int block_ms = 10, bool settle = true, float value = 0.5f) {
    // n = rate × block_ms / 1000: 12000 Hz and 10 ms give 120 samples. The block goes in before
    // the clock moves, so each tick sees audio up to the new time, and settling after each tick
    // keeps each call's time equal to its tick.
    const size_t n = chain.rate * static_cast<size_t>(block_ms) / 1000;
    std::vector<float> block(n, value);
    for (int i = 0; i < static_cast<int>(secs * 1000 / block_ms); ++i) {
      process_audio_block(chain, block);
      mc.advance(std::chrono::milliseconds(block_ms));
      tick_receive_chain(chain);
      if (settle) {
        EXPECT_TRUE(wait_slot_decodes_idle(10s));
      }
    }
  }
  // Copied under the decoder's mutex since worker threads append to it.
  std::vector<Call> calls() {
    std::lock_guard g(decoder->mu);
    return decoder->calls;
  }
  std::vector<Json> named(const std::string& name) {
    std::lock_guard g(mu);
    std::vector<Json> out;
    for (auto& [k, v] : events)
      if (k == name) out.push_back(v);
    return out;
  }
};

StartParams ft8_params(bool on = true, bool ft4 = false) {
  StartParams p;
  p.ft8 = on;
  p.ft4 = ft4;
  return p;
}

}  // namespace

// FT8: early pass at 13.7 s over 180000 samples (15 s × 12000), of which 164400 = 13.7 × 12000 are
// audio, final pass at 14.7 s with 176400. FT4: 6.5 s and 7.2 s in a 90000-sample slot. Late
// start: 3.7 s of audio is 44400 samples.
TEST(SlotTiming, PassesStartAtTheirMoments) {
  struct Case {
    const char* name;
    bool ft4;
    double enable_at;  // FT8 switched on this far into the slot (0: from the start)
    std::vector<Call> want;
  };
  const Case cases[] = {
      {"ft8", false, 0, {{13.7, 180000, 164400, false}, {14.7, 176400, 176400, false}}},
      {"ft4", true, 0, {{6.5, 90000, 78000, true}, {7.2, 86400, 86400, true}}},
      // 3.7 s at the start of the early pass, zeros after; the final pass has
      // less than half a slot and is dropped.
      {"late start", false, 10.0, {{13.7, 180000, 44400, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(ft8_params(c.enable_at == 0, c.ft4));
    if (c.enable_at > 0) {
      rig.run(c.enable_at);
      apply_radio_cmd(rig.chain, Ft8{true, c.ft4});
    }
    // Runs 0.2 s past the slot's end so both passes are due.
    rig.run((c.ft4 ? 7.5 : 15.0) - c.enable_at + 0.2);
    auto calls = rig.calls();
    ASSERT_EQ(calls.size(), c.want.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_GE(calls[i].at, c.want[i].at - 1e-6) << i;
      // A pass may start up to one 10 ms block after its moment.
      EXPECT_LT(calls[i].at, c.want[i].at + 0.011) << i;
      EXPECT_NEAR(static_cast<double>(calls[i].n), static_cast<double>(c.want[i].n), 120) << i;
      EXPECT_NEAR(static_cast<double>(calls[i].nonzero), static_cast<double>(c.want[i].nonzero), 120) << i;
      EXPECT_EQ(calls[i].ft4, c.want[i].ft4);
    }
    // The final pass came before the boundary: the status shows the next
    // slot's start a little ahead.
    bool negative = false;
    for (auto& s : rig.named("rx:status")) {
      const double v = s["slot_sec"].get<double>();
      EXPECT_GE(v, -0.31);
      negative |= v < 0;
    }
    if (std::string(c.name) == "ft8") {  // a status emission falls between 14.7 s and 15 s
      EXPECT_TRUE(negative);
    }
  }
}

TEST(SlotTiming, TextsAreReportedOncePerSlot) {
  Rig rig(ft8_params());
  // Answers by call number: early and final of slot one, then both passes of slot two.
  rig.decoder->ftx_answer = [](size_t call) -> std::vector<FtxHit> {
    if (call == 0) return {{"CQ K1ABC FN42", -10, 0.1f, 1200}, {"K1ABC W9XYZ EN52", -5, 0.3f, 800}};
    if (call == 1) return {{"K1ABC W9XYZ EN52", -4, 0.3f, 800}, {"W9XYZ K1ABC -07", 1, 0.0f, 1200}};
    return {{"CQ K1ABC FN42", -9, 0.1f, 1200}};
  };
  rig.run(30.0);
  std::vector<std::string> texts, slots, modes;
  for (auto& d : rig.decodes) {
    texts.push_back(d.text);
    slots.push_back(d.slot_utc);
    modes.push_back(d.mode);
  }
  // The second slot's final pass repeats its early pass and adds nothing.
  EXPECT_EQ(texts, (std::vector<std::string>{"CQ K1ABC FN42", "K1ABC W9XYZ EN52", "W9XYZ K1ABC -07",
                                             "CQ K1ABC FN42"}));
  // Slot labels are the UTC start in hhmmss; time_ms 79920000 is 22 × 3600 + 12 × 60 = 79920 s
  // into the day, 79935000 fifteen seconds later.
  EXPECT_EQ(slots, (std::vector<std::string>{"221200", "221200", "221200", "221215"}));
  EXPECT_EQ(rig.calls().size(), 4u);
  EXPECT_EQ(modes[0], "FT8");
  EXPECT_EQ(rig.decodes[0].band, "20m");
  EXPECT_EQ(rig.decodes[0].time_ms, 79920000u);
  EXPECT_EQ(rig.decodes[3].time_ms, 79935000u);
}

TEST(SlotTiming, DecodeWorkStaysBoundedWhileTheDecoderIsSlow) {
  // Holds each pass until go is set and records how many run at once.
  struct Blocking : SlotDecoder {
    std::atomic<bool> go{false};
    std::atomic<int> running{0}, most{0}, calls{0};
    std::vector<FtxHit> decode_ftx(std::span<const float>, uint32_t, bool) override {
      const int now = ++running;
      most = std::max(most.load(), now);
      ++calls;
      while (!go) std::this_thread::sleep_for(1ms);
      --running;
      return {};
    }
  };
  Rig rig(ft8_params());
  auto slow = std::make_shared<Blocking>();
  rig.chain.slot_decoder = slow;
  const auto before = slot_work_stats();
  // 20 ms blocks, no settling, so the first pass stays hung through three slots.
  rig.run(45.0, 20, false);  // three slots while the first pass hangs
  const auto mid = slot_work_stats();
  // One pass started; two early passes were dropped and two final passes replaced, leaving only
  // the newest waiting.
  EXPECT_EQ(mid.started - before.started, 1u);
  EXPECT_EQ(mid.dropped - before.dropped, 2u);   // the early passes of slots 2 and 3
  EXPECT_EQ(mid.replaced - before.replaced, 2u);  // only the newest final pass waits
  slow->go = true;
  ASSERT_TRUE(wait_slot_decodes_idle(10s));
  // After release the hung pass and the one waiting final pass run, never both at once.
  EXPECT_EQ(slow->calls, 2);
  EXPECT_EQ(slow->most, 1);
}

TEST(SlotTiming, OwnCallReachesTheDecoder) {
  struct OwnCall : SlotDecoder {
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<FtxHit> decode_ftx_for(std::span<const float>, uint32_t, bool, std::string_view my_call,
                                       codecs::ftx::CallTable&) override {
      std::lock_guard g(mu);
      seen.emplace_back(my_call);
      return {};
    }
  };
  // An empty call must reach the decoder as empty too.
  for (const std::string call : {"K1ABC", ""}) {
    StartParams p = ft8_params();
    p.my_call = call;
    Rig rig(p);
    auto d = std::make_shared<OwnCall>();
    rig.chain.slot_decoder = d;
    rig.run(15.0, 100);
    ASSERT_TRUE(wait_slot_decodes_idle(10s));
    std::lock_guard g(d->mu);
    // Both passes of the slot see the same call.
    EXPECT_EQ(d->seen, (std::vector<std::string>{call, call}));
  }
}

// The decoder is lent the chain's call table, and its record reaches the
// sink whole, a-priori type included.
TEST(SlotTiming, DecoderGetsTheChainsTableAndTheSinkTheApType) {
  struct Ap : SlotDecoder {
    std::atomic<const codecs::ftx::CallTable*> table{nullptr};
    std::vector<FtxHit> decode_ftx_for(std::span<const float>, uint32_t, bool, std::string_view,
                                       codecs::ftx::CallTable& calls) override {
      table = &calls;
      FtxHit weak{"W9XYZ K1ABC -07", -22, 0.1f, 1200};
      weak.ap = 2;
      return {weak, {"CQ K1ABC FN42", -10, 0.2f, 900}};
    }
  };
  Rig rig(ft8_params());
  auto d = std::make_shared<Ap>();
  rig.chain.slot_decoder = d;
  rig.run(15.0, 100);
  ASSERT_TRUE(wait_slot_decodes_idle(10s));
  // The decoder is given the chain's own table, not a copy.
  EXPECT_EQ(d->table.load(), rig.chain.calls.get());
  std::lock_guard g(rig.mu);
  ASSERT_EQ(rig.decodes.size(), 2u);  // the final pass repeats both texts
  EXPECT_EQ(rig.decodes[0].text, "W9XYZ K1ABC -07");
  EXPECT_EQ(rig.decodes[0].ap, 2);
  EXPECT_EQ(rig.decodes[0].snr, -22.0f);
  EXPECT_EQ(rig.decodes[1].ap, 0);
}

TEST(SlotTiming, SteppedWallClockRealignsTheSlot) {
  // Steps back and forward, by an hour and by seconds.
  for (const auto step : {-3600s, -7s, 3600s, 40s}) {
    SCOPED_TRACE(step.count());
    Rig rig(ft8_params());
    rig.run(5.0);
    // Five seconds at 12000 Hz is 60000 samples.
    ASSERT_EQ(rig.chain.slot_samples.size(), 60000u);
    rig.mc.set_wall(rig.mc.wall() + step);
    tick_receive_chain(rig.chain);
    const double now = wall_seconds();
    EXPECT_TRUE(rig.chain.slot_samples.empty());
    // The slot start is the wall time floored to a multiple of 15 s.
    EXPECT_EQ(rig.chain.slot_start, std::floor(now / 15.0) * 15.0);
    EXPECT_FALSE(rig.chain.early_done);
    ASSERT_TRUE(wait_slot_decodes_idle(10s));
    EXPECT_TRUE(rig.calls().empty());  // the samples belong to no slot: nothing is decoded
    const double aligned = rig.chain.slot_start - static_cast<double>(kT0);
    rig.run(30.0);
    auto calls = rig.calls();  // the re-aligned slot times its passes again
    ASSERT_GE(calls.size(), 2u);
    // The re-aligned slot's early pass comes 13.7 s after its new start.
    EXPECT_NEAR(calls[0].at, aligned + 13.7, 0.011);
  }
}

TEST(SlotTiming, BuffersStayBoundedWithoutTicks) {
  StartParams p = ft8_params();
  p.decoder = "wspr";
  Rig rig(p);
  std::vector<float> block(12000, 0.1f);
  // 200 one-second blocks with no tick in between.
  for (int i = 0; i < 200; ++i) process_audio_block(rig.chain, block);
  // The FT8 buffer holds between one and two 15 s slots (180000 to 360000 samples), and the WSPR
  // buffer exactly 120 s.
  EXPECT_LE(rig.chain.slot_samples.size(), 2u * 180000);
  EXPECT_GE(rig.chain.slot_samples.size(), 180000u);
  EXPECT_EQ(rig.chain.wspr_samples.size(), 120u * 12000);
}

TEST(SlotTiming, WsprPassAtTheEndOfAFullSlot) {
  StartParams p;
  p.decoder = "wspr";
  p.freq_khz = 10138.7;
  // Starting 30 s in leaves 90 s in the first slot, under the 100 s it needs, so only the next
  // slot is decoded.
  Rig rig(p, 30.0);  // selected 30 s into a two-minute slot
  rig.decoder->wspr_answer = {{"K1ABC", "FN42", 37, 1500.25f, 0.5f, -21.0f}};
  rig.run(90.0 + 120.0, 100);
  auto calls = rig.calls();
  ASSERT_EQ(calls.size(), 1u);  // the first slot never had 100 s of audio
  EXPECT_GE(calls[0].at, 120.0 + 114.0);
  EXPECT_LT(calls[0].at, 120.0 + 114.11);
  // The pass comes 114 s into the second slot with 114 × 12000 samples.
  EXPECT_NEAR(static_cast<double>(calls[0].n), 114.0 * 12000, 1200);
  EXPECT_TRUE(calls[0].ft4);  // the centre frequency was 1500 Hz
  ASSERT_EQ(rig.decodes.size(), 1u);
  const auto& d = rig.decodes[0];
  EXPECT_EQ(d.text, "K1ABC FN42 37 dBm");
  EXPECT_EQ(d.mode, "WSPR");
  // kT0 plus 120 s is 22:14:00.
  EXPECT_EQ(d.slot_utc, "221400");
  EXPECT_EQ(d.band, "30m");
  EXPECT_EQ(d.freq, 1500.25f);
  EXPECT_EQ(d.snr, -21.0f);
}

TEST(RxChain, CommandsChangeChainAndStatus) {
  Rig rig(ft8_params(), 3.0);
  rig.chain.decoder = "wspr";
  rig.run(11.0);  // past the early point
  ASSERT_TRUE(rig.chain.early_done);
  ASSERT_FALSE(rig.chain.wspr_samples.empty());
  const size_t wspr = rig.chain.wspr_samples.size();

  // A tune empties the FT8 buffer but keeps the WSPR buffer and the early-pass flag.
  apply_radio_cmd(rig.chain, Tune{7074.0, "lsb", -3000, -200});
  EXPECT_TRUE(rig.chain.slot_samples.empty());
  EXPECT_EQ(rig.chain.wspr_samples.size(), wspr);
  EXPECT_TRUE(rig.chain.early_done);
  rig.status->with([](RxStatus& s) {
    EXPECT_EQ(s.freq_khz, 7074.0);
    EXPECT_EQ(s.mode, "lsb");
    EXPECT_EQ(s.lo_cut, -3000);
    EXPECT_EQ(s.hi_cut, -200);
  });

  rig.run(0.5);  // still before the final point
  const size_t wspr_now = rig.chain.wspr_samples.size();
  apply_radio_cmd(rig.chain, Ft8{true, false});  // already on: still re-aligned and emptied
  EXPECT_TRUE(rig.chain.slot_samples.empty());
  EXPECT_EQ(rig.chain.slot_start, std::floor(wall_seconds() / 15.0) * 15.0);
  EXPECT_TRUE(rig.chain.early_done);
  apply_radio_cmd(rig.chain, Ft8{true, true});
  EXPECT_EQ(rig.chain.slot_len, 7.5);

  // No baud given keeps 45.45; the shift becomes 85 Hz.
  apply_radio_cmd(rig.chain, Decoder{"morse", std::nullopt, 85.0f});
  EXPECT_EQ(rig.chain.decoder, "morse");
  EXPECT_EQ(rig.chain.rtty_baud, 45.45f);
  EXPECT_EQ(rig.chain.rtty_shift, 85.0f);
  EXPECT_EQ(rig.chain.wspr_samples.size(), wspr_now);
  apply_radio_cmd(rig.chain, Audio{true});
  // Raw is not handled by the chain and must change nothing.
  apply_radio_cmd(rig.chain, Raw{"SET x"});  // not the chain's
  set_chain_rate(rig.chain, 48000);
  rig.status->with([](RxStatus& s) {
    EXPECT_EQ(s.decoder, "morse");
    EXPECT_TRUE(s.audio);
    EXPECT_EQ(s.sample_rate, 48000u);
  });
}

TEST(RxChain, AudioOutputOfOneBlock) {
  struct Speaker : AudioOut {
    std::vector<float> got;
    void push_block(uint32_t, std::span<const float> s) override { got.assign(s.begin(), s.end()); }
  };
  // Strict base64 decode, then little-endian byte pairs; an odd last byte is ignored.
  auto pcm_of = [](const Json& ev) {
    auto b = core::base64_decode_strict(ev["pcm"].get<std::string>()).value();
    std::vector<int16_t> v;
    for (size_t i = 0; i + 1 < b.size(); i += 2) v.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> block{1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.00001f, nan};
  struct Case {
    const char* name;
    bool audio, ptt, speaker;
    size_t audio_events;
    std::vector<int16_t> pcm;
  };
  // Samples are scaled by 32767 and truncated: 1.0 gives 32767, -1.0 -32767, 2.0 clamps to 32767,
  // -2.0 to -32768, 0.5 gives 16383 (16383.5 truncated), -0.00001 and NaN give 0. While
  // transmitting the window gets zeros; with a speaker set no rx:audio event is sent.
  const Case cases[] = {
      {"window", true, false, false, 1, {32767, -32767, 32767, -32768, 16383, 0, 0}},
      {"transmitting", true, true, false, 1, {0, 0, 0, 0, 0, 0, 0}},
      {"audio off", false, false, false, 0, {}},
      {"speaker", true, false, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartParams p;
    p.audio = c.audio;
    Rig rig(p);
    auto speaker = std::make_shared<Speaker>();
    if (c.speaker) rig.chain.playback = speaker;
    std::vector<float> remote;
    rig.chain.remote_audio = [&](uint32_t, std::span<const float> s) { remote.assign(s.begin(), s.end()); };
    rig.status->with([&](RxStatus& s) { s.ptt = c.ptt; });
    process_audio_block(rig.chain, block, true, -80.5f);
    auto audio = rig.named("rx:audio");
    ASSERT_EQ(audio.size(), c.audio_events);
    if (!audio.empty()) {
      EXPECT_EQ(audio[0]["rate"], 12000);
      EXPECT_EQ(pcm_of(audio[0]), c.pcm);
    }
    EXPECT_EQ(remote.size(), block.size());  // the phone always gets the real samples
    EXPECT_EQ(remote[0], 1.0f);
    if (c.speaker) {
      EXPECT_EQ(speaker->got.size(), block.size());
    }
    rig.status->with([](RxStatus& s) {
      EXPECT_EQ(s.message, "receiving");
      EXPECT_EQ(s.smeter_db, -80.5f);
    });
  }
  StartParams p;
  p.audio = true;
  Rig rig(p);
  // An empty block with no level given: the event carries empty PCM and the meter reads -127.
  process_audio_block(rig.chain, {});
  auto audio = rig.named("rx:audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["pcm"], "");  // an empty block still reaches the window
  rig.status->with([](RxStatus& s) { EXPECT_EQ(s.smeter_db, -127.0f); });

  // Processing, commands and ticks still work with the status poisoned; the chain's own frequency
  // still follows the tune.
  rig.status->poison_for_test();  // a crashed writer: the chain goes on, playing the samples
  process_audio_block(rig.chain, block, true, -1);
  apply_radio_cmd(rig.chain, Tune{7000, "usb", 0, 1});
  tick_receive_chain(rig.chain);
  EXPECT_EQ(rig.named("rx:audio").size(), 2u);
  EXPECT_EQ(rig.chain.freq_khz, 7000.0);
}

TEST(RxChain, SaturatingConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range values clamp to the type's limits, fractions truncate toward zero (-1.9 gives
  // -1), and NaN gives 0.
  EXPECT_EQ(core::saturate_cast<int16_t>(40000.0), 32767);
  EXPECT_EQ(core::saturate_cast<int16_t>(-40000.0), -32768);
  EXPECT_EQ(core::saturate_cast<int16_t>(-1.9), -1);
  EXPECT_EQ(core::saturate_cast<int16_t>(nan), 0);
  EXPECT_EQ(core::saturate_cast<uint32_t>(-5.0), 0u);
  EXPECT_EQ(core::saturate_cast<uint32_t>(5e12), 4294967295u);
  EXPECT_EQ(core::saturate_cast<uint64_t>(inf), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(core::saturate_cast<int64_t>(-inf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(core::saturate_cast<size_t>(15.0 * 12000), 180000u);
  // Fractions of a second are dropped: 59.9 s past 22:12:00 prints 221259, and 1.5 ms gives
  // 79920001 ms of the day.
  EXPECT_EQ(utc_hhmmss(kT0 + 59.9), "221259");
  EXPECT_EQ(utc_hhmmss(0), "000000");
  EXPECT_EQ(utc_day_ms(kT0 + 0.0015), 79920001u);
}

TEST(RxTestSource, WavRoundTripAndResampling) {
  test::TempDir t;
  TestAudio a{12000, synth_tone(12000, 0.5, 1000.0, 0.5f)};
  test::write_file(t.path() / "tone.wav", wav_bytes(a));
  auto back = read_wav(t.path() / "tone.wav");
  EXPECT_EQ(back.rate, 12000u);
  // 0.5 s at 12000 Hz is 6000 samples; every 97th must survive to within 1e-4.
  ASSERT_EQ(back.samples.size(), 6000u);
  for (size_t i = 0; i < 6000; i += 97) EXPECT_NEAR(back.samples[i], a.samples[i], 1e-4);
  // From 12 to 48 kHz the sample count is multiplied by 4.
  EXPECT_EQ(resample_linear(a.samples, 12000, 48000).size(), 24000u);
  test::write_file(t.path() / "bad.wav", "RIFF....WAVEjunk");
  // A malformed header and a missing file both throw.
  EXPECT_THROW(read_wav(t.path() / "bad.wav"), core::Error);
  EXPECT_THROW(read_wav(t.path() / "missing.wav"), core::Error);
}

// The seam for whole-slot codec tests: a file (here a synthesized tone) goes
// through a chain slot; the decoder sees the audio and its decodes come back.
// With the FT8 codec wired in, an ft8sim file and the codec's SlotDecoder
// take the places of the tone and the stand-in.
TEST(RxTestSource, WholeSlotThroughTheChain) {
  struct Peek : SlotDecoder {
    // Reports the peak times 100 and the rate, so a 0.5 tone gives "peak 50" and the rate shows
    // the chain's resampling.
    std::vector<FtxHit> decode_ftx(std::span<const float> s, uint32_t rate, bool) override {
      float peak = 0;
      for (float x : s) peak = std::max(peak, std::fabs(x));
      return {{"peak " + std::to_string(static_cast<int>(peak * 100)) + " at " + std::to_string(rate), 0, 0, 0}};
    }
  };
  TestAudio a{12000, synth_tone(12000, 12.64, 1000.0, 0.5f)};
  for (uint32_t rate : {12000u, 48000u}) {
    auto got = decode_audio_slot(a, std::make_shared<Peek>(), false, rate);
    ASSERT_EQ(got.size(), 1u);  // early and final pass agree
    EXPECT_EQ(got[0].text, "peak 50 at " + std::to_string(rate));
    EXPECT_EQ(got[0].slot_utc, "221200");
    EXPECT_EQ(got[0].band, "20m");
  }
}
