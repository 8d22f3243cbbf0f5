// Access verdicts: the configuration checks in the order the connect, reconnect and login handlers
// apply them, with the codes and log texts of each port.
#include "engine/server/config/accesscheck.h"

#include <utility>

#include "engine/runtime/errors.h"

namespace vaskor {
namespace {

// Turns configuration answers into verdicts that carry both the reply code and the log entry. The
// connection threads ask for the address first, and then for the login or the reconnecting user.
// Only the last two change anything, by counting a user connection.
constexpr char kMaxUserConnections[] = "Connection rejected, max user connections reached";

TAccessVerdict Refuse(uint16_t code, TLogEventType event, std::string message) {
  return {code, lcWarning, event, std::move(message)};
}

}  // namespace

TAccessVerdict CheckAddressAccess(const TConfiguration& config, const std::string& address, TAccessPort port,
                                  bool reconnect) {
  if (config.IsAddressAllowed(address)) return {};
  const bool admin = port == TAccessPort::Admin;
  std::string message = admin ? (reconnect ? "Admin re-connection" : "Admin connection")
                              : (reconnect ? "Re-connection" : "Connection");
  // An address missing from the allowed list gets the same text as a blocked one.
  return Refuse(VASKOR_REMOTEADDRESSBLOCK, leAddressBlocked, message + " rejected, address is blocked");
}

TAccessVerdict CheckLoginAccess(TConfiguration& config, const std::string& user, const std::string& password,
                                TAccessPort port) {
  const bool admin = port == TAccessPort::Admin;
  if (!admin && config.GetSettings().LoginsBlocked)
    return Refuse(VASKOR_REMOTENOLOGIN, leLoginDenied, "Login denied");
  const char* invalid = admin ? "Invalid admin login" : "Invalid login";
  if (!config.CheckLogin(user, password)) return Refuse(VASKOR_REMOTEINVLOGIN, leInvalidLogin, invalid);
  // Checked after the password, so the code for a user who is no administrator is returned only
  // when the password was right.
  if (admin && !config.IsAdministrator(user)) return Refuse(VASKOR_REMOTENOTADMIN, leInvalidLogin, invalid);
  // Must stay the last check: it counts the connection, and a refusal after it would have to give
  // that back.
  if (!config.AddUserConnection(user))
    return Refuse(VASKOR_REMOTEMAXCONNECT, leMaxConnections, kMaxUserConnections);
  return {0, lcInformation, leLogin, admin ? "Admin login" : "Login"};
}

// AddUserConnection also answers false for a user deleted since the login, so that case is refused
// with the maximum-connections code.
TAccessVerdict CheckReconnectUser(TConfiguration& config, const std::string& user, TAccessPort port) {
  if (!config.AddUserConnection(user))
    return Refuse(VASKOR_REMOTEMAXCONNECT, leMaxConnections, kMaxUserConnections);
  return {0, lcInformation, leReconnect,
          port == TAccessPort::Admin ? "Admin re-connection accepted" : "Re-connection accepted"};
}

}  // namespace vaskor
