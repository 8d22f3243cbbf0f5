// The query component (see vaskorquery.h) and the database component's Execute, which runs through it.
// Invariant: a run frees each statement (and the result it owns) before the next one is prepared, so
// only the last statement's result outlives the run.
#include "engine/components/vaskorquery.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "engine/components/callbackparams.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorsession.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/strings.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/hooks.h"
#include "engine/storage/sharing/directory.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

namespace {

// The purpose that a prepared statement holds the database for.
constexpr int kPreparedPurpose = 1;

// Whether the statement holds nothing but blanks and comments.
bool QueryTextIsBlank(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // The cast to unsigned keeps bytes of 128 and above from turning negative where `char` is
    // signed; otherwise they would count as blanks.
    if (static_cast<uint8_t>(text[at]) < 33) {
      ++at;
    } else if (text.compare(at, 2, "--") == 0) {
      while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
    } else if (text.compare(at, 2, "/*") == 0) {
      // A block comment that is never closed reaches to the end of the text, so such a text counts
      // as blank.
      const size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// The statement handle's callbacks are never left pointing at a query that went on.
struct TCallbackDetach {
  TQueryStatement* Statement;
  // Runs when the try block of RunStatements is left, normally or by an exception. The callbacks
  // are therefore already unset when OnQueryError or AfterExecute is called. A null Statement
  // makes it do nothing.
  ~TCallbackDetach() {
    if (Statement == nullptr) return;
    Statement->SetOnQueryProgress(nullptr, nullptr);
    Statement->SetOnProgress(nullptr, nullptr);
    Statement->SetOnSteppedProgress(nullptr, nullptr);
    Statement->SetOnDataLost(nullptr, nullptr);
    Statement->SetOnLog(nullptr, nullptr);
  }
};

// The first name after the word in the text (blanks, quotes and brackets around it dropped); empty
// when the word is missing.
std::string NameAfterWord(const std::string& text, const std::string& word) {
  // Only the search uses the upper-case copy. It has the same length as `text`, so positions found
  // in it are valid there too, and the name returned keeps its own case. With FROM, "select * from
  // Orders, Items" gives "Orders".
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t at = 0;
  while ((at = upper.find(word, at)) != std::string::npos) {
    const bool startsWord = at == 0 || !std::isalnum(static_cast<unsigned char>(upper[at - 1]));
    const size_t end = at + word.size();
    // The word counts only with no letter or digit before it and white space behind it, so FROM is
    // not found inside "DATEFROM x". A hit that fails this moves the search on behind it.
    if (startsWord && end < upper.size() && std::isspace(static_cast<unsigned char>(upper[end]))) {
      size_t from = upper.find_first_not_of(" \t\r\n", end);
      if (from == std::string::npos) return {};
      // A quoted or bracketed name may hold blanks and runs to its closing mark; without that mark
      // the result is empty, and no later occurrence of the word is tried.
      if (text[from] == '"' || text[from] == '[') {
        const size_t close = text.find(text[from] == '"' ? '"' : ']', from + 1);
        return close == std::string::npos ? std::string() : text.substr(from + 1, close - from - 1);
      }
      size_t to = from;
      while (to < text.size() && !std::isspace(static_cast<unsigned char>(text[to])) && text[to] != ',' &&
             text[to] != ';' && text[to] != '(')
        ++to;
      return text.substr(from, to - from);
    }
    at = end;
  }
  return {};
}

}  // namespace

// ---- The master link

void TVASKORQueryDataLink::CheckBrowseMode() {
  if (query_.Active()) query_.CheckBrowseMode();
}

void TVASKORQueryDataLink::ActiveChanged() {
  Refresh();
}

void TVASKORQueryDataLink::DataSetChanged() {
  Refresh();
}

void TVASKORQueryDataLink::RecordChanged(TField* field) {
  // Only a change of the record as a whole moves the detail; a field edit waits for its post.
  if (field == nullptr) Refresh();
}

// Closing and opening again makes CreateCursor run the statements, and SetParamsFromMaster then
// reads the master's current record. A closed query stays closed, and nothing happens while the
// master is inactive or in its key-entry state. Close is used rather than CloseDataSet, which
// would also free the prepared statement and give up the database hold taken for it.
void TVASKORQueryDataLink::Refresh() {
  if (!query_.Active()) return;
  TDataSet* master = DataSet();
  if (master == nullptr || !master->Active() || master->State() == dsSetKey) return;
  query_.Close();
  query_.Open();
}

// ---- Construction

TVASKORQuery::TVASKORQuery(TComponent* owner)
    : TVASKORDBDataSet(owner), params_(this), providerParams_(this), masterLink_(*this) {}

TVASKORQuery::~TVASKORQuery() {
  try {
    CloseDataSet();
  } catch (...) {
    // A destructor lets nothing pass; the database frees what the statement left.
  }
  // Needed when CloseDataSet threw before it reached its own FreeStatement. If the statement is
  // already gone, this second call finds a null handle and does nothing.
  FreeStatement();
}

// ---- The SQL text

void TVASKORQuery::SetSQL(const TStringList& value) {
  // Equal lists return before anything is touched, so an open result, a prepared statement and the
  // parameter values survive setting the same text again.
  bool same = value.Count() == sql_.Count();
  for (int i = 0; same && i < value.Count(); ++i) same = value[i] == sql_[i];
  if (same) return;
  // Closes while the old text is still in place; the text and its joined form then change
  // together, since statements are parsed from the joined form alone.
  CloseDataSet();
  sql_.Clear();
  sqlText_.clear();
  for (int i = 0; i < value.Count(); ++i) {
    sql_.Add(value[i]);
    sqlText_ += value[i] + "\r\n";
  }
  SQLChanged();
}

void TVASKORQuery::SetSQLText(const std::string& text) {
  TStringList lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    // CR LF counts as one break, a lone CR or LF as one each: "a\r\n\r\nb" gives the lines "a", ""
    // and "b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.Add(line);
    line.clear();
  }
  // Text behind the last break is a line of its own, but a text that ends with a break gets no
  // extra empty line.
  if (!line.empty()) lines.Add(line);
  SetSQL(lines);
}

// Starts again at the first statement. While the component is being loaded, only the statement
// text is read, without rebuilding the parameters and without closing. Otherwise the dataset is
// closed first, which also serves callers that come here directly and not through SetSQL.
void TVASKORQuery::SQLChanged() {
  position_ = TScriptPosition{};
  if (HasState(csLoading)) {
    ParseStatement(false);
    return;
  }
  CloseDataSet();
  ParseStatement(paramCheck_ || HasState(csDesigning));
}

void TVASKORQuery::ParseStatement(bool create) {
  // Parsing moves position_ past the statement, so its start is kept here; RunStatements goes back
  // to it when a retry is asked for.
  savedPosition_ = position_;
  if (!create) {
    statementText_ = params_.ParseSQL(sqlText_, position_, false);
    return;
  }
  params_.ParseSQLKeepingValues(sqlText_, position_, statementText_);
}

// Moves only the parse position and the statement text. A statement handle from a later part of
// the script stays, since its result may be open; RunStatements frees it when the next run begins.
void TVASKORQuery::ResetToFirstStatement() {
  position_ = TScriptPosition{};
  ParseStatement(paramCheck_ || HasState(csDesigning));
}

// ---- Settings

void TVASKORQuery::SetDataSource(TDataSource* value) {
  // The check comes before the link is changed, so a refused source leaves the old one in place.
  // Null skips the check and unlinks the query.
  if (value != nullptr && IsLinkedTo(value)) DatabaseError("Circular data links are not allowed");
  masterLink_.SetDataSource(value);
}

// The value is kept for statements prepared later, as PrepareStatement hands it to each new
// handle, and is also passed to the current handle if there is one.
void TVASKORQuery::SetMaxRowCount(int32_t value) {
  if (value == maxRowCount_) return;
  maxRowCount_ = value;
  if (statement_ != nullptr) statement_->SetMaxRowCount(value);
}

void TVASKORQuery::SetReadOnly(bool value) {
  // Setting the current value again returns before the inactive check, so it is allowed on an open
  // dataset.
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

// ---- Preparing

void TVASKORQuery::FreeStatement() {
  // The members are cleared before Destroy runs, so nothing called from there can find the dying
  // handle. The database hold is not released here; CloseDataSet does that.
  TQueryStatement* statement = std::exchange(statement_, nullptr);
  prepared_ = false;
  if (statement != nullptr) statement->Destroy();
}

void TVASKORQuery::SetPrepared(bool value) {
  CheckInactive();
  if (value == prepared_) return;
  if (value)
    PrepareStatement();
  else
    FreeStatement();
}

// Returns at once when a statement is already prepared, which lets RunStatements call it for every
// statement and reuse a handle made by Prepare.
void TVASKORQuery::PrepareStatement() {
  if (prepared_) return;
  if (QueryTextIsBlank(statementText_)) DatabaseError("No SQL statement available");
  // `held` tells whether this purpose already held the database. On failure only a hold taken here
  // is given back.
  const bool held = UseDatabase(kPreparedPurpose, true);
  try {
    TVASKORDatabase* database = Database();
    TDataDirectory* directory = database != nullptr ? database->EngineDirectory() : nullptr;
    if (directory == nullptr) DatabaseError("Error creating table handle");
    TQueryStatement* statement = TQueryStatement::Create(*directory);
    try {
      // The live-result request and the row limit are set before Prepare, so they are in place
      // when the statement is prepared.
      statement->RequestLive = requestLive_;
      statement->SetMaxRowCount(maxRowCount_);
      statement->Prepare(statementText_, position_.StartLine, position_.StartColumn);
    } catch (...) {
      statement->Destroy();
      throw;
    }
    // The handle is stored only after Prepare succeeded; a failed one was destroyed above. So
    // prepared_ is never true without a statement.
    statement_ = statement;
    prepared_ = true;
  } catch (...) {
    if (!held) UseDatabase(kPreparedPurpose, false);
    throw;
  }
}

bool TVASKORQuery::UseDatabase(int purpose, bool on) {
  // Each purpose is one bit of a 16-bit mask; kPreparedPurpose 1 gives the value 2. If Purposes()
  // is 2 and that purpose is switched off, nothing remains and the statement is freed first. If it
  // is 6, the value 4 remains and the statement stays.
  const uint16_t bit = static_cast<uint16_t>(1u << (purpose & 15));
  // The statement lives on the database: it goes before the last reference does.
  if (!on && (Purposes() & ~bit) == 0 && (Purposes() & bit) != 0) FreeStatement();
  return TVASKORDBDataSet::UseDatabase(purpose, on);
}

// The order matters: the dataset lets go of its cursor first, then the statement that owns the
// cursor is freed, and the database hold goes last.
void TVASKORQuery::CloseDataSet() {
  Close();
  FreeStatement();
  UseDatabase(kPreparedPurpose, false);
}

// ---- Running

void TVASKORQuery::AttachCallbacks(TQueryStatement& statement, bool& transactionStarted) {
  // The inner lambda refers to the event member itself, not to a copy. A handler replaced or
  // cleared during the run takes effect at once, which is why the event is tested again at each
  // call.
  auto progress = [this](const TProgressEvent& event) {
    return [this, &event](void*, int percent) {
      if (event) event(*this, static_cast<uint16_t>(percent));
    };
  };
  auto stepped = [this](const TSteppedProgressEvent& event) {
    return [this, &event](void*, const std::string& step, int percent) {
      if (event) event(*this, step, static_cast<uint16_t>(percent));
    };
  };
  auto log = [this](const TLogEvent& event) {
    return [this, &event](void*, const std::string& text) {
      if (event) event(*this, text);
    };
  };
  auto dataLost = [this] {
    return [this](void*, TDataLossCause cause, const std::string& context, bool& goOn, bool& stop) {
      if (OnDataLost) OnDataLost(*this, cause, context, goOn, stop);
    };
  };
  // An event that is not assigned leaves its callback unset, so the statement does not report to it.
  auto withProgress = [&](const TProgressEvent& event) {
    if (event) statement.SetOnProgress(this, progress(event));
  };
  auto withStepped = [&](const TSteppedProgressEvent& event, const TLogEvent& logEvent) {
    if (event) statement.SetOnSteppedProgress(this, stepped(event));
    if (logEvent) statement.SetOnLog(this, log(logEvent));
  };
  auto withDataLost = [&] {
    if (OnDataLost) statement.SetOnDataLost(this, dataLost());
  };
  // The kind is read from the prepared statement, so this must run after PrepareStatement and
  // before Execute.
  switch (statement.ResultKind) {
    case skSelect:
    case skInsert:
    case skUpdate:
    case skDelete:
      if (OnQueryProgress) {
        statement.SetOnQueryProgress(this, [this](void*, uint16_t percent, uint8_t& abort) {
          // The statement's flag is a byte and the event takes a bool, so it is converted both
          // ways. A flag already set reaches the handler as true and stays set unless the handler
          // clears it.
          bool stop = abort != 0;
          OnQueryProgress(*this, percent, stop);
          abort = stop ? 1 : 0;
        });
      }
      // OnGetParams goes before the master's values: a parameter that is bound after the handler
      // ran is passed over by SetParamsFromMaster.
      if (params_.Count() > 0 && OnGetParams) OnGetParams(*this);
      if (masterLink_.DataSource() != nullptr) SetParamsFromMaster();
      break;
    case skAlterTable:
      withProgress(OnAlterProgress);
      withDataLost();
      break;
    case skOptimizeTable:
      withProgress(OnOptimizeProgress);
      break;
    case skExportTable:
      withProgress(OnExportProgress);
      break;
    case skImportTable:
      withProgress(OnImportProgress);
      break;
    case skVerifyTable:
      withStepped(OnVerifyProgress, OnVerifyLog);
      break;
    case skRepairTable:
      withStepped(OnRepairProgress, OnRepairLog);
      withDataLost();
      break;
    case skUpgradeTable:
      withStepped(OnUpgradeProgress, OnUpgradeLog);
      break;
    case skCreateIndex:
      withProgress(OnIndexProgress);
      withDataLost();
      break;
    case skStartTransaction:
      // Noted before the statement runs. RunStatements uses it to decide whether a failing script
      // has a transaction to roll back, and additionally asks the database whether one is open.
      transactionStarted = true;
      break;
    case skRollback:
    case skCommit:
      transactionStarted = false;
      break;
    default:
      break;
  }
}

void TVASKORQuery::SetParamsFromMaster() {
  TDataSet* master = masterLink_.DataSet();
  if (master == nullptr) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TVASKORParam& param = params_.Items(i);
    // Bound parameters keep the value they were given; only unbound ones follow the master.
    if (param.Bound()) continue;
    param.AssignField(master->FieldByName(param.Name()));
    // Left unbound after the assignment, so the next run takes the value from the master's record
    // again instead of keeping this one.
    param.SetBound(false);
  }
}

TDataCursor* TVASKORQuery::ExecuteStatement(TQueryStatement& statement) {
  // Taken from the last run for their storage, and given back only after a run that succeeded; a run
  // started meanwhile (from an event) finds none and builds its own.
  TProcedureResults record = std::move(paramRecord_);
  std::vector<const TFieldDescriptor*> descriptors = std::move(paramDescriptors_);
  params_.BuildParamRecord(record);
  // The list is refilled at each run with plain pointers to descriptors that `record` owns, so
  // `record` must live until Execute returns.
  descriptors.clear();
  for (const TOwnedFieldDescriptor& descriptor : record.Descriptors) descriptors.push_back(descriptor.get());
  std::string plan;
  // Without parameter bytes the statement gets a null record pointer. If Execute throws, `record`
  // and the list are dropped and the next run starts with empty ones.
  TDataCursor* cursor = statement.Execute(descriptors, record.Record.empty() ? nullptr : record.Record.data(),
                                          wantPlan_, &plan, record.Blobs);
  // BLOB values are released now; only the descriptors and the record's storage are worth keeping
  // between runs.
  record.Blobs.clear();
  paramRecord_ = std::move(record);
  paramDescriptors_ = std::move(descriptors);
  if (cursor == nullptr && statement.ResultKind == skSelect) cursor = statement.GetResultCursor();
  // Both totals add up over the script; RunStatements sets them to zero at its start.
  affectedRows_ += statement.RowsAffected;
  executionSeconds_ += statement.ExecutionTime;
  planLines_.Clear();
  if (!plan.empty()) SplitToStringList(plan, "\r\n", planLines_);
  return cursor;
}

TDataCursor* TVASKORQuery::RunStatements() {
  if (sql_.Count() == 0) DatabaseError("No SQL statement available");
  const auto length = static_cast<int32_t>(sqlText_.size());
  const bool designing = HasState(csDesigning);
  const bool create = paramCheck_ || designing;
  // Text left behind the parse position means that a handle still prepared may belong to another
  // statement. After "insert ...; select ..." the handle is the select, while the position stands
  // behind the insert. With a single statement read to the end, the handle is kept and run again.
  if (prepared_ && position_.Position < length) FreeStatement();
  // A script that begins with empty statements starts at its first real one.
  while (QueryTextIsBlank(statementText_) && position_.Position < length) ParseStatement(create);
  TDataCursor* result = nullptr;
  affectedRows_ = 0;
  executionSeconds_ = 0;
  TAbortAction action = aaContinue;
  bool script = false;
  bool transactionStarted = false;
  try {
    for (;;) {
      try {
        // The cursor of the statement before was freed with its statement, so the pointer must not
        // survive into this round.
        result = nullptr;
        PrepareStatement();
        if (position_.Position < length) script = true;
        TCallbackDetach detach{statement_};
        AttachCallbacks(*statement_, transactionStarted);
        if (BeforeExecute) BeforeExecute(*this);
        planLines_.Clear();
        result = ExecuteStatement(*statement_);
      } catch (const std::exception& error) {
        // Only exceptions derived from std::exception are offered to OnQueryError; others go
        // straight to the outer handler, which resets the script. At design time the event is not
        // asked and the error passes on.
        result = nullptr;
        const bool handled = OnQueryError && !designing;
        if (handled) {
          // Each error gets its own answer: a retry is never repeated without being asked for.
          action = aaContinue;
          OnQueryError(*this, error, action);
        }
        if (!handled || action == aaAbort) {
          TVASKORDatabase* database = Database();
          // Rolls back only a transaction that this script started and that is still open; one
          // begun by the caller before the run is left to the caller.
          if (transactionStarted && database != nullptr && database->InTransaction()) database->Rollback();
          if (!handled) throw;
          throw EAbort();
        }
        // With the position back at the failed statement's start, the end test below does not stop
        // the loop, and ParseStatement reads the same statement again. Continue leaves the
        // position behind it.
        if (action == aaRetry) position_ = savedPosition_;
      }
      // Also reached after a failed statement when the answer was continue or retry.
      if (AfterExecute) AfterExecute(*this);
      if (position_.Position >= length) break;
      ParseStatement(create);
      // An empty statement between two semicolons is skipped; only the end of the text ends the run.
      while (QueryTextIsBlank(statementText_) && position_.Position < length) ParseStatement(create);
      // Leaves before FreeStatement, so when only blanks and comments remain, the last real
      // statement keeps its handle and its result.
      if (QueryTextIsBlank(statementText_)) break;
      // The statement goes, and with it any result it made, before the next one is prepared.
      FreeStatement();
    }
  } catch (...) {
    // After a failure the next run begins at the first statement again, not in the middle of the
    // script.
    ResetToFirstStatement();
    throw;
  }
  // A result that cannot be written makes GetCanModify answer false for the dataset.
  if (result != nullptr && result->ReadOnly()) readOnly_ = true;
  if (script) ResetToFirstStatement();
  return result;
}

// Runs the statements first and opens the dataset afterwards, only if the last one was a SELECT
// with a cursor. The database is held as for an open cursor during the run; if no dataset is
// opened, a hold taken here is given back.
void TVASKORQuery::ExecuteSQL() {
  CheckInactive();
  const bool held = UseDatabase(dpOpenCursor, true);
  try {
    TDataCursor* result = RunStatements();
    if (statement_ != nullptr && statement_->ResultKind == skSelect && result != nullptr) {
      resultCursor_ = result;
      // While this is set, CreateCursor hands out the finished cursor. Without it, Open would run
      // the whole script a second time.
      executing_ = true;
      try {
        Open();
      } catch (...) {
        // Cleared on failure too, or a later Open would be given this old cursor instead of
        // running the statements.
        executing_ = false;
        resultCursor_ = nullptr;
        throw;
      }
      executing_ = false;
      resultCursor_ = nullptr;
    } else if (!held) {
      UseDatabase(dpOpenCursor, false);
    }
  } catch (...) {
    // If the dataset did become active, it still needs the database, so the hold stays.
    if (!held && !Active()) UseDatabase(dpOpenCursor, false);
    throw;
  }
}

TDataCursor* TVASKORQuery::CreateCursor() {
  // Set only while ExecuteSQL opens its own result; a plain Open runs the statements here.
  if (executing_) return resultCursor_;
  return RunStatements();
}

void TVASKORQuery::DestroyCursor(TDataCursor* cursor) {
  // The statement's own cursor stays with it, so closing the dataset keeps a prepared statement
  // ready for another run. Other cursors go to the base class.
  if (statement_ != nullptr && statement_->GetResultCursor() == cursor) return;
  TVASKORDBDataSet::DestroyCursor(cursor);
}

// ---- Transfers

void TVASKORQuery::ImportTable(const std::string& fileName, char delimiter, bool header,
                               const TStringList* fields, const std::string& dateFormat,
                               const std::string& timeFormat, char decimalSeparator) {
  // The transfer works on the open cursor, so the query must be active before Cursor() is
  // dereferenced; the other transfers keep the same rule.
  CheckActive();
  DoImportTable(*Cursor(), fileName, delimiter, header, fields, dateFormat, timeFormat, decimalSeparator);
}

void TVASKORQuery::ExportTable(const std::string& fileName, char delimiter, bool header,
                               const TStringList* fields, const std::string& dateFormat,
                               const std::string& timeFormat, char decimalSeparator) {
  CheckActive();
  DoExportTable(*Cursor(), fileName, delimiter, header, fields, dateFormat, timeFormat, decimalSeparator);
}

void TVASKORQuery::LoadFromStream(TStream& stream) {
  CheckActive();
  DoLoadFromStream(*Cursor(), stream);
}

void TVASKORQuery::SaveToStream(TStream& stream) {
  CheckActive();
  DoSaveToStream(*Cursor(), stream);
}

// ---- Master fields and provider support

void TVASKORQuery::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                       std::vector<TField*>& detailFields) {
  // Both lists are emptied first, so a query without a master gives two empty lists. Parameters
  // that name no field of the master are passed over.
  masterFields.clear();
  detailFields.clear();
  TDataSet* master = masterLink_.DataSet();
  if (master == nullptr) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TField* field = master->FindField(params_.Items(i).Name());
    if (field == nullptr) continue;
    masterFields.push_back(field);
    if (TField* own = FindField(params_.Items(i).Name()); own != nullptr) detailFields.push_back(own);
  }
}

TVASKORParams& TVASKORQuery::PSGetParams() {
  // The provider works on a copy: what it changes reaches the query only through PSSetParams.
  providerParams_.Assign(params_);
  return providerParams_;
}

void TVASKORQuery::PSSetParams(TVASKORParams& value) {
  // An empty collection means no new values, so the present ones stay. The close makes the next
  // open run with the current values.
  if (value.Count() > 0) params_.Assign(value);
  Close();
}

// Finds the first ORDER BY in the text and splits its list at the commas. "ORDER BY Name, [Age]
// DESC;" gives the fields "Name;Age" and the descending fields "Age". The search uses an
// upper-case copy, while names are cut from the real text and keep their case.
std::unique_ptr<TIndexDef> TVASKORQuery::PSGetDefaultOrder() const {
  std::string upper = sqlText_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t at = upper.find("ORDER BY");
  if (at == std::string::npos) return nullptr;
  // With no semicolon, find gives npos, the largest value, so the minimum is the end of the text.
  // The 8 below is the length of "ORDER BY".
  const size_t end = std::min(upper.find(';', at), upper.size());
  std::string clause = sqlText_.substr(at + 8, end - at - 8);
  auto order = std::make_unique<TIndexDef>();
  auto append = [](std::string& list, const std::string& name) { list += (list.empty() ? "" : ";") + name; };
  size_t from = 0;
  // The last item has no comma and sets `from` to one past the size, which ends the loop; `<=`
  // still lets an empty last item through, and it is skipped for having no words.
  while (from <= clause.size()) {
    size_t comma = clause.find(',', from);
    if (comma == std::string::npos) comma = clause.size();
    std::string item = clause.substr(from, comma - from);
    from = comma + 1;
    std::vector<std::string> words;
    std::string word;
    // The added blank closes the last word, which would otherwise never be stored.
    for (char c : item + " ") {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    if (words.empty()) continue;
    std::string name = words.front();
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '['))
      name = name.substr(1, name.size() - 2);
    append(order->Fields, name);
    std::string direction = words.size() > 1 ? words[1] : std::string();
    for (char& c : direction) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (direction == "DESC" || direction == "DESCENDING") append(order->DescFields, name);
  }
  if (order->Fields.empty()) return nullptr;
  return order;
}

std::string TVASKORQuery::PSGetTableName() const {
  const std::string& text = sqlText_;
  // The words are tried in this order, not by their place in the text. "UPDATE Orders SET ..." has
  // no FROM, so the second word finds "Orders"; a DELETE is covered by its FROM.
  for (const char* word : {"FROM", "UPDATE", "INTO"}) {
    std::string name = NameAfterWord(text, word);
    if (!name.empty()) return name;
  }
  return {};
}

// ---- The database component's Execute

namespace {

// Runs the SQL on the given component if it is a query, which then holds the result, or else on a
// temporary query that is destroyed on return. The answer is the sum of affected rows over all
// statements of the text.
int32_t ExecuteThroughQuery(TVASKORDatabase& database, const std::string& sql, const TCallbackParams* params,
                            TComponent* component) {
  std::unique_ptr<TVASKORQuery> own;
  auto* query = dynamic_cast<TVASKORQuery*>(component);
  if (query == nullptr) {
    own = std::make_unique<TVASKORQuery>(nullptr);
    query = own.get();
  }
  // Closes and frees the statement before the session and database names change, as the old
  // statement lives on the old database.
  query->CloseDataSet();
  query->SetSessionName(database.Session() != nullptr ? database.Session()->SessionName() : std::string());
  query->SetDatabaseName(database.DatabaseName());
  // The text goes before the values: parsing it creates the parameters, and SetParams then fills
  // those with matching names.
  query->SetSQLText(sql);
  // Values are only read from the given parameters.
  if (params != nullptr) query->SetParams(const_cast<TCallbackParams&>(*params));
  query->ExecuteSQL();
  return query->AffectedRows();
}

// The database component reaches the query component only through this registration.
[[maybe_unused]] const bool kExecutorRegistered = [] {
  // Runs while static objects are initialized. The constant exists only for this call, hence the
  // mark that it may stay unused.
  SetDatabaseExecutor(ExecuteThroughQuery);
  return true;
}();

}  // namespace

}  // namespace vaskor
