// What the tests that run one sequence on a remote and on a local database share: BLOB values made from
// their size and read back as short digests, statement parameters laid out in one record, a statement's
// run noted as one line, and two transcripts compared line by line. A line notes only what both sides
// must agree on, never a time or a handle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/engine/sql/resulttext.h"

namespace vaskor::test {

inline std::vector<uint8_t> NotePattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + size) % 251);
  return bytes;
}

// A short digest of a value for a transcript line: its size and a rolling sum.
inline std::string NoteDigest(const std::vector<uint8_t>& bytes) {
  uint64_t sum = 0;
  for (const uint8_t b : bytes) sum = sum * 131 + b;
  return std::to_string(bytes.size()) + ":" + std::to_string(sum);
}

// The whole note of `record`, read through an open value in steps as a stream would.
inline std::string ReadWholeNote(TDataCursor& cursor, std::vector<uint8_t>& record) {
  const int32_t size = cursor.OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadOnly);
  std::vector<uint8_t> bytes;
  for (int32_t at = 0; at < size;) {
    std::vector<uint8_t> piece(40000);
    const int32_t read = cursor.GetBlob(kNoteField, record.data(), false, 40000, at, piece.data());
    if (read <= 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + read);
    at += read;
  }
  cursor.FreeBlob(kNoteField, record.data(), false, false);
  return NoteDigest(bytes);
}

// Parameters laid out one after another in one record, as a caller of Execute builds them.
class TParams {
 public:
  TParams& Text(const std::string& value) {
    TFieldDescriptor& d = Add(fdString, static_cast<uint16_t>(value.size() + 1));
    std::memcpy(record_.data() + d.RecordOffset + 1, value.c_str(), value.size() + 1);
    return *this;
  }
  TParams& Integer(int32_t value) {
    TFieldDescriptor& d = Add(fdInteger, 4);
    PutInt32LE(record_.data() + d.RecordOffset + 1, value);
    return *this;
  }
  TParams& Null(TFieldDataType type, uint16_t size) {
    Add(type, size);
    record_[descriptors_.back().RecordOffset] = 0;
    return *this;
  }
  std::vector<const TFieldDescriptor*> Pointers() const {
    std::vector<const TFieldDescriptor*> pointers;
    for (const TFieldDescriptor& d : descriptors_) pointers.push_back(&d);
    return pointers;
  }
  const uint8_t* Record() const { return record_.empty() ? nullptr : record_.data(); }

 private:
  TFieldDescriptor& Add(TFieldDataType type, uint16_t physicalSize) {
    TFieldDescriptor& d = descriptors_.emplace_back();
    d.DataType = type;
    d.PhysicalSize = physicalSize;
    d.RecordOffset = static_cast<uint16_t>(record_.size());
    record_.resize(record_.size() + physicalSize + 1, 0);
    record_[d.RecordOffset] = 1;
    return d;
  }
  std::vector<TFieldDescriptor> descriptors_;
  std::vector<uint8_t> record_;
};

struct TStep {
  std::string Text;
  bool Live = true;
  TParams Params{};
};

// Every row of the cursor's view from its beginning, its BLOB columns left out.
inline std::vector<std::string> Rows(TDataCursor& cursor) {
  std::vector<std::string> rows;
  std::vector<uint8_t> record(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string line;
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
      const TFieldDescriptor& field = *cursor.GetFieldDef(n);
      if (field.Hidden != 0 || field.DataType == fdBlob) continue;
      line += (line.empty() ? "" : "|") + FieldText(cursor, n, record.data());
    }
    rows.push_back(line);
  }
  return rows;
}

// The two transcripts line by line, so that a difference shows where it begins.
inline void ExpectSameLines(const std::vector<std::string>& remote, const std::vector<std::string>& local) {
  for (size_t i = 0; i < std::min(remote.size(), local.size()); ++i) {
    ASSERT_EQ(remote[i], local[i]) << "line " << i;
  }
  EXPECT_EQ(remote.size(), local.size());
}

// Prepares and executes the step on a new statement of `database`, noting what the statement reports:
// its kind and flags, the code of each phase, the rows affected and a result's rows.
inline std::string StatementLine(TDataDirectory& database, const TStep& step) {
  std::ostringstream line;
  TQueryStatement* statement = TQueryStatement::Create(database);
  statement->RequestLive = step.Live;
  statement->SetMaxRowCount(-1);
  uint16_t code = CodeOf([&] { statement->Prepare(step.Text); });
  line << step.Text << " | prepare " << code;
  if (code == 0) {
    line << " kind " << int{statement->ResultKind} << " live " << statement->LiveResult << " all "
         << statement->AllColumns << " params " << statement->ParameterCount << " table '"
         << statement->TableName << "'";
    TDataCursor* result = nullptr;
    const std::vector<const TFieldDescriptor*> parameters = step.Params.Pointers();
    code = CodeOf([&] { result = statement->Execute(parameters, step.Params.Record(), false); });
    line << " | execute " << code << " affected " << statement->RowsAffected;
    if (code == 0 && result != nullptr) {
      EXPECT_EQ(result, statement->GetResultCursor());
      code = CodeOf([&] {
        line << " | " << result->GetRecordCount() << " rows";
        for (const std::string& row : Rows(*result)) line << " [" << row << "]";
      });
      if (code != 0) line << " | read " << code;
    }
  }
  statement->Destroy();
  return line.str();
}

}  // namespace vaskor::test
