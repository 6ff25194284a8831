#pragma once
// One engine per CAT family behind one interface; polling, mode setting,
// keying and identification dispatch on the link's family through it.
#include <functional>
#include <string>

#include "rig/transport.hpp"

namespace quorin::rig {

class CatEngine {
 public:
  virtual ~CatEngine() = default;
  // Reads frequency and mode into the link; throws core::Error.
  virtual void poll(CatLink& link) const = 0;
  // Puts the radio into a radio mode name; throws core::Error on a write error.
  virtual void write_mode(CatLink& link, const std::string& mode) const = 0;
  // Keys or unkeys over CAT; throws core::Error when that failed.
  virtual void key(CatLink& link, bool on) const = 0;
  // Identification on a fresh link: true when a radio of this family answered
  // (the link is then named and holds the frequency).
  virtual bool probe(CatLink& link) const = 0;
};

const CatEngine& engine_for(CatFamily family);

// Throws core::Error with the poll's text, or "{name}: the connection to
// the radio is gone" once the peer closed or the port hung up.
void poll_rig(CatLink& link);
// `receive_mode` is the receive chain's ("usb", "nbfm", ...).
void set_rig_mode(CatLink& link, const std::string& receive_mode, bool want_data);
// `ptt`: "none", "vox", "rts", "dtr", anything else keys over CAT.
void set_ptt(CatLink& link, bool on, const std::string& ptt);

// Every set_ptt call ends here with the request and whether it succeeded;
// the transmit counters hook in. Process-wide; none installed counts nothing.
using PttCounter = std::function<void(bool key_down, bool succeeded)>;
void set_ptt_counter(PttCounter counter);

inline constexpr const char* kFt757NoCatPtt = "the FT-757GX has no PTT over CAT: set the keying to RTS, DTR or VOX";

}  // namespace quorin::rig
