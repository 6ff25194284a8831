#include "os/serial_ports.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::os {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_attr(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  return core::text::trim(s);
}

std::optional<uint16_t> hex16(const std::optional<std::string>& s) {
  if (!s || s->empty() || s->size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : *s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<uint16_t>(v);
}

bool starts_with_any(const std::string& n) {
  return n.starts_with("ttyUSB") || n.starts_with("ttyACM") || n.starts_with("ttyS");
}

// The by-id links of /dev/serial, by the kernel name they point at.
std::map<std::string, fs::path> by_id_links(const fs::path& dev_root) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  const fs::path dir = dev_root / "serial" / "by-id";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    if (!it->is_symlink(lec)) continue;
    fs::path target = fs::read_symlink(it->path(), lec);
    if (lec) continue;
    if (target.is_relative()) target = (dir / target).lexically_normal();
    // Only a link that really leads to dev_root/NAME counts.
    if (target.parent_path().lexically_normal() != dev_root.lexically_normal()) continue;
    auto name = target.filename().string();
    auto& kept = out[name];
    if (kept.empty() || it->path() < kept) kept = it->path();
  }
  return out;
}

}  // namespace

std::vector<SerialPortInfo> enumerate_serial_ports(const fs::path& sys_root, const fs::path& dev_root) {
  const fs::path cls = sys_root / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(cls, ec);
  if (ec) throw core::Error("cannot list " + cls.string() + ": " + ec.message());
  std::vector<std::string> names;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  const auto links = by_id_links(dev_root);

  std::vector<SerialPortInfo> out;
  for (const auto& name : names) {
    if (!starts_with_any(name)) continue;
    const fs::path entry = cls / name;
    std::error_code dec;
    const fs::path device = fs::canonical(entry / "device", dec);
    if (dec) continue;  // no hardware behind it
    if (name.starts_with("ttyS")) {
      auto type = read_attr(entry / "type");
      if (!type || *type == "0") continue;
    }
    SerialPortInfo p;
    p.kernel_name = name;
    auto link = links.find(name);
    p.name = link != links.end() ? link->second.string() : (dev_root / name).string();
    // The USB device is the nearest parent with vendor and product ids.
    const fs::path top = fs::weakly_canonical(sys_root, dec);
    for (fs::path d = device; !d.empty() && d != top && d != d.root_path(); d = d.parent_path()) {
      auto vid = hex16(read_attr(d / "idVendor"));
      auto pid = hex16(read_attr(d / "idProduct"));
      if (!vid || !pid) continue;
      p.usb = true;
      p.vid = *vid;
      p.pid = *pid;
      p.manufacturer = read_attr(d / "manufacturer");
      p.product = read_attr(d / "product");
      break;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorin::os
