// The part of a SQL statement that its queries read (the database, the parser and verifier of its text,
// the plan lines) and the wrapping of plan text. The statement and its queries both include this file, so
// neither source needs the other's. Invariant: the statement owns all of it; a query only borrows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaskor {

class TDataDirectory;
class TExpressionParser;
class TExpressionVerifier;
class TQueryStatement;

// Longest line of the plan text.
inline constexpr size_t kPlanLineWidth = 80;

// The text wrapped to lines of at most `width` characters, broken after a blank, comma or hyphen,
// and hard where a run without them is longer; CR, LF and CR LF also end a line. Lines are joined
// with CR LF.
std::string WrapPlanText(std::string_view text, size_t width = kPlanLineWidth);

class TStatementBase {
 public:
  TDataDirectory& Database() const { return database_; }
  TExpressionParser* Parser() const { return parser_.get(); }
  TExpressionVerifier* Verifier() const { return verifier_.get(); }
  std::vector<std::string>& PlanLines() { return planLines_; }
  const std::vector<std::string>& PlanLines() const { return planLines_; }
  // The whole statement this is part of.
  TQueryStatement* Owner() const { return owner_; }

 protected:
  TStatementBase(TDataDirectory& database, TQueryStatement* owner);
  ~TStatementBase();

  TDataDirectory& database_;
  TQueryStatement* owner_;
  std::unique_ptr<TExpressionParser> parser_;
  std::unique_ptr<TExpressionVerifier> verifier_;
  std::vector<std::string> planLines_;
};

}  // namespace vaskor
