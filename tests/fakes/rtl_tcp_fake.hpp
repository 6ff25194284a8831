#pragma once
// A loopback stand-in for an rtl_tcp server: greets (or not), records every
// 5-byte command, and streams 8-bit I/Q of tones at known frequencies as a
// dongle tuned to the last centre frequency it was sent would see them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

struct IqTone {
  double freq_hz = 0;       // on the air, not relative to the centre
  float amplitude = 0.3f;   // of the complex carrier, full scale 1
  double am_hz = 0;         // amplitude modulation
  float am_depth = 0;
  double fm_hz = 0;         // frequency modulation
  double fm_dev_hz = 0;
};

// `pairs` I/Q pairs at 960000 per second, the first of them pair number
// `first` of the stream (so consecutive calls continue every phase), with
// a little noise of `noise` full scale.
std::vector<uint8_t> make_iq(const std::vector<IqTone>& tones, int64_t centre_hz, size_t pairs, uint64_t first = 0,
                             float noise = 0.01f);

class RtlTcpFake {
 public:
  enum class Greeting { Normal, None, Wrong };
  struct Options {
    uint32_t tuner = 5;  // R820T
    uint32_t gains = 29;
    Greeting greeting = Greeting::Normal;
    std::vector<IqTone> tones{};
    // Streaming begins at the first centre frequency command; after this
    // many bytes (negative: never) the stream stalls, or ends when `close`.
    int64_t stream_bytes = -1;
    bool close = false;
    bool stream = true;
    size_t piece = 32768;
  };
  struct Cmd {
    uint8_t code = 0;
    uint32_t param = 0;
    int connection = 0;
    bool operator==(const Cmd& o) const { return code == o.code && param == o.param; }
    friend void PrintTo(const Cmd& c, std::ostream* os) { *os << "{" << int(c.code) << ", " << c.param << "}"; }
  };

  explicit RtlTcpFake(Options o);
  RtlTcpFake() : RtlTcpFake(Options{}) {}
  ~RtlTcpFake();
  RtlTcpFake(const RtlTcpFake&) = delete;
  RtlTcpFake& operator=(const RtlTcpFake&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Cmd> commands() const;
  // Commands of one connection (0 is the first).
  std::vector<Cmd> commands_of(int connection) const;
  int connections() const { return connections_.load(); }
  uint64_t bytes_sent() const { return sent_.load(); }
  // Waits (real time) until `count` commands with `code` arrived.
  bool wait_command(uint8_t code, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Conn;
  void accept_loop();
  void serve(const std::shared_ptr<Conn>& c);
  void stream(const std::shared_ptr<Conn>& c);

  Options opt_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> sent_{0};
  mutable std::mutex mu_;
  std::vector<Cmd> cmds_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::thread accept_;
};

}  // namespace quorin::test
