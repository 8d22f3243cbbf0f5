// The delimited-text tokenizer: token kinds and values, blanks, quotes, line positions and the
// exact texts, lines and columns of its errors.
#include "engine/runtime/importparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/engineerror.h"

namespace vaskor {
namespace {

// As the cases show, Type is 0 at the end, 1 for a bare value, 3 for a single-quoted and 4 for a
// double-quoted one; a delimiter or line break has its own character code. Columns count from 1.
struct TToken {
  uint8_t Type;
  std::string Value;
  int32_t Column;
  friend bool operator==(const TToken&, const TToken&) = default;
};

// GoogleTest finds this function by its name and uses it in failure messages. The conversion to
// int prints the type as a number instead of a raw character.
void PrintTo(const TToken& t, std::ostream* os) {
  *os << "{" << int(t.Type) << ", \"" << t.Value << "\", col " << t.Column << "}";
}

// The code and the names come back in the raised errors, where the error tests check them; the
// context ends up at the end of each message.
void Prepare(TImportParser& parser, char delimiter) {
  parser.Delimiter = static_cast<uint8_t>(delimiter);
  parser.ErrorCode = 11309;
  parser.DatabaseName = "Db";
  parser.TableName = "Parts";
  parser.Context = "import data";
}

// Every token up to the end, with line breaks consumed as the import does.
std::vector<TToken> Tokens(const std::string& text, char delimiter) {
  TImportParser parser(nullptr);
  Prepare(parser, delimiter);
  parser.SetLine(text.c_str());
  std::vector<TToken> tokens;
  for (;;) {
    const uint8_t type = parser.NextToken();
    // Both forms of the value agree, the one without a copy and the copy.
    std::string scratch;
    EXPECT_EQ(parser.TokenValue(scratch), parser.TokenValue());
    tokens.push_back({type, parser.TokenValue(), parser.TokenColumn()});
    // The end token has already been added, so every expected list finishes with it and its
    // column.
    if (type == kImportEnd) break;
    // Only the line feed starts a new line. In "x\r\n y" the carriage return is still at column 2
    // and the line feed at 3; then counting restarts and y, after one blank, is at 2.
    if (type == '\n') parser.NewLine();
  }
  return tokens;
}

struct TTokenCase {
  const char* Name;
  std::string Text;
  char Delimiter;
  std::vector<TToken> Expected;
};

class ImportParserTokenTest : public ::testing::TestWithParam<TTokenCase> {};

TEST_P(ImportParserTokenTest, SplitsTheText) {
  EXPECT_EQ(Tokens(GetParam().Text, GetParam().Delimiter), GetParam().Expected);
}

// In the first case the blank at 3 is skipped, so 'b,c' starts at 4, where its opening quote
// stands. It ends at 8, a blank follows, and the next comma is at 10. The doubled quote in 'd''e'
// counts as two columns but gives one character, so the end is at 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportParserTokenTest,
    ::testing::Values(
        TTokenCase{"QuotedAndBare",
                   "a, 'b,c' ,'d''e'",
                   ',',
                   {{1, "a", 1}, {',', ",", 2}, {3, "b,c", 4}, {',', ",", 10}, {3, "d'e", 11}, {0, "", 17}}},
        TTokenCase{"BareKeepsTrailingBlanks", "ab  ;", ';', {{1, "ab  ", 1}, {';', ";", 5}, {0, "", 6}}},
        TTokenCase{"LineBreakTokensAndNextLineColumns",
                   "x\r\n y",
                   ',',
                   {{1, "x", 1}, {13, "\r", 2}, {10, "\n", 3}, {1, "y", 2}, {0, "", 3}}},
        TTokenCase{"DoubleQuotedCollapsesOnlyItsKind",
                   "\"a\"\"b''c\"",
                   ',',
                   {{4, "a\"b''c", 1}, {0, "", 10}}},
        TTokenCase{"BareCollapsesBothKinds", "a''b\"\"c", ',', {{1, "a'b\"c", 1}, {0, "", 8}}},
        TTokenCase{"TextAfterClosingQuoteIsNextToken",
                   "'a'bc;d",
                   ';',
                   {{3, "a", 1}, {1, "bc", 4}, {';', ";", 6}, {1, "d", 7}, {0, "", 8}}},
        TTokenCase{"QuoteDelimiterStartsAQuotedValue", "'x'", '\'', {{3, "x", 1}, {0, "", 4}}},
        TTokenCase{"TabsAreNotSkipped", "\tv", ',', {{1, "\tv", 1}, {0, "", 3}}},
        TTokenCase{"EmptyValuesBetweenDelimiters", ",,", ',', {{',', ",", 1}, {',', ",", 2}, {0, "", 3}}},
        TTokenCase{"EmptyText", "", ',', {{0, "", 1}}}),
    [](const auto& info) { return info.param.Name; });

struct TImportErrorCase {
  const char* Name;
  std::string Text;
  std::string Message;
  int32_t Line;
  int32_t Column;
};

class ImportParserErrorTest : public ::testing::TestWithParam<TImportErrorCase> {};

TEST_P(ImportParserErrorTest, RaisesWithLineAndColumn) {
  try {
    Tokens(GetParam().Text, ',');
    // Reached only if the whole text was split without an exception.
    FAIL() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, 11309);
    EXPECT_EQ(error.ErrorMessage, GetParam().Message);
    EXPECT_EQ(error.ErrorTable, "Parts");
    EXPECT_EQ(error.ErrorDatabase, "Db");
    EXPECT_EQ(error.ErrorLine, GetParam().Line);
    EXPECT_EQ(error.ErrorColumn, GetParam().Column);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportParserErrorTest,
    ::testing::Values(TImportErrorCase{"UnterminatedAtEnd", "'abc",
                                       "Expected ' but instead found 'ab in import data", 1, 1},
                      TImportErrorCase{"UnterminatedBeforeLineBreak", "a\r\nb, \"xy\r\n",
                                       "Expected \" but instead found \"x in import data", 2, 4},
                      TImportErrorCase{"LoneQuoteAtEnd", "'", "Expected ' but instead found  in import data",
                                       1, 1},
                      TImportErrorCase{"DoubledQuoteIsNotAnEnd", "'a''",
                                       "Expected ' but instead found 'a' in import data", 1, 1}),
    [](const auto& info) { return info.param.Name; });

TEST(ImportParserTest, MessagesOfTheCallerErrors) {
  TImportParser parser(nullptr);
  Prepare(parser, ',');
  // The text is kept in a variable so that the characters passed to SetLine outlive the calls
  // below.
  const std::string text = "ab,\r\n";
  parser.SetLine(text.c_str());
  parser.NextToken();
  // Returns the message of whatever the given call raises. Raising does not move the parser on, so
  // the first three calls all refer to the token "ab".
  const auto message = [&](auto raise) {
    try {
      raise();
    } catch (const EVASKOREngineError& error) {
      return error.ErrorMessage;
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { parser.ErrorInvalid(); }), "Invalid expression ab found  in import data");
  EXPECT_EQ(message([&] { parser.Error("No fields specified"); }), "No fields specified in import data");
  EXPECT_EQ(message([&] { parser.ErrorExpectedChar('\n'); }), "Expected \n but instead found ab in import data");
  parser.NextToken();
  // Passes the comma and reaches the carriage return. There the same call reports something
  // missing, where on "ab" it named what it found instead.
  parser.NextToken();
  EXPECT_EQ(message([&] { parser.ErrorExpectedChar('\n'); }), "Missing \n in import data");
}

}  // namespace
}  // namespace vaskor
