// Joins over several source tables: each join kind with unmatched rows and NULLs on either side, three
// and four tables, conditions in WHERE and ON, cartesian products, the same rows in every FROM order,
// aggregates and order over joined rows, the errors of a join graph with their positions, and the work
// of an inner filter per outer row, which follows the matches and not the inner table's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/bitmap.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor::test {
namespace {

using Lines = std::vector<std::string>;

class JoinTest : public SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    // a: groups 1, 2, NULL and 4; b: rows of groups 1, 1, 2, 3 and NULL; c: one row per group 1..3. In
    // this dialect NULL = NULL holds, so a3 and b14 join like any equal pair.
    CreateTable({{1, 1, "a1", 1.5, true},
                 {2, 2, "a2", 2.5, false},
                 {3, std::nullopt, "a3", 3.5, true},
                 {4, 4, "", 4.5, false}},
                "a");
    CreateTable({{10, 1, "b10", 10, true},
                 {11, 1, "b11", 11, false},
                 {12, 2, "b12", 12, true},
                 {13, 3, "b13", 13, false},
                 {14, std::nullopt, "b14", 14, true}},
                "b");
    CreateTable({{100, 1, "c1", 100, true}, {200, 2, "c2", 200, false}, {300, 3, "c3", 300, true}}, "c");
  }

  Lines Sorted(const std::string& text) {
    Lines rows = Select(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(JoinTest, EachKindWithUnmatchedRowsOnEitherSide) {
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp", {"1|10", "1|11", "2|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp", {"1|10", "1|11", "2|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a INNER JOIN b ON b.Grp = a.Grp", {"1|10", "1|11", "2|12", "3|14"}},
      // Joined on a column without an index: the filter path instead of a key range.
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Amount + 8.5 = b.Amount", {"1|10", "2|11", "3|12", "4|13"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp", {"1|10", "1|11", "2|12", "3|14", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON a.Grp = b.Grp",
       {"1|10", "1|11", "2|12", "3|14", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.ID = b.Grp", {"1|10", "1|11", "2|12", "3|13", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a RIGHT JOIN b ON a.Grp = b.Grp", {"1|10", "1|11", "2|12", "3|14", "NULL|13"}},
      {"SELECT a.ID, b.ID FROM b RIGHT OUTER JOIN a ON a.ID = b.Grp",
       {"1|10", "1|11", "2|12", "3|13", "4|NULL"}},
      {"SELECT a.ID, c.ID FROM a, c WHERE a.ID < 3", {"1|100", "1|200", "1|300", "2|100", "2|200", "2|300"}},
  };
  for (const Case& row : cases) EXPECT_EQ(Sorted(row.Text), row.Rows) << row.Text;
}

// A WHERE link that reads a table an outer join may make NULL is tested on the joined row: an edge
// into that table would drop only its side of the row, and a second edge into it is not allowed.
TEST_F(JoinTest, WhereLinksBesideAnOuterJoinAreTestedOnTheJoinedRow) {
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID, c.ID FROM a, b LEFT JOIN c ON b.Grp = c.Grp WHERE a.Grp = c.Grp",
       {"1|10|100", "1|11|100", "2|12|200", "3|14|NULL"}},
      {"SELECT a.ID, b.ID, c.ID FROM a RIGHT JOIN b ON a.Grp = b.Grp, c WHERE b.ID = c.ID / 10 AND a.ID = "
       "c.Grp",
       {"1|10|100"}},
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT JOIN b ON a.Grp = b.Grp AND b.Flag = TRUE, c WHERE b.Grp = c.Grp",
       {"1|10|100", "2|12|200"}},
  };
  for (const Case& row : cases) {
    for (const char* options : {"", " NOJOINOPTIMIZE"}) {
      EXPECT_EQ(Sorted(row.Text + options), row.Rows) << row.Text << options;
    }
  }
}

TEST_F(JoinTest, ThreeAndFourTablesWithConditionsInWhereAndOn) {
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID, c.ID FROM a, b, c WHERE a.Grp = b.Grp AND b.Grp = c.Grp",
       {"1|10|100", "1|11|100", "2|12|200"}},
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp JOIN c ON c.Grp = b.Grp",
       {"1|10|100", "1|11|100", "2|12|200"}},
      // Sibling edges from one table: every combination of both inner tables.
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp JOIN c ON a.Grp = c.Grp",
       {"1|10|100", "1|11|100", "2|12|200"}},
      {"SELECT b.ID, a.ID, c.ID FROM b LEFT JOIN a ON a.Grp = b.Grp LEFT JOIN c ON c.Grp = a.Grp",
       {"10|1|100", "11|1|100", "12|2|200", "13|NULL|NULL", "14|3|NULL"}},
      // A condition on the inner table in ON keeps the outer row; the same in WHERE drops it.
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp AND b.Flag = TRUE",
       {"1|10", "2|12", "3|14", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp WHERE b.Flag = TRUE", {"1|10", "2|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp WHERE b.ID IS NULL", {"4|NULL"}},
      // A condition on the outer table in ON of a left join only decides the match.
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp AND a.ID = 2",
       {"1|NULL", "2|12", "3|NULL", "4|NULL"}},
      // An inner join's condition on one table goes to WHERE.
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp AND a.ID = 1", {"1|10", "1|11"}},
      // A three-table ON condition stays the inner table's condition.
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp JOIN c ON c.Grp = b.Grp AND c.ID > a.ID + "
       "b.ID",
       {"1|10|100", "1|11|100", "2|12|200"}},
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp JOIN c ON c.Grp = b.Grp AND c.ID < a.ID + "
       "b.ID + 90",
       {"1|10|100", "1|11|100"}},
      // Sibling edges from a, c's condition reading b as well: every pair of b and c rows is met.
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp JOIN c ON a.Grp = c.Grp AND c.ID + b.ID > "
       "a.ID + 109",
       {"1|11|100", "2|12|200"}},
      // A right join after a product turns the chain over: c leads, and its row without a match in b
      // has a NULL for a as well, which the WHERE condition drops.
      {"SELECT a.ID, b.ID, c.ID FROM a, b RIGHT JOIN c ON c.Grp = b.Grp AND b.ID > 11 WHERE a.ID < 3",
       {"1|12|200", "1|13|300", "2|12|200", "2|13|300"}},
      {"SELECT a.ID, b.ID, c.ID FROM a, b RIGHT JOIN c ON c.Grp = b.Grp AND b.ID > 11",
       {"1|12|200", "1|13|300", "2|12|200", "2|13|300", "3|12|200", "3|13|300", "4|12|200", "4|13|300",
        "NULL|NULL|100"}},
      // Comparisons that cannot be a join edge are tested on every row.
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp - 1", {"1|12", "2|13", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp OR b.ID = 14",
       {"1|10", "1|11", "1|14", "2|12", "2|14", "3|14", "4|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE NOT (a.Grp <> b.Grp)", {"1|10", "1|11", "2|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Flag AND b.ID = 12", {"1|12", "3|12"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE TEXTSEARCH('a2' IN a.Name) AND b.ID = 12", {"2|12"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp AND a.Name LIKE 'a%' AND b.Amount > 10.5",
       {"1|11", "2|12", "3|14"}},
      {"SELECT x.ID, y.ID, z.ID, w.ID FROM a x, b y, c z, a w WHERE x.Grp = y.Grp AND y.Grp = z.Grp AND w.ID "
       "= z.Grp",
       {"1|10|100|1", "1|11|100|1", "2|12|200|2"}},
      {"SELECT COUNT(*) FROM a, b, c", {"60"}},
      {"SELECT COUNT(*) FROM a, b WHERE a.ID = 99", {"0"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE 1 = 0", {}},
  };
  for (const Case& row : cases) EXPECT_EQ(Sorted(row.Text), row.Rows) << row.Text;
}

TEST_F(JoinTest, EveryFromOrderGivesTheSameRows) {
  const std::vector<std::string> orders = {"a, b, c", "a, c, b", "b, a, c", "b, c, a", "c, a, b", "c, b, a"};
  for (const char* options : {"", " NOJOINOPTIMIZE"}) {
    for (const std::string& from : orders) {
      const std::string text = "SELECT a.ID, b.ID, c.ID FROM " + from +
                               " WHERE a.Grp = b.Grp AND c.Grp = b.Grp AND c.ID < 300" + options;
      EXPECT_EQ(Sorted(text), (Lines{"1|10|100", "1|11|100", "2|12|200"})) << text;
    }
  }
}

TEST_F(JoinTest, AggregatesGroupingOrderAndTopOverJoinedRows) {
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, COUNT(b.ID), SUM(b.Amount) FROM a LEFT JOIN b ON a.Grp = b.Grp GROUP BY a.ID",
       {"1|2|21", "2|1|12", "3|1|14", "4|0|NULL"}},
      {"SELECT COUNT(*), MIN(b.ID), MAX(a.ID) FROM a JOIN b ON a.Grp = b.Grp", {"4|10|3"}},
      {"SELECT DISTINCT a.Name FROM a JOIN b ON a.Grp = b.Grp", {"a1", "a2", "a3"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp ORDER BY b.ID DESC",
       {"3|14", "2|12", "1|11", "1|10"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp ORDER BY b.ID DESC TOP 2", {"3|14", "2|12"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp ORDER BY a.ID TOP 2", {"1|10", "1|11"}},
      {"SELECT a.Grp, COUNT(*) FROM a, b WHERE a.Grp = b.Grp GROUP BY a.Grp HAVING COUNT(*) > 1", {"1|2"}},
      {"SELECT a.Name || '-' || b.Name AS Pair FROM a JOIN b ON a.Grp = b.Grp ORDER BY 1",
       {"a1-b10", "a1-b11", "a2-b12", "a3-b14"}},
  };
  for (const Case& row : cases) EXPECT_EQ(Select(row.Text), row.Rows) << row.Text;
}

TEST_F(JoinTest, SharedColumnNamesBindToTheFirstTable) {
  EXPECT_EQ(Sorted("SELECT ID FROM a, b WHERE a.Grp = b.Grp"), (Lines{"1", "1", "2", "3"}));
  EXPECT_EQ(Sorted("SELECT ID FROM b, a WHERE a.Grp = b.Grp"), (Lines{"10", "11", "12", "14"}));
}

// Every outer row re-parameterises the inner table's filter: the bitmap words that costs must not grow
// with the inner table (a pass over the whole table per outer row clears, sets, copies or counts one word
// per 32 records). Outer tables of 20 and 40 rows tell the cost per outer row from the statement's own,
// against inner tables of 1,000 and 10,000 rows.
TEST_F(JoinTest, AnInnerFilterCostsTheMatchesPerOuterRowNotTheInnerTable) {
  // Outer row i refers to inner row 23 i (up to 920) by ID and by name; inner row n has Grp and Amount
  // n mod 100 and the name "n<n>", indexed.
  std::vector<TRow> outer;
  for (int32_t i = 1; i <= 40; ++i) {
    outer.push_back({i, i * 23, "n" + std::to_string(i * 23), 0, true});
    if (i == 20) CreateTable(outer, "o20");
  }
  CreateTable(outer, "o40");
  TIndexDescriptor byName;
  byName.Name = "ByName";
  byName.FieldNumbers[0] = 3;
  byName.FieldCount = 1;
  const std::vector<int32_t> sizes = {1000, 10000};
  for (const int32_t size : sizes) {
    std::vector<TRow> inner;
    for (int32_t n = 1; n <= size; ++n)
      inner.push_back({n, n % 100, "n" + std::to_string(n), static_cast<double>(n % 100), false});
    CreateTable(inner, "i" + std::to_string(size), {byName});
  }
  struct Case {
    std::string On;  // over inner "i" and outer "o"
    size_t Rows;     // of the 40 outer rows, with either inner table
  };
  const std::vector<Case> cases = {
      // An extra condition on the inner table alone becomes a table condition of its own.
      {"i.ID = o.Grp AND i.Amount < 50", 19},
      {"i.ID = o.Grp AND i.Grp < 50", 19},
      {"i.Name = o.Name", 40},
      {"i.ID = o.Grp OR i.ID = o.Grp + 1", 80},
      {"i.ID = o.Grp AND NOT i.Grp = 60", 39},
  };
  for (const Case& row : cases) {
    std::vector<double> perOuterRow;
    for (const int32_t size : sizes) {
      uint64_t words[2] = {};
      for (const int32_t rows : {20, 40}) {
        const std::string text = "SELECT o.ID, i.ID FROM o" + std::to_string(rows) + " o JOIN i" +
                                 std::to_string(size) + " i ON " + row.On;
        const uint64_t before = TDataBitmap::WordsVisited();
        const size_t found = Select(text).size();
        if (rows == 40) {
          EXPECT_EQ(found, row.Rows) << text;
        }
        words[rows / 20 - 1] = TDataBitmap::WordsVisited() - before;
      }
      perOuterRow.push_back(static_cast<double>(words[1] - std::min(words[0], words[1])) / 20);
    }
    // The inner table of 10,000 rows has 313 words: a single pass per outer row would show here.
    EXPECT_LT(perOuterRow[1], perOuterRow[0] + 8)
        << row.On << ": " << perOuterRow[0] << " and " << perOuterRow[1] << " words per outer row";
    EXPECT_LT(perOuterRow[1], 40) << row.On;
  }
}

TEST_F(JoinTest, ARepeatedRunGivesTheSameRows) {
  TQueryStatement& statement =
      Prepared("SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp WHERE a.ID < 4");
  const Lines expected = {"1|10", "1|11", "2|12", "3|14"};
  for (int run = 0; run < 3; ++run) {
    TDataCursor* result = statement.Execute({}, nullptr, run == 1);
    ASSERT_NE(result, nullptr);
    Lines rows = Rows(*result);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected) << "run " << run;
  }
}

// The inner table's primary index spans many pages: each outer value below, between, on and above its
// keys finds its one row or none, also after rows of the inner table went and changed their keys.
TEST_F(JoinTest, ALookupByAUniqueKeyOverAnIndexOfManyPages) {
  // big: the even IDs 2..8000, Grp half the ID. keys: Grp from -5 to 8010 in steps of 7, odd and even.
  std::map<int32_t, int32_t> grpOfId;
  std::vector<TRow> big;
  for (int32_t n = 1; n <= 4000; ++n) {
    big.push_back({2 * n, n, "", 1.0, true});
    grpOfId[2 * n] = n;
  }
  CreateTable(big, "big");
  std::vector<TRow> keys;
  int32_t id = 0;
  for (int32_t grp = -5; grp <= 8010; grp += 7) keys.push_back({++id, grp, "", 1.0, true});
  CreateTable(keys, "keys");
  const auto expected = [&](bool left) {
    Lines rows;
    for (const TRow& key : keys) {
      const auto found = grpOfId.find(*key.Grp);
      if (found != grpOfId.end()) {
        rows.push_back(std::to_string(key.Id) + "|" + std::to_string(found->second));
      } else if (left) {
        rows.push_back(std::to_string(key.Id) + "|NULL");
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const auto sorted = [](TDataCursor* cursor) {
    Lines rows = Rows(*cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  TQueryStatement& inner = Prepared("SELECT keys.ID, big.Grp FROM keys JOIN big ON big.ID = keys.Grp");
  TQueryStatement& left = Prepared("SELECT keys.ID, big.Grp FROM keys LEFT JOIN big ON big.ID = keys.Grp");
  const auto check = [&](const std::string& when) {
    EXPECT_EQ(sorted(inner.Execute({}, nullptr, false)), expected(false)) << when;
    EXPECT_EQ(sorted(left.Execute({}, nullptr, false)), expected(true)) << when;
  };
  check("as made");
  EXPECT_EQ(Run("DELETE FROM big WHERE ID BETWEEN 1000 AND 3000"), 1001);
  for (int32_t key = 1000; key <= 3000; key += 2) grpOfId.erase(key);
  check("after the delete");
  EXPECT_EQ(Run("UPDATE big SET ID = ID + 10000 WHERE ID > 7000"), 500);
  for (int32_t key = 7002; key <= 8000; key += 2) {
    grpOfId[key + 10000] = grpOfId[key];
    grpOfId.erase(key);
  }
  check("after the update");
}

TEST_F(JoinTest, PlainColumnsAndRecordIdsOfEitherTableInTheJoinedRows) {
  // b's records were appended in the order of its IDs 10..14, a's in 1..4.
  EXPECT_EQ(Sorted("SELECT a.RecordID, b.RecordID, b.Name, a.Amount FROM a JOIN b ON a.Grp = b.Grp"),
            (Lines{"1|1|b10|1.5", "1|2|b11|1.5", "2|3|b12|2.5", "3|5|b14|3.5"}));
  // The row without a match reads its record id from the emptied record, with or without an expression
  // beside the plain columns.
  EXPECT_EQ(Sorted("SELECT b.Name, a.RecordID, a.Grp FROM b LEFT JOIN a ON a.Grp = b.Grp"),
            (Lines{"b10|1|1", "b11|1|1", "b12|2|2", "b13|0|NULL", "b14|3|NULL"}));
  EXPECT_EQ(Sorted("SELECT b.Name, a.RecordID, a.Grp + 0 FROM b LEFT JOIN a ON a.Grp = b.Grp"),
            (Lines{"b10|1|1", "b11|1|1", "b12|2|2", "b13|0|NULL", "b14|3|NULL"}));
}

TEST_F(JoinTest, LookupsByKeysOfEachIntegerWidth) {
  // Keys of 2, 4 and 8 bytes, negative and positive, in runs of neighbours (told apart by their last
  // byte alone) and in strides (told apart by their high bytes), over enough rows for several pages.
  // The probes hit every third key and miss beside the others and beyond both ends; NULL meets NULL.
  // Each side is the inner table once: w by its unique key, p by a key that is not unique.
  struct Width {
    const char* Type;
    int64_t Low;
    int64_t Stride;
  };
  const Width widths[] = {
      {"SMALLINT", -30000, 47}, {"INTEGER", -2000000000, 3276803}, {"LARGEINT", -5000000000000, 8589934597}};
  for (const Width& width : widths) {
    SCOPED_TRACE(width.Type);
    const std::string type = width.Type;
    // Tables of their own per width: the statements run keep theirs open.
    const std::string w = "w" + type;
    const std::string p = "p" + type;
    Run("CREATE TABLE " + w + " (K " + type + ", V INTEGER)");
    Run("CREATE UNIQUE INDEX ByK ON " + w + " (K)");
    Run("CREATE TABLE " + p + " (ID INTEGER, P " + type + ")");
    // Not unique: a seek into it finds the first key of a value by the value's bytes alone.
    Run("CREATE INDEX ByP ON " + p + " (P)");
    std::map<int64_t, int32_t> valueOfKey;
    for (int32_t n = 0; n < 1200; ++n) {
      const int64_t key = width.Low + (n / 4) * width.Stride + n % 4;
      valueOfKey[key] = n;
      Run("INSERT INTO " + w + " VALUES (" + std::to_string(key) + ", " + std::to_string(n) + ")");
    }
    Run("INSERT INTO " + w + " VALUES (NULL, -1)");
    std::vector<std::optional<int64_t>> probes = {std::nullopt, width.Low - 1,
                                                  width.Low + 400 * width.Stride};
    for (const auto& [key, value] : valueOfKey) {
      if (value % 3 == 0) probes.push_back(key);
      if (value % 3 == 1) probes.push_back(key + 4);
    }
    Lines inner;
    Lines left;
    for (size_t n = 0; n < probes.size(); ++n) {
      const std::string id = std::to_string(n + 1);
      Run("INSERT INTO " + p + " VALUES (" + id + ", " + (probes[n] ? std::to_string(*probes[n]) : "NULL") +
          ")");
      const auto found = probes[n] ? valueOfKey.find(*probes[n]) : valueOfKey.end();
      const std::string value = !probes[n]                  ? "-1"
                                : found != valueOfKey.end() ? std::to_string(found->second)
                                                            : "";
      if (!value.empty()) inner.push_back(id + "|" + value);
      left.push_back(id + "|" + (value.empty() ? "NULL" : value));
    }
    std::sort(inner.begin(), inner.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Sorted("SELECT p.ID, w.V FROM " + p + " p JOIN " + w + " w ON w.K = p.P"), inner);
    EXPECT_EQ(Sorted("SELECT p.ID, w.V FROM " + p + " p LEFT JOIN " + w + " w ON p.P = w.K"), left);
    EXPECT_EQ(Sorted("SELECT p.ID, w.V FROM " + w + " w JOIN " + p + " p ON p.P = w.K NOJOINOPTIMIZE"),
              inner);
  }
}

TEST_F(JoinTest, OuterRowsLookedUpTogetherKeepTheirRowsAndOrder) {
  // The driver's rows are looked up into w by its unique key several at a time. Among them: NULL keys,
  // which meet w's NULL key by the single way (NULL keys may repeat); misses beside the keys; keys whose
  // rows were deleted. A key folded from an expression seeks one row at a time and gives the rows to match,
  // in the same order; the GROUP BY reads the joined rows through the same walk.
  Run("CREATE TABLE w (K INTEGER, V INTEGER)");
  Run("CREATE UNIQUE INDEX ByK ON w (K)");
  Run("CREATE TABLE p (ID INTEGER, P INTEGER)");
  std::map<int32_t, int32_t> valueOfKey;
  for (int32_t n = 0; n < 300; ++n) {
    Run("INSERT INTO w VALUES (" + std::to_string(3 * n) + ", " + std::to_string(n) + ")");
    valueOfKey[3 * n] = n;
  }
  Run("INSERT INTO w VALUES (NULL, -1)");
  EXPECT_EQ(Run("DELETE FROM w WHERE K BETWEEN 300 AND 420"), 41);
  for (int32_t n = 100; n <= 140; ++n) valueOfKey.erase(3 * n);
  Lines inner;
  Lines left;
  for (int32_t id = 1; id <= 200; ++id) {
    std::optional<int32_t> key;
    if (id % 5 == 1) key = 3 * (id * 7 % 300);
    if (id % 5 == 2) key = 3 * id + 1;
    if (id % 5 == 3 || id % 5 == 4) key = 3 * (id * 13 % 300);
    Run("INSERT INTO p VALUES (" + std::to_string(id) + ", " + (key ? std::to_string(*key) : "NULL") + ")");
    const std::string row = std::to_string(id) + "|";
    if (!key) {
      inner.push_back(row + "-1");
      left.push_back(row + "-1");
      continue;
    }
    const auto found = valueOfKey.find(*key);
    if (found != valueOfKey.end()) inner.push_back(row + std::to_string(found->second));
    left.push_back(row + (found != valueOfKey.end() ? std::to_string(found->second) : "NULL"));
  }
  std::sort(inner.begin(), inner.end());
  std::sort(left.begin(), left.end());
  for (const char* kind : {"JOIN", "LEFT JOIN"}) {
    SCOPED_TRACE(kind);
    const std::string join = std::string("SELECT p.ID, w.V FROM p ") + kind + " w ON w.K = p.P";
    const Lines rows = Select(join);
    EXPECT_EQ(rows, Select(std::string("SELECT p.ID, w.V FROM p ") + kind + " w ON w.K = p.P + 0"));
    Lines sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, std::string(kind) == "JOIN" ? inner : left);
    EXPECT_EQ(Select(std::string("SELECT COUNT(*), SUM(w.V) FROM p ") + kind + " w ON w.K = p.P"),
              Select(std::string("SELECT COUNT(*), SUM(w.V) FROM p ") + kind + " w ON w.K = p.P + 0"));
  }
}

// A canned join's rows go into its result many at a time: every row comes in the driver's order, read
// forward and backward, a result index the rows meet out of order keeps its order, and an abort keeps
// each row made before it, however many of them were still waiting to go in.
TEST_F(JoinTest, ManyJoinedRowsKeepTheirOrderInTheResult) {
  // d: IDs 1..1000, each looking up big by a key met once; every tenth key (0) finds nothing. big: IDs
  // 1..2000, so that d, with fewer records, stays the driver.
  std::vector<TRow> driver;
  for (int32_t id = 1; id <= 1000; ++id)
    driver.push_back({id, id % 10 == 0 ? 0 : id * 389 % 1000 + 1, "", 1.0, true});
  CreateTable(driver, "d");
  std::vector<TRow> big;
  for (int32_t id = 1; id <= 2000; ++id) big.push_back({id, 5000 - id, "", 1.0, true});
  CreateTable(big, "big");
  Lines inner;
  Lines left;
  for (const TRow& row : driver) {
    const std::string id = std::to_string(row.Id) + "|";
    const std::string grp = *row.Grp == 0 ? "NULL" : std::to_string(5000 - *row.Grp);
    if (*row.Grp != 0) inner.push_back(id + grp);
    left.push_back(id + grp);
  }
  const auto backward = [](TDataCursor& cursor) {
    Lines rows;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == 0) {
      bool isNull = false;
      uint8_t value[8] = {};
      cursor.GetField(1, record.data(), isNull, value);
      std::string line = std::to_string(GetInt32LE(value)) + "|";
      cursor.GetField(2, record.data(), isNull, value);
      rows.push_back(line + (isNull ? "NULL" : std::to_string(GetInt32LE(value))));
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
  };
  for (const char* kind : {"JOIN", "LEFT JOIN"}) {
    SCOPED_TRACE(kind);
    const Lines& expected = std::string(kind) == "JOIN" ? inner : left;
    TQueryStatement& statement =
        Prepared(std::string("SELECT d.ID, big.Grp FROM d ") + kind + " big ON big.ID = d.Grp");
    TDataCursor* result = statement.Execute({}, nullptr, false);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Rows(*result), expected);
    EXPECT_EQ(backward(*result), expected);
    EXPECT_EQ(statement.RowsAffected, static_cast<int32_t>(expected.size()));

    Lines ordered = expected;
    std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
      const auto grp = [](const std::string& row) {
        const std::string value = row.substr(row.find('|') + 1);
        return value == "NULL" ? -1 : std::stoi(value);
      };
      return grp(a) > grp(b);
    });
    TQueryStatement& sorted = Prepared(std::string("SELECT d.ID, big.Grp FROM d ") + kind +
                                       " big ON big.ID = d.Grp ORDER BY big.Grp DESC");
    result = sorted.Execute({}, nullptr, false);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Rows(*result), ordered);
    EXPECT_EQ(backward(*result), ordered);
  }

  // Every driver row of a LEFT JOIN gives a row: the abort at 40 percent, reported as the 400th driver
  // row comes, keeps the 399 before it.
  session_->SetProgressSteps(100);
  TQueryStatement& statement = Prepared("SELECT d.ID, big.Grp FROM d LEFT JOIN big ON big.ID = d.Grp");
  statement.SetOnQueryProgress(
      nullptr, [](void*, uint16_t percent, uint8_t& abort) { abort = percent >= 40 ? 1 : 0; });
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(statement.LastExecutionFinished());
  EXPECT_EQ(statement.RowsAffected, 399);
  EXPECT_EQ(Rows(*result), Lines(left.begin(), left.begin() + 399));
  statement.SetOnQueryProgress(nullptr, nullptr);
  result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Rows(*result), left);
}

TEST_F(JoinTest, ErrorsOfTheJoinGraph) {
  const std::vector<ErrorCase> cases = {
      {"SELECT * FROM a JOIN b ON b.ID = 1",
       "JOIN clause expression for table b is invalid in SELECT SQL statement", 1, 34},
      {"SELECT * FROM a JOIN b ON c.ID = b.ID JOIN c ON c.ID = a.ID",
       "Table correlation name c in JOIN clause expression is invalid in SELECT SQL statement", 1, 34},
      // Over several lines, and after another join.
      {"SELECT *\nFROM a JOIN b ON a.Grp = b.Grp\n  JOIN c ON c.ID > 1 AND c.Grp < 3",
       "JOIN clause expression for table c is invalid in SELECT SQL statement", 3, 34},
      {"SELECT *\nFROM a\nLEFT JOIN b ON b.Grp = c.Grp AND a.ID = b.ID\nJOIN c ON c.Grp = a.Grp",
       "Table correlation name c in JOIN clause expression is invalid in SELECT SQL statement", 3, 41},
      {"SELECT x.ID FROM a, b", "Expected column name but instead found x.ID in SELECT SQL statement", 1, 8},
      {"SELECT a.ID FROM a JOIN b ON a.Grp = z.Grp",
       "Expected column name but instead found z.Grp in SELECT SQL statement", 1, 38},
      {"SELECT * FROM a, a", "Duplicate table or table correlation name a in SELECT SQL statement", 1, 15},
  };
  for (const ErrorCase& row : cases) {
    const ParseOutcome outcome = PrepareOutcome(row.Text);
    EXPECT_EQ(outcome.Code, 11949) << row.Text << ": " << outcome;
    EXPECT_EQ(outcome.Message, row.Message) << row.Text;
    EXPECT_EQ(outcome.Line, row.Line) << row.Text;
    EXPECT_EQ(outcome.Column, row.Column) << row.Text;
  }
}

// The plan text without its header and footer, whose seconds depend on the clock.
std::string PlanBody(TQueryStatement& statement) {
  std::string plan;
  statement.Execute({}, nullptr, true, &plan);
  const size_t from = plan.find("Tables Involved");
  const size_t to = plan.rfind("\r\n" + std::string(80, '=') + "\r\n>>>>>");
  return from == std::string::npos || to == std::string::npos ? plan : plan.substr(from, to - from);
}

std::string PlanOf(const Lines& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\r\n") + WrapPlanText(line);
  return joined;
}

TEST_F(JoinTest, PlanTextOfAReorderedInnerJoin) {
  TQueryStatement& statement = Prepared("SELECT a.ID, c.ID FROM a, c WHERE a.Grp = c.Grp");
  const Lines expected = {
      "Tables Involved",
      "---------------",
      "",
      "a (a) table opened shared, has 4 rows",
      "c (c) table opened shared, has 3 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the a table (a)\r\n\r\nThe a table (a) is joined to the c table (c) with the "
      "INNER JOIN "
      "expression:\r\n\r\na.Grp = c.Grp",
      "",
      "Optimizer will attempt to re-order the joins to a more optimal order",
      "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the "
      "joins in "
      "their declared order",
      "",
      "Optimized Join Ordering",
      "-----------------------",
      "",
      "The driver table is the c table (c)\r\n\r\nThe c table (c) is joined to the a table (a) with the "
      "INNER JOIN "
      "expression:\r\n\r\nc.Grp = a.Grp",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider "
      "costs "
      "when optimizing this join",
      "",
      "The expression:",
      "",
      "c.Grp = a.Grp",
      "",
      "is OPTIMIZED",
      "",
  };
  EXPECT_EQ(PlanBody(statement), PlanOf(expected));
  // The reordering is kept by the prepared statement's next run, and its rows stay the same.
  Lines rows = Rows(*statement.Execute({}, nullptr, false));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Lines{"1|100", "2|200"}));
}

TEST_F(JoinTest, PlanTextOfALeftJoinWithOuterAndScanConditions) {
  TQueryStatement& statement = Prepared(
      "SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp AND b.Amount > 10 WHERE b.Flag = TRUE AND "
      "a.Grp + b.Grp > 1 NOJOINOPTIMIZE");
  const Lines expected = {
      "Tables Involved",
      "---------------",
      "",
      "a (a) table opened shared, has 4 rows",
      "b (b) table opened shared, has 5 rows",
      "",
      "Result Set Generation",
      "---------------------",
      "",
      "Result set will be canned",
      "",
      "Result set will consist of one or more rows",
      "",
      "WHERE Clause Execution",
      "----------------------",
      "",
      "Join Ordering",
      "-------------",
      "",
      "The driver table is the a table (a)\r\n\r\nThe a table (a) is joined to the b table (b) with the LEFT "
      "OUTER "
      "JOIN expression:\r\n\r\na.Grp = b.Grp AND b.Amount > 10",
      "",
      "The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause",
      "",
      "The expression:",
      "",
      "b.Flag = TRUE",
      "",
      "will be applied to each candidate row in the result set as the result set is generated due to the b "
      "table "
      "(b) being the target of an OUTER join",
      "",
      "Scan Expression Execution",
      "-------------------------",
      "",
      "The expression:",
      "",
      "a.Grp + b.Grp > 1",
      "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
      "generated",
      "",
      "Join Execution",
      "--------------",
      "",
      "Costs ARE NOT being taken into account when executing this join",
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider "
      "costs "
      "when optimizing this join",
      "",
      "The expression:",
      "",
      "a.Grp = b.Grp",
      "",
      "is OPTIMIZED",
      "",
      "The expression:",
      "",
      "b.Amount > 10",
      "",
      "is UN-OPTIMIZED",
      "",
  };
  EXPECT_EQ(PlanBody(statement), PlanOf(expected));
  Lines rows = Rows(*statement.Execute({}, nullptr, false));
  EXPECT_EQ(rows, (Lines{"2|12"}));
}

TEST_F(JoinTest, UpdateAndDeleteOverJoinedRows) {
  struct Case {
    std::string Change;
    int32_t Affected;
    Lines Rows;  // of a afterwards
  };
  const std::vector<Case> cases = {
      {"UPDATE a SET Name = 'x' FROM a, b WHERE a.Grp = b.Grp AND b.ID = 12",
       1,
       {"1|a1|1.5", "2|x|2.5", "3|a3|3.5", "4|NULL|4.5"}},
      // Once per joined row: a1 meets two rows of b.
      {"UPDATE a SET Amount = Amount + 1 FROM a JOIN b ON a.Grp = b.Grp",
       4,
       {"1|a1|3.5", "2|a2|3.5", "3|a3|4.5", "4|NULL|4.5"}},
      {"UPDATE a SET Name = b.Name FROM a JOIN b ON b.ID = a.ID + 9 WHERE b.Flag = FALSE",
       2,
       {"1|a1|1.5", "2|b11|2.5", "3|a3|3.5", "4|b13|4.5"}},
      {"UPDATE a SET Name = 'y' FROM a LEFT JOIN b ON a.Grp = b.Grp WHERE b.ID IS NULL",
       1,
       {"1|a1|1.5", "2|a2|2.5", "3|a3|3.5", "4|y|4.5"}},
      {"DELETE FROM a, b WHERE a.Grp = b.Grp AND b.Flag = FALSE", 1, {"2|a2|2.5", "3|a3|3.5", "4|NULL|4.5"}},
      // Once per record of the target, however many rows join it.
      {"DELETE FROM a JOIN b ON a.Grp = b.Grp", 3, {"4|NULL|4.5"}},
      {"DELETE FROM a LEFT JOIN b ON a.Grp = b.Grp WHERE b.ID IS NULL",
       1,
       {"1|a1|1.5", "2|a2|2.5", "3|a3|3.5"}},
      {"DELETE FROM a, c WHERE c.Grp = a.ID + 1 AND c.ID > 100", 2, {"3|a3|3.5", "4|NULL|4.5"}},
      // A link that leaves the target out: the smaller linked table is never made the driver, which would
      // turn the product over and move the target off the driver.
      {"DELETE FROM a, b, c WHERE b.Grp = c.Grp", 4, {}},
      {"DELETE FROM a, b, c WHERE c.Grp = b.Grp AND c.ID = 200", 4, {}},
      {"UPDATE a SET Amount = Amount + 1 FROM a, b, c WHERE c.ID = b.Grp * 100 AND b.ID = 13",
       4,
       {"1|a1|2.5", "2|a2|3.5", "3|a3|4.5", "4|NULL|5.5"}},
  };
  const auto run = [&](const std::string& text) {
    TQueryStatement& statement = Prepared(text);
    statement.Execute({}, nullptr, false);
    return statement.RowsAffected;
  };
  for (const Case& row : cases) {
    // a as the fixture made it.
    run("DELETE FROM a");
    for (const char* values : {"1, 1, 'a1', 1.5, TRUE", "2, 2, 'a2', 2.5, FALSE", "3, NULL, 'a3', 3.5, TRUE",
                               "4, 4, NULL, 4.5, FALSE"}) {
      run(std::string("INSERT INTO a (ID, Grp, Name, Amount, Flag) VALUES (") + values + ")");
    }
    EXPECT_EQ(run(row.Change), row.Affected) << row.Change;
    EXPECT_EQ(Select("SELECT ID, Name, Amount FROM a"), row.Rows) << row.Change;
  }
}

// A change whose join reads its own table again reads the table as it was before the change, whatever
// order its rows come up in: a row deleted or updated earlier still joins as it stood. Each case has a
// table of its own (s written for it), whose rows lie in the order of their IDs.
TEST_F(JoinTest, ASelfJoinedChangeReadsTheTableAsItWas) {
  struct Case {
    std::string Change;
    int32_t Affected;
    Lines Rows;  // of s afterwards
  };
  const std::vector<Case> cases = {
      {"UPDATE s x SET Amount = y.Amount + 10 FROM s x JOIN s y ON x.ID = y.ID + 1",
       3,
       {"1|1.5", "2|11.5", "3|12.5", "4|13.5"}},
      // Once per joined row, each over the row's new values so far and the others' old ones.
      {"UPDATE s x SET Amount = x.Amount + y.Amount FROM s x, s y WHERE y.ID < x.ID",
       6,
       {"1|1.5", "2|4", "3|7.5", "4|12"}},
      {"DELETE FROM s x, s y WHERE x.ID = y.ID + 1", 3, {"1|1.5"}},
      {"DELETE FROM s x INNER JOIN s y ON y.ID = x.ID - 1 WHERE y.Amount > 2", 2, {"1|1.5", "2|2.5"}},
      {"DELETE FROM s x LEFT OUTER JOIN s y ON y.ID = x.ID + 1 WHERE y.ID IS NULL OR y.ID > 2", 3, {"1|1.5"}},
  };
  const auto run = [&](const std::string& text) {
    TQueryStatement& statement = Prepared(text);
    statement.Execute({}, nullptr, false);
    return statement.RowsAffected;
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& row = cases[n];
    const std::string table = " s" + std::to_string(n) + " ";
    std::string change = row.Change;
    for (size_t at = change.find(" s "); at != std::string::npos; at = change.find(" s ", at + 1)) {
      change.replace(at, 3, table);
    }
    run("CREATE TABLE" + table + "(ID INTEGER, Amount FLOAT, PRIMARY KEY (ID))");
    for (const char* values : {"1, 1.5", "2, 2.5", "3, 3.5", "4, 4.5"}) {
      run("INSERT INTO" + table + "VALUES (" + values + ")");
    }
    EXPECT_EQ(run(change), row.Affected) << change;
    EXPECT_EQ(Select("SELECT ID, Amount FROM" + table), row.Rows) << change;
  }
}

TEST_F(JoinTest, ChangesRefuseWhatTheirJoinsCannotDo) {
  const std::vector<ErrorCase> cases = {
      {"UPDATE a SET Name = 'r' FROM b RIGHT JOIN a ON a.Grp = b.Grp",
       "Expected UPDATE table name but instead found b in UPDATE SQL statement", 1, 30},
      {"UPDATE a SET Name = 'r' FROM a RIGHT JOIN b ON a.Grp = b.Grp",
       "b table cannot be the target of a RIGHT OUTER JOIN in UPDATE SQL statement", 1, 43},
      {"DELETE FROM a RIGHT JOIN b ON a.Grp = b.Grp",
       "b table cannot be the target of a RIGHT OUTER JOIN in DELETE SQL "
       "statement",
       1, 26},
      {"DELETE FROM a\nJOIN b ON a.Grp = b.Grp\nRIGHT OUTER JOIN c ON b.Grp = c.Grp",
       "c table cannot be the target of a RIGHT OUTER JOIN in DELETE SQL statement", 3, 18},
      {"UPDATE a SET Name = 'r'\nFROM a, b RIGHT JOIN c ON c.Grp = b.Grp",
       "c table cannot be the target of a RIGHT OUTER JOIN in UPDATE SQL statement", 2, 22},
      {"UPDATE a SET b.Name = 'r' FROM a, b WHERE a.Grp = b.Grp",
       "Only columns from the table being updated can be assigned a value in UPDATE SQL statement", 1, 14},
  };
  for (const ErrorCase& row : cases) {
    const ParseOutcome outcome = PrepareOutcome(row.Text);
    EXPECT_EQ(outcome.Code, 11949) << row.Text << ": " << outcome;
    EXPECT_EQ(outcome.Message, row.Message) << row.Text;
    EXPECT_EQ(outcome.Line, row.Line) << row.Text;
    EXPECT_EQ(outcome.Column, row.Column) << row.Text;
  }
}

TEST_F(JoinTest, ACycleOfEdgesIsAnInternalErrorNotAnEndlessWalk) {
  TQueryStatement& statement = Prepared("SELECT a.ID FROM a, b, c");
  TDataQuery& query = *statement.Query();
  TSourceTable& a = *query.SourceTables[0];
  TSourceTable& b = *query.SourceTables[1];
  TSourceTable& c = *query.SourceTables[2];
  // a to b and b to a, both inner.
  a.Joins.front()->Kind = jkInner;
  b.AddJoin(jkInner, nullptr, a);
  const auto failure = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const EVASKOREngineError& error) {
      return std::to_string(error.ErrorCode) + " " + error.ErrorMessage;
    }
    return std::string("none");
  };
  const std::string expected = "11950 Internal error: join optimization error";
  EXPECT_EQ(failure([&] { query.JoinRootOf(a); }), expected);
  EXPECT_EQ(failure([&] { query.IsOuterJoinTarget(jkLeftOuter, b); }), expected);
  EXPECT_EQ(failure([&] { query.MakeJoinRoot(jkInner, a); }), expected);
  EXPECT_TRUE(query.JoinPathExists(a, a));
  EXPECT_FALSE(query.JoinPathExists(a, c));
}

// No statement reaches this message: every column of a link names a table of the query. A table whose
// correlation name is lost after preparation stands in for such a column.
TEST_F(JoinTest, ALinkWhoseTableIsNotFoundIsAnInternalError) {
  TQueryStatement& statement = Prepared("SELECT a.ID FROM a, b\nWHERE a.Grp = b.Grp + 0");
  TDataQuery& query = *statement.Query();
  ASSERT_NE(query.ScanCondition, nullptr);
  query.SourceTables[1]->CorrelationName.clear();
  query.Where = std::move(query.ScanCondition);
  try {
    query.DistributeWhere();
    ADD_FAILURE() << "the link was placed";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, 11949);
    EXPECT_EQ(
        error.ErrorMessage,
        "Internal error: cannot validate table correlation names involved in join in SELECT SQL statement");
    EXPECT_EQ(error.ErrorLine, 2);
    EXPECT_EQ(error.ErrorColumn, 23);
  }
}

TEST_F(JoinTest, ParametersOfAJoinAreBoundAtEveryRun) {
  TQueryStatement& statement =
      Prepared("SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp AND b.ID > ? WHERE a.ID < ?");
  TFieldDescriptor first;
  first.DataType = fdInteger;
  CalcPhysicalFieldSize(first);
  TFieldDescriptor second = first;
  first.RecordOffset = 0;
  second.RecordOffset = static_cast<uint16_t>(first.PhysicalSize + 1);
  const std::vector<const TFieldDescriptor*> list = {&first, &second};
  struct Case {
    int32_t Above;
    int32_t Below;
    Lines Rows;
  };
  for (const Case& row :
       std::vector<Case>{{10, 9, {"1|11", "2|12", "3|14"}}, {11, 3, {"2|12"}}, {0, 2, {"1|10", "1|11"}}}) {
    std::vector<uint8_t> record(2 * (first.PhysicalSize + 1u), 0);
    record[0] = 1;
    PutInt32LE(record.data() + 1, row.Above);
    record[second.RecordOffset] = 1;
    PutInt32LE(record.data() + second.RecordOffset + 1, row.Below);
    Lines rows = Rows(*statement.Execute(list, record.data(), false));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, row.Rows) << row.Above << " " << row.Below;
  }
}

TEST_F(JoinTest, BackwardWalksMeetTheJoinedRowsOfTheForwardWalkInReverse) {
  for (const std::string& text :
       {std::string("SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp NOJOINOPTIMIZE"),
        std::string("SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp LEFT JOIN c ON c.ID = b.ID + 90 "
                    "NOJOINOPTIMIZE"),
        std::string("SELECT a.ID, b.ID FROM a, b WHERE a.ID = b.Grp NOJOINOPTIMIZE"),
        std::string("SELECT a.ID, c.ID FROM a, c NOJOINOPTIMIZE")}) {
    TQueryStatement& statement = Prepared(text);
    statement.Execute({}, nullptr, false);
    TDataQuery& query = *statement.Query();
    const auto current = [&] {
      std::string line;
      for (const auto& table : query.SourceTables) {
        bool isNull = false;
        int32_t id = 0;
        table->Cursor->GetTableField(1, table->Record.data(), isNull, &id);
        line += (line.empty() ? "" : "|") + (isNull ? std::string("NULL") : std::to_string(id));
      }
      return line;
    };
    Lines forward;
    for (bool row = query.FirstJoinedRow(); row; row = query.NextJoinedRow()) forward.push_back(current());
    Lines backward;
    for (bool row = query.LastJoinedRow(); row; row = query.PriorJoinedRow()) backward.push_back(current());
    std::reverse(backward.begin(), backward.end());
    EXPECT_FALSE(forward.empty()) << text;
    EXPECT_EQ(backward, forward) << text;
  }
}

TEST_F(JoinTest, ADriverIsKeptWhenTheReorderedJoinsWouldUseNoIndex) {
  // c has fewer rows, but led from c the condition would test a.Amount, which no index serves.
  TQueryStatement& statement = Prepared("SELECT a.ID, c.ID FROM a, c WHERE a.Amount + 98.5 = c.ID");
  const std::string plan = PlanBody(statement);
  EXPECT_NE(plan.find("The joins are already in optimal order and cannot be optimized any further"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("Optimized Join Ordering"), std::string::npos) << plan;
  // c was tried as the driver and given up.
  EXPECT_EQ(statement.Query()->JoinOrderList.size(), 1u);
  EXPECT_EQ(statement.Query()->FirstSourceTable()->CorrelationName, "a");
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), (Lines{"1|100"}));
}

// Joins inside and around the nested forms: a sub-query over a join, a join filtered by a sub-query,
// set operands that join, and INSERT ... SELECT from a join, also into one of the joined tables.
TEST_F(JoinTest, NestedQueriesOverJoins) {
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp WHERE b.ID IN (SELECT ID FROM b WHERE ID > 10)",
       {"1|11", "2|12", "3|14"}},
      {"SELECT ID FROM a WHERE Grp IN (SELECT b.Grp FROM b, c WHERE b.Grp = c.Grp)", {"1", "2"}},
      {"SELECT a.ID FROM a LEFT JOIN c ON a.Grp = c.Grp WHERE c.ID IS NULL", {"3", "4"}},
      {"SELECT a.ID FROM a JOIN c ON a.Grp = c.Grp UNION SELECT b.ID FROM b JOIN c ON b.Grp = c.Grp",
       {"1", "10", "11", "12", "13", "2"}},
      {"SELECT a.Grp FROM a JOIN b ON a.Grp = b.Grp EXCEPT SELECT Grp FROM c WHERE ID = 100", {"2", "NULL"}},
  };
  for (const Case& row : cases) EXPECT_EQ(Sorted(row.Text), row.Rows) << row.Text;

  CreateTable({}, "d");
  Select("INSERT INTO d SELECT b.ID, a.Grp, b.Name, b.Amount, a.Flag FROM a JOIN b ON a.Grp = b.Grp");
  EXPECT_EQ(Sorted("SELECT ID, Grp FROM d"), (Lines{"10|1", "11|1", "12|2", "14|NULL"}));
  // The SELECT reads the target itself: each joined row goes in once.
  Select("INSERT INTO b SELECT b.ID + 100, a.Grp, b.Name, b.Amount, b.Flag FROM a JOIN b ON a.Grp = b.Grp");
  EXPECT_EQ(Sorted("SELECT ID FROM b WHERE ID > 100"), (Lines{"110", "111", "112", "114"}));
}

// Integer parameters in the order the text has them, as the statement's caller passes them.
struct IntegerParameters {
  explicit IntegerParameters(const std::vector<int32_t>& values) {
    TFieldDescriptor field;
    field.DataType = fdInteger;
    CalcPhysicalFieldSize(field);
    const size_t slot = field.PhysicalSize + 1u;
    Fields.assign(values.size(), field);
    Record.assign(values.size() * slot, 0);
    for (size_t n = 0; n < values.size(); ++n) {
      Fields[n].RecordOffset = static_cast<uint16_t>(n * slot);
      Record[n * slot] = 1;
      PutInt32LE(Record.data() + n * slot + 1, values[n]);
    }
    for (const TFieldDescriptor& one : Fields) List.push_back(&one);
  }
  std::vector<TFieldDescriptor> Fields;
  std::vector<const TFieldDescriptor*> List;
  std::vector<uint8_t> Record;
};

TEST_F(JoinTest, PreparedStatementsRunAgainWithNewParameters) {
  struct Run {
    std::vector<int32_t> Values;
    Lines Rows;  // sorted
  };
  struct Case {
    std::string Text;
    std::vector<Run> Runs;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp LEFT JOIN c ON c.Grp = b.Grp AND c.ID > ?",
       {{{0}, {"1|10|100", "1|11|100", "2|12|200", "3|14|NULL"}},
        {{150}, {"1|10|NULL", "1|11|NULL", "2|12|200", "3|14|NULL"}},
        {{0}, {"1|10|100", "1|11|100", "2|12|200", "3|14|NULL"}}}},
      {"SELECT Grp FROM a WHERE ID < ? UNION SELECT Grp FROM b WHERE ID > ?",
       {{{3, 12}, {"1", "2", "3", "NULL"}}, {{2, 13}, {"1", "NULL"}}, {{1, 99}, {}}}},
      {"SELECT Grp FROM a WHERE ID >= ? INTERSECT SELECT Grp FROM b WHERE ID <= ?",
       {{{1, 12}, {"1", "2"}}, {{2, 14}, {"2", "NULL"}}, {{1, 12}, {"1", "2"}}}},
      {"SELECT Grp FROM b WHERE ID < ? EXCEPT ALL SELECT Grp FROM a WHERE ID = ?",
       {{{12, 1}, {"1"}}, {{99, 3}, {"1", "1", "2", "3"}}, {{12, 1}, {"1"}}}},
      // A NULL tested against the sub-query's NULL is no match.
      {"SELECT ID FROM a WHERE Grp IN (SELECT Grp FROM b WHERE ID > ?) AND ID < ?",
       {{{11, 9}, {"2"}}, {{9, 9}, {"1", "2"}}, {{12, 2}, {}}, {{11, 9}, {"2"}}}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp AND b.Grp IN (SELECT Grp FROM c WHERE ID = ?)",
       {{{100}, {"1|10", "1|11"}}, {{300}, {}}, {{200}, {"2|12"}}}},
  };
  for (const Case& c : cases) {
    for (const bool live : {false, true}) {
      TQueryStatement& statement = Prepared(c.Text, live);
      for (const Run& run : c.Runs) {
        IntegerParameters parameters(run.Values);
        Lines rows = Rows(*statement.Execute(parameters.List, parameters.Record.data(), false));
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, run.Rows) << c.Text << (live ? " live, " : ", ") << "first value " << run.Values[0];
      }
    }
  }

  CreateTable({}, "d");
  TQueryStatement& insert = Prepared(
      "INSERT INTO d SELECT b.ID, a.Grp, b.Name, b.Amount, a.Flag FROM a JOIN b ON a.Grp = b.Grp "
      "WHERE b.ID > ? AND b.ID < ? AND b.Grp IN (SELECT Grp FROM c WHERE ID >= ?)");
  const std::vector<std::pair<std::vector<int32_t>, int32_t>> inserts = {
      {{10, 12, 100}, 1}, {{11, 99, 200}, 1}, {{0, 11, 300}, 0}, {{0, 11, 100}, 1}};
  for (const auto& [values, affected] : inserts) {
    IntegerParameters parameters(values);
    insert.Execute(parameters.List, parameters.Record.data(), false);
    EXPECT_EQ(insert.RowsAffected, affected) << values[0] << " " << values[1] << " " << values[2];
  }
  EXPECT_EQ(Sorted("SELECT ID, Grp FROM d"), (Lines{"10|1", "11|1", "12|2"}));
}

TEST_F(JoinTest, AnOuterRowWithoutAMatchComesOnce) {
  CreateTable({}, "e");
  struct Case {
    std::string Text;
    Lines Rows;  // sorted
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, e.ID FROM a LEFT JOIN e ON a.Grp = e.Grp", {"1|NULL", "2|NULL", "3|NULL", "4|NULL"}},
      {"SELECT COUNT(*), COUNT(e.ID) FROM a LEFT JOIN e ON a.Grp = e.Grp", {"4|0"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp AND b.ID > 100",
       {"1|NULL", "2|NULL", "3|NULL", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp AND a.ID = 99",
       {"1|NULL", "2|NULL", "3|NULL", "4|NULL"}},
      // Two edges from a, neither matching a4: the row once, not once per edge.
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT JOIN b ON a.ID = b.Grp LEFT JOIN c ON c.Grp = a.ID",
       {"1|10|100", "1|11|100", "2|12|200", "3|13|300", "4|NULL|NULL"}},
      {"SELECT a.ID, b.ID, e.ID FROM a JOIN b ON a.Grp = b.Grp LEFT JOIN e ON e.Grp = b.Grp",
       {"1|10|NULL", "1|11|NULL", "2|12|NULL", "3|14|NULL"}},
      // A chain whose middle table finds nothing: the last one's columns are NULL too.
      {"SELECT a.ID, e.ID, c.ID FROM a LEFT JOIN e ON a.Grp = e.Grp LEFT JOIN c ON c.Grp = e.Grp",
       {"1|NULL|NULL", "2|NULL|NULL", "3|NULL|NULL", "4|NULL|NULL"}},
      // The inner table's condition reads the sibling edge's table.
      {"SELECT a.ID, b.ID, c.ID FROM a LEFT JOIN b ON a.Grp = b.Grp LEFT JOIN c ON a.Grp = c.Grp "
       "AND b.ID + 90 >= c.ID",
       {"1|10|100", "1|11|100", "2|12|NULL", "3|14|NULL", "4|NULL|NULL"}},
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp LEFT JOIN c ON c.Grp = a.Grp "
       "AND c.ID > b.ID * 10",
       {"1|10|NULL", "1|11|NULL", "2|12|200", "3|14|NULL"}},
      {"SELECT a.ID, b.ID, c.ID FROM a JOIN b ON a.Grp = b.Grp LEFT JOIN c ON c.Grp = a.Grp "
       "AND c.ID > b.ID * 9",
       {"1|10|100", "1|11|100", "2|12|200", "3|14|NULL"}},
  };
  for (const Case& c : cases) {
    for (const char* options : {"", " NOJOINOPTIMIZE"}) {
      for (const bool live : {false, true}) {
        Lines rows = Select(c.Text + options, live);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.Rows) << c.Text << options << (live ? " live" : "");
      }
    }
  }
}

TEST_F(JoinTest, ConditionsBesideALinkOfTwoTablesArePlaced) {
  struct Case {
    std::string Text;
    Lines Rows;  // sorted
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Flag AND b.Flag",
       {"1|10", "1|12", "1|14", "3|10", "3|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Flag AND a.Grp = b.Grp", {"1|10", "1|11", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp AND b.Flag", {"1|10", "2|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE NOT a.Flag AND b.Flag AND a.Grp = b.Grp", {"2|12"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp AND b.Flag AND a.Flag", {"1|10", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE TEXTSEARCH('b12' IN b.Name) AND a.Grp = b.Grp", {"2|12"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Sorted(c.Text), c.Rows) << c.Text;

  // A parameter without a column as one side of the AND: both of its values, twice.
  TQueryStatement& statement = Prepared("SELECT a.ID, b.ID FROM a, b WHERE 1 = ? AND a.Grp = b.Grp");
  for (const int32_t value : {1, 0, 1, 0}) {
    IntegerParameters parameters({value});
    Lines rows = Rows(*statement.Execute(parameters.List, parameters.Record.data(), false));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, value == 1 ? (Lines{"1|10", "1|11", "2|12", "3|14"}) : Lines{}) << value;
  }
}

TEST_F(JoinTest, AFunctionOverALinkOfTwoTablesIsTestedOnTheJoinedRow) {
  struct Case {
    std::string Text;
    Lines Rows;  // sorted
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID FROM a, b WHERE CASE WHEN a.Grp = b.Grp THEN a.ID ELSE 0 END > 1",
       {"2|12", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp AND CASE WHEN a.ID = b.ID - 9 THEN 1 ELSE 0 END = 1",
       {"1|10"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp AND CASE WHEN a.Flag = b.Flag THEN 1 ELSE 0 END = 1",
       {"1|10", "3|14"}},
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp AND NOT (IF(a.Flag = b.Flag THEN 1 ELSE 0) = 1)",
       {"1|11", "2|12"}},
      {"SELECT a.ID, c.ID FROM a, b, c WHERE a.Grp = b.Grp AND b.Grp = c.Grp AND "
       "COALESCE(NULLIF(a.ID, 1), c.ID) <= 2",
       {"2|200"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Sorted(c.Text), c.Rows) << c.Text;
}

TEST_F(JoinTest, AnOnConditionTestingATableOfTheFromListBeforeItWaitsForThatTable) {
  // The loops open x, y, then w below y, and z last: what the ON of w says of z is tested once z is
  // read, whether it stands beside the link or spans z and w.
  const std::string from = " FROM a x JOIN b y ON x.Grp = y.Grp, c z JOIN c w ON y.Grp = w.Grp AND ";
  const std::vector<std::string> tests = {"z.ID > 100", "z.ID + w.ID > 300", "(z.ID > 100 OR w.ID > 300)",
                                          "NOT (z.ID = 100)"};
  for (const std::string& test : tests) {
    const std::string text = "SELECT x.ID, y.ID, z.ID, w.ID" + from + test + " WHERE x.Grp = z.Grp";
    EXPECT_EQ(Sorted(text), (Lines{"2|12|200|200"})) << text;
  }
}

TEST_F(JoinTest, AnEdgeComparingTwoOtherTablesKeepsThemBeforeItWhenNoDriverIsBetter) {
  // The ON of w compares z with y: after a driver tried and given up, y must still be read before w.
  const std::vector<std::string> tails = {"", " NOJOINOPTIMIZE"};
  for (const std::string& tail : tails) {
    const std::string text =
        "SELECT x.ID, y.ID, z.ID, w.ID FROM a x JOIN b y ON x.Grp = y.Grp, "
        "a z JOIN c w ON z.Amount > y.Amount - 9 WHERE x.ID = z.ID" +
        tail;
    EXPECT_EQ(Sorted(text), (Lines{"1|10|1|100", "1|10|1|200", "1|10|1|300"})) << text;
  }
}

// The ON of y reads z, a table of the FROM item it joins, which the WHERE link then hangs from x after
// y: the loops must read z before y, for an inner join and for a left one, which keeps its NULL row
// where the test fails.
TEST_F(JoinTest, AnOnConditionReadingALaterLinkedFromItemSeesItsRow) {
  struct Case {
    std::string On;
    Lines Inner;
    Lines Left;
  };
  const std::vector<Case> cases = {
      {"x.Grp = y.Grp AND y.Amount < z.Amount / 10", {"2|12|200"}, {"1|NULL|100", "2|12|200"}},
      {"x.Grp = y.Grp AND z.ID > 150", {"2|12|200"}, {"1|NULL|100", "2|12|200"}},
      {"x.Grp = y.Grp AND x.ID * 100 = z.ID",
       {"1|10|100", "1|11|100", "2|12|200"},
       {"1|10|100", "1|11|100", "2|12|200"}},
      {"x.Grp = y.Grp AND (z.ID > 150 OR y.ID = 11)", {"1|11|100", "2|12|200"}, {"1|11|100", "2|12|200"}},
  };
  for (const Case& c : cases) {
    for (const char* kind : {" JOIN ", " LEFT JOIN "}) {
      for (const char* options : {"", " NOJOINOPTIMIZE"}) {
        const std::string text =
            std::string("SELECT x.ID, y.ID, z.ID FROM a x JOIN c w ON x.Grp = w.Grp, c z") + kind +
            "b y ON " + c.On + " WHERE z.Grp = x.Grp" + options;
        EXPECT_EQ(Sorted(text), std::string(kind) == " JOIN " ? c.Inner : c.Left) << text;
      }
    }
  }
}

// Tables of one integer column x (a, b, c, d) and of two, a and b (t, u, v, w), empty unless a case
// fills them: the shapes users met, each a few rows at most.
class JoinShapeTest : public SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    for (const char* name : {"a", "b", "c", "d"}) Run(std::string("CREATE TABLE ") + name + " (x INTEGER)");
    for (const char* name : {"t", "u", "v", "w"}) {
      Run(std::string("CREATE TABLE ") + name + " (a INTEGER, b INTEGER)");
    }
  }

  void Fill(const std::vector<std::string>& inserts) {
    for (const std::string& text : inserts) Run(text);
  }

  Lines Sorted(const std::string& text) {
    Lines rows = Select(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// Comparisons whose sides are swapped put a table below a new inner table: the tables below it are
// numbered after it, or the sort of the FROM list finds no order.
TEST_F(JoinShapeTest, SwappedComparisonsRenumberTheTablesBelow) {
  const std::vector<std::string> texts = {
      "SELECT * FROM a, b, c, d WHERE c.x = d.x AND d.x = b.x",
      "SELECT * FROM a, b, c, d WHERE d.x = b.x AND c.x = d.x",
      "SELECT * FROM b, c, d WHERE c.x = d.x AND d.x = b.x",
      "SELECT * FROM a, b, c, d WHERE d.x = c.x AND c.x = b.x AND b.x = a.x",
      "SELECT * FROM a, b, c, d WHERE b.x = c.x AND d.x = a.x AND d.x = b.x",
      "SELECT t.a FROM t LEFT JOIN u ON t.a = u.a JOIN v ON u.a = v.b RIGHT JOIN w ON u.a = w.b",
  };
  for (const std::string& text : texts) {
    for (const char* options : {"", " NOJOINOPTIMIZE"}) {
      EXPECT_EQ(Sorted(text + options), Lines{}) << text << options;
    }
  }
  Fill({"INSERT INTO a VALUES (1)", "INSERT INTO a VALUES (2)", "INSERT INTO b VALUES (2)",
        "INSERT INTO b VALUES (3)", "INSERT INTO c VALUES (2)", "INSERT INTO c VALUES (3)",
        "INSERT INTO d VALUES (3)"});
  for (const char* options : {"", " NOJOINOPTIMIZE"}) {
    EXPECT_EQ(Sorted(std::string("SELECT a.x, b.x, c.x, d.x FROM a, b, c, d WHERE c.x = d.x AND d.x = b.x") +
                     options),
              (Lines{"1|3|3|3", "2|3|3|3"}))
        << options;
    // d's edge from c reads b as well: b cannot move below d, and the link is tested on the joined row.
    EXPECT_EQ(Sorted(std::string("SELECT b.x, c.x, d.x FROM b, c JOIN d ON b.x = d.x AND c.x + 1 = d.x WHERE "
                                 "b.x = d.x") +
                     options),
              (Lines{"3|2|3"}))
        << options;
  }
}

// Each JOIN's ON sees the rows of everything before it, a comma table multiplies everything before
// it, and an outer join keeps every row of its preserved side.
TEST_F(JoinShapeTest, JoinsNestFromLeftToRight) {
  struct Case {
    std::vector<std::string> Fill;
    std::string Text;
    Lines Rows;  // sorted
  };
  const std::vector<Case> cases = {
      {{"INSERT INTO u VALUES (3, 2)"},
       "SELECT u.b FROM t RIGHT JOIN u ON t.a = u.a JOIN v ON t.b = v.b",
       {}},
      {{"INSERT INTO t VALUES (2, NULL)"},
       "SELECT t.a FROM t LEFT JOIN u ON t.a = u.a JOIN v ON u.b = v.b",
       {}},
      {{"INSERT INTO t VALUES (2, NULL)"}, "SELECT t.a FROM t LEFT JOIN u ON t.a = u.a, v", {}},
      {{"INSERT INTO v VALUES (3, 4)"},
       "SELECT v.a FROM t JOIN u ON (u.b <= 1) AND (t.a = u.a) RIGHT JOIN v ON u.a = v.a",
       {"3"}},
      {{"INSERT INTO v VALUES (3, 4)"},
       "SELECT v.a FROM t JOIN u ON t.a = u.a RIGHT JOIN v ON u.a = v.a",
       {"3"}},
      // w has fewer rows than the driver u and is tried as the driver; turned back, its edge from u is
      // opened after the side that holds v, which its condition reads.
      {{"INSERT INTO u VALUES (1, 0)", "INSERT INTO u VALUES (2, 0)", "INSERT INTO t VALUES (1, 0)",
        "INSERT INTO v VALUES (1, 5)", "INSERT INTO w VALUES (9, 5)"},
       "SELECT u.a, w.a FROM t JOIN v ON t.a = v.a RIGHT JOIN u ON t.a = u.a JOIN w ON v.b = w.b",
       {"1|9"}},
      // u has fewer rows than t and is tried as the driver: w's edge from t would then be opened before
      // v, whose column its condition reads, so t stays the driver.
      {{"INSERT INTO t VALUES (1, 0)", "INSERT INTO t VALUES (1, 1)", "INSERT INTO u VALUES (1, 5)",
        "INSERT INTO v VALUES (7, 5)", "INSERT INTO w VALUES (7, 9)"},
       "SELECT t.b, w.b FROM t JOIN u ON t.a = u.a LEFT JOIN v ON u.b = v.b LEFT JOIN w ON v.a = w.a WHERE "
       "v.a < 8 AND w.b < 10",
       {"0|9", "1|9"}},
      // w's condition names u first, but reads v too, which the loops open after u: w hangs from t.
      {{"INSERT INTO t VALUES (1, 1)", "INSERT INTO u VALUES (5, 2)", "INSERT INTO v VALUES (3, 0)",
        "INSERT INTO w VALUES (2, 1)"},
       "SELECT t.a, u.a, v.a, w.a FROM t, u JOIN v ON t.a < v.a LEFT JOIN w ON u.b = w.a AND v.a + w.b > 3",
       {"1|5|3|2"}},
      // The right join's condition reads two tables before it: tested on their every pair.
      {{"INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES (2, 2)", "INSERT INTO u VALUES (1, 7)",
        "INSERT INTO u VALUES (2, 8)", "INSERT INTO v VALUES (1, 8)", "INSERT INTO v VALUES (3, 8)"},
       "SELECT t.a, u.a, v.a FROM t, u RIGHT JOIN v ON t.a = v.a AND u.b = v.b",
       {"1|2|1", "NULL|NULL|3"}},
      {{"INSERT INTO t VALUES (1, 2)", "INSERT INTO u VALUES (1, 7)", "INSERT INTO v VALUES (7, 1)"},
       "SELECT t.a, u.a, v.a FROM t LEFT JOIN u ON t.b = u.a RIGHT JOIN v ON u.b = v.a",
       {"NULL|NULL|7"}},
  };
  for (const Case& c : cases) {
    for (const char* name : {"t", "u", "v", "w"}) Run(std::string("DELETE FROM ") + name);
    Fill(c.Fill);
    for (const char* options : {"", " NOJOINOPTIMIZE"}) {
      EXPECT_EQ(Sorted(c.Text + options), c.Rows) << c.Text << options;
    }
  }
}

// An indexed integer column compared with a float of each outer row: after a NULL or a whole number,
// a value the column cannot hold (3.5) is compared in its own type, and the filter plans anew for it.
TEST_F(JoinShapeTest, AnOuterValueThatChangesItsTypeIsComparedAsItIs) {
  Run("CREATE TABLE o (ID INTEGER, F FLOAT)");
  Run("CREATE TABLE i (ID INTEGER, B INTEGER)");
  Run("CREATE INDEX ib ON i (B)");
  Fill({"INSERT INTO o VALUES (1, NULL)", "INSERT INTO o VALUES (2, 3.5)", "INSERT INTO o VALUES (3, 2)",
        "INSERT INTO o VALUES (4, NULL)", "INSERT INTO o VALUES (5, 0.5)", "INSERT INTO i VALUES (1, NULL)",
        "INSERT INTO i VALUES (2, -2)", "INSERT INTO i VALUES (3, 3)", "INSERT INTO i VALUES (4, 6)",
        "INSERT INTO i VALUES (5, 2)"});
  const std::vector<std::pair<std::string, Lines>> cases = {
      {">", {"2|2", "2|3", "2|5", "3|2", "5|2"}},
      {">=", {"1|1", "2|2", "2|3", "2|5", "3|2", "3|5", "4|1", "5|2"}},
      {"=", {"1|1", "3|5", "4|1"}},
      {"<", {"2|4", "3|3", "3|4", "5|3", "5|4", "5|5"}},
  };
  for (const auto& [op, rows] : cases) {
    const std::string text = "SELECT o.ID, i.ID FROM o, i WHERE o.F " + op + " i.B";
    EXPECT_EQ(Sorted(text), rows) << text;
  }
}

// A date compared with a timestamp of another table is its midnight, whichever table the plan reads
// first and whether an index on the date serves the inner reads: the outer timestamp is not cut to
// its day.
TEST_F(JoinShapeTest, AnOuterTimestampAgainstADateKeepsItsTimeOfDay) {
  Run("CREATE TABLE s (ID INTEGER, TS TIMESTAMP)");
  for (const char* name : {"p", "px"}) Run(std::string("CREATE TABLE ") + name + " (ID INTEGER, D DATE)");
  Run("CREATE INDEX pxd ON px (D)");
  Fill({"INSERT INTO s VALUES (1, '2024-01-01 00:00:00.000')",
        "INSERT INTO s VALUES (2, '2024-01-01 12:00:00.000')",
        "INSERT INTO s VALUES (3, '2024-01-02 00:00:00.000')",
        "INSERT INTO s VALUES (4, '2024-01-01 23:59:59.999')"});
  for (const char* name : {"p", "px"}) {
    Fill({std::string("INSERT INTO ") + name + " VALUES (1, '2024-01-01')",
          std::string("INSERT INTO ") + name + " VALUES (2, '2024-01-02')"});
  }
  // "%" stands for the date's table, once without and once with its index.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"SELECT s.ID, p.ID FROM s, % p WHERE s.TS = p.D", {"1|1", "3|2"}},
      {"SELECT s.ID, p.ID FROM % p, s WHERE p.D = s.TS", {"1|1", "3|2"}},
      {"SELECT s.ID, p.ID FROM s, % p WHERE s.TS = p.D NOJOINOPTIMIZE", {"1|1", "3|2"}},
      {"SELECT s.ID, p.ID FROM s, % p WHERE s.TS > p.D", {"2|1", "3|1", "4|1"}},
      {"SELECT s.ID, p.ID FROM s, % p WHERE p.D < s.TS", {"2|1", "3|1", "4|1"}},
      {"SELECT s.ID, p.ID FROM s, % p WHERE s.TS <= p.D", {"1|1", "1|2", "2|2", "3|2", "4|2"}},
      {"SELECT s.ID, p.ID FROM s, % p WHERE s.TS <> p.D", {"1|2", "2|1", "2|2", "3|1", "4|1", "4|2"}},
      {"SELECT s.ID, p.ID FROM s LEFT JOIN % p ON s.TS = p.D", {"1|1", "2|NULL", "3|2", "4|NULL"}},
      {"SELECT s.ID, p.ID FROM % p RIGHT JOIN s ON p.D = s.TS", {"1|1", "2|NULL", "3|2", "4|NULL"}},
      {"SELECT s.ID, p.ID FROM s INNER JOIN % p ON s.TS >= p.D", {"1|1", "2|1", "3|1", "3|2", "4|1"}},
  };
  for (const auto& [pattern, rows] : cases) {
    for (const char* table : {"p", "px"}) {
      std::string text = pattern;
      text.replace(text.find('%'), 1, table);
      EXPECT_EQ(Sorted(text), rows) << text;
    }
  }
}

// A text made of each outer row may outgrow the indexed column it is compared with after a shorter
// one: the filter plans anew for it.
TEST_F(JoinShapeTest, AnOuterTextLongerThanTheIndexedColumnIsComparedWhole) {
  Run("CREATE TABLE o (ID INTEGER, S VARCHAR(5), F FLOAT)");
  Run("CREATE TABLE i (ID INTEGER, S VARCHAR(5), F FLOAT)");
  Run("CREATE INDEX iss ON i (S)");
  Fill({"INSERT INTO o VALUES (1, 'a', 1)", "INSERT INTO o VALUES (2, 'abcd', 1)",
        "INSERT INTO o VALUES (3, 'b', 1)", "INSERT INTO i VALUES (1, 'a', 0)",
        "INSERT INTO i VALUES (2, 'abd', 0)", "INSERT INTO i VALUES (3, 'abcdz', 0)",
        "INSERT INTO i VALUES (4, 'c', 0)"});
  const std::string text = "SELECT o.ID, i.ID FROM o, i WHERE o.F >= i.F AND o.S || 'xyz' > i.S";
  // 'axyz' and 'bxyz' come after 'a', 'abd' and 'abcdz'; 'abcdxyz' after 'a' only.
  EXPECT_EQ(Sorted(text), (Lines{"1|1", "1|2", "1|3", "2|1", "3|1", "3|2", "3|3"})) << text;
}

// Outer texts that go back and forth across the size of the indexed column, and change their length
// within it: every comparison that keys the column by them finds the rows the unindexed copy finds.
TEST_F(JoinShapeTest, OuterTextsAcrossTheIndexedColumnsSizeFindWhatAScanFinds) {
  Run("CREATE TABLE o (ID INTEGER, S VARCHAR(10), F FLOAT)");
  for (const char* name : {"i", "j"})
    Run(std::string("CREATE TABLE ") + name + " (ID INTEGER, S VARCHAR(4), F FLOAT)");
  Run("CREATE INDEX iss ON i (S)");
  Run("CREATE NOCASE INDEX isn ON i (S)");
  for (const char* name : {"i", "j"}) {
    int id = 0;
    for (const char* text : {"'a'", "'ab'", "'abc'", "'abcd'", "'b'", "'bcd'", "'AB'", "NULL"}) {
      Run(std::string("INSERT INTO ") + name + " VALUES (" + std::to_string(++id) + ", " + text + ", 0)");
    }
  }
  int id = 0;
  for (const char* text : {"'abcd'", "'a'", "'abcdef'", "'ab'", "'abcde'", "'b'", "'abc'", "'bcdefgh'",
                           "NULL", "'bcd'", "'ab'"}) {
    Run("INSERT INTO o VALUES (" + std::to_string(++id) + ", " + text + ", 1)");
  }
  const std::vector<std::string> tests = {
      "o.S = x.S",
      "o.S > x.S",
      "x.S < o.S || 'b'",
      "x.S IN (o.S, 'b')",
      "x.S NOT IN (o.S)",
      "x.S BETWEEN o.S AND 'bc'",
      "UPPER(x.S) = UPPER(o.S)",
      "o.S <> x.S",
  };
  for (const std::string& test : tests) {
    const auto text = [&](const char* table) {
      std::string on = test;
      for (size_t at = on.find("x."); at != std::string::npos; at = on.find("x.", at + 1)) on[at] = table[0];
      return std::string("SELECT o.ID, ") + table + ".ID FROM o, " + table + " WHERE o.F >= " + table +
             ".F AND " + on;
    };
    EXPECT_EQ(Sorted(text("i")), Sorted(text("j"))) << text("i");
  }
}

// Twelve tables chained by links written in scrambled order (one of them twice), listed in another
// scrambled order: the links come out as edges of trees that the cartesian chain of the FROM list puts
// side by side, and the links between the trees in the scan condition. The
// loops must go on along a link instead of stepping to a factor while a linked table is left: the
// description of the order has no cartesian join but where a table is in no link.
class JoinChainTest : public SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    // Grp leads row n to row n % 3 + 1 of the next table; t12's fourth row is reached from nowhere.
    for (int32_t n = 1; n <= 12; ++n) {
      std::vector<TRow> rows;
      for (int32_t id = 1; id <= (n == 12 ? 4 : 3); ++id) rows.push_back({id, id % 3 + 1, "", 1.0, true});
      CreateTable(rows, "t" + std::to_string(n));
    }
    CreateTable({{1, 1, "", 1.0, true}, {2, 2, "", 1.0, true}}, "z");
  }
};

TEST_F(JoinChainTest, TheLoopsFollowTheLinksBeforeACartesianFactor) {
  const std::string links =
      " WHERE t6.Grp = t7.ID AND t11.Grp = t12.ID AND t2.Grp = t3.ID AND t9.Grp = t10.ID AND t1.Grp = t2.ID "
      "AND "
      "t7.Grp = t8.ID AND t4.Grp = t5.ID AND t10.Grp = t11.ID AND t3.Grp = t4.ID AND t8.ID = t7.Grp AND "
      "t5.Grp = t6.ID AND t8.Grp = t9.ID";
  const std::string tables = "t8, t2, t11, t5, t1, t12, t4, t9, t3, t7, t10, t6";
  // 1 -> 2 -> 3 -> 1 ... eleven times: t12 stands on row 3, 1 and 2.
  const Lines chained = {"1|3", "2|1", "3|2"};
  struct Case {
    std::string From;
    Lines Rows;  // sorted
    size_t Cartesian;
  };
  const std::vector<Case> cases = {
      {tables, chained, 0},
      // Listed in the links' order the trees are one chain already.
      {"t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12", chained, 0},
      // A table in no link is a factor of every row, first or in the middle.
      {"z, " + tables, {"1|3", "1|3", "2|1", "2|1", "3|2", "3|2"}, 1},
      {"t8, t2, t11, z, t5, t1, t12, t4, t9, t3, t7, t10, t6", {"1|3", "1|3", "2|1", "2|1", "3|2", "3|2"}, 1},
  };
  for (const Case& row : cases) {
    for (const char* options : {"", " NOJOINOPTIMIZE"}) {
      const std::string text = "SELECT t1.ID, t12.ID FROM " + row.From + links + options;
      TQueryStatement& statement = Prepared(text);
      std::string plan;
      Lines rows = Rows(*statement.Execute({}, nullptr, true, &plan));
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, row.Rows) << text;
      const size_t from = plan.find("Join Ordering");
      const size_t to = std::min(plan.find("Optimizer will attempt"), plan.find("The joins have not"));
      ASSERT_NE(from, std::string::npos) << text;
      ASSERT_NE(to, std::string::npos) << text;
      const std::string order = plan.substr(from, to - from);
      size_t cartesian = 0;
      for (size_t at = order.find("CARTESIAN"); at != std::string::npos; at = order.find("CARTESIAN", at + 1))
        ++cartesian;
      EXPECT_EQ(cartesian, row.Cartesian) << text << "\n" << order;
    }
  }
}

}  // namespace
}  // namespace vaskor::test
