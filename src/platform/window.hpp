#pragma once
#include <string>

namespace quorin::platform {

// True when a display is there to open a window on.
bool have_display();
// Shows the page at `url` in the window "main" until the window closes or
// quit_window() is called. Answers false when no window could be made.
bool run_window(const std::string& url);
void quit_window();

}  // namespace quorin::platform
