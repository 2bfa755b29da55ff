// The benchmarks' own folder on tmpfs (/dev/shm), so that the disk does not decide the figures; made at the
// first call (/tmp when it cannot be). Each benchmark removes what it put there, and the folder, at its end.
#pragma once

#include <stdlib.h>

#include <string>

inline const std::string& BenchDir() {
  static const std::string dir = [] {
    char templ[] = "/dev/shm/kelbench.XXXXXX";
    const char* made = ::mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}
