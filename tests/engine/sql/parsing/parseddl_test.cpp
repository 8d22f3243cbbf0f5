// Tests of the definition grammars: CREATE TABLE with column types, constraints, key clause and
// table options (and the comma rule before them), ALTER TABLE changes and options, CREATE INDEX with
// its flags in either order, DROP INDEX, and the range checks of every number they keep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sqltest.h"

namespace vaskor {
namespace {

using test::ErrorCase;

// Feeds SQL text to the fixture's Parsed, which hands back a TDataQuery, and checks the fields
// that the grammar filled in; no table is created or changed here. Column changes land in
// ColumnDefinitions and key or index changes in IndexDefinitions, both in statement order, while
// table options sit on the query itself. Where a list or pointer is about to be indexed, an ASSERT
// on it usually comes first, so a short list ends the test rather than being read past its end.
// The last test covers refused statements by exact message, line and column.
class ParseDdlTest : public test::SqlTest {};

// Each row gives a type as written and the four values it must leave on the column. A precision is
// accepted but not kept: NUMERIC(10, 4) leaves Size 0 and Scale 4, and FLOAT(8, 2) leaves both at
// 0. Size holds a length only for string and byte types, and GUID gets its 38 without an argument.
// Synonyms such as INT IDENTITY and AUTOINC must give identical rows.
TEST_F(ParseDdlTest, ColumnTypes) {
  struct TypeCase {
    std::string Type;
    TFieldDataType DataType;
    TFieldSubType SubType;
    uint16_t Size;
    uint8_t Scale;
  };
  const std::vector<TypeCase> cases = {
      {"SMALLINT", fdSmallInt, fsNone, 0, 0},
      {"WORD", fdWord, fsNone, 0, 0},
      {"INTEGER", fdInteger, fsNone, 0, 0},
      {"INT IDENTITY", fdInteger, fsAutoInc, 0, 0},
      {"AUTOINC", fdInteger, fsAutoInc, 0, 0},
      {"LARGEINT", fdLargeInt, fsNone, 0, 0},
      {"DECIMAL", fdBCD, fsNone, 0, 0},
      {"NUMERIC(10, 4)", fdBCD, fsNone, 0, 4},
      {"FLOAT(8, 2)", fdFloat, fsNone, 0, 0},
      {"MONEY", fdFloat, fsMoney, 0, 0},
      {"CHARACTER(5)", fdString, fsFixedChar, 5, 0},
      {"CHAR(512)", fdString, fsFixedChar, 512, 0},
      {"VARCHAR(1)", fdString, fsNone, 1, 0},
      {"WIDECHAR(256)", fdString, fsWideChar, 256, 0},
      {"GUID", fdString, fsGuid, 38, 0},
      {"BYTES(16)", fdBytes, fsNone, 16, 0},
      {"BINARY(2)", fdBytes, fsNone, 2, 0},
      {"VARBYTES(512)", fdVarBytes, fsNone, 512, 0},
      {"VARBINARY(3)", fdVarBytes, fsNone, 3, 0},
      {"DATE", fdDate, fsNone, 0, 0},
      {"TIME", fdTime, fsNone, 0, 0},
      {"TIMESTAMP", fdTimeStamp, fsNone, 0, 0},
      {"BOOLEAN", fdBoolean, fsNone, 0, 0},
      {"BOOL", fdBoolean, fsNone, 0, 0},
      {"BIT", fdBoolean, fsNone, 0, 0},
      {"BLOB", fdBlob, fsNone, 0, 0},
      {"LONGVARBINARY", fdBlob, fsNone, 0, 0},
      {"LONGVARCHAR", fdBlob, fsMemo, 0, 0},
      {"MEMO", fdBlob, fsMemo, 0, 0},
      {"GRAPHIC", fdBlob, fsGraphic, 0, 0},
  };
  for (const TypeCase& row : cases) {
    // The type is spliced into a one-column table, so it may be several words or carry arguments,
    // as INT IDENTITY and NUMERIC(10, 4) do. The row's type is streamed into the checks because a
    // failure inside the loop would otherwise not tell which type caused it.
    TDataQuery& query = Parsed("CREATE TABLE t (c " + row.Type + ")");
    ASSERT_EQ(query.ColumnDefinitions.size(), 1u) << row.Type;
    const TCreateField& field = *query.ColumnDefinitions[0];
    EXPECT_EQ(field.ColumnName, "c");
    EXPECT_EQ(field.DataType, row.DataType) << row.Type;
    EXPECT_EQ(field.SubType, row.SubType) << row.Type;
    EXPECT_EQ(field.Size, row.Size) << row.Type;
    EXPECT_EQ(field.Scale, row.Scale) << row.Type;
  }
}

TEST_F(ParseDdlTest, CreateTableColumnsKeyAndOptions) {
  // Column b strings its clauses together without commas, and the table options follow the key
  // clause the same way. MINOR is written before MAJOR with different numbers, 3 and 2, so a
  // parser that filled the two by position instead of by word would fail below.
  TDataQuery& query = Parsed(
      "CREATE TABLE IF NOT EXISTS \"orders\" (a INTEGER, b VARCHAR(20) DESCRIPTION 'the b' NOT NULL DEFAULT "
      "'x' "
      "MIN -1 MAXIMUM +9.5 CHARCASE UPPER COMPRESS 9, c DATE NULLABLE DEFAULT CURRENT_DATE, "
      "PRIMARY KEY (a, b DESC) COMPRESS FULL NOKEYSTATS INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 "
      "LOCALE CODE 0 ENCRYPTED WITH 'pw' USER MINOR VERSION 3 USER MAJOR VERSION 2 LAST AUTOINC 77)");
  EXPECT_TRUE(query.IfNotExists);
  EXPECT_EQ(query.TargetTableName, "orders");
  ASSERT_EQ(query.ColumnDefinitions.size(), 3u);
  const TCreateField& b = *query.ColumnDefinitions[1];
  EXPECT_EQ(b.Description, "the b");
  // Two fields describe nullability: Required says which way it went and NullabilityGiven that a
  // clause was written. NOT NULL on b gives true and true, NULLABLE on c gives false and true, so
  // an explicit NULLABLE can be told from a bare column.
  EXPECT_TRUE(b.Required);
  EXPECT_TRUE(b.NullabilityGiven);
  // Defaults and limits are kept as text, not as numbers. A string loses its quotes, so 'x'
  // becomes x, while a sign stays in front of its number even when it is a plus: +9.5 is kept as
  // "+9.5". CURRENT_DATE is kept as the word and not evaluated.
  EXPECT_EQ(b.DefaultText, "x");
  EXPECT_EQ(b.MinimumText, "-1");
  EXPECT_EQ(b.MaximumText, "+9.5");
  EXPECT_EQ(b.CharCase, 2);
  EXPECT_EQ(b.Compression, 9);
  EXPECT_TRUE(b.CompressionGiven);
  // ItemText ends with the type; the description, default and other clauses that follow are not
  // part of it.
  EXPECT_EQ(b.ItemText, "b VARCHAR(20)");
  const TCreateField& c = *query.ColumnDefinitions[2];
  EXPECT_FALSE(c.Required);
  EXPECT_TRUE(c.NullabilityGiven);
  EXPECT_EQ(c.DefaultText, "CURRENT_DATE");
  ASSERT_EQ(query.IndexDefinitions.size(), 1u);
  const TCreateIndex& primary = *query.IndexDefinitions[0];
  // The primary key is stored as an index with an empty name, which is how it differs from a
  // secondary index in this list.
  EXPECT_TRUE(primary.IndexName.empty());
  ASSERT_EQ(primary.Columns.size(), 2u);
  EXPECT_TRUE(primary.Columns[1]->Descending);
  // Key compression is written as a word and stored as a number: FULL gives 3 here, and DUPBYTE
  // gives 1 in CreateAndDropIndex. Column compression is written as a digit from 0 to 9 and stored
  // unchanged, as with the 9 of column b.
  EXPECT_EQ(primary.Compression, 3);
  EXPECT_TRUE(primary.NoKeyStats);
  EXPECT_EQ(query.IndexPageSize, 8192);
  EXPECT_EQ(query.BlobBlockSize, 1024);
  // The locale written is 0, so its value alone could not show that the option was present; the
  // flag does.
  EXPECT_TRUE(query.LocaleGiven);
  EXPECT_EQ(query.Password, "pw");
  EXPECT_EQ(query.UserMajorVersion, 2);
  EXPECT_EQ(query.UserMinorVersion, 3);
  EXPECT_EQ(query.LastAutoIncValue, 77);
  EXPECT_TRUE(query.LastAutoIncGiven);
}

TEST_F(ParseDdlTest, ColumnConstraintsMakeIndexes) {
  // Constraints written on a column become entries in the same IndexDefinitions list that a
  // separate key clause fills. Column c has only a default and a minimum, so three columns give
  // two indexes.
  TDataQuery& query = Parsed("CREATE TABLE t (a INT PRIMARY KEY, b INT UNIQUE, c INT DEFAULT -1 MIN 0)");
  ASSERT_EQ(query.IndexDefinitions.size(), 2u);
  EXPECT_TRUE(query.IndexDefinitions[0]->IndexName.empty());
  EXPECT_EQ(query.IndexDefinitions[0]->Columns[0]->ColumnName, "a");
  // The index remembers where its constraint starts, not where its column starts: a is at
  // character 17, PRIMARY at 23.
  EXPECT_EQ(query.IndexDefinitions[0]->Column, 23);
  // A UNIQUE column names its index after itself, so b yields index b, while the primary key above
  // stays unnamed.
  EXPECT_EQ(query.IndexDefinitions[1]->IndexName, "b");
  EXPECT_TRUE(query.IndexDefinitions[1]->Unique);
  EXPECT_EQ(query.ColumnDefinitions[2]->DefaultText, "-1");
  EXPECT_EQ(query.ColumnDefinitions[2]->MinimumText, "0");
}

TEST_F(ParseDdlTest, CommaBeforeKeyOrOption) {
  // After a comma, only the listed words start a key clause or an option.
  TDataQuery& key = Parsed("CREATE TABLE t (a INT, CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (a))");
  // CONSTRAINT after the comma must open a key clause and not a second column. UNIQUE and NOCASE
  // stand between the constraint's name and PRIMARY KEY and set flags on the index; the name pk is
  // accepted but dropped, leaving IndexName empty.
  ASSERT_EQ(key.IndexDefinitions.size(), 1u);
  EXPECT_TRUE(key.IndexDefinitions[0]->Unique);
  EXPECT_TRUE(key.IndexDefinitions[0]->NoCase);
  EXPECT_TRUE(key.IndexDefinitions[0]->IndexName.empty());
  // The comma decides who owns a DESCRIPTION. After a comma it describes the table and column a
  // stays without one; in the next statement, without the comma, it describes the column and the
  // table stays without one.
  TDataQuery& table = Parsed("CREATE TABLE t (a INT, DESCRIPTION 'x')");
  EXPECT_EQ(table.Description, "x");
  EXPECT_TRUE(table.ColumnDefinitions[0]->Description.empty());
  TDataQuery& column = Parsed("CREATE TABLE t (a INT DESCRIPTION 'x')");
  EXPECT_TRUE(column.Description.empty());
  EXPECT_EQ(column.ColumnDefinitions[0]->Description, "x");
  // Quoting turns the word back into an ordinary name: after the comma, "Description" INT is a
  // second column, not a table description.
  EXPECT_EQ(Parsed("CREATE TABLE t (a INT, \"Description\" INT)").ColumnDefinitions.size(), 2u);
  // INDEX PAGE SIZE works here because no comma stands before it. INDEX is not among the words
  // recognised after a comma, so with one it is read as a column name and PAGE is refused as a
  // data type, as a case in Errors shows.
  EXPECT_EQ(Parsed("CREATE TABLE t (a INT INDEX PAGE SIZE 2048)").IndexPageSize, 2048);
  // The remaining options open with BLOB, USER, ENCRYPTED and LOCALE, which are recognised after a
  // comma. The checks read mostly the Given flags, since only the recognition of the first word
  // matters here.
  EXPECT_TRUE(Parsed("CREATE TABLE t (a INT, BLOB BLOCK SIZE 64)").BlobBlockSizeGiven);
  EXPECT_TRUE(Parsed("CREATE TABLE t (a INT, USER MAJOR VERSION 4)").UserMajorVersionGiven);
  EXPECT_TRUE(Parsed("CREATE TABLE t (a INT, ENCRYPTED WITH 'x')").Encrypted);
  EXPECT_TRUE(Parsed("CREATE TABLE t (a INT, LOCALE CODE 0)").LocaleGiven);
}

TEST_F(ParseDdlTest, TextIndexOption) {
  TDataQuery& query = Parsed(
      "CREATE TABLE t (a MEMO, TEXT INDEX () STOP WORDS 'and or the' SPACE CHARS ' -' + #9 INCLUDE CHARS "
      "'_')");
  // An empty column list still creates the TextIndex object; only its Columns are empty. A caller
  // can therefore tell TEXT INDEX () from a table without the option by testing the pointer.
  ASSERT_NE(query.TextIndex, nullptr);
  EXPECT_TRUE(query.TextIndex->Columns.empty());
  // The string is split at single spaces into a list. Splitting does not merge neighbouring
  // spaces: 'x  y' with two of them yields x, an empty word and y, as the last check of this test
  // pins down.
  EXPECT_EQ(query.StopWords, (std::vector<std::string>{"and", "or", "the"}));
  EXPECT_TRUE(query.StopWordsGiven);
  // The two parts are joined before the set is filled: ' -' gives a space and a hyphen, and #9 is
  // the character with code 9, a tab. The count of 3 shows that the set holds these characters and
  // no others.
  EXPECT_TRUE(query.SpaceChars.test(' '));
  EXPECT_TRUE(query.SpaceChars.test('-'));
  EXPECT_TRUE(query.SpaceChars.test(9));
  EXPECT_EQ(query.SpaceChars.count(), 3u);
  EXPECT_TRUE(query.IncludeChars.test('_'));
  EXPECT_EQ(Parsed("CREATE TABLE t (a MEMO, TEXT INDEX (a) STOP WORDS 'x  y')").StopWords,
            (std::vector<std::string>{"x", "", "y"}));
}

TEST_F(ParseDdlTest, AlterTable) {
  // Seven comma-separated parts mix columns, keys and an option. They are sorted into separate
  // lists, four column changes and two key changes, so the order between a column change and a key
  // change cannot be read from the lists alone.
  TDataQuery& query = Parsed(
      "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INT AT 1 NOT NULL, DROP d, REDEFINE a b "
      "VARCHAR(30), "
      "REDEFINE IF EXISTS e CHAR(2) DEFAULT 'z', ADD PRIMARY KEY (c), DROP CONSTRAINT k PRIMARY KEY, "
      "USER MAJOR VERSION 2 NOBACKUP");
  EXPECT_TRUE(query.IfExists);
  ASSERT_EQ(query.ColumnDefinitions.size(), 4u);
  const TCreateField& added = *query.ColumnDefinitions[0];
  EXPECT_TRUE(added.Add);
  EXPECT_TRUE(added.IfNotExists);
  EXPECT_EQ(added.Position, 1);
  EXPECT_TRUE(added.Required);
  EXPECT_TRUE(query.ColumnDefinitions[1]->Drop);
  EXPECT_EQ(query.ColumnDefinitions[1]->ColumnName, "d");
  // REDEFINE takes an optional second name before the type. With a b VARCHAR(30) the column a is
  // to become b; without the second name NewColumnName stays empty, and VARCHAR must not be
  // mistaken for it, as the later REDEFINE a VARCHAR(30) checks.
  const TCreateField& renamed = *query.ColumnDefinitions[2];
  EXPECT_TRUE(renamed.Redefine);
  EXPECT_EQ(renamed.ColumnName, "a");
  EXPECT_EQ(renamed.NewColumnName, "b");
  EXPECT_EQ(renamed.DataType, fdString);
  EXPECT_EQ(renamed.Size, 30);
  EXPECT_TRUE(query.ColumnDefinitions[3]->IfExists);
  EXPECT_EQ(query.ColumnDefinitions[3]->NewColumnName, "");
  EXPECT_EQ(query.ColumnDefinitions[3]->DefaultText, "z");
  // Adding a key needs its column list, while dropping one ends after PRIMARY KEY. A CONSTRAINT
  // name is optional in the drop: both DROP CONSTRAINT k PRIMARY KEY and DROP PRIMARY KEY parse.
  ASSERT_EQ(query.IndexDefinitions.size(), 2u);
  EXPECT_TRUE(query.IndexDefinitions[0]->Add);
  EXPECT_TRUE(query.IndexDefinitions[1]->Drop);
  EXPECT_EQ(query.UserMajorVersion, 2);
  EXPECT_TRUE(query.NoBackup);
  EXPECT_EQ(Parsed("ALTER TABLE t REDEFINE a VARCHAR(30)").ColumnDefinitions[0]->NewColumnName, "");
  EXPECT_TRUE(Parsed("ALTER TABLE t DROP PRIMARY KEY").IndexDefinitions[0]->Drop);
  // An ALTER TABLE that lists no change is valid and leaves the column list empty, so code that
  // runs the statement must cope with having nothing to do.
  EXPECT_TRUE(Parsed("ALTER TABLE t").ColumnDefinitions.empty());
  EXPECT_TRUE(Parsed("ALTER TABLE t REDEFINE UNIQUE PRIMARY KEY (a)").IndexDefinitions[0]->Redefine);
}

TEST_F(ParseDdlTest, CreateAndDropIndex) {
  // Both texts must give the same index: the order of UNIQUE and NOCASE does not matter, and DESC
  // and DESCENDING mean the same.
  for (const std::string text :
       {"CREATE NOCASE UNIQUE INDEX i ON t (a DESC)", "CREATE UNIQUE NOCASE INDEX i ON t (a DESCENDING)"}) {
    TDataQuery& query = Parsed(text);
    ASSERT_EQ(query.IndexDefinitions.size(), 1u) << text;
    const TCreateIndex& index = *query.IndexDefinitions[0];
    EXPECT_TRUE(index.Unique) << text;
    EXPECT_TRUE(index.NoCase) << text;
    EXPECT_EQ(index.IndexName, "i");
    EXPECT_TRUE(index.Columns[0]->Descending);
    EXPECT_EQ(query.TargetTableName, "t");
  }
  TDataQuery& plain =
      Parsed("CREATE INDEX IF NOT EXISTS \"i 2\" ON db\\t (a, b DESC) COMPRESS DUPBYTE NOKEYSTATS");
  EXPECT_TRUE(plain.IfNotExists);
  EXPECT_EQ(plain.IndexName, "i 2");
  // The C++ literal holds one backslash, so the SQL name is db\t. It is kept whole in
  // TargetTableName and not split into database and table.
  EXPECT_EQ(plain.TargetTableName, "db\\t");
  EXPECT_EQ(plain.IndexDefinitions[0]->Columns.size(), 2u);
  EXPECT_EQ(plain.IndexDefinitions[0]->Compression, 1);
  EXPECT_TRUE(plain.IndexDefinitions[0]->NoKeyStats);
  EXPECT_FALSE(plain.IndexDefinitions[0]->Unique);
  // Here a dot parts the table from the index, so t.i gives t and i. With the table alone the
  // statement still parses, and the empty IndexName marks that no index was named.
  TDataQuery& drop = Parsed("DROP INDEX IF EXISTS t.i");
  EXPECT_TRUE(drop.IfExists);
  EXPECT_EQ(drop.TargetTableName, "t");
  EXPECT_EQ(drop.IndexName, "i");
  EXPECT_EQ(Parsed("DROP INDEX t").IndexName, "");
}

TEST_F(ParseDdlTest, Errors) {
  // This text is shared by the string and byte types and names 512 as the limit even for WIDECHAR,
  // which is refused from 257 on. A length with more digits than 32 bits can hold, such as
  // 99999999999, must also end in this message.
  const std::string length = "Length argument must be greater than 0 and less than or equal to 512";
  const std::string scale =
      "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0";
  // Each case gives the statement, the message, the line and the column, both counted from 1. A
  // bad length or scale is reported at the type word, so CHAR(0) fails at 19, where CHAR starts;
  // other range errors point at the number itself, as COMPRESS 10 does at 32. When the text simply
  // ends, the column is one past it: "ALTER TABLE t ADD c" has 19 characters and fails at 20.
  // Range cases sit at the edge where they can, such as 65536 against a limit of 65535.
  const std::vector<ErrorCase> cases = {
      {"CREATE TABLE t (c CHAR(0))", length + " in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (c CHAR(513))", length + " in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (c VARCHAR(99999999999))", length + " in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (w WIDECHAR(257))", length + " in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (b BYTES(513))", length + " in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (d DECIMAL(10,5))", scale + " in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (c CHAR('x'))",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'x' in "
       "CREATE "
       "TABLE SQL statement",
       1, 24},
      {"CREATE TABLE t (c CHAR)", "Expected ( but instead found ) in CREATE TABLE SQL statement", 1, 23},
      {"CREATE TABLE t (a)", "Expected SQL data type but instead found ) in CREATE TABLE SQL statement", 1,
       18},
      {"CREATE TABLE t (a INT, INDEX PAGE SIZE 8192)",
       "Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement", 1, 30},
      {"CREATE TABLE t (a INT DEFAULT NULL)",
       "Expected default expression but instead found NULL in CREATE TABLE SQL statement", 1, 31},
      {"CREATE TABLE t (a INT MIN x)",
       "Expected minimum expression but instead found x in CREATE TABLE SQL statement", 1, 27},
      {"CREATE TABLE t (a INT MAX -)",
       "Expected maximum expression but instead found ) in CREATE TABLE SQL statement", 1, 28},
      {"CREATE TABLE t (a INT NOT 1)", "Expected NULL but instead found 1 in CREATE TABLE SQL statement", 1,
       27},
      {"CREATE TABLE t (a INT CHARCASE MIXED)",
       "Expected UPPER, LOWER, or NOCHANGE but instead found MIXED in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a INT COMPRESS 10)",
       "Expected Integer from 0 to 9 but instead found 10 in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a INT, PRIMARY KEY (a) COMPRESS ALL)",
       "Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found ALL in CREATE TABLE SQL statement", 1,
       49},
      {"CREATE TABLE t (a INT, PRIMARY (a))",
       "Expected KEY but instead found ( in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a INT, UNIQUE KEY (a))",
       "Expected PRIMARY but instead found KEY in CREATE TABLE SQL statement", 1, 31},
      {"CREATE TABLE t (a INT INDEX PAGE SIZE 100)",
       "Expected Integer from 1024 to 16384 but instead found 100 in CREATE TABLE SQL statement", 1, 39},
      {"CREATE TABLE t (a INT BLOB BLOCK SIZE 70000)",
       "Expected Integer from 64 to 65536 but instead found 70000 in CREATE TABLE SQL statement", 1, 39},
      {"CREATE TABLE t (a INT USER VERSION 1)",
       "Expected MAJOR or MINOR but instead found VERSION in CREATE TABLE SQL statement", 1, 28},
      {"CREATE TABLE t (a INT USER MAJOR VERSION 65536)",
       "Expected Integer from 0 to 65535 but instead found 65536 in CREATE TABLE SQL statement", 1, 42},
      {"CREATE TABLE t (a INT LAST AUTOINC 2147483648)",
       "Expected Integer from 0 to 2147483647 but instead found 2147483648 in CREATE TABLE SQL statement", 1,
       36},
      {"CREATE TABLE t (a INT INDEX PAGE SIZE 2048 DESCRIPTION 'x')",
       "Expected ) but instead found DESCRIPTION in CREATE TABLE SQL statement", 1, 44},
      {"CREATE TABLE t (a INT, TEXT (a))", "Expected INDEX but instead found ( in CREATE TABLE SQL statement",
       1, 29},
      {"CREATE TABLE t (a INT, TEXT INDEX (a) STOP WORDS 5)",
       "Expected NULL, Memo expression but instead found 5 in CREATE TABLE SQL statement", 1, 50},
      {"CREATE TABLE t (a INT, TEXT INDEX (a) STOP WORDS 'x' + y)",
       "Expected constant value but instead found y in CREATE TABLE SQL statement", 1, 56},
      {"CREATE TABLE t (a INT) NOBACKUP",
       "Expected end of statement but instead found NOBACKUP in CREATE TABLE SQL statement", 1, 24},
      {"CREATE TABLE t (a INT, NOBACKUP)",
       "Expected SQL data type but instead found ) in CREATE TABLE SQL statement", 1, 32},
      {"ALTER TABLE t ADD c INT AT 0",
       "Expected Integer from 1 to 65535 but instead found 0 in ALTER TABLE SQL "
       "statement",
       1, 28},
      {"ALTER TABLE t ADD c", "Missing SQL data type in ALTER TABLE SQL statement", 1, 20},
      {"ALTER TABLE t REDEFINE a 5", "Expected column name but instead found 5 in ALTER TABLE SQL statement",
       1, 26},
      {"ALTER TABLE t DROP PRIMARY x", "Expected KEY but instead found x in ALTER TABLE SQL statement", 1,
       28},
      {"ALTER TABLE t NOBACKUP USER MAJOR VERSION 1",
       "Expected end of statement but instead found USER in ALTER TABLE SQL statement", 1, 24},
      {"CREATE UNIQUE i ON t (a)", "Expected INDEX but instead found i in CREATE UNIQUE SQL statement", 1,
       15},
      {"CREATE INDEX 'i' ON t (a)", "Expected index name but instead found 'i' in CREATE INDEX SQL statement",
       1, 14},
      {"CREATE INDEX i t (a)", "Expected ON but instead found t in CREATE INDEX SQL statement", 1, 16},
      {"CREATE INDEX i ON t ()", "Expected expression but instead found ) in CREATE INDEX SQL statement", 1,
       22},
      {"CREATE INDEX i ON t (a + 1)", "Expected ) but instead found + in CREATE INDEX SQL statement", 1, 24},
      {"DROP INDEX t.'i'", "Expected index name but instead found 'i' in DROP INDEX SQL statement", 1, 14},
      {"CREATE TABLE t (a INT DEFAULT -'1')",
       "Expected default expression but instead found '1' in CREATE TABLE SQL statement", 1, 32},
  };
  EXPECT_PARSE_ERRORS(cases);
}

}  // namespace
}  // namespace vaskor
