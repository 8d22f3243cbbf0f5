// Engine error codes, their symbolic names and message texts, and the error context that fills them.
// Invariant: a message is filled only from a `TErrorContext`, never from caller text used as a format,
// and every code absent from the table reads "An unknown error occurred" with an empty name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vaskor {

// clang-format off
constexpr uint16_t VASKOR_NONE = 0;
constexpr uint16_t VASKOR_BOF = 8705;
constexpr uint16_t VASKOR_EOF = 8706;
constexpr uint16_t VASKOR_KEYORRECDELETED = 8708;
constexpr uint16_t VASKOR_NOCURRREC = 8709;
constexpr uint16_t VASKOR_RECNOTFOUND = 8710;
constexpr uint16_t VASKOR_ENDOFBLOB = 8711;
constexpr uint16_t VASKOR_HEADERCORRUPT = 8961;
constexpr uint16_t VASKOR_FILECORRUPT = 8962;
constexpr uint16_t VASKOR_MEMOCORRUPT = 8963;
constexpr uint16_t VASKOR_INDEXCORRUPT = 8965;
constexpr uint16_t VASKOR_READERR = 9217;
constexpr uint16_t VASKOR_WRITEERR = 9218;
constexpr uint16_t VASKOR_RECTOOBIG = 9477;
constexpr uint16_t VASKOR_TABLEFULL = 9479;
constexpr uint16_t VASKOR_DATABASEFULL = 9480;
constexpr uint16_t VASKOR_INTERNALLIMIT = 9482;
constexpr uint16_t VASKOR_INDEXLIMIT = 9487;
constexpr uint16_t VASKOR_FLDLIMIT = 9492;
constexpr uint16_t VASKOR_OPENBLOBLIMIT = 9494;
constexpr uint16_t VASKOR_BLOBLIMIT = 9498;
constexpr uint16_t VASKOR_KEYVIOL = 9729;
constexpr uint16_t VASKOR_MINVALERR = 9730;
constexpr uint16_t VASKOR_MAXVALERR = 9731;
constexpr uint16_t VASKOR_REQDERR = 9732;
constexpr uint16_t VASKOR_OUTOFRANGE = 9985;
constexpr uint16_t VASKOR_PRIMARYKEYREDEFINE = 9993;
constexpr uint16_t VASKOR_INVALIDBLOBOFFSET = 9998;
constexpr uint16_t VASKOR_INVALIDFLDTYPE = 10000;
constexpr uint16_t VASKOR_INVALIDVCHKSTRUCT = 10006;
constexpr uint16_t VASKOR_INDEXNAMEREQUIRED = 10010;
constexpr uint16_t VASKOR_INVALIDPASSWORD = 10015;
constexpr uint16_t VASKOR_INVALIDINDEXNAME = 10022;
constexpr uint16_t VASKOR_INVALIDIDXDESC = 10023;
constexpr uint16_t VASKOR_INVALIDKEY = 10026;
constexpr uint16_t VASKOR_INDEXEXISTS = 10027;
constexpr uint16_t VASKOR_INVALIDBLOBLEN = 10029;
constexpr uint16_t VASKOR_INVALIDBLOBHANDLE = 10030;
constexpr uint16_t VASKOR_TABLEOPEN = 10031;
constexpr uint16_t VASKOR_INVALIDFIELDNAME = 10038;
constexpr uint16_t VASKOR_NOSUCHFILTER = 10050;
constexpr uint16_t VASKOR_INVALIDFILTER = 10051;
constexpr uint16_t VASKOR_LOCKREADLOCK = 10221;
constexpr uint16_t VASKOR_LOCKREADUNLOCK = 10222;
constexpr uint16_t VASKOR_LOCKWRITELOCK = 10223;
constexpr uint16_t VASKOR_LOCKWRITEUNLOCK = 10224;
constexpr uint16_t VASKOR_READLOCK = 10225;
constexpr uint16_t VASKOR_READUNLOCK = 10226;
constexpr uint16_t VASKOR_WRITELOCK = 10227;
constexpr uint16_t VASKOR_WRITEUNLOCK = 10228;
constexpr uint16_t VASKOR_TRANSLOCK = 10229;
constexpr uint16_t VASKOR_TRANSUNLOCK = 10230;
constexpr uint16_t VASKOR_LOCKED = 10241;
constexpr uint16_t VASKOR_UNLOCKFAILED = 10242;
constexpr uint16_t VASKOR_NEEDEXCLACCESS = 10253;
constexpr uint16_t VASKOR_RECLOCKFAILED = 10258;
constexpr uint16_t VASKOR_NOTSUFFTABLERIGHTS = 10498;
constexpr uint16_t VASKOR_NOTABLOB = 10753;
constexpr uint16_t VASKOR_OSENOENT = 11010;
constexpr uint16_t VASKOR_OSEMFILE = 11012;
constexpr uint16_t VASKOR_OSEACCES = 11013;
constexpr uint16_t VASKOR_OSEBADF = 11014;
constexpr uint16_t VASKOR_OSENOMEM = 11016;
constexpr uint16_t VASKOR_OSENODEV = 11023;
constexpr uint16_t VASKOR_OSENOTSAM = 11025;
constexpr uint16_t VASKOR_OSUNKNOWN = 11047;
constexpr uint16_t VASKOR_REMOTECOMMLOST = 11276;
constexpr uint16_t VASKOR_REMOTEENCRYPTREQ = 11277;
constexpr uint16_t VASKOR_REMOTEUNKNOWN = 11279;
constexpr uint16_t VASKOR_REMOTECONNECT = 11280;
constexpr uint16_t VASKOR_REMOTENOLOGIN = 11281;
constexpr uint16_t VASKOR_REMOTEMAXCONNECT = 11282;
constexpr uint16_t VASKOR_REMOTEADDRESSBLOCK = 11283;
constexpr uint16_t VASKOR_REMOTECALLBACK = 11284;
constexpr uint16_t VASKOR_REMOTECALLBACKERR = 11285;
constexpr uint16_t VASKOR_REMOTEVERSION = 11286;
constexpr uint16_t VASKOR_REMOTEINVLOGIN = 11287;
constexpr uint16_t VASKOR_REMOTENOTAUTH = 11288;
constexpr uint16_t VASKOR_REMOTENOTADMIN = 11289;
constexpr uint16_t VASKOR_REMOTEINVUSER = 11290;
constexpr uint16_t VASKOR_REMOTENOUSER = 11291;
constexpr uint16_t VASKOR_REMOTEDUPUSER = 11292;
constexpr uint16_t VASKOR_REMOTEINVDB = 11293;
constexpr uint16_t VASKOR_REMOTENODB = 11294;
constexpr uint16_t VASKOR_REMOTEDUPDB = 11295;
constexpr uint16_t VASKOR_REMOTEINVDBUSER = 11296;
constexpr uint16_t VASKOR_REMOTENODBUSER = 11297;
constexpr uint16_t VASKOR_REMOTEDUPDBUSER = 11298;
constexpr uint16_t VASKOR_REMOTEINVPROC = 11299;
constexpr uint16_t VASKOR_REMOTENOPROC = 11300;
constexpr uint16_t VASKOR_REMOTEDUPPROC = 11301;
constexpr uint16_t VASKOR_REMOTEINVPROCUSER = 11302;
constexpr uint16_t VASKOR_REMOTENOPROCUSER = 11303;
constexpr uint16_t VASKOR_REMOTEDUPPROCUSER = 11304;
constexpr uint16_t VASKOR_REMOTEINVEVENT = 11305;
constexpr uint16_t VASKOR_REMOTENOEVENT = 11306;
constexpr uint16_t VASKOR_REMOTEDUPEVENT = 11307;
constexpr uint16_t VASKOR_REMOTEINVREQUEST = 11308;
constexpr uint16_t VASKOR_IMPORTERROR = 11309;
constexpr uint16_t VASKOR_EXPORTERROR = 11310;
constexpr uint16_t VASKOR_LOADSTREAMERROR = 11312;
constexpr uint16_t VASKOR_SAVESTREAMERROR = 11313;
constexpr uint16_t VASKOR_TRIGGERERROR = 11314;
constexpr uint16_t VASKOR_SQLPARSE = 11949;
constexpr uint16_t VASKOR_SQLEXEC = 11950;
constexpr uint16_t VASKOR_OLDVERSION = 12035;
constexpr uint16_t VASKOR_BADSIGNATURE = 12036;
constexpr uint16_t VASKOR_SEARCHCOLREQD = 12292;
constexpr uint16_t VASKOR_TABLEEXISTS = 13060;
constexpr uint16_t VASKOR_COMPRESS = 15001;
constexpr uint16_t VASKOR_UNCOMPRESS = 15002;
constexpr uint16_t VASKOR_CANNOTLOADLDDRV = 15878;
// clang-format on

// The other codes of 11299 to 11307 (server procedures, procedure users and events) have messages but no
// names.

// What `TDataEngine::RaiseError` records about the last raised error.
struct TErrorContext {
  uint16_t Code = 0;
  int32_t OSError = 0;        // engine code of the last operating-system failure; travels on the wire
  int32_t SocketError = 0;    // socket error number of the last socket failure
  int32_t NativeOSError = 0;  // the operating system's own number behind OSError (errno, else Windows)
  std::string Server;
  std::string User;
  std::string Database;
  std::string Table;  // or the file name for file-level errors
  std::string Field;
  std::string Index;
  std::string Message;
  std::string Procedure;
  std::string Event;
  int32_t Line = 0;
  int32_t Column = 0;
};

// The texts and numbers a raising site passes, named so that call sites read
// `RaiseError(VASKOR_KEYVIOL, {.Table = "Cust", .Index = "ByName"})`. Every member has an initializer, so
// designated initializers may leave any of them out.
struct TErrorItems {
  std::string Server{};
  std::string User{};
  std::string Database{};
  std::string Table{};
  std::string Field{};
  std::string Index{};
  std::string Message{};
  std::string Procedure{};
  std::string Event{};
  int32_t Line = 0;
  int32_t Column = 0;
  friend bool operator==(const TErrorItems&, const TErrorItems&) = default;
};

inline constexpr char kUnknownErrorMessage[] = "An unknown error occurred";
// Longest message text handed out (the exception's 256-byte buffer less terminator and slack).
inline constexpr size_t kMaxErrorMessageLength = 254;

// The `VASKOR_*` name of a code, or empty text for a code without name and for unknown codes.
std::string_view ErrorName(uint16_t code);
// The code's message filled from the context, not cut; kUnknownErrorMessage for a code without text.
std::string FormatErrorMessage(uint16_t code, const TErrorContext& context);

}  // namespace vaskor
