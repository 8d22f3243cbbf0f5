// The shared side of the remote-cursor tests: a session on a scripted server, the server's replies that
// open a database and a cursor, and the table structure an open reply carries. Every server step reads
// the items it checks, so a request with an item too many or too few fails the test that uses it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/engine.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {

constexpr int32_t kRemoteDatabaseHandle = 42;
constexpr int32_t kRemoteCursorHandle = 9;
constexpr uint16_t kRemoteOrdersRecordSize = 56;

// What an open reply tells of the table.
struct TRemoteTable {
  uint16_t RecordSize = kRemoteOrdersRecordSize;
  std::vector<TFieldDescriptor> Fields;
  uint16_t BlobFields = 0;
  std::string Description;
  bool ReadOnly = false;
};

// Name (string of 20) and Amount (integer), as the data file lays them out.
inline std::vector<TFieldDescriptor> RemoteOrderFields() {
  TFieldDescriptor name;
  name.FieldNumber = 1;
  name.Name = "Name";
  name.DataType = fdString;
  name.Size = 20;
  name.PhysicalSize = 21;
  name.RecordOffset = kRecordHeaderSize;
  TFieldDescriptor amount;
  amount.FieldNumber = 2;
  amount.Name = "Amount";
  amount.DataType = fdInteger;
  amount.PhysicalSize = 4;
  amount.RecordOffset = kRecordHeaderSize + 22;
  return {name, amount};
}

// Where Amount lies in a record image of the remote orders: its null flag, then its value.
constexpr size_t kRemoteAmountOffset = kRecordHeaderSize + 22;

// A record image of the remote orders with an empty Name and the given Amount.
inline std::vector<uint8_t> RemoteRecordWith(int32_t amount) {
  std::vector<uint8_t> record(kRemoteOrdersRecordSize, 0);
  record[kRemoteAmountOffset] = 1;
  PutInt32LE(record.data() + kRemoteAmountOffset + 1, amount);
  return record;
}

inline TRemoteTable RemoteOrders(const std::string& description = "", bool readOnly = false) {
  TRemoteTable table;
  table.Fields = RemoteOrderFields();
  table.Description = description;
  table.ReadOnly = readOnly;
  return table;
}

// The table structure of an open reply: read-only, lock-free, the data header with the password and the
// field descriptors, the index header with slot 0 and slot 31, the BLOB header. Servers before 4.16 send
// no password.
inline void WriteTableStructure(TFrameWriter& w, const TRemoteTable& table,
                                int64_t serverVersion = kEngineVersion) {
  w.WriteBool(table.ReadOnly);
  w.WriteBool(false);
  std::array<uint8_t, 512> data{};
  data[8] = 6;
  PutUInt16LE(data.data() + 45, table.RecordSize);
  PutUInt16LE(data.data() + 47, static_cast<uint16_t>(table.Fields.size()));
  PutUInt16LE(data.data() + 49, table.BlobFields);
  PutInt32LE(data.data() + 51, 512);
  PutInt32LE(data.data() + 59, 4096);
  data[71] = static_cast<uint8_t>(table.Description.size());
  std::memcpy(data.data() + 72, table.Description.data(), table.Description.size());
  w.WriteParam(data.data(), data.size());
  if (serverVersion >= kRemoteHeaderPasswordVersion) w.WriteStringParam("");
  std::array<uint8_t, kFieldDescriptorSize> field{};
  for (const TFieldDescriptor& d : table.Fields) {
    d.Encode(field.data());
    w.WriteParam(field.data(), field.size());
  }
  std::array<uint8_t, kIndexHeaderSize> index{};
  w.WriteParam(index.data(), index.size());
  std::array<uint8_t, kIndexDescriptorSize> slot{};
  DefaultPrimaryIndex().Encode(slot.data());
  w.WriteParam(slot.data(), slot.size());
  TextIndexDescriptor().Encode(slot.data());
  w.WriteParam(slot.data(), slot.size());
  std::array<uint8_t, 512> blob{};
  w.WriteParam(blob.data(), blob.size());
}

// ---- Server steps

// Servers before 4.17 get no flag after the name.
inline void ServeOpenDatabase(TPeerConnection& peer, int64_t serverVersion = kEngineVersion) {
  TFrameReader& open = peer.ReceiveRequest();
  EXPECT_EQ(open.Code(), REQUEST_OPENDATADIR);
  EXPECT_EQ(open.ReadString(), "Shop");
  if (serverVersion >= 41700) open.ReadBool();
  peer.Reply(0, [](TFrameWriter& w) {
    w.WriteInt32(kRemoteDatabaseHandle);
    w.WriteBool(false);
  });
}

inline void ServeCreateCursor(TPeerConnection& peer, int32_t handle = kRemoteCursorHandle) {
  TFrameReader& create = peer.ReceiveRequest();
  EXPECT_EQ(create.Code(), REQUEST_CREATECURSOR);
  EXPECT_EQ(create.ReadInt32(), kRemoteDatabaseHandle);
  EXPECT_TRUE(create.AtEnd());
  peer.Reply(0, [handle](TFrameWriter& w) { w.WriteInt32(handle); });
}

// A request of the cursor with only its handle, answered without items.
inline void ServeHandleOnly(TPeerConnection& peer, uint16_t code, int32_t handle = kRemoteCursorHandle) {
  TFrameReader& request = peer.ReceiveRequest();
  EXPECT_EQ(request.Code(), code) << GetRequestName(code);
  EXPECT_EQ(request.ReadInt32(), handle);
  EXPECT_TRUE(request.AtEnd());
  peer.Reply(0);
}

// A cursor state block on the first of five records, BOF set, with the 5-byte key of the primary index.
inline void WriteFirstOfFiveState(TFrameWriter& w) {
  for (int32_t value : {1, 1, 5, 5, 0}) w.WriteInt32(value);
  w.WriteDouble(45000.5);
  w.WriteUInt32(5);
  const std::vector<uint8_t> key(5, 0);
  w.WriteParam(key.data(), key.size());
  w.WriteBool(true);
  w.WriteBool(false);
}

// A session on a scripted server; the server's failures fail the test when it ends.
class RemoteCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started for the lock map, which bounds the record numbers of the table's lock notes.
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = std::make_unique<TDataSession>(engine_);
    AimAtPeer(*session_, peer_);
    session_->SetRemoteTimeout(10);
    // A test whose server is gone must not wait for a reconnect.
    session_->SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
  }
  void TearDown() override {
    if (session_ != nullptr && session_->Connected()) session_->Disconnect();
    session_.reset();
    peer_.Join();
    engine_.Stop();
    for (const std::string& failure : peer_.Failures()) ADD_FAILURE() << "server: " << failure;
  }

  // The client's side of connect, login and the database "Shop".
  TDataDirectory* ConnectToShop() {
    session_->Connect();
    session_->Login();
    auto* database = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Shop", "", false, false, false));
    EXPECT_NE(database, nullptr);
    return database;
  }

  // Connect, login, the database and a cursor on `table` whose open is answered by `openReply`; then
  // `script`, then the close and free of the cursor, on a server of `serverVersion`. Returns the open
  // cursor.
  TDataCursor* OpenServed(const std::string& table, const std::function<void(TFrameWriter&)>& openReply,
                          const std::function<void(TPeerConnection&)>& script,
                          int64_t serverVersion = kEngineVersion) {
    peer_.Run({[this, openReply, script, serverVersion](TPeerConnection& peer) {
      ServeConnect(peer, serverVersion);
      ServeLogin(peer, engine_);
      ServeOpenDatabase(peer, serverVersion);
      ServeCreateCursor(peer);
      TFrameReader& open = peer.ReceiveRequest();
      EXPECT_EQ(open.Code(), REQUEST_OPENCURSOR);
      EXPECT_EQ(open.ReadInt32(), kRemoteCursorHandle);
      peer.Reply(0, openReply);
      script(peer);
      ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
      ServeHandleOnly(peer, REQUEST_FREECURSOR);
    }});
    TDataDirectory* database = ConnectToShop();
    if (database == nullptr) return nullptr;
    TDataCursor* cursor = TDataCursor::Create(*database);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }

  // Sends a statement request and takes the field definitions of its reply as the cursor's, the way a
  // result cursor receives them.
  void ReadResultFieldDefs(TDataCursor& cursor) {
    TRemoteCall call(*session_);
    cursor.SetRequestCode(REQUEST_EXECUTESTMT);
    cursor.BeginRequest();
    cursor.FinishRequest();
    cursor.SendAndReceive();
    cursor.CheckReply();
    cursor.ReadFieldDefs();
  }

  TDataEngine engine_;
  TScriptedPeer peer_{engine_};
  std::unique_ptr<TDataSession> session_;
};

}  // namespace vaskor::test
