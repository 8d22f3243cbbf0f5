// Record editing: field values inside record images, defaults, constraints, auto-increment values,
// record ids and hashes, and the append, modify and delete of records with their keys in every index,
// their words and BLOBs, under the table write lock and the record lock. Invariant: constraint,
// uniqueness and change checks fail before anything of the table is written, and however an operation
// ends, every lock it took is released and the caller's active index is back.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "engine/cursor/cursor.h"
#include "engine/cursor/pinned.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/keys.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/os/os.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

bool IsRecordIdNumber(int32_t n) {
  return n == kRecordIdKeyField || n == -1;
}

bool IsRecordHashNumber(int32_t n) {
  return n == kRecordHashKeyField || n == -2;
}

bool IsPseudoField(const TFieldDescriptor& field) {
  return field.FieldNumber == kRecordIdKeyField || field.FieldNumber == kRecordHashKeyField;
}

bool IsAutoIncField(const TFieldDescriptor& field) {
  return field.DataType == fdInteger && field.SubType == fsAutoInc;
}

// The counter value after `value`: 2147483647 is followed by 1.
int32_t NextCounter(int32_t value) {
  return value >= INT32_MAX || value < 0 ? 1 : value + 1;
}

// [blanks][sign]digits[blanks] at full 64-bit width.
int64_t TextToInt64(std::string_view text) {
  std::string_view digits = text;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    RaiseConvertError(kInvalidInteger, text);
  }
  return value;
}

int32_t TextToRange(std::string_view text, int32_t low, int32_t high) {
  const int32_t value = TextToInt(text);
  if (value < low || value > high) RaiseConvertError(kInvalidInteger, text);
  return value;
}

template <typename T>
int Sign(T left, T right) {
  return left < right ? -1 : (right < left ? 1 : 0);
}

// The date-time keywords a default, minimum or maximum text may name.
enum class TNowKeyword { None, Date, Time, Timestamp };

TNowKeyword NowKeyword(std::string_view text) {
  if (SameText(text, "CURRENT_DATE")) return TNowKeyword::Date;
  if (SameText(text, "CURRENT_TIME")) return TNowKeyword::Time;
  if (SameText(text, "CURRENT_TIMESTAMP")) return TNowKeyword::Timestamp;
  return TNowKeyword::None;
}

// Today, now, or now's time of day on day 0 (30 December 1899), as a time stamp.
TTimeStamp NowStamp(TNowKeyword keyword) {
  TTimeStamp stamp = DateTimeToTimeStamp(NowLocal());
  if (keyword == TNowKeyword::Date) stamp.Time = 0;
  if (keyword == TNowKeyword::Time) stamp.Date = kDateDelta;
  return stamp;
}

// A timestamp field's value: milliseconds since day 1.
double StampMilliseconds(const TTimeStamp& stamp) {
  return static_cast<double>(stamp.Date) * static_cast<double>(kMSecsPerDay) + stamp.Time;
}

// The stored record of `stored` bytes: a slot of the data file is no longer, and computed values lying
// behind it are never stored.
void CopyStored(TRecord& target, const uint8_t* source, int32_t stored) {
  std::memcpy(target.Data(), source, static_cast<size_t>(std::min(stored, target.PayloadSize())));
}

bool SameStoredHash(const uint8_t* left, const uint8_t* right) {
  return std::memcmp(left + kRecordHashOffset, right + kRecordHashOffset, sizeof(TMD5Digest)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field values

const TFieldDescriptor& TDataCursor::EditFieldDef(int32_t n, bool tableNumbering) {
  TDataTable& table = OpenedTable();
  if (IsRecordIdNumber(n)) return *table.GetFieldDef(-1);
  if (IsRecordHashNumber(n)) return *table.GetFieldDef(-2);
  if (!tableNumbering) return *GetFieldDef(n);
  const TFieldDescriptor* field = GetTableFieldDef(n);
  if (field == nullptr) Raise(VASKOR_OUTOFRANGE, {.Field = std::to_string(n)});
  return *field;
}

void TDataCursor::GetField(int32_t fieldNumber, const uint8_t* record, bool& isNull, void* value) {
  ReadFieldValue(EditFieldDef(fieldNumber, false), record, isNull, value);
}

void TDataCursor::GetTableField(int32_t fieldNumber, const uint8_t* record, bool& isNull, void* value) {
  ReadFieldValue(EditFieldDef(fieldNumber, true), record, isNull, value);
}

void TDataCursor::ReadFieldValue(const TFieldDescriptor& field, const uint8_t* record, bool& isNull,
                                 void* value) {
  if (IsPseudoField(field)) {
    // The header's own bytes: never null, no presence byte.
    isNull = false;
    if (value != nullptr) std::memcpy(value, record + field.RecordOffset, field.PhysicalSize);
    return;
  }
  const uint8_t* slot = record + field.RecordOffset;
  isNull = slot[0] == 0;
  if (value != nullptr) {
    std::memcpy(value, slot + 1, field.DataType == fdBlob ? sizeof(int32_t) : field.PhysicalSize);
  }
}

void TDataCursor::PutField(int32_t fieldNumber, uint8_t* record, bool emptyBlob, bool computedAllowed,
                           const void* value) {
  WriteFieldValue(EditFieldDef(fieldNumber, false), record, emptyBlob, computedAllowed, value);
}

void TDataCursor::PutTableField(int32_t fieldNumber, uint8_t* record, bool emptyBlob, const void* value) {
  // A table image may end with the stored record: the cursor's computed fields, which lie behind it,
  // are not recalculated into it.
  const bool computing = computing_;
  computing_ = true;
  try {
    WriteFieldValue(EditFieldDef(fieldNumber, true), record, emptyBlob, false, value);
  } catch (...) {
    computing_ = computing;
    throw;
  }
  computing_ = computing;
}

void TDataCursor::WriteFieldValue(const TFieldDescriptor& field, uint8_t* record, bool emptyBlob,
                                  bool computedAllowed, const void* value) {
  if (IsPseudoField(field)) return;
  if (field.Computed != 0 && !computedAllowed) return;
  uint8_t* slot = record + field.RecordOffset;
  uint8_t* data = slot + 1;
  if (value == nullptr) {
    // A BLOB field keeps its block reference: the chain stays with the record.
    if (field.DataType != fdBlob) std::memset(data, 0, field.PhysicalSize);
    slot[0] = 0;
  } else if (field.DataType == fdString) {
    WriteText(field, slot, static_cast<const char*>(value));
  } else if (field.DataType == fdBlob) {
    std::memcpy(data, value, sizeof(int32_t));
    if (GetInt32LE(data) < 0) slot[0] = emptyBlob ? 0 : 1;
  } else if (field.DataType == fdBoolean) {
    PutInt16LE(data, NormalizeBoolean(GetInt16LE(static_cast<const uint8_t*>(value))));
    slot[0] = 1;
  } else {
    std::memcpy(data, value, field.PhysicalSize);
    slot[0] = 1;
  }
  if (field.Computed == 0) ComputeFields(record);
}

void TDataCursor::WriteText(const TFieldDescriptor& field, uint8_t* slot, const char* text) {
  uint8_t* data = slot + 1;
  const size_t size = field.PhysicalSize;
  std::memset(data, 0, size);
  if (size < 2) {
    slot[0] = 0;
    return;
  }
  const bool keepBlanks = field.SubType == fsFixedChar;
  if (field.SubType == fsWideChar) {
    // Two bytes a character, low byte first, ended by a zero character; the last byte stays zero.
    const auto* wide = reinterpret_cast<const uint8_t*>(text);
    size_t length = 0;
    while (length + 1 < size - 1 && (wide[length] != 0 || wide[length + 1] != 0)) length += 2;
    std::memcpy(data, wide, length);
    while (!keepBlanks && length >= 2 && data[length - 2] == ' ' && data[length - 1] == 0) {
      length -= 2;
      data[length] = 0;
    }
    slot[0] = length > 0 ? 1 : 0;
    return;
  }
  size_t length = strnlen(text, size - 1);
  std::memcpy(data, text, length);
  while (!keepBlanks && length > 0 && data[length - 1] == ' ') data[--length] = 0;
  if (field.CharCase == kCaseLower) LowerCaseByLocale(localeId_, reinterpret_cast<char*>(data));
  if (field.CharCase == kCaseUpper) UpperCaseByLocale(localeId_, reinterpret_cast<char*>(data));
  slot[0] = data[0] != 0 ? 1 : 0;
}

void TDataCursor::ClearRecordBuffer(uint8_t* record) {
  std::memset(record, 0, recordSize_);
}

void TDataCursor::InitRecord(uint8_t* record) {
  ClearRecordBuffer(record);
  if (!hasDefaults_) return;
  TDataTable& table = OpenedTable();
  const int32_t count = table.GetFieldCount();
  for (int32_t n = 1; n <= count; ++n) {
    const TFieldDescriptor* field = table.GetFieldDef(n);
    if (field == nullptr || field->DefaultValue.empty() || field->DataType == fdBlob ||
        field->Computed != 0) {
      continue;
    }
    WriteDefault(*field, record);
  }
}

void TDataCursor::WriteDefault(const TFieldDescriptor& field, uint8_t* record) {
  const std::string& text = field.DefaultValue;
  const TNowKeyword keyword = NowKeyword(text);
  // Wide enough for every fixed-size type (the BCD record is the largest).
  uint8_t value[kBcdSize] = {};
  switch (field.DataType) {
    case fdString:
      if (SameText(text, "CURRENT_GUID")) {
        WriteFieldValue(field, record, false, false, NewGuidString().c_str());
      } else {
        WriteFieldValue(field, record, false, false, text.c_str());
      }
      return;
    case fdDate:
      PutInt32LE(value, keyword == TNowKeyword::Date ? NowStamp(TNowKeyword::Date).Date
                                                     : DateTimeToTimeStamp(SqlTextToDate(text)).Date);
      break;
    case fdBoolean:
      PutInt16LE(value, TextToBoolean(text) ? 1 : 0);
      break;
    case fdSmallInt:
      PutInt16LE(value, static_cast<int16_t>(TextToRange(text, INT16_MIN, INT16_MAX)));
      break;
    case fdWord:
      PutUInt16LE(value, static_cast<uint16_t>(TextToRange(text, 0, UINT16_MAX)));
      break;
    case fdInteger:
      PutInt32LE(value, TextToInt(text));
      break;
    case fdFloat:
      PutDoubleLE(value, SqlTextToFloat(text));
      break;
    case fdBCD:
      // A value beyond the field's digits leaves the record empty, as the conversion does.
      CurrencyToBcd(field.Decimals, value, SqlTextToCurrency(text));
      break;
    case fdTime:
      PutInt32LE(value, keyword == TNowKeyword::Time ? NowStamp(TNowKeyword::Time).Time
                                                     : DateTimeToTimeStamp(SqlTextToTime(text)).Time);
      break;
    case fdTimeStamp:
      PutDoubleLE(value, StampMilliseconds(keyword != TNowKeyword::None
                                               ? NowStamp(keyword)
                                               : DateTimeToTimeStamp(SqlTextToDateTime(text))));
      break;
    case fdLargeInt:
      PutInt64LE(value, TextToInt64(text));
      break;
    default: {
      // Bytes and variable bytes: a default marks the value present, with zero bytes (the text is
      // no byte value of its own).
      uint8_t* slot = record + field.RecordOffset;
      std::memset(slot + 1, 0, field.PhysicalSize);
      slot[0] = 1;
      return;
    }
  }
  if (field.PhysicalSize > sizeof(value)) return;
  WriteFieldValue(field, record, false, false, value);
}

// ---------------------------------------------------------------------------------------------
// Constraints, counters and the record hash

void TDataCursor::CheckConstraints(const uint8_t* record) {
  TDataTable& table = OpenedTable();
  const int32_t count = table.GetFieldCount();
  for (int32_t n = 1; n <= count; ++n) {
    const TFieldDescriptor* field = table.GetFieldDef(n);
    if (field == nullptr || (field->Required == 0 && field->MinValue.empty() && field->MaxValue.empty())) {
      continue;
    }
    const bool isNull = record[field->RecordOffset] == 0;
    if (field->Required != 0 && isNull) Raise(VASKOR_REQDERR, {.Field = field->Name});
    // A null string compares as an empty one; other null values are not checked.
    if (isNull && field->DataType != fdString) continue;
    if (!field->MinValue.empty() && CompareWithLimit(*field, record, field->MinValue) < 0) {
      Raise(VASKOR_MINVALERR, {.Field = field->Name});
    }
    if (!field->MaxValue.empty() && CompareWithLimit(*field, record, field->MaxValue) > 0) {
      Raise(VASKOR_MAXVALERR, {.Field = field->Name});
    }
  }
}

int TDataCursor::CompareWithLimit(const TFieldDescriptor& field, const uint8_t* record,
                                  const std::string& limit) {
  const uint8_t* slot = record + field.RecordOffset;
  const uint8_t* data = slot + 1;
  const TNowKeyword keyword = NowKeyword(limit);
  switch (field.DataType) {
    case fdString: {
      if (field.SubType == fsWideChar) return 0;
      const char* text = slot[0] != 0 ? reinterpret_cast<const char*>(data) : "";
      // Bounded by the field: a value never holds more than its physical size less the terminator.
      return CompareLocaleStrings(localeId_, text, limit.c_str(), slot[0] != 0 ? field.PhysicalSize : 0,
                                  false);
    }
    case fdDate: {
      const int32_t day = keyword != TNowKeyword::None ? NowStamp(TNowKeyword::Date).Date
                                                       : DateTimeToTimeStamp(SqlTextToDate(limit)).Date;
      return Sign(GetInt32LE(data), day);
    }
    case fdTime: {
      const int32_t ms = keyword != TNowKeyword::None ? NowStamp(TNowKeyword::Time).Time
                                                      : DateTimeToTimeStamp(SqlTextToTime(limit)).Time;
      return Sign(GetInt32LE(data), ms);
    }
    case fdTimeStamp: {
      const TTimeStamp stamp =
          keyword != TNowKeyword::None ? NowStamp(keyword) : DateTimeToTimeStamp(SqlTextToDateTime(limit));
      return Sign(GetDoubleLE(data), StampMilliseconds(stamp));
    }
    case fdSmallInt:
      return Sign<int32_t>(GetInt16LE(data), TextToInt(limit));
    case fdWord:
      return Sign<int64_t>(GetUInt16LE(data), TextToInt(limit));
    case fdInteger:
      return Sign(GetInt32LE(data), TextToInt(limit));
    case fdLargeInt:
      return Sign(GetInt64LE(data), TextToInt64(limit));
    case fdFloat:
      return Sign(GetDoubleLE(data), SqlTextToFloat(limit));
    case fdBCD:
      return Sign(BcdToCurrency(data), SqlTextToCurrency(limit));
    case fdBoolean: {
      // True orders before False here.
      const int value = GetInt16LE(data) != 0 ? 0 : 1;
      const int bound = TextToBoolean(limit) ? 0 : 1;
      return Sign(value, bound);
    }
    default:
      return 0;
  }
}

int32_t TDataCursor::AssignAutoInc(uint8_t* record, bool keep) {
  TDataTable& table = OpenedTable();
  const int32_t count = table.GetFieldCount();
  int32_t assigned = 0;
  for (int32_t n = 1; n <= count; ++n) {
    const TFieldDescriptor* field = table.GetFieldDef(n);
    if (field == nullptr || !IsAutoIncField(*field)) continue;
    uint8_t* slot = record + field->RecordOffset;
    if (!keep) {
      if (slot[0] != 0) continue;
      assigned = NextCounter(table.GetLastAutoIncValue());
      PutInt32LE(slot + 1, assigned);
      slot[0] = 1;
    } else if (slot[0] != 0) {
      const int32_t value = GetInt32LE(slot + 1);
      if (value > table.GetLastAutoIncValue()) table.SetLastAutoIncValue(value);
    }
  }
  if (keep) GetSession().SetLastAutoIncValue(table.GetLastAutoIncValue());
  return assigned;
}

void TDataCursor::AssignRecordID(uint8_t* record, bool keep) {
  TDataTable& table = OpenedTable();
  const int32_t id = GetRecordID(record);
  if (keep) {
    if (id > table.GetLastRecordID()) table.SetLastRecordID(id);
  } else if (!keepRecordIDs_) {
    SetRecordID(record, NextCounter(table.GetLastRecordID()));
  }
}

TMD5Digest TDataCursor::ComputeRecordHash(const uint8_t* record) {
  const size_t area = WholeHashArea();
  if (area != 0) return MD5DigestBuffer(record + kRecordHeaderSize, area);
  const int32_t size = OpenedTable().GetRecordSize();
  if (size <= kRecordHeaderSize) return MD5DigestBuffer(record, 0);
  uint8_t* copy = scratchRecord_->Data();
  MaskHashedFields(record, copy);
  return MD5DigestBuffer(copy + kRecordHeaderSize, static_cast<size_t>(size - kRecordHeaderSize));
}

void TDataCursor::MaskHashedFields(const uint8_t* record, uint8_t* copy) {
  // BLOB contents and hidden columns never reach the hash: a copy without them is hashed.
  const int32_t size = OpenedTable().GetRecordSize();
  std::memset(copy, 0, static_cast<size_t>(size));
  for (const auto& field : fieldDefs_) {
    if (field->DataType == fdBlob || field->Hidden != 0) continue;
    const int32_t end = field->RecordOffset + field->PhysicalSize + 1;
    if (field->RecordOffset < kRecordHeaderSize || end > size) continue;
    std::memcpy(copy + field->RecordOffset, record + field->RecordOffset, field->PhysicalSize + 1u);
  }
}

// The bytes of the field area when the hash covers all of it (no BLOB field, no hidden column); 0
// otherwise.
size_t TDataCursor::WholeHashArea() {
  TDataTable& table = OpenedTable();
  const int32_t size = table.GetRecordSize();
  if (size <= kRecordHeaderSize || table.GetBlobFieldCount() != 0 || resultCursor_) return 0;
  return static_cast<size_t>(size - kRecordHeaderSize);
}

void TDataCursor::HashRecordsAhead(std::span<const uint8_t* const> records) {
  THashesAhead& ahead = hashesAhead_;
  ahead.Next = 0;
  ahead.Digests.clear();
  const int32_t size = OpenedTable().GetRecordSize();
  if (size <= kRecordHeaderSize || records.empty()) return;
  const size_t area = static_cast<size_t>(size - kRecordHeaderSize);
  const bool whole = WholeHashArea() != 0;
  // Copies of the hashed bytes: the digest is used only for an image that still holds these very bytes.
  ahead.Areas.resize(records.size() * area);
  ahead.Digests.resize(records.size());
  constexpr size_t kGroup = 8;
  const uint8_t* group[kGroup];
  for (size_t done = 0; done < records.size(); done += kGroup) {
    const size_t count = std::min(kGroup, records.size() - done);
    for (size_t i = 0; i < count; ++i) {
      uint8_t* copy = ahead.Areas.data() + (done + i) * area;
      if (whole) {
        std::memcpy(copy, records[done + i] + kRecordHeaderSize, area);
      } else {
        MaskHashedFields(records[done + i], scratchRecord_->Data());
        std::memcpy(copy, scratchRecord_->Data() + kRecordHeaderSize, area);
      }
      group[i] = copy;
    }
    MD5DigestBuffers(group, count, area, ahead.Digests.data() + done);
  }
}

TMD5Digest TDataCursor::RecordHash(const uint8_t* record) {
  THashesAhead& ahead = hashesAhead_;
  const int32_t size = OpenedTable().GetRecordSize();
  const size_t area = ahead.Next < ahead.Digests.size() && size > kRecordHeaderSize
                          ? static_cast<size_t>(size - kRecordHeaderSize)
                          : 0;
  // A digest is MD5 of the hashed bytes alone: equal bytes have it, whichever record they are in.
  if (area != 0 && ahead.Areas.size() == ahead.Digests.size() * area) {
    const uint8_t* hashed = record + kRecordHeaderSize;
    if (WholeHashArea() == 0) {
      MaskHashedFields(record, scratchRecord_->Data());
      hashed = scratchRecord_->Data() + kRecordHeaderSize;
    }
    for (size_t i = ahead.Next; i < ahead.Digests.size(); ++i) {
      if (std::memcmp(ahead.Areas.data() + i * area, hashed, area) == 0) {
        ahead.Next = i + 1;
        return ahead.Digests[i];
      }
    }
  }
  return ComputeRecordHash(record);
}

// ---------------------------------------------------------------------------------------------
// Record slots and the index of an edit

bool TDataCursor::GetRecord(int32_t number, bool readAhead, int direction, TRecord*& record,
                            bool setOwnNumber) {
  // A record of the scan run goes into the cache from there: a walk's change needs no read of its own.
  if (scanRun_.Count != 0) OpenedTable().DataFile().PlaceScanned(scanRun_, 0, number);
  if (!OpenedTable().GetRecord(this, number, readAhead, direction, record)) return false;
  // A record in use carries its own number, so that a copy of its image still knows its slot.
  if (setOwnNumber && record->GetStatus() != kRecordFree) record->SetNextFreeNoDirty(number);
  return true;
}

TRecord* TDataCursor::FetchRecordSlot(int32_t number) {
  TDataTable& table = OpenedTable();
  if (number < 1 || number > table.GetPhysicalRecordCount()) Raise(VASKOR_NOCURRREC);
  TRecord* record = nullptr;
  // Under the write lock nothing else changes the files: a fetch that dropped the caches is retried.
  while (!GetRecord(number, false, kDirectionNone, record, true)) {
  }
  return record;
}

int32_t TDataCursor::FreeRecordHead() {
  TDataTable& table = OpenedTable();
  bool rebuilt = false;
  for (;;) {
    const int32_t last = table.GetPhysicalRecordCount();
    const int32_t head = table.GetFreeRecord();
    if (head < 1 || head > last + 1) Raise(VASKOR_FILECORRUPT);
    if (head == last + 1) return head;
    TRecord* record = nullptr;
    if (!table.GetRecord(this, head, false, kDirectionNone, record)) continue;
    const int32_t next = record->GetNextFree();
    const bool free = record->GetStatus() == kRecordFree && next >= 0 && next <= last && next != head;
    table.ReleaseRecord(record);
    if (free) return head;
    // A writer that died between a record and its header leaves the head on that record: the chain is
    // made anew from the free slots, once. So is a head whose link leads nowhere.
    if (rebuilt) Raise(VASKOR_FILECORRUPT);
    RebuildFreeRecords();
    rebuilt = true;
  }
}

TRecord* TDataCursor::AllocateRecord() {
  TDataTable& table = OpenedTable();
  for (;;) {
    const int32_t last = table.GetPhysicalRecordCount();
    const int32_t head = table.GetFreeRecord();
    if (head < 1 || head > last + 1) Raise(VASKOR_FILECORRUPT);
    TRecord* record = nullptr;
    if (!table.GetRecord(this, head, false, kDirectionNone, record)) continue;
    if (head <= last) {
      // A chain that leads to a record in use, out of the file or back to itself would overwrite data.
      const int32_t next = record->GetNextFree();
      if (record->GetStatus() != kRecordFree || next < 0 || next > last || next == head) {
        table.ReleaseRecord(record);
        Raise(VASKOR_FILECORRUPT);
      }
      table.SetFreeRecord(next);
    }
    record->SetNextFreeNoDirty(head);
    return record;
  }
}

void TDataCursor::RebuildFreeRecords() {
  TDataTable& table = OpenedTable();
  int32_t head = 0;
  for (int32_t number = table.GetPhysicalRecordCount(); number >= 1; --number) {
    TRecord* record = FetchRecordSlot(number);
    if (record->GetStatus() == kRecordFree) {
      if (record->GetNextFree() != head) record->SetNextFree(head);
      head = number;
    }
    table.ReleaseRecord(record);
  }
  table.SetFreeRecord(head);
}

void TDataCursor::FreeRecord(TRecord* record) {
  TDataTable& table = OpenedTable();
  const int32_t head = table.GetFreeRecord();
  record->SetStatus(kRecordFree);
  record->SetNextFree(head == table.GetPhysicalRecordCount() + 1 ? 0 : head);
  table.SetFreeRecord(record->Number());
}

void TDataCursor::SelectEditIndex(uint8_t number) {
  if (activeIndex_.Number == number) return;
  if (number >= kIndexSlotCount) {
    activeIndex_ = DescribeIndex(number);
    return;
  }
  // Filled in place, so that switching between the indexes of every write costs little and
  // allocates nothing.
  FillIndexDescription(activeIndex_, number);
}

bool TDataCursor::SameKeySources(int32_t number, const uint8_t* record, const uint8_t* other) {
  TDataTable& table = OpenedTable();
  const TIndexDescriptor& index = table.GetIndexDef(number);
  const auto recordSize = static_cast<size_t>(std::max(table.GetRecordSize(), 0));
  // Bytes a damaged descriptor places beyond the record are never compared: the key building decides.
  const auto same = [&](size_t at, size_t length) {
    return at + length <= recordSize && std::memcmp(record + at, other + at, length) == 0;
  };
  // A non-unique key ends in the record id.
  if (index.Unique == 0 && !same(kRecordIdOffset, kRecordIdKeySize - 1)) return false;
  const size_t count = std::min<size_t>(index.FieldCount, kMaxIndexKeyFields);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t field = index.FieldNumbers[i];
    if (field == kRecordIdKeyField) {
      if (!same(kRecordIdOffset, kRecordIdKeySize - 1)) return false;
    } else if (field == kRecordHashKeyField) {
      if (!same(kRecordHashOffset, kRecordHashKeySize - 1)) return false;
    } else {
      const TFieldDescriptor* definition = GetTableFieldDef(field);
      // The presence byte and the value.
      if (definition == nullptr || !same(definition->RecordOffset, size_t{1} + definition->PhysicalSize))
        return false;
    }
  }
  return true;
}

void TDataCursor::CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord, uint32_t sameKeys) {
  TDataTable& table = OpenedTable();
  const int32_t count = table.GetIndexCount();
  for (int32_t n = 0; n <= count; ++n) {
    if (table.GetIndexDef(n).Unique == 0) continue;
    // The record's own key: the tree would find the record itself.
    if (oldRecord != nullptr && (sameKeys >> n & 1) != 0) continue;
    SelectEditIndex(static_cast<uint8_t>(n));
    BuildKey(record, editKey_.data());
    if (oldRecord != nullptr) {
      // A key that collates equal to the record's own is no new key: the tree would find the record itself.
      BuildKey(oldRecord, editOldKey_.data());
      if (CompareKeys(editKey_.data(), editOldKey_.data(), activeIndex_.KeySize) == 0) continue;
    }
    if (KeyExists(editKey_.data())) RaiseKeyViolation();
  }
}

bool TDataCursor::AnswerErrorEvent(uint8_t kind, const std::exception& error, uint8_t* record,
                                   int32_t recordNumber) {
  TDataAction action = daFail;
  GetSession().DataEngine().DoErrorEvent(kind, &GetSession(), action, error, record, recordNumber, this,
                                         &directory_);
  if (action == daAbort) throw ESilentAbort();
  return action == daRetry;
}

void TDataCursor::ClearEditOriginal(bool keepNumber) {
  // A remote cursor keeps no record buffers: its server edits.
  if (editOriginal_ == nullptr) return;
  std::memset(editOriginal_->Data(), 0, static_cast<size_t>(editOriginal_->PayloadSize()));
  if (!keepNumber) editOriginal_->SetNumber(0);
}

void TDataCursor::CopyRecordImage(TRecord& target, const uint8_t* source) {
  CopyStored(target, source, OpenedTable().GetRecordSize());
}

// ---------------------------------------------------------------------------------------------
// Reading for an edit

int32_t TDataCursor::GetCurRecord(uint8_t* record, bool lock) {
  if (IsRemote()) return RemoteGetCurRecord(record, lock);
  OpenedTable();
  BeginRead();
  int32_t result = 0;
  try {
    result = bof_ && eof_ ? VASKOR_NOCURRREC : bof_ ? VASKOR_BOF : eof_ ? VASKOR_EOF : 0;
    // Only a record the cursor stands on is locked: a lock taken at an end would never be released.
    if (lock && result == 0) {
      const int32_t number = navigation_.PhysicalRecordNumber;
      editOriginal_->Assign(*currentRecord_);
      editOriginal_->SetNumber(number);
      if (GetSession().LockProtocol() == lpOptimistic) {
        if (!exclusive_) CheckRecordUnchanged(record, currentRecord_->Data());
      } else {
        LockRecord(number);
        try {
          if (!exclusive_) CheckRecordUnchanged(record, currentRecord_->Data());
        } catch (...) {
          try {
            UnlockRecord(number);
          } catch (...) {
          }
          throw;
        }
      }
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  if (result == 0) {
    // Computed fields lie behind the stored record: only the stored part comes from the buffer.
    CopyCurrentRecord(record);
  } else {
    std::memset(record, 0, recordSize_);
  }
  return result;
}

void TDataCursor::CheckRecordUnchanged(const uint8_t* record, const uint8_t* stored) {
  if (!SameStoredHash(record, stored) || GetRecordState(stored) == kRecordFree) {
    Raise(VASKOR_KEYORRECDELETED);
  }
}

int32_t TDataCursor::CloneCurRecord(uint8_t* record) {
  if (IsRemote()) return RemoteCloneCurRecord(record);
  OpenedTable();
  BeginRead();
  int32_t result = 0;
  try {
    LoadCurrentRecord(0);
    SkipRejected(0);
    if (bof_ && eof_) {
      result = VASKOR_NOCURRREC;
    } else if (record != nullptr) {
      ClearRecordBuffer(record);
      const uint8_t* source = currentRecord_->Data();
      for (const auto& field : fieldDefs_) {
        const uint8_t* from = source + field->RecordOffset;
        // Auto-increment values are the new record's own, given when it is appended.
        if (from[0] == 0 || IsAutoIncField(*field)) continue;
        if (field->DataType == fdBlob) {
          CloneRecordBlob(*field, source, record);
        } else {
          std::memcpy(record + field->RecordOffset, from, field->PhysicalSize + 1u);
        }
      }
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return result;
}

void TDataCursor::CancelRecord() {
  TDataTable& table = OpenedTable();
  const int32_t number = navigation_.PhysicalRecordNumber;
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_CANCELRECORD, {});
    if (GetSession().LockProtocol() == lpPessimistic && number > 0 && table.IsRecordLocked(number)) {
      UnlockRecord(number, true);
    }
    ClearEditOriginal(false);
    return;
  }
  if (GetSession().LockProtocol() == lpPessimistic && number > 0 && table.IsRecordLocked(number)) {
    UnlockRecord(number);
  }
  ClearEditOriginal(false);
}

// ---------------------------------------------------------------------------------------------
// Append

// Inside a transaction the write lock is the transaction's: only the change check is due. True when
// this post took the write lock and must end it.
bool TDataCursor::BeginPostWrite(bool inTransaction) {
  if (inTransaction) {
    CheckChanged();
    return false;
  }
  BeginWrite();
  return true;
}

// What every post undoes or completes whether it failed or not, each step run even when one before
// it raised: the former edit index, the refresh and reposition after a write, the record lock it took
// (`lockedRecord`, 0 for none) and the write lock. The refresh runs without reposition too: a cursor
// counts and finds its own writes wherever it stands.
void TDataCursor::UnwindPost(TSteps& steps, uint8_t formerIndex, bool written, bool reposition, bool deleted,
                             int32_t number, int32_t lockedRecord, bool writeLocked) {
  steps.Run([&] { SelectEditIndex(formerIndex); });
  if (written) {
    steps.Run([&] {
      if (deleted) {
        RefreshAfterDelete(number, currentRecord_->Data());
      } else {
        RefreshAfterWrite(number, currentRecord_->Data(), editOriginal_->Data());
      }
      if (reposition) Reposition();
    });
  }
  insertedEntry_.Clear();
  if (lockedRecord != 0) steps.Run([&] { UnlockRecord(lockedRecord); });
  if (writeLocked) steps.Run([&] { EndWrite(); });
}

void TDataCursor::AppendRecord(uint8_t* record, bool reposition, bool computeHash, bool skipKeyCheck,
                               bool keepAutoIncValues, bool keepNextFree) {
  if (readOnly_) Raise(VASKOR_OSEACCES);
  if (IsRemote()) {
    RemotePostRecord(REQUEST_APPENDRECORD, record, false, reposition);
    return;
  }
  OpenedTable();
  TDataEngine& engine = GetSession().DataEngine();
  for (;;) {
    ClearEditOriginal(false);
    if (!noTriggers_) {
      engine.DoTrigger(kTriggerBeforeInsert, &GetSession(), record, editOriginal_->Data(), -1, this,
                       &directory_);
    }
    std::exception_ptr triggerFailure;
    try {
      triggerFailure =
          AppendLocal(record, reposition, computeHash, skipKeyCheck, keepAutoIncValues, keepNextFree);
    } catch (const std::exception& error) {
      ClearEditOriginal(false);
      if (noTriggers_ || !AnswerErrorEvent(kErrorEventInsert, error, record, -1)) throw;
      continue;
    }
    if (triggerFailure) std::rethrow_exception(triggerFailure);
    return;
  }
}

void TDataCursor::AppendBatch(uint8_t* images, size_t count) {
  constexpr size_t kMost = 8;
  const size_t stride = static_cast<size_t>(recordSize_);
  const uint8_t* records[kMost];
  for (size_t done = 0; done < count; done += kMost) {
    const size_t group = std::min(kMost, count - done);
    for (size_t i = 0; i < group; ++i) records[i] = images + (done + i) * stride;
    HashRecordsAhead(std::span(records, group));
    for (size_t i = 0; i < group; ++i) AppendRecord(images + (done + i) * stride, false, true);
  }
}

uint8_t* TDataCursor::StartAppendImage(const uint8_t* record, int32_t number, int32_t stored,
                                       bool keepNextFree) {
  TRecord& work = *workRecord_;
  CopyStored(work, record, stored);
  uint8_t* image = work.Data();
  work.SetNumber(number);
  image[kRecordStatusOffset] = 0;
  if (!keepNextFree) PutInt32LE(image + kRecordNextFreeOffset, 0);
  return image;
}

void TDataCursor::KeepAppendedRecordID(uint8_t* image, int32_t lastId) {
  AssignRecordID(image, true);
  // Past 2147483647 the counter starts again at 1, which the larger-of rule would never store.
  if (!keepRecordIDs_ && GetInt32LE(image + kRecordIdOffset) < lastId) {
    OpenedTable().SetLastRecordID(GetInt32LE(image + kRecordIdOffset));
  }
}

void TDataCursor::AppendRecords(uint8_t* images, size_t count) {
  const size_t stride = static_cast<size_t>(recordSize_);
  // Only a local result table that no trigger, constraint, counter, BLOB, filter or transaction watches
  // takes a run of rows at once; any other goes a record at a time.
  const bool run = count > 1 && !readOnly_ && !IsRemote() && resultCursor_ && noTriggers_ &&
                   !hasAutoIncrement_ && !hasConstraints_ && !filters_.Active &&
                   !OpenedTable().HasBlobFields() && !IsInTransaction();
  if (!run) {
    for (size_t n = 0; n < count; ++n) AppendRecord(images + n * stride, false, false, true);
    return;
  }
  TDataTable& table = OpenedTable();
  const uint8_t formerIndex = activeIndex_.Number;
  const int32_t stored = table.GetRecordSize();
  const int32_t indexCount = table.GetIndexCount();
  std::vector<int32_t> numbers;
  numbers.reserve(count);
  // The keys of every index, in the records' order: index n's from keyStarts[n] on.
  std::vector<size_t> keyStarts(static_cast<size_t>(indexCount) + 2, 0);
  for (int32_t n = 0; n <= indexCount; ++n) {
    SelectEditIndex(static_cast<uint8_t>(n));
    keyStarts[static_cast<size_t>(n) + 1] = keyStarts[static_cast<size_t>(n)] + count * activeIndex_.KeySize;
  }
  std::vector<uint8_t> keys(keyStarts.back());
  bool writeLocked = false;
  std::exception_ptr failure;
  try {
    BeginWrite();
    writeLocked = true;
    insertedEntry_.Clear();
    ClearEditOriginal(false);
    for (size_t r = 0; r < count; ++r) {
      uint8_t* record = images + r * stride;
      const int32_t number = FreeRecordHead();
      uint8_t* image = StartAppendImage(record, number, stored, false);
      const int32_t lastId = table.GetLastRecordID();
      AssignRecordID(image, false);

      TPinnedRecord slot(table);
      slot.Reset(AllocateRecord());
      if (slot->Number() != number) Raise(VASKOR_FILECORRUPT);
      CopyStored(*slot.Get(), image, stored);
      slot->SetDirty(true);
      slot->SetNextFreeNoDirty(number);
      numbers.push_back(number);
      table.IncRecordCount();
      KeepAppendedRecordID(image, lastId);
      for (int32_t n = 0; n <= indexCount; ++n) {
        SelectEditIndex(static_cast<uint8_t>(n));
        BuildKey(slot.Data(), keys.data() + keyStarts[static_cast<size_t>(n)] + r * activeIndex_.KeySize);
      }
      InsertRecordWords(slot.Data(), number);
      if (r + 1 == count) {
        CopyStored(*currentRecord_, slot.Data(), stored);
        currentRecord_->SetNumber(number);
      }
      PutInt32LE(record + kRecordNextFreeOffset, number);
    }
    // Keys past an index's greatest go in behind it in runs; the others one at a time.
    for (int32_t n = 0; n <= indexCount; ++n) {
      SelectEditIndex(static_cast<uint8_t>(n));
      const size_t size = activeIndex_.KeySize;
      const uint8_t* first = keys.data() + keyStarts[static_cast<size_t>(n)];
      for (size_t done = 0; done < count;) {
        done += AppendKeys(first + done * size, numbers.data() + done, count - done);
        if (done == count) break;
        InsertKey(first + done * size, numbers[done]);
        ++done;
      }
    }
    navigation_.PhysicalRecordNumber = numbers.back();
    FlushBuffers(false, false, true, true, false);
  } catch (...) {
    failure = std::current_exception();
  }
  TSteps steps(failure);
  steps.Run([&] { SelectEditIndex(formerIndex); });
  steps.Run([&] {
    for (const int32_t number : numbers)
      RefreshAfterWrite(number, currentRecord_->Data(), editOriginal_->Data());
  });
  insertedEntry_.Clear();
  if (writeLocked) steps.Run([&] { EndWrite(); });
  steps.Finish();
  ClearEditOriginal(false);
}

std::exception_ptr TDataCursor::AppendLocal(uint8_t* record, bool reposition, bool computeHash,
                                            bool skipKeyCheck, bool keepAutoIncValues, bool keepNextFree) {
  TDataTable& table = OpenedTable();
  const bool inTransaction = IsInTransaction();
  const uint8_t formerIndex = activeIndex_.Number;
  bool writeLocked = false;
  int32_t lockedHere = 0;
  bool written = false;
  bool blobChanged = false;
  int32_t number = 0;
  std::exception_ptr failure;
  try {
    writeLocked = BeginPostWrite(inTransaction);
    // The reposition after the post stands on the key where the insert into its index put it.
    insertedEntry_.Clear();
    if (reposition) insertedEntry_.Index = formerIndex;
    number = FreeRecordHead();
    editOriginal_->SetNumber(number);
    // Outside a transaction the write lock covers the whole append and the record's byte would be
    // given back before it: no other session could ever find it taken. A transaction keeps the byte.
    if (inTransaction) {
      LockRecord(number);
      lockedHere = number;
    }

    // Asked once: every append copies the record image four times and looks for BLOB fields twice.
    const int32_t stored = table.GetRecordSize();
    const bool blobs = table.HasBlobFields();
    TRecord& work = *workRecord_;
    uint8_t* image = StartAppendImage(record, number, stored, keepNextFree);
    const int32_t lastAutoInc = table.GetLastAutoIncValue();
    int32_t newAutoInc = 0;
    if (hasAutoIncrement_ && !keepAutoIncValues) newAutoInc = AssignAutoInc(image, false);
    if (hasConstraints_) CheckConstraints(image);
    const int32_t lastId = table.GetLastRecordID();
    AssignRecordID(image, false);
    if (computeHash) work.SetRecordHash(RecordHash(image));
    if (!skipKeyCheck) CheckUniqueKeys(image, nullptr, 0);

    TPinnedRecord slot(table);
    slot.Reset(AllocateRecord());
    if (slot->Number() != number) Raise(VASKOR_FILECORRUPT);
    if (blobs) TakeOverSlotBlobs(slot.Data(), image);
    CopyStored(*slot.Get(), image, stored);
    slot->SetDirty(true);
    // Whatever the caller's word held, the stored header names the slot of a record in use.
    slot->SetNextFreeNoDirty(number);
    written = true;
    table.IncRecordCount();
    if (hasAutoIncrement_) {
      AssignAutoInc(image, true);
      // Past 2147483647 the counter starts again at 1, which the larger-of rule would never store.
      if (newAutoInc != 0 && newAutoInc < lastAutoInc) {
        table.SetLastAutoIncValue(newAutoInc);
        GetSession().SetLastAutoIncValue(newAutoInc);
      }
    }
    KeepAppendedRecordID(image, lastId);

    const int32_t indexCount = table.GetIndexCount();
    for (int32_t n = 0; n <= indexCount; ++n) {
      SelectEditIndex(static_cast<uint8_t>(n));
      BuildKey(slot.Data(), editKey_.data());
      InsertKey(editKey_.data(), number);
    }
    InsertRecordWords(slot.Data(), number);
    if (blobs) blobChanged = PostRecordBlobs(slot.Data(), false);

    CopyStored(*currentRecord_, slot.Data(), stored);
    currentRecord_->SetNumber(number);
    // The trigger's new image: repositioning may load another record into the current record.
    CopyStored(work, slot.Data(), stored);
    navigation_.PhysicalRecordNumber = number;
    PutInt32LE(record + kRecordNextFreeOffset, number);
    slot.Reset(nullptr);
    FlushBuffers(false, false, true, true, blobChanged);
  } catch (...) {
    failure = std::current_exception();
  }

  TSteps steps(failure);
  UnwindPost(steps, formerIndex, written, reposition, false, number, lockedHere, writeLocked);
  steps.Finish();

  std::exception_ptr triggerFailure = RunAfterTrigger(kTriggerAfterInsert, workRecord_->Data(), number);
  ClearEditOriginal(false);
  return triggerFailure;
}

std::exception_ptr TDataCursor::RunAfterTrigger(uint8_t kind, uint8_t* record, int32_t number) {
  if (noTriggers_) return nullptr;
  try {
    GetSession().DataEngine().DoTrigger(kind, &GetSession(), record, editOriginal_->Data(), number, this,
                                        &directory_);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Modify

void TDataCursor::ModifyRecord(uint8_t* record, bool releaseLock, bool reposition, bool skipKeyCheck) {
  if (readOnly_) Raise(VASKOR_OSEACCES);
  if (IsRemote()) {
    RemotePostRecord(REQUEST_MODIFYRECORD, record, releaseLock, reposition);
    return;
  }
  OpenedTable();
  TDataEngine& engine = GetSession().DataEngine();
  for (;;) {
    if (!noTriggers_) {
      engine.DoTrigger(kTriggerBeforeUpdate, &GetSession(), record, editOriginal_->Data(),
                       navigation_.PhysicalRecordNumber, this, &directory_);
    }
    std::exception_ptr triggerFailure;
    try {
      triggerFailure = ModifyLocal(record, releaseLock, reposition, skipKeyCheck);
    } catch (const std::exception& error) {
      // The record as it was read stays: a retry checks against it again.
      if (noTriggers_ || !AnswerErrorEvent(kErrorEventUpdate, error, record, editOriginal_->Number())) throw;
      continue;
    }
    if (triggerFailure) std::rethrow_exception(triggerFailure);
    return;
  }
}

std::exception_ptr TDataCursor::ModifyLocal(uint8_t* record, bool releaseLock, bool reposition,
                                            bool skipKeyCheck) {
  TDataTable& table = OpenedTable();
  const bool inTransaction = IsInTransaction();
  const bool optimistic = GetSession().LockProtocol() == lpOptimistic;
  const uint8_t formerIndex = activeIndex_.Number;
  bool writeLocked = false;
  int32_t lockedHere = 0;
  bool written = false;
  int32_t number = 0;
  std::exception_ptr failure;
  // A chain left here by a failed post may still be named by its stored record: it is never freed.
  replacedChains_.clear();
  try {
    writeLocked = BeginPostWrite(inTransaction);
    number = navigation_.PhysicalRecordNumber;
    if ((bof_ && eof_) || number == 0) Raise(VASKOR_NOCURRREC);

    // The stored image is the old record: the keys to replace are those the indexes hold.
    TPinnedRecord slot(table);
    slot.Reset(FetchRecordSlot(number));
    if (slot->GetStatus() == kRecordFree) Raise(VASKOR_KEYORRECDELETED);
    if (optimistic && !exclusive_) {
      CheckRecordUnchanged(editOriginal_->Data(), slot.Data());
      LockRecord(number);
      lockedHere = number;
    }
    TRecord& current = *currentRecord_;
    CopyRecordImage(current, slot.Data());
    PutInt32LE(current.Data() + kRecordNextFreeOffset, number);
    current.SetNumber(number);

    TRecord& work = *workRecord_;
    CopyRecordImage(work, record);
    uint8_t* image = work.Data();
    work.SetNumber(number);
    image[kRecordStatusOffset] = 0;
    PutInt32LE(image + kRecordNextFreeOffset, number);
    if (table.HasBlobFields()) KeepStoredBlobReferences(current.Data(), image);
    if (hasConstraints_) CheckConstraints(image);
    if (!keepRecordIDs_) PutInt32LE(image + kRecordIdOffset, GetInt32LE(current.Data() + kRecordIdOffset));
    work.SetRecordHash(RecordHash(image));
    const int32_t indexCount = table.GetIndexCount();
    // The indexes whose keys the change leaves as they are: neither checked nor rewritten.
    uint32_t sameKeys = 0;
    for (int32_t n = 0; n <= indexCount && n < kIndexSlotCount; ++n) {
      if (SameKeySources(n, current.Data(), image)) sameKeys |= uint32_t{1} << n;
    }
    if (!skipKeyCheck) CheckUniqueKeys(image, current.Data(), sameKeys);

    CopyRecordImage(*slot.Get(), image);
    slot->SetDirty(true);
    written = true;
    AssignRecordID(image, true);

    bool indexChanged = false;
    for (int32_t n = 0; n <= indexCount; ++n) {
      if (n < kIndexSlotCount && (sameKeys >> n & 1) != 0) continue;
      SelectEditIndex(static_cast<uint8_t>(n));
      BuildKey(current.Data(), editOldKey_.data());
      BuildKey(image, editKey_.data());
      // Bytes, not collation: the index holds the bytes of the record as stored.
      if (std::memcmp(editOldKey_.data(), editKey_.data(), activeIndex_.KeySize) == 0) continue;
      ReplaceKey(editOldKey_.data(), editKey_.data(), number);
      indexChanged = true;
    }
    const bool wordsChanged = UpdateRecordWords(slot.Data(), number, current.Data());
    if (!indexChanged) indexChanged = wordsChanged;
    const bool blobChanged = table.HasBlobFields() && PostRecordBlobs(slot.Data(), true);

    CopyRecordImage(current, slot.Data());
    CopyRecordImage(work, slot.Data());
    slot.Reset(nullptr);
    FlushBuffers(false, false, true, indexChanged, blobChanged);
    // Only now that the record names its new chains are the old ones free for others.
    if (FreeReplacedChains()) FlushBuffers(false, false, false, false, true);
    if (releaseLock && !optimistic && table.IsRecordLocked(number)) UnlockRecord(number);
  } catch (...) {
    failure = std::current_exception();
  }

  TSteps steps(failure);
  UnwindPost(steps, formerIndex, written, reposition, false, number, lockedHere, writeLocked);
  std::exception_ptr triggerFailure;
  // The work record holds the image written; the current record may be a neighbour after repositioning.
  if (!steps.Failed()) triggerFailure = RunAfterTrigger(kTriggerAfterUpdate, workRecord_->Data(), number);
  if (!noTriggers_ && table.HasBlobFields()) steps.Run([&] { FreeRecordBlobs(editOriginal_->Data()); });
  if (!steps.Failed()) ClearEditOriginal(false);
  steps.Finish();
  return triggerFailure;
}

// ---------------------------------------------------------------------------------------------
// Delete

void TDataCursor::DeleteRecord(uint8_t* record, bool reposition) {
  if (readOnly_) Raise(VASKOR_OSEACCES);
  if (IsRemote()) {
    OpenedTable();
    SimpleRemoteRequest(
        REQUEST_DELETERECORD,
        [&] {
          WritePosition();
          WriteParam(record, recordSize_);
          Request().WriteBool(reposition);
        },
        [this] { ReadCursorState(); });
    return;
  }
  OpenedTable();
  TDataEngine& engine = GetSession().DataEngine();
  for (;;) {
    const int32_t number = navigation_.PhysicalRecordNumber;
    editOriginal_->Assign(*currentRecord_);
    editOriginal_->SetNumber(number);
    if (!noTriggers_) {
      engine.DoTrigger(kTriggerBeforeDelete, &GetSession(), currentRecord_->Data(), editOriginal_->Data(),
                       number, this, &directory_);
    }
    std::exception_ptr triggerFailure;
    try {
      triggerFailure = DeleteLocal(record, reposition);
    } catch (const std::exception& error) {
      if (noTriggers_ || !AnswerErrorEvent(kErrorEventDelete, error, record, editOriginal_->Number())) throw;
      continue;
    }
    if (triggerFailure) std::rethrow_exception(triggerFailure);
    return;
  }
}

std::exception_ptr TDataCursor::DeleteLocal(uint8_t* record, bool reposition) {
  TDataTable& table = OpenedTable();
  const bool inTransaction = IsInTransaction();
  const uint8_t formerIndex = activeIndex_.Number;
  bool writeLocked = false;
  bool locked = false;
  bool written = false;
  int32_t number = 0;
  std::exception_ptr failure;
  try {
    writeLocked = BeginPostWrite(inTransaction);
    number = navigation_.PhysicalRecordNumber;
    if ((bof_ && eof_) || number == 0) {
      std::memset(record, 0, recordSize_);
      Raise(VASKOR_NOCURRREC);
    }
    LockRecord(number);
    locked = true;

    TPinnedRecord slot(table);
    slot.Reset(FetchRecordSlot(number));
    if (slot->GetStatus() == kRecordFree) Raise(VASKOR_KEYORRECDELETED);
    if (!exclusive_) CheckRecordUnchanged(record, slot.Data());
    TRecord& current = *currentRecord_;
    CopyRecordImage(current, slot.Data());
    current.SetNumber(number);

    bool blobChanged = false;
    const int32_t indexCount = table.GetIndexCount();
    written = true;
    for (int32_t n = 0; n <= indexCount; ++n) {
      SelectEditIndex(static_cast<uint8_t>(n));
      BuildKey(current.Data(), editKey_.data());
      DeleteKey(editKey_.data());
    }
    if (table.HasBlobFields()) EmptyRecordBlobs(slot.Data());
    DeleteRecordWords(current.Data(), number);
    // The keys and words leave the index file before the slot is freed: a death in between leaves a
    // record that no index leads to, never an entry that leads to the next record put into the slot.
    FlushBuffers(false, false, false, true, false);
    table.DecRecordCount();
    if (table.HasBlobFields()) blobChanged = PostRecordBlobs(slot.Data(), false);
    FreeRecord(slot.Get());
    CopyRecordImage(current, slot.Data());
    slot.Reset(nullptr);
    // The slot is freed on the disk before its memos are emptied: a death in between leaves a free slot
    // whose chains still hold the deleted values, never a record in use whose memo is gone.
    FlushFreedSlot(blobChanged);
  } catch (...) {
    failure = std::current_exception();
  }

  TSteps steps(failure);
  UnwindPost(steps, formerIndex, written, reposition, true, number, locked ? number : 0, writeLocked);
  std::exception_ptr triggerFailure;
  if (!steps.Failed()) {
    std::memset(workRecord_->Data(), 0, static_cast<size_t>(workRecord_->PayloadSize()));
    workRecord_->SetNumber(number);
    triggerFailure = RunAfterTrigger(kTriggerAfterDelete, workRecord_->Data(), number);
  }
  if (!noTriggers_ && table.HasBlobFields()) steps.Run([&] { FreeRecordBlobs(editOriginal_->Data()); });
  ClearEditOriginal(true);
  steps.Finish();
  return triggerFailure;
}

// The BLOB duties of a post (TakeOverSlotBlobs, KeepStoredBlobReferences, PostRecordBlobs,
// EmptyRecordBlobs, CloneRecordBlob) are BLOB access, in cursorblob.cpp.

// ---------------------------------------------------------------------------------------------
// Remote forms: the server runs the operation with its triggers; the client keeps its lock notes.

int32_t TDataCursor::RemoteGetCurRecord(uint8_t* record, bool lock) {
  OpenedTable();
  int32_t result = 0;
  SimpleRemoteRequest(
      REQUEST_GETCURRECORD,
      [&] {
        WritePosition();
        WriteParam(record, recordSize_);
        Request().WriteBool(lock);
      },
      [&] {
        result = Reply().ReadInt16();
        ReadCursorState();
        std::memset(record, 0, recordSize_);
        ReadParam(record, recordSize_);
      });
  // The server locked the record for this cursor: only the note here.
  if (result == 0 && lock && GetSession().LockProtocol() == lpPessimistic)
    LockRecord(navigation_.PhysicalRecordNumber);
  if (result == 0) ComputeFields(record);
  return result;
}

int32_t TDataCursor::RemoteCloneCurRecord(uint8_t* record) {
  OpenedTable();
  int32_t result = 0;
  SimpleRemoteRequest(
      REQUEST_CLONECURRECORD, [this] { WritePosition(); },
      [&] {
        result = Reply().ReadInt16();
        ReadCursorState();
        if (record == nullptr) return;
        std::memset(record, 0, recordSize_);
        ReadParam(record, recordSize_);
        ReceiveClonedBlobs(record);
      });
  if (result == 0) ComputeFields(record);
  return result;
}

void TDataCursor::RemotePostRecord(uint16_t code, uint8_t* record, bool releaseLock, bool reposition) {
  TDataTable& table = OpenedTable();
  const int32_t number = navigation_.PhysicalRecordNumber;
  SimpleRemoteRequest(
      code,
      [&] {
        WritePosition();
        WriteParam(record, recordSize_);
        if (code == REQUEST_MODIFYRECORD) Request().WriteBool(releaseLock);
        Request().WriteBool(reposition);
        WriteRemoteBlobItems(record);
      },
      [this] { ReadCursorState(); });
  // The server's post freed its transient values as a local post frees them; ours go with them.
  if (table.HasBlobFields()) FreeTransientBlobs();
  if (code != REQUEST_APPENDRECORD && releaseLock && GetSession().LockProtocol() == lpPessimistic &&
      number > 0 && table.IsRecordLocked(number)) {
    UnlockRecord(number, true);
  }
}

// WriteRemoteBlobItems, ReceiveClonedBlobs and FreeTransientBlobs are BLOB access, in cursorblob.cpp.

}  // namespace vaskor
