#pragma once
// The system's serial ports from sysfs: hardware ports only, with the USB
// ids and texts of a USB adapter and its stable /dev/serial/by-id name.
#include <filesystem>
#include <vector>

#include "rig/ports.hpp"

namespace quorin::platform {

// ttyUSB*, ttyACM* and ttyS* ports that have a device behind them (a ttyS
// whose UART type is 0 is a phantom). Both roots are parameters so tests can
// hand in a tree of their own. Throws core::Error when the tty class cannot
// be read.
std::vector<rig::SerialPortInfo> enumerate_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                                        const std::filesystem::path& dev_root = "/dev");

// The labelled list of this computer's ports; empty when they cannot be listed.
std::vector<rig::SerialPortEntry> list_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                                    const std::filesystem::path& dev_root = "/dev");

}  // namespace quorin::platform
