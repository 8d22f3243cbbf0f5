// The server's log record: every field at its offset, little-endian, and texts cut to their fields.
#include "engine/server/logrecord.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/storage/engine.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

TEST(LogRecord, EveryFieldSitsAtItsOffset) {
  TLogEntry entry;
  entry.Time = 46000.25;
  entry.Category = lcWarning;
  entry.Event = leDeadSessionRemoved;
  entry.Message = "Dead session removed";
  entry.ClientVersion = 43100;
  entry.Address = "127.0.0.1";
  entry.Encrypted = true;
  entry.User = "Admin";
  // The two bytes differ, so a swapped order would show: 0x34 is expected at 375 and 0x12 at 376.
  entry.RequestCode = 0x1234;
  entry.RequestName = "Ping";
  entry.ThreadId = 0xA1B2C3D4;
  entry.SessionId = 0x01020304;
  const TServerLogRecord record = EncodeLogRecord(entry);
  ASSERT_EQ(record.size(), 416u);
  const uint8_t* p = record.data();
  EXPECT_EQ(GetDoubleLE(p), 46000.25);
  EXPECT_EQ(p[8], 1);
  EXPECT_EQ(p[9], 8);
  // A text field is a length byte followed by its capacity, so this one fills 10 to 265 and the
  // next field starts at 266.
  EXPECT_EQ(GetShortString(p + 10, 255), "Dead session removed");
  // The engine's own version, which the encoder adds; the entry supplies only the client's.
  EXPECT_EQ(GetInt64LE(p + 266), 43200);
  EXPECT_EQ(GetInt64LE(p + 274), 43100);
  EXPECT_EQ(GetShortString(p + 282, 60), "127.0.0.1");
  EXPECT_EQ(p[343], 1);
  EXPECT_EQ(GetShortString(p + 344, 30), "Admin");
  EXPECT_EQ(p[375], 0x34);
  EXPECT_EQ(p[376], 0x12);
  EXPECT_EQ(GetShortString(p + 377, 30), "Ping");
  // Thread id and session id fill the last eight bytes, 408 to 415, each with its lowest byte
  // first.
  EXPECT_EQ((std::array<uint8_t, 8>{p[408], p[409], p[410], p[411], p[412], p[413], p[414], p[415]}),
            (std::array<uint8_t, 8>{0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01}));
}

TEST(LogRecord, LongTextsAreCutToTheirFieldsAndSpillIntoNoNeighbour) {
  struct Case {
    // A pointer to member lets one loop overfill each text field in turn while the others stay at
    // their defaults.
    std::string TLogEntry::*Field;
    size_t Offset;
    size_t Capacity;
  };
  const Case cases[] = {{&TLogEntry::Message, 10, 255},
                        {&TLogEntry::Address, 282, 60},
                        {&TLogEntry::User, 344, 30},
                        {&TLogEntry::RequestName, 377, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offset);
    TLogEntry entry;
    // This flag follows the address and the thread id follows the request name, so both are set to
    // 0 for the neighbour check.
    entry.Encrypted = false;
    entry.ThreadId = 0;
    // Eight characters too many: the address gets 68 for a field of 60.
    entry.*c.Field = std::string(c.Capacity, 'a') + "overflow";
    const TServerLogRecord record = EncodeLogRecord(entry);
    // The length byte must hold the cut length, 60 for the address and not 68, or a reader would
    // run past the field.
    EXPECT_EQ(record[c.Offset], c.Capacity);
    EXPECT_EQ(GetShortString(record.data() + c.Offset, c.Capacity), std::string(c.Capacity, 'a'));
    // The byte after the field belongs to the next one, which stays as its own value says.
    const size_t next = c.Offset + 1 + c.Capacity;
    // Only the message is followed by a value that is not 0, since 10 + 1 + 255 = 266 is the
    // engine version. Its low byte is 192 for 43200.
    const uint8_t expected = next == 266 ? static_cast<uint8_t>(kEngineVersion & 0xFF) : 0;
    EXPECT_EQ(record[next], expected);
  }
}

}  // namespace
}  // namespace vaskor
