#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: answers each request target
// (path and query) with a canned reply, one connection at a time, and keeps
// what it was asked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

class HttpFake {
 public:
  struct Reply {
    int status = 200;  // 0: close the connection without a word
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};  // further answer headers
  };
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;  // as sent (Content-Length bytes)
    // The target before "?".
    std::string path() const { return target.substr(0, target.find('?')); }
  };
  // Answers every request when set, instead of the table of targets; may
  // block to hold an answer.
  using Handler = std::function<Reply(const Request&)>;

  // Listens on an unused port of `address` (another loopback address works too).
  explicit HttpFake(const char* address = "127.0.0.1");
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + target
  std::string url(const std::string& target) const;
  // Unknown targets answer 404 with an empty body.
  void set(const std::string& target, Reply r);
  void set_handler(Handler h);
  std::vector<Request> requests() const;
  size_t hits() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string address_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  Handler handler_;
  std::vector<Request> seen_;
  std::thread th_;
};

}  // namespace quorin::test
