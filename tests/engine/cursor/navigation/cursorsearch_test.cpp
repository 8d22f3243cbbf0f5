// Search, ranges and bookmarks: whole, partial and nearest finds, locate through a matching index,
// ranges closed and open on either side of ascending and descending indexes, and bookmarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/table.h"
#include "tests/engine/cursor/navfixture.h"

namespace vaskor::test {
namespace {

// Drives a table cursor over one small table, rebuilt for each test, and checks where the cursor
// rests and what it reports after a search, a range, a locate or a bookmark seek. Most tests pick
// an index first, build a search record or bound with RecordOf, make the call, then read the
// position back through CurrentName, GetRecordNumber, Bof and Eof. The order matters: bounds, keys
// and bookmarks belong to the index that was active when they were made. A few tests open a second
// cursor, or a second session, to change the table between two steps of the first cursor. Two
// tests make larger tables with 1 KB index pages, so that ranges and changes cross leaf borders.
constexpr uint8_t kByAmount = 1;  // descending, not unique
constexpr uint8_t kByName = 2;    // unique, case-insensitive
// Field numbers as the index descriptors and the field lists given to Locate and FindMatchingIndex
// use them; they are not the index numbers above, though the values overlap.
constexpr uint16_t kNameField = 1;
constexpr uint16_t kAmountField = 2;

// GoogleTest builds a new fixture object and runs SetUp for each test, so a test may append or
// delete records without changing the counts another test expects.
class CursorSearchTest : public NavTest {
 protected:
  // Primary order (record ids): Anna 20, Anton 10, Bert 20, Berta 30, Carl 20.
  void SetUp() override {
    // The base fixture must be set up first, because creating and filling the table builds on it.
    NavTest::SetUp();
    CreateTable("orders", 0);
    // The insertion order fixes the record ids, and these decide the order of the three records
    // that share the amount 20. Name order equals primary order here, so a test that must tell the
    // two apart cannot do it by names alone.
    Populate("orders", {{"Anna", 20}, {"Anton", 10}, {"Bert", 20}, {"Berta", 30}, {"Carl", 20}});
  }

  // Searches in the active index with a record that holds only the name, and leaves the record the
  // cursor came to rest on in found_. The result tells whether the key matched, not whether the
  // cursor was placed: a nearest search may return false and still deliver a neighbour.
  bool FindName(TDataCursor& cursor, const std::string& name, bool nearest, int32_t partialLength = 0) {
    const std::vector<uint8_t> record = RecordOf(cursor, name);
    // Cleared and sized anew on each call, so a record left from an earlier search cannot pass for
    // the result of this one.
    found_.assign(cursor.RecordSize(), 0);
    return cursor.Find(false, record.data(), 0, partialLength, nearest, found_.data());
  }

  // Output of the latest FindName. It is overwritten by the next call, so compare it, or hand it
  // on to DeleteRecord, before searching again.
  std::vector<uint8_t> found_;
};

TEST_F(CursorSearchTest, FindOnAUniqueIndexWholeAndNearest) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByName);
  struct Case {
    std::string Name;
    bool Nearest;
    bool Found;
    // The name the cursor should rest on; empty means the position after this search is not
    // checked.
    std::string Under;
  };
  const Case cases[] = {
      {"Bert", false, true, "Bert"},  {"bert", false, true, "Bert"},  // the index ignores case
      {"Bertx", false, false, ""},    {"Bertx", true, false, "Carl"}, {"A", true, false, "Anna"},
      {"Berta", true, true, "Berta"}, {"Zed", true, false, "Carl"},  // beyond the last: on the last
  };
  // "Bertx" sorts after "Berta" and before "Carl", so the nearest search returns false but rests
  // on Carl. "Berta" with nearest set returns true, since an exact match counts as found in either
  // mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + (c.Nearest ? " nearest" : ""));
    EXPECT_EQ(FindName(*cursor.Cursor, c.Name, c.Nearest), c.Found);
    if (!c.Under.empty()) {
      EXPECT_EQ(NameOf(found_.data()), c.Under);
      EXPECT_EQ(CurrentName(*cursor.Cursor), c.Under);
      // Holds for "Zed" too: a search past the last key rests on the last record and does not
      // raise the end flag.
      EXPECT_FALSE(cursor->Eof());
    }
  }
}

// The partial length counts characters of the name. "An" with 2 fits both Anna and Anton and must
// give the first in index order; "ber" with 3 fits Bert and Berta whatever the case.
TEST_F(CursorSearchTest, PartialFindMatchesTheFirstRecordWithThePrefix) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByName);
  EXPECT_TRUE(FindName(*cursor.Cursor, "An", false, 2));
  EXPECT_EQ(NameOf(found_.data()), "Anna");
  EXPECT_TRUE(FindName(*cursor.Cursor, "ber", false, 3));
  EXPECT_EQ(NameOf(found_.data()), "Bert");
  // No name starts with "Bz", although Berta sorts before it and Carl after it, so the search must
  // not report a neighbour as a match.
  EXPECT_FALSE(FindName(*cursor.Cursor, "Bz", false, 2));
  EXPECT_FALSE(FindName(*cursor.Cursor, "Zz", false, 2));
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Carl") << "a miss beyond the last rests on the last";
}

TEST_F(CursorSearchTest, FindOnANonUniqueIndexIgnoresTheRecordId) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByAmount);
  // The name stays empty because this index looks at the amount alone. Anna, Bert and Carl all
  // hold 20, and the search must find them without knowing a record id.
  const std::vector<uint8_t> twenty = RecordOf(*cursor.Cursor, "", 20);
  std::vector<uint8_t> out(cursor->RecordSize());
  ASSERT_TRUE(cursor->Find(false, twenty.data(), 0, 0, false, out.data()));
  EXPECT_EQ(NameOf(out.data()), "Anna") << "the first of the equal keys";
  // 15 lies between 20 and 10, so neither search finds it. Only the nearest one is checked for the
  // record it delivers.
  const std::vector<uint8_t> fifteen = RecordOf(*cursor.Cursor, "", 15);
  EXPECT_FALSE(cursor->Find(false, fifteen.data(), 0, 0, false, out.data()));
  EXPECT_FALSE(cursor->Find(false, fifteen.data(), 0, 0, true, out.data()));
  EXPECT_EQ(NameOf(out.data()), "Anton") << "descending: 10 follows 15";
  // Without a record to search for, the result is false even when the nearest record would do.
  EXPECT_FALSE(cursor->Find(false, nullptr, 0, 0, true, out.data()));
}

// Passing true as the first argument makes Find take a finished index key instead of a record.
// BuildKey makes that key for the active index, so the index has to be set before it.
TEST_F(CursorSearchTest, FindWithARawKey) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByName);
  TKeyBuffer key{};
  const std::vector<uint8_t> record = RecordOf(*cursor.Cursor, "Berta");
  cursor->BuildKey(record.data(), key.data());
  std::vector<uint8_t> out(cursor->RecordSize());
  ASSERT_TRUE(cursor->Find(true, key.data(), 0, 0, false, out.data()));
  EXPECT_EQ(AmountOf(out.data()), 30);
}

TEST_F(CursorSearchTest, RangesOpenOrClosedOnEitherSide) {
  Held cursor(OpenCursor());
  struct Case {
    uint8_t Index;
    // For the amount index the text only tells whether the bound exists: "" is a bound whose value
    // comes from Amount, null is none.
    const char* Start;  // null: no start
    const char* End;
    int32_t Amount;  // for the amount index, the bound's amount
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {kByName, "Anton", "Berta", 0, {"Anton", "Bert", "Berta"}},
      {kByName, nullptr, "Bert", 0, {"Anna", "Anton", "Bert"}},
      {kByName, "Bert", nullptr, 0, {"Bert", "Berta", "Carl"}},
      {kByName, nullptr, nullptr, 0, {"Anna", "Anton", "Bert", "Berta", "Carl"}},
      {kByName, "Carl", "Anna", 0, {}},  // start after end: empty
      {kByName, "Bertx", "Bz", 0, {}},   // nothing between
      // Descending amounts 30, 20, 20, 20, 10; equal amounts in record-id order.
      {kByAmount, "", nullptr, 20, {"Anna", "Bert", "Carl", "Anton"}},
      {kByAmount, nullptr, "", 20, {"Berta", "Anna", "Bert", "Carl"}},
      {kByAmount, "", "", 20, {"Anna", "Bert", "Carl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Start ? c.Start : "-") + ".." + (c.End ? c.End : "-"));
    cursor->SetIndexNumber(c.Index);
    // Both records are built in any case, with "" standing in for a null name, but a pointer is
    // passed on only where the case has a bound. They must be built after the index is set and
    // live until the range has been checked.
    const std::vector<uint8_t> start = RecordOf(*cursor.Cursor, c.Start ? c.Start : "", c.Amount);
    const std::vector<uint8_t> end = RecordOf(*cursor.Cursor, c.End ? c.End : "", c.Amount);
    cursor->SetRange(false, c.Start ? start.data() : nullptr, 0, c.End ? end.data() : nullptr, 0);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(c.Expected.size()));
    EXPECT_EQ(Names(*cursor.Cursor), c.Expected);
    if (c.Expected.empty()) {
      // An empty range has no record to stand on, so the cursor is at the beginning and at the end
      // at once, and a read gives end of file straight away.
      cursor->SetToBegin();
      EXPECT_TRUE(cursor->Bof() && cursor->Eof());
      EXPECT_EQ(cursor->GetNextRecord(nullptr), VASKOR_EOF);
    } else {
      // Record numbers count within the range, not within the index. For Anton to Berta number 1
      // is Anton, though he is second in the table, 3 is Berta, and 4 is refused.
      ASSERT_TRUE(cursor->SetToRecNo(1));
      EXPECT_EQ(CurrentName(*cursor.Cursor), c.Expected.front());
      const auto last = static_cast<int32_t>(c.Expected.size());
      ASSERT_TRUE(cursor->SetToRecNo(last));
      EXPECT_EQ(CurrentName(*cursor.Cursor), c.Expected.back());
      EXPECT_EQ(cursor->GetRecordNumber(), last);
      EXPECT_FALSE(cursor->SetToRecNo(last + 1));
    }
    // Dropped before the next case switches the index; the count of five shows that the range hid
    // records and removed none.
    cursor->ResetRange();
    EXPECT_EQ(cursor->GetRecordCount(), 5);
  }
}

TEST_F(CursorSearchTest, ARangeOverManyLeavesCountsItsKeysWithOrWithoutKeyStatistics) {
  // Amounts 0 to 4 over 1,500 records in index pages of 1 KB: every amount's keys fill several leaves,
  // whose branches count them only when the index keeps key statistics.
  constexpr int32_t kRecords = 1500;
  // Both rounds must give the same counts: the statistics may change how a count is reached, but
  // not its result.
  for (const bool statistics : {true, false}) {
    SCOPED_TRACE(statistics ? "with key statistics" : "without key statistics");
    std::vector<TFieldDescriptor> fields = OrderFields();
    TIndexDescriptor byAmount{};
    byAmount.Name = "ByAmount";
    byAmount.FieldCount = 1;
    byAmount.FieldNumbers[0] = kAmountField;
    byAmount.Compression = icFull;
    byAmount.NoKeyStatistics = statistics ? 0 : 1;
    // The two rounds use different table names, so the second does not meet the table of the
    // first.
    Held cursor(CreateOnOneIndex(statistics ? "counted" : "uncounted", fields, byAmount));
    for (int32_t n = 0; n < kRecords; ++n) {
      // n % 5 spreads the amounts evenly, 300 records to each, and stores equal amounts far apart,
      // so the index rather than the insertion order has to bring them together.
      std::vector<uint8_t> record = RecordOf(*cursor.Cursor, "n" + std::to_string(n), n % 5);
      cursor->AppendRecord(record.data(), false, true);
    }
    struct Case {
      int32_t From;
      int32_t To;
    };
    // Besides single amounts at both ends and wider spans, the list has a start after its end
    // (2..1) and a range beyond the largest amount (5..9); both must be empty.
    for (const Case c : {Case{4, 4}, Case{0, 0}, Case{1, 3}, Case{0, 4}, Case{2, 1}, Case{5, 9}}) {
      SCOPED_TRACE(std::to_string(c.From) + ".." + std::to_string(c.To));
      const std::vector<uint8_t> start = RecordOf(*cursor.Cursor, "", c.From);
      const std::vector<uint8_t> end = RecordOf(*cursor.Cursor, "", c.To);
      cursor->SetRange(false, start.data(), 1, end.data(), 1);
      // The number of amounts covered times 300. For 1..3 it is 3 - 1 + 1 = 3, so 900; for 5..9
      // the end is cut to 4, giving 4 - 5 + 1 = 0; for 2..1 it is 1 - 2 + 1 = 0.
      const int32_t within = std::clamp(std::min(c.To, 4) - c.From + 1, 0, 5) * (kRecords / 5);
      EXPECT_EQ(cursor->GetRecordCount(), within);
      // Reading the range forward and then backward checks the count against the records really
      // reached, so a count that is wrong only in its arithmetic shows up.
      const std::vector<int32_t> amounts = Forward(*cursor.Cursor);
      EXPECT_EQ(static_cast<int32_t>(amounts.size()), within);
      EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end()));
      if (!amounts.empty()) {
        EXPECT_EQ(amounts.front(), c.From);
        EXPECT_EQ(amounts.back(), std::min(c.To, 4));
      }
      EXPECT_EQ(static_cast<int32_t>(Backward(*cursor.Cursor).size()), within);
      cursor->ResetRange();
    }
    EXPECT_EQ(cursor->GetRecordCount(), kRecords);
  }
}

// A range of one key, set again and again on one cursor as a re-executed prepared statement sets it:
// its count, the record and its number hold at either end of the index, inside it and outside it, and
// after another cursor added a key.
TEST_F(CursorSearchTest, ARangeOfOneKeySetAgainAndAgainCountsAndNumbersItsRecord) {
  Held cursor(OpenCursor());
  Held writer(OpenCursor());
  cursor->SetIndexNumber(kByName);
  std::vector<uint8_t> record(cursor->RecordSize());
  // Sets the range with the same bound as start and end, then checks count, read, record number
  // and positioning by number. No ResetRange comes between calls, so each range replaces the one
  // before it.
  const auto check = [&](const std::string& key, const std::string& expected) {
    SCOPED_TRACE(key);
    const std::vector<uint8_t> bound = RecordOf(*cursor.Cursor, key);
    cursor->SetRange(false, bound.data(), 0, bound.data(), 0);
    EXPECT_EQ(cursor->GetRecordCount(), expected.empty() ? 0 : 1);
    cursor->SetToBegin();
    if (expected.empty()) {
      EXPECT_TRUE(cursor->Bof() && cursor->Eof());
      EXPECT_EQ(cursor->GetNextRecord(record.data()), VASKOR_EOF);
      // With no record under the cursor the record number is 0, which lies outside the valid
      // numbers starting at 1.
      EXPECT_EQ(cursor->GetRecordNumber(), 0);
      EXPECT_FALSE(cursor->SetToRecNo(1));
      return;
    }
    // A failed ASSERT leaves only this lambda; the loop that calls it goes on with the next key.
    ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
    EXPECT_EQ(NameOf(record.data()), expected);
    EXPECT_EQ(cursor->GetRecordNumber(), 1);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VASKOR_EOF);
    // The read before this one ran into the end of the range, so this also shows that the cursor
    // can be placed again after end of file.
    ASSERT_TRUE(cursor->SetToRecNo(1));
    EXPECT_EQ(CurrentName(*cursor.Cursor), expected);
    EXPECT_FALSE(cursor->SetToRecNo(2));
  };
  struct Case {
    const char* Key;
    const char* Expected;  // empty: no record
  };
  const Case cases[] = {
      {"Anna", "Anna"},                        // the first key
      {"Carl", "Carl"},                        // the last key
      {"Bert", "Bert"},   {"berta", "Berta"},  // the index ignores case
      {"Aa", ""},                              // before the first key
      {"Bertx", ""},                           // between two keys
      {"Zz", ""},                              // past the last key
      {"Anton", "Anton"},
  };
  // The second round sets each range again after ranges at other places in the index, so anything
  // kept from an earlier range would show as a wrong count or record.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) check(c.Key, c.Expected);
  }
  // Asked for before the key exists, so that the empty answer is known to this cursor when the
  // writer then adds it. "Dora" sorts after "Carl", so the new key also takes over the end of the
  // index, and Carl is checked again for that reason.
  check("Dora", "");
  std::vector<uint8_t> added = RecordOf(*writer.Cursor, "Dora", 40);
  writer->AppendRecord(added.data(), false, true);
  check("Dora", "Dora");
  check("Carl", "Carl");
  cursor->ResetRange();
  EXPECT_EQ(cursor->GetRecordCount(), 6);
}

// A range of one key counted and then changed before its first read, by the counting cursor itself, by
// another cursor of the session and by a cursor of another session: the read finds the key where the
// index holds it now, or nothing once it is gone. Index pages of 1 KB make keys move between leaves; every
// key is read once unchanged first, which meets keys at either end of a leaf. The reading session detects
// changes strictly, so that its read bracket sees the other session's write.
TEST_F(CursorSearchTest, ARangeOfOneKeyChangedBetweenItsCountAndItsReadIsReadAsTheIndexIsNow) {
  constexpr int32_t kKeys = 400;
  const auto keyOf = [](int32_t n) {
    char text[8];
    // The zeros in front make text order equal number order: 20 gives "k020", which sorts before
    // "k100". This holds up to 999, well above kKeys.
    std::snprintf(text, sizeof text, "k%03d", n);
    return std::string(text);
  };
  TTableProperties properties;
  properties.IndexPageSize = 1024;
  CreateTable("many", 0, properties);
  std::vector<Row> rows;
  // Each amount equals the number in its key, so a read that lands on a neighbour is caught by the
  // amount as well as by the name.
  for (int32_t n = 0; n < kKeys; n += 2) rows.push_back({keyOf(n), n});  // the odd keys come later
  Populate("many", rows);
  TDataSession* otherSession = engine_.CreateSession();
  otherSession->SetLockRetryCount(2);
  otherSession->SetLockWaitTime(1);
  // A second session on the same directory, so that its cursor changes the same table files from
  // outside the reading session.
  TDataDirectory otherDatabase(*otherSession, "Shop", dir_.Path());
  session_->SetStrictChangeDetection(true);
  Held cursor(OpenCursor("many"));
  Held writer(OpenCursor("many"));
  Held stranger(TDataCursor::Create(otherDatabase));
  stranger->SetTableName("many");
  stranger->OpenCursor();
  cursor->SetIndexNumber(kByName);
  std::vector<uint8_t> record(cursor->RecordSize());
  // Counts the range of `key`, lets `change` run, then reads it: the amount `expected`, or none for -1.
  const auto countChangeRead = [&](const std::string& key, const std::function<void()>& change,
                                   int32_t expected) {
    SCOPED_TRACE(key);
    const std::vector<uint8_t> bound = RecordOf(*cursor.Cursor, key);
    cursor->SetRange(false, bound.data(), 0, bound.data(), 0);
    // Taken before the change and returned to the caller, which can then compare the count with a
    // read that follows a different state of the index.
    const int32_t counted = cursor->GetRecordCount();
    change();
    // The range is not set again after the change. The cursor has to find the key through the
    // range it already has, even if the key moved to another leaf.
    cursor->SetToBegin();
    const int32_t read = cursor->GetNextRecord(record.data());
    if (expected < 0) {
      EXPECT_EQ(read, VASKOR_EOF);
      return counted;
    }
    EXPECT_EQ(read, VASKOR_NONE);
    EXPECT_EQ(NameOf(record.data()), key);
    EXPECT_EQ(AmountOf(record.data()), expected);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VASKOR_EOF);
    return counted;
  };
  for (int32_t n = 0; n < kKeys; n += 2)
    EXPECT_EQ(countChangeRead(
                  keyOf(n), [] {}, n),
              1);

  struct Writer {
    const char* Who;
    TDataCursor* Cursor;
  };
  const Writer writers[] = {{"the counting cursor", cursor.Cursor},
                            {"another cursor of the session", writer.Cursor},
                            {"a cursor of another session", stranger.Cursor}};
  // Even, so the keys next to it are absent at first. The writers start at 20, 140 and 260, far
  // enough apart that the keys one of them adds or deletes are not those another one works with.
  int32_t n = 20;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.Who);
    // Appends through the cursor of the current writer. The amounts 5000, 6000 and 7000 lie above
    // those of the first rows, so a read that delivers an added record by mistake is recognised.
    const auto add = [&](const std::string& name, int32_t amount) {
      std::vector<uint8_t> row = RecordOf(*w.Cursor, name, amount);
      w.Cursor->AppendRecord(row.data(), false, true);
    };
    // A key added just before the one counted moves it along its leaf.
    countChangeRead(
        keyOf(n), [&] { add(keyOf(n - 1), 5000); }, n);
    // A key absent when counted and added before the read.
    EXPECT_EQ(countChangeRead(
                  keyOf(n + 1), [&] { add(keyOf(n + 1), 7000); }, 7000),
              0);
    // Enough keys before the one counted to split its leaf.
    countChangeRead(
        keyOf(n + 4),
        [&] {
          // The letter goes after the number, so for n = 20 the keys k022a to k022z sort between
          // k022 and k024, the key that was counted.
          for (char c = 'a'; c <= 'z'; ++c) add(keyOf(n + 2) + c, 6000);
        },
        n + 4);
    // The key counted deleted.
    countChangeRead(
        keyOf(n + 6),
        [&] {
          w.Cursor->SetIndexNumber(kByName);
          // The search fills found_ with the whole record, which DeleteRecord then takes, so the
          // two calls must stay in this order. FindName looks in the active index, hence the index
          // is set first.
          ASSERT_TRUE(FindName(*w.Cursor, keyOf(n + 6), false));
          w.Cursor->DeleteRecord(found_.data(), false);
        },
        -1);
    n += 120;
  }
  cursor->ResetRange();
  // 200 even keys at the start; each of the three writers adds 2 single keys and 26 lettered ones
  // and deletes 1, which makes 27. In total 200 + 3 * 27 = 281.
  EXPECT_EQ(cursor->GetRecordCount(), kKeys / 2 + 3 * (2 + 26 - 1));
}

TEST_F(CursorSearchTest, APartialBoundCoversEveryKeyWithThePrefix) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByName);
  TKeyBuffer low{};
  TKeyBuffer high{};
  const std::vector<uint8_t> start = RecordOf(*cursor.Cursor, "B");
  // Both keys come from the same record with the name "B" and differ only in how the bytes after
  // the kept prefix are filled. That takes in Bert and Berta, while "B" alone as both bounds would
  // match no name.
  cursor->BuildKey(start.data(), low.data());
  cursor->BuildKey(start.data(), high.data());
  // The null byte and the first character.
  cursor->FillLowKey(low.data(), 2);
  cursor->FillHighKey(high.data(), 2);
  // True marks the bounds as finished keys, not records, so they are used with the filling they
  // were given.
  cursor->SetRange(true, low.data(), 0, high.data(), 0);
  EXPECT_EQ(Names(*cursor.Cursor), (std::vector<std::string>{"Bert", "Berta"}));
}

TEST_F(CursorSearchTest, SeeksOutsideTheRangeStopAtItsEdges) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByName);
  const std::vector<uint8_t> start = RecordOf(*cursor.Cursor, "Anton");
  const std::vector<uint8_t> end = RecordOf(*cursor.Cursor, "Bert");
  cursor->SetRange(false, start.data(), 0, end.data(), 0);
  // Anna is in the table but before the range, so the search misses and rests on the first record
  // inside, Anton. Carl and Berta lie behind the range and lead to its last record, Bert, with
  // nearest set or not.
  EXPECT_FALSE(FindName(*cursor.Cursor, "Anna", true));
  EXPECT_EQ(NameOf(found_.data()), "Anton");
  EXPECT_FALSE(FindName(*cursor.Cursor, "Carl", false));
  EXPECT_EQ(NameOf(found_.data()), "Bert");
  EXPECT_FALSE(FindName(*cursor.Cursor, "Berta", true));
  EXPECT_EQ(NameOf(found_.data()), "Bert");
  EXPECT_TRUE(FindName(*cursor.Cursor, "Bert", false));
}

TEST_F(CursorSearchTest, LocateThroughAMatchingIndex) {
  Held cursor(OpenCursor());
  std::vector<uint8_t> out(cursor->RecordSize());
  const uint16_t name[] = {kNameField};
  const uint16_t amount[] = {kAmountField};
  // No record holds this pair, since Bert has the amount 20. Each locate below looks only at the
  // fields it is given: by name it finds Bert, by amount Berta.
  const std::vector<uint8_t> bert = RecordOf(*cursor.Cursor, "bert", 30);

  EXPECT_EQ(cursor->FindMatchingIndex(1, name, true), kByName);
  EXPECT_EQ(cursor->FindMatchingIndex(1, name, false), -1) << "the case option must agree on strings";
  EXPECT_EQ(cursor->FindMatchingIndex(1, amount, true), kByAmount) << "not on other fields";
  // An index on the amount alone does not serve a search on amount and name together.
  const uint16_t both[] = {kAmountField, kNameField};
  EXPECT_EQ(cursor->FindMatchingIndex(2, both, false), -1);

  ASSERT_TRUE(cursor->Locate(1, name, bert.data(), true, 0, out.data()));
  EXPECT_EQ(NameOf(out.data()), "Bert");
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber) << "the active index is restored";
  EXPECT_EQ(cursor->GetRecordNumber(), 3) << "on the record in the active index";
  ASSERT_EQ(cursor->GetNextRecord(out.data()), VASKOR_NONE);
  EXPECT_EQ(NameOf(out.data()), "Berta");

  ASSERT_TRUE(cursor->Locate(1, amount, bert.data(), false, 0, out.data()));
  EXPECT_EQ(NameOf(out.data()), "Berta");
  const std::vector<uint8_t> missing = RecordOf(*cursor.Cursor, "Dora", 99);
  EXPECT_FALSE(cursor->Locate(1, amount, missing.data(), false, 0, out.data()));
  // The temporary record lives until the whole call has ended, so its pointer stays valid during
  // the locate.
  ASSERT_TRUE(cursor->Locate(1, name, RecordOf(*cursor.Cursor, "ca").data(), true, 2, out.data()));
  EXPECT_EQ(NameOf(out.data()), "Carl") << "a partial locate";

  // No index for these fields: the search goes through a filter; nothing found, nothing moved.
  cursor->SetToRecNo(2);
  EXPECT_FALSE(cursor->Locate(1, name, bert.data(), false, 0, out.data()));
  EXPECT_EQ(cursor->GetRecordNumber(), 2);
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
}

TEST_F(CursorSearchTest, IndexMatchesFieldsByCountOrderDescendingAndCase) {
  Held cursor(OpenCursor());
  TIndexDescriptor index;
  index.FieldCount = 2;
  index.FieldNumbers[0] = kAmountField;
  index.FieldNumbers[1] = kNameField;
  index.Descending[0] = 1;
  index.CaseInsensitive = 1;
  TIndexDescriptor wanted = index;
  wanted.FieldCount = 1;
  // One wanted field against an index of two: the fourth argument lets the wanted fields be just
  // the leading ones of the index. Without it the counts must be equal.
  EXPECT_TRUE(cursor->IndexMatchesFields(wanted, index, true, true));
  EXPECT_FALSE(cursor->IndexMatchesFields(wanted, index, true, false)) << "counts differ";
  wanted.Descending[0] = 0;
  EXPECT_FALSE(cursor->IndexMatchesFields(wanted, index, true, true));
  // The third argument decides whether the sort directions are compared, so with false the changed
  // direction no longer matters.
  EXPECT_TRUE(cursor->IndexMatchesFields(wanted, index, false, true));
  wanted = index;
  wanted.CaseInsensitive = 0;
  EXPECT_FALSE(cursor->IndexMatchesFields(wanted, index, false, false)) << "a string field decides case";
  // The second field is now 2 where the index has 1, so the field lists differ.
  wanted.FieldNumbers[1] = kAmountField;
  EXPECT_FALSE(cursor->IndexMatchesFields(wanted, index, false, false));
}

TEST_F(CursorSearchTest, BookmarksReturnToTheirRecord) {
  Held cursor(OpenCursor());
  for (uint8_t order : {kByName, kByAmount, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    const auto size = static_cast<size_t>(cursor->GetBookmarkSize());
    // In physical order a bookmark takes four bytes; in an index it has the size of that index's
    // key. The buffers must therefore be sized after the order is set.
    EXPECT_EQ(size, order == kPhysicalOrder ? 4u : cursor->ActiveIndexDesc().KeySize);
    std::vector<uint8_t> second(size);
    std::vector<uint8_t> fourth(size);
    ASSERT_TRUE(cursor->SetToRecNo(2));
    const std::string secondName = CurrentName(*cursor.Cursor);
    cursor->GetBookmark(second.data());
    ASSERT_TRUE(cursor->SetToRecNo(4));
    cursor->GetBookmark(fourth.data());
    // By amount, records 2 and 4 are Anna and Carl, both with 20. The bookmarks still compare as
    // earlier and later, so they must tell apart records whose amounts are equal.
    EXPECT_EQ(cursor->CompareBookmarks(second.data(), fourth.data()), -1);
    EXPECT_EQ(cursor->CompareBookmarks(fourth.data(), second.data()), 1);
    EXPECT_EQ(cursor->CompareBookmarks(second.data(), second.data()), 0);
    EXPECT_TRUE(cursor->SetToBookmark(second.data(), false, false));
    EXPECT_EQ(CurrentName(*cursor.Cursor), secondName);
    EXPECT_EQ(cursor->GetRecordNumber(), 2);
    cursor->ClearBookmark(second.data());
    EXPECT_EQ(std::vector<uint8_t>(size, 0), second);
  }
}

TEST_F(CursorSearchTest, ABookmarkOfADeletedRecordLandsOnItsNeighbour) {
  // Kept across both rounds, while the reading cursor is opened anew in each. The second round
  // works on a table that already lacks the record deleted in the first.
  Held writer(OpenCursor());
  for (uint8_t order : {kByName, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    Held cursor(OpenCursor());
    cursor->SetIndexNumber(order);
    ASSERT_TRUE(cursor->SetToRecNo(2));
    std::vector<uint8_t> bookmark(static_cast<size_t>(cursor->GetBookmarkSize()));
    cursor->GetBookmark(bookmark.data());
    // Learned before the deletion, as the name the bookmark should lead to afterwards. EXPECT is
    // used because an ASSERT cannot stand in a function that returns a value.
    const std::string next = [&] {
      std::vector<uint8_t> record(cursor->RecordSize());
      EXPECT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
      return NameOf(record.data());
    }();
    // Reading the next record moved the cursor on. Going to the first and one further puts it back
    // on the bookmarked record, whose physical number the deletion needs.
    cursor->SetToRecNo(1);
    cursor->MoveBy(1);
    DeleteSlot(*writer.Cursor, cursor->GetPhysicalRecordNumber());
    // False reports that the exact record is gone, but the cursor has still been placed, on the
    // record that followed it.
    EXPECT_FALSE(cursor->SetToBookmark(bookmark.data(), false, false));
    EXPECT_EQ(CurrentName(*cursor.Cursor), next);
    EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), true, false)) << "keeping flags always succeeds";
  }
}

TEST_F(CursorSearchTest, KeptFlagsSurviveOnlyOnTheEdgeRecords) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByName);
  const auto bookmarkOf = [&](int32_t n) {
    std::vector<uint8_t> bookmark(static_cast<size_t>(cursor->GetBookmarkSize()));
    EXPECT_TRUE(cursor->SetToRecNo(n));
    cursor->GetBookmark(bookmark.data());
    return bookmark;
  };
  // The bookmarks are taken before the flags are tested, because taking one moves the cursor and
  // would disturb the flags under test.
  const std::vector<uint8_t> first = bookmarkOf(1);
  const std::vector<uint8_t> third = bookmarkOf(3);
  const std::vector<uint8_t> last = bookmarkOf(5);
  cursor->SetToBegin();
  EXPECT_TRUE(cursor->SetToBookmark(first.data(), true, false));
  EXPECT_TRUE(cursor->Bof()) << "still the first record";
  EXPECT_TRUE(cursor->SetToBookmark(third.data(), true, false));
  EXPECT_FALSE(cursor->Bof());
  cursor->SetToEnd();
  EXPECT_TRUE(cursor->SetToBookmark(last.data(), true, false));
  EXPECT_TRUE(cursor->Eof());
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Carl");
  EXPECT_TRUE(cursor->SetToBookmark(third.data(), true, false));
  EXPECT_FALSE(cursor->Eof());
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Bert");
}

// The bookmark of record n in name order, the cursor then at the beginning.
std::vector<uint8_t> NameBookmarkThenBegin(TDataCursor& cursor, int32_t n) {
  // The index stays active for the caller, because the bookmark is sized for and sought in this
  // index.
  cursor.SetIndexNumber(kByName);
  std::vector<uint8_t> bookmark(static_cast<size_t>(cursor.GetBookmarkSize()));
  EXPECT_TRUE(cursor.SetToRecNo(n));
  cursor.GetBookmark(bookmark.data());
  // Moves the cursor away from the bookmarked record, so that a later seek that did nothing would
  // be noticed.
  cursor.SetToBegin();
  return bookmark;
}

// Skipping the change check leaves the read bracket to the caller: the read lock it holds stays held.
TEST_F(CursorSearchTest, ABookmarkSoughtWithoutTheChangeCheckKeepsTheCallersReadLock) {
  Held cursor(OpenCursor());
  const std::vector<uint8_t> bookmark = NameBookmarkThenBegin(*cursor.Cursor, 3);
  // An offset of zero in the table's lock slot means that no read lock is held.
  const auto readLockHeld = [&] { return cursor->Table()->LockSlot()->ReadLockOffset() != 0; };

  cursor->BeginReadLocked();
  ASSERT_TRUE(readLockHeld());
  EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), false, true));
  EXPECT_EQ(cursor->GetRecordNumber(), 3);
  EXPECT_TRUE(readLockHeld());
  cursor->EndRead();
  EXPECT_FALSE(readLockHeld());

  // With the check the bracket is its own, and ends with it.
  cursor->SetToBegin();
  EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), false, false));
  EXPECT_FALSE(readLockHeld());

  // Without a bracket of the caller's, the read lock a cache miss takes on the way ends with the call.
  cursor->SetToBegin();
  // With the buffers emptied the seek has to read from the file again, which brings about the
  // cache miss.
  cursor->Table()->DiscardBuffers(false, false, false);
  EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), false, true));
  EXPECT_EQ(cursor->GetRecordNumber(), 3);
  EXPECT_FALSE(readLockHeld());
}

TEST_F(CursorSearchTest, ANewCursorStandsWhereItsClientDoesUntilAReadAheadMovesIt) {
  Held cursor(OpenCursor());
  EXPECT_TRUE(cursor->RemoteState().ClientPositionValid);
  const std::vector<uint8_t> bookmark = NameBookmarkThenBegin(*cursor.Cursor, 4);
  // Without a read-ahead in between, the server's own position is the client's: nothing is restored.
  cursor->RestorePosition(bookmark.data(), true, true);
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Anna");
  EXPECT_FALSE(cursor->Eof());
}

TEST_F(CursorSearchTest, RestoringAClientsPositionActsOnlyOnceItWasGiven) {
  Held cursor(OpenCursor());
  const std::vector<uint8_t> bookmark = NameBookmarkThenBegin(*cursor.Cursor, 4);
  // Makes the next RestorePosition act. That call moves to the bookmark and marks the position
  // valid again, so the second one below is ignored and Anna stays current.
  cursor->RemoteState().ClientPositionValid = false;  // as after a read-ahead of several records
  cursor->RestorePosition(bookmark.data(), false, false);
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Berta");
  EXPECT_FALSE(cursor->Bof());
  EXPECT_TRUE(cursor->RemoteState().ClientPositionValid);
  cursor->SetToBegin();
  cursor->RestorePosition(bookmark.data(), false, false);
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Anna")
      << "the server's cursor already stands where the client does";
}

TEST_F(CursorSearchTest, KeySearchesOfTheSqlEngine) {
  Held cursor(OpenCursor());
  cursor->SetIndexNumber(kByAmount);
  std::vector<uint8_t> out(cursor->RecordSize());
  // In an index that is not unique the record id is left out: any record with the values matches.
  cursor->SetToRecNo(3);
  // A copy, because the cursor moves before the search and its current record then holds other
  // data.
  std::vector<uint8_t> record(cursor->CurrentRecord()->Data(), cursor->CurrentRecord()->Data() + out.size());
  ASSERT_EQ(NameOf(record.data()), "Bert");
  cursor->SetToBegin();
  ASSERT_TRUE(cursor->FindRecordByKey(record.data(), out.data()));
  // Only the amount is checked, since Anna, Bert and Carl are equally valid answers.
  EXPECT_EQ(AmountOf(out.data()), 20);
  EXPECT_EQ(AmountOf(cursor->CurrentRecord()->Data()), 20);
  EXPECT_FALSE(cursor->FindRecordByKey(RecordOf(*cursor.Cursor, "", 15).data(), out.data()));

  cursor->SetIndexNumber(kByName);
  EXPECT_TRUE(cursor->FindPartialKey(RecordOf(*cursor.Cursor, "Berta").data(), 0));
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Berta");
  // A miss past the last key returns false and leaves the cursor on the last record, as Find does.
  EXPECT_FALSE(cursor->FindPartialKey(RecordOf(*cursor.Cursor, "Zed").data(), 0));
  EXPECT_EQ(CurrentName(*cursor.Cursor), "Carl");
}

}  // namespace
}  // namespace vaskor::test
