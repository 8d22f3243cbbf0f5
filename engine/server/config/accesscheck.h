// The configuration's answers to connect, reconnect and login as the client and the log see them: the
// result code (0 when allowed) and the log entry of the refusal or the acceptance.
// Invariant: a login or reconnect that is allowed has already counted the user's connection; a refused
// one has counted nothing.
#pragma once

#include <cstdint>
#include <string>

#include "engine/server/config/configmodel.h"
#include "engine/server/serverlog.h"

namespace vaskor {

// The main port serves sessions; the administration port serves the configuration and the server.
enum class TAccessPort : uint8_t { Main, Admin };

struct TAccessVerdict {
  uint16_t Code = 0;  // the result code of the reply
  TLogCategory Category = lcInformation;
  TLogEventType Event = leRequestError;
  std::string Message;  // empty: nothing to log yet (the caller goes on to its next check)
  bool Allowed() const { return Code == 0; }
};

// Connect or reconnect from `address`: 11283 when the configuration does not allow it.
TAccessVerdict CheckAddressAccess(const TConfiguration& config, const std::string& address, TAccessPort port,
                                  bool reconnect);
// Login: on the main port 11281 while logins are blocked; 11287 for an unknown user or a wrong password;
// on the administration port 11289 for a user who is no administrator; 11282 when the user's
// connections are at their maximum. Allowed: one more connection of the user is counted.
TAccessVerdict CheckLoginAccess(TConfiguration& config, const std::string& user, const std::string& password,
                                TAccessPort port);
// A reconnect that found its session: one more connection of its user, or 11282.
TAccessVerdict CheckReconnectUser(TConfiguration& config, const std::string& user, TAccessPort port);

}  // namespace vaskor
