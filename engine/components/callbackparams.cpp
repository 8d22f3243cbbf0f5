// The engine form of a custom function's result (see callbackparams.h).
// Invariant: a value is written within the buffer made for it.
#include "engine/components/callbackparams.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/components/engineerror.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/hooks.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

// Converts a variant into the bytes of an engine field in two steps: the value is first written in
// the engine type closest to its own kind, then converted in place to the requested type. BLOB
// results and overlong strings bypass this and are copied from the text directly.
std::optional<std::vector<uint8_t>> VariantToEngineValue(const TVariant& value, TFieldDataType type,
                                                         TFieldSubType subType, uint8_t scale) {
  if (value.IsNull()) return std::nullopt;
  const std::string* text = value.StringPtr();
  // Text beyond the inline limit is returned whole, not cut: 600 characters for a string result
  // become 601 bytes with the terminator.
  if (type == fdBlob || (type == fdString && text != nullptr && text->size() > kMaxInlineText)) {
    if (text == nullptr) return std::nullopt;
    std::vector<uint8_t> bytes(text->begin(), text->end());
    if (type == fdString || subType == fsMemo) bytes.push_back(0);
    return bytes;
  }
  // A string result may take any text of up to 512 characters; other types their default size.
  const int32_t toSize =
      type == fdString ? static_cast<int32_t>(kMaxInlineText + 1) : DefaultFieldSize(type, subType);
  // Source form and converted value share this buffer, so the target size alone would not do: an
  // 8-byte integer may be on its way to a smaller type. The zero fill also ends copied text, whose
  // terminator the source size counts.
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
      // Takes the narrower type where the number fits: 3000000000 exceeds 32 bits and goes in as
      // fdLargeInt.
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
      // Milliseconds as one number, days times the length of a day plus the time of day; the cast
      // makes the product a double, as it is far beyond 32 bits.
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
  // A type without a positive default size is refused before any conversion is tried.
  if (toSize <= 0 || !ConvertFieldValue(from, fromSize, 0, type, toSize, scale, buffer.data()))
    return std::nullopt;
  buffer.resize(static_cast<size_t>(toSize));
  // Strings shrink to their text and one terminator: "abc" leaves here as 4 bytes, not the full
  // inline size.
  if (type == fdString)
    buffer.resize(strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()) + 1);
  return buffer;
}

}  // namespace vaskor
