// The category and event codes of the server's log entries, shared by everything in the server that
// writes one. Their numbers travel in the 416-byte log records the host stores, so they never change.
#pragma once

#include <cstdint>

namespace vaskor {

enum TLogCategory : uint8_t { lcInformation = 0, lcWarning = 1, lcError = 2 };

enum TLogEventType : uint8_t {
  leRequestError = 0,
  leServerStart = 1,
  leServerStop = 2,
  leConnect = 3,
  leReconnect = 4,
  leDisconnect = 5,
  leLogin = 6,
  leLogout = 7,
  leDeadSessionRemoved = 8,
  leReconnectFailed = 9,
  leAddressBlocked = 10,
  leMaxConnections = 11,
  leInvalidLogin = 12,
  leLoginDenied = 13,
  leConfiguration = 14,
  leScheduledEvent = 15,
  leEncryptionRequired = 16,
  leClientVersion = 17,
};

}  // namespace vaskor
