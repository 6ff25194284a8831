#pragma once
// The one application state of the process. Each lock-guarded field has its
// own lock; the state has none of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/guarded.hpp"
#include "audio/playback.hpp"
#include "audio/recorder.hpp"
#include "audio/rig_audio_in.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/geocode.hpp"
#include "receiver/receiver.hpp"
#include "sats/satellites.hpp"
#include "services/logup.hpp"
#include "services/lookup.hpp"
#include "spots/cluster.hpp"
#include "spots/pota.hpp"
#include "spots/pskreporter.hpp"

namespace quorin::remote {
class RemoteAccess;
}

namespace quorin {

sats::SatConfig app_sat_config();  // app/commands/sats.cpp

struct AppState {
  core::Guarded<logbook::Db> db;
  std::shared_ptr<const logbook::CtyTable> cty;
  // The lookup client and the cached session keys of both lookup services.
  std::shared_ptr<services::LookupState> lookup = std::make_shared<services::LookupState>();
  // The background uploads after new contacts.
  std::shared_ptr<services::AfterAddQueue> logup_after_add = std::make_shared<services::AfterAddQueue>();
  std::shared_ptr<const logbook::PlaceIndex> places;
  core::Guarded<receiver::ReceiverState> rx;
  core::Guarded<std::optional<audio::Recorder>> screen_recorder;
  core::Guarded<std::optional<audio::Recorder>> mic_recorder;
  // The stop flag of the running push-to-talk voice session, if any.
  core::Guarded<audio::StopFlag> voice;
  std::shared_ptr<spots::PskChannel> psk_tx;
  core::Guarded<spots::PotaCache> pota_cache;
  core::Guarded<spots::ClusterControl> dx;
  std::shared_ptr<audio::PlaybackState> playback;
  // The data folder start-up opened; empty where no program runs (tests).
  std::filesystem::path data_dir;
  // The element sets and their refresh task, which ends with the state.
  std::shared_ptr<sats::Satellites> sats = std::make_shared<sats::Satellites>(app_sat_config());

  // The site tasks (site sync, cloud scheduler, spot sharing). Declared last, so they end
  // before anything they use.
  std::jthread site_sync_task, cloud_task, dx_feed_task;
  // The phone links, which use the logbook and the receiver: stopped first.
  std::shared_ptr<remote::RemoteAccess> remote;

  // The receiver's rig source is the rig session (app/app.cpp).
  explicit AppState(logbook::Db conn);
  // Stops and joins the site tasks (the application's shutdown).
  void stop_site_tasks() {
    site_sync_task = std::jthread();
    cloud_task = std::jthread();
    dx_feed_task = std::jthread();
    remote.reset();
  }
};

}  // namespace quorin
