/*
 * Finds a radio on the configured port and returns a polled CatLink. rigctld uses its own
 * transport. Every other protocol goes through one Port, which opens the port once and changes its
 * speed for each try. connect_on probes the speeds from baud_rates_for and the families from the
 * protocol's selector. When a named protocol or speed finds nothing, it searches again as auto on
 * the same port before throwing the last error. A stop request ends the search between steps with
 * kRigSearchStopped.
 */
#include "rig/connect.hpp"

#include <thread>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "rig/rigctld.hpp"
#include "rig/yaesu_bin.hpp"

namespace quorin::rig {
namespace {

constexpr const char* kLog = "quorin_lib::rig";

enum class Probes { Auto, Icom, Semicolon, Ft817, Vintage };

struct Selector {
  const char* name;
  Probes probes;
  uint8_t vintage_hint;
};

// Maps protocol names to a probe set and a vintage model hint, and entries naming no model carry
// 255. Any other name, including an empty one, falls back to auto in selector_for.
constexpr Selector kSelectors[] = {
    {"icom", Probes::Icom, 255},          {"kenwood", Probes::Semicolon, 255},  {"yaesu", Probes::Semicolon, 255},
    {"yaesu_old", Probes::Ft817, 255},    {"yaesu_vintage", Probes::Vintage, 255}, {"yaesu_1000mp", Probes::Vintage, kFt1000mp},
    {"yaesu_920", Probes::Vintage, kFt920}, {"yaesu_990", Probes::Vintage, kFt990}, {"yaesu_890", Probes::Vintage, kFt890},
    {"yaesu_747", Probes::Vintage, kFt747}, {"yaesu_757", Probes::Vintage, kFt757}, {"yaesu_100", Probes::Vintage, kFt100},
};

Selector selector_for(const std::string& protocol) {
  for (const auto& s : kSelectors)
    if (protocol == s.name) return s;
  return {"auto", Probes::Auto, 255};
}

// Families probed in order; the ";" probe starts as kenwood and the ID decides.
std::vector<CatFamily> families_for(Probes p) {
  switch (p) {
    case Probes::Icom: return {CatFamily::Icom};
    case Probes::Semicolon: return {CatFamily::Kenwood};
    case Probes::Ft817: return {CatFamily::YaesuOld};
    case Probes::Vintage: return {CatFamily::YaesuVintage};
    case Probes::Auto: break;
  }
  // Auto tries these three. The vintage family is probed on its own, at 4800 Bd, at the start of
  // connect_on.
  return {CatFamily::Icom, CatFamily::Kenwood, CatFamily::YaesuOld};
}

std::string trimmed_port(const RigConfig& c) { return core::text::trim(c.port); }

// The port of one connection run, opened once: every speed and family is
// tried on the open port, since each open raises DTR and RTS, and on many
// interfaces one of them keys the radio.
class Port {
 public:
  Port(const RigConfig& c, const ConnectOptions& o) : config_(c), o_(o) {}

  // The port at `rate`; throws core::Error: the open's text (kept as
  // open_error()), or the speed's.
  CatTransport take(uint32_t rate) {
    // The first call opens the port at `rate` and hands the transport over. Later calls reuse the
    // transport given back and change only its speed; rate 0, used for a TCP port, leaves it
    // unchanged. Once an open has failed, every call throws that same text.
    if (open_error_) throw core::Error(*open_error_);
    if (!open_) {
      try {
        return open_cat_transport(config_, rate, o_.timings.serial_read, o_.timings, o_.serial);
      } catch (const core::Error& e) {
        open_error_ = e.what();
        throw;
      }
    }
    CatTransport t = std::move(*open_);
    open_.reset();
    if (SerialPort* p = t.serial(); p && rate != 0) {
      try {
        p->set_speed(rate);
      } catch (const core::Error& e) {
        // A failed speed change keeps the transport so the next speed can be tried.
        open_ = std::move(t);
        throw core::Error(trimmed_port(config_) + ": " + e.what());
      }
    }
    return t;
  }
  // A try that found nothing hands the port back for the next.
  void give_back(CatTransport t) { open_ = std::move(t); }
  const std::optional<std::string>& open_error() const { return open_error_; }

 private:
  const RigConfig& config_;
  const ConnectOptions& o_;
  std::optional<CatTransport> open_;
  std::optional<std::string> open_error_;
};

CatLink connect_rigctld(const RigConfig& config, const ConnectOptions& o) {
  auto t = open_cat_transport(config, 0, o.timings.rigctld_read, o.timings);
  CatLink link = new_cat_link(std::move(t), CatFamily::Rigctld, 0);
  link.timings = o.timings;
  std::string address = core::text::trim(config.host);
  // When no host is set, the name shows the default address text.
  link.name = "Hamlib rigctld " + (address.empty() ? std::string("127.0.0.1:4532") : address);
  poll_rig(link);
  // A radio that cannot transmit has no PTT to read.
  if (!rigctld_exchange(link, "t", 1, o.timings.rigctld)) link.receiver = true;
  return link;
}

}  // namespace

std::vector<uint32_t> baud_rates_for(const RigConfig& c) {
  // An explicit speed is the only one tried, and a "tcp:" port gets 0, meaning no speed to set.
  // For example, "yaesu_old" with baud 0 tries 4800, 9600 and 38400 in that order.
  if (c.baud != 0) return {c.baud};
  if (trimmed_port(c).starts_with("tcp:")) return {0};
  switch (selector_for(c.protocol).probes) {
    case Probes::Semicolon: return {9600, 38400, 115200, 19200, 4800, 57600};
    case Probes::Ft817: return {4800, 9600, 38400};
    case Probes::Vintage: return {4800, 9600, 1200};
    case Probes::Icom:
    case Probes::Auto: break;
  }
  return {19200, 9600, 38400, 115200, 4800, 57600};
}

namespace {

void stop_when_asked(const ConnectOptions& o) {
  if (o.stop.stop_requested()) throw core::Error(kRigSearchStopped);
}

CatLink connect_on(const RigConfig& config, const ConnectOptions& o, Port& port) {
  stop_when_asked(o);
  const Selector sel = selector_for(config.protocol);
  const std::string name = trimmed_port(config);
  const auto& t = o.timings;

  if (sel.probes == Probes::Auto) {
    // Vintage radios first: they take the longest to answer and ignore the rest.
    std::optional<CatTransport> tr;
    try {
      // A failed open is ignored here, and the speed loop below reports it through open_error.
      tr = port.take(4800);
    } catch (const core::Error&) {
    }
    if (tr) {
      CatLink link = new_cat_link(std::move(*tr), CatFamily::YaesuVintage, 0);
      link.timings = t;
      if (read_vintage_status(link)) {
        core::log::info(kLog, "rig: {} on {} @ 4800 (yaesu_vintage)", link.name, name);
        poll_rig(link);
        return link;
      }
      // A silent vintage probe returns the port at its current speed, and the loop reuses it.
      port.give_back(std::move(link.transport));
    }
    std::this_thread::sleep_for(t.detect_pause);
  }

  std::string last_error;
  for (uint32_t rate : baud_rates_for(config)) {
    // A port that does not open does not open at another speed either.
    if (port.open_error()) throw core::Error(*port.open_error());
    stop_when_asked(o);
    std::optional<CatTransport> tr;
    try {
      tr = port.take(rate);
    } catch (const core::Error& e) {
      last_error = e.what();
      continue;
    }
    CatLink link = new_cat_link(std::move(*tr), CatFamily::Icom, config.civ);
    link.timings = t;
    link.vintage_hint = sel.vintage_hint;
    bool found = false;
    // Each family starts from a cleared buffer with pending input discarded, so bytes left from an
    // earlier probe cannot pass for an answer.
    for (CatFamily f : families_for(sel.probes)) {
      if (o.stop.stop_requested()) break;
      link.rx_buffer.clear();
      discard_pending(link);
      link.family = f;
      if ((found = engine_for(f).probe(link))) break;
    }
    if (!found) {
      last_error = "nothing answered on " + name + " at " + std::to_string(rate) + " Bd";
      port.give_back(std::move(link.transport));
      continue;
    }
    core::log::info(kLog, "rig: {} on {} @ {} ({})", link.name, name, rate, family_name(link.family));
    try {
      // Sends the auto-information commands of the Kenwood and Yaesu CAT sets. A failed write is
      // ignored because the radio has already answered.
      if (link.family == CatFamily::Kenwood) cat_write(link, "AI2;");
      if (link.family == CatFamily::Yaesu) cat_write(link, "AI1;");
    } catch (const core::Error&) {
    }
    poll_rig(link);
    return link;
  }

  stop_when_asked(o);
  // A named protocol or speed that found nothing gets one more search on the same open port as
  // auto, with any speed and CI-V address 0. That search is plain auto, so the recursion stops
  // there. The air protocol gets no such fallback.
  const bool plain_auto = sel.probes == Probes::Auto && config.baud == 0;
  if (!plain_auto && config.protocol != "air") {
    RigConfig again = config;
    again.protocol = "auto";
    again.baud = 0;
    again.civ = 0;
    try {
      CatLink link = connect_on(again, o, port);
      core::log::warn(kLog, "rig: {} did not answer as {} @ {}; found {} ({}) on the port instead", name,
                      config.protocol.empty() ? std::string("auto") : config.protocol,
                      config.baud ? std::to_string(config.baud) : std::string("auto"), link.name,
                      family_name(link.family));
      return link;
    } catch (const core::Error&) {
      // Errors from the fallback are dropped. The error thrown is the first search's last error,
      // or "no rig found".
      stop_when_asked(o);
    }
  }
  throw core::Error(last_error.empty() ? "no rig found" : last_error);
}

}  // namespace

CatLink connect_rig(const RigConfig& config, const ConnectOptions& o) {
  // rigctld never goes through Port, so no serial speed handling applies to it.
  if (config.protocol == "rigctld") return connect_rigctld(config, o);
  Port port(config, o);
  return connect_on(config, o, port);
}

}  // namespace quorin::rig
