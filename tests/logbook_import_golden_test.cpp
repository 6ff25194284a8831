// A large mixed log imported and exported again must give exactly what the
// import gave when these digests were taken: the counts, and every block of
// exported records, byte for byte. Speed work on the reader and the store
// must not change a single result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;

namespace {

// A country table of its own, so that a newer country file changes nothing here.
constexpr const char* kCty =
    "Fed. Rep. of Germany: 14: 28: EU: 51.00: -10.00: -1.0: DL: DA,DB,DC,DD,DF,DG,DH,DJ,DK,DL,DM,DN,DO,DP,DQ,DR;\n"
    "United States of America: 05: 08: NA: 37.60: 91.87: 5.0: K: K,N,W,AA,=K1ABC/4(4);\n"
    "European Russia: 16: 29: EU: 53.65: -41.37: -4.0: UA: R,U,=R9AAA;\n"
    "Japan: 25: 45: AS: 36.40: -138.38: -9.0: JA: JA,JE,JR,7J;\n"
    "Hawaii: 31: 61: OC: 21.12: 157.48: 10.0: KH6: AH6,KH6,NH6,WH6;\n";

// A 64-bit linear congruential generator. next() returns the high 31 bits of the state. A fixed
// seed gives the same log on every run, which the digests depend on.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  // True for about percent out of every hundred calls.
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
// points. "Jürgen" is 7 bytes but 6 characters.
size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Records of many programs: every field form the reader meets.
std::string mixed_log(int records, uint64_t seed) {
  Lcg r{seed};
  static const char* prefixes[] = {"DL", "dk", "K", "W", "UA3", "R9", "JA1", "KH6", "XX9", "EA8/DL"};
  static const char* names[] = {"Hans", "Jürgen", "Иван", "Σωκράτης", " Ann ", "O'Brien", "", "Zoë"};
  static const char* qths[] = {"München", "Москва", "Köln", "Boston", "Tōkyō", "  "};
  static const char* modes[] = {"FT8", "ft8", "SSB", "CW", "MFSK", "FM", "RTTY"};
  static const char* bands[] = {"20m", "40M", "", "70cm", "2m", "10m"};
  static const char* freqs[] = {"14.074", "7.0741235", "", "432.2", "abc", "14,074", "145.950000", "28.074123"};
  static const char* lats[] = {"N040 26.767", "s033 52", "-33.5", "N40", "S", "12.5"};
  // Free text comes before the header end tag, as the reader must skip it.
  std::string out = "Mixed log for the import test\n<ADIF_VER:5>3.1.1<eoh>\n";
  std::string last;
  for (int i = 0; i < records; ++i) {
    // About 4% of records, never the first, repeat the previous record's text exactly.
    if (!last.empty() && r.chance(4)) {  // the same contact twice in one file
      out += last;
      continue;
    }
    const size_t start = out.size();
    // lower writes tag names in lowercase. chars counts field lengths in characters rather than
    // bytes, so non-ASCII values get shorter lengths.
    const bool lower = r.chance(30), chars = r.chance(15);
    auto tag = [&](std::string name) {
      if (lower)
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    };
    auto f = [&](const char* name, const std::string& v) {
      const size_t n = chars ? utf8_chars(v) : v.size();
      // Each field is written as <NAME:length>value, followed by a newline in about 20% of cases
      // and a space otherwise.
      out += "<" + tag(name) + ":" + std::to_string(n) + ">" + v + (r.chance(20) ? "\n" : " ");
    };
    if (!r.chance(2)) {
      std::string call = prefixes[r.below(10)] + std::to_string(r.below(10)) + static_cast<char>('A' + r.below(26)) +
                         static_cast<char>('A' + r.below(26));
      // The call is missing in about 2% of records and is two spaces in about 3% of the rest.
      if (r.chance(3)) call = "  ";
      f("CALL", call);
    }
    // Gives MMDD from 1001 to 1228. For example, draws of 1 and 5 give 1001 + 100 + 5 = 1106.
    if (!r.chance(2)) f("QSO_DATE", "2024" + std::to_string(1001 + r.below(3) * 100 + r.below(28)));
    char t[8];
    // Minutes are 00, 15, 30 or 45. The four-digit form ignores the seconds value it is passed.
    std::snprintf(t, sizeof t, r.chance(30) ? "%02u%02u" : "%02u%02u%02u", r.below(24), r.below(4) * 15, r.below(60));
    if (!r.chance(5)) f("TIME_ON", t);
    // An empty entry in bands or freqs means the field is left out.
    if (auto b = bands[r.below(6)]; *b) f("BAND", b);
    if (auto q = freqs[r.below(8)]; *q) f("FREQ", q);
    const char* mode = modes[r.below(7)];
    f("MODE", mode);
    if (std::string(mode) == "MFSK") f("SUBMODE", "FT4");
    if (r.chance(60)) f("NAME", names[r.below(8)]);
    if (r.chance(40)) f("QTH", qths[r.below(6)]);
    if (r.chance(50)) f("GRIDSQUARE", r.chance(80) ? "jo62qm" : "ZZ99");
    if (r.chance(30)) f("COMMENT", "tnx <73> " + std::to_string(i));
    if (r.chance(20)) f("NOTES", "line one\nline two");
    if (r.chance(30)) f("CQZ", r.chance(80) ? std::to_string(1 + r.below(40)) : "x");
    if (r.chance(20)) f("LAT", lats[r.below(6)]);
    if (r.chance(20)) f("LON", "W073 58.500");
    if (r.chance(30)) f("TX_PWR", r.chance(50) ? "100" : "5.5");
    if (r.chance(40)) f("STATION_CALLSIGN", "DK0XX");
    if (r.chance(30)) f("OPERATOR", "DL2ABC");
    if (r.chance(20)) f("PROP_MODE", r.chance(50) ? "internet" : "SAT");
    if (r.chance(30)) f("QSL_RCVD", "Y");
    if (r.chance(40)) f("STATE", "MA");
    if (r.chance(20)) f("APP_OTHER_RATING", std::to_string(r.below(6)));
    if (r.chance(15)) f("SRX", std::to_string(r.below(999)));
    if (r.chance(10)) f("NAME", "Later");  // a repeated name: the later value wins
    // A tag with no length and no value.
    if (r.chance(5)) out += "<APP_EMPTY>";
    if (r.chance(3)) out += "junk between fields ";
    out += r.chance(50) ? "<eor>\n" : "<EOR>\n";
    // Saves this record's text for a later repeat. The field-less <EOR> below is added after the
    // capture, so a repeat never includes it.
    last = out.substr(start);
    if (r.chance(2)) out += "<EOR>\n";  // a record without fields
  }
  return out;
}

// Hashes each byte by XOR into the state and then a multiply.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

class ImportGolden : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;

  // The state gets a fresh logbook and the fixed country table above before the app manages it.
  void SetUp() override {
    st = std::make_shared<AppState>(open_logbook(dir.path() / "quorin.sqlite"));
    st->cty = std::make_shared<const CtyTable>(parse_cty_dat(kCty));
    app.manage(st);
  }
  // The answer may come from another thread, so a promise carries it back. The shared_ptr keeps
  // the promise alive if the callback fires after run has returned.
  Json run(const std::string& cmd, Json args) {
    Answer out = Answer::failure("no answer");
    Call c;
    c.cmd = cmd;
    c.args = std::move(args);
    // Imports run as tasks and answer later.
    auto done = std::make_shared<std::promise<Answer>>();
    app.dispatcher().invoke(std::move(c), [done](Answer a) { done->set_value(std::move(a)); });
    auto f = done->get_future();
    // After 120 s the answer stays "no answer", so the test fails with a message rather than
    // hanging.
    if (f.wait_for(std::chrono::seconds(120)) == std::future_status::ready) out = f.get();
    EXPECT_TRUE(out.ok) << cmd << ": " << out.value;
    return out.value;
  }
};

}  // namespace

TEST_F(ImportGolden, MixedLogOf20000Records) {
  const auto first = (dir.path() / "first.adi").string(), second = (dir.path() / "second.adi").string();
  test::write_file(first, mixed_log(2'000, 7));
  // With the same seed, the first 2,000 records of the second file are the first file's records
  // byte for byte.
  test::write_file(second, mixed_log(20'000, 7));  // begins with the same 2,000: duplicates of the log
  // In each result, imported + duplicates + skipped gives the file's record count: 1785 + 82 + 133
  // = 2,000, and 16107 + 2563 + 1330 = 20,000.
  EXPECT_EQ(run("import_adif", {{"path", first}}).dump(), R"({"imported":1785,"duplicates":82,"skipped":133})");
  EXPECT_EQ(run("import_adif", {{"path", second}}).dump(), R"({"imported":16107,"duplicates":2563,"skipped":1330})");

  const auto out = (dir.path() / "out.adi").string();
  run("export_adif", {{"path", out}});
  const std::string doc = test::read_file(out);
  std::vector<std::string_view> records;
  // The export writes uppercase tags. The body starts after "<EOH>\n", which is six characters.
  const std::string_view body = std::string_view(doc).substr(doc.find("<EOH>\n") + 6);
  for (size_t at = 0; at < body.size();) {
    // Every exported record must end in "<EOR>\n". Any trailing text without one stops the test.
    size_t end = body.find("<EOR>\n", at);
    ASSERT_NE(end, std::string_view::npos);
    records.push_back(body.substr(at, end + 6 - at));
    at = end + 6;
  }
  // One digest per block of 500 records; a difference names the block and its first record.
  constexpr size_t kBlock = 500;
  std::vector<uint64_t> got;
  for (size_t b = 0; b < records.size(); b += kBlock) {
    uint64_t h = 0;
    // Folding with h * 31 makes each block digest depend on record order as well as content.
    for (size_t i = b; i < std::min(records.size(), b + kBlock); ++i) h = h * 31 + fnv1a(records[i]);
    got.push_back(h);
  }
  const std::vector<uint64_t> want = {
      0xd9f6183bde3a6c8eull, 0xa47b27274fd8a1eaull, 0x1df7fab4c6b91ff2ull,
      0xa58955ac359357dfull, 0x48b7b9b46a2d4ac3ull, 0xb8beddd766e2344cull,
      0x5c0425d73239eed8ull, 0x96d6d12480fb0b1cull, 0xb1b3639c833111deull,
      0xd62382f017322736ull, 0x294562e17eb48d56ull, 0x8373cc2d0d4957b2ull,
      0x3562c16028f6fe43ull, 0x846459f0246f7f3eull, 0x1692d9f0e65a6308ull,
      0xb039b84680b5568dull, 0xb7f77b1ca24bf201ull, 0x8d0daa8f0853ef39ull,
      0xf90a6dbdc5aec36aull, 0x09deba420b697550ull, 0xb840cce8330a4364ull,
      0x26184a64491acb51ull, 0xe04af473eb2378e1ull, 0x9f2808bb2c4ba140ull,
      0xb0c695d728ddeb1bull, 0x9ce2af1c009c1d45ull, 0xd7db862a4dfc3d82ull,
      0x4f4edafda7dc90d8ull, 0xc82865197c71e145ull, 0xe2194af80dc53375ull,
      0x70b6d58c2930882full, 0xa8e542508f7e911aull, 0x59bf0a2158353263ull,
  };
  ASSERT_EQ(records.size(), 16'107u);
  // 16,107 records in blocks of 500 give 33 blocks, the last holding 107 records.
  ASSERT_EQ(got.size(), want.size());
  for (size_t b = 0; b < got.size(); ++b)
    EXPECT_EQ(got[b], want[b]) << "block " << b << " first record: " << records[b * kBlock];
}
