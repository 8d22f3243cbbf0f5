// The file object that every user of one path in the process shares: its handle ids, their positions
// and, for in-memory files, the byte-range locks by their start. Invariant: held ranges never overlap;
// handle ids are 1, 2, 3, ... and never reused in the object's life.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace vaskor {

class TDataEngine;

// One write that a handle made to a file, or one move of the file's change counter, as the file keeps
// them for its other users in the process (see TBaseFile::VisitNotesSince).
struct TWriteNote {
  uint64_t Sequence = 0;
  int32_t Handle = 0;  // the handle that wrote
  int64_t Offset = 0;
  int64_t Length = 0;  // 0 for a move of the change counter
  // The bytes written, as they went to the file; empty when they were too many to keep.
  std::vector<uint8_t> Bytes{};
  int32_t CountBefore = 0;  // a move of the change counter: from, to
  int32_t CountAfter = 0;
};

class TBaseFile {
 public:
  TBaseFile(TDataEngine& engine, std::string name);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // Every operation below takes the file lock for its whole duration, the lock-range operations the
  // lock-list lock instead. Results below 0 are negated engine codes.

  virtual int64_t GetSize();
  // A new handle on an empty file.
  virtual int32_t CreateFile();
  // A new handle. `readOnly` asks for reading only; ReadOnly() then tells the mode actually granted.
  virtual int32_t Open(bool readOnly);
  // An unknown handle is ignored.
  virtual void Close(int32_t handle);
  virtual int32_t Rename(const std::string& newName);
  virtual int32_t Delete();
  // The bytes transferred at the handle's position; 0 for an unknown handle, -1 on failure. A count
  // of 0 transfers nothing.
  virtual int32_t Read(int32_t handle, void* buffer, int32_t count);
  virtual int32_t Write(int32_t handle, const void* buffer, int32_t count);
  // Read at `offset`, as a seek and a read would, as one step. The base takes the file lock and moves
  // the handle's position; a file that can read by offset leaves every position alone and lets
  // readers run side by side.
  virtual int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset);
  // Cuts the file at the handle's position: 0, or a negated engine code.
  virtual int32_t Truncate(int32_t handle);
  virtual bool Flush(int32_t handle);
  // Origins soBeginning, soCurrent, soEnd (any other keeps the position); the new position, 0 for
  // an unknown handle.
  virtual int64_t Seek(int32_t handle, int origin, int64_t offset);
  // Exclusive, non-blocking; a range overlapping a held one fails whoever asks.
  virtual bool LockRange(int64_t offset, int64_t length);
  // Releases the range that starts at `offset` (its length is not compared).
  virtual bool UnlockRange(int64_t offset, int64_t length);
  // LockRange that also takes in the held ranges wholly inside it for which `absorb` says yes; any
  // other held range there fails it, changing nothing.
  virtual bool LockRangeOver(int64_t offset, int64_t length,
                             const std::function<bool(int64_t offset, int64_t length)>& absorb);
  // Releases a part of one held range; the rest on either side stays held.
  virtual bool UnlockRangePart(int64_t offset, int64_t length);
  // Releases at once the held ranges that fill [offset, offset + length) without a gap, none reaching
  // past it; false, releasing nothing, when they do not fill it so.
  virtual bool UnlockRanges(int64_t offset, int64_t length);
  // Splits the held range that starts before `offset` and reaches it into two held ranges there.
  virtual bool SplitRange(int64_t offset);

  // ---- What this process wrote
  // A file shared by several handles may keep notes of the writes made through it, so that the cache
  // of one handle can learn exactly what the others changed instead of forgetting all it holds. The
  // base keeps none.

  // The sequence number of the newest note, or of the last event that made older notes useless.
  virtual uint64_t NoteSequence();
  // Visits every note newer than `seen`, oldest or newest first; false, visiting nothing, when some of
  // them are no longer kept.
  virtual bool VisitNotesSince(uint64_t seen, bool newestFirst, const std::function<void(const TWriteNote&)>& visit);
  // The writer behind `handle` moved the change counter in the file's header from `before` to `after`.
  virtual void NoteCounterMove(int32_t handle, int32_t before, int32_t after);

  // ---- Parking
  // A user that keeps its handle between uses parks it meanwhile. Once every handle of a file on disk is
  // parked the file gives up its share-mode presence (os.h), so that other processes, and other users
  // here, may open it exclusively, replace or delete it as if it were closed; such a user of this process
  // detaches the file from the registry (Detach) and gets a file object of its own. The base file (in
  // memory) has no presence to give up.

  virtual void Park(int32_t handle);
  // The handle in use again: false, leaving it parked, when the file was detached, another handle holds
  // it exclusively, or its name now names another file (or none). The user then closes the handle.
  virtual bool Unpark(int32_t handle);
  // Every handle is parked and the presence given up. Under the registry lock.
  virtual bool Idle() { return false; }
  // Under the registry lock, for an idle file: no parked handle may take it back.
  void Detach();

  void LockHandles() { fileLock_.lock(); }
  void UnlockHandles() { fileLock_.unlock(); }
  void LockList() { listLock_.lock(); }
  void UnlockList() { listLock_.unlock(); }
  // The index of the handle in the handle list, -1 when unknown.
  int32_t FindHandle(int32_t handle);

  const std::string& Name() const { return name_; }
  int32_t HandleCount();
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  // The mode granted by the last Open.
  bool ReadOnly() const { return readOnly_; }
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool value) { hidden_ = value; }
  // Number of held byte ranges of the lock list.
  int32_t LockCount();

 protected:
  struct THandleEntry {
    int32_t Id = 0;
    int64_t Position = 0;
  };

  // A new handle entry at position 0: its id, or a negated code. Callers hold the file lock.
  int32_t AddHandle();
  // The handle's entry, nullptr when unknown. Callers hold the file lock.
  THandleEntry* HandleEntry(int32_t handle);

  TDataEngine& engine_;
  TCriticalSection listLock_;
  TCriticalSection fileLock_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool temporary_ = false;
  bool hidden_ = false;
  std::string name_;
  int64_t size_ = 0;
  // Start -> last byte of each held range. A map, not a sorted array: a transaction's record locks come
  // in at the front one by one, which would move the whole array each time.
  std::map<int64_t, int64_t> locks_;
  std::vector<THandleEntry> handles_;
  int32_t lastHandleId_ = 0;
  std::vector<int32_t> parked_;  // the parked handles' ids
  bool detached_ = false;
};

// One of the engine's two registries: the file objects it owns, sorted by name, at most one per name.
struct TFileRegistry {
  TCriticalSection Lock;
  std::vector<std::unique_ptr<TBaseFile>> Files;
  // Idle files taken out of Files for a user that wanted their name; freed with their last handle.
  std::vector<std::unique_ptr<TBaseFile>> Detached;
};

}  // namespace vaskor
