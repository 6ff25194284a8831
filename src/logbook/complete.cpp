#include "logbook/complete.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "logbook/bands.hpp"
#include "logbook/locator.hpp"
#include "logbook/qso_store.hpp"

namespace quorin::logbook {
namespace {

// Trimmed and upper-cased by Unicode rules.
std::string trim_upper(std::string_view s) { return core::text::to_upper(core::text::trim(s)); }

}  // namespace

void complete_qso(const CtyTable& cty, Qso& q) {
  q.call = trim_upper(q.call);
  if (q.gridsquare) {
    *q.gridsquare = trim_upper(*q.gridsquare);
    if (q.gridsquare->empty()) q.gridsquare.reset();
  }
  // Only a truly empty band is filled; what the user typed stays.
  if (q.band.empty() && q.freq) {
    if (auto b = band_for_freq(*q.freq)) q.band = std::move(*b);
  }
  bool guessed = !q.lat || !q.lon;
  if (auto m = lookup_call(cty, q.call)) {
    if (!q.country) q.country = m->entity;
    if (!q.cqz) q.cqz = m->cqz;
    if (!q.ituz) q.ituz = m->ituz;
    if (!q.cont) q.cont = m->cont;
    // Half a position is no position: both come from the same source.
    if (guessed) {
      q.lat = m->lat;
      q.lon = m->lon;
    }
  }
  if (q.gridsquare) {
    if (auto p = locator_to_latlon(*q.gridsquare)) {
      // A given position inside the locator's square is the finer one (a
      // log's LAT and LON beside a four-character locator): it stays.
      if (guessed || !locator_contains(*q.gridsquare, *q.lat, *q.lon)) {
        q.lat = p->lat;
        q.lon = p->lon;
      }
    }
  }
}

void drop_country_positions(const CtyTable& cty, std::vector<Qso>& qsos) {
  for (Qso& q : qsos) {
    if (!q.lat || !q.lon || (q.gridsquare && is_valid_locator(*q.gridsquare))) continue;
    auto m = lookup_call(cty, q.call);
    if (m && *q.lat == m->lat && *q.lon == m->lon) {
      q.lat.reset();
      q.lon.reset();
    }
  }
}

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

void check_qso_when(const Qso& q) {
  const std::string_view d = q.qso_date, t = q.time_on;
  bool date_ok = d.size() == 8 && digits(d);
  if (date_ok) {
    const int y = number(d.substr(0, 4)), m = number(d.substr(4, 2)), day = number(d.substr(6, 2));
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    date_ok = y >= 1900 && m >= 1 && m <= 12 && day >= 1 && day <= (m == 2 && !leap ? 28 : kDays[m - 1]);
  }
  if (!date_ok)
    throw core::Error("the date " + std::string(d) +
                      " is not a day of the calendar: write year, month and day as eight digits, such as 20240131");
  bool time_ok = (t.size() == 4 || t.size() == 6) && digits(t);
  if (time_ok)
    time_ok = number(t.substr(0, 2)) < 24 && number(t.substr(2, 2)) < 60 && (t.size() == 4 || number(t.substr(4, 2)) < 60);
  if (!time_ok)
    throw core::Error("the time " + std::string(t) +
                      " is not a time of day: write hours and minutes in UTC, seconds if known, such as 1432 or 143205");
}

void check_qso_locator(const Qso& q) {
  if (!q.gridsquare || q.gridsquare->empty() || is_valid_locator(*q.gridsquare)) return;
  throw core::Error("the locator " + *q.gridsquare +
                    " is not a Maidenhead locator: write two letters A to R and two digits, then optionally two letters"
                    " A to X, such as FN42 or FN42ab");
}

Json to_json(const ImportResult& r) {
  return Json{{"imported", r.imported}, {"duplicates", r.duplicates}, {"skipped", r.skipped}};
}

namespace {

// `next` fills the next record (none for one the reader rejected) and
// answers false at the end.
template <class Next>
ImportResult store_each(Db& db, const CtyTable& cty, std::stop_token stop, Next next) {
  ImportResult r;
  // One transaction for the tests and the inserts: the log is read and
  // written without a lock round per record, and a failure stores nothing.
  Transaction tx(db);
  DuplicateTest is_duplicate(db);
  QsoInserter insert(db);
  std::optional<Qso> q;
  while (next(q)) {
    // A stop throws before the commit: the transaction rolls back whole.
    if (stop.stop_requested()) throw core::Error(kImportStopped);
    if (!q) {
      ++r.skipped;
      continue;
    }
    complete_qso(cty, *q);
    // Each contact is stored before the next is tested, so a contact written
    // twice in one file is stored once.
    if (is_duplicate(*q)) {
      ++r.duplicates;
      continue;
    }
    insert(*q);
    ++r.imported;
  }
  tx.commit();
  return r;
}

}  // namespace

ImportResult store_new_qsos(Db& db, const CtyTable& cty, std::vector<std::optional<Qso>> qsos,
                            std::stop_token stop) {
  size_t i = 0;
  return store_each(db, cty, stop, [&](std::optional<Qso>& q) {
    if (i == qsos.size()) return false;
    q = std::move(qsos[i++]);
    return true;
  });
}

ImportResult import_adif_text(Db& db, const CtyTable& cty, std::string_view text, std::stop_token stop) {
  AdifScanner scan(text);
  AdifFields rec;
  bool adif = false;  // a field that ADIF names was seen
  ImportResult r = store_each(db, cty, stop, [&](std::optional<Qso>& q) {
    if (!scan.next(rec)) return false;
    for (const AdifField& f : rec) adif = adif || f.id >= 0;
    // One record in memory at a time, its buffers reused by the next.
    if (!q) q.emplace();
    if (!adif_fields_into(rec, *q)) q.reset();
    return true;
  });
  // Without a header and without one field of a contact, the text is no
  // log at all (nothing of it was stored): saying so beats "skipped 1".
  const bool blank = std::all_of(text.begin(), text.end(), core::ascii::is_space);
  if (!adif && !scan.had_header() && !blank) throw core::Error(kNotAdif);
  return r;
}

}  // namespace quorin::logbook
