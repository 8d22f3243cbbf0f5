// Tests of the maintenance and transaction grammars: the common IF EXISTS and table, OPTIMIZE,
// REPAIR, RENAME, EXPORT and IMPORT with their transfer options in their one order, START
// TRANSACTION WITH, ROLLBACK and COMMIT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sqltest.h"

namespace vaskor {
namespace {

using test::ErrorCase;

// Checks the statements that act on whole tables, files or transactions rather than on rows. Each
// is parsed into the same TDataQuery as the other statements, with its words turned into flags,
// names and single characters. Lists that may be left out, COLUMNS and WITH, are optionals, so
// their absence differs from an empty list, and the tests check has_value before reading them.
// Options that are left out take defaults during parsing.
class ParseMaintTest : public test::SqlTest {};

TEST_F(ParseMaintTest, TableStatements) {
  // Six statements share one form after their first word, so one loop covers them; the word is
  // streamed to tell which one failed. The semicolon at the end must be accepted and must not
  // become part of the name.
  for (const std::string word : {"EMPTY", "VERIFY", "UPGRADE", "DROP", "OPTIMIZE", "REPAIR"}) {
    TDataQuery& query = Parsed(word + " TABLE IF EXISTS db\\t;");
    EXPECT_TRUE(query.IfExists) << word;
    EXPECT_EQ(query.TargetTableName, "db\\t") << word;
  }
  // The order is fixed: ON and its index come before NOBACKUP, and the reverse is refused in
  // Errors.
  TDataQuery& optimize = Parsed("OPTIMIZE TABLE t ON i NOBACKUP");
  EXPECT_EQ(optimize.IndexName, "i");
  EXPECT_TRUE(optimize.NoBackup);
  EXPECT_TRUE(Parsed("REPAIR TABLE t FORCEINDEXREBUILD").ForceIndexRebuild);
  TDataQuery& rename = Parsed("RENAME TABLE a TO \"b c\"");
  EXPECT_EQ(rename.TargetTableName, "a");
  EXPECT_EQ(rename.NewTableName, "b c");
}

TEST_F(ParseMaintTest, TransferOptions) {
  // The options stand in the one order the grammar takes, while EXCLUSIVE belongs to the table and
  // comes before TO. The file name is written as a quoted identifier, not as a string, so double
  // quotes are needed for a path with slashes.
  TDataQuery& query = Parsed(
      "EXPORT TABLE t EXCLUSIVE TO \"/tmp/out.csv\" DELIMITER ';' WITH HEADERS COLUMNS (a, \"b c\") "
      "DATE 'dd.mm.yyyy' TIME 'hh:mm' DECIMAL ','");
  EXPECT_TRUE(query.Exclusive);
  EXPECT_EQ(query.FileName, "/tmp/out.csv");
  // Delimiter and DecimalSeparator hold one character each, so the semicolon is compared as a char
  // and not as text.
  EXPECT_EQ(query.Delimiter, ';');
  EXPECT_TRUE(query.WithHeaders);
  ASSERT_TRUE(query.ColumnNames.has_value());
  EXPECT_EQ(*query.ColumnNames, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(query.DateFormat, "dd.mm.yyyy");
  EXPECT_EQ(query.TimeFormat, "hh:mm");
  EXPECT_EQ(query.DecimalSeparator, ',');
  // Brackets quote a name as double quotes do and are removed, which lets in.txt keep its dot. A
  // delimiter may be given by character code: #9 is the tab.
  TDataQuery& tab = Parsed("IMPORT TABLE t FROM [in.txt] DELIMITER #9");
  EXPECT_EQ(tab.Delimiter, '\t');
  EXPECT_EQ(tab.FileName, "in.txt");
  // No COLUMNS clause leaves the optional empty, which code using it can tell from a given list.
  EXPECT_FALSE(tab.ColumnNames.has_value());
  TDataQuery& plain = Parsed("IMPORT TABLE IF EXISTS t FROM f");
  // With no options written, the parser itself fills in the comma, the formats and the decimal
  // point, so later code can use these fields without testing for absence.
  EXPECT_EQ(plain.Delimiter, ',');
  EXPECT_EQ(plain.DateFormat, "yyyy-mm-dd");
  EXPECT_EQ(plain.TimeFormat, "hh:mm:ss.zzz ampm");
  EXPECT_EQ(plain.DecimalSeparator, '.');
  EXPECT_FALSE(plain.WithHeaders);
}

TEST_F(ParseMaintTest, TransactionStatements) {
  TDataQuery& with = Parsed("START TRANSACTION WITH a, db\\b");
  ASSERT_TRUE(with.TransactionTables.has_value());
  // Table names are kept as written, database part included, and in the order given. Without WITH,
  // as in the next check, there is no list at all.
  EXPECT_EQ(*with.TransactionTables, (std::vector<std::string>{"a", "db\\b"}));
  EXPECT_FALSE(Parsed("START TRANSACTION").TransactionTables.has_value());
  // WORK is optional noise in both statements and sets nothing; only FLUSH changes the result, and
  // it must come last.
  EXPECT_FALSE(Parsed("ROLLBACK WORK").Flush);
  EXPECT_TRUE(Parsed("COMMIT WORK FLUSH").Flush);
  EXPECT_TRUE(Parsed("COMMIT FLUSH;").Flush);
}

TEST_F(ParseMaintTest, Errors) {
  // Options out of order are not reported as such: parsing stops at the last option it could take,
  // and the leftover word fails as unexpected text after the end of the statement, as DELIMITER
  // does at 36 behind WITH HEADERS. Quoting matters in both directions: 'f.csv' is a string and no
  // file name, while yyyy without quotes is no format string. An empty delimiter or separator is
  // refused, since one character has to be stored. "START TRANSACTION WITH" ends at 22, so the
  // missing table is reported at 23.
  const std::vector<ErrorCase> cases = {
      {"DROP TABLE t IF EXISTS", "Expected end of statement but instead found IF in DROP TABLE SQL statement",
       1, 14},
      {"OPTIMIZE TABLE t NOBACKUP ON i",
       "Expected end of statement but instead found ON in OPTIMIZE TABLE SQL statement", 1, 27},
      {"OPTIMIZE TABLE t ON 'i'", "Expected index name but instead found 'i' in OPTIMIZE TABLE SQL statement",
       1, 21},
      {"RENAME TABLE a b", "Expected TO but instead found b in RENAME TABLE SQL statement", 1, 16},
      {"EXPORT TABLE t TO 'f.csv'",
       "Expected file name but instead found 'f.csv' in EXPORT TABLE SQL statement", 1, 19},
      {"EXPORT TABLE t FROM f", "Expected TO but instead found FROM in EXPORT TABLE SQL statement", 1, 16},
      {"IMPORT TABLE t TO f", "Expected FROM but instead found TO in IMPORT TABLE SQL statement", 1, 16},
      {"IMPORT TABLE t FROM f WITH HEADERS DELIMITER ','",
       "Expected end of statement but instead found DELIMITER in IMPORT TABLE SQL statement", 1, 36},
      {"IMPORT TABLE t FROM f WITH COLUMNS",
       "Expected HEADERS but instead found COLUMNS in IMPORT TABLE SQL statement", 1, 28},
      {"IMPORT TABLE t FROM f DELIMITER ''",
       "Expected delimiter character but instead found '' in IMPORT TABLE SQL statement", 1, 33},
      {"IMPORT TABLE t FROM f DECIMAL ''",
       "Expected decimal separator but instead found '' in IMPORT TABLE SQL statement", 1, 31},
      {"IMPORT TABLE t FROM f DELIMITER x",
       "Expected constant value but instead found x in IMPORT TABLE SQL statement", 1, 33},
      {"IMPORT TABLE t FROM f DELIMITER 1",
       "Expected NULL, Memo expression but instead found 1 in IMPORT TABLE SQL statement", 1, 33},
      {"IMPORT TABLE t FROM f COLUMNS (a, 'b')",
       "Expected column name but instead found 'b' in IMPORT TABLE SQL statement", 1, 35},
      {"IMPORT TABLE t FROM f DATE yyyy",
       "Expected date format string but instead found yyyy in IMPORT TABLE SQL "
       "statement",
       1, 28},
      {"IMPORT TABLE t FROM f TIME 1",
       "Expected time format string but instead found 1 in IMPORT TABLE SQL statement", 1, 28},
      {"START TRANSACTION WITH", "Missing table name in START TRANSACTION SQL statement", 1, 23},
      {"ROLLBACK TRANSACTION",
       "Expected end of statement but instead found TRANSACTION in ROLLBACK SQL statement", 1, 10},
      {"COMMIT FLUSH WORK", "Expected end of statement but instead found WORK in COMMIT SQL statement", 1,
       14},
  };
  EXPECT_PARSE_ERRORS(cases);
}

}  // namespace
}  // namespace vaskor
