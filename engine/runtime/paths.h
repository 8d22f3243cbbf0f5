// Tests and edits of file and database names. Names come from callers with either separator:
// "\" and "/" are both separators here, and the separator these routines write is the native "/".
// Routines that trim remove leading and trailing blanks first.
#pragma once

#include <string>
#include <string_view>

namespace vaskor {

constexpr char kPathSeparator = '/';

bool IsPathSeparator(char c);

// Every "\" replaced by "/".
std::string NormalizePathSeparators(std::string_view name);
// The name without the extension after its last "." when that "." stands after the last
// separator; with a non-empty match (".ext") only when the extension equals it ignoring case.
std::string RemoveFileExt(std::string_view name, std::string_view match);
// The file name part (after the last separator or ":"), then RemoveFileExt.
std::string FileNameWithoutExt(std::string_view path, std::string_view match);
// Trimmed; an extension equal to base (ignoring case) becomes newExt, otherwise newExt is
// appended to the whole name (table names may contain dots).
std::string ForceFileExt(std::string_view name, std::string_view base, std::string_view newExt);
// Trimmed; "/" appended when not empty and not already ending with a separator.
std::string IncludeTrailingBackslash(std::string_view name);
// Trimmed; one trailing, or one leading, separator removed.
std::string ExcludeTrailingBackslash(std::string_view name);
std::string ExcludeLeadingBackslash(std::string_view name);
// Trimmed; every trailing, every leading, or both, separators removed.
std::string StripTrailingBackslashes(std::string_view name);
std::string StripLeadingBackslashes(std::string_view name);
std::string StripBackslashes(std::string_view name);
// A directory path (it holds ":" or a separator) rather than the name of a configured database.
bool IsPathName(std::string_view name);
// The in-memory database: "Memory" ignoring case, separators and blanks around it.
bool IsMemoryDatabase(std::string_view name);

}  // namespace vaskor
