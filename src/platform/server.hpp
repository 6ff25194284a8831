#pragma once
// Serves the embedded front end on 127.0.0.1 and carries the page's bridge:
// one WebSocket at /bridge for command calls, answers, events and scripts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorin {
class App;
}

namespace quorin::platform {

// The close code (of the range kept for applications) a page gets when a
// newer page took over; the page does not reconnect after it.
inline constexpr uint16_t kReplacedCloseCode = 4001;
inline constexpr const char* kReplacedReason = "replaced by another page";

class DialogProvider;
class WindowProvider;

struct ServerOptions {
  uint16_t port = 0;                      // 0: any free port
  std::optional<std::string> secret;      // none: a fresh random one per launch
  std::shared_ptr<DialogProvider> dialogs;  // none: the page shows its own
  std::shared_ptr<WindowProvider> window;   // none: the configured window shape
  // Outgoing queue of the page; past either bound events are dropped
  // (waterfall and audio first), answers never.
  size_t queue_frames = 4096;
  size_t queue_bytes = size_t{32} << 20;
  // A page that stops reading while answers pile up past either bound is
  // disconnected: answers are never dropped, so this is the only way to
  // keep its memory bounded. A lone frame always gets in, whatever its size.
  size_t close_queue_frames = 16384;
  size_t close_queue_bytes = size_t{256} << 20;
  // Largest frame the page may send (recordings as bytes or Base64 text).
  size_t max_message_bytes = size_t{64} << 20;
  // Connections that have not become the bridge (file requests, idle
  // keep-alives, clients that say nothing): at most this many, the oldest
  // closed for a new one, and each closed after this long without a request.
  size_t max_plain_connections = 64;
  std::chrono::milliseconds idle_timeout{15000};
};

class PageServer {
 public:
  using Options = ServerOptions;

  explicit PageServer(App& app, Options opts = {});
  ~PageServer();  // stops
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds 127.0.0.1, starts the I/O thread and becomes the app's event sink
  // and page. Throws core::Error when the port cannot be bound.
  void start();
  // Detaches from the app, closes every connection and joins. Not from a
  // callback of the server itself.
  void stop();

  uint16_t port() const;
  std::string secret() const;
  // "http://127.0.0.1:PORT/#k=SECRET": what the window (or browser) opens.
  // Holds the secret: never log it.
  std::string address() const;
  // core::Events dropped because the page's queue was full.
  size_t dropped_events() const;
  // Whether a page is connected to the bridge right now.
  bool connected() const;

  struct Impl;

 private:
  App& app_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorin::platform
