#pragma once
// The program's one log file: "[date][time][target][LEVEL] message", UTC.
// Every line is one line: control characters are written escaped, and the
// values put into a message are cut, so text from outside cannot forge lines
// or flood the file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace quorin::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

constexpr uint64_t kMaxBytes = 2'000'000;
// The most of one text value in a message, and of a whole message, in bytes.
constexpr size_t kMaxValue = 256;
constexpr size_t kMaxMessage = 4096;

// Opens (creating folders) the log file; throws Error when it cannot.
void setup(const std::filesystem::path& file);
// Closes the file; later lines go nowhere (tests).
void shutdown();
std::filesystem::path current_file();

void write(std::string_view target, Level level, std::string_view msg);
std::string format_line(std::string_view target, Level level, std::string_view msg,
                        std::chrono::system_clock::time_point t);

// "quorin_lib" for the lib module, "quorin_lib::<module>" for the others.
std::string target_for(std::string_view module);

// Paths in log lines: quoted, every backslash doubled.
std::string quoted(const std::filesystem::path& p);
std::string quoted(std::string_view s);

// Line feeds, carriage returns and tabs as \n, \r, \t, other control bytes
// as \xNN; invalid UTF-8 replaced.
std::string escape_controls(std::string_view s);
// At most `max` bytes of the text, half from its head and half from its
// tail (never inside a character), around a note of its whole length.
std::string cut(std::string_view s, size_t max = kMaxValue);

namespace detail {
template <class D>
constexpr bool is_text = std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                         std::is_same_v<std::decay_t<D>, const char*> || std::is_same_v<std::decay_t<D>, char*>;
template <class T>
decltype(auto) value(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (is_text<D>)
    return cut(std::string_view(v));
  else
    return std::forward<T>(v);
}
template <class... A>
std::string format(fmt::format_string<A...> f, A&&... a) {
  return fmt::vformat(static_cast<fmt::string_view>(f), fmt::make_format_args(value(std::forward<A>(a))...));
}
}  // namespace detail

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(target, Level::Info, detail::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(target, Level::Warn, detail::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(target, Level::Error, detail::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(target, Level::Debug, detail::format(f, std::forward<A>(a)...));
}

// Lines about the same thing from the same source (a failure from one
// address): the first in each interval is written, the others are counted
// and the count is told with the next one written. The table of sources is
// bounded: past `max_keys` the rest share one entry.
class Repeats {
 public:
  explicit Repeats(std::chrono::seconds every = std::chrono::seconds(60), size_t max_keys = 256)
      : every_(every), max_keys_(max_keys) {}
  // The number of lines held back since the last one written, when this one
  // is to be written; none when it is held back.
  std::optional<uint64_t> admit(std::string_view key);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point written;
    uint64_t held = 0;
  };
  std::mutex mu_;
  std::chrono::seconds every_;
  size_t max_keys_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// " (and N more like it)" for a count above zero, else nothing.
std::string repeats_note(uint64_t held);

}  // namespace quorin::core::log

// Log targets of the modules.
#define QLOG_TARGET(module) ("quorin_lib::" module)
