// The ids a remote session holds in place of its server-side objects (databases, cursors, statements).
// Invariant: an id names one object of one kind in one session; a freed, foreign or wrongly kinded id,
// or one that a running request still uses, is refused with 11308 and never reaches an object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vaskor {

class TDataEngine;

enum class THandleKind : uint8_t { Database = 1, Cursor = 2, Statement = 3 };

class THandleTable {
 public:
  explicit THandleTable(TDataEngine& engine) : engine_(engine) {}
  // Frees what is left, newest first, so cursors and statements go before their database.
  ~THandleTable();
  THandleTable(const THandleTable&) = delete;
  THandleTable& operator=(const THandleTable&) = delete;

  // Registers `object` under a new non-zero id. `owner` frees it when the handle goes (null for an
  // object that another owner frees, such as a database the engine session keeps). `rights` travel
  // with the handle: a database's from the configuration, a cursor's or statement's from its database.
  uint32_t Add(void* object, THandleKind kind, std::shared_ptr<void> owner, uint32_t rights);
  template <class T>
  uint32_t Add(std::unique_ptr<T> object, THandleKind kind, uint32_t rights) {
    T* raw = object.get();
    return Add(raw, kind, std::shared_ptr<T>(std::move(object)), rights);
  }

  // The object of `id`, which must be of `kind`; else 11308.
  void* Find(uint32_t id, THandleKind kind) const;
  template <class T>
  T& Get(uint32_t id, THandleKind kind) const {
    return *static_cast<T*>(Find(id, kind));
  }
  // The rights registered with `id` (11308 as Find).
  uint32_t Rights(uint32_t id, THandleKind kind) const;
  // 11288 naming `user` and `database` when right `right` (0 read ... 10 restore) is not among the
  // handle's rights.
  void CheckRight(uint32_t id, THandleKind kind, uint8_t right, const std::string& user,
                  const std::string& database) const;

  // Names the object `id` depends on (a cursor's database): it goes when that object is closed.
  void SetParent(uint32_t id, const void* parent);
  // True when a handle that depends on `parent` is pinned.
  bool DependentPinned(const void* parent) const;
  // Removes every handle that depends on `parent`, newest first.
  void RemoveDependents(const void* parent);

  // While a request runs, every handle it looks up stays pinned until the request ends, so a request
  // nested in its callback wait cannot free what the outer one uses. Scopes nest with the requests; a
  // request may free a handle that only its own scope pins.
  void BeginRequest();
  void EndRequest();

  // Marks the handle in use by a running request; a nested request may not free it meanwhile.
  void Pin(uint32_t id);
  void Unpin(uint32_t id);
  // True when a request outside the innermost one (one waiting on a callback answer) uses the handle:
  // a nested request may then not free or close what belongs to it.
  bool PinnedByOuterRequest(uint32_t id) const;
  // True when Remove would succeed.
  bool CanRemove(uint32_t id, THandleKind kind) const;
  // Removes the handle and frees what it owns; 11308 for an unknown id, a wrong kind or a pinned handle.
  void Remove(uint32_t id, THandleKind kind);
  // Removes every handle, newest first; failures of the owners' destructors are theirs to swallow.
  void Clear();
  size_t Count() const { return entries_.size(); }

 private:
  struct TEntry {
    void* Object = nullptr;
    THandleKind Kind = THandleKind::Database;
    std::shared_ptr<void> Owner;
    uint32_t Rights = 0;
    uint32_t Pins = 0;
    uint64_t Order = 0;
    const void* Parent = nullptr;
  };
  const TEntry& Entry(uint32_t id, THandleKind kind) const;
  [[noreturn]] void RaiseInvalid() const;
  // Pins `id` for the innermost request, once per request.
  void PinForRequest(uint32_t id) const;
  bool PinnedByOthers(uint32_t id, const TEntry& entry) const;
  void Erase(uint32_t id);

  TDataEngine& engine_;
  std::unordered_map<uint32_t, TEntry> entries_;
  uint32_t nextId_ = 1;
  uint64_t nextOrder_ = 0;
  // The ids each running request pinned, innermost last. Lookups are const, pinning is bookkeeping.
  mutable std::vector<std::vector<uint32_t>> requests_;
};

// Pins a handle for the span of a request.
class THandlePin {
 public:
  THandlePin(THandleTable& table, uint32_t id) : table_(table), id_(id) { table_.Pin(id_); }
  ~THandlePin() { table_.Unpin(id_); }
  THandlePin(const THandlePin&) = delete;
  THandlePin& operator=(const THandlePin&) = delete;

 private:
  THandleTable& table_;
  uint32_t id_;
};

}  // namespace vaskor
