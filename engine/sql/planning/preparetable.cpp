// Preparation of CREATE TABLE, CREATE INDEX and ALTER TABLE: the parsed column and index definitions
// turned into field and index descriptors. Invariant: every check of the statement's text runs
// before the first descriptor is filled, so a refused definition never reaches the table.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/runtime/exprverify.h"
#include "engine/sql/planning/tabletarget.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

const std::string kTooManyColumns = "Maximum number of columns (" + std::to_string(kMaxFieldCount) + ") exceeded";

std::string Cut(const std::string& text, size_t length) {
  return text.substr(0, length);
}

bool HasSize(TFieldDataType type) {
  return type == fdString || type == fdBytes || type == fdVarBytes;
}

// The position of the field of that name in `fields` (case ignored), or -1.
int32_t FindField(const std::vector<TFieldDescriptor>& fields, const std::string& name) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (SameText(fields[i].Name, name)) return static_cast<int32_t>(i);
  }
  return -1;
}

// The definition's type (when it has one) and each attribute it gives.
void ApplyColumn(const TCreateField& column, TFieldDescriptor& field) {
  if (column.DataType != fdNone) {
    field.DataType = column.DataType;
    field.SubType = column.SubType;
    field.Size = HasSize(column.DataType) ? column.Size : 0;
    field.Decimals = column.DataType == fdBCD ? column.Scale : 0;
  }
  if (column.DescriptionGiven) field.Description = Cut(column.Description, kFieldDescriptionLength);
  if (column.CharCaseGiven) field.CharCase = column.CharCase;
  if (column.NullabilityGiven) field.Required = column.Required ? 1 : 0;
  if (column.DefaultGiven) field.DefaultValue = Cut(column.DefaultText, kFieldValueTextLength);
  if (column.MinimumGiven) field.MinValue = Cut(column.MinimumText, kFieldValueTextLength);
  if (column.MaximumGiven) field.MaxValue = Cut(column.MaximumText, kFieldValueTextLength);
  if (column.CompressionGiven) field.CompressionLevel = column.Compression;
  field.Computed = 0;
}

TFieldDescriptor NewField(const TCreateField& column, uint16_t number) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.Name = Cut(column.ColumnName, kFieldNameLength);
  ApplyColumn(column, field);
  return field;
}

// The key fields of `index` resolved by name against `fields` (their stored numbers), RecordID and
// RecordHash by their pseudo numbers; an unknown name is refused at its token.
void ResolveKeyFields(const TExpressionVerifier& verifier, const TCreateIndex& index,
                      const std::vector<TFieldDescriptor>& fields, TIndexDescriptor& descriptor) {
  if (index.Columns.size() > kMaxIndexKeyFields) {
    verifier.ErrorAtToken(index.Columns[kMaxIndexKeyFields]->Column.get(),
                          "Maximum number of index columns (" + std::to_string(kMaxIndexKeyFields) + ") exceeded");
  }
  uint8_t count = 0;
  for (const auto& column : index.Columns) {
    uint16_t number = 0;
    const int32_t found = FindField(fields, column->ColumnName);
    if (found >= 0) {
      number = fields[static_cast<size_t>(found)].FieldNumber;
    } else if (SameText(column->ColumnName, kRecordIdFieldName)) {
      number = kRecordIdKeyField;
    } else if (SameText(column->ColumnName, kRecordHashFieldName)) {
      number = kRecordHashKeyField;
    } else {
      verifier.ErrorExpectedKind(column->Column.get(), nkColumn);
    }
    descriptor.FieldNumbers[count] = number;
    descriptor.Descending[count] = column->Descending ? 1 : 0;
    if (column->Descending) descriptor.DescendingOption = 1;
    ++count;
  }
  descriptor.FieldCount = count;
}

TIndexDescriptor NewIndex(const TExpressionVerifier& verifier, const TCreateIndex& index,
                          const std::vector<TFieldDescriptor>& fields) {
  TIndexDescriptor descriptor;
  descriptor.Name = Cut(index.IndexName, kIndexNameLength);
  descriptor.Unique = index.Unique ? 1 : 0;
  descriptor.CaseInsensitive = index.NoCase ? 1 : 0;
  descriptor.Compression = index.Compression;
  descriptor.NoKeyStatistics = index.NoKeyStats ? 1 : 0;
  ResolveKeyFields(verifier, index, fields, descriptor);
  return descriptor;
}

TIndexDescriptor NewPrimaryIndex(const TExpressionVerifier& verifier, const TCreateIndex& index,
                                 const std::vector<TFieldDescriptor>& fields) {
  TIndexDescriptor descriptor = NewIndex(verifier, index, fields);
  // The primary index is unique whether the clause says so or not.
  descriptor.Unique = 1;
  return descriptor;
}

TIndexDescriptor NewTextIndex(const TExpressionVerifier& verifier, const TCreateIndex& index,
                              const std::vector<TFieldDescriptor>& fields) {
  TIndexDescriptor descriptor = TextIndexDescriptor();
  ResolveKeyFields(verifier, index, fields, descriptor);
  // Text-indexed fields carry no direction.
  descriptor.DescendingOption = 0;
  descriptor.Descending.fill(0);
  return descriptor;
}

// What a restructure looks at; key size and field count follow from these.
bool SameIndexDefinition(const TIndexDescriptor& left, const TIndexDescriptor& right) {
  const int32_t count = left.KeyFieldCount();
  if (count != right.KeyFieldCount()) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (left.FieldNumbers[i] != right.FieldNumbers[i] || left.Descending[i] != right.Descending[i]) return false;
  }
  return Trim(left.Name) == Trim(right.Name) && left.Unique == right.Unique &&
         left.CaseInsensitive == right.CaseInsensitive && left.Compression == right.Compression &&
         left.DescendingOption == right.DescendingOption && left.NoKeyStatistics == right.NoKeyStatistics;
}

// Where a column given AT `position` goes into a list of `size` fields: the position when the list
// with it reaches that far, else the end.
size_t InsertionPlace(uint16_t position, size_t size) {
  return position != 0 && position <= size + 1 ? position - 1u : size;
}

}  // namespace

void TDataQuery::PrepareCreateTable(TTableTarget& target) {
  const TExpressionVerifier& verifier = Verifier();
  if (ColumnDefinitions.size() > static_cast<size_t>(kMaxFieldCount)) {
    verifier.ErrorAtToken(ColumnDefinitions[kMaxFieldCount]->Column.get(), kTooManyColumns);
  }
  std::vector<TFieldDescriptor> fields;
  fields.reserve(ColumnDefinitions.size());
  for (const auto& column : ColumnDefinitions) {
    if (FindField(fields, column->ColumnName) >= 0) {
      verifier.ErrorAtToken(column->Column.get(), "Duplicate " + column->ColumnName + " column not allowed");
    }
    fields.push_back(NewField(*column, static_cast<uint16_t>(fields.size() + 1)));
  }

  // A key clause or a PRIMARY KEY column is the primary index; a UNIQUE column, which carries its
  // name, a secondary one. Both counts are checked before any index is built.
  const TCreateIndex* primary = nullptr;
  std::vector<const TCreateIndex*> secondary;
  for (const auto& index : IndexDefinitions) {
    if (!index->IndexName.empty()) {
      secondary.push_back(index.get());
      if (secondary.size() > static_cast<size_t>(kMaxSecondaryIndexes)) {
        verifier.ErrorAtPosition(index->Line, index->Column,
                                 "Maximum number of secondary indexes (" + std::to_string(kMaxSecondaryIndexes) +
                                     ") exceeded");
      }
    } else if (primary != nullptr) {
      verifier.ErrorAtPosition(index->Line, index->Column, "Only one primary key is allowed");
    } else {
      primary = index.get();
    }
  }
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = primary != nullptr ? NewPrimaryIndex(verifier, *primary, fields) : DefaultPrimaryIndex();
  for (size_t i = 0; i < secondary.size(); ++i) indexes[i + 1] = NewIndex(verifier, *secondary[i], fields);
  indexes[kTextIndexSlot] =
      TextIndex != nullptr ? NewTextIndex(verifier, *TextIndex, fields) : TextIndexDescriptor();

  target.Fields = std::move(fields);
  target.Indexes = indexes;
  target.IndexCount = static_cast<int32_t>(secondary.size());
}

void TDataQuery::PrepareCreateIndex(TTableTarget& target) {
  TDataCursor& cursor = *target.Cursor;
  TOpenedTarget opened(cursor);
  std::vector<TFieldDescriptor> fields;
  for (int32_t position = 1; position <= cursor.FieldCount(); ++position) {
    fields.push_back(*cursor.GetFieldDefByPosition(position));
  }
  target.Indexes[0] = NewIndex(Verifier(), *IndexDefinitions.front(), fields);
  target.IndexCount = 0;
  opened.Close();
}

void TDataQuery::PrepareAlterTable(TTableTarget& target) {
  TDataCursor& cursor = *target.Cursor;
  if (IfExists && !target.Database->TableExists(cursor.TableName(), false, false)) return;
  TOpenedTarget opened(cursor);
  PrepareAlterOptions(target);
  PrepareAlterFields(target);
  PrepareAlterIndexes(target);
  opened.Close();
}

void TDataQuery::PrepareAlterOptions(TTableTarget& target) {
  TDataCursor& cursor = *target.Cursor;
  bool& changed = target.RestructureNeeded;
  // A given option changes the table only when it differs from what the table has; one not given
  // keeps the table's value.
  auto option = [&](bool given, auto& value, auto current) {
    if (!given) {
      value = current;
    } else if (value != current) {
      changed = true;
    }
  };
  const bool encrypted = cursor.GetEncrypted();
  const std::string password = cursor.GetTablePassword();
  if (EncryptedGiven) {
    if (Encrypted != encrypted || (Encrypted && Password != password)) changed = true;
  } else {
    Encrypted = encrypted;
    Password = password;
  }
  option(LocaleGiven, LocaleId, cursor.GetLocaleID());
  option(IndexPageSizeGiven, IndexPageSize, cursor.GetIndexPageSize());
  option(BlobBlockSizeGiven, BlobBlockSize, cursor.GetBlobBlockSize());
  option(DescriptionGiven, Description, cursor.GetTableDescription());
  option(UserMajorVersionGiven, UserMajorVersion, cursor.GetUserMajorVersion());
  option(UserMinorVersionGiven, UserMinorVersion, cursor.GetUserMinorVersion());
  // The next auto-increment value is not part of the definitions: giving it is the change.
  if (LastAutoIncGiven || StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven) changed = true;
}

void TDataQuery::PrepareAlterFields(TTableTarget& target) {
  TDataCursor& cursor = *target.Cursor;
  const TExpressionVerifier& verifier = Verifier();
  std::vector<TFieldDescriptor> fields;
  uint16_t highest = 0;
  for (int32_t position = 1; position <= cursor.FieldCount(); ++position) {
    const TFieldDescriptor& field = *cursor.GetFieldDefByPosition(position);
    highest = std::max(highest, field.FieldNumber);
    if (field.Hidden == 0) fields.push_back(field);
  }
  const std::vector<TFieldDescriptor> before = fields;

  // The changes apply to a copy of the definitions; the table sees them only at execution.
  for (const auto& column : ColumnDefinitions) {
    const int32_t found = FindField(fields, column->ColumnName);
    if (column->Add) {
      if (found >= 0) {
        if (column->IfNotExists) continue;
        verifier.ErrorAtToken(column->Column.get(), "Duplicate " + column->ColumnName + " column not allowed");
      }
      if (fields.size() >= static_cast<size_t>(kMaxFieldCount)) {
        verifier.ErrorAtToken(column->Column.get(), kTooManyColumns);
      }
      highest = static_cast<uint16_t>(highest + 1);
      TFieldDescriptor field = NewField(*column, highest);
      const size_t place = InsertionPlace(column->Position, fields.size());
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(place), std::move(field));
      continue;
    }
    if (found < 0) {
      if (column->IfExists) continue;
      verifier.ErrorExpectedKind(column->Column.get(), nkColumn);
    }
    if (column->Drop) {
      fields.erase(fields.begin() + found);
      continue;
    }
    TFieldDescriptor field = fields[static_cast<size_t>(found)];
    if (!column->NewColumnName.empty()) {
      const int32_t other = FindField(fields, column->NewColumnName);
      if (other >= 0 && other != found) {
        verifier.ErrorAtToken(column->NewName.get(), "Duplicate " + column->NewColumnName + " column not allowed");
      }
      field.Name = Cut(column->NewColumnName, kFieldNameLength);
    }
    ApplyColumn(*column, field);
    if (column->Position != 0) {
      fields.erase(fields.begin() + found);
      const size_t place = InsertionPlace(column->Position, fields.size());
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(place), std::move(field));
    } else {
      fields[static_cast<size_t>(found)] = std::move(field);
    }
  }
  if (fields != before) target.RestructureNeeded = true;
  target.Fields = std::move(fields);
}

void TDataQuery::PrepareAlterIndexes(TTableTarget& target) {
  TDataCursor& cursor = *target.Cursor;
  const TExpressionVerifier& verifier = Verifier();
  target.IndexCount = cursor.GetIndexCount();
  for (int32_t n = 0; n <= target.IndexCount; ++n) target.Indexes[static_cast<size_t>(n)] = cursor.GetIndexDef(n);
  target.Indexes[kTextIndexSlot] = cursor.GetIndexDef(kTextIndexSlot);
  const std::array<TIndexDescriptor, kIndexSlotCount> before = target.Indexes;

  TIndexDescriptor& primary = target.Indexes[0];
  for (const auto& index : IndexDefinitions) {
    if (index->Drop) {
      primary = DefaultPrimaryIndex();
      continue;
    }
    // An index 0 that is not the default one exists, unless a DROP of this statement removed it.
    if (index->Add && !primary.IsDefaultPrimary()) {
      verifier.ErrorAtPosition(index->Line, index->Column,
                               "Cannot REDEFINE an existing primary index using the ADD keyword");
    }
    primary = NewPrimaryIndex(verifier, *index, target.Fields);
  }
  if (TextIndex != nullptr) target.Indexes[kTextIndexSlot] = NewTextIndex(verifier, *TextIndex, target.Fields);

  for (int32_t n = 0; n <= target.IndexCount; ++n) {
    if (!SameIndexDefinition(before[static_cast<size_t>(n)], target.Indexes[static_cast<size_t>(n)])) {
      target.RestructureNeeded = true;
    }
  }
  if (!SameIndexDefinition(before[kTextIndexSlot], target.Indexes[kTextIndexSlot])) target.RestructureNeeded = true;
}

}  // namespace vaskor
