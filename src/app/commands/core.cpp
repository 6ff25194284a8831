// app_info, diag_last_error, ui_log.
#include "app/commands/commands.hpp"
#include "app/info.hpp"
#include "core/log.hpp"

namespace quorin::commands {

void install_core(Dispatcher& d) {
  d.add("app_info", Runs::Main, Needs::Nothing, [](Invocation&) -> Json { return info::app_info(); });
  d.add("diag_last_error", Runs::Main, Needs::Nothing, [](Invocation&) -> Json {
    try {
      return info::last_diag_error().with([](std::string& s) { return s; });
    } catch (const core::PoisonedLock&) {
      return "";
    }
  });
  d.add("ui_log", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    auto msg = inv.args.req<std::string>("msg");
    core::log::write("quorin_lib", core::log::Level::Warn, info::ui_log_message(msg));
    return nullptr;
  });
}

}  // namespace quorin::commands
