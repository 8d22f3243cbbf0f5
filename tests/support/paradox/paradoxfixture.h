// Paradox tables written with pxlib for tests: every field type the converters meet, NULLs, memo and
// BLOB values in the record or in the .MB file, and encrypted tables.
// Invariant: a value is stored as pxlib stores it; a NULL leaves the field's bytes all zero.
//
// Usage:
//   WriteParadoxTable(dir.Path(), "Vorla2.db",
//                     {{"BinDir", TParadoxFieldType::Alpha, 60}, {"Count", TParadoxFieldType::Long}},
//                     {{"C:\\Vandrel\\", 3}, {TVariant(), 7}},  // TVariant() is NULL
//                     "7kelt");                                  // optional password
#pragma once

#include <string>
#include <vector>

#include "platform/dataset/variant.h"
#include "platform/paradox/paradoxreader.h"

namespace vaskor::test {

struct TParadoxFixtureField {
  std::string Name;
  TParadoxFieldType Type;
  // Alpha and Bytes: the length (1..255). BCD: the digits after the point (0..32). Memo and BLOB
  // kinds: the bytes the field takes in the record (11..250; the last 10 are the leader; 0 gives 10).
  // Other types have a fixed size and ignore it.
  int Size = 0;
};

// The values of one row by field position: Alpha, Bytes, memo and BLOB kinds take strings (bytes);
// Short, Long and AutoInc integers; Number and Currency doubles; Logical booleans; Date, Time and
// Timestamp date-times; BCD a decimal text such as "-1234.50". A row shorter than the field list
// leaves the missing fields NULL.
using TParadoxFixtureRow = std::vector<TVariant>;

// Writes folder/fileName (the name as given, e.g. "Vorla2.db"), and the .mb beside it when a field is
// of a memo or BLOB kind. Raises std::runtime_error when pxlib refuses, and for a memo or BLOB value of
// a table with a password that does not fit in its record (pxlib writes the .mb of such a table
// unencrypted, and the pointers to its shared blocks wrong). The header names `codePage` as the code
// page of the table's text (0: pxlib's own, 1252); text is stored as given either way.
void WriteParadoxTable(const std::string& folder, const std::string& fileName,
                       const std::vector<TParadoxFixtureField>& fields,
                       const std::vector<TParadoxFixtureRow>& rows, const std::string& password = "",
                       int codePage = 0);

// Writes an encrypted table as WriteParadoxTable does, with the memo and BLOB values that do not fit
// in the record in the .mb as pxlib writes it for such a table: unencrypted, a value of whole blocks
// where its record points, a value in a shared block under the wrong slot. No encrypted table holds
// such a file; its whole blocks pass every check a reader can make without decrypting them, so it
// shows whether a reader refuses the .mb of an encrypted table or reads it.
void WriteEncryptedParadoxTableWithPlainBlobFile(const std::string& folder, const std::string& fileName,
                                                 const std::vector<TParadoxFixtureField>& fields,
                                                 const std::vector<TParadoxFixtureRow>& rows,
                                                 const std::string& password);

// A value as tests compare it: "NULL", "int:5", "float:-2.5", "bool:True", "date:2018-01-01 00:00:00",
// "str:text"; a string longer than 64 bytes as "bytes:<length>:<FNV-1a 64 in hex>".
std::string DescribeParadoxValue(const TVariant& value);

}  // namespace vaskor::test
