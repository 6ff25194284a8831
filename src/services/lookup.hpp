#pragma once
// Call-sign lookup in the QRZ XML and HamQTH XML services, with their
// session keys cached per user for at most 3000 seconds.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "logbook/db.hpp"
#include "net/http.hpp"
#include "services/http.hpp"

namespace pugi {
class xml_document;
}

namespace quorin::services {

struct LookupSession {
  struct Slot {
    std::string key;
    std::string user;  // whose login gave the key
    std::optional<std::chrono::steady_clock::time_point> stored_at;
  };
  core::Guarded<Slot> slot;
};

struct LookupState {
  HttpClient client{net::kFixedUserAgent, 12};
  LookupSession qrz_session;
  LookupSession hamqth_session;
};

struct LookupResult {
  std::string source, call;
  std::optional<std::string> name, qth, gridsquare, country;
  std::optional<double> lat, lon;
  std::optional<std::string> email, qsl_via, image, city, state;
  bool operator==(const LookupResult&) const = default;
};

inline constexpr auto kSessionLife = std::chrono::seconds(3000);

// The key while it is fresh and was obtained by `user`; none otherwise (also
// for a poisoned slot).
std::optional<std::string> session_key_if_fresh(LookupSession& s, std::string_view user);
void store_session_key(LookupSession& s, std::string_view user, std::string key);
void clear_session_key(LookupSession& s);

// The trimmed text of the first element (any depth, name compared without
// letter case, namespace prefix ignored) when its first child is text.
std::optional<std::string> xml_child_text(const pugi::xml_document& doc, std::string_view name);
// A coordinate: a decimal number, else none.
std::optional<double> read_coordinate(const std::optional<std::string>& text);

// Scheme and host of both services: QUORIN_LOOKUP_BASE when set.
std::string qrz_xml_url();
std::string hamqth_xml_url();

LookupResult qrz_xml_lookup(LookupState& st, const std::string& user, const std::string& pass, const std::string& call);
LookupResult hamqth_xml_lookup(LookupState& st, const std::string& user, const std::string& pass,
                               const std::string& call);

// QRZ first, HamQTH when QRZ is not set up or fails; the settings are read
// under the lock, no lock is held during a request.
LookupResult lookup_call_online(core::Guarded<logbook::Db>& db, LookupState& st, std::string_view call);

}  // namespace quorin::services
