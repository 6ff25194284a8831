/*
 * Builds the spot-report settings from the settings table, each key read through read_or_empty, so
 * a missing key or a core::Error gives an empty text.
 */
#include "spots/psk_settings.hpp"

#include "core/unicode.hpp"

namespace quorin::spots {

namespace {

std::string read_or_empty(logbook::Db& db, const char* key) {
  try {
    return logbook::get_setting(db, key).value_or("");
  } catch (const core::Error&) {
    return {};
  }
}

}  // namespace

PskReporterSettings psk_settings_from_db(logbook::Db& db) {
  PskReporterSettings s;
  s.enabled = read_or_empty(db, "psk_upload") == "1";
  s.call = core::text::to_upper(read_or_empty(db, "my_call"));
  s.grid = core::text::to_upper(read_or_empty(db, "my_grid"));
  s.antenna = read_or_empty(db, "my_antenna");
  return s;
}

}  // namespace quorin::spots
