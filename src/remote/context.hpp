#pragma once
// What remote access is handed of the program.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "logbook/db.hpp"
#include "receiver/receiver.hpp"

namespace quorin::remote {

struct RemoteContext {
  // Both outlive every thread of remote access (its owner stops them first).
  core::Guarded<logbook::Db>* db = nullptr;
  // The logbook's file: a phone's log search reads it over a connection of
  // its own, so a long search never holds `db`. Empty: searches use `db`.
  std::filesystem::path logbook_file;
  core::Guarded<receiver::ReceiverState>* rx = nullptr;
  // Events to the window ("remote:phone", "remote:cmd"); may be empty.
  core::EventEmitter emit;
  // Builds and sends the diagnostics report with the given reason; the
  // error's text, or none. Runs on a background task.
  std::function<std::optional<std::string>(std::string_view reason)> diag_report;
  // Runs work in the background; empty: on the calling thread.
  std::function<void(std::function<void()>)> spawn;
  std::stop_token stop;

  void send(std::string_view name, const Json& payload) const {
    if (emit) emit(name, payload);
  }
};

}  // namespace quorin::remote
