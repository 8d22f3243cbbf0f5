// The shared side of the cursor handler tests: a server session on a local engine with the database
// "Shop" and its table "orders" registered as handles, requests built item by item as the remote cursor
// writes them, and the cursor state block decoded for comparison with a local cursor.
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
#include "engine/runtime/bytes.h"
#include "engine/server/requestcontext.h"
#include "engine/server/serversession.h"
#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {

inline constexpr uint32_t kAllRights = 0x7FF;
inline constexpr int32_t kNameField = 1;
inline constexpr int32_t kAmountField = 2;
inline constexpr int32_t kNoteField = 3;
inline constexpr uint8_t kByAmount = 1;
inline constexpr uint8_t kByName = 2;

// Name (string 20), Amount (integer), Note (memo); the default primary index, 1 "ByAmount", 2 "ByName"
// (unique, case-insensitive) and the full-text slot. `records` rows named "A", "B", ... with amounts
// 10, 20, ...; the third row's note "third".
inline void CreateOrders(TDataDirectory& database, int records) {
  std::vector<TFieldDescriptor> fields = {Field(kNameField, "Name", fdString, 20),
                                          Field(kAmountField, "Amount", fdInteger),
                                          Field(kNoteField, "Note", fdBlob, 0, fsMemo)};
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = DefaultPrimaryIndex();
  indexes[kByAmount].Name = "ByAmount";
  indexes[kByAmount].FieldCount = 1;
  indexes[kByAmount].FieldNumbers[0] = kAmountField;
  indexes[kByName].Name = "ByName";
  indexes[kByName].FieldCount = 1;
  indexes[kByName].FieldNumbers[0] = kNameField;
  indexes[kByName].Unique = 1;
  indexes[kByName].CaseInsensitive = 1;
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  TDataCursor* cursor = TDataCursor::Create(database);
  cursor->SetTableName("orders");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "Orders", 4096, 64, 0, nullptr, {}, {}, false, fields, 2, indexes,
                      true);
  std::vector<uint8_t> record(cursor->RecordSize());
  for (int i = 0; i < records; ++i) {
    cursor->InitRecord(record.data());
    const std::string name(1, static_cast<char>('A' + i));
    const int32_t amount = 10 * (i + 1);
    cursor->PutField(kNameField, record.data(), false, false, name.c_str());
    cursor->PutField(kAmountField, record.data(), false, false, &amount);
    if (i == 2) {
      cursor->OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadWrite);
      cursor->PutBlob(kNoteField, record.data(), false, 5, "third", 0);
    }
    cursor->AppendRecord(record.data(), false, true);
  }
  cursor->CloseCursor();
  cursor->Destroy();
}

// The cursor state block as a reply carries it, or as a local cursor stands.
struct TState {
  int32_t Logical = 0;
  int32_t Physical = 0;
  int32_t Count = 0;
  int32_t Slots = 0;
  int32_t AutoInc = 0;
  double Updated = 0;
  int32_t Total = 0;
  std::vector<uint8_t> Key;
  bool Bof = false;
  bool Eof = false;
  friend bool operator==(const TState&, const TState&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const TState& s) {
  return out << "{#" << s.Logical << " @" << s.Physical << " of " << s.Count << " slots " << s.Slots
             << " total " << s.Total << " key " << s.Key.size() << "b bof " << s.Bof << " eof " << s.Eof
             << "}";
}

inline TState ReadState(TFrameReader& reply) {
  TState s;
  s.Logical = reply.ReadInt32();
  s.Physical = reply.ReadInt32();
  s.Count = reply.ReadInt32();
  s.Slots = reply.ReadInt32();
  s.AutoInc = reply.ReadInt32();
  s.Updated = reply.ReadDouble();
  s.Total = reply.ReadInt32();
  const auto key = reply.ReadParamSpan();
  s.Key.assign(key.begin(), key.end());
  s.Bof = reply.ReadBool();
  s.Eof = reply.ReadBool();
  return s;
}

inline TState LocalState(TDataCursor& cursor) {
  TState s;
  s.Logical = cursor.GetRecordNumber();
  s.Physical = cursor.GetPhysicalRecordNumber();
  s.Count = cursor.GetRecordCount();
  s.Slots = cursor.GetLastRecordNumber();
  s.AutoInc = cursor.GetLastAutoIncValue();
  s.Updated = cursor.GetLastUpdated();
  s.Total = cursor.GetTotalRecordCount();
  s.Key.resize(static_cast<size_t>(cursor.GetBookmarkSize()));
  cursor.GetBookmark(s.Key.data());
  s.Bof = cursor.Bof();
  s.Eof = cursor.Eof();
  return s;
}

// The position items of a request: the key, BOF and EOF of the client's last state.
inline void WritePosition(TFrameWriter& w, const TState& at) {
  w.WriteParam(at.Key.data(), at.Key.size());
  w.WriteBool(at.Bof);
  w.WriteBool(at.Eof);
}

// The name and the amount of a record image (empty and -1 for null).
inline std::string NameOf(TDataCursor& cursor, const uint8_t* record) {
  bool isNull = false;
  std::array<char, 32> text{};
  cursor.GetField(kNameField, record, isNull, text.data());
  return isNull ? "" : text.data();
}
inline int32_t AmountOf(TDataCursor& cursor, const uint8_t* record) {
  bool isNull = false;
  int32_t amount = 0;
  cursor.GetField(kAmountField, record, isNull, &amount);
  return isNull ? -1 : amount;
}
// The answer of one handler: its result code and, for 0, the reply's items.
struct THandled {
  uint16_t Code = 0;
  std::unique_ptr<TFrameReader> Reply;
  TFrameReader& operator*() const { return *Reply; }
  TFrameReader* operator->() const { return Reply.get(); }
};

class CursorHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = std::make_unique<TServerSession>(engine_, 1);
    session_->EngineSession()->SetLockRetryCount(2);
    session_->EngineSession()->SetLockWaitTime(1);
    database_ = dynamic_cast<TDataDirectory*>(
        session_->EngineSession()->OpenDatabase("Shop", dir_.Path(), false, false, false));
    ASSERT_NE(database_, nullptr);
    CreateOrders(*database_, 10);
    databaseId_ = session_->Handles.Add(database_, THandleKind::Database, nullptr, kAllRights);
  }
  void TearDown() override {
    for (TDataCursor* cursor : locals_) cursor->Destroy();
    session_.reset();
    engine_.Stop();
  }

  // A server-side cursor of `session` as REQUEST_CREATECURSOR registers it.
  static uint32_t AddCursor(TServerSession& session, TDataDirectory& database, uint32_t rights) {
    TDataCursor* cursor = TDataCursor::Create(database);
    std::shared_ptr<void> owner(cursor, [](void* object) { static_cast<TDataCursor*>(object)->Destroy(); });
    return session.Handles.Add(cursor, THandleKind::Cursor, std::move(owner), rights);
  }
  uint32_t AddCursor(uint32_t rights = kAllRights) { return AddCursor(*session_, *database_, rights); }
  TDataCursor& Served(uint32_t id) { return session_->Handles.Get<TDataCursor>(id, THandleKind::Cursor); }

  // A local cursor on "orders", freed with the fixture.
  TDataCursor& Local(uint8_t index = 0) {
    TDataCursor* cursor = TDataCursor::Create(*database_);
    locals_.push_back(cursor);
    cursor->SetTableName("orders");
    cursor->OpenCursor();
    cursor->SetIndexName(index == 0 ? "" : cursor->GetIndexDef(index).Name);
    return *cursor;
  }

  // Runs the handler of `code` on a frame made by `items`, for a client of `version`.
  THandled Call(uint16_t code, const std::function<void(TFrameWriter&)>& items,
                int64_t version = kEngineVersion, TServerSession* session = nullptr) {
    TServerSession& on = session != nullptr ? *session : *session_;
    TFrameWriter request(engine_);
    request.Begin(code);
    if (items) items(request);
    request.Finish({});
    TFrameReader decoded(engine_);
    decoded.Assign(request.Frame());
    decoded.Decode(nullptr);
    TFrameWriter reply(engine_);
    reply.Begin(0);
    TRequestContext context{engine_, on, on.Handles, decoded, reply, version};
    const TRequestHandler handler = FindCursorHandler(code);
    THandled handled;
    if (handler == nullptr) {
      ADD_FAILURE() << "no handler for " << code;
      handled.Code = 1;
      return handled;
    }
    handled.Code = ErrorCodeOf([&] { handler(context); });
    if (handled.Code != 0) return handled;
    reply.Finish({});
    handled.Reply = std::make_unique<TFrameReader>(engine_);
    handled.Reply->Assign(reply.Frame());
    handled.Reply->Decode(nullptr);
    return handled;
  }

  // REQUEST_OPENCURSOR of "orders" for cursor `id`; the reply is left at its state block.
  THandled Open(uint32_t id, const std::string& table = "orders", bool exclusive = false,
                int64_t version = kEngineVersion) {
    THandled opened = Call(
        REQUEST_OPENCURSOR,
        [&](TFrameWriter& w) {
          w.WriteInt32(static_cast<int32_t>(id));
          w.WriteStringParam(table);
          w.WriteBool(exclusive);
          w.WriteBool(false);
        },
        version);
    return opened;
  }
  // Open, skipping the structure when it comes; the state of the reply.
  TState OpenState(uint32_t id) {
    THandled opened = Open(id);
    EXPECT_EQ(opened.Code, 0);
    if (opened.Code != 0) return {};
    if (StructureFollows(*opened)) SkipStructure(*opened);
    const TState state = ReadState(*opened);
    opened->ReadUInt8();
    return state;
  }
  // A request with only the cursor's handle, or with `items` after it.
  THandled CallOn(uint16_t code, uint32_t id, const std::function<void(TFrameWriter&)>& items = {}) {
    return Call(code, [&](TFrameWriter& w) {
      w.WriteInt32(static_cast<int32_t>(id));
      if (items) items(w);
    });
  }

  // The structure comes first when the first item is one byte long (a state block starts with four).
  static bool StructureFollows(const TFrameReader& reply) {
    const auto payload = reply.Payload();
    return payload.size() - reply.Position() >= 4 && GetInt32LE(payload.data() + reply.Position()) == 1;
  }
  static void SkipStructure(TFrameReader& reply) {
    reply.ReadBool();
    reply.ReadBool();
    const auto header = reply.ReadParamSpan();
    reply.ReadString();
    const int fields = GetUInt16LE(header.data() + 47);
    for (int i = 0; i < fields; ++i) reply.SkipParam();
    const auto index = reply.ReadParamSpan();
    for (int i = 0; i <= index[33] + 1; ++i) reply.SkipParam();
    reply.SkipParam();
  }

  // Every name of the table in primary-index order, as a local cursor reads them.
  std::vector<std::string> Names() {
    TDataCursor& cursor = Local();
    std::vector<uint8_t> record(cursor.RecordSize());
    std::vector<std::string> names;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) names.push_back(NameOf(cursor, record.data()));
    return names;
  }

  TempDir dir_;
  TDataEngine engine_;
  std::unique_ptr<TServerSession> session_;
  TDataDirectory* database_ = nullptr;
  uint32_t databaseId_ = 0;
  std::vector<TDataCursor*> locals_;
};

}  // namespace vaskor::test
