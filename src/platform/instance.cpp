#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace quorin::platform {
namespace {

void clear(int fd) { [[maybe_unused]] int r = ::ftruncate(fd, 0); }

// A language code as the settings keep it ("ru", "en", "pt-BR"); anything else is no language.
bool plain_code(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

InstanceLock::Outcome InstanceLock::take(const std::filesystem::path& dir, std::optional<InstanceLock>& into) {
  const std::filesystem::path file = dir / kLockFile;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw core::Error(file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::HeldElsewhere;
    return Outcome::Unsupported;
  }
  // What an earlier run noted is stale now.
  clear(fd);
  into.emplace(InstanceLock(fd));
  return Outcome::Taken;
}

std::optional<std::string> InstanceLock::running_address(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kLockFile;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;  // not written whole yet
  text.resize(end);
  if (text.rfind("http://127.0.0.1:", 0) != 0) return std::nullopt;
  return text;
}

void note_language(const std::filesystem::path& dir, std::string_view language) {
  const std::filesystem::path file = dir / kLanguageFile;
  const std::string code = core::text::trim(language);
  try {
    if (!plain_code(code)) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      return;
    }
    const std::string line = code + "\n";
    core::files::write_file_atomic(file.string(), line.data(), line.size());
  } catch (const core::Error& e) {
    core::log::warn("quorin_lib::shell", "cannot note the page's language in {}: {}", core::log::quoted(file), e.what());
  }
}

std::string second_start_language(const std::filesystem::path& dir) {
  std::string code;
  try {
    code = core::text::trim(core::files::read_regular_file((dir / kLanguageFile).string(), 64));
  } catch (const core::Error&) {
  }
  if (!plain_code(code)) code.clear();
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!code.empty()) break;
    code = core::env::var(name).value_or("");
  }
  code = lower(code);
  for (const char* ru : {"ru", "uk", "be"})
    if (code.rfind(ru, 0) == 0) return "ru";
  return "en";
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // An orderly end leaves no address behind; the lock goes with the descriptor.
  clear(fd_);
  ::close(fd_);
}

void InstanceLock::note_address(const std::string& address) {
  std::string line = address + "\n";
  clear(fd_);
  if (::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) clear(fd_);
}

}  // namespace quorin::platform
