// Tests of the operations on a whole table: delete, rename, empty, optimize and copy, their guards, and
// the refusal to delete, rename or replace a table whose files another handle holds open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/strings.h"
#include "platform/rtl/stringlist.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/support/child_process.h"

namespace vaskor::test {
namespace {

// Fixture for the whole-table operations. The tests build a small table, run one operation through
// a cursor, then mostly open the result with a new cursor, so that what is checked comes from the
// files and not from the state of the cursor that did the work.
class TableOpsTest : public EditTest {
 protected:
  // Items Apple 10, Pear 40, Fig 30, Plum 20, Quince 50; Pear and Quince deleted again, which leaves
  // two free slots (2 and 5) among three records.
  void MakeItemsWithGaps() {
    MakeItems();
    CursorHolder cursor(OpenItems(true));
    Append(*cursor, "Apple", 10, "crisp apple");
    Append(*cursor, "Pear", 40, "soft pear");
    Append(*cursor, "Fig", 30, "sweet fig");
    Append(*cursor, "Plum", 20, "dark plum");
    Append(*cursor, "Quince", 50, "hard quince");
    // Slots follow the order of appending, so this frees one slot between live records and the
    // last one. Code that stops at the first gap or trusts the last slot would show up.
    for (const char* name : {"Pear", "Quince"}) {
      std::vector<uint8_t> record = Seek(*cursor, name);
      cursor->DeleteRecord(record.data(), true);
    }
  }

  bool Exists(const std::string& file) const { return std::filesystem::exists(Path(file)); }

  // The names of the records in the cursor's order.
  std::vector<std::string> Names(TDataCursor& cursor) {
    std::vector<std::string> names;
    std::vector<uint8_t> record(cursor.RecordSize());
    // The walk moves the caller's cursor and leaves it behind the last record. The order is that
    // of the active index: Apple, Plum, Fig by amount, but Apple, Fig, Plum by name.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) names.push_back(GetText(cursor, record, "Name"));
    return names;
  }

  // Every live record has its key in every index and its words, and no index names another slot.
  static void ExpectKeysOfEveryRecord(TDataCursor& cursor) {
    TDataTable& table = *cursor.Table();
    std::vector<std::vector<uint8_t>> live;
    std::vector<int32_t> numbers;
    // Slots count from 1, and the physical count includes the free ones, so the status byte
    // decides which images are live. The two lists stay parallel: live[i] is the image in slot
    // numbers[i].
    for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
      std::vector<uint8_t> image = Stored(table, n);
      if (image[kRecordStatusOffset] == kRecordFree) continue;
      live.push_back(image);
      numbers.push_back(n);
    }
    // Index 0 is the primary index and is not part of GetIndexCount, hence the <= in the
    // condition.
    for (int32_t index = 0; index <= table.GetIndexCount(); ++index) {
      const std::vector<IndexEntry> entries = Entries(table, static_cast<uint8_t>(index));
      // With equal counts, and an entry found below for each live record, no room is left for a
      // stale or doubled entry. A failed ASSERT leaves this helper but not the test that called
      // it.
      ASSERT_EQ(entries.size(), live.size()) << "index " << index;
      for (size_t i = 0; i < live.size(); ++i) {
        const std::vector<uint8_t> key = KeyOf(cursor, static_cast<uint8_t>(index), live[i]);
        const bool found = std::any_of(entries.begin(), entries.end(), [&](const IndexEntry& entry) {
          return entry.Key == key && entry.Record == numbers[i];
        });
        EXPECT_TRUE(found) << "index " << index << ", record " << numbers[i];
      }
    }
    // Words are checked in one direction: each must point at a live slot. A missing word would not
    // show here, which is why tests compare the number of words themselves.
    for (const WordEntry& word : Words(table)) {
      EXPECT_NE(std::find(numbers.begin(), numbers.end(), word.Record), numbers.end()) << word.Word;
    }
  }
};

// ---- Delete and rename

TEST_F(TableOpsTest, DeleteTableNeedsAClosedCursorAndAnExistingTable) {
  MakeItems();
  CursorHolder open(OpenItems());
  // The cursor that wants to delete is itself the one that has the table open. Closing it is
  // enough; the same object then deletes the table and later meets the missing files.
  EXPECT_EQ(RaisedError([&] { open->DeleteTable(); }).Code, VASKOR_TABLEOPEN);
  EXPECT_TRUE(Exists("items.dat"));
  open->CloseCursor();

  open->DeleteTable();
  EXPECT_FALSE(Exists("items.dat"));
  EXPECT_FALSE(Exists("items.idx"));
  EXPECT_EQ(RaisedError([&] { open->DeleteTable(); }).Code, VASKOR_OSENOENT);
}

TEST_F(TableOpsTest, DeleteTableRefusesATableOfAnotherEngine) {
  MakeItems();
  // The signature changes after the table is made, so the files carry the old one and the engine
  // compares them with the new one.
  engine_.SetEngineSignature("ANOTHER_ENGINE");
  CursorHolder cursor(NewCursor("items", true));
  EXPECT_EQ(RaisedError([&] { cursor->DeleteTable(); }).Code, VASKOR_BADSIGNATURE);
  EXPECT_TRUE(Exists("items.dat"));
}

TEST_F(TableOpsTest, RenameTableMovesEveryFileAndKeepsTheRecords) {
  MakeItemsWithGaps();
  CursorHolder cursor(NewCursor("items", true));
  // The cursor is exclusive but not opened; renaming works on a closed table.
  cursor->RenameTable("fruit");
  EXPECT_FALSE(Exists("items.dat"));
  EXPECT_FALSE(Exists("items.idx"));
  EXPECT_TRUE(Exists("fruit.dat"));
  EXPECT_TRUE(Exists("fruit.idx"));
  CursorHolder fruit(OpenCursor("fruit", true));
  EXPECT_EQ(Names(*fruit), (std::vector<std::string>{"Apple", "Fig", "Plum"}));

  // Onto a name that is taken nothing moves.
  MakeItems();
  CursorHolder items(NewCursor("items", true));
  // At this point fruit is both existing and held open by the cursor above, so the test asks for
  // some error and not for a particular code.
  EXPECT_NE(RaisedError([&] { items->RenameTable("fruit"); }).Code, 0);
  EXPECT_TRUE(Exists("items.dat"));
  EXPECT_EQ(fruit->GetRecordCount(), 3);
}

// Another handle on the table's files: a cursor of a second database object on the same folder.
TEST_F(TableOpsTest, ATableHeldOpenElsewhereIsNeitherDeletedNorRenamedNorOptimized) {
  MakeItemsWithGaps();
  // A second database object over the same folder gives the holder a handle of its own, although
  // both share one session.
  TDataDirectory other(*session_, "Other", dir_.Path());
  TDataCursor* holder = TDataCursor::Create(other);
  holder->SetTableName("items");
  holder->OpenCursor();
  // Read before the attempts and compared after them, to show that the holder can still walk the
  // table undisturbed.
  const std::vector<std::string> names = Names(*holder);

  CursorHolder cursor(NewCursor("items", true));
  // The lambdas run later, in the loop. Optimize appears twice because its backup and its
  // no-backup form replace the files in different ways, and both have to be refused.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"delete", [&] { cursor->DeleteTable(); }},
      {"rename", [&] { cursor->RenameTable("fruit"); }},
      {"optimize without backup", [&] { cursor->OptimizeTable("", true, 0); }},
      {"optimize with backup", [&] { cursor->OptimizeTable("ByAmount", false, 0); }},
  };
  // Nothing is rebuilt between the rounds: each operation relies on the one before it having left
  // the table whole.
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RaisedError(operation).Code, VASKOR_OSEACCES);
    EXPECT_TRUE(Exists("items.dat"));
    EXPECT_TRUE(Exists("items.idx"));
    EXPECT_FALSE(Exists("fruit.dat"));
    EXPECT_FALSE(Exists("items.dbk"));
    // A refused operation must also leave its cursor closed, or the next one would fail with
    // VASKOR_TABLEOPEN instead of the expected code.
    EXPECT_FALSE(cursor->Active());
  }
  EXPECT_EQ(Names(*holder), names);
  // Only the table's own files are left: no work table stays behind.
  size_t dataFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    if (entry.path().extension() == ".dat") ++dataFiles;
  }
  EXPECT_EQ(dataFiles, 1u);
  holder->CloseCursor();
  // The same cursor succeeds once the holder has closed, so the open handle was the reason for the
  // refusals.
  cursor->DeleteTable();
  EXPECT_FALSE(Exists("items.dat"));
}

// ---- Empty

TEST_F(TableOpsTest, EmptyTableDropsEveryRecordKeyAndWordButKeepsTheDefinitions) {
  MakeItemsWithGaps();
  {
    // The inner block ends the shared cursor before the exclusive open that follows.
    CursorHolder shared(OpenItems(false));
    EXPECT_EQ(RaisedError([&] { shared->EmptyTable(); }).Code, VASKOR_NEEDEXCLACCESS);
  }
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  // The stop word is set before the table is emptied and serves as a definition that has to
  // survive. It shows at the end: of "crisp kiwi" just KIWI is indexed.
  TStringList stopWords;
  stopWords.Add("crisp");
  cursor->SetTextIndexParams(&stopWords, cursor->GetSpaceChars(), cursor->GetIncludeChars());

  cursor->EmptyTable();
  EXPECT_EQ(table.GetRecordCount(), 0u);
  EXPECT_EQ(table.GetPhysicalRecordCount(), 0);
  // From 0, the primary index, up to and including the last secondary index.
  for (uint8_t n = 0; n <= kSecondaryCount; ++n) EXPECT_TRUE(Entries(table, n).empty());
  EXPECT_TRUE(Words(table).empty());
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  // On an empty table the cursor is at both ends at once.
  EXPECT_TRUE(cursor->Bof() && cursor->Eof());

  Append(*cursor, "Kiwi", 5, "crisp kiwi");
  EXPECT_EQ(Names(*cursor), (std::vector<std::string>{"Kiwi"}));
  cursor->CloseCursor();
  // A new cursor reads the definitions back from the files, so index count and stop words are
  // shown to be stored and not merely remembered.
  CursorHolder again(OpenItems(true));
  EXPECT_EQ(again->GetIndexCount(), kSecondaryCount);
  EXPECT_EQ(again->GetStopWords().Count(), 1);
  ASSERT_EQ(Words(*again->Table()).size(), 1u);
  EXPECT_EQ(Words(*again->Table())[0].Word, "KIWI");
}

// ---- Optimize

TEST_F(TableOpsTest, OptimizeRewritesTheRecordsInIndexOrderWithoutFreeSlots) {
  for (bool noBackup : {false, true}) {
    SCOPED_TRACE(noBackup ? "no backup" : "backup");
    // The round with backup leaves items.dbk and items.ibk behind. Without this cleanup the second
    // round would find them and fail its check that no backup was made.
    for (const char* file : {"items.dat", "items.idx", "items.dbk", "items.ibk"})
      std::filesystem::remove(Path(file));
    MakeItemsWithGaps();
    std::vector<std::vector<uint8_t>> before;
    {
      CursorHolder cursor(OpenItems(true));
      // Reading in ByAmount order gives Apple 10, Plum 20, Fig 30, which is the order the slots
      // must have after optimizing.
      cursor->SetIndexName("ByAmount");
      std::vector<uint8_t> record(cursor->RecordSize());
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == 0) before.push_back(record);
    }
    // The state is taken inside a lambda so that its cursor is gone again before OptimizeTable,
    // which refuses an open table and needs the files to itself.
    const TableState original = [&] {
      CursorHolder cursor(OpenItems(true));
      return State(*cursor->Table());
    }();

    CursorHolder cursor(NewCursor("items", true));
    std::vector<int> reports;
    cursor->SetOnProgress(nullptr, [&](void*, int percent) { reports.push_back(percent); });
    // The index name is given in lower case on purpose: its case does not matter. The result is
    // the number of records carried over, 3, and not the 5 slots there were.
    EXPECT_EQ(cursor->OptimizeTable("byamount", noBackup, 0), 3);
    EXPECT_FALSE(cursor->Active());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 100);
    // Sorted reports with a single 100 at the end mean that progress does not run backwards and
    // that the end is announced once, not again for a later phase.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 100), 1);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(Exists("items.dbk"), !noBackup);
    EXPECT_EQ(Exists("items.ibk"), !noBackup);

    CursorHolder opened(OpenItems(true));
    TDataTable& table = *opened->Table();
    EXPECT_EQ(table.GetPhysicalRecordCount(), 3);
    EXPECT_EQ(table.GetRecordCount(), 3u);
    // With no free slot the value is one past the last slot: 3 records give 4.
    EXPECT_EQ(table.GetFreeRecord(), 4) << "no free slot";
    // Quince was appended last and is deleted, so the last id cannot be worked out from the three
    // survivors; it has to be carried over from the old table.
    EXPECT_EQ(table.GetLastRecordID(), original.LastId);
    EXPECT_EQ(table.GetLastAutoIncValue(), original.LastAutoInc);
    EXPECT_EQ(table.GetIndexCount(), kSecondaryCount);
    // Physical order is the order of ByAmount, each record with its id and hash.
    for (int32_t n = 1; n <= 3; ++n) {
      const std::vector<uint8_t> stored = Stored(table, n);
      // Slot n belongs to before[n - 1], since slots count from 1. The comparison starts at the
      // record id, so the header bytes in front of it are left out.
      const std::vector<uint8_t>& expected = before[static_cast<size_t>(n - 1)];
      EXPECT_TRUE(
          std::equal(stored.begin() + kRecordIdOffset, stored.end(), expected.begin() + kRecordIdOffset))
          << "record " << n;
    }
    ExpectKeysOfEveryRecord(*opened);
    // Three live records with two words each; those of Pear and Quince must be gone.
    EXPECT_EQ(Words(table).size(), 6u);
    EXPECT_EQ(Names(*opened), (std::vector<std::string>{"Apple", "Fig", "Plum"}));
    size_t dataFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      if (entry.path().extension() == ".dat") ++dataFiles;
    }
    EXPECT_EQ(dataFiles, 1u) << "the work table took the table's name";
  }
}

TEST_F(TableOpsTest, OptimizeOfAnEmptyTableReportsOnlyTheEnd) {
  MakeItems();
  CursorHolder cursor(NewCursor("items", true));
  std::vector<int> reports;
  cursor->SetOnProgress(nullptr, [&](void*, int percent) { reports.push_back(percent); });
  // With no records there are no steps to report, yet the listener still gets its single 100.
  EXPECT_EQ(cursor->OptimizeTable("", true, 0), 0);
  EXPECT_EQ(reports, (std::vector<int>{100}));
  CursorHolder opened(OpenItems(true));
  EXPECT_EQ(opened->GetRecordCount(), 0);
  EXPECT_EQ(opened->GetIndexCount(), kSecondaryCount);
}

TEST_F(TableOpsTest, OptimizeGuardsAndAnUnknownIndexLeaveTheTable) {
  MakeItemsWithGaps();
  // This cursor is never opened, so the refusal comes from its exclusive setting. It also holds
  // nothing that would hinder the exclusive open below.
  CursorHolder shared(NewCursor("items", false));
  EXPECT_EQ(RaisedError([&] { shared->OptimizeTable("", true, 0); }).Code, VASKOR_NEEDEXCLACCESS);
  CursorHolder open(OpenItems(true));
  EXPECT_EQ(RaisedError([&] { open->OptimizeTable("", true, 0); }).Code, VASKOR_TABLEOPEN);
  open->CloseCursor();
  CursorHolder cursor(NewCursor("items", true));
  EXPECT_EQ(RaisedError([&] { cursor->OptimizeTable("NoSuchIndex", true, 0); }).Code, VASKOR_INVALIDINDEXNAME);
  EXPECT_FALSE(cursor->Active());
  CursorHolder opened(OpenItems(true));
  // Still five slots, free ones included: the unknown index name was noticed before anything was
  // rewritten.
  EXPECT_EQ(opened->Table()->GetPhysicalRecordCount(), 5);
  EXPECT_EQ(Names(*opened), (std::vector<std::string>{"Apple", "Fig", "Plum"}));
}

// ---- Copy

TEST_F(TableOpsTest, CopyTableCopiesTheViewWithOrWithoutItsIndexes) {
  MakeItemsWithGaps();
  CursorHolder source(OpenItems(false));
  source->SetIndexName("ByAmount");

  source->CopyTable("", "bare", false, 0);
  // Copying walks the source cursor itself and leaves it at the end, so a caller who wants to go
  // on reading has to position it again.
  EXPECT_TRUE(source->Eof());
  {
    CursorHolder bare(OpenCursor("bare", true));
    TDataTable& table = *bare->Table();
    EXPECT_EQ(table.GetIndexCount(), 0);
    EXPECT_TRUE(table.HasDefaultPrimaryIndex());
    EXPECT_EQ(table.GetIndexDef(kTextIndexSlot).KeyFieldCount(), 0);
    // Appended in the source's order, with their ids and hashes.
    std::vector<std::string> stored;
    // Read by slot number and not through an index, to see the order in which the copy was
    // written: amounts 10, 20, 30.
    for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n)
      stored.push_back(GetText(*bare, Stored(table, n), "Name"));
    EXPECT_EQ(stored, (std::vector<std::string>{"Apple", "Plum", "Fig"}));
    EXPECT_EQ(table.GetLastRecordID(), source->Table()->GetLastRecordID());
    for (int32_t n = 1; n <= 3; ++n) {
      const std::vector<uint8_t> copy = Stored(table, n);
      std::vector<uint8_t> original = Seek(*source, GetText(*bare, copy, "Name"));
      // The range ends at kRecordHeaderSize, so just the id and hash in the header are compared,
      // not the field data.
      EXPECT_TRUE(std::equal(copy.begin() + kRecordIdOffset, copy.begin() + kRecordHeaderSize,
                             original.begin() + kRecordIdOffset));
    }
  }

  int reports = 0;
  source->SetOnProgress(nullptr, [&](void*, int percent) {
    // The checks ask for at least one report and none above 100; unlike the optimize test they do
    // not ask for a closing 100.
    ++reports;
    EXPECT_LE(percent, 100);
  });
  source->CopyTable("", "indexed", true, 0);
  EXPECT_GT(reports, 0);
  CursorHolder indexed(OpenCursor("indexed", true));
  EXPECT_EQ(indexed->GetIndexCount(), kSecondaryCount);
  // The copy with indexes also takes over the primary index and the text index, both of which the
  // bare copy lacks.
  EXPECT_FALSE(indexed->Table()->HasDefaultPrimaryIndex());
  EXPECT_EQ(indexed->Table()->GetIndexDef(kTextIndexSlot).KeyFieldCount(), 1);
  ExpectKeysOfEveryRecord(*indexed);
  indexed->SetIndexName("ByName");
  EXPECT_EQ(Names(*indexed), (std::vector<std::string>{"Apple", "Fig", "Plum"}));
}

TEST_F(TableOpsTest, HiddenColumnsStayBehindWithTheIndexesOverThem) {
  // Amount, the third of four fields, is hidden: Notes moves up to position 3 in the copy.
  std::vector<TFieldDescriptor> fields = ItemFields();
  // Element 2 of the array is field number 3, as field numbers count from 1.
  fields[2].Hidden = 1;
  MakeItems(0, fields);
  CursorHolder source(OpenItems(true));
  Append(*source, "Apple", 10, "crisp apple");
  Append(*source, "Fig", 30, "sweet fig");
  TIndexDescriptor byNotes;
  byNotes.Name = "ByNotes";
  // The key covers one field behind the hidden one and one before it. In the copy field 4 becomes
  // 3 while field 2 keeps its number, so blindly subtracting one would fail.
  byNotes.FieldNumbers[0] = 4;
  byNotes.FieldNumbers[1] = 2;
  source->AddSecondaryIndex(byNotes, false, 0, 0);

  source->CopyTable("", "copy", true, 0);
  CursorHolder copy(OpenCursor("copy", true));
  TDataTable& table = *copy->Table();
  ASSERT_EQ(copy->FieldCount(), 3);
  EXPECT_EQ(copy->GetFieldDef(3)->Name, "Notes");
  // ByAmount needs the hidden field and is dropped, and ByNotes closes up from place 3 to place 2.
  // The text index stays and is renumbered like the others.
  ASSERT_EQ(table.GetIndexCount(), 2) << "ByAmount is left out";
  EXPECT_EQ(table.GetIndexDef(1).Name, "ByName");
  EXPECT_EQ(table.GetIndexDef(2).Name, "ByNotes");
  EXPECT_EQ(table.GetIndexDef(2).FieldNumbers[0], 3);
  EXPECT_EQ(table.GetIndexDef(2).FieldNumbers[1], 2);
  EXPECT_EQ(table.GetIndexDef(kTextIndexSlot).FieldNumbers[0], 3);
  ExpectKeysOfEveryRecord(*copy);
  // Two records with two words each, found through the renumbered text field.
  EXPECT_EQ(Words(table).size(), 4u);
  // Sorted by notes, "crisp apple" comes before "sweet fig". A key still built on the old field
  // numbers would not read the notes.
  copy->SetIndexName("ByNotes");
  EXPECT_EQ(Names(*copy), (std::vector<std::string>{"Apple", "Fig"}));
}

TEST_F(TableOpsTest, CopyTableReplacesAnExistingTableAndReachesOtherFolders) {
  MakeItemsWithGaps();
  CursorHolder source(OpenItems(false));
  source->CopyTable("", "copy", true, 0);
  source->SetToBegin();
  source->CopyTable("", "copy", true, 0);
  {
    CursorHolder copy(OpenCursor("copy", true));
    // Three and not six: the second copy replaced the first table instead of adding to it.
    EXPECT_EQ(copy->GetRecordCount(), 3);
  }

  TempDir other;
  source->SetToBegin();
  // The folder has a trailing slash here and none in the BLOB test below; both forms have to work.
  source->CopyTable(other.Path() + "/", "elsewhere", false, 0);
  EXPECT_TRUE(std::filesystem::exists(other / "elsewhere.dat"));
  TDataDirectory database(*session_, "Elsewhere", other.Path());
  TDataCursor* copy = TDataCursor::Create(database);
  copy->SetTableName("elsewhere");
  copy->OpenCursor();
  EXPECT_EQ(copy->GetRecordCount(), 3);
  copy->CloseCursor();

  // The source's own table cannot be the destination while the source has it open.
  EXPECT_EQ(RaisedError([&] { source->CopyTable("", "items", false, 0); }).Code, VASKOR_OSEACCES);
  EXPECT_EQ(source->GetRecordCount(), 3);
}

// "docs": Name (string 20) and Data (BLOB), three records of which the middle one is deleted again.
class BlobTableOpsTest : public TableOpsTest {
 protected:
  void MakeDocs() {
    std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Data", fdBlob)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    CursorHolder creator(NewCursor("docs", true));
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                         false);
    CursorHolder cursor(OpenCursor("docs", true));
    // The four cases are no value at all, a value that is freed again, a long one and a short one.
    // Since Gone is stored before Big and Small, its deletion leaves unused space ahead of their
    // values.
    for (const auto& [name, size] :
         {std::pair<std::string, int>{"Empty", 0}, {"Gone", 500}, {"Big", 3000}, {"Small", 10}}) {
      std::vector<uint8_t> record = NewRecord(*cursor);
      PutText(*cursor, record, "Name", name);
      if (size > 0) {
        const std::vector<uint8_t> value = Value(name, size);
        // The order matters: the value is opened and put for this record buffer, AppendRecord then
        // stores the record, and FreeAllBlobs lets go of the open values before the next round.
        cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
        cursor->PutBlob(2, record.data(), false, size, value.data(), 0);
      }
      cursor->AppendRecord(record.data(), true, true);
      cursor->FreeAllBlobs(true);
    }
    std::vector<uint8_t> record = Seek(*cursor, "Gone");
    cursor->DeleteRecord(record.data(), true);
  }
  static std::vector<uint8_t> Value(const std::string& name, int size) {
    std::vector<uint8_t> value(static_cast<size_t>(size));
    // Byte i is the first letter plus 7 * i, cut to 8 bits: for Big 66, 73, 80 and so on. The
    // pattern repeats after 256 bytes and starts differently for each name, so mixed-up or
    // slightly shifted values show.
    for (int i = 0; i < size; ++i) value[static_cast<size_t>(i)] = static_cast<uint8_t>(name[0] + i * 7);
    return value;
  }
  // Every record of the table has the value its name stands for.
  void ExpectValues(const std::string& table, const std::string& folder = {}) {
    // Declared before the cursor and therefore destroyed after it, so a cursor in another folder
    // does not outlive its database object.
    std::unique_ptr<TDataDirectory> other;
    TDataDirectory* database = database_.get();
    if (!folder.empty()) {
      other = std::make_unique<TDataDirectory>(*session_, "Other", folder);
      database = other.get();
    }
    TDataCursor* raw = TDataCursor::Create(*database);
    CursorHolder cursor(raw);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    std::vector<uint8_t> record(cursor->RecordSize());
    std::vector<std::string> names;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      const std::string name = GetText(*cursor, record, "Name");
      names.push_back(name);
      // These sizes repeat the ones in MakeDocs; change both together.
      const int size = name == "Big" ? 3000 : name == "Small" ? 10 : 0;
      // OpenBlob returns the stored length, which sizes the buffer. Comparing whole vectors then
      // catches a wrong length as well as wrong bytes, and a length of 0 skips GetBlob.
      const int32_t stored = cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadOnly);
      std::vector<uint8_t> value(static_cast<size_t>(stored));
      if (stored > 0) cursor->GetBlob(2, record.data(), false, stored, 0, value.data());
      cursor->FreeAllBlobs(true);
      EXPECT_EQ(value, Value(name, size)) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Big", "Small"}));
  }
};

TEST_F(BlobTableOpsTest, OptimizeAndCopyCarryEveryBlobValueWhole) {
  MakeDocs();
  {
    CursorHolder cursor(NewCursor("docs", true));
    // Three of the four records are carried over. The block ends this exclusive cursor before the
    // table is opened again.
    EXPECT_EQ(cursor->OptimizeTable("", true, 0), 3);
  }
  ExpectValues("docs");
  CursorHolder source(OpenCursor("docs", false));
  source->CopyTable("", "copy", true, 0);
  // Copying opens the BLOBs of the source record by record and must release them all, or they
  // would pile up on the caller's cursor.
  EXPECT_EQ(source->OpenBlobCount(), 0);
  TempDir other;
  source->SetToBegin();
  source->CopyTable(other.Path(), "copy", false, 0);
  source->CloseCursor();
  ExpectValues("copy");
  ExpectValues("copy", other.Path());
}

// A data file of the 3.00 format (version byte 5): only its 127-byte header.
void WriteOldDataFile(const std::string& path, bool encrypted) {
  std::array<uint8_t, TDataCursor::kOldDataHeaderSize> old{};
  PutInt32LE(old.data() + 0, 17);
  PutInt32LE(old.data() + 4, 1024);
  old[8] = 5;
  PutInt32LE(old.data() + 9, 3);
  PutInt32LE(old.data() + 13, 8);
  PutInt32LE(old.data() + 17, 41);
  PutUInt16LE(old.data() + 21, 64);
  PutUInt16LE(old.data() + 23, 2);
  PutUInt16LE(old.data() + 25, 1);
  // Writes a length byte and then the text, so the 10 characters of the description give old[35] =
  // 10 and text from 36 on. Scrambling covers the text and not the length. The text has to fit
  // before the next item: 50 characters at 35, 15 at 87.
  const auto putString = [&](size_t at, std::string text) {
    if (encrypted) {
      ScrambleBuffer(text.data(), text.size(), TDataCursor::kOldHeaderSeedLow,
                     TDataCursor::kOldHeaderSeedHigh);
    }
    old[at] = static_cast<uint8_t>(text.size());
    std::memcpy(old.data() + at + 1, text.data(), text.size());
  };
  putString(35, "Old orders");
  old[86] = encrypted ? 1 : 0;
  if (encrypted) putString(87, "secret");
  // The locale is stored in two halves, low word first: 0x0409 and 1 are read back as 0x00010409.
  PutUInt16LE(old.data() + 103, 0x0409);
  PutUInt16LE(old.data() + 105, 1);
  PutUInt16LE(old.data() + 107, 3);
  PutUInt16LE(old.data() + 109, 2);
  PutInt32LE(old.data() + 112, 99);
  // Field descriptors would follow; zeros stand in for them.
  std::vector<uint8_t> bytes(old.begin(), old.end());
  bytes.resize(1024, 0);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(TableOpsTest, AnOldDataHeaderComesInTheCurrentLayout) {
  WriteOldDataFile(Path("old.dat"), false);
  CursorHolder cursor(NewCursor("old", true));
  TDataHeaderImage header{};
  // Starts out filled, so that the test can tell a cleared password from one that was never
  // touched.
  std::string password = "stale";
  cursor->GetDataHeader(header, password);
  EXPECT_EQ(password, "");
  EXPECT_EQ(header[8], 5);
  // The current layout has a 16-byte signature digest here which the old one lacks. The items
  // behind it move by that much, from 9 to 25 and from 13 to 29.
  EXPECT_TRUE(std::equal(header.begin() + 9, header.begin() + 25, engine_.SignatureDigest().begin()));
  EXPECT_EQ(GetInt32LE(header.data() + 0), 17);
  EXPECT_EQ(GetInt32LE(header.data() + 25), 3);
  EXPECT_EQ(GetInt32LE(header.data() + 29), 8);
  EXPECT_EQ(GetInt32LE(header.data() + 33), 41);
  EXPECT_EQ(GetInt32LE(header.data() + 37), 41) << "the last auto-increment value is the last record id";
  // Last auto-increment value and record count take 8 more bytes that the old header does not
  // have, so the item from 21 lands at 45.
  EXPECT_EQ(GetInt32LE(header.data() + 41), 0) << "record count";
  EXPECT_EQ(GetUInt16LE(header.data() + 45), 64);
  EXPECT_EQ(GetUInt16LE(header.data() + 47), 2);
  EXPECT_EQ(GetUInt16LE(header.data() + 49), 1);
  EXPECT_EQ(GetInt32LE(header.data() + 51), 1024);
  EXPECT_EQ(GetInt32LE(header.data() + 55), 99);
  // The old file holds no such number; the conversion supplies it.
  EXPECT_EQ(GetInt32LE(header.data() + 59), 4096);
  // Reading the header also fills the cursor's own properties, although the cursor has not been
  // opened.
  EXPECT_EQ(cursor->GetTableDescription(), "Old orders");
  EXPECT_EQ(cursor->GetLocaleID(), 0x00010409u);
  EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
  EXPECT_EQ(cursor->GetUserMinorVersion(), 2);
  EXPECT_FALSE(cursor->GetEncrypted());
  // Opening it is still the upgrade's business.
  EXPECT_EQ(RaisedError([&] { cursor->OpenCursor(); }).Code, VASKOR_OLDVERSION);
}

TEST_F(TableOpsTest, AnOldEncryptedHeaderNeedsItsPasswordInTheSession) {
  WriteOldDataFile(Path("old.dat"), true);
  CursorHolder cursor(NewCursor("old", true));
  TDataHeaderImage header{};
  std::string password;
  // The session knows no password and has no hook yet, so there is nothing to try and the call
  // fails.
  EXPECT_EQ(RaisedError([&] { cursor->GetDataHeader(header, password); }).Code, VASKOR_NOTSUFFTABLERIGHTS);
  int asked = 0;
  // The hook adds the password to the session and returns true to have the header tried again. One
  // call has to be enough.
  session_->SetPasswordHook([&] {
    ++asked;
    session_->AddPassword("secret");
    return true;
  });
  cursor->GetDataHeader(header, password);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(header[172], 1);
  // The 16 bytes behind the encryption flag stay zero; the password is handed over through the
  // second argument.
  EXPECT_TRUE(std::all_of(header.begin() + 173, header.begin() + 189, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(cursor->GetTableDescription(), "Old orders") << "unscrambled";
}

TEST_F(TableOpsTest, HeadersOfAnOpenTableOnly) {
  MakeItems();
  CursorHolder cursor(NewCursor("items", true));
  TDataHeaderImage header{};
  // A closed cursor gives false and raises no error.
  EXPECT_FALSE(cursor->GetIndexHeader(header));
  cursor->OpenCursor();
  ASSERT_TRUE(cursor->GetIndexHeader(header));
  EXPECT_EQ(header[8], 6) << "the index file's version byte";
  // False here has another cause: the table is open but has no BLOB file to read a header from.
  EXPECT_FALSE(cursor->GetBlobHeader(header)) << "no BLOB fields";
}

}  // namespace
}  // namespace vaskor::test

namespace vaskor::test {
namespace {

// One process's engine, session and database on a folder, with short lock retries.
struct ProcessSide {
  // Both processes set the same signature, as a differing one would end in VASKOR_BADSIGNATURE
  // before any lock is met. The low retry counts and waits let a refusal come quickly. They are
  // set before Start, and the database needs the session, which needs the running engine.
  explicit ProcessSide(const std::string& folder) {
    Engine.SetEngineSignature("VASKOR_TEST");
    Engine.SetTableReadLockRetryCount(2);
    Engine.SetTableReadLockWaitTime(1);
    Engine.SetTableWriteLockRetryCount(2);
    Engine.SetTableWriteLockWaitTime(1);
    Engine.Start("vaskor.lck", TServerSettings{});
    Session = Engine.CreateSession();
    Db = std::make_unique<TDataDirectory>(*Session, "Shop", folder);
  }
  ~ProcessSide() {
    // The database refers to a session of the engine, so it has to go before the engine stops.
    Db.reset();
    Engine.Stop();
  }
  // Returns a closed cursor as a plain pointer and keeps no record of it, so closing it is up to
  // the caller.
  TDataCursor* Cursor(bool exclusive) {
    TDataCursor* cursor = TDataCursor::Create(*Db);
    cursor->SetTableName("orders");
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  TDataEngine Engine;
  TDataSession* Session = nullptr;
  std::unique_ptr<TDataDirectory> Db;
};

TEST(TableOpsProcessTest, ATableAnotherProcessHoldsOpenIsNeitherDeletedNorRenamedNorOptimized) {
  TempDir dir;
  const std::string folder = dir.Path();
  // Runs in the child process with an engine of its own, so the parent meets the open table
  // through the file system and not through shared objects. The folder is captured by value.
  TChildProcess child([folder](TChildProcess& self) {
    ProcessSide side(folder);
    std::vector<TFieldDescriptor> fields = OrderFields();
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    TDataCursor* creator = side.Cursor(true);
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields, 0, indexes,
                         false);
    TDataCursor* holder = side.Cursor(false);
    holder->OpenCursor();
    // Handshake: 'o' reports that the table is open, 'd' allows closing it. If either fails the
    // child returns 1, which the parent sees in Finish.
    if (!self.Tell('o') || !self.Await('d')) return 1;
    holder->CloseCursor();
    return 0;
  });
  ASSERT_TRUE(child.Started());
  // Without this wait the parent could try its operations before the table exists or is held.
  ASSERT_TRUE(child.Await('o'));
  {
    ProcessSide side(folder);
    TDataCursor* cursor = side.Cursor(true);
    EXPECT_EQ(RaisedError([&] { cursor->DeleteTable(); }).Code, VASKOR_OSEACCES);
    EXPECT_EQ(RaisedError([&] { cursor->RenameTable("moved"); }).Code, VASKOR_OSEACCES);
    EXPECT_EQ(RaisedError([&] { cursor->OptimizeTable("", true, 0); }).Code, VASKOR_OSEACCES);
    EXPECT_TRUE(std::filesystem::exists(dir / "orders.dat"));
    EXPECT_TRUE(std::filesystem::exists(dir / "orders.idx"));
    EXPECT_FALSE(std::filesystem::exists(dir / "moved.dat"));
    ASSERT_TRUE(child.Tell('d'));
    // Waiting for the child to end makes sure its handle is closed. Deleting right after Tell
    // would race with the child's CloseCursor.
    EXPECT_EQ(child.Finish(), 0);
    cursor->DeleteTable();
    EXPECT_FALSE(std::filesystem::exists(dir / "orders.dat"));
  }
}

}  // namespace
}  // namespace vaskor::test
