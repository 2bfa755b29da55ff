/*
 * Converts TWAIN capability containers between the packed form an application sends and the
 * records a TTwnContainer keeps, and gives typed access to their items. TwValue is a tagged
 * integer, boolean, double or string value with locale-independent conversions and arithmetic.
 * ReadSlot and WriteSlot move one TwValue in or out of a raw item slot. RecordFromContainer widens
 * each packed item into a slot of at least 4 bytes. TTwnContainer keeps one record per container
 * type, mirrors the current value into its one-value record, and keeps TTwnFrame views over frame
 * items. TTwnContainerList owns containers and keeps at most one per capability id.
 */
#include "twain/kelTWAINContainer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <strings.h>

#include "twain/kelTWAINFix.h"

// ---- tagged value --------------------------------------------------------------------------------------------

namespace {

// Strips only spaces and tabs; a text made only of those becomes empty, which the parsers reject.
std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Whole-text number parsing, independent of the host's locale.
bool ParseInteger(const std::string& text, int64_t& out) {
  // std::from_chars rejects a leading '+', so it is skipped by hand; " +5 " parses as 5, a lone
  // "+" fails, and "5x" fails because the whole text must be used.
  const std::string s = Trimmed(text);
  if (s.empty()) return false;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseFloat(const std::string& text, double& out) {
  const std::string s = Trimmed(text);
  if (s.empty()) return false;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

[[noreturn]] void ConversionError(const std::string& text) {
  throw ETwValueConversion("Could not convert \"" + text + "\" to a number");
}

// A numeric view: integral values stay exact, the others are doubles.
struct Numeric {
  bool Integral;
  int64_t I;
  double F;
};

// Booleans count as integers 0 and 1; a string is tried as an integer first, so "7" stays exact
// and "7.5" becomes a double; any other text throws ETwValueConversion.
Numeric ToNumeric(const TwValue& v) {
  if (v.IsInteger() || v.IsBoolean()) return {true, v.AsInteger(), 0.0};
  if (v.IsFloat()) return {false, 0, v.AsFloat()};
  int64_t i;
  const std::string s = v.AsString();
  if (ParseInteger(s, i)) return {true, i, 0.0};
  double f;
  if (ParseFloat(s, f)) return {false, 0, f};
  ConversionError(s);
}

double AsDouble(const Numeric& n) { return n.Integral ? static_cast<double>(n.I) : n.F; }

template <typename IntOp, typename FloatOp>
TwValue Combine(const TwValue& a, const TwValue& b, IntOp intOp, FloatOp floatOp) {
  // Either operand may throw here for non-numeric text, before any result is built.
  const Numeric x = ToNumeric(a), y = ToNumeric(b);
  if (x.Integral && y.Integral) {
    int64_t r;
    // The int op returns true on overflow, so INT64_MAX + 1 skips this return and falls through to
    // the double result, about 9.22e18.
    if (!intOp(x.I, y.I, &r)) return TwValue(r);
  }
  return TwValue(floatOp(AsDouble(x), AsDouble(y)));
}

}  // namespace

int64_t TwRoundHalfEven(double X) {
  // NaN maps to 0; magnitudes beyond the int64 range saturate to its limits.
  if (std::isnan(X)) return 0;
  // Under the default rounding mode nearbyint rounds ties to even: 2.5 gives 2, 3.5 gives 4, -2.5
  // gives -2.
  const double r = std::nearbyint(X);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t TwValue::AsInteger() const {
  if (auto p = std::get_if<int64_t>(&V_)) return *p;
  if (auto p = std::get_if<bool>(&V_)) return *p ? 1 : 0;
  if (auto p = std::get_if<double>(&V_)) return TwRoundHalfEven(*p);
  // A string holding "3" parses exactly, while "2.5" falls back to the float parse and rounds to
  // 2.
  const std::string& s = std::get<std::string>(V_);
  int64_t i;
  if (ParseInteger(s, i)) return i;
  double f;
  if (ParseFloat(s, f)) return TwRoundHalfEven(f);
  ConversionError(s);
}

double TwValue::AsFloat() const {
  if (auto p = std::get_if<int64_t>(&V_)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&V_)) return *p ? 1.0 : 0.0;
  if (auto p = std::get_if<double>(&V_)) return *p;
  const std::string& s = std::get<std::string>(V_);
  double f;
  // ParseFloat trims the text itself, so " 1.5 " converts to 1.5.
  if (ParseFloat(s, f)) return f;
  ConversionError(s);
}

bool TwValue::AsBoolean() const {
  if (auto p = std::get_if<bool>(&V_)) return *p;
  if (auto p = std::get_if<int64_t>(&V_)) return *p != 0;
  if (auto p = std::get_if<double>(&V_)) return *p != 0.0;
  // "TRUE" or " false " match case-insensitively after trimming; other text is judged as a number,
  // so "0.0" is false, "2" is true and "yes" throws.
  const std::string s = Trimmed(std::get<std::string>(V_));
  if (strcasecmp(s.c_str(), "true") == 0) return true;
  if (strcasecmp(s.c_str(), "false") == 0) return false;
  return AsFloat() != 0.0;
}

std::string TwValue::AsString() const {
  if (auto p = std::get_if<std::string>(&V_)) return *p;
  if (auto p = std::get_if<int64_t>(&V_)) return std::to_string(*p);
  if (auto p = std::get_if<bool>(&V_)) return *p ? "True" : "False";
  char buf[64];
  // Fifteen significant digits in general format, so 0.1 prints as "0.1" and very large or small
  // doubles switch to exponent form; a failed conversion yields "0".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(V_), std::chars_format::general, 15);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

bool operator==(const TwValue& a, const TwValue& b) {
  // Two strings compare as text, so "1.0" and "1" differ; a string against a number compares
  // numerically, so "1" equals integer 1.
  if (a.IsString() && b.IsString()) return a.AsString() == b.AsString();
  try {
    const Numeric x = ToNumeric(a), y = ToNumeric(b);
    if (x.Integral && y.Integral) return x.I == y.I;
    return AsDouble(x) == AsDouble(y);
  } catch (const ETwValueConversion&) {
    return false;  // a text that is no number equals no number
  }
}

bool operator<(const TwValue& a, const TwValue& b) {
  if (a.IsString() && b.IsString()) return a.AsString() < b.AsString();
  // No catch here: comparing non-numeric text with a number throws ETwValueConversion.
  const Numeric x = ToNumeric(a), y = ToNumeric(b);
  if (x.Integral && y.Integral) return x.I < y.I;
  return AsDouble(x) < AsDouble(y);
}

TwValue operator+(const TwValue& a, const TwValue& b) {
  return Combine(
      a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_add_overflow(x, y, r); },
      [](double x, double y) { return x + y; });
}

TwValue operator-(const TwValue& a, const TwValue& b) {
  return Combine(
      a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_sub_overflow(x, y, r); },
      [](double x, double y) { return x - y; });
}

TwValue operator*(const TwValue& a, const TwValue& b) {
  return Combine(
      a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_mul_overflow(x, y, r); },
      [](double x, double y) { return x * y; });
}

TwValue operator/(const TwValue& a, const TwValue& b) {
  // Division always yields a double, so 7 / 2 gives 3.5 and dividing by zero follows IEEE rules
  // instead of trapping.
  return TwValue(AsDouble(ToNumeric(a)) / AsDouble(ToNumeric(b)));
}

// ---- item types ----------------------------------------------------------------------------------------------

size_t TwainItemSize(uint16_t Type) {
  // Indexed by item type; any type beyond the table has size 0, which every caller treats as
  // unknown.
  static constexpr size_t kSizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 1027, 512};
  return Type < std::size(kSizes) ? kSizes[Type] : 0;
}

// Records store each item in at least 4 bytes, so a 1- or 2-byte item still occupies a 4-byte
// slot.
size_t TwainSlotSize(uint16_t Type) { return std::max<size_t>(TwainItemSize(Type), 4); }

bool IsStringItemType(uint16_t Type) { return Type >= TWTY_STR32 && Type <= TWTY_UNI512; }

namespace {

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The "unset" value is an empty string for string types and -1 for every other type.
TwValue UnsetFor(uint16_t Type) { return IsStringItemType(Type) ? TwValue(std::string()) : TwValue(int64_t{-1}); }

}  // namespace

TwValue ReadSlot(const uint8_t* Slot, size_t Avail, uint16_t Type) {
  const size_t size = TwainItemSize(Type);
  // A null slot, an unknown type or a slot shorter than the item yields the unset value instead of
  // reading out of bounds.
  if (Slot == nullptr || size == 0 || size > Avail) return UnsetFor(Type);
  switch (Type) {
    case TWTY_INT8: return TwValue(int64_t{static_cast<int8_t>(Slot[0])});
    case TWTY_INT16: return TwValue(int64_t{static_cast<int16_t>(LoadU16(Slot))});
    case TWTY_INT32:
    case TWTY_UINT32: return TwValue(int64_t{static_cast<int32_t>(LoadU32(Slot))});
    case TWTY_UINT8: return TwValue(int64_t{Slot[0]});
    case TWTY_UINT16: return TwValue(int64_t{LoadU16(Slot)});
    // Booleans are read as 32 bits when a full slot is available and as 16 bits otherwise.
    case TWTY_BOOL: return TwValue(Avail >= 4 ? LoadU32(Slot) != 0 : LoadU16(Slot) != 0);
    case TWTY_FIX32: {
      TW_FIX32 f;
      std::memcpy(&f, Slot, 4);
      return TwValue(Fix32ToFloat(f));
    }
    case TWTY_FRAME: return TwValue(int64_t{0});
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255:
      // Reads at most the item's size and stops at the first NUL, so an unterminated buffer is
      // still bounded.
      return TwValue(std::string(reinterpret_cast<const char*>(Slot), strnlen(reinterpret_cast<const char*>(Slot), size)));
    default: return UnsetFor(Type);  // STR1024 and UNI512 are not converted
  }
}

bool WriteSlot(uint8_t* Slot, size_t Avail, uint16_t Type, const TwValue& Value) {
  const size_t size = TwainItemSize(Type);
  // The slot must hold a full record slot (at least 4 bytes), even for 1- and 2-byte items, since
  // the 4 bytes are cleared below.
  if (Slot == nullptr || size == 0 || TwainSlotSize(Type) > Avail) return false;
  switch (Type) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32:
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32: {
      // AsInteger may throw for non-numeric text, so the slot is left untouched on failure.
      const uint64_t v = static_cast<uint64_t>(Value.AsInteger());  // converted before the slot is touched
      std::memset(Slot, 0, 4);
      // Only the low bytes are kept: writing 300 into a 1-byte item stores 44.
      if (size == 1) Slot[0] = static_cast<uint8_t>(v);
      else if (size == 2) StoreU16(Slot, static_cast<uint16_t>(v));
      else StoreU32(Slot, static_cast<uint32_t>(v));
      return true;
    }
    case TWTY_BOOL: {
      const bool b = Value.AsBoolean();
      StoreU32(Slot, b ? 1 : 0);
      return true;
    }
    case TWTY_FIX32: {
      const TW_FIX32 f = FloatToFix32(Value.AsFloat());
      std::memcpy(Slot, &f, 4);
      return true;
    }
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255: {
      const std::string s = Value.AsString();
      // The whole item is zeroed and at most size - 1 bytes copied, so the text always ends in a
      // NUL and longer text is cut.
      std::memset(Slot, 0, size);
      std::memcpy(Slot, s.data(), std::min(s.size(), size - 1));
      return true;
    }
    default:  // TW_FRAME, STR1024, UNI512 take no tagged value
      StoreU32(Slot, 0);
      return true;
  }
}

namespace {

// An application's item widened into a record slot: signed types sign-extended, unsigned zero-extended.
void WidenItem(uint8_t* slot, const uint8_t* item, uint16_t type) {
  switch (type) {
    // Sign extension through int32_t: an INT8 byte of 0xFF becomes the 32-bit all-ones pattern,
    // read back as -1.
    case TWTY_INT8: StoreU32(slot, static_cast<uint32_t>(int32_t{static_cast<int8_t>(item[0])})); break;
    case TWTY_INT16: StoreU32(slot, static_cast<uint32_t>(int32_t{static_cast<int16_t>(LoadU16(item))})); break;
    case TWTY_UINT8: StoreU32(slot, item[0]); break;
    case TWTY_UINT16:
    // Booleans arrive as 16-bit items and are zero-extended into the 32-bit slot.
    case TWTY_BOOL: StoreU32(slot, LoadU16(item)); break;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: std::memcpy(slot, item, 4); break;
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255: std::memcpy(slot, item, TwainItemSize(type)); break;
    // Other types get the all-ones marker that Clear also uses for an unset item.
    default: StoreU32(slot, 0xFFFFFFFFu); break;
  }
}

}  // namespace

// Container has no length parameter, so it must hold the header and every item its header counts.
// Record is cleared first, so every failure leaves it empty; on success the result can be passed
// to SetFromRecord.
uint16_t RecordFromContainer(const uint8_t* Container, uint16_t ConType, std::vector<uint8_t>& Record) {
  Record.clear();
  // An unknown container type is refused before any byte of Container is read.
  if (!IsKnownConType(ConType)) return TWCC_BUMMER;
  const uint16_t type = LoadU16(Container);
  if (type > TWTY_STR255) return TWCC_BADVALUE;
  const size_t size = TwainItemSize(type);
  const size_t slot = TwainSlotSize(type);
  // Container items sit at their natural size and record items at slot size: the second INT16 item
  // is read at offset + 2 and written at offset + 4.
  auto widenItems = [&](size_t offset, uint32_t count) {
    for (size_t i = 0; i < count; ++i) WidenItem(&Record[offset + i * slot], Container + offset + i * size, type);
  };
  switch (ConType) {
    case TWON_ARRAY: {
      const uint32_t count = LoadU32(Container + 2);
      if (count > kMaxContainerItems) return TWCC_BADVALUE;
      // The header plus kRecordTail plus one slot per item; size_t{count} keeps the product from
      // wrapping in 32 bits.
      Record.assign(kArrayItemsOffset + kRecordTail + size_t{count} * slot, 0);
      // Copies the header unchanged, including item type and count.
      std::memcpy(Record.data(), Container, kArrayItemsOffset);
      widenItems(kArrayItemsOffset, count);
      break;
    }
    case TWON_ENUMERATION: {
      const uint32_t count = LoadU32(Container + 2);
      const uint32_t current = LoadU32(Container + 6);
      const uint32_t def = LoadU32(Container + 10);
      // Current and default indexes must name existing items, so later reads of the current item
      // stay inside the record.
      if (count > kMaxContainerItems || current >= count || def >= count) return TWCC_BADVALUE;
      Record.assign(kEnumItemsOffset + kRecordTail + size_t{count} * slot, 0);
      std::memcpy(Record.data(), Container, kEnumItemsOffset);
      widenItems(kEnumItemsOffset, count);
      break;
    }
    case TWON_ONEVALUE:
      Record.assign(kOneValueItemOffset + kMaxSlotSize, 0);
      // Only the item type is copied; the item itself is widened into the slot.
      std::memcpy(Record.data(), Container, 2);
      WidenItem(&Record[kOneValueItemOffset], Container + kOneValueItemOffset, type);
      break;
    case TWON_RANGE:
      if (size > 4) return TWCC_BADVALUE;  // range fields are 32 bits
      // Range fields are already 4 bytes wide, so the record is a byte copy of the container.
      Record.assign(Container, Container + kRangeRecordSize);
      break;
  }
  return TWCC_SUCCESS;
}

// ---- frames --------------------------------------------------------------------------------------------------

TW_FRAME TTwnFrame::Get() const {
  TW_FRAME f{};
  // A negative index addresses the one-value slot; otherwise the numbered item of the array or
  // enumeration record.
  const uint8_t* slot = Index_ < 0 ? Owner_->SingleSlot() : Owner_->ItemSlot(Index_);
  // Anything but a frame item type, or an index out of range, gives a zero frame.
  if (slot && Owner_->ItemType() == TWTY_FRAME) std::memcpy(&f, slot, sizeof f);
  return f;
}

void TTwnFrame::Set(const TW_FRAME& Frame) const {
  // Writes go to the one-value record directly; an out-of-range index gives a null slot and the
  // write is skipped.
  uint8_t* slot = Index_ < 0 ? Owner_->OneValueRecord_.data() + kOneValueItemOffset : Owner_->MutableItemSlot(Index_);
  if (slot && Owner_->ItemType() == TWTY_FRAME) std::memcpy(slot, &Frame, sizeof Frame);
}

// ---- container -----------------------------------------------------------------------------------------------

TTwnContainer::TTwnContainer() : OneValueRecord_(kOneValueItemOffset + kMaxSlotSize, 0) {
  // The one-value record is sized for the widest slot and starts with the current item type in its
  // header.
  StoreU16(OneValueRecord_.data(), ItemType_);
}

TTwnContainer::~TTwnContainer() = default;

TwValue TTwnContainer::Unset() const { return UnsetFor(ItemType_); }

void TTwnContainer::Clear() {
  ArrayRecord_ = {};
  EnumRecord_ = {};
  RangeRecord_ = {};
  Frames_.clear();
  std::fill(OneValueRecord_.begin(), OneValueRecord_.end(), 0);
  StoreU16(OneValueRecord_.data(), ItemType_);
  // Non-string, non-frame items are marked unset with all-ones bits, which read back as -1; string
  // and frame items stay zero.
  if (ItemType_ != TWTY_FRAME && !IsStringItemType(ItemType_)) StoreU32(OneValueRecord_.data() + kOneValueItemOffset, 0xFFFFFFFFu);
}

// Clear runs first so no record of the previous contents survives what Source lacks.
void TTwnContainer::Assign(const TTwnContainer& Source) {
  if (&Source == this) return;
  Clear();
  Cap_ = Source.Cap_;
  ConType_ = Source.ConType_;
  ItemType_ = Source.ItemType_;
  const size_t slot = TwainSlotSize(ItemType_);
  // Copies only the used part of each record (header, counted slots and tail), capped at the
  // source's real size.
  auto copyUsed = [](const std::vector<uint8_t>& from, size_t used) {
    return std::vector<uint8_t>(from.begin(), from.begin() + static_cast<ptrdiff_t>(std::min(used, from.size())));
  };
  if (!Source.ArrayRecord_.empty())
    ArrayRecord_ = copyUsed(Source.ArrayRecord_, kArrayItemsOffset + kRecordTail + size_t{LoadU32(&Source.ArrayRecord_[2])} * slot);
  if (!Source.EnumRecord_.empty())
    EnumRecord_ = copyUsed(Source.EnumRecord_, kEnumItemsOffset + kRecordTail + size_t{LoadU32(&Source.EnumRecord_[2])} * slot);
  if (!Source.RangeRecord_.empty()) RangeRecord_ = copyUsed(Source.RangeRecord_, kRangeRecordSize);
  std::fill(OneValueRecord_.begin(), OneValueRecord_.end(), 0);
  std::memcpy(OneValueRecord_.data(), Source.OneValueRecord_.data(), kOneValueItemOffset + slot);
  // Frames are rebuilt rather than copied, so each TTwnFrame points at this container, not at
  // Source.
  if (Cap_ == ICAP_FRAMES) RebuildFrames();
}

void TTwnContainer::SetCap(uint16_t Id) {
  // Changing the capability drops all contents; setting the same id keeps them.
  if (Id != Cap_) Clear();
  Cap_ = Id;
  // When the id has no entry in the table, kKeepItemType leaves the current item type in place.
  SetItemType(DefaultItemType(Id));
}

void TTwnContainer::SetConType(uint16_t Type) {
  if (Type != ConType_) Clear();
  ConType_ = Type;
  // Every container-type change sizes an array or enumeration to 10 items, or creates a zeroed
  // range record.
  SetNumItems(10);
}

void TTwnContainer::SetItemType(uint16_t Type) {
  // Unknown item types are ignored, so ItemType_ always has a nonzero item size.
  if (Type == kKeepItemType || TwainItemSize(Type) == 0) return;
  ItemType_ = Type;
  // Only header types change; item bytes are not converted to the new type.
  StoreU16(OneValueRecord_.data(), Type);
  // A wider item type must still find every counted item inside its record.
  if (!ArrayRecord_.empty()) {
    StoreU16(ArrayRecord_.data(), Type);
    EnsureCapacity(ArrayRecord_, kArrayItemsOffset, LoadU32(&ArrayRecord_[2]));
  }
  if (!EnumRecord_.empty()) {
    StoreU16(EnumRecord_.data(), Type);
    EnsureCapacity(EnumRecord_, kEnumItemsOffset, LoadU32(&EnumRecord_[2]));
  }
  if (!RangeRecord_.empty()) StoreU16(RangeRecord_.data(), Type);
}

uint16_t TTwnContainer::DefaultItemType(uint16_t Id) {
  struct Row {
    uint16_t Type;
    std::initializer_list<uint16_t> Ids;
  };
  static const Row kTable[] = {
      {TWTY_INT16, {0x0001, 0x1033, 0x113E, 0x1153}},
      {TWTY_INT32, {0x1019, 0x101A, 0x101B, 0x101C, 0x1032}},
      {TWTY_UINT8, {0x1104}},
      {TWTY_UINT16, {0x0100, 0x0101, 0x0102, 0x0103, 0x1005, 0x1006, 0x1012, 0x1017, 0x1018, 0x101D, 0x1020, 0x1022,
                     0x1026, 0x1029, 0x102C, 0x102D, 0x102E, 0x1106, 0x110C, 0x110E, 0x1110, 0x111A, 0x111C, 0x111D,
                     0x111E, 0x111F, 0x1120, 0x1122, 0x1126, 0x1127, 0x1128, 0x112A, 0x112B, 0x112C, 0x1136, 0x1138,
                     0x113A, 0x113B, 0x1140, 0x1142, 0x1143, 0x1146, 0x1147, 0x1148, 0x1149, 0x1201, 0x1202}},
      {TWTY_UINT32, {0x1016, 0x101E, 0x1028, 0x112E, 0x1139, 0x113C, 0x113D, 0x1141, 0x1144, 0x1145}},
      {TWTY_BOOL, {0x1002, 0x1003, 0x1007, 0x1008, 0x1009, 0x100A, 0x100B, 0x100D, 0x100E, 0x100F, 0x1010,
                   0x1011, 0x1013, 0x1014, 0x1015, 0x1021, 0x1027, 0x1030, 0x1100, 0x1107, 0x110D, 0x111B,
                   0x112D, 0x112F, 0x1137, 0x113F, 0x1150, 0x1151, 0x1152}},
      {TWTY_FIX32, {0x1101, 0x1103, 0x1105, 0x1108, 0x110A, 0x1111, 0x1112, 0x1113, 0x1116, 0x1117, 0x1118, 0x1119,
                    0x1121, 0x1123, 0x1124, 0x1125, 0x1130, 0x1131}},
      {TWTY_FRAME, {0x1114}},
      {TWTY_STR32, {0x1004, 0x101F, 0x1109}},
      {TWTY_STR128, {0x1000}},
      {TWTY_STR255, {0x1001, 0x1024, 0x102A, 0x102B}},
  };
  // Linear search; the first row listing Id wins.
  for (const Row& row : kTable)
    for (uint16_t id : row.Ids)
      if (id == Id) return row.Type;
  return kKeepItemType;
}

size_t TTwnContainer::ItemCapacity(const std::vector<uint8_t>& Record, size_t Offset) const {
  const size_t slot = TwainSlotSize(ItemType_);
  // Counts whole slots past Offset; a record shorter than its header holds none.
  return Record.size() < Offset ? 0 : (Record.size() - Offset) / slot;
}

// Grows only, filling with zeros; for 3 items in 4-byte slots it needs Offset + 12 + kRecordTail
// bytes.
void TTwnContainer::EnsureCapacity(std::vector<uint8_t>& Record, size_t Offset, size_t Count) {
  const size_t needed = Offset + Count * TwainSlotSize(ItemType_) + kRecordTail;
  if (Record.size() < needed) Record.resize(needed, 0);
}

// Every check runs before any state changes, so a false result leaves the container as it was.
// Record is taken by value and moved into place.
bool TTwnContainer::SetFromRecord(uint16_t Id, uint16_t Type, std::vector<uint8_t> Record) {
  if (Record.empty()) return false;
  if (Type < TWON_ARRAY || Type > TWON_RANGE || Record.size() < 2) return false;
  const uint16_t itemType = LoadU16(Record.data());
  // A slot size is always at least 4, so the divisions below cannot divide by zero.
  const size_t slot = TwainSlotSize(itemType);
  if (TwainItemSize(itemType) == 0) return false;
  // The record must hold what its header counts; anything else is refused rather than read past its end.
  size_t count = 0;
  switch (Type) {
    case TWON_ARRAY:
      if (Record.size() < kArrayItemsOffset) return false;
      count = LoadU32(&Record[2]);
      // Compares whole slots available against the counted items, avoiding an overflowing
      // multiplication.
      if ((Record.size() - kArrayItemsOffset) / slot < count) return false;
      break;
    case TWON_ENUMERATION:
      if (Record.size() < kEnumItemsOffset) return false;
      count = LoadU32(&Record[2]);
      if ((Record.size() - kEnumItemsOffset) / slot < count) return false;
      break;
    case TWON_ONEVALUE:
      if (Record.size() < kOneValueItemOffset + slot) return false;
      break;
    case TWON_RANGE:
      if (Record.size() < kRangeRecordSize) return false;
      break;
  }
  Clear();
  Cap_ = Id;
  ConType_ = Type;
  ItemType_ = itemType;
  std::fill(OneValueRecord_.begin(), OneValueRecord_.end(), 0);
  StoreU16(OneValueRecord_.data(), itemType);
  uint8_t* single = OneValueRecord_.data() + kOneValueItemOffset;
  switch (Type) {
    case TWON_ARRAY:
      ArrayRecord_ = std::move(Record);
      EnsureCapacity(ArrayRecord_, kArrayItemsOffset, count);
      break;
    case TWON_ENUMERATION: {
      EnumRecord_ = std::move(Record);
      EnsureCapacity(EnumRecord_, kEnumItemsOffset, count);
      const uint32_t current = LoadU32(&EnumRecord_[6]);
      // Mirrors the current item into the one-value record; an out-of-range current index leaves
      // it zeroed.
      if (current < count) std::memcpy(single, &EnumRecord_[kEnumItemsOffset + current * slot], slot);
      break;
    }
    case TWON_ONEVALUE:
      // A short one-value record is padded to full size so later writes of any item type fit.
      Record.resize(kOneValueItemOffset + kMaxSlotSize, 0);
      OneValueRecord_ = std::move(Record);
      break;
    case TWON_RANGE:
      RangeRecord_ = std::move(Record);
      // Extra bytes past the range fields are dropped; the current field is mirrored into the
      // one-value slot.
      RangeRecord_.resize(kRangeRecordSize);
      std::memcpy(single, &RangeRecord_[static_cast<size_t>(RangeField::Current)], 4);
      break;
  }
  if (Cap_ == ICAP_FRAMES) RebuildFrames();
  return true;
}

// Keeps the one-value record in step with the enumeration's current item or the range's current
// field, so GetRecord(true) reports the current value.
void TTwnContainer::RefreshSingle() {
  uint8_t* single = OneValueRecord_.data() + kOneValueItemOffset;
  const size_t slot = TwainSlotSize(ItemType_);
  if (ConType_ == TWON_ENUMERATION && !EnumRecord_.empty()) {
    StoreU16(OneValueRecord_.data(), ItemType_);
    if (const uint8_t* item = ItemSlot(GetCurrentIndex())) std::memcpy(single, item, slot);
  } else if (ConType_ == TWON_RANGE && !RangeRecord_.empty()) {
    StoreU16(OneValueRecord_.data(), ItemType_);
    std::memset(single, 0, slot);
    std::memcpy(single, &RangeRecord_[static_cast<size_t>(RangeField::Current)], 4);
  }
}

const std::vector<uint8_t>* TTwnContainer::GetRecord(bool Single) {
  RefreshSingle();
  // An array record is returned whatever Single says.
  if (ConType_ == TWON_ARRAY && !ArrayRecord_.empty()) return &ArrayRecord_;
  if (Single) return &OneValueRecord_;
  switch (ConType_) {
    case TWON_ENUMERATION: return EnumRecord_.empty() ? nullptr : &EnumRecord_;
    case TWON_ONEVALUE: return &OneValueRecord_;
    case TWON_RANGE: return RangeRecord_.empty() ? nullptr : &RangeRecord_;
    default: return nullptr;
  }
}

int TTwnContainer::GetNumItems() const {
  switch (ConType_) {
    // -1 means no record has been built yet for this container type.
    case TWON_ARRAY: return ArrayRecord_.empty() ? -1 : static_cast<int>(LoadU32(&ArrayRecord_[2]));
    case TWON_ENUMERATION: return EnumRecord_.empty() ? -1 : static_cast<int>(LoadU32(&EnumRecord_[2]));
    case TWON_ONEVALUE: return 1;
    case TWON_RANGE: return RangeRecord_.empty() ? -1 : 1;
    default: return -1;
  }
}

void TTwnContainer::SetNumItems(int N) {
  if (N < 0) return;
  switch (ConType_) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      std::vector<uint8_t>& record = ConType_ == TWON_ARRAY ? ArrayRecord_ : EnumRecord_;
      const size_t offset = ConType_ == TWON_ARRAY ? kArrayItemsOffset : kEnumItemsOffset;
      // Storage only grows; lowering N changes the count while the extra slots stay allocated.
      EnsureCapacity(record, offset, static_cast<size_t>(N));
      StoreU32(&record[2], static_cast<uint32_t>(N));
      // Rewrites the item type because a freshly grown record starts zeroed.
      StoreU16(record.data(), ItemType_);
      break;
    }
    case TWON_RANGE:
      if (RangeRecord_.empty()) {
        RangeRecord_.assign(kRangeRecordSize, 0);
        StoreU16(RangeRecord_.data(), ItemType_);
      }
      break;
    default: break;
  }
  if (Cap_ == ICAP_FRAMES) RebuildFrames();
}

const uint8_t* TTwnContainer::ItemSlot(int Index) const {
  const std::vector<uint8_t>* record = nullptr;
  size_t offset = 0;
  if (ConType_ == TWON_ARRAY) record = &ArrayRecord_, offset = kArrayItemsOffset;
  else if (ConType_ == TWON_ENUMERATION) record = &EnumRecord_, offset = kEnumItemsOffset;
  if (record == nullptr || record->empty() || Index < 0) return nullptr;
  const size_t index = static_cast<size_t>(Index);
  // The index must be below both the header count and the slots the record really holds.
  if (index >= LoadU32(&(*record)[2]) || index >= ItemCapacity(*record, offset)) return nullptr;
  return record->data() + offset + index * TwainSlotSize(ItemType_);
}

uint8_t* TTwnContainer::MutableItemSlot(int Index) { return const_cast<uint8_t*>(ItemSlot(Index)); }

const uint8_t* TTwnContainer::SingleSlot() const { return OneValueRecord_.data() + kOneValueItemOffset; }

const uint8_t* TTwnContainer::RangeSlot(RangeField Field) const {
  return RangeRecord_.empty() ? nullptr : RangeRecord_.data() + static_cast<size_t>(Field);
}

TwValue TTwnContainer::ReadRange(RangeField Field) const {
  if (RangeRecord_.empty()) return Unset();
  return ReadSlot(RangeRecord_.data() + static_cast<size_t>(Field), 4, ItemType_);
}

void TTwnContainer::WriteRange(RangeField Field, const TwValue& Value) {
  if (RangeRecord_.empty()) return;
  WriteSlot(RangeRecord_.data() + static_cast<size_t>(Field), 4, ItemType_, Value);
}

TwValue TTwnContainer::GetItem(int Index) const {
  switch (ConType_) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      const uint8_t* slot = ItemSlot(Index);
      // ReadSlot gets the full slot size, so a boolean is read as 32 bits.
      return slot ? ReadSlot(slot, TwainSlotSize(ItemType_), ItemType_) : Unset();
    }
    // Index is ignored for one-value and range containers.
    case TWON_ONEVALUE: return ReadSlot(SingleSlot(), kMaxSlotSize, ItemType_);
    case TWON_RANGE: return ReadRange(RangeField::Current);
    default: return Unset();
  }
}

void TTwnContainer::SetItem(int Index, const TwValue& Value) {
  switch (ConType_) {
    case TWON_ARRAY:
    case TWON_ENUMERATION:
      // An index out of range gives a null slot, and WriteSlot then writes nothing.
      WriteSlot(MutableItemSlot(Index), TwainSlotSize(ItemType_), ItemType_, Value);
      break;
    case TWON_ONEVALUE:
      WriteSlot(OneValueRecord_.data() + kOneValueItemOffset, kMaxSlotSize, ItemType_, Value);
      break;
    case TWON_RANGE: WriteRange(RangeField::Current, Value); break;
    default: break;
  }
}

void TTwnContainer::AddItem(const TwValue& Value) {
  if (ConType_ != TWON_ARRAY && ConType_ != TWON_ENUMERATION) return;
  // GetNumItems returns -1 with no record; clamping to 0 makes the first AddItem create it. With 3
  // items this grows the count to 4 and writes index 3.
  const int count = std::max(GetNumItems(), 0);
  SetNumItems(count + 1);
  SetItem(count, Value);
}

int TTwnContainer::IndexOf(const TwValue& Value) const {
  if (ConType_ != TWON_ARRAY && ConType_ != TWON_ENUMERATION) return -1;
  const int count = GetNumItems();
  for (int i = 0; i < count; ++i)
    if (GetItem(i) == Value) return i;
  return -1;
}

int TTwnContainer::GetCurrentIndex() const {
  if (ConType_ == TWON_ENUMERATION) return EnumRecord_.empty() ? -1 : static_cast<int>(LoadU32(&EnumRecord_[6]));
  return ConType_ == TWON_ONEVALUE ? 0 : -1;
}

int TTwnContainer::GetDefaultIndex() const {
  if (ConType_ == TWON_ENUMERATION) return EnumRecord_.empty() ? -1 : static_cast<int>(LoadU32(&EnumRecord_[10]));
  return ConType_ == TWON_ONEVALUE ? 0 : -1;
}

void TTwnContainer::SetCurrentIndex(int Index) {
  // Indexes outside 0 .. count-1 are ignored, which keeps ItemSlot on the current index valid.
  if (ConType_ == TWON_ENUMERATION && !EnumRecord_.empty() && Index >= 0 && Index < GetNumItems())
    StoreU32(&EnumRecord_[6], static_cast<uint32_t>(Index));
}

void TTwnContainer::SetDefaultIndex(int Index) {
  if (ConType_ == TWON_ENUMERATION && !EnumRecord_.empty() && Index >= 0 && Index < GetNumItems())
    StoreU32(&EnumRecord_[10], static_cast<uint32_t>(Index));
}

TwValue TTwnContainer::GetCurrentValue() const {
  switch (ConType_) {
    // A stored index that names no item yields the unset value.
    case TWON_ENUMERATION: return ItemSlot(GetCurrentIndex()) ? GetItem(GetCurrentIndex()) : Unset();
    case TWON_ONEVALUE: return GetItem(0);
    case TWON_RANGE: return ReadRange(RangeField::Current);
    default: return Unset();
  }
}

TwValue TTwnContainer::GetDefaultValue() const {
  switch (ConType_) {
    case TWON_ENUMERATION: return ItemSlot(GetDefaultIndex()) ? GetItem(GetDefaultIndex()) : Unset();
    case TWON_ONEVALUE: return GetItem(0);
    case TWON_RANGE: return ReadRange(RangeField::Default);
    default: return Unset();
  }
}

// Clamps into [min, max], rounds to the nearest step counted from min, then clamps again, because
// rounding up can pass max: min 0, max 10, step 6 and value 10 give 10 / 6 ≈ 1.67, rounded to 2,
// so 12, clamped back to 10.
TwValue TTwnContainer::SnapToRange(const TwValue& Value) const {
  const TwValue min = ReadRange(RangeField::Min), max = ReadRange(RangeField::Max);
  const TwValue step = ReadRange(RangeField::Step);
  TwValue v = Value;
  if (v < min) v = min;
  if (v > max) v = max;
  // Steps count from the minimum, so a range 0.1 .. 32767 by 0.1 keeps every value on its grid.
  if (!(step == TwValue(0))) v = min + TwValue(TwRoundHalfEven(((v - min) / step).AsFloat())) * step;
  if (v > max) v = max;
  return v;
}

void TTwnContainer::SetCurrentValue(const TwValue& Value) { SetMarkedValue(RangeField::Current, Value); }

void TTwnContainer::SetDefaultValue(const TwValue& Value) { SetMarkedValue(RangeField::Default, Value); }

void TTwnContainer::SetMarkedValue(RangeField Field, const TwValue& Value) {
  switch (ConType_) {
    case TWON_ENUMERATION: {
      const int i = IndexOf(Value);
      // A value not among the items changes nothing.
      if (i < 0) break;
      if (Field == RangeField::Current) {
        SetCurrentIndex(i);
      } else {
        SetDefaultIndex(i);
      }
      break;
    }
    // A one-value container has one item, so setting the default also overwrites the current
    // value.
    case TWON_ONEVALUE: SetItem(0, Value); break;
    case TWON_RANGE:
      if (!RangeRecord_.empty()) WriteRange(Field, SnapToRange(Value));
      break;
    default: break;
  }
}

TwValue TTwnContainer::GetMinValue() const { return Bound(RangeField::Min); }

TwValue TTwnContainer::GetMaxValue() const { return Bound(RangeField::Max); }

TwValue TTwnContainer::Bound(RangeField Field) const {
  // Item types ordered after TWTY_FIX32 have no numeric bound and report -1.
  if (ItemType_ > TWTY_FIX32) return TwValue(-1);
  switch (ConType_) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      const int count = GetNumItems();
      if (count <= 0) return TwValue(-1);
      TwValue best = GetItem(0);
      for (int i = 1; i < count; ++i) {
        const TwValue v = GetItem(i);
        // Linear scan with TwValue ordering; ties keep the earlier item.
        if (Field == RangeField::Min ? v < best : v > best) best = v;
      }
      return best;
    }
    case TWON_ONEVALUE: return GetItem(0);
    case TWON_RANGE: return RangeRecord_.empty() ? TwValue(-1) : ReadRange(Field);
    default: return TwValue(-1);
  }
}

void TTwnContainer::SetMinValue(const TwValue& Value) {
  if (ConType_ == TWON_RANGE) WriteRange(RangeField::Min, Value);
}

void TTwnContainer::SetMaxValue(const TwValue& Value) {
  if (ConType_ == TWON_RANGE) WriteRange(RangeField::Max, Value);
}

TwValue TTwnContainer::GetStepSize() const {
  return ConType_ == TWON_RANGE && !RangeRecord_.empty() ? ReadRange(RangeField::Step) : TwValue(-1);
}

void TTwnContainer::SetStepSize(const TwValue& Value) {
  if (ConType_ == TWON_RANGE) WriteRange(RangeField::Step, Value);
}

void TTwnContainer::SyncFrames(int Count) {
  if (Cap_ != ICAP_FRAMES) return;
  const size_t target = static_cast<size_t>(std::max(Count, 0));
  // The fill value is required by resize but unused, since this call only shrinks.
  if (Frames_.size() > target) Frames_.resize(target, TTwnFrame(this, -1));
  while (Frames_.size() < target) {
    // Enumeration frames address their own item index; one-value frames all address the single
    // slot; array and range containers get no frames.
    if (ConType_ == TWON_ENUMERATION) Frames_.emplace_back(this, static_cast<int>(Frames_.size()));
    else if (ConType_ == TWON_ONEVALUE) Frames_.emplace_back(this, -1);
    else break;
  }
}

void TTwnContainer::RebuildFrames() {
  // Clearing first makes every frame's index match the current layout; a missing record counts -1,
  // which yields no frames.
  Frames_.clear();
  SyncFrames(GetNumItems());
}

// ---- container list ------------------------------------------------------------------------------------------

void TTwnContainerList::Clear() {
  while (!Items_.empty()) Items_.pop_back();
}

TTwnContainer* TTwnContainerList::Find(uint16_t Id) const {
  // Returns the first container with that id; the list keeps ownership.
  for (const auto& c : Items_)
    if (c->Cap() == Id) return c.get();
  return nullptr;
}

void TTwnContainerList::Add(uint16_t Id, std::unique_ptr<TTwnContainer> Container) {
  if (!Container) return;
  // SetCap clears the container when its id differs, and runs before Remove so the new container
  // is never in the list during removal.
  Container->SetCap(Id);
  // Removing any earlier container with the same id keeps ids unique when every insertion goes
  // through Add.
  Remove(Id);
  Items_.push_back(std::move(Container));
}

void TTwnContainerList::Remove(uint16_t Id) {
  for (auto it = Items_.begin(); it != Items_.end(); ++it)
    if ((*it)->Cap() == Id) {
      // Only the first match is erased, and that container is destroyed here.
      Items_.erase(it);
      return;
    }
}

// Any exception from allocation or setup becomes nullptr; on success the returned pointer stays
// owned by the list until removed or cleared.
TTwnContainer* TTwnContainerList::NewContainer(uint16_t Id) noexcept {
  try {
    auto container = std::make_unique<TTwnContainer>();
    TTwnContainer* result = container.get();
    Add(Id, std::move(container));
    return result;
  } catch (...) {
    return nullptr;
  }
}
