#pragma once
// Names and places of the web receivers, from the receiver directory cache
// ("receivers.json" in the data folder), for what the site is sent.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorin::site {

struct ReceiverPlace {
  std::string name, loc;
  std::optional<std::pair<double, double>> gps;  // latitude, longitude
  bool operator==(const ReceiverPlace&) const = default;
};

// Keyed by the address without "http://", "https://" and trailing "/".
using ReceiverIndex = std::map<std::string, ReceiverPlace, std::less<>>;

inline constexpr double kReceiverListMaxAge = 604800;  // seconds

std::string receiver_key(std::string_view url);
// None when the file is missing, unreadable, not JSON, or its "at" is
// missing or older than 7 days before `now_s` (seconds since 1970).
// With `lower_keys` the keys are in lower case (a later entry still wins).
std::optional<ReceiverIndex> read_receiver_index(const std::filesystem::path& file, double now_s,
                                                 bool lower_keys = false);

}  // namespace quorin::site
