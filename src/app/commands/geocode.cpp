// geocode: answers {lat, lon, name} or null; never an error of its own.
#include "app/commands/geocode.hpp"

#include "app/state.hpp"
#include "logbook/geocode.hpp"

namespace quorin::commands {

void install_geocode(Dispatcher& d) {
  d.add("geocode", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto text = inv.args.req<std::string>("text");
    auto cc = inv.args.req<std::string>("cc");
    auto admin1 = inv.args.opt<std::string>("admin1");
    const auto& places = inv.st().places;
    if (!places) return nullptr;
    auto hit = logbook::geocode_query(*places, text, cc, admin1);
    if (!hit) return nullptr;
    return Json{{"lat", hit->lat}, {"lon", hit->lon}, {"name", hit->name}};
  });
}

}  // namespace quorin::commands
