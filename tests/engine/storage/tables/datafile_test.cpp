// Tests of the data file over real files in a temporary folder: the exact bytes of header, descriptors
// and records, the record-size and BLOB limits, the open checks, encryption, the free chain, the lock
// bytes and damaged headers. Tables are made the way table creation makes them.
#include "engine/storage/tables/datafile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "platform/rtl/bytes.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/password.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/datetime.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::Field;
using test::RaisedCode;

// Record offsets as table creation lays them out: the first field at 25, computed fields take no room.
std::vector<TFieldDescriptor> Layout(std::vector<TFieldDescriptor> fields) {
  // The 16-bit sum can wrap on the oversized sets in RecordSizeLimit. There it wraps only after
  // the last field, so no descriptor carries a wrapped offset and the size check alone decides.
  uint16_t offset = kRecordHeaderSize;
  for (TFieldDescriptor& d : fields) {
    if (d.Computed != 0) continue;
    // The offset points at the field's presence byte; the value follows one byte later. A
    // 30-character string has physical size 31, so the field after it starts at 25 + 31 + 1 = 57.
    d.RecordOffset = offset;
    offset = static_cast<uint16_t>(offset + d.PhysicalSize + 1);
  }
  return fields;
}

// A range that runs past the end yields an empty vector, so a file that is too short shows up as a
// failed comparison instead of a read out of bounds.
std::vector<uint8_t> Bytes(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count) return {};
  return std::vector<uint8_t>(text.begin() + static_cast<std::ptrdiff_t>(from),
                              text.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Fixture that runs a real engine with one session, one table and one data file on a path in a
// temporary folder. Tests may stop and restart the engine; the path stays the same, so a file
// written under one engine run can be opened under the next.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(false); }
  void TearDown() override { StopEngine(); }

  // Signature and large-file support are set before Start, so a test that needs other values calls
  // StopEngine first and then starts again.
  void StartEngine(bool largeFiles) {
    engine_.SetEngineSignature("VASKOR_TEST");
    engine_.SetLargeFileSupport(largeFiles);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
    file_ = NewFile(*table_);
  }
  // The reverse of construction: the data file refers to the table and the table to the session,
  // so both are gone before the engine stops.
  void StopEngine() {
    file_.reset();
    table_.reset();
    engine_.Stop();
  }
  // Each call returns a separate object on the same path. Tests use that to act as a second
  // writer, or to open the table a second time with its own password state.
  std::unique_ptr<TDataFile> NewFile(TDataTable& table) {
    auto file = std::make_unique<TDataFile>(table);
    file->SetFileName(Path());
    // The clock reads now_ at the moment of the call, so a test that changes now_ moves the time
    // stamp of the next header write.
    file->SetClock([this] { return now_; });
    return file;
  }

  // Table creation's order of steps.
  void Create(const std::vector<TFieldDescriptor>& fields, const TMD5Digest& check = {},
              bool encrypted = false) {
    // CreateFile starts from no fields, and the header properties and descriptors are then set in
    // memory. The forced WriteHeader puts them on disk, followed by the descriptors from byte 512
    // on.
    file_->CreateFile();
    // In order after the first argument: major version 1, the value stored at byte 37, BLOB block
    // size 512, index page size 4096, description, password check value, encryption flag, and
    // minor version 2.
    file_->SetHeaderProperties(0, 1, 0, 512, 4096, "Orders table", check, encrypted, 2);
    file_->SetFieldDescriptors(fields);
    file_->WriteHeader(true);
    file_->WriteFieldDescriptors();
    // Comes last because the cache limits depend on the record size, which SetFieldDescriptors has
    // only just set; CacheSizes shows the arithmetic.
    file_->ResetCache();
  }
  // The caller must give the record back with Release. A number one past the last record is
  // accepted too, which is how AppendRecord and the encryption tests get a new record.
  TRecord* Fetch(int32_t number) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file_->Fetch(nullptr, 0, number, false, kDirectionNone, buffer));
    return static_cast<TRecord*>(buffer);
  }
  // A new record in use with a one-character value in the field at offset 25.
  int32_t AppendRecord(char value) {
    // Nothing here raises the next record number by hand. The file does that itself for a record
    // fetched past the end: after the first append the header holds 2.
    const int32_t number = file_->GetNextRecordNumber();
    TRecord* record = Fetch(number);
    record->SetStatus(0);
    // A record in use stores its own number in the next-free slot; a real link goes there only
    // when the record is deleted.
    record->SetNextFree(number);
    record->SetRecordID(file_->NextRecordID());
    record->Data()[25] = 1;
    record->Data()[26] = static_cast<uint8_t>(value);
    // Hashes everything behind the 25-byte record header, padding included: 7 bytes for a 32-byte
    // record. It must follow the writes to bytes 25 and 26, or the stored hash would not match the
    // data.
    record->SetRecordHash(MD5DigestBuffer(record->Data() + 25, file_->GetRecordSize() - 25));
    file_->Release(record);
    file_->IncRecordCount();
    return number;
  }
  // Writes the table's changes as the table does when its write lock ends.
  void Commit() {
    // Records go out first, then the header if it is marked modified, then the descriptors if they
    // are. A header write with nothing changed is skipped, as WriteHeaderOnlyWhenForcedOrModified
    // checks.
    file_->FlushAll();
    file_->WriteHeader(false);
    file_->WriteFieldDescriptors();
  }
  // The cursor's delete: status free, the chain head as next, the record as the new head.
  void DeleteRecord(int32_t number) {
    TRecord* record = Fetch(number);
    // Reads the head straight from the header image. GetFreeRecord would return the next record
    // number when the chain is empty, and the deleted record would then link to a slot past the
    // end instead of holding 0.
    const int32_t head = GetInt32LE(file_->HeaderImage().data() + 25);
    record->SetStatus(kRecordFree);
    // Deleting 2 and then 1 from a fresh table stores 0 in record 2 and 2 in record 1, with 1 as
    // the head, so the last record deleted is the first reused.
    record->SetNextFree(head);
    file_->Release(record);
    file_->SetFreeRecord(number);
    file_->DecRecordCount();
  }
  // Reads the file itself rather than the cache, so it shows only what has been written so far. It
  // also works while file_ is open.
  std::string Raw() const { return test::ReadWholeFile(Path()); }
  // Rewrites bytes of the closed file.
  void Patch(size_t offset, const std::vector<uint8_t>& bytes) {
    std::string image = Raw();
    // Refuses to lengthen the file. An ASSERT inside a helper leaves only the helper, so the
    // calling test runs on after the failure is recorded.
    ASSERT_GE(image.size(), offset + bytes.size());
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
  }
  std::string Path() const { return dir_ / "orders.dat"; }

  // Declared first and therefore destroyed last, after the engine, table and file that work with
  // paths inside it.
  test::TempDir dir_;
  TDataEngine engine_;
  // Not deleted by the fixture; each engine start replaces it with the session of the new run.
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TDataFile> file_;
  // This date is day 36526, the number the time stamp checks below count with.
  TDateTime now_ = EncodeDate(2000, 1, 1);
};

// ---- Layout on disk

TEST_F(DataFileTest, OneCharacterStringFieldLaysOutExactly) {
  Create(Layout({Field(1, "Code", fdString, 1)}));
  EXPECT_EQ(file_->GetRecordSize(), 32) << "25 + (2 + 1) = 28, rounded to 32";
  EXPECT_EQ(GetUInt16LE(file_->HeaderImage().data() + 45), 32);
  EXPECT_EQ(file_->GetHeaderSize(), 1280);
  EXPECT_EQ(Raw().size(), 1280u) << "no records: header and one descriptor";
  EXPECT_EQ(file_->GetNextRecordNumber(), 1);

  // The first record lands at byte 1280, right behind the 512-byte header and the single 768-byte
  // descriptor.
  const int32_t number = AppendRecord('x');
  ASSERT_EQ(number, 1);
  Commit();
  const std::string raw = Raw();
  ASSERT_EQ(raw.size(), 1280u + 32);

  // The expected image starts as zeros, so the comparison also proves that the terminator and the
  // padding up to 32 bytes are zero.
  std::vector<uint8_t> expected(32, 0);
  expected[0] = 0;              // status: in use
  PutInt32LE(&expected[1], 1);  // own number
  PutInt32LE(&expected[5], 1);  // RecordID
  expected[25] = 1;             // presence byte of the field
  expected[26] = 'x';           // value, then the terminator and zero padding
  // Computed from the expected bytes instead of taken from the file, so a wrong range or a hash
  // taken before the data was set would be caught.
  const TMD5Digest hash = MD5DigestBuffer(expected.data() + 25, 7);
  std::memcpy(&expected[9], hash.data(), 16);
  EXPECT_EQ(Bytes(raw, 1280, 32), expected);

  // The header names the new record.
  EXPECT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(raw.data()) + 29), 2) << "next record number";
  EXPECT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(raw.data()) + 33), 1) << "last RecordID";
  EXPECT_EQ(GetUInt32LE(reinterpret_cast<const uint8_t*>(raw.data()) + 41), 1u) << "record count";
}

// The size must be 512 + 768 per field and nothing more: 512 with no fields, 2816 with three,
// 31232 with forty. The same file object is used for each round, so creation must also work again
// after Close.
TEST_F(DataFileTest, EmptyTableIsHeaderAndDescriptorsOnly) {
  for (int count : {0, 1, 3, 40}) {
    std::vector<TFieldDescriptor> fields;
    for (int i = 1; i <= count; ++i)
      fields.push_back(Field(static_cast<uint16_t>(i), "F" + std::to_string(i), fdInteger));
    Create(Layout(fields));
    file_->Close();
    EXPECT_EQ(Raw().size(), 512u + 768u * count) << count << " fields";
  }
}

// Sets a different value for almost every header field, so two fields swapped on disk cannot go
// unnoticed. It avoids Create because that helper uses fixed properties.
TEST_F(DataFileTest, HeaderFieldsAtTheirOffsets) {
  const TMD5Digest check = MD5DigestString("check");
  file_->CreateFile();
  file_->SetHeaderProperties(0x0409, 3, 77, 1024, 8192, "Daily orders", check, false, 5);
  file_->SetFieldDescriptors(Layout({Field(1, "A", fdBlob), Field(2, "B", fdBCD), Field(3, "C", fdBlob)}));
  // Takes the BLOB version from 0 to 1, the value checked at byte 55.
  file_->NextBlobVersion();
  file_->SetLastRecordID(41);
  file_->SetRecordCount(9);
  file_->SetFreeRecord(4);
  // Not forced: the setters above have marked the header as modified, and that alone makes the
  // call write and return true.
  EXPECT_TRUE(file_->WriteHeader(false));
  const std::string raw = Raw();
  ASSERT_GE(raw.size(), 512u);
  const auto* h = reinterpret_cast<const uint8_t*>(raw.data());

  EXPECT_EQ(GetInt32LE(h + 0), 1) << "change counter";
  EXPECT_EQ(GetUInt32LE(h + 4), 0u);
  EXPECT_EQ(h[8], 6);
  EXPECT_EQ(Bytes(raw, 9, 16),
            std::vector<uint8_t>(engine_.SignatureDigest().begin(), engine_.SignatureDigest().end()));
  EXPECT_EQ(GetInt32LE(h + 25), 4) << "first free record";
  EXPECT_EQ(GetInt32LE(h + 29), 1) << "next record number";
  EXPECT_EQ(GetInt32LE(h + 33), 41);
  EXPECT_EQ(GetInt32LE(h + 37), 77);
  EXPECT_EQ(GetUInt32LE(h + 41), 9u);
  // A BLOB takes 8 bytes and a BCD value 34, each with one presence byte in front. Record sizes
  // are rounded up to a multiple of 8, so 78 becomes 80.
  EXPECT_EQ(GetUInt16LE(h + 45), 80) << "25 + 9 + 35 + 9 = 78, rounded";
  // Fields in total, and after them the BLOB fields alone, each as a 16-bit number.
  EXPECT_EQ(GetUInt16LE(h + 47), 3);
  EXPECT_EQ(GetUInt16LE(h + 49), 2);
  EXPECT_EQ(GetInt32LE(h + 51), 1024);
  EXPECT_EQ(GetInt32LE(h + 55), 1) << "BLOB version";
  EXPECT_EQ(GetInt32LE(h + 59), 8192);
  // The file counts days from another origin than TDateTime, 693594 days apart: 36526 - 693594 =
  // -657068.
  EXPECT_EQ(GetDoubleLE(h + 63), 36526.0 - 693594.0);
  // A length byte at 71 and room for 100 characters, which ends at 171, just before the encryption
  // flag at 172.
  EXPECT_EQ(GetShortString(h + 71, 100), "Daily orders");
  EXPECT_EQ(h[172], 0);
  EXPECT_EQ(Bytes(raw, 173, 16), std::vector<uint8_t>(check.begin(), check.end()));
  EXPECT_EQ(GetUInt32LE(h + 189), 0x0409u);
  EXPECT_EQ(GetUInt16LE(h + 193), 3);
  EXPECT_EQ(GetUInt16LE(h + 195), 5);
  EXPECT_EQ(h[197], 1) << "a change caused the write";
  // Whatever lies behind the modified flag must be zero; ASSERT stops at the first wrong byte
  // instead of reporting up to 314 of them.
  for (size_t i = 198; i < 512; ++i) ASSERT_EQ(h[i], 0) << "byte " << i;
  EXPECT_EQ(file_->HeaderImage()[197], 0) << "reset after the write";
}

// Checks both sides of the day conversion: the raw header holds the shifted number, while
// GetLastUpdated returns a plain TDateTime, time of day included.
TEST_F(DataFileTest, LastUpdateOfNewYear2000IsMinus657068) {
  Create(Layout({Field(1, "A", fdInteger)}));
  const auto* h = file_->HeaderImage().data();
  EXPECT_EQ(GetDoubleLE(h + 63), -657068.0);
  EXPECT_EQ(file_->GetLastUpdated(), 36526.0);
  now_ = EncodeDate(2024, 5, 17) + EncodeTime(12, 0, 0, 0);
  file_->WriteHeader(true);
  EXPECT_EQ(file_->GetLastUpdated(), now_);
}

// Three cases: no change and no force writes nothing, force writes without a change, and
// MarkModified raises the counter in memory while the file keeps the old one.
TEST_F(DataFileTest, WriteHeaderOnlyWhenForcedOrModified) {
  Create(Layout({Field(1, "A", fdInteger)}));
  const int32_t count = file_->GetChangeCount();
  const std::string before = Raw();
  // Moves the clock so that an unwanted write would change the time stamp and be seen in the bytes
  // as well as in the counter.
  now_ += 1;
  EXPECT_FALSE(file_->WriteHeader(false));
  EXPECT_EQ(Raw(), before);
  EXPECT_EQ(file_->GetChangeCount(), count);

  // Setting a value that is already there leaves the header unmarked, so the unforced write that
  // follows a commit can still be skipped.
  file_->SetLastAutoIncValue(file_->GetLastAutoIncValue());  // unchanged values do not mark
  file_->SetRecordCount(0);
  file_->SetFreeRecord(0);
  EXPECT_FALSE(file_->HeaderModified());

  EXPECT_TRUE(file_->WriteHeader(true));
  EXPECT_EQ(file_->GetChangeCount(), count + 1);
  EXPECT_EQ(static_cast<uint8_t>(Raw()[197]), 0) << "forced without a change: the flag is written as 0";

  file_->MarkModified();
  EXPECT_EQ(file_->GetChangeCount(), count + 2) << "marking counts without writing";
  EXPECT_TRUE(file_->HeaderModified());
  // The file still holds count + 1 from the forced write, while the image in memory stands at
  // count + 2.
  EXPECT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(Raw().data())), count + 1);
  EXPECT_TRUE(table_->Written());
}

// ---- Limits

TEST_F(DataFileTest, RecordSizeLimit) {
  // 25 + 65502 + 1 = 65528: the largest record.
  Create(Layout({Field(1, "Big", fdBytes, 65502)}));
  EXPECT_EQ(file_->GetRecordSize(), 65528);

  // Starts again without fields, so the checks below can tell a refused set from the one that was
  // accepted before.
  file_->CreateFile();
  const int32_t before = file_->GetRecordSize();
  // One byte more gives 65529, which would round up to 65536 and no longer fit the 16-bit record
  // size at header byte 45.
  EXPECT_EQ(RaisedCode([&] { file_->SetFieldDescriptors(Layout({Field(1, "Big", fdBytes, 65503)})); }), 9477);
  EXPECT_EQ(file_->GetRecordSize(), before) << "a refused set changes nothing";
  EXPECT_EQ(file_->GetFieldCount(), 0);

  // Two fields adding up past the limit, and a computed field that takes no room.
  EXPECT_EQ(
      RaisedCode([&] {
        file_->SetFieldDescriptors(Layout({Field(1, "A", fdBytes, 40000), Field(2, "B", fdBytes, 30000)}));
      }),
      9477);
  TFieldDescriptor computed = Field(2, "C", fdBytes, 30000);
  computed.Computed = 1;
  // Only the first field counts: 25 + 40000 + 1 = 40026, rounded to 40032. With the computed field
  // included the set would be refused like the one above.
  file_->SetFieldDescriptors(Layout({Field(1, "A", fdBytes, 40000), computed}));
  EXPECT_EQ(file_->GetRecordSize(), 40032);
  // A wide string too large for 16 bits saturates and is refused rather than wrapped to a small size.
  EXPECT_EQ(
      RaisedCode([&] { file_->SetFieldDescriptors(Layout({Field(1, "W", fdString, 40000, fsWideChar)})); }),
      9477);
}

// 128 BLOB fields are accepted and one more is refused with 9498, while the record size is still
// far below its own limit.
TEST_F(DataFileTest, BlobFieldLimit) {
  std::vector<TFieldDescriptor> fields;
  for (int i = 1; i <= 128; ++i)
    fields.push_back(Field(static_cast<uint16_t>(i), "B" + std::to_string(i), fdBlob));
  Create(Layout(fields));
  EXPECT_EQ(file_->GetBlobFieldCount(), 128);
  EXPECT_EQ(file_->GetRecordSize(), 1184) << "25 + 128 x 9 = 1177, rounded";

  fields.push_back(Field(129, "B129", fdBlob));
  file_->CreateFile();
  EXPECT_EQ(RaisedCode([&] { file_->SetFieldDescriptors(Layout(fields)); }), 9498);
  // Turning the last field into an integer makes the same 129 fields acceptable, so the limit
  // counts BLOB fields and not fields in general.
  fields.back().DataType = fdInteger;
  file_->SetFieldDescriptors(Layout(fields));
  EXPECT_EQ(file_->GetFieldCount(), 129);
}

// The boundary lies between 1024 and 1025. Small fields keep the record size limit out of the way,
// so 9492 can come only from the count.
TEST_F(DataFileTest, MoreThan1024FieldsAreRefused) {
  std::vector<TFieldDescriptor> fields(1025, Field(1, "F", fdBoolean));
  file_->CreateFile();
  EXPECT_EQ(RaisedCode([&] { file_->SetFieldDescriptors(fields); }), 9492);
  fields.pop_back();
  file_->SetFieldDescriptors(Layout(fields));
  EXPECT_EQ(file_->GetFieldCount(), 1024);
}

// Makes tables look huge by patching the next record number in the header; the files stay small,
// because the check works from the counters and not from the length on disk.
TEST_F(DataFileTest, CheckFullAtTheEngineLimits) {
  // Default limits: 200,000,000 slots or 4,000,000,000 bytes; 65,528-byte records reach the bytes first.
  Create(Layout({Field(1, "Big", fdBytes, 65502)}));
  file_->Close();
  // 61,000 x 65,528 = 3,997,208,000 bytes lie below the limit and 61,100 x 65,528 = 4,003,760,800
  // above it.
  for (const auto& [slots, full] : {std::pair{61'000, false}, std::pair{61'100, true}}) {
    std::vector<uint8_t> next(4);
    // The number of slots is the next record number minus one, hence the + 1 at byte 29.
    PutInt32LE(next.data(), slots + 1);
    Patch(29, next);
    file_->Open();
    EXPECT_EQ(RaisedCode([&] { file_->CheckFull(); }), full ? 9479 : 0) << slots;
    file_->Close();
  }
  // The slot limit on its own: 32-byte records never reach 4e9 bytes below 124,999,960 slots, so use
  // the large-file limits (1,000,000,000 slots, 128e9 bytes).
  StopEngine();
  StartEngine(true);
  Create(Layout({Field(1, "A", fdInteger)}));
  file_->Close();
  // The table counts as full on reaching the limit, not on passing it. At 32 bytes each, the
  // billion records take about 32e9 bytes, well under the byte limit, so the slot count decides.
  for (const auto& [slots, full] : {std::pair{999'999'999, false}, std::pair{1'000'000'000, true}}) {
    std::vector<uint8_t> next(4);
    PutInt32LE(next.data(), slots + 1);
    Patch(29, next);
    file_->Open();
    EXPECT_EQ(RaisedCode([&] { file_->CheckFull(); }), full ? 9479 : 0) << slots;
    file_->Close();
  }
}

// ---- Opening

TEST_F(DataFileTest, OpenReadsBackHeaderAndDescriptors) {
  TFieldDescriptor name = Field(1, "Name", fdString, 30);
  name.Description = "Customer";
  name.Required = 1;
  name.CharCase = kCaseUpper;
  name.DefaultValue = "NONE";
  // Origin and Position are set here only to prove that they are gone after reopening, unlike the
  // fields set above them.
  name.Origin = "memory only";
  name.Position = 9;
  // Field number 7 in second place keeps the number apart from the position that GetFieldDef
  // takes.
  TFieldDescriptor memo = Field(7, "Notes", fdBlob, 0, fsMemo);
  memo.CompressionLevel = 6;
  memo.Hidden = 1;
  Create(Layout({name, memo}));
  file_->Close();
  EXPECT_EQ(file_->GetFieldDef(1), nullptr) << "closing frees the descriptors";

  // The values checked from here on come from disk, since Close has dropped the descriptors held
  // in memory.
  file_->Open();
  EXPECT_EQ(file_->GetFieldCount(), 2);
  EXPECT_EQ(file_->GetDescription(), "Orders table");
  EXPECT_EQ(file_->GetUserMajorVersion(), 1);
  EXPECT_EQ(file_->GetUserMinorVersion(), 2);
  EXPECT_EQ(file_->GetBlobBlockSize(), 512);
  EXPECT_EQ(file_->GetIndexPageSize(), 4096);
  EXPECT_FALSE(file_->IsEncrypted());
  EXPECT_FALSE(table_->Encrypted());
  EXPECT_FALSE(file_->DescriptorsModified());
  const TFieldDescriptor* first = file_->GetFieldDef(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name, "Name");
  EXPECT_EQ(first->Description, "Customer");
  EXPECT_EQ(first->PhysicalSize, 31);
  EXPECT_EQ(first->RecordOffset, 25);
  EXPECT_EQ(first->DefaultValue, "NONE");
  EXPECT_TRUE(first->Origin.empty()) << "memory-only fields never reach the file";
  EXPECT_EQ(first->Position, 0);
  const TFieldDescriptor* second = file_->GetFieldDef(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FieldNumber, 7);
  EXPECT_EQ(second->RecordOffset, 57);
  EXPECT_EQ(second->CompressionLevel, 6);
  EXPECT_EQ(second->Hidden, 1);
  // Positions run from 1 to the field count; 0 and numbers past the end give a null pointer.
  EXPECT_EQ(file_->GetFieldDef(3), nullptr);
  EXPECT_EQ(file_->GetFieldDef(0), nullptr);
}

// GetFieldDef takes a position and FindFieldDef a field number, so 2 and 20 both lead to City. The
// record's own ID and hash are reached through -1 and -2 with either call.
TEST_F(DataFileTest, FindingFields) {
  Create(Layout(
      {Field(10, "Name", fdString, 10), Field(20, "City", fdString, 10), Field(20, "Dup", fdInteger)}));
  // The system fields hold -1 and -2 as unsigned 16-bit numbers, hence 0xFFFF and 0xFFFE.
  EXPECT_EQ(file_->GetFieldDef(-1)->FieldNumber, 0xFFFF);
  EXPECT_EQ(file_->GetFieldDef(-2)->FieldNumber, 0xFFFE);
  EXPECT_EQ(file_->FindFieldDef(-1), file_->GetFieldDef(-1));
  // The hash starts at byte 9 of the record, behind the status byte, the next-free number and the
  // RecordID.
  EXPECT_EQ(file_->FindFieldDef(-2)->RecordOffset, 9);

  TFieldDescriptor* city = file_->FindFieldDef(20);
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(city->Name, "City") << "the first with the number";
  // The position is filled in by the search; it was 0 right after opening in the test above.
  EXPECT_EQ(city->Position, 2);
  EXPECT_EQ(file_->FindFieldDef(30), nullptr);

  EXPECT_EQ(file_->FindFieldDefByName("recordid"), file_->GetFieldDef(-1));
  EXPECT_EQ(file_->FindFieldDefByName("RECORDHASH"), file_->GetFieldDef(-2));
  TFieldDescriptor* dup = file_->FindFieldDefByName("dUP");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Position, 3);
  EXPECT_EQ(file_->FindFieldDefByName(" Name"), nullptr) << "no trimming";

  EXPECT_EQ(file_->FieldNumberByName("RecordID"), -1);
  EXPECT_EQ(file_->FieldNumberByName("recordhash"), -2);
  // Returns the position in the table, 2, and not City's field number, 20. Callers can pass the
  // result to GetFieldDef, also for the negative system fields, and treat 0 as not found.
  EXPECT_EQ(file_->FieldNumberByName("city"), 2);
  EXPECT_EQ(file_->FieldNumberByName("Nowhere"), 0);
}

// SetFieldDef changes what can be changed without moving data. Type, physical size and offset
// stay, since records already on disk are read through them.
TEST_F(DataFileTest, SetFieldDefCopiesOnlyTheNamedFields) {
  Create(Layout({Field(1, "Name", fdString, 10)}));
  // Create has already written the descriptors, so nothing is pending until SetFieldDef marks
  // them.
  EXPECT_FALSE(file_->WriteFieldDescriptors()) << "nothing modified";
  TFieldDescriptor change = Field(5, "Renamed", fdInteger, 0, fsFixedChar);
  change.Description = "new";
  change.Required = 1;
  change.MinValue = "a";
  change.MaxValue = "z";
  change.DefaultValue = "m";
  change.RecordOffset = 99;
  change.CharCase = kCaseLower;
  file_->SetFieldDef(1, change);
  const TFieldDescriptor& d = *file_->GetFieldDef(1);
  EXPECT_EQ(d.FieldNumber, 5);
  EXPECT_EQ(d.Name, "Renamed");
  EXPECT_EQ(d.SubType, fsFixedChar);
  EXPECT_EQ(d.Description, "new");
  EXPECT_EQ(d.Required, 1);
  EXPECT_EQ(d.MinValue, "a");
  EXPECT_EQ(d.MaxValue, "z");
  EXPECT_EQ(d.DefaultValue, "m");
  EXPECT_EQ(d.DataType, fdString) << "not copied";
  EXPECT_EQ(d.PhysicalSize, 11);
  EXPECT_EQ(d.RecordOffset, 25);
  EXPECT_EQ(d.CharCase, kCaseAsEntered);
  // The first call writes the change and clears the mark, so the second finds nothing to do.
  EXPECT_TRUE(file_->WriteFieldDescriptors());
  EXPECT_FALSE(file_->WriteFieldDescriptors());
  file_->Close();
  file_->Open();
  EXPECT_EQ(file_->GetFieldDef(1)->Name, "Renamed");
}

// An older version gives 12035, a newer one 12036, and a foreign signature also gives 12036. The
// engine's own signature and the default one both open.
TEST_F(DataFileTest, VersionByteAndSignature) {
  Create(Layout({Field(1, "A", fdInteger)}));
  file_->Close();
  // One header variant and the error code Open must raise for it; 0 means that it opens.
  struct Case {
    const char* name;
    uint8_t version;
    TMD5Digest signature;
    uint16_t code;
  };
  const Case cases[] = {
      {"own signature", 6, MD5DigestString("VASKOR_TEST"), 0},
      {"default signature", 6, MD5DigestString("UCEQMJ_WGB"), 0},
      {"third signature", 6, MD5DigestString("THIRD"), 12036},
      {"version 0", 0, MD5DigestString("VASKOR_TEST"), 12035},
      {"version 5", 5, MD5DigestString("VASKOR_TEST"), 12035},
      {"version 7", 7, MD5DigestString("VASKOR_TEST"), 12036},
      {"version 255", 255, MD5DigestString("VASKOR_TEST"), 12036},
  };
  for (const Case& c : cases) {
    // The version at byte 8 and the 16 digest bytes from 9 on are adjacent, so one patch covers
    // both.
    std::vector<uint8_t> bytes = {c.version};
    bytes.insert(bytes.end(), c.signature.begin(), c.signature.end());
    Patch(8, bytes);
    EXPECT_EQ(RaisedCode([&] { file_->Open(); }), c.code) << c.name;
    EXPECT_EQ(file_->IsOpen(), c.code == 0) << c.name << ": a refused file is left closed";
    // Needed in the cases that open, because Patch may rewrite only a closed file; after a refusal
    // the call has nothing to close.
    file_->Close();
  }
}

// Goes through real files and two engine runs, where the test above only patches digests into the
// header.
TEST_F(DataFileTest, DefaultSignatureFilesOpenUnderAnySignature) {
  // A file written by an engine under the default signature...
  StopEngine();
  // StartEngine would set the test signature, so its steps are repeated here with the default one.
  engine_.SetEngineSignature(kDefaultEngineSignature);
  engine_.Start("vaskor.lck", TServerSettings{});
  session_ = engine_.CreateSession();
  table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
  file_ = NewFile(*table_);
  Create(Layout({Field(1, "A", fdInteger)}));
  file_->Close();
  StopEngine();
  // ...opens under another one.
  StartEngine(false);
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 0);
}

TEST_F(DataFileTest, ErrorsNameTheTable) {
  Create(Layout({Field(1, "A", fdInteger)}));
  file_->Close();
  Patch(8, {7});
  // Catches the exception itself because RaisedCode returns only the number, while the table and
  // database names are needed here.
  try {
    file_->Open();
    FAIL();
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorTable, "Orders");
    EXPECT_EQ(error.ErrorDatabase, "Shop");
  }
  // Gives the table's name and not the path that was passed to SetFileName.
  EXPECT_EQ(file_->GetFileName(), "Orders");
}

// ---- Damaged files

TEST_F(DataFileTest, DamagedHeadersAreRefusedNotCrashed) {
  Create(Layout({Field(1, "A", fdInteger)}));
  file_->Close();
  // Low byte first: 01 04 is 0x0401 = 1025, one more than the largest field count. Such a count is
  // refused as corrupt before any descriptor is read.
  Patch(47, {0x01, 0x04});  // 1025 fields
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 8961);
  Patch(47, {0xFF, 0xFF});
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 8961);
  // Three descriptors would need 512 + 3 x 768 = 2816 bytes, but the file ends at 1280. The count
  // itself is valid, so the error comes from the failed read.
  Patch(47, {0x03, 0x00});  // three fields, but only one descriptor in the file
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 9217);
  EXPECT_FALSE(file_->IsOpen());

  ASSERT_TRUE(test::WriteWholeFile(Path(), std::string(100, '\0')));  // shorter than a header
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 9217);
}

// Feeds 300 random files to Open and, where that succeeds, to Fetch. Engine errors are accepted; a
// crash or another kind of exception fails the test.
TEST_F(DataFileTest, RandomHeadersNeverCrash) {
  // The fixed seed gives the same files on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    // From 512 to 4511 bytes, so a full header is present, while descriptors and records may be
    // cut off at some point.
    std::string image(512 + random() % 4000, '\0');
    for (char& c : image) c = static_cast<char>(random());
    // The version, signature and encryption flag are made valid, or nearly every file would be
    // turned away at these checks and the later code would hardly be reached.
    image[8] = 6;
    const TMD5Digest digest = MD5DigestString("UCEQMJ_WGB");
    std::memcpy(image.data() + 9, digest.data(), 16);
    image[172] = 0;
    if (round % 2 == 0) {  // a small field count gets past the first checks more often
      image[47] = static_cast<char>(random() % 5);
      image[48] = 0;
    }
    if (round % 3 == 0) {  // small record counts, to fetch records
      // A next record number from 0 to 4 gives between -1 and 3 records; with -1 or 0 the fetch
      // loop below does not run.
      image[29] = static_cast<char>(random() % 5);
      image[30] = image[31] = image[32] = 0;
    }
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
    try {
      file_->Open();
      // Bounded to three records, because a random header may claim up to two billion.
      for (int32_t n = 1; n <= std::min(file_->GetUnitCount(), 3); ++n) {
        TBuffer* buffer = nullptr;
        if (file_->Fetch(nullptr, 0, n, false, kDirectionNone, buffer)) {
          auto* record = static_cast<TRecord*>(buffer);
          (void)record->GetStatus();
          (void)record->GetNextFree();
          (void)record->GetRecordHash();
          file_->Release(record);
        }
      }
    } catch (const EVASKOREngineError&) {
    }
    // Runs after success and failure alike, so the next round starts from a closed file.
    file_->Close();
  }
}

// ---- Encryption

TEST_F(DataFileTest, EncryptedTable) {
  TDataPassword password(engine_);
  password.SetPassword("Secret");
  table_->SetPassword(&password);
  // The check value goes into the header in plain form, which lets a later Open test a password
  // before it decrypts anything.
  Create(Layout({Field(1, "CustomerName", fdString, 20)}), password.CheckValue(), true);
  TRecord* record = Fetch(1);
  record->SetRecordID(file_->NextRecordID());
  record->Data()[25] = 1;
  // The record is 25 + 21 + 1 = 47 bytes, rounded to 48; the value starts at 26, behind the
  // presence byte.
  std::memcpy(record->Data() + 26, "Plaintext-ABC", 13);
  // Copied before the release, as the reference for both the decrypted file bytes and the record
  // read back at the end.
  const std::vector<uint8_t> plain(record->Data(), record->Data() + 48);
  file_->Release(record);
  Commit();
  std::array<uint8_t, 512> header;
  // Taken after Commit, so it differs from the bytes on disk only in the modified flag.
  file_->CopyHeader(header.data());
  file_->Close();

  const std::string raw = Raw();
  ASSERT_EQ(raw.size(), 512u + 768 + 48);
  header[197] = 1;  // written as modified, cleared in memory after the write
  EXPECT_EQ(Bytes(raw, 0, 512), std::vector<uint8_t>(header.begin(), header.end())) << "the header is plain";
  EXPECT_EQ(GetUInt16LE(reinterpret_cast<const uint8_t*>(raw.data()) + 45), 48);
  EXPECT_EQ(raw[172], 1);
  const TMD5Digest check = password.CheckValue();
  EXPECT_EQ(Bytes(raw, 173, 16), std::vector<uint8_t>(check.begin(), check.end()));

  std::vector<uint8_t> descriptors = Bytes(raw, 512, 768);
  std::vector<uint8_t> plainDescriptor(768);
  Field(1, "CustomerName", fdString, 20).EncodeToDisk(plainDescriptor.data());
  // Searches the whole file, so the name and the value must not appear in plain form in
  // descriptors, records or anywhere else.
  EXPECT_EQ(raw.find("CustomerName"), std::string::npos);
  EXPECT_EQ(raw.find("Plaintext"), std::string::npos);
  std::vector<uint8_t> records = Bytes(raw, 1280, 48);
  EXPECT_NE(records, plain);
  // Decrypting all 48 bytes in one call restores the record, which shows that its header and
  // padding are encrypted along with the data.
  password.DecryptBuffer(records.data(), records.size());
  EXPECT_EQ(records, plain) << "every byte of the record is encrypted, as one buffer";
  password.DecryptBuffer(descriptors.data(), descriptors.size());
  EXPECT_EQ(descriptors[2], 12);
  EXPECT_EQ(GetShortString(descriptors.data() + 2, 60), "CustomerName");

  // Opening: the table finds its password among the session's passwords.
  TDataTable other(*session_, "Shop", "Orders");
  auto reopened = NewFile(other);
  // Differs only in case from the real password, so this shows that the match is case-sensitive.
  session_->AddPassword("secret");
  EXPECT_EQ(RaisedCode([&] { reopened->Open(); }), 10498);
  EXPECT_FALSE(reopened->IsOpen());
  session_->RemoveAllPasswords();
  EXPECT_EQ(RaisedCode([&] { reopened->Open(); }), 10498);

  // The wrong password is added first, so Open must go on past a mismatch to find the right one.
  session_->AddPassword("secret");
  session_->AddPassword("Secret");
  reopened->Open();
  EXPECT_EQ(other.GetPassword(), "Secret");
  EXPECT_TRUE(other.Encrypted());
  EXPECT_EQ(reopened->GetFieldDef(1)->Name, "CustomerName");
  TBuffer* buffer = nullptr;
  ASSERT_TRUE(reopened->Fetch(nullptr, 0, 1, false, kDirectionNone, buffer));
  EXPECT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + 48), plain);
  reopened->Release(buffer);
}

// Without its password a changed record cannot be encrypted, so the flush has to fail with 10498
// and keep the record for a later attempt.
TEST_F(DataFileTest, EncryptedTableWithoutPasswordNeverWritesPlainRecords) {
  TDataPassword password(engine_);
  password.SetPassword("Secret");
  table_->SetPassword(&password);
  Create(Layout({Field(1, "A", fdInteger)}), password.CheckValue(), true);
  TRecord* record = Fetch(1);
  record->SetRecordID(5);
  file_->Release(record);
  // Takes the password away while the changed record exists only in the cache.
  table_->SetPassword(nullptr);
  EXPECT_EQ(RaisedCode([&] { file_->FlushAll(); }), 10498);
  EXPECT_TRUE(file_->FindCached(1)->Dirty()) << "the unwritten record stays dirty";
  table_->SetPassword(&password);
  EXPECT_TRUE(file_->FlushAll());
}

// ---- Records and the free chain

TEST_F(DataFileTest, RecordHeaderAccessors) {
  Create(Layout({Field(1, "A", fdInteger)}));
  TRecord* record = Fetch(1);
  EXPECT_FALSE(record->Dirty());
  // Stores the link without marking the record. The 7 is in the buffer but stays hidden until the
  // status says free, as the next checks show.
  record->SetNextFreeNoDirty(7);
  EXPECT_FALSE(record->Dirty());
  EXPECT_EQ(record->GetNextFree(), 0) << "a record in use has no next free record";
  record->SetStatus(kRecordFree);
  EXPECT_TRUE(record->Dirty());
  EXPECT_EQ(record->GetNextFree(), 7);
  // The ID is a signed 32-bit number; a negative one must survive both the accessor and the bytes
  // at offset 5.
  record->SetRecordID(-3);
  EXPECT_EQ(record->GetRecordID(), -3);
  const TMD5Digest hash = MD5DigestString("h");
  record->SetRecordHash(hash);
  EXPECT_EQ(record->GetRecordHash(), hash);
  EXPECT_EQ(record->Data()[0], 1);
  EXPECT_EQ(GetInt32LE(record->Data() + 1), 7);
  EXPECT_EQ(GetInt32LE(record->Data() + 5), -3);
  EXPECT_EQ(std::memcmp(record->Data() + 9, hash.data(), 16), 0);
  file_->Release(record);
}

// A record buffer made ready for a load, whatever it held and however it was marked, takes the disk
// image whole and comes out clean, so that a load is never skipped nor leaves bytes of its last record.
TEST_F(DataFileTest, ARecordClearedForALoadTakesTheDiskImageWhole) {
  Create(Layout({Field(1, "A", fdString, 20)}));
  // A record outside the cache, so no fetch or eviction touches the buffer between the steps.
  TRecord record(*file_);
  ASSERT_GE(record.AllocatedSize(), file_->GetRecordSize());
  std::vector<uint8_t> image(static_cast<size_t>(file_->GetRecordSize()));
  // Neighbouring bytes differ, so an image shifted by one byte or loaded only in part would not
  // compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    const char* Name;
    bool Dirty;
  };
  for (const Case& c : {Case{"clean", false}, Case{"dirty", true}}) {
    SCOPED_TRACE(c.Name);
    // Fills the whole allocation, beyond the record size too, so leftovers behind the image would
    // be seen.
    std::memset(record.Data(), 0xAB, static_cast<size_t>(record.AllocatedSize()));
    record.SetDirty(c.Dirty);
    record.ClearForLoad(0);
    EXPECT_FALSE(record.Dirty());
    // A fresh copy for each case, because LoadFromDisk is given a writable pointer and the
    // reference image must stay intact.
    std::vector<uint8_t> bytes = image;
    record.LoadFromDisk(bytes.data());
    EXPECT_EQ(std::vector<uint8_t>(record.Data(), record.Data() + image.size()), image);
    EXPECT_TRUE(std::all_of(record.Data() + image.size(), record.Data() + record.AllocatedSize(),
                            [](uint8_t b) { return b == 0; }))
        << "bytes past the image are cleared";
  }
}

TEST_F(DataFileTest, RecordsOfAFullCacheReuseTheirSlabSlots) {
  // Set before Create, so the cache limits are worked out with the limit of four records.
  engine_.SetMaxTableDataBufferCount(4);
  Create(Layout({Field(1, "A", fdString, 1)}));
  for (int32_t n = 0; n < 20; ++n) AppendRecord(static_cast<char>('a' + n));
  Commit();
  // Empties the cache, then shrinks it back to four; otherwise the later fetches would find free
  // room and force nothing out.
  file_->DiscardAll();
  file_->TrimToLimit();  // the appends grew the cache of the shared table
  ASSERT_EQ(file_->Capacity(), 4);
  // Fills the four places. Each record is released at once, because only a record nobody holds can
  // make way for another.
  for (int32_t number = 1; number <= 4; ++number) file_->Release(Fetch(number));
  const size_t held = file_->Slab().HeldBytes();
  EXPECT_GT(held, 0u);
  // Sixteen misses on a full cache. Checking value and ID shows that a reused slot holds the new
  // record and nothing of the old one: record 5 must carry 'e'.
  for (int32_t number = 5; number <= 20; ++number) {
    TRecord* record = Fetch(number);
    EXPECT_EQ(record->Data()[26], 'a' + number - 1);
    EXPECT_EQ(record->GetRecordID(), number);
    file_->Release(record);
  }
  EXPECT_EQ(file_->CachedCount(), 4);
  EXPECT_EQ(file_->Slab().LiveCount(), 4u) << "every cached record lies in the slab";
  EXPECT_EQ(file_->Slab().HeldBytes(), held) << "misses of a full cache allocate no record memory";
}

TEST_F(DataFileTest, FreeChain) {
  Create(Layout({Field(1, "A", fdString, 1)}));
  EXPECT_EQ(file_->GetFreeRecord(), 1) << "an empty chain gives the next record number";
  for (char c : {'a', 'b', 'c'}) AppendRecord(c);
  EXPECT_EQ(file_->GetFreeRecord(), 4);

  DeleteRecord(2);
  EXPECT_EQ(file_->GetFreeRecord(), 2);
  EXPECT_EQ(Fetch(2)->GetNextFree(), 0) << "deleted with no record free: the end of the chain";
  // The pointer from the fetch above was not kept, so the record is looked up in the cache to give
  // it back.
  file_->Release(file_->FindCached(2));
  DeleteRecord(1);
  EXPECT_EQ(file_->GetFreeRecord(), 1);
  EXPECT_EQ(file_->GetRecordCount(), 1u);
  Commit();

  const std::string raw = Raw();
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  EXPECT_EQ(GetInt32LE(bytes + 25), 1) << "chain head in the header";
  EXPECT_EQ(bytes[1280 + 0], 1);
  EXPECT_EQ(GetInt32LE(bytes + 1280 + 1), 2) << "record 1 -> record 2";
  EXPECT_EQ(bytes[1280 + 32], 1);
  EXPECT_EQ(GetInt32LE(bytes + 1280 + 32 + 1), 0) << "record 2 ends the chain";
  EXPECT_EQ(bytes[1280 + 64], 0);
  EXPECT_EQ(GetInt32LE(bytes + 1280 + 64 + 1), 3) << "a record in use holds its own number";

  // A new record takes the head; the header takes the head's next.
  const int32_t reused = file_->GetFreeRecord();
  TRecord* head = Fetch(reused);
  // Must come before SetStatus(0): a record in use reports 0 as its next free record, and the rest
  // of the chain would be lost. Here the head moves from 1 to 2.
  file_->SetFreeRecord(head->GetNextFree());
  head->SetStatus(0);
  head->SetNextFree(reused);
  file_->Release(head);
  EXPECT_EQ(reused, 1);
  EXPECT_EQ(file_->GetFreeRecord(), 2);
  EXPECT_EQ(file_->GetNextRecordNumber(), 4) << "reusing a record does not grow the file";
}

// Emptying cuts the file back to header and descriptors and returns the counters to their starting
// values. The new values are still pending in memory, so the header is left marked.
TEST_F(DataFileTest, EmptyResetsTheCounters) {
  Create(Layout({Field(1, "A", fdString, 1)}));
  for (char c : {'a', 'b'}) AppendRecord(c);
  DeleteRecord(1);
  file_->SetLastAutoIncValue(12);
  Commit();
  // Drops the cached records first, so none of them can be written back into the emptied file.
  file_->DiscardAll();
  file_->Empty();
  EXPECT_EQ(Raw().size(), 1280u);
  EXPECT_EQ(file_->GetChangeCount(), 0);
  EXPECT_EQ(file_->GetFreeRecord(), 1);
  EXPECT_EQ(file_->GetNextRecordNumber(), 1);
  EXPECT_EQ(file_->GetLastRecordID(), 0);
  EXPECT_EQ(file_->GetLastAutoIncValue(), 0);
  EXPECT_EQ(file_->GetRecordCount(), 0u);
  EXPECT_TRUE(file_->HeaderModified());
}

TEST_F(DataFileTest, CountersWrapToOne) {
  Create(Layout({Field(1, "A", fdInteger)}));
  // One below the 32-bit maximum: the next ID is the maximum, and the one after it is 1, so
  // neither 0 nor a negative number is handed out.
  file_->SetLastRecordID(2147483646);
  EXPECT_EQ(file_->NextRecordID(), 2147483647);
  EXPECT_EQ(file_->NextRecordID(), 1);
  EXPECT_EQ(file_->NextBlobVersion(), 1);
  EXPECT_EQ(file_->NextBlobVersion(), 2);
  file_->SetRecordCount(0);
  // Clears the mark left by the counters above, so the mark checked below can come only from the
  // decrement.
  file_->WriteHeader(false);
  file_->DecRecordCount();
  EXPECT_EQ(file_->GetRecordCount(), 0u) << "never below 0";
  EXPECT_TRUE(file_->HeaderModified()) << "a decrement always marks";
}

// Two file objects on one path stand for two users. ReloadHeader returns true only when the header
// on disk has changed since it was last read, so the second call after one write returns false.
TEST_F(DataFileTest, ReloadHeaderSeesAnotherWriter) {
  Create(Layout({Field(1, "A", fdInteger)}));
  file_->Close();
  file_->Open();
  TDataTable other(*session_, "Shop", "Orders");
  auto second = NewFile(other);
  second->Open();
  EXPECT_FALSE(file_->ReloadHeader());
  second->SetLastAutoIncValue(5);
  second->WriteHeader(false);
  EXPECT_TRUE(file_->ReloadHeader());
  EXPECT_EQ(file_->GetLastAutoIncValue(), 5);
  EXPECT_FALSE(file_->ReloadHeader());
}

// ---- Remote tables

class DataFileRemote : public DataFileTest {
 protected:
  // What a server sends for the table: its header, the password from 4.16 on, and every descriptor.
  std::vector<uint8_t> HeaderReply(int64_t version, const std::string& password, int32_t extraBytes = 0) {
    // Builds the frame from the current state of file_, so a test compares what the remote side
    // reads with the local original.
    TFrameWriter writer(engine_);
    writer.Begin(0);
    // Extra bytes make the header item longer than 512, which a reader has to refuse.
    std::vector<uint8_t> header(512 + extraBytes);
    file_->CopyHeader(header.data());
    writer.WriteParam(header);
    // Version 4.16 is written as 41600; for older versions the item is left out entirely, not sent
    // empty.
    if (version >= 41600) writer.WriteStringParam(password);
    std::vector<uint8_t> image(768);
    for (int32_t n = 1; n <= file_->GetFieldCount(); ++n) {
      // Uses Encode and not EncodeToDisk, so fields such as Origin, which do not reach the file,
      // are part of the reply.
      file_->GetFieldDef(n)->Encode(image.data());
      writer.WriteParam(image);
    }
    writer.Finish({});
    // Returns a copy, since the writer that holds the frame ends with this function.
    return std::vector<uint8_t>(writer.Frame().begin(), writer.Frame().end());
  }
  void Read(TFrameReader& reader, const std::vector<uint8_t>& frame) {
    reader.Assign(frame);
    reader.Decode(nullptr);
  }
};

TEST_F(DataFileRemote, HeaderPasswordAndDescriptorsComeFromTheReply) {
  std::vector<TFieldDescriptor> fields = Layout({Field(1, "Name", fdString, 20), Field(2, "Total", fdFloat)});
  fields[1].Computed = 1;  // memory-only fields travel: the wire carries the whole image
  fields[1].Origin = "orders.total";
  Create(fields);
  file_->SetLastAutoIncValue(17);
  file_->WriteHeader(false);

  // 41500 and 41600 lie on either side of the version that added the password item.
  for (const int64_t version : {int64_t{41500}, int64_t{41600}}) {
    SCOPED_TRACE(version);
    TDataTable remoteTable(*session_, "Shop", "Orders");
    auto remote = NewFile(remoteTable);
    TFrameReader reader(engine_);
    Read(reader, HeaderReply(version, "Secret"));
    remote->ReadRemoteHeader(reader, version);
    // No item is left over, so header, password and descriptors were read in the number the
    // version calls for.
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(remote->HeaderImage(), file_->HeaderImage());
    EXPECT_EQ(remote->GetLastAutoIncValue(), 17);
    EXPECT_FALSE(remote->HeaderModified());
    ASSERT_EQ(remote->GetFieldCount(), 2);
    EXPECT_EQ(*remote->GetFieldDef(1), *file_->GetFieldDef(1));
    EXPECT_EQ(remote->GetFieldDef(2)->Origin, "orders.total");
    EXPECT_EQ(remote->FieldNumberByName("TOTAL"), 2);
    EXPECT_EQ(remoteTable.GetPassword(), version >= 41600 ? "Secret" : "");
  }
}

// Each bad reply must be refused as a whole: after four failures the remote table still has no
// fields and no password.
TEST_F(DataFileRemote, MalformedRepliesChangeNothing) {
  Create(Layout({Field(1, "Name", fdString, 20)}));
  TDataTable remoteTable(*session_, "Shop", "Orders");
  auto remote = NewFile(remoteTable);

  TFrameReader reader(engine_);
  Read(reader, HeaderReply(41600, "", 1));  // a header item of 513 bytes
  EXPECT_EQ(RaisedCode([&] { remote->ReadRemoteHeader(reader, 41600); }), VASKOR_UNCOMPRESS);
  Read(reader, HeaderReply(41600, ""));
  // The reply was built for 41600 but is read as 41500, so the reader expects a descriptor where
  // the password stands.
  EXPECT_EQ(RaisedCode([&] { remote->ReadRemoteHeader(reader, 41500); }), VASKOR_UNCOMPRESS)
      << "the password text read as a descriptor";
  // A header that claims more fields than the reply carries.
  TFrameWriter writer(engine_);
  writer.Begin(0);
  std::array<uint8_t, 512> header;
  file_->CopyHeader(header.data());
  // Claims three fields while the frame ends after the password, so the first descriptor is
  // already missing.
  PutUInt16LE(header.data() + 47, 3);
  writer.WriteParam(header.data(), header.size());
  writer.WriteStringParam("");
  writer.Finish({});
  Read(reader, std::vector<uint8_t>(writer.Frame().begin(), writer.Frame().end()));
  EXPECT_EQ(RaisedCode([&] { remote->ReadRemoteHeader(reader, 41600); }), VASKOR_UNCOMPRESS);
  // This frame carries no password either, yet the error names the corrupt header: the field count
  // is checked before anything behind the header is read.
  PutUInt16LE(header.data() + 47, 1025);
  writer.Begin(0);
  writer.WriteParam(header.data(), header.size());
  writer.Finish({});
  Read(reader, std::vector<uint8_t>(writer.Frame().begin(), writer.Frame().end()));
  EXPECT_EQ(RaisedCode([&] { remote->ReadRemoteHeader(reader, 41600); }), VASKOR_HEADERCORRUPT);

  EXPECT_EQ(remote->GetFieldCount(), 0);
  EXPECT_EQ(remote->GetFieldDef(1), nullptr);
  EXPECT_EQ(remoteTable.GetPassword(), "");
}

TEST_F(DataFileRemote, Counters) {
  Create(Layout({Field(1, "A", fdInteger)}));
  // The order the reader expects: number of record slots, last autoincrement value, last update,
  // record count.
  const auto counters = [&](int32_t slots) {
    TFrameWriter writer(engine_);
    writer.Begin(0);
    writer.WriteInt32(slots);
    writer.WriteInt32(41);
    writer.WriteDouble(EncodeDate(2000, 1, 1));
    writer.WriteUInt32(7);
    writer.Finish({});
    return std::vector<uint8_t>(writer.Frame().begin(), writer.Frame().end());
  };
  TFrameReader reader(engine_);
  Read(reader, counters(9));
  file_->ReadRemoteCounters(reader);
  // The reply carries the number of slots; the file keeps the next record number, which is one
  // higher.
  EXPECT_EQ(file_->GetNextRecordNumber(), 10);
  EXPECT_EQ(file_->GetUnitCount(), 9);
  EXPECT_EQ(file_->GetLastAutoIncValue(), 41);
  EXPECT_EQ(file_->GetLastUpdated(), EncodeDate(2000, 1, 1));
  EXPECT_EQ(GetDoubleLE(file_->HeaderImage().data() + 63), -657068.0);
  EXPECT_EQ(file_->GetRecordCount(), 7u);

  // -1 is no valid number of slots, and for INT32_MAX the next record number would overflow. Both
  // are refused before a counter changes.
  for (const int32_t slots : {-1, INT32_MAX}) {
    Read(reader, counters(slots));
    EXPECT_EQ(RaisedCode([&] { file_->ReadRemoteCounters(reader); }), VASKOR_UNCOMPRESS) << slots;
    EXPECT_EQ(file_->GetNextRecordNumber(), 10);
  }
}

TEST_F(DataFileTest, CacheSizes) {
  Create(Layout({Field(1, "A", fdString, 160)}));  // 25 + 162 = 187, rounded to 192
  EXPECT_EQ(file_->GetUnitSize(), 192);
  EXPECT_EQ(file_->GetPayloadSize(), 192);
  // Each buffer is counted with 40 bytes on top of its 192, which gives 141 buffers; the reserve
  // below is a quarter of that, 35.
  EXPECT_EQ(file_->GetMaxBuffers(), 32768 / 232);
  EXPECT_EQ(file_->GetReserve(), 32768 / 232 / 4);
  EXPECT_EQ(file_->GetProbeDepth(), 4);
  EXPECT_EQ(file_->GetGrowth(), 64);
  // Record numbers start at 1, so the third record lies two records behind the first: 1280 + 384 =
  // 1664.
  EXPECT_EQ(file_->UnitOffset(3), 1280 + 2 * 192);
}

// ---- Lock bytes

class DataFileLocks : public DataFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DataFileLocks, LockBytePositions) {
  const bool large = GetParam();
  // SetUp started the engine without large files, and the setting is applied before Start, so a
  // restart is needed.
  StopEngine();
  StartEngine(large);
  Create(Layout({Field(1, "A", fdInteger)}));
  // Lock bytes are counted down from this top: record n uses top - n, far beyond the data of the
  // table.
  const int64_t top = large ? INT64_MAX : 0xFFFFFFFFLL;
  const int64_t maxRecords = large ? 1'000'000'000 : 200'000'000;
  if (!large) {
    EXPECT_EQ(top - maxRecords, 4094967295LL);
  }
  // Whether one byte is free: taken and given back at once.
  auto isFree = [&](int64_t offset) {
    // Relies on a lock already held through this same file object refusing a second one, as the
    // repeated LockRecordByte(5) also shows. The byte is given back, so the probe leaves no trace.
    if (!file_->LockRange(true, offset, 1)) return false;
    EXPECT_TRUE(file_->LockRange(false, offset, 1));
    return true;
  };

  EXPECT_TRUE(file_->LockRecordByte(5));
  EXPECT_FALSE(isFree(top - 5));
  EXPECT_TRUE(isFree(top - 4));
  EXPECT_TRUE(isFree(top - 6));
  EXPECT_FALSE(file_->LockRecordByte(5)) << "a second lock of the same record fails";
  EXPECT_TRUE(file_->UnlockRecordByte(5));
  EXPECT_TRUE(isFree(top - 5));

  // One range covers the bytes of every possible record, from top - maxRecords up to top - 1, so
  // it conflicts with any single record lock.
  EXPECT_TRUE(file_->LockAllRecords());
  EXPECT_FALSE(isFree(top - maxRecords));
  EXPECT_FALSE(isFree(top - 1));
  // Left out for large files, where the top is INT64_MAX and a range of one byte there would end
  // past the signed 64-bit maximum.
  if (!large) {
    EXPECT_TRUE(isFree(top)) << "the byte at the top itself is no record's";
  }
  // The first byte below the record range, which is the place of semaphore 1.
  EXPECT_TRUE(isFree(top - maxRecords - 1));
  EXPECT_FALSE(file_->LockRecordByte(1));
  EXPECT_TRUE(file_->UnlockAllRecords());
  EXPECT_TRUE(file_->LockRecordByte(1));
  EXPECT_TRUE(file_->UnlockRecordByte(1));

  // Semaphore n sits at top - maxRecords - n; without large files number 3 is byte 4,094,967,292.
  EXPECT_TRUE(file_->LockSemaphoreByte(3));
  EXPECT_FALSE(isFree(top - maxRecords - 3));
  EXPECT_TRUE(isFree(top - maxRecords - 2));
  EXPECT_TRUE(file_->LockAllRecords()) << "semaphores lie below the record range";
  EXPECT_TRUE(file_->UnlockAllRecords());
  EXPECT_TRUE(file_->UnlockSemaphoreByte(3));
  EXPECT_FALSE(file_->UnlockSemaphoreByte(3)) << "nothing held any more";
}

// Runs the lock test once per setting and names the two runs, so a failure shows which top was in
// use.
INSTANTIATE_TEST_SUITE_P(BothLockTops, DataFileLocks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LargeFiles") : std::string("Default");
                         });

}  // namespace
}  // namespace vaskor
