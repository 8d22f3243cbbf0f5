// The INSERT, UPDATE and DELETE grammars: target table and columns, VALUES, INSERT ... SELECT, SET,
// UPDATE ... FROM, and the COMMIT clause. Invariant: the target table is always source table 1, and
// INSERT has exactly one source of values (VALUES or one SELECT sub-query).
#include <initializer_list>
#include <limits>
#include <string_view>

#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"
#include "engine/sql/parsing/query.h"

namespace vaskor {
namespace {

// Parses the statements that change rows, filling TargetColumns with what is written and Values
// with what is written into it, paired by position. Target columns, values and nested SELECTs have
// one reader each, which ParseInsert and ParseUpdate combine; ParseDelete needs just the table
// list and the condition. INSERT values get no pfQualifiedNames, while SET values do, since they
// may name columns of tables in the FROM list. All three end with the COMMIT clause, which UPDATE
// and DELETE follow with the join options, and then ReadEndOfStatement.
constexpr TParseFlags kInsertValueFlags = pfConditions | pfParameters;
constexpr TParseFlags kSetValueFlags = pfConditions | pfParameters | pfQualifiedNames;
// Words that never stand as a bare correlation name in the FROM list of UPDATE and DELETE.
const std::initializer_list<std::string_view> kChangeReservedWords = {
    "EXCLUSIVE",         "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE",
    "JOINOPTIMIZECOSTS", "FULL", "OUTER", "CROSS"};

}  // namespace

// Qualified names are accepted, and the qualifier is kept beside the column name for later steps.
std::unique_ptr<TUpdateField> TDataQuery::ReadTargetColumn() {
  TExpressionParser& p = Parser();
  p.MarkItemStart();
  auto item = std::make_unique<TUpdateField>(this);
  item->Column.reset(p.ParsePrimary(pfQualifiedNames));
  Verifier().RequireColumn(item->Column.get());
  item->ColumnName = item->Column->ColumnName;
  item->TableQualifier = item->Column->TableQualifier;
  item->ItemText = p.GetItemText();
  return item;
}

// Appends to Values, so the order of calls must match the order of the target columns:
// ExecuteInsertSelect pairs Values[i] with TargetColumns[i].
void TDataQuery::ReadValue(TParseFlags flags) {
  TExpressionParser& p = Parser();
  p.MarkItemStart();
  auto value = std::make_unique<TUpdateValue>(this);
  value->Expression.reset(p.ParseOr(flags));
  value->ItemText = p.GetItemText();
  Values.push_back(std::move(value));
}

// Stands in for a column list that was not written: INSERT INTO t VALUES (1, 2) gets one target
// item named *. No such token exists in the text, so the expression is built by hand and given the
// position of the current token.
void TDataQuery::AddAllColumnsTarget() {
  TExpressionParser& p = Parser();
  auto item = std::make_unique<TUpdateField>(this);
  item->ColumnName = "*";
  item->ItemText = "*";
  auto* star = new TExpToken;
  // Ownership is handed over right after the allocation, so an exception further down can't leak
  // the token.
  item->Column.reset(star);
  star->TokenClass = tcColumn;
  star->ColumnName = "*";
  star->Text = "*";
  star->Line = p.TokenLine();
  star->Column = p.TokenColumn();
  star->SubQuery = this;
  TargetColumns.push_back(std::move(item));
}

void TDataQuery::ReadInsertSelect() {
  auto select = std::make_unique<TDataQuery>(Base);
  select->Context = qcInsertSelect;
  // Asks for a live result, which ExecuteInsertSelect reads straight into the driver table's
  // buffer. It is a request: execution looks at LiveResult and uses a buffer of its own when that
  // is false.
  select->RequestLive = true;
  // After the move below, select is null, so the nested query is reached through this reference.
  TDataQuery& current = *select;
  AddSubQuery(std::move(select));
  ParseNested(current);
}

// Accepts COMMIT INTERVAL n, COMMIT INTERVAL n FLUSH and COMMIT FLUSH. COMMIT alone is an error,
// and so is an interval of 0.
void TDataQuery::ReadCommitClause() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("COMMIT")) return;
  p.NextToken();
  if (p.IsKeyword("INTERVAL")) {
    p.NextToken();
    CommitInterval = static_cast<int32_t>(ReadInteger(1, std::numeric_limits<int32_t>::max()));
    CommitIntervalGiven = true;
    if (p.IsKeyword("FLUSH")) {
      Flush = true;
      p.NextToken();
    }
  } else if (p.IsKeyword("FLUSH")) {
    Flush = true;
    p.NextToken();
  } else {
    p.ErrorExpected("INTERVAL and/or FLUSH", false);
  }
}

// Both words are optional, but NOJOINOPTIMIZE has to come first when both are written.
void TDataQuery::ReadJoinOptimizeOptions() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("NOJOINOPTIMIZE")) {
    NoJoinOptimize = true;
    p.NextToken();
  }
  if (p.IsKeyword("JOINOPTIMIZECOSTS")) {
    JoinOptimizeCosts = true;
    p.NextToken();
  }
}

void TDataQuery::ParseInsert() {
  TExpressionParser& p = Parser();
  RequestLive = true;
  p.ExpectKeyword("INTO");
  p.NextToken();
  ReadSourceTable({"EXCLUSIVE", "VALUES", "SELECT"}, nullptr);
  bool selectInParentheses = false;
  if (p.SkipIfChar('(')) {
    // An opening parenthesis may start a column list or a SELECT, and the token after it decides.
    // The SELECT form has no column list, so it targets all columns.
    if (p.IsKeyword("SELECT")) {
      AddAllColumnsTarget();
      selectInParentheses = true;
    } else {
      do {
        TargetColumns.push_back(ReadTargetColumn());
      } while (p.SkipIfChar(','));
      p.SkipChar(')');
    }
  } else {
    AddAllColumnsTarget();
  }
  if (selectInParentheses) {
    ReadInsertSelect();
    // The parenthesis opened before the SELECT is closed here, once the nested query has been
    // parsed.
    p.SkipChar(')');
  } else if (p.IsKeyword("VALUES")) {
    p.NextToken();
    p.SkipChar('(');
    do {
      ReadValue(kInsertValueFlags);
    } while (p.SkipIfChar(','));
    p.SkipChar(')');
  } else if (p.IsKeyword("SELECT")) {
    ReadInsertSelect();
  } else {
    p.ErrorExpected("VALUES or SELECT", false);
  }
  ReadCommitClause();
  ReadEndOfStatement();
}

void TDataQuery::ParseUpdate() {
  TExpressionParser& p = Parser();
  RequestLive = true;
  if (!p.IsNameToken()) p.ErrorExpected("table name", false);
  // SET is passed as a reserved word so that it isn't taken for a correlation name of the table.
  TSourceTable* target = ReadSourceTable({"EXCLUSIVE", "SET"}, nullptr);
  p.ExpectKeyword("SET");
  p.NextToken();
  // One column and one value are added per round, which keeps the two lists equally long.
  do {
    TargetColumns.push_back(ReadTargetColumn());
    p.SkipChar('=');
    ReadValue(kSetValueFlags);
  } while (p.SkipIfChar(','));
  if (p.IsKeyword("FROM")) {
    p.NextToken();
    // The target has been read already, so it is passed on and the FROM list joins further tables
    // to it. DELETE has no earlier table and passes null.
    ReadFromList(kChangeReservedWords, target);
  }
  ReadWhere();
  ReadCommitClause();
  ReadJoinOptimizeOptions();
  ReadEndOfStatement();
}

void TDataQuery::ParseDelete() {
  TExpressionParser& p = Parser();
  RequestLive = true;
  p.ExpectKeyword("FROM");
  p.NextToken();
  ReadFromList(kChangeReservedWords, nullptr);
  ReadWhere();
  ReadCommitClause();
  ReadJoinOptimizeOptions();
  ReadEndOfStatement();
}

}  // namespace vaskor
