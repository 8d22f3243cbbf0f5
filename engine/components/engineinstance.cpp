// The process-wide engine instance (see engineinstance.h).
// Invariant: the engine lock is held for a whole start or stop, so no thread sees a half-started engine.
#include "engine/components/engineinstance.h"

#include <algorithm>

#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

namespace {

constexpr char kEngineActive[] = "Cannot perform this operation when the engine is active";

// Indexed by TExtension, so the order must follow that enum: entry 3 is exDataBackup and gives
// ".dbk". The last three, for temporary tables, repeat the extensions of the ordinary table files.
const char* const kDefaultExtensions[] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                          ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};

std::string WithLeadingDot(const std::string& value) {
  // An empty extension would name files without one; it is kept as given.
  if (value.empty() || value[0] == '.') return value;
  return "." + value;
}

}  // namespace

TVASKOREngineInstance::TVASKOREngineInstance()
    : engine_(std::make_unique<TDataEngine>()),
      functions_(std::make_unique<TVASKORFunctions>(nullptr, this)) {
  // The storage engine and the function list already exist here, as both calls need them: the
  // hooks are registered with the engine, and SetDefaults writes to the engine and clears the
  // list.
  RegisterPermanentHooks();
  SetDefaults();
}

TVASKOREngineInstance::~TVASKOREngineInstance() {
  try {
    // Stops while the session components still exist, because the stop deactivates them. On an
    // engine that is already stopped this returns at once and OnShutdown does not run.
    SetActive(false);
  } catch (...) {
    // An OnShutdown failure cannot travel out of a destructor; the engine is stopped all the same.
  }
  // Must follow the stop: until now the registry only pointed at the sessions, and here the
  // instance disposes of them.
  FreeSessions();
}

// ---- Start and stop

bool TVASKOREngineInstance::GetActive() {
  // Takes the same lock as SetActive, so a query from another thread waits until a start or stop
  // under way has finished, then sees its outcome.
  TCriticalGuard guard(engineLock_);
  return engine_->IsActive();
}

// Raises rather than returning a flag. Changing calls it before a setter writes anything, so a
// refused change leaves both the field and the engine's copy as they were.
void TVASKOREngineInstance::CheckInactive() {
  if (GetActive()) DatabaseError(kEngineActive);
}

void TVASKOREngineInstance::SetActive(bool value) {
  TCriticalGuard guard(engineLock_);
  // Tested under the lock: of two threads that activate together, the second waits, finds the
  // engine active and returns without running OnStartup again.
  if (value == engine_->IsActive()) return;
  if (value) {
    // Runs before the engine type, lock file name and server settings are used below. An exception
    // from the handler ends the activation with nothing started.
    if (OnStartup) OnStartup(*this);
    engine_->SetServerEngine(engineType_ == etServer);
    // The lock file name and the server settings reach the storage engine only here, which is why
    // their setters merely store them.
    engine_->Start(lockFileName_, serverSettings_);
    try {
      // Without a registered server a server engine would count as started with no port listening.
      if (engineType_ == etServer && engine_->Server() == nullptr)
        engine_->RaiseError(VASKOR_REMOTECONNECT, {.Server = serverSettings_.ServerName,
                                                   .Message = "no database server is registered"});
      // Administration comes up before the main listener. A failure of either lands in the handler
      // below, so the engine never stays active with only one of them started.
      engine_->StartAdminListener();
      engine_->StartMainListener();
    } catch (...) {
      // A listener that did not come up must not leave an engine that counts as started: the next
      // activation would do nothing and the server would never listen.
      engine_->Stop();
      // The caller gets the original error. OnShutdown is not called on this path, although
      // OnStartup has run.
      throw;
    }
  } else {
    // Sessions go first, so they close while the storage engine is still running.
    DeactivateSessions();
    engine_->Stop();
    // The engine is already stopped when the handler runs, so an exception from it reaches the
    // caller but does not bring the engine back.
    if (OnShutdown) OnShutdown(*this);
  }
}

// The engine type, signature and large file support are kept twice, here and in the storage
// engine, so each is reset in both places. Leaving one out would make the getter disagree with
// what the engine uses.
void TVASKOREngineInstance::SetDefaults() {
  engineType_ = etClient;
  engine_->SetServerEngine(false);
  engineSignature_ = kDefaultEngineSignature;
  engine_->SetEngineSignature(engineSignature_);
  largeFileSupport_ = false;
  engine_->SetLargeFileSupport(false);
  filterRecordCounts_ = true;
  lockFileName_ = kDefaultLockFileName;
  // These six go straight to the storage engine, past the least values the public setters enforce,
  // so a new default must respect them itself. The present ones do: 32768 against 8192 for the
  // data buffer size, 65536 against 32768 for the index buffer size.
  engine_->SetMaxTableDataBufferSize(32768);
  engine_->SetMaxTableDataBufferCount(8192);
  engine_->SetMaxTableIndexBufferSize(65536);
  engine_->SetMaxTableIndexBufferCount(8192);
  engine_->SetMaxTableBlobBufferSize(32768);
  engine_->SetMaxTableBlobBufferCount(8192);
  // Relies on the enum running without gaps from exData, 0, to exBlobTemp, 11, in step with
  // kDefaultExtensions. The defaults already carry their dot, so SetExtensionValue can take them
  // as they are.
  for (int i = exData; i <= exBlobTemp; ++i)
    SetExtensionValue(static_cast<TExtension>(i), kDefaultExtensions[i]);
  engine_->SetCreateTempTablesInDatabase(false);
  engine_->SetTableFilterIndexThreshhold(1);
  engine_->SetTableReadLockWaitTime(3);
  engine_->SetTableReadLockRetryCount(32768);
  engine_->SetTableWriteLockWaitTime(3);
  engine_->SetTableWriteLockRetryCount(32768);
  engine_->SetTableTransLockWaitTime(3);
  engine_->SetTableTransLockRetryCount(32768);
  engine_->SetTableMaxReadLockCount(100);
  // Replacing the whole structure also resets any field added to it later; only the configuration
  // file name then needs a value of its own.
  serverSettings_ = TServerSettings{};
  serverSettings_.ServerConfigFileName = ForceFileExt("korsvc", "", ".scf");
  // These slots are cleared through their setters, because a plain assignment would leave the
  // storage engine's hook in place, calling an empty handler.
  SetOnCompress(nullptr);
  SetOnDecompress(nullptr);
  SetOnCryptoInit(nullptr);
  SetOnEncryptBlock(nullptr);
  SetOnDecryptBlock(nullptr);
  SetOnCryptoReset(nullptr);
  SetOnTextIndexFilter(nullptr);
  SetOnTextIndexTokenFilter(nullptr);
  SetOnCustomFunction(nullptr);
  functions_->Clear();
  // From here on plain assignment is enough: the hooks for these slots stay registered and look at
  // the slot when they run.
  BeforeInsertTrigger = AfterInsertTrigger = nullptr;
  BeforeUpdateTrigger = AfterUpdateTrigger = nullptr;
  BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  OnServerStart = OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  OnServerProcedure = nullptr;
}

// ---- Settings

void TVASKOREngineInstance::SetEngineType(TEngineType value) {
  // An equal value returns here without a look at the engine's state, so assigning etServer again
  // to an active server passes, while etClient raises before either copy changes.
  if (!Changing(engineType_, value)) return;
  engineType_ = value;
  engine_->SetServerEngine(value == etServer);
}

void TVASKOREngineInstance::SetEngineSignature(const std::string& value) {
  if (!Changing(engineSignature_, value)) return;
  engineSignature_ = value;
  engine_->SetEngineSignature(value);
}

void TVASKOREngineInstance::SetLargeFileSupport(bool value) {
  if (!Changing(largeFileSupport_, value)) return;
  largeFileSupport_ = value;
  engine_->SetLargeFileSupport(value);
}

// Nothing goes to the storage engine here; SetActive hands the name over at the next start.
void TVASKOREngineInstance::SetLockFileName(const std::string& value) {
  if (Changing(lockFileName_, value)) lockFileName_ = value;
}

// Makes a getter and setter for a setting that lives only in the storage engine. Rule runs on the
// setter's own copy before the comparison, so it may alter the value or return early. With a data
// buffer size of 8192 in force, a request for 100 becomes 8192 and counts as no change, even while
// the engine is active.
#define VASKOR_ENGINE_SETTING(Name, Type, Rule)                      \
  Type TVASKOREngineInstance::Name() const {                         \
    return engine_->Name();                                          \
  }                                                                  \
  void TVASKOREngineInstance::Set##Name(Type value) {                \
    Rule;                                                            \
    if (Changing(engine_->Name(), value)) engine_->Set##Name(value); \
  }

// Two kinds of rule follow: std::max raises a low value to the least one, while a return drops the
// value without an error. A filter threshold of 100 is accepted and 101 leaves the old one. The
// returning rules end without a semicolon because the macro adds it.
VASKOR_ENGINE_SETTING(MaxTableDataBufferSize, int32_t, value = std::max(value, 8192))
VASKOR_ENGINE_SETTING(MaxTableDataBufferCount, int32_t, value = std::max(value, 16))
VASKOR_ENGINE_SETTING(MaxTableIndexBufferSize, int32_t, value = std::max(value, 32768))
VASKOR_ENGINE_SETTING(MaxTableIndexBufferCount, int32_t, value = std::max(value, 8))
VASKOR_ENGINE_SETTING(MaxTableBlobBufferSize, int32_t, value = std::max(value, 8192))
VASKOR_ENGINE_SETTING(MaxTableBlobBufferCount, int32_t, value = std::max(value, 32))
VASKOR_ENGINE_SETTING(CreateTempTablesInDatabase, bool, (void)0)
VASKOR_ENGINE_SETTING(TableFilterIndexThreshhold, uint8_t, if (value > 100) return )
VASKOR_ENGINE_SETTING(TableReadLockWaitTime, uint16_t, (void)0)
VASKOR_ENGINE_SETTING(TableReadLockRetryCount, uint16_t, (void)0)
VASKOR_ENGINE_SETTING(TableWriteLockWaitTime, uint16_t, (void)0)
VASKOR_ENGINE_SETTING(TableWriteLockRetryCount, uint16_t, (void)0)
VASKOR_ENGINE_SETTING(TableTransLockWaitTime, uint16_t, (void)0)
VASKOR_ENGINE_SETTING(TableTransLockRetryCount, uint16_t, (void)0)
VASKOR_ENGINE_SETTING(TableMaxReadLockCount, uint16_t, if (value == 0) return )

#undef VASKOR_ENGINE_SETTING

const std::string& TVASKOREngineInstance::Extension(TExtension which) const {
  switch (which) {
    case exData:
      return engine_->TableDataExtension();
    case exIndex:
      return engine_->TableIndexExtension();
    case exBlob:
      return engine_->TableBlobExtension();
    case exDataBackup:
      return engine_->TableDataBackupExtension();
    case exIndexBackup:
      return engine_->TableIndexBackupExtension();
    case exBlobBackup:
      return engine_->TableBlobBackupExtension();
    case exDataUpgrade:
      return engine_->TableDataUpgradeExtension();
    case exIndexUpgrade:
      return engine_->TableIndexUpgradeExtension();
    case exBlobUpgrade:
      return engine_->TableBlobUpgradeExtension();
    case exDataTemp:
      return engine_->TableDataTempExtension();
    case exIndexTemp:
      return engine_->TableIndexTempExtension();
    case exBlobTemp:
      return engine_->TableBlobTempExtension();
  }
  // Reached only by a value outside the enumerators; the function must return a reference to
  // something, and the data extension serves.
  return engine_->TableDataExtension();
}

void TVASKOREngineInstance::SetExtension(TExtension which, const std::string& value) {
  // The dot is added before the comparison: "dat" against a current ".dat" is no change and passes
  // even while the engine is active.
  std::string extension = WithLeadingDot(value);
  if (Changing(Extension(which), extension)) SetExtensionValue(which, extension);
}

// The bare write behind SetExtension and SetDefaults: it neither adds a dot nor checks that the
// engine is inactive, so callers must see to both. A new extension needs a case here, in Extension
// and an entry in kDefaultExtensions.
void TVASKOREngineInstance::SetExtensionValue(TExtension which, const std::string& value) {
  switch (which) {
    case exData:
      engine_->SetTableDataExtension(value);
      break;
    case exIndex:
      engine_->SetTableIndexExtension(value);
      break;
    case exBlob:
      engine_->SetTableBlobExtension(value);
      break;
    case exDataBackup:
      engine_->SetTableDataBackupExtension(value);
      break;
    case exIndexBackup:
      engine_->SetTableIndexBackupExtension(value);
      break;
    case exBlobBackup:
      engine_->SetTableBlobBackupExtension(value);
      break;
    case exDataUpgrade:
      engine_->SetTableDataUpgradeExtension(value);
      break;
    case exIndexUpgrade:
      engine_->SetTableIndexUpgradeExtension(value);
      break;
    case exBlobUpgrade:
      engine_->SetTableBlobUpgradeExtension(value);
      break;
    case exDataTemp:
      engine_->SetTableDataTempExtension(value);
      break;
    case exIndexTemp:
      engine_->SetTableIndexTempExtension(value);
      break;
    case exBlobTemp:
      engine_->SetTableBlobTempExtension(value);
      break;
  }
}

// Stores the value in serverSettings_ only; it takes effect at the next start. Changing takes both
// arguments as one type T, so the field in TServerSettings must have exactly the setter's type
// without const and reference, or the line does not compile.
#define VASKOR_SERVER_SETTING(Name, Type)                                       \
  void TVASKOREngineInstance::Set##Name(Type value) {                           \
    if (Changing(serverSettings_.Name, static_cast<std::decay_t<Type>>(value))) \
      serverSettings_.Name = value;                                             \
  }

VASKOR_SERVER_SETTING(ServerName, const std::string&)
VASKOR_SERVER_SETTING(ServerDescription, const std::string&)
VASKOR_SERVER_SETTING(ServerMainAddress, const std::string&)
VASKOR_SERVER_SETTING(ServerMainPort, int32_t)
VASKOR_SERVER_SETTING(ServerMainThreadCacheSize, int32_t)
VASKOR_SERVER_SETTING(ServerAdminAddress, const std::string&)
VASKOR_SERVER_SETTING(ServerAdminPort, int32_t)
VASKOR_SERVER_SETTING(ServerAdminThreadCacheSize, int32_t)
VASKOR_SERVER_SETTING(ServerEncryptedOnly, bool)
VASKOR_SERVER_SETTING(ServerEncryptionPassword, const std::string&)
VASKOR_SERVER_SETTING(ServerConfigFileName, const std::string&)
VASKOR_SERVER_SETTING(ServerConfigPassword, const std::string&)

#undef VASKOR_SERVER_SETTING

// ---- Events

namespace {

// The storage engine's hook for an event slot: the slot's handler with the instance as Sender. The
// slot is read at each call, so the hook always runs the handler assigned last.
template <typename... Args>
std::function<void(Args...)> WithSender(TVASKOREngineInstance* sender,
                                        const std::function<void(TVASKOREngineInstance&, Args...)>& slot) {
  // The slot is captured by reference, so it must be a member that keeps its address, as the
  // instance's event fields do; a local would dangle. Reference arguments stay references through
  // the forwarding, so a handler changes the engine's own cipher context or output buffer.
  return [sender, &slot](Args... args) { slot(*sender, std::forward<Args>(args)...); };
}

}  // namespace

// The slot is filled before the hook is made from it. An empty handler registers nullptr instead
// of a wrapper, since calling an empty std::function would throw std::bad_function_call.
#define VASKOR_HOOK_EVENT(Name, Type)                                                \
  void TVASKOREngineInstance::SetOn##Name(Type handler) {                            \
    on##Name##_ = std::move(handler);                                                \
    engine_->Set##Name##Hook(on##Name##_ ? WithSender(this, on##Name##_) : nullptr); \
  }

VASKOR_HOOK_EVENT(Decompress, TDecompressEvent)
VASKOR_HOOK_EVENT(CryptoInit, TCryptoInitEvent)
VASKOR_HOOK_EVENT(EncryptBlock, TEncryptBlockEvent)
VASKOR_HOOK_EVENT(DecryptBlock, TDecryptBlockEvent)
VASKOR_HOOK_EVENT(CryptoReset, TCryptoResetEvent)
VASKOR_HOOK_EVENT(TextIndexFilter, TTextIndexFilterEvent)
VASKOR_HOOK_EVENT(TextIndexTokenFilter, TTextIndexTokenFilterEvent)

void TVASKOREngineInstance::SetOnCompress(TCompressEvent handler) {
  // Written out instead of using VASKOR_HOOK_EVENT, because WithSender passes arguments on in the
  // order the hook receives them, and here the last two trade places.
  onCompress_ = std::move(handler);
  if (!onCompress_) {
    engine_->SetCompressHook(nullptr);
    return;
  }
  // The event takes the level before the output, as its published form does.
  engine_->SetCompressHook([this](const void* buffer, size_t length, std::vector<uint8_t>& out, int level) {
    // Reads the member at call time, as WithSender does, so the hook follows the current handler.
    onCompress_(*this, buffer, length, level, out);
  });
}

#undef VASKOR_HOOK_EVENT

// Here too an empty handler clears the hook, so the storage engine is never left with one that
// leads to an empty event.
void TVASKOREngineInstance::SetOnCustomFunction(TCustomFunctionEvent handler) {
  onCustomFunction_ = std::move(handler);
  if (!onCustomFunction_) {
    engine_->SetCustomFunctionHook(nullptr);
    return;
  }
  // The hook leads to DoCustomFunction and not straight to the event, because the two speak
  // different terms: the engine passes descriptors, a raw record and result bytes, while the event
  // takes a TCallbackParams and a TVariant.
  engine_->SetCustomFunctionHook([this](const std::string& name, int32_t count,
                                        std::span<TFieldDescriptor* const> descriptors, const uint8_t* record,
                                        TFieldDataType type, TFieldSubType subType,
                                        std::optional<std::vector<uint8_t>>& result) {
    DoCustomFunction(name, count, descriptors, record, type, subType, result);
  });
}

}  // namespace vaskor
