/* A C program built the way a user builds one: pkg-config's flags alone. */
#include <morvane.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const char *version = morvane_version();
  printf("%s\n", version);
  if (strncmp(version, "1.0.0 ", 6) != 0) return 1;
  /* One call that goes through the job model. */
  return morvane_analyze_start("", NULL) == -1 && strcmp(morvane_last_error(), "empty input") == 0
             ? 0
             : 1;
}
