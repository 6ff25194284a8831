#include "rig_test_util.hpp"

#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/log.hpp"

extern char** environ;

namespace quorin::test {

RigLog::RigLog() { core::log::setup(dir_.path() / "rig.log"); }
RigLog::~RigLog() { core::log::shutdown(); }
std::string RigLog::text() const { return read_file(dir_.path() / "rig.log"); }

int unused_tcp_port() { return unused_loopback_port(SOCK_STREAM); }

Rigctld::Rigctld(bool with_ptt) {
  // The free port is only free when picked: another test may take it before
  // rigctld binds, and then rigctld exits. Try again on a new port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = unused_tcp_port();
    std::vector<std::string> argv = {"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port_)};
    if (with_ptt) argv.insert(argv.end(), {"-P", "RIG"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "rigctld", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start rigctld");
    pid_ = pid;
    // A loaded machine can take seconds to start it. Its listening socket is
    // looked for rather than connected to: a client that connects right after
    // another hung up can find its socket closed under it by rigctld ("fdopen
    // ... Bad file descriptor" in its verbose log), and the test's session
    // came right after such a probe.
    for (int i = 0; i < 1000; ++i) {
      if (listens(pid_, static_cast<uint16_t>(port_))) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) return;  // still starting after 10 s: let the test say so
  }
  throw std::runtime_error("rigctld did not start");
}

Rigctld::~Rigctld() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

rig::CatLink raw_link(const std::string& port, rig::CatFamily family, uint32_t baud, uint8_t civ) {
  receiver::RigConfig c;
  c.port = port;
  auto t = timings();
  auto link = rig::new_cat_link(rig::open_cat_transport(c, baud, t.serial_read, t), family, civ);
  link.timings = t;
  return link;
}

}  // namespace quorin::test
