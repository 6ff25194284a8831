#pragma once
// Command glue: reads JSON arguments, calls the subsystems, writes answers.
#include "app/dispatcher.hpp"

namespace quorin::commands {

void install_core(Dispatcher& d);      // app_info, diag_last_error, ui_log
void install_files(Dispatcher& d);     // file and link commands
void install_testhook(Dispatcher& d);  // test_report
void install_settings(Dispatcher& d);  // get_settings, save_settings

}  // namespace quorin::commands
