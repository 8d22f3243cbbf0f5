// The window of the Bin directory converter: a folder text and two buttons. The conversion itself is
// binconvert's; the window only answers its messages with message boxes.
// Invariant: no exception leaves a click handler; a failure that ends a conversion is shown in the
// error box.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "apps/bin-converter/binconvert.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vaskor::binconvert {

// The boxes the window shows: the conversion's messages and the error box of a failed conversion.
class TFormMessages : public TBinConvertMessages {
 public:
  virtual void ShowError(const std::string& text) = 0;
};

// Message boxes on the screen, captioned with the application's name.
class TMessageBoxes : public TFormMessages {
 public:
  explicit TMessageBoxes(QWidget* parent) : parent_(parent) {}
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;

 private:
  QWidget* parent_;
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Where the boxes go; null puts the message boxes back. The window does not own `messages`.
  void SetMessages(TFormMessages* messages);

  QLabel* Label1;
  QLineEdit* Edit1;
  QPushButton* Button1;
  QPushButton* Button2;

 public slots:
  void Button1Click();
  void Button2Click();

 private:
  void FormCreate();

  std::unique_ptr<TMessageBoxes> boxes_;
  TFormMessages* messages_;
};

}  // namespace vaskor::binconvert
