/*
 * Emulates serial radios behind a pseudo-terminal. The program opens port_, the slave's name,
 * while a thread reads the master, keeps every byte in heard_ and passes the unconsumed bytes to
 * the subclass's handle. handle takes whole commands off the front and answers through reply. Icom
 * frames, ";" commands, FT-817 and vintage five-byte commands and a plain scripted exchange are
 * each a subclass. Writes are paced at the line's speed and serialised by write_mu_.
 */
#include "pty_radio.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace quorin::test {
namespace {

// Maps a termios speed code to its baud rate. A code not in the table gives 0.
uint32_t speed_of(speed_t s) {
  constexpr struct {
    speed_t code;
    uint32_t baud;
  } kSpeeds[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},     {B9600, 9600}, {B19200, 19200},
                 {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400}};
  for (const auto& k : kSpeeds)
    if (k.code == s) return k.baud;
  return 0;
}

// BCD digits of a value, least significant byte first.
RadioBytes bcd_le(uint64_t v, size_t n) {
  // Two decimal digits per byte, low digit in the low nibble, and digits beyond n bytes are
  // dropped. 14074000 in 5 bytes is 00 40 07 14 00.
  RadioBytes out(n);
  for (auto& b : out) {
    uint8_t lo = v % 10;
    v /= 10;
    uint8_t hi = v % 10;
    v /= 10;
    b = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

uint64_t from_bcd_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // Reads from the last byte, the most significant pair, down to the first, so it undoes bcd_le.
  for (size_t i = n; i-- > 0;) v = v * 100 + (p[i] >> 4) * 10 + (p[i] & 0x0F);
  return v;
}

}  // namespace

size_t vintage_block_length(uint8_t model) {
  // Indexed directly by model, so only models 0 to 6 are valid. Model 4 has a 344-byte block.
  static const size_t kLen[] = {16, 28, 32, 19, 344, 75, 32};
  return kLen[model];
}

PtyRadio::PtyRadio(uint32_t baud) : baud_(baud) {
  char name[128];
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // The radio's own hold on the slave keeps the pty up between the program's
  // opens; raw, so nothing is echoed back.
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  port_ = name;
}

PtyRadio::~PtyRadio() {
  stop();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Kept out of the base constructor, and each subclass calls it from its own constructor and stop()
// from its destructor. The thread therefore only calls the virtual handle while the subclass
// exists.
void PtyRadio::start() { th_ = std::thread([this] { run(); }); }

void PtyRadio::stop() {
  // Does nothing when no thread runs, so the subclass destructor, unplug and the base destructor
  // can each call it. The pipe byte cuts the 200 ms poll short.
  if (!th_.joinable()) return;
  stop_ = true;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  th_.join();
}

uint32_t PtyRadio::line_speed() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return 0;
  return speed_of(::cfgetospeed(&t));
}

RadioBytes PtyRadio::heard() const {
  std::lock_guard g(mu_);
  return heard_;
}

std::string PtyRadio::heard_text() const {
  auto b = heard();
  return std::string(b.begin(), b.end());
}

// Polls up to 200 times at 5 ms, about one second, for the bytes appearing anywhere in everything
// heard so far.
bool PtyRadio::await_heard(const RadioBytes& what) const {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(mu_);
      if (std::search(heard_.begin(), heard_.end(), what.begin(), what.end()) != heard_.end()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void PtyRadio::write_paced(const RadioBytes& b) {
  std::lock_guard g(write_mu_);
  // Ten bits a byte at the radio's speed, in pieces of at most 16 bytes.
  const uint32_t speed = baud_ ? baud_ : 115200;
  for (size_t at = 0; at < b.size();) {
    size_t n = std::min<size_t>(16, b.size() - at);
    ssize_t w = ::write(master_, b.data() + at, n);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Any other write error abandons the rest of the bytes.
      return;
    }
    at += static_cast<size_t>(w);
    // At 9600 baud, a 16-byte piece sleeps 16 × 10,000,000 / 9600 = 16666 µs. Baud 0 is paced as
    // 115200.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(w) * 10'000'000 / speed));
  }
}

void PtyRadio::send(const RadioBytes& b) { write_paced(b); }
void PtyRadio::send(const std::string& s) { write_paced(RadioBytes(s.begin(), s.end())); }
// Answers go through reply, so silent_ can mute them. send is for unsolicited output and always
// writes.
void PtyRadio::reply(const RadioBytes& b) {
  if (!silent_) write_paced(b);
}
void PtyRadio::reply(const std::string& s) { reply(RadioBytes(s.begin(), s.end())); }

// Stops the reader and takes write_mu_ first, so nothing is using the descriptors when both ends
// close. Setting -1 keeps the destructor from closing them again.
void PtyRadio::unplug() {
  stop();
  std::lock_guard g(write_mu_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

void PtyRadio::run() {
  RadioBytes pending;
  while (!stop_) {
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, 200) <= 0) continue;
    if (p[1].revents) break;
    uint8_t buf[512];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // At another speed the radio hears only garbage: it answers nothing.
    if (baud_ != 0 && line_speed() != baud_) {
      pending.clear();
      continue;
    }
    // handle runs with mu_ held, so heard() and ScriptedRadio::expect wait while it answers or
    // sleeps. pending keeps a partial command for the next read.
    std::lock_guard g(mu_);
    heard_.insert(heard_.end(), buf, buf + n);
    pending.insert(pending.end(), buf, buf + n);
    handle(pending);
  }
}

// ------------------------------------------------------------------ Icom

IcomRadio::IcomRadio(uint8_t address, uint32_t baud) : PtyRadio(baud), address_(address) { start(); }
IcomRadio::~IcomRadio() { stop(); }

void IcomRadio::broadcast_frequency(uint64_t hz) {
  // An unsolicited frame to address 0x00 from this radio: command 0x00 and five BCD bytes of the
  // frequency, lowest digits first.
  RadioBytes f{0xFE, 0xFE, 0x00, address_, 0x00};
  auto d = bcd_le(hz, 5);
  f.insert(f.end(), d.begin(), d.end());
  f.push_back(0xFD);
  send(f);
}

void IcomRadio::broadcast_mode(uint8_t m) { send(RadioBytes{0xFE, 0xFE, 0x00, address_, 0x01, m, 0x01, 0xFD}); }

void IcomRadio::handle(RadioBytes& in) {
  // Each pass takes one frame, up to its 0xFD, out of in. Bytes after the last 0xFD wait for more
  // input.
  for (auto end = std::find(in.begin(), in.end(), 0xFD); end != in.end(); end = std::find(in.begin(), in.end(), 0xFD)) {
    RadioBytes frame(in.begin(), end + 1);
    in.erase(in.begin(), end + 1);
    // With echo on, the raw frame goes back before any answer, even a frame for another address.
    if (echo) reply(frame);
    size_t at = 0;
    while (at + 1 < frame.size() && !(frame[at] == 0xFE && frame[at + 1] == 0xFE)) ++at;
    // Skips to FE FE. FE FE, to, from, a command and FD are all needed, otherwise the frame is
    // dropped unanswered.
    if (frame.size() - at < 6) continue;
    const uint8_t to = frame[at + 2], from = frame[at + 3];
    if (to != address_ && !(to == 0x00 && answers_address_zero)) continue;
    RadioBytes cmd(frame.begin() + static_cast<std::ptrdiff_t>(at + 4), frame.end() - 1);
    // Replies go back to the sender. A frequency read from B to address A, FE FE A B 03 FD, gets
    // FE FE B A 03, five BCD bytes and FD.
    auto answer = [&](RadioBytes payload) {
      RadioBytes out{0xFE, 0xFE, from, address_};
      out.insert(out.end(), payload.begin(), payload.end());
      out.push_back(0xFD);
      reply(out);
    };
    const RadioBytes ok{0xFB}, ng{0xFA};
    const uint8_t c = cmd[0];
    if (c == 0x03 && cmd.size() == 1) {
      RadioBytes p{0x03};
      auto d = bcd_le(freq_hz, 5);
      p.insert(p.end(), d.begin(), d.end());
      answer(p);
    } else if (c == 0x04 && cmd.size() == 1) {
      answer({0x04, mode, filter});
    } else if (c == 0x05 && cmd.size() >= 5) {
      // All bytes after the command are BCD, lowest digits first.
      freq_hz = from_bcd_le(cmd.data() + 1, cmd.size() - 1);
      answer(ok);
    } else if (c == 0x06 && cmd.size() >= 2) {
      mode = cmd[1];
      if (cmd.size() >= 3) filter = cmd[2];
      answer(ok);
    } else if (c == 0x1A && cmd.size() >= 2 && cmd[1] == 0x06) {
      if (!has_data_mode) answer(ng);
      else if (cmd.size() == 2) answer({0x1A, 0x06, uint8_t(data ? 1 : 0), uint8_t(data ? 1 : 0)});
      else {
        data = cmd[2] != 0;
        answer(ok);
      }
    } else if (c == 0x1C && cmd.size() >= 2 && cmd[1] == 0x00) {
      // A receiver-only radio sends no reply at all to a PTT command, neither OK nor NG.
      if (receiver) continue;
      if (cmd.size() == 2) answer({0x1C, 0x00, uint8_t(ptt ? 1 : 0)});
      else if (refuse_ptt) answer(ng);
      else {
        ptt = cmd[2] != 0;
        answer(ok);
      }
    } else if (c == 0x19 && cmd.size() >= 2 && cmd[1] == 0x00) {
      answer({0x19, 0x00, address_});
    } else {
      // Any other command, or a known one with the wrong length, answers NG (0xFA).
      answer(ng);
    }
  }
}

// ------------------------------------------------------------- ";" radios

SemicolonRadio::SemicolonRadio(Kind kind, std::string id, uint32_t baud) : PtyRadio(baud), kind_(kind), id_(std::move(id)) {
  if (kind_ == Kind::Yaesu) fa_digits = 9;
  start();
}
SemicolonRadio::~SemicolonRadio() { stop(); }

std::string SemicolonRadio::answer(const std::string& cmd) {
  // Zero-pads to fa_digits: with 9, 7074000 reads as 007074000. A longer number is left as it is.
  auto freq = [&] {
    std::string d = std::to_string(freq_hz);
    return std::string(fa_digits > d.size() ? fa_digits - d.size() : 0, '0') + d;
  };
  const bool yaesu = kind_ == Kind::Yaesu;
  if (cmd == "ID") return "ID" + id_ + ";";
  if (cmd == "K3") return kind_ == Kind::Elecraft ? "K30;" : "?;";
  if (cmd == "FA") return "FA" + freq() + ";";
  if (cmd == "FB") return "FB" + freq() + ";";
  // The digits after FA set the frequency. The new value is echoed only while auto_info is on,
  // otherwise there is no reply.
  if (cmd.starts_with("FA") && cmd.size() > 2) {
    freq_hz = std::strtoull(cmd.c_str() + 2, nullptr, 10);
    return auto_info ? "FA" + freq() + ";" : "";
  }
  if (!yaesu && cmd == "MD") return std::string("MD") + mode + ";";
  if (yaesu && cmd == "MD0") return std::string("MD0") + mode + ";";
  // Setting takes exactly one mode character, MD0x (4 chars) on Yaesu and MDx (3) on the others,
  // and the last character becomes the mode.
  if (cmd.starts_with("MD") && cmd.size() == (yaesu ? 4u : 3u)) {
    mode = cmd.back();
    return auto_info ? (yaesu ? "MD0" : "MD") + std::string(1, mode) + ";" : "";
  }
  if (!yaesu && kind_ != Kind::Elecraft && cmd == "DA") return has_da ? std::string("DA") + (data ? '1' : '0') + ";" : "?;";
  if (!yaesu && (cmd == "DA0" || cmd == "DA1") && has_da) {
    data = cmd == "DA1";
    return "";
  }
  if (kind_ == Kind::Elecraft && cmd == "DT0") return "";
  if ((!yaesu && cmd == "TX") || (yaesu && cmd == "TX1")) {
    ptt = true;
    return "";
  }
  if ((!yaesu && cmd == "RX") || (yaesu && cmd == "TX0")) {
    ptt = false;
    return "";
  }
  // A plain "TX" on the other kinds was already taken as a key-down above, so only Yaesu reaches
  // this read.
  if (cmd == "TX" && yaesu) return std::string("TX") + (ptt ? '1' : '0') + ";";
  if (cmd.starts_with("AI") && cmd.size() == 3) {
    auto_info = cmd[2] != '0';
    return "";
  }
  if (cmd == "AI") return std::string("AI") + (auto_info ? '2' : '0') + ";";
  if (cmd == "PS") return "PS1;";
  if (cmd == "FV") return "FV1.04;";
  if (cmd == "FR" || cmd == "FT") return cmd + "0;";
  if (cmd == "IF") {
    std::string d = std::to_string(freq_hz);
    // Frequency as 11 digits, so 14074000 becomes 00014074000. Fixed fields, the PTT digit and the
    // mode character follow.
    std::string f11 = std::string(11 - std::min<size_t>(11, d.size()), '0') + d;
    return "IF" + f11 + "     +00000000" + (ptt ? "1" : "0") + mode + "0000000;";
  }
  if (cmd == "SM0" || cmd == "SM") return cmd + "0010;";
  return "?;";
}

void SemicolonRadio::handle(RadioBytes& in) {
  for (auto semi = std::find(in.begin(), in.end(), ';'); semi != in.end(); semi = std::find(in.begin(), in.end(), ';')) {
    std::string cmd(in.begin(), semi);
    in.erase(in.begin(), semi + 1);
    if (cmd.empty()) continue;  // a lone ";" clears the radio's input
    std::string a = answer(cmd);
    // An empty answer means a setting that needs no reply. Other answers get answer_prefix in
    // front.
    if (!a.empty()) reply(answer_prefix + a);
  }
}

// ---------------------------------------------------------------- FT-817

Ft817Radio::Ft817Radio(uint32_t baud) : PtyRadio(baud) { start(); }
Ft817Radio::~Ft817Radio() { stop(); }

void Ft817Radio::handle(RadioBytes& in) {
  // Commands are fixed five-byte blocks with the opcode in the last byte. Fewer than five bytes
  // wait for more input, and an unknown opcode is consumed without a reply.
  while (in.size() >= 5) {
    RadioBytes c(in.begin(), in.begin() + 5);
    in.erase(in.begin(), in.begin() + 5);
    switch (c[4]) {
      case 0x03: {
        // Frequency goes out in tens of hertz as four BCD bytes, most significant first, then the
        // mode byte. 14074000 Hz becomes 01 40 74 00.
        uint64_t tens = freq_hz / 10;
        RadioBytes a(5);
        for (int i = 3; i >= 0; --i) {
          uint8_t lo = tens % 10;
          tens /= 10;
          uint8_t hi = tens % 10;
          tens /= 10;
          a[static_cast<size_t>(i)] = static_cast<uint8_t>(hi << 4 | lo);
        }
        a[4] = mode;
        if (noise) {
          // Plausible BCD and a known mode, different every time.
          const uint32_t n = noise_seed_++ % 100;
          // The counter replaces the lowest two digits, so the reported frequency varies in its
          // tens and hundreds of hertz.
          a[3] = static_cast<uint8_t>((n / 10) << 4 | (n % 10));
        }
        reply(a);
        break;
      }
      case 0x01: {
        uint64_t v = 0;
        // Inverse of the read: four BCD bytes, most significant first, times 10 for hertz.
        for (int i = 0; i < 4; ++i) v = v * 100 + (c[static_cast<size_t>(i)] >> 4) * 10 + (c[static_cast<size_t>(i)] & 0x0F);
        freq_hz = v * 10;
        reply(RadioBytes{0x00});
        break;
      }
      case 0x07:
        mode = c[0];
        reply(RadioBytes{0x00});
        break;
      case 0x08:
        // The reply reflects the state before the command: 0xF0 when already keyed, 0x00 when this
        // call keys. 0x88 below mirrors it.
        reply(RadioBytes{uint8_t(ptt ? 0xF0 : 0x00)});
        ptt = true;
        break;
      case 0x88:
        reply(RadioBytes{uint8_t(ptt ? 0x00 : 0xF0)});
        ptt = false;
        break;
      case 0xF7:  // transmit status: bit 7 clear while keyed
        reply(RadioBytes{uint8_t(ptt ? 0x00 : 0x80)});
        break;
      case 0xE7:
        reply(RadioBytes{0x05});
        break;
      case 0xBB:  // two EEPROM bytes
        reply(RadioBytes{0x00, 0x00});
        break;
      default:
        break;
    }
  }
}

// -------------------------------------------------------------- scripted

ScriptedRadio::ScriptedRadio(uint32_t baud) : PtyRadio(baud) { start(); }
ScriptedRadio::~ScriptedRadio() { stop(); }

void ScriptedRadio::expect(size_t count, RadioBytes reply, std::vector<std::pair<int, RadioBytes>> later) {
  std::lock_guard g(mu_);
  steps_.push_back({count, std::move(reply), std::move(later)});
}

void ScriptedRadio::handle(RadioBytes& in) {
  // Each step waits until count bytes are pending, then discards exactly that many without
  // checking them and replies. Each later reply is sent after its pause in ms. These sleeps run on
  // the reader thread with mu_ held.
  while (!steps_.empty() && in.size() >= steps_.front().count) {
    Step s = std::move(steps_.front());
    steps_.erase(steps_.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(s.count));
    reply(s.reply);
    for (auto& [pause, bytes] : s.later) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      reply(bytes);
    }
  }
}

// --------------------------------------------------------------- vintage

VintageRadio::VintageRadio(uint8_t model, uint32_t baud) : PtyRadio(baud), model_(model) { start(); }
VintageRadio::~VintageRadio() { stop(); }

RadioBytes VintageRadio::status_block() const {
  // A zero-filled block of the model's length, in which only the frequency and the mode byte are
  // set.
  RadioBytes b(vintage_block_length(model_), 0);
  const uint64_t f = freq_hz;
  auto be = [&](size_t at, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
      v >>= 8;
    }
  };
  // Fills the listed positions from the last, which gets the lowest two digits, back to the first.
  // {8,7,6,5} puts the lowest pair in byte 5.
  auto bcd_be = [&](std::initializer_list<size_t> at, uint64_t v) {
    std::vector<size_t> idx(at);
    for (size_t i = idx.size(); i-- > 0;) {
      uint8_t lo = v % 10;
      v /= 10;
      uint8_t hi = v % 10;
      v /= 10;
      b[idx[i]] = static_cast<uint8_t>(hi << 4 | lo);
    }
  };
  switch (model_) {
    // Model 0 stores f*16/10 big-endian in bytes 1 to 4, so 14074000 Hz becomes 22518400.
    case 0: be(1, f * 16 / 10, 4); b[7] = mode_code; break;
    case 1: be(1, f, 4); b[7] = mode_code; break;
    case 2: be(1, f / 10, 3); b[7] = mode_code; break;
    case 3: be(2, f / 10, 3); b[7] = mode_code; break;
    case 4: bcd_be({1, 2, 3, 4}, f); b[24] = mode_code; break;
    case 5: bcd_be({8, 7, 6, 5}, f / 10); b[9] = mode_code; break;
    case 6: be(1, f * 4 / 5, 4); b[5] = mode_code; break;
  }
  return b;
}

void VintageRadio::handle(RadioBytes& in) {
  while (in.size() >= 5) {
    RadioBytes c(in.begin(), in.begin() + 5);
    in.erase(in.begin(), in.begin() + 5);
    if (c[4] == 0x10) {
      RadioBytes b = status_block();
      // Piece size is rounded up: 344 bytes in 3 pieces go out as 115, 115 and 114, with pause_ms
      // between them.
      size_t per = (b.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
      for (size_t at = 0; at < b.size(); at += per) {
        if (at > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        reply(RadioBytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                         b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + per))));
      }
    } else if (c[4] == 0xF7) {
      if (f7_answer) reply(RadioBytes(f7_answer, 0x11));
    } else if (c[4] == 0x0C) {
      // Mode and PTT come from the fourth byte of the command, and these settings get no answer.
      mode_code = c[3];
    } else if (c[4] == 0x0F) {
      ptt = c[3] != 0;
    }
  }
}

}  // namespace quorin::test
