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
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/strings.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/requestcontext.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"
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

// "wide": an id and kWideStrings strings of 500 characters, so that a few hundred records pass what one
// reply of records carries.
inline constexpr int kWideStrings = 60;
inline constexpr int kWideRecords = 1200;

inline void CreateWide(TDataDirectory& database) {
  std::vector<TFieldDescriptor> fields = {Field(1, "Id", fdInteger)};
  for (int n = 0; n < kWideStrings; ++n) {
    fields.push_back(Field(static_cast<uint16_t>(n + 2), "S" + std::to_string(n), fdString, 500));
  }
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = DefaultPrimaryIndex();
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  TDataCursor* cursor = TDataCursor::Create(database);
  cursor->SetTableName("wide");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "Wide", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                      true);
  std::vector<uint8_t> record(cursor->RecordSize());
  for (int32_t id = 1; id <= kWideRecords; ++id) {
    cursor->InitRecord(record.data());
    cursor->PutField(1, record.data(), false, false, &id);
    const std::string text = std::to_string(id) + std::string(480, static_cast<char>('a' + id % 26));
    for (int n = 0; n < kWideStrings; n += 7) {
      cursor->PutField(n + 2, record.data(), false, false, text.c_str());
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
// A remote client session that never waits long: short time-out, no reconnect, short lock retries;
// and a cursor opened on "orders" of a database.
inline void UseQuickClient(TDataSession& client) {
  client.SetRemoteTimeout(10);
  client.SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
  client.SetLockRetryCount(2);
  client.SetLockWaitTime(1);
}
inline TDataCursor& OpenOrders(TDataDirectory& database) {
  TDataCursor* cursor = TDataCursor::Create(database);
  cursor->SetTableName("orders");
  cursor->OpenCursor();
  return *cursor;
}

// The code of a block add of an empty row on `cursor`, which stands on a record it read into `record`.
inline uint16_t BlockAddCode(TDataCursor& cursor, std::vector<uint8_t>& record) {
  std::vector<uint8_t> mark(static_cast<size_t>(cursor.GetBookmarkSize()));
  int32_t stored = 0;
  const TDataCursor::TFieldValueItems values = {
      std::vector<uint8_t>(22, 0), std::vector<uint8_t>(5, 0), std::vector<uint8_t>(9, 0), {}};
  return ErrorCodeOf([&] { cursor.AddRecordBlock(stored, values, mark.data(), record.data()); });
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
  // The state after REQUEST_SETTORECNO, and after REQUEST_SETINDEXNAME from the client position `at`.
  TState ServedRecNo(uint32_t id, int32_t n) {
    THandled moved = CallOn(REQUEST_SETTORECNO, id, [n](TFrameWriter& w) { w.WriteInt32(n); });
    EXPECT_EQ(moved.Code, 0);
    return moved.Code == 0 ? ReadState(*moved) : TState{};
  }
  TState ServedIndex(uint32_t id, const TState& at, const std::string& name) {
    THandled index = CallOn(REQUEST_SETINDEXNAME, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteStringParam(name);
    });
    EXPECT_EQ(index.Code, 0);
    return index.Code == 0 ? ReadState(*index) : TState{};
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

// ---------------------------------------------------------------------------------------------
// Sequences run on a remote and on a local cursor, whose transcripts must be the same

// The engine code of what an action raised, 0 when it raised nothing.
inline uint16_t CodeOf(const std::function<void()>& action) {
  return ErrorCodeOf(action);
}

// What a cursor reports after each step, one line per step.
class TTranscript {
 public:
  explicit TTranscript(TDataCursor& cursor) : cursor_(cursor), record_(cursor.RecordSize()) {}

  uint8_t* Record() { return record_.data(); }
  // The step's result, where the cursor stands and, with `withRecord`, the record it read.
  void Note(const std::string& step, int64_t result, bool withRecord = false) {
    std::ostringstream line;
    line << step << " -> " << result << " #" << cursor_.GetRecordNumber() << " of "
         << cursor_.GetRecordCount() << (cursor_.Bof() ? " bof" : "") << (cursor_.Eof() ? " eof" : "");
    if (withRecord) line << " [" << NameOf(cursor_, Record()) << " " << AmountOf() << "]";
    lines_.push_back(line.str());
  }
  void Raw(const std::string& text) { lines_.push_back(text); }
  const std::vector<std::string>& Lines() const { return lines_; }
  int32_t AmountOf() { return test::AmountOf(cursor_, Record()); }

 private:
  TDataCursor& cursor_;
  std::vector<uint8_t> record_;
  std::vector<std::string> lines_;
};

// Open, read forward with read-ahead and backward, change the index, find, range, locate, and the
// editing steps, noting everything the cursor reports.
inline std::vector<std::string> NavigateAndEdit(TDataCursor& cursor) {
  TTranscript t(cursor);
  cursor.SetReadAheadCount(4);
  t.Note("open", cursor.ActiveIndex());
  cursor.SetToBegin();
  for (int32_t result = 0; result == 0;) {
    result = cursor.GetNextRecord(t.Record());
    t.Note("next", result, result == 0);
  }
  for (int i = 0; i < 3; ++i) t.Note("prior", cursor.GetPriorRecord(t.Record()), true);

  cursor.SetIndexName("ByAmount");
  cursor.SetToEnd();
  for (int i = 0; i < 3; ++i) t.Note("prior by amount", cursor.GetPriorRecord(t.Record()), true);
  std::vector<uint8_t> values(cursor.RecordSize());
  for (const int32_t amount : {50, 55, 500}) {
    cursor.InitRecord(values.data());
    cursor.PutField(kAmountField, values.data(), false, false, &amount);
    t.Note("find " + std::to_string(amount), cursor.Find(false, values.data(), 0, 0, false, t.Record()),
           true);
    t.Note("nearest " + std::to_string(amount), cursor.Find(false, values.data(), 0, 0, true, t.Record()),
           true);
  }
  std::vector<uint8_t> high(cursor.RecordSize());
  cursor.InitRecord(values.data());
  cursor.InitRecord(high.data());
  const int32_t from = 30;
  const int32_t to = 60;
  cursor.PutField(kAmountField, values.data(), false, false, &from);
  cursor.PutField(kAmountField, high.data(), false, false, &to);
  cursor.SetRange(false, values.data(), 1, high.data(), 1);
  cursor.SetToBegin();
  for (int32_t result = 0; result == 0;) {
    result = cursor.GetNextRecord(t.Record());
    t.Note("in range", result, result == 0);
  }
  cursor.ResetRange();
  t.Note("range reset", 0);

  cursor.InitRecord(values.data());
  cursor.PutField(kNameField, values.data(), false, false, "g");
  const uint16_t byName[] = {kNameField};
  t.Note("locate g", cursor.Locate(1, byName, values.data(), true, 0, t.Record()), true);
  std::vector<uint8_t> mark(static_cast<size_t>(cursor.GetBookmarkSize()));
  cursor.GetBookmark(mark.data());
  cursor.SetToBegin();
  t.Note("back to the bookmark", cursor.SetToBookmark(mark.data(), false, false));

  // Editing on the primary index: modify the fifth record, append one, delete the second.
  cursor.SetIndexName("");
  cursor.SetToRecNo(5);
  t.Note("current", cursor.GetCurRecord(t.Record(), false), true);
  // The lock takes the image as it was read, which is the record's still.
  t.Note("current, locked", cursor.GetCurRecord(t.Record(), true), true);
  const int32_t changed = t.AmountOf() + 1;
  cursor.PutField(kAmountField, t.Record(), false, false, &changed);
  cursor.ModifyRecord(t.Record(), true, true);
  t.Note("modified", 0);
  cursor.InitRecord(t.Record());
  cursor.PutField(kNameField, t.Record(), false, false, "K");
  const int32_t amount = 110;
  cursor.PutField(kAmountField, t.Record(), false, false, &amount);
  cursor.AppendRecord(t.Record(), true, true);
  t.Note("appended", 0);
  t.Raw("duplicate " + std::to_string(CodeOf([&] { cursor.AppendRecord(t.Record(), true, true); })));
  cursor.SetToRecNo(2);
  t.Note("current", cursor.GetCurRecord(t.Record(), false), true);
  cursor.DeleteRecord(t.Record(), true);
  t.Note("deleted", 0);
  cursor.SetToBegin();
  for (int32_t result = 0; result == 0;) {
    result = cursor.GetNextRecord(t.Record());
    t.Note("after edits", result, result == 0);
  }
  cursor.Refresh();
  t.Note("refreshed", 0);
  return t.Lines();
}

// Record blocks, locks, semaphores and table information.
inline std::vector<std::string> BlocksAndLocks(TDataCursor& cursor) {
  TTranscript t(cursor);
  const size_t recordSize = cursor.RecordSize();
  const size_t markSize = static_cast<size_t>(cursor.GetBookmarkSize());
  std::vector<uint8_t> records(6 * recordSize);
  std::vector<uint8_t> marks(6 * markSize);
  int32_t count = 0;
  // Called with the read's result, so `count` is the number it read.
  const auto noteBlock = [&](const std::string& step, int32_t result) {
    t.Note(step + " x" + std::to_string(count), result);
    for (int32_t i = 0; i < count; ++i) {
      std::memcpy(t.Record(), records.data() + i * recordSize, recordSize);
      t.Note("  slot", GetInt32LE(marks.data() + i * markSize), true);
    }
  };
  count = 4;
  noteBlock("first", cursor.ReadFirstRecordBlock(count, records.data(), marks.data()));
  std::vector<uint8_t> firstMark(marks.begin(), marks.begin() + static_cast<ptrdiff_t>(markSize));
  count = 4;
  noteBlock("next", cursor.ReadNextRecordBlock(count, records.data(), marks.data()));
  count = 6;
  noteBlock("next to the end", cursor.ReadNextRecordBlock(count, records.data(), marks.data()));
  count = 3;
  noteBlock("last", cursor.ReadLastRecordBlock(count, records.data(), marks.data()));
  count = 2;
  noteBlock("prior", cursor.ReadPriorRecordBlock(count, records.data(), marks.data()));
  count = 3;
  noteBlock("absolute 9", cursor.ReadAbsoluteRecordBlock(9, count, marks.data(), records.data()));
  count = 2;
  noteBlock("from the first's bookmark",
            cursor.ReadBookmarkRecordBlock(3, firstMark.data(), marks.data(), records.data(), count, true));

  // Update the first slot through its bookmark, then refresh and delete it.
  count = 1;
  cursor.ReadFirstRecordBlock(count, records.data(), marks.data());
  TDataCursor::TFieldValueItems values;
  std::vector<uint8_t> name(22, 0);
  name[0] = 1;
  name[1] = 'Z';
  std::vector<uint8_t> number(5, 0);
  number[0] = 1;
  PutInt32LE(number.data() + 1, 999);
  values = {name, number, std::vector<uint8_t>(9, 0), {}};
  int32_t stored = 0;
  cursor.UpdateRecordBlock(stored, values, marks.data(), records.data());
  t.Raw("update stored " + std::to_string(stored) + " status " + std::to_string(records[0]));
  cursor.RefreshRecordBlock(1, records.data(), marks.data());
  std::memcpy(t.Record(), records.data(), recordSize);
  t.Note("refreshed slot", records[0], true);
  int32_t deleted = 0;
  cursor.DeleteRecordBlock(1, deleted, marks.data(), records.data());
  t.Raw("deleted " + std::to_string(deleted) + " status " + std::to_string(records[0]));
  values[0][1] = 'Y';
  cursor.AddRecordBlock(stored, values, marks.data(), records.data());
  t.Raw("added " + std::to_string(stored) + " status " + std::to_string(records[0]));
  t.Note("after the block writes", 0);

  cursor.LockTable();
  t.Raw("locked twice: " + std::to_string(CodeOf([&] { cursor.LockTable(); })));
  cursor.UnlockTable();
  t.Raw("unlocked twice: " + std::to_string(CodeOf([&] { cursor.UnlockTable(); })));
  t.Raw("semaphore " + std::to_string(cursor.LockSemaphore(2)) + std::to_string(cursor.LockSemaphore(2)) +
        std::to_string(cursor.UnlockSemaphore(2)) + std::to_string(cursor.UnlockSemaphore(2)));
  cursor.FlushBuffers(true, false, true, true, true);
  cursor.GetTextIndexParams();
  t.Raw("stop words " + std::to_string(cursor.GetStopWords().Count()) + " spaces " +
        CharSetToString(cursor.GetSpaceChars()));
  t.Raw("index 9 " + std::to_string(CodeOf([&] { cursor.SetIndexName("Missing"); })));
  return t.Lines();
}

// `rows` appends with a note, each record's values released after its post (ReleaseRecordBlobs), by
// cursor and by table numbering in turn. Every fifth note is opened twice and so released twice; every
// seventh row repeats the name "A", which the unique name index refuses. Then every stored note opened
// and released again, and every tenth record posted unchanged with its note open for a look. After each step
// the codes, the values this cursor holds and, from `held`, the values open for it where they live (a remote
// cursor's: on the server; a local cursor's: itself).
inline std::vector<std::string> AppendsReleasingNotes(TDataCursor& cursor, int rows,
                                                      const std::function<int32_t()>& held) {
  TTranscript t(cursor);
  uint8_t* record = t.Record();
  const auto counts = [&] {
    return " open " + std::to_string(cursor.OpenBlobCount()) + "/" + std::to_string(held());
  };
  for (int i = 0; i < rows; ++i) {
    const bool tableNumbering = i % 2 == 1;
    const int opens = i % 5 == 0 ? 2 : 1;
    cursor.InitRecord(record);
    const std::string name = i % 7 == 3 ? "A" : "R" + std::to_string(i);
    const int32_t amount = 1000 + i;
    cursor.PutField(kNameField, record, false, false, name.c_str());
    cursor.PutField(kAmountField, record, false, false, &amount);
    const std::string note = "note " + std::to_string(i);
    uint16_t open = 0;
    for (int n = 0; n < opens && open == 0; ++n) {
      open = CodeOf(
          [&] { cursor.OpenBlob(kNoteField, record, false, false, tableNumbering, kBlobOpenReadWrite); });
    }
    const uint16_t put = CodeOf([&] {
      cursor.PutBlob(kNoteField, record, tableNumbering, static_cast<int32_t>(note.size()), note.data(), 0);
    });
    const uint16_t append = CodeOf([&] { cursor.AppendRecord(record, false, true); });
    if (append != 0) CodeOf([&] { cursor.CancelRecord(); });
    std::string line = "row " + std::to_string(i) + " " + std::to_string(open) + "/" + std::to_string(put) +
                       "/" + std::to_string(append);
    for (int n = 0; n < opens; ++n) {
      const uint16_t release = CodeOf([&] { cursor.ReleaseRecordBlobs(record, tableNumbering); });
      line += " release " + std::to_string(release) + counts();
    }
    t.Raw(line);
  }
  cursor.SetToBegin();
  int stored = 0;
  while (cursor.GetNextRecord(record) == 0) {
    const int32_t size = cursor.OpenBlob(kNoteField, record, false, false, false, kBlobOpenReadOnly);
    std::string text(static_cast<size_t>(size), '\0');
    cursor.GetBlob(kNoteField, record, false, size, 0, text.data());
    const uint16_t release = CodeOf([&] { cursor.ReleaseRecordBlobs(record, false); });
    t.Raw(NameOf(cursor, record) + " '" + text + "' release " + std::to_string(release) + counts());
    if (stored % 10 == 0) {
      // A value opened only for a look goes with the post of the record that holds it.
      const uint16_t lock = CodeOf([&] { cursor.GetCurRecord(record, true); });
      const uint16_t look =
          CodeOf([&] { cursor.OpenBlob(kNoteField, record, false, true, false, kBlobOpenReadOnly); });
      const uint16_t modify = CodeOf([&] { cursor.ModifyRecord(record, true, false); });
      t.Raw("modify " + std::to_string(lock) + "/" + std::to_string(look) + "/" + std::to_string(modify) +
            counts());
    }
    ++stored;
  }
  t.Note("stored " + std::to_string(stored), 0);
  return t.Lines();
}

}  // namespace vaskor::test
