#include "app/info.hpp"

#include <fstream>

#include "core/env.hpp"
#include "core/unicode.hpp"
#include "site/diag.hpp"

namespace quorin::info {

std::string os_version(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return core::text::sanitize_utf8(core::text::trim(v));
  }
  return {};
}

Json app_info() {
  Json j = Json::object();
  j["version"] = std::string(core::env::kVersion) + " (" + core::env::kBuildStamp + ")";
  j["app_version"] = core::env::kVersion;
  j["build"] = core::env::kBuildStamp;
  j["os"] = "linux";
  j["arch"] = core::env::arch();
  j["os_version"] = os_version();
  j["test"] = core::env::var("QUORIN_TEST_PORT") ? "1" : "";
  return j;
}

core::Guarded<std::string>& last_diag_error() { return site::last_diag_error(); }

std::string ui_log_message(std::string_view msg) {
  std::string out = "ui: ";
  for (char c : core::text::sanitize_utf8(msg)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace quorin::info
