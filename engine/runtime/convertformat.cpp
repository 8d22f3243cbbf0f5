// Format-driven texts of delimited import and export: dates and times read with a caller's format,
// the class library's date-time format letters, and numbers with a caller's decimal character.
// Invariant: the buffer-level routines never raise and never touch a byte past the size they are given.
#include "engine/runtime/convert.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <string>

#include "engine/runtime/convertinternal.h"
#include "platform/os/os.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

using convert_detail::BufferText;
using convert_detail::BufferView;
using convert_detail::FromStamp;
using convert_detail::Load;
using convert_detail::NativeTimestamp;
using convert_detail::NativeWidth;
using convert_detail::ReadInt;
using convert_detail::SplitTimestamp;
using convert_detail::Store;
using convert_detail::StoreDateTimeZero;
using convert_detail::StoreText;
using convert_detail::TryDayNumber;
using convert_detail::TryMillis;
using convert_detail::TrySqlTime;
using convert_detail::TryTextToCurrency;
using convert_detail::TryTextToFloat;
using convert_detail::UpperAscii;
using convert_detail::UpperAsciiText;
using convert_detail::ValidDay;
using convert_detail::ValidMillis;

// An empty text when the buffer has room for its zero.
void StoreEmptyText(uint8_t* buffer, int32_t size) {
  // The whole buffer is cleared, so no remains of the old native value stay behind the terminator.
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
}

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string result(text);
  if (from != to) std::replace(result.begin(), result.end(), from, to);
  return result;
}

// Reads the local clock on each call, so the century chosen for a two-digit year moves along with
// the current date.
int CurrentYear() {
  int year = 0, month = 0, day = 0;
  DecodeDate(NowLocal(), year, month, day);
  return year;
}

// ---- Format-driven readers

// The part before the first `separator` (the rest keeping what follows), or, for times, before the
// first "." when the separator is absent; otherwise the whole rest.
std::string_view NextPart(std::string_view& rest, int separator, bool dotFallback) {
  size_t at = std::string_view::npos;
  // A separator of -1 means the format had none; without the dot fallback the first part then
  // takes the entire text and later parts are empty.
  if (separator >= 0) at = rest.find(static_cast<char>(separator));
  if (at == std::string_view::npos && dotFallback) at = rest.find('.');
  std::string_view part = rest;
  if (at == std::string_view::npos) {
    rest = {};
  } else {
    part = rest.substr(0, at);
    // Drops the part together with its separator: "12/31/1999" yields "12" and leaves "31/1999".
    // With the dot fallback, "30.250" yields "30" and then "250", although the format's separator
    // is ":".
    rest.remove_prefix(at + 1);
  }
  return part;
}

bool TryDateWithFormat(std::string_view text, std::string_view format, int32_t& number) {
  return TryDateWithLayout(text, ReadDateLayout(format), number);
}

bool TryTimeWithFormat(std::string_view text, std::string_view format, int32_t& ms) {
  char slots[4] = {0, 0, 0, 0};
  int count = 0;
  char current = 0;
  int separator = -1;
  bool twelve = false;
  for (size_t i = 0; i < format.size(); ++i) {
    const char u = UpperAscii(format[i]);
    if (u == ' ') continue;
    if (u == 'A' || u == 'P') {
      // The M is skipped together with its A or P; otherwise it would be taken for a minutes slot.
      if (i + 1 < format.size() && UpperAscii(format[i + 1]) == 'M') {
        twelve = true;
        ++i;
      }
      continue;
    }
    if (u == 'H' || u == 'M' || u == 'S' || u == 'Z') {
      // A run of one letter fills one slot, in order of appearance: "hh:mm:ss.zzz" gives H, M, S,
      // Z with ":" as separator. The later "." is not recorded, which is why NextPart falls back
      // to it.
      if (u == current) continue;
      current = u;
      // The count may go past 4, but the array is written only within its bounds, and the loop
      // below stops at four parts.
      if (count < 4) slots[count] = u;
      ++count;
    } else if (separator < 0) {
      separator = static_cast<unsigned char>(format[i]);
    }
  }
  int hour = 0, minute = 0, second = 0, msec = 0;
  int offset = 0;
  std::string_view rest = text;
  // Four parts are always taken, even when the format has fewer slots, so that an AM or PM
  // standing in a later part is still seen.
  for (int k = 0; k < 4; ++k) {
    std::string part(NextPart(rest, separator, true));
    if (twelve) {
      // The marker is looked up in an upper-case copy of equal length, so its position is also
      // right in `part`. For "3:05 PM" the second part "05 PM" becomes "05" and the offset 12.
      const std::string upper = UpperAsciiText(part);
      size_t marker = upper.find("AM");
      if (marker != std::string::npos) {
        part = Trim(part.erase(marker, 2));
        offset = 0;
      } else if ((marker = upper.find("PM")) != std::string::npos) {
        part = Trim(part.erase(marker, 2));
        offset = 12;
      }
    }
    // This test follows the marker search on purpose: a part without a slot is not read as a
    // number but may still have set the offset.
    if (k >= count) continue;
    int value = 0;
    if (!ReadInt(part, value)) return false;  // an empty part fails here too
    switch (slots[k]) {
      case 'H':
        hour = value;
        break;
      case 'M':
        minute = value;
        break;
      case 'S':
        second = value;
        break;
      default:
        msec = value;
        break;
    }
  }
  if (twelve) {
    // With offset 12, hour 3 becomes 15 and 12 stays 12; with offset 0, 12 becomes 0. A text
    // without a marker keeps offset 0 and is read as morning, so 12:30 gives 0:30.
    if (hour != 12) {
      hour += offset;
    } else if (offset == 0) {
      hour = 0;
    }
  }
  return TryMillis(hour, minute, second, msec, ms);
}

bool TryDateTimeWithFormats(std::string_view text, std::string_view dateFormat, std::string_view timeFormat,
                            int32_t& day, int32_t& ms) {
  // Unlike in FormatStamp, an empty format has no default meaning when reading, so it is refused.
  if (dateFormat.empty() || timeFormat.empty()) return false;
  // The first blank splits date from time, so later blanks belong to the time: "12/31/1999 3:05
  // PM" gives "12/31/1999" and "3:05 PM". A leading blank leaves no date and fails.
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  // `day` may already be set when the time part fails, so the outputs count only when the result
  // is true.
  return TryDateWithFormat(text.substr(0, blank), dateFormat, day) &&
         TryTimeWithFormat(text.substr(blank + 1), timeFormat, ms);
}

// ---- Date-time formatting with the class library's format letters (English names)

constexpr const char* kShortDateFormat = "m/d/yyyy";
constexpr const char* kLongDateFormat = "dddd, mmmm d, yyyy";
constexpr const char* kShortTimeFormat = "h:mm AMPM";
constexpr const char* kLongTimeFormat = "h:mm:ss AMPM";
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  // `at` must not exceed the text's size, because the unsigned subtraction would wrap. Callers
  // pass positions inside the format.
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (UpperAscii(text[at + i]) != UpperAscii(word[i])) return false;
  }
  return true;
}

// An AM/PM token at `at`: its length (0 when none) and the text it writes for the hour.
size_t AmPmToken(std::string_view format, size_t at, bool pm, std::string& out) {
  if (StartsWithNoCase(format, at, "AM/PM")) {
    // Each half keeps the letter case it is written in.
    const std::string_view half = pm ? format.substr(at + 3, 2) : format.substr(at, 2);
    out.append(half);
    return 5;
  }
  if (StartsWithNoCase(format, at, "A/P")) {
    // Writes the format's own letter, so "a/p" gives "a" or "p".
    out.push_back(pm ? format[at + 2] : format[at]);
    return 3;
  }
  if (StartsWithNoCase(format, at, "AMPM")) {
    // The text is fixed in upper case here, whatever case the token is written in.
    out.append(pm ? "PM" : "AM");
    return 4;
  }
  return 0;
}

bool HasAmPmAfter(std::string_view format, size_t at) {
  // AmPmToken appends what it finds; the scratch string absorbs that, since only the returned
  // length matters here.
  std::string scratch;
  for (size_t i = at; i < format.size(); ++i) {
    if (AmPmToken(format, i, false, scratch) != 0) return true;
  }
  return false;
}

// As Padded, appended in place: zeros in front of the decimal text up to `width` characters.
void AppendPadded(std::string& out, int value, int width) {
  // Sixteen characters hold any 32-bit number with its sign, so to_chars cannot run out of room.
  // The width is a minimum: 7 with width 3 gives "007", while 1999 with width 2 stays "1999".
  char digits[16];
  const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto length = static_cast<int>(end - digits);
  if (length < width) out.append(static_cast<size_t>(width - length), '0');
  out.append(digits, static_cast<size_t>(length));
}

// Walks the format once, appending to `out`. `depth` is 0 for the caller's format and 1 for a
// predefined one; c, t and the long d runs expand only at 0, so the recursion goes one level deep.
void FormatStamp(std::string_view format, int32_t day, int32_t ms, int depth, std::string& out) {
  if (format.empty()) format = "c";
  int year = 0, month = 0, dayOfMonth = 0;
  DecodeDate(static_cast<TDateTime>(day - kDateDelta), year, month, dayOfMonth);
  const int weekday = DayOfWeek(static_cast<TDateTime>(day - kDateDelta));  // 1 = Sunday
  // For 52530250 ms this gives 14 hours, 875 % 60 = 35 minutes, 52530 % 60 = 30 seconds and 250
  // ms.
  const int hour = ms / 3600000;
  const int minute = ms / 60000 % 60;
  const int second = ms / 1000 % 60;
  const int msec = ms % 1000;
  // The last specifier letter handled. Quoted text, AM/PM tokens and separators skip its update,
  // so in "h:mm" the M still sees H before it and means minutes.
  char last = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char u = UpperAscii(c);
    if (c == '\'' || c == '"') {
      const size_t close = format.find(c, i + 1);
      // An unclosed quote takes everything up to the end of the format as literal text.
      const size_t stop = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, stop - i - 1));
      i = close == std::string_view::npos ? format.size() : close + 1;
      continue;
    }
    // Handled before runs are counted, because the AM/PM tokens mix letters. An A that starts no
    // token is copied as text.
    if (u == 'A') {
      const size_t length = AmPmToken(format, i, hour >= 12, out);
      if (length != 0) {
        i += length;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < format.size() && UpperAscii(format[i + run]) == u) ++run;
    switch (u) {
      case 'Y':
        // One or two letters give the last two digits, so 2005 is written "05"; longer runs give
        // "2005".
        AppendPadded(out, run <= 2 ? year % 100 : year, run <= 2 ? 2 : 4);
        break;
      case 'M':
        if (last == 'H') {
          AppendPadded(out, minute, run == 1 ? 1 : 2);
          break;
        }
        if (run == 1) {
          AppendPadded(out, month, 1);
        } else if (run == 2) {
          // The range test guards the name table's index. Three letters give "Jan", four or more
          // the full "January".
          AppendPadded(out, month, 2);
        } else if (month >= 1 && month <= 12) {
          const std::string name = kMonthNames[month - 1];
          out += run == 3 ? name.substr(0, 3) : name;
        }
        break;
      case 'D':
        if (run == 1) {
          AppendPadded(out, dayOfMonth, 1);
        } else if (run == 2) {
          AppendPadded(out, dayOfMonth, 2);
        } else if (run <= 4) {
          const std::string name = kDayNames[weekday - 1];
          out += run == 3 ? name.substr(0, 3) : name;
        } else if (depth == 0) {
          FormatStamp(run == 5 ? kShortDateFormat : kLongDateFormat, day, ms, depth + 1, out);
        }
        break;
      case 'H': {
        int shown = hour;
        // The clock style depends on what follows the hour, so the rest of the format is scanned
        // ahead. In 12-hour style, 0 and 12 both show as 12, and 13 shows as 1.
        if (HasAmPmAfter(format, i + run)) {
          shown = hour % 12;
          if (shown == 0) shown = 12;
        }
        AppendPadded(out, shown, run == 1 ? 1 : 2);
        break;
      }
      case 'N':
        AppendPadded(out, minute, run == 1 ? 1 : 2);
        break;
      case 'S':
        AppendPadded(out, second, run == 1 ? 1 : 2);
        break;
      case 'Z':
        // Below three letters the milliseconds are not padded: 7 is written "7", and with three or
        // more "007".
        AppendPadded(out, msec, run < 3 ? 1 : 3);
        break;
      case 'C':
        if (depth == 0) {
          FormatStamp(kShortDateFormat, day, ms, depth + 1, out);
          // The time is left out at exactly midnight, so such a stamp shows its date alone.
          if (ms != 0) {
            out += ' ';
            FormatStamp(kLongTimeFormat, day, ms, depth + 1, out);
          }
        }
        break;
      case 'T':
        if (depth == 0) FormatStamp(run == 1 ? kShortTimeFormat : kLongTimeFormat, day, ms, depth + 1, out);
        break;
      default:
        out.append(format.substr(i, run));  // separators ('/' and ':' are '/' and ':' here) and text
        i += run;
        // Jumps past the update of `last`, so that a separator does not break the link between
        // hours and minutes.
        continue;
    }
    last = u;
    i += run;
  }
}

}  // namespace

// ---- Format-driven texts

TDateLayout ReadDateLayout(std::string_view format) {
  // Relies on a fresh layout having a zero Count and a negative Separator; the loop only adds to
  // these.
  TDateLayout layout;
  char current = 0;
  for (const char c : format) {
    const char u = UpperAscii(c);
    if (u == ' ') continue;
    if (u == 'D' || u == 'M' || u == 'Y') {
      // "dd/mm/yyyy" fills the slots with D, M, Y and takes "/" as separator. Later separators are
      // ignored, so one character divides all parts of the text.
      if (u == current) continue;
      current = u;
      if (layout.Count < 3) layout.Slots[layout.Count] = u;
      ++layout.Count;
    } else if (layout.Separator < 0) {
      // Stored through unsigned char, so that a character above 127 cannot turn negative and look
      // like a missing separator.
      layout.Separator = static_cast<unsigned char>(c);
    }
  }
  return layout;
}

bool TryDateWithLayout(std::string_view text, const TDateLayout& layout, int32_t& number) {
  int year = 0, month = 0, day = 0;
  // Starting at 4 means a layout without a year slot skips the century window below.
  size_t yearLength = 4;
  std::string_view rest = text;
  for (int k = 0; k < 3; ++k) {
    const std::string_view part = NextPart(rest, layout.Separator, false);
    // Parts beyond the layout's slots are passed over unread, and anything after the third part is
    // ignored.
    if (k >= layout.Count) continue;
    int value = 0;
    if (!ReadInt(part, value)) return false;
    switch (layout.Slots[k]) {
      case 'D':
        day = value;
        break;
      case 'M':
        month = value;
        break;
      default:
        year = value;
        // The length as typed decides, not the value: "05" goes through the century window, while
        // "0005" stays year 5.
        yearLength = part.size();
        break;
    }
  }
  if (yearLength == 1 || yearLength == 2) {
    // A text such as "-5" also has two characters, and CenturyWindowYear expects a year from 0 to
    // 99.
    if (year < 0) return false;
    year = CenturyWindowYear(year, CurrentYear(), kTwoDigitYearCenturyWindow);
  }
  return TryDayNumber(year, month, day, number);
}


int CenturyWindowYear(int year, int currentYear, int window) {
  if (window == 0) return year;
  // Maps the year into the hundred years starting at the threshold. With current year 2024 and
  // window 50 the threshold is 1974: 80 gives 1980, while 24 gives 1924, which lies below it and
  // becomes 2024. A window of 0 turns the mapping off.
  const int threshold = currentYear - window;
  int result = threshold / 100 * 100 + year;
  if (result < threshold) result += 100;
  return result;
}

TDateTime ParseDateWithFormat(std::string_view text, std::string_view format) {
  int32_t day = 0;
  if (!TryDateWithFormat(text, format, day)) RaiseConvertError(kInvalidDate, text);
  return FromStamp(day, 0);
}

TDateTime ParseTimeWithFormat(std::string_view text, std::string_view format) {
  int32_t ms = 0;
  if (!TryTimeWithFormat(text, format, ms)) RaiseConvertError(kInvalidTime, text);
  // kDateDelta is the day number that FormatStamp maps to TDateTime 0, so the result carries the
  // time on day zero.
  return FromStamp(kDateDelta, ms);
}

TDateTime ParseDateTimeWithFormats(std::string_view text, std::string_view dateFormat,
                                   std::string_view timeFormat) {
  int32_t day = 0, ms = 0;
  if (!TryDateTimeWithFormats(text, dateFormat, timeFormat, day, ms))
    RaiseConvertError(kInvalidDateTime, text);
  return FromStamp(day, ms);
}

bool FormattedTextToNativeDateTime(uint8_t* buffer, int32_t size, TFieldDataType type,
                                   std::string_view dateFormat, std::string_view timeFormat) {
  // Other types count as success and are left untouched, so a caller may pass fields of any type.
  if (type != fdDate && type != fdTime && type != fdTimeStamp) return true;
  // A buffer this small cannot take even the fallback value, so it is left as it is.
  if (buffer == nullptr || size < NativeWidth(type)) return false;
  // Read in place: the value is stored over the text only after it is parsed.
  const std::string_view text = BufferView(buffer, size);
  int32_t day = 0, ms = 0;
  switch (type) {
    case fdDate:
      if (!TryDateWithFormat(text, dateFormat, day)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, day);
      return true;
    case fdTime:
      if (!TryTimeWithFormat(text, timeFormat, ms)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, ms);
      return true;
    // Only fdTimeStamp can arrive here, because the type test at the top let just three types
    // through.
    default:
      if (!TryDateTimeWithFormats(text, dateFormat, timeFormat, day, ms)) {
        return StoreDateTimeZero(buffer, size, type);
      }
      Store<double>(buffer, NativeTimestamp(day, ms));
      return true;
  }
}

bool NativeDateTimeToFormattedText(uint8_t* buffer, int32_t size, TFieldDataType type,
                                   std::string_view dateFormat, std::string_view timeFormat) {
  if (type != fdDate && type != fdTime && type != fdTimeStamp) return true;
  if (buffer == nullptr || size <= 0) return false;
  // Fewer bytes than the native width cannot be read as a value, so the text becomes empty before
  // any load is tried.
  if (size < NativeWidth(type)) {
    StoreEmptyText(buffer, size);
    return false;
  }
  std::string text;
  // The text is built apart from the buffer, since storing it overwrites the native value it comes
  // from. It must leave one byte for the terminator; a text that is too long is replaced by an
  // empty one, not cut.
  if (!AppendNativeDateTimeText(buffer, type, dateFormat, timeFormat, text) ||
      text.size() >= static_cast<size_t>(size)) {
    StoreEmptyText(buffer, size);
    return false;
  }
  return StoreText(buffer, size, text);
}

bool AppendNativeDateTimeText(const uint8_t* native, TFieldDataType type, std::string_view dateFormat,
                              std::string_view timeFormat, std::string& text) {
  // A bare time is formatted with day 1, which shows only if its format contains date letters.
  int32_t day = 1, ms = 0;
  bool valid = true;
  std::string joined;
  std::string_view format;
  if (type == fdDate) {
    day = Load<int32_t>(native);
    valid = ValidDay(day);
    format = dateFormat;
  } else if (type == fdTime) {
    ms = Load<int32_t>(native);
    valid = ValidMillis(ms);
    format = timeFormat;
  } else if (type == fdTimeStamp) {
    valid = SplitTimestamp(Load<double>(native), day, ms);
    // `format` is only a view, so `joined` is declared outside the branches to stay alive until
    // FormatStamp has run.
    joined = std::string(dateFormat) + " " + std::string(timeFormat);
    format = joined;
  } else {
    valid = false;
  }
  if (!valid) return false;
  // Appends to whatever `text` already holds; every failure returns before this point and leaves
  // `text` unchanged.
  FormatStamp(format, day, ms, 0, text);
  return true;
}

namespace {

// The text with `decimalChar` read as the decimal point: the text itself when it holds none, else a
// copy in `local` (short texts) or `spilled`.
std::string_view WithDecimalPoint(std::string_view text, char decimalChar, std::span<char, 64> local,
                                  std::string& spilled) {
  // With ',' as decimal character, "1,5" is read as "1.5", while "1.5" contains no comma and goes
  // on unchanged, its dot still the decimal point.
  if (decimalChar == '.' || text.find(decimalChar) == std::string_view::npos) return text;
  if (text.size() > local.size()) {
    spilled = ReplaceChar(text, decimalChar, '.');
    return spilled;
  }
  // The returned view points into `local`, so the caller's array must outlive its use.
  for (size_t i = 0; i < text.size(); ++i) local[i] = text[i] == decimalChar ? '.' : text[i];
  return {local.data(), text.size()};
}

}  // namespace

bool TryTextToFloatWithDecimal(std::string_view text, char decimalChar, double& value) {
  // Both stores live until the parse is done, and texts of up to 64 characters need no heap
  // memory.
  char local[64];
  std::string spilled;
  return TryTextToFloat(WithDecimalPoint(text, decimalChar, local, spilled), value);
}

bool TextToNativeNumber(uint8_t* buffer, int32_t size, TFieldDataType type, int decimals, char decimalChar) {
  if (type != fdFloat && type != fdBCD) return true;
  if (buffer == nullptr || size < NativeWidth(type)) return false;
  const std::string_view text = BufferView(buffer, size);
  if (type == fdFloat) {
    double value = 0;
    const bool ok = TryTextToFloatWithDecimal(text, decimalChar, value);
    // The view still points into this buffer, so the store waits until parsing is over. A failed
    // parse leaves 0.0 in place of the text.
    Store<double>(buffer, ok ? value : 0.0);
    return ok;
  }
  char local[64];
  std::string spilled;
  TCurrency value = 0;
  const bool ok = TryTextToCurrency(WithDecimalPoint(text, decimalChar, local, spilled), value);
  // Runs even after a failed parse, so the buffer ends up as a BCD zero and not as leftover text.
  // Success needs both steps: a number can be readable and still not fit the record.
  const bool stored = CurrencyToBcd(decimals, buffer, ok ? value : 0);
  return ok && stored;
}

bool NativeNumberToText(uint8_t* buffer, int32_t size, TFieldDataType type, char decimalChar) {
  if (type != fdFloat && type != fdBCD) return true;
  if (buffer == nullptr || size <= 0) return false;
  std::string text;
  // A buffer below the native width is never loaded; it falls through to the empty text below.
  bool ok = size >= NativeWidth(type);
  if (ok && type == fdFloat) {
    text = FloatToTextWithDecimal(Load<double>(buffer), decimalChar);
  } else if (ok) {
    TCurrency value = 0;
    ok = TryBcdToCurrency(buffer, value);
    if (ok) text = CurrencyToTextWithDecimal(value, decimalChar);
  }
  // A number is stored whole or not at all, since a cut one would read as a different value.
  // "12345.67" needs 9 bytes with its terminator.
  if (!ok || text.size() >= static_cast<size_t>(size)) {
    StoreEmptyText(buffer, size);
    return false;
  }
  return StoreText(buffer, size, text);
}

double TextToFloatWithDecimal(std::string_view text, char decimalChar) {
  // The replaced copy is a temporary that lives until the call returns; what happens with
  // unreadable text is decided by SqlTextToFloat.
  return SqlTextToFloat(ReplaceChar(text, decimalChar, '.'));
}

TCurrency TextToCurrencyWithDecimal(std::string_view text, char decimalChar) {
  return SqlTextToCurrency(ReplaceChar(text, decimalChar, '.'));
}

std::string FloatToTextWithDecimal(double value, char decimalChar) {
  std::string text = FloatToSqlText(value);
  // Swaps the character in the finished text, so digits and rounding are the same as in the
  // canonical form.
  std::replace(text.begin(), text.end(), '.', decimalChar);
  return text;
}

std::string CurrencyToTextWithDecimal(TCurrency value, char decimalChar) {
  return ReplaceChar(CurrencyToSqlText(value), '.', decimalChar);
}

// ---- Validity in the user's locale (English, United States), read with its short date format

bool IsValidLocalDateText(std::string_view text) {
  int32_t day = 0;
  // The month comes first, as in "12/31/1999", and a one- or two-digit year is accepted through
  // the century window.
  return TryDateWithFormat(text, kShortDateFormat, day);
}

bool IsValidLocalTimeText(std::string_view text) {
  int32_t ms = 0;
  return TrySqlTime(text, ms);  // the user's time separator is ':' as in the canonical text
}

bool IsValidLocalDateTimeText(std::string_view text) {
  const size_t blank = text.find(' ');
  // Tries the text as date, blank and time first; if that fails, the whole text may still pass
  // below as a date alone or a time alone.
  if (blank != std::string_view::npos && IsValidLocalDateText(text.substr(0, blank)) &&
      IsValidLocalTimeText(text.substr(blank + 1))) {
    return true;
  }
  return IsValidLocalDateText(text) || IsValidLocalTimeText(text);
}

}  // namespace vaskor
