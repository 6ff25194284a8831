#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "logbook/cty.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;

namespace {

const std::filesystem::path kDebianCty = "/usr/share/hamradio-files/cty.dat";

const CtyTable& debian() {
  static const CtyTable t = parse_cty_dat(test::read_file(kDebianCty));
  return t;
}

std::string entity_of(const CtyTable& t, std::string_view call) {
  auto m = lookup_call(t, call);
  return m ? m->entity : "<none>";
}

// Small table where every portable-call rule shows in the matched key.
const char* kPortable =
    "Home:        14: 28: EU: 51.00: -10.00: -1.0: DL:\n"
    "    D,DL;\n"
    "Canary:      33: 36: AF: 28.32:  15.85:  0.0: EA8:\n"
    "    EA8,=DL1XYZ/P;\n"
    "Hawaii:      31: 61: OC: 21.12: 157.48: 10.0: KH6:\n"
    "    KH6,=DL2ZZZ;\n"
    "Ones:         1:  1: NA:  0.00:   0.00:  0.0: 1:\n"
    "    1;\n";

}  // namespace

TEST(CtyDebian, ResolvesCommonCalls) {
  const CtyTable& t = debian();
  ASSERT_GT(t.entity_count(), 0u);
  for (const auto& e : t.entities) EXPECT_EQ(e.primary_prefix.find('*'), std::string::npos) << e.name;

  auto m = lookup_call(t, " dl1abc ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entity, "Fed. Rep. of Germany");
  EXPECT_EQ(m->primary_prefix, "DL");
  EXPECT_EQ(m->cqz, 14);
  EXPECT_EQ(m->ituz, 28);
  EXPECT_EQ(m->cont, "EU");
  EXPECT_DOUBLE_EQ(m->lat, 51.0);
  EXPECT_DOUBLE_EQ(m->lon, 10.0);  // file writes -10.00, west positive
  EXPECT_EQ(m->matched_prefix, "DL");

  EXPECT_EQ(entity_of(t, "EA8/DL1ABC"), "Canary Islands");
  EXPECT_EQ(entity_of(t, "KH6/DL1ABC/P"), "Hawaii");
  EXPECT_EQ(entity_of(t, "G4ABC/M"), "England");
  EXPECT_EQ(entity_of(t, "DL1ABC-9"), "<none>");
}

TEST(CtyDebian, ExactCallsWinOverPrefixRules) {
  const CtyTable& t = debian();
  // Without the exact entry the rules would pick 9M2 (West Malaysia).
  auto m = lookup_call(t, "9m2/pg5m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entity, "Spratly Islands");
  EXPECT_EQ(m->matched_prefix, "9M2/PG5M");
  EXPECT_EQ(entity_of(t, "9M2/PG5A"), "West Malaysia");

  // An exact call with its own zone.
  auto mm = lookup_call(t, "N2NL/MM");
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->entity, "United States of America");
  EXPECT_EQ(mm->cqz, 7);
  EXPECT_EQ(mm->matched_prefix, "N2NL/MM");

  // Listed under two entities: the later record wins.
  EXPECT_EQ(entity_of(t, "4U1VIC"), "Austria");
}

TEST(CtyParse, HeaderFields) {
  CtyTable t = parse_cty_dat(
      "First:  +5: 5x: EU : 10.5 : -12.50 : 1.0 : **AB :\n AB, ;\n"
      "Short: 1: 2: EU: 1: 2: 3: XX;\n"  // eight pieces: skipped
      "Bad:  300: -1: AS: north: west: 0: CD: CD;\n"
      "Last: 3: 4: OC: -1: +2: 0: EF: EF");  // no closing ";"
  ASSERT_EQ(t.entity_count(), 3u);
  const auto& a = t.entities[0];
  EXPECT_EQ(a.name, "First");
  EXPECT_EQ(a.cqz, 5);
  EXPECT_EQ(a.ituz, 0);
  EXPECT_EQ(a.cont, "EU");
  EXPECT_DOUBLE_EQ(a.lat, 10.5);
  EXPECT_DOUBLE_EQ(a.lon, 12.5);
  EXPECT_EQ(a.primary_prefix, "AB");
  const auto& b = t.entities[1];
  EXPECT_EQ(b.cqz, 0);
  EXPECT_EQ(b.ituz, 0);
  EXPECT_EQ(b.lat, 0.0);
  EXPECT_EQ(b.lon, 0.0);
  EXPECT_FALSE(std::signbit(b.lon));
  EXPECT_DOUBLE_EQ(t.entities[2].lon, -2.0);
  EXPECT_EQ(entity_of(t, "EF1A"), "Last");
  EXPECT_EQ(entity_of(t, "XX1A"), "<none>");
  EXPECT_EQ(t.prefixes.size(), 3u);  // AB, CD, EF: the blank item is no prefix
}

TEST(CtyParse, OverrideSyntax) {
  struct Case {
    const char* item;
    const char* key;
    bool exact;
    std::optional<uint8_t> cqz, ituz;
    std::optional<double> lat, lon;
    std::optional<std::string> cont;
  };
  const Case cases[] = {
      {"KG4(8)[11]<19.9/75.2>", "KG4", false, 8, 11, 19.9, -75.2, {}},
      {"kg4{na}", "KG4", false, {}, {}, {}, {}, "na"},  // key upper-cased, content as written
      {"=W1AW/KG4(5)", "W1AW/KG4", true, 5, {}, {}, {}, {}},
      {"AB~-5.0~(3)", "AB", false, 3, {}, {}, {}, {}},  // UTC offset read past
      {"AB(3)(4)", "AB", false, 4, {}, {}, {}, {}},     // the later one counts
      {"AB(+7)[x]", "AB", false, 7, {}, {}, {}, {}},    // unparsable override: none
      {"AB(256)", "AB", false, {}, {}, {}, {}, {}},
      {"A(1)B", "AB", false, 1, {}, {}, {}, {}},        // key characters around an override
      {"AB<12.5>", "AB", false, {}, {}, 12.5, {}, {}},  // no "/": latitude only
      {"AB<x/-3/9>", "AB", false, {}, {}, {}, 3.0, {}},
      {"AB< 1/2>", "AB", false, {}, {}, {}, -2.0, {}},  // content is not trimmed
      {"AB(5", "AB", false, 5, {}, {}, {}, {}},         // missing closer: to the end
      {"AB{EU", "AB", false, {}, {}, {}, {}, "EU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    CtyTable t = parse_cty_dat(std::string("E: 1: 2: EU: 0: 0: 0: E: ") + c.item + ";");
    const auto& map = c.exact ? t.exact_calls : t.prefixes;
    ASSERT_EQ(map.size(), 1u);
    auto it = map.find(std::string(c.key));
    ASSERT_NE(it, map.end());
    const CtyPrefixEntry& e = it->second;
    EXPECT_EQ(e.cqz, c.cqz);
    EXPECT_EQ(e.ituz, c.ituz);
    EXPECT_EQ(e.lat, c.lat);
    EXPECT_EQ(e.lon, c.lon);
    EXPECT_EQ(e.cont, c.cont);
  }
}

TEST(CtyParse, OverridesShapeTheMatchAndLaterEntriesWin) {
  CtyTable t = parse_cty_dat(
      "Cuba: 8: 11: NA: 21.5: 80.0: 5.0: CO: CO,KG4(8)[11]<19.9/75.2>{SA};\n"
      "Guantanamo Bay: 8: 11: NA: 20.0: 75.0: 5.0: *KG4: KG4;\n");
  auto m = lookup_call(t, "KG4AB");
  ASSERT_TRUE(m);
  // The later record took the key with none of the earlier overrides.
  EXPECT_EQ(m->entity, "Guantanamo Bay");
  EXPECT_EQ(m->primary_prefix, "KG4");
  EXPECT_EQ(m->cont, "NA");
  EXPECT_DOUBLE_EQ(m->lon, -75.0);

  CtyTable u = parse_cty_dat("Cuba: 8: 11: NA: 21.5: 80.0: 5.0: CO: CO,KG4(9)[12]<19.9/75.2>{SA};");
  auto n = lookup_call(u, "kg4ab");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->entity, "Cuba");
  EXPECT_EQ(n->cqz, 9);
  EXPECT_EQ(n->ituz, 12);
  EXPECT_EQ(n->cont, "SA");
  EXPECT_DOUBLE_EQ(n->lat, 19.9);
  EXPECT_DOUBLE_EQ(n->lon, -75.2);
  EXPECT_EQ(n->matched_prefix, "KG4");
  auto plain = lookup_call(u, "CO2AB");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cqz, 8);
  EXPECT_DOUBLE_EQ(plain->lon, -80.0);

  EXPECT_EQ(to_json(*n).dump(),
            R"({"entity":"Cuba","primary_prefix":"CO","cqz":9,"ituz":12,"cont":"SA","lat":19.9,"lon":-75.2,)"
            R"("matched_prefix":"KG4"})");
  EXPECT_TRUE(to_json(std::optional<CtyMatch>{}).is_null());
}

TEST(CtyParse, NeverFailsOnRubbish) {
  for (const char* text : {"", ";;;", ":::::::::", "\xff\xfe:1:2", "a:b:c:d:e:f:g:h:(((,<<<,~~,=,{"}) {
    CtyTable t = parse_cty_dat(text);
    EXPECT_EQ(lookup_call(t, "DL1ABC"), std::nullopt);
  }
}

TEST(CtyLookup, PortableCallRules) {
  CtyTable t = parse_cty_dat(kPortable);
  struct Case {
    const char* call;
    const char* entity;  // nullptr: none
    const char* matched;
  };
  const Case cases[] = {
      {"dl1abc ", "Home", "DL"},           // trimmed, upper-cased, longest prefix
      {"D1ABC", "Home", "D"},
      {"DL1ABC-9", nullptr, nullptr},      // SSID form
      {"DL1 ABC", nullptr, nullptr},
      {"DL1ABC.", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"XYZ", nullptr, nullptr},
      {"DL1ABC/P", "Home", "DL"},
      {"DL1ABC/M", "Home", "DL"},
      {"DL1ABC/A", "Home", "DL"},
      {"DL1ABC/B", "Home", "DL"},
      {"DL1ABC/R", "Home", "DL"},
      {"DL1ABC/MM", "Home", "DL"},
      {"DL1ABC/AM", "Home", "DL"},
      {"DL1ABC/LH", "Home", "DL"},
      {"DL1ABC/QRP", "Home", "DL"},
      {"DL1ABC/7", "Home", "DL"},
      {"DL1ABC/", "Home", "DL"},
      {"P/DL1ABC", "Home", "DL"},
      {"EA8/DL1ABC", "Canary", "EA8"},     // prefix before the home call
      {"DL1ABC/EA8", "Canary", "EA8"},     // ... or after it
      {"KH6/DL1ABC/P", "Hawaii", "KH6"},
      {"EA8/KH6", "Canary", "EA8"},        // equal lengths: the first part
      {"KH6/EA8", "Hawaii", "KH6"},
      {"EA8ABCD/DL1ABC", "Canary", "EA8"}, // shortest is five or more: the first part
      {"DL1ABC/10", "Ones", "1"},          // two digits are a candidate
      {"dl1xyz/p", "Canary", "DL1XYZ/P"},  // exact call with "/" beats the rules
      {"DL2ZZZ/P", "Hawaii", "DL2ZZZ"},    // exact entry for the base call
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto m = lookup_call(t, c.call);
    if (!c.entity) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entity, c.entity);
    EXPECT_EQ(m->matched_prefix, c.matched);
  }
}

TEST(CtyLookup, CallParts) {
  for (const char* p : {"", "P", "M", "A", "B", "R", "0", "5", "9", "MM", "AM", "LH", "QRP"})
    EXPECT_FALSE(is_call_part(p)) << p;
  for (const char* p : {"Q", "X", "10", "MMM", "QRPP", "EA8", "DL1ABC", "LHA"}) EXPECT_TRUE(is_call_part(p)) << p;
}
