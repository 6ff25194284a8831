#include "app/commands/receiver.hpp"

#include "app/app.hpp"
#include "app/state.hpp"
#include "receiver/receiver.hpp"

namespace quorin {

namespace receiver {

EventEmitter make_rx_emitter(App& app) {
  return [app = &app](std::string_view name, const Json& payload) { app->events().emit(name, payload); };
}

}  // namespace receiver

void commands::install_receiver(Dispatcher& d) {
  using namespace receiver;

  d.set_handler("rx_start", [](Invocation& inv) -> Json {
    auto params = inv.args.req<StartParams>("params");
    auto emitter = make_rx_emitter(inv.app);
    StartOutcome out = inv.st().rx.with([&](ReceiverState& rx) {
      // The speaker playback cannot report an open device yet, so audio goes
      // to the window as "rx:audio".
      return start_receiver(rx, emitter, make_decode_sink(inv.app, rx.decodes), params, nullptr);
    });
    out.finish();
    if (out.error) throw Error(*out.error);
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

  d.set_handler("rx_command", [](Invocation& inv) -> Json {
    auto cmd = inv.args.req<RadioCmd>("cmd");
    auto err = inv.st().rx.with([&](ReceiverState& rx) { return send_radio_cmd(rx, std::move(cmd)); });
    if (err) throw Error(*err);
    return nullptr;
  });
}

}  // namespace quorin
