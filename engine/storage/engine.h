// The process-wide storage engine object: settings, the limits and byte-range lock map derived at
// start, the error context and raise routine, the session list and the server object of a server engine.
// Invariant: settings and the lock map change only while the engine is inactive, so every process that
// shares a database with the same `LargeFileSupport` locks the same bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/engineservices.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/strings.h"
#include "engine/storage/files/basefile.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/hooks.h"
#include "engine/storage/locales.h"
#include "engine/storage/serverfactory.h"
#include "platform/os/os.h"

namespace vaskor {

class TDataSession;
class TLocaleStringList;

inline constexpr char kDefaultEngineSignature[] = "UCEQMJ_WGB";
inline constexpr char kDefaultLockFileName[] = "vaskor.lck";

// A byte range for the operating system's byte-range locks: [Offset, Offset + Length).
struct TLockRange {
  int64_t Offset = 0;
  int64_t Length = 0;
  friend bool operator==(const TLockRange&, const TLockRange&) = default;
};

// File-size limits and the byte positions of every inter-process lock. All processes that share a
// database must compute the same values, so they follow from `LargeFileSupport` alone.
struct TLockMap {
  int64_t MaxFileSize = 0;          // a table file may not grow beyond it
  int64_t MaxRecordCount = 0;       // record slots per data file
  int64_t LockFileTop = 0;          // B: top of the lock area in the lock file
  int64_t DataLockTop = 0;          // D: top of the lock area in a data file
  int64_t LockFileRangeSize = 0;    // length of the lock file's own range [base, B)
  int64_t TableSlotCount = 0;       // tables per database; also the transaction byte range
  int64_t ReadLockRangeSize = 0;    // one table slot's read-lock range
  int64_t WriteLockRangeSize = 0;   // one table slot's write-lock range
  int64_t AllWriteLocksSize = 0;    // the database write lock: every slot's write range
  int64_t RecordLockRangeSize = 0;  // the whole-table lock in a data file
  int64_t LockFileRangeBase = 0;    // B - 65535
  int64_t ReadLockTop = 0;          // base - 4096
  int64_t WriteLockTop = 0;         // the same value as ReadLockTop
  int64_t SemaphoreTop = 0;         // D - MaxRecordCount
  int64_t SemaphoreCount = 0;       // highest semaphore number

  static TLockMap Compute(bool largeFileSupport);

  // Lock file: its read lock is one byte of this range, its write lock all of it.
  TLockRange LockFileRange() const { return {LockFileRangeBase, LockFileRangeSize}; }
  // Lock file, table slot 1..TableSlotCount: where the slot's readers pick a byte.
  TLockRange SlotReadRange(int64_t slot) const {
    return {ReadLockTop - slot * ReadLockRangeSize, ReadLockRangeSize};
  }
  // Lock file, table slot 1..TableSlotCount: the slot's write lock.
  TLockRange SlotWriteRange(int64_t slot) const {
    return {WriteLockTop - slot * WriteLockRangeSize, WriteLockRangeSize};
  }
  // Lock file: the write ranges of every slot at once.
  TLockRange DatabaseWriteRange() const { return {WriteLockTop - AllWriteLocksSize, AllWriteLocksSize}; }
  // Lock file, table slot 1..TableSlotCount: the slot's transaction byte.
  int64_t TransactionByte(int64_t slot) const { return LockFileRangeBase - slot; }
  // Lock file: every slot's transaction byte at once.
  TLockRange DatabaseTransactionRange() const { return {LockFileRangeBase - TableSlotCount, TableSlotCount}; }
  // Data file, record 1..MaxRecordCount.
  int64_t RecordLockByte(int64_t record) const { return DataLockTop - record; }
  // Data file: every record byte at once.
  TLockRange TableLockRange() const { return {DataLockTop - RecordLockRangeSize, RecordLockRangeSize}; }
  // Data file, semaphore 1..SemaphoreCount.
  int64_t SemaphoreByte(int64_t semaphore) const { return SemaphoreTop - semaphore; }
};

class TDataEngine final : public TEngineServices {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ---- Lifecycle

  // Builds the locale list, seeds the random generator, computes the limits and lock map from the
  // current settings, loads the custom functions and, on a server engine, creates the server object;
  // marks the engine active last. Whatever the server's creation raises leaves the engine inactive.
  // Does nothing on an active engine (its lock map is in use).
  void Start(const std::string& lockFileName, const TServerSettings& serverSettings);
  // Frees the server object, the sessions, the custom functions, the registered files and the locales;
  // marks the engine inactive. Safe on an inactive engine.
  void Stop();
  bool IsActive() const { return active_.load(); }
  // On a server engine with a server object: start the administration, respectively the main listener.
  void StartAdminListener();
  void StartMainListener();
  TBaseDataServer* Server() const { return server_.get(); }

  bool IsServerEngine() const { return serverEngine_; }
  void SetServerEngine(bool value) { serverEngine_ = value; }
  // Operating system version 4.0 on platform id 1: case mapping must then work on a copy.
  bool IsWindows95() const { return windows95_; }

  // The general lock (held by the table upgrade while it switches process-wide format settings).
  void Lock() { generalLock_.lock(); }
  void Unlock() { generalLock_.unlock(); }

  // A number in [0, range) from the generator seeded at start; 0 when range is 0.
  uint32_t Random(uint32_t range);

  // ---- Settings (written by the component layer while the engine is inactive)

  const std::string& EngineSignature() const { return engineSignature_; }
  const TMD5Digest& SignatureDigest() const { return signatureDigest_; }
  void SetEngineSignature(std::string signature);

  bool LargeFileSupport() const { return largeFileSupport_; }
  void SetLargeFileSupport(bool value) { largeFileSupport_ = value; }
  // "vaskor.lck" until a start replaces it with the component's value.
  const std::string& LockFileName() const { return lockFileName_; }

  const std::string& TableDataExtension() const override { return tableDataExtension_; }
  const std::string& TableIndexExtension() const { return tableIndexExtension_; }
  const std::string& TableBlobExtension() const { return tableBlobExtension_; }
  const std::string& TableDataBackupExtension() const { return tableDataBackupExtension_; }
  const std::string& TableIndexBackupExtension() const { return tableIndexBackupExtension_; }
  const std::string& TableBlobBackupExtension() const { return tableBlobBackupExtension_; }
  const std::string& TableDataUpgradeExtension() const { return tableDataUpgradeExtension_; }
  const std::string& TableIndexUpgradeExtension() const { return tableIndexUpgradeExtension_; }
  const std::string& TableBlobUpgradeExtension() const { return tableBlobUpgradeExtension_; }
  const std::string& TableDataTempExtension() const { return tableDataTempExtension_; }
  const std::string& TableIndexTempExtension() const { return tableIndexTempExtension_; }
  const std::string& TableBlobTempExtension() const { return tableBlobTempExtension_; }
  void SetTableDataExtension(std::string value) { tableDataExtension_ = std::move(value); }
  void SetTableIndexExtension(std::string value) { tableIndexExtension_ = std::move(value); }
  void SetTableBlobExtension(std::string value) { tableBlobExtension_ = std::move(value); }
  void SetTableDataBackupExtension(std::string value) { tableDataBackupExtension_ = std::move(value); }
  void SetTableIndexBackupExtension(std::string value) { tableIndexBackupExtension_ = std::move(value); }
  void SetTableBlobBackupExtension(std::string value) { tableBlobBackupExtension_ = std::move(value); }
  void SetTableDataUpgradeExtension(std::string value) { tableDataUpgradeExtension_ = std::move(value); }
  void SetTableIndexUpgradeExtension(std::string value) { tableIndexUpgradeExtension_ = std::move(value); }
  void SetTableBlobUpgradeExtension(std::string value) { tableBlobUpgradeExtension_ = std::move(value); }
  void SetTableDataTempExtension(std::string value) { tableDataTempExtension_ = std::move(value); }
  void SetTableIndexTempExtension(std::string value) { tableIndexTempExtension_ = std::move(value); }
  void SetTableBlobTempExtension(std::string value) { tableBlobTempExtension_ = std::move(value); }

  // Temporary tables of table operations and SQL go to the database's directory, not the session's.
  bool CreateTempTablesInDatabase() const { return createTempTablesInDatabase_; }
  void SetCreateTempTablesInDatabase(bool value) { createTempTablesInDatabase_ = value; }

  // Cache limits per table file.
  int32_t MaxTableDataBufferSize() const { return maxTableDataBufferSize_; }
  int32_t MaxTableDataBufferCount() const { return maxTableDataBufferCount_; }
  int32_t MaxTableIndexBufferSize() const { return maxTableIndexBufferSize_; }
  int32_t MaxTableIndexBufferCount() const { return maxTableIndexBufferCount_; }
  int32_t MaxTableBlobBufferSize() const { return maxTableBlobBufferSize_; }
  int32_t MaxTableBlobBufferCount() const { return maxTableBlobBufferCount_; }
  void SetMaxTableDataBufferSize(int32_t value) { maxTableDataBufferSize_ = value; }
  void SetMaxTableDataBufferCount(int32_t value) { maxTableDataBufferCount_ = value; }
  void SetMaxTableIndexBufferSize(int32_t value) { maxTableIndexBufferSize_ = value; }
  void SetMaxTableIndexBufferCount(int32_t value) { maxTableIndexBufferCount_ = value; }
  void SetMaxTableBlobBufferSize(int32_t value) { maxTableBlobBufferSize_ = value; }
  void SetMaxTableBlobBufferCount(int32_t value) { maxTableBlobBufferCount_ = value; }

  uint8_t TableFilterIndexThreshhold() const { return tableFilterIndexThreshhold_; }
  void SetTableFilterIndexThreshhold(uint8_t value) { tableFilterIndexThreshhold_ = value; }

  // Lock waits in milliseconds and retry counts of the database lock file protocol.
  uint16_t TableReadLockWaitTime() const { return tableReadLockWaitTime_; }
  uint16_t TableReadLockRetryCount() const { return tableReadLockRetryCount_; }
  uint16_t TableWriteLockWaitTime() const { return tableWriteLockWaitTime_; }
  uint16_t TableWriteLockRetryCount() const { return tableWriteLockRetryCount_; }
  uint16_t TableTransLockWaitTime() const { return tableTransLockWaitTime_; }
  uint16_t TableTransLockRetryCount() const { return tableTransLockRetryCount_; }
  uint16_t TableMaxReadLockCount() const { return tableMaxReadLockCount_; }
  void SetTableReadLockWaitTime(uint16_t value) { tableReadLockWaitTime_ = value; }
  void SetTableReadLockRetryCount(uint16_t value) { tableReadLockRetryCount_ = value; }
  void SetTableWriteLockWaitTime(uint16_t value) { tableWriteLockWaitTime_ = value; }
  void SetTableWriteLockRetryCount(uint16_t value) { tableWriteLockRetryCount_ = value; }
  void SetTableTransLockWaitTime(uint16_t value) { tableTransLockWaitTime_ = value; }
  void SetTableTransLockRetryCount(uint16_t value) { tableTransLockRetryCount_ = value; }
  void SetTableMaxReadLockCount(uint16_t value) { tableMaxReadLockCount_ = value; }

  // ---- Limits and lock map (computed by Start; zero before the first start)

  const TLockMap& LockMap() const { return lockMap_; }
  int64_t MaxFileSize() const { return lockMap_.MaxFileSize; }
  int64_t MaxRecordCount() const { return lockMap_.MaxRecordCount; }

  // ---- Errors

  // Records the code, the pending OS and socket errors and the items as the error context (clearing
  // what the last raise left), resets the pendings and throws `EVASKOREngineError`; the context lock
  // is held until the exception has copied the context.
  [[noreturn]] void RaiseError(uint16_t code, const TErrorItems& items = {});
  // The code's message filled from the current error context, cut at 254 characters.
  std::string GetErrorMessage(uint16_t code) override;
  static std::string GetErrorName(uint16_t code);
  // The code of an engine error; VASKOR_OSUNKNOWN for any other exception.
  static uint16_t GetErrorCode(const std::exception& error);
  // Maps the thread's last OS error to an engine code, keeps it (and the native number) as the
  // pending OS error for the next raise, and returns the code.
  uint16_t RecordOSError();
  // Drops the pending OS error, for a failure that is reported under another code.
  void ForgetOSError() { pendingOSError_.store(0); }
  // Kept for the next raise; set by the remote session just before it raises a socket failure.
  void SetPendingSocketError(int32_t error) { pendingSocketError_.store(error); }
  // Read the context only while holding its lock (the raise holds it while the exception copies).
  TCriticalSection& ErrorContextLock() override { return errorContextLock_; }
  const TErrorContext& ErrorContext() const override { return errorContext_; }

  // ---- Sessions (owned by the engine; made and freed in sharing/session.cpp, where their type is known)

  TDataSession* CreateSession();
  // Removes the session from the list and frees it; nothing when it is not in the list.
  void FreeSession(TDataSession* session);
  // Frees every session, last first.
  void FreeSessions();
  size_t SessionCount();

  // ---- Locales (the list is built by Start and freed by Stop; entry 0 is "ANSI Standard", id 0)

  size_t LocaleCount() const { return locales_.size(); }
  // The entry at `index`, or nullptr past the end.
  TDataLocale* LocaleAt(size_t index) const {
    return index < locales_.size() ? locales_[index].get() : nullptr;
  }
  // True for 0 and for every id the platform reports as installed.
  bool IsValidLocale(uint32_t localeId) const;
  // Names match without regard to case; the first entry in list order wins; LocaleIdFromName gives 0
  // when no entry matches.
  bool LocaleNameExists(std::string_view name) const;
  uint32_t LocaleIdFromName(std::string_view name) const;
  // The collation order of the first entry with the id, built on first use; the order of entry 0 (the
  // identity) for an id not in the list. Valid until the engine stops.
  const TCollationOrder& GetLocaleSortTable(uint32_t localeId) const;
  // Locale 0: the fixed "ANSI Standard" settings; any other id: the locale's conventions, each item
  // that the platform has nothing for taking its default.
  void GetLocaleFormatSettings(uint32_t localeId, TLocaleFormatSettings& settings) const;
  // Copy the run-time library's process-wide settings out and back in; a caller that installs a
  // locale's settings holds `Lock` from the save to the restore.
  void SaveFormatSettings(TLocaleFormatSettings& settings) const;
  void RestoreFormatSettings(const TLocaleFormatSettings& settings);

  // ---- File registry
  // One file object per path: physical files keyed by the resolved path of the trimmed name, memory
  // files by the trimmed name without regard to case. Each operation holds its registry's lock; results
  // are a handle id or 0, or a negated engine code (-11010 missing, -11013 in use, ...).

  // Binary search; `index` is the entry or the place where the name belongs.
  bool FindFile(const std::string& name, bool memory, int32_t& index);
  // Memory: registered. Physical: registered, or an existing file that is not a folder.
  bool FileExists(const std::string& name, bool memory);
  // Creates or replaces the file and opens it exclusively. A temporary physical file made `memoryFirst`
  // lives in memory until it outgrows the table caches (see TSpillFile), unless it replaces a file on
  // disk that holds anything.
  int32_t CreateFile(const std::string& name, bool memory, bool temporary, bool hidden, TBaseFile*& file,
                     bool memoryFirst = false);
  // `readOnly` in: the request; out: the mode granted (a physical file opened read-only by another user
  // is reopened read/write when it can be, else reported read-only; a read-only request stays so).
  int32_t OpenFile(const std::string& name, bool memory, bool temporary, bool hidden, bool exclusive,
                   bool& readOnly, bool& readOnlyAttribute, TBaseFile*& file);
  // The last close of a temporary file deletes it; a physical file leaves the registry at its last
  // close, a memory file stays until deleted or the engine stops. -11010 for an object not registered.
  int32_t CloseFile(TBaseFile* file, bool memory, int32_t handle);
  int32_t RenameFile(const std::string& oldName, bool memory, const std::string& newName);
  int32_t DeleteFile(const std::string& name, bool memory);
  // Clears `list`, then adds the file names matching the wildcard pattern (memory: the full names
  // matched, with their path when asked; physical: names only).
  void GetTableNames(bool memory, const std::string& pattern, std::vector<std::string>& list,
                     bool withExtension, bool withPath);
  // Creates the file, empty and closed, when no file of that name exists, in one step: of two callers
  // in any threads or processes exactly one gets it. 1 when created, 0 when the name is taken, else the
  // negated engine code. A name whose reservation this process kept (see KeepReservation) is handed
  // out again without touching the disk.
  int32_t ReserveFile(const std::string& name, bool memory);
  // Takes over the empty file of `name` that a temporary file adopted as its reservation and leaves
  // unused, instead of deleting it: a statement's result reserved, created and deleted it on disk every
  // time. False when enough are kept already; the caller deletes the file then. Kept files go at Stop.
  bool KeepReservation(const std::string& name);
  // Reservations kept now.
  size_t KeptReservationCount();
  // `directory` + the process id + the first number whose file this call could reserve + `extension`;
  // the file exists, empty, when it returns. Raises the operating system's error when the folder
  // takes no file.
  std::string GetUniqueFileName(const std::string& directory, const std::string& extension, bool memory);

  // Compressed copies (levels 1 to 9; level 0 copies raw). Results are 0 or a negated engine code:
  // -9217 / -9218 for failing transfers, -15002 for a damaged image; progress reports use `name`.
  int32_t CopyFileCompressed(TBaseFile* source, int32_t handle, int step, const TCopyProgress& progress,
                             int level, const std::string& destination, bool memory);
  int32_t RestoreFileCompressed(TBaseFile* destination, int32_t handle, int step,
                                const TCopyProgress& progress, const std::string& source, bool memory);
  int32_t CopyIntoFile(TBaseFile* source, int32_t sourceHandle, int step, const TCopyProgress& progress,
                       int level, TBaseFile* destination, int32_t destinationHandle);
  int32_t CopyOutOfFile(TBaseFile* destination, int32_t destinationHandle, int step,
                        const TCopyProgress& progress, int64_t size, TBaseFile* source, int32_t sourceHandle);
  int32_t SkipCompressedImage(TBaseFile* source, int32_t handle, int64_t size);

  // ---- Table file versions

  static bool IsKnownTableVersion(uint8_t version);
  // "1.00" .. "4.00" for the versions 0 to 6, empty text for any other.
  static std::string GetVersionName(uint8_t version);

  // ---- Hooks (set by the component layer; an empty hook means the built-in behaviour)

  void SetCryptoInitHook(TCryptoInitHook hook);
  void SetEncryptBlockHook(TCryptoBlockHook hook);
  void SetDecryptBlockHook(TCryptoBlockHook hook);
  void SetCryptoResetHook(TCryptoResetHook hook);
  void SetCompressHook(TCompressHook hook);
  void SetDecompressHook(TDecompressHook hook);
  void SetTextIndexFilterHook(TTextIndexFilterHook hook);
  void SetTextIndexTokenFilterHook(TTextIndexTokenFilterHook hook);
  void SetCustomFunctionHook(TCustomFunctionHook hook);
  void SetLoadFunctionsHook(TLoadFunctionsHook hook);
  void SetTriggerHook(TTriggerHook hook);
  void SetErrorEventHook(TErrorEventHook hook);
  void SetServerStartHook(TServerEventHook hook);
  void SetServerStopHook(TServerEventHook hook);
  void SetServerLogEventHook(TServerLogEventHook hook);
  void SetServerLogCountHook(TServerLogCountHook hook);
  void SetServerLogRecordHook(TServerLogRecordHook hook);
  void SetServerConnectHook(TServerConnectHook hook);
  void SetServerReconnectHook(TServerReconnectHook hook);
  void SetServerLoginHook(TServerLoginHook hook);
  void SetServerLogoutHook(TServerLogoutHook hook);
  void SetServerDisconnectHook(TServerDisconnectHook hook);
  void SetServerScheduledEventHook(TServerScheduledEventHook hook);
  void SetServerProcedureHook(TServerProcedureHook hook);

  // Encryption, all in place. Keys are the 16-byte MD5 digests of passwords. The hooks' exceptions
  // pass to the caller.
  // The hook's context, or a zeroed Blowfish context keyed with the key and a zero IV.
  std::unique_ptr<TCipherContext> CryptoInit(const void* key, size_t keyLength);
  // One 8-byte block through the hook or Blowfish CBC.
  void EncryptBlock(TCipherContext& context, uint8_t* block);
  void DecryptBlock(TCipherContext& context, uint8_t* block);
  // Restarts the chain.
  void CryptoReset(TCipherContext& context);
  // The length div 8 whole blocks from the start in order, the tail left as it is, then the chain
  // reset, also when a block raised: every buffer starts a chain of its own.
  void EncryptBuffer(TCipherContext& context, void* buffer, size_t length);
  void DecryptBuffer(TCipherContext& context, void* buffer, size_t length);

  // Compression into a new buffer, `level` 0 to 9. Any failure, of the hook or of zlib, raises
  // VASKOR_COMPRESS (15001), respectively VASKOR_UNCOMPRESS (15002).
  void Compress(const void* buffer, size_t length, std::vector<uint8_t>& out, int level);
  void Decompress(const void* buffer, size_t length, std::vector<uint8_t>& out);
  // The same for data from outside that may not decompress to more than `limit` bytes: a zlib stream
  // is measured first and refused beyond the limit before anything is inflated into memory (the hook
  // included); without hook it is inflated into one buffer of its exact size, so decoding never holds
  // more than the limit. What the hook returns is checked against the limit too.
  void DecompressBounded(const void* buffer, size_t length, std::vector<uint8_t>& out, size_t limit);

  // Full text. The text-index hooks never fail the caller: their exceptions are swallowed.
  // The hook's replacement of a field's text; none (use the text as it is) without hook or when the
  // hook raised.
  std::optional<std::string> DoTextIndexFilter(const std::string& tableName, const std::string& fieldName,
                                               std::string_view text);
  // Whether a word goes into the index: true without hook and when the hook raised.
  bool DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                              const std::string& word);
  // Clears `words` and fills it with the words of the text that pass the token filter, each with
  // its number of occurrences (counting mode, at most 65535) or the position of its first character.
  void SplitTextIndexWords(const std::string& tableName, const std::string& fieldName, std::string_view text,
                           TLocaleStringList& words, const TCharSet& spaceChars, const TCharSet& includeChars,
                           bool counting, bool wildcards);
  // The 22 stop words and the two default sets.
  void GetDefaultTextIndexParams(TLocaleStringList& stopWords, TCharSet& spaceChars, TCharSet& includeChars);
  static TCharSet DefaultSpaceChars();
  static TCharSet DefaultIncludeChars();

  // Custom functions: the table lives from Start to Stop.
  void LoadFunctions();
  void FreeFunctions();
  size_t FunctionCount() const { return functions_.size(); }
  // The first definition whose name equals `name` without regard to case; nullptr when none.
  const TFunctionDefinition* FindFunction(std::string_view name) const override;
  // `result` is emptied (NULL), then the hook computes it.
  void DoCustomFunction(const std::string& functionName, int32_t paramCount,
                        std::span<TFieldDescriptor* const> paramDescriptors, const uint8_t* paramRecord,
                        TFieldDataType resultType, TFieldSubType resultSubType,
                        std::optional<std::vector<uint8_t>>& result) override;

  // Triggers and error events: the session counts as an application session during the hook's
  // call. The hooks' exceptions pass to the caller.
  void DoTrigger(uint8_t kind, TDataSession* session, uint8_t* record, uint8_t* oldRecord,
                 int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database);
  void DoErrorEvent(uint8_t kind, TDataSession* session, TDataAction& action, const std::exception& error,
                    uint8_t* record, int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database);

  // Server events: nothing unless this is a server engine with the hook set.
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TServerLogRecord& record);
  int32_t DoServerLogCount();  // 0 without hook
  // Zero-fills the record, then the hook fills record `number`.
  void DoServerLogRecord(int32_t number, TServerLogRecord& record);
  // The user data the hook gives; nullptr without hook.
  void* DoServerConnect(bool encrypted, const std::string& clientAddress);
  void DoServerReconnect(bool encrypted, const std::string& clientAddress, void* userData);
  void DoServerLogin(const std::string& userName, void* userData);
  void DoServerLogout(void*& userData);
  void DoServerDisconnect(void* userData, const std::string& clientAddress);
  // The caller's completed flag goes to the hook and comes back as the hook left it; untouched without
  // a hook.
  void DoServerScheduledEvent(const std::string& eventName, bool& completed);
  // Empties the results first; the session counts as an application session during the call.
  void DoServerProcedure(TDataSession* session, const std::string& procedureName,
                         const TProcedureParams& params, TProcedureResults& results);

 private:
  void ThrowError(uint16_t code, const TErrorItems& items) override { RaiseError(code, items); }

  // The locale list: entry 0 "ANSI Standard", then the platform's locales sorted by name (Start);
  // freeing it drops every collation order (Stop).
  void BuildLocaleList();
  void FreeLocales();
  // Free every registered file object (Stop), whatever its handles.
  void FreePhysicalFiles();
  // Drops a kept reservation of `name`, whose file on disk is deleted or renamed.
  void ForgetReservation(const std::string& name);
  void FreeMemoryFiles();

  std::atomic<bool> active_{false};
  bool serverEngine_ = false;
  TCriticalSection generalLock_;
  bool windows95_ = false;
  std::unique_ptr<TBaseDataServer> server_;

  TCriticalSection errorContextLock_;
  // The pending OS error: engine code in the low 32 bits, native number in the high 32 bits, so the
  // two always travel together.
  std::atomic<uint64_t> pendingOSError_{0};
  std::atomic<int32_t> pendingSocketError_{0};
  TErrorContext errorContext_;

  std::vector<std::unique_ptr<TDataLocale>> locales_;

  bool largeFileSupport_ = false;
  std::string lockFileName_ = kDefaultLockFileName;
  TLockMap lockMap_;

  std::string engineSignature_;
  TMD5Digest signatureDigest_{};

  std::string tableDataExtension_ = ".dat";
  std::string tableIndexExtension_ = ".idx";
  std::string tableBlobExtension_ = ".blb";
  std::string tableDataBackupExtension_ = ".dbk";
  std::string tableIndexBackupExtension_ = ".ibk";
  std::string tableBlobBackupExtension_ = ".bbk";
  std::string tableDataUpgradeExtension_ = ".dup";
  std::string tableIndexUpgradeExtension_ = ".iup";
  std::string tableBlobUpgradeExtension_ = ".bup";
  std::string tableDataTempExtension_ = ".dat";
  std::string tableIndexTempExtension_ = ".idx";
  std::string tableBlobTempExtension_ = ".blb";

  bool createTempTablesInDatabase_ = false;

  int32_t maxTableDataBufferSize_ = 32768;
  int32_t maxTableDataBufferCount_ = 8192;
  int32_t maxTableIndexBufferSize_ = 65536;
  int32_t maxTableIndexBufferCount_ = 8192;
  int32_t maxTableBlobBufferSize_ = 32768;
  int32_t maxTableBlobBufferCount_ = 8192;

  uint8_t tableFilterIndexThreshhold_ = 1;

  uint16_t tableReadLockWaitTime_ = 3;
  uint16_t tableReadLockRetryCount_ = 32768;
  uint16_t tableWriteLockWaitTime_ = 3;
  uint16_t tableWriteLockRetryCount_ = 32768;
  uint16_t tableTransLockWaitTime_ = 3;
  uint16_t tableTransLockRetryCount_ = 32768;
  uint16_t tableMaxReadLockCount_ = 100;

  std::mutex randomMutex_;
  std::mt19937 random_;

  TFunctionTable functions_;  // from Start to Stop; at most kMaxCustomFunctions
  TEngineHooks hooks_;

  // Frees a session; defined with the session, so that this floor's top file need not know its type.
  struct TSessionDelete {
    void operator()(TDataSession* session) const;
  };
  TCriticalSection sessionLock_;
  std::vector<std::unique_ptr<TDataSession, TSessionDelete>> sessions_;

  TFileRegistry physicalFiles_;
  TFileRegistry memoryFiles_;

  // Taken under no other lock of the engine's and holding none: a spill file asks from under its own.
  std::mutex keptLock_;
  // Physical names whose empty file on disk this process holds with no file object using it.
  std::vector<std::string> keptReservations_;
  // The kept name ReserveFile handed out last, known to be on disk and empty without asking the disk.
  std::string handedReservation_;
};

// Comparisons for sorted lists; each returns -1, 0 or 1.
int CompareIds(int32_t a, int32_t b);
int CompareOffsets(int32_t a, int32_t b);
// Both names trimmed, compared without regard to case.
int CompareTableNames(std::string_view tableName, std::string_view name);

// The process's engine: the provider's, which the floor that composes the engine sets once at start-up (the
// component layer's engine instance owns it); while none is set, an engine of this floor's own.
TDataEngine& Engine();
using TEngineProvider = TDataEngine& (*)();
void SetEngineProvider(TEngineProvider provider);

}  // namespace vaskor
