// Field sizes, value texts and value keys (see fieldsize.h).
// Invariant: a key routine reads at most the physical size from the value and writes at most the key
// data size after the null byte.
#include "engine/runtime/fieldsize.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/runtime/convert.h"
#include "engine/runtime/keys.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

uint16_t Saturated(uint32_t size) {
  return static_cast<uint16_t>(std::min<uint32_t>(size, UINT16_MAX));
}

// Single-byte text: copied up to and with its terminator, the rest of the slot zero.
void CopyText(const uint8_t* value, uint8_t* out, size_t size, uint32_t locale, bool upperCase) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(value, 0, size));
  const size_t length = end == nullptr ? size : static_cast<size_t>(end - value);
  std::memset(out, 0, size);
  if (length == 0) return;
  if (!upperCase) {
    std::memcpy(out, value, length);
    return;
  }
  // Through a terminated copy: a text filling its whole slot has no terminator to stop the mapping.
  std::string text(reinterpret_cast<const char*>(value), length);
  UpperCaseByLocale(locale, text.data());
  std::memcpy(out, text.data(), length);
}

// Wide text (two bytes per character, low byte first): copied up to its two-byte terminator. Upper case
// maps the characters of the single-byte range below 0x80, the only ones the locale maps one to one.
void CopyWideText(const uint8_t* value, uint8_t* out, size_t size, uint32_t locale, bool upperCase) {
  std::memset(out, 0, size);
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    if (value[i] == 0 && value[i + 1] == 0) break;
    uint8_t low = value[i];
    if (upperCase && value[i + 1] == 0 && low < 0x80) {
      char one[2] = {static_cast<char>(low), 0};
      UpperCaseByLocale(locale, one);
      low = static_cast<uint8_t>(one[0]);
    }
    out[i] = low;
    out[i + 1] = value[i + 1];
  }
}

}  // namespace

uint16_t PhysicalFieldSize(TFieldDataType type, TFieldSubType subType, uint16_t size) {
  switch (type) {
    case fdString:
      return subType == fsWideChar ? Saturated(uint32_t{size} * 2 + 1) : Saturated(uint32_t{size} + 1);
    case fdDate:
    case fdInteger:
    case fdTime:
      return 4;
    case fdBlob:
    case fdFloat:
    case fdTimeStamp:
    case fdLargeInt:
      return 8;
    case fdBoolean:
    case fdSmallInt:
    case fdWord:
      return 2;
    case fdBCD:
      return static_cast<uint16_t>(kBcdSize);
    default:  // bytes, variable bytes and unknown types keep the declared size
      return size;
  }
}

void CalcPhysicalFieldSize(TFieldDescriptor& descriptor) {
  descriptor.PhysicalSize = PhysicalFieldSize(descriptor.DataType, descriptor.SubType, descriptor.Size);
}

void SetPhysicalDecimals(TFieldDescriptor& descriptor) {
  descriptor.PhysicalDecimals = descriptor.Decimals;
}

uint16_t FieldDataSize(const TFieldDescriptor& descriptor) {
  return descriptor.DataType == fdBCD ? 8 : descriptor.PhysicalSize;
}

bool IsFixedScalarType(TFieldDataType type) {
  switch (type) {
    case fdDate:
    case fdBoolean:
    case fdSmallInt:
    case fdInteger:
    case fdFloat:
    case fdTime:
    case fdTimeStamp:
    case fdWord:
    case fdLargeInt:
      return true;
    default:
      return false;
  }
}

uint16_t DefaultFieldSize(TFieldDataType type, TFieldSubType subType) {
  switch (type) {
    case fdString:
      if (subType == fsWideChar) return 256;
      if (subType == fsGuid) return 39;
      return 513;
    case fdBlob:
    case fdBytes:
    case fdVarBytes:
      return 513;
    case fdBCD:
      return static_cast<uint16_t>(kBcdSize);
    default:
      return IsFixedScalarType(type) ? PhysicalFieldSize(type, subType, 0) : 0;
  }
}

bool IsValidFieldValueText(std::string_view text, TFieldDataType type) {
  if (text.empty()) return true;
  switch (type) {
    case fdDate:
      return SameText(text, "CURRENT_DATE") || IsValidDateText(text);
    case fdBlob:
      return false;
    case fdBoolean:
      return IsValidBooleanText(text);
    case fdSmallInt:
      return IsValidSmallIntText(text);
    case fdInteger:
      return IsValidIntegerText(text);
    case fdFloat:
      return IsValidFloatText(text);
    case fdBCD:
      return IsValidCurrencyText(text);
    case fdWord:
      return IsValidWordText(text);
    case fdLargeInt:
      return IsValidLargeIntText(text);
    case fdTime:
      return SameText(text, "CURRENT_TIME") || IsValidTimeText(text);
    case fdTimeStamp:
      return SameText(text, "CURRENT_TIMESTAMP") || SameText(text, "CURRENT_DATE") ||
             SameText(text, "CURRENT_TIME") || IsValidDateText(text) || IsValidTimestampText(text) ||
             IsValidTimeText(text);
    default:  // string, bytes, variable bytes and unknown types
      return true;
  }
}

void FieldValueToKey(const TFieldDescriptor& descriptor, const uint8_t* value, uint8_t* key, uint32_t locale,
                     bool upperCase) {
  uint8_t* out = key + 1;
  const size_t size = descriptor.PhysicalSize;
  switch (descriptor.DataType) {
    case fdString:
      if (descriptor.SubType == fsWideChar) {
        CopyWideText(value, out, size, locale, upperCase);
      } else {
        CopyText(value, out, size, locale, upperCase);
      }
      break;
    case fdDate:
    case fdInteger:
    case fdTime:
      EncodeIntegerKey(GetInt32LE(value), out);
      break;
    case fdBoolean:
    case fdWord:
      EncodeWordKey(GetUInt16LE(value), out);
      break;
    case fdSmallInt:
      EncodeSmallIntKey(GetInt16LE(value), out);
      break;
    case fdFloat:
    case fdTimeStamp:
      EncodeDoubleKey(GetDoubleLE(value), out);
      break;
    case fdBCD: {
      const auto count = static_cast<uint64_t>(BcdToCurrency(value));
      EncodeInt64KeyValue(static_cast<int32_t>(count & 0xFFFFFFFFu), static_cast<int32_t>(count >> 32), out);
      break;
    }
    case fdLargeInt:
      EncodeInt64Key(GetInt64LE(value), out);
      break;
    default:
      if (size > 0) std::memcpy(out, value, size);
      break;
  }
}

}  // namespace vaskor
