#pragma once
// The receiver directory: public KiwiSDR and OpenWebRX receivers that answer
// and admit us, their two written forms, the public lists they come from, the
// parallel probes, the "receivers.json" cache and the loader of the list
// commands. What the directory needs of the application comes in a
// DirectoryContext.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "websdr/kiwi.hpp"
#include "websdr/owrx.hpp"

namespace quorin::websdr {

using LatLon = std::pair<double, double>;

struct KiwiEntry {
  std::string kind, url, name, loc;
  uint32_t users = 0, users_max = 0, ext_api = 0;
  std::string snr, bands, bands_live;
  bool bands_exact = false;
  std::optional<LatLon> gps;
  bool restricted = false;
  std::string restriction;
  bool operator==(const KiwiEntry&) const = default;
};

struct KiwiInfo {
  std::string name, loc;
  std::optional<LatLon> gps;
  bool operator==(const KiwiInfo&) const = default;
};

struct OwrxCandidate {
  std::optional<LatLon> position;
  std::string url, name;
  bool operator==(const OwrxCandidate&) const = default;
};

// A position both of whose values are finite and within ±90 and ±180.
bool usable_position(const LatLon& p);
// "(a, b)" or "a,b": the pair when both halves read as decimal numbers.
std::optional<LatLon> read_position_text(std::string_view t);

// --- written forms ----------------------------------------------------------
Json entry_answer_json(const KiwiEntry& e);           // keys in record order
Json entry_file_json(const KiwiEntry& e);             // keys in byte order
std::string entries_answer_text(const std::vector<KiwiEntry>& list);
std::string kiwi_info_text(const KiwiInfo& i);
// None refuses the entry (or, for a list, the whole list).
std::optional<KiwiEntry> read_entry(const Json& v);
std::optional<std::vector<KiwiEntry>> read_entries(const Json& v);

std::vector<KiwiEntry> drop_limited_receivers(std::vector<KiwiEntry> list);
std::vector<KiwiEntry> keep_limited_receivers(std::vector<KiwiEntry> list);

// --- store --------------------------------------------------------------------
inline constexpr double kMemoryFreshS = 7200;
inline constexpr double kFileFreshS = 1200;
inline constexpr uint64_t kFileLimitS = 604800;

// The whole file, compact, `at` seconds since 1970.
std::string receiver_list_text(const std::vector<KiwiEntry>& list, uint64_t at);
// The list and its age against `now_s`; none for every failure.
std::optional<std::pair<std::vector<KiwiEntry>, uint64_t>> parse_receiver_list(std::string_view text,
                                                                                 uint64_t now_s);
std::string limited_list_text(const std::vector<KiwiEntry>& list);
// Written through a temporary file (fsync, rename, mode 0600).
void write_private_file(const std::filesystem::path& path, std::string_view text);
uint64_t unix_seconds_now();
// "receivers.json" in `data_dir`: none when the file is missing, bad or old.
std::optional<std::pair<std::vector<KiwiEntry>, uint64_t>> read_receiver_list(const std::filesystem::path& data_dir);
void write_receiver_list(const std::filesystem::path& data_dir, const std::vector<KiwiEntry>& list);

// --- public lists -------------------------------------------------------------
std::string strip_trailing_commas(std::string_view s);
std::string json_text_or_empty(const Json& v, std::string_view key);
uint32_t json_text_as_u32(const Json& v, std::string_view key);
std::variant<std::vector<KiwiEntry>, std::string> parse_kiwi_list(std::string_view text);
std::variant<std::vector<OwrxCandidate>, std::string> parse_owrx_map(std::string_view text);

inline constexpr const char* kKiwiListDefaultBase = "http://rx.linkfanel.net";
inline constexpr const char* kOwrxMapDefaultBase = "https://www.receiverbook.de";
inline constexpr const char* kUserAgent = "Kestrelon/0.2";

struct HttpGot {
  std::optional<std::string> body;  // none: the request failed
  std::string error;
  bool from_loopback = false;       // the peer's address was a loopback one
  bool shortage = false;            // it failed for want of file descriptors
};
// One GET: certificates checked (SSL_CERT_FILE when set), `timeout` for the
// whole request, redirects not followed, answers above `cap` bytes refused.
// A request that fails for want of file descriptors is tried again, a few
// times after a growing pause.
HttpGot directory_http_get(const std::string& url, const std::string& user_agent, std::chrono::seconds timeout,
                           size_t cap);

struct Fetched {
  std::variant<std::vector<KiwiEntry>, std::string> kiwi = std::string();
  std::variant<std::vector<OwrxCandidate>, std::string> owrx = std::string();
  bool from_loopback = false;
};
// QUORIN_KIWI_LIST_BASE / QUORIN_OWRX_MAP_BASE (read at every call) replace
// scheme and host of the public services.
Fetched fetch_kiwi_list();
Fetched fetch_owrx_map();

// --- addresses and coverage ---------------------------------------------------------
struct HostPort {
  std::string host;
  uint16_t port = 8073;
  bool operator==(const HostPort&) const = default;
};
HostPort split_receiver_address(std::string_view address);
uint64_t khz_to_hz(double khz);
std::vector<std::pair<uint64_t, uint64_t>> profile_ranges_hz(const std::vector<OwrxStatusRange>& ranges);
std::string coverage_from_profiles(const std::vector<OwrxStatusRange>& ranges, double low_khz, double high_khz);
std::string coverage_from_names(double low_khz, double high_khz, const std::vector<std::string>& names);

// The name, place and position lines of a KiwiSDR status page.
KiwiInfo parse_kiwi_status(std::string_view page);
// GET http://host:port/status (4 s); the page of any status is read.
std::variant<KiwiInfo, std::string> kiwi_info(std::string_view url);

// Loopback, private, shared, link-local, unspecified or multicast.
bool is_inner_address(const std::string& ip);
// The addresses a host name resolves to, as text; empty when it does not.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> system_lookup(const std::string& host);
// The resolved addresses of `host` a public list may send us to; empty when
// the name does not resolve or any of its addresses is inner (loopback ones
// pass when `allow_loopback`). The probes connect to these very addresses.
std::vector<std::string> public_addresses(const std::string& host, bool allow_loopback,
                                          const HostLookup& lookup = system_lookup);

// --- probes ---------------------------------------------------------------------------
struct ProbeHooks {
  // host and port of the running KiwiSDR session; none when none runs
  std::function<std::optional<HostPort>()> kiwi_in_use;
  std::function<void(std::string_view, const Json&)> emit;
  std::function<std::variant<KiwiProbeReply, std::string>(const std::string& host, uint16_t port)> probe_kiwi;
  // The receiver's URL and the checked addresses it must be reached at.
  std::function<std::variant<OwrxProbe, std::string>(const std::string& url, const std::vector<std::string>& addresses)>
      probe_owrx;
  std::function<std::vector<OwrxStatusRange>(const std::string& url, const std::vector<std::string>& addresses)>
      fetch_profiles;
  HostLookup lookup;            // none: the system's resolver
  bool allow_loopback = false;  // the list came from a loopback address
};
// The real probes of the receivers.
ProbeHooks default_probe_hooks();

// Raises the soft descriptor limit to the hard one.
void raise_descriptor_limit();
// Descriptors one probe holds at once: a KiwiSDR probe its socket and the
// three of its event loop; an OpenWebRX probe the same for its stream, then
// status.json's client.
inline constexpr size_t kKiwiProbeHolds = 4;
inline constexpr size_t kOwrxProbeHolds = 6;
// A probe that fails with fewer than this many descriptors left may have
// failed for want of them, and is tried again.
inline constexpr size_t kProbeShortMargin = 16;
inline constexpr unsigned kProbeRounds = 4;
// Workers that may run at once: at most 64, and as many as the free
// descriptors hold, after a reserve for the rest of the program (an eighth
// of the limit, at least 32), at `holds` each; at least 1.
size_t probe_pool_size(size_t holds = kKiwiProbeHolds);

Json progress_json(uint64_t done, uint64_t total, bool openwebrx, bool finished = false);
std::vector<KiwiEntry> probe_kiwi_receivers(const ProbeHooks& h, std::vector<KiwiEntry> candidates);
std::vector<KiwiEntry> probe_owrx_receivers(const ProbeHooks& h, std::vector<OwrxCandidate> candidates);
// Whether two receivers of the OpenWebRX job are the same by name and place.
bool same_owrx_receiver(const KiwiEntry& a, const KiwiEntry& b);

// --- build, refresh and loading -------------------------------------------------------
struct DirectoryContext {
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<void(std::string_view, const Json&)> emit;
  std::function<std::optional<HostPort>()> kiwi_in_use;
  // Runs a job in the background (the on-demand refresh).
  std::function<void(std::function<void()>)> spawn;
  // Tests replace the probes; the lists are fetched as fetch_* say.
  std::function<ProbeHooks(bool allow_loopback)> hooks;
};

using ListResult = std::variant<std::vector<KiwiEntry>, std::string>;

// The process-wide memory copy and the one build that runs at a time.
class ReceiverDirectory {
 public:
  // One build; a caller that comes while a build runs waits for its result.
  ListResult refresh(const DirectoryContext& ctx);
  // Adopts a young file copy or builds.
  ListResult refresh_if_old(const DirectoryContext& ctx);
  // The list commands' source: memory, the file, or a build.
  ListResult load(const DirectoryContext& ctx);
  bool building() const;
  std::optional<std::pair<core::Clock::steady_tp, std::vector<KiwiEntry>>> memory() const;

 private:
  void adopt(const std::vector<KiwiEntry>& list, uint64_t age_s);
  ListResult build(const DirectoryContext& ctx);
  core::Guarded<std::optional<std::pair<core::Clock::steady_tp, std::vector<KiwiEntry>>>> memory_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  uint64_t finished_ = 0;  // builds ended so far
  std::optional<ListResult> last_;
};

ReceiverDirectory& receiver_directory();

void refresh_receivers_task(ReceiverDirectory& dir, const DirectoryContext& ctx, std::string_view what);

}  // namespace quorin::websdr
