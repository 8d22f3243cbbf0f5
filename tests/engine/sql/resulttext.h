// Reads a result cursor into text for the SQL tests, every field type included: integers and dates
// as numbers, floats with %g, BCD with its decimals, booleans as TRUE or FALSE, BLOBs as their bytes.
// Invariant: each row's visible columns are joined with "|", a NULL reads "NULL".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bcd.h"

namespace vaskor::test {

// One field of a record as text.
inline std::string FieldText(TDataCursor& cursor, int32_t number, uint8_t* record) {
  const TFieldDescriptor& field = *cursor.GetFieldDef(number);
  std::vector<uint8_t> value(std::max<size_t>(field.PhysicalSize, 64) + 1, 0);
  bool isNull = false;
  cursor.GetField(number, record, isNull, value.data());
  if (isNull) return "NULL";
  auto load = [&](auto v) {
    std::memcpy(&v, value.data(), sizeof v);
    return v;
  };
  char text[64];
  switch (field.DataType) {
    case fdString:
      return reinterpret_cast<const char*>(value.data());
    case fdSmallInt:
      return std::to_string(load(int16_t{}));
    case fdWord:
      return std::to_string(load(uint16_t{}));
    case fdInteger:
    case fdDate:
    case fdTime:
      return std::to_string(load(int32_t{}));
    case fdLargeInt:
      return std::to_string(load(int64_t{}));
    case fdBoolean:
      return load(int16_t{}) != 0 ? "TRUE" : "FALSE";
    case fdFloat:
    case fdTimeStamp:
      std::snprintf(text, sizeof text, "%g", load(double{}));
      return text;
    case fdBCD: {
      std::string decimal;
      BcdToText(value.data(), field.PhysicalDecimals, decimal);
      return decimal;
    }
    case fdBlob: {
      const int32_t size = cursor.OpenBlob(number, record, false, false, false, kBlobOpenReadOnly);
      std::string bytes(static_cast<size_t>(size), '\0');
      if (size > 0) cursor.GetBlob(number, record, false, size, 0, bytes.data());
      cursor.FreeBlob(number, record, false, false);
      return bytes;
    }
    default:
      return "?";
  }
}

// Every row of the cursor's view from its beginning.
inline std::vector<std::string> ResultRows(TDataCursor& cursor) {
  std::vector<std::string> rows;
  std::vector<uint8_t> record(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string line;
    bool first = true;
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
      if (cursor.GetFieldDef(n)->Hidden != 0) continue;
      if (!first) line += "|";
      first = false;
      line += FieldText(cursor, n, record.data());
    }
    rows.push_back(line);
  }
  return rows;
}

// Every row of the cursor's view from its beginning, each visible column made a value by
// `read(cursor, number, field, record)`.
template <typename Value, typename Read>
std::vector<std::vector<Value>> ResultValues(TDataCursor& cursor, Read read) {
  std::vector<std::vector<Value>> rows;
  std::vector<uint8_t> record(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::vector<Value> row;
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
      const TFieldDescriptor& field = *cursor.GetFieldDef(n);
      if (field.Hidden != 0) continue;
      row.push_back(read(cursor, n, field, record.data()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vaskor::test
