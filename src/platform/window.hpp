#pragma once
// The program's one window "main": a WebKitGTK view of the served page.
#include <memory>
#include <string>

#include "platform/context.hpp"

namespace quorin {
class WindowHost;
}

namespace quorin::platform {

class DialogProvider;
class WindowProvider;

// True when a display is there to open a window on.
bool have_display();
// Sets up GTK; false when no window can be made here.
bool init_window_system();
// Native dialogs and window queries, answered on the GTK thread.
std::shared_ptr<DialogProvider> window_dialogs();
std::shared_ptr<WindowProvider> window_commands();
// The window's frame and the monitors, for screen recordings.
std::shared_ptr<WindowHost> window_host();
// Shows the page at `url` until the window closes or quit_window() is called.
void run_window(const std::string& url, const WindowConfig& cfg);
// Thread-safe; ends run_window().
void quit_window();
// A message box of its own, before (or instead of) the window; waits for OK.
void show_message(const std::string& title, const std::string& text);

}  // namespace quorin::platform
