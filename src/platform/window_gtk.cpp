// The window "main" on GTK 3 with WebKitGTK 4.1. Everything GTK runs on the
// thread that called run_window(); other threads reach it through
// g_main_context_invoke.
#include "platform/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/plugins.hpp"
#include "platform/window_state.hpp"

namespace quorin::platform {
namespace {

constexpr const char* kTarget = "quorin_lib::shell";

GtkWidget* g_window = nullptr;
SaveThrottle g_throttle;
WindowState g_state;
std::atomic<bool> g_quit{false};

// "scheme://host:port" of an address.
std::string origin_of(const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  return uri.substr(0, uri.find('/', scheme + 3));
}

void on_gtk(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer d) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(d);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      p);
}

void save_now() {
  if (!g_window) return;
  GtkWindow* w = GTK_WINDOW(g_window);
  if (!g_state.maximized && !g_state.fullscreen) {
    gtk_window_get_size(w, &g_state.width, &g_state.height);
    gtk_window_get_position(w, &g_state.x, &g_state.y);
    g_state.has_position = true;
  }
  g_state.visible = gtk_widget_get_visible(g_window);
  g_state.decorated = gtk_window_get_decorated(w);
  save_window_state(window_state_file(), g_state);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer) {
  static int last_w = -1, last_h = -1;
  bool resized = ev->width != last_w || ev->height != last_h;
  last_w = ev->width;
  last_h = ev->height;
  if (g_throttle.should_save(resized ? SaveThrottle::Event::Resize : SaveThrottle::Event::Move)) save_now();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer) {
  g_state.maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  g_state.fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (g_throttle.should_save(SaveThrottle::Event::CloseRequest)) save_now();
  return FALSE;
}

GtkFileChooserAction action_for(bool save) { return save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN; }

void run_chooser(bool save, Json args, Responder r) {
  on_gtk([save, args = std::move(args), r = std::move(r)] {
    const Json opts = args.value("options", Json::object());
    std::string title = opts.value("title", save ? std::string("Save") : std::string("Open"));
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), g_window ? GTK_WINDOW(g_window) : nullptr,
                                                          action_for(save), nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    bool multiple = !save && opts.value("multiple", false);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
      std::string p = opts["defaultPath"];
      if (save) {
        gchar* dir = g_path_get_dirname(p.c_str());
        gchar* base = g_path_get_basename(p.c_str());
        if (g_path_is_absolute(p.c_str())) gtk_file_chooser_set_current_folder(fc, dir);
        gtk_file_chooser_set_current_name(fc, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (const auto& f : opts["filters"]) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.value("name", std::string("")).c_str());
        for (const auto& e : f.value("extensions", Json::array()))
          if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(fc, ff);
      }
    }
    gint res = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
    Json out = nullptr;
    if (res == GTK_RESPONSE_ACCEPT) {
      if (multiple) {
        out = Json::array();
        GSList* list = gtk_file_chooser_get_filenames(fc);
        for (GSList* l = list; l; l = l->next) {
          out.push_back(static_cast<char*>(l->data));
          g_free(l->data);
        }
        g_slist_free(list);
      } else if (gchar* name = gtk_file_chooser_get_filename(fc)) {
        out = name;
        g_free(name);
      }
    }
    g_object_unref(d);
    r(Answer::success(out));
  });
}

class GtkDialogs : public DialogProvider {
 public:
  void open(const Json& args, Responder r) override { run_chooser(false, args, std::move(r)); }
  void save(const Json& args, Responder r) override { run_chooser(true, args, std::move(r)); }
  void message(const Json& args, Responder r) override {
    on_gtk([args, r = std::move(r)] {
      std::string text = args.value("message", std::string(""));
      std::string title = args.value("title", std::string("Kestrelon"));
      std::string buttons = args.contains("buttons") && args["buttons"].is_string() ? args["buttons"].get<std::string>() : "Ok";
      GtkButtonsType bt = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
      std::string kind = args.value("kind", std::string("info"));
      GtkMessageType mt = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
      GtkWidget* d = gtk_message_dialog_new(g_window ? GTK_WINDOW(g_window) : nullptr, GTK_DIALOG_MODAL, mt, bt, "%s",
                                            text.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gint res = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      r(Answer::success(res == GTK_RESPONSE_OK || res == GTK_RESPONSE_YES));
    });
  }
};

class GtkWindowCommands : public WindowProvider {
 public:
  void call(std::string_view command, const Json& args, Responder r) override {
    on_gtk([cmd = std::string(command), args, r = std::move(r)] {
      if (!g_window) {
        auto a = DefaultWindow::answer(cmd);
        r(a ? Answer::success(*a) : Answer::failure("unknown window command " + cmd));
        return;
      }
      GtkWindow* w = GTK_WINDOW(g_window);
      int scale = gtk_widget_get_scale_factor(g_window);
      auto size_of = [&](const Json& v) -> std::pair<int, int> {
        const Json& s = v.contains("value") ? v["value"] : v;
        const Json& inner = s.contains("Logical") ? s["Logical"] : s.contains("Physical") ? s["Physical"] : s;
        return {inner.value("width", inner.value("x", 0)), inner.value("height", inner.value("y", 0))};
      };
      if (cmd == "set_size") {
        auto [wd, ht] = size_of(args);
        if (wd > 0 && ht > 0) gtk_window_resize(w, wd, ht);
        r(Answer::success(nullptr));
      } else if (cmd == "set_position") {
        auto [x, y] = size_of(args);
        gtk_window_move(w, x, y);
        r(Answer::success(nullptr));
      } else if (cmd == "inner_size" || cmd == "outer_size") {
        int wd, ht;
        gtk_window_get_size(w, &wd, &ht);
        r(Answer::success(Json{{"width", wd * scale}, {"height", ht * scale}}));
      } else if (cmd == "inner_position" || cmd == "outer_position") {
        int x, y;
        gtk_window_get_position(w, &x, &y);
        r(Answer::success(Json{{"x", x * scale}, {"y", y * scale}}));
      } else if (cmd == "scale_factor") {
        r(Answer::success(scale));
      } else if (cmd == "title") {
        r(Answer::success(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
      } else if (cmd == "is_maximized") {
        r(Answer::success(g_state.maximized));
      } else if (cmd == "is_fullscreen") {
        r(Answer::success(g_state.fullscreen));
      } else if (cmd == "is_visible") {
        r(Answer::success(static_cast<bool>(gtk_widget_get_visible(g_window))));
      } else if (cmd == "is_focused") {
        r(Answer::success(static_cast<bool>(gtk_window_is_active(w))));
      } else {
        auto a = DefaultWindow::answer(cmd);
        r(a ? Answer::success(*a) : Answer::failure("unknown window command " + cmd));
      }
    });
  }
};

// Runs fn on the GTK thread and waits for its answer.
template <class T>
T on_gtk_wait(std::function<T()> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  on_gtk([p, fn = std::move(fn)] {
    try {
      p->set_value(fn());
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw core::Error("the window does not answer");
  return f.get();
}

class GtkWindowHost : public WindowHost {
 public:
  ScreenRect frame() override {
    return on_gtk_wait<ScreenRect>([] {
      if (!g_window || !gtk_widget_get_window(g_window)) throw core::Error("the window is not shown");
      GdkRectangle r{};
      gdk_window_get_frame_extents(gtk_widget_get_window(g_window), &r);
      int scale = gtk_widget_get_scale_factor(g_window);
      return ScreenRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    });
  }
  std::vector<ScreenRect> monitors() override {
    return on_gtk_wait<std::vector<ScreenRect>>([] {
      std::vector<ScreenRect> out;
      GdkDisplay* d = gdk_display_get_default();
      if (!d) throw core::Error("no display");
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        int sc = gdk_monitor_get_scale_factor(m);
        out.push_back({g.x * sc, g.y * sc, g.width * sc, g.height * sc});
      }
      return out;
    });
  }
  std::string display() override {
    return on_gtk_wait<std::string>([] {
      GdkDisplay* d = gdk_display_get_default();
      return std::string(d ? gdk_display_get_name(d) : ":0");
    });
  }
};

}  // namespace

std::shared_ptr<WindowHost> window_host() { return std::make_shared<GtkWindowHost>(); }

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

bool init_window_system() { return gtk_init_check(nullptr, nullptr); }

std::shared_ptr<DialogProvider> window_dialogs() { return std::make_shared<GtkDialogs>(); }
std::shared_ptr<WindowProvider> window_commands() { return std::make_shared<GtkWindowCommands>(); }

void run_window(const std::string& url, const WindowConfig& cfg) {
  // Dark, whatever the desktop's theme.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", cfg.dark ? TRUE : FALSE, nullptr);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(g_window);
  gtk_window_set_title(w, cfg.title.c_str());
  gtk_widget_set_name(g_window, cfg.label.c_str());
  GdkGeometry geo{};
  geo.min_width = cfg.min_width;
  geo.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
  g_state.width = cfg.width;
  g_state.height = cfg.height;
  if (auto saved = load_window_state(window_state_file())) g_state = *saved;
  gtk_window_set_default_size(w, g_state.width, g_state.height);
  if (g_state.has_position) gtk_window_move(w, g_state.x, g_state.y);
  if (g_state.maximized) gtk_window_maximize(w);
  if (g_state.fullscreen) gtk_window_fullscreen(w);

  // The engine's default keeps an audio context suspended until a click, and
  // its resume never settles: the receiver's audio in the page would stay mute.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
  g_object_unref(policies);
  GdkRGBA bg{0.06, 0.067, 0.082, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(view));

  g_signal_connect(g_window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(g_window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  // WebKitGTK denies a position request nobody answers; the window grants it
  // to its own page only (the position service itself is GeoClue's).
  static std::string own_origin;
  own_origin = origin_of(url);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* req, gpointer) -> gboolean {
                     const char* uri = webkit_web_view_get_uri(v);
                     bool own = uri && origin_of(uri) == own_origin;
                     if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(req) && own) webkit_permission_request_allow(req);
                     else webkit_permission_request_deny(req);
                     return TRUE;
                   }),
                   nullptr);

  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(g_window);
  core::log::info(kTarget, "window {} opened", core::log::quoted(std::string_view(cfg.label)));
  if (!g_quit) gtk_main();
}

void show_message(const std::string& title, const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Kestrelon");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

void quit_window() {
  g_quit = true;
  on_gtk([] {
    if (g_window) {
      // Ending the program counts as closing the window.
      if (g_throttle.should_save(SaveThrottle::Event::CloseRequest)) save_now();
      gtk_widget_destroy(g_window);
    }
    else gtk_main_quit();
  });
}

}  // namespace quorin::platform
