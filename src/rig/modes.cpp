/*
 * Converts between the program's radio mode names, such as "USB", "DATA-U" or "CW-R", and each
 * family's wire codes. It also maps receive-chain modes to radio modes. Read tables turn a code
 * into a name and give "?" when the code is absent. Write tables turn a name into a code, and
 * every family's fallback is the code its read table shows as USB. Tables are scanned in order and
 * the first match wins; the data flag is folded in or out separately by apply_data_flag.
 */
#include "rig/modes.hpp"

#include <array>
#include <utility>

namespace quorin::rig {
namespace {

// Read-table entry. The code is a char for the ";" dialects and a byte for Icom and the FT-817.
template <class Code>
struct Row {
  Code code;
  const char* read;  // the name the code reads as
};

// Write-table entry. Several names may share one code, as LSB and DATA-L do for Kenwood.
template <class Code>
struct Setting {
  const char* name;
  Code code;
};

// Returns the first matching row's name, or "?" when no row matches; ft817_mode_known relies on
// that "?".
template <class Code, size_t N>
std::string read_code(const std::array<Row<Code>, N>& table, Code c) {
  for (const auto& r : table)
    if (r.code == c) return r.read;
  return "?";
}

// Matches names exactly, including case. A lowercase or unlisted name gets the fallback.
template <class Code, size_t N>
Code write_code(const std::array<Setting<Code>, N>& table, std::string_view mode, Code fallback) {
  for (const auto& s : table)
    if (mode == s.name) return s.code;
  return fallback;
}

// Kenwood has no data codes of its own; the data flag travels separately through DA.
constexpr std::array<Row<char>, 8> kKenwoodRead{{
    {'1', "LSB"}, {'2', "USB"}, {'3', "CW"}, {'4', "FM"}, {'5', "AM"}, {'6', "RTTY"}, {'7', "CW-R"}, {'9', "RTTY-R"}}};
// USB and DATA-U are absent and reach '2' through the fallback. DATA-L and DATA-FM share the LSB
// and FM digits.
constexpr std::array<Setting<char>, 9> kKenwoodWrite{{{"LSB", '1'},
                                                      {"DATA-L", '1'},
                                                      {"CW", '3'},
                                                      {"FM", '4'},
                                                      {"DATA-FM", '4'},
                                                      {"AM", '5'},
                                                      {"RTTY", '6'},
                                                      {"CW-R", '7'},
                                                      {"RTTY-R", '9'}}};

// Both 'A' and 'F' read as DATA-FM, and 'G' reads as "?", so it counts as unknown like an absent
// code.
constexpr std::array<Row<char>, 18> kYaesuRead{{{'1', "LSB"},
                                                {'2', "USB"},
                                                {'3', "CW"},
                                                {'4', "FM"},
                                                {'5', "AM"},
                                                {'6', "RTTY-L"},
                                                {'7', "CW-R"},
                                                {'8', "DATA-L"},
                                                {'9', "RTTY"},
                                                {'A', "DATA-FM"},
                                                {'B', "FM-N"},
                                                {'C', "DATA-U"},
                                                {'D', "AM-N"},
                                                {'E', "PSK"},
                                                {'F', "DATA-FM"},
                                                {'G', "?"},
                                                {'H', "DV"},
                                                {'I', "DV"}}};
// Only ten names can be written. RTTY-L, RTTY-R, FM-N, AM-N, PSK and DV all fall back to '2'.
constexpr std::array<Setting<char>, 10> kYaesuWrite{{{"LSB", '1'},
                                                     {"USB", '2'},
                                                     {"CW", '3'},
                                                     {"FM", '4'},
                                                     {"AM", '5'},
                                                     {"CW-R", '7'},
                                                     {"DATA-L", '8'},
                                                     {"RTTY", '9'},
                                                     {"DATA-FM", 'A'},
                                                     {"DATA-U", 'C'}}};

// Holds no data codes; IcomEngine carries the data state in a separate request.
constexpr std::array<Row<uint8_t>, 11> kIcomRead{{{0x00, "LSB"},
                                                  {0x01, "USB"},
                                                  {0x02, "AM"},
                                                  {0x03, "CW"},
                                                  {0x04, "RTTY"},
                                                  {0x05, "FM"},
                                                  {0x06, "WFM"},
                                                  {0x07, "CW-R"},
                                                  {0x08, "RTTY-R"},
                                                  {0x17, "DV"},
                                                  {0x22, "DD"}}};
// DATA-L and DATA-FM send the plain LSB and FM bytes. DATA-U and unlisted names get the 0x01
// fallback, the same byte as USB.
constexpr std::array<Setting<uint8_t>, 11> kIcomWrite{{{"LSB", 0x00},
                                                       {"DATA-L", 0x00},
                                                       {"AM", 0x02},
                                                       {"CW", 0x03},
                                                       {"RTTY", 0x04},
                                                       {"FM", 0x05},
                                                       {"DATA-FM", 0x05},
                                                       {"WFM", 0x06},
                                                       {"CW-R", 0x07},
                                                       {"RTTY-R", 0x08},
                                                       {"USB", 0x01}}};

// The single sideband data code 0x0A reads back as DATA-U.
constexpr std::array<Row<uint8_t>, 9> kFt817Read{{{0x00, "LSB"},
                                                  {0x01, "USB"},
                                                  {0x02, "CW"},
                                                  {0x03, "CW-R"},
                                                  {0x04, "AM"},
                                                  {0x06, "WFM"},
                                                  {0x08, "FM"},
                                                  {0x0A, "DATA-U"},
                                                  {0x0C, "DATA-FM"}}};
// USB is absent and reaches 0x01 through the fallback. DATA-L shares DATA-U's code, so it reads
// back as DATA-U.
constexpr std::array<Setting<uint8_t>, 9> kFt817Write{{{"LSB", 0x00},
                                                       {"CW", 0x02},
                                                       {"CW-R", 0x03},
                                                       {"AM", 0x04},
                                                       {"WFM", 0x06},
                                                       {"FM", 0x08},
                                                       {"DATA-U", 0x0A},
                                                       {"DATA-L", 0x0A},
                                                       {"DATA-FM", 0x0C}}};

// rigctld words: what each reads as, and which word a name is sent as.
constexpr std::array<std::pair<const char*, const char*>, 14> kRigctldRead{{{"USB", "USB"},
                                                                           {"LSB", "LSB"},
                                                                           {"CW", "CW"},
                                                                           {"CWR", "CW-R"},
                                                                           {"AM", "AM"},
                                                                           {"AMS", "AM"},
                                                                           {"FM", "FM"},
                                                                           {"FMN", "FM"},
                                                                           {"WFM", "WFM"},
                                                                           {"RTTY", "RTTY"},
                                                                           {"RTTYR", "RTTY-R"},
                                                                           {"PKTLSB", "DATA-L"},
                                                                           {"PKTUSB", "DATA-U"},
                                                                           {"PKTFM", "DATA-FM"}}};
// USB has no row and comes from the fallback in rigctld_mode_word, as do FM-N and other unlisted
// names.
constexpr std::array<std::pair<const char*, const char*>, 11> kRigctldWrite{{{"LSB", "LSB"},
                                                                            {"CW", "CW"},
                                                                            {"CW-R", "CWR"},
                                                                            {"AM", "AM"},
                                                                            {"FM", "FM"},
                                                                            {"WFM", "WFM"},
                                                                            {"RTTY", "RTTY"},
                                                                            {"RTTY-R", "RTTYR"},
                                                                            {"DATA-L", "PKTLSB"},
                                                                            {"DATA-U", "PKTUSB"},
                                                                            {"DATA-FM", "PKTFM"}}};

}  // namespace

// Unknown receive modes fall into the sideband case: "dsb" gives "USB", or "DATA-U" with data. The
// data flag only matters for fm/nbfm, lsb and this default; "am"/"sam", "cw"/"cwn" and "wfm"
// ignore it.
std::string radio_mode_for_receive_mode(std::string_view m, bool data) {
  if (m == "am" || m == "sam") return "AM";
  if (m == "fm" || m == "nbfm") return data ? "DATA-FM" : "FM";
  if (m == "cw" || m == "cwn") return "CW";
  if (m == "lsb") return data ? "DATA-L" : "LSB";
  if (m == "wfm") return "WFM";
  return data ? "DATA-U" : "USB";
}

// Strips any data variant down to its base, then adds data back only for FM, USB and LSB.
// ("DATA-U", false) gives "USB", ("LSB", true) gives "DATA-L", and ("CW", true) stays "CW".
std::string apply_data_flag(std::string_view mode, bool data) {
  std::string base(mode);
  if (mode == "DATA-FM") base = "FM";
  else if (mode == "DATA-U") base = "USB";
  else if (mode == "DATA-L") base = "LSB";
  if (!data) return base;
  if (base == "FM") return "DATA-FM";
  if (base == "USB") return "DATA-U";
  if (base == "LSB") return "DATA-L";
  return base;
}

std::string kenwood_mode_name(char d) { return read_code(kKenwoodRead, d); }
char kenwood_mode_digit(std::string_view mode) { return write_code(kKenwoodWrite, mode, '2'); }
std::string yaesu_mode_name(char c) { return read_code(kYaesuRead, c); }
char yaesu_mode_char(std::string_view mode) { return write_code(kYaesuWrite, mode, '2'); }
std::string icom_mode_name(uint8_t b) { return read_code(kIcomRead, b); }
uint8_t icom_mode_byte(std::string_view mode) { return write_code(kIcomWrite, mode, uint8_t{0x01}); }
std::string ft817_mode_name(uint8_t b) { return read_code(kFt817Read, b); }
// Any code missing from kFt817Read, such as 0x05, is unknown, and the FT-817 probe rejects answers
// that carry one.
bool ft817_mode_known(uint8_t b) { return ft817_mode_name(b) != "?"; }
uint8_t ft817_mode_code(std::string_view mode) { return write_code(kFt817Write, mode, uint8_t{0x01}); }

// Matches words exactly, including case. An unknown word reads as "USB".
std::string radio_mode_from_rigctld(std::string_view word) {
  for (const auto& [w, name] : kRigctldRead)
    if (word == w) return name;
  return "USB";
}

// An unlisted name, USB among them, is sent as "USB".
std::string rigctld_mode_word(std::string_view mode) {
  for (const auto& [name, w] : kRigctldWrite)
    if (mode == name) return w;
  return "USB";
}

}  // namespace quorin::rig
