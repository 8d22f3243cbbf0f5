// The conversion run over an in-memory Paradox side: its log, its replace decisions, the progress
// arithmetic, row and table failures, NEXTNO, terminating, and the folder swap at its end.
#include "apps/datadir-converter/dataconverter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/apps/datadir-converter/converter_fixture.h"

namespace vaskor::test {
namespace {

using datadirconvert::TConvertPaths;
using datadirconvert::TDataConverter;

// Runs whole conversions over small made-up tables and compares the log, questions, progress marks
// and resulting rows with fixed values. The fixture makes the folders; a test then adds templates
// on disk and source tables in paradox_, may script answers or a log hook in report_, and calls
// Run. A run that completes swaps the folders, so its results are read under Users and Users/Data,
// while a run that stops early leaves them under NewUsers. Tests that run more than once point
// paths_ at a new folder and call SetUp again before adding tables.
const std::vector<std::string> kNames = {"ID", "Name", "Notes", "Amount"};

// The columns match those of the standard template table, so each value has a destination field.
// Row n has ID n and Amount n * 1.5: three rows give 1.5, 3 and 4.5. With 0 rows the table still
// has its columns.
TFakeParadoxTable People(int32_t rows) {
  TFakeParadoxTable table{kNames, {}, 0};
  for (int32_t n = 1; n <= rows; ++n)
    table.Rows.push_back({TVariant(n), TVariant("name " + std::to_string(n)),
                          TVariant("note " + std::to_string(n)), TVariant(n * 1.5)});
  return table;
}

class DataConverterTest : public ComponentTest {
 protected:
  // Works on whatever paths_ holds at the time, so a test that changes paths_ calls it again to
  // get the folders there. Making UsersDataDir also makes its parent Users, which the swap renames
  // at the end of a run.
  void SetUp() override {
    ComponentTest::SetUp();
    ASSERT_TRUE(CreateDirectoryPath(UsersTemplates()));
    ASSERT_TRUE(CreateDirectoryPath(DataTemplates()));
    ASSERT_TRUE(CreateDirectoryPath(paths_.UsersDataDir));
    datadirconvert::CreateDestinationFolders(paths_);
  }

  std::string UsersTemplates() const { return paths_.NewSamplesDir + "/Users"; }
  std::string DataTemplates() const { return paths_.NewSamplesDir + "/Data"; }

  // Each call builds a new converter, so an answer such as "yes to all" held by one run cannot
  // reach the next. paradox_ and report_ do live on between calls, which is why tests that run
  // repeatedly reset the report.
  void Run() {
    TDataConverter converter(paths_, paradox_, report_);
    converter.DataConvertThreadExecute();
  }

  // An existing destination holding the one row 99.
  void ExistingDestination(const std::string& folder, const std::string& table) {
    TemplateMaker::Create(folder, table);
    TVASKORTable data(nullptr);
    data.SetDatabaseName(folder);
    data.SetTableName(table);
    data.Open();
    // Only ID and Name are set; the row reads back as "99|kept||". No source made by People in
    // these tests with an existing destination reaches ID 99, so the row identifies a table that
    // was kept.
    AppendRow(data, 99, "kept");
    data.Close();
  }

  TempDir dir_;
  // Not const, so that tests with several runs can move to another folder; the template folders
  // are worked out from it at each call.
  TConvertPaths paths_ = datadirconvert::MakeConvertPaths(dir_.Path());
  TFakeParadox paradox_;
  TRecordingReport report_;
};

TEST_F(DataConverterTest, AWholeRunLogsEveryStepAndMakesTheConvertedSetLive) {
  TemplateMaker::Create(UsersTemplates(), "Accounts");
  TemplateMaker::Create(UsersTemplates(), "Empty");
  TemplateMaker::Create(DataTemplates(), "Orders");
  TemplateMaker::CreateNextNo(DataTemplates(), "NextNo");
  paradox_.AddTable(paths_.UsersDir, "Accounts", People(3));
  paradox_.AddTable(paths_.UsersDataDir, "Orders", People(2));
  // The single source row becomes one destination row per column: 5, 0 and an empty text arrive as
  // "A|5", "B|0" and "C|0". The name differs in case from the template NextNo, and the log uses
  // the template's spelling.
  paradox_.AddTable(paths_.UsersDataDir, "NEXTNO",
                    {{"A", "B", "C"}, {{TVariant(5), TVariant(0), TVariant("")}}, 0});
  // Without a Samples folder the swap would have nothing to put aside as OldSamples, which is
  // checked below.
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "Samples"));
  // This line is missing from the expected log, which shows that a run clears the log before it
  // writes.
  report_.Lines = {"a line of the last run"};

  Run();

  const std::vector<std::string> expected = {
      "======== Starting Users Directory ========",
      "",
      "Accounts  Started...",
      "Completed Accounts",
      "",
      "Empty  Started...",
      "Empty  Did Not Exist ! Template Used",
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
  EXPECT_TRUE(report_.Questions.empty());
  EXPECT_EQ(paradox_.Passwords, (std::vector<std::string>{"7kelt", "8kelt"}));
  // Two copied tables of fewer than 100 rows: a step per row; NEXTNO leaves the bar alone.
  EXPECT_EQ(report_.Progress, "S+++0S++0");

  // The converted set is live; the old one and the old templates are kept aside.
  EXPECT_EQ(RowsOf(dir_ / "Users", "Accounts"),
            (std::vector<std::string>{"1|name 1|note 1|1.5", "2|name 2|note 2|3", "3|name 3|note 3|4.5"}));
  EXPECT_TRUE(RowsOf(dir_ / "Users", "Empty").empty());
  EXPECT_EQ(RowsOf(dir_ / "Users/Data", "Orders").size(), 2u);
  EXPECT_EQ(RowsOf(dir_ / "Users/Data", "NextNo"), (std::vector<std::string>{"A|5", "B|0", "C|0"}));
  // AddTable wrote this .db file into Users, so finding it here shows that the source folder
  // itself was moved aside.
  EXPECT_TRUE(DiskFileExists(dir_ / "OldUsers/Accounts.db"));
  EXPECT_TRUE(DiskFileExists(dir_ / "Samples/Users/Accounts.dat"));
  EXPECT_TRUE(DirectoryExists(dir_ / "OldSamples"));
  EXPECT_FALSE(DirectoryExists(dir_ / "NewSamples"));
  EXPECT_FALSE(DirectoryExists(dir_ / "NewUsers"));

  // The destination carries the template's header values.
  TVASKORTable copy(nullptr);
  copy.SetDatabaseName(dir_ / "Users");
  copy.SetTableName("Accounts");
  EXPECT_EQ(copy.GetDescription(), "template Accounts");
  EXPECT_EQ(copy.GetUserMinorVersion(), 2);
  copy.IndexDefs().Update();
  // The two are the primary key on ID and the ByName index on Name.
  EXPECT_EQ(copy.IndexDefs().Count(), 2);
}

TEST_F(DataConverterTest, TemplatesRunInNameOrderIgnoringCase) {
  // The names are made out of order, so the expected sequence is not just the order of creation.
  for (const char* name : {"b", "A", "c"}) TemplateMaker::Create(UsersTemplates(), name);
  // An extension in capitals must still count as a template, while the text file below must be
  // passed over.
  ASSERT_TRUE(RenameFileByName(UsersTemplates() + "/c.dat", UsersTemplates() + "/c.DAT"));
  ASSERT_TRUE(WriteWholeFile(UsersTemplates() + "/notes.txt", "not a table"));
  Run();
  std::vector<std::string> started;
  for (const std::string& line : report_.Lines)
    if (line.find("  Started...") != std::string::npos) started.push_back(line);
  EXPECT_EQ(started, (std::vector<std::string>{"A  Started...", "b  Started...", "c  Started..."}));
}

TEST_F(DataConverterTest, ReplaceAnswersDecideWhatIsConverted) {
  // Users: U1 and U2 exist; Data: D1 exists, D2 does not. A converted table holds the source's 2 rows,
  // a kept one its row 99.
  using A = TReplaceAnswer;
  // A question list shorter than three shows that an "all" answer silenced the rest. In the last
  // case Yes replaces U1, NoToAll keeps U2, and D1 is then kept without being asked about. Closing
  // the dialog keeps the table, as No does.
  struct Case {
    const char* name;
    std::vector<A> answers;
    std::vector<std::string> questions;
    std::vector<bool> replaced;  // U1, U2, D1
  } cases[] = {
      {"yes to each",
       {A::Yes, A::Yes, A::Yes},
       {"Users DataSet = U1 - Table alredy exists, Replace ?",
        "Users DataSet = U2 - Table alredy exists, Replace ?",
        "Data DataSet = D1 - Table alredy exists, Replace ?"},
       {true, true, true}},
      {"no, then yes, then closed",
       {A::No, A::Yes, A::Closed},
       {"Users DataSet = U1 - Table alredy exists, Replace ?",
        "Users DataSet = U2 - Table alredy exists, Replace ?",
        "Data DataSet = D1 - Table alredy exists, Replace ?"},
       {false, true, false}},
      {"yes to all holds through the Data pass",
       {A::YesToAll},
       {"Users DataSet = U1 - Table alredy exists, Replace ?"},
       {true, true, true}},
      {"no to all holds through the Data pass",
       {A::Yes, A::NoToAll},
       {"Users DataSet = U1 - Table alredy exists, Replace ?",
        "Users DataSet = U2 - Table alredy exists, Replace ?"},
       {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    paths_ = datadirconvert::MakeConvertPaths(dir.Path());
    // Has to follow the change of paths_, since it makes the folders from it.
    SetUp();
    for (const char* name : {"U1", "U2"}) {
      TemplateMaker::Create(UsersTemplates(), name);
      ExistingDestination(paths_.NewUsersDir, name);
      paradox_.AddTable(paths_.UsersDir, name, People(2));
    }
    for (const char* name : {"D1", "D2"}) {
      TemplateMaker::Create(DataTemplates(), name);
      paradox_.AddTable(paths_.UsersDataDir, name, People(2));
    }
    // Only D1 gets a destination; D2 is left without one and so must never be asked about.
    ExistingDestination(paths_.NewUsersDataDir, "D1");
    // Has to come before the answers are assigned, because Reset empties that queue too.
    report_.Reset();
    report_.Answers.assign(c.answers.begin(), c.answers.end());

    Run();

    EXPECT_EQ(report_.Questions, c.questions);
    // The run has swapped the folders by now, so the tables made under NewUsers are looked up
    // under Users.
    const std::pair<std::string, std::string> tables[] = {
        {"Users", "U1"}, {"Users", "U2"}, {"Users/Data", "D1"}};
    for (size_t n = 0; n < 3; ++n) {
      const auto& [folder, table] = tables[n];
      const std::vector<std::string> rows = RowsOf(dir / folder, table);
      EXPECT_EQ(rows.size(), c.replaced[n] ? 2u : 1u) << table;
      const bool keptLine = std::find(report_.Lines.begin(), report_.Lines.end(),
                                      table + "  Exist and were not replaced !") != report_.Lines.end();
      EXPECT_EQ(keptLine, !c.replaced[n]) << table;
    }
    // A table without a destination is converted whatever was answered before.
    EXPECT_EQ(RowsOf(dir / "Users/Data", "D2").size(), 2u);
    EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
  }
}

TEST_F(DataConverterTest, ProgressStepsByHundredthsOfTheTable) {
  // The chunk is the row count divided by 100 without remainder. The number of steps can pass 100:
  // with 250 rows the even rows up to 248 give 124 steps and the last two rows one each, 126 in
  // all.
  struct Case {
    int32_t rows;
    size_t steps;
  } cases[] = {
      {0, 0},
      {5, 5},      // fewer than 100 rows: chunk 0, a step per row
      {100, 100},  // chunk 1
      {250, 126},  // chunk 2: every second row up to row 248, then rows 249 and 250
  };
  // One run converts all four tables, so the marks form a single string; the table without rows
  // still adds its start and its return to 0.
  for (const Case& c : cases) {
    const std::string table = "P" + std::to_string(c.rows);
    TemplateMaker::Create(UsersTemplates(), table);
    paradox_.AddTable(paths_.UsersDir, table, People(c.rows));
  }
  Run();
  // The tables run in name order: P0, P100, P250, P5.
  const std::string expected =
      "S0S" + std::string(100, '+') + "0S" + std::string(126, '+') + "0S" + std::string(5, '+') + "0";
  EXPECT_EQ(report_.Progress, expected);
  EXPECT_EQ(RowsOf(dir_ / "Users", "P250").size(), 250u);
}

TEST_F(DataConverterTest, ABadRowCostsOneErrorLine) {
  // Row 3 repeats the key of row 2; the rows after it must still arrive.
  TFakeParadoxTable source = People(5);
  // Rows counts from 0, so index 2 is row 3. Its ID becomes 2, which the unique primary key
  // already holds.
  source.Rows[2][0] = TVariant(2);
  TemplateMaker::Create(UsersTemplates(), "People");
  paradox_.AddTable(paths_.UsersDir, "People", source);
  Run();
  std::vector<std::string> errors;
  for (const std::string& line : report_.Lines)
    if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ERROR People Message = ", 0), 0u) << errors[0];
  // The message comes from the engine, so the test asks only that some text follows the prefix.
  EXPECT_GT(errors[0].size(), std::string("ERROR People Message = ").size());
  const std::vector<std::string> rows = RowsOf(dir_ / "Users", "People");
  ASSERT_EQ(rows.size(), 4u);
  // Rows 1, 2, 4 and 5 remain, so index 2 holds ID 4 with the amount 4 * 1.5 = 6.
  EXPECT_EQ(rows[2], "4|name 4|note 4|6");
}

TEST_F(DataConverterTest, AFieldThatCannotBeSetIsLeftOut) {
  TFakeParadoxTable source = People(2);
  // The Amount of row 1 cannot be turned into a number. The row is still added with that field
  // empty, which reads back as "1|name 1|note 1|".
  source.Rows[0][3] = TVariant("not a number");
  source.Names.push_back("Extra");  // no destination field of its own
  // Each row must be as wide as Names: the fake fetches values with a checked index and would
  // throw at the missing column.
  for (auto& row : source.Rows) row.push_back(TVariant(7));
  TemplateMaker::Create(UsersTemplates(), "People");
  paradox_.AddTable(paths_.UsersDir, "People", source);
  Run();
  EXPECT_EQ(RowsOf(dir_ / "Users", "People"),
            (std::vector<std::string>{"1|name 1|note 1|", "2|name 2|note 2|3"}));
  EXPECT_TRUE(report_.Errors.empty());
}

TEST_F(DataConverterTest, AReadFailureEndsTheTableButNotTheRun) {
  TFakeParadoxTable source = People(4);
  // The fake raises on the move away from row 2, after rows 1 and 2 have been copied, so two rows
  // are expected in the destination. The "Completed" line follows the failure line all the same.
  source.FailNextAt = 2;
  TemplateMaker::Create(UsersTemplates(), "People");
  TemplateMaker::Create(UsersTemplates(), "Second");
  paradox_.AddTable(paths_.UsersDir, "People", source);
  paradox_.AddTable(paths_.UsersDir, "Second", People(1));
  Run();
  const std::vector<std::string> expected = {
      "======== Starting Users Directory ========",
      "",
      "People  Started...",
      "People Failed with error = read failure at row 2",
      "Completed People",
      "",
      "Second  Started...",
      "Completed Second",
      "",
  };
  // Only the first nine lines matter here, up to the end of the second table; the Data pass and
  // the swap come after them.
  EXPECT_EQ(std::vector<std::string>(report_.Lines.begin(), report_.Lines.begin() + 9), expected);
  EXPECT_EQ(RowsOf(dir_ / "Users", "People").size(), 2u);
  EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
}

TEST_F(DataConverterTest, WhatTheSourceCouldNotGiveIsLoggedPerTable) {
  // A count of 0 writes no line, 1 takes the singular wording and larger counts the plural. The
  // notes stand between the "Started" and "Completed" lines of their table.
  struct Case {
    const char* table;
    int32_t beyondEnd;
    int64_t replaced;
    std::vector<std::string> lines;
  } cases[] = {
      {"Whole", 0, 0, {"Whole  Started...", "Completed Whole", ""}},
      {"One",
       1,
       1,
       {"One  Started...", "One  1 record beyond the end of the file could not be read !",
        "One  1 character not in the code page of the new table was replaced by ? !", "Completed One", ""}},
      {"Many",
       1234,
       0,
       {"Many  Started...", "Many  1234 records beyond the end of the file could not be read !",
        "Completed Many", ""}},
      {"Text",
       0,
       70000,
       {"Text  Started...",
        "Text  70000 characters not in the code page of the new table were replaced by ? !", "Completed Text",
        ""}},
  };
  for (const Case& c : cases) {
    // "Many" goes through the Data pass and the others through the Users pass, so both passes are
    // seen to write these notes.
    const bool data = c.table[0] == 'M';
    TemplateMaker::Create(data ? DataTemplates() : UsersTemplates(), c.table);
    TFakeParadoxTable source = People(3);
    source.BeyondEnd = c.beyondEnd;
    source.Replaced = c.replaced;
    paradox_.AddTable(data ? paths_.UsersDataDir : paths_.UsersDir, c.table, source);
  }
  Run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Looking up the "Started" line makes the check independent of the order in which the tables
    // run; the lines after it must then match one by one.
    auto first = std::find(report_.Lines.begin(), report_.Lines.end(), std::string(c.table) + "  Started...");
    ASSERT_LE(first + static_cast<long>(c.lines.size()), report_.Lines.end());
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(c.lines.size())), c.lines);
  }
  // The counts only add log lines: all three rows that the source does give are copied.
  EXPECT_EQ(RowsOf(dir_ / "Users/Data", "Many").size(), 3u);
  // The templates are of locale 0, whose text is in the ANSI code page.
  EXPECT_EQ(paradox_.TextCodePage, 1252);
  EXPECT_EQ(report_.Information, std::vector<std::string>{"Convert completed !"});
}

TEST_F(DataConverterTest, AMissingTemplateFolderEndsTheRunBeforeAnySwap) {
  // Without the Users templates nothing is converted. Without the Data templates the Users pass
  // has already run, so its table exists in NewUsers although the run ends with an error.
  struct Case {
    const char* folder;
    bool usersConverted;
  } cases[] = {{"Users", false}, {"Data", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    paths_ = datadirconvert::MakeConvertPaths(dir.Path());
    report_.Reset();
    SetUp();
    TemplateMaker::Create(UsersTemplates(), "People");
    paradox_.AddTable(paths_.UsersDir, "People", People(1));
    ASSERT_EQ(std::system(("rm -r '" + paths_.NewSamplesDir + "/" + c.folder + "'").c_str()), 0);
    Run();
    ASSERT_EQ(report_.Errors.size(), 1u);
    EXPECT_EQ(report_.Errors[0],
              "The template folder '" + paths_.NewSamplesDir + "/" + c.folder + "' does not exist");
    EXPECT_TRUE(report_.Information.empty());
    // Both New folders still under their own names, and no "Renaming Folders" line, show that the
    // swap was never begun.
    EXPECT_TRUE(DirectoryExists(paths_.NewUsersDir));
    EXPECT_TRUE(DirectoryExists(paths_.NewSamplesDir));
    EXPECT_EQ(DiskFileExists(paths_.NewUsersDir + "/People.dat"), c.usersConverted);
    EXPECT_EQ(std::count(report_.Lines.begin(), report_.Lines.end(), "Renaming Folders"), 0);
  }
}

TEST_F(DataConverterTest, AFailedSwapIsReportedInsteadOfCompletion) {
  TemplateMaker::Create(UsersTemplates(), "People");
  // Blocks the rename of Users to OldUsers. By then NewSamples has already become Samples, as
  // there was no Samples folder to put aside, so the checks below also cover the undoing of that
  // rename.
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "OldUsers"));
  Run();
  ASSERT_EQ(report_.Errors.size(), 1u);
  EXPECT_EQ(
      report_.Errors[0].rfind("Error : " + paths_.UsersDir + " Rename To " + dir_ / "OldUsers" + "  = ", 0),
      0u);
  // The same text goes to the log, as its last line, and to the error box.
  EXPECT_EQ(report_.Lines.back(), report_.Errors[0]);
  EXPECT_TRUE(report_.Information.empty());
  EXPECT_TRUE(DirectoryExists(paths_.NewSamplesDir));
  // The converted tables stay in NewUsers after the failed swap.
  EXPECT_TRUE(DiskFileExists(paths_.NewUsersDir + "/People.dat"));
  EXPECT_FALSE(DirectoryExists(dir_ / "Samples"));
}

TEST_F(DataConverterTest, TerminatingStopsQuietlyAndSwapsNothing) {
  struct Case {
    const char* stopAt;  // the line at which the window is closed
    std::vector<std::string> lines;
    bool dataConverted;
  } cases[] = {
      // In the Users pass the loop goes on silently; the Data pass ends at its first table.
      {"U1  Started...", {"======== Starting Users Directory ========", "", "U1  Started..."}, false},
      // After the last table the two lines before the swap are still written, and nothing is renamed.
      {"Completed D1",
       {"======== Starting Users Directory ========", "", "U1  Started...", "Completed U1", "",
        "U2  Started...", "Completed U2", "", "======== Starting Data Directory ========", "",
        "D1  Started...", "Completed D1", "Renaming Folders", ""},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopAt);
    TempDir dir;
    paths_ = datadirconvert::MakeConvertPaths(dir.Path());
    SetUp();
    // Has to come before the hook is set, because it clears OnLog; it also takes back the Stop
    // left by the case before.
    report_.Reset();
    for (const char* name : {"U1", "U2"}) {
      TemplateMaker::Create(UsersTemplates(), name);
      paradox_.AddTable(paths_.UsersDir, name, People(2));
    }
    TemplateMaker::Create(DataTemplates(), "D1");
    paradox_.AddTable(paths_.UsersDataDir, "D1", People(2));
    // The report stores a line before it calls the hook, so the line that triggers the stop is
    // still part of the expected log. The blank line that usually follows "Completed D1" is
    // already dropped.
    report_.OnLog = [this, stopAt = std::string(c.stopAt)](const std::string& line) {
      if (line == stopAt) report_.Stop = true;
    };
    Run();
    EXPECT_EQ(report_.Lines, c.lines);
    EXPECT_TRUE(report_.Information.empty());
    EXPECT_TRUE(report_.Errors.empty());
    EXPECT_EQ(DiskFileExists(paths_.NewUsersDataDir + "/D1.dat"), c.dataConverted);
    EXPECT_TRUE(DirectoryExists(paths_.NewSamplesDir));
    EXPECT_TRUE(DirectoryExists(paths_.NewUsersDir));
  }
}

TEST_F(DataConverterTest, YesToAllDeletesNothingOnceTerminating) {
  for (const char* name : {"U1", "U2"}) {
    TemplateMaker::Create(UsersTemplates(), name);
    ExistingDestination(paths_.NewUsersDir, name);
    paradox_.AddTable(paths_.UsersDir, name, People(2));
  }
  // One answer covers both tables: it is given for U1 and would also replace U2 if the run went
  // on.
  report_.Answers = {TReplaceAnswer::YesToAll};
  report_.OnLog = [this](const std::string& line) {
    if (line == "Completed U1") report_.Stop = true;
  };
  Run();
  // Read from NewUsers because a terminated run swaps nothing. U1 was replaced before the stop and
  // holds the two source rows, while U2 must still have its old row.
  EXPECT_EQ(RowsOf(paths_.NewUsersDir, "U1").size(), 2u);
  EXPECT_EQ(RowsOf(paths_.NewUsersDir, "U2"), std::vector<std::string>{"99|kept||"});
}

}  // namespace
}  // namespace vaskor::test
