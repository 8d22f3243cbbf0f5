// One SQL statement, or one query block nested in it, as the parser builds it: the statement kind,
// clause flags, item lists, source tables, options, sub-queries and set operands. Invariant: the
// first syntax error raises 11949 and ends the parse; whatever was parsed until then stays in the
// query's lists and is freed with it.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/runtime/expreval.h"
#include "engine/runtime/exprevalcompiled.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exptree.h"
#include "engine/sql/execution/rowset.h"
#include "engine/sql/parsing/queryitems.h"
#include "engine/sql/parsing/sourcetable.h"
#include "engine/sql/planning/namedtable.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

class TDataCursor;
class TDataDirectory;
class TFilter;
class TExpressionParser;
struct TFieldDescriptor;
class TExpressionVerifier;
class TQueryStatement;
class TStatementBase;

enum TStatementKind : uint8_t {
  skNone = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skEmptyTable = 7,
  skOptimizeTable = 8,
  skExportTable = 9,
  skImportTable = 10,
  skVerifyTable = 11,
  skRepairTable = 12,
  skUpgradeTable = 13,
  skDropTable = 14,
  skRenameTable = 15,
  skCreateIndex = 16,
  skDropIndex = 17,
  skStartTransaction = 18,
  skRollback = 19,
  skCommit = 20,
  skBackup = 21,  // rights only; never parsed
  skRestore = 22,
};

// "SELECT" ... "RESTORE"; "UNKNOWN" for any other value.
std::string_view StatementKindName(uint8_t kind);
// The session right a statement kind needs (0 read ... 10 restore); -1 for kinds without a check.
int StatementKindRight(uint8_t kind);

// The aggregate call becomes a reference to the result column of the item that computes it: its
// arguments are freed, and its name, number and type are the item's result ones.
void BindCallToResultField(TExpToken& call, const TResultField& item);

// Where a query stands: a statement's root, the SELECT of INSERT ... SELECT, a sub-query.
enum TQueryContext : uint8_t { qcRoot = 0, qcInsertSelect = 1, qcSubQuery = 2 };

enum TSetOperation : uint8_t {
  soNone = 0,
  soUnion = 1,
  soUnionAll = 2,
  soIntersect = 3,
  soIntersectAll = 4,
  soExcept = 5,
  soExceptAll = 6,
};

// UNION, INTERSECT and EXCEPT without ALL: the result holds each row once.
inline bool IsDistinctSetOperation(uint8_t kind) {
  return kind == soUnion || kind == soIntersect || kind == soExcept;
}

// Largest values the integer clauses accept (their fields are narrower than the tokens).
inline constexpr int64_t kMaxColumnNumber = 65535;
inline constexpr int64_t kMaxCompressionLevel = 9;
// The row count of a query whose rows are not limited.
inline constexpr int32_t kUnlimitedRows = -1;

class TDataQuery : public TExpSubQuery {
 public:
  // A query of the statement `statement` is part of.
  explicit TDataQuery(TStatementBase* statement);
  // Frees the target cursor and gives back the target database.
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // Parses one statement or query block from the statement parser's current token.
  void Parse(TDataQuery* parent);
  // Preparation of the parsed statement; raises 11950 for the kinds not prepared yet.
  void Prepare();

  void AddSubQuery(std::unique_ptr<TDataQuery> query);
  void AddSetOperand(std::unique_ptr<TDataQuery> query);

  TDataDirectory& Database() const;
  TExpressionParser& Parser() const;
  TExpressionVerifier& Verifier() const;
  TSourceTable* FirstSourceTable() const;
  // Asks the session for the right the statement kind needs on the database.
  void CheckRights(TDataDirectory& database) const;
  // Raises 11950 with the message and the statement's database name.
  [[noreturn]] void RaiseExecutionError(const std::string& message) const;
  // Appends the text, wrapped at 80 columns, as one entry of the statement's plan lines.
  void WritePlanLine(std::string_view text) const;

  // CREATE TABLE, ALTER TABLE, CREATE INDEX and the maintenance statements, kinds skCreateTable to
  // skDropIndex (tablestatements.cpp). Preparation makes the target cursor and the definitions;
  // execution runs the kind's executor on it.
  void PrepareTableStatement();
  void ExecuteTableStatement();

 private:
  // The table statements' target and descriptors (engine/sql/planning/tabletarget.h), freed with the query.
  struct TTableTarget;
  struct TTableTargetRelease {
    void operator()(TTableTarget* target) const;
  };
  TTableTarget& NewTableTarget();
  TTableTarget& PreparedTableTarget() const;
  // The prepared target with its cursor in its open modes; none when IF EXISTS finds no table.
  TTableTarget* ExistingTableTarget(bool exclusive);
  void PrepareCreateTable(TTableTarget& target);
  void PrepareCreateIndex(TTableTarget& target);
  void PrepareAlterTable(TTableTarget& target);
  void PrepareAlterFields(TTableTarget& target);
  void PrepareAlterIndexes(TTableTarget& target);
  void PrepareAlterOptions(TTableTarget& target);
  void ExecuteCreateTable();
  void ExecuteCreateIndex();
  void ExecuteAlterTable();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteTransfer();
  void ExecuteRepairTable();
  void ExecuteDropTable();
  void ExecuteRenameTable();
  void ExecuteDropIndex();
  std::unique_ptr<TTableTarget, TTableTargetRelease> tableTarget_;

 public:
  // ---- Preparation (prepare.cpp, resultset.cpp, where.cpp)
  void PrepareSelect();
  // INSERT, UPDATE and DELETE (dml.cpp).
  void PrepareInsert();
  void PrepareUpdate();
  void PrepareDelete();
  void OpenSourceTables();
  // The table of a LASTAUTOINC or IDENT_CURRENT call, one per name; opened read-only by preparation and
  // refreshed by every execution.
  TSourceTable* AddIdentityTable(const std::string& name);
  void OpenIdentityTables();
  void RefreshIdentityTables();
  void AllocateSourceBuffers();
  void VerifySelectList();
  std::string MakeResultName(const std::string& base, const std::string& asName, const TResultField& item,
                             uint8_t kind) const;
  static std::string SuffixResultName(const std::string& base, int number);
  bool IsAggregateOnly() const { return AggregatesPresent && !ColumnsOutsideAggregates; }
  TSourceTable* FindSourceTable(const std::string& qualifier, const std::string& name, int32_t& fieldNumber,
                                bool allowEmpty) const;
  TSourceTable* FindSourceTableByName(const std::string& correlationName) const;
  TResultField* FindResultField(bool includeAggregates, const std::string& name, int16_t& number,
                                const std::string& qualifier) const;
  TResultField* FindResultFieldByExpression(const TExpToken* tree) const;
  void VerifyOrderBy();
  void VerifyGroupBy();
  void VerifyDistinct();
  void FindOrderByIndex();
  bool CanBeLive() const;
  bool AggregateFromIndex();
  void SetLiveResultFields();
  void OpenTarget();
  // The one rule by which a statement reaches the table it names: a plain name in the statement's own
  // database, "folder\\table", "Memory\\table", or an empty name for a new temporary table; a path is
  // refused in a server session.
  void ResolveNamedTable(TNamedTable& table, const std::string& name) const;
  void AttachNamedTable(TNamedTable& table, const std::string& name) const;
  void CreateResultTable();
  bool ReadsTable(const TSourceTable& table) const;
  // Preparation turns bare boolean operands into comparisons; the checks of an execution do not, so the
  // parameter markers stay the nodes they are.
  void VerifyWhere(bool nullAllowed, bool wrapBooleans = true);
  void VerifyHaving(int pass);
  void BindHavingAggregates();
  // Join comparisons move onto join edges, conditions spanning tables otherwise into the scan
  // condition; conditions on one table stay for the filter passes.
  void DistributeWhere();

  // ---- The join graph (join.cpp, joinorder.cpp)
  void ChainCartesianJoins();
  void AddJoinClauses();
  TSourceTable* FindJoinSource(TExpToken* condition, const TSourceTable& joined);
  void ResolveRightOuterJoins();
  void SortSourceTables();
  void NumberSourceTables();
  void ValidateJoins();
  void VerifyScanCondition(bool nullAllowed);
  void VerifyJoinCondition(TExpToken* tree, bool nullAllowed);
  void VerifyJoinConditions(bool nullAllowed);
  void DistributeJoinConditions();
  // Where the loops would step to a cartesian factor while a table linked to those before it is left,
  // that table comes first: its edge is opened earlier, or its link in the scan condition becomes its
  // edge.
  void ConnectJoinedTables();
  // The edges of each table in an order that opens every table a condition reads before the table
  // that tests it, where the order left by the distribution does not; the FROM list follows.
  void OpenReadTablesFirst();
  void SortSourceTablesAsOpened();
  // What stays of the tree in its place; the parts that moved went onto a join or into the scan
  // condition.
  TOwnedExpression DistributeCondition(TOwnedExpression tree);
  void AddWhereCondition(TExpToken* tree);
  void AddScanCondition(TExpToken* tree);
  void AddOuterJoinCondition(TExpToken* tree);
  void SwapJoinSides(TExpToken* tree, TSourceTable*& a, TSourceTable*& b);
  bool JoinPathExists(const TSourceTable& from, const TSourceTable& to) const;
  TSourceTable* JoinSourceOf(uint8_t kind, const TSourceTable& table) const;
  bool IsInnerJoinTarget(const TSourceTable& table) const;
  bool IsOuterJoinTarget(uint8_t kind, const TSourceTable& table) const;
  TSourceTable* JoinRootOf(TSourceTable& table) const;
  bool IsMultipleJoinTarget(const TJoin& join, const TSourceTable& table) const;
  void MakeJoinRoot(uint8_t kind, TSourceTable& table);
  // Takes `table` out of the cartesian edges by which it reaches `outer`, so that it can hang below it;
  // false, with nothing changed, where no such cut frees it or a condition tested before it would then
  // read it or a table that moves with it.
  bool MoveBelow(TSourceTable& table, TSourceTable& outer);
  // The correlation names a tree refers to ("a" or "a;b"), and whether they conflict: the tree spans
  // more tables than one condition can be placed on.
  std::string TableAliasesOf(const TExpToken* tree, bool& conflict) const;
  bool IsTwoTableComparison(const TExpToken* tree) const;
  bool JoinConditionsInOrder() const;
  uint8_t JoinOptimizationLevel();
  TSourceTable* BetterDriverCandidate() const;
  bool BetterDriverExists() const;
  TSourceTable* PromoteDriver();
  void OptimizeJoinOrder();
  std::string DescribeJoins() const;
  void WriteJoinExecutionSections();
  bool FirstJoinedRow();
  bool LastJoinedRow();
  bool NextJoinedRow();
  bool PriorJoinedRow();
  bool NextDriverRow();
  // Walks the joined rows that pass the scan and outer-join conditions until the row limit; false
  // when the user aborted.
  bool ScanJoinedRows(const std::function<void()>& accept);
  // The driver rows after the current one over an edge that BatchedEdge picked; false to stop.
  bool ScanBatchedRows(TJoin& join, const std::function<bool(int32_t)>& visit);
  bool GenerateJoinedRows();
  void EvaluateOnResultRow(TDataQuery& other, const uint8_t* record, TExpToken& tree);
  // The tables tried as driver by one reordering.
  std::vector<TSourceTable*> JoinOrderList;

  // ---- Column binding and evaluation
  static bool ResolveSourceColumn(void* query, TExpToken* column);
  static bool ResolveConditionColumn(void* query, TExpToken* column);
  static bool ResolveAggregateArgument(void* query, TExpToken* column);
  static bool ResolveResultColumn(void* query, TExpToken* column);
  // The column's value from its source table's current record buffer.
  static void GetSourceColumnValue(void* query, const uint8_t* record, TExpToken& column);
  // The column's value from a record of the query's result cursor.
  static void GetResultColumnValue(void* query, const uint8_t* record, TExpToken& column);
  bool EvaluateScanCondition();
  bool EvaluateOuterJoinCondition();
  // Both conditions over the records of one table's scan (see where.cpp).
  class TScannedRowTest;
  bool EvaluateHaving(const uint8_t* record);
  void EvaluateOnSourceRows(TExpToken& tree);

  // ---- Execution (execute.cpp)
  // Runs the prepared query; false when the user aborted. `result` is the SELECT's result cursor.
  bool Execute(TDataCursor*& result);
  bool ExecuteSelect(TDataCursor*& result);
  void ExecuteInsert();
  // False when the user aborted.
  bool ExecuteUpdate();
  bool ExecuteDelete();
  void ResetExecutionState();
  void RefreshSourceTables();
  void WriteWhereSectionHeader();
  // The plan's section on the scan condition, when a plan is asked for and a scan condition is left.
  void WriteScanExpressionSection();
  void ApplyWhereConditions(int pass);
  void ApplyTableCondition(int pass, TExpToken& condition, TSourceTable& table);
  // A WHERE that is one equality or BETWEEN on the first key field of an index the driver may use
  // becomes a key range on that index instead of a filter; false when it is not such a condition.
  bool ApplyIndexRange();
  // ApplyIndexRange unless a plan is written; a range of the last run that is not set again goes.
  // True when the WHERE became a range.
  bool PlaceIndexRange(bool plan);
  // A WHERE that is x IN (SELECT c ...) with x the first key field of an index the driver may use and
  // c a whole number of x's type: the sorted values of c, each of which the scan reads as a key range
  // on that index (the index is set); nullptr when it is not such a condition.
  const std::vector<int64_t>* SubQueryKeyRanges(uint16_t& field);
  bool PlanRequested() const;
  // Asks the statement's query-progress callback; true when the user aborted.
  bool ReportQueryProgress(int percent);

  // ---- Row generators (generate.cpp); false when the user aborted
  bool GenerateRows();
  bool GenerateGroupedRows();
  bool GenerateOneGroupedRow();
  bool GenerateDistinctRows();
  // The driver's index whose leading fields are the DISTINCT columns, when reading it gives the rows
  // and the order of the scan; -1 otherwise. `length` gets the key bytes of those fields.
  int32_t DistinctIndex(int32_t& length);
  // The first record of each distinct row in scan order, record images one after another, read through
  // DistinctIndex's index; false (nothing read) when the scan must decide.
  bool DistinctRecordsFromIndex(std::vector<uint8_t>& records);
  bool GenerateIdentityRow();
  // Fills the result row from the driver's current record: plain items, then expression items.
  void BuildResultRow(uint8_t* row);
  // True when every result column is a column of the lone source table copied byte for byte, so that
  // BuildPlainRow makes the row from a record wherever it lies.
  // BuildPlainRow makes the row from a record wherever it lies; it then notes the bytes it copies.
  bool PlainRowsOnly();
  void BuildPlainRow(const uint8_t* record, uint8_t* row) const;
  // The record bytes BuildPlainRow reads: the header and the columns up to the last one it copies.
  size_t PlainRowReach() const;
  // The select item behind the result key's first field when BuildResultRow copies it byte for byte
  // from the driver's record; null otherwise.
  const TResultField* FirstKeyColumn() const;
  // The rows produced at which the scan stops (INT32_MAX when nothing stops it).
  int32_t RowLimit() const;
  bool RowLimitReached(int32_t produced) const;
  // Whether the scan keeps only the TOP first rows of an ORDER BY that the result's own index sorts.
  // Never with set operands: their TOP cuts the merged rows, which the first block's cut would lose.
  bool TopRowsWhileScanning() const;
  // Keeps the TOP first rows of an ORDER BY that the result's own index sorts; `spare` is a row buffer.
  void InsertTopRow(uint8_t* row, uint8_t* spare);

  // ---- Nested queries (subquery.cpp, setops.cpp, insertselect.cpp): IN sub-queries, set operands and
  // the SELECT of INSERT ... SELECT, each executed into its result before the query that holds it.
  // x IN (SELECT c ...): the sub-query's result restricted to the rows whose c equals x; a NULL x
  // matches no row.
  void ApplySubQueryFilter(TExpToken& node) override;
  // The sorted distinct values of this sub-query's column, read once per execution, when it is a whole
  // number of `type` and `size` and no filter or plan shows its matching; else nullptr.
  const std::vector<int64_t>* SubQueryKeys(uint8_t type, int32_t size);
  int64_t ResultRecordCount() override;
  // The select list's rules that tie it to an IN sub-query and to the set operands.
  void VerifyNestedSelectList();
  // Items less the hidden aggregate items.
  size_t VisibleItemCount() const;
  // Whether a nested query may be live in its role: an IN sub-query without computed items, the SELECT of
  // INSERT ... SELECT, neither reading the table the statement changes.
  bool NestedRoleAllowsLive() const;
  // The value of a visible item for the current row of this executed query: a copy of the item's
  // expression over the source rows when the result is live, else a column of the result table.
  TExpToken* NewRowValue(const TResultField& item) const;
  void EvaluateRowValue(TExpToken& value, const uint8_t* row);
  // UNION, INTERSECT and EXCEPT into the canned result (setops.cpp).
  void MergeSetOperands();
  void AddMergeIndex(uint8_t kind);
  void DropMergeIndex();
  // INSERT ... SELECT (insertselect.cpp).
  void ValuesFromSubQuery();
  bool ExecuteInsertSelect();
  // The mark that keeps a cursor from taking the statement's own changes of the target for another
  // user's, on every cursor of this query and its nested queries that reads the target table.
  void SetTargetChangeGuard(bool guard);

  // The statement's part that queries read, and the whole statement.
  TStatementBase* Base;
  TQueryStatement* Statement;
  TDataQuery* ParentQuery = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;
  std::vector<std::unique_ptr<TDataQuery>> SetOperands;
  bool Executed = false;
  uint8_t StatementKind = skNone;
  bool IndexNoCase = false;
  bool IndexUnique = false;
  bool Parenthesised = false;
  double ExecutionTime = 0;
  bool RequestLive = false;
  int32_t RowsAffected = 0;
  int32_t MaxRowCount = kUnlimitedRows;

  bool Distinct = false;
  bool AggregateExpressions = false;
  bool HasAvg = false;
  bool HasStdDev = false;
  bool HasRunSum = false;
  bool ExpressionColumns = false;
  bool SeveralTables = false;
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  bool HasWhere = false;
  bool HasHaving = false;
  bool HavingGiven = false;
  bool HasOrderBy = false;
  bool ImplicitOrderBy = false;
  bool OrderByNoCase = false;
  bool HasGroupBy = false;
  bool SelectIdentity = false;

  uint8_t Context = qcRoot;
  uint8_t SetOperation = soNone;
  std::string TargetTableName;
  std::string NewTableName;
  bool Exclusive = false;
  std::string IndexName;
  std::string FileName;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::optional<std::vector<std::string>> ColumnNames;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
  bool ForceIndexRebuild = false;

  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  std::vector<std::unique_ptr<TSourceTable>> IdentityTables;
  std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
  std::vector<std::unique_ptr<TOrderByField>> OrderByItems;
  std::vector<std::unique_ptr<TGroupByField>> GroupByItems;
  std::vector<std::unique_ptr<TResultField>> SelectList;
  std::vector<std::unique_ptr<TResultField>> NestedAggregates;
  std::vector<std::unique_ptr<TUpdateField>> TargetColumns;
  std::vector<std::unique_ptr<TUpdateValue>> Values;
  std::vector<std::unique_ptr<TCreateField>> ColumnDefinitions;
  std::vector<std::unique_ptr<TCreateIndex>> IndexDefinitions;
  std::unique_ptr<TCreateIndex> TextIndex;
  TOwnedExpression Where;
  TOwnedExpression Having;
  TOwnedExpression ScanCondition;
  TOwnedExpression OuterJoinCondition;

  // Bytes of group rows that grouping keeps in memory; further groups are kept in the result table. Also
  // the bytes of row keys a set operation keeps in memory before it goes by the "Merge" index.
  size_t GroupMemoryLimit = size_t{32} << 20;
  // Whether a DISTINCT may be answered from an index of the driver, and whether the last execution was.
  bool DistinctIndexAllowed = true;
  bool DistinctFromIndex = false;

  // ---- INSERT, UPDATE and DELETE (dml.cpp)
  // Binds the INSERT column list or the SET targets to the target table; "*" of INSERT becomes every
  // visible column.
  void VerifyTargetColumns(bool insert);
  void ExpandTargetColumns(TSourceTable& table, int32_t line, int32_t column, size_t at);
  // Verifies each value against its target column.
  void VerifyValues(bool nullAllowed);

  bool Encrypted = false;
  std::string Password;
  uint32_t LocaleId = 0;
  int32_t IndexPageSize = 4096;
  int32_t BlobBlockSize = 512;
  std::string Description;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  int32_t LastAutoIncValue = -1;
  bool NoBackup = false;
  int32_t CommitInterval = 0;
  bool Flush = false;
  bool EncryptedGiven = false;
  bool LocaleGiven = false;
  bool IndexPageSizeGiven = false;
  bool BlobBlockSizeGiven = false;
  bool DescriptionGiven = false;
  bool UserMajorVersionGiven = false;
  bool UserMinorVersionGiven = false;
  bool CommitIntervalGiven = false;
  bool LastAutoIncGiven = false;

  int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  std::vector<std::string> StopWords;
  bool StopWordsGiven = false;
  std::bitset<256> SpaceChars;
  bool SpaceCharsGiven = false;
  std::bitset<256> IncludeChars;
  bool IncludeCharsGiven = false;
  bool AllColumns = false;
  std::optional<std::vector<std::string>> TransactionTables;
  std::string StatementText;

  // ---- Results of preparation
  bool LiveResult = false;
  uint8_t ResultIndex = 0;
  bool OrderByIndexFound = false;
  uint8_t OrderByIndexNumber = 0;
  bool OrderByOnExpression = false;
  bool AggregatesOnly = false;
  bool Grouped = false;
  bool IndexAggregate = false;
  uint8_t IndexAggregateNumber = 0;
  bool AggregatesPresent = false;
  bool ColumnsOutsideAggregates = false;
  bool BlobColumns = false;
  bool ComputedBlobColumn = false;
  bool JoinsPresent = false;
  // The target table of SELECT INTO or of a canned result; `TargetDatabase` and `TargetCursor` are views
  // of it, valid while it is attached.
  TNamedTable Target;
  TDataDirectory* TargetDatabase = nullptr;
  TDataCursor* TargetCursor = nullptr;
  void ReleaseTarget() noexcept;
  // The select list's items whose values are computed per row, in list order.
  std::vector<TResultField*> ExpressionItems;
  std::vector<TResultField*> PlainItems;

  // ---- Execution state
  bool FilterCostAdded = false;
  int64_t FilterCost = 0;
  TDataCursor* ResultCursor = nullptr;
  bool RangeApplied = false;
  std::vector<uint8_t> RangeLow;
  std::vector<uint8_t> RangeHigh;

 private:
  // Shared clauses.
  std::string ReadTableName();
  void ReadIntoClause();
  void ReadEndOfStatement();
  int CountOpeningParentheses();
  bool ReadIfExists();
  bool ReadIfNotExists();
  // The value of a constant string expression, verified and computed at once.
  std::string EvaluateConstantText(TExpToken& tree);
  // An integer token within [low, high], read and consumed; `what` names it in the error.
  int64_t ReadInteger(int64_t low, int64_t high);
  // The value paired with the current keyword, which is consumed; else the error names `what`.
  uint8_t ReadKeywordChoice(std::initializer_list<std::pair<std::string_view, uint8_t>> choices,
                            std::string_view what);
  // One value expression of VALUES or SET, with its item text.
  void ReadValue(TParseFlags flags);
  void SetContextFromKeywords();
  // Parses a query nested in this one (an INSERT's SELECT, a set operand) as the parser's current query.
  void ParseNested(TDataQuery& query);
  [[noreturn]] void RaiseExpectedAt(std::string_view what, const std::string& found, int32_t line,
                                    int32_t column) const;

  // SELECT (parseselect.cpp).
  void ParseSelect();
  void ReadSelectItem();
  void ReadWhere();
  void ClassifySelectItem(TResultField& item);
  void FillAggregate(TResultField& item, TExpToken& call);
  void CollectNestedAggregates(TResultField& item);
  // Table references separated by commas, each with its joins. A bare correlation name is none of
  // the reserved words. With updateTable, the first reference must name that table again.
  void ReadFromList(std::initializer_list<std::string_view> reserved, TSourceTable* updateTable);
  TSourceTable* ReadSourceTable(std::initializer_list<std::string_view> reserved, TSourceTable* updateTable);
  void CheckDuplicateTableName(const TSourceTable& table) const;
  void ReadJoins(int& parentheses);
  void ReadOrderBy();
  void ReadGroupBy();
  template <class TItem>
  std::unique_ptr<TItem> ReadOrderItem(bool direction);
  void ReadSelectOptions();
  void ReadLocale();
  void ReadEncryptedWith();
  void ReadSetOperations();
  void AddImplicitOrderBy();

  // INSERT, UPDATE, DELETE (parsedml.cpp).
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  std::unique_ptr<TUpdateField> ReadTargetColumn();
  void AddAllColumnsTarget();
  void ReadInsertSelect();
  void ReadCommitClause();
  void ReadJoinOptimizeOptions();

  // CREATE TABLE, ALTER TABLE, CREATE INDEX, DROP INDEX (parseddl.cpp).
  void ParseCreateTable();
  void ParseAlterTable();
  void ParseCreateIndex();
  void ParseDropIndex();
  void ReadColumnNameAndType(TCreateField& field, bool typeRequired, bool newName);
  bool ReadColumnType(TExpToken& column, bool required);
  void ReadColumnConstraints(TCreateField& field);
  void ReadKeyDefinition(TCreateIndex& index);
  void SkipConstraintName();
  TCreateIndex& AddIndexDefinition();
  void ReadIndexColumns(TCreateIndex& index, bool emptyAllowed);
  void ReadIndexCompression(TCreateIndex& index);
  void ReadTableOptions(bool alter);
  std::string ReadAdditiveText();

  // Maintenance and transaction statements (parsemaint.cpp).
  void ParseMaintenance();
  void ParseTransfer();
  char ReadSingleCharacter(std::string_view what);
  void ParseStartTransaction();

  size_t keywordsMark_ = 0;

  // INSERT, UPDATE and DELETE (dml.cpp).
  class TChangeTransaction;
  class TPendingChanges;
  void PrepareChange(bool update);
  void BindTargetColumn(TUpdateField& item, TSourceTable& table, const TFieldDescriptor& field);
  // Evaluates every value and stores it into the record; BLOBs stay open until the record is written.
  void StoreTargetValues(uint8_t* record, bool update);
  // Rereads the cursor's current record into `record` (checked against what it holds) and rewrites it:
  // as `changed` while the stored row still equals `asRead`, else with the SET values evaluated anew.
  void RewriteCurrentRecord(TDataCursor& cursor, uint8_t* record, const uint8_t* asRead = nullptr,
                            const uint8_t* changed = nullptr);
  void StoreTargetValue(size_t index, TExpToken& value, uint8_t* record, bool update);
  void PrepareChangeExecution();
  // Walks the target's rows that pass the WHERE clause; false when the user aborted.
  bool WalkChangedRows(bool update);
  void PrepareChangeJoins(bool update);
  bool WalkJoinedChangedRows(bool update);
  // Whether another source table of the statement reads the target's own table.
  bool JoinsTargetAgain() const;
  // The joined walk of a target that the join reads again: every row to change is found, and its new
  // image worked out, over the table as it was; only then are the rows written or deleted.
  bool WalkSelfJoinedChangedRows(bool update);
  std::vector<uint8_t> valueBuffer_;

  // Grouping and aggregates (grouping.cpp).
  // One select item as the grouped generators fold it.
  struct TAggregateSlot {
    TResultField* Item = nullptr;
    TExpToken* Value = nullptr;  // evaluated per row; none for COUNT(*)
    int16_t CountField = 0;      // AVG and STDDEV
    int16_t SumField = 0;        // STDDEV
    size_t ListIndex = 0;        // LIST
    bool RowNull = true;         // of the row built last
    std::string RowText;         // LIST: the row's value
  };
  struct TGroupList {
    std::string Text;
    bool Seen = false;
  };
  using TGroupLists = std::vector<TGroupList>;
  void PlanAggregates();
  void BindAggregateReferences(TExpToken& node);
  // Without a row (`noRow`), only the plain items that read no column get their value.
  void BuildAggregateRow(uint8_t* row, bool noRow = false);
  void AccumulateGroupRow(const uint8_t* row, uint8_t* group, TGroupLists& lists);
  void AddToCount(int16_t field, uint8_t* group);
  static void AppendListValue(TGroupList& list, const std::string& separator, const std::string& text);
  void StartGroupLists(TGroupLists& lists);
  void FinishGroupRow(uint8_t* group, const TGroupLists* lists);
  void WriteListValue(int16_t field, uint8_t* group, const std::string& text);
  // Walks the driver's rows that pass the conditions until the row limit; false when the user aborted.
  bool ScanAcceptedRows(const std::function<void()>& accept);
  void AddRunningSums(uint8_t* row);
  void FinishGroupRows(uint8_t* row);
  void DeleteRowsFailingHaving(uint8_t* row);
  void TrimToTop(uint8_t* row);
  void AggregateFromIndexRow(uint8_t* group);
  bool aggregatesPlanned_ = false;
  std::vector<TAggregateSlot> aggregateSlots_;
  size_t listCount_ = 0;
  std::vector<uint8_t> groupValue_;
  std::vector<uint8_t> rowValue_;
  std::unordered_map<int32_t, TGroupLists> groupLists_;

  // The filter of x IN (SELECT ...) on this sub-query's result and the constant in it that holds x.
  TFilter* subQueryFilter_ = nullptr;
  TExpToken* subQueryValue_ = nullptr;
  bool subQueryNoMatch_ = false;
  // Without a plan, an integer, date or time column c is answered from its sorted values, read once
  // per execution (subquery.cpp); the filter would evaluate over the whole result for each x.
  bool MatchThroughKeys(const TExpToken& column, const TExpToken& value);
  void ReadSubQueryKeys(const TExpToken& column);
  std::vector<int64_t> subQueryKeys_;
  bool subQueryKeysRead_ = false;
  bool subQueryKeyed_ = false;  // the last x was answered from the keys
  // The type and size of c once its keys are read: an x of that very type is looked up as it stands.
  uint8_t subQueryKeyType_ = 0;
  int32_t subQueryKeySize_ = 0;

  // The main block's rows, when its generator already took the duplicates out and stored each row's
  // hash for a first set operation without ALL; the merge then starts from them.
  std::unique_ptr<TVisibleRowSet> mergeKeys_;
  // One column BuildPlainRow copies: its bytes with the null byte, or the RecordID when `Length` is 0.
  struct TPlainSpan {
    uint32_t To;
    uint32_t From;
    uint32_t Length;
  };
  std::vector<TPlainSpan> plainSpans_;

  // The key of the last row TOP keeps, while it is known.
  std::vector<uint8_t> topLastKey_;
  bool topLastKeyValid_ = false;
  bool rangeStale_ = false;
  std::vector<uint8_t> keyScratchBytes_;
  // The row buffers and the waiting rows' room of GenerateRows, kept for the next run of the statement.
  std::vector<uint8_t> rowBytes_;
  std::vector<uint8_t> spareBytes_;
  std::vector<uint8_t> pendingBytes_;
};

// The scan condition and the outer join condition over the records of one table's scan, each record
// tested where the scan holds its image. Built when the walk starts (parameters are bound by then): the
// comparisons that read the table's fields are compiled to read them straight from the image, and what
// they cannot read goes through the evaluator as EvaluateScanCondition does, with the same verdict.
class TDataQuery::TScannedRowTest {
 public:
  TScannedRowTest(TDataQuery& query, TSourceTable& table);
  TScannedRowTest(const TScannedRowTest&) = delete;
  TScannedRowTest& operator=(const TScannedRowTest&) = delete;
  bool Accepts(const uint8_t* image);

 private:
  struct TCondition {
    TExpToken* Tree = nullptr;
    TCompiledCondition Compiled;
    bool Direct = false;
  };
  void Prepare(TCondition& condition, TExpToken* tree);
  bool Holds(TCondition& condition, const uint8_t* image);

  TDataQuery& query_;
  TSourceTable& table_;
  TCondition scan_;
  TCondition outerJoin_;
};

}  // namespace vaskor
