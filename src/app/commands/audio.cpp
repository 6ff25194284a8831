// Speaker playback, its recording and the sound device lists:
// audio_output_set, audio_set, audio_enable, audio_stats, audio_rec_start,
// audio_rec_active, audio_rec_stop, rig_audio_inputs, rig_audio_outputs.
#include <array>
#include <string_view>

#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "audio/playback.hpp"
#include "audio/sound.hpp"
#include "core/unicode.hpp"
#include "logbook/db.hpp"

namespace quorin {

namespace core::json {
template <>
struct Reader<audio::Params> {
  static audio::Params read(const Json& v) {
    static constexpr std::array<std::string_view, 7> kFields = {"volume",  "muted",   "bass_db", "treble_db",
                                                                "peak_on", "peak_hz", "peak_q"};
    RecordReader r(v, "Params", kFields);
    audio::Params p;
    p.volume = r.req<float>(0);
    p.muted = r.req<bool>(1);
    p.bass_db = r.req<float>(2);
    p.treble_db = r.req<float>(3);
    p.peak_on = r.req<bool>(4);
    p.peak_hz = r.req<float>(5);
    p.peak_q = r.req<float>(6);
    return p;
  }
};
}  // namespace core::json

namespace commands {
namespace {

// The receive chain's speaker output, over the playback state.
class ChainPlayback final : public receiver::AudioOut {
 public:
  explicit ChainPlayback(std::shared_ptr<audio::PlaybackState> st) : st_(std::move(st)) {}
  void push_block(uint32_t rate, std::span<const float> samples) override {
    audio::playback_push_block(*st_, rate, samples);
  }
  void clear() override { audio::playback_clear(*st_); }

 private:
  std::shared_ptr<audio::PlaybackState> st_;
};

Json names_json(const std::vector<std::string>& names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

}  // namespace

receiver::PlaybackHandle chain_playback(const std::shared_ptr<audio::PlaybackState>& st) {
  if (!st || audio::playback_status(*st).device_rate == 0) return nullptr;
  return std::make_shared<ChainPlayback>(st);
}

void install_audio(Dispatcher& d) {
  d.add("audio_output_set", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    const std::string name = core::text::trim(inv.args.req<std::string>("name"));
    AppState& st = inv.st();
    st.db.with([&](logbook::Db& db) { logbook::set_setting(db, "audio_out", name); });
    audio::start_audio_output_thread(st.playback, name);
    return nullptr;
  });

  d.add("audio_set", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto p = inv.args.req<audio::Params>("params");
    audio::playback_set_params(*inv.st().playback, p);
    return nullptr;
  });

  d.add("audio_enable", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    const bool on = inv.args.req<bool>("on");
    audio::playback_set_enabled(*inv.st().playback, on);
    return nullptr;
  });

  d.add("audio_stats", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    const auto s = audio::playback_status(*inv.st().playback);
    Json o = Json::object();
    o["underruns"] = s.underruns;
    o["queued_ms"] = s.queued_ms;
    o["device_rate"] = s.device_rate;
    o["running"] = s.running;
    return o;
  });

  d.add("audio_rec_start", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    audio::start_audio_recording(*inv.st().playback);
    return nullptr;
  });

  d.add("audio_rec_active", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    return audio::audio_recording_active(*inv.st().playback);
  });

  d.add("audio_rec_stop", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    const auto path = inv.args.req<std::string>("path");
    return audio::stop_audio_recording(*inv.st().playback, path);
  });

  d.add("rig_audio_inputs", Runs::Main, Needs::Nothing,
        [](Invocation&) -> Json { return names_json(audio::list_sound_inputs()); });
  d.add("rig_audio_outputs", Runs::Main, Needs::Nothing,
        [](Invocation&) -> Json { return names_json(audio::list_sound_outputs()); });
}

}  // namespace commands
}  // namespace quorin
