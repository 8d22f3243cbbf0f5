// A read-only, forward-moving view of one Paradox table (.db with its .MB), as the converters copy it.
// Invariant: every value is decoded from the raw record bytes and every length or offset read from a
// file is checked before use; a table that cannot be read right raises EParadoxError, never a guess.
// Of a file cut short only the records inside it are read; those beyond its end are counted.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dataset/variant.h"

namespace vaskor {

// Raised for every failure of the Paradox side; Message() is what a program shows.
class EParadoxError : public std::runtime_error {
 public:
  explicit EParadoxError(const std::string& message);
  std::string Message() const { return what(); }
};

enum class TParadoxFieldType {
  Alpha,
  Date,
  Short,
  Long,
  Currency,
  Number,
  Logical,
  Memo,
  Blob,
  FormattedMemo,
  Ole,
  Graphic,
  Time,
  Timestamp,
  AutoInc,
  BCD,
  Bytes
};

// The passwords a program has given; a table that is encrypted opens only when one of them matches.
class TParadoxSession {
 public:
  void AddPassword(const std::string& password);  // adding one twice keeps one
  void RemoveAllPasswords();
  const std::vector<std::string>& Passwords() const { return passwords_; }

 private:
  std::vector<std::string> passwords_;
};

TParadoxSession& DefaultParadoxSession();  // the programs' `Session`

class TParadoxTable {
 public:
  explicit TParadoxTable(TParadoxSession& session = DefaultParadoxSession());
  ~TParadoxTable();
  TParadoxTable(const TParadoxTable&) = delete;
  TParadoxTable& operator=(const TParadoxTable&) = delete;

  void SetDatabaseName(const std::string& folder);  // accepts '\' and '/'
  // "Vorla2.Db" or "Vorla2": ".db" is added when the name has no extension; the folder and the file
  // are found without regard to case.
  void SetTableName(const std::string& name);
  const std::string& DatabaseName() const { return folder_; }
  const std::string& TableName() const { return tableName_; }

  void Open();
  void Close();  // closing a closed table does nothing
  bool Active() const;

  void First();
  void Next();       // past the last record Eof turns true and stays so
  bool Eof() const;  // true right after First on an empty table
  // The records that can be read: those the header counts, less RecordsBeyondEnd.
  int RecordCount() const;
  // Records the header counts that lie beyond the end of a file cut short (a table that is not
  // encrypted); they cannot be read and are left out.
  int RecordsBeyondEnd() const;
  int RecNo() const;  // 1-based; 0 when on no record (at Eof)

  // The code page of the table's text as its header names it (437, 850, 1252, ...); 0 where it names
  // none (files before version 4.0).
  uint16_t CodePage() const;
  // Alpha and Memo values come written in `codePage` when the table's code page is another one that
  // the locale layer knows; 0, the default, gives them as stored. May be set before Open.
  void SetTextCodePage(uint16_t codePage);
  // The characters of the values read since Open that the text code page lacks: each came as "?".
  int64_t ReplacedCharacters() const;

  int FieldCount() const;
  const std::string& FieldName(int index) const;
  TParadoxFieldType FieldType(int index) const;
  int FieldSize(int index) const;  // bytes in the record; for BCD the digits after the point
  // NULL is a null variant for every type. Alpha: the bytes (trailing zeros cut); Short, Long,
  // AutoInc: integer; Number, Currency: double; Logical: boolean; Date, Time, Timestamp:
  // TVariant::FromDateTime; BCD: the exact decimal text with the field's scale ("-1234.50");
  // Memo, FormattedMemo, Blob, Graphic, Ole, Bytes: the bytes as a string. Alpha and Memo text in
  // the text code page (SetTextCodePage); FormattedMemo keeps its writer's binary layout as stored.
  // Of an encrypted table, a memo or BLOB value kept in the .MB file raises EParadoxError.
  TVariant FieldValue(int index) const;

 private:
  struct State;

  TParadoxSession& session_;
  std::string folder_;
  std::string tableName_;
  uint16_t textCodePage_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace vaskor
