// The items the SQL grammars put into a query's lists: select-list items, target columns, values,
// column and index definitions, ORDER BY and GROUP BY items. Invariant: every item owns the
// expression trees it holds and frees them with itself; the query it names is only referenced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/exptree.h"
#include "engine/runtime/fieldtypes.h"

namespace vaskor {

class TDataQuery;

// Aggregate kinds of a select item; 7 is not used.
enum TAggregateKind : uint8_t {
  akNone = 0,
  akSum = 1,
  akRunSum = 2,
  akMin = 3,
  akMax = 4,
  akAvg = 5,
  akStdDev = 6,
  akCount = 8,
  akList = 9,
};

// The aggregate kind of an aggregate call's code; akNone for any other code.
TAggregateKind AggregateKindOf(TExpTokenCode code);

// One item of a select list, or an aggregate nested inside one.
class TResultField {
 public:
  explicit TResultField(TDataQuery* query) : Query(query) {}

  // Takes a column name; the result name follows while it is still empty, except for '*'.
  void SetColumnName(const std::string& name);

  TDataQuery* Query;
  void* SourceTable = nullptr;  // set by preparation
  std::string ColumnName;
  int16_t FieldNumber = 0;
  std::string TableQualifier;
  TFieldDataType SourceDataType = fdNone;
  TFieldSubType SourceSubType = fsNone;
  uint16_t SourceSize = 0;
  uint8_t SourceScale = 0;
  std::string ResultName;
  bool AutomaticName = true;
  int16_t ResultFieldNumber = 0;
  TFieldDataType ResultDataType = fdNone;
  TFieldSubType ResultSubType = fsNone;
  uint16_t ResultSize = 0;
  uint8_t ResultScale = 0;
  bool ExpressionFlag = false;
  TAggregateKind AggregateKind = akNone;
  std::string ListSeparator = ",";
  bool NestedAggregate = false;
  bool AggregateExpression = false;
  std::string ItemText;
  TOwnedExpression Expression;
  TOwnedExpression Alias;
};

// A target column of INSERT (its column list) or UPDATE (a SET target).
class TUpdateField {
 public:
  explicit TUpdateField(TDataQuery* query) : Query(query) {}

  TDataQuery* Query;
  void* TargetTable = nullptr;  // set by preparation
  std::string ColumnName;       // '*' for all columns
  int16_t FieldNumber = 0;
  std::string TableQualifier;
  TFieldDataType DataType = fdNone;
  TFieldSubType SubType = fsNone;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  std::string ItemText;
  TOwnedExpression Column;
};

// A value of VALUES or of a SET assignment.
class TUpdateValue {
 public:
  explicit TUpdateValue(TDataQuery* query) : Query(query) {}

  TDataQuery* Query;
  std::string ItemText;
  TOwnedExpression Expression;
};

// A column definition of CREATE TABLE or ALTER TABLE.
class TCreateField {
 public:
  explicit TCreateField(TDataQuery* query) : Query(query) {}

  TDataQuery* Query;
  std::string ColumnName;
  std::string NewColumnName;
  uint8_t PreparationBytes[2] = {0, 0};
  TFieldDataType DataType = fdNone;
  TFieldSubType SubType = fsNone;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  std::string Description;
  bool DescriptionGiven = false;
  bool Required = false;
  bool NullabilityGiven = false;
  uint8_t CharCase = 0;  // 0 no change, 1 lower, 2 upper
  bool CharCaseGiven = false;
  uint8_t Compression = 0;
  bool CompressionGiven = false;
  std::string MinimumText;
  bool MinimumGiven = false;
  std::string MaximumText;
  bool MaximumGiven = false;
  std::string DefaultText;
  bool DefaultGiven = false;
  bool Add = false;
  bool Redefine = false;
  bool Drop = false;
  uint16_t Position = 0;
  std::string ItemText;
  TOwnedExpression Column;
  TOwnedExpression NewName;
  bool IfExists = false;
  bool IfNotExists = false;
};

// A column of an index definition.
class TCreateIndexField {
 public:
  explicit TCreateIndexField(TDataQuery* query) : Query(query) {}

  TDataQuery* Query;
  std::string ColumnName;
  bool Descending = false;
  std::string ItemText;
  TOwnedExpression Column;
};

// An index definition: a primary key, CREATE INDEX, a UNIQUE column, an ALTER TABLE key change.
class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery* query) : Query(query) {}

  TDataQuery* Query;
  std::string IndexName;  // empty for a primary key
  std::vector<std::unique_ptr<TCreateIndexField>> Columns;
  bool Unique = false;
  bool NoCase = false;
  uint8_t Compression = 0;  // 0 NONE, 1 DUPBYTE, 2 TRAILBYTE, 3 FULL
  bool NoKeyStats = false;
  bool Add = false;
  bool Redefine = false;
  bool Drop = false;
  int32_t Line = 0;
  int32_t Column = 0;
};

// An ORDER BY or GROUP BY item: a column, or a 1-based position in the select list.
class TOrderByField {
 public:
  explicit TOrderByField(TDataQuery* query) : Query(query) {}

  TDataQuery* Query;
  std::string ColumnName;
  std::string TableQualifier;
  uint16_t ColumnNumber = 0;
  bool Descending = false;  // ORDER BY only
  std::string ItemText;
  TOwnedExpression Token;
};

class TGroupByField : public TOrderByField {
 public:
  using TOrderByField::TOrderByField;
};

}  // namespace vaskor
