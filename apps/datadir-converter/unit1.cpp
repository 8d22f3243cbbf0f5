// The main window (see unit1.h).
// Invariant: the worker reaches the widgets only through calls queued to the GUI thread; the only ones it
// waits for are its dialogs, which the GUI thread serves even while the window waits for the worker.
#include "apps/datadir-converter/unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>
#include <exception>

#include "apps/datadir-converter/dataconverter.h"
#include "apps/datadir-converter/sourcetable.h"

namespace vaskor::datadirconvert {

namespace {

constexpr char kDirectoryCaption[] = "Select VDLData Directory";

// The length is passed along, so a zero byte inside the text does not cut it short. The bytes are
// read in the local 8-bit encoding.
QString FromStd(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// ---- Dialogs

void TMessageBoxDialogs::Warning(QWidget* parent, const QString& text) {
  QMessageBox::warning(parent, "Warning", text, QMessageBox::Ok);
}

TReplaceAnswer TMessageBoxDialogs::AskReplace(QWidget* parent, const QString& text) {
  switch (QMessageBox::warning(
      parent, "Warning", text,
      QMessageBox::Yes | QMessageBox::No | QMessageBox::NoToAll | QMessageBox::YesToAll)) {
    case QMessageBox::Yes:
      return TReplaceAnswer::Yes;
    case QMessageBox::No:
      return TReplaceAnswer::No;
    case QMessageBox::NoToAll:
      return TReplaceAnswer::NoToAll;
    case QMessageBox::YesToAll:
      return TReplaceAnswer::YesToAll;
    default:
      // Any result other than the four buttons counts as Closed, the same answer a run gets when
      // the window is already going down.
      return TReplaceAnswer::Closed;
  }
}

void TMessageBoxDialogs::Information(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, "Information", text, QMessageBox::Ok);
}

void TMessageBoxDialogs::Message(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, QGuiApplication::applicationName(), text, QMessageBox::Ok);
}

QString TMessageBoxDialogs::SelectDirectory(QWidget* parent, const QString& caption, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, caption, start);
}

// ---- What the worker reports, carried to the GUI thread

class TForm1::TFormReport : public TConvertReport {
 public:
  explicit TFormReport(TForm1& form) : form_(form) {}

  void ClearLog() override {
    // The lambda captures the window's address, not this report, so a queued call does not depend
    // on the report when it runs.
    Post([form = &form_] { form->LogMemo->clear(); });
  }
  void Log(const std::string& line) override {
    // The text is converted on the worker thread and moves into the lambda as its own copy,
    // because `line` may be gone by the time the GUI thread appends it.
    Post([form = &form_, text = FromStd(line)] { form->LogMemo->appendPlainText(text); });
  }
  void ProgressStart() override {
    Post([form = &form_] {
      form->PB->setMaximum(100);
      form->PB->setValue(0);
    });
  }
  void ProgressStep() override {
    // The old value is read inside the queued call, so steps that pile up still add one each. At
    // 99 a step gives 100; at 100 it gives min(101, 100) and the bar stays full.
    Post([form = &form_] { form->PB->setValue(std::min(form->PB->value() + 1, form->PB->maximum())); });
  }
  void ProgressClear() override {
    Post([form = &form_] { form->PB->setValue(0); });
  }

  TReplaceAnswer AskReplace(const std::string& text) override {
    // This is the answer when the question is never shown because the window is closing.
    TReplaceAnswer answer = TReplaceAnswer::Closed;
    Wait([&] {
      // The flag is tested on the GUI thread just before the dialog would open, so a question
      // queued before the close but served during FormHide's wait opens nothing. Capturing locals
      // by reference works because Wait returns only after the lambda has run.
      if (!form_.terminating_) answer = form_.dialogs_->AskReplace(&form_, FromStd(text));
    });
    return answer;
  }
  void ShowInformation(const std::string& text) override {
    Wait([&] {
      if (!form_.terminating_) form_.dialogs_->Information(&form_, FromStd(text));
    });
  }
  void ShowError(const std::string& text) override {
    Wait([&] {
      if (!form_.terminating_) form_.dialogs_->Message(&form_, FromStd(text));
    });
  }

  // Read straight from the worker thread without a queued call, which is why the flag is atomic.
  bool Terminating() override { return form_.terminating_; }

 private:
  template <typename Call>
  void Post(Call call) {
    // Returns at once. Calls queued to the same window run in the order they were posted, so log
    // lines keep their order and FinishRun, queued last by the worker, comes after them.
    QMetaObject::invokeMethod(&form_, std::move(call), Qt::QueuedConnection);
  }
  // The window serves its events until the worker is joined, so this call cannot wait forever.
  template <typename Call>
  void Wait(Call call) {
    // The caller sleeps until the GUI thread has run the call. Only the worker may use it: called
    // on the GUI thread, it would wait for itself.
    QMetaObject::invokeMethod(&form_, std::move(call), Qt::BlockingQueuedConnection);
  }

  TForm1& form_;
};

// ---- The window

TForm1::TForm1(TSourceFactory sources, std::unique_ptr<TDialogs> dialogs, QWidget* parent)
    : QWidget(parent),
      sources_(std::move(sources)),
      dialogs_(dialogs ? std::move(dialogs) : std::make_unique<TMessageBoxDialogs>()) {
  setWindowTitle("Vandrel To VASKOR Auto Converter");
  setFont(QFont("Tahoma", 8));
  // The children are placed at absolute positions with no layout, so the window must keep the size
  // those numbers were written for.
  setFixedSize(745, 645);

  Label2 = new QLabel("Select VDLData Directory", this);
  Label2->setFont(QFont("Tahoma", 12));
  Label2->setGeometry(9, 8, 727, 22);

  VDLDataDirStatus = new QLabel(this);
  VDLDataDirStatus->setGeometry(250, 8, 486, 22);
  VDLDataDirStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  VDLDataDirEdit = new QLineEdit(this);
  VDLDataDirEdit->setGeometry(9, 34, 702, 22);
  VDLDataDirBrowse = new QToolButton(this);
  VDLDataDirBrowse->setText("...");
  VDLDataDirBrowse->setToolTip(kDirectoryCaption);
  VDLDataDirBrowse->setGeometry(713, 34, 23, 22);

  ConvertVDLDataDirBtn = new QPushButton("Start Converting Data Set", this);
  ConvertVDLDataDirBtn->setGeometry(9, 62, 727, 25);
  ConvertVDLDataDirBtn->setEnabled(false);

  PB = new QProgressBar(this);
  PB->setGeometry(9, 92, 727, 17);
  PB->setRange(0, 100);
  PB->setValue(0);
  PB->setTextVisible(false);

  LogMemo = new QPlainTextEdit(this);
  LogMemo->setGeometry(9, 113, 727, 503);
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  LogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);

  Button4 = new QPushButton("Exit", this);
  Button4->setGeometry(9, 617, 727, 25);

  // Connected before FormCreate fills the edit, so the initial folder goes through the same check
  // as a typed one.
  connect(VDLDataDirEdit, &QLineEdit::textChanged, this, [this] { VDLDataDirEditChange(); });
  connect(VDLDataDirBrowse, &QToolButton::clicked, this, [this] { BrowseClick(); });
  connect(ConvertVDLDataDirBtn, &QPushButton::clicked, this, [this] { ConvertVDLDataDirBtnClick(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });

  // Subtracting the window's own centre turns the screen's centre into a top-left corner. On a
  // free area of 1920 x 1040 at the origin that is (959 - 372, 519 - 322) = (587, 197). Without a
  // screen the position is left alone.
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr)
    move(screen->availableGeometry().center() - rect().center());
  FormCreate();
}

TForm1::~TForm1() {
  // Covers a window destroyed without a close event: destroying a std::thread that is still
  // joinable would end the process.
  FormHide();
}

void TForm1::FormCreate() {
  VDLDataDirEdit->setText("C:\\Vandrel\\VDLData");
  // textChanged is emitted only when the text differs, so this call makes sure the button and
  // status are set even if the edit already held the default folder.
  VDLDataDirEditChange();
  LogMemo->clear();
}

void TForm1::VDLDataDirEditChange() {
  const std::string text = VDLDataDirEdit->text().toStdString();
  // The button follows SysParmsExists alone; the list of missing parts below only informs and does
  // not hold Start back.
  ConvertVDLDataDirBtn->setEnabled(SysParmsExists(text));
  QStringList missing;
  for (const std::string& part : MissingDataDirParts(text)) missing << QString::fromStdString(part);
  VDLDataDirStatus->setText(missing.isEmpty() ? QString() : "Missing: " + missing.join(", "));
}

void TForm1::BrowseClick() {
  const QString folder = dialogs_->SelectDirectory(this, kDirectoryCaption, VDLDataDirEdit->text());
  // An empty result means the picker was cancelled and the old folder stays. Otherwise setText
  // triggers the folder check through textChanged.
  if (!folder.isEmpty()) VDLDataDirEdit->setText(folder);
}

void TForm1::ConvertVDLDataDirBtnClick() {
  const std::string text = VDLDataDirEdit->text().toStdString();
  // Checked again although the button was enabled by the same test, because the folder on disk can
  // change after the last edit.
  if (!SysParmsExists(text)) {
    dialogs_->Warning(this,
                      "SysParms Not Found At Location\r\n"
                      "Please check that you have the correct VDLData Directory\r\n"
                      "And try again !");
    return;
  }
  // One run at a time; the button stays enabled, a second press while a run lives does nothing.
  if (running_) return;
  // Reached only when no run is alive, so the paths do not change under a converter built from
  // them.
  paths_ = MakeConvertPaths(text);
  CreateDestinationFolders(paths_);
  try {
    // A failure here ends the start before a thread exists, so there is nothing to join; the
    // destination folders already created stay.
    DeleteLockFiles(paths_);
  } catch (const std::exception&) {
    dialogs_->Message(this, "LockFiles Error");
    return;
  }
  StartRun();
}

void TForm1::StartRun() {
  // FormHide leaves the flag set even when no run was alive, so each run has to clear it or it
  // would begin as already cancelled.
  terminating_ = false;
  report_ = std::make_unique<TFormReport>(*this);
  source_ = sources_();
  // The converter is given the source and the report by reference, so both are made first and must
  // outlive it.
  converter_ = std::make_unique<TDataConverter>(paths_, *source_, *report_);
  running_ = true;
  DataConvertThread = std::thread([this] {
    converter_->DataConvertThreadExecute();
    // The worker's last act is to ask the GUI thread to finish the run, since a thread cannot join
    // itself.
    QMetaObject::invokeMethod(
        this, [this] { FinishRun(); }, Qt::QueuedConnection);
  });
}

void TForm1::FinishRun() {
  // The worker has already queued this call, so the join waits only for the thread function to
  // return.
  if (DataConvertThread.joinable()) DataConvertThread.join();
  // The converter goes first because it was built on the other two objects.
  converter_.reset();
  source_.reset();
  report_.reset();
  // Cleared only after everything is released: this ends the wait in FormHide, and a slot on
  // RunFinished can already start another run.
  running_ = false;
  emit RunFinished();
}

void TForm1::Button4Click() {
  // Goes through closeEvent, so Exit waits for a live run just as closing the window does.
  close();
}

void TForm1::FormHide() {
  // Set before the wait so that the worker can see it and pending dialogs are skipped. Each pass
  // below sleeps until events arrive, and the loop ends when one of them is the queued FinishRun.
  terminating_ = true;
  if (!running_) return;
  // The end of the run arrives as a queued call; serving events here also answers the worker's dialogs.
  // Events are served directly, not by a nested loop, which would return at once once the application
  // has been asked to quit.
  while (running_) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormHide();
  event->accept();
}

}  // namespace vaskor::datadirconvert
