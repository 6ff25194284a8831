// The only translation unit that sees Boost.Asio/Beast: the page server, the
// bridge connection and the event queue behind it.
#include "platform/server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>  // before Asio: its awaitable header uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/embedded.hpp"
#include "platform/plugins.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace quorin::platform {
namespace {

// Log target for every message in this file.
constexpr const char* kLog = "quorin_lib::shell";
// Bounds the WebSocket handshake and the writing of each HTTP response; waiting for the next
// request uses opts.idle_timeout instead.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// A replaced page gets this long to finish its close handshake.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// 24 bytes from OpenSSL's generator become 48 lowercase hex characters, above usable_secret's
// 32-character minimum.
std::string random_secret() {
  unsigned char b[24];
  // A failure throws, and start passes it on, so the server never runs without a secret.
  if (RAND_bytes(b, sizeof b) != 1) throw core::Error("no random bytes for the page secret");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// A configured secret needs at least 32 characters, each a letter or digit, '-' or '_'; otherwise
// start throws.
bool usable_secret(std::string_view s) {
  if (s.size() < 32) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Sizes are compared first; CRYPTO_memcmp then takes the same time whichever byte differs.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Waterfall lines and audio blocks are the first to go when the page lags:
// the next one replaces them anyway.
bool droppable(std::string_view name) { return name.ends_with(":wf") || name.ends_with(":audio"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken escape stays as it is; the result is only looked up, never opened.
std::string percent_decode(std::string_view s) {
  // "%2Fa%zz" decodes to "/a%zz". A '%' with fewer than two characters after it, or with non-hex
  // digits, is copied unchanged, and '+' stays '+'.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "gzip, br;q=0.5" accepts brotli; "br;q=0" refuses it.
bool accepts_br(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    // Items other than br are skipped, and the first br item decides, so "br;q=0, br" refuses. A
    // "*" wildcard is not taken as br.
    if (!iequals(trim(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    auto q = params.find("q=");
    // A br item with parameters but no q= accepts.
    if (q == std::string_view::npos) return true;
    std::string v(trim(params.substr(q + 2)));
    try {
      // "q=0.5" accepts; "q=0", "q=0.000" and an unparseable value refuse.
      return std::stod(v) > 0;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// Only the first pair whose raw key equals `key` counts. "?k" with no '=' gives an empty string,
// and the value is percent-decoded while the key is not.
std::optional<std::string> query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Cuts at the first '?' or '#', whichever comes first.
std::string_view path_of(std::string_view target) {
  auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

// Compact output. Invalid UTF-8 in strings is replaced instead of making dump throw, so a bad
// payload cannot abort a send.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Keep-alive mirrors the request; send may still force a close.
Response plain(const Request& req, http::status s, std::string_view text) {
  Response res{s, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

class Connection;

}  // namespace

// Shared by PageServer, the Adapter and every session and connection through shared_ptr, so
// handlers still running during shutdown keep it alive.
struct PageServer::Impl : std::enable_shared_from_this<PageServer::Impl> {
  // Plugins gets the configured providers, and null ones become the defaults.
  Impl(App& a, Options o) : app(a), opts(std::move(o)), plugins(opts.dialogs, opts.window) {}

  App& app;
  Options opts;
  Plugins plugins;
  // Concurrency hint 1: every handler runs on the single thread that start launches.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Keeps run() from returning while nothing is pending; shutdown resets it so run() can end.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  // Becomes ready when run() returns; shutdown waits on it for a bounded time before joining.
  std::future<void> finished;
  uint16_t port = 0;
  std::string secret;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  // Frames dropped over all page connections; read by dropped_events.
  std::atomic<size_t> dropped{0};
  std::atomic<bool> stopping{false};
  // Our registrations with the app, to take back only those.
  const core::EventSink* sink = nullptr;
  // These two pointers are only compared, in stop, and never dereferenced.
  const PageHost* page_host = nullptr;
  // Delays the next accept after a failed one.
  net::steady_timer retry{ioc};

  // mu guards only `current`; live and plain are touched only from the I/O thread.
  mutable std::mutex mu;
  std::shared_ptr<Connection> current;

  // I/O thread only: how to cut every open socket when stopping.
  std::map<uint64_t, std::function<void()>> live;
  uint64_t next_live = 1;
  // I/O thread only: the connections not (yet) the bridge, oldest first.
  std::map<uint64_t, std::function<void()>> plain;

  // Ids rise from 1, so iteration over `plain` runs oldest first.
  uint64_t track(std::function<void()> cut) {
    uint64_t id = next_live++;
    live.emplace(id, std::move(cut));
    return id;
  }
  // Does nothing for an absent id, so it may be called for a session already evicted or upgraded.
  void untrack(uint64_t id) {
    live.erase(id);
    plain.erase(id);
  }
  // A new plain connection: past the cap the oldest one goes, so a client
  // that opens many cannot use up the descriptors (the bridge is not one).
  uint64_t track_plain(std::function<void()> cut) {
    // The cap is at least 1: with max_plain_connections 3 and three open, the oldest is closed
    // before the fourth is added, and 0 behaves as 1. The entry is erased before close runs, so
    // the evicted session's later untrack finds nothing in `plain`.
    while (!plain.empty() && plain.size() >= std::max<size_t>(1, opts.max_plain_connections)) {
      auto oldest = plain.begin();
      auto close = std::move(oldest->second);
      plain.erase(oldest);
      // Logged on the first eviction and every thousandth after it, so a flood of connections adds
      // few log lines.
      if (++evicted == 1 || evicted % 1000 == 0)
        core::log::warn(kLog, "too many open connections to the page server; closing the oldest ({} so far)", evicted);
      // Closes that session's stream; its pending read then fails and finish removes it from
      // `live`.
      close();
    }
    uint64_t id = track(cut);
    plain.emplace(id, std::move(cut));
    return id;
  }
  size_t evicted = 0;

  // Returns a copy taken under the lock, so a caller on another thread keeps the connection alive
  // while using it.
  std::shared_ptr<Connection> page() const {
    std::lock_guard g(mu);
    return current;
  }

  void accept();
  void adopt(const std::shared_ptr<Connection>& c);
  void ended(const Connection* c);
  void event(std::string_view name, const Json& payload);
  bool eval(const std::string& script);
  void shutdown();
};

namespace {

// What the app sees of the server: its event sink and its page.
class Adapter : public core::EventSink, public PageHost {
 public:
  // Holds the Impl by shared_ptr, so the app's registrations keep it alive until they are
  // replaced.
  explicit Adapter(std::shared_ptr<PageServer::Impl> s) : s_(std::move(s)) {}
  void event(std::string_view name, const Json& payload) override { s_->event(name, payload); }
  bool eval(const std::string& script) override { return s_->eval(script); }

 private:
  std::shared_ptr<PageServer::Impl> s_;
};

// One page on the bridge. Reads and writes run on the I/O thread; frames are
// queued from any thread under mu_.
class Connection : public std::enable_shared_from_this<Connection>, public PluginPage {
 public:
  // Keep frames (answers, evals, error replies) are never dropped for the soft limits. Event
  // frames may push queued Wave frames out, and Wave frames are dropped first.
  enum class Kind { Keep, Event, Wave };

  // The kill timer shares the stream's executor, so its handler runs on the I/O thread as cut
  // requires.
  Connection(std::shared_ptr<PageServer::Impl> srv, beast::tcp_stream&& s)
      : srv_(std::move(srv)), ws_(std::move(s)), kill_(ws_.get_executor()) {}

  void start(Request req) {
    // The live entry holds only a weak pointer, so being tracked does not keep a finished
    // connection alive.
    live_ = srv_->track([w = weak_from_this()] {
      if (auto self = w.lock()) self->cut();
    });
    req_ = std::move(req);
    // The TCP deadline is turned off and the WebSocket timeout takes over: kHttpTimeout for the
    // handshake, no idle limit, no keep-alive pings.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kHttpTimeout, websocket::stream_base::none(), false});
    // A message above max_message_bytes fails the read and ends the connection. Outgoing messages
    // go out as single, unfragmented text frames.
    ws_.read_message_max(srv_->opts.max_message_bytes);
    ws_.auto_fragment(false);
    ws_.text(true);
    // The request was already read by HttpSession; req_ keeps it alive until the handshake
    // completes and then releases it.
    ws_.async_accept(*req_, [self = shared_from_this()](beast::error_code ec) {
      self->req_.reset();
      if (ec) {
        core::log::warn(kLog, "bridge handshake failed: {}", ec.message());
        return self->end();
      }
      // A failed handshake never becomes current. adopt runs before the first read, so the new
      // page is current before any of its calls arrive.
      self->srv_->adopt(self);
      self->read();
    });
  }

  EventListeners& listeners() override { return listeners_; }

  void echo(const std::string& event, const Json& payload) override { send_event(event, payload); }

  // False when the frame was not queued.
  bool send_event(std::string_view name, const Json& payload) {
    Kind kind = droppable(name) ? Kind::Wave : Kind::Event;
    // A Wave frame is checked before its JSON is built. full(0) asks whether the queue is already
    // at its frame or byte limit, and push checks again with the real size.
    if (kind == Kind::Wave) {
      // Spares the serialisation of a frame that would be dropped.
      std::lock_guard g(mu_);
      if (closed_) return false;
      if (full(0)) {
        count_drop();
        return false;
      }
    }
    // Frame shape: {"event":NAME,"payload":PAYLOAD}.
    std::string f = "{\"event\":" + dump(Json(std::string(name))) + ",\"payload\":" + dump(payload) + "}";
    return push(std::move(f), kind);
  }

  // Eval frames are Keep, so they are lost only when the connection closes or overflows.
  bool send_eval(const std::string& script) { return push(dump(Json{{"eval", script}}), Kind::Keep); }

  // A newer page took over: say goodbye with our own code (the page does not
  // come back after it), and cut the socket if it lingers.
  void close() {  // I/O thread
    // A second call, or one after end, returns at once.
    if (closing_ || dead_) return;
    closing_ = true;
    // Cleared so event() stops routing to this page.
    listeners_.clear();
    bool idle;
    {
      std::lock_guard g(mu_);
      // closed_ makes push refuse new frames, and setting writing_ keeps push from posting
      // write_next. `idle` records whether a write is in flight: if one is, its completion calls
      // write_next, which then sends the close frame.
      closed_ = true;
      out_.clear();
      out_bytes_ = 0;
      idle = !writing_;
      writing_ = true;
    }
    // If the close handshake has not finished after kCloseGrace, the socket is cut. cut cancels
    // this timer, and the aborted wait does nothing.
    kill_.expires_after(kCloseGrace);
    kill_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->cut();
    });
    if (idle) write_next();
  }

 private:
  // With queue_frames 100 and queue_bytes 1 MiB, 100 queued frames are full whatever their size,
  // and 99 frames holding 1 000 000 bytes are full for any new frame over 48 576 bytes.
  bool full(size_t n) const {
    return out_.size() >= srv_->opts.queue_frames || out_bytes_ + n > srv_->opts.queue_bytes;
  }

  void count_drop() {  // under mu_
    // The per-connection count logs only the first drop; the server-wide counter adds every one.
    if (dropped_++ == 0) core::log::warn(kLog, "the page is not keeping up; dropping events");
    srv_->dropped.fetch_add(1, std::memory_order_relaxed);
  }

  bool push(std::string frame, Kind kind) {
    std::lock_guard g(mu_);
    // push may run on any thread; everything below is under mu_.
    if (closed_) return false;
    // Checked before the soft limits and for every kind: a queue at the close bounds drops the
    // whole page, even for a Keep frame.
    if (overflowing()) {
      drop_page();
      return false;
    }
    // Keep frames skip the soft limits, so answers may push the queue past queue_frames and
    // queue_bytes, up to the close bounds.
    if (kind != Kind::Keep && full(frame.size())) {
      if (kind == Kind::Wave) {
        count_drop();
        return false;
      }
      // An Event first evicts queued Wave frames. If it still does not fit, for example when the
      // queue holds only Event and Keep frames, the new Event is dropped.
      make_room(frame.size());
      if (full(frame.size())) {
        count_drop();
        return false;
      }
    }
    out_bytes_ += frame.size();
    out_.push_back({std::move(frame), kind});
    // Only the push that finds writing_ false posts write_next, so one write chain runs at a time;
    // posting moves socket work onto the I/O thread.
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  // Frames behind the one being written, past the bounds at which a page
  // counts as gone. One frame alone is never too much: it may be a large
  // answer the writer is about to take.
  bool overflowing() const {  // under mu_
    // With close_queue_bytes at 8 MiB, one queued 20 MiB answer is not overflow, but once a second
    // frame joins, the byte bound applies; the frame bound applies at any size.
    return out_.size() >= srv_->opts.close_queue_frames ||
           (out_.size() > 1 && out_bytes_ >= srv_->opts.close_queue_bytes);
  }

  // The page does not read what it asked for: free its queue now and close.
  void drop_page() {  // under mu_
    // Runs under mu_, so the logged counts match the queue that is freed.
    core::log::warn(kLog, "the page stopped reading ({} frames, {} bytes waiting); closing its connection", out_.size(),
                    out_bytes_);
    closed_ = true;
    out_.clear();
    out_bytes_ = 0;
    // cut must run on the I/O thread while push may run anywhere, so it is posted; closed_ already
    // refuses new frames meanwhile.
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->cut(); });
  }

  // Drops queued waterfall/audio frames, oldest first, until `n` more bytes fit.
  void make_room(size_t n) {  // under mu_
    // Counted locally because out_.size() does not change until the erase below.
    size_t frames = out_.size();
    auto fits = [&] { return frames < srv_->opts.queue_frames && out_bytes_ + n <= srv_->opts.queue_bytes; };
    auto keep = out_.begin();
    for (auto it = out_.begin(); it != out_.end(); ++it) {
      // In-place compaction keeps the order and removes Wave frames oldest first, only while the
      // new frame still does not fit. With queue_frames 4 and [W1, E1, W2, E2], a new Event does
      // not fit; W1 goes, leaving 3 frames, and if the bytes fit, E1, W2 and E2 stay.
      if (!fits() && it->kind == Kind::Wave) {
        out_bytes_ -= it->data.size();
        --frames;
        count_drop();
        continue;
      }
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
    out_.erase(keep, out_.end());
  }

  void write_next() {  // I/O thread
    // After end nothing more is written.
    if (dead_) return;
    if (closing_) {
      // The socket is cut whether the close frame went out or failed.
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(kReplacedCloseCode), kReplacedReason),
                      [self = shared_from_this()](beast::error_code) { self->cut(); });
      return;
    }
    {
      std::lock_guard g(mu_);
      if (out_.empty()) {
        writing_ = false;
        return;
      }
      // sending_ is a member, so the buffer outlives the asynchronous write. Its bytes leave
      // out_bytes_ at once, so the limits count only waiting frames.
      sending_ = std::move(out_.front().data);
      out_.pop_front();
      out_bytes_ -= sending_.size();
    }
    ws_.async_write(net::buffer(sending_), [self = shared_from_this()](beast::error_code ec, size_t) {
      // A write error cuts the socket; the pending read then fails and calls end.
      if (ec) return self->cut();
      self->write_next();
    });
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Any read error ends the connection, including a close from the page, a cut or a message
      // over the size limit.
      if (ec) return self->end();
      self->on_message();
      // The buffer is emptied after on_message; whatever it keeps is copied into Json or Bytes
      // first.
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void on_message() {
    auto d = in_.cdata();
    std::string_view data(static_cast<const char*>(d.data()), d.size());
    if (ws_.got_text()) {
      // Parsed without exceptions: bad JSON yields a discarded value.
      Json msg = Json::parse(data, nullptr, false);
      if (msg.is_discarded()) return unreadable("not JSON", data.size());
      if (!msg.is_object()) return unreadable("not a JSON object", data.size());
      // Without a numeric id there is no way to address an answer, so the frame goes to unreadable
      // instead of dispatch.
      if (!msg.contains("id") || !msg["id"].is_number()) return unreadable("no numeric id", data.size());
      // Missing or null args become {}. A missing cmd becomes null, which dispatch answers with an
      // error under the given id.
      Json args = msg.contains("args") && !msg["args"].is_null() ? std::move(msg["args"]) : Json::object();
      return dispatch(std::move(msg["id"]), msg.value("cmd", Json()), std::move(args), std::nullopt);
    }
    // core::Bytes call: u32 LE header length, JSON header {id, cmd}, the bytes.
    uint32_t len = 0;
    Json head;
    if (data.size() >= 4) {
      // Little-endian: the bytes 0A 00 00 00 give len 10, so the header is data[4..14) and the
      // call's bytes start at offset 14.
      for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(data[i]);
      // A frame under 4 bytes, or a len beyond the frame, leaves head null, which the check below
      // reports.
      if (len <= data.size() - 4) head = Json::parse(data.substr(4, len), nullptr, false);
    }
    if (!head.is_object() || !head.contains("id") || !head["id"].is_number())
      return unreadable("no readable header with a numeric id in a bytes frame", data.size());
    auto body = data.substr(4 + len);
    // Bytes calls always get empty args; the header's other fields are ignored.
    dispatch(std::move(head["id"]), head.value("cmd", Json()), Json::object(), core::Bytes(body.begin(), body.end()));
  }

  // A call nobody can be answered for by id: answered with a null id, so the
  // page's developer sees it; logged once per connection, then only counted.
  void unreadable(const char* why, size_t size) {
    // Every unreadable frame is counted, but only the first is logged.
    if (unreadable_++ == 0) core::log::warn(kLog, "unreadable frame from the page ({} bytes): {}", size, why);
    push("{\"id\":null,\"err\":" + dump(Json(std::string("invalid call: ") + why)) + "}", Kind::Keep);
  }

  void dispatch(Json id, const Json& cmd, Json args, std::optional<core::Bytes> raw) {
    // The responder holds only a weak pointer, so an answer arriving after the connection is gone
    // is discarded; the id is copied in.
    Responder r = [w = weak_from_this(), id](Answer a) {
      auto self = w.lock();
      if (!self) return;
      std::string f = "{\"id\":" + dump(id);
      // A non-string error value is sent as its JSON text inside a string, so "err" is always a
      // string.
      if (a.ok) f += ",\"ok\":" + dump(a.value) + "}";
      else f += ",\"err\":" + dump(a.value.is_string() ? a.value : Json(dump(a.value))) + "}";
      self->push(std::move(f), Kind::Keep);
    };
    // A non-string cmd gets an error under the call's own id.
    if (!cmd.is_string()) return r(Answer::failure("invalid call: cmd must be a string"));
    const auto& name = cmd.get_ref<const std::string&>();
    // Plugin calls get this connection as their PluginPage and never see the raw bytes.
    if (name.starts_with(kPluginPrefix)) return srv_->plugins.call(name, args, *this, std::move(r));
    Call c;
    c.cmd = name;
    c.args = std::move(args);
    c.raw = std::move(raw);
    srv_->app.call(std::move(c), std::move(r));
  }

  // Closes the socket at once; pending reads and writes end with an error.
  void cut() {  // I/O thread
    {
      std::lock_guard g(mu_);
      // The queue is cleared under the lock so no frame is written after the cut. Shutdown and
      // close errors are ignored, since the socket may already be closed.
      closed_ = true;
      out_.clear();
      out_bytes_ = 0;
    }
    kill_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void end() {  // I/O thread, once: the read loop is over
    // The dead_ flag makes a second call return. ended clears the server's current page only if it
    // still points here.
    if (dead_) return;
    dead_ = true;
    cut();
    listeners_.clear();
    srv_->untrack(live_);
    srv_->ended(this);
    size_t n;
    {
      std::lock_guard g(mu_);
      n = dropped_;
    }
    if (n) core::log::info(kLog, "page connection closed; {} events were dropped", n);
    else core::log::info(kLog, "page connection closed");
    // The first unreadable frame was logged on arrival, so only a total above one is reported
    // here.
    if (unreadable_ > 1) core::log::warn(kLog, "the page sent {} unreadable frames", unreadable_);
  }

  struct Frame {
    std::string data;
    Kind kind;
  };

  std::shared_ptr<PageServer::Impl> srv_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer kill_;
  std::optional<Request> req_;
  beast::flat_buffer in_;
  EventListeners listeners_;
  uint64_t live_ = 0;
  // I/O thread only.
  std::string sending_;
  size_t unreadable_ = 0;
  bool closing_ = false;
  bool dead_ = false;
  // Shared with the threads that queue frames.
  std::mutex mu_;
  std::deque<Frame> out_;
  size_t out_bytes_ = 0;
  bool writing_ = false;  // a write_next is posted or a write is in flight
  bool closed_ = false;
  size_t dropped_ = 0;
};

// One HTTP client: files, or the upgrade to the bridge.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<PageServer::Impl> srv, tcp::socket s) : srv_(std::move(srv)), stream_(std::move(s)) {}

  void start() {
    live_ = srv_->track_plain([w = weak_from_this()] {
      // Eviction closes the stream, which fails the pending read and leads to finish.
      if (auto self = w.lock()) self->stream_.close();
    });
    read();
  }

 private:
  void read() {
    // Each request gets a fresh parser with a 16 KiB header and 64 KiB body limit; a larger
    // request fails the read and ends the session.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // A client that says nothing is closed: the page asks at once.
    stream_.expires_after(srv_->opts.idle_timeout);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Any read error, timeout or close from the client ends the session.
      if (ec) return self->finish();
      self->on_request(self->parser_->release());
    });
  }

  void finish() {
    beast::error_code ec;
    // Errors are ignored; the socket may already be closed.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    srv_->untrack(live_);
  }

  void on_request(Request req) {
    if (websocket::is_upgrade(req)) return upgrade(std::move(req));
    send(serve(req));
  }

  // Guards the bridge: right secret, our own host name, and no page from
  // another origin.
  void upgrade(Request req) {
    std::string_view target = req.target();
    // Only "/bridge" upgrades; any other upgrade target gets 404 and the connection closes.
    if (path_of(target) != "/bridge") return send(plain(req, http::status::not_found, "not found"), true);
    const char* why = nullptr;
    auto k = query_param(target, "k");
    if (req[http::field::host] != srv_->host) why = "wrong host";
    else if (req.find(http::field::origin) != req.end() && req[http::field::origin] != srv_->origin)
      why = "foreign origin";
    else if (!k || !same_secret(*k, srv_->secret)) why = "missing or wrong secret";
    if (why) {
      core::log::warn(kLog, "refused a bridge connection: {}", why);
      return send(plain(req, http::status::forbidden, "forbidden"), true);
    }
    // The stream leaves the plain cap before it moves into the Connection, which tracks itself in
    // `live` only.
    srv_->untrack(live_);
    auto c = std::make_shared<Connection>(srv_, std::move(stream_));
    c->start(std::move(req));
  }

  Response serve(const Request& req) {
    // Any other method gets 405, with Allow naming the two accepted.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Response res = plain(req, http::status::method_not_allowed, "method not allowed");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    // Pages of other sites that point a name of theirs at 127.0.0.1 send
    // their own host name.
    if (req[http::field::host] != srv_->host) return plain(req, http::status::forbidden, "forbidden");
    // The decoded path is only looked up among the embedded files, and "/" means "/index.html".
    std::string path = percent_decode(path_of(req.target()));
    if (path == "/") path = "/index.html";
    const EmbeddedFile* f = find_embedded(path);
    if (!f) return plain(req, http::status::not_found, "not found");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type_for(path));
    res.set(http::field::vary, "Accept-Encoding");
    // The browser keeps no stored copy of index.html, so each load fetches it again.
    if (path == "/index.html") res.set(http::field::cache_control, "no-store");
    // The embedded bytes go out as stored, with Content-Encoding br, when the client accepts
    // brotli. Otherwise they are decompressed for this request, and a decode failure gives 500.
    if (accepts_br(req[http::field::accept_encoding])) {
      res.set(http::field::content_encoding, "br");
      res.body().assign(reinterpret_cast<const char*>(f->data), f->size);
    } else {
      auto raw = decompress(*f);
      if (!raw) {
        core::log::error(kLog, "embedded file {} cannot be decoded", path);
        return plain(req, http::status::internal_server_error, "internal error");
      }
      res.body() = std::move(*raw);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // The body is cleared after prepare_payload, so HEAD reports the Content-Length a GET would.
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
    return res;
  }

  void send(Response r, bool close = false) {
    if (close) r.keep_alive(false);
    // The shared_ptr keeps the response alive until async_write completes.
    auto res = std::make_shared<Response>(std::move(r));
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      // need_eof is true for a response without keep-alive, which ends the session; otherwise the
      // next request is read on the same connection.
      if (ec || res->need_eof()) return self->finish();
      self->read();
    });
  }

  std::shared_ptr<PageServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  uint64_t live_ = 0;
};

}  // namespace

void PageServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    // After stopping, an accepted socket is dropped and no new accept is started.
    if (self->stopping || !self->acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);  // answers are small; don't hold them back
      std::make_shared<HttpSession>(self, std::move(s))->start();
      self->accept();
      return;
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    core::log::warn(kLog, "accepting a connection failed: {}", ec.message());
    // Retries after 100 ms; a cancelled timer during shutdown does not accept again.
    self->retry.expires_after(std::chrono::milliseconds(100));
    self->retry.async_wait([self](beast::error_code e) {
      if (!e && !self->stopping) self->accept();
    });
  });
}

void PageServer::Impl::adopt(const std::shared_ptr<Connection>& c) {
  std::shared_ptr<Connection> old;
  {
    std::lock_guard g(mu);
    // The swap happens under the lock, and the old page is closed outside it, on the I/O thread
    // where close must run, since adopt is called from the handshake handler.
    old = std::exchange(current, c);
  }
  if (old) {
    core::log::info(kLog, "a new page connection replaces the old one");
    old->close();
  } else {
    core::log::info(kLog, "page connected");
  }
}

void PageServer::Impl::ended(const Connection* c) {
  std::lock_guard g(mu);
  // A replaced connection that ends later finds its successor current and leaves it.
  if (current.get() == c) current.reset();
}

void PageServer::Impl::event(std::string_view name, const Json& payload) {
  auto c = page();
  // Events no listener asked for are never serialised.
  if (!c || !c->listeners().wants(name)) return;
  c->send_event(name, payload);
}

bool PageServer::Impl::eval(const std::string& script) {
  auto c = page();
  // False when no page is connected or the frame was refused.
  return c && c->send_eval(script);
}

void PageServer::Impl::shutdown() {
  // Set before posting, so accept handlers already queued stop.
  stopping = true;
  net::post(ioc, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor.close(ec);
    self->retry.cancel();
    // The whole map is moved out before the cuts run. Each cut closes a socket, and the sessions'
    // later untrack calls find an empty map.
    auto live = std::move(self->live);
    for (auto& [_, cut] : live) cut();
    // Releasing the guard lets run() return once the remaining handlers finish.
    self->work.reset();
  });
  // Every socket is cut, so run() ends at once; the bound only guards
  // against a handler that never returns.
  if (finished.valid() && finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    core::log::warn(kLog, "the page server did not stop in time");
    // ioc.stop makes run() return even with handlers pending, so the join below can finish.
    ioc.stop();
  }
  if (thread.joinable()) thread.join();
  std::lock_guard g(mu);
  // Drops the last reference to the page connection once the I/O thread is gone.
  current.reset();
}

PageServer::PageServer(App& app, Options opts) : app_(app), impl_(std::make_shared<Impl>(app, std::move(opts))) {}

// Runs stop, which does nothing for a server never started or already stopped.
PageServer::~PageServer() { stop(); }

void PageServer::start() {
  auto& s = *impl_;
  // A server starts only once: a second call, or one after stop, throws, since `stopping` stays
  // set.
  if (s.thread.joinable() || s.stopping) throw core::Error("the page server was started already");
  if (s.opts.secret) {
    if (!usable_secret(*s.opts.secret))
      throw core::Error("the page secret must be at least 32 characters of letters, digits, '-' or '_'");
    s.secret = *s.opts.secret;
  } else {
    s.secret = random_secret();
  }
  // Loopback only. With port 0 the system picks the port, and local_endpoint reads back the real
  // one below.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), s.opts.port);
  beast::error_code ec;
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  // On any failing step the acceptor is closed before throwing.
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    throw core::Error("cannot listen on 127.0.0.1:" + std::to_string(s.opts.port) + ": " + ec.message());
  }
  s.port = s.acceptor.local_endpoint().port();
  s.host = "127.0.0.1:" + std::to_string(s.port);
  s.origin = "http://" + s.host;
  // The work guard is in place before accept and the thread, so run() does not return at once.
  s.work.emplace(s.ioc.get_executor());
  s.accept();
  std::promise<void> done;
  s.finished = done.get_future();
  // The thread uses a raw Impl pointer; stop joins it before PageServer releases impl_, so the
  // pointer stays valid.
  s.thread = std::thread([impl = impl_.get(), done = std::move(done)]() mutable {
    impl->ioc.run();
    done.set_value();
  });
  // Names the I/O thread in system tools.
  pthread_setname_np(s.thread.native_handle(), "page-server");
  core::log::info(kLog, "serving the page on 127.0.0.1:{}", s.port);
  auto adapter = std::make_shared<Adapter>(impl_);
  // Raw pointers are kept so stop can tell its own registrations from ones made later by others.
  s.sink = adapter.get();
  s.page_host = adapter.get();
  app_.events().set_sink(adapter);
  app_.set_page(adapter);
}

void PageServer::stop() {
  // A server never started, or already stopped, returns at once.
  if (!impl_->thread.joinable()) return;
  // Only our own registrations are taken back.
  if (app_.events().sink().get() == impl_->sink) app_.events().set_sink(nullptr);
  // A registration that was replaced in the meantime is left in place.
  if (app_.page().get() == impl_->page_host) app_.set_page(nullptr);
  impl_->shutdown();
}

uint16_t PageServer::port() const { return impl_->port; }
std::string PageServer::secret() const { return impl_->secret; }
// The secret rides in the URL fragment, which browsers do not send in requests; the bridge checks
// it as the k query parameter.
std::string PageServer::address() const { return impl_->origin + "/#k=" + impl_->secret; }
// Relaxed: a counter read, with nothing ordered by it.
size_t PageServer::dropped_events() const { return impl_->dropped.load(std::memory_order_relaxed); }
// True while a bridge connection is current; cleared when it ends or at shutdown.
bool PageServer::connected() const { return impl_->page() != nullptr; }

}  // namespace quorin::platform
