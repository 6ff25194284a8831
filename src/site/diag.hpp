#pragma once
// The diagnostics report: program facts, settings without secrets, the
// receiver status, the latest rig exchange and the log tail, posted to the
// site as plain text. The core itself limits how often one goes out.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "logbook/db.hpp"

namespace quorin::site {

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kNoSiteKey = "no site key";
inline constexpr const char* kDiagTooSoon = "diagnostics were sent a short while ago";
inline constexpr size_t kDiagLogTail = 400000;
inline constexpr const char* kRedacted = "[redacted]";

class DiagLimiter;

// What the report is handed of the program.
struct DiagContext {
  core::Guarded<logbook::Db>* db = nullptr;
  std::function<SettingPairs()> facts;              // key and value, in the map's order
  std::function<std::string()> receiver_status;     // indented JSON; "" when unusable. Runs under the db lock.
  std::function<std::string()> cat_trace;           // the latest CAT lines
  std::function<std::optional<std::filesystem::path>()> log_dir;
  DiagLimiter* limiter = nullptr;  // none: the process-wide one
};

// Keys that name a secret: "pass", "token", "key", "secret", "login" in any
// case, and clublog_api, cloud_code, phone_code.
bool secret_setting(std::string_view key);
// Keys that name an account or the installation: ending in "_user",
// "_email" or "_mail", and install_id, swl_id, site_reg, lotw_location.
bool account_setting(std::string_view key);
// Removes the secret and account pairs in place (order of the rest kept);
// answers the removed values, but not an account value that is the station's
// own call (my_call), which stays readable where it stands.
std::vector<std::string> redact_settings(SettingPairs& pairs);
// Every e-mail address (name@host.tld) becomes "[redacted]".
std::string redact_emails(std::string text);
// Every value of 4 characters or more, as it stands, percent-encoded and
// JSON-escaped, becomes "[redacted]".
std::string redact_values(std::string text, const std::vector<std::string>& values);
// "Bearer <x>" and "token=<x>" / "password=<x>" values become "[redacted]".
std::string redact_credentials(std::string text);

// The "--- name ---" blocks of the ".log" files in `dir`, each with its last
// kDiagLogTail bytes.
std::string diag_log_tail(const std::filesystem::path& dir);

struct DiagPieces {
  std::optional<std::string> reason;
  SettingPairs facts, settings;  // settings already redacted and sorted
  std::string receiver, cat, log;
};
std::string diag_report_text(const DiagPieces& p, core::Clock::wall_tp now);

// At most one report per 30 minutes and 4 per 24 hours.
class DiagLimiter {
 public:
  // Takes a slot at `now` when one is free.
  bool take(core::Clock::steady_tp now);

 private:
  core::Guarded<std::deque<core::Clock::steady_tp>> sent_;
};
DiagLimiter& diag_limiter();

// The error text of the latest report that failed; a success leaves it.
core::Guarded<std::string>& last_diag_error();

// Gathers, builds and sends one report. Throws core::Error with the text the
// page shows; a failure (other than the limit) is logged and kept.
void build_diag_report(const DiagContext& ctx, const std::optional<std::string>& reason);

}  // namespace quorin::site
