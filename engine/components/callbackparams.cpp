// Callback parameters (see callbackparams.h).
// Invariant: a value is read within its descriptor's size and written within the buffer made for it;
// a BLOB reference is believed only as far as the bytes its id resolves to.
#include "engine/components/callbackparams.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/components/engineerror.h"
#include "engine/runtime/bytes.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/hooks.h"
#include "engine/storage/tables/fielddesc.h"
#include "engine/storage/tables/fieldsize.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

namespace {

// Strings of more characters travel as memo values, as the engine passes them.
constexpr size_t kMaxInlineText = 512;
constexpr int32_t kReferenceSize = 8;  // int32 length, uint32 id

std::string TextOf(const uint8_t* value, size_t capacity) {
  const auto* text = reinterpret_cast<const char*>(value);
  return std::string(text, strnlen(text, capacity));
}

TVariant ValueOf(const TFieldDescriptor& descriptor, const uint8_t* value, const TBlobResolver& blobs) {
  const size_t size = descriptor.Size;
  switch (descriptor.DataType) {
    case fdString:
      return TextOf(value, size);
    case fdBytes:
    case fdVarBytes:
      return std::string(reinterpret_cast<const char*>(value), size);
    case fdBlob: {
      const int32_t length = GetInt32LE(value);
      std::span<const uint8_t> bytes = blobs ? blobs(GetUInt32LE(value + 4)) : std::span<const uint8_t>{};
      bytes = bytes.first(std::min(bytes.size(), static_cast<size_t>(std::max(length, 0))));
      return std::string(bytes.begin(), bytes.end());
    }
    case fdBoolean:
      return GetInt16LE(value) != 0;
    case fdSmallInt:
      return static_cast<int64_t>(GetInt16LE(value));
    case fdWord:
      return static_cast<int64_t>(GetUInt16LE(value));
    case fdInteger:
      return static_cast<int64_t>(GetInt32LE(value));
    case fdLargeInt:
      return GetInt64LE(value);
    case fdFloat:
      return GetDoubleLE(value);
    case fdBCD: {
      std::vector<uint8_t> buffer(std::max<size_t>(size, sizeof(double)), 0);
      std::memcpy(buffer.data(), value, size);
      if (!ConvertFieldValue(fdBCD, descriptor.Size, descriptor.Decimals, fdFloat, sizeof(double), 0,
                             buffer.data()))
        return {};
      return GetDoubleLE(buffer.data());
    }
    case fdDate:
      return TVariant::FromDateTime(TimeStampToDateTime({GetInt32LE(value), 0}));
    case fdTime:
      return TVariant::FromDateTime(static_cast<double>(GetInt32LE(value)) / kMSecsPerDay);
    case fdTimeStamp: {
      const double ms = GetDoubleLE(value);
      const auto whole = static_cast<int64_t>(ms);
      return TVariant::FromDateTime(TimeStampToDateTime(
          {static_cast<int32_t>(whole / kMSecsPerDay), static_cast<int32_t>(whole % kMSecsPerDay)}));
    }
    default:
      return {};
  }
}

// The engine type a parameter of no declared type takes from its value.
TEngineFieldType TypeOfValue(const TVariant& value) {
  switch (value.Type()) {
    case TVarType::varBoolean:
      return {fdBoolean, fsNone};
    case TVarType::varInt64:
      return {fdLargeInt, fsNone};
    case TVarType::varDouble:
      return {fdFloat, fsNone};
    case TVarType::varDate:
      return {fdTimeStamp, fsNone};
    default:
      return {fdString, fsNone};
  }
}

}  // namespace

TCallbackParam& TCallbackParams::Add(const std::string& name, TFieldType type, TVariant value) {
  return items_.emplace_back(TCallbackParam{name, type, std::move(value)});
}

TCallbackParam* TCallbackParams::FindParam(const std::string& name) {
  for (TCallbackParam& param : items_)
    if (CompareTextSign(param.Name, name) == 0) return &param;
  return nullptr;
}

TCallbackParam& TCallbackParams::ParamByName(const std::string& name) {
  TCallbackParam* param = FindParam(name);
  if (param == nullptr) DatabaseErrorFmt("Parameter '%s' not found", name);
  return *param;
}

void TCallbackParams::LoadFromEngineRecord(std::span<TFieldDescriptor* const> descriptors,
                                           const uint8_t* record, const TBlobResolver& blobs) {
  items_.clear();
  for (const TFieldDescriptor* descriptor : descriptors) {
    if (descriptor == nullptr) continue;
    const TDecodedField field = DecodeFieldDescriptor(*descriptor);
    const uint8_t* slot = record != nullptr ? record + descriptor->RecordOffset : nullptr;
    TVariant value = slot != nullptr && slot[0] != 0 ? ValueOf(*descriptor, slot + 1, blobs) : TVariant{};
    Add(descriptor->Name, field.DataType, std::move(value));
  }
}

void TCallbackParams::BuildParamRecord(TProcedureResults& results) const {
  results = TProcedureResults{};
  std::vector<TFieldDescriptor> descriptors;
  std::vector<std::optional<std::vector<uint8_t>>> values;
  size_t offset = 0;
  for (const TCallbackParam& param : items_) {
    TEngineFieldType type = EngineFieldTypeOf(param.DataType);
    if (type.DataType == fdNone) type = TypeOfValue(param.Value);
    std::optional<std::vector<uint8_t>> value =
        VariantToEngineValue(param.Value, type.DataType, type.SubType, 0);
    int32_t size = kReferenceSize;
    if (type.DataType == fdString)
      size = static_cast<int32_t>(std::max<size_t>(value ? value->size() : 0, 1));
    else if (type.DataType != fdBlob)
      size = DefaultFieldSize(type.DataType, type.SubType);
    if (offset > std::numeric_limits<uint16_t>::max() || size > std::numeric_limits<uint16_t>::max())
      DatabaseError("Parameter record too large");
    TFieldDescriptor& descriptor = descriptors.emplace_back();
    descriptor.FieldNumber = static_cast<uint16_t>(descriptors.size());
    descriptor.Name = param.Name;
    descriptor.DataType = type.DataType;
    descriptor.SubType = type.SubType;
    descriptor.Size = static_cast<uint16_t>(size);
    descriptor.PhysicalSize = static_cast<uint16_t>(size);
    descriptor.RecordOffset = static_cast<uint16_t>(offset);
    offset += static_cast<size_t>(size) + 1;
    values.push_back(std::move(value));
  }
  results.Record.assign(offset, 0);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const TFieldDescriptor& descriptor = descriptors[i];
    const std::optional<std::vector<uint8_t>>& value = values[i];
    if (!value) continue;
    uint8_t* slot = results.Record.data() + descriptor.RecordOffset;
    slot[0] = 1;
    if (descriptor.DataType == fdBlob) {
      // A reference counts the text's characters, as the engine's own references do.
      results.Blobs.push_back(*value);
      if (descriptor.SubType == fsMemo && !results.Blobs.back().empty()) results.Blobs.back().pop_back();
      PutInt32LE(slot + 1, static_cast<int32_t>(results.Blobs.back().size()));
      PutUInt32LE(slot + 5, static_cast<uint32_t>(results.Blobs.size()));
    } else {
      std::memcpy(slot + 1, value->data(), std::min<size_t>(value->size(), descriptor.Size));
    }
  }
  for (const TFieldDescriptor& descriptor : descriptors)
    results.Descriptors.emplace_back(new TFieldDescriptor(descriptor), [](TFieldDescriptor* d) { delete d; });
  results.Count = static_cast<int32_t>(descriptors.size());
}

std::optional<std::vector<uint8_t>> VariantToEngineValue(const TVariant& value, TFieldDataType type,
                                                         TFieldSubType subType, uint8_t scale) {
  if (value.IsNull()) return std::nullopt;
  const std::string* text = value.StringPtr();
  if (type == fdBlob || (type == fdString && text != nullptr && text->size() > kMaxInlineText)) {
    if (text == nullptr) return std::nullopt;
    std::vector<uint8_t> bytes(text->begin(), text->end());
    if (type == fdString || subType == fsMemo) bytes.push_back(0);
    return bytes;
  }
  // A string result may take any text of up to 512 characters; other types their default size.
  const int32_t toSize =
      type == fdString ? static_cast<int32_t>(kMaxInlineText + 1) : DefaultFieldSize(type, subType);
  std::vector<uint8_t> buffer(std::max<size_t>(kMaxInlineText + 1, static_cast<size_t>(toSize)), 0);
  TFieldDataType from = fdNone;
  int32_t fromSize = 0;
  switch (value.Type()) {
    case TVarType::varBoolean:
      from = fdBoolean, fromSize = 2;
      PutInt16LE(buffer.data(), value.AsBoolean() ? 1 : 0);
      break;
    case TVarType::varInt64: {
      const int64_t number = value.AsInt64();
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        from = fdInteger, fromSize = 4;
        PutInt32LE(buffer.data(), static_cast<int32_t>(number));
      } else {
        from = fdLargeInt, fromSize = 8;
        PutInt64LE(buffer.data(), number);
      }
      break;
    }
    case TVarType::varDouble:
      from = fdFloat, fromSize = 8;
      PutDoubleLE(buffer.data(), value.AsFloat());
      break;
    case TVarType::varDate: {
      const TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      from = fdTimeStamp, fromSize = 8;
      PutDoubleLE(buffer.data(), static_cast<double>(stamp.Date) * kMSecsPerDay + stamp.Time);
      break;
    }
    case TVarType::varString:
      from = fdString, fromSize = static_cast<int32_t>(text->size()) + 1;
      std::memcpy(buffer.data(), text->data(), text->size());
      break;
    default:
      return std::vector<uint8_t>{};
  }
  if (toSize <= 0 || !ConvertFieldValue(from, fromSize, 0, type, toSize, scale, buffer.data()))
    return std::nullopt;
  buffer.resize(static_cast<size_t>(toSize));
  if (type == fdString)
    buffer.resize(strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()) + 1);
  return buffer;
}

}  // namespace vaskor
