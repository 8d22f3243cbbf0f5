// Index keys of the active index: building them from record images, comparing them, measuring partial
// keys and stepping range bounds. Invariant: a key is written only within its key size, whatever the
// descriptors say.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"
#include "engine/runtime/keys.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {

namespace {

// Full-text key layout: 1, the field number (2), the word (61), the record id (4).
constexpr int32_t kTextWordAt = 3;
constexpr int32_t kTextWordSize = 61;
// The record id starts right behind the word, 3 + 61 = 64, so a change of the word's width must
// move this offset too.
constexpr int32_t kTextRecordIdAt = 64;

}  // namespace

// Each part takes a flag byte and then its data, in the order of the descriptor's fields. With
// fields of 4 and 20 data bytes the first fills bytes 0 to 4 and the second bytes 5 to 25.
// CompareKeys, PartialKeyLength and Locate walk the same layout and must change together with it.
void TDataCursor::BuildKey(const uint8_t* record, uint8_t* key) {
  const int32_t keySize = activeIndex_.KeySize;
  // Callers such as AddIndex reuse one buffer for many keys. Bytes that no part writes must be the
  // same in equal keys, or a byte comparison would tell them apart.
  std::memset(key, 0, static_cast<size_t>(keySize));
  int32_t at = 0;
  for (size_t i = 0; i < activeIndex_.FieldCount; ++i) {
    const TFieldDescriptor* field = activeIndex_.Fields[i];
    const uint16_t number = activeIndex_.FieldNumbers[i];
    // The two special key sizes count the flag byte, hence the subtraction: `size` is the data
    // alone in all three cases. A field descriptor is read only for an ordinary field number.
    const int32_t size = number == kRecordIdKeyField     ? kRecordIdKeySize - 1
                         : number == kRecordHashKeyField ? kRecordHashKeySize - 1
                                                         : FieldDataSize(*field);
    // The stored key size was checked against the fields at open; a mismatch is damage, not a write.
    if (at + size + 1 > keySize) Raise(VASKOR_INDEXCORRUPT);
    // The record id is taken from the record's header and is never null, so its flag is fixed at
    // 1.
    if (number == kRecordIdKeyField) {
      key[at] = 1;
      EncodeIntegerKey(GetInt32LE(record + kRecordIdOffset), key + at + 1);
    } else if (number == kRecordHashKeyField) {
      key[at] = 1;
      std::memcpy(key + at + 1, record + kRecordHashOffset, kRecordHashKeySize - 1);
    } else {
      // In the record image the flag byte stands at the field's offset and the value one byte
      // later. The converter gets the key position of the flag, not of the data.
      key[at] = record[field->RecordOffset] != 0 ? 1 : 0;
      FieldValueToKey(*field, record + field->RecordOffset + 1, key + at, localeId_,
                      activeIndex_.CaseInsensitive);
    }
    at += size + 1;
  }
  // Records with equal field values still need distinct keys here, so the record id closes the
  // key. It has no flag byte, and CompleteKeySize has added exactly these bytes to the key size.
  if (!activeIndex_.Unique) {
    if (at + kRecordIdentSize > keySize) Raise(VASKOR_INDEXCORRUPT);
    EncodeIntegerKey(GetInt32LE(record + kRecordIdOffset), key + at);
  }
}

void TDataCursor::BuildTextKey(uint16_t fieldNumber, const char* word, int32_t recordId, uint8_t* key) {
  std::memset(key, 0, kTextIndexKeySize);
  key[0] = 1;
  EncodeWordKey(fieldNumber, key + 1);
  // Upper-cased in a terminated copy, so that a word of the full width never runs into the record id.
  char text[kTextWordSize + 1] = {};
  // At most 61 characters are taken and the rest of the copy stays zero, so a longer word is cut
  // and a null word gives an empty one.
  if (word != nullptr) std::strncpy(text, word, kTextWordSize);
  UpperCaseByLocale(localeId_, text);
  std::memcpy(key + kTextWordAt, text, kTextWordSize);
  EncodeIntegerKey(recordId, key + kTextRecordIdAt);
}

// Tells whether one comparison of raw bytes gives the index order. A locale, the full-text slot or
// a single descending field rules it out.
bool TDataCursor::BytewiseKeys() const {
  if (activeIndex_.Number == kTextIndexSlot || localeId_ != 0) return false;
  const size_t fieldCount = std::min<size_t>(activeIndex_.FieldCount, kMaxIndexKeyFields);
  for (size_t i = 0; i < fieldCount; ++i) {
    if (activeIndex_.Descending[i]) return false;
  }
  return true;
}

// Gives a negative, zero or positive result in index order. Outside the full-text slot only the
// first `length` bytes count, which lets callers match on leading parts of a key; the full-text
// route compares flag, field number, word and record id in full.
int TDataCursor::CompareKeys(const uint8_t* left, const uint8_t* right, int32_t length) const {
  if (activeIndex_.Number == kTextIndexSlot) {
    // Field number before word keeps all words of one field together, and the record id last
    // orders the entries of one word.
    int result = CompareMemory(left, right, kTextWordAt, false);
    if (result != 0) return result;
    result = CompareLocaleStrings(localeId_, reinterpret_cast<const char*>(left + kTextWordAt),
                                  reinterpret_cast<const char*>(right + kTextWordAt), kTextWordSize, false);
    if (result != 0) return result;
    return CompareMemory(left + kTextRecordIdAt, right + kTextRecordIdAt, kRecordIdentSize, false);
  }
  if (localeId_ == 0) {
    // Without a locale every part compares by its bytes, so an index without descending fields compares
    // the whole key at once.
    if (BytewiseKeys()) {
      // The hot path of every descent and step: one byte comparison, nothing in between.
      if (length <= 0) return 0;
      // Only the sign of memcmp's result is defined, so it is brought down to -1, 0 or 1.
      const int result = std::memcmp(left, right, static_cast<size_t>(length));
      return (result > 0) - (result < 0);
    }
  }
  // `t` stands at the flag byte of the current part on each pass.
  int32_t t = 0;
  for (size_t i = 0;; ++i) {
    if (i >= activeIndex_.FieldCount || t >= length) {
      if (t >= length) return 0;
      // What follows the fields is the record id of an index that is not unique. It is compared
      // ascending even when the fields are descending, and FillKey and ExtremeKey rely on the same
      // order.
      return CompareMemory(left + t, right + t, static_cast<size_t>(length - t), false);
    }
    const TFieldDescriptor* field = activeIndex_.Fields[i];
    const uint16_t number = activeIndex_.FieldNumbers[i];
    const bool descending = activeIndex_.Descending[i];
    const int32_t size = number == kRecordIdKeyField     ? kRecordIdKeySize - 1
                         : number == kRecordHashKeyField ? kRecordHashKeySize - 1
                                                         : FieldDataSize(*field);
    const bool text = number < kRecordHashKeyField && field != nullptr && field->DataType == fdString;
    if (localeId_ != 0 && text) {
      // The flag is compared apart from the text so that the collator never sees it. A null, flag
      // 0, comes before every value, or after them all in a descending field.
      int result = CompareMemory(left + t, right + t, 1, descending);
      if (result != 0) return result;
      // A partial key may end inside the text. With 20 data bytes, `length` 10 and `t` 0, nine
      // bytes are compared, `t` becomes 10 and the next pass returns 0. If only the flag is left,
      // the limit is 0 and the collator is not asked.
      const int32_t limit = std::min(size, length - t - 1);
      // Equal bytes collate equal: the collator is asked only about texts that differ, which spares it
      // the many equal values of an index that is not unique.
      if (limit > 0 && std::memcmp(left + t + 1, right + t + 1, static_cast<size_t>(limit)) != 0) {
        result = CompareLocaleStrings(localeId_, reinterpret_cast<const char*>(left + t + 1),
                                      reinterpret_cast<const char*>(right + t + 1),
                                      static_cast<size_t>(limit), false);
        // The collator was asked for ascending order, so the sign is turned here.
        if (result != 0) return descending ? -result : result;
      }
      t += limit + 1;
    } else {
      // Flag and data can go into one comparison, as the flag leads and decides first.
      const int32_t count = std::min(size + 1, length - t);
      const int result = CompareMemory(left + t, right + t, static_cast<size_t>(count), descending);
      if (result != 0) return result;
      t += count;
    }
  }
}

bool TDataCursor::IsUniqueIndex(int32_t n) {
  return OpenedTable().GetIndexDef(n).Unique != 0;
}

// Counts the key bytes covered by `fieldCount` whole fields and `partialLength` bytes of the next
// one. With fields of 4 and 20 data bytes, one field and a partial length of 3 give 5 + 4 = 9,
// since the partial field brings its flag byte too.
int32_t TDataCursor::PartialKeyLength(int32_t fieldCount, int32_t partialLength) const {
  // Zero for both means all fields when the index is not unique: the length then ends before the
  // record id, so entries with equal values match. A unique index gives 0 here.
  if (!activeIndex_.Unique && fieldCount == 0 && partialLength == 0) fieldCount = activeIndex_.FieldCount;
  fieldCount = std::clamp<int32_t>(fieldCount, 0, activeIndex_.FieldCount);
  int32_t length = 0;
  for (int32_t i = 0; i < fieldCount; ++i) {
    const uint16_t number = activeIndex_.FieldNumbers[static_cast<size_t>(i)];
    length += number == kRecordIdKeyField ? kRecordIdKeySize
              : number == kRecordHashKeyField
                  ? kRecordHashKeySize
                  : FieldDataSize(*activeIndex_.Fields[static_cast<size_t>(i)]) + 1;
  }
  if (partialLength != 0) length += partialLength + 1;
  return std::min<int32_t>(length, activeIndex_.KeySize);
}

void TDataCursor::RaiseKeyViolation() const {
  Raise(VASKOR_KEYVIOL,
        {.Index = activeIndex_.Name.empty() ? std::string(kPrimaryIndexMessageName) : activeIndex_.Name});
}

}  // namespace vaskor

// ---------------------------------------------------------------------------------------------
// Low and high keys and stepping, for range bounds.

namespace vaskor {

namespace {

// Where the key field holding a byte position lies; false beyond the fields (the record id).
struct TKeySpan {
  int32_t Start = 0;
  int32_t End = 0;  // last byte, null byte included in the span
  size_t Field = 0;
};

// Maps a place in the collation order to its character. Without an order table the bytes stand in
// their own order.
uint8_t OrderEntry(const TCollationOrder* order, int i) {
  return order != nullptr ? (*order)[static_cast<size_t>(i)] : static_cast<uint8_t>(i);
}

}  // namespace

namespace keyspans {

// Finds the field by adding up sizes, flag bytes included. With fields of 4 and 20 data bytes,
// position 7 gives start 5, end 25 and field 1, while 26 lies beyond and leaves `span` untouched.
// A negative position would match the first field, so callers rule it out beforehand.
bool Locate(const TActiveIndexDesc& index, int32_t position, TKeySpan& span) {
  int32_t at = 0;
  for (size_t i = 0; i < index.FieldCount; ++i) {
    const uint16_t number = index.FieldNumbers[i];
    const int32_t size = number == kRecordIdKeyField     ? kRecordIdKeySize
                         : number == kRecordHashKeyField ? kRecordHashKeySize
                                                         : FieldDataSize(*index.Fields[i]) + 1;
    if (position < at + size) {
      span = {at, at + size - 1, i};
      return true;
    }
    at += size;
  }
  return false;
}

bool IsTextField(const TActiveIndexDesc& index, size_t field) {
  const uint16_t number = index.FieldNumbers[field];
  return number < kRecordHashKeyField && index.Fields[field] != nullptr &&
         index.Fields[field]->DataType == fdString;
}

}  // namespace keyspans

// A field's flag byte reports the type of its field, so CollectKeyPrefixes counts a prefix that
// ends on the flag of a text as holding text. The record id behind the fields gives 0 and is
// stepped as plain ascending bytes.
uint8_t TDataCursor::KeyByteType(int32_t position) const {
  if (activeIndex_.Number == kTextIndexSlot) {
    if (position < 0) return 0;
    if (position < kTextWordAt) return fdWord;
    if (position < kTextRecordIdAt) return fdString;
    return position < kTextIndexKeySize ? fdInteger : 0;
  }
  TKeySpan span;
  if (position < 0 || !keyspans::Locate(activeIndex_, position, span)) return 0;
  const uint16_t number = activeIndex_.FieldNumbers[span.Field];
  if (number == kRecordIdKeyField) return fdInteger;
  if (number == kRecordHashKeyField) return fdBytes;
  return static_cast<uint8_t>(activeIndex_.Fields[span.Field]->DataType);
}

bool TDataCursor::KeyByteDescending(int32_t position) const {
  if (activeIndex_.Number == kTextIndexSlot) return false;
  TKeySpan span;
  return position >= 0 && keyspans::Locate(activeIndex_, position, span) &&
         activeIndex_.Descending[span.Field];
}

// The reverse of OrderEntry, found by search; a character the table does not hold gets place 0.
int32_t TDataCursor::CollationIndex(uint8_t character) const {
  for (int i = 0; i < 256; ++i) {
    if (OrderEntry(collationOrder_, i) == character) return i;
  }
  return 0;
}

// Compared through the collation, so a character that ties with the first entry counts as lowest
// too.
bool TDataCursor::IsLowestChar(uint8_t character) const {
  return CompareCharPair(localeId_, character, OrderEntry(collationOrder_, 0)) == 0;
}

bool TDataCursor::IsHighestChar(uint8_t character) const {
  return CompareCharPair(localeId_, character, OrderEntry(collationOrder_, 255)) == 0;
}

// Entries that collate equal to the character are passed over. If an order runs a, A, b with the
// first two equal, A has no predecessor among them and the walk goes on before a. At the bottom
// the first entry is returned, never a wrapped one.
uint8_t TDataCursor::CollationPredecessor(uint8_t character) const {
  for (int i = CollationIndex(character) - 1; i >= 0; --i) {
    const uint8_t entry = OrderEntry(collationOrder_, i);
    if (CompareCharPair(localeId_, entry, character) != 0) return entry;
  }
  return OrderEntry(collationOrder_, 0);
}

// The mirror of CollationPredecessor: it stops at the last entry instead of wrapping round.
uint8_t TDataCursor::CollationSuccessor(uint8_t character) const {
  for (int i = CollationIndex(character) + 1; i < 256; ++i) {
    const uint8_t entry = OrderEntry(collationOrder_, i);
    if (CompareCharPair(localeId_, entry, character) != 0) return entry;
  }
  return OrderEntry(collationOrder_, 255);
}

namespace {

// Fills from `from` to the end; `low` the lowest values, else the highest.
void FillKey(const TActiveIndexDesc& index, const TCollationOrder* order, uint8_t* key, int32_t from,
             bool low) {
  const int32_t keySize = index.KeySize;
  if (from < 0) from = 0;
  if (index.Number == kTextIndexSlot) {
    const int32_t first = from == 0 ? kTextWordAt : from + 2;
    for (int32_t p = first; p < kTextRecordIdAt; ++p) key[p] = OrderEntry(order, low ? 0 : 255);
    for (int32_t p = kTextRecordIdAt; p < kTextIndexKeySize; ++p) key[p] = low ? 0 : 0xFF;
    return;
  }
  // Goes span by span, and `from` may lie inside one: the bytes before it, flag included, then
  // stay as the caller set them.
  for (int32_t p = from; p < keySize;) {
    TKeySpan span;
    if (!keyspans::Locate(index, p, span)) {
      for (; p < keySize; ++p) key[p] = low ? 0 : 0xFF;
      break;
    }
    // In a descending field the highest values come first, so a low fill writes 0xFF or the last
    // character there, and a high fill the lowest.
    const bool lowest = low != index.Descending[span.Field];
    const uint8_t value =
        keyspans::IsTextField(index, span.Field) ? OrderEntry(order, lowest ? 0 : 255) : (lowest ? 0 : 0xFF);
    for (; p <= span.End && p < keySize; ++p) key[p] = value;
  }
}

// Writes a whole key that bounds the index at one end, for use where no leading part is given.
void ExtremeKey(const TActiveIndexDesc& index, const TCollationOrder* order, uint8_t* key, bool low) {
  const int32_t keySize = index.KeySize;
  if (index.Number == kTextIndexSlot) {
    std::memset(key, low ? 0 : 0xFF, kTextWordAt);
    for (int32_t p = kTextWordAt; p < kTextRecordIdAt; ++p) key[p] = OrderEntry(order, low ? 0 : 255);
    std::memset(key + kTextRecordIdAt, low ? 0 : 0xFF, kRecordIdentSize);
    return;
  }
  int32_t p = 0;
  for (size_t i = 0; i < index.FieldCount; ++i) {
    TKeySpan span;
    if (!keyspans::Locate(index, p, span) || span.End >= keySize) break;
    const bool lowest = low != index.Descending[i];
    // The flag gets 0 or 1, the values BuildKey writes, not a fill byte. The highest key of an
    // ascending field of 4 binary bytes is thus 1 and four times 0xFF.
    key[p] = lowest ? 0 : 1;
    const uint8_t value =
        keyspans::IsTextField(index, i) ? OrderEntry(order, lowest ? 0 : 255) : (lowest ? 0 : 0xFF);
    for (p = span.Start + 1; p <= span.End; ++p) key[p] = value;
  }
  for (; p < keySize; ++p) key[p] = low ? 0 : 0xFF;
}

}  // namespace

// Keeps the bytes before `from` and completes them to the low end, which turns a leading part into
// a lower bound.
void TDataCursor::FillLowKey(uint8_t* key, int32_t from) const {
  FillKey(activeIndex_, collationOrder_, key, from, true);
}

void TDataCursor::FillHighKey(uint8_t* key, int32_t from) const {
  FillKey(activeIndex_, collationOrder_, key, from, false);
}

void TDataCursor::LowestKey(uint8_t* key) const {
  ExtremeKey(activeIndex_, collationOrder_, key, true);
}

void TDataCursor::HighestKey(uint8_t* key) const {
  ExtremeKey(activeIndex_, collationOrder_, key, false);
}

namespace {

// One step of a key up (`up`) or down in index order at byte p with fill length m; where it stopped.
int32_t StepKey(const TDataCursor& cursor, uint8_t* key, int32_t p, int32_t m, bool up) {
  const int32_t keySize = cursor.ActiveIndexDesc().KeySize;
  if (keySize == 0) return 0;
  // Callers pass positions just outside the key: a length of 0 gives p = -1, and a whole key gives
  // p equal to the key size.
  p = std::clamp(p, 0, keySize - 1);
  m = std::clamp(m, 0, keySize);
  const TCollationOrder* order = cursor.CollationOrder();
  const uint8_t first = OrderEntry(order, 0);
  const uint8_t last = OrderEntry(order, 255);
  // True for `descending` means that the byte must go down: a step up in a descending field or a
  // step down in an ascending one.
  auto kind = [&](int32_t at, bool& text) {
    text = cursor.KeyByteType(at) == fdString;
    // Stepping down is stepping up in the mirrored order.
    return cursor.KeyByteDescending(at) == up;
  };
  // Works like a carry in addition. Stepping the ascending binary bytes 05 FF up from the last one
  // wraps FF to 00 and moves left, where 05 becomes 06. Byte 0 never wraps, so the key cannot jump
  // to the other end of the index.
  for (; p > 0; --p) {
    bool text = false;
    const bool descending = kind(p, text);
    const uint8_t wrapFrom = text ? (descending ? first : last) : (descending ? 0 : 0xFF);
    const uint8_t wrapTo = text ? (descending ? last : first) : (descending ? 0xFF : 0);
    if (key[p] != wrapFrom) break;
    key[p] = wrapTo;
  }
  bool text = false;
  const bool descending = kind(p, text);
  uint8_t& byte = key[p];
  if (!text && !descending) {
    if (byte == 0xFF) {
      // Reached only at byte 0, with nothing left to carry into. The bytes wrapped on the way are
      // set back to the top: FF FF first becomes FF 00 and ends as FF FF again.
      std::memset(key, 0xFF, static_cast<size_t>(m));
    } else {
      ++byte;
    }
  } else if (text && !descending) {
    if (byte == last) {
      up ? cursor.FillHighKey(key, m) : cursor.FillLowKey(key, m);
    } else {
      byte = cursor.CollationSuccessor(byte);
    }
  } else if (!text) {
    if (byte == 0) {
      std::memset(key, 0, static_cast<size_t>(m));
    } else {
      --byte;
    }
  } else {
    if (byte == first) {
      up ? cursor.FillLowKey(key, m) : cursor.FillHighKey(key, m);
    } else {
      byte = cursor.CollationPredecessor(byte);
    }
  }
  // A repeated step goes on from the byte that took the carry.
  return p;
}

// Characters that collate equal need several steps; the walk is bounded all the same.
constexpr int kMaxSteps = 1024;

}  // namespace

// For a partial key the last given byte is stepped, so ascending binary bytes 01 02 03 of length 3
// become 01 02 04, above every key with that start.
void TDataCursor::IncrementKey(uint8_t* key, const uint8_t* reference, int32_t length, bool partial) const {
  if (localeId_ != 0 && partial) {
    int32_t p = length - 1;
    // A neighbouring character may still collate equal within the whole text, so steps repeat
    // until the key really compares above `reference`. A key already at the top stops moving, and
    // the step limit ends the loop without an error.
    for (int step = 0; step < kMaxSteps; ++step) {
      p = StepKey(*this, key, p, length, true);
      if (CompareKeys(key, reference, activeIndex_.KeySize) > 0) break;
    }
    return;
  }
  // For whole fields the byte behind them is stepped, the first of what follows. With length 5 and
  // key size 9 that is byte 5; when nothing follows, StepKey falls back to the last byte.
  StepKey(*this, key, partial ? length - 1 : length, partial ? length : length + 1, true);
}

// The mirror of IncrementKey: under a locale it repeats until the key compares below `reference`,
// which the other path does not use.
void TDataCursor::DecrementKey(uint8_t* key, const uint8_t* reference, int32_t length, bool partial) const {
  if (localeId_ != 0 && partial) {
    int32_t p = length - 1;
    for (int step = 0; step < kMaxSteps; ++step) {
      p = StepKey(*this, key, p, length, false);
      if (CompareKeys(key, reference, activeIndex_.KeySize) < 0) break;
    }
    return;
  }
  StepKey(*this, key, partial ? length - 1 : length, partial ? length : length + 1, false);
}

}  // namespace vaskor
