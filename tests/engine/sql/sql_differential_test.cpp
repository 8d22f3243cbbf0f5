// Random single-table statements run on the engine and on SQLite over the same NULL-free data of every
// SQL type, their results compared under the dialect's stated differences (integer AVG truncates,
// integer '/' gives a float, LIKE is case-sensitive, LIST keeps scan order). Invariant: every
// statement is generated in both dialects at once, so a difference is the engine's or the generator's,
// never an artefact of translating text. VASKOR_SQL_DIFF_CASES sets the number of statements (a few
// hundred by default, in seconds), VASKOR_SQL_DIFF_SEED the first seed, VASKOR_SQL_DIFF_TRACE prints each
// statement before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/sharing/directory.h"
#include "platform/rtl/bcd.h"
#include "tests/engine/sql/cellrows.h"
#include "tests/engine/sql/differentialrun.h"
#include "tests/engine/sql/litedatabase.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqltables.h"

#if VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

#if VASKOR_HAVE_SQLITE

// ---- Values

// A result value: a number, a text, or NULL. LIST values are kept as their sorted parts, since the
// engine joins them in scan order and SQLite in an order of its own.
struct Cell {
  // A default cell is NULL, so whoever fills in a value must clear this as well.
  bool Null = true;
  bool Number = false;
  long double Value = 0;
  std::string Text;

  // A text is prefixed with a quote, so the text 1.0000 or NULL cannot share a key with the number
  // 1 or with a missing value.
  std::string Key() const {
    if (Null) return "NULL";
    if (!Number) return "'" + Text;
    char buffer[64];
    // Values that would round to zero at four decimals are printed as plain zero. Otherwise
    // -0.00001 would print as -0.0000 and differ as a key from 0.0000.
    std::snprintf(buffer, sizeof buffer, "%.4Lf", std::fabs(Value) < 5e-5L ? 0.0L : Value);
    return buffer;
  }
};
using Row = std::vector<Cell>;

// A negative tolerance is absolute, a positive one relative.
bool SameCell(const Cell& a, const Cell& b, long double tolerance) {
  // Two NULLs agree here, unlike in SQL; a NULL and a value never do.
  if (a.Null || b.Null) return a.Null == b.Null;
  if (a.Number != b.Number) return false;
  if (!a.Number) return a.Text == b.Text;
  if (tolerance < 0) return std::fabs(a.Value - b.Value) <= -tolerance;
  // The scale is at least 1, so the relative tolerance turns absolute near zero. With 1e-9, the
  // values 0 and 5e-10 agree, and around 4000 the permitted gap is 4e-6.
  const long double scale = std::max({1.0L, std::fabs(a.Value), std::fabs(b.Value)});
  return std::fabs(a.Value - b.Value) <= tolerance * scale;
}

// Splits the text at each separator, sorts the parts and joins them again, so two lists with the
// same members in a different order become equal. With ";" both "pear;fig" and "fig;pear" give fig
// and pear, each followed by the \x1f mark. Duplicates are kept. The separator must not be empty,
// since the search would then never advance; Compare checks that before calling.
std::string SortedParts(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& part : parts) joined += part + "\x1f";
  return joined;
}

// ---- Calendar: day 1 is 1 January of year 1

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the shifted year.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years: -1 becomes -400 / 400
  // = -1, where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within a year that starts on 1 March. The -3 is converted to unsigned and wraps, which
  // still gives m - 3 after the addition. For 1 January the shifted month is 10 and the result
  // (1530 + 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle of 400 years has 146097 days. The last constant moves the origin from 1 March of year
  // 0 to 1 January 1970, which becomes day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// The day before 1 January of year 1 on the 1970 scale, -719163. Subtracting it from a result of
// DaysFromCivil gives the day number the columns hold, and DateText adds it back.
const int64_t kDayOne = DaysFromCivil(1, 1, 1) - 1;

// The inverse of DaysFromCivil, starting from a column's day number. Day 1 gives z = 306, then era
// 0, year of era 0, day of year 306, shifted month 10, and from these day 1 and month 1. As that
// month belongs to the following calendar year, the text is 0001-01-01.
std::string DateText(int32_t day) {
  int64_t z = day + kDayOne + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. Without them the last day of a
  // four-year span, index 1460, would give year 4; with them it is 1459 / 365 = 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y + (m <= 2)), m, d);
  return text;
}

// Drops the milliseconds, which loses nothing for the generated times, since those fall on quarter
// hours: 81900000 gives 22:45:00.
std::string TimeText(int32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
  return text;
}

// ---- The table

const char* const kWords[] = {"apple", "Apple", "apricot", "banana", "Banana", "cherry", "date", "fig",
                              "grape", "kiwi",  "Kiwi",    "lemon",  "mango",  "melon",  "pear", "plum"};

// One row before it is stored, kept in a form from which CreateTables can write both databases.
// Money stays in whole cents here, so neither side starts from a rounded decimal.
struct DataRow {
  int32_t Id;
  int16_t Small;
  int32_t Integer;
  int64_t Large;
  double Float;
  int64_t Cents;
  std::string Text;
  int32_t Day;
  int32_t Ms;
  int64_t Stamp;  // milliseconds since the start of day 1
  bool Flag;
};

// 1 January 2000 as a day number, 730120. It is computed at start-up from kDayOne and so has to
// stay below it in the file.
const int32_t kFirstDay = static_cast<int32_t>(DaysFromCivil(2000, 1, 1) - kDayOne);

// The ranges are narrow on purpose of the statements: values must recur for groups, DISTINCT and
// set operations to have equals to fold, and random bounds must often hit a stored value.
DataRow RandomRow(std::mt19937& random, int32_t id) {
  // Every draw advances the caller's generator. Adding, removing or reordering draws therefore
  // changes the data and the statements that belong to a seed.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  DataRow row;
  row.Id = id;
  row.Small = static_cast<int16_t>(pick(-5, 5));
  row.Integer = pick(-40, 40);
  // From a factor of 3 on, either sign, the product no longer fits 32 bits, so most values need
  // the full width of the column.
  row.Large = static_cast<int64_t>(pick(-8, 8)) * 1000000007LL;
  // Quarters have an exact binary form, so storing them and adding them up brings in no rounding
  // of its own.
  row.Float = pick(-40, 40) * 0.25;
  row.Cents = pick(-2000, 2000);
  row.Text = kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)];
  // One of 21 days, 30 apart. Condition uses the same grid for its bounds and shifts some of them
  // by a day.
  row.Day = kFirstDay + pick(0, 20) * 30;
  row.Ms = pick(0, 23) * 3600000 + pick(0, 3) * 900000;
  // About 6.3e13 at most, well under 2^53, so CreateTables can turn it into a double without loss.
  row.Stamp = static_cast<int64_t>(row.Day) * 86400000LL + row.Ms;
  row.Flag = pick(0, 1) == 1;
  return row;
}

// ---- Statements in both dialects

struct Sql {
  // The two halves are one statement in two spellings. They differ where the storage or the
  // dialect does: SQLite holds dates, times and timestamps as integers and money as cents.
  std::string Engine;
  std::string Lite;
};

// Appends to both halves at once, which keeps them in step while a statement is put together piece
// by piece.
Sql operator+(const Sql& a, const Sql& b) { return {a.Engine + b.Engine, a.Lite + b.Lite}; }
// For text that both dialects read alike. The argument is evaluated once, so a random draw inside
// it reaches both halves.
Sql Same(const std::string& text) { return {text, text}; }

enum ColumnKind { ckSmall, ckInteger, ckLarge, ckFloat, ckMoney, ckText, ckDate, ckTime, ckStamp, ckFlag };

struct ColumnInfo {
  const char* Name;
  ColumnKind Kind;
};
// The order matters: Aggregate picks by position and leaves out the last entry, B, for MIN and
// MAX. ID is missing, so it turns up in statements only where their shape names it.
const ColumnInfo kColumns[] = {{"SI", ckSmall}, {"I", ckInteger}, {"LI", ckLarge}, {"F", ckFloat},
                               {"N", ckMoney},  {"S", ckText},    {"D", ckDate},   {"T", ckTime},
                               {"TS", ckStamp}, {"B", ckFlag}};

// A numeric expression and whether it is a float.
struct Numeric {
  // The float mark travels with the text because AVG has to be spelled differently for SQLite when
  // its operand is an integer.
  Sql Text;
  bool Float;
};

// What a statement's result needs from the comparison.
struct Expectation {
  // When false, both results are sorted by key before they are compared, so row order is checked
  // only for statements that fix it.
  bool Ordered = false;
  // Both vectors are indexed by result column and must be filled in select-list order. A column
  // beyond the end counts as no LIST and gets a tolerance of 1e-9.
  std::vector<std::string> ListSeparators;  // per column: non-empty for a LIST column
  std::vector<long double> Tolerances;      // per column
};

// Writes statements from one random state, which the table data shares. What a call yields depends
// on all draws before it, so a single statement can be repeated only by running its seed from the
// start.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  // The standard leaves the distribution's algorithm and the evaluation order inside the long +
  // chains open, so a seed repeats its statements within one build but not necessarily under
  // another compiler or library.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }
  // Lets RandomRow draw from the same state, so the number of rows in a table also moves the
  // statements that follow.
  std::mt19937& Random() { return random_; }

  Numeric IntegerColumn() {
    static const char* const names[] = {"SI", "I", "LI"};
    return {Same(names[Pick(0, 2)]), false};
  }
  // Half of the picks, 3 to 5, end in an integer column; the others are an integer literal, F, or
  // a literal ending in .5, which is exact in binary.
  Numeric NumericTerm() {
    switch (Pick(0, 5)) {
      case 0:
        return {Same(std::to_string(Pick(-9, 9))), false};
      case 1:
        return {Same("F"), true};
      case 2: {
        const std::string literal = std::to_string(Pick(-20, 20)) + ".5";
        return {Same(literal), true};
      }
      default:
        return IntegerColumn();
    }
  }
  // Sums, differences and products by small constants only: nothing overflows 32 bits.
  Numeric NumericExpression(int depth, bool division) {
    // Stops at depth 0, or early in 40 percent of the calls, so the nesting is bounded by the
    // starting depth.
    if (depth <= 0 || Chance(40)) return NumericTerm();
    // Division is the last kind and can be shut out by the range. The operands below are drawn
    // without it, so an expression holds one division at most, at its top.
    const int kind = Pick(0, division ? 3 : 2);
    if (kind == 2) {
      Numeric a = NumericExpression(depth - 1, false);
      const std::string factor = std::to_string(Pick(-3, 3));
      return {Same("(") + a.Text + Same(" * " + factor + ")"), a.Float};
    }
    // Both operands are drawn into variables before either half is built, so the two dialects get
    // the same operands.
    Numeric a = NumericExpression(depth - 1, false);
    Numeric b = NumericExpression(depth - 1, false);
    if (kind == 3) {
      // Integer division gives a float in the dialect; SQLite needs to be told.
      return {Sql{"(" + a.Text.Engine + " / " + b.Text.Engine + ")",
                  "(CAST(" + a.Text.Lite + " AS REAL) / " + b.Text.Lite + ")"},
              true};
    }
    // The blanks around the operator matter: a negative literal on the right gives "- -3", while
    // "--3" would begin a comment. The outer parentheses keep the tree's shape whatever the
    // expression is put into.
    return {Same("(") + a.Text + Same(kind == 0 ? " + " : " - ") + b.Text + Same(")"), a.Float || b.Float};
  }

  std::string Comparison() {
    static const char* const operators[] = {"=", "<>", "<", ">", "<=", ">="};
    return operators[Pick(0, 5)];
  }
  // The words are pasted unescaped into quoted literals, LIKE patterns and lists, so they must
  // stay free of quotes, percent signs, underscores, commas and semicolons.
  std::string Word() { return kWords[Pick(0, static_cast<int>(std::size(kWords)) - 1)]; }

  // Nests in about a third of the calls while depth lasts, otherwise picks one simple test. AND
  // and OR are wrapped in parentheses, so a caller can join the result to further conditions
  // without a change in precedence.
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
    switch (Pick(0, 12)) {
      case 0:
      case 1: {
        // Division is shut out in conditions. A zero divisor would make the SQLite operand NULL
        // and bring three-valued logic into a comparison that otherwise only knows true and false.
        Numeric a = NumericExpression(2, false);
        return a.Text + Same(" " + Comparison() + " " + std::to_string(Pick(-30, 30)));
      }
      case 2: {
        // The upper bound is this plus 0 to 30, so the range is never reversed, though it can
        // shrink to one value or lie outside what SI holds.
        const int lo = Pick(-30, 20);
        const std::string column = Chance(50) ? "I" : "SI";
        return Same(column + (Chance(25) ? " NOT" : "") + " BETWEEN " + std::to_string(lo) + " AND " +
                    std::to_string(lo + Pick(0, 30)));
      }
      case 3: {
        // The first entry lies within the values SI starts with; the other one to four span the
        // range of I. The list is never empty.
        std::string list = std::to_string(Pick(-5, 5));
        for (int n = Pick(1, 4); n > 0; --n) list += ", " + std::to_string(Pick(-40, 40));
        return Same(std::string(Chance(50) ? "I" : "SI") + (Chance(20) ? " NOT" : "") + " IN (" + list + ")");
      }
      case 4:
        return Same("S " + Comparison() + " '" + Word() + "'");
      case 5: {
        // The cuts below need at least two letters, or the suffix start would wrap round; the
        // shortest word has three. For apple the patterns can be "app%", "%le", "%pp%", "_pple" or
        // the word itself. Since some words occur in two spellings, "_pple" takes in both while
        // "apple" must match one.
        const std::string word = Word();
        std::string pattern;
        switch (Pick(0, 4)) {
          case 0:
            pattern = word.substr(0, static_cast<size_t>(Pick(1, 3))) + "%";
            break;
          case 1:
            pattern = "%" + word.substr(word.size() - static_cast<size_t>(Pick(1, 2)));
            break;
          case 2:
            pattern = "%" + word.substr(1, 2) + "%";
            break;
          case 3:
            pattern = "_" + word.substr(1);
            break;
          default:
            pattern = word;
        }
        return Same(std::string("S ") + (Chance(20) ? "NOT " : "") + "LIKE '" + pattern + "'");
      }
      case 6: {
        // The shift of -1, 0 or 1 puts two bounds in three just beside a stored day, where < and
        // <= must agree, and one in three on the grid, where they may differ.
        const int32_t day = kFirstDay + Pick(0, 20) * 30 + Pick(-1, 1);
        // Drawn once into a variable, since a call to Comparison in each half would draw twice and
        // give the dialects different operators.
        const std::string op = Comparison();
        return {"D " + op + " '" + DateText(day) + "'", "D " + op + " " + std::to_string(day)};
      }
      case 7: {
        // The same quarter-hour grid as the stored times, so equality finds rows too.
        const int32_t ms = Pick(0, 23) * 3600000 + Pick(0, 3) * 900000;
        const std::string op = Comparison();
        return {"T " + op + " '" + TimeText(ms) + "'", "T " + op + " " + std::to_string(ms)};
      }
      case 8: {
        const int32_t day = kFirstDay + Pick(0, 20) * 30;
        // Whole hours only, which the grid of the stored timestamps contains.
        const int32_t ms = Pick(0, 23) * 3600000;
        const std::string op = Comparison();
        return {"TS " + op + " '" + DateText(day) + " " + TimeText(ms) + "'",
                "TS " + op + " " + std::to_string(static_cast<int64_t>(day) * 86400000LL + ms)};
      }
      case 9:
        // A bare boolean column is a whole condition.
        return Chance(50) ? Sql{"B", "B <> 0"} : Sql{"B = FALSE", "B = 0"};
      case 10: {
        // The engine sees the amount with two decimals, SQLite the cents it stores: -5 becomes
        // -0.05 on one side and stays -5 on the other. Both compare the same quantity without a
        // division.
        const int cents = Pick(-2000, 2000);
        const std::string op = Comparison();
        char money[32];
        std::snprintf(money, sizeof money, "%.2f", cents / 100.0);
        return {"N " + op + " " + money, "N " + op + " " + std::to_string(cents)};
      }
      case 11:
        return Same(std::string("S IN ('") + Word() + "', '" + Word() + "')");
      default: {
        Numeric a = NumericExpression(1, false);
        Numeric b = NumericExpression(1, false);
        return a.Text + Same(" " + Comparison() + " ") + b.Text;
      }
    }
  }

  Sql Where() {
    // One statement in five has no condition; both halves are then empty and can still be
    // appended.
    if (Chance(20)) return {};
    return Same(" WHERE ") + Condition(2);
  }

  // A select-list value of any column kind; `tolerance` grows for money.
  Sql Value(long double& tolerance) {
    tolerance = 1e-9L;
    const ColumnInfo& column = kColumns[Pick(0, static_cast<int>(std::size(kColumns)) - 1)];
    // SQLite stores cents, so a selected amount is divided there to reach the engine's scale.
    if (column.Kind == ckMoney) return {"N", "(N / 100.0)"};
    if (column.Kind == ckSmall || column.Kind == ckInteger || column.Kind == ckFloat) {
      // Division is permitted here, unlike in conditions. Where the divisor is zero SQLite yields
      // NULL, and SameCell then accepts nothing but NULL from the engine.
      if (Chance(50)) return NumericExpression(2, true).Text;
    }
    return Same(column.Name);
  }

  // An aggregate of the select list. `grouped` allows RUNSUM.
  Sql Aggregate(bool runSum, Expectation& expect, std::string& having) {
    // Each call appends exactly one tolerance and one separator at its end, so calls must follow
    // the order of the select list, and a caller with a leading key column has to push that
    // column's entries first.
    long double tolerance = 1e-9L;
    std::string separator;
    Sql result;
    // RUNSUM is the last kind, so a shorter range leaves it out.
    const int kind = Pick(0, runSum ? 9 : 8);
    // Draws the operand of a numeric aggregate and reports its nature through the two flags. For
    // money it returns the bare column, and the caller must divide the SQLite result by 100.
    auto numeric = [&](bool& isFloat, bool& isMoney) -> Sql {
      isMoney = false;
      if (Chance(20)) {
        isMoney = true;
        isFloat = false;
        return Same("N");
      }
      Numeric n = Chance(70) ? NumericTerm() : NumericExpression(1, false);
      // A constant alone is no column: aggregate a column instead.
      if (n.Text.Engine.find_first_of("SILF") == std::string::npos) n = IntegerColumn();
      isFloat = n.Float;
      return n.Text;
    };
    bool isFloat = false;
    bool isMoney = false;
    switch (kind) {
      case 0:
        result = Same("COUNT(*)");
        break;
      case 1:
        // The upper limit is the last position of kColumns and must follow it if columns are added
        // or removed.
        result = Same(std::string("COUNT(") + kColumns[Pick(0, 9)].Name + ")");
        break;
      case 2: {
        Sql value = numeric(isFloat, isMoney);
        result = isMoney ? Sql{"SUM(N)", "(SUM(N) / 100.0)"} : Same("SUM(") + value + Same(")");
        break;
      }
      case 3:
      case 4: {
        const std::string name = kind == 3 ? "MIN" : "MAX";
        // Stops one short of the end, so B is never asked for its minimum or maximum.
        const ColumnInfo& column = kColumns[Pick(0, 8)];
        result = column.Kind == ckMoney ? Sql{name + "(N)", "(" + name + "(N) / 100.0)"}
                                        : Same(name + "(" + column.Name + ")");
        break;
      }
      case 5: {
        // Three spellings of AVG. Money is scaled and given room for rounding, and a float reads
        // alike in both dialects. For an integer SQLite divides its integer SUM by COUNT, which
        // truncates toward zero as the engine does: -7 over two rows gives -3. Without rows that
        // SUM is NULL, and so is the quotient.
        Sql value = numeric(isFloat, isMoney);
        if (isMoney) {
          // Rounded to the column's two decimals.
          result = {"AVG(N)", "(AVG(N) / 100.0)"};
          // Negative and therefore absolute. Rounding to cents moves a mean by at most 0.005, and
          // the rest is margin: 12.345 agrees with both 12.34 and 12.35.
          tolerance = -0.0051L;
        } else if (isFloat) {
          result = Same("AVG(") + value + Same(")");
        } else {
          // AVG over integers truncates.
          result = {"AVG(" + value.Engine + ")", "(SUM(" + value.Lite + ") / COUNT(" + value.Lite + "))"};
        }
        break;
      }
      case 6: {
        Sql value = numeric(isFloat, isMoney);
        // VSTDDEV is the aggregate that AddDeviation registers with SQLite.
        result = isMoney ? Sql{"STDDEV(N)", "(VSTDDEV(N) / 100.0)"} : Sql{"STDDEV(", "VSTDDEV("} + value + Same(")");
        // Looser than for other aggregates, because DeviationFinal subtracts two large sums and
        // loses digits when the values lie close together.
        tolerance = 1e-6L;
        break;
      }
      case 7:
      case 8: {
        // Kind 7 falls through to another COUNT(*); kind 8 gives a LIST, half the time with an
        // explicit separator. Recording the separator makes Compare sort the parts, which can be
        // split exactly because the words contain neither character.
        if (kind == 8 && Chance(50)) {
          separator = ";";
          result = {"LIST(S, ';')", "GROUP_CONCAT(S, ';')"};
        } else if (kind == 8) {
          separator = ",";
          result = {"LIST(S)", "GROUP_CONCAT(S, ',')"};
        } else {
          result = Same("COUNT(*)");
        }
        break;
      }
      default: {
        // The inner SUM adds up one group and the outer one runs over the groups. The name win has
        // no definition yet: RunOne must append the WINDOW clause to the SQLite text.
        Sql value = numeric(isFloat, isMoney);
        result = isMoney ? Sql{"RUNSUM(N)", "(SUM(SUM(N)) OVER win / 100.0)"}
                         : Sql{"RUNSUM(" + value.Engine + ")", "SUM(SUM(" + value.Lite + ")) OVER win"};
        break;
      }
    }
    expect.Tolerances.push_back(tolerance);
    expect.ListSeparators.push_back(separator);
    // Keeps the first aggregate that can be compared with a plain integer, as the engine's form, a
    // bar and SQLite's form, which RunOne splits again. Lists, running sums, deviations, and
    // aggregates over D, T or TS are passed over, as are MIN and MAX of S; "(T" catches both T and
    // TS. Neither form may contain a bar itself.
    if (having.empty() && separator.empty() && result.Engine.rfind("RUNSUM", 0) != 0 &&
        result.Engine.rfind("STDDEV", 0) != 0 && result.Engine.rfind("MIN(S", 0) != 0 &&
        result.Engine.rfind("MAX(S", 0) != 0 && result.Engine.find("(D)") == std::string::npos &&
        result.Engine.find("(T") == std::string::npos) {
      having = result.Engine + "|" + result.Lite;
    }
    return result;
  }

 private:
  std::mt19937 random_;
};

// ---- SQLite

// Sample standard deviation as the dialect computes it: 0 for one value, NULL for none.
struct DeviationState {
  // SQLite hands this out as zeroed memory and runs no constructor, so all-zero must remain the
  // valid starting state and the type must stay trivial.
  int64_t Count;
  double Sum;
  double Squares;
};

void DeviationStep(sqlite3_context* context, int, sqlite3_value** values) {
  // The first call for a group allocates the state, later ones return the same block. It is null
  // when memory runs out.
  auto* state = static_cast<DeviationState*>(sqlite3_aggregate_context(context, sizeof(DeviationState)));
  // A NULL value is left out of the count as well as of the sums, as SQL aggregates do.
  if (state == nullptr || sqlite3_value_type(values[0]) == SQLITE_NULL) return;
  const double v = sqlite3_value_double(values[0]);
  ++state->Count;
  state->Sum += v;
  state->Squares += v * v;
}

void DeviationFinal(sqlite3_context* context) {
  // Size 0 asks for an existing state without creating one. If no row was stepped, the pointer is
  // null and the result becomes NULL.
  auto* state = static_cast<DeviationState*>(sqlite3_aggregate_context(context, 0));
  if (state == nullptr || state->Count == 0) {
    sqlite3_result_null(context);
    return;
  }
  const double n = static_cast<double>(state->Count);
  // Divides by n - 1; a single value is set apart since it would give 0 / 0. For 2 and 4 the sums
  // are 6 and 20, so (20 - 36 / 2) / 1 = 2 and the result is about 1.414.
  const double radicand = state->Count == 1 ? 0.0 : (state->Squares - state->Sum * state->Sum / n) / (n - 1);
  // For nearly equal values rounding can push the difference slightly below zero, and its root
  // would be NaN.
  sqlite3_result_double(context, radicand > 0 ? std::sqrt(radicand) : 0.0);
}

void AddDeviation(sqlite3* db) {
  // The scalar function slot stays null and the step and final slots are filled, which is how
  // SQLite tells an aggregate from a plain function.
  sqlite3_create_function(db, "VSTDDEV", 1, SQLITE_UTF8, nullptr, nullptr, &DeviationStep, &DeviationFinal);
}

// Integers read exactly; an empty text stays a text.
class Lite : public test::LiteDatabase<Cell> {
 public:
  // VSTDDEV is known only to a connection that AddDeviation has run on, so the base gets the
  // function together with the options.
  Lite() : LiteDatabase(&AddDeviation, {.IntegersExact = true, .EmptyTextIsNull = false}) {}
};

// ---- The test

class SqlDifferential : public test::SqlTableTest {
 protected:
  // Creates one table under the same name in both databases and fills both from the same rows. The
  // storage differs for money, dates, times, timestamps and booleans, which SQLite keeps as
  // integers; the two halves of the generated statements rely on exactly this mapping.
  void CreateTables(const std::string& name, const std::vector<DataRow>& rows) {
    std::vector<TFieldDescriptor> fields = {
        test::Field(1, "ID", fdInteger),    test::Field(2, "SI", fdSmallInt), test::Field(3, "I", fdInteger),
        test::Field(4, "LI", fdLargeInt),   test::Field(5, "F", fdFloat),     test::Field(6, "N", fdBCD),
        test::Field(7, "S", fdString, 12),  test::Field(8, "D", fdDate),      test::Field(9, "T", fdTime),
        test::Field(10, "TS", fdTimeStamp), test::Field(11, "B", fdBoolean)};
    // The vector counts from 0 and field numbers from 1, so this is field 6, N. Two decimals match
    // the cents kept in DataRow.
    fields[5].Decimals = 2;
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[0].FieldCount = 1;
    indexes[1].Name = "ByI";
    indexes[1].FieldNumbers[0] = 3;
    indexes[1].FieldCount = 1;
    // Case-insensitive: MIN and MAX of S must not be read from it.
    indexes[2].Name = "ByS";
    indexes[2].FieldNumbers[0] = 7;
    indexes[2].FieldCount = 1;
    indexes[2].CaseInsensitive = 1;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TDataCursor* cursor = TDataCursor::Create(*db_);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields, 2, indexes, true);
    std::vector<uint8_t> record(cursor->RecordSize());
    lite_.Exec("CREATE TABLE " + name +
               " (ID INTEGER PRIMARY KEY, SI INTEGER, I INTEGER, LI INTEGER, F REAL, N INTEGER, S TEXT, D INTEGER,"
               " T INTEGER, TS INTEGER, B INTEGER)");
    for (const DataRow& row : rows) {
      cursor->InitRecord(record.data());
      uint8_t money[kBcdSize];
      // A currency counts ten-thousandths, hence the factor: 1234 cents become 123400, that is
      // 12.34. EngineCell divides by 10000 on the way back.
      CurrencyToBcd(2, money, row.Cents * 100);
      // The engine's timestamp field takes a double of milliseconds, SQLite the integer itself.
      const double stamp = static_cast<double>(row.Stamp);
      const int16_t flag = row.Flag ? 1 : 0;
      cursor->PutField(1, record.data(), false, false, &row.Id);
      cursor->PutField(2, record.data(), false, false, &row.Small);
      cursor->PutField(3, record.data(), false, false, &row.Integer);
      cursor->PutField(4, record.data(), false, false, &row.Large);
      cursor->PutField(5, record.data(), false, false, &row.Float);
      cursor->PutField(6, record.data(), false, false, money);
      cursor->PutField(7, record.data(), false, false, row.Text.c_str());
      cursor->PutField(8, record.data(), false, false, &row.Day);
      cursor->PutField(9, record.data(), false, false, &row.Ms);
      cursor->PutField(10, record.data(), false, false, &stamp);
      cursor->PutField(11, record.data(), false, false, &flag);
      cursor->AppendRecord(record.data(), false, true);
      std::ostringstream insert;
      // Seventeen significant digits bring back any double unchanged, so F holds the same bits in
      // both databases.
      insert.precision(17);
      insert << "INSERT INTO " << name << " VALUES (" << row.Id << ", " << row.Small << ", " << row.Integer << ", "
             << row.Large << ", " << row.Float << ", " << row.Cents << ", '" << row.Text << "', " << row.Day << ", "
             << row.Ms << ", " << row.Stamp << ", " << (row.Flag ? 1 : 0) << ")";
      lite_.Exec(insert.str());
    }
    cursor->CloseCursor();
    cursor->Destroy();
  }

  // Runs the text on the engine: the result rows, or the rows affected in `affected`.
  // `spill`: grouping keeps one group in memory and folds the others in its result table.
  std::vector<Row> RunEngine(const std::string& text, int32_t& affected, bool spill = false) {
    // A statement without a result set has a null cursor here and gives no rows.
    const auto readRows = [](TDataCursor* result) {
      return result != nullptr ? test::ResultValues<Cell>(*result, &EngineCell) : std::vector<Row>{};
    };
    const auto spillGroups = [](TQueryStatement& statement) { statement.Query()->GroupMemoryLimit = 1; };
    // The plus turns the lambda, which captures nothing, into a function pointer; without it the
    // lambda and nullptr would have no common type in the conditional.
    return RunAndRemove(text, affected, readRows, spill ? +spillGroups : nullptr);
  }

  // One column of an engine row as a cell: a float, timestamp or BCD is read exactly.
  static Cell EngineCell(TDataCursor& result, int32_t n, const TFieldDescriptor& field, uint8_t* record) {
    Cell cell;
    // The text form decides whether the field is NULL, also for strings, where the check at the
    // end sets the mark again. The sixteen words never spell NULL, so no stored value is mistaken
    // for it.
    const std::string text = test::FieldText(result, n, record);
    if (text != "NULL" || field.DataType == fdString) {
      cell.Null = false;
      if (field.DataType == fdString || field.DataType == fdBlob) {
        cell.Text = text;
      } else if (field.DataType == fdBoolean) {
        // SQLite returns B as an integer, so the engine's truth value becomes 1 or 0 as well.
        cell.Number = true;
        cell.Value = text == "TRUE" ? 1 : 0;
      } else {
        cell.Number = true;
        bool isNull = false;
        // At least eight bytes, since the copy below always reads a whole double, plus one spare
        // byte.
        std::vector<uint8_t> value(std::max<size_t>(field.PhysicalSize, 8) + 1);
        result.GetField(n, record, isNull, value.data());
        double number = 0;
        if (field.DataType == fdFloat || field.DataType == fdTimeStamp) {
          std::memcpy(&number, value.data(), 8);
          cell.Value = number;
        } else if (field.DataType == fdBCD) {
          TCurrency c = 0;
          TryBcdToCurrency(value.data(), c);
          cell.Value = static_cast<long double>(c) / 10000.0L;
        } else {
          cell.Value = std::stold(text);
        }
      }
    }
    if (text == "NULL" && field.DataType == fdString) cell.Null = true;
    return cell;
  }

  // Compares under the expectation; an empty text when they agree.
  static std::string Compare(std::vector<Row> engine, std::vector<Row> lite, const Expectation& expect) {
    // The rows were passed by value, so sorting and rewriting them leaves the caller's results
    // alone.
    auto normalise = [&](std::vector<Row>& rows) {
      for (Row& row : rows) {
        for (size_t n = 0; n < row.size() && n < expect.ListSeparators.size(); ++n) {
          // An empty separator marks an ordinary column, which must not reach SortedParts.
          if (!expect.ListSeparators[n].empty() && !row[n].Null) {
            row[n].Text = SortedParts(row[n].Text, expect.ListSeparators[n]);
          }
        }
      }
      // Without a fixed order each side may return its rows as it likes, so both are brought into
      // one order by key first.
      if (!expect.Ordered) test::SortRowsByKey(rows);
    };
    normalise(engine);
    normalise(lite);
    return test::RowsDifference(engine, lite, 12, [&](size_t n, const Cell& a, const Cell& b) {
      // Columns without an entry are held to the strict default.
      const long double tolerance = n < expect.Tolerances.size() ? expect.Tolerances[n] : 1e-9L;
      return SameCell(a, b, tolerance);
    });
  }

  // One random statement of some shape; false when it differed.
  bool RunOne(Generator& g, const std::string& table, std::string& report) {
    // Builds one statement, runs it on the engine and then on SQLite, and compares either the
    // results or, after a change, the affected rows and the whole table. A false return can leave
    // the two tables with different contents, so the caller must give up the table.
    Expectation expect;
    Sql text;
    bool change = false;
    // Of ten shapes two are plain rows, one is DISTINCT, two are aggregates over the whole table,
    // three are groups, one is UPDATE and one DELETE.
    const int shape = g.Pick(0, 9);
    if (shape <= 1) {
      // Plain rows, ordered by a column with ID breaking ties.
      long double tolerance = 0;
      Sql a = g.Value(tolerance);
      Sql b = g.Value(tolerance);
      text = Same("SELECT ID, ") + a + Same(", ") + b + Same(" FROM " + table) + g.Where();
      // Replaces the tolerances Value has set: ID is held tightly, the two drawn columns get 1e-4,
      // as they may be expressions with a division.
      expect.Tolerances = {1e-9L, 1e-4L, 1e-4L};
      if (g.Chance(60)) {
        const std::string direction = g.Chance(50) ? " DESC" : "";
        // ID is unique, so ending the order with column 1 leaves no ties. TOP and LIMIT, added
        // only in this branch, then have to cut off the same rows.
        text = text + Same(" ORDER BY " + std::to_string(g.Pick(2, 3)) + direction + ", 1");
        expect.Ordered = true;
        if (g.Chance(50)) {
          // Zero is included, so an empty cut is tested too.
          const int top = g.Pick(0, 8);
          text = Sql{text.Engine + " TOP " + std::to_string(top), text.Lite + " LIMIT " + std::to_string(top)};
        }
      }
    } else if (shape == 2) {
      static const char* const keys[] = {"SI", "S", "B", "D", "T", "N"};
      const std::string first = keys[g.Pick(0, 5)];
      std::string second = keys[g.Pick(0, 5)];
      Sql list = first == "N" ? Sql{"N", "(N / 100.0)"} : Same(first);
      // A repeated key is dropped, leaving a single column.
      if (g.Chance(50) && second != first) {
        list = list + Same(", ") + (second == "N" ? Sql{"N", "(N / 100.0)"} : Same(second));
      }
      text = Same("SELECT DISTINCT ") + list + Same(" FROM " + table) + g.Where();
      if (g.Chance(40)) {
        // Orders by every selected column. After DISTINCT no two rows are equal, so the order is
        // total and the cut is the same on both sides.
        const std::string order = list.Engine.find(',') != std::string::npos ? "1, 2" : "1";
        const int top = g.Pick(1, 5);
        text = Sql{text.Engine + " ORDER BY " + order + " TOP " + std::to_string(top),
                   text.Lite + " ORDER BY " + order + " LIMIT " + std::to_string(top)};
        expect.Ordered = true;
      }
    } else if (shape <= 4) {
      // One row of aggregates.
      std::string having;
      Sql list = g.Aggregate(false, expect, having);
      for (int n = g.Pick(0, 3); n > 0; --n) list = list + Same(", ") + g.Aggregate(false, expect, having);
      text = Same("SELECT ") + list + Same(" FROM " + table) + g.Where();
    } else if (shape <= 7) {
      // SI stands here twice and is drawn in two of five cases.
      static const char* const keys[] = {"SI", "S", "B", "D", "SI"};
      const std::string key = keys[g.Pick(0, 4)];
      // The key is column 0, so its entries go in before Aggregate appends its own; otherwise
      // every tolerance and separator would apply one column too early.
      expect.Tolerances.push_back(1e-9L);
      expect.ListSeparators.emplace_back();
      std::string having;
      const bool descending = g.Chance(30);
      const bool runSum = g.Chance(30);
      Sql list = Same(key);
      for (int n = g.Pick(1, 3); n > 0; --n) list = list + Same(", ") + g.Aggregate(runSum, expect, having);
      // Permission for RUNSUM does not mean one was drawn, so the finished text decides.
      const bool hasRunSum = list.Engine.find("RUNSUM") != std::string::npos;
      text = Same("SELECT ") + list + Same(" FROM " + table) + g.Where() + Same(" GROUP BY " + key);
      // The running sums run over all groups before HAVING removes some: no HAVING beside them.
      if (!hasRunSum && !having.empty() && g.Chance(50)) {
        // Undoes the pairing from Aggregate: SUM(N)|(SUM(N) / 100.0) gives the engine the part
        // before the bar and SQLite the part after it.
        const size_t bar = having.find('|');
        const std::string op = g.Comparison();
        const std::string bound = std::to_string(g.Pick(-10, 40));
        text = text + Sql{" HAVING " + having.substr(0, bar) + " " + op + " " + bound,
                          " HAVING " + having.substr(bar + 1) + " " + op + " " + bound};
      }
      if (hasRunSum) {
        // The window has to run in the direction of the output, or the partial sums would differ.
        // SQLite expects this clause after GROUP BY and before ORDER BY, so it is added at this
        // point.
        const std::string window = " WINDOW win AS (ORDER BY " + key + (descending ? " DESC" : "") + ")";
        text.Lite += window;
      }
      // A descending statement always gets its ORDER BY: the engine's text has no window clause,
      // so nothing else in it states the direction. Each key occurs once after grouping, so column
      // 1 alone gives a total order for the cut below.
      if (descending || g.Chance(40)) {
        text = text + Same(" ORDER BY 1" + std::string(descending ? " DESC" : ""));
        expect.Ordered = true;
        if (g.Chance(40)) {
          const int top = g.Pick(1, 4);
          text = Sql{text.Engine + " TOP " + std::to_string(top), text.Lite + " LIMIT " + std::to_string(top)};
        }
      } else if (hasRunSum) {
        // Here the engine is held to ascending key order without being asked for it, and SQLite is
        // told to sort the same way.
        expect.Ordered = true;  // the groups' own order
        text.Lite += " ORDER BY 1";
      }
    } else if (shape == 8) {
      // Changes add up: later statements on this table work on what earlier ones left behind, in
      // both databases alike.
      change = true;
      Sql set;
      switch (g.Pick(0, 5)) {
        case 0:
          set = Same("I = I + " + std::to_string(g.Pick(-3, 3)));
          break;
        case 1:
          set = Same("S = '" + g.Word() + "', SI = SI - 1");
          break;
        case 2:
          set = Same("F = F * 2 + I");
          break;
        case 3: {
          const int cents = g.Pick(-500, 500);
          char money[32];
          std::snprintf(money, sizeof money, "%.2f", cents / 100.0);
          set = Sql{"N = " + std::string(money), "N = " + std::to_string(cents)};
          break;
        }
        case 4: {
          const int32_t day = kFirstDay + g.Pick(0, 20) * 30;
          set = Sql{"D = '" + DateText(day) + "', B = NOT B", "D = " + std::to_string(day) + ", B = NOT B"};
          break;
        }
        default:
          // Keys start at 60 or less and move by multiples of 1000, so moved and unmoved rows
          // never meet: 5 becomes 1005 and then 2005. The primary key holds even halfway through
          // the statement.
          set = Same("LI = LI + I, ID = ID + 1000");
      }
      text = Same("UPDATE " + table + " SET ") + set + g.Where();
    } else {
      change = true;
      // One DELETE in ten has no condition and empties the table, and the statements after it then
      // run on no rows.
      const Sql where = g.Chance(90) ? Same(" WHERE ") + g.Condition(2) : Sql{};
      text = Same("DELETE FROM " + table) + where;
    }

    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", text.Engine.c_str());
    int32_t affected = 0;
    std::vector<Row> engine;
    std::vector<Row> lite;
    try {
      // The last argument folds the groups outside memory in three of ten runs, which must not
      // alter the result.
      engine = RunEngine(text.Engine, affected, g.Chance(30));
    } catch (const std::exception& error) {
      // Any exception counts as a failure, so the generator may only write statements the engine
      // is meant to accept.
      report = "engine failed: " + std::string(error.what()) + "\n  " + text.Engine;
      return false;
    }
    if (change) {
      lite_.Exec(text.Lite);
      // The counts are compared first; a match does not yet show that the right rows were changed,
      // which the full read below settles.
      if (affected != lite_.Changes()) {
        report = "rows affected " + std::to_string(affected) + " and " + std::to_string(lite_.Changes()) + "\n  " +
                 text.Engine;
        return false;
      }
      // The whole table afterwards.
      const std::string all = "SELECT ID, SI, I, LI, F, N, S, D, T, TS, B FROM " + table;
      int32_t ignored = 0;
      engine = RunEngine(all, ignored);
      lite = lite_.Query("SELECT ID, SI, I, LI, F, N / 100.0, S, D, T, TS, B FROM " + table);
      // The expectation of the statement no longer applies: this is an unordered read of eleven
      // plain columns.
      expect = Expectation{};
      expect.Tolerances.assign(11, 1e-9L);
    } else {
      lite = lite_.Query(text.Lite);
    }
    const std::string difference = Compare(engine, lite, expect);
    if (difference.empty()) return true;
    report = difference + "\n  engine: " + text.Engine + "\n  sqlite: " + text.Lite;
    return false;
  }

  // One random statement that nests queries over tables `a` and `b`: IN and NOT IN sub-queries, UNION,
  // INTERSECT and EXCEPT (SQLite has no INTERSECT ALL or EXCEPT ALL), INSERT ... SELECT into the other
  // table or the same one, UPDATE and DELETE through a sub-query. `serial` (1 to 20) keeps inserted keys
  // apart.
  bool RunNested(Generator& g, const std::string& a, const std::string& b, int serial, std::string& report) {
    // Columns whose values both engines give alike, with SQLite's form.
    static const char* const keys[] = {"SI", "I", "LI", "S", "B", "D", "T", "N"};
    const auto column = [&](const std::string& key) {
      return key == "N" ? Sql{"N", "(N / 100.0)"} : Same(key);
    };
    // Each call draws anew, so the tables of one statement may be the same or different.
    const auto pickTable = [&] { return g.Chance(50) ? a : b; };
    Expectation expect;
    // Enough for the widest query here, as the shapes below select one or two columns.
    expect.Tolerances.assign(3, 1e-9L);
    Sql text;
    // Stays empty for a query; otherwise it names the one table that has to be read back
    // afterwards.
    std::string changed;
    // Two of six shapes are IN sub-queries, two are set operations, one is INSERT and one is a
    // change through a sub-query.
    const int shape = g.Pick(0, 5);
    if (shape <= 1) {
      const std::string key = keys[g.Pick(0, 7)];
      const std::string inner = pickTable();
      const std::string in = g.Chance(50) ? " IN " : " NOT IN ";
      // Both sides of IN use the same spelling of the column, so for money SQLite compares
      // quotients formed in the same way and equal cents stay equal.
      text = Same("SELECT ID, ") + column(key) + Same(" FROM " + a + " WHERE ") + column(key) +
             Same(in + "(SELECT ") + column(key) + Same(" FROM " + inner) + g.Where() + Same(")");
      if (g.Chance(40)) text = text + Same(" AND ") + g.Condition(1);
    } else if (shape <= 3) {
      static const char* const operations[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
      std::string key = keys[g.Pick(0, 7)];
      // One list serves all operands of the chain, so their number and types of columns always
      // match.
      Sql list = column(key);
      if (g.Chance(40)) list = list + Same(", ") + column(keys[g.Pick(0, 7)]);
      text = Same("SELECT ") + list + Same(" FROM " + pickTable()) + g.Where();
      for (int n = g.Pick(1, 2); n > 0; --n) {
        // The chain has no parentheses. SQLite groups such a chain from the left, so the results
        // agree only if the engine does the same.
        text = text + Same(operations[g.Pick(0, 3)]) + Same("SELECT ") + list + Same(" FROM " + pickTable()) +
               g.Where();
      }
      if (g.Chance(40)) {
        const std::string order =
            list.Engine.find(',') != std::string::npos ? " ORDER BY 1, 2" : " ORDER BY 1";
        text = text + Same(order);
        // Every column takes part in the order, so rows that tie are identical and their sequence
        // cannot show.
        expect.Ordered = true;
      }
    } else if (shape == 4) {
      const std::string target = pickTable();
      const std::string source = pickTable();
      changed = target;
      // A bit of its own per statement above the generated keys: no key inserted twice.
      const std::string offset = std::to_string(int64_t{1} << (serial + 6));
      // Every column gets a value: the data stays free of NULLs, whose comparisons the dialects treat apart.
      const std::string columns = g.Chance(50) ? "" : " (B, ID, SI, I, LI, F, N, S, D, T, TS)";
      const std::string values = columns.empty() ? "ID + " + offset + ", SI, I + 1, LI, F, N, S, D, T, TS, B"
                                                 : "B, ID + " + offset + ", SI, I + 1, LI, F, N, S, D, T, TS";
      text = Same("INSERT INTO " + target + columns + " SELECT " + values + " FROM " + source) + g.Where();
    } else {
      const std::string target = pickTable();
      changed = target;
      const std::string key = keys[g.Pick(0, 4)];
      const Sql where = Same(" WHERE " + key + (g.Chance(50) ? " IN " : " NOT IN ") + "(SELECT " + key +
                             " FROM " + pickTable()) +
                        g.Where() + Same(")");
      text = g.Chance(50) ? Same("DELETE FROM " + target) + where
                          : Same("UPDATE " + target + " SET I = I + 1") + where;
    }

    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", text.Engine.c_str());
    int32_t affected = 0;
    std::vector<Row> engine;
    std::vector<Row> lite;
    try {
      engine = RunEngine(text.Engine, affected);
    } catch (const std::exception& error) {
      report = "engine failed: " + std::string(error.what()) + "\n  " + text.Engine;
      return false;
    }
    if (!changed.empty()) {
      lite_.Exec(text.Lite);
      if (affected != lite_.Changes()) {
        report = "rows affected " + std::to_string(affected) + " and " + std::to_string(lite_.Changes()) +
                 "\n  " + text.Engine;
        return false;
      }
      int32_t ignored = 0;
      engine = RunEngine("SELECT ID, SI, I, LI, F, N, S, D, T, TS, B FROM " + changed, ignored);
      lite = lite_.Query("SELECT ID, SI, I, LI, F, N / 100.0, S, D, T, TS, B FROM " + changed);
      expect = Expectation{};
      expect.Tolerances.assign(11, 1e-9L);
    } else {
      lite = lite_.Query(text.Lite);
    }
    const std::string difference = Compare(engine, lite, expect);
    if (difference.empty()) return true;
    report = difference + "\n  engine: " + text.Engine + "\n  sqlite: " + text.Lite;
    return false;
  }

  // One random chain of UNION, INTERSECT and EXCEPT, with or without ALL, over tables `a` and `b` of
  // thousands of rows, on columns of few values: every value recurs hundreds of times on both sides.
  // SQLite has no INTERSECT ALL or EXCEPT ALL: there each row is told from its equals by its ordinal
  // among them, and the distinct operation over those pairs keeps or removes as many copies as ALL does.
  bool RunSetOperation(Generator& g, const std::string& a, const std::string& b, std::string& report) {
    static const char* const keys[] = {"SI", "B", "S", "D", "I", "N"};
    static const char* const operations[] = {"UNION",         "UNION ALL", "INTERSECT",
                                             "INTERSECT ALL", "EXCEPT",    "EXCEPT ALL"};
    // The second column comes from the first four keys and may repeat the first one.
    std::vector<std::string> columns = {keys[g.Pick(0, 5)]};
    if (g.Chance(35)) columns.push_back(keys[g.Pick(0, 3)]);
    // Three forms of the column list: for the engine, for SQLite with names, and the names alone.
    // For N and SI they are "N, SI", "(N / 100.0) AS c1, SI AS c2" and "c1, c2". The wrapped
    // SQLite queries below can refer to their columns only through such names.
    std::string list;
    std::string aliased;
    std::string names;
    for (size_t n = 0; n < columns.size(); ++n) {
      const std::string lite = columns[n] == "N" ? "(N / 100.0)" : columns[n];
      const std::string name = "c" + std::to_string(n + 1);
      list += (n == 0 ? "" : ", ") + columns[n];
      aliased += (n == 0 ? "" : ", ") + lite + " AS " + name;
      names += (n == 0 ? "" : ", ") + name;
    }
    const auto operand = [&](Sql& text) {
      const std::string table = g.Chance(50) ? a : b;
      // Mostly whole tables or most of them, so that the operands stay large.
      const Sql where = g.Chance(60) ? Sql{} : g.Where();
      text = Sql{"SELECT " + list + " FROM " + table, "SELECT " + aliased + " FROM " + table} + where;
    };
    Sql first;
    operand(first);
    std::string engine = first.Engine;
    std::string lite = first.Lite;
    for (int n = g.Pick(1, 3); n > 0; --n) {
      const std::string operation = operations[g.Pick(0, 5)];
      Sql next;
      operand(next);
      engine += " " + operation + " " + next.Engine;
      // The length test keeps the start position from wrapping below zero. UNION ALL exists in
      // SQLite and goes the plain way.
      if (operation.size() > 4 && operation.compare(operation.size() - 4, 4, " ALL") == 0 &&
          operation != "UNION ALL") {
        // The numbering has no order inside a partition and needs none, since the rows there are
        // equal. If a value occurs three times on the left and twice on the right, the pairs are
        // 1, 2, 3 and 1, 2: INTERSECT keeps two copies and EXCEPT leaves one, just as with ALL.
        const std::string ordinal = ", ROW_NUMBER() OVER (PARTITION BY " + names + ") AS o FROM (";
        lite = "SELECT " + names + " FROM (SELECT " + names + ordinal + lite + ") " +
               operation.substr(0, operation.size() - 4) + " SELECT " + names + ordinal + next.Lite + "))";
      } else {
        // Everything built so far becomes the left operand in parentheses, so the chain is grouped
        // from the left at each step. The engine's text states no grouping and has to be read the
        // same way.
        lite = "SELECT " + names + " FROM (" + lite + ") " + operation + " SELECT " + names + " FROM (" +
               next.Lite + ")";
      }
    }
    Expectation expect;
    expect.Tolerances.assign(columns.size(), 1e-9L);
    if (g.Chance(30)) {
      const std::string order = columns.size() == 2 ? " ORDER BY 1, 2" : " ORDER BY 1";
      engine += order;
      lite += order;
      expect.Ordered = true;
    }
    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", engine.c_str());
    std::vector<Row> rows;
    try {
      int32_t affected = 0;
      rows = RunEngine(engine, affected);
    } catch (const std::exception& error) {
      report = "engine failed: " + std::string(error.what()) + "\n  " + engine;
      return false;
    }
    // These statements only read, so comparing the results is enough and the tables remain usable
    // after a difference.
    const std::string difference = Compare(rows, lite_.Query(lite), expect);
    if (difference.empty()) return true;
    report = difference + "\n  engine: " + engine + "\n  sqlite: " + lite;
    return false;
  }

  // Lives as long as the fixture, that is for one test. Tables are not dropped between seeds,
  // which is why their names carry the seed.
  Lite lite_;
};

TEST_F(SqlDifferential, NestedStatementsAgreeWithSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_DIFF_CASES", "VASKOR_SQL_DIFF_SEED", 200);
  const int cases = run.Cases;
  const uint32_t firstSeed = run.FirstSeed;
  // Also the highest serial handed to RunNested, which allows no more than 20.
  constexpr int kStatementsPerTable = 20;
  int failures = 0;
  // Each pair of tables has a seed of its own, counted up from the first. A reported seed, set as
  // the first one, therefore rebuilds the failing pair straight away. The run ends early after
  // five failures.
  for (int done = 0, pair = 0; done < cases && failures < 5; ++pair) {
    const uint32_t seed = firstSeed + static_cast<uint32_t>(pair);
    Generator g(seed);
    const std::string a = "a" + std::to_string(seed);
    const std::string b = "b" + std::to_string(seed);
    for (const std::string& name : {a, b}) {
      std::vector<DataRow> rows;
      // Zero rows are possible, so empty operands and sub-queries are covered as well.
      for (int32_t id = 1, count = g.Pick(0, 40); id <= count; ++id)
        rows.push_back(RandomRow(g.Random(), id));
      CreateTables(name, rows);
    }
    for (int n = 0; n < kStatementsPerTable && done < cases; ++n, ++done) {
      std::string report;
      if (!RunNested(g, a, b, n + 1, report)) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", statement " << n + 1 << ": " << report;
        // After a difference the two databases may hold different data, and further statements
        // would only report consequences of it.
        break;
      }
    }
  }
}

TEST_F(SqlDifferential, SetOperationsOverThousandsOfRowsAgreeWithSqlite) {
  // Operands far beyond one index page of the merge: a value's rows fill many of its leaves.
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_DIFF_CASES", "VASKOR_SQL_DIFF_SEED", 16);
  constexpr int kStatementsPerTable = 8;
  int failures = 0;
  for (int done = 0, pair = 0; done < run.Cases && failures < 5; ++pair) {
    const uint32_t seed = run.FirstSeed + static_cast<uint32_t>(pair);
    Generator g(seed);
    const std::string a = "la" + std::to_string(seed);
    const std::string b = "lb" + std::to_string(seed);
    for (const std::string& name : {a, b}) {
      std::vector<DataRow> rows;
      // Against 16 words, 21 days or two flags, this many rows give each value the long runs of
      // equals the set operations are to be tried on.
      for (int32_t id = 1, count = g.Pick(1000, 4000); id <= count; ++id)
        rows.push_back(RandomRow(g.Random(), id));
      CreateTables(name, rows);
    }
    for (int n = 0; n < kStatementsPerTable && done < run.Cases; ++n, ++done) {
      std::string report;
      // There is no break after a failure, since nothing was modified. The failure limit is looked
      // at between pairs only, so one pair can report up to eight.
      if (!RunSetOperation(g, a, b, report)) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", statement " << n + 1 << ": " << report;
      }
    }
  }
}

TEST_F(SqlDifferential, RandomStatementsAgreeWithSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_DIFF_CASES", "VASKOR_SQL_DIFF_SEED", 300);
  const int cases = run.Cases;
  const uint32_t firstSeed = run.FirstSeed;
  constexpr int kStatementsPerTable = 25;
  int failures = 0;
  for (int done = 0, table = 0; done < cases && failures < 5; ++table) {
    const uint32_t seed = firstSeed + static_cast<uint32_t>(table);
    Generator g(seed);
    const std::string name = "d" + std::to_string(seed);
    std::vector<DataRow> rows;
    // At most 60 rows, which the key shift of 1000 in RunOne depends on.
    for (int32_t id = 1, count = g.Pick(0, 60); id <= count; ++id) rows.push_back(RandomRow(g.Random(), id));
    CreateTables(name, rows);
    for (int n = 0; n < kStatementsPerTable && done < cases; ++n, ++done) {
      // Counts from 0, while the failure message below counts from 1.
      if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "-- %d\n", n);
      std::string report;
      if (!RunOne(g, name, report)) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", statement " << n + 1 << ": " << report;
        // The tables may have drifted apart, so the next statement starts on fresh ones.
        break;
      }
    }
  }
}

#else

// The names match those of the full build, so the tests are listed as skipped instead of vanishing
// from the run.
TEST(SqlDifferential, RandomStatementsAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

TEST(SqlDifferential, NestedStatementsAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

TEST(SqlDifferential, SetOperationsOverThousandsOfRowsAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

#endif

}  // namespace
}  // namespace vaskor
