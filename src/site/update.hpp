#pragma once
// Our update layer: asks the site's update endpoint for a newer release,
// downloads it, checks its minisign signature against the built-in public
// key, and keeps the checked file in the data folder. It never runs it.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::site {

// The release key's public line (from `minisign -G`), taken by the build
// from keys/release.pub (CMake's KESTRELON_RELEASE_KEY); the secret key
// never enters the source.
extern const char* const kReleasePublicKey;
inline constexpr auto kUpdateTimeout = std::chrono::seconds(900);
inline constexpr size_t kMaxUpdateDownload = size_t{512} << 20;
inline constexpr const char* kNoUpdate = "no update";

struct Release {
  std::string version, notes;
  std::optional<std::string> pub_date;  // as the manifest wrote it
  std::string url, signature;
};

// "linux-x86_64"
std::string update_target();

// Semantic-version order; throws core::Error for a text that is not one.
int compare_versions(std::string_view a, std::string_view b);

// RFC 3339 "2026-10-23T05:11:00Z" as "2026-10-23 5:11:00.0 +00:00:00";
// throws core::Error with the reason when it is not one.
std::string format_pub_date(std::string_view rfc3339);

// The release the endpoint offers for `lang`, none when there is none newer
// than the running version. Throws core::Error with the texts the page shows.
std::optional<Release> check_for_update(std::string_view lang);

// The manifest's rules on a parsed answer (2xx other than 204).
std::optional<Release> read_manifest(const Json& manifest, std::string_view running_version);

// {"version", "notes", "date"}
Json update_info_json(const Release& r);

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> pk{};
};
// A key line as in a ".pub" file (a whole ".pub" text also does).
MinisignKey parse_public_key(std::string_view text);
// The key updates are checked with: the built-in one, or QUORIN_UPDATE_PUBKEY
// while the site address is a loopback host (tests).
MinisignKey update_public_key();

// Checks `data` against a ".minisig" text (or its Base64): prehashed "ED"
// or legacy "Ed", the key id, the signature, the trusted comment's global
// signature, and a "version:" in the trusted comment against `version`.
// Throws core::Error with the failure's text.
void verify_minisign(std::string_view data, std::string_view signature, const MinisignKey& key,
                     std::string_view version);

struct Installed {
  std::string version;
  std::filesystem::path path;
};
// Checks again, downloads, verifies, and writes the file (mode 0600) to
// `data_dir`/updates under the address's file name.
Installed install_update(std::string_view lang, const std::filesystem::path& data_dir);
Json to_json(const Installed& i);

}  // namespace quorin::site
