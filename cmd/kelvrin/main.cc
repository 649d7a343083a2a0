#include <cstdio>
#include <string>

#include "internal/buildinfo/buildinfo.h"

int main() {
  namespace bi = kelvrin::buildinfo;
  std::string line = "kelvrin " + std::string(bi::Version());
  std::printf("%s\n", line.c_str());
  return 0;
}
