// Serial ports for the rig settings: labels and order, the sysfs listing on
// fixture trees and on this machine (checked against libserialport), and the
// rig_ports command.
#include <gtest/gtest.h>

#include <libserialport.h>

#include <filesystem>
#include <set>

#include "app/app.hpp"
#include "app/commands/rig.hpp"
#include "app_fixture.hpp"
#include "os/serial_ports.hpp"
#include "rig/ports.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::rig;
namespace fs = std::filesystem;

namespace {

// A non-USB port with only a name: zero vendor and product IDs and no descriptor strings.
SerialPortInfo plain(const std::string& name) { return {name, "", false, 0, 0, std::nullopt, std::nullopt}; }

// A USB port whose manufacturer and product strings may be missing, blank or padded, so the label
// fallbacks can be exercised.
SerialPortInfo usb(const std::string& name, uint16_t vid, uint16_t pid, std::optional<std::string> mfr = std::nullopt,
                   std::optional<std::string> product = std::nullopt) {
  return {name, "", true, vid, pid, std::move(mfr), std::move(product)};
}

std::vector<std::string> labels(const std::vector<SerialPortEntry>& e) {
  std::vector<std::string> out;
  for (const auto& x : e) out.push_back(x.label);
  return out;
}

}  // namespace

TEST(SerialPortLabels, LabelsAndByteOrder) {
  auto list = label_serial_ports({
      plain("COM3"),
      plain("COM10"),
      plain("com1"),
      usb("COM7", 0x0403, 0x6001),
      usb("COM5", 0x10C4, 0xEA60, " ", "\t"),
      usb("COM6", 0x0403, 0x6001, "  FTDI", "FT232R  USB UART "),
      usb("COM8", 0x2341, 0x0043, std::nullopt, "Arduino Uno"),
      plain("/dev/serial/by-id/usb-X-if00"),
      plain("/dev/tty.Bluetooth-Incoming-Port"),
      plain("/dev/cu.debug-console"),
      plain("/dev/rfcomm-bluetooth"),
      plain("COM3"),
  });
  // Labels sort in byte order, so "COM10" precedes "COM3" and uppercase precedes "com1", and the
  // duplicate COM3 is kept. The Bluetooth-Incoming-Port and debug-console names are dropped, while
  // rfcomm-bluetooth stays. /dev paths are labelled by their last component. A USB port shows its
  // trimmed manufacturer and product, inner spaces kept. It shows the product alone when the
  // manufacturer is missing, and "USB vid:pid" in lowercase hex when both are blank or missing.
  EXPECT_EQ(labels(list), (std::vector<std::string>{"COM10", "COM3", "COM3", "COM5 (USB 10c4:ea60)",
                                                    "COM6 (FTDI FT232R  USB UART)", "COM7 (USB 0403:6001)",
                                                    "COM8 (Arduino Uno)", "com1", "rfcomm-bluetooth", "usb-X-if00"}));
  // Only the label is shortened; the entry's path still holds the full device path.
  EXPECT_EQ(list[8].path, "/dev/rfcomm-bluetooth");
  EXPECT_EQ(list[9].path, "/dev/serial/by-id/usb-X-if00");
  // Each entry becomes an object with path before label.
  EXPECT_EQ(commands::serial_ports_json({{"/dev/ttyS0", "ttyS0"}}).dump(), R"([{"path":"/dev/ttyS0","label":"ttyS0"}])");
}

TEST(SerialPortLabels, VirtualPorts) {
  // CNCA/CNCB names in either case, com0com, VSPE and names containing "Virtual" count as virtual.
  // COM7, /dev/ttyUSB0 and /dev/ttyCNC do not.
  for (const char* v : {"CNCA0", "cnca0", "CNCB3", "com0com7", "VSPE1", "/dev/my-Virtual-port"}) EXPECT_TRUE(is_virtual_serial_port(v)) << v;
  for (const char* p : {"COM7", "/dev/ttyUSB0", "/dev/ttyCNC"}) EXPECT_FALSE(is_virtual_serial_port(p)) << p;
}

namespace {

// A sysfs tree and a /dev of a computer with an FTDI and a CP210x adapter, an
// Arduino, a real and a phantom UART and a virtual console.
struct FixtureTree {
  test::TempDir dir;
  // sys and dev are initialised after dir because members initialise in declaration order, so
  // dir.path() is already valid here.
  fs::path sys = dir.path() / "sys", dev = dir.path() / "dev";

  // Sysfs attribute files end in a newline, so every fixture file gets one; missing parent
  // directories are created first.
  void file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::write_file(p, text + "\n");
  }
  // A tty class entry NAME for the device at `device` (below sys/devices).
  void tty(const std::string& name, const fs::path& device, const fs::path& tty_dir) {
    fs::create_directories(tty_dir);
    fs::create_directories(sys / "class" / "tty");
    // The class entry is a relative symlink to the tty directory, and tty_dir/device links back to
    // the hardware only when a device is given. An entry without that link looks like a virtual
    // tty.
    fs::create_directory_symlink(fs::relative(tty_dir, sys / "class" / "tty"), sys / "class" / "tty" / name);
    if (!device.empty()) fs::create_directory_symlink(fs::relative(device, tty_dir), tty_dir / "device");
    // Each port also gets an empty file under dev with its kernel name.
    file(dev / name, "");
  }

  FixtureTree() {
    const fs::path usb1 = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    file(usb1 / "1-1/idVendor", "0403");
    file(usb1 / "1-1/idProduct", "6001");
    file(usb1 / "1-1/manufacturer", "FTDI");
    file(usb1 / "1-1/product", "FT232R USB UART");
    // ttyUSB0's device link points at a child two levels below the USB device holding idVendor and
    // the descriptor strings. The expected label shows the listing still finds them.
    tty("ttyUSB0", usb1 / "1-1/1-1:1.0/ttyUSB0", usb1 / "1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
    file(usb1 / "1-2/idVendor", "10c4");
    file(usb1 / "1-2/idProduct", "ea60");
    tty("ttyUSB1", usb1 / "1-2/1-2:1.0/ttyUSB1", usb1 / "1-2/1-2:1.0/ttyUSB1/tty/ttyUSB1");
    file(usb1 / "1-3/idVendor", "2341");
    file(usb1 / "1-3/idProduct", "0043");
    file(usb1 / "1-3/manufacturer", "Arduino (www.arduino.cc)");
    // ttyACM0's device link points directly at the interface, one level below its USB device.
    tty("ttyACM0", usb1 / "1-3/1-3:1.0", usb1 / "1-3/1-3:1.0/tty/ttyACM0");
    tty("ttyS0", sys / "devices/pnp0/00:01", sys / "devices/pnp0/00:01/tty/ttyS0");
    // ttyS0 has type 4 and is expected in the listing; ttyS1 has type 0 and is expected to be left
    // out.
    file(sys / "devices/pnp0/00:01/tty/ttyS0/type", "4");
    tty("ttyS1", sys / "devices/platform/serial8250", sys / "devices/platform/serial8250/tty/ttyS1");
    file(sys / "devices/platform/serial8250/tty/ttyS1/type", "0");
    // tty0 and ttyUSB9 have no device link, and neither appears in the expected listing.
    tty("tty0", {}, sys / "devices/virtual/tty/tty0");
    tty("ttyUSB9", {}, sys / "devices/virtual/tty/ttyUSB9");  // a name without hardware
    fs::create_directories(dev / "serial/by-id");
    // The by-id link resolving to ttyUSB0 replaces that port's path. usb-stray-link points
    // elsewhere, so ttyUSB1 keeps its plain path.
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    fs::create_symlink("../../elsewhere/ttyUSB1", dev / "serial/by-id/usb-stray-link");
  }
};

}  // namespace

TEST(SerialPortListing, FixtureTree) {
  FixtureTree t;
  auto ports = rig::list_serial_ports(t.sys, t.dev);
  const std::string d = t.dev.string();
  EXPECT_EQ(ports, (std::vector<SerialPortEntry>{
                       {d + "/ttyACM0", "ttyACM0 (Arduino (www.arduino.cc))"},
                       {d + "/ttyS0", "ttyS0"},
                       {d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0 (FTDI FT232R USB UART)"},
                       {d + "/ttyUSB1", "ttyUSB1 (USB 10c4:ea60)"},
                   }));
  // For a missing sysfs root the rig-level listing returns empty, while the os-level enumeration
  // throws core::Error.
  EXPECT_TRUE(rig::list_serial_ports(t.dir.path() / "nothing", t.dev).empty());
  EXPECT_THROW(os::enumerate_serial_ports(t.dir.path() / "nothing", t.dev), core::Error);
}

TEST(SerialPortListing, ThisMachineAgreesWithLibserialport) {
  std::set<std::string> theirs;
  sp_port** list = nullptr;
  if (sp_list_ports(&list) == SP_OK) {
    // Only file names are compared, since libserialport reports full paths and our side reports
    // kernel names. If sp_list_ports fails, the expected set stays empty.
    for (sp_port** p = list; *p; ++p) theirs.insert(fs::path(sp_get_port_name(*p)).filename().string());
    sp_free_port_list(list);
  }
  std::set<std::string> ours;
  for (const auto& p : os::enumerate_serial_ports()) ours.insert(p.kernel_name);
  EXPECT_EQ(ours, theirs);
}

TEST(SerialPortListing, RigPortsCommand) {
  App app;
  auto a = test::call(app, "rig_ports");
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The command answers with the same JSON as the default listing, an array even when the machine
  // has no port.
  EXPECT_EQ(a.value, commands::serial_ports_json(rig::list_serial_ports()));
  EXPECT_TRUE(a.value.is_array());
}
