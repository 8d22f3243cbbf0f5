// The in-memory set of result rows keyed by the bytes their record hash covers; open addressing over a
// power-of-two slot table that stays at most half full, keys kept back to back in one buffer.
#include "engine/sql/execution/rowset.h"

#include <cstring>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

uint64_t MixKeyBytes(const uint8_t* bytes, size_t size) {
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  // The last bytes by two loads that may overlap, as a short key is nearly all tail.
  uint64_t tail = 0;
  const size_t rest = size - at;
  if (rest >= 4) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, bytes + at, 4);
    std::memcpy(&high, bytes + size - 4, 4);
    tail = uint64_t{high} << 32 | low;
  } else {
    for (size_t n = at; n < size; ++n) tail = tail << 8 | bytes[n];
  }
  hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return hash ^ (hash >> 29);
}

}  // namespace

TVisibleRowSet::TVisibleRowSet(TDataCursor& result, size_t budget) : budget_(budget) {
  // The fields ComputeRecordHash copies, each with its null byte.
  const int32_t size = result.RecordSize();
  for (int32_t n = 1; n <= result.FieldCount(); ++n) {
    const TFieldDescriptor* field = result.GetFieldDef(n);
    if (field == nullptr || field->DataType == fdBlob || field->Hidden != 0) continue;
    const int32_t end = field->RecordOffset + field->PhysicalSize + 1;
    if (field->RecordOffset < kRecordHeaderSize || end > size) continue;
    spans_.emplace_back(field->RecordOffset, field->PhysicalSize + 1u);
    keySize_ += field->PhysicalSize + 1u;
  }
  key_.resize(keySize_);
  slots_.assign(64, 0);
}

[[gnu::always_inline]] inline void TVisibleRowSet::LoadKey(const uint8_t* row) {
  // One column's bytes are the key as they stand in the row.
  if (spans_.size() == 1) {
    keyBytes_ = row + spans_.front().first;
    return;
  }
  uint8_t* at = key_.data();
  for (const auto& [offset, length] : spans_) {
    std::memcpy(at, row + offset, length);
    at += length;
  }
  keyBytes_ = key_.data();
}

uint64_t TVisibleRowSet::BuildKey(const uint8_t* row) {
  LoadKey(row);
  return MixKeyBytes(keyBytes_, keySize_);
}

// A slot holds the entry number + 1 in its low half and the hash's low half above it, so that a probe
// passes over other keys without reading their entries; the hash's high half picks the slot.
size_t TVisibleRowSet::Probe(uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash << 32;
  for (size_t slot = (hash >> 32) & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = slots_[slot];
    if (held == 0) return slot;
    if ((held & ~uint64_t{0xFFFFFFFF}) != tag) continue;
    const size_t entry = static_cast<uint32_t>(held) - 1u;
    if (EqualKey(keys_.data() + entry * keySize_)) return slot;
  }
}

bool TVisibleRowSet::EqualKey(const uint8_t* stored) const {
  // Short keys (a column or two of numbers) compare by two loads each side, which may overlap.
  if (keySize_ >= 4 && keySize_ <= 8) {
    uint32_t a[2];
    uint32_t b[2];
    std::memcpy(&a[0], stored, 4);
    std::memcpy(&a[1], stored + keySize_ - 4, 4);
    std::memcpy(&b[0], keyBytes_, 4);
    std::memcpy(&b[1], keyBytes_ + keySize_ - 4, 4);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
  if (keySize_ > 8 && keySize_ <= 16) {
    uint64_t a[2];
    uint64_t b[2];
    std::memcpy(&a[0], stored, 8);
    std::memcpy(&a[1], stored + keySize_ - 8, 8);
    std::memcpy(&b[0], keyBytes_, 8);
    std::memcpy(&b[1], keyBytes_ + keySize_ - 8, 8);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
  if (keySize_ < 4) {
    for (size_t n = 0; n < keySize_; ++n) {
      if (stored[n] != keyBytes_[n]) return false;
    }
    return true;
  }
  return std::memcmp(stored, keyBytes_, keySize_) == 0;
}

void TVisibleRowSet::Place(uint32_t entry) {
  const size_t mask = slots_.size() - 1;
  const uint64_t hash = hashes_[entry];
  size_t slot = (hash >> 32) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = hash << 32 | (entry + 1u);
}

void TVisibleRowSet::Grow() {
  slots_.assign(slots_.size() * 2, 0);
  for (uint32_t entry = 0; entry < count_; ++entry) Place(entry);
}

// Inlined into both Inserts: the first query of a set operation calls one for every row it reads.
[[gnu::always_inline]] inline bool TVisibleRowSet::InsertLoaded(uint64_t hash) {
  size_t slot = Probe(hash);
  if (slots_[slot] != 0) return false;
  if ((count_ + 1) * 2 > slots_.size()) {
    Grow();
    slot = Probe(hash);
  }
  keys_.insert(keys_.end(), keyBytes_, keyBytes_ + keySize_);
  hashes_.push_back(hash);
  slots_[slot] = hash << 32 | ++count_;
  return true;
}

bool TVisibleRowSet::Insert(const uint8_t* row) {
  const uint64_t hash = BuildKey(row);
  return InsertLoaded(hash);
}

bool TVisibleRowSet::Insert(const uint8_t* row, uint64_t hash) {
  LoadKey(row);
  return InsertLoaded(hash);
}

bool TVisibleRowSet::ContainsAt(const uint8_t* image, const std::vector<uint32_t>& at) {
  if (spans_.size() == 1) {
    keyBytes_ = image + at.front();
  } else {
    uint8_t* to = key_.data();
    for (size_t n = 0; n < spans_.size(); ++n) {
      std::memcpy(to, image + at[n], spans_[n].second);
      to += spans_[n].second;
    }
    keyBytes_ = key_.data();
  }
  return slots_[Probe(MixKeyBytes(keyBytes_, keySize_))] != 0;
}

size_t TVisibleRowSet::Find(const uint8_t* row) {
  const uint64_t held = slots_[Probe(BuildKey(row))];
  return held == 0 ? kNone : static_cast<uint32_t>(held) - 1u;
}

void TVisibleRowSet::Clear() {
  keys_.clear();
  hashes_.clear();
  slots_.assign(64, 0);
  count_ = 0;
}

}  // namespace vaskor
