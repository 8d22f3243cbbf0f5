// The engine's registries of open files (see engine.h, "File registry"): one shared file object per
// path, handed out with handle ids. Invariants: each list is sorted by its key and holds a key once;
// a physical file is registered only while it has handles, so its descriptor never outlives its users.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/runtime/matching.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/memoryfile.h"
#include "engine/storage/files/physicalfile.h"
#include "engine/storage/files/spillfile.h"
#include "platform/os/os.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Physical files: the existing file the trimmed name resolves to (so "a.dat" and "A.dat" are one);
// a name that exists in no case stays as given. Memory files: the trimmed name with "/" separators.
std::string RegistryKey(const std::string& name, bool memory) {
  return memory ? NormalizePathSeparators(Trim(name)) : ResolvePath(Trim(name));
}

// Physical keys are already resolved and compare exactly; memory keys compare without regard to case.
int CompareKeys(const std::string& a, const std::string& b, bool memory) {
  if (memory) return CompareTextSign(a, b);
  const int result = a.compare(b);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool FindKey(const TFileRegistry& registry, const std::string& key, bool memory, size_t& index) {
  // The keys are unique: a file is entered only where its key is not found.
  const auto found =
      std::lower_bound(registry.Files.begin(), registry.Files.end(), key,
                       [memory](const std::unique_ptr<TBaseFile>& file, const std::string& wanted) {
                         return CompareKeys(file->Name(), wanted, memory) < 0;
                       });
  index = static_cast<size_t>(found - registry.Files.begin());
  return found != registry.Files.end() && CompareKeys((*found)->Name(), key, memory) == 0;
}

// The position of the object itself (compared by address, so a stale pointer is never followed).
bool FindObject(const TFileRegistry& registry, const TBaseFile* file, size_t& index) {
  for (size_t i = 0; i < registry.Files.size(); ++i) {
    if (registry.Files[i].get() == file) {
      index = i;
      return true;
    }
  }
  return false;
}

std::unique_ptr<TBaseFile> NewFile(TDataEngine& engine, const std::string& key, bool memory) {
  if (memory) return std::make_unique<TMemoryFile>(engine, key);
  return std::make_unique<TPhysicalFile>(engine, key);
}

void Insert(TFileRegistry& registry, std::unique_ptr<TBaseFile> file, bool memory) {
  size_t index = 0;
  FindKey(registry, file->Name(), memory, index);
  registry.Files.insert(registry.Files.begin() + static_cast<ptrdiff_t>(index), std::move(file));
}

void Erase(TFileRegistry& registry, size_t index) {
  registry.Files.erase(registry.Files.begin() + static_cast<ptrdiff_t>(index));
}

// A file whose every handle is parked goes aside for a user that wants its name: that user gets a file
// object of its own, and the parked handles can no longer be taken back. True when it went.
bool DetachIfIdle(TFileRegistry& registry, size_t index) {
  if (!registry.Files[index]->Idle()) return false;
  registry.Files[index]->Detach();
  registry.Detached.push_back(std::move(registry.Files[index]));
  Erase(registry, index);
  return true;
}

// FindKey that first sets an idle file of the key aside.
bool FindActiveKey(TFileRegistry& registry, const std::string& key, bool memory, size_t& index) {
  if (!FindKey(registry, key, memory, index)) return false;
  if (!DetachIfIdle(registry, index)) return true;
  FindKey(registry, key, memory, index);
  return false;
}

// The name of a temporary file held in memory that `key` names in another case, or `key`: such a file
// has no file on disk that the key could be resolved against. Callers hold the registry lock.
std::string InMemoryKey(const TFileRegistry& registry, std::string key) {
  for (const auto& file : registry.Files) {
    // The type test first: the locale-aware compare is dear and most registered files are not spill files.
    if (dynamic_cast<const TSpillFile*>(file.get()) != nullptr && CompareTextSign(file->Name(), key) == 0) {
      return file->Name();
    }
  }
  return key;
}

// The key of `name`: a physical name spelt as a registered key is that key, without asking the disk.
std::string LookupKey(TFileRegistry& registry, const std::string& name, bool memory) {
  std::string native = NormalizePathSeparators(Trim(name));
  if (memory) return native;
  {
    TCriticalGuard guard(registry.Lock);
    size_t index = 0;
    if (FindKey(registry, native, false, index)) return native;
  }
  std::string resolved = ResolvePath(native);
  TCriticalGuard guard(registry.Lock);
  size_t index = 0;
  if (FindKey(registry, resolved, false, index)) return resolved;
  return InMemoryKey(registry, std::move(resolved));
}

// A physical temporary file stays in memory up to the table caches' size, at least 1 MiB, at most
// 8 MiB (the cache holds what is read from it besides); past that it is written to disk.
int64_t SpillBound(const TDataEngine& engine) {
  const int64_t caches =
      std::max({int64_t{engine.MaxTableDataBufferSize()}, int64_t{engine.MaxTableIndexBufferSize()},
                int64_t{engine.MaxTableBlobBufferSize()}});
  return std::clamp<int64_t>(caches, int64_t{1} << 20, int64_t{8} << 20);
}

}  // namespace

bool TDataEngine::FindFile(const std::string& name, bool memory, int32_t& index) {
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  const std::string key = LookupKey(registry, name, memory);
  TCriticalGuard guard(registry.Lock);
  size_t position = 0;
  const bool found = FindKey(registry, key, memory, position);
  index = static_cast<int32_t>(position);
  return found;
}

bool TDataEngine::FileExists(const std::string& name, bool memory) {
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  const std::string key = LookupKey(registry, name, memory);
  TCriticalGuard guard(registry.Lock);
  size_t index = 0;
  if (FindKey(registry, key, memory, index)) return true;
  return !memory && DiskFileExists(key);
}

int32_t TDataEngine::CreateFile(const std::string& name, bool memory, bool temporary, bool hidden,
                                TBaseFile*& file, bool memoryFirst) {
  file = nullptr;
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  // A temporary physical file that may start in memory does so under its name as given, unless it would
  // replace a file on disk that holds anything: an empty one is the name's reservation, which it takes
  // over (see TSpillFile).
  const std::string native = NormalizePathSeparators(Trim(name));
  bool handed = false;
  if (!memory) {
    std::lock_guard<std::mutex> kept(keptLock_);
    handed = !native.empty() && native == handedReservation_;
    handedReservation_.clear();
  }
  const int64_t onDisk =
      !memory && temporary && memoryFirst && !native.empty() ? (handed ? 0 : ExactNameSize(native)) : 1;
  const bool spill = onDisk <= 0;
  std::string key = spill ? std::string() : LookupKey(registry, name, memory);
  TCriticalGuard guard(registry.Lock);
  if (spill) key = InMemoryKey(registry, native);
  size_t index = 0;
  if (FindActiveKey(registry, key, memory, index)) {
    TBaseFile* existing = registry.Files[index].get();
    if (existing->HandleCount() > 0) return -VASKOR_OSEACCES;
    existing->SetExclusive(true);
    existing->SetTemporary(temporary);
    existing->SetHidden(hidden);
    const int32_t result = existing->CreateFile();
    if (result > 0) {
      file = existing;
    } else if (!memory) {
      Erase(registry, index);
    }
    return result;
  }
  std::unique_ptr<TBaseFile> created =
      spill ? std::make_unique<TSpillFile>(*this, key, SpillBound(*this), onDisk == 0)
            : NewFile(*this, key, memory);
  created->SetExclusive(true);
  created->SetTemporary(temporary);
  created->SetHidden(hidden);
  const int32_t result = created->CreateFile();
  if (result > 0) {
    file = created.get();
    Insert(registry, std::move(created), memory);
  }
  return result;
}

int32_t TDataEngine::OpenFile(const std::string& name, bool memory, bool temporary, bool hidden,
                              bool exclusive, bool& readOnly, bool& readOnlyAttribute, TBaseFile*& file) {
  file = nullptr;
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  const std::string key = LookupKey(registry, name, memory);
  TCriticalGuard guard(registry.Lock);
  size_t index = 0;
  TBaseFile* target = nullptr;
  int32_t result = 0;
  if (FindActiveKey(registry, key, memory, index)) {
    target = registry.Files[index].get();
    if (target->HandleCount() > 0) {
      if (target->Exclusive() || exclusive) return -VASKOR_OSEACCES;
    } else {
      target->SetExclusive(exclusive);
      target->SetTemporary(temporary);
      target->SetHidden(hidden);
    }
    result = target->Open(readOnly);
    if (result < 0) {
      if (!memory && target->HandleCount() == 0) Erase(registry, index);
      return result;
    }
  } else {
    if (memory) return -VASKOR_OSENOENT;
    std::unique_ptr<TBaseFile> opened = NewFile(*this, key, memory);
    opened->SetExclusive(exclusive);
    opened->SetTemporary(temporary);
    opened->SetHidden(hidden);
    result = opened->Open(readOnly);
    if (result < 0) return result;
    target = opened.get();
    Insert(registry, std::move(opened), memory);
  }
  // Memory files are never opened read-only below the engine file: the request is the mode. A physical
  // file hands back the real mode, except that a read-only request stays read-only on a descriptor
  // that another user opened for writing, so that asking for reading never yields a writer.
  if (!memory) readOnly = readOnly || target->ReadOnly();
  readOnlyAttribute = target->ReadOnlyAttribute();
  file = target;
  return result;
}

int32_t TDataEngine::CloseFile(TBaseFile* file, bool memory, int32_t handle) {
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  TCriticalGuard guard(registry.Lock);
  size_t index = 0;
  if (!FindObject(registry, file, index)) {
    // A file set aside goes with its last handle.
    const auto aside =
        std::find_if(registry.Detached.begin(), registry.Detached.end(),
                     [file](const std::unique_ptr<TBaseFile>& entry) { return entry.get() == file; });
    if (aside == registry.Detached.end() || file->HandleCount() == 0) return -VASKOR_OSENOENT;
    file->Close(handle);
    if (file->HandleCount() == 0) registry.Detached.erase(aside);
    return 0;
  }
  if (file->HandleCount() == 0) return -VASKOR_OSENOENT;
  file->Close(handle);
  if (file->HandleCount() == 0) {
    if (file->Temporary()) {
      file->Delete();
      Erase(registry, index);
    } else if (!memory) {
      Erase(registry, index);
    }
  }
  return 0;
}

int32_t TDataEngine::RenameFile(const std::string& oldName, bool memory, const std::string& newName) {
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  const std::string oldKey = LookupKey(registry, oldName, memory);
  const std::string newKey = RegistryKey(newName, memory);
  TCriticalGuard guard(registry.Lock);
  size_t oldIndex = 0;
  size_t newIndex = 0;
  if (FindKey(registry, newKey, memory, newIndex)) DetachIfIdle(registry, newIndex);
  const bool oldFound = FindActiveKey(registry, oldKey, memory, oldIndex);
  // A change of case of a memory file's own name finds the file itself, which is no conflict.
  if (FindKey(registry, newKey, memory, newIndex) && !(oldFound && newIndex == oldIndex)) {
    return -VASKOR_OSEACCES;
  }
  if (oldFound) {
    std::unique_ptr<TBaseFile>& entry = registry.Files[oldIndex];
    if (entry->HandleCount() > 0) return -VASKOR_OSEACCES;
    const int32_t result = entry->Rename(newKey);
    if (result < 0) return result;
    std::unique_ptr<TBaseFile> moved = std::move(entry);
    Erase(registry, oldIndex);
    Insert(registry, std::move(moved), memory);
    return 0;
  }
  if (memory) return -VASKOR_OSENOENT;
  ForgetReservation(oldKey);
  return TPhysicalFile(*this, oldKey).Rename(newKey);
}

int32_t TDataEngine::DeleteFile(const std::string& name, bool memory) {
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  const std::string key = LookupKey(registry, name, memory);
  TCriticalGuard guard(registry.Lock);
  size_t index = 0;
  if (FindActiveKey(registry, key, memory, index)) {
    TBaseFile* file = registry.Files[index].get();
    if (file->HandleCount() > 0) return -VASKOR_OSEACCES;
    const int32_t result = file->Delete();
    Erase(registry, index);
    return result;
  }
  if (memory) return -VASKOR_OSENOENT;
  ForgetReservation(key);
  return TPhysicalFile(*this, key).Delete();
}

void TDataEngine::GetTableNames(bool memory, const std::string& pattern, std::vector<std::string>& list,
                                bool withExtension, bool withPath) {
  list.clear();
  if (!memory) {
    ListFiles(list, pattern, withExtension);
    return;
  }
  const std::string filter = NormalizePathSeparators(pattern);
  TCriticalGuard guard(memoryFiles_.Lock);
  for (const auto& file : memoryFiles_.Files) {
    const std::string& name = file->Name();
    if (!MatchesWildcard(name, filter, false, false, 0)) continue;
    const size_t separator = name.find_last_of("/\\");
    const std::string path = separator == std::string::npos ? std::string() : name.substr(0, separator + 1);
    std::string fileName = name.substr(path.size());
    if (!withExtension) fileName = RemoveFileExt(fileName, "");
    list.push_back(withPath ? path + fileName : fileName);
  }
}

int32_t TDataEngine::ReserveFile(const std::string& name, bool memory) {
  TFileRegistry& registry = memory ? memoryFiles_ : physicalFiles_;
  // A physical name is not resolved here: the exclusive creation below resolves it and refuses a name
  // that exists in another case, as a registered file of that name does on disk.
  const std::string key = NormalizePathSeparators(Trim(name));
  TCriticalGuard guard(registry.Lock);
  size_t index = 0;
  if (FindKey(registry, key, memory, index)) return 0;
  if (memory) {
    // Memory files belong to this process: under the registry lock the check and the creation are
    // one step.
    TBaseFile* file = nullptr;
    const int32_t handle = CreateFile(key, true, false, false, file);
    if (handle < 0) return handle;
    CloseFile(file, true, handle);
    return 1;
  }
  {
    std::lock_guard<std::mutex> kept(keptLock_);
    const auto found = std::find(keptReservations_.begin(), keptReservations_.end(), key);
    if (found != keptReservations_.end()) {
      keptReservations_.erase(found);
      handedReservation_ = key;
      return 1;
    }
  }
  // O_EXCL: of two processes asking for the same name, exactly one creates the file.
  if (CreateEmptyNewFile(key)) return 1;
  if (GetLastOSError() == ERROR_ALREADY_EXISTS) return 0;
  return -RecordOSError();
}

bool TDataEngine::KeepReservation(const std::string& name) {
  // A thread's results take the lowest free numbers; a few names cover the statements it keeps open.
  constexpr size_t kMostKept = 16;
  std::lock_guard<std::mutex> kept(keptLock_);
  if (keptReservations_.size() >= kMostKept) return false;
  if (std::find(keptReservations_.begin(), keptReservations_.end(), name) == keptReservations_.end())
    keptReservations_.push_back(name);
  return true;
}

size_t TDataEngine::KeptReservationCount() {
  std::lock_guard<std::mutex> kept(keptLock_);
  return keptReservations_.size();
}

void TDataEngine::ForgetReservation(const std::string& name) {
  std::lock_guard<std::mutex> kept(keptLock_);
  std::erase(keptReservations_, name);
  if (handedReservation_ == name) handedReservation_.clear();
}

std::string TDataEngine::GetUniqueFileName(const std::string& directory, const std::string& extension,
                                           bool memory) {
  // Threads of this process share the base; the exclusive creation keeps them apart.
  const std::string base = std::to_string(GetProcessIdent());
  const std::string folder = IncludeTrailingBackslash(directory);
  for (uint64_t i = 0;; ++i) {
    std::string candidate = folder + base + std::to_string(i) + extension;
    const int32_t reserved = ReserveFile(candidate, memory);
    if (reserved > 0) return candidate;
    if (reserved < 0) RaiseError(static_cast<uint16_t>(-reserved), {.Table = candidate});
  }
}

}  // namespace vaskor
