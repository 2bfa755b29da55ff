/*
 * Checks the run-length coders for BMP RLE8 and RLE4, PackBits, Targa, SGI and PCX in three ways:
 * it compares encoded Dib sections with hand-worked byte streams, decodes coded streams back into
 * fresh sections and compares the pixel bytes, and feeds decoders cut or damaged streams that must
 * end in a listed error code. Each coder is bound to a bitmap with SetImage before Compress or
 * Decompress is called. Each call reports, through its in/out processed argument, how many image
 * bytes it consumed or filled. The last test wraps coder output in minimal SGI, Targa and PCX
 * files and checks that PIL reads the same RGB.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "format_test_util.h"
#include "formats/kelBmpRLE.h"
#include "formats/kelRLECoders.h"
#include "platform/byteorder.h"
#include "outside_tools.h"

namespace {

using kel_test::Dib;
using Bytes = std::vector<uint8_t>;

// Codes the whole image, asking for `chunk` pixel bytes per call (0: everything at once).
Bytes CompressAll(TkelImageCompress& coder, const Dib& dib, int64_t chunk = 0) {
  // Compress takes in processed the number of image bytes to code and returns in it the number it
  // consumed, with data pointing at count coded bytes. The loop appends each piece and stops once
  // the consumed bytes reach dib.size(). With chunk 0, each call asks for everything still left,
  // so a coder that takes it all finishes in one pass.
  Bytes out;
  int64_t done = 0;
  const int64_t total = dib.size();
  while (done < total) {
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = chunk ? chunk : total - done;
    EXPECT_EQ(coder.Compress(data, count, processed), EC_OK);
    // A call that consumes nothing would keep the loop spinning forever, so it fails the test and
    // stops.
    if (processed <= 0) {
      ADD_FAILURE() << "no progress";
      break;
    }
    out.insert(out.end(), data, data + count);
    done += processed;
  }
  return out;
}

template <class Coder>
Bytes Code(const Dib& dib, int64_t chunk = 0) {
  // Each call builds a fresh coder, so no state from an earlier case carries into this one.
  Coder coder;
  coder.SetImage(dib.handle());
  return CompressAll(coder, dib, chunk);
}

// Every row byte that belongs to pixels, for comparing two sections of the same geometry.
bool SamePixels(const Dib& a, const Dib& b) {
  // This is the number of bytes that hold pixels in one row, rounded up to whole bytes. For
  // example, width 5 at 4 bits gives (20 + 7) / 8 = 3. The stride padding past these bytes is left
  // out of the comparison.
  const int64_t used = (int64_t{a.width()} * a.bitCount() + 7) / 8;
  for (int64_t y = 0; y < a.height(); ++y)
    if (std::memcmp(a.row(y), b.row(y), static_cast<size_t>(used)) != 0) return false;
  return true;
}

// Pixel generators: noise, long runs, runs of 3/4/5, alternating pairs.
uint8_t Content(int kind, std::mt19937& rng, int64_t y, int64_t i) {
  // Kind 1 gives runs of 300 equal bytes that shift with the row. Kind 2 gives runs whose length
  // cycles through 3, 4 and 5 every 40 bytes: i = 0..39 divides by 3 and i = 40..79 by 4. Kind 3
  // alternates 0x55 and 0xAA. Any other kind is 0x11, with a random byte about one time in three.
  // The generator is shared, so the noise depends on call order.
  switch (kind) {
    case 0: return static_cast<uint8_t>(rng());
    case 1: return static_cast<uint8_t>((i / 300 + y) * 17);
    case 2: return static_cast<uint8_t>((i / (3 + (i / 40) % 3)) * 29 + y);
    case 3: return static_cast<uint8_t>((i & 1) ? 0xAA : 0x55);
    default: return static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0x11);
  }
}

// ---- BMP RLE8 and RLE4 --------------------------------------------------------------------------------

TEST(BmpRle, EncoderBytesForTheKnownRows) {
  // A run is a count followed by a value. A 0 followed by a count above 2 opens an absolute run,
  // padded to an even byte count. 0 0 ends a row, and 0 1 ends the bitmap. For RLE4, counts are in
  // pixels and the value byte holds two nibbles that alternate.
  struct Case {
    const char* why;
    int bits;
    std::vector<Bytes> rows;  // bottom row first, pixel bytes
    int32_t width;
    Bytes expect;
  } cases[] = {
      {"300 equal pixels split in halves", 8, {Bytes(300, 7)}, 300, {150, 7, 150, 7, 0, 1}},
      {"600 equal pixels: 255 then the rest halved", 8, {Bytes(600, 7)}, 600, {255, 7, 172, 7, 173, 7, 0, 1}},
      {"a literal of 5 is padded; rows end with EOL, the last with EOB", 8, {{1, 2, 3, 4, 5}, {9, 9, 9, 9, 9}}, 5,
       {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 5, 9, 0, 1}},
      {"width 1 (a literal of one pixel) goes as a run", 8, {{42}}, 1, {1, 42, 0, 1}},
      {"width 2, equal", 8, {{42, 42}}, 2, {2, 42, 0, 1}},
      {"width 2, different", 8, {{42, 43}}, 2, {1, 42, 1, 43, 0, 1}},
      {"RLE4: a one-byte literal goes as a run of two pixels", 4, {{0x12, 0x33, 0x33, 0x33, 0x33}}, 10, {2, 0x12, 8, 0x33, 0, 1}},
      {"RLE4: a three-byte literal is padded", 4, {{0x12, 0x34, 0x56}}, 6, {0, 6, 0x12, 0x34, 0x56, 0, 0, 1}},
      {"RLE4 odd width: an even absolute run and the last pixel as a run of one", 4, {{0x12, 0x34, 0x50}}, 5,
       {0, 4, 0x12, 0x34, 1, 0x50, 0, 1}},
      {"RLE4 width 1", 4, {{0x70}}, 1, {1, 0x70, 0, 1}},
      {"RLE4 width 3: a run of two, then the last pixel", 4, {{0x12, 0x30}}, 3, {2, 0x12, 1, 0x30, 0, 1}},
      {"RLE4 odd-width run covering the last byte counts an odd number of pixels", 4, {{0x77, 0x77, 0x77, 0x77, 0x77}}, 9, {9, 0x77, 0, 1}},
  };
  // A run holds at most 255 pixels. So 600 equal pixels go out as 255 first, and the 345 left are
  // split 172 + 173, the same way 300 is split 150 + 150.
  for (const auto& c : cases) {
    Dib dib(c.width, static_cast<int32_t>(c.rows.size()), c.bits);
    for (size_t y = 0; y < c.rows.size(); ++y) std::memcpy(dib.row(static_cast<int64_t>(y)), c.rows[y].data(), c.rows[y].size());
    // The bits field picks the coder, and the whole section is coded in a single Compress call.
    const Bytes got = c.bits == 8 ? Code<TkelImageRLE8>(dib) : Code<TkelImageRLE4>(dib);
    EXPECT_EQ(got, c.expect) << c.why;
  }
}

template <class Coder>
void ExpectRoundTrip(const Dib& dib, const char* what) {
  // The whole section is coded in one call and decoded in one call with the full stream.
  const Bytes coded = Code<Coder>(dib);
  // Absolute runs never carry the counts 1 or 2, which would read as escapes.
  Dib back(dib.width(), dib.height(), dib.bitCount());
  // Filling with 0xEE marks the bytes the decoder never writes, so a skipped pixel makes
  // SamePixels fail.
  std::memset(back.bits(), 0xEE, static_cast<size_t>(back.size()));
  Coder decoder;
  decoder.SetImage(back.handle());
  int64_t size = static_cast<int64_t>(coded.size()), processed = 0;
  // ASSERT_* here returns only from this helper, and the calling loop goes on to its next case.
  ASSERT_EQ(decoder.Decompress(coded.data(), size, processed), EC_OK) << what;
  ASSERT_TRUE(SamePixels(dib, back)) << what << " " << dib.width() << "x" << dib.height();
}

TEST(BmpRle, EveryWidthAndContentRoundTrips) {
  // The fixed seed means a failure repeats with the same pixels.
  std::mt19937 rng(99);
  // The widths sit around the 255-pixel run limit and its multiples. Both odd and even widths are
  // included for RLE4 nibble pairs, and widths 1 and 2 are included because they code differently.
  for (int32_t width : {1, 2, 3, 4, 5, 7, 8, 9, 255, 256, 257, 300, 509, 510, 600, 2047, 2048}) {
    for (int kind = 0; kind < 5; ++kind) {
      Dib d8(width, 3, 8);
      d8.Fill([&](int64_t y, int64_t i) { return Content(kind, rng, y, i); });
      ExpectRoundTrip<TkelImageRLE8>(d8, "RLE8");
      Dib d4(width, 3, 4);
      d4.Fill([&](int64_t y, int64_t i) { return Content(kind, rng, y, i); });
      ExpectRoundTrip<TkelImageRLE4>(d4, "RLE4");
    }
  }
}

// Streams from other writers: odd counts, deltas, early end; and malformed ones that must stay inside the
// row, the image and the coded bytes.
TEST(BmpRle, DecoderPlacesNibblesExactlyAndNeverLeavesItsBounds) {
  // Only the listed bytes of each row are checked. Since the section starts as 0xEE, an expected 0
  // where the stream writes nothing shows that the decoder zeroes those pixels.
  struct Case {
    const char* why;
    int bits;
    int32_t width, height;
    Bytes stream;
    TkelErrorCode result;
    std::vector<Bytes> rows;  // expected pixel bytes, bottom row first
  } cases[] = {
      {"RLE4 odd run and odd absolute run", 4, 6, 1, {3, 0x12, 0, 3, 0x34, 0x50, 0, 1}, EC_OK, {{0x12, 0x13, 0x45}}},
      {"RLE4 delta to an odd column", 4, 6, 2, {0, 2, 3, 1, 2, 0x9A, 0, 1}, EC_OK, {{0, 0, 0}, {0, 0x09, 0xA0}}},
      {"RLE8 delta then pixels", 8, 4, 2, {0, 2, 1, 1, 2, 5, 0, 1}, EC_OK, {{0, 0, 0, 0}, {0, 5, 5, 0}}},
      {"end of bitmap early leaves the other rows 0", 8, 2, 3, {2, 1, 0, 1}, EC_OK, {{1, 1}, {0, 0}, {0, 0}}},
      {"a run past the row end is clipped", 8, 3, 2, {9, 4, 0, 0, 1, 5, 0, 1}, EC_OK, {{4, 4, 4}, {5, 0, 0}}},
      {"an absolute run past the row end is clipped", 8, 2, 1, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}, EC_OK, {{1, 2}}},
      {"a delta past the last row ends decoding", 8, 2, 2, {2, 3, 0, 2, 0, 200, 2, 4}, EC_OK, {{3, 3}, {0, 0}}},
      {"EOLs past the last row end decoding", 8, 1, 1, {1, 6, 0, 0, 0, 0, 0, 0, 1, 7}, EC_OK, {{6}}},
      {"a stream without its final escape after the last pixel", 8, 2, 1, {2, 8}, EC_OK, {{8, 8}}},
      {"data ending inside an absolute run", 8, 4, 1, {0, 4, 1, 2}, EC_ENDOFDATA, {{1, 2, 0, 0}}},
      {"data ending inside an item", 8, 4, 2, {4, 1, 0}, EC_ENDOFDATA, {{1, 1, 1, 1}, {0, 0, 0, 0}}},
      {"data ending inside a delta", 8, 4, 2, {0, 2, 1}, EC_ENDOFDATA, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  // In the first case, RLE4 {3, 0x12, ...} is a run of 3 pixels, 1 2 1, followed by an absolute
  // run of 3 pixels, 3 4 5, giving 0x12 0x13 0x45. In the delta case, 0 2 3 1 moves 3 columns
  // right and 1 row up, so the run of 2 of 0x9A puts 9 in the low nibble of byte 1 and A in the
  // high nibble of byte 2.
  for (const auto& c : cases) {
    Dib dib(c.width, c.height, c.bits);
    std::memset(dib.bits(), 0xEE, static_cast<size_t>(dib.size()));
    // One base pointer lets the same code drive both the RLE8 and the RLE4 decoder.
    std::unique_ptr<TkelImageCompress> coder;
    if (c.bits == 8) {
      coder = std::make_unique<TkelImageRLE8>();
    } else {
      coder = std::make_unique<TkelImageRLE4>();
    }
    coder->SetImage(dib.handle());
    // An exact-size copy, so that any read past the coded bytes shows under the address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.stream.size()]);
    std::memcpy(exact.get(), c.stream.data(), c.stream.size());
    // size goes in as the number of coded bytes and comes back as the number left unread.
    // processed comes back as the number of image bytes filled.
    int64_t size = static_cast<int64_t>(c.stream.size()), processed = 0;
    EXPECT_EQ(coder->Decompress(exact.get(), size, processed), c.result) << c.why;
    for (int y = 0; y < c.height; ++y)
      EXPECT_EQ(Bytes(dib.row(y), dib.row(y) + c.rows[y].size()), c.rows[y]) << c.why << ", row " << y;
  }
}

TEST(BmpRle, TruncatedAndFlippedStreamsStayInBounds) {
  std::mt19937 rng(5);
  for (int bits : {4, 8}) {
    // Width 37 is odd, so RLE4 rows end on a half byte. The Content kind changes along each row
    // and from row to row.
    Dib dib(37, 5, bits);
    dib.Fill([&](int64_t y, int64_t i) { return Content(static_cast<int>((y + i) % 5), rng, y, i); });
    const Bytes coded = bits == 8 ? Code<TkelImageRLE8>(dib) : Code<TkelImageRLE4>(dib);
    // Every prefix of the stream, from empty to whole, is tried once intact and twice with one
    // byte overwritten by a random value, which may happen to equal the old one.
    for (size_t cut = 0; cut <= coded.size(); ++cut) {
      for (int flip = 0; flip < 3; ++flip) {
        Bytes damaged(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut));
        if (flip && !damaged.empty()) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
        // The stream is copied to an exact-size heap block so that any read past its end reaches
        // the sanitizer. An empty stream copies nothing.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[damaged.size()]);
        if (!damaged.empty()) std::memcpy(exact.get(), damaged.data(), damaged.size());
        Dib out(37, 5, bits);
        std::unique_ptr<TkelImageCompress> coder;
        if (bits == 8) {
          coder = std::make_unique<TkelImageRLE8>();
        } else {
          coder = std::make_unique<TkelImageRLE4>();
        }
        coder->SetImage(out.handle());
        int64_t size = static_cast<int64_t>(damaged.size()), processed = 0;
        const TkelErrorCode e = coder->Decompress(exact.get(), size, processed);
        // Damage may change pixels, but the decoder has to finish with one of these two codes.
        EXPECT_TRUE(e == EC_OK || e == EC_ENDOFDATA);
        // A cut stream either says so or lacked nothing but its closing bytes.
        if (!flip && e == EC_OK) {
          EXPECT_TRUE(SamePixels(dib, out)) << "cut at " << cut << " of " << coded.size();
        }
      }
    }
  }
}

// An unbound coder reports zero size and zero width. Its Compress returns no bytes and consumes
// nothing. count and processed start at -1 and 100 so the test can see that both get overwritten.
TEST(BmpRle, NothingBoundCodesNothing) {
  TkelImageRLE8 coder;
  coder.SetImage(nullptr);
  EXPECT_EQ(coder.ImageSize(), 0);
  EXPECT_EQ(coder.Width(), 0);
  const uint8_t* data = nullptr;
  int64_t count = -1, processed = 100;
  EXPECT_EQ(coder.Compress(data, count, processed), EC_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(processed, 0);
}

// ---- PackBits ----------------------------------------------------------------------------------------

TEST(PackBits, KnownRowsAndColourOrder) {
  {
    Dib dib(130, 1, 8);
    std::memset(dib.row(0), 0x42, 130);
    // A PackBits header n from 0x81 to 0xFF repeats the next byte 257 - n times. So 0xC0 gives 65
    // copies, and two such runs make 130.
    EXPECT_EQ(Code<TkelImagePackBits>(dib), (Bytes{0xC0, 0x42, 0xC0, 0x42}));
  }
  {
    Dib dib(3, 1, 8);
    const uint8_t row[3] = {1, 2, 3};
    std::memcpy(dib.row(0), row, 3);
    // Header 0x02 copies the next 3 bytes as they are.
    EXPECT_EQ(Code<TkelImagePackBits>(dib), (Bytes{0x02, 1, 2, 3}));
  }
  {
    // Blue, green, red in memory; red first in the code; the bitmap stays as it was.
    Dib dib(1, 1, 24);
    const uint8_t bgr[3] = {0x0B, 0x0C, 0x0D};
    std::memcpy(dib.row(0), bgr, 3);
    // The coder reorders channels into its own output, and the check below shows the source row is
    // left untouched.
    EXPECT_EQ(Code<TkelImagePackBits>(dib), (Bytes{0x02, 0x0D, 0x0C, 0x0B}));
    EXPECT_EQ(Bytes(dib.row(0), dib.row(0) + 3), (Bytes{0x0B, 0x0C, 0x0D}));
  }
}

TEST(PackBits, StripsOfSixteenRowsRoundTripAtEveryDepth) {
  std::mt19937 rng(3);
  for (int bits : {1, 4, 8, 16, 24, 32}) {
    for (int32_t width : {1, 3, 17, 131}) {
      for (int kind = 0; kind < 5; ++kind) {
        // With 37 rows coded at 16 rows per call, the strips hold 16, 16 and 5 rows.
        Dib dib(width, 37, bits);
        dib.Fill([&](int64_t y, int64_t i) { return Content(kind, rng, y, i); });
        TkelImagePackBits coder;
        coder.SetImage(dib.handle());
        std::vector<Bytes> strips;
        for (int64_t done = 0; done < dib.size();) {
          const uint8_t* data = nullptr;
          // processed asks for 16 rows, measured by the stride, and comes back with what this call
          // consumed.
          int64_t count = 0, processed = 16 * dib.stride();
          ASSERT_EQ(coder.Compress(data, count, processed), EC_OK);
          ASSERT_GT(processed, 0);
          strips.emplace_back(data, data + count);
          done += processed;
        }
        ASSERT_EQ(strips.size(), 3u);  // 16 + 16 + 5 rows
        Dib back(width, 37, bits);
        TkelImagePackBits decoder;
        decoder.SetImage(back.handle());
        // The strips are decoded in order by a single decoder, and its processed values must add
        // up to every byte of the section.
        int64_t filled = 0;
        for (const Bytes& s : strips) {
          int64_t size = static_cast<int64_t>(s.size()), processed = 0;
          ASSERT_EQ(decoder.Decompress(s.data(), size, processed), EC_OK);
          filled += processed;
        }
        EXPECT_EQ(filled, dib.size());
        ASSERT_TRUE(SamePixels(dib, back)) << bits << " bits, width " << width << ", content " << kind;
      }
    }
  }
}

TEST(PackBits, DecoderStopsAtTheImageEndAndAtTheDataEnd) {
  Dib dib(4, 1, 8);
  const uint8_t overrun[] = {0xFD, 7, 0x02, 1, 2, 3};  // 4 sevens fill the image; the literal has nowhere to go
  TkelImagePackBits d;
  d.SetImage(dib.handle());
  int64_t size = sizeof overrun, processed = 0;
  // Bytes that have nowhere to go end in EC_DECOMPRESSERROR, but the four sevens have already been
  // written by then.
  EXPECT_EQ(d.Decompress(overrun, size, processed), EC_DECOMPRESSERROR);
  EXPECT_EQ(Bytes(dib.row(0), dib.row(0) + 4), (Bytes{7, 7, 7, 7}));

  Dib dib2(4, 1, 8);
  const uint8_t cut[] = {0x03, 1, 2};  // a literal of 4 with only 2 bytes
  TkelImagePackBits d2;
  d2.SetImage(dib2.handle());
  std::unique_ptr<uint8_t[]> exact(new uint8_t[3]);
  std::memcpy(exact.get(), cut, 3);
  size = 3;
  // A literal cut short is not an error here, and processed reports only the two bytes that
  // arrived.
  EXPECT_EQ(d2.Decompress(exact.get(), size, processed), EC_OK);
  EXPECT_EQ(processed, 2);
}

// ---- Targa ---------------------------------------------------------------------------------------------

TEST(TargaRle, KnownPackets) {
  {
    Dib dib(7, 1, 24);
    for (int x = 0; x < 5; ++x) std::memcpy(dib.row(0) + 3 * x, "\x01\x02\x03", 3);
    std::memcpy(dib.row(0) + 15, "\x04\x05\x06\x07\x08\x09", 6);
    // Five equal pixels come first, then two different ones. 0x84 has the high bit set and so is a
    // run packet of 4 + 1 pixels, and 0x01 is a raw packet of 2.
    EXPECT_EQ(Code<TkelImageTargaRLE>(dib), (Bytes{0x84, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9}));
  }
  {
    // 8-bit rows need four equal bytes for a run; 16-bit rows take runs of two pixels.
    Dib dib(7, 1, 8);
    std::memcpy(dib.row(0), "\x05\x05\x05\x01\x09\x09\x09", 7);
    // Groups of three fives and three nines are too short for an 8-bit run, so all seven pixels go
    // out as one raw packet, 0x06. For 16 bits, 0x81 is a run of two pixels.
    EXPECT_EQ(Code<TkelImageTargaRLE>(dib), (Bytes{0x06, 5, 5, 5, 1, 9, 9, 9}));
    Dib dib16(4, 1, 16);
    std::memcpy(dib16.row(0), "\x11\x22\x11\x22\x33\x44\x33\x44", 8);
    EXPECT_EQ(Code<TkelImageTargaRLE>(dib16), (Bytes{0x81, 0x11, 0x22, 0x81, 0x33, 0x44}));
  }
  {
    // Width-1 rows: one raw packet each, top row first by default.
    Dib dib(1, 2, 24);
    std::memcpy(dib.row(0), "\x01\x02\x03", 3);
    std::memcpy(dib.row(1), "\x04\x05\x06", 3);
    // Asking for one stride per call codes one row at a time, and row 1 comes out before row 0.
    EXPECT_EQ(Code<TkelImageTargaRLE>(dib, dib.stride()), (Bytes{0x00, 4, 5, 6, 0x00, 1, 2, 3}));
  }
}

TEST(TargaRle, RoundTripsBothRowOrdersThroughSmallFeeds) {
  std::mt19937 rng(11);
  for (int bits : {8, 16, 24, 32}) {
    for (bool bottomUp : {false, true}) {
      for (int kind = 0; kind < 5; ++kind) {
        Dib dib(133, 9, bits);
        dib.Fill([&](int64_t y, int64_t i) { return Content(kind, rng, y, i); });
        TkelImageTargaRLE coder;
        coder.SetImage(dib.handle());
        // Coder and decoder are given the same row order, which is all the round trip needs.
        coder.SetBottomUp(bottomUp);
        const Bytes coded = CompressAll(coder, dib, dib.stride());
        // Feed the decoder small slices as the Targa reader refills its buffer: it leaves cut packets
        // for the next call.
        Dib back(133, 9, bits);
        TkelImageTargaRLE decoder;
        decoder.SetImage(back.handle());
        decoder.SetBottomUp(bottomUp);
        size_t pos = 0;
        int64_t filled = 0;
        // Each call gets at most 700 bytes. size comes back as the number of bytes left unread, so
        // pos advances only past what was used, and a cut packet is offered again, with more
        // bytes, on the next call.
        while (filled < back.size()) {
          const size_t avail = std::min<size_t>(coded.size() - pos, 700);
          int64_t size = static_cast<int64_t>(avail), processed = 0;
          ASSERT_EQ(decoder.Decompress(coded.data() + pos, size, processed), EC_OK);
          pos += avail - static_cast<size_t>(size);
          filled += processed;
        }
        // By the time the image is full, every coded byte has been used.
        EXPECT_EQ(pos, coded.size());
        ASSERT_TRUE(SamePixels(dib, back)) << bits << " bits, bottom-up " << bottomUp << ", content " << kind;
      }
    }
  }
}

TEST(TargaRle, DecoderThatCanDecodeNothingSaysSo) {
  Dib dib(2, 2, 32);
  TkelImageTargaRLE d;
  d.SetImage(dib.handle());
  const uint8_t cut[] = {0x7F, 1, 2, 3};  // a raw packet of 128 pixels with one
  int64_t size = sizeof cut, processed = 0;
  // The only packet cannot be completed from these four bytes, so nothing is decoded and size
  // stays at 4.
  EXPECT_EQ(d.Decompress(cut, size, processed), EC_ENDOFDATA);
  EXPECT_EQ(size, 4);
  // Pixels beyond the last row are dropped.
  const uint8_t many[] = {0xFF, 9, 9, 9, 9};
  size = sizeof many;
  // 0xFF is a run of 128 pixels, far more than the 4 pixels of a 2x2 image. Those 4 are written,
  // the rest are dropped, and all five bytes count as used.
  EXPECT_EQ(d.Decompress(many, size, processed), EC_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(processed, dib.size());
}

// ---- SGI -----------------------------------------------------------------------------------------------

TEST(SgiRle, ChannelRowsInOrderEachEndingWithZero) {
  Dib dib(4, 2, 24);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // Blue and red change only with the row, and green changes only with the column.
      dib.row(y)[3 * x] = static_cast<uint8_t>(0xB0 + y);      // blue
      dib.row(y)[3 * x + 1] = static_cast<uint8_t>(0x60 + x);  // green
      dib.row(y)[3 * x + 2] = static_cast<uint8_t>(0xA0 + y);  // red
    }
  TkelImageSGIRLE coder;
  coder.SetImage(dib.handle());
  std::vector<Bytes> rows;
  // Six calls cover three channels times two rows, each call asking for one row's width in pixels.
  for (int i = 0; i < 6; ++i) {
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = dib.width();
    ASSERT_EQ(coder.Compress(data, count, processed), EC_OK);
    EXPECT_EQ(processed, 4);
    rows.emplace_back(data, data + count);
  }
  // The rows come out red first, then green, then blue, each bottom row first. A count of 4
  // followed by a byte is a run of four. 0x84 copies four bytes as they are. A 0 ends every row.
  const std::vector<Bytes> expect = {{4, 0xA0, 0}, {4, 0xA1, 0}, {0x84, 0x60, 0x61, 0x62, 0x63, 0},
                                     {0x84, 0x60, 0x61, 0x62, 0x63, 0}, {4, 0xB0, 0}, {4, 0xB1, 0}};
  EXPECT_EQ(rows, expect);
}

TEST(SgiRle, RoundTripsAndStopsAtTheRowWidth) {
  std::mt19937 rng(17);
  for (int bits : {8, 24, 32}) {
    for (int kind = 0; kind < 5; ++kind) {
      Dib dib(300, 4, bits);
      dib.Fill([&](int64_t y, int64_t i) { return Content(kind, rng, y, i); });
      TkelImageSGIRLE coder, decoder;
      coder.SetImage(dib.handle());
      Dib back(300, 4, bits);
      decoder.SetImage(back.handle());
      // An 8-bit section is one channel. Other depths take one call per channel row, for example 4
      // rows times 3 channels = 12 calls for 24 bits.
      const int calls = dib.height() * (bits / 8 == 1 ? 1 : bits / 8);
      for (int i = 0; i < calls; ++i) {
        const uint8_t* data = nullptr;
        int64_t count = 0, processed = dib.width();
        ASSERT_EQ(coder.Compress(data, count, processed), EC_OK);
        Bytes row(data, data + count);
        int64_t size = count;
        // Each coded row goes straight into the decoder, in the order it came out.
        ASSERT_EQ(decoder.Decompress(row.data(), size, processed), EC_OK);
      }
      ASSERT_TRUE(SamePixels(dib, back)) << bits << " bits, content " << kind;
    }
  }
  // More pixels than the row holds: the excess is dropped.
  Dib small(2, 1, 8);
  TkelImageSGIRLE d;
  d.SetImage(small.handle());
  const uint8_t overlong[] = {0x7F, 5};
  int64_t size = 2, processed = 0;
  EXPECT_EQ(d.Decompress(overlong, size, processed), EC_OK);
  // 0x7F is a run of 127 fives into a row only 2 pixels wide. Only two pixels are written, and the
  // rest of the 4-byte stride stays 0.
  EXPECT_EQ(Bytes(small.row(0), small.row(0) + 4), (Bytes{5, 5, 0, 0}));
  EXPECT_EQ(d.Decompress(overlong, size, processed), EC_DECOMPRESSERROR);  // no rows left
}

// ---- PCX -----------------------------------------------------------------------------------------------

TEST(PcxRle, KnownLines) {
  {
    Dib dib(1, 1, 8);
    dib.row(0)[0] = 0xC5;
    TkelImagePCXRLE c;
    c.SetImage(dib.handle());
    c.SetBytesPerLine(1);
    // A single byte with its top two bits set would read as a count, so it goes out as a run of
    // one, 0xC1 0xC5.
    EXPECT_EQ(CompressAll(c, dib), (Bytes{0xC1, 0xC5}));
  }
  {
    Dib dib(100, 1, 8);
    std::memset(dib.row(0), 7, 100);
    // 0xF2 is 0xC0 plus 50, so the 100 equal bytes are coded as two runs of 50. Two equal bytes
    // give the run 0xC2.
    EXPECT_EQ(Code<TkelImagePCXRLE>(dib), (Bytes{0xF2, 7, 0xF2, 7}));
    Dib two(2, 1, 8);
    std::memset(two.row(0), 9, 2);
    EXPECT_EQ(Code<TkelImagePCXRLE>(two), (Bytes{0xC2, 9}));
  }
  {
    // A 24-bit row is coded as its red line, green line and blue line.
    Dib dib(2, 1, 24);
    std::memcpy(dib.row(0), "\x01\x02\x03\x04\x05\x06", 6);
    // Red bytes 3 and 6 come first, then green 2 5, then blue 1 4. Each line is raw because none
    // of its bytes reaches 0xC0.
    EXPECT_EQ(Code<TkelImagePCXRLE>(dib), (Bytes{3, 6, 2, 5, 1, 4}));
  }
  {
    // A 4-bit row: plane k holds bit k of every pixel, eight pixels a byte.
    Dib dib(3, 1, 4);
    dib.row(0)[0] = 0x1F;  // pixels 1, 15, 2
    dib.row(0)[1] = 0x20;
    TkelImagePCXRLE c;
    c.SetImage(dib.handle());
    c.SetBytesPerLine(1);
    // Plane 0 holds bits 1, 1, 0 of the three pixels, most significant bit first, which makes 0xC0
    // and needs the 0xC1 escape. Planes 1 to 3 give 0x60, 0x40 and 0x40.
    EXPECT_EQ(CompressAll(c, dib), (Bytes{0xC1, 0xC0, 0x60, 0x40, 0x40}));
  }
}

TEST(PcxRle, RoundTripsWithTheWritersLineLengthsAndTheDefaultOne) {
  std::mt19937 rng(23);
  for (int bits : {1, 4, 8, 24}) {
    for (int32_t width : {1, 5, 8, 101}) {
      for (bool defaultLine : {false, true}) {
        // Planar depths take one bit per pixel, rounded up to whole bytes. 8-bit lines are rounded
        // up to even, so width 101 gives 102. 24-bit lines take one byte per pixel for each
        // channel.
        const int64_t line = bits == 1 || bits == 4 ? (width + 7) / 8 : bits == 8 ? (width + 1) / 2 * 2 : width;
        Dib dib(width, 6, bits);
        dib.Fill([&](int64_t y, int64_t i) { return Content(static_cast<int>((y + i) % 5), rng, y, i); });
        TkelImagePCXRLE coder;
        coder.SetImage(dib.handle());
        if (!defaultLine) coder.SetBytesPerLine(line);
        const Bytes coded = CompressAll(coder, dib);
        Dib back(width, 6, bits);
        TkelImagePCXRLE decoder;
        decoder.SetImage(back.handle());
        if (!defaultLine) decoder.SetBytesPerLine(line);
        int64_t size = static_cast<int64_t>(coded.size()), processed = 0;
        ASSERT_EQ(decoder.Decompress(coded.data(), size, processed), EC_OK);
        // The decoder must use the whole stream and fill every byte of the section.
        EXPECT_EQ(size, 0);
        EXPECT_EQ(processed, dib.size());
        ASSERT_TRUE(SamePixels(dib, back)) << bits << " bits, width " << width << ", default line " << defaultLine;
      }
    }
  }
}

// ---- independent decoders ------------------------------------------------------------------------------

// The coders' output wrapped in the smallest valid file of each format and read by PIL.
TEST(RleCoders, OutputReadsInAnIndependentDecoder) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  kel_test::TempDir dir;
  std::mt19937 rng(31);
  Dib dib(45, 7, 24);
  dib.Fill([&](int64_t y, int64_t i) { return Content(static_cast<int>(y % 5), rng, y, i); });
  const Bytes expect = dib.Rgb();

  {
    // SGI: 512-byte header, offset and length tables, the coded channel rows.
    const int n = dib.height() * 3;
    // The file holds the header and then both tables: n offsets, then n lengths, each 4 bytes.
    Bytes file(512 + 8 * n, 0);
    // The header fields are magic 474, storage 1 for run-length, one byte per channel, dimension
    // 3, width, height, 3 channels and a maximum value of 255, all big-endian.
    StoreBE16(file.data(), 474);
    file[2] = 1;
    file[3] = 1;
    StoreBE16(file.data() + 4, 3);
    StoreBE16(file.data() + 6, static_cast<uint16_t>(dib.width()));
    StoreBE16(file.data() + 8, static_cast<uint16_t>(dib.height()));
    StoreBE16(file.data() + 10, 3);
    StoreBE32(file.data() + 16, 255);
    TkelImageSGIRLE coder;
    coder.SetImage(dib.handle());
    for (int i = 0; i < n; ++i) {
      const uint8_t* data = nullptr;
      int64_t count = 0, processed = dib.width();
      ASSERT_EQ(coder.Compress(data, count, processed), EC_OK);
      // Each row's offset is the file size just before that row's bytes are appended.
      StoreBE32(file.data() + 512 + 4 * i, static_cast<uint32_t>(file.size()));
      StoreBE32(file.data() + 512 + 4 * n + 4 * i, static_cast<uint32_t>(count));
      file.insert(file.end(), data, data + count);
    }
    kel_test::WriteFileBytes(dir / "x.sgi", file);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(kel_test::PilRgb(dir / "x.sgi", rgb, w, h));
    EXPECT_EQ(rgb, expect) << "SGI";
  }
  {
    // Targa type 10, bottom-left origin, rows bottom first.
    Bytes file(18, 0);
    // Type 10 is run-length true colour. Width and height go at offsets 12 and 14, 24 bits per
    // pixel at 16, and descriptor 0 marks a bottom-left origin.
    file[2] = 10;
    StoreLE16(file.data() + 12, static_cast<uint16_t>(dib.width()));
    StoreLE16(file.data() + 14, static_cast<uint16_t>(dib.height()));
    file[16] = 24;
    TkelImageTargaRLE coder;
    coder.SetImage(dib.handle());
    coder.SetBottomUp(false);
    const Bytes coded = CompressAll(coder, dib, dib.stride());
    file.insert(file.end(), coded.begin(), coded.end());
    kel_test::WriteFileBytes(dir / "x.tga", file);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(kel_test::PilRgb(dir / "x.tga", rgb, w, h));
    EXPECT_EQ(rgb, expect) << "Targa";
  }
  {
    // PCX version 5, three planes of 8 bits, top row first.
    Bytes file(128, 0);
    // The header fields are marker 10, version 5, encoding 1 and 8 bits per plane. The x and y
    // maxima are last indices, so they are the size minus one. Byte 65 holds the plane count.
    file[0] = 10;
    file[1] = 5;
    file[2] = 1;
    file[3] = 8;
    StoreLE16(file.data() + 8, static_cast<uint16_t>(dib.width() - 1));
    StoreLE16(file.data() + 10, static_cast<uint16_t>(dib.height() - 1));
    file[65] = 3;
    StoreLE16(file.data() + 66, static_cast<uint16_t>(dib.width() + 1));  // an even line length
    TkelImagePCXRLE coder;
    coder.SetImage(dib.handle());
    // The coder's line length must match the header, so the 45 pixels leave one pad byte in each
    // line.
    coder.SetBytesPerLine(dib.width() + 1);
    const Bytes coded = CompressAll(coder, dib);
    file.insert(file.end(), coded.begin(), coded.end());
    kel_test::WriteFileBytes(dir / "x.pcx", file);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(kel_test::PilRgb(dir / "x.pcx", rgb, w, h));
    EXPECT_EQ(rgb, expect) << "PCX";
  }
}

}  // namespace
