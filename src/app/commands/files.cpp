// save_bytes, read_file_b64, remove_files, rename_file, open_url, open_external.
#include "app/commands/commands.hpp"
#include "core/files.hpp"

namespace quorin::commands {

void install_files(Dispatcher& d) {
  d.add("save_bytes", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    auto path = inv.args.req<std::string>("path");
    auto data = inv.args.req<std::string>("dataB64");
    return core::files::save_bytes(path, data);
  });
  d.add("read_file_b64", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    return core::files::read_file_b64(inv.args.req<std::string>("path"));
  });
  d.add("remove_files", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    core::files::remove_files(inv.args.req<std::vector<std::string>>("paths"));
    return nullptr;
  });
  d.add("rename_file", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    auto from = inv.args.req<std::string>("from");
    auto to = inv.args.req<std::string>("to");
    core::files::rename_file(from, to);
    return nullptr;
  });
  d.add("open_url", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    core::files::open_url(inv.args.req<std::string>("url"));
    return nullptr;
  });
  d.add("open_external", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    core::files::open_external(inv.args.req<std::string>("url"));
    return nullptr;
  });
}

}  // namespace quorin::commands
