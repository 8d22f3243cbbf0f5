// The server's log entry as the host stores it: 416 bytes, packed, little-endian, texts as a length
// byte and characters. Invariant: every text is cut to its field, so a record never spills over.
#pragma once

#include <cstdint>
#include <string>

#include "engine/server/serverlog.h"
#include "engine/storage/hooks.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

// One entry before it is laid out; the zero values stand for "none".
struct TLogEntry {
  TDateTime Time = 0;
  TLogCategory Category = lcInformation;
  TLogEventType Event = leRequestError;
  std::string Message;
  int64_t ClientVersion = 0;
  std::string Address;
  bool Encrypted = false;
  std::string User;
  uint16_t RequestCode = 0;
  std::string RequestName;
  uint32_t ThreadId = 0;
  uint32_t SessionId = 0;
};

// Offsets and sizes of the record:
//   0 time (double) | 8 category | 9 event | 10 message (1+255) | 266 server version (int64)
//   274 client version (int64) | 282 address (1+60) | 343 encrypted | 344 user (1+30)
//   375 request code (uint16) | 377 request name (1+30) | 408 thread id | 412 session id
inline constexpr size_t kLogMessageOffset = 10;
inline constexpr size_t kLogServerVersionOffset = 266;
inline constexpr size_t kLogClientVersionOffset = 274;
inline constexpr size_t kLogAddressOffset = 282;
inline constexpr size_t kLogEncryptedOffset = 343;
inline constexpr size_t kLogUserOffset = 344;
inline constexpr size_t kLogRequestCodeOffset = 375;
inline constexpr size_t kLogRequestNameOffset = 377;
inline constexpr size_t kLogThreadIdOffset = 408;
inline constexpr size_t kLogSessionIdOffset = 412;

// The record of `entry`; bytes after a text's length are zero.
TServerLogRecord EncodeLogRecord(const TLogEntry& entry);

}  // namespace vaskor
