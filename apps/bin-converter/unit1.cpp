// The window of the Bin directory converter.
// Invariant: the client area stays 637 x 104 whatever the font or style.
#include "apps/bin-converter/unit1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <exception>

namespace vaskor::binconvert {

// A plain message carries no icon; only the error box does.
void TMessageBoxes::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), QString::fromStdString(text),
                  QMessageBox::Ok, parent_);
  // exec returns only once the box is closed, and the conversion calls this between its tables, so
  // the next table waits for the click.
  box.exec();
}

void TMessageBoxes::ShowError(const std::string& text) {
  QMessageBox::critical(parent_, QCoreApplication::applicationName(), QString::fromStdString(text));
}

// messages_ can start out as boxes_.get() because the header declares boxes_ first and members are
// initialised in that order.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      boxes_(std::make_unique<TMessageBoxes>(this)),
      messages_(boxes_.get()) {
  setObjectName("Form1");
  setWindowTitle("Vandrel Convert Bin Dir");
  setFont(QFont("Tahoma", 8));
  setFixedSize(637, 104);

  Label1 = new QLabel("Select Bin Directory", this);
  Label1->setObjectName("Label1");
  Label1->setGeometry(16, 12, 300, 16);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(16, 32, 605, 23);
  Button1 = new QPushButton("Convert Bin", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(448, 68, 83, 26);
  Button2 = new QPushButton("Exit", this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(538, 68, 83, 26);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

  // Without a primary screen the window stays where the platform puts it.
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr)
    move(screen->availableGeometry().center() - rect().center());
  // Comes after the controls are built, because it writes into Edit1.
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::SetMessages(TFormMessages* messages) {
  // boxes_ lives as long as the window, so messages_ is never null and Button1Click can use it
  // without a test.
  messages_ = messages != nullptr ? messages : boxes_.get();
}

void TForm1::FormCreate() {
  // applicationDirPath ends without a separator, so one is added: on Windows "C:/Vandrel/Bin" is
  // shown as "C:\Vandrel\Bin\".
  Edit1->setText(QDir::toNativeSeparators(QCoreApplication::applicationDirPath()) + QDir::separator());
}

void TForm1::Button1Click() {
  // Qt must not see an exception pass through a slot: the application's error box is shown here.
  try {
    // Runs on the window's own thread, so the slot returns only after the last message has been
    // answered.
    ConvertBinDir(Edit1->text().toStdString(), *messages_);
  } catch (const std::exception& error) {
    messages_->ShowError(error.what());
  }
}

void TForm1::Button2Click() {
  // Ends the event loop that main entered through exec.
  QCoreApplication::quit();
}

}  // namespace vaskor::binconvert
