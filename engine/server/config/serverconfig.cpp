// The configuration file: its byte layout, the version gates of older writers and the save that never
// leaves a torn file. Invariant: a read never passes the end of the body; a damaged body raises 15002.
//
// File:  0  8  version (int64)
//        8  …  body: serialised, compressed at level 9, then encrypted (whole 8-byte blocks)
// Body (texts are [int32 length][characters], counts int32, flags one byte):
//   allowed addresses (count, texts), blocked addresses (count, texts), LoginsBlocked (1),
//   ConnectionLimit, IdleTimeout, SweepInterval, DeadSessionLifetime, DeadSessionLimit (2 each),
//   SessionTempDirectory (text),
//   users:      count, then name, second text, password, description, administrator (1),
//               maximum connections (2; from 4.09)
//   databases:  count, then name, description (from 4.22), path, user count, then pattern, rights (4)
//   procedures: (after 4.04) count, then name, description (from 4.23), user count, pattern, rights (4)
//   events:     count, then name, description, run kind (1), start date, end date, start time,
//               end time (8 each), interval (4: low half the interval, high half the Sunday and Monday
//               flags, ignored when read), day flags (7), day selector (1), weekday (1),
//               month flags (12), last run (8)
#include "engine/server/config/serverconfig.h"

#include <algorithm>
#include <string>

#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/storage/engine.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

char FoldCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[noreturn]] void RaiseDamaged() {
  Engine().RaiseError(VASKOR_UNCOMPRESS);
}

// Reads the body; every shortfall raises 15002 through the reader's handler.
class TBodyReader {
 public:
  explicit TBodyReader(std::span<const uint8_t> body) : reader_(body, [] { RaiseDamaged(); }) {}

  uint8_t Byte() {
    uint8_t value = 0;
    reader_.ReadUInt8(value);
    return value;
  }
  bool Flag() { return Byte() != 0; }
  uint16_t Word() {
    uint16_t value = 0;
    reader_.ReadUInt16(value);
    return value;
  }
  int32_t Int() {
    int32_t value = 0;
    reader_.ReadInt32(value);
    return value;
  }
  double Double() {
    double value = 0;
    reader_.ReadDouble(value);
    return value;
  }
  std::string Text() {
    const int32_t length = Int();
    if (length < 0 || static_cast<size_t>(length) > reader_.Remaining()) RaiseDamaged();
    std::string text(static_cast<size_t>(length), '\0');
    reader_.ReadBytes(text.data(), text.size());
    return text;
  }
  // A count of items that each take at least one text's length word: a larger count cannot fit.
  int32_t Count() {
    const int32_t count = Int();
    if (count < 0 || static_cast<size_t>(count) > reader_.Remaining() / 4) RaiseDamaged();
    return count;
  }

 private:
  TByteReader reader_;
};

class TBodyWriter {
 public:
  explicit TBodyWriter(std::vector<uint8_t>& body) : writer_(body) {}

  void Byte(uint8_t value) { writer_.WriteUInt8(value); }
  void Flag(bool value) { writer_.WriteUInt8(value ? 1 : 0); }
  void Word(uint16_t value) { writer_.WriteUInt16(value); }
  void Int(int32_t value) { writer_.WriteInt32(value); }
  void Double(double value) { writer_.WriteDouble(value); }
  void Text(std::string_view text) {
    Int(static_cast<int32_t>(text.size()));
    writer_.WriteBytes(text.data(), text.size());
  }
  void Count(size_t count) { Int(static_cast<int32_t>(count)); }

 private:
  TByteWriter writer_;
};

void WriteUserRights(TBodyWriter& out, const auto& users) {
  out.Count(users.size());
  for (const auto& [pattern, user] : users) {
    out.Text(pattern);
    out.Int(user.Rights);
  }
}

template <class TList>
void ReadUserRights(TBodyReader& in, TList& users) {
  for (int32_t n = in.Count(); n > 0; --n) {
    std::string pattern = in.Text();
    const int32_t rights = in.Int();
    const auto [at, added] = users.try_emplace(std::move(pattern));
    if (added) at->second.Rights = rights;
  }
}

void WriteAddresses(TBodyWriter& out, const std::vector<std::string>& list) {
  out.Count(list.size());
  for (const std::string& address : list) out.Text(address);
}

void ReadAddresses(TBodyReader& in, std::vector<std::string>& list) {
  list.clear();
  for (int32_t n = in.Count(); n > 0; --n) list.push_back(in.Text());
}

// Adds `name` unless the list has it already (in any case); the new item, or nullptr for a duplicate,
// whose fields the caller still reads past.
template <class T>
T* AddNamed(TSortedList<T>& list, std::string name, T& scratch) {
  auto [at, added] = list.try_emplace(std::move(name));
  if (added) return &at->second;
  scratch = T{};
  return &scratch;
}

// Writes a new file that no one else can have created (O_EXCL); false with the OS error recorded.
bool WriteNewFile(const std::string& name, std::span<const uint8_t> bytes) {
  const TOSHandle handle = CreateNewFile(name, false, false);
  if (handle == kInvalidHandle) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 1u << 20));
    ok = WriteFileBytes(handle, bytes.data() + done, chunk) == chunk;
    done += static_cast<size_t>(chunk);
  }
  ok = ok && FlushFileHandle(handle);
  const uint32_t error = GetLastOSError();
  const int native = GetLastNativeError();
  ok = CloseFileHandle(handle) && ok;
  if (!ok) {
    DeleteFileByName(name);
    SetLastOSError(error, native);
  }
  return ok;
}

// Writes `bytes` to a fresh temporary file of this process beside `target`, then swaps it in.
void ReplaceWholeFile(const std::string& target, std::span<const uint8_t> bytes) {
  const std::string stem = target + "." + std::to_string(GetProcessIdent());
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = stem + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".tmp";
    if (WriteNewFile(temporary, bytes)) break;
    // A name left by an earlier process of the same id: try the next one, a bounded number of times.
    if (GetLastOSError() != ERROR_ALREADY_EXISTS || attempt == 99) {
      Engine().RaiseError(Engine().RecordOSError(), {.Table = temporary});
    }
  }
  if (!ReplaceFileByName(temporary, target)) {
    const uint16_t code = Engine().RecordOSError();
    DeleteFileByName(temporary);
    Engine().RaiseError(code, {.Table = target});
  }
}

}  // namespace

bool TNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return FoldCase(x) < FoldCase(y); });
}

void ClampSettings(TConfigSettings& settings) {
  settings.IdleTimeout = std::max(settings.IdleTimeout, kMinIdleTimeout);
  settings.SweepInterval = std::max(settings.SweepInterval, kMinSweepInterval);
}

void SerializeConfiguration(const TConfigurationData& data, std::vector<uint8_t>& body) {
  body.clear();
  TBodyWriter out(body);
  const TConfigSettings& settings = data.Settings;
  WriteAddresses(out, settings.AllowedAddresses);
  WriteAddresses(out, settings.BlockedAddresses);
  out.Flag(settings.LoginsBlocked);
  out.Word(settings.ConnectionLimit);
  out.Word(settings.IdleTimeout);
  out.Word(settings.SweepInterval);
  out.Word(settings.DeadSessionLifetime);
  out.Word(settings.DeadSessionLimit);
  out.Text(settings.SessionTempDirectory);

  out.Count(data.Users.size());
  for (const auto& [name, user] : data.Users) {
    out.Text(name);
    out.Text(user.SecondText);
    out.Text(user.Password);
    out.Text(user.Description);
    out.Flag(user.Administrator);
    out.Word(user.MaxConnections);
  }
  out.Count(data.Databases.size());
  for (const auto& [name, database] : data.Databases) {
    out.Text(name);
    out.Text(database.Description);
    out.Text(database.Path);
    WriteUserRights(out, database.Users);
  }
  out.Count(data.Procedures.size());
  for (const auto& [name, procedure] : data.Procedures) {
    out.Text(name);
    out.Text(procedure.Description);
    WriteUserRights(out, procedure.Users);
  }
  out.Count(data.Events.size());
  for (const auto& [name, event] : data.Events) {
    out.Text(name);
    out.Text(event.Description);
    out.Byte(event.RunKind);
    out.Double(event.StartDate);
    out.Double(event.EndDate);
    out.Double(event.StartTime);
    out.Double(event.EndTime);
    out.Word(event.Interval);
    out.Flag(event.Days[0]);
    out.Flag(event.Days[1]);
    for (bool day : event.Days) out.Flag(day);
    out.Byte(event.DaySelector);
    out.Byte(event.Weekday);
    for (bool month : event.Months) out.Flag(month);
    out.Double(event.LastRun);
  }
}

void ParseConfiguration(std::span<const uint8_t> body, int64_t version, TConfigurationData& data) {
  TBodyReader in(body);
  TConfigSettings& settings = data.Settings;
  ReadAddresses(in, settings.AllowedAddresses);
  ReadAddresses(in, settings.BlockedAddresses);
  settings.LoginsBlocked = in.Flag();
  settings.ConnectionLimit = in.Word();
  settings.IdleTimeout = in.Word();
  settings.SweepInterval = in.Word();
  settings.DeadSessionLifetime = in.Word();
  settings.DeadSessionLimit = in.Word();
  settings.SessionTempDirectory = in.Text();

  for (int32_t n = in.Count(); n > 0; --n) {
    TConfigUser scratch;
    TConfigUser* user = AddNamed(data.Users, in.Text(), scratch);
    user->SecondText = in.Text();
    user->Password = in.Text();
    user->Description = in.Text();
    user->Administrator = in.Flag();
    if (version >= kConfigUserLimitSince) user->MaxConnections = in.Word();
  }
  for (int32_t n = in.Count(); n > 0; --n) {
    TConfigDatabase scratch;
    TConfigDatabase* database = AddNamed(data.Databases, in.Text(), scratch);
    if (version >= kConfigDatabaseTextSince) database->Description = in.Text();
    database->Path = in.Text();
    ReadUserRights(in, database->Users);
  }
  if (version > kConfigProceduresAfter) {
    for (int32_t n = in.Count(); n > 0; --n) {
      TConfigProcedure scratch;
      TConfigProcedure* procedure = AddNamed(data.Procedures, in.Text(), scratch);
      if (version >= kConfigProcedureTextSince) procedure->Description = in.Text();
      ReadUserRights(in, procedure->Users);
    }
  }
  for (int32_t n = in.Count(); n > 0; --n) {
    TConfigEvent scratch;
    TConfigEvent* event = AddNamed(data.Events, in.Text(), scratch);
    event->Description = in.Text();
    event->RunKind = in.Byte();
    event->StartDate = in.Double();
    event->EndDate = in.Double();
    event->StartTime = in.Double();
    event->EndTime = in.Double();
    event->Interval = in.Word();
    in.Word();  // the copy of the first two day flags
    for (bool& day : event->Days) day = in.Flag();
    event->DaySelector = in.Byte();
    event->Weekday = in.Byte();
    for (bool& month : event->Months) month = in.Flag();
    event->LastRun = in.Double();
  }
}

std::vector<uint8_t> EncodeConfigurationFile(const TConfigurationData& data, TCipherContext& cipher) {
  std::vector<uint8_t> body;
  SerializeConfiguration(data, body);
  std::vector<uint8_t> packed;
  Engine().Compress(body.data(), body.size(), packed, kConfigCompressionLevel);
  std::vector<uint8_t> file(8);
  PutInt64LE(file.data(), kConfigFileVersion);
  Engine().EncryptBuffer(cipher, packed.data(), packed.size());
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

void DecodeConfigurationFile(std::span<const uint8_t> file, TCipherContext& cipher,
                             TConfigurationData& data) {
  // Files before 4.00 had a layout of their own, unencrypted and scrambled; they are not read.
  if (file.size() < 8 || file.size() > kMaxConfigFileSize) RaiseDamaged();
  const int64_t version = GetInt64LE(file.data());
  if (version < kConfigEncodedSince) RaiseDamaged();
  std::vector<uint8_t> packed(file.begin() + 8, file.end());
  Engine().DecryptBuffer(cipher, packed.data(), packed.size());
  std::vector<uint8_t> body;
  Engine().DecompressBounded(packed.data(), packed.size(), body, kMaxConfigFileSize);
  ParseConfiguration(body, version, data);
  ClampSettings(data.Settings);
}

std::string ConfigurationFileName(std::string_view name) {
  const bool blank = name.find_first_not_of(" \t") == std::string_view::npos;
  return ForceFileExt(blank ? std::string_view("korsvc") : name, ".scf", ".scf");
}

std::string PreviousCopyName(std::string_view fileName) {
  return ForceFileExt(fileName, ".scf", ".scb");
}

bool ReadConfigurationFile(const std::string& fileName, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const TOSHandle handle = OpenExistingFile(fileName, true, false, false, false);
  if (handle == kInvalidHandle) {
    const uint32_t error = GetLastOSError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    Engine().RaiseError(Engine().RecordOSError(), {.Table = fileName});
  }
  const int64_t size = FileSizeOfHandle(handle);
  bool ok = size >= 0 && static_cast<uint64_t>(size) <= kMaxConfigFileSize;
  const bool tooLarge = size > 0 && !ok;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    // A file that shrinks meanwhile reads short; one that grows is read up to the size taken.
    const int32_t got = size == 0 ? 0 : ReadFileBytes(handle, bytes.data(), static_cast<int32_t>(size));
    ok = got >= 0;
    if (ok) bytes.resize(static_cast<size_t>(got));
  }
  const uint16_t code = ok ? 0 : Engine().RecordOSError();
  CloseFileHandle(handle);
  if (tooLarge) RaiseDamaged();
  if (!ok) Engine().RaiseError(code, {.Table = fileName});
  return true;
}

void WriteConfigurationFile(const std::string& fileName, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> previous;
  if (ReadConfigurationFile(fileName, previous)) ReplaceWholeFile(PreviousCopyName(fileName), previous);
  ReplaceWholeFile(fileName, bytes);
}

}  // namespace vaskor
