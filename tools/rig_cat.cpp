// rig-cat: connects to a radio as the program does and runs a few steps.
//   rig-cat [--trace] CONFIG [STEP...]
// CONFIG is the radio's configuration as JSON (or a file holding it). Prints
// the link as one JSON line (or "error: TEXT"), then one line per step:
// poll, mode=usb, mode=usb+data, ptt=1, ptt=0, wait=MS. Unkeys before it
// exits; exits 0 only when every step succeeded.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "receiver/start_params.hpp"
#include "rig/civ.hpp"
#include "rig/connect.hpp"
#include "rig/semicolon.hpp"

using namespace quorin;
using namespace quorin::rig;

namespace {

void usage(std::FILE* f) {
  std::fprintf(f, "usage: rig-cat [--trace] CONFIG [poll|mode=M|mode=M+data|ptt=1|ptt=0|wait=MS]...\n");
}

std::string link_line(const CatLink& l) {
  Json j;
  j["civ"] = l.civ_address;
  j["family"] = family_name(l.family);
  j["freq_hz"] = l.freq_hz;
  j["mode"] = l.mode;
  j["name"] = l.name;
  j["ptt"] = l.ptt;
  j["receiver"] = l.receiver;
  return j.dump();
}

// What the radio sends on its own, for `ms` milliseconds.
void read_reports(CatLink& link, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (link.family == CatFamily::Kenwood || link.family == CatFamily::Yaesu) {
      for (const auto& a : read_semicolon_answers(link, left)) parse_semicolon_answer(link, a);
    } else if (link.family == CatFamily::Icom) {
      for (const auto& f : civ_read_frame(link, left)) parse_civ_frame(link, f.payload);
    } else {
      std::this_thread::sleep_for(left);
    }
  }
}

Json read_config(const std::string& arg) {
  std::string text = arg;
  auto t = core::text::trim(arg);
  if (!t.starts_with("{") && !t.starts_with("[")) {
    std::ifstream in(arg);
    if (!in) throw core::Error("cannot read " + arg);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return core::json::parse(text);
}

void run_step(CatLink& link, const std::string& step, const std::string& ptt) {
  if (step == "poll") {
    poll_rig(link);
  } else if (step.starts_with("mode=")) {
    std::string m = step.substr(5);
    bool data = false;
    if (m.ends_with("+data")) {
      data = true;
      m.resize(m.size() - 5);
    }
    set_rig_mode(link, m, data);
  } else if (step == "ptt=1" || step == "ptt=0") {
    set_ptt(link, step == "ptt=1", ptt);
  } else if (step.starts_with("wait=")) {
    auto v = core::text::read_decimal(step.substr(5));
    if (!v || *v < 0 || *v > 3'600'000) throw core::Error("bad wait: " + step);
    read_reports(link, std::chrono::milliseconds(static_cast<int64_t>(*v)));
  } else {
    throw core::Error("unknown step: " + step);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool trace = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
    else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else args.emplace_back(argv[i]);
  }
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  bool ok = true;
  try {
    RigConfig config = receiver::deserialize_rig_config(read_config(args[0]));
    std::string ptt = core::text::to_lower(core::text::trim(config.ptt));
    if (ptt.empty()) ptt = "cat";
    CatLink link = connect_rig(config);
    std::printf("%s\n", link_line(link).c_str());
    for (size_t i = 1; i < args.size(); ++i) {
      try {
        run_step(link, args[i], ptt);
        std::printf("%s\n", link_line(link).c_str());
      } catch (const core::Error& e) {
        std::printf("error: %s\n", e.what());
        ok = false;
      }
      std::fflush(stdout);
    }
    if (link.ptt) {
      try {
        set_ptt(link, false, ptt);
      } catch (const core::Error& e) {
        std::printf("error: %s\n", e.what());
        ok = false;
      }
    }
  } catch (const core::Error& e) {
    std::printf("error: %s\n", e.what());
    ok = false;
  }
  if (trace) {
    std::string t = cat_trace_text();
    if (!t.empty()) std::printf("%s\n", t.c_str());
  }
  return ok ? 0 : 1;
}
