#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stop_token>

#include <sys/stat.h>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "app/state.hpp"
#include "logbook/adif.hpp"
#include "logbook/complete.hpp"
#include "logbook/cty.hpp"
#include "logbook/modes.hpp"
#include "logbook/qso_store.hpp"
#include "site/cloud.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

// Reads the log-changed marker and leaves it clean.
bool take_marker() {
  bool was = site::log_changed();
  site::clear_log_changed(site::log_change_count());
  return was;
}

const char* kGermany = "Fed. Rep. of Germany: 14: 28: EU: 51.00: -10.00: -1.0: DL: DA,DL;";

Qso base(std::string call) {
  Qso q;
  q.qso_date = "20240101";
  q.time_on = "120000";
  q.call = std::move(call);
  q.mode = "FT8";
  return q;
}

// What the country match puts into a German contact.
Qso german(Qso q) {
  q.country = "Fed. Rep. of Germany";
  q.cqz = 14;
  q.ituz = 28;
  q.cont = "EU";
  q.lat = 51.0;
  q.lon = 10.0;
  return q;
}

}  // namespace

TEST(CompleteQso, FillsAndNormalises) {
  const CtyTable cty = parse_cty_dat(kGermany);
  struct Case {
    const char* what;
    std::function<void(Qso&)> in;
    std::function<void(Qso&)> want;  // applied to base("DL1ABC")
  };
  const Case cases[] = {
      {"call trimmed and upper-cased, country filled", [](Qso& q) { q.call = " dl1abc\t"; },
       [](Qso& q) { q = german(q); }},
      {"locator trimmed, upper-cased, its centre wins", [](Qso& q) { q.gridsquare = " jo62qm "; },
       [](Qso& q) {
         q = german(q);
         q.gridsquare = "JO62QM";
         q.lat = 52.520833333333336;
         q.lon = 13.375;
       }},
      {"blank locator becomes missing", [](Qso& q) { q.gridsquare = "   "; }, [](Qso& q) { q = german(q); }},
      {"band from the frequency", [](Qso& q) { q.freq = 14.074; },
       [](Qso& q) {
         q = german(q);
         q.freq = 14.074;
         q.band = "20m";
       }},
      {"kHz by mistake: no band", [](Qso& q) { q.freq = 14074; },
       [](Qso& q) {
         q = german(q);
         q.freq = 14074;
       }},
      {"given band stays", [](Qso& q) { q.band = "20m"; q.freq = 7.074; },
       [](Qso& q) {
         q = german(q);
         q.band = "20m";
         q.freq = 7.074;
       }},
      {"a blank band is not empty", [](Qso& q) { q.band = " "; q.freq = 14.074; },
       [](Qso& q) {
         q = german(q);
         q.band = " ";
         q.freq = 14.074;
       }},
      {"present values are kept", [](Qso& q) { q.country = ""; q.cqz = 0; q.cont = "AS"; },
       [](Qso& q) {
         q = german(q);
         q.country = "";
         q.cqz = 0;
         q.cont = "AS";
       }},
      {"half a position is replaced whole", [](Qso& q) { q.lat = 1.0; }, [](Qso& q) { q = german(q); }},
      {"caller's position stays without a locator", [](Qso& q) { q.lat = 1.0; q.lon = 2.0; },
       [](Qso& q) {
         q = german(q);
         q.lat = 1.0;
         q.lon = 2.0;
       }},
      {"valid locator beats the caller's position", [](Qso& q) { q.lat = 1.0; q.lon = 2.0; q.gridsquare = "JO62"; },
       [](Qso& q) {
         q = german(q);
         q.gridsquare = "JO62";
         q.lat = 52.5;
         q.lon = 13.0;
       }},
      {"a finer position inside the locator's square stays", [](Qso& q) { q.lat = 52.61; q.lon = 13.52; q.gridsquare = "JO62"; },
       [](Qso& q) {
         q = german(q);
         q.gridsquare = "JO62";
         q.lat = 52.61;
         q.lon = 13.52;
       }},
      {"the country's centre in the square gives way to the locator", [](Qso& q) { q.gridsquare = "JO50"; },
       [](Qso& q) {
         q = german(q);
         q.gridsquare = "JO50";
         q.lat = 50.5;
         q.lon = 11.0;
       }},
      {"invalid locator leaves the caller's position", [](Qso& q) { q.lat = 1.0; q.lon = 2.0; q.gridsquare = "sa00"; },
       [](Qso& q) {
         q = german(q);
         q.gridsquare = "SA00";
         q.lat = 1.0;
         q.lon = 2.0;
       }},
      {"invalid locator, no position: the country's", [](Qso& q) { q.gridsquare = "SA00"; },
       [](Qso& q) {
         q = german(q);
         q.gridsquare = "SA00";
       }},
      {"unknown call: locator alone", [](Qso& q) { q.call = "XX1ABC"; q.gridsquare = "JO62"; },
       [](Qso& q) {
         q.call = "XX1ABC";
         q.gridsquare = "JO62";
         q.lat = 52.5;
         q.lon = 13.0;
       }},
      {"unknown call, no locator: nothing", [](Qso& q) { q.call = "xx1abc"; }, [](Qso& q) { q.call = "XX1ABC"; }},
      {"empty call stays empty", [](Qso& q) { q.call = "  "; }, [](Qso& q) { q.call = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Qso got = base("DL1ABC");
    c.in(got);
    complete_qso(cty, got);
    Qso want = base("DL1ABC");
    c.want(want);
    EXPECT_EQ(qso_to_json(got), qso_to_json(want));
  }
}

namespace {

// Runs one call and waits for its answer: imports run as tasks and answer
// later.
Answer answer_of(App& app, Call c) {
  auto done = std::make_shared<std::promise<Answer>>();
  if (!app.dispatcher().invoke(std::move(c), [done](Answer a) { done->set_value(std::move(a)); }))
    return Answer::failure("no such command");
  auto f = done->get_future();
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return Answer::failure("no answer");
  return f.get();
}

class LogbookCommands : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;

  void SetUp() override {
    st = std::make_shared<AppState>(open_logbook(dir.path() / "quorin.sqlite"));
    st->cty = std::make_shared<const CtyTable>(parse_cty_dat(test::read_file("/usr/share/hamradio-files/cty.dat")));
    app.manage(st);
    take_marker();
  }

  Answer run(const std::string& cmd, Json args = Json::object()) {
    Call c;
    c.cmd = cmd;
    c.args = std::move(args);
    return answer_of(app, std::move(c));
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Answer a = run(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value;
    return a.value;
  }
  std::string err(const std::string& cmd, Json args = Json::object()) {
    Answer a = run(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd;
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  Json list() { return ok("list_qsos", {{"filter", Json::object()}}); }
  std::string path(const char* name) { return (dir.path() / name).string(); }
  std::vector<Qso> stored() {
    return st->db.with([](Db& db) { return all_qsos_in_order(db); });
  }
};

// An add_qso argument: a 20 m FT8 contact at noon.
Json qso_args(const std::string& call, const std::string& date) {
  return {{"qso_date", date}, {"time_on", "1200"}, {"call", call}, {"band", "20m"}, {"mode", "FT8"}};
}

std::string adif_record(const std::string& call, const std::string& date, const std::string& time,
                        const std::string& band, const std::string& mode, const std::string& extra = "") {
  auto f = [](const char* n, const std::string& v) {
    return "<" + std::string(n) + ":" + std::to_string(v.size()) + ">" + v;
  };
  return f("CALL", call) + f("QSO_DATE", date) + f("TIME_ON", time) + f("BAND", band) + f("MODE", mode) + extra +
         "<EOR>\n";
}

}  // namespace

TEST_F(LogbookCommands, AddCompletesStoresAndMarks) {
  Json id = ok("add_qso", {{"qso", {{"qso_date", "20240101"},
                                    {"time_on", "120000"},
                                    {"call", " dl1abc "},
                                    {"band", ""},
                                    {"mode", "FT8"},
                                    {"freq", 14.074},
                                    {"gridsquare", "jo62qm"}}}});
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_TRUE(take_marker());
  Json rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["call"], "DL1ABC");
  EXPECT_EQ(rows[0]["band"], "20m");
  EXPECT_EQ(rows[0]["country"], "Fed. Rep. of Germany");
  EXPECT_EQ(rows[0]["gridsquare"], "JO62QM");
  EXPECT_EQ(rows[0]["lat"], 52.520833333333336);

  EXPECT_EQ(ok("stats"), Json::parse(R"({"total":1,"entities":1,"grids":1})"));
  EXPECT_EQ(ok("worked_grids"), Json::array({"JO62"}));
  EXPECT_EQ(ok("log_stats")["total"], 1);
}

TEST_F(LogbookCommands, EmptyLogAnswers) {
  EXPECT_EQ(ok("stats"), Json::parse(R"({"total":0,"entities":0,"grids":0})"));
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(ok("worked_grids"), Json::array());
  EXPECT_EQ(ok("logup_pending"), Json::parse(R"({"qrz":0,"clublog":0,"eqsl":0,"lotw":0})"));
  EXPECT_FALSE(take_marker());
}

TEST_F(LogbookCommands, UpdateAndDelete) {
  int64_t id = ok("add_qso", {{"qso", qso_to_json(base("dl1abc"))}}).get<int64_t>();
  take_marker();

  Qso changed = base("ea8/dl1abc");
  changed.id = id;
  ok("update_qso", {{"qso", qso_to_json(changed)}});
  EXPECT_TRUE(take_marker());
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].call, "EA8/DL1ABC");
  EXPECT_EQ(rows[0].country, "Canary Islands");  // completed before the store

  // Without an id the store refuses: nothing stored, nothing marked.
  Qso no_id = base("K1ABC");
  EXPECT_EQ(err("update_qso", {{"qso", qso_to_json(no_id)}}), kQsoHasNoId);
  EXPECT_FALSE(take_marker());

  EXPECT_EQ(err("delete_qso", {{"id", id + 100}}), kNoSuchQso);
  EXPECT_FALSE(take_marker());
  changed.id = id + 100;
  EXPECT_EQ(err("update_qso", {{"qso", qso_to_json(changed)}}), kNoSuchQso);
  EXPECT_FALSE(take_marker());

  EXPECT_TRUE(ok("delete_qso", {{"id", id}}).is_null());
  EXPECT_TRUE(take_marker());
  EXPECT_TRUE(stored().empty());
}

TEST_F(LogbookCommands, ListFilterAndUploadQueue) {
  Qso a = base("DL1ABC");
  a.band = "20m";
  Qso b = base("K1ABC");
  b.band = "40m";
  Qso net = base("G4ABC");
  net.prop_mode = "INTERNET";
  for (const Qso& q : {a, b, net}) ok("add_qso", {{"qso", qso_to_json(q)}});
  Json rows = ok("list_qsos", {{"filter", {{"band", "40m"}}}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["call"], "K1ABC");
  EXPECT_EQ(ok("list_qsos", {{"filter", Json::array({"k1", nullptr, nullptr, 5, 0})}}).size(), 1u);
  EXPECT_EQ(ok("logup_pending"), Json::parse(R"({"qrz":2,"clublog":2,"eqsl":2,"lotw":2})"));
}

TEST_F(LogbookCommands, ArgumentErrors) {
  struct Case {
    const char* cmd;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {"add_qso", Json::object(), "qso"},
      {"add_qso", {{"qso", {{"call", "DL1ABC"}}}}, "qso"},  // required fields missing
      {"update_qso", {{"qso", 5}}, "qso"},
      {"delete_qso", Json::object(), "id"},
      {"delete_qso", {{"id", "7"}}, "id"},
      {"list_qsos", Json::object(), "filter"},
      {"list_qsos", {{"filter", {{"limit", "ten"}}}}, "filter"},
      {"import_adif", {{"path", 5}}, "path"},
      {"export_adif", Json::object(), "path"},
  };
  for (const auto& c : cases) {
    std::string e = err(c.cmd, c.args);
    EXPECT_EQ(e.rfind(std::string("invalid args `") + c.key + "` for command `" + c.cmd + "`: ", 0), 0u) << e;
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(take_marker());
}

TEST_F(LogbookCommands, PoisonedLockRefusesAndMarksNothing) {
  st->db.poison_for_test();
  for (const char* cmd : {"stats", "log_stats", "worked_grids", "logup_pending"}) EXPECT_EQ(err(cmd), core::kPoisoned);
  EXPECT_EQ(err("add_qso", {{"qso", qso_to_json(base("DL1ABC"))}}), core::kPoisoned);
  EXPECT_EQ(err("delete_qso", {{"id", 1}}), core::kPoisoned);
  EXPECT_FALSE(take_marker());
}

TEST_F(LogbookCommands, ImportCountsAndRepeats) {
  std::string file = path("log.adi");
  test::write_file(file, "Exported by someone\n<ADIF_VER:5>3.1.4<EOH>\n" +
                             adif_record("DL1ABC", "20240101", "1200", "20m", "FT8") +
                             adif_record("K1ABC", "20240101", "1300", "40M", "SSB", "<NAME:5>Jo\xff") +
                             adif_record("   ", "20240101", "1300", "40m", "SSB") +  // blank call
                             "<CALL:5>G4ABC<MODE:3>SSB<EOR>\n");                       // no date
  EXPECT_EQ(ok("import_adif", {{"path", file}}).dump(), R"({"imported":2,"duplicates":0,"skipped":2})");
  EXPECT_TRUE(take_marker());
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].country, "Fed. Rep. of Germany");  // completed on the way in
  EXPECT_EQ(rows[1].band, "40m");
  ASSERT_TRUE(rows[1].name);
  EXPECT_NE(rows[1].name->find("\xef\xbf\xbd"), std::string::npos);  // the invalid byte became U+FFFD

  // The same file again: every stored record is a duplicate now.
  EXPECT_EQ(ok("import_adif", {{"path", file}}).dump(), R"({"imported":0,"duplicates":2,"skipped":2})");
  EXPECT_FALSE(take_marker());
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(LogbookCommands, ImportStoresARepeatedContactOnce) {
  std::string file = path("twice.adi");
  // Same call, date, hour and minute, band and mode; the seconds differ.
  test::write_file(file, adif_record("dl1abc", "20240102", "120005", "20m", "FT8") +
                             adif_record("DL1ABC", "20240102", "120059", "20m", "FT8") +
                             adif_record("DL1ABC", "20240102", "1201", "20m", "FT8"));
  EXPECT_EQ(ok("import_adif", {{"path", file}}).dump(), R"({"imported":2,"duplicates":1,"skipped":0})");
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(LogbookCommands, ImportEmptyMissingAndOddFiles) {
  std::string empty = path("empty.adi");
  test::write_file(empty, "");
  EXPECT_EQ(ok("import_adif", {{"path", empty}}).dump(), R"({"imported":0,"duplicates":0,"skipped":0})");
  EXPECT_FALSE(take_marker());

  // Nothing here may block or be read: a FIFO without a writer, an endless
  // device, a folder, and a (sparse) file past the size limit.
  std::string fifo = path("pipe.adi"), huge = path("huge.adi");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::write_file(huge, "");
  fs::resize_file(huge, (uint64_t{1} << 30) + 1);
  const std::pair<std::string, std::string> cases[] = {
      {path("missing.adi"), "No such file or directory (os error 2)"},
      {fifo, fifo + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir.path().string(), dir.path().string() + " is not a regular file"},
      {huge, huge + " is larger than 1 GiB"},
  };
  for (const auto& [file, text] : cases) EXPECT_EQ(err("import_adif", {{"path", file}}), text);
  EXPECT_TRUE(stored().empty());
}

TEST_F(LogbookCommands, AnImportAtExitStopsAndStoresNothing) {
  ok("add_qso", {{"qso", qso_args("K1ABC", "20240101")}});
  std::string file = path("log.adi");
  test::write_file(file, adif_record("DL1ABC", "20240101", "1200", "20m", "FT8") +
                             adif_record("DL2ABC", "20240101", "1300", "20m", "FT8"));
  take_marker();
  app.request_exit();
  EXPECT_EQ(err("import_adif", {{"path", file}}), kImportStopped);
  EXPECT_FALSE(take_marker());
  ASSERT_EQ(stored().size(), 1u);

  // Stopped inside the store's transaction: rolled back whole.
  std::stop_source stop;
  stop.request_stop();
  std::vector<std::optional<Qso>> qsos{base("DL1ABC"), base("DL2ABC")};
  st->db.with([&](Db& db) {
    EXPECT_THROW(store_new_qsos(db, *st->cty, qsos, stop.get_token()), core::Error);
    std::vector<Qso> plain{base("DL3ABC")};
    EXPECT_THROW(insert_qsos_bulk(db, plain, stop.get_token()), core::Error);
  });
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(ok("add_qso", {{"qso", qso_args("K2ABC", "20240102")}}), 2);
}

TEST_F(LogbookCommands, AHugeCallAnswersAtOnceAndIsStoredAsGiven) {
  // A megabyte of call: no real call is longer than a few dozen characters.
  const std::string call = "DL1" + std::string(1 << 20, 'A');
  Json info = ok("call_info", {{"call", call}, {"myGrid", nullptr}});
  EXPECT_EQ(info["cty"]["entity"], "Fed. Rep. of Germany");
  ok("add_qso", {{"qso", qso_args(call, "20240101")}});
  std::string file = path("long.adi");
  test::write_file(file, adif_record("K1" + std::string(1 << 20, 'B'), "20240101", "1200", "20m", "FT8"));
  EXPECT_EQ(ok("import_adif", {{"path", file}})["imported"], 1);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].call, call);
  EXPECT_EQ(rows[0].country, "Fed. Rep. of Germany");
  EXPECT_EQ(rows[1].call.size(), (1u << 20) + 2);
  EXPECT_EQ(rows[1].country, "United States of America");
}

TEST_F(LogbookCommands, ExportLeavesOutInternetContactsAndReplacesTheFile) {
  std::string file = path("out.adi");
  test::write_file(file, "old content that must go");
  EXPECT_EQ(ok("export_adif", {{"path", file}}), 0);
  std::string doc = test::read_file(file);
  EXPECT_NE(doc.find("<EOH>"), std::string::npos);
  EXPECT_EQ(doc.find("<EOR>"), std::string::npos);
  EXPECT_EQ(doc.find("old content"), std::string::npos);
  EXPECT_NE(doc.find("0.4.8"), std::string::npos);

  Qso a = base("DL1ABC");
  Qso net = base("K1NET");
  net.prop_mode = "INTERNET";
  Qso lower_net = base("K2NET");
  lower_net.prop_mode = "internet";  // not the exact word: a radio contact
  for (const Qso& q : {a, net, lower_net}) ok("add_qso", {{"qso", qso_to_json(q)}});
  take_marker();

  EXPECT_EQ(ok("export_adif", {{"path", file}}), 2);
  EXPECT_FALSE(take_marker());
  auto records = parse_adif(test::read_file(file));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("CALL"), "DL1ABC");
  EXPECT_EQ(records[1].at("CALL"), "K2NET");
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().find("out.adi") != std::string::npos;
  EXPECT_EQ(files, 1u);

  EXPECT_EQ(err("export_adif", {{"path", path("no/such/dir/out.adi")}}), "No such file or directory (os error 2)");
}

TEST_F(LogbookCommands, ExportThenImportRoundTrips) {
  Qso a = base("DL1ABC");
  a.band = "20m";
  a.gridsquare = "JO62QM";
  Qso b = base("EA8/DL1ABC");
  b.time_on = "130000";
  b.band = "40m";
  // Written as MFSK/FT4 and SSB/USB, read back as the same contacts.
  Qso c = base("K1ABC");
  c.mode = "FT4";
  Qso d = base("K2ABC");
  d.mode = "USB";
  for (const Qso& q : {a, b, c, d}) ok("add_qso", {{"qso", qso_to_json(q)}});
  std::string file = path("round.adi");
  EXPECT_EQ(ok("export_adif", {{"path", file}}), 4);
  EXPECT_NE(test::read_file(file).find("<MODE:4>MFSK<SUBMODE:3>FT4"), std::string::npos);
  EXPECT_EQ(ok("import_adif", {{"path", file}}).dump(), R"({"imported":0,"duplicates":4,"skipped":0})");
}

TEST_F(LogbookCommands, TextThatIsNoAdifIsRefused) {
  std::string noise(3000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  noise.replace(100, 7, "<b>x</b");  // a tag or two, as random bytes hold
  const std::pair<const char*, std::string> refused[] = {
      {"noise.bin", noise}, {"shopping.txt", "milk\neggs\n"}, {"page.html", "<html><body>hi</body></html>"}};
  for (const auto& [name, text] : refused) {
    test::write_file(path(name), text);
    EXPECT_EQ(err("import_adif", {{"path", path(name)}}), kNotAdif) << name;
  }
  // Still logs, with nothing or nothing usable in them.
  const std::pair<const char*, std::string> logs[] = {
      {"blank.adi", " \n\t\n"}, {"header.adi", "Exported\n<ADIF_VER:5>3.1.4<EOH>\n"},
      {"nocall.adi", "<QSO_DATE:8>20240101<MODE:3>FT8<EOR>"}};
  for (const auto& [name, text] : logs) {
    test::write_file(path(name), text);
    EXPECT_EQ(ok("import_adif", {{"path", path(name)}})["imported"], 0) << name;
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(take_marker());
}

TEST_F(LogbookCommands, ImpossibleDatesAndTimesAreRefused) {
  struct Case {
    const char* date;
    const char* time;
    const char* error;  // the start of the refusal, or null
  };
  const Case cases[] = {
      {"20240131", "1432", nullptr},        {"20240229", "143205", nullptr},
      {"20241345", "1432", "the date 20241345 is not a day of the calendar"},
      {"20230229", "1432", "the date 20230229 is not"}, {"2024-01-31", "1432", "the date 2024-01-31 is not"},
      {"18991231", "1432", "the date 18991231 is not"}, {"", "1432", "the date  is not"},
      {"20240131", "2400", "the time 2400 is not a time of day"},
      {"20240131", "1460", "the time 1460 is not"},  {"20240131", "143260", "the time 143260 is not"},
      {"20240131", "14:32", "the time 14:32 is not"}, {"20240131", "12", "the time 12 is not"},
  };
  for (const auto& c : cases) {
    Json q = {{"qso_date", c.date}, {"time_on", c.time}, {"call", "DL1ABC"}, {"band", "20m"}, {"mode", "FT8"}};
    Answer a = run("add_qso", {{"qso", q}});
    if (!c.error) {
      EXPECT_TRUE(a.ok) << c.date << " " << c.time << ": " << a.value;
      continue;
    }
    ASSERT_FALSE(a.ok) << c.date << " " << c.time;
    EXPECT_EQ(a.value.get<std::string>().rfind(c.error, 0), 0u) << a.value;
  }
  take_marker();
  Json first = list()[0];
  Json bad = first;
  bad["qso_date"] = "20241345";
  EXPECT_EQ(err("update_qso", {{"qso", bad}}).rfind("the date 20241345", 0), 0u);
  EXPECT_EQ(list()[0], first);
  EXPECT_FALSE(take_marker());
}

TEST_F(LogbookCommands, ALocatorThatIsNoneIsRefusedUnlessTheLogHeldIt) {
  struct Case {
    const char* grid;
    bool ok;
  };
  const Case cases[] = {{"ZZ99", false}, {"zz99xx", false}, {"JO6", false}, {"JO62QM", true}, {"jo62", true}, {"", true}};
  int i = 0;
  for (const auto& c : cases) {
    Json q = qso_args("DL" + std::to_string(++i) + "ABC", "20240101");
    q["gridsquare"] = c.grid;
    Answer a = run("add_qso", {{"qso", q}});
    EXPECT_EQ(a.ok, c.ok) << c.grid << ": " << a.value;
    if (!c.ok) {
      // Named as it would be stored: trimmed and upper-cased.
      const std::string want = "the locator " + core::text::to_upper(c.grid) + " is not a Maidenhead";
      EXPECT_EQ(a.value.get<std::string>().rfind(want, 0), 0u) << a.value;
    }
  }
  EXPECT_EQ(list().size(), 3u);

  // An imported contact keeps the odd locator its file gave; editing its
  // comment goes through, a new locator that is none does not.
  const std::string file = path("odd.adi");
  test::write_file(file, "<EOH>" + adif_record("EA1XX", "20230101", "1200", "20m", "SSB", "<GRIDSQUARE:4>ZZ99"));
  ok("import_adif", {{"path", file}});
  take_marker();
  Json row;
  for (const Json& r : list())
    if (r["call"] == "EA1XX") row = r;
  ASSERT_EQ(row["gridsquare"], "ZZ99");
  row["comment"] = "edited";
  ok("update_qso", {{"qso", row}});
  row["gridsquare"] = "ZZ98";
  EXPECT_EQ(err("update_qso", {{"qso", row}}).rfind("the locator ZZ98 is not", 0), 0u);
  EXPECT_EQ(stored().front().gridsquare, "ZZ99");  // the oldest contact
  EXPECT_EQ(stored().front().comment, "edited");
}

// NOTES of another log reach the page beside the comment and are edited as
// notes: a comment typed later is a COMMENT of its own, the notes stay NOTES.
TEST_F(LogbookCommands, NotesOfAnImportedContactStayNotes) {
  const std::string file = path("notes.adi");
  test::write_file(file, "<EOH>" + adif_record("JA1X", "20230301", "0100", "40m", "SSB", "<NOTES:17>line one\nline two") +
                             adif_record("G4XYZ", "20230302", "0200", "30m", "CW"));
  ok("import_adif", {{"path", file}});
  Json rows = list();
  ASSERT_EQ(rows.size(), 2u);
  Json ja = rows[1];
  ASSERT_EQ(ja["call"], "JA1X");
  EXPECT_EQ(ja["notes"], "line one\nline two");
  EXPECT_EQ(ja["comment"], "line one\nline two");  // the comment reads from the notes
  EXPECT_FALSE(rows[0].contains("notes"));
  EXPECT_EQ(rows[0].size(), 26u);

  const std::string out = path("out.adi");
  auto exported = [&] {
    ok("export_adif", {{"path", out}});
    for (auto& r : parse_adif(test::read_file(out)))
      if (r.at("CALL") == "JA1X") return r;
    return AdifRecord{};
  };
  // The notes edited, the comment still standing in for them: NOTES only.
  ja["notes"] = "line one\nline two\nline three";
  ja["comment"] = ja["notes"];
  ok("update_qso", {{"qso", ja}});
  AdifRecord r = exported();
  EXPECT_EQ(r.at("NOTES"), "line one\nline two\nline three");
  EXPECT_FALSE(r.contains("COMMENT"));

  // A comment of its own beside unchanged notes.
  ja["comment"] = "edited";
  ok("update_qso", {{"qso", ja}});
  r = exported();
  EXPECT_EQ(r.at("COMMENT"), "edited");
  EXPECT_EQ(r.at("NOTES"), "line one\nline two\nline three");

  // Notes emptied: gone from the record and the file; the comment stays.
  ja["notes"] = "  ";
  ok("update_qso", {{"qso", ja}});
  r = exported();
  EXPECT_FALSE(r.contains("NOTES"));
  EXPECT_EQ(r.at("COMMENT"), "edited");
  EXPECT_FALSE(list()[1].contains("notes"));

  // Without the key the notes are left alone; a key of another type is refused.
  Json other = list()[0];
  other.erase("notes");
  ok("update_qso", {{"qso", other}});
  other["notes"] = 5;
  EXPECT_FALSE(run("update_qso", {{"qso", other}}).ok);
}

TEST_F(LogbookCommands, AModeChoiceFindsItsSubmodesAndStatisticsNameThem) {
  const std::pair<const char*, const char*> modes[] = {
      {"FT4", nullptr}, {"MFSK", "FT4"}, {"USB", nullptr}, {"SSB", nullptr}, {"FT8", nullptr}, {"CW", nullptr}};
  int i = 0;
  for (const auto& [mode, sub] : modes) {
    Qso q = base("DL" + std::to_string(++i) + "ABC");
    q.mode = mode;
    if (sub) q.submode = sub;
    ok("add_qso", {{"qso", qso_to_json(q)}});
  }
  auto calls = [&](const char* mode) {
    std::vector<std::string> out;
    for (const Json& r : ok("list_qsos", {{"filter", {{"search", ""}, {"band", ""}, {"mode", mode}}}}))
      out.push_back(r["call"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(calls("FT4"), (V{"DL1ABC", "DL2ABC"}));
  EXPECT_EQ(calls("MFSK"), (V{"DL1ABC", "DL2ABC"}));
  EXPECT_EQ(calls("SSB"), (V{"DL3ABC", "DL4ABC"}));
  EXPECT_EQ(calls("DIGI"), (V{"DL1ABC", "DL2ABC", "DL5ABC"}));
  EXPECT_EQ(calls("CW"), (V{"DL6ABC"}));
  EXPECT_EQ(calls(""), (V{"DL1ABC", "DL2ABC", "DL3ABC", "DL4ABC", "DL5ABC", "DL6ABC"}));

  std::map<std::string, int64_t> by_mode;
  const Json stats = ok("log_stats");
  for (const Json& r : stats["modes"]) by_mode[r["name"]] = r["qsos"];
  EXPECT_EQ(by_mode, (std::map<std::string, int64_t>{{"FT4", 2}, {"USB", 1}, {"SSB", 1}, {"FT8", 1}, {"CW", 1}}));
}

// Each record of a log from another program, its comment edited as the page
// edits it, comes out of the export as it came in but for that comment.
TEST_F(LogbookCommands, AnEditedForeignLogExportsWhatItImported) {
  const std::string original = (fs::path(KESTRELON_SOURCE_DIR) / "tests/fixtures/foreign_edit.adi").string();
  EXPECT_EQ(ok("import_adif", {{"path", original}}).dump(), R"({"imported":4,"duplicates":0,"skipped":0})");
  for (Json q : list()) {
    q["comment"] = "edited " + q["call"].get<std::string>();
    ok("update_qso", {{"qso", q}});
  }
  const std::string out = path("out.adi");
  EXPECT_EQ(ok("export_adif", {{"path", out}}), 4);
  auto before = parse_adif(test::read_file(original));
  auto after = parse_adif(test::read_file(out));
  ASSERT_EQ(after.size(), before.size());
  // What completion adds from the call; a position only from the file or a locator.
  const std::set<std::string> derived = {"COUNTRY", "CQZ", "ITUZ", "CONT"};
  for (size_t i = 0; i < before.size(); ++i) {
    AdifRecord want = before[i], got = after[i];
    const std::string call = want.at("CALL");
    SCOPED_TRACE(call);
    EXPECT_EQ(got.at("COMMENT"), "edited " + call);
    want.erase("COMMENT");
    got.erase("COMMENT");
    if (auto parent = adif_parent_mode(want.at("MODE")); parent && !want.contains("SUBMODE")) {
      // USB and PSK31 as the mode: written as their mode with that submode.
      EXPECT_EQ(got.at("MODE"), *parent);
      EXPECT_EQ(got.at("SUBMODE"), want.at("MODE"));
      got["MODE"] = want.at("MODE");
      got.erase("SUBMODE");
    }
    EXPECT_NEAR(std::stod(got.at("FREQ")), std::stod(want.at("FREQ")), 1e-9);
    got["FREQ"] = want.at("FREQ");
    if (!want.contains("LAT") && want.contains("GRIDSQUARE")) {
      EXPECT_TRUE(got.contains("LAT") && got.contains("LON"));  // the locator gives them
      got.erase("LAT");
      got.erase("LON");
    }
    for (const auto& name : derived) got.erase(name);
    EXPECT_EQ(got, want);
  }
  // The record without locator or position gets none from its country.
  EXPECT_FALSE(after[1].contains("LAT"));
  // The file's position inside the locator's square is the one kept.
  EXPECT_EQ(after[2].at("LAT"), "N055 45.000");
}

// A log from another program keeps every field it had: imported, exported
// and imported again, it holds the same fields with the same values.
TEST_F(LogbookCommands, ForeignLogLosesNothing) {
  const std::string original = (fs::path(KESTRELON_SOURCE_DIR) / "tests/fixtures/foreign_log.adi").string();
  EXPECT_EQ(ok("import_adif", {{"path", original}}).dump(), R"({"imported":3,"duplicates":0,"skipped":0})");

  // Editing a contact in the page keeps what the page does not see.
  Json first = list()[2];
  ASSERT_EQ(first["call"], "K1ABC");
  first["comment"] = "edited";
  ok("update_qso", {{"qso", first}});

  const std::string out = path("out.adi");
  EXPECT_EQ(ok("export_adif", {{"path", out}}), 3);
  auto before = parse_adif(test::read_file(original));
  auto after = parse_adif(test::read_file(out));
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < before.size(); ++i) {
    for (const auto& [name, value] : before[i]) {
      if (name == "COMMENT" && i == 0) continue;
      ASSERT_TRUE(after[i].contains(name)) << before[i].at("CALL") << " lost " << name;
      if (name == "FREQ")  // written with as many decimals as it needs, at most 6
        EXPECT_NEAR(std::stod(after[i].at(name)), std::stod(value), 1e-6) << name;
      else
        EXPECT_EQ(after[i].at(name), value) << before[i].at("CALL") << " " << name;
    }
  }
  EXPECT_EQ(after[0].at("COMMENT"), "edited");
  EXPECT_EQ(after[0].at("FREQ"), "14.074123");
  EXPECT_EQ(after[1].at("FREQ"), "145.9500");
  EXPECT_EQ(after[2].at("QTH"), "München");  // its length was written in characters
  EXPECT_EQ(after[2].at("APP_OTHERLOG_CITY"), "Москва");

  // A second log built from the export holds the same contacts.
  auto first_log = stored();
  auto st2 = std::make_shared<AppState>(open_logbook(dir.path() / "second.sqlite"));
  st2->cty = st->cty;
  App app2;
  app2.manage(st2);
  Call c;
  c.cmd = "import_adif";
  c.args = {{"path", out}};
  Answer a = answer_of(app2, std::move(c));
  EXPECT_EQ(a.value.dump(), R"({"imported":3,"duplicates":0,"skipped":0})");
  auto second_log = st2->db.with([](Db& db) { return all_qsos_in_order(db); });
  ASSERT_EQ(second_log.size(), first_log.size());
  for (size_t i = 0; i < first_log.size(); ++i) {
    Qso x = first_log[i], y = second_log[i];
    ASSERT_TRUE(x.lat && y.lat);
    EXPECT_NEAR(*x.lat, *y.lat, 1e-4);  // minutes with three decimals
    EXPECT_NEAR(*x.lon, *y.lon, 1e-4);
    EXPECT_NEAR(x.freq.value_or(0), y.freq.value_or(0), 1e-6);
    x.lat = y.lat;
    x.lon = y.lon;
    x.freq = y.freq;
    EXPECT_EQ(x, y) << x.call;
  }
}
