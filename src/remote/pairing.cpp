/*
 * Keeps the process-wide pairing state behind one mutex: the pairing window's deadline, the paired
 * phones with their keys, the file they are saved to, the home-network switch and the listener
 * status. Until load_paired_phones sets a path, changes stay in memory only; after that, adding or
 * forgetting phones rewrites the file. Each new phone gets a random id and key, and
 * challenge_answer derives the HMAC a phone must return for a random challenge. A separate atomic
 * counter rises when links that began earlier must end.
 */
#include "remote/pairing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace quorin::remote {

namespace {

constexpr const char* kLog = "quorin_lib::remote";

// One phone as saved to the file: id and key are random hex from add_paired_phone, client is the
// name given at pairing.
struct PairedPhone {
  std::string id, key, client;
  int64_t since = 0;  // Unix seconds
};

// An empty pairing_until means the window is closed; lan_on starts true, so the switch is on until
// set_lan_allowed turns it off.
struct State {
  std::mutex mu;
  std::optional<core::Clock::steady_tp> pairing_until;
  std::vector<PairedPhone> phones;
  std::filesystem::path file;
  bool lan_on = true;
  ListenStatus listen;
};

// A function-local static, so the state exists on first use whatever the order of static
// initialisation; every accessor here locks mu before touching it.
State& state() {
  static State s;
  return s;
}

// Kept outside State so lan_generation reads it without the mutex; in this file it is only ever
// incremented.
std::atomic<uint64_t> g_lan_generation{0};

// Two lower-case digits per byte, high nibble first: byte 0xa5 gives "a5".
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Gives 2*bytes hex digits, so 6 bytes make a 12-digit id and 32 bytes a 64-digit key; throws
// core::Error instead of returning anything when OpenSSL reports failure.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw core::Error("no random numbers");
  return hex(b.data(), b.size());
}

// Under the state's lock.
void save_locked(State& s) {
  // An empty path means no file was given, so phones live in memory only.
  if (s.file.empty()) return;
  Json list = Json::array();
  for (const auto& p : s.phones) list.push_back(Json{{"client", p.client}, {"id", p.id}, {"key", p.key}, {"since", p.since}});
  const std::string text = Json{{"phones", list}}.dump();
  try {
    // A write failure is logged, not thrown, so the in-memory list stays changed even when the
    // file is not; mode 0600 leaves the key file to its owner only.
    core::files::write_file_atomic(s.file.string(), text.data(), text.size());
    ::chmod(s.file.c_str(), 0600);
  } catch (const core::Error& e) {
    core::log::warn(kLog, "remote: cannot save the paired phones: {}", e.what());
  }
}

// Closes an expired window on the spot: once the clock reaches the deadline it is cleared, so
// later calls see it closed at once.
bool pairing_open_locked(State& s) {
  if (!s.pairing_until) return false;
  if (core::clock().now() < *s.pairing_until) return true;
  s.pairing_until.reset();
  return false;
}

}  // namespace

void open_pairing() {
  auto& s = state();
  std::lock_guard g(s.mu);
  // Opening while already open restarts the full five minutes rather than adding to what is left.
  s.pairing_until = core::clock().now() + kPairingOpen;
}

void close_pairing() {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.pairing_until.reset();
}

int64_t pairing_left_secs() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (!pairing_open_locked(s)) return 0;
  const auto left = *s.pairing_until - core::clock().now();
  // Rounding up means 0.2 s left reports 1, so an open window never reports 0.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

bool take_pairing() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (!pairing_open_locked(s)) return false;
  // Checking and clearing under one lock means two phones racing for one window cannot both get
  // true.
  s.pairing_until.reset();
  return true;
}

void load_paired_phones(const std::filesystem::path& file) {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.file = file;
  // Cleared before reading, so a missing or broken file leaves no phone paired rather than keeping
  // earlier ones.
  s.phones.clear();
  if (file.empty()) return;
  std::string text;
  try {
    text = core::files::read_regular_file(file.string(), 1 << 20);
  } catch (const core::Error&) {
    // Any read error counts as no phones yet, without a warning.
    return;  // none yet
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("phones") || !j["phones"].is_array()) {
    core::log::warn(kLog, "remote: the file of paired phones {} is not readable; no phone is paired", core::log::quoted(file));
    return;
  }
  for (const auto& p : j["phones"]) {
    if (!p.is_object()) continue;
    PairedPhone ph;
    ph.id = p.value("id", "");
    ph.key = p.value("key", "");
    ph.client = p.value("client", "?");
    ph.since = p.value("since", int64_t{0});
    // Entries with no id or a key under 32 characters are skipped, and once 16 are kept the rest
    // of the file is ignored.
    if (!ph.id.empty() && ph.key.size() >= 32 && s.phones.size() < kMaxPairedPhones) s.phones.push_back(std::move(ph));
  }
}

std::string add_paired_phone(std::string_view client) {
  // The random values are made before the lock is taken, so the lock is not held while OpenSSL
  // runs.
  PairedPhone p;
  p.id = random_hex(6);
  p.key = random_hex(32);
  p.client = std::string(client);
  p.since = std::chrono::duration_cast<std::chrono::seconds>(core::clock().wall().time_since_epoch()).count();
  auto& s = state();
  std::lock_guard g(s.mu);
  // Phones are appended, so the front is the oldest: pairing a 17th phone drops the first.
  if (s.phones.size() >= kMaxPairedPhones) s.phones.erase(s.phones.begin());
  s.phones.push_back(p);
  save_locked(s);
  // The token is 12 hex digits, a dot, then 64 hex digits.
  return p.id + "." + p.key;
}

std::optional<std::string> paired_phone_key(std::string_view id) {
  auto& s = state();
  std::lock_guard g(s.mu);
  for (const auto& p : s.phones)
    if (p.id == id) return p.key;
  return std::nullopt;
}

size_t paired_phone_count() {
  auto& s = state();
  std::lock_guard g(s.mu);
  return s.phones.size();
}

void forget_paired_phones() {
  {
    auto& s = state();
    std::lock_guard g(s.mu);
    s.phones.clear();
    save_locked(s);
  }
  // Bumped after the lock is released and the file written.
  g_lan_generation.fetch_add(1);
}

std::string challenge_answer(std::string_view key, std::string_view challenge) {
  // Sized for any digest; n receives the real length, 32 bytes for SHA-256, giving 64 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(challenge.data()),
       challenge.size(), out, &n);
  return hex(out, n);
}

std::string new_challenge() { return random_hex(16); }

bool same_secret(std::string_view a, std::string_view b) {
  // Different lengths return false at once; only equal-length contents go through the
  // constant-time compare.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void set_lan_allowed(bool on) {
  {
    auto& s = state();
    std::lock_guard g(s.mu);
    // Setting the value it already has returns early and bumps nothing.
    if (s.lan_on == on) return;
    s.lan_on = on;
  }
  // Only turning the switch off ends existing links; turning it on leaves the counter alone.
  if (!on) g_lan_generation.fetch_add(1);
}

bool lan_allowed() {
  auto& s = state();
  std::lock_guard g(s.mu);
  return s.lan_on;
}

bool lan_wanted() {
  auto& s = state();
  std::lock_guard g(s.mu);
  // May close an expired window as a side effect, like every caller of pairing_open_locked.
  return s.lan_on && (pairing_open_locked(s) || !s.phones.empty());
}

bool remote_in_use() {
  auto& s = state();
  std::lock_guard g(s.mu);
  // The same test as lan_wanted without the switch.
  return pairing_open_locked(s) || !s.phones.empty();
}

uint64_t lan_generation() { return g_lan_generation.load(); }

void set_listen_status(ListenStatus l) {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.listen = std::move(l);
}

ListenStatus listen_status() {
  auto& s = state();
  std::lock_guard g(s.mu);
  return s.listen;
}

void reset_pairing_for_test() {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.pairing_until.reset();
  s.phones.clear();
  s.file.clear();
  s.lan_on = true;
  // The generation counter is left as it is.
  s.listen = {};
}

}  // namespace quorin::remote
