/*
 * Finds a radio for a configuration. A rigctld configuration is connected to directly. Otherwise
 * the named port, or every scan candidate, is opened through connect_rig, polled once and logged.
 * The first link that connects fills the RigProbe, and each later one is only added to others.
 * rig_choices lists the models that a family's identification leaves ambiguous, and
 * serialize_rig_probe copies the probe into JSON field by field.
 */
#include "rig/scan.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "rig/engine.hpp"
#include "rig/yaesu_bin.hpp"

namespace quorin::rig {
namespace {

constexpr const char* kLog = QLOG_TARGET("rig");

// Case-sensitive substring test: "/dev/ttyUSB0" and a name containing "SLAB" both match, and so
// does a "COM3"-style name.
bool usb_like(const std::string& p) {
  for (const char* k : {"usb", "USB", "SLAB", "COM"})
    if (p.find(k) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> rig_choices(const CatLink& link) {
  switch (link.family) {
    case CatFamily::Icom:
      // Only CI-V address 0x70 yields a list; every other Icom address yields none.
      if (link.civ_address == 0x70) return {"Icom IC-7000", "Xiegu G90", "Xiegu X6100", "Xiegu X108G"};
      return {};
    case CatFamily::Kenwood:
      if (link.md6_is_data) return {"Elecraft K3", "Elecraft K3S", "Elecraft KX3", "Elecraft KX2", "Elecraft K4"};
      return {};
    case CatFamily::YaesuOld: return {"Yaesu FT-817", "Yaesu FT-818", "Yaesu FT-857", "Yaesu FT-897", "Yaesu FT-847"};
    case CatFamily::YaesuVintage:
      switch (link.vintage_model) {
        case kFt1000mp: return {"Yaesu FT-1000MP", "Yaesu FT-1000MP Mark-V", "Yaesu FT-1000MP Mark-V Field"};
        case kFt890: return {"Yaesu FT-890", "Yaesu FT-840", "Yaesu FT-900"};
        case kFt757: return {"Yaesu FT-757GX II", "Yaesu FT-757GX"};
        case kFt100: return {"Yaesu FT-100", "Yaesu FT-100D"};
        default: return {};
      }
    default: return {};
  }
}

std::vector<std::string> scan_candidates(const std::vector<SerialPortEntry>& ports, const char* extra) {
  std::vector<std::string> out;
  for (const auto& p : ports)
    if (!is_virtual_serial_port(p.path)) out.push_back(p.path);
  // USB-like paths move to the front, and each group keeps its enumeration order.
  std::stable_partition(out.begin(), out.end(), usb_like);
  if (extra) {
    // Extra ports are split at commas and trimmed, and empty pieces are dropped: " /dev/a,
    // ,/dev/b" gives "/dev/a" and "/dev/b". They are appended after the partition, so they are
    // tried last, and they skip the virtual-port filter.
    std::string_view rest(extra);
    while (true) {
      const size_t comma = rest.find(',');
      std::string piece = core::text::trim(rest.substr(0, comma));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

RigProbe scan_for_rig(RigConfig config, const ScanOptions& o) {
  // Without a pick_audio callback, both audio names stay empty.
  auto pick = [&] { return o.pick_audio ? o.pick_audio() : std::pair<std::string, std::string>{}; };
  // rigctld skips the port search; connect_rig's errors propagate, and port, baud and civ keep
  // their defaults.
  if (config.protocol == "rigctld") {
    CatLink link = connect_rig(config, o.connect);
    RigProbe p;
    p.protocol = "rigctld";
    p.name = link.name;
    p.receiver = link.receiver;
    p.freq_hz = link.freq_hz;
    p.mode = link.mode;
    std::tie(p.audio_in, p.audio_out) = pick();
    return p;
  }
  std::vector<std::string> candidates;
  const std::string named = core::text::trim(config.port);
  if (!named.empty()) {
    candidates.push_back(named);
  } else {
    // The environment variable is read only when the configuration names no port.
    const char* extra = std::getenv("QUORIN_RIG_SCAN");
    candidates = scan_candidates(o.list_ports ? o.list_ports() : std::vector<SerialPortEntry>{}, extra);
  }
  // Audio is picked once, before the empty-candidates check, so the pick happens even when the
  // scan then throws.
  const auto [audio_in, audio_out] = pick();
  if (candidates.empty()) throw core::Error("no serial port found: is the radio plugged in and switched on?");
  std::optional<RigProbe> found;
  std::string last_error;
  for (const auto& c : candidates) {
    // A stop is noticed only between candidates, not during a connect.
    if (o.connect.stop.stop_requested()) throw core::Error(kRigSearchStopped);
    config.port = c;
    std::optional<CatLink> link;
    try {
      link.emplace(connect_rig(config, o.connect));
    } catch (const core::Error& e) {
      last_error = e.what();
      // Only the text of the latest failure is kept for the final error.
      continue;
    }
    const SerialPort* serial = link->transport.serial();
    // A transport that is not serial reports speed 0.
    const uint32_t speed = serial ? serial->speed() : 0;
    try {
      // Poll errors are ignored; the probe then uses what connect_rig left in the link.
      poll_rig(*link);
    } catch (const std::exception&) {
    }
    core::log::info(kLog, "rig probe: {} on {} @ {} ({})", link->name, c, speed, family_name(link->family));
    if (!found) {
      RigProbe p;
      p.protocol = family_name(link->family);
      p.port = c;
      p.baud = speed;
      // civ is filled only for Icom links.
      p.civ = link->family == CatFamily::Icom ? link->civ_address : 0;
      p.name = link->name;
      p.receiver = link->receiver;
      p.freq_hz = link->freq_hz;
      p.mode = link->mode;
      p.choices = rig_choices(*link);
      p.audio_in = audio_in;
      p.audio_out = audio_out;
      found = std::move(p);
    } else {
      found->others.push_back(link->name + " on " + c);
    }
  }
  if (found) return *found;
  // This is reached only when no candidate connected; the fallback text covers a failure whose
  // text was empty.
  throw core::Error(last_error.empty() ? "no radio answered" : last_error);
}

Json serialize_rig_probe(const RigProbe& p) {
  Json j = Json::object();
  j["protocol"] = p.protocol;
  j["port"] = p.port;
  j["baud"] = p.baud;
  j["civ"] = p.civ;
  j["name"] = p.name;
  j["receiver"] = p.receiver;
  j["freq_hz"] = p.freq_hz;
  j["mode"] = p.mode;
  j["choices"] = p.choices;
  j["audio_in"] = p.audio_in;
  j["audio_out"] = p.audio_out;
  j["others"] = p.others;
  return j;
}

}  // namespace quorin::rig
