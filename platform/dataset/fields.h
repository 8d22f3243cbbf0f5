// Field types, field and index definitions and the field objects of the dataset framework. A field
// reads and writes its value in the native encoding of its type through its dataset's record buffer.
// Invariant: a field's native buffer is exactly `DataSize()` bytes; accessors never touch more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/dberror.h"
#include "platform/dataset/variant.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

class TDataSet;

// The field types the engine's components name, listed one by one.
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftGuid,
};

inline constexpr TFieldType kAllFieldTypes[] = {
    ftUnknown,  ftString, ftSmallint,  ftInteger, ftWord,      ftBoolean,    ftFloat,
    ftCurrency, ftBCD,    ftDate,      ftTime,    ftDateTime,  ftBytes,      ftVarBytes,
    ftAutoInc,  ftBlob,   ftMemo,      ftGraphic, ftFixedChar, ftWideString, ftLargeint,
    ftADT,      ftArray,  ftReference, ftDataSet, ftGuid};

// The size of a field's native value: strings with their terminating zero.
int32_t NativeFieldSize(TFieldType type, int32_t size);
bool IsBlobType(TFieldType type);
// The names of a field list, separated by ";", blanks around each trimmed and empty names left out.
std::vector<std::string> SplitFieldNames(const std::string& names);
bool IsStringType(TFieldType type);

// One field definition; besides the framework's attributes it carries the engine's extra ones, which
// only the engine's table components read.
struct TFieldDef {
  std::string Name{};
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  bool Required = false;
  int32_t FieldNo = 0;
  // Engine attributes.
  std::string Description{};
  uint8_t Compression = 0;
  uint8_t CharCase = 0;  // 0 as entered, 1 lower, 2 upper
  std::string DefaultValue{};
  std::string MinValue{};
  std::string MaxValue{};
};

// An ordered collection of definitions whose names are unique without regard to case.
template <typename T>
class TNamedDefs {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  T& operator[](int index) { return items_.at(static_cast<size_t>(index)); }
  const T& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  // Raises EDatabaseError "Duplicate name '%s' in <collection>" for a name already present.
  T& Add(const T& definition) {
    if (IndexOf(definition.Name) >= 0) DatabaseErrorFmt(duplicatePattern_, definition.Name);
    items_.push_back(definition);
    return items_.back();
  }
  void Clear() { items_.clear(); }
  int IndexOf(const std::string& name) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (SameText(items_[i].Name, name)) return static_cast<int>(i);
    return -1;
  }

 protected:
  explicit TNamedDefs(const char* duplicatePattern) : duplicatePattern_(duplicatePattern) {}

 private:
  const char* duplicatePattern_;
  std::vector<T> items_;
};

class TFieldDefs : public TNamedDefs<TFieldDef> {
 public:
  TFieldDefs() : TNamedDefs("Duplicate name '%s' in TFieldDefs") {}
  // Raises "Field '%s' not found".
  const TFieldDef& Find(const std::string& name) const;
  // Changes between the brackets count as one update of the collection.
  void BeginUpdate() { ++updating_; }
  void EndUpdate() {
    if (updating_ > 0) --updating_;
  }
  bool Updating() const { return updating_ > 0; }

 private:
  int updating_ = 0;
};

enum TIndexOption : uint32_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32,
};

// One index definition with the engine's compression attribute.
struct TIndexDef {
  std::string Name{};
  std::string Fields{};      // field names separated by ";"
  std::string DescFields{};  // fields sorted descending
  std::string CaseInsFields{};
  uint32_t Options = 0;  // TIndexOption bits
  uint8_t Compression = 0;
};

class TIndexDefs : public TNamedDefs<TIndexDef> {
 public:
  TIndexDefs() : TNamedDefs("Duplicate name '%s' in TIndexDefs") {}
};

// A field of a dataset. Values travel as the native encoding of the type:
//   string types: characters and a terminating zero (Size + 1 bytes)
//   ftSmallint int16, ftWord uint16, ftInteger/ftAutoInc int32, ftLargeint int64
//   ftBoolean 16-bit (0 false), ftFloat/ftCurrency double, ftBCD 34 bytes
//   ftDate int32 day number (1 January 0001 = 1), ftTime int32 milliseconds of the day,
//   ftDateTime double milliseconds since day 1
//   ftBytes/ftVarBytes/ftGuid Size bytes
class TField {
 public:
  TField(TDataSet& dataSet, const TFieldDef& definition);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet& DataSet() const { return dataSet_; }
  const std::string& FieldName() const { return fieldName_; }
  TFieldType DataType() const { return dataType_; }
  int32_t Size() const { return size_; }
  int32_t FieldNo() const { return fieldNo_; }
  bool Required() const { return required_; }
  int32_t DataSize() const { return NativeFieldSize(dataType_, size_); }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // The caption of the field: its display label, else its name.
  const std::string& DisplayName() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  const std::string& DisplayLabel() const { return DisplayName(); }
  void SetDisplayLabel(const std::string& value) { displayLabel_ = value; }
  // Where the value comes from ("table.field" for a query column); empty when not known.
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& value) { origin_ = value; }

  // Reads the native value of the active buffer into `buffer` (DataSize bytes); false when null.
  bool GetData(void* buffer) const;
  // Writes the native value (nullptr: null). Raises "Field '%s' cannot be modified" when read-only.
  void SetData(const void* buffer);

  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  TVariant Value() const;
  void SetValue(const TVariant& value);
  // The value in the dataset's old-value state (the record before the change); read-only.
  TVariant OldValue() const;

  std::string AsString() const { return Value().AsString(); }
  int32_t AsInteger() const;
  int64_t AsLargeInt() const { return Value().AsInt64(); }
  double AsFloat() const { return Value().AsFloat(); }
  double AsCurrency() const { return Value().AsFloat(); }
  bool AsBoolean() const { return Value().AsBoolean(); }
  TDateTime AsDateTime() const { return Value().AsDateTime(); }
  void SetAsString(const std::string& value) { SetValue(TVariant(value)); }
  void SetAsInteger(int32_t value) { SetValue(TVariant(static_cast<int64_t>(value))); }
  void SetAsLargeInt(int64_t value) { SetValue(TVariant(value)); }
  void SetAsFloat(double value) { SetValue(TVariant(value)); }
  void SetAsCurrency(double value) { SetValue(TVariant(value)); }
  void SetAsBoolean(bool value) { SetValue(TVariant(value)); }
  void SetAsDateTime(TDateTime value) { SetValue(TVariant::FromDateTime(value)); }

 private:
  TDataSet& dataSet_;
  std::string fieldName_;
  TFieldType dataType_;
  int32_t size_;
  int32_t fieldNo_;
  bool required_;
  bool readOnly_ = false;
  std::string displayLabel_;
  std::string origin_;
};

}  // namespace vaskor
