// OpenWebRX probe of the receiver directory: one short connection that
// listens to the server's first messages. Nothing of it reaches the window.
#include "core/clock.hpp"
#include "websdr/kiwi.hpp"
#include "websdr/owrx.hpp"

namespace quorin::websdr {

namespace {

// Keeps the low 32 bits, so 2^32 + 5 becomes 5.
uint32_t low32(const Json& v) { return static_cast<uint32_t>(v.get<uint64_t>()); }

}  // namespace

// Starting status: USB with a 200..3000 Hz passband, 12 kHz audio, not running.
receiver::RxStatus new_rx_status(std::string_view source) {
  receiver::RxStatus s;
  s.source = std::string(source);
  s.mode = "usb";
  s.lo_cut = 200;
  s.hi_cut = 3000;
  s.sample_rate = 12000;
  s.smeter_db = -127.0f;
  s.wf_zoom = 9;
  s.max_freq_khz = 30000.0;
  s.running = false;
  return s;
}

std::variant<OwrxProbe, std::string> probe_owrx(std::string_view address, std::chrono::milliseconds timeout,
                                                const std::vector<std::string>& addresses) {
  auto c = connect_owrx(address, timeout, addresses);
  if (auto* e = std::get_if<std::string>(&c)) return *e;
  OwrxConnection conn = std::move(std::get<OwrxConnection>(c));
  // Reads return after 300 ms, so the timeout below is checked even while the server is silent.
  owrx_set_poll_timeout(conn);
  if (auto e = conn.ws->send_text("SERVER DE CLIENT client=quorin type=receiver")) return *e;
  // A private status and a silent emitter: handle_owrx_message updates them and no one else sees
  // the result.
  auto status = std::make_shared<core::Guarded<receiver::RxStatus>>(new_rx_status(address));
  const EventEmitter quiet = noop_emitter();
  OwrxState st;
  OwrxProbe out;
  bool config = false, profiles = false;
  const auto start = core::clock().now();
  while (true) {
    // Once the timeout passes, a config alone is enough; profiles and a name are best effort.
    if (core::clock().now() - start >= timeout) {
      if (!config) return std::string("no config from the server");
      break;
    }
    net::WsRead r = read_owrx_message(conn);
    if (r.error) return *r.error;
    if (r.message) {
      const net::WsMessage& m = *r.message;
      if (m.kind == net::WsMessage::Kind::Close) return std::string("closed");
      if (m.kind == net::WsMessage::Kind::Text) {
        // Texts that are not JSON, and binary frames, are passed over.
        const Json msg = Json::parse(m.data, nullptr, false);
        if (!msg.is_discarded()) {
          auto res = handle_owrx_message(st, msg, status, quiet);
          if (auto* e = std::get_if<std::string>(&res)) return *e;
          const std::string type =
              msg.is_object() && msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
          const Json value = msg.is_object() && msg.contains("value") ? msg["value"] : Json();
          if (type == "config") {
            if (value.is_object() && value.contains("max_clients") && value["max_clients"].is_number_unsigned())
              out.max_clients = low32(value["max_clients"]);
            config = true;
          } else if (type == "clients") {
            // Each clients message replaces the count; a value that is not unsigned resets it to
            // 0.
            out.clients = value.is_number_unsigned() ? low32(value) : 0;
          } else if (type == "profiles") {
            profiles = true;
          }
        }
      }
    }
    // Stops as soon as a config, a profiles message and a receiver name have all arrived.
    if (config && profiles && !st.receiver_name.empty()) break;
  }
  out.receiver_name = st.receiver_name;
  out.receiver_location = st.receiver_location;
  for (const auto& p : st.profiles) out.profiles.push_back(p.name);
  // The band of the last config seen, from its center_freq and samp_rate.
  const auto band = st.band();
  out.low_khz = band.low_khz;
  out.high_khz = band.high_khz;
  conn.ws->close();
  return out;
}

}  // namespace quorin::websdr
