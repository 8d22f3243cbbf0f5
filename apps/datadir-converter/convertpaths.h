// The folders of one conversion run, the preparation of the destination folders, the Paradox lock
// files and the closing folder swap.
// Invariant: the swap leaves the data directory either fully swapped or as it found it.
#pragma once

#include <string>
#include <vector>

namespace vaskor::datadirconvert {

struct TConvertPaths {
  std::string DataDir;
  std::string NewSamplesDir;    // template tables, in Users and Data
  std::string UsersDir;         // Paradox sources of the Users pass
  std::string UsersDataDir;     // Paradox sources of the Data pass
  std::string NewUsersDir;      // destination of the Users pass
  std::string NewUsersDataDir;  // destination of the Data pass
};

// The paths for the directory text of the window: an empty text counts as the root, one trailing
// separator is removed, both separators are accepted and "/" is used.
TConvertPaths MakeConvertPaths(const std::string& directoryText);

// Whether the folder holds the Paradox table Users/SysParms.db (names found without regard to case).
bool SysParmsExists(const std::string& directoryText);

// What the folder lacks of a data directory, in the order a run needs it: "Users/SysParms.db" (without
// it Start stays disabled), then the template folders "NewSamples/Users" and "NewSamples/Data".
std::vector<std::string> MissingDataDirParts(const std::string& directoryText);

// Creates NewUsers and NewUsers/Data; an existing folder is no failure.
void CreateDestinationFolders(const TConvertPaths& paths);

// Deletes PARADOX.LCK and PDOXUSRS.LCK of the data directory, NewUsers and Users; absent or busy files
// are skipped.
void DeleteLockFiles(const TConvertPaths& paths);

// Renames one folder, never over an existing one; on failure `error` says
// "Error : <from> Rename To <to>  = <reason>".
bool RenameFolder(const std::string& from, const std::string& to, std::string& error);

// Samples -> OldSamples, NewSamples -> Samples, Users -> OldUsers, NewUsers -> Users. A rename whose
// source does not exist is skipped; a failing one undoes those already made and returns false with
// the failure in `error`. No rename replaces an existing target.
bool SwapFolders(const TConvertPaths& paths, std::string& error);

}  // namespace vaskor::datadirconvert
