// The shape of a SELECT's result: live over the driver table or canned in a table of its own, the
// ORDER BY, GROUP BY and DISTINCT checks, the index that orders the result, and the canned result
// table's columns and keys. Invariant: a descending index serves an ORDER BY only when every key field
// of it runs the way the ORDER BY item asks, by the same rule that keys the canned result table.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/paths.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/indexdesc.h"

namespace vaskor {
namespace {

// Also caps the DISTINCT list. The error texts spell out 1024 themselves, so a change here needs
// them changed too.
constexpr size_t kMaxOrderColumns = 1024;
// Holds for a canned table, with the helper columns of AVG and STDDEV counted in. The live paths
// take one less, 1023.
constexpr size_t kMaxResultFields = 1024;
// A result column's origin: table name, a dot and the column name, within 100 characters.
constexpr size_t kOriginLength = 100;

// The descending option of a key: set only when every key field runs descending, so that an index
// serves exactly the orders it was built for.
uint8_t DescendingOptionOf(const TIndexDescriptor& key) {
  // Without this an empty key would fall through the loop and count as descending.
  if (key.FieldCount == 0) return 0;
  for (int32_t i = 0; i < key.FieldCount; ++i) {
    // One ascending field is enough: Descending {1, 0} gives 0, {1, 1} gives 1.
    if (key.Descending[static_cast<size_t>(i)] == 0) return 0;
  }
  return 1;
}

// Turns every ORDER BY or GROUP BY item, given by name or by position, into a select list position
// in ColumnNumber. FindOrderByIndex and CreateResultTable use that number without checking it
// again, so this has to run before them. The code after each error call relies on the call not
// returning.
template <class TItem>
void VerifyOrderItems(TDataQuery& query, std::vector<std::unique_ptr<TItem>>& items, const std::string& clause) {
  TExpressionVerifier& verifier = query.Verifier();
  if (items.size() > kMaxOrderColumns) {
    // Points at the first item over the limit, the 1025th.
    verifier.ErrorAtToken(items[kMaxOrderColumns]->Token.get(),
                          "Maximum number of " + clause + " columns (1024) exceeded");
  }
  for (const auto& item : items) {
    const TResultField* field = nullptr;
    if (item->ColumnName.empty()) {
      // A position counts from 1; 0 names no column at all.
      if (item->ColumnNumber == 0 || item->ColumnNumber > query.SelectList.size()) {
        verifier.ErrorExpected(item->Token.get(), "column number");
      }
      // Positions count from 1 and the list from 0: ORDER BY 2 reads SelectList[1].
      field = query.SelectList[item->ColumnNumber - 1].get();
      if (field->SourceDataType == fdBlob) {
        verifier.ErrorAtToken(item->Token.get(), "Invalid " + clause + " BLOB column number");
      }
    } else {
      int16_t number = 0;
      field = query.FindResultField(false, item->ColumnName, number, item->TableQualifier);
      if (field == nullptr) verifier.ErrorExpectedKind(item->Token.get(), nkColumn);
      // From here on a named item looks like a positional one, so later steps need only
      // ColumnNumber.
      item->ColumnNumber = static_cast<uint16_t>(number);
      if (field->SourceDataType == fdBlob) {
        verifier.ErrorAtToken(item->Token.get(), "Invalid " + clause + " BLOB column name");
      }
    }
  }
}

// Strips a definition copied from a source table down to its shape: type, size and name stay,
// while computing, limits, defaults and the required mark go. Left in place, they would apply the
// source table's rules to rows that merely hold results.
void ClearAttributes(TFieldDescriptor& field) {
  field.Computed = 0;
  field.ExpressionId = 0;
  field.CharCase = kCaseAsEntered;
  field.Required = 0;
  field.DefaultValue.clear();
  field.MinValue.clear();
  field.MaxValue.clear();
  field.CompressionLevel = 0;
  field.Description.clear();
}

// A field of the item's result type (a string's size without its terminator).
void SetResultType(TFieldDescriptor& field, const TResultField& item) {
  field.DataType = item.ResultDataType;
  field.SubType = item.ResultSubType;
  field.Decimals = 0;
  field.Size = 0;
  switch (item.ResultDataType) {
    case fdString:
      // ResultSize counts the terminator: 21 gives a Size of 20. The floor of 1 keeps an empty
      // string's column, with a ResultSize of 1, from getting Size 0.
      field.Size = static_cast<uint16_t>(std::max<int>(item.ResultSize - 1, 1));
      break;
    case fdBCD:
      field.Decimals = item.ResultScale;
      break;
    case fdBytes:
    case fdVarBytes:
      // Bytes have no terminator, so the size is taken whole.
      field.Size = item.ResultSize;
      break;
    default:
      break;
  }
  // Comes last, once type, size and decimals are all set in the descriptor.
  CalcPhysicalFieldSize(field);
}

// Empty for an item that belongs to no table. A longer origin is cut, not refused: a table name of
// 60 and a column name of 60 make 121 characters, of which the first 100 stay.
std::string OriginOf(const TResultField& item) {
  const auto* table = static_cast<const TSourceTable*>(item.SourceTable);
  if (table == nullptr) return {};
  std::string origin = table->TableName + "." + item.ColumnName;
  if (origin.size() > kOriginLength) origin.resize(kOriginLength);
  return origin;
}

// A server session gets the database's name, any other session its directory. Without a table or
// an open cursor there is nothing to name and the result is empty.
std::string OriginDatabaseOf(const TDataQuery& query, const TResultField& item) {
  const auto* table = static_cast<const TSourceTable*>(item.SourceTable);
  if (table == nullptr || table->Cursor == nullptr) return {};
  TDataDirectory& database = table->Cursor->Directory();
  return query.Database().Session().IsServerSession() ? database.GetDatabaseName() : database.Directory();
}

}  // namespace

void TDataQuery::VerifyOrderBy() {
  VerifyOrderItems(*this, OrderByItems, "ORDER BY");
}

void TDataQuery::VerifyGroupBy() {
  VerifyOrderItems(*this, GroupByItems, "GROUP BY");
}

// BLOB columns are refused because rows are told apart by their record hash, which leaves BLOBs
// out: two rows that differ only in a BLOB would pass for duplicates.
void TDataQuery::VerifyDistinct() {
  if (SelectList.size() > kMaxOrderColumns) {
    Verifier().ErrorAtToken(SelectList[kMaxOrderColumns]->Expression.get(),
                            "Maximum number of DISTINCT columns (1024) exceeded");
  }
  for (const auto& item : SelectList) {
    if (item->SourceDataType == fdBlob) Verifier().ErrorAtToken(item->Expression.get(), "Invalid DISTINCT BLOB column");
  }
}

// Looks for an index of the driver table that already gives the ORDER BY order. It describes the
// wanted key in the table's own field numbers and takes the first index that matches.
// VerifyOrderBy must have filled in the column numbers, and CanBeLive reads the outcome.
void TDataQuery::FindOrderByIndex() {
  OrderByIndexFound = false;
  OrderByIndexNumber = 0;
  OrderByOnExpression = false;
  if (OrderByItems.empty() || SourceTables.empty()) return;
  TIndexDescriptor key;
  key.CaseInsensitive = OrderByNoCase ? 1 : 0;
  const size_t count = std::min(OrderByItems.size(), kMaxIndexKeyFields);
  for (size_t i = 0; i < count; ++i) {
    const TOrderByField& item = *OrderByItems[i];
    const TResultField& field = *SelectList[item.ColumnNumber - 1];
    // Only a plain column of the driver table can be part of one of its index keys. The first item
    // that is anything else ends the search, and OrderByOnExpression then keeps the result from
    // being live.
    if (field.ExpressionFlag || field.AggregateKind != akNone || field.FieldNumber <= 0 ||
        field.SourceTable != FirstSourceTable()) {
      OrderByOnExpression = true;
      return;
    }
    // The table's field number, not the select list position: with ORDER BY 1 DESC and table field
    // 3 selected first, the key becomes field 3 with Descending 1.
    key.FieldNumbers[i] = static_cast<uint16_t>(field.FieldNumber);
    key.Descending[i] = item.Descending ? 1 : 0;
  }
  key.FieldCount = static_cast<uint8_t>(count);
  key.DescendingOption = DescendingOptionOf(key);
  // The rows of a set operation come from several queries, so an index of one table cannot order
  // them. The test stands after the loop so that OrderByOnExpression is still worked out.
  if (!SetOperands.empty()) return;
  TDataCursor& cursor = *FirstSourceTable()->Cursor;
  // Number 0 is the primary key and the secondary indexes follow from 1, hence the inclusive
  // bound. The text index slot is left out.
  for (int32_t n = 0; n <= cursor.GetIndexCount() && n < kTextIndexSlot; ++n) {
    const TIndexDescriptor& index = cursor.GetIndexDef(n);
    // Slots without a key, and removed indexes, still have a definition but cannot order anything.
    if (index.KeySize == 0 || index.Removed != 0) continue;
    if (!cursor.IndexMatchesFields(key, index, !ImplicitOrderBy, true)) continue;
    OrderByIndexFound = true;
    OrderByIndexNumber = static_cast<uint8_t>(n);
    return;
  }
}

// A live result is the driver cursor itself, shown through other column definitions, so whatever
// needs rows merged, dropped or computed across rows rules it out. FindOrderByIndex must run
// first, as its findings are read here.
bool TDataQuery::CanBeLive() const {
  if (!RequestLive || !TargetTableName.empty() || Distinct || JoinsPresent || SourceTables.size() != 1) {
    return false;
  }
  // A negative TopCount means no TOP; TOP 0 is a limit like any other and also forces a canned
  // result.
  if (Grouped || HasHaving || ComputedBlobColumn || TopCount >= 0) return false;
  // A canned table is keyed to the ORDER BY, whereas a live one can only follow an index that
  // exists.
  if (HasOrderBy && (!OrderByIndexFound || OrderByOnExpression)) return false;
  if (!SetOperands.empty() || !SubQueries.empty()) return false;
  // The driver cursor shows at most 1023 definitions; a longer list is canned, which holds 1024.
  if (SelectList.size() > kMaxResultFields - 1) return false;
  return NestedRoleAllowsLive();
}

// Tells whether the single selected aggregate can be had without reading every row: COUNT(*), or
// MIN or MAX of a plain column with a matching index. It judges the select list and the tables
// only, not filters or grouping. IndexAggregateNumber is set for MIN and MAX alone; COUNT(*)
// leaves it as it was.
bool TDataQuery::AggregateFromIndex() {
  if (!SubQueries.empty() || SourceTables.size() != 1 || SelectList.size() != 1) return false;
  const TResultField& item = *SelectList.front();
  // COUNT of a named column does not pass here and is turned down by the next test, since nulls
  // make its answer differ from the number of rows.
  if (item.AggregateKind == akCount && item.Expression != nullptr && item.Expression->GetArg(0) != nullptr &&
      item.Expression->GetArg(0)->ColumnName == "*") {
    return true;
  }
  if ((item.AggregateKind != akMin && item.AggregateKind != akMax) || item.ExpressionFlag || item.FieldNumber <= 0) {
    return false;
  }
  // The index must compare as MIN and MAX do: a case-insensitive index of a text gives another order.
  const uint16_t field = static_cast<uint16_t>(item.FieldNumber);
  const int32_t index = FirstSourceTable()->Cursor->FindMatchingIndex(1, &field, false, true, false);
  if (index < 0) return false;
  IndexAggregateNumber = static_cast<uint8_t>(index);
  return true;
}

// Makes the driver cursor show the select list in place of the table's own columns, building one
// definition per item and handing them over together at the end.
void TDataQuery::SetLiveResultFields() {
  TSourceTable& driver = *FirstSourceTable();
  TDataCursor& cursor = *driver.Cursor;
  // Checked before any definition is copied: the cursor takes at most 1023 of them.
  if (SelectList.size() > kMaxResultFields - 1) {
    Verifier().ErrorAtToken(SelectList[kMaxResultFields - 1]->Expression.get(),
                            "Maximum number of columns (1023) exceeded for a live result");
  }
  std::vector<TFieldDescriptor> fields;
  fields.reserve(SelectList.size());
  for (const auto& owned : SelectList) {
    const TResultField& item = *owned;
    TFieldDescriptor field;
    if (item.ExpressionFlag) {
      SetResultType(field, item);
      field.Computed = 1;
      // The cursor gets a copy of the expression, so the query's own tree stays with the query.
      // The returned id ties the column to that copy.
      field.ExpressionId = cursor.AddComputedExpression(CopyExpression(item.Expression.get()));
      field.FieldNumber = static_cast<uint16_t>(item.ResultFieldNumber);
    } else {
      const TFieldDescriptor* source =
          item.FieldNumber > 0 ? cursor.GetTableFieldDef(item.FieldNumber) : cursor.GetPhysicalFieldDef(0xFFFF);
      // The table's defaults, limits and required mark come along and stay, unlike in
      // CreateResultTable, which clears them.
      field = *source;
      field.Origin = OriginOf(item);
      field.SourceFieldNumber = static_cast<uint16_t>(item.FieldNumber);
      field.DatabaseName = OriginDatabaseOf(*this, item);
      // An item without a table field number keeps the number that its physical definition
      // carries.
      if (item.FieldNumber > 0) field.FieldNumber = static_cast<uint16_t>(item.ResultFieldNumber);
    }
    field.Name = item.ResultName;
    fields.push_back(std::move(field));
  }
  // Filters and computed columns keep naming the table's fields by their numbers.
  cursor.SetTableNumberedColumns(true);
  cursor.SetResultFieldDefs(fields);
}

// Compares database and table names without regard to case, not cursors, so a second cursor on the
// same table counts as well. Only this query's own sources are searched, not those of nested
// queries.
bool TDataQuery::ReadsTable(const TSourceTable& table) const {
  for (const auto& source : SourceTables) {
    if (source->Cursor == nullptr || table.Cursor == nullptr) continue;
    if (SameText(source->Cursor->GetDatabaseName(), table.Cursor->GetDatabaseName()) &&
        SameText(source->Cursor->TableName(), table.Cursor->TableName())) {
      return true;
    }
  }
  return false;
}

void TDataQuery::ResolveNamedTable(TNamedTable& table, const std::string& name) const {
  table.Resolve(name);
  // A server user reaches only the databases the server names; a path would leave them.
  if (table.HasFolder() && Database().Session().IsServerSession()) {
    RaiseExecutionError("A table name with a path is not allowed: " + name);
  }
}

// Needs a resolved table, since Temporary decides which failure is reported: the private directory
// or the named database.
void TDataQuery::AttachNamedTable(TNamedTable& table, const std::string& name) const {
  if (table.Attach(Database())) return;
  RaiseExecutionError(table.Temporary ? std::string("The private directory cannot be opened")
                                      : "The database of " + name + " cannot be opened");
}

// Prepares the table the statement writes to: releases the last one, resolves and attaches the new
// one, checks rights, and only then sets TargetDatabase and TargetCursor, which CreateResultTable
// needs.
void TDataQuery::OpenTarget() {
  const std::string& name = TargetTableName;
  ReleaseTarget();
  ResolveNamedTable(Target, name);
  AttachNamedTable(Target, name);
  TDataDirectory& database = *Target.Database;
  if (name.empty()) {
    Target.Cursor->SetDisplayTableName("query (" + Target.TableName + ")");
  } else if (StatementKind == skSelect) {
    // SELECT INTO makes the table and, when one of the name exists, replaces it.
    TDataSession& session = Database().Session();
    // Replacing a table is a drop and a create, so an existing name asks for both rights and a new
    // name for the create right alone.
    session.CheckRight(database, static_cast<uint8_t>(StatementKindRight(skCreateTable)));
    if (database.TableExists(Target.TableName, false, false)) {
      session.CheckRight(database, static_cast<uint8_t>(StatementKindRight(skDropTable)));
    }
  } else {
    CheckRights(database);
  }
  TargetDatabase = &database;
  TargetCursor = Target.Cursor;
  if (StatementKind == skSelect && !name.empty()) {
    // The queries nested in this one read their tables before the target is made anew.
    std::vector<const TDataQuery*> pending{this};
    while (!pending.empty()) {
      const TDataQuery* query = pending.back();
      pending.pop_back();
      for (const auto& source : query->SourceTables) {
        // The same table means the same directory object and the same name, whatever its case.
        if (source->Cursor != nullptr && &source->Cursor->Directory() == TargetDatabase &&
            SameText(source->Cursor->TableName(), TargetCursor->TableName())) {
          Verifier().ErrorAtPosition(source->Line, source->Column,
                                     "The table " + source->TableName +
                                         " cannot be both the target of INTO and a source of the query");
        }
      }
      for (const auto& nested : query->SubQueries) pending.push_back(nested.get());
      for (const auto& nested : query->SetOperands) pending.push_back(nested.get());
    }
  }
}

// Builds the canned result table. Columns go in as select list, hidden helpers, then the INTERSECT
// mark; keys as the primary in slot 0 and a GROUP BY or DISTINCT index in slot 1. ORDER BY and
// GROUP BY positions must be verified and OpenTarget must have run.
void TDataQuery::CreateResultTable() {
  std::vector<TFieldDescriptor> fields;
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  int32_t secondary = 0;
  int32_t blobBlockSize = BlobBlockSize;
  if (SelectIdentity) {
    TFieldDescriptor field;
    field.FieldNumber = 1;
    field.Name = "Identity";
    field.DataType = fdInteger;
    CalcPhysicalFieldSize(field);
    fields.push_back(field);
    indexes[0] = DefaultPrimaryIndex();
  } else {
    size_t helpers = 0;
    if (HasAvg || HasStdDev) {
      for (const auto& item : SelectList) {
        // AVG needs a count beside its column, STDDEV a count and a sum. With one STDDEV, 1022
        // selected columns make 1024 and pass, while 1023 make 1025 and fail.
        helpers += item->AggregateKind == akAvg ? 1 : item->AggregateKind == akStdDev ? 2 : 0;
      }
    }
    if (SelectList.size() + helpers > kMaxResultFields) {
      Verifier().ErrorAtToken(SelectList.back()->Expression.get(), "Maximum number of columns (1024) exceeded");
    }
    for (const auto& owned : SelectList) {
      const TResultField& item = *owned;
      const auto* table = static_cast<const TSourceTable*>(item.SourceTable);
      if (table != nullptr && table->Cursor != nullptr) {
        // The result takes the largest block size among the query's own setting and its source
        // tables.
        blobBlockSize = std::max(blobBlockSize, table->Cursor->GetBlobBlockSize());
      }
      TFieldDescriptor field;
      if (!item.ExpressionFlag && item.AggregateKind == akNone && table != nullptr) {
        field = item.FieldNumber > 0 ? *table->Cursor->GetTableFieldDef(item.FieldNumber)
                                     : *table->Cursor->GetPhysicalFieldDef(0xFFFF);
        // A negative number marks an item that is no stored field; its column becomes a plain
        // integer, and the physical size is worked out again for the changed type.
        if (item.FieldNumber < 0) {
          field.DataType = fdInteger;
          field.SubType = fsNone;
          CalcPhysicalFieldSize(field);
        }
      } else {
        SetResultType(field, item);
      }
      field.FieldNumber = static_cast<uint16_t>(item.ResultFieldNumber);
      field.Name = item.ResultName;
      ClearAttributes(field);
      field.Hidden = item.NestedAggregate ? 1 : 0;
      if (!item.ExpressionFlag) {
        field.Origin = OriginOf(item);
        field.DatabaseName = OriginDatabaseOf(*this, item);
      } else {
        field.Origin.clear();
        field.DatabaseName.clear();
      }
      field.SourceFieldNumber = 0;
      // The offset copied from the source belongs to that table's row layout and means nothing in
      // this one.
      field.RecordOffset = 0;
      fields.push_back(std::move(field));
    }
    // Helper columns of AVG and STDDEV, hidden, after the select list.
    for (const auto& item : SelectList) {
      const auto add = [&](const std::string& prefix, TFieldDataType type) {
        TFieldDescriptor field;
        // The number is the field's place in the whole list and also ends its name, which keeps
        // helper names apart: after three selected columns, an AVG adds Sys__Avg__Count4.
        field.FieldNumber = static_cast<uint16_t>(fields.size() + 1);
        field.Name = prefix + std::to_string(field.FieldNumber);
        field.DataType = type;
        field.Hidden = 1;
        CalcPhysicalFieldSize(field);
        fields.push_back(std::move(field));
      };
      if (item->AggregateKind == akAvg) add("Sys__Avg__Count", fdInteger);
      if (item->AggregateKind == akStdDev) {
        add("Sys__StdDev__Count", fdInteger);
        add("Sys__StdDev__Sum", fdFloat);
      }
    }
    // One mark for every INTERSECT operand, which sets it on the rows it matches.
    if (std::any_of(SetOperands.begin(), SetOperands.end(), [](const auto& operand) {
          return operand->SetOperation == soIntersect || operand->SetOperation == soIntersectAll;
        })) {
      TFieldDescriptor mark;
      mark.FieldNumber = static_cast<uint16_t>(fields.size() + 1);
      mark.Name = "Sys__Intersect__Mark" + std::to_string(mark.FieldNumber);
      mark.DataType = fdBoolean;
      // TVisibleRowSet skips hidden fields, so setting the mark does not change which rows count
      // as equal.
      mark.Hidden = 1;
      CalcPhysicalFieldSize(mark);
      fields.push_back(std::move(mark));
    }
    TIndexDescriptor& primary = indexes[0];
    primary.Unique = 1;
    primary.Compression = icFull;
    size_t keys = 0;
    if (!OrderByItems.empty()) {
      primary.CaseInsensitive = OrderByNoCase ? 1 : 0;
      for (const auto& item : OrderByItems) {
        // One key slot stays free for the record id added below.
        if (keys == kMaxIndexKeyFields - 1) break;
        primary.FieldNumbers[keys] = item->ColumnNumber;
        primary.Descending[keys] = item->Descending ? 1 : 0;
        ++keys;
      }
      primary.FieldCount = static_cast<uint8_t>(keys);
      // Must come before the record id joins the key: that field is not descending, so counting it
      // would turn the option off for every descending ORDER BY.
      primary.DescendingOption = DescendingOptionOf(primary);
    } else if (TSourceTable* driver = FirstSourceTable(); driver != nullptr) {
      // Without an ORDER BY the result follows the driver's primary key as far as its fields are
      // selected. A key field that is not selected is passed over: key fields 3 and 5 with only
      // field 5 selected, as column 1, give a key on column 1.
      const TIndexDescriptor& driverKey = driver->Cursor->GetIndexDef(0);
      for (int32_t k = 0; k < driverKey.KeyFieldCount() && keys < kMaxIndexKeyFields - 1; ++k) {
        for (const auto& item : SelectList) {
          if (keys == kMaxIndexKeyFields - 1) break;
          if (item->SourceTable == driver && !item->ExpressionFlag && item->AggregateKind == akNone &&
              item->FieldNumber == driverKey.FieldNumbers[static_cast<size_t>(k)] && item->ResultDataType != fdBlob) {
            primary.FieldNumbers[keys] = static_cast<uint16_t>(item->ResultFieldNumber);
            primary.Descending[keys] = driverKey.Descending[static_cast<size_t>(k)];
            ++keys;
          }
        }
      }
    }
    // The record id makes every key distinct, so rows with equal order values all fit in a unique
    // index. With no other key field it is the whole key.
    primary.FieldNumbers[keys] = kRecordIdKeyField;
    primary.FieldCount = static_cast<uint8_t>(keys + 1);
    if (Grouped && !AggregatesOnly) {
      TIndexDescriptor& group = indexes[1];
      group.Name = "GroupBy";
      group.Compression = icFull;
      size_t count = 0;
      for (const auto& item : GroupByItems) {
        if (count == kMaxIndexKeyFields - 1) break;
        group.FieldNumbers[count++] = item->ColumnNumber;
      }
      group.FieldCount = static_cast<uint8_t>(count);
      secondary = 1;
      // With no ORDER BY the rows are kept in group order: the group key replaces the driver's key
      // chosen above, again with the record id last, so two GROUP BY columns make a key of three
      // fields.
      if (OrderByItems.empty()) {
        primary = group;
        primary.Unique = 1;
        primary.FieldNumbers[count] = kRecordIdKeyField;
        primary.FieldCount = static_cast<uint8_t>(count + 1);
      }
    } else if (Distinct) {
      TIndexDescriptor& distinct = indexes[1];
      distinct.Name = "Distinct";
      distinct.Compression = icDuplicateByte;
      // One hash field stands for the whole row, so the key stays the same length however many
      // columns are selected.
      distinct.FieldNumbers[0] = kRecordHashKeyField;
      distinct.FieldCount = 1;
      secondary = 1;
    }
  }
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  TargetCursor->SetExclusive(true);
  TargetCursor->SetTempTable(TargetTableName.empty());
  TargetCursor->SetResultCursor(true);
  TargetCursor->SetNoTriggers(true);
  TDataSession& session = Database().Session();
  // Only a password the session lacks is added, and only while the table is made; removing one it
  // already had would take it from the session's other work.
  const bool addPassword = Encrypted && !Password.empty() && !session.HasPassword(Password);
  if (addPassword) session.AddPassword(Password);
  try {
    const int32_t pageSize = TargetCursor->DefaultIndexPageSize(fields, secondary, indexes);
    TargetCursor->CreateTable(LocaleId, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description,
                              pageSize, blobBlockSize, 0, nullptr, {}, {}, true, fields, secondary, indexes, true);
  } catch (...) {
    // The borrowed password is taken back on failure as well, before the error goes on to the
    // caller.
    if (addPassword) session.RemovePassword(Password);
    throw;
  }
  if (addPassword) session.RemovePassword(Password);
  // Set only after the table exists, so a failed creation does not put the new cursor here.
  ResultCursor = TargetCursor;
}

}  // namespace vaskor
