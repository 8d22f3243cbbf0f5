// The SQL statement handle (see statement.h): the local parse and the plan lines, and its part in the
// life of its database. Invariant: freeing a statement never raises, so a database can free all of its
// statements even when the server is gone.
#include "engine/sql/statement.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <tuple>

#include "engine/runtime/bytes.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"
#include "engine/sql/query.h"
#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/fielddesc.h"

namespace vaskor {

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

std::string WrapPlanText(std::string_view text, size_t width) {
  std::string wrapped;
  auto add = [&](std::string_view line) {
    if (!wrapped.empty()) wrapped += "\r\n";
    wrapped += line;
  };
  size_t position = 0;
  do {
    size_t end = text.find_first_of("\r\n", position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    while (line.size() > width) {
      // Break after the last blank, comma or hyphen that keeps the piece within the width; a longer
      // run without one is cut at the width.
      const size_t at = line.substr(0, width).find_last_of(" ,-");
      const size_t cut = at == std::string_view::npos ? width : at + 1;
      add(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    add(line);
    position = end;
    if (position < text.size() && text[position] == '\r') ++position;
    if (position < text.size() && text[position] == '\n') ++position;
  } while (position < text.size());
  return wrapped;
}

TQueryStatement::TQueryStatement(TDataDirectory& database, int32_t serverHandle)
    : database_(database), serverHandle_(serverHandle) {
  if (IsRemote()) return;
  host_ = std::make_unique<TSqlHost>(*this);
  parser_ = std::make_unique<TExpressionParser>(this);
  parser_->SqlHost = host_.get();
  verifier_ = std::make_unique<TExpressionVerifier>(this);
  verifier_->SqlHost = host_.get();
  query_ = std::make_unique<TDataQuery>(this);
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
  if (serverHandle_ == 0) return;
  TDataSession& session = database_.Session();
  if (!session.IsRemote() || !session.Connected()) return;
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
  serverHandle_ = 0;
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
  query_ = std::make_unique<TDataQuery>(this);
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
  if (queryProgress_) queryProgress_(callbackOwner_ != nullptr ? callbackOwner_ : queryProgressOwner_, percent, abort);
}

namespace {

// One parameter token takes the descriptor's type and the value at its offset in the record.
void BindParameter(TExpToken& token, const TFieldDescriptor& descriptor, const uint8_t* record) {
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
  const int32_t length = std::max<int32_t>(GetInt32LE(slot + 1), 0);
  const uint8_t* bytes = nullptr;
  std::memcpy(&bytes, slot + 5, sizeof bytes);
  const bool memo = descriptor.SubType == fsMemo;
  token.Scale = 0;
  token.SetSize(length + (memo ? 1 : 0));
  if (length > 0 && bytes != nullptr) std::memcpy(token.Value(), bytes, static_cast<size_t>(length));
  if (memo) token.Value()[length] = 0;
}

}  // namespace

TDataCursor* TQueryStatement::Execute(std::span<const TFieldDescriptor* const> parameters,
                                      const uint8_t* parameterRecord, bool planFlag, std::string* planText) {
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
    BindParameter(token, *parameters[i], parameterRecord);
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
