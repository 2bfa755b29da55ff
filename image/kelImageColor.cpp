#include "kelImageColor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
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

// The vector paths work in blocks of 16 or 32 pixels with the green lanes fixed by the parity of the
// block's first column. The last block is moved back to end at the last inner column: it computes a few
// pixels twice, to the same values, instead of leaving a tail to scalar code.

// (a + b) >> 1 per byte; low receives the bit that the shift dropped. pavgb rounds up, so take it back.
inline __m128i FloorMean(__m128i a, __m128i b, __m128i one, __m128i& low) {
  low = _mm_and_si128(_mm_xor_si128(a, b), one);
  return _mm_sub_epi8(_mm_avg_epu8(a, b), low);
}

// (a + b + c + d) >> 2 per byte from ab = (a + b) >> 1 and cd = (c + d) >> 1 and their dropped bits:
// the sum is 2 (ab + cd) + abLow + cdLow, so it rounds up exactly when both dropped bits are set.
inline __m128i FloorMean4(__m128i ab, __m128i abLow, __m128i cd, __m128i cdLow, __m128i one) {
  const __m128i roundDown = _mm_andnot_si128(_mm_and_si128(abLow, cdLow), _mm_and_si128(_mm_xor_si128(ab, cd), one));
  return _mm_sub_epi8(_mm_avg_epu8(ab, cd), roundDown);
}

inline __m128i Select(__m128i mask, __m128i whenSet, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, whenSet), _mm_andnot_si128(mask, otherwise));
}

// Sixteen pixels from three planes into 48 bytes of blue, green, red, with 128-bit instructions only. Two
// pixels are three 16-bit words, (B0 G0) (R0 B1) (G1 R1), each made from whole words of the planes; the
// words of a pair go into a 64-bit lane with a zero word after them, and the lanes are stored 6 bytes apart,
// each store's last two bytes being overwritten by the next. The last store so writes two bytes past the
// 48, into the first pixel after the block (see InteriorSse2).
struct InterleaveSse2 {
  static void Store(uint8_t* out, __m128i b, __m128i g, __m128i r) {
    const __m128i low = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128();
    const __m128i bg = _mm_or_si128(_mm_and_si128(b, low), _mm_slli_epi16(g, 8));
    const __m128i rb = _mm_or_si128(_mm_and_si128(r, low), _mm_andnot_si128(low, b));
    const __m128i gr = _mm_or_si128(_mm_srli_epi16(g, 8), _mm_andnot_si128(low, r));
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

struct InterleaveSsse3 {
  __attribute__((target("ssse3"))) static void Store(uint8_t* out, __m128i b, __m128i g, __m128i r) {
    for (int j = 0; j < 3; ++j) {
      const __m128i chunk =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Mask128(j, 0)), _mm_shuffle_epi8(g, Mask128(j, 1))),
                       _mm_shuffle_epi8(r, Mask128(j, 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), chunk);
    }
  }
};

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Sixteen pixels from column x; greenMask marks the lanes that hold green samples.
template <int Colour, class Interleave>
__attribute__((always_inline)) inline void Block16(const Neighbourhood& n, int64_t x, __m128i greenMask) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i verticalLow, horizontalLow, upLow, downLow;
  const __m128i vertical = FloorMean(Load(n.up + x), Load(n.down + x), one, verticalLow);
  const __m128i horizontal = FloorMean(Load(n.mid + x - 1), Load(n.mid + x + 1), one, horizontalLow);
  const __m128i upPair = FloorMean(Load(n.up + x - 1), Load(n.up + x + 1), one, upLow);
  const __m128i downPair = FloorMean(Load(n.down + x - 1), Load(n.down + x + 1), one, downLow);
  const __m128i cross = FloorMean4(vertical, verticalLow, horizontal, horizontalLow, one);
  const __m128i diagonal = FloorMean4(upPair, upLow, downPair, downLow, one);
  const __m128i centre = Load(n.mid + x);
  const __m128i green = Select(greenMask, centre, cross);
  const __m128i colour = Select(greenMask, horizontal, centre);
  const __m128i other = Select(greenMask, vertical, diagonal);
  if constexpr (Colour == kBlue)
    Interleave::Store(n.out + 3 * x, colour, green, other);
  else
    Interleave::Store(n.out + 3 * x, other, green, colour);
}

template <int Colour, class Interleave>
inline void Blocks16(const Neighbourhood& n, int64_t last, int greenPhase) {
  // Lanes 1, 3, 5, ... hold green when the block starts on a column of the other parity.
  const __m128i oddLanes = _mm_set1_epi16(static_cast<int16_t>(0xFF00)), evenLanes = _mm_set1_epi16(0x00FF);
  int64_t x = 1;
  for (; x + 16 <= last; x += 16) Block16<Colour, Interleave>(n, x, ((x ^ greenPhase) & 1) ? oddLanes : evenLanes);
  if (x < last) {
    x = last - 16;
    Block16<Colour, Interleave>(n, x, ((x ^ greenPhase) & 1) ? oddLanes : evenLanes);
  }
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

KEL_AVX2 __m256i FloorMean256(__m256i a, __m256i b, __m256i one, __m256i& low) {
  low = _mm256_and_si256(_mm256_xor_si256(a, b), one);
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), low);
}

KEL_AVX2 __m256i FloorMean4x256(__m256i ab, __m256i abLow, __m256i cd, __m256i cdLow, __m256i one) {
  const __m256i roundDown =
      _mm256_andnot_si256(_mm256_and_si256(abLow, cdLow), _mm256_and_si256(_mm256_xor_si256(ab, cd), one));
  return _mm256_sub_epi8(_mm256_avg_epu8(ab, cd), roundDown);
}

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

template <int Colour>
KEL_AVX2 void Block32(const Neighbourhood& n, int64_t x, __m256i greenMask) {
  const __m256i one = _mm256_set1_epi8(1);
  __m256i verticalLow, horizontalLow, upLow, downLow;
  const __m256i vertical = FloorMean256(Load256(n.up + x), Load256(n.down + x), one, verticalLow);
  const __m256i horizontal = FloorMean256(Load256(n.mid + x - 1), Load256(n.mid + x + 1), one, horizontalLow);
  const __m256i upPair = FloorMean256(Load256(n.up + x - 1), Load256(n.up + x + 1), one, upLow);
  const __m256i downPair = FloorMean256(Load256(n.down + x - 1), Load256(n.down + x + 1), one, downLow);
  const __m256i cross = FloorMean4x256(vertical, verticalLow, horizontal, horizontalLow, one);
  const __m256i diagonal = FloorMean4x256(upPair, upLow, downPair, downLow, one);
  const __m256i centre = Load256(n.mid + x);
  const __m256i green = _mm256_blendv_epi8(cross, centre, greenMask);
  const __m256i colour = _mm256_blendv_epi8(centre, horizontal, greenMask);
  const __m256i other = _mm256_blendv_epi8(diagonal, vertical, greenMask);
  if constexpr (Colour == kBlue)
    StoreInterleaved256(n.out + 3 * x, colour, green, other);
  else
    StoreInterleaved256(n.out + 3 * x, other, green, colour);
}

template <int Colour>
__attribute__((target("avx2"))) void InteriorAvx2Rows(const Neighbourhood& n, int64_t last, int greenPhase) {
  const __m256i oddLanes = _mm256_set1_epi16(static_cast<int16_t>(0xFF00)), evenLanes = _mm256_set1_epi16(0x00FF);
  int64_t x = 1;
  for (; x + 32 <= last; x += 32) Block32<Colour>(n, x, ((x ^ greenPhase) & 1) ? oddLanes : evenLanes);
  if (x < last) {
    x = last - 32;
    Block32<Colour>(n, x, ((x ^ greenPhase) & 1) ? oddLanes : evenLanes);
  }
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
  for (int64_t y = fromRow; y < toRow; ++y) {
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
  // How long a helper watches for the next frame before it sleeps: while frames come back to back, long
  // enough to span the gap between two; at a camera's pace, when watching would only burn the processors
  // the helpers share with the rest of the system, hardly at all.
  static constexpr auto kWatch = std::chrono::nanoseconds(100'000);
  static constexpr auto kBriefWatch = std::chrono::nanoseconds(2'000);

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
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == bands &&
            callerSleeps_.load(std::memory_order_seq_cst))
          FutexWake(finished_);
      }
    }
  }

  void WaitFinished(uint32_t bands) {
    const auto until = Clock::now() + kWatch;
    for (int i = 1; finished_.load(std::memory_order_acquire) != bands; ++i) {
      Pause();
      if (i % 64 == 0) sched_yield();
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

// Each thread gets at least this many pixels: below it, handing a band over costs more than it saves.
constexpr int64_t kPixelsPerThread = int64_t{1} << 15;

void Demosaic(const TkelImage& source, const TkelImage& result, int64_t width, int64_t height, int pattern) {
  const InteriorFn interior = InteriorFor(gPath.load(std::memory_order_relaxed));
  const int64_t byWork = width * height / kPixelsPerThread;
  int threads = static_cast<int>(std::min<int64_t>(gThreads.load(std::memory_order_relaxed), byWork));
  if (threads > 1) threads = std::min({threads, AvailableThreads(), Workers().Threads()});
  if (threads <= 1) {
    DemosaicRows(source, result, width, height, pattern, 0, height, interior);
    return;
  }
  // A few bands per thread even out the threads that start late.
  const int bands = static_cast<int>(std::min<int64_t>(int64_t{threads} * 4, height));
  Workers().Run(bands, threads - 1, [&](int band) {
    DemosaicRows(source, result, width, height, pattern, height * band / bands, height * (band + 1) / bands, interior);
  });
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
      // Row padding included, as the rows stand in memory; row by row so that either may be top-down.
      const int64_t rows = Rows(*source);
      const bool stream = Result_ != source && static_cast<uint64_t>(rows) * source->LongWidth() >= kStreamingBytes;
      for (int64_t y = 0; y < rows; ++y)
        ComplementBytes(source->GetScanLine(y), Result_->GetScanLine(y), static_cast<size_t>(source->LongWidth()), stream);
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
