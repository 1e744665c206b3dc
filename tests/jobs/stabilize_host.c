/* A host program that analyses a video and stabilises it through the
 * public interface alone, as any program would:
 *   stabilize_host IN OUT [READY GO]
 * With READY and GO it creates READY once the analysis is done and waits
 * (a minute at most) until GO exists before stabilising, so that a test can
 * line two processes up. Exit 0 on success, else 1 with the message. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "morvane.h"

int main(int argc, char **argv) {
  const char *reply = NULL;
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: stabilize_host IN OUT [READY GO]\n");
    return 2;
  }
  if (!morvane_analyze(argv[1], NULL, &reply)) {
    fprintf(stderr, "analyze: %s\n", morvane_last_error());
    return 1;
  }
  if (argc == 5) {
    const struct timespec tick = {0, 5000000};
    FILE *ready = fopen(argv[3], "w");
    int waited = 0;
    if (!ready || fclose(ready) != 0) {
      fprintf(stderr, "cannot create %s\n", argv[3]);
      return 1;
    }
    while (access(argv[4], F_OK) != 0) {
      if (++waited > 12000) {
        fprintf(stderr, "no %s within a minute\n", argv[4]);
        return 1;
      }
      nanosleep(&tick, NULL);
    }
  }
  if (!morvane_stabilize(argv[1], argv[2], NULL, &reply)) {
    fprintf(stderr, "stabilize: %s\n", morvane_last_error());
    return 1;
  }
  return 0;
}
