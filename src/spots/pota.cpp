/*
 * Reads the POTA activator-spot answer strictly, writes spots back as JSON, fetches the body over
 * HTTP and keeps the last list in a timed cache. parse_pota_spots has the JSON parser build the
 * whole document while a parse callback watches for repeated field names, then hands each
 * top-level element to read_spot. pota_spots looks in the cache under its lock, fetches and parses
 * outside the lock, and stores the result under the lock again.
 */
#include "spots/pota.hpp"

#include <array>
#include <cmath>
#include <set>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace quorin::spots {

using core::json::ReadError;

namespace {

// The order is relied on by index: the first kRequired entries are the required strings, then the
// six optional texts, and from kFirstCoordinate the two coordinates; it is also the order of the
// array form.
constexpr std::array<std::string_view, 12> kFields = {"activator", "frequency", "mode",     "reference",
                                                      "name",      "locationDesc", "spotTime", "spotter",
                                                      "comments",  "grid4",     "latitude", "longitude"};
constexpr size_t kRequired = 4;
constexpr size_t kFirstCoordinate = 10;

// Absent and JSON null both give none; any other value must read as a string.
std::optional<std::string> opt_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return core::json::read<std::string>(*v);
}

std::optional<double> opt_number(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return core::json::read<double>(*v);
}

PotaSpot read_spot(const Json& v) {
  // One pointer per field, null where the input lacks it, so the object and array forms share the
  // reading below.
  std::array<const Json*, 12> f{};
  if (v.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i)
      if (auto it = v.find(kFields[i]); it != v.end()) f[i] = &*it;
    for (size_t i = 0; i < kRequired; ++i)
      if (!f[i]) throw ReadError("missing field `" + std::string(kFields[i]) + "`");
  } else if (v.is_array()) {
    // The values in field order; optional ones may be left off at the end.
    if (v.size() < kRequired)
      throw ReadError("invalid length " + std::to_string(v.size()) + ", expected struct PotaSpot with 12 elements");
    if (v.size() > kFields.size())
      throw ReadError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    // A shorter array leaves the trailing pointers null, so ["a","b","c","d"] fills only the four
    // required fields.
    for (size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
  } else {
    core::json::invalid_type(v, "struct PotaSpot");
  }
  PotaSpot s;
  std::string* required[] = {&s.activator, &s.frequency, &s.mode, &s.reference};
  for (size_t i = 0; i < kRequired; ++i) *required[i] = core::json::read<std::string>(*f[i]);
  std::optional<std::string>* texts[] = {&s.name, &s.locationDesc, &s.spotTime, &s.spotter, &s.comments, &s.grid4};
  for (size_t i = kRequired; i < kFirstCoordinate; ++i) *texts[i - kRequired] = opt_text(f[i]);
  s.latitude = opt_number(f[10]);
  s.longitude = opt_number(f[11]);
  return s;
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json number_or_null(const std::optional<double>& d) { return d && std::isfinite(*d) ? Json(*d) : Json(nullptr); }

}  // namespace

std::vector<PotaSpot> parse_pota_spots(std::string_view body) {
  // A field given twice refuses its element; the parser itself keeps the last.
  std::vector<char> containers;
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> twice;
  auto watch = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        containers.push_back('{');
        seen.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        containers.push_back('[');
        break;
      case Json::parse_event_t::object_end:
        containers.pop_back();
        seen.pop_back();
        break;
      case Json::parse_event_t::array_end:
        containers.pop_back();
        break;
      case Json::parse_event_t::key:
        // Size two with an outer '[' means a key of an object directly inside the top-level array;
        // deeper objects are not checked, keys outside kFields are ignored, and only the first
        // repeat is recorded.
        if (containers.size() == 2 && containers[0] == '[' && !twice) {
          const std::string& k = parsed.get_ref<const std::string&>();
          bool known = false;
          for (auto f : kFields) known = known || f == k;
          if (known && !seen.back().insert(k).second) twice = k;
        }
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the document is built in full.
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(body, watch);
  } catch (const Json::parse_error& e) {
    throw ReadError(e.what());
  }
  // Checked only after a successful parse, so a syntax error is reported ahead of a duplicate.
  if (twice) throw ReadError("duplicate field `" + *twice + "`");
  if (!doc.is_array()) core::json::invalid_type(doc, "a sequence");
  std::vector<PotaSpot> out;
  out.reserve(doc.size());
  for (const auto& e : doc) out.push_back(read_spot(e));
  return out;
}

Json to_json(const std::vector<PotaSpot>& spots) {
  Json a = Json::array();
  for (const auto& s : spots) {
    Json o = Json::object();
    o["activator"] = s.activator;
    o["frequency"] = s.frequency;
    o["mode"] = s.mode;
    o["reference"] = s.reference;
    o["name"] = text_or_null(s.name);
    o["locationDesc"] = text_or_null(s.locationDesc);
    o["spotTime"] = text_or_null(s.spotTime);
    o["spotter"] = text_or_null(s.spotter);
    o["comments"] = text_or_null(s.comments);
    o["grid4"] = text_or_null(s.grid4);
    o["latitude"] = number_or_null(s.latitude);
    o["longitude"] = number_or_null(s.longitude);
    a.push_back(std::move(o));
  }
  return a;
}

std::string fetch_pota_body(const std::string& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  net::HttpRequest r;
  r.url = url + kPotaPath;
  r.user_agent = kPotaUserAgent;
  r.timeout = std::chrono::seconds(kPotaTimeoutS);
  r.follow_redirects = false;
  return net::http(r).body;
}

std::vector<PotaSpot> pota_spots(core::Guarded<PotaCache>& cache, const std::function<std::string()>& fetch) {
  bool cacheable = true;
  try {
    // The lock is held only to read here and, later, to store; the fetch runs unlocked, so callers
    // that find the list stale at the same time each fetch.
    auto hit = cache.with([](PotaCache& c) -> std::optional<std::vector<PotaSpot>> {
      if (!c.entry) return std::nullopt;
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(core::clock().now() - c.entry->first);
      // At exactly kPotaKeep the list counts as stale: 120 s after it was stored, it is fetched
      // again.
      if (age >= kPotaKeep) return std::nullopt;
      return c.entry->second;
    });
    if (hit) return std::move(*hit);
  } catch (const core::PoisonedLock&) {
    // With the cache poisoned the list is still fetched and returned but never stored; a poisoned
    // lock while storing is ignored as well.
    cacheable = false;
  }
  // A fetch or parse failure propagates and leaves any older entry as it was.
  std::vector<PotaSpot> list = parse_pota_spots(fetch());
  if (cacheable) {
    try {
      cache.with([&](PotaCache& c) { c.entry.emplace(core::clock().now(), list); });
    } catch (const core::PoisonedLock&) {
    }
  }
  return list;
}

}  // namespace quorin::spots
