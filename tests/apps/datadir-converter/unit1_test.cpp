// The converter's window under the offscreen platform: its controls, the Start button's rule, the
// checks and preparations of Start, one run at a time, and closing during a run.
#include "apps/datadir-converter/unit1.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/apps/datadir-converter/converter_fixture.h"

namespace vaskor::test {
namespace {

using datadirconvert::TForm1;

// Answers the window's dialogs in code and records what they were asked.
class TScriptedDialogs : public datadirconvert::TDialogs {
 public:
  // The log lives outside the dialogs because the form takes ownership of the TScriptedDialogs
  // object. The test fills in answers and reads the records through its own TLog, which must
  // outlive the form.
  struct TLog {
    std::vector<std::string> Warnings, Questions, Information, Messages;
    std::deque<TReplaceAnswer> Answers;
    std::function<void()> OnQuestion;
  };
  explicit TScriptedDialogs(TLog& log) : log_(log) {}

  void Warning(QWidget*, const QString& text) override { log_.Warnings.push_back(text.toStdString()); }
  // Takes the answers in the order of the questions. Once they run out it returns Closed, so an
  // unexpected question cannot block the test.
  TReplaceAnswer AskReplace(QWidget*, const QString& text) override {
    log_.Questions.push_back(text.toStdString());
    // This runs before the answer is taken, so a test can act on the form while the question is
    // still open.
    if (log_.OnQuestion) log_.OnQuestion();
    if (log_.Answers.empty()) return TReplaceAnswer::Closed;
    const TReplaceAnswer answer = log_.Answers.front();
    log_.Answers.pop_front();
    return answer;
  }
  void Information(QWidget*, const QString& text) override { log_.Information.push_back(text.toStdString()); }
  void Message(QWidget*, const QString& text) override { log_.Messages.push_back(text.toStdString()); }
  QString SelectDirectory(QWidget*, const QString&, const QString&) override { return {}; }

 private:
  TLog& log_;
};

// Hands the run the test's Paradox side; the first row's move waits until the gate opens, when closed.
class TGatedSource : public datadirconvert::TSourceTable {
 public:
  TGatedSource(TFakeParadox& source, TGatedSource* gate) : source_(source), gate_(gate) {}

  void AddPassword(const std::string& password) override { source_.AddPassword(password); }
  void SetDatabaseName(const std::string& folder) override { source_.SetDatabaseName(folder); }
  void SetTableName(const std::string& name) override { source_.SetTableName(name); }
  void Open() override { source_.Open(); }
  void Close() override { source_.Close(); }
  void First() override { source_.First(); }
  void Next() override {
    // The wait comes before the move, so a closed gate holds the worker at its first Next, with
    // the run begun but not finished.
    if (gate_ != nullptr) gate_->Pass();
    source_.Next();
  }
  bool Eof() override { return source_.Eof(); }
  int32_t RecordCount() override { return source_.RecordCount(); }
  int32_t RecordsBeyondEnd() override { return source_.RecordsBeyondEnd(); }
  int32_t RecNo() override { return source_.RecNo(); }
  int32_t FieldCount() override { return source_.FieldCount(); }
  std::string FieldName(int32_t index) override { return source_.FieldName(index); }
  void SetTextCodePage(uint16_t codePage) override { source_.SetTextCodePage(codePage); }
  int64_t ReplacedCharacters() override { return source_.ReplacedCharacters(); }
  TVariant FieldValue(int32_t index) override { return source_.FieldValue(index); }

  // The gate: closed until Open, waited at by the worker.
  void Close(bool closed) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = closed;
    reached_ = false;
    changed_.notify_all();
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a worker that arrived before this call. After 20 seconds without an
    // arrival the result is false, so a stuck run fails the test and does not hang it.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reached_; });
  }
  void OpenGate() { Close(false); }

 private:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The arrival is announced before the wait; otherwise WaitReached would never see a worker
    // that is held. The wait gives up the mutex, which lets Close change closed_ meanwhile.
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
  }

  TFakeParadox& source_;
  TGatedSource* gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Open from the start, so tests that never touch the gate run without stopping.
  bool closed_ = false;
  bool reached_ = false;
};

class Form1Test : public ComponentTest {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps referring to argc and argv for as long as it lives, so they are static
    // and not locals that end with this function. Qt allows one application object at a time, and
    // widgets need it, so the whole suite shares one.
    static int argc = 1;
    static char name[] = "unit1_test";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete application_;
    application_ = nullptr;
  }

  void SetUp() override {
    ComponentTest::SetUp();
    form_ = std::make_unique<TForm1>(
        [this] {
          // The form calls this factory when it starts a run, so runs_ counts the runs that really
          // began.
          ++runs_;
          return std::make_unique<TGatedSource>(paradox_, &gate_);
        },
        std::make_unique<TScriptedDialogs>(dialogs_));
  }
  void TearDown() override {
    // A test that failed early may leave the worker held at the gate. It has to be let go before
    // the form is destroyed, or the run could not end.
    gate_.OpenGate();
    form_.reset();
    ComponentTest::TearDown();
  }

  // A data directory with Users/SysParms.db, one Users template with its Paradox source of `rows` rows.
  void MakeDataDir(int32_t rows) {
    ASSERT_TRUE(CreateDirectoryPath(dir_ / "Users/Data"));
    ASSERT_TRUE(CreateDirectoryPath(dir_ / "NewSamples/Users"));
    ASSERT_TRUE(CreateDirectoryPath(dir_ / "NewSamples/Data"));
    // An empty file is enough, because Start only looks for its presence. It has no template, so
    // the run makes no table from it.
    ASSERT_TRUE(WriteWholeFile(dir_ / "Users/SysParms.db", ""));
    TemplateMaker::Create(dir_ / "NewSamples/Users", "People");
    TFakeParadoxTable people{{"ID", "Name", "Notes", "Amount"}, {}, 0};
    for (int32_t n = 1; n <= rows; ++n)
      people.Rows.push_back({TVariant(n), TVariant("p"), TVariant(), TVariant()});
    paradox_.AddTable(dir_ / "Users", "People", people);
  }

  // Serves events until the running run ends; false when it did not end in time.
  bool WaitForRunEnd() {
    // For a run that has already ended, RunFinished would not come again and the loop would sit
    // until the timeout.
    if (!form_->Running()) return true;
    QEventLoop loop;
    QObject::connect(form_.get(), &TForm1::RunFinished, &loop, &QEventLoop::quit);
    // The loop is the timer's context object, so a timer still pending when the loop goes out of
    // scope does nothing. The return value then looks at the form's state, not at which of the two
    // ended the loop.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return !form_->Running();
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    // Splitting an empty text gives one empty line, not an empty list.
    for (const QString& line : form_->LogMemo->toPlainText().split('\n')) lines.push_back(line.toStdString());
    return lines;
  }

  static inline QApplication* application_ = nullptr;
  TempDir dir_;
  TFakeParadox paradox_;
  TGatedSource gate_{paradox_, nullptr};
  TScriptedDialogs::TLog dialogs_;
  int runs_ = 0;
  // Declared last and so destroyed first: its factory and dialogs refer to the members above.
  std::unique_ptr<TForm1> form_;
};

TEST_F(Form1Test, OpensWithItsCaptionControlsAndTexts) {
  EXPECT_EQ(form_->windowTitle().toStdString(), "Vandrel To VASKOR Auto Converter");
  EXPECT_EQ(form_->size(), QSize(745, 645));
  EXPECT_EQ(form_->Label2->text().toStdString(), "Select VDLData Directory");
  EXPECT_EQ(form_->VDLDataDirEdit->text().toStdString(), "C:\\Vandrel\\VDLData");
  EXPECT_EQ(form_->ConvertVDLDataDirBtn->text().toStdString(), "Start Converting Data Set");
  EXPECT_FALSE(form_->ConvertVDLDataDirBtn->isEnabled());
  EXPECT_EQ(form_->Button4->text().toStdString(), "Exit");
  EXPECT_EQ(form_->LogMemo->size(), QSize(727, 503));
  EXPECT_TRUE(form_->LogMemo->toPlainText().isEmpty());
}

TEST_F(Form1Test, StartIsEnabledExactlyWhereSysParmsIs) {
  // The upper-case folder and the mixed-case file name show that the search for SysParms ignores
  // case.
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "with/USERS"));
  ASSERT_TRUE(WriteWholeFile(dir_ / "with/USERS/sysparms.DB", ""));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "without/Users"));
  struct Case {
    std::string text;
    bool enabled;
  } cases[] = {
      {dir_ / "with", true},     {dir_ / "with/", true}, {dir_ / "with\\", true},
      {dir_ / "without", false}, {dir_.Path(), false},   {"", false},
  };
  for (const Case& c : cases) {
    // Setting the text is all it takes to update the button. A trailing slash or backslash is
    // accepted, while an existing folder without the file leaves the button disabled.
    form_->VDLDataDirEdit->setText(QString::fromStdString(c.text));
    EXPECT_EQ(form_->ConvertVDLDataDirBtn->isEnabled(), c.enabled) << c.text;
  }
}

TEST_F(Form1Test, TheStatusNamesWhatTheFolderLacksOfADataDirectory) {
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "paradox/Users"));
  ASSERT_TRUE(WriteWholeFile(dir_ / "paradox/Users/SysParms.db", ""));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "half/Users"));
  ASSERT_TRUE(WriteWholeFile(dir_ / "half/Users/SysParms.db", ""));
  // Written in lower case on purpose of the check: the folder must still count as
  // NewSamples/Users, so that "half" lacks only NewSamples/Data.
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "half/newsamples/users"));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "templates/NewSamples/Users"));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "templates/NewSamples/Data"));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "full/Users"));
  ASSERT_TRUE(WriteWholeFile(dir_ / "full/Users/SysParms.db", ""));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "full/NewSamples/Users"));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "full/NewSamples/Data"));
  // The button and the status follow different rules. SysParms alone enables the button, so
  // "paradox" can be started although both template folders are reported missing.
  struct Case {
    std::string folder;
    bool enabled;
    std::string status;
  } cases[] = {
      {"nothing", false, "Missing: Users/SysParms.db, NewSamples/Users, NewSamples/Data"},
      {"templates", false, "Missing: Users/SysParms.db"},
      {"paradox", true, "Missing: NewSamples/Users, NewSamples/Data"},
      {"half", true, "Missing: NewSamples/Data"},
      {"full", true, ""},
  };
  for (const Case& c : cases) {
    form_->VDLDataDirEdit->setText(QString::fromStdString(dir_ / c.folder));
    EXPECT_EQ(form_->ConvertVDLDataDirBtn->isEnabled(), c.enabled) << c.folder;
    EXPECT_EQ(form_->VDLDataDirStatus->text().toStdString(), c.status) << c.folder;
  }
}

TEST_F(Form1Test, StartWithoutSysParmsWarnsAndDoesNothing) {
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "Users"));
  form_->VDLDataDirEdit->setText(QString::fromStdString(dir_.Path()));
  // The button is disabled here, so the handler is called directly to reach its own check. That
  // check has to come before any preparation: no source is made and no NewUsers folder appears.
  form_->ConvertVDLDataDirBtnClick();
  EXPECT_EQ(dialogs_.Warnings,
            std::vector<std::string>{"SysParms Not Found At Location\r\n"
                                     "Please check that you have the correct VDLData Directory\r\n"
                                     "And try again !"});
  EXPECT_FALSE(form_->Running());
  EXPECT_EQ(runs_, 0);
  EXPECT_FALSE(DirectoryExists(dir_ / "NewUsers"));
}

TEST_F(Form1Test, StartPreparesTheFoldersDeletesLockFilesAndRuns) {
  MakeDataDir(3);
  const std::vector<std::string> folders = {"", "Users/", "Users/Data/"};
  for (const std::string& folder : folders) {
    // The division binds tighter than the plus, so the file name is appended to a finished path.
    // That is why the folder names in the list end with a slash.
    ASSERT_TRUE(WriteWholeFile(dir_ / folder + "PARADOX.LCK", "l"));
    ASSERT_TRUE(WriteWholeFile(dir_ / folder + "PDOXUSRS.LCK", "l"));
  }
  // The slash at the end must be dropped before the other paths are built, which the check of
  // Paths().DataDir shows.
  form_->VDLDataDirEdit->setText(QString::fromStdString(dir_.Path() + "/"));
  form_->ConvertVDLDataDirBtnClick();
  EXPECT_EQ(form_->Paths().DataDir, dir_.Path());
  // The handler returns while the run is still going, so events have to be served until it ends
  // before any result is checked.
  ASSERT_TRUE(form_->Running());
  ASSERT_TRUE(WaitForRunEnd());

  EXPECT_EQ(runs_, 1);
  // The lock files of the data directory and of Users went, those of Users/Data (now OldUsers/Data) stay.
  EXPECT_FALSE(DiskFileExists(dir_ / "PARADOX.LCK"));
  EXPECT_FALSE(DiskFileExists(dir_ / "PDOXUSRS.LCK"));
  EXPECT_FALSE(DiskFileExists(dir_ / "OldUsers/PARADOX.LCK"));
  EXPECT_FALSE(DiskFileExists(dir_ / "OldUsers/PDOXUSRS.LCK"));
  EXPECT_TRUE(DiskFileExists(dir_ / "OldUsers/Data/PARADOX.LCK"));
  EXPECT_TRUE(DiskFileExists(dir_ / "OldUsers/Data/PDOXUSRS.LCK"));

  const std::vector<std::string> expected = {
      "======== Starting Users Directory ========",
      "",
      "People  Started...",
      "Completed People",
      "",
      "======== Starting Data Directory ========",
      "",
      "Renaming Folders",
      "",
      "======== Complete ========",
  };
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(dialogs_.Information, std::vector<std::string>{"Convert completed !"});
  EXPECT_EQ(RowsOf(dir_ / "Users", "People").size(), 3u);
  EXPECT_TRUE(DirectoryExists(dir_ / "Users/Data"));
  EXPECT_EQ(form_->PB->value(), 0);
}

TEST_F(Form1Test, ASecondStartDuringARunStartsNothing) {
  MakeDataDir(2);
  // An existing destination brings up the replace dialog; Start is pressed again while it is shown.
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "NewUsers"));
  TemplateMaker::Create(dir_ / "NewUsers", "People");
  // There is a single answer, so a second run asking the same question would get Closed and also
  // show up in Questions.
  dialogs_.Answers = {TReplaceAnswer::Yes};
  dialogs_.OnQuestion = [this] { form_->ConvertVDLDataDirBtnClick(); };
  form_->VDLDataDirEdit->setText(QString::fromStdString(dir_.Path()));
  form_->ConvertVDLDataDirBtnClick();
  // This second press comes right after the start, and OnQuestion makes a third while the dialog
  // is open. Both must be ignored, which leaves runs_ at 1.
  form_->ConvertVDLDataDirBtnClick();
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(dialogs_.Questions,
            std::vector<std::string>{"Users DataSet = People - Table alredy exists, Replace ?"});
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "======== Starting Users Directory ========"), 1);
  EXPECT_EQ(RowsOf(dir_ / "Users", "People").size(), 2u);
}

TEST_F(Form1Test, ClosingDuringARunStopsItAndWaits) {
  MakeDataDir(5);
  gate_.Close(true);
  form_->VDLDataDirEdit->setText(QString::fromStdString(dir_.Path()));
  // The window is shown so that the later check of isVisible proves that it was closed.
  form_->show();
  form_->ConvertVDLDataDirBtnClick();
  // This blocks the test thread without serving events, so the worker has to reach its first Next
  // without needing an answer from the window. No destination exists yet, so no replace question
  // comes up.
  ASSERT_TRUE(gate_.WaitReached());
  // The worker waits in the first row; it goes on only once the window is already closing.
  QMetaObject::invokeMethod(
      form_.get(), [this] { gate_.OpenGate(); }, Qt::QueuedConnection);
  // The queued call that opens the gate runs on this thread, and only when events are served.
  // Closing must therefore keep serving them while it waits for the worker; a plain wait would
  // never end. When the call returns, the run is over.
  form_->Button4Click();
  EXPECT_FALSE(form_->Running());
  EXPECT_TRUE(form_->Terminating());
  EXPECT_FALSE(form_->isVisible());
  // Delivers whatever the worker still had queued for the window, so a late message or log line
  // would be caught by the checks below.
  QCoreApplication::processEvents();
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "======== Complete ========"), 0);
  EXPECT_TRUE(dialogs_.Information.empty());
  EXPECT_TRUE(dialogs_.Messages.empty());
  // Nothing was swapped.
  EXPECT_TRUE(DirectoryExists(dir_ / "NewUsers"));
  EXPECT_TRUE(DirectoryExists(dir_ / "NewSamples"));
  // SysParms.db still being under Users shows that the Paradox folder was not renamed to OldUsers.
  EXPECT_TRUE(DiskFileExists(dir_ / "Users/SysParms.db"));
}

}  // namespace
}  // namespace vaskor::test
