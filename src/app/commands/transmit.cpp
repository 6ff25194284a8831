// ftx_wave: the audio of one FT8 or FT4 transmission as Base64 PCM.
#include "app/commands/commands.hpp"
#include "app/app.hpp"
#include "app/state.hpp"
#include "audio/txmodes.hpp"
#include "receiver/receiver.hpp"

namespace quorin::commands {

void install_transmit(Dispatcher& d) {
  d.set_handler("ftx_wave", [](Invocation& inv) -> Json {
    auto text = inv.args.req<std::string>("text");
    auto ft4 = inv.args.req<bool>("ft4");
    auto hz = inv.args.req<float>("hz");
    // The receiver's table, so a hashed call sent resolves when answered;
    // before start-up (or with its lock poisoned) a table of the command's own.
    std::shared_ptr<codecs::ftx::CallTable> calls;
    if (auto st = inv.app.state()) {
      try {
        calls = st->rx.with([](receiver::ReceiverState& rx) { return rx.calls; });
      } catch (const core::PoisonedLock&) {
      }
    }
    if (!calls) calls = std::make_shared<codecs::ftx::CallTable>();
    return audio::ftx_wave(text, ft4, hz, *calls);
  });
}

}  // namespace quorin::commands
