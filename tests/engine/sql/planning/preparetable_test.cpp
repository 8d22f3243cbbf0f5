// Tests of the preparation of CREATE TABLE, CREATE INDEX and ALTER TABLE: the descriptors a statement
// gives match those of the same definition made through the cursor, and every refused definition
// fails at its token before anything reaches the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/stringlist.h"
#include "tests/engine/sql/tablestatementsfixture.h"
#include "tests/support/storage_fixture.h"

namespace vaskor {
namespace {

using test::ErrorCase;
using test::TableCursor;

// Runs SQL text through the table-statement fixture and checks either the table it made, reopened
// through a cursor, or the error it gave. Accepted definitions are compared with descriptors built
// by hand or with known slots and counts. Refused ones go through a shared helper as rows of text,
// message, line and column, which also checks whether table "t" exists afterwards. The limits are
// tested from both sides: the largest accepted count in one test, one more in another. Tests that
// alter a table must create "t" first and inspect its shape themselves, because the helper looks
// only at its existence.
class PrepareTableTest : public test::TableStatementTest {
 protected:
  // Every row must fail with 11949 at its message and position, and leave no table "t" behind.
  void ExpectPrepareErrors(const std::vector<ErrorCase>& cases, bool tableBefore) {
    for (const ErrorCase& row : cases) {
      const test::ParseOutcome outcome = Run(row.Text);
      EXPECT_EQ(outcome.Code, 11949) << row.Text << ": " << outcome;
      EXPECT_EQ(outcome.Message, row.Message) << row.Text;
      EXPECT_EQ(outcome.Line, row.Line) << row.Text << ": " << outcome.Message;
      EXPECT_EQ(outcome.Column, row.Column) << row.Text << ": " << outcome.Message;
      // With tableBefore false the statement must not have made "t"; with true, "t" must still be
      // there. The check runs after each row, so a row that wrongly creates or drops the table is
      // named by its own text.
      EXPECT_EQ(Exists("t"), tableBefore) << row.Text;
    }
  }
};

// Builds a column list for the limit tests: Columns(2, " UNIQUE") gives "c1 INTEGER UNIQUE, c2
// INTEGER UNIQUE". The constraint is appended directly after the type, so it must bring its own
// leading space.
std::string Columns(int count, const std::string& constraint = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += ", ";
    text += "c" + std::to_string(i) + " INTEGER" + constraint;
  }
  return text;
}

TEST_F(PrepareTableTest, CreateTableGivesTheDescriptorsOfTheCursorLevelCreate) {
  // An ASSERT, because everything below needs the table to exist.
  ASSERT_EQ(Run("CREATE TABLE t (\n"
                "  si SMALLINT, w WORD, i INTEGER NOT NULL DEFAULT 7 MIN -1 MAX 99, ident INT IDENTITY,\n"
                "  ai AUTOINC, li LARGEINT, d DECIMAL(10, 2) DESCRIPTION 'cost', f FLOAT(8, 2), m MONEY,\n"
                "  c CHAR(10) CHARCASE UPPER, v VARCHAR(20) NULLABLE, wc WIDECHAR(5), g GUID, b BYTES(4),\n"
                "  vb VARBYTES(8), dt DATE DEFAULT CURRENT_DATE, tm TIME, ts TIMESTAMP, bo BOOLEAN DEFAULT TRUE,\n"
                "  bl BLOB COMPRESS 6, me MEMO, gr GRAPHIC, u INTEGER UNIQUE,\n"
                "  NOCASE PRIMARY KEY (v DESC, i) COMPRESS FULL NOKEYSTATS\n"
                "  TEXT INDEX (v, me) STOP WORDS 'the a' SPACE CHARS ' ;' INCLUDE CHARS '-'\n"
                "  DESCRIPTION 'All types' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 LOCALE CODE 1033\n"
                "  USER MINOR VERSION 4 USER MAJOR VERSION 3 LAST AUTOINC 100)")
                .Code,
            0);

  // Several SQL types share a base type and differ by subtype: IDENTITY and AUTOINC are both
  // fdInteger with fsAutoInc, and MEMO is fdBlob with fsMemo. The precision of DECIMAL(10, 2) and
  // both numbers of FLOAT(8, 2) are not expected in the descriptor, apart from the two decimals
  // set below.
  std::vector<TFieldDescriptor> fields = {
      test::Field(1, "si", fdSmallInt),
      test::Field(2, "w", fdWord),
      test::Field(3, "i", fdInteger),
      test::Field(4, "ident", fdInteger, 0, fsAutoInc),
      test::Field(5, "ai", fdInteger, 0, fsAutoInc),
      test::Field(6, "li", fdLargeInt),
      test::Field(7, "d", fdBCD),
      test::Field(8, "f", fdFloat),
      test::Field(9, "m", fdFloat, 0, fsMoney),
      test::Field(10, "c", fdString, 10, fsFixedChar),
      test::Field(11, "v", fdString, 20),
      test::Field(12, "wc", fdString, 5, fsWideChar),
      test::Field(13, "g", fdString, 38, fsGuid),
      test::Field(14, "b", fdBytes, 4),
      test::Field(15, "vb", fdVarBytes, 8),
      test::Field(16, "dt", fdDate),
      test::Field(17, "tm", fdTime),
      test::Field(18, "ts", fdTimeStamp),
      test::Field(19, "bo", fdBoolean),
      test::Field(20, "bl", fdBlob),
      test::Field(21, "me", fdBlob, 0, fsMemo),
      test::Field(22, "gr", fdBlob, 0, fsGraphic),
      test::Field(23, "u", fdInteger),
  };
  // The vector counts from 0 and field numbers from 1, so fields[2] is column 3, "i". A column
  // inserted in the list above shifts these subscripts and the field numbers in the index
  // descriptors.
  fields[2].Required = 1;
  fields[2].DefaultValue = "7";
  fields[2].MinValue = "-1";
  fields[2].MaxValue = "99";
  fields[6].Decimals = 2;
  fields[6].Description = "cost";
  fields[9].CharCase = kCaseUpper;
  fields[15].DefaultValue = "CURRENT_DATE";
  fields[18].DefaultValue = "TRUE";
  fields[19].CompressionLevel = 6;
  // Has to follow the types and lengths, from which the physical size is worked out; the
  // comparison of Fields() covers the whole descriptor.
  for (TFieldDescriptor& field : fields) CalcPhysicalFieldSize(field);
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  // Slot 0 is the primary key (v DESC, i): field 11 descending, then field 3. DescendingOption
  // marks the index as a whole, Descending[0] the one key column.
  indexes[0].Unique = 1;
  indexes[0].CaseInsensitive = 1;
  indexes[0].Compression = icFull;
  indexes[0].NoKeyStatistics = 1;
  indexes[0].DescendingOption = 1;
  indexes[0].FieldNumbers[0] = 11;
  indexes[0].Descending[0] = 1;
  indexes[0].FieldNumbers[1] = 3;
  // The UNIQUE constraint on column u becomes a secondary index in slot 1 that takes the column's
  // name.
  indexes[1].Name = "u";
  indexes[1].Unique = 1;
  indexes[1].FieldNumbers[0] = 23;
  // The text index has a slot of its own and starts from the default text descriptor; only its
  // columns v (11) and me (21) are filled in.
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  indexes[kTextIndexSlot].FieldNumbers[0] = 11;
  indexes[kTextIndexSlot].FieldNumbers[1] = 21;
  TStringList words;
  words.Add("the");
  words.Add("a");
  TDataCursor* creator = TDataCursor::Create(*db_);
  creator->SetTableName("expected");
  creator->SetExclusive(true);
  // The major version (3) comes before the minor (4) here, while the statement above names the
  // minor first. The 1 after the fields is the count of secondary indexes: neither the primary key
  // nor the text index is included, as the GetIndexCount check below also expects.
  creator->CreateTable(1033, 3, 4, false, "", "All types", 8192, 1024, 100, &words, StringToCharSet(" ;"),
                       StringToCharSet("-"), false, fields, 1, indexes, false);
  creator->Destroy();

  TableCursor made(*db_, "t");
  TableCursor expected(*db_, "expected");
  EXPECT_EQ(made.Fields(), expected.Fields());
  ASSERT_EQ(made->GetIndexCount(), 1);
  for (const int32_t n : {0, 1, kTextIndexSlot}) EXPECT_EQ(made->GetIndexDef(n), expected->GetIndexDef(n)) << n;
  // The table-level settings are checked against the literals of the statement, since the field
  // and index comparisons do not reach them.
  EXPECT_EQ(made->GetLocaleID(), 1033u);
  EXPECT_EQ(made->GetUserMajorVersion(), 3);
  EXPECT_EQ(made->GetUserMinorVersion(), 4);
  EXPECT_EQ(made->GetIndexPageSize(), 8192);
  EXPECT_EQ(made->GetBlobBlockSize(), 1024);
  EXPECT_EQ(made->GetTableDescription(), "All types");
  EXPECT_EQ(made->GetLastAutoIncValue(), 100);
  const TLocaleStringList& stopWords = made->GetStopWords();
  // The list keeps its words sorted.
  ASSERT_EQ(stopWords.Count(), 2);
  EXPECT_EQ(stopWords[0], "a");
  EXPECT_EQ(stopWords[1], "the");
  EXPECT_EQ(made->GetSpaceChars(), StringToCharSet(" ;"));
  EXPECT_EQ(made->GetIncludeChars(), StringToCharSet("-"));
}

TEST_F(PrepareTableTest, KeysTakeTheirSlots) {
  RunAll({"CREATE TABLE plain (a INTEGER, b CHAR(10))",
          "CREATE TABLE hashed (a INTEGER, PRIMARY KEY (RecordHash, recordid))",
          "CREATE TABLE keyed (a INTEGER UNIQUE, b INTEGER PRIMARY KEY, c INTEGER UNIQUE)"});
  {
    TableCursor plain(*db_, "plain");
    // Without a PRIMARY KEY clause the table still has a default primary index, which does not
    // count as a secondary one. An unused text slot shows as zero key fields.
    EXPECT_TRUE(plain->HasDefaultPrimaryIndex());
    EXPECT_EQ(plain->GetIndexCount(), 0);
    EXPECT_EQ(plain->GetIndexDef(kTextIndexSlot).KeyFieldCount(), 0);
  }
  {
    TableCursor hashed(*db_, "hashed");
    // RecordHash and recordid, written in different cases, are not declared columns; they are
    // stored as reserved field constants in place of column numbers.
    EXPECT_EQ(hashed->GetIndexDef(0).FieldNumbers[0], kRecordHashKeyField);
    EXPECT_EQ(hashed->GetIndexDef(0).FieldNumbers[1], kRecordIdKeyField);
  }
  // The primary key goes to slot 0 wherever it stands; the UNIQUE columns follow in order, by name.
  TableCursor keyed(*db_, "keyed");
  ASSERT_EQ(keyed->GetIndexCount(), 2);
  EXPECT_EQ(keyed->GetIndexDef(0).Name, "");
  EXPECT_EQ(keyed->GetIndexDef(0).FieldNumbers[0], 2);
  EXPECT_EQ(keyed->GetIndexDef(1).Name, "a");
  EXPECT_EQ(keyed->GetIndexDef(1).Unique, 1);
  EXPECT_EQ(keyed->GetIndexDef(2).Name, "c");
  EXPECT_EQ(keyed->GetIndexDef(2).FieldNumbers[0], 3);
}

TEST_F(PrepareTableTest, CreateTableAcceptsThirtyUniqueColumnsAndAThousandAndTwentyFourColumns) {
  RunAll({"CREATE TABLE thirty (" + Columns(30, " UNIQUE") + ")", "CREATE TABLE wide (" + Columns(1024) + ")"});
  TableCursor thirty(*db_, "thirty");
  EXPECT_EQ(thirty->GetIndexCount(), 30);
  // Secondary indexes start at slot 1, so the thirtieth UNIQUE column is found in slot 30.
  EXPECT_EQ(thirty->GetIndexDef(30).Name, "c30");
  TableCursor wide(*db_, "wide");
  EXPECT_EQ(wide->FieldCount(), 1024);
}

TEST_F(PrepareTableTest, RefusedCreateDefinitionsFailAtTheirTokenAndCreateNothing) {
  const std::string in = " in CREATE TABLE SQL statement";
  std::string keyColumns = "a";
  // Gives 129 key columns, one above the bound. The first "a" stands at column 41 and each ", a"
  // adds three characters, so the error is expected at 41 + 128 * 3 = 425, the last one.
  for (int i = 0; i < 128; ++i) keyColumns += ", a";
  const std::string thirtyOne = "CREATE TABLE t (" + Columns(31, " UNIQUE") + ")";
  const std::string tooWide = "CREATE TABLE t (" + Columns(1025) + ")";
  // Columns count from 1 while rfind counts from 0, hence the + 1. The index limit is reported at
  // the 31st UNIQUE and the column limit at the name c1025. The duplicate "A" against "a" shows
  // that names match without regard to case, yet the message keeps the spelling of the statement.
  ExpectPrepareErrors(
      {
          {"CREATE TABLE t (a INTEGER, b INTEGER,\n A CHAR(2))", "Duplicate A column not allowed" + in, 2, 2},
          {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a, zz))", "Expected column name but instead found zz" + in, 1,
           44},
          {"CREATE TABLE t (a INTEGER TEXT INDEX (a, nope))", "Expected column name but instead found nope" + in, 1,
           42},
          {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER,\nPRIMARY KEY (b))", "Only one primary key is allowed" + in,
           2, 1},
          {thirtyOne, "Maximum number of secondary indexes (30) exceeded" + in, 1,
           static_cast<int32_t>(thirtyOne.rfind("UNIQUE") + 1)},
          {tooWide, "Maximum number of columns (1024) exceeded" + in, 1,
           static_cast<int32_t>(tooWide.rfind("c1025") + 1)},
          {"CREATE TABLE t (a INTEGER, PRIMARY KEY (" + keyColumns + "))",
           "Maximum number of index columns (128) exceeded" + in, 1, 41 + 128 * 3},
      },
      false);
}

TEST_F(PrepareTableTest, RefusedIndexAndAlterDefinitionsFailAtTheirTokenAndLeaveTheTable) {
  RunAll({"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a))"});
  const std::string alter = " in ALTER TABLE SQL statement";
  // The actions of one ALTER are checked in order against the definition as changed so far. DROP
  // PRIMARY KEY makes room for the first ADD PRIMARY KEY, so only the second ADD fails, at column
  // 58; likewise "ADD B" collides with b of the existing table.
  ExpectPrepareErrors(
      {
          {"CREATE INDEX i ON t (b, zz DESC)", "Expected column name but instead found zz in CREATE INDEX SQL statement",
           1, 25},
          {"ALTER TABLE t ADD c INTEGER, ADD B INTEGER", "Duplicate B column not allowed" + alter, 1, 34},
          {"ALTER TABLE t DROP zz", "Expected column name but instead found zz" + alter, 1, 20},
          {"ALTER TABLE t REDEFINE zz INTEGER", "Expected column name but instead found zz" + alter, 1, 24},
          {"ALTER TABLE t REDEFINE a b", "Duplicate b column not allowed" + alter, 1, 26},
          {"ALTER TABLE t ADD PRIMARY KEY (b)", "Cannot REDEFINE an existing primary index using the ADD keyword" + alter,
           1, 19},
          {"ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (b), ADD PRIMARY KEY (a)",
           "Cannot REDEFINE an existing primary index using the ADD keyword" + alter, 1, 58},
          {"ALTER TABLE t REDEFINE PRIMARY KEY (zz)", "Expected column name but instead found zz" + alter, 1, 37},
          {"ALTER TABLE t TEXT INDEX (zz)", "Expected column name but instead found zz" + alter, 1, 27},
      },
      true);
  // Existence alone would miss a half-applied ALTER, so the original shape is confirmed: no
  // secondary index, two columns and the key still on a.
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->GetIndexCount(), 0);
  EXPECT_EQ(t->FieldCount(), 2);
  EXPECT_EQ(t->GetIndexDef(0).FieldNumbers[0], 1);
}

TEST_F(PrepareTableTest, AlterAddsPastTheBoundOfColumnsAreRefused) {
  RunAll({"CREATE TABLE t (" + Columns(1023) + ")"});
  const std::string text = "ALTER TABLE t ADD x INTEGER, ADD y INTEGER";
  // From 1023 columns, x would be the 1024th and y the 1025th, so the error stands at y, column
  // 34.
  ExpectPrepareErrors({{text, "Maximum number of columns (1024) exceeded in ALTER TABLE SQL statement", 1, 34}}, true);
  // Adding x alone succeeds only if the refused statement left no x behind; it also shows that
  // exactly 1024 columns can be reached through ALTER.
  RunAll({"ALTER TABLE t ADD x INTEGER"});
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->FieldCount(), 1024);
}

}  // namespace
}  // namespace vaskor
