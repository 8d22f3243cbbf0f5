// The Paradox side as a conversion run needs it: a password list and one table read row by row
// through its fields by position.
// Invariant: FieldValue and FieldName read the current row; positions run from 0 to FieldCount - 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dataset/variant.h"

namespace vaskor::datadirconvert {

class TSourceTable {
 public:
  virtual ~TSourceTable() = default;

  // Added to the session the table opens in; kept for the rest of the process.
  virtual void AddPassword(const std::string& password) = 0;

  virtual void SetDatabaseName(const std::string& folder) = 0;
  virtual void SetTableName(const std::string& name) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual bool Eof() = 0;
  // The rows that can be read.
  virtual int32_t RecordCount() = 0;
  // Rows the table counts that lie beyond the end of its file, which was cut short: none of them
  // can be read.
  virtual int32_t RecordsBeyondEnd() = 0;
  // 1-based.
  virtual int32_t RecNo() = 0;
  virtual int32_t FieldCount() = 0;
  virtual std::string FieldName(int32_t index) = 0;
  // Text values (strings and memo text) come written in `codePage` from the next Open on.
  virtual void SetTextCodePage(uint16_t codePage) = 0;
  // Characters of the open table's text read so far that the text code page lacks: each came as "?".
  virtual int64_t ReplacedCharacters() = 0;
  virtual TVariant FieldValue(int32_t index) = 0;
};

// A table of the Paradox reader in the process's default Paradox session.
std::unique_ptr<TSourceTable> NewParadoxSource();

}  // namespace vaskor::datadirconvert
