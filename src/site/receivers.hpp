#pragma once
// Names and places of the web receivers, from the receiver directory cache
// ("receivers.json" in the data folder), for what the site is sent.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "websdr/directory.hpp"

namespace quorin::site {

struct ReceiverPlace {
  std::string name, loc;
  std::optional<std::pair<double, double>> gps;  // latitude, longitude
  bool operator==(const ReceiverPlace&) const = default;
};

// Keyed by the address without "http://", "https://" and trailing "/".
using ReceiverIndex = std::map<std::string, ReceiverPlace, std::less<>>;

std::string receiver_key(std::string_view url);
// The directory's places by address (a later entry wins); with `lower_keys`
// the keys are in lower case.
ReceiverIndex receiver_index(const std::vector<websdr::KiwiEntry>& list, bool lower_keys = false);
// "receivers.json" of the data folder as the directory reads it; none when
// the directory would not use it.
std::optional<ReceiverIndex> read_receiver_index(const std::filesystem::path& data_dir, bool lower_keys = false);

}  // namespace quorin::site
