#pragma once
// Reference tables compiled into the program (brotli-compressed; each call
// decompresses a fresh copy, so callers keep what they parse, not the text).
#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::logbook {

// The city table: one place a line, eight tab-separated columns (country
// code, admin1, latitude, longitude, population, name, ASCII name, alternate
// names separated by "|"). Derived from the GeoNames list of cities
// (geonames.org, CC BY).
std::string builtin_city_table();

// The country file (cty.dat) as shipped by Debian's hamradio-files.
std::string builtin_cty_text();

namespace detail {

// What the generated data files hold: brotli data in chunks (each a string
// literal short enough for every compiler) and the size once decompressed.
struct EmbeddedText {
  const std::string_view* chunks;
  size_t count;
  size_t raw_size;
};

// Throws std::runtime_error when the data does not decode, which only a
// broken build can cause.
std::string inflate(const EmbeddedText& t);

}  // namespace detail

}  // namespace quorin::logbook
