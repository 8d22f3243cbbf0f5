// The main-port requests on a logged-in session as a whole: its parameters, passwords, databases and
// their transactions, backups and new cursors, and the user's own view of the configuration.
// Invariant: a handle is looked up in the session's own table before anything of the request is done,
// and a database handle's rights travel on to every cursor made through it.
#include <algorithm>
#include <memory>

#include "engine/cursor/cursor.h"
#include "engine/runtime/paths.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/connections/serverthread.h"
#include "engine/server/dataserver.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// The smallest item: its length alone.
constexpr size_t kItemLengthSize = 4;

// Callers use the reference unchecked. With no engine session the lookup of handle 0 has to end
// the request, because the return dereferences the same pointer.
TDataSession& EngineSession(TServerSession& session) {
  if (session.EngineSession() == nullptr) session.Handles.Find(0, THandleKind::Database);  // raises 11308
  return *session.EngineSession();
}

// The count goes first, then one string item per name, the same shape ReadNames takes from a
// request: two names make three items, and an empty list is the single item 0.
void WriteNames(TFrameWriter& reply, const std::vector<std::string>& names) {
  reply.WriteInt32(static_cast<int32_t>(names.size()));
  for (const std::string& name : names) reply.WriteStringParam(name);
}

// Restores a database's backup hooks when the request ends.
class TBackupHooks {
 public:
  // Both hooks are saved whether or not they are replaced, so the destructor can put both back
  // without knowing the flags. The new hooks hold the thread by reference and so must not stay on
  // the database after the request.
  TBackupHooks(TDataDirectory& database, TBaseThread& thread, bool progress, bool log) : database_(database) {
    saved_ = {database.BackupProgressHook(), database.BackupLogHook()};
    if (progress) {
      database.SetBackupProgressHook([&thread](const std::string& status, int percent) {
        TCallback callback;
        callback.Kind = kCallbackStatus;
        callback.Text = status;
        // Clamped before narrowing: as a uint16, -1 would arrive as 65535, whereas here it becomes
        // 0.
        callback.Percent = static_cast<uint16_t>(std::clamp(percent, 0, 100));
        thread.DoCallback(callback);
      });
    }
    if (log) {
      database.SetBackupLogHook([&thread](const std::string& text) {
        TCallback callback;
        callback.Kind = kCallbackLog;
        callback.Text = text;
        thread.DoCallback(callback);
      });
    }
  }
  ~TBackupHooks() {
    database_.SetBackupProgressHook(std::move(saved_.first));
    database_.SetBackupLogHook(std::move(saved_.second));
  }
  // A copy would put the saved hooks back when it died, while the original still counted on its
  // own being in place.
  TBackupHooks(const TBackupHooks&) = delete;
  TBackupHooks& operator=(const TBackupHooks&) = delete;

 private:
  TDataDirectory& database_;
  std::pair<TBackupProgressHook, TBackupLogHook> saved_;
};

}  // namespace

TDataDirectory& TServerThread::Database(TServerSession& session, uint32_t handle) {
  return session.Handles.Get<TDataDirectory>(handle, THandleKind::Database);
}

// Reads the length of a list and holds it against what is left of the payload, as each item takes
// at least its length word. With 20 bytes left a count of 5 passes and 6 is refused, since 24 >
// 20. The product is formed in 64 bits, because 0x40000000 * 4 would wrap to 0 in 32.
int32_t TServerThread::ReadCount() {
  const int32_t count = Request().ReadInt32();
  const size_t left = Request().Payload().size() - Request().Position();
  if (count < 0 || static_cast<uint64_t>(count) * kItemLengthSize > left)
    Engine().RaiseError(VASKOR_UNCOMPRESS);
  return count;
}

// Replaces what the vector held. The reserve relies on ReadCount having bounded the count by the
// payload, so a short request cannot ask for a huge allocation.
void TServerThread::ReadNames(std::vector<std::string>& names) {
  const int32_t count = ReadCount();
  names.clear();
  names.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) names.push_back(Request().ReadString());
}

// The items are read and the protocol checked before the first setter runs, so a malformed request
// leaves the session's settings as they were.
void TServerThread::SessionParams(TServerSession& session) {
  TFrameReader& request = Request();
  const bool forceFlush = request.ReadBool();
  const bool strict = request.ReadBool();
  const uint8_t retries = request.ReadUInt8();
  const int16_t waitTime = request.ReadInt16();
  const uint8_t protocol = request.ReadUInt8();
  const uint16_t steps = request.ReadUInt16();
  // The cast to TLockProtocol further down relies on this bound.
  if (protocol > lpOptimistic) Engine().RaiseError(VASKOR_UNCOMPRESS);
  TDataSession& engineSession = EngineSession(session);
  engineSession.SetForceBufferFlush(forceFlush);
  engineSession.SetStrictChangeDetection(strict);
  engineSession.SetLockRetryCount(retries);
  engineSession.SetLockWaitTime(waitTime);
  engineSession.SetLockProtocol(static_cast<TLockProtocol>(protocol));
  engineSession.SetProgressSteps(steps);
}

void TServerThread::DeleteAllMemoryTables(TServerSession& session) {
  const std::string prefix = Request().ReadString();
  // Only the in-memory folder of this client: a prefix outside it would reach other clients' tables.
  const std::string own = session.ClientIdentity;
  // An empty identity is turned away first, because comparing zero characters would match whatever
  // prefix was sent. A prefix that fails the test ends the request without an error and with
  // nothing deleted.
  if (own.empty() || prefix.size() < own.size() || !SameText(prefix.substr(0, own.size()), own)) return;
  TDataEngine& engine = Engine();
  // One search per extension: prefix P and extension E look for P*\*E. The names are collected
  // before the first file is deleted, so deleting does not disturb the search.
  for (const std::string& extension : TDataServer::TableFileExtensions(engine)) {
    std::vector<std::string> names;
    engine.GetTableNames(true, prefix + "*\\*" + extension, names, true, true);
    for (const std::string& name : names) engine.DeleteFile(name, true);
  }
}

void TServerThread::GetTableNames(TServerSession& session) {
  TDataDirectory& database = Database(session, Request().ReadUInt32());
  std::vector<std::string> names;
  database.GetTableNames(names);
  WriteNames(Reply(), names);
}

// Path and rights come from one of two places: a memory database gets the client's identity as its
// path and the fixed memory rights, any other gets both from the configuration for this user. The
// opened database is then tied to a handle that carries those rights, and the handle is what the
// client receives.
void TServerThread::OpenDatabase(TServerSession& session) {
  const std::string name = Request().ReadString();
  // The item is read only from clients new enough to send it; for older ones the flag is false.
  const bool keepTablesOpen = ClientVersion() >= kWireVersionKeepTablesOpen ? Request().ReadBool() : false;
  TDataSession& engineSession = EngineSession(session);
  TConfiguration& config = Server().Configuration();
  std::string path;
  uint32_t rights = 0;
  const bool memory = IsMemoryDatabase(name);
  if (memory) {
    path = session.ClientIdentity;
    rights = static_cast<uint32_t>(TConfiguration::GetMemoryRights());
    Server().NoteMemoryFolder(path);
  } else {
    if (!config.GetDatabasePath(session.UserName, name, path)) {
      Engine().RaiseError(VASKOR_REMOTENODB, {.Database = name});
    }
    rights = static_cast<uint32_t>(config.GetDatabaseRights(session.UserName, name));
  }
  TSessionDatabase* opened = engineSession.OpenDatabase(name, path, !memory, false, keepTablesOpen);
  auto* database = dynamic_cast<TDataDirectory*>(opened);
  // Built from `opened`, not from the cast pointer: the deleter gets a void* and casts it back to
  // TSessionDatabase*, which is valid only for that same pointer type. The deleter also refers to
  // the engine session, which must therefore outlive the handle.
  std::shared_ptr<void> owner(opened, [&engineSession](void* object) {
    engineSession.CloseDatabase(static_cast<TSessionDatabase*>(object));
  });
  uint32_t handle = 0;
  try {
    // Raised inside the try, after the owner exists, so a database of the wrong type is closed
    // again on the way out.
    if (database == nullptr) Engine().RaiseError(VASKOR_REMOTEINVREQUEST);
    handle = session.Handles.Add(database, THandleKind::Database, owner, rights);
  } catch (...) {
    owner.reset();
    throw;
  }
  // With the local share gone, nothing in this method keeps the database open past the Remove
  // below.
  owner.reset();
  try {
    Reply().WriteUInt32(handle);
    Reply().WriteBool(database->ReadOnly());
  } catch (...) {
    // The client never learned this handle and could not close it, so it is taken back here.
    session.Handles.Remove(handle, THandleKind::Database);
    throw;
  }
}

// A database may be open under several handles. With a use count of 2 only the handle goes; at 1
// the dependents go too. Both refusals come before the first removal, so a refused close changes
// nothing.
void TServerThread::CloseDatabase(TServerSession& session) {
  const uint32_t handle = Request().ReadUInt32();
  TDataDirectory& database = Database(session, handle);
  // Its cursors go with the last close; none of them may be in use by an outer request.
  if (!session.Handles.CanRemove(handle, THandleKind::Database)) Engine().RaiseError(VASKOR_REMOTEINVREQUEST);
  if (database.UseCount() <= 1) {
    if (session.Handles.DependentPinned(&database)) Engine().RaiseError(VASKOR_REMOTEINVREQUEST);
    // Dependents go before the handle because they still need the database: a statement entry, for
    // one, calls RemoveStatement on it in its destructor.
    session.Handles.RemoveDependents(&database);
  }
  session.Handles.Remove(handle, THandleKind::Database);
}

void TServerThread::AddPassword(TServerSession& session) {
  EngineSession(session).AddPassword(Request().ReadString());
}

void TServerThread::DeletePassword(TServerSession& session) {
  EngineSession(session).RemovePassword(Request().ReadString());
}

void TServerThread::DeleteAllPasswords(TServerSession& session) {
  EngineSession(session).RemoveAllPasswords();
}

void TServerThread::StartTransaction(TServerSession& session) {
  TDataDirectory& database = Database(session, Request().ReadUInt32());
  std::vector<std::string> tables;
  // Older clients send no list, and their transaction starts with an empty one.
  if (ClientVersion() >= kClientVersionTransactionTables) ReadNames(tables);
  database.StartTransaction(true, tables);
}

void TServerThread::CommitTransaction(TServerSession& session) {
  TDataDirectory& database = Database(session, Request().ReadUInt32());
  // Items are positional: without this read the flag would be taken for the flush flag that
  // follows.
  Request().ReadBool();  // the client's end-of-transaction flag: a remote commit always ends it
  const bool forceFlush = Request().ReadBool();
  database.Commit(forceFlush, true, true);
}

void TServerThread::RollbackTransaction(TServerSession& session) {
  Database(session, Request().ReadUInt32()).Rollback(true);
}

void TServerThread::Backup(TServerSession& session) {
  const uint32_t handle = Request().ReadUInt32();
  TDataDirectory& database = Database(session, handle);
  // The right is checked on the handle before the rest of the request is read or a hook is set.
  session.Handles.CheckRight(handle, THandleKind::Database, kRightBackup, session.UserName,
                             database.DatabaseName());
  const std::string fileName = Request().ReadString();
  const std::string description = Request().ReadString();
  const uint8_t compression = Request().ReadUInt8();
  std::vector<std::string> tables;
  ReadNames(tables);
  const bool progress = Request().ReadBool();
  const bool log = Request().ReadBool();
  // A named object, so the hooks stay in place through the backup and are put back on return or
  // exception alike; a temporary would restore them before the backup began.
  const TBackupHooks hooks(database, *this, progress, log);
  // Compression levels above 9 are lowered to 9: 12 runs as 9, 6 stays 6.
  const bool done =
      database.Backup(fileName, description, progress, log, tables, std::min<int>(compression, 9));
  Reply().WriteBool(done);
}

// Asks for the restore right, not the backup right. The reply has the same items whether or not
// the call succeeds, so the client reads the flag first and the rest in any case.
void TServerThread::BackupInfo(TServerSession& session) {
  const uint32_t handle = Request().ReadUInt32();
  TDataDirectory& database = Database(session, handle);
  session.Handles.CheckRight(handle, THandleKind::Database, kRightRestore, session.UserName,
                             database.DatabaseName());
  const std::string fileName = Request().ReadString();
  std::string description;
  std::vector<std::string> tables;
  TDateTime time = 0;
  const bool done = database.GetBackupInfo(fileName, description, tables, time);
  Reply().WriteBool(done);
  Reply().WriteStringParam(description);
  Reply().WriteDouble(time);
  WriteNames(Reply(), tables);
}

void TServerThread::Restore(TServerSession& session) {
  const uint32_t handle = Request().ReadUInt32();
  TDataDirectory& database = Database(session, handle);
  session.Handles.CheckRight(handle, THandleKind::Database, kRightRestore, session.UserName,
                             database.DatabaseName());
  const std::string fileName = Request().ReadString();
  std::vector<std::string> tables;
  ReadNames(tables);
  const bool progress = Request().ReadBool();
  const bool log = Request().ReadBool();
  // As in Backup, the hooks must be set before the call and last until it returns.
  const TBackupHooks hooks(database, *this, progress, log);
  Reply().WriteBool(database.Restore(fileName, tables, progress, log));
}

void TServerThread::CreateCursor(TServerSession& session) {
  const uint32_t databaseHandle = Request().ReadUInt32();
  TDataDirectory& database = Database(session, databaseHandle);
  const uint32_t rights = session.Handles.Rights(databaseHandle, THandleKind::Database);
  TDataCursor* cursor = TDataCursor::Create(database);
  // The cursor is ended through Destroy, not delete, whichever way its handle goes.
  std::shared_ptr<void> owner(cursor, [](void* object) { static_cast<TDataCursor*>(object)->Destroy(); });
  // The owner is moved in, so no local share delays the cursor's end if the reply fails and the
  // handle is removed.
  const uint32_t handle = session.Handles.Add(cursor, THandleKind::Cursor, std::move(owner), rights);
  // The parent link is how CloseDatabase finds this cursor among the database's dependents.
  session.Handles.SetParent(handle, &database);
  try {
    Reply().WriteUInt32(handle);
  } catch (...) {
    session.Handles.Remove(handle, THandleKind::Cursor);
    throw;
  }
}

void TServerThread::TableExists(TServerSession& session) {
  TDataDirectory& database = Database(session, Request().ReadUInt32());
  const std::string name = Request().ReadString();
  Reply().WriteBool(database.TableExists(name, false, false));
}

// Users can change only their own password: the name is compared first, and SetUserPassword is not
// called on a mismatch. Both failures give the same error.
void TServerThread::ChangePassword(TServerSession& session) {
  const std::string user = Request().ReadString();
  const std::string password = Request().ReadString();
  if (!SameText(user, session.UserName) || !Server().Configuration().SetUserPassword(user, password)) {
    Engine().RaiseError(VASKOR_REMOTENOUSER, {.User = user});
  }
}

void TServerThread::GetDatabaseNames(TServerSession& session) {
  std::vector<std::string> names;
  Server().Configuration().GetDatabaseNames(session.UserName, true, names);
  WriteNames(Reply(), names);
}

void TServerThread::GetProcedureNames(TServerSession& session) {
  std::vector<std::string> names;
  Server().Configuration().GetProcedureNames(session.UserName, true, names);
  WriteNames(Reply(), names);
}

// Users can ask only about their own rights, and this is settled before the configuration is
// consulted. The database is looked up before the user so that a missing database gets its own
// error; the description and path it yields are not sent.
void TServerThread::GetDatabaseUser(TServerSession& session) {
  const std::string database = Request().ReadString();
  const std::string user = Request().ReadString();
  TConfiguration& config = Server().Configuration();
  if (!SameText(user, session.UserName)) {
    Engine().RaiseError(VASKOR_REMOTENODBUSER, {.User = user, .Database = database});
  }
  std::string description;
  std::string path;
  if (!config.GetDatabase(database, description, path))
    Engine().RaiseError(VASKOR_REMOTENODB, {.Database = database});
  int32_t rights = 0;
  if (!config.GetDatabaseUser(database, user, rights)) {
    Engine().RaiseError(VASKOR_REMOTENODBUSER, {.User = user, .Database = database});
  }
  Reply().WriteInt32(rights);
}

}  // namespace vaskor
