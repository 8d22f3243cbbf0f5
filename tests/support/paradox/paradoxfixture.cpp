// Writing of Paradox test tables through pxlib.
#include "tests/support/paradox/paradoxfixture.h"

extern "C" {
#include <paradox.h>
}

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/paradox/paradoxvalues.h"
#include "platform/rtl/datetime.h"

namespace vaskor::test {

namespace {

// How one field is declared to pxlib: its type code, the bytes it takes in the record, and its
// decimal places. The sizes also give the field offsets, so they must match what pxlib lays out.
struct Layout {
  int Code;
  int Size;
  int Scale;
};

// Decides whether the table needs a .mb file and which values the check for encrypted tables
// applies to.
bool IsBlob(TParadoxFieldType type) {
  switch (type) {
    case TParadoxFieldType::Memo:
    case TParadoxFieldType::Blob:
    case TParadoxFieldType::FormattedMemo:
    case TParadoxFieldType::Ole:
    case TParadoxFieldType::Graphic: return true;
    default: return false;
  }
}

// Types of fixed width ignore the fixture's Size. For BCD, Size means the scale instead: a Size of
// 2 gives 17 bytes with 2 decimals. A BLOB kind with Size 0 gets 10 bytes in the record.
Layout LayoutOf(const TParadoxFixtureField& field) {
  switch (field.Type) {
    case TParadoxFieldType::Alpha: return {pxfAlpha, field.Size, 0};
    case TParadoxFieldType::Date: return {pxfDate, 4, 0};
    case TParadoxFieldType::Short: return {pxfShort, 2, 0};
    case TParadoxFieldType::Long: return {pxfLong, 4, 0};
    case TParadoxFieldType::Currency: return {pxfCurrency, 8, 0};
    case TParadoxFieldType::Number: return {pxfNumber, 8, 0};
    case TParadoxFieldType::Logical: return {pxfLogical, 1, 0};
    case TParadoxFieldType::Memo: return {pxfMemoBLOb, field.Size == 0 ? 10 : field.Size, 0};
    case TParadoxFieldType::Blob: return {pxfBLOb, field.Size == 0 ? 10 : field.Size, 0};
    case TParadoxFieldType::FormattedMemo: return {pxfFmtMemoBLOb, field.Size == 0 ? 10 : field.Size, 0};
    case TParadoxFieldType::Ole: return {pxfOLE, field.Size == 0 ? 10 : field.Size, 0};
    case TParadoxFieldType::Graphic: return {pxfGraphic, field.Size == 0 ? 10 : field.Size, 0};
    case TParadoxFieldType::Time: return {pxfTime, 4, 0};
    case TParadoxFieldType::Timestamp: return {pxfTimestamp, 8, 0};
    case TParadoxFieldType::AutoInc: return {pxfAutoInc, 4, 0};
    case TParadoxFieldType::BCD: return {pxfBCD, 17, field.Size};
    case TParadoxFieldType::Bytes: return {pxfBytes, field.Size, 0};
  }
  throw std::runtime_error("unknown Paradox field type");
}

// Message handler for pxlib that drops what it is told; failures are noticed through return codes
// instead.
void Ignore(pxdoc_t*, int, const char*, void*) {}

// pxlib seeks, reads and writes a file for every record it adds; a table is built in memory and
// written out once, which keeps tables of a million rows quick to make.
struct MemoryFile {
  std::string Bytes;
  size_t Position = 0;

  static ssize_t Read(void* cookie, char* buffer, size_t size) {
    auto* file = static_cast<MemoryFile*>(cookie);
    // At or past the end the count is 0, which stdio takes as end of file. With 10 bytes held and
    // the position at 8, a request for 4 returns 2.
    size_t count = file->Position < file->Bytes.size() ? std::min(size, file->Bytes.size() - file->Position) : 0;
    std::memcpy(buffer, file->Bytes.data() + file->Position, count);
    file->Position += count;
    return static_cast<ssize_t>(count);
  }
  static ssize_t Write(void* cookie, const char* buffer, size_t size) {
    auto* file = static_cast<MemoryFile*>(cookie);
    // Grows the file but never shortens it, so rewriting an earlier block keeps what follows. A
    // write beyond the end fills the gap with zeros: with 100 bytes held, 10 bytes written at 2048
    // give 2058.
    if (file->Bytes.size() < file->Position + size) file->Bytes.resize(file->Position + size);
    std::memcpy(file->Bytes.data() + file->Position, buffer, size);
    file->Position += size;
    return static_cast<ssize_t>(size);
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto* file = static_cast<MemoryFile*>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(file->Position)
                                                                : static_cast<off64_t>(file->Bytes.size());
    // A target before the start is refused with the position unchanged; casting it to size_t would
    // give a huge position. A target past the end is allowed, as Read and Write both handle it.
    // The new position must also go back through offset, which stdio reads after the call.
    if (base + *offset < 0) return -1;
    file->Position = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(file->Position);
    return 0;
  }
  // Nothing is released here, because Finish still needs the bytes after the stream is closed.
  static int Close(void*) { return 0; }
};

// Owns the pxlib document over a memory file; Finish writes the header, the last block and the file.
class Document {
 public:
  Document() : doc_(PX_new3(Ignore, nullptr, nullptr, nullptr, nullptr)) {
    // The stream keeps the address of memory_, so the document must stay where it was built. It is
    // opened for both reading and writing because pxlib also reads back through it.
    file_ = fopencookie(&memory_, "w+", {MemoryFile::Read, MemoryFile::Write, MemoryFile::Seek, MemoryFile::Close});
    if (file_ == nullptr) throw std::runtime_error("no memory file for a Paradox table");
  }
  ~Document() {
    // A null doc_ means that Finish has already closed everything; otherwise an exception came
    // first, and the document is closed without writing the table to disk.
    if (doc_ != nullptr) Close();
  }
  pxdoc_t* Doc() const { return doc_; }
  FILE* File() const { return file_; }

  void Finish(const std::string& path) {
    // Closing comes first because pxlib and stdio may still hold unwritten data; until then
    // memory_ can be incomplete.
    Close();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(memory_.Bytes.data(), static_cast<std::streamsize>(memory_.Bytes.size()));
    // A path that could not be opened also ends here, since the stream's failed state lasts
    // through write and flush.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }

 private:
  void Close() {
    // pxlib must finish before the stream is closed, as it still writes through it.
    PX_close(doc_);
    PX_delete(doc_);
    doc_ = nullptr;
    std::fclose(file_);
  }

  MemoryFile memory_;
  pxdoc_t* doc_;
  FILE* file_ = nullptr;
};

// Stores one non-null value at the field's place in the record. The caller has zeroed the record
// and skips NULL values.
void PutValue(pxdoc_t* doc, const Layout& layout, TParadoxFieldType type, const TVariant& value, char* data) {
  switch (type) {
    case TParadoxFieldType::Alpha:
    case TParadoxFieldType::Bytes: {
      std::string bytes = value.AsString();
      // Text longer than the field is cut: "Widget" in a field of 5 becomes "Widge". Shorter text
      // keeps the zeros behind it.
      std::memcpy(data, bytes.data(), std::min<size_t>(bytes.size(), static_cast<size_t>(layout.Size)));
      break;
    }
    case TParadoxFieldType::Short: PX_put_data_short(doc, data, 2, static_cast<short>(value.AsInt64())); break;
    case TParadoxFieldType::Long:
    case TParadoxFieldType::AutoInc: PX_put_data_long(doc, data, 4, static_cast<int>(value.AsInt64())); break;
    case TParadoxFieldType::Number:
    case TParadoxFieldType::Currency: PX_put_data_double(doc, data, 8, value.AsFloat()); break;
    case TParadoxFieldType::Logical: PX_put_data_byte(doc, data, 1, value.AsBoolean() ? 1 : 0); break;
    case TParadoxFieldType::Date: PX_put_data_long(doc, data, 4, DateTimeToTimeStamp(value.AsDateTime()).Date); break;
    case TParadoxFieldType::Time: PX_put_data_long(doc, data, 4, DateTimeToTimeStamp(value.AsDateTime()).Time); break;
    case TParadoxFieldType::Timestamp: {
      TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      // A timestamp is one count of milliseconds, days included: day 2 at 1000 ms gives 172801000.
      // The day is made a double before multiplying, because the product for present-day dates
      // does not fit in 32 bits.
      PX_put_data_double(doc, data, 8, static_cast<double>(stamp.Date) * kMSecsPerDay + stamp.Time);
      break;
    }
    case TParadoxFieldType::BCD: {
      std::string text = value.AsString();
      PX_put_data_bcd(doc, data, layout.Scale, text.data());
      break;
    }
    default: {
      std::string bytes = value.AsString();
      // Handles the BLOB kinds. layout.Size is the room in the record, while the value itself may
      // be longer and then goes to the .mb file, which therefore has to be set beforehand.
      if (PX_put_data_blob(doc, data, layout.Size, bytes.data(), static_cast<int>(bytes.size())) < 0) {
        throw std::runtime_error("pxlib could not store a BLOB value");
      }
      break;
    }
  }
}

void Write(const std::string& folder, const std::string& fileName,
           const std::vector<TParadoxFixtureField>& fields, const std::vector<TParadoxFixtureRow>& rows,
           const std::string& password, int codePage, bool plainBlobFile) {
  // The static makes PX_boot run once per process, however many tables are written.
  static const bool booted = (PX_boot(), true);
  (void)booted;
  Document document;
  pxdoc_t* doc = document.Doc();
  std::vector<Layout> layouts;
  // The list and the names come from the document's own allocator because pxlib keeps them and
  // frees them with the document; nothing here may free them.
  auto* list = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * fields.size(), "fixture fields"));
  bool blobs = false;
  int recordSize = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    layouts.push_back(LayoutOf(fields[i]));
    list[i].px_fname = PX_strdup(doc, fields[i].Name.c_str());
    list[i].px_ftype = static_cast<char>(layouts[i].Code);
    list[i].px_flen = layouts[i].Size;
    list[i].px_fdc = layouts[i].Scale;
    blobs = blobs || IsBlob(fields[i].Type);
    // The record is the fields' sizes added without gaps: an Alpha of 20, a Long and a BCD make 20
    // + 4 + 17 = 41 bytes.
    recordSize += layouts[i].Size;
  }
  std::string path = folder + "/" + fileName;
  if (PX_create_fp(doc, list, static_cast<int>(fields.size()), document.File(), pxfFileTypNonIndexDB) < 0 ||
      PX_set_parameter(doc, "tablename", fileName.c_str()) < 0) {
    throw std::runtime_error("pxlib could not create " + path);
  }
  // A code page of 0 leaves pxlib's own default in place.
  if (codePage != 0 && PX_set_value(doc, "codepage", static_cast<float>(codePage)) < 0) {
    throw std::runtime_error("pxlib could not set the code page of " + path);
  }
  // pxlib writes the .mb of an encrypted table unencrypted, and the pointers to its shared blocks wrong:
  // only values kept in the record come out as an encrypted table holds them.
  for (const auto& row : rows) {
    // Checks all rows before the first is written. Without a password, or when the caller accepts
    // a plain .mb file, the loop condition skips the check.
    for (size_t i = 0; i < fields.size() && i < row.size() && !password.empty() && !plainBlobFile; ++i) {
      // The leader takes part of the field, so a field of kBlobLeaderBytes + 10 bytes holds values
      // of up to 10 bytes; one of 11 is refused.
      if (IsBlob(fields[i].Type) && !row[i].IsNull() &&
          row[i].AsString().size() > static_cast<size_t>(layouts[i].Size - kBlobLeaderBytes)) {
        throw std::runtime_error(
            "pxlib cannot write memo or BLOB values of encrypted tables outside the record");
      }
    }
  }
  // Set before the first record, so that every record is written under the password.
  if (!password.empty() && PX_set_parameter(doc, "password", password.c_str()) < 0) {
    throw std::runtime_error("pxlib could not set the password of " + path);
  }
  if (blobs) {
    // Replaces the ending after the last dot: "orders.db" gets "orders.mb". Unlike the table, this
    // file is given to pxlib by path and does not go through the memory file.
    std::string blobPath = path.substr(0, path.rfind('.')) + ".mb";
    if (PX_set_blob_file(doc, blobPath.c_str()) < 0) throw std::runtime_error("pxlib could not create " + blobPath);
  }
  std::vector<char> record(static_cast<size_t>(recordSize));
  int position = 0;
  for (const auto& row : rows) {
    // The buffer is shared by all rows, so without clearing, a NULL would show the previous row's
    // value. Zero bytes are how a Paradox record holds NULL, which also covers rows with fewer
    // values than fields.
    std::fill(record.begin(), record.end(), 0);
    int offset = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < row.size() && !row[i].IsNull()) PutValue(doc, layouts[i], fields[i].Type, row[i], record.data() + offset);
      // Moves on for skipped values too, or the later fields would land in the wrong place. Sizes
      // 20, 4 and 17 give offsets 0, 20 and 24.
      offset += layouts[i].Size;
    }
    // Naming the position spares pxlib a search for the end of the table at every record.
    if (PX_put_recordn(doc, record.data(), position++) < 0) throw std::runtime_error("pxlib could not write a record of " + path);
  }
  // The table reaches the disk only here; an exception before this leaves no new table file,
  // though a .mb file may already exist.
  document.Finish(path);
}

}  // namespace

void WriteParadoxTable(const std::string& folder, const std::string& fileName,
                       const std::vector<TParadoxFixtureField>& fields,
                       const std::vector<TParadoxFixtureRow>& rows, const std::string& password,
                       int codePage) {
  // With plainBlobFile false, an encrypted table is refused when one of its BLOB values does not
  // fit in the record.
  Write(folder, fileName, fields, rows, password, codePage, false);
}

void WriteEncryptedParadoxTableWithPlainBlobFile(const std::string& folder, const std::string& fileName,
                                                 const std::vector<TParadoxFixtureField>& fields,
                                                 const std::vector<TParadoxFixtureRow>& rows,
                                                 const std::string& password) {
  // An empty password would make Write produce an unencrypted table without complaint, so it is
  // refused here.
  if (password.empty()) throw std::runtime_error("an encrypted Paradox table needs a password");
  Write(folder, fileName, fields, rows, password, 0, true);
}

// The prefix names the type, so the integer 1 and the text "1" give different descriptions in a
// comparison.
std::string DescribeParadoxValue(const TVariant& value) {
  switch (value.Type()) {
    case TVarType::varNull: return "NULL";
    case TVarType::varInt64: return "int:" + value.AsString();
    case TVarType::varDouble: return "float:" + value.AsString();
    case TVarType::varBoolean: return "bool:" + value.AsString();
    case TVarType::varDate: return "date:" + DateTimeToText(value.AsDateTime());
    case TVarType::varString: {
      const std::string& text = *value.StringPtr();
      if (text.size() <= 64) return "str:" + text;
      // Longer values are reduced to their length and a 64-bit hash, which keeps failure messages
      // short: 100 bytes give "bytes:100:" and 16 hex digits. The multiplication wraps at 64 bits
      // by design of unsigned arithmetic.
      uint64_t hash = 0xcbf29ce484222325u;
      // The unsigned loop variable matters: a signed char of 0x80 or above would be sign-extended
      // and change the upper bits of the hash.
      for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
      return "bytes:" + std::to_string(text.size()) + ":" + hex;
    }
  }
  // Reached only by a variant type that has no case above.
  return "?";
}

}  // namespace vaskor::test
