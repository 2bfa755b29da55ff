#include "kelBmpRLE.h"

#include <algorithm>
#include <cstring>
#include <exception>

// ---- decoding --------------------------------------------------------------------------------------------

void TkelImageBmpRLE::PutPixel(int64_t Column, uint8_t Value) {
  if (Column < 0 || Column >= Width_ || Row_ < 0 || Row_ >= Height_) return;
  uint8_t* row = Bits_ + Row_ * Stride_;
  if (PixelBits_ == 8) {
    row[Column] = Value;
  } else {
    uint8_t& b = row[Column / 2];
    b = (Column & 1) ? static_cast<uint8_t>((b & 0xF0) | (Value & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (Value << 4));
  }
}

TkelErrorCode TkelImageBmpRLE::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  (void)Processed;
  Error_ = EC_OK;
  Input_ = Data;
  try {
    if (!Bits_ || ImageSize_ <= 0) return Error_;
    if (Row_ == 0 && Column_ == 0) {
      // Pixels the stream skips stay 0.
      std::memset(Bits_, 0, static_cast<size_t>(ImageSize_));
      Ended_ = false;
    }
    const int64_t size = Data ? std::max<int64_t>(Size, 0) : 0;
    int64_t pos = 0;
    bool cut = false;  // the coded bytes end inside an item
    while (!Complete() && pos < size) {
      if (pos + 2 > size) {
        cut = true;
        break;
      }
      const uint8_t c = Data[pos];
      const uint8_t v = Data[pos + 1];
      pos += 2;
      if (c > 0) {
        // Encoded run: c pixels of v (RLE4: its two nibbles alternately).
        if (PixelBits_ == 8) {
          const int64_t n = std::clamp<int64_t>(Width_ - Column_, 0, c);
          if (n > 0 && Row_ < Height_) std::memset(Bits_ + Row_ * Stride_ + Column_, v, static_cast<size_t>(n));
        } else {
          for (int i = 0; i < c && Column_ + i < Width_; ++i) PutPixel(Column_ + i, (i & 1) ? (v & 0x0F) : (v >> 4));
        }
        Column_ += c;
      } else if (v == 0) {
        ++Row_;
        Column_ = 0;
      } else if (v == 1) {
        Ended_ = true;
      } else if (v == 2) {
        if (pos + 2 > size) {
          cut = true;
          break;
        }
        Column_ += Data[pos];
        Row_ += Data[pos + 1];
        pos += 2;
      } else {
        // Absolute run of v pixels, its bytes padded to an even count.
        const int64_t bytes = PixelBits_ == 8 ? v : (v + 1) / 2;
        const int64_t available = std::min(bytes, size - pos);
        const int64_t pixels = std::min<int64_t>(v, PixelBits_ == 8 ? available : 2 * available);
        for (int64_t i = 0; i < pixels; ++i) {
          const uint8_t b = Data[pos + (PixelBits_ == 8 ? i : i / 2)];
          PutPixel(Column_ + i, PixelBits_ == 8 ? b : ((i & 1) ? (b & 0x0F) : (b >> 4)));
        }
        Column_ += pixels;
        if (available < bytes) {
          cut = true;
          break;
        }
        pos += bytes + (bytes & 1);
      }
    }
    Offset_ = std::min(ImageSize_, Row_ * Stride_ + (PixelBits_ == 8 ? Column_ : Column_ / 2));
    // A stream that stops right after the last row's pixels lacks only its closing escape.
    const bool lastRowDone = Row_ == Height_ - 1 && Column_ >= Width_;
    if (cut || (!Complete() && !lastRowDone)) Error_ = EC_ENDOFDATA;
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  return Error_;
}

// ---- encoding --------------------------------------------------------------------------------------------

template <class EmitFn>
TkelErrorCode TkelImageBmpRLE::CompressRows(const uint8_t*& Data, int64_t& Count, int64_t& Processed, int64_t RowBytes,
                                            int64_t MaxPiece, EmitFn&& Emit) {
  return CompressFrame(Data, Count, Processed, ImageSize_ / 2, [&](int64_t) {
    Offset_ = 0;
    if (!Bits_) return ImageSize_;
    TkelRLESegment* seg = Segments();
    while (Offset_ < ImageSize_ && Row_ < Height_) {
      Column_ = 0;
      Offset_ = Row_ * Stride_;
      PrepareRow();
      const int64_t rowEnd = Offset_ + RowBytes;
      const int64_t n = PlanRow(seg, Bits_, rowEnd, Offset_);
      for (int64_t k = 1; k <= n; ++k) {
        if (seg[k].Length <= 0) continue;
        const bool run = seg[k].IsRun;
        SplitSegment(seg[k].Start, seg[k].Length, MaxPiece,
                     [&](int64_t start, int64_t len) { Emit(start, len, run, rowEnd); });
      }
      ++Row_;
      Put2(0, Row_ < Height_ ? 0 : 1);  // end of line, or end of bitmap after the last row
    }
    return ImageSize_;
  });
}

TkelErrorCode TkelImageRLE8::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  return CompressRows(Data, Count, Processed, Width_, 255, [&](int64_t start, int64_t len, bool run, int64_t) {
    const uint8_t* p = Bits_ + start;
    if (run) {
      Put2(static_cast<uint8_t>(len), *p);
    } else if (len >= 3) {
      Put2(0, static_cast<uint8_t>(len));
      PutN(p, len);
      if (len & 1) Put(0);
    } else {
      // Only rows narrower than three pixels plan a literal this short; absolute mode cannot carry it
      // (counts 1 and 2 are escapes), so it goes as runs.
      for (int64_t i = 0; i < len;) {
        const int64_t same = (i + 1 < len && p[i + 1] == p[i]) ? 2 : 1;
        Put2(static_cast<uint8_t>(same), p[i]);
        i += same;
      }
    }
  });
}

void TkelImageRLE4::SetImage(HBITMAP Bitmap) {
  TkelImageRLE::SetImage(Bitmap);
  SetUnitBytes(1);
}

TkelErrorCode TkelImageRLE4::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  const bool oddWidth = (Width_ & 1) != 0;
  auto emit = [&](int64_t start, int64_t len, bool run, int64_t rowEnd) {
    const uint8_t* p = Bits_ + start;
    // Only the high nibble of an odd-width row's last byte is a pixel.
    const bool halfLast = oddWidth && start + len == rowEnd;
    if (run) {
      Put2(static_cast<uint8_t>(2 * len - (halfLast ? 1 : 0)), *p);
      return;
    }
    const int64_t whole = halfLast ? len - 1 : len;
    if (whole == 1) {
      Put2(2, p[0]);  // a one-byte literal goes as a run of its two pixels
    } else if (whole >= 2) {
      Put2(0, static_cast<uint8_t>(2 * whole));
      PutN(p, whole);
      if (whole & 1) Put(0);
    }
    if (halfLast) Put2(1, p[len - 1]);
  };
  return CompressRows(Data, Count, Processed, (Width_ + 1) / 2, 127, emit);
}
