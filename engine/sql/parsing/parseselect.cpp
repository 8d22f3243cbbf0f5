// The SELECT grammar: select list, INTO, FROM with joins, WHERE, GROUP BY, HAVING, ORDER BY, the
// trailing options and the set operations; also the table references that UPDATE and DELETE share.
// Invariant: every aggregate of a select item is either the item itself or a nested aggregate item
// linked from its call node, and no column stands outside an aggregate in an expression over them.
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/runtime/expreval.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/paths.h"
#include "engine/sql/parsing/query.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// The flags go to the parser with each clause. Aggregates are allowed only in select items and
// HAVING, parameters only in join conditions and WHERE, and sub-selects only in WHERE.
constexpr TParseFlags kSelectItemFlags = pfAggregates | pfStar | pfConditions | pfQualifiedNames;
constexpr TParseFlags kJoinFlags = pfConditions | pfParameters | pfQualifiedNames;
constexpr TParseFlags kWhereFlags = pfConditions | pfParameters | pfSubSelects | pfQualifiedNames;
constexpr TParseFlags kHavingFlags = pfAggregates | pfConditions | pfQualifiedNames;

// The first node of the subtrees below `node` (not `node` itself) that `test` accepts, searched
// without recursion.
template <class TTest>
TExpToken* FindBelow(TExpToken* node, TTest test) {
  // An explicit stack replaces recursion. Children are pushed last to first, with Left on top, so
  // nodes come off in left-to-right preorder and the first match is the leftmost one, which is the
  // node an error should point at.
  std::vector<TExpToken*> pending;
  auto push = [&](TExpToken* n) {
    if (n == nullptr) return;
    for (auto it = n->Args.rbegin(); it != n->Args.rend(); ++it) {
      if (*it != nullptr) pending.push_back(*it);
    }
    if (n->Right != nullptr) pending.push_back(n->Right);
    if (n->Left != nullptr) pending.push_back(n->Left);
  };
  // Pushes the children of the start node, not the node itself. FillAggregate relies on this: the
  // call it passes in is itself an aggregate and must not match.
  push(node);
  while (!pending.empty()) {
    TExpToken* n = pending.back();
    pending.pop_back();
    if (test(n)) return n;
    push(n);
  }
  return nullptr;
}

// Reads the raw value bytes at the width of the type: eight for fdLargeInt, four for everything
// else. The caller must already know that the node is an integer constant, as ReadOrderItem does
// through CheckIntegerOperand.
int64_t IntegerConstant(const TExpToken& node) {
  if (node.DataType == fdLargeInt) {
    int64_t value = 0;
    std::memcpy(&value, node.Value(), sizeof value);
    return value;
  }
  int32_t value = 0;
  std::memcpy(&value, node.Value(), sizeof value);
  return value;
}

// Builds the node that a parsed integer literal would give, including its text. The caller takes
// ownership of the returned pointer.
TExpToken* NewIntegerConstant(int32_t value, void* query) {
  auto* node = new TExpToken;
  node->TokenClass = tcConstant;
  node->DataType = fdInteger;
  node->SetSize(4);
  std::memcpy(node->Value(), &value, sizeof value);
  node->Text = std::to_string(value);
  node->SubQuery = query;
  return node;
}

}  // namespace

// Codes that are not aggregates give akNone, so a new aggregate function needs a case here before
// FillAggregate can record its kind.
TAggregateKind AggregateKindOf(TExpTokenCode code) {
  switch (code) {
    case ecSum:
      return akSum;
    case ecRunSum:
      return akRunSum;
    case ecMin:
      return akMin;
    case ecMax:
      return akMax;
    case ecAvg:
      return akAvg;
    case ecStdDev:
      return akStdDev;
    case ecCount:
      return akCount;
    case ecList:
      return akList;
    default:
      return akNone;
  }
}

// The result name follows the column name only while it is still empty, and "*" never becomes a
// result name. For SELECT Name both become "Name"; an alias read with the item then replaces only
// ResultName.
void TResultField::SetColumnName(const std::string& name) {
  if (name == ColumnName) return;
  ColumnName = name;
  if (ResultName.empty() && name != "*") ResultName = name;
}

// Entered with SELECT already consumed. The clauses are tried in one fixed order and an absent one
// consumes nothing, so a clause out of place stays the current token and, in a root statement,
// fails at the end-of-statement check.
void TDataQuery::ParseSelect() {
  TExpressionParser& p = Parser();
  // @@IDENTITY arrives as two '@' tokens and a keyword. This form has no FROM, so the statement
  // must end right after it.
  if (p.IsTokenType('@')) {
    p.NextToken();
    p.SkipChar('@');
    p.ExpectKeyword("IDENTITY");
    p.NextToken();
    SelectIdentity = true;
    ReadEndOfStatement();
    return;
  }
  if (p.IsKeyword("ALL")) p.NextToken();
  if (p.IsKeyword("DISTINCT")) {
    Distinct = true;
    p.NextToken();
  }
  do {
    ReadSelectItem();
  } while (p.SkipIfChar(','));
  // True only for a lone star. SELECT *, a has two items and does not count; the table qualifier
  // is not looked at, so a qualified star on its own does.
  const TExpToken* only = SelectList.size() == 1 ? SelectList.front()->Expression.get() : nullptr;
  AllColumns = only != nullptr && only->TokenClass == tcColumn && only->ColumnName == "*";
  ReadIntoClause();
  p.ExpectKeyword("FROM");
  p.NextToken();
  // These words can follow a table, so they must not be taken for a bare correlation name: in FROM
  // t WHERE ..., WHERE would otherwise become the name of t. The list has a fixed length, so
  // outside INSERT ... SELECT its last entry just repeats EXCLUSIVE.
  ReadFromList({"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP",
                "RANGE", "ENCRYPTED", "LOCALE", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "UNION", "INTERSECT",
                "EXCEPT", "FULL", "OUTER", "CROSS",
                // In INSERT ... SELECT a COMMIT begins the INSERT's COMMIT clause.
                Context == qcInsertSelect ? "COMMIT" : "EXCLUSIVE"},
               nullptr);
  ReadWhere();
  if (p.IsKeyword("GROUP")) {
    p.NextToken();
    p.ExpectKeyword("BY");
    p.NextToken();
    do {
      // Passing false leaves ASC and DESC unread, since a grouping column has no direction.
      GroupByItems.push_back(ReadOrderItem<TGroupByField>(false));
    } while (p.SkipIfChar(','));
    HasGroupBy = true;
  }
  if (p.IsKeyword("HAVING")) {
    p.NextToken();
    Having.reset(p.ParseOr(kHavingFlags));
    HasHaving = HavingGiven = true;
  }
  // A set operand reads no ORDER BY of its own. In SELECT a FROM t UNION SELECT a FROM u ORDER BY
  // 1 the operand stops at ORDER, and the query that holds the operands reads the clause for the
  // merged result.
  if (SetOperation == soNone) {
    ReadOrderBy();
    if (!HasOrderBy && Context == qcSubQuery) AddImplicitOrderBy();
  }
  ReadSelectOptions();
  if (Parenthesised) {
    // An operand's own text ends before its closing parenthesis.
    if (SetOperation != soNone) StatementText = p.GetStatementText();
    // The parenthesis closes this block alone, so it is consumed before any set operation is
    // looked for: in (SELECT ...) UNION ... the UNION stands outside it.
    p.SkipChar(')');
  }
  // An operand leaves the next UNION, INTERSECT or EXCEPT to the loop that created it. A chain of
  // three blocks therefore becomes one query with two operands in written order, not a nest.
  if (SetOperation != soNone) return;
  // An ORDER BY that was written closes the query, so no set operation may follow it. The implicit
  // one of a sub-query was not in the text and does not count.
  if (!HasOrderBy || ImplicitOrderBy) ReadSetOperations();
  // Nested queries leave the tokens after them to the enclosing grammar, such as the COMMIT clause
  // of an INSERT.
  if (Context == qcRoot) ReadEndOfStatement();
}

// Does nothing when the current token is not WHERE. This is the only clause read here whose flags
// allow sub-selects.
void TDataQuery::ReadWhere() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("WHERE")) return;
  p.NextToken();
  Where.reset(p.ParseOr(kWhereFlags));
  HasWhere = true;
}

void TDataQuery::ReadSelectItem() {
  TExpressionParser& p = Parser();
  // Marked before the first token of the item, so that ItemText covers both the expression and its
  // alias.
  p.MarkItemStart();
  auto item = std::make_unique<TResultField>(this);
  item->Expression.reset(p.ParseOr(kSelectItemFlags));
  const bool aliased = p.IsKeyword("AS");
  if (aliased) p.NextToken();
  // Without AS, a name after the expression is an alias unless it is INTO or FROM, which continue
  // the statement: SELECT price cost FROM t names the column cost. After AS those two words are
  // not excluded here, and RequireColumn rejects whatever does not parse as a column name.
  if (aliased || (p.IsNameToken() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM"))) {
    item->Alias.reset(p.ParsePrimary(pfQualifiedNames));
    Verifier().RequireColumn(item->Alias.get());
  }
  item->ItemText = p.GetItemText();
  ClassifySelectItem(*item);
  // The alias overrides the name that classification may have set. For a AS b, ColumnName stays a
  // and ResultName becomes b.
  if (item->Alias != nullptr) {
    item->ResultName = item->Alias->ColumnName;
    item->AutomaticName = false;
  }
  SelectList.push_back(std::move(item));
}

// Sorts an item into one of four shapes: a column (price), one aggregate call (SUM(price)), an
// expression over aggregates (SUM(price) / COUNT(*)) or a plain expression (price * 2). A lone
// call is tested before ContainsAggregate, because it is folded in the item itself and needs no
// hidden nested items.
void TDataQuery::ClassifySelectItem(TResultField& item) {
  TExpToken& expression = *item.Expression;
  if (expression.TokenClass == tcColumn) {
    item.TableQualifier = expression.TableQualifier;
    item.SetColumnName(expression.ColumnName);
  } else if (IsAggregateCall(&expression)) {
    FillAggregate(item, expression);
  } else if (ContainsAggregate(&expression)) {
    item.ExpressionFlag = true;
    item.AggregateExpression = true;
    ExpressionColumns = true;
    AggregateExpressions = true;
    CollectNestedAggregates(item);
  } else {
    item.ExpressionFlag = true;
    ExpressionColumns = true;
  }
}

// Records what the item computes and what it reads. It serves both select items and the hidden
// items made by CollectNestedAggregates, so the query-wide flags set here cover aggregates inside
// expressions too. An aggregate within an aggregate is refused at the position of the inner call.
void TDataQuery::FillAggregate(TResultField& item, TExpToken& call) {
  if (const TExpToken* inner = FindBelow(&call, [](TExpToken* n) { return IsAggregateCall(n); })) {
    Verifier().ErrorAtPosition(inner->Line, inner->Column, "Invalid nesting of aggregate functions");
  }
  item.AggregateKind = AggregateKindOf(call.Code);
  // The flags are only ever switched on here, so a later item of another kind cannot clear what an
  // earlier one needs.
  HasRunSum = HasRunSum || item.AggregateKind == akRunSum;
  HasAvg = HasAvg || item.AggregateKind == akAvg;
  HasStdDev = HasStdDev || item.AggregateKind == akStdDev;
  const TExpToken* argument = call.GetArg(0);
  // ColumnName is assigned directly instead of through SetColumnName, so SUM(price) does not take
  // "price" as its result name. An argument that is not a bare column, as in SUM(a * b), marks the
  // item as computed.
  if (argument != nullptr && argument->TokenClass == tcColumn) {
    item.TableQualifier = argument->TableQualifier;
    item.ColumnName = argument->ColumnName;
  } else {
    item.ExpressionFlag = true;
    ExpressionColumns = true;
  }
  // Only LIST has a separator, and it is optional; without a second argument ListSeparator keeps
  // its initial value.
  if (item.AggregateKind != akList || call.GetArg(1) == nullptr) return;
  // The separator is a constant: its value is taken once, here.
  item.ListSeparator = EvaluateConstantText(*call.GetArg(1));
}

// Gives every aggregate call in the expression a hidden item of its own. SUM(a) / COUNT(b) yields
// two nested items, while SUM(a) + b raises an error at b, because a column outside an aggregate
// has no single value for a group.
void TDataQuery::CollectNestedAggregates(TResultField& item) {
  std::vector<TExpToken*> pending{item.Expression.get()};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (IsAggregateCall(node)) {
      auto nested = std::make_unique<TResultField>(this);
      FillAggregate(*nested, *node);
      // The nested item owns a copy because the original call remains part of the outer
      // expression, which frees it. Sharing the node would free it twice.
      nested->Expression.reset(CopyExpression(node));
      nested->NestedAggregate = true;
      nested->ItemText = ExpressionToSql(node);
      // Evaluating the expression reads the value that execution leaves in the nested item.
      node->ValueSource = nested->Expression.get();
      // Moving the item into the list does not move its expression tree, so the ValueSource
      // pointer stays good for as long as the list holds the item and its expression is not
      // replaced.
      NestedAggregates.push_back(std::move(nested));
      // The walk does not go below an aggregate call, so the columns in its arguments are not
      // reported as non-aggregated.
      continue;
    }
    if (node->TokenClass == tcColumn) {
      Verifier().ErrorAtPosition(node->Line, node->Column,
                                 "Invalid use of non-aggregated column in expression");
    }
    // Left is pushed last and so visited first, which puts the nested items of a left operand
    // before those of the right one.
    for (TExpToken* argument : node->Args) {
      if (argument != nullptr) pending.push_back(argument);
    }
    if (node->Right != nullptr) pending.push_back(node->Right);
    if (node->Left != nullptr) pending.push_back(node->Left);
  }
}

// ---- FROM

void TDataQuery::ReadFromList(std::initializer_list<std::string_view> reserved, TSourceTable* updateTable) {
  TExpressionParser& p = Parser();
  // Counts the parentheses opened before a table and not yet closed. ReadJoins raises an error
  // unless it can bring the count back to zero, so each table after a comma starts afresh.
  int parentheses = 0;
  bool first = true;
  do {
    if (!first) SeveralTables = true;
    // For ((a JOIN b ON ...) JOIN c ON ...) this counts 2. ReadJoins takes one off after the first
    // condition and one after the second.
    parentheses += CountOpeningParentheses();
    ReadSourceTable(reserved, first ? updateTable : nullptr);
    ReadJoins(parentheses);
    first = false;
  } while (p.SkipIfChar(','));
}

// Reads a table name, an optional correlation name and an optional EXCLUSIVE. With updateTable it
// only checks that the reference names that table again and returns it, adding nothing to
// SourceTables; otherwise it appends a new entry.
TSourceTable* TDataQuery::ReadSourceTable(std::initializer_list<std::string_view> reserved,
                                          TSourceTable* updateTable) {
  TExpressionParser& p = Parser();
  // Position and text are kept before the name is consumed, since the mismatch is only known once
  // the parser has moved past it.
  const int32_t line = p.TokenLine();
  const int32_t column = p.TokenColumn();
  const std::string written = p.TokenText();
  const std::string name = ReadTableName();
  const std::string& extension = Database().Session().DataEngine().TableDataExtension();
  const std::string plainName = FileNameWithoutExt(name, extension);
  if (updateTable != nullptr && !SameText(plainName, FileNameWithoutExt(updateTable->TableName, extension))) {
    RaiseExpectedAt("UPDATE table name", written, line, column);
  }
  std::string correlation;
  const int32_t correlationLine = p.TokenLine();
  const int32_t correlationColumn = p.TokenColumn();
  const std::string correlationText = p.TokenText();
  bool aliased = false;
  if (p.IsKeyword("AS")) {
    p.NextToken();
    if (!p.IsNameToken()) p.ErrorExpected("table correlation name", false);
    aliased = true;
  } else if (p.IsNameToken()) {
    aliased = true;
    // Any one reserved word clears the flag, and the word stays the current token for the caller.
    // After AS the list is not consulted.
    for (const std::string_view word : reserved) aliased = aliased && !p.IsKeyword(word);
  }
  if (aliased) {
    correlation = p.TokenValue();
    p.NextToken();
  }
  if (updateTable != nullptr) {
    // The correlation name may be left out when the UPDATE table is repeated, but one that is
    // given must match.
    if (aliased && !SameText(correlation, updateTable->CorrelationName)) {
      RaiseExpectedAt("UPDATE table correlation name", correlationText, correlationLine, correlationColumn);
    }
    if (p.IsKeyword("EXCLUSIVE")) {
      updateTable->Exclusive = true;
      p.NextToken();
    }
    return updateTable;
  }
  // Tables are numbered from 1 in the order in which they are read.
  auto table = std::make_unique<TSourceTable>(this, static_cast<int32_t>(SourceTables.size() + 1));
  table->TableName = name;
  table->CorrelationName = aliased ? correlation : plainName;
  table->Line = line;
  table->Column = column;
  if (p.IsKeyword("EXCLUSIVE")) {
    table->Exclusive = true;
    p.NextToken();
  }
  // Checked before the table joins the list, so a duplicate is never stored.
  CheckDuplicateTableName(*table);
  SourceTables.push_back(std::move(table));
  // The pointer survives growth of the vector, because the elements are separately allocated. Join
  // expressions keep it in their Table field.
  return SourceTables.back().get();
}

// Compares correlation names, not table names: FROM t a, t b is accepted, while FROM t, t is
// refused. The error carries the position of the reference listed first.
void TDataQuery::CheckDuplicateTableName(const TSourceTable& table) const {
  for (const auto& other : SourceTables) {
    if (other.get() != &table && SameText(other->CorrelationName, table.CorrelationName)) {
      Parser().RaiseAt(
          "Duplicate table or table correlation name " + table.CorrelationName + " in " + Parser().Context,
          other->Line, other->Column);
    }
  }
}

// Reads the joins that follow a table, each with a mandatory ON, and closes parentheses after each
// condition. The count is passed by reference and is zero when this returns.
void TDataQuery::ReadJoins(int& parentheses) {
  TExpressionParser& p = Parser();
  for (;;) {
    TJoinKind kind = jkInner;
    if (p.IsKeyword("JOIN")) {
      kind = jkInner;
    } else if (p.IsKeyword("INNER")) {
      p.NextToken();
      p.ExpectKeyword("JOIN");
    } else if (p.IsKeyword("LEFT") || p.IsKeyword("RIGHT")) {
      // The side is noted before the keyword is consumed, because IsKeyword looks at the current
      // token only. OUTER is optional.
      kind = p.IsKeyword("LEFT") ? jkLeftOuter : jkRightOuter;
      p.NextToken();
      if (p.IsKeyword("OUTER")) p.NextToken();
      p.ExpectKeyword("JOIN");
    } else {
      break;
    }
    p.NextToken();
    SeveralTables = true;
    // ON must be reserved here, or the start of the join condition would be taken for the joined
    // table's correlation name.
    TSourceTable* table = ReadSourceTable({"EXCLUSIVE", "ON", "FULL", "OUTER", "CROSS"}, nullptr);
    p.ExpectKeyword("ON");
    p.NextToken();
    auto join = std::make_unique<TJoinExpression>();
    join->Kind = kind;
    join->Table = table;
    join->Condition.reset(p.ParseOr(kJoinFlags));
    JoinExpressions.push_back(std::move(join));
    while (parentheses > 0 && p.SkipIfChar(')')) --parentheses;
  }
  // A table in parentheses of its own, without a join, closes them here too.
  while (parentheses > 0 && p.SkipIfChar(')')) --parentheses;
  if (p.IsKeyword("FULL")) p.ErrorInvalid(false);
  if (parentheses != 0) p.ErrorExpectedChar(')');
}

// ---- ORDER BY, GROUP BY

template <class TItem>
std::unique_ptr<TItem> TDataQuery::ReadOrderItem(bool direction) {
  TExpressionParser& p = Parser();
  TExpressionVerifier& v = Verifier();
  p.MarkItemStart();
  auto item = std::make_unique<TItem>(this);
  item->Token.reset(p.ParsePrimary(pfQualifiedNames));
  // ASC is consumed but sets nothing, since ascending is the default. With direction false such a
  // word stays the current token.
  if (direction) {
    if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
      p.NextToken();
    } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
      item->Descending = true;
      p.NextToken();
    }
  }
  item->ItemText = p.GetItemText();
  const TExpToken& token = *item->Token;
  v.RequireColumnOrConstant(&token);
  // A column is identified by name and qualifier; only the constant form goes on to set
  // ColumnNumber.
  if (token.TokenClass == tcColumn) {
    item->ColumnName = token.ColumnName;
    item->TableQualifier = token.TableQualifier;
    return item;
  }
  v.CheckIntegerOperand(&token, false);
  const int64_t number = IntegerConstant(token);
  // Checked before the cast to 16 bits, where 65536 would wrap to 0. Positions count from 1, so 0
  // and negative numbers are refused as well.
  if (number < 1 || number > kMaxColumnNumber) {
    v.ErrorExpected(&token, "Integer from 1 to " + std::to_string(kMaxColumnNumber));
  }
  item->ColumnNumber = static_cast<uint16_t>(number);
  return item;
}

void TDataQuery::ReadOrderBy() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("ORDER")) return;
  p.NextToken();
  p.ExpectKeyword("BY");
  p.NextToken();
  // Drops the item that AddImplicitOrderBy may have left. A sub-query with set operations gets its
  // implicit order first and may still end in an ORDER BY of its own, which replaces it.
  OrderByItems.clear();
  HasOrderBy = true;
  ImplicitOrderBy = false;
  OrderByNoCase = false;
  do {
    OrderByItems.push_back(ReadOrderItem<TOrderByField>(true));
  } while (p.SkipIfChar(','));
  if (p.IsKeyword("NOCASE")) {
    OrderByNoCase = true;
    p.NextToken();
  }
}

// Gives a sub-query the order that ORDER BY 1 would, by building the item as ReadOrderItem would
// have. The flag check keeps a second call from adding another item.
void TDataQuery::AddImplicitOrderBy() {
  if (ImplicitOrderBy) return;
  HasOrderBy = ImplicitOrderBy = true;
  OrderByNoCase = false;
  auto item = std::make_unique<TOrderByField>(this);
  item->ItemText = "1";
  item->ColumnNumber = 1;
  item->Token.reset(NewIntegerConstant(1, this));
  OrderByItems.push_back(std::move(item));
}

// ---- Options and set operations

void TDataQuery::ReadSelectOptions() {
  // Each option is optional but the order is fixed. ReadSetOperations calls this again after the
  // last operand; an option missing there keeps the value read earlier.
  TExpressionParser& p = Parser();
  if (p.IsKeyword("TOP")) {
    p.NextToken();
    // TOP 0 is accepted and differs from the initial -1, which stands for no TOP clause. The upper
    // bound keeps the cast to 32 bits exact.
    TopCount = static_cast<int32_t>(ReadInteger(0, std::numeric_limits<int32_t>::max()));
  }
  if (p.IsKeyword("LOCALE")) ReadLocale();
  if (p.IsKeyword("ENCRYPTED")) ReadEncryptedWith();
  ReadJoinOptimizeOptions();
}

// Accepts LOCALE CODE with a number or LOCALE with a name, and in both forms refuses a locale the
// engine does not know.
void TDataQuery::ReadLocale() {
  TExpressionParser& p = Parser();
  TDataEngine& engine = Database().Session().DataEngine();
  p.NextToken();
  if (p.IsKeyword("CODE")) {
    p.NextToken();
    const std::string text = p.TokenText();
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The token must be an integer, convert completely and fit 32 bits before the engine is asked,
    // so IsValidLocale never sees a half-read number.
    if (!p.IsTokenType(ltInteger) || error != std::errc() || end != text.data() + text.size() ||
        !engine.IsValidLocale(id)) {
      p.ErrorExpected("locale code", false);
    }
    LocaleId = id;
  } else {
    if (!p.IsNameToken() || !engine.LocaleNameExists(p.TokenValue()))
      p.ErrorExpected("locale constant", false);
    LocaleId = engine.LocaleIdFromName(p.TokenValue());
  }
  // The value stays the current token until it is accepted, so that an error points at it.
  p.NextToken();
  LocaleGiven = true;
}

void TDataQuery::ReadEncryptedWith() {
  TExpressionParser& p = Parser();
  p.NextToken();
  p.ExpectKeyword("WITH");
  p.NextToken();
  if (!p.IsStringToken()) p.ErrorExpected("String", false);
  Password = p.TokenValue();
  // An empty string turns encryption off, while EncryptedGiven still records that the clause was
  // written.
  Encrypted = !Password.empty();
  EncryptedGiven = true;
  p.NextToken();
}

// Collects the chain of set operations as operands of this query. ORDER BY and options are read
// afterwards only if there was an operand, because without one ParseSelect has already read them.
void TDataQuery::ReadSetOperations() {
  TExpressionParser& p = Parser();
  bool any = false;
  for (;;) {
    uint8_t code;
    if (p.IsKeyword("UNION")) {
      code = soUnion;
    } else if (p.IsKeyword("INTERSECT")) {
      code = soIntersect;
    } else if (p.IsKeyword("EXCEPT")) {
      code = soExcept;
    } else {
      break;
    }
    p.NextToken();
    if (p.IsKeyword("ALL")) {
      // Depends on the enum placing each ALL form right after its plain form: soUnion 1 becomes
      // soUnionAll 2, and soExcept 5 becomes soExceptAll 6. DISTINCT is the default and leaves the
      // code as it is.
      ++code;
      p.NextToken();
    } else if (p.IsKeyword("DISTINCT")) {
      p.NextToken();
    }
    if (!p.IsKeyword("SELECT") && !p.IsTokenType('(')) p.ErrorExpected("SELECT", false);
    auto operand = std::make_unique<TDataQuery>(Base);
    operand->RequestLive = true;
    // Set before parsing, because ParseSelect tests it to leave ORDER BY and further set
    // operations to this query.
    operand->SetOperation = code;
    TDataQuery& current = *operand;
    // The operand is handed to the list before it is parsed, so a syntax error inside it leaves it
    // owned by this query. The reference taken above stays valid, since only the pointer moves.
    AddSetOperand(std::move(operand));
    ParseNested(current);
    any = true;
  }
  if (!any) return;
  ReadOrderBy();
  ReadSelectOptions();
}

}  // namespace vaskor
