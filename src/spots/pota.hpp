#pragma once
// POTA activator spots: the service's answer, read strictly, and a list
// kept for two minutes so that many callers make one request.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

namespace quorin::spots {

struct PotaSpot {
  std::string activator, frequency, mode, reference;
  std::optional<std::string> name, locationDesc, spotTime, spotter, comments, grid4;
  std::optional<double> latitude, longitude;
  bool operator==(const PotaSpot&) const = default;
};

inline constexpr const char* kPotaDefaultBase = "https://api.pota.app";
inline constexpr const char* kPotaPath = "/spot/activator";
inline constexpr const char* kPotaUserAgent = net::kFixedUserAgent;
inline constexpr long kPotaTimeoutS = 15;
inline constexpr std::chrono::seconds kPotaKeep{120};

// The answer body as a list of spots; throws core::json::ReadError.
std::vector<PotaSpot> parse_pota_spots(std::string_view body);
// Every key in order, absent values (and coordinates that are not finite) as null.
Json to_json(const std::vector<PotaSpot>& spots);

// The body of GET base + "/spot/activator", whatever its status. TLS is
// verified, against SSL_CERT_FILE when that is set. Throws core::Error
// with the client's text.
std::string fetch_pota_body(const std::string& base);

struct PotaCache {
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<PotaSpot>>> entry;
};

// The cached list while it is younger than 120 s (of the program's clock),
// else what `fetch` gives, read and cached. A poisoned cache is bypassed.
std::vector<PotaSpot> pota_spots(core::Guarded<PotaCache>& cache, const std::function<std::string()>& fetch);

}  // namespace quorin::spots
