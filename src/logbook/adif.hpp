#pragma once
// ADIF: reading documents written by any logging program, writing our own.
#include <deque>
#include <map>
#include <unordered_map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "logbook/qso.hpp"

namespace quorin::logbook {

// One read record: upper-case field name to value text.
using AdifRecord = std::map<std::string, std::string>;

// Never fails; what it cannot read it skips. A stop request ends the reading
// at the next record (the answer then holds only the records before it).
std::vector<AdifRecord> parse_adif(std::string_view text, std::stop_token stop = {});
// None when the record has no usable CALL or QSO_DATE. Not yet completed.
std::optional<Qso> adif_record_to_qso(const AdifRecord& r);

// The same reading without copies: fields are views into the document.
struct AdifField {
  std::string_view name;  // as written (any case); a non-ASCII name upper-cased
  std::string_view value;
  int id = -1;  // adif_field_id of the name
};

// The fields the contact record maps, by number; -1 for any other name
// (compared without regard to ASCII case).
enum AdifId : int {
  kCall, kQsoDate, kTimeOn, kFreq, kBand, kMode, kSubmode, kRstSent, kRstRcvd, kName, kQth, kGridsquare,
  kComment, kNotes, kCountry, kCqz, kItuz, kCont, kLat, kLon, kTxPwr, kMyGridsquare, kStationCallsign,
  kOperator, kQslSent, kQslRcvd, kPropMode, kAdifFieldCount
};
int adif_field_id(std::string_view name);
// One record's fields in document order, each name once (the later value wins).
using AdifFields = std::vector<AdifField>;

// Walks a document record by record. The views of a record stay valid until
// the next call of next() and while the text lives.
class AdifScanner {
 public:
  explicit AdifScanner(std::string_view text);
  // The next record that holds a field; false at the end.
  bool next(AdifFields& rec);
  // Whether the document has a header ("<EOH>").
  bool had_header() const { return header_; }

 private:
  void put(AdifFields& rec, std::string_view name, std::string_view value);
  std::string_view text_;
  size_t pos_ = 0;
  bool header_ = false;
  std::deque<std::string> names_;
  // Where each name of the record being read sits in it: the mapped names by
  // id, the others by upper-case name once a record holds many of them, so
  // that a record of thousands of fields is read in linear time.
  int known_[kAdifFieldCount];
  size_t unknown_count_ = 0;
  std::unordered_map<std::string, size_t> unknown_;
};

// adif_record_to_qso over a scanned record.
std::optional<Qso> adif_fields_to_qso(const AdifFields& r);
// The same into an existing record, every field of it set (its texts keep
// their buffers); false, and `q` unspecified, when the mapping rejects it.
bool adif_fields_into(const AdifFields& r, Qso& q);
// Every record of a document, mapped (none where the mapping rejects it).
std::vector<std::optional<Qso>> adif_to_qsos(std::string_view text);

// Lengths in field tags count bytes of the UTF-8 text.
void write_adif_field(std::string& out, std::string_view name, std::string_view value);
std::string write_adif_record(const Qso& q);
// The value of an imported field kept among a record's extras ("NOTES"),
// trimmed as the import reads values; none when the record has no such field.
std::optional<std::string> adif_extra_text(std::string_view extras, std::string_view name);
// The extras with that field set to `value` where it stood (a new one goes
// last); none or an empty text removes it.
std::string with_adif_extra(std::string_view extras, std::string_view name, const std::optional<std::string>& value);
std::string write_adif_document(const std::vector<Qso>& qsos, std::string_view version);
std::vector<Qso> drop_internet_qsos(std::vector<Qso> qsos);

}  // namespace quorin::logbook
