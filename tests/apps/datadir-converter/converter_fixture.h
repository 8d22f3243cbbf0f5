// Fixtures of the converter's tests: a data directory in a temporary folder with engine template tables,
// an in-memory Paradox side, and a report that records what a run shows and answers its questions
// from a script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/datadir-converter/convertpaths.h"
#include "apps/datadir-converter/convertreport.h"
#include "apps/datadir-converter/sourcetable.h"
#include "engine/components/blobstream.h"
#include "engine/components/vaskortable.h"
#include "platform/os/os.h"
#include "tests/engine/components/component_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {

using datadirconvert::TReplaceAnswer;

// Records everything a run reports; answers the replace dialog from `Answers` (Closed when empty).
class TRecordingReport : public datadirconvert::TConvertReport {
 public:
  void ClearLog() override { Lines.clear(); }
  void Log(const std::string& line) override {
    Lines.push_back(line);
    if (OnLog) OnLog(line);
  }
  void ProgressStart() override { Progress += "S"; }
  void ProgressStep() override { Progress += "+"; }
  void ProgressClear() override { Progress += "0"; }
  TReplaceAnswer AskReplace(const std::string& text) override {
    Questions.push_back(text);
    if (Answers.empty()) return TReplaceAnswer::Closed;
    const TReplaceAnswer answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  void ShowInformation(const std::string& text) override { Information.push_back(text); }
  void ShowError(const std::string& text) override { Errors.push_back(text); }
  bool Terminating() override { return Stop; }

  void Reset() {
    Lines.clear();
    Progress.clear();
    Questions.clear();
    Answers.clear();
    Information.clear();
    Errors.clear();
    Stop = false;
    OnLog = nullptr;
  }

  std::vector<std::string> Lines;
  std::string Progress;  // "S" start, "+" step, "0" back to 0
  std::vector<std::string> Questions;
  std::deque<TReplaceAnswer> Answers;
  std::vector<std::string> Information;
  std::vector<std::string> Errors;
  std::atomic<bool> Stop{false};
  std::function<void(const std::string&)> OnLog;
};

// The engine template tables of a data directory, made by the components.
class TemplateMaker {
 public:
  struct TField {
    std::string Name;
    TFieldType Type;
    int32_t Size = 0;
  };

  // A table of the fields with a primary key on the first one and, unless `indexed` is empty, a
  // case-insensitive index ByName on that field.
  static void Create(const std::string& folder, const std::string& table, const std::vector<TField>& fields,
                     const std::string& indexed, const std::string& description = "",
                     uint16_t minorVersion = 0) {
    TVASKORTable model(nullptr);
    model.SetDatabaseName(folder);
    model.SetTableName(table);
    for (const TField& field : fields)
      model.FieldDefs().Add(field.Name, field.Type, field.Size, field.Name == "ID");
    model.IndexDefs().Add("", fields.front().Name, ixPrimary | ixUnique);
    if (!indexed.empty()) model.IndexDefs().Add("ByName", indexed, ixCaseInsensitive);
    model.CreateTable(0, 1, minorVersion, false, "", description, 4096, 512, 0, "", nullptr, "", "");
  }
  // ID (integer), Name (string of 20), Notes (memo) and Amount (float), indexed on Name.
  static void Create(const std::string& folder, const std::string& table) {
    Create(folder, table, {{"ID", ftInteger}, {"Name", ftString, 20}, {"Notes", ftMemo}, {"Amount", ftFloat}},
           "Name", "template " + table, 2);
  }
  // The NEXTNO destination: FieldName (string of 30) and NumValue (integer), in the order rows arrive.
  static void CreateNextNo(const std::string& folder, const std::string& table) {
    TVASKORTable model(nullptr);
    model.SetDatabaseName(folder);
    model.SetTableName(table);
    model.FieldDefs().Add("FieldName", ftString, 30);
    model.FieldDefs().Add("NumValue", ftInteger);
    model.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  }
};

inline std::string BlobText(TField& field) {
  TVASKORBlobStream stream(field, bmRead);
  std::string text(static_cast<size_t>(stream.Size()), '\0');
  if (!text.empty()) stream.Read(text.data(), static_cast<int32_t>(text.size()));
  return text;
}

// The rows of a table as texts, one line per row with the fields joined by "|", in the table's primary order.
inline std::vector<std::string> RowsOf(const std::string& folder, const std::string& table) {
  TVASKORTable data(nullptr);
  data.SetDatabaseName(folder);
  data.SetTableName(table);
  data.Open();
  std::vector<std::string> rows;
  for (data.First(); !data.Eof(); data.Next()) {
    std::string row;
    for (int i = 0; i < data.FieldCount(); ++i) {
      if (i > 0) row += "|";
      const TField& field = data.Fields(i);
      row += IsBlobType(field.DataType()) ? BlobText(data.Fields(i)) : field.AsString();
    }
    rows.push_back(row);
  }
  data.Close();
  return rows;
}

// A Paradox table in memory.
struct TFakeParadoxTable {
  std::vector<std::string> Names;
  std::vector<std::vector<TVariant>> Rows;
  // Moving past this row (1-based) raises; 0 for never.
  int32_t FailNextAt = 0;
  // Rows of a file cut short that could not be read.
  int32_t BeyondEnd = 0;
  // Characters of its text that the text code page lacks, as counted once the table is read.
  int64_t Replaced = 0;
};

// The Paradox side in memory, keyed by folder and file name ignoring case; a table also needs its
// (empty) .db file on disk, which AddTable writes, since the run looks for the file.
class TFakeParadox : public datadirconvert::TSourceTable {
 public:
  void AddTable(const std::string& folder, const std::string& name, TFakeParadoxTable table) {
    CreateDirectoryPath(folder);
    WriteWholeFile(folder + "/" + name + ".db", "");
    tables_[Key(folder, name + ".db")] = std::move(table);
  }

  void AddPassword(const std::string& password) override { Passwords.push_back(password); }
  void SetDatabaseName(const std::string& folder) override { folder_ = folder; }
  void SetTableName(const std::string& name) override { name_ = name; }
  void Open() override {
    auto found = tables_.find(Key(folder_, name_));
    if (found == tables_.end()) throw Exception("Table does not exist: " + name_);
    open_ = &found->second;
    recNo_ = 1;
  }
  void Close() override { open_ = nullptr; }
  void First() override { recNo_ = 1; }
  void Next() override {
    if (open_->FailNextAt == recNo_) throw Exception("read failure at row " + std::to_string(recNo_));
    ++recNo_;
  }
  bool Eof() override { return recNo_ > RecordCount(); }
  int32_t RecordCount() override { return static_cast<int32_t>(Table().Rows.size()); }
  int32_t RecordsBeyondEnd() override { return Table().BeyondEnd; }
  int32_t RecNo() override { return Eof() ? 0 : recNo_; }
  int32_t FieldCount() override { return static_cast<int32_t>(Table().Names.size()); }
  std::string FieldName(int32_t index) override { return Table().Names.at(static_cast<size_t>(index)); }
  void SetTextCodePage(uint16_t codePage) override { TextCodePage = codePage; }
  int64_t ReplacedCharacters() override { return Table().Replaced; }
  TVariant FieldValue(int32_t index) override {
    return Table().Rows.at(static_cast<size_t>(recNo_ - 1)).at(static_cast<size_t>(index));
  }

  std::vector<std::string> Passwords;
  uint16_t TextCodePage = 0;

 private:
  static std::string Key(const std::string& folder, const std::string& name) {
    std::string key = folder + "/" + name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }
  const TFakeParadoxTable& Table() const {
    if (open_ == nullptr) throw Exception("Table is not open");
    return *open_;
  }

  std::map<std::string, TFakeParadoxTable> tables_;
  std::string folder_;
  std::string name_;
  const TFakeParadoxTable* open_ = nullptr;
  int32_t recNo_ = 0;
};

}  // namespace vaskor::test
