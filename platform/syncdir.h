#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

// Flushes Dir itself, so that names made, renamed or removed in it survive a power cut. A folder that cannot
// be opened or flushed is left as it is: the files' own data was flushed already, only a name may be lost.
inline void SyncDir(const std::string& Dir) {
  const int fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
