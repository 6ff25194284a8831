#include "spots/wsjtx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/bands.hpp"
#include "logbook/complete.hpp"
#include "logbook/qso_store.hpp"
#include "spots/net.hpp"

namespace quorin::spots {

constexpr const char* kTarget = "quorin_lib";

// --- datagrams --------------------------------------------------------------

bool DatagramReader::take(size_t n, const uint8_t*& p) {
  if (b_.size() - pos_ < n) return false;
  p = b_.data() + pos_;
  pos_ += n;
  return true;
}

std::optional<bool> DatagramReader::read_bool() {
  const uint8_t* p;
  if (!take(1, p)) return std::nullopt;
  return *p != 0;
}

std::optional<uint32_t> DatagramReader::read_u32() {
  const uint8_t* p;
  if (!take(4, p)) return std::nullopt;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::optional<int32_t> DatagramReader::read_i32() {
  auto v = read_u32();
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<uint64_t> DatagramReader::read_u64() {
  const uint8_t* p;
  if (!take(8, p)) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::optional<double> DatagramReader::read_f64() {
  auto v = read_u64();
  if (!v) return std::nullopt;
  return std::bit_cast<double>(*v);
}

std::optional<std::string> DatagramReader::read_utf8() {
  const size_t start = pos_;
  auto n = read_u32();
  if (!n) return std::nullopt;
  if (*n == 0xFFFFFFFFu) return std::string();
  const uint8_t* p;
  if (!take(*n, p)) {
    pos_ = start;
    return std::nullopt;
  }
  return core::text::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(p), *n));
}

std::optional<std::string> DatagramReader::read_datetime() {
  const size_t start = pos_;
  auto day = read_u64();
  auto ms = day ? read_u32() : std::nullopt;
  const uint8_t* spec = nullptr;
  const uint8_t* offset;
  // Time spec 2 (an offset from UTC) carries the offset's four bytes.
  if (!ms || !take(1, spec) || (*spec == 2 && !take(4, offset))) {
    pos_ = start;
    return std::nullopt;
  }
  return wsjtx_datetime_text(static_cast<int64_t>(*day), *ms);
}

std::string wsjtx_datetime_text(int64_t jd, uint32_t t) {
  std::string date = "00000000";
  // Within this range no step of the integer algorithm can overflow.
  constexpr int64_t kSafe = 1'000'000'000'000'000;
  if (jd > -kSafe && jd < kSafe) {
    int64_t l = jd + 68569;
    const int64_t n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    const int64_t i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    const int64_t j = 80 * l / 2447;
    const int64_t day = l - 2447 * j / 80;
    l = j / 11;
    const int64_t month = j + 2 - 12 * l;
    const int64_t year = 100 * (n - 49) + i + l;
    date = fmt::format("{:04}{:02}{:02}", year, month, day);
  }
  return fmt::format("{} {:02}{:02}{:02}", date, t / 3600000, t / 60000 % 60, t / 1000 % 60);
}

namespace {

template <class T>
bool get(std::optional<T> v, T& out) {
  if (!v) return false;
  out = std::move(*v);
  return true;
}

std::optional<WsjtxStatusMsg> read_status(DatagramReader& r) {
  WsjtxStatusMsg s;
  if (get(r.read_u64(), s.dial_freq) && get(r.read_utf8(), s.mode) && get(r.read_utf8(), s.dx_call) &&
      get(r.read_utf8(), s.report) && get(r.read_utf8(), s.tx_mode) && get(r.read_bool(), s.tx_enabled) &&
      get(r.read_bool(), s.transmitting) && get(r.read_bool(), s.decoding) && get(r.read_u32(), s.rx_df) &&
      get(r.read_u32(), s.tx_df) && get(r.read_utf8(), s.de_call) && get(r.read_utf8(), s.de_grid) &&
      get(r.read_utf8(), s.dx_grid))
    return s;
  return std::nullopt;
}

std::optional<WsjtxDecode> read_decode(DatagramReader& r) {
  WsjtxDecode d;
  if (!(get(r.read_bool(), d.is_new) && get(r.read_u32(), d.time_ms) && get(r.read_i32(), d.snr) &&
        get(r.read_f64(), d.delta_time) && get(r.read_u32(), d.delta_freq) && get(r.read_utf8(), d.mode) &&
        get(r.read_utf8(), d.message)))
    return std::nullopt;
  d.low_confidence = r.read_bool().value_or(false);
  d.off_air = r.read_bool().value_or(false);
  return d;
}

std::optional<WsjtxQsoLogged> read_qso(DatagramReader& r) {
  WsjtxQsoLogged q;
  if (!(get(r.read_datetime(), q.time_off) && get(r.read_utf8(), q.dx_call) && get(r.read_utf8(), q.dx_grid) &&
        get(r.read_u64(), q.tx_freq) && get(r.read_utf8(), q.mode) && get(r.read_utf8(), q.report_sent) &&
        get(r.read_utf8(), q.report_rcvd) && get(r.read_utf8(), q.tx_power) && get(r.read_utf8(), q.comments) &&
        get(r.read_utf8(), q.name) && get(r.read_datetime(), q.time_on)))
    return std::nullopt;
  for (std::string* f : {&q.operator_call, &q.my_call, &q.my_grid, &q.exchange_sent, &q.exchange_rcvd, &q.prop_mode})
    *f = r.read_utf8().value_or("");
  return q;
}

}  // namespace

std::optional<WsjtxMessage> parse_wsjtx_datagram(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return std::nullopt;
  DatagramReader r(bytes);
  if (r.read_u32() != kWsjtxMagic) return std::nullopt;
  r.read_u32();  // schema: every one is read the same way
  const uint32_t type = *r.read_u32();
  WsjtxMessage m;
  if (!get(r.read_utf8(), m.id)) return std::nullopt;
  switch (type) {
    case 0: {
      if (!r.read_u32()) return std::nullopt;
      m.kind = WsjtxHeartbeat{r.read_utf8().value_or("")};
      break;
    }
    case 1: {
      auto s = read_status(r);
      if (!s) return std::nullopt;
      m.kind = std::move(*s);
      break;
    }
    case 2: {
      auto d = read_decode(r);
      if (!d) return std::nullopt;
      m.kind = std::move(*d);
      break;
    }
    case 3:
      m.kind = WsjtxClear{};
      break;
    case 5: {
      auto q = read_qso(r);
      if (!q) return std::nullopt;
      m.kind = std::move(*q);
      break;
    }
    case 6:
      m.kind = WsjtxClose{};
      break;
    default:
      m.kind = WsjtxOther{type};
  }
  return m;
}

// --- settings ---------------------------------------------------------------

WsjtxSettings wsjtx_settings_from(const std::optional<std::string>& enabled, const std::optional<std::string>& port,
                                  const std::optional<std::string>& addr, const std::optional<std::string>& log_from) {
  WsjtxSettings s;
  s.enabled = enabled && *enabled == "1";
  if (port)
    if (auto p = core::text::parse_port(*port)) s.port = *p;
  s.addr = addr.value_or("");
  s.log_from = log_from.value_or("");
  return s;
}

std::optional<uint32_t> wsjtx_multicast_group(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  in_addr a{};
  // inet_pton takes only the four dotted decimal parts, nothing around them.
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  const uint32_t host = ntohl(a.s_addr);
  if ((host >> 24) < 224 || (host >> 24) > 239) return std::nullopt;
  return host;
}

// --- senders ----------------------------------------------------------------

namespace {

std::optional<uint32_t> dotted_ipv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace

std::vector<SenderRule> wsjtx_senders_from(std::string_view text, std::vector<std::string>* bad) {
  std::vector<SenderRule> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of(" \t\r\n,;", i);
    const std::string word(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? text.size() : end + 1;
    if (word.empty()) continue;
    const size_t slash = word.find('/');
    const auto addr = dotted_ipv4(word.substr(0, slash));
    std::optional<unsigned> prefix = 32;
    if (slash != std::string::npos) {
      const std::string digits = word.substr(slash + 1);
      prefix.reset();
      if (!digits.empty() && digits.size() <= 2 && std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
          }))
        if (unsigned v = static_cast<unsigned>(std::stoi(digits)); v <= 32) prefix = v;
    }
    if (!addr || !prefix) {
      if (bad) bad->push_back(word);
      continue;
    }
    SenderRule r;
    r.mask = *prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - *prefix);
    r.net = *addr & r.mask;
    out.push_back(r);
  }
  return out;
}

bool own_ipv4_address(uint32_t a) {
  if ((a >> 24) == 127) return true;
  static std::mutex mu;
  static std::vector<uint32_t> known;
  static std::optional<std::chrono::steady_clock::time_point> looked;
  std::lock_guard g(mu);
  if (std::find(known.begin(), known.end(), a) != known.end()) return true;
  const auto now = std::chrono::steady_clock::now();
  // An address may have come up since; a stranger must not make us look
  // at the interfaces for every datagram.
  if (looked && now - *looked < std::chrono::seconds(5)) return false;
  looked = now;
  known.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* p = list; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET)
      known.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr));
  freeifaddrs(list);
  return std::find(known.begin(), known.end(), a) != known.end();
}

bool wsjtx_call_shaped(std::string_view call) {
  const std::string c = core::text::trim(call);
  if (c.size() < 3 || c.size() > 24) return false;
  bool letter = false, digit = false;
  for (char ch : c) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))
      letter = true;
    else if (ch >= '0' && ch <= '9')
      digit = true;
    else if (ch != '/')
      return false;
  }
  return letter && digit;
}

// --- the queue --------------------------------------------------------------

std::optional<uint32_t> wsjtx_datagram_type(std::span<const uint8_t> bytes) {
  DatagramReader r(bytes);
  if (r.read_u32() != kWsjtxMagic || !r.read_u32()) return std::nullopt;
  return r.read_u32();
}

WsjtxQueue::Pushed WsjtxQueue::push(WsjtxDatagram d) {
  const bool qso = wsjtx_datagram_type(d.bytes) == 5u;
  {
    std::lock_guard g(mu_);
    const size_t count_cap = lim_.count + (qso ? lim_.qso_reserve : 0);
    if (q_.size() >= count_cap || bytes_ + d.bytes.size() > lim_.bytes) return qso ? Pushed::QsoLost : Pushed::Dropped;
    bytes_ += d.bytes.size();
    q_.push_back(std::move(d));
  }
  cv_.notify_one();
  return Pushed::Kept;
}

std::vector<WsjtxDatagram> WsjtxQueue::take(size_t max, std::chrono::milliseconds wait) {
  std::unique_lock g(mu_);
  cv_.wait_for(g, wait, [&] { return !q_.empty(); });
  std::vector<WsjtxDatagram> out;
  const size_t n = std::min(max, q_.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    bytes_ -= q_.front().bytes.size();
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  return out;
}

size_t WsjtxQueue::size() const {
  std::lock_guard g(mu_);
  return q_.size();
}

// --- listener ---------------------------------------------------------------

std::string wsjtx_mode_name(std::string_view mode, std::string_view last_mode) {
  if (mode.size() == 1) {
    static constexpr std::array<std::pair<char, const char*>, 8> kCodes{{{'#', "JT65"},
                                                                         {'$', "JT4"},
                                                                         {'&', "MSK144"},
                                                                         {'+', "FT4"},
                                                                         {':', "FST4"},
                                                                         {'@', "JT9"},
                                                                         {'`', "Q65"},
                                                                         {'~', "FT8"}}};
    for (const auto& [c, name] : kCodes)
      if (mode[0] == c) return name;
  }
  if (mode.size() <= 1 && !last_mode.empty()) return std::string(last_mode);
  return std::string(mode);
}

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// A Gregorian calendar day written as YYYYMMDD, year 1 onwards.
bool real_date(std::string_view d) {
  if (d.size() != 8 || !all_digits(d)) return false;
  const int y = num(d.substr(0, 4)), m = num(d.substr(4, 2)), day = num(d.substr(6, 2));
  if (y < 1 || m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool real_time(std::string_view t) {
  return t.size() == 6 && all_digits(t) && num(t.substr(0, 2)) < 24 && num(t.substr(2, 2)) < 60 &&
         num(t.substr(4, 2)) < 60;
}

std::optional<std::string> unless_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(core::clock().wall().time_since_epoch()).count();
}

}  // namespace

std::optional<logbook::Qso> qso_from_wsjtx(const WsjtxQsoLogged& m) {
  logbook::Qso q;
  if (auto blank = m.time_on.find(' '); blank != std::string::npos) {
    q.qso_date = m.time_on.substr(0, blank);
    q.time_on = m.time_on.substr(blank + 1);
  }
  if (!real_date(q.qso_date) || !real_time(q.time_on)) return std::nullopt;
  q.call = m.dx_call;
  const double mhz = static_cast<double>(m.tx_freq) / 1000000.0;
  q.band = logbook::band_for_freq(mhz).value_or("");
  q.freq = mhz;
  q.mode = m.mode;
  q.rst_sent = unless_empty(m.report_sent);
  q.rst_rcvd = unless_empty(m.report_rcvd);
  q.name = unless_empty(m.name);
  q.gridsquare = unless_empty(m.dx_grid);
  q.comment = unless_empty(m.comments);
  q.tx_pwr = core::text::read_decimal(m.tx_power);
  q.my_gridsquare = unless_empty(m.my_grid);
  q.station_callsign = unless_empty(m.my_call);
  if (!m.prop_mode.empty()) q.prop_mode = core::text::to_upper(m.prop_mode);
  return q;
}

namespace {

// Failures from outside are logged once a minute per kind and sender.
core::log::Repeats& refusal_lines() {
  static core::log::Repeats r;
  return r;
}

std::string ipv4_text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace

void WsjtxListener::handle(const WsjtxMessage& m, uint32_t from) {
  const WsjtxReceived one{m, from};
  handle_batch(std::span<const WsjtxReceived>(&one, 1));
}

void WsjtxListener::handle_batch(std::span<const WsjtxReceived> ms) {
  // The pending QSOs point into `ms`: none may outlive this call.
  struct Forget {
    WsjtxListener& l;
    ~Forget() {
      l.decodes_.clear();
      l.qsos_.clear();
    }
  } forget{*this};
  for (const WsjtxReceived& r : ms) {
    if (const auto* d = std::get_if<WsjtxDecode>(&r.msg.kind)) {
      if (!qsos_.empty()) flush_qsos();
      queue_decode(*d);
    } else if (const auto* q = std::get_if<WsjtxQsoLogged>(&r.msg.kind)) {
      if (!decodes_.empty()) flush_decodes();
      qsos_.push_back({q, r.from});
    } else {
      flush_decodes();
      flush_qsos();
      other(r.msg);
    }
  }
  flush_decodes();
  flush_qsos();
}

void WsjtxListener::other(const WsjtxMessage& m) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, WsjtxHeartbeat>) {
          Json p = Json::object();
          p["id"] = m.id;
          p["version"] = k.version;
          ctx_.emit("wsjtx:heartbeat", p);
        } else if constexpr (std::is_same_v<K, WsjtxStatusMsg>) {
          dial_ = k.dial_freq;
          band_ = logbook::band_for_freq(static_cast<double>(k.dial_freq) / 1000000.0).value_or("");
          mode_ = k.mode;
          Json p = Json::object();
          p["id"] = m.id;
          p["de_call"] = k.de_call;
          p["de_grid"] = k.de_grid;
          p["dial_freq"] = k.dial_freq;
          p["band"] = band_;
          p["mode"] = k.mode;
          p["dx_call"] = k.dx_call;
          p["transmitting"] = k.transmitting;
          ctx_.emit("wsjtx:status", p);
        } else if constexpr (std::is_same_v<K, WsjtxClear>) {
          ctx_.emit("wsjtx:clear", nullptr);
        } else if constexpr (std::is_same_v<K, WsjtxClose>) {
          ctx_.emit("wsjtx:close", nullptr);
        }
      },
      m.kind);
}

void WsjtxListener::queue_decode(const WsjtxDecode& d) {
  if (!d.is_new) return;
  const std::string mode = wsjtx_mode_name(d.mode, mode_);
  auto entry = receiver::build_heard_entry(*ctx_.cty, d.message, d.snr, d.delta_freq, d.time_ms, mode, band_);
  if (!entry) return;
  std::optional<double> khz;
  if (dial_ != 0) khz = static_cast<double>(dial_) / 1000.0;
  decodes_.push_back({receiver::HeardWrite{std::move(*entry), khz}, d.delta_freq, dial_});
}

void WsjtxListener::flush_decodes() {
  if (decodes_.empty()) return;
  std::vector<receiver::HeardWrite> writes;
  writes.reserve(decodes_.size());
  for (auto& p : decodes_) writes.push_back(std::move(p.write));
  if (receiver::record_heard_stations(*ctx_.db, writes, "WSJT-X") > 0) ctx_.emit("log:heard", nullptr);
  for (size_t i = 0; i < writes.size(); ++i) {
    const receiver::HeardEntry& e = writes[i].entry;
    const PendingDecode& p = decodes_[i];
    if (p.dial != 0 && ctx_.psk) {
      PskSpot s;
      s.call = e.call;
      s.mode = e.mode;
      s.grid = e.grid;
      s.freq_hz = p.dial + p.delta_freq;
      s.time = unix_now();
      s.snr = static_cast<int8_t>(std::clamp<int32_t>(e.snr, -127, 127));
      ctx_.psk->send(std::move(s));  // a gone uploader is no concern of ours
    }
    ctx_.emit("wsjtx:decode", receiver::to_json(e));
  }
  decodes_.clear();
}

bool WsjtxListener::allowed_sender(uint32_t from) const {
  if (ctx_.is_own ? ctx_.is_own(from) : own_ipv4_address(from)) return true;
  return std::any_of(ctx_.log_from.begin(), ctx_.log_from.end(), [&](const SenderRule& r) { return r.matches(from); });
}

void WsjtxListener::flush_qsos() {
  if (qsos_.empty()) return;
  // Each logged QSO: the one to store, or none.
  std::vector<std::optional<logbook::Qso>> todo(qsos_.size());
  for (size_t i = 0; i < qsos_.size(); ++i) {
    const WsjtxQsoLogged& m = *qsos_[i].m;
    const uint32_t from = qsos_[i].from;
    if (!allowed_sender(from)) {
      const std::string who = ipv4_text(from);
      if (auto held = refusal_lines().admit("sender " + who)) {
        core::log::warn(kTarget,
                        "WSJT-X at {} logged {}; not stored: that computer is not among the senders allowed in the "
                        "settings{}",
                        who, core::log::quoted(std::string_view(m.dx_call)), core::log::repeats_note(*held));
        Json p = Json::object();
        p["call"] = core::log::cut(m.dx_call, 32);
        p["from"] = who;
        ctx_.emit("wsjtx:refused", p);
      }
      continue;
    }
    if (!wsjtx_call_shaped(m.dx_call)) {
      if (auto held = refusal_lines().admit("call"))
        core::log::warn(kTarget, "WSJT-X logged a QSO whose call is not a call sign ({}); not stored{}",
                        core::log::quoted(std::string_view(m.dx_call)), core::log::repeats_note(*held));
      continue;
    }
    auto q = qso_from_wsjtx(m);
    if (!q) {
      core::log::warn(kTarget, "WSJT-X logged {} without a valid start time ({}); not stored", m.dx_call,
                      core::log::quoted(std::string_view(m.time_on)));
      continue;
    }
    logbook::complete_qso(*ctx_.cty, *q);
    todo[i] = std::move(q);
  }

  std::vector<bool> stored(qsos_.size(), false);
  if (std::any_of(todo.begin(), todo.end(), [](const auto& q) { return q.has_value(); })) {
    try {
      ctx_.db->with([&](logbook::Db& db) {
        // One commit for the run of them, each still tested against those before it.
        logbook::Transaction tx(db);
        for (size_t i = 0; i < todo.size(); ++i) {
          if (!todo[i]) continue;
          bool dup = false;
          try {
            dup = logbook::count_duplicate_qsos(db, *todo[i]);
          } catch (const core::Error&) {
            // The test failed: storing a possible duplicate beats losing the contact.
          }
          if (dup) continue;
          try {
            logbook::insert_qso(db, *todo[i]);
            stored[i] = true;
          } catch (const core::Error&) {
          }
        }
        tx.commit();
      });
    } catch (const std::exception& e) {
      stored.assign(stored.size(), false);
      core::log::warn(kTarget, "WSJT-X: {} logged QSOs not stored: {}", todo.size(), e.what());
    }
  }

  bool any = false;
  for (size_t i = 0; i < qsos_.size(); ++i) {
    Json p = Json::object();
    p["call"] = qsos_[i].m->dx_call;
    p["inserted"] = bool(stored[i]);
    ctx_.emit("wsjtx:qso", p);
    any = any || stored[i];
  }
  if (any) ctx_.emit("log:changed", nullptr);
  qsos_.clear();
}

namespace {

// What the socket's reader could not keep, told by the handler.
struct DropCounts {
  std::atomic<uint64_t> queue{0}, qsos{0}, system{0};
};

// Takes datagrams off the socket as fast as they come, with their sender.
void read_datagrams(int fd, WsjtxQueue& q, DropCounts& drops, std::stop_token stop) {
  // The system's count of datagrams it dropped for a full buffer.
  int one = 1;
  const bool counted = setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) == 0;
  uint32_t system_seen = 0;
  std::array<uint8_t, 4096> buf;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n < 0) continue;  // a receive error is no reason to stop listening
    if (counted)
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t total;
          std::memcpy(&total, CMSG_DATA(c), sizeof total);
          drops.system += total - system_seen;
          system_seen = total;
        }
    WsjtxDatagram d;
    d.bytes.assign(buf.data(), buf.data() + n);
    d.from = mh.msg_namelen >= sizeof from && from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    switch (q.push(std::move(d))) {
      case WsjtxQueue::Pushed::Kept: break;
      case WsjtxQueue::Pushed::Dropped: ++drops.queue; break;
      case WsjtxQueue::Pushed::QsoLost: ++drops.qsos; break;
    }
  }
}

// Tells the log, and for logged QSOs the page, what was dropped.
class DropReport {
 public:
  DropReport(DropCounts& c, const WsjtxContext& ctx) : c_(c), ctx_(ctx) {}
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now - qso_at_ >= std::chrono::seconds(1)) {
      if (const uint64_t n = c_.qsos.exchange(0)) {
        qso_at_ = now;
        core::log::error(kTarget, "WSJT-X listener: {} logged QSOs lost, the queue of waiting datagrams is full", n);
        Json p = Json::object();
        p["qsos"] = n;
        ctx_.emit("wsjtx:lost", p);
      }
    }
    if (now - other_at_ >= std::chrono::seconds(10)) {
      const uint64_t queue = c_.queue.exchange(0), system = c_.system.exchange(0);
      if (queue || system) {
        other_at_ = now;
        core::log::warn(kTarget, "WSJT-X listener: {} datagrams dropped for a full queue, {} by the system", queue,
                        system);
      }
    }
  }

 private:
  DropCounts& c_;
  const WsjtxContext& ctx_;
  std::chrono::steady_clock::time_point qso_at_{}, other_at_{};
};

}  // namespace

void run_wsjtx_listener(WsjtxContext ctx, const std::string& addr, uint16_t port, std::stop_token stop,
                        WsjtxQueue::Limits limits) {
  const auto group = wsjtx_multicast_group(addr);
  auto fail = [&](int err) {
    const std::string text = net::os_text(err);
    core::log::warn(kTarget, "WSJT-X UDP port {} unavailable: {}", port, text);
    ctx.emit("wsjtx:error", Json(fmt::format("UDP port {}: {}", port, text)));
  };
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (group) {
    // Other programs follow the same group and port.
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    a.sin_addr.s_addr = htonl(*group);
  } else {
    // Only this computer: unicast from elsewhere would let any host write into the log.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // Room for a burst while the reader is not scheduled; the system may
  // grant less than asked.
  int want = 4 << 20;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
  if (group) {
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(*group);
    mr.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
      core::log::warn(kTarget, "WSJT-X multicast join {} failed: {}", addr, net::os_text(errno));
  }
  core::log::info(kTarget, "WSJT-X listener on UDP {}", port);

  WsjtxQueue queue(limits);
  DropCounts drops;
  std::jthread reader([&](std::stop_token st) { read_datagrams(fd.get(), queue, drops, st); });
  pthread_setname_np(reader.native_handle(), "wsjtx-read");
  DropReport report(drops, ctx);
  WsjtxListener listener(ctx);
  std::vector<WsjtxReceived> batch;
  while (!stop.stop_requested()) {
    // A few hundred at a time: each run of decodes is one transaction, and
    // the logbook lock is not held for long.
    auto got = queue.take(512, std::chrono::milliseconds(200));
    report.tick();
    batch.clear();
    for (WsjtxDatagram& d : got)
      if (auto m = parse_wsjtx_datagram(d.bytes)) batch.push_back({std::move(*m), d.from});
    if (batch.empty()) continue;
    try {
      listener.handle_batch(batch);
    } catch (const std::exception& e) {
      // One batch is lost; the listener goes on with the next.
      core::log::error(kTarget, "WSJT-X listener: {} messages not handled: {}", batch.size(), e.what());
    }
  }
}

}  // namespace quorin::spots
