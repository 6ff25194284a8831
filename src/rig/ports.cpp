/*
 * Turns what the system reports about its serial ports into the entries the rig settings offer:
 * filtered, labelled and sorted by label. It also names virtual ports by matching parts of their
 * names. list_serial_ports passes os::enumerate_serial_ports through label_serial_ports and turns
 * any std::exception into an empty list.
 */
#include "rig/ports.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace quorin::rig {

std::vector<SerialPortEntry> label_serial_ports(const std::vector<SerialPortInfo>& ports) {
  std::vector<SerialPortEntry> out;
  for (const auto& p : ports) {
    // Any name containing either text is dropped, wherever the text appears in the path.
    if (p.name.find("Bluetooth") != std::string::npos || p.name.find("debug-console") != std::string::npos) continue;
    std::string shortname = p.kernel_name;
    // Without a kernel name, the text after the last slash is used, so "/dev/ttyUSB0" gives
    // "ttyUSB0"; a name with no slash is kept whole.
    if (shortname.empty()) {
      auto slash = p.name.rfind('/');
      shortname = slash == std::string::npos ? p.name : p.name.substr(slash + 1);
    }
    std::string label = shortname;
    if (p.usb) {
      std::string text;
      if (p.manufacturer) text = *p.manufacturer;
      if (p.product) text += (p.manufacturer ? " " : "") + *p.product;
      text = core::text::trim(text);
      // When manufacturer and product both trim to nothing, the IDs are shown instead as four hex
      // digits each: vid 0x1234, pid 0x5 gives " (USB 1234:0005)".
      label += text.empty() ? fmt::format(" (USB {:04x}:{:04x})", p.vid, p.pid) : " (" + text + ")";
    }
    out.push_back({p.name, std::move(label)});
  }
  // std::string's < compares bytes, and the stable sort keeps equal labels in enumeration order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

bool is_virtual_serial_port(const std::string& name) {
  // A match can fall anywhere in the name, so "/dev/cnca0" counts as virtual through "CNCA".
  const std::string up = core::ascii::to_upper(name);
  for (const char* v : {"CNCA", "CNCB", "COM0COM", "VSPE", "VIRTUAL"})
    if (up.find(v) != std::string::npos) return true;
  return false;
}

std::vector<SerialPortEntry> list_serial_ports(const std::filesystem::path& sys_root,
                                               const std::filesystem::path& dev_root) {
  try {
    return label_serial_ports(os::enumerate_serial_ports(sys_root, dev_root));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quorin::rig
