#pragma once
// A TCP peer on 127.0.0.1 that answers each line it is sent with a scripted
// reply (a rigctld whose answers a test chooses), one connection at a time.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

class LinePeer {
 public:
  LinePeer();
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // `reply` goes out as it stands when `line` (without its line feed) arrives;
  // lines without a script get no answer.
  void on(const std::string& line, const std::string& reply);
  // Closes the connection the peer holds (the peer went away).
  void hang_up();
  std::vector<std::string> lines() const;

 private:
  void serve();
  int listen_fd_ = -1, client_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> script_;
  std::vector<std::string> seen_;
  bool hang_up_ = false;
  std::thread th_;
};

}  // namespace quorin::test
