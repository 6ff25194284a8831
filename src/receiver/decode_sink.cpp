/*
 * Turns each slot decode into a counter bump, a bounded history entry, window and phone events and
 * a heard record. DecodeLog keeps the latest decodes and a running total under one mutex.
 * make_decode_sink returns a closure that asks the context for the current stores on every call.
 * It counts the decode in the receiver status, adds it to the log and emits "rx:decode". It then
 * hands the decode to record_decode and emits "log:heard" and "wsjtx:decode" from the outcome.
 * decode_event builds the "rx:decode" payload from the decode, its parsed message and the country
 * table.
 */
#include "receiver/decode_sink.hpp"

#include "core/log.hpp"
#include "receiver/heard_entry.hpp"
#include "receiver/receiver.hpp"
#include "receiver/parse.hpp"

namespace quorin::receiver {

void DecodeLog::add(SlotDecode d) {
  std::lock_guard g(mu_);
  ++total_;
  recent_.push_back(std::move(d));
  // total_ counts every decode, while recent_ drops its oldest past kKeep: after 501 adds, total()
  // is 501 and recent() holds the last 500.
  if (recent_.size() > kKeep) recent_.pop_front();
}

std::vector<SlotDecode> DecodeLog::recent() const {
  std::lock_guard g(mu_);
  // Copied under the lock, so the caller gets a snapshot that later adds cannot change.
  return {recent_.begin(), recent_.end()};
}

uint64_t DecodeLog::total() const {
  std::lock_guard g(mu_);
  return total_;
}

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json entity_of(const logbook::CtyTable* cty, const std::optional<std::string>& call) {
  // Null when there is no table, no call, or no match for the call.
  if (!cty || !call) return nullptr;
  auto m = logbook::lookup_call(*cty, *call);
  return m ? Json(m->entity) : Json();
}

std::string receiver_name(core::Guarded<ReceiverState>& rx_state) {
  try {
    // Locks the receiver state, then its status. Gives "air" for the online band, else the status
    // source, and an empty name when either lock is poisoned.
    return rx_state.with([](ReceiverState& rx) {
      return rx.status->with([](RxStatus& s) { return s.air ? std::string("air") : s.source; });
    });
  } catch (const core::PoisonedLock&) {
    return {};
  }
}

}  // namespace

Json decode_event(const SlotDecode& d, const logbook::CtyTable* cty) {
  Json j = Json::object();
  j["slot_utc"] = d.slot_utc;
  j["time_ms"] = d.time_ms;
  j["snr"] = core::json::f32(d.snr);
  j["dt"] = core::json::f32(d.dt);
  j["freq"] = core::json::f32(d.freq);
  j["text"] = d.text;
  j["band"] = d.band;
  j["dial_khz"] = d.dial_khz;
  j["mode"] = d.mode;
  // When the text names no station, every parsed key is still written, as null (is_cq false), so
  // the payload keeps one shape.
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

DecodeSink make_decode_sink(DecodeSinkContext ctx, std::shared_ptr<DecodeLog> log) {
  return [ctx = std::move(ctx), log = std::move(log)](SlotDecode d) {
    // Before start-up has finished there are no stores; the decode then only reaches the log.
    std::optional<DecodeStores> st = ctx.stores ? ctx.stores() : std::nullopt;
    if (st && st->rx) {
      try {
        st->rx->with([](ReceiverState& rx) { rx.status->with([](RxStatus& s) { ++s.decodes_total; }); });
      } catch (const core::PoisonedLock&) {
      }
    }
    if (log) log->add(d);
    if (!st) return;
    if (ctx.emit_rx) ctx.emit_rx("rx:decode", decode_event(d, st->cty.get()));
    if (!st->db) return;

    // Without a country table the entry is built against an empty static table, so it gets no
    // country fields.
    static const logbook::CtyTable kNoCountries;
    HeardStores stores{*st->db, st->cty ? *st->cty : kNoCountries, st->spots};
    HeardDecode hd{d.time_ms, d.snr, d.freq, d.text, d.band, d.dial_khz, d.mode};
    std::optional<HeardOutcome> out;
    try {
      out = record_decode(stores, hd, st->rx ? receiver_name(*st->rx) : std::string());
    } catch (const std::exception& e) {
      // A failed heard record skips both window events for this decode.
      core::log::warn(QLOG_TARGET("receiver"), "heard station not recorded: {}", e.what());
      return;
    }
    // No outcome means the text named no station.
    if (!out || !ctx.emit_window) return;
    if (out->heard_changed) ctx.emit_window("log:heard", nullptr);
    ctx.emit_window("wsjtx:decode", out->wsjtx_decode);
  };
}

}  // namespace quorin::receiver
