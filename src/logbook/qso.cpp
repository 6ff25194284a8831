/*
 * Converts contact records and list filters between their C++ and JSON forms. json_to_qso reads a
 * record by key from an object or by position from an array through core::json::RecordReader. It
 * reads every field before failing on a missing required one. Both writers walk the 26 fields
 * through each_field, so the text form and the Json form hold the same keys in the same order. An
 * imported record's NOTES are added as one further key.
 */
#include "logbook/qso.hpp"

#include "logbook/adif.hpp"
#include "logbook/json_out.hpp"

namespace quorin::logbook {

// The positions here are the indices used by json_to_qso, each_field and QsoRowReader, so a field
// added or moved must change all of them together. prop_mode is last, so the older 25-element
// array form is an exact prefix.
const std::array<std::string_view, 26> kQsoFields = {
    "id",      "qso_date", "time_on", "call",    "band",          "freq",             "mode",
    "submode", "rst_sent", "rst_rcvd", "name",   "qth",           "gridsquare",       "comment",
    "country", "cqz",      "ituz",    "cont",    "lat",           "lon",              "tx_pwr",
    "my_gridsquare", "station_callsign", "qsl_sent", "qsl_rcvd", "prop_mode",
};

namespace {

// A field's position in each list is the index passed to r.opt in the matching reader below.
constexpr std::string_view kQsoFilterFields[] = {"search", "band", "mode", "limit", "offset"};
constexpr std::string_view kHeardFilterFields[] = {"search", "band", "mode", "limit"};

// A required text that is given (also as null, which then fails on its type)
// is converted where it stands; only after every field is read does a missing
// one fail, in the order of the required fields.
struct Required {
  const Json& v;
  const core::json::RecordReader& r;
  std::optional<std::string> take(size_t i) const {
    // Only an object can lack a key. Such a field answers none so that its error waits until the
    // end. Every other case goes to req, which converts the value or fails at once, for example on
    // a null given for a required text.
    if (v.is_object() && !v.contains(kQsoFields[i])) return std::nullopt;
    return r.req<std::string>(i);
  }
};

}  // namespace

Qso json_to_qso(const Json& v) {
  // A 25-element array is the form written before prop_mode existed.
  std::span<const std::string_view> fields(kQsoFields);
  // Example: a 25-element array is read with fields 0..24 only, and its prop_mode stays absent. A
  // 26-element array or any object uses all 26 fields.
  if (v.is_array() && v.size() == kQsoFields.size() - 1) fields = fields.first(kQsoFields.size() - 1);
  core::json::RecordReader r(v, "Qso", fields);
  Required need{v, r};

  Qso q;
  // The required texts are held here so their errors can be raised in fixed order once the
  // optional fields have been read.
  std::optional<std::string> date, time, call, band, mode;
  q.id = r.opt<int64_t>(0);
  date = need.take(1);
  time = need.take(2);
  call = need.take(3);
  band = need.take(4);
  q.freq = r.opt<double>(5);
  mode = need.take(6);
  q.submode = r.opt<std::string>(7);
  q.rst_sent = r.opt<std::string>(8);
  q.rst_rcvd = r.opt<std::string>(9);
  q.name = r.opt<std::string>(10);
  q.qth = r.opt<std::string>(11);
  q.gridsquare = r.opt<std::string>(12);
  q.comment = r.opt<std::string>(13);
  q.country = r.opt<std::string>(14);
  q.cqz = r.opt<int64_t>(15);
  q.ituz = r.opt<int64_t>(16);
  q.cont = r.opt<std::string>(17);
  q.lat = r.opt<double>(18);
  q.lon = r.opt<double>(19);
  q.tx_pwr = r.opt<double>(20);
  q.my_gridsquare = r.opt<std::string>(21);
  q.station_callsign = r.opt<std::string>(22);
  q.qsl_sent = r.opt<std::string>(23);
  q.qsl_rcvd = r.opt<std::string>(24);
  // Index 25 lies outside a shortened field list, so it is read only when the full list is in use.
  if (fields.size() == kQsoFields.size()) q.prop_mode = r.opt<std::string>(25);

  // Missing required fields, in their fixed order (req throws "missing field").
  q.qso_date = date ? std::move(*date) : r.req<std::string>(1);
  q.time_on = time ? std::move(*time) : r.req<std::string>(2);
  q.call = call ? std::move(*call) : r.req<std::string>(3);
  q.band = band ? std::move(*band) : r.req<std::string>(4);
  q.mode = mode ? std::move(*mode) : r.req<std::string>(6);
  return q;
}

QsoFilter json_to_qso_filter(const Json& v) {
  // Each filter reader builds no error logic of its own. Every field is optional, so RecordReader
  // alone decides what counts as a bad value.
  core::json::RecordReader r(v, "QsoFilter", kQsoFilterFields);
  QsoFilter f;
  f.search = r.opt<std::string>(0);
  f.band = r.opt<std::string>(1);
  f.mode = r.opt<std::string>(2);
  f.limit = r.opt<int64_t>(3);
  f.offset = r.opt<int64_t>(4);
  return f;
}

HeardFilter json_to_heard_filter(const Json& v) {
  core::json::RecordReader r(v, "HeardFilter", kHeardFilterFields);
  HeardFilter f;
  f.search = r.opt<std::string>(0);
  f.band = r.opt<std::string>(1);
  f.mode = r.opt<std::string>(2);
  f.limit = r.opt<int64_t>(3);
  return f;
}

namespace {

// Visits the 26 fields in declaration order with their keys.
template <class F>
void each_field(const Qso& q, F&& f) {
  // The order here must match kQsoFields. A field added to Qso and left out here never reaches
  // either JSON writer.
  f(kQsoFields[0], q.id);
  f(kQsoFields[1], q.qso_date);
  f(kQsoFields[2], q.time_on);
  f(kQsoFields[3], q.call);
  f(kQsoFields[4], q.band);
  f(kQsoFields[5], q.freq);
  f(kQsoFields[6], q.mode);
  f(kQsoFields[7], q.submode);
  f(kQsoFields[8], q.rst_sent);
  f(kQsoFields[9], q.rst_rcvd);
  f(kQsoFields[10], q.name);
  f(kQsoFields[11], q.qth);
  f(kQsoFields[12], q.gridsquare);
  f(kQsoFields[13], q.comment);
  f(kQsoFields[14], q.country);
  f(kQsoFields[15], q.cqz);
  f(kQsoFields[16], q.ituz);
  f(kQsoFields[17], q.cont);
  f(kQsoFields[18], q.lat);
  f(kQsoFields[19], q.lon);
  f(kQsoFields[20], q.tx_pwr);
  f(kQsoFields[21], q.my_gridsquare);
  f(kQsoFields[22], q.station_callsign);
  f(kQsoFields[23], q.qsl_sent);
  f(kQsoFields[24], q.qsl_rcvd);
  f(kQsoFields[25], q.prop_mode);
}

}  // namespace

namespace {

// The NOTES an imported record kept beside its comment: the page shows them
// apart, so that an edit of the comment leaves them as they are.
std::optional<std::string> kept_notes(const Qso& q) {
  // A record without extras skips the lookup. Otherwise adif_extra_text answers the NOTES value,
  // or none when the extras hold no NOTES.
  if (q.adif_extra.empty()) return std::nullopt;
  return adif_extra_text(q.adif_extra, "NOTES");
}

}  // namespace

void qso_to_json(const Qso& q, std::string& out) {
  out += '{';
  // Stays true only while the first field, id, is written, so jsonout::key can tell the first key
  // from the ones after it.
  bool first = true;
  each_field(q, [&](std::string_view k, const auto& v) {
    jsonout::key(out, k, first);
    jsonout::val(out, v);
    first = false;
  });
  if (auto notes = kept_notes(q)) {
    // Passed false because the 26 fields always come before this key.
    jsonout::key(out, kQsoNotesKey, false);
    jsonout::val(out, notes);
  }
  out += '}';
}

Json qso_to_json(const Qso& q) {
  Json o = Json::object();
  each_field(q, [&](std::string_view k, const auto& v) { o[std::string(k)] = jsonout::jval(v); });
  if (auto notes = kept_notes(q)) o[std::string(kQsoNotesKey)] = *notes;
  return o;
}

void qsos_to_json(std::span<const Qso> qs, std::string& out) {
  // Reserves a guessed 420 characters per record plus the two brackets. This affects only how
  // often the buffer grows, never the text written.
  out.reserve(out.size() + qs.size() * 420 + 2);
  out += '[';
  for (size_t i = 0; i < qs.size(); ++i) {
    // A comma goes before every record except the first.
    if (i) out += ',';
    qso_to_json(qs[i], out);
  }
  out += ']';
}

Json qsos_to_json(std::span<const Qso> qs) {
  Json a = Json::array();
  // Each element is the object form of qso_to_json, so it carries the same keys as the text form.
  for (const Qso& q : qs) a.push_back(qso_to_json(q));
  return a;
}

}  // namespace quorin::logbook
