/*
 * Stores contacts in the qsos table of the SQLite log and reads them back. Insert and update share
 * bind_qso, and differ only in where prop_mode and the id sit among the parameters. Every read of
 * full rows goes through QsoRowReader, which looks up columns by name once per statement. Calls
 * are upper-cased when stored, and the lookups that match on call upper-case their input the same
 * way. The qso_upload table records per-service uploads. updated_at stamps feed the change stream
 * in qsos_changed_since.
 */
#include "logbook/qso_store.hpp"

#include <sqlite3.h>

#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "logbook/json_out.hpp"

namespace quorin::logbook {

namespace {

// ?26 appears twice, so created_at and updated_at get the same stamp on insert. adif_extra and
// adif_from are ?27 and ?28, which bind_extra fills.
constexpr const char* kInsert =
    "INSERT INTO qsos (qso_date, time_on, call, band, freq, mode, submode, rst_sent, rst_rcvd, name, qth, "
    "gridsquare, comment, country, cqz, ituz, cont, lat, lon, tx_pwr, my_gridsquare, station_callsign, "
    "qsl_sent, qsl_rcvd, prop_mode, created_at, updated_at, adif_extra, adif_from) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, ?23, ?24, ?25, ?26, ?26, ?27, ?28)";

// prop_mode is ?26 and the id is ?25 here, unlike in the insert. An edit sets neither created_at
// nor the adif columns, so imported extras and the creation stamp survive it.
constexpr const char* kUpdate =
    "UPDATE qsos SET qso_date=?1, time_on=?2, call=?3, band=?4, freq=?5, mode=?6, submode=?7, rst_sent=?8, "
    "rst_rcvd=?9, name=?10, qth=?11, gridsquare=?12, comment=?13, country=?14, cqz=?15, ituz=?16, cont=?17, "
    "lat=?18, lon=?19, tx_pwr=?20, my_gridsquare=?21, station_callsign=?22, qsl_sent=?23, qsl_rcvd=?24, "
    "prop_mode=?26, updated_at=?27 WHERE id=?25";

// Binds ?1..?24 and prop_mode at `prop_at`. `call_up` keeps the upper-cased
// call alive until the statement has run.
void bind_qso(Stmt& s, const Qso& q, std::string& call_up, int prop_at) {
  // Example: "dl1abc" is stored as "DL1ABC", the form that previous_qsos and DuplicateTest also
  // upper-case their probes to.
  call_up = core::text::to_upper(q.call);
  s.bind(1, q.qso_date);
  s.bind(2, q.time_on);
  s.bind(3, call_up);
  s.bind(4, q.band);
  s.bind(5, q.freq);
  s.bind(6, q.mode);
  s.bind(7, q.submode);
  s.bind(8, q.rst_sent);
  s.bind(9, q.rst_rcvd);
  s.bind(10, q.name);
  s.bind(11, q.qth);
  s.bind(12, q.gridsquare);
  s.bind(13, q.comment);
  s.bind(14, q.country);
  s.bind(15, q.cqz);
  s.bind(16, q.ituz);
  s.bind(17, q.cont);
  s.bind(18, q.lat);
  s.bind(19, q.lon);
  s.bind(20, q.tx_pwr);
  s.bind(21, q.my_gridsquare);
  s.bind(22, q.station_callsign);
  s.bind(23, q.qsl_sent);
  s.bind(24, q.qsl_rcvd);
  // Callers pass 25 for the insert and 26 for the update, matching the two statements.
  s.bind(prop_at, q.prop_mode);
}

std::vector<Qso> read_all(Stmt& s) {
  std::vector<Qso> out;
  // An empty result answers an empty list without building a reader. Otherwise one reader resolves
  // the columns once and serves every row.
  if (!s.step()) return out;
  QsoRowReader rd(s);
  do out.push_back(rd.read(s));
  while (s.step());
  return out;
}

// Is the text a Maidenhead locator of 2, 4, 6 or 8 characters? (Upper-cased
// and trimmed by the caller.)
bool valid_locator(std::string_view g) {
  const size_t n = g.size();
  // Only even lengths from 2 to 8 pass: "JO31" passes, while "JO3" and a 10-character text fail.
  if (n < 2 || n > 8 || n % 2) return false;
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  for (size_t i = 0; i < n; ++i) {
    const char c = g[i];
    const size_t pair = i / 2;
    // The pairs are two field letters A-R, two digits, two subsquare letters A-X, then two digits.
    // Example: "JO31LK27" passes, "JO31ZZ" fails because Z lies beyond X, and lowercase always
    // fails, which is why the caller upper-cases first.
    bool ok = pair == 0 ? in(c, 'A', 'R') : pair == 2 ? in(c, 'A', 'X') : in(c, '0', '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The imported fields nothing else holds, and the names values came from;
// NULL when there are none.
void bind_extra(Stmt& s, const Qso& q) {
  // Empty texts are stored as NULL. QsoRowReader takes these columns only when they hold TEXT, so
  // NULL reads back as an empty string.
  if (q.adif_extra.empty()) s.bind_null(27);
  else s.bind(27, q.adif_extra);
  if (q.adif_from.empty()) s.bind_null(28);
  else s.bind(28, q.adif_from);
}

int64_t insert_qso(Db& db, const Qso& q) {
  Stmt s(db, kInsert);
  std::string call_up;
  // The stamp is held in a local so that it outlives the run of the statement that binds it.
  const std::string now = now_stamp();
  bind_qso(s, q, call_up, 25);
  s.bind(26, now);
  bind_extra(s, q);
  s.run();
  // Answers the rowid SQLite assigned. The record's own id is never bound, so it plays no part.
  return last_insert_id(db);
}

// The stamp is taken once, so every record inserted through one inserter shares the same
// created_at and updated_at.
QsoInserter::QsoInserter(Db& db) : s_(db, kInsert), now_(now_stamp()) {}

void QsoInserter::operator()(const Qso& q) {
  bind_qso(s_, q, call_, 25);
  s_.bind(26, now_);
  bind_extra(s_, q);
  s_.run();
  // Resetting makes the prepared statement runnable again for the next record, whose bindings
  // replace these.
  sqlite3_reset(s_.raw());
}

int64_t insert_qsos_bulk(Db& db, std::span<const Qso> qs, std::stop_token stop) {
  Transaction tx(db);
  QsoInserter insert(db);
  int64_t n = 0;
  for (const Qso& q : qs) {
    // Throwing skips the commit below, so no record of the batch is kept.
    if (stop.stop_requested()) throw core::Error(kImportStopped);
    insert(q);
    ++n;
  }
  // Without a stop request, n ends equal to qs.size().
  tx.commit();
  return n;
}

void update_qso_row(Db& db, const Qso& q) {
  // The statement's WHERE clause needs the id, so a record without one is refused before anything
  // is prepared.
  if (!q.id) throw core::Error(kQsoHasNoId);
  Stmt s(db, kUpdate);
  std::string call_up;
  const std::string now = now_stamp();
  bind_qso(s, q, call_up, 26);
  s.bind(25, *q.id);
  s.bind(27, now);
  s.run();
  // changes counts the rows this UPDATE touched. Zero means no row has the id, and that is
  // reported as an error instead of being passed over.
  if (changes(db) == 0) throw core::Error(kNoSuchQso);
}

std::optional<Qso> qso_row(Db& db, int64_t id) {
  Stmt s(db, "SELECT * FROM qsos WHERE id=?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return row_to_qso(s);
}

void set_qso_notes(Db& db, int64_t id, const std::optional<std::string>& notes) {
  auto row = qso_row(db, id);
  if (!row) throw core::Error(kNoSuchQso);
  std::optional<std::string> want;
  if (notes) {
    // The text is trimmed first, so a notes text of only blanks removes NOTES just as none does.
    want = core::text::trim(*notes);
    if (want->empty()) want.reset();
  }
  // When the stored NOTES already equal the wanted value no write is made. Example: clearing notes
  // on a row that has none.
  if (adif_extra_text(row->adif_extra, "NOTES") == want) return;
  const std::string extra = with_adif_extra(row->adif_extra, "NOTES", want);
  // Only adif_extra is written and updated_at is not stamped, so a notes change does not appear in
  // qsos_changed_since.
  Stmt s(db, "UPDATE qsos SET adif_extra=?1 WHERE id=?2");
  if (extra.empty()) s.bind_null(1);
  else s.bind(1, extra);
  s.bind(2, id);
  s.run();
}

void delete_qso_row(Db& db, int64_t id) {
  Stmt s(db, "DELETE FROM qsos WHERE id=?1");
  s.bind(1, id);
  s.run();
  if (changes(db) == 0) throw core::Error(kNoSuchQso);
}

QsoRowReader::QsoRowReader(const Stmt& s) {
  // A negative index marks a column the statement lacks. The required columns fail only when read,
  // and the optional three are simply skipped.
  for (size_t i = 0; i < 26; ++i) c_[i] = s.find_column(kQsoFields[i]);
  extra_ = s.find_column("adif_extra");
  from_ = s.find_column("adif_from");
}

Qso QsoRowReader::read(const Stmt& s) const {
  // Columns are read in field order, so the first bad one decides the error.
  auto col = [&](size_t i) {
    // The first required column found missing raises SQLITE_RANGE naming that field.
    if (c_[i] < 0) throw DbError(SQLITE_RANGE, "Invalid column name: " + std::string(kQsoFields[i]));
    return c_[i];
  };
  Qso q;
  q.id = s.opt_integer(col(0));
  q.qso_date = s.text(col(1));
  q.time_on = s.text(col(2));
  q.call = s.text(col(3));
  q.band = s.text(col(4));
  q.freq = s.opt_real(col(5));
  q.mode = s.text(col(6));
  q.submode = s.opt_text(col(7));
  q.rst_sent = s.opt_text(col(8));
  q.rst_rcvd = s.opt_text(col(9));
  q.name = s.opt_text(col(10));
  q.qth = s.opt_text(col(11));
  q.gridsquare = s.opt_text(col(12));
  q.comment = s.opt_text(col(13));
  q.country = s.opt_text(col(14));
  q.cqz = s.opt_integer(col(15));
  q.ituz = s.opt_integer(col(16));
  q.cont = s.opt_text(col(17));
  q.lat = s.opt_real(col(18));
  q.lon = s.opt_real(col(19));
  q.tx_pwr = s.opt_real(col(20));
  q.my_gridsquare = s.opt_text(col(21));
  q.station_callsign = s.opt_text(col(22));
  q.qsl_sent = s.opt_text(col(23));
  q.qsl_rcvd = s.opt_text(col(24));
  // Never fails a read: older files may lack it.
  if (c_[25] >= 0 && sqlite3_column_type(s.raw(), c_[25]) == SQLITE_TEXT) q.prop_mode = s.text(c_[25]);
  if (extra_ >= 0 && sqlite3_column_type(s.raw(), extra_) == SQLITE_TEXT) q.adif_extra = s.text(extra_);
  if (from_ >= 0 && sqlite3_column_type(s.raw(), from_) == SQLITE_TEXT) q.adif_from = s.text(from_);
  return q;
}

Qso row_to_qso(const Stmt& s) { return QsoRowReader(s).read(s); }

std::vector<Qso> all_qsos_in_order(Db& db) {
  // Ordered oldest first, with the id breaking ties within the same date and time.
  Stmt s(db, "SELECT * FROM qsos ORDER BY qso_date, time_on, id");
  return read_all(s);
}

std::vector<Qso> list_qso_rows(Db& db, const QsoFilter& f) {
  // "1=1" lets each chosen filter append its own " AND ..." term without checking whether a term
  // came before it.
  std::string sql = "SELECT * FROM qsos WHERE 1=1";
  const auto pattern = search_pattern(f.search);
  // An empty band or mode text counts as no filter at all.
  const bool band = f.band && !f.band->empty();
  const bool mode = f.mode && !f.mode->empty();
  if (pattern)
    sql += " AND search_match(?1, call, name, qth, country, gridsquare, comment)";
  if (band) sql += " AND band = ?2";
  // A mode choice finds the mode's submodes too (FT4 finds MFSK/FT4).
  if (mode) sql += " AND mode_match(?3, mode, submode)";
  // The parameter numbers are fixed whatever terms are present, so ?4 and ?5 are always the limit
  // and the offset.
  sql += " ORDER BY qso_date DESC, time_on DESC, id DESC LIMIT ?4 OFFSET ?5";
  Stmt s(db, sql);
  if (pattern) s.bind(1, *pattern);
  if (band) s.bind(2, *f.band);
  if (mode) s.bind(3, *f.mode);
  // Without a limit the list stops at kQsoListLimit, 5000 rows, and without an offset it starts at
  // 0.
  s.bind(4, f.limit.value_or(kQsoListLimit));
  s.bind(5, f.offset.value_or(0));
  return read_all(s);
}

std::optional<std::vector<Qso>> search_qsos(core::Guarded<Db>& db, const std::string& text, int64_t limit) {
  try {
    // with takes the lock around the query. Any core::Error thrown inside is turned into none.
    return db.with([&](Db& d) {
      QsoFilter f;
      f.search = text;
      f.limit = limit;
      return list_qso_rows(d, f);
    });
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

Json previous_qso_to_json(const PreviousQso& p) {
  using jsonout::jval;
  Json o = Json::object();
  o["qso_date"] = jval(p.qso_date);
  o["time_on"] = jval(p.time_on);
  o["band"] = jval(p.band);
  o["mode"] = jval(p.mode);
  o["name"] = jval(p.name);
  o["qth"] = jval(p.qth);
  o["gridsquare"] = jval(p.gridsquare);
  o["submode"] = jval(p.submode);
  return o;
}

std::vector<PreviousQso> previous_qsos(Db& db, std::string_view call) {
  Stmt s(db,
         "SELECT qso_date,time_on,band,mode,name,qth,gridsquare,submode FROM qsos WHERE call=?1 "
         "ORDER BY qso_date DESC, time_on DESC LIMIT 50");
  // Upper-cased to match the form in which insert and update store the call.
  const std::string up = core::text::to_upper(call);
  s.bind(1, up);
  std::vector<PreviousQso> out;
  while (s.step())
    out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.opt_text(4), s.opt_text(5), s.opt_text(6), s.opt_text(7)});
  return out;
}

// Prepared once and reused for every record, each test only rebinding and resetting the statement.
DuplicateTest::DuplicateTest(Db& db)
    : s_(db,
         // The call narrows far more than the date (a contest day holds
         // thousands of contacts), so the date term is kept off its index.
         // FT4 and MFSK/FT4, USB and SSB/USB are one mode written two ways.
         "SELECT EXISTS (SELECT 1 FROM qsos WHERE call=?1 AND +qso_date=?2 AND SUBSTR(time_on,1,4)=SUBSTR(?3,1,4) "
         "AND band=?4 AND same_mode(mode, submode, ?5, ?6))") {}

bool DuplicateTest::operator()(const Qso& q) {
  // Kept in a member so the bound upper-cased call outlives the step below.
  call_ = core::text::to_upper(q.call);
  s_.bind(1, call_);
  s_.bind(2, q.qso_date);
  // Only the first four characters of time_on are compared, so "123045" and "1230" match and the
  // seconds are ignored.
  s_.bind(3, q.time_on);
  s_.bind(4, q.band);
  s_.bind(5, q.mode);
  s_.bind(6, q.submode);
  // EXISTS always yields one row, so the step result is not checked. Column 0 is then 0 or 1.
  s_.step();
  const bool dup = s_.integer(0) != 0;
  // Reset so the next record can rebind and step the same statement.
  sqlite3_reset(s_.raw());
  return dup;
}

// Prepares a fresh statement on every call. For a batch, one DuplicateTest is reused instead.
bool count_duplicate_qsos(Db& db, const Qso& q) { return DuplicateTest(db)(q); }

std::optional<std::string> most_used_my_grid(Db& db) {
  Stmt s(db,
         "SELECT my_gridsquare, COUNT(*) AS c FROM qsos WHERE my_gridsquare IS NOT NULL AND "
         "TRIM(my_gridsquare) != '' GROUP BY my_gridsquare ORDER BY c DESC LIMIT 1");
  try {
    if (!s.step()) return std::nullopt;
    // Grouping happens on the stored text, so " jo31" and "JO31" are counted apart. Only the
    // winner is trimmed and upper-cased, for example " jo31lk " becomes "JO31LK".
    std::string g = core::text::to_upper(core::text::trim(s.text(0)));
    // A winner that is not a valid locator answers none rather than falling back to the next most
    // used grid.
    if (!valid_locator(g)) return std::nullopt;
    return g;
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

bool mark_qsl_received(Db& db, std::string_view call, std::string_view date, std::string_view time,
                       std::string_view band, std::string_view mode, std::string_view note) {
  // The digital modes report each other's contacts: an incoming FT8 may
  // confirm a contact logged as DATA, not the other way round.
  Stmt s(db,
         "UPDATE qsos SET qsl_rcvd='Y', qsl_sent=COALESCE(qsl_sent,''), "
         "comment=CASE WHEN COALESCE(comment,'') LIKE '%' || ?6 || '%' THEN comment "
         "ELSE TRIM(COALESCE(comment,'') || ' ' || ?6) END "
         "WHERE id = (SELECT id FROM qsos WHERE UPPER(call)=?1 AND qso_date=?2 AND UPPER(band)=UPPER(?4) "
         "AND (UPPER(mode)=UPPER(?5) OR (UPPER(?5) IN ('FT8','FT4','JT65','JT9','MFSK') AND "
         "UPPER(mode) IN ('FT8','FT4','JT65','JT9','MFSK','DATA'))) "
         "AND ABS(CAST(SUBSTR(time_on,1,2) AS INT)*60 + CAST(SUBSTR(time_on,3,2) AS INT) - "
         "(CAST(SUBSTR(?3,1,2) AS INT)*60 + CAST(SUBSTR(?3,3,2) AS INT))) <= 30 "
         "ORDER BY id LIMIT 1)");
  // The call is matched against UPPER(call), so both sides are upper-case. Times are compared as
  // minutes since midnight within 30. Example: logged 1205 and reported 1230 give |725-750| = 25,
  // a match. The note is appended only if the comment does not already contain it, so "nice" with
  // note "LOTW" becomes "nice LOTW", and a repeat leaves it unchanged.
  const std::string up = core::text::to_upper(call);
  s.bind(1, up);
  s.bind(2, date);
  s.bind(3, time);
  s.bind(4, band);
  s.bind(5, mode);
  s.bind(6, note);
  s.run();
  // The UPDATE touches at most one row, the lowest id among the matches, so this is true exactly
  // when a contact matched.
  return changes(db) > 0;
}

void mark_qso_uploaded(Db& db, int64_t id, std::string_view service) {
  // Records when the contact went to the service. qsos_pending_upload leaves out every id with a
  // row for that service.
  Stmt s(db, "INSERT OR REPLACE INTO qso_upload (qso_id, service, at) VALUES (?1, ?2, ?3)");
  const std::string now = now_stamp();
  s.bind(1, id);
  s.bind(2, service);
  s.bind(3, now);
  s.run();
}

std::vector<Qso> qsos_pending_upload(Db& db, std::string_view service) {
  Stmt s(db,
         "SELECT * FROM qsos WHERE COALESCE(prop_mode,'') <> 'INTERNET' AND id NOT IN "
         "(SELECT qso_id FROM qso_upload WHERE service = ?1) ORDER BY qso_date ASC, time_on ASC, id ASC LIMIT 5000");
  s.bind(1, service);
  return read_all(s);
}

std::vector<ChangedQso> qsos_changed_since(Db& db, const ChangeMark& mark, int64_t limit) {
  // Answers rows after the mark in (updated_at, id) order, strictly before the current stamp.
  // Example: with a mark of (T, 7), rows stamped T with id 8 or more come back, plus later stamps,
  // but none from the current second. An empty at lies below every stamp, so such a mark starts
  // from the beginning.
  Stmt s(db,
         "SELECT *, updated_at AS upd FROM qsos WHERE (updated_at > ?1 OR (updated_at = ?1 AND id > ?2)) "
         "AND updated_at < ?3 ORDER BY updated_at ASC, id ASC LIMIT ?4");
  const std::string now = now_stamp();
  s.bind(1, mark.at);
  s.bind(2, mark.id);
  s.bind(3, now);
  s.bind(4, limit);
  std::vector<ChangedQso> out;
  if (!s.step()) return out;
  QsoRowReader rd(s);
  // The upd alias carries the row's updated_at, which each ChangedQso keeps for its next mark.
  const int upd = s.column("upd");
  do out.push_back({rd.read(s), s.text(upd)});
  while (s.step());
  return out;
}

}  // namespace quorin::logbook
