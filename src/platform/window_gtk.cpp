#include "platform/window.hpp"

#include <cstdlib>

namespace quorin::platform {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

bool run_window(const std::string&) { return false; }
void quit_window() {}

}  // namespace quorin::platform
