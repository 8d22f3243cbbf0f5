// The Paradox table reader over real tables written by desktop software and over tables written
// with pxlib: every field type, memo sizes, passwords, names, empty and damaged tables.
#include "platform/paradox/paradoxreader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/paradox/paradoxfixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {

namespace {

using T = TParadoxFieldType;
using test::DescribeParadoxValue;
using test::TParadoxFixtureField;
using test::TParadoxFixtureRow;
using test::WriteParadoxTable;

// The real tables: a folder outside the repository, named by VASKOR_PARADOX_SAMPLES or else the folder
// shared/paradox-samples beside the source tree, as the checkouts have it.
std::string SampleFolder() {
  // A variable that is set but empty counts as not set, so the default folder is used.
  const char* named = std::getenv("VASKOR_PARADOX_SAMPLES");
  if (named != nullptr && *named != '\0') return named;
  // The ".." is folded in the text alone, without looking at the disk, so this works when the
  // folder does not exist.
  return (std::filesystem::path(VASKOR_SOURCE_DIR) / ".." / "shared" / "paradox-samples")
      .lexically_normal()
      .string();
}

// Why the sample tests cannot run here; empty when the tables are there.
std::string SamplesMissing() {
  // One table stands for the whole set. A folder that has bcd.db but lacks another sample is not
  // skipped; the test that needs the other table fails when it opens it.
  if (std::filesystem::exists(SampleFolder() + "/bcd.db")) return "";
  return "no Paradox sample tables at " + SampleFolder() +
         "; set VASKOR_PARADOX_SAMPLES to the folder that holds them";
}

// Every row of an open table, each a list of described values.
std::vector<std::vector<std::string>> AllRows(TParadoxTable& table) {
  std::vector<std::vector<std::string>> rows;
  // Starts from the first record wherever the table stood and leaves it at its end. Record numbers
  // count from 1, and at the end the number must be 0.
  for (table.First(); !table.Eof(); table.Next()) {
    EXPECT_EQ(table.RecNo(), static_cast<int>(rows.size()) + 1);
    std::vector<std::string> row;
    for (int i = 0; i < table.FieldCount(); ++i) row.push_back(DescribeParadoxValue(table.FieldValue(i)));
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(table.RecNo(), 0);
  return rows;
}

// What one sample must give: its field list in the form FieldText makes, and its records in order,
// each value in the text form of DescribeParadoxValue.
struct SampleCase {
  std::string Table;
  std::vector<std::string> Fields;  // "name type size"
  std::vector<std::vector<std::string>> Rows;
};

std::string FieldText(const TParadoxTable& table, int i) {
  // Indexed by the numeric value of the field type, so the names must stay in the order of the
  // enumerators of TParadoxFieldType, with one for each of them.
  static const char* const kNames[] = {"Alpha", "Date", "Short",   "Long", "Currency", "Number",
                                       "Logical", "Memo", "Blob", "FormattedMemo", "Ole", "Graphic",
                                       "Time", "Timestamp", "AutoInc", "BCD", "Bytes"};
  return table.FieldName(i) + " " + kNames[static_cast<int>(table.FieldType(i))] + " " +
         std::to_string(table.FieldSize(i));
}

// 110 characters, the digits of one 11-character piece ten times over. The longer memo samples are
// made of five such lines.
const std::string kMemoLine = [] {
  std::string line;
  for (int i = 0; i < 10; ++i) line += "01234567890";
  return line;
}();

TEST(ParadoxSamples, RealTablesDecodeToTheByte) {
  if (const std::string missing = SamplesMissing(); !missing.empty()) GTEST_SKIP() << missing;
  std::string memo;
  for (int i = 0; i < 5; ++i) memo += kMemoLine + "\n";
  // The BMP behind the class library's 8-byte graphic header (count 1, type 0x0100, size).
  const std::string bmp1 = "bytes:20086:7c32ccd54242d3cc";
  // The size of a BCD field is its number of decimals: the same record reads 1.23 with size 2 and
  // 1 with size 0. A time without a date falls on 1899-12-30, day zero of TDateTime. In the
  // "bytes:" form the first number is the length of the value, so the long binary samples need not
  // be spelled out here.
  const std::vector<SampleCase> cases = {
      {"bcd.db",
       {"A BCD 2", "B BCD 0", "C BCD 32"},
       {{"str:1.23", "str:1", "str:0.12299999999999999800000000000000"},
        {"str:-1.23", "str:-1", "str:-0.12299999999999999800000000000000"},
        {"str:0.00", "NULL", "str:0.99990000000000001180000000000000"}}},
      {"bytes.db",
       {"BYTES Bytes 255"},
       {{DescribeParadoxValue(std::string("1\0" "2\0" "3", 5) + std::string(250, '\0'))}}},
      {"date35.db",
       {"DATE Date 4"},
       {{"date:2018-01-01 00:00:00"}, {"date:2018-02-01 00:00:00"}, {"date:2018-01-02 00:00:00"}}},
      {"date4.db",
       {"DATE Date 4"},
       {{"date:2018-01-01 00:00:00"}, {"date:2018-02-01 00:00:00"}, {"date:2018-01-02 00:00:00"}}},
      {"date5.db",
       {"DATE Date 4", "TIME Time 4"},
       {{"date:2018-01-01 00:00:00", "date:1899-12-30 10:00:00"},
        {"date:2018-02-01 00:00:00", "date:1899-12-30 10:30:00"},
        {"date:2018-01-02 00:00:00", "date:1899-12-30 09:25:25"}}},
      {"date7.db",
       {"DATE Date 4", "TIME Time 4"},
       {{"date:2018-01-01 00:00:00", "date:1899-12-30 10:00:00"},
        {"date:2018-02-01 00:00:00", "date:1899-12-30 10:30:00"},
        {"date:2018-01-02 00:00:00", "date:1899-12-30 09:25:25"},
        {"NULL", "date:1899-12-30 10:00:00"},
        {"date:2018-01-01 00:00:00", "NULL"}}},
      {"time.db", {"Time Time 4"}, {{"date:1899-12-30 01:00:01"}, {"NULL"}, {"date:1899-12-30 03:00:03"}}},
      {"timestamp.db", {"Timestamp Timestamp 8"}, {{"NULL"}, {"date:2020-02-01 01:00:01"}}},
      {"logical.db", {"BOOL Logical 1"}, {{"bool:True"}, {"bool:False"}, {"bool:True"}, {"bool:True"}}},
      {"long.db",
       {"Id AutoInc 4", "LONG Long 4"},
       {{"int:1", "int:1"}, {"int:2", "int:2"}, {"int:3", "NULL"}}},
      {"memo.db",
       {"Id AutoInc 4", "MEMO Memo 250"},
       {{"int:1", DescribeParadoxValue(TVariant(memo))}, {"int:2", "str:01234567890\n"}}},
      {"fmemo.db",
       {"Id AutoInc 4", "FMEMO FormattedMemo 10"},
       {{"int:1", "bytes:169:b4b2474905f142f0"}, {"int:2", "bytes:726:ed4ff36a0446b4cc"}}},
      {"graphic.db",
       {"Id AutoInc 4", "Graphic Graphic 10", "Type Alpha 3"},
       {{"int:1", bmp1, "str:GIF"},
        {"int:2", "bytes:9626:246cc4eb0acb6ad0", "str:BMP"},
        {"int:3", "bytes:2074686:4862bb4fe1e84bd7", "NULL"}}},  // 507 blocks
      {"graphic240.db", {"Id AutoInc 4", "Graph Graphic 250"}, {{"int:1", bmp1}}},
      {"ole.db", {"Id AutoInc 4", "OLE Ole 10"}, {{"int:1", "bytes:365928:cd358db6bc9bbfc7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Table);
    TParadoxTable table;
    table.SetDatabaseName(SampleFolder());
    table.SetTableName(c.Table);
    table.Open();
    std::vector<std::string> fields;
    for (int i = 0; i < table.FieldCount(); ++i) fields.push_back(FieldText(table, i));
    EXPECT_EQ(fields, c.Fields);
    EXPECT_EQ(table.RecordCount(), static_cast<int>(c.Rows.size()));
    auto rows = AllRows(table);
    // Stops here on a wrong number of records, because the loop below uses the same index in both
    // lists.
    ASSERT_EQ(rows.size(), c.Rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t f = 0; f < rows[r].size(); ++f) {
        EXPECT_EQ(rows[r][f], c.Rows[r][f]) << "record " << r + 1 << " field " << f;
      }
    }
  }
}

TEST(ParadoxSamples, BinaryValuesKeepEveryByte) {
  if (const std::string missing = SamplesMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The formatted memos: the text sits inside the writer's binary layout, which stays as stored.
  TParadoxTable fmemo;
  fmemo.SetDatabaseName(SampleFolder());
  // The case and the extension of the name vary between the tables opened here; the reader looks a
  // table up without regard to case and adds the extension itself.
  fmemo.SetTableName("FMEMO.DB");
  fmemo.Open();
  std::string first = fmemo.FieldValue(1).AsString();
  ASSERT_EQ(first.size(), 169u);
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(first.substr(0, 8), std::string("\x07\0\0\0\x04\0\0\0", 8));
  EXPECT_EQ(first.substr(44, 3), "123");
  EXPECT_NE(first.find("Arial"), std::string::npos);
  fmemo.Next();
  std::string second = fmemo.FieldValue(1).AsString();
  ASSERT_EQ(second.size(), 726u);
  std::string lines;
  // The stored text has CR LF line ends and begins at offset 44. Five lines of 112 characters make
  // 560, so the comparison ends at offset 604 of the 726 bytes.
  for (int i = 0; i < 5; ++i) lines += kMemoLine + "\r\n";
  EXPECT_EQ(second.substr(44, lines.size()), lines);

  // A graphic keeps the class library's header: count 1, type 0x0100, then the picture's size.
  TParadoxTable graphic;
  graphic.SetDatabaseName(SampleFolder());
  graphic.SetTableName("graphic");
  graphic.Open();
  std::string picture = graphic.FieldValue(1).AsString();
  // Little-endian fields: 01 00 is the count, 00 01 the type 0x0100 and 6e 4e 00 00 the size
  // 20078. With the 8 bytes of the header that makes the 20086 bytes expected of this value above.
  // "BM" opens the bitmap itself.
  EXPECT_EQ(picture.substr(0, 10), std::string("\x01\0\0\x01\x6e\x4e\0\0BM", 10));
}

// Writes one table of the given fields and rows into `dir` and opens it.
class ParadoxTableTest : public ::testing::Test {
 protected:
  void Write(const std::string& file, const std::vector<TParadoxFixtureField>& fields,
             const std::vector<TParadoxFixtureRow>& rows, const std::string& password = "") {
    // An empty password writes a plain table, which opens without any password in the session.
    WriteParadoxTable(dir_.Path(), file, fields, rows, password);
  }
  // Works on the one table of the fixture. A table refuses a new name while it is open, so a test
  // that opens a second one has to close the first before it calls this again.
  void OpenTable(const std::string& name) {
    table_.SetDatabaseName(dir_.Path());
    table_.SetTableName(name);
    table_.Open();
  }

  // The order of these members matters: table_ is built on session_ and must come after it.
  // Destruction runs the other way, so the table goes first and the folder with its files last.
  test::TempDir dir_;
  TParadoxSession session_;
  TParadoxTable table_{session_};
};

TEST_F(ParadoxTableTest, EveryFieldTypeReadsBackWithNulls) {
  // One field of the table: its definition, the value written to it and the text form in which it
  // must be read back.
  struct Column {
    TParadoxFixtureField Field;
    TVariant Value;
    std::string Expected;
  };
  // Day and time of day add up, as the whole part of a TDateTime is the day and the fraction the
  // time. The leap day and the last seconds before midnight would show an error of one day or of
  // rounding.
  const TDateTime stamp = EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 58, 0);
  // The 0, the false and the midnight are values in their own right and must not come back as
  // NULL. Expected texts with zero bytes carry their length: "str:" and four bytes make 8.
  const std::vector<Column> columns = {
      {{"Alpha", T::Alpha, 12}, "Vandrel \xE4", "str:Vandrel \xE4"},
      {{"Short", T::Short}, -300, "int:-300"},
      {{"Long", T::Long}, 2000000000, "int:2000000000"},
      {{"Zero", T::Long}, 0, "int:0"},
      {{"AutoInc", T::AutoInc}, 17, "int:17"},
      {{"Number", T::Number}, -0.125, "float:-0.125"},
      {{"Currency", T::Currency}, 1234.5, "float:1234.5"},
      {{"False", T::Logical}, false, "bool:False"},
      {{"True", T::Logical}, true, "bool:True"},
      {{"Date", T::Date}, TVariant::FromDateTime(EncodeDate(1850, 7, 4)), "date:1850-07-04 00:00:00"},
      {{"Time", T::Time}, TVariant::FromDateTime(EncodeTime(0, 0, 0, 0)), "date:1899-12-30 00:00:00"},
      {{"Timestamp", T::Timestamp}, TVariant::FromDateTime(stamp), "date:2024-02-29 23:59:58"},
      {{"BCD", T::BCD, 2}, "-1234.50", "str:-1234.50"},
      {{"Bytes", T::Bytes, 4}, std::string("\0\x01\0\x02", 4), std::string("str:\0\x01\0\x02", 8)},
      {{"Memo", T::Memo, 30}, "a short memo", "str:a short memo"},
      {{"Blob", T::Blob, 10}, std::string("\0\xFF", 2), std::string("str:\0\xFF", 6)},
      {{"FMemo", T::FormattedMemo, 10}, "{\\rtf1 x}", "str:{\\rtf1 x}"},
      {{"Ole", T::Ole, 10}, std::string(300, 'o'), DescribeParadoxValue(std::string(300, 'o'))},
      {{"Graphic", T::Graphic, 10}, std::string(5000, 'g'), DescribeParadoxValue(std::string(5000, 'g'))},
  };
  std::vector<TParadoxFixtureField> fields;
  TParadoxFixtureRow values;
  for (const auto& c : columns) {
    fields.push_back(c.Field);
    values.push_back(c.Value);
  }
  // The second row gives no values at all, so each of its fields must read as NULL.
  Write("all.db", fields, {values, {}});
  OpenTable("all");
  ASSERT_EQ(table_.FieldCount(), static_cast<int>(columns.size()));
  auto rows = AllRows(table_);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(columns[i].Field.Name);
    // AllRows left the table at its end. Names and types need an open table but no current record.
    EXPECT_EQ(table_.FieldName(static_cast<int>(i)), columns[i].Field.Name);
    EXPECT_EQ(table_.FieldType(static_cast<int>(i)), columns[i].Field.Type);
    EXPECT_EQ(rows[0][i], columns[i].Expected);
    EXPECT_EQ(rows[1][i], "NULL");
  }
}

TEST_F(ParadoxTableTest, MemosOfEverySizeReadWhole) {
  // In the record (up to 20 bytes here), in shared blocks, in one whole block and across many.
  const std::vector<size_t> sizes = {1, 19, 20, 21, 100, 1000, 2000, 3000, 4087, 4088, 10000, 300000};
  std::vector<TParadoxFixtureRow> rows;
  std::vector<std::string> memos;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string memo(sizes[i], '\0');
    // The letters depend on the row and on the position, so a memo taken from the neighbouring
    // row, or a part of it read from the wrong offset, differs from what is expected.
    for (size_t j = 0; j < memo.size(); ++j) memo[j] = static_cast<char>('a' + (i + j * 7) % 26);
    memos.push_back(memo);
    rows.push_back({static_cast<int>(i), memo});
  }
  Write("memo.db", {{"Id", T::Long}, {"Text", T::Memo, 30}}, rows);
  OpenTable("memo.db");
  size_t i = 0;
  for (table_.First(); !table_.Eof(); table_.Next(), ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(table_.FieldValue(0).AsInt64(), static_cast<int64_t>(i));
    EXPECT_EQ(table_.FieldValue(1).AsString(), memos[i]);
  }
  // The loop compares only what it meets; this makes sure that it did not end before the last
  // memo.
  EXPECT_EQ(i, sizes.size());
}

TEST_F(ParadoxTableTest, RowsAcrossManyBlocksComeInOrder) {
  std::vector<TParadoxFixtureRow> rows;
  // The number is missing in each third row, starting with row 0, so NULLs lie scattered over the
  // blocks and a record read at a shifted offset would break the pattern.
  for (int i = 0; i < 5000; ++i) rows.push_back({"name " + std::to_string(i), i, i % 3 == 0 ? TVariant() : TVariant(i * 0.5)});
  Write("many.db", {{"Name", T::Alpha, 40}, {"N", T::Long}, {"X", T::Number}}, rows);
  OpenTable("many");
  EXPECT_EQ(table_.RecordCount(), 5000);
  int n = 0;
  for (table_.First(); !table_.Eof(); table_.Next(), ++n) {
    ASSERT_EQ(table_.RecNo(), n + 1);
    ASSERT_EQ(table_.FieldValue(0).AsString(), "name " + std::to_string(n));
    ASSERT_EQ(table_.FieldValue(1).AsInt64(), n);
    ASSERT_EQ(table_.FieldValue(2).IsNull(), n % 3 == 0);
  }
  EXPECT_EQ(n, 5000);
  // Next at the end must neither fail nor wrap round. The table stays usable, and First reads the
  // first block again after the last one.
  table_.Next();  // past the end stays there
  EXPECT_TRUE(table_.Eof());
  table_.First();  // and First starts over
  EXPECT_EQ(table_.FieldValue(0).AsString(), "name 0");
}

TEST_F(ParadoxTableTest, EncryptedTablesOpenOnlyWithTheirPassword) {
  const std::vector<TParadoxFixtureField> fields = {{"Name", T::Alpha, 10}, {"N", T::Short}};
  Write("secret.db", fields, {{"first", 1}, {"second", 2}}, "7kelt");

  EXPECT_THROW(OpenTable("secret"), EParadoxError);  // no password given
  // Three near misses: another password, the right one in capitals and an empty one. None may open
  // the table.
  session_.AddPassword("8kelt");
  session_.AddPassword("7KELT");  // passwords are compared as given
  session_.AddPassword("");
  // Caught by hand and not with EXPECT_THROW, because the message has to tell the user that the
  // table is encrypted.
  try {
    OpenTable("secret");
    FAIL() << "opened with wrong passwords";
  } catch (const EParadoxError& error) {
    EXPECT_NE(error.Message().find("encrypted"), std::string::npos) << error.Message();
  }
  EXPECT_FALSE(table_.Active());

  // The right password comes last, after three wrong ones, so the reader has to go through the
  // list of the session and not stop at its first entry.
  session_.AddPassword("7kelt");
  OpenTable("secret");
  EXPECT_EQ(AllRows(table_), (std::vector<std::vector<std::string>>{{"str:first", "int:1"}, {"str:second", "int:2"}}));

  table_.Close();
  // A password that worked once is not remembered by the table: after the session forgets it, the
  // same table is refused again.
  session_.RemoveAllPasswords();
  EXPECT_THROW(OpenTable("secret"), EParadoxError);
}

TEST_F(ParadoxTableTest, AnEncryptedTablesMemoAndBlobValuesInTheRecordRead) {
  // The record keeps a value of up to the field's size less its 10-byte leader; the records are
  // decrypted, and these values with them.
  const std::vector<TParadoxFixtureField> fields = {
      {"Id", T::Long}, {"Text", T::Memo, 30}, {"Data", T::Blob, 15}, {"Rich", T::FormattedMemo, 12}};
  // Exactly what fits: 20 bytes in a field of size 30, and the 5 bytes below in one of size 15.
  // Adding one character, as the end of this test does, is too much for the record.
  const std::string twenty = "twenty bytes of memo";
  const std::string bytes("\0\x01\xFF\0\x7F", 5);
  // Rows may be shorter than the field list; the fields left out are NULL. The single zero byte in
  // row 3 is a value of length 1 and must not be taken for NULL.
  Write("secret.db", fields, {{1, "a", bytes, "{}"}, {2, twenty}, {3, TVariant(), std::string(1, '\0')}},
        "7kelt");
  EXPECT_THROW(OpenTable("secret"), EParadoxError);
  session_.AddPassword("7kelt");
  OpenTable("secret");
  EXPECT_EQ(AllRows(table_),
            (std::vector<std::vector<std::string>>{{"int:1", "str:a", DescribeParadoxValue(bytes), "str:{}"},
                                                   {"int:2", "str:" + twenty, "NULL", "NULL"},
                                                   {"int:3", "NULL", std::string("str:\0", 5), "NULL"}}));
  // A longer value would go to the .mb, which pxlib cannot write as an encrypted table has it; the
  // next test writes one as pxlib does.
  EXPECT_THROW(Write("longer.db", fields, {{1, twenty + "!"}}, "7kelt"), std::runtime_error);
}

TEST_F(ParadoxTableTest, AnEncryptedTablesValuesInTheMbFileAreRefusedAndTheRestRead) {
  // The .mb beside the encrypted table is the plain one pxlib writes: its whole blocks pass every
  // check, as an encrypted block sometimes does by chance, and must be refused all the same. The
  // same rows written without a password show that the blocks themselves read.
  const std::vector<TParadoxFixtureField> fields = {
      {"Id", T::Long}, {"Text", T::Memo, 20}, {"Data", T::Blob, 15}, {"Pic", T::Graphic, 10}};
  // Less the leader, the fields keep 10, 5 and 0 bytes in the record. "in record" with 9 bytes and
  // "ab" fit there, while the values of 5000, 300 and 9000 bytes go to the .mb file.
  const std::string whole(5000, 'w');
  const std::string shared(300, 's');
  const std::string large(9000, 'l');
  const std::vector<TParadoxFixtureRow> rows = {
      {1, whole, "ab", TVariant()}, {2, "in record", shared}, {3, TVariant(), TVariant(), large}, {4, "x"}};
  const std::string refused = "refused";
  struct Variant {
    std::string Table;
    std::vector<std::vector<std::string>> Expected;
  };
  // The same rows twice. Where the plain table gives a value from the .mb file, the encrypted one
  // must refuse it, and the other fields must agree in both.
  const std::vector<Variant> variants = {
      {"plain",
       {{"int:1", DescribeParadoxValue(whole), "str:ab", "NULL"},
        {"int:2", "str:in record", DescribeParadoxValue(shared), "NULL"},
        {"int:3", "NULL", "NULL", DescribeParadoxValue(large)},
        {"int:4", "str:x", "NULL", "NULL"}}},
      {"secret",
       {{"int:1", refused, "str:ab", "NULL"},
        {"int:2", "str:in record", refused, "NULL"},
        {"int:3", "NULL", "NULL", refused},
        {"int:4", "str:x", "NULL", "NULL"}}},
  };
  Write("plain.db", fields, rows);
  test::WriteEncryptedParadoxTableWithPlainBlobFile(dir_.Path(), "secret.db", fields, rows, "7kelt");
  session_.AddPassword("7kelt");
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.Table);
    OpenTable(variant.Table);
    std::vector<std::vector<std::string>> got;
    for (table_.First(); !table_.Eof(); table_.Next()) {
      got.emplace_back();
      for (int i = 0; i < table_.FieldCount(); ++i) {
        // The try surrounds a single value and not the record: a refused value must leave the
        // table open and the other fields of the same record readable.
        try {
          got.back().push_back(DescribeParadoxValue(table_.FieldValue(i)));
        } catch (const EParadoxError& error) {
          got.back().push_back(refused);
          // Searching backwards from position 0 can match only at the start, so this checks that
          // the message begins with these words.
          EXPECT_EQ(error.Message().rfind("The Paradox BLOB file ", 0), 0u) << error.Message();
          EXPECT_NE(error.Message().find("cannot be read: its table is encrypted"), std::string::npos)
              << error.Message();
        }
      }
    }
    EXPECT_EQ(got, variant.Expected);
    table_.Close();
  }
}

TEST_F(ParadoxTableTest, AnEncryptedTableWithALoopingBlockChainIsRefused) {
  std::vector<TParadoxFixtureRow> rows;
  // A record takes 28 + 2 = 30 bytes, so 300 of them are 9000 bytes, enough for the table to
  // spread over several blocks.
  for (int i = 0; i < 300; ++i) rows.push_back({"row " + std::to_string(i), i});
  Write("loop.db", {{"Name", T::Alpha, 28}, {"N", T::Short}}, rows, "7kelt");
  session_.AddPassword("7kelt");
  OpenTable("loop");  // sound as written
  EXPECT_EQ(AllRows(table_).size(), 300u);
  table_.Close();

  // Block 2 becomes a copy of block 1, whose next block is 2: the chain, encrypted, loops.
  std::string db = test::ReadWholeFile(dir_ / "loop.db");
  // The header gives its own size as a little-endian 16-bit number at offset 2 and the block size
  // in units of 1024 bytes at offset 5. Data blocks follow the header, so block 1 starts at this
  // offset.
  size_t header = static_cast<unsigned char>(db[2]) | (static_cast<unsigned char>(db[3]) << 8);
  size_t block = static_cast<unsigned char>(db[5]) * 1024u;
  ASSERT_GE(db.size(), header + 3 * block);
  db.replace(header + block, block, db.substr(header, block));
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "loop.db", db));
  // The loop has to be found at Open. A reader that simply followed the chain would return to
  // block 2 without end.
  EXPECT_THROW(OpenTable("loop"), EParadoxError);
  EXPECT_FALSE(table_.Active());
}

// A file cut short, as the reports describe one: 43,185 records of 32 bytes in blocks of 2 KB, the
// file ending 1,024 bytes into block 686, after its 30 records. Every record inside the file is
// read; those beyond its end are counted, not made up.
TEST_F(ParadoxTableTest, ACutFileGivesTheRecordsInsideIt) {
  // A record takes 28 + 4 = 32 bytes, and a block of 2048 has 2042 left after its 6-byte head,
  // room for 63 records. 685 full blocks hold 43155 records, and the other 30 are in block 686.
  const int total = 43185;
  std::vector<TParadoxFixtureRow> rows;
  for (int i = 0; i < total; ++i) rows.push_back({"row " + std::to_string(i), i});
  Write("cut.db", {{"Name", T::Alpha, 28}, {"N", T::Long}}, rows);
  const std::string whole = test::ReadWholeFile(dir_ / "cut.db");
  const size_t header = static_cast<unsigned char>(whole[2]) | (static_cast<unsigned char>(whole[3]) << 8);
  const size_t block = static_cast<unsigned char>(whole[5]) * 1024u;
  ASSERT_EQ(block, 2048u);
  ASSERT_EQ(whole.size(), header + 686 * block);
  const size_t last = header + 685 * block;  // block 686: 30 records, the 63 before it in each block
  // Only records that lie wholly before the cut count. Ten records and 5 bytes into the last
  // block, 20 of its 30 are lost; a cut within its 6-byte head loses all 30. Two whole blocks give
  // 2 * 63 = 126 records, and the header alone gives a table that opens with none.
  struct Case {
    std::string Name;
    size_t Size;
    int Readable;
  } cases[] = {
      {"after the last block's records", last + 1024, total},
      {"just after the last record", last + 6 + 30 * 32, total},
      {"inside the last block's records", last + 6 + 10 * 32 + 5, total - 20},
      {"inside the last block's head", last + 3, total - 30},
      {"at the end of a block", header + 2 * block, 126},
      {"inside the first block", header + 6 + 32 * 7, 7},
      {"after the header", header, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cut from the untouched contents each time, so the cases do not depend on their order.
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "cut.db", whole.substr(0, c.Size)));
    TParadoxTable table(session_);
    table.SetDatabaseName(dir_.Path());
    table.SetTableName("cut");
    table.Open();
    EXPECT_EQ(table.RecordCount(), c.Readable);
    // Readable and lost records must add up to the number that the header promises.
    EXPECT_EQ(table.RecordsBeyondEnd(), total - c.Readable);
    int n = 0;
    for (table.First(); !table.Eof(); table.Next(), ++n) {
      ASSERT_EQ(table.RecNo(), n + 1);
      // The second field holds the row number, so this shows that the records kept are the right
      // ones and in order.
      ASSERT_EQ(table.FieldValue(1).AsInt64(), n);
    }
    EXPECT_EQ(n, c.Readable);
    if (n > 0) {
      // Going back after the cut end was reached must work as in a whole table.
      table.First();
      EXPECT_EQ(table.FieldValue(0).AsString(), "row 0");
    }
  }
}

TEST_F(ParadoxTableTest, ACutEncryptedFileIsRefused) {
  // Its blocks decrypt only whole.
  std::vector<TParadoxFixtureRow> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({"row " + std::to_string(i), i});
  Write("secret.db", {{"Name", T::Alpha, 26}, {"N", T::Long}}, rows, "7kelt");
  session_.AddPassword("7kelt");
  std::string db = test::ReadWholeFile(dir_ / "secret.db");
  // 1000 bytes are less than the smallest block of 1024, so the cut leaves a part of the last
  // block. In a plain table the records before the cut would still be read; here Open refuses the
  // whole file.
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "secret.db", db.substr(0, db.size() - 1000)));
  EXPECT_THROW(OpenTable("secret"), EParadoxError);
  EXPECT_FALSE(table_.Active());
}

TEST(ParadoxSamples, TheHeaderNamesTheTextsCodePage) {
  if (const std::string missing = SamplesMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // A DOS code page, a Windows code page and a table for which the reader gives 0.
  const std::pair<const char*, int> cases[] = {{"memo.db", 850}, {"logical.db", 1252}, {"date35.db", 0}};
  for (const auto& [name, codePage] : cases) {
    TParadoxTable table;
    table.SetDatabaseName(SampleFolder());
    table.SetTableName(name);
    table.Open();
    EXPECT_EQ(table.CodePage(), codePage) << name;
  }
}

TEST_F(ParadoxTableTest, TextComesInTheCodePageAskedFor) {
  // Strings and memo text are written anew; formatted memos and binary values keep their bytes.
  const std::string memo =
      "Gr\x81\xE1"
      "e \xAB " +
      std::string(100, '-') + " \xC9\xCD\xBB";  // in the .MB
  // Replaced counts the characters that the wanted code page lacks, each of which becomes a "?".
  // Code page 1252 lacks the three box characters; 1250 lacks the one half as well, which makes 4.
  struct Case {
    int Stored;     // the table's code page
    uint16_t Text;  // asked for; 0 for as stored
    std::string Name, Memo;
    int64_t Replaced;
  } cases[] = {
      {850, 1252, "M\xFCller",
       "Gr\xFC\xDF"
       "e \xBD " +
           std::string(100, '-') + " ???",
       3},
      {850, 1250, "M\xFCller",
       "Gr\xFC\xDF"
       "e ? " +
           std::string(100, '-') + " ???",
       4},
      {850, 850, "M\x81ller", memo, 0},
      {850, 0, "M\x81ller", memo, 0},
      {1252, 1252, "M\x81ller", memo, 0},  // the same code page: as stored, undefined bytes too
      {1, 1252, "M\x81ller", memo, 0},     // a code page nobody knows: as stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Stored) + " to " + std::to_string(c.Text));
    // Called directly because the Write of the fixture has no parameter for the code page. The
    // field sizes put the long memo into the .mb file and the one-character memo into the record,
    // so both ways of reading text are converted.
    WriteParadoxTable(dir_.Path(), "text.db",
                      {{"Name", T::Alpha, 20},
                       {"Memo", T::Memo, 10},
                       {"Short", T::Memo, 30},
                       {"Fmt", T::FormattedMemo, 10},
                       {"Blob", T::Blob, 10}},
                      {{"M\x81ller", memo, "\x81", memo, memo}, {}}, "", c.Stored);
    TParadoxTable table(session_);
    table.SetDatabaseName(dir_.Path());
    table.SetTableName("text");
    // Set before Open and before any value is read.
    table.SetTextCodePage(c.Text);
    table.Open();
    EXPECT_EQ(table.CodePage(), c.Stored);
    EXPECT_EQ(table.FieldValue(0).AsString(), c.Name);
    EXPECT_EQ(table.FieldValue(1).AsString(), c.Memo);
    // The short memo is the second letter of the name, so its expected text is taken from there.
    EXPECT_EQ(table.FieldValue(2).AsString(), c.Name.substr(1, 1));
    EXPECT_EQ(table.FieldValue(3).AsString(), memo);
    EXPECT_EQ(table.FieldValue(4).AsString(), memo);
    // The replacements come from the long memo alone: the umlaut exists in both target pages, and
    // the formatted memo and the blob are not converted although they hold the same bytes.
    EXPECT_EQ(table.ReplacedCharacters(), c.Replaced);
    table.Next();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.FieldValue(i).IsNull()) << i;
    table.First();  // each value read counts anew
    // Read only for its effect on the counter, which adds up over reads and is not reset by moving
    // to another record: 3 becomes 6.
    table.FieldValue(1);
    EXPECT_EQ(table.ReplacedCharacters(), 2 * c.Replaced);
    table.Close();
  }
}

TEST(ParadoxSession, KeepsEachPasswordOnce) {
  TParadoxSession session;
  session.AddPassword("7kelt");
  session.AddPassword("8kelt");
  session.AddPassword("7kelt");
  // A password given twice keeps its first place, so the order is that of the first adding.
  EXPECT_EQ(session.Passwords(), (std::vector<std::string>{"7kelt", "8kelt"}));
  session.RemoveAllPasswords();
  EXPECT_TRUE(session.Passwords().empty());
  // The default session is one object for all callers, so passwords added through one call are
  // there for the next.
  EXPECT_EQ(&DefaultParadoxSession(), &DefaultParadoxSession());
}

TEST_F(ParadoxTableTest, FolderAndTableAreFoundWithoutRegardToCase) {
  std::filesystem::create_directories(dir_ / "Data/Paradox");
  WriteParadoxTable(dir_ / "Data/Paradox", "VORLA2.DB", {{"BinDir", T::Alpha, 60}}, {{"C:\\Vandrel\\"}});
  // A second table in the same folder with a similar name, which must not be taken for the one
  // asked for.
  WriteParadoxTable(dir_ / "Data/Paradox", "NetVorlaW.db", {{"UnitType", T::Alpha, 10}}, {{"x"}});
  // Besides the case of the letters, the spellings vary the separators, a separator at the end and
  // the extension, which may be left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_.Path() + "/data/paradox", "Vorla2.Db"},
      {dir_.Path() + "\\DATA\\Paradox\\", "vorla2"},
      {dir_.Path() + "/Data/PARADOX/", "VORLA2.db"},
  };
  for (const auto& [folder, name] : cases) {
    SCOPED_TRACE(folder + " " + name);
    TParadoxTable table(session_);
    table.SetDatabaseName(folder);
    table.SetTableName(name);
    table.Open();
    EXPECT_EQ(table.FieldValue(0).AsString(), "C:\\Vandrel\\");
  }
  // The folder is found here and only the table is not. The names are taken without complaint, and
  // the error comes at Open.
  TParadoxTable missing(session_);
  missing.SetDatabaseName(dir_ / "data/paradox");
  missing.SetTableName("controlr.Db");
  EXPECT_THROW(missing.Open(), EParadoxError);
}

TEST_F(ParadoxTableTest, AnEmptyTableIsAtItsEndAtOnce) {
  Write("empty.db", {{"A", T::Alpha, 5}}, {});
  OpenTable("empty");
  // Checked before any call of First: Open itself puts the table on its first record or, without
  // records, at its end.
  EXPECT_TRUE(table_.Eof());
  table_.First();
  EXPECT_TRUE(table_.Eof());
  EXPECT_EQ(table_.RecordCount(), 0);
  EXPECT_EQ(table_.RecNo(), 0);
  EXPECT_EQ(table_.FieldCount(), 1);
  EXPECT_THROW(table_.FieldValue(0), EParadoxError);  // on no record
}

TEST_F(ParadoxTableTest, MisuseRaisesInsteadOfReadingAnywhere) {
  Write("t.db", {{"A", T::Alpha, 5}}, {{"x"}});
  EXPECT_THROW(table_.First(), EParadoxError);  // not open
  EXPECT_THROW(table_.FieldCount(), EParadoxError);
  EXPECT_THROW(table_.Open(), EParadoxError);  // no name
  OpenTable("t");
  // One before the first field, one past the only field, and far outside. These calls are made on
  // a valid record, so the index alone is the reason for the refusal.
  for (int index : {-1, 1, 1000}) {
    EXPECT_THROW(table_.FieldValue(index), EParadoxError);
    EXPECT_THROW(table_.FieldName(index), EParadoxError);
    EXPECT_THROW(table_.FieldType(index), EParadoxError);
    EXPECT_THROW(table_.FieldSize(index), EParadoxError);
  }
  EXPECT_THROW(table_.SetTableName("other"), EParadoxError);
  // The refused rename left the table open. Closing it twice is allowed, the second call having
  // nothing to do.
  table_.Close();
  table_.Close();
  EXPECT_FALSE(table_.Active());
}

// Damaged files: each case patches or cuts a good table and expects a refusal at Open or while
// reading, never a crash or a value made up.
class DamagedParadoxTest : public ParadoxTableTest {
 public:  // the damage of each case reaches in
  // Writes a good table and loads its two files into memory, where the cases change them. It can
  // be called again within a test to start afresh. The memo field of size 10 keeps nothing in the
  // record, so the memos, by turns 100 and 6000 bytes long, are all in the .mb file.
  void SetUp() override {
    std::vector<TParadoxFixtureRow> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({"row " + std::to_string(i), i % 2 == 0 ? std::string(100, 's') : std::string(6000, 'w')});
    Write("bad.db", {{"Name", T::Alpha, 20}, {"Memo", T::Memo, 10}}, rows);
    db_ = test::ReadWholeFile(dir_ / "bad.db");
    mb_ = test::ReadWholeFile(dir_ / "bad.mb");
    headerSize_ = static_cast<unsigned char>(db_[2]) | (static_cast<unsigned char>(db_[3]) << 8);
    blockSize_ = static_cast<unsigned char>(db_[5]) * 1024;
  }

  // Opens the table and reads every value of every record.
  void ReadAll() {
    // A table of its own for each call, so one that throws halfway through is destroyed with the
    // call and does not stay open for the next case.
    TParadoxTable table(session_);
    table.SetDatabaseName(dir_.Path());
    table.SetTableName("bad");
    table.Open();
    for (table.First(); !table.Eof(); table.Next()) {
      // The values are dropped; reading them is what makes the reader follow the pointers into the
      // .mb file, where part of the damage shows.
      for (int i = 0; i < table.FieldCount(); ++i) table.FieldValue(i);
    }
  }
  void ExpectRefused() { EXPECT_THROW(ReadAll(), EParadoxError); }
  // Changes to db_ and mb_ have no effect until this writes them over the files.
  void Save() {
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "bad.db", db_));
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "bad.mb", mb_));
  }
  // Block 1 follows the header, and its records follow a head of 6 bytes. The cases reach that
  // head with negative offsets from here: the number of the next block at -6 and the measure of
  // the records in the block at -2.
  size_t FirstRecord() const { return static_cast<size_t>(headerSize_) + 6; }

  std::string db_;
  std::string mb_;
  int headerSize_ = 0;
  int blockSize_ = 0;
};

TEST_F(DamagedParadoxTest, TheUntouchedTableReads) {
  // The counterpart to the damaged cases: without it they could pass on a table that was
  // unreadable from the start.
  TParadoxTable table(session_);
  table.SetDatabaseName(dir_.Path());
  table.SetTableName("bad");
  table.Open();
  EXPECT_EQ(AllRows(table).size(), 300u);
}

TEST_F(DamagedParadoxTest, DamagedTablesAreRefused) {
  struct Case {
    std::string Name;
    std::function<void(DamagedParadoxTest&)> Damage;
  };
  // A record here is 30 bytes: the name at 0 and the memo's leader at 20, with slot and position
  // in bytes 20 to 23 and the length from 24. Zeroing the position claims that the memo is in the
  // record, which has no room for it. In the last case the extra 30 reaches the second record,
  // whose memo has 6000 bytes. The header's count of 300 is changed to 0x190 = 400 and to 10.
  const std::vector<Case> cases = {
      {"db cut inside the header", [](auto& t) { t.db_.resize(0x40); }},
      {"unknown file version", [](auto& t) { t.db_[0x39] = 0x20; }},
      {"index file type", [](auto& t) { t.db_[0x04] = 1; }},
      {"unknown field type", [](auto& t) { t.db_[0x78] = 0x30; }},
      {"block chain out of the file", [](auto& t) { t.db_[t.FirstRecord() - 6] = 0x7F; }},
      {"block chain loop",
       [](auto& t) {
         t.db_[t.FirstRecord() - 6] = 1;
         t.db_[t.FirstRecord() - 5] = 0;
       }},
      {"block record count past the block",
       [](auto& t) {
         t.db_[t.FirstRecord() - 2] = static_cast<char>(0xF0);
         t.db_[t.FirstRecord() - 1] = 0x7F;
       }},
      {"more records counted than stored",
       [](auto& t) {
         t.db_[0x06] = static_cast<char>(0x90);
         t.db_[0x07] = 0x01;
       }},
      {"fewer records counted than stored",
       [](auto& t) {
         t.db_[0x06] = 10;
         t.db_[0x07] = 0;
       }},
      {"mb cut short", [](auto& t) { t.mb_.resize(t.mb_.size() / 2); }},
      {"mb missing", [](auto& t) { t.mb_.clear(); }},
      {"memo slot out of range", [](auto& t) { t.db_[t.FirstRecord() + 20] = 0x50; }},
      {"memo points past the file", [](auto& t) { t.db_[t.FirstRecord() + 23] = 0x7F; }},
      {"memo longer than its slot", [](auto& t) { t.db_[t.FirstRecord() + 25] = 0x10; }},
      {"memo in record longer than the record part",
       [](auto& t) {
         for (int i = 20; i < 24; ++i) t.db_[t.FirstRecord() + static_cast<size_t>(i)] = 0;
       }},
      {"whole block length disagrees", [](auto& t) { t.db_[t.FirstRecord() + 30 + 20 + 5] ^= 0x01; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Run by hand for each case: it writes the good files again and reloads them, so the damage of
    // one case does not carry over into the next.
    SetUp();
    c.Damage(*this);
    Save();
    // Save has just written an empty .mb file for the case that cleared it. Removing it makes the
    // file missing and not merely empty.
    if (mb_.empty()) std::filesystem::remove(dir_ / "bad.mb");
    ExpectRefused();
  }
}

TEST_F(DamagedParadoxTest, RandomDamageIsReadOrRefusedNothingElse) {
  // Bytes overwritten at random in the header, the blocks and the .MB: every outcome is a table
  // read through or an EParadoxError; the sanitizers watch for reads outside a buffer.
  const std::string db = db_;
  const std::string mb = mb_;
  // A fixed seed gives the same damage in each run, so a failure can be repeated.
  std::mt19937 random(20261212);
  for (int round = 0; round < 300; ++round) {
    db_ = db;
    mb_ = mb;
    // One to four bytes a round, each with one chance in three to land in the .mb file.
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
      std::string& target = random() % 3 == 0 ? mb_ : db_;
      // In even rounds the hits on the .db file are held to its first 0x120 = 288 bytes. Spread
      // over the whole file, most would fall into records and seldom test the header.
      size_t span = &target == &db_ && round % 2 == 0 ? std::min<size_t>(0x120, target.size()) : target.size();
      target[random() % span] = static_cast<char>(random());
    }
    Save();
    try {
      ReadAll();
    } catch (const EParadoxError&) {
    }
  }
}

}  // namespace

}  // namespace vaskor
