// Tests of the rows a canned SELECT generates for an ORDER BY ... TOP without an index: the kept rows judge
// most rows on the driver's record alone, and the result must still be the first rows of the full order,
// NULLs, ties at the cut, descending and second keys included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::TRow;
using Lines = std::vector<std::string>;

constexpr int32_t kCount = 2500;

// Few distinct values, so that the cut of a TOP falls inside a run of equal keys; NULLs spread through.
std::vector<TRow> ManyRows() {
  std::vector<TRow> rows;
  for (int32_t n = 0; n < kCount; ++n) {
    TRow row;
    row.Id = static_cast<int32_t>((static_cast<int64_t>(n) * 1543) % kCount) + 1;
    if (n % 9 != 4) row.Grp = (n * 37) % 13 - 6;
    if (n % 11 != 7) {
      char name[16];
      std::snprintf(name, sizeof name, "%s%02d", n % 3 == 0 ? "Name" : "name", (n * 5) % 17);
      row.Name = name;
    }
    row.Amount = static_cast<double>((n * 7) % 19) + 0.5;
    row.Flag = n % 2 == 0;
    rows.push_back(row);
  }
  return rows;
}

// How two rows compare on one column, NULL before every value.
int CompareColumn(const TRow& a, const TRow& b, const std::string& column, bool noCase) {
  const auto order = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
  if (column == "Grp") {
    if (!a.Grp || !b.Grp) return order(a.Grp.has_value(), b.Grp.has_value());
    return order(*a.Grp, *b.Grp);
  }
  if (column == "Name") {
    if (a.Name.empty() || b.Name.empty()) return order(!a.Name.empty(), !b.Name.empty());
    if (!noCase) return order(a.Name, b.Name);
    const auto upper = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text;
    };
    return order(upper(a.Name), upper(b.Name));
  }
  if (column == "Flag") return order(a.Flag, b.Flag);
  return order(a.Amount, b.Amount);
}

struct TKey {
  std::string Column;
  bool Descending;
};

struct TopCase {
  std::string Order;  // the ORDER BY clause's text
  std::vector<TKey> Keys;
  int32_t Top;
  bool NoCase = false;
  std::string Where;  // a condition on Flag, or none
};
TopCase Case(std::string order, std::vector<TKey> keys, int32_t top, bool noCase = false,
             std::string where = "") {
  return {std::move(order), std::move(keys), top, noCase, std::move(where)};
}

class GenerateTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    rows_ = ManyRows();
    CreateTable(rows_);
  }

  // The first `top` rows of the full order, ties in scan order.
  Lines Expected(const TopCase& c) const {
    std::vector<const TRow*> sorted;
    for (const TRow& row : rows_) {
      if (c.Where.empty() || row.Flag) sorted.push_back(&row);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TRow* a, const TRow* b) {
      for (const TKey& key : c.Keys) {
        const int result = CompareColumn(*a, *b, key.Column, c.NoCase);
        if (result != 0) return key.Descending ? result > 0 : result < 0;
      }
      return false;
    });
    Lines lines;
    for (size_t i = 0; i < sorted.size() && static_cast<int64_t>(i) < c.Top; ++i) {
      const TRow& row = *sorted[i];
      char amount[32];
      std::snprintf(amount, sizeof amount, "%g", row.Amount);
      lines.push_back(std::to_string(row.Id) + "|" + (row.Grp ? std::to_string(*row.Grp) : "NULL") + "|" +
                      (row.Name.empty() ? "NULL" : row.Name) + "|" + amount + "|" +
                      (row.Flag ? "TRUE" : "FALSE"));
    }
    return lines;
  }

  std::vector<TRow> rows_;
};

TEST_F(GenerateTest, ATopWithoutAnIndexKeepsTheFirstRowsOfTheFullOrder) {
  const std::vector<TopCase> cases = {
      // NULLs sort first: a small TOP holds nothing else, a larger one reaches past them.
      Case("Grp", {{"Grp", false}}, 1),
      Case("Grp", {{"Grp", false}}, 150),
      Case("Grp", {{"Grp", false}}, 600),
      Case("Grp DESC", {{"Grp", true}}, 70),
      // Descending, NULLs come last: a TOP that reaches them.
      Case("Grp DESC", {{"Grp", true}}, kCount - 100),
      Case("Name", {{"Name", false}}, 300),
      Case("Name DESC", {{"Name", true}}, 45),
      Case("Name NOCASE", {{"Name", false}}, 120, true),
      Case("3 DESC NOCASE", {{"Name", true}}, 120, true),
      Case("Amount", {{"Amount", false}}, 100),
      Case("Amount DESC", {{"Amount", true}}, 100),
      Case("Flag DESC", {{"Flag", true}}, 5),
      Case("Flag, Grp DESC", {{"Flag", false}, {"Grp", true}}, 1300),
      // Rows equal on the first key are told apart by the second one.
      Case("Grp, Amount DESC", {{"Grp", false}, {"Amount", true}}, 400),
      Case("Grp DESC, Name", {{"Grp", true}, {"Name", false}}, 333),
      Case("Amount, Grp DESC, Name", {{"Amount", false}, {"Grp", true}, {"Name", false}}, 77),
      // Rows the condition passes, judged after it.
      Case("Grp", {{"Grp", false}}, 250, false, "Flag"),
      Case("Name DESC", {{"Name", true}}, 90, false, "Flag"),
      Case("Grp", {{"Grp", false}}, 0),
      Case("Grp", {{"Grp", false}}, kCount),
      Case("Grp DESC", {{"Grp", true}}, kCount + 1),
  };
  for (const TopCase& c : cases) {
    const std::string text = "SELECT ID, Grp, Name, Amount, Flag FROM t" +
                             (c.Where.empty() ? "" : " WHERE " + c.Where) + " ORDER BY " + c.Order + " TOP " +
                             std::to_string(c.Top);
    EXPECT_EQ(Select(text), Expected(c)) << text;
  }
}

// A key the result computes is judged on the built row: it orders as the column it doubles.
TEST_F(GenerateTest, AComputedKeyOrdersAsItsColumn) {
  const auto ids = [](const Lines& lines) {
    Lines first;
    for (const std::string& line : lines) first.push_back(line.substr(0, line.find('|')));
    return first;
  };
  EXPECT_EQ(ids(Select("SELECT ID, Grp * 2 AS Twice FROM t ORDER BY Twice DESC TOP 200")),
            ids(Expected(Case("Grp DESC", {{"Grp", true}}, 200))));
}

// A computed -0 (0 / -3) is the value 0, as = and GROUP BY take it: DISTINCT and the set operations,
// which tell rows apart by their bytes, keep one of them, and the result reads 0.
TEST_F(GenerateTest, AComputedNegativeZeroIsOneValueWithZero) {
  const std::string mixed = "CASE WHEN Flag THEN Amount * 0 ELSE Amount * 0 / -3 END";
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT ID, Amount * 0 / -3, -(Amount * 0) FROM t WHERE ID = 1", {"1|0|0"}},
      {"SELECT DISTINCT " + mixed + " FROM t", {"0"}},
      {"SELECT DISTINCT " + mixed + ", Flag FROM t WHERE ID <= 2", {"0|FALSE", "0|TRUE"}},
      {"SELECT " + mixed + " AS Z, COUNT(*) FROM t GROUP BY Z", {"0|2500"}},
      {"SELECT Amount * 0 FROM t WHERE ID = 1 UNION SELECT Amount * 0 / -3 FROM t WHERE ID = 2", {"0"}},
      {"SELECT Amount * 0 / -3 FROM t WHERE ID = 1 INTERSECT SELECT Amount * 0 FROM t WHERE ID = 2", {"0"}},
      {"SELECT Amount * 0 FROM t WHERE ID = 1 EXCEPT SELECT Amount * 0 / -3 FROM t WHERE ID = 2", {}},
      {"SELECT Amount * 0 / -3 FROM t WHERE ID <= 3 UNION ALL SELECT Amount * 0 FROM t WHERE ID = 1",
       {"0", "0", "0", "0"}},
  };
  for (const Case& c : cases) {
    Lines rows = Select(c.Text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows) << c.Text;
  }
}

// A table with a memo is read record by record: the kept rows judge each row on the cursor's record.
TEST_F(GenerateTest, ATopOverATableReadRecordByRecordKeepsTheFirstRows) {
  Prepared("CREATE TABLE m (ID INTEGER, Amount FLOAT, Note MEMO)").Execute({}, nullptr, false);
  std::vector<std::pair<int, std::optional<int>>> rows;
  for (int n = 1; n <= 400; ++n) {
    const std::optional<int> amount = n % 13 == 0 ? std::nullopt : std::optional<int>((n * 17) % 23);
    rows.emplace_back(n, amount);
    const std::string value = amount ? std::to_string(*amount) : "NULL";
    Prepared("INSERT INTO m (ID, Amount, Note) VALUES (" + std::to_string(n) + ", " + value + ", 'x')")
        .Execute({}, nullptr, false);
  }
  for (const bool descending : {false, true}) {
    std::vector<std::pair<int, std::optional<int>>> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      return descending ? a.second > b.second : a.second < b.second;  // NULL first ascending
    });
    Lines expected;
    for (size_t i = 0; i < 40; ++i) {
      expected.push_back(std::to_string(sorted[i].first) + "|" +
                         (sorted[i].second ? std::to_string(*sorted[i].second) : "NULL"));
    }
    const std::string text =
        std::string("SELECT ID, Amount FROM m ORDER BY Amount") + (descending ? " DESC" : "") + " TOP 40";
    EXPECT_EQ(Select(text), expected) << text;
  }
}

// Plain rows go into the result many at a time: every row is there, read forward and backward, and an
// abort keeps each row made before it, however many of them were still waiting to go in.
TEST_F(GenerateTest, PlainRowsAllGoInAlsoThroughAnAbort) {
  // The result reads in the order of ID; the scan reads t's records in the order they were appended.
  const auto byId = [](std::vector<TRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Id < b.Id; });
    return rows;
  };
  Lines expected;
  for (const TRow& row : byId(rows_)) {
    if (row.Flag)
      expected.push_back(std::to_string(row.Id) + "|" + (row.Grp ? std::to_string(*row.Grp) : "NULL"));
  }
  TQueryStatement& statement = Prepared("SELECT ID, Grp FROM t WHERE Flag");
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Rows(*result), expected);
  Lines backward;
  std::vector<uint8_t> record(result->RecordSize());
  result->SetToEnd();
  while (result->GetPriorRecord(record.data()) == 0) {
    bool isNull = false;
    uint8_t value[8] = {};
    result->GetField(1, record.data(), isNull, value);
    std::string line = std::to_string(GetInt32LE(value)) + "|";
    result->GetField(2, record.data(), isNull, value);
    backward.push_back(line + (isNull ? "NULL" : std::to_string(GetInt32LE(value))));
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);

  // The abort at 40 percent comes as the 1000th record is read: the rows of the 999 before it stay.
  session_->SetProgressSteps(100);
  statement.SetOnQueryProgress(
      nullptr, [](void*, uint16_t percent, uint8_t& abort) { abort = percent >= 40 ? 1 : 0; });
  result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(statement.LastExecutionFinished());
  Lines before;
  for (const TRow& row : byId({rows_.begin(), rows_.begin() + 999})) {
    if (row.Flag)
      before.push_back(std::to_string(row.Id) + "|" + (row.Grp ? std::to_string(*row.Grp) : "NULL"));
  }
  EXPECT_EQ(statement.RowsAffected, static_cast<int32_t>(before.size()));
  EXPECT_EQ(Rows(*result), before);
}

// The scan reports each percent that reaches the last report plus the step, whatever the row count,
// and 100 at the end when the last report fell short of it.
TEST_F(GenerateTest, TheScanReportsItsProgressInSteps) {
  struct ProgressCase {
    uint16_t Steps;
    int32_t Rows;  // the first rows of t by ID
  };
  const ProgressCase cases[] = {{4, 7}, {3, 2500}, {7, 333}, {100, 13}, {100, 2500}, {0, 50}, {40, 1}};
  for (const ProgressCase& c : cases) {
    session_->SetProgressSteps(c.Steps);
    const int step = session_->ProgressStep();
    std::vector<int> expected;
    int last = 0;
    for (int64_t n = 1; n <= c.Rows; ++n) {
      const int percent = static_cast<int>(n * 100 / c.Rows);
      if (percent >= last + step) expected.push_back(last = percent);
    }
    if (last != 100) expected.push_back(100);
    TQueryStatement& statement =
        Prepared("SELECT Grp, Amount * 2 FROM t WHERE ID <= " + std::to_string(c.Rows) + " ORDER BY Grp");
    std::vector<int> reported;
    statement.SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t& abort) {
      reported.push_back(percent);
      abort = 0;
    });
    statement.Execute({}, nullptr, false);
    EXPECT_EQ(reported, expected) << c.Steps << " steps over " << c.Rows << " rows";
  }
}

}  // namespace
}  // namespace vaskor
