#pragma once
// An HTTPS server on 127.0.0.1 serving the files of a folder (openssl
// s_server -WWW), with a fresh self-signed certificate for "localhost" and
// 127.0.0.1 that a client trusts through SSL_CERT_FILE.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "../test_util.hpp"

namespace quorin::test {

class TlsWww {
 public:
  TlsWww();  // starts the server; ok() tells whether it runs
  ~TlsWww();
  TlsWww(const TlsWww&) = delete;
  TlsWww& operator=(const TlsWww&) = delete;

  bool ok() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  // "https://localhost:PORT"
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
  // A file below the served folder, e.g. "spot/activator".
  void put(const std::string& path, const std::string& body);

 private:
  void stop();
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quorin::test
