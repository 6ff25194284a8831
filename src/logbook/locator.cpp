#include "logbook/locator.hpp"

#include <algorithm>
#include <cmath>

#include "core/unicode.hpp"

namespace quorin::logbook {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;

bool in(char c, char lo, char hi) { return c >= lo && c <= hi; }

// Saturating conversion to a grid index, never past the last cell: a value
// that rounds onto the upper edge must not give a letter beyond the grid.
unsigned cell(double v, unsigned last) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= static_cast<double>(last)) return last;
  return static_cast<unsigned>(v);
}

// Trimmed and upper-cased by Unicode rules, so what the user typed is read as
// shown; plain ASCII, nearly every locator, takes the short way to the same text.
std::string normal_locator(std::string_view loc) {
  return core::text::to_upper(core::text::trim(loc));
}

}  // namespace

std::optional<LatLon> locator_to_latlon(std::string_view loc) {
  const std::string s = normal_locator(loc);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  const size_t n = s.size();
  if (n < 2 || n > 8 || n % 2 != 0) return std::nullopt;

  if (!in(s[0], 'A', 'R') || !in(s[1], 'A', 'R')) return std::nullopt;
  double lon = (s[0] - 'A') * 20.0 - 180.0;
  double lat = (s[1] - 'A') * 10.0 - 90.0;
  if (n == 2) return LatLon{lat + 5.0, lon + 10.0};

  if (!in(s[2], '0', '9') || !in(s[3], '0', '9')) return std::nullopt;
  lon += (s[2] - '0') * 2.0;
  lat += (s[3] - '0') * 1.0;
  if (n == 4) return LatLon{lat + 0.5, lon + 1.0};

  if (!in(s[4], 'A', 'X') || !in(s[5], 'A', 'X')) return std::nullopt;
  lon += (s[4] - 'A') * 0.08333333333333333;
  lat += (s[5] - 'A') * 0.041666666666666664;
  if (n == 6) return LatLon{lat + 0.020833333333333332, lon + 0.041666666666666664};

  if (!in(s[6], '0', '9') || !in(s[7], '0', '9')) return std::nullopt;
  lon += (s[6] - '0') * 0.008333333333333333;
  lat += (s[7] - '0') * 0.004166666666666667;
  return LatLon{lat + 0.0020833333333333333, lon + 0.004166666666666667};
}

bool locator_contains(std::string_view loc, double lat, double lon) {
  auto c = locator_to_latlon(loc);
  if (!c) return false;
  // Half the cell's height and width for each length of locator.
  static constexpr double kHalf[][2] = {{5.0, 10.0}, {0.5, 1.0}, {1.0 / 48, 1.0 / 24}, {1.0 / 480, 1.0 / 240}};
  const size_t pairs = normal_locator(loc).size() / 2;
  const double* h = kHalf[std::clamp<size_t>(pairs, 1, 4) - 1];
  constexpr double kSlack = 1e-9;
  return std::fabs(lat - c->lat) <= h[0] + kSlack && std::fabs(lon - c->lon) <= h[1] + kSlack;
}

std::string latlon_to_locator(double lat, double lon) {
  double x = std::fmod(lon + 180.0, 360.0);
  if (x < 0) x += 360.0;
  if (x >= 360.0) x = 0.0;  // a tiny negative remainder rounds up to 360
  double y = lat + 90.0;
  if (y < 0) y = 0;
  if (y > 179.999) y = 179.999;

  double fx = std::floor(x / 20.0), fy = std::floor(y / 10.0);
  double rx = x - 20.0 * fx, ry = y - 10.0 * fy;
  double sx = std::floor(0.5 * rx), sy = std::floor(ry);
  double ux = std::floor((rx - 2.0 * sx) * 12.0), uy = std::floor((ry - sy) * 24.0);

  std::string out(6, ' ');
  out[0] = static_cast<char>('A' + cell(fx, 17));
  out[1] = static_cast<char>('A' + cell(fy, 17));
  out[2] = static_cast<char>('0' + cell(sx, 9));
  out[3] = static_cast<char>('0' + cell(sy, 9));
  out[4] = static_cast<char>('a' + cell(ux, 23));
  out[5] = static_cast<char>('a' + cell(uy, 23));
  return out;
}

double distance_km(double lat1, double lon1, double lat2, double lon2) {
  const double k = kDegToRad;
  double sdlat = std::sin((lat2 - lat1) * k * 0.5);
  double sdlon = std::sin((lon2 - lon1) * k * 0.5);
  double a = sdlat * sdlat + std::cos(lat1 * k) * std::cos(lat2 * k) * sdlon * sdlon;
  return std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * 12742.0;
}

double bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double k = kDegToRad;
  double dlon = (lon2 - lon1) * k;
  double p1 = lat1 * k, p2 = lat2 * k;
  double theta = std::atan2(std::sin(dlon) * std::cos(p2),
                            std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dlon));
  return std::fmod(theta * 180.0 / kPi + 360.0, 360.0);
}

}  // namespace quorin::logbook
