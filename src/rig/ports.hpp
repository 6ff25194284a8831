#pragma once
// The serial ports offered in the rig settings: the value to store and the
// label to show, from what the system's serial-port layer reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::rig {

// One port as the serial-port layer knows it.
struct SerialPortInfo {
  std::string name;         // full name: what is stored and opened
  std::string kernel_name;  // the label's short name when set (ttyUSB0 for a by-id path)
  bool usb = false;
  uint16_t vid = 0, pid = 0;
  std::optional<std::string> manufacturer, product;
};

struct SerialPortEntry {
  std::string path;
  std::string label;
  bool operator==(const SerialPortEntry&) const = default;
};

// Drops Bluetooth and debug consoles, labels, sorts by label bytes (stable).
std::vector<SerialPortEntry> label_serial_ports(const std::vector<SerialPortInfo>& ports);
// com0com, VSPE and other virtual ports (ASCII letters compared upper-cased).
bool is_virtual_serial_port(const std::string& name);

}  // namespace quorin::rig
