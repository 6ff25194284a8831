#include "audio/voice_mic.hpp"

#include <memory>

#include "audio/resample.hpp"
#include "core/threads.hpp"

namespace quorin::audio {
namespace {

using namespace std::chrono_literals;

void voice_mic_thread(RigAudioChannel::Receiver& rx, const StopFlag& stop, const VoiceCmdSink& sink) {
  VoicePieces pieces;
  while (!stop->load()) {
    RigAudioMsg m;
    const auto w = rx.recv_for(100ms, m);
    if (w == RigAudioChannel::Receiver::Wait::Timeout) continue;
    if (w == RigAudioChannel::Receiver::Wait::Disconnected) return;
    if (auto* r = std::get_if<AudioRate>(&m)) {
      // A rate with no sample in 40 ms ends the talk; the receiver's
      // silence rule then releases the key.
      if (!pieces.set_rate(r->hz)) return;
      continue;
    }
    for (auto& p : pieces.push(std::get<AudioBlock>(m))) sink(receiver::VoicePcm{12000, std::move(p)});
  }
}

}  // namespace

bool VoicePieces::set_rate(uint32_t rate) {
  rate_ = rate;
  return rate >= 25;
}

std::vector<std::vector<float>> VoicePieces::push(const std::vector<float>& block) {
  std::vector<std::vector<float>> out;
  const size_t h = rate_ / 25;
  if (h == 0) return out;
  pending_.insert(pending_.end(), block.begin(), block.end());
  size_t at = 0;
  while (pending_.size() - at >= h) {
    std::span<const float> piece(pending_.data() + at, h);
    if (rate_ == 12000) {
      out.emplace_back(piece.begin(), piece.end());
    } else {
      const size_t n = static_cast<size_t>(static_cast<uint64_t>(h) * 12000 / rate_);
      out.push_back(resample_linear(piece, static_cast<double>(rate_) / 12000.0, 0, n));
    }
    at += h;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

std::string start_voice_mic(const std::string& device, StopFlag stop, VoiceCmdSink sink, const RigAudioLinks& links) {
  auto [tx, rx] = RigAudioChannel::make();
  std::string desc = start_rig_audio_input(device, stop, std::move(tx), links);
  auto held = std::make_shared<RigAudioChannel::Receiver>(std::move(rx));
  try {
    core::spawn_thread("voice-mic", [held, stop, sink = std::move(sink)] { voice_mic_thread(*held, stop, sink); });
  } catch (...) {
    stop->store(true);  // the input must not run on without its reader
    throw;
  }
  return desc;
}

}  // namespace quorin::audio
