// BLOB access across processes: a cursor holding a record read before another process rewrote or
// deleted the record's BLOB reads the value that is stored now, or learns that the record is gone. The
// child is forked before the parent opens any file; every wait is bounded.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursorfixture.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"

namespace vaskor::test {
namespace {

constexpr int32_t kDocData = 2;

std::vector<uint8_t> SeededBytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// One process's engine, session and database over the table "docs": Name (string 20, primary index)
// and Data (a BLOB in blocks of 64 bytes).
struct TBlobSide : TProcessSide {
  explicit TBlobSide(const std::string& folder) : TProcessSide(folder, kPatientWaits) {}
  void Create() {
    std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(kDocData, "Data", fdBlob)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    TDataCursor* creator = TDataCursor::Create(*Db);
    creator->SetTableName("docs");
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                         false);
    creator->FreeCursor();
  }
  TDataCursor& Open() { return TProcessSide::Open("docs"); }
  std::vector<uint8_t> First() {
    std::vector<uint8_t> record(Cursor->RecordSize());
    Cursor->SetToBegin();
    EXPECT_EQ(Cursor->GetNextRecord(record.data()), 0);
    return record;
  }
  std::vector<uint8_t> Read(std::vector<uint8_t>& record) {
    std::vector<uint8_t> value(
        static_cast<size_t>(Cursor->OpenBlob(kDocData, record.data(), false, false, false, 1)));
    Cursor->GetBlob(kDocData, record.data(), false, static_cast<int32_t>(value.size()), 0, value.data());
    Cursor->FreeBlob(kDocData, record.data(), false, false);
    return value;
  }
  // The first record's value replaced.
  void Rewrite(const std::vector<uint8_t>& value) {
    std::vector<uint8_t> record = First();
    std::vector<uint8_t> edit = record;
    EXPECT_EQ(Cursor->GetCurRecord(edit.data(), true), 0);
    Cursor->OpenBlob(kDocData, record.data(), false, false, false, kBlobOpenReadWrite);
    Cursor->TruncateBlob(kDocData, record.data(), false, 0);
    Cursor->PutBlob(kDocData, record.data(), false, static_cast<int32_t>(value.size()), value.data(), 0);
    Cursor->ModifyRecord(record.data(), true, true);
    Cursor->FreeBlob(kDocData, record.data(), false, false);
  }
};

TEST(BlobProcessTest, AStaleRecordReadsWhatTheOtherProcessWroteOrLearnsItIsGone) {
  TempDir dir;
  const std::string folder = dir.Path();
  TChildProcess child([folder](TChildProcess& self) {
    if (!self.Await('a')) return 1;
    TBlobSide side(folder);
    side.Open();
    side.Rewrite(SeededBytes(3000, 2));
    if (!self.Tell('b') || !self.Await('c')) return 2;
    std::vector<uint8_t> record = side.First();
    side.Cursor->DeleteRecord(record.data(), true);
    if (!self.Tell('d') || !self.Await('e')) return 3;
    return 0;
  });
  ASSERT_TRUE(child.Started());
  {
    TBlobSide side(folder);
    side.Create();
    TDataCursor& cursor = side.Open();
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.InitRecord(record.data());
    cursor.PutField(1, record.data(), false, false, "one");
    const std::vector<uint8_t> first = SeededBytes(500, 1);
    cursor.OpenBlob(kDocData, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor.PutBlob(kDocData, record.data(), false, static_cast<int32_t>(first.size()), first.data(), 0);
    cursor.AppendRecord(record.data(), true, true);
    cursor.FreeBlob(kDocData, record.data(), false, false);
    // Read once, so that the old chain sits in this process's cache.
    std::vector<uint8_t> stale = side.First();
    EXPECT_EQ(side.Read(stale), first);
    side.Session->SetStrictChangeDetection(true);
    ASSERT_TRUE(child.Tell('a'));
    ASSERT_TRUE(child.Await('b'));

    std::vector<uint8_t> older = stale;
    EXPECT_EQ(side.Read(older), SeededBytes(3000, 2));
    EXPECT_NE(GetInt32LE(older.data() + cursor.GetFieldDef(kDocData)->RecordOffset + 5),
              GetInt32LE(stale.data() + cursor.GetFieldDef(kDocData)->RecordOffset + 5));

    ASSERT_TRUE(child.Tell('c'));
    ASSERT_TRUE(child.Await('d'));
    EXPECT_EQ(RaisedError([&] { side.Read(stale); }).Code, VASKOR_KEYORRECDELETED);
    EXPECT_EQ(cursor.OpenBlobCount(), 0);
  }
  ASSERT_TRUE(child.Tell('e'));
  EXPECT_EQ(child.Finish(), 0);
}

}  // namespace
}  // namespace vaskor::test
