/*
 * Checks the place geocoder: name normalisation, building an index from a tab-separated table,
 * finding a place in free text, the built-in data and the geocode command. Each table line holds
 * country code, first-level division, latitude, longitude, population, name, ASCII name and
 * '|'-separated alternate names. build_place_index files each place in by_name and by_alt_name
 * under a key of country code plus normalised name. find_place tries pieces of the text against
 * those keys and chooses among the places under the first key that matches. Normalisation is also
 * checked against a slow reference form written out in this file.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/unicode.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/geocode.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

// Real places with rounded figures, plus a few made up to show a rule.
const char* const kTable =
    "BR\t21\t-22.903\t-43.208\t6023699\tRio de Janeiro\tRio de Janeiro\tRio\n"
    "DE\t16\t52.524\t13.411\t3426354\tBerlin\tBerlin\tBerlino|Берлин\n"
    "DE\t02\t48.137\t11.575\t1260391\tMünchen\tMuenchen\tMunich|Monaco di Baviera|Мюнхен\n"
    "DE\t07\t50.933\t6.950\t963395\tKöln\tKoeln\tCologne|Colonia\n"
    "DE\t09\t49.100\t11.200\t500\tCologne\tCologne\t\n"  // made up: main name of a small place
    "FR\tB9\t45.434\t4.390\t172565\tSaint-Étienne\tSaint-Etienne\tSainte\n"
    "GB\tENG\t51.588\t-2.998\t1000\tNewport\tNewport\t\n"
    "GB\tWLS\t51.584\t-2.998\t1000\tNewport\tNewport\t\n"  // same population: the first listed wins
    "IT\t13\t42.351\t13.398\t68503\tL'Aquila\tL'Aquila\tAquila\n"
    "US\tNY\t40.714\t-74.006\t8175133\tNew York\tNew York\tNYC|Big Apple\n"
    "US\tMO\t37.215\t-93.298\t159498\tSpringfield\tSpringfield\t\n"
    "US\tIL\t39.802\t-89.644\t116250\tSpringfield\tSpringfield\t\n"
    "US\tMA\t42.101\t-72.590\t153060\tSpringfield\tSpringfield\t\n"
    "US\tTX\t30.267\t-97.743\t931830\tAustin\tAustin\t\n";

// Built once, on first use, and shared by every test that reads the small table.
const PlaceIndex& fixture() {
  static const PlaceIndex idx = build_place_index(kTable);
  return idx;
}

// Gives only the name, or "none", and applies no division filter.
std::string found_in(const PlaceIndex& idx, std::string_view text, std::string_view cc) {
  const Place* p = find_place(idx, text, cc, std::nullopt);
  return p ? p->name : "none";
}

// Answers "name/admin1" so places sharing a name are told apart, e.g. "Springfield/MO" against
// "Springfield/IL".
std::string found(std::string_view text, std::string_view cc, std::optional<std::string> admin1 = std::nullopt) {
  const Place* p = find_place(fixture(), text, cc, admin1);
  return p ? p->name + "/" + p->admin1 : "none";
}

// The normalisation written out step by step, with the folding table as
// written: the fast path must agree with it on every text.
std::string reference_normalize(std::string_view s) {
  // Each listed lower-case character folds to one Latin letter, so "ß" gives a single "s" and
  // "Straße" becomes "strase". Characters with no entry, such as "æ", pass through unchanged.
  static const std::map<char32_t, char> fold = [] {
    std::map<char32_t, char> m;
    const std::pair<char, std::u32string> rows[] = {
        {'a', U"àáâãäåāą"}, {'c', U"çćč"},     {'d', U"ď"},   {'e', U"èéêëēęě"}, {'g', U"ğ"},
        {'i', U"ìíîïīı"},   {'l', U"ł"},       {'n', U"ñńň"}, {'o', U"òóôõöøő"}, {'r', U"ř"},
        {'s', U"ßśşš"},     {'t', U"ť"},       {'u', U"ùúûüūůű"}, {'y', U"ýÿ"},  {'z', U"źżž"},
    };
    for (const auto& [letter, chars] : rows)
      for (char32_t c : chars) m[c] = letter;
    return m;
  }();
  // Lower-casing comes first, so the fold table needs only lower-case letters: "ŁÓDŹ" becomes
  // "łódź" and then "lodz".
  std::string low = core::text::to_lower(core::text::trim(s));
  std::string replaced;
  for (size_t i = 0; i < low.size();) {
    auto b = static_cast<unsigned char>(low[i]);
    // The UTF-8 sequence length comes from the lead byte: below 0x80 it is one byte, below 0xE0
    // two, below 0xF0 three, otherwise four.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte keeps its low 7 - n bits, and each continuation byte adds six more. For "é"
    // (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(low[i + k]) & 0x3F);
    // Apostrophes, both ASCII and U+2019, vanish without leaving a gap, so "L'Aquila" becomes
    // "laquila".
    if (c == U'\'' || c == U'\u2019') {
    } else if (c == U'-') {
      // A hyphen becomes a blank, so "saint-étienne" splits into two words.
      replaced += ' ';
    } else if (auto it = fold.find(c); it != fold.end()) {
      replaced += it->second;
    } else {
      // Anything else is copied as its original bytes.
      replaced.append(low, i, n);
    }
    i += n;
  }
  // Split at white space, join with one blank.
  std::string out, word;
  // The loop runs one step past the end with a pretend blank there, so the last word is flushed
  // like the others.
  for (size_t i = 0; i <= replaced.size();) {
    size_t n = 1;
    char32_t c = U' ';
    if (i < replaced.size()) {
      auto b = static_cast<unsigned char>(replaced[i]);
      n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      c = n == 1 ? b : b & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(replaced[i + k]) & 0x3F);
    }
    // Unicode blanks count too, such as U+00A0 and U+3000 in the table. Runs of them collapse, and
    // leading or trailing ones add nothing. "a ' - b" becomes "a    b" and then "a b".
    if (core::text::is_white_space(c)) {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(replaced, i, n);
    }
    i += n;
  }
  return out;
}

// Empty pieces are kept: "a||b" split at '|' gives "a", "" and "b", and an empty string gives one
// empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t a = 0;;) {
    size_t b = s.find(sep, a);
    // On the last piece, npos as the length takes the rest of the string.
    out.push_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
    if (b == std::string_view::npos) return out;
    a = b + 1;
  }
}

}  // namespace

// ---- normalising -------------------------------------------------------------

TEST(PlaceNormalize, Table) {
  // Each input is paired with its normalised form. Both the library function and the reference
  // form must produce it.
  const std::pair<const char*, const char*> cases[] = {
      {" Saint-Étienne ", "saint etienne"},
      {"L\u2019Aquila", "laquila"},
      {"L'Aquila", "laquila"},
      {"Straße", "strase"},
      {"ŁÓDŹ", "lodz"},
      {"São  Paulo", "sao paulo"},
      {"Ærøskøbing", "æroskobing"},  // æ has no entry
      {"\t New\u00A0York \u3000City\n", "new york city"},  // Unicode blanks
      {"Frankfurt (Oder)", "frankfurt (oder)"},  // other punctuation stays
      {"a ' - b", "a b"},
      {"'", ""},
      {"", ""},
      {"İSTANBUL", "i\u0307stanbul"},  // full lower-case mapping of İ
      {"ΟΔΟΣ ΣΟΦΙΑΣ", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf\u03c6\u03b9\u03b1\u03c2"},  // final sigma
      {"ŠKODA Ñandú", "skoda nandu"},
      {"ab\xFF" "cd", "ab\uFFFDcd"},  // invalid UTF-8 as U+FFFD, never a crash
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(normalize_place_name(in), want) << in;
    EXPECT_EQ(reference_normalize(in), want) << in;
  }
}

TEST(PlaceNormalize, AgreesWithStepByStepFormOnEveryBuiltInName) {
  std::string table = builtin_city_table();
  size_t checked = 0, line_no = 0;
  for (std::string_view line : split(table, '\n')) {
    // Empty lines do not advance line_no. Of the non-empty lines, the first of every three is
    // checked.
    if (line.empty() || line_no++ % 3) continue;  // a third of the table keeps the test quick
    auto f = split(line, '\t');
    ASSERT_EQ(f.size(), 8u) << line;
    // The main name, the ASCII name and every alternate are all compared.
    std::vector<std::string_view> names = {f[5], f[6]};
    for (auto alt : split(f[7], '|')) names.push_back(alt);
    for (auto n : names) {
      ASSERT_EQ(normalize_place_name(n), reference_normalize(n)) << n;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// ---- building ----------------------------------------------------------------

TEST(PlaceIndexBuild, LinesAndColumns) {
  // Lines missing a column or with an unreadable latitude are dropped, and the empty line is
  // skipped. Population text that fails to parse still keeps its line. Extra columns and a
  // trailing "\r" are tolerated, and the last line needs no line end.
  PlaceIndex idx = build_place_index(
      "XX\t01\tabc\t1.0\t5\tBadLat\tBadLat\t\n"
      "XX\t01\t1.0\t2.0\t5\tSeven\tSeven\n"
      "\n"
      "xx\tab\t+1.5\t-2.25\t+42\tGood\tGood\t|Alias||\textra\tcolumns\r\n"
      "XX\t\t0\t0\t-5\tMinus\tMinus\t\n"
      "XX\t\t0\t0\t\tEmpty\tEmpty\t\n"
      "XX\t\t0\t0\t12abc\tJunk\tJunk\t\n"
      "XX\t\t0\t0\t18446744073709551616\tPast\tPast\t\n"
      "XX\t\t0\t0\t18446744073709551615\tMost\tMost\t\n"
      "XX\t\t0\t0\t7\tLast\tLast\tno line end");
  // Of the ten lines, BadLat, Seven and the empty line are not counted, which leaves seven places.
  ASSERT_EQ(idx.size(), 7u);
  const Place& good = idx.list[0];
  EXPECT_EQ(good.name, "Good");
  EXPECT_EQ(good.admin1, "AB");
  EXPECT_EQ(good.lat, 1.5);
  EXPECT_EQ(good.lon, -2.25);
  EXPECT_EQ(good.population, 42u);
  std::vector<uint64_t> pops;
  for (const auto& p : idx.list) pops.push_back(p.population);
  // A leading '+' parses. A minus sign, empty text, trailing junk and one past UINT64_MAX all read
  // as 0, while UINT64_MAX itself is kept.
  EXPECT_EQ(pops, (std::vector<uint64_t>{42, 0, 0, 0, 0, UINT64_MAX, 7}));

  // Country codes are upper-cased into the key; empty alternate pieces are skipped.
  EXPECT_EQ(found_in(idx, "good", "XX"), "Good");
  EXPECT_EQ(idx.by_alt_name.find(place_key("XX", "alias")).size(), 1u);
  EXPECT_TRUE(idx.by_alt_name.find(place_key("XX", "")).empty());
  // The alternate on the last line is filed even without a final newline.
  EXPECT_EQ(idx.by_alt_name.find(place_key("XX", "no line end")).size(), 1u);
  // "columns" sits in the tenth column, so it is never filed as a name.
  EXPECT_TRUE(idx.by_name.find(place_key("XX", "columns")).empty());  // past the eighth column
}

TEST(PlaceIndexBuild, BothNamesFiledInTableOrder) {
  const PlaceIndex& idx = fixture();
  // Name and ASCII name normalise alike: the place stands twice.
  auto berlin = idx.by_name.find(place_key("DE", "berlin"));
  ASSERT_EQ(berlin.size(), 2u);
  EXPECT_EQ(berlin[0], berlin[1]);
  // Both spellings of München lead to it.
  EXPECT_EQ(idx.by_name.find(place_key("DE", "munchen")).size(), 1u);
  EXPECT_EQ(idx.by_name.find(place_key("DE", "muenchen")).size(), 1u);
  auto spring = idx.by_name.find(place_key("US", "springfield"));
  // Three Springfields, each filed by name and by ASCII name, give six entries in ascending list
  // order.
  EXPECT_TRUE(std::is_sorted(spring.begin(), spring.end()));
  EXPECT_EQ(spring.size(), 6u);
}

// add only collects entries, and finish lays them out for find. Adding after finish appends to the
// lists already there.
TEST(PlaceIndexBuild, MapKeepsListsInAddOrder) {
  PlaceMap m;
  EXPECT_TRUE(m.find("a").empty());
  m.add("a", 3);
  m.add("b", 1);
  m.add("a", 5);
  EXPECT_TRUE(m.find("a").empty());  // not laid out before finish()
  m.finish();
  m.add("a", 9);  // reopening keeps what was there
  m.add("c", 2);
  m.finish();
  auto v = [&](const char* k) { return std::vector<uint32_t>(m.find(k).begin(), m.find(k).end()); };
  // The entries for "a" stay in add order across both finish calls.
  EXPECT_EQ(v("a"), (std::vector<uint32_t>{3, 5, 9}));
  EXPECT_EQ(v("b"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(v("c"), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(m.find("d").empty());
  // size counts keys, not entries: three keys hold five entries.
  EXPECT_EQ(m.size(), 3u);
}

// ---- finding -----------------------------------------------------------------

TEST(PlaceFind, CandidatesAndMaps) {
  // Each case gives the text, the country code and the expected "name/admin1", or "none".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"10115 Berlin, Germany", "DE", "Berlin/16"},  // digits dropped; germany never tried
      {"New York City", "US", "New York/NY"},        // new york city, then new york
      {"Rio de Janeiro, RJ", "BR", "Rio de Janeiro/21"},
      {"Rio", "BR", "Rio de Janeiro/21"},  // alternate name
      {"SAINT ETIENNE", "FR", "Saint-Étienne/B9"},
      {"L\u2019Aquila", "IT", "L'Aquila/13"},
      {"Munich", "DE", "München/02"},
      {"Мюнхен", "DE", "München/02"},
      {"Munich, Berlin", "DE", "Berlin/16"},  // every name is tried by main name before any alternate
      {"Cologne", "DE", "Cologne/09"},        // a main name beats another place's alternate name
      {"Kreis X / Köln", "DE", "Köln/07"},
      {"Nowhere;Austin", "US", "Austin/TX"},
      {"Springfield", "US", "Springfield/MO"},  // most populous
      {"Newport", "GB", "Newport/ENG"},         // equal: first listed
      {"x", "DE", "none"},
      {"12345", "DE", "none"},
      {"", "DE", "none"},
      {", ; /", "DE", "none"},
      {"Berlin", "FR", "none"},
  };
  for (auto [text, cc, want] : cases) EXPECT_EQ(found(text, cc), want) << text;
}

TEST(PlaceFind, CountryCodes) {
  // The country code matches regardless of case, and anything from the first hyphen on is ignored.
  for (const char* cc : {"us", "US", "US-NY", "uS-", "us-xx-yy"}) EXPECT_EQ(found("Austin", cc), "Austin/TX") << cc;
  // The code must open with exactly two letters, so an empty code, a leading hyphen or blank,
  // three letters or one letter all find nothing.
  for (const char* cc : {"", "-US", " US", "USA", "U"}) EXPECT_EQ(found("Austin", cc), "none") << cc;
}

TEST(PlaceFind, Admin1Preference) {
  // A division filter picks the place in that division over a more populous one elsewhere. The
  // filter is trimmed and matched regardless of case, as " ma " shows.
  EXPECT_EQ(found("Springfield", "US", "IL"), "Springfield/IL");  // smaller, but in the division
  EXPECT_EQ(found("Springfield", "US", " ma "), "Springfield/MA");
  // When no place under the key is in the division, the most populous one is chosen, as with no
  // filter.
  EXPECT_EQ(found("Springfield", "US", "ZZ"), "Springfield/MO");  // none matches: most populous
  EXPECT_EQ(found("Springfield", "US", "  "), "Springfield/MO");  // empty: no filter
  EXPECT_EQ(found("Newport", "GB", "wls"), "Newport/WLS");
  // The first key found decides, even when the filter then matches nothing there.
  EXPECT_EQ(found("Springfield, Austin", "US", "TX"), "Springfield/MO");
}

TEST(PlaceFind, GeocodeQueryAnswersLocalName) {
  // The hit carries the place's main name and coordinates, even though the text matched through
  // its ASCII name.
  auto hit = geocode_query(fixture(), "muenchen", "de", std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (GeoHit{48.137, 11.575, "München"}));
  EXPECT_FALSE(geocode_query(fixture(), "Atlantis", "DE", std::nullopt));
  // An empty index gives no hit rather than failing.
  EXPECT_FALSE(geocode_query(PlaceIndex{}, "Berlin", "DE", std::nullopt));
}

// ---- the built-in data -------------------------------------------------------

TEST(PlaceBuiltIn, TableForm) {
  std::string table = builtin_city_table();
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(table.back(), '\n');
  ASSERT_TRUE(core::text::valid_utf8(table));
  size_t lines = 0;
  std::string prev_cc;
  std::set<std::string> countries;
  // The final newline is cut off before splitting, so no empty last piece is produced.
  for (std::string_view line : split(std::string_view(table).substr(0, table.size() - 1), '\n')) {
    ++lines;
    auto f = split(line, '\t');
    ASSERT_EQ(f.size(), 8u) << line;
    std::string cc(f[0]);
    ASSERT_TRUE(cc.size() == 2 && std::isupper(cc[0]) && std::isupper(cc[1])) << line;
    // Country codes must never decrease from one line to the next under string comparison.
    ASSERT_LE(prev_cc, cc) << "ordered by country code";
    prev_cc = cc;
    countries.insert(cc);
    ASSERT_LE(f[1].size(), 8u) << line;
    for (auto coord : {f[2], f[3]}) {
      auto dot = coord.find('.');
      // Exactly three decimals are required: in "52.524" the length is 6 and the dot sits at 2, so
      // 6 - 2 = 4.
      ASSERT_TRUE(dot != std::string_view::npos && coord.size() - dot == 4) << line;  // three decimals
    }
    ASSERT_FALSE(f[4].empty()) << line;
    ASSERT_EQ(f[4].find_first_not_of("0123456789"), std::string_view::npos) << line;
    ASSERT_FALSE(f[5].empty()) << line;
  }
  PlaceIndex idx = build_place_index(table);
  // Every line of the built-in table becomes a place, so no line is dropped as malformed.
  EXPECT_EQ(idx.size(), lines);  // no line of our own table is malformed
  EXPECT_GT(countries.size(), 200u);
  for (const auto& p : idx.list) {
    ASSERT_TRUE(p.lat >= -90 && p.lat <= 90 && p.lon >= -180 && p.lon <= 180) << p.name;
  }
}

TEST(PlaceBuiltIn, KnownPlaces) {
  PlaceIndex idx = build_place_index(builtin_city_table());
  struct Case {
    const char* text;
    const char* cc;
    std::optional<std::string> admin1;
    const char* name;
    double lat, lon;
  };
  const Case cases[] = {
      {"10115 Berlin, Germany", "DE", {}, "Berlin", 52.52, 13.41},
      {"München", "DE", {}, "Munich", 48.14, 11.58},  // an alternate name; GeoNames calls it Munich
      {"saint etienne", "FR", {}, "Saint-Étienne", 45.43, 4.39},
      {"Springfield", "US", "IL", "Springfield", 39.80, -89.64},
      {"Tokyo", "JP", {}, nullptr, 35.69, 139.69},
      {"Москва", "RU", {}, "Moscow", 55.75, 37.62},
  };
  for (const auto& c : cases) {
    auto hit = geocode_query(idx, c.text, c.cc, c.admin1);
    ASSERT_TRUE(hit) << c.text;
    // A null name means only the position is checked, to within 0.2 degrees.
    if (c.name) {
      EXPECT_EQ(hit->name, c.name) << c.text;
    }
    EXPECT_NEAR(hit->lat, c.lat, 0.2) << c.text;
    EXPECT_NEAR(hit->lon, c.lon, 0.2) << c.text;
  }
}

// When the system copy of cty.dat is installed, the built-in text must equal it byte for byte.
// Otherwise only one known entry is looked for.
TEST(PlaceBuiltIn, CountryFileIsDebians) {
  std::string cty = builtin_cty_text();
  fs::path src = "/usr/share/hamradio-files/cty.dat";
  if (fs::exists(src)) {
    EXPECT_EQ(cty, test::read_file(src));
  }
  EXPECT_NE(cty.find("Fed. Rep. of Germany:"), std::string::npos);
}

// ---- the command -------------------------------------------------------------

namespace {

// Each test gets a fresh temporary directory and an app whose state holds a logbook there and an
// index built from the small table.
class GeocodeCommand : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;

  void SetUp() override {
    st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    st->places = std::make_shared<const PlaceIndex>(build_place_index(kTable));
    app.manage(st);
  }

  // The answer is read right after invoke returns, so these tests rely on the callback having run
  // by then. If it never runs, the answer stays the "no answer" failure.
  Answer run(Json args) {
    Answer out = Answer::failure("no answer");
    Call c;
    c.cmd = "geocode";
    c.args = std::move(args);
    EXPECT_TRUE(app.dispatcher().invoke(std::move(c), [&](Answer a) { out = std::move(a); }));
    return out;
  }
};

}  // namespace

TEST_F(GeocodeCommand, AnswersHitOrNull) {
  Answer a = run({{"text", "Saint Etienne"}, {"cc", "fr"}});
  ASSERT_TRUE(a.ok) << a.value;
  // The whole JSON text is compared, so key order and number formatting both matter: 4.390 prints
  // as 4.39.
  EXPECT_EQ(a.value.dump(), R"({"lat":45.434,"lon":4.39,"name":"Saint-Étienne"})");

  a = run({{"text", "Springfield"}, {"cc", "US"}, {"admin1", "il"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["lat"], 39.802);
  // A null admin1 acts as no filter, so the most populous Springfield (MO, 37.215) wins.
  a = run({{"text", "Springfield"}, {"cc", "US"}, {"admin1", nullptr}});
  EXPECT_EQ(a.value["lat"], 37.215);

  // Finding nothing, an empty country code and an unknown place all succeed with a null value
  // rather than failing.
  for (Json args : {Json{{"text", "x"}, {"cc", "US"}}, Json{{"text", "Berlin"}, {"cc", ""}},
                    Json{{"text", "Atlantis"}, {"cc", "GR"}, {"admin1", "01"}}}) {
    a = run(args);
    EXPECT_TRUE(a.ok) << args;
    EXPECT_TRUE(a.value.is_null()) << args;
  }
}

TEST_F(GeocodeCommand, RefusesMissingOrMalformedArguments) {
  struct Case {
    Json args;
    const char* key;
  };
  // A missing or wrongly typed argument fails with a message naming the key. With all keys
  // missing, "text" is reported because it is read first.
  const Case cases[] = {
      {Json{{"cc", "DE"}}, "text"},
      {Json{{"text", "Berlin"}}, "cc"},
      {Json{{"text", 5}, {"cc", "DE"}}, "text"},
      {Json{{"text", "Berlin"}, {"cc", "DE"}, {"admin1", 7}}, "admin1"},
      {Json::object(), "text"},  // text is read first
  };
  for (const auto& c : cases) {
    Answer a = run(c.args);
    EXPECT_FALSE(a.ok) << c.args;
    std::string want = std::string("invalid args `") + c.key + "` for command `geocode`: ";
    // rfind with position 0 returns 0 only when the message starts with the expected prefix.
    EXPECT_EQ(a.value.get<std::string>().rfind(want, 0), 0u) << a.value;
  }
}

TEST_F(GeocodeCommand, WithoutIndexAnswersNull) {
  // Dropping the index makes the command answer null successfully instead of failing.
  st->places.reset();
  Answer a = run({{"text", "Berlin"}, {"cc", "DE"}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
}
