#include <gtest/gtest.h>

#include <ctime>

#include "image/kelImageInfo.h"

namespace {

TEST(ImageInfo, ResolutionIsStoredPerMetreAndReadInTheUnit) {
  TkelImageInfo info;
  info.SetResolutionUnit(RU_INCH);
  info.SetXResolution(300);
  EXPECT_NEAR(info.XResolutionPerMetre(), 11811.0236, 1e-4);
  info.SetResolutionUnit(RU_CENTIMETER);
  EXPECT_NEAR(info.XResolution(), 118.110236, 1e-6);
  info.SetResolutionUnit(RU_METER);
  EXPECT_NEAR(info.XResolution(), 11811.0236, 1e-4);
  info.SetResolutionUnit(3);  // reserved units convert as metres
  EXPECT_NEAR(info.XResolution(), 11811.0236, 1e-4);
  info.SetXPosition(2.5);
  info.SetResolutionUnit(RU_CENTIMETER);
  EXPECT_DOUBLE_EQ(info.XPosition(), 0.025);
}

TEST(ImageInfo, UnitNoneStoresZero) {
  TkelImageInfo info;
  info.SetResolutionUnit(RU_NONE);
  info.SetModified(false);
  info.SetYResolution(72);
  EXPECT_FALSE(info.Modified()) << "the stored value was already 0";
  EXPECT_EQ(info.YResolution(), 0);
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
  info.SetPageNumber(1);
  info.SetFileFormat(FF_BMP);
  info.SetAspectX(1);
  EXPECT_FALSE(info.Modified());
  info.SetDateTime(info.DateTime());
  EXPECT_TRUE(info.Modified());
  info.Clear();
  EXPECT_FALSE(info.Modified());
  EXPECT_EQ(info.Artist(), "");
  EXPECT_EQ(info.PageNumber(), 1);
  EXPECT_EQ(info.ResolutionUnit(), RU_METER);
}

TEST(ImageInfo, AssignCopiesEverythingAndMarksModified) {
  TkelImageInfo source;
  source.SetSoftware("Lumora");
  source.SetXResolution(2835);
  source.SetAspectY(3);
  source.SetModified(false);
  TkelImageInfo copy;
  copy.Assign(source);
  EXPECT_TRUE(copy.Modified());
  EXPECT_EQ(copy.Software(), "Lumora");
  EXPECT_EQ(copy.XResolution(), 2835);
  EXPECT_EQ(copy.AspectY(), 3);
  copy.Assign(copy);
  EXPECT_EQ(copy.Software(), "Lumora");
}

TEST(DateTime, DayCountsFrom1899) {
  std::tm tm{};
  tm.tm_year = 2000 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  EXPECT_DOUBLE_EQ(TmToDateTime(tm), 36526.5);
  tm = {};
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
  const std::time_t now = 1765000000;
  EXPECT_EQ(FromDateTime(ToDateTime(now)), now);
}

}  // namespace
