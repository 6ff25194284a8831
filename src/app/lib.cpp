#include "app/lib.hpp"

#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "app/env.hpp"
#include "app/log.hpp"
#include "app/state.hpp"
#include "app/testhook.hpp"
#include "app/unicode.hpp"

namespace fs = std::filesystem;

namespace quorin {

void setup_app(App& app) {
  const std::string target = "quorin_lib";

  log::setup(env::log_file());
  testhook::start_test_hook(app);

  fs::path dir = env::data_dir();
  env::make_private_dir(dir);
  std::error_code ec;
  if (!fs::exists(dir / env::kDbFile, ec)) env::take_over_old_data_dir(dir);

  logbook::Db db = logbook::open_logbook(dir / env::kDbFile);

  auto cty = std::make_shared<logbook::CtyTable>();
  auto places = std::make_shared<logbook::PlaceIndex>();

  auto psk = std::make_shared<spots::PskChannel>();
  auto playback = std::make_shared<audio::PlaybackState>();

  log::info(target, "Kestrelon {} — db at {}, {} DXCC entities, {} cities", env::kVersion, log::quoted(dir),
            cty->entity_count(), places->size());

  auto st = std::make_shared<AppState>(std::move(db));
  st->cty = cty;
  st->lookup = std::make_shared<services::LookupClient>();
  st->places = places;
  st->psk_tx = psk;
  st->playback = playback;
  app.manage(st);
}

void finish_recorders(AppState& st) {
  for (auto* slot : {&st.screen_recorder, &st.mic_recorder}) {
    try {
      slot->with([](std::optional<audio::Recorder>& r) { r.reset(); });
    } catch (const PoisonedLock&) {
    }
  }
}

void on_exit(App& app) {
  if (auto st = app.state()) finish_recorders(*st);
}

}  // namespace quorin
