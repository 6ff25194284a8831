#include "audio/sound.hpp"

#include <mutex>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::audio {
namespace {

class NoSoundHost final : public SoundHost {
 public:
  std::vector<SoundDevice> devices() override { return {}; }
  std::optional<SoundDevice> default_input() override { return std::nullopt; }
  std::optional<SoundDevice> default_output() override { return std::nullopt; }
  StreamConfig default_input_config(const SoundDevice&) override { throw core::Error("no sound layer"); }
  StreamConfig default_output_config(const SoundDevice&) override { throw core::Error("no sound layer"); }
  std::unique_ptr<SoundStream> open_output(const SoundDevice&, const StreamConfig&, OutputCallback,
                                           ErrorCallback) override {
    throw core::Error("no sound layer");
  }
  std::unique_ptr<SoundStream> open_input(const SoundDevice&, const StreamConfig&, InputCallback,
                                          ErrorCallback) override {
    throw core::Error("no sound layer");
  }
};

std::mutex g_mu;
std::shared_ptr<SoundHost> g_host;

template <class Has>
std::optional<SoundDevice> find_device(SoundHost& h, const std::string& name, Has has) {
  std::vector<SoundDevice> all;
  try {
    all = h.devices();
  } catch (const core::Error&) {
    return std::nullopt;
  }
  for (auto& d : all)
    if (has(d) && d.name && *d.name == name) return d;
  return std::nullopt;
}

template <class Has>
std::vector<std::string> list_names(Has has) {
  std::vector<SoundDevice> all;
  try {
    all = sound_host()->devices();
  } catch (const core::Error&) {
    return {};
  }
  std::vector<std::string> out;
  for (auto& d : all) {
    if (!has(d) || !d.name) continue;
    bool seen = false;
    for (const auto& n : out) seen = seen || n == *d.name;
    if (!seen) out.push_back(*d.name);
  }
  return out;
}

// Radio sound interfaces by name; the order is the priority.
constexpr const char* kRigFragments[] = {
    "USB AUDIO CODEC", "IC-7",    "IC-9",  "IC-705",        "FTX",    "FT-", "FTDX",
    "K4",              "TX-500", "DIGIRIG", "XIEGU", "USB PNP SOUND", "PCM290", "CODEC",
};

}  // namespace

std::shared_ptr<SoundHost> sound_host() {
  std::lock_guard g(g_mu);
  if (!g_host) g_host = std::make_shared<NoSoundHost>();
  return g_host;
}

std::shared_ptr<SoundHost> install_sound_host(std::shared_ptr<SoundHost> h) {
  std::lock_guard g(g_mu);
  auto old = std::move(g_host);
  g_host = std::move(h);
  return old;
}

bool device_has_input_config(const SoundDevice& d) { return d.max_inputs > 0; }
bool device_has_output_config(const SoundDevice& d) { return d.max_outputs > 0; }

std::optional<SoundDevice> find_input_device(SoundHost& h, const std::string& name) {
  return find_device(h, name, device_has_input_config);
}
std::optional<SoundDevice> find_output_device(SoundHost& h, const std::string& name) {
  return find_device(h, name, device_has_output_config);
}

std::vector<std::string> list_sound_inputs() { return list_names(device_has_input_config); }
std::vector<std::string> list_sound_outputs() { return list_names(device_has_output_config); }

std::string pick_rig_audio_device(const std::vector<std::string>& names) {
  std::vector<std::string> upper;
  upper.reserve(names.size());
  for (const auto& n : names) upper.push_back(core::text::to_upper(n));
  for (const char* f : kRigFragments)
    for (size_t i = 0; i < names.size(); ++i)
      if (upper[i].find(f) != std::string::npos) return names[i];
  return {};
}

std::pair<std::string, std::string> pick_rig_audio_devices() {
  return {pick_rig_audio_device(list_sound_inputs()), pick_rig_audio_device(list_sound_outputs())};
}

}  // namespace quorin::audio
