// Radio mode names and every family's mode codes.
#include <gtest/gtest.h>

#include "rig/modes.hpp"
#include "rig/yaesu_bin.hpp"

using namespace quorin::rig;

// Only lowercase receive names are recognised, so "USB", "LSB" and the empty string all fall back
// to USB, or to DATA-U with the data flag. The flag changes only the FM and sideband results; AM,
// CW and WFM come out the same either way.
TEST(RigModes, ReceiveModesToRadioModes) {
  struct Case {
    const char* rx;
    const char* plain;
    const char* data;
  };
  const Case cases[] = {
      {"am", "AM", "AM"},      {"sam", "AM", "AM"},       {"fm", "FM", "DATA-FM"}, {"nbfm", "FM", "DATA-FM"},
      {"cw", "CW", "CW"},      {"cwn", "CW", "CW"},       {"lsb", "LSB", "DATA-L"}, {"wfm", "WFM", "WFM"},
      {"usb", "USB", "DATA-U"}, {"USB", "USB", "DATA-U"},  {"", "USB", "DATA-U"},   {"LSB", "USB", "DATA-U"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(radio_mode_for_receive_mode(c.rx, false), c.plain) << c.rx;
    EXPECT_EQ(radio_mode_for_receive_mode(c.rx, true), c.data) << c.rx;
  }
}

// apply_data_flag moves between the plain and DATA- forms of USB, LSB and FM in either direction.
// A name already in the wanted form, or one with no data twin (CW, RTTY, "?"), comes back
// unchanged.
TEST(RigModes, DataFlag) {
  struct Case {
    const char* in;
    bool data;
    const char* out;
  };
  const Case cases[] = {{"DATA-U", false, "USB"}, {"DATA-L", false, "LSB"}, {"DATA-FM", false, "FM"},
                        {"USB", true, "DATA-U"},  {"LSB", true, "DATA-L"},  {"FM", true, "DATA-FM"},
                        {"DATA-U", true, "DATA-U"}, {"CW", true, "CW"},     {"RTTY", false, "RTTY"},
                        {"?", true, "?"}};
  for (const auto& c : cases) EXPECT_EQ(apply_data_flag(c.in, c.data), c.out) << c.in << " " << c.data;
}

TEST(RigModes, ReadingCodes) {
  // Each family's decoder answers "?" for a code outside its table, for example Kenwood '0' and
  // '8' around valid digits, or Icom 0x23 just past 0x22.
  EXPECT_EQ(kenwood_mode_name('6'), "RTTY");
  EXPECT_EQ(kenwood_mode_name('8'), "?");
  EXPECT_EQ(kenwood_mode_name('0'), "?");
  EXPECT_EQ(kenwood_mode_name('9'), "RTTY-R");
  EXPECT_EQ(yaesu_mode_name('C'), "DATA-U");
  EXPECT_EQ(yaesu_mode_name('F'), "DATA-FM");
  EXPECT_EQ(yaesu_mode_name('I'), "DV");
  EXPECT_EQ(yaesu_mode_name(':'), "?");  // between the digits and the letters
  EXPECT_EQ(yaesu_mode_name('J'), "?");
  EXPECT_EQ(yaesu_mode_name('c'), "?");
  EXPECT_EQ(icom_mode_name(0x23), "?");
  EXPECT_EQ(icom_mode_name(0x22), "DD");
  EXPECT_EQ(icom_mode_name(0x08), "RTTY-R");
  EXPECT_EQ(ft817_mode_name(0x0C), "DATA-FM");
  EXPECT_FALSE(ft817_mode_known(0x05));
  EXPECT_TRUE(ft817_mode_known(0x0A));
  // rigctld words fold into the radio's own names, and an unrecognised word such as SAM reads as
  // USB.
  EXPECT_EQ(radio_mode_from_rigctld("PKTUSB"), "DATA-U");
  EXPECT_EQ(radio_mode_from_rigctld("FMN"), "FM");
  EXPECT_EQ(radio_mode_from_rigctld("CWR"), "CW-R");
  EXPECT_EQ(radio_mode_from_rigctld("SAM"), "USB");
}

TEST(RigModes, SettingCodes) {
  // Setting codes are not one-to-one. Kenwood sends WFM and DATA-U as the same '2', Icom sends
  // DATA-U and PKT as 0x01, and the FT-817 sends both data sidebands as 0x0A. A name rigctld has
  // no word for (AM-N) goes out as USB.
  EXPECT_EQ(kenwood_mode_digit("DATA-L"), '1');
  EXPECT_EQ(kenwood_mode_digit("DATA-U"), '2');
  EXPECT_EQ(kenwood_mode_digit("DATA-FM"), '4');
  EXPECT_EQ(kenwood_mode_digit("WFM"), '2');
  EXPECT_EQ(yaesu_mode_char("DATA-U"), 'C');
  EXPECT_EQ(yaesu_mode_char("RTTY-R"), '2');
  EXPECT_EQ(icom_mode_byte("DATA-FM"), 0x05);
  EXPECT_EQ(icom_mode_byte("DATA-U"), 0x01);
  EXPECT_EQ(icom_mode_byte("PKT"), 0x01);
  EXPECT_EQ(ft817_mode_code("DATA-L"), 0x0A);
  EXPECT_EQ(ft817_mode_code("DATA-U"), 0x0A);
  EXPECT_EQ(ft817_mode_code("RTTY"), 0x01);
  EXPECT_EQ(rigctld_mode_word("CW-R"), "CWR");
  EXPECT_EQ(rigctld_mode_word("DATA-L"), "PKTLSB");
  EXPECT_EQ(rigctld_mode_word("AM-N"), "USB");
}

TEST(RigModes, VintageSettingCodes) {
  // One row per model column; names outside the table get 1.
  struct Case {
    uint8_t model;
    const char* mode;
    uint8_t code;
  };
  // The same name maps to different codes per model. DATA-U is 10 on the FT-920 but 5 on the
  // FT-100, and the FT-757 sends FM and DATA-FM alike as 5. RTTY on the FT-920 and DV on the
  // FT-100 fall outside their tables and get 1.
  const Case cases[] = {
      {kFt1000mp, "RTTY", 9}, {kFt1000mp, "PKT", 10}, {kFt1000mp, "FM", 6},  {kFt990, "PKT", 10},
      {kFt920, "DATA-L", 8},  {kFt920, "DATA-U", 10}, {kFt920, "DATA-FM", 11}, {kFt920, "RTTY", 1},
      {kFt890, "CW-R", 2},    {kFt747, "CW-R", 2},    {kFt757, "FM", 5},     {kFt757, "DATA-FM", 5},
      {kFt100, "WFM", 7},     {kFt100, "DATA-U", 5},  {kFt100, "CW-R", 3},   {kFt100, "DV", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vintage_mode_code(c.model, c.mode), c.code) << int(c.model) << " " << c.mode;
}
