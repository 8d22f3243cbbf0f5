// The fixture behind the transfer fuzzing: engine, database and tables made once per exercise
// object, each input run against a freshly emptied target table.
#include "tests/support/transfer_exercise.h"

#include <array>
#include <exception>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

// Values in the order of EveryTypeFields(true), with the divider, decimal sign and date format the
// constructor passes to its import. The first line fills all fourteen fields: 65535 is the largest
// 16-bit word, -9000000000 does not fit 32 bits, and the name has doubled quotes inside quotes.
// The other lines leave fields empty, Id among them.
const char kSeedText[] =
    "\"Ann \"\"A\"\"\";24.12.2001;x;True;-12;123456;1234,5;99,95;13:45:30;24.12.2001 13:45:30;65535;-9000000000;"
    "abcd;7\r\n"
    "'Bob';;;False;;;;;;;;;;\r\n"
    "Cy;01.01.1999;;;1;2;3;4;00:00:01;01.01.1999 00:00:00;5;6;ef;\r\n";

}  // namespace

std::vector<TFieldDescriptor> EveryTypeFields(bool autoIncrement) {
  std::vector<TFieldDescriptor> fields = {
      Field(1, "Name", fdString, 20),  Field(2, "Born", fdDate),      Field(3, "Notes", fdBlob, 0, fsMemo),
      Field(4, "Active", fdBoolean),   Field(5, "Small", fdSmallInt), Field(6, "Count", fdInteger),
      Field(7, "Ratio", fdFloat),      Field(8, "Price", fdBCD),      Field(9, "Start", fdTime),
      Field(10, "Stamp", fdTimeStamp), Field(11, "Code", fdWord),     Field(12, "Big", fdLargeInt),
      Field(13, "Raw", fdBytes, 4)};
  if (autoIncrement) fields.push_back(Field(14, "Id", fdInteger, 0, fsAutoInc));
  // Index 7 is field number 8, Price. Field worked out its size before the decimals were known, so
  // it is calculated again.
  fields[7].Decimals = 2;
  CalcPhysicalFieldSize(fields[7]);
  return fields;
}

// Members are destroyed in reverse order, so Dir comes first: the folder is removed only after the
// engine is gone. The cursors are plain pointers that the exercise's destructor has to free.
struct TTransferExercise::TState {
  TempDir Dir;
  TDataEngine Engine;
  TDataSession* Session = nullptr;
  std::unique_ptr<TDataDirectory> Database;
  TDataCursor* Source = nullptr;
  TDataCursor* Target = nullptr;

  // Source and Target both come from here with the same layout, so what is exported or saved from
  // one fits the other.
  TDataCursor* MakeTable(const std::string& name) {
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0] = DefaultPrimaryIndex();
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    std::vector<TFieldDescriptor> fields = EveryTypeFields(true);
    TDataCursor* cursor = TDataCursor::Create(*Database);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, true, fields, 0, indexes, true);
    return cursor;
  }
  std::vector<const TFieldDescriptor*> Fields(TDataCursor& cursor) {
    std::vector<const TFieldDescriptor*> fields;
    // Field numbers start at 1, hence the inclusive bound.
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) fields.push_back(cursor.GetFieldDef(n));
    return fields;
  }
};

TTransferExercise::TTransferExercise() : state_(std::make_unique<TState>()) {
  TState& s = *state_;
  s.Engine.SetEngineSignature("VASKOR_TEST");
  UseShortLockRetries(s.Engine);
  s.Engine.Start("vaskor.lck", TServerSettings{});
  s.Session = s.Engine.CreateSession();
  s.Database = std::make_unique<TDataDirectory>(*s.Session, "Shop", s.Dir.Path());
  s.Source = s.MakeTable("source");
  s.Target = s.MakeTable("target");
  WriteWholeFile(s.Dir / "seed.txt", kSeedText);
  // The seed has no names line, so the header flag is false and the fields are passed explicitly.
  s.Source->ImportTable(s.Dir / "seed.txt", ';', s.Fields(*s.Source), "dd.mm.yyyy", "hh:mm:ss", ',', false, false);
  // A BLOB value larger than the stream writer's buffer.
  std::vector<uint8_t> record(s.Source->RecordSize());
  s.Source->InitRecord(record.data());
  s.Source->PutField(1, record.data(), false, false, "Blob");
  const std::string big(70000, 'b');
  // The 70000 bytes go in as one piece at position 0 of the opened BLOB; the record is appended
  // last, once its buffer refers to them.
  s.Source->OpenBlob(3, record.data(), false, true, false, kBlobOpenReadWrite);
  s.Source->PutBlob(3, record.data(), false, static_cast<int32_t>(big.size()), big.data(), 0);
  s.Source->AppendRecord(record.data(), false, true);
}

// Takes things down from the inside out: cursors, the directory they were made on, then the
// engine. Without the explicit reset the directory would outlive Stop.
TTransferExercise::~TTransferExercise() {
  TState& s = *state_;
  s.Source->FreeCursor();
  s.Target->FreeCursor();
  s.Database.reset();
  s.Engine.Stop();
}

namespace {

// Runs the step; empty when it passed or raised a coded engine error.
template <typename F>
std::string Finding(const char* what, F&& step) {
  // A coded error gives the same empty result as success, so callers go on to the import or load
  // even when emptying the table was refused that way. The coded type is caught first so that no
  // broader handler can claim it.
  try {
    step();
  } catch (const EVASKOREngineError&) {
  } catch (const std::exception& error) {
    return std::string(what) + ": " + error.what();
  } catch (...) {
    return std::string(what) + ": unknown exception";
  }
  return {};
}

}  // namespace

std::string TTransferExercise::ImportText(std::string_view text) {
  TState& s = *state_;
  WriteWholeFile(s.Dir / "input.txt", std::string(text));
  for (const bool header : {false, true}) {
    std::string broken = Finding("empty", [&] { s.Target->EmptyTable(); });
    if (broken.empty()) {
      broken = Finding("import", [&] {
        // With a names line the field list is empty; without one the target's own fields are
        // passed in table order.
        s.Target->ImportTable(s.Dir / "input.txt", ';', header ? std::vector<const TFieldDescriptor*>{} : s.Fields(*s.Target),
                              "dd.mm.yyyy", "hh:mm:ss", ',', header, false);
      });
    }
    if (!broken.empty()) return broken;
  }
  return {};
}

std::string TTransferExercise::LoadStream(std::string_view stream) {
  TState& s = *state_;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  // The target is emptied before each mode, so no mode meets records of the one before. The first
  // finding ends the run.
  for (const uint8_t mode : {0, 1, 2}) {
    std::string broken = Finding("empty", [&] { s.Target->EmptyTable(); });
    if (broken.empty()) {
      broken = Finding("load", [&] { s.Target->LoadFromStream(bytes, mode, false, false); });
    }
    if (!broken.empty()) return broken;
    // Checked after a refused load as well as a successful one: a coded error must not leave open
    // BLOBs or the id-keeping mark behind.
    if (s.Target->OpenBlobCount() != 0) return "load left open BLOBs";
    if (s.Target->KeepRecordIDs()) return "load left the id-keeping mark";
  }
  return {};
}

std::string TTransferExercise::ExportedText() {
  TState& s = *state_;
  // Uses the same divider and formats as ImportText, so mutations start from text that import can
  // read. Nothing is caught here; an error reaches the caller.
  s.Source->ExportTable(s.Dir / "export.txt", ';', s.Fields(*s.Source), "dd.mm.yyyy", "hh:mm:ss", ',', true, false);
  return ReadWholeFile(s.Dir / "export.txt");
}

std::vector<std::string> TTransferExercise::SavedStreams() {
  std::vector<std::string> streams;
  // Saving knows two modes here, while LoadStream tries each result in three.
  for (const uint8_t mode : {0, 1}) {
    const std::vector<uint8_t> block = state_->Source->SaveToStream(mode, false);
    streams.emplace_back(block.begin(), block.end());
  }
  return streams;
}

}  // namespace vaskor::test
