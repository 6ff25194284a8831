#pragma once
// The serial ports offered in the rig settings: the value to store and the
// label to show, from what the system's serial-port layer reports.
#include <cstdint>
#include <optional>
#include <string>
#include <filesystem>
#include <vector>

#include "os/serial_ports.hpp"

namespace quorin::rig {

using os::SerialPortInfo;

struct SerialPortEntry {
  std::string path;
  std::string label;
  bool operator==(const SerialPortEntry&) const = default;
};

// Drops Bluetooth and debug consoles, labels, sorts by label bytes (stable).
std::vector<SerialPortEntry> label_serial_ports(const std::vector<SerialPortInfo>& ports);
// com0com, VSPE and other virtual ports (ASCII letters compared upper-cased).
bool is_virtual_serial_port(const std::string& name);

// The labelled list of this computer's ports (the roots are for tests);
// empty when they cannot be listed.
std::vector<SerialPortEntry> list_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                               const std::filesystem::path& dev_root = "/dev");

}  // namespace quorin::rig
