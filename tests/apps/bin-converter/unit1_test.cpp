// Tests of the converter's window: its captions and fixed size, the default folder, the conversion run
// by "Convert Bin" with the boxes answered in code or on the screen, and "Exit" ending the program.
#include "apps/bin-converter/unit1.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/components/vaskortable.h"
#include "platform/paradox/paradoxreader.h"
#include "tests/support/paradox/paradoxfixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::binconvert {
namespace {

QApplication& Application() {
  static int argc = 1;
  static char name[] = "VaskorBinConvertTest";
  static char* argv[] = {name, nullptr};
  static QApplication application(argc, argv);
  return application;
}

// The boxes a test answers: what was shown, in order, errors marked.
class TScriptedBoxes : public TFormMessages {
 public:
  void ShowMessage(const std::string& text) override { Shown.push_back(text); }
  void ShowError(const std::string& text) override { Shown.push_back("error: " + text); }
  std::vector<std::string> Shown;
};

class Form1Test : public ::testing::Test {
 protected:
  void SetUp() override { Application(); }
};

TEST_F(Form1Test, ShowsItsCaptionsAtAFixedSize) {
  TForm1 form;
  EXPECT_EQ(form.windowTitle(), "Vandrel Convert Bin Dir");
  EXPECT_EQ(form.Label1->text(), "Select Bin Directory");
  EXPECT_EQ(form.Button1->text(), "Convert Bin");
  EXPECT_EQ(form.Button2->text(), "Exit");
  EXPECT_EQ(form.size(), QSize(637, 104));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the window cannot be resized";
  EXPECT_EQ(form.font().pointSize(), 8);
  EXPECT_EQ(form.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
  for (const QWidget* control : {static_cast<QWidget*>(form.Label1), static_cast<QWidget*>(form.Edit1),
                                 static_cast<QWidget*>(form.Button1), static_cast<QWidget*>(form.Button2)})
    EXPECT_TRUE(form.rect().contains(control->geometry())) << control->objectName().toStdString();
}

TEST_F(Form1Test, StartsWithTheProgramFolderAndItsSeparator) {
  TForm1 form;
  const QString folder = form.Edit1->text();
  EXPECT_TRUE(folder.endsWith('/'));
  EXPECT_EQ(std::filesystem::path(folder.toStdString()),
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdString() + "/"));
}

TEST_F(Form1Test, ConvertBinShowsDoneOrTheErrorThatEndedTheConversion) {
  test::TempDir folder;
  TForm1 form;
  TScriptedBoxes boxes;
  form.SetMessages(&boxes);
  form.Edit1->setText(QString::fromStdString(folder.Path()));

  form.Button1->click();
  EXPECT_EQ(boxes.Shown, std::vector<std::string>{"Convert Done."})
      << "an empty folder has nothing to convert";

  boxes.Shown.clear();
  test::WriteParadoxTable(folder.Path(), "Vorla2.db", {{"BinDir", TParadoxFieldType::Alpha, 60}},
                          {{"C:\\Bin\\"}, {"D:"}});
  form.Button1->click();
  EXPECT_EQ(boxes.Shown, std::vector<std::string>{"Convert Done."});
  TVASKORTable vorla2(nullptr);
  vorla2.SetDatabaseName(folder.Path());
  vorla2.SetTableName("vorla2");
  vorla2.Open();
  EXPECT_EQ(vorla2.RecordCount(), 2);
  vorla2.Close();

  // A folder where the next engine table should be makes its creation fail: the error box, no "done".
  boxes.Shown.clear();
  ASSERT_TRUE(test::WriteWholeFile(folder / "NetVorlaW.db", "not a table"));
  std::filesystem::create_directory(folder / "NetVorlaW.dat");
  form.Button1->click();
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].rfind("error: ", 0), 0u) << boxes.Shown[0];
}

TEST_F(Form1Test, ConvertBinAnswersWithMessageBoxesOnTheScreen) {
  test::TempDir folder;
  TForm1 form;
  form.Edit1->setText(QString::fromStdString(folder.Path()));
  form.show();

  // Every box that comes up is read and closed with its OK button.
  struct Box {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
  };
  std::vector<Box> boxes;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box != nullptr) {
      boxes.push_back({box->windowTitle(), box->text(), box->icon()});
      box->button(QMessageBox::Ok)->click();
    }
  });
  closer.start(0);
  form.Button1->click();
  // The conversion ends at a table that cannot be made: the error box alone.
  ASSERT_TRUE(test::WriteWholeFile(folder / "Vorla2.db", "not a table"));
  std::filesystem::create_directory(folder / "vorla2.dat");
  form.Button1->click();
  closer.stop();

  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Convert Done.");
  EXPECT_EQ(boxes[0].caption, QCoreApplication::applicationName());
  EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
  EXPECT_TRUE(boxes[1].text.contains("vorla2.dat")) << boxes[1].text.toStdString();
  EXPECT_EQ(boxes[1].caption, QCoreApplication::applicationName());
  EXPECT_EQ(boxes[1].icon, QMessageBox::Critical);
}

TEST_F(Form1Test, ExitEndsTheMessageLoop) {
  TForm1 form;
  form.show();
  QTimer::singleShot(0, form.Button2, &QPushButton::click);
  // Should Exit do nothing, the loop still ends, with another code.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
}  // namespace vaskor::binconvert
