// Built with find_package(morvane 1.0 REQUIRED) and morvane::morvane alone.
#include <morvane.h>

#include <cstdio>
#include <cstring>

int main() {
  std::printf("%s\n", morvane_version());
  return morvane_status(0) == -1 && std::strncmp(morvane_version(), "1.0.0 ", 6) == 0 ? 0 : 1;
}
