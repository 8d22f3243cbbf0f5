// Import and export of delimited text: every field type through the caller's formats and back, the
// exact text written, quoting, the names line, the coded errors with their lines and columns (also
// past the 64 KB reading chunks), the server's confinement to its database folder and the remote forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/sharing/requests.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/transfer_exercise.h"

namespace vaskor::test {
namespace {

constexpr char kDateFormat[] = "dd.mm.yyyy";
// Here mm means minutes, while in the date format it means months. Each format is handed to its
// own parameter, so 13:45:30 and 24.12.2001 are read side by side.
constexpr char kTimeFormat[] = "hh:mm:ss";

// Thirteen names in the table's field order, written without quotes. The same text serves as
// input, where it picks the columns, and as the names line an export has to write.
const char kHeader[] = "Name;Born;Notes;Active;Small;Count;Ratio;Price;Start;Stamp;Code;Big;Raw\r\n";
// Name holds quotes, which are doubled inside the quoted text: the value is He said "hi". Notes,
// the third column, is left empty and so is NULL. Ratio and Price use the caller's decimal comma,
// and Big holds -9000000000, which does not fit in 32 bits.
const char kFullRow[] =
    "\"He said \"\"hi\"\"\";24.12.2001;;True;-12;123456;1234,5;99,95;13:45:30;24.12.2001 13:45:30;65535;"
    "-9000000000;abcd\r\n";
// Only Name has a value; the twelve delimiters stand for twelve empty columns, which have to come
// back as NULL and go out as nothing between the delimiters.
const char kNullRow[] = "\"Plain\";;;;;;;;;;;;\r\n";

class DelimitedTest : public EditTest {
 protected:
  // Creates the table through a cursor of its own that goes out of scope with the function; the
  // tests then open the table by name with OpenCursor.
  void MakeTable(const std::string& name, std::vector<TFieldDescriptor> fields = EveryTypeFields(false)) {
    // The braces value-initialize every slot, and only the primary slot and the text index slot
    // then get a descriptor.
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0] = DefaultPrimaryIndex();
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    CursorHolder creator(NewCursor(name, true));
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields, 0, indexes,
                         false);
  }

  void WriteFile(const std::string& name, const std::string& text) {
    // Binary mode keeps each \r\n as written on every platform, which the column numbers and exact
    // comparisons rely on. The stream is a temporary, so the file is flushed and closed when the
    // statement ends, before an import opens it.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    // With an empty or unopened file nothing is inserted and the string stream only sets its fail
    // bit; str() then returns an empty string, so the caller's comparison fails instead of the
    // helper.
    text << in.rdbuf();
    return text.str();
  }

  // Field numbers start at 1 and include FieldCount(), so list element 0 is field 1. The list's
  // order is the order of the columns in the file.
  static std::vector<const TFieldDescriptor*> AllFields(TDataCursor& cursor) {
    std::vector<const TFieldDescriptor*> fields;
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) fields.push_back(cursor.GetFieldDef(n));
    return fields;
  }

  // Returns the number of records added. An empty field list works only with header set, when the
  // names line picks the columns; without it the import raises an error. The last argument,
  // progress, stays off.
  int32_t Import(TDataCursor& cursor, const std::string& file, std::vector<const TFieldDescriptor*> fields,
                 bool header = false, char delimiter = ';', char decimal = ',') {
    return cursor.ImportTable(Path(file), delimiter, fields, kDateFormat, kTimeFormat, decimal, header, false);
  }
  // Writes all fields of the cursor. The names line is on by default here but off in Import, so a
  // plain Export followed by a plain Import would hand the names line over as data.
  int32_t Export(TDataCursor& cursor, const std::string& file, bool header = true, char delimiter = ';',
                 char decimal = ',') {
    return cursor.ExportTable(Path(file), delimiter, AllFields(cursor), kDateFormat, kTimeFormat, decimal,
                              header, false);
  }

  // Each record's fields as (null, bytes), in the cursor's order.
  static std::vector<std::vector<std::pair<bool, std::vector<uint8_t>>>> Values(TDataCursor& cursor) {
    std::vector<std::vector<std::pair<bool, std::vector<uint8_t>>>> rows;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    // GetNextRecord returns 0 as long as it delivers a record; any other result ends the walk. The
    // one record buffer is reused, so the values are copied out below before the next call.
    while (cursor.GetNextRecord(record.data()) == 0) {
      auto& row = rows.emplace_back();
      for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDef(n);
        // The extra byte keeps the buffer non-empty even for a physical size of 0, and the zero
        // fill makes bytes that GetField leaves untouched compare equal between two tables.
        std::vector<uint8_t> bytes(field.PhysicalSize + 1u, 0);
        bool isNull = false;
        // For a BLOB only the null flag is asked for, with no buffer to fill.
        cursor.GetField(n, record.data(), isNull, field.DataType == fdBlob ? nullptr : bytes.data());
        // NULL and BLOB fields get an empty byte list. Two BLOBs with different contents therefore
        // compare equal here as long as neither is NULL.
        row.emplace_back(isNull, isNull || field.DataType == fdBlob ? std::vector<uint8_t>() : bytes);
      }
    }
    return rows;
  }
};

TEST_F(DelimitedTest, EveryTypeGoesOutAsTheSameText) {
  MakeTable("first");
  WriteFile("in.txt", std::string(kHeader) + kFullRow + kNullRow);
  CursorHolder first(OpenCursor("first", true));
  // The empty list makes the import take its columns from the names line, which is not counted:
  // three lines give 2 records.
  EXPECT_EQ(Import(*first, "in.txt", {}, true), 2);

  EXPECT_EQ(Export(*first, "out.txt"), 2);
  // Compares byte for byte, so doubled quotes, empty columns, decimal commas and line breaks all
  // have to survive the way in and out.
  EXPECT_EQ(ReadFile("out.txt"), std::string(kHeader) + kFullRow + kNullRow);
}

TEST_F(DelimitedTest, ReimportedExportHoldsTheSameValues) {
  MakeTable("first");
  MakeTable("second");
  WriteFile("in.txt", std::string(kFullRow) + kNullRow);
  CursorHolder first(OpenCursor("first", true));
  EXPECT_EQ(Import(*first, "in.txt", AllFields(*first)), 2);
  // The names line is left out because the second import gets its columns as a list and would
  // otherwise read the names as a record, with Born as a date.
  EXPECT_EQ(Export(*first, "out.txt", false), 2);
  CursorHolder second(OpenCursor("second", true));
  EXPECT_EQ(Import(*second, "out.txt", AllFields(*second)), 2);
  const auto rows = Values(*second);
  EXPECT_EQ(Values(*first), rows);
  // Two empty tables would have passed the comparison above, so the row count is checked as well,
  // and the test stops here before it indexes rows[1].
  ASSERT_EQ(rows.size(), 2u);
  // Starts at 1 to pass over Name, which holds Plain; index 1 is field 2, and fields 2 to 13 must
  // all be NULL.
  for (size_t i = 1; i < rows[1].size(); ++i) EXPECT_TRUE(rows[1][i].first) << "field " << i + 1;
}

TEST_F(DelimitedTest, TextsThatWouldReadAsStructureAreQuoted) {
  MakeTable("first");
  // The comma is both delimiter and decimal sign here. Six commas after the first text lead to
  // column 7, Ratio, where an unquoted 0,5 would split into two columns.
  WriteFile("in.txt", "\"a,b\",,,,,,\"0,5\"\r\n");
  CursorHolder first(OpenCursor("first", true));
  EXPECT_EQ(Import(*first, "in.txt", AllFields(*first), false, ',', ','), 1);
  EXPECT_EQ(Export(*first, "out.txt", false, ',', ','), 1);
  // Both texts come out quoted again. The input line ended at column 7, while the export writes
  // all thirteen columns, hence the six delimiters at the end.
  EXPECT_EQ(ReadFile("out.txt"), "\"a,b\",,,,,,\"0,5\",,,,,,\r\n");
}

// Dates and floats are read with the caller's formats; a value that is none names its line and column.
TEST_F(DelimitedTest, BadDatesAndFloatsNameTheirPlace) {
  MakeTable("first");
  struct Case {
    const char* born;
    const char* ratio;
    // The text expected in the message; it is also searched for in the line to work out the
    // expected column.
    const char* bad;  // nullptr: the row is read (a point reads as one beside the caller's decimal)
  } const cases[] = {
      {"29.02.2024", "1,5", nullptr}, {"30.02.2024", "1,5", "30.02.2024"}, {"2024-02-01", "1,5", "2024-02-01"},
      {"01.02.2024", "1.5", nullptr}, {"01.02.2024", "1,5x", "1,5x"},       {"01.02.2024", "-0,25", nullptr},
  };
  for (const Case& c : cases) {
    CursorHolder first(OpenCursor("first", true));
    // The cases share one table, so the rows the case before left behind, also those stored ahead
    // of its error, are cleared first.
    first->EmptyTable();
    // Born is column 2, and the five delimiters after it lead past four empty columns to Ratio,
    // column 7.
    const std::string second = std::string("B;") + c.born + ";;;;;" + c.ratio + "\r\n";
    WriteFile("in.txt", "A;01.01.2000;;;;;2\r\n" + second);
    if (c.bad == nullptr) {
      EXPECT_EQ(Import(*first, "in.txt", AllFields(*first)), 2) << second;
      continue;
    }
    try {
      Import(*first, "in.txt", AllFields(*first));
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test function.
      ADD_FAILURE() << "no error for " << second;
    } catch (const EVASKOREngineError& error) {
      EXPECT_EQ(error.ErrorCode, VASKOR_IMPORTERROR);
      // The two blanks between found and in belong to the message and are compared too.
      EXPECT_EQ(error.ErrorMessage, "Invalid expression " + std::string(c.bad) + " found  in import data");
      EXPECT_EQ(error.ErrorLine, 2);
      // Columns count from 1 while find counts from 0. For 30.02.2024 find gives 2, so column 3;
      // for 1,5x the date and the delimiters before it take 17 characters, so column 18.
      EXPECT_EQ(error.ErrorColumn, static_cast<int32_t>(second.find(c.bad) + 1)) << second;
    }
  }
}

TEST_F(DelimitedTest, LinesAndColumnsOfTheFileShapeTheRecords) {
  MakeItems();
  CursorHolder items(OpenItems(true));
  const TFieldDescriptor* name = items->GetFieldDefByName("Name");
  const TFieldDescriptor* amount = items->GetFieldDefByName("Amount");
  const TFieldDescriptor* notes = items->GetFieldDefByName("Notes");
  // Blanks before values are skipped, a skipped column is read and dropped, an empty value is NULL, a
  // short line keeps the defaults, a line of delimiters alone adds nothing, and the last line needs no
  // line break.
  WriteFile("in.txt", "  Apple, 5,x, 'crisp'\r\nPear,,y\r\nFig\r\n,,,\r\nPlum,7,z,\"last\"");
  // The nullptr stands for the third column, so x, y and z are dropped. Five lines give four
  // records because the line of commas adds none.
  EXPECT_EQ(Import(*items, "in.txt", {name, amount, nullptr, notes}, false, ','), 4);
  std::vector<uint8_t> apple = Seek(*items, "Apple");
  EXPECT_EQ(GetInt(*items, apple, "Amount"), 5);
  // Notes was given in single quotes after a blank; neither the blank nor the quotes are part of
  // the value. Plum below does the same with double quotes.
  EXPECT_EQ(GetText(*items, apple, "Notes"), "crisp");
  bool isNull = false;
  std::vector<uint8_t> pear = Seek(*items, "Pear");
  // Pear has nothing between its first two commas, so only the null flag matters here and the
  // returned number is ignored.
  GetInt(*items, pear, "Amount", &isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(GetText(*items, Seek(*items, "Plum"), "Notes"), "last");
  // Fig gave no value beyond its name, yet its record must have received an ID.
  EXPECT_NE(GetInt(*items, Seek(*items, "Fig"), "ID"), 0) << "defaults and auto-increment values";
}

// One malformed file and the error it must raise. Message, Line and Column are compared only when
// Code is VASKOR_IMPORTERROR; line and column count from 1. Text is a std::string so that it can
// carry a zero byte.
struct TImportErrorCase {
  const char* Name;
  std::string Text;
  bool Header;
  uint16_t Code;
  std::string Message;
  int32_t Line;
  int32_t Column;
};

class DelimitedErrorTest : public DelimitedTest, public ::testing::WithParamInterface<TImportErrorCase> {};

TEST_P(DelimitedErrorTest, FailsWithTheCodeTextLineAndColumn) {
  MakeItems();
  CursorHolder items(OpenItems(true));
  WriteFile("in.txt", GetParam().Text);
  std::vector<const TFieldDescriptor*> fields = {items->GetFieldDefByName("Name"),
                                                 items->GetFieldDefByName("Amount")};
  // With a names line the list is emptied, which leaves the choice of columns to the file.
  if (GetParam().Header) fields.clear();
  try {
    Import(*items, "in.txt", fields, GetParam().Header, ',');
    FAIL() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, GetParam().Code);
    // Other codes, such as VASKOR_OUTOFRANGE for an unknown column name, are checked by code
    // alone, and the rest of their case is filler.
    if (GetParam().Code == VASKOR_IMPORTERROR) {
      EXPECT_EQ(error.ErrorMessage, GetParam().Message);
      EXPECT_EQ(error.ErrorTable, "items");
      EXPECT_EQ(error.ErrorLine, GetParam().Line);
      EXPECT_EQ(error.ErrorColumn, GetParam().Column);
    }
  }
}

std::string LongFile(const std::string& tail) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "Item" + std::to_string(i) + "," + std::to_string(i % 900) + "\r\n";
  return text + tail;
}

// Columns point at the start of the offending value: in "B, 2x" the blank is skipped and 2x stands
// at 4, in "B,2,3" the surplus 3 stands at 5. An unclosed quote is reported where it opens, column
// 1. The length 11 is passed for the zero byte because a plain C string would end there. The line
// of 70000 blanks fails at column 65537, one past 64 KB (65536).
INSTANTIATE_TEST_SUITE_P(
    Cases, DelimitedErrorTest,
    ::testing::Values(
        TImportErrorCase{"TooManyValues", "A,1\r\nB,2,3\r\n", false, VASKOR_IMPORTERROR,
                         "Invalid number of fields in import data", 2, 5},
        TImportErrorCase{"BadNumber", "A,1\r\nB, 2x\r\n", false, VASKOR_IMPORTERROR,
                         "Invalid expression 2x found  in import data", 2, 4},
        TImportErrorCase{"IntegerOutOfRange", "A,99999999999\r\n", false, VASKOR_IMPORTERROR,
                         "Invalid expression 99999999999 found  in import data", 1, 3},
        TImportErrorCase{"StringTooLong", "ABCDEFGHIJKLMNOPQRSTUVWXYZ,1\r\n", false, VASKOR_IMPORTERROR,
                         "Invalid expression ABCDEFGHIJKLMNOPQRSTUVWXYZ found  in import data", 1, 1},
        TImportErrorCase{"CarriageReturnWithoutLineFeed", "A,1\rB,2\r\n", false, VASKOR_IMPORTERROR,
                         "Expected \n but instead found B in import data", 1, 5},
        TImportErrorCase{"UnterminatedQuote", "A,1\r\n'Bx,2\r\n", false, VASKOR_IMPORTERROR,
                         "Expected ' but instead found 'Bx, in import data", 2, 1},
        TImportErrorCase{"TwoValuesInOneColumn", "'A'B,1\r\n", false, VASKOR_IMPORTERROR,
                         "Invalid expression B found  in import data", 1, 4},
        TImportErrorCase{"ZeroByteInsideTheData", std::string("A,1\r\nB\0,2\r\n", 11), false,
                         VASKOR_IMPORTERROR, "Invalid expression  found  in import data", 2, 2},
        TImportErrorCase{"EmptyNamesLine", "\r\nA,1\r\n", true, VASKOR_IMPORTERROR,
                         "No fields specified in import data", 1, 2},
        TImportErrorCase{"UnknownName", "Name,Colour\r\nA,red\r\n", true, VASKOR_OUTOFRANGE, "", 0, 0},
        TImportErrorCase{"LinesCountOnPastTheFirstChunk", LongFile("Late,abc\r\n"), false, VASKOR_IMPORTERROR,
                         "Invalid expression abc found  in import data", 1001, 6},
        TImportErrorCase{"LineLongerThanTheBuffer", "A,1\r\n" + std::string(70000, ' ') + "\r\n", false,
                         VASKOR_IMPORTERROR, "Invalid expression  found  in import data", 2, 65537}),
    [](const auto& info) { return info.param.Name; });

TEST_F(DelimitedTest, NoFieldsIsAnErrorBothWays) {
  MakeItems();
  CursorHolder items(OpenItems(true));
  WriteFile("in.txt", "A,1\r\n");
  // Neither a list nor a names line is given, so the import has no columns to fill.
  const auto import = RaisedError([&] { Import(*items, "in.txt", {}); });
  EXPECT_EQ(import.Code, VASKOR_IMPORTERROR);
  try {
    // Calls the cursor directly because the Export helper would pass all fields.
    items->ExportTable(Path("out.txt"), ',', {}, kDateFormat, kTimeFormat, '.', false, false);
    FAIL() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, VASKOR_EXPORTERROR);
    EXPECT_EQ(error.ErrorMessage, "No fields specified for export data");
  }
}

TEST_F(DelimitedTest, RecordsBeforeAFailureStay) {
  MakeItems();
  CursorHolder items(OpenItems(true));
  WriteFile("in.txt", "A,1\r\nB,2\r\nA,3\r\nC,4\r\n");
  const std::vector<const TFieldDescriptor*> fields = {items->GetFieldDefByName("Name"),
                                                       items->GetFieldDefByName("Amount")};
  // The third line repeats the key A, so the import stops there: A and B stay stored and C is not
  // reached.
  EXPECT_EQ(RaisedError([&] { Import(*items, "in.txt", fields, false, ','); }).Code, VASKOR_KEYVIOL);
  EXPECT_EQ(items->GetRecordCount(), 2);
}

// Lines go in a few at a time: whatever fails, the lines before it are stored and the first failure in
// the file's order is the one raised.
TEST_F(DelimitedTest, LinesBeforeAFailureStayAndTheFirstFailureIsRaised) {
  struct Case {
    const char* Name;
    std::string Text;
    uint16_t Code;
    // Number of lines ahead of the failing one, which must be in the table afterwards.
    int32_t Stored;
  };
  const Case cases[] = {
      {"a bad value after two lines", "A,1\r\nB,2\r\nC,x\r\n", VASKOR_IMPORTERROR, 2},
      {"a duplicate before a bad value", "A,1\r\nB,2\r\na,3\r\nC,x\r\n", VASKOR_KEYVIOL, 2},
      {"a bad value after five lines", "A,1\r\nB,2\r\nC,3\r\nD,4\r\nE,5\r\nF,x\r\n", VASKOR_IMPORTERROR, 5},
      {"a duplicate as the last line", "A,1\r\nB,2\r\nC,3\r\nD,4\r\nE,5\r\nb,6\r\n", VASKOR_KEYVIOL, 5},
  };
  MakeItems();
  CursorHolder items(OpenItems(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile("in.txt", c.Text);
    const std::vector<const TFieldDescriptor*> fields = {items->GetFieldDefByName("Name"),
                                                         items->GetFieldDefByName("Amount")};
    EXPECT_EQ(RaisedError([&] { Import(*items, "in.txt", fields, false, ','); }).Code, c.Code);
    EXPECT_EQ(items->GetRecordCount(), c.Stored);
    // Every case begins with A and B again, so the rows kept by this one would cause a key
    // violation in the next.
    items->EmptyTable();
  }
}

// With auto-increment values given on the way or read from the file, every record stored carries the
// hash of its own fields.
TEST_F(DelimitedTest, ImportedRecordsCarryTheHashOfTheirFields) {
  struct Case {
    const char* Name;
    std::string Text;
    // Field names in file order. The second case also reads ID, with values running down from 7 to
    // 1, so none are given by the table.
    std::vector<const char*> Columns;
  };
  const Case cases[] = {
      {"auto-increment values given", "A,1\r\nB,2\r\nC,3\r\nD,4\r\nE,5\r\nF,6\r\nG,7\r\n", {"Name", "Amount"}},
      {"values from the file", "7,A,1\r\n6,B,2\r\n5,C,3\r\n4,D,4\r\n3,E,5\r\n2,F,6\r\n1,G,7\r\n",
       {"ID", "Name", "Amount"}},
  };
  MakeItems();
  CursorHolder items(OpenItems(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile("in.txt", c.Text);
    std::vector<const TFieldDescriptor*> fields;
    for (const char* name : c.Columns) fields.push_back(items->GetFieldDefByName(name));
    EXPECT_EQ(Import(*items, "in.txt", fields, false, ','), 7);
    std::vector<uint8_t> record(items->RecordSize());
    items->SetToBegin();
    int32_t seen = 0;
    while (items->GetNextRecord(record.data()) == 0) {
      const TMD5Digest hash = items->ComputeRecordHash(record.data());
      // The hash in the record header is compared with one computed afresh from the same record.
      EXPECT_EQ(0, std::memcmp(record.data() + kRecordHashOffset, hash.data(), hash.size()));
      ++seen;
    }
    // Makes sure the loop saw all the records; a walk that ended early would have compared too few
    // hashes and still passed.
    EXPECT_EQ(seen, 7);
    items->EmptyTable();
  }
}

TEST_F(DelimitedTest, ChunkedReadingGivesTheRecordsOfOneLargeRead) {
  MakeItems();
  CursorHolder items(OpenItems(true));
  // 700 lines of 100 bytes: 70,000 bytes, read in two chunks with a line split between them.
  std::string text;
  for (int i = 0; i < 700; ++i) {
    std::string line = "N" + std::to_string(i) + "," + std::to_string(i % 1000) + ",'";
    line += std::string(60, static_cast<char>('a' + i % 26)) + "'";
    // Blanks after the closing quote fill the line to 98 characters, and the line break makes 100.
    // The longest line has 71 before that; one beyond 98 would make the unsigned subtraction wrap
    // round.
    line += std::string(98 - line.size(), ' ') + "\r\n";
    ASSERT_EQ(line.size(), 100u);
    text += line;
  }
  WriteFile("in.txt", text);
  std::vector<int> seen;
  // Collects every reported percentage for the checks at the end.
  items->SetOnProgress(nullptr, [&](void*, int percent) { seen.push_back(percent); });
  const std::vector<const TFieldDescriptor*> fields = {
      items->GetFieldDefByName("Name"), items->GetFieldDefByName("Amount"), items->GetFieldDefByName("Notes")};
  // The formats are empty because no column holds a date or time. The last argument turns progress
  // reports on.
  EXPECT_EQ(items->ImportTable(Path("in.txt"), ',', fields, "", "", '.', false, true), 700);
  EXPECT_EQ(items->GetRecordCount(), 700);
  const std::vector<uint8_t> split = Seek(*items, "N655");
  EXPECT_EQ(GetText(*items, split, "Notes"), std::string(60, static_cast<char>('a' + 655 % 26)));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // The percentage may repeat but must not go down.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(DelimitedTest, AServerSessionStaysInsideItsDatabaseFolder) {
  MakeItems();
  CursorHolder items(OpenItems(true));
  const std::vector<const TFieldDescriptor*> fields = {items->GetFieldDefByName("Name")};
  // The folder rule is tested with the engine in server mode, switched on only after the table has
  // been created and opened.
  engine_.SetServerEngine(true);
  struct TCase {
    std::string Name;
    bool Allowed;
  };
  // Names are judged by where they lead: sub/../out2.txt ends inside the folder and passes,
  // sub/../../out.txt climbs out and fails. An absolute path passes if it lies in the folder. A
  // backslash counts as a separator too, and the folder itself is not accepted as a file.
  for (const TCase& c : {TCase{"out.txt", true}, TCase{"sub/../out2.txt", true}, TCase{Path("out3.txt"), true},
                         TCase{"../out.txt", false}, TCase{"sub/../../out.txt", false}, TCase{"/tmp/out.txt", false},
                         TCase{"..\\out.txt", false}, TCase{".", false}}) {
    const auto raised = RaisedError(
        [&] { items->ExportTable(c.Name, ',', fields, kDateFormat, kTimeFormat, '.', false, false); });
    // RaisedError gives code 0 when nothing was raised.
    EXPECT_EQ(raised.Code, c.Allowed ? 0 : VASKOR_EXPORTERROR) << c.Name;
    const auto read = RaisedError([&] { items->ImportTable(c.Name, ',', fields, "", "", '.', false, false); });
    // Only refused names have their import result checked; what an allowed one returns is left
    // open.
    if (!c.Allowed) {
      EXPECT_EQ(read.Code, VASKOR_IMPORTERROR) << c.Name;
    }
  }
  engine_.SetServerEngine(false);
  // The file must lie in the database folder itself, which shows that sub/.. was resolved.
  EXPECT_TRUE(std::filesystem::exists(Path("out2.txt")));
}

// ---- Remote forms

class DelimitedRemoteTest : public RemoteCursorTest {};

// Reads the items in the order they were sent, and each read moves on to the next, so a check
// can't be moved or left out without upsetting those after it. Import and export share this layout
// and differ here only in the names flag.
void ExpectTransferItems(TFrameReader& request, bool namesFlag) {
  EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
  EXPECT_EQ(request.ReadParamSpan().size(), 5u) << "the current key";
  EXPECT_TRUE(request.ReadBool()) << "BOF";
  EXPECT_FALSE(request.ReadBool()) << "EOF";
  EXPECT_EQ(request.ReadString(), "c:\\data\\orders.txt");
  EXPECT_EQ(request.ReadUInt8(), ';');
  EXPECT_EQ(request.ReadUInt16(), 3);
  TFieldDescriptor decoded;
  std::span<const uint8_t> image = request.ReadParamSpan();
  // Leaves the function on a wrong size, before Decode reads a full descriptor from a shorter
  // image.
  ASSERT_EQ(image.size(), kFieldDescriptorSize);
  decoded.Decode(image.data());
  EXPECT_EQ(decoded.Name, "Amount");
  image = request.ReadParamSpan();
  ASSERT_EQ(image.size(), kFieldDescriptorSize);
  // A nullptr in the field list still takes its place in the request, as a descriptor of zeros, so
  // the columns after it keep their positions.
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; })) << "a skipped column";
  image = request.ReadParamSpan();
  ASSERT_EQ(image.size(), kFieldDescriptorSize);
  decoded.Decode(image.data());
  EXPECT_EQ(decoded.Name, "Name");
  EXPECT_EQ(request.ReadString(), "yyyy-mm-dd");
  EXPECT_EQ(request.ReadString(), "hh:nn");
  EXPECT_EQ(request.ReadUInt8(), ',');
  EXPECT_EQ(request.ReadBool(), namesFlag);
  EXPECT_TRUE(request.ReadBool()) << "progress";
  // Nothing may follow the progress flag.
  EXPECT_TRUE(request.AtEnd());
}

TEST_F(DelimitedRemoteTest, ImportAndExportSendTheirItemsAndTakeTheState) {
  // The first function writes the answer to opening the table; the second plays the server, which
  // expects the import and then the export, in the order of the calls below.
  TDataCursor* cursor = OpenServed(
      "orders",
      [](TFrameWriter& w) {
        WriteTableStructure(w, RemoteOrders());
        WriteFirstOfFiveState(w);
        w.WriteUInt8(0);
      },
      [](TPeerConnection& peer) {
        TFrameReader& import = peer.ReceiveRequest();
        EXPECT_EQ(import.Code(), REQUEST_IMPORTTABLE);
        ExpectTransferItems(import, true);
        // The answer carries the cursor state and no record count; both calls below return 0.
        peer.Reply(0, [](TFrameWriter& w) { WriteFirstOfFiveState(w); });
        TFrameReader& exported = peer.ReceiveRequest();
        EXPECT_EQ(exported.Code(), REQUEST_EXPORTTABLE);
        ExpectTransferItems(exported, false);
        peer.Reply(0, [](TFrameWriter& w) { WriteFirstOfFiveState(w); });
      });
  ASSERT_NE(cursor, nullptr);
  const std::vector<const TFieldDescriptor*> fields = {cursor->GetFieldDefByName("Amount"), nullptr,
                                                       cursor->GetFieldDefByName("Name")};
  EXPECT_EQ(cursor->ImportTable("c:\\data\\orders.txt", ';', fields, "yyyy-mm-dd", "hh:nn", ',', true, true), 0);
  // The five records come from the state the server sent, as no local table is behind this cursor.
  EXPECT_EQ(cursor->GetRecordCount(), 5);
  EXPECT_EQ(cursor->ExportTable("c:\\data\\orders.txt", ';', fields, "yyyy-mm-dd", "hh:nn", ',', false, true), 0);
  // The cursor is a plain pointer without a holder, so the test closes and destroys it itself.
  cursor->CloseCursor();
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
