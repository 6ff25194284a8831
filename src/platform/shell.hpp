#pragma once
// Stands in for the desktop shell: serves the page, opens the window (or
// prints the address), runs until the window closes or a signal arrives.
namespace quorin::platform {

int run(int argc, char** argv);

}  // namespace quorin::platform
