// The built program itself, started as a user starts it (--serve, a private
// home): what it leaves on disk, the port it keeps, and how it ends on a
// signal. The page is a plain WebSocket client on the bridge.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "fakes/ws_client.hpp"
#include "logbook/adif.hpp"
#include "logbook/db.hpp"
#include "logbook/qso_store.hpp"
#include "test_util.hpp"

extern char** environ;

using namespace quorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Appends what the pipe gives before the deadline; false at its end or on time-out.
bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// One private home for the program: data folder, log, settings.
struct Home {
  test::TempDir t;
  fs::path data() const { return t.path() / "data"; }
  fs::path share() const { return t.path() / "share"; }
  fs::path log() const { return share() / "host.brisvan.kestrelon" / "logs" / "Kestrelon.log"; }
  std::string read_log() const { return test::read_file(log()); }
};

// One run of the program in --serve mode.
class Program {
 public:
  explicit Program(const Home& h, std::vector<std::string> extra = {}, std::vector<std::string> more_env = {}) {
    std::vector<std::string> env;
    auto ours = [](std::string_view v) {
      for (const char* name : {"HOME=", "XDG_", "QUORIN_", "DISPLAY=", "WAYLAND_DISPLAY="})
        if (v.starts_with(name)) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!ours(*e)) env.emplace_back(*e);
    for (std::string v : {"HOME=" + h.t.path().string(), "XDG_DATA_HOME=" + h.share().string(),
                          "XDG_CONFIG_HOME=" + (h.t.path() / "config").string(), "QUORIN_DATA_DIR=" + h.data().string(),
                          // Every outside service is a closed port on this machine.
                          std::string("QUORIN_SITE_URL=http://127.0.0.1:9"), std::string("QUORIN_GEOIP_URLS=http://127.0.0.1:9/"),
                          std::string("QUORIN_POTA_BASE=http://127.0.0.1:9"), std::string("QUORIN_PSK_COLLECTOR=127.0.0.1:9"),
                          std::string("QUORIN_KIWI_LIST_BASE=http://127.0.0.1:9"),
                          std::string("QUORIN_OWRX_MAP_BASE=https://127.0.0.1:9")})
      env.push_back(std::move(v));
    for (auto& v : more_env) env.push_back(std::move(v));
    std::vector<std::string> argv{KESTRELON_BINARY_DIR "/kestrelon", "--serve"};
    argv.insert(argv.end(), extra.begin(), extra.end());

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    // Sound libraries write much to standard error: it is read as it comes,
    // so the program never waits on a full pipe. A child still holding the
    // pipe after the test must not hold the test up: the reader is let go.
    std::thread([err = err_, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard g(err->mu);
        err->text.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }).detach();
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // What the program printed on standard output until it closed it.
  std::string output(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(out_, out_text_, deadline)) {
    }
    return out_text_;
  }
  std::string errors() {
    std::lock_guard g(err_->mu);
    return err_->text;
  }

  // Waits for the address line; false when the program printed none.
  bool serving() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::smatch m;
    static const std::regex line(R"(Kestrelon page: http://127\.0\.0\.1:(\d+)/#k=(\w+)\n)");
    while (!std::regex_search(text, m, line)) {
      if (!read_some(out_, text, deadline)) return false;
    }
    port = static_cast<uint16_t>(std::stoi(m[1]));
    secret = m[2];
    return true;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // The wait status once the program ended within `limit`.
  std::optional<int> ended(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      else if (std::chrono::steady_clock::now() > deadline) break;
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  // A page on the bridge.
  bool connect(test::WsClient& ws) const { return ws.connect(port, "/bridge?k=" + secret) == 101; }

  uint16_t port = 0;
  std::string secret;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
  struct Errors {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Errors> err_ = std::make_shared<Errors>();
  std::optional<int> status_;
};

bool exited_cleanly(std::optional<int> st) { return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0; }

void call(test::WsClient& ws, int id, const std::string& cmd, Json args = Json::object()) {
  ws.send_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
}

std::optional<Json> answer(test::WsClient& ws, int id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!f) break;
    Json j = Json::parse(f->data, nullptr, false);
    if (j.is_object() && j.value("id", Json()) == id) return j;
  }
  return std::nullopt;
}

unsigned mode_of(const fs::path& p) {
  struct stat sb{};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 0777 : 01000;
}

logbook::Qso contact(const std::string& call, int minute) {
  logbook::Qso q;
  q.call = call;
  q.qso_date = "20250101";
  char t[8];
  std::snprintf(t, sizeof t, "%02d%02d00", minute / 60 % 24, minute % 60);
  q.time_on = t;
  q.band = "20m";
  q.mode = "FT8";
  return q;
}

size_t stored_contacts(const Home& h) {
  logbook::Db db = logbook::open_logbook(h.data() / "quorin.sqlite");
  return logbook::all_qsos_in_order(db).size();
}

}  // namespace

TEST(Program, MakesPrivateFilesAndKeepsItsPort) {
  Home h;
  uint16_t first = 0;
  {
    Program p(h);
    ASSERT_TRUE(p.serving());
    first = p.port;
    // WAL is on: the logbook is three files while the program runs.
    struct Want {
      fs::path path;
      unsigned mode;
    };
    const fs::path logs = h.log().parent_path();
    for (const Want& w : {Want{h.data(), 0700}, Want{h.data() / "quorin.sqlite", 0600},
                          Want{h.data() / "quorin.sqlite-wal", 0600}, Want{h.data() / "quorin.sqlite-shm", 0600},
                          Want{h.data() / "page-port", 0600}, Want{logs, 0700}, Want{logs.parent_path(), 0700},
                          Want{h.log(), 0600}})
      EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
    p.signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(p.ended(30s)));
  }
  EXPECT_EQ(test::read_file(h.data() / "page-port"), std::to_string(first) + "\n");
  // Loosened in between: the same port is taken again and the file closed up.
  ::chmod((h.data() / "page-port").c_str(), 0644);
  {
    Program p(h);
    ASSERT_TRUE(p.serving());
    EXPECT_EQ(p.port, first);  // the page's origin is the same as last time
    EXPECT_EQ(mode_of(h.data() / "page-port"), 0600u);
    p.signal(SIGINT);
    EXPECT_TRUE(exited_cleanly(p.ended(30s)));
  }
  // Someone else holds the port now: a fresh one, remembered in its place.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(first);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  {
    Program p(h);
    ASSERT_TRUE(p.serving());
    EXPECT_NE(p.port, first);
    EXPECT_EQ(test::read_file(h.data() / "page-port"), std::to_string(p.port) + "\n");
    p.signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(p.ended(30s)));
  }
  ::close(holder);
}

TEST(Program, ASignalDuringAnImportEndsItAndKeepsOnlyWhatWasThere) {
  Home h;
  fs::create_directories(h.data());
  {
    logbook::Db db = logbook::open_logbook(h.data() / "quorin.sqlite");
    for (int i = 0; i < 3; ++i) logbook::insert_qso(db, contact("K1AB" + std::string(1, char('A' + i)), i));
  }
  // Large enough that the import is still running when the signal comes.
  std::vector<logbook::Qso> many;
  for (int i = 0; i < 100'000; ++i) many.push_back(contact("DL" + std::to_string(i % 10) + "X" + std::to_string(i), i));
  const fs::path file = h.t.path() / "big.adi";
  test::write_file(file, logbook::write_adif_document(many, "0.4.8"));
  many.clear();

  Program p(h);
  ASSERT_TRUE(p.serving());
  test::WsClient ws;
  ASSERT_TRUE(p.connect(ws));
  call(ws, 1, "import_adif", {{"path", file.string()}});
  // The import runs beside the command thread: other commands answer at once.
  std::this_thread::sleep_for(100ms);
  call(ws, 2, "app_info");
  bool imported = false, info = false;
  for (auto end = std::chrono::steady_clock::now() + 5s; !info && std::chrono::steady_clock::now() < end;) {
    auto f = ws.next(100ms);
    Json j = f ? Json::parse(f->data, nullptr, false) : Json();
    if (!j.is_object()) continue;
    imported = imported || j.value("id", Json()) == 1;
    info = j.value("id", Json()) == 2;
  }
  ASSERT_TRUE(info) << "app_info waited for the import";
  ASSERT_FALSE(imported) << "the import was over before the signal";

  auto sent = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  auto st = p.ended(30s);
  EXPECT_TRUE(exited_cleanly(st));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  std::string log = h.read_log();
  EXPECT_NE(log.find("[INFO] exiting"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped: the program is exiting"), std::string::npos) << log;
  EXPECT_EQ(stored_contacts(h), 3u);
}

TEST(Program, ASecondSignalEndsItAtOnce) {
  Home h;
  Program p(h);
  ASSERT_TRUE(p.serving());
  // The logbook held by another writer: the program's next write waits up
  // to its busy time-out, and so does an orderly exit behind it.
  logbook::Db other = logbook::open_logbook(h.data() / "quorin.sqlite");
  logbook::exec(other, "BEGIN IMMEDIATE");
  test::WsClient ws;
  ASSERT_TRUE(p.connect(ws));
  Json qso = {{"qso_date", "20250101"}, {"time_on", "1200"}, {"call", "DL1ABC"}, {"band", "20m"}, {"mode", "FT8"}};
  call(ws, 1, "add_qso", {{"qso", qso}});
  call(ws, 2, "app_info");
  ASSERT_FALSE(answer(ws, 2, 300ms));
  p.signal(SIGTERM);
  for (int i = 0; i < 100 && h.read_log().find("[INFO] exiting") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  auto sent = std::chrono::steady_clock::now();
  p.signal(SIGINT);
  auto st = p.ended(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  logbook::exec(other, "ROLLBACK");
}

// The test's stand-in for libjack (tests/support/no_jack.c) counts client
// opens, and can hang in one as libjack does behind a lock left by a killed
// process.
TEST(Program, ListingSoundDevicesLeavesJackAndTheTerminalAlone) {
  Home h;
  const fs::path calls = h.t.path() / "jack-calls";
  test::ScopedEnv count("NO_JACK_CALLS", calls.c_str());
  Program p(h);
  ASSERT_TRUE(p.serving());
  test::WsClient ws;
  ASSERT_TRUE(p.connect(ws));
  call(ws, 1, "rig_audio_inputs");
  call(ws, 2, "rig_audio_outputs");
  for (int id : {1, 2}) {
    auto a = answer(ws, id, 20s);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->contains("ok") && (*a)["ok"].is_array()) << a->dump();
  }
  p.signal(SIGINT);
  EXPECT_TRUE(exited_cleanly(p.ended(10s)));
  EXPECT_FALSE(fs::exists(calls)) << test::read_file(calls);
  // ALSA's messages about absent cards and servers are not the user's.
  const std::string printed = p.errors();
  EXPECT_TRUE(printed.empty()) << printed.substr(0, 400);
}

TEST(Program, ASignalEndsItWhileAJackDeviceHangsInItsStart) {
  Home h;
  fs::create_directories(h.data());
  {
    logbook::Db db = logbook::open_logbook(h.data() / "quorin.sqlite");
    logbook::set_setting(db, "audio_out", "jack");
  }
  const fs::path calls = h.t.path() / "jack-calls";
  test::ScopedEnv count("NO_JACK_CALLS", calls.c_str());
  test::ScopedEnv stuck("NO_JACK_STUCK", "1");
  {
    Program p(h);
    ASSERT_TRUE(p.serving());
    // The speaker chose JACK, and its start hangs there.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(calls); }, 10s));
    test::WsClient ws;
    ASSERT_TRUE(p.connect(ws));
    call(ws, 1, "rig_audio_inputs");
    auto a = answer(ws, 1, 30s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value("err", Json()), "sound device not available") << a->dump();
    p.signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(p.ended(5s)));
  }
  {
    // A signal while a listing still waits for the stuck start.
    Program p(h);
    ASSERT_TRUE(p.serving());
    auto opens = [&] {
      const std::string t = test::read_file(calls);
      return std::count(t.begin(), t.end(), '\n');
    };
    ASSERT_TRUE(test::eventually([&] { return opens() == 2; }, 10s));
    test::WsClient ws;
    ASSERT_TRUE(p.connect(ws));
    call(ws, 1, "rig_audio_outputs");
    call(ws, 2, "app_info");
    ASSERT_FALSE(answer(ws, 2, 300ms)) << "the listing did not wait";
    const auto sent = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    EXPECT_TRUE(exited_cleanly(p.ended(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  }
  const std::string log = h.read_log();
  EXPECT_NE(log.find("audio: sound device not available"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] exiting"), std::string::npos) << log;
  // The logbook was closed: SQLite removes its write-ahead file then.
  EXPECT_FALSE(fs::exists(h.data() / "quorin.sqlite-wal"));
}

TEST(Program, ASecondStartOnTheSameFolderNamesTheFirstAndLeavesItAlone) {
  Home h;
  Program first(h);
  ASSERT_TRUE(first.serving());
  EXPECT_EQ(mode_of(h.data() / "kestrelon.lock"), 0600u);
  const std::string port_file = test::read_file(h.data() / "page-port");
  {
    Program second(h);
    auto st = second.ended(20s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
    EXPECT_EQ(second.output(), "Kestrelon page: http://127.0.0.1:" + std::to_string(first.port) + "/#k=" + first.secret + "\n");
    EXPECT_NE(second.errors().find("Kestrelon is already running\n"), std::string::npos) << second.errors();
  }
  EXPECT_EQ(test::read_file(h.data() / "page-port"), port_file);
  // It opened no logbook and wrote no start-up line.
  std::string log = h.read_log();
  size_t starts = 0;
  for (size_t at = log.find("— db at "); at != std::string::npos; at = log.find("— db at ", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << log;
  // The first one works on, and leaves the page's language where a second
  // start can read it without the logbook.
  test::WsClient ws;
  ASSERT_TRUE(first.connect(ws));
  call(ws, 1, "app_info");
  auto a = answer(ws, 1, 10s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contains("ok")) << a->dump();
  EXPECT_FALSE(fs::exists(h.data() / "kestrelon.lang"));
  call(ws, 2, "save_settings", {{"settings", {{"language", "ru"}}}});
  ASSERT_TRUE(answer(ws, 2, 10s));
  EXPECT_EQ(test::read_file(h.data() / "kestrelon.lang"), "ru\n");
  EXPECT_EQ(mode_of(h.data() / "kestrelon.lang"), 0600u);
  first.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(first.ended(30s)));
  // Once it has ended, the folder is free again.
  Program third(h);
  EXPECT_TRUE(third.serving());
  EXPECT_NE(third.secret, first.secret);
}

TEST(Program, TheTqslPassphraseNeverStandsOnACommandLine) {
  Home h;
  const fs::path fake = h.t.path() / "tqsl", seen = h.t.path() / "tqsl-argv";
  test::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + "'\nsleep 2\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string pass = "s3cret-Pass 1";
  Program p(h, {}, {"QUORIN_TQSL=" + fake.string()});
  ASSERT_TRUE(p.serving());
  test::WsClient ws;
  ASSERT_TRUE(p.connect(ws));
  call(ws, 1, "save_settings", {{"settings", {{"lotw_on", "1"}, {"lotw_location", "Home"}, {"lotw_cert_pass", pass}}}});
  ASSERT_TRUE(answer(ws, 1, 10s));
  Json qso = {{"qso_date", "20250101"}, {"time_on", "1200"}, {"call", "DL1ABC"}, {"band", "20m"}, {"mode", "FT8"}};
  call(ws, 2, "add_qso", {{"qso", qso}});
  ASSERT_TRUE(answer(ws, 2, 10s));
  call(ws, 3, "logup_run", {{"service", "lotw"}});
  // What every user of the computer reads while the upload runs.
  bool saw_tqsl = false;
  std::optional<Json> done;
  while (!done) {
    FILE* ps = ::popen("ps -eo args", "r");
    ASSERT_NE(ps, nullptr);
    std::string table;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, ps)) > 0;) table.append(buf, n);
    ::pclose(ps);
    EXPECT_EQ(table.find("s3cret"), std::string::npos) << table;
    saw_tqsl = saw_tqsl || table.find(fake.string() + " -d -u -a compliant -l Home -x -p (passphrase-from-pipe) ") != std::string::npos;
    done = answer(ws, 3, 100ms);
  }
  EXPECT_TRUE(saw_tqsl) << "the upload was over before ps looked";
  EXPECT_EQ((*done)["ok"]["sent"], 1) << done->dump();
  // TQSL itself got it.
  EXPECT_NE(test::read_file(seen).find("-p\n" + pass + "\n"), std::string::npos) << test::read_file(seen);
  p.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(p.ended(30s)));
}
