/*
 * Codes and decodes image rows for four run-length schemes, each walking the pixel memory chosen
 * by SetImage with Row_ as its cursor. PackBits and Targa code whole rows per Compress call and
 * keep Column_ and RowsDone_, so Decompress can resume in the middle of a row on the next call.
 * SGI handles exactly one channel row per call. PCX splits each row into plane lines built in
 * Line_, tracked by Plane_ and LineByte_. For PackBits, Targa and PCX, SetBottomUp resets these
 * counters, so it comes before the first call for an image.
 */
#include "kelRLECoders.h"

#include <algorithm>
#include <cstring>
#include <exception>

// ---- PackBits --------------------------------------------------------------------------------------------

TkelImagePackBits::TkelImagePackBits() {
  SetThresholds(3, 3, 1);
  // With BottomUp_ set, each finished row moves Row_ down by one in memory.
  BottomUp_ = true;
}

void TkelImagePackBits::SetImage(HBITMAP Bitmap) {
  TkelImageRLE::SetImage(Bitmap);
  SetUnitBytes(1);
  // RowBytes_ is the row's pixel bytes without stride padding. With width 10 it is 2 bytes at 1
  // bit, 5 at 4 bits and 30 at 24 bits. Other depths give 0, and then Decompress places no byte
  // and reports an overrun on the first one.
  switch (BitsPerPixel()) {
    case 1: RowBytes_ = (Width_ + 7) / 8; break;
    case 4: RowBytes_ = (Width_ + 1) / 2; break;
    case 8: RowBytes_ = Width_; break;
    case 15:
    case 16: RowBytes_ = 2 * Width_; break;
    case 24: RowBytes_ = 3 * Width_; break;
    case 32: RowBytes_ = 4 * Width_; break;
    default: RowBytes_ = 0; break;
  }
  // The bitmap holds 24- and 32-bit pixels blue first, but the coded form is red first. Compress
  // therefore swaps a copy in RowCopy_, which is one stride long, and Decompress swaps each row in
  // place once it is complete.
  SwapColours_ = BitsPerPixel() == 24 || BitsPerPixel() == 32;
  RowCopy_.assign(SwapColours_ ? static_cast<size_t>(Stride_) : 0, 0);
}

void TkelImagePackBits::SetBottomUp(bool Value) {
  TkelImageRLE::SetBottomUp(Value);
  // Processed and the resume point of Decompress are computed from these counters, so they restart
  // with the walk.
  Column_ = 0;
  RowsDone_ = 0;
}

TkelErrorCode TkelImagePackBits::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  // The lambda gets the bytes still wanted and codes whole rows until that reaches zero or the
  // image ends, counting Stride bytes per row. A request of 1 byte with stride 32 still codes one
  // full row and reports 32.
  return CompressFrame(Data, Count, Processed, ImageSize_ / 4, [&](int64_t requested) {
    int64_t used = 0;
    TkelRLESegment* seg = Segments();
    while (Bits_ && requested > 0 && Row_ >= 0 && Row_ < Height_) {
      Offset_ = Row_ * Stride_;
      PrepareRow();
      const uint8_t* row = Bits_ + Offset_;
      if (SwapColours_) {
        std::memcpy(RowCopy_.data(), row, static_cast<size_t>(RowBytes_));
        SwapRedBlue(RowCopy_.data());
        row = RowCopy_.data();
      }
      // PlanRow fills seg[1..n] with runs and literal spans. Spans longer than 128 are cut into
      // pieces that a one-byte header can hold.
      const int64_t n = PlanRow(seg, row, RowBytes_, 0);
      for (int64_t k = 1; k <= n; ++k) {
        if (seg[k].Length <= 0) continue;
        const bool run = seg[k].IsRun;
        SplitSegment(seg[k].Start, seg[k].Length, 128, [&](int64_t start, int64_t len) {
          if (run) {
            // A run of len copies is written as header 257 - len followed by the byte: 5 copies
            // give 252, which the decoder turns back into 257 - 252 = 5. A literal of len bytes
            // has header len - 1 followed by the bytes.
            Put2(static_cast<uint8_t>(257 - len), row[start]);
          } else {
            Put(static_cast<uint8_t>(len - 1));
            PutN(row + start, len);
          }
        });
      }
      Row_ += BottomUp_ ? -1 : 1;
      ++RowsDone_;
      used += Stride_;
      requested -= Stride_;
    }
    return used;
  });
}

TkelErrorCode TkelImagePackBits::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  Error_ = EC_OK;
  Input_ = Data;
  // This is the position in walking order before this call, so Processed covers only what this
  // call places. One full row plus 5 bytes at stride 32 gives 37.
  const int64_t before = RowsDone_ * Stride_ + Column_;
  try {
    const int64_t size = Data ? std::max<int64_t>(Size, 0) : 0;
    // Places one byte; false when the image is already full.
    auto put = [&](uint8_t b) -> bool {
      if (!Bits_ || Row_ < 0 || Row_ >= Height_ || RowBytes_ <= 0) return false;
      uint8_t* row = Bits_ + Row_ * Stride_;
      row[Column_] = b;
      // Only RowBytes_ bytes per row are written, and the padding up to Stride_ is left as it was.
      // When the row's last byte arrives, the row is swapped and the cursor moves to the next row.
      if (++Column_ == RowBytes_) {
        if (SwapColours_) SwapRedBlue(row);
        Column_ = 0;
        Row_ += BottomUp_ ? -1 : 1;
        ++RowsDone_;
      }
      return true;
    };
    int64_t pos = 0;
    bool overrun = false;
    while (pos < size && !overrun) {
      const uint8_t c = Data[pos++];
      // A header above 128 repeats the next byte 257 - c times, so 129 gives 128 copies. A header
      // below 128 copies the next c + 1 bytes. A header of 128 matches neither branch and is
      // skipped.
      if (c > 128) {
        // A run header that is the last byte of the data places nothing.
        if (pos >= size) break;
        const uint8_t v = Data[pos++];
        for (int i = 0; i < 257 - c; ++i) {
          if (!put(v)) {
            overrun = true;
            break;
          }
        }
      } else if (c < 128) {
        for (int i = 0; i <= c && pos < size; ++i) {
          if (!put(Data[pos++])) {
            overrun = true;
            break;
          }
        }
      }
    }
    // Offset_ points at the next byte to be placed, or at ImageSize_ once every row is done.
    Offset_ = (Row_ >= 0 && Row_ < Height_) ? Row_ * Stride_ + Column_ : ImageSize_;
    if (overrun) Error_ = EC_DECOMPRESSERROR;
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  Processed = RowsDone_ * Stride_ + Column_ - before;
  return Error_;
}

// ---- Targa -----------------------------------------------------------------------------------------------

TkelImageTargaRLE::TkelImageTargaRLE() {
  SetThresholds(4, 5, 3);
  BottomUp_ = true;
}

void TkelImageTargaRLE::SetImage(HBITMAP Bitmap) {
  TkelImageRLE::SetImage(Bitmap);
  // Units are whole pixels: 8-bit rows plan bytes with runs of at least four, deeper rows take runs of two.
  if (BitsPerPixel() == 8) {
    SetThresholds(4, 5, 3);
  } else {
    SetThresholds(2, 2, 2);
  }
  // This is bytes per pixel times width. (bits + 1) / 8 gives 1 for 8 bits, 2 for 15 and 16, 3 for
  // 24 and 4 for 32, so a 15-bit row of 10 pixels is 20 bytes.
  RowBytes_ = (BitsPerPixel() + 1) / 8 * Width_;
}

void TkelImageTargaRLE::SetBottomUp(bool Value) {
  TkelImageRLE::SetBottomUp(Value);
  Column_ = 0;
  RowsDone_ = 0;
}

TkelErrorCode TkelImageTargaRLE::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  // Requests are handled as in PackBits: whole rows, Stride bytes each. Here PlanRow plans Width_
  // pixel units instead of bytes.
  return CompressFrame(Data, Count, Processed, ImageSize_ / 2, [&](int64_t requested) {
    int64_t used = 0;
    TkelRLESegment* seg = Segments();
    const int64_t unit = UnitBytes_;
    while (Bits_ && requested > 0 && Row_ >= 0 && Row_ < Height_) {
      Offset_ = Row_ * Stride_;
      PrepareRow();
      const uint8_t* row = Bits_ + Offset_;
      const int64_t n = PlanRow(seg, row, Width_, 0);
      for (int64_t k = 1; k <= n; ++k) {
        if (seg[k].Length <= 0) continue;
        const bool run = seg[k].IsRun;
        SplitSegment(seg[k].Start, seg[k].Length, 128, [&](int64_t start, int64_t len) {
          // The header holds the pixel count minus one in its low seven bits, plus 0x80 for a run.
          // A run of 5 pixels is 0x84 followed by one pixel; three raw pixels are 0x02 followed by
          // all three.
          Put(static_cast<uint8_t>((run ? 0x80 : 0x00) + len - 1));
          PutN(row + start * unit, run ? unit : len * unit);
        });
      }
      Row_ += BottomUp_ ? -1 : 1;
      ++RowsDone_;
      used += Stride_;
      requested -= Stride_;
    }
    return used;
  });
}

TkelErrorCode TkelImageTargaRLE::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  Error_ = EC_OK;
  Input_ = Data;
  const int64_t unit = UnitBytes_;
  // Start position in walking order, with the pixels already placed in the current row counted in
  // bytes.
  const int64_t before = RowsDone_ * Stride_ + Column_ * unit;
  try {
    const int64_t size = Data ? std::max<int64_t>(Size, 0) : 0;
    auto inImage = [&] { return Bits_ && Row_ >= 0 && Row_ < Height_ && Width_ > 0; };
    auto putPixel = [&](const uint8_t* px) {
      if (!inImage()) return;  // past the last row: dropped
      std::memcpy(Bits_ + Row_ * Stride_ + Column_ * unit, px, static_cast<size_t>(unit));
      // A packet may cross the end of a row, and its remaining pixels continue at the start of the
      // next row.
      if (++Column_ == Width_) {
        Column_ = 0;
        Row_ += BottomUp_ ? -1 : 1;
        ++RowsDone_;
      }
    };
    int64_t used = 0;
    while (used < size && inImage()) {
      const uint8_t h = Data[used];
      const int64_t n = (h & 0x7F) + 1;
      // A run packet is the header plus one pixel; a raw packet is the header plus n pixels.
      // Header 0x02 in a 24-bit image is 1 + 3 * 3 = 10 bytes.
      const int64_t packet = 1 + ((h & 0x80) ? unit : n * unit);
      if (used + packet > size) break;  // cut by the end of the data: left for the next call
      const uint8_t* px = Data + used + 1;
      for (int64_t i = 0; i < n; ++i) putPixel((h & 0x80) ? px : px + i * unit);
      used += packet;
    }
    // Data that holds no complete packet while rows remain gives EC_ENDOFDATA, for example 5 bytes
    // when the first packet needs 10. A finished image gives no error.
    if (used == 0 && inImage()) Error_ = EC_ENDOFDATA;
    // Size returns the length of the unconsumed tail, which starts at the first incomplete packet.
    Size = size - used;
    Offset_ = inImage() ? Row_ * Stride_ + Column_ * unit : ImageSize_;
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  Processed = RowsDone_ * Stride_ + Column_ * unit - before;
  return Error_;
}

// ---- SGI -------------------------------------------------------------------------------------------------

TkelImageSGIRLE::TkelImageSGIRLE() { SetThresholds(3, 3, 1); }

void TkelImageSGIRLE::SetImage(HBITMAP Bitmap) {
  TkelImageRLE::SetImage(Bitmap);
  SetUnitBytes(1);
  // Pixels are 1 byte for 8-bit images, 3 for 24-bit and 4 for 32-bit. ChannelRow_ gathers one
  // channel of a row when a pixel has more than one byte.
  PixelBytes_ = std::max(1, BitsPerPixel() / 8);
  Channel_ = 0;
  ChannelRow_.assign(PixelBytes_ > 1 ? static_cast<size_t>(Width_) : 0, 0);
}

int TkelImageSGIRLE::ChannelByte() const {
  // Maps the file's channel index to a byte of a blue-first pixel: red is byte 2, green 1, blue 0
  // and the fourth byte 3. One-byte pixels always use byte 0.
  static constexpr int kOrder[4] = {2, 1, 0, 3};
  return PixelBytes_ >= 3 ? kOrder[Channel_] : 0;
}

bool TkelImageSGIRLE::NextChannelRow() {
  // Row_ climbs by one per channel row. Reaching Height_ wraps it to 0 and starts the next
  // channel, so a 3-channel image of height 4 walks 12 rows.
  if (Row_ >= Height_) {
    Row_ = 0;
    ++Channel_;
  }
  return Bits_ && Channel_ < Channels() && Row_ >= 0 && Row_ < Height_;
}

TkelErrorCode TkelImageSGIRLE::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  // One channel row a call, whatever was requested.
  return CompressFrame(Data, Count, Processed, ImageSize_ / 2, [&](int64_t) -> int64_t {
    // Once every channel is done, nothing is coded and 0 bytes are reported.
    if (!NextChannelRow()) return 0;
    const int channel = ChannelByte();
    Offset_ = channel + Row_ * Stride_;
    PrepareRow();
    const uint8_t* row = Bits_ + Row_ * Stride_;
    if (PixelBytes_ > 1) {
      // Copies this channel's byte from each pixel into ChannelRow_, so PlanRow sees a plain byte
      // row.
      for (int64_t x = 0; x < Width_; ++x) ChannelRow_[x] = row[x * PixelBytes_ + channel];
      row = ChannelRow_.data();
    }
    TkelRLESegment* seg = Segments();
    const int64_t n = PlanRow(seg, row, Width_, 0);
    for (int64_t k = 1; k <= n; ++k) {
      if (seg[k].Length <= 0) continue;
      const bool run = seg[k].IsRun;
      // Counts have seven bits, so pieces are at most 127. A run is its count with the high bit
      // clear plus the byte, so 10 copies are 0x0A and the value. A literal is 0x80 plus its
      // length, followed by the bytes.
      SplitSegment(seg[k].Start, seg[k].Length, 127, [&](int64_t start, int64_t len) {
        if (run) {
          Put2(static_cast<uint8_t>(len), row[start]);
        } else {
          Put(static_cast<uint8_t>(0x80 + len));
          PutN(row + start, len);
        }
      });
    }
    Put(0);  // the row's end: readers that check for overruns need it
    ++Row_;
    // Width_ is reported as the pixel bytes covered by this channel row.
    return Width_;
  });
}

TkelErrorCode TkelImageSGIRLE::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  Error_ = EC_OK;
  Input_ = Data;
  try {
    // Chooses the row to fill before any data is read, with the same wrap to the next channel as
    // Compress.
    if (!NextChannelRow()) {
      Error_ = EC_DECOMPRESSERROR;  // more rows than the image has channels for
      return Error_;
    }
    const int64_t size = Data ? std::max<int64_t>(Size, 0) : 0;
    const int channel = ChannelByte();
    uint8_t* row = Bits_ + Row_ * Stride_;
    int64_t x = 0, pos = 0;
    while (pos < size && x < Width_) {
      const uint8_t c = Data[pos++];
      const int n = c & 0x7F;
      // A zero count ends the row; pixels not reached keep their earlier contents.
      if (n == 0) break;
      if (c & 0x80) {
        // A literal consumes all its bytes even when the row fills before every byte is placed. A
        // run stops at the row's end.
        for (int i = 0; i < n && pos < size; ++i, ++pos)
          if (x < Width_) row[x++ * PixelBytes_ + channel] = Data[pos];
      } else {
        if (pos >= size) break;
        const uint8_t v = Data[pos++];
        for (int i = 0; i < n && x < Width_; ++i) row[x++ * PixelBytes_ + channel] = v;
      }
    }
    Offset_ = channel + Row_ * Stride_;
    // Width_ is reported and Row_ advanced even when the data ended early, so each call moves on
    // to the next channel row.
    Processed = Width_;
    ++Row_;
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  return Error_;
}

// ---- PCX -------------------------------------------------------------------------------------------------

TkelImagePCXRLE::TkelImagePCXRLE() { BottomUp_ = true; }

void TkelImagePCXRLE::SetImage(HBITMAP Bitmap) {
  TkelImageCompress::SetImage(Bitmap);
  // By default a line is the width rounded up to even for 8 bits (101 gives 102) and the width
  // itself otherwise. A length set by SetBytesPerLine is kept across images, and Line_ holds at
  // least one byte.
  if (!BytesPerLineSet_) BytesPerLine_ = BitsPerPixel() == 8 ? (Width_ + 1) / 2 * 2 : Width_;
  Line_.assign(static_cast<size_t>(std::max<int64_t>(BytesPerLine_, 1)), 0);
}

void TkelImagePCXRLE::SetBytesPerLine(int64_t Value) {
  // Zero or negative lengths are ignored and leave the earlier setting in force.
  if (Value <= 0) return;
  BytesPerLine_ = Value;
  BytesPerLineSet_ = true;
  Line_.assign(static_cast<size_t>(Value), 0);
}

void TkelImagePCXRLE::SetBottomUp(bool Value) {
  TkelImageCompress::SetBottomUp(Value);
  Plane_ = FirstPlane();
  LineByte_ = 0;
  RowsDone_ = 0;
}

bool TkelImagePCXRLE::NextPlane() {
  bool rowDone = true;
  // 4-bit rows take planes 0 to 3 upward. 24-bit rows take planes 2, 1, 0 downward, which are the
  // red, green and blue bytes of a blue-first pixel. At other depths every line finishes the row.
  if (BitsPerPixel() == 4) {
    rowDone = ++Plane_ > 3;
  } else if (BitsPerPixel() == 24) {
    rowDone = --Plane_ < 0;
  }
  if (rowDone) {
    Plane_ = FirstPlane();
    Row_ += BottomUp_ ? -1 : 1;
    ++RowsDone_;
  }
  return rowDone;
}

void TkelImagePCXRLE::BuildLine(const uint8_t* RowData) {
  const int bits = BitsPerPixel();
  uint8_t* line = Line_.data();
  if (bits == 4) {
    for (int64_t i = 0; i < BytesPerLine_; ++i) {
      uint8_t b = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int64_t px = i * 8 + bit;
        if (px >= Width_) break;
        // Even pixels use the high nibble and odd pixels the low one. Bit Plane_ of that nibble
        // goes into the line most significant bit first, so nibble 0x5 sets a bit only in planes 0
        // and 2.
        const uint8_t nibble = (px & 1) ? (RowData[px / 2] & 0x0F) : (RowData[px / 2] >> 4);
        if ((nibble >> Plane_) & 1) b |= static_cast<uint8_t>(0x80 >> bit);
      }
      line[i] = b;
    }
  } else if (bits == 24) {
    // Each line byte is byte Plane_ of one pixel; line bytes past the width are zero.
    for (int64_t i = 0; i < BytesPerLine_; ++i) line[i] = i < Width_ ? RowData[3 * i + Plane_] : 0;
  } else {
    // A line longer than the row's pixels (the default width for a 1-bit image) never reads past them.
    const int64_t dataBytes = (Width_ * bits + 7) / 8;
    for (int64_t i = 0; i < BytesPerLine_; ++i) line[i] = i < dataBytes ? RowData[i] : 0;
  }
}

void TkelImagePCXRLE::CodeLine() {
  const uint8_t* line = Line_.data();
  auto single = [&](uint8_t b) {
    // A single byte of 0xC0 or more would be read as a count, so it is written as a run of one:
    // 0xC1 followed by the byte.
    if (b >= 0xC0) {
      Put2(0xC1, b);
    } else {
      Put(b);
    }
  };
  int64_t i = 0;
  while (i < BytesPerLine_) {
    const uint8_t b = line[i];
    int64_t n = 1;
    while (i + n < BytesPerLine_ && line[i + n] == b) ++n;
    i += n;
    // Counts have six bits, so runs over 63 are split. Runs of 64 to 125 are halved so that no
    // single byte is left over: 100 gives 50 and 50. 130 gives 63, and the remaining 67 becomes 33
    // and 34.
    while (n >= 64) {
      const int64_t piece = n / 63 == 1 ? n / 2 : 63;
      Put2(static_cast<uint8_t>(0xC0 + piece), b);
      n -= piece;
    }
    if (n >= 2) {
      Put2(static_cast<uint8_t>(0xC0 + n), b);
    } else if (n == 1) {
      single(b);
    }
  }
}

TkelErrorCode TkelImagePCXRLE::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  return CompressFrame(Data, Count, Processed, ImageSize_ / 2, [&](int64_t requested) {
    int64_t used = 0;
    // Each pass codes one plane line. requested and used change only when NextPlane finishes a
    // row, so all planes of a row are coded in the same call.
    while (Bits_ && requested > 0 && RowInImage()) {
      Offset_ = Row_ * Stride_;
      PrepareRow();
      BuildLine(Bits_ + Offset_);
      CodeLine();
      if (NextPlane()) {
        used += Stride_;
        requested -= Stride_;
      }
    }
    return used;
  });
}

int64_t TkelImagePCXRLE::Progress() const {
  // Whole rows count Stride bytes; a row under way counts its line bytes so far, short of a whole row.
  const int planesDone = BitsPerPixel() == 24 ? 2 - Plane_ : BitsPerPixel() == 4 ? Plane_ : 0;
  // With 24 bits and BytesPerLine 10, Plane_ 1 and LineByte_ 4 give 10 + 4 = 14. The cap at
  // Stride_ - 1 matters when planes times line length exceed the stride. A 4-bit row of width 100
  // has four 100-byte lines but a stride of 52.
  const int64_t inRow = RowInImage() ? std::min(planesDone * BytesPerLine_ + LineByte_, Stride_ - 1) : 0;
  return RowsDone_ * Stride_ + std::max<int64_t>(inRow, 0);
}

void TkelImagePCXRLE::StoreByte(uint8_t Value) {
  uint8_t* row = Bits_ + Row_ * Stride_;
  const int bits = BitsPerPixel();
  if (bits == 4) {
    // The four planes OR their bits into each pixel, so the row's pixel bytes are cleared at the
    // first byte of plane 0.
    if (Plane_ == 0 && LineByte_ == 0) std::memset(row, 0, static_cast<size_t>((Width_ + 1) / 2));
    for (int bit = 0; bit < 8; ++bit) {
      const int64_t px = LineByte_ * 8 + bit;
      if (px >= Width_) break;
      // Bit Plane_ lands in the high nibble for even pixels and in the low nibble for odd ones.
      if (Value & (0x80 >> bit)) row[px / 2] |= static_cast<uint8_t>((1 << Plane_) << ((px & 1) ? 0 : 4));
    }
  } else if (bits == 24) {
    // Line bytes past the width, or past the pixel bytes at other depths, are dropped.
    if (LineByte_ < Width_) row[3 * LineByte_ + Plane_] = Value;
  } else if (LineByte_ < (Width_ * bits + 7) / 8) {
    row[LineByte_] = Value;
  }
  if (++LineByte_ >= BytesPerLine_) {
    LineByte_ = 0;
    NextPlane();
  }
}

TkelErrorCode TkelImagePCXRLE::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  Error_ = EC_OK;
  Input_ = Data;
  const int64_t before = Progress();
  try {
    const int64_t size = Data ? std::max<int64_t>(Size, 0) : 0;
    int64_t pos = 0;
    while (Bits_ && pos < size && RowInImage()) {
      const uint8_t c = Data[pos];
      if (c >= 0xC0) {
        if (pos + 1 >= size) break;  // a run byte without its value waits for more data
        const uint8_t v = Data[pos + 1];
        pos += 2;
        // The count is in the low six bits, and 0xC0 places nothing. A run is cut short when the
        // image fills, and the rest of it is dropped.
        for (int i = 0; i < (c & 0x3F) && RowInImage(); ++i) StoreByte(v);
      } else {
        ++pos;
        StoreByte(c);
      }
    }
    // Size returns the bytes left over, such as a lone run byte or data after the last row.
    Size = size - pos;
    Offset_ = RowInImage() ? Row_ * Stride_ : ImageSize_;
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  Processed = Progress() - before;
  return Error_;
}
