// The configuration model: lookups and access checks under the configuration lock, changes that save
// at once, and the load and save around the file codec.
// Invariant: a change that fails leaves every list as it was, and no change is lost unsaved silently:
// a failed save keeps the changed mark for the next attempt.
#include "engine/server/config/configmodel.h"

#include <exception>
#include <utility>

#include "engine/runtime/matching.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/paths.h"
#include "engine/storage/engine.h"
#include "platform/os/os.h"

namespace vaskor {
namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// Addresses and user patterns both go through here, so they are matched with the same wildcard
// options.
bool Matches(const std::string& text, const std::string& pattern) {
  return MatchesWildcard(text, pattern, false, false, 0);
}

// The pointer leads into the list itself, so it may be used only while the configuration lock is
// held and the entry is not erased.
template <class T>
T* Find(TSortedList<T>& list, const std::string& name) {
  const auto at = list.find(name);
  return at == list.end() ? nullptr : &at->second;
}

template <class T>
const T* Find(const TSortedList<T>& list, const std::string& name) {
  const auto at = list.find(name);
  return at == list.end() ? nullptr : &at->second;
}

// The rights of the first pattern, in sorted order, that the user name matches; 0 when none does.
template <class TList>
int32_t RightsOf(const TList& users, const std::string& user) {
  // The first match ends the search, even when its rights are 0. If a* sorts ahead of alice, the
  // user alice gets the rights of a*, and her own entry is never reached.
  for (const auto& [pattern, entry] : users) {
    if (Matches(user, pattern)) return entry.Rights;
  }
  return 0;
}

// The user patterns of a database or procedure; nullptr when it does not exist.
template <class T>
auto UsersOf(TSortedList<T>& list, const std::string& name) {
  // A missing database or procedure becomes a null list, which RightsOfPattern, PatternNames,
  // SetRights and Remove all answer with false. Callers need no existence check of their own.
  T* entry = Find(list, name);
  return entry == nullptr ? nullptr : &entry->Users;
}

template <class T>
auto UsersOf(const TSortedList<T>& list, const std::string& name) {
  const T* entry = Find(list, name);
  return entry == nullptr ? nullptr : &entry->Users;
}

// Replaces what names held before, in the sort order of the list.
template <class T>
void NamesOf(const TSortedList<T>& list, std::vector<std::string>& names) {
  names.clear();
  for (const auto& entry : list) names.push_back(entry.first);
}

// Copies out the rights of the pattern equal to `pattern` (no wildcard matching).
template <class TList>
bool RightsOfPattern(const TList* users, const std::string& pattern, int32_t& rights) {
  if (users == nullptr) return false;
  const auto at = users->find(pattern);
  if (at == users->end()) return false;
  rights = at->second.Rights;
  return true;
}

// False means that the database or procedure does not exist, and names is left alone; one without
// any patterns gives true and an empty list.
template <class TList>
bool PatternNames(const TList* users, std::vector<std::string>& names) {
  if (users == nullptr) return false;
  NamesOf(*users, names);
  return true;
}

// Two names are the same when TNameLess puts neither before the other.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  const TNameLess less;
  return !less(a, b) && !less(b, a);
}

// A relative path is resolved against the current directory at the time of the call: data/sales
// under /srv becomes /srv/data/sales. The result is not stored, so the same entry can lead
// elsewhere once that directory changes.
std::string AbsolutePath(const std::string& path) {
  std::string native = NormalizePathSeparators(path);
  if (!native.empty() && native.front() == kPathSeparator) return native;
  return IncludeTrailingBackslash(GetCurrentDir()) + native;
}

// Stored paths keep the backslash separators of the file format.
std::string StoredPath(std::string path) {
  // For example, data/sales is kept as data\sales; AbsolutePath brings it back to the platform's
  // separators when the path is used.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Copies the definition of an event but not LastRun, Running or RunStamp. Those belong to the
// scheduler, and overwriting them from a caller's copy could release a claimed run or make a
// finished one due again. A new definition field has to be added here, or adding and modifying
// events will drop it.
void CopyEventFields(const TConfigEvent& from, TConfigEvent& to) {
  to.Description = from.Description;
  to.RunKind = from.RunKind;
  to.StartDate = from.StartDate;
  to.EndDate = from.EndDate;
  to.StartTime = from.StartTime;
  to.EndTime = from.EndTime;
  to.Interval = from.Interval;
  to.Days = from.Days;
  to.DaySelector = from.DaySelector;
  to.Weekday = from.Weekday;
  to.Months = from.Months;
}

}  // namespace

TConfiguration::TConfiguration() {
  data_.Settings.SessionTempDirectory = GetTempDir();
  // Creates the cipher, so Load and Save can dereference cipher_ without a null check.
  SetPassword(kDefaultConfigPassword);
}

TConfiguration::~TConfiguration() = default;

void TConfiguration::SetLogHook(TLogHook hook) {
  TGuard guard(lock_);
  log_ = std::move(hook);
}

void TConfiguration::SetFileName(std::string fileName) {
  TGuard guard(lock_);
  fileName_ = std::move(fileName);
}

std::string TConfiguration::FileName() const {
  TGuard guard(lock_);
  return fileName_;
}

void TConfiguration::SetPassword(const std::string& password) {
  TGuard guard(lock_);
  if (cipher_ && SameTextIgnoringCase(password, password_)) return;
  // The key is the 16-byte MD5 digest of the password, so its size does not depend on the
  // password's length.
  const TMD5Digest digest = MD5DigestString(password);
  cipher_ = Engine().CryptoInit(digest.data(), digest.size());
  // Assigned after the cipher: if CryptoInit throws, the old password and the old cipher remain
  // together.
  password_ = password;
}

std::string TConfiguration::Password() const {
  TGuard guard(lock_);
  return password_;
}

// Load and Save call this with the configuration lock held, so the hook runs under it too. The
// lock is recursive, which lets the hook read the configuration on the same thread, but a hook
// that waits for another thread needing this lock would never return.
void TConfiguration::Log(TLogCategory category, const std::string& message) const {
  if (!log_) return;
  try {
    log_(category, leConfiguration, message);
  } catch (...) {
    // The log is the last resort of a failure; its own failure has nowhere to go.
  }
}

// Replaces the whole configuration, users and events included, in memory only. It does not set the
// changed mark, so the defaults alone are not written to disk.
void TConfiguration::SetDefaults() {
  TGuard guard(lock_);
  data_ = TConfigurationData{};
  data_.Settings.SessionTempDirectory = GetTempDir();
  // IsAddressAllowed refuses an address that matches no allowed pattern, so without this entry
  // nobody could connect to a server running on defaults.
  data_.Settings.AllowedAddresses = {"*"};
  TConfigUser& admin = data_.Users["Admin"];
  admin.SecondText = "Server Administrator";
  admin.Password = "PLOvank";
  admin.Description =
      "Default Administrator - For security reasons please remove after establishing existing users and "
      "administrators";
  admin.Administrator = true;
  admin.MaxConnections = 100;
  // Every place that replaces the settings must refresh this copy, because IdleTimeout() reads it
  // instead of data_.
  idleTimeout_.store(data_.Settings.IdleTimeout, std::memory_order_relaxed);
}

// Needs the file name, and the password the file was written with, to be set first. A file that
// ReadConfigurationFile reports as not there gives the defaults without a log entry; one that
// cannot be read or decoded gives them with an error. Neither case throws a standard exception to
// the caller from the reading itself.
void TConfiguration::Load() {
  TGuard guard(lock_);
  try {
    std::vector<uint8_t> file;
    if (ReadConfigurationFile(fileName_, file)) {
      TConfigurationData loaded;
      // Decoded into a separate object, so a file that fails halfway never leaves data_ partly
      // replaced.
      DecodeConfigurationFile(file, *cipher_, loaded);
      data_ = std::move(loaded);
      idleTimeout_.store(data_.Settings.IdleTimeout, std::memory_order_relaxed);
    } else {
      SetDefaults();
    }
  } catch (const std::exception&) {
    Log(lcError, "Configuration file corrupted or invalid, server starting using default settings");
    SetDefaults();
  }
  // Memory now counts as saved, also after a fallback to the defaults. A damaged file therefore
  // stays on disk until the first change is committed.
  changed_ = false;
}

void TConfiguration::Save() {
  TGuard guard(lock_);
  if (!changed_) return;
  try {
    const std::vector<uint8_t> file = EncodeConfigurationFile(data_, *cipher_);
    WriteConfigurationFile(fileName_, file);
    // Reached only when both the encoding and the write succeeded; after an exception the mark
    // stays set and the next Save tries again.
    changed_ = false;
  } catch (const std::exception& error) {
    Log(lcError, std::string("Server could not save configuration file to disk - ") + error.what());
  }
}

bool TConfiguration::Changed() const {
  TGuard guard(lock_);
  return changed_;
}

// Each change ends here with the lock still held; Save takes it again, which the recursive mutex
// permits. Save only logs a standard exception, so a change method that returns true promises the
// change in memory, not on disk.
void TConfiguration::Commit() {
  changed_ = true;
  Save();
}

// ---- Checks and lookups

bool TConfiguration::IsAddressAllowed(const std::string& address) const {
  TGuard guard(lock_);
  bool allowed = false;
  for (const std::string& pattern : data_.Settings.AllowedAddresses) {
    if (Matches(address, pattern)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) return false;
  for (const std::string& pattern : data_.Settings.BlockedAddresses) {
    if (Matches(address, pattern)) return false;
  }
  return true;
}

bool TConfiguration::CheckLogin(const std::string& user, const std::string& password) const {
  TGuard guard(lock_);
  const TConfigUser* entry = Find(data_.Users, user);
  // An unknown user and a wrong password give the same answer. The comparison of passwords is
  // exact, including case.
  return entry != nullptr && entry->Password == password;
}

bool TConfiguration::AddUserConnection(const std::string& user) {
  TGuard guard(lock_);
  TConfigUser* entry = Find(data_.Users, user);
  // With a maximum of 100, the count 99 gives 100 > 100, which is false, so the connection is
  // taken; at 100 the test is 101 > 100 and it is refused. A maximum of 0 admits nobody. Lowering
  // the maximum ends no open connection, but refuses new ones until the count has fallen below it.
  if (entry == nullptr || entry->CurConnections + 1 > entry->MaxConnections) return false;
  ++entry->CurConnections;
  return true;
}

void TConfiguration::RemoveUserConnection(const std::string& user) {
  TGuard guard(lock_);
  TConfigUser* entry = Find(data_.Users, user);
  // The user may have been deleted while connected, or deleted and added again with a fresh count.
  // The test for more than 0 keeps the late return from taking the count below zero.
  if (entry != nullptr && entry->CurConnections > 0) --entry->CurConnections;
}

uint16_t TConfiguration::GetUserConnections(const std::string& user) const {
  TGuard guard(lock_);
  const TConfigUser* entry = Find(data_.Users, user);
  return entry == nullptr ? 0 : entry->CurConnections;
}

bool TConfiguration::IsAdministrator(const std::string& user) const {
  TGuard guard(lock_);
  const TConfigUser* entry = Find(data_.Users, user);
  return entry != nullptr && entry->Administrator;
}

// Answers false both for a missing database and for a user without the read right, and leaves path
// untouched. Administrators need no matching pattern.
bool TConfiguration::GetDatabasePath(const std::string& user, const std::string& database,
                                     std::string& path) const {
  TGuard guard(lock_);
  const TConfigDatabase* entry = Find(data_.Databases, database);
  if (entry == nullptr) return false;
  // IsAdministrator locks again on the same thread; with a mutex that is not recursive this call
  // would deadlock.
  if (!IsAdministrator(user) && (RightsOf(entry->Users, user) & kDatabaseRightRead) == 0) return false;
  path = AbsolutePath(entry->Path);
  return true;
}

int32_t TConfiguration::GetDatabaseRights(const std::string& user, const std::string& database) const {
  TGuard guard(lock_);
  // Decided before the lookup, so an administrator gets full memory rights even for a name that is
  // not in the configuration, where another user gets 0.
  if (IsAdministrator(user)) return GetMemoryRights();
  const TConfigDatabase* entry = Find(data_.Databases, database);
  return entry == nullptr ? 0 : RightsOf(entry->Users, user);
}

bool TConfiguration::CanExecuteProcedure(const std::string& user, const std::string& procedure) const {
  TGuard guard(lock_);
  const TConfigProcedure* entry = Find(data_.Procedures, procedure);
  // Unlike GetDatabaseRights, existence is tested first: a missing procedure is refused to
  // administrators as well.
  if (entry == nullptr) return false;
  return IsAdministrator(user) || (RightsOf(entry->Users, user) & kProcedureRightExecute) != 0;
}

void TConfiguration::GetDatabaseNames(const std::string& user, bool filter,
                                      std::vector<std::string>& list) const {
  TGuard guard(lock_);
  list.clear();
  // Worked out once, so that administrators and unfiltered calls skip the pattern search for each
  // entry.
  const bool all = !filter || IsAdministrator(user);
  for (const auto& [name, entry] : data_.Databases) {
    if (all || (RightsOf(entry.Users, user) & kDatabaseRightRead) != 0) list.push_back(name);
  }
}

// Filters as GetDatabaseNames does, but by the execute right. A procedure that a user may see in
// this list is one that CanExecuteProcedure would allow.
void TConfiguration::GetProcedureNames(const std::string& user, bool filter,
                                       std::vector<std::string>& list) const {
  TGuard guard(lock_);
  list.clear();
  const bool all = !filter || IsAdministrator(user);
  for (const auto& [name, entry] : data_.Procedures) {
    if (all || (RightsOf(entry.Users, user) & kProcedureRightExecute) != 0) list.push_back(name);
  }
}

void TConfiguration::GetUserNames(std::vector<std::string>& list) const {
  TGuard guard(lock_);
  NamesOf(data_.Users, list);
}

void TConfiguration::GetEventNames(std::vector<std::string>& list) const {
  TGuard guard(lock_);
  NamesOf(data_.Events, list);
}

bool TConfiguration::GetDatabaseUserNames(const std::string& database, std::vector<std::string>& list) const {
  TGuard guard(lock_);
  return PatternNames(UsersOf(data_.Databases, database), list);
}

bool TConfiguration::GetProcedureUserNames(const std::string& procedure,
                                           std::vector<std::string>& list) const {
  TGuard guard(lock_);
  return PatternNames(UsersOf(data_.Procedures, procedure), list);
}

// The output arguments are written only when the user exists; on false they keep the caller's
// values.
bool TConfiguration::GetUser(const std::string& name, std::string& password, std::string& description,
                             bool& administrator, uint16_t& maxConnections) const {
  TGuard guard(lock_);
  const TConfigUser* entry = Find(data_.Users, name);
  if (entry == nullptr) return false;
  password = entry->Password;
  description = entry->Description;
  administrator = entry->Administrator;
  maxConnections = entry->MaxConnections;
  return true;
}

bool TConfiguration::GetDatabase(const std::string& name, std::string& description, std::string& path) const {
  TGuard guard(lock_);
  const TConfigDatabase* entry = Find(data_.Databases, name);
  if (entry == nullptr) return false;
  description = entry->Description;
  // The path as stored, relative or not, with backslashes; GetDatabasePath is the one that gives a
  // usable absolute path.
  path = entry->Path;
  return true;
}

bool TConfiguration::GetProcedure(const std::string& name, std::string& description) const {
  TGuard guard(lock_);
  const TConfigProcedure* entry = Find(data_.Procedures, name);
  if (entry == nullptr) return false;
  description = entry->Description;
  return true;
}

// Looks up the pattern as an entry of its own: asking for alice does not find a*. What a user may
// actually do comes from GetDatabaseRights.
bool TConfiguration::GetDatabaseUser(const std::string& database, const std::string& pattern,
                                     int32_t& rights) const {
  TGuard guard(lock_);
  return RightsOfPattern(UsersOf(data_.Databases, database), pattern, rights);
}

bool TConfiguration::GetProcedureUser(const std::string& procedure, const std::string& pattern,
                                      int32_t& rights) const {
  TGuard guard(lock_);
  return RightsOfPattern(UsersOf(data_.Procedures, procedure), pattern, rights);
}

bool TConfiguration::GetEvent(const std::string& name, TConfigEvent& event) const {
  TGuard guard(lock_);
  const TConfigEvent* entry = Find(data_.Events, name);
  if (entry == nullptr) return false;
  // A copy, scheduler state included. The event scan judges it without the lock, so it can be out
  // of date by the time it acts; ClaimEventRun therefore checks the live entry again.
  event = *entry;
  return true;
}

TConfigSettings TConfiguration::GetSettings() const {
  TGuard guard(lock_);
  // Returned by value, so the caller keeps one consistent set of settings after the lock is
  // released.
  return data_.Settings;
}

uint16_t TConfiguration::IdleTimeout() const {
  // Read without the lock, so a caller never waits for a save in progress. Relaxed order is enough
  // because no other data is read on the strength of this value.
  return idleTimeout_.load(std::memory_order_relaxed);
}

// ---- Changes

bool TConfiguration::AddUser(const std::string& name, const std::string& password, uint16_t maxConnections,
                             bool administrator, const std::string& description) {
  TGuard guard(lock_);
  // Tested before the indexing below, which would otherwise return the existing entry and
  // overwrite it.
  if (Find(data_.Users, name) != nullptr) return false;
  TConfigUser& user = data_.Users[name];
  user.Password = password;
  user.MaxConnections = maxConnections;
  user.Administrator = administrator;
  user.Description = description;
  Commit();
  return true;
}

// Leaves CurConnections alone, so connections that are open now are still counted and can be given
// back later.
bool TConfiguration::ModifyUser(const std::string& name, const std::string& password, uint16_t maxConnections,
                                bool administrator, const std::string& description) {
  TGuard guard(lock_);
  TConfigUser* user = Find(data_.Users, name);
  if (user == nullptr) return false;
  user->Password = password;
  user->MaxConnections = maxConnections;
  user->Administrator = administrator;
  user->Description = description;
  Commit();
  return true;
}

bool TConfiguration::SetUserPassword(const std::string& name, const std::string& password) {
  TGuard guard(lock_);
  TConfigUser* user = Find(data_.Users, name);
  if (user == nullptr) return false;
  user->Password = password;
  Commit();
  return true;
}

// Does not ask whether an administrator remains; the overload with lastAdministrator does.
bool TConfiguration::DeleteUser(const std::string& name) {
  TGuard guard(lock_);
  return Remove(&data_.Users, name);
}

// Takes no lock itself: the caller must hold it, and must keep it until the change that depends on
// the answer is done.
bool TConfiguration::OtherAdministratorExists(const std::string& name) const {
  for (const auto& [other, user] : data_.Users) {
    if (user.Administrator && !SameTextIgnoringCase(other, name)) return true;
  }
  return false;
}

bool TConfiguration::ModifyUser(const std::string& name, const std::string& password, uint16_t maxConnections,
                                bool administrator, const std::string& description, bool& lastAdministrator) {
  TGuard guard(lock_);
  const TConfigUser* user = Find(data_.Users, name);
  // True only when this change would take away the last administrator. With administrators A and
  // B, demoting A passes and demoting B afterwards is refused. A false result with this flag false
  // means that the user does not exist.
  lastAdministrator =
      user != nullptr && user->Administrator && !administrator && !OtherAdministratorExists(name);
  if (lastAdministrator) return false;
  // Runs under the lock taken above. If it were released between the check and the change, two
  // callers could each demote a different administrator and leave none.
  return ModifyUser(name, password, maxConnections, administrator, description);
}

bool TConfiguration::DeleteUser(const std::string& name, bool& lastAdministrator) {
  TGuard guard(lock_);
  const TConfigUser* user = Find(data_.Users, name);
  // Deleting a user who is no administrator never sets the flag, whoever else exists.
  lastAdministrator = user != nullptr && user->Administrator && !OtherAdministratorExists(name);
  if (lastAdministrator) return false;
  return Remove(&data_.Users, name);
}

// An empty path is accepted and creates nothing. Otherwise the folder must exist or be creatable,
// with a relative path resolved as GetDatabasePath will resolve it.
bool TConfiguration::PrepareDatabasePath(const std::string& path) {
  if (path.empty()) return true;
  const std::string folder = AbsolutePath(path);
  return DirectoryExists(folder) || CreateDirectoryPath(folder);
}

bool TConfiguration::AddDatabase(const std::string& name, const std::string& description,
                                 const std::string& path, bool& directoryFailed) {
  TGuard guard(lock_);
  directoryFailed = false;
  if (Find(data_.Databases, name) != nullptr) return false;
  // Done before the entry is inserted, so a folder that cannot be made leaves the list unchanged.
  // The flag tells the caller this failure apart from a name already taken.
  if (!PrepareDatabasePath(path)) {
    directoryFailed = true;
    return false;
  }
  TConfigDatabase& database = data_.Databases[name];
  database.Description = description;
  database.Path = StoredPath(path);
  Commit();
  return true;
}

bool TConfiguration::ModifyDatabase(const std::string& name, const std::string& description,
                                    const std::string& path, bool& directoryFailed) {
  TGuard guard(lock_);
  directoryFailed = false;
  TConfigDatabase* database = Find(data_.Databases, name);
  if (database == nullptr) return false;
  // Checked before either field is assigned, so a failure keeps the old description and path
  // together. Nothing here moves files from the old folder to the new one.
  if (!PrepareDatabasePath(path)) {
    directoryFailed = true;
    return false;
  }
  database->Description = description;
  database->Path = StoredPath(path);
  Commit();
  return true;
}

// Removes the entry together with its user patterns; the folder on disk is not touched.
bool TConfiguration::DeleteDatabase(const std::string& name) {
  TGuard guard(lock_);
  return Remove(&data_.Databases, name);
}

// Serves the top-level lists and the pattern lists inside an entry. Nothing is saved when the list
// is null or the name is not in it.
template <class TList>
bool TConfiguration::Remove(TList* list, const std::string& name) {
  if (list == nullptr || list->erase(name) == 0) return false;
  Commit();
  return true;
}

template <class TList>
bool TConfiguration::SetRights(TList* list, const std::string& pattern, int32_t rights, bool add) {
  if (list == nullptr) return false;
  const bool present = list->find(pattern) != list->end();
  // Adding needs the pattern absent and modifying needs it present: add with present true is
  // refused, and so is modify with present false. The assignment below then either creates the
  // entry or replaces its rights.
  if (present == add) return false;
  (*list)[pattern].Rights = rights;
  Commit();
  return true;
}

bool TConfiguration::AddDatabaseUser(const std::string& database, const std::string& pattern,
                                     int32_t rights) {
  TGuard guard(lock_);
  return SetRights(UsersOf(data_.Databases, database), pattern, rights, true);
}

bool TConfiguration::ModifyDatabaseUser(const std::string& database, const std::string& pattern,
                                        int32_t rights) {
  TGuard guard(lock_);
  return SetRights(UsersOf(data_.Databases, database), pattern, rights, false);
}

// Matches the pattern by its own name, so deleting a* leaves an entry for alice in place.
bool TConfiguration::DeleteDatabaseUser(const std::string& database, const std::string& pattern) {
  TGuard guard(lock_);
  return Remove(UsersOf(data_.Databases, database), pattern);
}

bool TConfiguration::AddProcedure(const std::string& name, const std::string& description) {
  TGuard guard(lock_);
  if (Find(data_.Procedures, name) != nullptr) return false;
  data_.Procedures[name].Description = description;
  Commit();
  return true;
}

// Changes the description only; the user patterns and their rights stay as they are.
bool TConfiguration::ModifyProcedure(const std::string& name, const std::string& description) {
  TGuard guard(lock_);
  TConfigProcedure* procedure = Find(data_.Procedures, name);
  if (procedure == nullptr) return false;
  procedure->Description = description;
  Commit();
  return true;
}

bool TConfiguration::DeleteProcedure(const std::string& name) {
  TGuard guard(lock_);
  return Remove(&data_.Procedures, name);
}

bool TConfiguration::AddProcedureUser(const std::string& procedure, const std::string& pattern,
                                      int32_t rights) {
  TGuard guard(lock_);
  return SetRights(UsersOf(data_.Procedures, procedure), pattern, rights, true);
}

bool TConfiguration::ModifyProcedureUser(const std::string& procedure, const std::string& pattern,
                                         int32_t rights) {
  TGuard guard(lock_);
  return SetRights(UsersOf(data_.Procedures, procedure), pattern, rights, false);
}

bool TConfiguration::DeleteProcedureUser(const std::string& procedure, const std::string& pattern) {
  TGuard guard(lock_);
  return Remove(UsersOf(data_.Procedures, procedure), pattern);
}

bool TConfiguration::AddEvent(const std::string& name, const TConfigEvent& event) {
  TGuard guard(lock_);
  if (Find(data_.Events, name) != nullptr) return false;
  // Indexing creates the entry, so the new event starts with the default scheduler state rather
  // than with whatever the caller's object holds.
  CopyEventFields(event, data_.Events[name]);
  Commit();
  return true;
}

bool TConfiguration::ModifyEvent(const std::string& name, const TConfigEvent& event) {
  TGuard guard(lock_);
  TConfigEvent* entry = Find(data_.Events, name);
  if (entry == nullptr) return false;
  // An edit during a run keeps the claim and the stamp, so the scan cannot start the event again
  // until that run ends. LastRun is kept too, so the new schedule counts from the last completed
  // run.
  CopyEventFields(event, *entry);
  Commit();
  return true;
}

// Does not wait for a run in progress. When that run ends, MarkEventRun and SetEventRunning find
// no entry and return false.
bool TConfiguration::DeleteEvent(const std::string& name) {
  TGuard guard(lock_);
  return Remove(&data_.Events, name);
}

void TConfiguration::ModifySettings(const TConfigSettings& settings) {
  TGuard guard(lock_);
  data_.Settings = settings;
  // Clamped before the idle timeout is copied, so both readers see the same corrected value.
  ClampSettings(data_.Settings);
  idleTimeout_.store(data_.Settings.IdleTimeout, std::memory_order_relaxed);
  Commit();
}

bool TConfiguration::SetEventRunning(const std::string& name, bool running, TDateTime stamp) {
  TGuard guard(lock_);
  TConfigEvent* entry = Find(data_.Events, name);
  if (entry == nullptr) return false;
  entry->Running = running;
  // Clearing the flag leaves RunStamp alone. Neither field is committed here, so a claim does not
  // cause a write of the file.
  if (running) entry->RunStamp = stamp;
  return true;
}

// Tests and sets the flag under one lock, so of two callers claiming the same event only one gets
// true. False also covers an event deleted since the caller read its copy. Every successful claim
// must be ended with SetEventRunning(name, false), or the event never runs again while this entry
// lives.
bool TConfiguration::ClaimEventRun(const std::string& name, TDateTime stamp) {
  TGuard guard(lock_);
  TConfigEvent* entry = Find(data_.Events, name);
  if (entry == nullptr || entry->Running) return false;
  entry->Running = true;
  entry->RunStamp = stamp;
  return true;
}

bool TConfiguration::MarkEventRun(const std::string& name) {
  TGuard guard(lock_);
  TConfigEvent* entry = Find(data_.Events, name);
  if (entry == nullptr) return false;
  // Records the stamp fixed when the run was claimed, not the time it finished. A 5-minute event
  // claimed at 10:05:20 is stamped 10:05:00; even if it ends at 10:07 it is due again at 10:10.
  entry->LastRun = entry->RunStamp;
  Commit();
  return true;
}

}  // namespace vaskor
