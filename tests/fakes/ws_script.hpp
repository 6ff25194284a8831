#pragma once
// The scripted side of a fake WebSocket server (the KiwiSDR and OpenWebRX
// fakes): a script of frames, waits for the client's text frames, pauses,
// close frames and dropped connections, played to one accepted connection,
// and frames pushed by the test in between. Include only from a fake's .cpp:
// it brings Boost.Beast.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ws_step.hpp"

namespace quorin::test {

// Derived: the connection class, with `void record(std::string text)` for
// each text frame the client sends ("<close>" or "<close CODE>" for its close
// frame), and `void keep_open()` if its scripts use raw steps (holds the
// connection until the fake ends). Next: the stream under the WebSocket (a
// socket, or TLS on one).
template <class Derived, class Next>
class ScriptedWs {
 public:
  template <class... A>
  explicit ScriptedWs(boost::asio::io_context& ioc, A&&... a) : ws(std::forward<A>(a)...), timer_(ioc) {}

  boost::beast::websocket::stream<Next> ws;

  bool is_open() const { return open_; }

  // After the handshake: reads the client and plays the script.
  void begin(WsScript script) {
    script_ = std::move(script);
    open_ = true;
    read();
    pump();
  }
  // A frame now, before the rest of the script.
  void push(std::string frame, bool text) {
    pushed_.emplace_back(std::move(frame), text);
    pump();
  }
  // A step now, before the rest of the script.
  void push_step(WsStep s) {
    script_.insert(script_.begin() + static_cast<std::ptrdiff_t>(step_), std::move(s));
    pump();
  }
  void shut() {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws).close(ec);
    timer_.cancel();
    open_ = false;
  }

 private:
  std::shared_ptr<Derived> self() { return static_cast<Derived*>(this)->shared_from_this(); }

  void read() {
    if (deaf_) return;
    auto me = self();
    ws.async_read(in_, [me](boost::beast::error_code ec, size_t) {
      auto& c = static_cast<ScriptedWs&>(*me);
      if (ec == boost::beast::websocket::error::closed) {
        const auto& r = c.ws.reason();
        me->record(r.code == boost::beast::websocket::close_code::none ? std::string("<close>")
                                                                      : "<close " + std::to_string(r.code) + ">");
      }
      if (ec) {
        c.open_ = false;
        return;
      }
      std::string data = boost::beast::buffers_to_string(c.in_.data());
      c.in_.consume(c.in_.size());
      if (c.ws.got_text()) {
        c.mine_.push_back(data);
        me->record(std::move(data));
      }
      c.pump();
      c.read();
    });
  }

  void write(std::string frame, bool text) {
    writing_ = true;
    auto buf = std::make_shared<std::string>(std::move(frame));
    ws.text(text);
    auto me = self();
    ws.async_write(boost::asio::buffer(*buf), [me, buf](boost::beast::error_code ec, size_t) {
      auto& c = static_cast<ScriptedWs&>(*me);
      c.writing_ = false;
      if (!ec) c.pump();
    });
  }

  // Whether the client sent `want` (its beginning when it ends in "*")
  // since the last frame waited for.
  bool awaited(const std::string& want) {
    const bool prefix = !want.empty() && want.back() == '*';
    const std::string w = prefix ? want.substr(0, want.size() - 1) : want;
    for (size_t i = seen_; i < mine_.size(); ++i)
      if (prefix ? mine_[i].rfind(w, 0) == 0 : mine_[i] == w) {
        seen_ = i + 1;
        return true;
      }
    return false;
  }

  // Runs the script as far as it can go now.
  void pump() {
    if (!open_ || writing_) return;
    if (!pushed_.empty()) {
      auto [f, t] = std::move(pushed_.front());
      pushed_.pop_front();
      write(std::move(f), t);
      return;
    }
    while (step_ < script_.size()) {
      WsStep& s = script_[step_];
      switch (s.kind) {
        case WsStep::Kind::Text:
        case WsStep::Kind::Binary:
          ++step_;
          write(std::move(s.data), s.kind == WsStep::Kind::Text);
          return;
        case WsStep::Kind::AwaitText:
          if (!awaited(s.data)) return;
          ++step_;
          break;
        case WsStep::Kind::Pause: {
          ++step_;
          timer_.expires_after(s.pause);
          writing_ = true;  // holds the pump until the timer fires
          auto me = self();
          timer_.async_wait([me](boost::beast::error_code) {
            auto& c = static_cast<ScriptedWs&>(*me);
            c.writing_ = false;
            c.pump();
          });
          return;
        }
        case WsStep::Kind::Close: {
          ++step_;
          boost::beast::websocket::close_reason r;
          if (s.code) r = boost::beast::websocket::close_reason(static_cast<boost::beast::websocket::close_code>(*s.code), s.reason);
          writing_ = true;
          auto me = self();
          ws.async_close(r, [me](boost::beast::error_code) { static_cast<ScriptedWs&>(*me).writing_ = false; });
          return;
        }
        case WsStep::Kind::Drop:
          ++step_;
          shut();
          return;
        case WsStep::Kind::Raw: {
          ++step_;
          deaf_ = true;
          boost::beast::error_code ec;
          boost::beast::get_lowest_layer(ws).cancel(ec);  // ends a pending WebSocket read
          auto me = self();
          if constexpr (requires { me->keep_open(); }) me->keep_open();
          writing_ = true;
          auto buf = std::make_shared<std::string>(std::move(s.data));
          boost::asio::async_write(ws.next_layer(), boost::asio::buffer(*buf),
                                   [me, buf](boost::beast::error_code, size_t) {
                                     auto& c = static_cast<ScriptedWs&>(*me);
                                     c.writing_ = false;
                                     c.pump();
                                   });
          return;
        }
      }
    }
  }

  boost::beast::flat_buffer in_;
  WsScript script_;
  size_t step_ = 0, seen_ = 0;
  bool writing_ = false, open_ = false;
  bool deaf_ = false;  // reads nothing more (after raw bytes)
  std::deque<std::pair<std::string, bool>> pushed_;
  boost::asio::steady_timer timer_;
  std::vector<std::string> mine_;
};

}  // namespace quorin::test
