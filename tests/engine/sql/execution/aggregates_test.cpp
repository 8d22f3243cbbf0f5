// Aggregate arithmetic on native values: the input conversions, folding by type, wrap-around of
// integer sums, MIN and MAX from a NULL group, and the finishing of AVG and STDDEV.
#include "engine/sql/execution/aggregates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/rtl/bcd.h"

namespace vaskor {
namespace {

// A value buffer of the width the routines expect.
struct Value {
  // The buffer starts as zeros, so the bytes behind a short value are known. The whole-buffer
  // comparisons in MinAndMaxOrderEveryType depend on that.
  uint8_t Bytes[kAggregateValueSize] = {};

  // Copies the native bytes of `v` to the front of the buffer. T must fit in kAggregateValueSize,
  // as nothing here checks it.
  template <class T>
  static Value Of(T v) {
    Value value;
    std::memcpy(value.Bytes, &v, sizeof v);
    return value;
  }
  // The terminating zero is copied too, so the text may be at most kAggregateValueSize - 1
  // characters long.
  static Value Text(const std::string& s) {
    Value value;
    std::memcpy(value.Bytes, s.c_str(), s.size() + 1);
    return value;
  }
  // `c` counts ten-thousandths, so 25000 is 2.5; `scale` is the number of decimal places given to
  // the BCD value.
  static Value Money(TCurrency c, int scale) {
    Value value;
    CurrencyToBcd(scale, value.Bytes, c);
    return value;
  }
  // The caller picks T for what the buffer holds now, which after an in-place conversion may be
  // another type than the one stored. Copying avoids reading the bytes through a pointer of the
  // wrong type.
  template <class T>
  T As() const {
    T v;
    std::memcpy(&v, Bytes, sizeof v);
    return v;
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that gives a result.
  TCurrency Currency() const {
    TCurrency c = 0;
    EXPECT_TRUE(TryBcdToCurrency(Bytes, c));
    return c;
  }
};

TEST(AggregateInputValue, SumsWidenIntegersAndCountGivesOne) {
  // The conversion works in place: two bytes go in and four come out. Without sign extension the
  // zeros behind them would make -7 read as 65529.
  Value small = Value::Of<int16_t>(-7);
  AggregateInputValue(akSum, fdSmallInt, small.Bytes);
  EXPECT_EQ(small.As<int32_t>(), -7);

  // The opposite case to the small integer: extending the sign of an unsigned word would give -1.
  Value word = Value::Of<uint16_t>(65535);
  AggregateInputValue(akAvg, fdWord, word.Bytes);
  EXPECT_EQ(word.As<int32_t>(), 65535);

  // Left at 32 bits, with zeros behind, -2 would read as 4294967294.
  Value integer = Value::Of<int32_t>(-2);
  AggregateInputValue(akRunSum, fdInteger, integer.Bytes);
  EXPECT_EQ(integer.As<int64_t>(), -2) << "sign-extended to 64 bits";

  Value date = Value::Of<int32_t>(733000);
  AggregateInputValue(akSum, fdDate, date.Bytes);
  EXPECT_EQ(date.As<int32_t>(), 733000) << "dates stay as they are";

  Value counted = Value::Text("anything");
  AggregateInputValue(akCount, fdString, counted.Bytes);
  EXPECT_EQ(counted.As<int32_t>(), 1);
}

TEST(AggregateInputValue, StdDevSquaresAndItsSumColumnTakesTheFloat) {
  // Without the fourth argument the value itself is squared, and the result is a double even for
  // an integer field.
  Value own = Value::Of<int32_t>(-3);
  AggregateInputValue(akStdDev, fdInteger, own.Bytes);
  EXPECT_DOUBLE_EQ(own.As<double>(), 9.0);

  // With aiFloat the value is only converted: 2.5 stays 2.5 and does not become 6.25.
  Value money = Value::Money(25000, 2);  // 2.5
  AggregateInputValue(akStdDev, fdBCD, money.Bytes, aiFloat);
  EXPECT_DOUBLE_EQ(money.As<double>(), 2.5);

  // 2^40 needs more than 32 bits, yet a double holds it exactly.
  Value large = Value::Of<int64_t>(1LL << 40);
  AggregateInputValue(akStdDev, fdLargeInt, large.Bytes, aiFloat);
  EXPECT_DOUBLE_EQ(large.As<double>(), static_cast<double>(1LL << 40));
}

TEST(UpdateAggregateValue, IntegerSumsWrapInTheirWidth) {
  struct Case {
    TFieldDataType Type;
    int32_t Group;
    int32_t Row;
    int32_t Expected;
  };
  // The date sum is 4000000000, which less 2^32 gives -294967296. The time sum passes 86399999 by
  // plain integer addition.
  const Case cases[] = {
      {fdInteger, std::numeric_limits<int32_t>::max(), 1, std::numeric_limits<int32_t>::min()},
      {fdInteger, std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::max()},
      {fdDate, 2000000000, 2000000000, -294967296},
      {fdTime, 86399999, 1, 86400000},
  };
  for (const Case& c : cases) {
    Value group = Value::Of(c.Group);
    const Value row = Value::Of(c.Row);
    // `false` says that the group already holds a value, and 4 is the width of that value in
    // bytes.
    UpdateAggregateValue(akSum, c.Type, false, group.Bytes, row.Bytes, 4, 0, 0);
    EXPECT_EQ(group.As<int32_t>(), c.Expected) << int(c.Type) << " " << c.Group << " + " << c.Row;
  }

  Value large = Value::Of<int64_t>(std::numeric_limits<int64_t>::max());
  UpdateAggregateValue(akRunSum, fdLargeInt, false, large.Bytes, Value::Of<int64_t>(1).Bytes, 8, 0, 0);
  EXPECT_EQ(large.As<int64_t>(), std::numeric_limits<int64_t>::min());
}

TEST(UpdateAggregateValue, ANullGroupCountsAsZeroForSumsAndCount) {
  // Adding to the stale bytes would give 12350.
  Value stale = Value::Of<int32_t>(12345);  // bytes left over must not count
  UpdateAggregateValue(akSum, fdInteger, true, stale.Bytes, Value::Of<int32_t>(5).Bytes, 4, 0, 0);
  EXPECT_EQ(stale.As<int32_t>(), 5);

  Value count = Value::Of<int32_t>(99);
  UpdateAggregateValue(akCount, fdInteger, true, count.Bytes, Value::Of<int32_t>(1).Bytes, 4, 0, 0);
  EXPECT_EQ(count.As<int32_t>(), 1);

  // The squares summed for STDDEV follow the same rule: 11.0 here would mean that the old 7.0 was
  // added.
  Value squares = Value::Of<double>(7.0);
  UpdateAggregateValue(akStdDev, fdFloat, true, squares.Bytes, Value::Of<double>(4.0).Bytes, 8, 0, 0);
  EXPECT_DOUBLE_EQ(squares.As<double>(), 4.0);

  Value money = Value::Money(0, 2);
  UpdateAggregateValue(akSum, fdBCD, true, money.Bytes, Value::Money(12345, 2).Bytes, 34, 2, 0);
  EXPECT_EQ(money.Currency(), 12300) << "1.2345 rounded to the column's two places";
}

TEST(UpdateAggregateValue, FloatAndBcdSumsAdd) {
  Value sum = Value::Of<double>(1.25);
  UpdateAggregateValue(akAvg, fdFloat, false, sum.Bytes, Value::Of<double>(-0.5).Bytes, 8, 0, 0);
  EXPECT_DOUBLE_EQ(sum.As<double>(), 0.75);

  Value money = Value::Money(15000, 2);
  UpdateAggregateValue(akSum, fdBCD, false, money.Bytes, Value::Money(-40000, 2).Bytes, 34, 2, 0);
  EXPECT_EQ(money.Currency(), -25000);
}

TEST(UpdateAggregateValue, MinAndMaxTakeTheRowValueIntoANullGroup) {
  // MAX over a NULL first row and then negative numbers gives the largest negative number.
  Value group = Value::Of<int32_t>(0);
  // The caller keeps this flag and clears it after the first row. If the zero in the buffer
  // counted as a value, MAX over these negative rows would stay 0.
  bool groupNull = true;
  for (int32_t row : {-9, -3, -5}) {
    UpdateAggregateValue(akMax, fdInteger, groupNull, group.Bytes, Value::Of(row).Bytes, 4, 0, 0);
    groupNull = false;
  }
  EXPECT_EQ(group.As<int32_t>(), -3);

  Value low = Value::Of<double>(0.0);
  groupNull = true;
  for (double row : {2.5, -1.0, 3.0}) {
    UpdateAggregateValue(akMin, fdFloat, groupNull, low.Bytes, Value::Of(row).Bytes, 8, 0, 0);
    groupNull = false;
  }
  EXPECT_DOUBLE_EQ(low.As<double>(), -1.0);
}

TEST(UpdateAggregateValue, MinAndMaxOrderEveryType) {
  struct Case {
    const char* Name;
    TFieldDataType Type;
    Value Lower;
    Value Higher;
  };
  // Several pairs go wrong if read as another type: 40000 as a signed word is negative, -2 as an
  // unsigned one is 65534, and the two large integers have the same low 32 bits, all zero.
  const Case cases[] = {
      {"small integer", fdSmallInt, Value::Of<int16_t>(-2), Value::Of<int16_t>(1)},
      {"word", fdWord, Value::Of<uint16_t>(2), Value::Of<uint16_t>(40000)},
      {"integer", fdInteger, Value::Of<int32_t>(-100000), Value::Of<int32_t>(3)},
      {"date", fdDate, Value::Of<int32_t>(730000), Value::Of<int32_t>(730001)},
      {"time", fdTime, Value::Of<int32_t>(0), Value::Of<int32_t>(1)},
      {"timestamp", fdTimeStamp, Value::Of<double>(1e12), Value::Of<double>(1e12 + 1)},
      {"large integer", fdLargeInt, Value::Of<int64_t>(-(1LL << 40)), Value::Of<int64_t>(1LL << 40)},
      {"BCD", fdBCD, Value::Money(-15000, 2), Value::Money(10000, 2)},
      {"string", fdString, Value::Text("Apple"), Value::Text("apples")},
  };
  for (const Case& c : cases) {
    // Each pair runs in both orders, so that each of MIN and MAX has to replace its group value
    // once and keep it once.
    for (bool lowFirst : {true, false}) {
      Value min = lowFirst ? c.Lower : c.Higher;
      Value max = min;
      const Value& second = lowFirst ? c.Higher : c.Lower;
      UpdateAggregateValue(akMin, c.Type, false, min.Bytes, second.Bytes, 20, 2, 0);
      UpdateAggregateValue(akMax, c.Type, false, max.Bytes, second.Bytes, 20, 2, 0);
      // The whole buffer is compared, so a wrong byte behind the value fails the test as well.
      EXPECT_EQ(std::memcmp(min.Bytes, c.Lower.Bytes, sizeof min.Bytes), 0) << c.Name;
      EXPECT_EQ(std::memcmp(max.Bytes, c.Higher.Bytes, sizeof max.Bytes), 0) << c.Name;
    }
  }
}

TEST(FinishAverage, IntegersTruncateAndACountOfZeroGivesZero) {
  // The buffer holds the sum on entry and the average on return; the third argument is the row
  // count. 3 / 2 gives 1.
  Value integer = Value::Of<int32_t>(3);  // AVG of 1 and 2
  FinishAverage(fdInteger, integer.Bytes, 2, 0);
  EXPECT_EQ(integer.As<int32_t>(), 1);

  // -7 / 2 is -3.5, which gives -3 where rounding down would give -4.
  Value negative = Value::Of<int64_t>(-7);
  FinishAverage(fdLargeInt, negative.Bytes, 2, 0);
  EXPECT_EQ(negative.As<int64_t>(), -3) << "toward zero";

  // A plain division of 5.0 by a count of zero would give infinity.
  Value none = Value::Of<double>(5.0);
  FinishAverage(fdFloat, none.Bytes, 0, 0);
  EXPECT_DOUBLE_EQ(none.As<double>(), 0.0);

  // 10.00 / 3 is 3.333..., kept to the two places asked for by the last argument: 3.33, or 33300
  // ten-thousandths.
  Value money = Value::Money(100000, 2);  // 10.00 over 3 rows
  FinishAverage(fdBCD, money.Bytes, 3, 2);
  EXPECT_EQ(money.Currency(), 33300);
}

TEST(FinishStdDev, OneValueIsZeroAndTheRadicandNeverGoesNegative) {
  // The arguments are the count, the sum and the sum of squares. The divisor is n - 1, so a single
  // value would otherwise divide by zero.
  EXPECT_EQ(FinishStdDev(1, 5, 25), 0);
  EXPECT_EQ(FinishStdDev(0, 0, 0), 0);
  // The sum is 10 and the squares add up to 30, so the radicand is (30 - 10 * 10 / 4) / 3 = 5 / 3.
  EXPECT_DOUBLE_EQ(FinishStdDev(4, 10, 30), std::sqrt(5.0 / 3.0));  // 1, 2, 3, 4
  // Equal values whose sum of squares rounds below sum * sum / n.
  const double v = 0.1 + 0.2;
  // The square root of a negative radicand would be NaN. The checks ask only for a number not
  // below zero, since rounding may leave a tiny remainder instead of an exact zero.
  const double result = FinishStdDev(3, v * 3, v * v * 3 - 1e-17);
  EXPECT_FALSE(std::isnan(result));
  EXPECT_GE(result, 0);
}

TEST(ListSeparator, OnlyAfterAValue) {
  EXPECT_FALSE(ListSeparatorNeeded(true));
  EXPECT_TRUE(ListSeparatorNeeded(false));
}

}  // namespace
}  // namespace vaskor
