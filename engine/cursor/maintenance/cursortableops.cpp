// Operations on a whole table through a cursor: deleting, renaming and emptying it, rewriting it in the
// order of an index (optimize) and copying it to another name or database. Invariant: optimize replaces
// the table only after every record reached the new table; until then the old files stay as they were,
// and a table whose files another handle holds open is never deleted, renamed or replaced (11013).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/maintenance/worktable.h"
#include "platform/rtl/bytes.h"
#include "engine/runtime/strings.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string WithoutTrailingSeparators(std::string name) {
  while (!name.empty() && IsSeparator(name.back())) name.pop_back();
  return name;
}

std::string WithoutOuterSeparators(const std::string& name) {
  std::string result = WithoutTrailingSeparators(name);
  const size_t first = result.find_first_not_of("\\/");
  return first == std::string::npos ? std::string() : result.substr(first);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delete, rename, empty

void TDataCursor::DeleteTable() {
  directory_.CommitIfActive();
  if (active_) Raise(VASKOR_TABLEOPEN);
  TDataHeaderImage header{};
  std::string password;
  GetDataHeader(header, password);
  directory_.DeleteTable(tableName_);
  if (IsRemote()) SimpleRemoteRequest(REQUEST_DELETETABLE, [this] { WriteStringParam(tableName_); });
}

void TDataCursor::RenameTable(const std::string& newName) {
  directory_.CommitIfActive();
  if (active_) Raise(VASKOR_TABLEOPEN);
  TDataHeaderImage header{};
  std::string password;
  GetDataHeader(header, password);
  directory_.RenameTable(tableName_, directory_, newName, false);
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_RENAMETABLE, [&] {
      WriteStringParam(tableName_);
      WriteStringParam(newName);
    });
  }
}

void TDataCursor::EmptyTable() {
  OpenedTable();
  directory_.CommitIfActive();
  RequireExclusiveWrite();
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_EMPTYTABLE, {}, [this] { ReadCursorState(); });
    return;
  }
  TDataTable& table = OpenedTable();
  // The parameters live in the index file: read before it is cut, written again at close.
  GetTextIndexParams();
  FreeAllBlobs(true);
  table.Empty();
  textParams_.Dirty = true;
  EmptyLeafCopy();
  FlushBuffers(false, false, true, true, table.HasBlobFields());
  RefreshRangeAndFilters();
  SetToBegin();
}

// ---------------------------------------------------------------------------------------------
// Optimize and copy

void TDataCursor::CreateLike(TDataCursor& target, std::span<TFieldDescriptor> fields, int32_t indexCount,
                             std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  TDataTable& table = OpenedTable();
  // Copies: the parameters are the cursor's own, and the target may be this table's own session.
  const TLocaleStringList stopWords = GetStopWords();
  const TCharSet spaces = GetSpaceChars();
  const TCharSet includes = GetIncludeChars();
  target.CreateTable(localeId_, table.GetUserMajorVersion(), table.GetUserMinorVersion(), table.Encrypted(),
                     table.GetPassword(), table.GetDescription(), table.GetIndexPageSize(),
                     table.GetBlobBlockSize(), table.GetLastAutoIncValue(), &stopWords, spaces, includes,
                     true, fields, indexCount, indexes, false);
}

void TDataCursor::AppendCopyTo(TDataCursor& target, uint8_t* record, std::span<const int32_t> sources) {
  // Not the target's work record: the append itself works in that one.
  std::vector<uint8_t> image(target.RecordSize());
  uint8_t* out = image.data();
  target.InitRecord(out);
  try {
    for (size_t i = 0; i < sources.size(); ++i) {
      const TFieldDescriptor& from = *GetFieldDef(sources[i]);
      const TFieldDescriptor& to = *target.GetFieldDef(static_cast<int32_t>(i + 1));
      const uint8_t* value = record + from.RecordOffset;
      uint8_t* slot = out + to.RecordOffset;
      if (from.DataType != fdBlob) {
        std::memcpy(slot, value, std::min<size_t>(from.PhysicalSize, to.PhysicalSize) + 1u);
        continue;
      }
      // A BLOB is read whole and written into a new BLOB of the target: chains never cross tables.
      std::memset(slot, 0, to.PhysicalSize + 1u);
      if (value[0] == 0) continue;
      const int32_t size = OpenBlob(sources[i], record, false, true, false, kBlobOpenReadOnly);
      std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
      const int32_t read = size > 0 ? GetBlob(sources[i], record, false, size, 0, bytes.data()) : 0;
      target.OpenBlob(static_cast<int32_t>(i + 1), out, false, true, false, kBlobOpenReadWrite);
      if (read > 0) target.PutBlob(static_cast<int32_t>(i + 1), out, false, read, bytes.data(), 0);
    }
    std::memcpy(out + kRecordIdOffset, record + kRecordIdOffset, kRecordHashOffset - kRecordIdOffset);
    std::memcpy(out + kRecordHashOffset, record + kRecordHashOffset, kRecordHeaderSize - kRecordHashOffset);
    // A result row may have gone in without a hash, and its hash leaves out the hidden columns that
    // stay behind: the copy of a result is hashed as the table it now is.
    target.AppendRecord(out, false, resultCursor_, true, true);
  } catch (...) {
    Quietly([&] { target.FreeAllBlobs(true); });
    Quietly([&] { FreeAllBlobs(false); });
    throw;
  }
  target.FreeAllBlobs(true);
  FreeAllBlobs(false);
}

int32_t TDataCursor::OptimizeTable(const std::string& indexName, bool noBackup, uint8_t option) {
  directory_.CommitIfActive();
  if (active_) Raise(VASKOR_TABLEOPEN);
  if (!exclusive_) Raise(VASKOR_NEEDEXCLACCESS);
  if (readOnly_) Raise(VASKOR_OSEACCES);
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_OPTIMIZETABLE, [&] {
      WriteStringParam(tableName_);
      WriteStringParam(indexName);
      Request().WriteBool(noBackup);
      Request().WriteUInt8(option);
    });
    return 0;
  }

  TDataSession& session = GetSession();
  // Closing the cursor clears its callbacks; the last report still goes to the caller's routine.
  const TProgressCallback progress = onProgress_;
  TProgressStepper stepper = NewProgressPhase();
  TDatabaseUse workDatabase(session);
  TWorkCursor work;
  std::string workName;
  bool replacing = false;
  int32_t copied = 0;
  try {
    // Exclusive: another handle on the table's files refuses the open (11013).
    OpenCursor();
    SetIndexName(indexName);
    TDataTable& table = OpenedTable();

    workDatabase.Set(session.OpenDatabase(directory_.IsMemory() ? directory_.DatabaseName() : std::string(),
                                          directory_.TSessionDatabase::Directory(), false, false, false));
    TDataDirectory& workDirectory = workDatabase.Get();

    std::vector<TFieldDescriptor> fields;
    std::vector<int32_t> sources;
    for (int32_t n = 1; n <= table.GetFieldCount(); ++n) {
      fields.push_back(*table.GetFieldDef(n));
      sources.push_back(n);
    }
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    const int32_t indexCount = table.GetIndexCount();
    for (int32_t n = 0; n <= indexCount; ++n) indexes[n] = table.GetIndexDef(n);
    indexes[kTextIndexSlot] = table.GetIndexDef(kTextIndexSlot);

    work.Set(TDataCursor::Create(workDirectory));
    workName = workDirectory.GetUniqueTableName(false);
    work->SetTableName(workName);
    work->SetDisplayTableName(tableName_);
    work->SetTempTable(false);
    work->SetExclusive(true);
    CreateLike(*work, fields, indexCount, indexes);
    work->OpenCursor();
    work->SetKeepRecordIDs(true);
    work->SetNoTriggers(true);
    work->SetActiveIndex(kPhysicalOrder);

    const int32_t total = GetRecordCount();
    MoveFirst();
    while (!eof_ && navigation_.PhysicalRecordNumber != 0) {
      LoadCurrentRecord(kDirectionForward);
      AppendCopyTo(*work, currentRecord_->Data(), sources);
      ++copied;
      StepProgress(stepper, TProgressStepper::RoundedPercent(copied, total));
      MoveBy(1);
    }
    work->SetLastAutoIncValue(table.GetLastAutoIncValue());
    work->SetLastRecordID(table.GetLastRecordID());
    work->CloseCursor();
    CloseCursor();

    // The old files go first: one that another handle holds open stops the swap here (11013).
    if (noBackup) {
      DeleteTable();
    } else {
      BackupTableFiles();
    }
    replacing = true;
    workDirectory.RenameTable(workName, directory_, tableName_, false);
  } catch (...) {
    work.Free();
    Quietly([&] { CloseCursor(); });
    // Before the swap the new table is only a copy; once the old files are gone it is the table.
    if (!workName.empty() && !replacing) Quietly([&] { workDatabase.Get().DeleteTable(workName); });
    throw;
  }
  work.Free();
  workDatabase.Close();
  if (stepper.FinalDue() && progress.Assigned()) progress.Routine(progress.Owner, 100);
  return copied;
}

TDataDirectory& TDataCursor::OpenCopyDestination(const std::string& name) {
  TDataSession& session = GetSession();
  std::string databaseName = WithoutTrailingSeparators(name);
  if (session.IsServerSession()) {
    databaseName = databaseName.empty() ? directory_.DatabaseName() : WithoutOuterSeparators(databaseName);
    std::string path;
    session.ResolveDatabaseName(databaseName, path);
    TSessionDatabase* database = session.OpenDatabase(databaseName, path, true, false, false);
    try {
      session.QueryDatabaseRights(databaseName);
      session.CheckRight(*database, 4);
    } catch (...) {
      Quietly([&] { session.CloseDatabase(database); });
      throw;
    }
    return static_cast<TDataDirectory&>(*database);
  }
  if (databaseName.empty()) {
    return static_cast<TDataDirectory&>(
        *session.OpenDatabase(directory_.IsMemory() ? directory_.DatabaseName() : std::string(),
                              directory_.TSessionDatabase::Directory(), directory_.IsMemory(), false, false));
  }
  if (SameText(WithoutOuterSeparators(databaseName), "Memory")) {
    std::string path;
    session.ResolveDatabaseName("Memory", path);
    return static_cast<TDataDirectory&>(*session.OpenDatabase("Memory", path, true, false, false));
  }
  return static_cast<TDataDirectory&>(
      *session.OpenDatabase(std::string(), databaseName, false, false, false));
}

// Request items after the handle: destination database; destination table; copy indexes; option.
// Reply: the cursor state.
void TDataCursor::CopyTable(const std::string& destinationDatabase, const std::string& destinationTable,
                            bool copyIndexes, uint8_t option) {
  TDataTable& table = OpenedTable();
  directory_.CommitIfActive();
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_COPYTABLE,
        [&] {
          WriteStringParam(destinationDatabase);
          WriteStringParam(destinationTable);
          Request().WriteBool(copyIndexes);
          Request().WriteUInt8(option);
        },
        [this] { ReadCursorState(); });
    return;
  }

  BeginReadLocked();
  TDatabaseUse destination(GetSession());
  TWorkCursor target;
  try {
    destination.Set(&OpenCopyDestination(destinationDatabase));

    // Hidden columns stay behind; the copies are numbered by position, and an index comes along only
    // when every key field of it does.
    std::vector<TFieldDescriptor> fields;
    std::vector<int32_t> sources;
    std::vector<uint16_t> positionOf(0x10000, 0);
    for (int32_t n = 1; n <= fieldCount_; ++n) {
      const TFieldDescriptor& field = *GetFieldDef(n);
      if (field.Hidden != 0) continue;
      TFieldDescriptor copy = field;
      copy.Computed = 0;
      copy.ExpressionId = 0;
      copy.FieldNumber = static_cast<uint16_t>(fields.size() + 1);
      positionOf[field.FieldNumber] = copy.FieldNumber;
      fields.push_back(copy);
      sources.push_back(n);
    }
    // The key fields renumbered; false when one of them is not copied.
    const auto carry = [&](TIndexDescriptor& index, bool keepMissing) {
      std::array<uint16_t, kMaxIndexKeyFields> numbers{};
      size_t kept = 0;
      for (size_t i = 0; i < kMaxIndexKeyFields && index.FieldNumbers[i] != 0; ++i) {
        const uint16_t number = index.FieldNumbers[i];
        uint16_t mapped = number;
        if (number != kRecordIdKeyField && number != kRecordHashKeyField) mapped = positionOf[number];
        if (mapped == 0) {
          if (!keepMissing) return false;
          continue;
        }
        index.Descending[kept] = index.Descending[i];
        numbers[kept++] = mapped;
      }
      for (size_t i = kept; i < kMaxIndexKeyFields; ++i) index.Descending[i] = 0;
      index.FieldNumbers = numbers;
      return true;
    };
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    int32_t indexCount = 0;
    if (copyIndexes) {
      TIndexDescriptor primary = table.GetIndexDef(kPrimaryIndexNumber);
      if (carry(primary, false)) indexes[kPrimaryIndexNumber] = primary;
      for (int32_t n = 1; n <= table.GetIndexCount(); ++n) {
        TIndexDescriptor index = table.GetIndexDef(n);
        if (carry(index, false)) indexes[++indexCount] = index;
      }
      TIndexDescriptor text = table.GetIndexDef(kTextIndexSlot);
      carry(text, true);
      indexes[kTextIndexSlot] = text;
    }

    target.Set(TDataCursor::Create(destination.Get()));
    target->SetTableName(destinationTable);
    target->SetDisplayTableName(tableName_);
    target->SetExclusive(true);
    CreateLike(*target, fields, indexCount, indexes);
    target->OpenCursor();
    target->SetKeepRecordIDs(true);
    target->SetNoTriggers(true);
    target->SetActiveIndex(kPhysicalOrder);

    TProgressStepper stepper = target->NewProgressPhase();
    const int32_t total = GetRecordCount();
    int32_t visited = 0;
    MoveFirst();
    while (!eof_ && navigation_.PhysicalRecordNumber != 0) {
      LoadCurrentRecord(kDirectionForward);
      if (currentRecord_->GetStatus() != kRecordFree) {
        ComputeFields(currentRecord_->Data());
        AppendCopyTo(*target, currentRecord_->Data(), sources);
        // A BLOB read ends its own read bracket: the lock of the whole copy is taken again.
        BeginReadLocked();
      }
      StepProgress(stepper, TProgressStepper::RoundedPercent(++visited, total));
      MoveBy(1);
    }
    FinishProgress(stepper);
    target->SetLastAutoIncValue(table.GetLastAutoIncValue());
    target->SetLastRecordID(table.GetLastRecordID());
    target->CloseCursor();
  } catch (...) {
    target.Free();
    destination.Close();
    Quietly([&] { EndRead(); });
    throw;
  }
  target.Free();
  destination.Close();
  EndRead();
}

// ---------------------------------------------------------------------------------------------
// Data headers of the formats before 4.00

// Old data header (127 bytes), little-endian:
//   0 int32 change counter; 4 int32 BLOB block size; 8 version byte (0..5); 9 int32 first free record;
//   13 int32 next record number; 17 int32 last record id; 21 u16 record size; 23 u16 field count;
//   25 u16 BLOB field count; 27 double last update; 35 ss50 description; 86 encrypted flag;
//   87 ss15 password (scrambled); 103 u16 language id; 105 u16 sort id; 107 u16 user major version;
//   109 u16 user minor version; 112 int32 BLOB version counter.
// (ssN: a length byte and N characters; an encrypted table keeps both strings' characters scrambled.)
void TDataCursor::ConvertOldDataHeader(const TDataEngine& engine, const uint8_t* old,
                                       TDataHeaderImage& header, std::string& password) {
  const bool encrypted = old[86] != 0;
  // A length beyond its slot is damage: the string is cut to the slot rather than read past it.
  const auto oldString = [&](size_t at, size_t limit) {
    std::string text(reinterpret_cast<const char*>(old + at + 1), std::min<size_t>(old[at], limit));
    if (encrypted && !text.empty())
      ScrambleBuffer(text.data(), text.size(), kOldHeaderSeedLow, kOldHeaderSeedHigh);
    return text;
  };
  header.fill(0);
  PutInt32LE(header.data() + 0, GetInt32LE(old + 0));
  header[8] = old[8];
  std::memcpy(header.data() + 9, engine.SignatureDigest().data(), engine.SignatureDigest().size());
  PutInt32LE(header.data() + 25, GetInt32LE(old + 9));
  PutInt32LE(header.data() + 29, GetInt32LE(old + 13));
  PutInt32LE(header.data() + 33, GetInt32LE(old + 17));
  PutInt32LE(header.data() + 37, GetInt32LE(old + 17));
  PutUInt16LE(header.data() + 45, GetUInt16LE(old + 21));
  PutUInt16LE(header.data() + 47, GetUInt16LE(old + 23));
  PutUInt16LE(header.data() + 49, GetUInt16LE(old + 25));
  PutInt32LE(header.data() + 51, GetInt32LE(old + 4));
  PutInt32LE(header.data() + 55, GetInt32LE(old + 112));
  PutInt32LE(header.data() + 59, 4096);
  std::memcpy(header.data() + 63, old + 27, 8);
  const std::string description = oldString(35, 50);
  header[71] = static_cast<uint8_t>(description.size());
  std::memcpy(header.data() + 72, description.data(), description.size());
  header[172] = encrypted ? 1 : 0;
  PutUInt32LE(header.data() + 189, uint32_t{GetUInt16LE(old + 105)} * 65536u + GetUInt16LE(old + 103));
  PutUInt16LE(header.data() + 193, GetUInt16LE(old + 107));
  PutUInt16LE(header.data() + 195, GetUInt16LE(old + 109));
  password = encrypted ? oldString(87, 15) : std::string();
}

void TDataCursor::TakeOldDataHeader(TDataHeaderImage& header, int32_t read, std::string& password) {
  if (read < static_cast<int32_t>(kOldDataHeaderSize)) Raise(VASKOR_BADSIGNATURE);
  std::array<uint8_t, kOldDataHeaderSize> old{};
  std::memcpy(old.data(), header.data(), old.size());
  std::string text;
  TDataSession& session = GetSession();
  ConvertOldDataHeader(session.DataEngine(), old.data(), header, text);
  password.clear();
  if (header[172] == 0) return;
  for (int prompts = 0; !session.HasPassword(text); ++prompts) {
    if (prompts >= TDataTable::kMaxPasswordPrompts || !session.DoPassword()) Raise(VASKOR_NOTSUFFTABLERIGHTS);
  }
  password = text;
}

// ---------------------------------------------------------------------------------------------
// Headers and the directory's renames

bool TDataCursor::GetIndexHeader(TDataHeaderImage& header) {
  header.fill(0);
  if (!active_ || table_ == nullptr) return false;
  static_assert(kIndexHeaderSize == std::tuple_size_v<TDataHeaderImage>);
  table_->CopyIndexHeader(header.data());
  return true;
}

bool TDataCursor::GetBlobHeader(TDataHeaderImage& header) {
  header.fill(0);
  if (!active_ || table_ == nullptr || !table_->HasBlobFields()) return false;
  static_assert(kBlobHeaderSize == std::tuple_size_v<TDataHeaderImage>);
  table_->CopyBlobHeader(header.data());
  return true;
}

void TDataCursor::BackupTableFiles() {
  if (active_) Raise(VASKOR_TABLEOPEN);
  directory_.RenameTable(tableName_, directory_, tableName_, true);
}

void TDataCursor::MoveTableTo(TDataDirectory& target, const std::string& name) {
  if (active_) Raise(VASKOR_TABLEOPEN);
  directory_.RenameTable(tableName_, target, name, false);
}

}  // namespace vaskor
