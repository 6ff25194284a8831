#pragma once
// Command glue: reads JSON arguments, calls the subsystems, writes answers.
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "audio/playback.hpp"
#include "receiver/chain.hpp"

namespace quorin::commands {

void install_core(Dispatcher& d);      // app_info, diag_last_error, ui_log
void install_files(Dispatcher& d);     // file and link commands
void install_testhook(Dispatcher& d);  // test_report
void install_settings(Dispatcher& d);  // get_settings, save_settings

// What get_settings answers in place of a stored secret; the page sends it
// back for "keep the stored one".
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Whether `value` is the mask standing for the stored secret of `key`.
bool is_secret_mask(std::string_view key, std::string_view value);
void install_recording(Dispatcher& d);  // screen recording
void install_audio(Dispatcher& d);      // speaker playback, its recording, sound device lists
void install_transmit(Dispatcher& d);   // ftx_wave

// The receive chain's playback: only while a speaker stream plays (a device
// rate is known); otherwise none, and the chain sends "rx:audio" instead.
receiver::PlaybackHandle chain_playback(const std::shared_ptr<audio::PlaybackState>& st);

// The window rectangle a screen recording takes: clamped to the monitors,
// width and height even. Throws "the window is off the screen".
ScreenRect clamp_to_desktop(const ScreenRect& r, const std::vector<ScreenRect>& monitors);
std::vector<std::string> screen_recorder_args(const std::string& display, const ScreenRect& r, const std::string& path);

}  // namespace quorin::commands
