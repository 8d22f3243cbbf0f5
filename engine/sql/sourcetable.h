// The tables of a statement as the parser finds them: FROM and JOIN tables and the target of INSERT,
// UPDATE and DELETE, and the JOIN ... ON clauses. Invariant: a source table's number is its 1-based
// place in its query's list, and a join expression only refers to a table of the same query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/expreval.h"
#include "engine/runtime/exptree.h"
#include "engine/sql/namedtable.h"

namespace vaskor {

class TDataCursor;
class TDataDirectory;
class TDataQuery;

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
};

enum TJoinKind : uint8_t { jkInner = 1, jkLeftOuter = 2, jkRightOuter = 3 };

// A JOIN ... ON clause: the joined table and its condition.
class TJoinExpression {
 public:
  TJoinKind Kind = jkInner;
  TSourceTable* Table = nullptr;  // owned by the query's source tables
  TOwnedExpression Condition;
};

}  // namespace vaskor
