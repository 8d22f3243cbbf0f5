// File and database names: both separators are accepted, "/" is written, blanks are trimmed
// where a routine trims, and extensions only count after the last separator.
#include "engine/runtime/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace vaskor {
namespace {

using Edit = std::string (*)(std::string_view);

// One table row. The routine is held as a function pointer, so routines with the same signature
// share one loop; `routine` only names the culprit in a failure message.
struct EditCase {
  const char* routine;
  Edit edit;
  const char* name;
  const char* expected;
};

TEST(PathsTest, SeparatorEdits) {
  // The Exclude rows take off a single separator and the Strip rows a whole run: "data// " becomes
  // "data/" in the first group, while "a\/\/ " becomes "a" in the second. In both, the outer
  // blanks go first, or they would hide the separator. An Include row keeps an existing separator
  // of either kind and leaves a blank name empty, not a lone "/".
  const EditCase cases[] = {
      {"Normalize", NormalizePathSeparators, "c:\\data\\db/x", "c:/data/db/x"},
      {"Normalize", NormalizePathSeparators, " \\a ", " /a "},  // no trimming here
      {"Include", IncludeTrailingBackslash, " /data ", "/data/"},
      {"Include", IncludeTrailingBackslash, "data\\", "data\\"},
      {"Include", IncludeTrailingBackslash, "data/", "data/"},
      {"Include", IncludeTrailingBackslash, "  ", ""},
      {"ExcludeTrailing", ExcludeTrailingBackslash, "data// ", "data/"},
      {"ExcludeTrailing", ExcludeTrailingBackslash, "data\\", "data"},
      {"ExcludeTrailing", ExcludeTrailingBackslash, "\\", ""},
      {"ExcludeLeading", ExcludeLeadingBackslash, " \\\\Memory", "\\Memory"},
      {"ExcludeLeading", ExcludeLeadingBackslash, "/a/", "a/"},
      {"ExcludeLeading", ExcludeLeadingBackslash, "", ""},
      {"StripTrailing", StripTrailingBackslashes, "a\\/\\/ ", "a"},
      {"StripTrailing", StripTrailingBackslashes, "/a", "/a"},
      {"StripLeading", StripLeadingBackslashes, " //\\a/", "a/"},
      {"StripLeading", StripLeadingBackslashes, "///", ""},
      {"Strip", StripBackslashes, " \\Memory\\ ", "Memory"},
      {"Strip", StripBackslashes, "/a/b/", "a/b"},
  };
  for (const EditCase& c : cases) EXPECT_EQ(c.edit(c.name), c.expected) << c.routine << "(" << c.name << ")";
}

TEST(PathsTest, Extensions) {
  struct Case {
    const char* name;
    // An empty match removes whatever extension is there. Otherwise only that extension goes,
    // compared without regard to case: ".dat" takes the end off "table.DAT" but leaves "table.idx"
    // whole.
    const char* match;
    const char* removed;     // RemoveFileExt
    const char* withoutExt;  // FileNameWithoutExt
  };
  // A drive colon ends the directory part just as a slash does, so "c:t.dat" gives "c:t" and "t".
  // A name that is nothing but an extension becomes empty.
  const Case cases[] = {
      {"table.dat", "", "table", "table"},
      {"my.table.dat", "", "my.table", "my.table"},
      {"table.DAT", ".dat", "table", "table"},
      {"table.idx", ".dat", "table.idx", "table.idx"},
      {"c:\\data.d\\table", "", "c:\\data.d\\table", "table"},  // the dot is before the last separator
      {"/data.d/table", "", "/data.d/table", "table"},
      {"c:\\data\\t.dat", "", "c:\\data\\t", "t"},
      {"c:t.dat", "", "c:t", "t"},
      {"noext", "", "noext", "noext"},
      {".dat", "", "", ""},
      {"trailing.", "", "trailing", "trailing"},
      {"", ".dat", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveFileExt(c.name, c.match), c.removed) << c.name << " " << c.match;
    EXPECT_EQ(FileNameWithoutExt(c.name, c.match), c.withoutExt) << c.name << " " << c.match;
  }
}

TEST(PathsTest, ForceFileExt) {
  struct Case {
    const char* name;
    // Only this extension is replaced; after any other ending the new one is appended. That is why
    // "my.table" keeps ".table" and becomes "my.table.idx".
    const char* base;
    const char* newExt;
    const char* expected;
  };
  const Case cases[] = {
      {"my.table", ".dat", ".idx", "my.table.idx"},  // table names may contain dots
      {"korsvc.scf", ".scf", ".scb", "korsvc.scb"},
      {" Customer.DAT ", ".dat", ".idx", "Customer.idx"},
      {"customer", ".dat", ".idx", "customer.idx"},
      {"dir.x/customer", ".x", ".idx", "dir.x/customer.idx"},
      {"", ".dat", ".idx", ".idx"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForceFileExt(c.name, c.base, c.newExt), c.expected) << c.name;
}

TEST(PathsTest, PathAndMemoryDatabaseNames) {
  struct Case {
    const char* name;
    bool path;
    bool memory;
  };
  // The two answers are independent. A colon or a separator anywhere makes a path, while the
  // memory name must match as a whole, ignoring case, outer blanks and outer separators:
  // "\Memory\" is both, "Memory2" and "Mem/ory" are not memory names.
  const Case cases[] = {
      {"c:data", true, false},   {"\\Memory\\", true, true}, {"/Memory/", true, true},
      {"MEMORY", false, true},   {" memory ", false, true},  {"\\\\Memory", true, true},
      {"Memory2", false, false}, {"Mem/ory", true, false},   {"/data/db", true, false},
      {"Sales", false, false},   {"", false, false},         {"/", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathName(c.name), c.path) << c.name;
    EXPECT_EQ(IsMemoryDatabase(c.name), c.memory) << c.name;
  }
}

}  // namespace
}  // namespace vaskor
