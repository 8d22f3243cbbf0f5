// The findings of a header repair of the table files: one log line each, worded for the run. Invariant: a
// verify-only run and a repairing run of the same file log the same findings in the same order; only the
// endings differ (none when verifying, ", error fixed" and the like when repairing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/files/bufferedfile.h"

namespace vaskor {

inline constexpr std::string_view kFixedEnding = ", error fixed";
inline constexpr std::string_view kNotFixedEnding = ", error cannot be fixed";
inline constexpr std::string_view kFieldRemovedEnding = ", error fixed and field removed from index";
inline constexpr std::string_view kIndexRemovedEnding = ", error fixed and index removed";

class TRepairReport {
 public:
  TRepairReport(const TRepairLog& log, bool verifyOnly) : log_(log), verifyOnly_(verifyOnly) {}

  bool Repairing() const { return !verifyOnly_; }
  // Nothing was found.
  bool Clean() const { return clean_; }

  // Logs `text`, followed by `repairEnding` in a repairing run.
  void Finding(const std::string& text, std::string_view repairEnding) {
    clean_ = false;
    if (!log_) return;
    log_(verifyOnly_ ? text : text + std::string(repairEnding));
  }
  void Fixed(const std::string& text) { Finding(text, kFixedEnding); }
  void NotFixed(const std::string& text) { Finding(text, kNotFixedEnding); }

 private:
  const TRepairLog& log_;
  bool verifyOnly_;
  bool clean_ = true;
};

// Cuts the file to `size` bytes at once (a repair's cut of a misaligned tail); flushed to the operating
// system when the session forces buffer flushes. Raises 9218 when the file cannot be cut.
void CutFileTail(TBufferedFile& file, int64_t size);

}  // namespace vaskor
