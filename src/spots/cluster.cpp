/*
 * Turns a DX cluster's telnet stream into spot and status events and keeps one reconnecting worker
 * thread per configured cluster. Bytes from the socket pass through TelnetStrip, are cut into
 * lines, and each line either answers a login prompt or goes through parse_cluster_spot to the
 * sink as "dx:spot". run_cluster_thread runs sessions in a loop, reports each failure as
 * "dx:status", and pauses between tries. Every event passes through a ClusterGate, whose flag is
 * the stop signal the session polls. ClusterControl::restart retires the running worker before
 * starting a new one, and reap joins retired threads only once their gate reports they have ended.
 */
#include "spots/cluster.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/bands.hpp"
#include "spots/net.hpp"

namespace quorin::spots {

// Log target for the worker's warnings.
constexpr const char* kTarget = "quorin_lib::cluster";

// --- spot lines -------------------------------------------------------------

namespace {

// Decodes one UTF-8 character at i (the text is valid UTF-8) and advances i.
char32_t next_char(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone sets the length; a sequence cut off by the end of the text is taken as one
  // byte, so i never passes the end. Example: "é" is C3 A9, giving len 2 and c = 0x03 << 6 | 0x29
  // = 0xE9.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return c;
}

// Words between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while outside a word; at is a character's first byte, so each word ends just
  // before the white space that follows it. Example: "a  b" gives "a" and "b".
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    const bool white = core::text::is_white_space(next_char(s, i));
    if (white && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
  }
  // A word running to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Exactly four digits then an upper-case Z, such as "1834Z"; "1834z" and "834Z" are rejected.
bool is_time_word(std::string_view w) {
  if (w.size() != 5 || w[4] != 'Z') return false;
  for (int k = 0; k < 4; ++k)
    if (w[k] < '0' || w[k] > '9') return false;
  return true;
}

// Words are joined with single spaces, so runs of white space in the comment shrink to one.
std::string join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (!out.empty()) out += ' ';
    out += words[k];
  }
  return out;
}

// JSON has no NaN or infinity, so those become null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F").
size_t control_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 1]) <= 0x9F)
    return 2;
  return 0;
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i)) return true;
  return false;
}

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = control_at(s, i)) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

// state_ outlives the call, so a command split across two reads is still removed. Example: FF FB
// 01 41 gives "A", FF FF gives one 0xFF byte, and everything from FF FA to FF F0 is dropped.
std::string TelnetStrip::feed(std::string_view bytes) {
  constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Iac;
        else
          out += ch;
        break;
      case State::Iac:
        if (b == kIac) {
          out += ch;  // an escaped data byte 255
          state_ = State::Data;
        } else if (b >= kWill && b <= kDont) {
          state_ = State::Option;
        } else if (b == kSb) {
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // a two-byte command
        }
        break;
      case State::Option:
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) state_ = State::SubIac;
        break;
      case State::SubIac:
        // Inside a subnegotiation, an IAC followed by anything but SE goes back to skipping.
        state_ = b == kSe ? State::Data : State::Sub;
        break;
    }
  }
  return out;
}

std::string cluster_mode_guess(std::string_view comment) {
  // The first entry found anywhere in the upper-cased comment wins, so order matters. Example: "CQ
  // FT8 CW" gives "FT8", and "usb" gives "SSB".
  static constexpr std::pair<const char*, const char*> kModes[] = {
      {"FT8", "FT8"}, {"FT4", "FT4"},   {"CW", "CW"},   {"RTTY", "RTTY"}, {"PSK", "PSK31"},
      {"SSTV", "SSTV"}, {"SSB", "SSB"}, {"USB", "SSB"}, {"LSB", "SSB"}};
  const std::string up = core::text::to_upper(comment);
  for (const auto& [needle, mode] : kModes)
    if (up.find(needle) != std::string::npos) return mode;
  return "";
}

// Example: "DX de K1ABC:  14074.0  JA1XYZ  FT8 -12dB  1834Z" gives spotter "K1ABC", 14074.0 kHz,
// call "JA1XYZ", comment "FT8 -12dB", time "1834", mode "FT8". Fewer than two words after the
// colon, or a frequency that does not read as a decimal, gives no spot.
std::optional<ClusterSpot> parse_cluster_spot(std::string_view line) {
  constexpr std::string_view kPrefix = "DX de ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ClusterSpot s;
  s.spotter = core::text::trim(rest.substr(0, colon));
  const auto words = split_words(rest.substr(colon + 1));
  if (words.size() < 2) return std::nullopt;
  // A call with control characters in it is no call; it would reach the
  // page and the log as it stands.
  if (has_control(s.spotter) || has_control(words[1])) return std::nullopt;
  auto freq = core::text::read_decimal(words[0]);
  if (!freq) return std::nullopt;
  s.freq_khz = *freq;
  s.call = std::string(words[1]);
  size_t end = words.size();
  // Visits k from the last word down to 2, so the last time word is taken and any words after it
  // are left out of the comment. Without a time word the comment runs to the end and time keeps
  // its default.
  for (size_t k = words.size(); k-- > 2;) {
    if (is_time_word(words[k])) {
      s.time = std::string(words[k].substr(0, 4));
      end = k;
      break;
    }
  }
  s.comment = without_controls(join(words, 2, end));
  // band_for_freq takes MHz; a frequency outside every band leaves band empty.
  s.band = logbook::band_for_freq(s.freq_khz / 1000.0).value_or("");
  s.mode = cluster_mode_guess(s.comment);
  return s;
}

Json to_json(const ClusterSpot& s) {
  Json o = Json::object();
  o["spotter"] = s.spotter;
  o["freq_khz"] = s.freq_khz;
  o["call"] = s.call;
  o["comment"] = s.comment;
  o["time"] = s.time;
  o["band"] = s.band;
  o["mode"] = s.mode;
  return o;
}

// Enriches only "dx:spot" payloads whose call is a string; when the country lookup finds nothing,
// the payload is left unchanged.
void add_cluster_country(const logbook::CtyTable& cty, std::string_view name, Json& payload) {
  if (name != "dx:spot" || !payload.is_object()) return;
  auto call = payload.find("call");
  if (call == payload.end() || !call->is_string()) return;
  auto m = logbook::lookup_call(cty, call->get_ref<const std::string&>());
  if (!m) return;
  payload["entity"] = m->entity;
  payload["cont"] = m->cont;
  payload["cqz"] = m->cqz;
  payload["lat"] = finite_or_null(m->lat);
  payload["lon"] = finite_or_null(m->lon);
}

std::optional<std::pair<std::string, uint16_t>> parse_cluster_address(std::string_view text) {
  // 23, the telnet port, is passed as the default port.
  return net::split_host_port(core::text::trim(text), 23);
}

// --- session ----------------------------------------------------------------

namespace {

// Thrown to unwind a connect attempt when the stop flag is set; run turns it into a stop, not an
// error.
struct Stopped {};

// Connects to one address in steps that look at the stop flag. Throws
// Stopped; answers an invalid Fd with `err` set on failure.
net::Fd connect_one(const net::Address& a, const ClusterTimings& t, const std::atomic<bool>& stop, std::string& err) {
  // Non-blocking, so connect returns EINPROGRESS and the wait can be split into polls of at most
  // t.step, checking the stop flag between them. Example: a 5000 ms timeout with a 250 ms step
  // takes up to 20 polls.
  net::Fd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = net::os_text(errno);
    return {};
  }
  if (::connect(fd.get(), a.sa(), a.len) != 0) {
    if (errno != EINPROGRESS) {
      err = net::os_text(errno);
      return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + t.connect_timeout;
    while (true) {
      if (stop.load()) throw Stopped{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = net::os_text(ETIMEDOUT);
        return {};
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min(left, t.step).count()));
      if (rc < 0 && errno != EINTR) {
        err = net::os_text(errno);
        return {};
      }
      if (rc > 0) break;
    }
    int so = 0;
    socklen_t len = sizeof so;
    // Writability only ends the wait; SO_ERROR holds the connect's real result. If getsockopt
    // itself fails, its errno is reported instead.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
    if (so != 0) {
      err = net::os_text(so);
      return {};
    }
  }
  return fd;
}

class Session {
 public:
  Session(const std::string& host, uint16_t port, const std::string& call, const ClusterSink& sink,
          const std::atomic<bool>& stop, const ClusterTimings& t)
      : host_(host), port_(port), call_(call), sink_(sink), stop_(stop), t_(t) {}

  // Returns nullopt only when the stop flag was seen; every failure comes back as text. Addresses
  // are tried in resolver order, and err keeps the last failure.
  std::optional<std::string> run() {
    std::vector<net::Address> addrs;
    try {
      addrs = net::resolve(host_, port_, SOCK_STREAM);
    } catch (const core::Error& e) {
      return std::string(e.what());
    }
    std::string err;
    try {
      for (const auto& a : addrs) {
        fd_ = connect_one(a, t_, stop_, err);
        if (fd_) break;
      }
    } catch (const Stopped&) {
      return std::nullopt;
    }
    if (!fd_) return "connect: " + err;
    // Sends must not hang on a peer that stopped reading.
    timeval tv{static_cast<time_t>(t_.connect_timeout.count() / 1000),
               static_cast<suseconds_t>(t_.connect_timeout.count() % 1000 * 1000)};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return net::os_text(errno);
    status(address());
    return read_loop();
  }

 private:
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  void status(const std::string& message) {
    Json p = Json::object();
    p["connected"] = true;
    p["message"] = message;
    sink_("dx:status", p);
  }

  // Loops over partial sends. On a full buffer it waits up to connect_timeout milliseconds for
  // room, then gives up with ETIMEDOUT. MSG_NOSIGNAL turns a closed peer into an error instead of
  // SIGPIPE.
  std::optional<std::string> send_text(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_.get(), s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_.get(), POLLOUT, 0};
          if (::poll(&p, 1, static_cast<int>(t_.connect_timeout.count())) > 0) continue;
          return net::os_text(ETIMEDOUT);
        }
        return net::os_text(errno);
      }
      off += static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  std::optional<std::string> login() {
    // Set before sending, so the login is never repeated, even when the send fails and that
    // failure ends the session.
    logged_in_ = true;
    return send_text(call_ + "\r\n");
  }

  // One received line, line end included or not.
  std::optional<std::string> on_line(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    const std::string line = core::text::sanitize_utf8(raw);
    // Any line resets the count of silent read timeouts that drives the delayed login and the
    // keepalive.
    idle_ = 0;
    if (!logged_in_) {
      const std::string low = core::text::to_lower(line);
      // Case-insensitive: "login" anywhere, or "call" together with a colon, e.g. "Please enter
      // your call:". A prompt line is answered and never parsed as a spot; other lines before
      // login are still parsed.
      const bool prompt = low.find("login") != std::string::npos ||
                          (low.find("call") != std::string::npos && low.find(':') != std::string::npos);
      if (prompt) {
        if (auto err = login()) return err;
        status(address() + " \u00B7 " + call_);
        return std::nullopt;
      }
    }
    if (auto spot = parse_cluster_spot(line)) sink_("dx:spot", to_json(*spot));
    return std::nullopt;
  }

  // idle_ counts read timeouts in a row. Example: with login_after 3 and a 1000 ms read_timeout, a
  // silent server gets the call after about 3 s.
  std::optional<std::string> on_timeout() {
    ++idle_;
    if (idle_ >= t_.login_after && !logged_in_) {
      // A prompt that waits without a line end: answer it and forget it.
      pending_.clear();
      if (auto err = login()) return err;
    }
    // A keepalive_every of 0 turns keepalives off; otherwise every keepalive_every-th silent
    // timeout sends an empty line.
    if (t_.keepalive_every && idle_ % t_.keepalive_every == 0) send_text("\r\n");  // the next read tells
    return std::nullopt;
  }

  // Lines already buffered are handled before polling again, so several lines from one recv are
  // all processed. A line reaching kClusterLineMax bytes without a line end is cut there.
  std::optional<std::string> read_loop() {
    char buf[4096];
    while (true) {
      if (stop_.load()) return std::nullopt;
      const size_t lf = pending_.find('\n');
      if (lf != std::string::npos || pending_.size() >= kClusterLineMax) {
        size_t cut = lf != std::string::npos ? lf + 1 : kClusterLineMax;
        if (lf == std::string::npos) {
          // Never inside a character.
          while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
          if (cut == 0) cut = kClusterLineMax;
        }
        std::string line = pending_.substr(0, cut);
        pending_.erase(0, cut);
        if (auto err = on_line(line)) return err;
        continue;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(t_.read_timeout.count()));
      if (rc == 0) {
        if (auto err = on_timeout()) return err;
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        return net::os_text(errno);
      }
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) {
        // The socket stays non-blocking from connect_one, so EAGAIN only means no data yet.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return net::os_text(errno);
      }
      if (n == 0) {
        // A last line without its line end still counts.
        if (!pending_.empty()) {
          std::string line = std::move(pending_);
          pending_.clear();
          if (auto err = on_line(line)) return err;
        }
        return std::string("connection closed");
      }
      // Telnet commands are removed before bytes join pending_, so line splitting never sees them.
      pending_ += telnet_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  // References to the caller's objects: run_cluster_session keeps the Session only for the length
  // of its own call, so these stay valid while it runs.
  const std::string& host_;
  uint16_t port_;
  const std::string& call_;
  const ClusterSink& sink_;
  const std::atomic<bool>& stop_;
  const ClusterTimings& t_;
  net::Fd fd_;
  std::string pending_;
  TelnetStrip telnet_;
  bool logged_in_ = false;
  // Read timeouts since the last line.
  uint32_t idle_ = 0;
};

}  // namespace

std::optional<std::string> run_cluster_session(const std::string& host, uint16_t port, const std::string& call,
                                               const ClusterSink& sink, const std::atomic<bool>& stop,
                                               const ClusterTimings& timings) {
  return Session(host, port, call, sink, stop, timings).run();
}

// --- worker -----------------------------------------------------------------

void ClusterGate::stop() {
  {
    // The flag is set under mu_, the same mutex emit holds, so once stop returns no further event
    // reaches the sink. The lock also keeps pause's predicate check from missing the notify.
    std::lock_guard g(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void ClusterGate::emit(const ClusterSink& sink, std::string_view name, const Json& payload) {
  std::lock_guard g(mu_);
  if (flag_.load()) return;
  sink(name, payload);
}

bool ClusterGate::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // True when the whole pause passed without a stop.
  return !core::clock().wait_for(lk, cv_, d, [&] { return flag_.load(); });
}

void run_cluster_thread(std::string host, uint16_t port, std::string call, ClusterSink sink,
                        std::shared_ptr<ClusterGate> gate, ClusterTimings timings) {
  // Every event, the session's included, goes through the gate, so none are sent after a stop.
  // Capturing locals by reference holds because gated is used only inside this function.
  const ClusterSink gated = [&](std::string_view name, const Json& payload) { gate->emit(sink, name, payload); };
  while (!gate->stopped()) {
    std::optional<std::string> reason;
    try {
      reason = run_cluster_session(host, port, call, gated, gate->flag(), timings);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    // A stop is not reported as a failure.
    if (gate->stopped()) break;
    if (reason) {
      core::log::warn(kTarget, "cluster {}:{}: {}", host, port, *reason);
      Json p = Json::object();
      p["connected"] = false;
      p["message"] = *reason;
      gated("dx:status", p);
    }
    // A stop during the pause ends the worker at once instead of reconnecting.
    if (!gate->pause(timings.pause)) break;
  }
  // Lets reap join this thread without blocking.
  gate->mark_ended();
}

// Joins every retired thread, running ones included, so destruction waits until each worker has
// noticed its stop.
ClusterControl::~ClusterControl() {
  retire();
  for (auto& w : retired_) w.thread.join();
}

// The old gate is kept with its thread so reap can ask whether that worker has ended.
void ClusterControl::retire() {
  if (gate_) gate_->stop();
  if (handle_) {
    retired_.push_back({gate_, std::move(*handle_)});
    handle_.reset();
  }
}

void ClusterControl::reap() {
  // Joins only workers that have ended, so it never blocks on one still waiting in connect or
  // poll.
  std::erase_if(retired_, [](Worker& w) {
    if (!w.gate->ended()) return false;
    w.thread.join();
    return true;
  });
}

void ClusterControl::restart(std::string host, uint16_t port, std::string call, ClusterSink sink,
                             ClusterTimings timings) {
  retire();
  reap();
  // Each worker gets its own gate, so a new one is never stopped by the old worker's set flag.
  gate_ = std::make_shared<ClusterGate>();
  try {
    handle_.emplace(run_cluster_thread, std::move(host), port, std::move(call), std::move(sink), gate_, timings);
  } catch (const std::system_error& e) {
    throw core::Error(std::string("the cluster worker could not be started: ") + e.what());
  }
}

void ClusterControl::stop() {
  retire();
  reap();
}

// Retired workers that have not ended yet.
size_t ClusterControl::stopping() const {
  size_t n = 0;
  for (const auto& w : retired_)
    if (!w.gate->ended()) ++n;
  return n;
}

}  // namespace quorin::spots
