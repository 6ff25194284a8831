#include "app/testhook.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "app/commands/commands.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace quorin::testhook {
namespace {

constexpr const char* kTarget = "quorin_lib::testhook";
constexpr std::chrono::seconds kAnswerWait{30};

// A channel that carries one text.
struct OneAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> text;
  bool waiting = true;
};

core::Guarded<std::map<uint64_t, std::shared_ptr<OneAnswer>>>& pending() {
  static core::Guarded<std::map<uint64_t, std::shared_ptr<OneAnswer>>> g;
  return g;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

std::string answer_line(App& app, const std::string& line, uint64_t id) {
  auto chan = std::make_shared<OneAnswer>();
  bool registered = true;
  try {
    pending().with([&](auto& m) { m[id] = chan; });
  } catch (const core::PoisonedLock&) {
    registered = false;
  }
  auto page = app.page();
  if (!page || !page->eval(build_script(line, id))) {
    if (registered) {
      try {
        pending().with([&](auto& m) { m.erase(id); });
      } catch (const core::PoisonedLock&) {
      }
    }
    return "ERR no window";
  }
  std::unique_lock lk(chan->mu);
  bool got = registered && quorin::core::clock().wait_for(lk, chan->cv, kAnswerWait, [&] { return chan->text.has_value(); });
  chan->waiting = false;
  // The entry stays until a late answer comes for it; that answer is dropped.
  return got ? *chan->text : "ERR timeout";
}

void serve(App& app, int listener) {
  uint64_t next_id = 1;
  while (true) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EBADF || errno == EINVAL) return;
      continue;
    }
    std::string buf;
    char chunk[8192];
    bool open = true;
    while (open) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        ssize_t r = ::recv(c, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, static_cast<size_t>(r));
      }
      if (!open) break;
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      if (!core::text::valid_utf8(line)) break;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty()) continue;
      std::string ans = answer_line(app, line, next_id);
      std::string out;
      for (char ch : ans) {
        if (ch == '\n') out += "\\n";
        else out += ch;
      }
      out += '\n';
      if (!send_all(c, out)) break;
      ++next_id;
    }
    ::close(c);
  }
}

}  // namespace

std::string build_script(std::string_view line, uint64_t id) {
  std::string s;
  s += "(async () => { let out; try { const r = await (async () => {\n";
  s += line;
  s += "\n})(); out = r === undefined ? \"undefined\" : JSON.stringify(r); } catch (e) { "
       "out = \"ERR \" + ((e && typeof e.stack === \"string\" && e.stack) ? e.stack : String(e)); } "
       "try { await window.__kestrelon.invoke_command(\"test_report\", { id: ";
  s += std::to_string(id);
  s += ", text: String(out) }); } catch (_) {} })();";
  return s;
}

void deliver_test_report(uint64_t id, std::string text) {
  std::shared_ptr<OneAnswer> chan;
  try {
    pending().with([&](auto& m) {
      auto it = m.find(id);
      if (it == m.end()) return;
      chan = it->second;
      m.erase(it);
    });
  } catch (const core::PoisonedLock&) {
    return;
  }
  if (!chan) return;
  std::lock_guard g(chan->mu);
  if (!chan->waiting) return;  // that line timed out already
  chan->text = std::move(text);
  chan->cv.notify_all();
}

std::optional<uint16_t> start_on(App& app, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    core::log::warn(kTarget, "test hook: cannot listen on {}: {}", port, core::os_error_text(errno));
    return std::nullopt;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    core::log::warn(kTarget, "test hook: cannot listen on {}: {}", port, core::os_error_text(e));
    return std::nullopt;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t bound = ntohs(a.sin_port);
  core::log::warn(kTarget, "test hook listening on 127.0.0.1:{}", bound);
  std::thread([&app, fd] { serve(app, fd); }).detach();
  return bound;
}

std::optional<uint16_t> start_test_hook(App& app) {
  auto v = core::env::var("QUORIN_TEST_PORT");
  if (!v) return std::nullopt;
  auto port = core::text::parse_port(*v);
  if (!port) return std::nullopt;
  return start_on(app, *port);
}

}  // namespace quorin::testhook

namespace quorin::commands {

void install_testhook(Dispatcher& d) {
  d.add("test_report", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    auto id = inv.args.req<uint64_t>("id");
    auto text = inv.args.req<std::string>("text");
    testhook::deliver_test_report(id, std::move(text));
    return nullptr;
  });
}

}  // namespace quorin::commands
