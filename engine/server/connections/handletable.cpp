// Session handle ids: small counters, never addresses, so nothing the client sends is dereferenced.
#include "engine/server/connections/handletable.h"

#include <algorithm>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"

namespace vaskor {

THandleTable::~THandleTable() {
  Clear();
}

uint32_t THandleTable::Add(void* object, THandleKind kind, std::shared_ptr<void> owner, uint32_t rights) {
  // Ids wrap after four billion handles in one session; skip 0 and any id still in use.
  while (nextId_ == 0 || entries_.contains(nextId_)) ++nextId_;
  const uint32_t id = nextId_++;
  // Order has its own 64-bit counter because ids can wrap: a low id may then be newer than a high
  // one, and removal newest first sorts by Order.
  entries_.emplace(id, TEntry{object, kind, std::move(owner), rights, 0, nextOrder_++});
  return id;
}

void THandleTable::RaiseInvalid() const {
  engine_.RaiseError(VASKOR_REMOTEINVREQUEST);
}

const THandleTable::TEntry& THandleTable::Entry(uint32_t id, THandleKind kind) const {
  const auto found = entries_.find(id);
  if (found == entries_.end() || found->second.Kind != kind) RaiseInvalid();
  // Comes after the check because pinning needs an existing entry. Find, Rights and CheckRight all
  // pass here, so even a rights check pins the handle.
  PinForRequest(id);
  return found->second;
}

void THandleTable::PinForRequest(uint32_t id) const {
  // With no request begun there is no scope whose end would take the pin back, so none is set.
  if (requests_.empty()) return;
  std::vector<uint32_t>& pinned = requests_.back();
  if (std::find(pinned.begin(), pinned.end(), id) != pinned.end()) return;
  pinned.push_back(id);
  ++const_cast<TEntry&>(entries_.at(id)).Pins;
}

// The innermost request accounts for at most one pin, and any beyond it belongs to someone else. A
// handle looked up by an outer and a nested request has Pins 2 and own 1, so it counts as pinned;
// once the nested one ends, Pins 1 against own 1 lets the outer request free it. A pin set through
// Pin counts as another's, even within the same request.
bool THandleTable::PinnedByOthers(uint32_t id, const TEntry& entry) const {
  uint32_t own = 0;
  if (!requests_.empty()) {
    const std::vector<uint32_t>& pinned = requests_.back();
    own = std::find(pinned.begin(), pinned.end(), id) != pinned.end() ? 1 : 0;
  }
  return entry.Pins > own;
}

bool THandleTable::PinnedByOuterRequest(uint32_t id) const {
  // Stops before the last scope, the innermost; writing i + 1 keeps the bound right when no
  // request runs and the size is 0.
  for (size_t i = 0; i + 1 < requests_.size(); ++i) {
    if (std::find(requests_[i].begin(), requests_[i].end(), id) != requests_[i].end()) return true;
  }
  return false;
}

void THandleTable::BeginRequest() {
  requests_.emplace_back();
}

void THandleTable::EndRequest() {
  if (requests_.empty()) return;
  for (const uint32_t id : requests_.back()) Unpin(id);
  requests_.pop_back();
}

void THandleTable::SetParent(uint32_t id, const void* parent) {
  const auto found = entries_.find(id);
  if (found != entries_.end()) found->second.Parent = parent;
}

bool THandleTable::DependentPinned(const void* parent) const {
  for (const auto& [id, entry] : entries_) {
    if (entry.Parent == parent && PinnedByOthers(id, entry)) return true;
  }
  return false;
}

void THandleTable::RemoveDependents(const void* parent) {
  // Ids are collected first because Erase changes the map being walked. Pins are not looked at
  // here; DependentPinned answers that beforehand.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const auto& [id, entry] : entries_) {
    if (entry.Parent == parent) order.emplace_back(entry.Order, id);
  }
  std::sort(order.begin(), order.end(), std::greater<>());
  for (const auto& [unused, id] : order) Erase(id);
}

void THandleTable::Erase(uint32_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  // Every scope forgets the id, or EndRequest could later take a pin from a new handle that was
  // given the same id.
  for (std::vector<uint32_t>& pinned : requests_) std::erase(pinned, id);
  // The owner goes after the entry, so a destructor that looks the table up finds the id gone.
  std::shared_ptr<void> owner = std::move(found->second.Owner);
  entries_.erase(found);
  owner.reset();
}

void* THandleTable::Find(uint32_t id, THandleKind kind) const {
  return Entry(id, kind).Object;
}

uint32_t THandleTable::Rights(uint32_t id, THandleKind kind) const {
  return Entry(id, kind).Rights;
}

void THandleTable::CheckRight(uint32_t id, THandleKind kind, uint8_t right, const std::string& user,
                              const std::string& database) const {
  // The range test comes first, as shifting a 32-bit value by 32 or more is undefined. Right 10
  // tests bit 1024.
  if (right >= 32 || (Rights(id, kind) & (1u << right)) == 0) {
    engine_.RaiseError(VASKOR_REMOTENOTAUTH, {.User = user, .Database = database});
  }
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

// Searches the entries directly instead of through Entry, so asking neither raises nor pins.
bool THandleTable::CanRemove(uint32_t id, THandleKind kind) const {
  const auto found = entries_.find(id);
  return found != entries_.end() && found->second.Kind == kind && !PinnedByOthers(id, found->second);
}

void THandleTable::Remove(uint32_t id, THandleKind kind) {
  if (!CanRemove(id, kind)) RaiseInvalid();
  Erase(id);
}

// Erases whatever the pins say, unlike Remove.
void THandleTable::Clear() {
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) order.emplace_back(entry.Order, id);
  std::sort(order.begin(), order.end(), std::greater<>());
  for (const auto& [unused, id] : order) Erase(id);
}

}  // namespace vaskor
