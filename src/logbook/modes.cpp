#include "logbook/modes.hpp"

#include <algorithm>

#include "core/ascii.hpp"

namespace quorin::logbook {
namespace {

// Submode and the mode it belongs to, as the ADIF standard's mode table
// lists those that logs meet.
struct Submode {
  std::string_view name, mode;
};
constexpr Submode kSubmodes[] = {
    {"USB", "SSB"}, {"LSB", "SSB"},
    {"PCW", "CW"},
    {"ASCI", "RTTY"},
    {"FT4", "MFSK"}, {"JS8", "MFSK"}, {"FST4", "MFSK"}, {"FST4W", "MFSK"}, {"Q65", "MFSK"}, {"JTMS", "MFSK"},
    {"FSQCALL", "MFSK"}, {"MFSK4", "MFSK"}, {"MFSK8", "MFSK"}, {"MFSK11", "MFSK"}, {"MFSK16", "MFSK"},
    {"MFSK22", "MFSK"}, {"MFSK31", "MFSK"}, {"MFSK32", "MFSK"}, {"MFSK64", "MFSK"}, {"MFSK64L", "MFSK"},
    {"MFSK128", "MFSK"}, {"MFSK128L", "MFSK"},
    {"PSK10", "PSK"}, {"PSK31", "PSK"}, {"PSK63", "PSK"}, {"PSK63F", "PSK"}, {"PSK125", "PSK"}, {"PSK250", "PSK"},
    {"PSK500", "PSK"}, {"PSK1000", "PSK"}, {"PSKAM10", "PSK"}, {"PSKAM31", "PSK"}, {"PSKAM50", "PSK"},
    {"PSKFEC31", "PSK"}, {"QPSK31", "PSK"}, {"QPSK63", "PSK"}, {"QPSK125", "PSK"}, {"QPSK250", "PSK"},
    {"QPSK500", "PSK"}, {"FSK31", "PSK"}, {"SIM31", "PSK"}, {"8PSK125", "PSK"}, {"8PSK125F", "PSK"},
    {"8PSK250", "PSK"}, {"8PSK250F", "PSK"}, {"8PSK500", "PSK"}, {"8PSK500F", "PSK"}, {"8PSK1000", "PSK"},
    {"8PSK1000F", "PSK"},
    {"JT65A", "JT65"}, {"JT65B", "JT65"}, {"JT65B2", "JT65"}, {"JT65C", "JT65"}, {"JT65C2", "JT65"},
    {"JT9-1", "JT9"}, {"JT9-2", "JT9"}, {"JT9-5", "JT9"}, {"JT9-10", "JT9"}, {"JT9-30", "JT9"}, {"JT9A", "JT9"},
    {"JT9B", "JT9"}, {"JT9C", "JT9"}, {"JT9D", "JT9"}, {"JT9E", "JT9"}, {"JT9E FAST", "JT9"}, {"JT9F", "JT9"},
    {"JT9F FAST", "JT9"}, {"JT9G", "JT9"}, {"JT9G FAST", "JT9"}, {"JT9H", "JT9"}, {"JT9H FAST", "JT9"},
    {"JT4A", "JT4"}, {"JT4B", "JT4"}, {"JT4C", "JT4"}, {"JT4D", "JT4"}, {"JT4E", "JT4"}, {"JT4F", "JT4"},
    {"JT4G", "JT4"},
    {"QRA64A", "QRA64"}, {"QRA64B", "QRA64"}, {"QRA64C", "QRA64"}, {"QRA64D", "QRA64"}, {"QRA64E", "QRA64"},
    {"ISCAT-A", "ISCAT"}, {"ISCAT-B", "ISCAT"},
    {"FMHELL", "HELL"}, {"FSKHELL", "HELL"}, {"HELL80", "HELL"}, {"HELLX5", "HELL"}, {"HELLX9", "HELL"},
    {"HFSK", "HELL"}, {"PSKHELL", "HELL"}, {"SLOWHELL", "HELL"},
    {"DOMINOEX", "DOMINO"}, {"DOMINOF", "DOMINO"}, {"DOMINO4", "DOMINO"}, {"DOMINO5", "DOMINO"},
    {"DOMINO8", "DOMINO"}, {"DOMINO11", "DOMINO"}, {"DOMINO16", "DOMINO"}, {"DOMINO22", "DOMINO"},
    {"DOMINO44", "DOMINO"}, {"DOMINO88", "DOMINO"},
    {"THOR-M", "THOR"}, {"THOR4", "THOR"}, {"THOR5", "THOR"}, {"THOR8", "THOR"}, {"THOR11", "THOR"},
    {"THOR16", "THOR"}, {"THOR22", "THOR"}, {"THOR25X4", "THOR"}, {"THOR50X1", "THOR"}, {"THOR50X2", "THOR"},
    {"THOR100", "THOR"},
    {"OLIVIA 4/125", "OLIVIA"}, {"OLIVIA 4/250", "OLIVIA"}, {"OLIVIA 8/250", "OLIVIA"}, {"OLIVIA 8/500", "OLIVIA"},
    {"OLIVIA 16/500", "OLIVIA"}, {"OLIVIA 16/1000", "OLIVIA"}, {"OLIVIA 32/1000", "OLIVIA"},
    {"AMTORFEC", "TOR"}, {"GTOR", "TOR"}, {"NAVTEX", "TOR"}, {"SITORB", "TOR"},
    {"PAC2", "PAC"}, {"PAC3", "PAC"}, {"PAC4", "PAC"},
    {"PAX2", "PAX"},
    {"CHIP64", "CHIP"}, {"CHIP128", "CHIP"},
};

// Voice, CW and pictures: what the log's DIGI choice leaves out.
constexpr std::string_view kNotDigital[] = {"SSB", "AM", "FM", "CW", "SSTV", "ATV", "FAX", "DIGITALVOICE",
                                             "DSTAR", "C4FM", "DMR", "FREEDV", "M17"};

using core::ascii::iequals;

std::optional<std::string_view> present(std::optional<std::string_view> s) {
  return s && !s->empty() ? s : std::nullopt;
}

// The mode with its submode, a submode written as the mode moved to its place.
struct Pair {
  std::string_view mode;
  std::optional<std::string_view> sub;
};
Pair normal(std::string_view mode, std::optional<std::string_view> sub) {
  sub = present(sub);
  if (auto p = adif_parent_mode(mode)) return {*p, sub ? sub : mode};
  return {mode, sub};
}

}  // namespace

std::optional<std::string_view> adif_parent_mode(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const Submode& s : kSubmodes)
    if (iequals(s.name, name)) return s.mode;
  return std::nullopt;
}

std::string_view shown_mode(std::string_view mode, std::optional<std::string_view> submode) {
  return present(submode) ? *submode : mode;
}

bool same_mode(std::string_view mode_a, std::optional<std::string_view> sub_a, std::string_view mode_b,
               std::optional<std::string_view> sub_b) {
  const Pair a = normal(mode_a, sub_a), b = normal(mode_b, sub_b);
  if (a.mode != b.mode) return false;
  return !a.sub || !b.sub || *a.sub == *b.sub;
}

bool mode_matches(std::string_view choice, std::string_view mode, std::optional<std::string_view> submode) {
  submode = present(submode);
  if (choice == mode || (submode && choice == *submode)) return true;
  if (auto p = adif_parent_mode(mode); p && choice == *p) return true;
  if (choice != "DIGI" || mode.empty()) return false;
  const Pair n = normal(mode, submode);
  for (std::string_view v : kNotDigital)
    if (iequals(v, n.mode) || iequals(v, mode)) return false;
  return true;
}

}  // namespace quorin::logbook
