// Alter table: definitions rewritten in place, records copied with their values converted, losses put to
// the data-lost callback, and a stop that leaves every file of the table as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/engine.h"
#include "platform/os/os.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_death.h"
#include "engine/storage/sharing/table.h"
#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {
namespace {

// One call of the data-lost callback. The comparison lets a test check the whole list of calls,
// including their order and number.
struct Loss {
  TDataLossCause Cause;
  std::string Context;
  friend bool operator==(const Loss&, const Loss&) = default;
};

class AlterTest : public EditTest {
 protected:
  // "items" without the full-text index; rows A/10, B/20, C/20 with notes "abc", "12", none.
  void MakeRows() {
    // The full-text index is left out here so that a test can add Notes to it later.
    MakeItems(0, ItemFields(), false);
    CursorHolder cursor(OpenItems(true));
    Append(*cursor, "A", 10, "abc");
    // The three notes cover the cases of a conversion to integer: "abc" fails, "12" succeeds, and
    // the null of C has nothing to lose.
    Append(*cursor, "B", 20, "12");
    Append(*cursor, "C", 20);
  }

  // The current definitions, to be changed by the test.
  std::vector<TFieldDescriptor> Fields() {
    CursorHolder cursor(OpenItems(true));
    std::vector<TFieldDescriptor> fields;
    // Definitions are numbered from 1 but the vector from 0, so fields[2] is Amount and fields[3]
    // is Notes.
    for (int32_t n = 1; n <= cursor->FieldCount(); ++n) fields.push_back(*cursor->Table()->GetFieldDef(n));
    return fields;
  }
  std::array<TIndexDescriptor, kIndexSlotCount> Indexes() {
    CursorHolder cursor(OpenItems(true));
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    // The bound is inclusive because the count covers only the secondary indexes and slot 0 is the
    // primary one. The full-text index has a fixed slot outside this range, so it is fetched by
    // itself.
    for (int32_t n = 0; n <= cursor->GetIndexCount(); ++n) indexes[static_cast<size_t>(n)] = cursor->GetIndexDef(n);
    indexes[kTextIndexSlot] = cursor->GetIndexDef(kTextIndexSlot);
    return indexes;
  }

  // Alters "items"; `answer` decides each loss (continue, stop asking), all of which are recorded.
  void Alter(std::vector<TFieldDescriptor> fields, std::array<TIndexDescriptor, kIndexSlotCount> indexes,
             int32_t indexCount, const std::function<void(bool&, bool&)>& answer = {}, bool noBackup = true,
             const std::string& description = "Items") {
    CursorHolder cursor(NewCursor("items", true));
    cursor->SetOnDataLost(nullptr, [&](void*, TDataLossCause cause, const std::string& context, bool& go,
                                       bool& stop) {
      // The loss is recorded before it is answered, so a stop is in the list too. Without an
      // answer, go and stop keep the values they arrive with, which let the alter continue and ask
      // again.
      losses_.push_back({cause, context});
      if (answer) answer(go, stop);
    });
    // The -1 keeps the last auto-increment value of the table, and the null stop list keeps its
    // stop words.
    cursor->AlterTable(0, 1, 0, false, "", description, 4096, 512, -1, nullptr, {}, {}, noBackup, fields, indexCount,
                       indexes);
  }

  // Per record in primary-index (ID) order: its name, then each later field as text.
  std::vector<std::string> Rows() {
    CursorHolder cursor(OpenItems(true));
    std::vector<std::string> rows;
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      // The first field is skipped, since its value only shows in the order of the rows. A null
      // integer reads as 0 and gives "0(null)", which tells it apart from a stored zero.
      std::string row = GetText(*cursor, record, "Name");
      for (int32_t n = 3; n <= cursor->FieldCount(); ++n) {
        const TFieldDescriptor* field = cursor->GetFieldDef(n);
        // The buffer must hold the longest string field with its terminator. The zero fill makes
        // it an empty string if nothing is written to it.
        std::vector<char> text(256, 0);
        bool isNull = false;
        if (field->DataType == fdInteger) {
          row += "|" + std::to_string(GetInt(*cursor, record, field->Name, &isNull));
        } else {
          cursor->GetField(field->FieldNumber, record.data(), isNull, text.data());
          row += "|" + std::string(text.data());
        }
        if (isNull) row += "(null)";
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::vector<char> Bytes(const std::string& name) {
    // A file that cannot be opened gives an empty vector, not a failure.
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  size_t FileCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(Path("")), {}));
  }

  std::vector<Loss> losses_;
};

TEST_F(AlterTest, ARenameAndANewDescriptionRewriteTheDefinitionsInPlace) {
  MakeRows();
  const std::vector<char> before = Bytes("items.dat");
  std::vector<TFieldDescriptor> fields = Fields();
  // Only the name differs; number, type and size stay the same, so no record needs a new layout.
  fields[3].Name = "Remarks";
  Alter(fields, Indexes(), 2, {}, true, "Renamed");
  EXPECT_TRUE(losses_.empty());
  CursorHolder cursor(OpenItems(true));
  EXPECT_NE(cursor->GetFieldDefByName("Remarks"), nullptr);
  EXPECT_EQ(cursor->GetTableDescription(), "Renamed");
  // The records stay where they were, byte for byte.
  const std::vector<char> after = Bytes("items.dat");
  // The first 3584 bytes (512 plus 4 fields of 768) are left out, as the new name and description
  // are written there.
  const size_t header = 512 + 768 * 4;
  // This must be an ASSERT: the comparison below takes its length from the old bytes and would run
  // past the end of a shorter new file.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin() + header, before.end(), after.begin() + header));
}

TEST_F(AlterTest, ValuesAreConvertedAndWhatCannotBeIsReported) {
  MakeRows();
  std::vector<TFieldDescriptor> fields = Fields();
  // Amount becomes a string of 10, Notes an integer, and a new field 9 is added.
  fields[2].DataType = fdString;
  fields[2].Size = 10;
  // The limits were set for the integer type, so they are cleared together with it.
  fields[2].MinValue.clear();
  fields[2].MaxValue.clear();
  fields[3].DataType = fdInteger;
  fields[3].Size = 0;
  // No old field has the number 9, so there is nothing to copy into this one and it is null in
  // each row.
  fields.push_back(Field(9, "Extra", fdInteger));
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = Indexes();
  Alter(fields, indexes, 2);
  // Only "abc" is a loss. The text "12" becomes 12, the null stays null, and the amounts fit into
  // 10 characters. Record A is kept, with its note turned to null.
  EXPECT_EQ(losses_, (std::vector<Loss>{{dlFieldConversion, "Notes"}}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A|10|0(null)|0(null)", "B|20|12|0(null)", "C|20|0(null)|0(null)"}));
  CursorHolder cursor(OpenItems(true));
  // The copy keeps the table's id counter, so the next append would not reuse an id.
  EXPECT_EQ(cursor->GetLastRecordID(), 3);
  EXPECT_EQ(cursor->GetRecordCount(), 3);
}

TEST_F(AlterTest, ADroppedFieldIsAskedPerRecordUntilTheCallbackStopsAsking) {
  struct Case {
    const char* Name;
    bool StopAsking;
    size_t Asked;
  };
  // The loss is put once per record, even for C, whose note is null. With stop set on the first
  // call, the other two records lose the field unasked.
  for (const Case& c : {Case{"asked every time", false, 3}, Case{"asked once", true, 1}}) {
    SCOPED_TRACE(c.Name);
    losses_.clear();
    MakeRows();
    std::vector<TFieldDescriptor> fields = Fields();
    fields.erase(fields.begin() + 3);  // Notes
    Alter(fields, Indexes(), 2, [&](bool&, bool& stop) { stop = c.StopAsking; });
    EXPECT_EQ(losses_.size(), c.Asked);
    EXPECT_EQ(losses_.front(), (Loss{dlFieldDeletion, "Notes"}));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"A|10", "B|20", "C|20"}));
    // Both files have to go before MakeRows can create the table again for the next case.
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
  }
}

TEST_F(AlterTest, DuplicatesOfAnIndexMadeUniqueAreDroppedWhenTheCallbackGoesOn) {
  MakeRows();
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = Indexes();
  // B and C both have the amount 20. B comes first and keeps its key, so C is the record that is
  // dropped.
  indexes[2].Unique = 1;
  indexes[2].KeySize = 0;
  Alter(Fields(), indexes, 2);
  // For a key violation the context is the name of the index, not of a field.
  EXPECT_EQ(losses_, (std::vector<Loss>{{dlKeyViolation, "ByAmount"}}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A|10|abc", "B|20|12"}));
}

TEST_F(AlterTest, IndexChangesAloneRebuildOnlyTheChangedIndexesInPlace) {
  MakeRows();
  const std::vector<char> data = Bytes("items.dat");
  std::vector<IndexEntry> byName;
  {
    CursorHolder cursor(OpenItems(true));
    byName = Entries(*cursor->Table(), 1);
  }
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = Indexes();
  // ByAmount becomes descending, and Notes joins the full-text index.
  indexes[2].DescendingOption = 1;
  // Descending order takes both the option of the index and the flag of the field within it.
  indexes[2].Descending[0] = 1;
  indexes[kTextIndexSlot].FieldNumbers[0] = 4;
  indexes[kTextIndexSlot].FieldCount = 1;
  Alter(Fields(), indexes, 2);
  EXPECT_TRUE(losses_.empty());
  EXPECT_EQ(Bytes("items.dat").size(), data.size()) << "no copy of the records";
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  const std::vector<IndexEntry> after = Entries(table, 1);
  ASSERT_EQ(after.size(), byName.size());
  // ByName was not changed, so its entries must still lead to the same records in the same order.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Record, byName[i].Record);
  std::vector<int32_t> amounts;
  for (const IndexEntry& entry : Entries(table, 2)) amounts.push_back(entry.Record);
  EXPECT_EQ(amounts.size(), 3u);
  // Record 1 has the amount 10 and the other two have 20. The order between those two is not
  // checked.
  EXPECT_EQ(amounts.back(), 1) << "the lowest amount last";
  // Record C has no notes and adds no word.
  EXPECT_EQ(Words(table).size(), 2u) << "abc and 12";
  // A rebuild that succeeds leaves no backup of the index file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("items" + engine_.TableIndexBackupExtension())));
}

TEST_F(AlterTest, AStopOfAnIndexRebuildPutsTheIndexFileBackAndKeepsEveryRecord) {
  MakeRows();
  const std::vector<char> data = Bytes("items.dat");
  const std::vector<char> index = Bytes("items.idx");
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = Indexes();
  indexes[2].Unique = 1;
  indexes[2].KeySize = 0;
  // The callback refuses the first violation, C against B on the amount 20, so the half-built
  // index must be given up.
  Alter(Fields(), indexes, 2, [](bool& go, bool&) { go = false; });
  EXPECT_EQ(losses_, (std::vector<Loss>{{dlKeyViolation, "ByAmount"}}));
  // Compared byte for byte, so even a rewritten definition or counter would be noticed.
  EXPECT_EQ(Bytes("items.dat"), data);
  EXPECT_EQ(Bytes("items.idx"), index);
  EXPECT_EQ(Rows().size(), 3u);
  CursorHolder cursor(NewCursor("items", true));
  // With these arguments the call only verifies the table; its result says whether the table is
  // sound.
  EXPECT_TRUE(cursor->RepairTable(true, false, false, false, false));
}

// Without a data-lost callback a lost value is accepted, but no record is given up: an alter that would
// drop one raises that record's error and leaves every file as it was.
TEST_F(AlterTest, WithoutACallbackAnAlterThatWouldDropARecordIsRefused) {
  using Definitions =
      std::function<void(std::vector<TFieldDescriptor>&, std::array<TIndexDescriptor, kIndexSlotCount>&)>;
  // Shared by two cases that reach the same violation by different routes.
  const auto unique = [](std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
    indexes[2].Unique = 1;
    indexes[2].KeySize = 0;
  };
  // Index is the index name the error must carry, and is empty where the error is not about an
  // index.
  struct Case {
    const char* Name;
    Definitions Change;
    uint16_t Code;
    std::string Index;
  };
  const std::vector<Case> cases = {
      {"an index made unique, rebuilt in place", [&](auto&, auto& indexes) { unique(indexes); },
       VASKOR_KEYVIOL, "ByAmount"},
      {"an index made unique beside a new field size",
       [&](auto& fields, auto& indexes) {
         // The new size changes the record layout, so the records are copied and the violation
         // arises during the copy, not in an index rebuild.
         fields[3].Size = 40;
         unique(indexes);
       },
       VASKOR_KEYVIOL, "ByAmount"},
      {"a least value that a record is below", [](auto& fields, auto&) { fields[2].MinValue = "15"; },
       VASKOR_MINVALERR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeRows();
    const std::vector<char> data = Bytes("items.dat");
    const std::vector<char> index = Bytes("items.idx");
    const size_t files = FileCount();
    std::vector<TFieldDescriptor> fields = Fields();
    std::array<TIndexDescriptor, kIndexSlotCount> indexes = Indexes();
    c.Change(fields, indexes);
    const TRaisedError raised = RaisedError([&] {
      // The cursor is made here and not through Alter(), because that helper sets a callback and
      // this test needs a cursor without one.
      CursorHolder cursor(NewCursor("items", true));
      cursor->AlterTable(0, 1, 0, false, "", "Items", 4096, 512, -1, nullptr, {}, {}, true, fields, 2,
                         indexes);
    });
    EXPECT_EQ(raised.Code, c.Code);
    EXPECT_EQ(raised.Index, c.Index);
    EXPECT_EQ(Bytes("items.dat"), data);
    EXPECT_EQ(Bytes("items.idx"), index);
    EXPECT_EQ(FileCount(), files) << "no work table or backup left behind";
    EXPECT_EQ(Rows().size(), 3u);
    {
      // The braces release this cursor before the files are removed.
      CursorHolder verifier(NewCursor("items", true));
      EXPECT_TRUE(verifier->RepairTable(true, false, false, false, false));
    }
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
  }

  // A field left out loses only values: that goes through unasked.
  MakeRows();
  std::vector<TFieldDescriptor> fields = Fields();
  // A dropped field gives up values but no record, which is the difference from the cases above.
  fields.erase(fields.begin() + 3);  // Notes
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = Indexes();
  {
    CursorHolder cursor(NewCursor("items", true));
    cursor->AlterTable(0, 1, 0, false, "", "Items", 4096, 512, -1, nullptr, {}, {}, true, fields, 2, indexes);
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A|10", "B|20", "C|20"}));
}

TEST_F(AlterTest, AStopLeavesEveryFileAsItWas) {
  MakeRows();
  const std::vector<char> data = Bytes("items.dat");
  const std::vector<char> index = Bytes("items.idx");
  const size_t files = FileCount();
  std::vector<TFieldDescriptor> fields = Fields();
  fields[3].DataType = fdInteger;
  fields[3].Size = 0;
  // The loss comes from the note "abc" of the first record. The refusal ends the alter there, so
  // the callback is called once.
  Alter(fields, Indexes(), 2, [](bool& go, bool&) { go = false; });
  EXPECT_EQ(losses_.size(), 1u);
  EXPECT_EQ(Bytes("items.dat"), data);
  EXPECT_EQ(Bytes("items.idx"), index);
  EXPECT_EQ(FileCount(), files) << "no work table or backup left behind";
}

TEST_F(AlterTest, TheOldFilesAreKeptUnderTheBackupExtensionsUnlessNoBackupIsSet) {
  // The new field forces a copy of the table in both rounds, so that there are old files to keep
  // or drop.
  for (const bool noBackup : {false, true}) {
    SCOPED_TRACE(noBackup);
    MakeRows();
    const std::vector<char> data = Bytes("items.dat");
    std::vector<TFieldDescriptor> fields = Fields();
    fields.push_back(Field(9, "Extra", fdInteger));
    Alter(fields, Indexes(), 2, {}, noBackup);
    const std::string backup = "items" + engine_.TableDataBackupExtension();
    EXPECT_EQ(std::filesystem::exists(Path(backup)), !noBackup);
    if (!noBackup) {
      // The backup is the old data file itself, unchanged.
      EXPECT_EQ(Bytes(backup), data);
    }
    EXPECT_EQ(Rows().size(), 3u);
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) {
      const std::string name = entry.path().filename().string();
      // Matching the prefix also removes the backups, which would otherwise be found in the next
      // round.
      if (name.rfind("items", 0) == 0) std::filesystem::remove(entry.path());
    }
  }
}

// In a child: "t" (Name string 20, primary index; Memo) with three records, altered by adding an integer
// field, or checked.
struct AlterSide : TProcessSide {
  explicit AlterSide(const std::string& folder) : TProcessSide(folder, kShortWaits) {}
  std::vector<TFieldDescriptor> Fields() {
    return {Field(1, "Name", fdString, 20), Field(2, "Memo", fdBlob, 0, fsMemo)};
  }
  std::array<TIndexDescriptor, kIndexSlotCount> Indexes() {
    // Only slot 0 is filled: the primary index on Name. The other slots stay empty, in line with
    // the count of 0 secondary indexes passed below.
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    return indexes;
  }
  void Build() {
    std::vector<TFieldDescriptor> fields = Fields();
    auto indexes = Indexes();
    TDataCursor* creator = TDataCursor::Create(*Db);
    creator->SetTableName("t");
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes, false);
    // The creating cursor is freed before the table is opened again for the appends.
    creator->FreeCursor();
    TDataCursor& cursor = Open("t");
    for (const char* name : {"A", "B", "C"}) {
      std::vector<uint8_t> record(cursor.RecordSize());
      cursor.InitRecord(record.data());
      cursor.PutField(1, record.data(), false, false, name);
      // At 150 bytes each memo is longer than the 64-byte block size given above, so it spans
      // several blocks. An alter then has chains of blocks to copy, not just single ones.
      const std::string memo(150, name[0]);
      // The blob is opened on the record buffer and filled before the append, and freed only after
      // it, so that it is still there when the record is written.
      cursor.OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
      cursor.PutBlob(2, record.data(), false, static_cast<int32_t>(memo.size()), memo.data(), 0);
      cursor.AppendRecord(record.data(), true, true);
      cursor.FreeBlob(2, record.data(), false, false);
    }
  }
  void Alter() {
    std::vector<TFieldDescriptor> fields = Fields();
    fields.push_back(Field(9, "Extra", fdInteger));
    auto indexes = Indexes();
    Cursor = TDataCursor::Create(*Db);
    Cursor->SetTableName("t");
    Cursor->SetExclusive(true);
    // No callback is set, and none is needed: adding a field loses no value and no record.
    Cursor->AlterTable(0, 1, 0, false, "", "", 4096, 64, -1, nullptr, {}, {}, true, fields, 0, indexes);
  }
  // 0 when the table verifies sound and holds the three records with two or three fields, else 1.
  int Check() {
    Cursor = TDataCursor::Create(*Db);
    Cursor->SetTableName("t");
    Cursor->SetExclusive(true);
    // The check verifies first and opens afterwards, so a damaged table is reported as 1 before
    // any record is counted.
    if (!Cursor->RepairTable(true, false, false, false, false)) return 1;
    Cursor->OpenCursor();
    // Two fields mean that the kill came before the new table took over, three that it came after.
    // Both are accepted as long as all three records are there.
    const bool shape = Cursor->FieldCount() == 2 || Cursor->FieldCount() == 3;
    return shape && Cursor->GetRecordCount() == 3 ? 0 : 1;
  }
};

// The alter of a table built in a folder of its own, killed at every death point of `killer`'s kind; with
// `clean`, the check also wants no work file left beside the table.
void KillAlterAtEvery(decltype(&KillAtEveryWrite) killer, bool clean) {
  TempDir dir;
  const std::string folder = dir.Path();
  TChildProcess build([&](TChildProcess&) {
    AlterSide side(folder);
    side.Build();
    return 0;
  });
  // The build has to be finished and successful before the snapshot below is taken, so that the
  // snapshot holds a complete table.
  ASSERT_EQ(build.Finish(), 0);
  killer(folder, Snapshot(folder), [&](const TArm& arm) {
           AlterSide side(folder);
           // Arming comes after the set-up of the side, so that the deaths fall in the alter and
           // not in the preparation.
           arm();
           side.Alter();
         },
         [&] {
           const int result = AlterSide(folder).Check();
           // An unsound table gives 1, while work files give ten times their number: two files
           // left give 20. The two kinds of failure can thus be told apart.
           return result != 0 || !clean ? result : static_cast<int>(LeftOverFiles(folder).size()) * 10;
         },
         200);
}

TEST(AlterDeath, AnAlterKilledAtAnyWriteLeavesTheOldOrTheNewTableSound) {
  // Work files are tolerated here; only the soundness of the table is asked for.
  KillAlterAtEvery(KillAtEveryWrite, false);
}

TEST(AlterDeath, AnAlterKilledAtAnyRenameLeavesTheOldOrTheNewTableSoundAndNoWorkFiles) {
  KillAlterAtEvery(KillAtEveryRename, true);
}

}  // namespace
}  // namespace vaskor::test
