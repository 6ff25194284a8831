// The cloud section's commands: each calls one cloud operation of the site
// subsystem and answers its record as JSON.
#include "app/commands/cloud.hpp"

#include "app/state.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "site/cloud.hpp"

namespace quorin::commands {

site::SiteContext site_context(App& app, AppState& st) {
  site::SiteContext c;
  c.db = &st.db;
  c.cty = st.cty;
  c.emit = [&app](std::string_view name, const Json& payload) { app.events().emit(name, payload); };
  c.data_dir = []() -> std::optional<std::filesystem::path> {
    try {
      return core::env::data_dir();
    } catch (const core::Error&) {
      return std::nullopt;
    }
  };
  return c;
}

void install_cloud(Dispatcher& d) {
  d.add("cloud_backup_now", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    return site::to_json(site::write_cloud_copy(site_context(inv.app, inv.st())));
  });
  d.add("cloud_info", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    return site::to_json(site::fetch_cloud_info(site_context(inv.app, inv.st())));
  });
  d.add("cloud_restore", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    return logbook::to_json(site::restore_cloud_copy(site_context(inv.app, inv.st())));
  });
  d.add("cloud_code", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    return site::get_cloud_code(site_context(inv.app, inv.st()));
  });
  d.add("cloud_link", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto code = inv.args.req<std::string>("code");
    return logbook::to_json(site::cloud_link(site_context(inv.app, inv.st()), code));
  });
}

}  // namespace quorin::commands
