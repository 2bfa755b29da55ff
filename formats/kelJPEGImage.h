// TkelJPEGImage: JFIF files, baseline sequential (SOF0) or progressive (SOF2) DCT with Huffman coding and
// 8-bit samples.
//
// Writing: one grey component, or three YCbCr components with 2 x 2 luminance and 1 x 1 chrominance
// sampling; quantisation tables scaled from the example tables of T.81 Annex K by Quality; Huffman tables
// computed per scan from that scan's own statistics (two passes over the stored coefficients); the
// progressive scripts are fixed (grey: DC, AC 1-5, AC 6-63; colour: DC and AC with one bit of successive
// approximation, then their refinements). The bytes of a file are fixed by those rules.
//
// Reading: SOF0, SOF1 and SOF2 frames of one or three components with any sampling of integer ratios,
// interleaved and single-component scans (and scans of two components), restart intervals, 8- and 16-bit
// quantisation tables; upsampling is nearest neighbour. Lossless, differential, hierarchical and
// arithmetic-coded files are refused with their own codes, and every value from the file is checked
// before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/kelDCT.h"
#include "formats/kelHuffman.h"
#include "formats/kelImageFile.h"

// Raised by the encoder for an internal inconsistency and by the decoder for corrupt entropy-coded data;
// the reader turns it into EC_UNKNOWN.
class EJPEGException : public Exception {
 public:
  using Exception::Exception;
};

// An allocator that leaves elements made by resize uninitialised, for buffers whose every element is
// written before it is read.
template <class T>
struct TkelUninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TkelUninitialisedAllocator<U>;
  };
  TkelUninitialisedAllocator() = default;
  template <class U>
  TkelUninitialisedAllocator(const TkelUninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One component of the frame: its transform, its blocks and samples, and its place in the frame geometry.
class TkelJPEGComponent {
 public:
  TkelJPEGComponent(uint8_t Id, TkelBufferStream* Stream);
  TkelJPEGComponent(const TkelJPEGComponent&) = delete;
  TkelJPEGComponent& operator=(const TkelJPEGComponent&) = delete;

  uint8_t Id;
  TkelDCT DCT;
  // 64 coefficients per block in natural order, blocks row by row over the padded block grid. The writer
  // transforms every block into it; the reader clears it first.
  std::vector<int16_t, TkelUninitialisedAllocator<int16_t>> Coefficients;
  // When writing progressive: the DC coefficient of every block of that grid, in the same order.
  std::vector<int16_t> DCs;
  int32_t DCPredictor = 0;
  TkelHuffmanJPEG* DCTable = nullptr;
  TkelHuffmanJPEG* ACTable = nullptr;
  uint32_t EOBRun = 0;

  int H = 1, V = 1;            // sampling factors
  int Hmax = 1, Vmax = 1;      // of the frame
  int HRatio = 1, VRatio = 1;  // Hmax / H, Vmax / V
  int QuantTable = 0;          // frame table number
  int BlockRows = 0, BlocksPerRow = 0;            // padded block grid: V * MCU rows, H * MCU columns
  int ImageBlockRows = 0, ImageBlocksPerRow = 0;  // blocks that cover the image
  // 8-bit samples; Pitch = MCU columns * MCU width, the same for every component.
  std::vector<uint8_t> SampleBuffer;
  int64_t Pitch = 0;
  int Ss = 0, Se = 63, Ah = 0, Al = 0;

  void SetQuantTable(const TkelQuantTable& Table) { DCT.SetQuantTable(Table); }
  void SetDequantTable(const TkelQuantTable& Table) { DCT.SetDequantTable(Table); }
  void SetHuffmanTable(bool IsAC, TkelHuffmanJPEG* Table) { (IsAC ? ACTable : DCTable) = Table; }
  TkelHuffmanJPEG* GetHuffmanTable(bool IsAC) const { return IsAC ? ACTable : DCTable; }
  void ResetPredictor() { DCPredictor = 0; }
  // Block grid and counts from the frame: MCU columns and rows, Hmax, Vmax and the image size.
  void SetGeometry(int McuColumns, int McuRows, int FrameHmax, int FrameVmax, int Width, int Height);
  int16_t* Block(int64_t Row, int64_t Column) { return Coefficients.data() + (Row * BlocksPerRow + Column) * 64; }

  TkelBufferStream* Stream;
};

class TkelImageFileMgr;

class TkelJPEGImage : public TkelImageFile {
 public:
  static constexpr int kMaxComponents = 4;
  // The largest size the 16-bit fields of the frame header hold.
  static constexpr int kMaxDimension = 65535;
  // Component buffers (coefficients and samples) one image may take, beyond its bitmap.
  static constexpr uint64_t kMaxBufferBytes = uint64_t{1} << 30;

  TkelJPEGImage();
  ~TkelJPEGImage() override;

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

  // 1: 2 x 2 luminance and 1 x 1 chrominance, the only sampling written.
  uint8_t SamplingMode() const { return SamplingMode_; }
  void SetSamplingMode(uint8_t Value) { SamplingMode_ = Value; }

  // The component with that identifier, or a new one in the first free slot; null when all are taken.
  TkelJPEGComponent* ComponentById(uint8_t Id);
  int ComponentCount() const { return ComponentCount_; }
  TkelJPEGComponent* Component(int Index) const { return Components_[Index].get(); }
  const TkelQuantTable& QuantTable(int Index) const { return QuantTables_[Index]; }

  // Quantisation tables for a quality: table 0 from K.1, table 1 from K.2; entries in zigzag order.
  static void QualityToQuantTables(int Quality, TkelQuantTable& Luminance, TkelQuantTable& Chrominance);

 private:
  struct FrameComponent {
    uint8_t Id = 0, Sampling = 0x11, Table = 0;
  };
  struct Frame {
    uint8_t Precision = 8;
    uint16_t Lines = 0, SamplesPerLine = 0;
    uint8_t Count = 0;
    FrameComponent Components[kMaxComponents];
  };

  // ---- writer -------------------------------------------------------------------------------------------
  void WriteMarkers(bool Progressive);
  void WriteJFIFHeader();
  void WriteComment();
  void PrepareSamples(int Interpretation);
  void PrepareGreyRows(int McuRow, int Interpretation);
  void PrepareColourRows(int McuRow);
  void WriteBaseline();
  void WriteProgressive();

  // ---- reader -------------------------------------------------------------------------------------------
  friend class TkelJPEGDecoder;

  // ---- shared -------------------------------------------------------------------------------------------
  void FreeComponents();
  // Picture row y (0 = top) of the bound bitmap, whichever way its rows are stored.
  uint8_t* PictureRow(int64_t y) const;

  std::unique_ptr<TkelJPEGComponent> Components_[kMaxComponents];
  int ComponentCount_ = 0;
  TkelJPEGComponent* ScanComponents_[kMaxComponents] = {};
  int ScanCount_ = 0;
  std::unique_ptr<TkelHuffmanJPEG> DCTables_[4], ACTables_[4];
  TkelQuantTable QuantTables_[4] = {};
  Frame Frame_;
  int McuColumns_ = 0, McuRows_ = 0, McuWidth_ = 8, McuHeight_ = 8, Hmax_ = 1, Vmax_ = 1;
  bool Interleaved_ = false;
  uint8_t SamplingMode_ = 1;
  int Width_ = 0, Height_ = 0;
  int64_t Stride_ = 0;
  bool TopDown_ = false;
};

// The image-file manager's maker: a JPEG object with the manager's sampling mode.
std::unique_ptr<TkelImageFile> MakeJPEGImage(TkelFileFormat Format, const TkelImageFileMgr& Manager);
