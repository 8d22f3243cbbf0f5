// Navigation: walks in index and physical order both ways, record numbers, edges of the view, free
// record slots, and repositioning after another cursor deleted the record under the cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/cursor/navfixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

class CursorNavTest : public NavTest {
 protected:
  // `count` rows with the amounts 10, 20, ... (names "R0", "R1", ...) in a table of small index pages,
  // so that every index spans several leaves and branch levels.
  void CreateRows(int32_t count, int32_t secondaryCount = 1) {
    CreateTable("orders", 0, {.IndexPageSize = 1024}, OrderFields(), secondaryCount);
    std::vector<Row> rows;
    for (int32_t i = 0; i < count; ++i) rows.push_back({"R" + std::to_string(i), 10 * (i + 1)});
    Populate("orders", rows);
  }
  static std::vector<int32_t> Amounts(int32_t count, bool descending) {
    std::vector<int32_t> amounts(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) amounts[static_cast<size_t>(i)] = 10 * (i + 1);
    if (descending) std::reverse(amounts.begin(), amounts.end());
    return amounts;
  }
};

TEST_F(CursorNavTest, AnEmptyTableIsBothEndsAndReadsNothing) {
  CreateTable("orders", 0);
  Held cursor(OpenCursor());
  for (uint8_t order : {kPrimaryIndexNumber, uint8_t{1}, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->Bof());
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(cursor->GetRecordCount(), 0);
    std::vector<uint8_t> record(cursor->RecordSize(), 0xAB);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VASKOR_EOF);
    EXPECT_EQ(std::count(record.begin(), record.end(), 0), static_cast<long>(record.size())) << "zeroed";
    std::fill(record.begin(), record.end(), 0xAB);
    EXPECT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_BOF);
    EXPECT_EQ(std::count(record.begin(), record.end(), 0), static_cast<long>(record.size()));
    EXPECT_EQ(cursor->GetNextRecord(nullptr), VASKOR_EOF);
    EXPECT_FALSE(cursor->SetToRecNo(1));
  }
}

TEST_F(CursorNavTest, EveryOrderReadsAllRecordsBothWays) {
  constexpr int32_t kRows = 300;
  CreateRows(kRows);
  Held cursor(OpenCursor());
  struct Case {
    uint8_t Order;
    bool Descending;
  };
  for (const Case& c : {Case{kPrimaryIndexNumber, false}, Case{1, true}, Case{kPhysicalOrder, false}}) {
    SCOPED_TRACE(static_cast<int>(c.Order));
    cursor->SetIndexNumber(c.Order);
    EXPECT_EQ(cursor->GetRecordCount(), kRows);
    std::vector<int32_t> expected = Amounts(kRows, c.Descending);
    EXPECT_EQ(Forward(*cursor.Cursor), expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Backward(*cursor.Cursor), expected);

    // Record numbers run 1..n along the walk; the ends carry their flag on the end records.
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->Bof());
    EXPECT_FALSE(cursor->Eof());
    for (int32_t n = 1; n <= kRows; ++n) {
      ASSERT_EQ(cursor->GetNextRecord(nullptr), VASKOR_NONE);
      ASSERT_EQ(cursor->GetRecordNumber(), n);
    }
    EXPECT_EQ(cursor->GetNextRecord(nullptr), VASKOR_EOF);
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(cursor->GetRecordNumber(), kRows) << "at the end the last record stays current";
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(AmountOf(record.data()), c.Descending ? 10 : 10 * kRows) << "from EOF back onto the last";
  }
}

TEST_F(CursorNavTest, RecordNumbersPositionTheCursor) {
  constexpr int32_t kRows = 250;
  CreateRows(kRows);
  Held cursor(OpenCursor());
  for (uint8_t order : {kPrimaryIndexNumber, uint8_t{1}, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    const bool descending = order == 1;
    for (int32_t n : {1, 2, 77, 78, 150, kRows - 1, kRows}) {
      ASSERT_TRUE(cursor->SetToRecNo(n)) << n;
      EXPECT_EQ(CurrentAmount(*cursor.Cursor), descending ? 10 * (kRows - n + 1) : 10 * n) << n;
      EXPECT_EQ(cursor->GetRecordNumber(), n);
    }
    EXPECT_FALSE(cursor->SetToRecNo(kRows + 1));
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(cursor->GetRecordNumber(), kRows);
    EXPECT_FALSE(cursor->SetToRecNo(0));
  }
}

TEST_F(CursorNavTest, MoveByStopsOnTheEdgeRecordWithItsFlag) {
  constexpr int32_t kRows = 200;
  CreateRows(kRows);
  Held cursor(OpenCursor());
  for (uint8_t order : {kPrimaryIndexNumber, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    ASSERT_TRUE(cursor->SetToRecNo(kRows - 2));
    cursor->MoveBy(5);
    EXPECT_TRUE(cursor->Eof());
    EXPECT_FALSE(cursor->Bof());
    cursor->LoadCurrentRecord(0);
    EXPECT_EQ(CurrentAmount(*cursor.Cursor), 10 * kRows);

    ASSERT_TRUE(cursor->SetToRecNo(3));
    cursor->MoveBy(-7);
    EXPECT_TRUE(cursor->Bof());
    EXPECT_FALSE(cursor->Eof());
    cursor->LoadCurrentRecord(0);
    EXPECT_EQ(CurrentAmount(*cursor.Cursor), 10);

    // Across several leaves in one move.
    ASSERT_TRUE(cursor->SetToRecNo(10));
    cursor->MoveBy(150);
    cursor->LoadCurrentRecord(0);
    EXPECT_EQ(CurrentAmount(*cursor.Cursor), 1600);
    EXPECT_FALSE(cursor->Bof() || cursor->Eof());
    cursor->MoveBy(-159);
    cursor->LoadCurrentRecord(0);
    EXPECT_EQ(CurrentAmount(*cursor.Cursor), 10);
    EXPECT_FALSE(cursor->Bof()) << "reached, not passed";
  }
}

TEST_F(CursorNavTest, SetToEndStandsOnTheLastRecordWithEof) {
  CreateTable("orders", 4);
  Held cursor(OpenCursor());
  cursor->SetToEnd();
  EXPECT_TRUE(cursor->Eof());
  EXPECT_FALSE(cursor->Bof());
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 40);
  std::vector<uint8_t> record(cursor->RecordSize());
  ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
  EXPECT_EQ(AmountOf(record.data()), 40);
  ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
  EXPECT_EQ(AmountOf(record.data()), 30);
  ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
  EXPECT_EQ(AmountOf(record.data()), 40);
}

TEST_F(CursorNavTest, PhysicalOrderNeverLandsOnAFreeSlot) {
  constexpr int32_t kRows = 20;
  CreateRows(kRows);
  Held writer(OpenCursor());
  // Every other slot, the first and the last included, becomes free.
  for (int32_t number = 1; number <= kRows; number += 2) DeleteSlot(*writer.Cursor, number);
  DeleteSlot(*writer.Cursor, kRows);

  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kPhysicalOrder);
  std::vector<int32_t> live;
  for (int32_t number = 2; number < kRows; number += 2) live.push_back(10 * number);
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(live.size())) << "live records only";
  EXPECT_EQ(Forward(*cursor.Cursor), live);
  std::vector<int32_t> back(live.rbegin(), live.rend());
  EXPECT_EQ(Backward(*cursor.Cursor), back);

  ASSERT_TRUE(cursor->SetToRecNo(3));
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), live[2]);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 6);

  // A seek onto a free slot moves on to the next live one (or back from beyond the last).
  cursor->SeekPhysicalRecord(7);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 8);
  cursor->SeekPhysicalRecord(kRows);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), kRows - 2);
  cursor->SeekPhysicalRecord(-4);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 2);
}

TEST_F(CursorNavTest, PhysicalReadAheadBridgesShortGapsAndCountsLiveRecords) {
  CreateRows(40);
  Held writer(OpenCursor());
  for (int32_t number = 2; number <= 40; number += 2) DeleteSlot(*writer.Cursor, number);
  for (int32_t number = 21; number <= 35; number += 2) DeleteSlot(*writer.Cursor, number);

  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kPhysicalOrder);
  cursor->SeekPhysicalRecord(1);
  EXPECT_EQ(cursor->CountReadAheadRecords(8, 1), 8) << "1, 3, ..., 15 across one-slot gaps";
  cursor->SeekPhysicalRecord(15);
  EXPECT_EQ(cursor->CountReadAheadRecords(8, 1), 3) << "15, 17, 19; then 16 free slots end the run";
  EXPECT_EQ(cursor->CountReadAheadRecords(8, 2), 8) << "backward: 15 down to 1";
  cursor->SeekPhysicalRecord(37);
  EXPECT_EQ(cursor->CountReadAheadRecords(8, 1), 2) << "37 and 39; the end of the table ends the run";
  cursor->SeekPhysicalRecord(39);
  EXPECT_EQ(cursor->CountReadAheadRecords(64, 1), 1);
}

TEST_F(CursorNavTest, IndexReadAheadCountsConsecutiveRecordsOnTheLeaf) {
  CreateRows(30);
  Held cursor(OpenCursor());
  ASSERT_TRUE(cursor->SetToRecNo(5));
  EXPECT_EQ(cursor->CountReadAheadRecords(8, 1), 8);
  EXPECT_EQ(cursor->CountReadAheadRecords(100, 2), 5) << "records 5 down to 1";
  cursor->SetIndexNumber(1);  // descending amounts: record numbers run downwards
  ASSERT_TRUE(cursor->SetToRecNo(1));
  EXPECT_EQ(cursor->CountReadAheadRecords(8, 1), 1);
}

// The state the cursor filters leave behind, made by hand: the records whose amount `keep` accepts are
// in the visible-record bitmap and, with `keyList`, their keys in the active index form the sorted list.
void FilterBy(TDataCursor& cursor, const std::function<bool(int32_t)>& keep, bool keyList) {
  TCursorFilterState& filters = cursor.Filters();
  TDataTable& table = *cursor.Table();
  filters.Active = true;
  filters.Filtering = true;
  filters.Result.SetSize(table.GetPhysicalRecordCount());
  filters.Result.ClearAll();
  filters.KeyList.clear();
  int32_t count = 0;
  for (int32_t number = 1; number <= table.GetPhysicalRecordCount(); ++number) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
    std::vector<uint8_t> image(record->Data(), record->Data() + cursor.RecordSize());
    table.ReleaseRecord(record);
    if (!keep(NavTest::AmountOf(image.data()))) continue;
    filters.Result.SetBit(number);
    ++count;
    if (!keyList) continue;
    TKeyBuffer key{};
    cursor.BuildKey(image.data(), key.data());
    filters.KeyList.emplace_back(key.begin(), key.begin() + cursor.ActiveIndexDesc().KeySize);
  }
  std::sort(filters.KeyList.begin(), filters.KeyList.end(), [&](const auto& a, const auto& b) {
    return cursor.CompareKeys(a.data(), b.data(), cursor.ActiveIndexDesc().KeySize) < 0;
  });
  filters.KeyListIndex = cursor.ActiveIndex();
  filters.KeyListPosition = 0;
  cursor.Range().FilteredCount = count;
}

TEST_F(CursorNavTest, FiltersNarrowEveryWalkWithOrWithoutTheKeyList) {
  CreateRows(60);
  Held cursor(OpenCursor());
  const auto third = [](int32_t amount) { return amount % 30 == 0; };
  struct Case {
    uint8_t Order;
    bool KeyList;
  };
  for (const Case& c : {Case{kPrimaryIndexNumber, false}, Case{kPrimaryIndexNumber, true}, Case{1, false},
                        Case{1, true}, Case{kPhysicalOrder, false}}) {
    SCOPED_TRACE(std::to_string(c.Order) + (c.KeyList ? " with the key list" : ""));
    cursor->SetIndexNumber(c.Order);
    FilterBy(*cursor.Cursor, third, c.KeyList);
    EXPECT_EQ(cursor->GetRecordCount(), 20);
    std::vector<int32_t> expected;
    for (int32_t amount = 30; amount <= 600; amount += 30) expected.push_back(amount);
    if (c.Order == 1) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Forward(*cursor.Cursor), expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Backward(*cursor.Cursor), expected);
    cursor->SetToBegin();
    cursor->MoveBy(3);
    cursor->LoadCurrentRecord(0);
    EXPECT_EQ(CurrentAmount(*cursor.Cursor), c.Order == 1 ? 510 : 120) << "three visible records on";
    cursor->Filters().Active = false;
    cursor->Filters().KeyList.clear();
  }
}

// A key list of keys scattered over many leaves steps onto the neighbouring leaf where the next key lies
// there and descends where it lies further: both ways, the walk sees the records and record numbers of the
// walk without the list.
TEST_F(CursorNavTest, AKeyListWalkAcrossLeavesMatchesTheWalkWithoutIt) {
  constexpr int32_t kRows = 3000;
  CreateRows(kRows);
  Held cursor(OpenCursor());
  // Runs of neighbours, a gap of one leaf or so, and gaps of many leaves.
  const auto keep = [](int32_t amount) {
    const int32_t row = amount / 10;
    return row % 97 < 3 || row % 41 == 0 || (row > 1500 && row < 1800 && row % 7 == 0);
  };
  for (const uint8_t order : {kPrimaryIndexNumber, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    const auto walk = [&](bool keyList, bool forward) {
      FilterBy(*cursor.Cursor, keep, keyList);
      std::vector<std::pair<int32_t, int32_t>> seen;  // amount, record number
      std::vector<uint8_t> out(cursor->RecordSize());
      if (forward) {
        cursor->SetToBegin();
      } else {
        cursor->SetToEnd();
      }
      while ((forward ? cursor->GetNextRecord(out.data()) : cursor->GetPriorRecord(out.data())) ==
             VASKOR_NONE) {
        seen.emplace_back(AmountOf(out.data()), cursor->GetRecordNumber());
      }
      cursor->SetToBegin();
      cursor->MoveBy(25);
      cursor->LoadCurrentRecord(0);
      seen.emplace_back(CurrentAmount(*cursor.Cursor), cursor->GetRecordNumber());
      cursor->Filters().Active = false;
      cursor->Filters().KeyList.clear();
      return seen;
    };
    for (const bool forward : {true, false}) {
      const auto plain = walk(false, forward);
      ASSERT_GT(plain.size(), 100u);
      EXPECT_EQ(walk(true, forward), plain) << (forward ? "forward" : "backward");
    }
  }
}

// Reading several records at once gives what as many single reads give, in every order, with free slots
// and a filter, and leaves the cursor where the single reads would.
TEST_F(CursorNavTest, ReadingRecordsInBatchesMatchesSingleReads) {
  constexpr int32_t kRows = 300;
  CreateRows(kRows);
  Held writer(OpenCursor());
  for (int32_t number = 1; number <= kRows; number += 3) DeleteSlot(*writer.Cursor, number);
  Held cursor(OpenCursor());
  struct Case {
    uint8_t Order;
    bool Filtered;
  };
  for (const Case& c : {Case{kPrimaryIndexNumber, false}, Case{1, false}, Case{kPhysicalOrder, false},
                        Case{kPhysicalOrder, true}}) {
    cursor->SetIndexNumber(c.Order);
    if (c.Filtered)
      FilterBy(
          *cursor.Cursor, [](int32_t amount) { return amount % 20 == 0; }, false);
    const std::vector<int32_t> expected = Forward(*cursor.Cursor);
    for (const int32_t batch : {1, 7, 64, 1000}) {
      SCOPED_TRACE(std::to_string(c.Order) + (c.Filtered ? " filtered" : "") + ", batch " +
                   std::to_string(batch));
      std::vector<uint8_t> records(static_cast<size_t>(batch) * cursor->RecordSize());
      std::vector<int32_t> amounts;
      cursor->SetToBegin();
      int32_t filled = 0;
      while (cursor->GetNextRecords(records.data(), batch, filled) == VASKOR_NONE) {
        ASSERT_GT(filled, 0);
        for (int32_t n = 0; n < filled; ++n) {
          amounts.push_back(AmountOf(records.data() + static_cast<size_t>(n) * cursor->RecordSize()));
        }
      }
      EXPECT_EQ(filled, 0);
      EXPECT_EQ(amounts, expected);
      EXPECT_TRUE(cursor->Eof());

      // After one batch the single reads go on from its last record, each way.
      if (static_cast<size_t>(batch) + 1 >= expected.size()) continue;
      cursor->SetToBegin();
      ASSERT_EQ(cursor->GetNextRecords(records.data(), batch, filled), VASKOR_NONE);
      ASSERT_EQ(filled, batch);
      EXPECT_EQ(CurrentAmount(*cursor.Cursor), expected[static_cast<size_t>(batch) - 1]);
      std::vector<uint8_t> record(cursor->RecordSize());
      ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
      EXPECT_EQ(AmountOf(record.data()), expected[static_cast<size_t>(batch)]);
      ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
      EXPECT_EQ(AmountOf(record.data()), expected[static_cast<size_t>(batch) - 1]);
    }
    cursor->Filters().Active = false;
  }
}

// A batched walk under an expression filter hands out the records the filter passed while the files
// stayed as they were; a record changed or deleted after the evaluation is left to the single reads,
// which test it again.
TEST_F(CursorNavTest, ABatchedWalkUnderAFilterMeetsChangesAfterItsEvaluation) {
  constexpr int32_t kRows = 300;
  CreateRows(kRows);
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kPhysicalOrder);
  TFilter* filter =
      cursor->AddFilter(nullptr, "Amount > 500", nullptr, true, nullptr, false, true, false, false);
  cursor->ActivateFilter(filter);
  const auto batched = [&] {
    constexpr int32_t kBatch = 64;
    std::vector<uint8_t> records(kBatch * static_cast<size_t>(cursor->RecordSize()));
    std::vector<int32_t> amounts;
    cursor->SetToBegin();
    int32_t filled = 0;
    while (cursor->GetNextRecords(records.data(), kBatch, filled) == VASKOR_NONE) {
      for (int32_t n = 0; n < filled; ++n) {
        amounts.push_back(AmountOf(records.data() + static_cast<size_t>(n) * cursor->RecordSize()));
      }
    }
    return amounts;
  };
  std::vector<int32_t> expected;
  for (int32_t amount = 510; amount <= 10 * kRows; amount += 10) expected.push_back(amount);
  EXPECT_EQ(Forward(*cursor.Cursor), expected);
  EXPECT_EQ(batched(), expected);

  // The record of amount 1200 drops below the filter's bound; the slot of 2000 is freed.
  Held writer(OpenCursor());
  writer->SetIndexNumber(kPhysicalOrder);
  std::vector<uint8_t> record(writer->RecordSize());
  writer->SetToBegin();
  while (writer->GetNextRecord(record.data()) == VASKOR_NONE && AmountOf(record.data()) != 1200) {
  }
  ASSERT_EQ(AmountOf(record.data()), 1200);
  ASSERT_EQ(writer->GetCurRecord(record.data(), true), VASKOR_NONE);
  PutInt32LE(record.data() + AmountField().RecordOffset + 1, 100);
  writer->ModifyRecord(record.data(), true, false);
  DeleteSlot(*writer.Cursor, 200);
  for (const int32_t gone : {1200, 2000}) expected.erase(std::find(expected.begin(), expected.end(), gone));
  EXPECT_EQ(batched(), expected);
  EXPECT_EQ(Forward(*cursor.Cursor), expected);
}

// A walk asked for the leading bytes of each record hands out those bytes as a whole read gives them and
// leaves the rest of a slot alone; a length past the record copies it whole.
TEST_F(CursorNavTest, ABatchedWalkCopiesOnlyTheLeadingBytesAskedFor) {
  constexpr int32_t kRows = 300;
  CreateRows(kRows);
  Held writer(OpenCursor());
  for (int32_t number = 1; number <= kRows; number += 4) DeleteSlot(*writer.Cursor, number);
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kPhysicalOrder);
  const std::vector<int32_t> expected = Forward(*cursor.Cursor);
  const size_t size = static_cast<size_t>(cursor->RecordSize());
  const size_t nameEnd = static_cast<size_t>(NameField().RecordOffset + NameField().PhysicalSize + 1);
  ASSERT_LE(nameEnd, static_cast<size_t>(AmountField().RecordOffset));
  for (const size_t leading : {nameEnd, size + 100}) {
    SCOPED_TRACE(leading);
    constexpr int32_t kBatch = 64;
    std::vector<uint8_t> records(kBatch * size);
    std::vector<std::string> names;
    std::vector<int32_t> amounts;
    size_t untouched = 0;
    cursor->SetToBegin();
    int32_t filled = 0;
    for (;;) {
      std::fill(records.begin(), records.end(), uint8_t{0xA5});
      if (cursor->GetNextRecords(records.data(), kBatch, filled, leading) != VASKOR_NONE) break;
      for (int32_t n = 0; n < filled; ++n) {
        const uint8_t* record = records.data() + static_cast<size_t>(n) * size;
        names.push_back(NameOf(record));
        if (record[AmountField().RecordOffset] == 0xA5) {
          ++untouched;
        } else {
          amounts.push_back(AmountOf(record));
        }
      }
    }
    ASSERT_EQ(names.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n)
      EXPECT_EQ(names[n], "R" + std::to_string(expected[n] / 10 - 1));
    if (leading > size) {
      EXPECT_EQ(untouched, 0u);
      EXPECT_EQ(amounts, expected);
    } else {
      // Only the first record of a batch comes by a whole read.
      EXPECT_GT(untouched, expected.size() / 2);
    }
    EXPECT_TRUE(cursor->Eof());
  }
}

// A record another cursor deletes between two batches of a physical walk is not read, and no other is
// lost.
TEST_F(CursorNavTest, ABatchedPhysicalWalkSkipsARecordDeletedBetweenBatches) {
  constexpr int32_t kRows = 50;
  CreateRows(kRows);
  Held writer(OpenCursor());
  Held reader(OpenCursor());
  reader->SetIndexNumber(kPhysicalOrder);
  reader->SetToBegin();
  std::vector<uint8_t> records(static_cast<size_t>(kRows) * reader->RecordSize());
  int32_t filled = 0;
  ASSERT_EQ(reader->GetNextRecords(records.data(), 5, filled), VASKOR_NONE);
  ASSERT_EQ(filled, 5);
  DeleteSlot(*writer.Cursor, 9);
  ASSERT_EQ(reader->GetNextRecords(records.data(), kRows, filled), VASKOR_NONE);
  std::vector<int32_t> amounts;
  for (int32_t n = 0; n < filled; ++n)
    amounts.push_back(AmountOf(records.data() + static_cast<size_t>(n) * reader->RecordSize()));
  std::vector<int32_t> expected;
  for (int32_t number = 6; number <= kRows; ++number) {
    if (number != 9) expected.push_back(10 * number);
  }
  EXPECT_EQ(amounts, expected);
  EXPECT_EQ(reader->GetNextRecords(records.data(), kRows, filled), VASKOR_EOF);
}

// A physical walk over records the data cache does not hold reads them past the cache: its batches
// hold the images single reads give, a record changed in the cache as the cache holds it, and the walk
// keeps no more of the table than the cache has room for.
TEST_F(CursorNavTest, ABatchedPhysicalWalkReadsRecordsPastTheCache) {
  constexpr int32_t kRows = 3000;
  engine_.SetMaxTableDataBufferSize(1 << 20);
  engine_.SetMaxTableDataBufferCount(1000);
  CreateRows(kRows);
  Held writer(OpenCursor());
  for (int32_t number = 2; number <= kRows; number += 7) DeleteSlot(*writer.Cursor, number);
  TDataTable& table = *writer->Table();
  TDataFile& data = table.DataFile();
  data.DiscardAll();
  TRecord* changed = nullptr;
  while (!table.GetRecord(writer.Cursor, 101, false, kDirectionNone, changed)) {
  }
  PutInt32LE(changed->Data() + AmountField().RecordOffset + 1, -5);
  changed->SetDirty(true);
  table.ReleaseRecord(changed);

  const auto walk = [&](int32_t batch) {
    Held reader(OpenCursor());
    reader->SetIndexNumber(kPhysicalOrder);
    reader->SetToBegin();
    const size_t width = reader->RecordSize();
    std::vector<uint8_t> records(static_cast<size_t>(batch) * width);
    std::vector<std::vector<uint8_t>> images;
    int32_t filled = 0;
    while (reader->GetNextRecords(records.data(), batch, filled) == VASKOR_NONE) {
      for (int32_t n = 0; n < filled; ++n) {
        const uint8_t* image = records.data() + static_cast<size_t>(n) * width;
        images.emplace_back(image, image + width);
      }
    }
    return images;
  };
  const std::vector<std::vector<uint8_t>> batched = walk(64);
  EXPECT_LE(data.CachedCount(), 1000) << "the walk kept the table out of the cache beyond its room";
  TRecord* kept = nullptr;
  while (!table.GetRecord(writer.Cursor, 101, false, kDirectionNone, kept)) {
  }
  EXPECT_EQ(AmountOf(kept->Data()), -5) << "the changed record stayed in the cache";
  table.ReleaseRecord(kept);
  const std::vector<std::vector<uint8_t>> single = walk(1);
  ASSERT_EQ(batched.size(), single.size());
  EXPECT_EQ(batched.size(), static_cast<size_t>(kRows - (kRows + 5) / 7));
  for (size_t n = 0; n < single.size(); ++n) ASSERT_EQ(batched[n], single[n]) << "record " << n;
  const auto changedImage =
      std::find_if(batched.begin(), batched.end(),
                   [](const std::vector<uint8_t>& image) { return NameOf(image.data()) == "R100"; });
  ASSERT_NE(changedImage, batched.end());
  EXPECT_EQ(AmountOf(changedImage->data()), -5) << "the cache's copy of a changed record";
}

// Finds and a walk in index order over a table many times the record cache read the records it lacks
// past it: each gives the image a fetch gives (its own number in place, a record changed in the cache as
// the cache holds it), only one such miss in kPastAdmitEvery changes the cache, which stays within its
// limit, and a record found again and again comes to stay.
TEST_F(CursorNavTest, FindsAndWalksOverATableLargerThanTheCacheReadTheirRecordsPastIt) {
  constexpr int32_t kRows = 1500;
  constexpr int32_t kCached = 64;
  constexpr int32_t kChanged = 101;
  engine_.SetMaxTableDataBufferSize(1 << 20);
  engine_.SetMaxTableDataBufferCount(kCached);
  std::vector<Row> rows;
  for (int32_t i = 0; i < kRows; ++i) rows.push_back({"R" + std::to_string(i), 10 * (i + 1)});
  // A plain table and an encrypted one, whose records are decrypted as they are read.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "vault" : "orders";
    CreateTable(name, 0, {.Encrypted = encrypted, .Password = "Secret", .IndexPageSize = 1024}, OrderFields(),
                2);
    Populate(name, rows);
    // Exclusive: a shared walk reads the records ahead of it into the cache under the lock it holds.
    Held cursor(OpenCursor(name, true));
    TDataTable& table = *cursor->Table();
    TDataFile& data = table.DataFile();
    TRecord* changed = nullptr;
    while (!table.GetRecord(cursor.Cursor, kChanged, false, kDirectionNone, changed)) {
    }
    PutInt32LE(changed->Data() + AmountField().RecordOffset + 1, -5);
    changed->SetDirty(true);
    table.ReleaseRecord(changed);
    for (int32_t number = kRows - kCached; number <= kRows; ++number) {
      TRecord* record = nullptr;
      while (!table.GetRecord(cursor.Cursor, number, false, kDirectionNone, record)) {
      }
      table.ReleaseRecord(record);
    }
    ASSERT_GE(data.CachedCount(), kCached);

    cursor->SetIndexNumber(2);
    std::vector<uint8_t> out(cursor->RecordSize());
    const auto find = [&](int32_t number) {
      const std::vector<uint8_t> key = RecordOf(*cursor.Cursor, "R" + std::to_string(number - 1));
      return cursor->Find(false, key.data(), 0, 0, false, out.data());
    };
    int32_t changes = 0;
    int32_t misses = 0;
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t number = i * 733 % kRows + 1;  // every record once, scattered
      const bool cached = data.FindCached(number) != nullptr;
      const uint64_t stamp = data.ChangeStamp();
      ASSERT_TRUE(find(number)) << number;
      EXPECT_EQ(AmountOf(out.data()), number == kChanged ? -5 : 10 * number) << number;
      EXPECT_EQ(GetInt32LE(out.data() + kRecordNextFreeOffset), number) << "a record in use names itself";
      if (!cached) {
        ++misses;
        changes += data.ChangeStamp() != stamp;
      }
      EXPECT_LE(data.CachedCount(), kCached + 1) << "the changed record and the limit";
    }
    EXPECT_GT(misses, kRows / 2);
    EXPECT_LE(changes, misses / static_cast<int32_t>(TBufferedFile::kPastAdmitEvery) + 1);
    EXPECT_GE(changes, misses / static_cast<int32_t>(TBufferedFile::kPastAdmitEvery) - 1);
    for (uint32_t k = 0; k < TBufferedFile::kPastAdmitEvery; ++k) ASSERT_TRUE(find(777));
    EXPECT_NE(data.FindCached(777), nullptr) << "a record found again and again stays";

    // A walk in descending amounts reads the records from the last slot down, each alone (a forward run
    // would read the slots after it): past the cache as well, with the same images.
    cursor->SetIndexNumber(1);
    cursor->SetToBegin();
    changes = 0;
    misses = 0;
    for (int32_t number = kRows; number >= 1; --number) {
      const bool cached = data.FindCached(number) != nullptr;
      const uint64_t stamp = data.ChangeStamp();
      ASSERT_EQ(cursor->GetNextRecord(out.data()), VASKOR_NONE);
      ASSERT_EQ(NameOf(out.data()), "R" + std::to_string(number - 1));
      EXPECT_EQ(AmountOf(out.data()), number == kChanged ? -5 : 10 * number) << number;
      EXPECT_EQ(GetInt32LE(out.data() + kRecordNextFreeOffset), number);
      if (!cached) {
        ++misses;
        changes += data.ChangeStamp() != stamp;
      }
    }
    EXPECT_EQ(cursor->GetNextRecord(out.data()), VASKOR_EOF);
    EXPECT_GT(misses, kRows / 2);
    EXPECT_LE(changes, misses / static_cast<int32_t>(TBufferedFile::kPastAdmitEvery) + 1);
    EXPECT_LE(data.CachedCount(), kCached + 1);
  }
}

// A forward walk in index order over records that lie together in the data file, with the record cache
// full, reads the records it lacks in runs past the cache: every image as a fetch gives it (its own
// number in place, a record changed in the cache as the cache holds it, also one changed while the run
// held a copy of it), the cache within its limit and changed by one miss in kPastAdmitEvery at most,
// shared (records read ahead under the lock) and exclusive alike.
TEST_F(CursorNavTest, ForwardWalksOverRecordsTogetherReadRunsPastAFullCache) {
  constexpr int32_t kRows = 1500;
  constexpr int32_t kCached = 64;
  constexpr int32_t kChanged = 101;
  constexpr int32_t kChangedInRun = 703;
  engine_.SetMaxTableDataBufferSize(1 << 20);
  engine_.SetMaxTableDataBufferCount(kCached);
  // Descending amounts in slot order: the amount index walks the slots upward.
  std::vector<Row> rows;
  for (int32_t i = 0; i < kRows; ++i) rows.push_back({"R" + std::to_string(i), 10 * (kRows - i)});
  CreateTable("orders", 0, {.IndexPageSize = 1024}, OrderFields(), 2);
  Populate("orders", rows);
  const auto amountOf = [](int32_t number) { return 10 * (kRows - number + 1); };
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    Held cursor(OpenCursor("orders", exclusive));
    TDataTable& table = *cursor->Table();
    TDataFile& data = table.DataFile();
    const auto change = [&](int32_t number, int32_t amount) {
      TRecord* record = nullptr;
      while (!table.GetRecord(cursor.Cursor, number, false, kDirectionNone, record)) {
      }
      PutInt32LE(record->Data() + AmountField().RecordOffset + 1, amount);
      record->SetDirty(true);
      table.ReleaseRecord(record);
    };
    change(kChanged, -5);
    for (int32_t number = kRows - kCached; number <= kRows; ++number) {
      TRecord* record = nullptr;
      while (!table.GetRecord(cursor.Cursor, number, false, kDirectionNone, record)) {
      }
      table.ReleaseRecord(record);
    }
    ASSERT_GE(data.CachedCount(), kCached);

    cursor->SetIndexNumber(1);
    cursor->SetToBegin();
    std::vector<uint8_t> out(cursor->RecordSize());
    int32_t changes = 0;
    int32_t misses = 0;
    for (int32_t number = 1; number <= kRows; ++number) {
      // Changed in the cache after the run read the record's neighbours (and the record) past it.
      if (number == kChangedInRun) change(number, -7);
      const bool cached = data.FindCached(number) != nullptr;
      const uint64_t stamp = data.ChangeStamp();
      ASSERT_EQ(cursor->GetNextRecord(out.data()), VASKOR_NONE) << number;
      ASSERT_EQ(NameOf(out.data()), "R" + std::to_string(number - 1));
      const int32_t expected = number == kChanged ? -5 : number == kChangedInRun ? -7 : amountOf(number);
      EXPECT_EQ(AmountOf(out.data()), expected) << number;
      EXPECT_EQ(GetInt32LE(out.data() + kRecordNextFreeOffset), number) << "a record in use names itself";
      if (!cached) {
        ++misses;
        changes += data.ChangeStamp() != stamp;
      }
      EXPECT_LE(data.CachedCount(), kCached + 2) << "the changed records and the limit";
    }
    EXPECT_EQ(cursor->GetNextRecord(out.data()), VASKOR_EOF);
    EXPECT_GT(misses, kRows / 2);
    EXPECT_LE(changes, misses / static_cast<int32_t>(TBufferedFile::kPastAdmitEvery) + 1);
    // The walk back reads from the cache and the disk as before, with the same images.
    for (int32_t number = kRows; number >= 1; --number) {
      ASSERT_EQ(cursor->GetPriorRecord(out.data()), VASKOR_NONE) << number;
      const int32_t expected = number == kChanged ? -5 : number == kChangedInRun ? -7 : amountOf(number);
      EXPECT_EQ(AmountOf(out.data()), expected) << number;
    }
  }
}

// While the data cache has room, a walk keeps what it reads, so that the next one reads no disk; a flush
// of changes scattered among the kept records then writes, between the changes, the very bytes the disk
// holds, also where the cache's copy of a record differs from its disk image in a byte it never writes
// back (a live record's free-chain link).
TEST_F(CursorNavTest, AWalkKeepsItsRecordsWhileTheCacheHasRoomAndAFlushWritesTheDiskBytesBetweenChanges) {
  constexpr int32_t kRows = 3000;
  constexpr int32_t kOdd = 505;  // a live record whose stored link is not its own number
  engine_.SetMaxTableDataBufferSize(4 << 20);
  engine_.SetMaxTableDataBufferCount(kRows * 2);
  CreateRows(kRows);
  Held writer(OpenCursor());
  TDataTable& table = *writer->Table();
  TDataFile& data = table.DataFile();
  const int64_t oddLink = data.UnitOffset(kOdd) + static_cast<int64_t>(kRecordNextFreeOffset);
  std::string image = test::ReadWholeFile(Path("orders.dat"));
  ASSERT_GT(image.size(), static_cast<size_t>(oddLink + 4));
  ASSERT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(image.data()) + oddLink), kOdd);
  PutInt32LE(reinterpret_cast<uint8_t*>(image.data()) + oddLink, 0x5A5A5A5A);
  ASSERT_TRUE(test::WriteWholeFile(Path("orders.dat"), image));
  data.DiscardAll();

  Held reader(OpenCursor());
  reader->SetIndexNumber(kPhysicalOrder);
  reader->SetToBegin();
  std::vector<uint8_t> records(64 * reader->RecordSize());
  int32_t filled = 0;
  int32_t seen = 0;
  while (reader->GetNextRecords(records.data(), 64, filled) == VASKOR_NONE) seen += filled;
  ASSERT_EQ(seen, kRows);
  EXPECT_EQ(data.CachedCount(), kRows) << "the walk kept what it read";

  writer->BeginWrite();
  std::set<int32_t> changed;
  for (int32_t number = 10; number <= kRows; number += 10) {
    TRecord* record = nullptr;
    while (!table.GetRecord(writer.Cursor, number, false, kDirectionNone, record)) {
    }
    PutInt32LE(record->Data() + AmountField().RecordOffset + 1, -number);
    record->SetDirty(true);
    table.ReleaseRecord(record);
    changed.insert(number);
  }
  writer->FlushBuffers(true, false, true, true, false);
  writer->EndWrite();

  const std::string after = test::ReadWholeFile(Path("orders.dat"));
  ASSERT_EQ(after.size(), image.size());
  const size_t width = writer->RecordSize();
  for (int32_t number = 1; number <= kRows; ++number) {
    const size_t at = static_cast<size_t>(data.UnitOffset(number));
    std::string expected = image.substr(at, width);
    if (changed.count(number) != 0) {
      PutInt32LE(reinterpret_cast<uint8_t*>(expected.data()) + AmountField().RecordOffset + 1, -number);
    }
    ASSERT_EQ(after.substr(at, width), expected) << "record " << number;
  }
}

// Steps through the filter's key list land on the same records with the same record numbers whether the
// next entry lies on the cursor's leaf or needs a descent, each way.
TEST_F(CursorNavTest, KeyListStepsKeepTheRecordNumbersOfTheIndex) {
  CreateRows(600);
  Held cursor(OpenCursor());
  for (const uint8_t order : {kPrimaryIndexNumber, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    std::map<int32_t, int32_t> numbers;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(nullptr) == VASKOR_NONE)
      numbers[CurrentAmount(*cursor.Cursor)] = cursor->GetRecordNumber();
    // Runs of neighbours on one leaf and gaps that leave it.
    FilterBy(
        *cursor.Cursor, [](int32_t amount) { return amount % 70 < 30 || amount % 1100 == 0; }, true);
    const auto walk = [&](bool forward) {
      std::vector<int32_t> amounts;
      if (forward) {
        cursor->SetToBegin();
      } else {
        cursor->SetToEnd();
      }
      while ((forward ? cursor->GetNextRecord(nullptr) : cursor->GetPriorRecord(nullptr)) == VASKOR_NONE) {
        const int32_t amount = CurrentAmount(*cursor.Cursor);
        amounts.push_back(amount);
        EXPECT_EQ(cursor->GetRecordNumber(), numbers[amount]) << amount;
      }
      return amounts;
    };
    const std::vector<int32_t> forward = walk(true);
    std::vector<int32_t> backward = walk(false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    std::vector<int32_t> expected;
    for (const auto& [amount, number] : numbers) {
      if (amount % 70 < 30 || amount % 1100 == 0) expected.push_back(amount);
    }
    if (order == 1) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(forward, expected);
    cursor->Filters().Active = false;
    cursor->Filters().KeyList.clear();
  }
}

TEST_F(CursorNavTest, AFilterThatRejectsEverythingLeavesAnEmptyView) {
  CreateRows(20);
  Held cursor(OpenCursor());
  for (bool keyList : {false, true}) {
    FilterBy(
        *cursor.Cursor, [](int32_t) { return false; }, keyList);
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->Bof());
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(cursor->GetNextRecord(nullptr), VASKOR_EOF);
    EXPECT_EQ(cursor->GetPriorRecord(nullptr), VASKOR_BOF);
  }
}

TEST_F(CursorNavTest, AFilteredSeekFindsTheNearestVisibleKey) {
  CreateRows(60);
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(1);  // descending amounts
  for (bool keyList : {false, true}) {
    SCOPED_TRACE(keyList ? "with the key list" : "in the tree");
    FilterBy(
        *cursor.Cursor, [](int32_t amount) { return amount % 30 == 0; }, keyList);
    std::vector<uint8_t> out(cursor->RecordSize());
    const std::vector<uint8_t> between = RecordOf(*cursor.Cursor, "", 325);
    EXPECT_FALSE(cursor->Find(false, between.data(), 0, 0, true, out.data()));
    EXPECT_EQ(AmountOf(out.data()), 300) << "descending: 300 follows 325";
    const std::vector<uint8_t> hidden = RecordOf(*cursor.Cursor, "", 310);
    EXPECT_FALSE(cursor->Find(false, hidden.data(), 0, 0, false, out.data())) << "310 is filtered out";
    const std::vector<uint8_t> visible = RecordOf(*cursor.Cursor, "", 270);
    EXPECT_TRUE(cursor->Find(false, visible.data(), 0, 0, false, out.data()));
    EXPECT_EQ(AmountOf(out.data()), 270);
    const std::vector<uint8_t> below = RecordOf(*cursor.Cursor, "", 5);
    EXPECT_FALSE(cursor->Find(false, below.data(), 0, 0, true, out.data()));
    EXPECT_EQ(AmountOf(out.data()), 30) << "beyond the last visible: on the last";
  }
}

TEST_F(CursorNavTest, TheDataFileReadsAheadWhatTheCursorReadsNext) {
  CreateRows(30);
  Held cursor(OpenCursor());
  // Opening moved to the first record: one read covered every record of the primary order.
  EXPECT_EQ(cursor->ReadAheadCalls(), 1);
  EXPECT_EQ(cursor->ReadAheadRecords(), 30);
  EXPECT_EQ(Forward(*cursor.Cursor).size(), 30u);
  EXPECT_EQ(cursor->ReadAheadCalls(), 1) << "no further miss";
}

// A walk that goes on past each run reads the next in a longer one, up to a limit; a record far from the
// last run (a find) is read in a short run again. In a small cache the runs grow to a quarter of it at
// most.
TEST_F(CursorNavTest, AWalkThatGoesOnReadsAheadInGrowingRuns) {
  constexpr int32_t kRows = 4000;
  engine_.SetMaxTableDataBufferSize(4 << 20);
  engine_.SetMaxTableDataBufferCount(kRows * 2);
  CreateRows(kRows, 2);
  Held cursor(OpenCursor());
  cursor->Table()->DataFile().DiscardAll();
  cursor->SetIndexNumber(kPhysicalOrder);
  const int64_t width = static_cast<int64_t>(cursor->RecordSize());
  const auto runOf = [&](int64_t bytes) { return std::max<int64_t>(bytes / width, 1); };

  int64_t calls = cursor->ReadAheadCalls();
  int64_t records = cursor->ReadAheadRecords();
  std::vector<int64_t> runs;
  std::vector<uint8_t> out(cursor->RecordSize());
  cursor->SetToBegin();
  while (cursor->GetNextRecord(out.data()) == VASKOR_NONE) {
    if (cursor->ReadAheadCalls() == calls) continue;
    runs.push_back(cursor->ReadAheadRecords() - records);
    calls = cursor->ReadAheadCalls();
    records = cursor->ReadAheadRecords();
  }
  ASSERT_GE(runs.size(), 6u);
  for (size_t n = 0; n + 1 < runs.size(); ++n) {
    const int64_t limit = runOf(std::min<int64_t>(int64_t{4096} << n, 64 * 1024));
    EXPECT_EQ(runs[n], limit) << "run " << n;
  }

  cursor->SetIndexName("ByName");
  const std::vector<uint8_t> wanted = RecordOf(*cursor.Cursor, "R2000");
  cursor->Table()->DataFile().DiscardAll();
  ASSERT_TRUE(cursor->Find(false, wanted.data(), 0, 0, false, out.data()));
  ASSERT_EQ(cursor->GetNextRecord(out.data()), VASKOR_NONE);
  EXPECT_LE(cursor->ReadAheadRecords() - records, 1 + runOf(4096)) << "a find starts short again";
}

TEST_F(CursorNavTest, AWalkInASmallCacheReadsAheadAQuarterOfItAtMost) {
  constexpr int32_t kRows = 2000;
  constexpr int32_t kBuffers = 400;
  engine_.SetMaxTableDataBufferSize(4 << 20);
  engine_.SetMaxTableDataBufferCount(kBuffers);
  CreateRows(kRows);
  Held cursor(OpenCursor());
  cursor->Table()->DataFile().DiscardAll();
  cursor->SetIndexNumber(kPhysicalOrder);
  const int64_t limit = std::max<int64_t>(4096 / static_cast<int64_t>(cursor->RecordSize()), kBuffers / 4);
  int64_t calls = cursor->ReadAheadCalls();
  int64_t records = cursor->ReadAheadRecords();
  int64_t longest = 0;
  std::vector<uint8_t> out(cursor->RecordSize());
  cursor->SetToBegin();
  while (cursor->GetNextRecord(out.data()) == VASKOR_NONE) {
    if (cursor->ReadAheadCalls() == calls) continue;
    longest = std::max(longest, cursor->ReadAheadRecords() - records);
    calls = cursor->ReadAheadCalls();
    records = cursor->ReadAheadRecords();
  }
  EXPECT_EQ(longest, limit);
}

TEST_F(CursorNavTest, AFindByAWholeKeyReadsOnlyItsRecordAndReadingOnReadsAheadAgain) {
  // Names in physical order, so that the name index runs along the data file.
  CreateTable("orders", 0, {.IndexPageSize = 1024}, OrderFields(), 2);
  std::vector<Row> rows;
  for (int32_t i = 0; i < 300; ++i) {
    const std::string digits = std::to_string(i);
    rows.push_back({"R" + std::string(3 - digits.size(), '0') + digits, 10 * (i + 1)});
  }
  Populate("orders", rows);
  Held cursor(OpenCursor());
  cursor->SetIndexName("ByName");
  const int64_t calls = cursor->ReadAheadCalls();
  const int64_t records = cursor->ReadAheadRecords();
  std::vector<uint8_t> out(cursor->RecordSize());
  const std::vector<uint8_t> wanted = RecordOf(*cursor.Cursor, "R250");
  ASSERT_TRUE(cursor->Find(false, wanted.data(), 0, 0, false, out.data()));
  EXPECT_EQ(NameOf(out.data()), "R250");
  EXPECT_EQ(cursor->ReadAheadCalls(), calls + 1) << "the record was not cached yet";
  EXPECT_EQ(cursor->ReadAheadRecords(), records + 1);
  ASSERT_EQ(cursor->GetNextRecord(out.data()), VASKOR_NONE);
  EXPECT_EQ(NameOf(out.data()), "R251");
  EXPECT_EQ(cursor->ReadAheadCalls(), calls + 2);
  EXPECT_GT(cursor->ReadAheadRecords(), records + 2) << "a scan from the found record reads ahead";
}

TEST_F(CursorNavTest, AnotherCursorsDeleteRepositionsOnTheNextKey) {
  CreateRows(10);
  Held writer(OpenCursor());
  // Each case deletes one record; the positions are chosen so that the neighbours are still there.
  struct Case {
    uint8_t Order;
    int32_t Position;
  };
  for (const Case& c : {Case{kPrimaryIndexNumber, 3}, Case{1, 3}, Case{kPhysicalOrder, 5}}) {
    const uint8_t order = c.Order;
    SCOPED_TRACE(static_cast<int>(order));
    Held reader(OpenCursor());
    reader->SetIndexNumber(order);
    ASSERT_TRUE(reader->SetToRecNo(c.Position));
    const int32_t current = CurrentAmount(*reader.Cursor);
    const int32_t count = reader->GetRecordCount();
    DeleteSlot(*writer.Cursor, reader->GetPhysicalRecordNumber());

    // The next read notices the change: the cursor stands on the following key, one record less.
    std::vector<uint8_t> record(reader->RecordSize());
    ASSERT_EQ(reader->GetPriorRecord(record.data()), VASKOR_NONE);
    const int32_t step = order == 1 ? -10 : 10;
    EXPECT_EQ(AmountOf(record.data()), current - step) << "the record before the deleted one";
    ASSERT_EQ(reader->GetNextRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(AmountOf(record.data()), current + step) << "the deleted one is gone";
    EXPECT_EQ(reader->GetRecordCount(), count - 1);
    EXPECT_EQ(reader->GetRecordNumber(), c.Position);
    EXPECT_EQ(Forward(*reader.Cursor).size(), static_cast<size_t>(count - 1));
  }
}

TEST_F(CursorNavTest, ReadingOnAfterAnotherCursorsDeleteReturnsTheRecordThatFollowedIt) {
  CreateRows(10);
  Held writer(OpenCursor());
  struct Case {
    uint8_t Order;
    int32_t Position;
  };
  for (const Case& c : {Case{kPrimaryIndexNumber, 3}, Case{1, 3}, Case{kPhysicalOrder, 5}}) {
    SCOPED_TRACE(static_cast<int>(c.Order));
    Held reader(OpenCursor());
    reader->SetIndexNumber(c.Order);
    ASSERT_TRUE(reader->SetToRecNo(c.Position));
    const int32_t current = CurrentAmount(*reader.Cursor);
    DeleteSlot(*writer.Cursor, reader->GetPhysicalRecordNumber());
    const int32_t step = c.Order == 1 ? -10 : 10;
    std::vector<uint8_t> record(reader->RecordSize());
    ASSERT_EQ(reader->GetNextRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(AmountOf(record.data()), current + step) << "no record is skipped";
    ASSERT_EQ(reader->GetPriorRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(AmountOf(record.data()), current - step);
  }
  // Standing on the last record when it goes: there is nothing after it.
  for (const uint8_t order : {kPrimaryIndexNumber, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    Held reader(OpenCursor());
    reader->SetIndexNumber(order);
    ASSERT_TRUE(reader->SetToRecNo(reader->GetRecordCount()));
    const int32_t last = CurrentAmount(*reader.Cursor);
    DeleteSlot(*writer.Cursor, reader->GetPhysicalRecordNumber());
    std::vector<uint8_t> record(reader->RecordSize());
    EXPECT_EQ(reader->GetNextRecord(record.data()), VASKOR_EOF);
    ASSERT_EQ(reader->GetPriorRecord(record.data()), VASKOR_NONE);
    EXPECT_LT(AmountOf(record.data()), last);
  }
}

// A step reads from the cursor's copy of its leaf while the cache holds that leaf unchanged; a record
// put next to the cursor's entry must still be the next one read, each way.
TEST_F(CursorNavTest, ReadingOnReturnsARecordPutNextToTheCursor) {
  CreateRows(40, 2);
  struct Case {
    uint8_t Order;
    std::string Name;
    int32_t Amount;
    // One exclusive cursor that writes too: no change check before its reads, only the cache can tell
    // that the leaf changed. Else another cursor writes.
    bool Exclusive;
  };
  // ByAmount runs down, so 205 and then 206 follow 210 there; ByName puts "R20b" and then "R20a" right
  // after "R20".
  for (const Case& c : {Case{1, "X", 205, true}, Case{2, "R20b", 2, true}, Case{1, "Y", 206, false},
                        Case{2, "R20a", 1, false}}) {
    SCOPED_TRACE(std::to_string(c.Order) + (c.Exclusive ? " exclusive" : " shared"));
    Held reader(OpenCursor("orders", c.Exclusive));
    reader->SetIndexNumber(c.Order);
    std::vector<uint8_t> record(reader->RecordSize());
    // Two steps onto the record, so that the reader stands there by its own walk.
    ASSERT_TRUE(reader->SetToRecNo(c.Order == 1 ? 18 : 12));
    ASSERT_EQ(reader->GetNextRecord(record.data()), VASKOR_NONE);
    ASSERT_EQ(reader->GetNextRecord(record.data()), VASKOR_NONE);
    ASSERT_EQ(AmountOf(record.data()), 210);
    std::vector<uint8_t> added = RecordOf(*reader.Cursor, c.Name, c.Amount);
    if (c.Exclusive) {
      reader->AppendRecord(added.data(), false, true);
    } else {
      Held writer(OpenCursor());
      writer->AppendRecord(added.data(), false, true);
    }

    ASSERT_EQ(reader->GetNextRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(NameOf(record.data()), c.Name);
    ASSERT_EQ(reader->GetPriorRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(AmountOf(record.data()), 210);
  }
}

// A range read again from either edge lands where a descent lands, whether its edge lies inside a leaf
// or on a leaf's first or last entry, and moves with keys another cursor adds at its edges.
TEST_F(CursorNavTest, RangesReadAgainFindTheirEdgesOnEveryLeaf) {
  constexpr int32_t kCount = 300;
  CreateRows(kCount, 2);
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(2);  // by name
  std::vector<std::string> names;
  for (int32_t i = 0; i < kCount; ++i) names.push_back("R" + std::to_string(i));
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> record(cursor->RecordSize());
  const auto check = [&](const std::string& low, const std::string& high, const std::string& first,
                         const std::string& last, int32_t count) {
    SCOPED_TRACE(low + ".." + high);
    const std::vector<uint8_t> start = RecordOf(*cursor.Cursor, low);
    const std::vector<uint8_t> end = RecordOf(*cursor.Cursor, high);
    cursor->SetRange(false, start.data(), 0, end.data(), 0);
    EXPECT_EQ(cursor->GetRecordCount(), count);
    for (int pass = 0; pass < 2; ++pass) {
      cursor->SetToBegin();
      ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
      EXPECT_EQ(NameOf(record.data()), first);
      EXPECT_EQ(cursor->GetRecordNumber(), 1);
      cursor->SetToEnd();
      ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
      EXPECT_EQ(NameOf(record.data()), last);
      EXPECT_EQ(cursor->GetRecordNumber(), count);
    }
  };
  for (int32_t i = 0; i < kCount; ++i) {
    const auto at = static_cast<size_t>(i);
    check(names[at], names[at], names[at], names[at], 1);
    const size_t to = std::min<size_t>(at + 7, names.size() - 1);
    check(names[at], names[to], names[at], names[to], static_cast<int32_t>(to - at + 1));
  }
  // R15, R150 .. R159; then another cursor adds a key before the first and one after the last.
  check("R14z", "R15zz", "R15", "R159", 11);
  {
    Held writer(OpenCursor());
    for (const char* name : {"R14zz", "R15z"}) {
      std::vector<uint8_t> added = RecordOf(*writer.Cursor, name, 1);
      writer->AppendRecord(added.data(), false, true);
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(NameOf(record.data()), "R14zz");
    cursor->SetToEnd();
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(NameOf(record.data()), "R15z");
    EXPECT_EQ(cursor->GetRecordNumber(), 13);
  }
  EXPECT_EQ(cursor->GetRecordCount(), 13);
}

TEST_F(CursorNavTest, TheDeletedLastRecordLeavesTheCursorOnTheNewLast) {
  CreateTable("orders", 3);
  Held writer(OpenCursor());
  Held reader(OpenCursor());
  reader->SetToEnd();
  ASSERT_EQ(CurrentAmount(*reader.Cursor), 30);
  DeleteSlot(*writer.Cursor, 3);
  std::vector<uint8_t> record(reader->RecordSize());
  EXPECT_EQ(reader->GetNextRecord(record.data()), VASKOR_EOF);
  ASSERT_EQ(reader->GetPriorRecord(record.data()), VASKOR_NONE);
  EXPECT_EQ(AmountOf(record.data()), 20);
}

TEST_F(CursorNavTest, RepositionKeepsTheRecordAcrossAnIndexSwitch) {
  CreateRows(50);
  Held cursor(OpenCursor());
  ASSERT_TRUE(cursor->SetToRecNo(12));
  cursor->SetIndexNumber(1);
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 120);
  EXPECT_EQ(cursor->GetRecordNumber(), 39);
  cursor->SetIndexNumber(kPhysicalOrder);
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 120);
  EXPECT_EQ(cursor->GetRecordNumber(), 12);
  cursor->SetIndexNumber(kPrimaryIndexNumber);
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 120);
  EXPECT_EQ(cursor->GetRecordNumber(), 12);
}

TEST_F(CursorNavTest, ADamagedIndexEntryIsCorruptionNotAnAppend) {
  CreateTable("orders", 2);
  Held cursor(OpenCursor("orders", true));
  TKeyBuffer key{};
  std::vector<uint8_t> record = RecordOf(*cursor.Cursor, "X", 1);
  PutInt32LE(record.data() + 5, 99);  // record id beyond the others: the key sorts last
  cursor->BuildKey(record.data(), key.data());
  cursor->InsertKey(key.data(), 3);  // a slot the data file does not have
  const int32_t slots = cursor->GetLastRecordNumber();
  EXPECT_EQ(RaisedError([&] { cursor->SetToEnd(); }).Code, VASKOR_INDEXCORRUPT);
  EXPECT_EQ(cursor->GetLastRecordNumber(), slots);
}

TEST_F(CursorNavTest, LoadPhysicalRecordReadsAnySlotOfTheDataFile) {
  CreateTable("orders", 4);
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kPhysicalOrder);  // as table streams read
  cursor->LoadPhysicalRecord(3);
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 30);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);
  EXPECT_FALSE(cursor->Bof() || cursor->Eof());
  cursor->LoadPhysicalRecord(5);
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 0) << "beyond the slots: the buffer is cleared";
  cursor->LoadPhysicalRecord(0);
  EXPECT_EQ(CurrentAmount(*cursor.Cursor), 0);
}

TEST_F(CursorNavTest, RaiseErrorNamesTheTableAndIgnoresZero) {
  CreateTable("orders", 1);
  Held cursor(OpenCursor());
  EXPECT_EQ(RaisedError([&] { cursor->RaiseError(0); }).Code, 0);
  const TRaisedError raised = RaisedError([&] { cursor->RaiseError(VASKOR_EOF, "reading on"); });
  EXPECT_EQ(raised.Code, VASKOR_EOF);
  EXPECT_EQ(raised.Table, "orders");
}

// A SetToBegin right after another one on an unshared cursor may leave the cursor where it stands; what
// happened in between must still show: every read from the beginning matches the walk from the end.
TEST_F(CursorNavTest, ASecondSetToBeginSeesWhatMovedSinceTheFirst) {
  struct Case {
    const char* Name;
    int32_t Rows;
    std::function<void(TDataCursor&)> Act;
  };
  const auto readOne = [](TDataCursor& cursor) {
    std::vector<uint8_t> record(cursor.RecordSize());
    ASSERT_EQ(cursor.GetNextRecord(record.data()), VASKOR_NONE);
  };
  const auto append = [](int32_t amount) {
    return [amount](TDataCursor& cursor) {
      std::vector<uint8_t> record(cursor.RecordSize(), 0);
      record[NameField().RecordOffset] = 1;
      const std::string name = "N" + std::to_string(amount);
      std::memcpy(record.data() + NameField().RecordOffset + 1, name.data(), name.size());
      record[AmountField().RecordOffset] = 1;
      PutInt32LE(record.data() + AmountField().RecordOffset + 1, amount);
      cursor.AppendRecord(record.data(), false, true);
    };
  };
  const std::vector<Case> cases = {
      {"nothing", 300, [](TDataCursor&) {}},
      {"nothing, one row", 1, [](TDataCursor&) {}},
      {"nothing, no rows", 0, [](TDataCursor&) {}},
      {"first record read", 300, readOne},
      {"only record read", 1, readOne},
      {"at the end", 300, [](TDataCursor& cursor) { cursor.SetToEnd(); }},
      {"a record before the first appended", 300, append(100000)},
      {"a record into an empty table", 0, append(7)},
      {"a record after the only one appended", 1, append(1)},
      {"the first record deleted", 300,
       [&](TDataCursor& cursor) {
         std::vector<uint8_t> record(cursor.RecordSize());
         readOne(cursor);
         ASSERT_EQ(cursor.GetCurRecord(record.data(), false), VASKOR_NONE);
         cursor.DeleteRecord(record.data(), false);
       }},
      {"the only record deleted", 1,
       [&](TDataCursor& cursor) {
         std::vector<uint8_t> record(cursor.RecordSize());
         readOne(cursor);
         ASSERT_EQ(cursor.GetCurRecord(record.data(), false), VASKOR_NONE);
         cursor.DeleteRecord(record.data(), false);
       }},
      {"the first record moved last", 300,
       [&](TDataCursor& cursor) {
         std::vector<uint8_t> record(cursor.RecordSize());
         readOne(cursor);
         ASSERT_EQ(cursor.GetCurRecord(record.data(), true), VASKOR_NONE);
         PutInt32LE(record.data() + AmountField().RecordOffset + 1, 1);
         cursor.ModifyRecord(record.data(), true, false);
       }},
      {"the only record changed", 1,
       [&](TDataCursor& cursor) {
         std::vector<uint8_t> record(cursor.RecordSize());
         readOne(cursor);
         ASSERT_EQ(cursor.GetCurRecord(record.data(), true), VASKOR_NONE);
         PutInt32LE(record.data() + AmountField().RecordOffset + 1, 4);
         cursor.ModifyRecord(record.data(), true, false);
       }},
      {"another index", 300, [](TDataCursor& cursor) { cursor.SetIndexNumber(kPrimaryIndexNumber); }},
      {"physical order", 300, [](TDataCursor& cursor) { cursor.SetIndexNumber(kPhysicalOrder); }},
      {"a range", 300,
       [](TDataCursor& cursor) {
         std::vector<uint8_t> low(cursor.RecordSize(), 0);
         std::vector<uint8_t> high(cursor.RecordSize(), 0);
         uint8_t value[4];
         PutInt32LE(value, 2000);
         cursor.PutField(2, low.data(), false, false, value);
         PutInt32LE(value, 1000);
         cursor.PutField(2, high.data(), false, false, value);
         cursor.SetRange(false, low.data(), 1, high.data(), 1);
       }},
      {"emptied", 300, [](TDataCursor& cursor) { cursor.EmptyTable(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "marked" + std::to_string(n++);
    CreateTable(name, 0, {.IndexPageSize = 1024}, OrderFields(), 1);
    std::vector<Row> rows;
    for (int32_t i = 0; i < c.Rows; ++i) rows.push_back({"R" + std::to_string(i), 10 * (i + 1)});
    Populate(name, rows);
    Held cursor(OpenCursor(name, true));
    cursor->SetIndexNumber(1);
    cursor->SetToBegin();
    c.Act(*cursor.Cursor);
    cursor->SetToBegin();
    const bool bof = cursor->Bof();
    const bool eof = cursor->Eof();
    const int32_t count = cursor->GetRecordCount();
    const int32_t number = cursor->GetRecordNumber();
    std::vector<int32_t> walked;
    std::vector<uint8_t> record(cursor->RecordSize());
    while (cursor->GetNextRecord(record.data()) == VASKOR_NONE) walked.push_back(AmountOf(record.data()));
    std::vector<int32_t> expected = Backward(*cursor.Cursor);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(walked, expected);
    EXPECT_TRUE(bof);
    EXPECT_EQ(eof, expected.empty());
    EXPECT_EQ(count, static_cast<int32_t>(expected.size()));
    // The beginning placed afresh, then once more with nothing in between.
    cursor->SetToBegin();
    EXPECT_EQ(cursor->GetRecordNumber(), number);
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->Bof());
    EXPECT_EQ(cursor->GetRecordNumber(), number);
    EXPECT_EQ(Forward(*cursor.Cursor), expected);
  }
}

// GetFirstRecord reads as SetToBegin then GetNextRecord over every shape of view, on shared and
// exclusive cursors, also when another cursor changed the table since both last read; SetToBegin itself
// leaves the first record as the current one. Each pair of cursors is compared read by read: the
// result, the record, the flags and the record number, on to the end and back.
TEST_F(CursorNavTest, GetFirstRecordReadsAsSetToBeginThenGetNextRecord) {
  constexpr int32_t kRows = 300;
  const auto range = [](int32_t low, int32_t high) {
    return [low, high](TDataCursor& cursor) {
      cursor.SetIndexNumber(kPrimaryIndexNumber);
      std::vector<uint8_t> from(cursor.RecordSize(), 0);
      std::vector<uint8_t> to(cursor.RecordSize(), 0);
      uint8_t value[4];
      PutInt32LE(value, low);
      cursor.PutField(2, from.data(), false, false, value);
      PutInt32LE(value, high);
      cursor.PutField(2, to.data(), false, false, value);
      cursor.SetRange(false, from.data(), 1, to.data(), 1);
    };
  };
  const auto order = [](uint8_t number) {
    return [number](TDataCursor& cursor) { cursor.SetIndexNumber(number); };
  };
  const auto filtered = [](bool keyList) {
    return [keyList](TDataCursor& cursor) {
      cursor.SetIndexNumber(kPrimaryIndexNumber);
      FilterBy(
          cursor, [](int32_t amount) { return amount % 70 == 0; }, keyList);
    };
  };
  // Done by a cursor of its own between the twins' first reads and their second.
  const auto deleteFirst = [](TDataCursor& writer) {
    std::vector<uint8_t> record(writer.RecordSize());
    writer.SetIndexNumber(kPrimaryIndexNumber);
    writer.SetToBegin();
    ASSERT_EQ(writer.GetNextRecord(record.data()), VASKOR_NONE);
    writer.DeleteRecord(record.data(), false);
  };
  const auto appendAt = [](int32_t amount) {
    return [amount](TDataCursor& writer) {
      std::vector<uint8_t> record(writer.RecordSize(), 0);
      record[NameField().RecordOffset] = 1;
      std::memcpy(record.data() + NameField().RecordOffset + 1, "new", 3);
      record[AmountField().RecordOffset] = 1;
      PutInt32LE(record.data() + AmountField().RecordOffset + 1, amount);
      writer.AppendRecord(record.data(), false, true);
    };
  };
  struct Case {
    const char* Name;
    int32_t Rows;
    std::function<void(TDataCursor&)> View;
    std::function<void(TDataCursor&)> Change;
  };
  const std::vector<Case> cases = {
      {"primary index", kRows, order(kPrimaryIndexNumber), {}},
      {"secondary index", kRows, order(1), {}},
      {"physical order", kRows, order(kPhysicalOrder), {}},
      {"one row", 1, order(kPrimaryIndexNumber), {}},
      {"empty table", 0, order(kPrimaryIndexNumber), {}},
      {"a range of one key", kRows, range(1500, 1500), {}},
      {"a range of no key", kRows, range(1505, 1505), {}},
      {"a range over leaves", kRows, range(400, 2200), {}},
      {"a range past every key", kRows, range(5000, 6000), {}},
      {"a range from the first key", kRows, range(10, 30), {}},
      {"a filter", kRows, filtered(false), {}},
      {"a filter's key list", kRows, filtered(true), {}},
      {"the first record deleted", kRows, order(kPrimaryIndexNumber), deleteFirst},
      {"the only record deleted", 1, order(kPrimaryIndexNumber), deleteFirst},
      {"a record put before the first", kRows, order(kPrimaryIndexNumber), appendAt(5)},
      {"a record put into a range of one key", kRows, range(1505, 1505), appendAt(1505)},
      {"a record put into an empty table", 0, order(kPhysicalOrder), appendAt(5)},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool exclusive : {false, true}) {
      if (exclusive && c.Change) continue;
      SCOPED_TRACE(std::string(c.Name) + (exclusive ? ", exclusive" : ", shared"));
      const std::string name = "first" + std::to_string(n++);
      CreateTable(name, 0, {.IndexPageSize = 1024}, OrderFields(), 1);
      std::vector<Row> rows;
      for (int32_t i = 0; i < c.Rows; ++i) rows.push_back({"R" + std::to_string(i), 10 * (i + 1)});
      Populate(name, rows);
      Held twice(OpenCursor(name, exclusive));
      // An exclusive open shuts out the twin: it then reads, one after the other, as its own twin.
      std::optional<Held> other;
      if (!exclusive) other.emplace(OpenCursor(name));
      TDataCursor& stepped = *twice.Cursor;
      TDataCursor& direct = exclusive ? stepped : *other->Cursor;
      c.View(stepped);
      if (&direct != &stepped) c.View(direct);
      std::vector<uint8_t> record(stepped.RecordSize());
      std::vector<uint8_t> otherRecord(stepped.RecordSize());
      struct Read {
        int32_t Result;
        int32_t Amount;
        bool Bof;
        bool Eof;
        int32_t Number;
        bool operator==(const Read&) const = default;
      };
      // Every read from the first on, forward to the end and one back.
      const auto walk = [&](TDataCursor& cursor, std::vector<uint8_t>& bytes, bool first) {
        std::vector<Read> reads;
        int32_t result = first ? cursor.GetFirstRecord(bytes.data()) : cursor.GetNextRecord(bytes.data());
        for (int guard = 0; guard <= c.Rows + 2; ++guard) {
          reads.push_back(
              {result, AmountOf(bytes.data()), cursor.Bof(), cursor.Eof(), cursor.GetRecordNumber()});
          if (result != VASKOR_NONE) break;
          result = cursor.GetNextRecord(bytes.data());
        }
        result = cursor.GetPriorRecord(bytes.data());
        reads.push_back(
            {result, AmountOf(bytes.data()), cursor.Bof(), cursor.Eof(), cursor.GetRecordNumber()});
        return reads;
      };
      for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1 && c.Change) {
          Held writer(OpenCursor(name));
          c.Change(*writer.Cursor);
        }
        stepped.SetToBegin();
        const bool empty = stepped.Bof() && stepped.Eof();
        if (!empty) {
          EXPECT_TRUE(stepped.Bof());
          EXPECT_FALSE(stepped.Eof());
        }
        const int32_t current = CurrentAmount(stepped);
        const std::vector<Read> expected = walk(stepped, record, false);
        if (!empty) {
          EXPECT_EQ(current, expected.front().Amount) << "the first record is the current one";
        }
        EXPECT_EQ(walk(direct, otherRecord, true), expected);
        EXPECT_EQ(otherRecord, record);
      }
    }
  }
}

}  // namespace
}  // namespace vaskor::test
