// The update layer: version order and dates, the manifest's rules against a
// fake endpoint, and minisign signatures made by Debian's minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/env.hpp"
#include "fakes/http_fake.hpp"
#include "peers.hpp"
#include "site/update.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using test::HttpFake;
using test::error_of;

namespace {

// Each case gives the expected sign of compare_versions(a, b). Numeric parts compare as numbers,
// so 0.4.10 > 0.4.9. A pre-release sorts below its release. Numeric pre-release identifiers
// compare numerically (alpha.2 < alpha.10) and sort below alphanumeric ones (0.5.0-1 <
// 0.5.0-alpha). A shorter identifier list sorts lower. Build metadata after "+" is ignored, so
// 0.4.8+build.7 equals 0.4.8.
TEST(UpdateRules, SemanticVersionOrder) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.4.9", "0.4.8", 1},       {"0.4.8", "0.4.8", 0},         {"0.4.10", "0.4.9", 1},
      {"1.0.0", "0.99.99", 1},     {"0.5.0-beta.1", "0.4.8", 1},  {"0.5.0-beta.1", "0.5.0", -1},
      {"0.5.0-alpha", "0.5.0-alpha.1", -1}, {"0.5.0-alpha.2", "0.5.0-alpha.10", -1},
      {"0.5.0-1", "0.5.0-alpha", -1},       {"0.4.8+build.7", "0.4.8", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " " << c.b;
  // Each of these must throw: only two parts, a leading "v", a part with a leading zero, an empty
  // pre-release after "-", four parts, and the empty string. error_of reports anything but "ok"
  // for a thrown error.
  for (const char* bad : {"0.4", "v0.4.9", "0.04.9", "0.4.9-", "1.2.3.4", ""})
    EXPECT_NE(error_of([&] { compare_versions(bad, "0.4.8"); }), "ok") << bad;
}

// The cases show how format_pub_date reshapes the date. The hour loses its leading zero (05 → 5).
// The fraction keeps at least one digit and drops trailing zeros (.250 → .25, no fraction → .0).
// "Z" becomes +00:00:00, and every offset gains a seconds field. A lowercase "t" separator is
// accepted.
TEST(UpdateRules, PublicationDateForm) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"2026-10-23T05:11:00Z", "2026-10-23 5:11:00.0 +00:00:00"},
      {"2026-10-23T15:01:02.250+03:00", "2026-10-23 15:01:02.25 +03:00:00"},
      {"2024-02-29t00:00:09.000-05:30", "2024-02-29 0:00:09.0 -05:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_pub_date(c.in), c.want);
  // Refused inputs: a date alone, month 13, Feb 29 of a non-leap year (2024-02-29 above passes), a
  // time with no offset, text after "Z", and a different date layout.
  for (const char* bad : {"2026-10-23", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-10-23T05:11:00",
                          "2026-10-23T05:11:00Zjunk", "23.10.2026 05:11"})
    EXPECT_NE(error_of([&] { format_pub_date(bad); }), "ok") << bad;
}

// A key pair and signed files, made once with the real minisign.
class Minisign : public ::testing::Test {
 protected:
  // The key directory is made once per suite in SetUpTestSuite and deleted in TearDownTestSuite.
  // UpdateSite inherits it, so its tests sign with the same keys.
  static inline test::TempDir* keys = nullptr;
  // Each holds the key line of a generated public key file. Key "t" makes the valid signatures and
  // key "o" is the wrong key.
  static inline std::string pub_line, other_pub_line;

  // The directory is created even when minisign is absent, so keys->path() stays usable. The
  // per-test SetUp then skips, and the key lines stay empty.
  static void SetUpTestSuite() {
    keys = new test::TempDir();
    if (test::find_tool("minisign").empty()) return;
    auto k = keys->path();
    // With -G, minisign makes one pair per name. -W leaves the secret key without a password, so
    // signing needs no prompt.
    for (const char* name : {"t", "o"}) {
      int rc = -1;
      test::run_capture({"minisign", "-G", "-W", "-p", (k / (std::string(name) + ".pub")).string(), "-s",
                         (k / (std::string(name) + ".key")).string()},
                        &rc);
    }
    // A minisign public key file ends with the key line after its comment line, so only the last
    // line is kept.
    pub_line = last_line(test::read_file(k / "t.pub"));
    other_pub_line = last_line(test::read_file(k / "o.pub"));
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  // Trailing newlines are stripped first, so "c\nKEY\n" gives "KEY". Text with no newline makes
  // rfind return npos, and npos + 1 wraps to 0, returning the whole text.
  static std::string last_line(const std::string& s) {
    std::string t = s;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
  }
  // UpdateSite::SetUp relies on this by checking IsSkipped() right after calling it.
  void SetUp() override {
    if (test::find_tool("minisign").empty()) MISSING_PEER() << "minisign is not installed";
  }
  // Signs `data` (written to a file named `name`) and answers the .minisig text.
  static std::string sign(const std::string& name, const std::string& data, const std::string& comment,
                          bool legacy = false, const char* key = "t") {
    // The data file stays in the key directory. minisign writes the signature beside it as name +
    // ".minisig", which is what is returned. With legacy set, -l selects the legacy signature
    // algorithm. The trusted comment set by -t is what verify_minisign checks against the
    // announced version.
    auto file = keys->path() / name;
    test::write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-W", "-s", (keys->path() / (std::string(key) + ".key")).string(),
                                     "-m", file.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    int rc = -1;
    test::run_capture(argv, &rc);
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_EQ(rc, 0);
    return test::read_file(file.string() + ".minisig");
  }
};

TEST_F(Minisign, BothAlgorithmsVerifyAndEveryAlterationFails) {
  const std::string pkg = "kestrelon release bytes\n" + std::string(5000, 'x');
  const std::string sig = sign("pkg", pkg, "version:0.4.9");
  // The same bytes are signed in legacy form as well. The inequality below confirms that both
  // algorithm paths are exercised.
  const std::string legacy = sign("pkg-l", pkg, "version:0.4.9", true);
  ASSERT_NE(sig, legacy);
  // The peer agrees with the file it signed.
  int rc = -1;
  // Given only -m, minisign looks for "pkg.minisig" next to the file. This cross-checks the
  // signature with the reference tool.
  std::string out = test::run_capture(
      {"minisign", "-V", "-p", (keys->path() / "t.pub").string(), "-m", (keys->path() / "pkg").string()}, &rc);
  EXPECT_NE(out.find("Signature and comment signature verified"), std::string::npos) << out;

  MinisignKey key = parse_public_key(pub_line);
  EXPECT_NO_THROW(verify_minisign(pkg, sig, key, "0.4.9"));
  EXPECT_NO_THROW(verify_minisign(pkg, legacy, key, "0.4.9"));
  // The whole .minisig text, base64-encoded, must also verify; the update manifest carries the
  // signature in that form.
  EXPECT_NO_THROW(verify_minisign(pkg, core::base64_encode(sig), key, "0.4.9"));

  // The 13 characters of "version:0.4.9" become "version:0.4.7", so the length is unchanged.
  // Announcing 0.4.7 means only the signature over the comment can catch the change.
  std::string altered_comment = sig;
  altered_comment.replace(altered_comment.find("version:0.4.9"), 13, "version:0.4.7");
  std::string garbled = sig;
  // This overwrites four characters just past the first newline, inside the encoded signature
  // line.
  garbled.replace(garbled.find('\n') + 5, 4, "!!!!");
  const std::string kFailed = "The signature verification failed";
  struct Case {
    std::string data, sig, key, version, want;
  } cases[] = {
      {pkg + "!", sig, pub_line, "0.4.9", kFailed},
      {pkg + "!", legacy, pub_line, "0.4.9", kFailed},
      {pkg, sig, other_pub_line, "0.4.9", "The signature was created with a different key than the one provided"},
      {pkg, altered_comment, pub_line, "0.4.7", kFailed},
      {pkg, sig, pub_line, "0.5.0",
       "The update was signed for version 0.4.9 but the update endpoint announced version 0.5.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  // Each failure must produce exactly its message: altered data (both algorithms), the wrong key,
  // an altered trusted comment, and a version that differs from the signed one.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { verify_minisign(c.data, c.sig, parse_public_key(c.key), c.version); }), c.want);
  // Undecodable, non-signature and empty signatures only need to fail.
  for (const std::string& bad : {garbled, std::string("not a signature"), std::string()})
    EXPECT_NE(error_of([&] { verify_minisign(pkg, bad, key, "0.4.9"); }), "ok") << bad;
}

TEST(UpdateKey, TheBuiltInKeyIsTheOneOfTheKeyFile) {
  const std::string file = test::read_file(KESTRELON_RELEASE_KEY_FILE);
  // The compiled-in key must appear as a whole line of the key file, with a newline on each side.
  EXPECT_NE(file.find(std::string("\n") + kReleasePublicKey + "\n"), std::string::npos) << file;
  // The file as minisign writes it reads as the same key.
  EXPECT_EQ(parse_public_key(file).pk, parse_public_key(kReleasePublicKey).pk);
}

TEST(UpdateKey, TheTestKeyCountsOnlyAgainstALoopbackSite) {
  const std::string seam = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";
  test::ScopedEnv pub("QUORIN_UPDATE_PUBKEY", seam.c_str());
  MinisignKey builtin = parse_public_key(kReleasePublicKey);
  {
    test::ScopedEnv url("QUORIN_SITE_URL", "https://kestrelon.example");
    // For an https site that is not loopback, the QUORIN_UPDATE_PUBKEY override is ignored and the
    // built-in key id is returned.
    EXPECT_EQ(update_public_key().id, builtin.id);
  }
  // The inner URL override is undone at the block's end. Here a loopback site lets the override
  // key count.
  test::ScopedEnv url("QUORIN_SITE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(update_public_key().id, parse_public_key(seam).id);
}

// The endpoint and the download on one fake site.
class UpdateSite : public Minisign {
 protected:
  // Members are built in declaration order, so the fake site exists before `url` reads its address
  // into QUORIN_SITE_URL.
  HttpFake site;
  test::TempDir data;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  // Passing nullptr unsets the channel, leaving "channel=" empty in the endpoint.
  test::ScopedEnv channel{"QUORIN_UPDATE_CHANNEL", nullptr};
  std::unique_ptr<test::ScopedEnv> pub;
  // The request path carries the platform, the arch, the current version 0.4.8 and the query.
  const std::string endpoint = std::string("/api/v1/app/update/linux/") + core::env::arch() + "/0.4.8?lang=en&channel=";
  const std::string pkg = "release 0.4.9 bytes";

  void SetUp() override {
    Minisign::SetUp();
    if (IsSkipped()) return;
    // The override key is set only after the skip check, since pub_line is empty without minisign.
    pub = std::make_unique<test::ScopedEnv>("QUORIN_UPDATE_PUBKEY", pub_line.c_str());
  }
  void manifest(Json m) { site.set(endpoint, {200, m.dump()}); }
  Json release(const std::string& version, const std::string& signature, const std::string& file = "kestrelon-0.4.9.tar.gz") {
    Json entry = {{"url", site.url("/dl/" + file)}, {"signature", signature}};
    // The same entry is listed under this machine's target and under windows-x86_64, so the client
    // must choose by update_target().
    return Json{{"version", version}, {"platforms", {{update_target(), entry}, {"windows-x86_64", entry}}}};
  }
  std::vector<std::filesystem::path> kept() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code overload keeps a missing updates directory from throwing; it yields an empty
    // list.
    for (auto& e : std::filesystem::directory_iterator(data.path() / "updates", ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(UpdateSite, CheckFollowsTheManifestRules) {
  // HTTP 204 means no update, so the check answers empty.
  site.set(endpoint, {204, ""});
  EXPECT_FALSE(check_for_update("en"));
  auto seen = site.requests().back();
  EXPECT_EQ(seen.target, endpoint);
  EXPECT_EQ(seen.headers["accept"], "application/json");
  // The request must ask for JSON and send no credentials.
  EXPECT_EQ(seen.headers.count("authorization"), 0u);

  // A manifest version equal to the current 0.4.8 is not an update.
  manifest(release("0.4.8", "x"));
  EXPECT_FALSE(check_for_update("en"));

  Json m = release("0.4.9", "x");
  m["notes"] = "Faster FT8";
  m["pub_date"] = "2026-10-23T05:11:00Z";
  manifest(m);
  auto r = check_for_update("en");
  ASSERT_TRUE(r);
  // The notes pass through and pub_date is reformatted by format_pub_date.
  EXPECT_EQ(update_info_json(*r).dump(), R"({"version":"0.4.9","notes":"Faster FT8","date":"2026-10-23 5:11:00.0 +00:00:00"})");
  manifest(release("0.4.9", "x"));
  EXPECT_EQ(update_info_json(*check_for_update("en")).dump(), R"({"version":"0.4.9","notes":"","date":""})");

  struct Case {
    Json manifest;
    std::string want;
  };
  Json windows_only = Json::parse(R"({"version":"0.4.9","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  Json bad_date = release("0.4.9", "x");
  bad_date["pub_date"] = "yesterday";
  // Only prefixes are compared, because some messages carry more text, such as the rejected date's
  // details.
  std::vector<Case> cases = {
      {windows_only,
       "None of the fallback platforms `[\"" + update_target() + "\"]` were found in the response `platforms` object"},
      {bad_date, "invalid value for `pub_date`: "},
      {Json::parse(R"({"version":"0.4.9","signature":"s"})"), "the `url` field was not set on the updater response"},
      {Json::parse(R"({"version":"0.4.9","url":"u"})"), "the `signature` field was not set on the updater response"},
      {Json::parse(R"({"notes":"n"})"), "missing field `version`"},
  };
  for (const auto& c : cases) {
    manifest(c.manifest);
    std::string e = error_of([] { check_for_update("en"); });
    EXPECT_EQ(e.substr(0, c.want.size()), c.want) << c.manifest.dump();
  }
  site.set(endpoint, {500, "{}"});
  EXPECT_EQ(error_of([] { check_for_update("en"); }), "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdateSite, OnlyHttpsOrALoopbackSite) {
  // Comparing hit counts shows that neither bad URL reached the fake site.
  size_t before = site.hits();
  {
    test::ScopedEnv away("QUORIN_SITE_URL", "http://updates.example");
    EXPECT_EQ(error_of([] { check_for_update("en"); }),
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
  {
    test::ScopedEnv bare("QUORIN_SITE_URL", "updates.example");
    EXPECT_EQ(error_of([] { check_for_update("en"); }), "relative URL without a base");
  }
  EXPECT_EQ(site.hits(), before);
}

TEST_F(UpdateSite, InstallKeepsOnlyAVerifiedDownload) {
  site.set(endpoint, {204, ""});
  EXPECT_EQ(error_of([&] { install_update("en", data.path()); }), kNoUpdate);

  // The manifest's signature is the base64 of the .minisig text.
  manifest(release("0.4.9", core::base64_encode(sign("up", pkg, "version:0.4.9"))));
  site.set("/dl/kestrelon-0.4.9.tar.gz", {200, pkg, "application/octet-stream"});
  Installed got = install_update("en", data.path());
  Json answer = to_json(got);
  EXPECT_EQ(answer["version"], "0.4.9");
  // The download is stored under data/updates with the file name from its URL, owner read/write
  // only.
  EXPECT_EQ(answer["path"], (data.path() / "updates" / "kestrelon-0.4.9.tar.gz").string());
  EXPECT_EQ(test::read_file(got.path), pkg);
  struct stat st {};
  ASSERT_EQ(::stat(got.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(site.requests().back().headers["accept"], "application/octet-stream");
  // The file is removed so that the final kept() check sees only what the failures left.
  std::filesystem::remove(got.path);

  // Each failure leaves nothing behind.
  site.set("/dl/kestrelon-0.4.9.tar.gz", {200, pkg + "tampered", "application/octet-stream"});
  EXPECT_EQ(error_of([&] { install_update("en", data.path()); }), "The signature verification failed");
  // This signature comes from the other key and is given as raw .minisig text rather than base64.
  manifest(release("0.4.9", sign("up2", pkg, "version:0.4.9", false, "o")));
  EXPECT_EQ(error_of([&] { install_update("en", data.path()); }),
            "The signature was created with a different key than the one provided");
  manifest(release("0.4.9", "x", "missing.tar.gz"));
  EXPECT_EQ(error_of([&] { install_update("en", data.path()); }), "`Download request failed with status: 404 Not Found`");
  // An encoded "../" in the file name must fail. kept() then confirms that no failure wrote into
  // the updates directory.
  manifest(release("0.4.9", "x", "..%2Fevil"));
  EXPECT_NE(error_of([&] { install_update("en", data.path()); }), "ok");
  EXPECT_TRUE(kept().empty());
}

}  // namespace
