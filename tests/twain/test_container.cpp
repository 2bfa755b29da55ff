// Capability containers: tagged values, slots of every item type, the four layouts, range snapping, the list,
// and the FIX32 conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "twain/kelTWAINContainer.h"
#include "twain/kelTWAINFix.h"

namespace {

// One expected conversion. Frac counts 65536ths added to Whole, so a negative value has Whole
// below it and a positive fraction: -1.5 is -2 + 0x8000/65536.
struct FixCase {
  double value;
  int16_t whole;
  uint16_t frac;
};

TEST(Fix32, FloatToFix32RoundsToSixteenthsOfSixtyFourThousandAndClamps) {
  // 0.1 * 65536 = 6553.6 rounds to 6554 = 0x199A. 1.9999999 * 65536 is just under 131072, rounds
  // to it, and carries into Whole as 2 with Frac 0.
  const FixCase cases[] = {
      {1.5, 1, 0x8000},         {-1.5, -2, 0x8000},      {1.9999999, 2, 0},     {0.1, 0, 0x199A},
      {32767.0, 32767, 0},      {-32768.0, -32768, 0},   {300.0, 300, 0},       {-0.5, -1, 0x8000},
      // Outside the type: clamped, not wrapped into the opposite sign.
      {40000.0, 32767, 0xFFFF}, {-40000.0, -32768, 0},   {1e300, 32767, 0xFFFF},
      // A half of 1/65536 rounds to even.
      {0.5 / 65536, 0, 0},      {1.5 / 65536, 0, 2},
  };
  for (const FixCase& c : cases) {
    const TW_FIX32 f = FloatToFix32(c.value);
    EXPECT_EQ(f.Whole, c.whole) << c.value;
    EXPECT_EQ(f.Frac, c.frac) << c.value;
  }
}

TEST(Fix32, Fix32ToFloatRoundsTheFractionToFourDecimals) {
  EXPECT_DOUBLE_EQ(Fix32ToFloat({0, 0x1999}), 0.1);
  EXPECT_DOUBLE_EQ(Fix32ToFloat({0, 0x199A}), 0.1);
  EXPECT_EQ(Fix32ToFloat({-2, 0x8000}), -1.5);
  EXPECT_DOUBLE_EQ(Fix32ToFloat({2, 0x2222}), 2.1333);  // 640 / 300
  EXPECT_DOUBLE_EQ(Fix32ToFloat({118, 0x199A}), 118.1);
}

// Text is converted when compared with a number. Equality with text that is no number answers
// false, but ordering throws ETwValueConversion. Division always yields a float, even between
// integers.
TEST(TaggedValue, ComparesAcrossKindsAndRefusesTextThatIsNoNumber) {
  EXPECT_TRUE(TwValue(300) == TwValue(300.0));
  EXPECT_TRUE(TwValue("12") == TwValue(12));
  EXPECT_FALSE(TwValue("abc") == TwValue(0));
  EXPECT_TRUE(TwValue(0.1) < TwValue(1));
  EXPECT_TRUE(TwValue(true) == TwValue(1));
  EXPECT_THROW((void)(TwValue("abc") < TwValue(1)), ETwValueConversion);
  EXPECT_TRUE((TwValue(7) / TwValue(2)).IsFloat());
  EXPECT_EQ((TwValue(7) - TwValue(2)).AsInteger(), 5);
  EXPECT_EQ(TwValue(2.5).AsInteger(), 2);  // halves to even
  EXPECT_EQ(TwValue(300.0).AsString(), "300");
  EXPECT_EQ(TwValue(0.1).AsString(), "0.1");
}

// Each item type written into a slot and read back, with the bytes the slot then holds.
TEST(Slot, EveryItemTypeRoundTripsThroughItsSlot) {
  // Type written, value given, value expected back, and the leading bytes the slot must then hold.
  // The expected bytes show every 4-byte slot written in full, low byte first, even for 1-byte
  // types. A FRAME written with a plain number reads back 0 and leaves zeros.
  struct Case {
    uint16_t type;
    TwValue in;
    TwValue out;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {TWTY_INT8, TwValue(-5), TwValue(-5), {0xFB, 0, 0, 0}},
      {TWTY_INT16, TwValue(-1), TwValue(-1), {0xFF, 0xFF, 0, 0}},
      {TWTY_INT32, TwValue(-70000), TwValue(-70000), {0x90, 0xEE, 0xFE, 0xFF}},
      {TWTY_UINT8, TwValue(200), TwValue(200), {200, 0, 0, 0}},
      {TWTY_UINT16, TwValue(65535), TwValue(65535), {0xFF, 0xFF, 0, 0}},
      // The 32 bits are taken as a signed integer.
      {TWTY_UINT32, TwValue(int64_t{0xFFFFFFFF}), TwValue(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
      {TWTY_BOOL, TwValue(true), TwValue(true), {1, 0, 0, 0}},
      {TWTY_BOOL, TwValue(0), TwValue(false), {0, 0, 0, 0}},
      {TWTY_FIX32, TwValue(2.5), TwValue(2.5), {2, 0, 0x00, 0x80}},
      {TWTY_FRAME, TwValue(9), TwValue(0), {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t slot[16];
    // Filling with 0xAA makes any byte the write leaves untouched show up in the byte comparison.
    std::memset(slot, 0xAA, sizeof slot);
    ASSERT_TRUE(WriteSlot(slot, sizeof slot, c.type, c.in)) << c.type;
    EXPECT_TRUE(ReadSlot(slot, sizeof slot, c.type) == c.out) << c.type;
    EXPECT_EQ(std::vector<uint8_t>(slot, slot + c.bytes.size()), c.bytes) << c.type;
  }
}

// A STR32 slot is 34 bytes: 40 characters are cut to 33, and the last byte is set to zero.
TEST(Slot, TextIsCutToItsTypeSizeLessOne) {
  uint8_t slot[34];
  const std::string forty(40, 'x');
  ASSERT_TRUE(WriteSlot(slot, sizeof slot, TWTY_STR32, TwValue(forty)));
  EXPECT_EQ(ReadSlot(slot, sizeof slot, TWTY_STR32).AsString(), std::string(33, 'x'));
  EXPECT_EQ(slot[33], 0);
  // A text type does not fit a 4-byte range field: nothing is written, nothing read.
  uint8_t field[4] = {1, 2, 3, 4};
  EXPECT_FALSE(WriteSlot(field, 4, TWTY_STR32, TwValue("abc")));
  EXPECT_EQ(field[0], 1);
  EXPECT_EQ(ReadSlot(field, 4, TWTY_STR32).AsString(), "");
}

// QuerySupport starts at -1. A one-value container counts as one item.
TEST(Container, FreshContainerIsAUint16SingleValueZero) {
  TTwnContainer c;
  EXPECT_EQ(c.Cap(), 0);
  EXPECT_EQ(c.ConType(), TWON_ONEVALUE);
  EXPECT_EQ(c.ItemType(), TWTY_UINT16);
  EXPECT_EQ(c.QuerySupport, -1);
  EXPECT_EQ(c.GetCurrentValue().AsInteger(), 0);
  EXPECT_EQ(c.GetNumItems(), 1);
}

TEST(Container, EnumerationSetCurrentValueIgnoresNonMembers) {
  TTwnContainer c;
  // Switching to an enumeration gives ten zero items.
  c.SetConType(TWON_ENUMERATION);
  EXPECT_EQ(c.GetNumItems(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.GetItem(i).AsInteger(), 0);
  c.SetNumItems(3);
  EXPECT_EQ(c.GetNumItems(), 3);
  for (int i = 0; i < 3; ++i) c.SetItem(i, TwValue(i));
  // 5 is not among the items 0, 1, 2, so the current index stays 0 rather than being set anywhere.
  c.SetCurrentValue(TwValue(5));
  EXPECT_EQ(c.GetCurrentIndex(), 0);
  c.SetCurrentValue(TwValue(2));
  EXPECT_EQ(c.GetCurrentIndex(), 2);
  c.SetCurrentIndex(3);  // out of range: ignored
  EXPECT_EQ(c.GetCurrentIndex(), 2);
  // A smaller count leaves the memory in place: growing again finds the old item.
  c.SetNumItems(2);
  // An index at or past the count reads as -1.
  EXPECT_EQ(c.GetItem(2).AsInteger(), -1);
  c.SetNumItems(3);
  EXPECT_EQ(c.GetItem(2).AsInteger(), 2);
}

TEST(Container, RangeSnapsToStepsCountedFromTheMinimum) {
  TTwnContainer c;
  c.SetItemType(TWTY_FIX32);
  c.SetConType(TWON_RANGE);
  // Snapping takes round((v - min) / step) steps from the minimum, then clamps to [min, max].
  c.SetMinValue(TwValue(0.1));
  c.SetMaxValue(TwValue(32767.0));
  c.SetStepSize(TwValue(0.1));
  // 300.04: (300.04 - 0.1) / 0.1 = 2999.4, rounds to 2999, giving 0.1 + 299.9 = 300.0. 0.26: 1.6
  // rounds to 2, giving 0.3. 0.0 and 40000.0 are clamped to the ends.
  const std::pair<double, double> cases[] = {{300.04, 300.0}, {0.0, 0.1}, {40000.0, 32767.0}, {118.11, 118.1}, {0.26, 0.3}};
  for (const auto& [in, out] : cases) {
    c.SetCurrentValue(TwValue(in));
    EXPECT_DOUBLE_EQ(c.GetCurrentValue().AsFloat(), out) << in;
  }
  // Step 0 takes any value within the range as it is.
  c.SetStepSize(TwValue(0));
  c.SetCurrentValue(TwValue(123.4567));
  EXPECT_DOUBLE_EQ(c.GetCurrentValue().AsFloat(), 123.4567);
  // The default is clamped like the current value: -5.0 falls below the minimum and becomes 0.1.
  c.SetDefaultValue(TwValue(-5.0));
  EXPECT_DOUBLE_EQ(c.GetDefaultValue().AsFloat(), 0.1);
}

TEST(Container, IntegerRangeSnapsInIntegers) {
  TTwnContainer c;
  c.SetItemType(TWTY_INT32);
  c.SetConType(TWON_RANGE);
  c.SetMinValue(TwValue(10));
  c.SetMaxValue(TwValue(100));
  c.SetStepSize(TwValue(25));
  // (59 - 10) / 25 = 1.96 rounds to 2 steps, giving 10 + 50 = 60.
  c.SetCurrentValue(TwValue(59));
  EXPECT_EQ(c.GetCurrentValue().AsInteger(), 60);
  c.SetCurrentValue(TwValue(100));  // 10 + 4 * 25 = 110 is above the maximum again
  EXPECT_EQ(c.GetCurrentValue().AsInteger(), 100);
}

TEST(Container, MinAndMaxOverItems) {
  TTwnContainer array;
  array.SetConType(TWON_ARRAY);
  // With no items the maximum is reported as -1.
  array.SetNumItems(0);
  EXPECT_EQ(array.GetMaxValue().AsInteger(), -1);
  // Duplicates and order do not matter to the minimum and maximum.
  for (int v : {4, 1, 9, 1, 9}) array.AddItem(TwValue(v));
  EXPECT_EQ(array.GetMinValue().AsInteger(), 1);
  EXPECT_EQ(array.GetMaxValue().AsInteger(), 9);
  TTwnContainer text;
  text.SetItemType(TWTY_STR32);
  // A text item type has no numeric maximum and also gives -1.
  EXPECT_EQ(text.GetMaxValue().AsInteger(), -1);
}

TEST(Container, RecordsAndCounts) {
  TTwnContainer array;
  array.SetConType(TWON_ARRAY);
  array.SetNumItems(2);
  // An array answers a single-value request with its array record.
  EXPECT_EQ(array.GetRecord(true), array.GetRecord(false));

  TTwnContainer e;
  e.SetConType(TWON_ENUMERATION);
  e.SetNumItems(3);
  e.SetItem(2, TwValue(77));
  // For the one-value record the enumeration's current item (77) is copied after the 2-byte item
  // type.
  e.SetCurrentIndex(2);
  const std::vector<uint8_t>* single = e.GetRecord(true);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(ReadSlot(single->data() + 2, 4, TWTY_UINT16).AsInteger(), 77);

  TTwnContainer r;
  r.SetConType(TWON_RANGE);
  EXPECT_EQ(r.GetNumItems(), 1);
  // A range record is the 2-byte item type followed by five 4-byte fields, 22 bytes, and counts as
  // one item.
  EXPECT_EQ(r.GetRecord(false)->size(), 22u);
  TTwnContainer missing;
  missing.SetConType(TWON_ARRAY);
  // Clear leaves no record, and the count is then -1.
  missing.Clear();
  EXPECT_EQ(missing.GetNumItems(), -1);
}

// An enumeration record is a 14-byte header (type, count, current, default), a 4-byte slot per
// item and a 4-byte tail. Three items give 18 + 3 * 4 = 30 bytes in the copy.
TEST(Container, AssignCopiesTheUsedPartOfEachRecord) {
  TTwnContainer e;
  e.SetCap(ICAP_UNITS);
  e.SetConType(TWON_ENUMERATION);
  e.SetNumItems(0);
  for (int v : {0, 1, 5}) e.AddItem(TwValue(v));
  e.SetCurrentIndex(2);
  TTwnContainer copy;
  // Assign also takes the capability id, and the current index, so the copy's current value is
  // item 2, which is 5.
  copy.Assign(e);
  EXPECT_EQ(copy.Cap(), ICAP_UNITS);
  EXPECT_EQ(copy.GetRecord(false)->size(), 18u + 3 * 4);
  EXPECT_EQ(copy.GetCurrentValue().AsInteger(), 5);

  TTwnContainer r;
  r.SetItemType(TWTY_FIX32);
  r.SetConType(TWON_RANGE);
  r.SetMaxValue(TwValue(9.5));
  // Assigning a range over an enumeration replaces the layout and record size entirely.
  copy.Assign(r);
  EXPECT_EQ(copy.GetRecord(false)->size(), 22u);
  EXPECT_EQ(copy.GetMaxValue().AsFloat(), 9.5);
}

TEST(Container, SetCapGivesTheDefaultItemType) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {CAP_XFERCOUNT, TWTY_INT16},     {ICAP_XRESOLUTION, TWTY_FIX32}, {CAP_AUTHOR, TWTY_STR128},
      {CAP_INDICATORS, TWTY_BOOL},     {ICAP_FRAMES, TWTY_FRAME},      {0x1104, TWTY_UINT8},
      {0x1016, TWTY_UINT32},           {0x1019, TWTY_INT32},           {0x1004, TWTY_STR32},
      {0x1001, TWTY_STR255},           {CAP_SUPPORTEDCAPS, TWTY_UINT16}};
  // Each id has a fixed default item type. Ids without one give kKeepItemType.
  for (const auto& [cap, type] : cases) EXPECT_EQ(TTwnContainer::DefaultItemType(cap), type) << cap;
  EXPECT_EQ(TTwnContainer::DefaultItemType(0x8001), kKeepItemType);
  TTwnContainer c;
  c.SetItemType(TWTY_INT32);
  c.SetCap(0x8001);  // unknown: the item type stays
  EXPECT_EQ(c.ItemType(), TWTY_INT32);
}

TEST(Container, SetFromRecordAdoptsOnlyWellFormedRecordsOfTheFourTypes) {
  TTwnContainer c;
  // An enumeration of the widest text type: its current item is mirrored without overrunning anything.
  std::vector<uint8_t> wide(14 + 2 * 1027 + 4, 0);
  wide[0] = TWTY_STR1024;
  wide[2] = 2;
  wide[6] = 1;
  EXPECT_TRUE(c.SetFromRecord(0x9000, TWON_ENUMERATION, wide));
  EXPECT_EQ(c.ItemType(), TWTY_STR1024);
  EXPECT_NE(c.GetRecord(true), nullptr);
  // Unknown container type, an unknown item type, a short record: refused (and freed).
  EXPECT_FALSE(c.SetFromRecord(1, 7, std::vector<uint8_t>(22, 0)));
  EXPECT_FALSE(c.SetFromRecord(1, TWON_ONEVALUE, std::vector<uint8_t>{15, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> shortArray(10, 0);
  shortArray[2] = 5;  // five items claimed, none present
  EXPECT_FALSE(c.SetFromRecord(1, TWON_ARRAY, shortArray));
}

TEST(Container, WiderItemTypeKeepsEveryCountedItemInsideTheRecord) {
  TTwnContainer c;
  c.SetConType(TWON_ARRAY);  // ten UINT16 items in 4-byte slots
  // Widening the item type must widen every slot, so item 9 of ten still fits. Its 300 characters
  // are cut to 255.
  c.SetItemType(TWTY_STR255);
  c.SetItem(9, TwValue(std::string(300, 'y')));
  EXPECT_EQ(c.GetItem(9).AsString(), std::string(255, 'y'));
}

// ---- an application's container read into a record ------------------------------------------------------------

// Bytes of a container or record in this machine's order, as an application lays them out.
struct Layout {
  // Values are appended in host byte order, as an application on the same machine would write
  // them.
  std::vector<uint8_t> b;
  Layout& U8(uint8_t v) { return Put(&v, 1); }
  Layout& U16(uint16_t v) { return Put(&v, 2); }
  Layout& U32(uint32_t v) { return Put(&v, 4); }
  // Reserves Size zeroed bytes and copies the text without its terminator. A text shorter than
  // Size is therefore zero-terminated by the padding.
  Layout& Text(const char* text, size_t size) {
    const size_t at = b.size();
    b.resize(at + size, 0);
    std::memcpy(b.data() + at, text, std::strlen(text));
    return *this;
  }
  // Zeros up to a total of Size bytes.
  Layout& To(size_t size) {
    // resize also cuts bytes already past Size.
    b.resize(size, 0);
    return *this;
  }
  Layout& Put(const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
};

// A one-value record always has room for the widest slot after the item offset, whatever the item
// type, as every one-value case expects.
constexpr size_t kOneValueRecord = kOneValueItemOffset + kMaxSlotSize;

// What the source takes from an application's MSG_SET container: every layout, every widening rule, and
// the checks that come before any item is read. Each container is exactly as long as it says, so that a
// read past it shows under AddressSanitizer.
TEST(ApplicationContainer, BecomesARecordOfWidenedItemsCheckedBeforeTheyAreRead) {
  // A case names its reason, the layout, the application's bytes, the expected condition code and
  // the expected record. The record is empty where the container is refused.
  const struct {
    const char* why;
    uint16_t conType;
    std::vector<uint8_t> container;
    uint16_t cc;
    std::vector<uint8_t> record;
  } cases[] = {
      {"a signed byte is sign-extended", TWON_ONEVALUE, Layout().U16(TWTY_INT8).U8(0xFD).To(6).b, TWCC_SUCCESS,
       Layout().U16(TWTY_INT8).U32(0xFFFFFFFD).To(kOneValueRecord).b},
      {"a signed 16-bit value is sign-extended", TWON_ONEVALUE, Layout().U16(TWTY_INT16).U16(0xFFFE).U16(0).b,
       TWCC_SUCCESS, Layout().U16(TWTY_INT16).U32(0xFFFFFFFE).To(kOneValueRecord).b},
      {"an unsigned byte is zero-extended", TWON_ONEVALUE, Layout().U16(TWTY_UINT8).U8(0xFD).To(6).b, TWCC_SUCCESS,
       Layout().U16(TWTY_UINT8).U32(0xFD).To(kOneValueRecord).b},
      {"a 16-bit item takes the low half of its field, whatever the rest holds", TWON_ONEVALUE,
       Layout().U16(TWTY_UINT16).U16(0xFFFF).U16(0xAAAA).b, TWCC_SUCCESS,
       Layout().U16(TWTY_UINT16).U32(0xFFFF).To(kOneValueRecord).b},
      {"a Boolean is 16 bits", TWON_ONEVALUE, Layout().U16(TWTY_BOOL).U16(1).U16(0xAAAA).b, TWCC_SUCCESS,
       Layout().U16(TWTY_BOOL).U32(1).To(kOneValueRecord).b},
      {"a FIX32 is copied", TWON_ONEVALUE, Layout().U16(TWTY_FIX32).U16(300).U16(0x8000).b, TWCC_SUCCESS,
       Layout().U16(TWTY_FIX32).U16(300).U16(0x8000).To(kOneValueRecord).b},
      {"a text is copied whole", TWON_ONEVALUE, Layout().U16(TWTY_STR32).Text("Kelbrook", 34).b, TWCC_SUCCESS,
       Layout().U16(TWTY_STR32).Text("Kelbrook", 34).To(kOneValueRecord).b},
      {"array items go into 4-byte slots, with the record's tail", TWON_ARRAY,
       Layout().U16(TWTY_UINT16).U32(3).U16(1).U16(0x8000).U16(0xFFFF).b, TWCC_SUCCESS,
       Layout().U16(TWTY_UINT16).U32(3).U32(1).U32(0x8000).U32(0xFFFF).U32(0).b},
      {"an empty array", TWON_ARRAY, Layout().U16(TWTY_INT8).U32(0).b, TWCC_SUCCESS,
       Layout().U16(TWTY_INT8).U32(0).U32(0).b},
      {"the largest array", TWON_ARRAY, Layout().U16(TWTY_UINT8).U32(kMaxContainerItems).To(6 + kMaxContainerItems).b,
       TWCC_SUCCESS, Layout().U16(TWTY_UINT8).U32(kMaxContainerItems).To(6 + 4 * kMaxContainerItems + 4).b},
      {"one item more than an array may hold, refused unread", TWON_ARRAY,
       Layout().U16(TWTY_UINT8).U32(kMaxContainerItems + 1).b, TWCC_BADVALUE, {}},
      {"an enumeration keeps its indexes", TWON_ENUMERATION,
       Layout().U16(TWTY_INT16).U32(2).U32(1).U32(0).U16(0xFFFF).U16(5).b, TWCC_SUCCESS,
       Layout().U16(TWTY_INT16).U32(2).U32(1).U32(0).U32(0xFFFFFFFF).U32(5).U32(0).b},
      {"a current index past the items", TWON_ENUMERATION, Layout().U16(TWTY_UINT16).U32(2).U32(2).U32(0).b,
       TWCC_BADVALUE, {}},
      {"a default index past the items", TWON_ENUMERATION, Layout().U16(TWTY_UINT16).U32(2).U32(0).U32(2).b,
       TWCC_BADVALUE, {}},
      {"an enumeration without items has no current one", TWON_ENUMERATION,
       Layout().U16(TWTY_UINT16).U32(0).U32(0).U32(0).b, TWCC_BADVALUE, {}},
      {"too many enumeration items", TWON_ENUMERATION,
       Layout().U16(TWTY_UINT16).U32(kMaxContainerItems + 1).U32(0).U32(0).b, TWCC_BADVALUE, {}},
      {"a range is copied field by field", TWON_RANGE,
       Layout().U16(TWTY_INT32).U32(1).U32(100).U32(3).U32(10).U32(40).b, TWCC_SUCCESS,
       Layout().U16(TWTY_INT32).U32(1).U32(100).U32(3).U32(10).U32(40).b},
      {"a range of texts has no 32-bit fields", TWON_RANGE, Layout().U16(TWTY_STR32).To(22).b, TWCC_BADVALUE, {}},
      {"an item type past TWTY_STR255", TWON_ONEVALUE, Layout().U16(TWTY_STR1024).b, TWCC_BADVALUE, {}},
      {"an item type no TWAIN version has", TWON_ARRAY, Layout().U16(0x40).b, TWCC_BADVALUE, {}},
      {"a layout that is none of the four", TWON_DONTCARE16, Layout().U16(TWTY_UINT16).b, TWCC_BUMMER, {}},
      {"the value below the four layouts", TWON_ARRAY - 1, Layout().U16(TWTY_UINT16).b, TWCC_BUMMER, {}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> container = c.container;  // exactly its size on the heap
    // The record starts with one byte, so a refusal must leave it emptied and success must replace
    // it rather than append to it.
    std::vector<uint8_t> record{0x55};
    EXPECT_EQ(RecordFromContainer(container.data(), c.conType, record), c.cc) << c.why;
    EXPECT_EQ(record, c.record) << c.why;
  }
}

TEST(ContainerList, NewContainerReplacesAnExistingId) {
  TTwnContainerList list;
  // CAP_XFERCOUNT is given twice: the second call must give a new container that takes the old
  // one's place.
  TTwnContainer* first = list.NewContainer(CAP_XFERCOUNT);
  list.NewContainer(ICAP_UNITS);
  TTwnContainer* second = list.NewContainer(CAP_XFERCOUNT);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(list.Find(CAP_XFERCOUNT), second);
  EXPECT_EQ(list.Count(), 2u);
  // The replacement gets the default item type of its capability, INT16 here.
  EXPECT_EQ(list.Find(CAP_XFERCOUNT)->ItemType(), TWTY_INT16);
  EXPECT_EQ(list.Find(0x4444), nullptr);
}

TEST(Frames, FrameViewsFollowTheEnumerationItems) {
  TTwnContainer c;
  c.SetCap(ICAP_FRAMES);
  c.SetConType(TWON_ENUMERATION);
  c.SetNumItems(2);
  // One frame view exists per enumeration item.
  ASSERT_EQ(c.Frames().size(), 2u);
  // The four FIX32 members in declaration order: Bottom is {4, 0}.
  TW_FRAME f{{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  c.Frames()[1].Set(f);
  c.SetNumItems(40);  // the record grows; the views still address their items
  EXPECT_EQ(c.Frames().size(), 40u);
  // Growing to 40 items may move the record, yet view 1 still reads item 1, so the views follow
  // the record rather than holding its old address.
  EXPECT_EQ(c.Frames()[1].Get().Bottom.Whole, 4);
}

}  // namespace
