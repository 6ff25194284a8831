#pragma once
// The program's built-in shell configuration: identity, the one window and
// the updater's settings. Made once, on a thread of its own, before the
// window exists.
#include <string>
#include <vector>

namespace quorin::platform {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Kestrelon";
  int width = 1440, height = 900;
  int min_width = 1100, min_height = 600;
  bool dark = true;
  bool zoom_hotkeys = false;
};

struct AppContext {
  std::string product_name = "Kestrelon";
  std::string version = "0.4.8";
  std::string identifier = "host.brisvan.kestrelon";
  std::string description = "Kestrelon \u2014 station logbook, world map and receiver for radio amateurs";
  WindowConfig window;
  std::vector<std::string> update_endpoints;
};

AppContext generate_app_context();

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Exits the process as the builder's failures require.
AppContext make_context_on_big_stack();

}  // namespace quorin::platform
