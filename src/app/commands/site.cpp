// The site request, update and diagnostics commands.
#include "app/commands/site.hpp"

#include "app/commands/cloud.hpp"
#include "app/info.hpp"
#include "app/state.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "receiver/records.hpp"
#include "rig/transport.hpp"
#include "site/requests.hpp"
#include "site/update.hpp"

namespace quorin::commands {

site::DiagContext diag_context(AppState& st) {
  site::DiagContext c;
  c.db = &st.db;
  c.facts = [] {
    site::SettingPairs out;
    Json info = info::app_info();
    for (auto it = info.begin(); it != info.end(); ++it)
      out.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
    return out;
  };
  // Receiver state lock, then the status lock: the order the core keeps.
  c.receiver_status = [&st] {
    return st.rx.with([](receiver::ReceiverState& rx) {
      return rx.status->with([](receiver::RxStatus& s) { return receiver::rx_status_indented(s); });
    });
  };
  c.cat_trace = [] { return rig::cat_trace_text(); };
  c.log_dir = []() -> std::optional<std::filesystem::path> {
    try {
      return core::env::app_log_dir();
    } catch (const core::Error&) {
      return std::nullopt;
    }
  };
  return c;
}

void install_site(Dispatcher& d) {
  d.add("site_post", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    auto body = inv.args.req<Json>("body");
    return site::site_post(core::env::site_base_url(), path, body);
  });
  d.add("site_get", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    return site::site_get(core::env::site_base_url(), path);
  });
  d.add("site_upload", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    auto body = inv.args.req<std::string>("bodyB64");
    auto type = inv.args.req<std::string>("contentType");
    auto meta = inv.args.req<std::string>("meta");
    return site::site_upload(site_context(inv.app, inv.st()), core::env::site_base_url(), path, body, type, meta);
  });
  d.add("update_check", Runs::Task, Needs::Nothing, [](Invocation& inv) -> Json {
    auto lang = inv.args.req<std::string>("lang");
    auto r = site::check_for_update(lang);
    return r ? site::update_info_json(*r) : Json(nullptr);
  });
  d.add("update_install", Runs::Task, Needs::Nothing, [](Invocation& inv) -> Json {
    auto lang = inv.args.req<std::string>("lang");
    return site::to_json(site::install_update(lang, core::env::data_dir()));
  });
  d.add("diag_send", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto reason = inv.args.opt<std::string>("reason");
    site::build_diag_report(diag_context(inv.st()), reason);
    return nullptr;
  });
}

}  // namespace quorin::commands
