// The three tables of a Bin directory and their copy from Paradox into the engine.
// Invariant: every table object made for one table is freed when that table is done, also on failure,
// so no engine or Paradox file stays open between tables.
#include "apps/bin-converter/binconvert.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "engine/components/vaskortable.h"
#include "engine/runtime/paths.h"
#include "platform/dataset/fields.h"
#include "platform/os/os.h"
#include "platform/paradox/paradoxreader.h"

namespace vaskor::binconvert {
namespace {

struct TBinField {
  const char* Name;
  TFieldType DataType;
  int32_t Size;  // strings only; 0 for every other type
};

struct TBinTable {
  const char* EngineName;
  const char* EngineFile;   // what marks the table as converted already
  const char* ParadoxFile;  // what must exist for the table to be converted
  const char* ParadoxName;
  std::span<const TBinField> Fields;
};

constexpr TBinField kVorla2[] = {
    {"BinDir", ftString, 60},
    {"PrivDir", ftString, 60},
    {"UserDir", ftString, 90},
    {"SampleDir", ftString, 90},
};

constexpr TBinField kNetVorlaW[] = {
    {"UnitType", ftString, 10},    {"UnitName", ftString, 20},    {"Version", ftString, 5},
    {"SoundClicks", ftInteger, 0}, {"InstDat", ftDateTime, 0},    {"WideScr", ftBoolean, 0},
    {"AgeColour", ftBoolean, 0},   {"MultiColour", ftBoolean, 0}, {"Tracking", ftBoolean, 0},
    {"TrackingInt", ftString, 3},  {"HighPower", ftBoolean, 0},
};

constexpr TBinField kControlr[] = {
    {"ControllerNr", ftInteger, 0}, {"ContrId", ftString, 12},    {"Prefix", ftString, 1},
    {"AddPrefix", ftBoolean, 0},    {"Partition", ftBoolean, 0},  {"ContrType", ftString, 8},
    {"CommPort", ftString, 9},      {"BaudRate", ftInteger, 0},   {"DataBits", ftSmallint, 0},
    {"StopBits", ftSmallint, 0},    {"Parity", ftSmallint, 0},    {"FlowControl", ftSmallint, 0},
    {"STxChar", ftSmallint, 0},     {"ETxChar", ftSmallint, 0},   {"TxLength", ftSmallint, 0},
    {"AckChar", ftString, 11},      {"CycleTime", ftSmallint, 0}, {"DataStructure", ftString, 20},
    {"EventListNr", ftString, 9},   {"Connected", ftBoolean, 0},  {"ReqStart", ftBoolean, 0},
    {"StartString", ftString, 30},  {"AutoIns", ftBoolean, 0},    {"MsgSender", ftBoolean, 0},
    {"SiteEvents", ftBoolean, 0},   {"ModifUserId", ftString, 8}, {"ModifStamp", ftDateTime, 0},
};

constexpr std::array<TBinTable, 3> kBinTables = {{
    {"vorla2", "Vorla2.Dat", "Vorla2.db", "Vorla2.Db", kVorla2},
    {"NetVorlaW", "NetVorlaW.Dat", "NetVorlaW.db", "NetVorlaW.Db", kNetVorlaW},
    {"controlr", "controlr.Dat", "controlr.db", "controlr.Db", kControlr},
}};

// The code page of the text of locale 0, the locale the tables are made with.
constexpr uint16_t kAnsiCodePage = 1252;

void CreateBinTable(TVASKORTable& table, const TBinTable& binTable) {
  table.FieldDefs().Clear();
  for (const TBinField& field : binTable.Fields) table.FieldDefs().Add(field.Name, field.DataType, field.Size);
  table.IndexDefs().Clear();
  table.IndexDefs().Add("", "RecordID", ixPrimary | ixUnique);
  table.CreateTable(0, 0, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
}

// "1 record", "2 records".
std::string Counted(int64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Field i of each Paradox row goes to engine field i; a field that cannot take its value (or has no
// source field) stays empty and the row is posted all the same. What could not be read of the
// source is shown once the rows are in.
void CopyRows(const std::string& folder, const TBinTable& binTable, TVASKORTable& target,
              TBinConvertMessages& messages) {
  target.Open();
  TParadoxSession& session = DefaultParadoxSession();
  auto source = std::make_unique<TParadoxTable>(session);
  source->SetDatabaseName(folder);
  source->SetTableName(binTable.ParadoxName);
  source->SetTextCodePage(kAnsiCodePage);
  source->Close();
  session.AddPassword("8kelt");
  session.AddPassword("7kelt");
  source->Open();
  const int beyondEnd = source->RecordsBeyondEnd();
  source->First();
  int64_t unread = 0;
  std::string firstUnread;
  while (!source->Eof()) {
    target.Append();
    for (int i = 0; i < target.FieldCount(); ++i) {
      // A source field that is there but cannot be read is counted; one that is missing is not.
      if (i >= source->FieldCount()) continue;
      TVariant value;
      try {
        value = source->FieldValue(i);
      } catch (const std::exception& error) {
        if (unread++ == 0) firstUnread = error.what();
        continue;
      }
      try {
        target.Fields(i).SetValue(value);
      } catch (const std::exception&) {
      }
    }
    target.Post();
    source->Next();
  }
  const int64_t replaced = source->ReplacedCharacters();
  source->Close();
  target.Close();
  if (beyondEnd > 0) {
    messages.ShowMessage(std::string(binTable.ParadoxName) + "  " + Counted(beyondEnd, "record") +
                         " beyond the end of the file could not be read !");
  }
  if (unread > 0) {
    messages.ShowMessage(std::string(binTable.ParadoxName) + "  " + Counted(unread, "value") +
                         " could not be read ! First error = " + firstUnread);
  }
  if (replaced > 0) {
    messages.ShowMessage(std::string(binTable.ParadoxName) + "  " + Counted(replaced, "character") +
                         " not in the code page of the new table " + (replaced == 1 ? "was" : "were") +
                         " replaced by ? !");
  }
}

void ConvertTable(const std::string& folder, const TBinTable& binTable, TBinConvertMessages& messages) {
  // The names are looked up without regard to case: the engine writes "vorla2.dat" where
  // "Vorla2.Dat" is asked for.
  if (DiskFileExists(folder + binTable.EngineFile) || !DiskFileExists(folder + binTable.ParadoxFile)) return;
  auto target = std::make_unique<TVASKORTable>(nullptr);
  target->SetDatabaseName(folder);
  target->SetTableName(binTable.EngineName);
  target->SetExclusive(true);
  if (!target->Exists()) CreateBinTable(*target, binTable);
  try {
    CopyRows(folder, binTable, *target, messages);
  } catch (const std::exception& error) {
    messages.ShowMessage(error.what());
  }
}

// The folder text with "\" read as "/"; a text without its trailing separator names the folder
// itself, not a prefix of names beside it.
std::string BinFolder(const std::string& text) {
  std::string folder = NormalizePathSeparators(text);
  if (!folder.empty() && !IsPathSeparator(folder.back())) folder += kPathSeparator;
  return folder;
}

}  // namespace

void ConvertBinDir(const std::string& folderText, TBinConvertMessages& messages) {
  const std::string folder = BinFolder(folderText);
  for (const TBinTable& binTable : kBinTables) ConvertTable(folder, binTable, messages);
  messages.ShowMessage("Convert Done.");
}

}  // namespace vaskor::binconvert
