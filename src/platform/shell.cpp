#include "platform/shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "app/lib.hpp"
#include "core/log.hpp"
#include "app/state.hpp"
#include "app/testhook.hpp"
#include "platform/context.hpp"
#include "platform/instance.hpp"
#include "platform/plugins.hpp"
#include "platform/server.hpp"
#include "platform/sound_portaudio.hpp"
#include "platform/window.hpp"

namespace quorin::platform {
namespace {

constexpr const char* kTarget = "quorin_lib::shell";
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The page's port of the last start, kept so the page's origin (and what the
// page keeps under it) stays the same from one start to the next.
constexpr const char* kPortFile = "page-port";

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  // The first signal asks for an orderly exit; a second one ends the process
  // at once by the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : kStopSignals) sigaction(s, &dfl, nullptr);
  char c = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
}

struct Options {
  bool serve = false;
  std::optional<uint16_t> port;
};

std::optional<uint16_t> remembered_port(const std::filesystem::path& file) {
  try {
    std::string text = core::files::read_regular_file(file.string(), 64);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto p = core::text::parse_port(text);
    if (p && *p != 0) return p;
  } catch (const core::Error&) {
  }
  return std::nullopt;
}

void remember_port(const std::filesystem::path& file, uint16_t port) {
  std::string text = std::to_string(port) + "\n";
  try {
    core::files::write_file_atomic(file.string(), text.data(), text.size());
  } catch (const core::Error& e) {
    core::log::warn(kTarget, "cannot keep the page's port in {}: {}", core::log::quoted(file), e.what());
  }
}

// A file of the data folder stays the user's alone, whatever mode it had
// before (remember_port only writes when the port changed).
void keep_private(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat sb {};
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
}

// The second start's message box, in the language the user reads.
void say_already_running(const std::filesystem::path& dir) {
  if (second_start_language(dir) == "ru")
    show_message("Kestrelon уже запущен",
                 "Эту папку данных использует другой Kestrelon. Перейдите в его окно или закройте его перед новым запуском.");
  else
    show_message(kAlreadyRunning,
                 "Another Kestrelon uses this data folder. Use its window, or end it before starting again.");
}

// A second start on a folder in use: say so, name the running page, touch
// nothing. The first one may still be starting, so its address is waited for.
int already_running(const std::filesystem::path& dir, bool serve, bool windowed) {
  std::cerr << kAlreadyRunning << "\n";
  if (serve || !windowed) {
    std::optional<std::string> address;
    for (int i = 0; i < 100 && !(address = InstanceLock::running_address(dir)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (address) std::cout << "Kestrelon page: " << *address << std::endl;
  } else {
    say_already_running(dir);
  }
  return 1;
}

void usage() {
  std::cout << "usage: kestrelon [--serve] [--port N]\n"
               "  --serve    open no window; print the page's address for a browser\n"
               "  --port N   serve the page on 127.0.0.1:N (default: a free port)\n";
}

std::optional<Options> parse(int argc, char** argv, int& exit_code) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      auto p = core::text::parse_port(argv[++i]);
      if (!p) {
        std::cerr << "kestrelon: --port needs a number from 0 to 65535\n";
        exit_code = 2;
        return std::nullopt;
      }
      o.port = *p;
    } else if (a == "--version") {
      std::cout << "Kestrelon 0.4.8 (2026-10-23 05:11)\n";
      exit_code = 0;
      return std::nullopt;
    } else if (a == "--help" || a == "-h") {
      usage();
      exit_code = 0;
      return std::nullopt;
    } else {
      std::cerr << "kestrelon: unknown argument " << a << "\n";
      usage();
      exit_code = 2;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int run(int argc, char** argv) {
  int code = 0;
  auto opts = parse(argc, argv, code);
  if (!opts) return code;

  // Every file and folder the program makes is the user's alone: the
  // logbook's -wal and -shm, the log folder, exports, recordings.
  ::umask(077);

  // Libraries start threads of their own before main(), so blocking the
  // signals is not enough: a handler hands them to one thread through a pipe.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::perror("kestrelon: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const AppContext ctx = make_context_on_big_stack();
  bool windowed = !opts->serve && have_display() && init_window_system();

  // One program per data folder: a second one would write the same logbook
  // and take over its page's port.
  std::optional<InstanceLock> lock;
  try {
    const std::filesystem::path dir = core::env::data_dir();
    core::env::make_private_dir(dir);
    switch (InstanceLock::take(dir, lock)) {
      case InstanceLock::Outcome::HeldElsewhere:
        return already_running(dir, opts->serve, windowed);
      case InstanceLock::Outcome::Unsupported:
        std::fprintf(stderr, "Kestrelon: the data folder's file system cannot lock files; run only one Kestrelon on it\n");
        break;
      case InstanceLock::Outcome::Taken:
        break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kestrelon: start-up failed: %s\n", e.what());
    return 1;
  }

  audio::install_sound_host(portaudio_host());
  App app;
  try {
    setup_app(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kestrelon: start-up failed: %s\n", e.what());
    core::log::error("quorin_lib", "start-up failed: {}", e.what());
    return 1;
  }

  ServerOptions so;
  if (windowed) {
    so.dialogs = window_dialogs();
    so.window = window_commands();
    app.set_window_host(window_host());
  }
  // --port wins; else the port of the last start when it is free, else a
  // fresh one, remembered for the next start.
  const std::filesystem::path port_file = core::env::data_dir() / kPortFile;
  const std::optional<uint16_t> last = opts->port ? std::nullopt : remembered_port(port_file);
  so.port = opts->port.value_or(last.value_or(0));
  std::optional<PageServer> server(std::in_place, app, so);
  try {
    try {
      server->start();
    } catch (const core::Error& e) {
      if (!last) throw;
      core::log::info(kTarget, "the page's last port {} is taken ({}); taking another", *last, e.what());
      so.port = 0;
      server.emplace(app, so);
      server->start();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kestrelon: cannot serve the page: %s\n", e.what());
    return 1;
  }
  if (!opts->port && server->port() != last) remember_port(port_file, server->port());
  keep_private(port_file);
  if (lock) lock->note_address(server->address());
  core::log::info(kTarget, "page served on 127.0.0.1:{}", server->port());

  std::promise<void> stop;
  auto stopped = stop.get_future();
  std::thread([&stop, windowed] {
    char sig = 0;
    while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    if (windowed) quit_window();
    stop.set_value();
  }).detach();

  if (windowed) {
    run_window(server->address(), ctx.window);
  } else {
    std::cout << "Kestrelon page: " << server->address() << std::endl;
    stopped.wait();
  }

  core::log::info("quorin_lib", "exiting");
  // A running import gives up at its next record, so the command queue
  // ends within moments instead of when the import would have.
  app.request_exit();
  on_exit(app);
  server->stop();
  app.shutdown();
  return 0;
}

}  // namespace quorin::platform
