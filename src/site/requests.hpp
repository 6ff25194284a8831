#pragma once
// The page's own requests to the site: a JSON post, a JSON get and a binary
// upload, each one request on its own client, answering the site's JSON.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "site/context.hpp"

namespace quorin::site {

inline constexpr const char* kBadPath = "bad site path";
inline constexpr const char* kNoSiteKeyYet = "no site key yet";

// All throw core::Error with the texts the page shows. `base` is the site's
// address (core::env::site_base_url()); a path must begin with "/".
Json site_post(std::string_view base, std::string_view path, const Json& body);
Json site_get(std::string_view base, std::string_view path);
// Sends the token of `ctx`'s logbook; the body is standard Base64.
Json site_upload(const SiteContext& ctx, std::string_view base, std::string_view path, std::string_view body_b64,
                 std::string_view content_type, std::string_view meta);

}  // namespace quorin::site
