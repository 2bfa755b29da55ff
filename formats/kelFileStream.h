// TkelBufferStream: a memory window in front of any stream, so that the format classes can read and write
// many small items cheaply, with little- or big-endian multi-byte items and the bit reader and writer of
// JPEG entropy-coded data (0xFF byte stuffing).
//
// Every transfer with the source seeks the source first, so nothing depends on where the source was
// left standing. In writing mode the window holds the pending bytes [WindowStart, WindowEnd), which a
// flush writes whole, wherever Position stands inside them: a writer may go back and patch a header in
// the window without returning to the end first.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/streams.h"

class TkelBufferStream {
 public:
  static constexpr int64_t kDefaultBufferSize = 36863;
  enum : uint8_t { ModeRead = 0, ModeWrite = 1 };

  TkelBufferStream();
  TkelBufferStream(const TkelBufferStream&) = delete;
  TkelBufferStream& operator=(const TkelBufferStream&) = delete;

  // Attaches Stream (null detaches) after flushing what is pending for the previous one; Position becomes
  // the stream's position and the window is empty.
  void SetSource(TStream* Stream);
  TStream* Source() const { return Source_; }
  // Detaches without writing what is pending (a save that failed).
  void Abandon();

  uint8_t Mode() const { return Mode_; }
  // Leaving writing mode flushes first.
  void SetMode(uint8_t Value);
  int64_t BufferSize() const { return BufferSize_; }
  // Flushes, then resizes; the window is empty afterwards.
  void SetBufferSize(int64_t Size);
  bool BigEndian() const { return BigEndian_; }
  void SetBigEndian(bool Value) { BigEndian_ = Value; }

  int64_t Position() const { return Position_; }
  int64_t WindowStart() const { return WindowStart_; }
  int64_t WindowEnd() const { return WindowEnd_; }
  // The source's size, counting bytes not yet flushed.
  int64_t Size() const;

  void Seek(int64_t P);
  // Returns the bytes delivered: fewer than Count only at the end of the source.
  int64_t Read(void* Dest, int64_t Count);
  // Returns Count; a source that does not take everything raises EWriteError ("Error writing data to
  // file."). A block larger than the window goes to the source at once, not through the window; pending bytes
  // that end where it begins leave in the same call (a BMP's headers and pixels: one system call).
  int64_t Write(const void* Source, int64_t Count);
  // Writes what is pending, then two blocks in one call to the source, neither copied through the window
  // (a BMP's headers and its pixels). Returns the bytes of both; a short write raises EWriteError.
  int64_t WriteGather(const void* Head, int64_t HeadCount, const void* Tail, int64_t TailCount);
  // Writes every pending byte and leaves the window empty at Position.
  void Flush();

  // A short read raises EReadError, so a truncated file never reads as zeros.
  uint16_t ReadWord();
  uint32_t ReadLong();
  void WriteWord(uint16_t Value);
  void WriteLong(uint32_t Value);

  // ---- bit reader (most significant bit first, 0xFF 0x00 stuffing, stops at markers) ------------------
  // Count 0 to 32. A marker or the end of the data gives zero bits; the position is left at the marker's
  // 0xFF so that the marker parser reads it again. DNL (0xFF 0xDC) raises "JPEG, Unexpected DNL marker.".
  uint32_t ReadBits(int Count);
  void ResetBits();
  // Gives back the whole bytes loaded but not yet read.
  void UngetBits();
  // UngetBits, then leaves the source standing at Position with the window empty.
  void SyncBits();
  // The bit reader met the end of the data (its missing bytes read as 0).
  bool BitsAtEnd() const { return BitsAtEnd_; }
  int BitsLeft() const { return BitsLeft_; }

  // ---- bit writer (most significant bit first; a written 0xFF is followed by 0x00) --------------------
  void WriteBits(uint32_t Value, int Count);
  // Pads a pending byte with 1-bits and writes it.
  void FlushBits();
  // Free bit positions in the byte being assembled; 8 when no byte is pending.
  int BitsFree() const { return 8 - static_cast<int>(OutBits_); }

 private:
  void WritePending();
  // Write of a block larger than the window.
  int64_t WriteThrough(const void* Source, int64_t Count);
  // After a write that went to the source itself: the position past what it took (Written), the window empty
  // there; fewer bytes than Wanted raise EWriteError.
  void Advance(int64_t Written, int64_t Wanted);
  // The window's memory, made on first use (uninitialised: only bytes put in are ever read).
  uint8_t* WindowMemory();
  void EmptyWindowAt(int64_t P);
  void RaiseWriteError();
  bool ReadByteForBits(uint8_t& Byte);

  uint8_t Mode_ = ModeRead;
  bool BigEndian_ = false;
  TStream* Source_ = nullptr;
  std::unique_ptr<uint8_t[]> Window_;
  int64_t Position_ = 0;
  int64_t WindowStart_ = 0;
  int64_t WindowEnd_ = 0;
  int64_t BufferSize_ = kDefaultBufferSize;

  // Bit reader: BitBuffer_ holds BitsLeft_ unread bits at its bottom; LoadedSizes_ records, for each byte
  // of the last load, how many stream bytes it took (2 for a stuffed 0xFF, 0 for a byte past a marker).
  uint64_t BitBuffer_ = 0;
  int BitsLeft_ = 0;
  uint8_t LoadedSizes_[4] = {};
  int LoadedCount_ = 0;
  bool BitsAtEnd_ = false;

  // Bit writer: OutBits_ (0 to 8) bits waiting at the bottom of OutBuffer_; a complete byte stays pending
  // until the next bit or FlushBits, as the byte-at-a-time form does.
  uint64_t OutBuffer_ = 0;
  unsigned OutBits_ = 0;
};
