#pragma once
// Keeps the window's placement on disk while the user moves and resizes it,
// and gives it back when the window is made again.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

namespace quorin::platform {

struct WindowState {
  int x = 0, y = 0;
  bool has_position = false;
  int width = 1440, height = 900;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

std::filesystem::path window_state_file();
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
bool save_window_state(const std::filesystem::path& file, const WindowState& s);

// Resize and move events save at most once per 500 ms; a close request
// always saves.
class SaveThrottle {
 public:
  enum class Event { Resize, Move, CloseRequest, Other };
  // Answers whether this event should save now (and notes the save).
  bool should_save(Event e);

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace quorin::platform
