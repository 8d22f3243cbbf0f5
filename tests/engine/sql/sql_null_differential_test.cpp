// Random statements in the classic corpus style run on the engine and on SQLite over tables t1..tN of
// INTEGER, FLOAT and VARCHAR columns that all hold NULLs, once on tables without secondary indexes and
// once on copies with indexes on one or several of the compared columns; every result must be SQLite's.
// The dialect's two-valued logic is given to SQLite as functions: = and <> treat NULL as a value, the
// other comparisons of a NULL number are false, an ordering comparison of strings reads a NULL as the
// empty string, IN lists compare by =, LIKE of a NULL is false, || reads a NULL as empty, UPPER of a NULL
// is an empty string, a NULL tested by IN (SELECT ...) matches no row, integer '/' gives a float and
// integer AVG truncates, LOWER and LENGTH read a NULL as the empty string and SUBSTRING, TRIM, REPLACE,
// LEFT and RIGHT give NULL for an empty result. The dialect has no LIMIT (TOP), no EXISTS, no correlated
// sub-queries, no DISTINCT inside aggregates and no HAVING without GROUP BY, GROUP BY and HAVING name
// the select list, and a LIKE pattern "%" alone or with "%%" reads apart: none is generated.
// Invariant: every statement is generated in both dialects at once.
// VASKOR_SQL_NULL_DIFF_CASES sets the number of statements (a few hundred by default, in seconds),
// VASKOR_SQL_NULL_DIFF_SEED the first seed, VASKOR_SQL_DIFF_TRACE prints each statement before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

namespace vaskor::nulltest {
namespace {

#if VASKOR_HAVE_SQLITE

// ---- Values

struct Cell {
  bool Null = true;
  bool Number = false;
  double Value = 0;
  std::string Text;

  std::string Key() const {
    if (Null) return "NULL";
    if (!Number) return "'" + Text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", std::fabs(Value) < 5e-7 ? 0.0 : Value);
    return buffer;
  }
};
using Row = std::vector<Cell>;

bool SameCell(const Cell& a, const Cell& b) {
  if (a.Null || b.Null) return a.Null == b.Null;
  if (a.Number != b.Number) return false;
  if (!a.Number) return a.Text == b.Text;
  const double scale = std::max({1.0, std::fabs(a.Value), std::fabs(b.Value)});
  return std::fabs(a.Value - b.Value) <= 1e-9 * scale;
}

// ---- The dialect's comparisons for SQLite

enum Op { kEq, kNe, kLt, kGt, kLe, kGe };
const char* const kOpText[] = {"=", "<>", "<", ">", "<=", ">="};

// vcmp(op, string, a, b): the dialect's comparison of a and b; `string` when they are strings.
bool DialectCompare(int op, bool string, sqlite3_value* a, sqlite3_value* b) {
  const bool aNull = sqlite3_value_type(a) == SQLITE_NULL;
  const bool bNull = sqlite3_value_type(b) == SQLITE_NULL;
  if (op == kEq || op == kNe || !string) {
    if (aNull || bNull) {
      const bool both = aNull && bNull;
      switch (op) {
        case kEq:
          return both;
        case kNe:
          return !both;
        case kLe:
        case kGe:
          return both;
        default:
          return false;
      }
    }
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
    const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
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

void CompareFunction(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_result_int(context, DialectCompare(sqlite3_value_int(values[0]), sqlite3_value_int(values[1]) != 0,
                                             values[2], values[3])
                                  ? 1
                                  : 0);
}

// vin(string, x, item...): x equal by = to one of the items.
void InFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  const bool string = sqlite3_value_int(values[0]) != 0;
  for (int n = 2; n < count; ++n) {
    if (DialectCompare(kEq, string, values[1], values[n])) {
      sqlite3_result_int(context, 1);
      return;
    }
  }
  sqlite3_result_int(context, 0);
}

void AddDialectFunctions(sqlite3* db) {
  sqlite3_create_function(db, "vcmp", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &CompareFunction,
                          nullptr, nullptr);
  sqlite3_create_function(db, "vin", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &InFunction, nullptr,
                          nullptr);
}

// Integers read as doubles; an empty text is NULL, as the engine keeps it.
class Lite : public test::LiteDatabase<Cell> {
 public:
  Lite() : LiteDatabase(&AddDialectFunctions, {.IntegersExact = false, .EmptyTextIsNull = true}) {}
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

const char* const kWords[] = {"apple", "Apple", "banana", "cherry", "date",
                              "fig",   "grape", "kiwi",   "lemon",  "melon"};

// Every table has ID (unique, never NULL), A and B (INTEGER), F (FLOAT) and S (VARCHAR(10)); all but ID
// hold NULLs.
enum Kind { kInteger, kFloat, kString };

struct Value {
  Sql Text;
  Kind Type;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }
  std::string Word() { return kWords[Pick(0, static_cast<int>(std::size(kWords)) - 1)]; }

  // The tables a clause may refer to, by correlation name; empty for an unqualified single table.
  std::vector<std::string> Scope;

  std::string Column(const char* name) {
    if (Scope.empty()) return name;
    return Scope[static_cast<size_t>(Pick(0, static_cast<int>(Scope.size()) - 1))] + "." + name;
  }

  Value IntegerTerm() {
    switch (Pick(0, 5)) {
      case 0:
        return {Same(std::to_string(Pick(-3, 9))), kInteger};
      case 1:
        return {Same(Column("ID")), kInteger};
      case 2:
      case 3:
        return {Same(Column("A")), kInteger};
      default:
        return {Same(Column("B")), kInteger};
    }
  }
  Value FloatTerm() {
    if (Chance(25)) return {Same(std::to_string(Pick(-4, 8)) + ".5"), kFloat};
    return {Same(Column("F")), kFloat};
  }

  // A numeric expression of small values: sums, products by small constants, CASE, COALESCE, NULLIF,
  // ABS, CAST and negation.
  Value Number(int depth) {
    if (depth <= 0 || Chance(35)) return Chance(70) ? IntegerTerm() : FloatTerm();
    switch (Pick(0, 11)) {
      case 0:
      case 1: {
        Value a = Number(depth - 1);
        Value b = Number(depth - 1);
        const char* op = Chance(50) ? " + " : " - ";
        return {Same("(") + a.Text + Same(op) + b.Text + Same(")"), Wider(a.Type, b.Type)};
      }
      case 2: {
        Value a = Number(depth - 1);
        const std::string factor = std::to_string(Pick(-3, 3));
        return {Same("(") + a.Text + Same(" * " + factor + ")"), a.Type};
      }
      case 3: {
        Value a = Number(depth - 1);
        Value b = Number(depth - 1);
        // The dialect divides integers into a float.
        return {Sql{"(" + a.Text.Engine + " / " + b.Text.Engine + ")",
                    "(CAST(" + a.Text.Lite + " AS REAL) / " + b.Text.Lite + ")"},
                kFloat};
      }
      case 4: {
        Value a = Number(depth - 1);
        return {Same("-(") + a.Text + Same(")"), a.Type};
      }
      case 5: {
        Value a = Number(depth - 1);
        return {Same("ABS(") + a.Text + Same(")"), a.Type};
      }
      case 6: {
        Value a = Number(depth - 1);
        Value b = SameKind(a.Type, depth - 1);
        Sql text = Same("COALESCE(") + a.Text + Same(", ") + b.Text;
        if (Chance(40)) text = text + Same(", " + std::to_string(Pick(0, 5)));
        return {text + Same(")"), a.Type};
      }
      case 7: {
        Value a = Number(depth - 1);
        return {Same("NULLIF(") + a.Text + Same(", " + std::to_string(Pick(-1, 5)) + ")"), a.Type};
      }
      case 8: {
        Value a = Number(depth - 1);
        Value b = SameKind(a.Type, depth - 1);
        Sql text = Same("CASE WHEN ") + Condition(1) + Same(" THEN ") + a.Text;
        if (Chance(40))
          text = text + Same(" WHEN ") + Condition(1) + Same(" THEN ") + SameKind(a.Type, 0).Text;
        if (Chance(70)) text = text + Same(" ELSE ") + b.Text;
        return {text + Same(" END"), a.Type};
      }
      case 9: {
        // CASE x WHEN v compares by the dialect's =.
        Value x = Number(depth - 1);
        Value a = Number(0);
        Value b = SameKind(a.Type, 0);
        const std::string v1 = std::to_string(Pick(-2, 6));
        const std::string v2 = std::to_string(Pick(-2, 6));
        const std::string kind = "0, ";
        Sql text = Sql{"CASE " + x.Text.Engine + " WHEN " + v1 + " THEN " + a.Text.Engine,
                       "CASE WHEN vcmp(0, 0, " + x.Text.Lite + ", " + v1 + ") THEN " + a.Text.Lite};
        if (Chance(50)) {
          text = text + Sql{" WHEN " + v2 + " THEN " + b.Text.Engine,
                            " WHEN vcmp(0, 0, " + x.Text.Lite + ", " + v2 + ") THEN " + b.Text.Lite};
        }
        if (Chance(60)) text = text + Same(" ELSE ") + SameKind(a.Type, 0).Text;
        return {text + Same(" END"), a.Type};
      }
      case 10: {
        Value a = Number(depth - 1);
        if (a.Type == kFloat) return {Same("CAST(") + a.Text + Same(" AS INTEGER)"), kInteger};
        return {Sql{"CAST(" + a.Text.Engine + " AS FLOAT)", "CAST(" + a.Text.Lite + " AS REAL)"}, kFloat};
      }
      default: {
        Value a = IntegerTerm();
        Value b = IntegerTerm();
        // MOD by a constant that is never 0.
        const std::string divisor = std::to_string(Pick(2, 4));
        return {Sql{"(" + a.Text.Engine + " MOD " + divisor + ")", "(" + a.Text.Lite + " % " + divisor + ")"},
                kInteger};
      }
    }
  }

  Value SameKind(Kind kind, int depth) {
    for (int n = 0; n < 8; ++n) {
      Value v = Number(depth);
      if (v.Type == kind) return v;
    }
    return kind == kFloat ? FloatTerm() : IntegerTerm();
  }

  Value Text(int depth) {
    if (depth <= 0 || Chance(50)) {
      if (Chance(20)) return {Same("'" + Word() + "'"), kString};
      return {Same(Column("S")), kString};
    }
    switch (Pick(0, 4)) {
      case 0: {
        Value a = Text(0);
        Value b = Text(0);
        return {Sql{a.Text.Engine + " || " + b.Text.Engine,
                    "(COALESCE(" + a.Text.Lite + ", '') || COALESCE(" + b.Text.Lite + ", ''))"},
                kString};
      }
      case 1:
        return {Same("COALESCE(") + Text(0).Text + Same(", '" + Word() + "')"), kString};
      case 2:
        return {Same("NULLIF(") + Text(0).Text + Same(", '" + Word() + "')"), kString};
      case 3: {
        // UPPER of a NULL is an empty string that is not NULL.
        Value a = Text(0);
        return {Sql{"UPPER(" + a.Text.Engine + ")", "UPPER(COALESCE(" + a.Text.Lite + ", ''))"}, kString};
      }
      default:
        return {Same("CASE WHEN ") + Condition(1) + Same(" THEN ") + Text(0).Text + Same(" ELSE ") +
                    Text(0).Text + Same(" END"),
                kString};
    }
  }

  static Kind Wider(Kind a, Kind b) { return a == kFloat || b == kFloat ? kFloat : kInteger; }

  static Sql Compare(int op, const Value& a, const Value& b) {
    const bool string = a.Type == kString;
    return Sql{a.Text.Engine + " " + kOpText[op] + " " + b.Text.Engine,
               "vcmp(" + std::to_string(op) + ", " + (string ? "1" : "0") + ", " + a.Text.Lite + ", " +
                   b.Text.Lite + ")"};
  }

  Sql Condition(int depth) {
    if (depth > 0 && Chance(40)) {
      switch (Pick(0, 2)) {
        case 0:
          return Same("(") + Condition(depth - 1) + Same(" AND ") + Condition(depth - 1) + Same(")");
        case 1:
          return Same("(") + Condition(depth - 1) + Same(" OR ") + Condition(depth - 1) + Same(")");
        default:
          return Same("NOT (") + Condition(depth - 1) + Same(")");
      }
    }
    switch (Pick(0, 16)) {
      case 12: {
        // Bounds and list items that are columns too.
        const Value a{Same(Column(Chance(50) ? "A" : "B")), kInteger};
        const std::string low = Column(Chance(50) ? "B" : "ID"), high = Column(Chance(50) ? "A" : "ID");
        return Sql{a.Text.Engine + " BETWEEN " + low + " AND " + high, "(vcmp(5, 0, " + a.Text.Lite + ", " +
                                                                           low + ") AND vcmp(4, 0, " +
                                                                           a.Text.Lite + ", " + high + "))"};
      }
      case 13: {
        const Value a{Same(Column(Chance(50) ? "A" : "F")), kInteger};
        const std::string list = Column("B") + ", " + std::to_string(Pick(-2, 8)) + ", " + Column("ID");
        return Sql{a.Text.Engine + " IN (" + list + ")", "vin(0, " + a.Text.Lite + ", " + list + ")"};
      }
      case 14: {
        // A condition of constants alone, and one on an expression that may be NULL.
        if (Chance(50)) {
          const Value a{Same(std::to_string(Pick(0, 3))), kInteger};
          const Value b{Same(std::to_string(Pick(0, 3))), kInteger};
          return Compare(Pick(0, 5), a, b);
        }
        const Value a = Number(1);
        return a.Text + Same(Chance(50) ? " IS NULL" : " IS NOT NULL");
      }
      case 15:
        return Same("NOT ") + Same(Column(Chance(50) ? "A" : "S")) + Same(" IS NULL");
      case 16: {
        const Value a{Same(Column(Chance(50) ? "A" : "B")), kInteger};
        return Compare(Pick(0, 5), a, Number(1));
      }
      case 0:
      case 1: {
        // A column against a constant: what an index serves.
        const char* names[] = {"A", "B", "F", "ID"};
        const Value column{Same(Column(names[Pick(0, 3)])), kInteger};
        // Float constants against integer columns as well: 2.5 lies between two keys.
        const std::string number = Chance(30) ? std::to_string(Pick(-2, 9)) + (Chance(50) ? ".5" : ".0")
                                              : std::to_string(Pick(-2, 9));
        const Value constant{Same(number), kInteger};
        return Chance(80) ? Compare(Pick(0, 5), column, constant) : Compare(Pick(0, 5), constant, column);
      }
      case 2: {
        Value a = Number(2);
        Value b = Chance(50) ? Number(1) : Value{Same(std::to_string(Pick(-3, 9))), kInteger};
        return Compare(Pick(0, 5), a, b);
      }
      case 3: {
        Value a = Chance(60) ? Value{Same(Column(Chance(50) ? "A" : "B")), kInteger} : Number(1);
        const int lo = Pick(-3, 6);
        const std::string half = Chance(25) ? ".5" : "";
        const std::string low = std::to_string(lo) + half, high = std::to_string(lo + Pick(0, 5)) + half;
        const bool negated = Chance(25);
        const Sql between = Sql{a.Text.Engine + (negated ? " NOT" : "") + " BETWEEN " + low + " AND " + high,
                                "(vcmp(5, 0, " + a.Text.Lite + ", " + low + ") AND vcmp(4, 0, " +
                                    a.Text.Lite + ", " + high + "))"};
        return negated ? Sql{between.Engine, "NOT " + between.Lite} : between;
      }
      case 4: {
        Value a = Chance(70) ? Value{Same(Column(Chance(50) ? "A" : "B")), kInteger} : Number(1);
        std::string list = std::to_string(Pick(-2, 8)) + (Chance(15) ? ".5" : "");
        for (int n = Pick(0, 3); n > 0; --n) {
          list += ", " +
                  (Chance(15) ? std::string("NULL") : std::to_string(Pick(-2, 8)) + (Chance(15) ? ".0" : ""));
        }
        const bool negated = Chance(25);
        const Sql in{a.Text.Engine + (negated ? " NOT IN (" : " IN (") + list + ")",
                     std::string(negated ? "NOT " : "") + "vin(0, " + a.Text.Lite + ", " + list + ")"};
        return in;
      }
      case 5: {
        const Value s{Same(Column("S")), kString};
        const Value w{Same("'" + Word() + "'"), kString};
        return Chance(80) ? Compare(Pick(0, 5), s, w) : Compare(Pick(0, 5), w, s);
      }
      case 6: {
        Value a = Text(1);
        Value b = Text(1);
        return Compare(Chance(50) ? kEq : Pick(0, 5), a, b);
      }
      case 7: {
        const std::string word = Word();
        std::string pattern;
        switch (Pick(0, 3)) {
          case 0:
            pattern = word.substr(0, static_cast<size_t>(Pick(1, 3))) + "%";
            break;
          case 1:
            pattern = "%" + word.substr(word.size() - 2);
            break;
          case 2:
            pattern = "_" + word.substr(1);
            break;
          default:
            pattern = "%" + word.substr(1, 2) + "%";
        }
        const std::string s = Column("S");
        const bool negated = Chance(25);
        return Sql{s + (negated ? " NOT LIKE '" : " LIKE '") + pattern + "'",
                   std::string(negated ? "NOT " : "") + "COALESCE(" + s + " LIKE '" + pattern + "', 0)"};
      }
      case 8: {
        const char* names[] = {"A", "B", "F", "S"};
        return Same(Column(names[Pick(0, 3)]) + (Chance(50) ? " IS NULL" : " IS NOT NULL"));
      }
      case 9: {
        const std::string s = Column("S");
        const std::string w1 = Word(), w2 = Word();
        const bool negated = Chance(25);
        return Sql{s + (negated ? " NOT IN ('" : " IN ('") + w1 + "', '" + w2 + "')",
                   std::string(negated ? "NOT " : "") + "vin(1, " + s + ", '" + w1 + "', '" + w2 + "')"};
      }
      case 10: {
        // Two columns of the scope against each other.
        const Value a{Same(Column(Chance(50) ? "A" : "B")), kInteger};
        const Value b{Same(Column(Chance(50) ? "A" : "B")), kInteger};
        return Compare(Pick(0, 5), a, b);
      }
      default: {
        Value a = FloatTerm();
        Value b = Chance(50) ? FloatTerm() : IntegerTerm();
        return Compare(Pick(0, 5), a, b);
      }
    }
  }

  // A string function of a text. SUBSTRING, TRIM, REPLACE, LEFT and RIGHT give NULL for an empty
  // result, LOWER of a NULL is the empty text; positions start at 1 and lengths are never negative,
  // where the dialects part.
  Value TextFunction() {
    const Value a = Text(0);
    const std::string x = a.Text.Engine;
    const std::string y = a.Text.Lite;
    const auto emptyIsNull = [](const std::string& text) { return "NULLIF(" + text + ", '')"; };
    switch (Pick(0, 5)) {
      case 0:
        return {Sql{"LOWER(" + x + ")", "LOWER(COALESCE(" + y + ", ''))"}, kString};
      case 1: {
        const std::string start = std::to_string(Pick(1, 7));
        if (Chance(50)) {
          return {
              Sql{"SUBSTRING(" + x + " FROM " + start + ")", emptyIsNull("SUBSTR(" + y + ", " + start + ")")},
              kString};
        }
        const std::string length = std::to_string(Pick(0, 4));
        return {Sql{"SUBSTRING(" + x + " FROM " + start + " FOR " + length + ")",
                    emptyIsNull("SUBSTR(" + y + ", " + start + ", " + length + ")")},
                kString};
      }
      case 2: {
        static const char* const kinds[][2] = {{"LEADING", "LTRIM"}, {"TRAILING", "RTRIM"}, {"BOTH", "TRIM"}};
        const auto& kind = kinds[Pick(0, 2)];
        const std::string c(1, "aenpAl"[Pick(0, 5)]);
        return {Sql{std::string("TRIM(") + kind[0] + " '" + c + "' FROM " + x + ")",
                    emptyIsNull(std::string(kind[1]) + "(" + y + ", '" + c + "')")},
                kString};
      }
      case 3: {
        // A result column of REPLACE is as long as its text, so the replacement is never longer than
        // what it replaces.
        static const char* const searched[] = {"a", "an", "p", "e", "pp"};
        const std::string from = searched[Pick(0, 4)];
        const std::string to =
            std::string(static_cast<size_t>(Pick(1, static_cast<int>(from.size()))), "xAp"[Pick(0, 2)]);
        return {Sql{"REPLACE('" + from + "' WITH '" + to + "' IN " + x + ")",
                    emptyIsNull("REPLACE(" + y + ", '" + from + "', '" + to + "')")},
                kString};
      }
      case 4: {
        const std::string n = std::to_string(Pick(0, 6));
        return {Sql{"LEFT(" + x + " FOR " + n + ")", emptyIsNull("SUBSTR(" + y + ", 1, " + n + ")")},
                kString};
      }
      default: {
        // A text shorter than the count gives the empty result.
        const std::string n = std::to_string(Pick(1, 6));
        return {Sql{"RIGHT(" + x + " FOR " + n + ")", emptyIsNull("CASE WHEN LENGTH(" + y + ") >= " + n +
                                                                  " THEN SUBSTR(" + y + ", -" + n + ") END")},
                kString};
      }
    }
  }

  // A number of a text: its length or the place of a part of it, 0 for a NULL.
  Value TextNumber() {
    const Value a = Chance(30) ? TextFunction() : Text(0);
    if (Chance(50))
      return {Sql{"LENGTH(" + a.Text.Engine + ")", "LENGTH(COALESCE(" + a.Text.Lite + ", ''))"}, kInteger};
    static const char* const parts[] = {"a", "an", "pp", "e", "Ap"};
    const std::string part = parts[Pick(0, 4)];
    return {Sql{"POSITION('" + part + "' IN " + a.Text.Engine + ")",
                "INSTR(COALESCE(" + a.Text.Lite + ", ''), '" + part + "')"},
            kInteger};
  }

  // A LIKE pattern made of a word: some letters '_', one '%' at most in a place, maybe an escaped
  // letter or an escaped wildcard (which no stored word holds). Never "%" alone nor "%%", where the
  // dialects part.
  std::string Pattern(bool& escaped) {
    std::string word = Word();
    for (int n = Pick(0, 2); n > 0; --n)
      word[static_cast<size_t>(Pick(0, static_cast<int>(word.size()) - 1))] = '_';
    switch (Pick(0, 3)) {
      case 0:
        word = word.substr(0, static_cast<size_t>(Pick(1, static_cast<int>(word.size())))) + "%";
        break;
      case 1:
        word = "%" + word.substr(static_cast<size_t>(Pick(1, static_cast<int>(word.size()) - 1)));
        break;
      case 2: {
        const size_t at = static_cast<size_t>(Pick(1, static_cast<int>(word.size()) - 1));
        word = word.substr(0, at) + "%" +
               word.substr(std::min(word.size(), at + static_cast<size_t>(Pick(0, 2))));
        break;
      }
      default:
        break;
    }
    escaped = Chance(30);
    if (escaped) {
      // Before a letter, which it then stands for, or before a wildcard taken literally.
      const size_t at = static_cast<size_t>(Pick(0, static_cast<int>(word.size()) - 1));
      if (Chance(70) && word[at] != '%' && word[at] != '_') {
        word.insert(at, "!");
      } else {
        word.insert(at, Chance(50) ? "!%" : "!_");
      }
    }
    return word;
  }

  // A value of any kind for the select list.
  Value Item() {
    switch (Pick(0, 4)) {
      case 0:
        return Text(1);
      case 1:
        return {Same(Column(Chance(50) ? "A" : "F")), Chance(50) ? kInteger : kFloat};
      default:
        return Number(2);
    }
  }

 private:
  std::mt19937 random_;
};

// ---- The test

struct TableRow {
  int32_t Id;
  std::string A, B, F, S;  // SQL literals, "NULL" for a NULL
};

class SqlNullDifferential : public test::SqlTableTest {
 protected:
  // Table `name` (plain, in SQLite and the engine) and its copy `name`x with indexes in the engine.
  // Runs a statement that makes or fills a table, printed under the trace.
  void RunMaking(const std::string& text) {
    if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", text.c_str());
    int32_t affected = 0;
    RunEngine(text, affected);
  }

  void MakeTable(Generator& g, const std::string& name, int rows) {
    const std::string columns =
        " (ID INTEGER, A INTEGER, B INTEGER, F FLOAT, S VARCHAR(10), PRIMARY KEY (ID))";
    RunMaking("CREATE TABLE " + name + columns);
    RunMaking("CREATE TABLE " + name + "x" + columns);
    lite_.Exec("CREATE TABLE " + name + " (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER, F REAL, S TEXT)");
    static const char* const indexes[] = {"(A)", "(B)",    "(A, B)", "(F)",
                                          "(S)", "(B, A)", "(S, A)", "(A DESC)"};
    int made = 0;
    for (const char* columnsOfIndex : indexes) {
      if (g.Chance(45)) {
        RunMaking("CREATE INDEX " + name + "i" + std::to_string(made++) + " ON " + name + "x " +
                  columnsOfIndex);
      }
    }
    const int nulls = g.Pick(10, 40);
    for (int id = 1; id <= rows; ++id) {
      const auto maybe = [&](const std::string& literal) {
        return g.Chance(nulls) ? std::string("NULL") : literal;
      };
      const std::string values = std::to_string(id) + ", " + maybe(std::to_string(g.Pick(-2, 8))) + ", " +
                                 maybe(std::to_string(g.Pick(-2, 8))) + ", " +
                                 maybe(std::to_string(g.Pick(-8, 16) * 0.5)) + ", " +
                                 maybe("'" + g.Word() + "'");
      RunMaking("INSERT INTO " + name + " VALUES (" + values + ")");
      RunMaking("INSERT INTO " + name + "x VALUES (" + values + ")");
      lite_.Exec("INSERT INTO " + name + " VALUES (" + values + ")");
    }
  }

  std::vector<Row> RunEngine(const std::string& text, int32_t& affected) {
    return RunAndRemove(text, affected, [](TDataCursor* result) {
      return result != nullptr ? test::ResultValues<Cell>(*result, &EngineCell) : std::vector<Row>{};
    });
  }

  // One column of an engine row as a cell: an empty string is NULL, a float is read exactly.
  static Cell EngineCell(TDataCursor& result, int32_t n, const TFieldDescriptor& field, uint8_t* record) {
    Cell cell;
    const std::string text = test::FieldText(result, n, record);
    if (field.DataType == fdString) {
      cell.Null = text == "NULL" || text.empty();
      if (!cell.Null) cell.Text = text;
    } else if (text != "NULL") {
      cell.Null = false;
      cell.Number = true;
      if (field.DataType == fdBoolean) {
        cell.Value = text == "TRUE" ? 1 : 0;
      } else {
        cell.Value = std::stod(text);
        if (field.DataType == fdFloat) {
          bool isNull = false;
          double number = 0;
          result.GetField(n, record, isNull, &number);
          cell.Value = number;
        }
      }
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

  // Names every table of `tables` in the text by its plain name or its indexed copy.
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
    const std::vector<Row> lite = lite_.Query(text.Lite);
    for (const std::string& engineText : {text.Engine + " ", OnCopies(text.Engine + " ", tables)}) {
      if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", engineText.c_str());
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

  // A change on both engine tables and SQLite, compared by rows affected and the table afterwards.
  std::string RunChange(const Sql& text, const std::string& table) {
    const std::vector<std::string> tables = {table};
    lite_.Exec(text.Lite);
    const int changes = lite_.Changes();
    const std::vector<Row> after = lite_.Query("SELECT ID, A, B, F, S FROM " + table);
    for (const std::string& engineText : {text.Engine + " ", OnCopies(text.Engine + " ", tables)}) {
      if (std::getenv("VASKOR_SQL_DIFF_TRACE") != nullptr) std::fprintf(stderr, "%s\n", engineText.c_str());
      int32_t affected = 0;
      std::vector<Row> engine;
      try {
        RunEngine(engineText, affected);
        const std::string target = engineText == text.Engine + " " ? table : table + "x";
        int32_t ignored = 0;
        engine = RunEngine("SELECT ID, A, B, F, S FROM " + target, ignored);
      } catch (const std::exception& error) {
        return "engine failed: " + std::string(error.what()) + "\n  " + engineText;
      }
      if (affected != changes) {
        return "rows affected " + std::to_string(affected) + " and " + std::to_string(changes) +
               "\n  engine: " + engineText + "\n  sqlite: " + text.Lite;
      }
      const std::string difference = Compare(engine, after, false);
      if (!difference.empty()) {
        return "the table afterwards: " + difference + "\n  engine: " + engineText +
               "\n  sqlite: " + text.Lite;
      }
    }
    return {};
  }

  // An aggregate of the select list in both dialects.
  static Sql Aggregate(Generator& g) {
    switch (g.Pick(0, 7)) {
      case 0:
        return Same("COUNT(*)");
      case 1:
        return Same("COUNT(" + g.Column(g.Chance(50) ? "A" : "S") + ")");
      case 2:
        return Same("SUM(") + g.Number(1).Text + Same(")");
      case 3:
        return Same(std::string(g.Chance(50) ? "MIN(" : "MAX(") + g.Column(g.Chance(70) ? "A" : "F") + ")");
      case 4: {
        const std::string s = g.Column("S");
        return Same(std::string(g.Chance(50) ? "MIN(" : "MAX(") + s + ")");
      }
      case 5: {
        const std::string f = g.Column("F");
        return Same("AVG(" + f + ")");
      }
      case 6: {
        // AVG over integers truncates.
        const std::string a = g.Column(g.Chance(50) ? "A" : "B");
        return Sql{"AVG(" + a + ")", "(SUM(" + a + ") / COUNT(" + a + "))"};
      }
      default:
        return Same("COUNT(") + g.Number(1).Text + Same(")");
    }
  }

  // A FROM clause over `count` of the tables, with correlation names c1, c2 ...; sets the scope.
  Sql From(Generator& g, const std::vector<std::string>& tables, int count, std::vector<std::string>& used) {
    g.Scope.clear();
    Sql from = Same(" FROM ");
    bool hasWhere = false;
    Sql where;
    int chainStart = 1;  // the first table of the join chain that table n + 1 ends
    for (int n = 0; n < count; ++n) {
      const std::string table = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
      if (std::find(used.begin(), used.end(), table) == used.end()) used.push_back(table);
      const std::string alias = "c" + std::to_string(n + 1);
      if (n == 0) {
        from = from + Same(table + " " + alias);
        g.Scope.push_back(alias);
        continue;
      }
      // 0 a FROM list item, 1 and 2 INNER, 3 LEFT, 4 RIGHT: on demand only (VASKOR_SQL_NULL_DIFF_RIGHT),
      // as SQLite before 3.41 drops the preserved rows of a RIGHT JOIN after an ON with a constant false
      // term; such terms are then left out.
      const bool rightJoins = std::getenv("VASKOR_SQL_NULL_DIFF_RIGHT") != nullptr;
      const int kind = g.Pick(0, rightJoins ? 4 : 3);
      // A right outer join's ON names the tables of its own chain only, as standard SQL has it; an
      // inner or left one may name any table before it, another FROM item's too, which the loops
      // may come to read after the joined table.
      const std::string earlier = "c" + std::to_string(g.Pick(kind == 4 ? chainStart : 1, n));
      const char* links[] = {"A", "B", "ID"};
      const Value left{Same(earlier + "." + links[g.Pick(0, 2)]), kInteger};
      const Value right{Same(alias + "." + links[g.Pick(0, 2)]), kInteger};
      const Sql link = Generator::Compare(g.Chance(85) ? kEq : g.Pick(0, 5), left, right);
      g.Scope.push_back(alias);
      if (kind == 0) chainStart = n + 1;
      if (kind == 0) {
        from = from + Same(", " + table + " " + alias);
        where = hasWhere ? where + Same(" AND ") + link : link;
        hasWhere = true;
      } else {
        // An outer join keeps its ON condition to the two tables; an inner one may test more.
        const bool outer = kind >= 3;
        Sql on = link;
        if (!outer && !rightJoins && g.Chance(30)) on = on + Same(" AND ") + g.Condition(0);
        if (kind == 3 && g.Chance(30)) {
          // A test of earlier tables beside the link only decides the match.
          const std::string other = "c" + std::to_string(g.Pick(1, n));
          const Value tested{Same(other + "." + links[g.Pick(0, 2)]), kInteger};
          const Value bound{Same(std::to_string(g.Pick(-1, 6))), kInteger};
          on = on + Same(" AND ") +
               (g.Chance(50) ? Generator::Compare(g.Pick(0, 5), tested, bound) : g.Condition(0));
        }
        const char* join = kind == 4 ? " RIGHT OUTER JOIN " : outer ? " LEFT OUTER JOIN " : " INNER JOIN ";
        from = from + Same(join) + Same(table + " " + alias + " ON ") + on;
      }
    }
    if (g.Chance(70)) {
      where = hasWhere ? where + Same(" AND ") + g.Condition(2) : g.Condition(2);
      hasWhere = true;
    }
    return hasWhere ? from + Same(" WHERE ") + where : from;
  }

  // One random statement; an empty text when the engine agreed.
  // `large`: a table holds hundreds of rows, whose indexes span many pages; no joins then.
  std::string RunOne(Generator& g, const std::vector<std::string>& tables, int serial, bool large) {
    std::vector<std::string> used;
    const std::string one = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
    int shape = g.Pick(0, 15);
    if (large && shape >= 6 && shape <= 8) shape = g.Pick(0, 5);
    if (shape <= 2) {
      // Plain rows of one table, maybe ordered (ID breaks ties) and cut by TOP.
      g.Scope.clear();
      Value a = g.Item();
      Value b = g.Item();
      Sql text = Same("SELECT ID, ") + a.Text + Same(", ") + b.Text + Same(" FROM " + one);
      if (g.Chance(80)) text = text + Same(" WHERE ") + g.Condition(2);
      bool ordered = false;
      if (g.Chance(40)) {
        const std::string direction = g.Chance(50) ? " DESC" : "";
        text = text + Same(" ORDER BY " + std::to_string(g.Pick(2, 3)) + direction + ", 1" + direction);
        ordered = true;
        if (g.Chance(40)) {
          const int top = g.Pick(1, 6);
          text =
              Sql{text.Engine + " TOP " + std::to_string(top), text.Lite + " LIMIT " + std::to_string(top)};
        }
      }
      return RunQuery(text, {one}, ordered);
    }
    if (shape == 3) {
      g.Scope.clear();
      const char* columns[] = {"A", "B", "F", "S"};
      std::string list = columns[g.Pick(0, 3)];
      if (g.Chance(50)) list += std::string(", ") + columns[g.Pick(0, 3)];
      Sql text = Same("SELECT DISTINCT " + list + " FROM " + one);
      if (g.Chance(70)) text = text + Same(" WHERE ") + g.Condition(2);
      if (g.Chance(40)) {
        // Distinct rows in the order of all their columns: one order only.
        const bool two = list.find(',') != std::string::npos;
        const std::string direction = g.Chance(50) ? " DESC" : "";
        text = text + Same(" ORDER BY 1" + direction + (two ? ", 2" + direction : std::string()));
        if (g.Chance(50)) {
          const int top = g.Pick(1, 4);
          text =
              Sql{text.Engine + " TOP " + std::to_string(top), text.Lite + " LIMIT " + std::to_string(top)};
        }
        return RunQuery(text, {one}, true);
      }
      return RunQuery(text, {one}, false);
    }
    if (shape == 4) {
      // One row of aggregates.
      g.Scope.clear();
      Sql list = Aggregate(g);
      for (int n = g.Pick(0, 2); n > 0; --n) list = list + Same(", ") + Aggregate(g);
      Sql text = Same("SELECT ") + list + Same(" FROM " + one);
      if (g.Chance(70)) text = text + Same(" WHERE ") + g.Condition(2);
      return RunQuery(text, {one}, false);
    }
    if (shape == 5) {
      // Groups, with HAVING on an aggregate.
      g.Scope.clear();
      const char* keys[] = {"A", "B", "S", "F"};
      const std::string key = keys[g.Pick(0, 3)];
      // HAVING names aggregates of the select list only.
      const std::string tested = g.Chance(50) ? "COUNT(*)" : "SUM(A)";
      Sql list = Same(key + ", " + tested);
      for (int n = g.Pick(0, 2); n > 0; --n) list = list + Same(", ") + Aggregate(g);
      Sql text = Same("SELECT ") + list + Same(" FROM " + one);
      if (g.Chance(50)) text = text + Same(" WHERE ") + g.Condition(1);
      text = text + Same(" GROUP BY " + key);
      if (g.Chance(50)) {
        const Value count{Same(tested), kInteger};
        const Value bound{Same(std::to_string(g.Pick(0, 6))), kInteger};
        text = text + Same(" HAVING ") + Generator::Compare(g.Pick(0, 5), count, bound);
      }
      return RunQuery(text, {one}, false);
    }
    if (shape <= 8) {
      // Joins of two to four tables.
      const int count = g.Pick(2, 4);
      const Sql from = From(g, tables, count, used);
      Value a = g.Item();
      Value b = g.Item();
      Sql list = Same("c1.ID, ") + a.Text + Same(", ") + b.Text;
      if (g.Chance(25)) {
        const std::string key = g.Column(g.Chance(50) ? "A" : "S");
        Sql text = Same("SELECT " + key + ", COUNT(*), ") + Aggregate(g) + from + Same(" GROUP BY " + key);
        if (g.Chance(40)) text = text + Same(" HAVING COUNT(*) > " + std::to_string(g.Pick(0, 3)));
        return RunQuery(text, used, false);
      }
      if (g.Chance(25)) {
        // Ordered by the key of every table: one order only (a NULL key of an outer join's missing row
        // comes first), maybe cut by TOP.
        std::string keys;
        std::string order;
        for (int n = 1; n <= count; ++n) {
          keys += (n == 1 ? "c" : ", c") + std::to_string(n) + ".ID";
          order += (n == 1 ? "" : ", ") + std::to_string(n);
        }
        Sql text = Same("SELECT " + keys + ", ") + a.Text + from + Same(" ORDER BY " + order);
        if (g.Chance(50)) {
          const int top = g.Pick(1, 6);
          text =
              Sql{text.Engine + " TOP " + std::to_string(top), text.Lite + " LIMIT " + std::to_string(top)};
        }
        return RunQuery(text, used, true);
      }
      return RunQuery(Same("SELECT ") + list + from, used, false);
    }
    if (shape == 9) {
      // IN and NOT IN a sub-query; its column holds no NULL, where the dialects part.
      g.Scope.clear();
      const std::string inner = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
      const char* columns[] = {"A", "B", "ID"};
      const std::string tested = columns[g.Pick(0, 2)];
      const std::string selected = columns[g.Pick(0, 2)];
      // A NULL tested value matches no row in either dialect; a NULL among the rows matches nothing.
      Sql condition = g.Chance(50) ? Same(selected + " IS NOT NULL") : g.Condition(1);
      if (g.Chance(40)) condition = condition + Same(" AND ") + g.Condition(1);
      if (g.Chance(25)) {
        // A sub-query nested in the sub-query.
        const std::string third = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
        condition = condition + Sql{" AND B IN (SELECT A FROM " + third + ")",
                                    " AND COALESCE(B IN (SELECT A FROM " + third + "), 0)"};
        if (std::find(used.begin(), used.end(), third) == used.end()) used.push_back(third);
      }
      Sql sub = Same("SELECT " + selected + " FROM " + inner + " WHERE ") + condition;
      if (g.Chance(20)) {
        // GROUP BY names columns of the select list only: one row of the aggregate.
        sub = Same(std::string(g.Chance(50) ? "SELECT MAX(" : "SELECT MIN(") + selected + ") FROM " + inner +
                   " WHERE ") +
              condition;
      } else if (g.Chance(15)) {
        sub = Same("SELECT DISTINCT " + selected + " FROM " + inner + " WHERE ") + condition;
      }
      const bool negated = g.Chance(40);
      Sql text = Sql{"SELECT ID, A, S FROM " + one + " WHERE " + tested + (negated ? " NOT IN (" : " IN (") +
                         sub.Engine + ")",
                     "SELECT ID, A, S FROM " + one + " WHERE " + (negated ? "NOT " : "") + "COALESCE(" +
                         tested + " IN (" + sub.Lite + "), 0)"};
      if (g.Chance(40)) text = text + Same(" AND ") + g.Condition(1);
      for (const std::string& table : {one, inner}) {
        if (std::find(used.begin(), used.end(), table) == used.end()) used.push_back(table);
      }
      return RunQuery(text, used, false);
    }
    if (shape == 10) {
      g.Scope.clear();
      static const char* const operations[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
      const bool two = g.Chance(50);
      const auto operand = [&] {
        const std::string table = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
        if (std::find(used.begin(), used.end(), table) == used.end()) used.push_back(table);
        Sql text =
            Same(std::string("SELECT ") + (g.Chance(50) ? "A" : "B") + (two ? ", S" : "") + " FROM " + table);
        if (g.Chance(70)) text = text + Same(" WHERE ") + g.Condition(1);
        return text;
      };
      Sql text = operand();
      for (int n = g.Pick(1, 2); n > 0; --n) text = text + Same(operations[g.Pick(0, 3)]) + operand();
      return RunQuery(text, used, false);
    }
    if (shape == 12) {
      // String functions in the select list and in WHERE.
      g.Scope.clear();
      const Value a = g.TextFunction();
      const Value b = g.Chance(50) ? g.TextFunction() : g.TextNumber();
      Sql text = Same("SELECT ID, ") + a.Text + Same(", ") + b.Text + Same(" FROM " + one);
      switch (g.Pick(0, 3)) {
        case 0:
          text =
              text + Same(" WHERE ") +
              Generator::Compare(g.Pick(0, 5), g.TextFunction(), Value{Same("'" + g.Word() + "'"), kString});
          break;
        case 1:
          text = text + Same(" WHERE ") + Generator::Compare(g.Pick(0, 5), g.TextFunction(), g.Text(1));
          break;
        case 2:
          text = text + Same(" WHERE ") +
                 Generator::Compare(g.Pick(0, 5), g.TextNumber(),
                                    Value{Same(std::to_string(g.Pick(0, 5))), kInteger});
          break;
        default:
          break;
      }
      return RunQuery(text, {one}, false);
    }
    if (shape == 13) {
      // Several keys in mixed directions over columns with NULLs, ID last: one order only.
      g.Scope.clear();
      std::vector<int> keys = {2, 3, 4, 5};
      std::shuffle(keys.begin(), keys.end(), std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
      keys.resize(static_cast<size_t>(g.Pick(1, 3)));
      std::string order;
      for (const int key : keys) order += std::to_string(key) + (g.Chance(50) ? " DESC, " : ", ");
      order += g.Chance(50) ? "1 DESC" : "1";
      Sql text = Same("SELECT ID, A, B, F, S FROM " + one);
      if (g.Chance(60)) text = text + Same(" WHERE ") + g.Condition(1);
      text = text + Same(" ORDER BY " + order);
      if (g.Chance(30)) {
        const int top = g.Pick(1, 6);
        text = Sql{text.Engine + " TOP " + std::to_string(top), text.Lite + " LIMIT " + std::to_string(top)};
      }
      return RunQuery(text, {one}, true);
    }
    if (shape == 14) {
      // LIKE with '_', '%' and an escape character, of a column or of an expression over it; a NULL
      // matches no pattern.
      g.Scope.clear();
      Value tested{Same("S"), kString};
      if (g.Chance(30)) tested = g.Chance(50) ? g.TextFunction() : g.Text(1);
      bool escaped = false;
      const std::string pattern = g.Pattern(escaped);
      const std::string tail = "'" + pattern + "'" + (escaped ? " ESCAPE '!'" : "");
      const bool negated = g.Chance(30);
      Sql condition{
          tested.Text.Engine + (negated ? " NOT LIKE " : " LIKE ") + tail,
          std::string(negated ? "NOT " : "") + "COALESCE(" + tested.Text.Lite + " LIKE " + tail + ", 0)"};
      if (g.Chance(30)) condition = condition + Same(g.Chance(50) ? " AND " : " OR ") + g.Condition(1);
      return RunQuery(Same("SELECT ID, S FROM " + one + " WHERE ") + condition, {one}, false);
    }
    if (shape == 15) {
      // Aggregates over no rows and over groups of NULLs only. (HAVING needs GROUP BY here.)
      g.Scope.clear();
      Sql list = Aggregate(g);
      for (int n = g.Pick(1, 3); n > 0; --n) list = list + Same(", ") + Aggregate(g);
      static const char* const few[] = {"ID > 100", "A > 20", "B IS NULL", "S IS NULL",
                                        "F IS NULL AND A IS NULL"};
      const Sql where = g.Chance(70) ? Same(few[g.Pick(0, 4)]) : g.Condition(1);
      if (g.Chance(40))
        return RunQuery(Same("SELECT COUNT(*), ") + list + Same(" FROM " + one + " WHERE ") + where, {one},
                        false);
      const char* keys[] = {"A", "B", "S", "F"};
      const std::string key = keys[g.Pick(0, 3)];
      Sql text = Same("SELECT " + key + ", COUNT(*), ") + list + Same(" FROM " + one + " WHERE ") + where +
                 Same(" GROUP BY " + key);
      if (g.Chance(40)) {
        const Value count{Same("COUNT(*)"), kInteger};
        const Value bound{Same(std::to_string(g.Pick(0, 3))), kInteger};
        text = text + Same(" HAVING ") + Generator::Compare(g.Pick(0, 5), count, bound);
      }
      return RunQuery(text, {one}, false);
    }
    // UPDATE or DELETE, then the table.
    g.Scope.clear();
    Sql text;
    switch (g.Pick(0, 5)) {
      case 0:
        text = Same("DELETE FROM " + one + " WHERE ") + g.Condition(2);
        break;
      case 4:
        text = Same("UPDATE " + one + " SET A = B, B = A WHERE ") + g.Condition(1);
        break;
      case 5: {
        const std::string inner = tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
        const bool negated = g.Chance(40);
        const Sql sub = Same("SELECT B FROM " + inner + " WHERE ") + g.Condition(1);
        text = Sql{"DELETE FROM " + one + " WHERE A" + (negated ? " NOT IN (" : " IN (") + sub.Engine + ")",
                   "DELETE FROM " + one + " WHERE " + (negated ? "NOT " : "") + "COALESCE(A IN (" + sub.Lite +
                       "), 0)"};
        if (inner != one) return RunChange(text, one);
        break;
      }
      case 1: {
        Value v = g.SameKind(kInteger, 1);
        text = Same("UPDATE " + one + " SET A = ") + v.Text + Same(" WHERE ") + g.Condition(2);
        break;
      }
      case 2:
        // + 0 turns a -0 into 0: the index keys of a float tell -0 from 0, which = does not (a
        // difference of the file format, kept).
        text = Same("UPDATE " + one + " SET S = ") +
               (g.Chance(30) ? Same("NULL") : Same("'" + g.Word() + "'")) + Same(", F = (") +
               g.SameKind(kFloat, 1).Text + Same(") + 0") + Same(" WHERE ") + g.Condition(1);
        break;
      default: {
        const std::string source =
            tables[static_cast<size_t>(g.Pick(0, static_cast<int>(tables.size()) - 1))];
        const std::string offset = std::to_string(1000 * serial);
        // Rows the tables were made with only: every statement's keys lie apart.
        text = Same("INSERT INTO " + one + " SELECT ID + " + offset + ", B, A, F, S FROM " + source +
                    " WHERE ID < 1000 AND ") +
               g.Condition(1);
        if (source != one) {
          // Both engine tables read the plain source.
          return RunChange(text, one);
        }
        text = Same("INSERT INTO " + one + " SELECT ID + " + offset + ", B, A, F, S FROM " + one +
                    " WHERE ID < 1000 AND ") +
               g.Condition(1);
      }
    }
    return RunChange(text, one);
  }

  Lite lite_;
};

TEST_F(SqlNullDifferential, StatementsOverTablesWithNullsAgreeWithSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_NULL_DIFF_CASES", "VASKOR_SQL_NULL_DIFF_SEED", 300);
  constexpr int kStatementsPerTables = 30;
  int failures = 0;
  int agreed = 0;
  for (int done = 0, set = 0; done < run.Cases && failures < 5; ++set) {
    const uint32_t seed = run.FirstSeed + static_cast<uint32_t>(set);
    Generator g(seed);
    std::vector<std::string> tables;
    const bool large = g.Chance(10);
    for (int n = 1, count = g.Pick(2, 4); n <= count; ++n) {
      // Names come again in every set: the database keeps a lock slot for every name it has seen.
      const std::string name = "t" + std::to_string(n);
      MakeTable(g, name, large && n == 1 ? g.Pick(200, 700) : g.Pick(0, 14));
      tables.push_back(name);
    }
    for (int n = 0; n < kStatementsPerTables && done < run.Cases; ++n, ++done) {
      const std::string report = RunOne(g, tables, n + 1, large);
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

// Joins of many small tables in the corpus style: FROM lists or chains of INNER JOINs whose equalities
// form a tree over the tables. Each linking column is a permutation of the row numbers with at most one
// NULL, so every join stays as small as one table while the join order has the whole search space.
// VASKOR_SQL_JOIN_TABLES sets the most tables of one join (64 at most).
TEST_F(SqlNullDifferential, JoinsOfManyTablesAgreeWithSqlite) {
  const test::DifferentialRun run =
      test::ReadDifferentialRun("VASKOR_SQL_NULL_DIFF_CASES", "VASKOR_SQL_NULL_DIFF_SEED", 40);
  const char* most = std::getenv("VASKOR_SQL_JOIN_TABLES");
  const int tableCount = std::clamp(most != nullptr ? std::atoi(most) : 12, 4, 64);
  int agreed = 0;
  Generator g(run.FirstSeed);
  std::vector<std::string> tables;
  for (int n = 1; n <= tableCount; ++n) {
    const std::string name = "m" + std::to_string(n);
    const int rows = g.Pick(1, 6);
    const std::string columns =
        " (ID INTEGER, A INTEGER, B INTEGER, F FLOAT, S VARCHAR(10), PRIMARY KEY (ID))";
    RunMaking("CREATE TABLE " + name + columns);
    RunMaking("CREATE TABLE " + name + "x" + columns);
    if (g.Chance(60)) RunMaking("CREATE INDEX " + name + "a ON " + name + "x (A)");
    if (g.Chance(60)) RunMaking("CREATE INDEX " + name + "b ON " + name + "x (B)");
    if (g.Chance(30)) RunMaking("CREATE INDEX " + name + "ab ON " + name + "x (A, B)");
    lite_.Exec("CREATE TABLE " + name + " (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER, F REAL, S TEXT)");
    std::vector<int> a(static_cast<size_t>(rows)), b(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) a[static_cast<size_t>(r)] = b[static_cast<size_t>(r)] = r + 1;
    std::mt19937 shuffle(static_cast<uint32_t>(g.Pick(0, 1 << 30)));
    std::shuffle(a.begin(), a.end(), shuffle);
    std::shuffle(b.begin(), b.end(), shuffle);
    const int nullA = g.Chance(30) ? g.Pick(0, rows - 1) : -1;
    const int nullB = g.Chance(30) ? g.Pick(0, rows - 1) : -1;
    for (int r = 0; r < rows; ++r) {
      const size_t at = static_cast<size_t>(r);
      const std::string values =
          std::to_string(r + 1) + ", " + (r == nullA ? std::string("NULL") : std::to_string(a[at])) + ", " +
          (r == nullB ? std::string("NULL") : std::to_string(b[at])) + ", " +
          (g.Chance(20) ? std::string("NULL") : std::to_string(g.Pick(-4, 4) * 0.5)) + ", '" + g.Word() + "'";
      RunMaking("INSERT INTO " + name + " VALUES (" + values + ")");
      RunMaking("INSERT INTO " + name + "x VALUES (" + values + ")");
      lite_.Exec("INSERT INTO " + name + " VALUES (" + values + ")");
    }
    tables.push_back(name);
  }
  int failures = 0;
  for (int done = 0; done < run.Cases && failures < 5; ++done) {
    const int count = g.Pick(4, tableCount);
    std::vector<std::string> chosen = tables;
    std::shuffle(chosen.begin(), chosen.end(), std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
    chosen.resize(static_cast<size_t>(count));
    static const char* const links[] = {"A", "B", "ID"};
    const bool chain = g.Chance(30);
    // In a chain of JOINs the links are the ON conditions; in a FROM list they join WHERE.
    std::vector<Sql> conditions;
    std::vector<Sql> ons(static_cast<size_t>(count));
    for (int n = 1; n < count; ++n) {
      const std::string parent = "x" + std::to_string(g.Pick(0, n - 1));
      const std::string left = parent + "." + links[g.Pick(0, 2)];
      const std::string right = "x" + std::to_string(n) + "." + links[g.Pick(0, 2)];
      const Sql link = g.Chance(50) ? Sql{left + " = " + right, left + " IS " + right}
                                    : Sql{right + " = " + left, right + " IS " + left};
      if (chain) {
        ons[static_cast<size_t>(n)] = link;
      } else {
        conditions.push_back(link);
      }
    }
    for (int n = g.Pick(0, 2); n > 0; --n) {
      g.Scope = {"x" + std::to_string(g.Pick(0, count - 1))};
      conditions.push_back(g.Condition(0));
    }
    Sql from = Same(" FROM " + chosen[0] + " x0");
    for (int n = 1; n < count; ++n) {
      const std::string item = chosen[static_cast<size_t>(n)] + " x" + std::to_string(n);
      from = chain ? from + Same(" INNER JOIN " + item + " ON ") + ons[static_cast<size_t>(n)]
                   : from + Same(", " + item);
    }
    std::shuffle(conditions.begin(), conditions.end(),
                 std::mt19937(static_cast<uint32_t>(g.Pick(0, 1 << 30))));
    Sql where;
    for (size_t n = 0; n < conditions.size(); ++n)
      where = where + Same(n == 0 ? " WHERE " : " AND ") + conditions[n];
    const std::string last = "x" + std::to_string(count - 1);
    const std::string middle = "x" + std::to_string(count / 2);
    Sql text = Same("SELECT x0.ID, " + middle + ".S, " + last + ".ID, " + last + ".F") + from + where;
    if (g.Chance(20)) text = Same("SELECT COUNT(*), SUM(" + middle + ".A)") + from + where;
    const std::string report = RunQuery(text, chosen, false);
    if (!report.empty()) {
      ++failures;
      ADD_FAILURE() << "join " << done + 1 << " of " << count << " tables: " << report;
    } else {
      ++agreed;
    }
  }
  RecordProperty("agreed", agreed);
}

#else

TEST(SqlNullDifferential, StatementsOverTablesWithNullsAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

TEST(SqlNullDifferential, JoinsOfManyTablesAgreeWithSqlite) {
  GTEST_SKIP() << "built without SQLite";
}

#endif

}  // namespace
}  // namespace vaskor::nulltest
