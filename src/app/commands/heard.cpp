// Reading the heard list, the worked sets, and the listener's ADIF export.
#include "app/commands/heard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "logbook/adif.hpp"
#include "logbook/stats.hpp"
#include "site/dxfeed.hpp"

namespace quorin::commands {
namespace {

using logbook::Db;

constexpr int64_t kExportLimit = 1000000;
constexpr std::string_view kHeader =
    "Kestrelon SWL export\n"
    "<ADIF_VER:5>3.1.4<PROGRAMID:9>Kestrelon<EOH>\n";

std::string without(std::string_view s, char drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != drop) out += c;
  return out;
}

void append_record(std::string& out, const logbook::Heard& h) {
  using logbook::write_adif_field;
  const std::string_view t = h.last_utc;
  // A row written from elsewhere may be short; what is missing stays out.
  write_adif_field(out, "CALL", h.call);
  write_adif_field(out, "QSO_DATE", without(t.substr(0, std::min<size_t>(10, t.size())), '-'));
  write_adif_field(out, "TIME_ON", t.size() > 11 ? without(t.substr(11), ':') : std::string());
  write_adif_field(out, "BAND", h.band);
  write_adif_field(out, "MODE", h.mode);
  // The dial frequency: the listener logs where the radio stood.
  if (h.dial_khz && std::isfinite(*h.dial_khz)) write_adif_field(out, "FREQ", fmt::format("{:.4f}", *h.dial_khz / 1000.0));
  write_adif_field(out, "SWL", "Y");
  if (h.snr_best) write_adif_field(out, "RST_RCVD", fmt::format("{:+d}", *h.snr_best));
  if (h.gridsquare) write_adif_field(out, "GRIDSQUARE", *h.gridsquare);
  if (h.country) write_adif_field(out, "COUNTRY", *h.country);
  if (h.message) write_adif_field(out, "COMMENT", *h.message);
  if (h.receiver) write_adif_field(out, "NOTES", "heard via " + *h.receiver);
  out += "<EOR>\n";
}

}  // namespace

receiver::HeardSpots heard_spots(std::shared_ptr<spots::PskChannel> psk) {
  receiver::HeardSpots out;
  out.share = [](const receiver::HeardEntry& e, std::string_view receiver, double khz) {
    site::FeedSpot s;
    s.call = e.call;
    s.band = e.band;
    s.mode = e.mode;
    s.khz = khz;
    s.snr = e.snr;
    s.grid = e.grid.value_or("");
    s.receiver = std::string(receiver);
    return site::feed_queue().offer(std::move(s));
  };
  if (psk) {
    out.report = [psk = std::move(psk)](const receiver::HeardEntry& e, uint64_t freq_hz) {
      spots::PskSpot s;
      s.call = e.call;
      s.mode = e.mode;
      s.grid = e.grid;
      s.freq_hz = freq_hz;
      s.time = std::chrono::duration_cast<std::chrono::seconds>(core::clock().wall().time_since_epoch()).count();
      s.snr = static_cast<int8_t>(std::clamp<int32_t>(e.snr, -127, 127));
      psk->send(std::move(s));  // the thread decides about uploading; a gone thread is ignored
    };
  }
  return out;
}

std::string heard_adif_document(const std::vector<logbook::Heard>& rows) {
  std::string doc(kHeader);
  for (const auto& h : rows) append_record(doc, h);
  return doc;
}

void install_heard(Dispatcher& d) {
  d.add("list_heard", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto f = inv.args.req<logbook::HeardFilter>("filter");
    auto rows = inv.st().db.with([&](Db& db) { return logbook::list_heard_rows(db, f); });
    Json out = Json::array();
    for (const auto& h : rows) out.push_back(logbook::heard_to_json(h));
    return out;
  });

  d.add("heard_count", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return inv.st().db.with([](Db& db) { return logbook::count_heard(db); });
  });

  d.add("worked_sets", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return logbook::to_json(inv.st().db.with([](Db& db) { return logbook::worked_sets(db); }));
  });

  d.add("export_heard_adif", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    // The lock stays held until the file is in place, so the file shows one
    // state of the table.
    return inv.st().db.with([&](Db& db) {
      auto rows = logbook::list_heard_rows(db, {.limit = kExportLimit});
      const std::string doc = heard_adif_document(rows);
      // Through a temporary file: a failed write keeps the old file whole.
      core::files::write_file_atomic(path, doc.data(), doc.size());
      return static_cast<uint64_t>(rows.size());
    });
  });
}

}  // namespace quorin::commands
