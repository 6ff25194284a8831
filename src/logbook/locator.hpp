#pragma once
// Maidenhead locators and great-circle math. Pure functions, no state; every
// position is latitude first (north positive), then longitude (east positive).
#include <optional>
#include <string>
#include <string_view>

namespace quorin::logbook {

struct LatLon {
  double lat = 0;
  double lon = 0;
  bool operator==(const LatLon&) const = default;
};

// 2, 4, 6 or 8 characters, any case, blanks around allowed; answers the
// centre of the smallest cell named, or none for anything else.
std::optional<LatLon> locator_to_latlon(std::string_view loc);
inline bool is_valid_locator(std::string_view loc) { return locator_to_latlon(loc).has_value(); }
// Whether the position lies in the cell the locator names (edges included);
// false for anything that is not a locator.
bool locator_contains(std::string_view loc, double lat, double lon);

// Six characters, subsquare in lower case ("JO62qm"). Longitudes wrap,
// latitudes beyond the poles clamp.
std::string latlon_to_locator(double lat, double lon);

// Haversine on a sphere of 12742 km diameter.
double distance_km(double lat1, double lon1, double lat2, double lon2);
// Initial great-circle bearing, degrees clockwise from north, in [0, 360).
double bearing_deg(double lat1, double lon1, double lat2, double lon2);

}  // namespace quorin::logbook
