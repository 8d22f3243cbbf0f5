// The engine instance's callbacks: the routines the storage engine calls at its hooks, each turned
// into an event of the engine component with component wrappers for the engine's objects.
// Invariant: a record handed to a before trigger or an error event in edit state leaves it by the end
// of its operation, so no edit outlives the record buffers it was bound to.
#include <array>

#include "engine/components/basedataset.h"
#include "engine/components/callbackparams.h"
#include "engine/components/engineerror.h"
#include "engine/components/engineinstance.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorsession.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprcustom.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {

namespace {

template <typename T>
TOwnedComponent Owned(T* component) {
  return TOwnedComponent(component, [](void* p) { delete static_cast<T*>(p); });
}

// The components the application sees for the engine objects of one operation; made on first use and
// kept (and freed) by the engine objects themselves.
struct TWrappers {
  TVASKORSession& Session;
  TVASKORDatabase& Database;
  TVASKORRecord& Record;
};

// The application's own components where it opened the engine objects through them; wrappers made
// for the purpose otherwise.
TVASKORSession& WrapperSession(TDataSession& session) {
  if (auto* wrapper = static_cast<TVASKORSession*>(session.ComponentSession())) return *wrapper;
  if (TVASKORSession* owner = GetEngineInstance().FindOwningSession(&session)) return *owner;
  auto wrapper = std::make_unique<TVASKORSession>(nullptr);
  wrapper->AttachEngineSession(&session);
  TVASKORSession& result = *wrapper;
  session.SetComponentSession(Owned(wrapper.release()));
  return result;
}

TWrappers WrappersOf(TDataSession& session, TDataDirectory& directory, TDataCursor& cursor) {
  TVASKORSession& wrapperSession = WrapperSession(session);
  auto* database = static_cast<TVASKORDatabase*>(directory.ComponentDatabase());
  for (int i = 0; database == nullptr && i < wrapperSession.DatabaseCount(); ++i) {
    TVASKORDatabase* candidate = wrapperSession.Databases(i);
    if (candidate->EngineDirectory() == &directory) database = candidate;
  }
  if (database == nullptr) {
    auto wrapper = std::make_unique<TVASKORDatabase>(nullptr);
    wrapper->AttachDirectory(&directory, &wrapperSession);
    database = wrapper.get();
    directory.SetComponentDatabase(Owned(wrapper.release()));
  }
  auto* record = static_cast<TVASKORRecord*>(cursor.TriggerRecord());
  if (record == nullptr) {
    auto wrapper = std::make_unique<TVASKORRecord>();
    record = wrapper.get();
    cursor.SetTriggerRecord(Owned(wrapper.release()));
  }
  return {wrapperSession, *database, *record};
}

// Ends an open edit on the way out of a failed event; the event's failure is the one that counts.
void AbandonEdit(TVASKORRecord& record) {
  try {
    if (record.IsEditing()) record.EndEdit();
  } catch (...) {
  }
}

void ReleaseCopies(TDataCursor& cursor, uint8_t* record) {
  try {
    cursor.ReleaseRecordBlobs(record, true);
  } catch (...) {
  }
}

}  // namespace

void TVASKOREngineInstance::RegisterPermanentHooks() {
  TDataEngine& engine = *engine_;
  engine.SetLoadFunctionsHook([this](TFunctionTable& table, size_t max) { DoLoadFunctions(table, max); });
  engine.SetTriggerHook([this](uint8_t kind, TDataSession* session, uint8_t* record, uint8_t* oldRecord,
                               int32_t number, TDataCursor* cursor, TDataDirectory* database) {
    DoTrigger(kind, session, record, oldRecord, number, cursor, database);
  });
  engine.SetErrorEventHook([this](uint8_t kind, TDataSession* session, TDataAction& action,
                                  const std::exception& error, uint8_t* record, int32_t number,
                                  TDataCursor* cursor, TDataDirectory* database) {
    DoDataError(kind, session, action, error, record, number, cursor, database);
  });
  engine.SetServerStartHook([this] {
    if (OnServerStart) OnServerStart(*this);
  });
  engine.SetServerStopHook([this] {
    if (OnServerStop) OnServerStop(*this);
  });
  engine.SetServerLogEventHook([this](const TServerLogRecord& record) {
    if (OnServerLogEvent) OnServerLogEvent(*this, record);
  });
  engine.SetServerLogCountHook([this](int32_t& count) {
    if (OnServerLogCount) OnServerLogCount(*this, count);
  });
  engine.SetServerLogRecordHook([this](int32_t number, TServerLogRecord& record) {
    if (OnServerLogRecord) OnServerLogRecord(*this, number, record);
  });
  engine.SetServerConnectHook([this](bool encrypted, const std::string& address, void*& userData) {
    if (OnServerConnect) OnServerConnect(*this, encrypted, address, userData);
  });
  engine.SetServerReconnectHook([this](bool encrypted, const std::string& address, void* userData) {
    if (OnServerReconnect) OnServerReconnect(*this, encrypted, address, userData);
  });
  engine.SetServerLoginHook([this](const std::string& userName, void* userData) {
    if (OnServerLogin) OnServerLogin(*this, userName, userData);
  });
  engine.SetServerLogoutHook([this](void*& userData) {
    if (OnServerLogout) OnServerLogout(*this, userData);
  });
  engine.SetServerDisconnectHook([this](void* userData, const std::string& address) {
    if (OnServerDisconnect) OnServerDisconnect(*this, userData, address);
  });
  engine.SetServerScheduledEventHook([this](const std::string& eventName, bool& completed) {
    if (OnServerScheduledEvent) OnServerScheduledEvent(*this, eventName, completed);
  });
  engine.SetServerProcedureHook(
      [this](TDataSession* session, const std::string& name, const TProcedureParams& params,
             TProcedureResults& results) { DoServerProcedure(session, name, params, results); });
}

void TVASKOREngineInstance::DoLoadFunctions(TFunctionTable& functions, size_t maxCount) {
  const std::vector<TFunctionRecord> records = functions_->BuildFunctionTable();
  // More than the engine's table holds is refused whole rather than cut at an arbitrary function.
  if (records.size() > maxCount) DatabaseError("Too many custom functions");
  functions.clear();
  for (const TFunctionRecord& record : records)
    functions.push_back(std::make_unique<TFunctionDefinition>(DecodeFunctionRecord(record)));
}

void TVASKOREngineInstance::DoCustomFunction(const std::string& functionName, int32_t paramCount,
                                             std::span<TFieldDescriptor* const> paramDescriptors,
                                             const uint8_t* paramRecord, TFieldDataType resultType,
                                             TFieldSubType resultSubType,
                                             std::optional<std::vector<uint8_t>>& result) {
  result.reset();
  if (!onCustomFunction_) return;
  TCallbackParams params;
  const size_t count = std::min(paramDescriptors.size(), static_cast<size_t>(std::max(paramCount, 0)));
  params.LoadFromEngineRecord(paramDescriptors.first(count), paramRecord, CustomFunctionParamBlob);
  TVariant value;
  onCustomFunction_(*this, functionName, params, value);
  // A declared result carries no scale: a BCD result keeps the four decimals of a currency value.
  result = VariantToEngineValue(value, resultType, resultSubType, resultType == fdBCD ? 4 : 0);
}

void TVASKOREngineInstance::DoTrigger(uint8_t kind, TDataSession* session, uint8_t* record,
                                      uint8_t* oldRecord, int32_t recordNumber, TDataCursor* cursor,
                                      TDataDirectory* database) {
  const std::array<const TTriggerEvent*, 6> events{&BeforeInsertTrigger, &AfterInsertTrigger,
                                                   &BeforeUpdateTrigger, &AfterUpdateTrigger,
                                                   &BeforeDeleteTrigger, &AfterDeleteTrigger};
  if (kind >= events.size() || session == nullptr || cursor == nullptr || database == nullptr) return;
  bool assigned = false;
  for (const TTriggerEvent* event : events) assigned = assigned || static_cast<bool>(*event);
  if (!assigned) {
    // A retried operation ends here the edit its error event left open for it.
    auto* current = static_cast<TVASKORRecord*>(cursor->TriggerRecord());
    if (kind % 2 == 1 && current != nullptr && current->IsEditing()) current->EndEdit();
    return;
  }
  const TTriggerEvent& beforeEvent = *events[kind & ~1u];
  const TTriggerEvent& afterEvent = *events[kind | 1u];
  try {
    TWrappers wrappers = WrappersOf(*session, *database, *cursor);
    TVASKORRecord& current = wrappers.Record;
    if (kind % 2 == 0) {
      // The old values stay readable through the operation, whatever it does to the stored BLOBs.
      const bool clone = kind != kTriggerBeforeInsert && (beforeEvent || afterEvent) &&
                         cursor->GetBlobFieldCount() > 0 && oldRecord != nullptr;
      if (clone) cursor->CloneBlobs(oldRecord, true);
      if (!beforeEvent) return;
      if (!current.IsEditing()) {
        current.Bind(cursor, recordNumber, true, oldRecord, record);
        current.BeginEdit();
      }
      try {
        beforeEvent(*this, wrappers.Session, wrappers.Database, cursor->TableName(), current);
      } catch (...) {
        AbandonEdit(current);
        // The operation ends here, before the step that would release the copies.
        if (clone) ReleaseCopies(*cursor, oldRecord);
        throw;
      }
    } else {
      if (current.IsEditing()) current.EndEdit();
      if (!afterEvent) return;
      current.Bind(cursor, recordNumber, true, oldRecord, record);
      afterEvent(*this, wrappers.Session, wrappers.Database, cursor->TableName(), current);
    }
  } catch (const EVASKOREngineError&) {
    throw;
  } catch (const std::exception& error) {
    engine_->RaiseError(VASKOR_TRIGGERERROR,
                        {.Table = cursor->GetDisplayTableName(), .Message = error.what()});
  }
}

void TVASKOREngineInstance::DoDataError(uint8_t kind, TDataSession* session, TDataAction& action,
                                        const std::exception& error, uint8_t* record, int32_t recordNumber,
                                        TDataCursor* cursor, TDataDirectory* database) {
  action = daFail;
  if (session == nullptr || cursor == nullptr || database == nullptr) return;
  // A record left in edit by a before trigger whose operation then failed ends here too.
  auto* current = static_cast<TVASKORRecord*>(cursor->TriggerRecord());
  if (OnInsertError || OnUpdateError || OnDeleteError) {
    const TErrorEvent* event = kind == kErrorEventInsert   ? &OnInsertError
                               : kind == kErrorEventUpdate ? &OnUpdateError
                               : kind == kErrorEventDelete ? &OnDeleteError
                                                           : nullptr;
    TWrappers wrappers = WrappersOf(*session, *database, *cursor);
    current = &wrappers.Record;
    if (event != nullptr && *event) {
      if (!current->IsEditing()) {
        current->Bind(cursor, recordNumber, true, record, record);
        current->BeginEdit();
      }
      try {
        (*event)(*this, wrappers.Session, wrappers.Database, cursor->TableName(), *current, error, action);
      } catch (...) {
        AbandonEdit(*current);
        throw;
      }
    }
  }
  // A retry runs the operation again with the handler's changes still in edit.
  if (action != daRetry && current != nullptr && current->IsEditing()) current->EndEdit();
}

void TVASKOREngineInstance::DoServerProcedure(TDataSession* session, const std::string& procedureName,
                                              const TProcedureParams& params, TProcedureResults& results) {
  results = TProcedureResults{};
  if (!OnServerProcedure || session == nullptr) return;
  TVASKORSession& wrapper = WrapperSession(*session);
  const size_t count = std::min(params.Descriptors.size(), static_cast<size_t>(std::max(params.Count, 0)));
  wrapper.ProcedureParams().LoadFromEngineRecord(params.Descriptors.first(count), params.Record,
                                                 [&](uint32_t id) -> std::span<const uint8_t> {
                                                   if (id == 0 || id > params.Blobs.size()) return {};
                                                   return params.Blobs[id - 1];
                                                 });
  OnServerProcedure(*this, wrapper, procedureName);
  wrapper.ProcedureParams().BuildParamRecord(results);
}

}  // namespace vaskor
