// Parsing a mix of 20 SQL statements of 200 to 2,000 characters, beside SQLite's sqlite3_prepare_v2 of
// the same texts over tables of the same columns. Both report statements per second; every text is
// checked once to parse on both sides before anything is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchhome.h"
#include "engine/components/engineerror.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

// Ten statement shapes are lengthened part by part until twenty texts cover the length range, and
// both parsers then work through that one list. The list is built on first use and handed out by
// reference, so the two benchmarks see identical input. Each benchmark keeps its setup in a
// function-local static, which outlasts the repeated calls the library makes to find an iteration
// count. One pass of a timing loop takes the whole list, so the time per iteration is that of
// twenty statements.
constexpr size_t kStatements = 20;
constexpr size_t kShortest = 200;
constexpr size_t kLongest = 2000;

// Calls part with 0 to count - 1 and sets the separator between results only, never after the
// last, so that a list stays valid SQL at any length. Three parts with ", " give p0, p1, p2; a
// count of 0 gives an empty text.
std::string Joined(int count, const std::function<std::string(int)>& part, const char* separator) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += part(i);
  }
  return text;
}

// Statement shapes, each growing with its count of repeated parts.
const std::vector<std::function<std::string(int)>>& Shapes() {
  // Statements picks shapes by index, so inserting one here changes which lengths the others get.
  // Tables and columns a shape reads or changes must exist in the schema that
  // SqlitePrepareStatements creates, since SQLite resolves names while preparing.
  static const std::vector<std::function<std::string(int)>> shapes = {
      [](int n) {
        return "SELECT " +
               Joined(
                   n,
                   [](int i) {
                     return "o.qty * o.price + " + std::to_string(i) + " AS v" + std::to_string(i);
                   },
                   ", ") +
               " FROM orders o JOIN customers c ON o.customer = c.id WHERE c.country = 'DE' ORDER BY 1";
      },
      [](int n) {
        return "SELECT o.id, o.item FROM orders o WHERE " +
               Joined(
                   n,
                   [](int i) {
                     return "(o.qty BETWEEN " + std::to_string(i) + " AND " + std::to_string(i + 10) +
                            " OR o.status LIKE 'x" + std::to_string(i) + "%')";
                   },
                   " AND ");
      },
      [](int n) {
        return "SELECT name, city FROM customers WHERE city IN (" +
               Joined(
                   n, [](int i) { return "'city " + std::to_string(i) + "'"; }, ", ") +
               ") AND vip = 1 ORDER BY name DESC";
      },
      [](int n) {
        // Eight columns need eight values at any n, so the growing part is a single sum, 0 + 1 + 2
        // and so on, that fills only the qty column.
        return "INSERT INTO orders (id, customer, item, qty, price, status, created, note) VALUES (?, ?, "
               "?, " +
               Joined(
                   n, [](int i) { return std::to_string(i); }, " + ") +
               ", ? * 1.5, 'open', '2024-01-01', 'n' || ?)";
      },
      [](int n) {
        return "UPDATE items SET price = CASE category " +
               Joined(
                   n,
                   [](int i) {
                     // The remainder keeps the factor to one decimal digit: branch 12 multiplies
                     // by 1.2, branch 20 by 1.0 again.
                     return "WHEN 'cat" + std::to_string(i) + "' THEN price * 1." + std::to_string(i % 10);
                   },
                   " ") +
               " ELSE price END, stock = stock - 1 WHERE stock > 0";
      },
      [](int n) {
        return "DELETE FROM orders WHERE customer IN (SELECT id FROM customers WHERE country = 'X' AND (" +
               Joined(
                   n, [](int i) { return "name LIKE 'a" + std::to_string(i) + "%'"; }, " OR ") +
               ")) AND status = 'closed'";
      },
      [](int n) {
        return "SELECT customer, SUM(qty), COUNT(*), AVG(price) FROM orders WHERE status <> 'void' GROUP BY "
               "customer "
               "HAVING " +
               Joined(
                   n, [](int i) { return "SUM(qty) > " + std::to_string(i * 10); }, " AND ");
      },
      [](int n) {
        // The repeated part is a complete SELECT, so n counts the members of the compound and n =
        // 1 holds no UNION at all.
        return Joined(
            n,
            [](int i) { return "SELECT id, name FROM customers WHERE city = 'c" + std::to_string(i) + "'"; },
            " UNION ");
      },
      [](int n) {
        return "CREATE TABLE IF NOT EXISTS archive (" +
               Joined(
                   n,
                   [](int i) {
                     // Column types repeat every five columns, c5 being INTEGER again like c0. The
                     // primary key below names c0, which exists because Statements starts at n =
                     // 1.
                     const char* types[] = {"INTEGER", "VARCHAR(40)", "DATE", "FLOAT", "BOOLEAN"};
                     return "c" + std::to_string(i) + " " + types[i % 5];
                   },
                   ", ") +
               ", PRIMARY KEY (c0))";
      },
      [](int n) {
        return "SELECT o.id, c.name, i.name FROM orders o LEFT OUTER JOIN customers c ON o.customer = c.id "
               "LEFT OUTER "
               "JOIN items i ON o.item = i.id WHERE " +
               Joined(
                   n,
                   [](int i) {
                     return "(i.category = 'k" + std::to_string(i) +
                            "' AND UPPER(c.city) <> LOWER(c.country))";
                   },
                   " OR ") +
               " ORDER BY o.id";
      },
  };
  return shapes;
}

// Twenty texts, lengths spread from 200 to 2,000 characters over the shapes.
const std::vector<std::string>& Statements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> texts;
    const auto& shapes = Shapes();
    for (size_t i = 0; i < kStatements; ++i) {
      // Multiplying before dividing makes the last target exact: i = 1 gives 200 + 1800 / 19 =
      // 294, and i = 19 gives 200 + 1800 = 2000. Dividing first would end at 1986.
      const size_t target = kShortest + i * (kLongest - kShortest) / (kStatements - 1);
      // With ten shapes for twenty texts, each shape comes twice, ten steps apart: the INSERT has
      // targets of 484 (i = 3) and 1431 (i = 13).
      const auto& shape = shapes[i % shapes.size()];
      // Parts are added until the target is reached, so a text may run over it by less than one
      // part. The second condition refuses a part that would cross kLongest, which is why a text
      // with a target near 2,000 may end below it.
      int n = 1;
      while (shape(n).size() < target && shape(n + 1).size() <= kLongest) ++n;
      texts.push_back(shape(n));
    }
    return texts;
  }();
  return statements;
}

// Holds a running engine with one in-memory database and one statement object that is parsed over
// and over. The constructor creates no tables, so the texts are parsed here without the schema
// SQLite needs.
class TParseHome {
 public:
  TParseHome() {
    engine_.SetEngineSignature("VASKOR_BENCH");
    engine_.Start("vaskor.lck", TServerSettings{});
    TDataSession* session = engine_.CreateSession();
    // The cast gives null for a session result that is not a TDataDirectory, and the next lines
    // dereference the pointer, so the check has to come first.
    database_ = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Memory", "", false, false, false));
    if (database_ == nullptr) bench::Fail("sqlparse_bench", "no in-memory database");
    // Ownership moves to the database with the unique_ptr; Statement is only a borrowed pointer
    // and must not be deleted here.
    Statement = database_->AddStatement(std::make_unique<TQueryStatement>(*database_));
    for (const std::string& text : Statements()) {
      if (text.size() < kShortest || text.size() > kLongest) bench::Fail("sqlparse_bench", text.c_str());
      try {
        Statement->Parse(text);
      } catch (const EVASKOREngineError& error) {
        // The text and the engine's message go out first, because Fail is given only a general
        // line that does not tell which statement was refused.
        std::fprintf(stderr, "%s\n%s\n", text.c_str(), error.what());
        bench::Fail("sqlparse_bench", "a statement does not parse");
      }
    }
  }
  ~TParseHome() { engine_.Stop(); }

  TQueryStatement* Statement = nullptr;

 private:
  TDataEngine engine_;
  TDataDirectory* database_ = nullptr;
};

void ParseStatements(benchmark::State& state) {
  // Being static, the engine start and the trial parse happen on the first call only, ahead of the
  // timing loop.
  static TParseHome home;
  int64_t parsed = 0;
  for (auto _ : state) {
    for (const std::string& text : Statements()) {
      home.Statement->Parse(text);
      // Keeps the parsed query observable, so the compiler can't drop work whose result nobody
      // reads.
      benchmark::DoNotOptimize(home.Statement->Query());
      ++parsed;
    }
  }
  // kIsRate makes the library divide the total by the measured time, so parsed has to count
  // statements, not passes.
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
  // Starting the minimum at kLongest is sound because TParseHome has already rejected longer
  // texts. The label spells out its 20, so it has to change along with kStatements.
  size_t shortest = kLongest, longest = 0;
  for (const std::string& text : Statements()) {
    shortest = std::min(shortest, text.size());
    longest = std::max(longest, text.size());
  }
  state.SetLabel("20 statements, " + std::to_string(shortest) + " to " + std::to_string(longest) +
                 " characters");
}
BENCHMARK(ParseStatements);

#ifdef VASKOR_HAVE_SQLITE
void SqlitePrepareStatements(benchmark::State& state) {
  static bench::TBenchSqlite sqlite("sqlparse_bench");
  // The connection is static and the library may call this function again; without the test the
  // tables would be created twice.
  if (!sqlite.IsOpen()) {
    sqlite.Open(":memory:", "OFF", nullptr);
    sqlite.Exec(
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, item INTEGER, qty INTEGER, price "
        "FLOAT, "
        "status VARCHAR(10), created DATE, note VARCHAR(100))");
    sqlite.Exec(
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(40), city VARCHAR(40), country "
        "VARCHAR(2), "
        "vip BOOLEAN)");
    sqlite.Exec(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40), category VARCHAR(20), price FLOAT, "
        "stock "
        "INTEGER)");
    // The trial run needs the three tables above in place, and each prepared statement is
    // finalized at once because nothing is executed.
    for (const std::string& text : Statements()) sqlite3_finalize(sqlite.Prepare(text.c_str()));
  }
  int64_t prepared = 0;
  for (auto _ : state) {
    for (const std::string& text : Statements()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(sqlite.Db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
          SQLITE_OK) {
        sqlite.Fail(sqlite3_errmsg(sqlite.Db));
      }
      // A prepared statement belongs to the caller, so its release is part of the timed work;
      // without it every pass would leave twenty statements allocated.
      sqlite3_finalize(statement);
      ++prepared;
    }
  }
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(prepared), benchmark::Counter::kIsRate);
}
BENCHMARK(SqlitePrepareStatements);
#endif

}  // namespace
}  // namespace vaskor
