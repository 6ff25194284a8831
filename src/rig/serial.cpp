/*
 * Opens a serial device as raw 8N1 without flow control. It takes an exclusive flock and TIOCEXCL,
 * and holds DTR and RTS low from open onward. The constructor's steps (open, lock, lower the
 * lines, take exclusive access, read and change termios, apply, flush) close the descriptor on
 * every failure after open. apply lowers the lines again whenever the speed leaves B0. Only open
 * and the modem-line ioctls go through SerialOps; every other call is made directly.
 */
#include "rig/serial.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/error.hpp"

namespace quorin::rig {
namespace {

// One table serves both directions: baud_constant looks up by rate and speed() looks up by code. A
// rate missing here is refused even if the driver could run it.
constexpr struct {
  uint32_t baud;
  speed_t code;
} kSpeeds[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
               {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
               {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
               {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
               {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000}};

// g_real_ops is used whenever the constructor is given a null ops pointer.
SerialOps g_real_ops;

// A port without modem lines (pty, some adapters) answers one of these.
bool no_modem_lines(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

int SerialOps::open_port(const char* path, int flags) { return ::open(path, flags); }
int SerialOps::modem_ioctl(int fd, unsigned long request, int* bits) { return ::ioctl(fd, request, bits); }

bool baud_constant(uint32_t baud, unsigned* out) {
  for (const auto& s : kSpeeds)
    if (s.baud == baud) {
      *out = s.code;
      return true;
    }
  return false;
}

SerialPort::SerialPort(const std::string& path, uint32_t baud, SerialOps* ops) : ops_(ops ? ops : &g_real_ops) {
  speed_t code = 0;
  // Baud 0 skips validation and leaves the port's current speed alone.
  if (baud != 0 && !baud_constant(baud, &code)) throw core::Error("unsupported baud rate " + std::to_string(baud));
  // O_NONBLOCK keeps open from waiting on carrier; O_NOCTTY keeps the device from becoming the
  // controlling terminal.
  fd_ = ops_->open_port(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    int e = errno;
    if (e == EBUSY) throw core::Error("in use by another program");
    throw core::Error(std::strerror(e));
  }
  // Another program's hold is checked before the lines are touched: they
  // may be keying its radio.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    // EWOULDBLOCK from a non-blocking flock means another holder has the port; other errno values
    // pass through as system text.
    if (e == EWOULDBLOCK) throw core::Error("in use by another program");
    throw core::Error(std::strerror(e));
  }
  // The lines are lowered before any termios change; the result is ignored, so a port without
  // modem lines still opens.
  set_line(TIOCM_DTR | TIOCM_RTS, false);
  ::ioctl(fd_, TIOCEXCL);
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) {
    int e = errno;
    close_port();
    throw core::Error(std::strerror(e));
  }
  ::cfmakeraw(&t);
  // Clearing HUPCL keeps close from dropping the modem lines. CRTSCTS and the IX* flags off means
  // no flow control.
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME both 0, a read returns at once with whatever is already there.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  try {
    apply(t, code, baud != 0);
  } catch (const core::Error&) {
    close_port();
    throw;
  }
  ::tcflush(fd_, TCIOFLUSH);
}

void SerialPort::apply(termios& t, unsigned code, bool new_speed) {
  // Leaving speed 0 (hang-up) raises DTR and RTS again: lower them after.
  const bool from_zero = ::cfgetospeed(&t) == B0;
  if (new_speed) {
    ::cfsetispeed(&t, code);
    ::cfsetospeed(&t, code);
  }
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) throw core::Error(std::strerror(errno));
  // t holds the requested settings, not a fresh read-back, so this test uses the speed that was
  // asked for.
  if (from_zero && ::cfgetospeed(&t) != B0) set_line(TIOCM_DTR | TIOCM_RTS, false);
}

void SerialPort::set_speed(uint32_t baud) {
  speed_t code = 0;
  if (!baud_constant(baud, &code)) throw core::Error("unsupported baud rate " + std::to_string(baud));
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) throw core::Error(std::strerror(errno));
  apply(t, code, true);
}

SerialPort::~SerialPort() { close_port(); }

// The moved-from object gets fd -1, so its destructor closes nothing.
SerialPort::SerialPort(SerialPort&& o) noexcept : fd_(o.fd_), ops_(o.ops_) { o.fd_ = -1; }

SerialPort& SerialPort::operator=(SerialPort&& o) noexcept {
  if (this != &o) {
    // This object's own port is closed, with its lock and exclusivity released, before it takes
    // the other descriptor.
    close_port();
    fd_ = o.fd_;
    ops_ = o.ops_;
    o.fd_ = -1;
  }
  return *this;
}

void SerialPort::close_port() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool SerialPort::set_line(int bit, bool on) {
  int bits = bit;
  if (ops_->modem_ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
  // ENOTTY and EINVAL count as success, so a pty behaves as though the line had changed.
  return no_modem_lines(errno);
}

bool SerialPort::set_rts(bool on) { return set_line(TIOCM_RTS, on); }
bool SerialPort::set_dtr(bool on) { return set_line(TIOCM_DTR, on); }

void SerialPort::discard() { ::tcflush(fd_, TCIOFLUSH); }

void SerialPort::drain() { ::tcdrain(fd_); }

uint32_t SerialPort::speed() const {
  termios t{};
  // Also returns 0 when the system's speed code is not in the table.
  if (::tcgetattr(fd_, &t) != 0) return 0;
  speed_t code = ::cfgetospeed(&t);
  for (const auto& s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

}  // namespace quorin::rig
