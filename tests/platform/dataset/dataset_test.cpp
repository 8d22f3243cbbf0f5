// Behaviour of the framework's dataset over a small in-memory table: navigation, editing, the error
// events and what a failed post leaves behind.
#include "platform/dataset/dataset.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory_dataset.h"

namespace vaskor {
namespace {

using test::MemoryDataSet;

// With rows 10, 20 and 30, two moves reach 30 while Eof is still false. It takes a third move,
// which finds no further row, to set Eof.
TEST(DataSet, NavigatesAndReportsTheEnds) {
  MemoryDataSet data({10, 20, 30});
  data.Open();
  EXPECT_EQ(data.State(), dsBrowse);
  EXPECT_TRUE(data.Bof());
  EXPECT_EQ(data.FieldByName("n").AsInteger(), 10);
  data.Next();
  data.Next();
  EXPECT_EQ(data.Fields(0).AsInteger(), 30);
  EXPECT_FALSE(data.Eof());
  data.Next();
  EXPECT_TRUE(data.Eof());
  EXPECT_EQ(data.Fields(0).AsInteger(), 30) << "a failed move keeps the current record";
  data.Last();
  data.Prior();
  EXPECT_EQ(data.Fields(0).AsInteger(), 20);
  data.Close();
  EXPECT_EQ(data.State(), dsInactive);
}

TEST(DataSet, EmptyDataSetIsBothAtTheBeginningAndTheEnd) {
  MemoryDataSet data({});
  data.Open();
  EXPECT_TRUE(data.IsEmpty());
  // With no rows there is no current record to delete, so the call raises instead of doing
  // nothing.
  EXPECT_THROW(data.Delete(), EDatabaseError);
}

TEST(DataSet, StateChecksRaiseTheirTexts) {
  MemoryDataSet data({1});
  try {
    data.First();
    // FAIL records the failure and returns from the test, so a call that raises nothing cannot
    // pass unnoticed.
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on a closed dataset");
  }
  data.Open();
  try {
    data.CheckInactive();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on an open dataset");
  }
  EXPECT_THROW(data.FieldByName("missing"), EDatabaseError);
  EXPECT_THROW(data.Fields(0).SetAsInteger(5), EDatabaseError) << "browse state takes no values";
}

// The new record gets 7 from OnNewRecord before Append returns, and posting makes the rows 1 and
// 7. Edit then works on the record just posted, so 7 becomes 8 and the rows end as 1 and 8. The
// post events come in a pair for the insert and again for the edit.
TEST(DataSet, AppendAndEditPostThroughTheHooks) {
  MemoryDataSet data({1});
  std::vector<std::string> events;
  data.BeforePost = [&](TDataSet&) { events.push_back("BeforePost"); };
  data.AfterPost = [&](TDataSet&) { events.push_back("AfterPost"); };
  // The lookup by "N" finds the field that the first test reads as "n", so field names match
  // regardless of case.
  data.OnNewRecord = [&](TDataSet& d) { d.FieldByName("N").SetAsInteger(7); };
  data.Open();
  data.Append();
  EXPECT_EQ(data.State(), dsInsert);
  EXPECT_EQ(data.Fields(0).AsInteger(), 7);
  data.Post();
  data.Edit();
  data.Fields(0).SetAsInteger(8);
  EXPECT_TRUE(data.Modified());
  data.Post();
  EXPECT_EQ(data.rows_, (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(events, (std::vector<std::string>{"BeforePost", "AfterPost", "BeforePost", "AfterPost"}));
}

TEST(DataSet, AFailedPostDropsThePendingRecord) {
  MemoryDataSet data({1});
  data.Open();
  data.Append();
  // The in-memory table refuses negative values when the record is posted, not when the field is
  // set.
  data.Fields(0).SetAsInteger(-5);
  EXPECT_THROW(data.Post(), EDatabaseError);
  EXPECT_EQ(data.State(), dsBrowse);
  // The next append starts clean instead of posting the bad record again.
  data.Append();
  data.Fields(0).SetAsInteger(2);
  data.Post();
  EXPECT_EQ(data.rows_, (std::vector<int32_t>{1, 2}));
}

// Dropping the record after the refused post runs BeforeCancel, which throws as well. The caller
// must still get the post's own error, "negative", and the dataset must still return to browse
// state.
TEST(DataSet, TheFailedPostsErrorTravelsEvenWhenCancellingFails) {
  MemoryDataSet data({});
  data.BeforeCancel = [](TDataSet&) { throw EDatabaseError("cancel refused"); };
  data.Open();
  data.Append();
  data.Fields(0).SetAsInteger(-1);
  try {
    data.Post();
    FAIL();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "negative");
  }
  EXPECT_EQ(data.State(), dsBrowse);
}

// Each case makes the first post fail once and answers the error event differently. Retry posts
// again and succeeds, so 3 is stored and the event has run once. Fail passes the database error to
// the caller, and abort raises EAbort in its place. All three end in browse state.
TEST(DataSet, PostErrorEventAnswers) {
  struct Case {
    TDataAction answer;
    bool raises;
    bool abort;
  };
  for (Case c : {Case{daRetry, false, false}, Case{daFail, true, false}, Case{daAbort, true, true}}) {
    MemoryDataSet data({});
    // One failure is enough: a second would call the event again on retry and break the count
    // checked below.
    data.failingPosts = 1;
    int calls = 0;
    data.OnPostError = [&](TDataSet&, const std::exception&, TDataAction& action) {
      ++calls;
      action = c.answer;
    };
    data.Open();
    data.Append();
    data.Fields(0).SetAsInteger(3);
    if (!c.raises) {
      data.Post();
      EXPECT_EQ(data.rows_, std::vector<int32_t>{3});
    } else if (c.abort) {
      EXPECT_THROW(data.Post(), EAbort);
    } else {
      EXPECT_THROW(data.Post(), EDatabaseError);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(data.State(), dsBrowse);
  }
}

TEST(DataSet, CancelAndDelete) {
  MemoryDataSet data({1, 2});
  data.Open();
  data.Edit();
  data.Fields(0).SetAsInteger(9);
  data.Cancel();
  EXPECT_EQ(data.Fields(0).AsInteger(), 1);
  // Cancel has put back 1, so this removes the first row, and the row after it, 2, becomes the
  // current record.
  data.Delete();
  EXPECT_EQ(data.rows_, std::vector<int32_t>{2});
  EXPECT_EQ(data.Fields(0).AsInteger(), 2);
  EXPECT_EQ(data.RecordCount(), 1);
}

}  // namespace
}  // namespace vaskor
