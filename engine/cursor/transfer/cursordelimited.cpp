// Import and export of delimited text: one record per CR LF line, values converted with the caller's
// date, time and decimal formats. Invariant: the import reads the file in 64 KB chunks and only ever
// tokenizes whole lines, so line numbers and columns in its errors are those of the file.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/importparser.h"
#include "engine/runtime/paths.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

constexpr int32_t kTextChunkSize = 65536;
// The longest value text taken from a line or written into one.
constexpr size_t kMaxValueText = 512;
// Room for a value in either form: the longest text and its terminator, or the widest field.
constexpr size_t kValueBufferSize = 0x10000 + 2;
constexpr char kImportContext[] = "import data";

bool IsDateTimeType(TFieldDataType type) {
  return type == fdDate || type == fdTime || type == fdTimeStamp;
}

bool IsIntegerType(TFieldDataType type) {
  return type == fdSmallInt || type == fdInteger || type == fdWord || type == fdLargeInt;
}

// Plain digits (an optional minus first) into an integer field, in range; false for any other text,
// which then takes the general conversion.
bool PlainTextToInteger(std::string_view text, TFieldDataType type, uint8_t* bytes) {
  int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  switch (type) {
    case fdSmallInt:
      if (number < INT16_MIN || number > INT16_MAX) return false;
      PutUInt16LE(bytes, static_cast<uint16_t>(static_cast<int16_t>(number)));
      return true;
    case fdWord:
      if (number < 0 || number > UINT16_MAX) return false;
      PutUInt16LE(bytes, static_cast<uint16_t>(number));
      return true;
    case fdInteger:
      if (number < INT32_MIN || number > INT32_MAX) return false;
      PutInt32LE(bytes, static_cast<int32_t>(number));
      return true;
    default:
      PutInt64LE(bytes, number);
      return true;
  }
}

// The canonical text of an integer field's bytes.
std::string_view IntegerText(TFieldDataType type, const uint8_t* bytes, char* text, size_t size) {
  int64_t number = 0;
  switch (type) {
    case fdSmallInt:
      number = static_cast<int16_t>(GetUInt16LE(bytes));
      break;
    case fdWord:
      number = GetUInt16LE(bytes);
      break;
    case fdInteger:
      number = GetInt32LE(bytes);
      break;
    default:
      number = GetInt64LE(bytes);
      break;
  }
  const auto result = std::to_chars(text, text + size, number);
  return {text, static_cast<size_t>(result.ptr - text)};
}

// A value text needs quotes when reading it back would take it for structure or quotes.
bool NeedsQuotes(std::string_view text, char delimiter) {
  // One pass over the text: a set search would call memchr once per character.
  const bool stop = std::any_of(text.begin(), text.end(), [delimiter](char c) {
    return c == delimiter || c == '"' || c == '\'' || c == '\r' || c == '\n';
  });
  return stop || (!text.empty() && text.front() == ' ');
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t quote; (quote = text.find('"')) != std::string_view::npos; text.remove_prefix(quote + 1)) {
    out.append(text.substr(0, quote + 1));
    out += '"';
  }
  out.append(text);
  out += '"';
}

// The file of an import or export, opened or created on one side of the wire only.
class TTextFile {
 public:
  TTextFile() = default;
  ~TTextFile() {
    if (file_.IsOpen()) {
      try {
        file_.Close();
      } catch (...) {
      }
    }
  }
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  TEngineFile* operator->() { return &file_; }

 private:
  TEngineFile file_;
};

// The caller's file name for this side: a server session's client names a file inside the
// database's folder (relative to it), never one elsewhere in the server's file system.
std::string TransferFilePath(TDataCursor& cursor, const std::string& name, uint16_t code) {
  const std::string path = NormalizePathSeparators(name);
  if (!cursor.GetSession().IsServerSession()) return path;
  namespace fs = std::filesystem;
  const std::string folder = cursor.Directory().TSessionDatabase::Directory();
  const fs::path base = fs::path(folder).lexically_normal();
  fs::path full = fs::path(path);
  if (full.is_relative()) full = base / full;
  full = full.lexically_normal();
  const fs::path inside = full.lexically_relative(base);
  const bool confined = !folder.empty() && !inside.empty() && *inside.begin() != ".." && inside != "." &&
                        !full.filename().empty();
  if (!confined) cursor.RaiseError(code, "File name outside the database " + name);
  return full.string();
}

// Request items of both remote forms after the handle: the position; file name; delimiter (1 byte);
// field count (2 bytes); each field descriptor (768 bytes; a skipped column all zero); date format;
// time format; decimal separator (1 byte); field names first (written first on export); progress
// wanted. Reply: the cursor state.
void WriteTextTransferItems(TDataCursor& cursor, const std::string& fileName, char delimiter,
                            std::span<const TFieldDescriptor* const> fields, const std::string& dateFormat,
                            const std::string& timeFormat, char decimalSeparator, bool fieldNames,
                            bool progress) {
  TFrameWriter& request = cursor.Request();
  cursor.WritePosition();
  cursor.WriteStringParam(fileName);
  request.WriteUInt8(static_cast<uint8_t>(delimiter));
  request.WriteUInt16(static_cast<uint16_t>(fields.size()));
  std::array<uint8_t, kFieldDescriptorSize> image{};
  for (const TFieldDescriptor* field : fields) {
    image.fill(0);
    if (field != nullptr) field->Encode(image.data());
    cursor.WriteParam(image.data(), image.size());
  }
  cursor.WriteStringParam(dateFormat);
  cursor.WriteStringParam(timeFormat);
  request.WriteUInt8(static_cast<uint8_t>(decimalSeparator));
  request.WriteBool(fieldNames);
  request.WriteBool(progress);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Import

int32_t TDataCursor::ImportTable(const std::string& fileName, char delimiter,
                                 std::span<const TFieldDescriptor* const> fields, const std::string& dateFormat,
                                 const std::string& timeFormat, char decimalSeparator, bool fieldNamesFirst,
                                 bool progress) {
  OpenedTable();
  if (IsRemote()) {
    RemoteRequestKeepingState(REQUEST_IMPORTTABLE, [&] {
      WriteTextTransferItems(*this, fileName, delimiter, fields, dateFormat, timeFormat, decimalSeparator,
                             fieldNamesFirst, progress);
    });
    return 0;
  }

  TImportParser parser(this);
  parser.Delimiter = static_cast<uint8_t>(delimiter);
  parser.ErrorCode = VASKOR_IMPORTERROR;
  parser.DatabaseName = GetDatabaseName();
  parser.TableName = GetDisplayTableName();
  parser.Context = kImportContext;

  TTextFile file;
  file->SetFileName(TransferFilePath(*this, fileName, VASKOR_IMPORTERROR));
  file->SetReadOnly(true);
  file->Open();
  const int64_t fileSize = file->GetSize();

  // With the names line the columns come from the file instead.
  std::vector<const TFieldDescriptor*> columns;
  if (!fieldNamesFirst) columns.assign(fields.begin(), fields.end());
  if (columns.empty() && !fieldNamesFirst) parser.Error("No fields specified");
  std::vector<char> text(kTextChunkSize + 1, 0);
  std::vector<uint8_t> record(recordSize_);
  std::vector<char> value(kValueBufferSize, 0);
  InitRecord(record.data());
  // Whole lines wait in a small batch whose record hashes are worked out side by side; every line
  // still goes in, in its order, before anything after it is raised.
  constexpr size_t kBatch = 4;
  std::vector<uint8_t> batch(kBatch * record.size());
  size_t pending = 0;

  TProgressStepper stepper = NewProgressPhase();
  int32_t appended = 0;
  const auto appendBatch = [&] {
    const size_t count = pending;
    pending = 0;
    AppendBatch(batch.data(), count);
    appended += static_cast<int32_t>(count);
  };
  int64_t bytesRead = 0;
  int32_t carried = 0;  // bytes of an unfinished line kept at the front of the buffer
  int32_t line = 1;
  bool headerLine = fieldNamesFirst;
  size_t column = 0;
  bool valueSeen = false;    // on this line
  bool columnFilled = false;  // the current column has its value

  // How each column's values are read, settled once for the column rather than for every value.
  enum TReader : uint8_t { kReadNone, kReadInteger, kReadFloat, kReadDate, kReadGeneral };
  std::vector<TReader> readers;
  const auto settleReaders = [&] {
    readers.assign(columns.size(), kReadNone);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == nullptr || columns[i]->DataType == fdBlob) continue;
      const TFieldDataType type = columns[i]->DataType;
      readers[i] = IsIntegerType(type) ? kReadInteger
                   : type == fdFloat   ? kReadFloat
                   : type == fdDate    ? kReadDate
                                       : kReadGeneral;
    }
  };
  settleReaders();
  const TDateLayout dateLayout = ReadDateLayout(dateFormat);

  std::string scratch;
  // The plain forms are read straight from the line; anything else takes the general conversion.
  const auto storeValue = [&](const TFieldDescriptor& field, TReader reader) {
    std::string_view valueText = parser.TokenValue(scratch);
    if (valueText.size() > kMaxValueText) valueText = valueText.substr(0, kMaxValueText);
    if (valueText.empty() || reader == kReadNone) {
      PutField(field.FieldNumber, record.data(), false, false, nullptr);
      return;
    }
    uint8_t native[sizeof(double)];
    bool plain = true;
    if (reader == kReadInteger) {
      plain = PlainTextToInteger(valueText, field.DataType, native);
    } else if (reader == kReadFloat) {
      double number = 0;
      if (!TryTextToFloatWithDecimal(valueText, decimalSeparator, number)) parser.ErrorInvalid();
      std::memcpy(native, &number, sizeof number);
    } else if (reader == kReadDate) {
      int32_t day = 0;
      if (!TryDateWithLayout(valueText, dateLayout, day)) parser.ErrorInvalid();
      std::memcpy(native, &day, sizeof day);
    } else {
      plain = false;
    }
    if (plain) {
      PutField(field.FieldNumber, record.data(), false, false, native);
      return;
    }
    // Room for the text with its terminator or for the field's bytes, cleared only as far as used.
    const size_t room = std::max<size_t>(valueText.size() + 1, field.PhysicalSize + 1u);
    std::memcpy(value.data(), valueText.data(), valueText.size());
    std::memset(value.data() + valueText.size(), 0, room - valueText.size());
    auto* bytes = reinterpret_cast<uint8_t*>(value.data());
    bool converted = false;
    if (field.DataType == fdBCD) {
      converted = TextToNativeNumber(bytes, static_cast<int32_t>(room), field.DataType, field.Decimals,
                                     decimalSeparator);
    } else if (IsDateTimeType(field.DataType)) {
      converted = FormattedTextToNativeDateTime(bytes, static_cast<int32_t>(room), field.DataType, dateFormat,
                                                timeFormat);
    } else {
      converted = ConvertFieldValue(fdString, static_cast<int32_t>(valueText.size() + 1), 0, field.DataType,
                                    field.PhysicalSize, field.Decimals, bytes);
    }
    if (!converted) parser.ErrorInvalid();
    PutField(field.FieldNumber, record.data(), false, false, bytes);
  };
  // The end of a column: a column between delimiters or before the line end without a value is NULL.
  const auto closeColumn = [&](bool atLineEnd) {
    if (headerLine || columnFilled || (atLineEnd && column == 0)) return;
    if (column < columns.size() && columns[column] != nullptr) {
      PutField(columns[column]->FieldNumber, record.data(), false, false, nullptr);
    }
  };
  const auto endLine = [&] {
    closeColumn(true);
    if (headerLine) {
      if (columns.empty()) parser.Error("No fields specified");
      settleReaders();
      headerLine = false;
    } else if (valueSeen) {
      std::memcpy(batch.data() + pending * record.size(), record.data(), record.size());
      if (++pending == kBatch) appendBatch();
    }
    InitRecord(record.data());
    column = 0;
    valueSeen = false;
    columnFilled = false;
  };

  try {
    for (;;) {
      const int32_t wanted = kTextChunkSize - carried;
      const int32_t got = wanted > 0 ? file->ReadBuffer(text.data() + carried, wanted, true) : 0;
      bytesRead += got;
      const bool lastChunk = got < wanted || bytesRead >= fileSize;
      const int32_t length = carried + got;
      std::fill(text.begin() + length, text.end(), 0);
      const char* const dataEnd = text.data() + length;
      parser.SetLine(text.data());
      parser.Line = line;
      carried = 0;
      // Just past the chunk's last line feed: a line that starts there or later is not whole.
      const char* wholeEnd = dataEnd;
      while (wholeEnd > text.data() && wholeEnd[-1] != '\n') --wholeEnd;

      bool chunkDone = false;
      while (!chunkDone) {
        // A line is tokenized only when it is whole in the buffer (or the buffer holds nothing else).
        if (!lastChunk && parser.Current == parser.LineStart && parser.LineStart != text.data() &&
            parser.LineStart >= wholeEnd) {
          carried = static_cast<int32_t>(dataEnd - parser.LineStart);
          std::memmove(text.data(), parser.LineStart, static_cast<size_t>(carried));
          break;
        }
        const uint8_t type = parser.NextToken();
        switch (type) {
          case kImportEnd:
            // A zero byte inside the data, or a line longer than the buffer, is no text to import.
            if (!lastChunk || parser.Current < dataEnd) parser.ErrorInvalid();
            endLine();
            chunkDone = true;
            break;
          case '\r':
            if (parser.NextToken() != '\n') parser.ErrorExpectedChar('\n');
            [[fallthrough]];
          case '\n':
            endLine();
            parser.NewLine();
            line = parser.Line;
            break;
          default:
            if (type == parser.Delimiter) {
              closeColumn(false);
              ++column;
              columnFilled = false;
              break;
            }
            if (columnFilled) parser.ErrorInvalid();
            columnFilled = true;
            valueSeen = true;
            if (headerLine) {
              const std::string name = parser.TokenValue();
              if (column >= columns.size()) columns.resize(column + 1, nullptr);
              columns[column] = GetFieldDefByName(name);
              break;
            }
            if (column >= columns.size()) parser.Error("Invalid number of fields");
            if (columns[column] != nullptr) storeValue(*columns[column], readers[column]);
            break;
        }
      }
      appendBatch();
      if (progress && fileSize > 0) {
        StepProgress(stepper, static_cast<int>(std::min<int64_t>(bytesRead * 100 / fileSize, 100)));
      }
      if (chunkDone) break;
    }
  } catch (...) {
    // The lines before the failing one go in first; a failure among them is the one raised.
    appendBatch();
    throw;
  }
  file->Close();
  if (progress) FinishProgress(stepper);
  Resync();
  SetToBegin();
  return appended;
}

// ---------------------------------------------------------------------------------------------
// Export

int32_t TDataCursor::ExportTable(const std::string& fileName, char delimiter,
                                 std::span<const TFieldDescriptor* const> fields, const std::string& dateFormat,
                                 const std::string& timeFormat, char decimalSeparator, bool writeFieldNames,
                                 bool progress) {
  OpenedTable();
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_EXPORTTABLE,
        [&] {
          WriteTextTransferItems(*this, fileName, delimiter, fields, dateFormat, timeFormat, decimalSeparator,
                                 writeFieldNames, progress);
        },
        [this] { ReadCursorState(); });
    return 0;
  }

  if (fields.empty() || std::find(fields.begin(), fields.end(), nullptr) != fields.end()) {
    Raise(VASKOR_EXPORTERROR, {.Message = "No fields specified for export data"});
  }
  TTextFile file;
  file->SetFileName(TransferFilePath(*this, fileName, VASKOR_EXPORTERROR));
  file->CreateFile();

  std::string out;
  out.reserve(kTextChunkSize + 1);
  const auto put = [&](std::string_view piece) {
    if (out.size() + piece.size() > kTextChunkSize - 1 && !out.empty()) {
      file->WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
      out.clear();
    }
    out.append(piece);
  };
  const auto endValue = [&](size_t i) { put(i + 1 < fields.size() ? std::string_view(&delimiter, 1) : "\r\n"); };

  if (writeFieldNames) {
    for (size_t i = 0; i < fields.size(); ++i) {
      put(fields[i]->Name);
      endValue(i);
    }
  }

  std::vector<uint8_t> record(recordSize_);
  std::vector<uint8_t> value(kValueBufferSize);
  std::string piece;
  std::string scratchText;  // a float or date-time value's text
  TProgressStepper stepper = NewProgressPhase();
  const int32_t total = progress ? GetRecordCount() : 0;
  int32_t written = 0;
  SetToBegin();
  while (GetNextRecord(record.data()) == 0) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const TFieldDescriptor& field = *fields[i];
      const size_t room = std::max<size_t>(kMaxValueText + 1, field.PhysicalSize + 1u);
      // Strings, numbers and date-times are read from the field's bytes alone (a string up to its
      // zero); the other converters write their text over the whole room.
      const bool readInPlace = field.DataType == fdString || field.DataType == fdFloat ||
                               IsIntegerType(field.DataType) || IsDateTimeType(field.DataType);
      std::memset(value.data(), 0, readInPlace ? field.PhysicalSize + 1u : room);
      bool isNull = false;
      GetField(field.FieldNumber, record.data(), isNull, value.data());
      piece.clear();
      if (!isNull && field.DataType != fdBlob) {
        const auto size = static_cast<int32_t>(room);
        bool converted = true;
        if (field.DataType == fdString) {
          AppendQuoted(piece, reinterpret_cast<const char*>(value.data()));
        } else if (IsIntegerType(field.DataType)) {
          char digits[24];
          piece = IntegerText(field.DataType, value.data(), digits, sizeof digits);
        } else {
          std::string_view valueText;
          if (field.DataType == fdFloat) {
            // The text NativeNumberToText would store, taken without the trip through the buffer.
            double number = 0;
            std::memcpy(&number, value.data(), sizeof number);
            scratchText = FloatToTextWithDecimal(number, decimalSeparator);
            valueText = scratchText;
          } else if (IsDateTimeType(field.DataType)) {
            // As NativeDateTimeToFormattedText within the room, without storing the text first.
            scratchText.clear();
            converted =
                AppendNativeDateTimeText(value.data(), field.DataType, dateFormat, timeFormat, scratchText) &&
                scratchText.size() < room;
            valueText = scratchText;
          } else {
            if (field.DataType == fdBCD) {
              converted = NativeNumberToText(value.data(), size, field.DataType, decimalSeparator);
            } else {
              converted = ConvertFieldValue(field.DataType, field.PhysicalSize, field.Decimals, fdString,
                                            kMaxValueText + 1, 0, value.data());
            }
            valueText = reinterpret_cast<const char*>(value.data());
          }
          if (NeedsQuotes(valueText, delimiter)) {
            AppendQuoted(piece, valueText);
          } else {
            piece = valueText;
          }
        }
        if (!converted) Raise(VASKOR_EXPORTERROR, {.Field = field.Name, .Message = "Error exporting data value"});
      }
      put(piece);
      endValue(i);
    }
    ++written;
    if (progress && total > 0) {
      StepProgress(stepper, static_cast<int>(std::min<int64_t>(int64_t{written} * 100 / total, 100)));
    }
  }
  if (!out.empty()) file->WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
  file->Close();
  if (progress) FinishProgress(stepper);
  return written;
}

}  // namespace vaskor
