// ftx_wave: the audio of one FT8 or FT4 transmission as Base64 PCM.
#include "app/commands/commands.hpp"
#include "audio/txmodes.hpp"

namespace quorin::commands {

void install_transmit(Dispatcher& d) {
  d.add("ftx_wave", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    auto text = inv.args.req<std::string>("text");
    auto ft4 = inv.args.req<bool>("ft4");
    auto hz = inv.args.req<float>("hz");
    return audio::ftx_wave(text, ft4, hz);
  });
}

}  // namespace quorin::commands
