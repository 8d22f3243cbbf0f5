// The tables of a statement as the parser finds them: FROM and JOIN tables and the target of INSERT,
// UPDATE and DELETE, and the JOIN ... ON clauses. Invariant: a source table's number is its 1-based
// place in its query's list, and a join expression only refers to a table of the same query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/expreval.h"
#include "engine/runtime/exptree.h"
#include "engine/sql/planning/namedtable.h"

namespace vaskor {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class TFilter;
class TJoin;

// Preparation opens the cursor and execution keeps `Record` as the row the scan stands on; a bound
// column token points at its table through this object (as the evaluator's source table).
class TSourceTable : public TExpSourceTable {
 public:
  TSourceTable(TDataQuery* query, int32_t number) : Query(query), Number(number) {}
  ~TSourceTable() override;
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // The field number of a column of the cursor, 0 when it has none of that name.
  int32_t FieldNumberByName(const std::string& name) const;
  // The first visible column's number and name.
  int32_t FirstField(std::string& name) const;
  void AllocRecordBuffer();

  std::string_view ExpTableName() const override;
  bool ExpTextSearch(const TExpToken& column, std::string_view words) override;
  int32_t ExpTextOccurs(const TExpToken& column, std::string_view words) override;
  int32_t ExpLastAutoIncValue() override;

  TDataQuery* Query;
  int32_t Number;
  std::string TableName;        // as written, "database\table" when qualified
  std::string CorrelationName;  // the table name without the data-file extension when none is given
  bool Exclusive = false;
  int32_t Line = 0;  // where the table's name starts
  int32_t Column = 0;
  int32_t JoinOrder = 0;
  // The database use and cursor that reach the table, given back with it; `Cursor` and `Database` are
  // views of it.
  TNamedTable Named;
  TDataCursor* Cursor = nullptr;
  TDataDirectory* Database = nullptr;
  std::vector<uint8_t> Record;
  // While a scan's condition looks at a record where the scan left it, the columns are read there
  // instead of from `Record`, which only the rows the condition accepts are copied into.
  const uint8_t* Row = nullptr;

  // ---- The join graph and the nested loops over it (join.cpp)
  // Outgoing edges in the order their inner tables are opened; the table condition is tested on every
  // record this table reads.
  std::vector<std::unique_ptr<TJoin>> Joins;
  TOwnedExpression TableCondition;
  bool AtBeginning = false;
  bool AtEnd = false;
  // Set by a seek of a value that no row can hold, so that reads end at once.
  bool NoRows = false;
  // A key seek in place of a scan, set by a join on the first field of the active index: the first read
  // finds `SeekRecord`'s value of the field, the later ones end where the field's bytes change.
  bool Seeking = false;
  bool SeekFresh = false;
  // The index holds the value at most once: the read after the first match ends without a step.
  bool SeekUnique = false;
  // A unique seek reads the record without moving the cursor, which only a statement that changes the
  // table's current record needs where the seek found it.
  bool SeekInPlace = false;
  uint16_t SeekOffset = 0;
  uint16_t SeekBytes = 0;
  std::vector<uint8_t> SeekRecord;

  void AddJoin(uint8_t kind, TExpToken* condition, TSourceTable& inner);
  void AddTableCondition(TExpToken* condition);
  // Gives this table `level` as its join order and every table below it the level of its outer one
  // plus 1, so that sorting by join order puts each inner table after its outer one.
  void SetJoinLevels(int32_t level);
  // Zero-fills the record buffers of this table and of every table below it: the NULL row of a left
  // outer join whose inner side found nothing.
  void ClearRows();
  bool HasJoinTo(uint8_t kind, const TSourceTable& inner) const;
  void SetCorrelationName(const std::string& name);
  // The next or prior record of the cursor that passes the table condition; false at the end (the
  // record buffer then zero-filled).
  bool NextRecord();
  bool PriorRecord();
  // Each true when a joined row stands in the record buffers of this table and those below it.
  bool First();
  bool Last();
  bool Next();
  bool Prior();
  bool Resume();
  bool NextInJoins(int index);
  bool PriorInJoins(int index);
  // Opens every join, the later ones also after one failed; true when all found a row. Backward, each
  // inner table stands on its last row.
  bool OpenJoins(bool stopAtFailure, bool backward = false);
  // Opens the edges from `from` on; where one finds no row, an earlier edge moves on and the later ones
  // open again. False when no combination of the edges' rows is left for the current row.
  bool SettleJoins(int from, bool backward);
  static bool StepInner(TJoin& join, bool backward);
  bool SettleRow(bool found, bool backward);
  // Whether the record holds the sought value; true when no seek is set.
  bool SeekMatches(const uint8_t* record) const;
  // Sets `edge` (AtEnd or AtBeginning), zero-fills the record buffer and answers false: the walk ended.
  bool StopAt(bool& edge);
  // One step of the cursor answered `result`: 1 the record is the table's row, 0 the walk ended at
  // `edgeCode` (or left the sought value) as StopAt does, -1 the record is passed over.
  int TakeStep(int32_t result, int32_t edgeCode, bool& edge);
};

enum TJoinKind : uint8_t { jkCartesian = 0, jkInner = 1, jkLeftOuter = 2, jkRightOuter = 3 };

// An edge of the join graph: for the current row of `Outer`, the rows of `Inner` that the condition
// holds for. The filter is built on the inner cursor at the first row of a run and afterwards only
// re-parameterised; an equality on the first key field of an inner index seeks the key instead.
class TJoin {
 public:
  TJoin(TSourceTable& outer, uint8_t kind, TSourceTable& inner) : Outer(&outer), Kind(kind), Inner(&inner) {}
  ~TJoin();
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  bool Open(bool backward = false);
  // The next or prior row of the inner side that passes `Check`; false after the NULL row.
  bool Step(bool backward);
  bool CheckHolds() const;
  void ApplyFilter();
  void DropFilter();
  // The condition as a filter tree of the inner table: its own columns stay, every value of the outer
  // tables becomes a constant that keeps its source, so that new outer rows only refold it.
  TExpToken* RewriteCondition() const;
  // The inner cursor optimizer's level for the rewritten condition.
  uint8_t RateCondition() const;
  void DistributeCondition();

  TSourceTable* Outer;
  uint8_t Kind;
  TSourceTable* Inner;
  TOwnedExpression Condition;
  // A condition over the whole inner side, tested once its every table stands on a row: the ON
  // condition of a right outer join that reads more of the tables before it than the one it is hung
  // from.
  TOwnedExpression Check;
  // The inner side stands on the NULL row its left outer join gave.
  bool NullRow = false;
  TFilter* Filter = nullptr;
  uint8_t Level = 0;
  bool PlanWritten = false;
  // The key seek that stands for the filter: the rewritten tree (its value node folds the outer value
  // when the outer column is not of the field's own type), the inner field and the inner cursor's index
  // before the seek chose one.
  bool Seeks = false;
  TOwnedExpression SeekTree;
  uint16_t SeekField = 0;
  const TFieldDescriptor* SeekFieldDef = nullptr;
  // An outer column of the field's own type and size: its slot lies at `SeekSourceOffset` of the outer
  // row and is copied into the seek record as it is, without a value read and write per outer row.
  TSourceTable* SeekSource = nullptr;
  int32_t SeekSourceOffset = 0;
  bool SeekOnUniqueKey = false;
  uint8_t SavedIndex = 0;
};

// A JOIN ... ON clause: the joined table and its condition.
class TJoinExpression {
 public:
  uint8_t Kind = jkInner;
  TSourceTable* Table = nullptr;  // owned by the query's source tables
  TOwnedExpression Condition;
};

}  // namespace vaskor
