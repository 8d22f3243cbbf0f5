// One pass of the statement parser over an untrusted text, for the randomized test and the libFuzzer
// target alike, with the statements the grammar tests use as seeds. Invariant: a text may only end
// in a parsed statement or engine error 11949; anything else is reported as a finding.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/exptoken.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/parsing/scriptsplit.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"

namespace vaskor::test {

// Statements of every kind, clause and option, valid and not.
inline const char* const kStatementSeeds[] = {
    "SELECT a AS x, t.b, c y, COUNT(*), SUM(d) * 2, UPPER(e), LIST(f, '; ') FROM t",
    "SELECT DISTINCT RUNSUM(a), AVG(b), STDDEV(c), MIN(d), MAX(e), SUM(f + 1) FROM t",
    "SELECT a FROM \"orders.dat\" o EXCLUSIVE, db\\items AS i LEFT OUTER JOIN u ON i.a = u.a RIGHT JOIN v ON "
    "u.b = v.b INNER JOIN w x ON x.c = ? JOIN z ON 1 = 1",
    "SELECT a, COUNT(*) FROM t WHERE a LIKE 'x%' AND b IN (1, 2) GROUP BY a, 1 HAVING COUNT(*) > 1 ORDER BY "
    "t.a DESC, 2 ASCENDING NOCASE TOP 10 LOCALE CODE 0 ENCRYPTED WITH 'secret' NOJOINOPTIMIZE "
    "JOINOPTIMIZECOSTS",
    "SELECT a INTO \"result\" FROM t WHERE b IN (SELECT c FROM u) AND d NOT IN (SELECT e FROM v ORDER BY e)",
    "SELECT a FROM t UNION SELECT b FROM u UNION ALL (SELECT c FROM v) INTERSECT SELECT d FROM w EXCEPT ALL "
    "SELECT g FROM z TOP 3 ORDER BY 1 TOP 5",
    "SELECT a FROM ((t JOIN u ON t.a = u.a) JOIN v ON u.b = v.b)",
    "SELECT @@IDENTITY",
    "(SELECT a FROM t)",
    "SELECT a + SUM(b) FROM t",
    "SELECT SUM(MAX(a)) FROM t",
    "INSERT INTO db\\t AS x EXCLUSIVE (a, \"b c\") VALUES (?, ? + 1)",
    "INSERT INTO t SELECT * FROM u COMMIT INTERVAL 100 FLUSH",
    "INSERT INTO t (SELECT * FROM u)",
    "UPDATE t x EXCLUSIVE SET a = 1, x.b = ? || 'z' WHERE c = ? COMMIT FLUSH NOJOINOPTIMIZE",
    "UPDATE t x SET a = 1 FROM t x EXCLUSIVE JOIN u ON x.k = u.k, v JOINOPTIMIZECOSTS",
    "DELETE FROM t LEFT JOIN u ON t.a = u.a WHERE a IN (SELECT b FROM w) COMMIT INTERVAL 5",
    "CREATE TABLE IF NOT EXISTS \"orders\" (a INTEGER, b VARCHAR(20) DESCRIPTION 'the b' NOT NULL DEFAULT "
    "'x' "
    "MIN -1 MAXIMUM +9.5 CHARCASE UPPER COMPRESS 9, c DATE NULLABLE DEFAULT CURRENT_DATE, PRIMARY KEY (a, b "
    "DESC) COMPRESS FULL NOKEYSTATS INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 LOCALE CODE 0 ENCRYPTED WITH "
    "'pw' "
    "USER MINOR VERSION 3 USER MAJOR VERSION 2 LAST AUTOINC 77)",
    "CREATE TABLE t (a MEMO, TEXT INDEX () STOP WORDS 'and or the' SPACE CHARS ' -' + #9 INCLUDE CHARS '_')",
    "CREATE TABLE t (a INT PRIMARY KEY, b INT UNIQUE, c NUMERIC(10, 4), d WIDECHAR(256), e GUID, f BYTES(3))",
    "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INT AT 1 NOT NULL, DROP d, REDEFINE a b VARCHAR(30), "
    "REDEFINE IF EXISTS e CHAR(2) DEFAULT 'z', ADD PRIMARY KEY (c), DROP CONSTRAINT k PRIMARY KEY, USER "
    "MAJOR "
    "VERSION 2 NOBACKUP",
    "CREATE NOCASE UNIQUE INDEX i ON t (a DESC)",
    "CREATE INDEX IF NOT EXISTS \"i 2\" ON db\\t (a, b DESC) COMPRESS DUPBYTE NOKEYSTATS",
    "DROP INDEX IF EXISTS t.i",
    "OPTIMIZE TABLE t ON i NOBACKUP",
    "REPAIR TABLE IF EXISTS t FORCEINDEXREBUILD",
    "RENAME TABLE a TO \"b c\"",
    "EXPORT TABLE t EXCLUSIVE TO \"/tmp/out.csv\" DELIMITER ';' WITH HEADERS COLUMNS (a, \"b c\") DATE "
    "'dd.mm.yyyy' TIME 'hh:mm' DECIMAL ','",
    "IMPORT TABLE t FROM [in.txt] DELIMITER #9",
    "EMPTY TABLE t; VERIFY TABLE t; UPGRADE TABLE t; DROP TABLE t",
    "START TRANSACTION WITH a, db\\b",
    "ROLLBACK WORK",
    "COMMIT WORK FLUSH",
    "SELECT a /* a\ncomment */ FROM t -- end\n WHERE b = :b AND c = :\"c\"",
};

// Parses the text on a new statement of `database`, then each statement of it as a script with its
// markers turned into '?'. Empty when all went as allowed, else what broke.
inline std::string ExerciseStatementText(TDataDirectory& database, std::string_view text) {
  // Returns an empty string or the finding. The line and column say where the text begins in the
  // whole script, so a later piece is judged by script positions. Findings overwrite one another,
  // so the last one met is returned.
  auto attempt = [&database](std::string_view statementText, int32_t line, int32_t column) -> std::string {
    // The unique_ptr goes to the database and only a raw pointer stays here, so every path below
    // has to reach RemoveStatement. That is why the handlers store their finding instead of
    // returning it.
    TQueryStatement* statement = database.AddStatement(std::make_unique<TQueryStatement>(database));
    std::string broken;
    try {
      statement->Parse(statementText, line, column);
      const TDataQuery& query = *statement->Query();
      // A parse that returns normally is not enough: a kind outside skSelect to skCommit is a
      // finding too.
      if (query.StatementKind < skSelect || query.StatementKind > skCommit) {
        broken = "parsed into kind " + std::to_string(query.StatementKind);
      }
      for (const TExpToken* marker : statement->ParameterList()) {
        // The null test comes first, so a null entry is reported rather than dereferenced.
        if (marker == nullptr || marker->TokenClass != tcConstant) broken = "a parameter is no marker";
      }
    } catch (const EVASKOREngineError& error) {
      // An engine error with code 11949 leaves the result empty, just as a parsed tree does.
      if (error.ErrorCode != 11949)
        broken = "engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
      if (error.ErrorLine < line) broken = "error before the first line: " + std::string(error.what());
    } catch (const std::exception& error) {
      broken = std::string("exception: ") + error.what();
    } catch (...) {
      // Catches what does not derive from std::exception, so that even then the statement is
      // removed below.
      broken = "unknown exception";
    }
    // Runs after success and failure alike; otherwise a run over thousands of texts would pile up
    // statements in the database. The finding is a string of its own and outlives the statement.
    database.RemoveStatement(statement);
    return broken;
  };
  // The whole text goes first, unsplit and with its markers as written. Its finding carries no
  // "script piece" prefix, which tells the two stages apart.
  if (std::string broken = attempt(text, 1, 1); !broken.empty()) return broken;
  TScriptPosition position;
  std::vector<std::string> names;
  // With a text of 10 characters, position 10 still yields a piece and 11 ends the loop.
  for (int pieces = 0; static_cast<size_t>(position.Position) <= text.size(); ++pieces) {
    const int32_t before = position.Position;
    const std::string statement = ParseSQL(text, position, true, names);
    // Checked before the piece is parsed. Each turn must raise the position by at least one, which
    // bounds the loop by the text's length; a splitter that stands still or steps back becomes a
    // finding instead of a hang.
    if (position.Position <= before) return "the script splitter did not move on";
    // The start line and column are read after the split, as ParseSQL left them, and become the
    // lower bound for error lines in this piece.
    if (std::string broken = attempt(statement, position.StartLine, position.StartColumn); !broken.empty()) {
      return "script piece " + std::to_string(pieces) + ": " + broken;
    }
  }
  return {};
}

}  // namespace vaskor::test
