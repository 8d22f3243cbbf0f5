// Alter table: new field and index definitions and table properties for an existing table, by a copy of
// its records into a new table or, when the record layout and the indexes stay, by rewriting the stored
// definitions in place. Invariant: the old table's files are replaced only once the copy completed and
// the caller did not stop it; until the final rename the old files stay whole under some name.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/maintenance/worktable.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/localestringlist.h"
#include "engine/runtime/paths.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// The work table of a restructure numbers its fields by position and its keys by those positions:
// its keys are built while records are copied, when a key field is found by its position.
void NumberByPosition(std::vector<TFieldDescriptor>& fields, int32_t indexCount,
                      std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  const auto renumber = [&](TIndexDescriptor& index) {
    for (uint16_t& number : index.FieldNumbers) {
      if (number == 0 || number == kRecordIdKeyField || number == kRecordHashKeyField) continue;
      for (size_t j = 0; j < fields.size(); ++j) {
        if (fields[j].FieldNumber != number) continue;
        number = static_cast<uint16_t>(j + 1);
        break;
      }
    }
  };
  for (int32_t n = 0; n <= indexCount; ++n) renumber(indexes[static_cast<size_t>(n)]);
  renumber(indexes[kTextIndexSlot]);
  for (size_t j = 0; j < fields.size(); ++j) fields[j].FieldNumber = static_cast<uint16_t>(j + 1);
}

bool IsZeroSet(const TCharSet& set) {
  return std::all_of(set.begin(), set.end(), [](uint8_t b) { return b == 0; });
}


TDataLossCause CauseOf(uint16_t code) {
  if (code == VASKOR_KEYVIOL) return dlKeyViolation;
  if (code == VASKOR_MINVALERR || code == VASKOR_MAXVALERR || code == VASKOR_REQDERR) return dlValidityCheckFail;
  return dlUnknown;
}

}  // namespace

// The data-lost question of one run: not asked again once the caller said so, and never without a
// callback. Without one a lost value is accepted, but a record is never given up: the loss is raised.
class TLossQuestion {
 public:
  explicit TLossQuestion(TDataCursor& cursor) : cursor_(cursor) {}
  void Ask(TDataLossCause cause, const std::string& context) {
    if (stopAsking_ || !continue_) return;
    cursor_.DoDataLost(cause, context, continue_, stopAsking_);
  }
  bool Continue() const { return continue_; }
  // Whether a record may be given up on the answer: someone answers, or said to ask no more.
  bool MayDropRecords() const { return stopAsking_ || cursor_.HasDataLostCallback(); }

 private:
  TDataCursor& cursor_;
  bool continue_ = true;
  bool stopAsking_ = false;
};

void TDataCursor::AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                             const std::string& password, const std::string& description, int32_t indexPageSize,
                             int32_t blobBlockSize, int32_t lastAutoIncValue, const TStringList* stopWords,
                             const TCharSet& spaceChars, const TCharSet& includeChars, bool noBackup,
                             std::span<TFieldDescriptor> fields, int32_t indexCount,
                             std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  directory_.CommitIfActive();
  if (active_) Raise(VASKOR_TABLEOPEN);
  if (!exclusive_) Raise(VASKOR_NEEDEXCLACCESS);
  if (readOnly_) Raise(VASKOR_OSEACCES);
  indexPageSize = (indexPageSize + 7) / 8 * 8;
  blobBlockSize = (blobBlockSize + 7) / 8 * 8;
  ValidateTableDefinition(localeId, encrypted, password, indexPageSize, blobBlockSize, fields, indexCount, indexes,
                          false);
  if (IsRemote()) {
    // Items after the handle: table name; locale id; user major and minor version; encrypted; password;
    // description; index page size; BLOB block size; last auto-increment value; the text-index
    // parameters; no backup files; progress wanted; data-lost questions wanted; the definitions. The
    // server reports progress and asks about losses only when this cursor has a routine for them, as a
    // local alteration does.
    SimpleRemoteRequest(REQUEST_ALTERTABLE, [&] {
      TFrameWriter& request = Request();
      WriteStringParam(tableName_);
      WritePropertyItems(localeId, userMajorVersion, userMinorVersion, encrypted, password, description,
                         indexPageSize, blobBlockSize, lastAutoIncValue, stopWords, spaceChars, includeChars);
      request.WriteBool(noBackup);
      request.WriteBool(onProgress_.Assigned());
      request.WriteBool(onDataLost_.Assigned());
      WriteDefinitionItems(fields, indexCount, indexes);
    });
    return;
  }

  TDataSession& session = GetSession();
  const TProgressCallback progress = onProgress_;
  TProgressStepper stepper = NewProgressPhase();
  OpenCursor();
  TDatabaseUse workDatabase(session);
  TWorkCursor work;
  std::string workName;
  try {
    SetActiveIndex(kPhysicalOrder);
    TDataTable& table = OpenedTable();
    GetTextIndexParams();
    TLocaleStringList words;
    words.SetLocaleID(static_cast<int32_t>(localeId));
    const TStringList& source = stopWords != nullptr ? *stopWords : textParams_.StopWords;
    for (int i = 0; i < source.Count(); ++i) words.Add(source[i]);
    const TCharSet spaces = IsZeroSet(spaceChars) ? textParams_.SpaceChars : spaceChars;
    const TCharSet includes = IsZeroSet(includeChars) ? textParams_.IncludeChars : includeChars;
    const int32_t lastAutoInc = lastAutoIncValue == -1 ? table.GetLastAutoIncValue() : lastAutoIncValue;

    bool restructure = encrypted != GetEncrypted() || (encrypted && password != GetTablePassword()) ||
                       indexPageSize != table.GetIndexPageSize() || blobBlockSize != table.GetBlobBlockSize() ||
                       localeId != table.GetLocaleId() || static_cast<int32_t>(fields.size()) != table.GetFieldCount();
    for (size_t i = 0; !restructure && i < fields.size(); ++i) {
      restructure = FieldDefsDiffer(*table.GetFieldDef(static_cast<int32_t>(i + 1)), fields[i]);
    }
    bool indexWork = indexCount != table.GetIndexCount() ||
                     !LocaleListsEqual(localeId, &words, &textParams_.StopWords) || spaces != textParams_.SpaceChars ||
                     includes != textParams_.IncludeChars;
    for (int32_t n = 0; !indexWork && n <= indexCount; ++n) {
      indexWork = IndexNeedsRebuild(table.GetIndexDef(n), indexes[static_cast<size_t>(n)], fields);
    }
    if (!indexWork) indexWork = IndexNeedsRebuild(table.GetIndexDef(kTextIndexSlot), indexes[kTextIndexSlot], fields);

    if (!restructure && indexWork) {
      TLossQuestion loss(*this);
      RebuildAlteredIndexes(fields, indexCount, indexes, words, spaces, includes, noBackup, loss, stepper);
      if (loss.Continue()) indexWork = false;
    }
    if (!restructure && !indexWork) {
      for (size_t i = 0; i < fields.size(); ++i) {
        TFieldDescriptor field = fields[i];
        field.FieldNumber = static_cast<uint16_t>(i + 1);
        table.SetFieldDef(static_cast<int32_t>(i + 1), field);
      }
      // The trees stay: only the descriptors change.
      for (int32_t n = 0; n <= indexCount; ++n) table.UpdateIndexDef(n, indexes[static_cast<size_t>(n)]);
      table.UpdateIndexDef(kTextIndexSlot, indexes[kTextIndexSlot]);
      const TTableProperties properties{.LocaleId = localeId,
                                  .UserMajorVersion = userMajorVersion,
                                  .UserMinorVersion = userMinorVersion,
                                  .Encrypted = encrypted,
                                  .Password = password,
                                  .Description = description,
                                  .IndexPageSize = indexPageSize,
                                  .BlobBlockSize = blobBlockSize,
                                  .LastAutoIncValue = lastAutoInc};
      table.SetHeaderProperties(properties);
      table.MarkModified(true, true, false);
      CloseCursor();
      return;
    }
    if (!restructure) {
      // The caller stopped the index rebuild: the index file is back as it was.
      CloseCursor();
      return;
    }

    workDatabase.Set(session.OpenDatabase(directory_.IsMemory() ? directory_.DatabaseName() : std::string(),
                                          directory_.TSessionDatabase::Directory(), false, false, false));
    TDataDirectory& workDirectory = workDatabase.Get();
    work.Set(TDataCursor::Create(workDirectory));
    // A work name, so that the files of an alter that dies are removed by the next user of the folder.
    workName = ReserveWorkName(session.DataEngine(), workDirectory.IsMemory(),
                               IncludeTrailingBackslash(workDirectory.TSessionDatabase::Directory()),
                               session.DataEngine().TableDataExtension());
    work->SetTableName(workName);
    work->SetDisplayTableName(tableName_);
    work->SetExclusive(true);
    std::vector<TFieldDescriptor> newFields(fields.begin(), fields.end());
    std::array<TIndexDescriptor, kIndexSlotCount> newIndexes = indexes;
    NumberByPosition(newFields, indexCount, newIndexes);
    work->CreateTable(localeId, userMajorVersion, userMinorVersion, encrypted, password, description, indexPageSize,
                      blobBlockSize, lastAutoInc, &words, spaces, includes, true, newFields, indexCount, newIndexes,
                      true);
    work->SetKeepRecordIDs(true);
    work->SetNoTriggers(true);

    // Per old field (table position), the new position that takes its values; 0 when it goes.
    const int32_t oldCount = table.GetFieldCount();
    std::vector<int32_t> targets(static_cast<size_t>(oldCount) + 1, 0);
    for (int32_t i = 1; i <= oldCount; ++i) {
      const uint16_t number = table.GetFieldDef(i)->FieldNumber;
      for (size_t j = 0; j < fields.size(); ++j) {
        if (fields[j].FieldNumber == number) targets[static_cast<size_t>(i)] = static_cast<int32_t>(j + 1);
      }
    }

    TLossQuestion loss(*this);
    const int32_t last = table.GetPhysicalRecordCount();
    std::vector<uint8_t> record(recordSize_);
    std::vector<uint8_t> out(work->RecordSize());
    for (int32_t n = 1; n <= last && loss.Continue(); ++n) {
      {
        TRecord* slot = FetchRecordSlot(n);
        std::memcpy(record.data(), slot->Data(), record.size());
        table.ReleaseRecord(slot);
      }
      if (GetRecordState(record.data()) == kRecordFree) continue;
      work->InitRecord(out.data());
      for (int32_t i = 1; i <= oldCount && loss.Continue(); ++i) {
        const TFieldDescriptor& from = *GetFieldDef(i);
        if (from.Hidden != 0) continue;
        const int32_t target = targets[static_cast<size_t>(i)];
        if (target == 0) {
          loss.Ask(dlFieldDeletion, from.Name);
          continue;
        }
        const TFieldDescriptor& to = *work->GetFieldDef(target);
        const uint8_t* value = record.data() + from.RecordOffset;
        uint8_t* slot = out.data() + to.RecordOffset;
        if (value[0] == 0) {
          std::memset(slot, 0, to.PhysicalSize + 1u);
          continue;
        }
        if (from.DataType == fdBlob || to.DataType == fdBlob) {
          if (from.DataType != to.DataType) {
            loss.Ask(dlFieldConversion, from.Name);
            continue;
          }
          const int32_t size = OpenBlob(i, record.data(), false, true, false, kBlobOpenReadOnly);
          std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
          const int32_t read = size > 0 ? GetBlob(i, record.data(), false, size, 0, bytes.data()) : 0;
          std::memset(slot, 0, to.PhysicalSize + 1u);
          work->OpenBlob(target, out.data(), false, true, false, kBlobOpenReadWrite);
          if (read > 0) work->PutBlob(target, out.data(), false, read, bytes.data(), 0);
          continue;
        }
        std::vector<uint8_t> buffer(std::max<size_t>(from.PhysicalSize, to.PhysicalSize) + 16u, 0);
        std::memcpy(buffer.data(), value + 1, from.PhysicalSize);
        if (from.DataType == to.DataType && from.PhysicalSize == to.PhysicalSize && from.Decimals == to.Decimals) {
          std::memcpy(slot, value, from.PhysicalSize + 1u);
        } else if (ConvertFieldValue(static_cast<TFieldDataType>(from.DataType), from.PhysicalSize, from.Decimals,
                                     static_cast<TFieldDataType>(to.DataType), to.PhysicalSize, to.Decimals,
                                     buffer.data())) {
          slot[0] = 1;
          std::memcpy(slot + 1, buffer.data(), to.PhysicalSize);
        } else {
          loss.Ask(dlFieldConversion, from.Name);
        }
      }
      if (!loss.Continue()) break;
      SetRecordID(out.data(), GetRecordID(record.data()));
      try {
        work->AppendRecord(out.data(), false, true, false, true);
      } catch (const EVASKOREngineError& error) {
        Quietly([&] { work->FreeAllBlobs(true); });
        if (!loss.MayDropRecords()) throw;
        const TDataLossCause cause = CauseOf(error.ErrorCode);
        loss.Ask(cause, cause == dlKeyViolation ? error.ErrorIndex : cause == dlValidityCheckFail ? error.ErrorField : "");
      }
      work->FreeAllBlobs(true);
      FreeAllBlobs(false);
      StepProgress(stepper, TProgressStepper::RoundedPercent(n, last));
    }

    if (!loss.Continue()) {
      work->CloseCursor();
      work.Free();
      workDirectory.DeleteTable(workName);
      CloseCursor();
      return;
    }
    work->RenumberDefinitions();
    if (work->GetLastAutoIncValue() < lastAutoInc) work->SetLastAutoIncValue(lastAutoInc);
    work->SetLastRecordID(table.GetLastRecordID());
    work->CloseCursor();
    work.Free();
    CloseCursor();
    SwapInTable(workDirectory, workName, noBackup);
    workName.clear();
  } catch (...) {
    work.Free();
    Quietly([&] { CloseCursor(); });
    if (!workName.empty()) Quietly([&] { workDatabase.Get().DeleteTable(workName); });
    throw;
  }
  workDatabase.Close();
  if (stepper.FinalDue() && progress.Assigned()) progress.Routine(progress.Owner, 100);
}

void TDataCursor::RebuildAlteredIndexes(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                        const std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                                        const TLocaleStringList& words, const TCharSet& spaces,
                                        const TCharSet& includes, bool noBackup, TLossQuestion& loss,
                                        TProgressStepper& stepper) {
  TDataTable& table = OpenedTable();
  const std::string databasePath = IncludeTrailingBackslash(directory_.TSessionDatabase::Directory());
  SaveIndexBackup(databasePath);
  const uint8_t former = activeIndex_.Number;
  // The slot's pages go and its new descriptor takes its place; its keys are built below.
  std::vector<uint8_t> marked;
  const auto renew = [&](int32_t n) {
    SelectEditIndex(static_cast<uint8_t>(n));
    if (table.GetIndexRoot(n) != 0) FreeIndexPages(table.GetIndexRoot(n));
    table.SetIndexRoot(n, 0);
    table.SetIndexDef(n, indexes[static_cast<size_t>(n)]);
    // The description of the new definition, since selecting the same number again keeps the old one.
    activeIndex_ = DescribeIndex(static_cast<uint8_t>(n));
    marked.push_back(static_cast<uint8_t>(n));
  };
  // An abandoned rebuild: the index file as it was, and nothing kept that was read from the new one.
  const auto putBack = [&] {
    RestoreIndexBackup(databasePath, false, true);
    DiscardBuffers(false, true, true);
    textParams_.Loaded = false;
    textParams_.Dirty = false;
  };
  std::vector<int32_t> discarded;
  try {
    const int32_t oldCount = table.GetIndexCount();
    for (int32_t n = oldCount; n > indexCount; --n) {
      SelectEditIndex(static_cast<uint8_t>(n));
      if (table.GetIndexRoot(n) != 0) FreeIndexPages(table.GetIndexRoot(n));
      table.SetIndexRoot(n, 0);
    }
    SelectEditIndex(kPrimaryIndexNumber);
    table.SetIndexCount(indexCount);
    for (int32_t n = 0; n <= indexCount; ++n) {
      if (n > oldCount || IndexNeedsRebuild(table.GetIndexDef(n), indexes[static_cast<size_t>(n)], fields)) {
        renew(n);
      }
    }
    const bool textChanged = !LocaleListsEqual(table.GetLocaleId(), &words, &textParams_.StopWords) ||
                             spaces != textParams_.SpaceChars || includes != textParams_.IncludeChars;
    if (textChanged || IndexNeedsRebuild(table.GetIndexDef(kTextIndexSlot), indexes[kTextIndexSlot], fields)) {
      renew(kTextIndexSlot);
      SetTextIndexParams(&words, spaces, includes);
    }
    const bool text = std::find(marked.begin(), marked.end(), kTextIndexSlot) != marked.end();
    const int32_t last = table.GetPhysicalRecordCount();
    std::vector<uint8_t> record(recordSize_);
    for (int32_t n = 1; n <= last && loss.Continue(); ++n) {
      {
        TRecord* slot = FetchRecordSlot(n);
        std::memcpy(record.data(), slot->Data(), record.size());
        table.ReleaseRecord(slot);
      }
      if (GetRecordState(record.data()) == kRecordFree) continue;
      try {
        bool violates = false;
        for (const uint8_t index : marked) {
          if (index == kTextIndexSlot || !IsUniqueIndex(index)) continue;
          SelectEditIndex(index);
          BuildKey(record.data(), editKey_.data());
          if (!KeyExists(editKey_.data())) continue;
          const std::string name = index == 0 ? std::string(kPrimaryIndexMessageName) : activeIndex_.Name;
          if (!loss.MayDropRecords()) Raise(VASKOR_KEYVIOL, {.Index = name});
          loss.Ask(dlKeyViolation, name);
          violates = true;
          break;
        }
        // A record that cannot stay keeps its place until the walk is complete: a stop must find the
        // data file as the restored index file knows it.
        if (violates) {
          discarded.push_back(n);
        } else {
          for (const uint8_t index : marked) {
            if (index == kTextIndexSlot) continue;
            SelectEditIndex(index);
            BuildKey(record.data(), editKey_.data());
            InsertKey(editKey_.data(), n);
          }
          if (text) InsertAllRecordWords(record.data(), n);
        }
      } catch (const std::exception&) {
        // A record without its keys would stay unseen by the rebuilt indexes.
        if (!loss.MayDropRecords()) throw;
        loss.Ask(dlUnknown, "");
      }
      StepProgress(stepper, TProgressStepper::RoundedPercent(n, last));
    }
    SelectEditIndex(former);
  } catch (...) {
    Quietly([&] { SelectEditIndex(former); });
    Quietly(putBack);
    throw;
  }
  if (!loss.Continue()) {
    putBack();
    return;
  }
  // The records to drop hold keys only in the indexes that were not rebuilt.
  std::vector<uint8_t> holders;
  for (int32_t n = 0; n <= indexCount; ++n) {
    if (std::find(marked.begin(), marked.end(), n) == marked.end()) holders.push_back(static_cast<uint8_t>(n));
  }
  for (const int32_t n : discarded) DiscardRecord(n, holders);
  RestoreIndexBackup(databasePath, true, noBackup || directory_.IsMemory());
}

void TDataCursor::SwapInTable(TDataDirectory& workDirectory, const std::string& workName, bool noBackup) {
  // The new table first joins the old one's folder under a name of its own: a failed move leaves both.
  // A unique name is reserved by an empty data file, which the rename must not meet; the process id in
  // the name keeps other processes off it meanwhile.
  TDataEngine& engine = GetSession().DataEngine();
  const std::string folder = IncludeTrailingBackslash(directory_.TSessionDatabase::Directory());
  const std::string incoming =
      ReserveWorkName(engine, directory_.IsMemory(), folder, engine.TableDataExtension());
  engine.DeleteFile(folder + incoming, directory_.IsMemory());
  workDirectory.RenameTable(workName, directory_, incoming, false);
  const std::string& dataExtension = engine.TableDataExtension();
  const std::string table = Trim(FileNameWithoutExt(Trim(tableName_), dataExtension));
  const bool keep = !noBackup && !directory_.IsMemory();
  const std::pair<const std::string*, const std::string*> kinds[] = {
      {&dataExtension, &engine.TableDataBackupExtension()},
      {&engine.TableIndexExtension(), &engine.TableIndexBackupExtension()},
      {&engine.TableBlobExtension(), &engine.TableBlobBackupExtension()},
  };
  std::vector<TSwapFile> files;
  for (const auto& [extension, backup] : kinds) {
    files.push_back({.Incoming = ForceFileExt(incoming, dataExtension, *extension),
                     .Target = ForceFileExt(table, dataExtension, *extension),
                     .Keep = keep ? ForceFileExt(table, dataExtension, *backup) : std::string()});
  }
  directory_.SwapTableFiles(tableName_, std::move(files));
}

}  // namespace vaskor
