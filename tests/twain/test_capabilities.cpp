// Capability negotiation through the entry point: the bytes of every answer block (each freed with free(), so
// the leak checker sees any block the source loses), the merge rules, state gating, application containers
// that must be refused, resets and the unit conversions of resolutions.
#include <malloc.h>

#include <cmath>

#include "twain/kelTWAINFix.h"
#include "twain/twain_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian pieces of an expected block.
void Put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// A FIX32 given as whole and 1/65536 fractions.
void PutFix(Bytes& b, int whole, unsigned frac) {
  // Whole part first, then fraction, each as little-endian 16 bits; OneFix(300, 0) holds the bytes
  // 2C 01 00 00.
  Put16(b, static_cast<uint16_t>(whole));
  Put16(b, frac);
}
void Zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

// Layout: item type, 32-bit count, 16-bit items, then four zero bytes; Array16({1, 5}) is 2 + 4 +
// 4 + 4 = 14 bytes.
Bytes Array16(std::initializer_list<unsigned> items) {
  Bytes b;
  Put16(b, TWTY_UINT16);
  Put32(b, static_cast<uint32_t>(items.size()));
  for (unsigned v : items) Put16(b, v);
  Zeros(b, 4);
  return b;
}
// Layout: item type, count, current index, default index, items, four zero bytes; Enum16({8}, 0,
// 0) is 20 bytes.
Bytes Enum16(std::initializer_list<unsigned> items, uint32_t current, uint32_t def) {
  Bytes b;
  Put16(b, TWTY_UINT16);
  Put32(b, static_cast<uint32_t>(items.size()));
  Put32(b, current);
  Put32(b, def);
  for (unsigned v : items) Put16(b, v);
  Zeros(b, 4);
  return b;
}
// Eight bytes: type, a 16-bit value in the low half of the 32-bit item slot, and four zero bytes.
Bytes One16(uint16_t type, unsigned v) {
  Bytes b;
  Put16(b, type);
  Put16(b, v);
  Zeros(b, 4);
  return b;
}
Bytes OneFix(int whole, unsigned frac) {
  Bytes b;
  Put16(b, TWTY_FIX32);
  PutFix(b, whole, frac);
  Zeros(b, 4);
  return b;
}
// Item type, then five FIX32 values in the order min, max, step, default, current: 22 bytes, with
// no trailing zeros.
Bytes RangeFix(std::array<std::pair<int, unsigned>, 5> v) {
  Bytes b;
  Put16(b, TWTY_FIX32);
  for (auto [w, f] : v) PutFix(b, w, f);
  return b;
}

class Capabilities : public twtest::SourceFixture {
 protected:
  void SetUp() override {
    SourceFixture::SetUp();
    // Every test starts with the source opened; a failure here stops the test before its body
    // runs.
    ASSERT_EQ(Open(), TWRC_SUCCESS);
  }

  // Compares an answer with the expected block and frees it. The block must be exactly as long as expected;
  // the checking allocator tells the size exactly, the plain one at least the size.
  void ExpectBlock(const TW_CAPABILITY& cap, TW_UINT16 conType, const Bytes& expected, const char* what) {
    ASSERT_NE(+cap.hContainer, nullptr) << what;
    EXPECT_EQ(cap.ConType, conType) << what;
    const uint8_t* p = static_cast<const uint8_t*>(cap.hContainer);
    // Only the expected length is compared here; the allocator size checks below make sure the
    // block is not longer.
    EXPECT_EQ(Bytes(p, p + expected.size()), expected) << what;
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(malloc_usable_size(+cap.hContainer), expected.size()) << what;
#else
    EXPECT_GE(malloc_usable_size(+cap.hContainer), expected.size()) << what;
#endif
    // Each answer block belongs to the caller, so a block the test forgets to free shows up in the
    // leak checker.
    free(cap.hContainer);
  }

  void ExpectGet(TW_UINT16 msg, TW_UINT16 capId, TW_UINT16 conType, const Bytes& expected, const char* what,
                 TW_UINT16 asked = TWON_DONTCARE16) {
    TW_CAPABILITY cap;
    ASSERT_EQ(GetCap(msg, capId, cap, asked), TWRC_SUCCESS) << what;
    ExpectBlock(cap, conType, expected, what);
  }

  // Six packed bytes in one-value layout; for FIX32 the item's low 16 bits are the whole part and
  // the high 16 the fraction, so 200u means 200.0.
  TW_UINT16 SetOne(TW_UINT16 capId, TW_UINT16 type, uint32_t item) {
    struct {
      TW_UINT16 ItemType;
      TW_UINT32 Item;
    } __attribute__((packed)) one{type, item};
    static_assert(sizeof one == 6);
    TW_CAPABILITY cap{capId, TWON_ONEVALUE, &one};
    return Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  }
  // The block is taken by value, so its bytes live for the whole call.
  TW_UINT16 SetBlock(TW_UINT16 capId, TW_UINT16 conType, Bytes block) {
    TW_CAPABILITY cap{capId, conType, block.data()};
    return Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  }
  // These helpers read the source's stored container directly, so no answer block is made and none
  // is freed.
  double CurrentFix(TW_UINT16 capId) { return Source->Capabilities.Find(capId)->GetCurrentValue().AsFloat(); }
  int64_t Current(TW_UINT16 capId) { return Source->Capabilities.Find(capId)->GetCurrentValue().AsInteger(); }
};

// 0.1 as a FIX32 is 6554/65536.
constexpr unsigned kTenth = 0x199A;

TEST_F(Capabilities, EveryAnswerOfMsgGetIsLaidOutByteForByte) {
  Bytes author;
  Put16(author, TWTY_STR128);
  for (char ch : std::string("Kelbrook")) author.push_back(static_cast<uint8_t>(ch));
  // Two-byte type, eight characters, then 126 zeros: a 130-byte string field plus four trailing
  // zeros, 136 bytes in all.
  Zeros(author, 130 - 8 + 4);
  struct Case {
    TW_UINT16 cap;
    TW_UINT16 conType;
    Bytes block;
  };
  // The resolution ranges read min 0.1, max 32767, step 0.1, default 300, current 300; the units
  // enumeration has current and default index 2, its third item, which the next test reads back as
  // TWUN_PIXELS.
  const Case cases[] = {
      {CAP_SUPPORTEDCAPS, TWON_ARRAY,
       Array16({0x1000, 0x100B, 0x100E, 0x0001, 0x1022, 0x0103, 0x110C, 0x0101, 0x1120, 0x112B, 0x111C, 0x0100,
                0x0102, 0x1118, 0x1119, 0x1112, 0x1111, 0x1105})},
      {CAP_EXTENDEDCAPS, TWON_ARRAY,
       Array16({0x0001, 0x1022, 0x0103, 0x110C, 0x0101, 0x1120, 0x112B, 0x111C, 0x0100, 0x0102, 0x1118, 0x1119,
                0x1112, 0x1111, 0x1105})},
      {CAP_AUTHOR, TWON_ONEVALUE, author},
      {CAP_INDICATORS, TWON_ONEVALUE, One16(TWTY_BOOL, 0)},
      {CAP_UICONTROLLABLE, TWON_ONEVALUE, One16(TWTY_BOOL, 1)},
      {CAP_XFERCOUNT, TWON_ONEVALUE, One16(TWTY_INT16, 1)},
      {CAP_DEVICEEVENT, TWON_ARRAY, Array16({})},
      {ICAP_XFERMECH, TWON_ENUMERATION, Enum16({TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, 0, 0)},
      {ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION, Enum16({TWFF_BMP}, 0, 0)},
      {ICAP_PIXELTYPE, TWON_ENUMERATION, Enum16({TWPT_GRAY}, 0, 0)},
      {ICAP_PLANARCHUNKY, TWON_ENUMERATION, Enum16({TWPC_CHUNKY}, 0, 0)},
      {ICAP_BITDEPTH, TWON_ENUMERATION, Enum16({8}, 0, 0)},
      {ICAP_BITORDER, TWON_ONEVALUE, One16(TWTY_UINT16, TWBO_MSBFIRST)},
      {ICAP_COMPRESSION, TWON_ONEVALUE, One16(TWTY_UINT16, TWCP_NONE)},
      {ICAP_UNITS, TWON_ENUMERATION, Enum16({0, 1, 5, 2, 3, 4}, 2, 2)},
      {ICAP_XRESOLUTION, TWON_RANGE, RangeFix({{{0, kTenth}, {32767, 0}, {0, kTenth}, {300, 0}, {300, 0}}})},
      {ICAP_YRESOLUTION, TWON_RANGE, RangeFix({{{0, kTenth}, {32767, 0}, {0, kTenth}, {300, 0}, {300, 0}}})},
      {ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, OneFix(480, 0)},  // pixels
      {ICAP_PHYSICALWIDTH, TWON_ONEVALUE, OneFix(640, 0)},
      {ICAP_EXPOSURETIME, TWON_RANGE, RangeFix({{{0, 0}, {60, 0}, {0, 0}, {0, 0}, {0, 0}}})},
  };
  // Each answer is freed by ExpectBlock, and the condition code must stay success after every get.
  for (const Case& c : cases) {
    const std::string what = "capability " + std::to_string(c.cap);
    ExpectGet(MSG_GET, c.cap, c.conType, c.block, what.c_str());
    EXPECT_EQ(Source->ConditionCode, TWCC_SUCCESS);
  }
}

TEST_F(Capabilities, CurrentAndDefaultAreSingleValues) {
  ExpectGet(MSG_GETCURRENT, ICAP_UNITS, TWON_ONEVALUE, One16(TWTY_UINT16, TWUN_PIXELS), "units");
  ExpectGet(MSG_GETCURRENT, ICAP_XFERMECH, TWON_ONEVALUE, One16(TWTY_UINT16, TWSX_NATIVE), "mechanism");
  ExpectGet(MSG_GETCURRENT, ICAP_XRESOLUTION, TWON_ONEVALUE, OneFix(300, 0), "x resolution");
  // An array as a single value gives its item count.
  ExpectGet(MSG_GETCURRENT, CAP_SUPPORTEDCAPS, TWON_ONEVALUE, One16(TWTY_UINT16, 18), "supported count");
  // The device event list is empty, so its item count as a single value is 0.
  ExpectGet(MSG_GETDEFAULT, CAP_DEVICEEVENT, TWON_ONEVALUE, One16(TWTY_UINT16, 0), "device events count");
  // MSG_GET follows a single-value request, except for the two capability lists.
  ExpectGet(MSG_GET, ICAP_UNITS, TWON_ONEVALUE, One16(TWTY_UINT16, TWUN_PIXELS), "units as one", TWON_ONEVALUE);
  ExpectGet(MSG_GET, CAP_SUPPORTEDCAPS, TWON_ARRAY,
            Array16({0x1000, 0x100B, 0x100E, 0x0001, 0x1022, 0x0103, 0x110C, 0x0101, 0x1120, 0x112B, 0x111C,
                     0x0100, 0x0102, 0x1118, 0x1119, 0x1112, 0x1111, 0x1105}),
            "supported as one", TWON_ONEVALUE);
}

TEST_F(Capabilities, DefaultIsReportedWithoutDisturbingTheCurrentValue) {
  ASSERT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, 200u), TWRC_SUCCESS);  // FIX32 200.0: whole 200, frac 0
  // The default stays 300 while the current value is 200.
  ExpectGet(MSG_GETDEFAULT, ICAP_XRESOLUTION, TWON_ONEVALUE, OneFix(300, 0), "default");
  ExpectGet(MSG_GETCURRENT, ICAP_XRESOLUTION, TWON_ONEVALUE, OneFix(200, 0), "current");
}

TEST_F(Capabilities, QuerySupportAnswersAnInt32SingleValue) {
  // Casting -1 to 32 bits gives FF FF FF FF, every support bit set.
  const std::pair<TW_UINT16, int32_t> cases[] = {
      {ICAP_COMPRESSION, TWQC_GET}, {ICAP_XRESOLUTION, -1},   {CAP_AUTHOR, TWQC_GET},   {CAP_XFERCOUNT, -1},
      {CAP_SUPPORTEDCAPS, TWQC_GET}, {ICAP_PHYSICALWIDTH, TWQC_GET}, {ICAP_UNITS, -1},  {CAP_INDICATORS, -1}};
  for (const auto& [capId, support] : cases) {
    Bytes b;
    Put16(b, TWTY_INT32);
    // Six bytes and no trailing zeros; under the checking allocator the answer must be exactly
    // that long.
    Put32(b, static_cast<uint32_t>(support));
    ExpectGet(MSG_QUERYSUPPORT, capId, TWON_ONEVALUE, b, "query support");
  }
}

TEST_F(Capabilities, SettingTheMechanismToFileOffersTheFileFormats) {
  ASSERT_EQ(SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE), TWRC_SUCCESS);
  EXPECT_EQ(Source->FormSource()->Settings.XferMech, TWSX_FILE);
  // With the file mechanism the format list grows from BMP alone to four formats.
  ExpectGet(MSG_GET, ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION, Enum16({TWFF_BMP, TWFF_TIFF, TWFF_JFIF, TWFF_PNG}, 0, 0),
            "file formats");
  ASSERT_EQ(SetOne(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, TWFF_PNG), TWRC_SUCCESS);
  // Switching to memory narrows the list back to BMP, even though PNG was just chosen, and resets
  // the current index to 0.
  ASSERT_EQ(SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
  ExpectGet(MSG_GET, ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION, Enum16({TWFF_BMP}, 0, 0), "memory: BMP only");
}

TEST_F(Capabilities, ValuesTheSourceCannotTakeAreRefused) {
  struct Case {
    const char* what;
    TW_UINT16 cap, type;
    uint32_t item;
    TW_UINT16 cc;
  };
  const Case cases[] = {
      {"pixel type other than the device's", ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB, TWCC_BADVALUE},
      {"bit depth other than the device's", ICAP_BITDEPTH, TWTY_UINT16, 24, TWCC_BADVALUE},
      {"a mechanism that does not exist", ICAP_XFERMECH, TWTY_UINT16, 9, TWCC_BADVALUE},
      {"bit order (get only)", ICAP_BITORDER, TWTY_UINT16, 0, TWCC_CAPBADOPERATION},
      {"compression (get only)", ICAP_COMPRESSION, TWTY_UINT16, 0, TWCC_CAPBADOPERATION},
      {"the supported list", CAP_SUPPORTEDCAPS, TWTY_UINT16, 1, TWCC_CAPBADOPERATION},
      {"an unknown capability", 0x8123, TWTY_UINT16, 1, TWCC_CAPUNSUPPORTED},
      {"the device events as one value", CAP_DEVICEEVENT, TWTY_UINT16, 1, TWCC_CAPUNSUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetOne(c.cap, c.type, c.item), TWRC_FAILURE) << c.what;
    // Each refusal must fail with the condition code given in its row.
    EXPECT_EQ(Status(), c.cc) << c.what;
  }
  // None of the refused sets changed a stored value or the settings behind them.
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_GRAY);
  EXPECT_EQ(Source->FormSource()->Settings.PixelType, TWPT_GRAY);
  EXPECT_EQ(Current(ICAP_XFERMECH), TWSX_NATIVE);
}

TEST_F(Capabilities, ApplicationContainersAreCheckedBeforeTheyAreRead) {
  auto header = [](TW_UINT16 type, uint32_t count) {
    Bytes b;
    Put16(b, type);
    Put32(b, count);
    return b;
  };
  // 4097 is one item over the 4096 limit named in the case.
  Bytes hugeArray = header(TWTY_UINT16, 4097);
  Bytes wideType = header(TWTY_STR1024, 0);
  Bytes unknownType = header(99, 0);
  Bytes badIndex = header(TWTY_UINT16, 2);
  Put32(badIndex, 2);  // current index beyond the items
  Put32(badIndex, 0);
  Put16(badIndex, 0);
  Put16(badIndex, 1);
  // An enumeration that declares no items, with both indices 0.
  Bytes emptyEnum = header(TWTY_UINT16, 0);
  Put32(emptyEnum, 0);
  Put32(emptyEnum, 0);
  Bytes textRange = header(TWTY_STR32, 0);
  // A STR32 range header followed by 16 zero bytes.
  Zeros(textRange, 16);

  struct Case {
    const char* what;
    TW_UINT16 cap, conType;
    Bytes* block;
    TW_UINT16 cc;
  };
  const Case cases[] = {
      {"no container", CAP_XFERCOUNT, TWON_ONEVALUE, nullptr, TWCC_BADVALUE},
      {"more than 4096 items", CAP_DEVICEEVENT, TWON_ARRAY, &hugeArray, TWCC_BADVALUE},
      {"an item type wider than TWTY_STR255", CAP_XFERCOUNT, TWON_ONEVALUE, &wideType, TWCC_BADVALUE},
      {"an unknown item type", CAP_XFERCOUNT, TWON_ONEVALUE, &unknownType, TWCC_BADVALUE},
      {"an enumeration index beyond its items", ICAP_UNITS, TWON_ENUMERATION, &badIndex, TWCC_BADVALUE},
      {"an empty enumeration", ICAP_UNITS, TWON_ENUMERATION, &emptyEnum, TWCC_BADVALUE},
      {"a range of text", ICAP_XRESOLUTION, TWON_RANGE, &textRange, TWCC_BADVALUE},
      {"an unknown container type", CAP_XFERCOUNT, 9, &wideType, TWCC_BUMMER},
  };
  for (const Case& c : cases) {
    // The first case passes no container at all.
    TW_CAPABILITY cap{c.cap, c.conType, c.block ? c.block->data() : nullptr};
    EXPECT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE) << c.what;
    EXPECT_EQ(Status(), c.cc) << c.what;
  }
  // After every refused container the stored values are still the defaults.
  EXPECT_EQ(Current(CAP_XFERCOUNT), 1);
  EXPECT_EQ(Current(ICAP_UNITS), TWUN_PIXELS);
}

TEST_F(Capabilities, TextIsTakenWhereItIsANumberAndRefusedWhereItIsNot) {
  Bytes text;
  Put16(text, TWTY_STR32);
  const std::string three = "3";
  text.insert(text.end(), three.begin(), three.end());
  // The STR32 field is 34 bytes, so "3" is followed by 33 zeros: 36 bytes with the type.
  Zeros(text, 34 - three.size());
  EXPECT_EQ(SetBlock(CAP_XFERCOUNT, TWON_ONEVALUE, text), TWRC_SUCCESS);
  EXPECT_EQ(Current(CAP_XFERCOUNT), 3);
  // Byte 2 is the first character after the two-byte type, so the text becomes "x".
  text[2] = 'x';
  EXPECT_EQ(SetBlock(CAP_XFERCOUNT, TWON_ONEVALUE, text), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BADVALUE);
  EXPECT_EQ(Current(CAP_XFERCOUNT), 3);
}

TEST_F(Capabilities, OnlyExtendedCapabilitiesMayBeSetOnceEnabled) {
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  // Once enabled, the transfer count can still be set, while the indicators flag is refused and
  // stays false.
  EXPECT_EQ(SetOne(CAP_XFERCOUNT, TWTY_INT16, 4), TWRC_SUCCESS);
  EXPECT_EQ(Current(CAP_XFERCOUNT), 4);
  EXPECT_EQ(SetOne(CAP_INDICATORS, TWTY_BOOL, 1), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_FALSE(Source->Capabilities.Find(CAP_INDICATORS)->GetCurrentValue().AsBoolean());
}

TEST_F(Capabilities, AfterClosingSetAndResetAreSequenceErrorsAndGetStillAnswers) {
  ASSERT_EQ(Close(), TWRC_SUCCESS);
  EXPECT_EQ(SetOne(CAP_XFERCOUNT, TWTY_INT16, 4), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  // No container is passed; on failure none may be returned either.
  TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
  EXPECT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_EQ(+cap.hContainer, nullptr);
  // A get after closing still answers, with the default count 1.
  ExpectGet(MSG_GETCURRENT, CAP_XFERCOUNT, TWON_ONEVALUE, One16(TWTY_INT16, 1), "after close");
}

TEST_F(Capabilities, ResetAnswersTheResetContainerAsAGet) {
  ASSERT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, 200u), TWRC_SUCCESS);
  TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
  // A reset after setting 200 answers the whole range again, with the current value back at 300.
  ASSERT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap), TWRC_SUCCESS);
  ExpectBlock(cap, TWON_RANGE, RangeFix({{{0, kTenth}, {32767, 0}, {0, kTenth}, {300, 0}, {300, 0}}}), "reset");
  // Capabilities without an apply step are reset with success too.
  for (TW_UINT16 id : {ICAP_EXPOSURETIME, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT}) {
    cap = TW_CAPABILITY{id, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap), TWRC_SUCCESS) << id;
    ASSERT_NE(+cap.hContainer, nullptr);
    free(cap.hContainer);
  }
  // The supported list cannot be reset and fails with TWCC_BADCAP.
  cap = TW_CAPABILITY{CAP_SUPPORTEDCAPS, TWON_DONTCARE16, nullptr};
  EXPECT_EQ(Call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BADCAP);
}

TEST_F(Capabilities, DeviceEventListRoundTrips) {
  Bytes b;
  // An array block without trailing zeros: type, count 2, two items, 10 bytes.
  Put16(b, TWTY_UINT16);
  Put32(b, 2);
  Put16(b, 1);  // battery
  Put16(b, 5);  // resolution
  EXPECT_EQ(SetBlock(CAP_DEVICEEVENT, TWON_ARRAY, b), TWRC_SUCCESS);
  ExpectGet(MSG_GET, CAP_DEVICEEVENT, TWON_ARRAY, Array16({1, 5}), "device events");
  // An enumeration for an array: refused as a container type.
  EXPECT_EQ(SetBlock(CAP_DEVICEEVENT, TWON_ENUMERATION, Enum16({1}, 0, 0)), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_CAPUNSUPPORTED);
}

TEST_F(Capabilities, UnitsChangeConvertsResolutionsAndPhysicalSizes) {
  ASSERT_EQ(SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES), TWRC_SUCCESS);
  EXPECT_EQ(Source->FormSource()->Settings.Units, TWUN_INCHES);
  // Converting from pixels resets the resolution range to its defaults.
  ExpectGet(MSG_GET, ICAP_XRESOLUTION, TWON_RANGE,
            RangeFix({{{0, kTenth}, {32767, 0}, {0, kTenth}, {300, 0}, {300, 0}}}), "inches from pixels: a reset");
  // 640 / 300 = 2.1333..: 139810 sixty-five-thousandths, 2 + 0x2222.
  ExpectGet(MSG_GETCURRENT, ICAP_PHYSICALWIDTH, TWON_ONEVALUE, OneFix(2, 0x2222), "width in inches");
  // 480 / 300 = 1.6, whole part 1 plus 0x999A / 65536 (39322 / 65536, about 0.60001).
  ExpectGet(MSG_GETCURRENT, ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, OneFix(1, 0x999A), "height in inches");

  ASSERT_EQ(SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_XRESOLUTION), 118.1);  // 300 / 2.54 on the 0.1 grid
  // 32767 / 2.54 = 12900.39..., which lands on 12900.4 on the 0.1 grid.
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetMaxValue().AsFloat(), 12900.4);
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetDefaultValue().AsFloat(), 118.1);
  EXPECT_DOUBLE_EQ(Source->FormSource()->Settings.XRes, 118.1);
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_PHYSICALWIDTH), 5.4191);  // 640 / 118.1

  // Back to inches: the maximum grows again before the current value is clamped against it.
  ASSERT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_UINT16, 12000), TWRC_SUCCESS);
  ASSERT_EQ(SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES), TWRC_SUCCESS);
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetMaxValue().AsFloat(), 32767.0);
  // 12000 × 2.54 = 30480, below the restored 32767, so it is not clamped.
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_XRESOLUTION), 30480.0);

  // Pixels: every resolution becomes 1.
  ASSERT_EQ(SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS), TWRC_SUCCESS);
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_XRESOLUTION), 1.0);
  // In pixels the physical width is the image width itself.
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_PHYSICALWIDTH), 640.0);
}

TEST(ResolutionUnits, ConversionsFollowTheLengthsOfEachUnit) {
  // 300 per inch in each unit: 2.54 cm, 6 picas, 72 points, 1440 twips to the inch.
  struct Case {
    uint32_t from, to;
    double value, expected;
  };
  // Further rows: 118.1 per cm × 2.54 = 299.974 per inch; 6 per point × 12 points to the pica = 72
  // per pica; any resolution in pixels becomes 1.
  const Case cases[] = {
      {TWUN_INCHES, TWUN_CENTIMETERS, 300, 300 / 2.54}, {TWUN_INCHES, TWUN_PICAS, 300, 50},
      {TWUN_INCHES, TWUN_POINTS, 300, 300.0 / 72},      {TWUN_INCHES, TWUN_TWIPS, 300, 300.0 / 1440},
      {TWUN_CENTIMETERS, TWUN_INCHES, 118.1, 299.974},  {TWUN_POINTS, TWUN_PICAS, 6, 72},
      {TWUN_INCHES, TWUN_PIXELS, 300, 1},               {TWUN_TWIPS, TWUN_PIXELS, 0.5, 1},
  };
  // A tolerance of 1e-9 leaves room only for floating-point rounding.
  for (const Case& c : cases)
    EXPECT_NEAR(TDsSettings::ConvertResolution(c.value, c.from, c.to), c.expected, 1e-9) << c.from << "->" << c.to;
}

TEST_F(Capabilities, RangeSetsNarrowButNeverWiden) {
  // Builds a range with a fixed step of 0.1 and default 300, so only min, max and current vary.
  auto range = [](std::pair<int, unsigned> min, std::pair<int, unsigned> max, std::pair<int, unsigned> current) {
    return RangeFix({{min, max, {0, kTenth}, {300, 0}, current}});
  };
  // A maximum of 600 narrows the stored 32767 and is taken as is.
  EXPECT_EQ(SetBlock(ICAP_XRESOLUTION, TWON_RANGE, range({0, kTenth}, {600, 0}, {300, 0})), TWRC_SUCCESS);
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetMaxValue().AsFloat(), 600.0);
  // A maximum below the stored minimum becomes the minimum: taken after adjustment.
  EXPECT_EQ(SetBlock(ICAP_XRESOLUTION, TWON_RANGE, range({0, kTenth}, {0, 0x0CCD}, {300, 0})), TWRC_CHECKSTATUS);
  EXPECT_EQ(Source->ConditionCode, TWCC_SUCCESS);
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetMaxValue().AsFloat(), 0.1);
  // Step and default never change.
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetStepSize().AsFloat(), 0.1);
  EXPECT_DOUBLE_EQ(Source->Capabilities.Find(ICAP_XRESOLUTION)->GetDefaultValue().AsFloat(), 300.0);
}

TEST_F(Capabilities, AValueOffTheGridIsTakenAdjusted) {
  // 300.04 as a FIX32: 300 + 2621/65536.
  EXPECT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, (2621u << 16) | 300u), TWRC_CHECKSTATUS);
  EXPECT_EQ(Status(), TWCC_SUCCESS);
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_XRESOLUTION), 300.0);
  // 40000 is above the maximum 32767 and is clamped to it.
  EXPECT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_UINT16, 40000), TWRC_CHECKSTATUS);
  EXPECT_DOUBLE_EQ(CurrentFix(ICAP_XRESOLUTION), 32767.0);
  // 150 lies on the grid and within the range, so it is taken unchanged and reaches the settings.
  EXPECT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_INT32, 150), TWRC_SUCCESS);
  EXPECT_DOUBLE_EQ(Source->FormSource()->Settings.XRes, 150.0);
}

// ---- the merge rules, all sixteen pairs ----------------------------------------------------------------------

std::unique_ptr<TTwnContainer> Make(uint16_t conType, uint16_t cap = CAP_XFERCOUNT) {
  // Items 10, 20, 30 with current and default index 1 (value 20); a range of 10 .. 30, step 10,
  // current 20; a single value 20.
  auto c = std::make_unique<TTwnContainer>();
  c->SetCap(cap);
  c->SetItemType(TWTY_INT32);
  c->SetConType(conType);
  switch (conType) {
    case TWON_ARRAY:
    case TWON_ENUMERATION:
      // The item count is cleared first so that AddItem starts from an empty list.
      c->SetNumItems(0);
      for (int v : {10, 20, 30}) c->AddItem(TwValue(v));
      c->SetCurrentIndex(1);
      c->SetDefaultIndex(1);
      break;
    case TWON_ONEVALUE: c->SetCurrentValue(TwValue(20)); break;
    case TWON_RANGE:
      c->SetMinValue(TwValue(10));
      c->SetMaxValue(TwValue(30));
      c->SetStepSize(TwValue(10));
      c->SetDefaultValue(TwValue(20));
      c->SetCurrentValue(TwValue(20));
      break;
  }
  return c;
}

TEST(MergeRules, SixteenPairsOfStoredAndNewContainers) {
  // New containers hold current value 30 (and, as ranges, 0 .. 40), so every taken value shows.
  auto fresh = [](uint16_t conType) {
    auto c = Make(conType);
    // The comma operator sets both indices to 2, the item 30.
    if (conType == TWON_ENUMERATION || conType == TWON_ARRAY) c->SetCurrentIndex(2), c->SetDefaultIndex(2);
    if (conType == TWON_ONEVALUE) c->SetCurrentValue(TwValue(30));
    if (conType == TWON_RANGE) {
      c->SetMinValue(TwValue(0));
      c->SetMaxValue(TwValue(40));
      c->SetCurrentValue(TwValue(30));
    }
    return c;
  };
  struct Case {
    uint16_t stored, fresh;
    uint16_t code;
    bool refused, adjusted;
    // -1 leaves the current value unchecked, as in every row with a stored array.
    int64_t current;  // stored current value afterwards
  };
  const Case cases[] = {
      {TWON_ARRAY, TWON_ARRAY, 0, false, false, -1},
      {TWON_ARRAY, TWON_ENUMERATION, 13, false, false, -1},
      {TWON_ARRAY, TWON_ONEVALUE, 13, false, false, -1},
      {TWON_ARRAY, TWON_RANGE, 13, false, false, -1},
      {TWON_ENUMERATION, TWON_ARRAY, 2, true, false, 20},
      {TWON_ENUMERATION, TWON_ENUMERATION, 0, false, false, 30},
      {TWON_ENUMERATION, TWON_ONEVALUE, 0, false, false, 30},
      {TWON_ENUMERATION, TWON_RANGE, 0, false, false, 30},
      {TWON_ONEVALUE, TWON_ARRAY, 2, true, false, 20},
      {TWON_ONEVALUE, TWON_ENUMERATION, 0, false, false, 30},
      {TWON_ONEVALUE, TWON_ONEVALUE, 0, false, false, 30},
      {TWON_ONEVALUE, TWON_RANGE, 0, false, false, 30},
      {TWON_RANGE, TWON_ARRAY, 2, true, false, 20},
      {TWON_RANGE, TWON_ENUMERATION, 0, false, false, 30},
      {TWON_RANGE, TWON_ONEVALUE, 0, false, false, 30},
      // The new range 0 .. 40 is narrowed to the stored 10 .. 30: adjusted.
      {TWON_RANGE, TWON_RANGE, 2, false, false, 30},
  };
  for (const Case& c : cases) {
    auto stored = Make(c.stored);
    auto news = fresh(c.fresh);
    // MergeContainer is static and needs no open source, only the two containers.
    const TMergeOutcome out = TTWAINSource::MergeContainer(*stored, *news);
    const std::string what = std::to_string(c.stored) + " <- " + std::to_string(c.fresh);
    EXPECT_EQ(out.Code, c.code) << what;
    EXPECT_EQ(out.Refused, c.refused) << what;
    EXPECT_EQ(out.Adjusted, c.adjusted) << what;
    if (c.current != -1) {
      EXPECT_EQ(stored->GetCurrentValue().AsInteger(), c.current) << what;
    }
  }
}

TEST(MergeRules, EdgesOfTheRules) {
  // Enumeration <- enumeration: a current value that is no item changes nothing.
  auto stored = Make(TWON_ENUMERATION);
  auto news = Make(TWON_ENUMERATION);
  // With current index 2 the new current value is 99, which is not one of the stored items 10, 20,
  // 30.
  news->SetItem(2, TwValue(99));
  news->SetCurrentIndex(2);
  TMergeOutcome out = TTWAINSource::MergeContainer(*stored, *news);
  EXPECT_EQ(out.Code, 2);
  EXPECT_TRUE(out.Refused);
  EXPECT_EQ(stored->GetCurrentValue().AsInteger(), 20);
  // ... a current item with a default that is no item: current taken, the default not.
  news = Make(TWON_ENUMERATION);
  news->SetCurrentIndex(0);
  news->SetItem(2, TwValue(99));
  // The new default index points at 99, which is not a stored item, so the stored default 20
  // stays.
  news->SetDefaultIndex(2);
  out = TTWAINSource::MergeContainer(*stored, *news);
  EXPECT_EQ(out.Code, 2);
  EXPECT_FALSE(out.Refused);
  EXPECT_EQ(stored->GetCurrentValue().AsInteger(), 10);
  EXPECT_EQ(stored->GetDefaultValue().AsInteger(), 20);
  // Range <- single value below the minimum: clamped, so adjusted.
  stored = Make(TWON_RANGE);
  news = Make(TWON_ONEVALUE);
  // 3 lies below the stored minimum 10.
  news->SetCurrentValue(TwValue(3));
  out = TTWAINSource::MergeContainer(*stored, *news);
  EXPECT_TRUE(out.Adjusted);
  EXPECT_EQ(stored->GetCurrentValue().AsInteger(), 10);
  // Enumeration <- range with a current above the items: clamp rule C takes the largest item.
  stored = Make(TWON_ENUMERATION);
  news = Make(TWON_RANGE);
  news->SetMaxValue(TwValue(100));
  // 90 lies above the largest stored item 30, so the stored current value becomes 30.
  news->SetCurrentValue(TwValue(90));
  out = TTWAINSource::MergeContainer(*stored, *news);
  EXPECT_EQ(out.Code, 2);
  EXPECT_EQ(stored->GetCurrentValue().AsInteger(), 30);
  // Array <- array of another capability: nothing changes.
  stored = Make(TWON_ARRAY);
  news = Make(TWON_ARRAY);
  news->SetNumItems(1);
  out = TTWAINSource::MergeContainer(*stored, *news);
  // The stored array still holds all three of its items.
  EXPECT_EQ(stored->GetNumItems(), 3);
}

}  // namespace
