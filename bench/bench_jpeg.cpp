// JPEG: a 2048 x 2048 24-bit camera frame written at Quality 75 (baseline and progressive) and read back,
// next to libjpeg-turbo doing the same work: our quantisation tables, 2 x 2 luminance and 1 x 1 chrominance
// sampling, Huffman tables optimised for the image (as ours always are) and, for progressive, our scan
// script, so the two files differ in size by under 1 % (each save line prints both sizes). The peer keeps
// its default transforms, the integer DCT and IDCT. Memory to memory; each side reuses its output block
// the same way (bench/README.md).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "formats/kelJPEGImage.h"
#include "platform/streams.h"

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {

constexpr int kSide = 2048;
constexpr int kQuality = 75;

// A camera frame: dark borders, smooth shading, some detail and sensor noise.
struct Frame {
  HBITMAP Handle = nullptr;
  uint8_t* Bits = nullptr;
  int64_t Stride = 0;
  Frame() {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kSide;
    info.bmiHeader.biHeight = kSide;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* pixels = nullptr;
    Handle = CreateDIBSection(&info, &pixels);
    Bits = static_cast<uint8_t*>(pixels);
    Stride = int64_t{kSide} * 3;
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0, 2.5);
    for (int y = 0; y < kSide; ++y) {
      uint8_t* row = Bits + (kSide - 1 - y) * Stride;
      for (int x = 0; x < kSide; ++x) {
        const bool border = x < 300 || x >= kSide - 300 || y < 200 || y >= kSide - 200;
        const double shade = 110 + 70 * std::sin(x / 170.0) * std::cos(y / 230.0) + 25 * std::sin((x + 2 * y) / 23.0);
        for (int c = 0; c < 3; ++c) {
          const double v = border ? 12 : shade + 15 * c + noise(rng);
          row[3 * x + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
      }
    }
  }
  ~Frame() { DeleteObject(Handle); }
};

const Frame& TheFrame() {
  static const Frame frame;
  return frame;
}

// ---- ours ------------------------------------------------------------------------------------------------

// One save into a memory stream the caller keeps (its block is reused); returns the file's size.
int64_t WriteOurs(bool progressive, TMemoryStream& stream) {
  stream.SetSize(0);
  stream.SetPosition(0);
  TkelJPEGImage jpeg;
  jpeg.SetQuality(kQuality);
  jpeg.SetCompression(progressive ? CP_JPEGPROGRESSIVE : CP_JPEGSTANDARD);
  jpeg.SetDibHandle(TheFrame().Handle);
  jpeg.WriteImage(&stream);
  if (jpeg.Error() != EC_OK) throw std::runtime_error("our save failed");
  return stream.Size();
}

std::vector<uint8_t> OurFile(bool progressive) {
  TMemoryStream stream;
  WriteOurs(progressive, stream);
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

// One read into a new bitmap, as every load makes one.
void ReadOurs(TMemoryStream& stream) {
  stream.SetPosition(0);
  TkelJPEGImage jpeg;
  jpeg.ReadImage(&stream);
  if (jpeg.Error() != EC_OK) throw std::runtime_error("our read failed");
  benchmark::DoNotOptimize(jpeg.Bits());
}

// ---- the peer: libjpeg-turbo -----------------------------------------------------------------------------

struct ErrorExit {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
};

void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->Jump, 1); }

// Our scan script for colour, in the peer's terms.
const jpeg_scan_info kColourScript[] = {
    {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 1}, {1, {1}, 1, 63, 0, 1}, {1, {2}, 1, 63, 0, 1},
    {3, {0, 1, 2}, 0, 0, 1, 0}, {1, {0}, 1, 63, 1, 0}, {1, {1}, 1, 63, 1, 0}, {1, {2}, 1, 63, 1, 0},
};

// One save into a block made once and large enough (the peer then never grows it); returns the file's size.
size_t WritePeer(bool progressive, std::vector<uint8_t>& block) {
  ErrorExit error;
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = OnError;
  unsigned char* out = block.data();
  unsigned long outSize = block.size();
  if (setjmp(error.Jump)) {
    jpeg_destroy_compress(&c);
    throw std::runtime_error("libjpeg-turbo's save failed");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = kSide;
  c.image_height = kSide;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  TkelQuantTable tables[2];
  TkelJPEGImage::QualityToQuantTables(kQuality, tables[0], tables[1]);
  for (int t = 0; t < 2; ++t) {
    unsigned int natural[64];
    for (int n = 0; n < 64; ++n) natural[n] = tables[t].Values[kJPEGNaturalToZigzag[n]];
    jpeg_add_quant_table(&c, t, natural, 100, FALSE);
  }
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
  for (int i = 0; i < 3; ++i) c.comp_info[i].quant_tbl_no = i == 0 ? 0 : 1;
  for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.optimize_coding = TRUE;  // tables from the image's own statistics, as ours (its default integer DCT)
  if (progressive) {
    c.scan_info = kColourScript;
    c.num_scans = 8;
  }
  jpeg_start_compress(&c, TRUE);
  const Frame& f = TheFrame();
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = f.Bits + (kSide - 1 - static_cast<int64_t>(c.next_scanline)) * f.Stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  if (out != block.data()) {
    std::free(out);
    throw std::runtime_error("the peer's block was too small");
  }
  return outSize;
}

// One read of a file into a new block of the bitmap's size, as ours makes a new bitmap for every read; like
// ours, the block is not cleared first (the allocator hands back the block just freed, to both sides).
void ReadPeer(const std::vector<uint8_t>& file) {
  ErrorExit error;
  jpeg_decompress_struct d;
  d.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = OnError;
  uint8_t* pixels = nullptr;
  if (setjmp(error.Jump)) {
    jpeg_destroy_decompress(&d);
    std::free(pixels);
    throw std::runtime_error("libjpeg-turbo's read failed");
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  const size_t stride = size_t{d.output_width} * 3;
  pixels = static_cast<uint8_t*>(std::malloc(stride * d.output_height));
  if (!pixels) std::longjmp(error.Jump, 1);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = pixels + (d.output_height - 1 - d.output_scanline) * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  benchmark::DoNotOptimize(pixels);
  std::free(pixels);
}

// ---- the lines -------------------------------------------------------------------------------------------

kelbench::Pair Save(bool progressive) {
  struct State {
    TMemoryStream ours;
    std::vector<uint8_t> peer = std::vector<uint8_t>(size_t{kSide} * kSide * 3);
    double oursSize = 0, peerSize = 0;
  };
  auto s = std::make_shared<State>();
  kelbench::Pair pair{[s, progressive] { s->oursSize = static_cast<double>(WriteOurs(progressive, s->ours)); },
                      [s, progressive] { s->peerSize = static_cast<double>(WritePeer(progressive, s->peer)); }};
  pair.oursSize = [s] { return s->oursSize; };
  pair.peerSize = [s] { return s->peerSize; };
  return pair;
}

kelbench::Pair Load(bool progressive) {
  struct State {
    std::vector<uint8_t> file;
    TMemoryStream stream;
  };
  auto s = std::make_shared<State>();
  s->file = OurFile(progressive);
  s->stream.Write(s->file.data(), static_cast<int64_t>(s->file.size()));
  return {[s] { ReadOurs(s->stream); }, [s] { ReadPeer(s->file); }};
}

}  // namespace

int main(int argc, char** argv) {
  // Freed blocks stay with the process, so a block made per call (a bitmap, whole-image coefficients) is
  // the one freed by the call before, on both sides alike: with the allocator's defaults, whether a call
  // met fresh pages (and their faults) depended on what the other side had freed just before it.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  kelbench::Comparisons table("Ratios, ours / libjpeg-turbo (below 1: ours is faster)");
  table.Add("JPEG save, baseline, 2048 x 2048 RGB, Q75, same tables", "<= 0.8", [] { return Save(false); });
  table.Add("JPEG save, progressive, same tables and scans", "<= 0.8", [] { return Save(true); });
  table.Add("JPEG read, baseline / integer IDCT", "<= 0.9", [] { return Load(false); });
  table.Add("JPEG read, progressive / integer IDCT", "<= 1.0", [] { return Load(true); });
  return table.Main(argc, argv);
}
