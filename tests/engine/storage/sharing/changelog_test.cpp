// Tests of the process's change log of a table: the chain of steps it keeps, and what the table objects
// of other sessions drop by it. A reader must see every change another session of the process made
// (appends that split index pages, deletions, changed rows) while keeping the units nobody wrote; a
// change by another process, forked before the parent opens any file, leaves it dropping everything.
#include "engine/storage/sharing/changelog.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/bytes.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/fieldsize.h"
#include "tests/support/child_process.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::TChildProcess;

// ---- The chain

TChangeMark Mark(int32_t counter) {
  // The stamp follows from the counter, so Mark(3) carries stamp 1003 and two marks of one counter
  // are equal until a test shifts the stamp itself.
  return TChangeMark{counter, 1000u + static_cast<uint64_t>(counter)};
}

// The lists stand in the order data, index, blob, so units[0] is the data list that the table of
// cases compares.
TTableUnits Units(std::vector<int32_t> data, std::vector<int32_t> index = {}, std::vector<int32_t> blob = {}) {
  return TTableUnits{std::move(data), std::move(index), std::move(blob)};
}

// Adds one change that took the stored header from one mark to another. A chain holds together
// where one step's `to` is the next step's `from`.
void Step(TTableChangeLog& log, int32_t from, int32_t to, TTableUnits units) {
  log.Record(Mark(from), Mark(to), units);
}

// Ties Start and Stop to a scope, so a test can have two running engines side by side and both are
// stopped even when an assertion leaves the test early.
class TTestEngine {
 public:
  TTestEngine() { engine_.Start("vaskor.lck", TServerSettings{}); }
  ~TTestEngine() { engine_.Stop(); }
  TDataEngine& Engine() { return engine_; }

 private:
  TDataEngine engine_;
};

// Each case fills a fresh log through Steps, then asks Collect for the way from the reader's mark
// to the stored header. The false cases matter most: a log that wrongly led would let a reader
// keep outdated units.
TEST(TableChangeLog, LeadsOnlyAlongAnUnbrokenChainToTheStoredHeader) {
  struct TCase {
    const char* Name;
    std::function<void(TTableChangeLog&)> Steps;
    int32_t From;
    int32_t To;
    uint64_t ToStampShift;  // another writer's header with the same counter
    bool Leads;
    std::vector<int32_t> Data;  // what it collects when it leads
  };
  const TCase cases[] = {
      {"one step", [](TTableChangeLog& log) { Step(log, 1, 3, Units({7}, {2})); }, 1, 3, 0, true,
       {7}},
      {"two steps",
       [](TTableChangeLog& log) {
         // The way from 1 to 5 goes over 3, so the units of both steps come back, in the order
         // they were recorded.
         Step(log, 1, 3, Units({7}));
         Step(log, 3, 5, Units({8}));
       },
       1, 5, 0, true, {7, 8}},
      {"from the middle",
       [](TTableChangeLog& log) {
         // A reader at 3 has seen the first step already, so unit 7 must not be reported to it
         // again.
         Step(log, 1, 3, Units({7}));
         Step(log, 3, 5, Units({8}));
       },
       3, 5, 0, true, {8}},
      {"not up to the stored header", [](TTableChangeLog& log) { Step(log, 1, 3, Units({7})); }, 1,
       5, 0, false, {}},
      {"a reader no step starts at", [](TTableChangeLog& log) { Step(log, 3, 5, Units({7})); }, 1,
       5, 0, false, {}},
      {"same counter, another stamp",
       [](TTableChangeLog& log) { Step(log, 1, 3, Units({7})); }, 1, 3, 1, false, {}},
      {"broken",
       [](TTableChangeLog& log) {
         Step(log, 1, 3, Units({7}));
         log.Break();
       },
       1, 3, 0, false, {}},
      {"a step that does not go on from the last one replaces the chain",
       [](TTableChangeLog& log) {
         // The last step ended at 3 and the next starts at 4, so what happened between is unknown.
         // Only the new step may stay, and the way from 1 to 3 is gone.
         Step(log, 1, 3, Units({7}));
         Step(log, 4, 6, Units({8}));
       },
       1, 3, 0, false, {}},
      {"a step back to a kept start begins anew",
       [](TTableChangeLog& log) {
         // Mark 1 would be both the start of the first step and the end of the second. The chain
         // begins anew, so a start stands for one place in it.
         Step(log, 1, 3, Units({7}));
         Step(log, 3, 1, Units({8}));
       },
       1, 3, 0, false, {}},
      {"a step larger than the whole allowance empties it",
       [](TTableChangeLog& log) {
         Step(log, 1, 3, Units({7}));
         // One unit over kMaxUnits cannot fit even into an empty log. The step before it goes too,
         // since a chain missing its newest step no longer ends at the stored header.
         Step(log, 3, 5, Units(std::vector<int32_t>(TTableChangeLog::kMaxUnits + 1, 9)));
       },
       1, 3, 0, false, {}},
      {"the oldest steps go when more are kept",
       [](TTableChangeLog& log) {
         // The loop records kMaxSteps + 1 steps, step i leading from 2i + 1 to 2i + 3. The last
         // one ends at 2 * kMaxSteps + 3, the case's To, and the one pushed out is the first,
         // which started at 1.
         for (int32_t i = 0; i <= static_cast<int32_t>(TTableChangeLog::kMaxSteps); ++i) {
           Step(log, 2 * i + 1, 2 * i + 3, Units({i}));
         }
       },
       1, 2 * static_cast<int32_t>(TTableChangeLog::kMaxSteps) + 3, 0, false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTableChangeLog log;
    c.Steps(log);
    TTableUnits units;
    TChangeMark to = Mark(c.To);
    // Only the stamp moves, the counter stays: counter 3 with stamp 1004 is not the header that
    // the recorded step ended at.
    to.Stamp += c.ToStampShift;
    EXPECT_EQ(log.Collect(Mark(c.From), to, units), c.Leads);
    if (c.Leads) {
      EXPECT_EQ(units[0], c.Data);
    }
  }
}

// No file is made under these paths; they serve purely as keys, together with the engine.
TEST(TableChangeLog, IsOnePerFileAndEngineAndGoesWithItsLastHolder) {
  TTestEngine first;
  TTestEngine second;
  std::shared_ptr<TTableChangeLog> a = TTableChangeLog::For(first.Engine(), "/data/items.dat");
  EXPECT_EQ(TTableChangeLog::For(first.Engine(), "/data/items.dat"), a);
  EXPECT_NE(TTableChangeLog::For(first.Engine(), "/data/other.dat"), a);
  EXPECT_NE(TTableChangeLog::For(second.Engine(), "/data/items.dat"), a);
  // One recorded step makes the difference visible: a log that outlived its holders would answer 1
  // below.
  Step(*a, 1, 3, Units({7}));
  // The pointers returned inside the expectations above were temporaries, so `a` is the last
  // holder here.
  a.reset();
  EXPECT_EQ(TTableChangeLog::For(first.Engine(), "/data/items.dat")->StepCount(), 0u);
}

// ---- Table objects of two sessions, and another process

constexpr int32_t kRows = 400;

// The physical size is worked out last because it depends on the type and size set before. Only
// the string field passes a size; the integers leave it 0.
TFieldDescriptor ItemField(uint16_t number, const char* name, TFieldDataType type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.Size = size;
  CalcPhysicalFieldSize(field);
  return field;
}

// A session of its own with its database on the folder and a shared cursor on "items".
class TUser {
 public:
  TUser(TDataEngine& engine, const std::string& folder) : session_(engine.CreateSession()) {
    session_->SetLockRetryCount(50);
    session_->SetLockWaitTime(1);
    // Every read bracket looks for other users' changes, not only a cache miss.
    session_->SetStrictChangeDetection(true);
    db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Items", folder, false, false, false));
    cursor_ = TDataCursor::Create(*db_);
    cursor_->SetTableName("items");
    cursor_->OpenCursor();
    // The buffers can be sized only now, after the cursor has opened the table whose record size
    // it reports.
    row_.resize(cursor_->RecordSize());
    found_.resize(cursor_->RecordSize());
  }
  // Frees the cursor only. The session and its database came from the engine and are left to it,
  // so a user must go before its engine stops.
  ~TUser() {
    cursor_->CloseCursor();
    cursor_->Destroy();
  }
  void Append(int32_t id, int32_t amount) {
    Put(id, amount);
    cursor_->AppendRecord(row_.data(), false, true);
  }
  // The amount of the row with the id, or -1 when there is none.
  int32_t Amount(int32_t id) {
    // The amount 0 is filler: the row is looked up by its id, and what is found lands in found_,
    // not in row_.
    Put(id, 0);
    if (!cursor_->Find(false, row_.data(), 1, 0, false, found_.data())) return -1;
    bool blank = false;
    uint8_t bytes[4] = {};
    cursor_->GetField(3, found_.data(), blank, bytes);
    return GetInt32LE(bytes);
  }
  void Delete(int32_t id) {
    Put(id, 0);
    // A failed ASSERT in a helper marks the test as failed and leaves the helper, not the test, so
    // the caller goes on.
    ASSERT_TRUE(cursor_->Find(false, row_.data(), 1, 0, false, found_.data()));
    cursor_->DeleteRecord(found_.data(), false);
  }
  void Change(int32_t id, int32_t amount) {
    Put(id, 0);
    ASSERT_TRUE(cursor_->Find(false, row_.data(), 1, 0, false, found_.data()));
    // Put left a made-up name and amount 0 in row_. Reading the current record over them makes
    // sure that the write below changes the amount alone.
    ASSERT_EQ(cursor_->GetCurRecord(row_.data(), false), 0);
    uint8_t bytes[4];
    PutInt32LE(bytes, amount);
    cursor_->PutField(3, row_.data(), false, false, bytes);
    cursor_->ModifyRecord(row_.data(), true, false);
  }
  TDataTable& Table() { return *cursor_->Table(); }
  int32_t Count() { return cursor_->GetRecordCount(); }

 private:
  void Put(int32_t id, int32_t amount) {
    // The buffer is used for one row after another, so it is reset before any field is set.
    cursor_->InitRecord(row_.data());
    uint8_t bytes[4];
    PutInt32LE(bytes, id);
    cursor_->PutField(1, row_.data(), false, false, bytes);
    const std::string name = "item" + std::to_string(id);
    cursor_->PutField(2, row_.data(), false, false, name.c_str());
    PutInt32LE(bytes, amount);
    cursor_->PutField(3, row_.data(), false, false, bytes);
  }

  TDataSession* session_;
  TDataDirectory* db_ = nullptr;
  TDataCursor* cursor_ = nullptr;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> found_;
};

// One engine with the folder's table "items" (id primary key, name, amount) in index pages of 1 KB,
// so that a few hundred appends split leaf and inner pages.
class TItemsEngine {
 public:
  explicit TItemsEngine(const std::string& folder) : folder_(folder) {
    test::UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
  }
  ~TItemsEngine() {
    // The users close their cursors through the engine's sessions, so they must go before Stop.
    // Leaving it to the member destructors would be too late, as those run after this body.
    users_.clear();
    engine_.Stop();
  }
  // Makes rows 1 to `rows` in ascending order with the amount equal to the id and the name unset,
  // so record n holds id n. Everything is closed again before it returns, and later users open the
  // table shared.
  void CreateItems(int32_t rows) {
    TDataSession* session = engine_.CreateSession();
    auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder_, false, false, false));
    std::vector<TFieldDescriptor> fields = {ItemField(1, "id", fdInteger), ItemField(2, "name", fdString, 20),
                                            ItemField(3, "amount", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[0].FieldCount = 1;
    indexes[0].Unique = 1;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TDataCursor* cursor = TDataCursor::Create(*db);
    cursor->SetTableName("items");
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "items", 1024, 512, 0, nullptr, {}, {}, false, fields, 0, indexes,
                        true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t id = 1; id <= rows; ++id) {
      cursor->InitRecord(record.data());
      uint8_t bytes[4];
      PutInt32LE(bytes, id);
      cursor->PutField(1, record.data(), false, false, bytes);
      PutInt32LE(bytes, id);
      cursor->PutField(3, record.data(), false, false, bytes);
      cursor->AppendRecord(record.data(), false, true);
    }
    cursor->CloseCursor();
    cursor->Destroy();
    session->CloseDatabase(db);
    engine_.FreeSession(session);
  }
  TUser& NewUser() {
    // Each user is held by a pointer of its own, so the references given out stay valid when the
    // vector grows.
    users_.push_back(std::make_unique<TUser>(engine_, folder_));
    return *users_.back();
  }

 private:
  std::string folder_;
  TDataEngine engine_;
  std::vector<std::unique_ptr<TUser>> users_;
};

class ChangeLogTablesTest : public ::testing::Test {
 protected:
  // The engine is a temporary that is stopped at the end of the statement. No engine of the parent
  // is left running when a test forks its child.
  void SetUp() override { TItemsEngine(dir_.Path()).CreateItems(kRows); }
  test::TempDir dir_;
};

// Whether the reader still caches the record of row `id` (ids were appended in order: row n is record n).
bool Cached(TDataTable& table, int32_t id) {
  // Takes the id for a record number, which holds for the rows appended in order but not for a row
  // that took over a deleted one's slot, such as id 3 * kRows below.
  return table.DataFile().FindCached(id) != nullptr;
}

TEST_F(ChangeLogTablesTest, AnotherSessionsChangesReachTheReaderWhoKeepsWhatNobodyWrote) {
  TItemsEngine process(dir_.Path());
  TUser& writer = process.NewUser();
  TUser& reader = process.NewUser();
  // This also brings every record into the reader's cache, which the checks of Cached rest on.
  for (int32_t id = 1; id <= kRows; ++id) ASSERT_EQ(reader.Amount(id), id);
  const int32_t pagesBefore = reader.Table().IndexFile().GetUnitCount();

  struct TStep {
    const char* Name;
    std::function<void()> Change;
    std::vector<std::pair<int32_t, int32_t>> Expected;  // id, amount (-1: gone)
  };
  // The steps build on each other and must stay in this order: the last append finds a free slot
  // only because the deletions came before it.
  const TStep steps[] = {
      {"one append", [&] { writer.Append(kRows + 1, 5); }, {{kRows + 1, 5}, {1, 1}}},
      {"appends that split index pages",
       [&] {
         for (int32_t id = kRows + 2; id <= 2 * kRows; ++id) writer.Append(id, id);
       },
       {{kRows + 2, kRows + 2}, {2 * kRows, 2 * kRows}, {kRows / 2, kRows / 2}}},
      {"deleted rows",
       [&] {
         writer.Delete(7);
         writer.Delete(kRows + 3);
       },
       {{7, -1}, {kRows + 3, -1}, {8, 8}}},
      {"a changed row", [&] { writer.Change(9, 900); }, {{9, 900}, {10, 10}}},
      {"a deleted row's slot taken again", [&] { writer.Append(3 * kRows, 33); }, {{3 * kRows, 33}, {7, -1}}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    // Checked before the change as well, so that the check after it shows the record survived.
    ASSERT_TRUE(Cached(reader.Table(), kRows - 1));
    step.Change();
    // Reading is what makes the reader notice the change and drop units, so the cache is looked at
    // only after these reads.
    for (const auto& [id, amount] : step.Expected) EXPECT_EQ(reader.Amount(id), amount) << "id " << id;
    // Row kRows - 1 was neither written nor read again since: it stayed in the reader's cache.
    EXPECT_TRUE(Cached(reader.Table(), kRows - 1));
  }
  EXPECT_GT(reader.Table().IndexFile().GetUnitCount(), pagesBefore);
  // With kRows at 400, ids 7 and 403 are gone, 401 holds 5, 9 holds 900 and the other rows up to
  // 800 hold their own id. Id 1200 lies outside the loop.
  for (int32_t id = 1; id <= 2 * kRows; ++id) {
    const int32_t expected = id == 7 || id == kRows + 3 ? -1 : (id == kRows + 1 ? 5 : (id == 9 ? 900 : id));
    ASSERT_EQ(reader.Amount(id), expected) << "id " << id;
  }
  EXPECT_EQ(reader.Count(), writer.Count());
}

TEST_F(ChangeLogTablesTest, AChangeOfAnotherProcessDropsEverything) {
  struct TCase {
    const char* Name;
    int32_t ParentAdds;  // 0: the parent's sessions write nothing before the child
    int32_t ChildAdds;
    int32_t ChildDeletes;
  };
  // Both cases run on the same table, so their ids must not meet: the first adds 801 and deletes
  // 11, the second adds 802 and 803 and deletes 12.
  const TCase cases[] = {{"alone", 0, 2 * kRows + 1, 11}, {"after a change of the process", 2 * kRows + 2, 2 * kRows + 3, 12}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TChildProcess child([&](TChildProcess& self) {
      TItemsEngine other(dir_.Path());
      // The child opens the table before it waits, so both processes have it open when the change
      // is made. Exit codes 10 and 11 tell a missing signal from a failed answer.
      TUser& user = other.NewUser();
      if (!self.Await('w')) return 10;
      user.Append(c.ChildAdds, 77);
      user.Delete(c.ChildDeletes);
      return self.Tell('d') ? 0 : 11;
    });
    ASSERT_TRUE(child.Started());
    TItemsEngine process(dir_.Path());
    TUser& writer = process.NewUser();
    TUser& reader = process.NewUser();
    for (int32_t id = 20; id <= 50; ++id) ASSERT_EQ(reader.Amount(id), id);
    // The reader does not read between this append and the child's change. The process's log then
    // holds a step, but the chain does not reach the header the child wrote.
    if (c.ParentAdds != 0) writer.Append(c.ParentAdds, 66);
    ASSERT_TRUE(child.Tell('w'));
    ASSERT_TRUE(child.Await('d'));
    EXPECT_EQ(child.Finish(), 0);

    // This read makes the reader notice the child's change. The look at the cache must come after
    // it and before Amount(30) further down, which loads that record again.
    EXPECT_EQ(reader.Amount(c.ChildAdds), 77);
    EXPECT_FALSE(Cached(reader.Table(), 30)) << "a change of another process leaves nothing cached";
    EXPECT_EQ(reader.Amount(c.ChildDeletes), -1);
    if (c.ParentAdds != 0) {
      EXPECT_EQ(reader.Amount(c.ParentAdds), 66);
    }
    EXPECT_EQ(reader.Amount(30), 30);
    EXPECT_EQ(reader.Count(), writer.Count());
  }
}

}  // namespace
}  // namespace vaskor
