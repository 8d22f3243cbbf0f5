// The server's configuration as it is stored: the persistent items, their byte layout and the file that
// holds them. Invariant: every length and count is checked against what remains of the body before it
// is used, so a damaged file raises 15002 and never reads past its end or allocates beyond its size.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/datetime.h"

namespace vaskor {

struct TCipherContext;

// Names compare without regard to ASCII letter case, so "*" sorts before every letter and the first
// matching user pattern of a sorted list is the most general one.
struct TNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Name → item, in name order; adding a name that is there already leaves the first one.
template <class T>
using TSortedList = std::map<std::string, T, TNameLess>;

struct TConfigUser {
  std::string SecondText;  // offered by no request; "Server Administrator" for the default one
  std::string Password;
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = 100;
  uint16_t CurConnections = 0;  // not stored
};

struct TConfigDatabaseUser {
  int32_t Rights = 0;  // the database rights bit set of the server sessions
};

struct TConfigDatabase {
  std::string Description;
  std::string Path;  // as given, with "\" separators; made absolute only when used
  TSortedList<TConfigDatabaseUser> Users;
};

struct TConfigProcedureUser {
  int32_t Rights = 0;  // bit 0: may execute
};

struct TConfigProcedure {
  std::string Description;
  TSortedList<TConfigProcedureUser> Users;
};

struct TConfigEvent {
  std::string Description;
  uint8_t RunKind = 0;  // 0 to 5; any other is kept and never due
  TDateTime StartDate = 0;
  TDateTime EndDate = 0;
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  uint16_t Interval = 0;
  std::array<bool, 7> Days{};  // Sunday first
  uint8_t DaySelector = 0;     // 1-31 a day of the month; 32-36 first to fourth or last weekday
  uint8_t Weekday = 0;         // 1 Sunday to 7 Saturday
  std::array<bool, 12> Months{};
  TDateTime LastRun = 0;   // 0: never
  bool Running = false;    // not stored
  TDateTime RunStamp = 0;  // not stored
};

struct TConfigSettings {
  bool LoginsBlocked = false;
  uint16_t ConnectionLimit = 100;
  uint16_t IdleTimeout = 300;            // seconds
  uint16_t SweepInterval = 30;           // seconds
  uint16_t DeadSessionLifetime = 43200;  // seconds; 0: no lifetime
  uint16_t DeadSessionLimit = 64;
  std::string SessionTempDirectory;
  std::vector<std::string> AllowedAddresses;
  std::vector<std::string> BlockedAddresses;
};

// Everything the configuration file holds.
struct TConfigurationData {
  TConfigSettings Settings;
  TSortedList<TConfigUser> Users;
  TSortedList<TConfigDatabase> Databases;
  TSortedList<TConfigProcedure> Procedures;
  TSortedList<TConfigEvent> Events;
};

inline constexpr int64_t kConfigFileVersion = 43200;         // what this writer puts
inline constexpr int64_t kConfigEncodedSince = 40000;        // compressed and encrypted body
inline constexpr int64_t kConfigProceduresAfter = 40400;     // 4.05 on: a procedures section
inline constexpr int64_t kConfigUserLimitSince = 40900;      // a user's maximum connections
inline constexpr int64_t kConfigDatabaseTextSince = 42200;   // a database's description
inline constexpr int64_t kConfigProcedureTextSince = 42300;  // a procedure's description
inline constexpr int kConfigCompressionLevel = 9;
// Neither a file nor its decoded body may be larger: a configuration is a few kilobytes.
inline constexpr size_t kMaxConfigFileSize = 64u << 20;

// Values the server cannot run with, whoever stored them, raised to the least it can.
inline constexpr uint16_t kMinIdleTimeout = 60;
inline constexpr uint16_t kMinSweepInterval = 1;
void ClampSettings(TConfigSettings& settings);

// The body in the order of the file, every section and gated field included.
void SerializeConfiguration(const TConfigurationData& data, std::vector<uint8_t>& body);
// Fills `data` (which should be empty) from a body written by `version`; any damage raises 15002.
void ParseConfiguration(std::span<const uint8_t> body, int64_t version, TConfigurationData& data);

// The whole file: version, then the body compressed at level 9 and encrypted with `cipher`.
std::vector<uint8_t> EncodeConfigurationFile(const TConfigurationData& data, TCipherContext& cipher);
// The reverse; a file older than 4.00, too large, truncated or keyed with another password raises
// 15002 (or the decompression's own code). Settings come back clamped.
void DecodeConfigurationFile(std::span<const uint8_t> file, TCipherContext& cipher, TConfigurationData& data);

// "korsvc" for an empty name; trimmed; the extension ".scf" in any case becomes ".scf", any other
// name gets ".scf" appended.
std::string ConfigurationFileName(std::string_view name);
// The previous copy kept beside the file: ".scf" in any case replaced by ".scb", else ".scb" appended.
std::string PreviousCopyName(std::string_view fileName);

// Reads a whole configuration file; false when it does not exist. Raises the operating system's
// engine code when it cannot be read, 15002 when it is larger than any configuration.
bool ReadConfigurationFile(const std::string& fileName, std::vector<uint8_t>& bytes);
// Keeps the present file as the previous copy, then puts `bytes` in its place through a temporary file
// of this process, so that a crash at any point leaves the old file or the new one whole.
void WriteConfigurationFile(const std::string& fileName, std::span<const uint8_t> bytes);

}  // namespace vaskor
