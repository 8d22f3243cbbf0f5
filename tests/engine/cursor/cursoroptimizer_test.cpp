// The filter optimizer: how levels combine, which index a field gets, range counts against the records
// they stand for, and the estimates that demote an index scan and reorder an AND chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace vaskor::test
