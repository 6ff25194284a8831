/*
 * Implements one CatEngine per CAT family and the free functions that pick an engine from the
 * link's family. Each probe identifies a radio on a fresh link and fills in its name, frequency
 * and family details. After that, poll refreshes frequency and mode, while write_mode and key send
 * commands. The engines hold no state beyond a dialect: what they learn (no_data_mode,
 * md6_is_data, the CI-V address, poll_count) lives on the CatLink and is read back on later calls.
 * poll_rig, set_rig_mode and set_ptt add the gone check, the mode cache and the PTT counter around
 * the engines.
 */
#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "rig/civ.hpp"
#include "rig/engine.hpp"
#include "rig/models.hpp"
#include "rig/modes.hpp"
#include "rig/rigctld.hpp"
#include "rig/semicolon.hpp"
#include "rig/yaesu_bin.hpp"

namespace quorin::rig {
namespace {

// Log channel for the FT-817 noise report and the no-CAT-PTT warning.
constexpr const char* kLog = "quorin_lib::rig";

// Keeps only ASCII digits, in order. An ID answer such as "ID019" gives "019", and the probe
// chooses the dialect from that count.
std::string digits_of(std::string_view s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

// Formats bytes as two-digit lowercase hex for the log. {0x01, 0xAB} gives "[01, ab]" and an empty
// buffer gives "[]".
std::string lower_hex_list(const Bytes& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02x}", i ? ", " : "", b[i]);
  return out + "]";
}

// Throws the shared PTT-not-confirmed error. The detail is appended verbatim, for example " (RPRT
// -1)" from rigctld.
[[noreturn]] void unconfirmed(const CatLink& link, bool on, const std::string& detail = {}) {
  throw core::Error(link.name + ": the radio did not confirm PTT " + (on ? "on" : "off") + detail);
}

// ---------------------------------------------------------------- Icom CI-V

class IcomEngine final : public CatEngine {
 public:
  // A failed frequency or mode request leaves the old value. freq_hz survives from the probe or
  // earlier polls, so the final throw fires only for a link that never learned a frequency.
  void poll(CatLink& link) const override {
    const auto t = link.timings.poll;
    if (auto f = civ_exchange(link, {0x03}, t); f && f->data.size() >= 4) {
      // The radio's answer is not range-checked by the radio: a digit that is
      // no digit, or a value outside the bands, is not a frequency.
      if (auto hz = civ_bcd_value(f->data); hz && plausible_hz(*hz)) {
        link.civ_freq_bytes = f->data.size();
        store_reported_frequency(link, *hz);
      }
    }
    std::optional<std::string> name;
    if (auto m = civ_exchange(link, {0x04}, t); m && !m->data.empty()) name = icom_mode_name(m->data[0]);
    // The data flag is asked only on counts 0, 4, 8 and so on; the polls in between reuse the data
    // state of the current mode. The first unanswered data query sets no_data_mode, after which
    // the flag is never asked again and stays false.
    const uint32_t count = link.poll_count++;
    bool data = false;
    if (!link.no_data_mode) {
      if (count % 4 != 0) {
        data = is_data_mode(link.mode);
      } else if (auto d = civ_exchange(link, {0x1A, 0x06}, t); d && !d->data.empty()) {
        data = d->data[0] != 0;
      } else {
        link.no_data_mode = true;
      }
    }
    if (name) set_reported_mode(link, apply_data_flag(*name, data));
    if (link.freq_hz == 0) throw core::Error(link.name + ": no answer to the frequency request");
  }

  void write_mode(CatLink& link, const std::string& mode) const override {
    const auto t = link.timings.poll;
    // The mode-set reply is ignored. Only a failed data-flag write marks no_data_mode, and from
    // then on only the mode is written.
    civ_exchange(link, {0x06, icom_mode_byte(mode), 0x01}, t);
    if (!link.no_data_mode && !civ_exchange(link, {0x1A, 0x06, uint8_t(is_data_mode(mode) ? 1 : 0), 0x01}, t))
      link.no_data_mode = true;
  }

  void key(CatLink& link, bool on) const override {
    // A refusal (NG) or silence means the radio did not key or unkey.
    if (!civ_exchange(link, {0x1C, 0x00, uint8_t(on ? 1 : 0)}, link.timings.poll)) unconfirmed(link, on);
  }

  // The configured or last address is tried first. Only when that fails and no address is set does
  // the probe walk civ_scan_addresses with the scan timing, resetting the address to 0 if nothing
  // answered. A reply needs 4 to 6 data bytes holding a plausible BCD value, and the address is
  // then taken from the responder. The link counts as a receiver when its name contains "IC-R" or
  // when the radio ignores the 0x1C 0x00 request that key also uses.
  bool probe(CatLink& link) const override {
    const auto& t = link.timings;
    auto a = civ_exchange(link, {0x03}, t.probe);
    if (!a && link.civ_address == 0) {
      for (uint8_t addr : civ_scan_addresses()) {
        link.civ_address = addr;
        if ((a = civ_exchange(link, {0x03}, t.civ_scan))) break;
      }
      if (!a) link.civ_address = 0;
    }
    if (!a || a->data.size() < 4 || a->data.size() > 6) return false;
    auto hz = civ_bcd_value(a->data);
    if (!hz || !plausible_hz(*hz)) return false;
    link.civ_address = a->from;
    link.name = icom_model_name(a->from);
    link.freq_hz = *hz;
    rig_dial_hz().store(*hz);
    link.receiver = link.name.find("IC-R") != std::string::npos || !civ_exchange(link, {0x1C, 0x00}, t.probe);
    return true;
  }
};

// ------------------------------------------------- ";" commands, two dialects

struct SemicolonDialect {
  // Chooses the mode table in poll and write_mode. Yaesu uses one mode character; Kenwood uses one
  // digit plus the separate DA data flag.
  CatFamily family;
  // In both dialects the last character of the mode answer is read as the mode code.
  const char* mode_query;
  const char* key_on;
  const char* key_off;
};

constexpr SemicolonDialect kKenwoodDialect{CatFamily::Kenwood, "MD", "TX;", "RX;"};
constexpr SemicolonDialect kYaesuDialect{CatFamily::Yaesu, "MD0", "TX1;", "TX0;"};

class SemicolonEngine final : public CatEngine {
 public:
  explicit SemicolonEngine(const SemicolonDialect& d) : d_(d) {}

  // FA's first two characters are skipped before the digits are read. Kenwood mode has three
  // cases. With md6_is_data, code '6' reads as DATA-U. Otherwise DA is asked unless no_data_mode
  // is set, and a missing DA answer sets it. An answer of two characters or fewer reads as "?".
  void poll(CatLink& link) const override {
    const auto& t = link.timings;
    if (auto fa = semicolon_exchange(link, "FA", t.poll)) {
      uint64_t hz = answer_digits_value(std::string_view(*fa).substr(2));
      if (plausible_hz(hz)) store_reported_frequency(link, hz);
    }
    if (auto md = semicolon_exchange(link, d_.mode_query, t.poll)) {
      const char c = md->back();
      if (d_.family == CatFamily::Yaesu) {
        set_reported_mode(link, yaesu_mode_name(c));
      } else if (link.md6_is_data && c == '6') {
        set_reported_mode(link, "DATA-U");
      } else {
        bool data = false;
        if (!link.no_data_mode && !link.md6_is_data) {
          if (auto da = semicolon_exchange(link, "DA", t.data_query)) data = da->back() == '1';
          else link.no_data_mode = true;
        }
        set_reported_mode(link, apply_data_flag(md->size() > 2 ? kenwood_mode_name(c) : "?", data));
      }
    }
    if (link.freq_hz == 0) throw core::Error(link.name + ": no answer to FA");
  }

  // With md6_is_data, every data mode is sent as "MD6;DT0;". A plain Kenwood gets the MD digit and
  // then DA1 or DA0 unless no_data_mode is set. For example, DATA-U reaches digit '2' through the
  // table fallback.
  void write_mode(CatLink& link, const std::string& mode) const override {
    if (d_.family == CatFamily::Yaesu) {
      cat_write(link, fmt::format("MD0{};", yaesu_mode_char(mode)));
    } else if (link.md6_is_data) {
      cat_write(link, is_data_mode(mode) ? std::string("MD6;DT0;") : fmt::format("MD{};", kenwood_mode_digit(mode)));
    } else {
      cat_write(link, fmt::format("MD{};", kenwood_mode_digit(mode)));
      if (!link.no_data_mode) cat_write(link, is_data_mode(mode) ? "DA1;" : "DA0;");
    }
  }

  // Nothing is read back, so set_ptt records the new state as soon as cat_write returns.
  void key(CatLink& link, bool on) const override { cat_write(link, on ? d_.key_on : d_.key_off); }

  // One probe for both dialects: the length of the ID decides.
  bool probe(CatLink& link) const override {
    const auto& t = link.timings;
    // A lone ";" is sent first and its write error is ignored. Answers arriving within clear_wait
    // are then read and dropped, so leftovers do not mix with the ID answer.
    try {
      cat_write(link, ";");
    } catch (const core::Error&) {
    }
    read_semicolon_answers(link, t.clear_wait);
    auto id = semicolon_exchange(link, "ID", t.probe);
    if (!id) return false;
    const std::string digits = digits_of(*id);
    // Three digits mean Kenwood, four mean Yaesu, and any other count fails. The probe sets
    // link.family itself, so either instance can identify both dialects. ID 017 is also asked
    // "K3"; an answer starting with "K3" renames the link and turns on md6_is_data.
    if (digits.size() == 3) {
      link.family = CatFamily::Kenwood;
      link.name = kenwood_model_name(digits);
      if (digits == "017") {
        if (auto k3 = semicolon_exchange(link, "K3", t.probe); k3 && k3->starts_with("K3")) {
          link.name = kElecraftName;
          link.md6_is_data = true;
        }
      }
    } else if (digits.size() == 4) {
      link.family = CatFamily::Yaesu;
      link.name = yaesu_model_name(digits);
    } else {
      return false;
    }
    auto fa = semicolon_exchange(link, "FA", t.probe);
    if (!fa) return false;
    size_t n = 0;
    const uint64_t hz = answer_digits_value(*fa, &n);
    // On top of plausible_hz, the ceiling is 1.3 GHz for Kenwood and 470 MHz for Yaesu.
    const uint64_t limit = link.family == CatFamily::Kenwood ? 1'300'000'000 : 470'000'000;
    if (!plausible_hz(hz) || hz > limit) return false;
    // The count reported in n is held between 8 and 11: 5 is stored as 8, and 12 as 11.
    link.fa_digits = std::clamp<size_t>(n, 8, 11);
    link.freq_hz = hz;
    rig_dial_hz().store(hz);
    return true;
  }

 private:
  SemicolonDialect d_;
};

// ------------------------------------------------------- FT-817 family

constexpr YaesuCommand kFt817Read{0, 0, 0, 0, 0x03};

// Uses five-byte binary commands. The read answer is five bytes, with the mode code in the fifth.
class Ft817Engine final : public CatEngine {
 public:
  // The mode is set from every answer, even when the frequency is rejected. This error carries no
  // link name.
  void poll(CatLink& link) const override {
    if (auto a = yaesu_bin_exchange(link, kFt817Read, 5, link.timings.poll)) {
      // No range check from the radio: noise must not tune the receiver.
      if (auto hz = ft817_frequency(*a); hz && plausible_hz(*hz)) store_reported_frequency(link, *hz);
      set_reported_mode(link, ft817_mode_name((*a)[4]));
    }
    if (link.freq_hz == 0) throw core::Error("the Yaesu did not answer");
  }

  // The pause blocks the calling thread after each mode write.
  void write_mode(CatLink& link, const std::string& mode) const override {
    cat_write(link, YaesuCommand{ft817_mode_code(mode), 0, 0, 0, 0x07});
    std::this_thread::sleep_for(link.timings.ft817_mode_pause);
  }

  // 0x08 keys and 0x88 unkeys. Nothing is read back, so a completed write counts as success.
  void key(CatLink& link, bool on) const override { cat_write(link, YaesuCommand{0, 0, 0, 0, uint8_t(on ? 0x08 : 0x88)}); }

  // Both reads must be byte-identical, with a frequency from kMinHz to 470 MHz and a known mode
  // code. A differing second answer is logged as noise. The mode is stored directly on the link,
  // not through set_reported_mode.
  bool probe(CatLink& link) const override {
    const auto t = link.timings.probe;
    auto first = yaesu_bin_exchange(link, kFt817Read, 5, t);
    if (!first) return false;
    auto hz = ft817_frequency(*first);
    if (!hz || *hz < kMinHz || *hz > 470'000'000 || !ft817_mode_known((*first)[4])) return false;
    auto second = yaesu_bin_exchange(link, kFt817Read, 5, t);
    if (!second) return false;
    if (*second != *first) {
      core::log::info(kLog, "rig: an old-Yaesu answer that does not repeat ({} / {}): noise, not a radio",
                      lower_hex_list(*first), lower_hex_list(*second));
      return false;
    }
    link.name = kFt817Name;
    link.freq_hz = *hz;
    rig_dial_hz().store(*hz);
    link.mode = ft817_mode_name((*first)[4]);
    return true;
  }
};

// ------------------------------------------------------- vintage Yaesu

class VintageEngine final : public CatEngine {
 public:
  // The model's row supplies the answer length and chooses the slow or normal wait. A "?" mode
  // from the parser keeps the old mode.
  void poll(CatLink& link) const override {
    const auto& row = vintage_model_row(link.vintage_model);
    const auto wait = row.slow ? link.timings.vintage_slow_poll : link.timings.vintage_poll;
    if (auto block = yaesu_bin_exchange(link, YaesuCommand{0, 0, 0, 2, 0x10}, row.status_length, wait)) {
      if (auto st = parse_vintage_status(link.vintage_model, *block)) {
        if (plausible_hz(st->first)) store_reported_frequency(link, st->first);
        if (st->second != "?") set_reported_mode(link, st->second);
      }
    }
    if (link.freq_hz == 0) throw core::Error("the Yaesu did not answer");
  }

  // The mode code depends on the model, and the write is followed by vintage_mode_pause on the
  // calling thread.
  void write_mode(CatLink& link, const std::string& mode) const override {
    cat_write(link, YaesuCommand{0, 0, 0, vintage_mode_code(link.vintage_model, mode), 0x0C});
    std::this_thread::sleep_for(link.timings.vintage_mode_pause);
  }

  // For a model without CAT PTT, a release returns quietly, while a key request is logged and
  // thrown. In both cases set_ptt leaves link.ptt unchanged.
  void key(CatLink& link, bool on) const override {
    if (!vintage_model_row(link.vintage_model).cat_ptt) {
      // The radio ignores the command: reporting success would leave the
      // user believing it transmits. Releasing is harmless.
      if (!on) return;
      core::log::warn(kLog, "{}", kFt757NoCatPtt);
      throw core::Error(kFt757NoCatPtt);
    }
    cat_write(link, YaesuCommand{0, 0, 0, uint8_t(on ? 1 : 0), 0x0F});
  }

  bool probe(CatLink& link) const override { return read_vintage_status(link); }
};

// ------------------------------------------------------- rigctld

class RigctldEngine final : public CatEngine {
 public:
  // Unlike the other engines, a failed frequency read throws even when the link already knows a
  // frequency. An incomplete or empty mode reply only keeps the old mode. For example, a reply
  // line "abc" throws with ["abc"] appended.
  void poll(CatLink& link) const override {
    const auto t = link.timings.rigctld;
    auto f = rigctld_reply(link, "f", 1, t);
    if (!f.complete) throw core::Error("rigctld: no answer to f");
    std::optional<uint64_t> hz;
    if (!f.lines.empty()) hz = plain_decimal(f.lines[0]);
    if (!hz || !plausible_hz(*hz)) throw core::Error("rigctld: odd frequency answer " + quoted_list(f.lines));
    store_reported_frequency(link, *hz);
    auto m = rigctld_reply(link, "m", 2, t);
    if (m.complete && !m.lines.empty()) set_reported_mode(link, radio_mode_from_rigctld(core::text::trim(m.lines[0])));
  }

  void write_mode(CatLink& link, const std::string& mode) const override {
    // The reply is ignored, so a refused mode change is not reported.
    rigctld_reply(link, "M " + rigctld_mode_word(mode) + " 0", 0, link.timings.rigctld);
  }

  // Only a status of exactly "RPRT 0" confirms. Any other status is appended in parentheses, and a
  // missing status adds nothing.
  void key(CatLink& link, bool on) const override {
    auto r = rigctld_reply(link, on ? "T 1" : "T 0", 0, link.timings.rigctld);
    if (r.status == "RPRT 0") return;
    unconfirmed(link, on, r.status ? " (" + *r.status + ")" : std::string());
  }

  bool probe(CatLink&) const override { return false; }  // reached by name only

 private:
  // Accepts an optional leading '+' followed only by ASCII digits. The check before each step
  // rejects values above UINT64_MAX. "+14074000" gives 14074000, while "" or "14074000.0" give
  // nullopt.
  static std::optional<uint64_t> plain_decimal(const std::string& line) {
    std::string_view s = line;
    if (s.starts_with("+")) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  }
  // Each line is quoted, with quotes and backslashes escaped, so a line a"b appears as "a\"b".
  static std::string quoted_list(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); ++i) {
      out += i ? ", \"" : "\"";
      for (char c : lines[i]) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    return out + "]";
  }
};

// ------------------------------------------------------- online band

class AirEngine final : public CatEngine {
 public:
  // There is nothing to poll; the link's frequency is left as it is.
  void poll(CatLink&) const override {}
  // Does nothing without an air transport. The tune request carries the frequency in kHz, so
  // 14074000 Hz is sent as 14074.0.
  void write_mode(CatLink& link, const std::string& mode) const override {
    if (auto* air = link.transport.air()) air->send_tune(static_cast<double>(link.freq_hz) / 1000.0, mode);
  }
  void key(CatLink& link, bool on) const override {
    if (auto* air = link.transport.air()) air->set_ptt(on);
  }
  bool probe(CatLink&) const override { return false; }
};

// One shared const engine per family. The Kenwood and Yaesu entries are the same class with
// different dialects.
const IcomEngine kIcom;
const SemicolonEngine kKenwood(kKenwoodDialect);
const SemicolonEngine kYaesu(kYaesuDialect);
const Ft817Engine kFt817;
const VintageEngine kVintage;
const RigctldEngine kRigctld;
const AirEngine kAir;

// Guards only g_counter; the counter itself runs after the lock is released.
std::mutex g_counter_mu;
PttCounter g_counter;

// The counter is copied under the lock and called outside it. A counter that calls set_ptt_counter
// therefore does not deadlock, and a replacement does not destroy the running copy.
void count_ptt_change(bool on, bool ok) {
  PttCounter c;
  {
    std::lock_guard g(g_counter_mu);
    c = g_counter;
  }
  if (c) c(on, ok);
}

}  // namespace

// A value outside the enumeration falls back to the air engine.
const CatEngine& engine_for(CatFamily f) {
  switch (f) {
    case CatFamily::Icom: return kIcom;
    case CatFamily::Kenwood: return kKenwood;
    case CatFamily::Yaesu: return kYaesu;
    case CatFamily::YaesuOld: return kFt817;
    case CatFamily::YaesuVintage: return kVintage;
    case CatFamily::Rigctld: return kRigctld;
    case CatFamily::Air: return kAir;
  }
  return kAir;
}

// The gone flag is checked before the poll, after a failed poll and after a successful one. A
// hang-up noticed during the poll is therefore reported as the gone error.
void poll_rig(CatLink& link) {
  auto gone = [&] { return core::Error(link.name + ": the connection to the radio is gone"); };
  if (link.gone) throw gone();
  try {
    engine_for(link.family).poll(link);
  } catch (const core::Error&) {
    if (link.gone) throw gone();
    throw;
  }
  if (link.gone) throw gone();
}

// want_data is dropped once the link has no_data_mode. The write is skipped only when the name
// equals link.mode and nothing is pending; otherwise pending_mode records the name and the clock
// time. For example, "nbfm" with data gives "DATA-FM".
void set_rig_mode(CatLink& link, const std::string& receive_mode, bool want_data) {
  std::string name = radio_mode_for_receive_mode(receive_mode, want_data && !link.no_data_mode);
  if (name == link.mode && !link.pending_mode) return;
  engine_for(link.family).write_mode(link, name);
  link.mode = name;
  link.pending_mode = std::make_pair(name, core::clock().now());
}

// "none" and "vox" only record the state. "rts" and "dtr" drive a modem line and fail without a
// serial transport or when the line call fails. Anything else goes to the engine's key. The
// counter hears once per call, with false when a core::Error is rethrown.
void set_ptt(CatLink& link, bool on, const std::string& ptt) {
  try {
    if (ptt == "none" || ptt == "vox") {
      link.ptt = on;
    } else if (ptt == "rts" || ptt == "dtr") {
      const char* line = ptt == "rts" ? "RTS" : "DTR";
      auto* port = link.transport.serial();
      if (!port) throw core::Error(fmt::format("PTT by {} needs a serial port", line));
      if (!(ptt == "rts" ? port->set_rts(on) : port->set_dtr(on)))
        throw core::Error(fmt::format("{}: {}", line, std::strerror(errno)));
      link.ptt = on;
    } else {
      engine_for(link.family).key(link, on);
      // A radio that cannot be keyed over CAT leaves the state as it was.
      if (link.family != CatFamily::YaesuVintage || vintage_model_row(link.vintage_model).cat_ptt) link.ptt = on;
    }
  } catch (const core::Error&) {
    count_ptt_change(on, false);
    throw;
  }
  count_ptt_change(on, true);
}

// An empty counter turns counting off, because count_ptt_change skips empty functions.
void set_ptt_counter(PttCounter counter) {
  std::lock_guard g(g_counter_mu);
  g_counter = std::move(counter);
}

}  // namespace quorin::rig
