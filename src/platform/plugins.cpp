/*
 * Gatekeeps and answers the page's "plugin:NAME|COMMAND" calls. Plugins::call first wraps the
 * responder so it fires once, then refuses any key not in the sorted grant table. It splits the
 * remaining key and routes it: event commands go to the calling page's EventListeners, and path
 * join and resolve_directory are answered here from environment variables. Dialog and window
 * commands go to the injected providers, and three app queries come from core::env constants.
 * Anything left, and any exception thrown while routing, becomes a failure answer; the directory
 * helpers make private 0700 folders on demand and throw core::Error when none is usable.
 */
#include "platform/plugins.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "core/env.hpp"
#include "core/error.hpp"

namespace quorin::platform {
namespace {

// The grants of the window "main": fixed when the program is built.
constexpr std::array<std::string_view, 103> kAllowed = {
    // app (8)
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    // dialog (3)
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // event (4)
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path (8)
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // process (2)
    "plugin:process|exit",
    "plugin:process|restart",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater (4)
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview (4)
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (30)
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_position",
    "plugin:window|set_size",
    "plugin:window|theme",
    "plugin:window|title",
};
// The declared size must match the entries. Too many fail to compile; too few leave empty views at
// the end, which sort before every key and so also fail this assertion. A new key must go in its
// sorted place.
static_assert(std::is_sorted(kAllowed.begin(), kAllowed.end()), "the grant table is searched by bisection");

// An empty optional with static lifetime, handed to Args because plugin calls never receive the
// page's raw bytes.
const std::optional<core::Bytes> kNoBytes;

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// One fixed 1920x1080 monitor at the origin with scale 1, whose work area is the whole screen; the
// same object answers all three single-monitor queries and fills available_monitors.
Json monitor_json() {
  return Json{{"name", "default"},
              {"size", size_json(1920, 1080)},
              {"position", position_json(0, 0)},
              {"workArea", Json{{"position", position_json(0, 0)}, {"size", size_json(1920, 1080)}}},
              {"scaleFactor", 1}};
}

// A folder given by an environment variable, when it is set to an absolute path.
std::optional<std::string> abs_var(const char* name) {
  auto v = core::env::var(name);
  // An empty or relative value counts as unset, so xdg falls back under HOME:
  // XDG_CACHE_HOME="cache" yields HOME + "/.cache".
  if (v && !v->empty() && v->front() == '/') return v;
  return std::nullopt;
}

std::string home() {
  auto h = core::env::var("HOME");
  // HOME unset or empty throws, since every fallback in xdg and directory code 21 are built on it.
  if (!h || h->empty()) throw core::Error("the home folder cannot be determined: HOME is not set");
  return *h;
}

// An absolute variable wins; otherwise HOME plus the relative name, so with HOME=/home/u and
// XDG_DOWNLOAD_DIR unset the result is "/home/u/Downloads".
std::string xdg(const char* var, std::string_view under_home) {
  if (auto v = abs_var(var)) return *v;
  return home() + "/" + std::string(under_home);
}

// Providers answer from wherever they like; this keeps "exactly once" even
// when one of them answers and then throws.
Responder once(Responder r) {
  // The flag is shared by every copy of the returned callable, so copies handed to several places
  // still answer once between them; exchange makes the test-and-set atomic across threads.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, r = std::move(r)](Answer a) {
    // Later answers are silently dropped, including a catch block's failure after a provider had
    // already answered.
    if (!done->exchange(true)) r(std::move(a));
  };
}

}  // namespace

std::span<const std::string_view> allowed_plugin_commands() { return kAllowed; }

// Bisection relies on the static_assert above. The match is exact and case-sensitive, so any other
// key is refused, including one without the "plugin:" prefix or the bar.
bool plugin_allowed(std::string_view key) { return std::binary_search(kAllowed.begin(), kAllowed.end(), key); }

// Without a window the three dialog calls fail at once with kRefusal and never block.
void PageDialogs::open(const Json&, Responder r) { r(Answer::failure(kRefusal)); }
void PageDialogs::save(const Json&, Responder r) { r(Answer::failure(kRefusal)); }
void PageDialogs::message(const Json&, Responder r) { r(Answer::failure(kRefusal)); }

// Each of the 30 granted window commands has an answer here, so nullopt comes only for a name
// outside the grants. Getters describe a fixed 1440x900 window at the origin with a dark theme;
// setters and toggles answer null and change nothing.
std::optional<Json> DefaultWindow::answer(std::string_view c) {
  if (c == "inner_size" || c == "outer_size") return size_json(1440, 900);
  if (c == "inner_position" || c == "outer_position" || c == "cursor_position") return position_json(0, 0);
  if (c == "scale_factor") return 1;
  if (c == "title") return "Kestrelon";
  if (c == "theme") return "dark";
  if (c == "get_all_windows") return Json::array({"main"});
  if (c == "available_monitors") return Json::array({monitor_json()});
  if (c == "current_monitor" || c == "primary_monitor" || c == "monitor_from_point") return monitor_json();
  static constexpr std::string_view kTrue[] = {"is_closable",  "is_decorated",   "is_enabled",     "is_focused",
                                               "is_maximizable", "is_minimizable", "is_resizable", "is_visible"};
  static constexpr std::string_view kFalse[] = {"is_always_on_top", "is_fullscreen", "is_maximized", "is_minimized"};
  static constexpr std::string_view kNull[] = {"activity_name", "scene_identifier", "internal_toggle_maximize",
                                               "set_position", "set_size"};
  for (auto n : kTrue)
    if (c == n) return true;
  for (auto n : kFalse)
    if (c == n) return false;
  for (auto n : kNull)
    if (c == n) return nullptr;
  return std::nullopt;
}

// For granted commands the failure branch is never reached, since answer covers all of them.
void DefaultWindow::call(std::string_view command, const Json&, Responder r) {
  auto a = answer(command);
  if (a) r(Answer::success(std::move(*a)));
  else r(Answer::failure("plugin:window|" + std::string(command) + " is not built yet"));
}

// Ids start at 1 and are never reused by one object, even after clear. Listening twice to one
// event gives two ids and a count of 2, and the event stays wanted until both are unlistened.
uint64_t EventListeners::listen(const std::string& event) {
  std::lock_guard g(mu_);
  uint64_t id = next_id_++;
  ids_.emplace(id, event);
  ++counts_[event];
  return id;
}

// An unknown or repeated id changes nothing and returns false, so a count never goes below zero.
bool EventListeners::unlisten(uint64_t id) {
  std::lock_guard g(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  auto c = counts_.find(it->second);
  if (c != counts_.end() && --c->second == 0) counts_.erase(c);
  ids_.erase(it);
  return true;
}

// counts_ is ordered with std::less<>, so a string_view is looked up without building a
// std::string.
bool EventListeners::wants(std::string_view event) const {
  std::lock_guard g(mu_);
  return counts_.find(event) != counts_.end();
}

// next_id_ is kept, so ids handed out before the clear stay unknown afterwards.
void EventListeners::clear() {
  std::lock_guard g(mu_);
  ids_.clear();
  counts_.clear();
}

// Codes 0, 11, 19, 20 and any code not listed fall through to the throw. So does 22 when
// XDG_RUNTIME_DIR is unset or relative, since it alone has no HOME fallback. Codes 4 and 5 share
// one folder, as do 14 and 15.
std::string resolve_directory(int64_t code) {
  switch (code) {
    case 1: return xdg("XDG_MUSIC_DIR", "Music");
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return xdg("XDG_DOCUMENTS_DIR", "Documents");
    case 7: return xdg("XDG_DOWNLOAD_DIR", "Downloads");
    case 8: return xdg("XDG_PICTURES_DIR", "Pictures");
    case 9: return xdg("XDG_PUBLICSHARE_DIR", "Public");
    case 10: return xdg("XDG_VIDEOS_DIR", "Videos");
    // Code 12 may create a folder and may throw; see own_temp_dir.
    case 12: return own_temp_dir();
    // Codes 13 and 16 append the identifier to the config and cache bases; those folders are not
    // created here.
    case 13: return xdg("XDG_CONFIG_HOME", ".config") + "/" + core::env::kIdentifier;
    case 14:
    case 15: return core::env::app_data_dir().string();
    case 16: return xdg("XDG_CACHE_HOME", ".cache") + "/" + core::env::kIdentifier;
    case 17: return core::env::app_log_dir().string();
    case 18: return xdg("XDG_DESKTOP_DIR", "Desktop");
    case 21: return home();
    case 22:
      if (auto v = abs_var("XDG_RUNTIME_DIR")) return *v;
      break;
    case 23: return xdg("XDG_TEMPLATES_DIR", "Templates");
    default: break;
  }
  throw core::Error("unknown directory");
}

namespace {

// Ours alone: created 0700 when missing; a link, another user's folder or
// anything but a folder is refused, so no one can plant a file we write
// through or read back.
std::optional<std::string> private_dir(const std::string& path, std::string& why) {
  // Creating first means a missing folder is made with 0700. EEXIST is accepted because the checks
  // below decide whether an existing entry may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st{};
  // lstat, not stat, so a symbolic link at the path is seen as a link and refused rather than
  // followed.
  if (::lstat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) why = path + " is a link";
  else if (!S_ISDIR(st.st_mode)) why = path + " is not a folder";
  else if (st.st_uid != ::geteuid()) why = path + " belongs to another user";
  // `why` must be empty on entry, or a usable folder is rejected here; both callers pass a fresh
  // string.
  if (!why.empty()) return std::nullopt;
  // Any other mode is reset, including extra bits such as setuid or sticky that the 07777 mask
  // keeps in the test. An existing 0755 folder becomes 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return path;
}

}  // namespace

// Two attempts in order: the program's folder under XDG_RUNTIME_DIR, then "tmp" in the data
// folder. Each attempt keeps its failure reason for the final error.
std::string own_temp_dir() {
  std::string why;
  if (auto run = abs_var("XDG_RUNTIME_DIR")) {
    if (auto d = private_dir(*run + "/kestrelon", why)) return *d;
  }
  const auto data = core::env::data_dir();
  std::error_code ec;
  // The error is ignored: if the data folder still does not exist, mkdir in private_dir fails and
  // reports the reason.
  std::filesystem::create_directories(data, ec);
  std::string why_data;
  if (auto d = private_dir((data / "tmp").string(), why_data)) return *d;
  // When XDG_RUNTIME_DIR was unset or relative, `why` is empty and only the data folder's reason
  // is shown; otherwise both are joined with "; ".
  throw core::Error("no private temporary folder: " + (why.empty() ? why_data : why + "; " + why_data));
}

std::string join_paths(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // An absolute part, or the first non-empty part, replaces everything so far. {"a", "b/", "/c",
    // "d"} goes "a", "a/b/", "/c", then "/c/d". "." and ".." are kept as they are.
    if (p.front() == '/' || out.empty()) out = p;
    else if (out.back() == '/') out += p;
    else out += "/" + p;
  }
  return out;
}

// A null provider is replaced by the default, so dialogs_ and window_ are never null.
Plugins::Plugins(std::shared_ptr<DialogProvider> dialogs, std::shared_ptr<WindowProvider> window)
    : dialogs_(dialogs ? std::move(dialogs) : std::make_shared<PageDialogs>()),
      window_(window ? std::move(window) : std::make_shared<DefaultWindow>()) {}

void Plugins::call(const std::string& cmd, const Json& args, PluginPage& page, Responder respond) const {
  // Wrapped first so the catch blocks below can answer without risking a second answer.
  Responder r = once(std::move(respond));
  if (!plugin_allowed(cmd)) {
    r(Answer::failure("plugin command not allowed: " + cmd));
    return;
  }
  // Every granted key starts with the prefix and has one bar, so after plugin_allowed both parts
  // are found: "plugin:window|title" gives plugin "window" and command "title".
  std::string_view rest = std::string_view(cmd).substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = rest.substr(bar + 1);
  try {
    // req throws core::Error for a missing or mistyped field; the first catch turns it into a
    // failure carrying that text.
    Args a(cmd, args, kNoBytes);
    if (plugin == "event") {
      if (command == "listen") {
        auto event = a.req<std::string>("event");
        // An empty event name is refused.
        if (event.empty()) throw core::Error("event name must not be empty");
        r(Answer::success(page.listeners().listen(event)));
      } else if (command == "unlisten") {
        // The event field must be present but is not used; the answer is null whether or not the
        // id was known.
        a.req<std::string>("event");
        page.listeners().unlisten(a.req<uint64_t>("eventId"));
        r(Answer::success(nullptr));
      } else {  // emit, emit_to: the page's own listeners hear it
        auto event = a.req<std::string>("event");
        // echo skips the listener check, and a missing payload becomes null. Both emit and emit_to
        // land here, so emit_to's target is not consulted.
        page.echo(event, a.opt<Json>("payload").value_or(nullptr));
        r(Answer::success(nullptr));
      }
      return;
    }
    if (plugin == "path" && command == "resolve_directory") {
      r(Answer::success(resolve_directory(a.req<int64_t>("directory"))));
      return;
    }
    if (plugin == "path" && command == "join") {
      r(Answer::success(join_paths(a.req<std::vector<std::string>>("paths"))));
      return;
    }
    if (plugin == "dialog") {
      // Args go to the provider exactly as the page sent them. Any dialog command other than open
      // and save is treated as message, which matches the three granted; the provider may answer
      // later from another thread.
      if (command == "open") dialogs_->open(args, r);
      else if (command == "save") dialogs_->save(args, r);
      else dialogs_->message(args, r);
      return;
    }
    if (plugin == "window") {
      window_->call(command, args, r);
      return;
    }
    if (plugin == "app") {
      // Only these three app commands are answered; the other granted app commands, and every
      // plugin not handled above, fall through to "not built yet".
      if (command == "version") return r(Answer::success(core::env::kVersion));
      if (command == "name") return r(Answer::success(core::env::kProductName));
      if (command == "identifier") return r(Answer::success(core::env::kIdentifier));
    }
    r(Answer::failure(cmd + " is not built yet"));
  } catch (const core::Error& e) {
    r(Answer::failure(e.what()));
  } catch (const std::exception& e) {
    r(Answer::failure(std::string("internal error: ") + e.what()));
  }
}

}  // namespace quorin::platform
