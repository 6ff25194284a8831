#include "receiver/chain.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/bands.hpp"
#include "receiver/aprs_json.hpp"
#include "remote/registry.hpp"

namespace quorin::receiver {

namespace {

constexpr const char* kLog = QLOG_TARGET("receiver");
constexpr size_t kSlotReserve = 192000;  // 16 s at 12000 Hz

std::string band_of(double freq_khz) { return logbook::band_for_freq(freq_khz / 1000.0).value_or(""); }

std::string duration_text(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  if (s >= 1.0) return fmt::format("{:.3f}s", s);
  return fmt::format("{:.3f}ms", s * 1000.0);
}

// A source may announce any rate; decoders only see the ones they are made for.
bool decoder_rate_usable(uint32_t r) { return r >= kMinDecoderRate && r <= kMaxDecoderRate; }

size_t slot_len_samples(double secs, uint32_t rate) { return core::saturate_cast<size_t>(secs * rate); }

// Keeps only the newest `keep` samples once a buffer exceeds `limit`: the
// passes never look further back, so a stalled timer cannot grow it for ever.
void bound_buffer(std::vector<float>& v, size_t limit, size_t keep) {
  if (v.size() > limit && keep < v.size()) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(keep));
}

template <class F>
void with_status(const StatusHandle& st, F&& fn) {
  if (!st) return;
  try {
    st->with(std::forward<F>(fn));
  } catch (const core::PoisonedLock&) {
  }
}

// One decode lane per mode: a pass arriving while a decode runs waits (a
// final pass, replacing any older waiting one) or is dropped (an early pass,
// which the final pass of the same slot supersedes).
class SlotLane {
 public:
  using Job = std::function<void()>;

  void submit(Job job, bool may_wait) {
    std::unique_lock lk(mu_);
    if (running_) {
      if (!may_wait) {
        ++stats_.dropped;
        return;
      }
      if (pending_) ++stats_.replaced;
      pending_ = std::move(job);
      return;
    }
    running_ = true;
    ++stats_.started;
    lk.unlock();
    try {
      std::thread([this, job = std::move(job)]() mutable { run(std::move(job)); }).detach();
    } catch (const std::system_error& e) {
      core::log::warn(kLog, "slot decode thread refused: {}", e.what());
      lk.lock();
      running_ = false;
      pending_.reset();
      idle_.notify_all();
    }
  }

  SlotWorkStats stats() const {
    std::lock_guard g(mu_);
    return stats_;
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, timeout, [&] { return !running_; });
  }

 private:
  void run(Job job) {
    while (true) {
      job();
      std::lock_guard g(mu_);
      if (!pending_) {
        running_ = false;
        idle_.notify_all();
        return;
      }
      job = std::move(*pending_);
      pending_.reset();
      ++stats_.started;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = false;
  std::optional<Job> pending_;
  SlotWorkStats stats_;
};

// Never destroyed: decode threads may still run while the process exits.
SlotLane& ftx_lane() {
  static auto* l = new SlotLane;
  return *l;
}
SlotLane& wspr_lane() {
  static auto* l = new SlotLane;
  return *l;
}

struct FtxPass {
  std::vector<float> samples;
  uint32_t rate = 0;
  bool ft4 = false;
  bool final = false;
  std::string slot_utc;
  uint32_t time_ms = 0;
  std::string band;
  double dial_khz = 0;
  std::shared_ptr<SlotTexts> texts;
  DecodeSink sink;
  std::shared_ptr<SlotDecoder> decoder;
  std::string my_call;
  std::shared_ptr<codecs::ftx::CallTable> calls;
};

struct WsprPass {
  std::vector<float> samples;
  uint32_t rate = 0;
  std::string slot_utc;
  uint32_t time_ms = 0;
  std::string band;
  double dial_khz = 0;
  DecodeSink sink;
  std::shared_ptr<SlotDecoder> decoder;
};

void run_ftx_slot_decode(FtxPass& p) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<FtxHit> hits;
  try {
    hits = p.decoder->decode_ftx_for(p.samples, p.rate, p.ft4, p.my_call, *p.calls);
  } catch (const std::exception& e) {
    core::log::warn(kLog, "rx slot {}: decoder failed: {}", p.slot_utc, e.what());
  }
  core::log::info(kLog, "rx slot {} ({}): {} decodes in {}", p.slot_utc, p.final ? "final" : "early", hits.size(),
            duration_text(std::chrono::steady_clock::now() - t0));
  for (auto& h : hits) {
    if (!p.texts->insert(h.text)) continue;
    if (p.sink)
      p.sink(SlotDecode{p.slot_utc, p.time_ms, h.snr, h.dt, h.freq, std::move(h.text), p.band, p.dial_khz,
                        p.ft4 ? "FT4" : "FT8", h.ap});
  }
}

void run_wspr_slot_decode(WsprPass& p) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<WsprHit> hits;
  try {
    hits = p.decoder->decode_wspr(p.samples, p.rate, 1500.0f);
  } catch (const std::exception& e) {
    core::log::warn(kLog, "wspr slot {}: decoder failed: {}", p.slot_utc, e.what());
  }
  core::log::info(kLog, "wspr slot {}: {} decodes in {}", p.slot_utc, hits.size(),
            duration_text(std::chrono::steady_clock::now() - t0));
  for (auto& h : hits) {
    if (p.sink)
      p.sink(SlotDecode{p.slot_utc, p.time_ms, h.snr, h.dt, h.freq,
                        h.call + " " + h.locator + " " + std::to_string(h.power_dbm) + " dBm", p.band, p.dial_khz,
                        "WSPR"});
  }
}

void start_ftx_pass(ReceiveChain& c, std::vector<float> samples, bool final, double slot_start,
                    std::shared_ptr<SlotTexts> texts) {
  // Less than half a slot cannot hold a whole signal.
  if (static_cast<double>(samples.size()) <= static_cast<double>(c.rate) * c.slot_len * 0.5) return;
  auto p = std::make_shared<FtxPass>();
  p->samples = std::move(samples);
  p->rate = c.rate;
  p->ft4 = c.ft4;
  p->final = final;
  p->slot_utc = utc_hhmmss(slot_start);
  p->time_ms = utc_day_ms(slot_start);
  p->band = band_of(c.freq_khz);
  p->dial_khz = c.freq_khz;
  p->texts = std::move(texts);
  p->sink = c.sink;
  p->decoder = c.slot_decoder ? c.slot_decoder : default_slot_decoder();
  p->my_call = c.my_call;
  p->calls = c.calls;
  ftx_lane().submit([p] { run_ftx_slot_decode(*p); }, final);
}

void realign_ftx(ReceiveChain& c, double now) {
  c.slot_start = std::floor(now / c.slot_len) * c.slot_len;
  c.slot_samples.clear();
  c.early_done = false;
  c.slot_texts = std::make_shared<SlotTexts>();
}

void tick_wspr(ReceiveChain& c, double now) {
  const double w = std::floor(wall_seconds() / 120.0) * 120.0;
  if (w != c.wspr_slot_start) {
    c.wspr_slot_start = w;
    c.wspr_samples.clear();
  }
  if (!decoder_rate_usable(c.rate) || !(now - c.wspr_slot_start >= 114.0) || c.wspr_slot_start == c.wspr_last_slot ||
      static_cast<double>(c.wspr_samples.size()) <= 100.0 * c.rate)
    return;
  c.wspr_last_slot = c.wspr_slot_start;
  auto p = std::make_shared<WsprPass>();
  p->samples = std::move(c.wspr_samples);
  c.wspr_samples = {};
  p->rate = c.rate;
  p->slot_utc = utc_hhmmss(c.wspr_slot_start);
  p->time_ms = utc_day_ms(c.wspr_slot_start);
  p->band = band_of(c.freq_khz);
  p->dial_khz = c.freq_khz;
  p->sink = c.sink;
  p->decoder = c.slot_decoder ? c.slot_decoder : default_slot_decoder();
  wspr_lane().submit([p] { run_wspr_slot_decode(*p); }, true);
}

// --- decoder slots ------------------------------------------------------------

// More than 0.5 % away from the rate a decoder was built for.
bool rate_moved(uint32_t r, uint32_t built) { return (r > built ? r - built : built - r) > r / 200; }

void drop_slots(ReceiveChain& c) {
  c.classifier.reset();
  c.cw.reset();
  c.rtty.reset();
  c.psk31.reset();
  c.sstv.reset();
  c.aprs.reset();
  c.fax.reset();
  c.msk144.reset();
}

// The decoders `name` asks for, built for the chain's rate, replacing the old
// ones; the classifier is left alone.
void build_named_slots(ReceiveChain& c, const std::string& name) {
  if (!decoder_rate_usable(c.rate)) {
    drop_slots(c);
    c.slots_parked = true;
    return;
  }
  auto& f = *c.block_decoders;
  c.sstv = name == "sstv" ? f.sstv(c.rate) : nullptr;
  c.aprs = name == "aprs" ? f.aprs(c.rate) : nullptr;
  c.fax = name == "fax" ? f.fax(c.rate) : nullptr;
  auto t = f.text(name, c.rate, c.lo_cut, c.hi_cut, c.rtty_baud, c.rtty_shift);
  c.cw = std::move(t.cw);
  c.rtty = std::move(t.rtty);
  c.psk31 = std::move(t.psk31);
  c.decoder_rate = c.rate;
  c.msk144.reset();
  c.slots_parked = false;
}

void emit(ReceiveChain& c, std::string_view name, const Json& payload) {
  if (c.emitter) c.emitter(name, payload);
}

Json picture_value(const PictureEvent& e) {
  if (const auto* s = std::get_if<PictureStart>(&e))
    return Json{{"kind", "start"}, {"mode", s->mode}, {"width", s->width}, {"height", s->height}};
  if (const auto* l = std::get_if<PictureLine>(&e))
    return Json{{"kind", "line"}, {"mode", l->mode}, {"width", l->width}, {"height", l->height},
                {"y", l->y},      {"rgb", core::base64_encode(l->rgb)}};
  const auto& d = std::get<PictureDone>(e);
  return Json{{"kind", "done"}, {"mode", d.mode}, {"lines", d.lines}};
}

std::string aprs_log_line(const codecs::AprsPacket& p) {
  std::string path;
  for (const auto& h : p.path) path += (path.empty() ? "" : ",") + h;
  const std::string lat = p.lat ? fmt::format("{:.4f}", *p.lat) : "";
  std::string line = fmt::format("aprs: {} > {} via {} {} {} {}", p.src, p.dst, path, p.kind, lat, p.comment);
  // Texts from the air must not forge or break log lines.
  for (char& ch : line)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
  return latin1_to_utf8(line);
}

void run_text_decoder(ReceiveChain& c, std::span<const float> samples) {
  const uint32_t r = c.rate;
  if (c.decoder_rate != r && (c.cw || c.rtty || c.psk31)) {
    auto t = c.block_decoders->text(c.decoder, r, c.lo_cut, c.hi_cut, c.rtty_baud, c.rtty_shift);
    c.cw = std::move(t.cw);
    c.rtty = std::move(t.rtty);
    c.psk31 = std::move(t.psk31);
    c.decoder_rate = r;
  }
  TextSlot* d = c.cw ? c.cw.get() : c.rtty ? c.rtty.get() : c.psk31.get();
  if (!d) return;
  const char* label = c.cw ? "CW" : c.rtty ? "RTTY" : "PSK31";
  auto hit = d->decode(samples);
  if (!hit || hit->text.empty()) return;
  emit(c, "rx:text",
       Json{{"mode", label}, {"text", core::text::sanitize_utf8(hit->text)}, {"freq", core::json::f32(hit->freq)},
            {"band", band_of(c.freq_khz)}, {"dial_khz", c.freq_khz}});
}

void run_msk144(ReceiveChain& c, std::span<const float> samples) {
  const uint32_t r = c.rate;
  if (!c.msk144 || rate_moved(r, c.msk144->rate())) c.msk144 = c.block_decoders->msk144(r, 1500.0f, 100.0f, c.calls);
  if (!c.msk144) return;
  for (auto& h : c.msk144->decode(samples)) {
    core::log::info(kLog, "msk144: {} snr {} t {:.1f} f {:.0f}", h.text, h.snr, h.dt, h.freq);
    const double now = wall_seconds();
    if (c.sink)
      c.sink(SlotDecode{utc_hhmmss(now), utc_day_ms(now), h.snr, h.dt, h.freq, std::move(h.text),
                        band_of(c.freq_khz), c.freq_khz, "MSK144"});
  }
}

template <class Slot, class Build>
void follow_rate(std::unique_ptr<Slot>& slot, uint32_t r, Build&& build) {
  if (slot && rate_moved(r, slot->rate())) slot = build(r);
}

void run_block_decoders(ReceiveChain& c, std::span<const float> samples) {
  const uint32_t r = c.rate;
  if (!decoder_rate_usable(r)) {
    if (!c.slots_parked) {
      drop_slots(c);
      c.slots_parked = true;
    }
    return;
  }
  if (!c.block_decoders) return;
  auto& f = *c.block_decoders;
  if (c.slots_parked) build_named_slots(c, c.decoder);

  if (!c.classifier || c.classifier->rate() != r) c.classifier = f.classifier(r);
  if (c.classifier) {
    c.classifier->push(samples);
    if (auto v = c.classifier->result(c.mode, c.lo_cut, c.hi_cut)) emit(c, "rx:detect", *v);
  }

  run_text_decoder(c, samples);
  if (c.decoder == "msk144") run_msk144(c, samples);

  follow_rate(c.aprs, r, [&](uint32_t x) { return f.aprs(x); });
  if (c.aprs) {
    for (const auto& p : c.aprs->decode(samples)) {
      core::log::info(kLog, "{}", aprs_log_line(p));
      emit(c, "rx:aprs", aprs_packet_to_value(p));
    }
  }

  follow_rate(c.fax, r, [&](uint32_t x) { return f.fax(x); });
  if (c.fax) {
    for (const auto& e : c.fax->decode(samples)) {
      if (const auto* s = std::get_if<PictureStart>(&e))
        core::log::info(kLog, "fax: picture start {}x{}", s->width, s->height);
      else if (const auto* d = std::get_if<PictureDone>(&e))
        core::log::info(kLog, "fax: picture done, {} lines", d->lines);
      emit(c, "rx:sstv", picture_value(e));
    }
  }

  follow_rate(c.sstv, r, [&](uint32_t x) { return f.sstv(x); });
  if (c.sstv)
    for (const auto& e : c.sstv->decode(samples)) emit(c, "rx:sstv", picture_value(e));
}

}  // namespace

std::shared_ptr<SlotDecoder> default_slot_decoder() { return codec_slot_decoder(); }

ReceiveChain new_receive_chain(EventEmitter emitter, StatusHandle status, const StartParams& params,
                               DecodeSink sink, PlaybackHandle playback, std::shared_ptr<SlotDecoder> decoder,
                               std::shared_ptr<BlockDecoders> blocks, std::shared_ptr<codecs::ftx::CallTable> calls) {
  ReceiveChain c;
  c.freq_khz = params.freq_khz;
  c.mode = params.mode;
  c.lo_cut = params.lo_cut;
  c.hi_cut = params.hi_cut;
  c.decoder = params.decoder;
  c.audio = params.audio;
  c.ft8 = params.ft8;
  c.ft4 = params.ft4;
  c.my_call = params.my_call;
  c.slot_len = c.ft4 ? 7.5 : 15.0;
  const double now = wall_seconds();
  c.slot_start = std::floor(now / c.slot_len) * c.slot_len;
  c.slot_samples.reserve(kSlotReserve);
  c.slot_texts = std::make_shared<SlotTexts>();
  c.wspr_slot_start = std::floor(now / 120.0) * 120.0;
  c.status_clock = quorin::core::clock().now();
  c.emitter = std::move(emitter);
  c.status = std::move(status);
  c.sink = std::move(sink);
  c.playback = std::move(playback);
  // Every chain's audio is offered to the paired phones that asked for it.
  c.remote_audio = remote::push_remote_audio;
  c.slot_decoder = decoder ? std::move(decoder) : default_slot_decoder();
  // Every decoder starts at 12000 Hz, whatever the source's rate will be.
  c.block_decoders = blocks ? std::move(blocks) : default_block_decoders();
  c.calls = calls ? std::move(calls) : std::make_shared<codecs::ftx::CallTable>();
  c.classifier = c.block_decoders->classifier(c.rate);
  build_named_slots(c, c.decoder);
  return c;
}

void set_chain_rate(ReceiveChain& c, uint32_t rate) {
  c.rate = rate;
  with_status(c.status, [&](RxStatus& s) { s.sample_rate = rate; });
}

void apply_radio_cmd(ReceiveChain& c, const RadioCmd& cmd) {
  if (const auto* t = std::get_if<Tune>(&cmd)) {
    c.freq_khz = t->freq_khz;
    c.mode = t->mode;
    c.lo_cut = t->lo_cut;
    c.hi_cut = t->hi_cut;
    c.slot_samples.clear();
    if (c.classifier) c.classifier->reset();
    with_status(c.status, [&](RxStatus& s) {
      s.freq_khz = c.freq_khz;
      s.mode = c.mode;
      s.lo_cut = c.lo_cut;
      s.hi_cut = c.hi_cut;
    });
  } else if (const auto* a = std::get_if<Audio>(&cmd)) {
    c.audio = a->on;
    with_status(c.status, [&](RxStatus& s) { s.audio = a->on; });
  } else if (const auto* f = std::get_if<Ft8>(&cmd)) {
    c.ft8 = f->on;
    c.ft4 = f->ft4;
    c.slot_len = f->ft4 ? 7.5 : 15.0;
    c.slot_start = std::floor(wall_seconds() / c.slot_len) * c.slot_len;
    c.slot_samples.clear();
    with_status(c.status, [&](RxStatus& s) { s.ft8 = f->on; });
  } else if (const auto* d = std::get_if<Decoder>(&cmd)) {
    c.rtty_baud = d->rtty_baud.value_or(45.45f);
    c.rtty_shift = d->rtty_shift.value_or(170.0f);
    build_named_slots(c, d->name);
    c.decoder = d->name;
    with_status(c.status, [&](RxStatus& s) { s.decoder = d->name; });
  }
}

void process_audio_block(ReceiveChain& c, std::span<const float> samples, bool has_level, float level_db) {
  const size_t n = samples.size();
  const uint32_t r = c.rate;
  if (!c.started) {
    c.started = true;
    with_status(c.status, [](RxStatus& s) { s.message = "receiving"; });
  }
  // At a rate no decoder takes, nothing is collected for the slot passes.
  const bool usable = decoder_rate_usable(r);
  if (c.ft8 && usable) {
    c.slot_samples.insert(c.slot_samples.end(), samples.begin(), samples.end());
    const size_t m = slot_len_samples(c.slot_len, r);
    bound_buffer(c.slot_samples, 2 * m, m);
  }
  if (c.decoder == "wspr" && usable) {
    c.wspr_samples.insert(c.wspr_samples.end(), samples.begin(), samples.end());
    const size_t m = slot_len_samples(120.0, r);
    bound_buffer(c.wspr_samples, m, m);
  }
  run_block_decoders(c, samples);
  if (c.remote_audio) c.remote_audio(r, samples);
  bool ptt = false;
  with_status(c.status, [&](RxStatus& s) { ptt = s.ptt; });
  if (c.audio) {
    std::vector<float> silence;
    std::span<const float> out = samples;
    if (ptt) {
      silence.assign(n, 0.0f);
      out = silence;
    }
    if (c.playback) {
      c.playback->push_block(r, out);
    } else {
      core::Bytes pcm(2 * n);
      for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(core::saturate_cast<int16_t>(static_cast<double>(out[i]) * 32767.0));
        pcm[2 * i] = static_cast<uint8_t>(v & 0xff);
        pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      if (c.emitter) c.emitter("rx:audio", Json{{"rate", r}, {"pcm", core::base64_encode(pcm)}});
    }
  }
  if (has_level) with_status(c.status, [&](RxStatus& s) { s.smeter_db = level_db; });
}

void tick_receive_chain(ReceiveChain& c) {
  const double now = wall_seconds();
  const double diff = now - c.slot_start;

  const auto mono = quorin::core::clock().now();
  if (mono - c.status_clock > std::chrono::milliseconds(500)) {
    c.status_clock = mono;
    std::optional<Json> payload;
    with_status(c.status, [&](RxStatus& s) {
      s.slot_sec = c.ft8 ? static_cast<float>(diff) : 0.0f;
      payload = rx_status_to_value(s);
    });
    // Emitted after the lock is gone: the emitter's own paths may take it.
    if (payload && c.emitter) c.emitter("rx:status", *payload);
  }

  if (c.decoder == "wspr") tick_wspr(c, now);

  if (!c.ft8 || std::isnan(diff) || !decoder_rate_usable(c.rate)) return;
  // A wall clock that stepped back (beyond the -0.3 s a final pass before the
  // boundary leaves) or far forward no longer matches the collected samples.
  if (diff < -1.0 || diff >= 2.0 * c.slot_len) {
    core::log::debug(kLog, "wall clock stepped by {:.1f} s: slot re-aligned", diff);
    realign_ftx(c, now);
    return;
  }
  const double early_at = c.slot_len - (c.ft4 ? 1.0 : 1.3);
  const double final_at = c.slot_len - 0.3;
  const size_t m = slot_len_samples(c.slot_len, c.rate);
  const bool early = !c.early_done && diff >= early_at && diff < final_at;
  const bool final = !early && diff >= final_at;
  if (early) {
    c.early_done = true;
    std::vector<float> pass;
    if (c.slot_samples.size() > m) {
      pass.assign(c.slot_samples.end() - static_cast<std::ptrdiff_t>(m), c.slot_samples.end());
    } else {
      pass = c.slot_samples;
      pass.resize(m, 0.0f);
    }
    start_ftx_pass(c, std::move(pass), false, c.slot_start, c.slot_texts);
  } else if (final) {
    std::vector<float> pass;
    if (c.slot_samples.size() > m)
      pass.assign(c.slot_samples.end() - static_cast<std::ptrdiff_t>(m), c.slot_samples.end());
    else
      pass = std::move(c.slot_samples);
    c.slot_samples.clear();
    // Room for the next slot at this rate, so a 48 kHz source does not grow it step by step.
    c.slot_samples.reserve(std::max(kSlotReserve, slot_len_samples(c.slot_len + 1.0, c.rate)));
    const double collected = c.slot_start;
    // Before the boundary the next slot is the coming one.
    c.slot_start = std::floor(wall_seconds() / c.slot_len) * c.slot_len + (diff < c.slot_len ? c.slot_len : 0.0);
    c.early_done = false;
    // The pass keeps the old set, so a late early pass of the same slot
    // still sees what the final pass reported.
    auto texts = std::exchange(c.slot_texts, std::make_shared<SlotTexts>());
    start_ftx_pass(c, std::move(pass), true, collected, std::move(texts));
  }
}

SlotWorkStats slot_work_stats() {
  auto a = ftx_lane().stats();
  auto b = wspr_lane().stats();
  return {a.started + b.started, a.dropped + b.dropped, a.replaced + b.replaced};
}

bool wait_slot_decodes_idle(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (!ftx_lane().wait_idle(timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return wspr_lane().wait_idle(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace quorin::receiver
