#pragma once
// A scripted OpenWebRX on 127.0.0.1 for tests, plain or over TLS with a
// certificate of its own (trusted through SSL_CERT_FILE): answers GET
// /status.json, upgrades every target that ends in "/ws/" to a WebSocket,
// records the text frames it is sent, and plays a script of text and binary
// frames to each new WebSocket connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ws_step.hpp"

namespace quorin::test {

class OwrxFake : public WsScripting {
 public:
  // Frames and messages as an OpenWebRX server sends them.
  static std::string config(double center_freq, double samp_rate, std::string_view sdr, std::string_view profile,
                            std::string_view extra = "");
  static std::string profiles(const std::vector<std::pair<std::string, std::string>>& id_name);
  static std::string audio_frame(std::string_view payload) { return std::string(1, '\x02') + std::string(payload); }
  static std::string waterfall_frame(std::string_view payload) {
    return std::string(1, '\x01') + std::string(payload);
  }
  // IMA ADPCM of the samples (low nibble first) from a fresh state, with a
  // SYNC block (step index and predictor) before every 1000 bytes.
  static std::string adpcm_with_sync(std::span<const int16_t> samples);
  static std::string floats_le(std::span<const float> v);

  explicit OwrxFake(bool tls = false);
  ~OwrxFake();
  OwrxFake(const OwrxFake&) = delete;
  OwrxFake& operator=(const OwrxFake&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base() const;
  // The certificate a client must trust (TLS only).
  std::filesystem::path cert() const;

  // The body of /status.json; none answers 404.
  void status_json(std::optional<std::string> body);
  // The script of the next WebSocket connection; later connections take the
  // next script, connections without one stay open and silent.
  void script(Script s);
  // Sends a frame now on the newest open connection.
  void push_text(std::string t);
  void push_binary(std::string b);
  // Closes the newest open connection with a close frame.
  void push_close(std::optional<uint16_t> code, std::string reason);

  // Text frames the client sent, all connections in order; "<close>" for
  // the client's close frame.
  std::vector<std::string> texts() const;
  std::vector<std::string> targets() const;  // HTTP and WebSocket targets in order
  int connections() const;
  bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace quorin::test
