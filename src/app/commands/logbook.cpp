// Logging, listing, changing and deleting contacts, statistics, ADIF import
// and export, and the upload queue counts.
#include "app/commands/logbook.hpp"

#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "app/state.hpp"
#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "logbook/complete.hpp"
#include "logbook/qso_store.hpp"
#include "logbook/stats.hpp"
#include "app/commands/services.hpp"
#include "services/logup.hpp"
#include "site/cloud.hpp"

namespace quorin::commands {
namespace {

using logbook::Db;
using logbook::Qso;

// Queue length per upload service; a service whose query fails counts 0,
// so one broken queue never hides the others.
Json pending_summary(Db& db) {
  Json out = Json::object();
  for (const auto& [name, n] : services::logup_pending_summary(db)) out[name] = n;
  return out;
}

}  // namespace

const logbook::CtyTable& country_table(const AppState& st) {
  static const logbook::CtyTable kEmpty;
  return st.cty ? *st.cty : kEmpty;
}

void install_logbook(Dispatcher& d) {
  d.add("add_qso", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    Qso q = inv.args.req<Qso>("qso");
    AppState& st = inv.st();
    logbook::check_qso_when(q);
    logbook::complete_qso(country_table(st), q);
    logbook::check_qso_locator(q);
    int64_t id = st.db.with([&](Db& db) { return logbook::insert_qso(db, q); });
    site::mark_log_changed();
    spawn_logup_after_add(inv.app);
    return id;
  });

  d.add("stats", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return logbook::to_json(inv.st().db.with([](Db& db) { return logbook::log_totals(db); }));
  });

  d.add("list_qsos", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto f = inv.args.req<logbook::QsoFilter>("filter");
    auto rows = inv.st().db.with([&](Db& db) { return logbook::list_qso_rows(db, f); });
    return logbook::qsos_to_json(rows);
  });

  d.add("update_qso", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    Qso q = inv.args.req<Qso>("qso");
    // The NOTES of an imported contact travel beside its fields; absent, they stay.
    std::optional<std::optional<std::string>> notes;
    if (const Json raw = inv.args.req<Json>("qso"); raw.is_object() && raw.contains(logbook::kQsoNotesKey))
      notes = core::json::read<std::optional<std::string>>(raw[std::string(logbook::kQsoNotesKey)]);
    AppState& st = inv.st();
    logbook::check_qso_when(q);
    logbook::complete_qso(country_table(st), q);
    st.db.with([&](Db& db) {
      logbook::Transaction tx(db);
      // A locator the log already held (an import keeps what the file said)
      // does not stop an edit of the other fields; a new one must be one.
      auto stored = q.id ? logbook::qso_row(db, *q.id) : std::nullopt;
      if (!stored || stored->gridsquare != q.gridsquare) logbook::check_qso_locator(q);
      logbook::update_qso_row(db, q);
      if (notes) logbook::set_qso_notes(db, *q.id, *notes);
      tx.commit();
    });
    site::mark_log_changed();
    return nullptr;
  });

  d.add("delete_qso", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto id = inv.args.req<int64_t>("id");
    inv.st().db.with([&](Db& db) { logbook::delete_qso_row(db, id); });
    site::mark_log_changed();
    return nullptr;
  });

  d.add("log_stats", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return logbook::to_json(inv.st().db.with([](Db& db) { return logbook::full_log_stats(db); }));
  });

  d.add("worked_grids", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return inv.st().db.with([](Db& db) { return logbook::worked_grid_list(db); });
  });

  d.add("import_adif", Runs::Task, Needs::State, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    AppState& st = inv.st();
    // At exit the import gives up at its next record; its one transaction
    // is rolled back, so nothing of it stays.
    std::stop_token stop = inv.app.exit_token();
    auto stopped = [&] {
      core::log::info("quorin_lib", "import of {} stopped: the program is exiting",
                      core::log::quoted(std::string_view(path)));
      return core::Error(logbook::kImportStopped);
    };
    if (stop.stop_requested()) throw stopped();
    // The file is read before the lock. Its records are then read one at a
    // time as they are stored: holding every record of a big file at once
    // (some 900 bytes each) cost more than reading and storing them.
    std::string bytes = core::files::read_regular_file(path);
    if (!core::text::valid_utf8(bytes)) bytes = core::text::sanitize_utf8(bytes);
    if (stop.stop_requested()) throw stopped();
    const logbook::CtyTable& cty = country_table(st);
    try {
      auto res = st.db.with([&](Db& db) {
        auto r = logbook::import_adif_text(db, cty, bytes, stop);
        if (r.imported > 0) site::mark_log_changed();
        return r;
      });
      return logbook::to_json(res);
    } catch (const core::Error&) {
      if (stop.stop_requested()) throw stopped();
      throw;
    }
  });

  d.add("export_adif", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    AppState& st = inv.st();
    return st.db.with([&](Db& db) {
      auto qsos = logbook::drop_internet_qsos(logbook::all_qsos_in_order(db));
      logbook::drop_country_positions(country_table(st), qsos);
      std::string doc = logbook::write_adif_document(qsos, core::env::kVersion);
      // Through a temporary file: a failed write keeps the old file whole.
      core::files::write_file_atomic(path, doc.data(), doc.size());
      return static_cast<uint64_t>(qsos.size());
    });
  });

  d.add("logup_pending", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return inv.st().db.with([](Db& db) { return pending_summary(db); });
  });
}

}  // namespace quorin::commands
