#include "app/lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/background.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "app/state.hpp"
#include "app/testhook.hpp"
#include "core/unicode.hpp"
#include "audio/ffmpeg.hpp"
#include "audio/sound.hpp"
#include "rig/session.hpp"
#include "codecs/codec_log.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/cty.hpp"
#include "logbook/geocode.hpp"
#include "logbook/psk_settings.hpp"
#include "platform/instance.hpp"
#include "app/commands/spots.hpp"
#include "spots/pskreporter.hpp"
#include "spots/wsjtx.hpp"
#include "websdr/directory.hpp"
#include "websdr/kiwi.hpp"
#include "websdr/owrx.hpp"

namespace fs = std::filesystem;

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib";

fs::path program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

void install_codec_log() {
  codecs::set_codec_log_sink([](std::string_view module, codecs::CodecLogLevel level, std::string_view msg) {
    core::log::write(core::log::target_for(module),
                     level == codecs::CodecLogLevel::Info ? core::log::Level::Info : core::log::Level::Debug, msg);
  });
}

// The country file of the data directory when it is a readable UTF-8 file
// that names at least one country, else the built-in one. A file that is
// there but cannot serve (a folder, a FIFO, empty, rubbish) is worth a
// warning; no file at all is the usual case.
logbook::CtyTable load_country_table(const fs::path& dir) {
  const fs::path file = dir / "cty.dat";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::string why;
    try {
      std::string text = core::files::read_regular_file(file.string());
      if (!core::text::valid_utf8(text)) {
        why = "it is not UTF-8 text";
      } else {
        logbook::CtyTable t = logbook::parse_cty_dat(text);
        if (t.entity_count() > 0) return t;
        why = "it names no country";
      }
    } catch (const core::Error& e) {
      why = e.what();
    }
    core::log::warn(kTarget, "the country file {} cannot be used ({}); using the built-in one", core::log::quoted(file),
                    why);
  }
  return logbook::parse_cty_dat(logbook::builtin_cty_text());
}

void setup_app(App& app) {
  // Receiver probes, phone links and page connections all take descriptors:
  // the whole allowance, not the soft part the shell handed down.
  websdr::raise_descriptor_limit();
  // 2. Log (the window title is the shell's: the window is made with it).
  core::log::setup(core::env::log_file());
  install_codec_log();
  // 3. Test hook.
  testhook::start_test_hook(app);

  // 4-5. Data directory, and the takeover of an older installation's.
  fs::path dir = core::env::data_dir();
  core::env::make_private_dir(dir);
  std::error_code ec;
  if (!fs::exists(dir / core::env::kDbFile, ec)) core::env::take_over_old_data_dir(dir);

  // 6. Logbook: the program does not run without it.
  logbook::Db db = logbook::open_logbook(dir / core::env::kDbFile);
  // The page's file commands leave the open logbook and its folder alone.
  core::files::protect_logbook(dir, core::env::kDbFile);

  // 7-8. Reference data, built whole before the loop goes on.
  auto cty = std::make_shared<logbook::CtyTable>(load_country_table(dir));
  auto places = std::make_shared<logbook::PlaceIndex>(logbook::build_place_index(logbook::builtin_city_table()));

  // 9. Spot reports.
  auto psk = spots::spawn_pskreporter_thread(logbook::psk_settings_from_db(db), commands::psk_collector());

  // 10-11. Playback.
  auto playback = audio::new_playback_state();
  std::optional<std::string> audio_out;
  try {
    audio_out = logbook::get_setting(db, "audio_out");
  } catch (const core::Error&) {
  }
  // A second start speaks the language the user chose (an earlier run's note may be stale).
  try {
    platform::note_language(dir, logbook::get_setting(db, "language").value_or(""));
  } catch (const core::Error&) {
  }
  try {
    audio::start_audio_output_thread(playback, audio_out);
  } catch (const core::Error& e) {
    // The station works without a speaker; `audio_output_set` tries again.
    core::log::warn(kTarget, "audio thread: {}", e.what());
  }

  // 12. Receiver directory.
  app.pool().post([&app] { refresh_receivers_at_start_task(app); });

  // 13. Start-up line.
  core::log::info(kTarget, "Kestrelon {} — db at {}, {} DXCC entities, {} cities", core::env::kVersion, core::log::quoted(dir),
            cty->entity_count(), places->size());

  // 14. WSJT-X settings, read whether the listener is on or not.
  auto read = [&](const char* key) -> std::optional<std::string> {
    try {
      return logbook::get_setting(db, key);
    } catch (const core::Error&) {
      return std::nullopt;
    }
  };
  auto wsjtx = spots::wsjtx_settings_from(read("wsjtx_enabled"), read("wsjtx_port"), read("wsjtx_addr"),
                                          read("wsjtx_log_from"));

  // 15-17. Lookup client, receiver state, and the application state.
  auto st = std::make_shared<AppState>(std::move(db));
  st->cty = cty;
  st->places = places;
  st->data_dir = dir;
  st->rx.with([](receiver::ReceiverState& rx) {
    rx = receiver::new_receiver_state();
    rx.sources.kiwi = websdr::run_kiwi_session;
    rx.sources.owrx = websdr::run_owrx_session;
    rx.sources.kiwi_waterfall = websdr::run_kiwi_waterfall;
    rx.sources.rig = rig::rig_session_source();
  });
  st->psk_tx = psk;
  st->playback = playback;
  app.manage(st);

  // 18. WSJT-X listener.
  if (wsjtx.enabled) {
    try {
      // It ends when the program begins to exit, before the state it writes to goes.
      std::thread t([ctx = commands::wsjtx_context(app, wsjtx), wsjtx, stop = app.exit_token()]() mutable {
        spots::run_wsjtx_listener(std::move(ctx), wsjtx.addr, wsjtx.port, stop);
      });
      pthread_setname_np(t.native_handle(), "wsjtx-udp");
      t.detach();
    } catch (const std::system_error&) {
      throw core::Error("spawn wsjtx thread");
    }
  }

  // 19. Resource folder beside the program.
  if (auto d = program_dir(); !d.empty()) core::env::set_resource_dir(d / "resources");

  // 20-23. Background services.
  run_site_sync(app);
  start_remote_access(app);
  run_dx_feed(app);
  run_cloud_scheduler(app);
  // 24. (The critical-error dialogs of other systems have no counterpart here.)
  // 25. Satellites.
  load_sat_cache(app);
}

void finish_recorders(AppState& st) {
  for (auto* slot : {&st.screen_recorder, &st.mic_recorder}) {
    std::optional<audio::Recorder> rec;
    try {
      slot->with([&](std::optional<audio::Recorder>& r) {
        if (r) {
          rec.emplace(std::move(*r));
          r.reset();
        }
      });
    } catch (const core::PoisonedLock&) {
      continue;
    }
    if (!rec) continue;
    try {
      audio::finish_mic_recording(std::move(*rec));
    } catch (const core::Error& e) {
      core::log::warn(kTarget, "{}", e.what());
    }
  }
}

void on_exit(App& app) {
  // A sound device stuck in its start holds up nobody from here on.
  audio::end_sound_work();
  if (auto st = app.state()) {
    finish_recorders(*st);
    // The cluster worker's events go to the window: none once it is closing.
    try {
      st->dx.with([](spots::ClusterControl& c) { c.stop(); });
    } catch (const core::PoisonedLock&) {
    }
  }
  exit_ping(app);
}

}  // namespace quorin
