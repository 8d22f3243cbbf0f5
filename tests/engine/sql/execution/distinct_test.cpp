// Tests of SELECT DISTINCT answered from an index of its one table: the rows and their order must be
// those of the hash over every row (the same statement with the index path switched off), and the rows
// those SQLite gives, over NULLs, duplicates, texts that differ in case or accent, a table whose
// record slots were reused, an empty table and a table changed between two executions.
// VASKOR_SQL_DISTINCT_CASES sets the number of random tables (a few dozen by default),
// VASKOR_SQL_DISTINCT_SEED the first seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/differentialrun.h"
#include "tests/engine/sql/plantext.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqlitetext.h"
#include "tests/engine/sql/sqltables.h"

#if VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

using RowList = std::vector<std::string>;

// Grp and Name lead indexes of their own, Name in a locale that collates "cafe" and "caf\xE9" alike;
// Grp and Small lead one together, Small alone is descending; Label has an index without case, Amount
// a float index.
const char* const kDistinctTableText =
    "CREATE TABLE %s (ID INTEGER, Grp INTEGER, Name VARCHAR(12), Label VARCHAR(12), Small SMALLINT, "
    "Amount FLOAT, LOCALE CODE 1033)";
const char* const kDistinctIndexTexts[] = {
    "CREATE INDEX ByGrp ON %s (Grp)",
    "CREATE INDEX ByName ON %s (Name)",
    "CREATE NOCASE INDEX ByLabel ON %s (Label)",
    "CREATE INDEX ByGrpSmall ON %s (Grp, Small)",
    "CREATE INDEX BySmall ON %s (Small DESC)",
    "CREATE INDEX ByAmount ON %s (Amount)",
    "CREATE UNIQUE INDEX ByID ON %s (ID)",
};

std::string ForTable(const char* format, const std::string& table) {
  std::string text = format;
  return text.replace(text.find("%s"), 2, table);
}

// A row's VALUES text: ID, Grp, Name, Label, Small, Amount, NULL where empty.
struct DistinctRow {
  int Id;
  std::string Grp, Name, Label, Small, Amount;
  std::string Values() const {
    const auto value = [](const std::string& text) { return text.empty() ? std::string("NULL") : text; };
    return "(" + std::to_string(Id) + ", " + value(Grp) + ", " + value(Name) + ", " + value(Label) + ", " +
           value(Small) + ", " + value(Amount) + ")";
  }
};

const std::vector<DistinctRow> kDistinctRows = {
    {1, "30", "'pear'", "'Apple'", "2", "1.5"},
    {2, "10", "'cafe'", "'apple'", "1", "0.5"},
    {3, "", "'caf\xE9'", "'APPLE'", "", "0.0"},
    {4, "30", "'Pear'", "'kiwi'", "2", "1.5"},
    {5, "10", "", "", "1", ""},
    {6, "20", "'cafe'", "'Kiwi'", "3", "2.25"},
    {7, "", "'pear'", "'apple'", "", "0.0"},
    {8, "-5", "'caf\xE9'", "'kiwi'", "-7", "-1"},
    {9, "20", "'cafe'", "'Apple'", "3", "2.25"},
    {10, "10", "'PEAR'", "", "4", "1.5"},
};

#if VASKOR_HAVE_SQLITE
// The same rows in SQLite, whose DISTINCT compares values as the engine's hash does: byte for byte.
class DistinctSqlite {
 public:
  DistinctSqlite() { sqlite3_open(":memory:", &db_); }
  ~DistinctSqlite() { sqlite3_close(db_); }
  DistinctSqlite(const DistinctSqlite&) = delete;
  DistinctSqlite& operator=(const DistinctSqlite&) = delete;

  void Run(const std::string& text) {
    EXPECT_EQ(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
  }
  // The rows in the engine's text form, sorted: SQLite's order is its own.
  RowList SortedRows(const std::string& text) { return test::SqliteSortedRows(db_, text); }

 private:
  sqlite3* db_ = nullptr;
};
#endif

class DistinctTest : public test::SqlTableTest {
 protected:
  // The table with its indexes, in the engine and (when built with it) in SQLite.
  void CreateDistinctTable(const std::string& name) {
    Run(ForTable(kDistinctTableText, name));
    for (const char* index : kDistinctIndexTexts) Run(ForTable(index, name));
#if VASKOR_HAVE_SQLITE
    peer_.Run("CREATE TABLE " + name +
              " (ID INTEGER, Grp INTEGER, Name TEXT, Label TEXT, Small INTEGER, Amount REAL)");
#endif
  }
  // A change made alike in both engines.
  void Change(const std::string& text) {
    Run(text);
#if VASKOR_HAVE_SQLITE
    peer_.Run(text);
#endif
  }
  void Insert(const std::string& table, const DistinctRow& row) {
    Change("INSERT INTO " + table + " VALUES " + row.Values());
  }

  static RowList Rows_(TDataCursor& cursor) {
    return test::ResultRows(cursor);
  }

  // The statement run through the index path where it may, and with it switched off; whether the index
  // answered.
  struct Paths {
    RowList Index;
    RowList Hash;
    bool FromIndex = false;
  };
  Paths RunBoth(const std::string& text) {
    Paths paths;
    TQueryStatement& indexed = Prepared(text);
    paths.Index = Rows_(*indexed.Execute({}, nullptr, false));
    paths.FromIndex = indexed.Query()->DistinctFromIndex;
    TQueryStatement& hashed = Prepared(text);
    hashed.Query()->DistinctIndexAllowed = false;
    paths.Hash = Rows_(*hashed.Execute({}, nullptr, false));
    EXPECT_FALSE(hashed.Query()->DistinctFromIndex) << text;
    return paths;
  }

  // Both paths and SQLite give the same rows, the two paths in the same order.
  void ExpectSameRows(const std::string& text, bool fromIndex, const std::string& sqlite = {}) {
    const Paths paths = RunBoth(text);
    EXPECT_EQ(paths.Index, paths.Hash) << text;
    EXPECT_EQ(paths.FromIndex, fromIndex) << text;
#if VASKOR_HAVE_SQLITE
    RowList sorted = paths.Index;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, peer_.SortedRows(sqlite.empty() ? text : sqlite)) << text;
#endif
  }

#if VASKOR_HAVE_SQLITE
  DistinctSqlite peer_;
#endif
};

struct DistinctCase {
  const char* Name;
  const char* Text;
  bool FromIndex;
  const char* Sqlite = nullptr;  // SQLite's text where it differs
};

void PrintTo(const DistinctCase& c, std::ostream* out) {
  *out << c.Text;
}

class DistinctCases : public DistinctTest, public ::testing::WithParamInterface<DistinctCase> {
 protected:
  void SetUp() override {
    DistinctTest::SetUp();
    CreateDistinctTable("d");
    for (const DistinctRow& row : kDistinctRows) Insert("d", row);
    // Slots of deleted rows are taken again by later rows: the scan then meets values in an order that
    // the record ids in the index do not give.
    Change("DELETE FROM d WHERE ID IN (1, 2, 3)");
    Insert("d", {11, "40", "'plum'", "'fig'", "5", "3"});
    Insert("d", {12, "", "'cafe'", "'FIG'", "", "0.5"});
    Insert("d", {13, "10", "'caf\xE9'", "'apple'", "1", "0"});
  }
};

TEST_P(DistinctCases, GiveTheHashPathsRowsInItsOrder) {
  const std::string sqlite = GetParam().Sqlite != nullptr ? GetParam().Sqlite : "";
  ExpectSameRows(GetParam().Text, GetParam().FromIndex, sqlite);
  // An empty table with the same indexes gives no row either way.
  CreateDistinctTable("e");
  const auto onEmpty = [](std::string text) {
    return text.empty() ? text : text.replace(text.find(" FROM d"), 7, " FROM e");
  };
  ExpectSameRows(onEmpty(GetParam().Text), GetParam().FromIndex, onEmpty(sqlite));
}

INSTANTIATE_TEST_SUITE_P(
    Distinct, DistinctCases,
    ::testing::Values(
        DistinctCase{"IntegerWithNulls", "SELECT DISTINCT Grp FROM d", true},
        DistinctCase{"TextCollatedAlikeButNotEqual", "SELECT DISTINCT Name FROM d", true},
        DistinctCase{"TwoLeadingFields", "SELECT DISTINCT Grp, Small FROM d", true},
        DistinctCase{"LeadingFieldsInAnotherOrder", "SELECT DISTINCT Small, Grp FROM d", true},
        DistinctCase{"AColumnTwice", "SELECT DISTINCT Grp, Grp FROM d", true},
        DistinctCase{"DescendingIndex", "SELECT DISTINCT Small FROM d", true},
        DistinctCase{"OrderedResult", "SELECT DISTINCT Grp, Small FROM d ORDER BY Small DESC", true},
        DistinctCase{"OrderedResultWithTop", "SELECT DISTINCT Grp FROM d ORDER BY Grp TOP 2", true,
                     "SELECT DISTINCT Grp FROM d ORDER BY Grp LIMIT 2"},
        DistinctCase{"IndexWithoutCaseKeepsCases", "SELECT DISTINCT Label FROM d", false},
        // A float's key makes both zeros one: its index is not asked.
        DistinctCase{"FloatIndex", "SELECT DISTINCT Amount FROM d", false},
        // Each key of a unique index is a row of its own: nothing to skip.
        DistinctCase{"UniqueIndex", "SELECT DISTINCT ID FROM d", false},
        DistinctCase{"NotALeadingField", "SELECT DISTINCT Small, Name FROM d", false},
        DistinctCase{"ComputedColumn", "SELECT DISTINCT Grp + 1 FROM d", false},
        DistinctCase{"Where", "SELECT DISTINCT Grp FROM d WHERE Small > 1", false},
        DistinctCase{"WhereOnTheIndex", "SELECT DISTINCT Grp FROM d WHERE Grp = 10", true},
        // A key range is read in its index's order: so are the values met.
        DistinctCase{"RangeOfTheIndex", "SELECT DISTINCT Grp FROM d WHERE Grp BETWEEN 0 AND 45", true},
        // A text condition stays a condition: the scan tests it.
        DistinctCase{"WhereOnText", "SELECT DISTINCT Name FROM d WHERE Name BETWEEN 'cafe' AND 'pear'",
                     false},
        DistinctCase{"RangeOfAnotherIndex", "SELECT DISTINCT Grp, Small FROM d WHERE Grp = 10", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DistinctTest, APreparedStatementSeesTheTableAsItIsAtEachExecution) {
  CreateDistinctTable("d");
  for (const DistinctRow& row : kDistinctRows) Insert("d", row);
  TQueryStatement& indexed = Prepared("SELECT DISTINCT Grp, Small FROM d");
  TQueryStatement& hashed = Prepared("SELECT DISTINCT Grp, Small FROM d");
  hashed.Query()->DistinctIndexAllowed = false;
  const char* const changes[] = {
      "DELETE FROM d WHERE Grp = 30",
      "UPDATE d SET Grp = 99 WHERE ID = 2",
      "INSERT INTO d VALUES (20, 30, 'x', 'y', 2, 0)",
      "UPDATE d SET Small = NULL WHERE Small = 3",
      "DELETE FROM d",
      "INSERT INTO d VALUES (21, NULL, NULL, NULL, NULL, NULL)",
  };
  for (const char* change : changes) {
    const RowList before = Rows_(*indexed.Execute({}, nullptr, false));
    EXPECT_TRUE(indexed.Query()->DistinctFromIndex);
    EXPECT_EQ(before, Rows_(*hashed.Execute({}, nullptr, false)));
    Change(change);
    const RowList after = Rows_(*indexed.Execute({}, nullptr, false));
    EXPECT_EQ(after, Rows_(*hashed.Execute({}, nullptr, false))) << change;
    EXPECT_NE(after, before) << change;
  }
}

TEST_F(DistinctTest, TheRowLimitKeepsTheScan) {
  CreateDistinctTable("d");
  for (const DistinctRow& row : kDistinctRows) Insert("d", row);
  // The limit counts candidate rows, duplicates included: only the scan knows them.
  TQueryStatement& statement = Prepared("SELECT DISTINCT Grp FROM d");
  statement.SetMaxRowCount(2);
  EXPECT_EQ(Rows_(*statement.Execute({}, nullptr, false)), (RowList{"30", "10"}));
  EXPECT_FALSE(statement.Query()->DistinctFromIndex);
}

TEST_F(DistinctTest, MoreValuesThanRowsInMemoryLeaveItToTheScan) {
  CreateDistinctTable("d");
  for (const DistinctRow& row : kDistinctRows) Insert("d", row);
  const RowList all = RunBoth("SELECT DISTINCT Grp FROM d").Hash;
  ASSERT_EQ(all.size(), 5u);
  for (const size_t values : {size_t{4}, size_t{5}}) {
    TQueryStatement& statement = Prepared("SELECT DISTINCT Grp FROM d");
    // Room for the rows of `values` values.
    statement.Query()->GroupMemoryLimit =
        values * (statement.Query()->FirstSourceTable()->Cursor->RecordSize() + 5);
    EXPECT_EQ(Rows_(*statement.Execute({}, nullptr, false)), all) << values;
    EXPECT_EQ(statement.Query()->DistinctFromIndex, values == all.size()) << values;
  }
}

TEST_F(DistinctTest, ThePlanIsTheHashPathsPlan) {
  CreateDistinctTable("d");
  for (const DistinctRow& row : kDistinctRows) Insert("d", row);
  std::string plans[2];
  for (const bool allowed : {true, false}) {
    TQueryStatement& statement = Prepared("SELECT DISTINCT Grp FROM d");
    statement.Query()->DistinctIndexAllowed = allowed;
    std::string plan;
    statement.Execute({}, nullptr, true, &plan);
    EXPECT_EQ(statement.Query()->DistinctFromIndex, allowed);
    plans[allowed ? 0 : 1] = test::PlanWithoutSeconds(plan);
  }
  EXPECT_EQ(plans[0], plans[1]);
  EXPECT_NE(plans[0].find("Result set will consist of one or more distinct rows"), std::string::npos);
}

// A table of many index leaves, values running over several of them and slots taken again: the walk
// along the leaf chain, within a range too, gives the scan's rows in its order.
TEST_F(DistinctTest, IndexesOfManyLeaves) {
  const char* const names[] = {"cafe", "caf\xE9", "pear", "Pear", "plum"};
  std::vector<test::TRow> rows;
  for (int32_t id = 1; id <= 20000; ++id) {
    std::optional<int32_t> grp;
    if (id % 13 != 0) grp = static_cast<int32_t>(static_cast<uint32_t>(id) * 2654435761u % 97u);
    rows.push_back({id, grp, names[(id / 7) % 5], 0.0, false});
  }
  CreateTable(rows);
  CreateDistinctTable("d");
#if VASKOR_HAVE_SQLITE
  peer_.Run("CREATE TABLE t (ID INTEGER, Grp INTEGER, Name TEXT)");
  peer_.Run("BEGIN");
  for (const test::TRow& row : rows) {
    peer_.Run("INSERT INTO t VALUES (" + std::to_string(row.Id) + ", " +
              (row.Grp ? std::to_string(*row.Grp) : std::string("NULL")) + ", '" + row.Name + "')");
  }
  peer_.Run("COMMIT");
#endif
  Change("INSERT INTO d (ID, Grp, Name) SELECT ID, Grp, Name FROM t");
  Change("DELETE FROM d WHERE ID BETWEEN 2000 AND 9000");
  Change(
      "INSERT INTO d (ID, Grp, Name) SELECT ID + 100000, Grp + 1000, Name FROM t WHERE ID BETWEEN 15000 AND "
      "18000");
  ExpectSameRows("SELECT DISTINCT Grp FROM d", true);
  ExpectSameRows("SELECT DISTINCT Name FROM d", true);
  ExpectSameRows("SELECT DISTINCT Grp FROM d WHERE Grp BETWEEN 10 AND 1060", true);
}

// Random tables built by inserts, updates and deletes: every distinct column set the indexes lead
// agrees with the hash path and with SQLite.
TEST_F(DistinctTest, RandomTablesAgreeWithTheHashPathAndSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_DISTINCT_CASES", "VASKOR_SQL_DISTINCT_SEED", 24);
  const char* const names[] = {"'a'", "'A'", "'cafe'", "'caf\xE9'", "'b'", "'B'", "NULL"};
  const char* const selections[] = {"Grp", "Name", "Small, Grp", "Small",
                                    "Grp, Grp WHERE Grp BETWEEN 0 AND 2"};
  for (int c = 0; c < run.Cases; ++c) {
    const uint32_t seed = run.FirstSeed + static_cast<uint32_t>(c);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const auto small = [&] { return pick(0, 5) == 0 ? std::string() : std::to_string(pick(-3, 3)); };
    // A table of its own: the statements of the earlier ones keep theirs open.
    const std::string table = "r" + std::to_string(c);
    CreateDistinctTable(table);
    const int rows = pick(0, 60);
    for (int id = 1; id <= rows; ++id) {
      Insert(table, {id, small(), names[pick(0, 6)], "NULL", small(), "0"});
      // Deletes and updates now and then, so that later rows take freed slots.
      if (pick(0, 6) == 0) Change("DELETE FROM " + table + " WHERE ID = " + std::to_string(pick(1, id)));
      if (pick(0, 6) == 0) {
        Change("UPDATE " + table + " SET Grp = " + std::to_string(pick(-3, 3)) +
               " WHERE ID = " + std::to_string(pick(1, id)));
      }
    }
    for (const char* selection : selections) {
      std::string text = "SELECT DISTINCT " + std::string(selection);
      text.insert(text.find(" WHERE") != std::string::npos ? text.find(" WHERE") : text.size(),
                  " FROM " + table);
      ExpectSameRows(text, true);
    }
  }
}

}  // namespace
}  // namespace vaskor
