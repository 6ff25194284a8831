#pragma once
// Our serial port: raw 8N1 without flow control, waits through poll(), an
// exclusive hold on the port, and DTR and RTS low from the moment it opens
// (Linux raises both at open; an interface keying on a line would transmit)
// and after it closes (no hang-up on close).
#include <chrono>
#include <cstdint>
#include <string>

struct termios;

namespace quorin::rig {

// Opening the device and the modem-line calls (TIOCMBIS, TIOCMBIC,
// TIOCMGET) go through this, so a test can see how often a port was opened
// and what was done to DTR and RTS after it. Answer -1 with errno set on
// failure, like open and ioctl.
struct SerialOps {
  virtual ~SerialOps() = default;
  virtual int open_port(const char* path, int flags);
  virtual int modem_ioctl(int fd, unsigned long request, int* bits);
};

class SerialPort {
 public:
  // Opens `path` at `baud` (0 keeps the port's speed). Throws core::Error
  // with the system's text, or "in use by another program" when another
  // program holds the port. `ops` null: the real calls.
  SerialPort(const std::string& path, uint32_t baud, SerialOps* ops = nullptr);
  ~SerialPort();
  SerialPort(SerialPort&& o) noexcept;
  SerialPort& operator=(SerialPort&& o) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  int fd() const { return fd_; }
  // Raises (on) or lowers one line; false with errno set when the port
  // refused. A port without modem lines (a pty) counts as done.
  bool set_rts(bool on);
  bool set_dtr(bool on);
  // Discards pending input and output.
  void discard();
  // Waits until written bytes have left.
  void drain();
  // The speed the system reports for the open port; 0 when it cannot say.
  uint32_t speed() const;
  // Another speed on the open port. Throws core::Error.
  void set_speed(uint32_t baud);

 private:
  bool set_line(int bit, bool on);
  void apply(termios& t, unsigned code, bool set_speed);
  void close_port();
  int fd_ = -1;
  SerialOps* ops_ = nullptr;
};

// The termios speed constant of a rate; false for a rate the system lacks.
bool baud_constant(uint32_t baud, unsigned* out);

}  // namespace quorin::rig
