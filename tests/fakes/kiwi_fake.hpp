#pragma once
// A scripted KiwiSDR on 127.0.0.1 for tests: a WebSocket server on
// /kiwi/<ts>/SND and /kiwi/<ts>/W/F that records every text frame it is sent,
// in order, and plays a script of frames built by the test to each new
// connection of a stream.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ws_step.hpp"

namespace quorin::test {

class KiwiFake : public WsScripting {
 public:
  // Frames as a KiwiSDR sends them.
  static std::string msg_frame(std::string_view text);  // "MSG " and the text
  static std::string snd_frame(uint32_t seq, uint16_t smeter, std::span<const int16_t> samples, uint8_t flags = 0);
  static std::string wf_frame(std::string_view bins);  // tag, 12 header bytes, bins

  static Step msg(std::string_view text) { return binary(msg_frame(text)); }
  static Step send(std::string frame) { return binary(std::move(frame)); }

  struct Seen {
    int conn = 0;            // connections counted from 1, in order of arrival
    std::string stream;      // "SND" or "W/F"
    std::string text;        // a text frame; "<close>" or "<close CODE>" for the client's close
  };

  KiwiFake();
  ~KiwiFake();
  KiwiFake(const KiwiFake&) = delete;
  KiwiFake& operator=(const KiwiFake&) = delete;

  uint16_t port() const { return port_; }
  // The script of the next connection to `stream`; later connections of the
  // stream take the next script, and connections without one stay open.
  void script(const std::string& stream, Script s);
  // Sends a frame now on the newest connection of the stream.
  void push(const std::string& stream, std::string frame);

  std::vector<Seen> seen() const;
  // Text frames of one stream (all connections), in order.
  std::vector<std::string> texts(const std::string& stream) const;
  std::vector<std::string> targets() const;  // request targets, in order
  int connections() const;
  // Waits (real time) until pred holds over what was seen.
  bool wait(const std::function<bool(const std::vector<Seen>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_text(const std::string& stream, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// The SET messages of `texts` other than keep-alives.
std::vector<std::string> without_keepalives(const std::vector<std::string>& texts);

}  // namespace quorin::test
