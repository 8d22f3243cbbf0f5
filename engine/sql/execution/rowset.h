// The rows of a result told apart in memory by the bytes that its record hash covers (the visible,
// non-BLOB columns with their null bytes), so that a duplicate is known without an MD5 digest or an index
// seek. Two rows are in the set together exactly when those bytes differ; a set whose keys outgrow the
// caller's byte budget says so, and its caller falls back to the hash and the "Merge" index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vaskor {

class TDataCursor;

class TVisibleRowSet {
 public:
  TVisibleRowSet(TDataCursor& result, size_t budget);

  // Adds the row's key: true when it was not there yet. Once the keys pass the budget the set is full;
  // it still answers, but the caller should leave it.
  bool Insert(const uint8_t* row);
  // Insert for a row whose key hash HashOf gave. A caller with rows ahead hashes them and Prefetch()es
  // their slots first, so that the probes of a set larger than the processor's caches overlap.
  bool Insert(const uint8_t* row, uint64_t hash);
  uint64_t HashOf(const uint8_t* row) { return BuildKey(row); }
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[(hash >> 32) & (slots_.size() - 1)]); }
  // Where each key column lies in a row: offset and length (null byte and value), in key order.
  const std::vector<std::pair<uint32_t, uint32_t>>& Spans() const { return spans_; }
  // Contains for a key whose columns lie at `at` in another image (one offset per span, in key order),
  // so that a row already in the set is known before it is built.
  bool ContainsAt(const uint8_t* image, const std::vector<uint32_t>& at);
  bool Contains(const uint8_t* row) { return Find(row) != kNone; }
  // The number of the row's entry (0 for the first key added), or kNone.
  static constexpr size_t kNone = SIZE_MAX;
  size_t Find(const uint8_t* row);
  bool Full() const { return keys_.size() > budget_; }
  size_t Size() const { return count_; }
  void Clear();

 private:
  uint64_t BuildKey(const uint8_t* row);
  // The row's key bytes where the probe compares them (keyBytes_), without the hash.
  void LoadKey(const uint8_t* row);
  bool InsertLoaded(uint64_t hash);
  // The slot holding the key built last, or the empty slot where it would go.
  size_t Probe(uint64_t hash) const;
  void Place(uint32_t entry);
  bool EqualKey(const uint8_t* stored) const;
  void Grow();

  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // record offset and length
  size_t budget_;
  size_t keySize_ = 0;
  std::vector<uint8_t> key_;
  const uint8_t* keyBytes_ = nullptr;  // the key built last
  std::vector<uint8_t> keys_;          // key bytes, one after another
  std::vector<uint64_t> hashes_;       // per entry
  std::vector<uint64_t> slots_;        // 0 is empty (Probe)
  size_t count_ = 0;
};

}  // namespace vaskor
