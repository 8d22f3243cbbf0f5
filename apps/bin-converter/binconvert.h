// The conversion of a Vandrel Bin directory: the three settings tables copied from Paradox into engine
// tables whose field lists are fixed here. Invariant: a table whose engine file exists is never
// touched, so converting the same folder again adds no rows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/dataset/fields.h"

namespace vaskor::binconvert {

struct TBinField {
  const char* Name;
  TFieldType DataType;
  int32_t Size;  // strings only; 0 for every other type
};

struct TBinTable {
  const char* EngineName;
  const char* EngineFile;   // what marks the table as converted already
  const char* ParadoxFile;  // what must exist for the table to be converted
  const char* ParadoxName;
  std::span<const TBinField> Fields;
};

// Vorla2, NetVorlaW and controlr, in the order of conversion.
const std::array<TBinTable, 3>& BinTables();

// How the conversion speaks to the person at the window; a test answers in code.
class TBinConvertMessages {
 public:
  virtual ~TBinConvertMessages() = default;
  // A message box with an OK button: a table's failure, or "Convert Done." at the end.
  virtual void ShowMessage(const std::string& text) = 0;
};

// The folder text with "\" read as "/" and a trailing separator added when it has none.
std::string BinFolder(const std::string& text);

// Converts the three tables of the folder, then says "Convert Done.". A failure to open or copy one
// table is shown and the next table follows; a failure to test for or create an engine table is
// raised and ends the conversion.
void ConvertBinDir(const std::string& folderText, TBinConvertMessages& messages);

}  // namespace vaskor::binconvert
