// Preparation of a parsed query: the dispatch by statement kind, the steps of a SELECT, the opening of
// its source tables, the binding of column names and the select list with its result names.
// Invariant: preparation reads no row; every check that concerns the text raises 11949 through the
// statement's verifier at the offending token before execution can start.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/fielddesc.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {
namespace {

// The limit is checked after star items are expanded and hidden aggregate items are appended, so
// both count towards it. The error message spells out the same number and must change together
// with it.
constexpr size_t kMaxSelectColumns = 1024;
// Applies to names given with AS and to names that receive a clash suffix; both lose characters
// from the front, so the distinguishing tail survives.
constexpr size_t kResultNameLength = 60;
constexpr uint16_t kMaxStringResult = 513;
constexpr uint16_t kMaxBytesResult = 512;

std::string LastCharacters(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// The trailing space belongs to the prefix, because MakeResultName appends the base name directly:
// "Sum Of " and "Price" give "Sum Of Price". An unlisted kind adds nothing.
const char* AggregatePrefix(uint8_t kind) {
  switch (kind) {
    case akSum:
      return "Sum Of ";
    case akRunSum:
      return "Running Sum Of ";
    case akMin:
      return "Min Of ";
    case akMax:
      return "Max Of ";
    case akAvg:
      return "Average Of ";
    case akStdDev:
      return "StdDev Of ";
    case akCount:
      return "Count Of ";
    case akList:
      return "List Of ";
    default:
      return "";
  }
}

// Copies the type only. The field number and source table stay as they are, so callers that need a
// bound column set those themselves.
void CopyColumnType(TExpToken& column, const TFieldDescriptor& field) {
  column.DataType = field.DataType;
  column.SubType = field.SubType;
  column.SetSize(field.PhysicalSize);
  column.Scale = field.PhysicalDecimals;
}

}  // namespace

// ---- Source tables

TSourceTable::~TSourceTable() {
  // Where OpenSourceTables or OpenIdentityTables filled these pointers, they are plain copies of
  // the ones in Named, which does the freeing. They are cleared first so that neither outlives the
  // cursor that Named destroys.
  Cursor = nullptr;
  Database = nullptr;
  Named.Release();
}

// Zero means not found, and a table without a cursor answers the same way, so lookups made before
// opening fail quietly. A result can also be negative, which ResolveSourceColumn maps to a
// physical field, so callers compare with zero and not with "greater than zero".
int32_t TSourceTable::FieldNumberByName(const std::string& name) const {
  return Cursor != nullptr ? Cursor->GetFieldNumberByName(name) : 0;
}

// Field numbers start at 1, which leaves 0 free to say that no visible field exists; the name is
// then emptied as well. The cursor must already be there, as it is not checked.
int32_t TSourceTable::FirstField(std::string& name) const {
  for (int32_t n = 1; n <= Cursor->FieldCount(); ++n) {
    const TFieldDescriptor* field = Cursor->GetTableFieldDef(n);
    if (field == nullptr || field->Hidden != 0) continue;
    name = field->Name;
    return n;
  }
  name.clear();
  return 0;
}

// Needs the cursor, since the record size comes from it. Calling it again zeroes the buffer, and a
// size change may move it, so pointers into Record must not be kept across calls.
void TSourceTable::AllocRecordBuffer() {
  Record.assign(Cursor->RecordSize(), 0);
}

std::string_view TSourceTable::ExpTableName() const {
  return Cursor->TableName();
}

bool TSourceTable::ExpTextSearch(const TExpToken& column, std::string_view words) {
  return Cursor->ExpTextSearch(column, words);
}

int32_t TSourceTable::ExpTextOccurs(const TExpToken& column, std::string_view words) {
  return Cursor->ExpTextOccurs(column, words);
}

int32_t TSourceTable::ExpLastAutoIncValue() {
  if (Cursor == nullptr || !Cursor->Active()) {
    Query->RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
  }
  return Cursor->ExpLastAutoIncValue();
}

// Rewrites the call token in place, so the parent's link to it stays valid and the surrounding
// expression needs no repair. The arguments are freed before the list is cleared because the list
// holds plain pointers. A null SourceTable sets the token apart from a column bound to a source
// table; FieldNo now counts result columns.
void BindCallToResultField(TExpToken& call, const TResultField& item) {
  for (TExpToken*& argument : call.Args) FreeExpression(argument);
  call.Args.clear();
  call.TokenClass = tcColumn;
  call.Code = ecNone;
  call.ValueSource = nullptr;
  call.SourceTable = nullptr;
  call.ColumnName = item.ResultName;
  call.FieldNo = item.ResultFieldNumber;
  call.DataType = item.ResultDataType;
  call.SubType = item.ResultSubType;
  call.SetSize(item.ResultSize);
  call.Scale = item.ResultScale;
}

// ---- Dispatch

void TDataQuery::Prepare() {
  // Nested queries go first because the outer query's checks read what their preparation leaves
  // behind: ResolveConditionColumn looks at a sub-select's LiveResult and at the type and number
  // of its first result field.
  for (const auto& query : SubQueries) query->Prepare();
  for (const auto& query : SetOperands) query->Prepare();
  switch (StatementKind) {
    case skSelect:
      PrepareSelect();
      return;
    case skInsert:
      PrepareInsert();
      return;
    case skUpdate:
      PrepareUpdate();
      return;
    case skDelete:
      PrepareDelete();
      return;
    default:
      break;
  }
  // Both range tests rely on the order of the statement kinds in their enumeration. A kind
  // inserted between the two ends is routed here without further changes.
  if (StatementKind >= skCreateTable && StatementKind <= skDropIndex) {
    PrepareTableStatement();
    return;
  }
  // Nothing to prepare for these kinds; returning here keeps them from the error below.
  if (StatementKind >= skStartTransaction && StatementKind <= skRestore) return;
  RaiseExecutionError("Preparation of " + std::string(StatementKindName(StatementKind)) +
                      " statements is not available");
}

void TDataQuery::PrepareSelect() {
  // An identity select reads no source table, so it skips opening, verification and planning and
  // only needs somewhere to put its result.
  if (SelectIdentity) {
    OpenTarget();
    CreateResultTable();
    return;
  }
  if (Distinct && HasGroupBy) Distinct = false;
  JoinsPresent = SourceTables.size() > 1;
  // The tables must be open before the select list is verified, as star expansion and column types
  // come from the field definitions of their cursors.
  OpenSourceTables();
  VerifySelectList();
  if (!HasGroupBy) {
    if (HasHaving) {
      Verifier().ErrorAtToken(Having.get(), "A GROUP BY clause must exist in order to use the HAVING clause");
    }
    // Evaluated only without GROUP BY. Something like SELECT COUNT(*) FROM t then counts as
    // grouped through AggregatesOnly, although it has no grouping columns to verify later.
    AggregatesOnly = IsAggregateOnly();
    IndexAggregate = AggregatesOnly && AggregateFromIndex();
  }
  Grouped = HasGroupBy || AggregatesOnly;
  if (HasOrderBy) VerifyOrderBy();
  FindOrderByIndex();
  // A live result hands out the driver table's own cursor in place of a filled result table, so
  // this branch returns before the join, grouping and result table steps.
  if (CanBeLive()) {
    LiveResult = true;
    if (HasWhere) {
      VerifyWhere(true);
      DistributeWhere();
    }
    TSourceTable& driver = *FirstSourceTable();
    const bool nested = Context != qcRoot || SetOperation != soNone;
    if (!nested) {
      // Done for the outermost query only: a sub-query or an operand of a set operation is read by
      // the query around it and is not itself the statement's result.
      driver.Cursor->SetResultCursor(true);
      driver.Cursor->Table()->IncOpenCount();
    }
    SetLiveResultFields();
    // The query that holds a nested one reads its rows through the driver's buffer, which holds a
    // record with the select list's computed fields.
    if (nested) driver.AllocRecordBuffer();
    ResultIndex = OrderByIndexFound ? OrderByIndexNumber : 0;
    // Overrides the line above: a sub-query or set operand is read in physical order even if an
    // index for its ORDER BY was found. Other nested contexts keep that index.
    if (Context == qcSubQuery || SetOperation != soNone) ResultIndex = kPhysicalOrder;
    driver.Cursor->SetIndexNumber(ResultIndex);
    // The same cursor, not a second one. It remains tied to the driver table, so its lifetime ends
    // with that table's.
    ResultCursor = driver.Cursor;
    OpenIdentityTables();
    return;
  }
  LiveResult = false;
  AllocateSourceBuffers();
  if (JoinsPresent) {
    ChainCartesianJoins();
    AddJoinClauses();
    ResolveRightOuterJoins();
  }
  // This must stay below the live branch, which has already used the index found for ORDER BY.
  // From here on the index survives only if TopCount is zero or more.
  if (TopCount < 0) {
    OrderByIndexFound = false;
    OrderByIndexNumber = 0;
  }
  if (HasWhere) {
    VerifyWhere(true);
    DistributeWhere();
  }
  if (HasHaving) {
    VerifyHaving(1);
    BindHavingAggregates();
    VerifyHaving(2);
  }
  SortSourceTables();
  NumberSourceTables();
  if (JoinsPresent) ValidateJoins();
  // The two branches cannot compete over a GROUP BY query, since Distinct was cleared for it at
  // the start. A select of aggregates alone has no GROUP BY list, so it skips the first branch and
  // may still enter the second.
  if (Grouped && !AggregatesOnly) {
    VerifyGroupBy();
  } else if (Distinct) {
    VerifyDistinct();
  }
  if (ScanCondition != nullptr) VerifyScanCondition(true);
  if (JoinsPresent) {
    VerifyJoinConditions(true);
    DistributeJoinConditions();
    // A second round, made once the join conditions have been verified and distributed. It tests
    // the tree and not HasWhere, so it is skipped when no WHERE condition is left.
    if (Where != nullptr) DistributeWhere();
    ConnectJoinedTables();
    OpenReadTablesFirst();
  }
  OpenTarget();
  CreateResultTable();
  OpenIdentityTables();
}

// ---- Source tables of the query

void TDataQuery::OpenSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) {
    TSourceTable& table = *SourceTables[i];
    // Set ahead of the test for an existing cursor, so tables that are already open are numbered
    // too. Positions start at 1.
    table.JoinOrder = static_cast<int32_t>(i + 1);
    if (table.Cursor != nullptr) continue;
    ResolveNamedTable(table.Named, table.TableName);
    AttachNamedTable(table.Named, table.TableName);
    // Copies for quick access; Named keeps the database use and the cursor and gives both back on
    // release.
    table.Cursor = table.Named.Cursor;
    table.Database = table.Named.Database;
    // A server user reads a table only with the read right on its database.
    if (Database().Session().IsServerSession()) Database().Session().CheckRight(*table.Database, 0);
    table.Cursor->SetSourceCursor(true);
    // An INSERT only appends to its table.
    table.Cursor->SetSourceInIndexOrder(StatementKind == skInsert);
    // Only a query that asked for a live result may write through the source cursor, because that
    // cursor can become the result itself.
    table.Cursor->SetReadOnly(!RequestLive);
    table.Cursor->SetExclusive(table.Exclusive);
    table.Cursor->OpenCursor();
    // The first table decides the locale unless the statement gave one; tables after it have no
    // say.
    if (i == 0 && !LocaleGiven) LocaleId = table.Cursor->GetLocaleID();
  }
}

// Repeated references to one table share a single entry. The returned pointer stays valid while
// the list grows, because the vector moves only the owning pointers and not the tables. An entry
// added after OpenIdentityTables has run has no cursor, and RefreshIdentityTables raises an error
// for it.
TSourceTable* TDataQuery::AddIdentityTable(const std::string& name) {
  for (const auto& table : IdentityTables) {
    if (SameText(table->TableName, name)) return table.get();
  }
  auto table = std::make_unique<TSourceTable>(this, static_cast<int32_t>(IdentityTables.size() + 1));
  table->TableName = name;
  table->CorrelationName = name;
  IdentityTables.push_back(std::move(table));
  return IdentityTables.back().get();
}

void TDataQuery::OpenIdentityTables() {
  for (const auto& table : IdentityTables) {
    if (table->Cursor != nullptr) continue;
    // The name is a table of the statement's own database, whatever it holds.
    table->Named.TableName = table->TableName;
    AttachNamedTable(table->Named, table->TableName);
    table->Cursor = table->Named.Cursor;
    table->Database = table->Named.Database;
    table->Cursor->SetReadOnly(true);
    table->Cursor->OpenCursor();
  }
}

void TDataQuery::RefreshIdentityTables() {
  for (const auto& table : IdentityTables) {
    if (table->Cursor == nullptr || !table->Cursor->Active()) {
      RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    }
    table->Cursor->Refresh();
  }
}

void TDataQuery::AllocateSourceBuffers() {
  for (const auto& table : SourceTables) table->AllocRecordBuffer();
}

// A star, or an empty name where allowed, yields a table with field number 0, so callers that need
// a real column must test the number as well as the pointer. With a qualifier, the search goes on
// past a matching table that lacks the field. Without one, the first table in list order that has
// the field wins.
TSourceTable* TDataQuery::FindSourceTable(const std::string& qualifier, const std::string& name,
                                          int32_t& fieldNumber, bool allowEmpty) const {
  fieldNumber = 0;
  if (!qualifier.empty()) {
    for (const auto& table : SourceTables) {
      if (!SameText(table->CorrelationName, qualifier)) continue;
      if (name == "*" || (name.empty() && allowEmpty)) return table.get();
      const int32_t number = table->FieldNumberByName(name);
      if (number != 0) {
        fieldNumber = number;
        return table.get();
      }
    }
    return nullptr;
  }
  if (name == "*" || (name.empty() && allowEmpty)) return FirstSourceTable();
  for (const auto& table : SourceTables) {
    const int32_t number = table->FieldNumberByName(name);
    if (number != 0) {
      fieldNumber = number;
      return table.get();
    }
  }
  return nullptr;
}

TSourceTable* TDataQuery::FindSourceTableByName(const std::string& correlationName) const {
  if (correlationName.empty()) return FirstSourceTable();
  for (const auto& table : SourceTables) {
    if (SameText(table->CorrelationName, correlationName)) return table.get();
  }
  return nullptr;
}

// With a qualifier only the source column name is compared; without one the result name counts
// too. For SUM(Price) AS Total, the plain name Total matches whatever includeAggregates says,
// while Price matches only when it is true. The first match wins, and number is 0 when there is
// none.
TResultField* TDataQuery::FindResultField(bool includeAggregates, const std::string& name, int16_t& number,
                                          const std::string& qualifier) const {
  number = 0;
  for (const auto& item : SelectList) {
    const bool aggregate = item->AggregateKind != akNone;
    bool match;
    if (!qualifier.empty()) {
      match = SameText(item->TableQualifier, qualifier) && SameText(item->ColumnName, name) &&
              (!aggregate || includeAggregates);
    } else {
      match = (SameText(item->ColumnName, name) && (!aggregate || includeAggregates)) ||
              SameText(item->ResultName, name);
    }
    if (match) {
      number = item->ResultFieldNumber;
      return item.get();
    }
  }
  return nullptr;
}

TResultField* TDataQuery::FindResultFieldByExpression(const TExpToken* tree) const {
  for (const auto& item : SelectList) {
    if (ExpressionsEqual(item->Expression.get(), tree)) return item.get();
  }
  return nullptr;
}

// ---- Column resolvers

bool TDataQuery::ResolveSourceColumn(void* object, TExpToken* column) {
  // A token that carries its own query is resolved there and not in the query being verified,
  // which lets one tree hold columns of several queries.
  auto* query = column->SubQuery != nullptr ? static_cast<TDataQuery*>(column->SubQuery)
                                            : static_cast<TDataQuery*>(object);
  int32_t number = 0;
  TSourceTable* table = query->FindSourceTable(column->TableQualifier, column->ColumnName, number, false);
  if (table == nullptr || number == 0) return false;
  // Positive numbers are ordinary fields. Negative ones exist only as physical fields: -1 asks for
  // 0xFFFF, any other for 0xFFFE.
  const TFieldDescriptor* field = number > 0
                                      ? table->Cursor->GetTableFieldDef(number)
                                      : table->Cursor->GetPhysicalFieldDef(number == -1 ? 0xFFFF : 0xFFFE);
  if (field == nullptr) return false;
  column->SourceTable = static_cast<TExpSourceTable*>(table);
  column->FieldNo = static_cast<int16_t>(number);
  // An unqualified name leaves here qualified, so a later lookup by name goes to the same table
  // even if another table has a field of that name.
  column->TableQualifier = table->CorrelationName;
  CopyColumnType(*column, *field);
  return true;
}

bool TDataQuery::ResolveConditionColumn(void* object, TExpToken* column) {
  auto* verified = static_cast<TDataQuery*>(object);
  auto* own = column->SubQuery != nullptr ? static_cast<TDataQuery*>(column->SubQuery) : verified;
  const bool inSubQuery = own != verified && own->Context == qcSubQuery;
  // A live sub-select has no result table of its own, so its column is bound to the source table.
  // One with a result table falls through and is bound to the first result column below.
  if (!inSubQuery || own->LiveResult) {
    // The sub-select of x IN (SELECT c ...) stands for c.
    if (inSubQuery && !own->SelectList.empty()) column->ColumnName = own->SelectList.front()->ColumnName;
    return ResolveSourceColumn(object, column);
  }
  if (own->SelectList.empty()) return false;
  const TResultField& item = *own->SelectList.front();
  column->SourceTable = nullptr;
  column->TableQualifier = item.TableQualifier;
  column->FieldNo = item.ResultFieldNumber;
  column->ColumnName = item.ResultName;
  column->DataType = item.ResultDataType;
  column->SubType = item.ResultSubType;
  column->SetSize(item.ResultSize);
  column->Scale = item.ResultScale;
  return true;
}

// A column outside every aggregate is left untouched, yet the answer is true, so the verifier does
// not report it as unknown.
bool TDataQuery::ResolveAggregateArgument(void* object, TExpToken* column) {
  // A column anywhere inside an aggregate's argument, as in SUM(a + b), is a source column.
  const TExpToken* node = column->Parent;
  while (node != nullptr && !IsAggregateCall(node)) node = node->Parent;
  if (node == nullptr) return true;
  return ResolveSourceColumn(object, column);
}

// FieldNo becomes a position in the result and SourceTable is cleared, so the token must be
// evaluated against a result record and not a source record.
bool TDataQuery::ResolveResultColumn(void* object, TExpToken* column) {
  auto* query = static_cast<TDataQuery*>(object);
  int16_t number = 0;
  TResultField* item = query->FindResultField(true, column->ColumnName, number, column->TableQualifier);
  if (item == nullptr) return false;
  column->FieldNo = number;
  column->TableQualifier = item->TableQualifier;
  column->SourceTable = nullptr;
  column->DataType = item->ResultDataType;
  column->SubType = item->ResultSubType;
  column->SetSize(item->ResultSize);
  column->Scale = item->ResultScale;
  return true;
}

// ---- The select list

std::string TDataQuery::SuffixResultName(const std::string& base, int number) {
  // The suffix always survives whole and the base gives way. A base of 58 characters with "_1"
  // just fits into 60; a base of 60 keeps its last 58 characters.
  const std::string suffix = "_" + std::to_string(number);
  if (base.size() + suffix.size() <= kResultNameLength) return base + suffix;
  return LastCharacters(base, kResultNameLength - suffix.size()) + suffix;
}

std::string TDataQuery::MakeResultName(const std::string& base, const std::string& asName,
                                       const TResultField& item, uint8_t kind) const {
  std::string name;
  if (!asName.empty()) {
    name = LastCharacters(asName, kResultNameLength);
  } else if (kind == akNone) {
    name = base.empty() ? "Expression" : base;
  } else if (base.empty()) {
    // LIST alone writes a small "of" here.
    name = kind == akList ? "List of Expr" : std::string(AggregatePrefix(kind)) + "Expr";
  } else {
    name = AggregatePrefix(kind) + base;
  }
  // Suffixes are added to this untouched name, so repeated clashes give Total_1 and Total_2 and
  // not Total_1_2.
  const std::string baseName = name;
  int counter = 0;
  bool clashed = true;
  // A new suffix can hit a name that was already passed, so the scan restarts after each change.
  // With earlier items named A_1 and A, a third A first becomes A_1 at the second item; the next
  // round meets the first item and makes it A_2, and a last round finds no clash. The counter only
  // grows, so the loop ends.
  while (clashed) {
    clashed = false;
    for (const auto& other : SelectList) {
      // Only items before this one are compared. Later ones get their final names in their own
      // turn and then give way to this one.
      if (other.get() == &item) break;
      if (SameText(name, "RecordID") || SameText(name, "RecordHash") || SameText(other->ResultName, name)) {
        name = SuffixResultName(baseName, ++counter);
        clashed = true;
      }
    }
    // The pseudo-column names clash even for the first item.
    if (!clashed && (SameText(name, "RecordID") || SameText(name, "RecordHash"))) {
      name = SuffixResultName(baseName, ++counter);
      clashed = true;
    }
  }
  return name;
}

void TDataQuery::VerifySelectList() {
  TExpressionVerifier& verifier = Verifier();
  // Hidden aggregate items go to the end, so they do not shift the positions of the written
  // columns. The source list is cleared because it now holds only empty pointers.
  for (auto& nested : NestedAggregates) SelectList.push_back(std::move(nested));
  NestedAggregates.clear();

  // Star items become one item per visible column.
  for (size_t position = 0; position < SelectList.size();) {
    TResultField& item = *SelectList[position];
    // COUNT(*) also carries "*" as its column name but is an aggregate, not a list of columns, so
    // it is left alone.
    if (item.ColumnName != "*" || item.AggregateKind != akNone) {
      ++position;
      continue;
    }
    if (item.Alias != nullptr) {
      verifier.ErrorAtToken(item.Alias.get(),
                            "Invalid use of column correlation name " + item.Alias->ColumnName);
    }
    std::vector<TSourceTable*> tables;
    if (!item.TableQualifier.empty()) {
      int32_t number = 0;
      TSourceTable* table = FindSourceTable(item.TableQualifier, "*", number, false);
      if (table == nullptr) verifier.ErrorExpectedKind(item.Expression.get(), nkColumn);
      tables.push_back(table);
    } else {
      for (const auto& table : SourceTables) tables.push_back(table.get());
    }
    // Saved now because the erase below destroys the item that the reference points to. Each
    // generated column takes the star's position, so errors about it point at the text the user
    // wrote.
    const int32_t line = item.Expression != nullptr ? item.Expression->Line : 0;
    const int32_t column = item.Expression != nullptr ? item.Expression->Column : 0;
    // After the erase, position stands at the following item, and each insert advances it, which
    // keeps field order. For a, *, b with fields x and y it starts at 1, x and y land at 1 and 2,
    // and it ends at 3, on b.
    SelectList.erase(SelectList.begin() + static_cast<std::ptrdiff_t>(position));
    for (TSourceTable* table : tables) {
      for (int32_t n = 1; n <= table->Cursor->FieldCount(); ++n) {
        const TFieldDescriptor* field = table->Cursor->GetTableFieldDef(n);
        if (field == nullptr || field->Hidden != 0) continue;
        auto added = std::make_unique<TResultField>(this);
        added->SourceTable = table;
        added->TableQualifier = table->CorrelationName;
        added->ColumnName = field->Name;
        added->FieldNumber = static_cast<int16_t>(n);
        added->ItemText = field->Name;
        added->SourceDataType = field->DataType;
        added->SourceSubType = field->SubType;
        added->SourceSize = field->PhysicalSize;
        added->SourceScale = field->PhysicalDecimals;
        auto* token = new TExpToken;
        token->TokenClass = tcColumn;
        // Ties the token to this query, which is where ResolveSourceColumn will look it up during
        // the type pass below and fill in its field number.
        token->SubQuery = this;
        token->TableQualifier = table->CorrelationName;
        token->ColumnName = field->Name;
        CopyColumnType(*token, *field);
        token->Line = line;
        token->Column = column;
        added->Expression.reset(token);
        SelectList.insert(SelectList.begin() + static_cast<std::ptrdiff_t>(position), std::move(added));
        ++position;
      }
    }
  }
  if (SelectList.size() > kMaxSelectColumns) {
    verifier.ErrorAtToken(SelectList[kMaxSelectColumns]->Expression.get(),
                          "Maximum number of columns (1024) exceeded");
  }

  // Types.
  BlobColumns = ComputedBlobColumn = false;
  for (const auto& owned : SelectList) {
    TResultField& item = *owned;
    TExpToken* expression = item.Expression.get();
    if (expression == nullptr) continue;
    const bool countStar = item.AggregateKind == akCount && expression->GetArg(0) != nullptr &&
                           expression->GetArg(0)->TokenClass == tcColumn &&
                           expression->GetArg(0)->ColumnName == "*";
    verifier.SetColumnResolver(this, &TDataQuery::ResolveSourceColumn);
    // NULL operands as WHERE takes them (x IS NULL, x IN (1, NULL)); an item left without a type
    // is refused below.
    verifier.Verify(expression, false, true);
    const TExpToken* source = expression;
    if (item.AggregateKind != akNone && expression->TokenClass == tcFunction &&
        expression->GetArg(0) != nullptr) {
      // The source type describes the aggregate's argument and the result type the call: COUNT
      // over a string column has a string source but the type of the count as its result.
      source = expression->GetArg(0);
    }
    // The star argument is no real column with a type, so the call itself supplies the source
    // type.
    if (countStar) source = expression;
    item.SourceDataType = source->DataType;
    item.SourceSubType = source->SubType;
    item.SourceSize = static_cast<uint16_t>(source->Size());
    item.SourceScale = source->Scale;
    item.ResultDataType = expression->DataType;
    item.ResultSubType = expression->SubType;
    item.ResultSize = static_cast<uint16_t>(expression->Size());
    item.ResultScale = expression->Scale;
    if (item.SourceDataType == fdBlob) {
      BlobColumns = true;
      if (item.ExpressionFlag) ComputedBlobColumn = true;
    }
    if (item.SourceDataType == fdString) {
      if (item.SourceSize <= 1) item.SourceSize = item.ResultSize = kMaxStringResult;
      // A longer computed text is cut to the longest string a result column holds.
      item.SourceSize = std::min(item.SourceSize, kMaxStringResult);
      // Capped only if the result itself is a string; the size of another result type must not be
      // measured against a text limit.
      if (item.ResultDataType == fdString) item.ResultSize = std::min(item.ResultSize, kMaxStringResult);
    } else if (item.SourceDataType == fdBytes || item.SourceDataType == fdVarBytes) {
      // Unlike text, byte values are never shortened: 513 bytes or more is an error, and only an
      // unknown size of 0 is replaced by the limit.
      if (item.SourceSize > kMaxBytesResult) {
        verifier.ErrorAtToken(expression,
                              "Maximum field size (512) exceeded for column expression " + item.ItemText);
      }
      if (item.SourceSize == 0) item.SourceSize = item.ResultSize = kMaxBytesResult;
    } else if (expression->DataType == fdNone) {
      verifier.ErrorAtToken(expression, "Invalid column expression");
    }
  }

  // Names and numbers.
  AggregatesPresent = ColumnsOutsideAggregates = false;
  const TResultField* firstAggregate = nullptr;
  for (size_t i = 0; i < SelectList.size(); ++i) {
    TResultField& item = *SelectList[i];
    // Read before ResultName is overwritten. An automatic name is dropped and built afresh, while
    // a name given with AS is kept as the base.
    const std::string asName = item.AutomaticName ? std::string() : item.ResultName;
    item.ResultFieldNumber = static_cast<int16_t>(i + 1);
    if (item.AggregateKind != akNone) {
      AggregatesPresent = true;
      if (firstAggregate == nullptr) firstAggregate = &item;
      if (item.ColumnName == "*" && item.AggregateKind == akCount) {
        TSourceTable* table =
            item.TableQualifier.empty() ? FirstSourceTable() : FindSourceTableByName(item.TableQualifier);
        if (table == nullptr) verifier.ErrorExpectedKind(item.Expression.get(), nkColumn);
        item.SourceTable = table;
        item.TableQualifier = table->CorrelationName;
        std::string first;
        item.FieldNumber = static_cast<int16_t>(table->FirstField(first));
        // The name is built from the star, giving "Count Of *", before the column name is replaced
        // by the first visible field. The continue then skips the general lookup, which would
        // overwrite the field number.
        item.ResultName = MakeResultName("*", asName, item, item.AggregateKind);
        item.ColumnName = first;
        continue;
      }
    } else if (!item.ExpressionFlag || item.Expression == nullptr ||
               ContainsColumnOutsideAggregate(item.Expression.get())) {
      // An expression without a column outside an aggregate, such as a constant, does not get
      // here, so SELECT COUNT(*), 1 needs no GROUP BY.
      ColumnsOutsideAggregates = true;
    }
    int32_t number = 0;
    // An expression has no single column, so it passes an empty name and receives a table with
    // field number 0.
    TSourceTable* table = FindSourceTable(
        item.TableQualifier, item.ExpressionFlag ? std::string() : item.ColumnName, number, true);
    if (table == nullptr) verifier.ErrorExpectedKind(item.Expression.get(), nkColumn);
    item.SourceTable = table;
    item.TableQualifier = table->CorrelationName;
    if (!item.ExpressionFlag) {
      item.FieldNumber = static_cast<int16_t>(number);
      item.ResultName = MakeResultName(item.ColumnName, asName, item, item.AggregateKind);
    } else {
      item.ResultName = MakeResultName(std::string(), asName, item, item.AggregateKind);
    }
  }
  // An expression over aggregates reads each of them from the hidden item that computes it.
  for (const auto& owned : SelectList) {
    // Runs after the numbering loop, because binding copies the hidden item's final name and
    // number. For SUM(a) + 1 with its hidden SUM(a) as item 2, the tree becomes result column 2
    // plus 1. The link is the identity of the expression pointer, not its text. A bound call is
    // not descended into, as its arguments are gone.
    if (!owned->AggregateExpression || owned->Expression == nullptr) continue;
    std::vector<TExpToken*> pending{owned->Expression.get()};
    while (!pending.empty()) {
      TExpToken* node = pending.back();
      pending.pop_back();
      if (node == nullptr) continue;
      if (IsAggregateCall(node)) {
        const auto hidden = std::find_if(SelectList.begin(), SelectList.end(), [&](const auto& item) {
          return item->NestedAggregate && item->Expression.get() == node->ValueSource;
        });
        if (hidden == SelectList.end()) continue;
        BindCallToResultField(*node, **hidden);
        continue;
      }
      pending.push_back(node->Left);
      pending.push_back(node->Right);
      for (TExpToken* argument : node->Args) pending.push_back(argument);
    }
  }
  if (AggregatesPresent && ColumnsOutsideAggregates && !HasGroupBy) {
    verifier.ErrorAtToken(firstAggregate->Expression.get(),
                          "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }

  // These lists hold plain pointers into SelectList, so they are rebuilt once its items are final;
  // removing an item afterwards would leave them dangling.
  PlainItems.clear();
  ExpressionItems.clear();
  for (const auto& item : SelectList) {
    (item->ExpressionFlag ? ExpressionItems : PlainItems).push_back(item.get());
  }
  VerifyNestedSelectList();
}

}  // namespace vaskor
