// Whole conversions of a data directory whose sources are real Paradox tables: plain and encrypted
// tables, memo text, NULLs, a damaged table, a file cut short, NEXTNO, a template without a source,
// and existing destinations answered through the replace dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/datadir-converter/dataconverter.h"
#include "tests/apps/datadir-converter/converter_fixture.h"
#include "tests/support/paradox/paradoxfixture.h"

namespace vaskor::test {
namespace {

using datadirconvert::TConvertPaths;
using PT = TParadoxFieldType;

const std::string kLongNote(300, 'm');  // beyond the record's leader: kept in the .MB file

// Each test starts from the tree that Build lays out, may add tables of its own, converts it all
// with Run, and then checks the log in report_ and the rows of the new tables. Tests that loop
// over cases call Build again for a new folder. Build leaves report_ alone, so those loops also
// reset it themselves.
class ParadoxConvertTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Build();
  }

  // A fresh data directory in a folder of its own.
  void Build() {
    // The default session outlives a single test. Passwords left in it by an earlier run would
    // open the encrypted tables here even if the run under test added none.
    DefaultParadoxSession().RemoveAllPasswords();
    folder_ = std::make_unique<TempDir>();
    // These paths lie inside folder_, so they must be made anew whenever folder_ is replaced.
    paths_ = datadirconvert::MakeConvertPaths(folder_->Path());
    for (const char* folder : {"NewSamples/Users", "NewSamples/Data", "Users/Data"})
      ASSERT_TRUE(CreateDirectoryPath(Dir(folder)));
    // The destination folders are there before any run, and ExistingDestinationsFollowTheAnswers
    // relies on this when it creates old tables in them.
    datadirconvert::CreateDestinationFolders(paths_);

    // Users: Customers (plain, memo, NULLs), Staff (encrypted), Broken (not a Paradox file), Empty (no
    // source).
    MakeCustomersTemplate(Dir("NewSamples/Users"), "Customers");
    // Row 1 fills every field, while rows 2 and 3 spread NULLs so that each field except ID is
    // NULL at least once. The memos cover both storage forms: "short" fits in the record, and the
    // 300 characters of kLongNote do not.
    WriteParadoxTable(paths_.UsersDir, "Customers.db",
                      {{"ID", PT::Long},
                       {"Name", PT::Alpha, 30},
                       {"Born", PT::Date},
                       {"Active", PT::Logical},
                       {"Balance", PT::Currency},
                       {"Notes", PT::Memo, 20}},
                      {{1, "Ann", TVariant::FromDateTime(EncodeDate(1970, 5, 17)), true, 12.5, "short"},
                       {2, "Bob", TVariant(), false, TVariant(), kLongNote},
                       {3, TVariant(), TVariant(), TVariant(), -3.25, TVariant()}});
    MakeSmallTemplate(Dir("NewSamples/Users"), "Staff");
    // The last argument encrypts the table. Orders below uses a different password, so a run can
    // read both only if it supplies both.
    WriteParadoxTable(paths_.UsersDir, "Staff.db",
                      {{"ID", PT::Long}, {"Item", PT::Alpha, 20}, {"Qty", PT::Short}}, {{10, "boss", 1}},
                      "7kelt");
    MakeSmallTemplate(Dir("NewSamples/Users"), "Broken");
    // The file is called broken.DB and its template Broken, so finding it also depends on a match
    // that ignores case. A hundred 'x' bytes are no Paradox header, so the table is found but
    // fails to open.
    ASSERT_TRUE(WriteWholeFile(paths_.UsersDir + "/broken.DB", std::string(100, 'x')));
    MakeSmallTemplate(Dir("NewSamples/Users"), "Empty");

    // Data: Orders encrypted with the other password, NEXTNO transposed.
    MakeSmallTemplate(Dir("NewSamples/Data"), "Orders");
    WriteParadoxTable(paths_.UsersDataDir, "Orders.db",
                      {{"ID", PT::Long}, {"Item", PT::Alpha, 20}, {"Qty", PT::Short}},
                      {{1, "bolt", 4}, {2, "nut", TVariant()}}, "8kelt");
    TemplateMaker::CreateNextNo(Dir("NewSamples/Data"), "NextNo");
    // One source row with a column per counter becomes one row per counter: {5, 0, NULL} must
    // arrive as A|5, B|0 and C|0, so a NULL counter turns into 0.
    WriteParadoxTable(paths_.UsersDataDir, "NEXTNO.DB", {{"A", PT::Long}, {"B", PT::Long}, {"C", PT::Long}},
                      {{5, 0, TVariant()}});
  }

  // The field names and their order match those of the Customers, Notes and Secret sources. A
  // change here has to be made in those WriteParadoxTable calls and in the expected rows too.
  static void MakeCustomersTemplate(const std::string& folder, const std::string& table) {
    TemplateMaker::Create(folder, table,
                          {{"ID", ftInteger},
                           {"Name", ftString, 30},
                           {"Born", ftDate},
                           {"Active", ftBoolean},
                           {"Balance", ftCurrency},
                           {"Notes", ftMemo}},
                          "Name");
  }
  static void MakeSmallTemplate(const std::string& folder, const std::string& table) {
    TemplateMaker::Create(folder, table, {{"ID", ftInteger}, {"Item", ftString, 20}, {"Qty", ftSmallint}},
                          "");
  }

  // Source and converter are new for each run, while paths_ and report_ belong to the fixture. The
  // run is a direct call, so its results can be checked as soon as this returns.
  void Run() {
    std::unique_ptr<datadirconvert::TSourceTable> source = datadirconvert::NewParadoxSource();
    datadirconvert::TDataConverter converter(paths_, *source, report_);
    converter.DataConvertThreadExecute();
  }

  std::string Dir(const std::string& name) const { return *folder_ / name; }

  // The lines a run logged for one table, from its "Started..." line to its "Completed" line.
  std::vector<std::string> LinesOf(const std::string& table) const {
    // The second search begins where the first one ended. If the start line is missing, both give
    // end() and the result is empty. It is also empty for a table without a "Completed" line, such
    // as Empty, whose template is used as it is.
    auto first = std::find(report_.Lines.begin(), report_.Lines.end(), table + "  Started...");
    auto last = std::find(first, report_.Lines.end(), "Completed " + table);
    return last == report_.Lines.end() ? std::vector<std::string>{}
                                       : std::vector<std::string>(first, last + 1);
  }

  // Held by pointer so that Build can swap in a new directory; the old TempDir is destroyed on
  // assignment.
  std::unique_ptr<TempDir> folder_;
  TConvertPaths paths_;
  TRecordingReport report_;
};

TEST_F(ParadoxConvertTest, ConvertsAWholeDataDirectory) {
  Run();
  // This must stop the test on failure, because the next line reads element 3.
  ASSERT_EQ(report_.Lines.size(), 26u);
  // The end of this line is the reader's own error text. Only its prefix is checked, and the line
  // is then put into the expected list as it was logged. That list also fixes the order of the
  // tables by name: Customers comes after Broken although it was created first.
  const std::string brokenLine = report_.Lines[3];
  EXPECT_EQ(brokenLine.rfind("Broken Failed with error = ", 0), 0u) << brokenLine;
  const std::vector<std::string> expected = {
      "======== Starting Users Directory ========",
      "",
      "Broken  Started...",
      brokenLine,
      "Completed Broken",
      "",
      "Customers  Started...",
      "Completed Customers",
      "",
      "Empty  Started...",
      "Empty  Did Not Exist ! Template Used",
      "",
      "Staff  Started...",
      "Completed Staff",
      "",
      "======== Starting Data Directory ========",
      "",
      "NextNo  Started...",
      "Completed NextNo",
      "",
      "Orders  Started...",
      "Completed Orders",
      "",
      "Renaming Folders",
      "",
      "======== Complete ========",
  };
  EXPECT_EQ(report_.Lines, expected);
  EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
  EXPECT_TRUE(report_.Errors.empty());
  // Customers (3 rows) and Staff (1) step per row; Orders (2) too; Broken failed before its bar started.
  EXPECT_EQ(report_.Progress, "S+++0S+0S++0");

  // RowsOf gives a NULL as empty text between the bars, so row 3, with only ID and Balance set,
  // reads 3||||-3.25|.
  EXPECT_EQ(RowsOf(Dir("Users"), "Customers"),
            (std::vector<std::string>{"1|Ann|1970-05-17 00:00:00|True|12.5|short",
                                      "2|Bob||False||" + kLongNote, "3||||-3.25|"}));
  EXPECT_EQ(RowsOf(Dir("Users"), "Staff"), std::vector<std::string>{"10|boss|1"});
  EXPECT_TRUE(RowsOf(Dir("Users"), "Broken").empty());
  EXPECT_TRUE(RowsOf(Dir("Users"), "Empty").empty());
  EXPECT_EQ(RowsOf(Dir("Users/Data"), "Orders"), (std::vector<std::string>{"1|bolt|4", "2|nut|"}));
  EXPECT_EQ(RowsOf(Dir("Users/Data"), "NextNo"), (std::vector<std::string>{"A|5", "B|0", "C|0"}));
  // The run ends by swapping folders: the Paradox files are now under OldUsers, the converted
  // tables have taken the name Users, and NewSamples has become Samples. That is why the rows
  // above are read from Users and not from NewUsers.
  EXPECT_TRUE(DiskFileExists(Dir("OldUsers/Data/Orders.db")));
  EXPECT_TRUE(DiskFileExists(Dir("Samples/Data/NextNo.dat")));
  EXPECT_FALSE(DirectoryExists(Dir("NewUsers")));
}

TEST_F(ParadoxConvertTest, ACutFileConvertsEveryRecordInsideIt) {
  // 200 records of 26 bytes: blocks of 78, 78 and 44 records.
  struct Case {
    const char* name;
    // A block is 2048 bytes with a 6-byte header, and a record is 4 + 20 + 2 = 26 bytes, so 78
    // records fit. The first case keeps all 44 records of the last block. The second keeps 4 whole
    // records and 3 bytes of a fifth: 156 + 4 = 160 rows, 40 lost. The third lacks one byte of
    // record 44, which costs that whole record and leaves 199.
    size_t lastBlockBytes;  // of the third block, left in the file
    std::vector<std::string> lines;
    size_t rows;
  } cases[] = {
      {"cut after the last record", 6 + 44 * 26 + 10, {"Cut  Started...", "Completed Cut"}, 200},
      {"cut inside the records",
       6 + 4 * 26 + 3,
       {"Cut  Started...", "Cut  40 records beyond the end of the file could not be read !", "Completed Cut"},
       160},
      {"cut inside the last record",
       6 + 43 * 26 + 25,
       {"Cut  Started...", "Cut  1 record beyond the end of the file could not be read !", "Completed Cut"},
       199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    MakeSmallTemplate(Dir("NewSamples/Users"), "Cut");
    std::vector<TParadoxFixtureRow> rows;
    for (int i = 1; i <= 200; ++i) rows.push_back({i, "item " + std::to_string(i), i % 7});
    WriteParadoxTable(paths_.UsersDir, "Cut.db",
                      {{"ID", PT::Long}, {"Item", PT::Alpha, 20}, {"Qty", PT::Short}}, rows);
    const std::string file = paths_.UsersDir + "/Cut.db";
    std::string db = ReadWholeFile(file);
    // The header size is a 16-bit little-endian number at offset 2. The casts to unsigned char
    // keep a byte of 0x80 or more from being sign-extended and spoiling the sum.
    const size_t header = static_cast<unsigned char>(db[2]) | (static_cast<unsigned char>(db[3]) << 8);
    // The cut below is counted from the start of the third block. If the fixture ever laid the
    // table out differently, this stops the test before it cuts at a wrong place.
    ASSERT_EQ(db.size(), header + 3 * 2048u);
    ASSERT_TRUE(WriteWholeFile(file, db.substr(0, header + 2 * 2048u + c.lastBlockBytes)));
    // LinesOf takes the first match, so without the reset it would return the lines of the
    // previous case.
    report_.Reset();

    Run();

    EXPECT_EQ(LinesOf("Cut"), c.lines);
    const std::vector<std::string> copied = RowsOf(Dir("Users"), "Cut");
    ASSERT_EQ(copied.size(), c.rows);
    EXPECT_EQ(copied.front(), "1|item 1|1");
    // ID, Item and Qty all derive from the row number, so the last row shows that exactly the
    // leading records came over. For 160 rows it is 160|item 160|6, as 160 % 7 is 6.
    EXPECT_EQ(copied.back(),
              std::to_string(c.rows) + "|item " + std::to_string(c.rows) + "|" + std::to_string(c.rows % 7));
    EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
  }
}

TEST_F(ParadoxConvertTest, TextComesOverInTheCodePageOfTheNewTable) {
  // Name and memo text of a table's own code page, read back through the engine in the code page of
  // the destination's locale; what that code page lacks becomes "?" and is counted per table.
  const std::string dashes(40, '-');  // keeps the memos in the .MB file
  struct Case {
    const char* table;
    int codePage;    // of the Paradox table
    int32_t locale;  // of the template
    // Some of the literals are split in front of an "e" because a hex escape takes in every hex
    // digit that follows it; "\xE1e" in one piece would be a different, too large, character.
    std::string name, memo;
    // In German, 0x81 of code page 850 becomes 0xFC and 0xE1 becomes 0xDF, while 0xC9, a
    // box-drawing character, has no match and turns into "?". In Mixed none of the three accented
    // letters exists in the Cyrillic page, so the count is 3 across name and memo. In Ansi both
    // pages are the same and even 0x81, which 1252 leaves undefined, passes unchanged and
    // uncounted.
    std::string row;
    std::vector<std::string> lines;
  } cases[] = {
      {"German",
       850,
       0,
       "M\x81ller",
       "Gr\x81\xE1"
       "e " +
           dashes + " \xC9",
       "1|M\xFCller|Gr\xFC\xDF"
       "e " +
           dashes + " ?",
       {"German  Started...", "German  1 character not in the code page of the new table was replaced by ? !",
        "Completed German"}},
      {"Russian",
       866,
       0x0419,
       "\x8F\xE0\xA8\xA2\xA5\xE2",
       "\x8C\xA8\xE0 " + dashes,
       "1|\xCF\xF0\xE8\xE2\xE5\xF2|\xCC\xE8\xF0 " + dashes,
       {"Russian  Started...", "Completed Russian"}},
      {"Mixed",
       850,
       0x0419,
       "M\x81ller",
       "\x9B" + dashes + "\x9D",
       "1|M?ller|?" + dashes + "?",
       {"Mixed  Started...", "Mixed  3 characters not in the code page of the new table were replaced by ? !",
        "Completed Mixed"}},
      {"Ansi",
       1252,
       0,
       "M\xFCller \x80",
       "\x81" + dashes,
       "1|M\xFCller \x80|\x81" + dashes,
       {"Ansi  Started...", "Completed Ansi"}},
  };
  for (const Case& c : cases) {
    TVASKORTable model(nullptr);
    model.SetDatabaseName(Dir("NewSamples/Users"));
    model.SetTableName(c.table);
    model.FieldDefs().Add("ID", ftInteger, 0, true);
    model.FieldDefs().Add("Name", ftString, 30);
    model.FieldDefs().Add("Notes", ftMemo);
    model.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    // The locale goes in here, as the first argument, and decides the code page of the
    // destination. The code page of the source is set separately, by the last argument of
    // WriteParadoxTable below.
    model.CreateTable(c.locale, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    WriteParadoxTable(paths_.UsersDir, std::string(c.table) + ".db",
                      {{"ID", PT::Long}, {"Name", PT::Alpha, 30}, {"Notes", PT::Memo, 10}},
                      {{1, c.name, c.memo}}, "", c.codePage);
  }
  // One run converts all four tables, which also shows that the count starts again for each:
  // German reports 1, Mixed reports 3, and Russian, which comes after Mixed, reports none.
  Run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(LinesOf(c.table), c.lines);
    EXPECT_EQ(RowsOf(Dir("Users"), c.table), std::vector<std::string>{c.row});
  }
  EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
}

TEST_F(ParadoxConvertTest, ACutMemoFileLosesOnlyTheValuesBeyondItsEnd) {
  // Memos of three, two and a shared block fill a memo file of 65,536 bytes, which is cut to its
  // first block; the rows, the memo kept in the record and every other field still come over.
  MakeCustomersTemplate(Dir("NewSamples/Users"), "Notes");
  std::vector<TParadoxFixtureRow> rows;
  for (int i = 1; i <= 5; ++i) {
    // With blocks of 4096 bytes, 9000 bytes take three and 5000 take two. Four times three plus
    // two is 14, and the shared block and the file's first block make 16, which gives the 65,536
    // bytes checked below.
    const std::string big(i == 5 ? 5000 : 9000, 'b');
    rows.push_back({i, "big " + std::to_string(i), TVariant(), TVariant(), TVariant(), big});
  }
  // These 17 characters are too long for the part of the memo kept in the record, so they go to
  // the .MB file and are lost with the cut. The 4 characters of "kept" in the next row stay in the
  // record.
  rows.push_back({6, "small", TVariant(), TVariant(), TVariant(), "in a shared block"});
  rows.push_back({7, "short", TVariant(), TVariant(), TVariant(), "kept"});
  rows.push_back({8, "none"});
  WriteParadoxTable(paths_.UsersDir, "Notes.db",
                    {{"ID", PT::Long},
                     {"Name", PT::Alpha, 30},
                     {"Born", PT::Date},
                     {"Active", PT::Logical},
                     {"Balance", PT::Currency},
                     {"Notes", PT::Memo, 20}},
                    rows);
  const std::string memo = ReadWholeFile(paths_.UsersDir + "/Notes.mb");
  ASSERT_EQ(memo.size(), 65536u);
  // Only the first block remains, and it holds none of the memos, so rows 1 to 6 all point beyond
  // the end of the file.
  ASSERT_TRUE(WriteWholeFile(paths_.UsersDir + "/Notes.mb", memo.substr(0, 4096)));

  Run();

  const std::vector<std::string> lines = LinesOf("Notes");
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(report_.Lines);
  EXPECT_EQ(lines[0], "Notes  Started...");
  // The six values are the five big memos and the one in the shared block. They share one log line
  // that quotes just the first error. The text compared stops before the file name, which lies in
  // a temporary folder.
  const std::string lost = "Notes  6 values could not be read ! First error = The Paradox BLOB file ";
  EXPECT_EQ(lines[1].substr(0, lost.size()), lost);
  EXPECT_NE(lines[1].find("is damaged"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "Completed Notes");
  // A lost memo arrives empty, just like the memo of row 8 that never had a value. Only the log
  // line tells the two apart.
  EXPECT_EQ(RowsOf(Dir("Users"), "Notes"),
            (std::vector<std::string>{"1|big 1||||", "2|big 2||||", "3|big 3||||", "4|big 4||||",
                                      "5|big 5||||", "6|small||||", "7|short||||kept", "8|none||||"}));
  // The run goes on to its end as before.
  EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
  EXPECT_EQ(RowsOf(Dir("Users"), "Customers").size(), 3u);
}

TEST_F(ParadoxConvertTest, AnEncryptedTablesMemoInItsMbFileIsCountedAsUnread) {
  // The reader refuses a value in the .MB file of an encrypted table; the run counts it like any value
  // that cannot be read, and the row, its memo kept in the record and the other tables still come over.
  MakeCustomersTemplate(Dir("NewSamples/Users"), "Secret");
  // The password is the one Staff uses, so the run can open the table and read its records. Row 1
  // has 5000 characters and needs the .MB file, while the memo of row 2 stays in the record; just
  // one value is therefore counted.
  WriteEncryptedParadoxTableWithPlainBlobFile(
      paths_.UsersDir, "Secret.db",
      {{"ID", PT::Long},
       {"Name", PT::Alpha, 30},
       {"Born", PT::Date},
       {"Active", PT::Logical},
       {"Balance", PT::Currency},
       {"Notes", PT::Memo, 20}},
      {{1, "big", TVariant(), TVariant(), TVariant(), std::string(5000, 'b')},
       {2, "small", TVariant(), TVariant(), TVariant(), "kept"},
       {3, "none"}},
      "7kelt");

  Run();

  const std::vector<std::string> lines = LinesOf("Secret");
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(report_.Lines);
  const std::string lost = "Secret  1 value could not be read ! First error = The Paradox BLOB file ";
  EXPECT_EQ(lines[1].substr(0, lost.size()), lost);
  EXPECT_NE(lines[1].find("cannot be read: its table is encrypted"), std::string::npos) << lines[1];
  EXPECT_EQ(RowsOf(Dir("Users"), "Secret"),
            (std::vector<std::string>{"1|big||||", "2|small||||kept", "3|none||||"}));
  EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
  EXPECT_EQ(RowsOf(Dir("Users"), "Customers").size(), 3u);
}

TEST_F(ParadoxConvertTest, EncryptedDataTablesOpenWhenNoUsersTableWasCopied) {
  // No Users table and no NEXTNO has a source: the passwords come from the start of the run alone.
  for (const char* file : {"Customers.db", "Customers.mb", "Staff.db", "broken.DB"})
    DeleteFileByName(paths_.UsersDir + "/" + file);
  DeleteFileByName(paths_.UsersDataDir + "/NEXTNO.DB");
  Run();
  EXPECT_EQ(RowsOf(Dir("Users/Data"), "Orders"), (std::vector<std::string>{"1|bolt|4", "2|nut|"}));
  // The search is case-sensitive and catches both "Failed with error = " and "First error = ".
  EXPECT_EQ(std::count_if(report_.Lines.begin(), report_.Lines.end(),
                          [](const std::string& line) { return line.find("error") != std::string::npos; }),
            0);
}

TEST_F(ParadoxConvertTest, ExistingDestinationsFollowTheAnswers) {
  using A = TReplaceAnswer;
  struct Case {
    const char* name;
    std::vector<A> answers;
    // An answer for all ends the questions. Customers, Staff and Orders are asked about in that
    // order, so yes, no, yes to all takes three questions, and no to all takes one. A refused
    // table keeps its old row 99.
    size_t questions;
    std::vector<std::string> customers, staff, orders;
  } cases[] = {
      {"yes, no, yes to all", {A::Yes, A::No, A::YesToAll}, 3, {"1", "2", "3"}, {"99"}, {"1", "2"}},
      {"no to all", {A::NoToAll}, 1, {"99"}, {"99"}, {"99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    // The previous destinations, each holding its row 99.
    for (const auto& [folder, table] : std::vector<std::pair<std::string, std::string>>{
             {"Users", "Customers"}, {"Users", "Staff"}, {"Data", "Orders"}}) {
      // The model only reads the field and index definitions of the template, so that the old
      // destination gets the same structure as the table that may replace it.
      TVASKORTable model(nullptr);
      model.SetDatabaseName(Dir("NewSamples/" + folder));
      model.SetTableName(table);
      model.FieldDefs().Update();
      model.IndexDefs().Update();
      TVASKORTable old(nullptr);
      // The template folder is Users or Data, but the destinations are NewUsers and its Data
      // folder, so the path is chosen here and not built from the name.
      old.SetDatabaseName(folder == "Users" ? paths_.NewUsersDir : paths_.NewUsersDataDir);
      old.SetTableName(table);
      old.SetFieldDefs(model.FieldDefs());
      old.SetIndexDefs(model.IndexDefs());
      old.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
      old.Open();
      AppendRow(old, 99, "old");
      old.Close();
    }
    report_.Reset();
    report_.Answers.assign(c.answers.begin(), c.answers.end());
    Run();
    EXPECT_EQ(report_.Questions.size(), c.questions);
    // Keeps the text before the first bar, so "1|Ann|..." becomes "1". The ID alone tells an old
    // row, 99, from the converted ones.
    auto ids = [](const std::string& folder, const std::string& table) {
      std::vector<std::string> result;
      for (const std::string& row : RowsOf(folder, table)) result.push_back(row.substr(0, row.find('|')));
      return result;
    };
    EXPECT_EQ(ids(Dir("Users"), "Customers"), c.customers);
    EXPECT_EQ(ids(Dir("Users"), "Staff"), c.staff);
    EXPECT_EQ(ids(Dir("Users/Data"), "Orders"), c.orders);
  }
}

}  // namespace
}  // namespace vaskor::test
