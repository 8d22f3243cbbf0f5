// Built-in functions by code. Empty results of the cutting string functions are NULL; float
// functions run in long double and store doubles; calendar parts come from the shared calendar
// routines, and a timestamp too large for a day number gives NULL instead of a wrapped day.
#include "engine/runtime/exprfunctions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <string_view>

#include "engine/runtime/calendar.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/exproperators.h"
#include "engine/runtime/keys.h"
#include "engine/runtime/strings.h"
#include "platform/os/os.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

namespace {

// Computes one built-in function node for the current record and leaves the result in that node.
// EvaluateFunction clears the node's null flag and picks a helper by the node's code. The helper
// evaluates the arguments it needs in place, reads their values and null flags, and writes the
// node's own buffer as a typed value, a text or NULL. Conditional functions evaluate only the
// branch they choose, so the order of evaluation is part of their result. Apart from the random
// generator, kept per thread, the helpers hold no state between calls.
constexpr int64_t kMSecsPerHour = 3600000;
constexpr int64_t kMSecsPerMinute = 60000;
constexpr int64_t kMSecsPerSecond = 1000;
constexpr int kMaxFloatPlaces = 20;
constexpr int kMaxBcdPlaces = 4;

// An optional argument may be absent, so callers test GetArg(i) against nullptr before they ask
// for it here, as Substring does with argument 2.
TExpToken& Arg(TExpToken& node, int i) {
  return RequiredOperand(node.GetArg(i));
}

// The reference returned is the argument's own token, not a copy. Its value and null flag stay
// there while the other arguments are evaluated, which lets callers hold several results at once.
TExpToken& Evaluated(TExpToken& node, int i, const TEvalContext& context) {
  TExpToken& arg = Arg(node, i);
  EvaluateExpression(arg, context);
  return arg;
}

// Neither this nor NumberOf looks at the null flag. A function that must answer NULL for a NULL
// argument has to test IsNull itself before converting.
int32_t IntegerOf(const TExpToken& arg) {
  return IntegerValueOf(arg.DataType, arg.Value());
}

long double NumberOf(const TExpToken& arg) {
  return FloatValueOf(arg.DataType, arg.Value());
}

// The node becomes the text; `emptyIsNull` is the rule of the cutting functions. The text never
// lies in the node's own buffer.
void SetText(TExpToken& node, std::string_view text, bool emptyIsNull) {
  // The size counts the terminating zero: "abc" takes 4 bytes and an empty text takes 1. Value()
  // is fetched again after this call because resizing may move the buffer.
  node.SetSize(static_cast<int32_t>(text.size() + 1));
  // A default string_view has a null data pointer, and memcpy must not be given one even for zero
  // bytes.
  if (!text.empty()) std::memcpy(node.Value(), text.data(), text.size());
  node.Value()[text.size()] = 0;
  // The flag is only ever raised here, never lowered; that relies on EvaluateFunction having
  // cleared it first.
  if (emptyIsNull && text.empty()) node.IsNull = true;
}

// Callers pass the size with the terminator included, so the longest text that passes is one byte
// shorter than kMaxFunctionStringSize. The check has to come before the result is built or the
// size is narrowed to 32 bits.
void CheckStringSize(int64_t size, std::string_view function) {
  if (size > kMaxFunctionStringSize) {
    RaiseEvaluationError("Result of " + std::string(function) + " exceeds the largest string size");
  }
}

// ---- Strings

void Substring(TExpToken& node, const TEvalContext& context) {
  const std::string_view text = StoredText(Evaluated(node, 0, context));
  // Positions count from 1, and a start below 1 is moved to 1 without shortening the requested
  // length: 'abc' from -5 for 2 gives 'ab'.
  const int64_t start = std::max<int64_t>(1, IntegerOf(Evaluated(node, 1, context)));
  // The length starts as all that remains from the start, then the optional third argument may
  // lower it. For 'abcdef' from 3 for 2, 6 - 3 + 1 = 4 remain, the minimum with 2 is 2, and the
  // result is 'cd'.
  int64_t length = static_cast<int64_t>(text.size()) - start + 1;
  if (node.GetArg(2) != nullptr) length = std::min<int64_t>(length, IntegerOf(Evaluated(node, 2, context)));
  // A start beyond the text or a negative length becomes the empty result. It must not reach
  // substr, which throws when the offset lies past the end.
  if (length < 0 || start > static_cast<int64_t>(text.size())) length = 0;
  SetText(node,
          length == 0 ? std::string_view()
                      : text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length)),
          true);
}

void Replace(TExpToken& node, const TEvalContext& context) {
  // The arguments are stored as search, replacement, subject, and they are evaluated from the last
  // to the first.
  const TExpToken& subject = Evaluated(node, 2, context);
  const TExpToken& replacement = Evaluated(node, 1, context);
  const TExpToken& search = Evaluated(node, 0, context);
  // Each text has a spare string of its own, so a terminated copy made for one cannot overwrite
  // another. The spares must live as long as the pointers s, r and f.
  std::string spares[3];
  const char* s = TerminatedText(subject, spares[0]);
  const char* r = TerminatedText(replacement, spares[1]);
  const char* f = TerminatedText(search, spares[2]);
  const auto occurrences = static_cast<int64_t>(StrCountText(f, s));  // an empty search text never occurs
  // The exact result size is known before anything is built. With subject 'banana', search 'an'
  // and replacement 'xyz' there are 2 occurrences: 6 + 2 * (3 - 2) + 1 = 9 bytes, the last for the
  // terminator.
  const int64_t size =
      static_cast<int64_t>(std::strlen(s)) +
      occurrences * (static_cast<int64_t>(std::strlen(r)) - static_cast<int64_t>(std::strlen(f))) + 1;
  CheckStringSize(size, "REPLACE");
  if (occurrences == 0) {
    SetText(node, s, true);
  } else {
    SetText(node, StrReplaceAll(f, r, s), true);
  }
}

// Serves both POSITION and OCCURS; `count` selects the number of occurrences instead of the place.
// A NULL subject gives 0, not NULL.
void Position(TExpToken& node, const TEvalContext& context, bool count) {
  const TExpToken& search = Evaluated(node, 0, context);
  const TExpToken& subject = Evaluated(node, 1, context);
  int32_t result = 0;
  if (!subject.IsNull) {
    std::string spares[2];
    const char* f = TerminatedText(search, spares[0]);
    const char* s = TerminatedText(subject, spares[1]);
    result = count ? StrCountText(f, s) : StrPosText(f, s);
  }
  WriteValue<int32_t>(node, result);
}

void Trim(TExpToken& node, const TEvalContext& context) {
  // The trim character is a constant (or a folded constant expression): it is not evaluated here.
  const auto c = static_cast<char>(Arg(node, 0).Value()[0]);
  std::string_view text = StoredText(Evaluated(node, 1, context));
  // An empty trim text has the terminating zero as its first byte, and then nothing is trimmed.
  if (c != 0) {
    // The two tests exclude the opposite code rather than name their own, so ecTrimBoth passes
    // both: trimming '*' from '**ab*' leaves 'ab'. A text made only of the trim character ends up
    // empty and so NULL.
    if (node.Code != ecTrimTrailing) {
      while (!text.empty() && text.front() == c) text.remove_prefix(1);
    }
    if (node.Code != ecTrimLeading) {
      while (!text.empty() && text.back() == c) text.remove_suffix(1);
    }
  }
  SetText(node, text, true);
}

void LeftRight(TExpToken& node, const TEvalContext& context) {
  const std::string_view text = StoredText(Evaluated(node, 0, context));
  // A negative count becomes 0, which gives an empty text and therefore NULL. Clamping before the
  // cast matters, since a negative number cast to size_t would be huge.
  const auto n = static_cast<size_t>(std::max(0, IntegerOf(Evaluated(node, 1, context))));
  if (node.Code == ecLeft) {
    // LEFT caps the count at the text length, so LEFT('abc', 5) is 'abc'. RIGHT answers a count
    // greater than the length with an empty text, hence NULL.
    SetText(node, text.substr(0, std::min(n, text.size())), true);
  } else {
    SetText(node, n > text.size() ? std::string_view() : text.substr(text.size() - n), true);
  }
}

void Repeat(TExpToken& node, const TEvalContext& context) {
  const std::string_view text = StoredText(Evaluated(node, 0, context));
  const int64_t n = std::max(0, IntegerOf(Evaluated(node, 1, context)));
  // The product is formed in 64 bits, where a 32-bit count times the text size cannot overflow,
  // and is checked before SetSize narrows it. Repeating 'ab' 3 times gives length 6, a buffer of 7
  // bytes and copies at offsets 0, 2 and 4.
  const int64_t length = n * static_cast<int64_t>(text.size());
  CheckStringSize(length + 1, "REPEAT");
  node.SetSize(static_cast<int32_t>(length + 1));
  auto* out = reinterpret_cast<char*>(node.Value());
  for (int64_t i = 0; i < n; ++i)
    std::memcpy(out + i * static_cast<int64_t>(text.size()), text.data(), text.size());
  out[length] = 0;
  // A zero count or an empty text gives NULL, the same rule that SetText applies for the cutting
  // functions.
  if (length == 0) node.IsNull = true;
}

void ChangeCase(TExpToken& node, const TEvalContext& context) {
  // The text is copied into the node first and converted there, so the argument keeps its own
  // case. The pointer is taken only after SetText, which may move the buffer. An empty text stays
  // empty here instead of turning NULL.
  SetText(node, StoredText(Evaluated(node, 0, context)), false);
  auto* text = reinterpret_cast<char*>(node.Value());
  if (node.Code == ecUpper) {
    UpperCaseByLocale(context.Locale, text);
  } else {
    LowerCaseByLocale(context.Locale, text);
  }
}

void Concat(TExpToken& node, const TEvalContext& context) {
  const TExpToken& left = Evaluated(node, 0, context);
  const TExpToken& right = Evaluated(node, 1, context);
  // Both sizes count a terminator and the result needs just one: 'ab' (3) and 'cde' (4) need 3 + 4
  // - 1 = 6 bytes. The lower bound of 1 leaves room for the terminator when both sizes are 0.
  node.SetSize(std::max(1, left.Size() + right.Size() - 1));
  node.Scale = 0;
  EvaluateBinaryOperator(ecAdd, left, right, context.Locale, node);
}

// ---- Calendar

void Extract(TExpToken& node, const TEvalContext& context) {
  const TExpToken& arg = Evaluated(node, 0, context);
  if (arg.IsNull) {
    SetNullValue(node);
    return;
  }
  int64_t day = 0;
  int64_t time = 0;
  switch (arg.DataType) {
    case fdDate:
      day = ReadValue<int32_t>(arg);
      break;
    case fdTime:
      // A time has no date, so day 1 is used to keep the date decoding below well defined. The
      // isTime tests then turn year, month, week, weekday and day of year into 0, while DAY
      // reports the day of month decoded from day 1.
      day = 1;
      time = ReadValue<int32_t>(arg);
      break;
    case fdTimeStamp: {
      const double ms = std::round(ReadValue<double>(arg));
      // Written as a negated comparison so that NaN is caught as well. Below 1e17 the cast to
      // int64_t is defined, and the day number stays under about 1.16 billion, which fits the
      // int32_t used for the date.
      if (!(std::fabs(ms) < 1e17)) {
        SetNullValue(node);
        return;
      }
      const auto whole = static_cast<int64_t>(ms);
      day = whole / kMSecsPerDay;
      time = whole % kMSecsPerDay;
      // Division truncates toward zero, so an instant before day 0 leaves a negative time. For -1
      // ms the quotient is 0 and the remainder -1; the correction gives day -1 and time 86399999.
      if (time < 0) {
        time += kMSecsPerDay;
        day -= 1;
      }
      break;
    }
    default:
      SetNullValue(node);
      return;
  }
  const bool isTime = arg.DataType == fdTime;
  const TDateTime date = TimeStampToDateTime({static_cast<int32_t>(day), 0});
  int year = 0;
  int month = 0;
  int dayOfMonth = 0;
  DecodeDate(date, year, month, dayOfMonth);
  int64_t part = 0;
  switch (node.Code) {
    case ecExtractYear:
      part = isTime ? 0 : year;
      break;
    case ecExtractMonth:
      part = isTime ? 0 : month;
      break;
    case ecExtractWeek:
      part = isTime ? 0 : IsoWeekOf(date);
      break;
    case ecExtractDay:
      part = dayOfMonth;
      break;
    case ecExtractDayOfWeek:
      part = isTime ? 0 : IsoDayOfWeek(date);
      break;
    case ecExtractDayOfYear:
      part = isTime ? 0 : DayOfYearOf(date);
      break;
    case ecExtractHour:
      // The clock parts are cut from milliseconds since midnight: 45296789 gives hour 12, minute
      // 754 % 60 = 34, second 45296 % 60 = 56 and millisecond 789.
      part = time / kMSecsPerHour;
      break;
    case ecExtractMinute:
      part = time / kMSecsPerMinute % 60;
      break;
    case ecExtractSecond:
      part = time / kMSecsPerSecond % 60;
      break;
    default:
      part = time % kMSecsPerSecond;
      break;
  }
  WriteValue<int32_t>(node, static_cast<int32_t>(part));
}

void FromMSecs(TExpToken& node, const TEvalContext& context) {
  const TExpToken& arg = Evaluated(node, 0, context);
  if (arg.IsNull) {
    SetNullValue(node);
    return;
  }
  using TSplit = int64_t (*)(int64_t);
  // Indexed by the distance of the code from ecYearsFromMSecs. The six codes must stay consecutive
  // and in this order, or a function would get its neighbour's conversion.
  static constexpr TSplit parts[] = {YearsFromMSecs,   DaysFromMSecs,    HoursFromMSecs,
                                     MinutesFromMSecs, SecondsFromMSecs, MSecsFromMSecs};
  const int64_t ms = TruncatedClamp<int64_t>(std::trunc(NumberOf(arg)));
  WriteValue<int32_t>(node, static_cast<int32_t>(parts[node.Code - ecYearsFromMSecs](ms)));
}

// ---- Conditionals

void AssignEvaluated(TExpToken& node, int i, const TEvalContext& context) {
  // CAST, IF and IFNULL all finish here. CAST has no other step, so the conversion into the node's
  // type happens within AssignTyped.
  AssignTyped(node, Evaluated(node, i, context));
}

// Stops at the first argument that is not NULL and leaves the later ones unevaluated. When all are
// NULL, or there are none, the result is NULL.
void Coalesce(TExpToken& node, const TEvalContext& context) {
  for (int i = 0; i < static_cast<int>(node.Args.size()); ++i) {
    const TExpToken& arg = Evaluated(node, i, context);
    if (!arg.IsNull) {
      AssignTyped(node, arg);
      return;
    }
  }
  SetNullValue(node);
}

void NullIf(TExpToken& node, const TEvalContext& context) {
  const TExpToken& value = Evaluated(node, 0, context);
  const TExpToken& compared = Evaluated(node, 1, context);
  // Argument 2 is not an operand of NULLIF but a token that receives the result of the comparison.
  // Its flag and value are reset first, so nothing of the previous record can decide this one.
  TExpToken& scratch = Arg(node, 2);
  scratch.IsNull = false;
  WriteValue<int16_t>(scratch, 0);
  ApplyBinaryOperator(ecEqual, value, compared, context, scratch);
  if (StoredBoolean(scratch)) {
    SetNullValue(node);
  } else {
    node.AssignValue(value);
  }
}

void Case(TExpToken& node, const TEvalContext& context) {
  // The conditions and the values are two parallel lists. Their elements are evaluated one by one,
  // because evaluating a list node itself would compute every branch.
  TExpToken& conditions = Arg(node, 0);
  TExpToken& values = Arg(node, 1);
  const int count = static_cast<int>(conditions.Args.size());
  for (int i = 0; i < count; ++i) {
    if (StoredBoolean(Evaluated(conditions, i, context))) {
      AssignTyped(node, Evaluated(values, i, context));
      return;
    }
  }
  // One value more than there are conditions is the ELSE value: with 2 conditions and 3 values it
  // is the one at index 2. Without it, a CASE in which nothing matched is NULL.
  if (static_cast<int>(values.Args.size()) > count) {
    AssignTyped(node, Evaluated(values, count, context));
  } else {
    SetNullValue(node);
  }
}

// ---- Numbers

void Abs(TExpToken& node, const TEvalContext& context) {
  const TExpToken& arg = Evaluated(node, 0, context);
  if (arg.IsNull) {
    SetNullValue(node);
    return;
  }
  switch (arg.DataType) {
    case fdSmallInt: {
      const auto v = ReadValue<int16_t>(arg);
      // The magnitude is written unsigned, so the smallest value has a result too: -32768 becomes
      // 32768. Subtracting in unsigned arithmetic avoids the signed overflow that negating the
      // smallest 32-bit or 64-bit value would cause in the cases below.
      WriteValue<uint16_t>(node, v < 0 ? static_cast<uint16_t>(0u - static_cast<uint16_t>(v)) : v);
      break;
    }
    case fdInteger: {
      const auto v = ReadValue<int32_t>(arg);
      WriteValue<uint32_t>(node, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
      break;
    }
    case fdLargeInt: {
      const auto v = ReadValue<int64_t>(arg);
      WriteValue<uint64_t>(node, v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
      break;
    }
    case fdFloat:
      WriteValue<double>(node, std::fabs(ReadValue<double>(arg)));
      break;
    case fdWord:
      WriteValue<uint16_t>(node, ReadValue<uint16_t>(arg));
      break;
    case fdBCD: {
      TCurrency c = 0;
      // The order of the tests matters: the smallest TCurrency has no positive counterpart and
      // must be ruled out before -c is formed. A failed conversion in either direction gives NULL.
      if (!TryBcdToCurrency(arg.Value(), c) || c == std::numeric_limits<TCurrency>::min() ||
          !CurrencyToBcd(arg.Scale, node.Value(), c < 0 ? -c : c)) {
        SetNullValue(node);
      }
      break;
    }
    default:
      break;
  }
}

// ROUND and TRUNCATE: floats to at most 20 places, BCD to at most 4.
void RoundOrTruncate(TExpToken& node, const TEvalContext& context) {
  const bool round = node.Code == ecRound;
  const TExpToken& arg = Evaluated(node, 0, context);
  if (arg.IsNull) {
    SetNullValue(node);
    return;
  }
  int32_t places = 0;
  if (node.GetArg(1) != nullptr) places = IntegerOf(Evaluated(node, 1, context));
  // Only the upper end is capped silently, in the branches below. A negative number of places
  // raises an error, for integer arguments too.
  if (places < 0)
    RaiseEvaluationError(round ? "Negative number of places in ROUND"
                               : "Negative number of places in TRUNCATE");
  switch (arg.DataType) {
    case fdFloat: {
      const int n = std::min(places, kMaxFloatPlaces);
      const double x = ReadValue<double>(arg);
      WriteValue<double>(node, round ? RoundFloat(n, x) : TruncateFloat(n, x));
      break;
    }
    case fdBCD: {
      const int n = std::min(places, kMaxBcdPlaces);
      TCurrency c = 0;
      const bool ok = TryBcdToCurrency(arg.Value(), c);
      c = round ? RoundCurrency(n, c) : TruncateCurrency(n, c);
      // ROUND writes with the node's scale, TRUNCATE with that of its argument. When reading the
      // BCD failed, the value computed from c is discarded here and the result is NULL.
      if (!ok || !CurrencyToBcd(round ? node.Scale : arg.Scale, node.Value(), c)) SetNullValue(node);
      break;
    }
    default:
      // An integer has no places to drop, so its bytes are copied unchanged. The length is limited
      // to the node's capacity, and the address test keeps memcpy from copying a buffer onto
      // itself.
      if (IsIntegerType(arg.DataType) && &arg != &node) {
        std::memcpy(node.Value(), arg.Value(), static_cast<size_t>(std::min(arg.Size(), node.Capacity())));
      }
      break;
  }
}

void RaiseFloatFailure() {
  RaiseEvaluationError("Invalid floating point operation");
}

// The float functions of one argument. `nullOnFailure` turns a domain or range failure into NULL;
// otherwise it is raised.
void FloatFunction(TExpToken& node, const TEvalContext& context) {
  const TExpToken& arg = Evaluated(node, 0, context);
  // Only ACOS and ASIN look at the null flag; the others read a NULL's stored bytes (zero).
  if (arg.IsNull && (node.Code == ecAcos || node.Code == ecAsin)) {
    SetNullValue(node);
    return;
  }
  const long double x = NumberOf(arg);
  long double y = 0;
  bool nullOnFailure = false;
  switch (node.Code) {
    case ecAcos:
      y = std::acos(x);
      nullOnFailure = true;
      break;
    case ecAsin:
      y = std::asin(x);
      nullOnFailure = true;
      break;
    case ecAtan:
      y = std::atan(x);
      break;
    case ecCos:
      y = std::cos(x);
      break;
    case ecCot: {
      const long double t = std::tan(x);
      // A zero tangent yields infinity explicitly instead of dividing by zero; the finiteness test
      // below then turns COT(0) into NULL.
      y = t == 0 ? std::numeric_limits<long double>::infinity() : 1 / t;
      nullOnFailure = true;
      break;
    }
    case ecDegrees:
      y = x * 180 / std::numbers::pi_v<long double>;
      break;
    case ecExp:
      y = std::exp(x);
      nullOnFailure = true;
      break;
    case ecLog:
      y = std::log(x);
      nullOnFailure = true;
      break;
    case ecLog10:
      y = std::log10(x);
      nullOnFailure = true;
      break;
    case ecRadians:
      y = x * std::numbers::pi_v<long double> / 180;
      break;
    case ecSin:
      y = std::sin(x);
      break;
    case ecSqrt:
      y = std::sqrt(x);
      break;
    default:
      y = std::tan(x);
      break;
  }
  // Narrowing comes before the test, so a result that is finite in a wider long double but too
  // large for a double, such as EXP(1000), counts as a failure as well.
  const auto stored = static_cast<double>(y);
  // Only a finite argument can cause a failure; an argument that is already infinite or NaN passes
  // its result through. LOG(0) gives NULL, while SQRT(-1) raises the error.
  if (std::isfinite(x) && !std::isfinite(stored)) {
    if (nullOnFailure) {
      SetNullValue(node);
      return;
    }
    RaiseFloatFailure();
  }
  WriteValue<double>(node, stored);
}

void TwoArgumentFloat(TExpToken& node, const TEvalContext& context) {
  const TExpToken& a = Evaluated(node, 0, context);
  const TExpToken& b = Evaluated(node, 1, context);
  if (a.IsNull || b.IsNull) {
    SetNullValue(node);
    return;
  }
  const long double x = NumberOf(a);
  const long double y = NumberOf(b);
  // ATAN2 takes the ordinate first, as std::atan2 does: ATAN2(1, 0) is half of pi. Unlike some
  // one-argument functions, a failure here is never turned into NULL: POWER(0, -1) raises the
  // error.
  const long double result = node.Code == ecAtan2 ? std::atan2(x, y) : std::pow(x, y);
  const auto stored = static_cast<double>(result);
  if (std::isfinite(x) && std::isfinite(y) && !std::isfinite(stored)) RaiseFloatFailure();
  WriteValue<double>(node, stored);
}

void CeilingFloor(TExpToken& node, const TEvalContext& context) {
  const TExpToken& arg = Evaluated(node, 0, context);
  const long double x = NumberOf(arg);
  // The result is a 64-bit integer, not a float: -2.5 gives -2 for CEILING and -3 for FLOOR.
  // TruncatedClamp stands in place of a plain cast, which is undefined for a float outside the
  // integer range.
  WriteValue<int64_t>(node, TruncatedClamp<int64_t>(node.Code == ecCeiling ? std::ceil(x) : std::floor(x)));
}

std::mt19937_64& RandomSource() {
  // One generator per thread, seeded on the thread's first use, so no lock is needed and the
  // sequence differs from run to run.
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

void Rand(TExpToken& node, const TEvalContext& context) {
  const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(RandomSource());
  if (node.GetArg(0) == nullptr) {
    WriteValue<double>(node, unit);
    return;
  }
  const TExpToken& range = Evaluated(node, 0, context);
  if (range.IsNull) {
    WriteValue<double>(node, unit);
  } else {
    // The draw lies in [0, 1), so a range of 6 gives the whole numbers 0 to 5, stored as a double.
    // A NULL range acts like a missing one and returns the plain draw.
    WriteValue<double>(node, static_cast<double>(std::floor(unit * NumberOf(range))));
  }
}

void Sign(TExpToken& node, const TEvalContext& context) {
  const TExpToken& arg = Evaluated(node, 0, context);
  if (arg.IsNull) {
    SetNullValue(node);
    return;
  }
  const long double x = NumberOf(arg);
  WriteValue<int32_t>(node, x < 0 ? -1 : (x > 0 ? 1 : 0));
}

// ---- Text index and table functions

void TextSearch(TExpToken& node, const TEvalContext& context) {
  const TExpToken& words = Evaluated(node, 0, context);
  const TExpToken& column = Evaluated(node, 1, context);
  // The search runs in the table to which the column token belongs. Without a table the answer is
  // 0, both for the match and for the count.
  auto* table = static_cast<TExpSourceTable*>(column.SourceTable);
  if (node.Code == ecTextSearch) {
    WriteValue<int16_t>(node, table != nullptr && table->ExpTextSearch(column, StoredText(words)) ? 1 : 0);
  } else {
    const int32_t count = table == nullptr ? 0 : table->ExpTextOccurs(column, StoredText(words));
    // The result is an unsigned 16-bit number, so the count is clamped rather than wrapped: 70000
    // is stored as 65535.
    WriteValue<uint16_t>(node, static_cast<uint16_t>(std::clamp<int32_t>(count, 0, 0xFFFF)));
  }
}

void LastAutoInc(TExpToken& node) {
  // The table comes from the function node itself, not from an argument as in TextSearch.
  auto* table = static_cast<TExpSourceTable*>(node.SourceTable);
  WriteValue<int32_t>(node, table == nullptr ? 0 : table->ExpLastAutoIncValue());
}

void CurrentDateTime(TExpToken& node) {
  const TTimeStamp now = DateTimeToTimeStamp(NowLocal());
  switch (node.Code) {
    case ecCurrentDate:
      WriteValue<int32_t>(node, now.Date);
      break;
    case ecCurrentTime:
      WriteValue<int32_t>(node, now.Time);
      break;
    default:
      // A timestamp is the day number times the milliseconds of a day plus the time of day, the
      // form that Extract splits again. Date and time come from a single reading of the clock, so
      // they cannot fall on different sides of midnight.
      WriteValue<double>(node, static_cast<double>(now.Date) * kMSecsPerDay + now.Time);
      break;
  }
}

}  // namespace

void EvaluateFunction(TExpToken& node, const TEvalContext& context) {
  // The node is reused from record to record and most helpers only ever set the flag, so without
  // this a NULL would stick to later records.
  node.IsNull = false;
  switch (node.Code) {
    case ecSum:
    case ecRunSum:
    case ecCount:
    case ecMin:
    case ecMax:
    case ecAvg:
    case ecStdDev:
    case ecList:
      // An aggregate only passes on its argument's value for this record; nothing is accumulated
      // here. For ecList the second argument is evaluated too, and its value stays in its own
      // token.
      node.AssignValue(Evaluated(node, 0, context));
      if (node.Code == ecList && node.GetArg(1) != nullptr) Evaluated(node, 1, context);
      break;
    case ecUpper:
    case ecLower:
      ChangeCase(node, context);
      break;
    case ecSubstring:
      Substring(node, context);
      break;
    case ecReplace:
      Replace(node, context);
      break;
    case ecPosition:
    case ecOccurs:
      Position(node, context, node.Code == ecOccurs);
      break;
    case ecTrimLeading:
    case ecTrimTrailing:
    case ecTrimBoth:
      Trim(node, context);
      break;
    case ecLength: {
      const TExpToken& arg = Evaluated(node, 0, context);
      WriteValue<int32_t>(node, arg.IsNull ? 0 : static_cast<int32_t>(StoredText(arg).size()));
      break;
    }
    case ecLeft:
    case ecRight:
      LeftRight(node, context);
      break;
    case ecRepeat:
      Repeat(node, context);
      break;
    case ecConcat:
      Concat(node, context);
      break;
    case ecCast:
      AssignEvaluated(node, 0, context);
      break;
    case ecExtractYear:
    case ecExtractMonth:
    case ecExtractWeek:
    case ecExtractDay:
    case ecExtractDayOfWeek:
    case ecExtractDayOfYear:
    case ecExtractHour:
    case ecExtractMinute:
    case ecExtractSecond:
    case ecExtractMSecond:
      Extract(node, context);
      break;
    case ecYearsFromMSecs:
    case ecDaysFromMSecs:
    case ecHoursFromMSecs:
    case ecMinsFromMSecs:
    case ecSecsFromMSecs:
    case ecMSecsFromMSecs:
      FromMSecs(node, context);
      break;
    case ecIf:
      // Argument 0 is the condition, 1 the value when it is true and 2 the value otherwise; the
      // one not chosen is never evaluated.
      AssignEvaluated(node, StoredBoolean(Evaluated(node, 0, context)) ? 1 : 2, context);
      break;
    case ecCoalesce:
      Coalesce(node, context);
      break;
    case ecIfNull:
      // IFNULL has three arguments here: the second is the result when the first is NULL, the
      // third when it is not.
      AssignEvaluated(node, Evaluated(node, 0, context).IsNull ? 1 : 2, context);
      break;
    case ecAbs:
      Abs(node, context);
      break;
    case ecRound:
    case ecTruncate:
      RoundOrTruncate(node, context);
      break;
    case ecMod: {
      const TExpToken& left = Evaluated(node, 0, context);
      const TExpToken& right = Evaluated(node, 1, context);
      EvaluateBinaryOperator(ecMod, left, right, context.Locale, node);
      break;
    }
    case ecAcos:
    case ecAsin:
    case ecAtan:
    case ecCos:
    case ecCot:
    case ecDegrees:
    case ecExp:
    case ecLog:
    case ecLog10:
    case ecRadians:
    case ecSin:
    case ecSqrt:
    case ecTan:
      FloatFunction(node, context);
      break;
    case ecAtan2:
    case ecPower:
      TwoArgumentFloat(node, context);
      break;
    case ecCeiling:
    case ecFloor:
      CeilingFloor(node, context);
      break;
    case ecPi:
      WriteValue<double>(node, std::numbers::pi);
      break;
    case ecRand:
      Rand(node, context);
      break;
    case ecSign:
      Sign(node, context);
      break;
    case ecTextSearch:
    case ecTextOccurs:
      TextSearch(node, context);
      break;
    case ecLastAutoInc:
    case ecIdentCurrent:
      LastAutoInc(node);
      break;
    case ecCurrentDate:
    case ecCurrentTime:
    case ecCurrentTimestamp:
      CurrentDateTime(node);
      break;
    case ecCurrentGuid:
      SetText(node, NewGuidString(), false);
      break;
    case ecNullIf:
      NullIf(node, context);
      break;
    case ecCase:
      Case(node, context);
      break;
    case ecCaseWhenList:
    case ecCaseThenList:
      // Evaluating a list node computes all its elements. Case does not come this way, since it
      // walks the lists itself.
      for (int i = 0; i < static_cast<int>(node.Args.size()); ++i) Evaluated(node, i, context);
      break;
    default:
      break;
  }
}

}  // namespace vaskor
