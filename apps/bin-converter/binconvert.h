// The conversion of a Vandrel Bin directory: the three settings tables copied from Paradox into engine
// tables whose field lists are fixed here. Invariant: a table whose engine file exists is never
// touched, so converting the same folder again adds no rows.
#pragma once

#include <string>

namespace vaskor::binconvert {

// How the conversion speaks to the person at the window; a test answers in code.
class TBinConvertMessages {
 public:
  virtual ~TBinConvertMessages() = default;
  // A message box with an OK button: a table's failure, or "Convert Done." at the end.
  virtual void ShowMessage(const std::string& text) = 0;
};

// Converts the three tables of the folder (its text taking "\" for "/", the trailing separator
// optional), then says "Convert Done.". A failure to open or copy one table is shown and the next
// table follows; a failure to test for or create an engine table is raised and ends the conversion.
void ConvertBinDir(const std::string& folderText, TBinConvertMessages& messages);

}  // namespace vaskor::binconvert
