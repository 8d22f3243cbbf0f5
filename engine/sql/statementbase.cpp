// The statement's part its queries read, and plan-text wrapping (see statementbase.h).
// Invariant: a wrapped line is never longer than the width.
#include "engine/sql/statementbase.h"

#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"

namespace vaskor {

TStatementBase::TStatementBase(TDataDirectory& database, TQueryStatement* owner)
    : database_(database), owner_(owner) {}

TStatementBase::~TStatementBase() = default;

std::string WrapPlanText(std::string_view text, size_t width) {
  std::string wrapped;
  auto add = [&](std::string_view line) {
    if (!wrapped.empty()) wrapped += "\r\n";
    wrapped += line;
  };
  size_t position = 0;
  do {
    size_t end = text.find_first_of("\r\n", position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    while (line.size() > width) {
      // Break after the last blank, comma or hyphen that keeps the piece within the width; a longer
      // run without one is cut at the width.
      const size_t at = line.substr(0, width).find_last_of(" ,-");
      const size_t cut = at == std::string_view::npos ? width : at + 1;
      add(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    add(line);
    position = end;
    if (position < text.size() && text[position] == '\r') ++position;
    if (position < text.size() && text[position] == '\n') ++position;
  } while (position < text.size());
  return wrapped;
}

}  // namespace vaskor
