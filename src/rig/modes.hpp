#pragma once
// One vocabulary of radio mode names ("USB", "DATA-U", ...) for every CAT
// family, and each family's table between its mode codes and those names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::rig {

// The receive chain's mode ("usb", "nbfm", ...) as a radio mode name.
std::string radio_mode_for_receive_mode(std::string_view receive_mode, bool want_data);
// Moves a name to or from its data variant (USB <-> DATA-U, LSB, FM).
std::string apply_data_flag(std::string_view mode, bool data);
inline bool is_data_mode(std::string_view mode) { return mode.starts_with("DATA"); }

// Kenwood / Elecraft: the digit of "MD{d}".
std::string kenwood_mode_name(char digit);
char kenwood_mode_digit(std::string_view mode);  // '0' never: '2' for names it lacks
// Newer Yaesu: the character after "MD0".
std::string yaesu_mode_name(char c);
char yaesu_mode_char(std::string_view mode);
// Icom CI-V mode byte (commands 0x04, 0x01, 0x06).
std::string icom_mode_name(uint8_t b);
uint8_t icom_mode_byte(std::string_view mode);
// FT-817 family: the fifth byte of the frequency answer.
std::string ft817_mode_name(uint8_t b);
bool ft817_mode_known(uint8_t b);
uint8_t ft817_mode_code(std::string_view mode);
// rigctld mode words.
std::string radio_mode_from_rigctld(std::string_view word);
std::string rigctld_mode_word(std::string_view mode);

}  // namespace quorin::rig
