#pragma once
// Named commands from the page: exact name match, injected values first,
// then the JSON arguments in a fixed order; the first argument that cannot be
// read decides the error. Main commands run one at a time on the main queue,
// tasks on the worker pool and answer later.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace quorin {

class App;
struct AppState;

enum class Runs { Main, Task, TaskPool };
// A command that needs the application state is refused until it exists.
enum class Needs { Nothing, State };

struct Call {
  std::string cmd;
  Json args = Json::object();
  std::optional<core::Bytes> raw;  // a bytes payload instead of an arguments object
  std::string window = "main";
};

struct Answer {
  bool ok = true;
  Json value;  // the result, or the error text as a JSON string
  static Answer success(Json v) { return {true, std::move(v)}; }
  static Answer failure(std::string text) { return {false, Json(std::move(text))}; }
};

using Responder = std::function<void(Answer)>;

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);

// The JSON arguments of one call.
class Args {
 public:
  Args(std::string_view cmd, const Json& args, const std::optional<core::Bytes>& raw)
      : cmd_(cmd), args_(args), raw_(raw) {}

  template <class T>
  T req(std::string_view key) const {
    const Json* m = member(key);
    if (!m) throw core::Error(invalid_args(key, cmd_, "command " + std::string(cmd_) + " missing required key " + std::string(key)));
    return read<T>(key, *m);
  }

  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Json* m = member(key);
    if (!m || m->is_null()) return std::nullopt;
    return read<T>(key, *m);
  }

  std::string_view command() const { return cmd_; }

 private:
  const Json* member(std::string_view key) const;
  template <class T>
  T read(std::string_view key, const Json& v) const {
    try {
      return core::json::read<T>(v);
    } catch (const core::Error& e) {
      throw core::Error(invalid_args(key, cmd_, e.what()));
    }
  }
  std::string_view cmd_;
  const Json& args_;
  const std::optional<core::Bytes>& raw_;
};

struct Invocation {
  App& app;
  const Args& args;
  std::shared_ptr<AppState> state;  // set when the command needs it
  std::string window;
  AppState& st() const { return *state; }
};

using Handler = std::function<Json(Invocation&)>;

struct Command {
  std::string name;
  Runs runs = Runs::Main;
  bool needs_state = false;
  Handler handler;
};

class Dispatcher {
 public:
  explicit Dispatcher(App& app);

  // Answers false only for a name that is not in the table. Runs a main
  // command inline (call it on the main queue); a task is moved to the pool.
  bool invoke(Call call, Responder respond);

  // A command and its handler, once per name (a second one is a fault of
  // the program). An empty handler answers "<name> is not built yet".
  void add(std::string name, Runs runs, Needs needs, Handler h);
  // Tests: another handler for a command of the table.
  void set_handler(std::string_view name, Handler h);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  Answer run(const Command& c, const Call& call);
  App& app_;
  std::unordered_map<std::string, Command> table_;
};

// Fills the table with the program's whole command vocabulary.
void install_command_table(Dispatcher& d);

}  // namespace quorin
