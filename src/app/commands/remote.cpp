// remote_push, remote_info, and what remote access is handed of the program.
#include "app/commands/remote.hpp"

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "remote/records.hpp"
#include "remote/registry.hpp"

namespace quorin::commands {

remote::RemoteContext remote_context(App& app, AppState& st) {
  remote::RemoteContext ctx;
  ctx.db = &st.db;
  ctx.rx = &st.rx;
  ctx.emit = [app = &app](std::string_view name, const Json& payload) { app->events().emit(name, payload); };
  // The diagnostics report arrives with the site's diagnostics.
  ctx.diag_report = [](std::string_view) -> std::optional<std::string> {
    return std::string("the diagnostics report is not built yet");
  };
  ctx.spawn = [pool = &app.pool()](std::function<void()> f) { pool->post(std::move(f)); };
  return ctx;
}

void install_remote(Dispatcher& d) {
  d.set_handler("remote_push", [](Invocation& inv) -> Json {
    auto ev = inv.args.req<std::string>("ev");
    auto data = inv.args.req<Json>("data");
    remote::push_remote_event(ev, data);
    return nullptr;
  });
  d.set_handler("remote_info", [](Invocation&) -> Json { return remote::remote_info_record(); });
}

}  // namespace quorin::commands
