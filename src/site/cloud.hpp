#pragma once
// The cloud copy of the logbook on the maker's site: the copy record, the
// recovery code, packing and checking a copy, the log-changed marker, and the
// write, info, restore and link operations with their scheduler.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "logbook/complete.hpp"
#include "site/client.hpp"
#include "site/context.hpp"

namespace quorin::site {

struct CloudInfo {
  std::string at{};
  uint64_t bytes = 0, qsos = 0, count = 0;
  std::string id{}, code{}, error{};
  bool operator==(const CloudInfo&) const = default;
};
// Seven keys in field order, always all of them.
Json to_json(const CloudInfo& c);
std::string to_json_text(const CloudInfo& c);

inline constexpr const char* kSiteName = "the Kestrelon site";
// "the program is not registered on the Kestrelon site (the first-run setup)"
std::string not_registered_text();
inline constexpr const char* kNotCopy = "this is not a Kestrelon logbook copy";
inline constexpr const char* kCopyTooLarge = "the cloud copy is too large";
inline constexpr const char* kNoCloudCode = "the site gave no cloud code";
inline constexpr const char* kWriteBusy = "a copy is being written already";
inline constexpr const char* kNoCloudYet = "this program has no cloud yet";
inline constexpr const char* kNoCopyYet = "no copy in this cloud yet";
inline constexpr const char* kNoSuchCloud = "no cloud with this code";
inline constexpr const char* kBadCode = "a recovery code is 25 letters and digits";

inline constexpr size_t kMaxCopyDownload = size_t{128} << 20;
inline constexpr size_t kMaxCopyUnpacked = size_t{512} << 20;
inline constexpr auto kCloudTimeout = std::chrono::seconds(120);

// Upper limits of a restore; tests make them small.
struct CopyLimits {
  size_t download = kMaxCopyDownload;
  size_t unpacked = kMaxCopyUnpacked;
};

// The first five characters and "…": all a log line shows of a code.
std::string code_for_log(std::string_view code);

// Only the ASCII letters and digits, upper-cased, in five groups of five
// joined by "-"; none unless there are exactly 25.
std::optional<std::string> normalize_cloud_code(std::string_view text);

// "site answered <status>: " + the JSON "error" text, or the first 120
// characters of the body.
std::string read_site_error(const SiteAnswer& a);

CloudInfo cloud_info_from_json(const Json& v, const std::string& code);

// One gzip stream at level 9.
std::string gzip_cloud_copy(std::string_view data);
// Unpacks a copy: kNotCopy without the gzip magic, kCopyTooLarge past the
// limit, the decompressor's text for a damaged stream.
std::string check_cloud_copy(std::string_view data, size_t limit = kMaxCopyUnpacked);

// --- the log-changed marker (process-wide, in memory only)
// Called after every change of the log; cheap, never fails, takes no
// database lock.
void mark_log_changed();
bool log_changed();
// The moment of the first change since the marker was last clean; none
// while clean, or when it could not be recorded.
std::optional<core::Clock::steady_tp> log_changed_since();
// How many changes were ever marked; read together with an export.
uint64_t log_change_count();
// Clears the marker unless a change was marked after `seen` was read;
// answers whether it cleared.
bool clear_log_changed(uint64_t seen);

// --- operations (each may block on the network; never under the db lock)
// (token, code), both trimmed; a missing key counts as empty.
std::pair<std::string, std::string> read_cloud_settings(const SiteContext& ctx);
std::string get_cloud_code(const SiteContext& ctx);
CloudInfo write_cloud_copy(const SiteContext& ctx);
CloudInfo fetch_cloud_info(const SiteContext& ctx);
// Adds the records of an unpacked copy that the log lacks (each tested
// against the log as it was), stores `copy_id` as the copy seen, and marks
// the log when it added any.
logbook::ImportResult merge_cloud_copy(const SiteContext& ctx, std::string_view adif, const std::string& copy_id);
logbook::ImportResult restore_cloud_copy(const SiteContext& ctx, const CopyLimits& limits = {});
logbook::ImportResult cloud_link(const SiteContext& ctx, std::string_view typed_code, const CopyLimits& limits = {});

// --- scheduler
struct SchedulerTimes {
  std::chrono::seconds first_wait, pause, after_changes, assumed_age, info_every, hour, day;
};
// The short column only when QUORIN_CLOUD_FAST is exactly "1".
SchedulerTimes scheduler_times();
// Whether a change of this age is due for a copy under the schedule
// ("manual", "hour", "day"; anything else means after changes).
bool copy_due(std::string_view sched, std::chrono::steady_clock::duration age, const SchedulerTimes& t);

// Runs cycles until the stop is requested.
void run_cloud_scheduler(const SiteContext& ctx, std::stop_token stop);

}  // namespace quorin::site
