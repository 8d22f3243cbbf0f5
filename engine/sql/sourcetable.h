// The tables of a statement as the parser finds them: FROM and JOIN tables and the target of INSERT,
// UPDATE and DELETE, and the JOIN ... ON clauses. Invariant: a source table's number is its 1-based
// place in its query's list, and a join expression only refers to a table of the same query.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/exptree.h"

namespace vaskor {

class TDataQuery;

class TSourceTable {
 public:
  TSourceTable(TDataQuery* query, int32_t number) : Query(query), Number(number) {}

  TDataQuery* Query;
  int32_t Number;
  std::string TableName;        // as written, "database\table" when qualified
  std::string CorrelationName;  // the table name without the data-file extension when none is given
  bool Exclusive = false;
  int32_t Line = 0;  // where the table's name starts
  int32_t Column = 0;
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
