// get_settings, save_settings.
#include <map>

#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "logbook/db.hpp"
#include "logbook/psk_settings.hpp"
#include "remote/registry.hpp"

namespace quorin::commands {

void install_settings(Dispatcher& d) {
  d.set_handler("get_settings", [](Invocation& inv) -> Json {
    auto pairs = inv.st().db.with([](logbook::Db& db) { return logbook::all_settings(db); });
    Json out = Json::object();
    for (auto& [k, v] : pairs) out[std::move(k)] = std::move(v);
    return out;
  });

  d.set_handler("save_settings", [](Invocation& inv) -> Json {
    auto settings = inv.args.req<std::map<std::string, std::string>>("settings");
    AppState& st = inv.st();
    st.db.with([&](logbook::Db& db) {
      // One transaction: a save that fails part way stores nothing, so the
      // settings never mix old and new values of one save.
      logbook::Transaction tx(db);
      for (const auto& [k, v] : settings) logbook::set_setting(db, k, v);
      tx.commit();
      // Still under the lock, so the thread gets exactly what was saved.
      auto psk = logbook::psk_settings_from_db(db);
      if (st.psk_tx) st.psk_tx->send(std::move(psk));  // a gone thread is no failure of the save
    });
    // A new pairing code ends every phone link.
    if (auto it = settings.find("phone_code"); it != settings.end()) remote::note_phone_code(it->second);
    return nullptr;
  });
}

}  // namespace quorin::commands
