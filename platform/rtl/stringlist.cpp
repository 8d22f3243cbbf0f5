// The class library's string list: strings with an integer object each, optionally kept sorted
// by a virtual comparison. Invariant: while `Sorted` is set the items stay in the order of
// `CompareStrings`, so `Find` (a binary search) is exact; Add inserts at the found place.
#include "platform/rtl/stringlist.h"

#include <algorithm>
#include <new>

#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

// Every item sits in one vector, and each access by position is checked before it is used as an
// offset. Additions meet in InsertItem, which turns a failed allocation into EOutOfMemory; on a
// sorted list the place comes from Find, otherwise it is the end. Find halves a range and is right
// only on ordered items, so SetSorted sorts before it sets the flag and Insert refuses a sorted
// list.
void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
}

const std::string& TStringList::operator[](int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].String;
}

intptr_t TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Object;
}

void TStringList::SetObject(int index, intptr_t object) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].Object = object;
}

void TStringList::InsertItem(int index, const std::string& s, intptr_t object) {
  try {
    items_.insert(items_.begin() + index, TItem{s, object});
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

int TStringList::Add(const std::string& s) {
  return AddObject(s, 0);
}

int TStringList::AddObject(const std::string& s, intptr_t object) {
  int index = Count();
  // Find overwrites index even on a miss, so the insertion below lands in order: adding "B" to
  // "a", "c" gives 1. Unsorted, Find is not called and index stays Count, which appends.
  if (sorted_ && Find(s, index) && duplicates_ == TDuplicates::dupIgnore) return index;
  InsertItem(index, s, object);
  return index;
}

void TStringList::Insert(int index, const std::string& s) {
  if (sorted_) throw Exception("Operation not allowed on sorted list");
  // Count itself is allowed here, unlike in CheckIndex: inserting there appends.
  if (index < 0 || index > Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  InsertItem(index, s, 0);
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(const std::string& s) const {
  if (sorted_) {
    int index = 0;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (CompareStrings(items_[static_cast<size_t>(i)].String, s) == 0) return i;
  }
  return -1;
}

bool TStringList::Find(const std::string& s, int& index) const {
  return BinarySearch(0, index, [&](const std::string& item) { return CompareStrings(item, s); });
}

void TStringList::Sort() {
  try {
    std::stable_sort(items_.begin(), items_.end(), [this](const TItem& a, const TItem& b) {
      return CompareStrings(a.String, b.String) < 0;
    });
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

void TStringList::SetSorted(bool sorted) {
  // Sorting comes first, so an exception from it leaves the list marked unsorted. A list already
  // sorted is not sorted again.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

int TStringList::CompareStrings(const std::string& left, const std::string& right) const {
  return CompareText(left, right);
}

}  // namespace vaskor
