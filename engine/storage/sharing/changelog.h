// The units that this process's writers of a shared table wrote, step by step from one stored data
// header to the next, so that the other table objects of the process on the same files drop just those
// from their caches. Invariant: the kept steps form one unbroken chain, each starting at the header the
// one before ended at; whatever the log cannot describe empties it, so no reader skips a change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vaskor {

class TDataEngine;

// A stored data header as the log tells it apart: its change counter and the bits of its time of
// last update (which another process or a table made anew would not repeat with the counter).
struct TChangeMark {
  int32_t Counter = 0;
  uint64_t Stamp = 0;
  bool operator==(const TChangeMark&) const = default;
};

// The written unit numbers of a table's data, index and BLOB files, in that order.
inline constexpr size_t kTableFileCount = 3;
using TTableUnits = std::array<std::vector<int32_t>, kTableFileCount>;

class TTableChangeLog {
 public:
  // Steps kept, and unit numbers kept over all of them: older steps go first, a step larger than the
  // whole allowance empties the log.
  static constexpr size_t kMaxSteps = 1024;
  static constexpr size_t kMaxUnits = 65536;

  // The log of one data file of one engine, made on first use and freed with its last holder.
  static std::shared_ptr<TTableChangeLog> For(const TDataEngine& engine, const std::string& fileName);

  // A change from the stored header `from` to `to` that wrote `units`, which the log takes over; `units`
  // gets back empty vectors (those of a step that went, for their capacity). One that does not start
  // where the chain ends replaces it. Never throws: without room for the step the log is emptied.
  void Record(const TChangeMark& from, const TChangeMark& to, TTableUnits& units) noexcept;
  // A change the log cannot describe: every reader behind it drops all it caches.
  void Break() noexcept;
  // Appends to `units` what every step from `from` up to `to` wrote; false when the chain does not
  // lead from one to the other (then `units` may hold part of it).
  bool Collect(const TChangeMark& from, const TChangeMark& to, TTableUnits& units) const;

  size_t StepCount() const;

 private:
  struct TStep {
    TChangeMark From;
    TChangeMark To;
    TTableUnits Units;
  };
  static size_t UnitCount(const TTableUnits& units);

  mutable std::mutex lock_;
  std::deque<TStep> steps_;
  size_t unitCount_ = 0;
};

}  // namespace vaskor
