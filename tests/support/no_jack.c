// Preloaded into every test process. libjack keeps a lock file store in
// /dev/shm, and a process killed while holding its lock (a timed-out test)
// hangs every later client on the machine; the program opens JACK only
// for a chosen JACK device, and when it does, it gets this stand-in: the
// client open fails at once, as it does when no JACK server runs.
//   NO_JACK_CALLS=FILE  appends one line per client open to FILE
//   NO_JACK_STUCK=1     the open never returns, as behind a held lock
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kJackFailure = 0x01, kJackServerFailed = 0x10 };

void *jack_client_open(const char *name, int options, int *status, ...) {
  (void)options;
  const char *calls = getenv("NO_JACK_CALLS");
  if (calls && *calls) {
    int fd = open(calls, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char *n = name ? name : "";
      (void)!write(fd, n, strlen(n));
      (void)!write(fd, "\n", 1);
      close(fd);
    }
  }
  const char *stuck = getenv("NO_JACK_STUCK");
  if (stuck && *stuck)
    for (;;) pause();
  if (status) *status = kJackFailure | kJackServerFailed;
  return NULL;
}
