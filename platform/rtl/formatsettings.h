// The run-time library's format settings: the separators, date and time formats and names that its
// text, number and date conversions use, as one record, and the process-wide current record.
// Invariant: the current record is only ever read and replaced whole, under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vaskor {

struct TLocaleFormatSettings {
  std::string CurrencyString;
  int32_t CurrencyFormat = 0;  // Windows positive currency form 0..3
  int32_t NegCurrFormat = 0;   // Windows negative currency form 0..15
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  int32_t CurrencyDecimals = 2;
  char DateSeparator = '-';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm dd, yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "hh:mm";
  std::string LongTimeFormat = "hh:mm:ss";
  std::array<std::string, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  std::array<std::string, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                              "Thu", "Fri", "Sat"};  // Sunday first
  std::array<std::string, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};

  friend bool operator==(const TLocaleFormatSettings&, const TLocaleFormatSettings&) = default;
};

// A default-constructed record holds the settings of "ANSI Standard" (locale 0); the process starts
// with them.
TLocaleFormatSettings CurrentFormatSettings();
void SetCurrentFormatSettings(const TLocaleFormatSettings& settings);

}  // namespace vaskor
