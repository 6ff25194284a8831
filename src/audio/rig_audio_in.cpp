/*
 * Starts one of four audio sources chosen by the prefix of the source text and feeds its mono
 * float blocks into the caller's channel, always after one rate message. The TCP, file and device
 * sources each run on their own thread, which holds a copy of the sender and the shared stop flag.
 * A source ends when the flag is set, when its receiver goes, or (TCP) when the peer closes. The
 * device source also reports back through a shared answer object. This lets its starter wait at
 * most 5 s for the stream to open, and tells a late thread to close what it opened.
 */
#include "audio/rig_audio_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/wav.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "core/unicode.hpp"
#include "net/tcp.hpp"

namespace quorin::audio {
namespace {

constexpr const char* kLog = QLOG_TARGET("rig");
using namespace std::chrono_literals;

// A null flag never stops a source; otherwise the flag is read on each loop pass.
bool stopped(const StopFlag& stop) { return stop && stop->load(); }

// ---- online band ------------------------------------------------------

std::string start_air(RigAudioSender tx, const RigAudioLinks& links) {
  // Either no hook was handed in or the hook reports no running link; both give the same error.
  if (!links.attach_air || !links.attach_air(std::move(tx))) throw core::Error("online band: no link");
  return "online band @ 12000 Hz";
}

// ---- TCP ----------------------------------------------------------------

void tcp_thread(int fd, RigAudioSender tx, StopFlag stop) {
  // Takes ownership of the socket, so it is closed however the loop ends: stop, end of stream, a
  // read error or a receiver that has gone.
  core::Fd sock(fd);
  // One byte more than a read asks for: an odd byte carried from the previous read sits at buf[0],
  // and the read lands after it.
  uint8_t buf[4097];
  size_t carried = 0;  // 0 or 1 byte waiting for its pair at buf[0]
  while (!stopped(stop)) {
    const ssize_t r = ::read(sock.get(), buf + carried, 4096);
    if (r < 0) {
      // The 200 ms receive time-out surfaces as EAGAIN or EWOULDBLOCK; retrying is what lets the
      // loop check the stop flag about five times a second.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) continue;
      break;
    }
    if (r == 0) break;
    // Example: one carried byte plus a 7-byte read gives total 8, four samples and nothing
    // carried; a 5-byte read with none carried gives two samples and carries buf[4].
    const size_t total = carried + static_cast<size_t>(r);
    AudioBlock block(total / 2);
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<float>(static_cast<int16_t>(buf[2 * i] | buf[2 * i + 1] << 8)) / 32768.0f;
    // The odd last byte moves to the front, so it pairs with the first byte of the next read as
    // one little-endian sample.
    carried = total & 1;
    if (carried) buf[0] = buf[total - 1];
    // A failed send means nobody receives any more, which ends the source.
    if (!block.empty() && !tx.send(std::move(block))) break;
  }
}

std::string start_tcp(const std::string& addr, StopFlag stop, RigAudioSender tx) {
  // The last colon splits host from port, so an IPv6 host such as [::1]:4000 keeps its inner
  // colons; its brackets are removed next.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) throw core::Error(addr + ": invalid socket address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto number = core::text::parse_port(port);
  // A port text starting with '+' is refused as well as any text parse_port rejects.
  if (!number || port[0] == '+') throw core::Error(addr + ": invalid socket address");
  std::vector<net::Address> addresses;
  try {
    // Resolution and connect errors are rethrown with the address text in front, so the caller's
    // message names the source.
    addresses = net::resolve(host, *number);
  } catch (const core::Error& e) {
    throw core::Error(addr + ": " + e.what());
  }
  net::ConnectOptions o;
  o.timeout = 3s;
  int fd;
  try {
    // release hands over the raw descriptor; until the thread's core::Fd takes it, a failure must
    // close it by hand.
    fd = net::tcp_connect(addresses, o).release();
  } catch (const core::Error& e) {
    throw core::Error("sound over tcp " + addr + ": " + e.what());
  }
  // A 200 ms receive time-out keeps reads from blocking for good, so tcp_thread keeps seeing the
  // stop flag.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The rate goes out before the thread starts, so it precedes every block on the channel.
  tx.send(AudioRate{12000});
  try {
    // If the thread cannot start, the descriptor is closed here and the error passed on.
    core::spawn_thread("rig-audio-tcp", [fd, tx, stop] { tcp_thread(fd, tx, stop); });
  } catch (const core::Error&) {
    ::close(fd);
    throw;
  }
  return "tcp " + addr + " @ 12000 Hz";
}

// ---- WAV files ----------------------------------------------------------

struct AudioFileEntry {
  // The frequency from the file name; empty means the file plays at any dial.
  std::optional<double> khz;
  std::vector<float> samples;
  // Read index into samples; each file keeps its own, so switching between files resumes each
  // where it left off.
  size_t position = 0;
};

struct FileSource {
  std::vector<AudioFileEntry> entries;
  // The one sample rate all files share, checked in start_files.
  uint32_t rate = 0;
  // Whether playback waits for a 15 s boundary of wall-clock time before starting.
  bool slot_aligned = false;
  RigAudioSender tx;
  StopFlag stop;
  std::function<uint64_t()> dial_hz;
};

void file_thread(FileSource src) {
  auto clock = []() -> core::Clock& { return core::clock(); };
  // Waits in 10 ms steps until wall time lies within 50 ms of a multiple of 15 s, so a slot-length
  // recording starts on a slot boundary.
  if (src.slot_aligned) {
    while (!stopped(src.stop)) {
      const double t = std::chrono::duration<double>(clock().wall().time_since_epoch()).count();
      const double m = std::fmod(t, 15.0);
      if (m < 0.05 || m > 14.95) break;
      clock().sleep_for(10ms);
    }
  }
  // Each block is due at this start plus the total samples sent divided by the rate, so sleep
  // rounding never adds up to drift.
  auto start = clock().now();
  // One block is 20 ms: 12000 Hz gives 240 samples, 48000 Hz gives 960.
  const size_t block_len = src.rate / 50;
  uint64_t sent = 0;
  uint64_t noise = 11400714819323198485ull;
  // The frequencies never change, so the list pick_audio_file reads is built once.
  std::vector<std::optional<double>> khz;
  for (const auto& e : src.entries) khz.push_back(e.khz);
  while (!stopped(src.stop)) {
    // The dial is asked for every block, so retuning switches files within one block; 14074000 Hz
    // becomes 14074.0 kHz.
    const double dial = src.dial_hz ? static_cast<double>(src.dial_hz()) / 1000.0 : 0.0;
    const int pick = pick_audio_file(dial, khz);
    AudioBlock block;
    if (pick >= 0) {
      AudioFileEntry& e = src.entries[static_cast<size_t>(pick)];
      const size_t end = std::min(e.position + block_len, e.samples.size());
      block.assign(e.samples.begin() + static_cast<ptrdiff_t>(e.position), e.samples.begin() + static_cast<ptrdiff_t>(end));
      // Reaching the end wraps to 0, so the file loops; the last block of a pass may be short.
      e.position = end >= e.samples.size() ? 0 : end;
    } else {
      block.resize(block_len);
      for (float& x : block) {
        // A linear congruential step; the top 31 bits, scaled to [0, 1), centred and multiplied by
        // 0.04, give quiet noise in [−0.02, 0.02) when no file fits the dial.
        noise = noise * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>((static_cast<double>(noise >> 33) * 0x1p-31 - 0.5) * 0.04);
      }
    }
    // An empty block still takes its 20 ms, so a file without a whole frame
    // or a rate below 50 Hz never spins.
    if (block.empty()) start += 20ms;
    sent += block.size();
    src.tx.send(std::move(block));
    const auto due = start + std::chrono::duration_cast<core::Clock::steady_tp::duration>(
                                 std::chrono::duration<double>(static_cast<double>(sent) / src.rate));
    const auto now = clock().now();
    // Sleeps only when ahead of schedule, rounded up to whole milliseconds.
    if (due > now) clock().sleep_for(std::chrono::ceil<std::chrono::milliseconds>(due - now));
  }
}

std::string start_files(const std::string& list, StopFlag stop, RigAudioSender tx, const RigAudioLinks& links) {
  FileSource src;
  std::vector<std::string> paths;
  size_t from = 0;
  // Splits on ';', including the piece after the last one; pieces are trimmed and empty ones
  // dropped, so "a.wav; ;b.wav;" names two files.
  while (from <= list.size()) {
    size_t semi = list.find(';', from);
    if (semi == std::string::npos) semi = list.size();
    std::string piece = core::text::trim(std::string_view(list).substr(from, semi - from));
    if (!piece.empty()) paths.push_back(std::move(piece));
    from = semi + 1;
  }
  for (const auto& path : paths) {
    PcmWav w = read_pcm16_wav(path);
    // The first file fixes the rate, and any other rate is an error, since the channel announces
    // only one rate.
    if (src.entries.empty())
      src.rate = w.rate;
    else if (w.rate != src.rate)
      throw core::Error(fmt::format("{}: {} Hz, the first file is {} Hz", path, w.rate, src.rate));
    src.entries.push_back(AudioFileEntry{audio_file_khz(path), std::move(w.samples), 0});
  }
  if (src.entries.empty()) throw core::Error("no file");
  tx.send(AudioRate{src.rate});
  // Slot alignment is judged from the first file's length alone.
  src.slot_aligned = audio_file_slot_aligned(static_cast<double>(src.entries[0].samples.size()) / src.rate);
  // The description shows the list from its last '/' on, or all of it when there is none.
  const size_t slash = list.rfind('/');
  std::string items;
  for (const auto& e : src.entries) {
    if (!items.empty()) items += ", ";
    items += e.khz ? fmt::format("{:.0f} kHz", *e.khz) : "any";
  }
  std::string desc = fmt::format("file {} @ {} Hz ({})", slash == std::string::npos ? list : list.substr(slash + 1),
                                 src.rate, items);
  // The sender, stop flag and dial hook move into the source only now, after every file has been
  // read and checked.
  src.tx = std::move(tx);
  src.stop = std::move(stop);
  src.dial_hz = links.dial_hz;
  // The thread owns the whole FileSource, samples included.
  core::spawn_thread("rig-audio-file", [src = std::move(src)]() mutable { file_thread(std::move(src)); });
  return desc;
}

// ---- sound input device ---------------------------------------------------

// The one answer of a device thread, and whether its starter gave up waiting.
struct DeviceAnswer {
  std::mutex mu;
  std::condition_variable cv;
  // Set once by the device thread: a description on success, a failure text otherwise.
  std::optional<std::string> ok, error;
  // Set by the starter, under mu, when its 5 s wait runs out.
  bool abandoned = false;
  // Set after device_thread returns, so the starter also wakes when the thread ends with no
  // answer.
  bool ended = false;
};

void device_thread(const std::string& source, std::shared_ptr<DeviceAnswer> answer, RigAudioSender tx, StopFlag stop) {
  std::unique_ptr<SoundStream> stream;
  // Publishes the answer and wakes the starter; the result tells whether anyone still waits.
  auto reply = [&](std::optional<std::string> ok, std::optional<std::string> err) {
    std::lock_guard g(answer->mu);
    answer->ok = std::move(ok);
    answer->error = std::move(err);
    answer->cv.notify_all();
    // Nobody waits any more: a stream opened this late is closed again.
    return !answer->abandoned;
  };
  auto fail = [&](std::string text) {
    // Any stream already opened is closed before the failure is reported.
    stream.reset();
    reply(std::nullopt, std::move(text));
  };
  // The host is held for the thread's whole life, which keeps the stream's layer alive while it
  // plays.
  auto host = sound_host();
  std::optional<SoundDevice> dev;
  try {
    // A blank or whitespace-only source text means the default input; any other text must match a
    // name exactly.
    dev = core::text::trim(source).empty() ? host->default_input() : find_input_device(*host, source);
  } catch (const SoundUnavailable& e) {
    return fail(std::string("sound input: ") + e.what());
  }
  if (!dev) return fail(core::text::trim(source).empty() ? "no sound input device" : "sound input \"" + source + "\" not found");
  StreamConfig cfg;
  try {
    cfg = host->default_input_config(*dev);
  } catch (const core::Error& e) {
    return fail(std::string("sound input: ") + e.what());
  }
  const std::string name = dev->name.value_or("");
  // A config that reports 0 channels is treated as mono.
  const uint32_t channels = cfg.channels ? cfg.channels : 1;
  // The rate goes out before the stream opens, so it precedes every block the callback sends.
  tx.send(AudioRate{cfg.rate});
  if (cfg.format != SampleFormat::I16 && cfg.format != SampleFormat::U16 && cfg.format != SampleFormat::F32)
    return fail("sound input: sample format " + cfg.format_name + " not handled");
  try {
    // The callback owns a copy of the sender, so the channel stays connected as long as the stream
    // lives.
    stream = host->open_input(
        *dev, cfg, [tx, channels](const InputBuffer& in) mutable { tx.send(mix_input_frames(in, channels)); },
        [](const std::string& e) { core::log::warn(kLog, "rig audio in: {}", e); });
    stream->start();
  } catch (const core::Error& e) {
    return fail("sound input " + name + ": " + e.what());
  }
  core::log::info(kLog, "rig audio in: {} @ {} Hz, {} ch", name, cfg.rate, channels);
  // When the starter gave up, returning here destroys the stream just opened.
  if (!reply(name + " @ " + std::to_string(cfg.rate) + " Hz", std::nullopt)) return;
  while (!stopped(stop)) std::this_thread::sleep_for(50ms);
}

std::string start_device(const std::string& source, StopFlag stop, RigAudioSender tx) {
  auto answer = std::make_shared<DeviceAnswer>();
  // The wrapper marks the end after device_thread returns, whatever path it took.
  core::spawn_thread("rig-audio-in", [source, answer, tx, stop] {
    device_thread(source, answer, tx, stop);
    std::lock_guard g(answer->mu);
    answer->ended = true;
    answer->cv.notify_all();
  });
  std::unique_lock lk(answer->mu);
  // Waits at most 5 s for a success, a failure or the thread's end.
  answer->cv.wait_for(lk, 5s, [&] { return answer->ok || answer->error || answer->ended; });
  if (answer->ok) return *answer->ok;
  if (answer->error) throw core::Error(*answer->error);
  // Set while mu is still held, so a reply that comes later sees it and the device thread closes
  // its stream.
  answer->abandoned = true;
  // This text also covers a thread that ended without answering.
  throw core::Error("sound input: no answer from the device in 5 s");
}

}  // namespace

std::string start_rig_audio_input(const std::string& source, StopFlag stop, RigAudioSender tx,
                                  const RigAudioLinks& links) {
  // 'file:' and 'tcp:' are prefixes and 'air' must match whole; any other text, blank included,
  // names a device.
  if (source.starts_with("file:")) return start_files(source.substr(5), std::move(stop), std::move(tx), links);
  if (source == "air") return start_air(std::move(tx), links);
  if (source.starts_with("tcp:")) return start_tcp(source.substr(4), std::move(stop), std::move(tx));
  return start_device(source, std::move(stop), std::move(tx));
}

int pick_audio_file(double dial_khz, const std::vector<std::optional<double>>& file_khz) {
  // With a known dial, the first file that carries no frequency or lies within 3 kHz of the dial
  // wins, and none gives noise. Example: dial 14074 with files [7074, 14076] gives index 1.
  if (dial_khz > 0) {
    for (size_t i = 0; i < file_khz.size(); ++i)
      if (!file_khz[i] || std::abs(*file_khz[i] - dial_khz) <= 3.0) return static_cast<int>(i);
    return -1;
  }
  // With an unknown dial, the first file without a frequency plays, else the first file; noise
  // comes only when there are no files.
  for (size_t i = 0; i < file_khz.size(); ++i)
    if (!file_khz[i]) return static_cast<int>(i);
  return file_khz.empty() ? -1 : 0;
}

std::optional<double> audio_file_khz(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name that is not valid UTF-8 gives no frequency.
  if (!core::text::valid_utf8(name)) return std::nullopt;
  for (size_t i = 0; i < name.size();) {
    size_t j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    // Runs of one to three digits are skipped, so "ft8_40m_14074.wav" passes over 8 and 40 and
    // gives 14074.
    if (j - i >= 4) return std::strtod(name.substr(i, j - i).c_str(), nullptr);
    // Advances past a whole digit run, or by one character when no digit starts here.
    i = j == i ? i + 1 : j;
  }
  return std::nullopt;
}

bool audio_file_slot_aligned(double seconds) {
  // Also false for NaN. The 14 s floor keeps a short file from counting as zero slots: 0.2 s is
  // 0.013 slots, close enough to 0.
  if (!(seconds >= 14.0)) return false;
  const double slots = seconds / 15.0;
  // 0.02 slots is 0.3 s. Example: 29.8 s is 1.987 slots, 0.013 from 2, so aligned; 14.5 s is 0.967
  // slots, so not aligned.
  return std::abs(slots - std::round(slots)) < 0.02;
}

AudioBlock mix_input_frames(const InputBuffer& in, uint32_t channels) {
  const uint32_t ch = channels ? channels : 1;
  // A trailing partial frame is ignored: 7 samples over 2 channels give 3 frames.
  const size_t frames = in.samples / ch;
  AudioBlock out(frames);
  // One loop serves every format: the pointer type sets the element size, conv maps each sample to
  // a float, and the channels are averaged.
  auto mix = [&](auto* p, auto conv) {
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (uint32_t c = 0; c < ch; ++c) sum += conv(p[f * ch + c]);
      out[f] = sum / static_cast<float>(ch);
    }
  };
  switch (in.format) {
    case SampleFormat::F32: mix(static_cast<const float*>(in.data), [](float x) { return x; }); break;
    case SampleFormat::I16:
      // Signed 16-bit maps to [−1, 1) by dividing by 32768.
      mix(static_cast<const int16_t*>(in.data), [](int16_t x) { return static_cast<float>(x) / 32768.0f; });
      break;
    case SampleFormat::U16:
      mix(static_cast<const uint16_t*>(in.data),
          [](uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f; });
      break;
    // Any other format yields an empty block.
    default: out.clear(); break;
  }
  return out;
}

}  // namespace quorin::audio
