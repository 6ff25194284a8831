#include "site/requests.hpp"

#include <chrono>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "logbook/db.hpp"
#include "site/client.hpp"

namespace quorin::site {
namespace {

using namespace std::chrono_literals;

// Joined as it stands, a path like "@other.host/x" would send the request
// (and an upload's token) to another host.
void check_path(std::string_view base, std::string_view path) {
  try {
    (void)site_url(base, path);
  } catch (const core::Error&) {
    throw core::Error(kBadPath);
  }
}

// One JSON value, or null for an empty, unreadable or non-JSON body.
Json value_or_null(const std::string& body) {
  try {
    return core::json::parse(core::text::sanitize_utf8(body));
  } catch (const core::Error&) {
    return nullptr;
  }
}

}  // namespace

Json site_post(std::string_view base, std::string_view path, const Json& body) {
  check_path(base, path);
  SiteRequest r;
  r.method = "POST";
  r.path = std::string(path);
  r.timeout = 15s;
  r.headers.emplace_back("content-type", "application/json");
  r.body = body.dump();
  SiteAnswer a = site_request(base, r);
  Json v = value_or_null(a.body);
  if (!a.ok()) throw core::Error(status_text(a.status) + ": " + v.dump());
  return v;
}

Json site_get(std::string_view base, std::string_view path) {
  check_path(base, path);
  SiteRequest r;
  r.path = std::string(path);
  r.timeout = 10s;
  SiteAnswer a = site_request(base, r);
  if (!a.ok()) throw core::Error(status_text(a.status));
  return core::json::parse(core::text::sanitize_utf8(a.body));
}

Json site_upload(const SiteContext& ctx, std::string_view base, std::string_view path, std::string_view body_b64,
                 std::string_view content_type, std::string_view meta) {
  std::string token =
      ctx.db->with([](logbook::Db& db) { return logbook::get_setting(db, "site_token").value_or(""); });
  if (token.empty()) throw core::Error(kNoSiteKeyYet);
  auto bytes = core::base64_decode_strict(body_b64);
  if (!bytes) throw core::Error("bad base64");
  check_path(base, path);
  SiteRequest r;
  r.method = "POST";
  r.path = std::string(path);
  r.timeout = 180s;
  r.headers.emplace_back("authorization", bearer(token));
  r.headers.emplace_back("content-type", std::string(content_type));
  if (!meta.empty()) r.headers.emplace_back("x-kestrelon-meta", core::base64_encode(meta));
  r.body = std::string(bytes->begin(), bytes->end());
  SiteAnswer a = site_request(base, r);
  Json v = value_or_null(a.body);
  if (!a.ok()) {
    std::string why;
    if (v.is_object())
      if (auto e = v.find("error"); e != v.end() && e->is_string()) why = e->get<std::string>();
    throw core::Error(status_text(a.status) + " " + why);
  }
  return v;
}

}  // namespace quorin::site
