// Receive-audio sources: selection, TCP peers, WAV files, devices of a fake
// sound layer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <thread>

#include "audio/rig_audio_in.hpp"
#include "audio/wav.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "fakes/sound_fake.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using audio::AudioBlock;
using audio::AudioRate;
using audio::RigAudioMsg;

namespace {

// Test harness for one receive-audio source. It owns the stop flag it shares with the started
// input, the receiving end of the message channel, and every message collected so far. Its
// destructor raises the flag, so any input a test started is told to wind down when the harness
// goes out of scope.
struct Source {
  audio::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  audio::RigAudioChannel::Receiver rx;
  std::vector<RigAudioMsg> got;

  // Each call makes a fresh channel and keeps only its receiver. The sender goes to
  // `start_rig_audio_input`, so the receiver reports disconnected once the input drops that
  // sender.
  std::string start(const std::string& text, const audio::RigAudioLinks& links = {}) {
    auto [tx, r] = audio::RigAudioChannel::make();
    rx = std::move(r);
    return audio::start_rig_audio_input(text, stop, std::move(tx), links);
  }
  // The failure text, or "ok: " and the description.
  std::string answer(const std::string& text, const audio::RigAudioLinks& links = {}) {
    // Catching `core::Error` lets one table compare successes and failures alike as plain strings.
    try {
      return "ok: " + start(text, links);
    } catch (const core::Error& e) {
      return e.what();
    }
  }
  // Takes messages until `done` holds for what came so far, or the time is up.
  template <class P>
  bool take_until(P&& done, std::chrono::milliseconds limit = 3000ms) {
    // Drains every ready message before it checks the deadline, and sleeps 1 ms only when the
    // channel is empty. With a 0 ms limit it just collects what is already queued and returns
    // false, which the slot test relies on.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(got)) {
      if (auto m = rx.try_recv()) {
        got.push_back(std::move(*m));
        continue;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool ends(std::chrono::milliseconds limit = 3000ms) {
    // The receiver disconnects only after the input side has released its sender. Messages that
    // arrived before that are still appended to `got`.
    return take_until([&](auto&) { return rx.disconnected(); }, limit);
  }
  std::vector<float> samples() const {
    std::vector<float> out;
    // Concatenates the contents of every `AudioBlock` and skips the `AudioRate` messages.
    for (const auto& m : got)
      if (auto* b = std::get_if<AudioBlock>(&m)) out.insert(out.end(), b->begin(), b->end());
    return out;
  }
  size_t blocks() const {
    size_t n = 0;
    // The bool adds 0 or 1 for each message.
    for (const auto& m : got) n += std::holds_alternative<AudioBlock>(m);
    return n;
  }
  ~Source() { stop->store(true); }
};

// Counts the same way as `samples().size()`, but over a plain vector, so it can be used inside
// `take_until` predicates.
size_t sample_count(const std::vector<RigAudioMsg>& v) {
  size_t n = 0;
  for (const auto& m : v)
    if (auto* b = std::get_if<AudioBlock>(&m)) n += b->size();
  return n;
}

// Builds a RIFF/WAVE file in memory with a 16-byte PCM `fmt ` chunk (format tag 1) and then the
// data chunk. The lambdas copy each value's in-memory bytes. For 2 channels, 12000 Hz and 16 bits,
// the byte rate is 12000*2*16/8 = 48000 and the block align is 4. `before_fmt` is placed between
// `WAVE` and `fmt ` so tests can add chunks the reader must skip.
std::string wav_bytes(uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                      const std::string& before_fmt = "") {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string fmt = "fmt " + u32(16) + u16(1) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                    u16(static_cast<uint16_t>(channels * bits / 8)) + u16(bits);
  std::string body = "WAVE" + before_fmt + fmt + "data" + u32(static_cast<uint32_t>(data.size())) + data;
  // The RIFF size counts everything after the size field, starting at `WAVE`.
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// Raw 16-bit samples, two bytes each, in the host's byte order.
std::string pcm(std::initializer_list<int16_t> v) {
  std::string s;
  for (int16_t x : v) s.append(reinterpret_cast<const char*>(&x), 2);
  return s;
}

}  // namespace

TEST(RigAudioIn, SelectionByExactText) {
  test::ScopedSoundHost fake;  // no devices at all
  struct Case {
    const char* text;
    const char* answer;
  };
  // Only the exact lowercase `air`, `file:` and `tcp:` select special sources; `AIR` and `File:`
  // fall through to the device lookup. Text that is blank after trimming asks for the default
  // device. A file list made only of separators and whitespace counts as no file. A port above
  // 65535 is rejected as an address.
  const Case cases[] = {
      {"air", "online band: no link"},
      {"AIR", "sound input \"AIR\" not found"},
      {"File:x.wav", "sound input \"File:x.wav\" not found"},
      {"file:", "no file"},
      {"file: ; ;\t", "no file"},
      {"tcp:", ": invalid socket address"},
      {"tcp:127.0.0.1", "127.0.0.1: invalid socket address"},
      {"tcp:127.0.0.1:99999", "127.0.0.1:99999: invalid socket address"},
      {"", "no sound input device"},
      {"   ", "no sound input device"},
  };
  // Every case uses a temporary `Source`, whose destructor stops whatever it started.
  for (const auto& c : cases) EXPECT_EQ(Source().answer(c.text), c.answer) << '"' << c.text << '"';

  // The online band takes the sender when its link runs.
  Source s;
  audio::RigAudioLinks links;
  std::optional<audio::RigAudioSender> held;
  // Returning true reports that the link runs. Keeping the sender in `held` keeps the channel
  // open.
  links.attach_air = [&](audio::RigAudioSender tx) {
    held = std::move(tx);
    return true;
  };
  EXPECT_EQ(s.answer("air", links), "ok: online band @ 12000 Hz");
  ASSERT_TRUE(held);
  // A message sent through the held sender reaches `s`, which shows the band was handed that
  // source's own channel.
  held->send(AudioRate{12000});
  EXPECT_TRUE(s.take_until([](auto& g) { return g.size() == 1; }));
  // Dropping the only sender disconnects the receiver, so the source counts as ended.
  held.reset();
  EXPECT_TRUE(s.ends());
}

TEST(RigAudioIn, TcpFromSocat) {
  test::TempDir dir;
  std::string raw;
  std::vector<float> want;
  // One second of a 1000 Hz sine at 12000 Hz with amplitude 12000. `want` applies the division by
  // 32768 that the source is expected to use.
  for (int i = 0; i < 12000; ++i) {
    const auto v = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 1000 * i / 12000.0)));
    raw.append(reinterpret_cast<const char*>(&v), 2);
    want.push_back(static_cast<float>(v) / 32768.0f);
  }
  test::write_file(dir.path() / "tone.raw", raw);
  const uint16_t port = test::unused_loopback_port(SOCK_STREAM);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Nothing listens on the port yet, so the answer carries the OS error text.
  EXPECT_EQ(Source().answer("tcp:" + addr), "sound over tcp " + addr + ": Connection refused (os error 111)");

  // `socat -u` streams the file one way to the first client to connect.
  test::Background socat({"socat", "-u", "FILE:" + (dir.path() / "tone.raw").string(),
                          "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1"});
  ASSERT_TRUE(socat.running());
  // Connected once socat listens: a probe connection would take its one client.
  ASSERT_TRUE(test::eventually([&] { return test::listens(socat.pid(), port); }));
  Source s;
  // The description reports 12000 Hz for TCP; the peer sends no rate of its own.
  EXPECT_EQ(s.answer("tcp:" + addr), "ok: tcp " + addr + " @ 12000 Hz");
  EXPECT_TRUE(s.ends()) << "the source ends when the peer closes";
  ASSERT_FALSE(s.got.empty());
  // The first message is always the rate, ahead of any block.
  EXPECT_EQ(std::get<AudioRate>(s.got[0]).hz, 12000u);
  EXPECT_EQ(s.samples(), want);
  for (const auto& m : s.got) {
    if (auto* b = std::get_if<AudioBlock>(&m)) {
      // No block may hold more than 2048 samples.
      EXPECT_LE(b->size(), 2048u);
    }
  }
}

TEST(RigAudioIn, TcpOddReadsCarryTheirLastByte) {
  // The zeroed address has port 0, so the kernel picks a free port; `getsockname` reads it back.
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(srv, 1);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread peer([srv] {
    int c = ::accept(srv, nullptr, nullptr);
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x86};
    // The pauses make each send arrive as its own read of 3, 1 and 2 bytes. The first read holds
    // sample 0x0201 plus a spare byte 0x03, which must be carried over and joined with 0x04 to
    // give 0x0403.
    for (auto [from, n] : {std::pair{0, 3}, std::pair{3, 1}, std::pair{4, 2}}) {
      ::send(c, bytes + from, static_cast<size_t>(n), 0);
      std::this_thread::sleep_for(60ms);
    }
    ::close(c);
  });
  Source s;
  // Only the prefix is compared because the port changes from run to run.
  EXPECT_EQ(s.answer("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port))).substr(0, 7), "ok: tcp");
  EXPECT_TRUE(s.ends());
  peer.join();
  ::close(srv);
  // Four messages: the rate, then one single-sample block per read.
  ASSERT_EQ(s.got.size(), 4u);
  // 0x8605 is above the int16 range, so the cast makes the last sample negative.
  const float want[] = {0x0201 / 32768.0f, 0x0403 / 32768.0f, static_cast<int16_t>(0x8605) / 32768.0f};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<AudioBlock>(s.got[i + 1]), AudioBlock{want[i]}) << i;
}

TEST(RigAudioIn, WavFilesAreCheckedAtTheStart) {
  test::TempDir dir;
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  auto sox = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "sox");
    int code = -1;
    test::run_capture(args, &code);
    ASSERT_EQ(code, 0);
  };
  // `sox` writes 0.1 s tones of various sample widths and rates. `slow_7074` carries a kHz figure
  // in its name.
  sox({"-n", "-r", "12000", "-b", "24", p("deep.wav"), "synth", "0.1", "sine", "1000"});
  sox({"-n", "-r", "12000", "-e", "floating-point", "-b", "32", p("float.wav"), "synth", "0.1", "sine", "1000"});
  sox({"-n", "-r", "12000", "-b", "8", p("byte.wav"), "synth", "0.1", "sine", "1000"});
  sox({"-n", "-r", "8000", "-b", "16", p("slow_7074.wav"), "synth", "0.1", "sine", "1000"});
  sox({"-n", "-r", "12000", "-b", "16", p("a.wav"), "synth", "0.1", "sine", "1000"});
  test::write_file(p("short.wav"), "RIFF");
  test::write_file(p("text.wav"), std::string(60, 'x'));
  // A huge chunk size must not wrap around past the end of the file.
  test::write_file(p("huge.wav"), "RIFF" + std::string("\0\0\0\0", 4) + "WAVEjunk" + std::string("\xff\xff\xff\xff", 4) +
                                      std::string(40, '\0'));
  // Offset 12 is the chunk id right after `RIFF`, the size field and `WAVE`. Renaming it leaves
  // the file with no `fmt ` chunk.
  std::string no_fmt = wav_bytes(1, 12000, 16, pcm({1, 2}));
  no_fmt.replace(12, 4, "fmX ");
  test::write_file(p("nofmt.wav"), no_fmt);

  struct Case {
    std::string list;
    std::string answer;
  };
  // A list is split on `;` and blank entries are dropped. Every file is opened and checked before
  // playing, and the first failing file is the one named. Each later file must have the first
  // file's rate. `any` appears where a name yields no kHz.
  const Case cases[] = {
      {p("deep.wav"), p("deep.wav") + ": only 16-bit PCM is played (this is 24-bit)"},
      {p("float.wav"), p("float.wav") + ": only 16-bit PCM is played (this is 32-bit)"},
      {p("byte.wav"), p("byte.wav") + ": only 16-bit PCM is played (this is 8-bit)"},
      {p("nofmt.wav"), p("nofmt.wav") + ": only 16-bit PCM is played (this is 16-bit)"},
      {p("short.wav"), p("short.wav") + ": not a WAV file"},
      {p("text.wav"), p("text.wav") + ": not a WAV file"},
      {p("huge.wav"), p("huge.wav") + ": no data chunk"},
      {p("gone.wav"), p("gone.wav") + ": No such file or directory (os error 2)"},
      {p("a.wav") + ";" + p("slow_7074.wav"), p("slow_7074.wav") + ": 8000 Hz, the first file is 12000 Hz"},
      {p("a.wav") + ";" + p("gone.wav"), p("gone.wav") + ": No such file or directory (os error 2)"},
      {p("a.wav") + " ;; " + p("a.wav") + "; ", "ok: file a.wav;  @ 12000 Hz (any, any)"},
      {p("slow_7074.wav"), "ok: file slow_7074.wav @ 8000 Hz (7074 kHz)"},
  };
  // The `file:` prefix is added here, so the table holds only the lists.
  for (const auto& c : cases) EXPECT_EQ(Source().answer("file:" + c.list), c.answer) << c.list;
}

TEST(RigAudioIn, WavChunksAndChannels) {
  test::TempDir dir;
  const auto path = (dir.path() / "x.wav").string();
  // An odd-sized chunk ahead of "fmt " (its pad byte is skipped), stereo
  // frames mixed to their mean, a data size beyond the file cut to it.
  std::string odd = "LIST" + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0');
  // Stereo frames (1000, 3000) and (-4000, 0) average to 2000 and -2000. The trailing 7 is not a
  // whole frame and is dropped.
  std::string f = wav_bytes(2, 12000, 16, pcm({1000, 3000, -4000, 0, 7}), odd);
  // Declares 0x40 = 64 data bytes while only 10 are present; the reader must stop at the end of
  // the file.
  f.replace(f.find("data") + 4, 4, std::string("\x40\0\0\0", 4));
  test::write_file(path, f);
  const auto w = audio::read_pcm16_wav(path);
  EXPECT_EQ(w.rate, 12000u);
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.samples, (std::vector<float>{2000 / 32768.0f, -2000 / 32768.0f}));
  // No channel count is one channel.
  std::string zero = wav_bytes(0, 12000, 16, pcm({100, 200}));
  test::write_file(path, zero);
  EXPECT_EQ(audio::read_pcm16_wav(path).samples.size(), 2u);
}

TEST(RigAudioIn, FileNamesSlotsAndTheDialPick) {
  struct Name {
    const char* path;
    std::optional<double> khz;
  };
  // The cases fit reading the first run of at least four digits in the base name as kHz, where `/`
  // and `\` both end directory parts. `x_0001` gives 1, a directory name is ignored, and a name
  // that is not valid UTF-8 gives nothing.
  const Name names[] = {
      {"/rec/20m_14074.wav", 14074}, {"40m.wav", std::nullopt},      {"/a/2024-06-01_7074.wav", 2024},
      {"/14074/x.wav", std::nullopt}, {"x_123.wav", std::nullopt},   {"x_0001.wav", 1},
      {"\xff_14074.wav", std::nullopt}, {"c:\\in\\7074.wav", 7074}, {"rx1296500000.wav", 1296500000},
  };
  for (const auto& n : names) EXPECT_EQ(audio::audio_file_khz(n.path), n.khz) << n.path;

  // Only lengths close to a whole multiple of 15 s count, so 14.9, 15.2 and 29.8 pass while 13.9
  // and 15.4 fail. Zero and NaN never count.
  for (auto [secs, aligned] : {std::pair{45.0, true}, {14.9, true}, {13.9, false}, {15.2, true}, {15.4, false},
                               {29.8, true}, {0.0, false}, {std::nan(""), false}})
    EXPECT_EQ(audio::audio_file_slot_aligned(secs), aligned) << secs;

  using K = std::vector<std::optional<double>>;
  struct Pick {
    double dial;
    K files;
    int want;
  };
  // A file with no kHz wins at any dial, even over an exact match ({nullopt, 3573} at 3573 picks
  // 0). Otherwise a dial of 0 picks the first file, and a file within a few kHz is chosen. 14080
  // against 14074 is too far, giving -1, as does an empty list.
  const Pick picks[] = {
      {14076, {14074, 7074}, 0},         {14080, {14074, 7074}, -1},       {0, {14074, 7074}, 0},
      {7071, {14074, 7074}, 1},          {14080, {14074, std::nullopt}, 1}, {0, {14074, std::nullopt}, 1},
      {3573, {std::nullopt, 3573}, 0},   {0, {}, -1},                      {14074, {}, -1},
  };
  for (const auto& p : picks) EXPECT_EQ(audio::pick_audio_file(p.dial, p.files), p.want) << p.dial;
}

TEST(RigAudioIn, FilePlaysInRealTimeAndLoops) {
  test::TempDir dir;
  const auto path = (dir.path() / "x_14074.wav").string();
  std::vector<float> s(300);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / 1000.0f;
  test::write_file(path, audio::write_wav_file(12000, s));
  std::atomic<uint64_t> dial{0};
  audio::RigAudioLinks links;
  // The dial is given in Hz, while names carry kHz. A dial of 0 picks the first file.
  links.dial_hz = [&] { return dial.load(); };
  Source src;
  EXPECT_EQ(src.answer("file:" + path, links), "ok: file x_14074.wav @ 12000 Hz (14074 kHz)");
  // 600 samples is two passes over the 300-sample file.
  ASSERT_TRUE(src.take_until([](auto& g) { return sample_count(g) >= 600; }));
  EXPECT_EQ(std::get<AudioRate>(src.got[0]).hz, 12000u);
  // 20 ms blocks of 240, the last piece of the file short, then it loops.
  EXPECT_EQ(std::get<AudioBlock>(src.got[1]).size(), 240u);
  EXPECT_EQ(std::get<AudioBlock>(src.got[2]).size(), 60u);
  EXPECT_EQ(std::get<AudioBlock>(src.got[3]).front(), std::get<AudioBlock>(src.got[1]).front());
  // Far from the file's frequency: noise within ±0.02.
  dial = 14090000;
  src.got.clear();
  ASSERT_TRUE(src.take_until([](auto& g) { return g.size() >= 4; }));
  const auto& noise = std::get<AudioBlock>(src.got.back());
  ASSERT_EQ(noise.size(), 240u);
  float lo = 1, hi = -1;
  for (float x : noise) lo = std::min(lo, x), hi = std::max(hi, x);
  EXPECT_GE(lo, -0.02f);
  EXPECT_LE(hi, 0.02f);
  // Besides staying within ±0.02, the noise must vary; a flat block would fail this.
  EXPECT_GT(hi - lo, 0.02f);
  src.stop->store(true);
  EXPECT_TRUE(src.ends(500ms));
}

TEST(RigAudioIn, FilesWithoutWholeBlocksDoNotSpin) {
  test::TempDir dir;
  const auto slow = (dir.path() / "slow.wav").string(), empty = (dir.path() / "empty.wav").string();
  // At 40 Hz, 20 ms is 0.8 of a sample, so no block ever holds a whole sample. The empty file has
  // none at all.
  test::write_file(slow, audio::write_wav_file(40, std::vector<float>(40, 0.1f)));
  test::write_file(empty, audio::write_wav_file(12000, {}));
  for (const auto& path : {slow, empty}) {
    Source src;
    ASSERT_EQ(src.answer("file:" + path).substr(0, 8), "ok: file");
    std::this_thread::sleep_for(300ms);
    src.stop->store(true);
    EXPECT_TRUE(src.ends(500ms));
    // Empty blocks keep coming at the block pace rather than in a tight loop: 300 ms allows about
    // 15.
    EXPECT_LE(src.blocks(), 20u) << path;  // about one per 20 ms
    EXPECT_GE(src.blocks(), 5u) << path;
    EXPECT_EQ(src.samples().size(), 0u);
  }
}

TEST(RigAudioIn, SlotAlignedFileStartsOnTheBoundary) {
  test::TempDir dir;
  const auto path = (dir.path() / "x_14074.wav").string();
  int code = -1;
  // 45 s is a multiple of 15 s, so the file counts as slot aligned. The stereo file is mixed to
  // mono when it is read.
  test::run_capture({"sox", "-n", "-r", "12000", "-b", "16", "-c", "2", path, "synth", "45", "sine", "1000"}, &code);
  ASSERT_EQ(code, 0);
  core::ManualClock clock;
  // 1699999995 is a multiple of 15, so the clock starts 5 s into a 15 s slot.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1699999995 + 5)));
  // `set_clock` returns the clock it replaces. It is restored only after the inner scope, so the
  // source stops while the manual clock is still installed.
  core::Clock* old = core::set_clock(&clock);
  {
    Source src;
    EXPECT_EQ(src.answer("file:" + path), "ok: file x_14074.wav @ 12000 Hz (14074 kHz)");
    auto wait_waiting = [&] {
      // Waits up to about 2 s until the input thread blocks on the manual clock, so each check
      // sees a settled state.
      for (int i = 0; i < 2000 && clock.waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    };
    // Steps one second at a time from 5 s to 14 s into the slot; no block may come out before the
    // boundary.
    for (int s = 5; s < 15; ++s) {
      wait_waiting();
      std::this_thread::sleep_for(2ms);
      src.take_until([](auto&) { return false; }, 0ms);
      EXPECT_EQ(src.blocks(), 0u) << "played at " << s << " s into the slot";
      clock.advance(1000ms);
    }
    // After the tenth step the clock sits on the next slot boundary, and the rate plus the first
    // block arrive.
    ASSERT_TRUE(src.take_until([](auto& g) { return g.size() == 2; }));
    wait_waiting();
    std::this_thread::sleep_for(5ms);
    src.take_until([](auto&) { return false; }, 0ms);
    EXPECT_EQ(src.blocks(), 1u) << "one block ahead of its time, no more";
    // Only advancing the clock by one block length releases the next block.
    clock.advance(20ms);
    EXPECT_TRUE(src.take_until([](auto& g) { return g.size() == 3; }));
    const auto& b = std::get<AudioBlock>(src.got[1]);
    const auto file = audio::read_pcm16_wav(path).samples;
    // The first block equals the first 240 samples the reader returns, so play starts at the
    // file's beginning.
    EXPECT_EQ(b, std::vector<float>(file.begin(), file.begin() + 240)) << "the file plays from its start";
    src.stop->store(true);
    // Stepping the clock wakes the waiting thread so it can notice the stop flag.
    clock.advance(20ms);
    EXPECT_TRUE(src.ends());
  }
  core::set_clock(old);
}

// ---- sound input devices ------------------------------------------------

class DeviceSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake devices include a `Line` at 48000 Hz and a second `Line` at 8000 Hz, which is the
    // default (index 3). Others fail at config, open or start, or have an unhandled format. `Out
    // only` has no input side.
    auto& d = fake.host->devs;
    d.push_back({"Out only", 0, 2});
    d.push_back({"Line", 2, 0, 48000, 2, audio::SampleFormat::I16, "i16"});
    d.push_back({" Line ", 1, 0, 44100, 1, audio::SampleFormat::U16, "u16"});
    d.push_back({"Line", 2, 0, 8000});
    d.push_back({"Deep", 2, 0, 48000, 2, audio::SampleFormat::Other, "i24"});
    d.push_back({"NoConfig", 2, 0});
    d.back().config_error = "no config";
    d.push_back({"Busy", 2, 0});
    d.back().open_error = "busy";
    d.push_back({"Dead", 2, 0});
    d.back().start_error = "cannot start";
    d.push_back({"Mono", 1, 0, 16000, 0});
    fake.host->default_in = 3;
  }
  test::ScopedSoundHost fake;
};

TEST_F(DeviceSource, FindsByExactNameAndAnswersItsFailures) {
  struct Case {
    const char* text;
    std::string answer;
  };
  const Case cases[] = {
      {"Line", "ok: Line @ 48000 Hz"},
      {" Line ", "ok:  Line  @ 44100 Hz"},
      {"\t", "ok: Line @ 8000 Hz"},
      {"line", "sound input \"line\" not found"},
      {"Out only", "sound input \"Out only\" not found"},
      {"Deep", "sound input: sample format i24 not handled"},
      {"NoConfig", "sound input: no config"},
      {"Busy", "sound input Busy: busy"},
      {"Dead", "sound input Dead: cannot start"},
      {"Mono", "ok: Mono @ 16000 Hz"},
  };
  for (const auto& c : cases) {
    Source s;
    EXPECT_EQ(s.answer(c.text), c.answer) << c.text;
  }
  // With no default input, blank text has nothing to fall back to.
  fake.host->default_in = -1;
  EXPECT_EQ(Source().answer(""), "no sound input device");
  // Every stream of a stopped or failed source is closed.
  EXPECT_TRUE([&] {
    // Polls for about 300 ms until no fake stream is left open.
    for (int i = 0; i < 300; ++i) {
      bool any = false;
      for (auto& s : fake.host->streams()) any = any || s->open;
      if (!any) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
}

TEST_F(DeviceSource, FramesBecomeMonoBlocksAfterTheRate) {
  Source s;
  ASSERT_EQ(s.answer("Line"), "ok: Line @ 48000 Hz");
  auto stream = fake.host->last_stream();
  const int16_t i16[] = {1000, 3000, -32768, -32768, 5};  // the odd sample is no whole frame
  // Two-channel I16 frames (1000, 3000) and (-32768, -32768) mix to 2000/32768 and -1.0. The fifth
  // sample is dropped.
  stream->in(audio::InputBuffer{audio::SampleFormat::I16, i16, 5});
  ASSERT_TRUE(s.take_until([](auto& g) { return g.size() == 2; }));
  EXPECT_EQ(std::get<AudioRate>(s.got[0]).hz, 48000u);
  EXPECT_EQ(std::get<AudioBlock>(s.got[1]), (AudioBlock{2000 / 32768.0f, -1.0f}));
  s.stop->store(true);
  EXPECT_TRUE(s.ends(500ms));
  // Stopping closes the device stream as well as ending the channel.
  EXPECT_FALSE(stream->open);

  struct Mix {
    audio::SampleFormat f;
    std::vector<uint8_t> bytes;
    uint32_t channels;
    AudioBlock want;
  };
  // Copies the values' bytes so each case can be described with typed numbers.
  auto bytes = [](const auto& v) {
    std::vector<uint8_t> b(v.size() * sizeof(v[0]));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  // U16 is offset by 32768, so 32768 becomes 0, 0 becomes -1 and 65535 becomes 32767/32768. The
  // F32 stereo frames (0.5, -0.25) and (1, 1) average to 0.125 and 1. A channel count of 0 is read
  // as mono.
  const Mix mixes[] = {
      {audio::SampleFormat::U16, bytes(std::vector<uint16_t>{32768, 0, 65535}), 1, {0.0f, -1.0f, 32767 / 32768.0f}},
      {audio::SampleFormat::F32, bytes(std::vector<float>{0.5f, -0.25f, 1.0f, 1.0f}), 2, {0.125f, 1.0f}},
      {audio::SampleFormat::F32, bytes(std::vector<float>{0.5f}), 0, {0.5f}},
  };
  for (const auto& m : mixes) {
    // The buffer length is a sample count, not a byte count.
    const size_t per = m.f == audio::SampleFormat::F32 ? 4 : 2;
    EXPECT_EQ(audio::mix_input_frames({m.f, m.bytes.data(), m.bytes.size() / per}, m.channels), m.want);
  }
}

TEST_F(DeviceSource, ALateDeviceIsClosedAgain) {
  // Device 1 is the 48000 Hz `Line`. Its open takes 5.3 s, longer than the 5 s the start waits.
  fake.host->devs[1].open_delay = 5300ms;
  Source s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.answer("Line"), "sound input: no answer from the device in 5 s");
  // The answer must come from the 5 s limit, before the device finishes opening.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5200ms);
  // When the device does open, nobody waits for it: the stream closes and the thread ends.
  EXPECT_TRUE(s.ends(2000ms));
  ASSERT_EQ(fake.host->streams().size(), 1u);
  EXPECT_FALSE(fake.host->last_stream()->open);
  // The late stream is closed without the stop flag being raised, so the cleanup comes from the
  // abandoned start itself.
  EXPECT_FALSE(s.stop->load());
}
