#include "receiver/decode_sink.hpp"

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/state.hpp"
#include "receiver/heard_entry.hpp"
#include "receiver/parse.hpp"

namespace quorin::receiver {

void DecodeLog::add(SlotDecode d) {
  std::lock_guard g(mu_);
  ++total_;
  recent_.push_back(std::move(d));
  if (recent_.size() > kKeep) recent_.pop_front();
}

std::vector<SlotDecode> DecodeLog::recent() const {
  std::lock_guard g(mu_);
  return {recent_.begin(), recent_.end()};
}

uint64_t DecodeLog::total() const {
  std::lock_guard g(mu_);
  return total_;
}

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json entity_of(const logbook::CtyTable* cty, const std::optional<std::string>& call) {
  if (!cty || !call) return nullptr;
  auto m = logbook::lookup_call(*cty, *call);
  return m ? Json(m->entity) : Json();
}

std::string receiver_name(AppState& st) {
  try {
    return st.rx.with([](ReceiverState& rx) {
      return rx.status->with([](RxStatus& s) { return s.air ? std::string("air") : s.source; });
    });
  } catch (const PoisonedLock&) {
    return {};
  }
}

}  // namespace

void emit_rx_event(App& app, std::string_view name, const Json& payload) {
  // Phones: the remote link is not built yet, so there is nobody to queue for.
  app.events().emit(name, payload);
}

Json decode_event(const SlotDecode& d, const logbook::CtyTable* cty) {
  Json j = Json::object();
  j["slot_utc"] = d.slot_utc;
  j["time_ms"] = d.time_ms;
  j["snr"] = json::f32(d.snr);
  j["dt"] = json::f32(d.dt);
  j["freq"] = json::f32(d.freq);
  j["text"] = d.text;
  j["band"] = d.band;
  j["dial_khz"] = d.dial_khz;
  j["mode"] = d.mode;
  auto p = parse_decoded_message(d.text);
  j["call"] = p ? Json(p->call) : Json();
  j["to"] = p ? opt_text(p->to) : Json();
  j["entity"] = p ? entity_of(cty, p->call) : Json();
  j["to_entity"] = p ? entity_of(cty, p->to) : Json();
  j["grid"] = p ? opt_text(p->grid) : Json();
  j["is_cq"] = p ? p->is_cq : false;
  j["report"] = p ? opt_text(p->report) : Json();
  return j;
}

DecodeSink make_decode_sink(App& app, std::shared_ptr<DecodeLog> log) {
  return [app = &app, log = std::move(log)](SlotDecode d) {
    auto st = app->state();
    if (st) {
      try {
        st->rx.with([](ReceiverState& rx) { rx.status->with([](RxStatus& s) { ++s.decodes_total; }); });
      } catch (const PoisonedLock&) {
      }
    }
    if (log) log->add(d);
    if (!st) return;
    emit_rx_event(*app, "rx:decode", decode_event(d, st->cty.get()));

    HeardDecode hd{d.time_ms, d.snr, d.freq, d.text, d.band, d.dial_khz, d.mode};
    std::optional<HeardOutcome> out;
    try {
      out = record_decode(*st, hd, receiver_name(*st));
    } catch (const std::exception& e) {
      log::warn(QLOG_TARGET("receiver"), "heard station not recorded: {}", e.what());
      return;
    }
    if (!out) return;
    if (out->heard_changed) app->events().emit("log:heard", nullptr);
    app->events().emit("wsjtx:decode", out->wsjtx_decode);
  };
}

}  // namespace quorin::receiver
