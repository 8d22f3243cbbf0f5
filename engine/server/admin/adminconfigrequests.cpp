// The administration requests that read and change the configuration: users, databases and
// procedures with the rights of their user patterns, scheduled events and the general settings.
// Invariant: a request is checked whole before the one configuration operation that makes its
// change, so a refused request leaves the configuration and its file as they were.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/server/admin/adminsession.h"
#include "engine/server/admin/adminthread.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

constexpr size_t kNameItemSize = 4;  // the smallest item: its length alone

// Takes one parameter of exactly N bytes, one byte per flag, and reads each non-zero byte as true.
// Its callers pass the `Days` and `Months` arrays of an event, so N comes from the array's type
// and not from the request.
template <size_t N>
void ReadFlags(TFrameReader& request, TDataEngine& engine, std::array<bool, N>& flags) {
  const std::span<const uint8_t> bytes = request.ReadParamSpan();
  // The length is compared before the loop, because the loop indexes N bytes whatever the
  // parameter holds. A shorter one would be read past its end, and a longer one means that client
  // and server disagree on the layout.
  if (bytes.size() != N) engine.RaiseError(VASKOR_UNCOMPRESS);
  for (size_t i = 0; i < N; ++i) flags[i] = bytes[i] != 0;
}

// The counterpart of ReadFlags: one parameter of N bytes, each 0 or 1, which is just the length
// that ReadFlags demands when the same event is sent back.
template <size_t N>
void WriteFlags(TFrameWriter& reply, const std::array<bool, N>& flags) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) bytes[i] = flags[i] ? 1 : 0;
  reply.WriteParam(bytes.data(), bytes.size());
}

// The user requests of a database or procedure name one that must exist.
void RequireDatabase(TConfiguration& config, TDataEngine& engine, const std::string& name) {
  // Both strings exist only because GetDatabase fills them; the lookup is made for its result
  // alone.
  std::string description;
  std::string path;
  if (!config.GetDatabase(name, description, path)) engine.RaiseError(VASKOR_REMOTENODB, {.Database = name});
}

// Called before the pattern operations on a procedure, so that a false from those can be reported
// as a matter of the pattern and not of a missing procedure.
void RequireProcedure(TConfiguration& config, TDataEngine& engine, const std::string& name) {
  std::string description;
  if (!config.GetProcedure(name, description)) engine.RaiseError(VASKOR_REMOTENOPROC, {.Procedure = name});
}

}  // namespace

// Turns a request code into a pointer to the member that serves it, without calling it. The table
// covers the configuration requests as well as those about the server itself, so a new request
// needs both a handler and a case here.
TAdminThread::THandler TAdminThread::FindHandler(uint16_t code) {
  switch (code) {
    case REQUEST_SESSIONPARAMS:
      return &TAdminThread::SessionParams;
    case REQUEST_GETUSERNAMES:
      return &TAdminThread::GetUserNames;
    case REQUEST_ADDUSER:
      return &TAdminThread::AddUser;
    case REQUEST_MODIFYUSER:
      return &TAdminThread::ModifyUser;
    case REQUEST_DELETEUSER:
      return &TAdminThread::DeleteUser;
    case REQUEST_GETUSER:
      return &TAdminThread::GetUser;
    case REQUEST_GETDBNAMES:
      return &TAdminThread::GetDatabaseNames;
    case REQUEST_GETPROCNAMES:
      return &TAdminThread::GetProcedureNames;
    case REQUEST_ADDDB:
      return &TAdminThread::AddDatabase;
    case REQUEST_ADDPROC:
      return &TAdminThread::AddProcedure;
    case REQUEST_MODIFYDB:
      return &TAdminThread::ModifyDatabase;
    case REQUEST_MODIFYPROC:
      return &TAdminThread::ModifyProcedure;
    case REQUEST_DELETEDB:
      return &TAdminThread::DeleteDatabase;
    case REQUEST_DELETEPROC:
      return &TAdminThread::DeleteProcedure;
    case REQUEST_GETDB:
      return &TAdminThread::GetDatabase;
    case REQUEST_GETPROC:
      return &TAdminThread::GetProcedure;
    case REQUEST_GETDBUSERNAMES:
      return &TAdminThread::GetDatabaseUserNames;
    case REQUEST_GETPROCUSERNAMES:
      return &TAdminThread::GetProcedureUserNames;
    case REQUEST_ADDDBUSER:
      return &TAdminThread::AddDatabaseUser;
    case REQUEST_ADDPROCUSER:
      return &TAdminThread::AddProcedureUser;
    case REQUEST_MODIFYDBUSER:
      return &TAdminThread::ModifyDatabaseUser;
    case REQUEST_MODIFYPROCUSER:
      return &TAdminThread::ModifyProcedureUser;
    case REQUEST_DELETEDBUSER:
      return &TAdminThread::DeleteDatabaseUser;
    case REQUEST_DELETEPROCUSER:
      return &TAdminThread::DeleteProcedureUser;
    case REQUEST_GETDBUSER:
      return &TAdminThread::GetDatabaseUser;
    case REQUEST_GETPROCUSER:
      return &TAdminThread::GetProcedureUser;
    case REQUEST_GETEVENTNAMES:
      return &TAdminThread::GetEventNames;
    case REQUEST_ADDEVENT:
      return &TAdminThread::AddEvent;
    case REQUEST_MODIFYEVENT:
      return &TAdminThread::ModifyEvent;
    case REQUEST_DELETEEVENT:
      return &TAdminThread::DeleteEvent;
    case REQUEST_GETEVENT:
      return &TAdminThread::GetEvent;
    case REQUEST_MODIFYCONFIG:
      return &TAdminThread::ModifyConfig;
    case REQUEST_GETCONFIG:
      return &TAdminThread::GetConfig;
    case REQUEST_GETLOGCOUNT:
      return &TAdminThread::GetLogCount;
    case REQUEST_GETLOGRECORD:
      return &TAdminThread::GetLogRecord;
    case REQUEST_GETSERVERNAME:
      return &TAdminThread::GetServerName;
    case REQUEST_GETSERVERDESC:
      return &TAdminThread::GetServerDescription;
    case REQUEST_STARTSERVER:
      return &TAdminThread::StartServer;
    case REQUEST_STOPSERVER:
      return &TAdminThread::StopServer;
    case REQUEST_GETUPTIME:
      return &TAdminThread::GetUptime;
    case REQUEST_GETMEMORYUSAGE:
      return &TAdminThread::GetMemoryUsage;
    case REQUEST_GETMAINPORT:
      return &TAdminThread::GetMainPort;
    case REQUEST_GETADMINPORT:
      return &TAdminThread::GetAdminPort;
    case REQUEST_GETMAINADDRESS:
      return &TAdminThread::GetMainAddress;
    case REQUEST_GETADMINADDRESS:
      return &TAdminThread::GetAdminAddress;
    case REQUEST_GETSESSIONS:
      return &TAdminThread::GetSessions;
    case REQUEST_GETCONNECTEDSESSIONS:
      return &TAdminThread::GetConnectedSessions;
    case REQUEST_GETSESSIONINFO:
      return &TAdminThread::GetSessionInfo;
    case REQUEST_DISCONNECTSESSION:
      return &TAdminThread::DisconnectSession;
    case REQUEST_REMOVESESSION:
      return &TAdminThread::RemoveSession;
    case REQUEST_GETDATETIME:
      return &TAdminThread::GetDateTime;
    case REQUEST_GETUTCDATETIME:
      return &TAdminThread::GetUTCDateTime;
    default:
      // A code without a case gives a null member pointer, which the caller must test for, since
      // calling through it is undefined.
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Items

int32_t TAdminThread::ReadCount() {
  const int32_t count = Request().ReadInt32();
  // Taken after the count has been read, so `left` covers only the bytes that follow it.
  const size_t left = Request().Payload().size() - Request().Position();
  // With 40 bytes left, 10 items of at least 4 bytes may still fit and pass, while a count of 11
  // needs 44 and is refused. The product is formed in 64 bits because a count of 2^30 times 4
  // would wrap to 0 in 32. This is a lower bound only: items longer than their length field are
  // not foreseen here.
  if (count < 0 || static_cast<uint64_t>(count) * kNameItemSize > left)
    Engine().RaiseError(VASKOR_UNCOMPRESS);
  return count;
}

// Replaces whatever `names` held. A count of 0 is valid and leaves the list empty, which
// ModifyConfig relies on when it tests the allowed addresses.
void TAdminThread::ReadNames(std::vector<std::string>& names) {
  const int32_t count = ReadCount();
  names.clear();
  for (int32_t i = 0; i < count; ++i) names.push_back(Request().ReadString());
}

// Writes the count first and then the names in their order, the sequence ReadNames expects. An
// empty list is sent as a count of 0 with nothing after it.
void TAdminThread::WriteNames(const std::vector<std::string>& names) {
  Reply().WriteInt32(static_cast<int32_t>(names.size()));
  for (const std::string& name : names) Reply().WriteStringParam(name);
}

// The order and width of these reads are the layout of an event in a request, and WriteEvent must
// change together with them. The description is not part of it: AddEvent and ModifyEvent read that
// themselves beforehand.
void TAdminThread::ReadEvent(TConfigEvent& event) {
  TFrameReader& request = Request();
  event.RunKind = request.ReadUInt8();
  event.StartDate = request.ReadDouble();
  event.EndDate = request.ReadDouble();
  event.StartTime = request.ReadDouble();
  event.EndTime = request.ReadDouble();
  event.Interval = request.ReadUInt16();
  ReadFlags(request, Engine(), event.Days);
  event.DaySelector = request.ReadUInt8();
  event.Weekday = request.ReadUInt8();
  ReadFlags(request, Engine(), event.Months);
}

// Writes the same fields in the same order as ReadEvent. GetEvent sends the description before
// them and the last run after them.
void TAdminThread::WriteEvent(const TConfigEvent& event) {
  TFrameWriter& reply = Reply();
  reply.WriteUInt8(event.RunKind);
  reply.WriteDouble(event.StartDate);
  reply.WriteDouble(event.EndDate);
  reply.WriteDouble(event.StartTime);
  reply.WriteDouble(event.EndTime);
  reply.WriteUInt16(event.Interval);
  WriteFlags(reply, event.Days);
  reply.WriteUInt8(event.DaySelector);
  reply.WriteUInt8(event.Weekday);
  WriteFlags(reply, event.Months);
}

// Reads the fields that follow the name in both AddUser and ModifyUser. They arrive as password,
// description, administrator, maximum, whereas the configuration's methods take the maximum and
// the administrator flag before the description, so the arguments must not be passed on in wire
// order.
void TAdminThread::ReadUser(std::string& password, std::string& description, bool& administrator,
                            uint16_t& maximum) {
  password = Request().ReadString();
  description = Request().ReadString();
  administrator = Request().ReadBool();
  // A client older than kConfigUserLimitSince does not send this field, so reading it would run
  // past what that client wrote. The limit is then taken as 100, also in ModifyUser, which passes
  // 100 on and not the value stored for the user.
  maximum = ClientVersion() >= kConfigUserLimitSince ? Request().ReadUInt16() : 100;
}

// ---------------------------------------------------------------------------------------------
// Users

void TAdminThread::GetUserNames() {
  std::vector<std::string> names;
  Server().Configuration().GetUserNames(names);
  WriteNames(names);
}

void TAdminThread::AddUser() {
  const std::string name = Request().ReadString();
  std::string password;
  std::string description;
  bool administrator = false;
  uint16_t maximum = 0;
  ReadUser(password, description, administrator, maximum);
  // Tested only after ReadUser has taken in the whole request, and before the configuration is
  // touched.
  if (name.empty()) Engine().RaiseError(VASKOR_REMOTEINVUSER);
  // With the empty name already excluded, a false from the configuration is reported as a name
  // that is taken.
  if (!Server().Configuration().AddUser(name, password, maximum, administrator, description))
    Engine().RaiseError(VASKOR_REMOTEDUPUSER, {.User = name});
}

// Sends the complete set of user fields to the configuration in one call, so the client must
// supply all of them and not just the one that changes.
void TAdminThread::ModifyUser() {
  const std::string name = Request().ReadString();
  std::string password;
  std::string description;
  bool administrator = false;
  uint16_t maximum = 0;
  ReadUser(password, description, administrator, maximum);
  // Starts as false and is set by the configuration when that is why it refuses. It is the only
  // thing that separates the two reasons behind a false result.
  bool lastAdministrator = false;
  if (!Server().Configuration().ModifyUser(name, password, maximum, administrator, description,
                                           lastAdministrator)) {
    // A refusal with the flag set is answered as an invalid user, one without it as an unknown
    // user.
    Engine().RaiseError(lastAdministrator ? VASKOR_REMOTEINVUSER : VASKOR_REMOTENOUSER, {.User = name});
  }
}

// Needs no lookup beforehand: the one call both finds and deletes the user, and its flag tells the
// two refusals apart as in ModifyUser.
void TAdminThread::DeleteUser() {
  const std::string name = Request().ReadString();
  bool lastAdministrator = false;
  if (!Server().Configuration().DeleteUser(name, lastAdministrator))
    Engine().RaiseError(lastAdministrator ? VASKOR_REMOTEINVUSER : VASKOR_REMOTENOUSER, {.User = name});
}

// Replies in the order that ReadUser reads: password, description, administrator, maximum. Nothing
// is written until the user is found, so a refusal leaves no half-filled reply.
void TAdminThread::GetUser() {
  const std::string name = Request().ReadString();
  std::string password;
  std::string description;
  bool administrator = false;
  uint16_t maximum = 0;
  if (!Server().Configuration().GetUser(name, password, description, administrator, maximum))
    Engine().RaiseError(VASKOR_REMOTENOUSER, {.User = name});
  Reply().WriteStringParam(password);
  Reply().WriteStringParam(description);
  Reply().WriteBool(administrator);
  // The same version bound as in ReadUser. An older client does not expect the field and would
  // find surplus bytes at the end of the reply.
  if (ClientVersion() >= kConfigUserLimitSince) Reply().WriteUInt16(maximum);
}

// ---------------------------------------------------------------------------------------------
// Databases

void TAdminThread::GetDatabaseNames() {
  std::vector<std::string> names;
  Server().Configuration().GetDatabaseNames(GetSessionUser(), false, names);
  WriteNames(names);
}

void TAdminThread::AddDatabase() {
  const std::string name = Request().ReadString();
  const std::string description = Request().ReadString();
  const std::string directory = Request().ReadString();
  // These names are refused before the configuration is asked: an empty one, one that
  // IsMemoryDatabase recognises, and "Remote_Query" in any letter case, since SameText ignores
  // case. The check stands here only, because the other database requests name an entry that must
  // already be there.
  if (name.empty() || IsMemoryDatabase(name) || SameText(name, "Remote_Query"))
    Engine().RaiseError(VASKOR_REMOTEINVDB, {.Database = name});
  // Set by the configuration when the directory is the cause, so that a false result can be told
  // from a duplicate name.
  bool directoryFailed = false;
  if (!Server().Configuration().AddDatabase(name, description, directory, directoryFailed)) {
    // For a name that is already configured the flag stays false and the answer is a duplicate
    // database; with the flag set, the same false result becomes an invalid database.
    Engine().RaiseError(directoryFailed ? VASKOR_REMOTEINVDB : VASKOR_REMOTEDUPDB, {.Database = name});
  }
}

// Works like AddDatabase, except that a false result without the directory flag means that no such
// database exists. Description and directory are passed together, so the client sends both even
// when one is unchanged.
void TAdminThread::ModifyDatabase() {
  const std::string name = Request().ReadString();
  const std::string description = Request().ReadString();
  const std::string directory = Request().ReadString();
  bool directoryFailed = false;
  if (!Server().Configuration().ModifyDatabase(name, description, directory, directoryFailed)) {
    Engine().RaiseError(directoryFailed ? VASKOR_REMOTEINVDB : VASKOR_REMOTENODB, {.Database = name});
  }
}

void TAdminThread::DeleteDatabase() {
  const std::string name = Request().ReadString();
  // The result of the deletion doubles as the existence check, which leaves no gap between a
  // lookup and the change.
  if (!Server().Configuration().DeleteDatabase(name))
    Engine().RaiseError(VASKOR_REMOTENODB, {.Database = name});
}

void TAdminThread::GetDatabase() {
  const std::string name = Request().ReadString();
  std::string description;
  std::string path;
  // Raises before the first write, so the reply holds either both strings or neither.
  if (!Server().Configuration().GetDatabase(name, description, path))
    Engine().RaiseError(VASKOR_REMOTENODB, {.Database = name});
  Reply().WriteStringParam(description);
  Reply().WriteStringParam(path);
}

void TAdminThread::GetDatabaseUserNames() {
  const std::string name = Request().ReadString();
  std::vector<std::string> names;
  // RequireDatabase is not needed here: this call has no pattern to miss, so its false can only be
  // put down to the database.
  if (!Server().Configuration().GetDatabaseUserNames(name, names))
    Engine().RaiseError(VASKOR_REMOTENODB, {.Database = name});
  WriteNames(names);
}

// Checks run from the cheapest to the operation itself: the pattern must not be empty, the
// database must exist, and only then is the pattern added.
void TAdminThread::AddDatabaseUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  const int32_t rights = Request().ReadInt32();
  TConfiguration& config = Server().Configuration();
  if (pattern.empty()) Engine().RaiseError(VASKOR_REMOTEINVDBUSER);
  // Without this step a missing database would come back as a false from AddDatabaseUser and be
  // reported as a duplicate pattern.
  RequireDatabase(config, Engine(), name);
  if (!config.AddDatabaseUser(name, pattern, rights))
    Engine().RaiseError(VASKOR_REMOTEDUPDBUSER, {.User = pattern, .Database = name});
}

// Changes the rights of a pattern that is already there. An empty pattern gets no test of its own
// and is looked up like any other.
void TAdminThread::ModifyDatabaseUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  const int32_t rights = Request().ReadInt32();
  TConfiguration& config = Server().Configuration();
  RequireDatabase(config, Engine(), name);
  if (!config.ModifyDatabaseUser(name, pattern, rights))
    Engine().RaiseError(VASKOR_REMOTENODBUSER, {.User = pattern, .Database = name});
}

void TAdminThread::DeleteDatabaseUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  TConfiguration& config = Server().Configuration();
  // Comes first so that the false below is reported as an unknown pattern only when the database
  // itself exists.
  RequireDatabase(config, Engine(), name);
  if (!config.DeleteDatabaseUser(name, pattern))
    Engine().RaiseError(VASKOR_REMOTENODBUSER, {.User = pattern, .Database = name});
}

void TAdminThread::GetDatabaseUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  TConfiguration& config = Server().Configuration();
  // Filled by GetDatabaseUser and sent only after that has succeeded, so this initial 0 does not
  // reach the client as an answer for an unknown pattern.
  int32_t rights = 0;
  RequireDatabase(config, Engine(), name);
  if (!config.GetDatabaseUser(name, pattern, rights))
    Engine().RaiseError(VASKOR_REMOTENODBUSER, {.User = pattern, .Database = name});
  Reply().WriteInt32(rights);
}

// ---------------------------------------------------------------------------------------------
// Procedures

void TAdminThread::GetProcedureNames() {
  std::vector<std::string> names;
  Server().Configuration().GetProcedureNames(GetSessionUser(), true, names);
  WriteNames(names);
}

// Only the empty name is refused up front; unlike AddDatabase there are no reserved names to
// exclude. A false from the configuration then stands for a name already in use.
void TAdminThread::AddProcedure() {
  const std::string name = Request().ReadString();
  const std::string description = Request().ReadString();
  if (name.empty()) Engine().RaiseError(VASKOR_REMOTEINVPROC);
  if (!Server().Configuration().AddProcedure(name, description))
    Engine().RaiseError(VASKOR_REMOTEDUPPROC, {.Procedure = name});
}

void TAdminThread::ModifyProcedure() {
  const std::string name = Request().ReadString();
  const std::string description = Request().ReadString();
  if (!Server().Configuration().ModifyProcedure(name, description))
    Engine().RaiseError(VASKOR_REMOTENOPROC, {.Procedure = name});
}

void TAdminThread::DeleteProcedure() {
  const std::string name = Request().ReadString();
  // One call finds and deletes, as in DeleteDatabase, and a false is answered as an unknown
  // procedure.
  if (!Server().Configuration().DeleteProcedure(name))
    Engine().RaiseError(VASKOR_REMOTENOPROC, {.Procedure = name});
}

void TAdminThread::GetProcedure() {
  const std::string name = Request().ReadString();
  std::string description;
  if (!Server().Configuration().GetProcedure(name, description))
    Engine().RaiseError(VASKOR_REMOTENOPROC, {.Procedure = name});
  Reply().WriteStringParam(description);
}

void TAdminThread::GetProcedureUserNames() {
  const std::string name = Request().ReadString();
  std::vector<std::string> names;
  // As with GetDatabaseUserNames, the call itself reports an unknown procedure, so no separate
  // check precedes it.
  if (!Server().Configuration().GetProcedureUserNames(name, names))
    Engine().RaiseError(VASKOR_REMOTENOPROC, {.Procedure = name});
  WriteNames(names);
}

// Follows AddDatabaseUser step by step: read everything, refuse an empty pattern, require the
// procedure, then make the one change.
void TAdminThread::AddProcedureUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  const int32_t rights = Request().ReadInt32();
  TConfiguration& config = Server().Configuration();
  if (pattern.empty()) Engine().RaiseError(VASKOR_REMOTEINVPROCUSER);
  RequireProcedure(config, Engine(), name);
  if (!config.AddProcedureUser(name, pattern, rights))
    Engine().RaiseError(VASKOR_REMOTEDUPPROCUSER, {.User = pattern, .Database = name});
}

void TAdminThread::ModifyProcedureUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  const int32_t rights = Request().ReadInt32();
  TConfiguration& config = Server().Configuration();
  // Must stay ahead of ModifyProcedureUser, whose false is taken to mean an unknown pattern.
  RequireProcedure(config, Engine(), name);
  if (!config.ModifyProcedureUser(name, pattern, rights))
    Engine().RaiseError(VASKOR_REMOTENOPROCUSER, {.User = pattern, .Database = name});
}

void TAdminThread::DeleteProcedureUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  TConfiguration& config = Server().Configuration();
  // Separates a missing procedure from a missing pattern before anything is deleted.
  RequireProcedure(config, Engine(), name);
  if (!config.DeleteProcedureUser(name, pattern))
    Engine().RaiseError(VASKOR_REMOTENOPROCUSER, {.User = pattern, .Database = name});
}

void TAdminThread::GetProcedureUser() {
  const std::string name = Request().ReadString();
  const std::string pattern = Request().ReadString();
  TConfiguration& config = Server().Configuration();
  int32_t rights = 0;
  // A client thus learns which of the two names was wrong: the procedure here, or the pattern in
  // the lookup that follows.
  RequireProcedure(config, Engine(), name);
  if (!config.GetProcedureUser(name, pattern, rights))
    Engine().RaiseError(VASKOR_REMOTENOPROCUSER, {.User = pattern, .Database = name});
  Reply().WriteInt32(rights);
}

// ---------------------------------------------------------------------------------------------
// Scheduled events

void TAdminThread::GetEventNames() {
  std::vector<std::string> names;
  Server().Configuration().GetEventNames(names);
  WriteNames(names);
}

// The request holds the name, the description and then the fields of ReadEvent, and it is read to
// its end before the name is tested. It carries no last run, so `event.LastRun` keeps the value a
// new TConfigEvent starts with.
void TAdminThread::AddEvent() {
  const std::string name = Request().ReadString();
  TConfigEvent event;
  event.Description = Request().ReadString();
  ReadEvent(event);
  if (name.empty()) Engine().RaiseError(VASKOR_REMOTEINVEVENT);
  if (!Server().Configuration().AddEvent(name, event))
    Engine().RaiseError(VASKOR_REMOTEDUPEVENT, {.Event = name});
}

// Hands over a complete event built from the request, not a set of changes, so a client that
// alters one field must send the others along, for instance as it got them from GetEvent.
void TAdminThread::ModifyEvent() {
  const std::string name = Request().ReadString();
  TConfigEvent event;
  event.Description = Request().ReadString();
  ReadEvent(event);
  if (!Server().Configuration().ModifyEvent(name, event))
    Engine().RaiseError(VASKOR_REMOTENOEVENT, {.Event = name});
}

void TAdminThread::DeleteEvent() {
  const std::string name = Request().ReadString();
  if (!Server().Configuration().DeleteEvent(name)) Engine().RaiseError(VASKOR_REMOTENOEVENT, {.Event = name});
}

void TAdminThread::GetEvent() {
  const std::string name = Request().ReadString();
  TConfigEvent event;
  if (!Server().Configuration().GetEvent(name, event))
    Engine().RaiseError(VASKOR_REMOTENOEVENT, {.Event = name});
  Reply().WriteStringParam(event.Description);
  WriteEvent(event);
  // Sent after the shared fields and outside WriteEvent, because ReadEvent has no counterpart for
  // it: clients can see the last run but do not send it.
  Reply().WriteDouble(event.LastRun);
}

// ---------------------------------------------------------------------------------------------
// General settings

void TAdminThread::ModifyConfig() {
  TFrameReader& request = Request();
  TConfigSettings settings;
  // From here on the reads follow the order in which GetConfig writes, and the two must change
  // together.
  settings.LoginsBlocked = request.ReadBool();
  settings.ConnectionLimit = request.ReadUInt16();
  settings.IdleTimeout = request.ReadUInt16();
  settings.SweepInterval = request.ReadUInt16();
  settings.DeadSessionLifetime = request.ReadUInt16();
  settings.DeadSessionLimit = request.ReadUInt16();
  settings.SessionTempDirectory = request.ReadString();
  // Each list has its own count in front, so the allowed addresses must be read completely before
  // the blocked ones begin.
  ReadNames(settings.AllowedAddresses);
  ReadNames(settings.BlockedAddresses);
  // Without an allowed address no one could connect again, this administrator included.
  if (settings.AllowedAddresses.empty()) Engine().RaiseError(VASKOR_REMOTEADDRESSBLOCK);
  TConfiguration& config = Server().Configuration();
  // Replaces the settings as a whole and comes after the last check, so a refusal above has
  // changed nothing.
  config.ModifySettings(settings);
  // Must follow ModifySettings, since the interval is read back from the configuration and would
  // otherwise be the previous one. SetSweepInterval takes seconds and sets the timer in
  // milliseconds: 30 becomes 30000, and even 65535 gives 65535000, which fits its 32 bits.
  Server().SetSweepInterval(config.GetSettings().SweepInterval);
}

void TAdminThread::GetConfig() {
  // One local copy serves the whole reply, so all the fields come from the same call even if
  // another administrator changes the settings while they are written.
  const TConfigSettings settings = Server().Configuration().GetSettings();
  TFrameWriter& reply = Reply();
  reply.WriteBool(settings.LoginsBlocked);
  reply.WriteUInt16(settings.ConnectionLimit);
  reply.WriteUInt16(settings.IdleTimeout);
  reply.WriteUInt16(settings.SweepInterval);
  reply.WriteUInt16(settings.DeadSessionLifetime);
  reply.WriteUInt16(settings.DeadSessionLimit);
  reply.WriteStringParam(settings.SessionTempDirectory);
  WriteNames(settings.AllowedAddresses);
  WriteNames(settings.BlockedAddresses);
}

}  // namespace vaskor
