// Spot reports: the IPFIX message byte for byte (and as Wireshark's dissector
// reads it), the channel, and the uploader's batches on the program's clock.
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "fakes/udp_collector.hpp"
#include "peers.hpp"
#include "spots/pskreporter.hpp"
#include "test_util.hpp"

using namespace quorin;
using spots::PskReporterSettings;
using spots::PskSpot;

namespace {

// Each byte becomes two lowercase digits, high nibble first, so 0x0a gives "0a" and byte buffers
// can be compared with expected text.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// be16 and be32 read big-endian integers starting at byte offset at. The caller must keep at + 1
// (or at + 3) inside b.
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The settings give the call, the grid, the antenna and enabled. An empty antenna is sent as
// "unknown", as HeaderReceiverRecordAndTemplates shows.
PskReporterSettings station(std::string antenna = "") { return {"K1ABCD", "FN42", std::move(antenna), true}; }

// Every test spot is FT8; time defaults to 1700000000 and snr to -24, and the locator is absent
// unless given.
PskSpot spot(std::string call, uint64_t hz, int64_t time = 1700000000, int8_t snr = -24,
             std::optional<std::string> grid = std::nullopt) {
  return {std::move(call), "FT8", std::move(grid), hz, time, snr};
}

// These are the expected template sets that follow the header when templates are asked for, 108
// bytes in all.
std::string template_hex() {
  return "0002002899920004"
         "8002ffff0000768f8004ffff0000768f8008ffff0000768f8009ffff0000768f"
         "0002004499930008"
         "8001ffff0000768f800500040000768f800600010000768f800700010000768f"
         "800affff0000768f800b00010000768f00960004"
         "8003ffff0000768f";
}

}  // namespace

TEST(PskReport, HeaderReceiverRecordAndTemplates) {
  core::ManualClock clk;
  // Fixing the wall clock fixes the export time written in the header.
  clk.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000123)));
  auto* prev = core::set_clock(&clk);
  // The arguments after the spots are the sequence (7), the observation domain (0x1234) and
  // whether to include templates.
  auto plain = spots::build_ipfix_report(station(), {}, 7, 0x1234, false);
  auto with = spots::build_ipfix_report(station(), {}, 7, 0x1234, true);
  core::set_clock(prev);

  // Header: version 10, length, export time, sequence, domain.
  EXPECT_EQ(hex(std::span(plain).first(16)), "000a0038" "6553f17b" "00000007" "00001234");
  // Receiver record: 7 + 5 + 14 + 8 bytes ("unknown" for the antenna), 2 of padding.
  EXPECT_EQ(be16(plain, 16), 0x9992);
  // 40 is the 4-byte set header plus the 34 bytes of fields and 2 bytes of padding. 16 + 40 gives
  // the 56-byte message.
  EXPECT_EQ(be16(plain, 18), 40);
  EXPECT_EQ(hex(std::span(plain).subspan(20)),
            "064b31414243440446" "4e3432" "0d4b65737472656c6f6e20302e32" "07756e6b6e6f776e" "0000");
  EXPECT_EQ(plain.size(), 56u);

  // With templates: 108 bytes after the header, then the same receiver set.
  ASSERT_EQ(with.size(), 56u + 108u);
  // The header length field is the whole datagram, here 164 bytes.
  EXPECT_EQ(be16(with, 2), with.size());
  EXPECT_EQ(hex(std::span(with).subspan(16, 108)), template_hex());
  // The receiver set moves from offset 16 to 16 + 108 = 124, and its bytes are unchanged.
  EXPECT_EQ(be16(with, 124), 0x9992);
  EXPECT_TRUE(std::equal(plain.begin() + 16, plain.end(), with.begin() + 124));
}

TEST(PskReport, SenderRecords) {
  auto b = spots::build_ipfix_report(station("dipole"), std::vector<PskSpot>{spot("W9XYZ", 14075500, 1700000000, -24, "EN37"),
                                                                             spot("DL1AB", 7074000, -5, 127)},
                                     0, 1, false);
  // The sender set starts right after the receiver set, whose length is the 16-bit field at offset
  // 18.
  const size_t recv_len = be16(b, 18);
  const size_t at = 16 + recv_len;
  EXPECT_EQ(be16(b, at), 0x9993);
  EXPECT_EQ(be16(b, at + 2), b.size() - at);
  // The sender set runs to the end of the message, and the whole message is a multiple of 4 bytes
  // long.
  EXPECT_EQ(b.size() % 4, 0u);
  EXPECT_EQ(hex(std::span(b).subspan(at + 4)),
            // W9XYZ, 14075500 Hz, -24 dB, 0, FT8, 1, time, EN37
            "05573958595a" "00d6c66c" "e8" "00" "03465438" "01" "6553f100" "04454e3337"
            // DL1AB, 7074000 Hz, 127 dB, no locator; a negative time is 0
            "05444c314142" "006bf0d0" "7f" "00" "03465438" "01" "00000000" "00");
}

TEST(PskReport, TextsAreCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {std::string(300, 'a'), 254},
      {std::string(254, 'a'), 254},
      {std::string(253, 'a') + "\xC3\xA9", 253},          // é would end at byte 255
      {std::string(252, 'a') + "\xE2\x82\xAC", 252},      // € likewise
      {std::string(251, 'a') + "\xE2\x82\xAC", 254},      // € ends at byte 254
      {"", 0},
  };
  for (const auto& c : cases) {
    // utf8_prefix keeps at most 254 bytes and backs off to the start of a character, so a
    // multi-byte character is never split.
    EXPECT_EQ(spots::utf8_prefix(c.text, 254).size(), c.want) << c.text.size();
    PskReporterSettings s = station();
    s.call = c.text;
    auto b = spots::build_ipfix_report(s, {}, 0, 1, false);
    // b[20] is the length byte of the call in the receiver record, just after its set header. It
    // shows the report carries the cut call.
    EXPECT_EQ(b[20], c.want);
  }
}

TEST(PskReport, WiresharkReadsTheSenderRecords) {
  if (::access("/usr/bin/tshark", X_OK) != 0 || ::access("/usr/bin/text2pcap", X_OK) != 0)
    MISSING_PEER() << "tshark is not installed";
  test::TempDir t;
  auto b = spots::build_ipfix_report(station(), std::vector<PskSpot>{spot("W9XYZ", 14075500, 1700000000, -24, "EN37")},
                                     0, 4660, true);
  // text2pcap reads hex dump lines that start with an offset, here 000000, followed by
  // space-separated bytes.
  std::string dump = "000000";
  for (uint8_t x : b) dump += " " + hex(std::span(&x, 1));
  test::write_file(t.path() / "psk.txt", dump + "\n");
  const std::string pcap = (t.path() / "psk.pcap").string();
  int rc = -1;
  // The bytes are wrapped in UDP from port 50000 to 4739, and tshark is then told to decode port
  // 4739 with its cflow (IPFIX) dissector.
  test::run_capture({"text2pcap", "-q", "-u", "50000,4739", (t.path() / "psk.txt").string(), pcap}, &rc);
  ASSERT_EQ(rc, 0);
  std::string out = test::run_capture({"tshark", "-d", "udp.port==4739,cflow", "-r", pcap, "-T", "fields", "-E",
                                       "separator=|", "-e", "cflow.version", "-e", "cflow.len", "-e", "cflow.sequence",
                                       "-e", "cflow.od_id", "-e", "cflow.flowset_id", "-e",
                                       "cflow.enterprise_private_entry"},
                                      &rc);
  ASSERT_EQ(rc, 0) << out;
  // The fields read back are version 10, the full length, sequence 0 and domain 4660, which is
  // 0x1234.
  EXPECT_EQ(out.substr(0, out.find("|2,")), "10|" + std::to_string(b.size()) + "|0|4660") << out;
  // The set ids are two template sets (id 2), then 39314 and 39315, which are 0x9992 and 0x9993.
  EXPECT_NE(out.find("|2,2,39314,39315|"), std::string::npos) << out;
  // Call, frequency, SNR, zero, mode, source, locator.
  EXPECT_NE(out.find("573958595a,00d6c66c,e8,00,465438,01,454e3337"), std::string::npos) << out;
}

TEST(PskChannel, SendsInOrderAndClosesWithTheLastSender) {
  // The channel gives a shared pointer to the sending end and a receiver. Copying the pointer adds
  // a sender, and the channel stays open while any copy is held.
  auto [tx, rx] = spots::make_psk_channel();
  EXPECT_TRUE(tx->send(station()));
  EXPECT_TRUE(tx->send(spot("A1A", 1)));
  auto other = tx;
  tx.reset();
  auto r1 = rx.recv_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::holds_alternative<spots::PskMessage>(r1));
  EXPECT_TRUE(std::holds_alternative<PskReporterSettings>(std::get<spots::PskMessage>(r1)));
  // This takes the spot. The queue is then empty, but other still holds a sender, so the next wait
  // ends in TimedOut rather than Closed.
  rx.recv_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::holds_alternative<spots::PskReceiver::TimedOut>(rx.recv_for(std::chrono::milliseconds(10))));
  other.reset();
  EXPECT_TRUE(std::holds_alternative<spots::PskReceiver::Closed>(rx.recv_for(std::chrono::milliseconds(10))));

  // A loop ends once every sending end is gone.
  auto [tx2, rx2] = spots::make_psk_channel();
  // join returns only because the loop ends once tx2, its only sender, is reset. The spot it was
  // sent is handled first.
  std::thread loop(spots::run_pskreporter_loop, std::move(rx2), station(), std::string("127.0.0.1:9"));
  tx2->send(spot("A1A", 1));
  tx2.reset();
  loop.join();

  // Once the receiver is gone, a send says so.
  auto [tx3, rx3] = spots::make_psk_channel();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3->send(spot("A1A", 1)));
}

TEST(PskUpload, DomainIdIsNeverZero) {
  using namespace std::chrono;
  const system_clock::time_point at(seconds(1700000000) + nanoseconds(0x500));
  // In these cases the id combines the first argument shifted left by 8 with a value taken from
  // the time. Here 0x500 ^ 0x500 is 0, and a zero id is replaced by 1.
  EXPECT_EQ(spots::make_domain_id(5, at), 1u);  // 5 << 8 == 0x500
  EXPECT_EQ(spots::make_domain_id(0, system_clock::time_point(seconds(1))), 1u);
  EXPECT_EQ(spots::make_domain_id(1, system_clock::time_point(-seconds(1))), 0x100u ^ 7u);
  EXPECT_EQ(spots::make_domain_id(2, at), 0x200u ^ 0x500u);
}

namespace {

// The fixture runs a PskUploader on a manual clock that starts at wall time kT0 and sends to a
// local UDP collector. advance moves both the steady and wall clocks and then calls tick, which is
// where flushes happen.
struct Uploads : ::testing::Test {
  core::ManualClock clk;
  core::Clock* prev = nullptr;
  test::UdpCollector collector;
  std::unique_ptr<spots::PskUploader> up;
  static constexpr int64_t kT0 = 1700000000;

  void SetUp() override {
    clk.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kT0)));
    prev = core::set_clock(&clk);
    up = std::make_unique<spots::PskUploader>(station(), collector.address());
  }
  void TearDown() override {
    // The uploader is destroyed before the previous clock returns, so anything it does on
    // destruction still sees the manual clock.
    up.reset();
    core::set_clock(prev);
  }
  void advance(int s) {
    clk.advance(std::chrono::seconds(s));
    clk.set_wall(clk.wall() + std::chrono::seconds(s));
    up->tick();
  }
  int64_t wall() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clk.wall().time_since_epoch()).count();
  }
};

}  // namespace

TEST_F(Uploads, FlushesAtSixtyThenEveryFiveMinutesInGroupsOfSixty) {
  // The 130 spots have distinct calls and all fall within the same megahertz, so none replaces
  // another.
  for (int i = 0; i < 130; ++i) up->handle(spot("K" + std::to_string(i), 14074000 + i, kT0));
  advance(59);
  EXPECT_TRUE(collector.drain().empty());
  advance(1);
  auto got = collector.drain();
  ASSERT_EQ(got.size(), 3u);
  // Each datagram's sequence is the count of spots sent before it; with 60 spots per datagram,
  // that gives 0, 60 and 120.
  const uint32_t seqs[] = {0, 60, 120};
  const size_t counts[] = {60, 60, 10};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(be32(got[k], 8), seqs[k]);
    EXPECT_EQ(be32(got[k], 12), up->domain_id());
    // Offset 16 holds set id 2 because every datagram of the first flush starts with the
    // templates.
    EXPECT_EQ(be16(got[k], 16), 2) << "templates in datagram " << k;
    // Each record of these spots is 6 + 4 + 1 + 1 + 4 + 1 + 4 + 1 bytes, or one more for a longer call.
    const size_t at = 124 + be16(got[k], 126);
    size_t n = 0;
    for (size_t p = at + 4; p < got[k].size() && got[k][p] != 0;) {
      p += 1 + got[k][p] + 6;
      p += 1 + got[k][p] + 5;
      p += 1 + got[k][p];
      ++n;
    }
    EXPECT_EQ(n, counts[k]);
  }
  // The sequence counts spots sent (130), not datagrams.
  EXPECT_EQ(up->sequence(), 130u);
  EXPECT_EQ(up->pending(), 0u);

  // The next flush, 300 s later and within the hour: no templates.
  up->handle(spot("N0NEW", 7074000, wall()));
  advance(299);
  EXPECT_TRUE(collector.drain().empty());
  advance(1);
  got = collector.drain();
  ASSERT_EQ(got.size(), 1u);
  // Here the first set after the header is the receiver set, 0x9992, so this datagram carries no
  // templates.
  EXPECT_EQ(be16(got[0], 16), 0x9992);
  EXPECT_EQ(be32(got[0], 8), 130u);
}

TEST_F(Uploads, OneSpotPerCallAndMegahertzAndFiveMinutesBetweenReports) {
  up->handle(spot("W9XYZ", 14074000, kT0));
  up->handle(spot("W9XYZ", 14080000, kT0));  // same MHz: the first stays
  up->handle(spot("W9XYZ", 7074000, kT0));
  // One spot is kept per call and megahertz, so 14 MHz and 7 MHz are pending.
  EXPECT_EQ(up->pending(), 2u);
  advance(60);
  ASSERT_EQ(collector.drain().size(), 1u);
  const int64_t reported = wall();
  // A spot 299 s after the report is refused and one at 300 s is taken, so the five minutes run
  // from the report's wall time.
  up->handle(spot("W9XYZ", 14074500, reported + 299));
  EXPECT_EQ(up->pending(), 0u);
  up->handle(spot("W9XYZ", 14074500, reported + 300));
  up->handle(spot("W9XYZ", 14000000, reported - 10));  // before the report: 0 s after it
  EXPECT_EQ(up->pending(), 1u);
  // Two call and megahertz pairs are remembered from the first flush: W9XYZ on 14 MHz and on 7
  // MHz.
  EXPECT_EQ(up->remembered(), 2u);
  // After two hours the memory of those reports is gone.
  advance(300);
  collector.drain();
  // 24 × 300 s is two hours with nothing pending, so these flushes send nothing and prune nothing.
  for (int i = 0; i < 24; ++i) advance(300);
  // Pruned at the next flush that sends.
  up->handle(spot("N0NEW", 7074000, wall()));
  advance(300);
  // Only N0NEW, just reported, remains remembered.
  EXPECT_EQ(up->remembered(), 1u);
}

TEST_F(Uploads, OffDiscardsAndDropsOnCollectsAnew) {
  up->handle(spot("A1A", 14074000));
  auto off = station();
  off.enabled = false;
  // Disabling drops A1A, which was pending, and spots are ignored while off. Enabling again
  // collects anew from C1C.
  up->handle(off);
  up->handle(spot("B1B", 14074000));
  EXPECT_EQ(up->pending(), 0u);
  up->handle(station());
  up->handle(spot("C1C", 14074000));
  // Without a grid the spots wait; a later flush sends them.
  auto no_grid = station();
  no_grid.grid.clear();
  up->handle(no_grid);
  advance(60);
  EXPECT_TRUE(collector.drain().empty());
  EXPECT_EQ(up->pending(), 1u);
  up->handle(station());
  // The flush at 60 s sent nothing, and the next flush falls 300 s later, not at once when the
  // grid returns.
  advance(300);
  auto got = collector.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(hex(got[0]).find(hex(std::vector<uint8_t>{'C', '1', 'C'})), std::string::npos);
  EXPECT_EQ(hex(got[0]).find(hex(std::vector<uint8_t>{'A', '1', 'A'})), std::string::npos);
}

TEST_F(Uploads, AFailedSendLosesItsSpotsButNotTheCounters) {
  // Port 0 takes no datagram.
  up = std::make_unique<spots::PskUploader>(station(), "127.0.0.1:0");
  up->handle(spot("W9XYZ", 14074000, kT0));
  advance(60);
  EXPECT_EQ(up->pending(), 0u);
  EXPECT_EQ(up->sequence(), 0u);
  // A failed send drops its spots, and neither the sequence nor the datagram count advances.
  EXPECT_EQ(up->datagrams(), 0u);
  // The station was not reported, so it is taken again at once.
  up->handle(spot("W9XYZ", 14074000, wall()));
  EXPECT_EQ(up->pending(), 1u);
}
