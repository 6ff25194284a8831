#pragma once
// The shell's plugin commands as the page calls them ("plugin:NAME|COMMAND"):
// which of them the page may call, the ones this layer answers itself (events,
// paths) and the interfaces through which the window answers the others.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::platform {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The keys the page of "main" may call, in sorted order.
std::span<const std::string_view> allowed_plugin_commands();
bool plugin_allowed(std::string_view key);

// File choosers and message boxes. Each call answers exactly once, from any
// thread, possibly much later; none may block the caller.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // args as the page sent them ({options: {...}} for open and save).
  virtual void open(const Json& args, Responder r) = 0;
  virtual void save(const Json& args, Responder r) = 0;
  virtual void message(const Json& args, Responder r) = 0;
};

// Without a window (serve mode) the page shows its own dialogs; this error
// tells it to.
class PageDialogs : public DialogProvider {
 public:
  static constexpr const char* kRefusal = "dialogs are shown by the page";
  void open(const Json& args, Responder r) override;
  void save(const Json& args, Responder r) override;
  void message(const Json& args, Responder r) override;
};

// The granted "plugin:window|..." commands; `command` is the part after the
// bar ("inner_size"). Same answering rules as DialogProvider.
class WindowProvider {
 public:
  virtual ~WindowProvider() = default;
  virtual void call(std::string_view command, const Json& args, Responder r) = 0;
};

// Answers for a window that keeps its configured shape: what a page sees in a
// browser tab, and what a real window can fall back to for queries it does
// not track itself.
class DefaultWindow : public WindowProvider {
 public:
  void call(std::string_view command, const Json& args, Responder r) override;
  // nullopt for a name that is not a granted window command.
  static std::optional<Json> answer(std::string_view command);
};

// The event names one page connection listens to. Thread-safe: the core asks
// wants() from any thread.
class EventListeners {
 public:
  uint64_t listen(const std::string& event);
  // False when the id is unknown (already unlistened).
  bool unlisten(uint64_t id);
  bool wants(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::string> ids_;
  std::map<std::string, size_t, std::less<>> counts_;
};

// What the plugin commands need from the connection they arrived on.
class PluginPage {
 public:
  virtual ~PluginPage() = default;
  virtual EventListeners& listeners() = 0;
  // Sends an event to this page whether or not it listens (emit's echo).
  virtual void echo(const std::string& event, const Json& payload) = 0;
};

// Folder for one of the shell's base-directory codes (Desktop 18, Temp 12,
// ...); throws core::Error "unknown directory" for a code without a meaning here.
std::string resolve_directory(int64_t code);
// The temporary folder the page writes its working files to: "kestrelon" in
// XDG_RUNTIME_DIR, else "tmp" in the data folder; mode 0700, never a link.
std::string own_temp_dir();
// Joins with "/"; an absolute part starts over, empty parts are skipped.
std::string join_paths(const std::vector<std::string>& parts);

class Plugins {
 public:
  // Null providers get the defaults above.
  Plugins(std::shared_ptr<DialogProvider> dialogs, std::shared_ptr<WindowProvider> window);

  // Answers one plugin call (cmd starts with "plugin:") exactly once; refused
  // and unbuilt commands answer an error.
  void call(const std::string& cmd, const Json& args, PluginPage& page, Responder r) const;

 private:
  std::shared_ptr<DialogProvider> dialogs_;
  std::shared_ptr<WindowProvider> window_;
};

}  // namespace quorin::platform
