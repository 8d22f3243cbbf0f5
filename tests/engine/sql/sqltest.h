// The fixture the SQL statement tests share: an engine with the in-memory database, a statement
// handle on it, and the outcome of parsing one text (the error's code, message, line and column).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "engine/components/engineerror.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor::test {

// An error's code, message and position; code 0 when the text parsed.
struct ParseOutcome {
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  std::string Full;
};

inline std::ostream& operator<<(std::ostream& out, const ParseOutcome& outcome) {
  return out << outcome.Code << " '" << outcome.Message << "' at " << outcome.Line << ":" << outcome.Column;
}

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetEngineSignature("VASKOR_TEST");
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Memory", "", false, false, false));
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { engine_.Stop(); }

  // A new statement handle, owned by the database.
  TQueryStatement& NewStatement() { return *db_->AddStatement(std::make_unique<TQueryStatement>(*db_)); }

  // Parses the text on a new statement; `query` is the root query afterwards.
  ParseOutcome Parse(const std::string& text, int32_t line = 1, int32_t column = 1) {
    statement_ = &NewStatement();
    try {
      statement_->Parse(text, line, column);
    } catch (const EVASKOREngineError& error) {
      return {error.ErrorCode, error.ErrorMessage, error.ErrorLine, error.ErrorColumn, error.what()};
    }
    return {};
  }
  // The root query of a text that must parse.
  TDataQuery& Parsed(const std::string& text) {
    const ParseOutcome outcome = Parse(text);
    EXPECT_EQ(outcome.Code, 0) << text << ": " << outcome;
    return *statement_->Query();
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* db_ = nullptr;
  TQueryStatement* statement_ = nullptr;
};

// A row of an error table: the text, and the message, line and column it must fail with.
struct ErrorCase {
  std::string Text;
  std::string Message;
  int32_t Line;
  int32_t Column;
};

// Runs every row through `run` (a routine of the text giving a ParseOutcome); each must fail with
// 11949 and exactly its message and position.
#define EXPECT_ERRORS_OF(run, cases)                                              \
  for (const ::vaskor::test::ErrorCase& row : (cases)) {                          \
    const ::vaskor::test::ParseOutcome outcome = run(row.Text);                   \
    EXPECT_EQ(outcome.Code, 11949) << row.Text << ": " << outcome;                \
    EXPECT_EQ(outcome.Message, row.Message) << row.Text;                          \
    EXPECT_EQ(outcome.Line, row.Line) << row.Text << ": " << outcome.Message;     \
    EXPECT_EQ(outcome.Column, row.Column) << row.Text << ": " << outcome.Message; \
  }
#define EXPECT_PARSE_ERRORS(cases) EXPECT_ERRORS_OF(Parse, cases)

}  // namespace vaskor::test
