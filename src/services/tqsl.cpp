/*
 * Runs the TQSL program to sign and upload contacts to LoTW. lotw_branch finds the program and the
 * station location, writes the contacts as ADIF into a private file inside a private folder, and
 * hands that file to run_child. run_child starts the program in its own process group with a
 * cleaned environment and can pass the certificate passphrase through a pipe that a preloaded
 * helper reads. It collects the output under a time limit and a stop token, and ends the whole
 * group when needed. tqsl_error turns the exit code and output into one line, and lotw_branch
 * fills the upload status from the outcome.
 */
#include "services/tqsl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "services/answer_text.hpp"
#include "services/logup.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace quorin::services {
namespace {

constexpr const char* kTarget = QLOG_TARGET("logup");
// Cap on the bytes kept from both output streams together. Past it the child is still read, so it
// never stalls on a full pipe, but the extra bytes are dropped.
constexpr size_t kMaxOutput = size_t{1} << 20;
// Descriptor number at which the child finds the secret pipe; the same number is written into the
// child's environment for the helper.
constexpr int kSecretFd = 3;

// Owns one descriptor and closes it when destroyed or reset; -1 means none. Code that closes the
// descriptor itself sets fd to -1 so the destructor does not close it a second time.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string sys_text(int err) { return std::strerror(err); }

// True for lines that begin with the program's version banner, which tqsl_error skips.
bool is_banner(std::string_view line) { return line.rfind("TQSL Version", 0) == 0; }

std::string trim_cr(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return std::string(l);
}

// The environment of a child that takes a secret from a pipe: the helper
// goes first in LD_PRELOAD, and what was there before is kept for the helper
// to put back.
std::vector<std::string> child_environment(const ChildSecret* secret) {
  std::vector<std::string> env;
  std::string was;
  // Every LD_PRELOAD entry is taken out and remembered, and every variable with the helper's
  // prefix is dropped, so the child never inherits such values from this process's own
  // environment.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LD_PRELOAD=")) {
      was = std::string(v.substr(11));
      continue;
    }
    if (v.starts_with("KESTRELON_TQSL_")) continue;
    env.emplace_back(v);
  }
  // Without a secret the original LD_PRELOAD goes back unchanged, or stays absent.
  if (!secret) {
    if (!was.empty()) env.push_back("LD_PRELOAD=" + was);
    return env;
  }
  // Example: with an earlier value /x.so the child gets LD_PRELOAD=<helper>:/x.so, and the helper
  // later restores /x.so from the _WAS variable. With no earlier value only the helper is listed,
  // and the empty _WAS value makes the helper unset LD_PRELOAD.
  env.push_back("LD_PRELOAD=" + secret->helper + (was.empty() ? "" : ":" + was));
  env.push_back("KESTRELON_TQSL_PRELOAD_WAS=" + was);
  env.push_back("KESTRELON_TQSL_PASS_FD=" + std::to_string(kSecretFd));
  return env;
}

}  // namespace

// Checks the resource folder first and the running program's own folder second, and returns the
// first candidate whose stat, following links, shows a regular file.
std::optional<fs::path> find_passphrase_helper() {
  std::vector<fs::path> candidates;
  if (auto res = core::env::resource_dir()) candidates.push_back(*res / kPassphraseHelper);
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) candidates.push_back(exe.parent_path() / kPassphraseHelper);
  for (const auto& c : candidates) {
    // LD_PRELOAD splits its list at blanks and colons.
    if (!c.is_absolute() || c.string().find_first_of(" :\t") != std::string::npos) continue;
    struct stat sb;
    if (::stat(c.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> find_tqsl_program() {
  // The variable wins without any check that the file exists; only the two fixed paths are tested.
  if (auto v = core::env::var("QUORIN_TQSL")) return *v;
  for (const char* p : {"/usr/bin/tqsl", "/usr/local/bin/tqsl"}) {
    struct stat sb;
    if (::stat(p, &sb) == 0) return std::string(p);
  }
  return std::nullopt;
}

fs::path lotw_upload_dir() {
  fs::path parent;
  auto rt = core::env::var("XDG_RUNTIME_DIR");
  // A relative or empty runtime folder is ignored in favour of the data folder, which is made
  // private first.
  if (rt && !rt->empty() && fs::path(*rt).is_absolute()) {
    parent = *rt;
  } else {
    parent = core::env::data_dir();
    core::env::make_private_dir(parent);
  }
  fs::path dir = parent / "kestrelon-lotw";
  // An existing entry passes here and is then checked with lstat, so a link planted under the name
  // is refused rather than followed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw core::Error("LoTW: the upload folder could not be made: " + sys_text(errno));
  struct stat sb;
  if (::lstat(dir.c_str(), &sb) != 0) throw core::Error("LoTW: the upload folder: " + sys_text(errno));
  if (S_ISLNK(sb.st_mode) || !S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid())
    throw core::Error("LoTW: the upload folder " + dir.string() + " is not a private folder of this user");
  // Group and other permission bits are removed from an existing folder, e.g. 0755 becomes 0700.
  if ((sb.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw core::Error("LoTW: the upload folder: " + sys_text(errno));
  return dir;
}

void write_private_file(const fs::path& p, const std::string& data) {
  // Removing the old name first and then creating with O_EXCL and O_NOFOLLOW means the data never
  // goes into a file or link that was already there.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw core::Error("LoTW: the upload file: " + sys_text(errno));
  Fd f;
  f.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd < 0) throw core::Error("LoTW: the upload file: " + sys_text(errno));
  size_t off = 0;
  while (off < data.size()) {
    // A short write continues from the offset and EINTR retries. Any other failure, or a write of
    // zero bytes, removes the partial file before throwing.
    ssize_t w = ::write(f.fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = errno;
      ::unlink(p.c_str());
      throw core::Error("LoTW: the upload file: " + sys_text(err));
    }
    off += static_cast<size_t>(w);
  }
  // A close failure is reported too, since the data may not have reached the file. fd is cleared
  // so the destructor does not close again.
  if (::close(f.fd) != 0) {
    f.fd = -1;
    throw core::Error("LoTW: the upload file: " + sys_text(errno));
  }
  f.fd = -1;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, std::stop_token stop, const ChildSecret* secret) {
  int out[2], err[2];
  // Both pipes are close-on-exec, so the originals do not reach the child; the spawn's dup2
  // actions give it copies as descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) throw core::Error(sys_text(errno));
  Fd out_r{out[0]}, out_w{out[1]};
  if (::pipe2(err, O_CLOEXEC) != 0) throw core::Error(sys_text(errno));
  Fd err_r{err[0]}, err_w{err[1]};
  // The secret waits whole in the pipe before the child starts; the child
  // holds only the reading end, so it sees the end of it.
  Fd secret_r;
  if (secret) {
    int sp[2];
    if (::pipe2(sp, O_CLOEXEC) != 0) throw core::Error(sys_text(errno));
    Fd r{sp[0]}, w{sp[1]};
    // The cap matches the helper's own read limit of 4096 bytes, so a longer value is refused
    // before anything is written. A write shorter than the value throws.
    if (secret->value.size() > 4096) throw core::Error("the passphrase is too long");
    if (::write(w.fd, secret->value.data(), secret->value.size()) != static_cast<ssize_t>(secret->value.size()))
      throw core::Error(sys_text(errno));
    // Above the standard descriptors, so the move onto kSecretFd never meets itself.
    secret_r.fd = ::fcntl(r.fd, F_DUPFD_CLOEXEC, 10);
    if (secret_r.fd < 0) throw core::Error(sys_text(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads from /dev/null, so it can never wait for input from this process's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  if (secret) posix_spawn_file_actions_adddup2(&fa, secret_r.fd, kSecretFd);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // The child leads a new process group whose id is its pid. It starts with no signals blocked and
  // every signal at its default action, whatever this thread had set.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(secret);
  std::vector<char*> envp;
  // envp points into `env`, which stays alive until posix_spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) throw core::Error(sys_text(rc));
  // The parent drops its copies of the writing ends, so a read returns end-of-file once the child,
  // and anything it started, close theirs.
  out_w.reset();
  err_w.reset();
  secret_r.reset();

  std::string text[2];
  size_t kept = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  ChildResult res;
  int status = 0;
  bool exited = false;
  char buf[16384];
  while (true) {
    if (!exited) {
      // The child is reaped as soon as it exits, without blocking, so the loop can keep draining
      // its pipes.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    pollfd p[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    int open = (out_r.fd >= 0) + (err_r.fd >= 0);
    // Normal end: both pipes are closed and the child is reaped.
    if (open == 0 && exited) break;
    // The limit and the stop request are checked every round, even while output keeps coming, so a
    // chatty child still ends on time.
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) {
      res.timed_out = true;
      break;
    }
    // Both pipes are closed but the child is still running, so the loop sleeps briefly and tries
    // waitpid again.
    if (open == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The poll waits 50 ms while the child runs. After it exits, only what is already buffered is
    // read.
    int n = ::poll(p, 2, exited ? 0 : 50);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && exited) break;  // the program is gone; a left-over holder of the pipe is not waited for
    Fd* fds[2] = {&out_r, &err_r};
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i]->fd, buf, sizeof buf);
      // End-of-file or an error closes that stream; EINTR only skips this round for it.
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        fds[i]->reset();
        continue;
      }
      // Example: with 1,048,000 bytes kept and a 16,384-byte read, only 576 bytes are appended,
      // and later reads add nothing.
      size_t take = std::min(static_cast<size_t>(r), kMaxOutput - kept);
      text[i].append(buf, take);
      kept += take;
    }
  }
  // Whatever is left of the group (the program, or a helper it started that
  // still holds its output) ends here. A group without members is left
  // alone: its number may already name another one.
  if (!exited || out_r.fd >= 0 || err_r.fd >= 0) ::kill(-pid, SIGTERM);
  // After SIGTERM the child gets about two seconds (100 rounds of 20 ms). Then the group is sent
  // SIGKILL and the child is waited for without a limit.
  if (!exited) {
    for (int i = 0; i < 100 && !exited; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  // A child ended by a signal, including the kills above, yields -1.
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.output = core::text::sanitize_utf8(text[0]) + core::text::sanitize_utf8(text[1]);
  return res;
}

// Takes the first line that is not blank, not the banner and not a "Final Status:" line. Only when
// no such line exists does the text after the first "Final Status:" (13 characters) serve.
// Example: code 1 and output of the banner line followed by "Final Status: X" gives "TQSL 1: X".
std::string tqsl_error(int code, const std::string& output) {
  std::string pick, final_status;
  for (size_t pos = 0; pos < output.size();) {
    size_t e = output.find('\n', pos);
    if (e == std::string::npos) e = output.size();
    std::string line = trim_cr(std::string_view(output).substr(pos, e - pos));
    pos = e + 1;
    std::string t = core::text::trim(line);
    if (t.empty() || is_banner(t)) continue;
    if (t.rfind("Final Status:", 0) == 0) {
      if (final_status.empty()) final_status = core::text::trim(t.substr(13));
      continue;
    }
    // The chosen line keeps its leading blanks; only a trailing carriage return was cut.
    pick = line;
    break;
  }
  if (pick.empty()) pick = final_status;
  return "TQSL " + std::to_string(code) + ": " + first_chars(pick, 200);
}

void lotw_branch(const LogupContext& ctx, const Snapshot& snap, const std::vector<logbook::Qso>& qsos,
                 UploadStatus& st) {
  auto program = find_tqsl_program();
  if (!program) throw core::Error("LoTW: the TQSL program is not installed");
  std::string location = core::text::trim(snap.at("lotw_location"));
  // A location made only of blanks stops the upload before any file is written.
  if (location.empty()) throw core::Error("LoTW: the station location name from TQSL is not set");
  fs::path dir = lotw_upload_dir();
  auto now = std::chrono::system_clock::to_time_t(core::clock().wall());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char name[64];
  // The name carries the UTC time to the second. Two uploads in the same second therefore share a
  // name, and write_private_file replaces the earlier file.
  std::strftime(name, sizeof name, "upload-%Y%m%d-%H%M%S.adi", &tm);
  fs::path file = dir / name;
  write_private_file(file, logbook::write_adif_document(qsos, core::env::kVersion));

  // TQSL takes the certificate passphrase only on its command line, which
  // every user can read: a placeholder stands there, and the preloaded
  // helper hands TQSL the passphrase from a pipe. Without the helper TQSL
  // asks for it in its own window.
  std::vector<std::string> args = {"-d", "-u", "-a", "compliant", "-l", location, "-x"};
  // An empty passphrase adds no -p, and TQSL runs without a secret.
  const std::string& pass = snap.at("lotw_cert_pass");
  std::optional<ChildSecret> secret;
  if (!pass.empty()) {
    if (auto helper = find_passphrase_helper()) {
      args.push_back("-p");
      args.push_back(kPassphrasePlaceholder);
      secret = ChildSecret{pass, helper->string()};
    } else {
      core::log::warn(kTarget, "{} is missing: TQSL asks for the certificate passphrase itself", kPassphraseHelper);
    }
  }
  args.push_back(file.string());
  ChildResult r;
  try {
    // A start failure is rethrown with a TQSL prefix, e.g. "TQSL: No such file or directory".
    r = run_child(*program, args, ctx.tqsl_limit, ctx.stop, secret ? &*secret : nullptr);
  } catch (const core::Error& e) {
    throw core::Error(std::string("TQSL: ") + e.what());
  }
  ::unlink(file.c_str());
  std::vector<int64_t> ids;
  // Every contact must carry a database id; the ids are gathered for marking the contacts
  // uploaded.
  for (const auto& q : qsos) ids.push_back(*q.id);
  if (r.timed_out) {
    st.failed = qsos.size();
    // Minutes are truncated, so a 90-second limit reads "1 minutes"; a limit under one minute is
    // given in milliseconds.
    auto mins = std::chrono::duration_cast<std::chrono::minutes>(ctx.tqsl_limit).count();
    st.error = mins >= 1 ? "TQSL: no result within " + std::to_string(mins) + " minutes"
                         : "TQSL: no result within " + std::to_string(ctx.tqsl_limit.count()) + " ms";
    return;
  }
  // 8 and 9: every (or some) contact was sent before or lies outside the
  // certificate's dates. TQSL will never take them, so they count as done.
  if (r.exit_code == 0 || r.exit_code == 8 || r.exit_code == 9) {
    mark_qsos_uploaded(ctx, "lotw", ids);
    st.sent = qsos.size();
    st.pending = 0;
    // For codes 8 and 9 the contacts still count as sent, but TQSL's explanation is kept as the
    // status error.
    if (r.exit_code != 0) st.error = tqsl_error(r.exit_code, r.output);
    return;
  }
  // Any other code, including -1 from a signal, fails every contact in this batch.
  st.failed = qsos.size();
  st.error = tqsl_error(r.exit_code, r.output);
}

}  // namespace quorin::services
