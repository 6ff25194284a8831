// Preloaded into TQSL by the LoTW upload. TQSL takes the certificate
// passphrase only as "-p PASSPHRASE", and a command line is readable by
// every user of the computer (ps, /proc/PID/cmdline). The upload puts a
// placeholder there instead and writes the passphrase into a pipe; before
// TQSL's main() runs, this reads the pipe and points the argument after
// "-p" at the passphrase in private memory. The command line the kernel
// shows keeps the placeholder.
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PLACEHOLDER "(passphrase-from-pipe)"
#define MAX_PASSPHRASE 4096

static int read_fd(const char* text) {
  if (!text || !*text) return -1;
  int fd = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || fd > 1000) return -1;
    fd = fd * 10 + (*p - '0');
  }
  return fd;
}

// What the program TQSL starts sees is the environment as it was.
static void restore_environment(void) {
  const char* was = getenv("KESTRELON_TQSL_PRELOAD_WAS");
  if (was && *was) setenv("LD_PRELOAD", was, 1);
  else unsetenv("LD_PRELOAD");
  unsetenv("KESTRELON_TQSL_PRELOAD_WAS");
  unsetenv("KESTRELON_TQSL_PASS_FD");
}

__attribute__((constructor)) static void take_passphrase(int argc, char** argv, char** envp) {
  (void)envp;
  int fd = read_fd(getenv("KESTRELON_TQSL_PASS_FD"));
  if (fd < 0) return;
  restore_environment();
  char* pass = calloc(MAX_PASSPHRASE + 1, 1);
  size_t have = 0;
  while (pass && have < MAX_PASSPHRASE) {
    ssize_t n = read(fd, pass + have, MAX_PASSPHRASE - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (size_t)n;
  }
  close(fd);
  if (!pass) return;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-p") == 0 && strcmp(argv[i + 1], PLACEHOLDER) == 0) {
      argv[i + 1] = pass;
      return;
    }
  }
  free(pass);
}
