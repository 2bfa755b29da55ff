/*
 * Drives the row planner behind the run-length coders through a subclass whose Compress and
 * Decompress do nothing, and checks the segments PlanRow returns. Hand-worked rows must yield
 * exactly the listed runs and literals. Random rows, at every unit size and threshold set, must be
 * covered in order with no gaps, with every run a true repeat of at least the shortest run and
 * every literal at least the shortest literal length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "formats/kelImageCompress.h"

namespace {

// The planner on its own: a coder that codes nothing.
class Planner : public TkelImageRLE {
 public:
  // The thresholds are, in order, the shortest run, the shortest run left after units are borrowed
  // from it, and the shortest literal. unit is the number of bytes compared as one unit.
  Planner(int minRun, int minAfterSteal, int minLiteral, int unit) {
    SetThresholds(minRun, minAfterSteal, minLiteral);
    SetUnitBytes(unit);
  }
  TkelErrorCode Compress(const uint8_t*&, int64_t&, int64_t&) override { return EC_OK; }
  TkelErrorCode Decompress(const uint8_t*, int64_t&, int64_t&) override { return EC_OK; }
  std::vector<TkelRLESegment> Plan(const std::vector<uint8_t>& data, int64_t start, int64_t end) {
    // The vector has room for one segment per unit plus two. PlanRow returns the last index it
    // filled, entries are read from index 1, and zero-length entries are skipped. Note that end is
    // passed before start.
    std::vector<TkelRLESegment> seg(static_cast<size_t>(end - start + 2));
    const int64_t count = PlanRow(seg.data(), data.data(), end, start);
    std::vector<TkelRLESegment> used;
    for (int64_t k = 1; k <= count; ++k)
      if (seg[k].Length > 0) used.push_back(seg[k]);
    return used;
  }
};

struct Piece {
  int64_t start, length;
  bool run;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> Pieces(const std::vector<TkelRLESegment>& segs) {
  std::vector<Piece> p;
  for (const auto& s : segs) p.push_back({s.Start, s.Length, s.IsRun});
  return p;
}

TEST(RlePlanner, WorkedExamples) {
  struct Case {
    const char* why;
    std::vector<uint8_t> row;
    int minRun, minAfterSteal, minLiteral;
    std::vector<Piece> expect;
  } cases[] = {
      {"a short tail literal is absorbed, then joined to the first literal", {1, 2, 1, 2, 3, 3, 3, 3, 1, 2}, 4, 5, 3, {{0, 10, false}}},
      {"a literal of 1 borrows 2 units from the shorter neighbour run",
       {7, 7, 7, 7, 7, 7, 7, 7, 7, 1, 9, 9, 9, 9, 9, 9, 9}, 4, 5, 3, {{0, 9, true}, {9, 3, false}, {12, 5, true}}},
      {"all equal units make one run", {4, 4, 4, 4, 4, 4}, 4, 5, 3, {{0, 6, true}}},
      {"all different units make one literal", {1, 2, 3, 4, 5, 6, 7}, 4, 5, 3, {{0, 7, false}}},
      {"a row narrower than the shortest literal keeps its units", {9}, 4, 5, 3, {{0, 1, false}}},
      {"two equal units narrower than a run", {9, 9}, 4, 5, 3, {{0, 2, false}}},
      {"two different units with the deep Targa thresholds", {1, 2}, 2, 2, 2, {{0, 2, false}}},
      {"one unit with the deep Targa thresholds", {1}, 2, 2, 2, {{0, 1, false}}},
      {"PackBits thresholds never borrow", {1, 5, 5, 5, 2}, 3, 3, 1, {{0, 1, false}, {1, 3, true}, {4, 1, false}}},
  };
  // Take 9 sevens, one 1 and 7 nines with thresholds 4, 5, 3. The literal of 1 is shorter than 3,
  // so it takes 2 nines from the shorter neighbouring run, which keeps 5 and so meets the 5
  // required after a borrow.
  for (const auto& c : cases) {
    Planner p(c.minRun, c.minAfterSteal, c.minLiteral, 1);
    EXPECT_EQ(Pieces(p.Plan(c.row, 0, static_cast<int64_t>(c.row.size()))), c.expect) << c.why;
  }
}

// Random rows of runs, noise and alternating pairs, every threshold set and unit size, at an offset from
// the data pointer: the plan covers the units exactly once and in order, every run really repeats one
// unit, runs are at least MinRun long and literals at least MinLiteral unless the row is narrower.
TEST(RlePlanner, PlansCoverEveryUnitOnceWithHonestRunsAndLongEnoughLiterals) {
  const int thresholds[][3] = {{4, 5, 3}, {4, 5, 1}, {3, 3, 1}, {2, 2, 2}};
  std::mt19937 rng(12345);
  for (int unit = 1; unit <= 4; ++unit) {
    for (const auto& t : thresholds) {
      Planner planner(t[0], t[1], t[2], unit);
      for (int trial = 0; trial < 300; ++trial) {
        // The first 50 trials use at most 6 units, to reach rows shorter than the thresholds.
        // startUnit shifts the row up to 2 units away from the data pointer.
        const int64_t units = 1 + rng() % (trial < 50 ? 6 : 300);
        const int64_t startUnit = rng() % 3;
        std::vector<uint8_t> data(static_cast<size_t>((startUnit + units) * unit));
        // Build the row from pieces: runs of random length, noise, alternating pairs.
        int64_t u = 0;
        while (u < startUnit + units) {
          const int kind = static_cast<int>(rng() % 3);
          const int64_t len = 1 + rng() % 12;
          std::vector<uint8_t> a(unit), b(unit);
          // Values are kept in 0..3 so that noise and pairs often repeat by chance.
          for (auto& x : a) x = static_cast<uint8_t>(rng() % 4);
          for (auto& x : b) x = static_cast<uint8_t>(rng() % 4);
          for (int64_t i = 0; i < len && u < startUnit + units; ++i, ++u) {
            const std::vector<uint8_t>* v = &a;
            std::vector<uint8_t> noise(unit);
            if (kind == 1) {
              for (auto& x : noise) x = static_cast<uint8_t>(rng() % 3);
              v = &noise;
            } else if (kind == 2 && (i & 1)) {
              v = &b;
            }
            std::memcpy(data.data() + u * unit, v->data(), unit);
          }
        }
        const auto segs = planner.Plan(data, startUnit, startUnit + units);
        int64_t next = startUnit;
        for (const auto& s : segs) {
          ASSERT_EQ(s.Start, next) << "unit " << unit << " trial " << trial;
          next += s.Length;
          if (s.IsRun) {
            ASSERT_GE(s.Length, t[0]);
            for (int64_t i = 1; i < s.Length; ++i)
              ASSERT_EQ(0, std::memcmp(data.data() + (s.Start + i) * unit, data.data() + s.Start * unit, unit));
          } else if (units >= t[2]) {
            ASSERT_GE(s.Length, t[2]) << "unit " << unit << " trial " << trial;
          }
        }
        ASSERT_EQ(next, startUnit + units);
      }
    }
  }
}

}  // namespace
