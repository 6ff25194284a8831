// Preloaded into every test process. PortAudio opens a JACK client on start;
// libjack keeps a lock file store in /dev/shm, and a process killed while
// holding its lock (a timed-out test) hangs every later client on the
// machine. No test needs JACK, so the client open fails at once, as it does
// when no JACK server runs.
#include <stddef.h>

enum { kJackFailure = 0x01, kJackServerFailed = 0x10 };

void *jack_client_open(const char *name, int options, int *status, ...) {
  (void)name;
  (void)options;
  if (status) *status = kJackFailure | kJackServerFailed;
  return NULL;
}
