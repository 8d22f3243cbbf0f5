// Tests of the dataset's searching and restricting operations through the table component: set-key
// searches, ranges, Locate and Lookup, the finds, both filter kinds and their combination with ranges,
// index fields, and master-detail links.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/components/vaskortable.h"
#include "engine/cursor/cursor.h"
#include "platform/dataset/datasource.h"
#include "table_fixture.h"

namespace vaskor {
namespace {

// One row of the sample data. It has no member for Notes, so that memo is never assigned in the
// records People() posts.
struct TPerson {
  int32_t Id;
  const char* Name;
  const char* City;
  int32_t Amount;
};

// Listed out of every index's order.
const TPerson kPeople[] = {
    {3, "carol", "Oslo", 50}, {1, "alice", "Oslo", 30}, {5, "eve", "Rome", 40},
    {2, "Bob", "Rome", 10},   {4, "Dave", "Lima", 20},
};

// Each test builds its tables through this fixture, then compares record IDs. The expected strings
// follow from kPeople: by ID and by name, ignoring case, the order is 1 2 3 4 5, while by
// descending Amount it is 3 5 1 4 2.
class DataSetKeysTest : public test::TableTest {
 protected:
  // ID primary; ByName case-insensitive; ByAmount descending; Notes a memo. Open, on its first record.
  TVASKORTable& People() {
    TVASKORTable& table = Table("people");
    table.FieldDefs().Add("ID", ftInteger, 0, true);
    table.FieldDefs().Add("Name", ftString, 20);
    table.FieldDefs().Add("City", ftString, 20);
    table.FieldDefs().Add("Amount", ftInteger);
    table.FieldDefs().Add("Notes", ftMemo);
    table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    table.IndexDefs().Add("ByName", "Name", ixCaseInsensitive);
    // The last argument names the field that sorts downwards, so this index runs 50, 40, 30, 20,
    // 10. A range on it must therefore start at the larger amount.
    table.IndexDefs().Add("ByAmount", "Amount", 0, "Amount");
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table.Open();
    for (const TPerson& p : kPeople) {
      table.Append();
      table.FieldByName("ID").SetAsInteger(p.Id);
      table.FieldByName("Name").SetAsString(p.Name);
      table.FieldByName("City").SetAsString(p.City);
      table.FieldByName("Amount").SetAsInteger(p.Amount);
      table.Post();
    }
    // The last record posted is ID 4, so the cursor is moved to ID 1, the lowest key of the
    // primary index. Several tests count on starting there.
    table.First();
    return table;
  }

  static int32_t Id(TDataSet& data) { return data.FieldByName("ID").AsInteger(); }

  // The IDs the dataset shows from its first record on, separated by blanks.
  static std::string Ids(TDataSet& data) {
    std::string ids;
    // The walk uses the dataset's own First and Next, so the result shows the active index, range,
    // filter and master link at once. It leaves the cursor at the end of the data; a test that
    // cares which record is current must check it before calling this.
    for (data.First(); !data.Eof(); data.Next()) ids += (ids.empty() ? "" : " ") + std::to_string(Id(data));
    return ids;
  }
};

// Each case starts on ID 2, changes index and searches. FindKey must report whether the exact key
// exists, while FindNearest settles on the first key at or after the one given, in index order.
// The found value is not compared for the nearest cases. Expected records must not be last in
// their index, because the closing Next has to reach a different one.
TEST_F(DataSetKeysTest, SetKeySearchesOnEachKindOfIndex) {
  TVASKORTable& table = People();
  struct Case {
    const char* index;
    TVariant key;
    bool nearest;
    bool found;
    int32_t id;  // the record shown afterwards
  };
  const Case cases[] = {
      {"", int64_t{4}, false, true, 4},
      {"", int64_t{9}, false, false, 2},  // not found: the current record stays
      {"", int64_t{0}, true, true, 1},
      {"ByName", "CAROL", false, true, 3},
      {"ByName", "b", true, true, 2},
      {"ByName", "Zed", false, false, 2},
      {"ByAmount", int64_t{20}, false, true, 4},
      {"ByAmount", int64_t{35}, true, true, 1},  // descending: 30 is the first key after 35
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.key.AsString());
    // The previous case may have left ByName or ByAmount active. The key 2 is meant as an ID, and
    // under those indexes it would be compared with a name or an amount.
    table.SetIndexName("");
    ASSERT_TRUE(table.FindKey({int64_t{2}}));
    table.SetIndexName(c.index);
    ASSERT_EQ(Id(table), 2) << "switching the index keeps the record";
    if (c.nearest) {
      table.FindNearest({c.key});
    } else {
      EXPECT_EQ(table.FindKey({c.key}), c.found);
    }
    EXPECT_EQ(Id(table), c.id);
    EXPECT_EQ(table.State(), dsBrowse);
    // Guards against a search that shows one record while the underlying cursor stands elsewhere.
    // After the failed search for 9, for example, ID 2 is still shown and Next has to leave it.
    table.Next();
    EXPECT_NE(Id(table), c.id) << "the cursor moves on from the record shown";
  }
}

// Walks the key buffer through its states: SetKey starts a new key, EditKey reopens the committed
// one, Post commits and Cancel goes back to the last commit. Posting in this state only stores the
// key; the record shown moves when GotoKey runs.
TEST_F(DataSetKeysTest, KeyEditingAcceptsOnlyIndexFieldsAndCancelRestoresTheKey) {
  TVASKORTable& table = People();
  table.SetKey();
  EXPECT_EQ(table.State(), dsSetKey);
  EXPECT_EQ(ErrorOf([&] { table.FieldByName("City").SetAsString("Oslo"); }),
            "Field 'City' is not in the current index");
  table.FieldByName("ID").SetAsInteger(4);
  EXPECT_EQ(table.FieldByName("ID").AsInteger(), 4) << "fields read the key in set-key state";
  table.Post();
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(Id(table), 1) << "set-key state shows the record again afterwards";

  table.EditKey();
  EXPECT_EQ(table.FieldByName("ID").AsInteger(), 4) << "EditKey keeps the key";
  // This 2 is thrown away by Cancel, so GotoKey must land on 4, the key committed by the earlier
  // Post. Landing on 2 would mean the edit had leaked into the committed key.
  table.FieldByName("ID").SetAsInteger(2);
  table.Cancel();
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(Id(table), 4) << "the cancelled edit left the committed key";

  table.SetKey();
  table.FieldByName("ID").SetAsInteger(5);
  // Nothing posts the key explicitly here. If Next dropped the edit instead of committing it, the
  // GotoKey below would still search for 4.
  table.Next();  // moving commits the key edit first
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(Id(table), 5);
}

// Bounds are inclusive and given in index order. With ByName, "b" to "CZ" takes in Bob and carol,
// since case is ignored and carol sorts before cz; with ByAmount, 40 down to 20 gives IDs 5, 1 and
// 4.
TEST_F(DataSetKeysTest, RangesOnEachKindOfIndex) {
  TVASKORTable& table = People();
  struct Case {
    const char* index;
    TVariant start;
    TVariant end;
    const char* ids;
  };
  const Case cases[] = {
      {"", int64_t{2}, int64_t{4}, "2 3 4"},
      {"", int64_t{6}, int64_t{9}, ""},
      {"ByName", "b", "CZ", "2 3"},
      {"ByAmount", int64_t{40}, int64_t{20}, "5 1 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    table.SetIndexName(c.index);
    table.SetRange({c.start}, {c.end});
    EXPECT_EQ(Ids(table), c.ids);
    // Derives the count from the expected text, which works because the IDs have one digit each:
    // "2 3 4" has 5 characters, and (5 + 1) / 2 is 3. An empty text gives 1 / 2, which is 0.
    EXPECT_EQ(table.RecordCount(), static_cast<int32_t>((std::string(c.ids).size() + 1) / 2));
    table.CancelRange();
    EXPECT_EQ(table.RecordCount(), 5);
  }
}

TEST_F(DataSetKeysTest, EditingAppliedAndCancellingRanges) {
  TVASKORTable& table = People();
  // Through the base class, ApplyRange and CancelRange return whether they changed anything. This
  // reference is there to read those results.
  TVASKORDataSet& data = table;
  table.SetRangeStart();
  table.FieldByName("ID").SetAsInteger(2);
  table.SetRangeEnd();
  table.FieldByName("ID").SetAsInteger(3);
  table.ApplyRange();
  EXPECT_EQ(Ids(table), "2 3");
  EXPECT_FALSE(data.ApplyRange()) << "unchanged bounds leave the cursor alone";

  // EditRangeEnd reopens the existing bound, so the 3 can still be read before it is replaced, and
  // the start bound of 2 stays in force. SetRangeStart and SetRangeEnd begin a bound afresh
  // instead.
  table.EditRangeEnd();
  EXPECT_EQ(table.FieldByName("ID").AsInteger(), 3);
  table.FieldByName("ID").SetAsInteger(5);
  table.ApplyRange();
  EXPECT_EQ(Ids(table), "2 3 4 5");

  // Only the start bound: the range is open at its end.
  table.SetRangeStart();
  table.FieldByName("ID").SetAsInteger(4);
  table.SetRangeEnd();
  table.ApplyRange();
  EXPECT_EQ(Ids(table), "4 5");

  table.First();
  // Moves to ID 5, the second record of the range 4 to 5, so that keeping the record can be told
  // apart from a jump to the first record, which would show 1.
  table.Next();
  table.CancelRange();
  EXPECT_EQ(Id(table), 5) << "cancelling keeps the current record";
  EXPECT_EQ(Ids(table), "1 2 3 4 5");
  // The range is already gone, so a second cancel has nothing to do and reports false.
  EXPECT_FALSE(data.CancelRange());

  table.SetRange({int64_t{2}}, {int64_t{3}});
  table.SetIndexName("ByName");
  EXPECT_EQ(Ids(table), "1 2 3 4 5") << "switching the index removes the range";
}

// Uses a two-field primary key over six records, two IDs in each of three cities, to show bounds
// that fix just the leading field.
TEST_F(DataSetKeysTest, PartialRangeOnALeadingField) {
  TVASKORTable& table = Table("pairs");
  table.FieldDefs().Add("City", ftString, 20);
  table.FieldDefs().Add("ID", ftInteger);
  table.IndexDefs().Add("", "City;ID", ixPrimary | ixUnique);
  table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  table.Open();
  for (const char* city : {"Lima", "Oslo", "Rome"})
    for (int32_t id = 1; id <= 2; ++id) {
      table.Append();
      table.Fields(0).SetAsString(city);
      table.Fields(1).SetAsInteger(id);
      table.Post();
    }
  table.SetRange({"Oslo"}, {"Oslo"});
  EXPECT_EQ(table.RecordCount(), 2) << "one value of a two-field key ranges over its first field";
  table.SetRangeStart();
  table.Fields(0).SetAsString("Oslo");
  // Limits the bound being edited to City, so the unassigned ID plays no part in it. The count
  // belongs to one bound, which is why it is set again after SetRangeEnd. Oslo to Rome then covers
  // 2 + 2 = 4 records.
  table.SetKeyFieldCount(1);
  table.SetRangeEnd();
  table.Fields(0).SetAsString("Rome");
  table.SetKeyFieldCount(1);
  table.ApplyRange();
  EXPECT_EQ(table.RecordCount(), 4);
}

// Each case starts on ID 4. Locate searches from the first record rather than onwards from the
// current one: "ro" on City must give ID 2, although ID 5 is the next Rome after 4. Partial
// matching applies to the last field, so "Oslo" is compared whole and "ca" as a prefix. A null
// value matches none of these records, because every City is filled.
TEST_F(DataSetKeysTest, LocateAndLookupOptions) {
  TVASKORTable& table = People();
  int scrolls = 0;
  table.AfterScroll = [&](TDataSet&) { ++scrolls; };
  struct Case {
    const char* fields;
    std::vector<TVariant> values;
    uint8_t options;
    int32_t id;  // 0: not found
  };
  const Case cases[] = {
      {"Name", {"CAROL"}, loCaseInsensitive, 3},
      {"Name", {"CAROL"}, 0, 0},
      {"Name", {"carol"}, 0, 3},
      {"Name", {"ca"}, loPartialKey, 3},
      {"Name", {"CA"}, loPartialKey, 0},
      {"City", {"ro"}, loPartialKey | loCaseInsensitive, 2},  // not indexed
      {"City;Name", {"Oslo", "ca"}, loPartialKey, 3},
      {"City;Name", {"Oslo", "c"}, 0, 0},
      {"Name;Amount", {"eve", int64_t{4}}, loPartialKey, 0},  // a number is never partial
      {"Name;Amount", {"eve", int64_t{40}}, loPartialKey, 5},
      {"City", {TVariant()}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " " + c.values[0].AsString());
    table.FindKey({int64_t{4}});
    // Lookup takes no options, so it can be compared with Locate just in the cases that use none.
    // It returns the ID from the matching record, or a null variant without a match, and must not
    // move the cursor.
    if (c.options == 0) {
      EXPECT_EQ(table.Lookup(c.fields, c.values, "ID"), c.id == 0 ? TVariant() : TVariant(int64_t{c.id}));
      EXPECT_EQ(Id(table), 4) << "Lookup stays";
    }
    // Positioning on ID 4 may scroll too, so the counter is cleared right before the call under
    // test. Locate must then raise AfterScroll exactly once, whether or not it finds a record.
    scrolls = 0;
    EXPECT_EQ(table.Locate(c.fields, c.values, c.options), c.id != 0);
    EXPECT_EQ(Id(table), c.id != 0 ? c.id : 4);
    EXPECT_EQ(scrolls, 1);
    table.Next();
    EXPECT_EQ(table.State(), dsBrowse);
  }
}

// Locate and Lookup must reject the same bad arguments with the same messages, and leave both
// state and position untouched.
TEST_F(DataSetKeysTest, LocateRefusals) {
  TVASKORTable& table = People();
  std::string many = "ID";
  // Gives 129 field names in total. The case passes a single value with them, so the expected
  // message also shows that the number of fields is checked before the number of values.
  for (int i = 0; i < 128; ++i) many += ";ID";
  struct Case {
    std::string fields;
    std::vector<TVariant> values;
    const char* message;
  };
  const Case cases[] = {
      {many, {int64_t{1}}, "Too many fields for locate"},
      {" ; ", {int64_t{1}}, "No fields specified for locate"},
      {"Notes", {"x"}, "Blob field 'Notes' not allowed in locate or lookup"},
      {"ID;Name", {int64_t{1}}, "The number of key values does not match the number of key fields"},
      {"Nope", {int64_t{1}}, "Field 'Nope' not found"},
  };
  table.FindKey({int64_t{3}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorOf([&] { table.Locate(c.fields, c.values, 0); }), c.message);
    EXPECT_EQ(ErrorOf([&] { table.Lookup(c.fields, c.values, "Name"); }), c.message);
    EXPECT_EQ(table.State(), dsBrowse);
    EXPECT_EQ(Id(table), 3);
  }
  // Checks the underlying cursor and not just the record shown: from ID 3 the next record has to
  // be 4.
  table.Next();
  EXPECT_EQ(Id(table), 4) << "a refused search leaves the cursor on the record shown";
}

// A trailing * in a text constant matches by prefix, so 'B*' finds Bob, unless foNoPartialCompare
// makes it an ordinary character. Comparisons respect case by default. The combined condition
// keeps IDs 1 and 3: ID 5 has an amount of 40 but lives in Rome.
TEST_F(DataSetKeysTest, FilterTextAndOptions) {
  TVASKORTable& table = People();
  struct Case {
    const char* text;
    uint8_t options;
    const char* ids;
  };
  const Case cases[] = {
      {"City = 'Oslo'", 0, "1 3"},
      {"City = 'oslo'", 0, ""},
      {"City = 'oslo'", foCaseInsensitive, "1 3"},
      {"Name = 'B*'", 0, "2"},
      {"Name = 'B*'", foNoPartialCompare, ""},
      {"Amount >= 30 AND City <> 'Rome'", 0, "1 3"},
      {"", 0, "1 2 3 4 5"},
  };
  table.SetFiltered(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    table.SetFilterOptions(c.options);
    table.SetFilter(c.text);
    EXPECT_EQ(Ids(table), c.ids);
  }
  table.SetFilter("City = 'Rome'");
  // Moves to ID 5, the last match, so that setting the same text again visibly returns to ID 2.
  table.Last();
  table.SetFilter("City = 'Rome'");
  EXPECT_EQ(Id(table), 2) << "the same text again goes to the first record";
  EXPECT_EQ(table.Cursor()->FilterCount(), 1) << "... without building a second filter";
  table.SetFiltered(false);
  EXPECT_EQ(Ids(table), "1 2 3 4 5");
  table.SetFiltered(true);
  EXPECT_EQ(Ids(table), "2 5");
  EXPECT_EQ(table.Cursor()->FilterCount(), 1);

  // A filter the engine can't parse: its error, and the records stay visible.
  table.SetFiltered(false);
  // Accepted without an error because the dataset is not filtered; the text is parsed when
  // filtering is switched on. The failed switch must leave Filtered false.
  table.SetFilter("City = ");
  EXPECT_EQ(test::EngineCodeOf([&] { table.SetFiltered(true); }), 10051);
  EXPECT_FALSE(table.Filtered());
  EXPECT_EQ(Ids(table), "1 2 3 4 5");
}

// A record shows only if it passes the event, the filter text and the range together. The event
// drops ID 2 (amount 10), the text drops ID 4 (Lima), and the range 2 to 4 then leaves just ID 3.
TEST_F(DataSetKeysTest, FilterEventCombinesWithTextAndRange) {
  TVASKORTable& table = People();
  int calls = 0;
  table.SetOnFilterRecord([&](TDataSet& data, bool& accept) {
    ++calls;
    // During the event the dataset is in dsFilter state, and its fields read the record being
    // judged, not the current one.
    EXPECT_EQ(data.State(), dsFilter);
    accept = data.FieldByName("Amount").AsInteger() > 15;
  });
  EXPECT_EQ(calls, 0) << "an unfiltered dataset doesn't ask the event";
  table.SetFiltered(true);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(Ids(table), "1 3 4 5");
  table.SetFilter("City <> 'Lima'");
  EXPECT_EQ(Ids(table), "1 3 5");
  table.SetRange({int64_t{2}}, {int64_t{4}});
  EXPECT_EQ(Ids(table), "3");
  table.CancelRange();
  table.SetOnFilterRecord(nullptr);
  EXPECT_EQ(Ids(table), "1 2 3 5");

  // An event that fails leaves its verdict as it stood; the failure does not reach the cursor.
  table.SetOnFilterRecord([](TDataSet& data, bool& accept) {
    // Throws before accept is assigned. ID 1 must still show, so accept comes in as true and an
    // exception leaves the record accepted. ID 2 is refused by the event and ID 4 by the text
    // still set, which gives "1 3 5".
    if (data.FieldByName("ID").AsInteger() == 1) throw EDatabaseError("broken");
    accept = data.FieldByName("ID").AsInteger() != 2;
  });
  EXPECT_EQ(Ids(table), "1 3 5");

  // Filters come back with the dataset.
  table.Close();
  table.Open();
  EXPECT_EQ(Ids(table), "1 3 5");
}

// The range admits 2 to 4 and the filter removes ID 3, leaving 2 and 4. Locate, Lookup and FindKey
// must agree that a record hidden by either one does not exist. A miss leaves the cursor on ID 2,
// where First put it.
TEST_F(DataSetKeysTest, SearchesStayInsideFiltersAndRanges) {
  TVASKORTable& table = People();
  table.SetRange({int64_t{2}}, {int64_t{4}});
  table.SetFilter("City <> 'Oslo'");
  table.SetFiltered(true);
  EXPECT_EQ(Ids(table), "2 4");
  struct Case {
    const char* what;
    int32_t id;
    bool found;
  };
  const Case cases[] = {{"visible", 4, true}, {"filtered out", 3, false}, {"outside the range", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.First();
    EXPECT_EQ(table.Locate("ID", {int64_t{c.id}}, 0), c.found);
    EXPECT_EQ(table.Lookup("ID", {int64_t{c.id}}, "Name").IsNull(), !c.found);
    EXPECT_EQ(table.FindKey({int64_t{c.id}}), c.found);
    EXPECT_EQ(Id(table), c.found ? c.id : 2);
  }
}

TEST_F(DataSetKeysTest, SuspendingRestoringAndClearingFilters) {
  TVASKORTable& table = People();
  TDataSource source(nullptr);
  // A second component on the table People() already created, so it is opened without defining
  // anything. It has its own cursor, which lets it act as master to the first.
  TVASKORTable& master = Table("people");
  master.Open();
  source.SetDataSet(&master);
  table.SetFilterOptions(foCaseInsensitive);
  table.SetFilter("City <> 'lima'");
  table.SetFiltered(true);
  table.SetRange({int64_t{1}}, {int64_t{4}});
  EXPECT_EQ(Ids(table), "1 2 3");

  table.SuspendFilters();
  EXPECT_FALSE(table.Filtered());
  EXPECT_EQ(table.Filter(), "");
  EXPECT_EQ(table.FilterOptions(), 0);
  table.RestoreFilters();
  EXPECT_TRUE(table.Filtered());
  EXPECT_EQ(table.Filter(), "City <> 'lima'");
  EXPECT_EQ(table.FilterOptions(), foCaseInsensitive);
  // The range has to be in force again as well: the filter alone would also let ID 5 through.
  EXPECT_EQ(Ids(table), "1 2 3");

  // A master link is put aside with the filters and comes back with them.
  table.CancelRange();
  table.SetMasterFields("ID");
  table.SetMasterSource(&source);
  EXPECT_EQ(Ids(table), "1");
  table.SuspendFilters();
  EXPECT_EQ(table.MasterSource(), nullptr);
  EXPECT_EQ(table.MasterFields(), "");
  table.RestoreFilters();
  EXPECT_EQ(table.MasterSource(), &source);
  // Moving the master after the restore shows that the link works again and that more than the
  // property values came back.
  master.Next();
  EXPECT_EQ(Ids(table), "2");
  table.SetMasterSource(nullptr);

  int calls = 0;
  // Leaves accept alone, so it refuses nothing. It is here for ClearFilters to remove, along with
  // the text and the range.
  table.SetOnFilterRecord([&](TDataSet&, bool&) { ++calls; });
  table.SetRange({int64_t{1}}, {int64_t{2}});
  table.ClearFilters();
  EXPECT_FALSE(table.Filtered());
  EXPECT_FALSE(table.OnFilterRecord());
  EXPECT_EQ(table.Filter(), "");
  EXPECT_EQ(Ids(table), "1 2 3 4 5") << "neither filter nor range is left";
}

// With Filtered off, the finds apply the filter text for the length of one call. FindNext goes
// from 1 to 3, the last Oslo record, and then fails, while the ordinary Next steps to ID 4, which
// the filter would have hidden.
TEST_F(DataSetKeysTest, FindsUseTheFilterOnlyForTheFind) {
  TVASKORTable& table = People();
  table.SetFilter("City = 'Oslo'");
  EXPECT_TRUE(table.FindFirst());
  EXPECT_EQ(Id(table), 1);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(Id(table), 3);
  EXPECT_FALSE(table.FindNext());
  EXPECT_FALSE(table.Found());
  EXPECT_EQ(Id(table), 3) << "a find that fails keeps the record";
  EXPECT_EQ(table.RecordCount(), 5) << "afterwards every record shows again";
  table.Next();
  EXPECT_EQ(Id(table), 4);
  EXPECT_TRUE(table.FindPrior());
  EXPECT_EQ(Id(table), 3);
  EXPECT_TRUE(table.FindLast());
  EXPECT_EQ(Id(table), 3);

  // On a filtered dataset the finds walk the filtered records.
  table.SetFilter("City = 'Rome'");
  table.SetFiltered(true);
  EXPECT_TRUE(table.FindLast());
  EXPECT_EQ(Id(table), 5);
  EXPECT_EQ(Ids(table), "2 5");
}

TEST_F(DataSetKeysTest, IndexFields) {
  TVASKORTable& table = People();
  table.SetIndexName("ByName");
  EXPECT_EQ(table.IndexFieldCount(), 1);
  EXPECT_EQ(table.IndexField(0).FieldName(), "Name");
  EXPECT_TRUE(table.GetIsIndexField(table.FieldByName("Name")));
  EXPECT_FALSE(table.GetIsIndexField(table.FieldByName("ID")));
  EXPECT_EQ(ErrorOf([&] { table.IndexField(1); }), "Field index out of range");
  EXPECT_EQ(ErrorOf([&] { table.IndexField(-1); }), "Field index out of range");

  // This table has no index definitions. Its order rests on RecordID, which has no field in the
  // dataset, so IndexField(0) raises an error, and in set-key state even its one field is refused
  // as a key.
  TVASKORTable& plain = Table("plain");
  plain.FieldDefs().Add("Name", ftString, 10);
  plain.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  plain.Open();
  EXPECT_EQ(ErrorOf([&] { plain.IndexField(0); }), "Cannot access index field 'RecordID'");
  plain.SetKey();
  EXPECT_EQ(ErrorOf([&] { plain.Fields(0).SetAsString("x"); }), "Field 'Name' is not in the current index");
  plain.Cancel();
}

// Adds an orders table whose PersonID refers to the ID of people. Person 1 has two orders, 2 and 3
// have one each, and 4 and 5 have none, so the tests can reach empty, single and multiple detail
// sets.
class MasterDetailTest : public DataSetKeysTest {
 protected:
  // Orders of people: each order names its person; ByPerson indexes PersonID.
  TVASKORTable& Orders() {
    TVASKORTable& table = Table("orders");
    table.FieldDefs().Add("OrderNo", ftInteger, 0, true);
    table.FieldDefs().Add("PersonID", ftInteger);
    table.IndexDefs().Add("", "OrderNo", ixPrimary | ixUnique);
    // Not unique, since a person may have several orders. In this index the orders run 10, 12, 13,
    // 11, which is what an unlinked detail shows.
    table.IndexDefs().Add("ByPerson", "PersonID", 0);
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table.Open();
    const int32_t orders[][2] = {{10, 1}, {11, 3}, {12, 1}, {13, 2}};
    for (const auto& order : orders) {
      table.Append();
      table.Fields(0).SetAsInteger(order[0]);
      table.Fields(1).SetAsInteger(order[1]);
      table.Post();
    }
    return table;
  }

  static std::string OrderNos(TDataSet& data) {
    std::string numbers;
    for (data.First(); !data.Eof(); data.Next())
      numbers += (numbers.empty() ? "" : " ") + data.Fields(0).AsString();
    return numbers;
  }
};

// The detail shows the orders whose active index field equals the master's ID, so ByPerson must be
// selected for the link to compare PersonID. The expected lists follow the master through IDs 1,
// 2, 3 and 5.
TEST_F(MasterDetailTest, DetailFollowsItsMaster) {
  TVASKORTable& people = People();
  TVASKORTable& orders = Orders();
  TDataSource source(nullptr);
  source.SetDataSet(&people);
  orders.SetIndexName("ByPerson");
  orders.SetMasterFields("ID");
  orders.SetMasterSource(&source);
  EXPECT_EQ(OrderNos(orders), "10 12");
  people.Next();
  EXPECT_EQ(OrderNos(orders), "13");
  people.Locate("ID", {int64_t{3}}, 0);
  EXPECT_EQ(OrderNos(orders), "11");
  people.Last();
  EXPECT_EQ(OrderNos(orders), "");

  // A new detail record takes the master's linking value.
  orders.Append();
  EXPECT_EQ(orders.Fields(1).AsInteger(), 5);
  orders.Fields(0).SetAsInteger(14);
  orders.Post();
  EXPECT_EQ(OrderNos(orders), "14");

  // The link reaches a detail opened later, and goes when the master closes.
  orders.Close();
  // The master moves while the detail is closed. Opening the detail must pick up the master's
  // present record, ID 1, and not ID 5, which was current when the detail was closed.
  people.First();
  orders.Open();
  EXPECT_EQ(OrderNos(orders), "10 12");
  people.Close();
  EXPECT_EQ(OrderNos(orders), "10 12 13 11 14");
  people.Open();
  EXPECT_EQ(OrderNos(orders), "10 12");
  orders.SetMasterSource(nullptr);
  EXPECT_EQ(OrderNos(orders), "10 12 13 11 14");
}

// The master field comes from MasterFields, the detail field from the detail's active index,
// whether that was chosen by name or by field names.
TEST_F(MasterDetailTest, DetailLinkFields) {
  TVASKORTable& people = People();
  TVASKORTable& orders = Orders();
  TDataSource source(nullptr);
  source.SetDataSet(&people);
  std::vector<TField*> master;
  std::vector<TField*> detail;
  orders.GetDetailLinkFields(master, detail);
  EXPECT_TRUE(master.empty() && detail.empty()) << "no link, no fields";
  orders.SetMasterSource(&source);
  orders.SetMasterFields("ID");
  struct Case {
    const char* name;
    const char* fields;
    const char* detail;
  };
  const Case cases[] = {{"", "", "OrderNo"}, {"ByPerson", "", "PersonID"}, {"", "PersonID", "PersonID"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.fields);
    if (*c.fields != 0)
      orders.SetIndexFieldNames(c.fields);
    else
      orders.SetIndexName(c.name);
    // The same two vectors are passed for each case, so the call has to replace their contents;
    // appending would make the sizes 2 and 3.
    orders.GetDetailLinkFields(master, detail);
    ASSERT_EQ(master.size(), 1u);
    EXPECT_EQ(master[0], &people.FieldByName("ID"));
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]->FieldName(), c.detail);
  }
}

// Covers a loop through two datasets, where orders already depends on people, and a dataset made
// its own master. A refused link must leave MasterSource null.
TEST_F(MasterDetailTest, RefusesCircularLinks) {
  TVASKORTable& people = People();
  TVASKORTable& orders = Orders();
  TDataSource peopleSource(nullptr);
  TDataSource orderSource(nullptr);
  peopleSource.SetDataSet(&people);
  orderSource.SetDataSet(&orders);
  orders.SetMasterSource(&peopleSource);
  EXPECT_EQ(ErrorOf([&] { people.SetMasterSource(&orderSource); }), "Circular data links are not allowed");
  EXPECT_EQ(ErrorOf([&] { people.SetMasterSource(&peopleSource); }), "Circular data links are not allowed");
  EXPECT_EQ(people.MasterSource(), nullptr);
}

}  // namespace
}  // namespace vaskor
