// JPEG: writing a 2048 x 2048 24-bit frame at Quality 75 (baseline and progressive) next to libjpeg-turbo
// given the same quantisation tables, 2 x 2 / 1 x 1 sampling, float DCT, optimised Huffman tables and scan
// script (what `cjpeg -dct float -optimize` does), and reading the file back next to libjpeg-turbo's float
// IDCT (what `djpeg -dct float` does). Both sides work from memory to memory in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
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

std::vector<uint8_t> WriteOurs(bool progressive, TMemoryStream& stream) {
  stream.SetSize(0);
  stream.SetPosition(0);
  TkelJPEGImage jpeg;
  jpeg.SetQuality(kQuality);
  jpeg.SetCompression(progressive ? CP_JPEGPROGRESSIVE : CP_JPEGSTANDARD);
  jpeg.SetDibHandle(TheFrame().Handle);
  jpeg.WriteImage(&stream);
  if (jpeg.Error() != EC_OK) return {};
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

const std::vector<uint8_t>& OurFile(bool progressive) {
  static std::map<bool, std::vector<uint8_t>> files;
  auto it = files.find(progressive);
  if (it == files.end()) {
    TMemoryStream stream;
    it = files.emplace(progressive, WriteOurs(progressive, stream)).first;
  }
  return it->second;
}

void OursWrite(benchmark::State& state) {
  const bool progressive = state.range(0) != 0;
  TMemoryStream stream;
  size_t size = 0;
  for (auto _ : state) {
    size = WriteOurs(progressive, stream).size();
    if (size == 0) state.SkipWithError("the write failed");
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(int64_t{state.iterations()} * kSide * kSide);
}

void OursRead(benchmark::State& state) {
  const std::vector<uint8_t>& file = OurFile(state.range(0) != 0);
  TMemoryStream stream;
  stream.Write(file.data(), static_cast<int64_t>(file.size()));
  for (auto _ : state) {
    stream.SetPosition(0);
    TkelJPEGImage jpeg;
    jpeg.ReadImage(&stream);
    if (jpeg.Error() != EC_OK) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(jpeg.Bits());
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kSide * kSide);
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

size_t WritePeer(bool progressive) {
  ErrorExit error;
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = OnError;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(error.Jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return 0;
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
  c.dct_method = JDCT_FLOAT;
  c.optimize_coding = TRUE;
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
  std::free(out);
  return outSize;
}

bool ReadPeer(const std::vector<uint8_t>& file, std::vector<uint8_t>& pixels) {
  ErrorExit error;
  jpeg_decompress_struct d;
  d.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = OnError;
  if (setjmp(error.Jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.dct_method = JDCT_FLOAT;
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  const size_t stride = size_t{d.output_width} * 3;
  pixels.resize(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = pixels.data() + (d.output_height - 1 - d.output_scanline) * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

void PeerWrite(benchmark::State& state) {
  const bool progressive = state.range(0) != 0;
  size_t size = 0;
  for (auto _ : state) {
    size = WritePeer(progressive);
    if (size == 0) state.SkipWithError("the write failed");
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(int64_t{state.iterations()} * kSide * kSide);
}

void PeerRead(benchmark::State& state) {
  const std::vector<uint8_t>& file = OurFile(state.range(0) != 0);
  for (auto _ : state) {
    // A fresh buffer each time, as our reader makes a fresh bitmap.
    std::vector<uint8_t> pixels;
    if (!ReadPeer(file, pixels)) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * kSide * kSide);
}

BENCHMARK(OursWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PeerWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PeerRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter(48);
  return RunBenchmarksWithRatios(argc, argv, reporter, "Ratios, ours / libjpeg-turbo", [&] {
    reporter.PrintRatio("JPEG write, baseline, 2048 x 2048 RGB, Q75", "OursWrite/0/real_time", "PeerWrite/0/real_time", "<= 0.8");
    reporter.PrintRatio("JPEG write, progressive", "OursWrite/1/real_time", "PeerWrite/1/real_time", "<= 0.8");
    reporter.PrintRatio("JPEG read, baseline", "OursRead/0/real_time", "PeerRead/0/real_time", "<= 1.0");
    reporter.PrintRatio("JPEG read, progressive", "OursRead/1/real_time", "PeerRead/1/real_time", "<= 1.0");
  });
}
