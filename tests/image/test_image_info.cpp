/*
 * Checks TkelImageInfo and the day-count date functions beside it. Resolutions and positions are
 * kept per metre and converted through the current resolution unit on each read and write, so
 * changing the unit changes what the getters return, not what is stored. The setters checked raise
 * Modified only when the stored value changes, except SetDateTime, which always raises it. Clear
 * must leave a record equal to a new one with Modified false, and Assign copies a record and
 * raises Modified. Dates are days since 1899-12-30 with the time of day as the fraction, checked
 * in both directions over years 1 to 65535.
 */
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>
#include <tuple>

#include "image/kelImageInfo.h"

namespace {

TEST(ImageInfo, ResolutionIsStoredPerMetreAndReadInTheUnit) {
  TkelImageInfo info;
  info.SetResolutionUnit(RU_INCH);
  info.SetXResolution(300);
  // 300 per inch over 0.0254 metres per inch gives 11811.0236 per metre, the value actually
  // stored.
  EXPECT_NEAR(info.XResolutionPerMetre(), 11811.0236, 1e-4);
  info.SetResolutionUnit(RU_CENTIMETER);
  // Only the unit changed, so the stored 11811.0236 per metre reads back divided by 100 as
  // 118.110236 per centimetre.
  EXPECT_NEAR(info.XResolution(), 118.110236, 1e-6);
  info.SetResolutionUnit(RU_METER);
  EXPECT_NEAR(info.XResolution(), 11811.0236, 1e-4);
  info.SetResolutionUnit(3);  // reserved units convert as metres
  EXPECT_NEAR(info.XResolution(), 11811.0236, 1e-4);
  info.SetXPosition(2.5);
  info.SetResolutionUnit(RU_CENTIMETER);
  // The position goes through the same factor as the resolutions: 2.5 stored under unit 3, read as
  // metres, divides by 100 to 0.025 once the unit is centimetres.
  EXPECT_DOUBLE_EQ(info.XPosition(), 0.025);
}

// With RU_NONE any resolution written is stored as 0, so a write counts as a change only if the
// stored value was not already 0.
TEST(ImageInfo, UnitNoneStoresZero) {
  TkelImageInfo info;
  info.SetResolutionUnit(RU_NONE);
  info.SetModified(false);
  info.SetYResolution(72);
  EXPECT_FALSE(info.Modified()) << "the stored value was already 0";
  EXPECT_EQ(info.YResolution(), 0);
  // Puts a nonzero 100 per metre in place, so the next write under RU_NONE, which stores 0, is a
  // real change.
  info.SetResolutionUnit(RU_METER);
  info.SetYResolution(100);
  info.SetResolutionUnit(RU_NONE);
  info.SetModified(false);
  info.SetYResolution(72);
  EXPECT_TRUE(info.Modified());
  EXPECT_EQ(info.YResolutionPerMetre(), 0);
}

TEST(ImageInfo, ModifiedOnlyOnChangeExceptDateTime) {
  TkelImageInfo info;
  EXPECT_FALSE(info.Modified());
  info.SetArtist("Ann");
  EXPECT_TRUE(info.Modified());
  info.SetModified(false);
  info.SetArtist("Ann");
  // A new record already has page 1, FF_BMP and aspect X 1, since these writes leave Modified
  // false.
  info.SetPageNumber(1);
  info.SetFileFormat(FF_BMP);
  info.SetAspectX(1);
  EXPECT_FALSE(info.Modified());
  // Writing back the same date still raises Modified, unlike every other setter checked here.
  info.SetDateTime(info.DateTime());
  EXPECT_TRUE(info.Modified());
  // Clear resets to page 1 and metres rather than to zeros, and drops Modified.
  info.Clear();
  EXPECT_FALSE(info.Modified());
  EXPECT_EQ(info.Artist(), "");
  EXPECT_EQ(info.PageNumber(), 1);
  EXPECT_EQ(info.ResolutionUnit(), RU_METER);
}

// Every field as its getter gives it, to compare whole records.
auto Fields(const TkelImageInfo& i) {
  // Modified is part of the tuple, so equal tuples also require both records to agree on it.
  return std::make_tuple(i.Artist(), i.Copyright(), i.Description(), i.DocumentName(), i.HostComputer(), i.Make(),
                         i.Model(), i.Software(), i.PageName(), i.Version(), i.FileFormat(), i.FileSize(),
                         i.DateTime(), i.ResolutionUnit(), i.XResolutionPerMetre(), i.YResolutionPerMetre(),
                         i.XPosition(), i.YPosition(), i.PageNumber(), i.AspectX(), i.AspectY(), i.Modified());
}

TEST(ImageInfo, ClearGivesWhatANewRecordHasWhateverWasSet) {
  TkelImageInfo info;
  for (int round = 0; round < 2; ++round) {
    // The length differs per round, so the second round writes strings unlike the first, after a
    // Clear.
    const std::string text(40 + round, 't');  // longer than a string holds without the heap
    info.SetArtist(text);
    info.SetCopyright(text);
    info.SetDescription(text);
    info.SetDocumentName(text);
    info.SetHostComputer(text);
    info.SetMake(text);
    info.SetModel(text);
    info.SetSoftware(text);
    info.SetPageName(text);
    info.SetVersion(2.5);
    info.SetFileFormat(FF_PNG);
    info.SetFileSize(1234);
    info.SetDateTime(45000.5);
    info.SetResolutionUnit(RU_INCH);
    info.SetXResolution(300);
    info.SetYResolution(150);
    info.SetXPosition(1);
    info.SetYPosition(2);
    info.SetPageNumber(7);
    info.SetAspectX(4);
    info.SetAspectY(3);
    info.Clear();
    // A default-constructed record is the reference, so Clear must also leave Modified false.
    EXPECT_EQ(Fields(info), Fields(TkelImageInfo{})) << "round " << round;
  }
}

TEST(ImageInfo, AssignCopiesEverythingAndMarksModified) {
  TkelImageInfo source;
  source.SetSoftware("Lumora");
  source.SetXResolution(2835);
  source.SetAspectY(3);
  // Source is left unmodified so that the copy's Modified can only come from Assign itself.
  source.SetModified(false);
  TkelImageInfo copy;
  copy.Assign(source);
  EXPECT_TRUE(copy.Modified());
  EXPECT_EQ(copy.Software(), "Lumora");
  // Both records are in the default unit, metres, so 2835 reads back unchanged.
  EXPECT_EQ(copy.XResolution(), 2835);
  EXPECT_EQ(copy.AspectY(), 3);
  // Assigning a record to itself must keep its contents.
  copy.Assign(copy);
  EXPECT_EQ(copy.Software(), "Lumora");
}

// Day 0 is 1899-12-30: 2000-01-01 is 36526 days later, and noon adds 0.5.
TEST(DateTime, DayCountsFrom1899) {
  std::tm tm{};
  tm.tm_year = 2000 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  EXPECT_DOUBLE_EQ(TmToDateTime(tm), 36526.5);
  tm = {};
  // tm_year -1 with tm_mon 11 and tm_mday 30 is 1899-12-30, the zero day.
  tm.tm_year = -1;
  tm.tm_mon = 11;
  tm.tm_mday = 30;
  EXPECT_DOUBLE_EQ(TmToDateTime(tm), 0.0);
  std::tm back = DateTimeToTm(45000.75);  // 2023-03-15 18:00:00
  EXPECT_EQ(back.tm_year, 123);
  EXPECT_EQ(back.tm_mon, 2);
  EXPECT_EQ(back.tm_mday, 15);
  EXPECT_EQ(back.tm_hour, 18);
  EXPECT_EQ(back.tm_min, 0);
  // A time_t converted to days and back must return the same second.
  const std::time_t now = 1765000000;
  EXPECT_EQ(FromDateTime(ToDateTime(now)), now);
}

// Before 1899-12-30 the day count is negative and the fraction is still the time of day, in both
// directions; every date the formats carry (years 1 to 9999 in TIFF, up to 65535 in PNG) comes back.
TEST(DateTime, DatesBefore1899AndTheRoundTrip) {
  auto civil = [](int y, int m, int d, int hh, int mm, int ss) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    return tm;
  };
  const struct {
    std::tm tm;
    double value;
  } cases[] = {
      {civil(1899, 12, 29, 6, 0, 0), -1.25},
      {civil(1899, 12, 28, 18, 0, 0), -2.75},
      {civil(1899, 12, 30, 6, 0, 0), 0.25},
      {civil(1800, 1, 1, 12, 0, 0), -36522.5},  // days from Python's datetime
      {civil(1, 1, 1, 0, 0, 0), -693593.0},
      {civil(9999, 12, 31, 0, 0, 0), 2958465.0},
  };
  // -1.25 is day -1 (1899-12-29) with 0.25 as 06:00, not the 1899-12-28 18:00 that plain
  // subtraction would give; -2.75 likewise is 1899-12-28 18:00.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TmToDateTime(c.tm), c.value) << c.value;
    const std::tm back = DateTimeToTm(c.value);
    EXPECT_EQ(back.tm_year, c.tm.tm_year) << c.value;
    EXPECT_EQ(back.tm_mon, c.tm.tm_mon) << c.value;
    EXPECT_EQ(back.tm_mday, c.tm.tm_mday) << c.value;
    EXPECT_EQ(back.tm_hour, c.tm.tm_hour) << c.value;
  }
  // A time that rounds up to midnight moves to the next calendar day, before 1899 too.
  const std::tm midnight = DateTimeToTm(-1.9999999999);  // 1899-12-29 23:59:59.99999
  // -1.9999999999 is day -1 at 0.9999999999 of a day; that time rounds up to 24:00, so the date
  // moves forward to the 30th at hour 0.
  EXPECT_EQ(midnight.tm_mday, 30);
  EXPECT_EQ(midnight.tm_hour, 0);

  // Years step by 37 up to 9999 and by 1009 beyond, reaching 65535 in a few thousand conversions;
  // February uses day 28 so every date exists in any year.
  for (int year = 1; year <= 65535; year += year < 10000 ? 37 : 1009)
    for (int month : {1, 2, 3, 12})
      for (const auto& t : {std::array<int, 3>{0, 0, 0}, {6, 30, 15}, {23, 59, 59}}) {
        const std::tm tm = civil(year, month, month == 2 ? 28 : 15, t[0], t[1], t[2]);
        const std::tm back = DateTimeToTm(TmToDateTime(tm));
        // ASSERT stops at the first mismatch, so a broken range reports one date instead of
        // thousands.
        ASSERT_TRUE(back.tm_year == tm.tm_year && back.tm_mon == tm.tm_mon && back.tm_mday == tm.tm_mday &&
                    back.tm_hour == tm.tm_hour && back.tm_min == tm.tm_min && back.tm_sec == tm.tm_sec)
            << year << "-" << month << " " << t[0] << ":" << t[1] << ":" << t[2];
      }
}

}  // namespace
