// The tokenizer of delimited text: splits one buffer of lines into bare values, quoted values and
// the one-character tokens of structure (delimiter, CR, LF, end). Invariant: it reads the caller's
// zero-terminated text in place and never scans past its terminating zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vaskor {

class TDataCursor;

// Token types besides the codes of one-character tokens.
inline constexpr uint8_t kImportEnd = 0;
inline constexpr uint8_t kImportBare = 1;
inline constexpr uint8_t kImportSingleQuoted = 3;
inline constexpr uint8_t kImportDoubleQuoted = 4;

class TImportParser {
 public:
  explicit TImportParser(TDataCursor* owner) : Owner(owner) {}
  virtual ~TImportParser() = default;
  TImportParser(const TImportParser&) = delete;
  TImportParser& operator=(const TImportParser&) = delete;

  TDataCursor* Owner;  // not owned
  uint8_t Delimiter = ',';
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string Context;
  const char* Text = nullptr;  // the caller's zero-terminated text
  const char* Current = nullptr;
  const char* TokenStart = nullptr;
  uint8_t TokenType = kImportEnd;
  const char* QuotedEnd = nullptr;
  int32_t Line = 0;
  const char* LineStart = nullptr;

  void SetLine(const char* text);
  // The caller has consumed a line break.
  void NewLine();
  uint8_t NextToken();
  std::string_view TokenText() const;
  // Quoted values without their quotes and with doubled quotes of their kind collapsed; other
  // tokens with both kinds of doubled quotes collapsed.
  std::string TokenValue() const;
  // The same value without a copy: a view of the text itself, or of `scratch` when quotes collapse.
  std::string_view TokenValue(std::string& scratch) const;
  bool IsTokenType(uint8_t type) const { return TokenType == type; }
  int32_t TokenColumn() const { return static_cast<int32_t>(TokenStart - LineStart) + 1; }

  [[noreturn]] void ErrorExpectedChar(char c) const;
  [[noreturn]] void ErrorInvalid() const;
  [[noreturn]] void Error(const std::string& message) const;

 private:
  [[noreturn]] void Raise(const std::string& message) const;
  void ScanQuoted(char quote);
};

}  // namespace vaskor
