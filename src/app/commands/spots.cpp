// The spot services' glue: the cluster commands, POTA spots, and the
// contexts of the WSJT-X listener.
#include "app/commands/spots.hpp"

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/db.hpp"
#include "spots/pota.hpp"
#include "spots/pskreporter.hpp"

namespace quorin::commands {

namespace {

std::string env_or(const char* name, const char* fallback) {
  auto v = core::env::var(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

// The own call as stored; errors and a poisoned lock count as empty.
std::string my_call(AppState& st) {
  try {
    return st.db.with([](logbook::Db& db) {
      try {
        return logbook::get_setting(db, "my_call").value_or("");
      } catch (const core::Error&) {
        return std::string();
      }
    });
  } catch (const core::PoisonedLock&) {
    return "";
  }
}

Json disconnected() {
  Json p = Json::object();
  p["connected"] = false;
  p["message"] = "";
  return p;
}

}  // namespace

std::string pota_base() { return env_or("QUORIN_POTA_BASE", spots::kPotaDefaultBase); }
std::string psk_collector() { return env_or("QUORIN_PSK_COLLECTOR", spots::kDefaultCollector); }

spots::ClusterSink make_cluster_sink(App& app) {
  auto st = app.state();
  std::shared_ptr<const logbook::CtyTable> cty = st ? st->cty : nullptr;
  return [app = &app, cty](std::string_view name, const Json& payload) {
    Json p = payload;
    if (cty) spots::add_cluster_country(*cty, name, p);
    app->events().emit(name, p);
  };
}

spots::WsjtxContext wsjtx_context(App& app, const spots::WsjtxSettings& settings) {
  auto st = app.state();
  spots::WsjtxContext c;
  std::vector<std::string> bad;
  c.log_from = spots::wsjtx_senders_from(settings.log_from, &bad);
  for (const auto& b : bad)
    core::log::warn("quorin_lib", "wsjtx_log_from: {} is neither an IPv4 address nor a network; left out",
                    core::log::quoted(std::string_view(b)));
  c.db = &st->db;
  c.cty = st->cty;
  c.psk = st->psk_tx;
  c.keep = st;
  c.emit = [app = &app](std::string_view name, const Json& payload) { app->events().emit(name, payload); };
  return c;
}

void install_spots(Dispatcher& d) {
  d.set_handler("dx_start", [](Invocation& inv) -> Json {
    const auto hostport = inv.args.req<std::string>("hostport");
    const std::string call = core::text::to_upper(my_call(inv.st()));
    if (call.empty()) throw core::Error("set your callsign first");
    auto addr = spots::parse_cluster_address(hostport);
    if (!addr) throw core::Error("bad port");
    auto sink = make_cluster_sink(inv.app);
    inv.st().dx.with([&](spots::ClusterControl& c) { c.restart(addr->first, addr->second, call, std::move(sink)); });
    return nullptr;
  });

  d.set_handler("dx_stop", [](Invocation& inv) -> Json {
    inv.st().dx.with([&](spots::ClusterControl& c) {
      c.stop();
      // After the worker's own last word, which stop() has made sure of.
      inv.app.events().emit("dx:status", disconnected());
    });
    return nullptr;
  });

  d.set_handler("dx_running", [](Invocation& inv) -> Json {
    return inv.st().dx.with([](spots::ClusterControl& c) { return c.running(); });
  });

  d.set_handler("pota_spots", [](Invocation& inv) -> Json {
    const std::string base = pota_base();
    return spots::to_json(spots::pota_spots(inv.st().pota_cache, [&] { return spots::fetch_pota_body(base); }));
  });
}

}  // namespace quorin::commands
