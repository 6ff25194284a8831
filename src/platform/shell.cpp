#include "platform/shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "app/error.hpp"
#include "app/lib.hpp"
#include "app/log.hpp"

namespace quorin::platform {

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::cout << "Kestrelon 0.4.8\n";
      return 0;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  App app;
  try {
    setup_app(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kestrelon: start-up failed: %s\n", e.what());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  on_exit(app);
  app.shutdown();
  return 0;
}

}  // namespace quorin::platform
