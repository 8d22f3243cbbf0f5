// The main window of VandrelVaskorConverter: picks the Vandrel data directory, prepares the destination
// folders and runs one conversion at a time on a worker thread, showing its log, progress and dialogs.
// Invariant: the worker thread is joined before the window goes away; while the window waits for it
// the GUI thread keeps serving events, so a worker call that waits for the GUI thread always returns.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "apps/datadir-converter/convertpaths.h"
#include "apps/datadir-converter/convertreport.h"

namespace vaskor::datadirconvert {

class TDataConverter;
class TSourceTable;

// The window's dialogs; a test answers them in code.
class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // A warning with one OK button.
  virtual void Warning(QWidget* parent, const QString& text) = 0;
  virtual TReplaceAnswer AskReplace(QWidget* parent, const QString& text) = 0;
  virtual void Information(QWidget* parent, const QString& text) = 0;
  // A plain message box.
  virtual void Message(QWidget* parent, const QString& text) = 0;
  // The folder picker of the directory edit; empty when cancelled.
  virtual QString SelectDirectory(QWidget* parent, const QString& caption, const QString& start) = 0;
};

// The message boxes and the folder picker of the toolkit.
class TMessageBoxDialogs : public TDialogs {
 public:
  void Warning(QWidget* parent, const QString& text) override;
  TReplaceAnswer AskReplace(QWidget* parent, const QString& text) override;
  void Information(QWidget* parent, const QString& text) override;
  void Message(QWidget* parent, const QString& text) override;
  QString SelectDirectory(QWidget* parent, const QString& caption, const QString& start) override;
};

// Makes the Paradox side of a run.
using TSourceFactory = std::function<std::unique_ptr<TSourceTable>()>;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Without `dialogs` the window uses message boxes.
  TForm1(TSourceFactory sources, std::unique_ptr<TDialogs> dialogs = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;

  QLabel* Label2;
  // Names what the chosen folder lacks of a data directory, so a disabled Start has its reason.
  QLabel* VDLDataDirStatus;
  QLineEdit* VDLDataDirEdit;
  QToolButton* VDLDataDirBrowse;
  QPushButton* ConvertVDLDataDirBtn;
  QProgressBar* PB;
  QPlainTextEdit* LogMemo;
  QPushButton* Button4;

  void FormCreate();
  void VDLDataDirEditChange();
  void ConvertVDLDataDirBtnClick();
  void Button4Click();
  // Stops the run cooperatively and waits for its end while serving events.
  void FormHide();

  // The paths of the last Start.
  const TConvertPaths& Paths() const { return paths_; }
  bool Running() const { return running_; }
  bool Terminating() const { return terminating_; }

 signals:
  // The worker of a run has ended and its thread is joined.
  void RunFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class TFormReport;

  void BrowseClick();
  void StartRun();
  void FinishRun();

  TSourceFactory sources_;
  std::unique_ptr<TDialogs> dialogs_;
  TConvertPaths paths_;
  std::atomic<bool> terminating_{false};
  // GUI-thread state: a run was started and its end has not been handled yet.
  bool running_ = false;
  std::unique_ptr<TFormReport> report_;
  std::unique_ptr<TSourceTable> source_;
  std::unique_ptr<TDataConverter> converter_;
  std::thread DataConvertThread;
};

}  // namespace vaskor::datadirconvert
