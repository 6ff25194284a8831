// Transmit sinks and the transmit counters.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/sound.hpp"
#include "audio/txcounters.hpp"
#include "audio/txsink.hpp"
#include "audio/wav.hpp"
#include "core/clock.hpp"
#include "fakes/sound_fake.hpp"
#include "test_util.hpp"

namespace quorin::audio {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The program clock under the test's hand for the life of the object.
struct DrivenClock {
  core::ManualClock clock;
  core::Clock* old;
  DrivenClock() : old(core::set_clock(&clock)) {}
  ~DrivenClock() { core::set_clock(old); }
};

TEST(TxCounters, KeyedTimeIsCarriedInMilliseconds) {
  DrivenClock c;
  reset_tx_counters_for_test();
  auto key = [&](std::chrono::milliseconds len) {
    count_ptt_change(true, true);
    c.clock.advance(len);
    count_ptt_change(false, true);
  };
  // 0.9 s and 2.5 s: 3.4 s keyed gives 3 and keeps 0.4 s for later.
  key(900ms);
  key(2500ms);
  auto r = take_tx_counters();
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.seconds, 3u);
  EXPECT_EQ(r.errors, 0u);
  // A read 4.7 s into a 10 s keying, then the key-up: 0.4 + 4.7 → 5, then
  // 0.1 + 5.3 → 5 with 0.4 carried; nothing is lost.
  count_ptt_change(true, true);
  c.clock.advance(4700ms);
  r = take_tx_counters();
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.seconds, 5u);
  c.clock.advance(5300ms);
  count_ptt_change(false, true);
  r = take_tx_counters();
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.seconds, 5u);
  // A failed key-up counts an error and drops the running time; a key-up
  // while not keyed changes nothing; two key-downs count two, timed from the second.
  count_ptt_change(true, true);
  c.clock.advance(3000ms);
  count_ptt_change(false, false);
  count_ptt_change(false, true);
  count_ptt_change(true, true);
  c.clock.advance(5000ms);
  count_ptt_change(true, true);
  c.clock.advance(1600ms);
  count_ptt_change(false, true);
  r = take_tx_counters();
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.seconds, 2u);  // 0.4 carried + 1.6
  EXPECT_EQ(r.errors, 1u);
  r = take_tx_counters();
  EXPECT_EQ(r.count + r.seconds + r.errors, 0u);
}

TEST(TxCounters, PoisonedLockAnswersZeros) {
  reset_tx_counters_for_test();
  count_ptt_change(true, true);
  poison_tx_counters_for_test();
  count_ptt_change(true, true);
  auto r = take_tx_counters();
  EXPECT_EQ(r.count + r.seconds + r.errors, 0u);
  reset_tx_counters_for_test();
}

TEST(TxSink, QueueLevelAndDeviceFill) {
  for (auto [level, want] : {std::pair{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.5f, 0.5f}}) {
    TxSinkQueue q(level);
    EXPECT_EQ(q.tx_level, want);
  }
  TxSinkQueue q(1.0f);
  const float s[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  tx_sink_push(q, s);
  // 7 samples on a stereo device: three frames and a half frame take 4.
  std::vector<float> buf(7, 9.0f);
  fill_tx_output_buffer(q, 2, buf);
  EXPECT_EQ(buf, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.4f}));
  EXPECT_EQ(tx_sink_queued(q), 1u);
  fill_tx_output_buffer(q, 2, buf);
  EXPECT_EQ(buf[0], 0.5f);
  EXPECT_EQ(buf[2], 0.0f);  // then silence
  tx_sink_clear(q);
  EXPECT_EQ(tx_sink_queued(q), 0u);
}

TEST(TxSink, NamesAndStartFailures) {
  auto fails = [](const std::string& name) {
    try {
      start_rig_audio_outputs(name, 0.5f);
    } catch (const core::Error& e) {
      return std::string(e.what());
    }
    return std::string("started");
  };
  auto none = install_sound_host(std::make_shared<test::FakeSoundHost>());
  EXPECT_EQ(fails("air"), "online band: no link");
  EXPECT_EQ(fails("tcp:"), "tcp audio out : invalid socket address syntax");
  EXPECT_EQ(fails("tcp:localhost:4000"), "tcp audio out localhost:4000: invalid socket address syntax");
  EXPECT_EQ(fails("AIR"), "sound output \"AIR\" not found");
  EXPECT_EQ(fails("air "), "sound output \"air \" not found");
  EXPECT_EQ(fails(""), "no sound output device");
  const int port = test::unused_loopback_port(SOCK_STREAM);
  EXPECT_EQ(fails("tcp:127.0.0.1:" + std::to_string(port)).rfind("tcp audio out 127.0.0.1:" + std::to_string(port) + ": Connection refused", 0), 0u);
  install_sound_host(none);
}

TEST(TxSink, FileSinkAppendsTheSameBytesAsOneWrite) {
  test::TempDir dir;
  const auto path = (dir.path() / "tx.wav").string();
  std::vector<float> all;
  {
    WavAppender w(path, 12000);
    for (int round = 0; round < 3; ++round) {
      std::vector<float> b(1000 + round * 7);
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(std::sin(0.01 * (all.size() + i))) * 1.2f;
      w.add(b);
      all.insert(all.end(), b.begin(), b.end());
      w.flush();
      EXPECT_EQ(test::read_file(path), write_wav_file(12000, all));
    }
  }
  // Through the sink: pushed samples at the level, the rest silence.
  auto sink = std::make_unique<TxSink>(start_rig_audio_outputs("file:" + path, 1.0f));
  EXPECT_EQ(sink->description, "file " + path);
  EXPECT_EQ(sink->rate, 12000u);
  const std::vector<float> tone(2400, 0.5f);
  tx_sink_push(*sink->queue, tone);
  ASSERT_TRUE(eventually([&] { return tx_sink_queued(*sink->queue) == 0; }));
  sink.reset();
  ASSERT_TRUE(eventually([&] { return test::read_file(path).size() >= 44 + 2 * 2400; }));
  std::this_thread::sleep_for(50ms);
  const auto w = read_pcm16_wav(path);
  ASSERT_GE(w.samples.size(), 2400u);
  size_t loud = 0;
  for (float x : w.samples) loud += std::fabs(x - 0.5f) < 0.001f;
  EXPECT_EQ(loud, 2400u);
}

TEST(TxSink, DeadSinksAreTold) {
  // A file that cannot be written, also "file:" alone.
  for (std::string name : {std::string("file:"), std::string("file:/nonexistent-dir/x.wav")}) {
    TxSink s = start_rig_audio_outputs(name, 1.0f);
    ASSERT_TRUE(eventually([&] { return tx_sink_dead(*s.queue).has_value(); }, 4000ms)) << name;
    EXPECT_NE(tx_sink_dead(*s.queue)->find("No such file or directory"), std::string::npos) << *tx_sink_dead(*s.queue);
  }
  // A TCP peer that accepts and closes: the write fails within a second.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(ls, 1);
  socklen_t l = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &l);
  std::thread closer([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    ::close(c);
  });
  TxSink s = start_rig_audio_outputs("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 1.0f);
  closer.join();
  ::close(ls);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return tx_sink_dead(*s.queue).has_value(); }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(tx_sink_dead(*s.queue)->rfind("tcp: ", 0), 0u);
  // A queue nobody takes from for a second.
  DrivenClock c;
  TxSinkQueue q(1.0f);
  const float x[] = {0.1f};
  tx_sink_push(q, x);
  c.clock.advance(1000ms);
  EXPECT_FALSE(tx_sink_dead(q));
  c.clock.advance(1ms);
  EXPECT_EQ(tx_sink_dead(q), "no sample was taken for 1 s");
}

TEST(TxSink, LateDeviceAnswerReleasesTheDevice) {
  auto host = std::make_shared<test::FakeSoundHost>();
  test::FakeDevice d;
  d.name = "Radio";
  d.outputs = 2;
  d.open_delay = 400ms;
  host->devs.push_back(d);
  test::FakeDevice quick = d;
  quick.name = "Quick";
  quick.open_delay = 0ms;
  quick.rate = 44100;
  host->devs.push_back(quick);
  auto old = install_sound_host(host);
  set_tx_device_answer_wait_for_test(100ms);
  try {
    start_rig_audio_outputs("Radio", 1.0f);
    ADD_FAILURE() << "started";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "sound output: no answer from the device in 5 s");
  }
  // The late thread opens its stream, finds nobody waiting and closes it.
  ASSERT_TRUE(eventually([&] { return host->last_stream() != nullptr; }, 3000ms));
  EXPECT_TRUE(eventually([&] { return !host->last_stream()->open.load(); }, 3000ms));
  set_tx_device_answer_wait_for_test(5000ms);
  {
    TxSink s = start_rig_audio_outputs("Quick", 1.0f);
    EXPECT_EQ(s.description, "Quick @ 44100 Hz");
    EXPECT_EQ(s.rate, 44100u);
    auto st = host->last_stream();
    EXPECT_TRUE(st->started.load());
    // A stream error kills the sink.
    st->error("device unplugged");
    EXPECT_EQ(tx_sink_dead(*s.queue), "sound output: device unplugged");
  }
  EXPECT_TRUE(eventually([&] { return !host->last_stream()->open.load(); }, 3000ms));
  install_sound_host(old);
}

}  // namespace
}  // namespace quorin::audio
