// Tests of index management: building an index over the records with the data-lost question, the
// primary index replacing and giving way to the default one, deleting indexes with their pages, the
// index file's backup and the default indexes of an index file made anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {
namespace {

// Adds the tables, records and index descriptors that the tests below share. In the items table
// field 2 is the name and field 3 the amount; slot 0 holds the primary index, slot 1 ByName and
// slot 2 ByAmount, so a new secondary index lands in slot 3. Records are numbered from 1 in the
// order they are appended to a new table, which is why expected results can be written as plain
// record numbers.
class IndexMgmtTest : public EditTest {
 protected:
  // The items table with the default primary index instead of one on ID.
  void MakeItemsWithDefaultPrimary() {
    std::array<TIndexDescriptor, kIndexSlotCount> indexes = ItemIndexes();
    // An empty descriptor in slot 0 is what makes the table fall back to the default primary
    // index; the secondary indexes stay as ItemIndexes gives them.
    indexes[0] = TIndexDescriptor{};
    MakeItemsWith(indexes);
  }

  // Apple 10, Pear 20, Fig 10, Plum 10: two later duplicates of Apple's amount.
  void AppendFruit(TDataCursor& cursor) {
    Append(cursor, "Apple", 10, "crisp apple");
    Append(cursor, "Pear", 20, "soft pear");
    Append(cursor, "Fig", 10, "sweet fig");
    Append(cursor, "Plum", 10, "dark plum");
  }

  // FieldCount and KeySize are left unset, since adding the index works them out and writes them
  // into the caller's descriptor. A field of 0 gives a descriptor without any key field.
  static TIndexDescriptor IndexOn(const std::string& name, uint16_t field, bool unique) {
    TIndexDescriptor index;
    index.Name = name;
    index.FieldNumbers[0] = field;
    index.Unique = unique ? 1 : 0;
    return index;
  }

  // The records of index n, in key order.
  static std::vector<int32_t> RecordsOf(TDataTable& table, uint8_t n) {
    std::vector<int32_t> records;
    for (const IndexEntry& entry : Entries(table, n)) records.push_back(entry.Record);
    return records;
  }

  // The backup lies beside the table for the length of an index operation. Tests check that it is
  // gone after success and failure alike.
  bool BackupExists(const std::string& name = "items") const {
    return std::filesystem::exists(Path(name + ".ibk"));
  }
};

// ---- Building an index over duplicates

struct DuplicateCase {
  const char* Name;
  // Passed on to AddSecondaryIndex. When true, duplicates go without a question, whether or not a
  // callback is set.
  bool RemoveDuplicates;
  bool WithCallback;
  // The answers (continue, stop asking) of the successive questions.
  std::vector<std::pair<bool, bool>> Answers;
  int ExpectedQuestions;
  // False covers both a stopped and a refused build; either must leave the table exactly as it
  // was.
  bool Discarded;
  // Raises the key violation instead of building the index.
  bool Refused = false;
};

// The amounts are 10, 20, 10 and 10. Record 1 keeps the key 10, so records 3 and 4 are the
// duplicates and at most two questions arise. If they are discarded, records 1 and 2 remain.
TEST_F(IndexMgmtTest, AUniqueIndexOverDuplicatesFollowsTheDataLostAnswers) {
  const std::vector<DuplicateCase> cases = {
      // With no one to ask, no record goes unless the caller asked for duplicates to go.
      {"no callback: refused", false, false, {}, 0, false, true},
      {"no callback, remove duplicates", true, false, {}, 0, true},
      {"continue each time", false, true, {{true, false}, {true, false}}, 2, true},
      {"stop asking after the first", false, true, {{true, true}}, 1, true},
      {"remove duplicates asks nothing", true, true, {{false, false}}, 0, true},
      {"stop at the first", false, true, {{false, false}}, 1, false},
      {"stop at the second after continuing", false, true, {{true, false}, {false, false}}, 2, false},
  };
  for (const DuplicateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case needs a new table, as the one before may have lost records. The cursor holder
    // lives inside the loop body, so the files are closed before they are removed here.
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
    MakeItems();
    CursorHolder cursor(OpenItems(true));
    TDataTable& table = *cursor->Table();
    AppendFruit(*cursor);
    const TableState before = State(table);

    int questions = 0;
    if (c.WithCallback) {
      cursor->SetOnDataLost(nullptr, [&](void*, TDataLossCause cause, const std::string& context,
                                         bool& continueWork, bool& stopAsking) {
        EXPECT_EQ(cause, dlKeyViolation);
        EXPECT_EQ(context, "UAmount");
        // Nothing is discarded while the build may still be stopped.
        EXPECT_EQ(table.GetRecordCount(), 4u);
        EXPECT_NE(Stored(table, 3)[kRecordStatusOffset], kRecordFree);
        const size_t answer = static_cast<size_t>(questions++);
        // A question beyond the listed answers leaves both flags as they came in, but it is still
        // counted, so the check of ExpectedQuestions catches it.
        if (answer < c.Answers.size()) std::tie(continueWork, stopAsking) = c.Answers[answer];
      });
    }
    TIndexDescriptor index = IndexOn("UAmount", 3, true);
    const TRaisedError raised =
        RaisedError([&] { cursor->AddSecondaryIndex(index, c.RemoveDuplicates, 0, 0); });
    // Stopping through the callback is not an error: the call returns normally, with code 0 and no
    // index. Only duplicates that no one may decide about raise the key violation.
    EXPECT_EQ(raised.Code, c.Refused ? VASKOR_KEYVIOL : 0);
    if (c.Refused) {
      EXPECT_EQ(raised.Index, "UAmount");
    }
    EXPECT_EQ(questions, c.ExpectedQuestions);
    EXPECT_FALSE(BackupExists());
    // Whatever the outcome, the cursor ends on the primary index and before the first record, so
    // no position in a replaced index survives.
    EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
    EXPECT_TRUE(cursor->Bof());

    if (!c.Discarded) {
      EXPECT_EQ(table.GetIndexCount(), kSecondaryCount);
      ExpectSameState(before, State(table));
      continue;
    }
    // The caller's descriptor has been completed. A unique key is the 5 bytes of the amount alone,
    // with no record id after it.
    EXPECT_EQ(index.FieldCount, 1);
    EXPECT_EQ(index.KeySize, 5);
    ASSERT_EQ(table.GetIndexCount(), kSecondaryCount + 1);
    EXPECT_EQ(table.GetIndexDef(3).Name, "UAmount");
    EXPECT_EQ(table.GetRecordCount(), 2u);
    EXPECT_EQ(Stored(table, 3)[kRecordStatusOffset], kRecordFree);
    EXPECT_EQ(Stored(table, 4)[kRecordStatusOffset], kRecordFree);
    EXPECT_EQ(RecordsOf(table, 3), (std::vector<int32_t>{1, 2}));
    // The discarded records must leave the former indexes too, so the primary index and both older
    // secondary ones hold two entries each.
    for (uint8_t n = 0; n <= kSecondaryCount; ++n) EXPECT_EQ(Entries(table, n).size(), 2u) << int{n};
    for (const WordEntry& word : Words(table)) EXPECT_LT(word.Record, 3) << word.Word;
    // The freed slots take the next records.
    Append(*cursor, "Quince", 30);
    // Two slots were freed, so Quince reuses one of them and the file does not grow to a fifth
    // record.
    EXPECT_EQ(table.GetPhysicalRecordCount(), 4);
  }
}

// Without a data-lost callback no one can agree to a record's loss: a unique index over duplicates is
// refused with the key violation, and the table keeps every record, its former indexes and sound files.
TEST_F(IndexMgmtTest, WithoutACallbackDuplicatesRefuseTheIndexAndTheTableStaysWhole) {
  struct Case {
    const char* Name;
    bool Primary;
    const char* Index;
  };
  for (const Case& c : {Case{"secondary", false, "UAmount"}, Case{"primary", true, "Primary"}}) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
    // A table with a primary index of its own would refuse AddPrimaryIndex with
    // VASKOR_PRIMARYKEYREDEFINE before any duplicate was met, so the default one is needed here.
    MakeItemsWithDefaultPrimary();
    {
      CursorHolder cursor(OpenItems(true));
      TDataTable& table = *cursor->Table();
      AppendFruit(*cursor);
      const TableState before = State(table);
      TIndexDescriptor index = IndexOn("UAmount", 3, true);
      const TRaisedError raised = RaisedError([&] {
        if (c.Primary) {
          cursor->AddPrimaryIndex(index, false, 0, 0);
        } else {
          cursor->AddSecondaryIndex(index, false, 0, 0);
        }
      });
      EXPECT_EQ(raised.Code, VASKOR_KEYVIOL);
      // The primary index is stored under an empty name, so the error calls it "Primary" instead.
      EXPECT_EQ(raised.Index, c.Index);
      EXPECT_TRUE(table.HasDefaultPrimaryIndex());
      EXPECT_EQ(table.GetIndexCount(), kSecondaryCount);
      ExpectSameState(before, State(table));
      EXPECT_FALSE(BackupExists());
      // Still in use: a new record takes its place in every index.
      Append(*cursor, "Quince", 30);
      EXPECT_EQ(table.GetRecordCount(), 5u);
      for (uint8_t n = 0; n <= kSecondaryCount; ++n) EXPECT_EQ(Entries(table, n).size(), 5u) << int{n};
    }
    // The exclusive cursor above is closed with its block, which leaves the table free for the
    // verifier.
    CursorHolder verifier(NewCursor("items", true));
    EXPECT_TRUE(verifier->RepairTable(true, false, false, false, false));
  }
}

TEST_F(IndexMgmtTest, AnIndexThatIsNotUniqueTakesEveryRecord) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  bool asked = false;
  cursor->SetOnDataLost(nullptr,
                        [&](void*, TDataLossCause, const std::string&, bool&, bool&) { asked = true; });
  TIndexDescriptor index = IndexOn("ByAmount2", 3, false);
  cursor->AddSecondaryIndex(index, false, 0, 0);
  EXPECT_FALSE(asked);
  // The amount takes 5 bytes, as in the unique index, and the record id the other 4. With the id
  // in the key no two entries are equal, so there is no duplicate to ask about.
  EXPECT_EQ(index.KeySize, 9) << "the record id follows the key of an index that is not unique";
  // Equal amounts in record id order, then Pear.
  EXPECT_EQ(RecordsOf(table, 3), (std::vector<int32_t>{1, 3, 4, 2}));
  cursor->SetIndexName("ByAmount2");
  std::vector<uint8_t> record(cursor->RecordSize());
  // The switch leaves the cursor before the first entry, so the next record is the lowest key:
  // amount 10 with record id 1.
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  EXPECT_EQ(GetText(*cursor, record, "Name"), "Apple");
}

TEST_F(IndexMgmtTest, AFailingDataLostCallbackLeavesTheFormerIndexes) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  const TableState before = State(table);
  cursor->SetOnDataLost(nullptr, [](void*, TDataLossCause, const std::string&, bool&, bool&) {
    throw std::runtime_error("callback failed");
  });
  TIndexDescriptor index = IndexOn("UAmount", 3, true);
  // The exception breaks off the build at the first duplicate. The former indexes must be put back
  // and the backup removed before it goes on to the caller, with its type unchanged.
  EXPECT_THROW(cursor->AddSecondaryIndex(index, false, 0, 0), std::runtime_error);
  EXPECT_EQ(table.GetIndexCount(), kSecondaryCount);
  ExpectSameState(before, State(table));
  EXPECT_FALSE(BackupExists());
}

TEST_F(IndexMgmtTest, DescriptorFaultsRaiseBeforeTheTableChanges) {
  // The extra BLOB field serves the ByPhoto case, which needs a field that exists but cannot be a
  // key.
  MakeItems(0, [] {
    std::vector<TFieldDescriptor> fields = ItemFields();
    fields.push_back(Field(5, "Photo", fdBlob));
    return fields;
  }());
  struct Case {
    const char* Name;
    bool Primary;
    TIndexDescriptor Index;
    uint16_t Code;
  };
  TIndexDescriptor longKey = IndexOn("Long", 4, true);
  // Every entry names a valid field; only the sum of 1377 bytes is too long.
  for (size_t i = 0; i < 17; ++i) longKey.FieldNumbers[i] = 4;  // 17 x 81 bytes
  TIndexDescriptor hole = IndexOn("Hole", 2, true);
  // The list now reads 2, 0, 3. A zero ends the key fields, so a field after it is refused and not
  // silently dropped.
  hole.FieldNumbers[2] = 3;
  const std::vector<Case> cases = {
      {"no key field", false, IndexOn("Empty", 0, true), VASKOR_INVALIDKEY},
      {"key longer than a third of a page", false, longKey, VASKOR_INVALIDKEY},
      {"unknown field", false, IndexOn("Ghost", 9, true), VASKOR_INVALIDIDXDESC},
      {"hole in the field list", false, hole, VASKOR_INVALIDIDXDESC},
      {"BLOB field", false, IndexOn("ByPhoto", 5, false), VASKOR_SEARCHCOLREQD},
      {"name taken", false, IndexOn("byname", 3, false), VASKOR_INDEXEXISTS},
      {"user primary index present", true, IndexOn("", 3, true), VASKOR_PRIMARYKEYREDEFINE},
  };
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  const TableState before = State(table);
  // All cases share one table, which works only because each refusal leaves it unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The call takes a descriptor it may complete, so it gets a copy and the case stays as listed.
    TIndexDescriptor index = c.Index;
    const TRaisedError raised = RaisedError([&] {
      if (c.Primary) {
        cursor->AddPrimaryIndex(index, false, 0, 0);
      } else {
        cursor->AddSecondaryIndex(index, false, 0, 0);
      }
    });
    EXPECT_EQ(raised.Code, c.Code);
    ExpectSameState(before, State(table));
    EXPECT_FALSE(BackupExists());
  }
}

TEST_F(IndexMgmtTest, IndexWorkNeedsAnExclusiveWritableOpenCursor) {
  MakeItems();
  TIndexDescriptor index = IndexOn("UAmount", 3, true);
  CursorHolder closed(NewCursor("items", true));
  // A closed cursor fails for having no open table, although it was made for exclusive use.
  EXPECT_EQ(RaisedError([&] { closed->DeleteAllIndexes(); }).Code, VASKOR_NOCURRREC);
  CursorHolder shared(OpenItems(false));
  EXPECT_EQ(RaisedError([&] { shared->AddSecondaryIndex(index, false, 0, 0); }).Code, VASKOR_NEEDEXCLACCESS);
  EXPECT_EQ(RaisedError([&] { shared->DeleteIndex("ByName"); }).Code, VASKOR_NEEDEXCLACCESS);
  // The shared cursor has to close first, because the next one opens the same table exclusively.
  // Being exclusive, that cursor can be refused only for being read-only.
  shared->CloseCursor();
  CursorHolder reading(NewCursor("items", true));
  reading->SetReadOnly(true);
  reading->OpenCursor();
  EXPECT_EQ(RaisedError([&] { reading->AddSecondaryIndex(index, false, 0, 0); }).Code, VASKOR_OSEACCES);
  EXPECT_EQ(RaisedError([&] { reading->DeleteAllIndexes(); }).Code, VASKOR_OSEACCES);
}

TEST_F(IndexMgmtTest, ProgressOfABuildStepsByTheSessionsStep) {
  MakeItems();
  session_->SetProgressSteps(20);
  CursorHolder cursor(OpenItems(true));
  for (int i = 0; i < 1000; ++i) Append(*cursor, "N" + std::to_string(i), i % 1000);
  std::vector<int> reports;
  // Set after the appends, so that only the build reports.
  cursor->SetOnProgress(nullptr, [&](void*, int percent) { reports.push_back(percent); });
  TIndexDescriptor index = IndexOn("ByAmount2", 3, false);
  cursor->AddSecondaryIndex(index, false, 0, 0);
  std::vector<int> expected;
  // With 20 steps a report comes every 100 / 20 = 5 percent, which is every 50 of the 1000
  // records. The first is 5 and the last 100; there is none for 0.
  for (int percent = 5; percent <= 100; percent += 5) expected.push_back(percent);
  EXPECT_EQ(reports, expected);
}

TEST_F(IndexMgmtTest, AnEmptyTableGetsTheIndexWithoutABuildOrAReport) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  int reports = 0;
  cursor->SetOnProgress(nullptr, [&](void*, int) { ++reports; });
  TIndexDescriptor index = IndexOn("UAmount", 3, true);
  cursor->AddSecondaryIndex(index, false, 0, 0);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(cursor->GetIndexCount(), kSecondaryCount + 1);
  // A root of 0 means that the tree has no page yet; only the descriptor has been stored.
  EXPECT_EQ(cursor->Table()->GetIndexRoot(3), 0);
}

// ---- The primary index

TEST_F(IndexMgmtTest, APrimaryIndexReplacesTheDefaultOneAndDeletingItRebuildsTheDefault) {
  MakeItemsWithDefaultPrimary();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  ASSERT_TRUE(table.HasDefaultPrimaryIndex());
  const int32_t pages = table.GetPageCount();

  // A non-unique descriptor still makes a unique primary index.
  TIndexDescriptor primary = IndexOn("ignored", 3, false);
  cursor->AddPrimaryIndex(primary, true, 0, 0);
  EXPECT_FALSE(table.HasDefaultPrimaryIndex());
  // The name given by the caller is dropped, because the primary index is the one found by the
  // empty name.
  EXPECT_EQ(table.GetIndexDef(0).Name, "");
  EXPECT_EQ(table.GetIndexDef(0).KeySize, 5);
  EXPECT_EQ(table.GetRecordCount(), 2u);
  EXPECT_EQ(RecordsOf(table, 0), (std::vector<int32_t>{1, 2}));
  for (uint8_t n = 1; n <= kSecondaryCount; ++n) EXPECT_EQ(RecordsOf(table, n).size(), 2u);
  // The RecordID tree gave its page back for the new one.
  EXPECT_EQ(table.GetPageCount(), pages);

  Append(*cursor, "Quince", 5);
  cursor->DeleteIndex("");
  EXPECT_TRUE(table.HasDefaultPrimaryIndex());
  // Quince took slot 4 of the freed slots 3 and 4, and slot 3 is still free. The rebuild must pass
  // over free slots, so 3 is missing from the list.
  EXPECT_EQ(RecordsOf(table, 0), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(table.GetRecordCount(), 3u);
  std::vector<uint8_t> record(cursor->RecordSize());
  std::vector<std::string> names;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) names.push_back(GetText(*cursor, record, "Name"));
  // By amount Quince, with 5, would come first. It comes last because the order is that of the
  // RecordID again.
  EXPECT_EQ(names, (std::vector<std::string>{"Apple", "Pear", "Quince"}));
}

// ---- Deleting indexes

TEST_F(IndexMgmtTest, DeleteIndexFindsItsNameWithoutBlanksOrCaseAndFreesItsPages) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  const std::vector<IndexEntry> byAmount = Entries(table, 2);
  // ByAmount is made active on purpose: deleting ByName moves it from slot 2 to slot 1, so the old
  // number would no longer fit and the cursor has to return to the primary index.
  cursor->SetIndexName("ByAmount");
  const int32_t pages = table.GetPageCount();

  cursor->DeleteIndex("  byname ");
  ASSERT_EQ(table.GetIndexCount(), 1);
  EXPECT_EQ(table.GetIndexDef(1).Name, "ByAmount");
  ASSERT_EQ(Entries(table, 1).size(), byAmount.size());
  // The descriptor and the tree must move down together; the same records in the same order show
  // that slot 1 now leads to ByAmount's entries.
  for (size_t i = 0; i < byAmount.size(); ++i) EXPECT_EQ(Entries(table, 1)[i].Record, byAmount[i].Record);
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
  // With an empty free list GetFreePage gives the number just past the last page, so any other
  // value means that a page waits for reuse.
  EXPECT_NE(table.GetFreePage(), table.GetPageCount() + 1) << "the index's page is on the free list";

  EXPECT_EQ(RaisedError([&] { cursor->DeleteIndex("ByName"); }).Code, VASKOR_INVALIDINDEXNAME);
  // A new index takes the freed page.
  TIndexDescriptor index = IndexOn("ByName2", 2, true);
  cursor->AddSecondaryIndex(index, false, 0, 0);
  EXPECT_EQ(table.GetPageCount(), pages);
}

TEST_F(IndexMgmtTest, DeleteAllIndexesLeavesTheDefaultPrimaryIndexOverEveryRecord) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  cursor->DeleteAllIndexes();
  EXPECT_EQ(table.GetIndexCount(), 0);
  // The items table had a primary index of its own. It goes as well, and since a table is never
  // left without one, the default is built over the records.
  EXPECT_TRUE(table.HasDefaultPrimaryIndex());
  EXPECT_EQ(RecordsOf(table, 0), (std::vector<int32_t>{1, 2, 3, 4}));
  // Four records with two words each make 8 entries.
  EXPECT_EQ(Words(table).size(), 8u) << "the full-text index stays";
  cursor->CloseCursor();
  // What was written reads back.
  CursorHolder again(OpenItems(true));
  EXPECT_EQ(again->GetRecordCount(), 4);
  EXPECT_EQ(again->GetIndexCount(), 0);
}

TEST_F(IndexMgmtTest, DropIndexWithoutRemovingTheSlotKeepsTheDescriptorButNoPage) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  ASSERT_FALSE(Words(table).empty());
  const int32_t freeBefore = table.GetFreePage();
  // One ordinary secondary index and the full-text index, which has a fixed slot of its own
  // outside the count of secondary indexes.
  for (const int32_t n : {2, static_cast<int32_t>(kTextIndexSlot)}) {
    SCOPED_TRACE(n);
    cursor->DropIndex(n, false, false);
    EXPECT_EQ(table.GetIndexRoot(n), 0) << "no root left pointing at a freed page";
    EXPECT_TRUE(Entries(table, static_cast<uint8_t>(n)).empty());
  }
  EXPECT_EQ(table.GetIndexCount(), kSecondaryCount);
  EXPECT_EQ(table.GetIndexDef(2).Name, "ByAmount");
  EXPECT_NE(table.GetFreePage(), freeBefore);
  EXPECT_EQ(RecordsOf(table, 1).size(), 4u) << "the other indexes stay";
}

// ---- The index file's backup and recreated index files

TEST_F(IndexMgmtTest, AnIndexFileBackupRestoresTheFormerIndexes) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  AppendFruit(*cursor);
  const TableState before = State(table);

  cursor->SaveIndexBackup(dir_.Path());
  EXPECT_TRUE(BackupExists());
  cursor->DeleteAllIndexes();
  cursor->RestoreIndexBackup(dir_.Path(), false, false);
  // The restore replaces the index file beneath the buffers. They must be dropped before State
  // reads, or it could still see the pages left by DeleteAllIndexes.
  cursor->DiscardBuffers(false, true, true);
  EXPECT_TRUE(BackupExists()) << "kept unless asked to delete it";
  ExpectSameState(before, State(table));

  // A backup in another folder comes into the table's own when it is kept.
  TempDir other;
  // The earlier backup is removed first, so that one found here at the end can only have come from
  // the other folder.
  std::filesystem::remove(Path("items.ibk"));
  cursor->SaveIndexBackup(other.Path());
  cursor->RestoreIndexBackup(other.Path(), true, false);
  EXPECT_FALSE(std::filesystem::exists(other / "items.ibk"));
  EXPECT_TRUE(BackupExists());
}

TEST_F(IndexMgmtTest, AnIndexFileMadeAnewGetsTheDefaultIndexesOverTheRecords) {
  MakeItems();
  {
    CursorHolder cursor(OpenItems(true));
    AppendFruit(*cursor);
    std::vector<uint8_t> record = Seek(*cursor, "Pear");
    // Leaves record 2 as a free slot, which the indexes made anew must not contain.
    cursor->DeleteRecord(record.data(), true);
  }
  ASSERT_TRUE(std::filesystem::remove(Path("items.idx")));
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    CursorHolder cursor(OpenItems(exclusive));
    TDataTable& table = *cursor->Table();
    // The definitions of the secondary indexes were stored in the index file and are lost with it,
    // so only the defaults can be made again.
    EXPECT_EQ(table.GetIndexCount(), 0);
    EXPECT_TRUE(table.HasDefaultPrimaryIndex());
    EXPECT_EQ(table.GetIndexDef(kTextIndexSlot).Name, kTextIndexName);
    EXPECT_EQ(RecordsOf(table, 0), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    cursor->CloseCursor();
    // Opening has just made the file again. It is removed once more so that the shared pass also
    // starts without one.
    ASSERT_TRUE(std::filesystem::remove(Path("items.idx")));
  }
}

}  // namespace
}  // namespace vaskor::test

namespace vaskor::test {
namespace {

TEST_F(IndexMgmtTest, ADiscardedRecordGivesItsBlobBlocksBack) {
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Data", fdBlob)};
  // With every slot empty the table gets the default primary index and no secondary one, so two
  // records may share the name Dup until the index is added.
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  {
    CursorHolder creator(NewCursor("docs", true));
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                         false);
  }
  CursorHolder cursor(OpenCursor("docs", true));
  TDataTable& table = *cursor->Table();
  const std::vector<uint8_t> value(3000, 0x5A);
  const auto append = [&](const std::string& name) {
    std::vector<uint8_t> record = NewRecord(*cursor);
    PutText(*cursor, record, "Name", name);
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    // The value is written through the record buffer before AppendRecord stores the record, and
    // the open BLOB is released only afterwards.
    cursor->PutBlob(2, record.data(), false, static_cast<int32_t>(value.size()), value.data(), 0);
    cursor->AppendRecord(record.data(), true, true);
    cursor->FreeAllBlobs(true);
  };
  append("Dup");
  append("Other");
  append("Dup");
  // Taken while all three values are stored, this is the block count that the file must not exceed
  // later.
  const int32_t blocks = table.GetBlockCount();

  TIndexDescriptor index;
  index.Name = "ByName";
  index.FieldNumbers[0] = 1;
  index.Unique = 1;
  // No callback is set, so the true argument alone allows the second Dup, record 3, to be
  // discarded.
  cursor->AddSecondaryIndex(index, true, 0, 0);
  EXPECT_EQ(table.GetRecordCount(), 2u);
  EXPECT_EQ(Stored(table, 3)[kRecordStatusOffset], kRecordFree);
  EXPECT_EQ(Stored(table, 3)[cursor->GetFieldDefByName("Data")->RecordOffset], 0) << "its value emptied";
  // The next value of that size fits into the freed blocks.
  append("Third");
  EXPECT_EQ(table.GetBlockCount(), blocks);
}

}  // namespace
}  // namespace vaskor::test
