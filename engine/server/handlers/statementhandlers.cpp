// The main-port handlers of SQL statement requests: create, prepare, execute, free and save the result.
// Invariant: a statement and its result cursor are freed or replaced only when no other running request
// uses them (11308), and a result cursor's handle carries the rights of the database its rows live in.
#include "engine/server/handlers/statementhandlers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/basethread.h"
#include "engine/server/connections/handletable.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/callbackrelay.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/server/handlers/parameterblock.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"

namespace vaskor {
namespace {

// What the session's handle names: the statement, the database handle it was made on and the handle
// under which its result cursor is served.
class TStatementEntry {
 public:
  TStatementEntry(TDataDirectory& database, uint32_t databaseHandle, TQueryStatement* statement)
      : Database(database), DatabaseHandle(databaseHandle), Statement(statement) {}
  // The database frees what it still holds; while it frees its own list it does so itself.
  ~TStatementEntry() { std::unique_ptr<TQueryStatement> owned = Database.RemoveStatement(Statement); }
  TStatementEntry(const TStatementEntry&) = delete;
  TStatementEntry& operator=(const TStatementEntry&) = delete;

  TDataDirectory& Database;
  uint32_t DatabaseHandle;
  TQueryStatement* Statement;
  uint32_t ResultHandle = 0;
  // The last prepare ran to its end: a statement left half prepared is never run.
  bool Prepared = false;
  // The text of the last prepare, for the log line of a failure.
  std::string Text;
};

void CheckPrepared(TRequestContext& context, const TStatementEntry& entry) {
  if (!entry.Prepared) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
}

uint32_t ReadStatementHandle(TRequestContext& context, TStatementEntry*& entry) {
  const uint32_t id = ReadHandleItem(context);
  entry = &context.Handles.Get<TStatementEntry>(id, THandleKind::Statement);
  return id;
}

// The statement and its result may be replaced or freed only when no outer request is using them.
void CheckNotInUse(TRequestContext& context, uint32_t id, const TStatementEntry& entry) {
  bool inUse = !context.Handles.CanRemove(id, THandleKind::Statement);
  if (entry.ResultHandle != 0) {
    try {
      context.Handles.Find(entry.ResultHandle, THandleKind::Cursor);
      inUse = inUse || !context.Handles.CanRemove(entry.ResultHandle, THandleKind::Cursor);
    } catch (const std::exception&) {
      // The client freed the result's handle itself; nothing uses it.
    }
  }
  if (inUse) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
}

// Pins the result cursor's handle (when the client still holds it) for a request that runs the
// statement, so that a request nested in one of its callbacks cannot close or free the cursor.
void PinResult(TRequestContext& context, const TStatementEntry& entry, std::optional<THandlePin>& pin) {
  if (entry.ResultHandle != 0 && context.Handles.CanRemove(entry.ResultHandle, THandleKind::Cursor)) {
    pin.emplace(context.Handles, entry.ResultHandle);
  }
}

// The result cursor's handle goes before the statement frees or replaces the cursor.
void ReleaseResultHandle(TRequestContext& context, TStatementEntry& entry) {
  if (entry.ResultHandle == 0) return;
  if (context.Handles.CanRemove(entry.ResultHandle, THandleKind::Cursor)) {
    context.Handles.Remove(entry.ResultHandle, THandleKind::Cursor);
  }
  entry.ResultHandle = 0;
}

// Rows in a temporary table of the session's private directory, or in "Memory", are the user's own;
// rows in a real database (a live result, a SELECT ... INTO table) carry the user's rights there.
uint32_t ResultRights(TRequestContext& context, const TQueryStatement& statement, const TDataCursor& result) {
  const TDataDirectory& database = result.Directory();
  const TDataQuery* query = statement.Query();
  const bool temporary = !statement.LiveResult && query != nullptr && query->Target.Temporary;
  if (temporary || database.IsMemory()) return static_cast<uint32_t>(TConfiguration::GetMemoryRights());
  return context.Session.EngineSession()->QueryDatabaseRights(database.DatabaseName());
}

bool UserReadOnly(uint32_t rights) {
  const uint32_t writes = (1u << kRightInsert) | (1u << kRightUpdate) | (1u << kRightDelete);
  return (rights & writes) == 0;
}

// ---------------------------------------------------------------------------------------------
// Callback relays: the owner is the connection thread that serves the session (none while it is
// detached, which gives the answer a lost connection gives).

TBaseThread* RelayThread(void* owner) {
  return static_cast<TBaseThread*>(owner);
}

void RelayProgress(void* owner, int percent) {
  SendProgress(RelayThread(owner), percent);
}

void RelayQueryProgress(void* owner, uint16_t percent, uint8_t& abort) {
  TBaseThread* thread = RelayThread(owner);
  TCallback callback;
  callback.Kind = kCallbackSteppedProgress;
  callback.Percent = percent;
  callback.Abort = abort != 0;
  const bool answered = thread != nullptr && thread->DoCallback(callback);
  abort = !answered || callback.Abort ? 1 : 0;
}

void RelaySteppedProgress(void* owner, const std::string& step, int percent) {
  SendStatus(RelayThread(owner), step, percent);
}

void RelayLog(void* owner, const std::string& line) {
  SendLog(RelayThread(owner), line);
}

void RelayDataLost(void* owner, TDataLossCause cause, const std::string& context, bool& proceed,
                   bool& stopAsking) {
  AskDataLost(RelayThread(owner), cause, context, proceed, stopAsking);
}

// Each callback the statement kind raises is relayed when the client asked for it and removed otherwise.
void RegisterCallbacks(TRequestContext& context, TQueryStatement& statement, bool progress, bool dataLost,
                       bool log) {
  // A request nested in a callback wait cannot wait for answers of its own: it runs as if none was asked.
  if (context.Nested) progress = dataLost = log = false;
  void* thread = context.Session.Thread;
  const uint8_t kind = statement.ResultKind;
  const bool query = kind >= skSelect && kind <= skDelete;
  const bool plainProgress =
      kind == skAlterTable || kind == skCreateIndex || (kind >= skOptimizeTable && kind <= skImportTable);
  const bool stepped = kind >= skVerifyTable && kind <= skUpgradeTable;
  const bool losing = kind == skAlterTable || kind == skCreateIndex;
  statement.SetOnQueryProgress(thread, query && progress ? RelayQueryProgress : nullptr);
  statement.SetOnProgress(thread, plainProgress && progress ? RelayProgress : nullptr);
  statement.SetOnSteppedProgress(thread, stepped && progress ? RelaySteppedProgress : nullptr);
  statement.SetOnLog(thread, stepped && log ? RelayLog : nullptr);
  statement.SetOnDataLost(thread, losing && dataLost ? RelayDataLost : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Handlers

void ServeCreateStatement(TRequestContext& context) {
  const uint32_t databaseHandle = ReadHandleItem(context);
  auto& database = context.Handles.Get<TDataDirectory>(databaseHandle, THandleKind::Database);
  const uint32_t rights = context.Handles.Rights(databaseHandle, THandleKind::Database);
  TQueryStatement* statement = database.AddStatement(std::make_unique<TQueryStatement>(database));
  auto entry = std::make_unique<TStatementEntry>(database, databaseHandle, statement);
  const uint32_t id = context.Handles.Add(std::move(entry), THandleKind::Statement, rights);
  context.Handles.SetParent(id, &database);
  try {
    context.Reply.WriteInt32(static_cast<int32_t>(id));
  } catch (...) {
    context.Handles.Remove(id, THandleKind::Statement);
    throw;
  }
}

void WriteResult(TRequestContext& context, TStatementEntry& entry, TDataCursor& result, uint32_t rights) {
  const TQueryStatement& statement = *entry.Statement;
  const bool live = statement.LiveResult;
  TFrameWriter& reply = context.Reply;
  if (live) {
    reply.WriteStringParam(result.Directory().DatabaseName());
    if (context.ClientVersion >= kStatementVersionDatabaseHandle) {
      const bool own = &result.Directory() == &entry.Database;
      reply.WriteInt32(own ? static_cast<int32_t>(entry.DatabaseHandle) : 0);
    }
  }
  WriteCursorDescription(reply, static_cast<int32_t>(entry.ResultHandle), result);
  if (!live || result.Table()->OpenCount() == 1) {
    WriteTableStructure(reply, result, UserReadOnly(rights), context.ClientVersion);
  }
  WriteCursorState(reply, result);
  reply.WriteUInt8(result.ActiveIndex());
  if (live && !statement.AllColumns) WriteResultFieldDefs(reply, result, context.ClientVersion);
}

void ServePrepareStatement(TRequestContext& context) {
  TStatementEntry* entry = nullptr;
  const uint32_t id = ReadStatementHandle(context, entry);
  CheckNotInUse(context, id, *entry);
  const THandlePin pin(context.Handles, id);
  TQueryStatement& statement = *entry->Statement;
  const int32_t length = context.Request.ReadInt32();
  const std::span<const uint8_t> item = context.Request.ReadParamSpan();
  if (length < 0 || item.size() > static_cast<size_t>(length)) RaiseMalformed(context);
  std::string_view text(reinterpret_cast<const char*>(item.data()), item.size());
  // The text ends at its first zero byte, as it would in a buffer of the announced length.
  text = text.substr(0, text.find('\0'));
  context.ErrorInfo = text;
  statement.RequestLive = context.Request.ReadBool();
  statement.SetMaxRowCount(context.Request.ReadInt32());
  int32_t line = 1;
  int32_t column = 1;
  if (context.ClientVersion >= kStatementVersionStartPosition) {
    line = context.Request.ReadInt32();
    column = context.Request.ReadInt32();
  }
  ReleaseResultHandle(context, *entry);
  entry->Prepared = false;
  entry->Text = text;
  statement.Prepare(text, line, column);
  entry->Prepared = true;

  TFrameWriter& reply = context.Reply;
  reply.WriteUInt8(statement.ResultKind);
  reply.WriteBool(statement.LiveResult);
  reply.WriteBool(statement.SharedCursor);
  reply.WriteBool(statement.AllColumns);
  if (context.ClientVersion > kStatementVersionNoParameterCount) reply.WriteInt32(statement.ParameterCount);
  if (statement.ResultKind != skSelect) {
    reply.WriteStringParam(statement.TableName);
    return;
  }
  TDataCursor* result = statement.GetResultCursor();
  if (result == nullptr) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
  const uint32_t rights = ResultRights(context, statement, *result);
  // Owned by the statement: the handle only names it, and goes first when the database closes.
  entry->ResultHandle = context.Handles.Add(result, THandleKind::Cursor, nullptr, rights);
  context.Handles.SetParent(entry->ResultHandle, &entry->Database);
  WriteResult(context, *entry, *result, rights);
}

void ServeExecuteStatement(TRequestContext& context) {
  TStatementEntry* entry = nullptr;
  const uint32_t id = ReadStatementHandle(context, entry);
  CheckNotInUse(context, id, *entry);
  const THandlePin pin(context.Handles, id);
  context.ErrorInfo = entry->Text;
  CheckPrepared(context, *entry);
  TQueryStatement& statement = *entry->Statement;
  TParameterBlock parameters;
  ReadParameterBlock(context.Request, parameters);
  const bool planFlag =
      context.ClientVersion >= kStatementVersionPlanText ? context.Request.ReadBool() : false;
  const bool progress = context.Request.ReadBool();
  const bool dataLost = context.Request.ReadBool();
  const bool log = context.Request.ReadBool();
  RegisterCallbacks(context, statement, progress, dataLost, log);
  std::optional<THandlePin> resultPin;
  PinResult(context, *entry, resultPin);

  const std::vector<const TFieldDescriptor*> descriptors = parameters.Pointers();
  std::string planText;
  TDataCursor* result =
      statement.Execute(descriptors, parameters.Record.data(), planFlag, &planText, parameters.Blobs);

  TFrameWriter& reply = context.Reply;
  reply.WriteDouble(statement.ExecutionTime);
  reply.WriteInt32(statement.RowsAffected);
  if (context.ClientVersion >= kStatementVersionPlanText && planFlag) {
    reply.WriteInt32(static_cast<int32_t>(planText.size()));
    reply.WriteParam(planText.data(), planText.size());
  }
  if (statement.ResultKind == skSelect) {
    if (result == nullptr) result = statement.GetResultCursor();
    if (result == nullptr) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
    WriteCursorState(reply, *result);
    // The client takes this state as its position: the position its next request carries is this one,
    // or the beginning it assumed when it sent its first read along with this execute.
    result->RemoteState().ClientPositionValid = true;
  } else if (statement.ResultKind == skStartTransaction &&
             context.ClientVersion >= kStatementVersionTransactionTables) {
    const TDataQuery* query = statement.Query();
    const bool listed = query != nullptr && query->TransactionTables.has_value();
    reply.WriteInt32(listed ? static_cast<int32_t>(query->TransactionTables->size()) : 0);
    if (listed) {
      for (const std::string& name : *query->TransactionTables) reply.WriteStringParam(name);
    }
  }
}

void ServeFreeStatement(TRequestContext& context) {
  TStatementEntry* entry = nullptr;
  const uint32_t id = ReadStatementHandle(context, entry);
  context.ErrorInfo = entry->Text;
  CheckNotInUse(context, id, *entry);
  ReleaseResultHandle(context, *entry);
  context.Handles.Remove(id, THandleKind::Statement);
}

// A destination named by the client is one of the server's databases, never a path.
std::string DestinationDatabase(TRequestContext& context, const TStatementEntry& entry,
                                const std::string& name) {
  if (name.empty()) return entry.Database.DatabaseName();
  if (name.find_first_of("/\\:") != std::string::npos) {
    context.Engine.RaiseError(VASKOR_REMOTENODB, {.Database = name});
  }
  return name;
}

void ServeSaveResult(TRequestContext& context) {
  TStatementEntry* entry = nullptr;
  const uint32_t id = ReadStatementHandle(context, entry);
  const THandlePin pin(context.Handles, id);
  CheckPrepared(context, *entry);
  TQueryStatement& statement = *entry->Statement;
  const std::string requested = context.Request.ReadString();
  const std::string table = context.Request.ReadString();
  const bool progress = context.Request.ReadBool();
  TDataSession& session = *context.Session.EngineSession();
  const std::string database = DestinationDatabase(context, *entry, requested);
  std::string path;
  session.ResolveDatabaseName(database, path);
  const uint32_t rights = session.QueryDatabaseRights(database);
  if ((rights & (1u << kRightCreate)) == 0) {
    context.Engine.RaiseError(VASKOR_REMOTENOTAUTH, {.User = context.Session.UserName, .Database = database});
  }
  statement.SetOnProgress(context.Session.Thread, progress && !context.Nested ? RelayProgress : nullptr);
  std::optional<THandlePin> resultPin;
  PinResult(context, *entry, resultPin);
  statement.SaveResult(database, table, 0);
}

}  // namespace

TRequestHandler FindStatementHandler(uint16_t code) {
  switch (code) {
    case REQUEST_CREATESTMT:
      return ServeCreateStatement;
    case REQUEST_PREPARESTMT:
      return ServePrepareStatement;
    case REQUEST_EXECUTESTMT:
      return ServeExecuteStatement;
    case REQUEST_FREESTMT:
      return ServeFreeStatement;
    case REQUEST_SAVERESULT:
      return ServeSaveResult;
    default:
      return nullptr;
  }
}

}  // namespace vaskor
