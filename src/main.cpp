// Morvex: batch file transfer for serial lines.
#include <cstdio>

#include "platform/platform.h"

int main() {
  mx::platform::RealClock clock;
  mx::platform::Platform platform(clock);
  std::puts("Morvex");
  return 1;
}
