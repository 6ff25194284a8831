/*
 * Builds the online band URL and its JSON control texts, opens and checks one WebSocket connection
 * (air_connect), and runs an AirLink on its own thread. open_air_link connects first, then
 * installs the link in the process-wide slot g_slot, stops the link it replaces and starts run.
 * run reads the connection, sends what other threads queue through send, send_tune and set_ptt,
 * and reconnects with growing waits. Other threads touch the link only through its mutex-guarded
 * members and atomics, and run clears the slot on exit only while the slot still holds this link.
 */
#include "rig/air.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "core/unicode.hpp"

namespace quorin::rig {
namespace {

constexpr const char* kLog = QLOG_TARGET("air");
using namespace std::chrono_literals;

// Guards g_slot. It is held only to read or swap the pointer, never while a link is connected or
// stopped.
std::mutex g_slot_mu;
std::shared_ptr<AirLink> g_slot;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // Searching again from just past the inserted text means a replacement that itself contains
  // `from` is not replaced a second time.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string ws_scheme(std::string base) { return replace_all(replace_all(std::move(base), "https://", "wss://"), "http://", "ws://"); }

struct Parsed {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string target;
};

// Scheme, host, port and target of a URL; throws the texts of a bad one.
Parsed parse_ws_url(const std::string& url) {
  Parsed p;
  std::string rest;
  // wss sets TLS and port 443, and ws sets port 80. These defaults stand unless the authority
  // names a usable port.
  if (url.starts_with("wss://")) {
    p.tls = true;
    p.port = 443;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    p.port = 80;
    rest = url.substr(5);
  } else {
    throw core::Error("not a ws url: " + air_url_shown(url));
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  p.host = authority;
  // Only an all-digit suffix after the last colon counts as a port. "h:8443" gives host h and port
  // 8443. "h:99999" and "h:" strip the colon but keep the default port. A non-digit suffix leaves
  // the whole authority as the host.
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      p.host = authority.substr(0, colon);
      uint32_t port = 0;
      bool big = digits.size() > 5;
      if (!big)
        for (char c : digits) port = port * 10 + static_cast<uint32_t>(c - '0');
      if (!digits.empty() && !big && port <= 65535) p.port = static_cast<uint16_t>(port);
    }
  }
  // Error texts go through air_url_shown, so the query and the token in it never appear.
  if (p.host.empty() || !net::url_host(p.host)) throw core::Error("no host in " + air_url_shown(url));
  return p;
}

// The host the token may go to: that of the site's own secure address.
std::optional<std::string> site_host() {
  try {
    // The appended "/" gives parse_ws_url a target even for a bare base. A site address that is
    // not https, or does not parse, gives no allowed host, and air_connect then refuses every URL.
    Parsed s = parse_ws_url(ws_scheme(core::env::site_base_url()) + "/");
    if (!s.tls) return std::nullopt;
    // The host is lowercased so that the comparison in air_connect ignores case.
    return core::text::to_lower(s.host);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string air_url_shown(const std::string& url) { return url.substr(0, url.find('?')); }

std::string air_khz_text(double khz) {
  char buf[64];
  // std::to_chars without a format gives the shortest text that reads back as the same double. For
  // example, 14074.0 gives "14074" and 7074.5 gives "7074.5".
  auto r = std::to_chars(buf, buf + sizeof buf, khz);
  return std::string(buf, r.ptr);
}

std::string air_url(const std::string& base, const std::string& token, const std::string& grid, double khz,
                    const std::string& mode) {
  using core::env::percent_encode;
  // The tune state travels in the query, so each new connection, including every reconnect, starts
  // on the link's latest frequency and mode.
  return ws_scheme(base) + "/api/v1/air?token=" + percent_encode(token) + "&grid=" + percent_encode(grid) +
         "&khz=" + air_khz_text(khz) + "&mode=" + percent_encode(mode);
}

std::string air_tune_json(double khz, const std::string& mode) {
  Json j = Json::object();
  // A non-finite frequency becomes null, because JSON has no number for NaN or infinity.
  j["khz"] = std::isfinite(khz) ? Json(khz) : Json(nullptr);
  j["mode"] = mode;
  j["t"] = "tune";
  return j.dump();
}

std::string air_ptt_json(bool on) { return on ? R"({"on":true,"t":"ptt"})" : R"({"on":false,"t":"ptt"})"; }

AirConnection air_connect(const std::string& base, const std::string& token, const std::string& grid, double khz,
                          const std::string& mode, const AirTimings& t) {
  const std::string url = air_url(base, token, grid, khz, mode);
  // The URL is parsed before anything is opened, so a malformed base fails with the shown URL and
  // no network use.
  const Parsed p = parse_ws_url(url);
  // The token would go wherever the address points: only the site itself,
  // and only over a checked TLS connection, may have it.
  const auto allowed = site_host();
  // Only the host is compared, case-insensitively, with the site's host. The port and the path are
  // not compared.
  if (!p.tls || !allowed || core::text::to_lower(p.host) != *allowed)
    throw core::Error("online band: not the site's secure address: " + air_url_shown(url));

  net::WsAddress a{p.tls, p.host, p.port, p.target, {}};
  net::WsOptions o;
  o.connect_timeout = t.connect;
  // The connect time-out also bounds each I/O step of opening, while poll bounds each later read.
  o.io_timeout = t.connect;
  o.poll = t.poll;
  auto opened = net::WsConnection::open(a, o);
  using Step = net::WsOpen::Step;
  switch (opened.failed) {
    case Step::None: break;
    case Step::Host: throw core::Error("no host in " + air_url_shown(url));
    case Step::Resolve:
      if (opened.error == "no address") throw core::Error(p.host + ": no address");
      throw core::Error(p.host + ": " + opened.error);
    case Step::Connect: throw core::Error("online band " + p.host + ": " + opened.error);
    case Step::Handshake: throw core::Error("online band: " + opened.error);
  }
  AirConnection c{std::move(opened.connection), false};
  const auto began = core::clock().now();
  // Reads until the server's hello, which is the first text message that parses as JSON. The wait
  // is measured on core::clock() and checked before each read, so with hello at 8000 ms a silent
  // server has the connection closed once that much time has passed. A read error or a Close frame
  // ends the wait at once with an error. Binary and other messages are skipped.
  while (true) {
    if (core::clock().now() - began >= t.hello) {
      c.ws->close();
      throw core::Error("online band: no answer from the server");
    }
    auto r = c.ws->read();
    if (r.error) throw core::Error("online band: " + *r.error);
    if (!r.message) continue;
    const auto& m = *r.message;
    if (m.kind == net::WsMessage::Kind::Close)
      throw core::Error("online band: the server closed the link (is the key valid?)");
    if (m.kind != net::WsMessage::Kind::Text) continue;
    try {
      const Json hello = core::json::parse(m.data);
      const auto it = hello.is_object() ? hello.find("listener") : hello.end();
      // listener is true only for an object whose "listener" is the boolean true. Any other JSON,
      // such as an array or an object without the key, still ends the wait, with listener false.
      c.listener = hello.is_object() && it != hello.end() && it->is_boolean() && it->get<bool>();
      return c;
    } catch (const std::exception&) {
      continue;  // not JSON: not the hello yet
    }
  }
}

// ---------------------------------------------------------------- link

AirLink::AirLink(AirQueue::Sender writer, core::EventEmitter emitter, std::string url, std::string token,
                 std::string grid, double khz, std::string mode, bool listener)
    : writer_(std::move(writer)),
      emitter_(std::move(emitter)),
      url_(std::move(url)),
      token_(std::move(token)),
      grid_(std::move(grid)),
      khz_(khz),
      mode_(std::move(mode)),
      listener_(listener) {}

void AirLink::send(AirOutMessage m) {
  // Copies the sender under writer_mu_ and sends outside the lock, so a slow send never holds the
  // lock that stop_link needs. After stop_link the optional is empty and the message is dropped.
  std::optional<AirQueue::Sender> tx;
  {
    std::lock_guard g(writer_mu_);
    tx = writer_;
  }
  if (tx) tx->send(std::move(m));
}

void AirLink::send_tune(double khz, const std::string& mode) {
  {
    // The tune is stored before it is queued. If the connection is down, reconnect discards the
    // queued text but puts tune() into the next URL, so the change survives.
    std::lock_guard g(tune_mu_);
    khz_ = khz;
    mode_ = mode;
  }
  send(AirText{air_tune_json(khz, mode)});
}

void AirLink::set_ptt(bool on) {
  // ptt_ is kept so that run can resend PTT on after a reconnect, which discards queued messages.
  ptt_.store(on);
  send(AirText{air_ptt_json(on)});
}

bool AirLink::stop_link() {
  // Dropping the sender lets run see the queue disconnected and end even while idle. The exchange
  // returns true only if the link counted as connected just before.
  stop_.store(true);
  {
    std::lock_guard g(writer_mu_);
    writer_.reset();
  }
  return connected_.exchange(false);
}

void AirLink::stop() { stop_link(); }

void AirLink::attach_audio(audio::RigAudioSender tx) {
  std::lock_guard g(audio_mu_);
  rx_audio_ = std::move(tx);
}

std::optional<audio::RigAudioSender> AirLink::audio_sender() const {
  std::lock_guard g(audio_mu_);
  return rx_audio_;
}

std::pair<double, std::string> AirLink::tune() const {
  std::lock_guard g(tune_mu_);
  return {khz_, mode_};
}

AirConnection AirLink::reconnect(AirQueue::Receiver& outgoing, const AirTimings& t) {
  // Sleeps before each try, starting at 1 s and doubling after each failure up to 10 s: 1, 2, 4,
  // 8, 10, 10 … s. Stop is checked after each sleep, so a stop can take up to one wait to be
  // noticed. A stop then returns a connection without ws, which run treats as the end.
  auto wait = 1s;
  while (true) {
    core::clock().sleep_for(wait);
    if (stop_.load()) return {};
    // What was queued while down is stale: the next connection's URL
    // carries the tune state, and PTT is resent below.
    while (outgoing.try_recv()) {
    }
    auto [khz, mode] = tune();
    try {
      return air_connect(url_, token_, grid_, khz, mode, t);
    } catch (const core::Error& e) {
      wait = std::min<std::chrono::seconds>(wait * 2, 10s);
      core::log::warn(kLog, "online band: reconnect failed, next try in {}s: {}", wait.count(), e.what());
    }
  }
}

void AirLink::run(AirConnection c, AirQueue::Receiver outgoing, AirTimings t) {
  // Each pass handles one read result (a message or the poll time-out) and then sends everything
  // queued. If the connection failed, the pass closes it, clears the station list and reconnects.
  // announced makes the AudioRate of 12000 go to the consumer before the first audio block that
  // was delivered.
  bool announced = false;
  auto lost = [&] {
    if (c.ws) c.ws->close();
  };
  while (!stop_.load()) {
    bool down = false;
    auto r = c.ws->read();
    if (r.error) {
      core::log::warn(kLog, "online band: {}", *r.error);
      down = true;
    } else if (r.message) {
      auto& m = *r.message;
      using Kind = net::WsMessage::Kind;
      if (m.kind == Kind::Close) {
        down = true;
      } else if (m.kind == Kind::Text) {
        try {
          Json j = core::json::parse(m.data);
          // Only {"t":"stations"} texts are used, and a missing list is emitted as an empty array.
          // Texts that do not parse are ignored.
          if (j.is_object() && j.contains("t") && j["t"].is_string() && j["t"].get<std::string>() == "stations")
            emitter_("air:stations", j.contains("list") ? j["list"] : Json::array());
        } catch (const std::exception&) {
        }
      } else if (auto tx = audio_sender()) {
        if (!announced) tx->send(audio::AudioRate{12000});
        // Each message of any other kind is read as little-endian signed 16-bit samples, and an
        // odd last byte is dropped. Samples are scaled by 1/32768: bytes 0x00 0x80 give -32768,
        // which is -1.0, and 0xFF 0x7F give 32767/32768. With no consumer attached, the message is
        // dropped.
        audio::AudioBlock b(m.data.size() / 2);
        for (size_t i = 0; i < b.size(); ++i) {
          const auto lo = static_cast<uint8_t>(m.data[2 * i]), hi = static_cast<uint8_t>(m.data[2 * i + 1]);
          b[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
        }
        if (!tx->send(std::move(b))) {
          stop_.store(true);  // nobody takes the audio any more: the link is over
          break;
        }
        announced = true;
      }
    }
    // Drains the queue until it is empty or a send fails. Whatever is left after a failure is
    // discarded by reconnect.
    while (!down) {
      auto next = outgoing.try_recv();
      if (!next) {
        if (outgoing.disconnected()) stop_.store(true);  // air_link_stop dropped the sender
        break;
      }
      AirOutMessage& out = *next;
      std::optional<std::string> e;
      if (auto* txt = std::get_if<AirText>(&out)) e = c.ws->send_text(txt->text);
      else {
        auto& bytes = std::get<AirBinary>(out).bytes;
        e = c.ws->send_binary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
      if (e) down = true;
    }
    // A stop seen while the connection is down skips the reconnect, and the loop ends at its own
    // check.
    if (!down || stop_.load()) continue;
    lost();
    connected_.store(false);
    emitter_("air:stations", Json::array());
    // Blocks this thread until a connection opens or the link stops. Meanwhile connected() is
    // false, and send still queues messages for the drain in reconnect.
    AirConnection next = reconnect(outgoing, t);
    if (!next.ws) break;  // stopped while waiting
    c = std::move(next);
    listener_.store(c.listener);
    connected_.store(true);
    core::log::info(kLog, "online band: reconnected");
    // The new URL already carries the tune, so only an active PTT has to be restored.
    if (ptt_.load()) (void)c.ws->send_text(air_ptt_json(true));
  }
  // Exit path. The slot is cleared only if it still holds this link, so a replacement installed by
  // open_air_link stays in place.
  lost();
  connected_.store(false);
  emitter_("air:stations", Json::array());
  {
    std::lock_guard g(g_slot_mu);
    if (g_slot.get() == this) g_slot.reset();
  }
}

std::shared_ptr<AirLink> current_air_link() {
  std::lock_guard g(g_slot_mu);
  return g_slot;
}

std::shared_ptr<AirLink> open_air_link(const std::string& base, const std::string& token, const std::string& grid,
                                       double khz, const std::string& mode, core::EventEmitter emitter,
                                       const AirTimings& timings) {
  // Connecting comes first, so a failed connection throws without touching the current link.
  AirConnection c = air_connect(base, token, grid, khz, mode, timings);
  auto [tx, rx] = AirQueue::make();
  auto link = std::make_shared<AirLink>(std::move(tx), std::move(emitter), base, token, grid, khz, mode, c.listener);
  std::shared_ptr<AirLink> old;
  {
    std::lock_guard g(g_slot_mu);
    old = std::exchange(g_slot, link);
  }
  // The old link is stopped after the lock is released. Its thread ends on its own and leaves the
  // slot alone, since the slot now holds the new link.
  if (old) old->stop_link();
  struct Start {
    AirConnection c;
    AirQueue::Receiver rx;
  };
  // The move-only connection and receiver travel inside a shared Start, so the thread's lambda
  // captures only shared pointers and the timings.
  auto start = std::make_shared<Start>(Start{std::move(c), std::move(rx)});
  try {
    core::spawn_thread("air-link", [link, start, timings] { link->run(std::move(start->c), std::move(start->rx), timings); });
  } catch (const core::Error&) {
    // If the thread cannot start, the new link is stopped and taken out of the slot if it is still
    // installed. The link it replaced stays stopped.
    link->stop_link();
    {
      std::lock_guard g(g_slot_mu);
      if (g_slot == link) g_slot.reset();
    }
    throw;
  }
  return link;
}

bool attach_to_current_air_link(audio::RigAudioSender tx) {
  auto link = current_air_link();
  if (!link) return false;
  link->attach_audio(std::move(tx));
  return true;
}

audio::TxSinkLinks air_sink_links() {
  audio::TxSinkLinks l;
  // Both hooks look up the current link at each call, so transmit audio follows whichever link is
  // installed then. When there is none, air_send drops the bytes.
  l.air_present = [] { return current_air_link() != nullptr; };
  l.air_send = [](std::vector<uint8_t> bytes) {
    if (auto link = current_air_link()) link->send(AirBinary{std::move(bytes)});
  };
  return l;
}

}  // namespace quorin::rig
