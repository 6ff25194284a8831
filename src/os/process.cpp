#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"

extern char** environ;

namespace quorin::os::process {

namespace {

std::string system_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Real time between two looks at a child or its pipes; the deadlines
// themselves are on the core's clock.
constexpr std::chrono::milliseconds kPollStep{5};

struct Pipe {
  Fd ours, theirs;
};

Pipe make_pipe(bool child_reads) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw core::Error(system_text(errno));
  Fd r(p[0]), w(p[1]);
  return child_reads ? Pipe{std::move(w), std::move(r)} : Pipe{std::move(r), std::move(w)};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::string exit_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + std::to_string(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child Child::start(const Options& o) {
  std::optional<Pipe> in, out, err;
  if (o.pipe_stdin) in = make_pipe(true);
  if (o.pipe_stdout) out = make_pipe(false);
  if (o.pipe_stderr) err = make_pipe(false);

  SpawnSetup s;
  auto stream = [&](std::optional<Pipe>& p, int target, int null_mode) {
    if (p)
      posix_spawn_file_actions_adddup2(&s.fa_, p->theirs.get(), target);
    else
      posix_spawn_file_actions_addopen(&s.fa_, target, "/dev/null", null_mode, 0);
  };
  stream(in, 0, O_RDONLY);
  stream(out, 1, O_WRONLY);
  stream(err, 2, O_WRONLY);
  // Whatever another part of the program opened without close-on-exec stays
  // ours: the child gets its three streams and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&s.fa_, 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&s.fa_, o.cwd.c_str());
  // A clean signal state: nothing blocked, and a broken pipe ends the child
  // as it would anywhere else.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&s.attr_, &defaults);
  posix_spawnattr_setflags(&s.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = o.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &s.fa_, &s.attr_, argv.data(), environ);
  if (rc != 0) throw core::Error(system_text(rc));

  Child c;
  c.pid_ = pid;
  if (in) c.in_ = std::move(in->ours);
  if (out) c.out_ = std::move(out->ours);
  if (err) c.err_ = std::move(err->ours);
  return c;
}

std::optional<int> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
  }
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = core::clock().now() + timeout;
  while (true) {
    if (auto st = try_wait()) return st;
    if (core::clock().now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::optional<int> Child::kill_and_reap() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = st;
    pid_ = -1;
  }
  in_.reset();
  out_.reset();
  err_.reset();
  return status_;
}

Captured run(const Options& o, std::chrono::milliseconds timeout) {
  Child c = Child::start(o);
  Captured cap;
  const auto deadline = core::clock().now() + timeout;
  struct Source {
    Fd* fd;
    std::string* into;
  };
  std::vector<Source> open;
  if (c.stdout_pipe()) open.push_back({&c.stdout_pipe(), &cap.out});
  if (c.stderr_pipe()) open.push_back({&c.stderr_pipe(), &cap.err});
  char buf[4096];
  while (!open.empty()) {
    if (core::clock().now() >= deadline) {
      c.kill_and_reap();
      cap.timed_out = true;
      return cap;
    }
    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd->get(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(kPollStep.count()));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        open[i].into->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        open[i].fd->reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::clock().now());
  cap.status = c.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!cap.status) {
    c.kill_and_reap();
    cap.timed_out = true;
  }
  return cap;
}

}  // namespace quorin::os::process
