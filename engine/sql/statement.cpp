// The SQL statement handle (see statement.h): the local parse and the plan lines, and its part in the
// life of its database. Invariant: freeing a statement never raises, so a database can free all of its
// statements even when the server is gone.
#include "engine/sql/statement.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/fielddesc.h"
#include "engine/sql/parsing/query.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// The bytes a BLOB parameter slot names: its length, cut to what the id's entry holds; an unknown id
// names none. Slots carry ids, not addresses, so a record image never points into memory.
std::span<const uint8_t> BlobParameterBytes(const uint8_t* slot,
                                            std::span<const std::vector<uint8_t>> blobs) {
  const int32_t length = GetInt32LE(slot + 1);
  const uint32_t id = GetUInt32LE(slot + 5);
  if (length <= 0 || id == 0 || id > blobs.size()) return {};
  const std::vector<uint8_t>& bytes = blobs[id - 1];
  return {bytes.data(), std::min(bytes.size(), static_cast<size_t>(length))};
}

}  // namespace

// What the expression parser asks of the statement: sub-queries and parameter markers.
class TQueryStatement::TSqlHost final : public TExpressionSqlHost {
 public:
  explicit TSqlHost(TQueryStatement& statement) : statement_(statement) {}

  TExpSubQuery* CreateSubQuery(void* /*owner*/, void* outerQuery) override {
    auto query = std::make_unique<TDataQuery>(&statement_);
    query->Context = qcSubQuery;
    query->RequestLive = true;
    query->StatementKind = skSelect;
    TDataQuery* created = query.get();
    static_cast<TDataQuery*>(outerQuery)->AddSubQuery(std::move(query));
    return created;
  }

  std::string ParseSubQuery(void* subQuery, void* outerQuery, TExpressionParser& /*parser*/) override {
    auto* query = static_cast<TDataQuery*>(subQuery);
    query->Parse(static_cast<TDataQuery*>(outerQuery));
    return query->StatementText;
  }

  void AddParameter(TExpToken* marker) override { statement_.parameters_.push_back(marker); }

  TExpSourceTable* CreateSourceTable(void* query, const std::string& tableName) override {
    // LASTAUTOINC and IDENT_CURRENT reach for their tables while a statement is prepared.
    return static_cast<TDataQuery*>(query)->AddIdentityTable(tableName);
  }

 private:
  TQueryStatement& statement_;
};

TQueryStatement::TQueryStatement(TDataDirectory& database, int32_t serverHandle)
    : TStatementBase(database, this), serverHandle_(serverHandle) {
  if (IsRemote()) return;
  host_ = std::make_unique<TSqlHost>(*this);
  parser_ = std::make_unique<TExpressionParser>(this);
  parser_->SqlHost = host_.get();
  verifier_ = std::make_unique<TExpressionVerifier>(this);
  verifier_->SqlHost = host_.get();
  query_ = std::make_unique<TDataQuery>(this);
  queryUnused_ = true;
}

TQueryStatement::~TQueryStatement() {
  FreeStatement();
}

bool TQueryStatement::IsRemote() const {
  return database_.Session().IsRemote();
}

void TQueryStatement::FreeStatement() noexcept {
  if (freed_) return;
  freed_ = true;
  // The parse tree goes before the parser and the host that its nodes were made by.
  parameters_.clear();
  query_.reset();
  parser_.reset();
  verifier_.reset();
  host_.reset();
  planLines_.clear();
  if (serverHandle_ == 0) {
    ReleaseRemoteResult();
    return;
  }
  TDataSession& session = database_.Session();
  if (session.IsRemote() && session.Connected()) {
    try {
      TRemoteCall call(session);
      session.SetRequestCode(REQUEST_FREESTMT);
      session.BeginRequest();
      session.Request().WriteInt32(serverHandle_);
      session.FinishRequest();
      session.SendAndReceive();
      session.CheckReply();
    } catch (...) {
      // The server frees the statement with the session at the latest.
    }
  }
  // The result is the client's own either way: the server's twin went with the statement.
  ReleaseRemoteResult();
  serverHandle_ = 0;
}

TQueryStatement* TQueryStatement::Create(TDataDirectory& database) {
  int32_t handle = 0;
  TDataSession& session = database.Session();
  if (session.IsRemote()) {
    TRemoteCall call(session);
    session.CheckConnected(true);
    session.SetRequestCode(REQUEST_CREATESTMT);
    session.BeginRequest();
    session.Request().WriteInt32(database.ServerHandle());
    session.FinishRequest();
    session.SendAndReceive();
    session.CheckReply();
    handle = session.Reply().ReadInt32();
  }
  return database.AddStatement(std::make_unique<TQueryStatement>(database, handle));
}

void TQueryStatement::Destroy() {
  std::unique_ptr<TQueryStatement> owned = database_.RemoveStatement(this);
}

TDataCursor* TQueryStatement::GetResultCursor() const {
  if (IsRemote()) return resultCursor_;
  return query_ != nullptr ? query_->ResultCursor : nullptr;
}

void TQueryStatement::ReleaseRemoteResult() noexcept {
  TDataCursor* cursor = std::exchange(resultCursor_, nullptr);
  TSessionDatabase* database = std::exchange(resultDatabase_, nullptr);
  resultDatabaseName_.clear();
  // While the database (or its session) frees what it holds, it frees these as well.
  if (database_.Freeing()) return;
  try {
    if (cursor != nullptr) {
      cursor->CloseCursor();
      cursor->Destroy();
    }
  } catch (...) {
  }
  try {
    if (database != nullptr) database->Session().CloseDatabase(database, true);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Remote exchanges

void TQueryStatement::Exchange(const std::function<void()>& transmit) {
  TDataSession& session = database_.Session();
  std::exception_ptr failure;
  const auto wait = [this, &session, &failure] {
    TCallback callback;
    while (session.WaitForReply(callback)) {
      if (callback.Kind < kCallbackProgress || callback.Kind > kCallbackDataLoss) {
        // Not a kind of a statement: the server may wait for an answer that cannot be given, so the
        // connection is closed (the next request reconnects) and the exchange fails.
        session.Disconnect();
        try {
          session.DataEngine().RaiseError(VASKOR_REMOTECALLBACKERR, {.Server = session.GetServerName()});
        } catch (...) {
          failure = std::current_exception();
        }
        return;
      }
      const TCallback offered = callback;
      try {
        HandleCallback(callback);
      } catch (...) {
        // The exchange runs to its end with the answer the server offered; the failure comes after.
        if (!failure) failure = std::current_exception();
        callback = offered;
      }
      if (CallbackHasAnswer(callback.Kind)) session.AnswerCallback(callback);
    }
  };
  if (transmit) {
    session.Exchange(transmit, wait);
  } else {
    session.Exchange([&session] { session.Transmit(); }, wait);
  }
  if (failure) std::rethrow_exception(failure);
  session.CheckReply();
}

void TQueryStatement::HandleCallback(TCallback& callback) {
  switch (callback.Kind) {
    case kCallbackProgress:
      if (OnProgress.Assigned()) OnProgress.Routine(OnProgress.Owner, callback.Percent);
      break;
    case kCallbackSteppedProgress: {
      // Query progress: the abort flag goes back as the callback left it.
      uint8_t abort = callback.Abort ? 1 : 0;
      DoQueryProgress(callback.Percent, abort);
      callback.Abort = abort != 0;
      break;
    }
    case kCallbackStatus:
      if (OnSteppedProgress.Assigned()) {
        OnSteppedProgress.Routine(OnSteppedProgress.Owner, callback.Text, callback.Percent);
      }
      break;
    case kCallbackLog:
      if (OnLog.Assigned()) OnLog.Routine(OnLog.Owner, callback.Text);
      break;
    case kCallbackDataLoss:
      if (OnDataLost.Assigned()) {
        OnDataLost.Routine(OnDataLost.Owner, static_cast<TDataLossCause>(callback.Cause), callback.Text,
                           callback.Continue, callback.StopAsking);
      }
      break;
    default:
      break;
  }
}

void TQueryStatement::RemotePrepare(std::string_view text, int32_t startLine, int32_t startColumn) {
  TDataSession& session = database_.Session();
  TRemoteCall call(session);
  session.CheckConnected(true);
  const int64_t version = session.ServerVersion();
  TFrameWriter& request = session.Request();
  session.SetRequestCode(REQUEST_PREPARESTMT);
  session.BeginRequest();
  request.WriteInt32(serverHandle_);
  request.WriteInt32(static_cast<int32_t>(text.size()));
  request.WriteParam(text.data(), text.size());
  request.WriteBool(RequestLive);
  request.WriteInt32(MaxRowCount);
  if (version >= kStatementVersionStartPosition) {
    request.WriteInt32(startLine);
    request.WriteInt32(startColumn);
  }
  session.FinishRequest();
  Exchange();
  TFrameReader& reply = session.Reply();
  ResultKind = reply.ReadUInt8();
  LiveResult = reply.ReadBool();
  SharedCursor = reply.ReadBool();
  AllColumns = reply.ReadBool();
  if (version > kStatementVersionNoParameterCount) ParameterCount = reply.ReadInt32();
  if (ResultKind == skSelect) {
    TableName.clear();
    ReleaseRemoteResult();
    OpenRemoteResult(LiveResult);
  } else if (version >= kStatementVersionTableName) {
    reply.ReadStringParam(TableName);
  } else {
    TableName.clear();
  }
}

void TQueryStatement::OpenRemoteResult(bool live) {
  TDataSession& session = database_.Session();
  TFrameReader& reply = session.Reply();
  std::string name = kRemoteQueryDatabase;
  if (live) reply.ReadStringParam(name);
  // Found or made on the client alone: the server already has the database open.
  resultDatabase_ = session.OpenDatabase(name, std::string(), false, true, false);
  resultDatabaseName_ = name;
  try {
    if (live && session.ServerVersion() >= kStatementVersionDatabaseHandle) {
      const int32_t handle = reply.ReadInt32();
      if (resultDatabase_->ServerHandle() == 0) resultDatabase_->SetServerHandle(handle);
    }
    auto* directory = dynamic_cast<TDataDirectory*>(resultDatabase_);
    if (directory == nullptr) session.DataEngine().RaiseError(VASKOR_REMOTEINVREQUEST);
    resultCursor_ = TDataCursor::Create(*directory, true);
    resultCursor_->ReadCursorInfo();
    resultCursor_->OpenCursor(true);
    if (live) {
      if (AllColumns) {
        resultCursor_->LayoutComputedFields();
      } else {
        // As on the server, computed columns and filters name the table's fields by their numbers.
        resultCursor_->SetTableNumberedColumns(true);
        resultCursor_->ReadFieldDefs();
      }
    }
  } catch (...) {
    ReleaseRemoteResult();
    throw;
  }
}

TDataCursor* TQueryStatement::RemoteExecute(std::span<const TFieldDescriptor* const> parameters,
                                            const uint8_t* parameterRecord, bool planFlag,
                                            std::string* planText,
                                            std::span<const std::vector<uint8_t>> blobs) {
  TDataSession& session = database_.Session();
  TRemoteCall call(session);
  session.CheckConnected(true);
  const int64_t version = session.ServerVersion();
  TFrameWriter& request = session.Request();
  session.SetRequestCode(REQUEST_EXECUTESTMT);
  session.BeginRequest();
  request.WriteInt32(serverHandle_);
  const size_t count = parameterRecord != nullptr ? parameters.size() : 0;
  if (count > UINT16_MAX) session.DataEngine().RaiseError(VASKOR_COMPRESS);
  request.WriteUInt16(static_cast<uint16_t>(count));
  std::array<uint8_t, kFieldDescriptorSize> image;
  const TFieldDescriptor none;
  for (size_t i = 0; i < count; ++i) {
    (parameters[i] != nullptr ? *parameters[i] : none).Encode(image.data());
    request.WriteParam(image.data(), image.size());
  }
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& parameter = parameters[i] != nullptr ? *parameters[i] : none;
    const uint8_t* slot = parameterRecord + parameter.RecordOffset;
    if (parameter.DataType != fdBlob) {
      request.WriteParam(slot, size_t{parameter.PhysicalSize} + 1);
      continue;
    }
    // The value travels as the null byte, the length and an empty slot; the bytes follow as an item.
    const std::span<const uint8_t> bytes = BlobParameterBytes(slot, blobs);
    std::array<uint8_t, 9> value{};
    value[0] = slot[0];
    PutInt32LE(value.data() + 1, static_cast<int32_t>(bytes.size()));
    request.WriteParam(value.data(), value.size());
    request.WriteParam(bytes.data(), bytes.size());
  }
  if (version >= kStatementVersionPlanText) request.WriteBool(planFlag);
  const uint8_t kind = ResultKind;
  const bool query = kind >= skSelect && kind <= skDelete;
  const bool stepped = kind >= skVerifyTable && kind <= skUpgradeTable;
  const bool progress = query ? static_cast<bool>(queryProgress_)
                              : (stepped ? OnSteppedProgress.Assigned() : OnProgress.Assigned());
  request.WriteBool(progress);
  request.WriteBool(OnDataLost.Assigned());
  request.WriteBool(OnLog.Assigned());
  session.FinishRequest();
  PlanFlag = planFlag;
  // A select that raises no callbacks, whose last result was read forward first, sends that read along:
  // one send and one wait for both, where the read would otherwise cost a round trip of its own. Not
  // under strict change detection, whose reads see what others committed up to the moment they ask.
  const bool readAlong = kind == skSelect && resultCursor_ != nullptr && !progress &&
                         !OnDataLost.Assigned() && !OnLog.Assigned() && session.MayOweReply() &&
                         !session.StrictChangeDetection() && resultCursor_->ReadsAfterExecute();
  TFrameHeader readSent;
  if (readAlong) {
    const std::span<const uint8_t> frame = session.Request().Frame();
    executeFrame_.assign(frame.begin(), frame.end());
    readSent = resultCursor_->BuildReadFromBegin();
    try {
      Exchange([this, &session] { session.TransmitPair(REQUEST_EXECUTESTMT, executeFrame_); });
    } catch (...) {
      // The read's reply follows the error: read and dropped here, so the connection stays in step.
      session.DropFollowingReply();
      try {
        session.ReceiveOwedReplies();
      } catch (...) {
        // Lost with the connection; the execute's failure is the one to report.
      }
      throw;
    }
  } else {
    Exchange();
  }
  TFrameReader& reply = session.Reply();
  ExecutionTime = reply.ReadDouble();
  RowsAffected = reply.ReadInt32();
  if (version >= kStatementVersionPlanText && planFlag) {
    reply.ReadInt32();
    std::string text;
    reply.ReadStringParam(text);
    if (planText != nullptr) *planText = std::move(text);
  }
  switch (kind) {
    case skSelect:
      if (resultCursor_ == nullptr) session.DataEngine().RaiseError(VASKOR_REMOTEINVREQUEST);
      resultCursor_->ResetRemoteResult();
      if (readAlong) resultCursor_->TakeReadAfterExecute(readSent);
      return resultCursor_;
    case skStartTransaction: {
      std::vector<std::string> tables;
      if (version >= kStatementVersionTransactionTables) {
        const int32_t listed = reply.ReadInt32();
        // Each name is an item of its own: more than the reply holds is malformed.
        if (listed < 0 || static_cast<size_t>(listed) > (reply.Payload().size() - reply.Position()) / 4) {
          session.DataEngine().RaiseError(VASKOR_UNCOMPRESS);
        }
        tables.resize(static_cast<size_t>(listed));
        for (std::string& table : tables) reply.ReadStringParam(table);
      }
      if (!database_.InTransaction()) database_.StartTransaction(true, tables);
      return nullptr;
    }
    case skRollback:
      if (database_.InTransaction()) database_.Rollback(true);
      return nullptr;
    case skCommit:
      if (database_.InTransaction()) database_.Commit(false, true, true);
      return nullptr;
    default:
      return nullptr;
  }
}

void TQueryStatement::SaveResult(const std::string& databaseName, const std::string& tableName,
                                 uint8_t flag) {
  if (IsRemote()) {
    TDataSession& session = database_.Session();
    TRemoteCall call(session);
    session.CheckConnected(true);
    session.SetRequestCode(REQUEST_SAVERESULT);
    session.BeginRequest();
    session.Request().WriteInt32(serverHandle_);
    session.WriteStringParam(databaseName);
    session.WriteStringParam(tableName);
    session.Request().WriteUInt8(flag);
    session.FinishRequest();
    Exchange();
    return;
  }
  if (query_ == nullptr) return;
  TDataCursor* source = nullptr;
  if (SharedCursor) {
    const TSourceTable* first = query_->FirstSourceTable();
    source = first != nullptr ? first->Cursor : nullptr;
  } else {
    source = query_->ResultCursor;
  }
  if (source == nullptr) return;
  TQueryStatement* handle = this;
  source->SetOnProgress(handle, [handle](void*, int percent) {
    if (handle->OnProgress.Assigned()) handle->OnProgress.Routine(handle->OnProgress.Owner, percent);
  });
  try {
    source->CopyTable(databaseName, tableName, true, flag);
  } catch (...) {
    source->SetOnProgress(nullptr, nullptr);
    throw;
  }
  source->SetOnProgress(nullptr, nullptr);
}

namespace {

template <typename TCallback>
void AssignCallback(TCallback& callback, void* owner, typename TCallback::TRoutine routine) {
  if (!routine) {
    callback.Clear();
    return;
  }
  callback.Owner = owner;
  callback.Routine = std::move(routine);
}

}  // namespace

void TQueryStatement::SetCallbackOwner(void* thread) {
  callbackOwner_ = thread;
  auto repoint = [&](auto& callback) {
    if (callback.Assigned()) callback.Owner = thread;
  };
  repoint(OnProgress);
  repoint(OnSteppedProgress);
  repoint(OnDataLost);
  repoint(OnLog);
}

void TQueryStatement::SetOnProgress(void* owner, TProgressCallback::TRoutine routine) {
  AssignCallback(OnProgress, owner, std::move(routine));
}

void TQueryStatement::SetOnSteppedProgress(void* owner, TSteppedProgressCallback::TRoutine routine) {
  AssignCallback(OnSteppedProgress, owner, std::move(routine));
}

void TQueryStatement::SetOnDataLost(void* owner, TDataLostCallback::TRoutine routine) {
  AssignCallback(OnDataLost, owner, std::move(routine));
}

void TQueryStatement::SetOnLog(void* owner, TLogCallback::TRoutine routine) {
  AssignCallback(OnLog, owner, std::move(routine));
}

void TQueryStatement::Parse(std::string_view text, int32_t startLine, int32_t startColumn) {
  if (query_ == nullptr) {
    Engine().RaiseError(VASKOR_SQLEXEC, {.Database = database_.GetDatabaseName(),
                                         .Message = "The statement has no local parse tree"});
  }
  // Every parse starts from an empty tree; the markers of an earlier one go with it.
  parameters_.clear();
  executedOnce_ = false;
  if (std::exchange(queryUnused_, false)) {
    // As a new tree would have it: the count set before the parse is the statement's, not the tree's.
    query_->MaxRowCount = kUnlimitedRows;
  } else {
    query_ = std::make_unique<TDataQuery>(this);
  }
  const std::string databaseName = database_.GetDatabaseName();
  parser_->OwnerQuery = query_.get();
  parser_->ErrorCode = VASKOR_SQLPARSE;
  parser_->DatabaseName = databaseName;
  parser_->TableName.clear();
  parser_->Context = "SQL statement";
  parser_->SetText(text, startLine, startColumn);
  parser_->NextToken();
  verifier_->ErrorCode = VASKOR_SQLPARSE;
  verifier_->DatabaseName = databaseName;
  verifier_->TableName.clear();
  verifier_->Context = "SQL statement";
  try {
    query_->Parse(nullptr);
  } catch (...) {
    // The markers of a tree that failed half-way may have gone with the parts it dropped.
    parameters_.clear();
    throw;
  }
  ResultKind = query_->StatementKind;
}

void TQueryStatement::Prepare(std::string_view text, int32_t startLine, int32_t startColumn) {
  if (IsRemote()) {
    RemotePrepare(text, startLine, startColumn);
    return;
  }
  Parse(text, startLine, startColumn);
  TDataQuery& query = *query_;
  if (query.StatementKind == skSelect) {
    query.RequestLive = RequestLive;
    query.MaxRowCount = MaxRowCount;
  } else {
    query.RequestLive = true;
    query.MaxRowCount = -1;
  }
  query.Prepare();
  LiveResult = SharedCursor = query.LiveResult;
  AllColumns = query.AllColumns;
  ParameterCount = static_cast<int32_t>(parameters_.size());
  if (query.StatementKind >= skInsert && query.StatementKind <= skDelete) {
    const TSourceTable* first = query.FirstSourceTable();
    TableName = first != nullptr ? first->TableName : std::string();
  } else if (query.StatementKind >= skCreateTable && query.StatementKind <= skDropIndex) {
    TableName = query.TargetTableName;
  } else {
    TableName.clear();
  }
}

void TQueryStatement::SetOnQueryProgress(void* owner, TQueryProgressRoutine routine) {
  queryProgressOwner_ = owner;
  queryProgress_ = std::move(routine);
}

void TQueryStatement::DoQueryProgress(uint16_t percent, uint8_t& abort) {
  if (queryProgress_)
    queryProgress_(callbackOwner_ != nullptr ? callbackOwner_ : queryProgressOwner_, percent, abort);
}

namespace {

// One parameter token takes the descriptor's type and the value at its offset in the record.
void BindParameter(TExpToken& token, const TFieldDescriptor& descriptor, const uint8_t* record,
                   std::span<const std::vector<uint8_t>> blobs) {
  const uint8_t* slot = record + descriptor.RecordOffset;
  token.DataType = descriptor.DataType;
  token.SubType = descriptor.SubType;
  token.IsNull = slot[0] == 0;
  if (descriptor.DataType != fdBlob) {
    token.SetSize(descriptor.PhysicalSize);
    token.Scale = descriptor.PhysicalDecimals;
    std::memcpy(token.Value(), slot + 1, descriptor.PhysicalSize);
    return;
  }
  const std::span<const uint8_t> bytes = BlobParameterBytes(slot, blobs);
  const auto length = static_cast<int32_t>(bytes.size());
  const bool memo = descriptor.SubType == fsMemo;
  token.Scale = 0;
  token.SetSize(length + (memo ? 1 : 0));
  if (length > 0) std::memcpy(token.Value(), bytes.data(), bytes.size());
  if (memo) token.Value()[length] = 0;
}

}  // namespace

TDataCursor* TQueryStatement::Execute(std::span<const TFieldDescriptor* const> parameters,
                                      const uint8_t* parameterRecord, bool planFlag, std::string* planText,
                                      std::span<const std::vector<uint8_t>> blobs) {
  if (IsRemote()) return RemoteExecute(parameters, parameterRecord, planFlag, planText, blobs);
  if (query_ == nullptr) {
    Engine().RaiseError(VASKOR_SQLEXEC, {.Database = database_.GetDatabaseName(),
                                         .Message = "The statement has no local parse tree"});
  }
  BeginExecution(planFlag);
  const size_t count = std::min(parameters.size(), parameters_.size());
  parametersRetyped_ = false;
  for (size_t i = 0; i < count && parameterRecord != nullptr; ++i) {
    if (parameters[i] == nullptr) continue;
    TExpToken& token = *parameters_[i];
    const auto type = std::make_tuple(token.DataType, token.SubType, token.Size(), token.Scale);
    BindParameter(token, *parameters[i], parameterRecord, blobs);
    parametersRetyped_ = parametersRetyped_ || !executedOnce_ ||
                         type != std::make_tuple(token.DataType, token.SubType, token.Size(), token.Scale);
  }
  executedOnce_ = true;
  TDataCursor* result = nullptr;
  finished_ = query_->Execute(result);
  ExecutionTime = query_->ExecutionTime;
  RowsAffected = query_->RowsAffected;
  if (planText != nullptr) *planText = planFlag ? PlanText() : std::string();
  return result;
}

void TQueryStatement::BeginExecution(bool planFlag) {
  PlanFlag = planFlag;
  // Each execution reports its own plan: a handle executed again and again keeps no old lines.
  planLines_.clear();
}

std::string TQueryStatement::PlanText() const {
  std::string text;
  for (const std::string& line : planLines_) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

void TQueryStatement::SetMaxRowCount(int32_t count) {
  if (count == MaxRowCount) return;
  MaxRowCount = count;
  if (query_ != nullptr) query_->MaxRowCount = count;
}

}  // namespace vaskor
