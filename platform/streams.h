// Byte streams as the class library gives them: an abstract TStream with file and memory streams, and the
// exceptions that stream failures raise. Positions and sizes are 64-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/exceptions.h"

class EStreamError : public Exception {
 public:
  // SystemError: the system's reason (errno) when a system call failed, 0 when the failure is not the system's.
  explicit EStreamError(const std::string& Message, int SystemError = 0)
      : Exception(Message), SystemError_(SystemError) {}
  int SystemError() const { return SystemError_; }

 private:
  int SystemError_ = 0;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFilerError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};
class EWriteError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;

  // Moves up to Count bytes; the result is the number moved (short at the end of the data or on failure).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Head's bytes, then Tail's, as Write of each would; the result counts both. A file stream gathers them into
  // one system call (a header kept in a buffer, then a picture's pixels).
  virtual int64_t WriteGather(const void* Head, int64_t HeadCount, const void* Tail, int64_t TailCount);
  // Returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize) = 0;
  // The system's reason (errno) for the last read, write or resize that fell short; 0 when none did, or for a
  // stream with no system call below it.
  virtual int SystemError() const { return 0; }

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }

  // All or nothing: a short transfer raises EReadError or EWriteError.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source's position (Count 0: the whole of Source, from its start).
  int64_t CopyFrom(TStream* Source, int64_t Count);
};

// Open modes and sharing flags of a file stream. Sharing is not enforced: the flags are accepted so that
// callers can say what they mean.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

class TFileStream : public TStream {
 public:
  // fmCreate creates or truncates (EFCreateError on failure); the other modes open an existing file
  // (EFOpenError on failure).
  TFileStream(const std::string& FileName, uint16_t Mode);
  // Adopts an open file handle (closed with the stream).
  TFileStream(int Handle, const std::string& FileName) : Handle_(Handle), FileName_(FileName) {}
  // A stream named FileName whose file comes later (AdoptNewFile); until then nothing can be read or written.
  explicit TFileStream(const std::string& FileName) : FileName_(FileName) {}
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t WriteGather(const void* Head, int64_t HeadCount, const void* Tail, int64_t TailCount) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;
  int SystemError() const override { return SystemError_; }

  // Adopts the handle of a file this process has just created, empty and under a name no one else uses:
  // its position and size are then kept here rather than asked of the system at every step.
  void AdoptNewFile(int Handle);
  // Closes the file now rather than with the stream; nothing can be read or written after.
  void Close();

  int Handle() const { return Handle_; }
  const std::string& FileName() const { return FileName_; }

 private:
  int Handle_ = -1;
  std::string FileName_;
  // Kept only while known (-1: ask the system). The position is the handle's own, which only this stream
  // moves; the size only for a file no one else knows of.
  int64_t Position_ = -1;
  int64_t Size_ = -1;
  int SystemError_ = 0;
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(Data_.size()); }
  void SetSize(int64_t NewSize) override;

  void Clear();
  uint8_t* Memory() { return Data_.data(); }
  const uint8_t* Memory() const { return Data_.data(); }
  // Replaces the content with all of Source (from its start); the position becomes 0.
  void LoadFromStream(TStream* Source);

 private:
  std::vector<uint8_t> Data_;
  int64_t Position_ = 0;
};
