#pragma once
// The amateur bands by frequency: the one source of band names.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::logbook {

struct Band {
  const char* name;
  double lo_mhz;  // both bounds inclusive
  double hi_mhz;
};

// Ascending frequency order.
std::span<const Band> band_table();

// The band that holds the frequency (MHz), or none.
std::optional<std::string> band_for_freq(double mhz);

// Position of a band name in the table (0 for "2190m"), or none for a name
// that is not a band of the table. Names compare exactly.
std::optional<size_t> band_rank(std::string_view name);

}  // namespace quorin::logbook
