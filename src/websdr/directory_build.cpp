// Fetching the public lists, probing their receivers through a bounded pool,
// and the one build at a time behind the list commands.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <cerrno>
#include <dirent.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "websdr/directory.hpp"

namespace quorin::websdr {

namespace {

constexpr const char* kLog = "quorin_lib";

// Holds a response body while collect appends to it: cap is the largest total size accepted, and
// too_large records that the cap, not the network, ended the transfer.
struct Body {
  std::string data;
  size_t cap = 0;
  bool too_large = false;
};

// A libcurl write callback: returning a count other than size*n makes curl abort the transfer. A
// chunk that would push the total past cap is refused whole, so data never exceeds cap. With a 32
// MiB cap and 10 bytes of room left, a 16-byte chunk appends nothing and returns 0.
size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  if (b->data.size() + size * n > b->cap) {
    b->too_large = true;
    return 0;
  }
  b->data.append(p, size * n);
  return size * n;
}

// Uses the variable only when it is set and not empty, else the fallback. Every trailing slash is
// stripped, so callers can append "/map" without getting "//map"; a value ending in "//" loses
// both slashes.
std::string base_from_env(const char* name, const char* fallback) {
  auto v = core::env::var(name);
  std::string b = v && !v->empty() ? *v : std::string(fallback);
  while (b.ends_with('/')) b.pop_back();
  return b;
}

}  // namespace

namespace {

// Opens curl's sockets as curl would, keeping the error: curl itself words
// a shortage of descriptors as a failed connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. The errno goes to the int
  // behind user, so http_get_once can tell a descriptor shortage from a refused connection.
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) *static_cast<int*>(user) = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// One attempt, with no retry. The result holds a body only on success and an error text otherwise.
// shortage is set when no curl handle could be made or a socket failed with EMFILE or ENFILE, and
// directory_http_get retries on that flag.
HttpGot http_get_once(const std::string& url, const std::string& user_agent, std::chrono::seconds timeout,
                      size_t cap) {
  // curl_global_init runs once per process even with many pool threads calling at once. Its
  // failure is remembered and returned by every later call, without trying again.
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpGot out;
  if (init_rc != CURLE_OK) {
    out.error = curl_easy_strerror(init_rc);
    return out;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    // A handle that cannot be made is treated as a shortage, so the caller waits and tries again
    // instead of giving up.
    out.error = "the HTTP client could not be made";
    out.shortage = true;
    return out;
  }
  Body body;
  body.cap = cap;
  // Zeroed so that errbuf[0] shows whether curl wrote a message, which the error branch below
  // relies on.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // An empty SSL_CERT_FILE is ignored, leaving curl's default CA store in place.
  const auto ca = core::env::var("SSL_CERT_FILE");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which matters because many probe threads call
  // this at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca && !ca->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Lives on this stack frame; that is enough because the handle is cleaned up before the function
  // returns.
  int socket_errno = 0;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &socket_errno);
  const CURLcode rc = curl_easy_perform(h);
  // Counts as a shortage only when the transfer failed and a socket open failed with EMFILE or
  // ENFILE. Other failures are reported as the receiver's.
  out.shortage = rc != CURLE_OK && (socket_errno == EMFILE || socket_errno == ENFILE);
  char* ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    const std::string peer(ip);
    out.from_loopback = peer.rfind("127.", 0) == 0 || peer == "::1";
  }
  curl_easy_cleanup(h);
  // Checked before rc because collect's refusal also makes the transfer fail. The size message
  // wins over curl's generic write error.
  if (body.too_large)
    out.error = "the answer is too large";
  else if (rc != CURLE_OK)
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  else
    out.body = core::text::sanitize_utf8(body.data);
  return out;
}

}  // namespace

// Retries only while the attempt failed for want of descriptors, for at most kProbeRounds attempts
// in all. The waits grow as 250 ms, 500 ms, 750 ms, and so on. Any other failure, or a success, is
// returned at once.
HttpGot directory_http_get(const std::string& url, const std::string& user_agent, std::chrono::seconds timeout,
                           size_t cap) {
  HttpGot got = http_get_once(url, user_agent, timeout, cap);
  for (unsigned round = 1; got.shortage && round < kProbeRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250) * round);
    got = http_get_once(url, user_agent, timeout, cap);
  }
  return got;
}

// Fetches with a 20 s timeout and a cap of 32 << 20 = 33,554,432 bytes. kiwi ends up holding
// either the fetch error or the parsed list. from_loopback travels with it so probing may accept
// loopback receivers when the list itself came from loopback.
Fetched fetch_kiwi_list() {
  Fetched f;
  const auto got = directory_http_get(base_from_env("QUORIN_KIWI_LIST_BASE", kKiwiListDefaultBase) + "/kiwisdr_com.js",
                                      kUserAgent, std::chrono::seconds(20), size_t{32} << 20);
  f.from_loopback = got.from_loopback;
  if (!got.body)
    f.kiwi = got.error;
  else
    f.kiwi = parse_kiwi_list(*got.body);
  return f;
}

Fetched fetch_owrx_map() {
  Fetched f;
  // The same 32 MiB cap, but a 25 s timeout, and a user agent that starts with "Mozilla/5.0 ".
  const auto got = directory_http_get(base_from_env("QUORIN_OWRX_MAP_BASE", kOwrxMapDefaultBase) + "/map",
                                      std::string("Mozilla/5.0 ") + kUserAgent, std::chrono::seconds(25),
                                      size_t{32} << 20);
  f.from_loopback = got.from_loopback;
  if (!got.body)
    f.owrx = got.error;
  else
    f.owrx = parse_owrx_map(*got.body);
  return f;
}

// Reads key=value lines and keeps only name, loc and gps. Any other line is ignored, a missing key
// leaves its default, and a repeated key overwrites the earlier one. For "name=Foo\r\nloc=Bar",
// name is "Foo" and loc is "Bar".
KiwiInfo parse_kiwi_status(std::string_view page) {
  KiwiInfo info;
  while (!page.empty()) {
    const size_t nl = page.find('\n');
    std::string_view line = page.substr(0, nl);
    page = nl == std::string_view::npos ? std::string_view() : page.substr(nl + 1);
    // A '\r' is removed only from lines that a '\n' ended. The last piece of the page, with no
    // newline after it, is taken as it is.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("name=")) {
      info.name = core::text::trim(line.substr(5));
    } else if (line.starts_with("loc=")) {
      info.loc = core::text::trim(line.substr(4));
    } else if (line.starts_with("gps=")) {
      info.gps = read_position_text(core::text::trim(line.substr(4)));
    }
  }
  return info;
}

// Only the host and port of the address are used: the request always goes to plain http at
// /status, with a 4 s timeout and a 1 MiB cap.
std::variant<KiwiInfo, std::string> kiwi_info(std::string_view url) {
  const HostPort hp = split_receiver_address(url);
  const auto got = directory_http_get("http://" + hp.host + ":" + std::to_string(hp.port) + "/status", kUserAgent,
                                      std::chrono::seconds(4), size_t{1} << 20);
  if (!got.body) return got.error;
  return parse_kiwi_status(*got.body);
}

// --- addresses ------------------------------------------------------------------

bool is_inner_address(const std::string& ip) {
  // IPv4 case: the address is tested against fixed prefixes, each given as a network value and a
  // prefix length.
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    // Compares only the top `bits` bits. With bits 12, both values are shifted right by 20, so
    // addresses match when their first 12 bits agree. Every call here passes 4 to 16 bits, so the
    // shift stays below 32.
    auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0x64400000, 10) || in(0xA9FE0000, 16) || in(0x00000000, 8) || in(0xE0000000, 4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return true;  // not an address: never contacted
  const uint8_t* b = v6.s6_addr;
  // In the mapped form, the last four bytes are written out as dotted IPv4 and checked by the IPv4
  // rules, so an inner IPv4 address is still caught when it arrives in IPv6 form.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return is_inner_address(buf);
  }
  // Masking the first byte with 0xFE catches both 0xFC and 0xFD. The 0xFE byte followed by a
  // second byte whose top two bits are 10 covers FE80 through FEBF. A first byte of 0xFF is caught
  // as well.
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || (b[0] & 0xFE) == 0xFC ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF;
}

namespace {

bool is_loopback(const std::string& ip) { return ip.rfind("127.", 0) == 0 || ip == "::1" || ip == "::ffff:127.0.0.1"; }

}  // namespace

// SOCK_STREAM in the hints keeps getaddrinfo from listing each address once per socket type. An
// empty host or a failed lookup gives an empty list. Descriptor exhaustion is thrown instead, and
// run_pool treats that as a reason to probe again.
std::vector<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty()) return {};
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    // Out of descriptors the name is not unknown: the probe is tried again.
    if (rc == EAI_SYSTEM && (errno == EMFILE || errno == ENFILE)) throw std::system_error(errno, std::generic_category());
    return {};
  }
  std::vector<std::string> out;
  // Entries of any other family are skipped, so the result holds only IPv4 and IPv6 text.
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    else if (p->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// Removes the brackets of a literal like "[::1]" before the lookup, and uses the lookup hook when
// one is set. The rule is all or nothing: if any resolved address is inner (loopback excepted when
// allowed), the whole host is rejected. A host resolving to one public and one inner address
// therefore gives {}.
std::vector<std::string> public_addresses(const std::string& host, bool allow_loopback, const HostLookup& lookup) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& ip : lookup ? lookup(h) : system_lookup(h)) {
    if (is_inner_address(ip) && !(allow_loopback && is_loopback(ip))) return {};
    // Duplicates are dropped while keeping first-seen order, so front() is the first address the
    // resolver gave.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

// --- probes -------------------------------------------------------------------------

ProbeHooks default_probe_hooks() {
  ProbeHooks h;
  // Only the three probe functions are filled in. lookup, emit, kiwi_in_use and allow_loopback
  // stay at their defaults until build_directory sets them.
  h.probe_kiwi = [](const std::string& host, uint16_t port) { return probe_kiwi(host, port, kKiwiProbeTimeout); };
  h.probe_owrx = [](const std::string& url, const std::vector<std::string>& addresses) {
    return probe_owrx(url, std::chrono::seconds(6), addresses);
  };
  h.fetch_profiles = [](const std::string& url, const std::vector<std::string>& addresses) {
    return fetch_owrx_profiles(url, addresses);
  };
  return h;
}

// Raises the soft limit to the hard limit before a batch of probes, so probe_pool_size works from
// the larger figure. Nothing changes when the limits are already equal or cannot be read, and a
// failed setrlimit is ignored.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

namespace {

// Counts the entries of /proc/self/fd. When the directory cannot be opened it returns 0, and pool
// sizing then treats no descriptors as used.
size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  // For example, 10 entries give 7 open descriptors.
  return n > 3 ? n - 3 : 0;  // ".", ".." and the folder's own descriptor
}

// The soft limit, or 1024 when the limit is unlimited or cannot be read.
size_t descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) return static_cast<size_t>(r.rlim_cur);
  return 1024;
}

// Descriptors left for everything else while the probes run.
size_t descriptor_reserve(size_t limit) { return std::max<size_t>(32, limit / 8); }

bool is_shortage(int err) { return err == EMFILE || err == ENFILE; }

// Whether a probe's failure may be a shortage of descriptors rather than the
// receiver's: the system's words for it, or a process close to its limit.
bool shortage_failure(std::string_view error) {
  if (error.find("Too many open files") != std::string_view::npos) return true;
  // Without the system's message, this judges by the process as a whole at this moment.
  // Descriptors held by other threads push it toward calling the failure a shortage.
  const size_t limit = descriptor_limit(), used = open_descriptors();
  return used + kProbeShortMargin >= limit;
}

// Runs work(i) for every index on at most `width` threads at once. An index
// whose work answers true, or throws a descriptor shortage, is answered.
std::vector<size_t> run_pool(const std::vector<size_t>& indices, size_t width, const std::function<bool(size_t)>& work) {
  // Workers claim positions with fetch_add, so each index is handed to exactly one work call per
  // pool run.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<size_t> again;
  auto loop = [&] {
    for (size_t k; (k = next.fetch_add(1)) < indices.size();) {
      const size_t i = indices[k];
      bool retry = false;
      try {
        retry = work(i);
      } catch (const std::system_error& e) {
        // A system_error with EMFILE or ENFILE, such as the one system_lookup throws, is retried.
        // Any other system error drops the receiver.
        retry = is_shortage(e.code().value());
      } catch (const std::exception& e) {
        // An event loop or a thread that could not be made says so only in words.
        retry = shortage_failure(e.what());
      } catch (...) {
        // This receiver is lost; the others go on.
      }
      if (retry) {
        // Several workers may append at once, so the list of retries is guarded.
        std::lock_guard g(mu);
        again.push_back(i);
      }
    }
  };
  std::vector<std::thread> threads;
  // For example, 3 indices with width 64 start 3 threads, and a width of 0 still starts one.
  const size_t n = std::min(indices.size(), std::max<size_t>(1, width));
  threads.reserve(n);
  for (size_t t = 0; t < n; ++t) {
    try {
      // A thread that cannot be started stops the spawning. The workers already running keep
      // claiming indices until all are taken.
      threads.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // fewer workers; the ones that started take every index
    }
  }
  // With no worker thread at all, the calling thread does the whole list itself.
  if (threads.empty()) loop();
  for (auto& t : threads) t.join();
  // Completion order varies between runs; sorting gives the next round its indices in ascending
  // order.
  std::sort(again.begin(), again.end());
  return again;
}

// The pool, then again for the probes a shortage spoiled once the others
// have given their descriptors back: narrower and after a pause each round.
void run_probes(size_t count, size_t holds, const std::function<bool(size_t)>& work) {
  // Every index starts pending. An index that is never answered keeps an empty answer slot, which
  // the callers skip.
  std::vector<size_t> pending(count);
  for (size_t i = 0; i < count; ++i) pending[i] = i;
  for (unsigned round = 0; !pending.empty(); ++round) {
    // After kProbeRounds rounds, whatever is still pending is given up and only logged.
    if (round == kProbeRounds) {
      core::log::warn(kLog, "receiver probes: {} receivers left out for want of file descriptors", pending.size());
      return;
    }
    if (round > 0) {
      core::log::info(kLog, "receiver probes: {} tried again after a shortage of file descriptors", pending.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(250) * round);
    }
    // The pool size is recomputed from the current descriptors each round, then halved once per
    // round. A pool of 40 runs at 40, then 20, then 10, and never drops below 1.
    const size_t width = std::max<size_t>(1, probe_pool_size(holds) >> round);
    pending = run_pool(pending, width, work);
  }
}

}  // namespace

// Divides the descriptors left after the reserve by the number each probe holds, then clamps the
// result to 1..64. With limit 1024, 24 used and a reserve of max(32, 128) = 128, 872 are free. At
// 4 per probe that is 218, clamped to 64. A holds of 0 is treated as 1.
size_t probe_pool_size(size_t holds) {
  const size_t limit = descriptor_limit();
  const size_t used = open_descriptors();
  const size_t reserve = descriptor_reserve(limit);
  const size_t free = limit > used + reserve ? limit - used - reserve : 0;
  return std::clamp<size_t>(free / std::max<size_t>(1, holds), 1, 64);
}

// done and total are always present; finished and stage are added only when their flag is set.
Json progress_json(uint64_t done, uint64_t total, bool openwebrx, bool finished) {
  Json p = Json::object();
  p["done"] = done;
  if (finished) p["finished"] = true;
  if (openwebrx) p["stage"] = "openwebrx";
  p["total"] = total;
  return p;
}

// Answers are stored by candidate index, so the output keeps the list's order. A work call that
// returns true leaves its slot empty and is retried in the next round.
std::vector<KiwiEntry> probe_kiwi_receivers(const ProbeHooks& h, std::vector<KiwiEntry> candidates) {
  if (candidates.empty()) return {};
  raise_descriptor_limit();
  const uint64_t total = candidates.size();
  std::atomic<uint64_t> counter{0};
  std::vector<std::optional<std::variant<KiwiProbeReply, std::string>>> answers(candidates.size());
  run_probes(candidates.size(), kKiwiProbeHolds, [&](size_t i) {
    const HostPort hp = split_receiver_address(candidates[i].url);
    // Asked again for each probe. A receiver matching the one in use (host compared
    // case-insensitively, same port) gets a default reply and is kept without being contacted.
    std::optional<HostPort> busy = h.kiwi_in_use ? h.kiwi_in_use() : std::nullopt;
    std::variant<KiwiProbeReply, std::string> answer;
    if (busy && busy->port == hp.port && core::text::to_lower(busy->host) == core::text::to_lower(hp.host)) {
      answer = KiwiProbeReply{};
    } else {
      const auto ips = public_addresses(hp.host, h.allow_loopback, h.lookup);
      // The probe goes to the address that was checked, never to a second lookup.
      answer = ips.empty() ? std::variant<KiwiProbeReply, std::string>(std::string("not a public address"))
                           : h.probe_kiwi(ips.front(), hp.port);
      // A shortage returns before the counter is touched, so each receiver is counted in the
      // progress once, not once per round.
      if (auto* err = std::get_if<std::string>(&answer); err && shortage_failure(*err)) return true;
    }
    // The progress goes out on every tenth completion. Of 95 receivers, events go out at 10
    // through 90; refresh sends the finished event.
    const uint64_t d = counter.fetch_add(1) + 1;
    if (d % 10 == 0 && h.emit) h.emit("kiwi:progress", progress_json(d, total, false));
    // Only one worker ever writes slot i, and run_probes joins every thread before the slots are
    // read below.
    answers[i] = std::move(answer);
    return false;
  });
  std::vector<KiwiEntry> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!answers[i]) continue;
    KiwiEntry& e = candidates[i];
    if (auto* err = std::get_if<std::string>(&*answers[i])) {
      core::log::debug(kLog, "kiwi probe {}: {}", e.url, *err);
      continue;
    }
    const auto& r = std::get<KiwiProbeReply>(*answers[i]);
    // Marks a receiver only when some channels, but not all, are open without a password. rx_chans
    // 8 and chan_no_pwd 3 add "5 of 8 channels need the owner's password", joined with "; " to any
    // restriction already there.
    if (r.chan_no_pwd > 0 && r.chan_no_pwd < r.rx_chans) {
      e.restricted = true;
      const std::string note =
          std::to_string(r.rx_chans - r.chan_no_pwd) + " of " + std::to_string(r.rx_chans) +
          " channels need the owner's password";
      e.restriction = e.restriction.empty() ? note : e.restriction + "; " + note;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Two entries match when their names are equal ignoring case and either neither has a position or
// both positions round to the same hundredth of a degree. 52.121 and 52.118 both give 5212 and
// match; 52.126 gives 5213 and does not.
bool same_owrx_receiver(const KiwiEntry& a, const KiwiEntry& b) {
  if (core::text::to_lower(a.name) != core::text::to_lower(b.name)) return false;
  if (a.gps.has_value() != b.gps.has_value()) return false;
  if (!a.gps) return true;
  auto cell = [](double d) { return std::round(d * 100); };
  return cell(a.gps->first) == cell(b.gps->first) && cell(a.gps->second) == cell(b.gps->second);
}

std::vector<KiwiEntry> probe_owrx_receivers(const ProbeHooks& h, std::vector<OwrxCandidate> candidates) {
  if (candidates.empty()) return {};
  raise_descriptor_limit();
  const uint64_t total = candidates.size();
  std::atomic<uint64_t> counter{0};
  struct Answer {
    std::variant<OwrxProbe, std::string> probe;
    std::vector<OwrxStatusRange> profiles;
  };
  std::vector<std::optional<Answer>> answers(candidates.size());
  run_probes(candidates.size(), kOwrxProbeHolds, [&](size_t i) {
    Answer a;
    const HostPort hp = split_receiver_address(candidates[i].url);
    // Both connections go to the addresses that were checked: a second
    // lookup could answer an inner one.
    const auto ips = public_addresses(hp.host, h.allow_loopback, h.lookup);
    if (ips.empty()) {
      a.probe = std::string("not a public address");
    } else {
      a.probe = h.probe_owrx(candidates[i].url, ips);
      if (auto* err = std::get_if<std::string>(&a.probe); err && shortage_failure(*err)) return true;
      // Profiles are fetched only after a successful probe, and from the same checked addresses.
      if (std::holds_alternative<OwrxProbe>(a.probe)) a.profiles = h.fetch_profiles(candidates[i].url, ips);
    }
    const uint64_t d = counter.fetch_add(1) + 1;
    // Progress is sent every fifth completion and also on the last one, marked with the openwebrx
    // stage.
    if ((d % 5 == 0 || d == total) && h.emit) h.emit("kiwi:progress", progress_json(d, total, true));
    answers[i] = std::move(a);
    return false;
  });
  std::vector<KiwiEntry> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!answers[i]) continue;
    const OwrxCandidate& c = candidates[i];
    if (auto* err = std::get_if<std::string>(&answers[i]->probe)) {
      core::log::debug(kLog, "openwebrx probe {}: {}", c.url, *err);
      continue;
    }
    const auto& p = std::get<OwrxProbe>(answers[i]->probe);
    const auto& profiles = answers[i]->profiles;
    KiwiEntry e;
    e.kind = "owrx";
    e.url = c.url;
    // The receiver's own name is used when it has one, else the map's name.
    e.name = !p.receiver_name.empty() ? p.receiver_name : c.name;
    // When the receiver gives no location, the map's name serves as location, but only if it
    // differs from the chosen name; otherwise the location is empty.
    e.loc = !p.receiver_location.empty() ? p.receiver_location : (c.name != e.name ? c.name : "");
    e.users = p.clients;
    // A maximum of 0 is stored as 1.
    e.users_max = p.max_clients == 0 ? 1 : p.max_clients;
    e.ext_api = 1;
    // Band coverage comes from the fetched profiles when there are any, and is marked exact only
    // then. Otherwise it is inferred from the profile names within the reported range.
    e.bands = profiles.empty() ? coverage_from_names(p.low_khz, p.high_khz, p.profiles)
                               : coverage_from_profiles(profiles, p.low_khz, p.high_khz);
    e.bands_exact = !profiles.empty();
    e.gps = c.position;
    // The duplicate test needs the name and position set above. The first entry of a matching
    // pair, in candidate order, is the one kept.
    if (std::any_of(out.begin(), out.end(), [&](const KiwiEntry& o) { return same_owrx_receiver(o, e); })) continue;
    // Written only for a non-empty range, as low-high in Hz.
    if (p.low_khz < p.high_khz)
      e.bands_live = std::to_string(khz_to_hz(p.low_khz)) + "-" + std::to_string(khz_to_hz(p.high_khz));
    out.push_back(std::move(e));
  }
  return out;
}

// --- build, refresh and loading -------------------------------------------------------

namespace {

// A failed Kiwi list fails the whole build. A failed OpenWebRX fetch or probe is only logged, and
// the Kiwi results are still returned.
ListResult build_directory(const DirectoryContext& ctx) {
  auto emit = [&](const Json& p) {
    if (ctx.emit) ctx.emit("kiwi:progress", p);
  };
  Fetched kl = fetch_kiwi_list();
  if (auto* err = std::get_if<std::string>(&kl.kiwi)) return *err;
  auto kiwi = std::get<std::vector<KiwiEntry>>(std::move(kl.kiwi));
  const size_t n = kiwi.size();
  emit(progress_json(0, n, false));
  // A hooks factory in ctx replaces the defaults. allow_loopback, emit and kiwi_in_use are then
  // set from this build whichever hooks were chosen.
  ProbeHooks hooks = ctx.hooks ? ctx.hooks(kl.from_loopback) : default_probe_hooks();
  hooks.allow_loopback = kl.from_loopback;
  hooks.emit = ctx.emit;
  hooks.kiwi_in_use = ctx.kiwi_in_use;
  std::vector<KiwiEntry> dir;
  try {
    // Any exception thrown while probing becomes the build's error text.
    dir = probe_kiwi_receivers(hooks, std::move(kiwi));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  core::log::info(kLog, "kiwi list: {} listed, {} usable", n, dir.size());
  const size_t limited = std::count_if(dir.begin(), dir.end(), [](const KiwiEntry& e) { return e.restricted; });
  core::log::info(kLog,
                  "kiwi list: {} restricted (time limit, password on part of the channels, masked bands), set aside "
                  "in receivers-limited.json",
                  limited);
  std::optional<std::filesystem::path> data = ctx.data_dir ? ctx.data_dir() : std::nullopt;
  if (data) {
    try {
      // Written before the OpenWebRX entries are appended, so the file is built from Kiwi results
      // alone. A failed write is logged and the build goes on.
      write_private_file(*data / "receivers-limited.json", limited_list_text(dir));
    } catch (const std::exception& e) {
      core::log::warn(kLog, "receivers-limited.json: {}", e.what());
    }
  }
  Fetched om = fetch_owrx_map();
  if (auto* err = std::get_if<std::string>(&om.owrx)) {
    core::log::warn(kLog, "openwebrx list: {}", *err);
  } else {
    auto cands = std::get<std::vector<OwrxCandidate>>(std::move(om.owrx));
    emit(progress_json(0, cands.size(), true));
    // A copy of the Kiwi hooks, except that loopback follows the origin of the map fetch.
    ProbeHooks oh = hooks;
    oh.allow_loopback = om.from_loopback;
    try {
      auto owrx = probe_owrx_receivers(oh, std::move(cands));
      core::log::info(kLog, "openwebrx list: {} usable", owrx.size());
      dir.insert(dir.end(), std::make_move_iterator(owrx.begin()), std::make_move_iterator(owrx.end()));
    } catch (const std::exception& e) {
      core::log::warn(kLog, "openwebrx list: {}", e.what());
    }
  }
  // Written only when a data folder is given, and it holds both lists.
  if (data) write_receiver_list(*data, dir);
  return dir;
}

}  // namespace

// Only a successful list goes into memory, stamped with the current time; an error leaves the
// previous memory untouched.
ListResult ReceiverDirectory::build(const DirectoryContext& ctx) {
  ListResult r = build_directory(ctx);
  if (auto* list = std::get_if<std::vector<KiwiEntry>>(&r))
    memory_.with([&](auto& m) { m = std::pair{core::clock().now(), *list}; });
  return r;
}

// Runs at most one build at a time: a caller arriving during a build waits for it and returns its
// result.
ListResult ReceiverDirectory::refresh(const DirectoryContext& ctx) {
  std::unique_lock g(mu_);
  if (running_) {
    // Share the running build's result instead of racing it on the files.
    const uint64_t mine = finished_ + 1;
    cv_.wait(g, [&] { return finished_ >= mine; });
    return *last_;
  }
  // Set under the lock, then the lock is released, so building() and later callers are not blocked
  // for the whole build.
  running_ = true;
  g.unlock();
  ListResult r;
  try {
    // Exceptions become an error result, so running_ is always cleared and waiters are always
    // woken.
    r = build(ctx);
  } catch (const std::exception& e) {
    r = std::string(e.what());
  }
  g.lock();
  running_ = false;
  ++finished_;
  // last_ is set under the lock before the notify, so a woken waiter reads a finished build's
  // result.
  last_ = r;
  g.unlock();
  cv_.notify_all();
  // Only the caller that ran the build sends the finished event; callers who waited send none.
  if (ctx.emit) ctx.emit("kiwi:progress", progress_json(1, 1, false, true));
  return r;
}

// Stamps memory as if the list had been loaded age_s seconds ago, so the memory's freshness
// follows the file's age.
void ReceiverDirectory::adopt(const std::vector<KiwiEntry>& list, uint64_t age_s) {
  const auto now = core::clock().now();
  // A file older than the clock's origin is stamped at the origin.
  const auto back = std::chrono::duration_cast<core::Clock::steady_tp::duration>(std::chrono::seconds(age_s));
  const auto since_origin = now.time_since_epoch();
  // With now at 100 s past the origin, an age of 30 gives 70 s, and an age of 200 gives the
  // origin.
  const auto stamp = back >= since_origin ? core::Clock::steady_tp{} : now - back;
  memory_.with([&](auto& m) { m = std::pair{stamp, list}; });
}

// A file younger than kFileFreshS seconds is used and adopted without probing; otherwise a full
// refresh runs, or joins the one already running.
ListResult ReceiverDirectory::refresh_if_old(const DirectoryContext& ctx) {
  if (auto dir = ctx.data_dir ? ctx.data_dir() : std::nullopt) {
    if (auto f = read_receiver_list(*dir); f && f->second < kFileFreshS) {
      core::log::info(kLog, "receiver list from disk is {} min old: no probe", f->second / 60);
      adopt(f->first, f->second);
      return std::move(f->first);
    }
  }
  return refresh(ctx);
}

bool ReceiverDirectory::building() const {
  std::lock_guard g(mu_);
  return running_;
}

// Returns a copy taken under memory_'s own guard.
std::optional<std::pair<core::Clock::steady_tp, std::vector<KiwiEntry>>> ReceiverDirectory::memory() const {
  return memory_.with([](const auto& m) { return m; });
}

// Tries each source in order: fresh memory, a fresh file, then a stale file. A stale file is
// returned at once, and a background refresh starts if none is running and spawn is given. A full
// build, possibly a shared one, runs only when no file exists.
ListResult ReceiverDirectory::load(const DirectoryContext& ctx) {
  const auto now = core::clock().now();
  if (auto m = memory(); m && now - m->first < std::chrono::duration<double>(kMemoryFreshS)) return std::move(m->second);
  std::optional<std::pair<std::vector<KiwiEntry>, uint64_t>> f;
  if (auto dir = ctx.data_dir ? ctx.data_dir() : std::nullopt) f = read_receiver_list(*dir);
  if (f && f->second < kFileFreshS) {
    adopt(f->first, f->second);
    return std::move(f->first);
  }
  if (f) {
    if (!building() && ctx.spawn) {
      // ctx is copied into the task because the task can outlive this call.
      DirectoryContext copy = ctx;
      ctx.spawn([this, copy] { refresh_receivers_task(*this, copy, "kiwi list refresh"); });
    }
    return std::move(f->first);
  }
  // No usable file: join a running build, or run one; when the joined one
  // failed, try once more ourselves.
  const bool joined = building();
  ListResult r = refresh(ctx);
  // A second refresh runs only when this caller joined another build and that build failed.
  if (joined && std::holds_alternative<std::string>(r)) r = refresh(ctx);
  return r;
}

// A single instance for the process, made on first use.
ReceiverDirectory& receiver_directory() {
  static ReceiverDirectory d;
  return d;
}

// Errors are only logged, which suits a task run in the background with no caller waiting for the
// result.
void refresh_receivers_task(ReceiverDirectory& dir, const DirectoryContext& ctx, std::string_view what) {
  ListResult r = dir.refresh_if_old(ctx);
  if (auto* err = std::get_if<std::string>(&r)) core::log::warn(kLog, "{}: {}", what, *err);
}

}  // namespace quorin::websdr
