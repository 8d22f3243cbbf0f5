// Session handle ids: small counters, never addresses, so nothing the client sends is dereferenced.
#include "engine/server/handletable.h"

#include <algorithm>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/errors.h"

namespace vaskor {

THandleTable::~THandleTable() { Clear(); }

uint32_t THandleTable::Add(void* object, THandleKind kind, std::shared_ptr<void> owner, uint32_t rights) {
  // Ids wrap after four billion handles in one session; skip 0 and any id still in use.
  while (nextId_ == 0 || entries_.contains(nextId_)) ++nextId_;
  const uint32_t id = nextId_++;
  entries_.emplace(id, TEntry{object, kind, std::move(owner), rights, 0, nextOrder_++});
  return id;
}

void THandleTable::RaiseInvalid() const { engine_.RaiseError(VASKOR_REMOTEINVREQUEST); }

const THandleTable::TEntry& THandleTable::Entry(uint32_t id, THandleKind kind) const {
  const auto found = entries_.find(id);
  if (found == entries_.end() || found->second.Kind != kind) RaiseInvalid();
  return found->second;
}

void* THandleTable::Find(uint32_t id, THandleKind kind) const { return Entry(id, kind).Object; }

uint32_t THandleTable::Rights(uint32_t id, THandleKind kind) const { return Entry(id, kind).Rights; }

void THandleTable::CheckRight(uint32_t id, THandleKind kind, uint8_t right) const {
  if (right >= 32 || (Rights(id, kind) & (1u << right)) == 0) engine_.RaiseError(VASKOR_REMOTENOTAUTH);
}

void THandleTable::Pin(uint32_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) RaiseInvalid();
  ++found->second.Pins;
}

void THandleTable::Unpin(uint32_t id) {
  const auto found = entries_.find(id);
  if (found != entries_.end() && found->second.Pins > 0) --found->second.Pins;
}

void THandleTable::Remove(uint32_t id, THandleKind kind) {
  const auto found = entries_.find(id);
  if (found == entries_.end() || found->second.Kind != kind || found->second.Pins > 0) RaiseInvalid();
  // The owner goes after the entry, so a destructor that looks the table up finds the id gone.
  std::shared_ptr<void> owner = std::move(found->second.Owner);
  entries_.erase(found);
  owner.reset();
}

void THandleTable::Clear() {
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) order.emplace_back(entry.Order, id);
  std::sort(order.begin(), order.end(), std::greater<>());
  for (const auto& [unused, id] : order) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) continue;
    std::shared_ptr<void> owner = std::move(found->second.Owner);
    entries_.erase(found);
    owner.reset();
  }
}

}  // namespace vaskor
