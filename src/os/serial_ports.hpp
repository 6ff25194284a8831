#pragma once
// The system's serial ports from sysfs: hardware ports only, with the USB
// ids and texts of a USB adapter and its stable /dev/serial/by-id name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::os {

// One port as the system knows it.
struct SerialPortInfo {
  std::string name;         // full name: what is stored and opened
  std::string kernel_name;  // the label's short name when set (ttyUSB0 for a by-id path)
  bool usb = false;
  uint16_t vid = 0, pid = 0;
  std::optional<std::string> manufacturer, product;
};

// ttyUSB*, ttyACM* and ttyS* ports that have a device behind them (a ttyS
// whose UART type is 0 is a phantom). Both roots are parameters so tests can
// hand in a tree of their own. Throws core::Error when the tty class cannot
// be read.
std::vector<SerialPortInfo> enumerate_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                                   const std::filesystem::path& dev_root = "/dev");

}  // namespace quorin::os
