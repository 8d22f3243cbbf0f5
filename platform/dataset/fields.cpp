// Field and index definitions and the native encodings of field values (see fields.h).
// Invariant: decoding and encoding of one type agree, so a value written reads back unchanged.
#include "platform/dataset/fields.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

#include "engine/runtime/bcd.h"
#include "platform/dataset/dataset.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

template <typename T>
T Load(const uint8_t* buffer) {
  T value;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

template <typename T>
void Store(uint8_t* buffer, T value) {
  std::memcpy(buffer, &value, sizeof value);
}

// An integer that must fit the field's type.
template <typename T>
T Narrow(int64_t value, const std::string& text) {
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max()))
    throw EConvertError(FormatOne("'%s' is not a valid integer value", text));
  return static_cast<T>(value);
}

}  // namespace

int32_t NativeFieldSize(TFieldType type, int32_t size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid: return size + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint: return 8;
    case ftBCD: return static_cast<int32_t>(kBcdSize);
    case ftBytes:
    case ftVarBytes: return size;
    case ftBlob:
    case ftMemo:
    case ftGraphic: return 4;  // the engine's in-memory reference
    default: return 0;
  }
}

bool IsBlobType(TFieldType type) {
  return type == ftBlob || type == ftMemo || type == ftGraphic;
}

bool IsStringType(TFieldType type) {
  return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
}

// ---- Definitions

TFieldDef& TFieldDefs::Add(const TFieldDef& definition) {
  if (IndexOf(definition.Name) >= 0)
    throw EDatabaseError(FormatOne("Duplicate name '%s' in TFieldDefs", definition.Name));
  items_.push_back(definition);
  return items_.back();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

const TFieldDef& TFieldDefs::Find(const std::string& name) const {
  int index = IndexOf(name);
  if (index < 0) throw EDatabaseError(FormatOne("Field '%s' not found", name));
  return items_[static_cast<size_t>(index)];
}

TIndexDef& TIndexDefs::Add(const TIndexDef& definition) {
  if (IndexOf(definition.Name) >= 0)
    throw EDatabaseError(FormatOne("Duplicate name '%s' in TIndexDefs", definition.Name));
  items_.push_back(definition);
  return items_.back();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

// ---- Fields

TField::TField(TDataSet& dataSet, const TFieldDef& definition)
    : dataSet_(dataSet),
      fieldName_(definition.Name),
      dataType_(definition.DataType),
      size_(definition.Size),
      fieldNo_(definition.FieldNo),
      required_(definition.Required) {}

bool TField::GetData(void* buffer) const {
  return dataSet_.GetFieldData(const_cast<TField&>(*this), buffer);
}

void TField::SetData(const void* buffer) {
  if (readOnly_) throw EDatabaseError(FormatOne("Field '%s' cannot be modified", fieldName_));
  dataSet_.SetFieldData(*this, buffer);
}

bool TField::IsNull() const {
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()) + 1);
  return !GetData(buffer.data());
}

int32_t TField::AsInteger() const {
  TVariant value = Value();
  return Narrow<int32_t>(value.AsInt64(), value.AsString());
}

TVariant TField::Value() const {
  if (IsBlobType(dataType_) || DataSize() == 0)
    throw EDatabaseError(FormatOne("Field '%s' has no value of its own", fieldName_));
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()) + 1, 0);
  if (!GetData(buffer.data())) return TVariant();
  const uint8_t* data = buffer.data();
  switch (dataType_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return TVariant(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data),
                                                                              static_cast<size_t>(size_))));
    case ftSmallint: return TVariant(static_cast<int64_t>(Load<int16_t>(data)));
    case ftWord: return TVariant(static_cast<int64_t>(Load<uint16_t>(data)));
    case ftBoolean: return TVariant(Load<uint16_t>(data) != 0);
    case ftInteger:
    case ftAutoInc: return TVariant(static_cast<int64_t>(Load<int32_t>(data)));
    case ftLargeint: return TVariant(Load<int64_t>(data));
    case ftFloat:
    case ftCurrency: return TVariant(Load<double>(data));
    case ftBCD: {
      double value = 0;
      if (!TryBcdToDouble(data, value)) throw EDatabaseError(FormatOne("Field '%s' holds an invalid BCD value", fieldName_));
      return TVariant(value);
    }
    case ftDate: return TVariant::FromDateTime(TimeStampToDateTime({Load<int32_t>(data), 0}));
    case ftTime: return TVariant::FromDateTime(TimeStampToDateTime({kDateDelta, Load<int32_t>(data)}));
    case ftDateTime: {
      double msecs = Load<double>(data);
      double days = std::floor(msecs / static_cast<double>(kMSecsPerDay));
      TTimeStamp stamp{static_cast<int32_t>(days),
                       static_cast<int32_t>(msecs - days * static_cast<double>(kMSecsPerDay))};
      return TVariant::FromDateTime(TimeStampToDateTime(stamp));
    }
    case ftBytes:
    case ftVarBytes:
      return TVariant(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size_)));
    default: return TVariant();
  }
}

void TField::SetValue(const TVariant& value) {
  if (value.IsNull()) {
    SetData(nullptr);
    return;
  }
  if (IsBlobType(dataType_) || DataSize() == 0)
    throw EDatabaseError(FormatOne("Field '%s' has no value of its own", fieldName_));
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()), 0);
  uint8_t* data = buffer.data();
  switch (dataType_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid: {
      std::string text = value.AsString();
      std::memcpy(data, text.data(), std::min(text.size(), static_cast<size_t>(size_)));
      break;
    }
    case ftSmallint: Store(data, Narrow<int16_t>(value.AsInt64(), value.AsString())); break;
    case ftWord: Store(data, Narrow<uint16_t>(value.AsInt64(), value.AsString())); break;
    case ftBoolean: Store<uint16_t>(data, value.AsBoolean() ? 1 : 0); break;
    case ftInteger:
    case ftAutoInc: Store(data, Narrow<int32_t>(value.AsInt64(), value.AsString())); break;
    case ftLargeint: Store(data, value.AsInt64()); break;
    case ftFloat:
    case ftCurrency: Store(data, value.AsFloat()); break;
    case ftBCD: {
      bool ok = value.Type() == TVarType::varString ? TextToBcd(Trim(value.AsString()), size_, data)
                                                    : DoubleToBcd(value.AsFloat(), size_, data);
      if (!ok) throw EConvertError(FormatOne("'%s' is not a valid BCD value", value.AsString()));
      break;
    }
    case ftDate: Store(data, DateTimeToTimeStamp(value.AsDateTime()).Date); break;
    case ftTime: Store(data, DateTimeToTimeStamp(value.AsDateTime()).Time); break;
    case ftDateTime: {
      TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      Store(data, static_cast<double>(stamp.Date) * static_cast<double>(kMSecsPerDay) + stamp.Time);
      break;
    }
    case ftBytes:
    case ftVarBytes: {
      std::string bytes = value.AsString();
      std::memcpy(data, bytes.data(), std::min(bytes.size(), buffer.size()));
      break;
    }
    default: break;
  }
  SetData(data);
}

TVariant TField::OldValue() const {
  TVariant result;
  const_cast<TDataSet&>(dataSet_).WithTempState(dsOldValue, [&] { result = Value(); });
  return result;
}

}  // namespace vaskor
