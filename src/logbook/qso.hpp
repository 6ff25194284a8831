#pragma once
// The contact record and the list filters, with their JSON forms. A record is
// read from an object by key or from an array by position; a written Qso
// always carries all 26 keys, absent values as null.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quorin::logbook {

struct Qso {
  std::optional<int64_t> id{};
  std::string qso_date{};  // YYYYMMDD, UTC
  std::string time_on{};   // HHMMSS, UTC
  std::string call{};
  std::string band{};  // band table name; may be empty
  std::optional<double> freq{};  // MHz
  std::string mode{};
  std::optional<std::string> submode{}, rst_sent{}, rst_rcvd{}, name{}, qth{}, gridsquare{}, comment{}, country{};
  std::optional<int64_t> cqz{}, ituz{};
  std::optional<std::string> cont{};
  std::optional<double> lat{}, lon{}, tx_pwr{};
  std::optional<std::string> my_gridsquare{}, station_callsign{}, qsl_sent{}, qsl_rcvd{};
  std::optional<std::string> prop_mode{};  // "INTERNET": made over an internet link
  // ADIF fields of an imported record that none of the fields above holds,
  // kept as they came ("<NAME:len>value..."), written back on export. Not
  // part of the JSON form: the page never sees or changes them.
  std::string adif_extra{};
  // The ADIF fields whose value stands in a field of another name ("NOTES"
  // for a comment read from NOTES, "OPERATOR" for a station call read from
  // OPERATOR), blank-separated: an export writes them back under the name
  // they came with. Not part of the JSON form either.
  std::string adif_from{};

  bool operator==(const Qso&) const = default;
};

// Field (and JSON key, and column) names in declaration order.
extern const std::array<std::string_view, 26> kQsoFields;
// The JSON form's one key beyond them: the NOTES an imported record keeps
// among its extras, present only when it has them.
inline constexpr std::string_view kQsoNotesKey = "notes";

struct QsoFilter {
  std::optional<std::string> search{}, band{}, mode{};
  std::optional<int64_t> limit{}, offset{};
  bool operator==(const QsoFilter&) const = default;
};

struct HeardFilter {
  std::optional<std::string> search{}, band{}, mode{};
  std::optional<int64_t> limit{};
  bool operator==(const HeardFilter&) const = default;
};

// Readers: throw core::json::ReadError with the reader's message.
Qso json_to_qso(const Json& v);
QsoFilter json_to_qso_filter(const Json& v);
HeardFilter json_to_heard_filter(const Json& v);

// Writers. The text form is compact and appended to `out`.
void qso_to_json(const Qso& q, std::string& out);
Json qso_to_json(const Qso& q);
void qsos_to_json(std::span<const Qso> qs, std::string& out);
Json qsos_to_json(std::span<const Qso> qs);

// True for the prop_mode of a contact made over the internet.
inline bool is_internet(const Qso& q) { return q.prop_mode && *q.prop_mode == "INTERNET"; }

}  // namespace quorin::logbook

namespace quorin::core::json {

template <>
struct Reader<logbook::Qso> {
  static logbook::Qso read(const Json& v) { return logbook::json_to_qso(v); }
};
template <>
struct Reader<logbook::QsoFilter> {
  static logbook::QsoFilter read(const Json& v) { return logbook::json_to_qso_filter(v); }
};
template <>
struct Reader<logbook::HeardFilter> {
  static logbook::HeardFilter read(const Json& v) { return logbook::json_to_heard_filter(v); }
};

}  // namespace quorin::core::json
