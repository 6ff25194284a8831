#include "core/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::core::log {
namespace {

std::mutex g_mu;
std::FILE* g_file = nullptr;
std::filesystem::path g_path;
uint64_t g_size = 0;

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::FILE* open_append(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "ab");
  if (f) ::chmod(p.c_str(), 0600);
  return f;
}

}  // namespace

std::string target_for(std::string_view module) {
  if (module.empty() || module == "lib") return "quorin_lib";
  return "quorin_lib::" + std::string(module);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  out += '"';
  return out;
}

std::string quoted(const std::filesystem::path& p) { return quoted(std::string_view(p.native())); }

std::string escape_controls(std::string_view s) {
  bool clean = true;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      clean = false;
      break;
    }
  if (clean) return std::string(s);
  const std::string valid = text::sanitize_utf8(s);
  std::string out;
  out.reserve(valid.size() + 8);
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const auto next = [&](size_t k) { return i + k < valid.size() ? static_cast<unsigned char>(valid[i + k]) : 0; };
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    // The C1 controls and the line and paragraph separators break lines in
    // some viewers.
    else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) out += fmt::format("\\u{:04x}", next(1)), ++i;
    else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9))
      out += fmt::format("\\u20{:02x}", next(2) - 0x80), i += 2;
    else out += static_cast<char>(c);
  }
  return out;
}

std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // The head and the tail: a tool's own message is often at its end.
  const auto start_of_char = [&](size_t at) {
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  const size_t head = start_of_char(max / 2);
  size_t tail = start_of_char(s.size() - max / 2);
  if (tail < head) tail = head;
  return fmt::format("{}\u2026 ({} bytes in all) \u2026{}", s.substr(0, head), s.size(), s.substr(tail));
}

std::optional<uint64_t> Repeats::admit(std::string_view key) {
  std::lock_guard g(mu_);
  const auto now = clock().now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.written >= every_ && e.second.held == 0; });
    }
    // A full table folds every new source into one shared entry.
    const std::string k = entries_.size() >= max_keys_ ? std::string("\x01others") : std::string(key);
    it = entries_.find(k);
    if (it == entries_.end()) {
      entries_.emplace(k, Entry{now, 0});
      return uint64_t{0};
    }
  }
  Entry& e = it->second;
  if (now - e.written < every_) {
    ++e.held;
    return std::nullopt;
  }
  const uint64_t held = std::exchange(e.held, 0);
  e.written = now;
  return held;
}

std::string repeats_note(uint64_t held) {
  return held == 0 ? std::string() : fmt::format(" (and {} more like it)", held);
}

std::string format_line(std::string_view target, Level level, std::string_view msg,
                        std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), msg);
}

void setup(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::lock_guard g(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = open_append(file);
  if (!g_file) throw Error("cannot open log file " + quoted(file) + ": " + os_error_text(errno));
  g_path = file;
  struct stat st{};
  g_size = ::fstat(fileno(g_file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void shutdown() {
  std::lock_guard g(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  g_path.clear();
}

std::filesystem::path current_file() {
  std::lock_guard g(g_mu);
  return g_path;
}

void write(std::string_view target, Level level, std::string_view msg) {
  if (level < Level::Info) return;
  std::string line = format_line(target, level, cut(escape_controls(msg), kMaxMessage), quorin::core::clock().wall());
  std::lock_guard g(g_mu);
  if (!g_file) return;
  // A file that holds data and would grow past the limit is begun anew; the
  // previous one is kept beside it rather than lost.
  if (g_size > 0 && g_size + line.size() > kMaxBytes) {
    std::fclose(g_file);
    std::filesystem::path prev = g_path;
    prev += ".1";
    std::error_code ec;
    std::filesystem::rename(g_path, prev, ec);
    if (ec) std::filesystem::remove(g_path, ec);
    g_file = open_append(g_path);
    g_size = 0;
    if (!g_file) return;
  }
  std::fwrite(line.data(), 1, line.size(), g_file);
  std::fflush(g_file);
  g_size += line.size();
}

}  // namespace quorin::core::log
