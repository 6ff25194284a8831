/*
 * Runs openssl s_server as a child process that serves the www folder of a temporary directory,
 * using a key and certificate made by openssl first. If making the certificate fails, the
 * constructor returns at once and ok() stays false. Otherwise it tries up to five ports, each time
 * spawning the server and waiting until the child listens. put writes files into the served
 * folder, and stop, also run by the destructor, ends the child and closes its input pipe.
 */
#include "tls_www.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace quorin::test {

namespace {

uint16_t free_tcp_port() { return unused_loopback_port(SOCK_STREAM); }

}  // namespace

TlsWww::TlsWww() {
  const auto d = dir_.path();
  std::filesystem::create_directories(d / "www");
  int rc = -1;
  run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
               "-keyout", (d / "key.pem").string(), "-out", (d / "cert.pem").string()},
              &rc);
  if (rc != 0) return;
  // The port is guessed free: when another program takes it first, the
  // server exits and a new port is tried.
  for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
    // Ends a server left from a failed attempt and closes its pipe before a new one is made.
    stop();
    port_ = free_tcp_port();
    // exec makes the shell become openssl, so pid_ is the server's own process, which listens()
    // checks and stop() signals.
    const std::string cmd = "cd '" + (d / "www").string() + "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                            std::to_string(port_) + " -cert '" + (d / "cert.pem").string() + "' -key '" +
                            (d / "key.pem").string() + "'";
    std::vector<std::string> argv{"/bin/sh", "-c", cmd};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Its commands come on standard input: a pipe that stays open and quiet.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Only the test keeps the write end, so the server never sees its input end while stdin_ is
    // open.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // When spawning fails, pid_ is -1, the wait below is skipped and port_ becomes 0.
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_ = in[1];
    // Up when its own socket listens, not when something answers on the port.
    for (int k = 0; k < 500 && pid_ > 0 && !listens(pid_, port_); ++k) {
      // A child that has exited, for instance because the port was taken, ends the wait early.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // port_ 0 makes ok() false, so the loop tries another port.
    if (pid_ <= 0 || !listens(pid_, port_)) port_ = 0;
  }
}

void TlsWww::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

TlsWww::~TlsWww() { stop(); }

void TlsWww::put(const std::string& path, const std::string& body) {
  const auto p = dir_.path() / "www" / path;
  // Nested paths such as "spot/activator" get their folders first.
  std::filesystem::create_directories(p.parent_path());
  write_file(p, body);
}

}  // namespace quorin::test
