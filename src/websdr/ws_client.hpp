#pragma once
// The one WebSocket client of the web receivers, plain ("ws") or over TLS
// ("wss", certificates always checked). A connection belongs to one thread:
// it sends text and binary frames, reads with a short poll time so a session loop keeps
// turning, and closes with a close frame that carries no code. The network
// library stays inside ws_client.cpp; this header has plain types only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::websdr {

struct WsAddress {
  bool tls = false;
  std::string host;  // a name or an IP literal; an IPv6 literal with or without brackets
  uint16_t port = 0;
  std::string target = "/";  // path and query
  // When set, these IP addresses are tried in turn and the host is not looked
  // up: a name checked once is not answered anew. The host still names the
  // peer in the Host header, the TLS server name and the certificate check.
  std::vector<std::string> addresses;
};

struct WsOptions {
  // For each resolved address in turn.
  std::chrono::milliseconds connect_timeout{6000};
  // Reads and writes of the opening handshakes, and every later write.
  std::chrono::milliseconds io_timeout{8000};
  // The longest a read waits once the connection is open.
  std::chrono::milliseconds poll{300};
};

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Binary;
  std::string data;
  // Close frames: the code, none when the frame carried none; the reason.
  std::optional<uint16_t> close_code;
  std::string close_reason;
};

// What a read answers: a message, or nothing when the poll time passed, or
// the error text once the connection failed (every later read answers it
// again; after the peer's close frame the next read fails). A frame that
// breaks the protocol ends the connection at once with "the server broke
// the WebSocket protocol: …".
struct WsRead {
  std::optional<WsMessage> message;
  std::optional<std::string> error;
};

class WsConnection;

// The opened connection, or the failure: which step failed and its text.
struct WsOpen {
  enum class Step { None, Host, Resolve, Connect, Handshake };
  std::unique_ptr<WsConnection> connection;
  Step failed = Step::None;
  std::string error;
};

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Resolves the host (or takes the given addresses), tries every address with the connect time-out, turns
  // on TCP no-delay, makes the TLS handshake for wss (default trust store,
  // peer verification, SNI, host-name check) and the WebSocket handshake.
  // The request carries only the handshake's own headers.
  static WsOpen open(const WsAddress& address, const WsOptions& options);

  // Nothing, or the error's text. A send that fails because the peer's close
  // frame or a broken frame arrived meanwhile answers nothing: the next read
  // reports the close or the error.
  std::optional<std::string> send_text(std::string_view text);
  std::optional<std::string> send_binary(std::string_view bytes);
  WsRead read();
  // The longest a read waits from now on.
  void set_poll(std::chrono::milliseconds poll);
  // Sends a close frame without a code and waits a moment for the answer;
  // failures are ignored.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The host as it stands in a URL and a Host header: an IPv6 literal in
// brackets, anything else unchanged; none when it is empty or holds "/", "@",
// "?", "#", white space or control characters.
std::optional<std::string> url_host(std::string_view host);
// "ws://host:port/target" or "wss://…"; the host as url_host makes it.
std::string ws_url(const WsAddress& address);

}  // namespace quorin::websdr
