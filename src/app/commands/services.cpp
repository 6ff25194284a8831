// Online logbooks and call-sign lookup: arguments in, the services
// subsystem's records out as JSON.
#include "app/commands/services.hpp"

#include "app/app.hpp"
#include "app/commands/positions.hpp"
#include "app/state.hpp"
#include "logbook/db.hpp"

namespace quorin {
namespace commands {
namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_num(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const services::UploadStatus& s) {
  Json o = Json::object();
  o["service"] = s.service;
  o["pending"] = s.pending;
  o["sent"] = s.sent;
  o["failed"] = s.failed;
  o["error"] = s.error;
  o["running"] = s.running;
  return o;
}

Json to_json(const services::LookupResult& r) {
  Json o = Json::object();
  o["source"] = r.source;
  o["call"] = r.call;
  o["name"] = opt_text(r.name);
  o["qth"] = opt_text(r.qth);
  o["gridsquare"] = opt_text(r.gridsquare);
  o["country"] = opt_text(r.country);
  o["lat"] = opt_num(r.lat);
  o["lon"] = opt_num(r.lon);
  o["email"] = opt_text(r.email);
  o["qsl_via"] = opt_text(r.qsl_via);
  o["image"] = opt_text(r.image);
  o["city"] = opt_text(r.city);
  o["state"] = opt_text(r.state);
  return o;
}

Json to_json(const services::QslSyncResult& r) {
  Json o = Json::object();
  o["records"] = r.records;
  o["confirmed"] = r.confirmed;
  o["unmatched"] = r.unmatched;
  return o;
}

services::LogupContext logup_context(App& app, const std::shared_ptr<AppState>& st) {
  services::LogupContext ctx;
  ctx.db = &st->db;
  // The state stays alive as long as a run may still record marks.
  ctx.on_state = [&app, keep = st](const services::UploadStatus& s) { app.events().emit("logup:state", to_json(s)); };
  ctx.stop = app.exit_token();
  return ctx;
}

void install_services(Dispatcher& d) {
  d.add("logup_run", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto service = inv.args.req<std::string>("service");
    return to_json(services::start_logup(logup_context(inv.app, inv.state), service));
  });

  d.add("qsl_sync", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto service = inv.args.req<std::string>("service");
    auto login = inv.args.req<std::string>("login");
    auto password = inv.args.req<std::string>("password");
    auto since = inv.args.opt<std::string>("since");
    // The page never holds a stored password; an empty one means "the one saved".
    if (password.empty() && (service == "lotw" || service == "eqsl")) {
      auto key = service + "_pass";
      password = inv.st().db.with([&](logbook::Db& db) { return logbook::get_setting(db, key).value_or(""); });
    }
    auto res = services::qsl_sync(inv.st().db, service, login, password, since);
    inv.app.events().emit("log:changed");
    return to_json(res);
  });

  d.add("online_lookup", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto call = inv.args.req<std::string>("call");
    AppState& st = inv.st();
    return to_json(services::lookup_call_online(st.db, *st.lookup, call));
  });

  set_own_grid_lookup([](AppState& st, const std::string& call) -> std::optional<std::string> {
    return services::lookup_call_online(st.db, *st.lookup, call).gridsquare;
  });
}

}  // namespace commands

void spawn_logup_after_add(App& app) {
  auto st = app.state();
  if (!st) return;
  st->logup_after_add->contact_added(commands::logup_context(app, st),
                                     [&app](std::function<void()> job) { app.pool().post(std::move(job)); });
}

}  // namespace quorin
