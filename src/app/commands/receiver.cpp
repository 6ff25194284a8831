#include "app/commands/receiver.hpp"

#include <cmath>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"
#include "logbook/db.hpp"
#include "receiver/receiver.hpp"
#include "receiver/sdr_rtl_tcp.hpp"
#include "remote/registry.hpp"
#include "websdr/kiwi.hpp"

namespace quorin::commands {

using namespace receiver;

EventEmitter make_rx_emitter(App& app) {
  // Paired phones first, then the window.
  return [app = &app](std::string_view name, const Json& payload) {
    remote::push_remote_event(name, payload);
    app->events().emit(name, payload);
  };
}

DecodeSinkContext decode_sink_context(App& app) {
  DecodeSinkContext ctx;
  ctx.stores = [app = &app]() -> std::optional<DecodeStores> {
    auto st = app->state();
    if (!st) return std::nullopt;
    DecodeStores s;
    s.db = &st->db;
    s.rx = &st->rx;
    s.cty = st->cty;
    s.psk = st->psk_tx;
    s.keep = std::move(st);
    return s;
  };
  ctx.emit_rx = make_rx_emitter(app);
  ctx.emit_window = [app = &app](std::string_view name, const Json& payload) { app->events().emit(name, payload); };
  return ctx;
}

websdr::DirectoryContext directory_context(App& app) {
  websdr::DirectoryContext c;
  c.data_dir = []() -> std::optional<std::filesystem::path> {
    try {
      return core::env::data_dir();
    } catch (const core::Error&) {
      return std::nullopt;
    }
  };
  c.emit = [app = &app](std::string_view name, const Json& payload) { app->events().emit(name, payload); };
  c.kiwi_in_use = [app = &app]() -> std::optional<websdr::HostPort> {
    auto st = app->state();
    if (!st) return std::nullopt;
    try {
      return st->rx.with([](ReceiverState& rx) -> std::optional<websdr::HostPort> {
        if (rx.kiwi_host.empty() || rx.stop->load()) return std::nullopt;
        return websdr::HostPort{rx.kiwi_host, rx.kiwi_port};
      });
    } catch (const core::PoisonedLock&) {
      return std::nullopt;
    }
  };
  c.spawn = [app = &app](std::function<void()> job) { app->pool().post(std::move(job)); };
  return c;
}

namespace {

// Limited receivers join the main list only when the setting is exactly "1".
bool show_limited(App& app) {
  auto st = app.state();
  if (!st) return false;
  try {
    return st->db.with([](logbook::Db& db) {
      try {
        return logbook::get_setting(db, "rx_show_limited") == std::optional<std::string>("1");
      } catch (const core::Error&) {
        return false;
      }
    });
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

std::vector<websdr::KiwiEntry> load_directory(App& app) {
  auto r = websdr::receiver_directory().load(directory_context(app));
  if (auto* e = std::get_if<std::string>(&r)) throw core::Error(*e);
  return std::get<std::vector<websdr::KiwiEntry>>(std::move(r));
}

Json entries_json(const std::vector<websdr::KiwiEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) a.push_back(websdr::entry_answer_json(e));
  return a;
}

}  // namespace

void install_receiver(Dispatcher& d) {
  d.set_handler("kiwi_list", [](Invocation& inv) -> Json {
    const bool limited = show_limited(inv.app);
    auto list = load_directory(inv.app);
    return entries_json(limited ? list : websdr::drop_limited_receivers(std::move(list)));
  });

  d.set_handler("kiwi_list_limited", [](Invocation& inv) -> Json {
    return entries_json(websdr::keep_limited_receivers(load_directory(inv.app)));
  });

  d.set_handler("kiwi_info", [](Invocation& inv) -> Json {
    auto r = websdr::kiwi_info(inv.args.req<std::string>("url"));
    if (auto* e = std::get_if<std::string>(&r)) throw core::Error(*e);
    return Json::parse(websdr::kiwi_info_text(std::get<websdr::KiwiInfo>(r)));
  });

  d.set_handler("rx_start", [](Invocation& inv) -> Json {
    auto params = inv.args.req<StartParams>("params");
    try {
      params.my_call = core::text::to_upper(core::text::trim(
          inv.st().db.with([](logbook::Db& db) { return logbook::get_setting(db, "my_call"); }).value_or("")));
    } catch (const std::exception&) {
      // No readable settings: decode without the own call.
    }
    // The page holds the site token only as the mask: the online band gets the stored one.
    if (params.rig && (params.rig->token.empty() || is_secret_mask("site_token", params.rig->token))) {
      try {
        params.rig->token = core::text::trim(
            inv.st().db.with([](logbook::Db& db) { return logbook::get_setting(db, "site_token"); }).value_or(""));
      } catch (const std::exception&) {
        params.rig->token.clear();
      }
    }
    auto emitter = make_rx_emitter(inv.app);
    auto playback = chain_playback(inv.st().playback);
    StartOutcome out = inv.st().rx.with([&](ReceiverState& rx) {
      return start_receiver(rx, emitter, make_decode_sink(decode_sink_context(inv.app), rx.decodes), params, playback);
    });
    out.finish();
    if (out.error) throw core::Error(*out.error);
    return nullptr;
  });

  d.set_handler("rx_stop", [](Invocation& inv) -> Json {
    auto events = inv.st().rx.with([](ReceiverState& rx) { return stop_receiver(rx); });
    emit_all(events);
    return nullptr;
  });

  d.set_handler("rx_status", [](Invocation& inv) -> Json {
    RxStatus s = inv.st().rx.with([](ReceiverState& rx) { return receiver_status_snapshot(rx); });
    return rx_status_to_value(s);
  });

  // On the worker pool: the probe runs a child program and waits for it.
  d.set_handler("sdr_present", [](Invocation&) -> Json { return probe_rtl_dongle(); });

  // The table runs it on the blocking pool: it holds a connection for seconds.
  d.set_handler("rx_measure", [](Invocation& inv) -> Json {
    auto host = inv.args.req<std::string>("host");
    auto port = inv.args.req<uint16_t>("port");
    auto freq = inv.args.req<double>("freqKhz");
    auto mode = inv.args.req<std::string>("mode");
    auto lo = inv.args.req<int32_t>("lo");
    auto hi = inv.args.req<int32_t>("hi");
    auto r = websdr::measure_kiwi_signal(host, port, "", freq, mode, lo, hi, 2.0f);
    if (auto* e = std::get_if<std::string>(&r)) throw core::Error(*e);
    const auto& v = std::get<websdr::KiwiLevels>(r);
    auto num = [](float x) { return std::isfinite(x) ? Json(core::json::f32(x)) : Json(nullptr); };
    return Json::array({num(v.on), num(v.beside)});
  });

  d.set_handler("rx_command", [](Invocation& inv) -> Json {
    auto cmd = inv.args.req<RadioCmd>("cmd");
    auto err = inv.st().rx.with([&](ReceiverState& rx) { return send_radio_cmd(rx, std::move(cmd)); });
    if (err) throw core::Error(*err);
    return nullptr;
  });
}

}  // namespace quorin::commands
