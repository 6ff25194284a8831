#pragma once
// A fake online band service: a WebSocket server over TLS on a loopback
// address, with a throwaway certificate for "localhost" and 127.0.0.1 that a
// client trusts through SSL_CERT_FILE. Each connection gets the greeting set
// for it (texts, then the hello, a close, or silence), then what the test
// sends; everything the client sends is recorded with its arrival time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../test_util.hpp"

namespace quorin::test {

class AirFake {
 public:
  enum class Greeting { Hello, CloseFirst, Silent };
  struct Got {
    int conn = 0;
    bool text = false;
    std::string data;
    std::chrono::steady_clock::time_point at;
  };

  // `cert_name` "localhost" makes a certificate for localhost and 127.0.0.1;
  // any other name makes one only for that name (a wrong-name certificate).
  explicit AirFake(const std::string& address = "127.0.0.1", const std::string& cert_name = "localhost");
  ~AirFake();
  AirFake(const AirFake&) = delete;
  AirFake& operator=(const AirFake&) = delete;

  bool ok() const;
  uint16_t port() const;
  // "https://ADDRESS:PORT"
  std::string base() const;
  std::filesystem::path cert() const;

  // For the connections from now on.
  void greet(Greeting g, std::string hello = R"({"listener":false})", std::vector<std::string> before = {});

  int connections() const;                 // WebSocket handshakes done
  std::vector<std::string> targets() const;  // request targets, in order
  std::vector<Got> received() const;
  std::vector<Got> received_texts() const;
  bool await_received(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool await_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // To the newest connection.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void close_current();  // a close frame without a code
  void drop_current();   // the TCP connection ends without a close frame

 private:
  struct Impl;
  TempDir dir_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::test
