// The query component: SQL text of one or more statements with named parameters, run statement by
// statement on a local or remote database; the last statement's result becomes the dataset's cursor.
// Invariant: at most one statement handle exists at a time, and a new statement is prepared only after
// the previous one (and any result it owns) was freed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/vaskordbdataset.h"
#include "engine/components/vaskorparams.h"
#include "engine/sql/parsing/scriptsplit.h"
#include "engine/storage/hooks.h"
#include "platform/dataset/datasource.h"
#include "platform/rtl/stringlist.h"

namespace vaskor {

class TQueryStatement;
class TVASKORQuery;

// What the script does after a statement failed.
enum TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };

using TComponentNotifyEvent = std::function<void(TComponent& sender)>;
// Progress of a statement's rows; setting `abort` stops the statement.
using TAbortProgressEvent = std::function<void(TComponent& sender, uint16_t percentDone, bool& abort)>;
using TAbortErrorEvent =
    std::function<void(TComponent& sender, const std::exception& error, TAbortAction& action)>;

// The query's link to its master: a change of the master's record runs the query again.
class TVASKORQueryDataLink : public TDataLink {
 public:
  explicit TVASKORQueryDataLink(TVASKORQuery& query) : query_(query) {}
  TVASKORQuery& DetailDataSet() const { return query_; }
  // Ensures browse mode on the query while it is active.
  void CheckBrowseMode();

 protected:
  void ActiveChanged() override;
  void DataSetChanged() override;
  void RecordChanged(TField* field) override;

 private:
  void Refresh();

  TVASKORQuery& query_;
};

class TVASKORQuery : public TVASKORDBDataSet {
 public:
  explicit TVASKORQuery(TComponent* owner);
  ~TVASKORQuery() override;

  std::string EngineVersion() const { return "4.32 Build 1"; }
  void SetEngineVersion(const std::string&) {}

  // ---- The SQL text; a change unprepares and reads the first statement's parameters.
  const TStringList& SQL() const { return sql_; }
  // Every line followed by CR LF.
  const std::string& SQLText() const { return sqlText_; }
  // The same text again leaves the query as it is.
  void SetSQL(const TStringList& value);
  // The text split into lines at CR LF, LF or CR.
  void SetSQLText(const std::string& text);
  void SQLChanged();

  TVASKORParams& Params() { return params_; }
  // Copies the values of the given parameters into the same-named ones.
  void SetParams(TVASKORParams& value) { params_.AssignValues(value); }
  TVASKORParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool value) { paramCheck_ = value; }

  TDataSource* DataSource() const { return masterLink_.DataSource(); }
  // "Circular data links are not allowed" for a source whose dataset follows this query.
  void SetDataSource(TDataSource* value);
  TDataSource* GetDataSource() const override { return DataSource(); }
  TVASKORQueryDataLink& MasterLink() { return masterLink_; }

  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool value) { requestLive_ = value; }
  int32_t MaxRowCount() const { return maxRowCount_; }
  // Reaches a prepared statement at once.
  void SetMaxRowCount(int32_t value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool GetCanModify() override { return TVASKORDBDataSet::GetCanModify() && !readOnly_; }
  bool WantPlan() const { return wantPlan_; }
  void SetWantPlan(bool value) { wantPlan_ = value; }

  // ---- Running
  bool Prepared() const { return prepared_; }
  // The dataset must be inactive. True prepares the current statement ("No SQL statement available"
  // when there is none); false frees the statement handle.
  void SetPrepared(bool value);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  // Reads the statement at the parse position; `create` rebuilds Params from its markers, keeping the
  // values of names that stay.
  void ParseStatement(bool create);
  // Runs every statement of the text; opens the dataset when the last one is a SELECT.
  void ExecuteSQL();
  // Runs the statements and answers the last one's result cursor (none without a result set).
  TDataCursor* RunStatements();
  // The statement as prepared: markers replaced by '?'.
  const std::string& StatementText() const { return statementText_; }
  // Rows affected and seconds, summed over the statements of the last run.
  int32_t AffectedRows() const { return affectedRows_; }
  double ExecutionSeconds() const { return executionSeconds_; }
  // The plan of the last statement run while WantPlan was set.
  const TStringList& PlanLines() const { return planLines_; }
  TQueryStatement* Statement() const { return statement_; }

  void CloseDataSet() override;
  bool UseDatabase(int purpose, bool on) override;

  // ---- Transfers of the open result
  void ImportTable(const std::string& fileName, char delimiter, bool header, const TStringList* fields,
                   const std::string& dateFormat, const std::string& timeFormat,
                   char decimalSeparator) override;
  void ExportTable(const std::string& fileName, char delimiter, bool header, const TStringList* fields,
                   const std::string& dateFormat, const std::string& timeFormat,
                   char decimalSeparator) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

  // The master's fields named like parameters, and this query's fields of those names.
  void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields);

  // ---- Provider support
  // The provider's copy of Params, filled anew.
  TVASKORParams& PSGetParams();
  // Takes the given parameters when there are any, then closes.
  void PSSetParams(TVASKORParams& value);
  // The order of the SQL text's ORDER BY as an index definition (fields, descending fields); none
  // without one.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() const;
  // The first table the SQL text reads or changes.
  std::string PSGetTableName() const;
  void PSExecute() { ExecuteSQL(); }
  void PSSetCommandText(const std::string& text) {
    if (!text.empty()) SetSQLText(text);
  }

  TAbortProgressEvent OnQueryProgress;
  // Kept for streamed forms; no operation raises it.
  TProgressEvent OnSaveProgress;
  TComponentNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TAbortErrorEvent OnQueryError;

 protected:
  TDataCursor* CreateCursor() override;
  // A result cursor belongs to its statement, which frees it.
  void DestroyCursor(TDataCursor* cursor) override;

 private:
  friend class TVASKORQueryDataLink;
  // Points the statement's callbacks at the events of its kind and fills Params from the master.
  void AttachCallbacks(TQueryStatement& statement, bool& transactionStarted);
  // Runs the prepared statement with the current parameter values.
  TDataCursor* ExecuteStatement(TQueryStatement& statement);
  void SetParamsFromMaster();
  // Prepares the current statement whatever the dataset's state (an open runs it while opening).
  void PrepareStatement();
  void ResetToFirstStatement();
  void FreeStatement();

  TQueryStatement* statement_ = nullptr;
  TStringList planLines_;
  TStringList sql_;
  // The lines joined as statements are read from them; kept with the list.
  std::string sqlText_;
  bool prepared_ = false;
  bool wantPlan_ = false;
  TVASKORParams params_;
  // The parameter record of the last run and its descriptor list, kept for the next run's storage.
  TProcedureResults paramRecord_;
  std::vector<const TFieldDescriptor*> paramDescriptors_;
  TVASKORParams providerParams_;
  std::string statementText_;
  TScriptPosition position_;
  TScriptPosition savedPosition_;
  TVASKORQueryDataLink masterLink_;
  bool requestLive_ = false;
  int32_t maxRowCount_ = -1;
  int32_t affectedRows_ = 0;
  double executionSeconds_ = 0;
  bool paramCheck_ = true;
  bool readOnly_ = false;
  bool executing_ = false;
  TDataCursor* resultCursor_ = nullptr;
};

}  // namespace vaskor
