#pragma once
// The stored contacts: the qsos and qso_upload tables. The caller holds the
// `db` lock for every call; failures are the database's DbError.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "logbook/db.hpp"
#include "logbook/qso.hpp"

namespace quorin::logbook {

inline constexpr int64_t kQsoListLimit = 5000;
inline constexpr int64_t kUploadQueueLimit = 5000;
inline constexpr int64_t kPreviousQsoLimit = 50;

inline constexpr const char* kNoSuchQso = "no such QSO";
inline constexpr const char* kQsoHasNoId = "qso has no id";
inline constexpr const char* kImportStopped = "import stopped: the program is exiting";

// Stores one contact (its id is ignored); answers the new row id.
int64_t insert_qso(Db& db, const Qso& q);
// Stores the list in one transaction: all or nothing. Answers the count.
// A stop request between two records rolls back and throws kImportStopped.
int64_t insert_qsos_bulk(Db& db, std::span<const Qso> qs, std::stop_token stop = {});
// Overwrites the contact with the record's id and stamps updated_at. Fails
// with "qso has no id" or "no such QSO".
void update_qso_row(Db& db, const Qso& q);
// Fails with "no such QSO" when no row has the id. Upload marks stay.
void delete_qso_row(Db& db, int64_t id);
// The stored contact of that id, extras included; none when there is none.
std::optional<Qso> qso_row(Db& db, int64_t id);
// Sets the NOTES an imported contact keeps among its extras (none or an
// empty text removes them); writes only when they change.
void set_qso_notes(Db& db, int64_t id, const std::optional<std::string>& notes);

// Reads rows of a statement over qsos by column name; the columns are looked
// up once per statement. prop_mode, adif_extra and adif_from may be missing
// (then absent).
class QsoRowReader {
 public:
  explicit QsoRowReader(const Stmt& s);
  Qso read(const Stmt& s) const;

 private:
  int c_[26];
  int extra_ = -1, from_ = -1;
};
Qso row_to_qso(const Stmt& s);

// Every contact, oldest first (date, time, id).
std::vector<Qso> all_qsos_in_order(Db& db);
// The log window's list, newest first. Search folds case for every script;
// % and _ in it act as wildcards.
std::vector<Qso> list_qso_rows(Db& db, const QsoFilter& f);
// The phone link's search; takes the lock itself and answers none on any
// failure.
std::optional<std::vector<Qso>> search_qsos(core::Guarded<Db>& db, const std::string& text, int64_t limit);

struct PreviousQso {
  std::string qso_date, time_on, band, mode;
  std::optional<std::string> name, qth, gridsquare;
  // FT4 of MFSK, PSK31 of PSK: what the page shows for the mode.
  std::optional<std::string> submode{};
  bool operator==(const PreviousQso&) const = default;
};
Json previous_qso_to_json(const PreviousQso& p);
// At most 50 earlier contacts with the call, newest first.
std::vector<PreviousQso> previous_qsos(Db& db, std::string_view call);

// Same call, date, hour and minute, band and mode (a mode and its submode
// written either way count as one: FT4 and MFSK/FT4).
bool count_duplicate_qsos(Db& db, const Qso& q);

// The duplicate test and the insert prepared once, for a whole batch (the
// caller holds the `db` lock and the transaction).
class DuplicateTest {
 public:
  explicit DuplicateTest(Db& db);
  bool operator()(const Qso& q);

 private:
  Stmt s_;
  std::string call_;
};
class QsoInserter {
 public:
  explicit QsoInserter(Db& db);
  void operator()(const Qso& q);

 private:
  Stmt s_;
  std::string call_, now_;
};
// The own locator of most contacts, when it is a valid locator.
std::optional<std::string> most_used_my_grid(Db& db);

// Confirms the matching contact (lowest id); answers whether one matched.
bool mark_qsl_received(Db& db, std::string_view call, std::string_view date, std::string_view time,
                       std::string_view band, std::string_view mode, std::string_view note);
void mark_qso_uploaded(Db& db, int64_t id, std::string_view service);
// Contacts not yet uploaded to the service (internet ones never), oldest
// first, at most 5000.
std::vector<Qso> qsos_pending_upload(Db& db, std::string_view service);

// Position in the stream of changes. Time stamps have whole seconds, so the
// id orders the changes within one second; an empty `at` is the beginning.
struct ChangeMark {
  std::string at;
  int64_t id = 0;
  bool operator==(const ChangeMark&) const = default;
};
struct ChangedQso {
  Qso qso;
  std::string updated_at;
  ChangeMark mark() const { return {updated_at, qso.id.value_or(0)}; }
};
// Contacts changed after the mark, oldest change first. Only seconds that
// are over are answered: a change later in the current second would
// otherwise land before a mark already handed out and be skipped.
std::vector<ChangedQso> qsos_changed_since(Db& db, const ChangeMark& mark, int64_t limit);

}  // namespace quorin::logbook
