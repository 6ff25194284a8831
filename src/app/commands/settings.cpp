// get_settings, save_settings.
#include "app/commands/commands.hpp"

namespace quorin::commands {

void install_settings(Dispatcher&) {}

}  // namespace quorin::commands
