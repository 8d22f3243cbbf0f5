// Tests and edits of file and database names. Names come from callers with either separator:
// "\" and "/" are both separators here, and the separator these routines write is the native "/".
// Routines that trim remove leading and trailing blanks first.
#include "engine/runtime/paths.h"

#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// The position of the extension's "." (after the last separator), or npos.
size_t ExtensionStart(std::string_view name) {
  // Scans from the end with i one past the character examined, so the unsigned index stops at 0
  // without wrapping. The first "." met is the last one in the name: "a.b.c" gives 3.
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return i - 1;
    // A "." in a directory part is no extension: "x.d/file" gives npos.
    if (IsPathSeparator(c)) break;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsPathSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string NormalizePathSeparators(std::string_view name) {
  std::string result(name);
  for (char& c : result) {
    if (c == '\\') c = kPathSeparator;
  }
  return result;
}

std::string RemoveFileExt(std::string_view name, std::string_view match) {
  const size_t dot = ExtensionStart(name);
  if (dot == std::string_view::npos) return std::string(name);
  // The compared text starts at the ".", so a match passed without its "." equals no extension and
  // the name comes back whole.
  if (!match.empty() && !SameText(name.substr(dot), match)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string FileNameWithoutExt(std::string_view path, std::string_view match) {
  // A ":" also ends the walk back, so "C:t.dat" with an empty match gives "t".
  size_t start = path.size();
  while (start > 0 && !IsPathSeparator(path[start - 1]) && path[start - 1] != ':') --start;
  return RemoveFileExt(path.substr(start), match);
}

std::string ForceFileExt(std::string_view name, std::string_view base, std::string_view newExt) {
  std::string result = Trim(name);
  const size_t dot = ExtensionStart(result);
  // With base ".dat" and newExt ".idx", "t.dat" becomes "t.idx" but "t.v2" becomes "t.v2.idx".
  if (dot != std::string::npos && SameText(std::string_view(result).substr(dot), base)) result.erase(dot);
  result.append(newExt);
  return result;
}

std::string IncludeTrailingBackslash(std::string_view name) {
  std::string result = Trim(name);
  // An empty name stays empty; appending here would turn it into the root "/".
  if (!result.empty() && !IsPathSeparator(result.back())) result.push_back(kPathSeparator);
  return result;
}

std::string ExcludeTrailingBackslash(std::string_view name) {
  std::string result = Trim(name);
  // Only one goes: "a//" becomes "a/", and the root "/" becomes empty.
  if (!result.empty() && IsPathSeparator(result.back())) result.pop_back();
  return result;
}

std::string ExcludeLeadingBackslash(std::string_view name) {
  std::string result = Trim(name);
  if (!result.empty() && IsPathSeparator(result.front())) result.erase(0, 1);
  return result;
}

std::string StripTrailingBackslashes(std::string_view name) {
  std::string result = Trim(name);
  while (!result.empty() && IsPathSeparator(result.back())) result.pop_back();
  return result;
}

std::string StripLeadingBackslashes(std::string_view name) {
  std::string result = Trim(name);
  size_t first = 0;
  while (first < result.size() && IsPathSeparator(result[first])) ++first;
  // One erase after the count, so the remaining characters move once.
  result.erase(0, first);
  return result;
}

std::string StripBackslashes(std::string_view name) {
  // The outer call trims again, which drops a blank bared by the inner one: "Memory /" becomes
  // "Memory " and then "Memory".
  return StripLeadingBackslashes(StripTrailingBackslashes(name));
}

bool IsPathName(std::string_view name) {
  // A ":" alone is enough, as in "C:data"; an empty name gives false.
  for (const char c : name) {
    if (c == ':' || IsPathSeparator(c)) return true;
  }
  return false;
}

bool IsMemoryDatabase(std::string_view name) {
  return SameText(StripBackslashes(name), "Memory");
}

}  // namespace vaskor
