#include "websdr/ws_client.hpp"

#include <type_traits>
#include <utility>  // before Asio: its awaitable header uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "core/unicode.hpp"

namespace quorin::websdr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The longest a close waits for the peer's answer.
constexpr std::chrono::milliseconds kCloseWait{1000};

std::string timed_out_text() { return asio::error::make_error_code(asio::error::timed_out).message(); }

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A read's failure as the user reads it: a broken frame is the server's
// fault and says so; anything else keeps the library's text.
std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == websocket::condition::protocol_violation || ec == websocket::error::message_too_big)
    return "the server broke the WebSocket protocol: " + lower_first(ec.message());
  return ec.message();
}

bool is_v6_literal(std::string_view s) {
  boost::system::error_code ec;
  (void)asio::ip::make_address_v6(std::string(s), ec);
  return !ec;
}

// The host without the brackets of an IPv6 literal, for the resolver.
std::string bare_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' && is_v6_literal(host.substr(1, host.size() - 2)))
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Runs the context until `done` holds or the deadline passes; false on time-out.
template <class Done>
bool run_until(asio::io_context& ioc, Done&& done, Clock::time_point deadline) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_for(deadline - now) == 0 && !done() && ioc.stopped()) return false;  // nothing left to run
  }
  return true;
}

// Once an operation was cancelled its handler still has to run before the
// objects it points at go away.
template <class Done>
void drain(asio::io_context& ioc, Done&& done) {
  while (!done()) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_for(std::chrono::seconds(5)) == 0 && ioc.stopped()) return;
  }
}

}  // namespace

// The TCP socket of every connection. The WebSocket library ends a stream
// with a teardown that, for a client, waits until the server closes its end;
// a server that breaks the protocol, or closes and keeps the socket open,
// would hold the read (and every send behind it) until a time-out. This
// socket's teardown, found by the library through the socket's namespace,
// closes at once: the close frames have been exchanged or given up on.
class WsSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
};

namespace {

void shut(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

}  // namespace

void teardown(beast::role_type, WsSocket& s, boost::system::error_code& ec) {
  shut(s);
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, WsSocket& s, Handler&& handler) {
  shut(s);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

// Over TLS the close_notify exchange is left out for the same reason.
void teardown(beast::role_type, asio::ssl::stream<WsSocket>& s, boost::system::error_code& ec) {
  shut(s.next_layer());
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, asio::ssl::stream<WsSocket>& s, Handler&& handler) {
  shut(s.next_layer());
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

struct WsConnection::Impl {
  virtual ~Impl() = default;
  virtual std::optional<std::string> send(std::string_view data, bool text) = 0;
  virtual WsRead read() = 0;
  virtual void close() = 0;
  virtual void set_poll(std::chrono::milliseconds poll) = 0;
};

namespace {

// The context is a base so that it outlives the streams of the derived part.
struct IoBase {
  asio::io_context ioc{1};
};

template <class Next>
class StreamConn final : public IoBase, public WsConnection::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, WsSocket>;

  StreamConn(const WsOptions& opt, std::shared_ptr<asio::ssl::context> tls)
      : opt_(opt), tls_(std::move(tls)), ws_(make_stream()) {}

  ~StreamConn() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    // Destroys a pending read's handler while this object still stands.
    ioc.restart();
    ioc.poll();
  }

  websocket::stream<Next>& ws() { return ws_; }

  // TLS: SNI for server names (not for address literals, RFC 6066), peer
  // verification against the default trust store and the host-name check.
  std::optional<std::string> secure(const std::string& name) {
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      boost::system::error_code ec;
      (void)asio::ip::make_address(name, ec);
      if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), name.c_str()))
        return std::string("could not set the TLS server name");
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(name));
      bool done = false;
      boost::system::error_code result;
      tls.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
        result = e;
        done = true;
      });
      if (!run_until(ioc, [&] { return done; }, Clock::now() + opt_.io_timeout)) {
        cancel(done);
        return timed_out_text();
      }
      if (result) return result.message();
    }
    (void)name;
    return std::nullopt;
  }

  std::optional<std::string> handshake(const std::string& authority, const std::string& target) {
    bool done = false;
    boost::system::error_code result;
    ws_.async_handshake(authority, target, [&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc, [&] { return done; }, Clock::now() + opt_.io_timeout)) {
      cancel(done);
      return timed_out_text();
    }
    if (result) return result.message();
    return std::nullopt;
  }

  std::optional<std::string> send(std::string_view data, bool text) override {
    if (failed_) return *failed_;
    bool done = false;
    boost::system::error_code result;
    ws_.text(text);
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc, [&] { return done; }, Clock::now() + opt_.io_timeout)) {
      cancel(done);
      failed_ = timed_out_text();
      return failed_;
    }
    if (result) {
      // A send that fails because the server closed or broke the protocol
      // meanwhile is no failure of its own: the pending read tells what
      // happened, and the next read answers it.
      if (reading_ && !read_done_) run_until(ioc, [&] { return read_done_; }, Clock::now() + kCloseWait);
      if (reading_ && read_done_ && read_result_) return std::nullopt;
      failed_ = result.message();
      return failed_;
    }
    return std::nullopt;
  }

  WsRead read() override {
    WsRead out;
    if (failed_) {
      out.error = failed_;
      return out;
    }
    // One read stays pending across polls, so nothing is lost when a poll
    // ends in the middle of a message; the next begins only when asked.
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
        read_result_ = ec;
        read_done_ = true;
      });
    }
    if (!run_until(ioc, [&] { return read_done_; }, Clock::now() + opt_.poll)) return out;
    reading_ = false;
    if (read_result_ == websocket::error::closed) {
      WsMessage m;
      m.kind = WsMessage::Kind::Close;
      const auto& r = ws_.reason();
      if (r.code != websocket::close_code::none) m.close_code = static_cast<uint16_t>(r.code);
      m.close_reason = std::string(r.reason.data(), r.reason.size());
      failed_ = read_result_.message();
      out.message = std::move(m);
      return out;
    }
    if (read_result_) {
      failed_ = read_error_text(read_result_);
      out.error = failed_;
      return out;
    }
    WsMessage m;
    m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    out.message = std::move(m);
    return out;
  }

  void set_poll(std::chrono::milliseconds poll) override { opt_.poll = poll; }

  void close() override {
    if (failed_ || !ws_.is_open()) return;
    bool done = false;
    ws_.async_close(websocket::close_reason{}, [&](boost::system::error_code) { done = true; });
    const auto wait = std::min<std::chrono::milliseconds>(opt_.io_timeout, kCloseWait);
    // The pending read sees the peer's answer; both end before the close does.
    if (!run_until(ioc, [&] { return done; }, Clock::now() + wait)) cancel(done);
    if (reading_) drain(ioc, [&] { return read_done_; });
    reading_ = false;
    failed_ = "the connection was closed";
  }

 private:
  websocket::stream<Next> make_stream() {
    if constexpr (kTls)
      return websocket::stream<Next>(ioc, *tls_);
    else
      return websocket::stream<Next>(ioc);
  }

  void cancel(bool& done) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    drain(ioc, [&] { return done; });
  }

  WsOptions opt_;
  std::shared_ptr<asio::ssl::context> tls_;  // before the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  boost::system::error_code read_result_;
  std::optional<std::string> failed_;
};

using PlainConn = StreamConn<WsSocket>;
using TlsConn = StreamConn<asio::ssl::stream<WsSocket>>;

// Tries the addresses in the resolver's order, each within the time-out.
std::optional<std::string> connect_any(asio::io_context& ioc, tcp::socket& sock,
                                       const std::vector<tcp::endpoint>& addresses,
                                       std::chrono::milliseconds timeout) {
  std::optional<std::string> last = std::string("no address");
  for (const auto& endpoint : addresses) {
    boost::system::error_code ec;
    if (sock.is_open()) sock.close(ec);
    bool done = false;
    boost::system::error_code result;
    sock.async_connect(endpoint, [&](boost::system::error_code e) {
      result = e;
      done = true;
    });
    if (!run_until(ioc, [&] { return done; }, Clock::now() + timeout)) {
      sock.close(ec);
      drain(ioc, [&] { return done; });
      last = timed_out_text();
      continue;
    }
    if (!result) return std::nullopt;
    last = result.message();
  }
  if (sock.is_open()) {
    boost::system::error_code ec;
    sock.close(ec);
  }
  return last;
}

template <class Conn>
WsOpen finish_open(std::unique_ptr<Conn> conn, const WsAddress& a, const WsOptions& opt) {
  WsOpen out;
  auto& sock = beast::get_lowest_layer(conn->ws());
  const std::string name = bare_host(a.host);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> addresses;
  if (a.addresses.empty()) {
    tcp::resolver resolver(conn->ioc);
    for (const auto& entry : resolver.resolve(name, std::to_string(a.port), ec)) addresses.push_back(entry.endpoint());
  } else {
    for (const auto& ip : a.addresses) {
      const auto at = asio::ip::make_address(bare_host(ip), ec);
      if (ec) break;
      addresses.emplace_back(at, a.port);
    }
  }
  if (ec) {
    out.failed = WsOpen::Step::Resolve;
    out.error = "could not resolve the host name (" + lower_first(ec.message()) + ")";
    return out;
  }
  if (auto e = connect_any(conn->ioc, sock, addresses, opt.connect_timeout)) {
    out.failed = WsOpen::Step::Connect;
    out.error = *e;
    return out;
  }
  sock.set_option(tcp::no_delay(true), ec);
  auto e = conn->secure(name);
  if (!e) e = conn->handshake(*url_host(a.host) + ":" + std::to_string(a.port), a.target.empty() ? std::string("/") : a.target);
  if (e) {
    out.failed = WsOpen::Step::Handshake;
    out.error = *e;
    return out;
  }
  out.connection = std::make_unique<WsConnection>(std::move(conn));
  return out;
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

std::optional<std::string> WsConnection::send_text(std::string_view text) { return impl_->send(text, true); }
std::optional<std::string> WsConnection::send_binary(std::string_view bytes) { return impl_->send(bytes, false); }
WsRead WsConnection::read() { return impl_->read(); }
void WsConnection::close() { impl_->close(); }
void WsConnection::set_poll(std::chrono::milliseconds poll) { impl_->set_poll(poll); }

WsOpen WsConnection::open(const WsAddress& a, const WsOptions& opt) {
  if (!url_host(a.host)) {
    WsOpen out;
    out.failed = WsOpen::Step::Host;
    out.error = "invalid host";
    return out;
  }
  if (!a.tls) return finish_open(std::make_unique<PlainConn>(opt, nullptr), a, opt);
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  return finish_open(std::make_unique<TlsConn>(opt, std::move(ctx)), a, opt);
}

std::optional<std::string> url_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#') return std::nullopt;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) <= 0x9f) return std::nullopt;
  }
  if (core::text::has_white_space(host)) return std::nullopt;
  if (is_v6_literal(host)) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string ws_url(const WsAddress& a) {
  return std::string(a.tls ? "wss://" : "ws://") + url_host(a.host).value_or(a.host) + ":" + std::to_string(a.port) +
         (a.target.empty() ? std::string("/") : a.target);
}

}  // namespace quorin::websdr
