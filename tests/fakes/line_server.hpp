#pragma once
// A scripted TCP server on a loopback address, for line-based services such
// as a DX cluster: each connection runs the script on the server's thread,
// one connection at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorin::test {

class LineServer {
 public:
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    void send(std::string_view bytes);
    void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
    // What the client sent up to and including the next line feed; none
    // when it sent no complete line in time or closed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));

   private:
    int fd_;
    std::string buf_;
  };
  using Script = std::function<void(Conn&)>;

  // family AF_INET (127.0.0.1) or AF_INET6 (::1).
  explicit LineServer(Script script, int family = 2);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve();
  Script script_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread th_;
};

}  // namespace quorin::test
