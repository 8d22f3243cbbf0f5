// The server's configuration in memory: address lists, limits, users with their connection counts,
// databases and procedures with the rights of user patterns, scheduled events. Invariant: every
// operation runs under one re-entrant lock, and every successful change is saved to the file at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/config/serverconfig.h"
#include "engine/server/serverlog.h"

namespace vaskor {

struct TCipherContext;

// The database rights of the server sessions: read, insert, update, delete, create, alter, drop,
// rename, maintain, backup and restore (bits 0 to 10).
inline constexpr int32_t kDatabaseRightRead = 1;
inline constexpr int32_t kProcedureRightExecute = 1;
inline constexpr int32_t kAllDatabaseRights = 0x7FF;

inline constexpr char kDefaultConfigPassword[] = "quintarbole";

class TConfiguration {
 public:
  // Where the configuration reports an unreadable or unsaved file; the server's log.
  using TLogHook =
      std::function<void(TLogCategory category, TLogEventType event, const std::string& message)>;

  // The scalar defaults, empty lists and no user; the password is the engine's default one.
  TConfiguration();
  ~TConfiguration();
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  void SetLogHook(TLogHook hook);
  void SetFileName(std::string fileName);
  std::string FileName() const;
  // A password equal to the present one without regard to case changes nothing; any other makes a
  // new cipher context from its MD5 digest.
  void SetPassword(const std::string& password);
  std::string Password() const;

  // ---- The file

  // Reads the file; without one, or with one that cannot be read (logged), the defaults. Leaves the
  // configuration unchanged, so defaults reach the disk only with the first change.
  void Load();
  // Writes the file when something changed; a failure is logged and keeps the changed mark.
  void Save();
  void SetDefaults();
  bool Changed() const;

  // ---- Checks and lookups

  // Matches at least one allowed pattern and no blocked one.
  bool IsAddressAllowed(const std::string& address) const;
  // The user exists and the password equals the stored one exactly.
  bool CheckLogin(const std::string& user, const std::string& password) const;
  bool AddUserConnection(const std::string& user);
  void RemoveUserConnection(const std::string& user);
  uint16_t GetUserConnections(const std::string& user) const;
  bool IsAdministrator(const std::string& user) const;
  // The database's path made absolute, when the user is an administrator or may read it.
  bool GetDatabasePath(const std::string& user, const std::string& database, std::string& path) const;
  int32_t GetDatabaseRights(const std::string& user, const std::string& database) const;
  static int32_t GetMemoryRights() { return kAllDatabaseRights; }
  bool CanExecuteProcedure(const std::string& user, const std::string& procedure) const;
  // All names, or with `filter` only those the user may read (execute).
  void GetDatabaseNames(const std::string& user, bool filter, std::vector<std::string>& list) const;
  void GetProcedureNames(const std::string& user, bool filter, std::vector<std::string>& list) const;
  void GetUserNames(std::vector<std::string>& list) const;
  void GetEventNames(std::vector<std::string>& list) const;
  bool GetDatabaseUserNames(const std::string& database, std::vector<std::string>& list) const;
  bool GetProcedureUserNames(const std::string& procedure, std::vector<std::string>& list) const;
  bool GetUser(const std::string& name, std::string& password, std::string& description, bool& administrator,
               uint16_t& maxConnections) const;
  bool GetDatabase(const std::string& name, std::string& description, std::string& path) const;
  bool GetProcedure(const std::string& name, std::string& description) const;
  // The pattern must equal a stored one without regard to case; no wildcard matching.
  bool GetDatabaseUser(const std::string& database, const std::string& pattern, int32_t& rights) const;
  bool GetProcedureUser(const std::string& procedure, const std::string& pattern, int32_t& rights) const;
  bool GetEvent(const std::string& name, TConfigEvent& event) const;
  TConfigSettings GetSettings() const;
  // The one setting every frame needs, without copying the address lists.
  uint16_t IdleTimeout() const;

  // ---- Changes: false, and nothing changed, for a missing name (or an existing one for an add)

  bool AddUser(const std::string& name, const std::string& password, uint16_t maxConnections,
               bool administrator, const std::string& description);
  bool ModifyUser(const std::string& name, const std::string& password, uint16_t maxConnections,
                  bool administrator, const std::string& description);
  bool SetUserPassword(const std::string& name, const std::string& password);
  bool DeleteUser(const std::string& name);
  // As above, but refused (false, `lastAdministrator` set, nothing changed) when the change would
  // leave the configuration without an administrator: no one could administer the server again.
  bool ModifyUser(const std::string& name, const std::string& password, uint16_t maxConnections,
                  bool administrator, const std::string& description, bool& lastAdministrator);
  bool DeleteUser(const std::string& name, bool& lastAdministrator);
  // A path's folder is created when missing; when that fails, `directoryFailed` is set.
  bool AddDatabase(const std::string& name, const std::string& description, const std::string& path,
                   bool& directoryFailed);
  bool ModifyDatabase(const std::string& name, const std::string& description, const std::string& path,
                      bool& directoryFailed);
  bool DeleteDatabase(const std::string& name);
  bool AddDatabaseUser(const std::string& database, const std::string& pattern, int32_t rights);
  bool ModifyDatabaseUser(const std::string& database, const std::string& pattern, int32_t rights);
  bool DeleteDatabaseUser(const std::string& database, const std::string& pattern);
  bool AddProcedure(const std::string& name, const std::string& description);
  bool ModifyProcedure(const std::string& name, const std::string& description);
  bool DeleteProcedure(const std::string& name);
  bool AddProcedureUser(const std::string& procedure, const std::string& pattern, int32_t rights);
  bool ModifyProcedureUser(const std::string& procedure, const std::string& pattern, int32_t rights);
  bool DeleteProcedureUser(const std::string& procedure, const std::string& pattern);
  // Every stored field but the last run; the running flag and run stamp stay as they are.
  bool AddEvent(const std::string& name, const TConfigEvent& event);
  bool ModifyEvent(const std::string& name, const TConfigEvent& event);
  bool DeleteEvent(const std::string& name);
  // Both address lists are replaced; the limits the server cannot run with are raised.
  void ModifySettings(const TConfigSettings& settings);
  // Sets or clears the running flag without saving; a start stamps the run (`stamp`).
  bool SetEventRunning(const std::string& name, bool running, TDateTime stamp = 0);
  // Sets the running flag and the run stamp only when the event exists and is not running.
  bool ClaimEventRun(const std::string& name, TDateTime stamp);
  // The last run becomes the run stamp; saved.
  bool MarkEventRun(const std::string& name);

 private:
  void Log(TLogCategory category, const std::string& message) const;
  // Marks the change and saves.
  void Commit();
  // The directory of a database path, created when missing; false when that fails.
  static bool PrepareDatabasePath(const std::string& path);
  // Erases the name and saves; false for a missing list or name.
  // Lock held: some administrator other than `name` exists.
  bool OtherAdministratorExists(const std::string& name) const;
  template <class TList>
  bool Remove(TList* list, const std::string& name);
  template <class TList>
  bool SetRights(TList* list, const std::string& pattern, int32_t rights, bool add);

  mutable std::recursive_mutex lock_;
  TLogHook log_;
  std::string fileName_;
  std::string password_;
  std::unique_ptr<TCipherContext> cipher_;
  TConfigurationData data_;
  // The settings' idle timeout, read by every request of every connection without the lock.
  std::atomic<uint16_t> idleTimeout_{TConfigSettings{}.IdleTimeout};
  bool changed_ = false;
};

}  // namespace vaskor
