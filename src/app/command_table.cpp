// The program's whole command vocabulary. Each area's glue file puts in its
// handlers.
#include "app/commands/cloud.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/heard.hpp"
#include "app/commands/logbook.hpp"
#include "app/commands/positions.hpp"
#include "app/commands/receiver.hpp"
#include "app/commands/remote.hpp"
#include "app/commands/sats.hpp"
#include "app/commands/rig.hpp"
#include "app/commands/services.hpp"
#include "app/commands/site.hpp"
#include "app/commands/spots.hpp"
#include "app/dispatcher.hpp"

namespace quorin {
namespace {

struct Row {
  const char* name;
  Runs runs;
  bool state;
};

constexpr Runs M = Runs::Main, T = Runs::Task, P = Runs::TaskPool;

constexpr Row kTable[] = {
    {"app_info", M, false},          {"diag_last_error", M, false},   {"ui_log", M, false},
    {"get_settings", M, true},       {"save_settings", M, true},      {"open_url", M, false},
    {"open_external", M, false},     {"save_bytes", M, false},        {"read_file_b64", M, false},
    {"remove_files", M, false},      {"rename_file", M, false},       {"test_report", M, false},
    {"add_qso", M, true},            {"stats", M, true},              {"audio_rec_start", M, true},
    {"rig_audio_outputs", M, false}, {"screen_record_start", M, true}, {"screen_record_stop", M, true},
    {"list_qsos", M, true},          {"update_qso", M, true},         {"delete_qso", M, true},
    {"log_stats", M, true},          {"worked_grids", M, true},       {"import_adif", T, true},
    {"export_adif", M, true},        {"logup_pending", M, true},      {"geocode", M, true},
    {"call_info", M, true},          {"grid_path", M, false},         {"grid_from_latlon", M, false},
    {"own_grid_guess", T, true},     {"geo_ip", T, false},            {"rx_start", M, true},
    {"rx_stop", M, true},            {"rx_status", M, true},          {"rx_command", M, true},
    {"sdr_present", P, false},       {"list_heard", M, true},         {"heard_count", M, true},
    {"worked_sets", M, true},        {"export_heard_adif", M, true},  {"audio_set", M, true},
    {"audio_enable", M, true},       {"audio_stats", M, true},        {"audio_output_set", M, true},
    {"audio_rec_active", M, true},   {"audio_rec_stop", M, true},     {"ftx_wave", M, false},
    {"tx_counters", M, false},       {"voice_start", M, true},        {"voice_stop", M, true},
    {"mic_devices", M, false},       {"mic_record_start", M, true},   {"mic_record_stop", M, true},
    {"mux_av", M, false},            {"rig_audio_inputs", M, false},  {"rig_ports", M, false},
    {"rig_probe", P, false},         {"kiwi_list", P, false},         {"kiwi_list_limited", P, false},
    {"kiwi_info", T, false},         {"rx_measure", P, false},        {"dx_start", M, true},
    {"dx_stop", M, true},            {"dx_running", M, true},         {"pota_spots", T, true},
    {"logup_run", T, true},          {"qsl_sync", T, true},           {"online_lookup", T, true},
    {"sat_now", P, false},           {"sat_track", P, false},         {"sat_passes", P, false},
    {"sat_sky", P, false},           {"sat_refresh", T, false},       {"site_get", T, true},
    {"site_post", T, true},          {"site_upload", T, true},        {"diag_send", T, true},
    {"cloud_backup_now", T, true},   {"cloud_info", T, true},         {"cloud_restore", T, true},
    {"cloud_link", T, true},         {"cloud_code", T, true},         {"update_check", T, false},
    {"update_install", T, false},    {"remote_info", M, false},       {"remote_push", M, false},
    {"remote_pairing", M, false},    {"remote_lan", M, true},         {"remote_forget", M, false},
};

static_assert(sizeof(kTable) / sizeof(kTable[0]) == 90);

}  // namespace

void install_command_table(Dispatcher& d) {
  for (const auto& r : kTable) d.define(r.name, r.runs, r.state);
  commands::install_core(d);
  commands::install_files(d);
  commands::install_testhook(d);
  commands::install_settings(d);
  commands::install_recording(d);
  commands::install_audio(d);
  commands::install_logbook(d);
  commands::install_positions(d);
  commands::install_heard(d);
  commands::install_receiver(d);
  commands::install_sats(d);
  commands::install_rig(d);
  commands::install_services(d);
  commands::install_cloud(d);
  commands::install_site(d);
  commands::install_spots(d);
  commands::install_transmit(d);
  commands::install_remote(d);
}

}  // namespace quorin
