// The filter optimizer: how levels combine, which index a field gets, range counts against the records
// they stand for, and the estimates that demote an index scan and reorder an AND chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/table.h"
#include "tests/engine/cursor/filterfixture.h"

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

// Under strict change detection an active callback filter is evaluated again whenever the read lock is
// taken through the cursor's bracket. Taking it back between stretches of the evaluation itself must not
// start another evaluation inside the running one.
TEST_F(FilterTest, TakingTheReadLockBackDoesNotEvaluateACallbackFilterAgainInsideItsWalk) {
  MakeStock(0, 1000, 0);
  session_->SetStrictChangeDetection(true);
  CursorHolder cursor(OpenCursor("stock"));
  TWalkLog log{cursor.get(), {}, {}, false};
  cursor->ActivateFilter(cursor->AddFilter(&log, {}, nullptr, false, TWalkLog::Note, true, true, false, false));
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

}  // namespace
}  // namespace vaskor::test
