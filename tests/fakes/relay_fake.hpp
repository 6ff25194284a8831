#pragma once
// The site's relay as the program's host link meets it: a WebSocket server
// on 127.0.0.1, plain or TLS, that upgrades, refuses or redirects each
// opening request and then plays the phone behind the relay.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {

class RelayFake {
 public:
  struct Tls {
    std::filesystem::path cert, key;  // PEM
  };
  explicit RelayFake(std::optional<Tls> tls = std::nullopt);
  ~RelayFake();
  RelayFake(const RelayFake&) = delete;
  RelayFake& operator=(const RelayFake&) = delete;

  uint16_t port() const;
  // How the next opening requests are answered.
  void upgrade();
  void refuse();  // 500
  void redirect(const std::string& location);  // 302

  // Request targets (path and query) in arrival order.
  std::vector<std::string> targets() const;
  // Opening requests that reached the HTTP step.
  size_t attempts() const;
  // Whether a WebSocket link is open now.
  bool linked() const;
  bool wait_linked(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool send(const std::string& text);
  // The next text message of the open link.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorin::test
