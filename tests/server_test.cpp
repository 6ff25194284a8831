// The page server and its bridge, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "app/app.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "fakes/ws_client.hpp"
#include "platform/embedded.hpp"
#include "platform/plugins.hpp"
#include "platform/server.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::platform;
using namespace std::chrono_literals;
using quorin::test::HttpReply;
using quorin::test::WsClient;
using quorin::test::WsOptions;

namespace {

// One page on the bridge: numbered calls, and the frames that arrived while
// the test waited for something else.
class Page {
 public:
  // status is the HTTP status of the upgrade: 101 when the bridge accepted the page, 403 or 404
  // when it refused.
  Page(const PageServer& s, WsOptions o = {}) {
    status = ws.connect(s.port(), "/bridge?k=" + s.secret(), o);
  }

  // Ids start at 1 and rise for each page, so a test can match every answer to its call.
  int send(const std::string& cmd, Json args = Json::object()) {
    int id = next_id_++;
    ws.send_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
  }

  // The answer frame for `id`; other frames are kept for later.
  Json answer(int id, std::chrono::milliseconds timeout = 5s) {
    // An earlier wait for another id may already have set this answer aside, so the stash is
    // checked before the socket.
    for (auto it = stash.begin(); it != stash.end(); ++it)
      if (it->contains("id") && (*it)["id"] == id) {
        Json a = *it;
        stash.erase(it);
        return a;
      }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each read waits only for the time that is left, so the whole search never runs past the
      // timeout.
      auto f = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      // No frame within the time left, or a closed socket, ends the search.
      if (!f) break;
      Json j = Json::parse(f->data);
      if (j.contains("id") && j["id"] == id) return j;
      // Events and other calls' answers are kept in the order they arrived, so drain() can hand
      // them back in sequence.
      stash.push_back(std::move(j));
    }
    // On timeout the result is null Json, which has neither "ok" nor "err", so the callers' checks
    // fail.
    return Json();
  }

  Json call(const std::string& cmd, Json args = Json::object()) { return answer(send(cmd, std::move(args))); }

  // Every other frame that arrives before the answer to a fresh call: the
  // answers and events queued before it, in order.
  std::vector<Json> drain() {
    // The fresh call acts as a marker: frames come in the order they were queued, so once its
    // answer arrives, everything queued before it has arrived and sits in the stash.
    Json a = call("app_info");
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    std::vector<Json> out(stash.begin(), stash.end());
    stash.clear();
    return out;
  }

  int listen(const std::string& event) {
    // The answer's "ok" is the new listener's id, which unlisten needs in order to remove that
    // listener.
    Json a = call("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
    EXPECT_TRUE(a["ok"].is_number()) << a.dump();
    return a["ok"].get<int>();
  }

  int status = 0;
  WsClient ws;
  std::deque<Json> stash;

 private:
  int next_id_ = 1;
};

std::vector<Json> events_named(const std::vector<Json>& frames, const std::string& name) {
  std::vector<Json> out;
  for (const auto& f : frames)
    if (f.value("event", "") == name) out.push_back(f);
  return out;
}

WsOptions origin(std::string o) {
  WsOptions w;
  w.origin = std::move(o);
  return w;
}

WsOptions host(std::string h) {
  WsOptions w;
  w.host = std::move(h);
  return w;
}

// With no secret given, the server makes its own, as ServerStart checks.
ServerOptions options(uint16_t port, std::optional<std::string> secret = std::nullopt) {
  ServerOptions o;
  o.port = port;
  o.secret = std::move(secret);
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  // Each test gets its own server on a fresh port: SetUp starts it and TearDown stops it.
  explicit ServerTest(ServerOptions o = {}) : server(app, std::move(o)) {}
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }

  HttpReply get(const std::string& target, const test::Headers& h = {}) {
    return test::http_request(server.port(), "GET", target, h);
  }

  App app;
  PageServer server;
};

using BridgeTest = ServerTest;

const EmbeddedFile& some_asset() {
  for (const auto& f : embedded_files())
    if (std::string_view(f.path) != "/index.html") return f;
  // The throw makes any test that needs a second file fail at once rather than test nothing.
  throw std::runtime_error("the front end has no file beside index.html");
}

// The embedded bytes exactly as stored, which is what a client accepting Brotli must receive
// unchanged.
std::string compressed(const EmbeddedFile& f) { return std::string(reinterpret_cast<const char*>(f.data), f.size); }

}  // namespace

// --- files -----------------------------------------------------------------

TEST_F(ServerTest, ServesEmbeddedFilesDecompressedWithTheirType) {
  const EmbeddedFile* index = find_embedded("/index.html");
  ASSERT_NE(index, nullptr);
  const EmbeddedFile& asset = some_asset();
  struct Case {
    std::string target;
    const EmbeddedFile* file;
    bool no_store;
  };
  // The index, whether asked for as "/" or with a query and a fragment, is marked no-store; other
  // files are not. Without Accept-Encoding every body comes back decompressed.
  for (const Case& c : {Case{"/", index, true}, Case{"/index.html?from=window#x", index, true},
                        Case{asset.path, &asset, false}}) {
    SCOPED_TRACE(c.target);
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, decompress(*c.file).value());
    EXPECT_EQ(r.header("Content-Type"), content_type_for(c.file->path));
    EXPECT_FALSE(r.has("Content-Encoding"));
    EXPECT_EQ(r.header("Cache-Control") == "no-store", c.no_store);
  }
}

TEST_F(ServerTest, AnswersErrorsForUnknownPathsMethodsAndHosts) {
  EXPECT_EQ(get("/missing.js").status, 404);
  // A directory path gets no index of its own: only the root serves index.html.
  EXPECT_EQ(get("/assets/").status, 404);
  HttpReply post = test::http_request(server.port(), "POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(test::http_request(server.port(), "DELETE", "/index.html").status, 405);
  // A foreign site whose name points at 127.0.0.1 sends its own host name.
  EXPECT_EQ(get("/", {{"Host", "evil.example:" + std::to_string(server.port())}}).status, 403);
}

TEST_F(ServerTest, HeadAnswersTheHeadersOnly) {
  HttpReply r = test::http_request(server.port(), "HEAD", "/");
  EXPECT_EQ(r.status, 200);
  // HEAD gives the length of the decompressed index, even though no body is sent.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(decompress(*find_embedded("/index.html"))->size()));
  EXPECT_EQ(r.body, "");
}

TEST_F(ServerTest, PassesBrotliThroughWhenTheClientTakesIt) {
  const EmbeddedFile& asset = some_asset();
  struct Case {
    std::string accept;
    bool br;
  };
  // "br" is matched as a token in any case and with any non-zero q. q=0 refuses it, and "brotli"
  // is not the same token.
  for (const Case& c : {Case{"br", true}, Case{"gzip, deflate, br", true}, Case{"gzip, br;q=0.5", true},
                        Case{"BR", true}, Case{"gzip, deflate", false}, Case{"br;q=0", false},
                        Case{"brotli", false}}) {
    SCOPED_TRACE(c.accept);
    HttpReply r = get(asset.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), content_type_for(asset.path));
    if (c.br) {
      EXPECT_EQ(r.header("Content-Encoding"), "br");
      EXPECT_EQ(r.body, compressed(asset));
    } else {
      EXPECT_FALSE(r.has("Content-Encoding"));
      EXPECT_EQ(r.body, decompress(asset).value());
    }
  }
}

TEST(ServerStart, SecretAddressAndPort) {
  App app;
  // Two servers in one process must not share a port or a secret.
  PageServer a(app), b(app);
  a.start();
  b.start();
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.secret(), b.secret());
  const std::string secret = a.secret();
  EXPECT_GE(secret.size(), 32u);
  EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) { return std::isxdigit(c); })) << secret;
  // The secret travels in the address's fragment, after #k=.
  EXPECT_EQ(a.address(), "http://127.0.0.1:" + std::to_string(a.port()) + "/#k=" + a.secret());

  // A given port that is taken cannot be had twice.
  PageServer c(app, options(a.port()));
  // A port that another server holds makes start() throw instead of falling back to another port.
  EXPECT_THROW(c.start(), core::Error);
  // Nor a secret that is too short to guard anything.
  PageServer d(app, options(0, "short"));
  EXPECT_THROW(d.start(), core::Error);

  // Once b stops, its port is free again, and e takes it with a fixed secret of 40 characters that
  // a page can then use.
  std::string fixed(40, 'a');
  uint16_t port = b.port();
  b.stop();
  PageServer e(app, options(port, fixed));
  e.start();
  EXPECT_EQ(e.port(), port);
  EXPECT_EQ(e.secret(), fixed);
  Page p(e);
  EXPECT_EQ(p.status, 101);
}

TEST(ServerStart, StopTakesBackTheSinkAndClosesThePage) {
  App app;
  PageServer s(app);
  s.start();
  // start() puts the event sink and the page handle into the app; stop() must take both back.
  EXPECT_NE(app.events().sink(), nullptr);
  EXPECT_NE(app.page(), nullptr);
  Page p(s);
  ASSERT_EQ(p.status, 101);
  s.stop();
  EXPECT_EQ(app.events().sink(), nullptr);
  EXPECT_EQ(app.page(), nullptr);
  EXPECT_TRUE(p.ws.wait_closed());
  // Status 0 means no connection at all, so the listening socket has closed too.
  EXPECT_EQ(test::http_request(s.port(), "GET", "/").status, 0);
}

// --- the upgrade guard -----------------------------------------------------

TEST_F(BridgeTest, RefusesUpgradesThatFailTheGuard) {
  const std::string port = std::to_string(server.port());
  const std::string k = "/bridge?k=" + server.secret();
  std::string wrong = server.secret();
  // The wrong secret differs from the right one in its last character only.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string target;
    WsOptions opts;
    int status;
  };
  const Case cases[] = {
      {"no secret", "/bridge", {}, 403},
      {"empty secret", "/bridge?k=", {}, 403},
      {"wrong secret", "/bridge?k=" + wrong, {}, 403},
      {"secret cut short", k.substr(0, k.size() - 1), {}, 403},
      {"secret with more", k + "0", {}, 403},
      {"foreign origin", k, origin("http://evil.example"), 403},
      {"localhost origin", k, origin("http://localhost:" + port), 403},
      {"other port", k, origin("http://127.0.0.1:1"), 403},
      {"null origin", k, origin("null"), 403},
      {"localhost host", k, host("localhost:" + port), 403},
      {"host without port", k, host("127.0.0.1"), 403},
      {"other path", "/other?k=" + server.secret(), {}, 404},
      {"own origin", k, origin("http://127.0.0.1:" + port), 101},
      {"no origin", k, {}, 101},
      {"secret among others", "/bridge?x=1&k=" + server.secret(), {}, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WsClient ws;
    EXPECT_EQ(ws.connect(server.port(), c.target, c.opts), c.status);
  }
}

TEST_F(BridgeTest, ARefusedUpgradeLeavesTheConnectedPageAlone) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  WsClient intruder;
  // The refused client must not displace the page: it still answers, and the server still counts
  // it connected.
  EXPECT_EQ(intruder.connect(server.port(), "/bridge?k=nope"), 403);
  EXPECT_TRUE(p.call("app_info").contains("ok"));
  EXPECT_TRUE(server.connected());
}

// --- calls -----------------------------------------------------------------

TEST_F(BridgeTest, AnswersResultsAndErrors) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  Json info = p.call("app_info");
  // Results come under "ok" and errors under "err", never both.
  EXPECT_EQ(info["ok"]["app_version"], "0.4.8");
  EXPECT_FALSE(info.contains("err"));

  struct Case {
    std::string cmd;
    Json args;
    std::string err;
  };
  // The messages name the command, the key and what was wrong: an unknown command, a missing key,
  // and a key of the wrong type.
  for (const Case& c : {
           Case{"nope", Json::object(), "Command nope not found"},
           Case{"save_bytes", Json::object(),
                "invalid args `path` for command `save_bytes`: command save_bytes missing required key path"},
           Case{"save_bytes", Json{{"path", 5}, {"dataB64", ""}},
                "invalid args `path` for command `save_bytes`: invalid type: integer `5`, expected a string"},
       }) {
    SCOPED_TRACE(c.cmd + c.args.dump());
    Json a = p.call(c.cmd, c.args);
    EXPECT_EQ(a["err"], c.err) << a.dump();
    EXPECT_FALSE(a.contains("ok"));
  }
}

TEST_F(BridgeTest, FramesWithoutAnIdAreAnsweredWithANullId) {
  test::TempDir logs;
  // Logging goes to a file of its own, so the test can count the lines about bad frames.
  core::log::setup(logs.path() / "k.log");
  Page p(server);
  ASSERT_EQ(p.status, 101);
  struct Case {
    bool binary;
    std::string frame, err;
  };
  // A bytes frame starts with the length of its header. Here one frame declares more header than
  // the bytes that follow, and "ab" is shorter than the length field itself.
  const std::string bytes_err = "invalid call: no readable header with a numeric id in a bytes frame";
  const Case cases[] = {
      {false, "not json", "invalid call: not JSON"},
      {false, "[1,2]", "invalid call: not a JSON object"},
      {false, R"({"cmd":"app_info"})", "invalid call: no numeric id"},
      {false, R"({"id":"7","cmd":"app_info"})", "invalid call: no numeric id"},
      {true, std::string("\xff\xff\x00\x00{}", 6), bytes_err},  // header longer than the frame
      {true, "ab", bytes_err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // With no readable id, the bridge answers each frame with a null id.
    c.binary ? p.ws.send_binary(c.frame) : p.ws.send_text(c.frame);
    auto f = p.ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(Json::parse(f->data), (Json{{"id", nullptr}, {"err", c.err}}));
  }
  // This frame has a numeric id, so its error answer carries that id even though cmd is not a
  // string.
  p.ws.send_text(R"({"id":77,"cmd":42})");
  EXPECT_EQ(p.answer(77)["err"], "invalid call: cmd must be a string");
  EXPECT_TRUE(p.stash.empty());  // nothing else was answered
  // Answers carry the page's own id as it was sent.
  p.ws.send_text(R"({"id":1.5,"cmd":"app_info"})");
  auto f = p.ws.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Json::parse(f->data)["id"], 1.5);
  EXPECT_TRUE(p.call("app_info").contains("ok"));
  // A flood of bad frames is one line in the log.
  std::string log = test::read_file(logs.path() / "k.log");
  // The log file is read before logging is shut down.
  core::log::shutdown();
  size_t lines = 0;
  // Six bad frames above wrote one "unreadable frame" line between them.
  for (size_t at = log.find("unreadable frame"); at != std::string::npos; at = log.find("unreadable frame", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(BridgeTest, OverlappingCallsAnswerInTheOrderTheyFinish) {
  // kiwi_info runs on the worker pool; here it sleeps as long as its url says.
  app.dispatcher().set_handler("kiwi_info", [](Invocation& inv) -> Json {
    // The "url" argument holds the sleep in milliseconds, read with stoi.
    auto ms = std::stoi(inv.args.req<std::string>("url"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms;
  });
  Page p(server);
  ASSERT_EQ(p.status, 101);
  int slow = p.send("kiwi_info", {{"url", "400"}});
  int fast = p.send("kiwi_info", {{"url", "0"}});
  int inline_ = p.send("app_info");
  std::vector<int> order;
  // The three answers may come in any order except that the 400 ms call must come last; app_info
  // is answered without the pool.
  for (int i = 0; i < 3; ++i) {
    auto f = p.ws.next(5s);
    ASSERT_TRUE(f);
    Json j = Json::parse(f->data);
    order.push_back(j["id"].get<int>());
    if (j["id"] == slow) {
      EXPECT_EQ(j["ok"], 400);
    } else if (j["id"] == fast) {
      EXPECT_EQ(j["ok"], 0);
    }
  }
  EXPECT_EQ(order.back(), slow);
  EXPECT_NE(std::find(order.begin(), order.end(), fast), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), inline_), order.end());
}

TEST_F(BridgeTest, BinaryFramesCarryABytesPayload) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  auto bytes_call = [&](int id, const std::string& cmd, const std::string& raw) {
    std::string head = Json{{"id", id}, {"cmd", cmd}}.dump();
    std::string f;
    // The header length goes first as four bytes, lowest byte first: a header of 300 bytes gives
    // 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) f += static_cast<char>((head.size() >> (8 * i)) & 0xff);
    p.ws.send_binary(f + head + raw);
    return p.answer(id);
  };
  const std::string expected =
      "invalid args `path` for command `save_bytes`: command save_bytes expected a value for key path but the "
      "IPC call used a bytes payload";
  // save_bytes needs a path in its arguments, but a bytes call brings a payload in their place, so
  // it is refused whatever the payload: four bytes, none, or 200000.
  EXPECT_EQ(bytes_call(900, "save_bytes", std::string("\x00\x01\x02\xff", 4))["err"], expected);
  EXPECT_EQ(bytes_call(901, "save_bytes", "")["err"], expected);
  // Large enough to need the 64-bit frame length.
  EXPECT_EQ(bytes_call(902, "save_bytes", std::string(200000, 'z'))["err"], expected);
  // An unknown command in a bytes frame gets the same error as in a text frame.
  EXPECT_EQ(bytes_call(903, "nope", "x")["err"], "Command nope not found");
}

// --- events ----------------------------------------------------------------

TEST_F(BridgeTest, SendsOnlyEventsThePageListensTo) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  // Emitted before any listener exists, so the page never sees it.
  app.events().emit("spot", 0);  // before any listen
  int a = p.listen("spot");
  int b = p.listen("spot");
  EXPECT_NE(a, b);
  app.events().emit("spot", Json{{"call", "K1ABC"}});
  app.events().emit("other", 1);
  auto frames = p.drain();
  // Two listeners for one name still give one frame for each event, not one for each listener.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Json{{"event", "spot"}, {"payload", {{"call", "K1ABC"}}}}));

  // One of two listeners gone: the name is still wanted.
  EXPECT_TRUE(p.call("plugin:event|unlisten", {{"event", "spot"}, {"eventId", a}})["ok"].is_null());
  app.events().emit("spot", 2);
  // One listener remains, so the event still goes out once.
  EXPECT_EQ(events_named(p.drain(), "spot").size(), 1u);

  // Both gone (and unlistening twice is harmless).
  p.call("plugin:event|unlisten", {{"event", "spot"}, {"eventId", b}});
  // Removing an id that is already gone still answers ok.
  EXPECT_TRUE(p.call("plugin:event|unlisten", {{"event", "spot"}, {"eventId", b}}).contains("ok"));
  app.events().emit("spot", 3);
  EXPECT_TRUE(p.drain().empty());
  // Events that nobody listens to are not counted as dropped.
  EXPECT_EQ(server.dropped_events(), 0u);
}

TEST_F(BridgeTest, EmitComesBackToThePageItself) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  for (const char* cmd : {"plugin:event|emit", "plugin:event|emit_to"}) {
    SCOPED_TRACE(cmd);
    Json args = {{"event", "rx:stuck"}, {"payload", {{"url", "http://kiwi"}}}};
    // emit_to needs a target as well; with kind Any it reaches this page like emit.
    if (std::string_view(cmd).ends_with("emit_to")) args["target"] = {{"kind", "Any"}};
    Json a = p.call(cmd, args);
    EXPECT_TRUE(a.contains("ok") && a["ok"].is_null()) << a.dump();
    // The event is queued before the answer, so it is already in the stash when call() returns.
    ASSERT_EQ(p.stash.size(), 1u);  // queued before the answer
    EXPECT_EQ(p.stash[0], (Json{{"event", "rx:stuck"}, {"payload", {{"url", "http://kiwi"}}}}));
    p.stash.clear();
  }
  // Without a payload the event carries null.
  EXPECT_EQ(p.call("plugin:event|emit", {{"event", "bare"}})["ok"], nullptr);
  EXPECT_EQ(p.stash.at(0), (Json{{"event", "bare"}, {"payload", nullptr}}));
}

TEST_F(BridgeTest, EventsAndScriptsWithoutAPageGoNowhere) {
  app.events().emit("spot", 1);
  // The page handle exists as soon as the server starts, but with no page connected, eval reports
  // false and emitted events are not counted as drops.
  EXPECT_FALSE(app.page()->eval("1"));
  EXPECT_EQ(server.dropped_events(), 0u);
}

TEST_F(BridgeTest, EvalReachesThePage) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  p.call("app_info");  // the page is adopted once its first call is answered
  // eval succeeds once the page is adopted and sends the script as a frame of its own.
  ASSERT_TRUE(app.page()->eval("document.title = \"x\"\n"));
  auto f = p.ws.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Json::parse(f->data), (Json{{"eval", "document.title = \"x\"\n"}}));
}

TEST_F(BridgeTest, ANewPageReplacesTheOldOne) {
  // Every kiwi_info call now takes 300 ms, so the first page's call is still running when the
  // second page arrives.
  app.dispatcher().set_handler("kiwi_info", [](Invocation&) -> Json {
    std::this_thread::sleep_for(300ms);
    return "late";
  });
  Page first(server);
  ASSERT_EQ(first.status, 101);
  first.listen("spot");
  int pending = first.send("kiwi_info", {{"url", "x"}});
  (void)pending;

  Page second(server);
  ASSERT_EQ(second.status, 101);
  // The second upgrade closes the first page's socket.
  EXPECT_TRUE(first.ws.wait_closed());
  // Its own code tells the old page not to come back.
  EXPECT_EQ(first.ws.close_code(), kReplacedCloseCode);
  EXPECT_EQ(first.ws.close_reason(), "replaced by another page");
  EXPECT_TRUE(server.connected());

  // The new page starts with no listeners, and the old page's answer stays
  // with the old page.
  app.events().emit("spot", 1);
  // 400 ms is longer than the 300 ms call, so its late answer would have reached the second page
  // by now if it went there.
  std::this_thread::sleep_for(400ms);
  // Listeners are not carried over, so the emit above reached nothing.
  EXPECT_TRUE(second.drain().empty());
  second.listen("spot");
  app.events().emit("spot", 2);
  auto frames = second.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"], 2);
}

TEST_F(BridgeTest, ClosedPageIsForgotten) {
  {
    Page p(server);
    ASSERT_EQ(p.status, 101);
    p.call("app_info");
    EXPECT_TRUE(server.connected());
  }
  // The server notices the closed socket on its own; this polls for up to a second.
  for (int i = 0; i < 100 && server.connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server.connected());
  // A page that has gone is not kept: eval has nowhere to go.
  EXPECT_FALSE(app.page()->eval("1"));
}

// --- back-pressure ---------------------------------------------------------

class BridgeQueueTest : public ServerTest {
 protected:
  static ServerOptions small_queue() {
    ServerOptions o;
    // A queue of 16 frames lets the test fill it with a few events.
    o.queue_frames = 16;
    return o;
  }
  BridgeQueueTest() : ServerTest(small_queue()) {}
};

TEST_F(BridgeQueueTest, AFullQueueDropsWaterfallAndAudioFirstAndNeverAnswers) {
  WsOptions small_buffer;
  // A 64 KiB receive buffer keeps the kernel from absorbing much before the server's queue fills.
  small_buffer.recv_buffer = 64 * 1024;
  Page p(server, small_buffer);
  ASSERT_EQ(p.status, 101);
  for (const char* e : {"rx:wf", "tx:audio", "spot"}) p.listen(e);

  // The page stops reading: kernel buffers fill, then the queue. Full means
  // a wave is still refused after the writer had time to drain what it could.
  const Json line = std::string(64 * 1024, 'w');
  int waves = 0;
  // Waves alternate between tx:audio on even counts and rx:wf on odd ones; waves counts every one
  // emitted.
  auto wave = [&] { app.events().emit(waves++ % 2 ? "rx:wf" : "tx:audio", line); };
  // Each round sends 32 waves, pauses 20 ms for the writer, then checks whether one more wave is
  // dropped. Up to 500 rounds are tried.
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < 32; ++i) wave();
    std::this_thread::sleep_for(20ms);
    size_t before = server.dropped_events();
    wave();
    if (server.dropped_events() > before) break;
  }
  ASSERT_GT(server.dropped_events(), 0u);
  // Plain events push the queued waterfall out...
  for (int i = 0; i < 8; ++i) app.events().emit("spot", i);
  // ...answers get in whatever the bound...
  int answered = p.send("app_info");
  // ...and once only plain events are left, new plain events are dropped.
  const int late = 40;
  for (int i = 0; i < late; ++i) app.events().emit("spot", 100 + i);

  auto frames = p.drain();  // reads again
  int wf = 0, spots_early = 0, spots_late = 0;
  bool got_answer = false;
  int last_spot = -1;
  for (const auto& f : frames) {
    // The marker call inside drain() is a different id; this checks that the earlier app_info was
    // answered.
    if (f.contains("id") && f["id"] == answered) got_answer = f.contains("ok");
    std::string e = f.value("event", "");
    if (e == "rx:wf" || e == "tx:audio") ++wf;
    if (e == "spot") {
      int n = f["payload"].get<int>();
      // Spots must arrive in the order they were emitted, the early ones before the late.
      EXPECT_GT(n, last_spot);  // order is kept
      last_spot = n;
      (n < 100 ? spots_early : spots_late)++;
    }
  }
  EXPECT_TRUE(got_answer);
  // All 8 early spots arrived: each pushed a waterfall or audio frame out of the queue instead of
  // being dropped.
  EXPECT_EQ(spots_early, 8);
  EXPECT_LT(wf, waves);
  EXPECT_GT(spots_late, 0);
  // Some late spots arrived and some were dropped, once the queue held nothing but plain events.
  EXPECT_LT(spots_late, late);
  // Every event either arrived or was counted as dropped.
  EXPECT_EQ(server.dropped_events(), static_cast<size_t>((waves - wf) + (late - spots_late)));
}

class BridgeBoundTest : public ServerTest {
 protected:
  static ServerOptions bounded() {
    ServerOptions o;
    o.close_queue_frames = 1000;
    // The bounds are 1000 frames or 4 MiB (4194304 bytes).
    o.close_queue_bytes = size_t{4} << 20;
    return o;
  }
  BridgeBoundTest() : ServerTest(bounded()) {}
};

TEST_F(BridgeBoundTest, APageThatNeverReadsIsClosedAtTheBound) {
  test::TempDir logs;
  core::log::setup(logs.path() / "k.log");
  const std::string big(256 * 1024, 'a');
  // Each answer is 256 KiB, so a few dozen of them unread pass the 4 MiB bound.
  app.dispatcher().set_handler("diag_last_error", [&](Invocation&) -> Json { return big; });
  WsOptions small_buffer;
  small_buffer.recv_buffer = 64 * 1024;
  Page p(server, small_buffer);
  ASSERT_EQ(p.status, 101);
  ASSERT_TRUE(p.call("app_info").contains("ok"));

  // 200 answers of 256 KiB: 50 MiB, far past the bound, asked for and never read.
  const int calls = 200;
  for (int i = 0; i < calls; ++i) p.send("diag_last_error");
  // Waits up to 5 s for the server to give up on the page.
  for (int i = 0; i < 500 && server.connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server.connected());

  // What was on the wire before the cut still arrives whole; then the end.
  int answers = 0;
  // The frames already sent are read until none comes for 2 s; each must be a whole answer.
  while (auto f = p.ws.next(2s)) {
    Json j = Json::parse(f->data);
    EXPECT_EQ(j["ok"], big);
    ++answers;
  }
  EXPECT_TRUE(p.ws.closed());
  // Fewer answers than calls arrived: the rest were cut off at the bound.
  EXPECT_LT(answers, calls);
  std::string log = test::read_file(logs.path() / "k.log");
  core::log::shutdown();
  EXPECT_NE(log.find("the page stopped reading"), std::string::npos) << log;
}

class BridgeCrowdTest : public ServerTest {
 protected:
  static ServerOptions crowded() {
    ServerOptions o;
    // At most 16 plain connections at once, and a connection that sends nothing is closed after
    // 500 ms.
    o.max_plain_connections = 16;
    o.idle_timeout = 500ms;
    return o;
  }
  BridgeCrowdTest() : ServerTest(crowded()) {}

  // A client that connects and says nothing.
  int silent() {
    // A raw TCP connection to the loopback address that sends nothing; the caller must close it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Whether the server has closed `fd` within `limit`.
  static bool closed_by_server(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // No event within the limit counts as still open.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    // End of stream or an error on read means the server closed the socket; a byte of data would
    // mean it did not.
    return ::recv(fd, &c, 1, 0) <= 0;
  }
};

TEST_F(BridgeCrowdTest, ClientsThatHoldConnectionsCannotCrowdOutThePage) {
  Page page(server);
  ASSERT_EQ(page.status, 101);
  std::vector<int> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(silent());
  // The bridge passed its checks: it is no plain connection and stays.
  EXPECT_TRUE(page.call("app_info").contains("ok"));
  int open = 0;
  // Each connection gets 50 ms; more than 16 still open would mean the cap was not kept.
  for (int fd : crowd) open += !closed_by_server(fd, 50ms);
  EXPECT_LE(open, 16);
  // A new page still gets in, past its own guard, while the crowd knocks.
  for (int i = 0; i < 50; ++i) crowd.push_back(silent());
  // With 250 silent clients connected, a page load and an upgrade must still get through.
  EXPECT_EQ(get("/index.html").status, 200);
  Page next(server);
  EXPECT_EQ(next.status, 101);
  EXPECT_TRUE(next.call("app_info").contains("ok"));
  // Clients that say nothing go after the idle time; a wrong upgrade is refused as before.
  int fresh = silent();
  // 3 s leaves room well beyond the 500 ms idle time.
  EXPECT_TRUE(closed_by_server(fresh, 3s));
  Page wrong(server, origin("http://evil.example"));
  EXPECT_EQ(wrong.status, 403);
  for (int fd : crowd) ::close(fd);
  ::close(fresh);
}

// --- plugin commands -------------------------------------------------------

TEST(BridgePlugins, TheGrantTableIsSortedAndComplete) {
  auto keys = allowed_plugin_commands();
  // The table has 103 keys, which the per-plugin counts below add up to.
  EXPECT_EQ(keys.size(), 103u);
  // Sorted and unique, so any lookup that depends on order finds each key once.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  std::map<std::string, int> per_plugin;
  for (auto k : keys) {
    ASSERT_TRUE(k.starts_with("plugin:")) << k;
    // The plugin name lies between "plugin:", which is 7 characters, and the '|':
    // "plugin:event|listen" gives "event".
    per_plugin[std::string(k.substr(7, k.find('|') - 7))]++;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                     {"dialog", 3},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"process", 2},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"updater", 4},
                                                     {"webview", 4},
                                                     {"window", 30}}));
  // Every granted window command has an answer without a real window.
  for (auto k : keys) {
    if (k.starts_with("plugin:window|")) {
      // "plugin:window|" is 14 characters, so substr(14) leaves the bare command name, which must
      // have an answer with no window behind it.
      EXPECT_TRUE(DefaultWindow::answer(k.substr(14))) << k;
    }
  }
}

TEST_F(BridgeTest, PluginCommandsFollowTheGrants) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  struct Case {
    std::string cmd;
    Json args;
    Json ok;          // expected result, or
    std::string err;  // expected error
  };
  // Commands that are not granted are refused; granted ones that do nothing yet say "not built
  // yet"; dialogs without a provider are left to the page; window queries get fixed answers.
  const Case cases[] = {
      {"plugin:window|set_title", {{"value", "x"}}, {}, "plugin command not allowed: plugin:window|set_title"},
      {"plugin:window|close", {}, {}, "plugin command not allowed: plugin:window|close"},
      {"plugin:window|set_fullscreen", {}, {}, "plugin command not allowed: plugin:window|set_fullscreen"},
      {"plugin:window-state|save_window_state", {}, {},
       "plugin command not allowed: plugin:window-state|save_window_state"},
      {"plugin:window-state|restore_state", {}, {}, "plugin command not allowed: plugin:window-state|restore_state"},
      {"plugin:log|log", {}, {}, "plugin command not allowed: plugin:log|log"},
      {"plugin:shell|open", {}, {}, "plugin command not allowed: plugin:shell|open"},
      {"plugin:", {}, {}, "plugin command not allowed: plugin:"},
      {"plugin:updater|check", {}, {}, "plugin:updater|check is not built yet"},
      {"plugin:process|restart", {}, {}, "plugin:process|restart is not built yet"},
      {"plugin:webview|internal_toggle_devtools", {}, {}, "plugin:webview|internal_toggle_devtools is not built yet"},
      {"plugin:dialog|message", {{"message", "Sure?"}}, {}, "dialogs are shown by the page"},
      {"plugin:dialog|open", {{"options", Json::object()}}, {}, "dialogs are shown by the page"},
      {"plugin:window|set_size", {{"value", {{"Logical", {{"width", 1200}, {"height", 800}}}}}}, nullptr, ""},
      {"plugin:window|set_position", {}, nullptr, ""},
      {"plugin:window|inner_size", {}, {{"width", 1440}, {"height", 900}}, ""},
      {"plugin:window|title", {}, "Kestrelon", ""},
      {"plugin:window|scale_factor", {}, 1, ""},
      {"plugin:window|is_visible", {}, true, ""},
      {"plugin:app|version", {}, "0.4.8", ""},
      {"plugin:path|join", {{"paths", {"/home/u/Desktop", "log.adi"}}}, "/home/u/Desktop/log.adi", ""},
      {"plugin:path|resolve_directory", {{"directory", 99}}, {}, "unknown directory"},
      {"plugin:event|listen", {{"target", {{"kind", "Any"}}}}, {},
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key "
       "event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json a = p.call(c.cmd, c.args);
    if (c.err.empty()) {
      EXPECT_EQ(a["ok"], c.ok) << a.dump();
    } else {
      EXPECT_EQ(a["err"], c.err) << a.dump();
    }
  }
  // A plugin name never reaches the app's own table.
  EXPECT_EQ(p.call("plugin:app_info")["err"], "plugin command not allowed: plugin:app_info");
}

namespace {

// Answers a little later from another thread, as a window's dialog would.
class LateDialogs : public DialogProvider {
 public:
  // open answers a path, save null and message true, each after 50 ms; the arguments are kept in
  // seen for checking.
  void open(const Json& args, Responder r) override { later(args, std::move(r), "/home/u/log.adi"); }
  void save(const Json& args, Responder r) override { later(args, std::move(r), nullptr); }
  void message(const Json& args, Responder r) override { later(args, std::move(r), true); }
  Json seen;

 private:
  void later(const Json& args, Responder r, Json result) {
    seen = args;
    // The responder runs on a detached thread after the handler has returned, so the bridge must
    // hold the call open until it is answered.
    std::thread([r = std::move(r), result] {
      std::this_thread::sleep_for(50ms);
      r(Answer::success(result));
    }).detach();
  }
};

class BridgeDialogTest : public ServerTest {
 protected:
  static ServerOptions with_dialogs() {
    ServerOptions o;
    o.dialogs = dialogs;
    return o;
  }
  BridgeDialogTest() : ServerTest(with_dialogs()) {}
  // A static member, so the static with_dialogs() can hand it over before the fixture exists;
  // every test of this fixture shares it.
  static inline std::shared_ptr<LateDialogs> dialogs = std::make_shared<LateDialogs>();
};

}  // namespace

TEST_F(BridgeDialogTest, DialogsGoToTheProvider) {
  Page p(server);
  ASSERT_EQ(p.status, 101);
  Json opts = {{"options", {{"multiple", false}, {"filters", {{{"name", "ADIF"}, {"extensions", {"adi"}}}}}}}};
  EXPECT_EQ(p.call("plugin:dialog|open", opts)["ok"], "/home/u/log.adi");
  // The provider received the page's arguments unchanged.
  EXPECT_EQ(dialogs->seen, opts);
  EXPECT_EQ(p.call("plugin:dialog|save", opts)["ok"], nullptr);
  EXPECT_EQ(p.call("plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "OkCancel"}})["ok"], true);
}

TEST(BridgePlugins, ResolvesBaseDirectories) {
  using test::ScopedEnv;
  ScopedEnv home("HOME", "/home/t");
  struct Case {
    int code;
    const char* var;
    const char* value;
    std::string want;
  };
  // The desktop uses XDG_DESKTOP_DIR only when it is absolute, and otherwise HOME/Desktop. Codes
  // 14 and 17 put the data folder's name under XDG_DATA_HOME or HOME/.local/share, and 17 adds
  // logs. Code 21 is HOME whatever the data variable says.
  const Case cases[] = {
      {18, "XDG_DESKTOP_DIR", "/x/Desk", "/x/Desk"},
      {18, "XDG_DESKTOP_DIR", nullptr, "/home/t/Desktop"},
      {18, "XDG_DESKTOP_DIR", "relative", "/home/t/Desktop"},
      {14, "XDG_DATA_HOME", "/d", "/d/host.brisvan.kestrelon"},
      {14, "XDG_DATA_HOME", nullptr, "/home/t/.local/share/host.brisvan.kestrelon"},
      {17, "XDG_DATA_HOME", "/d", "/d/host.brisvan.kestrelon/logs"},
      {21, "XDG_DATA_HOME", "/d", "/home/t"},
      {7, "XDG_DOWNLOAD_DIR", nullptr, "/home/t/Downloads"},
      {6, "XDG_DOCUMENTS_DIR", "/docs", "/docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.var);
    // A null value unsets the variable for this case.
    ScopedEnv v(c.var, c.value);
    EXPECT_EQ(resolve_directory(c.code), c.want);
  }
  // Codes without a meaning here throw instead of guessing.
  for (int code : {0, 11, 19, 20, 24, -1}) EXPECT_THROW(resolve_directory(code), core::Error) << code;
  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv no_desk("XDG_DESKTOP_DIR", nullptr);
  // With neither HOME nor XDG_DESKTOP_DIR there is nothing to build the desktop path from.
  EXPECT_THROW(resolve_directory(18), core::Error);
}

// The page's working files go to a folder of ours: never the shared /tmp,
// never through a link someone else planted.
TEST(BridgePlugins, TempFolderIsPrivate) {
  namespace fs = std::filesystem;
  test::TempDir t;
  const fs::path run = t.path() / "run";
  const fs::path data = t.path() / "data";
  fs::create_directories(run);
  test::ScopedEnv rt("XDG_RUNTIME_DIR", run.c_str());
  test::ScopedEnv dd("QUORIN_DATA_DIR", data.c_str());
  // TMPDIR points at /tmp, yet none of the answers below uses it.
  test::ScopedEnv tmp("TMPDIR", "/tmp");
  const fs::path data_tmp = data / "tmp";
  // Only the permission bits, so 0700 compares equal to owner_all.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };

  // Made on first use, mode 0700; a loosened mode is tightened again.
  EXPECT_EQ(resolve_directory(12), (run / "kestrelon").string());
  EXPECT_EQ(mode(run / "kestrelon"), fs::perms::owner_all);
  fs::permissions(run / "kestrelon", fs::perms::all);
  EXPECT_EQ(resolve_directory(12), (run / "kestrelon").string());
  EXPECT_EQ(mode(run / "kestrelon"), fs::perms::owner_all);

  // A link or a file in its place is passed over for the data folder's.
  const fs::path elsewhere = t.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove(run / "kestrelon");
  fs::create_directory_symlink(elsewhere, run / "kestrelon");
  // A link in place of the runtime folder is not followed; the data folder's tmp is used instead
  // and made 0700.
  EXPECT_EQ(resolve_directory(12), data_tmp.string());
  EXPECT_EQ(mode(data_tmp), fs::perms::owner_all);
  fs::remove(run / "kestrelon");
  test::write_file(run / "kestrelon", "x");
  EXPECT_EQ(resolve_directory(12), data_tmp.string());

  // Without a runtime folder: the data folder's; a link there too is an error.
  test::ScopedEnv no_rt("XDG_RUNTIME_DIR", nullptr);
  // Without a runtime folder the data folder's tmp is the first choice.
  EXPECT_EQ(resolve_directory(12), data_tmp.string());
  fs::remove(data_tmp);
  fs::create_directory_symlink(elsewhere, data_tmp);
  try {
    resolve_directory(12);
    ADD_FAILURE() << "a link was taken";
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("is a link"), std::string::npos) << e.what();
  }
  // Nothing was written through either link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(BridgePlugins, JoinsPaths) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  // A trailing slash is not doubled, empty parts are skipped, an absolute part starts the path
  // again, and no parts give an empty string.
  for (const Case& c : {Case{{"/home/u/Desktop", "x.adi"}, "/home/u/Desktop/x.adi"}, Case{{"/tmp/", "a"}, "/tmp/a"},
                        Case{{"a", "", "b"}, "a/b"}, Case{{"a", "/abs", "c"}, "/abs/c"}, Case{{}, ""},
                        Case{{"only"}, "only"}}) {
    EXPECT_EQ(join_paths(c.parts), c.want);
  }
}
