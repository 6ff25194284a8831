// Preloaded into every test process with the JACK stub: tests never reach
// outside the machine, so a host name that is not the machine's own is
// answered as unknown here instead of being sent to the name servers (a
// placeholder receiver or a forgotten address would otherwise leak a query).
// Numeric addresses, "localhost" and names in /etc/hosts go to the system's
// resolver as usual.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

static int is_local_name(const char *node) {
  if (strcasecmp(node, "localhost") == 0 || strcasecmp(node, "ip6-localhost") == 0) return 1;
  size_t n = strlen(node);
  return n > 10 && strcasecmp(node + n - 10, ".localhost") == 0;
}

static int in_hosts_file(const char *node) {
  FILE *f = fopen("/etc/hosts", "r");
  if (!f) return 0;
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    char *hash = strchr(line, '#');
    if (hash) *hash = 0;
    char *save = NULL;
    char *tok = strtok_r(line, " \t\r\n", &save);  // the address
    while (tok && !found) {
      tok = strtok_r(NULL, " \t\r\n", &save);
      if (tok && strcasecmp(tok, node) == 0) found = 1;
    }
  }
  fclose(f);
  return found;
}

static int is_numeric(const char *node) {
  unsigned char buf[16];
  char host[64];
  size_t n = strlen(node);
  // "[::1]" and zone suffixes ("fe80::1%lo") are numeric too.
  if (n >= sizeof host) return 0;
  memcpy(host, node, n + 1);
  char *pct = strchr(host, '%');
  if (pct) *pct = 0;
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
  typedef int (*real_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  static real_fn real = NULL;
  if (!real) real = (real_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (node && !is_numeric(node) && !is_local_name(node) && !in_hosts_file(node)) return EAI_NONAME;
  return real(node, service, hints, res);
}
