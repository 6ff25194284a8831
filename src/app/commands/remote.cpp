// remote_push, remote_info, and what remote access is handed of the program.
#include "app/commands/remote.hpp"

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/site.hpp"
#include "app/state.hpp"
#include "core/env.hpp"
#include "logbook/db.hpp"
#include "remote/pairing.hpp"
#include "remote/records.hpp"
#include "remote/registry.hpp"

namespace quorin::commands {

remote::RemoteContext remote_context(App& app, AppState& st) {
  remote::RemoteContext ctx;
  ctx.db = &st.db;
  ctx.logbook_file = core::env::data_dir() / core::env::kDbFile;
  ctx.rx = &st.rx;
  ctx.emit = [app = &app](std::string_view name, const Json& payload) { app->events().emit(name, payload); };
  ctx.diag_report = [app = &app](std::string_view reason) -> std::optional<std::string> {
    auto s = app->state();
    if (!s) return std::string("the program is not ready");
    try {
      site::build_diag_report(diag_context(*s), std::string(reason));
      return std::nullopt;
    } catch (const core::Error& e) {
      return std::string(e.what());
    }
  };
  ctx.spawn = [pool = &app.pool()](std::function<void()> f) { pool->post(std::move(f)); };
  return ctx;
}

namespace {

Json info_with_code(Invocation& inv) {
  Json r = remote::remote_info_record();
  if (auto st = inv.app.state())
    r["code"] = st->db.with([](logbook::Db& db) { return logbook::get_setting(db, "phone_code"); }).value_or("");
  return r;
}

}  // namespace

void install_remote(Dispatcher& d) {
  d.set_handler("remote_push", [](Invocation& inv) -> Json {
    auto ev = inv.args.req<std::string>("ev");
    auto data = inv.args.req<Json>("data");
    remote::push_remote_event(ev, data);
    return nullptr;
  });
  // With the pairing code, which get_settings answers only as the mask.
  d.set_handler("remote_info", [](Invocation& inv) -> Json { return info_with_code(inv); });
  // Pairing opens for a few minutes (and the home-network listener with it,
  // unless its switch is off); answers what remote_info answers.
  d.set_handler("remote_pairing", [](Invocation& inv) -> Json {
    if (inv.args.req<bool>("open"))
      remote::open_pairing();
    else
      remote::close_pairing();
    return info_with_code(inv);
  });
  d.set_handler("remote_lan", [](Invocation& inv) -> Json {
    const bool on = inv.args.req<bool>("on");
    inv.st().db.with([&](logbook::Db& db) { logbook::set_setting(db, "phone_lan", on ? "1" : "0"); });
    remote::set_lan_allowed(on);
    return info_with_code(inv);
  });
  d.set_handler("remote_forget", [](Invocation& inv) -> Json {
    remote::forget_paired_phones();
    return info_with_code(inv);
  });
}

}  // namespace quorin::commands
