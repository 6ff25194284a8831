/*
 * Builds the spot-upload settings from stored settings. Upload is on only when the stored text is
 * exactly "1", and call and grid are upper-cased. A setting that is missing, or whose read throws
 * core::Error, counts as empty text.
 */
#include "logbook/psk_settings.hpp"

#include "core/unicode.hpp"

namespace quorin::logbook {

namespace {

std::string read_or_empty(Db& db, const char* key) {
  try {
    return get_setting(db, key).value_or("");
  } catch (const core::Error&) {
    return {};
  }
}

}  // namespace

spots::PskReporterSettings psk_settings_from_db(Db& db) {
  spots::PskReporterSettings s;
  s.enabled = read_or_empty(db, "psk_upload") == "1";
  s.call = core::text::to_upper(read_or_empty(db, "my_call"));
  s.grid = core::text::to_upper(read_or_empty(db, "my_grid"));
  s.antenna = read_or_empty(db, "my_antenna");
  return s;
}

}  // namespace quorin::logbook
