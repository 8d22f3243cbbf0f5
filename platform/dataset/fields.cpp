// Field and index definitions and the native encodings of field values (see fields.h).
// Invariant: decoding and encoding of one type agree, so a value written reads back unchanged.
#include "platform/dataset/fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/dataset/dataset.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// An integer that must fit the field's type; the value's text is made only for the error.
template <typename T>
T Narrow(int64_t value, const TVariant& source) {
  // Compared as int64 before the cast, so nothing wraps: 70000 for an int16_t raises, and so does
  // -1 for a uint16_t.
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max()))
    throw EConvertError(FormatOne("'%s' is not a valid integer value", source.AsString()));
  return static_cast<T>(value);
}

// A native value's buffer: on the stack for every size a field definition allows, so reading and
// writing a value costs no allocation.
class TNativeBuffer {
 public:
  explicit TNativeBuffer(size_t size) : size_(size) {
    if (size > sizeof(local_)) heap_.resize(size);
    // The zero fill gives short strings their terminator and pads short byte values. The heap
    // block must be sized before this, because data() picks it by size_ alone: 1024 bytes stay
    // local, 1025 do not.
    std::memset(data(), 0, size);
  }
  uint8_t* data() { return size_ > sizeof(local_) ? heap_.data() : local_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t local_[1024];
  std::vector<uint8_t> heap_;
};

}  // namespace

// Value and SetValue take a result of 0 to mean that the type has no native value, and raise. A
// string of Size 20 needs 21 bytes, while ftBytes has no terminator and needs just its Size.
int32_t NativeFieldSize(TFieldType type, int32_t size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return size + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint:
      return 8;
    case ftBCD:
      return static_cast<int32_t>(kBcdSize);
    case ftBytes:
    case ftVarBytes:
      return size;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
      return 4;  // the engine's in-memory reference
    default:
      return 0;
  }
}

std::vector<std::string> SplitFieldNames(const std::string& names) {
  std::vector<std::string> result;
  size_t start = 0;
  // The bound is inclusive, so a list ending in ";" makes one more pass whose empty name is
  // dropped. For "A;B" start goes 0, 2, 4, and 4 is past the length of 3.
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string name = Trim(std::string_view(names).substr(start, end - start));
    if (!name.empty()) result.push_back(std::move(name));
    start = end + 1;
  }
  return result;
}

bool IsBlobType(TFieldType type) {
  return type == ftBlob || type == ftMemo || type == ftGraphic;
}

bool IsStringType(TFieldType type) {
  return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
}

// ---- Definitions

const TFieldDef& TFieldDefs::Find(const std::string& name) const {
  int index = IndexOf(name);
  // DatabaseErrorFmt does not return, so the index below is never negative.
  if (index < 0) DatabaseErrorFmt("Field '%s' not found", name);
  return (*this)[index];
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
  // Clear and SetValue both end in this method, so the read-only check covers them; SetValue
  // converts first, so a bad value raises its conversion error before this one.
  if (readOnly_) throw EDatabaseError(FormatOne("Field '%s' cannot be modified", fieldName_));
  dataSet_.SetFieldData(*this, buffer);
}

bool TField::IsNull() const {
  // The value read is thrown away and only the null answer kept, so this also works for blob
  // types, for which Value raises.
  TNativeBuffer buffer(static_cast<size_t>(DataSize()) + 1);
  return !GetData(buffer.data());
}

int32_t TField::AsInteger() const {
  TVariant value = Value();
  // A large integer such as 3000000000 raises here instead of wrapping to a negative number.
  return Narrow<int32_t>(value.AsInt64(), value);
}

TVariant TField::Value() const {
  if (IsBlobType(dataType_) || DataSize() == 0)
    throw EDatabaseError(FormatOne("Field '%s' has no value of its own", fieldName_));
  TNativeBuffer buffer(static_cast<size_t>(DataSize()) + 1);
  if (!GetData(buffer.data())) return TVariant();
  const uint8_t* data = buffer.data();
  switch (dataType_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      // Stops at the first zero or after Size bytes, whichever comes first, so a full-length value
      // needs no terminator to be read correctly.
      return TVariant(std::string(reinterpret_cast<const char*>(data),
                                  strnlen(reinterpret_cast<const char*>(data), static_cast<size_t>(size_))));
    case ftSmallint:
      return TVariant(static_cast<int64_t>(GetInt16LE(data)));
    case ftWord:
      return TVariant(static_cast<int64_t>(GetUInt16LE(data)));
    case ftBoolean:
      return TVariant(GetUInt16LE(data) != 0);
    case ftInteger:
    case ftAutoInc:
      return TVariant(static_cast<int64_t>(GetInt32LE(data)));
    case ftLargeint:
      return TVariant(GetInt64LE(data));
    case ftFloat:
    case ftCurrency:
      return TVariant(GetDoubleLE(data));
    case ftBCD: {
      double value = 0;
      if (!TryBcdToDouble(data, value))
        throw EDatabaseError(FormatOne("Field '%s' holds an invalid BCD value", fieldName_));
      return TVariant(value);
    }
    case ftDate:
      return TVariant::FromDateTime(TimeStampToDateTime({GetInt32LE(data), 0}));
    case ftTime:
      // The stored value has no day of its own, so kDateDelta is supplied as the day part.
      return TVariant::FromDateTime(TimeStampToDateTime({kDateDelta, GetInt32LE(data)}));
    case ftDateTime: {
      double msecs = GetDoubleLE(data);
      // The value is day number times milliseconds per day plus the time: 172801500 gives day 2
      // and 1500 ms. Rounding down keeps the remainder from going negative even for a negative
      // value.
      double days = std::floor(msecs / static_cast<double>(kMSecsPerDay));
      TTimeStamp stamp{static_cast<int32_t>(days),
                       static_cast<int32_t>(msecs - days * static_cast<double>(kMSecsPerDay))};
      return TVariant::FromDateTime(TimeStampToDateTime(stamp));
    }
    case ftBytes:
    case ftVarBytes:
      // Takes all Size bytes, zeros included, so a shorter value comes back with the zero padding
      // it was stored with.
      return TVariant(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size_)));
    default:
      return TVariant();
  }
}

void TField::SetValue(const TVariant& value) {
  // Tested before the blob check, so a blob field can be set to null here although it accepts no
  // other value.
  if (value.IsNull()) {
    SetData(nullptr);
    return;
  }
  if (IsBlobType(dataType_) || DataSize() == 0)
    throw EDatabaseError(FormatOne("Field '%s' has no value of its own", fieldName_));
  TNativeBuffer buffer(static_cast<size_t>(DataSize()));
  uint8_t* data = buffer.data();
  switch (dataType_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid: {
      if (const std::string* text = value.StringPtr(); text != nullptr) {
        // Longer text is cut to Size bytes without an error. The buffer has one zeroed byte more,
        // so the terminator survives: "ABCDEF" in a field of Size 4 is stored as "ABCD" and a
        // zero.
        std::memcpy(data, text->data(), std::min(text->size(), static_cast<size_t>(size_)));
        break;
      }
      std::string text = value.AsString();
      std::memcpy(data, text.data(), std::min(text.size(), static_cast<size_t>(size_)));
      break;
    }
    case ftSmallint:
      PutInt16LE(data, Narrow<int16_t>(value.AsInt64(), value));
      break;
    case ftWord:
      PutUInt16LE(data, Narrow<uint16_t>(value.AsInt64(), value));
      break;
    case ftBoolean:
      PutUInt16LE(data, value.AsBoolean() ? 1 : 0);
      break;
    case ftInteger:
    case ftAutoInc:
      PutInt32LE(data, Narrow<int32_t>(value.AsInt64(), value));
      break;
    case ftLargeint:
      PutInt64LE(data, value.AsInt64());
      break;
    case ftFloat:
    case ftCurrency:
      PutDoubleLE(data, value.AsFloat());
      break;
    case ftBCD: {
      // Text is converted directly, so its decimal digits do not pass through a double; other
      // variants go by their float value. Size is handed to both conversions.
      bool ok = value.Type() == TVarType::varString ? TextToBcd(Trim(value.AsString()), size_, data)
                                                    : DoubleToBcd(value.AsFloat(), size_, data);
      if (!ok) throw EConvertError(FormatOne("'%s' is not a valid BCD value", value.AsString()));
      break;
    }
    case ftDate:
      // Only the day part is kept, as ftTime below keeps only the time part; the other half of the
      // value is dropped.
      PutInt32LE(data, DateTimeToTimeStamp(value.AsDateTime()).Date);
      break;
    case ftTime:
      PutInt32LE(data, DateTimeToTimeStamp(value.AsDateTime()).Time);
      break;
    case ftDateTime: {
      TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      // The day is widened before multiplying: day 730000 gives about 6.3e13 milliseconds, far
      // beyond int32 but still exact in a double.
      PutDoubleLE(data, static_cast<double>(stamp.Date) * static_cast<double>(kMSecsPerDay) + stamp.Time);
      break;
    }
    case ftBytes:
    case ftVarBytes: {
      std::string bytes = value.AsString();
      // The buffer is exactly Size bytes here, so longer input is cut and shorter input leaves
      // trailing zeros.
      std::memcpy(data, bytes.data(), std::min(bytes.size(), buffer.size()));
      break;
    }
    default:
      break;
  }
  SetData(data);
}

TVariant TField::OldValue() const {
  TVariant result;
  // Value reads through GetFieldData, which serves the buffer of the current state, so switching
  // the state is enough to reach the old record. WithTempState restores the state even when Value
  // raises.
  const_cast<TDataSet&>(dataSet_).WithTempState(dsOldValue, [&] { result = Value(); });
  return result;
}

}  // namespace vaskor
