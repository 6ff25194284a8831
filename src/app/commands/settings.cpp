// get_settings, save_settings.
#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "logbook/db.hpp"
#include "logbook/psk_settings.hpp"
#include "platform/instance.hpp"
#include "remote/registry.hpp"

namespace quorin::commands {

namespace {

// Secrets the page never reads back in get_settings: it shows that one is
// stored and sends a new one only when the user types it. The site token,
// the recovery code and the pairing code reach it through their own
// commands where it must show them (cloud_code, remote_info).
constexpr std::array<std::string_view, 11> kSecretKeys = {
    "qrz_pass",   "hamqth_pass",    "lotw_pass",  "eqsl_pass",  "clublog_pass", "clublog_api",
    "qrzlog_key", "lotw_cert_pass", "site_token", "cloud_code", "phone_code",
};

bool is_secret_key(std::string_view key) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

}  // namespace

bool is_secret_mask(std::string_view key, std::string_view value) { return value == kSecretMask && is_secret_key(key); }

void install_settings(Dispatcher& d) {
  d.set_handler("get_settings", [](Invocation& inv) -> Json {
    auto pairs = inv.st().db.with([](logbook::Db& db) { return logbook::all_settings(db); });
    Json out = Json::object();
    for (auto& [k, v] : pairs) {
      if (!v.empty() && is_secret_key(k)) v = kSecretMask;
      out[std::move(k)] = std::move(v);
    }
    return out;
  });

  d.set_handler("save_settings", [](Invocation& inv) -> Json {
    auto settings = inv.args.req<std::map<std::string, std::string>>("settings");
    AppState& st = inv.st();
    st.db.with([&](logbook::Db& db) {
      // One transaction: a save that fails part way stores nothing, so the
      // settings never mix old and new values of one save.
      logbook::Transaction tx(db);
      for (const auto& [k, v] : settings) {
        if (is_secret_mask(k, v)) continue;  // the page echoing the mask keeps the stored one
        logbook::set_setting(db, k, v);
      }
      tx.commit();
      // Still under the lock, so the thread gets exactly what was saved.
      auto psk = logbook::psk_settings_from_db(db);
      if (st.psk_tx) st.psk_tx->send(std::move(psk));  // a gone thread is no failure of the save
    });
    // A second start's message speaks the page's language.
    if (auto it = settings.find("language"); it != settings.end() && !st.data_dir.empty())
      platform::note_language(st.data_dir, it->second);
    // A new pairing code ends every phone link.
    if (auto it = settings.find("phone_code"); it != settings.end() && !is_secret_mask(it->first, it->second))
      remote::note_phone_code(it->second);
    return nullptr;
  });
}

}  // namespace quorin::commands
