#pragma once
// Radios on the far side of a pseudo-terminal, for the CAT tests. Each fake
// reads the bytes a program writes to the pty's slave, answers in its
// family's protocol and sends its own reports, only while the port is set to
// the radio's speed (read from the pty as the program set it), and sends its
// answers at that speed. One family per class; state is the radio's own
// (frequency, mode, key), readable by the tests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

using RadioBytes = std::vector<uint8_t>;

class PtyRadio {
 public:
  // `baud` 0 answers at any speed.
  explicit PtyRadio(uint32_t baud);
  virtual ~PtyRadio();
  PtyRadio(const PtyRadio&) = delete;
  PtyRadio& operator=(const PtyRadio&) = delete;

  const std::string& port() const { return port_; }
  // Everything the program wrote at the radio's speed, in order.
  RadioBytes heard() const;
  std::string heard_text() const;
  // Waits up to a second until the radio has heard `what` (for commands
  // that get no answer); true when it has.
  bool await_heard(const RadioBytes& what) const;
  bool await_heard(const std::string& what) const { return await_heard(RadioBytes(what.begin(), what.end())); }
  // Sends bytes on the radio's own (broadcasts, noise), paced at its speed.
  void send(const RadioBytes& b);
  void send(const std::string& s);
  // Pulls the plug: the slave side hangs up.
  void unplug();
  // Answers nothing from now on (switched off).
  void set_silent(bool s) { silent_ = s; }

 protected:
  // Starts the reader thread; derived classes call it at the end of their
  // constructor, and stop() first thing in their destructor.
  void start();
  void stop();
  // Consumes complete commands at the front of `in`; answers through reply().
  virtual void handle(RadioBytes& in) = 0;
  void reply(const RadioBytes& b);
  void reply(const std::string& s);
  // The state lock of the radio, held around handle().
  mutable std::mutex mu_;

 private:
  void run();
  void write_paced(const RadioBytes& b);
  uint32_t line_speed() const;

  uint32_t baud_;
  int master_ = -1, slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string port_;
  std::thread th_;
  std::atomic<bool> stop_{false}, silent_{false};
  RadioBytes heard_;
  std::mutex write_mu_;
};

// Icom CI-V at `address`; echoes every frame it hears, as the bus does.
class IcomRadio : public PtyRadio {
 public:
  IcomRadio(uint8_t address, uint32_t baud = 19200);
  ~IcomRadio() override;
  uint64_t freq_hz = 14'074'000;
  uint8_t mode = 0x01, filter = 0x01;
  bool data = false;
  bool has_data_mode = true;
  bool refuse_ptt = false;  // answers NG to keying
  bool echo = true;
  bool ptt = false;
  bool receiver = false;  // no answer to 0x1C 0x00
  bool answers_address_zero = true;  // takes frames sent to 0x00 as its own
  void broadcast_frequency(uint64_t hz);
  void broadcast_mode(uint8_t m);

 protected:
  void handle(RadioBytes& in) override;

 private:
  uint8_t address_;
};

// ";" commands: Kenwood (3-digit ID), Elecraft (ID 017 and K3), newer Yaesu (4-digit ID).
class SemicolonRadio : public PtyRadio {
 public:
  enum class Kind { Kenwood, Elecraft, Yaesu };
  SemicolonRadio(Kind kind, std::string id, uint32_t baud = 9600);
  ~SemicolonRadio() override;
  uint64_t freq_hz = 14'074'000;
  size_t fa_digits = 11;
  char mode = '2';
  bool data = false;
  bool has_da = true;        // answers "DA;"
  bool ptt = false;
  bool auto_info = false;
  std::string answer_prefix;  // bytes sent before every answer (line noise, \r\n)

 protected:
  void handle(RadioBytes& in) override;

 private:
  std::string answer(const std::string& cmd);
  Kind kind_;
  std::string id_;
};

// FT-817 family: 5-byte commands, 5-byte frequency and mode answer.
class Ft817Radio : public PtyRadio {
 public:
  explicit Ft817Radio(uint32_t baud = 4800);
  ~Ft817Radio() override;
  uint64_t freq_hz = 7'074'000;
  uint8_t mode = 0x01;
  bool ptt = false;
  bool noise = false;  // answers that look valid once but never repeat

 protected:
  void handle(RadioBytes& in) override;

 private:
  uint32_t noise_seed_ = 1;
};

// The seven vintage Yaesu models: a status block of the model's length.
class VintageRadio : public PtyRadio {
 public:
  VintageRadio(uint8_t model, uint32_t baud = 4800);
  ~VintageRadio() override;
  uint64_t freq_hz = 14'074'000;
  uint8_t mode_code = 1;
  bool ptt = false;
  // The block goes out in this many pieces with `pause_ms` between them.
  int pieces = 1;
  int pause_ms = 0;
  // Bytes of the FT-100 probe answer (0 = silent, as the FT-990).
  size_t f7_answer = 0;
  RadioBytes status_block() const;

 protected:
  void handle(RadioBytes& in) override;

 private:
  uint8_t model_;
};

// A radio whose answers a test writes down: after each `count` bytes heard,
// the next reply goes out (in its pieces, with the pauses between them).
class ScriptedRadio : public PtyRadio {
 public:
  explicit ScriptedRadio(uint32_t baud = 0);
  ~ScriptedRadio() override;
  void expect(size_t count, RadioBytes reply, std::vector<std::pair<int, RadioBytes>> later = {});

 protected:
  void handle(RadioBytes& in) override;

 private:
  struct Step {
    size_t count;
    RadioBytes reply;
    std::vector<std::pair<int, RadioBytes>> later;  // (pause ms, bytes)
  };
  std::vector<Step> steps_;
};

// Lengths of the vintage status blocks, by model.
size_t vintage_block_length(uint8_t model);

}  // namespace quorin::test
