// Tests of the Bin directory conversion: the three engine tables with their field lists and primary
// index, the Paradox rows copied (encrypted sources too), the skips that keep a second run from adding
// rows, folder texts in either form, source tables with other field lists, and failures that are
// shown per table or end the whole conversion.
#include "apps/bin-converter/binconvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/vaskortable.h"
#include "platform/paradox/paradoxreader.h"
#include "platform/rtl/datetime.h"
#include "tests/engine/components/component_fixture.h"
#include "tests/support/paradox/paradoxfixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::binconvert {
namespace {

using P = TParadoxFieldType;
using Fields = std::vector<test::TParadoxFixtureField>;
using Rows = std::vector<test::TParadoxFixtureRow>;

// The tests write Paradox tables into a temporary folder, run the conversion on it with a message
// sink that only records, then open the resulting engine tables and compare their rows as text.
// One list of expected tables serves two ends: the first test checks the created definitions
// against it, and the source field lists are derived from it, so both sides agree unless a test
// changes the source on purpose. Rows are matched to fields purely by position, and a row may stop
// early, its remaining fields then counting as null. The fixture clears the Paradox session's
// passwords around each test.
TVariant Stamp(int year, int month, int day, int hour, int minute, int second) {
  return TVariant::FromDateTime(EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0));
}

// Values follow the field order BinDir, PrivDir, UserDir, SampleDir. The second row puts nulls
// between two filled fields, so a copy that skipped nulls and shifted later values to the left
// would show up as a difference.
const Rows kVorla2Rows = {
    {"C:\\Vandrel\\Bin\\", "C:\\Vandrel\\Priv\\", "\\\\server\\users\\", "C:\\Vandrel\\Samples\\"},
    {"D:\\Bin\\", TVariant(), TVariant(), "E:"},
};

// The first row fills all eleven fields. The second gives only UnitType, so its other ten fields
// are expected to read as null, the integer, date-time and boolean ones included.
const Rows kNetVorlaWRows = {
    {"Z80", "Front desk", "4.2", 3, Stamp(2004, 5, 17, 13, 45, 10), true, false, true, false, "15", true},
    {"X"},
};

// The first row has a value for each of the 27 fields, with a single control byte as the text of
// AckChar, the sixteenth. The second stops after Partition, the fifth, with nulls in Prefix and
// AddPrefix.
const Rows kControlrRows = {
    {1,     "CTRL-01", "A",   true,  false, "TCP", "COM1", 9600,    8,
     1,     0,         2,     2,     3,     64,    "\x06", 500,     "Standard",
     "EL7", true,      false, "ATZ", false, true,  true,   "admin", Stamp(2011, 12, 31, 23, 59, 58)},
    {2, "CTRL-02", TVariant(), TVariant(), true},
};

// The engine's definition of a field, as the created table reports it.
struct DefinedField {
  std::string Name;
  TFieldType DataType;
  // The length in characters for ftString; the tables below give 0 for the other types.
  int32_t Size;
};

// The order of Fields is part of what is expected, because the definitions are compared index by
// index and rows are copied by position.
struct ExpectedTable {
  std::string Name;
  std::vector<DefinedField> Fields;
};

// The positions in this list matter: the source constants below take entries 0, 1 and 2 for
// vorla2, NetVorlaW and controlr. Names are spelled as the engine tables carry them, which differs
// in case from a source file such as Vorla2.db.
const std::vector<ExpectedTable> kExpectedTables = {
    {"vorla2",
     {{"BinDir", ftString, 60},
      {"PrivDir", ftString, 60},
      {"UserDir", ftString, 90},
      {"SampleDir", ftString, 90}}},
    {"NetVorlaW",
     {{"UnitType", ftString, 10},
      {"UnitName", ftString, 20},
      {"Version", ftString, 5},
      {"SoundClicks", ftInteger, 0},
      {"InstDat", ftDateTime, 0},
      {"WideScr", ftBoolean, 0},
      {"AgeColour", ftBoolean, 0},
      {"MultiColour", ftBoolean, 0},
      {"Tracking", ftBoolean, 0},
      {"TrackingInt", ftString, 3},
      {"HighPower", ftBoolean, 0}}},
    {"controlr",
     {{"ControllerNr", ftInteger, 0}, {"ContrId", ftString, 12},    {"Prefix", ftString, 1},
      {"AddPrefix", ftBoolean, 0},    {"Partition", ftBoolean, 0},  {"ContrType", ftString, 8},
      {"CommPort", ftString, 9},      {"BaudRate", ftInteger, 0},   {"DataBits", ftSmallint, 0},
      {"StopBits", ftSmallint, 0},    {"Parity", ftSmallint, 0},    {"FlowControl", ftSmallint, 0},
      {"STxChar", ftSmallint, 0},     {"ETxChar", ftSmallint, 0},   {"TxLength", ftSmallint, 0},
      {"AckChar", ftString, 11},      {"CycleTime", ftSmallint, 0}, {"DataStructure", ftString, 20},
      {"EventListNr", ftString, 9},   {"Connected", ftBoolean, 0},  {"ReqStart", ftBoolean, 0},
      {"StartString", ftString, 30},  {"AutoIns", ftBoolean, 0},    {"MsgSender", ftBoolean, 0},
      {"SiteEvents", ftBoolean, 0},   {"ModifUserId", ftString, 8}, {"ModifStamp", ftDateTime, 0}}},
};

// A Paradox table with the field list of an engine table: each type as the source holds it.
Fields SourceOf(const ExpectedTable& table) {
  Fields fields;
  for (const DefinedField& field : table.Fields) {
    switch (field.DataType) {
      case ftString:
        // Only text takes its length over from the engine field; the other source types are given
        // without a size.
        fields.push_back({field.Name, P::Alpha, field.Size});
        break;
      case ftInteger:
        fields.push_back({field.Name, P::Long});
        break;
      case ftSmallint:
        fields.push_back({field.Name, P::Short});
        break;
      case ftBoolean:
        fields.push_back({field.Name, P::Logical});
        break;
      // Of the types in kExpectedTables only ftDateTime arrives here. A new type added to that
      // list needs its own case, or its source field becomes a timestamp.
      default:
        fields.push_back({field.Name, P::Timestamp});
        break;
    }
  }
  return fields;
}

// These three must stay below kExpectedTables: objects of one source file are initialized in the
// order of their definitions, so further up they would read a vector that is not built yet.
const Fields kVorla2Source = SourceOf(kExpectedTables[0]);
const Fields kNetVorlaWSource = SourceOf(kExpectedTables[1]);
const Fields kControlrSource = SourceOf(kExpectedTables[2]);

// The path as typed on the system the tables come from.
std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Keeps the messages in the order they were shown, so a test can check their number and sequence
// as well as their texts.
class TRecordedMessages : public TBinConvertMessages {
 public:
  void ShowMessage(const std::string& text) override { Shown.push_back(text); }
  std::vector<std::string> Shown;
};

// Values compared as the engine keeps them: date-times to the second, everything else exactly.
std::string Text(const TVariant& value) {
  // Null is tested before the type and gets a text of its own, so a missing value cannot pass for
  // an empty string.
  if (value.IsNull()) return "<null>";
  // A date-time built by adding a day and a fraction may differ in its last bits from one read
  // back, which an exact comparison of doubles would report. The prefix keeps a date from matching
  // a string field that holds the same characters.
  if (value.Type() == TVarType::varDate) return "date " + DateTimeToText(value.AsDateTime());
  return value.AsString();
}

std::vector<std::vector<std::string>> Texts(const Rows& rows, size_t fieldCount) {
  std::vector<std::vector<std::string>> texts;
  for (const auto& row : rows) {
    std::vector<std::string> line;
    // A short row is padded up to fieldCount: the second NetVorlaW row becomes "X" followed by ten
    // "<null>". Without the padding it could not equal a row read from the engine, which has a
    // text for each field.
    for (size_t i = 0; i < fieldCount; ++i) line.push_back(i < row.size() ? Text(row[i]) : "<null>");
    texts.push_back(line);
  }
  return texts;
}

class BinConvertTest : public test::ComponentTest {
 protected:
  // The converter's own passwords are what opens the encrypted sources.
  void SetUp() override {
    // The base is set up first and torn down last, so the password calls run while its set-up is
    // in force.
    ComponentTest::SetUp();
    DefaultParadoxSession().RemoveAllPasswords();
  }
  void TearDown() override {
    // Clearing here as well keeps the passwords used in this test from reaching tests of other
    // fixtures that use the same session.
    DefaultParadoxSession().RemoveAllPasswords();
    ComponentTest::TearDown();
  }

  // Two of the sources are encrypted, each with a different password, and NetVorlaW is plain, so
  // one run covers both kinds.
  void WriteAllSources(const std::string& folder) {
    test::WriteParadoxTable(folder, "Vorla2.db", kVorla2Source, kVorla2Rows, "8kelt");
    test::WriteParadoxTable(folder, "NetVorlaW.db", kNetVorlaWSource, kNetVorlaWRows);
    test::WriteParadoxTable(folder, "controlr.db", kControlrSource, kControlrRows, "7kelt");
  }

  // Each call has its own recorder, so the result holds the messages of that run alone. If the
  // conversion throws, the recorder is lost with them; a test that needs both calls ConvertBinDir
  // directly.
  static std::vector<std::string> Convert(const std::string& folderText) {
    TRecordedMessages messages;
    ConvertBinDir(folderText, messages);
    return messages.Shown;
  }

  // The table is returned closed and may name one that does not exist, so callers ask Exists
  // before they open it. The caller owns it.
  static std::unique_ptr<TVASKORTable> EngineTable(const std::string& folder, const std::string& name) {
    auto table = std::make_unique<TVASKORTable>(nullptr);
    table->SetDatabaseName(folder);
    table->SetTableName(name);
    return table;
  }

  // Every row of an engine table as texts; empty when the table does not exist.
  static std::vector<std::vector<std::string>> EngineRows(const std::string& folder,
                                                          const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    auto table = EngineTable(folder, name);
    // A missing table and a table without rows give the same empty result. A test that expects no
    // rows has to check Exists separately if the difference matters.
    if (!table->Exists()) return rows;
    table->Open();
    for (table->First(); !table->Eof(); table->Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < table->FieldCount(); ++i) row.push_back(Text(table->Fields(i).Value()));
      rows.push_back(row);
    }
    return rows;
  }

  // Google Test builds a new fixture object for each test, so no test sees the tables of another
  // one here.
  test::TempDir bin_;
};

TEST_F(BinConvertTest, CreatesTheThreeTablesWithTheirFieldListsAndCopiesTheRows) {
  WriteAllSources(bin_.Path());
  // The closing message being the only one also shows that no table reported a failure or a loss.
  EXPECT_EQ(Convert(bin_.Path() + "/"), std::vector<std::string>{"Convert Done."});

  for (const ExpectedTable& expected : kExpectedTables) {
    SCOPED_TRACE(expected.Name);
    auto table = EngineTable(bin_.Path(), expected.Name);
    ASSERT_TRUE(table->Exists());
    table->FieldDefs().Update();
    // The loop uses the same index in expected.Fields, so a differing count has to stop the test
    // before it reads past the end of that vector.
    ASSERT_EQ(table->FieldDefs().Count(), static_cast<int>(expected.Fields.size()));
    for (int i = 0; i < table->FieldDefs().Count(); ++i) {
      const TVASKORFieldDef& field = table->FieldDefs().Items(i);
      EXPECT_EQ(field.Name(), expected.Fields[i].Name);
      EXPECT_EQ(field.DataType(), expected.Fields[i].DataType) << field.Name();
      EXPECT_EQ(field.Size(), expected.Fields[i].Size) << field.Name();
      EXPECT_FALSE(field.Required()) << field.Name();
      EXPECT_EQ(field.CharCase(), fcNoChange) << field.Name();
    }
    // The primary index is keyed on the engine's own record id, not on a field of the list.
    table->IndexDefs().Update();
    // Fatal for the same reason as the field count: Items(0) below needs an index to exist.
    ASSERT_EQ(table->IndexDefs().Count(), 1);
    const TVASKORIndexDef& index = table->IndexDefs().Items(0);
    EXPECT_EQ(index.Name(), "");
    EXPECT_EQ(index.Fields(), "RecordID");
    // The mask limits the check to these two bits. Both must be set, while other option bits may
    // have any value.
    EXPECT_EQ(index.Options() & (ixPrimary | ixUnique), uint32_t{ixPrimary | ixUnique});
    EXPECT_EQ(index.Compression(), icNone);
    EXPECT_FALSE(index.NoKeyStatistics());
  }

  // The source field count serves as the row width, which is right because the source list was
  // derived from the engine's. The comparison covers the order of the rows too.
  EXPECT_EQ(EngineRows(bin_.Path(), "vorla2"), Texts(kVorla2Rows, kVorla2Source.size()));
  EXPECT_EQ(EngineRows(bin_.Path(), "NetVorlaW"), Texts(kNetVorlaWRows, kNetVorlaWSource.size()));
  EXPECT_EQ(EngineRows(bin_.Path(), "controlr"), Texts(kControlrRows, kControlrSource.size()));
}

TEST_F(BinConvertTest, ASecondRunFindsTheEngineFilesWhateverTheirCaseAndAddsNothing) {
  WriteAllSources(bin_.Path());
  Convert(bin_.Path() + "/");
  // The engine names its file after the table name, so the checked name differs in case.
  EXPECT_TRUE(std::filesystem::exists(bin_ / "vorla2.dat"));
  // This holds only where file names are case-sensitive; elsewhere both spellings would find the
  // same file.
  EXPECT_FALSE(std::filesystem::exists(bin_ / "Vorla2.Dat"));

  // A newer source does not bring its rows in either.
  Rows more = kVorla2Rows;
  // The source now has three rows against the two already converted. Appending would give five
  // rows and replacing would give three, so the count of two below rules out both.
  more.push_back({"F:\\"});
  std::filesystem::remove(bin_ / "Vorla2.db");
  test::WriteParadoxTable(bin_.Path(), "Vorla2.db", kVorla2Source, more, "8kelt");

  EXPECT_EQ(Convert(bin_.Path() + "/"), std::vector<std::string>{"Convert Done."});
  EXPECT_EQ(EngineRows(bin_.Path(), "vorla2").size(), kVorla2Rows.size());
  EXPECT_EQ(EngineRows(bin_.Path(), "NetVorlaW").size(), kNetVorlaWRows.size());
  EXPECT_EQ(EngineRows(bin_.Path(), "controlr").size(), kControlrRows.size());
}

TEST_F(BinConvertTest, TakesTheFolderWithOrWithoutItsSeparatorInEitherForm) {
  struct Case {
    const char* label;
    // A plain function pointer is enough, since the lambdas in the table capture nothing and
    // convert to it.
    std::string (*text)(const std::string& folder);
  };
  const Case cases[] = {
      {"trailing separator", [](const std::string& f) { return f + "/"; }},
      {"no trailing separator", [](const std::string& f) { return f; }},
      {"backslashes", [](const std::string& f) { return Backslashed(f) + "\\"; }},
      {"backslashes, none trailing", [](const std::string& f) { return Backslashed(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case: an engine table left by the case before would make the
    // conversion skip this one, and the row count would prove nothing.
    test::TempDir folder;
    test::WriteParadoxTable(folder.Path(), "Vorla2.db", kVorla2Source, kVorla2Rows, "8kelt");
    EXPECT_EQ(Convert(c.text(folder.Path())), std::vector<std::string>{"Convert Done."});
    EXPECT_EQ(EngineRows(folder.Path(), "vorla2").size(), kVorla2Rows.size());
    // Nothing was looked for or made beside the folder.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "vorla2.dat"));
  }
}

TEST_F(BinConvertTest, ATableWithoutItsParadoxFileIsLeftOut) {
  // Only this source exists, with its name in capitals, so one run shows both the search
  // regardless of case and the two tables that have nothing to convert.
  test::WriteParadoxTable(bin_.Path(), "NETVORLAW.DB", kNetVorlaWSource, kNetVorlaWRows);
  EXPECT_EQ(Convert(bin_.Path()), std::vector<std::string>{"Convert Done."});
  // Without a source not even an empty engine table is made, and no message mentions it.
  EXPECT_FALSE(EngineTable(bin_.Path(), "vorla2")->Exists());
  EXPECT_FALSE(EngineTable(bin_.Path(), "controlr")->Exists());
  EXPECT_EQ(EngineRows(bin_.Path(), "NetVorlaW").size(), kNetVorlaWRows.size()) << "found whatever its case";
}

// The source field names A to E match none of the engine's names, so values can only arrive by
// position. Each case converts into vorla2, which is why each expected row has four texts however
// many fields the source has.
TEST_F(BinConvertTest, CopiesByPositionWhateverTheSourceFieldList) {
  struct Case {
    const char* label;
    Fields source;
    Rows rows;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"more source fields: the extra ones are not copied",
       {{"A", P::Alpha, 10},
        {"B", P::Alpha, 10},
        {"C", P::Alpha, 10},
        {"D", P::Alpha, 10},
        {"E", P::Alpha, 10}},
       {{"a", "b", "c", "d", "e"}},
       {"a", "b", "c", "d"}},
      {"fewer source fields: the rest stays empty",
       {{"A", P::Alpha, 10}, {"B", P::Alpha, 10}},
       {{"a", "b"}},
       {"a", "b", "<null>", "<null>"}},
      {"longer texts are cut to the engine field",
       {{"A", P::Alpha, 80}},
       {{std::string(70, 'x')}},
       {std::string(60, 'x'), "<null>", "<null>", "<null>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir folder;
    test::WriteParadoxTable(folder.Path(), "Vorla2.db", c.source, c.rows);
    EXPECT_EQ(Convert(folder.Path()), std::vector<std::string>{"Convert Done."});
    // The braces make a list of one row out of c.expected, so an additional row would fail the
    // comparison as well.
    EXPECT_EQ(EngineRows(folder.Path(), "vorla2"), std::vector<std::vector<std::string>>{c.expected});
  }
}

TEST_F(BinConvertTest, AFieldThatCannotTakeItsValueStaysEmptyAndTheRowIsPosted) {
  Fields source = kNetVorlaWSource;
  // Index 3 is SoundClicks, an integer in the engine table. Making the source field text lets it
  // hold "many", which is no number.
  source[3] = {"SoundClicks", P::Alpha, 10};
  // The row goes on past the bad value: a null for InstDat, then true for WideScr at index 5,
  // which is the field checked at the end.
  test::WriteParadoxTable(bin_.Path(), "NetVorlaW.db", source,
                          {{"Z80", "Desk", "4.2", "many", TVariant(), true}});
  // A value lost this way is not reported; only the closing message appears.
  EXPECT_EQ(Convert(bin_.Path()), std::vector<std::string>{"Convert Done."});
  const auto rows = EngineRows(bin_.Path(), "NetVorlaW");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "<null>");
  EXPECT_EQ(rows[0][5], "True") << "the fields after the failing one are copied";
}

TEST_F(BinConvertTest, AFailingTableShowsItsMessageAndTheNextOneFollows) {
  struct Case {
    const char* label;
    // Writes the Vorla2 source that is to fail. The NetVorlaW source written after it is sound in
    // both cases and shows whether the conversion goes on.
    void (*writeVorla2)(const std::string& folder);
  };
  const Case cases[] = {
      {"damaged Paradox file",
       [](const std::string& folder) {
         // A fatal assertion in a lambda leaves only the lambda, so after a failed write the test
         // would still run on and report further failures.
         ASSERT_TRUE(test::WriteWholeFile(folder + "/Vorla2.db", "not a table"));
       }},
      {"password the converter does not know",
       [](const std::string& folder) {
         // The rows and fields are those that convert well elsewhere, so the password alone makes
         // this case fail.
         test::WriteParadoxTable(folder, "Vorla2.db", kVorla2Source, kVorla2Rows, "secret");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir folder;
    c.writeVorla2(folder.Path());
    test::WriteParadoxTable(folder.Path(), "NetVorlaW.db", kNetVorlaWSource, kNetVorlaWRows);

    const auto shown = Convert(folder.Path());
    // Fatal, because both entries are read below.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[0].empty());
    EXPECT_NE(shown[0], "Convert Done.");
    EXPECT_EQ(shown[1], "Convert Done.");
    // Together with the empty rows checked next, this tells a table that was made and left empty
    // from one that was never made.
    EXPECT_TRUE(EngineTable(folder.Path(), "vorla2")->Exists())
        << "the table was made before the copy failed";
    EXPECT_TRUE(EngineRows(folder.Path(), "vorla2").empty());
    EXPECT_EQ(EngineRows(folder.Path(), "NetVorlaW").size(), kNetVorlaWRows.size());
  }
}

TEST_F(BinConvertTest, ACutParadoxFileGivesItsRowsAndSaysWhatIsLost) {
  // Records of 300 bytes after a block head of 6: the file ends inside the second record.
  test::WriteParadoxTable(bin_.Path(), "Vorla2.db", kVorla2Source, kVorla2Rows);
  const std::string db = test::ReadWholeFile(bin_ / "Vorla2.db");
  // The header length is stored in bytes 2 and 3, low byte first: 0x00 and 0x08 give 2048. Without
  // the casts a byte from 0x80 up could be negative as a char, and its sign bits would spoil the
  // combined value.
  const size_t header = static_cast<unsigned char>(db[2]) | (static_cast<unsigned char>(db[3]) << 8);
  // The four text fields take 60 + 60 + 90 + 90 = 300 bytes a record. What is kept is the header,
  // the block head, the whole first record and 100 bytes of the second, so exactly one record is
  // lost.
  ASSERT_TRUE(test::WriteWholeFile(bin_ / "Vorla2.db", db.substr(0, header + 6 + 300 + 100)));
  EXPECT_EQ(Convert(bin_.Path()),
            (std::vector<std::string>{"Vorla2.Db  1 record beyond the end of the file could not be read !",
                                      "Convert Done."}));
  EXPECT_EQ(EngineRows(bin_.Path(), "vorla2"), Texts({kVorla2Rows[0]}, kVorla2Source.size()));
}

TEST_F(BinConvertTest, TextComesOverInTheAnsiCodePage) {
  // A table of code page 850; the engine tables are of locale 0, whose text is in code page 1252.
  test::WriteParadoxTable(bin_.Path(), "Vorla2.db", kVorla2Source, {{"C:\\M\x81ller\\", "\xC9\xCD", "", "x"}},
                          "", 850);
  EXPECT_EQ(Convert(bin_.Path()),
            (std::vector<std::string>{
                "Vorla2.Db  2 characters not in the code page of the new table were replaced by ? !",
                "Convert Done."}));
  EXPECT_EQ(EngineRows(bin_.Path(), "vorla2"),
            (std::vector<std::vector<std::string>>{{"C:\\M\xFCller\\", "??", "<null>", "x"}}));
}

TEST_F(BinConvertTest, AValueThatCannotBeReadIsCountedAndTheRowIsPosted) {
  // A memo in place of UserDir whose memo file is missing: the other fields still come over.
  Fields source = kVorla2Source;
  // The memo takes the place of UserDir at index 2, so there are readable fields on both sides of
  // the one that fails.
  source[2] = {"UserDir", P::Memo, 10};
  test::WriteParadoxTable(bin_.Path(), "Vorla2.db", source,
                          {{"C:\\", "D:\\", std::string(300, 'u'), "E:\\"}});
  // The memo file has to go after the table is written, since writing makes it. The text of 300
  // characters is far longer than the size of 10 given to the field, so it cannot be read from the
  // table file alone.
  std::filesystem::remove(bin_ / "Vorla2.mb");
  const auto shown = Convert(bin_.Path());
  ASSERT_EQ(shown.size(), 2u);
  const std::string lost = "Vorla2.Db  1 value could not be read ! First error = ";
  // Only the fixed beginning is compared, as the text of the first error follows it. If the
  // message is shorter, substr returns what there is and the comparison fails without throwing.
  EXPECT_EQ(shown[0].substr(0, lost.size()), lost);
  EXPECT_EQ(shown[1], "Convert Done.");
  EXPECT_EQ(EngineRows(bin_.Path(), "vorla2"),
            (std::vector<std::vector<std::string>>{{"C:\\", "D:\\", "<null>", "E:\\"}}));
}

TEST_F(BinConvertTest, AFailureToCreateAnEngineTableEndsTheConversion) {
  WriteAllSources(bin_.Path());
  // A folder where the first table's file belongs: no file exists, yet none can be made.
  std::filesystem::create_directory(bin_ / "vorla2.dat");
  // The recorder is declared here rather than inside Convert because it must outlive the exception
  // to be examined.
  TRecordedMessages messages;
  // Exception is the root class, so a derived one such as EDatabaseError satisfies this too.
  EXPECT_THROW(ConvertBinDir(bin_.Path(), messages), Exception);
  EXPECT_TRUE(messages.Shown.empty()) << "no table message and no \"Convert Done.\"";
  // Its source was written above and is readable, so its absence shows that the conversion
  // stopped. A failure while copying, by contrast, costs only the table concerned.
  EXPECT_FALSE(EngineTable(bin_.Path(), "NetVorlaW")->Exists()) << "the tables after it are not converted";
}

}  // namespace
}  // namespace vaskor::binconvert
