#include <utility>  // before Asio: its awaitable header uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <optional>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "core/unicode.hpp"
#include "logbook/qso.hpp"
#include "logbook/qso_store.hpp"
#include "net/ws_stream.hpp"
#include "remote/access.hpp"
#include "remote/pairing.hpp"
#include "remote/records.hpp"
#include "remote/registry.hpp"

namespace quorin::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Real = std::chrono::steady_clock;
using namespace std::chrono_literals;
using net::ws::drain;
using net::ws::run_until;
using net::ws::timed_out_text;

namespace {

constexpr const char* kLog = "quorin_lib::remote";

// Timings of the link. The keep-alive, the handshake and the unpaired limit
// follow the program's clock; the poll tick and the write limit are real time.
constexpr auto kTick = 40ms;
constexpr auto kPingEvery = 20s;
constexpr auto kPongWait = 10s;
constexpr auto kHandshakeWait = 2s;
constexpr auto kUnpairedWait = 30s;
constexpr auto kWriteWait = 10s;
constexpr auto kConnectWait = 10s;
constexpr size_t kMaxUnpairedLan = 8;
constexpr size_t kMaxUnpairedPerAddress = 2;
// Before pairing a link carries hellos and little else.
constexpr size_t kUnpairedFrameMax = 4096;
constexpr size_t kPairedFrameMax = 16 * 1024 * 1024;
constexpr uint32_t kRequestMax = 8192;

// Failures from outside are logged once a minute per address and kind.
core::log::Repeats& failure_lines() {
  static core::log::Repeats r;
  return r;
}

// The threads of the phone connections.
core::ThreadGroup& phone_links() {
  static core::ThreadGroup group;
  return group;
}

// Local links that have not paired yet, oldest first. A new link past two
// from one address, or past eight in all, drops the oldest one it competes
// with, so links that never pair cannot keep the owner's phone out.
struct UnpairedLink {
  std::string peer;
  std::atomic<bool> dropped{false};
};

class UnpairedLinks {
 public:
  std::shared_ptr<UnpairedLink> admit(const std::string& peer) {
    auto link = std::make_shared<UnpairedLink>();
    link->peer = peer;
    std::vector<std::shared_ptr<UnpairedLink>> out;
    {
      std::lock_guard g(mu_);
      size_t same = 0;
      for (const auto& l : list_) same += l->peer == peer;
      if (same >= kMaxUnpairedPerAddress) {
        auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& l) { return l->peer == peer; });
        out.push_back(*it);
        list_.erase(it);
      }
      if (list_.size() >= kMaxUnpairedLan) {
        out.push_back(list_.front());
        list_.pop_front();
      }
      list_.push_back(link);
    }
    for (const auto& l : out) {
      l->dropped = true;
      if (auto held = failure_lines().admit("drop|" + l->peer))
        core::log::info(kLog, "remote: dropped an unpaired link from {} for a newer one{}", l->peer, core::log::repeats_note(*held));
    }
    return link;
  }
  void release(const std::shared_ptr<UnpairedLink>& link) {
    std::lock_guard g(mu_);
    std::erase(list_, link);
  }
  size_t size() {
    std::lock_guard g(mu_);
    return list_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<UnpairedLink>> list_;
};

UnpairedLinks& unpaired_links() {
  static UnpairedLinks u;
  return u;
}

// A local link's place among the unpaired ones, given up when it first
// pairs or ends.
class UnpairedSlot {
 public:
  UnpairedSlot() = default;
  explicit UnpairedSlot(std::shared_ptr<UnpairedLink> l) : link_(std::move(l)) {}
  UnpairedSlot(UnpairedSlot&& o) noexcept = default;
  ~UnpairedSlot() { release(); }
  void release() {
    if (auto l = std::exchange(link_, nullptr)) unpaired_links().release(l);
  }
  // Dropped for a newer link while it had not paired.
  bool dropped() const { return link_ && link_->dropped.load(); }

 private:
  std::shared_ptr<UnpairedLink> link_;
};

Json answer_error(const char* text) {
  Json j = Json::object();
  j["error"] = text;
  j["ok"] = false;
  return j;
}

Json phone_event(bool connected, const std::string& via) {
  Json j = Json::object();
  j["connected"] = connected;
  j["via"] = via;
  return j;
}

bool on_flag(const Json& msg) {
  auto it = msg.find("on");
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

struct Incoming {
  bool text = false;
  std::string data;
};

// One phone link from open to end: pairing, answers, forwarding of the
// queue, keep-alive, and the clean-up. The only reader and writer of `ws`.
template <class Stream>
class Session {
 public:
  Session(const RemoteContext& ctx, asio::io_context& ioc, websocket::stream<Stream>& ws, bool via_site, std::string peer,
          UnpairedSlot* slot)
      : ctx_(ctx),
        ioc_(ioc),
        ws_(ws),
        via_site_(via_site),
        via_(via_site ? "site" : "lan"),
        peer_(via_site ? std::string("site") : std::move(peer)),
        slot_(slot) {}

  // Answers whether the link still stands (a clean close may follow).
  bool run() {
    auto& clock = core::clock();
    opened_ = clock.now();
    last_ping_ = opened_;
    const uint64_t generation = phone_code_generation();
    const uint64_t lan_gen = lan_generation();
    ws_.read_message_max(kUnpairedFrameMax);
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) pong_deadline_.reset();
    });
    while (true) {
      if (ctx_.stop.stop_requested() || phone_code_generation() != generation) break;
      if (!via_site_ && (lan_generation() != lan_gen || (slot_ && slot_->dropped()))) break;
      if (!via_site_ && !ever_paired_ && clock.now() - opened_ > kUnpairedWait) break;
      bool ok = true;
      for (auto& m : queue_->take_all())
        if (!(ok = write(m))) break;
      if (!ok) break;
      auto now = clock.now();
      if (now - last_ping_ > kPingEvery) {
        last_ping_ = now;
        if (!ping()) break;
        // Every ping wants its pong within 10 s.
        if (!pong_deadline_) pong_deadline_ = now + kPongWait;
      }
      if (!reading_ && inbox_.empty() && !read_error_) start_read();
      if (inbox_.empty() && !read_error_)
        run_until(ioc_, [&] { return !inbox_.empty() || read_error_.has_value(); }, Real::now() + kTick, ctx_.stop);
      if (pong_deadline_ && clock.now() > *pong_deadline_) {
        core::log::info(kLog, "remote: {} stopped answering pings, dropped", via_site_ ? "the site link" : "phone");
        break;
      }
      if (!inbox_.empty()) {
        Incoming m = std::move(inbox_.front());
        inbox_.pop_front();
        handle(m);
        continue;
      }
      if (read_error_) break;
    }
    end();
    return !failed_ && !read_error_;
  }

  // Cancels the pending read; its handler runs before the session goes.
  void finish_read() {
    if (!reading_) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    drain(ioc_, [&] { return !reading_; });
  }

 private:
  void start_read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        read_error_ = ec;
        return;
      }
      inbox_.push_back({ws_.got_text(), beast::buffers_to_string(buffer_.data())});
      buffer_.consume(buffer_.size());
    });
  }

  template <class Start>
  bool wait_write(Start&& start) {
    if (failed_) return false;
    bool done = false;
    boost::system::error_code result;
    start([&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc_, [&] { return done; }, Real::now() + kWriteWait, ctx_.stop)) {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
      drain(ioc_, [&] { return done; });
      failed_ = true;
      return false;
    }
    if (result) failed_ = true;
    return !result;
  }

  bool write(const OutMessage& m) {
    return wait_write([&](auto done) {
      ws_.binary(m.binary);
      ws_.async_write(asio::buffer(*m.data), [done](boost::system::error_code ec, size_t) { done(ec); });
    });
  }

  bool write_text(const std::string& text) { return write(OutMessage{false, std::make_shared<const std::string>(text)}); }

  bool ping() {
    return wait_write([&](auto done) { ws_.async_ping({}, [done](boost::system::error_code ec) { done(ec); }); });
  }

  void voice(bool on, const char* src, bool answer) {
    std::optional<std::string> refused;
    if (ctx_.rx) {
      try {
        refused = ctx_.rx->with([&](receiver::ReceiverState& rx) {
          return receiver::send_radio_cmd(rx, receiver::Voice{on, src});
        });
      } catch (const core::PoisonedLock&) {
      }
    }
    if (refused && answer) write_text(event_message("rx:error", *refused));
  }

  void handle(const Incoming& m) {
    if (!m.text) {
      // A voice frame: only while this link's phone speaks.
      if (!paired_ || !voice_on_ || m.data.size() < 9 || !ctx_.rx) return;
      uint32_t rate = 0;
      for (int i = 3; i >= 0; --i) rate = rate << 8 | static_cast<uint8_t>(m.data[i]);
      if (rate < 8000 || rate > 48000) return;
      receiver::VoicePcm cmd{rate, pcm16_to_samples(std::string_view(m.data).substr(4))};
      try {
        ctx_.rx->with([&](receiver::ReceiverState& rx) { (void)receiver::send_radio_cmd(rx, std::move(cmd)); });
      } catch (const core::PoisonedLock&) {
      }
      return;
    }
    Json j = Json::parse(m.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (j.contains("hello")) return hello(j["hello"]);
    if (via_site_ && j.value("site", Json()) == "diag") {
      auto ctx = ctx_;
      auto task = [ctx] { remote_diag_step(ctx); };
      if (ctx_.spawn)
        ctx_.spawn(task);
      else
        task();
      return;
    }
    if (j.value("peer", Json()) == "gone") return peer_gone();
    if (!paired_) return;
    auto c = j.find("cmd");
    if (c == j.end() || !c->is_string()) return;
    dispatch(c->get<std::string>(), j);
  }

  // A hello pairs by the code while pairing is open, or by the key of a
  // phone paired before: {"id"} asks for a challenge, {"id", "answer"}
  // answers it.
  void hello(const Json& h) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (!h.is_object()) return std::nullopt;
      auto it = h.find(key);
      if (it == h.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const std::string client = text_of("client").value_or("?");
    auto& limiter = AttemptLimiter::process();
    if (auto id = text_of("id"); id && !text_of("code")) {
      auto answer = text_of("answer");
      if (!answer) {
        challenge_ = new_challenge();
        write_text(phone_json(Json{{"challenge", *challenge_}, {"ok", false}}));
        return;
      }
      // Each challenge is answered once: what was seen on the wire is no use later.
      const std::optional<std::string> challenge = std::exchange(challenge_, std::nullopt);
      if (!limiter.attempt(peer_, false)) {
        write_text(phone_json(answer_error("too many attempts")));
        return;
      }
      const auto key = paired_phone_key(*id);
      if (!challenge || !key || !same_secret(challenge_answer(*key, *challenge), *answer)) {
        wrong("wrong key");
        return;
      }
      limiter.succeeded(peer_, false);
      return paired(client, std::nullopt);
    }
    if (!limiter.attempt(peer_)) {
      write_text(phone_json(answer_error("too many attempts")));
      return;
    }
    const std::string code = normalize_code(text_of("code").value_or(""));
    if (code.empty() || !same_secret(code, read_phone_code(ctx_))) {
      wrong("wrong code");
      return;
    }
    limiter.succeeded(peer_);
    // The code pairs one phone per opening of pairing.
    if (!take_pairing()) {
      write_text(phone_json(answer_error("pairing is closed")));
      return;
    }
    paired(client, add_paired_phone(client));
  }

  void wrong(const char* answer) {
    if (auto held = failure_lines().admit("code|" + peer_))
      core::log::info(kLog, "remote: a phone over {} gave a wrong code{}", via_, core::log::repeats_note(*held));
    write_text(phone_json(answer_error(answer)));
  }

  void paired(const std::string& client, const std::optional<std::string>& token) {
    PhoneEntry e;
    e.sender = queue_;
    e.client = client;
    e.connected_at = core::clock().now();
    e.audio_on = audio_on_;
    e.wf_on = wf_on_;
    e.via = via_;
    e.session_id = id_;
    add_phone(std::move(e));
    ever_paired_ = true;
    if (slot_) slot_->release();
    ws_.read_message_max(kPairedFrameMax);
    core::log::info(kLog, "remote: phone paired over {} ({})", via_, client);
    Json ok = Json::object();
    ok["host"] = remote_hello(ctx_);
    ok["ok"] = true;
    if (token) ok["token"] = *token;
    write_text(phone_json(ok));
    write_text(event_message("rx:status", remote_rx_state(ctx_)));
    ctx_.send("remote:phone", phone_event(true, via_));
    paired_ = true;
  }

  void peer_gone() {
    audio_on_->store(false);
    remove_phone(id_);
    // The phone that spoke has gone: its transmission ends with it.
    if (voice_on_) {
      voice(false, "phone gone", false);
      voice_on_ = false;
    }
    ctx_.send("remote:phone", phone_event(false, via_));
    paired_ = false;
    ws_.read_message_max(kUnpairedFrameMax);
  }

  void dispatch(const std::string& cmd, const Json& j) {
    if (cmd.empty()) return;
    if (cmd == "audio") {
      audio_on_->store(on_flag(j));
    } else if (cmd == "wf") {
      wf_on_->store(on_flag(j));
    } else if (cmd == "voice") {
      const bool on = on_flag(j);
      voice(on, "phone", true);
      voice_on_ = on;
    } else if (cmd == "log") {
      const int64_t limit = log_limit(j.value("limit", Json()));
      auto s = j.find("search");
      const std::string search = s != j.end() && s->is_string() ? search_term(s->get<std::string>()) : std::string();
      std::optional<std::vector<logbook::Qso>> rows;
      if (auto* db = search_db()) rows = logbook::search_qsos(*db, search, limit);
      write_text(event_message("log", rows ? logbook::qsos_to_json(*rows) : Json::array()));
    } else if (cmd == "ping") {
      write_text(event_message("pong", j.value("t", Json())));
    } else if (cmd == "status") {
      write_text(event_message("rx:status", remote_rx_state(ctx_)));
    } else {
      ctx_.send("remote:cmd", j);
    }
  }

  // The session's own connection to the logbook, opened at its first search.
  core::Guarded<logbook::Db>* search_db() {
    if (ctx_.logbook_file.empty()) return ctx_.db;
    if (!own_db_) {
      try {
        own_db_.emplace(logbook::open_logbook(ctx_.logbook_file));
      } catch (const core::Error& e) {
        core::log::warn(kLog, "remote: cannot open the logbook for a search: {}", e.what());
        return nullptr;
      }
    }
    return &*own_db_;
  }

  void end() {
    remove_phone(id_);
    if (voice_on_) voice(false, "phone gone", false);
    if (paired_) {
      ctx_.send("remote:phone", phone_event(false, via_));
      core::log::info(kLog, "remote: phone left ({})", via_);
    }
    queue_->close();
    if (slot_) slot_->release();
  }

  const RemoteContext& ctx_;
  asio::io_context& ioc_;
  websocket::stream<Stream>& ws_;
  const bool via_site_;
  const std::string via_;
  const std::string peer_;
  UnpairedSlot* slot_;
  const uint64_t id_ = take_session_id();
  std::shared_ptr<PhoneQueue> queue_ = std::make_shared<PhoneQueue>();
  std::shared_ptr<std::atomic<bool>> audio_on_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> wf_on_ = std::make_shared<std::atomic<bool>>(false);
  bool paired_ = false;
  bool ever_paired_ = false;
  bool voice_on_ = false;
  core::Clock::steady_tp opened_{};
  core::Clock::steady_tp last_ping_{};
  std::optional<core::Clock::steady_tp> pong_deadline_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  std::deque<Incoming> inbox_;
  std::optional<boost::system::error_code> read_error_;
  bool failed_ = false;
  std::optional<std::string> challenge_;
  std::optional<core::Guarded<logbook::Db>> own_db_;
};

// Runs the session, then closes the link (a close frame when it still stands).
template <class Stream>
void run_and_close(const RemoteContext& ctx, asio::io_context& ioc, websocket::stream<Stream>& ws, bool via_site,
                   std::string peer, UnpairedSlot* slot) {
  Session<Stream> s(ctx, ioc, ws, via_site, std::move(peer), slot);
  if (s.run()) {
    bool done = false;
    ws.async_close(websocket::close_reason{}, [&](boost::system::error_code) { done = true; });
    if (!run_until(ioc, [&] { return done; }, Real::now() + 1s, std::stop_token{})) {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
      drain(ioc, [&] { return done; });
    }
  }
  s.finish_read();
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).close(ec);
}

// Refuses an upgrade with a plain answer and closes the connection.
void refuse(asio::io_context& ioc, tcp::socket& sock, const std::string& peer, const std::string& why) {
  if (auto held = failure_lines().admit("refused|" + peer))
    core::log::info(kLog, "remote: refused a link from {}: {}{}", peer, why, core::log::repeats_note(*held));
  static const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  bool done = false;
  asio::async_write(sock, asio::buffer(answer), [&](boost::system::error_code, size_t) { done = true; });
  if (!run_until(ioc, [&] { return done; }, Real::now() + 1s, std::stop_token{})) {
    boost::system::error_code ec;
    sock.close(ec);
    drain(ioc, [&] { return done; });
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void run_phone_connection(const RemoteContext& ctx, std::shared_ptr<asio::io_context> ioc, tcp::socket sock,
                          UnpairedSlot slot, std::string peer) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // The opening request may come in pieces, within 2 s in all; it is looked
  // at before the upgrade.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kRequestMax);
  parser.body_limit(0);
  bool done = false;
  boost::system::error_code result;
  auto wait = [&](auto& stream) {
    const auto start = core::clock().now();
    while (!done) {
      run_until(*ioc, [&] { return done; }, Real::now() + kTick, ctx.stop);
      if (!done && (ctx.stop.stop_requested() || slot.dropped() || core::clock().now() - start > kHandshakeWait)) {
        beast::get_lowest_layer(stream).close(ec);
        drain(*ioc, [&] { return done; });
        result = asio::error::timed_out;
      }
    }
  };
  auto failed = [&](auto& stream) {
    if (auto held = failure_lines().admit("handshake|" + peer)) {
      const std::string why = result == asio::error::timed_out ? timed_out_text() : result.message();
      core::log::info(kLog, "remote: handshake failed: {}{}", why, core::log::repeats_note(*held));
    }
    beast::get_lowest_layer(stream).close(ec);
  };
  http::async_read(sock, buffer, parser, [&](boost::system::error_code e, size_t) {
    result = e;
    done = true;
  });
  wait(sock);
  if (result) return failed(sock);
  const auto& req = parser.get();
  const std::string target(req.target());
  const auto origin = req.find(http::field::origin);
  if (!websocket::is_upgrade(req)) {
    result = websocket::error::no_upgrade;
    return failed(sock);
  }
  if (!phone_path_allowed(target)) return refuse(*ioc, sock, peer, "the path is not the phone's");
  if (origin != req.end() &&
      !phone_origin_allowed(std::string_view(origin->value().data(), origin->value().size()), core::env::site_base_url()))
    return refuse(*ioc, sock, peer, "a web page of another site");
  websocket::stream<tcp::socket> ws(std::move(sock));
  done = false;
  ws.async_accept(req, [&](boost::system::error_code e) {
    result = e;
    done = true;
  });
  wait(ws);
  if (result) return failed(ws);
  run_and_close(ctx, *ioc, ws, false, std::move(peer), &slot);
}

// --- the site link ---------------------------------------------------------

// Opens the relay link (following redirects) and runs its session; answers
// the failure's text when it never opened.
std::optional<std::string> site_link_once(const RemoteContext& ctx, std::string url) {
  return net::ws::open_following(std::move(url), net::ws::Limits{kConnectWait, kConnectWait, ctx.stop},
                                 "the site address is not a WebSocket address", [&](asio::io_context& ioc, auto& ws) {
                                   core::log::info(kLog, "remote: linked to the site, waiting for the phone");
                                   run_and_close(ctx, ioc, ws, true, "site", nullptr);
                                   core::log::info(kLog, "remote: the link to the site closed");
                                 });
}

// Real time, for the loops that wait on state rather than on the clock;
// false when the stop was asked.
bool pause_real(const RemoteContext& ctx, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_callback wake(ctx.stop, [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait_for(lk, d, [&] { return ctx.stop.stop_requested(); });
  return !ctx.stop.stop_requested();
}

// False when the stop was asked.
bool pause(const RemoteContext& ctx, std::chrono::seconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_callback wake(ctx.stop, [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  core::clock().wait_for(lk, cv, std::chrono::duration_cast<std::chrono::milliseconds>(d),
                         [&] { return ctx.stop.stop_requested(); });
  return !ctx.stop.stop_requested();
}

}  // namespace

int live_phone_links() { return phone_links().live(); }

bool wait_phone_links_idle(std::chrono::milliseconds timeout) { return phone_links().wait_idle(timeout); }

void run_phone_listener(const RemoteContext& ctx, uint16_t port) {
  asio::io_context ioc{1};
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  // A port that could not be opened is tried again only after the
  // listener was unwanted in between (pairing closed, the switch off).
  bool gave_up = false;
  auto close = [&] {
    if (!acceptor.is_open()) return;
    acceptor.close(ec);
    set_listen_status({false, port, {}});
    core::log::info(kLog, "remote: stopped listening on port {} for the phone", port);
  };
  while (!ctx.stop.stop_requested()) {
    if (!lan_wanted()) {
      close();
      gave_up = false;
      pause_real(ctx, 200ms);
      continue;
    }
    if (!acceptor.is_open()) {
      if (gave_up) {
        pause_real(ctx, 200ms);
        continue;
      }
      const tcp::endpoint ep(asio::ip::address_v4::any(), port);
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        core::log::warn(kLog, "remote: cannot listen on {}: {}", port, ec.message());
        set_listen_status({false, port, ec.message()});
        gave_up = true;
        continue;
      }
      set_listen_status({true, port, {}});
      core::log::info(kLog, "remote: listening on port {} for the phone", port);
    }
    auto conn_ioc = std::make_shared<asio::io_context>(1);
    std::optional<tcp::socket> got;
    bool done = false;
    acceptor.async_accept(*conn_ioc, [&](boost::system::error_code e, tcp::socket s) {
      if (!e) got.emplace(std::move(s));
      done = true;
    });
    while (!done && !ctx.stop.stop_requested() && lan_wanted())
      run_until(ioc, [&] { return done; }, Real::now() + 200ms, ctx.stop);
    if (!done) {
      close();
      drain(ioc, [&] { return done; });
      continue;
    }
    if (!got) continue;
    std::string peer;
    if (auto ep = got->remote_endpoint(ec); !ec) peer = ep.address().to_string();
    UnpairedSlot slot(unpaired_links().admit(peer));
    try {
      phone_links().spawn([ctx, conn_ioc, s = std::move(*got), slot = std::move(slot), peer]() mutable {
        run_phone_connection(ctx, conn_ioc, std::move(s), std::move(slot), std::move(peer));
      }).detach();
    } catch (const std::system_error&) {
      close();
      set_listen_status({false, port, "no thread for a connection"});
      return;
    }
  }
  close();
}

void run_site_link(const RemoteContext& ctx) {
  int delay = 10;
  while (pause(ctx, std::chrono::seconds(delay))) {
    // No relay link while nothing calls for remote access.
    bool idle = false;
    while (!remote_in_use()) {
      idle = true;
      if (!pause_real(ctx, 500ms)) return;
    }
    if (idle) delay = 10;
    std::string token, code;
    if (!ctx.db) continue;
    try {
      ctx.db->with([&](logbook::Db& db) {
        auto read = [&](const char* key) {
          try {
            return logbook::get_setting(db, key).value_or("");
          } catch (const core::Error&) {
            return std::string();
          }
        };
        token = core::text::trim(read("site_token"));
        code = normalize_code(read("phone_code"));
      });
    } catch (const core::PoisonedLock&) {
      continue;
    }
    if (token.empty() || code.empty()) {
      delay = 30;
      continue;
    }
    const std::string base = core::env::site_base_url();
    if (base.size() >= 16 && base.starts_with("http://127.0.0.1")) {
      delay = 3600;
      continue;
    }
    // The address holds the code and the token: it is never logged.
    if (auto err = site_link_once(ctx, relay_url(base, code, token))) {
      if (ctx.stop.stop_requested()) return;
      core::log::info(kLog, "remote: site link: {}", *err);
      delay = std::min(2 * delay, 300);
      continue;
    }
    delay = 10;
  }
}

// --- limiter and owner -------------------------------------------------------

struct AttemptLimiter::Record {
  std::deque<core::Clock::steady_tp> attempts;  // of the last 10 minutes, at most 5
  std::optional<core::Clock::steady_tp> locked_until;
  int locks = 0;
  core::Clock::steady_tp last{};
};

AttemptLimiter& AttemptLimiter::process() {
  static AttemptLimiter l;
  return l;
}

bool AttemptLimiter::attempt(const std::string& who, bool code) {
  std::lock_guard g(mu_);
  const auto now = core::clock().now();
  while (!codes_.empty() && now - codes_.front() >= 1min) codes_.pop_front();
  if (code && codes_.size() >= kCodesPerMinute) return false;
  auto it = records_.find(who);
  if (it == records_.end()) {
    // Quiet addresses are forgotten first: those idle for an hour and not
    // locked; when none is, the one idle longest.
    if (records_.size() >= kMaxAddresses || (records_.size() > 256 && (!last_sweep_ || now - *last_sweep_ > 1min))) {
      last_sweep_ = now;
      std::erase_if(records_, [&](const auto& r) {
        return now - r.second->last > 1h && !(r.second->locked_until && now < *r.second->locked_until);
      });
      if (records_.size() >= kMaxAddresses) {
        // A locked address goes last, or flooding the table would free it.
        auto rank = [&](const auto& r) {
          const bool locked = r.second->locked_until && now < *r.second->locked_until;
          return std::pair(locked, r.second->last);
        };
        auto oldest = std::min_element(records_.begin(), records_.end(),
                                       [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
        records_.erase(oldest);
      }
    }
    it = records_.emplace(who, std::make_shared<Record>()).first;
  }
  Record& r = *it->second;
  r.last = now;
  if (r.locked_until) {
    if (now < *r.locked_until) return false;
    r.locked_until.reset();
  }
  while (!r.attempts.empty() && now - r.attempts.front() > 10min) r.attempts.pop_front();
  r.attempts.push_back(now);
  if (code) codes_.push_back(now);
  // The fifth attempt still goes on; the next ones wait for the lock to end.
  if (r.attempts.size() >= 5) {
    const auto secs = std::min<int64_t>(3600, int64_t{60} << std::min(r.locks, 6));
    r.locked_until = now + std::chrono::seconds(secs);
    ++r.locks;
    r.attempts.clear();
  }
  return true;
}

void AttemptLimiter::succeeded(const std::string& who, bool code) {
  std::lock_guard g(mu_);
  records_.erase(who);
  if (code && !codes_.empty()) codes_.pop_back();
}

size_t AttemptLimiter::addresses() {
  std::lock_guard g(mu_);
  return records_.size();
}

void AttemptLimiter::reset() {
  std::lock_guard g(mu_);
  records_.clear();
  codes_.clear();
  last_sweep_.reset();
}

RemoteAccess::RemoteAccess(RemoteContext ctx, uint16_t port, bool site_link) {
  ctx.stop = stop_.get_token();
  if (port != 0) {
    try {
      lan_ = std::jthread([ctx, port] { run_phone_listener(ctx, port); });
      pthread_setname_np(lan_.native_handle(), "remote-lan");
    } catch (const std::system_error&) {
    }
  }
  if (!site_link) return;
  try {
    site_ = std::jthread([ctx] { run_site_link(ctx); });
    pthread_setname_np(site_.native_handle(), "remote-site");
  } catch (const std::system_error&) {
  }
}

RemoteAccess::~RemoteAccess() {
  stop_.request_stop();
  if (lan_.joinable()) lan_.join();
  if (site_.joinable()) site_.join();
  wait_phone_links_idle(std::chrono::seconds(30));
}

}  // namespace quorin::remote
