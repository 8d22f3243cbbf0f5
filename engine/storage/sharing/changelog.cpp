// The per-file change logs of the process (see changelog.h). The registry holds them weakly, so a log
// lives exactly as long as some open table object uses it.
#include "engine/storage/sharing/changelog.h"

#include <iterator>
#include <map>
#include <utility>

namespace vaskor {

std::shared_ptr<TTableChangeLog> TTableChangeLog::For(const TDataEngine& engine, const std::string& fileName) {
  static std::mutex registryLock;
  static std::map<std::pair<const TDataEngine*, std::string>, std::weak_ptr<TTableChangeLog>> registry;
  std::lock_guard<std::mutex> guard(registryLock);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TTableChangeLog>& slot = registry[{&engine, fileName}];
  std::shared_ptr<TTableChangeLog> log = slot.lock();
  if (log == nullptr) {
    log = std::make_shared<TTableChangeLog>();
    slot = log;
  }
  return log;
}

size_t TTableChangeLog::UnitCount(const TTableUnits& units) {
  size_t count = 0;
  for (const std::vector<int32_t>& numbers : units) count += numbers.size();
  return count;
}

void TTableChangeLog::Record(const TChangeMark& from, const TChangeMark& to, TTableUnits& units) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t added = UnitCount(units);
  if (added > kMaxUnits || from == to) {
    steps_.clear();
    unitCount_ = 0;
    return;
  }
  try {
    if (!steps_.empty() && !(steps_.back().To == from)) {
      steps_.clear();
      unitCount_ = 0;
    }
    TTableUnits spare;
    while (!steps_.empty() && (steps_.size() >= kMaxSteps || unitCount_ + added > kMaxUnits)) {
      unitCount_ -= UnitCount(steps_.front().Units);
      spare = std::move(steps_.front().Units);
      steps_.pop_front();
    }
    // A step ending where a kept one starts would make the chain a loop: begin it anew.
    for (const TStep& step : steps_) {
      if (step.From == to) {
        steps_.clear();
        unitCount_ = 0;
        break;
      }
    }
    steps_.push_back(TStep{from, to, {}});
    steps_.back().Units.swap(units);
    unitCount_ += added;
    // The caller fills the vectors of a step that went next time: a full log allocates nothing more.
    for (std::vector<int32_t>& numbers : spare) numbers.clear();
    units.swap(spare);
  } catch (...) {
    steps_.clear();
    unitCount_ = 0;
  }
}

void TTableChangeLog::Break() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.clear();
  unitCount_ = 0;
}

bool TTableChangeLog::Collect(const TChangeMark& from, const TChangeMark& to, TTableUnits& units) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Readers are mostly a few steps behind: the start is looked for from the newest end.
  auto start = steps_.rbegin();
  while (start != steps_.rend() && !(start->From == from)) ++start;
  if (start == steps_.rend()) return false;
  for (auto step = std::prev(start.base()); step != steps_.end(); ++step) {
    for (size_t file = 0; file < kTableFileCount; ++file) {
      units[file].insert(units[file].end(), step->Units[file].begin(), step->Units[file].end());
    }
    if (step->To == to) return true;
  }
  return false;
}

size_t TTableChangeLog::StepCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return steps_.size();
}

}  // namespace vaskor
