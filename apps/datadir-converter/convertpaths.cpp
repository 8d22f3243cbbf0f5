// The folders of a run and the folder swap (see convertpaths.h).
// Invariant: every name goes through the platform's resolver, so folders match without regard to case.
#include "apps/datadir-converter/convertpaths.h"

#include <system_error>
#include <utility>
#include <vector>

#include "engine/runtime/paths.h"
#include "platform/os/os.h"

namespace vaskor::datadirconvert {

namespace {

std::string Join(const std::string& folder, const std::string& name) {
  // The root already ends in "/", so a second one is not added: "/" and "PARADOX.LCK" give
  // "/PARADOX.LCK".
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The folder part of a path, up to its last separator; "/" for a path right below the root.
std::string ParentOf(const std::string& path) {
  // "/van/Users" gives "/van", "/Users" has its slash at 0 and gives "/", and a bare "Users" gives
  // ".", the current folder.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string OSErrorText() {
  // Reads the error left by the last system call, so it has to run before another call can replace
  // it. Without a native code only the number from GetLastOSError is shown.
  const int native = GetLastNativeError();
  if (native != 0) return std::system_category().message(native);
  return "system error " + std::to_string(GetLastOSError());
}

}  // namespace

bool RenameFolder(const std::string& from, const std::string& to, std::string& error) {
  if (RenameFileByName(from, to)) return true;
  error = "Error : " + from + " Rename To " + to + "  = " + OSErrorText();
  return false;
}

TConvertPaths MakeConvertPaths(const std::string& directoryText) {
  // An empty text becomes "\", then "/", and loses that slash below. DataDir is then empty and the
  // other paths still come out rooted, as in "/Users". The text "C:\Van\" gives "C:/Van" and
  // "C:/Van/Users".
  std::string dataDir = NormalizePathSeparators(directoryText.empty() ? std::string("\\") : directoryText);
  if (!dataDir.empty() && dataDir.back() == '/') dataDir.pop_back();
  TConvertPaths paths;
  paths.DataDir = dataDir;
  paths.NewSamplesDir = dataDir + "/NewSamples";
  paths.UsersDir = dataDir + "/Users";
  paths.UsersDataDir = dataDir + "/Users/Data";
  paths.NewUsersDir = dataDir + "/NewUsers";
  paths.NewUsersDataDir = paths.NewUsersDir + "/Data";
  return paths;
}

bool SysParmsExists(const std::string& directoryText) {
  return DiskFileExists(MakeConvertPaths(directoryText).UsersDir + "/SysParms.db");
}

std::vector<std::string> MissingDataDirParts(const std::string& directoryText) {
  const TConvertPaths paths = MakeConvertPaths(directoryText);
  std::vector<std::string> missing;
  if (!DiskFileExists(paths.UsersDir + "/SysParms.db")) missing.push_back("Users/SysParms.db");
  if (!DirectoryExists(paths.NewSamplesDir + "/Users")) missing.push_back("NewSamples/Users");
  if (!DirectoryExists(paths.NewSamplesDir + "/Data")) missing.push_back("NewSamples/Data");
  return missing;
}

void CreateDestinationFolders(const TConvertPaths& paths) {
  // The parent is made before the Data folder inside it.
  CreateDirectoryPath(paths.NewUsersDir);
  CreateDirectoryPath(paths.NewUsersDataDir);
}

void DeleteLockFiles(const TConvertPaths& paths) {
  // The lock files are looked for in the parent of each path. For the data directory "/van" that
  // is "/van", "/van/NewUsers", "/van/Users" and "/van" again.
  for (const std::string* path :
       {&paths.NewUsersDir, &paths.NewUsersDataDir, &paths.UsersDataDir, &paths.UsersDir}) {
    const std::string folder = ParentOf(*path);
    DeleteFileByName(Join(folder, "PARADOX.LCK"));
    DeleteFileByName(Join(folder, "PDOXUSRS.LCK"));
  }
}

bool SwapFolders(const TConvertPaths& paths, std::string& error) {
  const std::string& dir = paths.DataDir;
  // The order matters: Samples and Users must give up their names before NewSamples and NewUsers
  // can take them.
  const std::pair<std::string, std::string> renames[] = {
      {dir + "/Samples", dir + "/OldSamples"},
      {paths.NewSamplesDir, dir + "/Samples"},
      {paths.UsersDir, dir + "/OldUsers"},
      {paths.NewUsersDir, paths.UsersDir},
  };
  // Holds pointers into renames, which outlives it, and lists only renames that were made, so a
  // skipped one is never undone.
  std::vector<const std::pair<std::string, std::string>*> done;
  for (const auto& rename : renames) {
    if (!DirectoryExists(rename.first)) continue;
    if (RenameFolder(rename.first, rename.second, error)) {
      done.push_back(&rename);
      continue;
    }
    // Back out in reverse order so every target is free again when its folder returns.
    for (auto undo = done.rbegin(); undo != done.rend(); ++undo) {
      std::string undoError;
      // A failed undo adds its text to the first error and the loop goes on, so the other folders
      // still get their chance to return.
      if (!RenameFolder((*undo)->second, (*undo)->first, undoError)) error += "; " + undoError;
    }
    return false;
  }
  return true;
}

}  // namespace vaskor::datadirconvert
