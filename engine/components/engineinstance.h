// The one engine object of the process behind every engine component: it owns the storage engine,
// holds every engine setting and the registry of session components, and starts and stops the engine.
// Invariant: no setting changes while the storage engine is active (an equal value is no change), and
// a start that fails part-way leaves the engine stopped, so the next activation starts it afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/vaskorfunctions.h"
#include "engine/server/dataserver.h"
#include "engine/storage/hooks.h"
#include "platform/dataset/datasettypes.h"
#include "platform/dataset/variant.h"
#include "platform/os/os.h"

namespace vaskor {

inline constexpr char kComponentVersion[] = "4.32 Build 1";

class TDataEngine;
class TVASKOREngine;
class TVASKORSession;
class TVASKOREngineInstance;
class TVASKORDatabase;
class TVASKORRecord;
class TCallbackParams;

enum TEngineType : uint8_t { etClient = 0, etServer = 1 };

using TEngineNotifyEvent = std::function<void(TVASKOREngineInstance& sender)>;
// The cipher events: OnCryptoInit sizes and fills the context; blocks are 8 bytes, changed in place.
using TCryptoInitEvent = std::function<void(TVASKOREngineInstance& sender, const void* key, size_t keyLength,
                                            TCipherContext& context)>;
using TEncryptBlockEvent =
    std::function<void(TVASKOREngineInstance& sender, TCipherContext& context, uint8_t* blockBuffer)>;
using TDecryptBlockEvent = TEncryptBlockEvent;
using TCryptoResetEvent = std::function<void(TVASKOREngineInstance& sender, TCipherContext& context)>;
using TCompressEvent = std::function<void(TVASKOREngineInstance& sender, const void* inBuffer, size_t inBytes,
                                          int level, std::vector<uint8_t>& outBuffer)>;
using TDecompressEvent = std::function<void(TVASKOREngineInstance& sender, const void* inBuffer,
                                            size_t inBytes, std::vector<uint8_t>& outBuffer)>;
using TTextIndexFilterEvent = std::function<void(TVASKOREngineInstance& sender, const std::string& tableName,
                                                 const std::string& fieldName, std::string& textToIndex)>;
using TTextIndexTokenFilterEvent =
    std::function<void(TVASKOREngineInstance& sender, const std::string& tableName,
                       const std::string& fieldName, const std::string& textIndexToken, bool& include)>;
// The function name arrives upper-cased; `result` left null (or empty) makes the call's value NULL.
using TCustomFunctionEvent =
    std::function<void(TVASKOREngineInstance& sender, const std::string& functionName,
                       TCallbackParams& functionParams, TVariant& result)>;
using TTriggerEvent = std::function<void(TVASKOREngineInstance& sender, TVASKORSession& triggerSession,
                                         TVASKORDatabase& triggerDatabase, const std::string& tableName,
                                         TVASKORRecord& currentRecord)>;
using TErrorEvent =
    std::function<void(TVASKOREngineInstance& sender, TVASKORSession& errorSession,
                       TVASKORDatabase& errorDatabase, const std::string& tableName,
                       TVASKORRecord& currentRecord, const std::exception& e, TDataAction& action)>;
using TServerLogEvent = std::function<void(TVASKOREngineInstance& sender, const TServerLogRecord& logRecord)>;
using TServerLogCountEvent = std::function<void(TVASKOREngineInstance& sender, int32_t& logCount)>;
using TServerLogRecordEvent =
    std::function<void(TVASKOREngineInstance& sender, int32_t number, TServerLogRecord& logRecord)>;
using TServerConnectEvent = std::function<void(TVASKOREngineInstance& sender, bool isEncrypted,
                                               const std::string& connectAddress, void*& userData)>;
using TServerReconnectEvent = std::function<void(TVASKOREngineInstance& sender, bool isEncrypted,
                                                 const std::string& connectAddress, void* userData)>;
using TServerLoginEvent =
    std::function<void(TVASKOREngineInstance& sender, const std::string& userName, void* userData)>;
using TServerLogoutEvent = std::function<void(TVASKOREngineInstance& sender, void*& userData)>;
using TServerDisconnectEvent =
    std::function<void(TVASKOREngineInstance& sender, void* userData, const std::string& lastConnectAddress)>;
using TServerScheduledEvent =
    std::function<void(TVASKOREngineInstance& sender, const std::string& eventName, bool& completed)>;
using TServerProcedureEvent = std::function<void(TVASKOREngineInstance& sender, TVASKORSession& serverSession,
                                                 const std::string& procedureName)>;

class TVASKOREngineInstance {
 public:
  TVASKOREngineInstance();
  ~TVASKOREngineInstance();
  TVASKOREngineInstance(const TVASKOREngineInstance&) = delete;
  TVASKOREngineInstance& operator=(const TVASKOREngineInstance&) = delete;

  TDataEngine& DataEngine() const { return *engine_; }

  // ---- Start and stop
  bool GetActive();
  // Start: OnStartup, the storage engine's start, the administration and then the main listener.
  // Stop: every session component deactivated (last registered first), the storage engine stopped,
  // then OnShutdown.
  void SetActive(bool value);
  // "Cannot perform this operation when the engine is active".
  void CheckInactive();
  // Every setting and event back to its default, the function definitions cleared; OnStartup and
  // OnShutdown stay.
  void SetDefaults();

  // The custom SQL functions the storage engine loads at its start.
  TVASKORFunctions& Functions() const { return *functions_; }
  void SetFunctions(const TVASKORFunctions& value) { functions_->Assign(value); }

  // ---- Session registry (kept with the session components in vaskorsession.cpp, which reach into them)
  void AddSession(TVASKORSession* session);
  void RemoveSession(TVASKORSession* session);
  void DeactivateSessions();
  void FreeSessions();
  // Empty name: the default session; else the first registered session of that name (any case).
  TVASKORSession* LookupSession(const std::string& name);
  // As LookupSession; raises "Session name '%s' is not valid" when none is found.
  TVASKORSession* FindSession(const std::string& name);
  // The registered session component that opened this engine session itself; none for one it was
  // only handed (a server's session).
  TVASKORSession* FindOwningSession(const TDataSession* session);
  int32_t AllocSessionNumber();
  void FreeSessionNumber(int32_t number);
  int SessionCount();

  // ---- Settings
  TEngineType EngineType() const { return engineType_; }
  void SetEngineType(TEngineType value);
  const std::string& EngineSignature() const { return engineSignature_; }
  void SetEngineSignature(const std::string& value);
  bool LargeFileSupport() const { return largeFileSupport_; }
  void SetLargeFileSupport(bool value);
  bool FilterRecordCounts() const { return filterRecordCounts_; }
  void SetFilterRecordCounts(bool value) { filterRecordCounts_ = value; }
  const std::string& LockFileName() const { return lockFileName_; }
  void SetLockFileName(const std::string& value);

  int32_t MaxTableDataBufferSize() const;
  int32_t MaxTableDataBufferCount() const;
  int32_t MaxTableIndexBufferSize() const;
  int32_t MaxTableIndexBufferCount() const;
  int32_t MaxTableBlobBufferSize() const;
  int32_t MaxTableBlobBufferCount() const;
  // Values below the least size or count become that least value.
  void SetMaxTableDataBufferSize(int32_t value);
  void SetMaxTableDataBufferCount(int32_t value);
  void SetMaxTableIndexBufferSize(int32_t value);
  void SetMaxTableIndexBufferCount(int32_t value);
  void SetMaxTableBlobBufferSize(int32_t value);
  void SetMaxTableBlobBufferCount(int32_t value);

  // The twelve table file extensions; a value without a leading "." gets one.
  enum TExtension : uint8_t {
    exData,
    exIndex,
    exBlob,
    exDataBackup,
    exIndexBackup,
    exBlobBackup,
    exDataUpgrade,
    exIndexUpgrade,
    exBlobUpgrade,
    exDataTemp,
    exIndexTemp,
    exBlobTemp,
  };
  const std::string& Extension(TExtension which) const;
  void SetExtension(TExtension which, const std::string& value);

  bool CreateTempTablesInDatabase() const;
  void SetCreateTempTablesInDatabase(bool value);
  uint8_t TableFilterIndexThreshhold() const;
  // A value above 100 is ignored.
  void SetTableFilterIndexThreshhold(uint8_t value);
  uint16_t TableReadLockWaitTime() const;
  uint16_t TableReadLockRetryCount() const;
  uint16_t TableWriteLockWaitTime() const;
  uint16_t TableWriteLockRetryCount() const;
  uint16_t TableTransLockWaitTime() const;
  uint16_t TableTransLockRetryCount() const;
  uint16_t TableMaxReadLockCount() const;
  void SetTableReadLockWaitTime(uint16_t value);
  void SetTableReadLockRetryCount(uint16_t value);
  void SetTableWriteLockWaitTime(uint16_t value);
  void SetTableWriteLockRetryCount(uint16_t value);
  void SetTableTransLockWaitTime(uint16_t value);
  void SetTableTransLockRetryCount(uint16_t value);
  // 0 is ignored.
  void SetTableMaxReadLockCount(uint16_t value);

  // The server settings, handed to the storage engine at start.
  const TServerSettings& ServerSettings() const { return serverSettings_; }
  void SetServerName(const std::string& value);
  void SetServerDescription(const std::string& value);
  void SetServerMainAddress(const std::string& value);
  void SetServerMainPort(int32_t value);
  void SetServerMainThreadCacheSize(int32_t value);
  void SetServerAdminAddress(const std::string& value);
  void SetServerAdminPort(int32_t value);
  void SetServerAdminThreadCacheSize(int32_t value);
  void SetServerEncryptedOnly(bool value);
  void SetServerEncryptionPassword(const std::string& value);
  void SetServerConfigFileName(const std::string& value);
  void SetServerConfigPassword(const std::string& value);

  // ---- Events
  TEngineNotifyEvent OnStartup;
  TEngineNotifyEvent OnShutdown;
  // Setting one of these also sets (or, when empty, clears) the storage engine's hook.
  const TCompressEvent& OnCompress() const { return onCompress_; }
  void SetOnCompress(TCompressEvent handler);
  const TDecompressEvent& OnDecompress() const { return onDecompress_; }
  void SetOnDecompress(TDecompressEvent handler);
  const TCryptoInitEvent& OnCryptoInit() const { return onCryptoInit_; }
  void SetOnCryptoInit(TCryptoInitEvent handler);
  const TEncryptBlockEvent& OnEncryptBlock() const { return onEncryptBlock_; }
  void SetOnEncryptBlock(TEncryptBlockEvent handler);
  const TDecryptBlockEvent& OnDecryptBlock() const { return onDecryptBlock_; }
  void SetOnDecryptBlock(TDecryptBlockEvent handler);
  const TCryptoResetEvent& OnCryptoReset() const { return onCryptoReset_; }
  void SetOnCryptoReset(TCryptoResetEvent handler);
  const TTextIndexFilterEvent& OnTextIndexFilter() const { return onTextIndexFilter_; }
  void SetOnTextIndexFilter(TTextIndexFilterEvent handler);
  const TTextIndexTokenFilterEvent& OnTextIndexTokenFilter() const { return onTextIndexTokenFilter_; }
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent handler);
  const TCustomFunctionEvent& OnCustomFunction() const { return onCustomFunction_; }
  void SetOnCustomFunction(TCustomFunctionEvent handler);

  // Always registered with the storage engine; each callback looks at its slot when it runs.
  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger;
  TTriggerEvent BeforeUpdateTrigger, AfterUpdateTrigger;
  TTriggerEvent BeforeDeleteTrigger, AfterDeleteTrigger;
  TErrorEvent OnInsertError, OnUpdateError, OnDeleteError;
  // The server's events; the storage engine raises them only as a server engine.
  TEngineNotifyEvent OnServerStart, OnServerStop;
  TServerLogEvent OnServerLogEvent;
  TServerLogCountEvent OnServerLogCount;
  TServerLogRecordEvent OnServerLogRecord;
  TServerConnectEvent OnServerConnect;
  TServerReconnectEvent OnServerReconnect;
  TServerLoginEvent OnServerLogin;
  TServerLogoutEvent OnServerLogout;
  TServerDisconnectEvent OnServerDisconnect;
  TServerScheduledEvent OnServerScheduledEvent;
  TServerProcedureEvent OnServerProcedure;

  // ---- The callbacks the storage engine calls (their hooks: see the constructor and the event setters)
  void DoLoadFunctions(TFunctionTable& functions, size_t maxCount);
  void DoCustomFunction(const std::string& functionName, int32_t paramCount,
                        std::span<TFieldDescriptor* const> paramDescriptors, const uint8_t* paramRecord,
                        TFieldDataType resultType, TFieldSubType resultSubType,
                        std::optional<std::vector<uint8_t>>& result);
  void DoTrigger(uint8_t kind, TDataSession* session, uint8_t* record, uint8_t* oldRecord,
                 int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database);
  void DoDataError(uint8_t kind, TDataSession* session, TDataAction& action, const std::exception& error,
                   uint8_t* record, int32_t recordNumber, TDataCursor* cursor, TDataDirectory* database);
  void DoServerProcedure(TDataSession* session, const std::string& procedureName,
                         const TProcedureParams& params, TProcedureResults& results);

 private:
  // The fifteen hooks that stay registered for the life of the instance.
  void RegisterPermanentHooks();
  void SetExtensionValue(TExtension which, const std::string& value);
  template <typename T>
  bool Changing(const T& current, const T& value) {
    if (current == value) return false;
    CheckInactive();
    return true;
  }

  std::unique_ptr<TDataEngine> engine_;
  TCriticalSection engineLock_;
  TEngineType engineType_ = etClient;
  std::string engineSignature_;
  bool largeFileSupport_ = false;
  bool filterRecordCounts_ = true;
  std::string lockFileName_;
  TServerSettings serverSettings_;

  TCriticalSection sessionLock_;
  std::vector<TVASKORSession*> sessions_;  // not owned until FreeSessions
  std::vector<bool> sessionNumbers_;

  TCompressEvent onCompress_;
  TDecompressEvent onDecompress_;
  TCryptoInitEvent onCryptoInit_;
  TEncryptBlockEvent onEncryptBlock_;
  TDecryptBlockEvent onDecryptBlock_;
  TCryptoResetEvent onCryptoReset_;
  TTextIndexFilterEvent onTextIndexFilter_;
  TTextIndexTokenFilterEvent onTextIndexTokenFilter_;
  TCustomFunctionEvent onCustomFunction_;
  std::unique_ptr<TVASKORFunctions> functions_;
};

// The component layer's global objects, created together on first use of any of these (the default
// engine component with the instance, then the default session "Default") and freed at process exit.
TVASKOREngineInstance& GetEngineInstance();
TVASKOREngine* GetDefaultEngine();
TVASKORSession* GetDefaultSession();
// Called by a session component that goes away, so the accessors never return a freed session.
void ForgetDefaultSession(TVASKORSession* session);
// The session of an object that names none: the default session.
TVASKORSession* GetCurrentSession();

}  // namespace vaskor
