// Random two- and three-table joins run on the engine and on SQLite over the same small tables with
// NULLs, their rows compared as sets (or in order under ORDER BY), three to five FROM items of every
// join kind nested from left to right, comma lists linked past their first table, joins inside IN
// sub-queries, set operations and INSERT ... SELECT, and UPDATE and DELETE over joins compared by the
// table they leave. The dialect's = and <> treat NULL as a value (NULL = NULL holds), so SQLite is given
// IS and IS NOT for them; the other comparisons are false with a NULL in both. VASKOR_JOIN_DIFF_CASES
// sets the number of statements (a few hundred by default, in seconds), VASKOR_JOIN_DIFF_SEED the first
// seed, VASKOR_SQL_DIFF_TRACE prints each one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/differentialrun.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqltables.h"

#if VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor::test {
namespace {

#if VASKOR_HAVE_SQLITE

using Lines = std::vector<std::string>;

// One statement in both dialects.
struct Pair {
  std::string Engine;
  std::string Lite;
};
Pair operator+(const Pair& a, const Pair& b) {
  return {a.Engine + b.Engine, a.Lite + b.Lite};
}
Pair Both(const std::string& text) {
  return {text, text};
}

class JoinGenerator {
 public:
  explicit JoinGenerator(uint32_t seed) : random_(seed) {}
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }

  // A condition linking table l to table r.
  Pair Link(const std::string& l, const std::string& r) {
    const auto equal = [](const std::string& a, const std::string& b) {
      return Pair{a + " = " + b, a + " IS " + b};
    };
    switch (Pick(0, 9)) {
      case 0:
      case 1:
        return Chance(50) ? equal(l + ".Grp", r + ".Grp") : equal(r + ".Grp", l + ".Grp");
      case 9:
        return equal(l + ".Name", r + ".Name");
      case 2:
        return equal(l + ".ID", r + ".Grp");
      case 3:
        return equal(l + ".Grp", r + ".ID");
      case 4:
        return equal(l + ".Amount", r + ".Amount");
      case 5:
        return Both(l + ".Amount < " + r + ".Amount");
      case 6:
        return equal(l + ".Grp", r + ".Grp") + Both(" AND " + r + ".Amount > " + std::to_string(Pick(0, 8)));
      case 7:
        return equal(l + ".Grp", r + ".Grp") + Both(" AND " + l + ".Amount < " + std::to_string(Pick(1, 9)));
      default:
        return Pair{l + ".Grp + 1 = " + r + ".Grp", "(" + l + ".Grp + 1) IS " + r + ".Grp"};
    }
  }

  // A condition of WHERE over the tables named, with `twoTables` comparisons of two of them too.
  Pair Filter(const std::vector<std::string>& tables, bool twoTables) {
    const std::string& t = tables[static_cast<size_t>(Pick(0, static_cast<int>(tables.size()) - 1))];
    const std::string& u = tables[static_cast<size_t>(Pick(0, static_cast<int>(tables.size()) - 1))];
    const std::string n = std::to_string(Pick(0, 8));
    switch (Pick(0, twoTables ? 8 : 4)) {
      case 0:
        return Both(t + ".Amount > " + n);
      case 1:
        return Both(t + ".Grp = " + n);
      case 2:
        return Both(t + ".Grp IS NULL");
      case 3:
        return Both(t + ".Name = 'n" + std::to_string(Pick(0, 3)) + "'");
      case 4:
        return Both(t + ".ID < " + n);
      case 5:
        return Both(t + ".Amount < " + u + ".Amount");
      case 6:
        return Pair{t + ".Grp = " + u + ".Grp", t + ".Grp IS " + u + ".Grp"};
      case 7:
        return Both(t + ".Amount + " + u + ".Amount > " + n);
      default:
        return Both("(" + t + ".Amount > " + n + " OR " + u + ".ID < " + std::to_string(Pick(0, 8)) + ")");
    }
  }

 private:
  std::mt19937 random_;
};

class Lite {
 public:
  Lite() { sqlite3_open(":memory:", &db_); }
  ~Lite() { sqlite3_close(db_); }
  Lite(const Lite&) = delete;
  Lite& operator=(const Lite&) = delete;

  void Exec(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << text << ": " << (error != nullptr ? error : "?");
      sqlite3_free(error);
    }
  }

  int Changes() const { return sqlite3_changes(db_); }

  Lines Query(const std::string& text) {
    Lines rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << text << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int n = 0; n < sqlite3_column_count(statement); ++n) {
        if (n > 0) line += "|";
        switch (sqlite3_column_type(statement, n)) {
          case SQLITE_NULL:
            line += "NULL";
            break;
          case SQLITE_INTEGER:
            line += std::to_string(sqlite3_column_int64(statement, n));
            break;
          case SQLITE_FLOAT: {
            char text[32];
            std::snprintf(text, sizeof text, "%g", sqlite3_column_double(statement, n));
            line += text;
            break;
          }
          default:
            line += reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
        }
      }
      rows.push_back(line);
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class JoinDifferential : public SqlTableTest {
 protected:
  // The same rows in both engines: groups 1 to 4 or NULL, whole amounts, four names.
  void MakeTable(JoinGenerator& g, const std::string& name) {
    std::vector<TRow> rows;
    lite_.Exec("CREATE TABLE " + name +
               " (ID INTEGER PRIMARY KEY, Grp INTEGER, Name TEXT, Amount REAL, Flag INTEGER)");
    for (int id = 1, count = g.Pick(0, 12); id <= count; ++id) {
      TRow row{id, std::nullopt, "n" + std::to_string(g.Pick(0, 3)), static_cast<double>(g.Pick(1, 8)),
               false};
      if (g.Chance(80)) row.Grp = g.Pick(1, 4);
      rows.push_back(row);
      lite_.Exec("INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", " +
                 (row.Grp ? std::to_string(*row.Grp) : std::string("NULL")) + ", '" + row.Name + "', " +
                 std::to_string(static_cast<int>(row.Amount)) + ", 0)");
    }
    CreateTable(rows, name);
  }

  Lines RunEngine(const std::string& text, int32_t* affected = nullptr) {
    int32_t ignored = 0;
    return RunAndRemove(text, affected != nullptr ? *affected : ignored, [](TDataCursor* result) {
      return result != nullptr ? ResultRows(*result) : Lines{};
    });
  }

  // An UPDATE or DELETE of x over joined rows: SQLite changes the rows of x that the same join finds.
  // An UPDATE sets constants, as the engine changes a record once per joined row it meets.
  std::string RunChange(JoinGenerator& g, const std::vector<std::string>& t) {
    // The joined tables are others than the target: a record changed or deleted on the way would
    // change what later rows of the target join, where SQLite joins the table as it was.
    const size_t at = static_cast<size_t>(g.Pick(0, 2));
    const std::string target = t[at];
    const std::string other = t[(at + static_cast<size_t>(g.Pick(1, 2))) % 3];
    const std::string third = t[(at + static_cast<size_t>(g.Pick(1, 2))) % 3];
    Pair join;
    std::vector<std::string> tables = {"x", "y"};
    switch (g.Pick(0, 5)) {
      case 0:
        join = Both(" JOIN " + other + " y ON ") + g.Link("x", "y");
        break;
      case 1:
        join = Both(" LEFT JOIN " + other + " y ON ") + g.Link("x", "y");
        break;
      case 2:
        join = Both(", " + other + " y WHERE ") + g.Link("x", "y");
        break;
      case 3:
        // A product whose link leaves the target out.
        join = Both(", " + other + " y, " + third + " z WHERE ") + g.Link("z", "y");
        tables.push_back("z");
        break;
      case 4:
        join = Both(", " + other + " y JOIN " + third + " z ON ") + g.Link("y", "z");
        tables.push_back("z");
        break;
      default:
        join = Both(" JOIN " + other + " y ON ") + g.Link("x", "y") + Both(" JOIN " + third + " z ON ") +
               g.Link(g.Chance(50) ? "x" : "y", "z");
        tables.push_back("z");
    }
    if (g.Chance(60)) {
      join = join + Both(join.Engine.find(" WHERE ") != std::string::npos ? " AND " : " WHERE ") +
             g.Filter(tables, true);
    }
    const bool update = g.Chance(50);
    const std::string set = g.Chance(50) ? "Name = 'u" + std::to_string(g.Pick(0, 9)) + "'"
                                         : "Amount = " + std::to_string(g.Pick(1, 9)) + ", Grp = NULL";
    Pair change;
    if (update) {
      change = Pair{"UPDATE " + target + " x SET " + set + " FROM " + target + " x", ""} + join;
      change.Lite = "UPDATE " + target + " SET " + set + " WHERE ID IN (SELECT x.ID FROM " + target + " x" +
                    join.Lite + ")";
    } else {
      change =
          Pair{"DELETE FROM " + target + " x" + join.Engine,
               "DELETE FROM " + target + " WHERE ID IN (SELECT x.ID FROM " + target + " x" + join.Lite + ")"};
    }
    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", change.Engine.c_str());
    int32_t affected = 0;
    try {
      RunEngine(change.Engine, &affected);
    } catch (const std::exception& error) {
      return std::string("engine failed: ") + error.what() + "\n  " + change.Engine;
    }
    lite_.Exec(change.Lite);
    const std::string report = "\n  engine: " + change.Engine + "\n  sqlite: " + change.Lite;
    if (!update && affected != lite_.Changes()) {
      return "rows affected " + std::to_string(affected) + " and " + std::to_string(lite_.Changes()) + report;
    }
    const std::string all = "SELECT ID, Grp, Name, Amount FROM " + target + " ORDER BY ID";
    if (RunEngine(all) != lite_.Query(all)) return "the table differs afterwards" + report;
    return {};
  }

  // A join nested with the other forms over tables t[0..2]: an IN sub-query beside a join or over one,
  // set operations whose operands join, and INSERT ... SELECT from a join, whose target is compared
  // after. `serial` keeps the keys of each insert apart.
  std::string RunNested(JoinGenerator& g, const std::vector<std::string>& t, int serial) {
    std::vector<std::string> names = t;
    std::shuffle(names.begin(), names.end(), std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
    const std::string x = names[0] + " x";
    const std::string y = names[1] + " y";
    // x joined to y, inner, left or as a linked product.
    const auto join = [&] {
      switch (g.Pick(0, 3)) {
        case 0:
          return Both(" FROM " + x + " LEFT JOIN " + y + " ON ") + g.Link("x", "y");
        case 1:
          return Both(" FROM " + x + ", " + y + " WHERE ") + g.Link("x", "y");
        default:
          return Both(" FROM " + x + " JOIN " + y + " ON ") + g.Link("x", "y");
      }
    };
    Pair text;
    std::string target;
    switch (g.Pick(0, 3)) {
      case 0: {
        // A NULL tested against IN is no match in both dialects.
        const Pair inner =
            g.Chance(50)
                ? Both("SELECT z.Grp FROM " + names[2] + " z WHERE z.Amount > " +
                       std::to_string(g.Pick(0, 8)))
                : Both("SELECT z.Grp FROM " + names[2] + " z JOIN " + names[0] + " w ON ") + g.Link("z", "w");
        const Pair outer = Both("SELECT x.ID, y.ID, y.Name") + join();
        const bool hasWhere = outer.Engine.find(" WHERE ") != std::string::npos;
        const std::string tested = g.Chance(50) ? "x.Grp" : "y.Grp";
        text = outer + Both((hasWhere ? " AND " : " WHERE ") + tested + " IN (") + inner + Both(")");
        break;
      }
      case 1:
      case 2: {
        static const char* const operations[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
        text = Both("SELECT x.Grp, y.Name") + join();
        for (int n = g.Pick(1, 2); n > 0; --n) {
          const std::string operation = operations[g.Pick(0, 3)];
          if (g.Chance(50)) {
            text = text + Both(operation + "SELECT z.Grp, z.Name FROM " + names[2] + " z WHERE z.ID > " +
                               std::to_string(g.Pick(0, 8)));
          } else {
            text = text + Both(operation + "SELECT y.Grp, z.Name") +
                   Both(" FROM " + y + " JOIN " + names[2] + " z ON ") + g.Link("y", "z");
          }
        }
        break;
      }
      default: {
        // Keys of joined pairs are apart: x.ID * 100 + y.ID of rows the tables were made with, above
        // what they hold.
        target = names[static_cast<size_t>(g.Pick(0, 2))];
        const std::string key = "x.ID * 100 + y.ID + " + std::to_string(serial * 10000);
        const Pair from = g.Chance(50) ? Both(" FROM " + x + " JOIN " + y + " ON ") + g.Link("x", "y")
                                       : Both(" FROM " + x + ", " + y + " WHERE ") + g.Link("x", "y");
        text = Both("INSERT INTO " + target + " SELECT " + key +
                    ", y.Grp, x.Name, x.Amount + y.Amount, x.Flag") +
               from + Both(" AND x.ID < 100 AND y.ID < 100");
      }
    }
    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", text.Engine.c_str());
    Lines engine;
    int32_t affected = 0;
    try {
      engine = RunEngine(text.Engine, &affected);
    } catch (const std::exception& error) {
      return std::string("engine failed: ") + error.what() + "\n  " + text.Engine;
    }
    const std::string report = "\n  engine: " + text.Engine + "\n  sqlite: " + text.Lite;
    Lines lite;
    if (!target.empty()) {
      lite_.Exec(text.Lite);
      if (affected != lite_.Changes()) {
        return "rows affected " + std::to_string(affected) + " and " + std::to_string(lite_.Changes()) +
               report;
      }
      const std::string all = "SELECT ID, Grp, Name, Amount FROM " + target + " ORDER BY ID";
      engine = RunEngine(all);
      lite = lite_.Query(all);
    } else {
      lite = lite_.Query(text.Lite);
      std::sort(engine.begin(), engine.end());
      std::sort(lite.begin(), lite.end());
    }
    if (engine == lite) return {};
    std::string rows = report;
    for (size_t n = 0; n < std::max(engine.size(), lite.size()) && n < 20; ++n) {
      rows += "\n    " + (n < engine.size() ? engine[n] : std::string("-")) + "    " +
              (n < lite.size() ? lite[n] : std::string("-"));
    }
    return rows;
  }

  // Three to five FROM items nested from left to right as SQL has them: comma tables and inner, left
  // and right joins in any order, each ON reading the joined table and one or two of the tables before
  // it (an outer join's inner side among them), and WHERE conditions over any of the tables, links of
  // two of them too. A fifth of the statements are comma lists whose links leave the first table out.
  std::string RunNesting(JoinGenerator& g, const std::vector<std::string>& t) {
    static const char* const aliases[] = {"a", "b", "c", "d", "e"};
    static const char* const kinds[] = {", ", " JOIN ", " LEFT JOIN ", " RIGHT JOIN "};
    // Five tables only as a comma list whose links join all but the first, so that no product grows
    // past a few thousand rows.
    const bool commas = g.Chance(20);
    const int count = commas ? g.Pick(4, 5) : g.Pick(3, 4);
    const auto table = [&](int i) { return t[static_cast<size_t>(g.Pick(0, 2))] + " " + aliases[i]; };
    const auto earlier = [&](int i) { return std::string(aliases[g.Pick(0, i - 1)]); };
    std::vector<std::string> tables = {"a"};
    Pair from = Both("FROM " + table(0));
    for (int i = 1; i < count; ++i) {
      const std::string alias = aliases[i];
      const int kind = commas ? 0 : g.Pick(0, 3);
      from = from + Both(kinds[kind] + table(i));
      tables.push_back(alias);
      if (kind == 0) continue;
      Pair on = g.Link(earlier(i), alias);
      if (g.Chance(35)) {
        on = on + Both(" AND ") + (g.Chance(50) ? g.Link(earlier(i), alias) : g.Filter(tables, true));
      }
      from = from + Both(" ON ") + on;
    }
    std::vector<Pair> conditions;
    if (commas) {
      // Each of the tables after the first linked to one of the others before or after it, in either
      // order.
      std::vector<int> order;
      for (int i = 1; i < count; ++i) order.push_back(i);
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
      for (size_t n = 1; n < order.size(); ++n) {
        const int other = order[static_cast<size_t>(g.Pick(0, static_cast<int>(n) - 1))];
        conditions.push_back(g.Chance(50) ? g.Link(aliases[order[n]], aliases[other])
                                          : g.Link(aliases[other], aliases[order[n]]));
      }
      std::shuffle(conditions.begin(), conditions.end(),
                   std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
    }
    for (int n = g.Chance(60) ? g.Pick(1, 2) : 0; n > 0; --n) conditions.push_back(g.Filter(tables, true));
    for (size_t n = 0; n < conditions.size(); ++n)
      from = from + Both(n == 0 ? " WHERE " : " AND ") + conditions[n];
    std::string ids;
    for (const std::string& alias : tables) ids += (ids.empty() ? "" : ", ") + alias + ".ID";
    Pair select = g.Chance(20)
                      ? Both("SELECT COUNT(*), COUNT(" + tables.back() + ".ID), SUM(a.Amount) ") + from
                      : Both("SELECT " + ids + " ") + from;
    if (g.Chance(20)) select.Engine += " NOJOINOPTIMIZE";
    return Compare(select, false);
  }

  // One random statement over tables t[0..2]; an empty text when both engines agree.
  std::string RunOne(JoinGenerator& g, const std::vector<std::string>& t) {
    std::vector<std::string> names = t;
    std::shuffle(names.begin(), names.end(), std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
    const std::string x = names[0] + " x";
    const std::string y = names[1] + " y";
    const std::string z = names[2] + " z";
    const bool three = g.Chance(50);
    Pair from;
    std::vector<std::string> tables = {"x", "y"};
    if (!three) {
      switch (g.Pick(0, 4)) {
        case 0:
          from = Both("FROM " + x + " JOIN " + y + " ON ") + g.Link("x", "y");
          break;
        case 1:
          from = Both("FROM " + x + " LEFT JOIN " + y + " ON ") + g.Link("x", "y");
          break;
        case 2:
          from = Both("FROM " + x + " RIGHT JOIN " + y + " ON ") + g.Link("x", "y");
          break;
        case 3:
          from = Both("FROM " + x + ", " + y + " WHERE ") + g.Link("x", "y");
          break;
        default:
          from = Both("FROM " + x + ", " + y);
      }
    } else {
      tables.push_back("z");
      const std::string second = g.Chance(50) ? "x" : "y";
      switch (g.Pick(0, 8)) {
        case 0:
          from = Both("FROM " + x + " JOIN " + y + " ON ") + g.Link("x", "y") + Both(" JOIN " + z + " ON ") +
                 g.Link(second, "z");
          break;
        case 1:
          from = Both("FROM " + x + " JOIN " + y + " ON ") + g.Link("x", "y") +
                 Both(" LEFT JOIN " + z + " ON ") + g.Link(second, "z");
          break;
        case 2:
          from = Both("FROM " + x + " LEFT JOIN " + y + " ON ") + g.Link("x", "y") +
                 Both(" LEFT JOIN " + z + " ON ") + g.Link(second, "z");
          break;
        case 3:
          // An inner join after a left one hangs on the driver: the nested loops and SQL agree there.
          from = Both("FROM " + x + " LEFT JOIN " + y + " ON ") + g.Link("x", "y") +
                 Both(" JOIN " + z + " ON ") + g.Link("x", "z");
          break;
        case 4:
          from = Both("FROM " + x + ", " + y + ", " + z + " WHERE ") + g.Link("x", "y") + Both(" AND ") +
                 g.Link(second, "z");
          break;
        case 5:
          // Two edges from x, the second's condition reading the first's table too.
          from = Both("FROM " + x + (g.Chance(50) ? " LEFT" : "") + " JOIN " + y + " ON ") +
                 g.Link("x", "y") + Both(" JOIN " + z + " ON ") + g.Link("x", "z") +
                 Both(" AND z.Amount + y.Amount > " + std::to_string(g.Pick(2, 14)));
          break;
        case 7:
          // The driver stands apart; the link below it may be turned over.
          from = Both("FROM " + x + ", " + y + ", " + z + " WHERE ") +
                 g.Link(g.Chance(50) ? "y" : "z", g.Chance(50) ? "z" : "y");
          if (from.Engine.find("y.") == std::string::npos || from.Engine.find("z.") == std::string::npos) {
            from = Both("FROM " + x + ", " + y + ", " + z + " WHERE ") + g.Link("z", "y");
          }
          break;
        case 8:
          from = Both("FROM " + x + ", " + y + ", " + z + " WHERE ") + g.Link("y", "z") + Both(" AND ") +
                 g.Link("z", "x");
          break;
        default:
          from = Both("FROM " + x + ", " + y + ", " + z + " WHERE ") + g.Link("x", "y");
      }
    }
    if (g.Chance(50)) {
      const bool hasWhere = from.Engine.find(" WHERE ") != std::string::npos;
      from = from + Both(hasWhere ? " AND " : " WHERE ") + g.Filter(tables, true);
    }
    Pair select;
    bool ordered = false;
    const std::string ids = three ? "x.ID, y.ID, z.ID" : "x.ID, y.ID";
    switch (g.Pick(0, 5)) {
      case 0:
        select = Both("SELECT COUNT(*), SUM(y.Amount), MIN(x.ID), MAX(" + tables.back() + ".ID) ") + from;
        break;
      case 1:
        select = Both("SELECT x.ID, COUNT(y.ID), SUM(y.Amount) ") + from + Both(" GROUP BY x.ID");
        break;
      case 2:
        select = Both("SELECT DISTINCT y.Grp, x.Name ") + from;
        break;
      case 3:
        select = Both("SELECT " + ids + ", y.Name ") + from + Both(" ORDER BY " + ids);
        ordered = true;
        break;
      default:
        select = Both("SELECT " + ids + ", x.Amount + y.Amount ") + from;
    }
    if (g.Chance(20)) select.Engine += " NOJOINOPTIMIZE";
    return Compare(select, ordered);
  }

  // Runs one statement on both engines; an empty text when their rows agree (in any order unless ordered).
  std::string Compare(const Pair& select, bool ordered) {
    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", select.Engine.c_str());
    Lines engine;
    try {
      engine = RunEngine(select.Engine);
    } catch (const std::exception& error) {
      return std::string("engine failed: ") + error.what() + "\n  " + select.Engine;
    }
    Lines lite = lite_.Query(select.Lite);
    if (!ordered) {
      std::sort(engine.begin(), engine.end());
      std::sort(lite.begin(), lite.end());
    }
    if (engine == lite) return {};
    std::string report = "\n  engine: " + select.Engine + "\n  sqlite: " + select.Lite;
    for (size_t n = 0; n < std::max(engine.size(), lite.size()) && n < 20; ++n) {
      report += "\n    " + (n < engine.size() ? engine[n] : std::string("-")) + "    " +
                (n < lite.size() ? lite[n] : std::string("-"));
    }
    return report;
  }

  Lite lite_;
};

TEST_F(JoinDifferential, RandomJoinsAgreeWithSqlite) {
  const DifferentialRun run = ReadDifferentialRun("VASKOR_JOIN_DIFF_CASES", "VASKOR_JOIN_DIFF_SEED", 300);
  const int cases = run.Cases;
  const uint32_t firstSeed = run.FirstSeed;
  constexpr int kStatementsPerTables = 20;
  int failures = 0;
  for (int done = 0, set = 0; done < cases && failures < 5; ++set) {
    const uint32_t seed = firstSeed + static_cast<uint32_t>(set);
    JoinGenerator g(seed);
    std::vector<std::string> names;
    for (const char* suffix : {"p", "q", "r"}) {
      names.push_back(std::string("j") + suffix);
      MakeTable(g, names.back());
    }
    for (int n = 0; n < kStatementsPerTables && done < cases; ++n, ++done) {
      const int shape = g.Pick(1, 100);
      const std::string report = shape <= 15   ? RunChange(g, names)
                                 : shape <= 35 ? RunNested(g, names, n + 1)
                                 : shape <= 65 ? RunNesting(g, names)
                                               : RunOne(g, names);
      if (!report.empty()) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", statement " << n + 1 << ":" << report;
        break;
      }
    }
    // The names come back with the next seed: a database keeps a lock slot for every table name it
    // has seen, and long runs on demand would use them all up.
    for (const std::string& name : names) {
      RunEngine("DROP TABLE " + name);
      lite_.Exec("DROP TABLE " + name);
    }
  }
}

#else

TEST(JoinDifferential, RandomJoinsAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

#endif

}  // namespace
}  // namespace vaskor::test
