#pragma once
// One program per data folder: an exclusive lock on a file in the folder,
// held for the whole run, which also names the running page's address for a
// second start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::platform {

inline constexpr const char* kLockFile = "kestrelon.lock";
inline constexpr const char* kAlreadyRunning = "Kestrelon is already running";
inline constexpr const char* kLanguageFile = "kestrelon.lang";

// The page's language, noted beside the lock for a second start's message:
// a second start must not open the logbook to read the setting. An empty
// language takes the note away, and the system's language stands.
void note_language(const std::filesystem::path& dir, std::string_view language);

// "ru" or "en" for a second start: the language the running program noted,
// else the system's (LC_ALL, LC_MESSAGES, LANG: the first one set); Russian
// also for Ukrainian and Belarusian, as the page picks it.
std::string second_start_language(const std::filesystem::path& dir);

class InstanceLock {
 public:
  enum class Outcome { Taken, HeldElsewhere, Unsupported };

  // Takes the lock of `dir` (which must exist). HeldElsewhere when another
  // process holds it; Unsupported when the file system has no locks (the
  // program then runs without one). Throws core::Error when the file cannot
  // be opened.
  static Outcome take(const std::filesystem::path& dir, std::optional<InstanceLock>& into);

  // The address the running program noted, when it noted one.
  static std::optional<std::string> running_address(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Keeps the page's address (with its secret: the file is 0600 in a 0700
  // folder) for a second start to print.
  void note_address(const std::string& address);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorin::platform
