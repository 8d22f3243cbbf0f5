// Tests of record editing by two processes on one table: appends and deletes that run at the same time
// serialize on the table write lock, each process picking up the other's records, free slots and counters
// before it writes. The child is forked before the parent opens any file; every wait is bounded.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursorfixture.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"

namespace vaskor::test {
namespace {

constexpr int kEach = 150;

// One process's engine, session and database; lock waits long enough for the other process's writes.
struct TSide : TProcessSide {
  explicit TSide(const std::string& folder) : TProcessSide(folder, kPatientWaits) {}
  // Name (string 20, unique index "ByName"), Amount (integer); the default primary index.
  void Create() {
    std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[1].Name = "ByName";
    indexes[1].FieldNumbers[0] = 1;
    indexes[1].Unique = 1;
    TDataCursor* creator = TDataCursor::Create(*Db);
    creator->SetTableName("items");
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields, 1, indexes,
                         false);
    creator->FreeCursor();
  }
  TDataCursor& Open() { return TProcessSide::Open("items"); }
  void Append(const std::string& name, int32_t amount) {
    std::vector<uint8_t> record(Cursor->RecordSize());
    Cursor->InitRecord(record.data());
    Cursor->PutField(1, record.data(), false, false, name.c_str());
    uint8_t value[4];
    PutInt32LE(value, amount);
    Cursor->PutField(2, record.data(), false, false, value);
    Cursor->AppendRecord(record.data(), true, true);
  }
  // Deletes every record whose name starts with `prefix` and ends in an even number. A delete leaves
  // the cursor on the next record, which the following read steps over: passes repeat until none is left.
  int DeleteEven(char prefix) {
    int deleted = 0;
    std::vector<uint8_t> record(Cursor->RecordSize());
    for (int pass = -1; pass != 0;) {
      pass = 0;
      Cursor->SetToBegin();
      while (Cursor->GetNextRecord(record.data()) == 0) {
        const char* name = reinterpret_cast<const char*>(record.data() + kRecordHeaderSize + 1);
        if (name[0] == prefix && std::atoi(name + 1) % 2 == 0) {
          Cursor->DeleteRecord(record.data(), true);
          ++pass;
        }
      }
      deleted += pass;
    }
    return deleted;
  }
};

std::string Name(char prefix, int i) {
  char text[8];
  std::snprintf(text, sizeof(text), "%c%03d", prefix, i);
  return text;
}

TEST(EditProcessTest, AppendsAndDeletesOfTwoProcessesAllLand) {
  TempDir dir;
  const std::string folder = dir.Path();
  TChildProcess child([folder](TChildProcess& self) {
    TSide side(folder);
    side.Create();
    side.Open();
    if (!self.Tell('c') || !self.Await('g')) return 1;
    for (int i = 0; i < kEach; ++i) side.Append(Name('C', i), i);
    if (side.DeleteEven('C') != kEach / 2) return 2;
    // Refilling the freed slots while the other process may still be writing.
    for (int i = kEach; i < kEach + kEach / 2; ++i) side.Append(Name('C', i), i);
    if (!self.Tell('d') || !self.Await('e')) return 3;
    return 0;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('c'));
  {
    TSide side(folder);
    side.Open();
    ASSERT_TRUE(child.Tell('g'));
    for (int i = 0; i < kEach; ++i) side.Append(Name('P', i), i);
    EXPECT_EQ(side.DeleteEven('P'), kEach / 2);
    ASSERT_TRUE(child.Await('d'));

    // Read back through a fresh cursor: every record of both, once, with its own slot and id. Only a
    // strict read re-reads headers that nothing in this process has missed in its caches.
    side.Session->SetStrictChangeDetection(true);
    TDataCursor* reader = TDataCursor::Create(*side.Db);
    reader->SetTableName("items");
    reader->OpenCursor();
    TDataTable& table = *reader->Table();
    const int expected = kEach / 2 + kEach;
    EXPECT_EQ(table.GetRecordCount(), static_cast<uint32_t>(expected));
    std::set<std::string> names;
    std::set<int32_t> ids;
    std::vector<uint8_t> record(reader->RecordSize());
    reader->SetToBegin();
    while (reader->GetNextRecord(record.data()) == 0) {
      names.insert(reinterpret_cast<const char*>(record.data() + kRecordHeaderSize + 1));
      ids.insert(GetInt32LE(record.data() + kRecordIdOffset));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(expected));
    EXPECT_EQ(ids.size(), static_cast<size_t>(expected));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(names.count(Name('P', i)), i % 2 == 0 ? 0u : 1u) << Name('P', i);
    }
    for (int i = 0; i < kEach + kEach / 2; ++i) {
      EXPECT_EQ(names.count(Name('C', i)), i < kEach && i % 2 == 0 ? 0u : 1u) << Name('C', i);
    }
    // The secondary index agrees, and no slot is both in use and on the free list.
    reader->SetIndexName("ByName");
    int counted = 0;
    reader->SetToBegin();
    while (reader->GetNextRecord(record.data()) == 0) ++counted;
    EXPECT_EQ(counted, expected);
    int32_t free = table.GetFreeRecord();
    std::set<int32_t> freeSlots;
    while (free != 0 && free <= table.GetPhysicalRecordCount() && freeSlots.insert(free).second) {
      TRecord* slot = nullptr;
      ASSERT_TRUE(table.GetRecord(nullptr, free, false, kDirectionNone, slot));
      EXPECT_EQ(slot->GetStatus(), kRecordFree);
      free = slot->GetNextFree();
      table.ReleaseRecord(slot);
    }
    EXPECT_EQ(static_cast<int32_t>(freeSlots.size()) + expected, table.GetPhysicalRecordCount());
    reader->FreeCursor();
  }
  ASSERT_TRUE(child.Tell('e'));
  EXPECT_EQ(child.Finish(), 0);
}

}  // namespace
}  // namespace vaskor::test
