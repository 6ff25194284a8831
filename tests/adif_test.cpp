/*
 * Tests the ADIF reader, the mapping of a read record to a Qso, and the writer. Most tests feed
 * inline documents through a table of cases and name each failing case by its text. The later
 * tests send a log through the writer and back through the reader, read a fixture log, and, when a
 * pyqso package and /usr/bin/python3 are present, use pyqso as the other side in both directions.
 * The helpers one and with read and map a single record, and base gives a Qso for the writer
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "core/json.hpp"
#include "logbook/adif.hpp"
#include "peers.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

// Parses the text and expects exactly one record. With any other count it records a failure that
// carries the document and answers nothing instead of indexing. A single record can still map to
// nothing when a required field is missing.
std::optional<Qso> one(std::string_view doc) {
  auto recs = parse_adif(doc);
  EXPECT_EQ(recs.size(), 1u) << doc;
  if (recs.size() != 1) return std::nullopt;
  return adif_record_to_qso(recs[0]);
}

// The smallest record that maps, followed by the fields under test.
Qso with(std::string_view fields) {
  // CALL and QSO_DATE are the two fields that RequiredFields shows a record needs to map. The
  // fields under test come after them and before EOR, so a CALL among them replaces the one here,
  // because the later value wins. When mapping fails, value_or hands back an empty Qso, so the
  // caller's checks fail with a message rather than crash.
  auto q = one("<CALL:4>K1AB<QSO_DATE:8>20240102" + std::string(fields) + "<EOR>");
  EXPECT_TRUE(q.has_value()) << fields;
  return q.value_or(Qso{});
}

// Built directly rather than read, so the writer tests start from known values. Every expected
// record begins with these fields in the order CALL, QSO_DATE, TIME_ON, and MODE follows after any
// band or frequency.
Qso base() {
  Qso q;
  q.qso_date = "20240102";
  q.time_on = "123400";
  q.call = "DL1AB";
  q.mode = "FT8";
  return q;
}

}  // namespace

// ---- reading -----------------------------------------------------------------

TEST(AdifParse, Documents) {
  // want lists the records in order, and each record is given as name and value pairs. An empty
  // list means the document yields no record at all.
  struct Case {
    const char* what;
    std::string doc;
    std::vector<AdifRecord> want;
  };
  // The cases check the following. A header's fields up to EOH are dropped, even in lower case.
  // Tag names of any case come out upper case. Lengths count bytes, so "abé" has length 4. A
  // length that does not read, such as "x3", "-1" or a number too big for any integer, counts as
  // zero: the field is empty and the characters after it are skipped as text between fields.
  const Case cases[] = {
      {"header in lower case", "junk <call:2>XX <eoh>\n<call:6>ab1cde<eor>", {{{"CALL", "ab1cde"}}}},
      {"no header", "<call:3>K1A<eor>", {{{"CALL", "K1A"}}}},
      {"tag case and text between fields", "<Call:3>K1A junk\r\n <Eor> <CALL:3>K2B<EoR>",
       {{{"CALL", "K1A"}}, {{"CALL", "K2B"}}}},
      {"bytes, not characters", "<NAME:4>abé<EOR>", {{{"NAME", "abé"}}}},
      // The cut falls inside é and three characters do not end at a tag either: the value stops
      // before é; its second byte and the c are skipped as text.
      {"cut inside a character", "<NAME:3>abéc<QTH:1>x<EOR>", {{{"NAME", "ab"}, {"QTH", "x"}}}},
      {"cut inside a four-byte character", "<A:2>x\xF0\x9F\x93\xBBy<EOR>", {{{"A", "x"}}}},
      {"length past the end", "<COMMENT:50>short", {{{"COMMENT", "short"}}}},
      {"text truncated inside a character", "<A:9>ab\xC3", {{{"A", "ab"}}}},
      {"type indicator", "<QSO_DATE:8:D>20240102<EOR>", {{{"QSO_DATE", "20240102"}}}},
      {"length with blanks and plus", "<A: +3 >abc<EOR>", {{{"A", "abc"}}}},
      {"unreadable length is zero", "<A:x3>abc<B:-1>de<C:99999999999999999999999>f<EOR>",
       {{{"A", ""}, {"B", ""}, {"C", ""}}}},
      {"value may hold brackets", "<COMMENT:8><b>x</b><EOR>", {{{"COMMENT", "<b>x</b>"}}}},
      {"later value wins", "<CALL:1>A<CALL:1>B<EOR>", {{{"CALL", "B"}}}},
      {"record without fields", "<EOR><EOR><CALL:1>A<EOR><EOR>", {{{"CALL", "A"}}}},
      {"field without length after the last EOR", "<CALL:1>A<EOR><APP_X>", {{{"CALL", "A"}}, {{"APP_X", ""}}}},
      {"empty name is skipped, its data read as text", "<:3>abc<CALL:1>A<EOR>", {{{"CALL", "A"}}}},
      {"no closing bracket ends reading", "<CALL:1>A<EOR><CALL:1>B<EOR><CALL:1", {{{"CALL", "A"}}, {{"CALL", "B"}}}},
      {"last record without EOR", "<CALL:1>A<EOR><CALL:1>B", {{{"CALL", "A"}}, {{"CALL", "B"}}}},
      {"names in full upper case", "<straße:2>ab<EOR>", {{{"STRASSE", "ab"}}}},
      {"values not trimmed", "<NAME:5> Al  <EOR>", {{{"NAME", " Al  "}}}},
      {"no tags at all", "just text, no fields\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adif(c.doc), c.want) << c.what;
}

// Lengths written in characters by other programs.
TEST(AdifParse, CharacterLengths) {
  // Each case is meant to be read with a length counted in characters. The byte reading of such a
  // length stops inside the word, for example at 6 of the 12 bytes of Москва. The character
  // reading is taken only when it ends exactly where a tag, a blank or the end of the text begins.
  struct Case {
    const char* what;
    std::string doc;
    std::vector<AdifRecord> want;
  };
  // Compare "bytes split a character" with "cut inside a character" in Documents. Here three
  // characters "abé" end right at the next tag, so they are taken. There "abéc" leaves the c
  // behind, so the byte reading "ab" stands. München is 8 bytes, so with NAME:8 the byte and
  // character readings agree.
  const Case cases[] = {
      {"bytes leave text before the next tag", "<QTH:6>Москва<NAME:7>München<EOR>",
       {{{"QTH", "Москва"}, {"NAME", "München"}}}},
      {"bytes split a character", "<NAME:3>abé<QTH:1>x<EOR>", {{{"NAME", "abé"}, {"QTH", "x"}}}},
      {"four-byte character", "<A:2>x\xF0\x9F\x93\xBB <EOR>", {{{"A", "x\xF0\x9F\x93\xBB"}}}},
      {"up to a blank or the end", "<QTH:6>Москва \n<NAME:2>Jü", {{{"QTH", "Москва"}, {"NAME", "Jü"}}}},
      {"byte lengths stay bytes", "<QTH:12>Москва<NAME:8>München <EOR>", {{{"QTH", "Москва"}, {"NAME", "München"}}}},
      {"a value that holds a tag", "<COMMENT:11>ü <b>x</b><EOR>", {{{"COMMENT", "ü <b>x</b>"}}}},
      // The character reading would end inside other text: the byte reading stands.
      {"character reading ends in text", "<NAME:5>Jürgen<EOR>", {{{"NAME", "Jürg"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adif(c.doc), c.want) << c.what;
}

// ---- mapping -----------------------------------------------------------------

TEST(AdifMap, RequiredFields) {
  // Only whether the record maps is checked. Each document must still parse to exactly one record,
  // and the ASSERT stops the test otherwise.
  struct Case {
    const char* doc;
    bool maps;
  };
  // The first case shows that a lower-case call still maps. The blank cases show that a value is
  // trimmed before it is tested as present. The field without a length parses to one record that
  // has no CALL, so it does not map.
  const Case cases[] = {
      {"<CALL:4>k1ab<QSO_DATE:8>20240102<EOR>", true},
      {"<QSO_DATE:8>20240102<EOR>", false},
      {"<CALL:4>K1AB<EOR>", false},
      {"<CALL:3>   <QSO_DATE:8>20240102<EOR>", false},  // blank after trimming
      {"<CALL:4>K1AB<QSO_DATE:2> \t<EOR>", false},
      {"<APP_X>", false},
  };
  for (const auto& c : cases) {
    auto recs = parse_adif(c.doc);
    ASSERT_EQ(recs.size(), 1u) << c.doc;
    EXPECT_EQ(adif_record_to_qso(recs[0]).has_value(), c.maps) << c.doc;
  }
}

// Only the four fields below are set, so the test shows that a missing TIME_ON becomes "000000"
// and a missing MODE becomes "SSB".
TEST(AdifMap, MinimalRecordDefaults) {
  Qso q = with("");
  Qso want;
  want.call = "K1AB";
  want.qso_date = "20240102";
  want.time_on = "000000";
  want.mode = "SSB";
  EXPECT_EQ(q, want);  // no id, band empty, every optional absent
}

TEST(AdifMap, FieldConversions) {
  EXPECT_EQ(with("").call, "K1AB");
  // Both the tag names and the call are in lower case here; the call comes out upper case.
  EXPECT_EQ(one("<call:6>ab1cde<qso_date:8>20240102<eor>")->call, "AB1CDE");
  // The date is trimmed but its form is not checked: "2024-1-2" passes as it stands.
  EXPECT_EQ(one("<CALL:9> dl1ab/p <QSO_DATE:10> 2024-1-2 <EOR>")->qso_date, "2024-1-2");  // not checked

  // Four digits get "00" seconds appended, six stay as they are, two are left alone, and blanks
  // around the value are trimmed before padding. The tag length is taken from the input's byte
  // count.
  for (auto [in, want] : {std::pair{"1234", "123400"}, {"123456", "123456"}, {"12", "12"}, {" 0915 ", "091500"}})
    EXPECT_EQ(with(std::string("<TIME_ON:") + std::to_string(strlen(in)) + ">" + in).time_on, want) << in;

  // The case rules differ by field. BAND is lowered; MODE, GRIDSQUARE and PROP_MODE are raised;
  // MY_GRIDSQUARE keeps the case it was written in.
  Qso q = with("<BAND:3>20M<MODE:3>ft8<GRIDSQUARE:6>jo62qm<MY_GRIDSQUARE:6>jo62qm<PROP_MODE:3>sat");
  EXPECT_EQ(q.band, "20m");
  EXPECT_EQ(q.mode, "FT8");
  EXPECT_EQ(q.gridsquare, "JO62QM");
  EXPECT_EQ(q.my_gridsquare, "jo62qm");  // as written
  EXPECT_EQ(q.prop_mode, "SAT");

  // Band from the frequency only when BAND is missing.
  EXPECT_EQ(with("<FREQ:6>14.074").band, "20m");
  EXPECT_EQ(with("<FREQ:4>27.5").band, "");
  EXPECT_EQ(with("<FREQ:6>14.074<BAND:3>40M").band, "40m");
  EXPECT_EQ(with("<FREQ:7>14074.0").band, "");  // kHz is no band

  // These text fields keep their case: CONT "eu" and QSL_SENT "y" come out as written.
  Qso t = with("<SUBMODE:3>FT4<RST_SENT:3>-10<RST_RCVD:3>+03<NAME:5>Jürg<QTH:6>Berlin<COUNTRY:7>Germany"
               "<CONT:2>eu<QSL_SENT:1>y<QSL_RCVD:1>N");
  EXPECT_EQ(t.submode, "FT4");
  EXPECT_EQ(t.rst_sent, "-10");
  EXPECT_EQ(t.rst_rcvd, "+03");
  EXPECT_EQ(t.name, "Jürg");
  EXPECT_EQ(t.qth, "Berlin");
  EXPECT_EQ(t.country, "Germany");
  EXPECT_EQ(t.cont, "eu");
  EXPECT_EQ(t.qsl_sent, "y");
  EXPECT_EQ(t.qsl_rcvd, "N");
}

// NOTES stands in for COMMENT, and OPERATOR for STATION_CALLSIGN, only when the proper field is
// missing or blank.
TEST(AdifMap, FallbackFields) {
  EXPECT_EQ(with("<NOTES:1>n").comment, "n");
  EXPECT_EQ(with("<NOTES:1>n<COMMENT:1>c").comment, "c");
  EXPECT_EQ(with("<NOTES:1>n<COMMENT:1> ").comment, "n");  // a blank COMMENT counts as missing
  EXPECT_EQ(with("<OPERATOR:4>DL2X").station_callsign, "DL2X");
  EXPECT_EQ(with("<OPERATOR:4>DL2X<STATION_CALLSIGN:4>DK0Y").station_callsign, "DK0Y");
}

// FREQ and TX_PWR read as decimals, while CQZ and ITUZ read as integers, which turns down
// fractions and exponents. All four reject units, commas, doubled signs, nan, inf, and values that
// overflow to infinity such as 1e999. A 20-digit integer fits a double but not an int64.
TEST(AdifMap, Numbers) {
  struct Case {
    const char* value;
    std::optional<double> dec;
    std::optional<int64_t> integer;
  };
  const Case cases[] = {
      {"14", 14.0, 14},       {"+5", 5.0, 5},          {"-3", -3.0, -3},     {" 7 ", 7.0, 7},
      {"14.074", 14.074, {}}, {"1e3", 1000.0, {}},     {"abc", {}, {}},      {"14,074", {}, {}},
      {"5 W", {}, {}},        {"+-5", {}, {}},         {"nan", {}, {}},      {"inf", {}, {}},
      {"1e999", {}, {}},      {"99999999999999999999", 1e20, {}},
  };
  for (const auto& c : cases) {
    // The one value goes into all four fields. len is its byte count, so each tag length matches
    // the value.
    std::string v = c.value;
    std::string len = std::to_string(v.size());
    Qso q = with("<FREQ:" + len + ">" + v + "<TX_PWR:" + len + ">" + v + "<CQZ:" + len + ">" + v + "<ITUZ:" + len +
                 ">" + v);
    EXPECT_EQ(q.freq, c.dec) << v;
    EXPECT_EQ(q.tx_pwr, c.dec) << v;
    EXPECT_EQ(q.cqz, c.integer) << v;
    EXPECT_EQ(q.ituz, c.integer) << v;
  }
}

// Hemisphere letter, degrees, then minutes: "N040 26.767" is 40 + 26.767/60, about 40.446117. S
// and W negate the result, the letter's case is ignored, and a plain decimal is also accepted. An
// unknown letter, as in "X010 30", reads as positive. A missing or unreadable number gives
// nothing.
TEST(AdifMap, Coordinates) {
  struct Case {
    const char* value;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"N040 26.767", 40.446117}, {"s033 52", -33.866667}, {"-33.5", -33.5},       {"N40", 40.0},
      {"W073 58.500", -73.975},   {"E000 30.000", 0.5},    {"X010 30", 10.5},      {"N 40 30", 40.5},
      {"S", std::nullopt},        {"Nabc 10", std::nullopt}, {"N40 xx", std::nullopt}, {"nan", std::nullopt},
      {"Ninf", std::nullopt},     {"12.5", 12.5},
  };
  for (const auto& c : cases) {
    std::string v = c.value;
    // The same text goes into LAT and LON, which shows that either field takes any hemisphere
    // letter.
    Qso q = with("<LAT:" + std::to_string(v.size()) + ">" + v + "<LON:" + std::to_string(v.size()) + ">" + v);
    // ASSERT so that the dereferences below only run when the test expects a value.
    ASSERT_EQ(q.lat.has_value(), c.want.has_value()) << v;
    EXPECT_EQ(q.lon.has_value(), c.want.has_value()) << v;
    if (c.want) {
      EXPECT_NEAR(*q.lat, *c.want, 1e-6) << v;
      EXPECT_NEAR(*q.lon, *c.want, 1e-6) << v;
    }
  }
}

TEST(AdifMap, TextsAreTrimmedAndValidUtf8) {
  // Both lengths cover trailing blanks; the \n after the name's tab lies past its 8 bytes and is
  // skipped as text.
  Qso q = with("<NAME:8>\xC2\xA0 Ann \t\n<QTH:4>a\xFF" "b ");
  EXPECT_EQ(q.name, "Ann");  // Unicode white space (no-break space) trimmed too
  EXPECT_EQ(q.qth, "a\xEF\xBF\xBD" "b");  // an invalid byte becomes U+FFFD
  // Checks that the mapped texts can be turned into JSON without throwing.
  EXPECT_NO_THROW(qso_to_json(q).dump());
}

// Fields with no column of their own are kept with upper-case names, verbatim values, and in name
// order. This includes numbers that did not read, such as FREQ "abc". EMAIL with length 0 carries
// nothing and is dropped. NOTES and OPERATOR are kept even though COMMENT and STATION_CALLSIGN
// won.
TEST(AdifMap, FieldsWithoutAColumnAreKept) {
  Qso q = with("<STATE:2>MA<app_x_y:3>a b<FREQ:3>abc<CQZ:1>x<LAT:3>N?x<NOTES:5>notes<COMMENT:1>c<OPERATOR:4>DL2X"
               "<STATION_CALLSIGN:4>DK0Y<EMAIL:0><SRX:3>001<TIME_OFF:6>123500<NAME:5>Björn");
  EXPECT_EQ(q.comment, "c");
  EXPECT_EQ(q.station_callsign, "DK0Y");
  EXPECT_EQ(q.name, "Björn");
  EXPECT_FALSE(q.freq);
  // Verbatim, by name; a number that does not read stays too. Empty values carry nothing.
  EXPECT_EQ(q.adif_extra,
            "<APP_X_Y:3>a b<CQZ:1>x<FREQ:3>abc<LAT:3>N?x<NOTES:5>notes<OPERATOR:4>DL2X<SRX:3>001<STATE:2>MA"
            "<TIME_OFF:6>123500");
  EXPECT_EQ(q.adif_from, "");
  // Fallbacks that were used stay too, and say what they stand in for.
  Qso borrowed = with("<NOTES:3> n\n<OPERATOR:4>DL2X");
  EXPECT_EQ(borrowed.comment, "n");
  EXPECT_EQ(borrowed.station_callsign, "DL2X");
  EXPECT_EQ(borrowed.adif_extra, "<NOTES:3> n\n<OPERATOR:4>DL2X");
  EXPECT_EQ(borrowed.adif_from, "NOTES OPERATOR");
  EXPECT_EQ(with("").adif_extra, "");
}

// The name pattern cycles a to z: field 4999 holds 'a' + 4999 % 26, which is 7, so the value is
// "h".
TEST(AdifParse, AWideRecordKeepsEveryFieldAndTheLaterValue) {
  // Far past the names compared in place: each name once, the later value wins.
  std::string doc = "<CALL:4>K1AB<QSO_DATE:8>20240102";
  constexpr int kFields = 5000;
  for (int i = 0; i < kFields; ++i) doc += "<APP_X_" + std::to_string(i) + ":1>" + std::string(1, char('a' + i % 26));
  doc += "<app_x_3:5>later<APP_X_4000:3>end<Call:4>K2AB<EOR>";
  auto recs = parse_adif(doc);
  ASSERT_EQ(recs.size(), 1u);
  // CALL and QSO_DATE count once each, even though CALL appears twice; later duplicates replace
  // values without adding entries.
  EXPECT_EQ(recs[0].size(), kFields + 2u);
  EXPECT_EQ(recs[0].at("APP_X_3"), "later");
  EXPECT_EQ(recs[0].at("APP_X_4000"), "end");
  EXPECT_EQ(recs[0].at("APP_X_4999"), "h");
  EXPECT_EQ(recs[0].at("CALL"), "K2AB");
  // adif_to_qsos gives one optional Qso per record, in order. The second record's extras hold only
  // its own field.
  auto qsos = adif_to_qsos(doc + "<CALL:4>K3AB<QSO_DATE:8>20240103<APP_X_3:1>z<EOR>");
  ASSERT_EQ(qsos.size(), 2u);
  ASSERT_TRUE(qsos[0] && qsos[1]);
  EXPECT_NE(qsos[0]->adif_extra.find("<APP_X_3:5>later"), std::string::npos);
  EXPECT_EQ(qsos[1]->adif_extra, "<APP_X_3:1>z");  // the next record starts afresh
}

// ---- writing -----------------------------------------------------------------

TEST(AdifWrite, ASubmodeWrittenAsTheModeGoesOutWithItsMode) {
  // A mode that the writer treats as a submode goes out under its parent MODE, with itself as
  // SUBMODE; a submode that is set but empty, as for PSK31, is replaced by the mode. When the mode
  // and submode name the same thing in different case, SUBMODE takes the mode's spelling, as "ft4"
  // shows.
  struct Case {
    const char* mode;
    std::optional<std::string> submode;
    const char* fields;
  };
  const Case cases[] = {
      {"USB", std::nullopt, "<MODE:3>SSB<SUBMODE:3>USB"},
      {"FT4", std::nullopt, "<MODE:4>MFSK<SUBMODE:3>FT4"},
      {"PSK31", "", "<MODE:3>PSK<SUBMODE:5>PSK31"},
      {"ft4", "FT4", "<MODE:4>MFSK<SUBMODE:3>ft4"},
      {"MFSK", "FT4", "<MODE:4>MFSK<SUBMODE:3>FT4"},
      {"SSB", std::nullopt, "<MODE:3>SSB"},
      {"FT8", std::nullopt, "<MODE:3>FT8"},
      {"USB", "LSB", "<MODE:3>USB<SUBMODE:3>LSB"},  // written as stored: which one is meant is unclear
  };
  for (const auto& c : cases) {
    Qso q = base();
    q.mode = c.mode;
    q.submode = c.submode;
    EXPECT_EQ(write_adif_record(q), "<CALL:5>DL1AB<QSO_DATE:8>20240102<TIME_ON:6>123400" + std::string(c.fields) + "<EOR>\n")
        << c.mode;
  }
}

TEST(AdifWrite, AFieldReadUnderAnotherNameGoesBackUnderIt) {
  // NOTES alone became the comment, OPERATOR alone the station call.
  const std::string in = "<NOTES:12>line1\nline2 <OPERATOR:4>DL2X<STATE:2>MA";
  Qso q = with(in);
  ASSERT_EQ(q.comment, "line1\nline2");
  const std::string head = "<CALL:4>K1AB<QSO_DATE:8>20240102<TIME_ON:6>000000<MODE:3>SSB";
  // The borrowed comment and station call are unchanged, so no COMMENT or STATION_CALLSIGN is
  // written. The kept fields go out verbatim, which makes the record's tail equal the input.
  EXPECT_EQ(write_adif_record(q), head + in + "<EOR>\n");

  Qso changed = q;  // the operator rewrote the comment: both are written
  changed.comment = "tnx";
  // A changed comment goes out as COMMENT right after MODE. The kept NOTES and OPERATOR follow
  // unchanged in the extras.
  EXPECT_EQ(write_adif_record(changed), head + "<COMMENT:3>tnx" + in + "<EOR>\n");
  Qso emptied = q;  // the operator emptied them: neither is
  emptied.comment.reset();
  emptied.station_callsign.reset();
  // Clearing both fields also removes the borrowed NOTES and OPERATOR from the extras, so only
  // STATE is left.
  EXPECT_EQ(write_adif_record(emptied), head + "<STATE:2>MA<EOR>\n");

  // Both names in the file, equal or not: both go out as they came.
  for (const char* both : {"<COMMENT:1>c<NOTES:1>n", "<COMMENT:1>n<NOTES:1>n"}) {
    Qso b = with(both + std::string("<OPERATOR:4>DL2X<STATION_CALLSIGN:4>DL2X"));
    EXPECT_EQ(b.adif_from, "");
    auto back = parse_adif(write_adif_record(b));
    ASSERT_EQ(back.size(), 1u);
    // "<COMMENT:1>" is 11 characters long, so substr(11, 1) picks that case's COMMENT value.
    EXPECT_EQ(back[0].at("COMMENT"), std::string(both).substr(11, 1));
    EXPECT_EQ(back[0].at("NOTES"), "n");
    EXPECT_EQ(back[0].at("STATION_CALLSIGN"), "DL2X");
    EXPECT_EQ(back[0].at("OPERATOR"), "DL2X");
  }
}

TEST(AdifWrite, AKeptFieldIsReadAndSetWhereItStands) {
  const std::string extras = "<IOTA:6>NA-046<notes:10> two\nlines<QSL_VIA:5>W1XYZ";
  // A name is found in any case, and its value comes back trimmed. Missing names and empty extras
  // give nothing.
  EXPECT_EQ(adif_extra_text(extras, "NOTES"), "two\nlines");  // any case of the name, trimmed
  EXPECT_EQ(adif_extra_text(extras, "EMAIL"), std::nullopt);
  EXPECT_EQ(adif_extra_text("", "NOTES"), std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* want;
  };
  const Case cases[] = {
      {"NOTES", "новые", "<IOTA:6>NA-046<NOTES:10>новые<QSL_VIA:5>W1XYZ"},  // in place, byte length
      {"NOTES", std::nullopt, "<IOTA:6>NA-046<QSL_VIA:5>W1XYZ"},
      {"NOTES", "", "<IOTA:6>NA-046<QSL_VIA:5>W1XYZ"},
      {"EMAIL", "a@b", "<IOTA:6>NA-046<notes:10> two\nlines<QSL_VIA:5>W1XYZ<EMAIL:3>a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_adif_extra(extras, c.name, c.value), c.want) << c.name;
  EXPECT_EQ(with_adif_extra("", "NOTES", "x"), "<NOTES:1>x");
}

TEST(AdifWrite, Field) {
  std::string out = "x";
  // An empty value writes nothing. A value that is written gets its byte length: Jürgen is 7 bytes
  // and Köln is 5.
  write_adif_field(out, "NAME", "");
  EXPECT_EQ(out, "x");
  write_adif_field(out, "NAME", "Jürgen");
  write_adif_field(out, "QTH", "Köln");
  EXPECT_EQ(out, "x<NAME:7>Jürgen<QTH:5>Köln");
}

TEST(AdifWrite, EmptyDocument) {
  // With no records the document is only the text line and the header fields up to EOH and a
  // newline; PROGRAMVERSION is the version passed in.
  EXPECT_EQ(write_adif_document({}, "0.4.8"),
            "Kestrelon ADIF export\n<ADIF_VER:5>3.1.4<PROGRAMID:9>Kestrelon<PROGRAMVERSION:5>0.4.8<EOH>\n");
}

// Fixes the writer's field order and forms. The id is not written, and the comment's angle
// brackets are written raw with a byte length of 8. The name keeps its blanks, and FREQ shows four
// decimals. LAT and LON take the hemisphere form, and TX_PWR is written without trailing zeros.
TEST(AdifWrite, FullRecordInFieldOrder) {
  Qso q = base();
  q.id = 7;
  q.band = "20m";
  q.freq = 14.074;
  q.submode = "FT4";
  q.rst_sent = "-10";
  q.rst_rcvd = "+03";
  q.name = " Jürgen ";  // written as stored: no trimming
  q.qth = "Köln";
  q.gridsquare = "JO30";
  q.comment = "tnx <73>";
  q.country = "Fed. Rep. of Germany";
  q.cqz = 14;
  q.ituz = 28;
  q.cont = "EU";
  q.lat = 40.446111;
  q.lon = -73.975;
  q.tx_pwr = 5.5;
  q.my_gridsquare = "jo62qm";
  q.station_callsign = "DK0XX";
  q.qsl_sent = "Y";
  q.qsl_rcvd = "v";
  q.prop_mode = "SAT";
  EXPECT_EQ(write_adif_record(q),
            "<CALL:5>DL1AB<QSO_DATE:8>20240102<TIME_ON:6>123400<BAND:3>20m<FREQ:7>14.0740<MODE:3>FT8"
            "<SUBMODE:3>FT4<RST_SENT:3>-10<RST_RCVD:3>+03<NAME:9> Jürgen <QTH:5>Köln<GRIDSQUARE:4>JO30"
            "<COMMENT:8>tnx <73><COUNTRY:20>Fed. Rep. of Germany<CQZ:2>14<ITUZ:2>28<CONT:2>EU"
            "<LAT:11>N040 26.767<LON:11>W073 58.500<TX_PWR:3>5.5<MY_GRIDSQUARE:6>jo62qm"
            "<STATION_CALLSIGN:5>DK0XX<QSL_SENT:1>Y<QSL_RCVD:1>v<PROP_MODE:3>SAT<EOR>\n");
}

TEST(AdifWrite, EmptyAndAbsentFieldsLeftOut) {
  Qso q = base();
  q.submode = "";
  q.call = "";
  // An empty call leaves CALL out just as an empty submode leaves SUBMODE out, so a record may be
  // written without CALL.
  EXPECT_EQ(write_adif_record(q), "<QSO_DATE:8>20240102<TIME_ON:6>123400<MODE:3>FT8<EOR>\n");
  q.freq = 7.0;
  q.cqz = 14;
  q.ituz = -3;
  // A negative ITUZ is written as given, with its sign counted in the length.
  EXPECT_EQ(write_adif_record(q),
            "<QSO_DATE:8>20240102<TIME_ON:6>123400<FREQ:6>7.0000<MODE:3>FT8<CQZ:2>14<ITUZ:2>-3<EOR>\n");
}

// FREQ keeps at least four decimals and at most six. 7.0001235 rounds to 7.000123,
// 14.0741230000001 loses its noise after six decimals, and 10368.1 is padded to four decimals.
// Each record must also read back within 1e-6.
TEST(AdifWrite, FrequencyKeepsItsDecimals) {
  for (auto [v, want] : {std::pair{14.074, "14.0740"}, {14.074123, "14.074123"}, {7.0001235, "7.000123"},
                         {7.0, "7.0000"}, {144.17401, "144.17401"}, {10368.1, "10368.1000"},
                         {14.0741230000001, "14.074123"}, {0.13575, "0.13575"}}) {
    Qso q = base();
    q.freq = v;
    std::string rec = write_adif_record(q);
    std::string field = "<FREQ:" + std::to_string(strlen(want)) + ">" + want + "<";
    EXPECT_NE(rec.find(field), std::string::npos) << v << " " << rec;
    EXPECT_NEAR(*one(rec)->freq, v, 1e-6) << v;
  }
}

// The kept fields follow the mapped ones unchanged, just before EOR, and reading the record back
// restores adif_extra exactly.
TEST(AdifWrite, KeptFieldsFollowTheMappedOnes) {
  Qso q = base();
  q.prop_mode = "SAT";
  q.adif_extra = "<SAT_NAME:5>AO-91<STATE:2>MA";
  EXPECT_EQ(write_adif_record(q),
            "<CALL:5>DL1AB<QSO_DATE:8>20240102<TIME_ON:6>123400<MODE:3>FT8<PROP_MODE:3>SAT"
            "<SAT_NAME:5>AO-91<STATE:2>MA<EOR>\n");
  EXPECT_EQ(one(write_adif_record(q))->adif_extra, q.adif_extra);
}

// The NaN and infinite values vanish entirely, so the record equals the one written for base.
TEST(AdifWrite, NonFiniteNumbersLeftOut) {
  // Such a value has no ADIF form; "nan" in a file would not read back anywhere.
  Qso q = base();
  q.freq = std::numeric_limits<double>::quiet_NaN();
  q.lat = std::numeric_limits<double>::infinity();
  q.lon = -std::numeric_limits<double>::infinity();
  q.tx_pwr = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write_adif_record(q), write_adif_record(base()));
}

TEST(AdifWrite, LocationForm) {
  struct Case {
    double v;
    const char* lat;
    const char* lon;
  };
  const Case cases[] = {
      {40.446111, "N040 26.767", "E040 26.767"}, {-73.975, "S073 58.500", "W073 58.500"},
      {5.0925, "N005 05.550", "E005 05.550"},    {40.9999999, "N041 00.000", "E041 00.000"},
      {-0.0, "N000 00.000", "E000 00.000"},      {-0.5, "S000 30.000", "W000 30.000"},
      {179.9999999, "N180 00.000", "E180 00.000"}, {-89.99999, "S089 59.999", "W089 59.999"},
      {0.0000001, "N000 00.000", "E000 00.000"},
  };
  for (const auto& c : cases) {
    Qso q = base();
    q.lat = c.v;
    q.lon = c.v;
    std::string rec = write_adif_record(q);
    EXPECT_NE(rec.find(std::string("<LAT:11>") + c.lat + "<"), std::string::npos) << c.v << " " << rec;
    EXPECT_NE(rec.find(std::string("<LON:11>") + c.lon + "<"), std::string::npos) << c.v << " " << rec;
  }
}

// Plain decimals, never an exponent: 1e20 is written in full, and whole values have no decimal
// point.
TEST(AdifWrite, TxPowerShortestPlainDecimal) {
  for (auto [v, want] : {std::pair{100.0, "100"}, {5.5, "5.5"}, {0.1, "0.1"}, {1500.25, "1500.25"},
                         {1e20, "100000000000000000000"}, {0.0000001, "0.0000001"}, {0.0, "0"}}) {
    Qso q = base();
    q.tx_pwr = v;
    std::string rec = write_adif_record(q);
    std::string field = "<TX_PWR:" + std::to_string(strlen(want)) + ">" + want + "<";
    EXPECT_NE(rec.find(field), std::string::npos) << v << " " << rec;
  }
}

TEST(AdifWrite, DropInternetQsos) {
  std::vector<Qso> log;
  // The calls C0 to C5 follow the list index. Only INTERNET in any case is dropped, so C3, with
  // its trailing blank, is kept along with the absent and SAT cases.
  for (auto pm : {std::optional<std::string>("INTERNET"), std::optional<std::string>(), std::optional<std::string>("internet"),
                  std::optional<std::string>("INTERNET "), std::optional<std::string>("SAT"),
                  std::optional<std::string>("INTERNET")}) {
    Qso q = base();
    q.call = "C" + std::to_string(log.size());
    q.prop_mode = pm;
    log.push_back(q);
  }
  std::vector<std::string> kept;
  for (const auto& q : drop_internet_qsos(log)) kept.push_back(q.call);
  EXPECT_EQ(kept, (std::vector<std::string>{"C1", "C2", "C3", "C4"}));
}

// ---- both ways ---------------------------------------------------------------

TEST(AdifRoundTrip, ExportReadsBackUnchanged) {
  std::vector<Qso> log;
  Qso a = base();
  a.band = "70cm";
  a.freq = 432.2;
  a.name = "Σωκράτης";
  a.qth = "Zürich";
  a.comment = "<b>73</b> & \"tnx\"";
  a.lat = -33.8688;
  a.lon = 151.2093;
  a.tx_pwr = 0.5;
  a.cqz = 30;
  a.ituz = 59;
  a.gridsquare = "QF56OD";
  a.station_callsign = "DK0XX";
  // The record count is checked against the whole log, so write_adif_document keeps this INTERNET
  // contact; dropping them is left to drop_internet_qsos.
  a.prop_mode = "INTERNET";
  log.push_back(a);
  Qso b = base();
  b.call = "JA1XYZ/P";
  b.band = "";  // no band, no frequency: stays empty
  b.mode = "CW";
  b.submode = "";
  log.push_back(b);

  auto recs = parse_adif(write_adif_document(log, "0.4.8"));
  ASSERT_EQ(recs.size(), log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    auto got = adif_record_to_qso(recs[i]);
    ASSERT_TRUE(got) << i;
    Qso want = log[i];
    // A submode that is set but empty writes no field, so it reads back as absent.
    if (want.submode && want.submode->empty()) want.submode.reset();  // an empty text writes no field
    // Coordinates travel as minutes with three decimals: about two metres.
    ASSERT_EQ(got->lat.has_value(), want.lat.has_value());
    if (want.lat) {
      EXPECT_NEAR(*got->lat, *want.lat, 1e-4);
      EXPECT_NEAR(*got->lon, *want.lon, 1e-4);
      // Once the coordinates are checked within tolerance, the exact values are copied over so
      // that the full comparison tests every other field.
      got->lat = want.lat;
      got->lon = want.lon;
    }
    EXPECT_EQ(*got, want) << i;
  }
}

TEST(AdifPeer, WsjtxLog) {
  // The fixture is read from the source tree and must hold three records. The first is compared in
  // full, including the kept QSO_DATE_OFF and TIME_OFF in name order.
  std::string doc = test::read_file(fs::path(KESTRELON_SOURCE_DIR) / "tests/fixtures/wsjtx_log.adi");
  ASSERT_FALSE(doc.empty());
  auto recs = parse_adif(doc);
  ASSERT_EQ(recs.size(), 3u);
  std::vector<Qso> got;
  for (const auto& r : recs) {
    auto q = adif_record_to_qso(r);
    ASSERT_TRUE(q);
    got.push_back(*q);
  }
  Qso first;
  first.qso_date = "20240102";
  first.time_on = "123015";
  first.call = "DL1AB";
  first.band = "20m";
  first.freq = 14.075432;
  first.mode = "FT8";
  first.rst_sent = "-10";
  first.rst_rcvd = "-12";
  first.gridsquare = "JO62";
  first.comment = "TNX QSO 73";
  first.tx_pwr = 100;
  first.my_gridsquare = "JO62QM";
  first.station_callsign = "DK0XYZ";
  first.adif_extra = "<QSO_DATE_OFF:8>20240102<TIME_OFF:6>123115";  // kept for the export
  EXPECT_EQ(got[0], first);

  EXPECT_EQ(got[1].mode, "MFSK");
  EXPECT_EQ(got[1].submode, "FT4");
  EXPECT_EQ(got[1].name, "Jürgen");  // byte length 7
  EXPECT_EQ(got[1].station_callsign, "DK0XYZ");  // STATION_CALLSIGN beats OPERATOR
  EXPECT_EQ(got[2].call, "VK2DEF");
  EXPECT_EQ(got[2].band, "40m");
  // An exact comparison: 7.07525 must read back as the same double.
  EXPECT_EQ(got[2].freq, 7.07525);
  EXPECT_EQ(got[2].gridsquare, std::nullopt);
}

// ---- pyqso, a Python logger, as the other side ---------------------------------

namespace {

// Unpacks Debian's pyqso package (fetched into the build's peers folder by
// setup) and answers the folder that holds its Python package.
class AdifPyqso : public ::testing::Test {
 protected:
  // The unpacked package lives under this temporary directory, and HOME points there while Python
  // runs.
  test::TempDir dir;
  fs::path site;

  void SetUp() override {
    const char* bin = std::getenv("KESTRELON_BINARY_DIR");
    // KESTRELON_BINARY_DIR from the environment wins when it is set and not empty; otherwise the
    // build's compiled-in folder is used.
    fs::path peers = fs::path(bin && *bin ? bin : KESTRELON_BINARY_DIR) / "peers";
    fs::path deb;
    std::error_code ec;
    // An iteration error, such as a missing peers folder, ends the loop and leaves deb empty. When
    // several packages match, the last one listed is taken.
    for (fs::directory_iterator it(peers, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with("pyqso_") && n.ends_with(".deb")) deb = it->path();
    }
    if (deb.empty()) MISSING_PEER() << "no pyqso_*.deb in " << peers;
    if (!fs::exists("/usr/bin/python3")) MISSING_PEER() << "no /usr/bin/python3";
    int rc = -1;
    // Extracts the package's files without installing them, and a failed unpack is reported as a
    // missing peer.
    test::run_capture({"dpkg-deb", "-x", deb.string(), (dir.path() / "root").string()}, &rc);
    if (rc != 0) MISSING_PEER() << "dpkg-deb cannot unpack " << deb;
    site = dir.path() / "root/usr/lib/python3/dist-packages";
    ASSERT_TRUE(fs::exists(site / "pyqso/adif.py"));
  }

  // Runs Python with pyqso importable; UTF-8 mode so the locale does not matter.
  std::string python(const std::string& script, const std::vector<std::string>& args) {
    // HOME is pointed at the temporary directory so pyqso finds no user preferences.
    test::ScopedEnv home("HOME", dir.path().c_str());  // no user preferences of pyqso
    // The prelude puts the site folder, passed as argv[1], first on the module path and then
    // removes it from sys.argv, so that the script's sys.argv[1] is the first of args.
    std::vector<std::string> argv = {"/usr/bin/python3", "-X", "utf8", "-c",
                                     "import sys; sys.path.insert(0, sys.argv[1]); del sys.argv[1]\n" + script,
                                     site.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = -1;
    std::string out = test::run_capture(argv, &rc);
    // A non-zero exit fails the test and shows the captured output, but the output is still
    // returned.
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
};

}  // namespace

TEST_F(AdifPyqso, ImportsWhatPyqsoWrites) {
  fs::path file = dir.path() / "pyqso.adi";
  // pyqso writes a lower-case call, a four-digit TIME_ON, NOTES instead of COMMENT, and a
  // lower-case PROP_MODE, and leaves BAND out of the second record.
  python(R"(
from pyqso.adif import ADIF
ADIF().write([
  {"CALL": "dl1ab", "QSO_DATE": "20240102", "TIME_ON": "1234", "FREQ": "14.074", "BAND": "20m",
   "MODE": "FT8", "RST_SENT": "-10", "RST_RCVD": "-05", "NOTES": "first one", "NAME": "Hans",
   "COUNTRY": "Germany", "CQZ": "14", "ITUZ": "28", "GRIDSQUARE": "jo62", "TX_PWR": "50",
   "QSL_SENT": "Y", "QSL_RCVD": "N", "PROP_MODE": "sat"},
  {"CALL": "K1ABC", "QSO_DATE": "20240103", "TIME_ON": "235959", "FREQ": "7.030", "MODE": "CW"},
], sys.argv[1])
)",
         {file.string()});
  auto recs = parse_adif(test::read_file(file));
  ASSERT_EQ(recs.size(), 2u);
  auto a = adif_record_to_qso(recs[0]);
  auto b = adif_record_to_qso(recs[1]);
  ASSERT_TRUE(a && b);

  Qso want;
  want.qso_date = "20240102";
  want.time_on = "123400";
  want.call = "DL1AB";
  want.band = "20m";
  want.freq = 14.074;
  want.mode = "FT8";
  want.rst_sent = "-10";
  want.rst_rcvd = "-05";
  want.name = "Hans";
  want.gridsquare = "JO62";
  // The NOTES value is kept verbatim in the extras, and adif_from records that it supplied the
  // comment.
  want.comment = "first one";  // from NOTES, which is kept for the export
  want.adif_extra = "<NOTES:9>first one";
  want.adif_from = "NOTES";
  want.country = "Germany";
  want.cqz = 14;
  want.ituz = 28;
  want.tx_pwr = 50;
  want.qsl_sent = "Y";
  want.qsl_rcvd = "N";
  want.prop_mode = "SAT";
  EXPECT_EQ(*a, want);
  EXPECT_EQ(b->call, "K1ABC");
  EXPECT_EQ(b->time_on, "235959");
  EXPECT_EQ(b->band, "40m");  // pyqso wrote no BAND: taken from the frequency
  EXPECT_EQ(b->mode, "CW");
}

TEST_F(AdifPyqso, PyqsoReadsOurExport) {
  Qso a = base();
  a.band = "20m";
  a.freq = 14.074;
  // NAME goes out with its byte length of 7, and pyqso must still read it whole.
  a.name = "Jürgen";  // byte lengths must not confuse a reader that counts characters
  a.rst_sent = "-10";
  a.gridsquare = "JO62QM";
  a.country = "Fed. Rep. of Germany";
  a.cqz = 14;
  a.ituz = 28;
  a.tx_pwr = 100;
  a.lat = 52.5;
  a.comment = "pyqso has no COMMENT";
  a.qsl_rcvd = "Y";
  Qso b = base();
  b.call = "K1ABC";
  b.band = "40m";
  b.freq = 7.03;
  b.mode = "CW";
  fs::path file = dir.path() / "ours.adi";
  test::write_file(file, write_adif_document({a, b}, "0.4.8"));

  std::string out = python(R"(
import json
from pyqso.adif import ADIF
print(json.dumps(ADIF().read(sys.argv[1])))
)",
                           {file.string()});
  Json got = Json::parse(out);
  ASSERT_EQ(got.size(), 2u) << out;
  // pyqso keeps only the fields it knows and only values it finds valid.
  EXPECT_EQ(got[0], Json::parse(R"({"CALL":"DL1AB","QSO_DATE":"20240102","TIME_ON":"123400","BAND":"20m",
    "FREQ":"14.0740","MODE":"FT8","RST_SENT":"-10","NAME":"Jürgen","GRIDSQUARE":"JO62QM",
    "COUNTRY":"Fed. Rep. of Germany","CQZ":"14","ITUZ":"28","TX_PWR":"100","QSL_RCVD":"Y"})"));
  EXPECT_EQ(got[1], Json::parse(R"({"CALL":"K1ABC","QSO_DATE":"20240102","TIME_ON":"123400","BAND":"40m",
    "FREQ":"7.0300","MODE":"CW"})"));
}
