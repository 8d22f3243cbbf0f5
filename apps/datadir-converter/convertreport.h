// What a conversion run reports and asks: log lines, the progress bar, its questions and the
// terminating flag. The window answers through its dialogs, a test in code.
// Invariant: the worker never touches a widget; everything it shows goes through this interface.
#pragma once

#include <string>

namespace vaskor::datadirconvert {

// The replace dialog's buttons; Closed when it was closed without one of them.
enum class TReplaceAnswer { Yes, No, NoToAll, YesToAll, Closed };

class TConvertReport {
 public:
  virtual ~TConvertReport() = default;

  virtual void ClearLog() = 0;
  virtual void Log(const std::string& line) = 0;
  // Position 0 of a bar of 100 with a step of 1.
  virtual void ProgressStart() = 0;
  virtual void ProgressStep() = 0;
  // Back to position 0.
  virtual void ProgressClear() = 0;

  // The warning with the buttons Yes, No, No to All and Yes to All.
  virtual TReplaceAnswer AskReplace(const std::string& text) = 0;
  virtual void ShowInformation(const std::string& text) = 0;
  // A failure that ended the run.
  virtual void ShowError(const std::string& text) = 0;

  // The application is terminating: read at every point where a run may stop.
  virtual bool Terminating() = 0;
};

}  // namespace vaskor::datadirconvert
