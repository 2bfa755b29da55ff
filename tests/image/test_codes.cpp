/*
 * Checks the imaging library's tables of error messages, file format names and compression names,
 * and the lookups built on them. The tests tie each table's size to its last code, spot-check
 * entries with irregular text, check how codes outside a table fall back, how a code's text is
 * joined with the system's errno reason, and which identifiers the string table resolves.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "image/kelImageTypeDef.h"
#include "platform/resstrings.h"

namespace {

// Each table is indexed by its code from 0, so its size is the last code plus one: EC_UNKNOWN 53
// gives 54 messages, FF_ALL 24 gives 25 names and CP_DEFLATE 26 gives 27 names.
TEST(ImagingCodes, TablesHaveOneTextPerCode) {
  EXPECT_EQ(ImageErrorMessages().size(), 54u);
  EXPECT_EQ(FileFormatNames().size(), 25u);
  EXPECT_EQ(CompressionNames().size(), 27u);
  EXPECT_EQ(EC_UNKNOWN, 53);
  EXPECT_EQ(FF_ALL, 24);
  EXPECT_EQ(CP_DEFLATE, 26);
}

TEST(ImagingCodes, TextsWithPeculiarities) {
  // Each case holds a reference into the table itself, so the comparison reads the stored entry;
  // why is printed only when a comparison fails.
  struct Case {
    const std::string& actual;
    const char* expected;
    const char* why;
  } cases[] = {
      {ImageErrorMessages()[EC_OK], "No error.", "first entry"},
      {ImageErrorMessages()[EC_BADDECOMPRESSION],
       "Un-supported decompression scheme,\ror incorrect compressed data.", "a lone carriage return inside"},
      {ImageErrorMessages()[EC_RESERVED], "", "no resource"},
      {ImageErrorMessages()[EC_USERCANCEL], "User canceled operation", "no full stop"},
      {ImageErrorMessages()[EC_FORMATNOTSUPPORTED], "Format not supported.", "shown after a failed save"},
      {ImageErrorMessages()[EC_UNKNOWN], "Error is unknown (Exception).", "last entry"},
      {FileFormatNames()[FF_PICT], "Machintosh PICT", "spelt as the resource has it"},
      {FileFormatNames()[FF_BMP], "Windows or OS/2 Bitmap", ""},
      {FileFormatNames()[FF_ALL], "All image file formats", ""},
      {CompressionNames()[CP_PBMASCII], "ASCII", "shared resource 65158"},
      {CompressionNames()[CP_PPMASCII], "ASCII", "shared resource 65158"},
      {CompressionNames()[CP_PGMBINARY], "Binary", "shared resource 65159"},
      {CompressionNames()[CP_GIF87A], "LZW", "shared resource 65167"},
      {CompressionNames()[CP_GIF89A], "LZW", "shared resource 65167"},
      {CompressionNames()[CP_PCXRLE], "Run length, 1, 4, 8 & 24 bit", "id 65157, out of enumeration order"},
      {CompressionNames()[CP_SGIRLE], "Run length, 8, 24 & 32 bit", "id 65156, out of enumeration order"},
      {CompressionNames()[CP_DEFLATE], "Deflate (LZ77)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.why;
}

TEST(ImagingCodes, OutOfRangeLookupsAreSafe) {
  // An error code outside 0..53, above or below, yields the EC_UNKNOWN text, whereas a format or
  // compression code past its table's end yields an empty string.
  EXPECT_EQ(ImageErrorMessage(200), "Error is unknown (Exception).");
  EXPECT_EQ(ImageErrorMessage(-1), "Error is unknown (Exception).");
  EXPECT_EQ(ImageErrorMessage(EC_CRC), "CRC did not match, data may be incorrect.");
  EXPECT_EQ(FileFormatName(25), "");
  EXPECT_EQ(CompressionName(27), "");
}

// A code's text with the system's reason after it; the text alone where the system gave none.
TEST(ImagingCodes, ErrorTextWithTheSystemsReason) {
  // The errno reason follows the code's text after one space; errno 0 gives an empty reason, so
  // only the code's text remains, and an unknown code still gets the reason appended.
  EXPECT_EQ(ImageErrorText(EC_WRITETOFILE, ENOSPC), "Error writing data to file. No space left on device.");
  EXPECT_EQ(ImageErrorText(EC_CREATEFILE, EROFS), "Cannot create file. Read-only file system.");
  EXPECT_EQ(ImageErrorText(EC_CREATEFILE, 0), "Cannot create file.");
  EXPECT_EQ(ImageErrorText(EC_OK, 0), "No error.");
  EXPECT_EQ(ImageErrorText(200, EACCES), "Error is unknown (Exception). Permission denied.");
  EXPECT_EQ(SystemErrorText(ENOTDIR), "Not a directory");
  EXPECT_EQ(SystemErrorText(0), "");
}

TEST(StringTable, HoldsTheImagingRangeOnly) {
  // Only identifiers in the imaging range resolve; any other identifier reports false from
  // HasResString and loads as an empty string, as id 1 shows.
  EXPECT_STREQ(LoadResString(65141), "Too many Huffman codes are defined");
  EXPECT_STREQ(LoadResString(65147), "Duplicated Huffman code");
  EXPECT_FALSE(HasResString(65232));  // the class library's
  EXPECT_FALSE(HasResString(65135));
  EXPECT_FALSE(HasResString(65248));
  EXPECT_STREQ(LoadResString(1), "");
}

}  // namespace
