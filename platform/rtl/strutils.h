// Small text helpers of the run-time library: trimming and ASCII case-insensitive comparison.
// Bytes are unsigned throughout, so characters from 0x80 up are never taken for blanks.
#pragma once

#include <string>
#include <string_view>

namespace vaskor {

// Remove leading, trailing or both runs of blanks and control characters (bytes up to ' ').
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string Trim(std::string_view text);
// As Trim, a view into `text` itself: nothing is copied.
std::string_view TrimView(std::string_view text);

// Byte comparison with 'a'..'z' folded onto 'A'..'Z'; the result is -1, 0 or 1.
int CompareText(std::string_view left, std::string_view right);
bool SameText(std::string_view left, std::string_view right);

}  // namespace vaskor
