// Random statements over edge values run on the engine and on SQLite: INTEGER, SMALLINT, LARGEINT,
// FLOAT and VARCHAR columns holding the ends of their ranges, zero, NULL, the empty and very long
// texts, once on a table without secondary indexes and once on a copy with indexes on one or several
// columns, ascending and descending. The dialect's arithmetic is given to SQLite as functions: integer
// sums, differences, products and negations wrap around in 32 bits (64 with a LARGEINT), '/' gives a
// float and a zero divisor NULL, MOD by zero is NULL, and CAST to an integer too narrow for the value
// gives NULL. The shapes:
// arithmetic in the select list, comparisons of mixed types against constants at and beyond a column's
// range (what an index range serves), ORDER BY positions, aliases and expressions under TOP, groups of
// several keys ordered by their aggregates, set operations with ORDER BY, UPDATE of the column the
// WHERE walks an index by, UPDATE and DELETE with IN sub-queries on the same table, and changes that a
// transaction rolls back. Invariant: every statement is generated in both dialects at once.
// VASKOR_SQL_EDGE_DIFF_CASES sets the number of statements (a few hundred by default, in seconds),
// VASKOR_SQL_EDGE_DIFF_SEED the first seed, VASKOR_SQL_DIFF_TRACE prints each statement before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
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

namespace vaskor::edgetest {
namespace {

#if VASKOR_HAVE_SQLITE

// ---- Values

// A result value. Value is a long double, so a LARGEINT reads exactly; Exact marks an engine integer
// column, which must agree to the last unit.
struct Cell {
  bool Null = true;
  bool Number = false;
  bool Exact = false;
  long double Value = 0;
  std::string Text;

  std::string Key() const {
    if (Null) return "NULL";
    if (!Number) return "'" + Text;
    // Whole numbers exactly, as two LARGEINTs may differ in the last unit only.
    char buffer[64];
    if (std::floor(Value) == Value && std::fabs(Value) < 1e19L) {
      std::snprintf(buffer, sizeof buffer, "%.0Lf", Value + 0.0L);  // -0 as 0
    } else {
      std::snprintf(buffer, sizeof buffer, "%.6Le", std::fabs(Value) < 5e-7L ? 0.0L : Value);
    }
    return buffer;
  }
};
using Row = std::vector<Cell>;

bool SameCell(const Cell& a, const Cell& b) {
  if (a.Null || b.Null) return a.Null == b.Null;
  if (a.Number != b.Number) return false;
  if (!a.Number) return a.Text == b.Text;
  if (a.Value == b.Value) return true;  // infinities too
  if ((a.Exact || b.Exact) && std::floor(a.Value) == a.Value && std::floor(b.Value) == b.Value) {
    return a.Value == b.Value;
  }
  const long double scale = std::max({1.0L, std::fabs(a.Value), std::fabs(b.Value)});
  return std::fabs(a.Value - b.Value) <= 1e-9L * scale;
}

// ---- The dialect for SQLite

enum Op { kEq, kNe, kLt, kGt, kLe, kGe };
const char* const kOpText[] = {"=", "<>", "<", ">", "<=", ">="};

// ecmp(op, string, a, b): the dialect's comparison: = and <> take NULL for a value, the other
// comparisons of a NULL number are false (>= and <= of two NULLs true), an ordering comparison of
// strings reads a NULL as the empty text; integers compare exactly, a float makes it floating point.
bool EdgeCompare(int op, bool string, sqlite3_value* a, sqlite3_value* b) {
  const bool aNull = sqlite3_value_type(a) == SQLITE_NULL;
  const bool bNull = sqlite3_value_type(b) == SQLITE_NULL;
  if ((op == kEq || op == kNe || !string) && (aNull || bNull)) {
    const bool both = aNull && bNull;
    return op == kNe ? !both : (op == kEq || op == kLe || op == kGe) && both;
  }
  int order = 0;
  if (string) {
    const char* x = aNull ? "" : reinterpret_cast<const char*>(sqlite3_value_text(a));
    const char* y = bNull ? "" : reinterpret_cast<const char*>(sqlite3_value_text(b));
    const int c = std::strcmp(x, y);
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else if (sqlite3_value_type(a) == SQLITE_INTEGER && sqlite3_value_type(b) == SQLITE_INTEGER) {
    const int64_t x = sqlite3_value_int64(a), y = sqlite3_value_int64(b);
    order = x < y ? -1 : x > y ? 1 : 0;
  } else {
    const long double x = sqlite3_value_type(a) == SQLITE_INTEGER
                              ? static_cast<long double>(sqlite3_value_int64(a))
                              : static_cast<long double>(sqlite3_value_double(a));
    const long double y = sqlite3_value_type(b) == SQLITE_INTEGER
                              ? static_cast<long double>(sqlite3_value_int64(b))
                              : static_cast<long double>(sqlite3_value_double(b));
    order = x < y ? -1 : x > y ? 1 : 0;
  }
  switch (op) {
    case kEq:
      return order == 0;
    case kNe:
      return order != 0;
    case kLt:
      return order < 0;
    case kGt:
      return order > 0;
    case kLe:
      return order <= 0;
    default:
      return order >= 0;
  }
}

void EdgeCompareFunction(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_result_int(
      context,
      EdgeCompare(sqlite3_value_int(values[0]), sqlite3_value_int(values[1]) != 0, values[2], values[3]) ? 1
                                                                                                         : 0);
}

// ein(string, x, item...): x equal by = to one of the items.
void EdgeInFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  const bool string = sqlite3_value_int(values[0]) != 0;
  for (int n = 2; n < count; ++n) {
    if (EdgeCompare(kEq, string, values[1], values[n])) {
      sqlite3_result_int(context, 1);
      return;
    }
  }
  sqlite3_result_int(context, 0);
}

bool AnyNull(int count, sqlite3_value** values) {
  for (int n = 0; n < count; ++n) {
    if (sqlite3_value_type(values[n]) == SQLITE_NULL) return true;
  }
  return false;
}

// iop(bits, op, a, b): + - * of integers wrapped to 16, 32 or 64 bits; op 0 +, 1 -, 2 *, 3 negate (a
// only).
void IntegerOperation(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  const int bits = sqlite3_value_int(values[0]);
  const int op = sqlite3_value_int(values[1]);
  const uint64_t a = static_cast<uint64_t>(sqlite3_value_int64(values[2]));
  const uint64_t b = count > 3 ? static_cast<uint64_t>(sqlite3_value_int64(values[3])) : 0;
  const uint64_t r = op == 0 ? a + b : op == 1 ? a - b : op == 2 ? a * b : 0 - a;
  sqlite3_result_int64(context,
                       bits == 16   ? static_cast<int64_t>(static_cast<int16_t>(static_cast<uint16_t>(r)))
                       : bits == 32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(r)))
                                    : static_cast<int64_t>(r));
}

// imod(a, b): the remainder with the dividend's sign; NULL for a zero divisor.
void IntegerModulo(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  const int64_t a = sqlite3_value_int64(values[0]), b = sqlite3_value_int64(values[1]);
  if (b == 0) return sqlite3_result_null(context);
  sqlite3_result_int64(context, b == -1 ? 0 : a % b);
}

long double Extended(sqlite3_value* value) {
  return sqlite3_value_type(value) == SQLITE_INTEGER ? static_cast<long double>(sqlite3_value_int64(value))
                                                     : static_cast<long double>(sqlite3_value_double(value));
}

// fop(op, a, b): + - * with a float operand, in extended precision (a LARGEINT takes part exactly), the
// result a double; op 0 +, 1 -, 2 *.
void FloatOperation(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  const int op = sqlite3_value_int(values[0]);
  const long double a = Extended(values[1]), b = Extended(values[2]);
  sqlite3_result_double(context, static_cast<double>(op == 0 ? a + b : op == 1 ? a - b : a * b));
}

// fdiv(a, b): a float quotient; NULL for a zero divisor.
void FloatDivide(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  const long double a = Extended(values[0]), b = Extended(values[1]);
  if (b == 0) return sqlite3_result_null(context);
  sqlite3_result_double(context, static_cast<double>(a / b));
}

// icast(bits, x): x truncated toward zero into a 16-, 32- or 64-bit integer; NULL when it does not fit
// (a CAST refuses the value rather than keep its low bits).
void CastInteger(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  const int bits = sqlite3_value_int(values[0]);
  const long double low = bits == 16 ? -32768.0L : bits == 32 ? -2147483648.0L : -9223372036854775808.0L;
  const long double high = bits == 16 ? 32767.0L : bits == 32 ? 2147483647.0L : 9223372036854775807.0L;
  const long double x = sqlite3_value_type(values[1]) == SQLITE_INTEGER
                            ? static_cast<long double>(sqlite3_value_int64(values[1]))
                            : std::trunc(static_cast<long double>(sqlite3_value_double(values[1])));
  if (x < low || x > high) return sqlite3_result_null(context);
  sqlite3_result_int64(context, static_cast<int64_t>(x));
}

// ---- Days and times, computed here

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The engine's day number: 1 is 1 January of the year 1.
int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
  return DaysFromCivil(y, m, d) - DaysFromCivil(1, 1, 1) + 1;
}

// 1 Monday ... 7 Sunday.
int64_t DayOfWeek(int64_t y, int64_t m, int64_t d) {
  return ((DaysFromCivil(y, m, d) + 3) % 7 + 7) % 7 + 1;
}

// Weeks of Monday to Sunday; week 1 holds 4 January.
int64_t IsoWeek(int64_t y, int64_t m, int64_t d) {
  const auto weeksIn = [](int64_t year) {
    const int64_t first = DayOfWeek(year, 1, 1);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return first == 4 || (leap && first == 3) ? 53 : 52;
  };
  const int64_t doy = DayNumber(y, m, d) - DayNumber(y, 1, 1) + 1;
  const int64_t week = (doy - DayOfWeek(y, m, d) + 10) / 7;
  if (week < 1) return weeksIn(y - 1);
  if (week > weeksIn(y)) return 1;
  return week;
}

// dpart(part, 'yyyy-mm-dd'): 0 the day number, 1 YEAR, 2 MONTH, 3 DAY, 4 DAYOFWEEK, 5 DAYOFYEAR, 6 WEEK.
void DatePart(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  int y = 0, m = 0, d = 0;
  if (std::sscanf(reinterpret_cast<const char*>(sqlite3_value_text(values[1])), "%d-%d-%d", &y, &m, &d) !=
      3) {
    return sqlite3_result_error(context, "not a date", -1);
  }
  const int64_t parts[] = {
      DayNumber(y, m, d), y, m, d, DayOfWeek(y, m, d), DayNumber(y, m, d) - DayNumber(y, 1, 1) + 1,
      IsoWeek(y, m, d)};
  sqlite3_result_int64(context, parts[sqlite3_value_int(values[0])]);
}

// tpart(part, 'hh:mm:ss.zzz'): 0 the milliseconds of the day, 1 HOUR, 2 MINUTE, 3 SECOND, 4 MSECOND.
void TimePart(sqlite3_context* context, int count, sqlite3_value** values) {
  if (AnyNull(count, values)) return sqlite3_result_null(context);
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(reinterpret_cast<const char*>(sqlite3_value_text(values[1])), "%d:%d:%d.%d", &h, &m, &sec,
                  &ms) != 4) {
    return sqlite3_result_error(context, "not a time", -1);
  }
  const int64_t parts[] = {((h * 60 + m) * 60 + sec) * 1000 + ms, h, m, sec, ms};
  sqlite3_result_int64(context, parts[sqlite3_value_int(values[0])]);
}

void AddEdgeFunctions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function(db, "ecmp", 4, flags, nullptr, &EdgeCompareFunction, nullptr, nullptr);
  sqlite3_create_function(db, "ein", -1, flags, nullptr, &EdgeInFunction, nullptr, nullptr);
  sqlite3_create_function(db, "iop", -1, flags, nullptr, &IntegerOperation, nullptr, nullptr);
  sqlite3_create_function(db, "imod", 2, flags, nullptr, &IntegerModulo, nullptr, nullptr);
  sqlite3_create_function(db, "fdiv", 2, flags, nullptr, &FloatDivide, nullptr, nullptr);
  sqlite3_create_function(db, "fop", 3, flags, nullptr, &FloatOperation, nullptr, nullptr);
  sqlite3_create_function(db, "dpart", 2, flags, nullptr, &DatePart, nullptr, nullptr);
  sqlite3_create_function(db, "tpart", 2, flags, nullptr, &TimePart, nullptr, nullptr);
  sqlite3_create_function(db, "icast", 2, flags, nullptr, &CastInteger, nullptr, nullptr);
}

// Integers read exactly; an empty text is NULL, as the engine keeps it.
class EdgeLite : public test::LiteDatabase<Cell> {
 public:
  EdgeLite() : LiteDatabase(&AddEdgeFunctions, {.IntegersExact = true, .EmptyTextIsNull = true}) {}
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

// Every table has ID (unique, never NULL), I and J (INTEGER), H (SMALLINT), L (LARGEINT), F (FLOAT)
// and V (VARCHAR(300)); all but ID hold NULLs.
enum Kind { kSmall, kInt, kLarge, kFloat, kText };

struct Value {
  Sql Text;
  Kind Type;
};

const char* const kIntegers[] = {"0",           "1",           "-1",         "2",     "-7",
                                 "7",           "100",         "46341",      "65536", "2147483647",
                                 "-2147483647", "-2147483648", "2147483646", "32767", "-32768"};
const char* const kSmalls[] = {"0", "1", "-1", "300", "-300", "32767", "-32768", "32766", "255"};
const char* const kLarges[] = {"0",
                               "1",
                               "-1",
                               "2147483648",
                               "-2147483649",
                               "4294967296",
                               "9223372036854775807",
                               "-9223372036854775807",
                               "9223372036854775806",
                               "3037000500",
                               "2147483647"};
const char* const kFloats[] = {"0.0",    "1.5",     "-2.5",         "0.25",          "1e300",
                               "-1e300", "1e-300",  "2147483647.5", "-2147483648.5", "3e9",
                               "-3e9",   "32767.9", "-32768.9",     "7.0",           "9.5e18"};

// Days at the ends of the calendar, around leap days and where ISO weeks turn; times at the ends of
// the day. Written in full, as both sides read them.
const char* const kDates[] = {"0001-01-01", "0001-01-02", "9999-12-01", "2000-02-29", "1900-02-28",
                              "1900-03-01", "1899-12-30", "1899-12-31", "1970-01-01", "2024-12-30",
                              "2010-01-01", "2020-12-31", "2021-01-03", "2024-02-29", "2024-03-01"};
const char* const kTimes[] = {"00:00:00.000", "00:00:00.001", "23:59:59.999", "12:00:00.000",
                              "11:59:59.999", "13:45:30.500", "00:59:00.000", "09:05:07.030"};

// Texts that share long prefixes, the empty text (NULL in the engine) and texts of one letter.
std::string LongText(char last, size_t length) {
  return std::string(length - 1, 'k') + last;
}

class EdgeGenerator {
 public:
  explicit EdgeGenerator(uint32_t seed) : random_(seed) {}
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }
  template <size_t N>
  std::string From(const char* const (&list)[N]) {
    return list[Pick(0, static_cast<int>(N) - 1)];
  }

  std::string Text() {
    switch (Pick(0, 5)) {
      case 0:
        return "";
      case 1:
        return std::string(1, "abkz"[Pick(0, 3)]);
      case 2:
        return LongText("abkz"[Pick(0, 3)], static_cast<size_t>(Pick(2, 12)));
      case 3:
        return LongText("abkz"[Pick(0, 3)], static_cast<size_t>(Pick(250, 300)));
      case 4:
        return "k" + std::to_string(Pick(0, 99));
      default:
        return std::string(static_cast<size_t>(Pick(1, 300)), 'k');
    }
  }
  std::string TextLiteral() { return "'" + Text() + "'"; }

  // A constant of a kind, at or beyond the ends of the columns' ranges now and then.
  std::string Constant(Kind kind) {
    switch (kind) {
      case kSmall:
        return From(kSmalls);
      case kInt:
        return Chance(70) ? std::to_string(Pick(-3, 9)) : From(kIntegers);
      case kLarge:
        return From(kLarges);
      case kFloat:
        return From(kFloats);
      default:
        return TextLiteral();
    }
  }
  // A constant to compare with a column of `kind`: of any numeric kind, so that its value may lie
  // outside the column's range or between two of its values.
  std::string Bound(Kind kind) {
    if (kind == kText) return TextLiteral();
    switch (Pick(0, 5)) {
      case 0:
        return From(kSmalls);
      case 1:
      case 2:
        return From(kIntegers);
      case 3:
        return From(kLarges);
      case 4:
        return From(kFloats);
      default:
        return std::to_string(Pick(-3, 9)) + (Chance(50) ? ".5" : "");
    }
  }

  Value Column() {
    switch (Pick(0, 6)) {
      case 0:
        return {Same("ID"), kInt};
      case 1:
      case 2:
        return {Same(Chance(50) ? "I" : "J"), kInt};
      case 3:
        return {Same("H"), kSmall};
      case 4:
        return {Same("L"), kLarge};
      default:
        return {Same("F"), kFloat};
    }
  }

  static bool Integral(Kind kind) { return kind == kSmall || kind == kInt || kind == kLarge; }
  static Kind Wider(Kind a, Kind b) {
    if (a == kFloat || b == kFloat) return kFloat;
    if (a == kLarge || b == kLarge) return kLarge;
    return kInt;
  }

  // The type of a numeric literal: a float with a point or an exponent, else an INTEGER when its
  // digits fit 32 bits and a LARGEINT when not; a minus sign is an operator and keeps that type, so
  // -2147483648 is a LARGEINT.
  static Kind LiteralKind(const std::string& text) {
    if (text.find_first_of(".e") != std::string::npos) return kFloat;
    const std::string digits = text[0] == '-' ? text.substr(1) : text;
    return std::stoull(digits) <= 2147483647ULL ? kInt : kLarge;
  }

  Value Term() {
    if (Chance(25)) {
      const std::string constant = Constant(static_cast<Kind>(Pick(0, 3)));
      return {Same(constant), LiteralKind(constant)};
    }
    return Column();
  }

  // A number over the columns: wrapped integer arithmetic, float quotients, MOD, negation, ABS and
  // CAST between the numeric types.
  Value Number(int depth) {
    if (depth <= 0 || Chance(30)) return Term();
    switch (Pick(0, 7)) {
      case 0:
      case 1:
      case 2: {
        const Value a = Number(depth - 1), b = Number(depth - 1);
        const int op = Pick(0, 2);
        const char* text = op == 0 ? " + " : op == 1 ? " - " : " * ";
        const Kind kind = Wider(a.Type, b.Type);
        const Sql engine = Same("(") + a.Text + Same(text) + b.Text + Same(")");
        if (kind == kFloat) {
          // A product of floats may leave the range of a double, where the dialects part.
          if (op == 2 && a.Type == kFloat && b.Type == kFloat) return a;
          return {
              Sql{engine.Engine, "fop(" + std::to_string(op) + ", " + a.Text.Lite + ", " + b.Text.Lite + ")"},
              kFloat};
        }
        return {Sql{engine.Engine, "iop(" + std::string(kind == kLarge ? "64" : "32") + ", " +
                                       std::to_string(op) + ", " + a.Text.Lite + ", " + b.Text.Lite + ")"},
                kind};
      }
      case 3: {
        const Value a = Number(depth - 1), b = Number(depth - 1);
        return {Sql{"(" + a.Text.Engine + " / " + b.Text.Engine + ")",
                    "fdiv(" + a.Text.Lite + ", " + b.Text.Lite + ")"},
                kFloat};
      }
      case 4: {
        Value a = Number(depth - 1), b = Number(depth - 1);
        if (!Integral(a.Type)) a = Column();
        if (!Integral(b.Type)) {
          const std::string constant = Constant(kInt);
          b = {Same(constant), LiteralKind(constant)};
        }
        if (!Integral(a.Type)) a = {Same("J"), kInt};
        return {Sql{"(" + a.Text.Engine + " MOD " + b.Text.Engine + ")",
                    "imod(" + a.Text.Lite + ", " + b.Text.Lite + ")"},
                Wider(a.Type, b.Type)};
      }
      case 5: {
        const Value a = Number(depth - 1);
        if (a.Type == kFloat) return {Same("-(") + a.Text + Same(")"), kFloat};
        // A SMALLINT stays one when negated, so -(-32768) is -32768.
        const char* bits = a.Type == kLarge ? "64" : a.Type == kSmall ? "16" : "32";
        return {Sql{"-(" + a.Text.Engine + ")", "iop(" + std::string(bits) + ", 3, " + a.Text.Lite + ")"},
                a.Type};
      }
      case 6: {
        // The absolute value of the smallest integer does not exist; it stays out.
        const Value a = Number(depth - 1);
        if (a.Type != kFloat) return a;
        return {Same("ABS(") + a.Text + Same(")"), kFloat};
      }
      default: {
        const Value a = Number(depth - 1);
        switch (Pick(0, 3)) {
          case 0:
            return {Sql{"CAST(" + a.Text.Engine + " AS INTEGER)", "icast(32, " + a.Text.Lite + ")"}, kInt};
          case 1:
            return {Sql{"CAST(" + a.Text.Engine + " AS SMALLINT)", "icast(16, " + a.Text.Lite + ")"}, kSmall};
          case 2:
            return {Sql{"CAST(" + a.Text.Engine + " AS LARGEINT)", "icast(64, " + a.Text.Lite + ")"}, kLarge};
          default:
            return {Sql{"CAST(" + a.Text.Engine + " AS FLOAT)", "CAST(" + a.Text.Lite + " AS REAL)"}, kFloat};
        }
      }
    }
  }

  static Sql Compare(int op, const Value& a, const Value& b) {
    const bool string = a.Type == kText;
    return Sql{a.Text.Engine + " " + kOpText[op] + " " + b.Text.Engine,
               "ecmp(" + std::to_string(op) + ", " + (string ? "1" : "0") + ", " + a.Text.Lite + ", " +
                   b.Text.Lite + ")"};
  }

  Value TextColumn() { return {Same("V"), kText}; }

  // A condition that an index range may serve: a column against constants of every kind.
  Sql RangeCondition() {
    const Value column = Chance(15) ? TextColumn() : Column();
    const Kind kind = column.Type;
    if (kind == kText && Chance(40)) {
      // LIKE of long shared prefixes, which a range over an index on V may serve; never "%" alone.
      std::string pattern;
      switch (Pick(0, 3)) {
        case 0:
          pattern = std::string(static_cast<size_t>(Pick(1, 299)), 'k') + "%";
          break;
        case 1:
          pattern =
              std::string(static_cast<size_t>(Pick(1, 12)), 'k') + "%" + std::string(1, "abz"[Pick(0, 2)]);
          break;
        case 2:
          pattern = std::string(static_cast<size_t>(Pick(0, 3)), 'k') + "_" + (Chance(50) ? "%" : "");
          break;
        default:
          pattern = Text();
          if (pattern.empty()) pattern = "k";
      }
      const bool negated = Chance(25);
      return Sql{"V" + std::string(negated ? " NOT" : "") + " LIKE '" + pattern + "'",
                 std::string(negated ? "NOT " : "") + "COALESCE(V LIKE '" + pattern + "', 0)"};
    }
    switch (Pick(0, 5)) {
      case 0:
      case 1: {
        const Value bound{Same(Bound(kind)), kind};
        return Chance(85) ? Compare(Pick(0, 5), column, bound) : Compare(Pick(0, 5), bound, column);
      }
      case 2: {
        std::string low = Bound(kind), high = Bound(kind);
        const bool negated = Chance(20);
        const Sql between{column.Text.Engine + (negated ? " NOT" : "") + " BETWEEN " + low + " AND " + high,
                          "(ecmp(5, " + std::string(kind == kText ? "1" : "0") + ", " + column.Text.Lite +
                              ", " + low + ") AND ecmp(4, " + (kind == kText ? "1" : "0") + ", " +
                              column.Text.Lite + ", " + high + "))"};
        return negated ? Sql{between.Engine, "NOT " + between.Lite} : between;
      }
      case 3: {
        std::string list = Bound(kind);
        for (int n = Pick(0, 3); n > 0; --n) list += ", " + (Chance(10) ? std::string("NULL") : Bound(kind));
        const bool negated = Chance(20);
        return Sql{column.Text.Engine + (negated ? " NOT IN (" : " IN (") + list + ")",
                   std::string(negated ? "NOT " : "") + "ein(" + (kind == kText ? "1" : "0") + ", " +
                       column.Text.Lite + ", " + list + ")"};
      }
      case 4:
        return Same(column.Text.Engine + (Chance(50) ? " IS NULL" : " IS NOT NULL"));
      default: {
        // A prefix of a compound key: equal on the first column, a range on the second.
        const Value first{Same(Chance(50) ? "I" : "J"), kInt};
        const Value second{Same(first.Text.Engine == "I" ? "J" : "I"), kInt};
        return Compare(kEq, first, {Same(Bound(kInt)), kInt}) + Same(" AND ") +
               Compare(Pick(0, 5), second, {Same(Bound(kInt)), kInt});
      }
    }
  }

  Sql Condition(int depth) {
    if (depth > 0 && Chance(35)) {
      switch (Pick(0, 2)) {
        case 0:
          return Same("(") + Condition(depth - 1) + Same(" AND ") + Condition(depth - 1) + Same(")");
        case 1:
          return Same("(") + Condition(depth - 1) + Same(" OR ") + Condition(depth - 1) + Same(")");
        default:
          return Same("NOT (") + Condition(depth - 1) + Same(")");
      }
    }
    if (Chance(70)) return RangeCondition();
    // An expression against a constant or another expression: mixed types on both sides.
    const Value a = Number(1);
    const Value b = Chance(50) ? Number(1) : Value{Same(Bound(kInt)), kInt};
    return Compare(Pick(0, 5), a, b);
  }

 private:
  std::mt19937 random_;
};

// The SQLite text of a statement: the empty literal '' is the engine's NULL string. (No generated
// text holds a quote inside a literal.)
std::string LiteText(std::string text) {
  for (size_t at = text.find("''"); at != std::string::npos; at = text.find("''", at + 4)) {
    text.replace(at, 2, "NULL");
  }
  return text;
}

// ---- The test

class SqlEdgeDifferential : public test::SqlTableTest {
 protected:
  static bool Tracing() { return std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr; }

  void RunMaking(const std::string& text) {
    if (Tracing()) std::fprintf(stderr, "%s\n", text.c_str());
    int32_t affected = 0;
    RunEngine(text, affected);
  }

  // Table `name` in SQLite and the engine, and its copy `name`x with indexes in the engine.
  void MakeTable(EdgeGenerator& g, const std::string& name, int rows) {
    const std::string columns =
        " (ID INTEGER, I INTEGER, J INTEGER, H SMALLINT, L LARGEINT, F FLOAT, V VARCHAR(300), D DATE, T "
        "TIME, "
        "PRIMARY KEY (ID))";
    RunMaking("CREATE TABLE " + name + columns);
    RunMaking("CREATE TABLE " + name + "x" + columns);
    lite_.Exec(
        "CREATE TABLE " + name +
        " (ID INTEGER PRIMARY KEY, I INTEGER, J INTEGER, H INTEGER, L INTEGER, F REAL, V TEXT, D TEXT, "
        "T TEXT)");
    static const char* const indexes[] = {"(I)",      "(J DESC)",    "(I, J)", "(J, I DESC)", "(H)",
                                          "(L)",      "(F)",         "(V)",    "(V DESC)",    "(I DESC, J)",
                                          "(L DESC)", "(H DESC, I)", "(D)",    "(D DESC, T)", "(T)"};
    int made = 0;
    for (const char* columnsOfIndex : indexes) {
      if (g.Chance(40)) {
        RunMaking("CREATE INDEX " + name + "i" + std::to_string(made++) + " ON " + name + "x " +
                  columnsOfIndex);
      }
    }
    const int nulls = g.Pick(5, 30);
    for (int id = 1; id <= rows; ++id) {
      const auto maybe = [&](const std::string& literal) {
        return g.Chance(nulls) ? std::string("NULL") : literal;
      };
      // Small values often, so that rows tie and groups form.
      const auto integer = [&] { return g.Chance(50) ? std::to_string(g.Pick(-2, 4)) : g.From(kIntegers); };
      const std::string values = std::to_string(id) + ", " + maybe(integer()) + ", " + maybe(integer()) +
                                 ", " + maybe(g.From(kSmalls)) + ", " + maybe(g.From(kLarges)) + ", " +
                                 maybe(g.From(kFloats)) + ", " + maybe(g.TextLiteral()) + ", " +
                                 maybe("'" + g.From(kDates) + "'") + ", " + maybe("'" + g.From(kTimes) + "'");
      RunMaking("INSERT INTO " + name + " VALUES (" + values + ")");
      RunMaking("INSERT INTO " + name + "x VALUES (" + values + ")");
      lite_.Exec(LiteText("INSERT INTO " + name + " VALUES (" + values + ")"));
    }
  }

  std::vector<Row> RunEngine(const std::string& text, int32_t& affected) {
    return RunAndRemove(text, affected, [](TDataCursor* result) {
      return result != nullptr ? test::ResultValues<Cell>(*result, &EngineCell) : std::vector<Row>{};
    });
  }

  // One column of an engine row as a cell, every number exactly; an empty string is NULL.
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
    switch (field.DataType) {
      case fdBoolean:
        cell.Value = text == "TRUE" ? 1 : 0;
        break;
      case fdFloat: {
        bool isNull = false;
        double number = 0;
        result.GetField(n, record, isNull, &number);
        cell.Value = number;
        // SQLite holds no NaN (zero times an infinity): it gives NULL.
        cell.Null = std::isnan(number);
        break;
      }
      default:
        cell.Exact = true;
        cell.Value = static_cast<long double>(std::stoll(text));
    }
    return cell;
  }

  static std::string Compare(std::vector<Row> engine, std::vector<Row> lite, bool ordered) {
    if (!ordered) {
      test::SortRowsByKey(engine);
      test::SortRowsByKey(lite);
    }
    std::string difference = test::RowsDifference(
        engine, lite, 14, [](size_t, const Cell& a, const Cell& b) { return SameCell(a, b); });
    // The first rows that differ, past those shown.
    for (size_t r = 0; !difference.empty() && r < std::min(engine.size(), lite.size()); ++r) {
      bool same = engine[r].size() == lite[r].size();
      for (size_t n = 0; same && n < engine[r].size(); ++n) same = SameCell(engine[r][n], lite[r][n]);
      if (same) continue;
      difference += "\n  differing rows:\n    ";
      for (const Cell& cell : engine[r]) difference += cell.Key() + " | ";
      difference += "\n    ";
      for (const Cell& cell : lite[r]) difference += cell.Key() + " | ";
      break;
    }
    return difference;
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

  // Runs one query on both engine tables and SQLite; an empty text when all agree.
  std::string RunQuery(const Sql& text, const std::vector<std::string>& tables, bool ordered) {
    const std::vector<Row> lite = lite_.Query(LiteText(text.Lite));
    for (const std::string& engineText : {text.Engine + " ", OnCopies(text.Engine + " ", tables)}) {
      if (Tracing()) std::fprintf(stderr, "%s\n", engineText.c_str());
      std::vector<Row> engine;
      try {
        int32_t affected = 0;
        engine = RunEngine(engineText, affected);
      } catch (const std::exception& error) {
        return "engine failed: " + std::string(error.what()) + "\n  " + engineText;
      }
      const std::string difference = Compare(engine, lite, ordered);
      if (!difference.empty()) return difference + "\n  engine: " + engineText + "\n  sqlite: " + text.Lite;
    }
    return {};
  }

  std::vector<Row> EngineTable(const std::string& table) {
    int32_t ignored = 0;
    return RunEngine("SELECT ID, I, J, H, L, F, V FROM " + table, ignored);
  }

  // A change on both engine tables and SQLite, compared by rows affected and the table afterwards.
  // `rolledBack`: the engine runs it in a transaction that it rolls back, so the table must stay as
  // it was; SQLite is left alone.
  std::string RunChange(const Sql& text, const std::string& table, bool rolledBack) {
    int changes = -1;
    if (!rolledBack) {
      lite_.Exec(LiteText(text.Lite));
      changes = lite_.Changes();
    }
    const std::vector<Row> after = lite_.Query("SELECT ID, I, J, H, L, F, V FROM " + table);
    for (const std::string& engineText : {text.Engine + " ", OnCopies(text.Engine + " ", {table})}) {
      if (Tracing()) std::fprintf(stderr, "%s\n", engineText.c_str());
      const std::string target = engineText == text.Engine + " " ? table : table + "x";
      int32_t affected = 0;
      std::vector<Row> engine;
      try {
        if (rolledBack) RunMaking("START TRANSACTION");
        RunEngine(engineText, affected);
        if (rolledBack) {
          // The change is seen inside the transaction before it is undone.
          (void)EngineTable(target);
          RunMaking("ROLLBACK");
        }
        engine = EngineTable(target);
      } catch (const std::exception& error) {
        return "engine failed: " + std::string(error.what()) + "\n  " + engineText;
      }
      if (!rolledBack && affected != changes) {
        return "rows affected " + std::to_string(affected) + " and " + std::to_string(changes) +
               "\n  engine: " + engineText + "\n  sqlite: " + text.Lite;
      }
      const std::string difference = Compare(engine, after, false);
      if (!difference.empty()) {
        return std::string(rolledBack ? "the table after ROLLBACK: " : "the table afterwards: ") +
               difference + "\n  engine: " + engineText + "\n  sqlite: " + text.Lite;
      }
    }
    return {};
  }

  // An integer aggregate of the select list, with its own text for SQLite.
  static Sql Aggregate(EdgeGenerator& g) {
    switch (g.Pick(0, 7)) {
      case 6:
      case 7: {
        // Of an expression: SUM and AVG of wrapped 32-bit values (a float sum's rounding hangs on the
        // order of the rows, a LARGEINT sum may leave SQLite's range), MIN, MAX and COUNT of any.
        Value v = g.Number(1);
        const int kind = g.Pick(0, 4);
        if (kind <= 1 && (v.Type == kInt || v.Type == kSmall)) {
          return kind == 0 ? Same("SUM(") + v.Text + Same(")")
                           : Sql{"AVG(" + v.Text.Engine + ")",
                                 "(SUM(" + v.Text.Lite + ") / COUNT(" + v.Text.Lite + "))"};
        }
        static const char* const names[] = {"MIN(", "MAX(", "COUNT("};
        return Same(names[g.Pick(0, 2)]) + v.Text + Same(")");
      }
      case 0:
        return Same("COUNT(*)");
      case 1:
        return Same(std::string("COUNT(") + (g.Chance(50) ? "H" : "V") + ")");
      case 2:
        // SUM of an INTEGER column is a LARGEINT; SUM of LARGEINT values would leave SQLite's range.
        return Same(std::string("SUM(") + "IJH"[g.Pick(0, 2)] + ")");
      case 3:
        return Same(std::string(g.Chance(50) ? "MIN(" : "MAX(") + "LJIHF"[g.Pick(0, 4)] + ")");
      case 4:
        return Same(std::string(g.Chance(50) ? "MIN(" : "MAX(") + "V)");
      default: {
        // AVG of integers truncates.
        const std::string c(1, "IJH"[g.Pick(0, 2)]);
        return Sql{"AVG(" + c + ")", "(SUM(" + c + ") / COUNT(" + c + "))"};
      }
    }
  }

  // `large`: the first table holds hundreds of rows; it is then joined by equality only.
  std::string RunOne(EdgeGenerator& g, const std::vector<std::string>& tables, int serial, bool large) {
    const std::string one = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
    const int shape = g.Pick(0, 19);
    if (shape <= 2) {
      // Arithmetic of edge values in the select list.
      const Value a = g.Number(2), b = g.Number(2);
      Sql text = Same("SELECT ID, ") + a.Text + Same(", ") + b.Text + Same(" FROM " + one);
      if (g.Chance(60)) text = text + Same(" WHERE ") + g.Condition(1);
      return RunQuery(text, {one}, false);
    }
    if (shape <= 4) {
      // Index ranges with constants of every kind, maybe in an order an index serves.
      Sql text = Same("SELECT ID, I, J, H, L, F, V FROM " + one + " WHERE ") + g.Condition(2);
      if (g.Chance(40)) {
        static const char* const orders[] = {
            "2, 1", "2 DESC, 3 DESC, 1", "3 DESC, 2, 1", "5, 1 DESC", "6 DESC, 1",
            "7, 1", "4 DESC, 2 DESC, 1"};
        text = text + Same(std::string(" ORDER BY ") + g.From(orders));
        if (g.Chance(50)) {
          const std::string top = std::to_string(g.Pick(1, 5));
          text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
        }
        return RunQuery(text, {one}, true);
      }
      return RunQuery(text, {one}, false);
    }
    if (shape == 5) {
      // ORDER BY a select-list position, an alias or a column not selected; TOP takes the first rows
      // of keys that may tie, which the selected keys alone show.
      const Value a = g.Number(1);
      const std::string direction = g.Chance(50) ? " DESC" : "";
      Sql text;
      switch (g.Pick(0, 2)) {
        case 0:
          text = Same("SELECT ") + a.Text + Same(" AS x FROM " + one + " ORDER BY x" + direction);
          break;
        case 1:
          text = Same("SELECT ") + a.Text + Same(", J FROM " + one + " ORDER BY 1" + direction + ", 2");
          break;
        default:
          text = Same("SELECT I, H FROM " + one + " ORDER BY I" + direction + ", H DESC");
      }
      if (g.Chance(60)) {
        const std::string top = std::to_string(g.Pick(1, 6));
        text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
      }
      // A NULL comes first in an ascending order in both; SQLite's default agrees.
      return RunQuery(text, {one}, true);
    }
    if (shape == 6) {
      // Groups of one or several keys, ordered by an aggregate and then by every key.
      const bool two = g.Chance(60);
      const std::string keys = two ? (g.Chance(50) ? "I, H" : "V, J") : std::string(1, "IJHLV"[g.Pick(0, 4)]);
      const int keyCount = two ? 2 : 1;
      Sql list = Same("SELECT " + keys + ", COUNT(*), ") + Aggregate(g);
      Sql text = list + Same(" FROM " + one);
      if (g.Chance(50)) text = text + Same(" WHERE ") + g.Condition(1);
      text = text + Same(" GROUP BY " + keys);
      if (g.Chance(30)) text = text + Same(" HAVING COUNT(*) > " + std::to_string(g.Pick(0, 2)));
      if (g.Chance(60)) {
        const std::string by = std::to_string(keyCount + 1 + g.Pick(0, 1));
        std::string order = " ORDER BY " + by + (g.Chance(50) ? " DESC" : "");
        for (int n = 1; n <= keyCount; ++n) order += ", " + std::to_string(n);
        text = text + Same(order);
        if (g.Chance(40)) {
          const std::string top = std::to_string(g.Pick(1, 4));
          text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
        }
        return RunQuery(text, {one}, true);
      }
      return RunQuery(text, {one}, false);
    }
    if (shape == 7) {
      // Set operations, ordered as a whole and maybe cut by TOP.
      static const char* const operations[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
      std::vector<std::string> used;
      const bool two = g.Chance(50);
      // One type in every operand: a value that the first operand's column cannot hold fails the merge.
      const char* first = g.Chance(50) ? "I" : "ID";
      const auto operand = [&] {
        const std::string table = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
        if (std::find(used.begin(), used.end(), table) == used.end()) used.push_back(table);
        Sql text = Same(std::string("SELECT ") + (g.Chance(50) ? first : "J") + (two ? ", V" : "") +
                        " FROM " + table);
        if (g.Chance(70)) text = text + Same(" WHERE ") + g.Condition(1);
        return text;
      };
      Sql text = operand();
      for (int n = g.Pick(1, 3); n > 0; --n) text = text + Same(g.From(operations)) + operand();
      if (g.Chance(70)) {
        const std::string direction = g.Chance(50) ? " DESC" : "";
        text = text + Same(" ORDER BY 1" + direction + (two ? ", 2" + direction : std::string()));
        if (g.Chance(50)) {
          const std::string top = std::to_string(g.Pick(1, 4));
          text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
        }
        return RunQuery(text, used, true);
      }
      return RunQuery(text, used, false);
    }
    if (shape == 8) {
      // UPDATE of a column that the WHERE may walk an index by: every row once, whatever its new key.
      // A SMALLINT value beyond its range fails the UPDATE, so H only shrinks.
      static const char* const moves[][3] = {{"I", "I + 1", "iop(32, 0, I, 1)"},
                                             {"I", "I - 3", "iop(32, 1, I, 3)"},
                                             {"J", "J + 2", "iop(32, 0, J, 2)"},
                                             {"J", "0 - J", "iop(32, 1, 0, J)"},
                                             {"I", "I * 2", "iop(32, 2, I, 2)"},
                                             {"H", "H / 2", "icast(16, fdiv(H, 2))"},
                                             {"L", "L + 1", "iop(64, 0, L, 1)"},
                                             {"I", "J", "J"},
                                             {"V", "'k'", "'k'"}};
      if (g.Chance(15)) {
        // The primary key moves past every key there is, forward or back, by an offset of its own.
        const std::string offset = std::to_string(100000 * serial);
        const bool back = g.Chance(50);
        const Sql text =
            Same("UPDATE " + one + " SET ID = ID " + (back ? "- " : "+ ") + offset + " WHERE ") +
            EdgeGenerator::Compare(g.Pick(0, 5), {Same("ID"), kInt}, {Same(g.Bound(kInt)), kInt});
        return RunChange(text, one, false);
      }
      if (g.Chance(15))
        return RunChange(Same("DELETE FROM " + one + " WHERE ") + g.RangeCondition(), one, false);
      const auto& move = moves[g.Pick(0, static_cast<int>(std::size(moves)) - 1)];
      const std::string column = move[0];
      const Value walked = column == "V"   ? Value{Same("V"), kText}
                           : column == "H" ? Value{Same("H"), kSmall}
                           : column == "L" ? Value{Same("L"), kLarge}
                                           : Value{Same(column), kInt};
      Sql where = g.Chance(70) ? EdgeGenerator::Compare(g.Pick(0, 5), walked,
                                                        {Same(g.Bound(walked.Type)), walked.Type})
                               : g.RangeCondition();
      if (g.Chance(30)) where = where + Same(g.Chance(50) ? " AND " : " OR ") + g.Condition(0);
      const Sql text = Sql{"UPDATE " + one + " SET " + column + " = " + move[1],
                           "UPDATE " + one + " SET " + column + " = " + move[2]} +
                       Same(" WHERE ") + where;
      return RunChange(text, one, false);
    }
    if (shape == 9) {
      // UPDATE and DELETE whose IN sub-query reads the table they change: it sees the table as it
      // was before the change. The sub-query's column holds no NULL, where the dialects part.
      const std::string selected = g.Chance(50) ? "I" : "J";
      const std::string tested = g.Chance(50) ? "I" : "J";
      const Sql sub =
          Same("SELECT " + selected + " FROM " + one + " WHERE " + selected + " IS NOT NULL AND ") +
          g.Condition(1);
      const bool negated = g.Chance(30);
      const Sql where{
          tested + (negated ? " NOT IN (" : " IN (") + sub.Engine + ")",
          std::string(negated ? "NOT " : "") + "COALESCE(" + tested + " IN (" + sub.Lite + "), 0)"};
      if (g.Chance(50)) return RunChange(Same("DELETE FROM " + one + " WHERE ") + where, one, false);
      const std::string target = g.Chance(50) ? tested : (tested == "I" ? "J" : "I");
      return RunChange(Sql{"UPDATE " + one + " SET " + target + " = " + target + " + 1 WHERE ",
                           "UPDATE " + one + " SET " + target + " = iop(32, 0, " + target + ", 1) WHERE "} +
                           where,
                       one, false);
    }
    if (shape == 10) {
      // A change that a transaction rolls back.
      Sql text;
      switch (g.Pick(0, 3)) {
        case 0:
          text = Same("DELETE FROM " + one + " WHERE ") + g.Condition(1);
          break;
        case 1:
          text = Same("UPDATE " + one + " SET I = J, V = 'k' WHERE ") + g.Condition(1);
          break;
        case 2:
          text = Same("UPDATE " + one + " SET L = L + 1 WHERE ") + g.Condition(1);
          break;
        default:
          text = Same("INSERT INTO " + one + " SELECT ID + " + std::to_string(1000 * serial) +
                      ", J, I, H, L, F, V, D, T FROM " + one + " WHERE ID < 1000");
      }
      return RunChange(text, one, true);
    }
    static const char* const numeric[] = {"ID", "I", "J", "H", "L", "F"};
    if (shape == 12) {
      // Two tables joined on columns of mixed types, whose lookups convert one side's value into the
      // other's key: a value beyond the key column's range must find nothing.
      const std::string other = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
      const Value left{Same(std::string("a.") + g.From(numeric)), kInt};
      const Value right{Same(std::string("b.") + g.From(numeric)), kInt};
      Sql link = large || g.Chance(80) ? EdgeGenerator::Compare(kEq, left, right)
                                       : EdgeGenerator::Compare(g.Pick(0, 5), left, right);
      const Sql select = Same("SELECT a.ID, b.ID, " + left.Text.Engine + ", " + right.Text.Engine);
      Sql text;
      switch (g.Pick(0, 2)) {
        case 0:
          text = select + Same(" FROM " + one + " a, " + other + " b WHERE ") + link;
          break;
        case 1:
          text = select + Same(" FROM " + one + " a INNER JOIN " + other + " b ON ") + link;
          break;
        default:
          text = select + Same(" FROM " + one + " a LEFT OUTER JOIN " + other + " b ON ") + link;
      }
      if (g.Chance(40)) {
        const Value tested{Same(std::string("a.") + g.From(numeric)), kInt};
        text = text + Same(text.Engine.find(" WHERE ") != std::string::npos ? " AND " : " WHERE ") +
               EdgeGenerator::Compare(g.Pick(0, 5), tested, {Same(g.Bound(kInt)), kInt});
      }
      return RunQuery(text, {one, other}, false);
    }
    if (shape == 13) {
      // IN a sub-query whose column is of another type than the tested value.
      const std::string inner = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
      const std::string tested = g.From(numeric);
      const std::string selected = g.From(numeric);
      Sql condition = Same(selected + " IS NOT NULL");
      if (g.Chance(50)) condition = condition + Same(" AND ") + g.Condition(1);
      const bool negated = g.Chance(30);
      const Sql sub = Same("SELECT " + selected + " FROM " + inner + " WHERE ") + condition;
      const Sql text{"SELECT ID, " + tested + " FROM " + one + " WHERE " + tested +
                         (negated ? " NOT IN (" : " IN (") + sub.Engine + ")",
                     "SELECT ID, " + tested + " FROM " + one + " WHERE " + (negated ? "NOT " : "") +
                         "COALESCE(" + tested + " IN (" + sub.Lite + "), 0)"};
      return RunQuery(text, {one, inner}, false);
    }
    if (shape == 14) {
      // Groups of an expression named by its position, and DISTINCT expressions in order under TOP.
      const Value a = g.Number(1);
      Sql text;
      bool ordered = false;
      if (g.Chance(50)) {
        text = Same("SELECT ") + a.Text + Same(", COUNT(*), MIN(ID) FROM " + one);
        if (g.Chance(40)) text = text + Same(" WHERE ") + g.Condition(1);
        text = text + Same(" GROUP BY 1");
        if (g.Chance(50)) {
          text = text + Same(" ORDER BY 2 DESC, 3");
          ordered = true;
        }
      } else {
        text = Same("SELECT DISTINCT ") + a.Text + Same(" FROM " + one);
        if (g.Chance(40)) text = text + Same(" WHERE ") + g.Condition(1);
        if (g.Chance(60)) {
          text = text + Same(std::string(" ORDER BY 1") + (g.Chance(50) ? " DESC" : ""));
          ordered = true;
        }
      }
      if (ordered && g.Chance(50)) {
        const std::string top = std::to_string(g.Pick(1, 4));
        text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
      }
      return RunQuery(text, {one}, ordered);
    }
    if (shape == 15) {
      // ORDER BY the alias of a column (ORDER BY names the select list), ID last: one order only.
      const std::string key = g.From(numeric);
      const std::string direction = g.Chance(50) ? " DESC" : "";
      Sql text = Same("SELECT ID, " + key + " AS k, V FROM " + one);
      if (g.Chance(50)) text = text + Same(" WHERE ") + g.Condition(1);
      text = text + Same(" ORDER BY k" + direction + ", ID" + (g.Chance(50) ? " DESC" : ""));
      if (g.Chance(50)) {
        const std::string top = std::to_string(g.Pick(1, 5));
        text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
      }
      return RunQuery(text, {one}, true);
    }
    if (shape == 16) {
      // DATE and TIME columns against literals that the comparison turns into days and times, which
      // an index on D or T may serve.
      const bool time = g.Chance(35);
      const std::string column = time ? "T" : "D";
      const auto native = [&](const std::string& text) {
        return std::string(time ? "tpart(0, " : "dpart(0, ") + text + ")";
      };
      const auto literal = [&] { return "'" + (time ? g.From(kTimes) : g.From(kDates)) + "'"; };
      Sql condition;
      switch (g.Pick(0, 3)) {
        case 0: {
          const int op = g.Pick(0, 5);
          const std::string value = literal();
          condition =
              Sql{column + " " + kOpText[op] + " " + value,
                  "ecmp(" + std::to_string(op) + ", 0, " + native(column) + ", " + native(value) + ")"};
          break;
        }
        case 1: {
          const std::string low = literal(), high = literal();
          const bool negated = g.Chance(20);
          condition =
              Sql{column + (negated ? " NOT" : "") + " BETWEEN " + low + " AND " + high,
                  std::string(negated ? "NOT " : "") + "(ecmp(5, 0, " + native(column) + ", " + native(low) +
                      ") AND ecmp(4, 0, " + native(column) + ", " + native(high) + "))"};
          break;
        }
        case 2: {
          std::string list = literal(), liteList = native(list);
          for (int n = g.Pick(0, 2); n > 0; --n) {
            const std::string item = literal();
            list += ", " + item;
            liteList += ", " + native(item);
          }
          condition = Sql{column + " IN (" + list + ")", "ein(0, " + native(column) + ", " + liteList + ")"};
          break;
        }
        default:
          condition = Same(column + (g.Chance(50) ? " IS NULL" : " IS NOT NULL"));
      }
      if (g.Chance(30)) condition = condition + Same(g.Chance(50) ? " AND " : " OR ") + g.Condition(0);
      Sql text = Sql{"SELECT ID, D, T FROM " + one, "SELECT ID, dpart(0, D), tpart(0, T) FROM " + one} +
                 Same(" WHERE ") + condition;
      if (g.Chance(40)) {
        text = text + Same(time ? " ORDER BY 3 DESC, 1" : " ORDER BY 2, 1 DESC");
        if (g.Chance(50)) {
          const std::string top = std::to_string(g.Pick(1, 4));
          text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
        }
        return RunQuery(text, {one}, true);
      }
      return RunQuery(text, {one}, false);
    }
    if (shape == 17) {
      // Day and time arithmetic and EXTRACT: a date minus a date is days, a date plus a number a date,
      // a time minus a time milliseconds; a time has no year, month or week, a date no hour.
      const auto item = [&]() -> Sql {
        static const char* const dateParts[] = {"YEAR", "MONTH", "DAY", "DAYOFWEEK", "DAYOFYEAR", "WEEK"};
        static const char* const timeParts[] = {"HOUR", "MINUTE", "SECOND", "MSECOND"};
        const std::string n = g.From(kSmalls);
        const std::string days = std::to_string(g.Pick(-30, 30));
        switch (g.Pick(0, 7)) {
          case 0: {
            const std::string value = "'" + g.From(kDates) + "'";
            return Sql{"(D - " + value + ")", "(dpart(0, D) - dpart(0, " + value + "))"};
          }
          case 1:
            return g.Chance(50) ? Sql{"(D + " + days + ")", "(dpart(0, D) + " + days + ")"}
                                : Sql{"(" + days + " + D)", "(" + days + " + dpart(0, D))"};
          case 2:
            return Sql{"(D - " + days + ")", "(dpart(0, D) - " + days + ")"};
          case 3: {
            const int part = g.Pick(0, 5);
            return Sql{std::string("EXTRACT(") + dateParts[part] + " FROM D)",
                       "dpart(" + std::to_string(part + 1) + ", D)"};
          }
          case 4: {
            const int part = g.Pick(0, 3);
            return Sql{std::string("EXTRACT(") + timeParts[part] + " FROM T)",
                       "tpart(" + std::to_string(part + 1) + ", T)"};
          }
          case 5: {
            const std::string value = "'" + g.From(kTimes) + "'";
            return Sql{"(T - " + value + ")", "(tpart(0, T) - tpart(0, " + value + "))"};
          }
          case 6:
            return Sql{"(T + " + n + ")", "(tpart(0, T) + " + n + ")"};
          default:
            return g.Chance(50) ? Sql{"EXTRACT(HOUR FROM D)", "CASE WHEN D IS NOT NULL THEN 0 END"}
                                : Sql{std::string("EXTRACT(") + (g.Chance(50) ? "YEAR" : "WEEK") + " FROM T)",
                                      "CASE WHEN T IS NOT NULL THEN 0 END"};
        }
      };
      Sql text = Same("SELECT ID, ") + item() + Same(", ") + item() + Same(" FROM " + one);
      if (g.Chance(40)) text = text + Same(" WHERE ") + g.Condition(1);
      return RunQuery(text, {one}, false);
    }
    if (shape == 18) {
      // An ORDER BY that an index of the copy may serve, forward or walked back, with NULLs among the
      // keys, maybe cut by TOP. Only the ordered columns are selected, so rows that tie are alike.
      static const char* const orders[][2] = {{"I", "I"},
                                              {"J DESC", "J"},
                                              {"I, J", "I, J"},
                                              {"J, I DESC", "J, I"},
                                              {"H", "H"},
                                              {"L", "L"},
                                              {"F DESC", "F"},
                                              {"V", "V"},
                                              {"V DESC", "V"},
                                              {"I DESC, J", "I, J"},
                                              {"L DESC", "L"},
                                              {"H DESC, I", "H, I"},
                                              {"I DESC, J DESC", "I, J"},
                                              {"J DESC, I", "J, I"},
                                              {"H, I DESC", "H, I"},
                                              {"D DESC, T", "D, T"}};
      const auto& order = orders[g.Pick(0, static_cast<int>(std::size(orders)) - 1)];
      const std::string columns = order[1];
      const bool dated = columns.find('D') != std::string::npos;
      Sql text = dated ? Sql{"SELECT D, T FROM " + one, "SELECT dpart(0, D), tpart(0, T) FROM " + one}
                       : Same("SELECT " + columns + " FROM " + one);
      if (g.Chance(50)) text = text + Same(" WHERE ") + g.Condition(1);
      text = text + (dated ? Sql{" ORDER BY " + std::string(order[0]), " ORDER BY 1 DESC, 2"}
                           : Same(" ORDER BY " + std::string(order[0])));
      if (g.Chance(60)) {
        const std::string top = std::to_string(g.Pick(1, 6));
        text = Sql{text.Engine + " TOP " + top, text.Lite + " LIMIT " + top};
      }
      return RunQuery(text, {one}, true);
    }
    if (shape == 19) {
      // UPDATE ... FROM and DELETE over a join, maybe of the table with itself. An UPDATE's link finds
      // one row of b at most (its ID), so every updated row has one value.
      const std::string other = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
      static const char* const linked[] = {"ID", "I", "J", "H", "L", "F"};
      const std::string column = linked[g.Pick(0, 5)];
      const std::string shift = g.Chance(30) ? " + 1" : "";
      const Sql link{"a." + column + " = b.ID" + shift,
                     "ecmp(0, 0, a." + column + ", b.ID" + (shift.empty() ? "" : " + 1") + ")"};
      Sql condition = link;
      if (g.Chance(60)) {
        const Value tested{Same(std::string(g.Chance(50) ? "a." : "b.") + g.From(numeric)), kInt};
        condition = condition + Same(" AND ") +
                    EdgeGenerator::Compare(g.Pick(0, 5), tested, {Same(g.Bound(kInt)), kInt});
      }
      if (g.Chance(40)) {
        const Sql text =
            Sql{"DELETE FROM " + one + " a, " + other + " b WHERE ",
                "DELETE FROM " + one + " AS a WHERE EXISTS (SELECT 1 FROM " + other + " AS b WHERE "} +
            condition + Sql{"", ")"};
        return RunChange(text, one, false);
      }
      // A self-join reads the table as it was, the column set included.
      static const char* const sets[][3] = {{"I", "b.J", "b.J"}, {"J", "b.I + 1", "iop(32, 0, b.I, 1)"},
                                            {"I", "b.H", "b.H"}, {"L", "b.I", "b.I"},
                                            {"V", "b.V", "b.V"}, {"F", "b.F", "b.F"},
                                            {"H", "b.H", "b.H"}, {"I", "b.I + 10", "iop(32, 0, b.I, 10)"}};
      const auto& set = sets[g.Pick(0, static_cast<int>(std::size(sets)) - 1)];
      const Sql text =
          Sql{"UPDATE " + one + " a SET " + set[0] + " = " + set[1] + " FROM " + one + " a INNER JOIN " +
                  other + " b ON ",
              "UPDATE " + one + " AS a SET " + set[0] + " = " + set[2] + " FROM " + other + " AS b WHERE "} +
          condition;
      return RunChange(text, one, false);
    }
    // Aggregates of the whole table, which MIN and MAX may read from an index end.
    Sql list = Aggregate(g);
    for (int n = g.Pick(0, 2); n > 0; --n) list = list + Same(", ") + Aggregate(g);
    Sql text = Same("SELECT ") + list + Same(" FROM " + one);
    if (g.Chance(40)) text = text + Same(" WHERE ") + g.Condition(1);
    return RunQuery(text, {one}, false);
  }

  EdgeLite lite_;
};

TEST_F(SqlEdgeDifferential, StatementsOverEdgeValuesAgreeWithSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_EDGE_DIFF_CASES", "VASKOR_SQL_EDGE_DIFF_SEED", 300);
  constexpr int kStatementsPerTables = 30;
  int failures = 0;
  int agreed = 0;
  for (int done = 0, set = 0; done < run.Cases && failures < 5; ++set) {
    const uint32_t seed = run.FirstSeed + static_cast<uint32_t>(set);
    EdgeGenerator g(seed);
    std::vector<std::string> tables;
    const bool large = g.Chance(10);
    for (int n = 1, count = g.Pick(1, 3); n <= count; ++n) {
      const std::string name = "e" + std::to_string(n);
      MakeTable(g, name, large && n == 1 ? g.Pick(150, 400) : g.Pick(0, 16));
      tables.push_back(name);
    }
    for (int n = 0; n < kStatementsPerTables && done < run.Cases; ++n, ++done) {
      std::string report;
      try {
        report = RunOne(g, tables, n + 1, large);
      } catch (const std::exception& error) {
        report = error.what();
      }
      if (!report.empty()) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", statement " << n + 1 << ": " << report;
        break;
      }
      ++agreed;
    }
    for (const std::string& name : tables) {
      RunMaking("DROP TABLE " + name);
      RunMaking("DROP TABLE " + name + "x");
      lite_.Exec("DROP TABLE " + name);
    }
  }
  RecordProperty("agreed", agreed);
}

#else

TEST(SqlEdgeDifferential, StatementsOverEdgeValuesAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

#endif

}  // namespace
}  // namespace vaskor::edgetest
