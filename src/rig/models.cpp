/*
 * Turns what a radio answers with into a display name: an Icom CI-V address, or the digits a
 * Kenwood or Yaesu returns for "ID". Each lookup is a linear scan of a fixed table, and the first
 * exact match wins. With no match, a name is built from the raw identifier. A separate list gives
 * the CI-V addresses the Icom probe tries, in order, when none is configured.
 */
#include "rig/models.hpp"

#include <fmt/format.h>

namespace quorin::rig {
namespace {

struct IcomRow {
  uint8_t address;
  const char* model;
};

constexpr IcomRow kIcom[] = {
    {0x02, "IC-731"},      {0x04, "IC-735"},      {0x08, "IC-R7000"},    {0x10, "IC-275"},      {0x12, "IC-375"},
    {0x14, "IC-475"},      {0x16, "IC-575"},      {0x18, "IC-1275"},     {0x1A, "IC-R71"},      {0x1C, "IC-751"},
    {0x1E, "IC-761"},      {0x20, "IC-271"},      {0x22, "IC-471"},      {0x24, "IC-1271"},     {0x26, "IC-781"},
    {0x28, "IC-725"},      {0x2A, "IC-R9000"},    {0x2C, "IC-765"},      {0x2E, "IC-970"},      {0x30, "IC-726"},
    {0x32, "IC-R72"},      {0x34, "IC-R7100"},    {0x38, "IC-728"},      {0x3A, "IC-729"},      {0x3C, "IC-737"},
    {0x3E, "IC-707"},      {0x40, "IC-736"},      {0x42, "IC-820"},      {0x44, "IC-738"},      {0x46, "IC-775"},
    {0x48, "IC-706"},      {0x4A, "IC-R8500"},    {0x4C, "IC-821H"},     {0x4E, "IC-706MKII"},  {0x50, "IC-756"},
    {0x52, "IC-R10"},      {0x56, "IC-746"},      {0x58, "IC-706MKIIG"}, {0x5A, "IC-R75"},      {0x5C, "IC-756PRO"},
    {0x5E, "IC-718"},      {0x60, "IC-910"},      {0x62, "IC-78"},       {0x64, "IC-756PROII"}, {0x66, "IC-746PRO"},
    {0x68, "IC-703"},      {0x6A, "IC-7800"},     {0x6C, "IC-R20"},      {0x6E, "IC-756PROIII"}, {0x70, "IC-7000"},
    {0x72, "IC-R9500"},    {0x74, "IC-7700"},     {0x76, "IC-7200"},     {0x78, "IC-RX7"},      {0x7A, "IC-7600"},
    {0x7C, "IC-9100"},     {0x7E, "IC-R6"},       {0x80, "IC-7410"},     {0x88, "IC-7100"},     {0x8E, "IC-7851"},
    {0x94, "IC-7300"},     {0x96, "IC-R8600"},    {0x98, "IC-7610"},     {0x9C, "IC-R30"},      {0xA2, "IC-9700"},
    {0xA4, "IC-705"},      {0xAC, "IC-905"},      {0xB2, "IC-7760"},     {0xB6, "IC-7300 Mk2"},
};
// Pins the table at 69 rows, so adding or dropping a row breaks the build until this number
// changes too.
static_assert(sizeof(kIcom) / sizeof(kIcom[0]) == 69);

struct IdRow {
  const char* id;
  const char* model;
};

// Keys are exact three-digit strings as the probe extracts them, so "17" does not match "017".
constexpr IdRow kKenwood[] = {
    {"001", "TS-940"},    {"002", "TS-811"},    {"003", "TS-711"},    {"004", "TS-440"}, {"005", "R-5000"},
    {"006", "TS-140S"},   {"007", "TS-790"},    {"008", "TS-950S"},   {"009", "TS-850"}, {"010", "TS-450S"},
    {"011", "TS-690S"},   {"012", "TS-950SDX"}, {"013", "TS-50"},     {"015", "TS-870S"}, {"017", "TS-570D"},
    {"018", "TS-570S"},   {"019", "TS-2000"},   {"020", "TS-480"},    {"021", "TS-590S"}, {"022", "TS-990S"},
    {"023", "TS-590SG"},  {"024", "TS-890S"},
};

// Several IDs may share one model name, as the three FTDX9000 rows do.
constexpr IdRow kYaesu[] = {
    {"0101", "FTDX9000"}, {"0102", "FTDX9000"}, {"0103", "FTDX9000"}, {"0241", "FT-450"},   {"0244", "FT-450D"},
    {"0251", "FT-2000"},  {"0252", "FT-2000D"}, {"0310", "FT-950"},   {"0362", "FTDX5000"}, {"0460", "FTDX3000"},
    {"0570", "FT-991"},   {"0583", "FTDX1200"}, {"0650", "FT-891"},   {"0670", "FT-991A"},  {"0681", "FTDX101D"},
    {"0682", "FTDX101MP"}, {"0761", "FTDX10"},  {"0800", "FT-710"},
};

// Twenty addresses, tried in this order by the Icom probe; the first one that answers ends the
// scan.
constexpr uint8_t kScan[] = {0x94, 0xA4, 0x88, 0xA2, 0x98, 0x70, 0x76, 0x80, 0x7C, 0x5E,
                             0x58, 0x96, 0xAC, 0x8E, 0x7A, 0x6A, 0x66, 0x6E, 0x60, 0x5A};

// Compares whole strings and returns nullptr when no row matches.
template <size_t N>
const char* find_id(const IdRow (&rows)[N], std::string_view digits) {
  for (const auto& r : rows)
    if (digits == r.id) return r.model;
  return nullptr;
}

}  // namespace

std::string icom_model_name(uint8_t address) {
  for (const auto& r : kIcom)
    if (r.address == address) return std::string("Icom ") + r.model;
  // An unknown address keeps two uppercase hex digits, so 0x5F becomes "Icom CI-V 5Fh".
  return fmt::format("Icom CI-V {:02X}h", address);
}

std::string kenwood_model_name(std::string_view digits) {
  if (const char* m = find_id(kKenwood, digits)) return std::string("Kenwood ") + m;
  // Unmatched digits are kept verbatim in parentheses after the brand, so "014" appears as given.
  return "Kenwood (\u043a\u043e\u0434 " + std::string(digits) + ")";
}

std::string yaesu_model_name(std::string_view digits) {
  if (const char* m = find_id(kYaesu, digits)) return std::string("Yaesu ") + m;
  return "Yaesu (\u043a\u043e\u0434 " + std::string(digits) + ")";
}

std::span<const uint8_t> civ_scan_addresses() { return kScan; }

}  // namespace quorin::rig
