#include "app/dispatcher.hpp"

#include "app/app.hpp"
#include "core/log.hpp"

namespace quorin {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

const Json* Args::member(std::string_view key) const {
  if (raw_) {
    throw core::Error(invalid_args(key, cmd_,
                             "command " + std::string(cmd_) + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Dispatcher::Dispatcher(App& app) : app_(app) {}

void Dispatcher::add(std::string name, Runs runs, Needs needs, Handler h) {
  if (table_.contains(name)) throw std::logic_error("command " + name + " added twice");
  Command c;
  c.name = name;
  c.runs = runs;
  c.needs_state = needs == Needs::State;
  if (!h) h = [name](Invocation&) -> Json { throw core::Error(name + " is not built yet"); };
  c.handler = std::move(h);
  table_.emplace(std::move(name), std::move(c));
}

void Dispatcher::set_handler(std::string_view name, Handler h) {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) throw std::logic_error("no command " + std::string(name));
  it->second.handler = std::move(h);
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = table_.find(std::string(name));
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : table_) out.push_back(k);
  return out;
}

Answer Dispatcher::run(const Command& c, const Call& call) {
  try {
    Args args(c.name, call.args, call.raw);
    Invocation inv{app_, args, nullptr, call.window};
    if (c.needs_state) {
      inv.state = app_.state();
      if (!inv.state)
        return Answer::failure(invalid_args("state", c.name, "the application state is not ready yet"));
    }
    return Answer::success(c.handler(inv));
  } catch (const core::Error& e) {
    return Answer::failure(e.what());
  } catch (const std::exception& e) {
    core::log::error("quorin_lib", "command {} failed: {}", c.name, e.what());
    return Answer::failure(std::string("internal error: ") + e.what());
  }
}

bool Dispatcher::invoke(Call call, Responder respond) {
  const Command* c = find(call.cmd);
  if (!c) return false;
  if (c->runs == Runs::Main) {
    respond(run(*c, call));
    return true;
  }
  // Tasks read their own arguments, so an argument error arrives after
  // invoke() has returned.
  app_.pool().post([this, c, call = std::move(call), respond = std::move(respond)] { respond(run(*c, call)); });
  return true;
}

}  // namespace quorin
