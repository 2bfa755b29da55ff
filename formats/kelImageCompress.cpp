/*
 * Holds the shared state of the row coders and the run-length planner. SetImage binds a DIB
 * section and resets the walk through SetBottomUp; Put, Put2 and PutN grow the owned output buffer
 * through GrowBuffer, a block kept with realloc and freed with free. PlanRowUnits splits a row in
 * three passes: scan into runs and literals, borrow units so short literals reach MinLiteral, then
 * join literals separated only by emptied entries. TkelImageRLE::PlanRow picks the instantiation
 * for the unit size.
 */
#include "kelImageCompress.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/kelRedBlue.h"

// ---- coder base ------------------------------------------------------------------------------------------

void TkelImageCompress::SetBottomUp(bool Value) {
  BottomUp_ = Value;
  // With nothing bound Height_ is 0, so a bottom-up walk gets Row_ -1 and Offset_ 0.
  Row_ = Value ? Height_ - 1 : 0;
  Offset_ = Value ? Row_ * Stride_ : 0;
}

void TkelImageCompress::SetImage(HBITMAP Bitmap) {
  Bitmap_ = Bitmap;
  Bits_ = nullptr;
  DibInfo_ = DIBSECTION{};
  Stride_ = Width_ = Height_ = ImageSize_ = 0;
  if (Bitmap && GetDibSection(Bitmap, &DibInfo_) && DibInfo_.dsBm.bmBits) {
    Bits_ = static_cast<uint8_t*>(DibInfo_.dsBm.bmBits);
    Stride_ = static_cast<int64_t>(DibRowBytes(DibInfo_.dsBm.bmWidth, DibInfo_.dsBm.bmBitsPixel));
    Width_ = DibInfo_.dsBm.bmWidth;
    Height_ = DibInfo_.dsBm.bmHeight;
    ImageSize_ = Stride_ * Height_;
  } else {
    // Nothing bound: no size read from an unfilled description.
    DibInfo_ = DIBSECTION{};
  }
  Column_ = 0;
  // Reapplies the current direction so Row_ and Offset_ match the new height.
  SetBottomUp(BottomUp_);
}

void TkelImageCompress::Clear() {
  Error_ = EC_OK;
  Offset_ = Column_ = Row_ = 0;
  Buffer_.reset();
  Capacity_ = Increment_ = Written_ = 0;
}

void TkelImageCompress::GrowBuffer(int64_t Request) {
  if (!Buffer_) {
    // First growth example: ImageSize 64000 and Stride 400 give Increment max(4000, 800) = 4000
    // and Capacity 8000. A larger Request raises Increment for all later growths too.
    Increment_ = std::max(ImageSize_ / 16, 2 * Stride_);
    Increment_ = std::max<int64_t>(Increment_, 256);
    if (Request > Increment_) Increment_ = Request;
    Capacity_ = 2 * Increment_;
  } else {
    if (Request > Increment_) Increment_ = Request;
    Capacity_ += Increment_;
  }
  // On failure the old block stays owned by Buffer_ and bad_alloc reaches CompressFrame's handler.
  void* grown = std::realloc(Buffer_.get(), static_cast<size_t>(Capacity_));
  if (!grown) throw std::bad_alloc();
  (void)Buffer_.release();
  Buffer_.reset(static_cast<uint8_t*>(grown));
}

void TkelImageCompress::PutN(const uint8_t* Bytes, int64_t Count) {
  if (Count <= 0) return;
  while (Written_ + Count > Capacity_) GrowBuffer(Count);
  std::memcpy(Buffer_.get() + Written_, Bytes, static_cast<size_t>(Count));
  Written_ += Count;
}

void TkelImageCompress::SwapRedBlue(uint8_t* RowData) const {
  const int bits = BitsPerPixel();
  if (!RowData || (bits != 24 && bits != 32)) return;
  // Swaps in place over Width_ pixels of 3 or 4 bytes; other depths are left untouched.
  kelExchangeRedBlue(RowData, RowData, Width_, bits / 8);
}

// ---- planner ---------------------------------------------------------------------------------------------

namespace {

template <int U>
inline bool SameUnit(const uint8_t* data, int64_t a, int64_t b) {
  if constexpr (U == 1) {
    return data[a] == data[b];
  } else {
    return std::memcmp(data + a * U, data + b * U, U) == 0;
  }
}

// Units from pos that equal the unit at pos (at least 1).
template <int U>
inline int64_t ScanRun(const uint8_t* data, int64_t pos, int64_t end) {
  int64_t n = 1;
  while (pos + n < end && SameUnit<U>(data, pos + n, pos)) ++n;
  return n;
}

// From unit a: the units before the first repeated pair (or before the row's last unit).
template <int U>
inline int64_t ScanLiteral(const uint8_t* data, int64_t a, int64_t end) {
  int64_t i = a + 1;
  while (i < end && !SameUnit<U>(data, i - 1, i)) ++i;
  // Stops before the first unit of a repeated pair, so that unit starts the next scan. Example
  // units X Y Z Z from a: i stops at 3 and 2 is returned. At or past the row's end the result is
  // 0.
  return i - a - 1;
}

template <int U>
int64_t PlanRowUnits(TkelRLESegment* s, const uint8_t* data, int64_t end, int64_t start, int64_t minRun,
                     int64_t minAfterSteal, int64_t minLiteral) {
  // 1. Scan.
  s[0] = TkelRLESegment{0, 0, true};
  int64_t i = 1;
  int64_t pos = start;
  while (pos < end) {
    s[i].Start = pos;
    const int64_t n = ScanRun<U>(data, pos, end);
    if (n >= minRun) {
      s[i].Length = n;
      s[i].IsRun = true;
      pos += n;
    } else {
      // A run shorter than minRun starts a literal holding its n units and the non-repeating units
      // after them.
      const int64_t m = ScanLiteral<U>(data, pos + n, end);
      s[i].Length = n + m;
      s[i].IsRun = false;
      pos += n + m;
    }
    if (s[i - 1].IsRun || s[i].IsRun) {
      ++i;
    } else {
      // i is not advanced, so the merged entry's slot is overwritten by the next scan.
      s[i - 1].Length += s[i].Length;  // two literals in a row
    }
  }
  s[i] = TkelRLESegment{pos, 0, false};  // terminator
  const int64_t count = i - 1;

  // 2. Borrow. A row that is one short literal has no neighbour to borrow from: its units stay where they
  // are, and the coder sends them as it can.
  if (count > 1) {
    for (int64_t j = 1; j <= count; ++j) {
      TkelRLESegment& lit = s[j];
      if (lit.IsRun || lit.Length <= 0 || lit.Length >= minLiteral) continue;
      const int64_t d = minLiteral - lit.Length;
      int64_t e;
      if (j > 1 && j < count) {
        // An interior literal borrows from its shorter neighbour, ties going to the previous one.
        e = s[j - 1].Length > s[j + 1].Length ? j + 1 : j - 1;
      } else if (j == 1) {
        e = 2;
      } else {
        e = j - 1;
      }
      TkelRLESegment& nb = s[e];
      // Example with minLiteral 3 and minAfterSteal 5: a 1-unit literal next to a 10-unit run
      // takes 2 units, leaving 8; next to a 6-unit run, 4 would remain, so both become one 7-unit
      // literal and this entry is emptied.
      if (nb.Length - d < minAfterSteal) {
        if (e > j) nb.Start = lit.Start;
        nb.Length += lit.Length;
        nb.IsRun = false;
        lit.Length = 0;
      } else {
        nb.Length -= d;
        lit.Length += d;
        if (e < j) {
          lit.Start -= d;
        } else {
          nb.Start += d;
        }
      }
    }
  }

  // 3. Join literals separated only by emptied entries.
  for (int64_t k = 1; k <= count; ++k) {
    if (s[k].IsRun) continue;
    int64_t idx = k - 1;
    while (idx > 1 && s[idx].Length == 0) --idx;
    if (!s[idx].IsRun) {
      s[idx].Length += s[k].Length;
      s[k].Length = 0;
    }
  }
  // Count includes emptied entries; each has Length 0.
  return count;
}

}  // namespace

void TkelImageRLE::SetImage(HBITMAP Bitmap) {
  TkelImageCompress::SetImage(Bitmap);
  // 15- and 16-bit pixels compare as two-byte units, and 8 bits or fewer as bytes.
  switch (BitsPerPixel()) {
    case 15:
    case 16: UnitBytes_ = 2; break;
    case 24: UnitBytes_ = 3; break;
    case 32: UnitBytes_ = 4; break;
    default: UnitBytes_ = 1; break;
  }
  Segments_.clear();
  // Sized for twice the row's bytes as units, plus the two extra entries EnsureSegments adds.
  EnsureSegments(2 * Stride_);
}

void TkelImageRLE::EnsureSegments(int64_t Units) {
  const auto needed = static_cast<size_t>(std::max<int64_t>(Units, 0) + 2);
  if (Segments_.size() < needed) Segments_.resize(needed);
}

void TkelImageRLE::Clear() {
  TkelImageCompress::Clear();
  Segments_.clear();
  // Releases the segment memory, not just the entries.
  Segments_.shrink_to_fit();
}

int64_t TkelImageRLE::PlanRow(TkelRLESegment* Segments, const uint8_t* Data, int64_t EndUnit,
                              int64_t StartUnit) const {
  // Any unit size other than 2, 3 or 4 compares single bytes.
  switch (UnitBytes_) {
    case 2: return PlanRowUnits<2>(Segments, Data, EndUnit, StartUnit, MinRun_, MinAfterSteal_, MinLiteral_);
    case 3: return PlanRowUnits<3>(Segments, Data, EndUnit, StartUnit, MinRun_, MinAfterSteal_, MinLiteral_);
    case 4: return PlanRowUnits<4>(Segments, Data, EndUnit, StartUnit, MinRun_, MinAfterSteal_, MinLiteral_);
    default: return PlanRowUnits<1>(Segments, Data, EndUnit, StartUnit, MinRun_, MinAfterSteal_, MinLiteral_);
  }
}
