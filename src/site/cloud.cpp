/*
 * Keeps a compressed copy of the whole log on the site and merges copies written elsewhere. A
 * process-wide marker records that the log changed and since when. write_cloud_copy packs every
 * contact as gzip ADIF, posts it with the token and the cloud code, and clears the marker only for
 * the changes the copy included. restore_cloud_copy and cloud_link fetch and unpack a copy under
 * size limits and merge only the records the log lacks. run_cloud_scheduler wakes after fixed
 * pauses, checks the switch and the token, merges newer copies from other computers, and writes a
 * copy once a change is old enough for the chosen schedule.
 */
#include "site/cloud.hpp"

#include <zlib.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "logbook/qso_store.hpp"
#include "site/wait.hpp"

namespace quorin::site {

using logbook::Db;

namespace {

const std::string& target() {
  static const std::string t = core::log::target_for("cloud");
  return t;
}

// One bit for "changed" under a count of every change ever marked, so a
// clear can tell in one compare whether a change came in meanwhile.
std::atomic<uint64_t> g_marker{0};
// The moment the marker last went from clear to set; it is read only while the low bit is on.
core::Guarded<std::optional<core::Clock::steady_tp>> g_since;
// Set while one write_cloud_copy runs; a second caller is refused rather than queued.
std::atomic<bool> g_write_busy{false};

// A missing setting and a failed read both give the empty string.
std::string setting_or_empty(Db& db, std::string_view key) {
  try {
    return logbook::get_setting(db, key).value_or("");
  } catch (const core::Error&) {
    return "";
  }
}

// Failures are swallowed. Callers use this where a lost setting only costs a repeated step later.
void set_quietly(Db& db, std::string_view key, std::string_view value) {
  try {
    logbook::set_setting(db, key, value);
  } catch (const core::Error&) {
  }
}

// Year-month-day hour:minute in UTC; seconds are dropped.
std::string utc_minutes(core::Clock::wall_tp t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Only an unsigned JSON integer counts; a negative, fractional or text value gives none.
std::optional<uint64_t> whole_count(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

SiteRequest cloud_request(const SiteContext& ctx, std::string method, std::string path, const std::string& token,
                          const std::string* code) {
  SiteRequest r;
  r.stop = ctx.stop;
  r.method = std::move(method);
  r.path = std::move(path);
  r.timeout = kCloudTimeout;
  r.headers.emplace_back("authorization", bearer(token));
  // The cloud code travels in its own header only when one is given; the request that creates a
  // cloud sends none.
  if (code) r.headers.emplace_back("x-cloud", *code);
  return r;
}

Json parse_answer(const SiteAnswer& a) { return core::json::parse(a.body); }

}  // namespace

Json to_json(const CloudInfo& c) {
  Json o = Json::object();
  o["at"] = c.at;
  o["bytes"] = c.bytes;
  o["qsos"] = c.qsos;
  o["count"] = c.count;
  o["id"] = c.id;
  o["code"] = c.code;
  o["error"] = c.error;
  return o;
}

std::string to_json_text(const CloudInfo& c) { return to_json(c).dump(); }

std::string not_registered_text() {
  return std::string("the program is not registered on ") + kSiteName + " (the first-run setup)";
}

// Only the first five characters reach the log, followed by an ellipsis, e.g. "ABCDE…" for a full
// code.
std::string code_for_log(std::string_view code) {
  return std::string(code.substr(0, 5)) + "\u2026";
}

// Letters are upper-cased, digits are kept, and everything else, such as dashes or spaces, is
// dropped; exactly 25 characters must remain. Example: "abcde fghij-KLMNO pqrst 12345" becomes
// "ABCDE-FGHIJ-KLMNO-PQRST-12345".
std::optional<std::string> normalize_cloud_code(std::string_view text) {
  std::string kept;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') kept += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += static_cast<char>(c);
    // Gives up as soon as a 26th character is kept.
    if (kept.size() > 25) return std::nullopt;
  }
  if (kept.size() != 25) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 25; i += 5) {
    if (i) out += '-';
    out += kept.substr(i, 5);
  }
  return out;
}

std::string read_site_error(const SiteAnswer& a) {
  // Broken UTF-8 is repaired first, so the JSON parse and the cut below work on whole characters.
  std::string text = core::text::valid_utf8(a.body) ? a.body : core::text::sanitize_utf8(a.body);
  std::string msg;
  // The parse throws no exception; a body that is not JSON falls through to the raw text.
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_discarded() && v.is_object() && v.contains("error") && v["error"].is_string()) {
    msg = v["error"].get<std::string>();
  } else {
    // 120 characters, not bytes.
    size_t i = 0;
    for (int n = 0; i < text.size() && n < 120; ++n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte sets the step: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
      // four. The last step may pass the end, so the cut is clamped to the size.
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    msg = text.substr(0, std::min(i, text.size()));
  }
  // Example: status 403 with the body {"error":"x"} gives "site answered 403: x".
  return "site answered " + std::to_string(a.status) + ": " + msg;
}

CloudInfo cloud_info_from_json(const Json& v, const std::string& code) {
  CloudInfo c;
  if (v.is_object()) {
    // Fields that are missing or of the wrong type keep their defaults. The code comes from the
    // caller, not from the answer.
    if (auto it = v.find("at"); it != v.end() && it->is_string()) c.at = it->get<std::string>();
    if (auto it = v.find("id"); it != v.end() && it->is_string()) c.id = it->get<std::string>();
  }
  c.bytes = whole_count(v, "bytes").value_or(0);
  c.qsos = whole_count(v, "qsos").value_or(0);
  c.count = whole_count(v, "count").value_or(0);
  c.code = code;
  return c;
}

std::string gzip_cloud_copy(std::string_view data) {
  z_stream z{};
  // Window bits 15+16 ask zlib for a gzip wrapper; level 9 and memory level 9 aim at the smallest
  // output.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw core::Error(z.msg ? z.msg : "the compressor could not start");
  std::string out;
  // deflateBound plus room for the gzip header and trailer lets a single deflate call with
  // Z_FINISH complete the whole stream.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The message is taken before deflateEnd tears the stream down.
  std::string err = z.msg ? z.msg : "the compressor failed";
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw core::Error(err);
  out.resize(n);
  return out;
}

std::string check_cloud_copy(std::string_view data, size_t limit) {
  // The gzip magic bytes 0x1f 0x8b must open the data; anything else is refused as not a copy.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
    throw core::Error(kNotCopy);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw core::Error(z.msg ? z.msg : "the decompressor could not start");
  // Frees the inflater on every exit, each throw below included.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  unsigned char buf[32 * 1024];
  while (true) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    // The limit is checked before each append, so the output never grows past it, and a copy that
    // unpacks to more is refused.
    if (out.size() + got > limit) throw core::Error(kCopyTooLarge);
    out.append(reinterpret_cast<char*>(buf), got);
    if (rc == Z_STREAM_END) return out;
    // Z_BUF_ERROR with no input left means the stream stopped before its end.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) throw core::Error("the compressed copy ends too early");
    if (rc != Z_OK) throw core::Error(z.msg ? z.msg : "the compressed copy is damaged");
  }
}

// --- marker

void mark_log_changed() {
  // Each mark adds 2 to the count and sets bit 0. Example: 0 becomes 3 (one change, set), and 3
  // becomes 5 (two changes, still set).
  uint64_t old = g_marker.load();
  while (!g_marker.compare_exchange_weak(old, (old + 2) | 1)) {
  }
  // old is the value before this mark. If its low bit was already on, the time of the first
  // unsaved change is kept.
  if (old & 1) return;  // the first moment stays
  try {
    auto now = core::clock().now();
    g_since.with([&](auto& s) { s = now; });
  } catch (const core::Error&) {
    // Poisoned: the scheduler takes the change as old.
  }
}

bool log_changed() { return g_marker.load() & 1; }

std::optional<core::Clock::steady_tp> log_changed_since() {
  if (!log_changed()) return std::nullopt;
  try {
    return g_since.with([](auto& s) { return s; });
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// The number of marks ever made, without the flag bit.
uint64_t log_change_count() { return g_marker.load() >> 1; }

// Clears only if no mark came in after `seen` was read. Example: seen 2 and marker 5 gives 4 and
// true; marker 7 (a later mark) stays and gives false; marker 4 gives true with no change.
bool clear_log_changed(uint64_t seen) {
  uint64_t expected = (seen << 1) | 1;
  if (g_marker.compare_exchange_strong(expected, seen << 1)) return true;
  return expected == (seen << 1);  // clean already, nothing came in
}

// --- operations

std::pair<std::string, std::string> read_cloud_settings(const SiteContext& ctx) {
  // Both values are trimmed, and either may be empty.
  return ctx.db->with([](Db& db) {
    return std::pair{core::text::trim(setting_or_empty(db, "site_token")),
                     core::text::trim(setting_or_empty(db, "cloud_code"))};
  });
}

std::string get_cloud_code(const SiteContext& ctx) {
  auto [token, code] = read_cloud_settings(ctx);
  // A stored code is returned without asking the site.
  if (!code.empty()) return code;
  if (token.empty()) throw core::Error(not_registered_text());
  SiteAnswer a = site_request(cloud_request(ctx, "POST", "/api/v1/cloud/new", token, nullptr));
  if (!a.ok()) throw core::Error(read_site_error(a));
  Json v = parse_answer(a);
  std::string got;
  if (v.is_object()) {
    // The answer's code must be a string that normalizes to the 25-character form. It is stored
    // and returned as the site sent it.
    if (auto it = v.find("code"); it != v.end() && it->is_string()) got = it->get<std::string>();
  }
  if (!normalize_cloud_code(got)) throw core::Error(kNoCloudCode);
  try {
    ctx.db->with([&](Db& db) { set_quietly(db, "cloud_code", got); });
  } catch (const core::Error&) {
    // Answered all the same; the next call asks for another cloud.
  }
  core::log::info(target(), "cloud: a new cloud, code {}", code_for_log(got));
  return got;
}

CloudInfo write_cloud_copy(const SiteContext& ctx) {
  // exchange returns the old flag, so only the caller that turned it on goes on; Free turns it off
  // again on every exit.
  if (g_write_busy.exchange(true)) throw core::Error(kWriteBusy);
  struct Free {
    ~Free() { g_write_busy.store(false); }
  } free_flag;
  // The cloud code is settled first, which may create a cloud on the site.
  std::string code = get_cloud_code(ctx);
  std::string doc, token;
  uint64_t n = 0, seen = 0;
  ctx.db->with([&](Db& db) {
    auto qsos = logbook::all_qsos_in_order(db);
    token = core::text::trim(setting_or_empty(db, "site_token"));
    doc = logbook::write_adif_document(qsos, core::env::kVersion);
    n = qsos.size();
    // Changes marked after this are not in the copy: they keep the marker.
    seen = log_change_count();
  });
  if (token.empty()) throw core::Error(not_registered_text());
  // The plain ADIF text is released once it is packed, so only the compressed copy stays in memory
  // during the upload.
  std::string packed = gzip_cloud_copy(doc);
  doc.clear();
  doc.shrink_to_fit();
  SiteRequest r = cloud_request(ctx, "POST", "/api/v1/backup", token, &code);
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.headers.emplace_back("x-qsos", std::to_string(n));
  const size_t packed_size = packed.size();
  r.body = std::move(packed);
  SiteAnswer a = site_request(r);
  if (!a.ok()) throw core::Error(read_site_error(a));
  // The marker is cleared only after the site accepted the copy, and only for the changes counted
  // at the read. A failed upload leaves it set.
  clear_log_changed(seen);
  std::string now = utc_minutes(core::clock().wall());
  Json v = Json::parse(a.body, nullptr, false);
  // An answer that is not JSON still counts as success; the time and the contact count then come
  // from this computer.
  CloudInfo info = v.is_discarded() ? CloudInfo{} : cloud_info_from_json(v, code);
  if (info.at.empty()) info.at = now;
  if (info.qsos == 0) info.qsos = n;
  info.code = code;
  try {
    ctx.db->with([&](Db& db) {
      // The id stored here is what the scheduler compares against, so it does not fetch back its
      // own copy.
      set_quietly(db, "cloud_last", info.at);
      set_quietly(db, "cloud_last_n", std::to_string(n));
      set_quietly(db, "cloud_last_id", info.id);
    });
  } catch (const core::Error&) {
  }
  core::log::info(target(), "cloud: copy written, {} QSOs, {} bytes", n, packed_size);
  ctx.send("cloud:info", to_json(info));
  return info;
}

CloudInfo fetch_cloud_info(const SiteContext& ctx) {
  auto [token, code] = read_cloud_settings(ctx);
  CloudInfo none;
  // A missing token or code is reported in the error field instead of by a throw.
  if (token.empty()) {
    none.error = "not registered";
    return none;
  }
  if (code.empty()) {
    none.error = "no cloud yet";
    return none;
  }
  SiteAnswer a = site_request(cloud_request(ctx, "GET", "/api/v1/backup/info", token, &code));
  if (!a.ok()) throw core::Error(read_site_error(a));
  return cloud_info_from_json(parse_answer(a), code);
}

logbook::ImportResult merge_cloud_copy(const SiteContext& ctx, std::string_view text, const std::string& copy_id) {
  // Without a country table the contacts are completed against an empty one.
  static const logbook::CtyTable kNoCountries;
  const logbook::CtyTable& cty = ctx.cty ? *ctx.cty : kNoCountries;
  logbook::ImportResult res;
  ctx.db->with([&](Db& db) {
    std::vector<logbook::Qso> keep;
    {
      // Every record is tested against the log as it was: two equal records
      // that the log lacks both go in.
      logbook::Transaction read(db);
      logbook::DuplicateTest is_duplicate(db);
      logbook::AdifScanner scan(text);
      logbook::AdifFields rec;
      logbook::Qso q;
      while (scan.next(rec)) {
        // Records that cannot be read as contacts are counted as skipped.
        if (!logbook::adif_fields_into(rec, q)) {
          ++res.skipped;
          continue;
        }
        logbook::complete_qso(cty, q);
        if (is_duplicate(q)) ++res.duplicates;
        else keep.push_back(q);
      }
      // The read transaction ends before the bulk insert, which runs after it.
      read.commit();
    }
    res.imported = static_cast<uint64_t>(logbook::insert_qsos_bulk(db, keep));
    // Storing the copy's id keeps the scheduler from merging this same copy again.
    set_quietly(db, "cloud_seen_id", copy_id);
  });
  // New contacts make the local log differ from the cloud copy, so a fresh copy becomes due.
  if (res.imported > 0) mark_log_changed();
  core::log::info(target(), "cloud: restored {} QSOs ({} already here, {} skipped)", res.imported, res.duplicates,
                  res.skipped);
  return res;
}

logbook::ImportResult restore_cloud_copy(const SiteContext& ctx, const CopyLimits& limits) {
  auto [token, code] = read_cloud_settings(ctx);
  if (token.empty()) throw core::Error(not_registered_text());
  if (code.empty()) throw core::Error(kNoCloudYet);
  SiteRequest r = cloud_request(ctx, "GET", "/api/v1/backup", token, &code);
  // The download cap comes from the caller, and going past it is reported as a copy that is too
  // large.
  r.max_answer = limits.download;
  SiteAnswer a;
  try {
    a = site_request(r);
  } catch (const AnswerTooLarge&) {
    throw core::Error(kCopyTooLarge);
  }
  // 404 means the cloud exists but holds no copy yet.
  if (a.status == 404) throw core::Error(kNoCopyYet);
  if (!a.ok()) throw core::Error(read_site_error(a));
  std::string copy_id;
  if (const std::string* h = a.header("x-copy-id")) {
    bool clean = true;
    // The id is kept only if every byte is a tab or printable ASCII; otherwise the copy is merged
    // with an empty id.
    for (unsigned char c : *h) clean = clean && (c == '\t' || (c >= 0x20 && c < 0x7f));
    if (clean) copy_id = *h;
  }
  std::string text = check_cloud_copy(a.body, limits.unpacked);
  a.body.clear();
  a.body.shrink_to_fit();
  // Repaired so the ADIF scanner gets valid UTF-8.
  if (!core::text::valid_utf8(text)) text = core::text::sanitize_utf8(text);

  return merge_cloud_copy(ctx, text, copy_id);
}

logbook::ImportResult cloud_link(const SiteContext& ctx, std::string_view typed_code, const CopyLimits& limits) {
  auto code = normalize_cloud_code(typed_code);
  // A code that does not normalize is refused before any request is made.
  if (!code) throw core::Error(kBadCode);
  auto [token, stored] = read_cloud_settings(ctx);
  (void)stored;
  if (token.empty()) throw core::Error(not_registered_text());
  SiteAnswer a = site_request(cloud_request(ctx, "GET", "/api/v1/cloud/check", token, &*code));
  if (a.status == 404) throw core::Error(kNoSuchCloud);
  if (!a.ok()) throw core::Error(read_site_error(a));
  if (!core::text::valid_utf8(a.body)) a.body = core::text::sanitize_utf8(a.body);
  Json v = parse_answer(a);
  ctx.db->with([&](Db& db) {
    // Unlike the settings after it, the code is written with set_setting, which throws, so a
    // failure stops the link. The cleared ids make any copy in the cloud look new to the
    // scheduler.
    logbook::set_setting(db, "cloud_code", *code);
    set_quietly(db, "cloud_on", "1");
    for (const char* k : {"cloud_last", "cloud_last_n", "cloud_last_id", "cloud_seen_id"}) set_quietly(db, k, "");
  });
  uint64_t count = whole_count(v, "count").value_or(0);
  core::log::info(target(), "cloud: joined the cloud {} ({} copies)", code_for_log(*code), count);
  logbook::ImportResult res;
  // Only a cloud that reports copies is restored from. The marker is set either way, so this log
  // gets written to the joined cloud.
  if (count > 0) res = restore_cloud_copy(ctx, limits);
  mark_log_changed();
  try {
    ctx.send("cloud:info", to_json(fetch_cloud_info(ctx)));
  } catch (const core::Error&) {
  }
  return res;
}

// --- scheduler

SchedulerTimes scheduler_times() {
  using std::chrono::seconds;
  // Setting the variable to 1 shortens every wait to a few seconds.
  if (core::env::var("QUORIN_CLOUD_FAST").value_or("") == "1")
    return {seconds(3), seconds(2), seconds(3), seconds(6), seconds(4), seconds(8), seconds(12)};
  return {seconds(90), seconds(60), seconds(300), seconds(1800), seconds(600), seconds(3600), seconds(86400)};
}

bool copy_due(std::string_view sched, std::chrono::steady_clock::duration age, const SchedulerTimes& t) {
  // The hour and day schedules compare whole seconds. Any other value, including an empty one,
  // compares the exact age with the after-changes delay.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  if (sched == "manual") return false;
  if (sched == "hour") return whole >= t.hour;
  if (sched == "day") return whole >= t.day;
  return age >= t.after_changes;
}

namespace {

void warn(const std::string& text) { core::log::warn(target(), "cloud: {}", text); }

void scheduler_cycle(const SiteContext& ctx, const SchedulerTimes& t, core::Clock::steady_tp& last_check) {
  // Copies start only once the user turned them on (or joined a cloud):
  // a missing or unreadable switch is off.
  bool on = false;
  std::string sched, token;
  try {
    ctx.db->with([&](Db& db) {
      try {
        // Any value other than "1", and a failed read, count as off.
        on = logbook::get_setting(db, "cloud_on").value_or("") == "1";
      } catch (const core::Error&) {
      }
      sched = setting_or_empty(db, "cloud_sched");
      token = core::text::trim(setting_or_empty(db, "site_token"));
    });
  } catch (const core::Error&) {
    return;  // poisoned: the next cycle tries again
  }
  if (token.empty() || !on) return;

  try {
    // Makes sure a cloud code exists; a failure is only logged and the cycle goes on.
    get_cloud_code(ctx);
  } catch (const core::Error& e) {
    warn(e.what());
  }

  auto now = core::clock().now();
  // The site's copy info is checked at most once per info_every.
  if (now - last_check >= t.info_every) {
    last_check = now;
    try {
      CloudInfo info = fetch_cloud_info(ctx);
      if (!info.id.empty() && info.error.empty()) {
        std::string last_id, seen_id;
        bool read = true;
        try {
          ctx.db->with([&](Db& db) {
            last_id = setting_or_empty(db, "cloud_last_id");
            seen_id = setting_or_empty(db, "cloud_seen_id");
          });
        } catch (const core::Error& e) {
          warn(e.what());
          read = false;
        }
        // A copy is fetched only if its id is neither the one this computer wrote last nor the one
        // it merged last.
        if (read && info.id != last_id && info.id != seen_id) {
          try {
            // Called with the default copy limits.
            auto res = restore_cloud_copy(ctx);
            core::log::info(target(), "cloud: a copy from another computer ({}): {} new QSOs merged", info.id,
                            res.imported);
            ctx.send("cloud:info", to_json(info));
          } catch (const core::Error& e) {
            warn(e.what());
          }
        }
      }
    } catch (const core::Error& e) {
      warn(e.what());
    }
  }

  auto since = log_changed_since();
  // When the change time cannot be read, the change is taken to be assumed_age old.
  auto age = since ? core::clock().now() - *since : std::chrono::steady_clock::duration(t.assumed_age);
  if (!log_changed()) return;
  if (!copy_due(sched, age, t)) return;
  try {
    write_cloud_copy(ctx);
  } catch (const core::Error& e) {
    warn(e.what());
    // A failed write reaches the user as an info that has only its error set.
    CloudInfo failed;
    failed.error = e.what();
    ctx.send("cloud:info", to_json(failed));
  }
}

}  // namespace

void run_cloud_scheduler(const SiteContext& task_ctx, std::stop_token stop) {
  // The copy of the context carries this task's stop token, so every request it makes ends when
  // the task is stopped.
  SiteContext ctx = task_ctx;
  ctx.stop = stop;
  const SchedulerTimes t = scheduler_times();
  if (!wait_or_stop(stop, t.first_wait)) return;
  // Starting last_check one interval back makes the first cycle check the site's copy info at
  // once.
  auto last_check = core::clock().now() - t.info_every;
  while (!stop.stop_requested()) {
    try {
      scheduler_cycle(ctx, t, last_check);
    } catch (const std::exception& e) {
      warn(e.what());
    }
    if (!wait_or_stop(stop, t.pause)) return;
  }
}

}  // namespace quorin::site
