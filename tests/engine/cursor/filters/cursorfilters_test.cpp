// The cursor's filters: the list and its limits, the errors of a bad filter, callback filters and their
// place in the list, the visible set kept right through appends, changes and deletions, ranges and
// bookmarks under a filter, the sorted key list below the threshold, and locate without an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"
#include "tests/engine/cursor/filters/filterfixture.h"

namespace vaskor::test {
namespace {

TFilter* AddText(TDataCursor& cursor, const std::string& text) {
  return cursor.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
}

struct RaisedMessage {
  uint16_t Code = 0;
  std::string Message;
};

template <typename Action>
RaisedMessage MessageOf(Action action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return {error.ErrorCode, error.ErrorMessage};
  }
  return {};
}

TEST_F(FilterTest, ASixtyFifthFilterIsRefusedAndTheOthersStay) {
  MakeStock(0, 10);
  CursorHolder cursor(OpenCursor("stock"));
  for (int i = 0; i < 64; ++i) AddText(*cursor, "Qty = " + std::to_string(i));
  EXPECT_EQ(RaisedError([&] { AddText(*cursor, "Qty = 1"); }).Code, VASKOR_INTERNALLIMIT);
  EXPECT_EQ(cursor->FilterCount(), 64);
  EXPECT_EQ(cursor->GetFilter(63)->ExpressionText(), "Qty = 63");
}

TEST_F(FilterTest, BadFiltersRaiseInvalidFilterAndLeaveTheListAlone) {
  MakeStock(0, 10);
  CursorHolder cursor(OpenCursor("stock"));
  struct Case {
    const char* Text;
    const char* Message;  // the message opens with this; null: any
  };
  const Case cases[] = {
      {"Qty + 1", "filter expression must be a boolean expression"},
      {"Name", "filter expression must be a boolean expression"},
      {"Nonesuch = 1", nullptr},
      {"Qty = ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const RaisedMessage raised = MessageOf([&] { AddText(*cursor, c.Text); });
    EXPECT_EQ(raised.Code, VASKOR_INVALIDFILTER);
    if (c.Message != nullptr) {
      EXPECT_EQ(raised.Message.rfind(c.Message, 0), 0u) << raised.Message;
    }
  }
  const RaisedMessage none =
      MessageOf([&] { cursor->AddFilter(nullptr, {}, nullptr, false, nullptr, false, true, false, false); });
  EXPECT_EQ(none.Code, VASKOR_INVALIDFILTER);
  EXPECT_EQ(none.Message.rfind("invalid filter specified", 0), 0u) << none.Message;
  EXPECT_EQ(cursor->FilterCount(), 0);
}

TEST_F(FilterTest, AStrayClosingParenthesisEndsTheFilterText) {
  MakeStock(0, 20);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* stray = AddText(*cursor, "Qty = 1)");
  cursor->ActivateFilter(stray);
  const std::vector<int32_t> withStray = Ids(*cursor);
  cursor->DropFilter(stray);
  cursor->ActivateFilter(AddText(*cursor, "Qty = 1"));
  EXPECT_EQ(withStray, Ids(*cursor));
  EXPECT_FALSE(withStray.empty());
}

TEST_F(FilterTest, FiltersTheCursorDoesNotHaveAreRefused) {
  MakeStock(0, 10);
  CursorHolder cursor(OpenCursor("stock"));
  CursorHolder other(OpenCursor("stock"));
  TFilter* foreign = AddText(*other, "Qty = 1");
  EXPECT_EQ(RaisedError([&] { cursor->ActivateFilter(foreign); }).Code, VASKOR_NOSUCHFILTER);
  EXPECT_EQ(RaisedError([&] { cursor->DeactivateFilter(foreign); }).Code, VASKOR_NOSUCHFILTER);
  EXPECT_EQ(RaisedError([&] { cursor->DropFilter(foreign); }).Code, VASKOR_NOSUCHFILTER);
}

// Passes records whose Qty is odd; counts what it was asked.
struct OddQty {
  TDataCursor* Cursor = nullptr;
  std::vector<int32_t> Asked;
  static bool Test(void* data, uint16_t, const uint8_t* record, int32_t number) {
    auto& self = *static_cast<OddQty*>(data);
    self.Asked.push_back(number);
    bool isNull = false;
    uint8_t bytes[4] = {};
    self.Cursor->GetField(self.Cursor->GetFieldDefByName("Qty")->FieldNumber, record, isNull, bytes);
    return !isNull && GetInt32LE(bytes) % 2 == 1;
  }
};

TEST_F(FilterTest, ACallbackFilterEvaluatedAfterTheOthersSeesOnlyWhatTheyPass) {
  MakeStock(0, 40);
  CursorHolder cursor(OpenCursor("stock"));
  OddQty odd{cursor.get(), {}};
  TFilter* callback = cursor->AddFilter(&odd, {}, nullptr, false, OddQty::Test, true, true, false, false);
  TFilter* name = AddText(*cursor, "Name = 'berry'");
  ASSERT_EQ(cursor->GetFilter(0), name) << "an expression filter goes before the callback filter";
  ASSERT_EQ(cursor->GetFilter(1), callback);
  EXPECT_EQ(callback->OptimizationLevel(), 0);
  cursor->ActivateFilter(nullptr);
  EXPECT_GE(cursor->FilterTime(), 0.0);
  std::vector<int32_t> expected;
  std::vector<int32_t> berries;
  std::vector<uint8_t> record(cursor->RecordSize());
  for (int32_t id : Ids(*cursor)) expected.push_back(id);
  for (int32_t i = 1; i <= 40; ++i) {
    if (i % 5 != 0 && i % 11 != 0 && i % 8 == 3) berries.push_back(i);
  }
  for (int32_t asked : odd.Asked) {
    EXPECT_NE(std::find(berries.begin(), berries.end(), asked), berries.end()) << asked;
  }
  std::vector<int32_t> oddBerries;
  for (int32_t id : berries) {
    if (id % 9 != 0 && (id % 7) % 2 == 1) oddBerries.push_back(id);
  }
  EXPECT_EQ(Sorted(expected), Sorted(oddBerries));
  EXPECT_FALSE(oddBerries.empty());
}

TEST_F(FilterTest, TheVisibleSetFollowsAppendsChangesAndDeletions) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  cursor->SetIndexName("ByQty");
  cursor->ActivateFilter(AddText(*cursor, "Qty = 6"));
  const std::vector<int32_t> before = Ids(*cursor);
  ASSERT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(before.size()));

  std::vector<uint8_t> fresh = NewRecord(*cursor);
  PutText(*cursor, fresh, "Name", "fig");
  PutInt(*cursor, fresh, "Qty", 6);
  cursor->AppendRecord(fresh.data(), true, true);
  std::vector<uint8_t> other = NewRecord(*cursor);
  PutInt(*cursor, other, "Qty", 2);
  cursor->AppendRecord(other.data(), true, true);
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(before.size()) + 1);
  const std::vector<int32_t> after = Ids(*cursor);
  EXPECT_EQ(after.size(), before.size() + 1);

  // A change that takes a record out of the filter.
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  const int32_t changed = GetInt(*cursor, record, "ID");
  PutInt(*cursor, record, "Qty", 1);
  cursor->ModifyRecord(record.data(), true, true);
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(after.size()) - 1);
  const std::vector<int32_t> changedIds = Ids(*cursor);
  EXPECT_EQ(std::count(changedIds.begin(), changedIds.end(), changed), 0);

  // Deleting a visible record.
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  cursor->DeleteRecord(record.data(), true);
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(changedIds.size()) - 1);
  EXPECT_EQ(Ids(*cursor).size(), changedIds.size() - 1);
}

// A record another cursor took out of a filter after its activation is not walked, whether an index or
// the records built the filter's bitmap.
TEST_F(FilterTest, AWalkTestsARecordAnotherCursorChangedAfterActivation) {
  MakeStock(0, 30);
  for (const char* text : {"Qty = 6", "Extra = 7"}) {
    SCOPED_TRACE(text);
    CursorHolder reader(OpenCursor("stock"));
    CursorHolder writer(OpenCursor("stock"));
    reader->SetIndexName("ByQty");
    TFilter* filter = AddText(*reader, text);
    reader->ActivateFilter(filter);
    const std::vector<int32_t> before = Ids(*reader);
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(Ids(*reader), before);
    std::vector<uint8_t> record(writer->RecordSize());
    writer->SetToBegin();
    while (writer->GetNextRecord(record.data()) == 0 && GetInt(*writer, record, "ID") != before.front()) {
    }
    ASSERT_EQ(GetInt(*writer, record, "ID"), before.front());
    PutInt(*writer, record, "Qty", 1);
    PutInt(*writer, record, "Extra", 1);
    writer->ModifyRecord(record.data(), true, true);
    const std::vector<int32_t> after = Ids(*reader);
    EXPECT_EQ(std::count(after.begin(), after.end(), before.front()), 0);
    EXPECT_EQ(after.size(), before.size() - 1);
  }
}

// A filter's verdicts stand while the table shows what its evaluation saw, however many records the
// evaluation over a cache of a few of them reads in and pushes out; and a record changed after the
// evaluation is tested again when read, whether this cursor, another cursor of the session or a cursor
// of another session changed it. The changes go straight to the records, as a write that keeps the
// writer's own counters does; the changed record is one the reader holds neither in its cache nor in
// the run its walk read last, so that reading it again takes in the change.
TEST_F(FilterTest, VerdictsOutlastCacheMissesButNoChange) {
  constexpr int32_t kCached = 8;
  engine_.SetMaxTableDataBufferCount(kCached);
  MakeStock(0, 1000);
  TDataSession* otherSession = engine_.CreateSession();
  otherSession->SetLockRetryCount(2);
  otherSession->SetLockWaitTime(1);
  TDataDirectory otherDatabase(*otherSession, "Shop", dir_.Path());
  // Extra of record `number` under the cursor's write lock, flushed.
  const auto storeExtra = [](TDataCursor& cursor, int32_t number, int32_t extra) {
    TDataTable& table = *cursor.Table();
    cursor.BeginWrite();
    TRecord* record = nullptr;
    for (int attempt = 0; !table.GetRecord(&cursor, number, false, kDirectionNone, record); ++attempt) {
      ASSERT_LT(attempt, 2);
    }
    const size_t size = std::min<size_t>(cursor.RecordSize(), static_cast<size_t>(record->PayloadSize()));
    std::vector<uint8_t> image(record->Data(), record->Data() + size);
    PutInt(cursor, image, "Extra", extra);
    std::memcpy(record->Data(), image.data(), size);
    record->SetDirty(true);
    table.ReleaseRecord(record);
    cursor.FlushBuffers(false, false, true, false, false);
    cursor.EndWrite();
  };
  enum class Writer { ThisCursor, AnotherCursor, AnotherSession };
  for (const Writer writer : {Writer::ThisCursor, Writer::AnotherCursor, Writer::AnotherSession}) {
    SCOPED_TRACE(static_cast<int>(writer));
    CursorHolder reader(OpenCursor("stock"));
    TFilter* filter = AddText(*reader, "Extra >= 6");
    TDataFile& data = reader->Table()->DataFile();
    const uint64_t traffic = data.ChangeStamp();
    reader->ActivateFilter(filter);
    const std::vector<int32_t> before = Ids(*reader);
    ASSERT_GE(before.size(), 100u);
    EXPECT_LE(data.CachedCount(), kCached);
    EXPECT_NE(data.ChangeStamp(), traffic) << "records were placed and pushed out";
    // Record numbers are the IDs: the table was filled in ID order.
    for (const int32_t id : before) EXPECT_TRUE(filter->PassedUnchanged(id)) << id;

    // A passing record that the walk read past the cache fails from now on, and a failing one passes.
    const auto uncached = std::find_if(before.begin(), before.end(),
                                       [&data](int32_t id) { return data.FindCached(id) == nullptr; });
    ASSERT_NE(uncached, before.end());
    const int32_t failing = *uncached;
    int32_t passing = 1;
    while (std::count(before.begin(), before.end(), passing) != 0 || passing % 5 == 0) ++passing;
    if (writer == Writer::ThisCursor) {
      storeExtra(*reader, failing, 0);
      storeExtra(*reader, passing, 6);
    } else {
      CursorHolder other(TDataCursor::Create(writer == Writer::AnotherCursor ? *database_ : otherDatabase));
      other->SetTableName("stock");
      other->OpenCursor();
      storeExtra(*other, failing, 0);
      storeExtra(*other, passing, 6);
    }
    // The session's own table shows its writes at once; another session's once the reader takes them in.
    EXPECT_EQ(filter->PassedUnchanged(failing), writer == Writer::AnotherSession);
    const std::vector<int32_t> after = Ids(*reader);
    EXPECT_EQ(std::count(after.begin(), after.end(), failing), 0);
    std::set<int32_t> expected = Sorted(before);
    expected.erase(failing);
    expected.insert(passing);
    reader->ActivateFilter(filter);
    EXPECT_EQ(Sorted(Ids(*reader)), expected);

    // Back as it was, for the next writer.
    storeExtra(*reader, failing, 6);
    storeExtra(*reader, passing, 0);
  }
}

// A text added again is served from what its first preparation left, and only where that holds: the
// flags and the locale of the add take part, and columns resolve as on the first add.
TEST_F(FilterTest, AFilterTextAddedAgainPassesWhatItsFirstAddPassed) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  struct Case {
    const char* Text;
    bool CaseInsensitive;
  };
  const Case cases[] = {{"Name = 'APPLE'", false}, {"Name = 'APPLE'", true}, {"Qty = 3", false},
                        {"Name = 'APPLE'", false}, {"Qty = 3", true},        {"Name = 'APPLE'", true}};
  std::vector<std::vector<int32_t>> first(2);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Text) + (c.CaseInsensitive ? " (case-insensitive)" : "") + " round " +
                   std::to_string(round));
      TFilter* filter =
          cursor->AddFilter(nullptr, c.Text, nullptr, true, nullptr, false, true, c.CaseInsensitive, false);
      cursor->ActivateFilter(filter);
      const std::vector<int32_t> ids = Ids(*cursor);
      TDataBitmap evaluated;
      evaluated.SetSize(cursor->GetLastRecordNumber());
      cursor->EvaluateFilterOnBitmap(evaluated, filter->Expression(), kFreshEvaluation, nullptr, nullptr);
      EXPECT_EQ(Sorted(ids).size(), static_cast<size_t>(evaluated.CountSet()));
      if (std::string(c.Text) == "Name = 'APPLE'") {
        EXPECT_EQ(ids.empty(), !c.CaseInsensitive);
      }
      cursor->DropFilter(filter);
    }
  }
  // A text that names no field any more after it was kept fails as on its first add.
  EXPECT_EQ(RaisedError([&] { AddText(*cursor, "Nonesuch = 1"); }).Code, VASKOR_INVALIDFILTER);
  EXPECT_EQ(RaisedError([&] { AddText(*cursor, "Nonesuch = 1"); }).Code, VASKOR_INVALIDFILTER);
}

// A view of the stock table: its index, an optional Name range [Low, High] and the active filters.
struct ViewCase {
  const char* Label;
  const char* Index;
  const char* Low;
  const char* High;
  std::vector<const char*> Filters;
};
void PrintTo(const ViewCase& view, std::ostream* out) {
  *out << view.Label;
}

class FilterEditTest : public FilterTest, public ::testing::WithParamInterface<ViewCase> {
 protected:
  void OpenView(TDataCursor& cursor) {
    const ViewCase& view = GetParam();
    cursor.SetIndexName(view.Index);
    if (view.Low != nullptr) {
      std::vector<uint8_t> low = NewRecord(cursor);
      PutText(cursor, low, "Name", view.Low);
      std::vector<uint8_t> high = NewRecord(cursor);
      PutText(cursor, high, "Name", view.High);
      cursor.SetRange(false, low.data(), 1, high.data(), 1);
    }
    for (const char* text : view.Filters) cursor.ActivateFilter(AddText(cursor, text));
  }
  // The visible set and count of `cursor` are what a fresh cursor over the same view computes.
  void ExpectAsFresh(TDataCursor& cursor, const std::string& when) {
    SCOPED_TRACE(when);
    CursorHolder fresh(OpenCursor("stock"));
    OpenView(*fresh);
    EXPECT_EQ(Bits(cursor.Filters().Result), Bits(fresh->Filters().Result));
    EXPECT_EQ(cursor.GetRecordCount(), fresh->GetRecordCount());
    EXPECT_EQ(cursor.GetRecordCount(), static_cast<int32_t>(Ids(cursor).size()));
  }
};

// Edits made through a filtered cursor keep its visible set and count exactly where a fresh cursor
// over the same view computes them from scratch.
TEST_P(FilterEditTest, EditsKeepTheVisibleSetAsAFreshEvaluationWould) {
  // Each step: skip that many visible records, then set Qty (and Name when given), or delete (Qty -1).
  struct Step {
    int32_t Skip;
    int32_t Qty;
    const char* Name;
  };
  const Step steps[] = {
      {0, 5, nullptr},   // stays visible
      {1, 1, nullptr},   // leaves the filter
      {2, 6, "zebra"},   // leaves the range, if any
      {0, -1, nullptr},  // a visible record goes
      {3, 4, "banana"},  // stays, moves within the range
      {1, -1, nullptr},
  };
  MakeStock(0, 60);
  CursorHolder cursor(OpenCursor("stock"));
  OpenView(*cursor);
  ExpectAsFresh(*cursor, "opened");
  std::vector<uint8_t> record(cursor->RecordSize());
  int n = 0;
  for (const Step& step : steps) {
    const std::string when = "step " + std::to_string(++n);
    cursor->SetToBegin();
    for (int32_t i = 0; i <= step.Skip; ++i) ASSERT_EQ(cursor->GetNextRecord(record.data()), 0) << when;
    if (step.Qty < 0) {
      cursor->DeleteRecord(record.data(), true);
    } else {
      ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0) << when;
      PutInt(*cursor, record, "Qty", step.Qty);
      if (step.Name != nullptr) PutText(*cursor, record, "Name", step.Name);
      cursor->ModifyRecord(record.data(), true, false);
    }
    ExpectAsFresh(*cursor, when);
  }
  // Appends past the table's end: one that the view shows, one that it does not.
  for (int32_t qty : {6, 0}) {
    std::vector<uint8_t> added = NewRecord(*cursor);
    PutText(*cursor, added, "Name", "berry");
    PutInt(*cursor, added, "Qty", qty);
    PutInt(*cursor, added, "Extra", 1);
    cursor->AppendRecord(added.data(), true, true);
    ExpectAsFresh(*cursor, "append of Qty " + std::to_string(qty));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, FilterEditTest,
    ::testing::Values(ViewCase{"OneFilter", "ByQty", nullptr, nullptr, {"Qty >= 3"}},
                      ViewCase{"TwoFilters", "ByName", nullptr, nullptr, {"Qty >= 3", "Extra <> 4"}},
                      ViewCase{"RangeAndFilter", "ByName", "b", "cherry", {"Qty >= 3"}},
                      ViewCase{"PhysicalOrder", "", nullptr, nullptr, {"Qty >= 3 AND Extra < 9"}}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST_F(FilterTest, FilteredWalksFollowTheActiveIndexBothWays) {
  MakeStock(0, 60);
  CursorHolder cursor(OpenCursor("stock"));
  cursor->SetIndexName("ByQty");
  cursor->ActivateFilter(AddText(*cursor, "Qty BETWEEN 2 AND 4 AND Extra <> 3"));
  std::vector<int32_t> qty;
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) qty.push_back(GetInt(*cursor, record, "Qty"));
  ASSERT_FALSE(qty.empty());
  EXPECT_TRUE(std::is_sorted(qty.rbegin(), qty.rend())) << "descending index";
  for (int32_t q : qty) EXPECT_TRUE(q >= 2 && q <= 4) << q;
  std::vector<int32_t> backward = IdsBackward(*cursor);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, Ids(*cursor));
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(qty.size()));
}

TEST_F(FilterTest, ARangeAndAFilterNarrowEachOther) {
  MakeStock(0, 60);
  CursorHolder cursor(OpenCursor("stock"));
  cursor->SetIndexName("ByName");
  std::vector<uint8_t> low = NewRecord(*cursor);
  PutText(*cursor, low, "Name", "b");
  std::vector<uint8_t> high = NewRecord(*cursor);
  PutText(*cursor, high, "Name", "c");
  cursor->SetRange(false, low.data(), 1, high.data(), 1);
  cursor->ActivateFilter(AddText(*cursor, "Qty > 3"));
  std::vector<uint8_t> record(cursor->RecordSize());
  int32_t seen = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
    const std::string name = GetText(*cursor, record, "Name");
    EXPECT_TRUE(name >= "b" && name < "c") << name;
    EXPECT_GT(GetInt(*cursor, record, "Qty"), 3);
    ++seen;
  }
  EXPECT_GT(seen, 0);
  EXPECT_EQ(cursor->GetRecordCount(), seen);
  EXPECT_TRUE(cursor->Filters().KeyList.empty()) << "never a key list with a range";
}

TEST_F(FilterTest, ABookmarkLeadsBackToAFilteredRecord) {
  MakeStock(0, 40);
  CursorHolder cursor(OpenCursor("stock"));
  cursor->ActivateFilter(AddText(*cursor, "Extra = 4"));
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  const int32_t id = GetInt(*cursor, record, "ID");
  std::vector<uint8_t> bookmark(cursor->GetBookmarkSize());
  cursor->GetBookmark(bookmark.data());
  cursor->SetToEnd();
  EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), false, false));
  EXPECT_EQ(GetInt(*cursor,
                   std::vector<uint8_t>(cursor->CurrentRecord()->Data(),
                                        cursor->CurrentRecord()->Data() + cursor->RecordSize()),
                   "ID"),
            id);
}

TEST_F(FilterTest, TheKeyListIsBuiltOnlyBelowTheThreshold) {
  MakeStock(0, 1000, 0);
  CursorHolder cursor(OpenCursor("stock"));
  cursor->SetIndexName("ByName");
  struct Case {
    const char* Text;
    size_t Passing;
    bool List;
  };
  // 0.5 % of the table gets a list under the default threshold of 1 %, 2 % does not.
  const Case cases[] = {{"ID <= 78", 78, false}, {"ID <= 20", 20, false}, {"ID <= 5", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TFilter* filter = AddText(*cursor, c.Text);
    cursor->ActivateFilter(filter);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(c.Passing));
    EXPECT_EQ(cursor->Filters().KeyList.size(), c.List ? c.Passing : 0u);
    const std::vector<int32_t> ids = Ids(*cursor);
    EXPECT_EQ(ids.size(), c.Passing);
    if (c.List) {
      std::vector<std::string> names;
      std::vector<uint8_t> record(cursor->RecordSize());
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == 0) names.push_back(GetText(*cursor, record, "Name"));
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
      // Deleting a listed record takes its key out of the list.
      cursor->SetToBegin();
      ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
      cursor->DeleteRecord(record.data(), true);
      EXPECT_EQ(cursor->Filters().KeyList.size(), c.Passing - 1);
      EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(c.Passing) - 1);
      EXPECT_EQ(Ids(*cursor).size(), c.Passing - 1);
    }
    cursor->DropFilter(filter);
  }
}

TEST_F(FilterTest, FreeSlotsNeverCountWithoutAFilter) {
  MakeStock(0, 20);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* filter = AddText(*cursor, "Qty >= 0 OR Qty = NULL");
  cursor->ActivateFilter(filter);
  EXPECT_EQ(cursor->GetRecordCount(), 16);
  cursor->DeactivateFilter(filter);
  cursor->SetIndexNumber(kPhysicalOrder);
  EXPECT_EQ(cursor->GetRecordCount(), 16);
  EXPECT_EQ(Ids(*cursor).size(), 16u);
}

// A change of order with a filter active evaluates it again: the count is then what the cursor walks,
// in physical order as in an index's. Rows: I is 5, NULL, -3.
TEST_F(FilterTest, AChangeOfOrderKeepsTheCountToWhatIsWalked) {
  struct Case {
    const char* Text;
    std::vector<int32_t> Ids;  // in physical order
  };
  const Case cases[] = {
      {"NOT I NOT BETWEEN 1 AND NULL", {}},
      {"I NOT BETWEEN 1 AND NULL", {1, 2, 3}},
      {"NOT (I NOT BETWEEN NULL AND NULL)", {2}},
      {"I NOT BETWEEN NULL AND NULL OR I = 5", {1, 3}},
  };
  MakeMixed("mixed", MixedIndexes::Ascending, 0, 3);
  CursorHolder cursor(OpenCursor("mixed"));
  const uint8_t byI = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    cursor->SetIndexNumber(byI);
    TFilter* filter = AddText(*cursor, c.Text);
    cursor->ActivateFilter(filter);
    for (const uint8_t order : {kPhysicalOrder, uint8_t{0}, byI, kPhysicalOrder}) {
      SCOPED_TRACE("order " + std::to_string(order));
      cursor->SetIndexNumber(order);
      EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(c.Ids.size()));
      const std::vector<int32_t> walked = Ids(*cursor);
      EXPECT_EQ(Sorted(walked), Sorted(c.Ids));
      if (order == kPhysicalOrder) {
        EXPECT_EQ(walked, c.Ids);
      }
    }
    cursor->DropFilter(filter);
  }
}

TEST_F(FilterTest, LocateWithoutAnIndexSearchesThroughAFilter) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  const uint16_t fields[] = {cursor->GetFieldDefByName("Extra")->FieldNumber,
                             cursor->GetFieldDefByName("Qty")->FieldNumber};
  std::vector<uint8_t> values = NewRecord(*cursor);
  // Record 8: Extra (8 * 3) % 11 = 2, Qty 8 % 7 = 1.
  PutInt(*cursor, values, "Extra", 2);
  PutInt(*cursor, values, "Qty", 1);
  std::vector<uint8_t> out(cursor->RecordSize());
  ASSERT_TRUE(cursor->Locate(2, fields, values.data(), false, 0, out.data()));
  EXPECT_EQ(GetInt(*cursor, out, "ID"), 8);
  EXPECT_EQ(cursor->FilterCount(), 0) << "the temporary filter is gone";
  EXPECT_EQ(cursor->GetRecordCount(), 24);

  PutInt(*cursor, values, "Extra", 10);
  PutInt(*cursor, values, "Qty", 6);
  EXPECT_FALSE(cursor->Locate(2, fields, values.data(), false, 0, out.data()));
  EXPECT_EQ(GetInt(*cursor,
                   std::vector<uint8_t>(cursor->CurrentRecord()->Data(),
                                        cursor->CurrentRecord()->Data() + cursor->RecordSize()),
                   "ID"),
            8)
      << "back where it stood";
}

TEST_F(FilterTest, NewParametersRebindTheConstantsAndEvaluateAgain) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* filter = AddText(*cursor, "Qty = 1");
  cursor->ActivateFilter(filter);
  const int32_t ones = cursor->GetRecordCount();
  // The outer query's current value, as the SQL engine binds it into a sub-query's filter.
  TExpToken three;
  three.TokenClass = tcConstant;
  three.DataType = fdInteger;
  three.SetSize(4);
  PutInt32LE(three.Value(), 3);
  filter->Expression()->Right->ValueSource = &three;
  cursor->SetFilterParams(filter, nullptr, nullptr, 0);
  filter->Expression()->Right->ValueSource = nullptr;
  std::vector<uint8_t> record(cursor->RecordSize());
  int32_t seen = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
    EXPECT_EQ(GetInt(*cursor, record, "Qty"), 3);
    ++seen;
  }
  EXPECT_GT(seen, 0);
  EXPECT_EQ(cursor->GetRecordCount(), seen);
  EXPECT_NE(seen, ones);
}

// Passes the records whose ID is at most its limit, which the test moves.
struct UpTo {
  TDataCursor* Cursor = nullptr;
  int32_t Limit = 0;
  static bool Test(void* data, uint16_t, const uint8_t* record, int32_t) {
    auto& self = *static_cast<UpTo*>(data);
    uint8_t bytes[4] = {};
    bool isNull = false;
    self.Cursor->GetField(self.Cursor->GetFieldDefByName("ID")->FieldNumber, record, isNull, bytes);
    return GetInt32LE(bytes) <= self.Limit;
  }
};

TEST_F(FilterTest, ACallbackIsAskedAgainWheneverTheReadLockIsTaken) {
  MakeStock(0, 20, 0);
  session_->SetStrictChangeDetection(true);
  CursorHolder cursor(OpenCursor("stock"));
  UpTo upTo{cursor.get(), 5};
  cursor->ActivateFilter(cursor->AddFilter(&upTo, {}, nullptr, false, UpTo::Test, true, true, false, false));
  EXPECT_EQ(Ids(*cursor), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  upTo.Limit = 3;
  EXPECT_EQ(Ids(*cursor), (std::vector<int32_t>{1, 2, 3}));
  // Records the callback let through again come back only through a fresh evaluation.
  upTo.Limit = 4;
  EXPECT_EQ(Ids(*cursor), (std::vector<int32_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vaskor::test
