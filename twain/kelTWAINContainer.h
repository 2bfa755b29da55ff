// Capability containers: one capability's values in the four TWAIN layouts (single value, enumeration,
// array, range), read and written item by item as tagged values; the list of containers of a source.
//
// Records keep the TWAIN layouts with every item widened to a slot of at least 4 bytes, so that items up to
// TWTY_FIX32 are one 32-bit word each. A container holds only the record of its container type, plus a
// single-value record that mirrors the current item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/exceptions.h"
#include "twain/twain.h"

// ---- tagged value --------------------------------------------------------------------------------------------

// A value that cannot take the kind asked for (a text that is not a number used as one).
class ETwValueConversion : public Exception {
 public:
  using Exception::Exception;
};

// An integer, Boolean, floating-point number or text, compared and combined across kinds the way item values
// of different TWAIN types must be: numbers by value, a text that holds a number as that number.
class TwValue {
 public:
  TwValue() : V_(int64_t{-1}) {}
  TwValue(int64_t v) : V_(v) {}
  TwValue(int v) : V_(int64_t{v}) {}
  TwValue(unsigned v) : V_(int64_t{v}) {}
  TwValue(bool v) : V_(v) {}
  TwValue(double v) : V_(v) {}
  TwValue(std::string v) : V_(std::move(v)) {}
  TwValue(const char* v) : V_(std::string(v)) {}

  bool IsInteger() const { return std::holds_alternative<int64_t>(V_); }
  bool IsBoolean() const { return std::holds_alternative<bool>(V_); }
  bool IsFloat() const { return std::holds_alternative<double>(V_); }
  bool IsString() const { return std::holds_alternative<std::string>(V_); }

  // Conversions; a text that is not a number raises ETwValueConversion. Floats become integers rounded
  // (halves to even) and clamped to 64 bits.
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  std::string AsString() const;

  friend bool operator==(const TwValue& a, const TwValue& b);
  friend bool operator<(const TwValue& a, const TwValue& b);
  friend bool operator>(const TwValue& a, const TwValue& b) { return b < a; }
  friend TwValue operator+(const TwValue& a, const TwValue& b);
  friend TwValue operator-(const TwValue& a, const TwValue& b);
  friend TwValue operator*(const TwValue& a, const TwValue& b);
  // Always a floating-point quotient.
  friend TwValue operator/(const TwValue& a, const TwValue& b);

 private:
  std::variant<int64_t, bool, double, std::string> V_;
};

// Rounds to the nearest integer, halves to even.
int64_t TwRoundHalfEven(double X);

// ---- item types ----------------------------------------------------------------------------------------------

// Size of an item of Type in an application's container (0 for unknown types).
size_t TwainItemSize(uint16_t Type);
// Size of the slot an item of Type occupies in a container record: at least 4 bytes.
size_t TwainSlotSize(uint16_t Type);
bool IsStringItemType(uint16_t Type);
// A container type of the four the protocol defines (array, enumeration, one value, range).
constexpr bool IsKnownConType(uint16_t ConType) { return ConType >= TWON_ARRAY && ConType <= TWON_RANGE; }

constexpr uint16_t kKeepItemType = 99;
// The largest slot (TWTY_STR1024).
constexpr size_t kMaxSlotSize = 1027;

// Record geometry: header bytes before the first item; the records carry 4 bytes after the last item.
constexpr size_t kArrayItemsOffset = 6;
constexpr size_t kEnumItemsOffset = 14;
constexpr size_t kOneValueItemOffset = 2;
constexpr size_t kRecordTail = 4;
constexpr size_t kRangeRecordSize = 22;

// ---- container -----------------------------------------------------------------------------------------------

class TTwnContainer;

// One TW_FRAME item of an ICAP_FRAMES container, addressed by position so it stays valid when the record
// grows. Index -1 is the single value.
class TTwnFrame {
 public:
  TTwnFrame(TTwnContainer* Owner, int Index) : Owner_(Owner), Index_(Index) {}
  TW_FRAME Get() const;
  void Set(const TW_FRAME& Frame) const;
  int Index() const { return Index_; }

 private:
  TTwnContainer* Owner_;
  int Index_;
};

class TTwnContainer {
 public:
  TTwnContainer();
  virtual ~TTwnContainer();
  TTwnContainer(const TTwnContainer&) = delete;
  TTwnContainer& operator=(const TTwnContainer&) = delete;

  uint16_t Cap() const { return Cap_; }
  uint16_t ConType() const { return ConType_; }
  uint16_t ItemType() const { return ItemType_; }
  int32_t QuerySupport = TWQC_ALL;

  void Clear();
  virtual void Assign(const TTwnContainer& Source);
  void SetCap(uint16_t Id);
  void SetConType(uint16_t Type);
  void SetItemType(uint16_t Type);
  static uint16_t DefaultItemType(uint16_t Id);
  static size_t ItemSize(uint16_t Type) { return TwainSlotSize(Type); }

  // Takes Record as the record of container type Type. Returns false, dropping the record, when the type is
  // not one of the four or the record does not hold what its header says.
  virtual bool SetFromRecord(uint16_t Id, uint16_t Type, std::vector<uint8_t> Record);
  // The record of the container type (the single value with Single, except for an array); null when missing.
  const std::vector<uint8_t>* GetRecord(bool Single);

  // NumItems of an array or enumeration, 1 for a single value or range, -1 when the record is missing.
  int GetNumItems() const;
  void SetNumItems(int N);
  TwValue GetItem(int Index) const;
  void SetItem(int Index, const TwValue& Value);
  void AddItem(const TwValue& Value);
  int IndexOf(const TwValue& Value) const;
  int GetCurrentIndex() const;
  int GetDefaultIndex() const;
  void SetCurrentIndex(int Index);
  void SetDefaultIndex(int Index);
  TwValue GetCurrentValue() const;
  TwValue GetDefaultValue() const;
  void SetCurrentValue(const TwValue& Value);
  void SetDefaultValue(const TwValue& Value);
  TwValue GetMinValue() const;
  TwValue GetMaxValue() const;
  void SetMinValue(const TwValue& Value);
  void SetMaxValue(const TwValue& Value);
  TwValue GetStepSize() const;
  void SetStepSize(const TwValue& Value);

  // Raw item slots, for copying into and out of TWAIN containers: the slot of an array or enumeration item,
  // the single value's slot, or one of the five range fields (each 4 bytes). Null when there is none.
  const uint8_t* ItemSlot(int Index) const;
  const uint8_t* SingleSlot() const;
  enum class RangeField { Min = 2, Max = 6, Step = 10, Default = 14, Current = 18 };
  const uint8_t* RangeSlot(RangeField Field) const;

  // ICAP_FRAMES only: one frame view per item.
  const std::vector<TTwnFrame>& Frames() const { return Frames_; }
  void SyncFrames(int Count);

  // The unset result: -1, or the empty text for string item types.
  TwValue Unset() const;

 protected:
  uint8_t* MutableItemSlot(int Index);

 private:
  friend class TTwnFrame;
  size_t ItemCapacity(const std::vector<uint8_t>& Record, size_t Offset) const;
  void EnsureCapacity(std::vector<uint8_t>& Record, size_t Offset, size_t Count);
  TwValue SnapToRange(const TwValue& Value) const;
  // The current or default value, set for any container type (Field Current or Default).
  void SetMarkedValue(RangeField Field, const TwValue& Value);
  // The least or greatest value (Field Min or Max): of the items, the single value or the range's field;
  // -1 for types that have no order.
  TwValue Bound(RangeField Field) const;
  TwValue ReadRange(RangeField Field) const;
  void WriteRange(RangeField Field, const TwValue& Value);
  void RefreshSingle();
  void RebuildFrames();

  uint16_t Cap_ = 0;
  uint16_t ConType_ = TWON_ONEVALUE;
  uint16_t ItemType_ = TWTY_UINT16;
  std::vector<uint8_t> ArrayRecord_, EnumRecord_, RangeRecord_;
  std::vector<uint8_t> OneValueRecord_;
  std::vector<TTwnFrame> Frames_;
};

// The scratch container of a capability MSG_SET, and the accessors that work on any container.
class TTwnsContainer : public TTwnContainer {
 public:
  static TwValue GetStep(const TTwnContainer& C) { return C.GetStepSize(); }
  static void SetStep(TTwnContainer& C, const TwValue& Value) { C.SetStepSize(Value); }
  static const std::vector<uint8_t>* CurrentRecord(TTwnContainer& C, bool Single) { return C.GetRecord(Single); }
};

// Slot conversions (Slot holds at least Avail bytes). Reading a type that does not fit gives Unset.
TwValue ReadSlot(const uint8_t* Slot, size_t Avail, uint16_t Type);
// Returns false when nothing was written (the type does not fit).
bool WriteSlot(uint8_t* Slot, size_t Avail, uint16_t Type, const TwValue& Value);

// ---- an application's container -------------------------------------------------------------------------------

// Application containers hold at most this many items; there is no way to learn a handle's real size.
constexpr uint32_t kMaxContainerItems = 4096;

// The record of the application's container of layout ConType that starts at Container: its header copied,
// every item widened into its slot (signed types sign-extended, unsigned ones zero-extended). Returns
// TWCC_SUCCESS with Record filled, else the condition code with Record empty: TWCC_BUMMER for a layout that
// is none of the four; TWCC_BADVALUE for an item type past TWTY_STR255, more than kMaxContainerItems items,
// a current or default index outside the items, or a range of items wider than 32 bits. Nothing past the
// header is read before the header's counts are checked.
uint16_t RecordFromContainer(const uint8_t* Container, uint16_t ConType, std::vector<uint8_t>& Record);

// ---- container list ------------------------------------------------------------------------------------------

class TTwnContainerList {
 public:
  TTwnContainerList() = default;
  ~TTwnContainerList() { Clear(); }
  TTwnContainerList(const TTwnContainerList&) = delete;
  TTwnContainerList& operator=(const TTwnContainerList&) = delete;

  void Clear();
  TTwnContainer* Find(uint16_t Id) const;
  // Gives Container the id and appends it, replacing any container with that id.
  void Add(uint16_t Id, std::unique_ptr<TTwnContainer> Container);
  void Remove(uint16_t Id);
  // A new container with the id, added; null when anything fails on the way.
  TTwnContainer* NewContainer(uint16_t Id) noexcept;
  size_t Count() const { return Items_.size(); }
  TTwnContainer* Item(size_t Index) const { return Items_[Index].get(); }

 private:
  std::vector<std::unique_ptr<TTwnContainer>> Items_;
};
