// Date-time values as the class library keeps them: a double whose integral part counts days
// since 30 December 1899 and whose fraction is the time of day. Dates before that day are
// negative with a positive fraction, so splitting always takes the fraction's absolute value.
#pragma once

#include <cstdint>

namespace vaskor {

using TDateTime = double;

constexpr int32_t kDateDelta = 693594;  // days from 1 January 0001 to 30 December 1899
constexpr int64_t kMSecsPerDay = 86400000;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
TDateTime EncodeDate(int year, int month, int day);  // raises Exception on an invalid date
TDateTime EncodeTime(int hour, int minute, int second, int msec);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// Sunday is 1 and Saturday 7, as the run-time library counts.
int DayOfWeek(TDateTime value);

// A date-time split into whole days (signed like the value) and milliseconds of the day (never
// negative: the fraction's absolute value).
struct TTimeStamp {
  int32_t Date;  // days since 1 January 0001, day 1 being that date
  int32_t Time;  // milliseconds since midnight
};
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);

}  // namespace vaskor
