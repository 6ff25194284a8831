#pragma once
// When a phone may come in. The code pairs a phone only while the user has
// pairing open (a few minutes, and only for the first phone that pairs);
// that phone gets a key of its own and later proves it by answering a fresh
// challenge, so nothing seen on the wire can be replayed. The home-network
// listener is open only while pairing is open or a phone is paired, and
// never while its switch is off.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::remote {

inline constexpr auto kPairingOpen = std::chrono::minutes(5);
// Paired phones kept; a new one past this drops the oldest.
inline constexpr size_t kMaxPairedPhones = 16;

// --- the pairing window (the program's clock) ---------------------------------
void open_pairing();
void close_pairing();
// Whole seconds left, rounded up; 0 when closed.
int64_t pairing_left_secs();
// Closes an open window and answers whether it was open (one phone per window).
bool take_pairing();

// --- phones paired with this computer -------------------------------------------
// Reads the file of paired phones (missing: none) and keeps it up to date from
// now on; an empty path keeps them in memory only.
void load_paired_phones(const std::filesystem::path& file);
// A new phone: answers its token "<id>.<key>" for the phone to keep.
std::string add_paired_phone(std::string_view client);
// The key of a paired phone, by its id.
std::optional<std::string> paired_phone_key(std::string_view id);
size_t paired_phone_count();
// Forgets every paired phone; their links end.
void forget_paired_phones();

// The answer a phone gives to a challenge: HMAC-SHA-256 of the challenge
// text under the key, in lower-case hex.
std::string challenge_answer(std::string_view key, std::string_view challenge);
// A fresh random challenge (32 hex digits).
std::string new_challenge();
// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// --- the home-network listener ----------------------------------------------------
// The switch (setting phone_lan; "0" is off).
void set_lan_allowed(bool on);
bool lan_allowed();
// Whether the listener should be open now.
bool lan_wanted();
// Whether anything calls for the site's relay link (pairing open or a phone paired).
bool remote_in_use();
// Bumped when the switch goes off or the paired phones are forgotten: links
// that began before end.
uint64_t lan_generation();

struct ListenStatus {
  bool listening = false;
  uint16_t port = 0;
  std::string error;  // why it cannot listen, when it tried and failed
};
void set_listen_status(ListenStatus s);
ListenStatus listen_status();

// Empties all of the above (tests only).
void reset_pairing_for_test();

}  // namespace quorin::remote
