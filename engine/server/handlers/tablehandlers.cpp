// The main-port handlers of table and index maintenance (create, alter, repair, upgrade, empty, delete,
// rename, optimize, copy, import, export, streams, index additions and drops): each reads what the remote
// cursor sends, runs the cursor operation a local program would, and relays the operation's callbacks
// to the client. Invariant: the right is checked before any other item is read, every count is checked
// against its limit before anything is allocated for it, and a cursor an outer request uses is left alone.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/callbackrelay.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/stringlist.h"

namespace vaskor {
namespace {

// The most fields a definition may carry, and the most secondary indexes (slots 1 to 30).
constexpr int32_t kMaxDefinedFields = 1023;
constexpr int32_t kMaxSecondaryIndexes = kTextIndexSlot - 1;
// The most columns of an import or export.
constexpr int32_t kMaxTransferFields = 1024;
// Clients from these versions send the stream mode and the update-error flag, and the data-lost flag
// of an index build.
constexpr int64_t kClientVersionStreamModes = 41700;
constexpr int64_t kClientVersionIndexDataLost = 42500;
// The smallest item: its length alone.
constexpr size_t kItemLengthBytes = 4;

// A request nested in another's callback wait may not rebuild, drop or replace what the outer request is
// working on: its cursor, still pinned by that request, is refused (11308) before anything is read.
TRequestContext& RefuseCursorInUse(TRequestContext& context) {
  const std::span<const uint8_t> payload = context.Request.Payload();
  const size_t at = context.Request.Position();
  if (payload.size() - at >= 8 && GetInt32LE(payload.data() + at) == 4) {
    const auto id = static_cast<uint32_t>(GetInt32LE(payload.data() + at + 4));
    context.Handles.Find(id, THandleKind::Cursor);
    if (!context.Handles.CanRemove(id, THandleKind::Cursor))
      context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
  }
  return context;
}

class TMaintainedCursor : public TServedCursor {
 public:
  explicit TMaintainedCursor(TRequestContext& context, int right = kNoRight)
      : TServedCursor(RefuseCursorInUse(context), right) {}
};

// The cursor is about to work on the named table's files alone.
void TakeTable(TDataCursor& cursor, const std::string& name) {
  cursor.SetTableName(name);
  cursor.SetExclusive(true);
  cursor.SetReadOnly(false);
}

void ReadFieldDescriptor(TRequestContext& context, TFieldDescriptor& field) {
  std::array<uint8_t, kFieldDescriptorSize> image{};
  ReadExactItem(context, image.data(), image.size());
  field.Decode(image.data());
}

void ReadIndexDescriptor(TRequestContext& context, TIndexDescriptor& index) {
  std::array<uint8_t, kIndexDescriptorSize> image{};
  ReadExactItem(context, image.data(), image.size());
  index.Decode(image.data());
}

// A count of items still to come, each at least its length word: never more than the frame holds.
int32_t ReadBoundedCount(TRequestContext& context, int64_t value, int64_t limit) {
  const size_t left = context.Request.Payload().size() - context.Request.Position();
  if (value < 0 || value > limit || static_cast<uint64_t>(value) * kItemLengthBytes > left)
    RaiseMalformed(context);
  return static_cast<int32_t>(value);
}

// What create and alter take: the table's properties, its full-text parameters and its definitions.
struct TTableDefinition {
  uint32_t LocaleId = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  int32_t IndexPageSize = 0;
  int32_t BlobBlockSize = 0;
  int32_t LastAutoIncValue = 0;
  bool StopWordsGiven = false;
  TStringList StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  bool Option = false;  // create: overwrite; alter: no backup files
  bool Progress = false;
  bool DataLost = false;
  std::vector<TFieldDescriptor> Fields;
  int32_t IndexCount = 0;
  std::array<TIndexDescriptor, kIndexSlotCount> Indexes{};
};

void ReadProperties(TRequestContext& context, TTableDefinition& table) {
  TFrameReader& request = context.Request;
  table.LocaleId = request.ReadUInt32();
  table.UserMajorVersion = request.ReadUInt16();
  table.UserMinorVersion = request.ReadUInt16();
  table.Encrypted = request.ReadBool();
  table.Password = request.ReadString();
  table.Description = request.ReadString();
  table.IndexPageSize = request.ReadInt32();
  table.BlobBlockSize = request.ReadInt32();
  table.LastAutoIncValue = request.ReadInt32();
  // -1: no list, the table keeps its own (or the engine's).
  const int32_t words = request.ReadInt32();
  table.StopWordsGiven = words != -1;
  if (table.StopWordsGiven) {
    const int32_t count = ReadBoundedCount(context, words, INT32_MAX);
    for (int32_t i = 0; i < count; ++i) table.StopWords.Add(request.ReadString());
  }
  table.SpaceChars = StringToCharSet(request.ReadString());
  table.IncludeChars = StringToCharSet(request.ReadString());
}

void ReadDefinitions(TRequestContext& context, TTableDefinition& table) {
  TFrameReader& request = context.Request;
  const int32_t fields = ReadBoundedCount(context, request.ReadUInt16(), kMaxDefinedFields);
  table.Fields.resize(static_cast<size_t>(fields));
  for (TFieldDescriptor& field : table.Fields) ReadFieldDescriptor(context, field);
  table.IndexCount = ReadBoundedCount(context, request.ReadUInt8(), kMaxSecondaryIndexes);
  for (int32_t n = 0; n <= table.IndexCount; ++n)
    ReadIndexDescriptor(context, table.Indexes[static_cast<size_t>(n)]);
  ReadIndexDescriptor(context, table.Indexes[kTextIndexSlot]);
}

// ---------------------------------------------------------------------------------------------
// Create, alter, repair, upgrade

void ServeCreateTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightCreate);
  const std::string name = context.Request.ReadString();
  const bool tempTable = context.Request.ReadBool();
  TTableDefinition table;
  ReadProperties(context, table);
  table.Option = context.Request.ReadBool();
  ReadDefinitions(context, table);
  TakeTable(*cursor, name);
  cursor->SetTempTable(tempTable);
  cursor->CreateTable(table.LocaleId, table.UserMajorVersion, table.UserMinorVersion, table.Encrypted,
                      table.Password, table.Description, table.IndexPageSize, table.BlobBlockSize,
                      table.LastAutoIncValue, table.StopWordsGiven ? &table.StopWords : nullptr,
                      table.SpaceChars, table.IncludeChars, table.Option, table.Fields, table.IndexCount,
                      table.Indexes, false);
}

void ServeAlterTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightAlter);
  const std::string name = context.Request.ReadString();
  TTableDefinition table;
  ReadProperties(context, table);
  table.Option = context.Request.ReadBool();
  table.Progress = context.Request.ReadBool();
  table.DataLost = context.Request.ReadBool();
  ReadDefinitions(context, table);
  TakeTable(*cursor, name);
  RelayProgress(*cursor, context.Session, table.Progress, false);
  RelayDataLost(*cursor, context.Session, table.DataLost, false);
  cursor->AlterTable(table.LocaleId, table.UserMajorVersion, table.UserMinorVersion, table.Encrypted,
                     table.Password, table.Description, table.IndexPageSize, table.BlobBlockSize,
                     table.LastAutoIncValue, table.StopWordsGiven ? &table.StopWords : nullptr,
                     table.SpaceChars, table.IncludeChars, table.Option, table.Fields, table.IndexCount,
                     table.Indexes);
}

// Options: verify only, restamp BLOB versions, stepped progress wanted, log wanted, rebuild every index.
void ServeRepairTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightMaintain);
  const std::string name = context.Request.ReadString();
  std::array<bool, 5> options{};
  for (bool& option : options) option = context.Request.ReadBool();
  TakeTable(*cursor, name);
  RelaySteppedProgress(*cursor, context.Session, options[2], false);
  RelayLog(*cursor, context.Session, options[3], false);
  const bool sound = cursor->RepairTable(options[0], options[1], false, false, options[4]);
  context.Reply.WriteBool(sound);
}

void ServeUpgradeTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightMaintain);
  const std::string name = context.Request.ReadString();
  const bool progress = context.Request.ReadBool();
  const bool log = context.Request.ReadBool();
  TakeTable(*cursor, name);
  RelaySteppedProgress(*cursor, context.Session, progress, false);
  RelayLog(*cursor, context.Session, log, false);
  cursor->UpgradeTable(progress, log);
}

// ---------------------------------------------------------------------------------------------
// Empty, delete, rename, optimize, copy

void ServeEmptyTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightDelete);
  cursor->EmptyTable();
  WriteCursorState(context.Reply, *cursor);
}

void ServeDeleteTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightDrop);
  TakeTable(*cursor, context.Request.ReadString());
  cursor->DeleteTable();
}

void ServeRenameTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightRename);
  const std::string name = context.Request.ReadString();
  const std::string newName = context.Request.ReadString();
  TakeTable(*cursor, name);
  cursor->RenameTable(newName);
}

// The last byte is the client's progress wish; it travels on as the operation's option.
void ServeOptimizeTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightMaintain);
  const std::string name = context.Request.ReadString();
  const std::string indexName = context.Request.ReadString();
  const bool noBackup = context.Request.ReadBool();
  const uint8_t progress = context.Request.ReadUInt8();
  TakeTable(*cursor, name);
  RelayProgress(*cursor, context.Session, progress != 0, false);
  cursor->OptimizeTable(indexName, noBackup, progress);
}

// The destination database resolves through the configured names and needs right 4 there (the cursor
// operation sees to both on a server session).
void ServeCopyTable(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightCreate);
  const std::string database = context.Request.ReadString();
  const std::string table = context.Request.ReadString();
  const bool copyIndexes = context.Request.ReadBool();
  const uint8_t progress = context.Request.ReadUInt8();
  RelayProgress(*cursor, context.Session, progress != 0, true);
  cursor->CopyTable(database, table, copyIndexes, progress);
  WriteCursorState(context.Reply, *cursor);
}

// ---------------------------------------------------------------------------------------------
// Import and export

// Items after the position: file name, delimiter, field count and descriptors (all zero: a skipped
// column), date format, time format, decimal separator, field-names flag, progress flag. Each column
// is the cursor's own field of the descriptor's number: the client's image says which field, never
// where its bytes lie or how wide they are.
void ServeTextTransfer(TRequestContext& context, int right, bool import) {
  TMaintainedCursor cursor(context, right);
  ApplyClientPosition(context, *cursor);
  TFrameReader& request = context.Request;
  const std::string fileName = request.ReadString();
  const char delimiter = static_cast<char>(request.ReadUInt8());
  const int32_t count = ReadBoundedCount(context, request.ReadUInt16(), kMaxTransferFields);
  std::vector<int32_t> numbers(static_cast<size_t>(count), 0);
  for (int32_t& number : numbers) {
    std::array<uint8_t, kFieldDescriptorSize> image{};
    ReadExactItem(context, image.data(), image.size());
    const bool skipped = std::all_of(image.begin(), image.end(), [](uint8_t byte) { return byte == 0; });
    TFieldDescriptor field;
    field.Decode(image.data());
    number = skipped ? 0 : field.FieldNumber;
  }
  const std::string dateFormat = request.ReadString();
  const std::string timeFormat = request.ReadString();
  const char decimalSeparator = static_cast<char>(request.ReadUInt8());
  const bool fieldNames = request.ReadBool();
  const bool progress = request.ReadBool();
  std::vector<const TFieldDescriptor*> fields;
  if (cursor->Active()) {
    fields.reserve(numbers.size());
    for (const int32_t number : numbers)
      fields.push_back(number == 0 ? nullptr : cursor->GetFieldDef(number));
  }
  RelayProgress(*cursor, context.Session, progress, false);
  if (import) {
    cursor->ImportTable(fileName, delimiter, fields, dateFormat, timeFormat, decimalSeparator, fieldNames,
                        progress);
  } else {
    cursor->ExportTable(fileName, delimiter, fields, dateFormat, timeFormat, decimalSeparator, fieldNames,
                        progress);
  }
  WriteCursorState(context.Reply, *cursor);
}

void ServeImportTable(TRequestContext& context) {
  ServeTextTransfer(context, kRightInsert, true);
}

void ServeExportTable(TRequestContext& context) {
  ServeTextTransfer(context, kNoRight, false);
}

// ---------------------------------------------------------------------------------------------
// Streams

void ServeLoadFromStream(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightInsert);
  ApplyClientPosition(context, *cursor);
  TFrameReader& request = context.Request;
  const int32_t size = request.ReadInt32();
  const std::span<const uint8_t> stream = request.ReadParamSpan();
  if (size < 0 || stream.size() != static_cast<size_t>(size)) RaiseMalformed(context);
  const bool modes = context.ClientVersion >= kClientVersionStreamModes;
  const uint8_t mode = modes ? request.ReadUInt8() : 0;
  const bool progress = request.ReadBool();
  const bool updateErrors = modes && request.ReadBool();
  RelayProgress(*cursor, context.Session, progress, false);
  RelayUpdateError(*cursor, context.Session, mode == 2 && updateErrors, false);
  // A callback's wait receives its answer into the request's buffer: the load reads a copy of its own.
  const std::vector<uint8_t> bytes(stream.begin(), stream.end());
  cursor->LoadFromStream(bytes, mode, progress, updateErrors);
  WriteCursorState(context.Reply, *cursor);
}

void ServeSaveToStream(TRequestContext& context) {
  TMaintainedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  const uint8_t mode = context.ClientVersion >= kClientVersionStreamModes ? context.Request.ReadUInt8() : 0;
  const bool progress = context.Request.ReadBool();
  RelayProgress(*cursor, context.Session, progress, false);
  const std::vector<uint8_t> stream = cursor->SaveToStream(mode, progress);
  context.Reply.WriteInt32(static_cast<int32_t>(stream.size()));
  context.Reply.WriteParam(stream.data(), stream.size());
  WriteCursorState(context.Reply, *cursor);
}

// ---------------------------------------------------------------------------------------------
// Indexes

// Items after the position: the descriptor, the progress flag and (from 4.25) the data-lost flag; both
// travel on as the operation's options.
void ServeAddIndex(TRequestContext& context, bool primary) {
  TMaintainedCursor cursor(context, kRightCreate);
  ApplyClientPosition(context, *cursor);
  TIndexDescriptor index;
  ReadIndexDescriptor(context, index);
  const uint8_t progress = context.Request.ReadUInt8();
  const uint8_t dataLost =
      context.ClientVersion >= kClientVersionIndexDataLost ? context.Request.ReadUInt8() : 0;
  RelayProgress(*cursor, context.Session, progress != 0, true);
  RelayDataLost(*cursor, context.Session, dataLost != 0, true);
  if (primary) {
    cursor->AddPrimaryIndex(index, false, progress, dataLost);
  } else {
    cursor->AddSecondaryIndex(index, false, progress, dataLost);
  }
  WriteCursorState(context.Reply, *cursor);
}

void ServeAddPrimaryIndex(TRequestContext& context) {
  ServeAddIndex(context, true);
}

void ServeAddSecondaryIndex(TRequestContext& context) {
  ServeAddIndex(context, false);
}

void ServeDeleteIndex(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightDrop);
  ApplyClientPosition(context, *cursor);
  cursor->DeleteIndex(context.Request.ReadString());
  WriteCursorState(context.Reply, *cursor);
}

void ServeDeleteAllIndexes(TRequestContext& context) {
  TMaintainedCursor cursor(context, kRightDrop);
  ApplyClientPosition(context, *cursor);
  cursor->DeleteAllIndexes();
  WriteCursorState(context.Reply, *cursor);
}

}  // namespace

TRequestHandler FindTableHandler(uint16_t code) {
  switch (code) {
    case REQUEST_CREATETABLE:
      return ServeCreateTable;
    case REQUEST_ALTERTABLE:
      return ServeAlterTable;
    case REQUEST_REPAIRTABLE:
      return ServeRepairTable;
    case REQUEST_UPGRADETABLE:
      return ServeUpgradeTable;
    case REQUEST_EMPTYTABLE:
      return ServeEmptyTable;
    case REQUEST_DELETETABLE:
      return ServeDeleteTable;
    case REQUEST_RENAMETABLE:
      return ServeRenameTable;
    case REQUEST_OPTIMIZETABLE:
      return ServeOptimizeTable;
    case REQUEST_COPYTABLE:
      return ServeCopyTable;
    case REQUEST_IMPORTTABLE:
      return ServeImportTable;
    case REQUEST_EXPORTTABLE:
      return ServeExportTable;
    case REQUEST_LOADFROMSTREAM:
      return ServeLoadFromStream;
    case REQUEST_SAVETOSTREAM:
      return ServeSaveToStream;
    case REQUEST_ADDPRIMARYINDEX:
      return ServeAddPrimaryIndex;
    case REQUEST_ADDSECONDARYINDEX:
      return ServeAddSecondaryIndex;
    case REQUEST_DELETEINDEX:
      return ServeDeleteIndex;
    case REQUEST_DELETEALLINDEXES:
      return ServeDeleteAllIndexes;
    default:
      return nullptr;
  }
}

}  // namespace vaskor
