// The SQL statement handle: on a local database it owns the statement's parser, verifier and parse
// tree, its parameter markers and its plan lines; on a remote one it stands for the server's
// statement. Invariant: FreeStatement never raises and runs its work once, however often it is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/callback.h"
#include "engine/runtime/safeobj.h"
#include "engine/sql/statementbase.h"
#include "engine/storage/sharing/directorystatement.h"

namespace vaskor {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
struct TFieldDescriptor;
class TExpToken;
class TExpressionParser;
class TExpressionSqlHost;
class TExpressionVerifier;

enum TDataLossCause : uint8_t;  // engine/cursor/cursor.h

class TSessionDatabase;
struct TCallback;

// What a server of each version (x 10000) adds to the statement exchanges.
inline constexpr int64_t kStatementVersionTableName = 40100;          // prepare reply names the table
inline constexpr int64_t kStatementVersionNoParameterCount = 40300;   // up to this one: no parameter count
inline constexpr int64_t kStatementVersionTransactionTables = 40600;  // START TRANSACTION lists its tables
inline constexpr int64_t kStatementVersionStartPosition = 40900;      // prepare carries line and column
inline constexpr int64_t kStatementVersionPlanText = 41100;           // execute carries the plan flag
inline constexpr int64_t kStatementVersionDatabaseHandle = 42400;     // a live result names its database
// The client-side database of canned remote results.
inline constexpr char kRemoteQueryDatabase[] = "Remote_Query";

class TQueryStatement final : public TSafeObject, public TDirectoryStatement, public TStatementBase {
 public:
  // A statement of `database`; a statement of a remote database carries the server's statement handle.
  explicit TQueryStatement(TDataDirectory& database, int32_t serverHandle = 0);
  // Frees what FreeStatement has not freed yet.
  ~TQueryStatement() override;
  // A new statement registered with (and owned by) the database; on a remote database the server makes
  // its twin first (REQUEST_CREATESTMT).
  static TQueryStatement* Create(TDataDirectory& database);
  // Unregisters the statement and frees it; while the database frees its list it does the freeing.
  void Destroy();

  int32_t ServerHandle() const { return serverHandle_; }
  void SetServerHandle(int32_t handle) { serverHandle_ = handle; }
  bool IsRemote() const;

  // Frees what the statement holds. A remote statement with a server handle sends REQUEST_FREESTMT
  // under the session's request lock while the session is connected (a lost connection is not brought
  // back for it), swallowing every error. The database frees the object afterwards.
  void FreeStatement() noexcept override;
  bool Freed() const { return freed_; }

  // The owner object of the statement's callbacks (progress, status, log, data loss): the server thread
  // that serves them on a server, none otherwise. Every assigned callback takes it as its owner.
  void SetCallbackOwner(void* thread) override;
  void* CallbackOwner() const { return callbackOwner_; }

  // ---- Local statements
  // Parses the text into the root query; lines count from startLine, and columns on the first line
  // from startColumn. Raises 11949 at the first syntax error.
  void Parse(std::string_view text, int32_t startLine = 1, int32_t startColumn = 1);
  // Parses and prepares; fills the result kind, the result flags, the parameter count and the table
  // name. Remote: REQUEST_PREPARESTMT; a SELECT's result cursor is opened from the reply.
  void Prepare(std::string_view text, int32_t startLine = 1, int32_t startColumn = 1);
  // What every execution does first: stores the plan flag and empties the plan lines of the last one.
  void BeginExecution(bool planFlag);
  // Binds the parameters (descriptors with their offsets into `parameterRecord`: the null byte, then
  // the value; a BLOB parameter holds a 32-bit length and the 1-based id of its bytes in `blobs`, 0 or
  // an unknown id standing for no bytes), runs the prepared
  // statement and stores execution time and rows affected. Returns the SELECT's result cursor, else
  // none; `planText` receives the plan when `planFlag` is set, else an empty text. Remote:
  // REQUEST_EXECUTESTMT, asking for the callbacks that are assigned; the plan text is set only by a
  // server of 4.11 or later.
  TDataCursor* Execute(std::span<const TFieldDescriptor* const> parameters, const uint8_t* parameterRecord,
                       bool planFlag, std::string* planText = nullptr,
                       std::span<const std::vector<uint8_t>> blobs = {});
  // Whether the last binding changed a parameter's type, size or scale (the first always does): only
  // then must the conditions be checked again.
  bool ParametersRetyped() const { return parametersRetyped_; }
  // False when the user aborted while the rows were generated.
  bool LastExecutionFinished() const { return finished_; }
  // The query-progress callback: (owner, percent done, in/out abort flag).
  using TQueryProgressRoutine = std::function<void(void* owner, uint16_t percent, uint8_t& abort)>;
  void SetOnQueryProgress(void* owner, TQueryProgressRoutine routine);
  void DoQueryProgress(uint16_t percent, uint8_t& abort);
  // The plan lines joined with CR LF.
  std::string PlanText() const;
  // The rows of the current result into the table `tableName` of the database `databaseName` (empty:
  // the statement's own), with its indexes. Remote: REQUEST_SAVERESULT, `flag` as its last item.
  void SaveResult(const std::string& databaseName, const std::string& tableName, uint8_t flag);
  // The SELECT's result cursor: remote, the one the last Prepare opened; local, the query's.
  TDataCursor* GetResultCursor() const;
  void SetMaxRowCount(int32_t count);

  TDataQuery* Query() const { return query_.get(); }
  // The parameter markers in the order of the text; nodes of the parse tree.
  const std::vector<TExpToken*>& ParameterList() const { return parameters_; }

  // ---- The other callbacks, each an owner and a routine that receives the owner first; unset: not
  // called.
  using TProgressCallback = TCursorCallback<int>;
  // Step text and percent done.
  using TSteppedProgressCallback = TCursorCallback<const std::string&, int>;
  // Cause, context text, continue and stop asking (both in and out).
  using TDataLostCallback = TCursorCallback<TDataLossCause, const std::string&, bool&, bool&>;
  using TLogCallback = TCursorCallback<const std::string&>;
  void SetOnProgress(void* owner, TProgressCallback::TRoutine routine);
  void SetOnSteppedProgress(void* owner, TSteppedProgressCallback::TRoutine routine);
  void SetOnDataLost(void* owner, TDataLostCallback::TRoutine routine);
  void SetOnLog(void* owner, TLogCallback::TRoutine routine);
  TProgressCallback OnProgress;
  TSteppedProgressCallback OnSteppedProgress;
  TDataLostCallback OnDataLost;
  TLogCallback OnLog;

  uint8_t ResultKind = 0;
  double ExecutionTime = 0;
  bool RequestLive = false;
  int32_t MaxRowCount = 0;
  bool LiveResult = false;
  bool SharedCursor = false;
  bool AllColumns = false;
  std::string TableName;
  int32_t RowsAffected = 0;
  int32_t ParameterCount = 0;
  bool PlanFlag = false;

 private:
  class TSqlHost;
  friend class TSqlHost;

  // ---- Remote exchanges
  // Transmit and wait, serving the statement's callbacks; a reply lost after the request went out is
  // 11276 and the request is not sent again.
  // `transmit` sends the request its own way (by default the session's Transmit).
  void Exchange(const std::function<void()>& transmit = {});
  void HandleCallback(TCallback& callback);
  void RemotePrepare(std::string_view text, int32_t startLine, int32_t startColumn);
  TDataCursor* RemoteExecute(std::span<const TFieldDescriptor* const> parameters,
                             const uint8_t* parameterRecord, bool planFlag, std::string* planText,
                             std::span<const std::vector<uint8_t>> blobs);
  void OpenRemoteResult(bool live);
  // Closes and frees the result cursor and gives its database's use back; never raises.
  void ReleaseRemoteResult() noexcept;

  int32_t serverHandle_ = 0;
  TSessionDatabase* resultDatabase_ = nullptr;
  TDataCursor* resultCursor_ = nullptr;
  std::string resultDatabaseName_;
  void* callbackOwner_ = nullptr;
  bool freed_ = false;
  std::unique_ptr<TExpressionSqlHost> host_;
  std::unique_ptr<TDataQuery> query_;
  // The tree made with the statement and never touched since: the first parse takes it as it is.
  bool queryUnused_ = false;
  std::vector<TExpToken*> parameters_;
  void* queryProgressOwner_ = nullptr;
  TQueryProgressRoutine queryProgress_;
  bool finished_ = true;
  bool parametersRetyped_ = false;
  bool executedOnce_ = false;
  std::vector<uint8_t> executeFrame_;  // an execute sent with its result's first read, kept for a resend
};

}  // namespace vaskor
