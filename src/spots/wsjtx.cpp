#include "spots/wsjtx.hpp"

#include "app/log.hpp"
#include "app/testhook.hpp"

namespace quorin::spots {

WsjtxSettings wsjtx_settings_from(const std::optional<std::string>& enabled, const std::optional<std::string>& port,
                                  const std::optional<std::string>& addr) {
  WsjtxSettings s;
  s.enabled = enabled && *enabled == "1";
  if (port)
    if (auto p = testhook::parse_port(*port)) s.port = *p;
  s.addr = addr.value_or("");
  return s;
}

void run_wsjtx_listener(App&, uint16_t port, const std::string&) {
  log::info("quorin_lib::wsjtx", "WSJT-X listener is not built yet (port {})", port);
}

}  // namespace quorin::spots
