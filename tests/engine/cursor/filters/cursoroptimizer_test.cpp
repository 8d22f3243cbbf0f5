// The filter optimizer: how levels combine, which index a field gets, range counts against the records
// they stand for, and the estimates that demote an index scan and reorder an AND chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/exprevalcompiled.h"
#include "engine/runtime/exptree.h"
#include "engine/storage/files/physicalfile.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/filters/filterfixture.h"

namespace vaskor::test {
namespace {

TEST(FilterLevels, AndAndOrCombineLevels) {
  struct Case {
    uint8_t A, B, And, Or;
  };
  const Case cases[] = {{2, 2, 2, 2}, {0, 0, 0, 0}, {2, 0, 1, 0}, {0, 1, 1, 0}, {1, 2, 1, 1}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.A) + " " + std::to_string(c.B));
    EXPECT_EQ(TDataCursor::AndOptimizeLevel(c.A, c.B), c.And);
    EXPECT_EQ(TDataCursor::OrOptimizeLevel(c.A, c.B), c.Or);
  }
}

// A filter evaluated record by record over a table larger than its full record cache reads the records
// the cache lacks past it: the verdicts are those of the records as a fetch gives them (a deleted slot
// fails, a record changed in the cache is judged as the cache holds it), on a range and on the whole
// table, shared and exclusive, and the walk leaves most of what the cache held in place instead of
// evicting a record for each one it reads.
TEST_F(FilterTest, AWalkOverRecordsAFullCacheLacksJudgesThemPastIt) {
  constexpr int32_t kRows = 1500;
  constexpr int32_t kCached = 64;
  constexpr int32_t kChanged = 703;  // Extra 703 * 3 % 11 = 8, which passes; changed to 0, which fails
  engine_.SetMaxTableDataBufferSize(1 << 20);
  engine_.SetMaxTableDataBufferCount(kCached);
  MakeStock(0, kRows);
  // The stock rows: Extra (no index) is ID * 3 % 11, and every fifth ID is deleted.
  const auto passes = [&](int32_t id, int32_t low) {
    if (id % 5 == 0) return false;
    return (id == kChanged ? 0 : id * 3 % 11) >= low;
  };
  struct Case {
    std::string Name;
    bool Exclusive;
    bool Ranged;
  };
  const std::vector<Case> cases = {
      {"shared, whole table", false, false},
      {"exclusive, whole table", true, false},
      {"shared, a range", false, true},
      {"exclusive, a range", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CursorHolder cursor(OpenCursor("stock", c.Exclusive));
    TDataTable& table = *cursor->Table();
    TDataFile& data = table.DataFile();
    data.DiscardAll();
    TRecord* changed = nullptr;
    while (!table.GetRecord(cursor.get(), kChanged, false, kDirectionNone, changed)) {
    }
    PutInt32LE(changed->Data() + cursor->GetFieldDefByName("Extra")->RecordOffset + 1, 0);
    changed->SetDirty(true);
    table.ReleaseRecord(changed);
    std::vector<int32_t> held;
    for (int32_t number = kRows - kCached + 2; number <= kRows; ++number) {
      TRecord* record = nullptr;
      while (!table.GetRecord(cursor.get(), number, false, kDirectionNone, record)) {
      }
      table.ReleaseRecord(record);
      held.push_back(number);
    }
    ASSERT_GE(data.CachedCount(), kCached);

    int32_t first = 1;
    int32_t last = kRows;
    if (c.Ranged) {
      first = 300;
      last = 1200;
      std::vector<uint8_t> low = NewRecord(*cursor);
      std::vector<uint8_t> high = NewRecord(*cursor);
      PutInt(*cursor, low, "ID", first);
      PutInt(*cursor, high, "ID", last);
      cursor->SetRange(false, low.data(), 1, high.data(), 1);
    }
    TFilter* filter =
        cursor->AddFilter(nullptr, "Extra >= 5", nullptr, false, nullptr, false, false, false, false);
    cursor->ActivateFilter(filter);
    const auto kept = std::count_if(held.begin(), held.end(),
                                    [&](int32_t number) { return data.FindCached(number) != nullptr; });
    // The held records lie past the range, or are the whole table's last ones, which the walk finds
    // cached when it gets there: a walk that placed what it read, or whole runs of it now and then,
    // would push them out first.
    EXPECT_GE(kept, kCached * 3 / 4) << "the walk evicted what the cache held";
    EXPECT_LE(data.CachedCount(), kCached + 1);

    std::set<int32_t> expected;
    for (int32_t id = first; id <= last; ++id) {
      if (passes(id, 5)) expected.insert(id);
    }
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(Sorted(Ids(*cursor)), expected);
    EXPECT_EQ(expected.count(kChanged + 14), 1u) << "a neighbour of the changed record passes";
    cursor->DropFilter(filter);
    if (c.Ranged) cursor->ResetRange();
    table.DataFile().DiscardAll();
  }
}

TEST_F(FilterTest, AFieldGetsTheIndexOfItsCaseOption) {
  MakeStock(0, 10);
  CursorHolder cursor(OpenCursor("stock"));
  const uint8_t before = cursor->ActiveIndex();
  const int32_t name = cursor->GetFieldDefByName("Name")->FieldNumber;
  const int32_t qty = cursor->GetFieldDefByName("Qty")->FieldNumber;
  const int32_t extra = cursor->GetFieldDefByName("Extra")->FieldNumber;
  ASSERT_TRUE(cursor->ChooseIndexForField(name, false));
  EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByName");
  ASSERT_TRUE(cursor->ChooseIndexForField(name, true));
  EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByNameCI");
  ASSERT_TRUE(cursor->ChooseIndexForField(qty, true)) << "the case option does not matter off strings";
  EXPECT_EQ(cursor->ActiveIndexDesc().Name, "ByQty");
  EXPECT_FALSE(cursor->ChooseIndexForField(extra, false));
  cursor->SetActiveIndex(before);
}

TEST_F(FilterTest, EstimatesCountTheKeysOfTheRange) {
  MakeStock(0, 70);
  CursorHolder cursor(OpenCursor("stock"));
  struct Case {
    const char* Text;
    const char* Count;  // the same condition, counted by a filter
  };
  const Case cases[] = {{"Qty = 3", "Qty = 3"},   {"Qty > 4", "Qty > 4"},       {"Qty <= 2", "Qty <= 2"},
                        {"Qty <> 3", "Qty <> 3"}, {"Name < 'c'", "Name < 'c'"}, {"Qty = NULL", "Qty = NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TFilter* filter = cursor->AddFilter(nullptr, c.Text, nullptr, true, nullptr, false, true, false, false);
    cursor->ActivateFilter(filter);
    EXPECT_EQ(filter->Expression()->EstimatedCount, cursor->GetRecordCount());
    cursor->DropFilter(filter);
  }
}

// Over an index of many leaves and levels a range mostly begins and ends on one leaf, sometimes spans
// several, and lies at either end of the index: every count is still the filter's.
TEST_F(FilterTest, EstimatesCountTheKeysOfRangesOverManyLeaves) {
  MakeStock(0, 3000);
  CursorHolder cursor(OpenCursor("stock"));
  std::vector<std::string> texts = {"ID = 1",        "ID < 2",         "ID > 2999",       "ID >= 1500",
                                    "ID <= 1499",    "ID <> 1501",     "ID > 4000",       "ID < 0",
                                    "Name = 'bean'", "Name > 'berry'", "Name <= 'apple'", "Name < 'c'",
                                    "Name = NULL",   "Qty = NULL",     "Name <> 'date'"};
  for (int32_t qty = -1; qty <= 7; ++qty) {
    for (const char* op : {" = ", " < ", " > ", " <= ", " >= ", " <> "})
      texts.push_back("Qty" + std::string(op) + std::to_string(qty));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TFilter* filter = cursor->AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
    cursor->ActivateFilter(filter);
    EXPECT_EQ(filter->Expression()->EstimatedCount, cursor->GetRecordCount());
    cursor->DropFilter(filter);
  }
}

// Whether two trees of one shape carry the same plan in every node.
void ExpectSamePlan(const TExpToken* got, const TExpToken* want) {
  std::vector<std::pair<const TExpToken*, const TExpToken*>> pending{{got, want}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr) continue;
    SCOPED_TRACE(b->Text);
    EXPECT_EQ(a->OptimizeLevel, b->OptimizeLevel);
    EXPECT_EQ(a->EstimatedCount, b->EstimatedCount);
    EXPECT_EQ(a->EstimatedCost, b->EstimatedCost);
    EXPECT_EQ(a->Depth, b->Depth);
    ASSERT_EQ(a->Args.size(), b->Args.size());
    pending.emplace_back(a->Left, b->Left);
    pending.emplace_back(a->Right, b->Right);
    for (size_t i = 0; i < a->Args.size(); ++i) pending.emplace_back(a->Args[i], b->Args[i]);
  }
}

// A text added again reuses what its last add kept: the plan must still be the one a cursor that kept
// nothing makes of the table as it is now, with and without estimates, after records were added,
// changed and deleted in between.
TEST_F(FilterTest, AKeptFilterTextIsPlannedForTheTableAsItIsNow) {
  MakeStock(0, 70);
  CursorHolder cursor(OpenCursor("stock"));
  const char* const texts[] = {"Qty = 3",
                               "Qty > 4",
                               "Name < 'c'",
                               "Extra = 2",
                               "Qty = 3 AND ID > 10",
                               "ID = 17 AND Qty >= 0",
                               "NOT (Qty = 1) OR Name = 'date'"};
  const auto check = [&](const char* text, bool withEstimates) {
    SCOPED_TRACE(std::string(text) + (withEstimates ? " with estimates" : " without"));
    TFilter* filter =
        cursor->AddFilter(nullptr, text, nullptr, true, nullptr, false, withEstimates, false, false);
    CursorHolder fresh(OpenCursor("stock"));
    TFilter* reference =
        fresh->AddFilter(nullptr, text, nullptr, true, nullptr, false, withEstimates, false, false);
    EXPECT_EQ(filter->OptimizationLevel(), reference->OptimizationLevel());
    EXPECT_EQ(filter->Reordered(), reference->Reordered());
    ExpectSamePlan(filter->Expression(), reference->Expression());
    cursor->ActivateFilter(filter);
    fresh->ActivateFilter(reference);
    EXPECT_EQ(Sorted(Ids(*cursor)), Sorted(Ids(*fresh)));
    cursor->DropFilter(filter);
    fresh->DropFilter(reference);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* text : texts) {
      check(text, true);
      check(text, true);
      check(text, false);
      check(text, true);
    }
    if (round == 0) {
      for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> record = NewRecord(*cursor);
        PutText(*cursor, record, "Name", "cherry");
        PutInt(*cursor, record, "Qty", 3);
        PutInt(*cursor, record, "Extra", 2);
        cursor->AppendRecord(record.data(), true, true);
      }
    } else if (round == 1) {
      for (int32_t id = 2; id <= 60; id += 3) {
        if (id % 5 != 0) DeleteById(*cursor, id);  // every fifth is gone already
      }
    } else if (round == 2) {
      std::vector<uint8_t> record(cursor->RecordSize());
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == 0) {
        if (GetInt(*cursor, record, "Qty") != 3) continue;
        ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
        PutInt(*cursor, record, "Qty", 5);
        cursor->ModifyRecord(record.data(), true, true);
      }
    }
  }
}

// Nothing lies above a field's largest value or below its smallest: the range stepped past it is empty,
// while the halves of <> keep the NULL values. Each count, taken in physical order right after the switch
// (where no walk has corrected it yet), is what evaluation passes.
TEST_F(FilterTest, ComparisonsPastAFieldsLastValueFindNothing) {
  const char* const texts[] = {"I > 2147483647",
                               "I < -2147483648",
                               "W > 32767",
                               "W < -32768",
                               "U > 65535",
                               "U < 0",
                               "L > 9223372036854775807",
                               "L < -9223372036854775807",
                               "I <> 2147483647",
                               "I <> -2147483648",
                               "U <> 0",
                               "U <> 65535",
                               "NOT (U > 65535)",
                               "U > 65535 OR I = 5"};
  for (const MixedIndexes kind : {MixedIndexes::Ascending, MixedIndexes::Descending}) {
    const std::string name = kind == MixedIndexes::Ascending ? "upward" : "downward";
    MakeMixed(name, kind, 0, 10);
    CursorHolder cursor(OpenCursor(name));
    for (const char* text : texts) {
      SCOPED_TRACE(name + ": " + text);
      cursor->SetIndexNumber(0);
      TFilter* filter = cursor->AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
      cursor->ActivateFilter(filter);
      EXPECT_NE(filter->OptimizationLevel(), 0);
      TDataBitmap evaluated;
      evaluated.SetSize(cursor->GetLastRecordNumber());
      cursor->EvaluateFilterOnBitmap(evaluated, filter->Expression(), kFreshEvaluation, nullptr, nullptr);
      cursor->SetIndexNumber(kPhysicalOrder);
      EXPECT_EQ(Bits(filter->ResultBitmap()), Bits(evaluated));
      EXPECT_EQ(cursor->GetRecordCount(), evaluated.CountSet());
      EXPECT_EQ(Sorted(Ids(*cursor)), Bits(evaluated));
      cursor->DropFilter(filter);
    }
  }
}

TEST_F(FilterTest, AScanDearerThanReadingTheFewRecordsIsDemotedAndGoesSecond) {
  MakeStock(0, 200);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* filter =
      cursor->AddFilter(nullptr, "Qty >= 0 AND ID = 17", nullptr, true, nullptr, false, true, false, false);
  const TExpToken* root = filter->Expression();
  EXPECT_TRUE(filter->Reordered());
  EXPECT_EQ(root->Left->Left->ColumnName, "ID") << "the cheap condition first";
  EXPECT_EQ(root->Right->OptimizeLevel, 0) << "Qty >= 0 is tested on the few records instead";
  EXPECT_EQ(filter->OptimizationLevel(), 1);
  cursor->ActivateFilter(filter);
  std::vector<uint8_t> record(cursor->RecordSize());
  int32_t seen = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
    EXPECT_EQ(GetInt(*cursor, record, "ID"), 17);
    ++seen;
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(cursor->GetRecordCount(), 1);

  TFilter* plain =
      cursor->AddFilter(nullptr, "Qty >= 0 AND ID = 17", nullptr, true, nullptr, false, false, false, false);
  EXPECT_EQ(plain->OptimizationLevel(), 2) << "without estimates nothing is demoted";
}

TEST_F(FilterTest, TheReorderingBringsAnIndexedConditionBeforeAnUnindexedOne) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* filter = cursor->AddFilter(nullptr, "Extra = 4 AND (Qty > 2 AND Extra <> 1)", nullptr, true,
                                      nullptr, false, false, false, false);
  const TExpToken* root = filter->Expression();
  EXPECT_TRUE(filter->Reordered());
  ASSERT_NE(root->Left->Left, nullptr);
  EXPECT_EQ(root->Left->Left->ColumnName, "Qty");
  EXPECT_EQ(filter->OptimizationLevel(), 1);
}

// What a callback filter saw of the walk: per call, the record, how often the walk had let the read lock
// go so far, and whether the lock was held while it was asked.
struct TWalkLog {
  TDataCursor* Cursor = nullptr;
  std::vector<int32_t> Records;
  std::vector<int64_t> Pauses;
  bool Unlocked = false;

  static bool Note(void* data, uint16_t, const uint8_t*, int32_t number) {
    auto* log = static_cast<TWalkLog*>(data);
    log->Records.push_back(number);
    log->Pauses.push_back(log->Cursor->ReadLockPauses());
    const TDataTableLocks* slot = log->Cursor->Table()->LockSlot();
    if (slot == nullptr || slot->ReadLockOffset() == 0) log->Unlocked = true;
    return number % 3 == 0;
  }
};

TEST_F(FilterTest, RecordWalksLetTheReadLockGoAfterEveryStretch) {
  MakeStock(0, 1000, 0);
  struct Case {
    uint16_t MaxReadLockCount;
    int32_t Walked;  // set bits, the first `Walked` records
    int32_t Stretch;
  };
  const Case cases[] = {{100, 1000, 10}, {300, 1000, 3}, {1, 1000, 1000}, {100, 50, 1}, {7, 100, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.MaxReadLockCount) + " over " + std::to_string(c.Walked));
    engine_.SetTableMaxReadLockCount(c.MaxReadLockCount);
    CursorHolder cursor(OpenCursor("stock"));
    TWalkLog log{cursor.get(), {}, {}, false};
    TDataBitmap bitmap;
    bitmap.SetSize(1000);
    for (int32_t n = 1; n <= c.Walked; ++n) bitmap.SetBit(n);
    cursor->BeginReadLocked();
    const int64_t before = cursor->ReadLockPauses();
    cursor->EvaluateFilterOnBitmap(bitmap, nullptr, kCandidates, &log, TWalkLog::Note);
    ASSERT_EQ(log.Records.size(), static_cast<size_t>(c.Walked));
    for (size_t i = 0; i < log.Records.size(); ++i) {
      ASSERT_EQ(log.Pauses[i] - before, static_cast<int64_t>(i) / c.Stretch) << "record " << log.Records[i];
    }
    EXPECT_FALSE(log.Unlocked) << "every record is read under the read lock";
    EXPECT_EQ(cursor->ReadLockPauses() - before, (c.Walked - 1) / c.Stretch) << "none after the last";
    EXPECT_EQ(static_cast<int32_t>(Bits(bitmap).size()), c.Walked / 3);
    cursor->EndRead();
  }
}

// A server's read byte lingers in the system after its last reader: a pause lets a writer in only when a
// user of the process waits for a release. Without one the walk keeps its lock; a waiter gets a pause at
// the next stretch.
TEST_F(FilterTest, AServerWalkPausesItsReadLockOnlyForAWaiter) {
  MakeStock(0, 1000, 0);
  engine_.SetServerEngine(true);
  engine_.SetTableMaxReadLockCount(100);
  struct TWaiterLog {
    TWalkLog Walk;
    TPhysicalFile* File = nullptr;
    int32_t WaitFrom = 0;  // the record at which a waiter comes; 0: none
    std::thread Waiter;
    bool Woken = false;
    static bool Note(void* data, uint16_t field, const uint8_t* record, int32_t number) {
      auto* log = static_cast<TWaiterLog*>(data);
      if (number == log->WaitFrom) {
        const uint32_t seen = log->File->ReleaseCount();
        log->Waiter = std::thread([log, seen] {
          log->Woken = log->File->AwaitRelease(seen, TPhysicalFile::TClock::now() + std::chrono::seconds(20));
        });
        while (!log->File->ReleaseAwaited()) std::this_thread::yield();
      }
      return TWalkLog::Note(&log->Walk, field, record, number);
    }
  };
  for (const int32_t waitFrom : {0, 505}) {
    SCOPED_TRACE("waiter from record " + std::to_string(waitFrom));
    CursorHolder cursor(OpenCursor("stock"));
    TWaiterLog log;
    log.Walk.Cursor = cursor.get();
    log.File = dynamic_cast<TPhysicalFile*>(cursor->Table()->LockSlot()->Owner().File().File());
    ASSERT_NE(log.File, nullptr);
    log.WaitFrom = waitFrom;
    TDataBitmap bitmap;
    bitmap.SetSize(1000);
    for (int32_t n = 1; n <= 1000; ++n) bitmap.SetBit(n);
    cursor->BeginReadLocked();
    const int64_t before = cursor->ReadLockPauses();
    cursor->EvaluateFilterOnBitmap(bitmap, nullptr, kCandidates, &log, TWaiterLog::Note);
    cursor->EndRead();
    if (log.Waiter.joinable()) log.Waiter.join();
    EXPECT_FALSE(log.Walk.Unlocked) << "every record is read under the read lock";
    EXPECT_EQ(static_cast<int32_t>(Bits(bitmap).size()), 333);
    if (waitFrom == 0) {
      EXPECT_EQ(cursor->ReadLockPauses(), before);
      continue;
    }
    EXPECT_TRUE(log.Woken) << "the pause at record 511 woke the waiter";
    EXPECT_GE(cursor->ReadLockPauses() - before, 1);
    EXPECT_EQ(log.Walk.Pauses[509], before) << "no pause before the waiter came";
  }
  engine_.SetServerEngine(false);
}

// Under strict change detection an active callback filter is evaluated again whenever the read lock is
// taken through the cursor's bracket. Taking it back between stretches of the evaluation itself must not
// start another evaluation inside the running one.
TEST_F(FilterTest, TakingTheReadLockBackDoesNotEvaluateACallbackFilterAgainInsideItsWalk) {
  MakeStock(0, 1000, 0);
  session_->SetStrictChangeDetection(true);
  CursorHolder cursor(OpenCursor("stock"));
  TWalkLog log{cursor.get(), {}, {}, false};
  cursor->ActivateFilter(
      cursor->AddFilter(&log, {}, nullptr, false, TWalkLog::Note, true, true, false, false));
  // Whole walks, one after another in record order; then only the re-test of the record landed on.
  const size_t walks = log.Records.size() / 1000;
  ASSERT_GE(walks, 1u);
  for (size_t i = 0; i < walks * 1000; ++i) {
    ASSERT_EQ(log.Records[i], static_cast<int32_t>(i % 1000) + 1) << "call " << i;
  }
  EXPECT_EQ(log.Records.size() - walks * 1000, 1u);
  EXPECT_EQ(cursor->ReadLockPauses(), static_cast<int64_t>(walks) * 99);
  EXPECT_FALSE(log.Unlocked);
  EXPECT_EQ(cursor->GetRecordCount(), 333);
}

// A table of every field type the compiled comparisons read, with NULLs, NaN, values beyond a double's
// integers and accented text, and deleted records; no index but the primary one, so every condition on
// it is answered record by record.
class CompiledWalkTest : public FilterTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  static constexpr int32_t kRows = 120;

  void MakeKinds(uint32_t locale) {
    std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger, 0, fsAutoInc),
                                            Field(2, "S", fdString, 8),
                                            Field(3, "B", fdBoolean),
                                            Field(4, "SI", fdSmallInt),
                                            Field(5, "I", fdInteger),
                                            Field(6, "W", fdWord),
                                            Field(7, "L", fdLargeInt),
                                            Field(8, "F", fdFloat),
                                            Field(9, "D", fdDate),
                                            Field(10, "T", fdTime),
                                            Field(11, "TS", fdTimeStamp),
                                            Field(12, "Full", fdString, 4)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    CursorHolder creator(NewCursor("kinds", true));
    creator->CreateTable(locale, 1, 0, false, "", "Kinds", 4096, 512, 0, nullptr, {}, {}, false, fields, 0,
                         indexes, false);
    CursorHolder writer(OpenCursor("kinds"));
    static const char* const kTexts[] = {"a", "A", "ab", "b", "B", "abc", "e", "\xE9", "zz", "a b"};
    for (int32_t i = 1; i <= kRows; ++i) {
      std::vector<uint8_t> record = NewRecord(*writer);
      if (i % 6 != 0) PutText(*writer, record, "S", kTexts[i % 10]);
      if (i % 5 != 0) PutValue(*writer, record, "B", static_cast<int16_t>(i % 2));
      if (i % 7 != 0) PutValue(*writer, record, "SI", static_cast<int16_t>((i * 37) % 200 - 100));
      if (i % 8 != 0) PutInt(*writer, record, "I", (i * 7) % 23 - 11);
      if (i % 9 != 0) PutValue(*writer, record, "W", static_cast<uint16_t>((i * 1000) % 65536));
      // Around 2^53, where a double no longer holds every integer.
      const int64_t large = (int64_t{1} << 53) + (i % 4);
      if (i % 10 != 0) PutValue(*writer, record, "L", i % 3 == 0 ? -large : large);
      if (i % 11 != 0) {
        const double f = i == 13 ? std::numeric_limits<double>::quiet_NaN() : (i % 13) * 0.5 - 3;
        PutValue(*writer, record, "F", f);
      }
      const int32_t day = 737060 + i % 40;  // around 15 January 2019
      if (i % 12 != 0) PutValue(*writer, record, "D", day);
      if (i % 10 != 3) PutValue(*writer, record, "T", (i % 24) * 3600000);
      if (i % 13 != 0) PutValue(*writer, record, "TS", day * 86400000.0 + (i % 3) * 3600000.0);
      PutText(*writer, record, "Full", i % 2 == 0 ? "abc" : "b");
      writer->AppendRecord(record.data(), true, true);
    }
    for (int32_t id = 7; id <= kRows; id += 7) DeleteById(*writer, id);
  }

  template <typename T>
  static void PutValue(TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& name, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof value);
    cursor.PutField(Number(cursor, name), record.data(), false, false, bytes);
  }
};

struct CompiledCase {
  const char* Text;
  int32_t Direct;  // comparisons the compiled form reads straight from the records
};

const CompiledCase kCompiledCases[] = {
    {"I = 5", 1},
    {"I <> 5", 1},
    {"I > 0", 1},
    {"I < 0", 1},
    {"I >= -3", 1},
    {"I <= 3", 1},
    {"5 = I", 1},
    {"2 < I", 1},
    {"I = NULL", 1},
    {"I <> NULL", 1},
    {"I > NULL", 1},
    {"I < NULL", 1},
    {"I >= NULL", 1},
    {"I > 2.5", 1},
    {"I = 3.0", 1},
    {"SI > 10", 1},
    {"SI = 11", 1},
    {"SI <> NULL", 1},
    {"W >= 30000", 1},
    {"W < 5000", 1},
    {"L > 0", 1},
    {"L = 9007199254740993", 1},
    {"L >= 9007199254740992.0", 1},
    {"L < 1.5", 1},
    {"F > 0", 1},
    {"F = 0", 1},
    {"F <= -1.5", 1},
    {"F <> 2", 1},
    {"F = NULL", 1},
    {"F > I", 0},
    {"B = TRUE", 1},
    {"B <> TRUE", 1},
    {"B = FALSE", 1},
    {"B = NULL", 1},
    {"D > '2019-01-15'", 1},
    {"D = '2019-01-20'", 1},
    {"D <= NULL", 1},
    {"T > '10:00:00'", 1},
    {"T = '05:00:00'", 1},
    {"TS > '2019-01-15 12:00:00'", 1},
    {"TS >= '2019-01-20'", 1},
    {"TS < NULL", 1},
    {"S = 'a'", 1},
    {"S = 'A'", 1},
    {"S <> 'ab'", 1},
    {"S > 'a'", 1},
    {"S < 'b'", 1},
    {"S >= 'B'", 1},
    {"S <= 'ab'", 1},
    {"S > 'e'", 1},
    {"S = 'e'", 1},
    {"S = NULL", 1},
    {"S <> NULL", 1},
    {"S > ''", 1},
    {"'b' > S", 1},
    {"'b' > S AND I <> NULL", 2},
    {"2 < I OR 'ab' <= S", 2},
    {"NULL = F OR 1.5 >= F", 2},
    {"Full = 'abc'", 1},
    {"Full > 'abd'", 1},
    {"Full <= 'b'", 1},
    {"NOT (I = 5)", 1},
    {"I <> 0 AND S = 'a'", 2},
    {"I > 0 OR F < 0", 2},
    {"NOT (S = 'a' OR B = TRUE)", 2},
    {"(I > 0 AND W < 30000) OR (L < 0 AND NOT (D = '2019-01-20'))", 4},
    {"I > 0 AND S LIKE 'a%'", 1},
    {"UPPER(S) = 'A' OR I = 1", 1},
    {"S LIKE '%b%'", 0},
    {"S = 'a*'", 0},
};

// The walk of an unindexed filter passes exactly the records that the evaluator passes: the fast form
// against the general one, over every field type, NULLs, deleted records and two locales.
TEST_P(CompiledWalkTest, CompiledComparisonsPassWhatTheEvaluatorPasses) {
  const uint32_t locale = GetParam();
  if (locale != 0 && !engine_.IsValidLocale(locale)) GTEST_SKIP() << "no collation for locale " << locale;
  MakeKinds(locale);
  CursorHolder cursor(OpenCursor("kinds"));
  CursorHolder all(OpenCursor("kinds"));
  for (const CompiledCase& c : kCompiledCases) {
    SCOPED_TRACE(c.Text);
    TFilter* filter = cursor->AddFilter(nullptr, c.Text, nullptr, true, nullptr, false, true, false, false);
    TExpToken& tree = *filter->Expression();
    TCompiledCondition compiled;
    compiled.Compile(tree, cursor.get(), &LocateFilterField,
                     TEvalContext{nullptr, cursor.get(), &TDataCursor::ReadColumn, locale});
    EXPECT_EQ(compiled.DirectComparisons(), c.Direct);
    cursor->ActivateFilter(filter);
    ASSERT_EQ(filter->OptimizationLevel(), 0);
    // Physical numbers are the IDs: appended in order, deleted afterwards.
    std::set<int32_t> expected;
    std::vector<uint8_t> record(all->RecordSize());
    all->SetToBegin();
    while (all->GetNextRecord(record.data()) == 0) {
      EvaluateExpression(tree, record.data(), cursor.get(), &TDataCursor::ReadColumn, locale);
      const bool passes = !tree.IsNull && tree.Size() >= 1 && tree.Value()[0] != 0;
      const int32_t id = GetInt(*all, record, "ID");
      if (passes) expected.insert(id);
      if (c.Direct > 0) {
        EXPECT_EQ(compiled.Test(record.data()), passes) << "record " << id;
      }
    }
    EXPECT_EQ(Bits(filter->ResultBitmap()), expected);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(expected.size()));
    cursor->DropFilter(filter);
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, CompiledWalkTest, ::testing::Values(0u, 0x0409u));

// A record appended by another cursor while the filters are evaluated is not in that evaluation: an
// index scan that meets its key beyond the records the evaluation counted passes it by instead of
// taking the index for damaged.
struct TAppendDuringEvaluation {
  TDataCursor* Writer = nullptr;
  bool Appended = false;
};

bool AppendOnFirstQuestion(void* data, uint16_t, const uint8_t*, int32_t) {
  auto* state = static_cast<TAppendDuringEvaluation*>(data);
  if (!state->Appended) {
    state->Appended = true;
    std::vector<uint8_t> record(state->Writer->RecordSize());
    state->Writer->InitRecord(record.data());
    const int32_t qty = 6;
    state->Writer->PutField(state->Writer->GetFieldDefByName("Qty")->FieldNumber, record.data(), false, false,
                            &qty);
    state->Writer->AppendRecord(record.data(), false, true);
  }
  return true;
}

TEST_F(FilterTest, AKeyAppendedDuringAnIndexScanIsPassedByAsNotYetCounted) {
  MakeStock(0, 40, 0);  // no free slot: the appended record comes after every counted one
  CursorHolder writer(OpenCursor("stock"));
  CursorHolder cursor(OpenCursor("stock"));
  TAppendDuringEvaluation state{&*writer};
  TFilter* asking =
      cursor->AddFilter(&state, "", nullptr, false, AppendOnFirstQuestion, false, false, false, false);
  TFilter* scan = cursor->AddFilter(nullptr, "Qty > 4", nullptr, false, nullptr, false, false, false, false);
  ASSERT_NE(scan->OptimizationLevel(), 0) << "the condition is answered by an index scan";
  ASSERT_NE(asking, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { cursor->ActivateFilter(nullptr); }), 0);
  EXPECT_TRUE(state.Appended);
  // The same condition evaluated afresh counts the appended record as well.
  CursorHolder fresh(OpenCursor("stock"));
  fresh->ActivateFilter(
      fresh->AddFilter(nullptr, "Qty > 4", nullptr, false, nullptr, false, false, false, false));
  EXPECT_EQ(cursor->GetRecordCount() + 1, fresh->GetRecordCount());
}

// A tree handed over with its ownership is the cursor's also when no filter comes of it: on a cursor
// that is not open and as a 65th filter (the sanitizer build reports a tree left behind).
TEST_F(FilterTest, ATreeHandedToAFilterThatCannotBeMadeIsFreed) {
  MakeStock(0, 10);
  CursorHolder source(OpenCursor("stock"));
  const TFilter* model =
      source->AddFilter(nullptr, "Qty > 4", nullptr, false, nullptr, false, false, false, false);
  auto handOver = [&](TDataCursor& cursor) {
    return ErrorCodeOf([&] {
      cursor.AddFilter(nullptr, {}, CopyExpression(model->Expression()), true, nullptr, false, false, false,
                       false);
    });
  };
  CursorHolder closed(NewCursor("stock"));
  EXPECT_NE(handOver(*closed), 0);
  EXPECT_EQ(closed->FilterCount(), 0);
  CursorHolder full(OpenCursor("stock"));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(handOver(*full), 0) << i;
  EXPECT_EQ(handOver(*full), VASKOR_INTERNALLIMIT);
  EXPECT_EQ(full->FilterCount(), 64);
}

}  // namespace
}  // namespace vaskor::test
