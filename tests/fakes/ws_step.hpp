#pragma once
// A step of a fake WebSocket server's script (see ws_script.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorin::test {

struct WsStep {
  enum class Kind { Text, Binary, AwaitText, Pause, Close, Drop, Raw };
  Kind kind = Kind::Binary;
  std::string data;  // the frame; AwaitText: the text, or its beginning when it ends in "*"; Raw: bytes for the socket
  std::chrono::milliseconds pause{0};
  std::optional<uint16_t> code;  // Close: none sends a close frame without a code
  std::string reason;
};
using WsScript = std::vector<WsStep>;

// The script makers a fake WebSocket server's class offers (KiwiFake::await,
// OwrxFake::text, ...).
struct WsScripting {
  using Step = WsStep;
  using Script = WsScript;

  static Step make(Step::Kind k, std::string data = {}) {
    Step s;
    s.kind = k;
    s.data = std::move(data);
    return s;
  }
  static Step text(std::string t) { return make(Step::Kind::Text, std::move(t)); }
  static Step binary(std::string b) { return make(Step::Kind::Binary, std::move(b)); }
  // Waits until this connection was sent a text frame equal to `t`.
  static Step await(std::string t) { return make(Step::Kind::AwaitText, std::move(t)); }
  static Step pause(std::chrono::milliseconds d) {
    Step s = make(Step::Kind::Pause);
    s.pause = d;
    return s;
  }
  static Step close(std::optional<uint16_t> code = std::nullopt, std::string reason = {}) {
    Step s = make(Step::Kind::Close);
    s.code = code;
    s.reason = std::move(reason);
    return s;
  }
  // Drops the TCP connection without a close frame.
  static Step drop() { return make(Step::Kind::Drop); }
  // Writes bytes to the socket as they are, past the WebSocket layer (frames
  // no server may send), and from then on reads nothing and keeps the socket
  // open, as a server that answers no close frame.
  static Step raw(std::string bytes) { return make(Step::Kind::Raw, std::move(bytes)); }
};

}  // namespace quorin::test
