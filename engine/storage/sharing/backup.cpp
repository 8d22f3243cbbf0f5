// Backup of chosen tables of a database into one file, and their restore from it. Invariant: a failed
// backup leaves no file behind, and a failed restore leaves every table either as it was or whole as it
// was backed up; no count, length or name read from a backup file is used before it is checked.
//
// Backup file (little-endian; a short string is a length byte and that many characters):
//   16 bytes signature digest of the writer; int64 version 43200; double backup time; short string
//   description; int32 table count n; n short strings table names; n table blocks of
//   short string data file name, int32 BLOB field count, int64 data file size, data image,
//   short string index file name, int64 index file size, index image,
//   with BLOB fields: short string BLOB file name, int64 BLOB file size, BLOB image.
// An image is the compressed file copy of the engine (raw bytes at level 0).
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/convert.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/basefile.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/tableswap.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

constexpr int64_t kBackupVersion = 43200;
// More tables than a lock file has slots cannot come from a backup.
constexpr int32_t kMaxBackupTables = 4096;

// One open file of the registry, read or written in order; every short transfer raises.
class TBackupFile {
 public:
  TBackupFile(TDataEngine& engine, bool memory, std::string name)
      : engine_(engine), memory_(memory), name_(std::move(name)) {}
  ~TBackupFile() { Close(); }
  TBackupFile(const TBackupFile&) = delete;
  TBackupFile& operator=(const TBackupFile&) = delete;

  void Create() { Check(engine_.CreateFile(name_, memory_, false, false, file_)); }
  void OpenRead() {
    bool readOnly = true;
    bool readOnlyAttribute = false;
    Check(engine_.OpenFile(name_, memory_, false, false, false, readOnly, readOnlyAttribute, file_));
  }
  void Close() {
    if (file_ != nullptr) engine_.CloseFile(file_, memory_, handle_);
    file_ = nullptr;
  }
  TBaseFile* File() const { return file_; }
  int32_t Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  int64_t Size() { return file_->GetSize(); }

  void Write(const void* bytes, int32_t count) {
    if (file_->Write(handle_, bytes, count) != count) Fail(VASKOR_WRITEERR);
  }
  void Read(void* bytes, int32_t count) {
    if (file_->Read(handle_, bytes, count) != count) Fail(VASKOR_READERR);
  }
  void WriteShort(const std::string& text) {
    const auto length = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
    Write(&length, 1);
    Write(text.data(), length);
  }
  std::string ReadShort() {
    uint8_t length = 0;
    Read(&length, 1);
    std::string text(length, '\0');
    Read(text.data(), length);
    return text;
  }
  void WriteInt32(int32_t value) {
    uint8_t bytes[4];
    PutInt32LE(bytes, value);
    Write(bytes, 4);
  }
  int32_t ReadInt32() {
    uint8_t bytes[4];
    Read(bytes, 4);
    return GetInt32LE(bytes);
  }
  void WriteInt64(int64_t value) {
    uint8_t bytes[8];
    PutInt64LE(bytes, value);
    Write(bytes, 8);
  }
  int64_t ReadInt64() {
    uint8_t bytes[8];
    Read(bytes, 8);
    return GetInt64LE(bytes);
  }
  void WriteDouble(double value) {
    uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    Write(bytes, 8);
  }
  double ReadDouble() {
    double value = 0;
    uint8_t bytes[8];
    Read(bytes, 8);
    std::memcpy(&value, bytes, 8);
    return value;
  }

  // A negated engine code of a transfer raised with the file's name.
  void Check(int32_t result) {
    if (result < 0) Fail(static_cast<uint16_t>(-result));
    if (handle_ == 0 && file_ != nullptr) handle_ = result;
  }
  [[noreturn]] void Fail(uint16_t code) const { engine_.RaiseError(code, {.Table = name_}); }

 private:
  TDataEngine& engine_;
  bool memory_;
  std::string name_;
  TBaseFile* file_ = nullptr;
  int32_t handle_ = 0;
};

// Marks the run the database's hooks report on, until the run ends.
class TBackupWorkMark {
 public:
  TBackupWorkMark(TBackupWork& slot, TBackupWork work) : slot_(slot), saved_(slot) { slot_ = work; }
  ~TBackupWorkMark() { slot_ = saved_; }
  TBackupWorkMark(const TBackupWorkMark&) = delete;
  TBackupWorkMark& operator=(const TBackupWorkMark&) = delete;

 private:
  TBackupWork& slot_;
  TBackupWork saved_;
};

// Logging and progress of one run, through the database's hooks.
class TBackupReport {
 public:
  TBackupReport(TDataDirectory& database, bool progress, bool log)
      : database_(database), progress_(progress), log_(log) {}
  void Log(const std::string& text) const {
    if (log_ && database_.BackupLogHook()) database_.BackupLogHook()(text);
  }
  // The failure line: a hook that raises on it must not turn a failed run into a raised one.
  void LogFailure(const std::string& text) const noexcept {
    try {
      Log(text);
    } catch (...) {
    }
  }
  // The copy routine's reports as status texts: the table's name and the kind of table file. `table`
  // names a file written under a work name; empty, the file's own name is the table's.
  TCopyProgress Progress(const std::string& table = {}) const {
    if (!progress_ || !database_.BackupProgressHook()) return {};
    return [this, table](const std::string& path, int percent) {
      const TDataEngine& engine = database_.Session().DataEngine();
      const std::string extension = ExtractExtension(path);
      std::string kind;
      if (SameText(extension, engine.TableDataExtension())) kind = " (data)";
      if (SameText(extension, engine.TableIndexExtension())) kind = " (indexes)";
      if (SameText(extension, engine.TableBlobExtension())) kind = " (BLOBs)";
      if (kind.empty()) return;
      database_.BackupProgressHook()((table.empty() ? FileNameWithoutExt(path, "") : table) + kind, percent);
    };
  }
  int Step() const { return database_.Session().ProgressStep(); }

 private:
  static std::string ExtractExtension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t separator = path.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return {};
    return path.substr(dot);
  }

  TDataDirectory& database_;
  bool progress_;
  bool log_;
};

// A table name as a backup file may carry it, reduced to a base name; empty when nothing safe is left.
std::string SafeBaseName(const std::string& name, const std::string& dataExtension) {
  std::string base = FileNameWithoutExt(name, dataExtension);
  base = Trim(base);
  if (base.empty() || base == "." || base == ".." || std::any_of(base.begin(), base.end(), [](char c) {
        return IsPathSeparator(c) || c == ':' || c == '\0';
      })) {
    return {};
  }
  return base;
}

// The three files of a table in the backup order, with the texts of their log lines.
struct TTableFile {
  const std::string* Extension;
  const char* BackupKind;
  const char* RestoreKind;
};

std::vector<TTableFile> TableFiles(const TDataEngine& engine, bool withBlobs) {
  std::vector<TTableFile> files = {{&engine.TableDataExtension(), " (data) ", " (data) "},
                                   {&engine.TableIndexExtension(), " (index) ", " (indexes) "}};
  if (withBlobs) files.push_back({&engine.TableBlobExtension(), " (BLOBs) ", " (BLOBs) "});
  return files;
}

// Holds a database-wide lock of the lock file until the scope ends.
class TDatabaseLock {
 public:
  TDatabaseLock(TDataDirectoryLocks* locks, bool write) : locks_(locks), write_(write) {
    if (locks_ == nullptr) return;
    if (write_) {
      held_ = !locks_->WriteLocked();
      locks_->WriteLock();
    } else {
      held_ = !locks_->TransactionLocked();
      locks_->TransactionLock();
    }
  }
  ~TDatabaseLock() {
    if (locks_ == nullptr || !held_) return;
    try {
      write_ ? locks_->WriteUnlock() : locks_->TransactionUnlock();
    } catch (...) {
    }
  }
  TDatabaseLock(const TDatabaseLock&) = delete;
  TDatabaseLock& operator=(const TDatabaseLock&) = delete;

 private:
  TDataDirectoryLocks* locks_;
  bool write_;
  bool held_ = false;
};

// Holds one table open and read-locked, so that its files stay as their sizes were read.
class TTableRead {
 public:
  TTableRead(TDataDirectory& database, const std::string& name)
      : database_(database), table_(database.OpenTable(name, "", true)) {
    try {
      table_->ReadLock();
    } catch (...) {
      database_.CloseTable(table_, false);
      throw;
    }
  }
  ~TTableRead() {
    try {
      table_->ReadUnlock();
    } catch (...) {
    }
    try {
      database_.CloseTable(table_, false);
    } catch (...) {
    }
  }
  TTableRead(const TTableRead&) = delete;
  TTableRead& operator=(const TTableRead&) = delete;
  TDataTable& Table() const { return *table_; }

 private:
  TDataDirectory& database_;
  TDataTable* table_;
};

// Reads the header up to the table names; 12036 for a foreign signature.
void ReadBackupHeader(TDataEngine& engine, TBackupFile& file, const std::string& databaseName, double& time,
                      std::string& description, std::vector<std::string>& names) {
  TMD5Digest signature{};
  file.Read(signature.data(), static_cast<int32_t>(signature.size()));
  if (signature != engine.SignatureDigest() && signature != MD5DigestString(kDefaultEngineSignature)) {
    engine.RaiseError(VASKOR_BADSIGNATURE, {.Database = databaseName, .Table = file.Name()});
  }
  file.ReadInt64();
  time = file.ReadDouble();
  description = file.ReadShort();
  const int32_t count = file.ReadInt32();
  if (count < 0 || count > kMaxBackupTables) file.Fail(VASKOR_UNCOMPRESS);
  names.clear();
  for (int32_t i = 0; i < count; ++i) names.push_back(file.ReadShort());
}

// REQUEST_BACKUP and REQUEST_RESTORE: the handle, the file name, `between` (the backup's description and
// level), the table names and the two flags; the reply is the result byte.
bool RemoteBackupRequest(TDataDirectory& database, uint16_t code, const std::string& fileName,
                         std::span<const std::string> tables, bool sendProgress, bool sendLog,
                         const std::function<void()>& between) {
  TDataSession& session = database.Session();
  TRemoteCall call(session);
  session.CheckConnected(true);
  session.SetRequestCode(code);
  session.BeginRequest();
  session.Request().WriteInt32(database.ServerHandle());
  session.WriteStringParam(fileName);
  if (between) between();
  session.Request().WriteInt32(static_cast<int32_t>(tables.size()));
  for (const std::string& name : tables) session.WriteStringParam(name);
  session.Request().WriteBool(sendProgress);
  session.Request().WriteBool(sendLog);
  session.FinishRequest();
  database.SendAndReceive();
  session.CheckReply();
  return session.Reply().ReadBool();
}

}  // namespace

bool TDataDirectory::Backup(const std::string& fileName, const std::string& description, bool sendProgress,
                            bool sendLog, std::span<const std::string> tables, int compression) {
  TDataEngine& engine = Session().DataEngine();
  const TBackupWorkMark mark(backupWork_, TBackupWork::Backup);
  if (IsRemote()) {
    return RemoteBackupRequest(*this, REQUEST_BACKUP, fileName, tables, sendProgress, sendLog, [&] {
      Session().WriteStringParam(description);
      Session().Request().WriteUInt8(static_cast<uint8_t>(std::clamp(compression, 0, 9)));
    });
  }

  const TBackupReport report(*this, true, true);
  const std::string database = GetDatabaseName();
  const bool memory = IsMemory();
  std::string temporary;
  try {
    CommitIfActive();
    report.Log("Backup of database " + database + " started at " + NowSqlText());
    const TDatabaseLock transaction(Locks(), false);
    const size_t separator = fileName.find_last_of("/\\");
    const std::string folder =
        separator == std::string::npos ? std::string() : fileName.substr(0, separator + 1);
    temporary = engine.GetUniqueFileName(folder, ".tmp", memory);
    TBackupFile out(engine, memory, temporary);
    out.Create();
    report.Log("Backup file " + fileName + " created");
    out.Write(engine.SignatureDigest().data(), static_cast<int32_t>(engine.SignatureDigest().size()));
    out.WriteInt64(kBackupVersion);
    out.WriteDouble(NowLocal());
    out.WriteShort(description);
    out.WriteInt32(static_cast<int32_t>(tables.size()));
    std::vector<std::string> names;
    for (const std::string& listed : tables) {
      names.push_back(FileNameWithoutExt(listed, engine.TableDataExtension()));
      out.WriteShort(names.back());
    }
    for (const std::string& name : names) {
      report.Log("Starting backup of table " + name);
      const TTableRead read(*this, name);
      TDataTable& table = read.Table();
      const int32_t blobFields = table.GetBlobFieldCount();
      bool first = true;
      for (const TTableFile& kind : TableFiles(engine, blobFields > 0)) {
        const std::string path =
            IncludeTrailingBackslash(Directory()) + ForceFileExt(name, *kind.Extension, *kind.Extension);
        TBackupFile in(engine, memory, path);
        in.OpenRead();
        const int64_t size = in.Size();
        out.WriteShort(ForceFileExt(name, *kind.Extension, *kind.Extension));
        if (first) out.WriteInt32(blobFields);
        first = false;
        out.WriteInt64(size);
        report.Log(std::string("Backing up table ") + name + kind.BackupKind + std::to_string(size) +
                   " bytes");
        out.Check(engine.CopyIntoFile(in.File(), in.Handle(), report.Step(), report.Progress(), compression,
                                      out.File(), out.Handle()));
      }
      report.Log("Backup of table " + name + " completed");
    }
    out.Close();
    const int32_t renamed = engine.RenameFile(temporary, memory, fileName);
    if (renamed < 0) {
      // An older backup of that name gives way only now that the new one is whole.
      engine.DeleteFile(fileName, memory);
      out.Check(engine.RenameFile(temporary, memory, fileName));
    }
    temporary.clear();
    report.Log("Backup of database " + database + " completed at " + NowSqlText());
    return true;
  } catch (...) {
    if (!temporary.empty()) engine.DeleteFile(temporary, memory);
    report.LogFailure("Error during backup of database " + database + " - " +
                      FailureMessage(std::current_exception()));
    return false;
  }
}

bool TDataDirectory::Restore(const std::string& fileName, std::span<const std::string> tables,
                             bool sendProgress, bool sendLog) {
  TDataEngine& engine = Session().DataEngine();
  const TBackupWorkMark mark(backupWork_, TBackupWork::Restore);
  if (IsRemote())
    return RemoteBackupRequest(*this, REQUEST_RESTORE, fileName, tables, sendProgress, sendLog, {});

  const TBackupReport report(*this, true, true);
  const std::string database = GetDatabaseName();
  const bool memory = IsMemory();
  const std::string folder = IncludeTrailingBackslash(Directory());
  std::vector<std::string> pending;  // temporary files not yet moved in
  try {
    CommitIfActive();
    report.Log("Restore of database " + database + " started at " + NowSqlText());
    const TDatabaseLock transaction(Locks(), false);
    TBackupFile in(engine, memory, fileName);
    in.OpenRead();
    report.Log("Backup file " + fileName + " read");
    const TDatabaseLock write(Locks(), true);
    double time = 0;
    std::string description;
    std::vector<std::string> names;
    ReadBackupHeader(engine, in, database, time, description, names);
    for (size_t block = 0; block < names.size(); ++block) {
      const std::string dataName = in.ReadShort();
      const int32_t blobFields = in.ReadInt32();
      if (blobFields < 0 || blobFields > 0xFFFF) in.Fail(VASKOR_UNCOMPRESS);
      const std::string name = SafeBaseName(dataName, engine.TableDataExtension());
      const bool listed =
          !name.empty() && std::any_of(tables.begin(), tables.end(), [&](const std::string& wanted) {
            return SameText(FileNameWithoutExt(wanted, engine.TableDataExtension()), name);
          });
      if (listed) report.Log("Starting restore of table " + name);
      std::vector<TSwapFile> moves;
      // The table's files come out under a work name: a run that dies leaves work files that the next
      // exclusive user of the database's tables removes.
      std::string work;
      if (listed) {
        work = ReserveWorkName(engine, memory, folder, engine.TableDataExtension());
        pending.push_back(folder + work);
      }
      bool first = true;
      for (const TTableFile& kind : TableFiles(engine, blobFields > 0)) {
        // The stored name is read past; the file takes the table's own name and extension.
        if (!first) in.ReadShort();
        first = false;
        const int64_t size = in.ReadInt64();
        if (size < 0) in.Fail(VASKOR_UNCOMPRESS);
        if (!listed) {
          in.Check(engine.SkipCompressedImage(in.File(), in.Handle(), size));
          continue;
        }
        const std::string target = ForceFileExt(name, *kind.Extension, *kind.Extension);
        const std::string incoming = ForceFileExt(work, engine.TableDataExtension(), *kind.Extension);
        if (incoming != work) pending.push_back(folder + incoming);
        report.Log(std::string("Restoring table ") + name + kind.RestoreKind + std::to_string(size) +
                   " bytes");
        TBackupFile out(engine, memory, folder + incoming);
        out.Create();
        in.Check(engine.CopyOutOfFile(out.File(), out.Handle(), report.Step(), report.Progress(name), size,
                                      in.File(), in.Handle()));
        out.Close();
        moves.push_back({.Incoming = incoming, .Target = target});
      }
      if (!listed) continue;
      // All files of the table came out whole: only now do they replace the table's files. A BLOB file
      // that the restored table no longer has goes with the old ones.
      if (blobFields == 0) {
        moves.push_back(
            {.Target = ForceFileExt(name, engine.TableDataExtension(), engine.TableBlobExtension())});
      }
      // The swap owns the incoming files from here on, whatever becomes of it.
      for (const TSwapFile& move : moves) std::erase(pending, folder + move.Incoming);
      SwapTableFiles(name, std::move(moves));
      report.Log("Restore of table " + name + " completed");
    }
    report.Log("Restore of database " + database + " completed at " + NowSqlText());
    return true;
  } catch (...) {
    for (const std::string& file : pending) engine.DeleteFile(file, memory);
    report.LogFailure("Error during restore of database " + database + " - " +
                      FailureMessage(std::current_exception()));
    return false;
  }
}

bool TDataDirectory::GetBackupInfo(const std::string& fileName, std::string& description,
                                   std::vector<std::string>& tables, TDateTime& backupTime) {
  TDataEngine& engine = Session().DataEngine();
  try {
    if (IsRemote()) {
      TRemoteCall call(Session());
      Session().CheckConnected(true);
      Session().SetRequestCode(REQUEST_BACKUPINFO);
      Session().BeginRequest();
      Session().Request().WriteInt32(ServerHandle());
      Session().WriteStringParam(fileName);
      Session().FinishRequest();
      SendAndReceive();
      Session().CheckReply();
      const bool result = Session().Reply().ReadBool();
      description = Session().Reply().ReadString();
      backupTime = Session().Reply().ReadDouble();
      const int32_t count = Session().Reply().ReadInt32();
      tables.clear();
      for (int32_t i = 0; i < count; ++i) tables.push_back(Session().Reply().ReadString());
      return result;
    }
    TBackupFile in(engine, IsMemory(), fileName);
    in.OpenRead();
    double time = 0;
    ReadBackupHeader(engine, in, GetDatabaseName(), time, description, tables);
    backupTime = time;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vaskor
