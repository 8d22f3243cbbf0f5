// The header and descriptor checks of the index file: `Validate` raises at the first inconsistency,
// `Repair` logs every finding and mends the header and the slots, leaving the pages to the index rebuild.
// Invariant: key sizes are judged by ComputeKeySize, the routine that Open checks them with too.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/scalars.h"
#include "engine/runtime/strings.h"
#include "engine/storage/tables/filechecks.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// The key fields of an index take at most this many bytes (the record identification not counted).
constexpr int32_t kMaxKeyFieldsSize = 4106;
constexpr int32_t kLastKeyField = static_cast<int32_t>(kMaxIndexKeyFields) - 1;

using TSlots = std::array<TIndexDescriptor, kIndexSlotCount>;

enum class TKeyFieldFault : uint8_t {
  None,
  Number,  // a 0 before a non-zero number, or a number of no field of the table
  Type,    // a BLOB key field; in the full-text index, a field neither a string nor a memo
};

struct TKeyFieldFinding {
  TKeyFieldFault Fault = TKeyFieldFault::None;
  int32_t Position = 0;
  const TFieldDescriptor* Field = nullptr;
};

bool IsTextIndexField(const TFieldDescriptor& field) {
  return field.DataType == fdString || (field.DataType == fdBlob && field.SubType == fsMemo);
}

// The first faulty entry of the key field list from `start` on. A 0 ends the list when the number after it
// is 0 too (or it is the last entry); RecordID and RecordHash are key fields of every index but the
// full-text one.
TKeyFieldFinding FindKeyFieldFault(const TIndexDescriptor& slot, int32_t start, bool textIndex,
                                   const TKeyFieldLookup& lookup) {
  for (int32_t k = start; k <= kLastKeyField; ++k) {
    const uint16_t number = slot.FieldNumbers[k];
    if (number == 0) {
      if (k == kLastKeyField || slot.FieldNumbers[k + 1] == 0) break;
      return {TKeyFieldFault::Number, k, nullptr};
    }
    if (!textIndex && (number == kRecordIdKeyField || number == kRecordHashKeyField)) continue;
    const TFieldDescriptor* field = lookup ? lookup(number) : nullptr;
    if (field == nullptr) return {TKeyFieldFault::Number, k, nullptr};
    if (textIndex ? !IsTextIndexField(*field) : field->DataType == fdBlob)
      return {TKeyFieldFault::Type, k, field};
  }
  return {};
}

// Entry `position` leaves the list: the later entries (numbers and descending flags) move down.
void RemoveKeyField(TIndexDescriptor& slot, int32_t position) {
  for (int32_t k = position; k < kLastKeyField; ++k) {
    slot.FieldNumbers[k] = slot.FieldNumbers[k + 1];
    slot.Descending[k] = slot.Descending[k + 1];
  }
  slot.FieldNumbers[kLastKeyField] = 0;
  slot.Descending[kLastKeyField] = 0;
}

// Removes every faulty key field with its finding; the list is examined again from the place of each.
void RepairKeyFields(TRepairReport& report, TIndexDescriptor& slot, bool textIndex,
                     const TKeyFieldLookup& lookup) {
  int32_t position = 0;
  while (true) {
    const TKeyFieldFinding finding = FindKeyFieldFault(slot, position, textIndex, lookup);
    if (finding.Fault == TKeyFieldFault::None) break;
    std::string text;
    if (finding.Fault == TKeyFieldFault::Type) {
      const TFieldDescriptor& field = *finding.Field;
      text = "Invalid field type " +
             SqlTypeName(field.DataType, field.SubType, field.PhysicalSize, field.Decimals);
    } else {
      text = "Invalid field number " + std::to_string(slot.FieldNumbers[finding.Position]);
    }
    report.Finding(text + " in index " + slot.Name, kFieldRemovedEnding);
    RemoveKeyField(slot, finding.Position);
    position = finding.Position;
  }
}

// The bytes of the key fields: the key size without the record identification of an index that is not
// unique. None when a key field names no field.
std::optional<int32_t> KeyFieldsSize(const TIndexDescriptor& slot, const TKeyFieldLookup& lookup) {
  const std::optional<int32_t> size = ComputeKeySize(slot, lookup);
  if (!size.has_value()) return std::nullopt;
  return *size - (slot.Unique == 0 ? kRecordIdentSize : 0);
}

bool IsValidIndexNameStart(const std::string& name) {
  return !name.empty() && IsIdentStartChar(static_cast<uint8_t>(name[0]));
}

std::string CutIndexName(const std::string& name) {
  return name.substr(0, kIndexNameLength);
}

// Another secondary slot's trimmed name equals `name`, compared as index names are when they are added.
bool IndexNameTaken(const TSlots& slots, int32_t count, int32_t self, const std::string& name) {
  for (int32_t k = 1; k <= count; ++k) {
    if (k != self && CompareTextSign(Trim(slots[k].Name), name) == 0) return true;
  }
  return false;
}

// `candidate` cut to 60 characters, prefixed with "_" while another slot still has the name.
std::string UniqueIndexName(const TSlots& slots, int32_t count, int32_t self, std::string candidate) {
  candidate = CutIndexName(candidate);
  for (size_t tries = 0; tries < kIndexNameLength && IndexNameTaken(slots, count, self, Trim(candidate));
       ++tries) {
    candidate = CutIndexName("_" + candidate);
  }
  return candidate;
}

// A slot 31 that table creation never wrote: the table has no full-text index definition.
bool NeverDefined(const TIndexDescriptor& slot) {
  return slot == TIndexDescriptor{};
}

bool IsTextIndexDefinition(const TIndexDescriptor& slot) {
  return SameText(slot.Name, kTextIndexName) && slot.KeySize == kTextIndexKeySize &&
         slot.Compression == icFull && slot.NoKeyStatistics != 0;
}

}  // namespace

void TIndexFile::Validate() {
  if (!IsValidPageRef(header_.FirstFreeUnit)) Raise(VASKOR_HEADERCORRUPT);
  const int32_t count = std::min(secondaryCount_, kMaxSecondaryIndexes);
  const int32_t keyLimit = std::min(kMaxKeyFieldsSize, (pageSize_ - kPageHeaderSize) / 3);
  for (int32_t j = 0; j <= count; ++j) {
    const TIndexDescriptor& slot = slots_[j];
    if (j == 0) {
      if (!slot.Name.empty() || slot.Unique == 0 || slot.FieldNumbers[0] == 0) Raise(VASKOR_HEADERCORRUPT);
    } else {
      if (!IsValidIndexNameStart(slot.Name) || slot.Name.size() > kIndexNameLength)
        Raise(VASKOR_HEADERCORRUPT);
      for (int32_t k = 1; k <= count; ++k) {
        if (k != j && CompareTextSign(Trim(slots_[k].Name), slot.Name) == 0) Raise(VASKOR_HEADERCORRUPT);
      }
    }
    if (slot.FieldCount < 1 || slot.FieldCount > kMaxIndexKeyFields) Raise(VASKOR_HEADERCORRUPT);
    // No page of an unknown compression can be read or written.
    if (slot.Compression > icFull) Raise(VASKOR_HEADERCORRUPT);
    if (FindKeyFieldFault(slot, 0, false, fieldLookup_).Fault != TKeyFieldFault::None) {
      Raise(VASKOR_HEADERCORRUPT);
    }
    const std::optional<int32_t> keySize = ComputeKeySize(slot, fieldLookup_);
    if (!keySize.has_value()) Raise(VASKOR_HEADERCORRUPT);
    const int32_t sum = *keySize - (slot.Unique == 0 ? kRecordIdentSize : 0);
    if (sum < 1 || sum > keyLimit) Raise(VASKOR_HEADERCORRUPT);
    // The key size the pages are decoded with must be the one the fields give.
    if (slot.KeySize != *keySize) Raise(VASKOR_HEADERCORRUPT);
    if (!IsValidPageRef(roots_[j]) || !IsValidPageRef(paramsPages_[j])) Raise(VASKOR_HEADERCORRUPT);
  }

  const TIndexDescriptor& text = slots_[kTextIndexSlot];
  if (!NeverDefined(text)) {
    if (text.FieldCount > kMaxIndexKeyFields || !IsTextIndexDefinition(text)) Raise(VASKOR_HEADERCORRUPT);
    if (FindKeyFieldFault(text, 0, true, fieldLookup_).Fault != TKeyFieldFault::None) {
      Raise(VASKOR_HEADERCORRUPT);
    }
  }
  if (!IsValidPageRef(roots_[kTextIndexSlot]) || !IsValidPageRef(paramsPages_[kTextIndexSlot])) {
    Raise(VASKOR_HEADERCORRUPT);
  }
}

bool TIndexFile::Repair(const TRepairLog& log, bool verifyOnly) {
  TRepairReport report(log, verifyOnly);
  const bool repairing = report.Repairing();
  // Pages still waiting go out under the definitions they were made with.
  if (repairing) FlushAll();

  // Working copies: a verify-only run finds what a repairing run fixes, and changes nothing. An invalid
  // page reference becomes 0 (no page): the indexes are rebuilt after the header repair, and until then
  // no reference may point outside the file.
  TSlots slots = slots_;
  std::array<int32_t, kIndexSlotCount> roots = roots_;
  std::array<int32_t, kIndexSlotCount> paramsPages = paramsPages_;
  int32_t firstFree = header_.FirstFreeUnit;
  if (!IsValidPageRef(firstFree)) {
    report.Fixed("Invalid free index page pointer");
    firstFree = 0;
  }
  const auto checkPages = [&](int32_t j, const std::string& name) {
    if (!IsValidPageRef(roots[j])) {
      report.Fixed("Invalid root page pointer for index " + name);
      roots[j] = 0;
    }
    if (!IsValidPageRef(paramsPages[j])) {
      report.Fixed("Invalid data root page pointer for index " + name);
      paramsPages[j] = 0;
    }
  };

  const int32_t count = std::min(secondaryCount_, kMaxSecondaryIndexes);
  const int32_t keyLimit = std::min(kMaxKeyFieldsSize, (pageSize_ - kPageHeaderSize) / 3);
  for (int32_t j = 0; j <= count; ++j) {
    TIndexDescriptor& slot = slots[j];
    slot.Removed = 0;
    if (j > 0) {
      // The name as stored, so that every name Validate refuses is mended (a blank one becomes "_").
      if (!IsValidIndexNameStart(slot.Name)) {
        report.Fixed("Invalid index name for index " + slot.Name);
        slot.Name = CutIndexName("_" + slot.Name);
      }
      if (slot.Name.size() > kIndexNameLength) {
        report.Fixed("Invalid index name (too long) for index " + slot.Name);
        slot.Name = CutIndexName(slot.Name);
      }
      if (IndexNameTaken(slots, count, j, Trim(slot.Name))) {
        report.Fixed("Duplicate index name for index " + slot.Name);
        slot.Name = UniqueIndexName(slots, count, j, "_" + slot.Name);
      }
    } else if (!slot.Name.empty() || slot.Unique == 0 || slot.FieldNumbers[0] == 0) {
      report.Fixed("Invalid primary index definition");
      if (slot.FieldNumbers[0] == 0) {
        slot = DefaultPrimaryIndex();
      } else {
        slot.Name.clear();
        slot.Unique = 1;
      }
    }

    // An unknown compression (which only a maintenance open lets in) gets the full-text slot's message;
    // no page of it is readable, and the rebuild writes the index afresh.
    if (slot.Compression > icFull) {
      report.Fixed("Invalid index definition for index " + slot.Name);
      slot.Compression = icNone;
    }
    RepairKeyFields(report, slot, false, fieldLookup_);
    const int32_t entries = slot.KeyFieldCount();
    const int32_t sum = KeyFieldsSize(slot, fieldLookup_).value_or(0);
    if (sum < 1 || sum > keyLimit) {
      report.Finding("Invalid key size of " + std::to_string(sum) + " for index " + slot.Name,
                     kIndexRemovedEnding);
      slot.Removed = 1;
    } else if (const int32_t keySize = sum + (slot.Unique == 0 ? kRecordIdentSize : 0);
               slot.KeySize != keySize) {
      report.Fixed("Invalid key size of " + std::to_string(slot.KeySize) + " for index " + slot.Name);
      slot.KeySize = static_cast<uint16_t>(keySize);
    }
    if (slot.FieldCount != entries) {
      report.Fixed("Invalid key field count of " + std::to_string(slot.FieldCount) + " for index " +
                   slot.Name);
      slot.FieldCount = static_cast<uint8_t>(entries);
    }
    checkPages(j, slot.Name);
  }

  TIndexDescriptor& text = slots[kTextIndexSlot];
  if (!NeverDefined(text)) {
    if (!IsTextIndexDefinition(text)) {
      report.Fixed("Invalid index definition for index " + text.Name);
      text.Name = kTextIndexName;
      text.KeySize = kTextIndexKeySize;
      text.Compression = icFull;
      text.NoKeyStatistics = 1;
    }
    RepairKeyFields(report, text, true, fieldLookup_);
    const int32_t entries = text.KeyFieldCount();
    if (text.FieldCount != entries) {
      report.Fixed("Invalid key field count of " + std::to_string(text.FieldCount) + " for index " +
                   text.Name);
      text.FieldCount = static_cast<uint8_t>(entries);
    }
  }
  checkPages(kTextIndexSlot, text.Name);

  if (repairing) {
    slots_ = slots;
    roots_ = roots;
    paramsPages_ = paramsPages;
    header_.FirstFreeUnit = firstFree;
    // Highest first, so that the slots still to be deleted do not move.
    for (int32_t n = count; n >= 0; --n) {
      if (slots_[n].Removed != 0) DeleteIndexDef(n, true);
    }
    // A primary index led by RecordID counts as the default one, which DeleteIndexDef leaves alone.
    if (slots_[0].Removed != 0) {
      slots_[0] = DefaultPrimaryIndex();
      roots_[0] = 0;
      paramsPages_[0] = 0;
    }
    for (TIndexDescriptor& slot : slots_) slot.Removed = 0;
    header_.Version = kTableVersion;
    modified_ = true;
    descriptorsModified_ = true;
    // Cached pages were decoded with definitions that may have changed.
    DiscardAll();
    ResetCache();
  }
  return report.Clean();
}

}  // namespace vaskor
