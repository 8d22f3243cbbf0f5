// Random statements over TIMESTAMP and DATE columns run on the engine and on SQLite, where a timestamp
// is its count of milliseconds since the start of day 1 and a date its day number, both computed here:
// comparisons with literals and with each other (a date as its midnight), ranges, IN lists, EXTRACT of
// every part, CAST to DATE and TIME, arithmetic in milliseconds, ORDER BY with TOP, GROUP BY, MIN, MAX
// and COUNT, inner, left and right joins on the columns, IN and NOT IN sub-queries with NULLs among
// their rows, UPDATE and DELETE; every query once with its constants bound as parameters of their own
// types. Every table exists in the engine twice, without and with indexes over the columns, ascending
// and descending. The dialect's two-valued logic is given to SQLite as functions: = and <> take NULL
// for a value, the other comparisons of a NULL are false, and a NULL among a sub-query's rows matches
// nothing. Invariant: every statement is generated in both dialects at once.
// VASKOR_SQL_STAMP_DIFF_CASES sets the number of statements (a few hundred by default, in seconds),
// VASKOR_SQL_STAMP_DIFF_SEED the first seed, VASKOR_SQL_DIFF_TRACE prints each statement before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/sql/cellrows.h"
#include "tests/engine/sql/differentialrun.h"
#include "tests/engine/sql/litedatabase.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqltables.h"

#if VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor::datetimetest {
namespace {

#if VASKOR_HAVE_SQLITE

struct Cell {
  bool Null = true;
  bool Number = false;
  long double Value = 0;
  std::string Text;

  std::string Key() const {
    if (Null) return "NULL";
    if (!Number) return "'" + Text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3Lf", Value + 0.0L);
    return buffer;
  }
};
using Row = std::vector<Cell>;

bool SameCell(const Cell& a, const Cell& b) {
  if (a.Null || b.Null) return a.Null == b.Null;
  if (a.Number != b.Number) return false;
  if (!a.Number) return a.Text == b.Text;
  return std::fabs(a.Value - b.Value) <= 1e-6L * std::max(1.0L, std::fabs(a.Value));
}

// ---- The calendar, computed here

constexpr int64_t kDayMs = 86400000;

// Days since 1 January 1970 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The engine's day number: 1 is 1 January of the year 1.
int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
  return DaysFromCivil(y, m, d) - DaysFromCivil(1, 1, 1) + 1;
}
int64_t DayOfWeek(int64_t day) {  // 1 Monday ... 7 Sunday; day 1 was a Monday
  return (day - 1) % 7 + 1;
}
int64_t IsoWeek(int64_t y, int64_t day) {
  const auto weeksIn = [](int64_t year) {
    const int64_t first = DayOfWeek(DayNumber(year, 1, 1));
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return first == 4 || (leap && first == 3) ? 53 : 52;
  };
  const int64_t week = (day - DayNumber(y, 1, 1) + 1 - DayOfWeek(day) + 10) / 7;
  if (week < 1) return weeksIn(y - 1);
  if (week > weeksIn(y)) return 1;
  return week;
}

// stamppart(part, ms): 0 YEAR, 1 MONTH, 2 WEEK, 3 DAY, 4 DAYOFWEEK, 5 DAYOFYEAR, 6 HOUR, 7 MINUTE,
// 8 SECOND, 9 MSECOND of a timestamp's milliseconds; 10 the day number, 11 the milliseconds of the day.
int64_t StampPart(int part, int64_t ms) {
  const int64_t day = ms / kDayMs, time = ms % kDayMs;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(day - 1 + DaysFromCivil(1, 1, 1), y, m, d);
  switch (part) {
    case 0:
      return y;
    case 1:
      return m;
    case 2:
      return IsoWeek(y, day);
    case 3:
      return d;
    case 4:
      return DayOfWeek(day);
    case 5:
      return day - DayNumber(y, 1, 1) + 1;
    case 6:
      return time / 3600000;
    case 7:
      return time / 60000 % 60;
    case 8:
      return time / 1000 % 60;
    case 9:
      return time % 1000;
    case 10:
      return day;
    default:
      return time;
  }
}
const char* const kParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                              "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

void StampPartFunction(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[1]) == SQLITE_NULL) return sqlite3_result_null(context);
  sqlite3_result_int64(context, StampPart(sqlite3_value_int(values[0]), sqlite3_value_int64(values[1])));
}

// vcmp(op, a, b), op 0 =, 1 <>, 2 <, 3 >, 4 <=, 5 >=: = and <> take NULL for a value; the other
// comparisons of a NULL are false, but <= and >= of two NULLs hold.
enum Op { kEq, kNe, kLt, kGt, kLe, kGe };
const char* const kOpText[] = {"=", "<>", "<", ">", "<=", ">="};

void CompareFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const int op = sqlite3_value_int(values[0]);
  const bool aNull = sqlite3_value_type(values[1]) == SQLITE_NULL;
  const bool bNull = sqlite3_value_type(values[2]) == SQLITE_NULL;
  bool result = false;
  if (aNull || bNull) {
    const bool both = aNull && bNull;
    result = op == kNe ? !both : (op == kEq || op == kLe || op == kGe) && both;
  } else {
    const long double a = sqlite3_value_double(values[1]), b = sqlite3_value_double(values[2]);
    const int64_t x = sqlite3_value_int64(values[1]), y = sqlite3_value_int64(values[2]);
    const bool integers =
        sqlite3_value_type(values[1]) == SQLITE_INTEGER && sqlite3_value_type(values[2]) == SQLITE_INTEGER;
    const int order = integers ? (x < y ? -1 : x > y ? 1 : 0) : (a < b ? -1 : a > b ? 1 : 0);
    const bool holds[] = {order == 0, order != 0, order<0, order> 0, order <= 0, order >= 0};
    result = holds[op];
  }
  sqlite3_result_int(context, result ? 1 : 0);
}

void AddFunctions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function(db, "vcmp", 3, flags, nullptr, &CompareFunction, nullptr, nullptr);
  sqlite3_create_function(db, "stamppart", 2, flags, nullptr, &StampPartFunction, nullptr, nullptr);
}

class DateTimeLite : public test::LiteDatabase<Cell> {
 public:
  DateTimeLite() : LiteDatabase(&AddFunctions, {.IntegersExact = true, .EmptyTextIsNull = true}) {}
};

// ---- Statements in both dialects

struct Sql {
  std::string Engine;
  std::string Lite;
};
Sql operator+(const Sql& a, const Sql& b) {
  return {a.Engine + b.Engine, a.Lite + b.Lite};
}
Sql Same(const std::string& text) {
  return {text, text};
}

// A constant of a statement: its literal, its value in SQLite, and what a parameter binds.
enum Kind { kStamp, kDate, kInt };
struct Constant {
  Kind Type;
  int64_t Value;  // milliseconds, a day number or the integer
};

std::string Digits(int64_t value, int width) {
  std::string text = std::to_string(value);
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(text.size()))), '0') + text;
}
std::string DateText(int64_t day) {
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(day - 1 + DaysFromCivil(1, 1, 1), y, m, d);
  return Digits(y, 4) + "-" + Digits(m, 2) + "-" + Digits(d, 2);
}
std::string StampText(int64_t ms) {
  const int64_t time = ms % kDayMs;
  return DateText(ms / kDayMs) + " " + Digits(time / 3600000, 2) + ":" + Digits(time / 60000 % 60, 2) + ":" +
         Digits(time / 1000 % 60, 2) + "." + Digits(time % 1000, 3);
}

// Days at the ends of the calendar, around leap days and where ISO weeks turn; times at the ends of
// the day.
const int kDays[][3] = {{1, 1, 1},      {1, 1, 2},      {9999, 12, 31}, {2000, 2, 29},  {1900, 2, 28},
                        {1900, 3, 1},   {1899, 12, 30}, {1970, 1, 1},   {2024, 12, 30}, {2010, 1, 1},
                        {2020, 12, 31}, {2021, 1, 3},   {2024, 2, 29},  {2024, 3, 1}};
const int64_t kTimes[] = {0, 1, kDayMs - 1, 43200000, 43199999, 49530500, 3540000, 32707030};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }

  int64_t Day() {
    const auto& d = kDays[Pick(0, static_cast<int>(std::size(kDays)) - 1)];
    return std::clamp<int64_t>(DayNumber(d[0], d[1], d[2]) + (Chance(20) ? Pick(-1, 1) : 0), 1,
                               DayNumber(9999, 12, 31));
  }
  int64_t Stamp() { return Day() * kDayMs + kTimes[Pick(0, static_cast<int>(std::size(kTimes)) - 1)]; }

  // A constant written as a literal or as a parameter marker, whose binding is remembered.
  Sql Literal(const Constant& constant) {
    Used.push_back(constant);
    std::string engine;
    switch (constant.Type) {
      case kStamp:
        engine = "'" + StampText(constant.Value) + "'";
        break;
      case kDate:
        engine = "'" + DateText(constant.Value) + "'";
        break;
      default:
        engine = "(" + std::to_string(constant.Value) + ")";
    }
    return {engine, std::to_string(constant.Value)};
  }

  // A column of the scope as both dialects see it; a date compared with a timestamp is its midnight.
  std::string Qualified(const std::string& column) {
    return Scope.empty()
               ? column
               : Scope[static_cast<size_t>(Pick(0, static_cast<int>(Scope.size()) - 1))] + "." + column;
  }

  // A condition on the timestamp and date columns.
  Sql Condition(int depth) {
    if (depth > 0 && Chance(35)) {
      const Sql a = Condition(depth - 1), b = Condition(depth - 1);
      const bool both = Chance(50);
      return Same("(") + a + Same(both ? " AND " : " OR ") + b + Same(")");
    }
    if (depth > 0 && Chance(10)) return Same("NOT (") + Condition(depth - 1) + Same(")");
    const std::string ts = Qualified("TS"), d = Qualified("D");
    const int op = Pick(0, 5);
    switch (Pick(0, 9)) {
      case 0:
      case 1: {
        const Sql value = Literal({kStamp, Stamp()});
        return Sql{ts + " " + kOpText[op] + " " + value.Engine,
                   "vcmp(" + std::to_string(op) + ", " + ts + ", " + value.Lite + ")"};
      }
      case 2: {
        // A date literal against a timestamp reads as its midnight.
        const int64_t day = Day();
        Used.push_back({kDate, day});
        return Sql{ts + " " + kOpText[op] + " '" + DateText(day) + "'",
                   "vcmp(" + std::to_string(op) + ", " + ts + ", " + std::to_string(day * kDayMs) + ")"};
      }
      case 3: {
        const Sql value = Literal({kDate, Day()});
        return Sql{d + " " + kOpText[op] + " " + value.Engine,
                   "vcmp(" + std::to_string(op) + ", " + d + ", " + value.Lite + ")"};
      }
      case 4: {
        int64_t low = Stamp(), high = Stamp();
        if (low > high && Chance(80)) std::swap(low, high);
        const Sql a = Literal({kStamp, low}), b = Literal({kStamp, high});
        const bool negated = Chance(25);
        const Sql between{ts + (negated ? " NOT" : "") + " BETWEEN " + a.Engine + " AND " + b.Engine,
                          "(vcmp(5, " + ts + ", " + a.Lite + ") AND vcmp(4, " + ts + ", " + b.Lite + "))"};
        return negated ? Sql{between.Engine, "NOT " + between.Lite} : between;
      }
      case 5: {
        Sql list = Literal({kStamp, Stamp()});
        for (int n = Pick(0, 3); n > 0; --n) list = list + Same(", ") + Literal({kStamp, Stamp()});
        const bool negated = Chance(25);
        return Sql{ts + (negated ? " NOT IN (" : " IN (") + list.Engine + ")",
                   std::string(negated ? "NOT " : "") + "COALESCE(" + ts + " IN (" + list.Lite + "), 0)"};
      }
      case 6:
        // A timestamp against a date of the same row: the date's midnight.
        return Sql{ts + " " + kOpText[op] + " " + d, "vcmp(" + std::to_string(op) + ", " + ts + ", " + d +
                                                         " * " + std::to_string(kDayMs) + ")"};
      case 7: {
        const int part = Pick(0, 9);
        const Sql value = Literal({kInt, StampPart(part, Stamp())});
        return Sql{
            "EXTRACT(" + std::string(kParts[part]) + " FROM " + ts + ") " + kOpText[op] + " " + value.Engine,
            "vcmp(" + std::to_string(op) + ", stamppart(" + std::to_string(part) + ", " + ts + "), " +
                value.Lite + ")"};
      }
      case 8: {
        const Sql value = Literal({kDate, Day()});
        return Sql{"CAST(" + ts + " AS DATE) " + kOpText[op] + " " + value.Engine,
                   "vcmp(" + std::to_string(op) + ", stamppart(10, " + ts + "), " + value.Lite + ")"};
      }
      default: {
        const bool negated = Chance(50);
        const std::string column = Chance(50) ? ts : d;
        return Same(column + (negated ? " IS NOT NULL" : " IS NULL"));
      }
    }
  }

  // A value of a row: the columns themselves, their parts and their differences.
  Sql Item() {
    const std::string ts = Qualified("TS"), d = Qualified("D");
    switch (Pick(0, 7)) {
      case 0:
        return Same(ts);
      case 1:
        return Same(d);
      case 2: {
        const int part = Pick(0, 9);
        return Sql{"EXTRACT(" + std::string(kParts[part]) + " FROM " + ts + ")",
                   "stamppart(" + std::to_string(part) + ", " + ts + ")"};
      }
      case 3:
        return Sql{"CAST(" + ts + " AS DATE)", "stamppart(10, " + ts + ")"};
      case 4:
        return Sql{"CAST(" + ts + " AS TIME)", "stamppart(11, " + ts + ")"};
      case 5:
        return Sql{"(" + ts + " - " + d + ")", "(" + ts + " - " + d + " * " + std::to_string(kDayMs) + ")"};
      case 6: {
        const std::string n = std::to_string(Pick(-100000, 100000));
        return Sql{"(" + ts + " + " + n + ")", "(" + ts + " + " + n + ")"};
      }
      default: {
        const int part = Pick(0, 5);
        return Sql{"EXTRACT(" + std::string(kParts[part]) + " FROM " + d + ")",
                   "stamppart(" + std::to_string(part) + ", " + d + " * " + std::to_string(kDayMs) + ")"};
      }
    }
  }

  std::vector<std::string> Scope;
  std::vector<Constant> Used;

 private:
  std::mt19937 random_;
};

// The engine's text with every literal that `Used` lists replaced by a parameter marker, in order.
std::string WithMarkers(const std::string& text, const std::vector<Constant>& used) {
  std::string result;
  size_t at = 0;
  for (const Constant& constant : used) {
    const std::string literal = constant.Type == kStamp  ? "'" + StampText(constant.Value) + "'"
                                : constant.Type == kDate ? "'" + DateText(constant.Value) + "'"
                                                         : "(" + std::to_string(constant.Value) + ")";
    const size_t found = text.find(literal, at);
    if (found == std::string::npos) return {};
    result += text.substr(at, found - at) + "?";
    at = found + literal.size();
  }
  return result + text.substr(at);
}

// ---- The test

class SqlDateTimeDifferential : public test::SqlTableTest {
 protected:
  static bool Tracing() { return std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr; }

  void RunMaking(const std::string& text) {
    if (Tracing()) std::fprintf(stderr, "%s\n", text.c_str());
    int32_t affected = 0;
    RunEngine(text, affected);
  }

  // Table `name` in SQLite and the engine, and its copy `name`x with indexes in the engine.
  void MakeTable(Generator& g, const std::string& name, int rows) {
    const std::string columns = " (ID INTEGER, K INTEGER, TS TIMESTAMP, D DATE, PRIMARY KEY (ID))";
    RunMaking("CREATE TABLE " + name + columns);
    RunMaking("CREATE TABLE " + name + "x" + columns);
    lite_.Exec("CREATE TABLE " + name + " (ID INTEGER PRIMARY KEY, K INTEGER, TS INTEGER, D INTEGER)");
    static const char* const indexes[] = {"(TS)",     "(TS DESC)", "(D)",    "(D DESC, TS)",
                                          "(TS, ID)", "(K, TS)",   "(D, K)", "(TS DESC, D DESC)"};
    int made = 0;
    for (const char* columnsOfIndex : indexes) {
      if (g.Chance(35)) {
        RunMaking("CREATE INDEX " + name + "i" + std::to_string(made++) + " ON " + name + "x " +
                  columnsOfIndex);
      }
    }
    const int nulls = g.Pick(5, 30);
    // A few distinct values often, so that rows tie, join and group.
    std::vector<int64_t> stamps, days;
    for (int n = g.Pick(2, 8); n > 0; --n) stamps.push_back(g.Stamp());
    for (int n = g.Pick(2, 6); n > 0; --n) days.push_back(g.Day());
    for (int id = 1; id <= rows; ++id) {
      const bool nullStamp = g.Chance(nulls), nullDay = g.Chance(nulls);
      const int64_t stamp = g.Chance(70)
                                ? stamps[static_cast<size_t>(g.Pick(0, static_cast<int>(stamps.size()) - 1))]
                                : g.Stamp();
      const int64_t day =
          g.Chance(60) ? days[static_cast<size_t>(g.Pick(0, static_cast<int>(days.size()) - 1))] : g.Day();
      const std::string k = g.Chance(nulls) ? "NULL" : std::to_string(g.Pick(0, 4));
      const std::string engine = std::to_string(id) + ", " + k + ", " +
                                 (nullStamp ? "NULL" : "'" + StampText(stamp) + "'") + ", " +
                                 (nullDay ? "NULL" : "'" + DateText(day) + "'");
      const std::string lite = std::to_string(id) + ", " + k + ", " +
                               (nullStamp ? "NULL" : std::to_string(stamp)) + ", " +
                               (nullDay ? "NULL" : std::to_string(day));
      RunMaking("INSERT INTO " + name + " VALUES (" + engine + ")");
      RunMaking("INSERT INTO " + name + "x VALUES (" + engine + ")");
      lite_.Exec("INSERT INTO " + name + " VALUES (" + lite + ")");
    }
  }

  // Runs `text`, its constants bound as parameters when `bound` lists them.
  std::vector<Row> RunEngine(const std::string& text, int32_t& affected,
                             const std::vector<Constant>* bound = nullptr) {
    std::vector<TFieldDescriptor> fields;
    std::vector<uint8_t> record(16 + 16 * (bound != nullptr ? bound->size() : 0), 0);
    if (bound != nullptr) {
      for (size_t n = 0; n < bound->size(); ++n) {
        const Kind type = (*bound)[n].Type;
        fields.push_back(test::Field(static_cast<uint16_t>(n + 1), "P" + std::to_string(n + 1),
                                     type == kStamp  ? fdTimeStamp
                                     : type == kDate ? fdDate
                                                     : fdInteger));
      }
      test::Place(fields);
      record.resize(fields.empty() ? 16 : fields.back().RecordOffset + 16u);
      for (size_t n = 0; n < bound->size(); ++n) {
        uint8_t* at = record.data() + fields[n].RecordOffset;
        at[0] = 1;
        if ((*bound)[n].Type == kStamp) {
          const double value = static_cast<double>((*bound)[n].Value);
          std::memcpy(at + 1, &value, sizeof value);
        } else {
          const int32_t value = static_cast<int32_t>((*bound)[n].Value);
          std::memcpy(at + 1, &value, sizeof value);
        }
      }
    }
    std::vector<const TFieldDescriptor*> descriptors;
    for (const TFieldDescriptor& field : fields) descriptors.push_back(&field);
    return RunAndRemove(
        text, affected,
        [](TDataCursor* result) {
          return result != nullptr ? test::ResultValues<Cell>(*result, &EngineCell) : std::vector<Row>{};
        },
        nullptr, descriptors, record.data());
  }

  static Cell EngineCell(TDataCursor& result, int32_t n, const TFieldDescriptor& field, uint8_t* record) {
    Cell cell;
    const std::string text = test::FieldText(result, n, record);
    if (text == "NULL") return cell;
    if (field.DataType == fdString) {
      cell.Null = text.empty();
      cell.Text = text;
      return cell;
    }
    cell.Null = false;
    cell.Number = true;
    if (field.DataType == fdFloat || field.DataType == fdTimeStamp) {
      bool isNull = false;
      double number = 0;
      result.GetField(n, record, isNull, &number);
      cell.Value = number;
    } else if (field.DataType == fdBoolean) {
      cell.Value = text == "TRUE" ? 1 : 0;
    } else {
      cell.Value = static_cast<long double>(std::stoll(text));
    }
    return cell;
  }

  static std::string Compare(std::vector<Row> engine, std::vector<Row> lite, bool ordered) {
    if (!ordered) {
      test::SortRowsByKey(engine);
      test::SortRowsByKey(lite);
    }
    return test::RowsDifference(engine, lite, 14,
                                [](size_t, const Cell& a, const Cell& b) { return SameCell(a, b); });
  }

  static std::string OnCopies(std::string text, const std::vector<std::string>& tables) {
    for (const std::string& table : tables) {
      const std::string plain = " " + table + " ";
      for (size_t at = text.find(plain); at != std::string::npos; at = text.find(plain, at + 1)) {
        text.replace(at, plain.size(), " " + table + "x ");
      }
    }
    return text;
  }

  // Runs one query on both engine tables, with literals and with parameters, and on SQLite; an
  // empty text when all agree.
  std::string RunQuery(const Sql& text, const std::vector<std::string>& tables, bool ordered,
                       const std::vector<Constant>& used) {
    const std::vector<Row> lite = lite_.Query(text.Lite);
    std::vector<std::pair<std::string, bool>> runs = {{text.Engine + " ", false},
                                                      {OnCopies(text.Engine + " ", tables), false}};
    const std::string marked = WithMarkers(text.Engine + " ", used);
    if (!used.empty() && !marked.empty()) {
      runs.push_back({marked, true});
      runs.push_back({OnCopies(marked, tables), true});
    }
    for (const auto& [engineText, bound] : runs) {
      if (Tracing()) std::fprintf(stderr, "%s\n", engineText.c_str());
      std::vector<Row> engine;
      try {
        int32_t affected = 0;
        engine = RunEngine(engineText, affected, bound ? &used : nullptr);
      } catch (const std::exception& error) {
        return "engine failed: " + std::string(error.what()) + "\n  " + engineText;
      }
      const std::string difference = Compare(engine, lite, ordered);
      if (!difference.empty()) {
        return difference + "\n  engine: " + engineText + (bound ? " (bound)" : "") +
               "\n  sqlite: " + text.Lite;
      }
    }
    return {};
  }

  // A change on both engine tables and SQLite, compared by rows affected and the table afterwards;
  // the copy's run binds the constants as parameters when `bound`.
  std::string RunChange(const Sql& text, const std::string& table, const std::vector<Constant>& used) {
    lite_.Exec(text.Lite);
    const int changes = lite_.Changes();
    const std::vector<Row> after = lite_.Query("SELECT ID, K, TS, D FROM " + table);
    const std::string marked = WithMarkers(text.Engine + " ", used);
    const bool bound = !used.empty() && !marked.empty();
    const std::pair<std::string, bool> runs[] = {
        {text.Engine + " ", false}, {OnCopies(bound ? marked : text.Engine + " ", {table}), bound}};
    for (const auto& [engineText, withParameters] : runs) {
      if (Tracing()) std::fprintf(stderr, "%s\n", engineText.c_str());
      const std::string target =
          engineText.find(" " + table + "x ") == std::string::npos ? table : table + "x";
      int32_t affected = 0, ignored = 0;
      std::vector<Row> engine;
      try {
        RunEngine(engineText, affected, withParameters ? &used : nullptr);
        engine = RunEngine("SELECT ID, K, TS, D FROM " + target, ignored);
      } catch (const std::exception& error) {
        return "engine failed: " + std::string(error.what()) + "\n  " + engineText;
      }
      if (affected != changes) {
        return "rows affected " + std::to_string(affected) + " and " + std::to_string(changes) +
               "\n  engine: " + engineText + "\n  sqlite: " + text.Lite;
      }
      const std::string difference = Compare(engine, after, false);
      if (!difference.empty()) return difference + "\n  engine: " + engineText + "\n  sqlite: " + text.Lite;
    }
    return {};
  }

  // One random statement; an empty text when the engine agreed.
  // `large`: a table holds hundreds of rows, whose indexes span many pages; no joins then.
  std::string RunOne(Generator& g, const std::vector<std::string>& tables, bool large) {
    g.Used.clear();
    g.Scope.clear();
    const auto table = [&] {
      return tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
    };
    const std::string one = table();
    int shape = g.Pick(0, 6);
    if (large && shape == 4) shape = g.Pick(0, 3);
    if (shape <= 1) {
      // Rows with their parts, maybe ordered by a value (ID breaks ties) and cut by TOP.
      const Sql a = g.Item(), b = g.Item();
      Sql text = Same("SELECT ID, ") + a + Same(", ") + b + Same(" FROM " + one);
      if (g.Chance(80)) text = text + Same(" WHERE ") + g.Condition(2);
      bool ordered = false;
      if (g.Chance(50)) {
        const std::string direction = g.Chance(50) ? " DESC" : "";
        text = text + Same(" ORDER BY " + std::to_string(g.Pick(2, 3)) + direction + ", 1" +
                           (g.Chance(50) ? " DESC" : ""));
        ordered = true;
        if (g.Chance(50)) {
          const std::string top = std::to_string(g.Pick(1, 5));
          text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
        }
      }
      return RunQuery(text, {one}, ordered, g.Used);
    }
    if (shape == 2) {
      // Groups of a timestamp or a date, with the aggregates of the other.
      const bool byStamp = g.Chance(50);
      const std::string key = byStamp ? "TS" : "D", other = byStamp ? "D" : "TS";
      Sql text = Same("SELECT " + key + ", COUNT(*), MIN(" + other + "), MAX(" + other + "), COUNT(" + other +
                      "), MAX(ID) FROM " + one);
      if (g.Chance(60)) text = text + Same(" WHERE ") + g.Condition(1);
      text = text + Same(" GROUP BY " + key);
      const bool ordered = g.Chance(40);
      if (ordered) text = text + Same(g.Chance(50) ? " ORDER BY 1 DESC" : " ORDER BY 1");
      return RunQuery(text, {one}, ordered, g.Used);
    }
    if (shape == 3) {
      // Aggregates of the whole table, which an index end may answer.
      static const char* const aggregates[] = {"MIN(TS)", "MAX(TS)",   "MIN(D)",
                                               "MAX(D)",  "COUNT(TS)", "COUNT(*)"};
      std::string list = aggregates[g.Pick(0, 5)];
      for (int n = g.Pick(0, 2); n > 0; --n) list += std::string(", ") + aggregates[g.Pick(0, 5)];
      Sql text = Same("SELECT " + list + " FROM " + one);
      if (g.Chance(50)) text = text + Same(" WHERE ") + g.Condition(1);
      return RunQuery(text, {one}, false, g.Used);
    }
    if (shape == 4) {
      // Joins of two or three tables on their timestamps or dates, inner and outer.
      const int count = g.Pick(2, 3);
      std::vector<std::string> used;
      Sql from = Same(" FROM ");
      for (int n = 0; n < count; ++n) {
        const std::string t = table(), alias = "c" + std::to_string(n + 1);
        if (std::find(used.begin(), used.end(), t) == used.end()) used.push_back(t);
        if (n == 0) {
          from = from + Same(t + " " + alias);
          g.Scope.push_back(alias);
          continue;
        }
        const std::string earlier = "c" + std::to_string(g.Pick(1, n));
        const int op = g.Chance(75) ? kEq : g.Pick(0, 5);
        // A timestamp against a date on either side: the date as its midnight.
        const auto side = [&](const std::string& owner) {
          const bool stamp = g.Chance(60);
          return Sql{owner + (stamp ? ".TS" : ".D"),
                     stamp ? owner + ".TS" : owner + ".D * " + std::to_string(kDayMs)};
        };
        const Sql left = side(earlier), right = side(alias);
        Sql on{left.Engine + " " + kOpText[op] + " " + right.Engine,
               "vcmp(" + std::to_string(op) + ", " + left.Lite + ", " + right.Lite + ")"};
        const int kind = g.Pick(0, 2);
        if (kind != 2 && g.Chance(30)) {
          const Sql value = g.Literal({kStamp, g.Stamp()});
          const int bound = g.Pick(2, 5);
          on = on + Sql{" AND " + alias + ".TS " + kOpText[bound] + " " + value.Engine,
                        " AND vcmp(" + std::to_string(bound) + ", " + alias + ".TS, " + value.Lite + ")"};
        }
        const char* join = kind == 0   ? " INNER JOIN "
                           : kind == 1 ? " LEFT OUTER JOIN "
                                       : " RIGHT OUTER JOIN ";
        from = from + Same(join + t + " " + alias + " ON ") + on;
        g.Scope.push_back(alias);
      }
      std::string list = "c1.ID";
      for (int n = 2; n <= count; ++n) list += ", c" + std::to_string(n) + ".ID";
      Sql text = Same("SELECT " + list + ", ") + g.Item() + from;
      if (g.Chance(60)) text = text + Same(" WHERE ") + g.Condition(1);
      return RunQuery(text, used, false, g.Used);
    }
    if (shape == 5) {
      // IN and NOT IN a sub-query whose rows may hold NULLs, which match nothing.
      const std::string inner = table();
      // The tested column and the sub-query's may be a timestamp and a date: the date as its midnight.
      const std::string tested = g.Chance(60) ? "TS" : "D";
      const std::string column = g.Chance(60) ? "TS" : "D";
      const auto lite = [](const std::string& name) {
        return name == "D" ? "D * " + std::to_string(kDayMs) : name;
      };
      Sql condition = g.Chance(40) ? Same(column + " IS NOT NULL") : g.Condition(1);
      Sql sub{"SELECT " + column + " FROM " + inner + " WHERE ",
              "SELECT " + lite(column) + " AS X FROM " + inner + " WHERE "};
      if (g.Chance(20)) {
        const std::string aggregate = std::string(g.Chance(50) ? "MAX(" : "MIN(") + column + ")";
        sub = Sql{"SELECT " + aggregate + " FROM " + inner + " WHERE ",
                  "SELECT " + aggregate + (column == "D" ? " * " + std::to_string(kDayMs) : "") +
                      " AS X FROM " + inner + " WHERE "};
      } else if (g.Chance(15)) {
        sub = Sql{"SELECT DISTINCT " + column + " FROM " + inner + " WHERE ",
                  "SELECT DISTINCT " + lite(column) + " AS X FROM " + inner + " WHERE "};
      }
      sub = sub + condition;
      const bool negated = g.Chance(40);
      const std::string litesub = "SELECT X FROM (" + sub.Lite + ") WHERE X IS NOT NULL";
      Sql text{"SELECT ID, TS, D FROM " + one + " WHERE " + tested + (negated ? " NOT IN (" : " IN (") +
                   sub.Engine + ")",
               "SELECT ID, TS, D FROM " + one + " WHERE " + (negated ? "NOT " : "") + "COALESCE(" +
                   lite(tested) + " IN (" + litesub + "), 0)"};
      if (g.Chance(40)) text = text + Same(" AND ") + g.Condition(1);
      std::vector<std::string> used = {one};
      if (inner != one) used.push_back(inner);
      return RunQuery(text, used, false, g.Used);
    }
    // UPDATE of the columns an index may walk, or DELETE.
    if (g.Chance(35)) {
      const Sql text = Same("DELETE FROM " + one + " WHERE ") + g.Condition(1);
      return RunChange(text, one, g.Used);
    }
    // Moves stay inside the calendar: forward from its first day, back from its last.
    const int64_t n = g.Pick(-2, 2) * (g.Chance(50) ? 1 : kDayMs / 2);
    const std::string set = g.Chance(60)
                                ? (n >= 0 ? "TS = TS + " + std::to_string(n) + " WHERE TS < '9999-12-30'"
                                          : "TS = TS - " + std::to_string(-n) + " WHERE TS > '0001-01-02'")
                                : "D = D + 1 WHERE D < '9999-12-30'";
    const std::string liteSet = set[0] == 'D'
                                    ? "D = D + 1 WHERE D < " + std::to_string(DayNumber(9999, 12, 30))
                                : n >= 0 ? "TS = TS + " + std::to_string(n) + " WHERE TS < " +
                                               std::to_string(DayNumber(9999, 12, 30) * kDayMs)
                                         : "TS = TS - " + std::to_string(-n) + " WHERE TS > " +
                                               std::to_string(DayNumber(1, 1, 2) * kDayMs);
    const Sql text = Sql{"UPDATE " + one + " SET " + set, "UPDATE " + one + " SET " + liteSet} +
                     Same(" AND ") + g.Condition(1);
    return RunChange(text, one, g.Used);
  }

  DateTimeLite lite_;
};

TEST_F(SqlDateTimeDifferential, StatementsOverTimestampsAndDatesAgreeWithSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_STAMP_DIFF_CASES", "VASKOR_SQL_STAMP_DIFF_SEED", 300);
  constexpr int kStatementsPerTables = 30;
  int failures = 0;
  for (int done = 0, set = 0; done < run.Cases && failures < 5; ++set) {
    const uint32_t seed = run.FirstSeed + static_cast<uint32_t>(set);
    Generator g(seed);
    std::vector<std::string> tables;
    const bool large = g.Chance(10);
    for (int n = 1, count = g.Pick(1, 3); n <= count; ++n) {
      const std::string name = "d" + std::to_string(n);
      MakeTable(g, name, large && n == 1 ? g.Pick(150, 400) : g.Pick(0, 16));
      tables.push_back(name);
    }
    for (int n = 0; n < kStatementsPerTables && done < run.Cases; ++n, ++done) {
      std::string report;
      try {
        report = RunOne(g, tables, large);
      } catch (const std::exception& error) {
        report = error.what();
      }
      if (!report.empty()) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", statement " << n + 1 << ": " << report;
        break;
      }
    }
    for (const std::string& name : tables) {
      RunMaking("DROP TABLE " + name);
      RunMaking("DROP TABLE " + name + "x");
      lite_.Exec("DROP TABLE " + name);
    }
  }
}

#else

TEST(SqlDateTimeDifferential, StatementsOverTimestampsAndDatesAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

#endif

}  // namespace
}  // namespace vaskor::datetimetest
