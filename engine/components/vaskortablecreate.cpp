// Table creation of the table component: FieldDefs and IndexDefs become the engine's field and index
// descriptors, the primary definition first, and the cursor writes the new table's files.
// Invariant: a definition that cannot be expressed raises before the cursor is asked to create
// anything, so a refused creation leaves no file behind and an existing table is never replaced.
#include <array>
#include <memory>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskortable.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/runtime/strings.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// Text within the limit comes back unchanged and longer text keeps its first `limit` bytes, so an
// over-long name, description or value text is shortened rather than refused: a 64-byte name cut
// at 60 loses its last four.
std::string Cut(const std::string& text, size_t limit) {
  return text.size() > limit ? text.substr(0, limit) : text;
}

// Builds one descriptor from one definition. The field number is copied as it stands, so
// CreateTable has to number the definition before calling this.
TFieldDescriptor FieldDescriptorOf(const TVASKORFieldDef& def) {
  TFieldDescriptor d;
  d.FieldNumber = static_cast<uint16_t>(def.FieldNo());
  d.Name = Cut(def.Name(), 60);
  d.Description = Cut(def.Description(), 100);
  TEngineFieldType code = EngineFieldTypeOf(def.DataType());
  d.DataType = code.DataType;
  d.SubType = code.SubType;
  // A subtype the table had and the field type cannot tell (wide strings, the memo kinds) is kept, so
  // a table created from another's definitions has its structure exactly.
  if (def.EngineSubType() != 0 && (code.DataType == fdString || code.DataType == fdBlob) &&
      (code.SubType == fsNone || code.SubType == fsMemo))
    d.SubType = def.EngineSubType();
  // What the definition's Size means depends on the type: a length for string and byte types, the
  // number of decimals for ftBCD. For ftGuid it is ignored in favour of a fixed size, and for the
  // remaining types it is not passed on, so the descriptor keeps its initial Size and Decimals.
  switch (def.DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftBytes:
    case ftVarBytes:
      d.Size = static_cast<uint16_t>(def.Size());
      break;
    case ftBCD:
      d.Decimals = static_cast<uint8_t>(def.Size());
      break;
    case ftGuid:
      d.Size = 38;
      break;
    default:
      break;
  }
  d.Required = def.Required() ? 1 : 0;
  d.CharCase = static_cast<uint8_t>(def.CharCase());
  d.MinValue = Cut(def.MinValue(), 100);
  d.MaxValue = Cut(def.MaxValue(), 100);
  d.DefaultValue = Cut(def.DefaultValue(), 100);
  d.CompressionLevel = def.Compression();
  return d;
}

// The key field numbers of a ";" list: RecordID, RecordHash, or the number of the definition of that
// name ("Field '%s' not found").
std::vector<uint16_t> KeyNumbersOf(const std::string& list, TVASKORFieldDefs& fieldDefs) {
  std::vector<uint16_t> numbers;
  size_t start = 0;
  // For "A;B" the passes start at 0 and 2, then start becomes 4, past the size of 3, and the loop
  // ends. A trailing separator costs one more pass with an empty name, which is skipped, as are
  // blank entries between separators. An empty list yields no numbers.
  while (start <= list.size() && !list.empty()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = Trim(list.substr(start, end - start));
    if (!name.empty()) {
      // The two system names are compared first and without regard to case, so they win over a
      // field definition of the same name.
      if (SameText(name, "RecordID"))
        numbers.push_back(kRecordIdKeyField);
      else if (SameText(name, "RecordHash"))
        numbers.push_back(kRecordHashKeyField);
      else
        numbers.push_back(static_cast<uint16_t>(fieldDefs.Find(name).FieldNo()));
    }
    start = end + 1;
  }
  return numbers;
}

TIndexDescriptor IndexDescriptorOf(const std::string& name, const std::string& fields, uint32_t options,
                                   const std::string& descFields, uint8_t compression, bool noKeyStatistics,
                                   TVASKORFieldDefs& fieldDefs) {
  TIndexDescriptor d;
  d.Name = Cut(name, 60);
  d.DescendingOption = (options & ixDescending) != 0 ? 1 : 0;
  d.CaseInsensitive = (options & ixCaseInsensitive) != 0 ? 1 : 0;
  d.Unique = (options & ixUnique) != 0 ? 1 : 0;
  std::vector<uint16_t> keys = KeyNumbersOf(fields, fieldDefs);
  // The cut comes before the copy, so FieldNumbers, FieldCount and the Descending flags all
  // describe the same kept keys.
  if (keys.size() > kMaxIndexKeyFields) keys.resize(kMaxIndexKeyFields);
  for (size_t k = 0; k < keys.size(); ++k) d.FieldNumbers[k] = keys[k];
  d.FieldCount = static_cast<uint8_t>(keys.size());
  // Descending flags go by key position, not by field number: with keys 4 and 7 and a descending
  // list naming field 7, Descending[1] is set. A listed field that is not a key changes nothing,
  // but a name without a definition still raises.
  for (uint16_t number : KeyNumbersOf(descFields, fieldDefs))
    for (size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == number) d.Descending[k] = 1;
  d.Compression = compression;
  d.NoKeyStatistics = noKeyStatistics ? 1 : 0;
  return d;
}

}  // namespace

// Works in stages: complete the definitions, put the primary first, convert everything to
// descriptors, and only then open a cursor. The first stages edit the component's own FieldDefs
// and IndexDefs, and those edits stay after the call, even when a later stage raises.
void TVASKORTable::CreateTable(int32_t newLocaleID, uint16_t newUserMajorVersion,
                               uint16_t newUserMinorVersion, bool newEncrypted,
                               const std::string& newPassword, const std::string& newDescription,
                               int32_t newIndexPageSize, int32_t newBlobBlockSize,
                               int32_t newLastAutoIncValue, const std::string& newTextIndexFields,
                               const TStringList* newTextIndexStopWords,
                               const std::string& newTextIndexSpaceChars,
                               const std::string& newTextIndexIncludeChars) {
  CheckInactive();
  CheckTableName();
  // Definitions already present are used alone. Only an empty list is filled, from the dataset's
  // own field objects if it has non-default ones, else from the framework's definitions.
  if (fieldDefs_.Count() == 0) {
    if (!DefaultFields() && FieldCount() > 0) {
      for (int i = 0; i < FieldCount(); ++i) {
        const TField& field = Fields(i);
        if (field.FieldNo() > 0)
          fieldDefs_.AddNumbered(field.FieldNo(), field.FieldName(), field.DataType(), field.Size(),
                                 field.Required());
      }
    } else {
      fieldDefs_.Assign(TDataSet::FieldDefs());
    }
  }
  if (fieldDefs_.Count() > kMaxFieldCount) DatabaseError("Too many field definitions");

  // The primary definition moves to the front; a second one is refused.
  for (int p = 1; p < indexDefs_.Count(); ++p) {
    if ((indexDefs_.Items(p).Options() & ixPrimary) == 0) continue;
    if ((indexDefs_.Items(0).Options() & ixPrimary) != 0)
      DatabaseError("Only one primary index allowed per table");
    // A list X, Y, P becomes P, X, Y. Entries after position p keep their places, so the loop can
    // go on from p + 1, and a further primary found there meets the one now at the front and
    // raises.
    TVASKORIndexDefs reordered;
    auto add = [&reordered](const TVASKORIndexDef& def) {
      reordered.Add(def.Name(), def.Fields(), def.Options(), def.DescFields(), def.Compression(),
                    def.NoKeyStatistics());
    };
    add(indexDefs_.Items(p));
    for (int i = 0; i < indexDefs_.Count(); ++i)
      if (i != p) add(indexDefs_.Items(i));
    indexDefs_.Assign(reordered);
  }
  const bool primaryDefined = indexDefs_.Count() > 0 && (indexDefs_.Items(0).Options() & ixPrimary) != 0;
  // Slot 0 belongs to the primary index. Without a primary definition it keeps an empty descriptor
  // and the secondary indexes still start at slot 1.
  const int first = primaryDefined ? 0 : 1;
  // The highest slot filled below is Count + first - 1, which has to stay under the slot of the
  // text index.
  if (indexDefs_.Count() + first > kTextIndexSlot) DatabaseError("Too many index definitions");

  std::vector<TFieldDescriptor> fields;
  fields.reserve(static_cast<size_t>(fieldDefs_.Count()));
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    // Numbers follow list order from 1, replacing any the definitions had. This loop must finish
    // before the index descriptors are built, because they look up key numbers in these
    // definitions.
    fieldDefs_.Items(i).SetFieldNo(i + 1);
    fields.push_back(FieldDescriptorOf(fieldDefs_.Items(i)));
  }
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  for (int k = 0; k < indexDefs_.Count(); ++k) {
    const TVASKORIndexDef& def = indexDefs_.Items(k);
    indexes[static_cast<size_t>(k + first)] =
        IndexDescriptorOf(def.Name(), def.Fields(), def.Options(), def.DescFields(), def.Compression(),
                          def.NoKeyStatistics(), fieldDefs_);
  }
  // The text index descriptor is filled in every case; with no text index fields it has a
  // FieldCount of 0.
  indexes[kTextIndexSlot] =
      IndexDescriptorOf("Sys Text", newTextIndexFields, 0, {}, icFull, true, fieldDefs_);
  // Counts neither the primary nor the text index: a primary and two others give 2 in slots 1 and
  // 2, and so do two definitions without a primary.
  const int32_t secondaryCount = primaryDefined ? indexDefs_.Count() - 1 : indexDefs_.Count();

  TDataSetDatabaseUse use(*this, dpTableOperation);
  TDataCursor* cursor = NewTableCursor(true, false);
  // The guard destroys the cursor also when CreateTable raises. Being declared after `use`, it is
  // destroyed first, so the cursor is gone before the hold on the database ends.
  struct TRelease {
    TDataCursor* cursor;
    ~TRelease() { cursor->Destroy(); }
  } release{cursor};
  cursor->CreateTable(static_cast<uint32_t>(newLocaleID), newUserMajorVersion, newUserMinorVersion,
                      newEncrypted, newPassword, newDescription, newIndexPageSize, newBlobBlockSize,
                      newLastAutoIncValue, newTextIndexStopWords, StringToCharSet(newTextIndexSpaceChars),
                      StringToCharSet(newTextIndexIncludeChars), false, fields, secondaryCount, indexes,
                      false);
}

}  // namespace vaskor
