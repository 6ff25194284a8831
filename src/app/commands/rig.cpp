#include "app/commands/rig.hpp"

#include "audio/txcounters.hpp"
#include "platform/serial_ports.hpp"

namespace quorin::commands {

Json serial_ports_json(const std::vector<rig::SerialPortEntry>& ports) {
  Json out = Json::array();
  for (const auto& p : ports) out.push_back(Json{{"path", p.path}, {"label", p.label}});
  return out;
}

void install_rig(Dispatcher& d) {
  d.set_handler("rig_ports", [](Invocation&) -> Json { return serial_ports_json(platform::list_serial_ports()); });
  d.set_handler("tx_counters", [](Invocation&) -> Json {
    const auto c = audio::take_tx_counters();
    return Json::array({c.count, c.seconds, c.errors});
  });
}

}  // namespace quorin::commands
