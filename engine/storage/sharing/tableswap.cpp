// The swap of a table's files under an intent record, its completion after a death, and the removal of
// work files of dead processes. Invariant: the record is whole on disk before the first rename and goes
// only after the last one, and every step of the completion is safe to repeat.
//
// Intent record (little-endian; a short string is a length byte and that many characters):
//   offset  size  field
//    0      4     "VSWP"
//    4      4     process id of the swapping process
//    8      4     file count n (1..kMaxSwapFiles)
//   12      ...   n times: short strings incoming, target, keep, aside (file names in the table's folder)
//   end     16    MD5 digest of every byte before it
#include "engine/storage/sharing/tableswap.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

constexpr char kIntentMagic[4] = {'V', 'S', 'W', 'P'};
constexpr uint32_t kMaxSwapFiles = 16;
constexpr size_t kIntentHead = 12;
constexpr int64_t kMaxIntentSize = 64 * 1024;

// The records this process is acting on: a settle by another thread leaves them alone.
std::mutex runningLock;
std::set<std::string> running;

class TRunning {
 public:
  explicit TRunning(std::string path) : path_(std::move(path)) {
    const std::lock_guard guard(runningLock);
    running.insert(path_);
  }
  ~TRunning() {
    const std::lock_guard guard(runningLock);
    running.erase(path_);
  }
  TRunning(const TRunning&) = delete;
  TRunning& operator=(const TRunning&) = delete;

 private:
  std::string path_;
};

bool IsRunningHere(const std::string& path) {
  const std::lock_guard guard(runningLock);
  return running.count(path) > 0;
}

// A name from a record reaches the file system only as a plain name inside the table's folder.
bool IsPlainName(const std::string& name) {
  return name != "." && name != ".." && std::none_of(name.begin(), name.end(), [](char c) {
           return c == '/' || c == '\\' || c == ':' || c == '\0';
         });
}

void PutName(std::vector<uint8_t>& bytes, const std::string& name) {
  bytes.push_back(static_cast<uint8_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
}

std::vector<uint8_t> EncodeIntent(uint32_t pid, const std::vector<TSwapFile>& files) {
  std::vector<uint8_t> bytes(kIntentHead);
  std::memcpy(bytes.data(), kIntentMagic, sizeof kIntentMagic);
  PutUInt32LE(bytes.data() + 4, pid);
  PutUInt32LE(bytes.data() + 8, static_cast<uint32_t>(files.size()));
  for (const TSwapFile& file : files) {
    for (const std::string* name : {&file.Incoming, &file.Target, &file.Keep, &file.Aside})
      PutName(bytes, *name);
  }
  const TMD5Digest digest = MD5DigestBuffer(bytes.data(), bytes.size());
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  return bytes;
}

// False for anything but a whole record of plain names.
bool DecodeIntent(const std::vector<uint8_t>& bytes, uint32_t& pid, std::vector<TSwapFile>& files) {
  TMD5Digest digest{};
  if (bytes.size() < kIntentHead + digest.size()) return false;
  const size_t body = bytes.size() - digest.size();
  std::memcpy(digest.data(), bytes.data() + body, digest.size());
  if (!SameDigest(digest, MD5DigestBuffer(bytes.data(), body))) return false;
  if (std::memcmp(bytes.data(), kIntentMagic, sizeof kIntentMagic) != 0) return false;
  pid = GetUInt32LE(bytes.data() + 4);
  const uint32_t count = GetUInt32LE(bytes.data() + 8);
  if (count < 1 || count > kMaxSwapFiles) return false;
  size_t at = kIntentHead;
  const auto name = [&](std::string& text) {
    if (at >= body || bytes[at] > body - at - 1) return false;
    text.assign(reinterpret_cast<const char*>(bytes.data()) + at + 1, bytes[at]);
    at += 1 + bytes[at];
    return IsPlainName(text);
  };
  files.assign(count, TSwapFile{});
  for (TSwapFile& file : files) {
    if (!name(file.Incoming) || !name(file.Target) || !name(file.Keep) || !name(file.Aside)) return false;
    if (file.Target.empty()) return false;
  }
  return at == body;
}

// The whole record, or false when it cannot be read: missing, or held by its writer.
bool ReadIntent(const std::string& path, std::vector<uint8_t>& bytes, bool& busy) {
  busy = false;
  const TOSHandle handle = OpenExistingFile(path, true, false, false, false);
  if (handle == kInvalidHandle) {
    busy = GetLastOSError() == ERROR_SHARING_VIOLATION;
    return false;
  }
  const int64_t size = FileSizeOfHandle(handle);
  bool ok = size >= 0 && size <= kMaxIntentSize;
  if (ok) {
    bytes.assign(static_cast<size_t>(size), 0);
    ok = ReadFileBytes(handle, bytes.data(), static_cast<int32_t>(size)) == size;
  }
  CloseFileHandle(handle);
  if (!ok) bytes.clear();
  return true;
}

// Written whole and flushed, created exclusively: of two swaps of one table only one gets this far.
void WriteIntent(TDataEngine& engine, const std::string& path, const std::string& table,
                 const std::vector<uint8_t>& bytes) {
  const TOSHandle handle = CreateNewFile(path, false, false);
  if (handle == kInvalidHandle) {
    if (GetLastOSError() == ERROR_ALREADY_EXISTS) engine.RaiseError(VASKOR_OSEACCES, {.Table = table});
    engine.RaiseError(engine.RecordOSError(), {.Table = table});
  }
  const bool ok = WriteFileBytes(handle, bytes.data(), static_cast<int32_t>(bytes.size())) ==
                      static_cast<int32_t>(bytes.size()) &&
                  FlushFileHandle(handle);
  const uint16_t code = ok ? 0 : engine.RecordOSError();
  CloseFileHandle(handle);
  if (!ok) {
    DeleteFileByName(path);
    engine.RaiseError(code, {.Table = table});
  }
}

// A reader peeking at the record holds it for a moment only.
void DropIntent(const std::string& path) {
  for (int attempt = 0; attempt < 1000 && !DeleteFileByName(path); ++attempt) {
    if (GetLastOSError() != ERROR_SHARING_VIOLATION) return;
    std::this_thread::yield();
  }
}

class TSwapFiles {
 public:
  TSwapFiles(TDataEngine& engine, bool memory, const std::string& folder, const std::string& table)
      : engine_(engine), memory_(memory), folder_(folder), table_(table) {}

  bool Exists(const std::string& name) const {
    return !name.empty() && engine_.FileExists(folder_ + name, memory_);
  }
  void Rename(const std::string& from, const std::string& to) const {
    const int32_t result = engine_.RenameFile(folder_ + from, memory_, folder_ + to);
    if (result < 0) engine_.RaiseError(static_cast<uint16_t>(-result), {.Table = table_});
  }
  void Delete(const std::string& name) const {
    if (!Exists(name)) return;
    const int32_t result = engine_.DeleteFile(folder_ + name, memory_);
    if (result < 0) engine_.RaiseError(static_cast<uint16_t>(-result), {.Table = table_});
  }
  std::string ReserveAside() const { return ReserveWorkName(engine_, memory_, folder_, ".tmp"); }
  [[noreturn]] void Malformed() const { engine_.RaiseError(VASKOR_UNCOMPRESS, {.Table = table_}); }

  // Every step checks what is there first, so a second run after a death goes on where the first stopped.
  void MoveIn(const std::vector<TSwapFile>& files) const {
    for (const TSwapFile& file : files) {
      if (file.Aside.empty() || !Exists(file.Target) || Exists(file.Aside)) continue;
      // The target is the old file exactly while the incoming one has not moved in yet.
      if (!file.Incoming.empty() && !Exists(file.Incoming)) continue;
      Rename(file.Target, file.Aside);
    }
    for (const TSwapFile& file : files) {
      if (!Exists(file.Incoming)) continue;
      if (Exists(file.Target)) Malformed();
      Rename(file.Incoming, file.Target);
    }
  }

  // The old files' fate; the table is the new one already.
  void Finish(const std::vector<TSwapFile>& files) const {
    for (const TSwapFile& file : files) {
      if (file.Keep.empty()) {
        Delete(file.Aside);
      } else if (Exists(file.Aside)) {
        Delete(file.Keep);
        Rename(file.Aside, file.Keep);
      } else if (file.Aside.empty()) {
        // A kept copy of a file the old table did not have would pair with the wrong files.
        Delete(file.Keep);
      }
    }
  }

 private:
  TDataEngine& engine_;
  bool memory_;
  const std::string& folder_;
  const std::string& table_;
};

// Digits as std::to_string writes them: no leading zero.
bool AllDigits(const std::string& text) {
  return !text.empty() && (text.size() == 1 || text[0] != '0') &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The process id of a name of the ReserveWorkName form, or 0.
uint32_t WorkFileOwner(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (name.size() < 2 || name[0] != '~') return 0;
  const std::string base = name.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
  const size_t first = base.find('_');
  const size_t second = first == std::string::npos ? std::string::npos : base.find('_', first + 1);
  if (dot == std::string::npos || second == std::string::npos || dot + 1 == name.size()) return 0;
  const std::string pid = base.substr(0, first);
  if (!AllDigits(pid) || pid.size() > 10 || !AllDigits(base.substr(first + 1, second - first - 1)) ||
      !AllDigits(base.substr(second + 1))) {
    return 0;
  }
  const uint64_t value = std::stoull(pid);
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

std::string ReserveWorkName(TDataEngine& engine, bool memory, const std::string& folder,
                            const std::string& extension) {
  static std::atomic<uint64_t> counter{0};
  const std::string prefix =
      "~" + std::to_string(GetProcessIdent()) + "_" + std::to_string(GetThreadIdent()).substr(0, 5) + "_";
  for (;;) {
    std::string name = prefix + std::to_string(counter++) + extension;
    const int32_t reserved = engine.ReserveFile(folder + name, memory);
    if (reserved > 0) return name;
    if (reserved < 0) engine.RaiseError(static_cast<uint16_t>(-reserved), {.Table = name});
  }
}

std::string SwapIntentName(const std::string& table) {
  return table + ".swp";
}

void SwapTableFiles(TDataEngine& engine, bool memory, const std::string& folder, const std::string& table,
                    std::vector<TSwapFile> files) {
  const TSwapFiles on(engine, memory, folder, table);
  const std::string intent = folder + SwapIntentName(table);
  if (!memory && SettleTableSwap(engine, folder, table) == TSwapState::ssBusy) {
    engine.RaiseError(VASKOR_OSEACCES, {.Table = table});
  }
  std::vector<TSwapFile> moved;
  try {
    for (TSwapFile& file : files) {
      if (!on.Exists(file.Incoming)) file.Incoming.clear();
      file.Aside.clear();
      if (on.Exists(file.Target)) file.Aside = on.ReserveAside();
    }
    // A rename never replaces a file: the reserved names are given up for the moves, all at once so that
    // no two asides get one name.
    for (const TSwapFile& file : files) on.Delete(file.Aside);
    std::erase_if(files, [](const TSwapFile& file) {
      return file.Incoming.empty() && file.Aside.empty() && file.Keep.empty();
    });
    if (files.empty()) return;
    if (files.size() > kMaxSwapFiles) on.Malformed();
  } catch (...) {
    for (const TSwapFile& file : files) {
      try {
        on.Delete(file.Incoming);
      } catch (...) {
      }
    }
    throw;
  }

  const TRunning mark(intent);
  // Past a power loss the folder must hold the record before any rename, and every move of the swap
  // before the record goes; a folder that cannot be flushed leaves only the crash of a process covered.
  if (!memory) {
    WriteIntent(engine, intent, table, EncodeIntent(GetProcessIdent(), files));
    FlushFolder(folder);
  }
  try {
    for (const TSwapFile& file : files) {
      if (file.Aside.empty()) continue;
      on.Rename(file.Target, file.Aside);
      moved.push_back({.Target = file.Target, .Aside = file.Aside});
    }
    for (const TSwapFile& file : files) {
      if (file.Incoming.empty()) continue;
      on.Rename(file.Incoming, file.Target);
      moved.push_back({.Incoming = file.Incoming, .Target = file.Target});
    }
  } catch (...) {
    try {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        it->Aside.empty() ? on.Rename(it->Target, it->Incoming) : on.Rename(it->Aside, it->Target);
      }
      if (!memory) DropIntent(intent);
      for (const TSwapFile& file : files) on.Delete(file.Incoming);
    } catch (...) {
      // The record stays: the next user of the table completes the swap.
    }
    throw;
  }
  try {
    on.Finish(files);
  } catch (...) {
    // The table is the new one; the record stays so that the next user gives the old files their fate.
    return;
  }
  if (!memory) {
    FlushFolder(folder);
    DropIntent(intent);
  }
}

TSwapState SettleTableSwap(TDataEngine& engine, const std::string& folder, const std::string& table) {
  const std::string intent = folder + SwapIntentName(table);
  if (!DiskFileExists(intent)) return TSwapState::ssNone;
  std::vector<uint8_t> bytes;
  bool busy = false;
  if (!ReadIntent(intent, bytes, busy)) return busy ? TSwapState::ssBusy : TSwapState::ssNone;
  uint32_t pid = 0;
  std::vector<TSwapFile> files;
  if (!DecodeIntent(bytes, pid, files)) {
    // The record is written whole before the first rename: one that is not whole was never acted on.
    DeleteFileByName(intent);
    return TSwapState::ssSettled;
  }
  const bool mine = pid == GetProcessIdent();
  if ((mine && IsRunningHere(intent)) || (!mine && ProcessAlive(pid))) return TSwapState::ssBusy;
  const TRunning mark(intent);
  const TSwapFiles on(engine, false, folder, table);
  on.MoveIn(files);
  try {
    on.Finish(files);
  } catch (...) {
    // The table is whole and new; the old files' fate waits for a later user.
    return TSwapState::ssSettled;
  }
  FlushFolder(folder);
  DropIntent(intent);
  return TSwapState::ssSettled;
}

void RemoveDeadWorkFiles(const std::string& folder) {
  std::vector<std::string> names;
  ListFiles(names, folder + "*", true);
  // A record of a swap not yet completed still needs its files, whoever wrote it.
  std::set<std::string> needed;
  for (const std::string& name : names) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".swp") != 0) continue;
    std::vector<uint8_t> bytes;
    bool busy = false;
    uint32_t pid = 0;
    std::vector<TSwapFile> files;
    if (!ReadIntent(folder + name, bytes, busy) || !DecodeIntent(bytes, pid, files)) continue;
    for (const TSwapFile& file : files) needed.insert({file.Incoming, file.Aside});
  }
  const uint32_t self = GetProcessIdent();
  for (const std::string& name : names) {
    const uint32_t owner = WorkFileOwner(name);
    if (owner == 0 || owner == self || needed.count(name) > 0 || ProcessAlive(owner)) continue;
    DeleteFileByName(folder + name);
  }
}

}  // namespace vaskor
