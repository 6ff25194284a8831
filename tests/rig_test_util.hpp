#pragma once
// Shared pieces of the CAT tests: quick timings, configurations, the log of
// one test, the real rigctld.
#include <filesystem>
#include <string>
#include <vector>

#include "receiver/start_params.hpp"
#include "rig/connect.hpp"
#include "test_util.hpp"

namespace quorin::test {

// The radios' own waits: an answer ends them early, so tests of radios that
// answer keep them; tests where silence is the point cut them by a factor.
inline rig::CatTimings timings(double f = 1.0) { return rig::CatTimings{}.scaled(f); }
inline rig::ConnectOptions connect_options(double f = 1.0) { return {timings(f), nullptr, {}}; }

inline receiver::RigConfig rig_config(const std::string& protocol, const std::string& port, uint32_t baud = 0,
                                      uint8_t civ = 0) {
  receiver::RigConfig c;
  c.protocol = protocol;
  c.port = port;
  c.baud = baud;
  c.civ = civ;
  return c;
}

// The program log of one test, in a file of its own.
class RigLog {
 public:
  RigLog();
  ~RigLog();
  std::string text() const;

 private:
  TempDir dir_;
};

// Hamlib's rigctld with the dummy radio on a free loopback port.
class Rigctld {
 public:
  explicit Rigctld(bool with_ptt);
  ~Rigctld();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on.
int unused_tcp_port();

// A link on a loopback TCP peer or a pty, made directly (no identification).
rig::CatLink raw_link(const std::string& port_or_tcp, rig::CatFamily family, uint32_t baud = 0, uint8_t civ = 0);

}  // namespace quorin::test
