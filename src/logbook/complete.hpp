#pragma once
// Fills the derived fields of a contact before every store, and stores a
// batch of completed contacts that the log does not hold yet.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/qso.hpp"

namespace quorin::logbook {

// Normalises call and locator, takes the band from the frequency when none is
// given, fills country, zones, continent and position from the country table
// where they are missing, and puts the position on the locator's centre when
// the locator is valid. Never fails, takes no lock.
void complete_qso(const CtyTable& cty, Qso& q);

// Leaves out each position that is only the centre of the contact's country
// (no valid locator gives it), for an export that writes no position it
// does not know.
void drop_country_positions(const CtyTable& cty, std::vector<Qso>& qsos);

inline constexpr const char* kNotAdif = "not an ADIF file";

// Refuses a date that is no day of the calendar (eight digits, 1900 or
// later) and a time that is no time of day (four or six digits): throws
// core::Error with a sentence that names the value.
void check_qso_when(const Qso& q);
// Refuses a locator that is none (what the page's form refuses too); an
// empty or missing one is fine. Throws core::Error with a sentence naming it.
void check_qso_locator(const Qso& q);

// What an import did with its records.
struct ImportResult {
  uint64_t imported = 0;    // stored
  uint64_t duplicates = 0;  // the log (or an earlier record of the batch) has it
  uint64_t skipped = 0;     // the reader rejected the record
  bool operator==(const ImportResult&) const = default;
};
// {"imported","duplicates","skipped"}
Json to_json(const ImportResult& r);

// Completes each contact (none counts as skipped), leaves out every one that
// the log already holds or that repeats an earlier one of the list (same call,
// date, hour and minute, band and mode), and stores the rest in one
// transaction. The caller holds the `db` lock; a database failure, or a stop
// request (kImportStopped, checked at every record), throws and stores nothing.
ImportResult store_new_qsos(Db& db, const CtyTable& cty, std::vector<std::optional<Qso>> qsos,
                            std::stop_token stop = {});
// The same for every record of an ADIF document, read one at a time. Text
// that is no ADIF (no header, no field of a contact) fails with kNotAdif.
ImportResult import_adif_text(Db& db, const CtyTable& cty, std::string_view text, std::stop_token stop = {});

}  // namespace quorin::logbook
