// CAT: polls per second on one connection to Hamlib's rigctld (dummy radio),
// and how long automatic detection takes to give up on a port where nothing
// answers (a pty nobody listens on), at the radios' own waits.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rig/connect.hpp"
#include "test_util.hpp"

extern char** environ;

using namespace quorin;
using namespace quorin::rig;

namespace {

struct RigctldDummy {
  int pid = -1;
  int port = test::unused_loopback_port(SOCK_STREAM);
  RigctldDummy() {
    std::vector<std::string> argv = {"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port), "-P", "RIG"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t p;
    if (posix_spawnp(&p, "rigctld", &fa, nullptr, args.data(), environ) == 0) pid = p;
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~RigctldDummy() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void BM_RigctldPoll(benchmark::State& state) {
  RigctldDummy d;
  RigConfig c;
  c.protocol = "rigctld";
  c.host = "127.0.0.1:" + std::to_string(d.port);
  CatLink link = connect_rig(c);
  for (auto _ : state) poll_rig(link);  // one "f" and one "m" each
  state.counters["polls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RigctldPoll)->UseRealTime()->MinTime(2.0);

// args: 0 automatic detection, 1 the "icom" selector (then its automatic fallback)
void BM_DetectSilentPort(benchmark::State& state) {
  int master = -1, slave = -1;
  char name[128];
  ::openpty(&master, &slave, name, nullptr, nullptr);
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  RigConfig c;
  c.protocol = state.range(0) ? "icom" : "auto";
  c.port = name;
  std::string error;
  for (auto _ : state) {
    try {
      connect_rig(c);
    } catch (const core::Error& e) {
      error = e.what();
    }
  }
  state.SetLabel(error);
  ::close(slave);
  ::close(master);
}
BENCHMARK(BM_DetectSilentPort)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
