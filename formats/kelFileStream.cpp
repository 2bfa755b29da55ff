/*
 * Puts one memory window in front of a TStream for both reading and writing, and builds
 * endian-aware words and the JPEG entropy-coded bit reader and writer on top of it. Position_ is
 * the logical offset. The window [WindowStart_, WindowEnd_) holds either read-ahead bytes or
 * written bytes still pending, depending on Mode_. SetSource, SetMode and SetBufferSize write
 * pending bytes before changing anything; Abandon drops them. The bit reader loads bytes ahead and
 * the bit writer holds a byte back, so UngetBits or FlushBits must run before byte-level access
 * resumes.
 */
#include "kelFileStream.h"

#include <algorithm>
#include <cstring>

#include "image/kelImageTypeDef.h"
#include "platform/hotpath.h"

namespace {

// Shifting a 64-bit one by 64 is undefined, hence the special case; n of 0 gives 0, which
// FlushBits relies on when a full byte needs no padding.
constexpr uint64_t LowBits(int n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

}  // namespace

KEL_SAVE_PATH TkelBufferStream::TkelBufferStream() = default;

uint8_t* TkelBufferStream::WindowMemory() {
  if (!Window_) Window_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(BufferSize_));
  return Window_.get();
}

KEL_SAVE_PATH void TkelBufferStream::EmptyWindowAt(int64_t P) {
  WindowStart_ = P;
  WindowEnd_ = P;
}

void TkelBufferStream::RaiseWriteError() {
  throw EWriteError(ImageErrorMessage(EC_WRITETOFILE), Source_ ? Source_->SystemError() : 0);
}

KEL_SAVE_PATH void TkelBufferStream::SetSource(TStream* Stream) {
  if (Source_ && Mode_ == ModeWrite) Flush();
  Source_ = Stream;
  Position_ = Stream ? std::max<int64_t>(0, Stream->Position()) : 0;
  EmptyWindowAt(Position_);
  // ResetBits clears both the reader and the writer state, so unwritten bits of a source in
  // reading mode are lost here.
  ResetBits();
}

KEL_SAVE_PATH void TkelBufferStream::Abandon() {
  Source_ = nullptr;
  Position_ = 0;
  EmptyWindowAt(0);
  ResetBits();
}

KEL_SAVE_PATH void TkelBufferStream::SetMode(uint8_t Value) {
  if (Value == Mode_) return;
  if (Mode_ == ModeWrite) Flush();
  Mode_ = Value;
  // Coming from reading, the read-ahead is dropped, so the first write starts with an empty window
  // at Position_ and no read byte is taken for pending data.
  EmptyWindowAt(Position_);
}

KEL_SAVE_PATH void TkelBufferStream::SetBufferSize(int64_t Size) {
  Size = std::max<int64_t>(Size, 16);
  if (Mode_ == ModeWrite) Flush();
  if (Size != BufferSize_) {
    // The buffer is freed only when the size really changes; WindowMemory allocates it at the new
    // size on next use.
    Window_.reset();
    BufferSize_ = Size;
  }
  EmptyWindowAt(Position_);
}

int64_t TkelBufferStream::Size() const {
  const int64_t source = Source_ ? Source_->Size() : 0;
  // Example: a source of 100 bytes with pending [96, 120) gives 120.
  return Mode_ == ModeWrite && WindowEnd_ > WindowStart_ ? std::max(source, WindowEnd_) : source;
}

void TkelBufferStream::Seek(int64_t P) {
  P = std::max<int64_t>(P, 0);
  if (P == Position_) return;
  // A target inside a non-empty window, its end included, only moves Position_: read-ahead stays
  // usable, and in writing mode pending bytes stay pending so they can be overwritten in place.
  if (P >= WindowStart_ && P <= WindowEnd_ && WindowEnd_ > WindowStart_) {
    Position_ = P;
    return;
  }
  if (Mode_ == ModeWrite) WritePending();
  EmptyWindowAt(P);
  Position_ = P;
  if (Source_) Source_->Seek(P, soBeginning);
}

int64_t TkelBufferStream::Read(void* Dest, int64_t Count) {
  if (Count <= 0 || !Source_ || !Dest) return 0;
  if (Mode_ == ModeWrite) SetMode(ModeRead);
  auto* out = static_cast<uint8_t*>(Dest);
  // Requests larger than the window bypass it, and the window is emptied at the new position so no
  // stale read-ahead survives.
  if (Count > BufferSize_) {
    Source_->Seek(Position_, soBeginning);
    const int64_t n = std::max<int64_t>(0, Source_->Read(out, Count));
    Position_ += n;
    EmptyWindowAt(Position_);
    return n;
  }
  int64_t done = 0;
  if (Position_ >= WindowStart_ && Position_ < WindowEnd_) {
    done = std::min(Count, WindowEnd_ - Position_);
    std::memcpy(out, Window_.get() + (Position_ - WindowStart_), static_cast<size_t>(done));
    Position_ += done;
  }
  // One refill is enough: Count is at most BufferSize_, so a full-window read covers the rest
  // unless the source ends. Example: a 16-byte window holding [0, 16), Position_ 12, Count 10: 4
  // bytes come from the window, the refill loads [16, 32), 6 more are copied and Position_ ends at
  // 22.
  if (done < Count) {
    WindowStart_ = Position_;
    Source_->Seek(WindowStart_, soBeginning);
    const int64_t got = std::max<int64_t>(0, Source_->Read(WindowMemory(), BufferSize_));
    WindowEnd_ = WindowStart_ + got;
    const int64_t n = std::min(Count - done, got);
    std::memcpy(out + done, Window_.get(), static_cast<size_t>(n));
    done += n;
    Position_ += n;
  }
  return done;
}

KEL_SAVE_PATH void TkelBufferStream::WritePending() {
  const int64_t pending = WindowEnd_ - WindowStart_;
  if (pending > 0) {
    Source_->Seek(WindowStart_, soBeginning);
    const int64_t n = Source_->Write(Window_.get(), pending);
    if (n != pending) {
      // Nothing stays pending: a later flush must not raise the same failure again.
      EmptyWindowAt(Position_);
      RaiseWriteError();
    }
  }
  EmptyWindowAt(Position_);
}

int64_t TkelBufferStream::Write(const void* Src, int64_t Count) {
  if (Count > BufferSize_) return WriteThrough(Src, Count);
  if (Count <= 0) return 0;
  if (!Source_ || !Src) RaiseWriteError();
  if (Mode_ == ModeRead) SetMode(ModeWrite);
  // When the block does not fit between Position_ and the window's capacity, pending bytes go out
  // and the window restarts at Position_. Example: BufferSize_ 16, WindowStart_ 0, Position_ 12,
  // Count 6: room is 4, so the window is written and the 6 bytes land at offset 0.
  if (BufferSize_ - (Position_ - WindowStart_) < Count) WritePending();
  std::memcpy(WindowMemory() + (Position_ - WindowStart_), Src, static_cast<size_t>(Count));
  Position_ += Count;
  // After a Seek back into pending bytes, a patch leaves WindowEnd_ in place instead of shortening
  // the pending range.
  WindowEnd_ = std::max(WindowEnd_, Position_);
  return Count;
}

int64_t TkelBufferStream::WriteThrough(const void* Src, int64_t Count) {
  if (!Source_ || !Src) RaiseWriteError();
  if (Mode_ == ModeRead) SetMode(ModeWrite);
  const int64_t pending = WindowEnd_ - WindowStart_;
  int64_t n;
  // Subtracting pending leaves only the block's share in n; if the source does not even take all
  // pending bytes, n is negative, which Advance counts as 0 and reports.
  if (pending > 0 && WindowEnd_ == Position_) {
    Source_->Seek(WindowStart_, soBeginning);
    n = Source_->WriteGather(Window_.get(), pending, Src, Count) - pending;
  } else {
    WritePending();
    Source_->Seek(Position_, soBeginning);
    n = Source_->Write(Src, Count);
  }
  Advance(n, Count);
  return Count;
}

KEL_SAVE_PATH int64_t TkelBufferStream::WriteGather(const void* Head, int64_t HeadCount, const void* Tail,
                                                    int64_t TailCount) {
  HeadCount = std::max<int64_t>(HeadCount, 0);
  TailCount = std::max<int64_t>(TailCount, 0);
  if (!Source_ || (HeadCount > 0 && !Head) || (TailCount > 0 && !Tail)) RaiseWriteError();
  if (Mode_ == ModeRead) SetMode(ModeWrite);
  WritePending();
  Source_->Seek(Position_, soBeginning);
  const int64_t n = Source_->WriteGather(Head, HeadCount, Tail, TailCount);
  Advance(n, HeadCount + TailCount);
  return n;
}

KEL_SAVE_PATH void TkelBufferStream::Advance(int64_t Written, int64_t Wanted) {
  Position_ += std::max<int64_t>(Written, 0);
  EmptyWindowAt(Position_);
  // Position_ moves past what the source took before raising, so it still matches the source.
  if (Written != Wanted) RaiseWriteError();
}

KEL_SAVE_PATH void TkelBufferStream::Flush() {
  // Bits go first because FlushBits writes its padded byte into the window, which WritePending
  // then sends.
  if (OutBits_ > 0) FlushBits();
  if (Mode_ == ModeWrite && Source_) WritePending();
}

uint16_t TkelBufferStream::ReadWord() {
  uint8_t b[2];
  if (Read(b, 2) != 2) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  return BigEndian_ ? static_cast<uint16_t>((b[0] << 8) | b[1]) : static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t TkelBufferStream::ReadLong() {
  uint8_t b[4];
  if (Read(b, 4) != 4) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  if (BigEndian_) return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

void TkelBufferStream::WriteWord(uint16_t Value) {
  const uint8_t b[2] = {static_cast<uint8_t>(BigEndian_ ? Value >> 8 : Value),
                        static_cast<uint8_t>(BigEndian_ ? Value : Value >> 8)};
  Write(b, 2);
}

void TkelBufferStream::WriteLong(uint32_t Value) {
  uint8_t b[4];
  // Byte i from the low end goes to b[i] for little-endian or b[3 - i] for big-endian: 0x11223344
  // big-endian gives 11 22 33 44.
  for (int i = 0; i < 4; ++i) b[BigEndian_ ? 3 - i : i] = static_cast<uint8_t>(Value >> (8 * i));
  Write(b, 4);
}

// ---- bit reader ------------------------------------------------------------------------------------------

bool TkelBufferStream::ReadByteForBits(uint8_t& Byte) {
  if (Mode_ == ModeRead && Position_ >= WindowStart_ && Position_ < WindowEnd_) {
    Byte = Window_[static_cast<size_t>(Position_ - WindowStart_)];
    ++Position_;
    return true;
  }
  return Read(&Byte, 1) == 1;
}

uint32_t TkelBufferStream::ReadBits(int Count) {
  if (Count <= 0) return 0;
  Count = std::min(Count, 32);
  if (BitsLeft_ >= Count) {
    BitsLeft_ -= Count;
    return static_cast<uint32_t>((BitBuffer_ >> BitsLeft_) & LowBits(Count));
  }
  // The unread bits become the high part of the result, and exactly four slots are loaded: 0xFF
  // 0x00 yields 0xFF for two stream bytes, and once a marker or the end is met the remaining slots
  // load 0 for no stream bytes.
  const int old = BitsLeft_;
  const uint64_t high = BitBuffer_ & LowBits(old);
  BitBuffer_ = 0;
  bool stopped = false;
  for (int i = 0; i < 4; ++i) {
    uint8_t value = 0, size = 0;
    if (!stopped) {
      uint8_t first = 0, second = 0;
      if (!ReadByteForBits(first)) {
        stopped = BitsAtEnd_ = true;
      } else if (first != 0xFF) {
        value = first;
        size = 1;
      } else if (!ReadByteForBits(second)) {
        Seek(Position_ - 1);  // a lone 0xFF at the very end stays unread
        stopped = BitsAtEnd_ = true;
      } else if (second == 0x00) {
        value = 0xFF;
        size = 2;
      } else if (second == 0xDC) {
        throw Exception("JPEG, Unexpected DNL marker.");
      } else {
        Seek(Position_ - 2);  // the marker parser reads it again
        stopped = true;
      }
    }
    BitBuffer_ = (BitBuffer_ << 8) | value;
    LoadedSizes_[i] = size;
  }
  LoadedCount_ = 4;
  // Example: 3 bits 101 left and Count 5: rest is 2, BitsLeft_ becomes 30 and the result is 101
  // followed by the top two loaded bits.
  const int rest = Count - old;
  BitsLeft_ = 32 - rest;
  const uint64_t low = (BitBuffer_ >> BitsLeft_) & LowBits(rest);
  return static_cast<uint32_t>((high << rest) | low);
}

KEL_SAVE_PATH void TkelBufferStream::ResetBits() {
  BitBuffer_ = 0;
  BitsLeft_ = 0;
  LoadedCount_ = 0;
  BitsAtEnd_ = false;
  OutBuffer_ = 0;
  OutBits_ = 0;
}

void TkelBufferStream::UngetBits() {
  // Only bytes that were really read go back: padding after a marker took no stream bytes, and a
  // stuffed 0xFF took two.
  int64_t back = 0;
  const int whole = std::min(BitsLeft_ / 8, LoadedCount_);
  // Only whole unread bytes are counted, so a partly read byte is not given back. Example:
  // BitsLeft_ 20 gives two bytes; if they were a stuffed 0xFF and a padding slot, back is 2.
  for (int i = 0; i < whole; ++i) back += LoadedSizes_[LoadedCount_ - 1 - i];
  ResetBits();
  if (back > 0) Seek(Position_ - back);
}

void TkelBufferStream::SyncBits() {
  UngetBits();
  if (Mode_ == ModeWrite) {
    Flush();
  } else {
    EmptyWindowAt(Position_);
  }
  if (Source_) Source_->Seek(Position_, soBeginning);
}

// ---- bit writer ------------------------------------------------------------------------------------------

void TkelBufferStream::WriteBits(uint32_t Value, int Count) {
  if (Count <= 0) return;
  Count = std::min(Count, 32);
  OutBuffer_ = (OutBuffer_ << Count) | (Value & LowBits(Count));
  OutBits_ += static_cast<unsigned>(Count);
  if (OutBits_ <= 8) return;
  // At most 8 + 32 bits are buffered, so at most four bytes go out, eight with stuffing, which
  // fits in bytes.
  uint8_t bytes[10];
  int n = 0;
  while (OutBits_ > 8) {
    OutBits_ -= 8;
    const auto b = static_cast<uint8_t>(OutBuffer_ >> OutBits_);
    bytes[n++] = b;
    if (b == 0xFF) bytes[n++] = 0x00;
  }
  OutBuffer_ &= LowBits(static_cast<int>(OutBits_));
  Write(bytes, n);
}

void TkelBufferStream::FlushBits() {
  if (OutBits_ > 0) {
    const int pad = 8 - static_cast<int>(OutBits_);
    // Free low bits are filled with ones: 3 pending bits 101 give 10111111. With 8 pending bits
    // pad is 0 and the byte goes out unchanged.
    const auto b = static_cast<uint8_t>((OutBuffer_ << pad) | LowBits(pad));
    const uint8_t bytes[2] = {b, 0x00};
    // The state is cleared before Write, so if Write raises, a later Flush does not write the byte
    // again.
    OutBuffer_ = 0;
    OutBits_ = 0;
    Write(bytes, b == 0xFF ? 2 : 1);
  }
  OutBuffer_ = 0;
  OutBits_ = 0;
}
