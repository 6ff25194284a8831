#pragma once
// The online band link: one WebSocket connection to the site's band service
// that stands in for a radio. The thread "air-link" alone reads and writes
// the connection: it hands received audio to the registered consumer, emits
// the station list, sends what the rest of the program queues (tune, PTT,
// transmit audio) and reconnects by itself when the connection drops.
//
// The station's token rides in the connection's query, so the link connects
// only over TLS (certificate and host name checked) and only to the host of
// the site's own address; no message, log line or error text carries it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/rig_audio_in.hpp"
#include "audio/txsink.hpp"
#include "receiver/channel.hpp"
#include "receiver/records.hpp"
#include "rig/transport.hpp"
#include "net/ws_client.hpp"

namespace quorin::rig {

struct AirText {
  std::string text;
};
struct AirBinary {
  std::vector<uint8_t> bytes;
};
using AirOutMessage = std::variant<AirText, AirBinary>;
using AirQueue = receiver::Channel<AirOutMessage>;

struct AirConnection {
  std::unique_ptr<net::WsConnection> ws;
  bool listener = false;
};

// The connection URL after the scheme change (https → wss, http → ws):
// "{base}/api/v1/air?token=…&grid=…&khz=…&mode=…".
std::string air_url(const std::string& base, const std::string& token, const std::string& grid, double khz,
                    const std::string& mode);
// The URL up to its "?" (what error texts may show).
std::string air_url_shown(const std::string& url);
// The frequency in the URL: shortest decimal, no fraction when whole.
std::string air_khz_text(double khz);
// {"khz":14074.0,"mode":"usb","t":"tune"}
std::string air_tune_json(double khz, const std::string& mode);
std::string air_ptt_json(bool on);

// What the hello wait and the link loop may be told (tests shorten them).
struct AirTimings {
  std::chrono::milliseconds connect{8000};  // TCP connect and handshakes
  std::chrono::milliseconds hello{8000};    // on core::clock()
  std::chrono::milliseconds poll{20};       // read time-out of the loop
};

// Opens one connection and waits for the server's hello. The site's secure
// address (core::env::site_base_url()) decides which host may be reached.
// Throws core::Error with the failure text.
AirConnection air_connect(const std::string& base, const std::string& token, const std::string& grid, double khz,
                          const std::string& mode, const AirTimings& timings = {});

class AirLink final : public AirChannel, public std::enable_shared_from_this<AirLink> {
 public:
  AirLink(AirQueue::Sender writer, core::EventEmitter emitter, std::string url, std::string token,
          std::string grid, double khz, std::string mode, bool listener);

  // AirChannel: what the CAT layer reaches.
  void stop() override;
  void send_tune(double khz, const std::string& mode) override;
  void set_ptt(bool on) override;

  // Queues one message; dropped silently when the link has stopped.
  void send(AirOutMessage m);
  // Sets `stop`, drops the queue's sender and clears `connected`; answers
  // the value `connected` had. Does not wait for the thread.
  bool stop_link();
  // Registers (or replaces) the consumer of received audio.
  void attach_audio(audio::RigAudioSender tx);

  bool listener() const { return listener_.load(); }
  bool connected() const { return connected_.load(); }
  bool stopped() const { return stop_.load(); }
  bool ptt() const { return ptt_.load(); }
  std::pair<double, std::string> tune() const;

  // The link loop on the calling thread; returns when the link has ended.
  void run(AirConnection connection, AirQueue::Receiver outgoing, AirTimings timings = {});

 private:
  std::optional<audio::RigAudioSender> audio_sender() const;
  AirConnection reconnect(AirQueue::Receiver& outgoing, const AirTimings& timings);

  mutable std::mutex writer_mu_;
  std::optional<AirQueue::Sender> writer_;
  mutable std::mutex audio_mu_;
  std::optional<audio::RigAudioSender> rx_audio_;
  core::EventEmitter emitter_;
  std::string url_, token_, grid_;
  mutable std::mutex tune_mu_;
  double khz_;
  std::string mode_;
  std::atomic<bool> listener_, connected_{true}, stop_{false}, ptt_{false};
};

// The process-wide current link, if any.
std::shared_ptr<AirLink> current_air_link();

// Connects (air_connect), makes the link, installs it as the current one
// (stopping the one it replaces) and starts its thread "air-link".
// Throws core::Error with the connection's failure text.
std::shared_ptr<AirLink> open_air_link(const std::string& base, const std::string& token, const std::string& grid,
                                       double khz, const std::string& mode, core::EventEmitter emitter,
                                       const AirTimings& timings = {});

// The receive-audio source's hook: registers `tx` with the current link;
// false when none runs.
bool attach_to_current_air_link(audio::RigAudioSender tx);
// The transmit sink's hooks onto the current link.
audio::TxSinkLinks air_sink_links();

}  // namespace quorin::rig
