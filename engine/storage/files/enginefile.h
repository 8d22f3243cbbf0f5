// The engine's handle on a file: a path, its open options and a handle id on the file object that the
// engine's registry shares among every user of that path. Invariant: transfers are exact or raise
// (9217 on reading, 9218 on writing), and every raised error names the file as its table text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vaskor {

class TBaseFile;
class TDataEngine;
struct TWriteNote;

// Progress of a file copy: the name of the engine file the copy runs on and a percentage 0 to 100.
using TCopyProgress = std::function<void(const std::string& name, int percent)>;

class TEngineFile {
 public:
  // Works with the process's engine (`Engine()`), respectively with the given one.
  TEngineFile();
  explicit TEngineFile(TDataEngine& engine);
  // Closes an open file first.
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // ---- Options, set by the owner before opening

  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool value) { inMemory_ = value; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  // In: open for reading only. Out (after Open): the file was opened read-only.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // Out (after Open): the file carries the read-only attribute.
  bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
  // Deleted when its last handle in the process closes.
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  // A temporary file in a folder on disk that CreateFile may hold in memory until it outgrows the table
  // caches (see TDataEngine::CreateFile).
  bool MemoryFirst() const { return memoryFirst_; }
  void SetMemoryFirst(bool value) { memoryFirst_ = value; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool value) { hidden_ = value; }

  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string name) { fileName_ = std::move(name); }
  virtual std::string GetFileName() const { return fileName_; }

  bool IsOpen() const { return open_; }
  TDataEngine& DataEngine() const { return engine_; }
  // The registered file object and the handle id on it while open; none and 0 otherwise.
  TBaseFile* File() const { return file_; }
  int32_t Handle() const { return handle_; }

  // ---- Opening and the registry

  // Raises 11010 for a missing file, 11013 when the file is in use in a conflicting way, else the
  // mapped operating-system code. ReadOnly() and ReadOnlyAttribute() then report the real mode.
  virtual void Open();
  virtual void Close();
  // Creates or replaces the file and opens it exclusively; 11013 while another handle has it open.
  virtual void CreateFile();
  virtual void DeleteFile();
  // Takes the new name on success.
  virtual void RenameFile(const std::string& newName);
  bool Exists();
  // The handle parked between uses, and taken back (see TBaseFile::Park); Unpark is false when the handle
  // can only be closed and the file opened anew. Nothing, and true, when not open.
  void Park();
  bool Unpark();

  // ---- Copies (compressed at levels 1 to 9, raw at level 0; progress every `step` percent)

  // Into a new file `destinationName` of the same store.
  virtual void CopyTo(const std::string& destinationName, int level, int step, const TCopyProgress& progress);
  // This file's contents from the copy `sourceName` of the same store (`level` is read from the copy).
  virtual void CopyFrom(const std::string& sourceName, int level, int step, const TCopyProgress& progress);
  // An image of this file into `destination` at its current position.
  virtual void CopyToFile(TEngineFile& destination, int level, int step, const TCopyProgress& progress);
  // This file's contents from the image of `size` uncompressed bytes at the source's position.
  virtual void CopyFromFile(TEngineFile& source, int step, const TCopyProgress& progress, int64_t size);
  // Moves the source past the image of `size` uncompressed bytes at its position.
  virtual void SkipImage(TEngineFile& source, int64_t size);

  // ---- Transfers at the handle's position (hold Lock() across a Seek and the transfer after it)

  // The bytes read; a short read raises 9217 unless noRaise is set, a failing read always.
  virtual int32_t ReadBuffer(void* buffer, int32_t count, bool noRaise = false);
  // ReadBuffer at `offset`, needing no lock: readers of one file may run side by side. The handle's
  // position afterwards is unspecified.
  virtual int32_t ReadBufferAt(void* buffer, int32_t count, int64_t offset, bool noRaise = false);
  // A length byte, then that many characters; returns the characters read.
  virtual int32_t ReadShortString(std::string& text, bool noRaise = false);
  // Raises 9218 unless all `count` bytes are written. A count of 0 writes nothing.
  virtual void WriteBuffer(const void* buffer, int32_t count);
  // At most 255 characters behind a length byte.
  void WriteShortString(const std::string& text);
  virtual void FlushFile();
  // Cuts the file at the handle's position (the only way to shorten a file); raises 9218 on failure.
  virtual void Truncate();
  // Origins soBeginning, soCurrent, soEnd; the new position, 0 when not open.
  int64_t Seek(int origin, int64_t offset);
  // 0 when not open; the position is kept.
  int64_t GetSize();

  // ---- Notes of this process's writes (see TBaseFile); none when not open

  uint64_t NoteSequence();
  bool VisitNotesSince(uint64_t seen, bool newestFirst, const std::function<void(const TWriteNote&)>& visit);
  void NoteCounterMove(int32_t before, int32_t after);

  // ---- Locks

  // The file object's file lock (re-entrant); nothing when not open.
  void Lock();
  void Unlock();
  // A byte-range lock (lock) or its release on the file object, shared by every user of the path in
  // the process; false when not open or when the range conflicts.
  bool LockRange(bool lock, int64_t offset, int64_t length);
  // The file object's LockRangeOver, UnlockRangePart, UnlockRanges and SplitRange; false when not open.
  bool LockRangeOver(int64_t offset, int64_t length,
                     const std::function<bool(int64_t offset, int64_t length)>& absorb);
  bool UnlockRangePart(int64_t offset, int64_t length);
  bool UnlockRanges(int64_t offset, int64_t length);
  bool SplitRange(int64_t offset);

 protected:
  // Raises `code` with this file's name as the table text.
  [[noreturn]] void RaiseFileError(uint16_t code) const;

 private:
  // Raises 9217 for a failed read, and for a short one unless `noRaise`; returns `result`.
  int32_t CheckedRead(int32_t result, int32_t count, bool noRaise);

  TDataEngine& engine_;
  bool inMemory_ = false;
  TBaseFile* file_ = nullptr;
  std::string fileName_;
  int32_t handle_ = 0;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyAttribute_ = false;
  bool open_ = false;
  bool temporary_ = false;
  bool memoryFirst_ = false;
  bool hidden_ = false;
};

// Holds an engine file's file lock for a scope (across a seek and the transfer after it). The file
// object locked is kept and unlocked at the end; do not close the file while the guard lives.
class TEngineFileLock {
 public:
  explicit TEngineFileLock(TEngineFile& file);
  ~TEngineFileLock();
  TEngineFileLock(const TEngineFileLock&) = delete;
  TEngineFileLock& operator=(const TEngineFileLock&) = delete;

 private:
  TBaseFile* file_;
};

}  // namespace vaskor
