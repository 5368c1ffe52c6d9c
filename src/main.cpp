#include <cstdio>

#include "build_config.h"

int main() {
  std::printf("orvantis-screen %s\n", APP_VERSION);
  return 0;
}
