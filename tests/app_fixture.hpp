#pragma once
// Runs commands the way the page does, and waits for their answers.
#include <chrono>
#include <future>
#include <memory>

#include "app/app.hpp"
#include "app/dispatcher.hpp"

namespace quorin::test {

// Through App::call (main queue, "not found" text), waiting for the answer.
inline Answer call(App& app, Call c, std::chrono::seconds wait = std::chrono::seconds(30)) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  app.call(std::move(c), [p](Answer a) { p->set_value(std::move(a)); });
  if (f.wait_for(wait) != std::future_status::ready) return Answer::failure("test: no answer");
  return f.get();
}

inline Answer call(App& app, std::string cmd, Json args = Json::object()) {
  Call c;
  c.cmd = std::move(cmd);
  c.args = std::move(args);
  return call(app, std::move(c));
}

}  // namespace quorin::test
