// TkelImageCompress: the abstract row coder of the imaging library, bound to one DIB section. Compress
// turns the next rows of its pixel memory into coded bytes in a buffer the coder owns; Decompress turns
// coded bytes back into the pixel memory, continuing where the previous call stopped.
//
// TkelImageRLE is the run-length planner shared by the BMP, PackBits, Targa and SGI coders: it splits a
// row into runs and literals, tuned by three thresholds each coder sets.
//
// Coders never raise: an exception inside a coding loop becomes EC_COMPRESSERROR (Compress) or
// EC_DECOMPRESSERROR (Decompress). Sizes and counts are 64-bit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "image/kelImageTypeDef.h"
#include "platform/dib.h"

class TkelImageCompress {
 public:
  TkelImageCompress() = default;
  virtual ~TkelImageCompress() = default;
  TkelImageCompress(const TkelImageCompress&) = delete;
  TkelImageCompress& operator=(const TkelImageCompress&) = delete;

  // True: the walk starts at the last stored row (the picture's top row); False: at stored row 0.
  virtual void SetBottomUp(bool Value);
  // Binds the coder to a section; a null or unknown handle leaves nothing bound (ImageSize 0).
  virtual void SetImage(HBITMAP Bitmap);
  // Error, position and output buffer back to their start.
  virtual void Clear();

  // Codes the next rows. On entry Processed is the number of pixel-memory bytes wanted (whole rows), on
  // return the number used. Data receives the coder's buffer (valid until the next call), Count the coded
  // bytes in it (0 on error).
  virtual TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) = 0;
  // Decodes Size coded bytes at Data into the pixel memory. Each coder says what Size and Processed
  // report on return.
  virtual TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) = 0;

  TkelErrorCode Error() const { return Error_; }
  HBITMAP Bitmap() const { return Bitmap_; }
  uint8_t* Bits() const { return Bits_; }
  const DIBSECTION& DibInfo() const { return DibInfo_; }
  int64_t ImageSize() const { return ImageSize_; }
  int64_t Stride() const { return Stride_; }
  int64_t Width() const { return Width_; }
  int64_t Height() const { return Height_; }
  int64_t Row() const { return Row_; }
  int64_t Column() const { return Column_; }
  int64_t Offset() const { return Offset_; }
  int64_t Capacity() const { return Capacity_; }
  int64_t Increment() const { return Increment_; }
  bool BottomUp() const { return BottomUp_; }
  bool SwapColours() const { return SwapColours_; }
  int BitsPerPixel() const { return DibInfo_.dsBm.bmBitsPixel; }

 protected:
  // Makes the buffer larger: by at least a sixteenth of the image and two rows, or by Request.
  void GrowBuffer(int64_t Request);
  // Exchanges the first and third byte of every pixel of one row (24- and 32-bit images).
  void SwapRedBlue(uint8_t* RowData) const;

  // Checked appends to the output buffer: it grows as needed, so no coder can write past Capacity.
  void Put(uint8_t Byte) {
    if (Written_ >= Capacity_) GrowBuffer(1);
    Buffer_.get()[Written_++] = Byte;
  }
  void Put2(uint8_t First, uint8_t Second) {
    if (Written_ + 2 > Capacity_) GrowBuffer(2);
    Buffer_.get()[Written_] = First;
    Buffer_.get()[Written_ + 1] = Second;
    Written_ += 2;
  }
  void PutN(const uint8_t* Bytes, int64_t Count);
  // The frame of a Compress call: Error reset, the buffer made (InitialSize bytes at first) and emptied,
  // then Code(Requested) fills it and returns the pixel-memory bytes it used (Processed); Data and Count
  // receive the buffer. An exception becomes EC_COMPRESSERROR with nothing coded or used.
  template <class CodeFn>
  TkelErrorCode CompressFrame(const uint8_t*& Data, int64_t& Count, int64_t& Processed, int64_t InitialSize,
                              CodeFn&& Code) {
    Error_ = EC_OK;
    Count = 0;
    const int64_t requested = Processed;
    Processed = 0;
    try {
      if (!Buffer_) GrowBuffer(InitialSize);
      Written_ = 0;
      Processed = Code(requested);
      Data = Buffer_.get();
      Count = Written_;
    } catch (const std::exception&) {
      Error_ = EC_COMPRESSERROR;
      Count = 0;
      Processed = 0;
    }
    return Error_;
  }
  // The per-row pre-growth: every row starts with at least Increment free bytes.
  void PrepareRow() {
    if (Capacity_ - Increment_ < Written_) GrowBuffer(0);
  }

  HBITMAP Bitmap_ = nullptr;
  uint8_t* Bits_ = nullptr;
  DIBSECTION DibInfo_{};
  int64_t ImageSize_ = 0;
  int64_t Stride_ = 0;
  const uint8_t* Input_ = nullptr;
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> Buffer_;
  int64_t Capacity_ = 0;
  int64_t Increment_ = 0;
  int64_t Written_ = 0;  // bytes in Buffer_ from the current Compress call
  int64_t Column_ = 0;
  int64_t Row_ = 0;
  int64_t Width_ = 0;
  int64_t Height_ = 0;
  int64_t Offset_ = 0;
  TkelErrorCode Error_ = EC_OK;
  bool SwapColours_ = false;
  bool BottomUp_ = false;
};

// One planned piece of a row: Length units from Start (0 = emptied by the planner).
struct TkelRLESegment {
  int64_t Start = 0;
  int64_t Length = 0;
  bool IsRun = false;
};

class TkelImageRLE : public TkelImageCompress {
 public:
  TkelImageRLE() = default;

  void SetImage(HBITMAP Bitmap) override;
  void Clear() override;

  int MinRun() const { return MinRun_; }
  int MinAfterSteal() const { return MinAfterSteal_; }
  int MinLiteral() const { return MinLiteral_; }
  void SetThresholds(int MinRun, int MinAfterSteal, int MinLiteral) {
    MinRun_ = MinRun;
    MinAfterSteal_ = MinAfterSteal;
    MinLiteral_ = MinLiteral;
  }
  // Bytes per unit the planner compares: 1, 2, 3 or 4.
  int UnitBytes() const { return UnitBytes_; }
  void SetUnitBytes(int Value) { UnitBytes_ = Value; }

  // Plans units StartUnit .. EndUnit - 1 of Data (units counted from Data) into Segments: entry 0 a
  // sentinel, entries 1 .. Count the plan, entry Count + 1 a terminator. Returns Count. Segments must have
  // room for EndUnit - StartUnit + 2 entries.
  int64_t PlanRow(TkelRLESegment* Segments, const uint8_t* Data, int64_t EndUnit, int64_t StartUnit) const;
  // Segments allocated by SetImage.
  TkelRLESegment* Segments() { return Segments_.data(); }
  size_t SegmentCapacity() const { return Segments_.size(); }

 protected:
  // Sends a segment of Length units in pieces of at most MaxPiece: a piece is Length div 2 when
  // Length / MaxPiece has the integer part 1, else MaxPiece. Calls Emit(start, length) per piece.
  template <class EmitFn>
  static void SplitSegment(int64_t Start, int64_t Length, int64_t MaxPiece, EmitFn&& Emit) {
    while (Length > 0) {
      int64_t piece = Length;
      if (Length > MaxPiece) piece = Length / MaxPiece == 1 ? Length / 2 : MaxPiece;
      Emit(Start, piece);
      Start += piece;
      Length -= piece;
    }
  }
  // Makes room for a plan of Units units.
  void EnsureSegments(int64_t Units);

  int MinRun_ = 4;
  int MinAfterSteal_ = 5;
  int MinLiteral_ = 3;
  int UnitBytes_ = 1;
  std::vector<TkelRLESegment> Segments_;
};
