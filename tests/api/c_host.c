/* A plain C host: links the shared library and makes a few calls. */
#include <stdio.h>
#include <string.h>

#include "morvane.h"

/* The count becomes the exit status, so one bad check does not stop the later ones. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const char *version = morvane_version();
  const char *reply = "unchanged";
  printf("%s\n", version);
  /* 19 is the length of the compared prefix, its final space included; the rest of the version
     text may vary. */
  check(strncmp(version, "1.0.0 (libavformat ", 19) == 0, "version text");
  /* This compares pointers, not text: repeated calls must hand out the same string. */
  check(morvane_version() == version, "version address");
  check(morvane_status(0) == -1, "status of a free slot");
  check(strcmp(morvane_result(-1), "{\"ok\":false,\"error\":\"bad job\"}") == 0, "bad job");
  check(morvane_analyze_start("", NULL) == -1, "empty input code");
  check(strcmp(morvane_last_error(), "empty input") == 0, "empty input message");
  check(morvane_stabilize("in.mp4", "out.mp4", "{", &reply) == 0, "bad options code");
  check(strcmp(reply, "unchanged") == 0, "reply pointer kept");
  check(strcmp(morvane_last_error(), "bad options_json") == 0, "bad options message");
  return failures ? 1 : 0;
}
