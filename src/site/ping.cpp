#include "site/ping.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "logbook/db.hpp"
#include "site/client.hpp"

namespace quorin::site {

std::string exit_ping_body(std::string_view install_id) {
  Json j = Json::object();
  j["bye"] = true;
  j["install_id"] = std::string(install_id);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool post_json(const std::string& url, const std::string& body, std::chrono::milliseconds bound) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, answered = false;
  };
  auto sh = std::make_shared<Shared>();
  SiteRequest r;
  r.method = "POST";
  r.timeout = bound;
  r.headers.emplace_back("content-type", "application/json");
  r.body = body;
  // The client's own time-out may not cover a stuck name lookup, so the
  // wait is bounded here and a late request is left to end by itself.
  try {
    std::thread([sh, url, r = std::move(r)] {
      bool ok = false;
      try {
        (void)fetch_url(url, r);
        ok = true;
      } catch (const core::Error&) {
      }
      std::lock_guard g(sh->mu);
      sh->done = true;
      sh->answered = ok;
      sh->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lk(sh->mu);
  sh->cv.wait_for(lk, bound, [&] { return sh->done; });
  return sh->answered;
}

void exit_ping(const SiteContext& ctx) {
  if (!ctx.db) return;
  std::string id;
  try {
    // Only while the user shares with the site: one who turned it off hears
    // nothing more from us, not even the goodbye.
    id = ctx.db->with([](logbook::Db& db) {
      if (logbook::get_setting(db, "site_share").value_or("") != "1") return std::string();
      return logbook::get_setting(db, "install_id").value_or("");
    });
  } catch (const core::Error&) {
    return;
  }
  if (id.empty()) return;
  (void)post_json(core::env::site_base_url() + "/api/v1/app/ping", exit_ping_body(id));
}

}  // namespace quorin::site
