// The conversion run (see dataconverter.h).
// Invariant: the run's engine tables are used only on the thread that runs it and are closed on every
// exit of a table's copy.
#include "apps/datadir-converter/dataconverter.h"

#include <algorithm>
#include <exception>

#include "engine/components/blobstream.h"
#include "engine/components/vaskortable.h"
#include "platform/locale/locale.h"
#include "platform/os/os.h"
#include "platform/rtl/strutils.h"

namespace vaskor::datadirconvert {

namespace {

constexpr char kUsersBanner[] = "======== Starting Users Directory ========";
constexpr char kDataBanner[] = "======== Starting Data Directory ========";
constexpr uint16_t kAnsiCodePage = 1252;

std::string Join(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// "1 record", "2 records".
std::string Counted(int64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// NEXTNO keeps a number only from 1 up; empty values and anything below count as 0.
bool AtLeastOne(const TVariant& value) {
  // Null and blank text are turned away before AsFloat is asked for a number. A value of 0.5 fails
  // the test and 1 passes it.
  if (value.IsNull()) return false;
  if (const std::string* text = value.StringPtr(); text != nullptr && Trim(*text).empty()) return false;
  return value.AsFloat() >= 1;
}

}  // namespace

std::vector<std::string> ListTemplateTables(const std::string& folder) {
  if (!DirectoryExists(folder)) throw Exception("The template folder '" + folder + "' does not exist");
  std::vector<std::string> names;
  ListFiles(names, folder + "/*.dat", true);
  // Cuts the four characters of ".dat", so "ORDERS.dat" goes from 10 to 6. The size test keeps the
  // unsigned subtraction from wrapping on a shorter name.
  for (std::string& name : names) name.resize(name.size() >= 4 ? name.size() - 4 : 0);
  return names;
}

void AssignFieldValue(TField& field, const TVariant& value) {
  // An ordinary field takes the variant as it is. Only BLOB fields need the stream below.
  if (!IsBlobType(field.DataType())) {
    field.SetValue(value);
    return;
  }
  if (value.IsNull()) {
    field.Clear();
    return;
  }
  std::string converted;
  // A string value is written from its own storage, without a copy. Other types are turned into
  // text held in converted, which must stay alive until the write is done.
  const std::string* bytes = value.StringPtr();
  if (bytes == nullptr) {
    converted = value.AsString();
    bytes = &converted;
  }
  TVASKORBlobStream stream(field, bmWrite);
  // Pointer and length are passed together, so zero bytes within the value do not end it early.
  stream.Write(bytes->data(), static_cast<int32_t>(bytes->size()));
}

// source and report are kept as references and must outlive the converter. The two engine tables
// are its own and are reused for every table of a run.
TDataConverter::TDataConverter(TConvertPaths paths, TSourceTable& source, TConvertReport& report)
    : paths_(std::move(paths)),
      SrcTbl(source),
      report_(report),
      DestTbl(std::make_unique<TVASKORTable>(nullptr)),
      TmpSrcTbl(std::make_unique<TVASKORTable>(nullptr)) {}

// Defined here because the header only declares TVASKORTable, and unique_ptr needs the complete
// type to delete it.
TDataConverter::~TDataConverter() = default;

void TDataConverter::DataConvertThreadExecute() {
  try {
    Execute();
  } catch (const std::exception& error) {
    // Receives what the table copies do not handle themselves, such as a missing template folder
    // or a destination that cannot be created.
    report_.ShowError(error.what());
  }
  // The tables keep no file open once the run is over, whatever ended it.
  try {
    DestTbl->Close();
    TmpSrcTbl->Close();
  } catch (const std::exception&) {
  }
}

void TDataConverter::Execute() {
  // Cleared for each run, so an answer for all tables given in an earlier run does not carry over.
  YesToAll = false;
  NoToAll = false;
  if (!report_.Terminating()) report_.ClearLog();
  LogUnlessTerminating(kUsersBanner);
  LogUnlessTerminating("");
  // Both passwords up front, so neither pass depends on which tables the other one converted.
  SrcTbl.AddPassword("7kelt");
  SrcTbl.AddPassword("8kelt");
  // The result is not needed: RunPass returns false only in the Data pass. When terminating, the
  // Users pass still walks its list, but DecideReplace turns each table down.
  RunPass(TPass::Users);
  LogUnlessTerminating(kDataBanner);
  LogUnlessTerminating("");
  if (!RunPass(TPass::Data)) return;

  report_.Log("Renaming Folders");
  report_.Log("");
  // The last point at which a run can stop without touching the live folders. Once SwapFolders
  // starts, it does not look at the terminating flag.
  if (report_.Terminating()) return;
  std::string failure;
  if (!SwapFolders(paths_, failure)) {
    report_.Log(failure);
    report_.ShowError(failure);
    return;
  }
  LogUnlessTerminating("======== Complete ========");
  if (!report_.Terminating()) report_.ShowInformation("Convert completed !");
}

bool TDataConverter::RunPass(TPass pass) {
  const std::vector<std::string> tables = ListTemplateTables(TemplateFolder(pass));
  for (const std::string& table : tables) {
    if (pass == TPass::Data && report_.Terminating()) return false;
    LogUnlessTerminating(table + "  Started...");
    if (DecideReplace(pass, table)) {
      // Only the NEXTNO of the Data pass is turned from columns into rows. A table of that name in
      // the Users pass is copied like the others.
      if (pass == TPass::Data && SameText(table, "NEXTNO"))
        TransposeNextNo(pass, table);
      else
        CopyTable(pass, table);
    } else {
      LogUnlessTerminating(table + "  Exist and were not replaced !");
    }
    LogUnlessTerminating("");
  }
  return true;
}

// The later tests override the earlier ones, so their order decides the result. With NoToAll set
// and the file present, convert goes true, then false. With the file absent, it ends true again,
// because there is nothing to replace. Termination comes last and beats them all.
bool TDataConverter::DecideReplace(TPass pass, const std::string& table) {
  const std::string& folder = DestinationFolder(pass);
  const std::string file = Join(folder, table + ".dat");
  bool convert = false;
  // Once either flag is set the question is not asked again, so the two flags can never both be
  // set in one run.
  if (!DiskFileExists(file) || YesToAll || NoToAll) {
    convert = true;
  } else if (!report_.Terminating()) {
    const std::string prefix = pass == TPass::Users ? "Users DataSet = " : "Data DataSet = ";
    switch (report_.AskReplace(prefix + table + " - Table alredy exists, Replace ?")) {
      case TReplaceAnswer::Yes:
        convert = true;
        DeleteDestination(folder, table);
        break;
      case TReplaceAnswer::NoToAll:
        NoToAll = true;
        break;
      case TReplaceAnswer::YesToAll:
        // Only the flag is set here. The block after the switch deletes this table, just as it
        // does the later ones.
        YesToAll = true;
        break;
      case TReplaceAnswer::No:
      case TReplaceAnswer::Closed:
        break;
    }
  }
  // A terminating run deletes nothing: the table would be gone without its copy.
  if (YesToAll && !report_.Terminating()) {
    convert = true;
    if (DiskFileExists(file)) DeleteDestination(folder, table);
  }
  // Takes back the true that the first test gave because of this same flag.
  if (NoToAll) convert = false;
  if (!DiskFileExists(file)) convert = true;
  if (report_.Terminating()) convert = false;
  return convert;
}

void TDataConverter::DeleteDestination(const std::string& folder, const std::string& table) {
  // Borrows the template table object and leaves it pointing at the destination.
  // CreateFromTemplate sets folder and name afresh before it reads a template.
  TmpSrcTbl->SetDatabaseName(folder);
  TmpSrcTbl->SetTableName(table);
  TmpSrcTbl->DeleteTable();
}

bool TDataConverter::CreateFromTemplate(TPass pass, const std::string& table) {
  TVASKORTable& model = *TmpSrcTbl;
  model.SetDatabaseName(TemplateFolder(pass));
  model.SetTableName(table);
  // Loads the field and index definitions of the template, which are handed to the destination
  // below.
  model.FieldDefs().Update();
  model.IndexDefs().Update();

  // DestTbl still carries the previous table, so it is closed before it gets a new folder and
  // name.
  DestTbl->Close();
  DestTbl->SetDatabaseName(DestinationFolder(pass));
  DestTbl->SetTableName(model.TableName());
  DestTbl->SetFieldDefs(model.FieldDefs());
  DestTbl->SetIndexDefs(model.IndexDefs());
  DestTbl->CreateTable(model.GetLocaleID(), model.GetUserMajorVersion(), model.GetUserMinorVersion(),
                       model.GetEncrypted(), model.GetPassword(), model.GetDescription(),
                       model.GetIndexPageSize(), model.GetBlobBlockSize(), model.GetLastAutoIncValue(), "",
                       nullptr, "", "");

  // Tested only after the destination exists, so a table without a Paradox source still ends up in
  // the new set with the structure of its template and no rows.
  if (!DiskFileExists(Join(SourceFolder(pass), table + ".db"))) {
    LogUnlessTerminating(table + "  Did Not Exist ! Template Used");
    return false;
  }
  SrcTbl.SetDatabaseName(SourceFolder(pass));
  SrcTbl.SetTableName(table + ".db");
  return true;
}

void TDataConverter::OpenBoth() {
  // Reset before anything can fail. CloseBoth also reports after a failed open and would otherwise
  // repeat the losses of the table before.
  BeyondEnd = 0;
  Replaced = 0;
  Unread = 0;
  FirstUnread.clear();
  DestTbl->Open();
  // The destination keeps its text in the code page of its locale; locale 0 is the ANSI code page.
  const TLocaleInfo* locale = FindLocaleInfo(static_cast<uint32_t>(DestTbl->GetLocaleID()));
  // Set before the source is opened and its first row is read, so all text of the table is
  // converted to the same code page.
  SrcTbl.SetTextCodePage(locale != nullptr ? locale->CodePage : kAnsiCodePage);
  SrcTbl.Open();
  BeyondEnd = SrcTbl.RecordsBeyondEnd();
  SrcTbl.First();
}

void TDataConverter::LogLosses(TPass pass, const std::string& table) {
  if (BeyondEnd > 0) {
    LogFailure(pass, table + "  " + Counted(BeyondEnd, "record") +
                         " beyond the end of the file could not be read !");
  }
  if (Unread > 0) {
    LogFailure(pass,
               table + "  " + Counted(Unread, "value") + " could not be read ! First error = " + FirstUnread);
  }
  // One character gives "1 character ... was replaced", three give "3 characters ... were
  // replaced".
  if (Replaced > 0) {
    LogFailure(pass, table + "  " + Counted(Replaced, "character") +
                         " not in the code page of the new table " + (Replaced == 1 ? "was" : "were") +
                         " replaced by ? !");
  }
}

void TDataConverter::CancelRow() {
  // The engine's dataset keeps a record whose post failed; left pending, the next Append would post it
  // again and fail every following row.
  try {
    DestTbl->Cancel();
  } catch (const Exception&) {
  }
}

void TDataConverter::CloseBoth(TPass pass, const std::string& table) {
  try {
    // Read while the source is still open, and before LogLosses, which reports the count.
    Replaced = SrcTbl.ReplacedCharacters();
  } catch (const Exception&) {  // the source did not open
  }
  SrcTbl.Close();
  LogLosses(pass, table);
  DestTbl->Close();
  LogUnlessTerminating("Completed " + table);
}

void TDataConverter::CopyTable(TPass pass, const std::string& table) {
  // Stands outside the try, so a destination that cannot be created ends the whole run, whereas a
  // failed copy only costs this table a log line.
  if (!CreateFromTemplate(pass, table)) return;
  TVASKORTable& dest = *DestTbl;
  try {
    OpenBoth();
    report_.ProgressStart();
    // Rows per step of the bar: 1000 records give 10. Below 100 records the division gives 0 and
    // every row makes a step.
    int32_t chunk = SrcTbl.RecordCount() / 100;
    int32_t counter = 0;
    // A source field without a destination field is a field that cannot be set: it is left out.
    const int32_t fields = std::min(SrcTbl.FieldCount(), dest.FieldCount());
    while (!SrcTbl.Eof()) {
      try {
        dest.Append();
        for (int32_t i = 0; i < fields; ++i) {
          // A value that cannot be read, or set, leaves its field empty; the unread ones are counted.
          TVariant value;
          try {
            value = SrcTbl.FieldValue(i);
          } catch (const Exception& error) {
            // Only the first error text is kept. Later failures just raise the count, so a damaged
            // memo file gives one line and not one per value.
            if (Unread++ == 0) FirstUnread = error.what();
            continue;
          }
          try {
            AssignFieldValue(dest.Fields(i), value);
          } catch (const Exception&) {
          }
        }
        dest.Post();
      } catch (const Exception& error) {
        // Comes before the log line and the next Append, so the failed record is gone when the
        // following row starts.
        CancelRow();
        LogFailure(pass, "ERROR " + table + " Message = " + error.what());
      }
      ++counter;
      const int32_t remaining = SrcTbl.RecordCount() - SrcTbl.RecNo();
      // Near the end the chunk shrinks with the rows that are left, so the last steps come sooner
      // than the earlier ones.
      if (remaining < chunk) chunk = remaining;
      if (counter >= chunk) {
        report_.ProgressStep();
        counter = 0;
      }
      // Outside the row's try, so the source moves on after a failed row too. Inside it, a row
      // that cannot be posted would be read again without end.
      SrcTbl.Next();
    }
    report_.ProgressClear();
  } catch (const Exception& error) {
    // Reached when opening fails or the source cannot be read on. Rows posted before that stay in
    // the destination.
    LogFailure(pass, table + " Failed with error = " + error.what());
  }
  CloseBoth(pass, table);
}

void TDataConverter::TransposeNextNo(TPass pass, const std::string& table) {
  if (!CreateFromTemplate(pass, table)) return;
  TVASKORTable& dest = *DestTbl;
  try {
    OpenBoth();
    // Looked up once after the open and used for all rows. If either field is absent, the error
    // goes to the outer handler and no row is copied.
    TField& name = dest.FieldByName("FieldName");
    TField& number = dest.FieldByName("NumValue");
    // One destination row per field of each source row.
    while (!SrcTbl.Eof()) {
      try {
        // A source row with OrderNo 120 and an empty InvoiceNo becomes two rows: "OrderNo" with
        // 120 and "InvoiceNo" with 0.
        for (int32_t i = 0; i < SrcTbl.FieldCount(); ++i) {
          dest.Append();
          name.SetAsString(SrcTbl.FieldName(i));
          // Unlike in CopyTable, a value that cannot be read is not counted as unread. It goes to
          // the handler below, which cancels the started row and moves on to the next source row.
          const TVariant value = SrcTbl.FieldValue(i);
          number.SetValue(AtLeastOne(value) ? value : TVariant(0));
          dest.Post();
        }
      } catch (const Exception& error) {
        CancelRow();
        LogFailure(pass, "ERROR " + table + " Message = " + error.what());
      }
      SrcTbl.Next();
    }
  } catch (const Exception& error) {
    LogFailure(pass, table + " Failed with error = " + error.what());
  }
  CloseBoth(pass, table);
}

void TDataConverter::LogUnlessTerminating(const std::string& line) {
  if (!report_.Terminating()) report_.Log(line);
}

void TDataConverter::LogFailure(TPass pass, const std::string& line) {
  // In the Users pass the line is written even while terminating.
  if (pass == TPass::Users || !report_.Terminating()) report_.Log(line);
}

std::string TDataConverter::TemplateFolder(TPass pass) const {
  // Built anew on each call and so returned by value, while the two folder methods below return
  // references into paths_, valid as long as the converter.
  return paths_.NewSamplesDir + (pass == TPass::Users ? "/Users" : "/Data");
}

const std::string& TDataConverter::DestinationFolder(TPass pass) const {
  return pass == TPass::Users ? paths_.NewUsersDir : paths_.NewUsersDataDir;
}

const std::string& TDataConverter::SourceFolder(TPass pass) const {
  return pass == TPass::Users ? paths_.UsersDir : paths_.UsersDataDir;
}

}  // namespace vaskor::datadirconvert
