// The program's whole command vocabulary: each area's glue file adds its
// commands, each with its handler.
#include "app/commands/cloud.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/geocode.hpp"
#include "app/commands/heard.hpp"
#include "app/commands/logbook.hpp"
#include "app/commands/positions.hpp"
#include "app/commands/receiver.hpp"
#include "app/commands/remote.hpp"
#include "app/commands/sats.hpp"
#include "app/commands/rig.hpp"
#include "app/commands/services.hpp"
#include "app/commands/site.hpp"
#include "app/commands/spots.hpp"
#include "app/dispatcher.hpp"

namespace quorin {

void install_command_table(Dispatcher& d) {
  commands::install_core(d);
  commands::install_files(d);
  commands::install_testhook(d);
  commands::install_settings(d);
  commands::install_recording(d);
  commands::install_audio(d);
  commands::install_logbook(d);
  commands::install_positions(d);
  commands::install_geocode(d);
  commands::install_heard(d);
  commands::install_receiver(d);
  commands::install_sats(d);
  commands::install_rig(d);
  commands::install_services(d);
  commands::install_cloud(d);
  commands::install_site(d);
  commands::install_spots(d);
  commands::install_transmit(d);
  commands::install_remote(d);
}

}  // namespace quorin
