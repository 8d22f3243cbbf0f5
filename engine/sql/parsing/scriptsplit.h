// Splitting an SQL script into statements and turning named parameter markers (:name) into '?'.
// Invariant: every character of the script belongs to exactly one statement (a ';' to none), and
// markers are recognised only outside strings, quoted and bracketed names and comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaskor {

// Where the reading of a script stands between calls: the next character (1-based), the current
// line and column, and where the statement read last began.
struct TScriptPosition {
  int32_t Position = 1;
  int32_t Line = 1;
  int32_t Column = 1;
  int32_t StartLine = 1;
  int32_t StartColumn = 1;
};

// Reads one statement from the position on and returns its text with every marker replaced by '?'.
// With `create`, `names` is emptied first and then receives the name of each marker in order (a
// name met twice is listed twice; a marker without a name gives none). The position is left at the
// start of the next statement; the end of the script is reached when it passes the text's length.
std::string ParseSQL(std::string_view sql, TScriptPosition& position, bool create,
                     std::vector<std::string>& names);
// The same into `statement`, which is emptied first and keeps its storage.
void ParseSQL(std::string_view sql, TScriptPosition& position, bool create, std::vector<std::string>& names,
              std::string& statement);

}  // namespace vaskor
