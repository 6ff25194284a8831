// ftx-decode: decodes FT8 (or FT4 with --ft4) slots from WAV files and prints
// one line per decode: HHMMSS SNR DT FREQ ~ TEXT. With --mycall CALL, messages
// to that call may decode with its bits known; such a decode, like a CQ
// decoded with the CQ bits known, ends in a1 or a2 after the text padded to
// 36 columns.
#include <cstdio>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "codecs/ft8.hpp"
#include "codecs/ftx_wav.hpp"

namespace {
// The slot time from a name like 210703_121500.wav; 000000 when absent.
std::string slot_time(const std::string& path) {
  static const std::regex re(R"((?:^|[^0-9])[0-9]{6}_([0-9]{6}))");
  std::smatch m;
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (std::regex_search(name, m, re)) return m[1];
  return "000000";
}
}  // namespace

int main(int argc, char** argv) {
  bool ft4 = false;
  std::string my_call;
  std::vector<std::string> files;
  const char* usage = "usage: ftx-decode [--ft4] [--mycall CALL] file.wav...\n";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ft4") == 0) ft4 = true;
    else if (std::strcmp(argv[i], "--ft8") == 0) ft4 = false;
    else if (std::strcmp(argv[i], "--mycall") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s", usage);
        return 2;
      }
      my_call = argv[++i];
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("%s", usage);
      return 0;
    } else files.emplace_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  int status = 0;
  // One table for all the files, as for the slots of a receiver.
  quorin::codecs::ftx::CallTable calls;
  for (const auto& f : files) {
    auto wav = quorin::codecs::read_wav(f);
    if (!wav) {
      std::fprintf(stderr, "ftx-decode: %s: not a 16-bit PCM WAV file\n", f.c_str());
      status = 1;
      continue;
    }
    const std::string t = slot_time(f);
    for (const auto& d : quorin::codecs::decode_ftx_slot(wav->samples, static_cast<std::int32_t>(wav->samples.size()),
                                                         static_cast<std::int32_t>(wav->rate), ft4, calls, my_call)) {
      std::printf("%s %3d %4.1f %4d ~  ", t.c_str(), static_cast<int>(std::lround(d.snr)), d.dt, static_cast<int>(std::lround(d.freq)));
      if (d.ap) std::printf("%-36s  a%d\n", d.text.c_str(), d.ap);
      else std::printf("%s\n", d.text.c_str());
    }
  }
  return status;
}
