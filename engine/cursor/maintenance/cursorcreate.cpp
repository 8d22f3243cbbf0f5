// Table creation on a closed cursor and the validation of field and index definitions against the engine
// limits. Invariant: every check runs before a file is touched, and whatever validation lets through
// fits the record layout (16-bit offsets) and the cursor's key buffers.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/stringlist.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Turns a caller's field and index definitions into a normalised form, then hands that form to the
// directory, which makes the table. The validators both check and rewrite their arguments: names
// are trimmed, sizes, offsets and key sizes are filled in, and CreateTable passes on the rewritten
// values. Fields must go first, since keys are measured from the field definitions. Restructuring
// relies on the same normal form: the comparison methods set stored definitions against validated
// new ones to decide whether records or index trees must be built again. The renumbering at the
// end gives the fields of an open table their positions as numbers and makes the indexes follow.
constexpr size_t kMaxPasswordLength = 128;
constexpr uint16_t kMaxStringSize = 512;
constexpr uint16_t kMaxWideStringSize = 256;
constexpr uint8_t kMaxCompressionLevel = 9;
// The rounded record size may not pass kMaxRecordSize: no stored field may end beyond this offset.
constexpr int32_t kMaxRecordEnd = kMaxRecordSize & ~7;

// Names are cut to the limit without an error, and the checks for duplicates run on the result, so
// two long names that differ only beyond the limit count as the same name.
std::string TrimmedName(const std::string& name, size_t limit) {
  std::string trimmed = Trim(name);
  if (trimmed.size() > limit) trimmed.resize(limit);
  return trimmed;
}

// The emptiness test guards name[0], so an empty name is refused like one with a wrong first
// character. The cast keeps characters above 127 from turning negative where char is signed.
bool StartsIdentifier(const std::string& name) {
  return !name.empty() && IsIdentStartChar(static_cast<uint8_t>(name[0]));
}

bool SameName(const std::string& left, const std::string& right) {
  return CompareTextSign(left, right) == 0;
}

// A type missing from this list is refused by ValidateFieldDefs, so a new data type has to be
// entered here before any table can use it.
bool IsKnownDataType(TFieldDataType type) {
  switch (type) {
    case fdString:
    case fdDate:
    case fdBlob:
    case fdBoolean:
    case fdSmallInt:
    case fdInteger:
    case fdFloat:
    case fdBCD:
    case fdBytes:
    case fdTime:
    case fdTimeStamp:
    case fdWord:
    case fdVarBytes:
    case fdLargeInt:
      return true;
    default:
      return false;
  }
}

// For these types the caller's Size counts and is range-checked; for the others ValidateFieldDefs
// sets it to 0.
bool HasDeclaredSize(TFieldDataType type) {
  return type == fdString || type == fdBytes || type == fdVarBytes;
}

// Up to the next multiple of 8, without overflow; a negative size stays as it is (the range check
// refuses it).
int32_t RoundUpTo8(int32_t size) {
  if (size <= 0) return size;
  // 4097 becomes 4104 and 4096 stays 4096. The sum is taken in 64 bits because adding 7 near
  // INT32_MAX would overflow; the cap is the largest multiple of 8 that still fits an int32_t.
  const int64_t rounded = (int64_t{size} + 7) & ~int64_t{7};
  return static_cast<int32_t>(std::min<int64_t>(rounded, INT32_MAX & ~7));
}

// CreateTable reads a set without a single bit as "not given" and then keeps the engine's default
// set.
bool AllZero(const TCharSet& set) {
  return std::all_of(set.begin(), set.end(), [](uint8_t b) { return b == 0; });
}

// These two numbers may stand in a key field list although no field definition belongs to them.
// Code that looks up or renumbers key fields must pass them by.
bool IsPseudoKeyField(uint16_t number) {
  return number == kRecordIdKeyField || number == kRecordHashKeyField;
}

// The primary entry as a table stores it: no name, unique, and without key fields the RecordID index.
// True when it became that default index.
bool PreparePrimaryIndex(TIndexDescriptor& index) {
  index.Name.clear();
  index.Unique = 1;
  // The first entry alone decides. With 0 there the whole descriptor is replaced, including flags
  // the caller had set.
  if (index.FieldNumbers[0] != 0) return false;
  index = DefaultPrimaryIndex();
  return true;
}

// The first definition with that stored number; none when no definition has it.
std::function<const TFieldDescriptor*(uint16_t)> FieldByNumber(std::span<const TFieldDescriptor> fields) {
  // The lambda holds a view, not a copy: the field array must outlive it, and the pointer it
  // returns points into that array.
  return [fields](uint16_t number) -> const TFieldDescriptor* {
    for (const TFieldDescriptor& field : fields) {
      if (field.FieldNumber == number) return &field;
    }
    return nullptr;
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

void TDataCursor::CreateTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                              bool encrypted, const std::string& password, const std::string& description,
                              int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                              const TStringList* stopWords, const TCharSet& spaceChars,
                              const TCharSet& includeChars, bool overwrite,
                              std::span<TFieldDescriptor> fields, int32_t indexCount,
                              std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                              bool openAfterCreation) {
  // Creating on an open cursor would leave its table attached and its buffers made from it.
  if (active_) Raise(VASKOR_TABLEOPEN);
  // A result cursor without a source cursor is the one case that leaves an active transaction
  // alone.
  if (!resultCursor_ || sourceCursor_) directory_.CommitIfActive();
  if (!exclusive_) Raise(VASKOR_NEEDEXCLACCESS);
  if (readOnly_) Raise(VASKOR_OSEACCES);

  // Rounding comes before validation, so the limits and the largest key are judged by the sizes
  // the table really gets: a page size of 4090 is checked and stored as 4096.
  const int32_t pageSize = RoundUpTo8(indexPageSize);
  const int32_t blockSize = RoundUpTo8(blobBlockSize);
  // The call also rewrites fields and indexes in place. The directory below receives the trimmed
  // names, record offsets and key sizes set here, not the caller's raw values.
  ValidateTableDefinition(localeId, encrypted, password, pageSize, blockSize, fields, indexCount, indexes,
                          false);

  if (!overwrite && directory_.TableExists(tableName_, false, tempTable_)) Raise(VASKOR_TABLEEXISTS);

  const TTableProperties properties{.LocaleId = localeId,
                                    .UserMajorVersion = userMajorVersion,
                                    .UserMinorVersion = userMinorVersion,
                                    .Encrypted = encrypted,
                                    .Password = password,
                                    .Description = description,
                                    .IndexPageSize = pageSize,
                                    .BlobBlockSize = blockSize,
                                    .LastAutoIncValue = lastAutoIncValue};
  const TTableCreateMode mode{
      .TempTable = tempTable_, .OpenAfterCreation = openAfterCreation, .ResultCursor = resultCursor_};
  // The table is attached to the cursor before the text-index parameters are written, because on a
  // local table they are stored through this cursor.
  table_ = directory_.CreateTable(tableName_, displayTableName_, properties,
                                  std::span<const TFieldDescriptor>(fields.data(), fields.size()), indexCount,
                                  indexes, mode);
  // From here on a failure goes through the handler below, which closes the cursor again before
  // the caller sees the error.
  active_ = true;
  // The parameters below take the table's locale before OpenCursor sets it.
  localeId_ = localeId;

  try {
    if (IsRemote()) {
      // The server stores the parameters with the table it creates.
      RemoteCreateTable(localeId, userMajorVersion, userMinorVersion, encrypted, password, description,
                        pageSize, blockSize, lastAutoIncValue, stopWords, spaceChars, includeChars, overwrite,
                        std::span<const TFieldDescriptor>(fields.data(), fields.size()), indexCount, indexes);
    } else {
      // The engine's defaults are loaded first and each part the caller gave then replaces its
      // default. The three parts are independent: own stop words can go with default character
      // sets.
      TLocaleStringList words;
      words.SetLocaleID(static_cast<int32_t>(localeId));
      TCharSet spaces{};
      TCharSet includes{};
      GetSession().DataEngine().GetDefaultTextIndexParams(words, spaces, includes);
      // Null keeps the default stop words, while an empty list clears them and leaves the index
      // with none.
      if (stopWords != nullptr) {
        words.Clear();
        for (int i = 0; i < stopWords->Count(); ++i) words.Add((*stopWords)[i]);
      }
      if (!AllZero(spaceChars)) spaces = spaceChars;
      if (!AllZero(includeChars)) includes = includeChars;
      SetTextIndexParams(&words, spaces, includes);
    }

    if (openAfterCreation) {
      // The flag served only the parameter step. It is taken back so that OpenCursor starts from a
      // cursor not marked as open.
      active_ = false;
      OpenCursor(false, true);
    } else {
      CloseCursor();
    }
  } catch (...) {
    // An error while closing is swallowed here, so that the rethrow below passes on the first
    // error, the one that explains why the creation failed.
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Validation

void TDataCursor::ValidateTableDefinition(uint32_t localeId, bool encrypted, const std::string& password,
                                          int32_t indexPageSize, int32_t blobBlockSize,
                                          std::span<TFieldDescriptor> fields, int32_t indexCount,
                                          std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                                          bool computedAllowed) {
  // A password made of blanks counts as empty. Without encryption the password is not looked at.
  if (encrypted) {
    const std::string trimmed = Trim(password);
    if (trimmed.empty() || trimmed.size() > kMaxPasswordLength) Raise(VASKOR_INVALIDPASSWORD);
  }
  // Locale 0 is accepted without asking the engine.
  if (localeId != 0 && !GetSession().DataEngine().IsValidLocale(localeId)) Raise(VASKOR_CANNOTLOADLDDRV);
  if (fields.empty() || fields.size() > static_cast<size_t>(kMaxFieldCount)) Raise(VASKOR_FLDLIMIT);
  if (indexPageSize < kMinIndexPageSize || indexPageSize > kMaxIndexPageSize) Raise(VASKOR_INDEXLIMIT);
  if (indexCount < 0 || indexCount > kMaxSecondaryIndexes) Raise(VASKOR_INDEXLIMIT);
  if (blobBlockSize < kMinBlobBlockSize || blobBlockSize > kMaxBlobBlockSize) Raise(VASKOR_BLOBLIMIT);
  // This must precede the index check, which finds key fields by number, refuses BLOBs by type and
  // adds up field sizes, and so needs definitions that are already checked and normalised.
  ValidateFieldDefs(true, fields, computedAllowed);
  ValidateIndexDefs(indexPageSize, fields, indexCount, indexes);
}

void TDataCursor::ValidateFieldDefs(bool assignOffsets, std::span<TFieldDescriptor> fields,
                                    bool computedAllowed) {
  // An empty list passes here; only ValidateTableDefinition refuses it.
  if (fields.size() > static_cast<size_t>(kMaxFieldCount)) Raise(VASKOR_FLDLIMIT);
  // Every name trimmed up front: a duplicate is found at its first occurrence, whichever comes later.
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const TFieldDescriptor& field : fields) names.push_back(TrimmedName(field.Name, kFieldNameLength));
  // Each pair compared once (the collation's equality is symmetric); raised below in field order.
  std::vector<bool> duplicate(fields.size(), false);
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = i + 1; j < fields.size(); ++j) {
      // A pair is skipped once both names are marked. With three equal names, 0-1 marks two, 0-2
      // marks the third, and 1-2 needs no comparison.
      if ((!duplicate[i] || !duplicate[j]) && SameName(names[i], names[j]))
        duplicate[i] = duplicate[j] = true;
    }
  }

  // Offsets count from the start of the record, so the first stored field begins right behind the
  // header.
  int32_t offset = kRecordHeaderSize;
  int32_t blobCount = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& field = fields[i];
    // The trimmed name is written back at once. After an error the caller's array is therefore
    // partly normalised: fields before the failing one are done, later ones untouched.
    field.Name = names[i];
    const std::string& name = field.Name;
    if (name.empty() || SameName(name, kRecordIdFieldName) || SameName(name, kRecordHashFieldName) ||
        !StartsIdentifier(name)) {
      Raise(VASKOR_INVALIDFIELDNAME, {.Field = name});
    }
    if (duplicate[i]) Raise(VASKOR_INVALIDFIELDNAME, {.Field = name});
    // Indexes refer to fields by number and the lookup takes the first match, so a shared number
    // would hide the second field. Fields that carry one of the two record pseudo numbers are
    // exempt.
    if (field.FieldNumber != kRecordIdFieldNumber && field.FieldNumber != kRecordHashFieldNumber) {
      for (size_t j = 0; j < fields.size(); ++j) {
        if (j != i && fields[j].FieldNumber == field.FieldNumber)
          Raise(VASKOR_INVALIDFLDTYPE, {.Field = name});
      }
    }
    // An unknown type has no size rule: its record slot would be empty and its values unreadable.
    if (!IsKnownDataType(field.DataType)) Raise(VASKOR_INVALIDFLDTYPE, {.Field = name});
    if (HasDeclaredSize(field.DataType)) {
      // Wide strings get half the limit: Size 300 passes for a plain string and is refused with
      // fsWideChar.
      const uint16_t limit = field.SubType == fsWideChar ? kMaxWideStringSize : kMaxStringSize;
      if (field.Size < 1 || field.Size > limit) Raise(VASKOR_INVALIDFLDTYPE, {.Field = name});
    } else {
      field.Size = 0;
    }
    if (!IsValidFieldValueText(field.DefaultValue, field.DataType) ||
        !IsValidFieldValueText(field.MinValue, field.DataType) ||
        !IsValidFieldValueText(field.MaxValue, field.DataType)) {
      Raise(VASKOR_INVALIDVCHKSTRUCT, {.Field = name});
    }
    // Level 0 is accepted for every type, levels 1 to 9 only for BLOB fields.
    if (field.CompressionLevel != 0 &&
        (field.DataType != fdBlob || field.CompressionLevel > kMaxCompressionLevel)) {
      Raise(VASKOR_INVALIDFLDTYPE, {.Field = name});
    }
    if (field.Computed != 0 && !computedAllowed) Raise(VASKOR_INVALIDFLDTYPE, {.Field = name});
    // Stray decimals are cleared, not refused. FieldDefsDiffer compares this value, so digits that
    // mean nothing for a type should not reach a stored definition.
    if (field.DataType != fdBCD) field.Decimals = 0;
    CalcPhysicalFieldSize(field);
    SetPhysicalDecimals(field);
    // Computed fields take no room in the record: they get no offset and count toward neither the
    // record size nor the BLOB limit.
    if (field.Computed == 0) {
      // Checked here, not first at file creation: a record that does not fit would wrap the 16-bit
      // offsets of the fields after it, and an overwritten table would already be gone.
      if (field.DataType == fdBlob && ++blobCount > kMaxBlobFieldCount) Raise(VASKOR_BLOBLIMIT);
      // The cast cannot cut anything off, because the check after the previous field kept offset
      // within the record limit. Without assignOffsets the size is still checked but the offsets
      // stay as they came.
      if (assignOffsets) field.RecordOffset = static_cast<uint16_t>(offset);
      // The extra byte is the flag in front of each value, 0 for null. With physical sizes 4 and
      // 20, the second field starts 5 bytes after the first and the next one 21 bytes after that.
      offset += int32_t{field.PhysicalSize} + 1;
      if (offset > kMaxRecordEnd) Raise(VASKOR_RECTOOBIG, {.Field = name});
    }
  }
}

size_t TDataCursor::WalkKeyFields(const TIndexDescriptor& index, const std::string& messageName,
                                  const std::function<void(uint16_t)>& take) const {
  // Calls take for each key field in order and returns how many there were. A list that fills the
  // whole array needs no closing 0.
  size_t count = 0;
  for (; count < kMaxIndexKeyFields; ++count) {
    const uint16_t number = index.FieldNumbers[count];
    if (number == 0) {
      // A 0 ends the list unless the entry after it is set: {3, 0, 0} has one key field, {3, 0, 5}
      // is refused. The first half of the test keeps the look-ahead inside the array.
      if (count + 1 == kMaxIndexKeyFields || index.FieldNumbers[count + 1] == 0) break;
      Raise(VASKOR_INVALIDIDXDESC, {.Field = "0", .Index = messageName});
    }
    take(number);
  }
  return count;
}

int32_t TDataCursor::KeyFieldsSize(const TIndexDescriptor& index, const std::string& messageName,
                                   const std::function<const TFieldDescriptor*(uint16_t)>& findField,
                                   size_t& count) const {
  // Summed as int32_t, so that many wide fields cannot wrap before the caller compares the total
  // with its limit. A list without key fields gives 0, and the record identification of a
  // non-unique index is left to the caller.
  int32_t keySize = 0;
  count = WalkKeyFields(index, messageName, [&](uint16_t number) {
    if (number == kRecordIdKeyField) {
      keySize += kRecordIdKeySize;
    } else if (number == kRecordHashKeyField) {
      keySize += kRecordHashKeySize;
    } else {
      const TFieldDescriptor* field = findField(number);
      if (field == nullptr)
        Raise(VASKOR_INVALIDIDXDESC, {.Field = std::to_string(number), .Index = messageName});
      if (field->DataType == fdBlob)
        Raise(VASKOR_SEARCHCOLREQD, {.Field = field->Name, .Index = messageName});
      // As in the record, each field brings one byte besides its data: a key of two fields with 4
      // and 20 data bytes takes 26.
      keySize += int32_t{FieldDataSize(*field)} + 1;
    }
  });
  return keySize;
}

void TDataCursor::ValidateIndexDefs(int32_t indexPageSize, std::span<const TFieldDescriptor> fields,
                                    int32_t indexCount,
                                    std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  // Checked again because the count sizes the name list and bounds the loops below; a negative one
  // would become a huge size.
  if (indexCount < 0 || indexCount > kMaxSecondaryIndexes) Raise(VASKOR_INDEXLIMIT);
  const auto findField = FieldByNumber(fields);

  std::vector<std::string> names(static_cast<size_t>(indexCount) + 1);
  // Entry 0 stays empty, since the primary index has no name and takes no part in the duplicate
  // check.
  for (int32_t k = 1; k <= indexCount; ++k) names[k] = TrimmedName(indexes[k].Name, kIndexNameLength);

  // Key fields of the fixed part of a key; the record identification of a non-unique index comes after.
  const int32_t keyLimit = std::min(kKeyFieldsLimit, (indexPageSize - kPageHeaderSize) / 3);
  for (int32_t k = 0; k <= indexCount; ++k) {
    TIndexDescriptor& index = indexes[k];
    if (k == 0) {
      // The default index is complete as DefaultPrimaryIndex delivers it, so the size check and
      // the derived values below are skipped.
      if (PreparePrimaryIndex(index)) continue;
    } else {
      index.Name = names[k];
      if (!StartsIdentifier(index.Name)) Raise(VASKOR_INVALIDINDEXNAME, {.Index = index.Name});
      // Compared with the prepared names and not with indexes[j].Name, which is still untrimmed
      // for entries this loop has not reached.
      for (int32_t j = 1; j <= indexCount; ++j) {
        if (j != k && SameName(names[j], index.Name)) Raise(VASKOR_INDEXEXISTS, {.Index = index.Name});
      }
    }
    const std::string messageName = k == 0 ? std::string(kPrimaryIndexMessageName) : index.Name;
    size_t count = 0;
    int32_t keySize = KeyFieldsSize(index, messageName, findField, count);
    // A size of 0 means no key fields, which only the primary entry may omit. The limit leaves
    // room for three such key parts on a page after its header, and is tested before the
    // identification is added, so it is the same for unique and non-unique indexes.
    if (keySize == 0 || keySize > keyLimit) Raise(VASKOR_INVALIDKEY, {.Index = messageName});
    if (index.Unique == 0) keySize += kRecordIdentSize;
    // Count and size are derived here and replace whatever the caller filled in; IndexNeedsRebuild
    // later compares both with the stored index.
    index.FieldCount = static_cast<uint8_t>(count);
    index.KeySize = static_cast<uint16_t>(keySize);
  }

  // The text slot is set up even when no field is text-indexed; it then ends with a FieldCount of
  // 0. Its name, key size, compression and statistics flag are fixed, so a caller's values for
  // them have no effect.
  TIndexDescriptor& text = indexes[kTextIndexSlot];
  text.Name = kTextIndexName;
  text.KeySize = kTextIndexKeySize;
  text.Compression = icFull;
  text.NoKeyStatistics = 1;
  const size_t count = WalkKeyFields(text, text.Name, [&](uint16_t number) {
    const TFieldDescriptor* field = nullptr;
    // A pseudo number leaves field null and is refused below as unsearchable, while an unknown
    // number is refused here as a bad description.
    if (number != kRecordIdKeyField && number != kRecordHashKeyField) {
      field = findField(number);
      if (field == nullptr)
        Raise(VASKOR_INVALIDIDXDESC, {.Field = std::to_string(number), .Index = text.Name});
    }
    if (field == nullptr ||
        !(field->DataType == fdString || (field->DataType == fdBlob && field->SubType == fsMemo))) {
      Raise(VASKOR_SEARCHCOLREQD,
            {.Field = field != nullptr ? field->Name : std::to_string(number), .Index = text.Name});
    }
  });
  text.FieldCount = static_cast<uint8_t>(count);
}

// ---------------------------------------------------------------------------------------------
// Definition services of restructuring and of the SQL engine's work tables

int32_t TDataCursor::DefaultIndexPageSize(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                          std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  // Usable on definitions that were not validated yet, hence the range check here and the trimming
  // of names for messages.
  if (indexCount < 0 || indexCount > kMaxSecondaryIndexes) Raise(VASKOR_INDEXLIMIT);
  // This writes to the caller's primary entry. Without it, a primary index with no fields would be
  // measured as 0 instead of by its record ID key.
  PreparePrimaryIndex(indexes[0]);
  const auto findField = FieldByNumber(fields);
  int32_t largest = 0;
  for (int32_t k = 0; k <= indexCount; ++k) {
    const TIndexDescriptor& index = indexes[k];
    const std::string messageName =
        k == 0 ? std::string(kPrimaryIndexMessageName) : TrimmedName(index.Name, kIndexNameLength);
    size_t count = 0;
    int32_t keySize = KeyFieldsSize(index, messageName, findField, count);
    // The page is chosen by the full key, unlike the limit in ValidateIndexDefs, which covers only
    // the key fields.
    if (index.Unique == 0) keySize += kRecordIdentSize;
    largest = std::max(largest, keySize);
  }
  // A page of each size holds some fifteen of its largest keys.
  if (largest <= 256) return 4096;
  // A unique key of 256 bytes still gets 4096; the same fields in a non-unique index pass that
  // step through the added identification and get 8192.
  if (largest <= 512) return 8192;
  return 16384;
}

bool TDataCursor::FieldDefsDiffer(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) {
  // Expects a new definition that went through ValidateFieldDefs, since physical sizes are
  // compared. The field name is not compared, so a mere rename lets AlterTable rewrite the stored
  // definitions without copying records. Of the subtypes, only a change from none to
  // auto-increment counts.
  return oldField.FieldNumber != newField.FieldNumber || oldField.DataType != newField.DataType ||
         (newField.SubType == fsAutoInc && oldField.SubType == fsNone) ||
         oldField.PhysicalSize != newField.PhysicalSize || oldField.Decimals != newField.Decimals ||
         oldField.Required != newField.Required || oldField.CharCase != newField.CharCase ||
         oldField.CompressionLevel != newField.CompressionLevel ||
         !SameName(oldField.DefaultValue, newField.DefaultValue) ||
         !SameName(oldField.MinValue, newField.MinValue) || !SameName(oldField.MaxValue, newField.MaxValue);
}

bool TDataCursor::IndexNeedsRebuild(const TIndexDescriptor& oldIndex, const TIndexDescriptor& newIndex,
                                    std::span<const TFieldDescriptor> newFields) {
  // The index name is left out, so a renamed index keeps its tree. KeySize and FieldCount are the
  // values derived by ValidateIndexDefs, so the new descriptor must have been validated before.
  if (oldIndex.KeySize != newIndex.KeySize || oldIndex.FieldCount != newIndex.FieldCount ||
      oldIndex.CaseInsensitive != newIndex.CaseInsensitive || oldIndex.Unique != newIndex.Unique ||
      oldIndex.Compression != newIndex.Compression || oldIndex.NoKeyStatistics != newIndex.NoKeyStatistics) {
    return true;
  }
  const auto findNew = FieldByNumber(newFields);
  // FieldCount is equal by now, so walking the new list covers both. Order matters: {2, 3} against
  // {3, 2} differs at the first entry.
  for (size_t i = 0; i < kMaxIndexKeyFields && newIndex.FieldNumbers[i] != 0; ++i) {
    const uint16_t number = newIndex.FieldNumbers[i];
    if (number != oldIndex.FieldNumbers[i] || newIndex.Descending[i] != oldIndex.Descending[i]) return true;
    if (IsPseudoKeyField(number)) continue;
    const TFieldDescriptor* newField = findNew(number);
    if (newField == nullptr) Raise(VASKOR_OUTOFRANGE, {.Field = std::to_string(number)});
    // The keys on disk were built from the table's present definition of the field.
    const TFieldDescriptor* oldField = FindTableFieldDef(number);
    // Even with an unchanged descriptor, a changed key field makes the tree unusable: a string
    // field that grows from 10 to 20 would leave keys of the old width.
    if (oldField == nullptr || FieldDefsDiffer(*oldField, *newField)) return true;
  }
  return false;
}

void TDataCursor::RenumberDefinitions() {
  TDataTable& table = OpenedTable();
  const int32_t fieldCount = table.GetFieldCount();
  // Maps a field's stored number to its place in the table; a number that no field carries comes
  // back unchanged.
  const auto position = [&](uint16_t number) -> uint16_t {
    for (int32_t n = 1; n <= fieldCount; ++n) {
      const TFieldDescriptor* field = table.GetFieldDef(n);
      if (field != nullptr && field->FieldNumber == number) return static_cast<uint16_t>(n);
    }
    return number;
  };
  const auto renumber = [&](int32_t slot) {
    TIndexDescriptor index = table.GetIndexDef(slot);
    for (uint16_t& number : index.FieldNumbers) {
      if (number != 0 && !IsPseudoKeyField(number)) number = position(number);
    }
    // Only names, numbers and flags: the index keeps its pages. The active index is described again
    // once the fields carry their new numbers, which its key fields name from now on.
    table.UpdateIndexDef(slot, index);
  };
  // Indexes go before fields, because the mapping needs the old field numbers. With fields
  // numbered 1, 3, 4, an index on 3 becomes 2; had the fields been renumbered first, 3 would find
  // the last field and the index would name the wrong one.
  const int32_t indexCount = table.GetIndexCount();
  for (int32_t k = 0; k <= indexCount; ++k) renumber(k);
  renumber(kTextIndexSlot);
  for (int32_t n = 1; n <= fieldCount; ++n) {
    const TFieldDescriptor* stored = table.GetFieldDef(n);
    if (stored == nullptr) Raise(VASKOR_HEADERCORRUPT);
    TFieldDescriptor field = *stored;
    // Kept because the cursor's own copy is recognised by its old number after the stored
    // definition has changed.
    const uint16_t former = field.FieldNumber;
    field.FieldNumber = static_cast<uint16_t>(n);
    table.SetFieldDef(n, field);
    // The cursor's copy follows in place (open BLOBs point at it), so a lookup by stored number finds it.
    if (static_cast<size_t>(n) <= fieldDefs_.size()) {
      TFieldDescriptor& copy = *fieldDefs_[static_cast<size_t>(n) - 1];
      // A copy that carries another number does not mirror this table field and keeps what it has.
      if (copy.FieldNumber != former) continue;
      copy.FieldNumber = field.FieldNumber;
      // The source number follows only where it was the same number; one that refers to something
      // else must stay.
      if (copy.SourceFieldNumber == former) copy.SourceFieldNumber = field.FieldNumber;
    }
  }
  // A number outside the index slots has no descriptor to load again.
  if (activeIndex_.Number < kIndexSlotCount) LoadActiveIndex();
}

}  // namespace vaskor
