// The 34-byte decimal record, read and written nibble by nibble through a plain decimal form (sign,
// digit text, places). Invariant: writers clear all 34 bytes first, so a failed write leaves zeros.
#include "platform/rtl/bcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vaskor {

namespace {

constexpr uint8_t kSignBit = 0x80;
constexpr uint8_t kSpecialBit = 0x40;
constexpr uint8_t kPlacesMask = 0x3F;
constexpr size_t kDigitsOffset = 2;

// value = (negative ? -1 : 1) * Digits * 10^-Places; Digits holds '0'..'9' only.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int Places = 0;
};

uint8_t DigitAt(const uint8_t* bcd, int i) {
  const uint8_t byte = bcd[kDigitsOffset + static_cast<size_t>(i) / 2];
  return (i % 2 == 0) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
}

bool Decode(const uint8_t* bcd, TDecimal& out) {
  if (bcd == nullptr) return false;
  out = TDecimal{};
  const int precision = bcd[0];
  if (precision == 0) {
    out.Digits.assign(1, '0');
    return true;
  }
  const uint8_t flags = bcd[1];
  const int places = flags & kPlacesMask;
  if (precision > kBcdMaxPrecision || (flags & kSpecialBit) != 0 || places > precision) return false;
  out.Digits.reserve(static_cast<size_t>(precision));
  for (int i = 0; i < precision; ++i) {
    const uint8_t digit = DigitAt(bcd, i);
    if (digit > 9) return false;
    out.Digits.push_back(static_cast<char>('0' + digit));
  }
  out.Places = places;
  out.Negative = (flags & kSignBit) != 0;
  return true;
}

// Adds one unit in the last digit.
void Increment(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// To exactly `places` decimals: extra ones cut with halves rounded away from zero (or simply cut
// when `truncate`), missing ones appended as zeros.
void Rescale(TDecimal& value, int places, bool truncate) {
  if (value.Places < places) {
    value.Digits.append(static_cast<size_t>(places - value.Places), '0');
  } else if (value.Places > places) {
    const size_t cut = static_cast<size_t>(value.Places - places);
    if (cut >= value.Digits.size()) value.Digits.insert(0, cut - value.Digits.size() + 1, '0');
    const size_t keep = value.Digits.size() - cut;
    const bool up = !truncate && value.Digits[keep] >= '5';
    value.Digits.resize(keep);
    if (up) Increment(value.Digits);
  }
  value.Places = places;
}

void StripLeadingZeros(std::string& digits) {
  const size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() : first);
}

bool Encode(TDecimal value, int decimals, uint8_t* bcd) {
  if (bcd == nullptr) return false;
  std::memset(bcd, 0, kBcdSize);
  if (decimals < 0 || decimals > kBcdPrecision) return false;
  Rescale(value, decimals, false);
  StripLeadingZeros(value.Digits);
  if (value.Digits.size() > static_cast<size_t>(kBcdPrecision)) return false;
  const bool negative = value.Negative && !value.Digits.empty();
  const size_t pad = static_cast<size_t>(kBcdPrecision) - value.Digits.size();
  bcd[0] = static_cast<uint8_t>(kBcdPrecision);
  bcd[1] = static_cast<uint8_t>((negative ? kSignBit : 0) | decimals);
  for (size_t i = 0; i < value.Digits.size(); ++i) {
    const size_t position = pad + i;
    const auto digit = static_cast<uint8_t>(value.Digits[i] - '0');
    uint8_t& byte = bcd[kDigitsOffset + position / 2];
    byte = static_cast<uint8_t>(position % 2 == 0 ? (byte & 0x0F) | (digit << 4) : (byte & 0xF0) | digit);
  }
  return true;
}

TDecimal FromInteger(bool negative, uint64_t magnitude, int places) {
  TDecimal value;
  value.Negative = negative;
  value.Digits = std::to_string(magnitude);
  value.Places = places;
  return value;
}

// The integer of the digit text; false when it exceeds the int64 range of that sign.
bool ToInt64(const TDecimal& value, int64_t& n) {
  std::string digits = value.Digits;
  StripLeadingZeros(digits);
  if (digits.empty()) {
    n = 0;
    return true;
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (value.Negative) {
    if (magnitude > kMaxPositive + 1) return false;
    n = magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    n = static_cast<int64_t>(magnitude);
  }
  return true;
}

uint64_t Magnitude(int64_t n) {
  return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

}  // namespace

bool IsValidBcd(const uint8_t* bcd) {
  TDecimal value;
  return Decode(bcd, value);
}

bool CurrencyToBcd(int decimals, uint8_t* bcd, TCurrency c) {
  return Encode(FromInteger(c < 0, Magnitude(c), 4), decimals, bcd);
}

bool TryBcdToCurrency(const uint8_t* bcd, TCurrency& c) {
  TDecimal value;
  if (!Decode(bcd, value)) return false;
  Rescale(value, 4, false);
  return ToInt64(value, c);
}

TCurrency BcdToCurrency(const uint8_t* bcd) {
  TCurrency c = 0;
  return TryBcdToCurrency(bcd, c) ? c : 0;
}

bool Int64ToBcd(int64_t n, int decimals, uint8_t* bcd) {
  return Encode(FromInteger(n < 0, Magnitude(n), 0), decimals, bcd);
}

bool TryBcdToInt64(const uint8_t* bcd, int64_t& n) {
  TDecimal value;
  if (!Decode(bcd, value)) return false;
  Rescale(value, 0, true);
  return ToInt64(value, n);
}

bool DoubleToBcd(double value, int decimals, uint8_t* bcd) {
  if (bcd != nullptr) std::memset(bcd, 0, kBcdSize);
  // 1e33 has more integer digits than any record of precision 32 holds.
  if (!std::isfinite(value) || std::fabs(value) >= 1e33 || decimals < 0 || decimals > kBcdPrecision) {
    return false;
  }
  char text[80];
  const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return false;
  return TextToBcd(std::string_view(text, static_cast<size_t>(length)), decimals, bcd);
}

bool TryBcdToDouble(const uint8_t* bcd, double& result) {
  TDecimal value;
  if (!Decode(bcd, value)) return false;
  std::string text = value.Digits;
  text += 'e';
  text += std::to_string(-value.Places);
  double magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (end != text.data() + text.size()) return false;
  if (error == std::errc::result_out_of_range) magnitude = 0;  // only underflow is possible here
  result = value.Negative ? -magnitude : magnitude;
  return true;
}

bool BcdToText(const uint8_t* bcd, int decimals, std::string& text) {
  text.clear();
  TDecimal value;
  if (decimals < 0 || decimals > kBcdMaxPrecision || !Decode(bcd, value)) return false;
  Rescale(value, decimals, false);
  std::string digits = value.Digits;
  if (digits.size() <= static_cast<size_t>(decimals)) {
    digits.insert(0, static_cast<size_t>(decimals) - digits.size() + 1, '0');
  }
  const size_t integerLength = digits.size() - static_cast<size_t>(decimals);
  const size_t firstSignificant = std::min(digits.find_first_not_of('0'), integerLength - 1);
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (value.Negative && !zero) text += '-';
  text.append(digits, firstSignificant, integerLength - firstSignificant);
  if (decimals > 0) {
    text += '.';
    text.append(digits, integerLength, std::string::npos);
  }
  return true;
}

bool TextToBcd(std::string_view text, int decimals, uint8_t* bcd) {
  if (bcd != nullptr) std::memset(bcd, 0, kBcdSize);
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t end = text.size();
  while (end > i && text[end - 1] == ' ') --end;
  TDecimal value;
  if (i < end && (text[i] == '-' || text[i] == '+')) {
    value.Negative = text[i] == '-';
    ++i;
  }
  bool point = false;
  bool anyDigit = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value.Digits.push_back(c);
      anyDigit = true;
      if (point) ++value.Places;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!anyDigit) return false;
  return Encode(std::move(value), decimals, bcd);
}

bool BcdIsZero(const uint8_t* bcd, bool& zero) {
  TDecimal value;
  if (!Decode(bcd, value)) return false;
  zero = value.Digits.find_first_not_of('0') == std::string::npos;
  return true;
}

}  // namespace vaskor
