#include "kelImageColor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kelImage.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Byte offsets of the channels in a 24-bit pixel.
constexpr int kBlue = 0;
constexpr int kGreen = 1;
constexpr int kRed = 2;

// Channels of the samples in the even and odd columns of one row.
struct RowLayout {
  int evenColumn;
  int oddColumn;
};

// By pattern (1 to 4) and row parity.
constexpr RowLayout kLayouts[4][2] = {
    {{kBlue, kGreen}, {kGreen, kRed}},
    {{kGreen, kBlue}, {kRed, kGreen}},
    {{kGreen, kRed}, {kBlue, kGreen}},
    {{kRed, kGreen}, {kGreen, kBlue}},
};

void ScatterRow(const uint8_t* src, uint8_t* out, int64_t width, RowLayout layout) {
  int64_t x = 0;
  for (; x + 1 < width; x += 2) {
    out[3 * x + layout.evenColumn] = src[x];
    out[3 * x + 3 + layout.oddColumn] = src[x + 1];
  }
  if (x < width) out[3 * x + layout.evenColumn] = src[x];
}

// Rows y - 1, y and y + 1 of the mosaic around result row y. Colour is the channel of the row's
// non-green samples, Other the channel that the row lacks.
struct Neighbourhood {
  const uint8_t* up;
  const uint8_t* mid;
  const uint8_t* down;
  uint8_t* out;
  int colour;
  int other;

  unsigned Vertical(int64_t x) const { return (unsigned{up[x]} + down[x]) >> 1; }

  void GreenSite(int64_t x) const {
    uint8_t* p = out + 3 * x;
    p[kGreen] = mid[x];
    p[colour] = static_cast<uint8_t>((unsigned{mid[x - 1]} + mid[x + 1]) >> 1);
    p[other] = static_cast<uint8_t>(Vertical(x));
  }

  void ColourSite(int64_t x) const {
    uint8_t* p = out + 3 * x;
    p[colour] = mid[x];
    p[kGreen] = static_cast<uint8_t>((unsigned{up[x]} + down[x] + mid[x - 1] + mid[x + 1]) >> 2);
    p[other] = static_cast<uint8_t>((unsigned{up[x - 1]} + up[x + 1] + down[x - 1] + down[x + 1]) >> 2);
  }

  // Columns [from, to), all with both horizontal neighbours.
  void Interior(int64_t from, int64_t to, bool greenFirst) const {
    int64_t x = from;
    if (greenFirst) {
      for (; x + 1 < to; x += 2) {
        GreenSite(x);
        ColourSite(x + 1);
      }
      if (x < to) GreenSite(x);
    } else {
      for (; x + 1 < to; x += 2) {
        ColourSite(x);
        GreenSite(x + 1);
      }
      if (x < to) ColourSite(x);
    }
  }
};

// Columns [1, last) of one inner row: every channel of these pixels is computed.
using InteriorFn = void (*)(const Neighbourhood& n, int64_t last, int greenPhase);

void InteriorScalar(const Neighbourhood& n, int64_t last, int greenPhase) { n.Interior(1, last, greenPhase == 1); }

#if defined(__x86_64__)

// The vector paths work in blocks of 16 or 32 pixels, seen as pairs of columns (x + 2p, x + 2p + 1): every
// sample in its own 16-bit lane, so that the sums of two and of four neighbours stay exact and a shift
// gives the mean. Which column of a pair is green follows from the parity of the block's first column. The
// last block is moved back to end at the last inner column: it computes a few pixels twice, to the same
// values, instead of leaving a tail to scalar code.

// Blue, green and red of the first and of the second columns of eight pairs, one value per 16-bit lane.
struct PairPixels128 {
  __m128i blueFirst, greenFirst, redFirst, blueSecond, greenSecond, redSecond;
};

// Sixteen pixels into 48 bytes of blue, green, red, with 128-bit instructions only. A pair of pixels is
// three 16-bit words, (B0 G0) (R0 B1) (G1 R1); the words of a pair go into a 64-bit lane with a zero word
// after them, and the lanes are stored 6 bytes apart, each store's last two bytes being overwritten by the
// next. The last store so writes two bytes past the 48, into the first pixel after the block (see
// InteriorSse2).
struct InterleaveSse2 {
  static void Store(uint8_t* out, const PairPixels128& p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bg = _mm_or_si128(p.blueFirst, _mm_slli_epi16(p.greenFirst, 8));
    const __m128i rb = _mm_or_si128(p.redFirst, _mm_slli_epi16(p.blueSecond, 8));
    const __m128i gr = _mm_or_si128(p.greenSecond, _mm_slli_epi16(p.redSecond, 8));
    const __m128i first = _mm_unpacklo_epi16(bg, rb), second = _mm_unpackhi_epi16(bg, rb);
    const __m128i grFirst = _mm_unpacklo_epi16(gr, zero), grSecond = _mm_unpackhi_epi16(gr, zero);
    const __m128i pairs[4] = {_mm_unpacklo_epi32(first, grFirst), _mm_unpackhi_epi32(first, grFirst),
                              _mm_unpacklo_epi32(second, grSecond), _mm_unpackhi_epi32(second, grSecond)};
    for (int i = 0; i < 4; ++i) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * i), pairs[i]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * i + 6), _mm_unpackhi_epi64(pairs[i], pairs[i]));
    }
  }
};

// Byte k of the 48 output bytes of sixteen pixels is channel k % 3 of pixel k / 3: the shuffle that
// takes channel c's bytes of output chunk j from its plane (0x80: none).
struct InterleaveMasks {
  alignas(16) uint8_t m[3][3][16];
  constexpr InterleaveMasks() : m{} {
    for (int chunk = 0; chunk < 3; ++chunk)
      for (int channel = 0; channel < 3; ++channel)
        for (int k = 0; k < 16; ++k) {
          const int byte = 16 * chunk + k;
          m[chunk][channel][k] = static_cast<uint8_t>(byte % 3 == channel ? byte / 3 : 0x80);
        }
  }
};
constexpr InterleaveMasks kInterleave;

inline __m128i Mask128(int chunk, int channel) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.m[chunk][channel]));
}

// The pairs' lanes become one byte plane per channel, which shuffles then spread over the 48 bytes.
struct InterleaveSsse3 {
  __attribute__((target("ssse3"))) static void Store(uint8_t* out, const PairPixels128& p) {
    const __m128i b = _mm_or_si128(p.blueFirst, _mm_slli_epi16(p.blueSecond, 8));
    const __m128i g = _mm_or_si128(p.greenFirst, _mm_slli_epi16(p.greenSecond, 8));
    const __m128i r = _mm_or_si128(p.redFirst, _mm_slli_epi16(p.redSecond, 8));
    for (int j = 0; j < 3; ++j) {
      const __m128i chunk =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Mask128(j, 0)), _mm_shuffle_epi8(g, Mask128(j, 1))),
                       _mm_shuffle_epi8(r, Mask128(j, 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), chunk);
    }
  }
};

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The low and the high byte of each 16-bit lane, and the sum of two lanes.
inline __m128i Low128(__m128i v) { return _mm_and_si128(v, _mm_set1_epi16(0x00FF)); }
inline __m128i High128(__m128i v) { return _mm_srli_epi16(v, 8); }
inline __m128i Add128(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }

// Sixteen pixels from column x. Of the bytes from x - 1, x and x + 1 of a row, the low byte of each 16-bit
// lane is the left neighbour of the pair, the first column and the second column; the high byte the first
// column, the second column and the right neighbour of the pair.
template <int Colour, bool GreenFirst, class Interleave>
__attribute__((always_inline)) inline void Block16(const Neighbourhood& n, int64_t x) {
  const __m128i mid = Load(n.mid + x);
  __m128i colourFirst, greenFirst, otherFirst, colourSecond, greenSecond, otherSecond;
  if constexpr (GreenFirst) {
    const __m128i up = Load(n.up + x), down = Load(n.down + x);
    const __m128i vertical = Add128(Low128(up), Low128(down));  // above and below the first column
    greenFirst = Low128(mid);
    colourFirst = _mm_srli_epi16(Add128(Low128(Load(n.mid + x - 1)), High128(mid)), 1);
    otherFirst = _mm_srli_epi16(vertical, 1);
    colourSecond = High128(mid);
    greenSecond = _mm_srli_epi16(Add128(Add128(High128(up), High128(down)), Add128(Low128(mid), High128(Load(n.mid + x + 1)))), 2);
    otherSecond = _mm_srli_epi16(Add128(vertical, Add128(High128(Load(n.up + x + 1)), High128(Load(n.down + x + 1)))), 2);
  } else {
    const __m128i up = Load(n.up + x), down = Load(n.down + x);
    const __m128i vertical = Add128(High128(up), High128(down));  // above and below the second column
    colourFirst = Low128(mid);
    greenFirst = _mm_srli_epi16(Add128(Add128(Low128(up), Low128(down)), Add128(Low128(Load(n.mid + x - 1)), High128(mid))), 2);
    otherFirst = _mm_srli_epi16(Add128(vertical, Add128(Low128(Load(n.up + x - 1)), Low128(Load(n.down + x - 1)))), 2);
    greenSecond = High128(mid);
    colourSecond = _mm_srli_epi16(Add128(Low128(mid), High128(Load(n.mid + x + 1))), 1);
    otherSecond = _mm_srli_epi16(vertical, 1);
  }
  if constexpr (Colour == kBlue)
    Interleave::Store(n.out + 3 * x,
                      {colourFirst, greenFirst, otherFirst, colourSecond, greenSecond, otherSecond});
  else
    Interleave::Store(n.out + 3 * x,
                      {otherFirst, greenFirst, colourFirst, otherSecond, greenSecond, colourSecond});
}

template <int Colour, class Interleave>
inline void Blocks16(const Neighbourhood& n, int64_t last, int greenPhase) {
  auto block = [&](int64_t x) {
    if ((x & 1) == greenPhase)
      Block16<Colour, true, Interleave>(n, x);
    else
      Block16<Colour, false, Interleave>(n, x);
  };
  int64_t x = 1;
  for (; x + 16 <= last; x += 16) block(x);
  if (x < last) block(last - 16);
}

void InteriorSse2(const Neighbourhood& n, int64_t last, int greenPhase) {
  if (last - 1 < 16) return InteriorScalar(n, last, greenPhase);
  // Every block's stores spill two bytes into the pixel after it, which the next block then writes; the
  // last block's go into column last, already final, so its first two bytes are kept aside.
  uint8_t* const spill = n.out + 3 * last;
  const uint8_t kept0 = spill[0], kept1 = spill[1];
  n.colour == kBlue ? Blocks16<kBlue, InterleaveSse2>(n, last, greenPhase)
                    : Blocks16<kRed, InterleaveSse2>(n, last, greenPhase);
  spill[0] = kept0;
  spill[1] = kept1;
}

__attribute__((target("ssse3"), flatten)) void InteriorSsse3(const Neighbourhood& n, int64_t last, int greenPhase) {
  if (last - 1 < 16) return InteriorScalar(n, last, greenPhase);
  n.colour == kBlue ? Blocks16<kBlue, InterleaveSsse3>(n, last, greenPhase)
                    : Blocks16<kRed, InterleaveSsse3>(n, last, greenPhase);
}

#define KEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

KEL_AVX2 __m256i Load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

KEL_AVX2 __m256i Mask256(int chunk, int channel) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.m[chunk][channel])));
}

// Thirty-two pixels from three planes into 96 bytes. The shuffles stay inside 128-bit lanes, so each
// lane makes the 48 bytes of its sixteen pixels and the stores put the halves in order.
KEL_AVX2 void StoreInterleaved256(uint8_t* out, __m256i b, __m256i g, __m256i r) {
  __m256i chunk[3];
  for (int j = 0; j < 3; ++j)
    chunk[j] =
        _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, Mask256(j, 0)), _mm256_shuffle_epi8(g, Mask256(j, 1))),
                        _mm256_shuffle_epi8(r, Mask256(j, 2)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(chunk[0], chunk[1], 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(chunk[2], chunk[0], 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(chunk[1], chunk[2], 0x31));
}

// As Low128, High128 and Add128; and one byte plane from the lanes of the first and of the second columns.
KEL_AVX2 __m256i Low256(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi16(0x00FF)); }
KEL_AVX2 __m256i High256(__m256i v) { return _mm256_srli_epi16(v, 8); }
KEL_AVX2 __m256i Add256(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
KEL_AVX2 __m256i Plane256(__m256i first, __m256i second) { return _mm256_or_si256(first, _mm256_slli_epi16(second, 8)); }

// Thirty-two pixels from column x, as Block16 does sixteen.
template <int Colour, bool GreenFirst>
KEL_AVX2 void Block32(const Neighbourhood& n, int64_t x) {
  const __m256i mid = Load256(n.mid + x);
  __m256i colourFirst, greenFirst, otherFirst, colourSecond, greenSecond, otherSecond;
  if constexpr (GreenFirst) {
    const __m256i up = Load256(n.up + x), down = Load256(n.down + x);
    const __m256i vertical = Add256(Low256(up), Low256(down));
    greenFirst = Low256(mid);
    colourFirst = _mm256_srli_epi16(Add256(Low256(Load256(n.mid + x - 1)), High256(mid)), 1);
    otherFirst = _mm256_srli_epi16(vertical, 1);
    colourSecond = High256(mid);
    greenSecond = _mm256_srli_epi16(Add256(Add256(High256(up), High256(down)), Add256(Low256(mid), High256(Load256(n.mid + x + 1)))), 2);
    otherSecond =
        _mm256_srli_epi16(Add256(vertical, Add256(High256(Load256(n.up + x + 1)), High256(Load256(n.down + x + 1)))), 2);
  } else {
    const __m256i up = Load256(n.up + x), down = Load256(n.down + x);
    const __m256i vertical = Add256(High256(up), High256(down));
    colourFirst = Low256(mid);
    greenFirst = _mm256_srli_epi16(Add256(Add256(Low256(up), Low256(down)), Add256(Low256(Load256(n.mid + x - 1)), High256(mid))), 2);
    otherFirst =
        _mm256_srli_epi16(Add256(vertical, Add256(Low256(Load256(n.up + x - 1)), Low256(Load256(n.down + x - 1)))), 2);
    greenSecond = High256(mid);
    colourSecond = _mm256_srli_epi16(Add256(Low256(mid), High256(Load256(n.mid + x + 1))), 1);
    otherSecond = _mm256_srli_epi16(vertical, 1);
  }
  const __m256i colour = Plane256(colourFirst, colourSecond), green = Plane256(greenFirst, greenSecond),
                other = Plane256(otherFirst, otherSecond);
  if constexpr (Colour == kBlue)
    StoreInterleaved256(n.out + 3 * x, colour, green, other);
  else
    StoreInterleaved256(n.out + 3 * x, other, green, colour);
}

template <int Colour>
__attribute__((target("avx2"))) void InteriorAvx2Rows(const Neighbourhood& n, int64_t last, int greenPhase) {
  auto block = [&](int64_t x) __attribute__((target("avx2"))) {
    if ((x & 1) == greenPhase)
      Block32<Colour, true>(n, x);
    else
      Block32<Colour, false>(n, x);
  };
  int64_t x = 1;
  for (; x + 32 <= last; x += 32) block(x);
  if (x < last) block(last - 32);
}

void InteriorAvx2(const Neighbourhood& n, int64_t last, int greenPhase) {
  if (last - 1 < 32) return InteriorSsse3(n, last, greenPhase);
  n.colour == kBlue ? InteriorAvx2Rows<kBlue>(n, last, greenPhase) : InteriorAvx2Rows<kRed>(n, last, greenPhase);
}

#endif

void InterpolateRow(const Neighbourhood& n, int64_t width, int greenPhase, bool evenRow, InteriorFn interior) {
  // Samples of the first and last columns, then the means that exist there.
  const int firstChannel = greenPhase == 0 ? kGreen : n.colour;
  n.out[firstChannel] = n.mid[0];
  if (width == 1) return;
  // Only green samples of even rows (patterns 2 and 3) get their vertical mean in column 0.
  if (greenPhase == 0 && evenRow) n.out[n.other] = static_cast<uint8_t>(n.Vertical(0));
  const int64_t last = width - 1;
  const bool lastIsGreen = (last & 1) == greenPhase;
  n.out[3 * last + (lastIsGreen ? kGreen : n.colour)] = n.mid[last];
  // At an odd width the last column keeps only its sample.
  if (width % 2 == 0 && lastIsGreen) n.out[3 * last + n.other] = static_cast<uint8_t>(n.Vertical(last));
  if (last > 1) interior(n, last, greenPhase);
}

void DemosaicRows(const TkelImage& source, const TkelImage& result, int64_t width, int64_t height, int pattern,
                  int64_t fromRow, int64_t toRow, InteriorFn interior) {
  // The rows go in the order the result holds them in memory, which the processor's prefetching follows
  // best: a bottom-up bitmap, the usual kind, has its last row first.
  const bool bottomUp = height > 1 && result.GetScanLine(1) < result.GetScanLine(0);
  for (int64_t row = fromRow; row < toRow; ++row) {
    const int64_t y = bottomUp ? fromRow + toRow - 1 - row : row;
    const RowLayout layout = kLayouts[pattern - 1][y & 1];
    const uint8_t* mid = source.GetScanLine(y);
    uint8_t* out = result.GetScanLine(y);
    if (y == 0 || y == height - 1) {
      ScatterRow(mid, out, width, layout);
      continue;
    }
    const int greenPhase = layout.evenColumn == kGreen ? 0 : 1;
    const int colour = greenPhase == 0 ? layout.oddColumn : layout.evenColumn;
    const Neighbourhood n{source.GetScanLine(y - 1), mid, source.GetScanLine(y + 1), out, colour, kRed - colour};
    InterpolateRow(n, width, greenPhase, (y & 1) == 0, interior);
  }
}

// ---- paths and threads ---------------------------------------------------------------------------------------

TkelColorPath DetectBestPath() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return TkelColorPath::AVX2;
  return __builtin_cpu_supports("ssse3") ? TkelColorPath::SSSE3 : TkelColorPath::SSE2;
#else
  return TkelColorPath::Scalar;
#endif
}

const TkelColorPath kBestPath = DetectBestPath();
std::atomic<TkelColorPath> gPath{kBestPath};

// The threads this process may run on (its CPU affinity, which a capture machine often narrows), at least 1.
int AvailableThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

// Beyond a few threads the frame's memory traffic, not the arithmetic, sets the pace.
constexpr int kMaxThreads = 8;
const int kDefaultThreads = std::min(AvailableThreads(), kMaxThreads);
std::atomic<int> gThreads{kDefaultThreads};

InteriorFn InteriorFor(TkelColorPath path) {
  switch (path) {
#if defined(__x86_64__)
    case TkelColorPath::AVX2:
      return InteriorAvx2;
    case TkelColorPath::SSSE3:
      return InteriorSsse3;
    case TkelColorPath::SSE2:
      return InteriorSse2;
#endif
    default:
      return InteriorScalar;
  }
}

// Parked threads that take bands of one frame with the calling thread. Each thread has its own share of
// the bands, the same rows frame after frame, so the rows it writes are still in its cache; one that is done
// takes the others' last bands, so a helper that wakes late only does less, and the calling thread never
// waits for one that has not started. A helper keeps watching for the next frame for a while after its
// last one, so that frames converted back to back cost no wake-up; then it sleeps until a frame asks for it.
// Made on first use and never destroyed: a process may end while they wait, and a module that holds them
// is never unloaded.
class BandWorkers {
 public:
  using Job = std::function<void(int)>;

  explicit BandWorkers(int threads) {
    threads = std::min(threads, kMaxThreads);
    try {
      for (; threads_ < threads; ++threads_) std::thread([this, id = threads_] { Work(id); }).detach();
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the calling thread and those made so far share the bands.
    }
  }

  // The calling thread included.
  int Threads() const { return threads_; }

  // How long a helper watches for the next frame before it sleeps: while frames come back to back, long
  // enough to span the gap between two; at a camera's pace, when watching would only burn the processors
  // the helpers share with the rest of the system, hardly at all.
  static constexpr auto kWatch = std::chrono::nanoseconds(100'000);
  static constexpr auto kBriefWatch = std::chrono::nanoseconds(2'000);

  // Runs job(band) for every band in [0, bands) on the calling thread and up to helpers parked ones, and
  // returns when all bands are done. A second thread converting meanwhile does its frame alone.
  void Run(int bands, int helpers, const Job& job) {
    std::unique_lock<std::mutex> oneFrameAtATime(run_, std::try_to_lock);
    if (!oneFrameAtATime) {
      for (int band = 0; band < bands; ++band) job(band);
      return;
    }
    const int parts = std::clamp(helpers, 0, threads_ - 1) + 1;
    const uint32_t frame = ++frames_;
    const auto now = Clock::now();
    watch_.store(now - lastRun_ < kWatch ? kWatch.count() : kBriefWatch.count(), std::memory_order_relaxed);
    lastRun_ = now;
    // Everything a helper reads is in place before the frame number that it waits for changes.
    job_.store(&job, std::memory_order_relaxed);
    parts_.store(parts, std::memory_order_relaxed);
    bands_.store(static_cast<uint32_t>(bands), std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    for (int part = 0; part < parts; ++part)
      shares_[part].next.store(Share(frame, bands * part / parts, bands * (part + 1) / parts), std::memory_order_relaxed);
    frame_.store(frame, std::memory_order_seq_cst);
    // Wakes the sleeping helpers that this frame asks for (ids 1 … parts - 1).
    if (const uint32_t sleeping = sleepers_.load(std::memory_order_seq_cst) & ((1u << parts) - 2))
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&frame_), FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX, nullptr, nullptr,
              sleeping);
    RunBands(frame, 0, parts, static_cast<uint32_t>(bands), job);
    WaitFinished(static_cast<uint32_t>(bands));
  }

 private:
  using Clock = std::chrono::steady_clock;
  // How long the calling thread watches for the helpers' last bands before it sleeps; asleep, it is woken
  // as soon as they are done, where a thread that only yielded could wait for the system's next turn.
  static constexpr auto kFinishWatch = std::chrono::nanoseconds(50'000);

  // One thread's share of the bands, [first, end), in one word with the frame number, so that a thread
  // still busy with an earlier frame can never take a band of a later one.
  static uint64_t Share(uint32_t frame, int first, int end) {
    return uint64_t{frame} << 32 | static_cast<uint64_t>(first) << 16 | static_cast<uint64_t>(end);
  }

  static void Pause() {
#if defined(__x86_64__)
    _mm_pause();
#endif
  }
  static void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  }
  static void FutexWake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // A band of the frame from the share: its owner takes the first, the others the last. False when the
  // share is empty or belongs to another frame.
  static bool Take(std::atomic<uint64_t>& share, uint32_t frame, bool own, int& band) {
    uint64_t now = share.load(std::memory_order_relaxed);
    for (;;) {
      const int first = static_cast<int>(now >> 16 & 0xFFFF), end = static_cast<int>(now & 0xFFFF);
      if (now >> 32 != frame || first >= end) return false;
      const uint64_t next = own ? Share(frame, first + 1, end) : Share(frame, first, end - 1);
      if (share.compare_exchange_weak(now, next, std::memory_order_relaxed)) {
        band = own ? first : end - 1;
        return true;
      }
    }
  }

  // The thread's own share first, then what the others have left.
  void RunBands(uint32_t frame, int part, int parts, uint32_t bands, const Job& job) {
    for (int step = 0; step < parts; ++step) {
      const int from = (part + step) % parts;
      for (int band; Take(shares_[from].next, frame, step == 0, band);) {
        job(band);
        // Sequentially consistent like the caller's side in WaitFinished: the last band's count and the
        // caller's "I sleep" can then not both miss each other, so the caller is always woken.
        if (finished_.fetch_add(1, std::memory_order_seq_cst) + 1 == bands &&
            callerSleeps_.load(std::memory_order_seq_cst))
          FutexWake(finished_);
      }
    }
  }

  void WaitFinished(uint32_t bands) {
    const auto until = Clock::now() + kFinishWatch;
    for (int i = 1; finished_.load(std::memory_order_acquire) != bands; ++i) {
      Pause();
      if (i % 64 == 0 && Clock::now() > until) {
        callerSleeps_.store(true, std::memory_order_seq_cst);
        for (uint32_t done; (done = finished_.load(std::memory_order_seq_cst)) != bands;) FutexWait(finished_, done);
        callerSleeps_.store(false, std::memory_order_relaxed);
        break;
      }
    }
  }

  // The next frame number after seen: watched for a while, then slept for. A helper sleeps only on the bit
  // of its own id, so that a frame wakes just the helpers it asks for.
  uint32_t NextFrame(uint32_t seen, int id, std::chrono::nanoseconds watch) {
    const auto until = Clock::now() + watch;
    for (int i = 1;; ++i) {
      const uint32_t frame = frame_.load(std::memory_order_acquire);
      if (frame != seen) return frame;
      Pause();
      if (i % 64 == 0) {
        if (Clock::now() > until) break;
        sched_yield();  // a thread of ours that the system has put aside may need this processor
      }
    }
    const uint32_t bit = 1u << id;
    for (;;) {
      sleepers_.fetch_or(bit, std::memory_order_seq_cst);
      if (frame_.load(std::memory_order_seq_cst) == seen)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&frame_), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, bit);
      sleepers_.fetch_and(~bit, std::memory_order_relaxed);
      const uint32_t frame = frame_.load(std::memory_order_acquire);
      if (frame != seen) return frame;
    }
  }

  // id: 1 … threads_ - 1; the calling thread is part 0.
  void Work(int id) {
    uint32_t seen = frame_.load(std::memory_order_acquire);
    bool wanted = false;
    for (;;) {
      // Only a helper that took part in the last frame watches for the next: one left out goes to sleep.
      seen = NextFrame(seen, id, wanted ? std::chrono::nanoseconds(watch_.load(std::memory_order_relaxed)) : kBriefWatch);
      // Read before taking a band: a band is taken only while the frame is still this one, so they are its own.
      const Job* job = job_.load(std::memory_order_relaxed);
      const int parts = parts_.load(std::memory_order_relaxed);
      wanted = id < parts;
      if (wanted) RunBands(seen, id, parts, bands_.load(std::memory_order_relaxed), *job);
    }
  }

  struct alignas(64) Part {
    std::atomic<uint64_t> next{0};
  };

  int threads_ = 1;
  std::mutex run_;
  uint32_t frames_ = 0;      // under run_
  Clock::time_point lastRun_;  // under run_
  std::atomic<int64_t> watch_{kBriefWatch.count()};  // nanoseconds
  alignas(64) std::atomic<uint32_t> frame_{0};  // the helpers wait on it
  std::atomic<uint32_t> sleepers_{0};  // bit id: that helper sleeps
  std::atomic<const Job*> job_{nullptr};
  std::atomic<int> parts_{0};
  std::atomic<uint32_t> bands_{0};
  Part shares_[kMaxThreads];
  alignas(64) std::atomic<uint32_t> finished_{0};  // the calling thread waits on it
  std::atomic<bool> callerSleeps_{false};
};

BandWorkers& Workers() {
  static BandWorkers* workers = new BandWorkers(kDefaultThreads);
  return *workers;
}

// Each thread gets at least this many pixels. Frames at a camera's pace find the helpers asleep: waking one
// costs the calling thread an interrupt to another processor (several microseconds inside a virtual machine),
// and the helper starts tens of microseconds later, when a processor is free at all; so a thread's share is
// some 35 us of one core's vector work. At a frame every 2 ms, a 512 x 512 frame on eight threads took 2 to
// 2.3 times as long as on one (shares of 2^15 pixels), a 640 x 640 frame on three 1.1 times, and a 1024 x 1024
// frame on four 0.7 times. Frames converted back to back find the helpers still watching for the next
// (BandWorkers), and a far smaller share pays. Either way the bytes are the same; only the time differs.
constexpr int64_t kPixelsPerWokenThread = int64_t{1} << 18;
constexpr int64_t kPixelsPerWatchingThread = int64_t{1} << 15;

// When the last conversion ended (steady clock, nanoseconds), of any size and on any thread: a frame that
// starts within a helper's watch of it counts as back to back.
std::atomic<int64_t> gLastEnd{std::numeric_limits<int64_t>::min() / 2};

int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

void Demosaic(const TkelImage& source, const TkelImage& result, int64_t width, int64_t height, int pattern) {
  const InteriorFn interior = InteriorFor(gPath.load(std::memory_order_relaxed));
  const bool backToBack = Now() - gLastEnd.load(std::memory_order_relaxed) < BandWorkers::kWatch.count();
  const int64_t byWork = width * height / (backToBack ? kPixelsPerWatchingThread : kPixelsPerWokenThread);
  int threads = static_cast<int>(std::min<int64_t>(gThreads.load(std::memory_order_relaxed), byWork));
  if (threads > 1) threads = std::min({threads, AvailableThreads(), Workers().Threads()});
  if (threads <= 1) {
    DemosaicRows(source, result, width, height, pattern, 0, height, interior);
    gLastEnd.store(Now(), std::memory_order_relaxed);
    return;
  }
  // A few bands per thread even out the threads that start late.
  const int bands = static_cast<int>(std::min<int64_t>(int64_t{threads} * 4, height));
  Workers().Run(bands, threads - 1, [&](int band) {
    DemosaicRows(source, result, width, height, pattern, height * band / bands, height * (band + 1) / bands, interior);
  });
  gLastEnd.store(Now(), std::memory_order_relaxed);
}

// stream: write around the caches, for results too large to stay in them (as a large memcpy does); the
// caller fences once all rows are written.
void ComplementBytes(const uint8_t* src, uint8_t* dst, size_t count, bool stream) {
  size_t i = 0;
#if defined(__x86_64__)
  const __m128i ones = _mm_set1_epi8(-1);
  if (stream) {
    for (; i < count && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
    for (; i + 64 <= count; i += 64) {
      const __m128i a = Load(src + i), b = Load(src + i + 16), c = Load(src + i + 32), d = Load(src + i + 48);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, ones));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, ones));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(c, ones));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(d, ones));
    }
  }
  for (; i + 64 <= count; i += 64) {
    const __m128i a = Load(src + i), b = Load(src + i + 16), c = Load(src + i + 32), d = Load(src + i + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, ones));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, ones));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(c, ones));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(d, ones));
  }
#else
  (void)stream;
#endif
  for (; i < count; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
}

// Results of at least this many bytes are streamed past the caches. Fixed, as the cache sizes reported
// inside virtual machines are often the host's.
constexpr size_t kStreamingBytes = size_t{8} << 20;

int64_t Rows(const TkelImage& image) { return std::llabs(int64_t{image.Height()}); }

}  // namespace

int TkelImageColor::BayerToRGB(int Pattern) {
  TkelImage* source = GetSourceImage(0);
  if (!source) return 0;
  // Preparing the result would reshape the raw frame itself, and free it under a frame grabber that
  // may still be writing into it.
  if (Result_ == source) return 0;
  const int32_t width = source->Width();
  const int64_t height = Rows(*source);
  if (Result_) {
    if (Result_->GetImageFormat() != IF_RGB24) Result_->SetImageFormat(IF_RGB24);
    if (Result_->Width() != width) Result_->SetWidth(width);
    if (Rows(*Result_) != height) Result_->SetHeight(static_cast<int32_t>(height));
  } else {
    Result_ = new TkelImage;  // the caller's from now on
    Result_->SetWidth(width);
    Result_->SetHeight(static_cast<int32_t>(height));
    Result_->SetImageFormat(IF_RGB24);
    Result_->SetXResolution(source->XResolution());
    Result_->SetYResolution(source->YResolution());
  }
  if (!source->Bits() || !Result_->Bits() || source->GetImageFormat() != IF_GREY8 || Pattern < 1 || Pattern > 4)
    return 0;
  // Every row is read and written in full below: the shapes must really match.
  if (source->BitCount() != 8 || Result_->BitCount() != 24 || Result_->Width() != width || Rows(*Result_) != height ||
      width <= 0)
    return 0;
  Demosaic(*source, *Result_, width, height, Pattern);
  Result_->MaskCache().reset();
  return 0;
}

void TkelImageColor::Invert() {
  TkelImage* source = GetSourceImage(0);
  if (!source) return;
  Error_ = EC_OK;
  if (!Result_) {
    Result_ = new TkelImage;  // the caller's from now on
    Result_->CopyFormat(source);
    Result_->SetImageFormat(source->GetImageFormat());
  } else if (Result_ != source && (Result_->Width() != source->Width() || Rows(*Result_) != Rows(*source) ||
                                   Result_->BitCount() != source->BitCount())) {
    // Complementing into a result of another shape would write past its pixel memory.
    Result_->CopyFormat(source);
  }
  if (!source->Bits() || !Result_->Bits()) return;

  switch (Result_->GetImageFormat()) {
    case IF_BW:
    case IF_GREY4:
    case IF_GREY8:
    case IF_RGB24:
    case IF_RGBA32: {
      if (Result_->LongWidth() != source->LongWidth() || Rows(*Result_) != Rows(*source)) return;
      // Row padding included, as the rows stand in memory. When both hold their rows the same way up, that
      // is one block; otherwise row by row, in the order the result holds them.
      const int64_t rows = Rows(*source);
      const size_t rowBytes = static_cast<size_t>(source->LongWidth());
      const bool stream = Result_ != source && static_cast<uint64_t>(rows) * rowBytes >= kStreamingBytes;
      const bool sourceBottomUp = rows > 1 && source->GetScanLine(1) < source->GetScanLine(0);
      const bool resultBottomUp = rows > 1 && Result_->GetScanLine(1) < Result_->GetScanLine(0);
      if (sourceBottomUp == resultBottomUp) {
        const int64_t first = sourceBottomUp ? rows - 1 : 0;
        ComplementBytes(source->GetScanLine(first), Result_->GetScanLine(first), static_cast<size_t>(rows) * rowBytes,
                        stream);
      } else {
        for (int64_t i = 0; i < rows; ++i) {
          const int64_t y = resultBottomUp ? rows - 1 - i : i;
          ComplementBytes(source->GetScanLine(y), Result_->GetScanLine(y), rowBytes, stream);
        }
      }
#if defined(__x86_64__)
      if (stream) _mm_sfence();
#endif
      Result_->MaskCache().reset();
      break;
    }
    case IF_PAL4:
    case IF_PAL8: {
      // The header's colour table is the authoritative one; a palette handle may not exist yet.
      const uint32_t count = DibColorCount(source->BitCount());
      if (count == 0 || count != DibColorCount(Result_->BitCount())) return;
      LOGPALETTE palette{};
      palette.palVersion = 0x300;
      palette.palNumEntries = static_cast<uint16_t>(count);
      for (uint32_t i = 0; i < count; ++i) {
        const RGBQUAD& c = source->Header().bmiColors[i];
        palette.palPalEntry[i] = PALETTEENTRY{static_cast<uint8_t>(~c.rgbRed), static_cast<uint8_t>(~c.rgbGreen),
                                              static_cast<uint8_t>(~c.rgbBlue), 0};
      }
      Result_->SetLogPalette(&palette);
      break;
    }
    default:
      Error_ = EC_COLORFORMAT;
      break;
  }
}

TkelColorPath kelBestColorPath() { return kBestPath; }

void kelSetColorPath(TkelColorPath Path) { gPath = std::min(Path, kBestPath); }

TkelColorPath kelColorPath() { return gPath; }

void kelSetColorThreads(int Count) { gThreads = Count <= 0 ? kDefaultThreads : std::min(Count, kDefaultThreads); }
