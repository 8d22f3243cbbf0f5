// The query object: construction, the statement kinds, the dispatch from the leading keywords to the
// grammars, and the clauses the grammars share. Invariant: a query's error context is set from its
// own leading keywords before its grammar runs, and the statement mark of an enclosing query is
// given back when a nested one is done.
#include "engine/sql/parsing/query.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"
#include "engine/sql/statementbase.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {
namespace {

// Indexed by the value of TStatementKind, so the order must match the enum: skDropTable is 14 and
// entry 14, counted from 0, is "DROP TABLE".
constexpr std::string_view kKindNames[] = {
    "UNKNOWN",           "SELECT",        "INSERT",         "UPDATE",       "DELETE",       "CREATE TABLE",
    "ALTER TABLE",       "EMPTY TABLE",   "OPTIMIZE TABLE", "EXPORT TABLE", "IMPORT TABLE", "VERIFY TABLE",
    "REPAIR TABLE",      "UPGRADE TABLE", "DROP TABLE",     "RENAME TABLE", "CREATE INDEX", "DROP INDEX",
    "START TRANSACTION", "ROLLBACK",      "COMMIT",         "BACKUP",       "RESTORE"};

// Leading keywords that must be followed by TABLE, with their kinds.
constexpr std::pair<std::string_view, TStatementKind> kTableStatements[] = {
    {"ALTER", skAlterTable},   {"EMPTY", skEmptyTable},     {"OPTIMIZE", skOptimizeTable},
    {"EXPORT", skExportTable}, {"IMPORT", skImportTable},   {"VERIFY", skVerifyTable},
    {"REPAIR", skRepairTable}, {"UPGRADE", skUpgradeTable}, {"RENAME", skRenameTable}};

// Drops line breaks and raises only the letters a to z, so the result does not depend on the
// locale and other bytes pass through unchanged.
std::string UpperWithoutLineBreaks(std::string_view text) {
  std::string upper;
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return upper;
}

// Counts a nested statement against the parser's nesting bound for as long as it is parsed.
class TNestedStatement {
 public:
  // For a root statement the pointer stays null and neither constructor nor destructor touches the
  // nesting count.
  explicit TNestedStatement(TExpressionParser& parser, bool nested) : parser_(nested ? &parser : nullptr) {
    if (parser_ != nullptr) parser_->EnterNesting();
  }
  // Runs on an exception too, so a syntax error inside a nested statement still gives its level
  // back.
  ~TNestedStatement() {
    if (parser_ != nullptr) parser_->LeaveNesting();
  }
  TNestedStatement(const TNestedStatement&) = delete;
  TNestedStatement& operator=(const TNestedStatement&) = delete;

 private:
  TExpressionParser* parser_;
};

}  // namespace

// A value beyond the table gives the name of entry 0 instead of reading past the end.
std::string_view StatementKindName(uint8_t kind) {
  return kind < std::size(kKindNames) ? kKindNames[kind] : kKindNames[0];
}

// Several kinds share one right: CREATE INDEX needs the one of CREATE TABLE, and OPTIMIZE, VERIFY,
// REPAIR and UPGRADE share 8. Transaction statements get -1, which makes CheckRights skip the
// session.
int StatementKindRight(uint8_t kind) {
  switch (kind) {
    case skSelect:
    case skExportTable:
      return 0;
    case skInsert:
    case skImportTable:
      return 1;
    case skUpdate:
      return 2;
    case skDelete:
    case skEmptyTable:
      return 3;
    case skCreateTable:
    case skCreateIndex:
      return 4;
    case skAlterTable:
      return 5;
    case skDropTable:
    case skDropIndex:
      return 6;
    case skRenameTable:
      return 7;
    case skOptimizeTable:
    case skVerifyTable:
    case skRepairTable:
    case skUpgradeTable:
      return 8;
    case skBackup:
      return 9;
    case skRestore:
      return 10;
    default:
      return -1;
  }
}

TDataQuery::TDataQuery(TStatementBase* statement) : Base(statement), Statement(statement->Owner()) {}

TDataQuery::~TDataQuery() {
  ReleaseTarget();
}

// ResultCursor may be the target cursor itself, so it is compared before TargetCursor is cleared.
// Both views are reset before the release, so that no member still points into the table; a result
// cursor of another origin is left alone.
void TDataQuery::ReleaseTarget() noexcept {
  if (ResultCursor == TargetCursor) ResultCursor = nullptr;
  TargetCursor = nullptr;
  TargetDatabase = nullptr;
  Target.Release();
}

void TDataQuery::AddSubQuery(std::unique_ptr<TDataQuery> query) {
  SubQueries.push_back(std::move(query));
}

void TDataQuery::AddSetOperand(std::unique_ptr<TDataQuery> query) {
  SetOperands.push_back(std::move(query));
}

TDataDirectory& TDataQuery::Database() const {
  return Base->Database();
}

// The parser belongs to the statement and is shared: a nested query created with the same Base
// reads from the same token position.
TExpressionParser& TDataQuery::Parser() const {
  return *Base->Parser();
}

TExpressionVerifier& TDataQuery::Verifier() const {
  return *Base->Verifier();
}

// Null when no table was read, as for SELECT @@IDENTITY.
TSourceTable* TDataQuery::FirstSourceTable() const {
  return SourceTables.empty() ? nullptr : SourceTables.front().get();
}

void TDataQuery::CheckRights(TDataDirectory& database) const {
  const int right = StatementKindRight(StatementKind);
  if (right >= 0) database.Session().CheckRight(database, static_cast<uint8_t>(right));
}

void TDataQuery::RaiseExecutionError(const std::string& message) const {
  Engine().RaiseError(VASKOR_SQLEXEC, {.Database = Database().GetDatabaseName(), .Message = message});
}

void TDataQuery::WritePlanLine(std::string_view text) const {
  Base->PlanLines().push_back(WrapPlanText(text));
}

// ---- Dispatch

void TDataQuery::Parse(TDataQuery* parent) {
  if (Executed) return;
  ParentQuery = parent;
  TExpressionParser& p = Parser();
  TNestedStatement nesting(p, parent != nullptr);
  // Taken before the mark is moved to this query, so that the text of an enclosing statement can
  // still begin at its own first token.
  const size_t outerMark = p.StatementMark();
  if (p.IsTokenType('(')) {
    p.NextToken();
    // Marked after the parenthesis is consumed, so the query's text begins with SELECT.
    p.MarkStatementStart();
    Parenthesised = true;
    if (!p.IsKeyword("SELECT")) p.ErrorExpected("SELECT", false);
    StatementKind = skSelect;
  } else {
    p.MarkStatementStart();
    auto next = [&] { p.NextToken(); };
    if (p.IsKeyword("SELECT")) {
      StatementKind = skSelect;
    } else if (p.IsKeyword("INSERT")) {
      StatementKind = skInsert;
    } else if (p.IsKeyword("UPDATE")) {
      StatementKind = skUpdate;
    } else if (p.IsKeyword("DELETE")) {
      StatementKind = skDelete;
    } else if (p.IsKeyword("CREATE")) {
      // Two-word kinds stop on their second word, just as one-word kinds stop on their first, so
      // the shared step after the dispatch consumes exactly the last keyword examined. After
      // UNIQUE or NOCASE the rest, with INDEX, is left to ParseCreateIndex.
      next();
      if (p.IsKeyword("TABLE")) {
        StatementKind = skCreateTable;
      } else if (p.IsKeyword("INDEX")) {
        StatementKind = skCreateIndex;
      } else if (p.IsKeyword("UNIQUE")) {
        StatementKind = skCreateIndex;
        IndexUnique = true;
      } else if (p.IsKeyword("NOCASE")) {
        StatementKind = skCreateIndex;
        IndexNoCase = true;
      } else {
        p.ErrorExpected("TABLE, INDEX, UNIQUE, or NOCASE", false);
      }
    } else if (p.IsKeyword("DROP")) {
      next();
      if (p.IsKeyword("TABLE")) {
        StatementKind = skDropTable;
      } else if (p.IsKeyword("INDEX")) {
        StatementKind = skDropIndex;
      } else {
        p.ErrorExpected("TABLE or INDEX", false);
      }
    } else if (p.IsKeyword("START")) {
      next();
      p.ExpectKeyword("TRANSACTION");
      StatementKind = skStartTransaction;
    } else if (p.IsKeyword("ROLLBACK")) {
      StatementKind = skRollback;
    } else if (p.IsKeyword("COMMIT")) {
      StatementKind = skCommit;
    } else {
      // StatementKind stays skNone when no word matches, and that is what the check after the loop
      // tests.
      for (const auto& [word, kind] : kTableStatements) {
        if (!p.IsKeyword(word)) continue;
        next();
        p.ExpectKeyword("TABLE");
        StatementKind = kind;
        break;
      }
      if (StatementKind == skNone) {
        p.ErrorExpected(
            "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
            "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT",
            false);
      }
    }
  }
  p.NextToken();
  // Must run when only the leading keywords are consumed, because the context is made from the
  // text read so far.
  SetContextFromKeywords();
  switch (StatementKind) {
    case skSelect:
      ParseSelect();
      break;
    case skInsert:
      ParseInsert();
      break;
    case skUpdate:
      ParseUpdate();
      break;
    case skDelete:
      ParseDelete();
      break;
    case skCreateTable:
      ParseCreateTable();
      break;
    case skAlterTable:
      ParseAlterTable();
      break;
    case skCreateIndex:
      ParseCreateIndex();
      break;
    case skDropIndex:
      ParseDropIndex();
      break;
    case skExportTable:
    case skImportTable:
      ParseTransfer();
      break;
    case skStartTransaction:
      ParseStartTransaction();
      break;
    // Takes the remaining kinds: EMPTY, OPTIMIZE, VERIFY, REPAIR, UPGRADE, DROP and RENAME TABLE,
    // ROLLBACK and COMMIT.
    default:
      ParseMaintenance();
      break;
  }
  // A grammar that has already recorded its text keeps it: ReadEndOfStatement does so before the
  // ';', and a parenthesised set operand before its ')'.
  if (StatementText.empty()) StatementText = p.GetStatementText();
  if (parent != nullptr) p.RestoreStatementMark(outerMark);
}

// The parser's owner is switched to the nested query while it parses and put back afterwards, so
// later tokens belong to the outer query again.
void TDataQuery::ParseNested(TDataQuery& query) {
  TExpressionParser& p = Parser();
  void* outer = p.OwnerQuery;
  p.OwnerQuery = &query;
  query.Parse(this);
  p.OwnerQuery = outer;
}

// A statement beginning with select gives "SELECT SQL statement". Parser and verifier get the same
// text, so errors from both name the statement alike.
void TDataQuery::SetContextFromKeywords() {
  TExpressionParser& p = Parser();
  const std::string context = UpperWithoutLineBreaks(p.GetStatementText()) + " SQL statement";
  p.Context = context;
  Verifier().Context = context;
}

// ---- Shared clauses

void TDataQuery::RaiseExpectedAt(std::string_view what, const std::string& found, int32_t line,
                                 int32_t column) const {
  Parser().RaiseAt(
      "Expected " + std::string(what) + " but instead found " + found + " in " + Parser().Context, line,
      column);
}

// Takes a name with at most one backslash part: Memory\orders is read as three tokens and returned
// as one string. A second backslash is not consumed.
std::string TDataQuery::ReadTableName() {
  TExpressionParser& p = Parser();
  if (!p.IsNameToken()) p.ErrorExpected("table name", false);
  std::string name = p.TokenValue();
  p.NextToken();
  if (p.IsTokenType('\\')) {
    p.NextToken();
    if (!p.IsNameToken()) p.ErrorExpected("table name", false);
    name += '\\';
    name += p.TokenValue();
    p.NextToken();
  }
  return name;
}

void TDataQuery::ReadIntoClause() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("INTO")) return;
  // Only the statement's root query has no parent: sub-queries, set operands and INSERT's SELECT do.
  if (ParentQuery != nullptr) p.ErrorInvalid(false);
  p.NextToken();
  // The rows go into a table of their own, so a live result is no longer asked for.
  RequestLive = false;
  TargetTableName = ReadTableName();
}

void TDataQuery::ReadEndOfStatement() {
  TExpressionParser& p = Parser();
  // The statement's text ends with its last token, before the ';'.
  StatementText = p.GetStatementText();
  // One ';' is consumed and nothing after it is examined, so whatever follows is left for the next
  // parse.
  if (p.SkipIfChar(';')) return;
  if (p.IsTokenType(ltEnd)) return;
  p.ErrorExpected("end of statement", false);
}

int TDataQuery::CountOpeningParentheses() {
  TExpressionParser& p = Parser();
  int count = 0;
  while (p.SkipIfChar('(')) ++count;
  return count;
}

// False means that no token was consumed. Once IF is seen the clause is committed, and a missing
// EXISTS is an error.
bool TDataQuery::ReadIfExists() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("IF")) return false;
  p.NextToken();
  p.ExpectKeyword("EXISTS");
  p.NextToken();
  return true;
}

bool TDataQuery::ReadIfNotExists() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("IF")) return false;
  p.NextToken();
  p.ExpectKeyword("NOT");
  p.NextToken();
  p.ExpectKeyword("EXISTS");
  p.NextToken();
  return true;
}

std::string TDataQuery::EvaluateConstantText(TExpToken& tree) {
  // Verified and evaluated where it stands, so that errors keep the positions of the text; a
  // column has no value to give here.
  if (const TExpToken* column = FirstColumnReference(&tree)) Verifier().RequireConstant(column);
  // Verification comes first, so that evaluation runs on a checked tree, and the string check
  // rejects other operand types before the bytes are read as text.
  Verifier().Verify(&tree, false, true);
  Verifier().CheckStringOperand(&tree, true);
  EvaluateExpression(tree, nullptr, nullptr, nullptr, 0);
  // A NULL constant gives an empty string.
  if (tree.IsNull) return {};
  const auto* text = reinterpret_cast<const char*>(tree.Value());
  // The length is bounded by the value's size, so text that fills its buffer without a terminating
  // zero is not read past the end.
  return std::string(text, strnlen(text, static_cast<size_t>(tree.Size())));
}

uint8_t TDataQuery::ReadKeywordChoice(std::initializer_list<std::pair<std::string_view, uint8_t>> choices,
                                      std::string_view what) {
  TExpressionParser& p = Parser();
  // The first matching word wins. Without a match nothing is consumed, and the error points at the
  // current token.
  for (const auto& [word, value] : choices) {
    if (!p.IsKeyword(word)) continue;
    p.NextToken();
    return value;
  }
  p.ErrorExpected(what, false);
}

// Checks the token before consuming it, so an error stands at the number. For TOP the range is 0
// to 2147483647: 3000000000 converts to 64 bits but is refused, which lets callers narrow the
// result.
int64_t TDataQuery::ReadInteger(int64_t low, int64_t high) {
  TExpressionParser& p = Parser();
  if (!p.IsTokenType(ltInteger)) p.ErrorExpected("Integer", false);
  const std::string text = p.TokenText();
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The conversion must succeed and use the whole token; a number too large for 64 bits fails here
  // as well.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    p.ErrorExpected("Integer from " + std::to_string(low) + " to " + std::to_string(high), false);
  }
  p.NextToken();
  return value;
}

}  // namespace vaskor
