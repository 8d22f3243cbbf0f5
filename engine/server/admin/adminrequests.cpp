// The administration requests about the server itself: its log, name and description, the start and
// stop of the main listener with its uptime, its addresses and ports, the main-port sessions and the
// server's date and time.
#include "engine/server/admin/adminthread.h"
#include "engine/server/dataserver.h"
#include "engine/storage/hooks.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"

namespace vaskor {

// The empty handler is still needed: without its case FindHandler would return null for this code.
void TAdminThread::SessionParams() {
  // Accepted and ignored: an administration session has no engine session to tune.
}

void TAdminThread::GetLogCount() {
  Reply().WriteInt32(Server().GetLogCount());
}

void TAdminThread::GetLogRecord() {
  const int32_t number = Request().ReadInt32();
  // Zeroed first, so bytes that GetLogRecord does not fill go out as 0. The reply has the same
  // size for every number and carries no sign of whether a record was found.
  TServerLogRecord record{};
  Server().GetLogRecord(number, record);
  Reply().WriteParam(record.data(), record.size());
}

void TAdminThread::GetServerName() {
  Reply().WriteStringParam(Server().ServerName());
}

void TAdminThread::GetServerDescription() {
  Reply().WriteStringParam(Server().ServerDescription());
}

void TAdminThread::StartServer() {
  Server().StartServer();
}

void TAdminThread::StopServer() {
  Server().StopServer();
}

void TAdminThread::GetUptime() {
  Reply().WriteInt64(Server().GetUptime());
}

void TAdminThread::GetMemoryUsage() {
  // Sent as a double, which holds whole numbers exactly up to 2^53.
  Reply().WriteDouble(static_cast<double>(Server().GetMemoryUsage()));
}

void TAdminThread::GetMainPort() {
  Reply().WriteInt32(Server().ConfiguredMainPort());
}

void TAdminThread::GetAdminPort() {
  Reply().WriteInt32(Server().ConfiguredAdminPort());
}

void TAdminThread::GetMainAddress() {
  Reply().WriteStringParam(Server().MainAddress());
}

void TAdminThread::GetAdminAddress() {
  Reply().WriteStringParam(Server().AdminAddress());
}

void TAdminThread::GetSessions() {
  Reply().WriteInt32(Server().GetSessionCount());
}

void TAdminThread::GetConnectedSessions() {
  Reply().WriteInt32(Server().GetConnectedSessionCount());
}

// Looks a session up by number, not by the session ID that the two requests below take. The ID in
// this reply is what a client passes to them.
void TAdminThread::GetSessionInfo() {
  const int32_t number = Request().ReadInt32();
  TServerSessionInfo info;
  const bool found = Server().GetSessionInfo(number, info);
  // The flag always goes first, and a false ends the reply. A session may vanish after the client
  // asked for the count, so an unknown number is an ordinary answer and not an error.
  Reply().WriteBool(found);
  if (!found) return;
  Reply().WriteUInt32(info.SessionId);
  Reply().WriteDouble(info.ConnectTime);
  Reply().WriteDouble(info.LastUse);
  Reply().WriteStringParam(info.UserName);
  Reply().WriteStringParam(info.Address);
  Reply().WriteBool(info.Encrypted);
  Reply().WriteStringParam(info.LastAddress);
}

void TAdminThread::DisconnectSession() {
  // False means that no session has this ID. The call can hold up the reply for some seconds, as
  // it waits for a live connection to let go of its session.
  Reply().WriteBool(Server().DisconnectSessionById(Request().ReadUInt32()));
}

void TAdminThread::RemoveSession() {
  // Goes further than a disconnect for a logged-in session whose connection is already gone: that
  // one is removed here, while DisconnectSession leaves it as it is.
  Reply().WriteBool(Server().RemoveSessionById(Request().ReadUInt32()));
}

void TAdminThread::GetDateTime() {
  Reply().WriteDouble(Server().GetDateTime());
}

void TAdminThread::GetUTCDateTime() {
  Reply().WriteDouble(Server().GetUTCDateTime());
}

}  // namespace vaskor
