#pragma once
// Opening a WebSocket stream on the caller's Asio context: the resolve, the
// connect to each address in turn, TCP no-delay, the TLS handshake (SNI for
// names, peer verification, the host-name check) and the WebSocket handshake
// that WsConnection::open makes, for a caller whose session runs on the
// stream itself (the phone relay's link). Asio and the WebSocket library are
// in this header; everything else includes ws_client.hpp.
#include <utility>  // before Asio: its awaitable header uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/ws_client.hpp"

namespace quorin::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string timed_out_text();
// The host without the brackets of an IPv6 literal, for the resolver.
std::string bare_host(std::string_view host);

// Runs the context until `done` holds, the deadline passes or the stop is
// asked; false unless done.
template <class Done>
bool run_until(asio::io_context& ioc, Done&& done, Clock::time_point deadline, const std::stop_token& stop = {}) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    if (ioc.stopped()) ioc.restart();
    // A stop is looked at between short slices.
    const Clock::duration slice = stop.stop_possible() ? std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100))
                                                        : deadline - now;
    if (ioc.run_one_for(slice) == 0 && !done() && ioc.stopped()) return false;  // nothing left to run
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

struct Limits {
  std::chrono::milliseconds connect_timeout{6000};  // for each address
  std::chrono::milliseconds io_timeout{8000};       // each handshake
  std::stop_token stop;
};

// Which step failed and its text. A resolve failure keeps the library's text
// alone: callers word it their way.
struct Failure {
  WsOpen::Step step = WsOpen::Step::None;
  std::string error;
};

// Runs one asynchronous step within the time-out; its error text, or none.
template <class Stream, class Start>
std::optional<std::string> step(asio::io_context& ioc, websocket::stream<Stream>& ws, std::chrono::milliseconds timeout,
                                const std::stop_token& stop, Start&& start) {
  bool done = false;
  boost::system::error_code result;
  start([&](boost::system::error_code e) {
    result = e;
    done = true;
  });
  if (!run_until(ioc, [&] { return done; }, Clock::now() + timeout, stop)) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
    drain(ioc, [&] { return done; });
    return timed_out_text();
  }
  if (result) return result.message();
  return std::nullopt;
}

// Opens `ws` towards the address (its `tls` must match the stream). The
// handshake's answer lands in `answer` when given (a redirect's location).
template <class Stream>
std::optional<Failure> open_stream(asio::io_context& ioc, websocket::stream<Stream>& ws, const WsAddress& a,
                                   const Limits& limits, websocket::response_type* answer = nullptr) {
  constexpr bool kTls = !std::is_base_of_v<tcp::socket, Stream>;
  auto& sock = beast::get_lowest_layer(ws);
  const std::string name = bare_host(a.host);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> addresses;
  if (a.addresses.empty()) {
    tcp::resolver resolver(ioc);
    for (const auto& entry : resolver.resolve(name, std::to_string(a.port), ec)) addresses.push_back(entry.endpoint());
  } else {
    for (const auto& ip : a.addresses) {
      const auto at = asio::ip::make_address(bare_host(ip), ec);
      if (ec) break;
      addresses.emplace_back(at, a.port);
    }
  }
  if (ec) return Failure{WsOpen::Step::Resolve, ec.message()};
  std::optional<std::string> last = std::string("no address");
  for (const auto& endpoint : addresses) {
    if (sock.is_open()) sock.close(ec);
    last = step(ioc, ws, limits.connect_timeout, limits.stop, [&](auto h) { sock.async_connect(endpoint, h); });
    if (!last) break;
  }
  if (last) {
    if (sock.is_open()) sock.close(ec);
    return Failure{WsOpen::Step::Connect, *last};
  }
  sock.set_option(tcp::no_delay(true), ec);
  if constexpr (kTls) {
    auto& tls = ws.next_layer();
    (void)asio::ip::make_address(name, ec);
    if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), name.c_str()))
      return Failure{WsOpen::Step::Handshake, "could not set the TLS server name"};
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(name));
    if (auto e = step(ioc, ws, limits.io_timeout, limits.stop,
                      [&](auto h) { tls.async_handshake(asio::ssl::stream_base::client, h); }))
      return Failure{WsOpen::Step::Handshake, *e};
  }
  websocket::response_type local;
  websocket::response_type& res = answer ? *answer : local;
  const std::string authority = url_host(a.host).value_or(a.host) + ":" + std::to_string(a.port);
  const std::string target = a.target.empty() ? std::string("/") : a.target;
  if (auto e = step(ioc, ws, limits.io_timeout, limits.stop,
                    [&](auto h) { ws.async_handshake(res, authority, target, h); }))
    return Failure{WsOpen::Step::Handshake, *e};
  return std::nullopt;
}

// Redirects the opening follows; each leads to a new connection.
inline constexpr int kMaxRedirects = 3;

// Opens `url` ("ws://" or "wss://") on a context of its own and runs
// `session(ioc, ws)` on the open stream, plain or over TLS (the default
// trust store), before the stream goes. A redirect answering the handshake
// is followed, at most kMaxRedirects times and never from wss down to ws.
// Answers the failure's text when no stream opened (`not_ws` for an address
// that is no WebSocket address), none once a session ran.
template <class Session>
std::optional<std::string> open_following(std::string url, const Limits& limits, std::string_view not_ws,
                                          Session&& session) {
  bool was_tls = false;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto a = parse_ws_url(url);
    if (!a) return std::string(not_ws);
    if (was_tls && !a->tls) return std::string("a redirect from wss to ws is refused");
    was_tls = a->tls;
    asio::io_context ioc{1};
    std::optional<std::string> next, error;
    auto attempt = [&](auto& ws) {
      websocket::response_type res;
      if (auto f = open_stream(ioc, ws, *a, limits, &res)) {
        if (f->step == WsOpen::Step::Handshake && res.result_int() >= 300 && res.result_int() < 400) {
          auto loc = res.find(beast::http::field::location);
          if (loc == res.end())
            error = "a redirect without a location";
          else if (!(next = ws_redirect_url(*a, std::string_view(loc->value().data(), loc->value().size()))))
            error = "a redirect that cannot be followed";
        } else {
          error = f->error;
        }
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
        return;
      }
      session(ioc, ws);
    };
    if (a->tls) {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      tls.set_default_verify_paths(ec);
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(ioc, tls);
      attempt(ws);
    } else {
      websocket::stream<tcp::socket> ws(ioc);
      attempt(ws);
    }
    if (!next) return error;
    url = *next;
  }
  return std::string("too many redirects");
}

}  // namespace quorin::net::ws
