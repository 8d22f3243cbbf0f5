// One conversion run of a Vandrel data directory: for every engine template table of the Users and the
// Data pass it creates the destination from the template and copies the rows of the matching Paradox
// table, then swaps the folders so that the converted set becomes the live one.
// Invariant: a failed row is cancelled before the next one, so each bad row costs one "ERROR" line and
// nothing else; the folders are swapped only after both passes ran to their end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/datadir-converter/convertpaths.h"
#include "apps/datadir-converter/convertreport.h"
#include "apps/datadir-converter/sourcetable.h"

namespace vaskor {
class TField;
class TVASKORTable;
}  // namespace vaskor

namespace vaskor::datadirconvert {

// The engine template tables of a folder: the names of its "*.dat" files without the extension, by
// name ignoring case. A folder that does not exist raises.
std::vector<std::string> ListTemplateTables(const std::string& folder);

// Gives a destination field the value of a source field; a BLOB field takes the bytes of the value.
void AssignFieldValue(TField& field, const TVariant& value);

class TDataConverter {
 public:
  TDataConverter(TConvertPaths paths, TSourceTable& source, TConvertReport& report);
  ~TDataConverter();
  TDataConverter(const TDataConverter&) = delete;
  TDataConverter& operator=(const TDataConverter&) = delete;

  // The whole run; a failure that ends it is shown through the report's ShowError.
  void DataConvertThreadExecute();

 private:
  enum class TPass { Users, Data };

  void Execute();
  // False when the run must end at once.
  bool RunPass(TPass pass);
  bool DecideReplace(TPass pass, const std::string& table);
  void DeleteDestination(const std::string& folder, const std::string& table);
  // Creates the destination from the template; false when there is no Paradox source to copy.
  bool CreateFromTemplate(TPass pass, const std::string& table);
  void CopyTable(TPass pass, const std::string& table);
  void TransposeNextNo(TPass pass, const std::string& table);
  void OpenBoth();
  void CancelRow();
  void CloseBoth(TPass pass, const std::string& table);
  // What could not be read of the source; one line for each kind of loss there was.
  void LogLosses(TPass pass, const std::string& table);
  void LogUnlessTerminating(const std::string& line);
  // Lines of the handlers: in the Data pass only while not terminating.
  void LogFailure(TPass pass, const std::string& line);

  std::string TemplateFolder(TPass pass) const;
  const std::string& DestinationFolder(TPass pass) const;
  const std::string& SourceFolder(TPass pass) const;

  TConvertPaths paths_;
  TSourceTable& SrcTbl;
  TConvertReport& report_;
  std::unique_ptr<TVASKORTable> DestTbl;
  std::unique_ptr<TVASKORTable> TmpSrcTbl;
  bool YesToAll = false;
  bool NoToAll = false;
  // Of the source table being copied.
  int32_t BeyondEnd = 0;
  int64_t Replaced = 0;
  int64_t Unread = 0;  // values, as of a damaged memo file
  std::string FirstUnread;
};

}  // namespace vaskor::datadirconvert
