// The grammars of the statements on whole tables (EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR,
// UPGRADE, DROP and RENAME TABLE) and of the transaction statements. Invariant: the transfer options
// are read in their one fixed order, and a delimiter or decimal separator is always one character.
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"
#include "engine/sql/parsing/query.h"

namespace vaskor {

// Parses statements that act on whole tables or on transactions, storing names and switches in the
// query's fields. ParseMaintenance branches on StatementKind, which must be set beforehand: COMMIT
// and ROLLBACK leave early, and the others read a table name and then the options of their kind.
// ParseTransfer handles export and import with one grammar, using ReadSingleCharacter for its
// one-character options, and ParseStartTransaction reads an optional table list. All of them
// finish with ReadEndOfStatement.
void TDataQuery::ParseMaintenance() {
  TExpressionParser& p = Parser();
  if (StatementKind == skRollback || StatementKind == skCommit) {
    if (p.IsKeyword("WORK")) p.NextToken();
    // FLUSH is taken for COMMIT alone; after ROLLBACK the word stays unread.
    if (StatementKind == skCommit && p.IsKeyword("FLUSH")) {
      Flush = true;
      p.NextToken();
    }
    ReadEndOfStatement();
    return;
  }
  IfExists = ReadIfExists();
  TargetTableName = ReadTableName();
  switch (StatementKind) {
    case skOptimizeTable:
      // Cleared first, so that without an ON clause the name is empty and no earlier value shows
      // through.
      IndexName.clear();
      if (p.IsKeyword("ON")) {
        p.NextToken();
        if (!p.IsNameToken()) p.ErrorExpected("index name", false);
        IndexName = p.TokenValue();
        p.NextToken();
      }
      if (p.IsKeyword("NOBACKUP")) {
        NoBackup = true;
        p.NextToken();
      }
      break;
    case skRepairTable:
      if (p.IsKeyword("FORCEINDEXREBUILD")) {
        ForceIndexRebuild = true;
        p.NextToken();
      }
      break;
    case skRenameTable:
      p.ExpectKeyword("TO");
      p.NextToken();
      NewTableName = ReadTableName();
      break;
    // The remaining kinds need nothing beyond the table name.
    default:
      break;
  }
  ReadEndOfStatement();
}

// Called with the option word still current, which it skips before parsing the constant. A longer
// constant gives its first character.
char TDataQuery::ReadSingleCharacter(std::string_view what) {
  TExpressionParser& p = Parser();
  TExpressionVerifier& v = Verifier();
  p.NextToken();
  TOwnedExpression value(p.ParsePrimary(0));
  v.RequireConstant(value.get());
  v.CheckStringOperand(value.get(), false);
  // An empty string would leave no character to take.
  const std::string text = EvaluateConstantText(*value);
  // This check has to precede front(), which is undefined on an empty string.
  if (text.empty()) v.ErrorExpected(value.get(), what);
  return text.front();
}

void TDataQuery::ParseTransfer() {
  TExpressionParser& p = Parser();
  IfExists = ReadIfExists();
  TargetTableName = ReadTableName();
  if (p.IsKeyword("EXCLUSIVE")) {
    Exclusive = true;
    p.NextToken();
  }
  // Export and import differ in this one word; the rest of the grammar is shared.
  const char* direction = StatementKind == skExportTable ? "TO" : "FROM";
  p.ExpectKeyword(direction);
  p.NextToken();
  if (!p.IsNameToken()) p.ErrorExpected("file name", false);
  FileName = p.TokenValue();
  p.NextToken();
  // The delimiter gets a value either way, a comma when the clause is absent. DecimalSeparator,
  // DateFormat and TimeFormat are left alone unless written.
  Delimiter = p.IsKeyword("DELIMITER") ? ReadSingleCharacter("delimiter character") : ',';
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    p.ExpectKeyword("HEADERS");
    p.NextToken();
    WithHeaders = true;
  }
  if (p.IsKeyword("COLUMNS")) {
    p.NextToken();
    p.SkipChar('(');
    // Creating the list marks that COLUMNS was written and drops names from an earlier parse;
    // without the clause ColumnNames is not touched.
    ColumnNames.emplace();
    do {
      if (!p.IsNameToken()) p.ErrorExpected("column name", false);
      ColumnNames->push_back(p.TokenValue());
      p.NextToken();
    } while (p.SkipIfChar(','));
    p.SkipChar(')');
  }
  // Formats must be plain string tokens, unlike the delimiter, which is parsed as a constant
  // expression.
  auto format = [&](std::string& target, std::string_view what) {
    p.NextToken();
    if (!p.IsStringToken()) p.ErrorExpected(what, false);
    target = p.TokenValue();
    p.NextToken();
  };
  if (p.IsKeyword("DATE")) format(DateFormat, "date format string");
  if (p.IsKeyword("TIME")) format(TimeFormat, "time format string");
  if (p.IsKeyword("DECIMAL")) DecimalSeparator = ReadSingleCharacter("decimal separator");
  ReadEndOfStatement();
}

void TDataQuery::ParseStartTransaction() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    // The list is emptied before it is filled, so it holds just the tables named in this
    // statement. Without WITH it is not touched, and with it at least one name is read.
    if (TransactionTables.has_value()) {
      TransactionTables->clear();
    } else {
      TransactionTables.emplace();
    }
    do {
      TransactionTables->push_back(ReadTableName());
    } while (p.SkipIfChar(','));
  }
  ReadEndOfStatement();
}

}  // namespace vaskor
