/*
 * Computes the log statistics page, the worked lists and their JSON forms. full_log_stats makes
 * one pass over the non-internet contacts. It turns values into small ids with Distinct, feeds
 * five Breakdowns, and sorts and cuts each breakdown only at the end. stats_breakdown computes a
 * single breakdown in SQL with the same meaning. worked_sets gathers distinct texts in the order
 * they first appear.
 */
#include "logbook/stats.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "logbook/bands.hpp"
#include "logbook/json_out.hpp"

namespace quorin::logbook {

// The figures are gathered in one pass over the log rather than one scan per
// figure: a statistics page on a large log would otherwise take a second.
// Each value means what its statement would: distinct by stored value,
// grid squares as UPPER(SUBSTR(gridsquare,1,4)) of locators of 4 or more
// characters, confirmed as qsl_rcvd Y or V in either case.

namespace {

// SQL fragments joined into the statements by string-literal concatenation, and undefined at the
// end of the file.
#define NOT_INTERNET "COALESCE(prop_mode,'') <> 'INTERNET'"
#define CONFIRMED "UPPER(COALESCE(qsl_rcvd,'')) IN ('Y','V')"
#define HAS_GRID "gridsquare IS NOT NULL AND LENGTH(gridsquare)>=4"
#define GRID "UPPER(SUBSTR(gridsquare,1,4))"
// NULL for a missing or short locator: "jo31lk" gives "JO31", while "JO" gives NULL.
#define GRID_OR_NULL "CASE WHEN " HAS_GRID " THEN " GRID " END"

// The transparent hash and equality let the maps be searched with a string_view, so no std::string
// is built for a value already seen.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct Eq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, Hash, Eq>;

// Small ids for distinct values. Values of different stored types stay
// different, as they are to the database.
class Distinct {
 public:
  // -1 for NULL.
  int32_t id(const Stmt& s, int c) {
    // NULL answers -1 and is never added, so it takes part in no count.
    const int t = sqlite3_column_type(s.raw(), c);
    if (t == SQLITE_NULL) return -1;
    // The length is asked for after the pointer, the order SQLite documents for a valid byte
    // count.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s.raw(), c));
    std::string_view v(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s.raw(), c)));
    if (t == SQLITE_TEXT) return lookup(text_, v);
    // Non-text keys start with their type code, so the integer 5 and the text "5" get different
    // ids. A BLOB adds its raw bytes and a number adds its text form.
    key_.assign(1, static_cast<char>(t));
    key_.append(t == SQLITE_BLOB ? v : std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), c))));
    return lookup(other_, key_);
  }
  size_t size() const { return text_.size() + other_.size(); }

 private:
  // A new id is the count of values in both maps, so ids run 0, 1, 2... without overlap. Example:
  // text "DL" gets 0, then the integer 5 gets 1.
  int32_t lookup(TextMap<int32_t>& m, std::string_view v) {
    auto it = m.find(v);
    if (it != m.end()) return it->second;
    const auto id = static_cast<int32_t>(text_.size() + other_.size());
    m.emplace(std::string(v), id);
    return id;
  }
  TextMap<int32_t> text_, other_;
  std::string key_;
};

// Holds one key's figures. The country and grid ids are kept with repeats and made distinct only
// for the groups that are answered.
struct Group {
  int64_t qsos = 0, confirmed = 0;
  std::vector<int32_t> countries, grids;  // with repeats; counted when answered
};

// Counts distinct ids without sorting: `mark` remembers, per id, the last
// round that saw it.
int64_t count_distinct(const std::vector<int32_t>& v, std::vector<uint32_t>& mark, uint32_t round) {
  int64_t n = 0;
  for (int32_t id : v) {
    if (static_cast<size_t>(id) >= mark.size()) mark.resize(static_cast<size_t>(id) + 1, 0);
    if (mark[static_cast<size_t>(id)] != round) {
      mark[static_cast<size_t>(id)] = round;
      ++n;
    }
  }
  return n;
}

// One breakdown: groups on a text key; NULL and empty keys form no group, and
// a key of another type fails the answer as its statement would.
class Breakdown {
 public:
  // NULL keys and empty keys are skipped, matching the IS NOT NULL and <> '' terms of
  // stats_breakdown.
  void add(const Stmt& s, int c, int32_t country, int32_t grid, bool confirmed) {
    const int t = sqlite3_column_type(s.raw(), c);
    if (t == SQLITE_NULL) return;
    // Reading a non-text key as text throws, just as s.text(0) would in stats_breakdown.
    if (t != SQLITE_TEXT) (void)s.text(c);  // throws the column-type error
    std::string_view k(reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), c)),
                       static_cast<size_t>(sqlite3_column_bytes(s.raw(), c)));
    if (k.empty()) return;
    auto it = groups_.find(k);
    if (it == groups_.end()) it = groups_.emplace(std::string(k), Group{}).first;
    Group& g = it->second;
    ++g.qsos;
    if (confirmed) ++g.confirmed;
    if (country >= 0) g.countries.push_back(country);
    if (grid >= 0) g.grids.push_back(grid);
  }

  // Rows ordered by `less`, at most `limit`.
  template <class Less>
  std::vector<StatsRow> rows(Less less, size_t limit) const {
    // Sorts pointers instead of copying groups, and cuts to the limit before counting, so distinct
    // counts are made only for the groups answered.
    std::vector<std::pair<const std::string*, const Group*>> v;
    v.reserve(groups_.size());
    for (const auto& [k, g] : groups_) v.emplace_back(&k, &g);
    std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return less(*a.first, *a.second, *b.first, *b.second); });
    if (v.size() > limit) v.resize(limit);
    std::vector<StatsRow> out;
    out.reserve(v.size());
    std::vector<uint32_t> mark;
    // Each group uses two new rounds, so countries and grids can share one mark vector without
    // clashing.
    uint32_t round = 0;
    for (const auto& [k, g] : v) {
      const int64_t c = count_distinct(g->countries, mark, ++round);
      const int64_t gr = count_distinct(g->grids, mark, ++round);
      out.push_back({*k, g->qsos, c, gr, g->confirmed});
    }
    return out;
  }

 private:
  TextMap<Group> groups_;
};

// Equal counts come by name, so the answer does not depend on hash order.
bool by_count(const std::string& ka, const Group& a, const std::string& kb, const Group& b) {
  // Higher counts come first, and equal counts go by name in ascending order.
  return a.qsos != b.qsos ? a.qsos > b.qsos : ka < kb;
}
bool by_name_desc(const std::string& ka, const Group&, const std::string& kb, const Group&) { return ka > kb; }
// Band-table order (longest wavelength first); other names after, by name.
bool by_band(const std::string& ka, const Group&, const std::string& kb, const Group&) {
  constexpr size_t kUnknown = static_cast<size_t>(-1);
  // A name not found in the band table gets the largest rank and sorts after every known band. Two
  // unknown names compare as text.
  const size_t ra = band_rank(ka).value_or(kUnknown), rb = band_rank(kb).value_or(kUnknown);
  return ra != rb ? ra < rb : ka < kb;
}

// MIN or MAX over an empty table still yields one row holding NULL, which answers none.
std::optional<std::string> opt_text_scalar(Db& db, const char* sql) {
  Stmt s(db, sql);
  if (!s.step()) return std::nullopt;
  return s.opt_text(0);
}

// Distinct texts in the order of first appearance.
class TextSet {
 public:
  // NULL is skipped. A non-text value throws through s.text, the same as in Breakdown::add.
  void add(const Stmt& s, int c) {
    const int t = sqlite3_column_type(s.raw(), c);
    if (t == SQLITE_NULL) return;
    if (t != SQLITE_TEXT) (void)s.text(c);  // throws the column-type error
    std::string_view v(reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), c)),
                       static_cast<size_t>(sqlite3_column_bytes(s.raw(), c)));
    if (seen_.find(v) != seen_.end()) return;
    seen_.emplace(std::string(v), 0);
    list_.emplace_back(v);
  }
  // Moves the list out while seen_ stays filled, so each set is meant to be taken once.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  TextMap<char> seen_;
  std::vector<std::string> list_;
};

}  // namespace

int64_t count_scalar(Db& db, const char* sql) {
  Stmt s(db, sql);
  // A statement that yields no row fails with DbError instead of answering 0.
  if (!s.step()) throw DbError(SQLITE_DONE, "Query returned no rows");
  return s.integer(0);
}

std::optional<std::string> first_qso_date(Db& db) { return opt_text_scalar(db, "SELECT MIN(qso_date) FROM qsos"); }
std::optional<std::string> last_qso_date(Db& db) { return opt_text_scalar(db, "SELECT MAX(qso_date) FROM qsos"); }

std::vector<StatsRow> stats_breakdown(Db& db, const char* col, const char* order, int64_t limit) {
  std::string c(col);
  // Grouping, distinct counts and confirmed sums all run in SQL. Column 0 is read as text, so col
  // must give text keys.
  std::string sql = "SELECT " + c +
                    " AS k, COUNT(*), COUNT(DISTINCT country), COUNT(DISTINCT " GRID_OR_NULL
                    "), SUM(CASE WHEN " CONFIRMED " THEN 1 ELSE 0 END) FROM qsos WHERE " +
                    c + " IS NOT NULL AND " + c + " <> '' AND " NOT_INTERNET " GROUP BY k ORDER BY " + order +
                    " LIMIT " + std::to_string(limit);
  Stmt s(db, sql);
  std::vector<StatsRow> out;
  while (s.step()) out.push_back({s.text(0), s.integer(1), s.integer(2), s.integer(3), s.integer(4)});
  return out;
}

LogTotals log_totals(Db& db) {
  // Counts every non-internet row, and the distinct non-NULL countries and four-character grids
  // among them.
  Stmt s(db, "SELECT country, " GRID_OR_NULL " FROM qsos WHERE " NOT_INTERNET);
  Distinct countries, grids;
  LogTotals t;
  while (s.step()) {
    ++t.total;
    countries.id(s, 0);
    grids.id(s, 1);
  }
  t.entities = static_cast<int64_t>(countries.size());
  t.grids = static_cast<int64_t>(grids.size());
  return t;
}

LogStats full_log_stats(Db& db) {
  Stmt s(db,
         // Modes as an operator names them: the submode where there is one (FT4, not MFSK).
         "SELECT band, COALESCE(NULLIF(submode,''), mode), cont, SUBSTR(qso_date,1,4), country, " GRID_OR_NULL ", " CONFIRMED
         ", cqz, ituz FROM qsos WHERE " NOT_INTERNET);
  // The positions match the columns of the SELECT above in order.
  enum { kBand, kMode, kCont, kYear, kCountry, kGrid, kConfirmed, kCqz, kItuz };
  Distinct countries, grids, cqz, ituz, conts;
  std::unordered_set<int32_t> confirmed_countries, confirmed_grids;
  Breakdown bands, modes, contb, years, countryb;
  LogStats st;
  while (s.step()) {
    const int32_t country = countries.id(s, kCountry);
    const int32_t grid = grids.id(s, kGrid);
    // The CONFIRMED expression yields 0 or 1 for each row.
    const bool confirmed = sqlite3_column_int(s.raw(), kConfirmed) != 0;
    ++st.total;
    cqz.id(s, kCqz);
    ituz.id(s, kItuz);
    // A continent is counted only when it is non-NULL with at least one byte, matching the
    // empty-key rule of the breakdowns.
    if (!s.is_null(kCont) && sqlite3_column_bytes(s.raw(), kCont) > 0) conts.id(s, kCont);
    if (confirmed) {
      ++st.confirmed;
      if (country >= 0) confirmed_countries.insert(country);
      if (grid >= 0) confirmed_grids.insert(grid);
    }
    bands.add(s, kBand, country, grid, confirmed);
    modes.add(s, kMode, country, grid, confirmed);
    contb.add(s, kCont, country, grid, confirmed);
    years.add(s, kYear, country, grid, confirmed);
    countryb.add(s, kCountry, country, grid, confirmed);
  }
  st.entities = static_cast<int64_t>(countries.size());
  st.grids = static_cast<int64_t>(grids.size());
  st.cqz = static_cast<int64_t>(cqz.size());
  st.ituz = static_cast<int64_t>(ituz.size());
  st.continents = static_cast<int64_t>(conts.size());
  st.confirmed_entities = static_cast<int64_t>(confirmed_countries.size());
  st.confirmed_grids = static_cast<int64_t>(confirmed_grids.size());
  // These two statements have no internet filter, so first and last dates include internet
  // contacts.
  st.first_qso = first_qso_date(db);
  st.last_qso = last_qso_date(db);
  // Bands come in band-table order, modes, continents and countries by count, and years newest
  // first, each cut to its own limit.
  st.bands = bands.rows(by_band, 50);
  st.modes = modes.rows(by_count, 50);
  st.conts = contb.rows(by_count, 10);
  st.years = years.rows(by_name_desc, 100);
  st.countries = countryb.rows(by_count, 400);
  return st;
}

std::vector<std::string> worked_grid_list(Db& db) {
  // DISTINCT works on the upper-cased four-character square, so "jo31aa" and "JO31BB" give one
  // entry.
  Stmt s(db, "SELECT DISTINCT " GRID " FROM qsos WHERE " HAS_GRID " AND " NOT_INTERNET);
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

WorkedSets worked_sets(Db& db) {
  // Continents and zones count internet contacts too; the rest do not.
  Stmt s(db,
         "SELECT country, " GRID_OR_NULL ", " CONFIRMED ", NULLIF(cont,''), CAST(cqz AS TEXT), " NOT_INTERNET
         " FROM qsos");
  TextSet countries, grids, confirmed, conts, cqz;
  while (s.step()) {
    // Column 5 is the NOT_INTERNET test as 0 or 1. Internet contacts feed only the continent and
    // zone sets.
    if (sqlite3_column_int(s.raw(), 5)) {
      countries.add(s, 0);
      grids.add(s, 1);
      // Column 1 again, so the confirmed list holds grid squares, not countries.
      if (sqlite3_column_int(s.raw(), 2)) confirmed.add(s, 1);
    }
    conts.add(s, 3);
    // Zones are cast to text so that integer zones can join the text set. NULL zones are skipped.
    cqz.add(s, 4);
  }
  return {countries.take(), grids.take(), confirmed.take(), conts.take(), cqz.take()};
}

WorkedCountriesGrids worked_countries_confirmed_grids(Db& db) {
  // Runs the full worked_sets query and keeps three of its lists.
  WorkedSets w = worked_sets(db);
  return {std::move(w.countries), std::move(w.grids), std::move(w.confirmed)};
}

WorkedContsCqz worked_conts_cqz(Db& db) {
  // Runs the full worked_sets query as well and keeps only the continents and zones.
  WorkedSets w = worked_sets(db);
  return {std::move(w.conts), std::move(w.cqz)};
}

namespace {

Json text_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(jsonout::jstr(s));
  return a;
}

Json rows_array(const std::vector<StatsRow>& v) {
  Json a = Json::array();
  for (const auto& r : v) a.push_back(to_json(r));
  return a;
}

}  // namespace

Json to_json(const LogTotals& t) {
  Json o = Json::object();
  o["total"] = t.total;
  o["entities"] = t.entities;
  o["grids"] = t.grids;
  return o;
}

Json to_json(const StatsRow& r) {
  Json o = Json::object();
  o["name"] = jsonout::jstr(r.name);
  o["qsos"] = r.qsos;
  o["entities"] = r.entities;
  o["grids"] = r.grids;
  o["confirmed"] = r.confirmed;
  return o;
}

Json to_json(const LogStats& s) {
  Json o = Json::object();
  o["total"] = s.total;
  o["entities"] = s.entities;
  o["grids"] = s.grids;
  o["cqz"] = s.cqz;
  o["ituz"] = s.ituz;
  o["continents"] = s.continents;
  o["confirmed"] = s.confirmed;
  o["confirmed_entities"] = s.confirmed_entities;
  o["confirmed_grids"] = s.confirmed_grids;
  // An absent date goes through jval and does not appear as a text.
  o["first_qso"] = jsonout::jval(s.first_qso);
  o["last_qso"] = jsonout::jval(s.last_qso);
  o["bands"] = rows_array(s.bands);
  o["modes"] = rows_array(s.modes);
  o["conts"] = rows_array(s.conts);
  o["years"] = rows_array(s.years);
  o["countries"] = rows_array(s.countries);
  return o;
}

Json to_json(const WorkedSets& w) {
  Json o = Json::object();
  o["countries"] = text_array(w.countries);
  o["grids"] = text_array(w.grids);
  o["confirmed"] = text_array(w.confirmed);
  o["conts"] = text_array(w.conts);
  o["cqz"] = text_array(w.cqz);
  return o;
}

}  // namespace quorin::logbook

#undef NOT_INTERNET
#undef CONFIRMED
#undef HAS_GRID
#undef GRID
#undef GRID_OR_NULL
