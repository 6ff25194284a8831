#pragma once
// The offline place index, built once at start-up and read-only after.
// The built-in table is derived from the GeoNames list of cities
// (geonames.org, CC BY).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::logbook {

struct Place {
  std::string name;    // as written locally, unchanged
  std::string admin1;  // upper case, may be empty
  double lat = 0;
  double lon = 0;
  uint64_t population = 0;
};

// Hash map from a key to the list of positions filed under it. Keys and
// lists live in a few flat arrays: with several hundred thousand names a
// node-based map spends most of the start-up time in allocation and pointer
// chasing.
class PlaceMap {
 public:
  // Positions under the key, in the order they were added; empty when none.
  std::span<const uint32_t> find(std::string_view key) const;
  size_t size() const { return entries_.size(); }  // distinct keys

  void add(std::string_view key, uint32_t pos);
  // Ends building: lays every list out contiguously. Call once, after the last add.
  void finish();

 private:
  struct Entry {
    uint64_t hash;
    uint32_t key_off, key_len;
    uint32_t first, count;  // its run in positions_
  };
  size_t slot_of(uint64_t h, std::string_view key) const;
  void grow();

  std::string keys_;             // every key's bytes, back to back
  std::vector<Entry> entries_;   // in order of first appearance
  std::vector<uint32_t> table_;  // open addressing: entry index + 1, 0 for free
  std::vector<uint32_t> positions_;
  std::vector<std::pair<uint32_t, uint32_t>> pending_;  // (entry, position) until finish()
  bool finished_ = false;
};

struct PlaceIndex {
  // Keys: country code (upper case), a tab, the normalised name (see
  // place_key). Positions index `list` and stand in table order.
  std::vector<Place> list;
  PlaceMap by_name;      // both the local and the ASCII name
  PlaceMap by_alt_name;  // every alternate name

  size_t size() const { return list.size(); }
};

struct GeoHit {
  double lat = 0;
  double lon = 0;
  std::string name;
  bool operator==(const GeoHit&) const = default;
};

// Lines of eight tab-separated columns: country code, admin1, latitude,
// longitude, population, name, ASCII name, alternate names ("|"-separated).
// Malformed lines are skipped.
PlaceIndex build_place_index(std::string_view table);

// Trimmed, lower-cased, common Latin marks folded, apostrophes dropped,
// "-" as a blank, blanks collapsed to single spaces.
std::string normalize_place_name(std::string_view s);

// The key under which a place of that country and normalised name is filed.
std::string place_key(std::string_view country, std::string_view normalized_name);

// Country codes like "us" or "US-NY" search in US. An empty admin1 is no filter.
const Place* find_place(const PlaceIndex& idx, std::string_view text, std::string_view cc,
                        const std::optional<std::string>& admin1);

std::optional<GeoHit> geocode_query(const PlaceIndex& idx, std::string_view text, std::string_view cc,
                                    const std::optional<std::string>& admin1);

}  // namespace quorin::logbook
