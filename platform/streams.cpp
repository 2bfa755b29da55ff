/*
 * Byte streams on two backends. TStream builds size, all-or-nothing transfers and copying from the
 * virtual Read, Write and Seek. TFileStream maps these onto a POSIX file descriptor, and
 * TMemoryStream onto a growable byte vector. A file stream caches its position and, for a file it
 * created itself, its size, using -1 for unknown so the system is asked instead. File writes all
 * go through the writev loop in WriteGather, and short transfers record errno for SystemError.
 */
#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hotpath.h"

// Finds the end offset by seeking there, then seeks back to where the stream stood. The position
// therefore ends unchanged whenever the seeks succeed.
int64_t TStream::Size() {
  const int64_t here = Seek(0, soCurrent);
  const int64_t end = Seek(0, soEnd);
  Seek(here, soBeginning);
  return end;
}

// The tail is written only once the whole head was. If 6 of a 10-byte head are written, the result
// is 6 and the tail is skipped, so the result counts leading bytes only.
int64_t TStream::WriteGather(const void* Head, int64_t HeadCount, const void* Tail, int64_t TailCount) {
  const int64_t head = HeadCount > 0 ? Write(Head, HeadCount) : 0;
  if (head < HeadCount || TailCount <= 0) return head;
  return head + Write(Tail, TailCount);
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  // A Count of zero or less does nothing. The exception carries the stream's SystemError, which is
  // 0 for a memory stream.
  if (Count > 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error", SystemError());
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error", SystemError());
}

int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  if (!Source) return 0;
  if (Count == 0) {
    // Count 0 means the whole source. The source is rewound first, so its earlier position is
    // lost.
    Source->SetPosition(0);
    Count = Source->Size();
  }
  // The buffer holds at most 1 MiB. For 3,000,000 bytes the loop moves 1,048,576, then 1,048,576,
  // then 902,848. A short read or write raises an exception, and bytes already copied stay
  // written.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(Count, 1 << 20)));
  int64_t done = 0;
  while (done < Count) {
    const int64_t n = std::min<int64_t>(Count - done, static_cast<int64_t>(buffer.size()));
    Source->ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    done += n;
  }
  return done;
}

// ---- file stream -------------------------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FileName_(FileName) {
  if (Mode == fmCreate) {
    Handle_ = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Handle_ < 0) {
      const int error = errno;
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(error), error);
    }
    Position_ = 0;
    return;
  }
  int flags = O_RDONLY;
  // The low two bits choose the access mode and the share flags are ignored. An access value of 3
  // leaves the file read-only.
  if ((Mode & 3) == fmOpenWrite) flags = O_WRONLY;
  if ((Mode & 3) == fmOpenReadWrite) flags = O_RDWR;
  Handle_ = ::open(FileName.c_str(), flags | O_CLOEXEC);
  if (Handle_ >= 0) {
    // A folder opens on Linux but is no file to read or write.
    struct stat st {};
    if (::fstat(Handle_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(Handle_);
      Handle_ = -1;
      errno = EISDIR;
    }
  }
  if (Handle_ < 0) {
    const int error = errno;
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(error), error);
  }
  Position_ = 0;
}

// Any handle held before is closed first. Position and size start at 0, which is exact for an
// empty new file, so the fast paths in Seek and Size apply from here on.
KEL_SAVE_PATH void TFileStream::AdoptNewFile(int Handle) {
  Close();
  Handle_ = Handle;
  Position_ = 0;
  Size_ = 0;
}

KEL_SAVE_PATH void TFileStream::Close() {
  if (Handle_ >= 0) ::close(Handle_);
  Handle_ = -1;
  // Setting -1 turns off both caches.
  Position_ = -1;
  Size_ = -1;
}

KEL_SAVE_PATH TFileStream::~TFileStream() { Close(); }

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  auto* out = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    // Each call asks for at most 1 GiB and is retried after EINTR. The loop stops at Count bytes,
    // at end of file (n is 0), or at an error, which is saved for SystemError.
    const ssize_t n = ::read(Handle_, out + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SystemError_ = errno;
    if (n <= 0) break;
    done += n;
  }
  if (Position_ >= 0) Position_ += done;
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) { return WriteGather(Buffer, Count, nullptr, 0); }

KEL_SAVE_PATH int64_t TFileStream::WriteGather(const void* Head, int64_t HeadCount, const void* Tail,
                                               int64_t TailCount) {
  HeadCount = std::max<int64_t>(HeadCount, 0);
  TailCount = std::max<int64_t>(TailCount, 0);
  int64_t done = 0;
  // writev takes what it can and reports how much; the rest goes again, the part of each piece not yet written.
  while (done < HeadCount + TailCount) {
    iovec pieces[2];
    int count = 0;
    auto add = [&](const void* piece, int64_t from, int64_t size) {
      if (from < size)
        pieces[count++] = {const_cast<uint8_t*>(static_cast<const uint8_t*>(piece)) + from,
                           static_cast<size_t>(std::min<int64_t>(size - from, 1 << 30))};
    };
    // How far the bytes written so far reach into head and tail. Example: head 100, tail 50, and
    // the first writev writes 120. headDone is then 100, the head adds no piece, and the tail
    // piece starts at its byte 20 with 30 left.
    const int64_t headDone = std::min(done, HeadCount);
    add(Head, headDone, HeadCount);
    add(Tail, done - headDone, TailCount);
    const ssize_t n = ::writev(Handle_, pieces, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SystemError_ = errno;
    if (n <= 0) break;
    done += n;
  }
  if (Position_ >= 0) {
    Position_ += done;
    // The size grows only when a write ends past it.
    if (Size_ >= 0) Size_ = std::max(Size_, Position_);
  }
  return done;
}

KEL_SAVE_PATH int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Asking where the stream stands, or going where it already stands, needs no system call.
  if (Position_ >= 0 && ((Origin == soCurrent && Offset == 0) || (Origin == soBeginning && Offset == Position_)))
    return Position_;
  const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t result = ::lseek(Handle_, static_cast<off_t>(Offset), whence);
  // A failed lseek leaves the position unknown, so the next query asks the system again.
  Position_ = result < 0 ? -1 : static_cast<int64_t>(result);
  return Position_;
}

KEL_SAVE_PATH int64_t TFileStream::Size() {
  // The size is cached only for a file adopted through AdoptNewFile. Otherwise fstat is used, and
  // a failed fstat reads as 0.
  if (Size_ >= 0) return Size_;
  struct stat st {};
  if (::fstat(Handle_, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(Handle_, static_cast<off_t>(NewSize)) != 0) {
    // The size cache is dropped before raising. The position is not changed in either case.
    Size_ = -1;
    SystemError_ = errno;
    throw EStreamError("Cannot change the size of \"" + FileName_ + "\". " + std::strerror(SystemError_), SystemError_);
  }
  if (Size_ >= 0) Size_ = NewSize;
}

// ---- memory stream -----------------------------------------------------------------------------------------

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  const int64_t size = Size();
  if (Count <= 0 || Position_ >= size) return 0;
  const int64_t n = std::min(Count, size - Position_);
  std::memcpy(Buffer, Data_.data() + Position_, static_cast<size_t>(n));
  Position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || Position_ < 0) return 0;
  const int64_t end = Position_ + Count;
  // Writing past the end grows the vector, and resize fills the gap up to Position_ with zero
  // bytes.
  if (end > Size()) Data_.resize(static_cast<size_t>(end));
  std::memcpy(Data_.data() + Position_, Buffer, static_cast<size_t>(Count));
  Position_ = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? Position_ : Size();
  // The position is clamped at 0 but not at the end. With 10 bytes, Seek(5, soEnd) gives 15, and a
  // Write there zero-fills bytes 10 to 14.
  Position_ = std::max<int64_t>(0, base + Offset);
  return Position_;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  Data_.resize(static_cast<size_t>(std::max<int64_t>(0, NewSize)));
  // Shrinking pulls the position back to the new end.
  Position_ = std::min(Position_, Size());
}

KEL_SAVE_PATH void TMemoryStream::Clear() {
  Data_.clear();
  Data_.shrink_to_fit();
  Position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream* Source) {
  Clear();
  if (!Source) return;
  // The source is rewound and read whole. A null source leaves an empty stream at position 0.
  Source->SetPosition(0);
  const int64_t size = Source->Size();
  Data_.resize(static_cast<size_t>(size));
  Source->ReadBuffer(Data_.data(), size);
}
