#pragma once
// Model names by what the radio answers: Icom by CI-V address, Kenwood and
// Yaesu by the digits of "ID".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorin::rig {

// "Icom IC-7300", or "Icom CI-V 5Fh" for an address outside the table.
std::string icom_model_name(uint8_t address);
// "Kenwood TS-590S", or "Kenwood (код 014)".
std::string kenwood_model_name(std::string_view digits);
// "Yaesu FT-991A", or "Yaesu (код 0999)".
std::string yaesu_model_name(std::string_view digits);

// The CI-V addresses tried when none is configured, most common first.
std::span<const uint8_t> civ_scan_addresses();

inline constexpr const char* kElecraftName = "Elecraft K3 / K3S / KX3 / KX2 / K4";
inline constexpr const char* kFt817Name = "Yaesu FT-817 / 857 / 897 (CAT)";

}  // namespace quorin::rig
