#include "logbook/bands.hpp"

namespace quorin::logbook {

namespace {

constexpr Band kBands[] = {
    {"2190m", 0.1357, 0.1378}, {"630m", 0.472, 0.479},   {"160m", 1.8, 2.0},       {"80m", 3.5, 4.0},
    {"60m", 5.06, 5.45},       {"40m", 7.0, 7.3},        {"30m", 10.1, 10.15},     {"20m", 14.0, 14.35},
    {"17m", 18.068, 18.168},   {"15m", 21.0, 21.45},     {"12m", 24.89, 24.99},    {"10m", 28.0, 29.7},
    {"6m", 50.0, 54.0},        {"4m", 70.0, 71.0},       {"2m", 144.0, 148.0},     {"1.25m", 222.0, 225.0},
    {"70cm", 420.0, 450.0},    {"33cm", 902.0, 928.0},   {"23cm", 1240.0, 1300.0}, {"13cm", 2300.0, 2450.0},
    {"9cm", 3300.0, 3500.0},   {"6cm", 5650.0, 5925.0},  {"3cm", 10000.0, 10500.0},
};

}  // namespace

std::span<const Band> band_table() { return kBands; }

std::optional<std::string> band_for_freq(double mhz) {
  // NaN fails both comparisons, so it finds no band.
  for (const Band& b : kBands)
    if (mhz >= b.lo_mhz && mhz <= b.hi_mhz) return std::string(b.name);
  return std::nullopt;
}

std::optional<size_t> band_rank(std::string_view name) {
  for (size_t i = 0; i < std::size(kBands); ++i)
    if (name == kBands[i].name) return i;
  return std::nullopt;
}

}  // namespace quorin::logbook
