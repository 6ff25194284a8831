#pragma once
// The local SDR as a receiver source: brings up rtl_tcp (a local server or
// one named by sdr_host), turns its stream into audio for the receive chain
// and waterfall lines, and follows the tune and waterfall commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/receiver.hpp"
#include "receiver/sdr_rtl_tcp.hpp"

namespace quorin::receiver {

// The highest frequency the session tunes to (announced as max_freq_khz).
inline constexpr double kSdrMaxFreqKhz = 1766000.0;
// The wanted frequency rests this far below the dongle centre, and moves
// up to this far away from that place before the dongle is retuned.
inline constexpr int64_t kSdrRestHz = 100000;
inline constexpr int64_t kSdrWindowHz = 300000;

struct SdrOptions {
  SdrTimings timings;
  uint16_t preferred_port = kRtlTcpPort;
};

// A wanted frequency in kHz within 0 .. kSdrMaxFreqKhz (0 for not-a-number).
double sdr_clamp_khz(double khz);
// round(kHz × 1000), saturating; 0 for not-a-number.
int64_t sdr_khz_to_hz(double khz);

// "rig:state" of the local SDR; connected exactly when `error` is empty.
void emit_sdr_rig_state(const SessionEmitter& emit, const std::string& name, int64_t freq_hz,
                        const std::string& mode, const std::string& error);

// Runs until stopped or the command channel closes (nothing), or fails
// (the failure text, after a "rig:state" that carries it).
std::optional<std::string> run_sdr_session(SessionContext& ctx, const SdrOptions& opt = {});
SourceFn make_sdr_source(SdrOptions opt = {});

}  // namespace quorin::receiver
