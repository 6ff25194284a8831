#include "app/commands/rig.hpp"

#include <mutex>

#include "app/app.hpp"
#include "app/state.hpp"
#include "audio/sound.hpp"
#include "audio/txcounters.hpp"
#include "audio/voice_mic.hpp"
#include "rig/ports.hpp"
#include "rig/scan.hpp"

namespace quorin::commands {
namespace {

using receiver::RadioCmd;

std::optional<std::string> send_to_receiver(AppState& st, RadioCmd cmd) {
  return st.rx.with([&](receiver::ReceiverState& rx) { return receiver::send_radio_cmd(rx, std::move(cmd)); });
}

RadioCmd voice_cmd(bool on) { return receiver::Voice{on, "mic"}; }

// Microphone pieces wait here until the receiver has been told that voice
// begins, so no piece overtakes the `voice` on.
struct VoiceGate {
  std::mutex mu;
  bool open = false;
  std::vector<RadioCmd> held;
};

void send_quietly(const std::weak_ptr<AppState>& app, RadioCmd cmd) {
  auto st = app.lock();
  if (!st) return;
  try {
    (void)send_to_receiver(*st, std::move(cmd));
  } catch (const core::PoisonedLock&) {
  }
}

std::string voice_start(const std::shared_ptr<AppState>& st, const std::string& device) {
  return st->voice.with([&](audio::StopFlag& slot) -> std::string {
    if (auto old = std::exchange(slot, nullptr)) old->store(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<VoiceGate>();
    std::weak_ptr<AppState> app = st;
    auto sink = [app, gate](RadioCmd c) {
      std::lock_guard g(gate->mu);
      if (!gate->open) gate->held.push_back(std::move(c));
      else send_quietly(app, std::move(c));
    };
    // The microphone opens before the radio is keyed: one that fails keys
    // nothing.
    std::string desc;
    try {
      desc = audio::start_voice_mic(device, stop, sink);
    } catch (const core::Error& e) {
      throw core::Error(std::string("microphone: ") + e.what());
    }
    std::optional<std::string> err;
    try {
      err = send_to_receiver(*st, voice_cmd(true));
    } catch (...) {
      stop->store(true);
      throw;
    }
    if (err) {
      stop->store(true);
      throw core::Error(*err);
    }
    {
      std::lock_guard g(gate->mu);
      gate->open = true;
      for (auto& c : std::exchange(gate->held, {})) send_quietly(app, std::move(c));
    }
    slot = std::move(stop);
    return desc;
  });
}

void voice_stop(AppState& st) {
  st.voice.with([](audio::StopFlag& slot) {
    if (auto old = std::exchange(slot, nullptr)) old->store(true);
  });
  if (auto err = send_to_receiver(st, voice_cmd(false))) throw core::Error(*err);
}

}  // namespace

Json serial_ports_json(const std::vector<rig::SerialPortEntry>& ports) {
  Json out = Json::array();
  for (const auto& p : ports) out.push_back(Json{{"path", p.path}, {"label", p.label}});
  return out;
}

void install_rig(Dispatcher& d) {
  d.add("rig_ports", Runs::Main, Needs::Nothing,
        [](Invocation&) -> Json { return serial_ports_json(rig::list_serial_ports()); });
  d.add("tx_counters", Runs::Main, Needs::Nothing, [](Invocation&) -> Json {
    const auto c = audio::take_tx_counters();
    return Json::array({c.count, c.seconds, c.errors});
  });
  d.add("voice_start", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return voice_start(inv.state, inv.args.req<std::string>("device"));
  });
  d.add("voice_stop", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    voice_stop(inv.st());
    return nullptr;
  });
  d.add("rig_probe", Runs::TaskPool, Needs::Nothing, [](Invocation& inv) -> Json {
    rig::ScanOptions o;
    o.connect.stop = inv.app.exit_token();  // a scan of many ports holds up no exit
    o.list_ports = [] { return rig::list_serial_ports(); };
    o.pick_audio = [] { return audio::pick_rig_audio_devices(); };
    return rig::serialize_rig_probe(rig::scan_for_rig(inv.args.req<receiver::RigConfig>("cfg"), o));
  });
}

}  // namespace quorin::commands
