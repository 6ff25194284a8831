#pragma once
// Modes and submodes as ADIF names them: FT4 is a submode of MFSK, USB of
// SSB, PSK31 of PSK. Logs write either form (MODE FT4, or MODE MFSK with
// SUBMODE FT4); these helpers let both read as the same contact.
#include <optional>
#include <string_view>

namespace quorin::logbook {

// The mode of which the name is an ADIF submode ("USB" -> "SSB"); none for a
// name that is no submode. Letter case does not matter.
std::optional<std::string_view> adif_parent_mode(std::string_view name);

// What an operator calls the contact's mode: the submode when there is one,
// else the mode.
std::string_view shown_mode(std::string_view mode, std::optional<std::string_view> submode);

// True when two (mode, submode) pairs name the same mode: "FT4" and
// MFSK/FT4, "USB" and SSB/USB, SSB and SSB/USB (a missing submode leaves it
// open); FT8 and "ft8" do not (names compare exactly).
bool same_mode(std::string_view mode_a, std::optional<std::string_view> sub_a, std::string_view mode_b,
               std::optional<std::string_view> sub_b);

// The log list's mode choice: the mode itself, its submode, or the mode a
// submode belongs to ("FT4" finds MFSK/FT4, "SSB" finds USB); "DIGI" also
// finds every mode that is neither voice, CW nor a picture.
bool mode_matches(std::string_view choice, std::string_view mode, std::optional<std::string_view> submode);

}  // namespace quorin::logbook
