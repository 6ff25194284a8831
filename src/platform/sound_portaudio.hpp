#pragma once
// The sound device layer over PortAudio's ALSA host API (PulseAudio and
// PipeWire are reached through ALSA's "pulse" and "default" PCMs).
#include <memory>

#include "audio/sound.hpp"

namespace quorin::platform {

// One host for the process, guarded (a call that does not end in time
// answers "sound device not available"). PortAudio knows only the devices
// present when it was initialised, so a listing initialises it afresh, but
// only while none of our streams is open (re-initialising would close them).
// JACK is not reached until a JACK device is chosen.
std::shared_ptr<audio::SoundHost> portaudio_host();

}  // namespace quorin::platform
