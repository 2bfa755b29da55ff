/*
 * Writes debug lines to stderr, whole and one per line, only when KELBROOK_DEBUG is set.
 */
#include "debugout.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

bool DebugOutputEnabled() {
  // Read once at the first call; later changes to the environment are ignored.
  static const bool enabled = std::getenv("KELBROOK_DEBUG") != nullptr;
  return enabled;
}

void OutputDebugString(std::string_view line) {
  if (!DebugOutputEnabled()) return;
  static std::mutex mutex;  // the driver thread writes too; keep lines whole
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}
