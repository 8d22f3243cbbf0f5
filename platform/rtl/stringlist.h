// The class library's string list: strings with an integer object each, optionally kept sorted
// by a virtual comparison. Invariant: while `Sorted` is set the items stay in the order of
// `CompareStrings`, so `Find` (a binary search) is exact; Add inserts at the found place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaskor {

enum class TDuplicates { dupIgnore, dupAccept };

class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;

  int Count() const { return static_cast<int>(items_.size()); }
  // Both raise Exception "List index out of bounds (n)" for a bad index.
  const std::string& operator[](int index) const;
  intptr_t Objects(int index) const;
  void SetObject(int index, intptr_t object);

  // Sorted: inserts at the place `Find` reports; an equal item under dupIgnore is kept and its
  // index returned. Unsorted: appends.
  int Add(const std::string& s);
  int AddObject(const std::string& s, intptr_t object);
  // Raises Exception on a sorted list (the order would break) and for an index outside 0..Count.
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // The index of the first item equal to s by `CompareStrings`, or -1.
  int IndexOf(const std::string& s) const;

  // Binary search for s over a sorted list: true when an equal item exists; index is the first
  // equal item or the place where s would be inserted.
  virtual bool Find(const std::string& s, int& index) const;
  // Stable sort by `CompareStrings`.
  virtual void Sort();

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);  // sorts when switched on
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

 protected:
  // The order of the list: ASCII case-insensitive by default. Results are -1, 0 or 1.
  virtual int CompareStrings(const std::string& left, const std::string& right) const;

  // Lower-bound binary search over the items from `low` on; compare(item) gives the sign of item
  // against the searched value. When an equal item is met, index is the lowest equal item seen,
  // so a hit always points at an equal item even when a comparison is not a total order.
  template <typename Compare>
  bool BinarySearch(int low, int& index, Compare compare) const {
    int l = low < 0 ? 0 : (low > Count() ? Count() : low);
    int h = Count() - 1;
    int hit = -1;
    while (l <= h) {
      const int i = l + (h - l) / 2;
      const int c = compare(items_[static_cast<size_t>(i)].String);
      if (c < 0) {
        l = i + 1;
      } else {
        h = i - 1;
        if (c == 0) hit = i;
      }
    }
    index = hit >= 0 ? hit : l;
    return hit >= 0;
  }

 private:
  struct TItem {
    std::string String;
    intptr_t Object = 0;
  };

  void CheckIndex(int index) const;
  void InsertItem(int index, const std::string& s, intptr_t object);

  std::vector<TItem> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
};

}  // namespace vaskor
