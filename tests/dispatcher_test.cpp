/*
 * Tests of the App's command dispatcher and of core::Guarded. Commands must match names exactly,
 * and a command with no handler reports that it is not built. Argument errors follow one fixed
 * text format, and commands that need state are refused before it is installed. Task commands
 * answer from other threads and can overlap, while main commands run one at a time in call order.
 * Each test swaps in its own handler with set_handler, installs state through manage, and calls
 * through test::call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"

using namespace quorin;

namespace {

// Flattens an Answer into one comparable string: an ok answer gives "ok: " plus the JSON dump
// (value 3 gives "ok: 3"), and a failure gives the text stored in value.
std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
  App app;
  // Case changes, a trailing space, a prefix, an extension and the empty name all fail with the
  // same not-found text.
  for (const char* name : {"Stats", "stats ", "stat", "", "screen_record_start_", "APP_INFO"})
    EXPECT_EQ(err(test::call(app, name)), std::string("Command ") + name + " not found");
  EXPECT_TRUE(test::call(app, "app_info").ok);
  // Pins the table size, so adding or removing a command must update this count.
  EXPECT_EQ(app.dispatcher().names().size(), 90u);
}

// Every command of the program's table runs its own handler.
TEST(Dispatcher, EveryCommandOfTheTableHasItsHandler) {
  App app;
  // find is dereferenced directly, so every listed name must resolve, and its handler must be
  // non-null.
  for (const auto& name : app.dispatcher().names()) EXPECT_TRUE(app.dispatcher().find(name)->handler) << name;
  // The one that once had none: answers null without a place index.
  app.manage(std::make_shared<AppState>(logbook::Db()));
  // An empty Db gives geocode nothing to match, so the answer is ok with a null value.
  EXPECT_EQ(err(test::call(app, "geocode", {{"text", "Tula"}, {"cc", "ru"}})), "ok: null");
}

TEST(Dispatcher, CommandsWithoutHandlerSayNotBuilt) {
  App app;
  app.manage(std::make_shared<AppState>(logbook::Db()));
  // Needs::Nothing keeps the state check from firing, so the null handler alone decides the answer
  // text.
  app.dispatcher().add("later_feature", Runs::Main, Needs::Nothing, nullptr);
  EXPECT_EQ(err(test::call(app, "later_feature")), "later_feature is not built yet");
}

TEST(Dispatcher, ArgumentErrorTexts) {
  App app;
  auto& d = app.dispatcher();
  // Each handler returns what it decoded, so the ok text shows exactly what req or opt produced.
  d.set_handler("delete_qso", [](Invocation& inv) -> Json { return inv.args.req<int64_t>("id"); });
  d.set_handler("call_info", [](Invocation& inv) -> Json {
    auto call = inv.args.req<std::string>("call");
    // opt yields an empty value both when the key is absent and when it is null, as the two
    // call_info cases show.
    auto grid = inv.args.opt<std::string>("myGrid");
    return Json::array({call, grid ? Json(*grid) : Json()});
  });
  d.set_handler("rx_measure", [](Invocation& inv) -> Json {
    inv.args.req<std::string>("host");
    return inv.args.req<uint16_t>("port");
  });

  // Before the state exists, commands that need it are refused first.
  EXPECT_EQ(err(test::call(app, "delete_qso", {{"id", 3}})),
            "invalid args `state` for command `delete_qso`: the application state is not ready yet");
  // The state check runs before any argument is read, so delete_qso with a valid id was still
  // refused above.
  app.manage(std::make_shared<AppState>(logbook::Db()));

  struct Case {
    const char* cmd;
    Json args;
    std::string want;
  };
  // Errors read "invalid args `key` for command `cmd`: detail". Extra keys such as "unused" are
  // ignored, and ui_log runs its built-in handler.
  const Case cases[] = {
      {"delete_qso", {{"id", 3}}, "ok: 3"},
      {"delete_qso", {{"id", 3.0}}, "invalid args `id` for command `delete_qso`: invalid type: floating point `3.0`, expected i64"},
      {"delete_qso", {{"id", "3"}}, "invalid args `id` for command `delete_qso`: invalid type: string \"3\", expected i64"},
      {"delete_qso", Json::object(), "invalid args `id` for command `delete_qso`: command delete_qso missing required key id"},
      {"delete_qso", {{"id", nullptr}}, "invalid args `id` for command `delete_qso`: invalid type: null, expected i64"},
      {"delete_qso", {{"id", 4}, {"unused", true}}, "ok: 4"},
      {"call_info", {{"call", "K1ABC"}}, "ok: [\"K1ABC\",null]"},
      {"call_info", {{"call", "K1ABC"}, {"myGrid", nullptr}}, "ok: [\"K1ABC\",null]"},
      {"call_info", {{"call", "K1ABC"}, {"myGrid", 5}}, "invalid args `myGrid` for command `call_info`: invalid type: integer `5`, expected a string"},
      {"rx_measure", {{"host", "h"}, {"port", 65536}}, "invalid args `port` for command `rx_measure`: invalid value: integer `65536`, expected u16"},
      {"rx_measure", {{"port", 1}}, "invalid args `host` for command `rx_measure`: command rx_measure missing required key host"},
      {"ui_log", Json::object(), "invalid args `msg` for command `ui_log`: command ui_log missing required key msg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + std::string(" ") + c.args.dump());
    EXPECT_EQ(err(test::call(app, c.cmd, c.args)), c.want);
  }

  // A bytes payload carries no JSON object, so the first keyed lookup fails with the bytes-payload
  // text.
  Call raw;
  raw.cmd = "save_bytes";
  raw.raw = core::Bytes{1, 2, 3};
  EXPECT_EQ(err(test::call(app, raw)),
            "invalid args `path` for command `save_bytes`: command save_bytes expected a value for key path but the IPC "
            "call used a bytes payload");
}

TEST(Dispatcher, TasksAnswerAfterInvokeReturnsAndOverlap) {
  App app;
  app.manage(std::make_shared<AppState>(logbook::Db()));
  std::atomic<int> running{0}, peak{0};
  // running counts handlers inside at once, and peak keeps the highest count seen.
  app.dispatcher().set_handler("kiwi_info", [&](Invocation& inv) -> Json {
    auto url = inv.args.req<std::string>("url");
    int now = ++running;
    peak = std::max(peak.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    return url;
  });
  // An argument error of a task comes from the task's own thread.
  std::promise<Answer> p;
  Call c;
  c.cmd = "kiwi_info";
  std::thread::id answer_thread;
  // invoke returning true only means the call was accepted. The answer, even an argument error,
  // arrives later through the callback.
  EXPECT_TRUE(app.dispatcher().invoke(c, [&](Answer a) {
    answer_thread = std::this_thread::get_id();
    p.set_value(std::move(a));
  }));
  EXPECT_EQ(err(p.get_future().get()),
            "invalid args `url` for command `kiwi_info`: command kiwi_info missing required key url");
  EXPECT_NE(answer_thread, std::this_thread::get_id());

  std::vector<std::future<Answer>> fs;
  for (int i = 0; i < 3; ++i)
    fs.push_back(std::async(std::launch::async, [&, i] { return test::call(app, "kiwi_info", {{"url", std::to_string(i)}}); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fs[i].get().value, std::to_string(i));
  EXPECT_GE(peak.load(), 2);
}

TEST(Dispatcher, MainCommandsRunOneAtATimeInOrder) {
  App app;
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  // order is a plain vector written from the handler; the test relies on main commands never
  // running together.
  app.dispatcher().set_handler("remote_info", [&](Invocation& inv) -> Json {
    if (++inside > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    order.push_back(inv.args.req<int>("n"));
    --inside;
    return nullptr;
  });
  std::vector<std::future<Answer>> fs;
  // The promises live behind a shared_ptr so each callback keeps them alive after the loop ends.
  auto p = std::make_shared<std::vector<std::promise<Answer>>>(20);
  for (int i = 0; i < 20; ++i) {
    Call c;
    c.cmd = "remote_info";
    c.args = {{"n", i}};
    app.call(c, [p, i](Answer a) { (*p)[i].set_value(std::move(a)); });
  }
  for (int i = 0; i < 20; ++i) (*p)[i].get_future().wait();
  EXPECT_FALSE(overlapped);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  // Calls were queued with n = 0..19, so in-order execution must record exactly 0, 1, …, 19.
  EXPECT_EQ(order, want);
}

TEST(GuardedLock, FaultPoisonsErrorDoesNot) {
  core::Guarded<int> g(1);
  // A core::Error passes through without poisoning, so the next with still sees 1.
  EXPECT_THROW(g.with([](int&) -> int { throw core::Error("no such QSO"); }), core::Error);
  EXPECT_EQ(g.with([](int& v) { return v; }), 1);
  // Any other exception poisons the lock, even after v was changed to 2, and later calls throw
  // PoisonedLock.
  EXPECT_THROW(g.with([](int& v) -> int {
    v = 2;
    throw std::out_of_range("bug");
  }),
               std::out_of_range);
  try {
    g.with([](int& v) { return v; });
    FAIL() << "not poisoned";
  } catch (const core::PoisonedLock& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

TEST(GuardedLock, PoisonedStateAnswersTheText) {
  App app;
  auto st = std::make_shared<AppState>(logbook::Db());
  // The lock is poisoned before any handler runs, so the dispatcher must turn the PoisonedLock
  // from with into the answer text.
  st->db.poison_for_test();
  app.manage(st);
  app.dispatcher().set_handler("stats", [](Invocation& inv) -> Json {
    return inv.st().db.with([](logbook::Db&) { return 0; });
  });
  EXPECT_EQ(err(test::call(app, "stats")), "poisoned lock: another task failed inside");
}
