// Verify and repair of whole tables: damage made by hand in each of the three files is reported line by
// line, verify leaves every byte of the files as it was, and a repaired table passes verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/page.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_death.h"

namespace vaskor::test {
namespace {

constexpr int32_t kBlockSize = 64;
constexpr int32_t kBlockPayload = kBlockSize - kBlockHeaderSize;

struct RunResult {
  bool Sound = false;
  // The findings: every log line but the start and completion lines.
  std::vector<std::string> Lines;
  std::vector<std::string> Statuses;
};

// Public: the damage of a table of cases is done through the fixture handed to it.
class RepairTest : public EditTest {
 public:
  RunResult Run(const std::string& table, bool verify, bool force = false) {
    CursorHolder cursor(NewCursor(table, true));
    RunResult result;
    std::vector<std::string> all;
    cursor->SetOnLog(nullptr, [&](void*, const std::string& line) { all.push_back(line); });
    cursor->SetOnSteppedProgress(nullptr, [&](void*, const std::string& text, int percent) {
      result.Statuses.push_back(text + " " + std::to_string(percent));
    });
    result.Sound = cursor->RepairTable(verify, false, false, false, force);
    EXPECT_GE(all.size(), 2u);
    if (all.size() >= 2) {
      const std::string prefix = verify ? "Verification of table " : "Repair of table ";
      EXPECT_EQ(all.front().rfind(prefix + table + " started at ", 0), 0u) << all.front();
      EXPECT_EQ(all.back().rfind(prefix + table + " completed at ", 0), 0u) << all.back();
      result.Lines.assign(all.begin() + 1, all.end() - 1);
    }
    return result;
  }

  std::vector<char> Bytes(const std::string& file) {
    std::ifstream in(Path(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::vector<char>> Files(const std::string& table) {
    return {Bytes(table + ".dat"), Bytes(table + ".idx"), Bytes(table + ".blb")};
  }
  void Patch(const std::string& file, int64_t at, const std::vector<uint8_t>& bytes) {
    std::fstream out(Path(file), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(out.is_open());
    out.seekp(at);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> Int32(int32_t value) {
    std::vector<uint8_t> bytes(4);
    PutInt32LE(bytes.data(), value);
    return bytes;
  }

  // Where record n and a field of it lie in the data file.
  struct Layout {
    int64_t Header = 0;
    int32_t RecordSize = 0;
    int64_t Record(int32_t n) const { return Header + static_cast<int64_t>(n - 1) * RecordSize; }
  };
  Layout LayoutOf(const std::string& table) {
    CursorHolder cursor(OpenCursor(table, true));
    return {512 + 768 * static_cast<int64_t>(cursor->FieldCount()), cursor->RecordSize()};
  }
  int32_t FieldOffset(const std::string& table, const std::string& field) {
    CursorHolder cursor(OpenCursor(table, true));
    return cursor->GetFieldDefByName(field)->RecordOffset;
  }

  // Items "A".."E" with amounts 10..50 and notes.
  void MakeFiveItems() {
    MakeItems();
    CursorHolder cursor(OpenItems(true));
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i) Append(*cursor, names[i], (i + 1) * 10, std::string("word") + names[i]);
  }

  // An open exclusive cursor of `table` handed to `work`; its changes reach the files when it closes.
  void WithTable(const std::string& table, const std::function<void(TDataCursor&, TDataTable&)>& work) {
    CursorHolder cursor(OpenCursor(table, true));
    work(*cursor, *cursor->Table());
  }
  void WithItems(const std::function<void(TDataCursor&, TDataTable&)>& work) { WithTable("items", work); }

  // "docs": Name (string 20, primary index) and Memo; record 1 "M" holds a memo of three blocks. With a
  // password the table is encrypted.
  void MakeDocs(int32_t memoSize = 2 * kBlockPayload + 20, const std::string& password = "") {
    std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Memo", fdBlob, 0, fsMemo)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    {
      CursorHolder creator(NewCursor("docs", true));
      creator->CreateTable(0, 1, 0, !password.empty(), password, "Docs", 4096, kBlockSize, 0, nullptr, {}, {}, false,
                           fields, 0, indexes, false);
    }
    CursorHolder cursor(OpenCursor("docs", true));
    std::vector<uint8_t> record = NewRecord(*cursor);
    PutText(*cursor, record, "Name", "M");
    const std::string memo(static_cast<size_t>(memoSize), 'm');
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->PutBlob(2, record.data(), false, memoSize, memo.data(), 0);
    cursor->AppendRecord(record.data(), true, true);
    cursor->FreeBlob(2, record.data(), false, false);
  }
  void PatchBlock(int32_t n, int32_t offset, const std::vector<uint8_t>& bytes) {
    Patch("docs.blb", kBlobHeaderSize + static_cast<int64_t>(n - 1) * kBlockSize + offset, bytes);
  }
  std::string MemoOfDocs() {
    CursorHolder cursor(OpenCursor("docs", true));
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    EXPECT_EQ(cursor->GetNextRecord(record.data()), 0);
    const int32_t size = cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadOnly);
    std::string text(static_cast<size_t>(size), '\0');
    cursor->GetBlob(2, record.data(), false, size, 0, text.data());
    cursor->FreeBlob(2, record.data(), false, false);
    return text;
  }

  // "torn": Name (string 20, primary index), Memo, Notes (string 120) and Ver (integer, index "ByVer");
  // records of 184 bytes after a header of 3584, so that record 3 crosses the file's first 4 KB boundary
  // inside Notes: Name and Memo lie before it, Ver after it. Each name goes in with Ver 1, its notes and
  // a memo of two blocks.
  void MakeTorn(const std::vector<std::string>& names) {
    std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20),
                                            Field(2, "Memo", fdBlob, 0, fsMemo),
                                            Field(3, "Notes", fdString, 120), Field(4, "Ver", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByVer";
    indexes[1].FieldNumbers[0] = 4;
    {
      CursorHolder creator(NewCursor("torn", true));
      creator->CreateTable(0, 1, 0, false, "", "Torn", 4096, kBlockSize, 0, nullptr, {}, {}, false, fields, 1,
                           indexes, false);
    }
    CursorHolder cursor(OpenCursor("torn", true));
    for (const std::string& name : names) AppendTorn(*cursor, name);
  }
  static std::string TornMemo(const std::string& name) { return std::string(kBlockPayload + 10, name[0]); }
  void AppendTorn(TDataCursor& cursor, const std::string& name) {
    std::vector<uint8_t> record = NewRecord(cursor);
    PutText(cursor, record, "Name", name);
    PutText(cursor, record, "Notes", "notes of " + name);
    PutInt(cursor, record, "Ver", 1);
    const std::string memo = TornMemo(name);
    cursor.OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor.PutBlob(2, record.data(), false, static_cast<int32_t>(memo.size()), memo.data(), 0);
    cursor.AppendRecord(record.data(), true, true);
    cursor.FreeBlob(2, record.data(), false, false);
  }
  // The record of `name` takes `now` as its name and, with `notes` set, new notes and Ver 2; its memo stays.
  void ModifyTorn(TDataCursor& cursor, const std::string& name, const std::string& now, bool notes) {
    std::vector<uint8_t> record = Seek(cursor, name);
    ASSERT_EQ(cursor.GetCurRecord(record.data(), true), 0);
    PutText(cursor, record, "Name", now);
    if (notes) {
      PutText(cursor, record, "Notes", "other notes of " + now);
      PutInt(cursor, record, "Ver", 2);
    }
    cursor.ModifyRecord(record.data(), true, true);
  }
  // Every record of "torn" in the order of `index`: name, Ver, notes and memo (named by its letter when
  // it is one that AppendTorn wrote).
  std::vector<std::string> TornRows(uint8_t index) {
    CursorHolder cursor(OpenCursor("torn", true));
    cursor->SetIndexNumber(index);
    cursor->SetToBegin();
    std::vector<std::string> rows;
    std::vector<uint8_t> record(cursor->RecordSize());
    while (cursor->GetNextRecord(record.data()) == 0) {
      const int32_t size = cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadOnly);
      std::string memo(static_cast<size_t>(size), '\0');
      if (size > 0) cursor->GetBlob(2, record.data(), false, size, 0, memo.data());
      cursor->FreeBlob(2, record.data(), false, false);
      const bool whole = !memo.empty() && memo == TornMemo(memo.substr(0, 1));
      rows.push_back(GetText(*cursor, record, "Name") + "|" + std::to_string(GetInt(*cursor, record, "Ver")) +
                     "|" + GetText(*cursor, record, "Notes") + "|" +
                     (whole ? "memo of " + memo.substr(0, 1) : memo));
    }
    return rows;
  }
  // The files of "torn" as a write of physical record n that stopped at the file's first 4 KB boundary,
  // inside that record, leaves them: the data file of `before` with the bytes of `after` from the record's
  // start to the boundary (zeros from there where `before` ends sooner); the index and BLOB files of
  // `before`, as no write after that one happened. Returns the record as the tear left it.
  std::vector<uint8_t> Tear(const std::vector<std::vector<char>>& before,
                            const std::vector<std::vector<char>>& after, int32_t n) {
    const Layout layout = LayoutOf("torn");
    const int64_t start = layout.Record(n);
    const int64_t end = start + layout.RecordSize;
    EXPECT_LT(start, 4096);
    EXPECT_GT(end, 4096);
    std::vector<char> data = before[0];
    data.resize(std::max<size_t>(data.size(), static_cast<size_t>(end)), 0);
    std::copy(after[0].begin() + start, after[0].begin() + 4096, data.begin() + start);
    const char* names[] = {"torn.dat", "torn.idx", "torn.blb"};
    for (size_t i = 0; i < 3; ++i) {
      std::ofstream out(Path(names[i]), std::ios::binary | std::ios::trunc);
      const std::vector<char>& bytes = i == 0 ? data : before[i];
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return {data.begin() + start, data.begin() + end};
  }
  static std::vector<uint8_t> RecordIn(const std::vector<char>& file, const Layout& layout, int32_t n) {
    return {file.begin() + layout.Record(n), file.begin() + layout.Record(n) + layout.RecordSize};
  }

  // Verify finds `verifyLines` and leaves the files alone; repair finds `repairLines`; verify then finds
  // the table sound.
  void ExpectFoundAndMended(const std::string& table, const std::vector<std::string>& verifyLines,
                            const std::vector<std::string>& repairLines) {
    const auto before = Files(table);
    const RunResult verified = Run(table, true);
    EXPECT_FALSE(verified.Sound);
    EXPECT_EQ(verified.Lines, verifyLines);
    EXPECT_EQ(Files(table), before) << "verify changed the files";
    const RunResult repaired = Run(table, false);
    EXPECT_FALSE(repaired.Sound);
    EXPECT_EQ(repaired.Lines, repairLines);
    const RunResult after = Run(table, true);
    EXPECT_TRUE(after.Sound);
    EXPECT_TRUE(after.Lines.empty()) << after.Lines.front();
  }
};

const std::string kIndexesBad = "Indexes do not match record data and are invalid";
const std::string kIndexesFixing = "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";

TEST_F(RepairTest, SoundTableLogsOnlyStartAndCompletionAndReportsEveryPhase) {
  MakeFiveItems();
  const auto before = Files("items");
  for (const bool verify : {true, false}) {
    const RunResult result = Run("items", verify);
    EXPECT_TRUE(result.Sound);
    EXPECT_TRUE(result.Lines.empty()) << result.Lines.front();
    const std::string verb = verify ? "Verifying" : "Repairing";
    for (const std::string& status : {verb + " headers 100", verb + " record, index, and BLOB data 100",
                                      verb + " index data 100"}) {
      EXPECT_NE(std::find(result.Statuses.begin(), result.Statuses.end(), status), result.Statuses.end())
          << status;
    }
  }
  EXPECT_EQ(Bytes("items.dat").size(), before[0].size());
}

// A record whose bytes are not the ones its hash was made of is given up by a repair, whichever of the
// two was damaged; the hashes that the rows of a saved query result carried (zeros, or one taken over
// hidden columns that stayed behind) are made anew.
TEST_F(RepairTest, RecordHeaderDamageIsFoundAndMended) {
  struct Case {
    const char* Name;
    std::function<void(RepairTest&, const Layout&)> Damage;
    std::vector<std::string> Verify;
    std::vector<std::string> Repair;
    uint32_t Records;
  };
  const std::string checksum2 =
      "Checksum for physical record # 2 (logical record ID of 2) is invalid and the data is most likely "
      "corrupted";
  const std::string checksum4 =
      "Checksum for physical record # 4 (logical record ID of 4) is invalid and the data is most likely "
      "corrupted";
  const std::string deleted = ", error fixed but physical record deleted";
  const std::vector<Case> cases = {
      {"hash",
       [](RepairTest& t, const Layout& l) {
         t.Patch("items.dat", l.Record(2) + 9, {0xAB, 0xCD});
       },
       {checksum2},
       {checksum2 + deleted, kIndexesFixing, kIndexesFixed, "Invalid total record count of 5, error fixed"},
       4},
      {"field bytes behind the hash",
       [](RepairTest& t, const Layout& l) {
         t.Patch("items.dat", l.Record(4) + t.FieldOffset("items", "Notes") + 1, {'x'});
       },
       {checksum4, kIndexesBad},
       {checksum4 + deleted, kIndexesFixing, kIndexesFixed, "Invalid total record count of 5, error fixed"},
       4},
      {"hash of zeros",
       [](RepairTest& t, const Layout& l) {
         t.Patch("items.dat", l.Record(2) + 9, std::vector<uint8_t>(16, 0));
       },
       {checksum2},
       {checksum2 + ", error fixed"},
       5},
      {"hash of the fields and 16 bytes of hidden columns after them",
       [](RepairTest& t, const Layout& l) {
         const std::vector<char> data = t.Bytes("items.dat");
         std::vector<uint8_t> area(data.begin() + l.Record(2) + kRecordHeaderSize,
                                   data.begin() + l.Record(2) + l.RecordSize);
         area.resize(area.size() + 16, 0);
         const TMD5Digest hash = MD5DigestBuffer(area.data(), area.size());
         t.Patch("items.dat", l.Record(2) + 9, std::vector<uint8_t>(hash.begin(), hash.end()));
       },
       {checksum2},
       {checksum2 + ", error fixed"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeFiveItems();
    c.Damage(*this, LayoutOf("items"));
    ExpectFoundAndMended("items", c.Verify, c.Repair);
    WithItems([&](TDataCursor&, TDataTable& table) {
      EXPECT_EQ(table.GetRecordCount(), c.Records);
      for (uint8_t index = 0; index <= 2; ++index) EXPECT_EQ(Entries(table, index).size(), c.Records);
    });
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
  }
}

TEST_F(RepairTest, DuplicateAndZeroRecordIdsGetNewIdsAndTheCounterFollows) {
  MakeFiveItems();
  const Layout layout = LayoutOf("items");
  Patch("items.dat", layout.Record(3) + 5, Int32(1));
  Patch("items.dat", layout.Record(5) + 5, Int32(0));
  const auto before = Files("items");
  const RunResult verified = Run("items", true);
  EXPECT_FALSE(verified.Sound);
  ASSERT_GE(verified.Lines.size(), 2u);
  EXPECT_EQ(verified.Lines[0], "Record ID 1 for physical record # 3 is invalid");
  EXPECT_EQ(verified.Lines[1], "Record ID 0 for physical record # 5 is invalid");
  EXPECT_EQ(Files("items"), before);

  const RunResult repaired = Run("items", false);
  EXPECT_FALSE(repaired.Sound);
  ASSERT_GE(repaired.Lines.size(), 2u);
  EXPECT_EQ(repaired.Lines[0], "Record ID 1 for physical record # 3 is invalid, error fixed");
  EXPECT_EQ(repaired.Lines[1], "Record ID 0 for physical record # 5 is invalid, error fixed");
  EXPECT_TRUE(Run("items", true).Sound);
  WithItems([](TDataCursor&, TDataTable& table) {
    std::vector<int32_t> ids;
    for (int32_t n = 1; n <= 5; ++n) ids.push_back(TDataCursor::GetRecordID(Stored(table, n).data()));
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 6, 4, 7}));
    EXPECT_EQ(table.GetLastRecordID(), 7);
  });
}

TEST_F(RepairTest, CountersBehindTheRecordsAreReportedAndSet) {
  MakeFiveItems();
  WithItems([](TDataCursor&, TDataTable& table) {
    table.SetRecordCount(10);
    table.SetLastRecordID(3);
    table.SetLastAutoIncValue(2);
    table.MarkModified(true, false, false);
  });
  ExpectFoundAndMended("items",
                       {"Invalid next available record ID of 3", "Invalid next available auto-increment value of 2",
                        "Invalid total record count of 10"},
                       {"Invalid next available record ID of 3, error fixed",
                        "Invalid next available auto-increment value of 2, error fixed",
                        "Invalid total record count of 10, error fixed"});
  WithItems([](TDataCursor&, TDataTable& table) {
    EXPECT_EQ(table.GetRecordCount(), 5u);
    EXPECT_EQ(table.GetLastRecordID(), 5);
    EXPECT_EQ(table.GetLastAutoIncValue(), 5);
  });
}

// The states a writer dying between its writes leaves in the index file: a key missing, a stale key, an
// entry leading to a freed slot, entries out of order; and a record whose slot was freed under its keys.
TEST_F(RepairTest, IndexesThatDisagreeWithTheRecordsAreRebuilt) {
  struct Case {
    const char* Name;
    std::function<void(RepairTest&)> Damage;
    std::vector<std::string> VerifyExtra;
    std::vector<std::string> RepairExtra;
    uint32_t Records;
  };
  const auto keyOf = [](TDataCursor& cursor, TDataTable& table, uint8_t index, int32_t n) {
    return KeyOf(cursor, index, Stored(table, n));
  };
  const std::vector<Case> cases = {
      {"missing secondary key",
       [&](RepairTest& t) {
         t.WithItems([&](TDataCursor& c, TDataTable& table) {
           const auto key = keyOf(c, table, 2, 3);
           c.SetActiveIndex(2);
           c.DeleteKey(key.data());
         });
       },
       {},
       {},
       5},
      {"stale key beside the right one",
       [&](RepairTest& t) {
         t.WithItems([&](TDataCursor& c, TDataTable& table) {
           std::vector<uint8_t> image = Stored(table, 2);
           PutInt(c, image, "Amount", 999);
           const auto key = KeyOf(c, 2, image);
           c.SetActiveIndex(2);
           c.InsertKey(key.data(), 2);
         });
       },
       {},
       {},
       5},
      {"entries out of order",
       [&](RepairTest& t) {
         t.WithItems([&](TDataCursor& c, TDataTable& table) {
           c.SetActiveIndex(2);
           TPage* page = nullptr;
           ASSERT_TRUE(table.GetPage(&c, 2, table.GetIndexRoot(2), page));
           const int32_t size = c.ActiveIndexDesc().KeySize;
           std::vector<uint8_t> first(page->GetEntryKey(1), page->GetEntryKey(1) + size);
           const int32_t firstRef = page->GetEntryRef(1);
           std::copy(page->GetEntryKey(2), page->GetEntryKey(2) + size, page->GetEntryKey(1));
           page->SetEntryRef(1, page->GetEntryRef(2));
           std::copy(first.begin(), first.end(), page->GetEntryKey(2));
           page->SetEntryRef(2, firstRef);
           page->SetDirty(true);
           table.ReleasePage(page);
           c.FlushBuffers(true, false, false, true, false);
         });
       },
       {},
       {},
       5},
      {"slot freed under its keys",
       [&](RepairTest& t) { t.Patch("items.dat", t.LayoutOf("items").Record(4), {1}); },
       {"Invalid free record list", "Invalid total record count of 5"},
       {"Invalid total record count of 5, error fixed"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeFiveItems();
    c.Damage(*this);
    std::vector<std::string> verify = {kIndexesBad};
    verify.insert(verify.end(), c.VerifyExtra.begin(), c.VerifyExtra.end());
    std::vector<std::string> repair = {kIndexesFixing, kIndexesFixed};
    repair.insert(repair.end(), c.RepairExtra.begin(), c.RepairExtra.end());
    ExpectFoundAndMended("items", verify, repair);
    WithItems([&](TDataCursor& cursor, TDataTable& table) {
      EXPECT_EQ(table.GetRecordCount(), c.Records);
      for (uint8_t index = 0; index <= 2; ++index) {
        EXPECT_EQ(Entries(table, index).size(), c.Records) << "index " << int{index};
      }
      EXPECT_EQ(Words(table).size(), c.Records);
      std::vector<uint8_t> record(cursor.RecordSize());
      cursor.SetIndexName("ByAmount");
      cursor.SetToBegin();
      int32_t previous = 0;
      while (cursor.GetNextRecord(record.data()) == 0) {
        const int32_t amount = GetInt(cursor, record, "Amount");
        EXPECT_LT(previous, amount);
        previous = amount;
      }
    });
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
  }
}

TEST_F(RepairTest, RebuildDeletesTheSecondRecordOfADuplicateUniqueKey) {
  MakeFiveItems();
  // Record 4 takes the name of record 2 and a matching hash, as if written so by a faulty writer.
  WithItems([&](TDataCursor& cursor, TDataTable& table) {
    std::vector<uint8_t> image = Stored(table, 4);
    PutText(cursor, image, "Name", "B");
    TDataCursor::SetRecordHash(image.data(), cursor.ComputeRecordHash(image.data()));
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecord(&cursor, 4, false, kDirectionNone, record));
    std::copy(image.begin(), image.end(), record->Data());
    record->SetDirty(true);
    table.ReleaseRecord(record);
    cursor.FlushBuffers(true, false, true, false, false);
  });
  ExpectFoundAndMended("items", {kIndexesBad},
                       {kIndexesFixing,
                        "Error rebuilding index keys for physical record # 4 (logical record ID of 4), error fixed but "
                        "physical record deleted",
                        kIndexesFixed});
  WithItems([](TDataCursor&, TDataTable& table) {
    EXPECT_EQ(table.GetRecordCount(), 4u);
    EXPECT_EQ(Stored(table, 4)[0], kRecordFree);
  });
}

// A write torn at a memory page inside a record (a crash, not a kill: the page before the boundary reached
// the disk, the one after it did not) leaves a record whose bytes are not those of its hash: verify
// reports it, repair gives it up and the table is sound after it with every other record whole. A record
// whose bytes still match its hash is kept, and a free slot's bytes are no record's.
TEST_F(RepairTest, ARecordTornAtAPageBoundaryIsReportedAndGivenUp) {
  const std::string checksum =
      "Checksum for physical record # 3 (logical record ID of 3) is invalid and the data is most likely "
      "corrupted";
  const std::string deleted = ", error fixed but physical record deleted";
  struct Case {
    const char* Name;
    std::vector<std::string> Start;
    std::function<void(RepairTest&, TDataCursor&)> Change;
    // The torn record differs from the record before and after the change; else it is the one after.
    bool Mixed;
    std::vector<std::string> Verify;
    std::vector<std::string> Repair;
    std::vector<std::string> Rows;  // in the primary order, after the repair
    size_t Questions;
  };
  const std::vector<Case> cases = {
      {"modify: the name of the new version, Ver of the old",
       {"A", "B", "C", "D"},
       [](RepairTest& t, TDataCursor& cursor) { t.ModifyTorn(cursor, "C", "Z", true); },
       true,
       {checksum, kIndexesBad},
       {checksum + deleted, kIndexesFixing, kIndexesFixed, "Invalid total record count of 4, error fixed"},
       {"A|1|notes of A|memo of A", "B|1|notes of B|memo of B", "D|1|notes of D|memo of D"},
       1},
      {"append past the header's count",
       {"A", "B"},
       [](RepairTest& t, TDataCursor& cursor) { t.AppendTorn(cursor, "C"); },
       true,
       // The record lies past the header's count, which verify reads as the table's end.
       {"Physical record count not correct"},
       {"Physical record count not correct, error fixed", checksum + deleted, kIndexesFixing, kIndexesFixed,
        "Invalid next available record ID of 2, error fixed"},
       {"A|1|notes of A|memo of A", "B|1|notes of B|memo of B"},
       1},
      {"modify of the bytes before the boundary only: the hash matches",
       {"A", "B", "C", "D"},
       [](RepairTest& t, TDataCursor& cursor) { t.ModifyTorn(cursor, "C", "Z", false); },
       false,
       {kIndexesBad},
       {kIndexesFixing, kIndexesFixed},
       {"A|1|notes of A|memo of A", "B|1|notes of B|memo of B", "D|1|notes of D|memo of D",
        "Z|1|notes of C|memo of C"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeTorn(c.Start);
    const Layout layout = LayoutOf("torn");
    ASSERT_LT(layout.Record(3) + FieldOffset("torn", "Memo") + 9, 4096)
        << "Name and Memo lie before the boundary";
    ASSERT_GT(layout.Record(3) + FieldOffset("torn", "Ver"), 4096) << "Ver lies after it";
    const auto before = Files("torn");
    WithTable("torn", [&](TDataCursor& cursor, TDataTable&) { c.Change(*this, cursor); });
    const auto after = Files("torn");
    const std::vector<uint8_t> torn = Tear(before, after, 3);
    if (c.Mixed) {
      EXPECT_NE(torn, RecordIn(after[0], layout, 3));
      if (before[0].size() > static_cast<size_t>(layout.Record(3))) {
        EXPECT_NE(torn, RecordIn(before[0], layout, 3));
      }
    } else {
      EXPECT_EQ(torn, RecordIn(after[0], layout, 3));
    }
    std::vector<std::string> questions;
    const auto ask = [&](void*, TDataLossCause cause, const std::string& context, bool&, bool&) {
      questions.push_back(std::to_string(cause) + " " + context);
    };
    const auto verified = Files("torn");
    {
      CursorHolder cursor(NewCursor("torn", true));
      cursor->SetOnDataLost(nullptr, ask);
      EXPECT_FALSE(cursor->RepairTable(true, false, false, false, false));
    }
    EXPECT_EQ(Files("torn"), verified) << "verify changed the files";
    EXPECT_TRUE(questions.empty()) << "verify asked";
    const RunResult verify = Run("torn", true);
    EXPECT_EQ(verify.Lines, c.Verify);
    std::vector<std::string> lines;
    {
      CursorHolder cursor(NewCursor("torn", true));
      cursor->SetOnDataLost(nullptr, ask);
      cursor->SetOnLog(nullptr, [&](void*, const std::string& line) { lines.push_back(line); });
      EXPECT_FALSE(cursor->RepairTable(false, false, false, false, false));
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.Repair);
    EXPECT_EQ(questions,
              std::vector<std::string>(c.Questions, std::to_string(dlValidityCheckFail) + " RecordHash"));
    const RunResult again = Run("torn", true);
    EXPECT_TRUE(again.Sound);
    EXPECT_TRUE(again.Lines.empty()) << again.Lines.front();
    EXPECT_EQ(TornRows(0), c.Rows);
    std::vector<std::string> byVer = TornRows(1);
    std::sort(byVer.begin(), byVer.end());
    EXPECT_EQ(byVer, c.Rows);
    // Later appends take the slot and the blocks that were given up.
    {
      CursorHolder cursor(OpenCursor("torn", true));
      AppendTorn(*cursor, "E");
    }
    EXPECT_TRUE(Run("torn", true).Sound);
    std::vector<std::string> withE = c.Rows;
    withE.push_back("E|1|notes of E|memo of E");
    std::sort(withE.begin(), withE.end());
    EXPECT_EQ(TornRows(0), withE);
    for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(Path(std::string("torn") + ext));
  }
}

// A free slot is not hashed: bytes changed in a deleted record leave the table sound.
TEST_F(RepairTest, TheBytesOfAFreeSlotAreNotChecked) {
  MakeTorn({"A", "B", "C", "D"});
  WithTable("torn", [&](TDataCursor& cursor, TDataTable&) {
    std::vector<uint8_t> record = Seek(cursor, "C");
    cursor.DeleteRecord(record.data(), true);
  });
  Patch("torn.dat", LayoutOf("torn").Record(3) + FieldOffset("torn", "Ver") + 1, Int32(77));
  const RunResult verified = Run("torn", true);
  EXPECT_TRUE(verified.Sound);
  EXPECT_TRUE(verified.Lines.empty()) << verified.Lines.front();
}

// Every record a repair cannot keep goes through the data-lost question: continue lets it go, stop ends
// the repair with the table's files as they were (as does a question that raises, whose error the
// repair passes on), and stop asking lets every later one go unasked.
TEST_F(RepairTest, RecordsARepairGivesUpAreAskedAbout) {
  const auto tornTwice = [](RepairTest& t) {
    const Layout layout = t.LayoutOf("items");
    for (const int32_t n : {2, 4})
      t.Patch("items.dat", layout.Record(n) + t.FieldOffset("items", "Notes") + 1, {'x'});
  };
  // Record 4 takes the name of record 2 and a matching hash: the rebuild of "ByName" meets it twice.
  const auto duplicate = [](RepairTest& t) {
    t.WithItems([&](TDataCursor& cursor, TDataTable& table) {
      std::vector<uint8_t> image = Stored(table, 4);
      PutText(cursor, image, "Name", "B");
      PutInt(cursor, image, "Amount", 999);
      TDataCursor::SetRecordHash(image.data(), cursor.ComputeRecordHash(image.data()));
      TRecord* record = nullptr;
      ASSERT_TRUE(table.GetRecord(&cursor, 4, false, kDirectionNone, record));
      std::copy(image.begin(), image.end(), record->Data());
      record->SetDirty(true);
      table.ReleaseRecord(record);
      cursor.FlushBuffers(true, false, true, false, false);
    });
  };
  const std::string hash = std::to_string(dlValidityCheckFail) + " RecordHash";
  const std::string key = std::to_string(dlKeyViolation) + " ByName";
  struct Case {
    const char* Name;
    std::function<void(RepairTest&)> Damage;
    bool Proceed;
    bool StopAsking;
    std::vector<std::string> Questions;
    uint32_t Records;
    bool Fails = false;  // the question raises instead of answering
  };
  const std::vector<Case> cases = {
      {"two torn records, continue", tornTwice, true, false, {hash, hash}, 3},
      {"two torn records, the question fails", tornTwice, true, false, {hash}, 5, true},
      {"two torn records, continue and ask no more", tornTwice, true, true, {hash}, 3},
      {"two torn records, stop", tornTwice, false, false, {hash}, 5},
      {"a duplicate key, continue", duplicate, true, false, {key}, 4},
      {"a duplicate key, stop", duplicate, false, false, {key}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeFiveItems();
    c.Damage(*this);
    const auto before = Files("items");
    std::vector<std::string> questions;
    bool sound = false;
    {
      CursorHolder cursor(NewCursor("items", true));
      cursor->SetOnDataLost(nullptr, [&](void*, TDataLossCause cause, const std::string& context,
                                         bool& proceed, bool& stopAsking) {
        questions.push_back(std::to_string(cause) + " " + context);
        EXPECT_TRUE(proceed);
        EXPECT_FALSE(stopAsking);
        if (c.Fails) throw std::runtime_error("no answer");
        proceed = c.Proceed;
        stopAsking = c.StopAsking;
      });
      if (c.Fails) {
        EXPECT_THROW(cursor->RepairTable(false, false, false, false, false), std::runtime_error);
      } else {
        sound = cursor->RepairTable(false, false, false, false, false);
      }
    }
    EXPECT_FALSE(sound);
    EXPECT_EQ(questions, c.Questions);
    if (!c.Proceed || c.Fails) {
      EXPECT_EQ(Files("items"), before);
      EXPECT_TRUE(LeftOverFiles(dir_.Path()).empty());
    }
    WithItems([&](TDataCursor&, TDataTable& table) { EXPECT_EQ(table.GetRecordCount(), c.Records); });
    EXPECT_EQ(Run("items", true).Sound, c.Proceed && !c.Fails);
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
  }
}

TEST_F(RepairTest, ForcedRebuildLogsNothingAndKeepsTheTableSound) {
  MakeFiveItems();
  const RunResult forced = Run("items", false, true);
  EXPECT_TRUE(forced.Sound);
  EXPECT_TRUE(forced.Lines.empty());
  EXPECT_NE(std::find(forced.Statuses.begin(), forced.Statuses.end(), "Rebuilding indexes 100"),
            forced.Statuses.end());
  EXPECT_TRUE(Run("items", true).Sound);
}

TEST_F(RepairTest, MisalignedDataFileIsCutToWholeRecords) {
  MakeFiveItems();
  const auto size = std::filesystem::file_size(Path("items.dat"));
  {
    std::ofstream out(Path("items.dat"), std::ios::binary | std::ios::app);
    out << "torn!";
  }
  ExpectFoundAndMended("items",
                       {"Physical records not aligned on even record size boundaries"},
                       {"Physical records not aligned on even record size boundaries, error fixed"});
  EXPECT_EQ(std::filesystem::file_size(Path("items.dat")), size);
}

TEST_F(RepairTest, FreeRecordListIsLinkedAnewThroughEveryFreeSlot) {
  MakeFiveItems();
  WithItems([&](TDataCursor& cursor, TDataTable&) {
    for (const char* name : {"B", "D"}) {
      cursor.SetIndexName("ByName");
      std::vector<uint8_t> record = Seek(cursor, name);
      ASSERT_EQ(cursor.GetCurRecord(record.data(), true), 0);
      cursor.DeleteRecord(record.data(), true);
    }
  });
  // A head that leads into a record in use: repair links the list anew from the free slots.
  WithItems([](TDataCursor&, TDataTable& table) {
    table.SetFreeRecord(1);
    table.MarkModified(true, false, false);
  });
  Run("items", false);
  EXPECT_TRUE(Run("items", true).Sound);
  WithItems([&](TDataCursor& cursor, TDataTable& table) {
    const int32_t head = table.GetFreeRecord();
    EXPECT_TRUE(head == 2 || head == 4) << head;
    Append(cursor, "F", 60);
    Append(cursor, "G", 70);
    EXPECT_EQ(table.GetPhysicalRecordCount(), 5);
  });
}

TEST_F(RepairTest, BlobChainDamageIsFoundAndMended) {
  const std::string where = "1 (logical record ID of 1)";
  struct Case {
    const char* Name;
    std::function<void(RepairTest&)> Damage;
    std::vector<std::string> Verify;
    // The memo's length after the repair.
    size_t Length;
    int32_t MemoSize = 2 * kBlockPayload + 20;
  };
  const size_t whole = 2 * kBlockPayload + 20;
  // A used count far past the 46 bytes a block holds.
  const std::vector<uint8_t> beyond = {0x60, 0xEA};
  const std::vector<Case> cases = {
      {"second block leads back to the first",
       [](RepairTest& t) { t.PatchBlock(2, kBlockNextOffset, Int32(1)); },
       {"Recursive intra-block pointer in BLOB file for physical record # " + where,
        "BLOB size mismatch in BLOB file for physical record # " + where},
       2 * kBlockPayload},
      {"next block outside the file",
       [](RepairTest& t) { t.PatchBlock(1, kBlockNextOffset, Int32(99)); },
       {"Invalid intra-block pointer in BLOB file for physical record # " + where,
        "BLOB size mismatch in BLOB file for physical record # " + where},
       kBlockPayload},
      {"used count of a middle block",
       [](RepairTest& t) { t.PatchBlock(2, kBlockUsedOffset, {5, 0}); },
       {"Invalid block size in BLOB file for physical record # " + where,
        "BLOB size mismatch in BLOB file for physical record # " + where},
       kBlockPayload + 5},
      {"used count of a middle block past its payload",
       [&](RepairTest& t) { t.PatchBlock(2, kBlockUsedOffset, beyond); },
       {"Invalid block size in BLOB file for physical record # " + where,
        "BLOB size mismatch in BLOB file for physical record # " + where},
       kBlockPayload},
      {"used count of the last block past its payload",
       [&](RepairTest& t) { t.PatchBlock(3, kBlockUsedOffset, beyond); },
       {"Invalid block size in BLOB file for physical record # " + where,
        "BLOB size mismatch in BLOB file for physical record # " + where},
       2 * kBlockPayload},
      {"used count and total of a lone block alike past its payload",
       [](RepairTest& t) {
         t.PatchBlock(1, kBlockUsedOffset, {100, 0});
         t.PatchBlock(1, kBlockSizeOffset, Int32(100));
       },
       {"Invalid block size in BLOB file for physical record # " + where,
        "BLOB size mismatch in BLOB file for physical record # " + where},
       0, 20},
      {"used count past its payload in the block an emptied value keeps",
       [&](RepairTest& t) {
         t.PatchBlock(1, kBlockUsedOffset, beyond);
         t.PatchBlock(1, kBlockSizeOffset, Int32(0));
       },
       {"Invalid block size in BLOB file for physical record # " + where}, 0, 20},
      {"total size",
       [](RepairTest& t) { t.PatchBlock(1, kBlockSizeOffset, Int32(500)); },
       {"BLOB size mismatch in BLOB file for physical record # " + where},
       whole},
      {"version of the first block",
       [](RepairTest& t) { t.PatchBlock(1, kBlockVersionOffset, Int32(77)); },
       {"Invalid BLOB offset in BLOB file for physical record # " + where}, 0},
      {"first block beyond the file",
       [](RepairTest& t) {
         const Layout layout = t.LayoutOf("docs");
         t.Patch("docs.dat", layout.Record(1) + t.FieldOffset("docs", "Memo") + 1, Int32(1000));
       },
       {"Invalid BLOB offset into BLOB file for physical record # " + where}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDocs(c.MemoSize);
    c.Damage(*this);
    std::vector<std::string> repair;
    for (const std::string& line : c.Verify) {
      // The record's offset line of a repair lacks the blank before its parenthesis.
      if (line.rfind("Invalid BLOB offset into", 0) == 0) {
        repair.push_back("Invalid BLOB offset into BLOB file for physical record # 1(logical record ID of 1), "
                         "error fixed");
      } else {
        repair.push_back(line + ", error fixed");
      }
    }
    ExpectFoundAndMended("docs", c.Verify, repair);
    EXPECT_EQ(MemoOfDocs().size(), c.Length);
    for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(Path(std::string("docs") + ext));
  }
}

// In an encrypted table the damage is made through the engine's own block coding: a used count past the
// payload is reported by verify and mended by the repair, after which the memo reads.
TEST_F(RepairTest, AUsedCountPastThePayloadInAnEncryptedTableIsFoundAndMended) {
  session_->AddPassword("secret");
  const std::string memo(2 * kBlockPayload + 20, 'm');
  for (const int32_t damaged : {1, 3}) {
    SCOPED_TRACE(damaged);
    MakeDocs(static_cast<int32_t>(memo.size()), "secret");
    WithTable("docs", [&](TDataCursor& cursor, TDataTable& table) {
      ASSERT_TRUE(table.IsEncrypted());
      TBlock* block = nullptr;
      while (!table.GetBlock(&cursor, damaged, false, kDirectionNone, block)) {
      }
      block->SetUsed(60000);
      table.ReleaseBlock(block);
    });
    EXPECT_EQ(RaisedError([&] { MemoOfDocs(); }).Code, VASKOR_MEMOCORRUPT);
    const std::string where = "1 (logical record ID of 1)";
    const std::vector<std::string> verify = {"Invalid block size in BLOB file for physical record # " + where,
                                             "BLOB size mismatch in BLOB file for physical record # " + where};
    ExpectFoundAndMended("docs", verify, {verify[0] + ", error fixed", verify[1] + ", error fixed"});
    // Cut before the damaged block.
    EXPECT_EQ(MemoOfDocs(), memo.substr(0, static_cast<size_t>(damaged - 1) * kBlockPayload));
    for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(Path(std::string("docs") + ext));
  }
}

// A descriptor whose key size disagrees with its fields refuses a plain open, but the repair opens the
// table, reports and mends the size and rebuilds the index; verify alone changes nothing.
TEST_F(RepairTest, AKeySizeDamagedInAnIndexDescriptorIsRepaired) {
  MakeFiveItems();
  constexpr int64_t kKeySizeAt = 61;
  Patch("items.idx", kIndexDescriptorAreaOffset + 2 * static_cast<int64_t>(kIndexDescriptorSize) + kKeySizeAt,
        {3, 0});
  EXPECT_EQ(RaisedError([&] { CursorHolder refused(OpenItems(false)); }).Code, VASKOR_HEADERCORRUPT);
  ExpectFoundAndMended(
      "items", {"Invalid key size of 3 for index ByAmount", kIndexesBad},
      {"Invalid key size of 3 for index ByAmount, error fixed", kIndexesFixing, kIndexesFixed});
  CursorHolder cursor(OpenItems(false));
  cursor->SetIndexNumber(2);
  cursor->SetToBegin();
  std::vector<uint8_t> record(cursor->RecordSize());
  int32_t count = 0;
  while (cursor->GetNextRecord(record.data()) == 0) ++count;
  EXPECT_EQ(count, 5);
}

// Verify writes nothing, not even the index file that an open would make anew for a table without one;
// a repair makes it, and the table then verifies sound.
TEST_F(RepairTest, VerifyOfATableWithoutItsIndexFileCreatesNothing) {
  MakeFiveItems();
  std::filesystem::remove(Path("items.idx"));
  const auto before = Files("items");
  EXPECT_EQ(RaisedError([&] { Run("items", true); }).Code, VASKOR_OSENOENT);
  EXPECT_FALSE(std::filesystem::exists(Path("items.idx")));
  EXPECT_EQ(Files("items"), before);
  Run("items", false);
  EXPECT_TRUE(std::filesystem::exists(Path("items.idx")));
  EXPECT_TRUE(Run("items", true).Sound);
}

// Blocks that a process left neither in a chain nor on the free list (it died between the blocks and
// the header that lists them): verify reports them, repair links them into the list, and the next value
// takes them instead of growing the file.
TEST_F(RepairTest, BlobBlocksOffTheFreeListAreReportedAndLinkedAgain) {
  MakeDocs(3 * kBlockPayload);
  const std::string small = "short";
  {
    CursorHolder cursor(OpenCursor("docs", true));
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->GetCurRecord(record.data(), true);
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->TruncateBlob(2, record.data(), false, 0);
    cursor->PutBlob(2, record.data(), false, static_cast<int32_t>(small.size()), small.data(), 0);
    cursor->ModifyRecord(record.data(), true, true);
    cursor->FreeBlob(2, record.data(), false, false);
    TDataTable& table = *cursor->Table();
    ASSERT_LT(table.GetFreeBlock(), table.GetBlockCount() + 1) << "the shorter value freed no block";
    table.SetFreeBlock(0);
    cursor->FlushBuffers(true, false, false, false, true);
  }
  ExpectFoundAndMended("docs", {"Invalid free BLOB block list"},
                       {"Invalid free BLOB block list, error fixed"});
  EXPECT_EQ(MemoOfDocs(), small);

  const auto blobBytes = std::filesystem::file_size(Path("docs.blb"));
  {
    CursorHolder cursor(OpenCursor("docs", true));
    std::vector<uint8_t> record = NewRecord(*cursor);
    PutText(*cursor, record, "Name", "N");
    const std::string memo(static_cast<size_t>(2 * kBlockPayload), 'n');
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->PutBlob(2, record.data(), false, static_cast<int32_t>(memo.size()), memo.data(), 0);
    cursor->AppendRecord(record.data(), true, true);
    cursor->FreeBlob(2, record.data(), false, false);
  }
  EXPECT_EQ(std::filesystem::file_size(Path("docs.blb")), blobBytes) << "the linked blocks were not reused";
  EXPECT_TRUE(Run("docs", true).Sound);
}

// A free block that links to the next block number, which the file does not hold (an allocation refuses
// it with 8963): verify reports the list, and after the repair appends take blocks again.
TEST_F(RepairTest, AFreeBlockLinkedPastTheFileIsReported) {
  MakeDocs(3 * kBlockPayload);
  {
    CursorHolder cursor(OpenCursor("docs", true));
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->GetCurRecord(record.data(), true);
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->TruncateBlob(2, record.data(), false, 5);
    cursor->ModifyRecord(record.data(), true, true);
    cursor->FreeBlob(2, record.data(), false, false);
  }
  // The old chain of three blocks is the free list now (the new value took block 4); its last block
  // links past the file.
  PatchBlock(3, kBlockNextOffset, Int32(5));
  ExpectFoundAndMended("docs", {"Invalid free BLOB block list"},
                       {"Invalid free BLOB block list, error fixed"});
  CursorHolder cursor(OpenCursor("docs", true));
  for (const char* name : {"A", "B"}) {
    std::vector<uint8_t> record = NewRecord(*cursor);
    PutText(*cursor, record, "Name", name);
    const std::string memo(static_cast<size_t>(2 * kBlockPayload), 'a');
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->PutBlob(2, record.data(), false, static_cast<int32_t>(memo.size()), memo.data(), 0);
    cursor->AppendRecord(record.data(), true, true);
    cursor->FreeBlob(2, record.data(), false, false);
  }
}

// Two values that share blocks (a chain that runs on into another record's chain): verify reports it, and
// repair ends the later one before the shared block, its size cut to match, leaving the earlier whole.
TEST_F(RepairTest, ChainsThatShareBlocksAreFoundAndTheLaterOneCut) {
  const std::string first(3 * kBlockPayload, 'm');
  const std::string second(2 * kBlockPayload, 'n');
  MakeDocs(static_cast<int32_t>(first.size()));
  {
    CursorHolder cursor(OpenCursor("docs", true));
    std::vector<uint8_t> record = NewRecord(*cursor);
    PutText(*cursor, record, "Name", "N");
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->PutBlob(2, record.data(), false, static_cast<int32_t>(second.size()), second.data(), 0);
    cursor->AppendRecord(record.data(), true, true);
    cursor->FreeBlob(2, record.data(), false, false);
  }
  // Blocks 1 to 3 hold the first value, 4 and 5 the second; the second's first block leads into block 2.
  PatchBlock(4, kBlockNextOffset, Int32(2));
  const std::string line =
      "Invalid intra-block pointer in BLOB file for physical record # 2 (logical record ID of 2)";
  ExpectFoundAndMended("docs", {line}, {line + ", error fixed"});
  CursorHolder cursor(OpenCursor("docs", true));
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  for (const std::string& memo : {first, second.substr(0, kBlockPayload)}) {
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    const int32_t size = cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadOnly);
    std::string text(static_cast<size_t>(size), '\0');
    cursor->GetBlob(2, record.data(), false, size, 0, text.data());
    cursor->FreeBlob(2, record.data(), false, false);
    EXPECT_EQ(text, memo);
  }
}

TEST_F(RepairTest, RepairNeedsAClosedExclusiveWritableCursor) {
  MakeFiveItems();
  {
    CursorHolder open(OpenItems(true));
    EXPECT_EQ(RaisedError([&] { open->RepairTable(true, false, false, false, false); }).Code, VASKOR_TABLEOPEN);
  }
  {
    CursorHolder shared(NewCursor("items", false));
    EXPECT_EQ(RaisedError([&] { shared->RepairTable(true, false, false, false, false); }).Code,
              VASKOR_NEEDEXCLACCESS);
  }
  CursorHolder readOnly(NewCursor("items", true));
  readOnly->SetReadOnly(true);
  EXPECT_EQ(RaisedError([&] { readOnly->RepairTable(false, false, false, false, false); }).Code, VASKOR_OSEACCES);
  EXPECT_TRUE(readOnly->RepairTable(true, false, false, false, false));
}

// A table open elsewhere is refused by a repair as by a verify, and keeps its files.
TEST_F(RepairTest, RepairOfATableInUseIsRefusedLikeVerifyAndChangesNothing) {
  MakeFiveItems();
  CursorHolder user(OpenItems(false));
  const auto before = Files("items");
  CursorHolder repairer(NewCursor("items", true));
  const int verifyCode = RaisedError([&] { repairer->RepairTable(true, false, false, false, false); }).Code;
  EXPECT_NE(verifyCode, 0);
  EXPECT_EQ(RaisedError([&] { repairer->RepairTable(false, false, false, false, false); }).Code, verifyCode);
  EXPECT_EQ(Files("items"), before);
  EXPECT_EQ(user->GetTotalRecordCount(), 5);
}

// In a child: the repair of `table`, or the check that `table` is either its damaged self byte for byte
// (which a repair then mends) or the repaired table, sound by verify with all its records.
struct RepairSide : TProcessSide {
  explicit RepairSide(const std::string& folder) : TProcessSide(folder, kShortWaits) {}
  bool Repair(const std::string& table, bool verify) {
    TDataCursor* cursor = TDataCursor::Create(*Db);
    cursor->SetTableName(table);
    cursor->SetExclusive(true);
    bool sound = false;
    try {
      sound = cursor->RepairTable(verify, false, false, false, false);
    } catch (...) {
      cursor->FreeCursor();
      throw;
    }
    cursor->FreeCursor();
    return sound;
  }
  int Check(const std::string& folder, const std::string& table, const TFolderImage& start, int32_t records) {
    // A swap that a death interrupted is completed by whoever comes next: the table is then whole.
    Db->SettleSwap(table, true);
    const TFolderImage now = Snapshot(folder);
    bool old = true;
    for (const auto& [name, bytes] : start) {
      if (now.count(name) == 0 || now.at(name) != bytes) old = false;
    }
    if (old) {
      Repair(table, false);
    } else {
      for (const auto& [name, bytes] : now) {
        if (start.count(name) == 0 && name.rfind(table + ".", 0) == 0) return 4;  // no stray table file
      }
    }
    if (!Repair(table, true)) return old ? 2 : 1;
    return Open(table).GetTotalRecordCount() == records ? 0 : 3;
  }
};

TEST_F(RepairTest, ARepairKilledAtAnyWriteLeavesTheDamagedOrTheRepairedTable) {
  struct Case {
    const char* Name;
    const char* Table;
    std::function<void(RepairTest&)> Damage;
    int32_t Records;
  };
  const std::vector<Case> cases = {
      {"record hash and index keys", "items",
       [](RepairTest& t) {
         const Layout layout = t.LayoutOf("items");
         t.Patch("items.dat", layout.Record(2) + 9, {0xAB, 0xCD});
         t.Patch("items.dat", layout.Record(4) + t.FieldOffset("items", "Notes") + 1, {'x'});
       },
       3},
      {"data file not aligned", "items",
       [](RepairTest& t) {
         t.Patch("items.dat", static_cast<int64_t>(t.Bytes("items.dat").size()), {'t', 'o', 'r', 'n'});
       },
       5},
      {"BLOB chain and record count", "docs",
       [](RepairTest& t) {
         t.PatchBlock(2, kBlockNextOffset, Int32(1));
         t.WithTable("docs", [](TDataCursor&, TDataTable& table) {
           table.SetRecordCount(7);
           table.MarkModified(true, false, false);
         });
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = c.Table;
    if (table == "items") {
      MakeFiveItems();
    } else {
      MakeDocs();
    }
    c.Damage(*this);
    ASSERT_FALSE(Run(table, true).Sound);
    // The damaged table alone, in a folder of its own that every child opens afresh.
    TempDir dir;
    const std::string folder = dir.Path();
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      const std::string name = table + ext;
      if (std::filesystem::exists(Path(name))) std::filesystem::copy_file(Path(name), dir / name);
    }
    const TFolderImage start = Snapshot(folder);
    KillAtEveryWrite(folder, start, [&](const TArm& arm) {
                       RepairSide side(folder);
                       arm();
                       side.Repair(table, false);
                     },
                     [&] { return RepairSide(folder).Check(folder, table, start, c.Records); });
    for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(Path(table + ext));
  }
}

// The swap of the mended copy killed before any of its renames and deletes: the damaged table or the
// repaired one, and the next repair or verify leaves no work file of the dead run behind.
TEST_F(RepairTest, ARepairKilledAtAnyRenameLeavesTheDamagedOrTheRepairedTableAndNoWorkFiles) {
  MakeDocs();
  const Layout layout = LayoutOf("docs");
  // A record saved without its hash: the repair gives it one and keeps it.
  Patch("docs.dat", layout.Record(1) + 9, std::vector<uint8_t>(16, 0));
  TempDir dir;
  const std::string folder = dir.Path();
  for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::copy_file(Path(std::string("docs") + ext), dir / (std::string("docs") + ext));
  const TFolderImage start = Snapshot(folder);
  KillAtEveryRename(folder, start, [&](const TArm& arm) {
                      RepairSide side(folder);
                      arm();
                      side.Repair("docs", false);
                    },
                    [&] {
                      const int result = RepairSide(folder).Check(folder, "docs", start, 1);
                      return result != 0 ? result : static_cast<int>(LeftOverFiles(folder).size()) * 10;
                    });
}

// A repair that dies while it mends its copy leaves the copy; whichever maintenance or exclusive use of a
// table of the folder comes next removes it, as its process is gone.
TEST_F(RepairTest, WorkFilesOfARepairThatDiedAreRemovedByTheNextUser) {
  MakeDocs();
  TempDir dir;
  const std::string folder = dir.Path();
  for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::copy_file(Path(std::string("docs") + ext), dir / (std::string("docs") + ext));
  const TFolderImage start = Snapshot(folder);
  struct Case {
    const char* Name;
    std::function<void(RepairSide&)> Next;
  };
  const std::vector<Case> cases = {
      {"verify", [](RepairSide& side) { side.Repair("docs", true); }},
      {"repair", [](RepairSide& side) { side.Repair("docs", false); }},
      {"exclusive open",
       [](RepairSide& side) {
         side.Cursor = TDataCursor::Create(*side.Db);
         side.Cursor->SetTableName("docs");
         side.Cursor->SetExclusive(true);
         side.Cursor->OpenCursor();
       }},
      {"upgrade",
       [](RepairSide& side) {
         side.Cursor = TDataCursor::Create(*side.Db);
         side.Cursor->SetTableName("docs");
         side.Cursor->SetExclusive(true);
         side.Cursor->UpgradeTable(false, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PutBack(folder, start);
    TChildProcess dying([&](TChildProcess&) {
      RepairSide side(folder);
      SetWriteDeath(4, false);
      side.Repair("docs", false);
      return 0;
    });
    ASSERT_EQ(dying.Finish(), kWriteDeathExitCode);
    ASSERT_FALSE(LeftOverFiles(folder).empty());
    TChildProcess next([&](TChildProcess&) {
      RepairSide side(folder);
      c.Next(side);
      return static_cast<int>(LeftOverFiles(folder).size());
    });
    EXPECT_EQ(next.Finish(), 0);
  }
}

}  // namespace
}  // namespace vaskor::test
