#include "app/app.hpp"

#include <thread>

#include "app/state.hpp"
#include "audio/txcounters.hpp"
#include "rig/engine.hpp"
#include "rig/session.hpp"

namespace quorin {

AppState::AppState(logbook::Db conn) : db(std::move(conn)) {
  rx.with([](receiver::ReceiverState& r) { r.sources.rig = rig::rig_session_source(); });
  rig::set_ptt_counter(audio::count_ptt_change);
}

App::App()
    : main_(std::make_unique<core::Executor>("main", 1)),
      pool_(std::make_unique<core::Executor>("tasks", std::max(4u, std::thread::hardware_concurrency()))),
      dispatcher_(*this) {
  install_command_table(dispatcher_);
}

App::~App() { shutdown(); }

void App::shutdown() {
  // Background waits (an upload due after a new contact) end at once.
  exit_.request_stop();
  if (auto s = state()) s->stop_site_tasks();
  main_->stop();
  pool_->stop();
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard g(mu_);
  return state_;
}

void App::manage(std::shared_ptr<AppState> s) {
  std::lock_guard g(mu_);
  if (!state_) state_ = std::move(s);
}

void App::call(Call c, Responder r) {
  main_->post([this, c = std::move(c), r = std::move(r)]() mutable {
    std::string name = c.cmd;
    if (!dispatcher_.invoke(std::move(c), r)) r(Answer::failure("Command " + name + " not found"));
  });
}

void App::set_page(std::shared_ptr<PageHost> p) {
  std::lock_guard g(mu_);
  page_ = std::move(p);
}

std::shared_ptr<PageHost> App::page() const {
  std::lock_guard g(mu_);
  return page_;
}

}  // namespace quorin

namespace quorin {

void App::set_window_host(std::shared_ptr<WindowHost> w) {
  std::lock_guard g(mu_);
  window_ = std::move(w);
}

std::shared_ptr<WindowHost> App::window_host() const {
  std::lock_guard g(mu_);
  return window_;
}

}  // namespace quorin
