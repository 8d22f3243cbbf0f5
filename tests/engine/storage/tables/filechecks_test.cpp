// Tests of the header checks and repairs of the data, index and BLOB files: for each kind of damage the
// code Validate raises, the exact lines of a verify-only run (which changes nothing), the same lines with
// their repairing endings, and a repaired file that validates after it is closed and opened again. The
// files are made by the engine in a temporary folder and damaged on disk or in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/engineerror.h"
#include "platform/rtl/bytes.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/engine.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/filechecks.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using TLines = std::vector<std::string>;

using test::RaisedCode;

// The lines of one repair run and its result.
struct TRun {
  // Repair's return value: true when the run found nothing. Damage that was found and mended still
  // gives false, so the damage tests expect false from the repairing run as well.
  bool Clean = false;
  TLines Lines;
};

// Works for the data, index and BLOB file alike, since all three offer Repair(log, verifyOnly).
// The log passed in collects the lines in the order Repair reports them, and the tests compare
// that order too.
template <typename TFile>
TRun RunRepair(TFile& file, bool verifyOnly) {
  TRun run;
  run.Clean = file.Repair([&](const std::string& line) { run.Lines.push_back(line); }, verifyOnly);
  return run;
}

// The verify-only lines with the endings of a repairing run: `endings[i]` follows line i.
TLines WithEndings(const TLines& lines, const std::vector<std::string_view>& endings) {
  // The tests rely on a repairing run reporting the same lines in the same order as the
  // verify-only run before it, so that the two differ only in what is appended here.
  TLines result;
  // at() throws when there are fewer endings than lines, so a case whose list is too short fails
  // instead of comparing a shortened result. Surplus endings would go unnoticed.
  for (size_t i = 0; i < lines.size(); ++i) result.push_back(lines[i] + std::string(endings.at(i)));
  return result;
}

// The endings for a run that mends everything; the case tables leave their list of endings empty
// to ask for this.
std::vector<std::string_view> AllFixed(size_t count) {
  return std::vector<std::string_view>(count, kFixedEnding);
}

// Rewrites the whole file around a change made to its bytes. The callers do this while no file
// object has it open: an open object works on its own header and descriptors in memory and would
// not see the change.
void PatchFile(const std::string& path, const std::function<void(uint8_t*, size_t)>& patch) {
  std::string image = test::ReadWholeFile(path);
  // A failed ASSERT leaves only this function, not the test that called it, so the test goes on
  // with the file as it was and shows further failures.
  ASSERT_FALSE(image.empty());
  patch(reinterpret_cast<uint8_t*>(image.data()), image.size());
  ASSERT_TRUE(test::WriteWholeFile(path, image));
}

// Writes a text as the files store it: one length byte, then the characters, without a terminator.
// "Pk" becomes 2, 'P', 'k'. Bytes of a longer old text stay behind it, and the length must fit one
// byte and the field it goes into.
void PutShort(uint8_t* at, const std::string& text) {
  at[0] = static_cast<uint8_t>(text.size());
  std::memcpy(at + 1, text.data(), text.size());
}

// Common ground of the three groups: a started engine with a session and a table object for the
// file classes to refer to. Each group then makes, damages and opens its own file directly,
// without going through the table.
class FileChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetEngineSignature("VASKOR_TEST");
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    // The table object is neither created on disk nor opened here; it is only what the
    // constructors of the file objects ask for.
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
  }
  void TearDown() override {
    // The file objects were built on *table_ and the table on *session_, so they go in the reverse
    // order, and the engine stops only when none of them is left.
    data_.reset();
    index_.reset();
    blob_.reset();
    table_.reset();
    engine_.Stop();
  }

  // Declared first and so destroyed last: the folder outlives the engine and the file objects that
  // work in it.
  test::TempDir dir_;
  TDataEngine engine_;
  // Comes from the engine and is not deleted here, so it must not be used after Stop.
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::unique_ptr<TBlobFile> blob_;
};

// ================================================================ Data file

// Descriptor fields (offsets within one 768-byte descriptor) and data header fields.
constexpr size_t kDescNumber = 0;
// A text field: the length byte is at this offset and the first character at the next one. Writing
// 0 here blanks the name, while writing at kDescName + 1 changes its first letter.
constexpr size_t kDescName = 2;
constexpr size_t kDescType = 164;
constexpr size_t kDescSubType = 165;
constexpr size_t kDescSize = 166;
constexpr size_t kDescDecimals = 168;
constexpr size_t kDescOffset = 172;
// Minimum, maximum and default lie 101 bytes apart (176, 277, 378), which leaves room for a length
// byte and 100 characters each.
constexpr size_t kDescMin = 176;
constexpr size_t kDescMax = 277;
constexpr size_t kDescDefault = 378;
// Head of the chain of free records, 0 when there is none. With three records the valid values are
// 0 to 3; the cases below use 4 and -1 as the nearest wrong ones.
constexpr size_t kHeadFirstFree = 25;
// The number the next appended record gets, one more than the records counted: 4 for three
// records. Validate refuses a value that promises more records than the file holds, but passes one
// that counts too few; the repair reports both.
constexpr size_t kHeadNextRecord = 29;
// Stored next to the descriptors that also determine it, so the two can disagree. The length of
// the file then decides between them.
constexpr size_t kHeadRecordSize = 45;
constexpr size_t kHeadBlobCount = 49;
constexpr size_t kHeadLocale = 189;

// Position in the file of a descriptor's byte. Fields count from 1 and follow the 512-byte header:
// Desc(2, kDescSize) is 512 + 768 + 166 = 1446.
size_t Desc(int field, size_t at) {
  return 512 + static_cast<size_t>(field - 1) * 768 + at;
}

// Builds a descriptor as a new table would have it, except for the record offset, which depends on
// the fields before it and is filled in by Placed.
TFieldDescriptor FieldDesc(uint16_t number, const std::string& name, TFieldDataType type, uint16_t size = 0,
                           TFieldSubType subType = fsNone, uint8_t decimals = 0) {
  TFieldDescriptor d;
  d.FieldNumber = number;
  d.Name = name;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  d.Decimals = decimals;
  // Both calls read the type and size set above, so they come last. Placed needs the physical
  // size, and a descriptor without it would get wrong offsets behind it.
  CalcPhysicalFieldSize(d);
  SetPhysicalDecimals(d);
  return d;
}

// Lays the fields out one after another, in the order given, behind the record header. This is the
// layout Validate and the repair expect, so any other offset counts as damage.
std::vector<TFieldDescriptor> Placed(std::vector<TFieldDescriptor> fields) {
  uint16_t offset = kRecordHeaderSize;
  for (TFieldDescriptor& d : fields) {
    d.RecordOffset = offset;
    // Each field takes one byte more than its physical size. Name of 20 characters has 21 bytes,
    // so it runs from 25 to 46 and Amount starts at 25 + 21 + 1 = 47.
    offset = static_cast<uint16_t>(offset + d.PhysicalSize + 1);
  }
  return fields;
}

// Name string(20) at 25, Amount integer at 47, Notes memo at 52, Price BCD(2) at 61: record size 96.
std::vector<TFieldDescriptor> OrderFields() {
  // The four types serve different cases: a string with a size limit, an integer that may have
  // neither size nor decimals, a memo that makes the BLOB field count 1, and a BCD that does have
  // decimals.
  return Placed({FieldDesc(1, "Name", fdString, 20), FieldDesc(2, "Amount", fdInteger),
                 FieldDesc(3, "Notes", fdBlob, 0, fsMemo), FieldDesc(4, "Price", fdBCD, 0, fsNone, 2)});
}

// Makes and opens the data file without a table around it. A repair changes the header and
// descriptors in memory only, so a test must call Commit and then Reopen to see what really
// reached the disk.
class DataFileChecks : public FileChecks {
 protected:
  std::string Path() const { return dir_ / "orders.dat"; }
  std::unique_ptr<TDataFile> NewFile() {
    auto file = std::make_unique<TDataFile>(*table_);
    file->SetFileName(Path());
    return file;
  }
  // Table creation's steps, then `records` records appended and the changes written.
  void Create(const std::vector<TFieldDescriptor>& fields, int records) {
    data_ = NewFile();
    data_->CreateFile();
    data_->SetHeaderProperties(0, 1, 0, 512, 4096, "Orders", {}, false, 0);
    data_->SetFieldDescriptors(fields);
    data_->WriteHeader(true);
    data_->WriteFieldDescriptors();
    data_->ResetCache();
    for (int i = 0; i < records; ++i) {
      TBuffer* buffer = nullptr;
      // Asking for the next record number, one past the last record, is what makes this an append.
      // An ASSERT that fails here leaves Create with the file still open.
      ASSERT_TRUE(data_->Fetch(nullptr, 0, data_->GetNextRecordNumber(), false, kDirectionNone, buffer));
      auto* record = static_cast<TRecord*>(buffer);
      record->SetStatus(0);
      record->SetRecordID(data_->NextRecordID());
      // Name begins at offset 25 with its extra byte, and its text follows from 26: the records
      // hold "a", "b", "c" and so on, and no two are alike.
      record->Data()[25] = 1;
      record->Data()[26] = static_cast<uint8_t>('a' + i);
      // Every fetched buffer is handed back before the next is asked for, and before Commit
      // flushes them.
      data_->Release(record);
      data_->IncRecordCount();
    }
    // The header written above knew of no records; without this second write the file would hold
    // records that its header does not count.
    Commit();
    data_->Close();
  }
  void Commit() {
    // Records go out before the header that counts them. Interrupted in between, the file has
    // records beyond the count, which Validate accepts; the other order could leave a count
    // without its records, which it refuses.
    data_->FlushAll();
    data_->WriteHeader(false);
    data_->WriteFieldDescriptors();
  }
  void Open() {
    // A new object each time, so that nothing the previous one kept in memory can hide what is
    // missing on disk.
    data_ = NewFile();
    data_->Open();
  }
  void Reopen() {
    data_->Close();
    Open();
  }
};

// The reference for all damage tests: a file as the engine makes it gives no code and no line. It
// also pins down what a repairing run changes even when it finds nothing.
TEST_F(DataFileChecks, SoundFileFindsNothing) {
  Create(OrderFields(), 3);
  Open();
  EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), 0);
  const std::string before = test::ReadWholeFile(Path());
  const TRun verify = RunRepair(*data_, true);
  EXPECT_TRUE(verify.Clean);
  EXPECT_TRUE(verify.Lines.empty());
  // The modified flags matter because they decide what the table would write later: verifying must
  // leave no pending change behind.
  EXPECT_FALSE(data_->HeaderModified());
  EXPECT_FALSE(data_->DescriptorsModified());

  // A repairing run of a sound file still sets the version and clears the free chain for the rebuild.
  data_->SetFreeRecord(2);
  // Record 2 of 3 is a valid head of the free chain, so the run reports nothing about it and still
  // resets it to 0.
  const TRun repair = RunRepair(*data_, false);
  EXPECT_TRUE(repair.Clean);
  EXPECT_TRUE(repair.Lines.empty());
  EXPECT_TRUE(data_->HeaderModified());
  EXPECT_TRUE(data_->DescriptorsModified());
  EXPECT_EQ(GetInt32LE(data_->HeaderImage().data() + kHeadFirstFree), 0);
  EXPECT_EQ(data_->HeaderImage()[8], kTableVersion);
  EXPECT_EQ(test::ReadWholeFile(Path()), before) << "nothing reaches the disk before the table writes";
  EXPECT_TRUE(RunRepair(*data_, true).Clean);
}

// The log may be empty: Repair must not call it then, and the result alone has to tell that
// something was found. A size on an integer field is damage enough, so no record is needed.
TEST_F(DataFileChecks, RepairWithoutLogSinkStillReports) {
  Create(OrderFields(), 0);
  PatchFile(Path(), [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(2, kDescSize), 7); });
  Open();
  EXPECT_FALSE(data_->Repair(TRepairLog{}, true));
}

// The unknown locale does not stop Open, which runs here outside RaisedCode; the code comes from
// Validate, and it differs from the one for a corrupt header.
TEST_F(DataFileChecks, LocaleThatIsNotInstalled) {
  Create(OrderFields(), 1);
  PatchFile(Path(), [](uint8_t* b, size_t) { PutUInt32LE(b + kHeadLocale, 0x7FFF1234); });
  Open();
  EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), VASKOR_CANNOTLOADLDDRV);
}

// One kind of damage: what Validate raises and the lines of a verify-only run, with the ending of each
// line in a repairing run; `Repaired` is what Validate raises once the repair was written.
struct TDataCase {
  // Shown by SCOPED_TRACE with every failure, since all cases share the same lines of test code.
  const char* What;
  int Records;
  std::function<void(uint8_t* bytes, size_t size)> Damage;
  // 0 for damage that Validate lets pass and only the repair reports, such as a wrong BLOB field
  // count.
  uint16_t Code;
  TLines Lines;
  std::vector<std::string_view> Endings;  // empty: every line ", error fixed"
  // Stays 0 unless the repair has to leave something unmended that Validate refuses, as with an
  // unknown data type.
  uint16_t Repaired = 0;
  std::function<void(TDataFile&)> Check;  // on the reopened file
};

// Takes each case through the full course: damage on disk, Validate, a verify-only run that must
// leave memory and file alone, a repairing run, then the written file opened by a new object.
TEST_F(DataFileChecks, EachDamageIsFoundReportedAndMended) {
  const std::vector<TDataCase> cases = {
      {"blank name",
       2,
       [](uint8_t* b, size_t) { b[Desc(2, kDescName)] = 0; },
       VASKOR_HEADERCORRUPT,
       {"Invalid field name (blank) for field # 2 in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetFieldDef(2)->Name, "Repaired_Fld2"); }},
      {"first character",
       2,
       [](uint8_t* b, size_t) { b[Desc(1, kDescName) + 1] = '9'; },
       VASKOR_HEADERCORRUPT,
       {"Invalid field name (first character) for field 9ame in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetFieldDef(1)->Name, "_9ame"); }},
      {"names that differ in case",
       2,
       [](uint8_t* b, size_t) { PutShort(b + Desc(2, kDescName), "NAME"); },
       VASKOR_HEADERCORRUPT,
       {"Invalid field name (duplicate) for field Name in table header"},
       {},
       0,
       [](TDataFile& f) {
         // The first is renamed; the second then keeps its name.
         EXPECT_EQ(f.GetFieldDef(1)->Name, "_1Name");
         // The duplicate is looked for without regard to case, yet the repair keeps the spelling
         // it found and does not turn it back into "Amount".
         EXPECT_EQ(f.GetFieldDef(2)->Name, "NAME");
       }},
      {"unknown data type",
       2,
       [](uint8_t* b, size_t) { b[Desc(2, kDescType)] = 0; },
       VASKOR_HEADERCORRUPT,
       // The unknown type takes no bytes: the offsets follow, and the record size stays 96.
       {"Invalid field data type (Unknown) for field Amount in table header",
        "Invalid field offset for field Notes in table header",
        "Invalid field offset for field Price in table header"},
       {kNotFixedEnding, kFixedEnding, kFixedEnding},
       VASKOR_HEADERCORRUPT,
       nullptr},
      {"string longer than 512, no records",
       0,
       [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(1, kDescSize), 600); },
       VASKOR_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (600)",
        "Invalid field offset for field Amount in table header",
        "Invalid field offset for field Notes in table header",
        "Invalid field offset for field Price in table header",
        "Invalid physical record length in table header"},
       {},
       0,
       [](TDataFile& f) {
         // 600 is cut to the limit of 512. That is possible here because the file has no records
         // whose layout the new size would contradict.
         EXPECT_EQ(f.GetFieldDef(1)->Size, 512);
         // A string of 512 takes 513 bytes plus the one extra byte, 514 in all, so Amount moves
         // from 47 to 539 and the fields behind it follow.
         EXPECT_EQ(f.GetFieldDef(2)->RecordOffset, 25 + 514);
         // From 539 on come Amount with 5 bytes, Notes with 9 and Price with 35, which makes 588;
         // rounded up to a multiple of 8 the record takes 592.
         EXPECT_EQ(f.GetRecordSize(), 592);
       }},
      {"wide string longer than 256, no records",
       0,
       [](uint8_t* b, size_t) {
         // The sub type halves the limit: 300 would be fine for a plain string but is above the
         // 256 of a wide one, so both bytes must change to hit this rule.
         b[Desc(1, kDescSubType)] = fsWideChar;
         PutUInt16LE(b + Desc(1, kDescSize), 300);
       },
       VASKOR_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (300)",
        "Invalid field offset for field Amount in table header",
        "Invalid field offset for field Notes in table header",
        "Invalid field offset for field Price in table header",
        "Invalid physical record length in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetFieldDef(1)->Size, 256); }},
      {"string of size 0, no records",
       0,
       [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(1, kDescSize), 0); },
       VASKOR_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (0)",
        "Invalid field offset for field Amount in table header",
        "Invalid field offset for field Notes in table header",
        "Invalid field offset for field Price in table header",
        "Invalid physical record length in table header"},
       // A size of 0 is refused by the repair only; Validate lets it pass.
       {kNotFixedEnding, kFixedEnding, kFixedEnding, kFixedEnding, kFixedEnding},
       0,
       nullptr},
      {"size on an integer",
       2,
       [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(2, kDescSize), 7); },
       VASKOR_HEADERCORRUPT,
       {"Invalid field length for field Amount in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetFieldDef(2)->Size, 0); }},
      {"value texts",
       2,
       [](uint8_t* b, size_t) {
         // None of the three texts is an integer. "1x" shows that a number at the start is not
         // enough; the whole text must be one.
         PutShort(b + Desc(2, kDescDefault), "abc");
         PutShort(b + Desc(2, kDescMin), "1x");
         PutShort(b + Desc(2, kDescMax), "y");
       },
       VASKOR_HEADERCORRUPT,
       {"Invalid default value for field Amount in table header",
        "Invalid minimum value for field Amount in table header",
        "Invalid maximum value for field Amount in table header"},
       {},
       0,
       [](TDataFile& f) {
         // A text that cannot be read is emptied, not replaced by some number, so the field ends
         // up without a default and without limits.
         EXPECT_EQ(f.GetFieldDef(2)->DefaultValue, "");
         EXPECT_EQ(f.GetFieldDef(2)->MinValue, "");
         EXPECT_EQ(f.GetFieldDef(2)->MaxValue, "");
       }},
      {"decimals on an integer",
       2,
       [](uint8_t* b, size_t) { b[Desc(2, kDescDecimals)] = 3; },
       VASKOR_HEADERCORRUPT,
       {"Invalid field decimals for field Amount in table header"},
       {},
       0,
       nullptr},
      {"record offset",
       2,
       [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(3, kDescOffset), 99); },
       VASKOR_HEADERCORRUPT,
       {"Invalid field offset for field Notes in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetFieldDef(3)->RecordOffset, 52); }},
      {"field number taken twice",
       2,
       [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(3, kDescNumber), 2); },
       VASKOR_HEADERCORRUPT,
       {"Invalid field number for field Notes in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetFieldDef(3)->FieldNumber, 3); }},
      {"stored record size the file does not confirm",
       3,
       [](uint8_t* b, size_t) { PutUInt16LE(b + kHeadRecordSize, 104); },
       VASKOR_HEADERCORRUPT,
       {"Invalid physical record length in table header"},
       {},
       0,
       [](TDataFile& f) {
         // The three records take 288 bytes. The stored 104 leaves 80 of them over, while the 96
         // that the fields give divides them exactly, so the fields win.
         EXPECT_EQ(f.GetRecordSize(), 96);
         // Counted again with the corrected size: 288 / 96 = 3 records, so the next one is 4.
         EXPECT_EQ(f.GetNextRecordNumber(), 4);
       }},
      {"record count",
       3,
       [](uint8_t* b, size_t) { PutInt32LE(b + kHeadNextRecord, 9); },
       VASKOR_HEADERCORRUPT,
       {"Physical record count not correct"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetNextRecordNumber(), 4); }},
      // An append that died before its header write: open accepts the record beyond the count, the
      // repair takes it in.
      {"records beyond the header's count",
       3,
       [](uint8_t* b, size_t) { PutInt32LE(b + kHeadNextRecord, 2); },
       0,
       {"Physical record count not correct"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetNextRecordNumber(), 4); }},
      {"free record beyond the records",
       3,
       [](uint8_t* b, size_t) { PutInt32LE(b + kHeadFirstFree, 4); },
       VASKOR_HEADERCORRUPT,
       {"Invalid next free record pointer"},
       {},
       0,
       nullptr},
      {"negative free record",
       3,
       [](uint8_t* b, size_t) { PutInt32LE(b + kHeadFirstFree, -1); },
       VASKOR_HEADERCORRUPT,
       {"Invalid next free record pointer"},
       {},
       0,
       nullptr},
      {"BLOB field count",
       3,
       [](uint8_t* b, size_t) { PutUInt16LE(b + kHeadBlobCount, 2); },
       0,
       {"Invalid BLOB field count in table header"},
       {},
       0,
       [](TDataFile& f) { EXPECT_EQ(f.GetBlobFieldCount(), 1); }},
  };
  // Each case makes its own file, so no damage or repair of an earlier one is carried over. The
  // cases can be reordered or run singly.
  for (const TDataCase& c : cases) {
    SCOPED_TRACE(c.What);
    Create(OrderFields(), c.Records);
    PatchFile(Path(), c.Damage);
    // Read after the damage, as the verify-only run must leave even the broken bytes in place.
    const std::string damaged = test::ReadWholeFile(Path());
    Open();
    EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), c.Code);

    const auto headerBefore = data_->HeaderImage();
    std::vector<TFieldDescriptor> fieldsBefore;
    // Copies of the descriptors, not the pointers, so that a change made in place would show.
    // Field numbers start at 1, hence the i - 1 in the comparison.
    for (int32_t i = 1; i <= data_->GetFieldCount(); ++i) fieldsBefore.push_back(*data_->GetFieldDef(i));
    const TRun verify = RunRepair(*data_, true);
    EXPECT_FALSE(verify.Clean);
    EXPECT_EQ(verify.Lines, c.Lines);
    EXPECT_EQ(data_->HeaderImage(), headerBefore) << "a verify-only run changes nothing";
    for (int32_t i = 1; i <= data_->GetFieldCount(); ++i)
      EXPECT_EQ(*data_->GetFieldDef(i), fieldsBefore[i - 1]);
    // Checked before the repairing run, which sets this flag whether or not there is damage.
    EXPECT_FALSE(data_->DescriptorsModified());
    EXPECT_EQ(test::ReadWholeFile(Path()), damaged);

    // Runs on the same object as the verify-only run, so the equal lines also confirm that
    // verifying left every damage to be found again.
    const TRun repair = RunRepair(*data_, false);
    EXPECT_FALSE(repair.Clean);
    EXPECT_EQ(repair.Lines, WithEndings(c.Lines, c.Endings.empty() ? AllFixed(c.Lines.size()) : c.Endings));
    // Until here the mended header and descriptors exist in memory only. Without the write, Reopen
    // would read the damaged file again.
    Commit();
    Reopen();
    // Asked of the reopened file: a correction made in memory but never written would bring the
    // first code back here.
    EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), c.Repaired);
    if (c.Check) c.Check(*data_);
    data_->Close();
  }
}

// Record size 32 with 100 bytes of records: three whole records and 4 bytes that belong to none.
TEST_F(DataFileChecks, MisalignedTailIsCutToWholeRecords) {
  // One string of 1 character gives 25 + 2 + 1 = 28 bytes, rounded up to 32. With a single
  // descriptor the records start at 512 + 768 = 1280.
  Create(Placed({FieldDesc(1, "Code", fdString, 1)}), 0);
  // The 100 bytes are added while the header still says there are no records, so the repair has to
  // find both the odd tail and the three records it did not know of.
  std::string image = test::ReadWholeFile(Path());
  image.append(100, '\0');
  ASSERT_TRUE(test::WriteWholeFile(Path(), image));
  Open();
  // Bytes beyond the header's count are what an append that died leaves: no data, and no reason to
  // refuse the table.
  EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), 0);
  const TLines lines = {"Physical records not aligned on even record size boundaries",
                        "Physical record count not correct"};
  const TRun verify = RunRepair(*data_, true);
  EXPECT_EQ(verify.Lines, lines);
  EXPECT_EQ(test::ReadWholeFile(Path()).size(), 512u + 768 + 100) << "verifying cuts nothing";

  const TRun repair = RunRepair(*data_, false);
  EXPECT_EQ(repair.Lines, WithEndings(lines, AllFixed(2)));
  // The file is shortened by Repair itself, unlike the changes to header and descriptors, which
  // wait for Commit. This line must therefore stay before Commit.
  EXPECT_EQ(test::ReadWholeFile(Path()).size(), 512u + 768 + 96) << "cut at once by the 4 bytes over";
  EXPECT_EQ(data_->GetNextRecordNumber(), 4);
  Commit();
  Reopen();
  EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), 0);
  TBuffer* buffer = nullptr;
  // Record 3 is the last whole one, at 1280 + 64 up to 1280 + 96, where the file now ends: being
  // able to fetch it shows that the cut took no record.
  ASSERT_TRUE(data_->Fetch(nullptr, 0, 3, false, kDirectionNone, buffer));
  data_->Release(buffer);
}

// The file size decides which record size the repair may use, and it never cuts on one that only the
// fields give.
TEST_F(DataFileChecks, StoredLayoutConfirmedByTheFileIsKept) {
  // Here the stored record size and the fields disagree and the file sides with the stored one,
  // the reverse of the case with 104 above.
  Create(OrderFields(), 3);
  // Name's declared size 20 -> 40: the fields now give 120 bytes a record, the file holds 3 x 96.
  PatchFile(Path(), [](uint8_t* b, size_t) { PutUInt16LE(b + Desc(1, kDescSize), 40); });
  const size_t size = test::ReadWholeFile(Path()).size();
  Open();
  EXPECT_EQ(RaisedCode([&] { data_->Validate(); }), VASKOR_HEADERCORRUPT);
  // The larger Name would push Amount from 47 to 67 and make 116 bytes, rounded up to 120. Hence
  // the three offset lines and the one for the record length, though only one value was damaged.
  const TLines lines = {"Invalid field offset for field Amount in table header",
                        "Invalid field offset for field Notes in table header",
                        "Invalid field offset for field Price in table header",
                        "Invalid physical record length in table header"};
  EXPECT_EQ(RunRepair(*data_, true).Lines, lines);
  // 288 bytes are exactly 3 x 96, but 120 leaves 48 over. Moving the offsets would make every
  // record be read in the wrong places, so all four lines are reported and nothing is changed.
  EXPECT_EQ(RunRepair(*data_, false).Lines,
            WithEndings(lines, std::vector<std::string_view>(4, kNotFixedEnding)));
  EXPECT_EQ(data_->GetRecordSize(), 96);
  EXPECT_EQ(data_->GetFieldDef(2)->RecordOffset, 47);
  EXPECT_EQ(data_->GetNextRecordNumber(), 4);
  // Written on purpose although nothing was mended: the check after it covers the write too, not
  // only the repair.
  Commit();
  EXPECT_EQ(test::ReadWholeFile(Path()).size(), size) << "no record was cut";
}

// The third outcome beside the two above: neither size fits the file, so there is no basis for any
// correction and the repair only reports.
TEST_F(DataFileChecks, NoRecordSizeAgreesWithTheFile) {
  Create(OrderFields(), 3);
  // Stored 104 and the fields' 120 both leave a remainder of the 288 bytes of records.
  PatchFile(Path(), [](uint8_t* b, size_t) {
    // 288 leaves 80 over for 104 and 48 over for 120. Both values have to be damaged, or the file
    // would confirm the other one.
    PutUInt16LE(b + kHeadRecordSize, 104);
    PutUInt16LE(b + Desc(1, kDescSize), 40);
  });
  const size_t size = test::ReadWholeFile(Path()).size();
  Open();
  // The alignment and count lines join the four of the previous test because now no size is known
  // by which the records could be counted.
  const TLines lines = {"Invalid field offset for field Amount in table header",
                        "Invalid field offset for field Notes in table header",
                        "Invalid field offset for field Price in table header",
                        "Invalid physical record length in table header",
                        "Physical records not aligned on even record size boundaries",
                        "Physical record count not correct"};
  EXPECT_EQ(RunRepair(*data_, true).Lines, lines);
  EXPECT_EQ(RunRepair(*data_, false).Lines,
            WithEndings(lines, std::vector<std::string_view>(6, kNotFixedEnding)));
  // The stored values stay as they are, wrong as 104 is. Cutting the file to a multiple of it
  // would take 80 bytes out of the last record.
  EXPECT_EQ(data_->GetRecordSize(), 104);
  EXPECT_EQ(data_->GetNextRecordNumber(), 4);
  Commit();
  EXPECT_EQ(test::ReadWholeFile(Path()).size(), size) << "nothing is cut";
}

// ================================================================ Index file

// Slot and header fields of the index file.
constexpr size_t kSlotName = 0;
// Must equal what the key fields add up to. An ordinary Open already compares them, so a case that
// changes the fields on disk has to write the matching size here as well.
constexpr size_t kSlotKeySize = 61;
constexpr size_t kSlotUnique = 128;
constexpr size_t kSlotCompression = 129;
constexpr size_t kSlotFieldCount = 130;
// Two bytes for each key field, 128 of them: 259 + 256 = 515, where the next field starts.
constexpr size_t kSlotNumbers = 259;
constexpr size_t kSlotNoKeyStatistics = 515;
constexpr size_t kIndexFirstFree = 25;
// One 4-byte root page number for each of the 32 slots, so slot n is at 34 + 4 * n and the table
// ends at 162, where the parameter pages begin in the same way.
constexpr size_t kIndexRoots = 34;
constexpr size_t kIndexParams = 162;

// Position in the file of a slot's byte. Unlike fields, slots count from 0, which is the primary
// index; slot 31, the text index, starts at 512 + 31 * 768 = 24320.
size_t Slot(int n, size_t at) {
  return 512 + static_cast<size_t>(n) * 768 + at;
}

// Describes an index without its key size, which needs the field types. Sized adds it, or a test
// sets it by hand when a wrong or oversized key is wanted.
TIndexDescriptor SecondaryIndex(const std::string& name, std::vector<uint16_t> fields, bool unique = true) {
  TIndexDescriptor d;
  d.Name = name;
  d.Unique = unique ? 1 : 0;
  d.Compression = icFull;
  d.FieldCount = static_cast<uint8_t>(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) d.FieldNumbers[i] = fields[i];
  return d;
}

// Makes the index file without a data file: the field descriptors it would get from there come
// from the map below through the lookup. Slot 0 holds the primary index, slots 1 and up the
// secondary ones and slot 31 the text index.
class IndexFileChecks : public FileChecks {
 protected:
  void SetUp() override {
    FileChecks::SetUp();
    fields_[1] = FieldDesc(1, "Name", fdString, 20);  // key 21 + 1
    fields_[2] = FieldDesc(2, "Amount", fdInteger);   // key 4 + 1
    // The two BLOB fields differ in what they allow: neither may be a key field of an ordinary
    // index, but a memo can be in the text index and a graphic cannot.
    fields_[3] = FieldDesc(3, "Notes", fdBlob, 0, fsMemo);
    fields_[4] = FieldDesc(4, "Photo", fdBlob, 0, fsGraphic);
    fields_[5] = FieldDesc(5, "Title", fdString, 512);  // key 513 + 1
  }
  std::string Path() const { return dir_ / "orders.idx"; }
  // The result refers to this fixture and hands out pointers into its map. They stay good because
  // the map is not changed after SetUp, and TearDown destroys the index file before the map goes.
  TKeyFieldLookup Lookup() {
    return [this](uint16_t number) -> const TFieldDescriptor* {
      auto at = fields_.find(number);
      // Null says that there is no such field. The cases with field number 9 depend on this.
      return at == fields_.end() ? nullptr : &at->second;
    };
  }
  TIndexDescriptor Sized(TIndexDescriptor d) {
    // The sum of the key fields, plus 4 bytes when the index is not unique. ByName has 22;
    // ByAmount over Amount and Name has 5 + 22 + 4 = 31.
    d.KeySize = static_cast<uint16_t>(ComputeKeySize(d, Lookup()).value());
    return d;
  }
  std::unique_ptr<TIndexFile> NewFile() {
    auto file = std::make_unique<TIndexFile>(*table_);
    // Set before the file is created or opened, and the same value for both, since the limit on
    // the key size follows from it.
    file->SetPageSize(pageSize_);
    file->SetFileName(Path());
    file->SetFieldLookup(Lookup());
    return file;
  }
  // The default primary index, ByName (unique) and ByAmount (not unique) and a full-text index over
  // Name and Notes, as a table's create writes them.
  void Create(std::vector<TIndexDescriptor> secondaries = {}, bool textIndex = true) {
    // An empty list means the usual two, so a test cannot ask this way for a file without
    // secondary indexes.
    if (secondaries.empty())
      secondaries = {SecondaryIndex("ByName", {1}), SecondaryIndex("ByAmount", {2, 1}, false)};
    index_ = NewFile();
    index_->CreateFile();
    index_->SetPrimaryIndexDef(DefaultPrimaryIndex());
    // Added in the order given, from slot 1 on: the cases below count on ByName in slot 1 and
    // ByAmount in slot 2.
    for (const TIndexDescriptor& d : secondaries) index_->AddIndexDef(Sized(d));
    if (textIndex) {
      TIndexDescriptor text = TextIndexDescriptor();
      text.FieldCount = 2;
      text.FieldNumbers[0] = 1;
      text.FieldNumbers[1] = 3;
      index_->SetIndexDef(kTextIndexSlot, text);
    }
    index_->WriteHeader(true);
    index_->WriteDescriptors(true);
    index_->Close();
  }
  void Open() {
    // Opens with the descriptor checks on, as is the default, so it raises for damage in the key
    // definitions. A test that wants past them makes its own object and turns them off.
    index_ = NewFile();
    index_->Open();
  }
  // The reopening uses the normal checks even if the object before had them off. It therefore also
  // shows that the repaired file is again good for an ordinary open.
  void CommitAndReopen() {
    index_->WriteHeader(false);
    index_->WriteDescriptors(false);
    index_->Close();
    Open();
  }

  int32_t pageSize_ = 4096;
  std::map<uint16_t, TFieldDescriptor> fields_;
};

TEST_F(IndexFileChecks, SoundFileFindsNothing) {
  Create();
  Open();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0);
  EXPECT_TRUE(RunRepair(*index_, true).Clean);
  EXPECT_FALSE(index_->HeaderModified());
  const TRun repair = RunRepair(*index_, false);
  EXPECT_TRUE(repair.Clean);
  EXPECT_TRUE(repair.Lines.empty());
  EXPECT_TRUE(index_->HeaderModified());
  EXPECT_TRUE(index_->DescriptorsModified());
  // Counts the secondary indexes only: neither the primary index in slot 0 nor the text index in
  // slot 31 is in the 2.
  EXPECT_EQ(index_->GetIndexCount(), 2);
}

TEST_F(IndexFileChecks, TextIndexSlotNeverDefinedOpensAndValidates) {
  Create({}, false);
  const std::string image = test::ReadWholeFile(Path());
  // Makes sure the premise holds: the whole 768-byte slot is zero on disk. Were it not, the rest
  // of the test would check a defined index instead.
  ASSERT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(Slot(31, 0)),
                          image.begin() + static_cast<std::ptrdiff_t>(Slot(32, 0)),
                          [](char c) { return c == 0; }));
  Open();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0);
  const TRun verify = RunRepair(*index_, true);
  EXPECT_TRUE(verify.Clean);
  EXPECT_TRUE(verify.Lines.empty());
  EXPECT_TRUE(RunRepair(*index_, false).Clean);
  CommitAndReopen();
  EXPECT_EQ(index_->GetIndexDef(kTextIndexSlot), TIndexDescriptor{}) << "the repair defines nothing";

  // A slot 31 that was written at all follows every rule: a name alone is a definition.
  index_->Close();
  // Only the name is set. The flags and the field count stay 0, which would be right for an unused
  // slot and is wrong for the text index.
  PatchFile(Path(), [](uint8_t* b, size_t) { PutShort(b + Slot(31, kSlotName), "Sys Text"); });
  Open();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), VASKOR_HEADERCORRUPT);
  EXPECT_EQ(RunRepair(*index_, true).Lines, TLines{"Invalid index definition for index Sys Text"});
}

// Damage of the file on disk, or of the definitions in memory (what Open already refuses on disk: a key
// size other than its fields give).
struct TIndexCase {
  const char* What;
  std::function<void(uint8_t* bytes, size_t size)> Damage;  // on disk, may be null
  std::function<void(TIndexFile& file)> DamageInMemory;     // after opening, may be null
  uint16_t Code;
  TLines Lines;
  std::vector<std::string_view> Endings;   // empty: every line ", error fixed"
  std::function<void(TIndexFile&)> Check;  // on the reopened file
};

// The same course as for the data file, with two ways to do damage. There is no code for a file
// that stays damaged, as each of these must validate after the repair.
TEST_F(IndexFileChecks, EachDamageIsFoundReportedAndMended) {
  const std::vector<TIndexCase> cases = {
      {"free page beyond the file",
       [](uint8_t* b, size_t) { PutInt32LE(b + kIndexFirstFree, 5); },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid free index page pointer"},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.CommonHeader().FirstFreeUnit, 0); }},
      {"name starts with a digit",
       [](uint8_t* b, size_t) { b[Slot(1, kSlotName) + 1] = '1'; },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid index name for index 1yName"},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(1).Name, "_1yName"); }},
      {"blank name",
       [](uint8_t* b, size_t) { b[Slot(1, kSlotName)] = 0; },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid index name for index "},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(1).Name, "_"); }},
      {"names that differ in case",
       [](uint8_t* b, size_t) { PutShort(b + Slot(2, kSlotName), "byname  "); },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Duplicate index name for index ByName"},
       {},
       [](TIndexFile& f) {
         // Names are compared without regard to case or trailing blanks, so "byname  " clashes
         // with "ByName". The one in the lower slot is renamed and the other stays as found,
         // blanks included.
         EXPECT_EQ(f.GetIndexDef(1).Name, "_ByName");
         EXPECT_EQ(f.GetIndexDef(2).Name, "byname  ");
       }},
      {"named primary index",
       [](uint8_t* b, size_t) { PutShort(b + Slot(0, kSlotName), "Pk"); },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid primary index definition"},
       {},
       [](TIndexFile& f) { EXPECT_TRUE(f.GetIndexDef(0).Name.empty()); }},
      {"primary index not unique",
       [](uint8_t* b, size_t) {
         // The key size is changed along with the flag; otherwise Open would refuse the file
         // before Validate and the repair could see it. Making the index unique again leaves the 9
         // wrong by 4, hence the second line.
         b[Slot(0, kSlotUnique)] = 0;
         PutUInt16LE(b + Slot(0, kSlotKeySize), 9);  // as its fields give for an index that is not unique
       },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid primary index definition", "Invalid key size of 9 for index "},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(0), DefaultPrimaryIndex()); }},
      {"no key field count",
       [](uint8_t* b, size_t) { b[Slot(1, kSlotFieldCount)] = 0; },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid key field count of 0 for index ByName"},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(1).FieldCount, 1); }},
      {"root page beyond the file",
       [](uint8_t* b, size_t) { PutInt32LE(b + kIndexRoots + 4 * 1, 7); },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid root page pointer for index ByName"},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexRoot(1), 0); }},
      {"parameter page beyond the file",
       [](uint8_t* b, size_t) { PutInt32LE(b + kIndexParams + 4 * 2, 7); },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid data root page pointer for index ByAmount"},
       {},
       nullptr},
      {"text index renamed",
       [](uint8_t* b, size_t) { b[Slot(31, kSlotName) + 8] = 'x'; },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid index definition for index Sys Texx"},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(31).Name, "Sys Text"); }},
      {"text index flags",
       [](uint8_t* b, size_t) {
         // Two flags are wrong but only one line comes: the definition of the text index is judged
         // as a whole and both are put right together.
         b[Slot(31, kSlotCompression)] = icNone;
         b[Slot(31, kSlotNoKeyStatistics)] = 0;
       },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid index definition for index Sys Text"},
       {},
       [](TIndexFile& f) {
         EXPECT_EQ(f.GetIndexDef(31).Compression, icFull);
         EXPECT_EQ(f.GetIndexDef(31).NoKeyStatistics, 1);
       }},
      {"text index field of no field",
       [](uint8_t* b, size_t) { PutUInt16LE(b + Slot(31, kSlotNumbers), 9); },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid field number 9 in index Sys Text", "Invalid key field count of 2 for index Sys Text"},
       {kFieldRemovedEnding, kFixedEnding},
       [](TIndexFile& f) {
         // The numbers were 9 and 3. Taking out the 9 moves Notes up to the first place, and the
         // field count falls from 2 to 1, which gives the second line.
         EXPECT_EQ(f.GetIndexDef(31).FieldNumbers[0], 3);
         EXPECT_EQ(f.GetIndexDef(31).FieldCount, 1);
       }},
      {"text index over an integer and a graphic",
       [](uint8_t* b, size_t) {
         // Neither field can be in a text index, so both go. The text index itself remains, with
         // no field left, and still validates.
         PutUInt16LE(b + Slot(31, kSlotNumbers), 2);
         PutUInt16LE(b + Slot(31, kSlotNumbers) + 2, 4);
       },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid field type INTEGER in index Sys Text", "Invalid field type GRAPHIC in index Sys Text",
        "Invalid key field count of 2 for index Sys Text"},
       {kFieldRemovedEnding, kFieldRemovedEnding, kFixedEnding},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(31).FieldNumbers[0], 0); }},
      {"text index with a gap",
       [](uint8_t* b, size_t) {
         // The numbers become 1, 0, 3 with a field count of 2. Removing the 0 closes the gap, and
         // since two fields are left the count is right and gets no line of its own.
         PutUInt16LE(b + Slot(31, kSlotNumbers) + 2, 0);
         PutUInt16LE(b + Slot(31, kSlotNumbers) + 4, 3);
       },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid field number 0 in index Sys Text"},
       {kFieldRemovedEnding},
       [](TIndexFile& f) {
         EXPECT_EQ(f.GetIndexDef(31).FieldNumbers[1], 3);
         EXPECT_EQ(f.GetIndexDef(31).FieldNumbers[2], 0);
       }},
      {"BLOB key field",
       [](uint8_t* b, size_t) {
         // The only key field goes, so the key size falls to 0 and an index with no key is removed
         // as a whole. The key size written with it gets the file through Open.
         PutUInt16LE(b + Slot(1, kSlotNumbers), 3);
         PutUInt16LE(b + Slot(1, kSlotKeySize), 9);  // as its field gives
       },
       nullptr,
       VASKOR_HEADERCORRUPT,
       {"Invalid field type MEMO in index ByName", "Invalid key size of 0 for index ByName",
        "Invalid key field count of 1 for index ByName"},
       {kFieldRemovedEnding, kIndexRemovedEnding, kFixedEnding},
       [](TIndexFile& f) {
         // Removing an index closes the gap in the slots: ByAmount moves from slot 2 to slot 1.
         EXPECT_EQ(f.GetIndexCount(), 1);
         EXPECT_EQ(f.GetIndexDef(1).Name, "ByAmount");
       }},
      {"field of no field, in memory",
       nullptr,
       [](TIndexFile& f) {
         TIndexDescriptor d = f.GetIndexDef(2);
         // Key size 31 is left alone on purpose. Once the 9 is out, Amount and Name remain and
         // give 31 again, so only the field and the count are reported.
         d.FieldCount = 3;
         d.FieldNumbers = {2, 9, 1};
         f.SetIndexDef(2, d);
       },
       VASKOR_HEADERCORRUPT,
       {"Invalid field number 9 in index ByAmount", "Invalid key field count of 3 for index ByAmount"},
       {kFieldRemovedEnding, kFixedEnding},
       [](TIndexFile& f) {
         EXPECT_EQ(f.GetIndexDef(2).FieldNumbers[1], 1);
         EXPECT_EQ(f.GetIndexDef(2).KeySize, 31);
       }},
      {"key size, in memory",
       nullptr,
       [](TIndexFile& f) {
         TIndexDescriptor d = f.GetIndexDef(1);
         // ByName needs 22. On disk this would not get past Open, so it is set in the open object.
         d.KeySize = 30;
         f.SetIndexDef(1, d);
       },
       VASKOR_HEADERCORRUPT,
       {"Invalid key size of 30 for index ByName"},
       {},
       [](TIndexFile& f) { EXPECT_EQ(f.GetIndexDef(1).KeySize, 22); }},
      {"key wider than a page allows",
       nullptr,
       [](TIndexFile& f) {
         // Three 514-byte keys: above (4096 - 13) / 3 = 1361.
         TIndexDescriptor d = SecondaryIndex("Wide", {5, 5, 5});
         // Exactly what the three fields give, so that only the limit of the page is broken and
         // not the rule that size and fields agree.
         d.KeySize = 1542;
         f.SetIndexDef(2, d);
       },
       VASKOR_HEADERCORRUPT,
       {"Invalid key size of 1542 for index Wide"},
       {kIndexRemovedEnding},
       [](TIndexFile& f) {
         EXPECT_EQ(f.GetIndexCount(), 1);
         EXPECT_EQ(f.GetIndexDef(1).Name, "ByName");
       }},
  };
  for (const TIndexCase& c : cases) {
    SCOPED_TRACE(c.What);
    Create();
    // A case has damage either on disk or in memory. The one in memory has to wait until the file
    // is open.
    if (c.Damage) PatchFile(Path(), c.Damage);
    // For damage in memory this is still the sound file. Either way it is what the verify-only run
    // must leave on disk.
    const std::string damaged = test::ReadWholeFile(Path());
    Open();
    if (c.DamageInMemory) c.DamageInMemory(*index_);
    EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), c.Code);

    std::vector<TIndexDescriptor> slotsBefore;
    // All slots are compared and not just the damaged one, because removing an index would shift
    // the others.
    for (int n = 0; n < kIndexSlotCount; ++n) slotsBefore.push_back(index_->GetIndexDef(n));
    std::vector<uint8_t> headerBefore(512);
    index_->CopyHeader(headerBefore.data());
    const TRun verify = RunRepair(*index_, true);
    EXPECT_FALSE(verify.Clean);
    EXPECT_EQ(verify.Lines, c.Lines);
    for (int n = 0; n < kIndexSlotCount; ++n) EXPECT_EQ(index_->GetIndexDef(n), slotsBefore[n]) << n;
    std::vector<uint8_t> header(512);
    index_->CopyHeader(header.data());
    EXPECT_EQ(header, headerBefore) << "a verify-only run changes nothing";
    EXPECT_EQ(test::ReadWholeFile(Path()), damaged);

    const TRun repair = RunRepair(*index_, false);
    EXPECT_FALSE(repair.Clean);
    EXPECT_EQ(repair.Lines, WithEndings(c.Lines, c.Endings.empty() ? AllFixed(c.Lines.size()) : c.Endings));
    CommitAndReopen();
    EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0);
    // A second verify-only run goes further than Validate, which does not look at everything the
    // repair reports: the mended file must give no line at all.
    EXPECT_TRUE(RunRepair(*index_, true).Clean);
    EXPECT_EQ(index_->CommonHeader().Version, kTableVersion);
    if (c.Check) c.Check(*index_);
    index_->Close();
  }
}

// Damage that Open refuses by default: a maintenance open (descriptor checks off) reaches it, Validate still
// refuses it, and the repair mends it so that a normal open takes the file again.
TEST_F(IndexFileChecks, MaintenanceOpenReachesKeySizesOnDisk) {
  Create();
  PatchFile(Path(), [](uint8_t* b, size_t) {
    // ByName gets a wrong size, while ByAmount gets a first field that does not exist and keeps
    // its old size of 31.
    PutUInt16LE(b + Slot(1, kSlotKeySize), 30);
    PutUInt16LE(b + Slot(2, kSlotNumbers), 9);
  });
  // Open has replaced index_ with a new object before it raises, so the next line asks that
  // object, which must not count as open.
  EXPECT_EQ(RaisedCode([&] { Open(); }), VASKOR_HEADERCORRUPT);
  EXPECT_FALSE(index_->IsOpen());

  index_ = NewFile();
  // Must come before Open, since that is where the checks are made.
  index_->SetDescriptorChecks(false);
  index_->Open();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), VASKOR_HEADERCORRUPT);
  // Taking field 9 out of ByAmount leaves Name alone, 22 + 4 = 26 bytes, so its key size of 31 and
  // its count of 2 are then wrong as well.
  const TLines lines = {"Invalid key size of 30 for index ByName", "Invalid field number 9 in index ByAmount",
                        "Invalid key size of 31 for index ByAmount",
                        "Invalid key field count of 2 for index ByAmount"};
  EXPECT_EQ(RunRepair(*index_, true).Lines, lines);
  EXPECT_EQ(RunRepair(*index_, false).Lines,
            WithEndings(lines, {kFixedEnding, kFieldRemovedEnding, kFixedEnding, kFixedEnding}));
  CommitAndReopen();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0);
  EXPECT_EQ(index_->GetIndexDef(1).KeySize, 22);
  EXPECT_EQ(index_->GetIndexDef(2).KeySize, 22 + 4);
  EXPECT_EQ(index_->GetIndexDef(2).FieldNumbers[0], 1);

  // An unknown compression: Validate refuses it as Open does, and the repair resets it.
  index_->Close();
  PatchFile(Path(), [](uint8_t* b, size_t) { b[Slot(1, kSlotCompression)] = 4; });
  EXPECT_EQ(RaisedCode([&] { Open(); }), VASKOR_HEADERCORRUPT);
  index_ = NewFile();
  index_->SetDescriptorChecks(false);
  index_->Open();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), VASKOR_HEADERCORRUPT);
  const TLines compression = {"Invalid index definition for index ByName"};
  EXPECT_EQ(RunRepair(*index_, true).Lines, compression);
  EXPECT_EQ(RunRepair(*index_, false).Lines, WithEndings(compression, {kFixedEnding}));
  CommitAndReopen();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0);
  // ByName was made with icFull. The repair cannot know that from the unknown value and falls back
  // to no compression.
  EXPECT_EQ(index_->GetIndexDef(1).Compression, icNone);
}

// Key fields of more than 4106 bytes remove the index, whatever the page size.
TEST_F(IndexFileChecks, KeyOfMoreThan4106BytesRemovesTheIndex) {
  // Set before Create, so that making the file and opening it again both use it. With 4096 the
  // page limit of 1361 would strike first and hide the rule tested here.
  pageSize_ = 16384;
  // Eight 514-byte keys: 4112 bytes, below (16384 - 13) / 3 but above 4106. The file holds it as created.
  Create({SecondaryIndex("ByName", {1}), SecondaryIndex("Wide", {5, 5, 5, 5, 5, 5, 5, 5}),
          SecondaryIndex("ByAmount", {2})});
  Open();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), VASKOR_HEADERCORRUPT);
  const TLines lines = {"Invalid key size of 4112 for index Wide"};
  EXPECT_EQ(RunRepair(*index_, true).Lines, lines);
  EXPECT_EQ(RunRepair(*index_, false).Lines, WithEndings(lines, {kIndexRemovedEnding}));
  CommitAndReopen();
  EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0);
  // Stops the test when the count is wrong, as slots 1 and 2 would then mean something else.
  ASSERT_EQ(index_->GetIndexCount(), 2);
  EXPECT_EQ(index_->GetIndexDef(1).Name, "ByName");
  // Was in slot 3; it moved up when Wide was taken out of slot 2.
  EXPECT_EQ(index_->GetIndexDef(2).Name, "ByAmount");
}

// Validate's rules that the repair has no row for, and the ones Open already refuses.
TEST_F(IndexFileChecks, ValidateRefusesWhatOpenLetsPass) {
  struct TCase {
    const char* What;
    std::function<void(uint8_t*)> Damage;
  };
  const std::vector<TCase> cases = {
      {"key field count above 128", [](uint8_t* b) { b[Slot(1, kSlotFieldCount)] = 129; }},
      {"text index key field count above 128", [](uint8_t* b) { b[Slot(31, kSlotFieldCount)] = 200; }},
      {"secondary name with a leading blank",
       [](uint8_t* b) { PutShort(b + Slot(1, kSlotName), " ByName"); }},
  };
  Create();
  // Kept so that every case starts from the sound file again: the one before has damaged it and
  // then written its repair.
  const std::string good = test::ReadWholeFile(Path());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(test::WriteWholeFile(Path(), good));
    PatchFile(Path(), [&](uint8_t* b, size_t) { c.Damage(b); });
    Open();
    EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), VASKOR_HEADERCORRUPT);
    // Only the result is compared, not the lines; what counts here is that the written file
    // validates afterwards.
    EXPECT_FALSE(RunRepair(*index_, false).Clean);
    CommitAndReopen();
    EXPECT_EQ(RaisedCode([&] { index_->Validate(); }), 0) << "the repair mends it";
    index_->Close();
  }
}

// ================================================================ BLOB file

class BlobFileChecks : public FileChecks {
 protected:
  // Small blocks make short values span several of them: 50 bytes already need two, as part of
  // each block is not available to the value.
  static constexpr int32_t kBlock = 64;
  std::string Path() const { return dir_ / "orders.blb"; }
  std::unique_ptr<TBlobFile> NewFile() {
    auto file = std::make_unique<TBlobFile>(*table_);
    file->SetFileName(Path());
    // Given before the file is created or opened, with the same value for both.
    file->SetBlockSize(kBlock);
    return file;
  }
  // A BLOB file with a 100-byte value (3 blocks) and a freed 50-byte value (2 blocks): 5 blocks.
  void Create() {
    blob_ = NewFile();
    blob_->CreateFile();
    blob_->WriteHeader(true);
    blob_->ResetCache();
    std::vector<uint8_t> value(100, 7);
    // Starts as 0 for no chain yet; WriteChain puts the number of the first block into it, which
    // FreeChain needs for the second value.
    int32_t first = 0;
    ASSERT_EQ(blob_->WriteChain(nullptr, first, 1, value), TChainStatus::csDone);
    int32_t second = 0;
    value.resize(50);
    ASSERT_EQ(blob_->WriteChain(nullptr, second, 2, value), TChainStatus::csDone);
    // Frees blocks 4 and 5, so the header has 4 as its first free block while the file keeps all
    // five: 512 + 5 * 64 = 832 bytes.
    ASSERT_EQ(blob_->FreeChain(nullptr, second), TChainStatus::csDone);
    // Blocks first, then the header that counts them and points to the free ones.
    blob_->FlushAll();
    blob_->WriteHeader(false);
    blob_->Close();
  }
  void Open() {
    blob_ = NewFile();
    blob_->Open();
  }
  void CommitAndReopen() {
    blob_->FlushAll();
    blob_->WriteHeader(false);
    blob_->Close();
    Open();
  }
};

TEST_F(BlobFileChecks, SoundFileFindsNothing) {
  Create();
  Open();
  EXPECT_EQ(RaisedCode([&] { blob_->Validate(); }), 0);
  const TRun verify = RunRepair(*blob_, true);
  EXPECT_TRUE(verify.Clean);
  EXPECT_TRUE(verify.Lines.empty());
  EXPECT_FALSE(blob_->HeaderModified());
  EXPECT_TRUE(RunRepair(*blob_, false).Clean);
  EXPECT_TRUE(blob_->HeaderModified());
  // Unlike the data file, whose repair sets the first free record to 0 even without damage.
  EXPECT_EQ(blob_->FirstFreeBlock(), 4) << "the free chain stays";
}

struct TBlobCase {
  const char* What;
  // Gets the whole image as a string, not a pointer and size, because some cases make the file
  // longer or shorter.
  std::function<void(std::string& image)> Damage;
  uint16_t Code;
  TLines Lines;
  std::function<void(TBlobFile&)> Check;
};

TEST_F(BlobFileChecks, EachDamageIsFoundReportedAndMended) {
  // The header keeps the first free block at offset 25 and the next block number at 29, the same
  // places as the corresponding numbers in the data file.
  const auto patchHeader = [](std::string& image, size_t at, int32_t value) {
    PutInt32LE(reinterpret_cast<uint8_t*>(image.data()) + at, value);
  };
  const std::vector<TBlobCase> cases = {
      {"tail of a block",
       [](std::string& image) { image.append(10, 'x'); },
       0,
       {"BLOB blocks not aligned on even block size boundaries"},
       [this](TBlobFile& f) {
         // The 10 bytes added make no whole block, so they are cut. The five blocks and their
         // count are as before, and there is only one line.
         EXPECT_EQ(test::ReadWholeFile(Path()).size(), 512u + 5 * kBlock);
         EXPECT_EQ(f.NextBlockNumber(), 6);
       }},
      {"tail and a lost block",
       [](std::string& image) { image.resize(image.size() - kBlock + 3); },
       0,
       {"BLOB blocks not aligned on even block size boundaries", "Physical BLOB block count not correct"},
       [this](TBlobFile& f) {
         // 832 - 64 + 3 = 771 bytes: four blocks and 3 bytes over. The cut leaves 768, and the
         // count is now one too high as well.
         EXPECT_EQ(test::ReadWholeFile(Path()).size(), 512u + 4 * kBlock);
         // The first free block, 4, is still inside the file, so no line about the free pointer is
         // expected.
         EXPECT_EQ(f.NextBlockNumber(), 5);
       }},
      {"block count",
       [&](std::string& image) { patchHeader(image, 29, 50); },
       0,
       {"Physical BLOB block count not correct"},
       [](TBlobFile& f) { EXPECT_EQ(f.NextBlockNumber(), 6); }},
      {"free block beyond the file",
       [&](std::string& image) { patchHeader(image, 25, 6); },
       VASKOR_HEADERCORRUPT,
       {"Invalid free BLOB block pointer in header"},
       [](TBlobFile& f) { EXPECT_EQ(f.FirstFreeBlock(), 0); }},
      {"negative free block",
       [&](std::string& image) { patchHeader(image, 25, -3); },
       VASKOR_HEADERCORRUPT,
       {"Invalid free BLOB block pointer in header"},
       nullptr},
  };
  for (const TBlobCase& c : cases) {
    SCOPED_TRACE(c.What);
    Create();
    std::string image = test::ReadWholeFile(Path());
    c.Damage(image);
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
    Open();
    EXPECT_EQ(RaisedCode([&] { blob_->Validate(); }), c.Code);
    // The header is taken through CopyHeader before and after, so a change made in memory by the
    // verify-only run would show even if it were not written.
    std::vector<uint8_t> before(512);
    blob_->CopyHeader(before.data());
    const TRun verify = RunRepair(*blob_, true);
    EXPECT_FALSE(verify.Clean);
    EXPECT_EQ(verify.Lines, c.Lines);
    std::vector<uint8_t> after(512);
    blob_->CopyHeader(after.data());
    EXPECT_EQ(after, before);
    EXPECT_EQ(test::ReadWholeFile(Path()), image) << "a verify-only run changes nothing";

    const TRun repair = RunRepair(*blob_, false);
    EXPECT_FALSE(repair.Clean);
    // All BLOB cases can be mended, so the table needs no list of endings.
    EXPECT_EQ(repair.Lines, WithEndings(c.Lines, AllFixed(c.Lines.size())));
    CommitAndReopen();
    EXPECT_EQ(RaisedCode([&] { blob_->Validate(); }), 0);
    EXPECT_TRUE(RunRepair(*blob_, true).Clean);
    // Runs while the file is still open, as the checks ask the object for its numbers and read the
    // file on disk for its length.
    if (c.Check) c.Check(*blob_);
    blob_->Close();
  }
}

}  // namespace
}  // namespace vaskor
