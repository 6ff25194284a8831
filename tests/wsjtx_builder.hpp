#pragma once
// WSJT-X datagrams as WSJT-X writes them (big-endian data stream), for the
// listener's tests and its benchmark.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

class WsjtxBuilder {
 public:
  // Magic, schema 2, the message type and the instance id.
  WsjtxBuilder(uint32_t type, std::string_view id, uint32_t schema = 2) {
    u32(0xADBCCBDA);
    u32(schema);
    u32(type);
    text(id);
  }
  WsjtxBuilder& flag(bool v) { return u8(v ? 1 : 0); }
  WsjtxBuilder& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  WsjtxBuilder& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  WsjtxBuilder& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  WsjtxBuilder& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  WsjtxBuilder& f64(double v) {
    uint64_t u;
    static_assert(sizeof u == sizeof v);
    __builtin_memcpy(&u, &v, sizeof u);
    return u64(u);
  }
  WsjtxBuilder& text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  WsjtxBuilder& null_text() { return u32(0xFFFFFFFF); }
  // Julian day, milliseconds since midnight, time spec (2 carries an offset).
  WsjtxBuilder& datetime(int64_t jd, uint32_t ms, uint8_t spec = 1, int32_t offset = 0) {
    u64(static_cast<uint64_t>(jd));
    u32(ms);
    u8(spec);
    if (spec == 2) i32(offset);
    return *this;
  }
  std::vector<uint8_t> bytes() const { return b_; }

  // Whole messages with the fields WSJT-X 2.6 sends.
  static std::vector<uint8_t> heartbeat(std::string_view id, std::string_view version = "2.6.1") {
    return WsjtxBuilder(0, id).u32(3).text(version).text("").bytes();
  }
  static std::vector<uint8_t> status(std::string_view id, uint64_t dial, std::string_view mode = "FT8",
                                     std::string_view de_call = "K1ABC", std::string_view de_grid = "FN42") {
    WsjtxBuilder b(1, id);
    b.u64(dial).text(mode).text("").text("-10").text(mode).flag(false).flag(false).flag(true);
    b.u32(1500).u32(1200).text(de_call).text(de_grid).text("");
    // What follows the DX grid: watchdog, sub-mode, fast, special, tolerance, period, name, message.
    b.flag(false).text("").flag(false).u8(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF).text("Default").text("");
    return b.bytes();
  }
  static std::vector<uint8_t> decode(std::string_view id, std::string_view message, int32_t snr = -12,
                                     uint32_t df = 1500, std::string_view mode = "~", bool is_new = true,
                                     uint32_t time_ms = 45296000) {
    return WsjtxBuilder(2, id).flag(is_new).u32(time_ms).i32(snr).f64(0.1).u32(df).text(mode).text(message)
        .flag(false).flag(false).bytes();
  }
  struct Qso {
    std::string call = "W9XYZ", grid = "EN37";
    uint64_t tx_freq = 14075500;
    std::string mode = "FT8", sent = "-10", rcvd = "-12", power = "100", comments = "", name = "";
    int64_t jd = 2460000;
    uint32_t on_ms = 45296789;
    uint8_t spec = 1;
    std::string my_call = "K1ABC", my_grid = "FN42", prop = "";
  };
  static std::vector<uint8_t> qso_logged(std::string_view id, const Qso& q) {
    WsjtxBuilder b(5, id);
    b.datetime(q.jd, q.on_ms + 60000, q.spec).text(q.call).text(q.grid).u64(q.tx_freq).text(q.mode).text(q.sent);
    b.text(q.rcvd).text(q.power).text(q.comments).text(q.name).datetime(q.jd, q.on_ms, q.spec);
    b.text("").text(q.my_call).text(q.my_grid).text("").text("").text(q.prop);
    return b.bytes();
  }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace quorin::test
