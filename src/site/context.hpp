#pragma once
// What the site services are handed of the program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/events.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"

namespace quorin::site {

struct SiteContext {
  core::Guarded<logbook::Db>* db = nullptr;
  // The country table for completing restored contacts; may be null.
  std::shared_ptr<const logbook::CtyTable> cty;
  // Events to the page; may be empty.
  core::EventEmitter emit;
  // The data folder (for the receiver directory cache); none when unknown.
  std::function<std::optional<std::filesystem::path>()> data_dir;

  // Set for a background task: its requests end when it is stopped.
  std::stop_token stop;

  void send(std::string_view name, const Json& payload) const {
    if (emit) emit(name, payload);
  }
};

}  // namespace quorin::site
