// Lays out the server's 416-byte log record.
// Invariant: a text never writes beyond its field; longer texts are cut, not wrapped.
#include "engine/server/logrecord.h"

#include "engine/storage/engine.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

TServerLogRecord EncodeLogRecord(const TLogEntry& entry) {
  TServerLogRecord record{};
  uint8_t* p = record.data();
  PutDoubleLE(p, entry.Time);
  p[8] = entry.Category;
  p[9] = entry.Event;
  PutShortString(p + kLogMessageOffset, 255, entry.Message);
  PutInt64LE(p + kLogServerVersionOffset, kEngineVersion);
  PutInt64LE(p + kLogClientVersionOffset, entry.ClientVersion);
  PutShortString(p + kLogAddressOffset, 60, entry.Address);
  p[kLogEncryptedOffset] = entry.Encrypted ? 1 : 0;
  PutShortString(p + kLogUserOffset, 30, entry.User);
  PutUInt16LE(p + kLogRequestCodeOffset, entry.RequestCode);
  PutShortString(p + kLogRequestNameOffset, 30, entry.RequestName);
  PutUInt32LE(p + kLogThreadIdOffset, entry.ThreadId);
  PutUInt32LE(p + kLogSessionIdOffset, entry.SessionId);
  return record;
}

}  // namespace vaskor
