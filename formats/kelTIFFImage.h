// TkelTIFFImage: TIFF 6.0 files (FF_TIFF, and FF_CRI, which is the same file).
//
// Writing: little-endian files with one directory per image, uncompressed, PackBits, or for 1-bit images
// modified Huffman, Group 3 (1-D or 2-D) and Group 4. Entries in ascending tag order, values longer than
// four bytes after the directory in entry order, then the strips. 24- and 32-bit images are written as
// three 8-bit samples (red first), 15- and 16-bit images too (their 5-bit channels widened); 1-bit
// black-is-zero images as white-is-zero when TIFFInvert is on, from an inverted copy: the caller's bitmap
// is never changed. AppendToFile adds an image to an existing little-endian file ("MM" files give
// EC_NOAPPEND).
//
// Reading: "II" and "MM" files; 1-bit, 4-bit and 8-bit grey or palette images, RGB (24-bit) and RGB with
// a fourth sample (32-bit); uncompressed (chunky or planar), PackBits, modified Huffman, Group 3 and
// Group 4 (either fill order), Predictor 2. Every count, offset and size from the file is checked
// against the file before it is used: a malformed file ends in an error code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/kelImageFile.h"

class TkelImageFileMgr;

// One directory entry.
struct TkelTIFFEntry {
  uint16_t Tag = 0;
  uint16_t FieldType = 0;  // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL (and the other TIFF types when read)
  uint32_t Count = 0;
  uint32_t Value = 0;                       // the value when it fits into four bytes, else the offset of the values
  bool HasData = false;                     // the values stand outside the entry (or, for a default, nowhere)
  int64_t FilePos = 0;                      // writer: where the entry was written, for patching
  uint8_t Raw[4] = {};                      // reader: the value field as stored
  uint32_t Numerator = 0, Denominator = 1;  // RATIONAL: the first value
  std::string Text;                         // ASCII: up to the first zero byte
  std::vector<uint8_t> Bytes;               // writer: the values as written
};

class TkelTIFFImage : public TkelImageFile {
 public:
  // Limits of what a file may ask for.
  static constexpr uint32_t kMaxEntries = 4096;
  static constexpr int32_t kMaxDirectories = 65536;

  TkelTIFFImage();

  // Number of directories of the open file, counted once (cycles and directories outside the file end
  // the count); the stream position is kept.
  int32_t GetImageCount() override;
  void CloseFile(std::unique_ptr<TStream>& Stream) override;
  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

  bool TIFFInvert() const { return TIFFInvert_; }
  void SetTIFFInvert(bool Value) { TIFFInvert_ = Value; }

  // The directory read or being built: entry 0 is a placeholder, entries count from 1.
  const std::vector<TkelTIFFEntry>& Entries() const { return Entries_; }
  // Index of the entry with Tag. A missing tag that has a TIFF default gets an entry with it; any other
  // missing tag gives EC_TIFFTAG and 0.
  size_t FindTag(uint16_t Tag);

  // What the directory declares (last write or read).
  uint32_t StripCount() const { return static_cast<uint32_t>(StripOffsets_.size()); }
  uint32_t RowsPerStrip() const { return RowsPerStrip_; }
  int64_t BytesPerRow() const { return BytesPerRow_; }
  uint16_t BitsPerSample() const { return BitsPerSample_; }
  uint16_t SamplesPerPixel() const { return SamplesPerPixel_; }
  uint16_t Photometric() const { return Photometric_; }

 private:
  // ---- writing ---------------------------------------------------------------------------------------
  bool LinkNewDirectory(TStream* Stream);
  void PrepareSource();
  // Samples, row bytes and strips as the file will store them.
  void PlanRows(uint32_t Width, uint32_t Height);
  // The directory's entries in ascending tag order, then written with their values.
  void BuildIFD();
  // The colour table as ColorMap: red, green, blue arrays of 16-bit values (inverted with the image).
  void AddColorMap();
  void WriteIFD();
  void WriteRawStrip();
  void WriteCodedStrips();
  // Fills in the strip offsets or byte counts: in the entry itself for one strip, else where it points.
  void WriteStripValues(size_t Entry, const std::vector<uint32_t>& Values);
  void AddEntry(uint16_t Tag, uint16_t FieldType, uint32_t Count, std::vector<uint8_t> Bytes);
  void AddShort(uint16_t Tag, uint16_t Value);
  void AddShorts(uint16_t Tag, const std::vector<uint16_t>& Values);
  void AddLong(uint16_t Tag, uint32_t Value);
  void AddLongs(uint16_t Tag, size_t Count);
  void AddRational(uint16_t Tag, uint32_t Numerator, uint32_t Denominator);
  void AddText(uint16_t Tag, const std::string& Text);
  // Picture row (0 = top) of the image being written, as stored.
  const uint8_t* SourceRow(int64_t Row) const;
  // One row in the file's layout: RGB for the deep images, the stored bytes otherwise.
  void FileRow(int64_t Row, uint8_t* Out) const;
  int64_t Relative(int64_t Position) const;

  // ---- reading ---------------------------------------------------------------------------------------
  bool ReadHeader();
  // Offset of directory Index; EC_NOSUBIMAGE when the chain ends before it.
  bool SeekIFD(int32_t Index, uint32_t& Offset);
  // Walks the chain up to directory Index (-1: to its end); returns the directories passed, and Offset of
  // directory Index when it is reached.
  int32_t WalkChain(int32_t Index, uint32_t& Offset);
  // Index of the entry with Tag, 0 when the directory has none (no defaults).
  size_t Present(uint16_t Tag) const;
  bool ReadIFD(uint32_t Offset);
  // The directory's facts, each checked before the next is read; false with Error_ set at the first wrong one.
  bool InterpretIFD();
  bool ReadDimensions();
  bool ReadCompression();
  bool ReadSamples();
  bool ReadLayout();
  void ReadResolution();
  void ReadTexts();
  bool ReadStrips();
  bool CheckStripSizes();
  bool ReadColorMap();
  // Bits per pixel the directory declares.
  uint32_t PixelBits() const { return uint32_t{BitsPerSample_} * SamplesPerPixel_; }
  // Sets Error_ to Code; false, for a step to return.
  bool Refuse(TkelErrorCode Code);
  void ReadPixels();
  // Where one strip's rows lie in the picture and its bytes in the file.
  struct StripGeometry {
    uint32_t Rows = 0, FirstRow = 0, Plane = 0;
    int64_t RowBytes = 0;      // bytes of one of its rows: the row as the file stores it, or one plane of it
    int64_t Offset = 0;        // its first byte, from the file's header on
    int64_t Count = 0;         // its bytes that the file holds
    bool Cut = false;          // the file ends before the bytes it declares
    // The error of a strip whose data ends before its last row.
    TkelErrorCode MissingRows() const { return Cut ? EC_ENDOFFILE : EC_ENDOFDATA; }
  };
  bool ReadStrip(size_t Index);
  // Strip Index's place; EC_ENDOFFILE when it starts past the file's end.
  bool LocateStrip(size_t Index, StripGeometry& Strip);
  // Uncompressed rows straight from the file into place.
  bool CopyStrip(size_t Index, const StripGeometry& Strip);
  // Coded data (but chunky PackBits) through the strip decoder, into place.
  bool DecodeStrip(const uint8_t* Data, const StripGeometry& Strip);
  // The strip decoder bound to the bitmap (Direct) or to a section of the strip's own rows; null when that
  // section cannot be made.
  TkelImageCompress* BindStripDecoder(const StripGeometry& Strip, bool Direct);
  // Row Row of the strip into its picture row: a chunky row as PutRow puts it, a planar row's samples into
  // their byte of every pixel.
  void PlaceStripRow(const uint8_t* In, const StripGeometry& Strip, uint32_t Row);
  // Where the strips from Index on that follow one another in the file end, a span on at most.
  int64_t SpanEnd(size_t Index) const;
  // Bytes [Position, Position + Count) of strip Strip, read together with the strips that follow it (a span
  // at most) unless the last span holds them; null when the file ends first. Valid until the next call.
  const uint8_t* FileBytes(int64_t Position, int64_t Count, size_t Strip);
  // PackBits rows of one chunky strip into the picture's rows FirstRow on; returns the rows completed.
  uint32_t DecodePackBitsRows(const uint8_t* Data, int64_t Size, int64_t RowBytes, uint32_t FirstRow, uint32_t Rows);
  // One chunky row of the file's bytes into its place: red and blue exchanged, streamed for large pictures.
  void PutRow(const uint8_t* In, uint8_t* Out, int64_t RowBytes) const;
  void UndoPredictor();
  // Values First .. First + Count - 1 of a BYTE, SHORT or LONG entry; false when they are not all there.
  bool ReadNumbers(const TkelTIFFEntry& Entry, uint32_t First, uint32_t Count, std::vector<uint32_t>& Out);
  // The first value of a numeric tag (or its TIFF default) into Out; false, Out unchanged, when there is
  // neither or the value cannot be read.
  bool Number(uint16_t Tag, uint32_t& Out);
  bool InFile(uint64_t Offset, uint64_t Bytes) const {
    return Offset <= uint64_t(FileSize_) && Bytes <= uint64_t(FileSize_) - Offset;
  }
  uint32_t FileLong(const uint8_t* Bytes) const;
  uint16_t FileWord(const uint8_t* Bytes) const;
  void FreeEntries();

  // Shared.
  std::vector<TkelTIFFEntry> Entries_;
  std::vector<uint32_t> StripOffsets_, StripByteCounts_, StripRows_;
  uint32_t RowsPerStrip_ = 0;
  int64_t BytesPerRow_ = 0;
  uint16_t BitsPerSample_ = 0, SamplesPerPixel_ = 0, Photometric_ = 0;
  bool TIFFInvert_ = true;
  bool Inverted_ = false;
  bool SwapRGB_ = false;

  // Writer state.
  struct Section {
    HBITMAP Handle = nullptr;
    uint8_t* Bits = nullptr;
    int64_t Stride = 0;
    Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() { Free(); }
    bool Make(int32_t Width, int32_t Height, int BitCount, const RGBQUAD* Colors);
    void Free();
  };
  Section Copy_;  // inverted, flipped or 24-bit working copy, when one is needed
  HBITMAP CoderBitmap_ = nullptr;
  const uint8_t* SourceBits_ = nullptr;
  int64_t SourceStride_ = 0;
  int SourceBitCount_ = 0;
  bool SourceTopDown_ = false;
  int64_t Base_ = 0;  // stream position of the file's header: offsets count from here
  int32_t WriteIndex_ = 0;
  size_t OffsetsEntry_ = 0, CountsEntry_ = 0;

  // Reader state.
  uint16_t ByteOrder_ = 0, Magic_ = 0;
  uint32_t FirstIFD_ = 0, NextIFD_ = 0;
  int64_t FileSize_ = 0;  // bytes from the header on
  uint32_t Width_ = 0, Height_ = 0;
  uint16_t PlanarConfig_ = 1, FillOrderTag_ = 1, Predictor_ = 1;
  uint32_t T4Options_ = 0, T6Options_ = 0;
  uint32_t StripsPerPlane_ = 0;
  Section StripSection_;  // one strip's rows, for coded data of several strips or planes
  int32_t StripSectionRows_ = 0;
  std::unique_ptr<TkelImageCompress> StripCoder_;  // the decoder of every coded strip but chunky PackBits
  bool StreamRows_ = false;          // colour rows go into place with streaming stores
  std::vector<uint8_t> RowBuffer_;   // PackBits rows of such a picture are decoded here first
  std::unique_ptr<uint8_t[]> Span_;  // bytes of the file from SpanStart_ on
  int64_t SpanCapacity_ = 0, SpanStart_ = 0, SpanBytes_ = 0;
};

// The manager's factory: a TIFF object with the manager's TIFFInvert.
std::unique_ptr<TkelImageFile> MakeTIFFImage(TkelFileFormat Format, const TkelImageFileMgr& Manager);
