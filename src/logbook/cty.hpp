#pragma once
// The country file (cty.dat), parsed once at start-up and read-only after,
// so lookups from any thread take no lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace quorin::logbook {

struct CtyEntity {
  std::string name;
  uint8_t cqz = 0;
  uint8_t ituz = 0;
  std::string cont;
  double lat = 0;  // north positive
  double lon = 0;  // east positive (the file writes west positive)
  std::string primary_prefix;  // without the leading "*"
  bool operator==(const CtyEntity&) const = default;
};

// One prefix or whole call of an entity, with what it says differently.
struct CtyPrefixEntry {
  size_t entity = 0;  // position in CtyTable::entities
  std::optional<uint8_t> cqz, ituz;
  std::optional<double> lat, lon;
  std::optional<std::string> cont;
  bool operator==(const CtyPrefixEntry&) const = default;
};

struct CtyMatch {
  std::string entity;
  std::string primary_prefix;
  uint8_t cqz = 0;
  uint8_t ituz = 0;
  std::string cont;
  double lat = 0;
  double lon = 0;
  std::string matched_prefix;  // the whole call for an exact-call match
  bool operator==(const CtyMatch&) const = default;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using CtyKeyMap = std::unordered_map<std::string, CtyPrefixEntry, StringHash, std::equal_to<>>;

struct CtyTable {
  std::vector<CtyEntity> entities;  // file order
  CtyKeyMap prefixes;               // upper-case prefix
  CtyKeyMap exact_calls;            // upper-case whole call, may hold "/"
  // Longest key of `prefixes` by its first two characters (cty_start_slot),
  // so a lookup never asks for prefixes that cannot exist.
  std::array<uint8_t, 37 * 37> longest_prefix{};
  size_t entity_count() const { return entities.size(); }
};

// Never fails: what it cannot use it skips.
CtyTable parse_cty_dat(std::string_view text);

// No real call is longer; lookup_call reads only this many characters of a
// longer text, so a huge "call" costs no more than a real one.
inline constexpr size_t kLongestCall = 32;

// None for an empty call, a call with anything but letters, digits and "/",
// or a call nothing matches.
std::optional<CtyMatch> lookup_call(const CtyTable& t, std::string_view call);

// Whether one "/"-separated part of a call can carry the country (portable
// and operating suffixes such as P, MM, QRP or a single digit cannot).
bool is_call_part(std::string_view part);

// {"entity","primary_prefix","cqz","ituz","cont","lat","lon","matched_prefix"}
Json to_json(const CtyMatch& m);
Json to_json(const std::optional<CtyMatch>& m);  // null when none

}  // namespace quorin::logbook
