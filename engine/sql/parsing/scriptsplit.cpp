// The script splitter (see scriptsplit.h). Invariant: the line and column it reports for the next
// statement are those of the character it stops at, counted from the position it started at.
#include "engine/sql/parsing/scriptsplit.h"

#include "engine/runtime/scalars.h"

namespace vaskor {
namespace {

class TScriptReader {
 public:
  TScriptReader(std::string_view sql, TScriptPosition& position)
      : sql_(sql),
        at_(position.Position > 0 ? static_cast<size_t>(position.Position - 1) : 0),
        position_(position) {
    lineStart_ = at_;
  }

  bool AtEnd() const { return at_ >= sql_.size(); }
  char Peek(size_t ahead = 0) const { return at_ + ahead < sql_.size() ? sql_[at_ + ahead] : '\0'; }

  // Copies one character, counting a line break (CR LF as one).
  void Copy(std::string& out) {
    const char c = sql_[at_++];
    out += c;
    if (c == '\n') {
      BreakLine();
    } else if (c == '\r') {
      if (Peek() == '\n') out += sql_[at_++];
      BreakLine();
    }
  }

  // Copies the current character and the run of ordinary ones behind it: none of them may begin a
  // blank, comment, quote, name, marker or the statement's end, so none breaks a line.
  void CopyRun(std::string& out) {
    const size_t from = at_;
    while (at_ < sql_.size() && IsOrdinary(sql_[at_])) ++at_;
    if (at_ == from) {
      Copy(out);
    } else {
      out.append(sql_.substr(from, at_ - from));
    }
  }

  // Copies blanks, control characters and comments.
  void CopySpacesAndComments(std::string& out) {
    for (;;) {
      if (!AtEnd() && static_cast<uint8_t>(Peek()) < 33) {
        Copy(out);
      } else if (Peek() == '-' && Peek(1) == '-') {
        while (!AtEnd() && Peek() != '\r' && Peek() != '\n') Copy(out);
      } else if (Peek() == '/' && Peek(1) == '*') {
        Copy(out);
        Copy(out);
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Copy(out);
        if (!AtEnd()) {
          Copy(out);
          Copy(out);
        }
      } else {
        return;
      }
    }
  }

  // Copies from an opening character through its closing one; a doubled closing character inside
  // quotes does not close them.
  void CopyEnclosed(std::string& out, char closing, bool doubling) {
    Copy(out);
    while (!AtEnd()) {
      const char c = Peek();
      Copy(out);
      if (c != closing) continue;
      if (!doubling || Peek() != closing) return;
      Copy(out);
    }
  }

  // The name of the marker whose ':' is the current character; the marker is consumed.
  std::string ReadMarkerName() {
    ++at_;
    std::string name;
    if (Peek() == '"') {
      ++at_;
      while (!AtEnd()) {
        const char c = sql_[at_++];
        if (c == '"') {
          if (Peek() != '"') break;
          ++at_;
        }
        name += c;
      }
    } else if (Peek() == '[') {
      ++at_;
      while (!AtEnd() && Peek() != ']') name += sql_[at_++];
      if (!AtEnd()) ++at_;
    } else {
      while (!AtEnd() &&
             (IsIdentChar(static_cast<uint8_t>(Peek())) || IsIdentExtraChar(static_cast<uint8_t>(Peek())))) {
        name += sql_[at_++];
      }
    }
    return name;
  }

  void Skip() { ++at_; }

  static bool IsOrdinary(char c) {
    switch (c) {
      case '-':
      case '/':
      case '\'':
      case '"':
      case '[':
      case ':':
      case ';':
        return false;
      default:
        return static_cast<uint8_t>(c) >= 33;
    }
  }

  void Finish() {
    position_.Position = static_cast<int32_t>(at_ + 1);
    // Without a line break the column moves on from where this call began.
    const int32_t base = brokeLine_ ? 1 : position_.StartColumn;
    position_.Column = base + static_cast<int32_t>(at_ - lineStart_);
  }

 private:
  void BreakLine() {
    ++position_.Line;
    lineStart_ = at_;
    brokeLine_ = true;
  }

  std::string_view sql_;
  size_t at_;
  size_t lineStart_ = 0;
  bool brokeLine_ = false;
  TScriptPosition& position_;
};

}  // namespace

std::string ParseSQL(std::string_view sql, TScriptPosition& position, bool create,
                     std::vector<std::string>& names) {
  std::string statement;
  ParseSQL(sql, position, create, names, statement);
  return statement;
}

void ParseSQL(std::string_view sql, TScriptPosition& position, bool create, std::vector<std::string>& names,
              std::string& statement) {
  position.StartLine = position.Line;
  position.StartColumn = position.Column;
  if (create) names.clear();
  statement.clear();
  TScriptReader reader(sql, position);
  for (;;) {
    reader.CopySpacesAndComments(statement);
    if (reader.AtEnd()) break;
    const char c = reader.Peek();
    if (c == '\'' || c == '"') {
      reader.CopyEnclosed(statement, c, true);
    } else if (c == '[') {
      reader.CopyEnclosed(statement, ']', false);
    } else if (c == ':') {
      std::string name = reader.ReadMarkerName();
      statement += '?';
      if (create && !name.empty()) names.push_back(std::move(name));
    } else if (c == ';') {
      reader.Skip();
      reader.CopySpacesAndComments(statement);
      break;
    } else {
      reader.CopyRun(statement);
    }
  }
  reader.Finish();
}

}  // namespace vaskor
