#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format_test_util.h"
#include "formats/kelFileStream.h"
#include "image/kelImageTypeDef.h"
#include "platform/streams.h"

namespace {

std::vector<uint8_t> Contents(TMemoryStream& s) { return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()); }

// A disk that fills up: it takes at most Limit bytes in all.
class FillingStream : public TMemoryStream {
 public:
  explicit FillingStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(limit_ - taken_, 0, count);
    taken_ += n;
    return TMemoryStream::Write(buffer, n);
  }

 private:
  int64_t limit_;
  int64_t taken_ = 0;
};

// Random reads, writes, seeks and flushes through a small window against a plain byte vector: every read
// and the final contents must agree, whatever the window boundaries and direct transfers do.
TEST(BufferStream, AgreesWithAPlainByteModelUnderRandomOperations) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    TMemoryStream source;
    TkelBufferStream bs;
    bs.SetBufferSize(64);
    bs.SetSource(&source);
    std::vector<uint8_t> model;
    int64_t pos = 0;
    for (int op = 0; op < 400; ++op) {
      const int kind = static_cast<int>(rng() % 10);
      const int64_t len = (rng() % 8 == 0) ? 65 + rng() % 200 : rng() % 40;  // some bypass the window
      if (kind < 4) {
        std::vector<uint8_t> data(static_cast<size_t>(len));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(bs.Write(data.data(), len), len);
        if (static_cast<int64_t>(model.size()) < pos + len) model.resize(static_cast<size_t>(pos + len));
        std::copy(data.begin(), data.end(), model.begin() + pos);
        pos += len;
      } else if (kind < 7) {
        std::vector<uint8_t> got(static_cast<size_t>(len) + 1);
        const int64_t n = bs.Read(got.data(), len);
        const int64_t expect = std::clamp<int64_t>(static_cast<int64_t>(model.size()) - pos, 0, len);
        ASSERT_EQ(n, expect) << "seed " << seed << " op " << op;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model.begin() + pos)) << "seed " << seed << " op " << op;
        pos += n;
      } else if (kind < 9) {
        pos = static_cast<int64_t>(rng() % (model.size() + 20));
        bs.Seek(pos);
      } else {
        bs.Flush();
      }
      ASSERT_EQ(bs.Position(), pos);
      ASSERT_EQ(bs.Size(), static_cast<int64_t>(model.size()));
    }
    bs.Flush();
    // Seeks past the end followed by writes leave zero gaps in both.
    ASSERT_EQ(Contents(source), model) << "seed " << seed;
  }
}

// A stream over a file just made keeps its position and size itself: under random writes, reads, seeks
// from every origin and size changes it must answer as a stream that asks the system every time.
TEST(BufferStream, ANewFileStreamKeepsPositionAndSizeAsTheSystemSaysThem) {
  kel_test::TempDir dir;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    const std::string a = dir / ("kept" + std::to_string(seed)), b = dir / ("asked" + std::to_string(seed));
    auto kept = std::make_unique<TFileStream>(a);
    kept->AdoptNewFile(::open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    TFileStream asked(::open(b.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666), b);
    for (int op = 0; op < 300; ++op) {
      const int kind = static_cast<int>(rng() % 6);
      const int64_t n = rng() % 300;
      if (kind == 0) {
        std::vector<uint8_t> data(static_cast<size_t>(n), static_cast<uint8_t>(op));
        ASSERT_EQ(kept->Write(data.data(), n), asked.Write(data.data(), n));
      } else if (kind == 1) {
        std::vector<uint8_t> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
        ASSERT_EQ(kept->Read(x.data(), n), asked.Read(y.data(), n));
        ASSERT_EQ(x, y);
      } else if (kind == 2) {
        const auto origin = static_cast<TSeekOrigin>(rng() % 3);
        const int64_t offset = origin == soBeginning ? n : n - 150;
        ASSERT_EQ(kept->Seek(offset, origin), asked.Seek(offset, origin)) << "seed " << seed << " op " << op;
      } else if (kind == 3) {
        kept->SetSize(n);
        asked.SetSize(n);
      } else {
        ASSERT_EQ(kept->Position(), asked.Position()) << "seed " << seed << " op " << op;
      }
      ASSERT_EQ(kept->Size(), asked.Size()) << "seed " << seed << " op " << op;
    }
    kept.reset();
    ASSERT_EQ(kel_test::ReadFileBytes(a), kel_test::ReadFileBytes(b));
  }
}

// The BMP writer patches bfSize inside the window and flushes without going back to the end: a flush
// must write everything pending, not only what lies before the position.
TEST(BufferStream, FlushWritesTheWholeWindowWhereverThePositionStands) {
  const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t four[4] = {0xA, 0xB, 0xC, 0xD};
  for (bool returnToEnd : {true, false}) {
    TMemoryStream source;
    TkelBufferStream bs;
    bs.SetSource(&source);
    bs.Write(ten, 10);
    bs.Seek(2);
    bs.Write(four, 4);
    if (returnToEnd) bs.Seek(10);
    bs.Flush();
    const std::vector<uint8_t> expect = {0, 1, 0xA, 0xB, 0xC, 0xD, 6, 7, 8, 9};
    EXPECT_EQ(Contents(source), expect) << "returned to the end: " << returnToEnd;
  }
}

TEST(BufferStream, ADiskThatTakesLessRaisesTheWriteErrorOnFlushAndOnDirectWrites) {
  std::vector<uint8_t> data(100000, 0x5A);
  for (int64_t count : {int64_t{1000}, int64_t{100000}}) {  // through the window, and straight to the source
    FillingStream disk(500);
    TkelBufferStream bs;
    bs.SetSource(&disk);
    try {
      bs.Write(data.data(), count);
      bs.Flush();
      FAIL() << "no write error for " << count << " bytes";
    } catch (const EWriteError& e) {
      EXPECT_EQ(std::string(e.what()), ImageErrorMessage(EC_WRITETOFILE));
    }
    // Nothing stays pending to fail again.
    EXPECT_NO_THROW(bs.Flush());
  }
}

// A stream that counts the calls that reach it.
class CountingStream : public TMemoryStream {
 public:
  int writes = 0, gathers = 0;
  int64_t Write(const void* buffer, int64_t count) override {
    ++writes;
    return TMemoryStream::Write(buffer, count);
  }
  int64_t WriteGather(const void* head, int64_t headCount, const void* tail, int64_t tailCount) override {
    ++gathers;
    return TMemoryStream::WriteGather(head, headCount, tail, tailCount);
  }
};

// A header kept in the window and a block too large for it that follows it: both reach the source in one
// gathered call, as a BMP's headers and pixels do; pending bytes that end elsewhere go first, alone.
TEST(BufferStream, PendingBytesAndTheBlockAfterThemLeaveTogether) {
  std::vector<uint8_t> block(70000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  const uint8_t header[54] = {'B', 'M', 1, 2, 3};
  {
    CountingStream source;
    TkelBufferStream bs;
    bs.SetSource(&source);
    bs.Write(header, sizeof header);
    bs.Write(block.data(), static_cast<int64_t>(block.size()));
    bs.Flush();
    EXPECT_EQ(source.gathers, 1);
    std::vector<uint8_t> expect(header, header + sizeof header);
    expect.insert(expect.end(), block.begin(), block.end());
    EXPECT_EQ(Contents(source), expect);
    EXPECT_EQ(bs.Position(), static_cast<int64_t>(expect.size()));
  }
  {
    CountingStream source;
    TkelBufferStream bs;
    bs.SetSource(&source);
    bs.Write(header, sizeof header);
    bs.Seek(10);  // the block goes inside the header's bytes
    bs.Write(block.data(), static_cast<int64_t>(block.size()));
    bs.Flush();
    EXPECT_EQ(source.gathers, 0);
    std::vector<uint8_t> expect(header, header + 10);
    expect.insert(expect.end(), block.begin(), block.end());
    EXPECT_EQ(Contents(source), expect);
  }
}

// A disk that fills up inside the header or inside the block of a gathered write raises the write error;
// nothing stays pending to fail again.
TEST(BufferStream, ADiskThatFillsDuringAGatheredWriteRaisesTheWriteError) {
  std::vector<uint8_t> block(100000, 0x5A);
  const uint8_t header[54] = {};
  for (int64_t limit : {int64_t{20}, int64_t{5000}}) {
    FillingStream disk(limit);
    TkelBufferStream bs;
    bs.SetSource(&disk);
    bs.Write(header, sizeof header);
    EXPECT_THROW(bs.Write(block.data(), static_cast<int64_t>(block.size())), EWriteError) << limit;
    EXPECT_NO_THROW(bs.Flush()) << limit;
    EXPECT_EQ(disk.Size(), limit);
  }
}

// A file stream's gathered write puts the same bytes where two writes would, and keeps its position and size
// as the system says them, also past what one call takes.
TEST(BufferStream, AFileStreamGathersAsTwoWritesWould) {
  kel_test::TempDir dir;
  const std::string a = dir / "gathered", b = dir / "written";
  auto gathered = std::make_unique<TFileStream>(a);
  gathered->AdoptNewFile(::open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  TFileStream written(::open(b.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666), b);
  std::vector<uint8_t> head(1078), tail(3 << 20);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 13);
  for (const auto& [h, t] : {std::pair<int64_t, int64_t>{1078, 3 << 20}, {0, 100}, {54, 0}}) {
    ASSERT_EQ(gathered->WriteGather(head.data(), h, tail.data(), t), h + t);
    written.Write(head.data(), h);
    written.Write(tail.data(), t);
    ASSERT_EQ(gathered->Position(), written.Position());
    ASSERT_EQ(gathered->Size(), written.Size());
  }
  gathered.reset();
  EXPECT_EQ(kel_test::ReadFileBytes(a), kel_test::ReadFileBytes(b));
}

TEST(BufferStream, MultiByteItemsFollowTheByteOrderAndShortReadsRaise) {
  TMemoryStream source;
  const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x02, 0x34, 0x12};
  source.Write(bytes, sizeof bytes);
  source.SetPosition(0);
  TkelBufferStream bs;
  bs.SetSource(&source);
  bs.SetBigEndian(true);
  EXPECT_EQ(bs.ReadLong(), 258u);
  bs.SetBigEndian(false);
  EXPECT_EQ(bs.ReadWord(), 0x1234);
  EXPECT_THROW(bs.ReadWord(), EReadError);

  TMemoryStream out;
  TkelBufferStream w;
  w.SetSource(&out);
  w.SetBigEndian(true);
  w.WriteWord(0x0102);
  w.WriteLong(0x03040506);
  w.SetBigEndian(false);
  w.WriteWord(0x0102);
  w.Flush();
  EXPECT_EQ(Contents(out), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 2, 1}));

  // A read larger than the source returns what there is.
  TMemoryStream forty;
  std::vector<uint8_t> zeros(40);
  forty.Write(zeros.data(), 40);
  forty.SetPosition(0);
  TkelBufferStream r;
  r.SetSource(&forty);
  std::vector<uint8_t> dest(100);
  EXPECT_EQ(r.Read(dest.data(), 100), 40);
}

TEST(BufferStream, PositionsBeyondFourGigabytes) {
  kel_test::TempDir dir;
  const std::string name = dir / "sparse.bin";
  const int64_t far = (int64_t{1} << 32) + 10;
  {
    TFileStream file(name, fmCreate);
    TkelBufferStream bs;
    bs.SetSource(&file);
    bs.Seek(far);
    bs.WriteLong(0xCAFEBABE);
    bs.Flush();
    EXPECT_EQ(file.Size(), far + 4);
  }
  TFileStream file(name, fmOpenRead);
  TkelBufferStream bs;
  bs.SetSource(&file);
  bs.Seek(far);
  EXPECT_EQ(bs.ReadLong(), 0xCAFEBABEu);
}

// ---- bits -------------------------------------------------------------------------------------------

std::vector<uint8_t> WriteBitsThenFlush(const std::vector<std::pair<uint32_t, int>>& items) {
  TMemoryStream out;
  TkelBufferStream bs;
  bs.SetSource(&out);
  for (auto [value, count] : items) bs.WriteBits(value, count);
  bs.FlushBits();
  bs.Flush();
  return Contents(out);
}

TEST(BufferStream, BitWriterStuffsEveryFFAndPadsWithOnes) {
  struct Case {
    std::vector<std::pair<uint32_t, int>> items;
    std::vector<uint8_t> expect;
  } cases[] = {
      {{{0xFF, 8}}, {0xFF, 0x00}},                           // a whole 0xFF byte
      {{{0b101, 3}}, {0xBF}},                                // padding with 1-bits
      {{{0b1111111, 7}}, {0xFF, 0x00}},                      // padding that makes 0xFF is stuffed too
      {{{0xABCDEF12, 32}, {0x3, 2}}, {0xAB, 0xCD, 0xEF, 0x12, 0xFF, 0x00}},
      {{{0xFFFF, 16}, {0, 1}}, {0xFF, 0x00, 0xFF, 0x00, 0x7F}},
      {{{0x12, 0}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteBitsThenFlush(c.items), c.expect);

  // The accumulator gives the same bytes as writing bit by bit.
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> items, single;
  for (int i = 0; i < 2000; ++i) {
    const int count = static_cast<int>(rng() % 33);
    const uint32_t value = rng() | (rng() % 3 == 0 ? 0xFFFF0000u : 0);
    items.push_back({value, count});
    for (int b = count - 1; b >= 0; --b) single.push_back({(value >> b) & 1, 1});
  }
  EXPECT_EQ(WriteBitsThenFlush(items), WriteBitsThenFlush(single));
}

TEST(BufferStream, BitReaderDropsStuffingStopsAtMarkersAndRaisesOnDNL) {
  auto reader = [](TMemoryStream& src, std::vector<uint8_t> bytes, TkelBufferStream& bs) {
    src.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    src.SetPosition(0);
    bs.SetSource(&src);
  };
  {
    TMemoryStream src;
    TkelBufferStream bs;
    reader(src, {0x12, 0xFF, 0x00, 0x34, 0x56}, bs);
    EXPECT_EQ(bs.ReadBits(32), 0x12FF3456u);
    EXPECT_EQ(bs.Position(), 5);
  }
  {
    // A marker ends the load: zero bits follow, and the position stays at its 0xFF.
    TMemoryStream src;
    TkelBufferStream bs;
    reader(src, {0xAB, 0xFF, 0xD9}, bs);
    EXPECT_EQ(bs.ReadBits(16), 0xAB00u);
    EXPECT_EQ(bs.Position(), 1);
    // Giving back the unread bits goes back no further than the bytes really read.
    bs.UngetBits();
    EXPECT_EQ(bs.Position(), 1);
  }
  {
    TMemoryStream src;
    TkelBufferStream bs;
    reader(src, {0x00, 0xFF, 0xDC}, bs);
    try {
      bs.ReadBits(8);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "JPEG, Unexpected DNL marker.");
    }
  }
  {
    // Past the end every bit is 0, deterministically, and the reader says so.
    TMemoryStream src;
    TkelBufferStream bs;
    reader(src, {0xF0}, bs);
    EXPECT_EQ(bs.ReadBits(4), 0xFu);
    EXPECT_EQ(bs.ReadBits(32), 0u);
    EXPECT_EQ(bs.ReadBits(32), 0u);
    EXPECT_TRUE(bs.BitsAtEnd());
  }
  {
    // Bits come back in order across loads; UngetBits returns the unread whole bytes, stuffing included.
    TMemoryStream src;
    TkelBufferStream bs;
    reader(src, {0x81, 0xFF, 0x00, 0x7E, 0x55, 0x66}, bs);
    EXPECT_EQ(bs.ReadBits(1), 1u);
    EXPECT_EQ(bs.ReadBits(7), 0x01u);
    EXPECT_EQ(bs.Position(), 5);  // four data bytes loaded, one stuffed
    bs.UngetBits();               // 0xFF (two bytes), 0x7E, 0x55 unread
    EXPECT_EQ(bs.Position(), 1);
    EXPECT_EQ(bs.ReadBits(16), 0xFF7Eu);
  }
}

}  // namespace
