// Record editing survives the death of its process at any write: a child appends, modifies or deletes
// one record of a table with two indexes and a memo and is ended after exactly k file writes (or in the
// middle of write k + 1, torn at a memory page), for every k; a fresh process then opens the table, must
// find every committed record by every index with its memo, appends, and finds everything again. Only the
// record in flight may be incomplete. The children are forked before this process opens any file.
// A table of long names grows an index of three levels on small pages, for the splits below the root,
// merges and the root's collapse: after each death there, verify either finds the table sound and whole
// or reports it, and repair mends it without losing a committed record. A long run of edits with memos
// dies at sampled writes (every one with VASKOR_BLOB_DEATH_POINTS=all): every committed memo must read
// byte for byte, later appends must succeed, and a table verify calls sound must stay so. A long run of
// appends, modifies and deletes is killed at its writes too, and after each death twenty appends must go in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/components/engineerror.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

constexpr int32_t kCrashId = 1;
constexpr int32_t kCrashName = 2;
constexpr int32_t kCrashMemo = 3;
constexpr uint8_t kCrashByName = 1;
constexpr char kTable[] = "crash";
// Entries of 26-byte keys and a 4-byte reference on a leaf of 1 KB.
constexpr int32_t kNamesPerLeaf = (1024 - 13) / 30;

// What a record holds, as the test knows it.
struct CrashRow {
  int32_t Id = 0;
  std::string Name;
  std::string Memo;
  friend bool operator==(const CrashRow&, const CrashRow&) = default;
};

// Memos of a few blocks of 64 bytes, different for every record.
std::string MemoOf(int32_t id, size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (id * 7 + static_cast<int32_t>(i)) % 26);
  return text;
}

CrashRow MakeRow(int32_t id, size_t memoSize) {
  char name[16];
  // Names sort against the ids, so that the two indexes differ in order.
  std::snprintf(name, sizeof(name), "N%04d", 1000 - id);
  return {id, name, MemoOf(id, memoSize)};
}

struct TCrashSide : TProcessSide {
  explicit TCrashSide(const std::string& folder) : TProcessSide(folder, kShortWaits) {}

  // ID (integer, primary index), Name (string, index "ByName", not unique), Memo; BLOB blocks of 64
  // bytes, index pages of 1 KB, some of which straddle a memory page.
  // Other block and page sizes, and no "ByName", serve the long run of BLOB edits.
  void Create(uint16_t nameSize, int32_t blockSize = 64, int32_t pageSize = 1024, bool byName = true) {
    std::vector<TFieldDescriptor> fields = {Field(kCrashId, "ID", fdInteger),
                                            Field(kCrashName, "Name", fdString, nameSize),
                                            Field(kCrashMemo, "Memo", fdBlob, 0, fsMemo)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = kCrashId;
    if (byName) {
      indexes[kCrashByName].Name = "ByName";
      indexes[kCrashByName].FieldNumbers[0] = kCrashName;
    }
    TDataCursor* creator = TDataCursor::Create(*Db);
    creator->SetTableName(kTable);
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "", pageSize, blockSize, 0, nullptr, {}, {}, false, fields,
                         byName ? 1 : 0, indexes, false);
    creator->FreeCursor();
  }

  std::vector<uint8_t> Image(const CrashRow& row) {
    std::vector<uint8_t> record(Cursor->RecordSize());
    Cursor->InitRecord(record.data());
    Fill(record, row);
    return record;
  }
  void Fill(std::vector<uint8_t>& record, const CrashRow& row) {
    uint8_t id[4];
    PutInt32LE(id, row.Id);
    Cursor->PutField(kCrashId, record.data(), false, false, id);
    Cursor->PutField(kCrashName, record.data(), false, false, row.Name.c_str());
    Cursor->OpenBlob(kCrashMemo, record.data(), false, false, false, kBlobOpenReadWrite);
    Cursor->TruncateBlob(kCrashMemo, record.data(), false, 0);
    Cursor->PutBlob(kCrashMemo, record.data(), false, static_cast<int32_t>(row.Memo.size()), row.Memo.data(),
                    0);
  }
  void Append(const CrashRow& row) {
    std::vector<uint8_t> record = Image(row);
    Cursor->AppendRecord(record.data(), true, true);
    Cursor->FreeBlob(kCrashMemo, record.data(), false, false);
  }
  // Positions on the record of `id` through the primary index; false when it is not found.
  bool SeekId(int32_t id, std::vector<uint8_t>& record) {
    Cursor->SetIndexNumber(0);
    std::vector<uint8_t> probe(Cursor->RecordSize());
    Cursor->InitRecord(probe.data());
    uint8_t bytes[4];
    PutInt32LE(bytes, id);
    Cursor->PutField(kCrashId, probe.data(), false, false, bytes);
    record.assign(Cursor->RecordSize(), 0);
    return Cursor->Find(false, probe.data(), 1, 0, false, record.data());
  }
  void Modify(int32_t id, const CrashRow& now) {
    std::vector<uint8_t> record;
    if (!SeekId(id, record)) throw std::runtime_error("no record to modify");
    Cursor->GetCurRecord(record.data(), true);
    Fill(record, now);
    Cursor->ModifyRecord(record.data(), true, true);
    Cursor->FreeBlob(kCrashMemo, record.data(), false, false);
  }
  void Delete(int32_t id) {
    std::vector<uint8_t> record;
    if (!SeekId(id, record)) throw std::runtime_error("no record to delete");
    Cursor->DeleteRecord(record.data(), true);
  }

  // The row of a record image; the memo is read whole (a damaged one raises).
  CrashRow Read(std::vector<uint8_t>& record) {
    CrashRow row;
    bool isNull = false;
    uint8_t id[4] = {};
    Cursor->GetField(kCrashId, record.data(), isNull, id);
    row.Id = GetInt32LE(id);
    char name[256] = {};
    Cursor->GetField(kCrashName, record.data(), isNull, name);
    row.Name = name;
    // A memo that cannot be read shows as its error code, which no committed memo holds.
    try {
      const int32_t size =
          Cursor->OpenBlob(kCrashMemo, record.data(), false, false, false, kBlobOpenReadOnly);
      row.Memo.assign(static_cast<size_t>(size), '\0');
      if (size > 0) Cursor->GetBlob(kCrashMemo, record.data(), false, size, 0, row.Memo.data());
      Cursor->FreeBlob(kCrashMemo, record.data(), false, false);
    } catch (const EVASKOREngineError& error) {
      row.Memo = "unreadable memo, error " + std::to_string(error.ErrorCode);
    }
    return row;
  }
  // Every record in the order of `index`.
  std::vector<CrashRow> Walk(uint8_t index) {
    Cursor->SetIndexNumber(index);
    Cursor->SetToBegin();
    std::vector<CrashRow> rows;
    std::vector<uint8_t> record(Cursor->RecordSize());
    while (Cursor->GetNextRecord(record.data()) == 0) rows.push_back(Read(record));
    return rows;
  }
  // Both trees hold keys in order, lead to records in use and count `records` keys.
  bool TreesSound(int64_t records) {
    TDataTable& table = *Cursor->Table();
    for (uint8_t index : {uint8_t{0}, kCrashByName}) {
      Cursor->SetIndexNumber(index);
      if (!Cursor->ValidateSubtree(table.GetIndexRoot(index), nullptr, records)) return false;
    }
    return true;
  }
  // The levels and pages of the tree of `index`.
  struct Shape {
    int32_t Depth = 0;
    int32_t Pages = 0;
    std::map<int32_t, int32_t> BranchKeys;  // page number: entries, of every branch page
  };
  Shape TreeShape(uint8_t index) {
    TDataTable& table = *Cursor->Table();
    Shape shape;
    std::vector<int32_t> level;
    if (table.GetIndexRoot(index) != 0) level.push_back(table.GetIndexRoot(index));
    while (!level.empty()) {
      ++shape.Depth;
      shape.Pages += static_cast<int32_t>(level.size());
      std::vector<int32_t> below;
      for (int32_t number : level) {
        TPage* page = nullptr;
        while (!table.GetPage(Cursor, index, number, page)) {
        }
        if (page->IsBranch()) shape.BranchKeys[number] = page->GetKeyCount();
        for (int32_t n = 1; page->IsBranch() && n <= page->GetKeyCount(); ++n)
          below.push_back(page->GetEntryRef(n));
        table.ReleasePage(page);
      }
      level = std::move(below);
    }
    return shape;
  }
  // The record found by the key of `row` in `index`, or none.
  std::optional<CrashRow> Find(uint8_t index, const CrashRow& row) {
    Cursor->SetIndexNumber(index);
    std::vector<uint8_t> probe(Cursor->RecordSize());
    Cursor->InitRecord(probe.data());
    uint8_t id[4];
    PutInt32LE(id, row.Id);
    Cursor->PutField(kCrashId, probe.data(), false, false, id);
    Cursor->PutField(kCrashName, probe.data(), false, false, row.Name.c_str());
    std::vector<uint8_t> found(Cursor->RecordSize());
    if (!Cursor->Find(false, probe.data(), 1, 0, false, found.data())) return std::nullopt;
    return Read(found);
  }
};

// The three table files and the lock file, as bytes.
using TSnapshot = std::map<std::string, std::vector<char>>;

TSnapshot Take(const std::string& folder) {
  TSnapshot files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void Restore(const std::string& folder, const TSnapshot& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// One operation on a table that holds `Before`; `After` is what it holds once the operation is done.
// The ids in `InFlight` name the record the operation writes.
struct Operation {
  std::string Name;
  std::vector<CrashRow> Created;  // appended in this order; those not in `Before` deleted after
  std::vector<CrashRow> Before;
  std::vector<CrashRow> After;
  std::set<int32_t> InFlight;
  std::function<void(TCrashSide&)> Run;
  uint16_t NameSize = 20;
};

std::vector<CrashRow> Rows(std::initializer_list<int32_t> ids) {
  std::vector<CrashRow> rows;
  for (int32_t id : ids) rows.push_back(MakeRow(id, 40 + static_cast<size_t>(id) * 23));
  return rows;
}

std::vector<CrashRow> Without(std::vector<CrashRow> rows, int32_t id) {
  std::erase_if(rows, [id](const CrashRow& row) { return row.Id == id; });
  return rows;
}

std::vector<CrashRow> With(std::vector<CrashRow> rows, const CrashRow& row) {
  rows.push_back(row);
  return rows;
}

std::vector<Operation> Operations() {
  const std::vector<CrashRow> full = Rows({1, 2, 3, 4, 5, 6, 7, 8});
  // Records 3 and 6 deleted: their slots head the free-record list and keep their chains.
  const std::vector<CrashRow> holes = Without(Without(full, 3), 6);
  // As many records as a leaf of "ByName" holds: the next key splits it.
  std::vector<CrashRow> leaf;
  for (int32_t id = 1; id <= kNamesPerLeaf; ++id) leaf.push_back(MakeRow(id, 20));
  const CrashRow added = MakeRow(100, 150);
  const CrashRow changed = MakeRow(40, 260);
  const CrashRow emptied = MakeRow(7, 0);
  const auto append = [added](TCrashSide& side) { side.Append(added); };
  return {
      {"AppendAtTheEnd", full, full, With(full, added), {100}, append},
      {"AppendIntoAFreeSlot", full, holes, With(holes, added), {100}, append},
      {"AppendSplittingALeaf", leaf, leaf, With(leaf, added), {100}, append},
      {"ModifyKeysAndMemo",
       full,
       holes,
       With(Without(holes, 4), changed),
       {4, 40},
       [changed](TCrashSide& side) { side.Modify(4, changed); }},
      // No key changes: only the memo's chains move.
      {"ModifyMemoToEmpty",
       full,
       holes,
       With(Without(holes, 7), emptied),
       {7},
       [emptied](TCrashSide& side) { side.Modify(7, emptied); }},
      {"Delete", full, holes, Without(holes, 5), {5}, [](TCrashSide& side) { side.Delete(5); }},
  };
}

// Builds the table of an operation's starting rows in `folder`, in a child so that this process
// opens nothing.
void Build(const std::string& folder, const Operation& op) {
  TChildProcess child([&](TChildProcess&) {
    TCrashSide side(folder);
    side.Create(op.NameSize);
    side.Open(kTable);
    for (const CrashRow& row : op.Created) side.Append(row);
    for (const CrashRow& row : op.Created) {
      if (std::find(op.Before.begin(), op.Before.end(), row) == op.Before.end()) side.Delete(row.Id);
    }
    return 0;
  });
  ASSERT_EQ(child.Finish(), 0);
}

// The writes the operation makes, counted in a child.
int CountWritesOf(const std::string& folder, const Operation& op) {
  TChildProcess child([&](TChildProcess&) {
    TCrashSide side(folder);
    side.Open(kTable);
    CountWrites(true);
    op.Run(side);
    const int64_t writes = WritesCounted();
    return writes < 1 || writes > 120 ? 0 : static_cast<int>(writes);
  });
  return child.Finish();
}

// An operation's table built in a folder of its own, its files before the operation and the number of
// writes the operation makes.
struct TPrepared {
  explicit TPrepared(const Operation& op) : Folder(Dir.Path()) {
    Build(Folder, op);
    Start = Take(Folder);
    Writes = CountWritesOf(Folder, op);
  }
  TempDir Dir;
  std::string Folder;
  TSnapshot Start;
  int Writes = 0;
};

// The table back at `start`, then the operation run in a child that dies at write k; the child's exit code.
int DieAt(const std::string& folder, const TSnapshot& start, const Operation& op, int k, bool torn) {
  Restore(folder, start);
  TChildProcess writer([&](TChildProcess&) {
    TCrashSide side(folder);
    side.Open(kTable);
    SetWriteDeath(k, torn);
    op.Run(side);
    return 0;
  });
  return writer.Finish();
}

enum class Outcome { Consistent, InFlightIncomplete, Failed };

// How one process sees the table after a death.
class Inspection {
 public:
  explicit Inspection(const Operation& op) : op_(op) {
    for (const CrashRow& row : op.Before) {
      if (op.InFlight.count(row.Id) == 0) committed_[row.Id] = row;
    }
  }

  Outcome Run(const std::string& folder, std::string& finding) {
    try {
      TCrashSide side(folder);
      side.Open(kTable);
      const std::array<std::vector<CrashRow>, 3> seen = Views(side);
      bool consistent = false;
      for (const std::vector<CrashRow>* state : {&op_.Before, &op_.After}) {
        if (std::all_of(seen.begin(), seen.end(),
                        [&](const std::vector<CrashRow>& view) { return SameRows(view, *state); })) {
          consistent = Ordered(seen[0], 0) && Ordered(seen[1], kCrashByName) && FoundByKeys(side, *state);
        }
      }
      if (!CheckCommitted(side, seen, finding)) return Outcome::Failed;
      // Later appends take free slots, chains and pages; none of them may hit a committed record.
      for (int32_t id = 200; id < 203; ++id) {
        const CrashRow row = MakeRow(id, 30 + static_cast<size_t>(id - 200) * 70);
        side.Append(row);
        committed_[id] = row;
      }
      const std::array<std::vector<CrashRow>, 3> after = Views(side);
      if (!CheckCommitted(side, after, finding)) return Outcome::Failed;
      // A record count that the death left behind by one is the in-flight record's doing.
      const int64_t live = static_cast<int64_t>(after[2].size());
      if (side.Cursor->Table()->GetRecordCount() != live) consistent = false;
      if (consistent && !side.TreesSound(live)) {
        finding = "an index fails its check";
        return Outcome::Failed;
      }
      return consistent ? Outcome::Consistent : Outcome::InFlightIncomplete;
    } catch (const EVASKOREngineError& error) {
      finding = "engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
    } catch (const std::exception& error) {
      finding = error.what();
    }
    return Outcome::Failed;
  }

 private:
  // The rows in primary, name and physical order.
  static std::array<std::vector<CrashRow>, 3> Views(TCrashSide& side) {
    return {side.Walk(0), side.Walk(kCrashByName), side.Walk(kPhysicalOrder)};
  }

  static bool Ordered(const std::vector<CrashRow>& rows, uint8_t index) {
    return std::is_sorted(rows.begin(), rows.end(), [index](const CrashRow& a, const CrashRow& b) {
      return index == kCrashByName ? a.Name < b.Name : a.Id < b.Id;
    });
  }

  static bool FoundByKeys(TCrashSide& side, const std::vector<CrashRow>& rows) {
    for (const CrashRow& row : rows) {
      for (uint8_t index : {uint8_t{0}, kCrashByName}) {
        if (side.Find(index, row) != row) return false;
      }
    }
    return true;
  }

  static bool SameRows(std::vector<CrashRow> left, std::vector<CrashRow> right) {
    const auto byId = [](const CrashRow& a, const CrashRow& b) { return a.Id < b.Id; };
    std::sort(left.begin(), left.end(), byId);
    std::sort(right.begin(), right.end(), byId);
    return left == right;
  }

  // Every committed record once in every view, in the index's order, with its memo, and found by its key
  // in both indexes; the in-flight record may be anywhere or nowhere, nothing else may appear.
  bool CheckCommitted(TCrashSide& side, const std::array<std::vector<CrashRow>, 3>& seen,
                      std::string& finding) {
    for (size_t view = 0; view < seen.size(); ++view) {
      std::map<int32_t, int> counts;
      std::vector<const CrashRow*> order;
      for (const CrashRow& row : seen[view]) {
        if (op_.InFlight.count(row.Id) != 0) continue;
        const auto known = committed_.find(row.Id);
        if (known == committed_.end() || known->second != row) {
          finding =
              "view " + std::to_string(view) + " shows a record not committed: id " + std::to_string(row.Id);
          return false;
        }
        ++counts[row.Id];
        order.push_back(&row);
      }
      for (const auto& [id, row] : committed_) {
        if (counts[id] != 1) {
          finding = "view " + std::to_string(view) + " shows id " + std::to_string(id) + " " +
                    std::to_string(counts[id]) + " times";
          return false;
        }
      }
      const auto inOrder = [view](const CrashRow* a, const CrashRow* b) {
        return view == 1 ? a->Name < b->Name : a->Id < b->Id;
      };
      if (view < 2 && !std::is_sorted(order.begin(), order.end(), inOrder)) {
        finding = "index " + std::to_string(view) + " out of order";
        return false;
      }
    }
    for (const auto& [id, row] : committed_) {
      for (uint8_t index : {uint8_t{0}, kCrashByName}) {
        const std::optional<CrashRow> found = side.Find(index, row);
        if (!found.has_value() || *found != row) {
          finding = "index " + std::to_string(index) + " does not find id " + std::to_string(id);
          return false;
        }
      }
    }
    return true;
  }

  const Operation& op_;
  std::map<int32_t, CrashRow> committed_;
};

// A fresh process looks at what a death left; it tells what it found before it ends.
Outcome ReadAfterDeath(const std::string& folder, const Operation& op) {
  TChildProcess reader([&](TChildProcess&) {
    std::string finding;
    const Outcome outcome = Inspection(op).Run(folder, finding);
    if (outcome == Outcome::Failed) std::fprintf(stderr, "%s\n", finding.c_str());
    return static_cast<int>(outcome);
  });
  const int code = reader.Finish();
  return code == 0 || code == 1 ? static_cast<Outcome>(code) : Outcome::Failed;
}

struct Tally {
  int Tried = 0;
  int Consistent = 0;
  int Incomplete = 0;
  int Failed = 0;
};

class EditDeathTest : public ::testing::TestWithParam<bool> {};

TEST_P(EditDeathTest, EveryDeathPointLeavesCommittedRecordsWhole) {
  const bool torn = GetParam();
  for (const Operation& op : Operations()) {
    const TPrepared prepared(op);
    const std::string& folder = prepared.Folder;
    const TSnapshot& start = prepared.Start;
    const int writes = prepared.Writes;
    ASSERT_GT(writes, 0) << op.Name;

    Tally tally;
    for (int k = 0; k < writes; ++k) {
      // The operation never finishes before its last write.
      ASSERT_EQ(DieAt(folder, start, op, k, torn), kWriteDeathExitCode) << op.Name << " at write " << k;
      const Outcome outcome = ReadAfterDeath(folder, op);
      ++tally.Tried;
      if (outcome == Outcome::Consistent) ++tally.Consistent;
      if (outcome == Outcome::InFlightIncomplete) ++tally.Incomplete;
      if (outcome == Outcome::Failed) {
        ++tally.Failed;
        ADD_FAILURE() << op.Name << (torn ? ", torn" : "") << ", death after " << k << " of " << writes
                      << " writes (the reader's finding is above)";
      }
    }
    std::printf("%-22s %s death points %3d, consistent %3d, in-flight record incomplete %3d, failed %3d\n",
                op.Name.c_str(), torn ? "torn " : "whole", tally.Tried, tally.Consistent, tally.Incomplete,
                tally.Failed);
  }
}

// The table files alone (the lock file changes with every open).
TSnapshot TableFiles(const std::string& folder) {
  TSnapshot files = Take(folder);
  std::erase_if(files, [](const auto& file) { return file.first.rfind(kTable, 0) != 0; });
  return files;
}

// Verify (or repair) of the closed table in `folder` by a side of its own; true when it found it sound.
bool CheckTable(const std::string& folder, bool verify) {
  TCrashSide side(folder);
  TDataCursor* cursor = TDataCursor::Create(*side.Db);
  side.Cursor = cursor;
  cursor->SetTableName(kTable);
  cursor->SetExclusive(true);
  return cursor->RepairTable(verify, false, false, false, false);
}

// What a verify and repair after a death found wrong (the reader's exit code).
enum class RepairFault {
  None,
  VerifyWrote,
  TornStateMissed,
  RepairLeftFindings,
  RepairLostRecords,
  TRaisedError
};

TEST_P(EditDeathTest, EveryDeathPointIsReportedByVerifyAndMendedByRepair) {
  const bool torn = GetParam();
  for (const Operation& op : Operations()) {
    const TPrepared prepared(op);
    const std::string& folder = prepared.Folder;
    const TSnapshot& start = prepared.Start;
    const int writes = prepared.Writes;
    ASSERT_GT(writes, 0) << op.Name;
    int unsound = 0;
    for (int k = 0; k < writes; ++k) {
      ASSERT_EQ(DieAt(folder, start, op, k, torn), kWriteDeathExitCode) << op.Name << " at write " << k;
      TChildProcess reader([&](TChildProcess&) {
        std::string finding;
        try {
          const TSnapshot died = TableFiles(folder);
          const bool sound = CheckTable(folder, true);
          if (TableFiles(folder) != died) return static_cast<int>(RepairFault::VerifyWrote);
          if (sound) {
            // A table verify calls sound must show one of the two states whole.
            if (Inspection(op).Run(folder, finding) != Outcome::Consistent) {
              std::fprintf(stderr, "%s\n", finding.c_str());
              return static_cast<int>(RepairFault::TornStateMissed);
            }
            return static_cast<int>(RepairFault::None);
          }
          CheckTable(folder, false);
          if (!CheckTable(folder, true)) return static_cast<int>(RepairFault::RepairLeftFindings);
          if (Inspection(op).Run(folder, finding) == Outcome::Failed) {
            std::fprintf(stderr, "%s\n", finding.c_str());
            return static_cast<int>(RepairFault::RepairLostRecords);
          }
          return 100 + static_cast<int>(RepairFault::None);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
          return static_cast<int>(RepairFault::TRaisedError);
        }
      });
      const int code = reader.Finish();
      if (code == 100) {
        ++unsound;
        continue;
      }
      EXPECT_EQ(code, 0) << op.Name << (torn ? ", torn" : "") << ", death after " << k << " of " << writes
                         << " writes";
    }
    std::printf("%-22s %s death points %3d, found unsound and repaired %3d\n", op.Name.c_str(),
                torn ? "torn " : "whole", writes, unsound);
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, EditDeathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TornAtAMemoryPage" : "Whole");
                         });

// ---- An index of three levels

// Names of 120 characters: seven entries to a page of 1 KB, so a few dozen records make three levels.
constexpr uint16_t kLongName = 120;

// What a tree operation must do to the "ByName" tree, told by its shape before and after.
using TShapeChange = std::function<bool(const TCrashSide::Shape&, const TCrashSide::Shape&)>;

// The first of `steps` (appends or deletes, run in order on a table of `base`) whose change of the tree
// is `wanted`: its index + 1, or 0 when none is.
int FirstStepThat(const std::vector<CrashRow>& base, const std::vector<CrashRow>& steps, bool append,
                  const TShapeChange& wanted) {
  TempDir dir;
  Operation start{"start", base, base, base, {}, {}, kLongName};
  Build(dir.Path(), start);
  TChildProcess child([&](TChildProcess&) {
    TCrashSide side(dir.Path());
    side.Open(kTable);
    for (size_t i = 0; i < steps.size() && i < 250; ++i) {
      const TCrashSide::Shape before = side.TreeShape(kCrashByName);
      if (append) {
        side.Append(steps[i]);
      } else {
        side.Delete(steps[i].Id);
      }
      if (wanted(before, side.TreeShape(kCrashByName))) return static_cast<int>(i + 1);
    }
    return 0;
  });
  return child.Finish();
}

std::vector<Operation> TreeOperations() {
  std::vector<CrashRow> base;
  for (int32_t id = 1; id <= 60; ++id) base.push_back(MakeRow(id, 20));
  // New names between the existing ones, spread over the whole tree.
  std::vector<CrashRow> added;
  for (int32_t i = 0; i < 60; ++i) {
    const CrashRow& near = base[static_cast<size_t>((i * 37) % 60)];
    added.push_back({500 + i, near.Name + "m", MemoOf(500 + i, 30)});
  }
  const auto threeLevels = [](const TCrashSide::Shape& before, const TCrashSide::Shape& after) {
    return before.Depth >= 3 && after.Depth == before.Depth;
  };
  std::vector<Operation> ops;
  const auto appendOp = [&](const std::string& name, const TShapeChange& wanted) {
    const int step = FirstStepThat(base, added, true, wanted);
    if (step == 0) return;
    std::vector<CrashRow> before = base;
    before.insert(before.end(), added.begin(), added.begin() + (step - 1));
    const CrashRow row = added[static_cast<size_t>(step - 1)];
    ops.push_back({name,
                   before,
                   before,
                   With(before, row),
                   {row.Id},
                   [row](TCrashSide& side) { side.Append(row); },
                   kLongName});
  };
  const auto deleteOp = [&](const std::string& name, const TShapeChange& wanted) {
    const int step = FirstStepThat(base, base, false, wanted);
    if (step == 0) return;
    std::vector<CrashRow> before(base.begin() + (step - 1), base.end());
    const CrashRow row = base[static_cast<size_t>(step - 1)];
    ops.push_back({name,
                   base,
                   before,
                   Without(before, row.Id),
                   {row.Id},
                   [id = row.Id](TCrashSide& side) { side.Delete(id); },
                   kLongName});
  };
  appendOp("SplitLeafBelowTheRoot", [&](const TCrashSide::Shape& before, const TCrashSide::Shape& after) {
    return threeLevels(before, after) && after.Pages == before.Pages + 1;
  });
  appendOp("SplitBranch", [&](const TCrashSide::Shape& before, const TCrashSide::Shape& after) {
    return threeLevels(before, after) && after.Pages == before.Pages + 2;
  });
  deleteOp("MergeBranches", [&](const TCrashSide::Shape& before, const TCrashSide::Shape& after) {
    return threeLevels(before, after) && after.Pages <= before.Pages - 2;
  });
  // A branch below half its capacity takes entries from a sibling too full to merge with.
  deleteOp("ShareBranchEntries", [&](const TCrashSide::Shape& before, const TCrashSide::Shape& after) {
    return threeLevels(before, after) && after.Pages == before.Pages - 1 &&
           std::any_of(after.BranchKeys.begin(), after.BranchKeys.end(), [&](const auto& page) {
             const auto was = before.BranchKeys.find(page.first);
             return was != before.BranchKeys.end() && page.second > was->second;
           });
  });
  deleteOp("CollapseTheRoot", [](const TCrashSide::Shape& before, const TCrashSide::Shape& after) {
    return before.Depth >= 3 && after.Depth < before.Depth;
  });
  return ops;
}

// What a death in a tree operation left, as a verify and the reader see it.
enum class TreeOutcome { Consistent, InFlightReported, DamageReported, Failed };

class TreeDeathTest : public ::testing::TestWithParam<bool> {};

TEST_P(TreeDeathTest, EveryDeathPointIsWholeOrReportedAndRepaired) {
  const bool torn = GetParam();
  const std::vector<Operation> ops = TreeOperations();
  ASSERT_EQ(ops.size(), 5u) << "the tree grows no three levels to split, merge, share and collapse";
  for (const Operation& op : ops) {
    const TPrepared prepared(op);
    const std::string& folder = prepared.Folder;
    const TSnapshot& start = prepared.Start;
    const int writes = prepared.Writes;
    ASSERT_GT(writes, 0) << op.Name;
    std::array<int, 4> tally{};
    for (int k = 0; k < writes; ++k) {
      ASSERT_EQ(DieAt(folder, start, op, k, torn), kWriteDeathExitCode) << op.Name << " at write " << k;
      const TSnapshot died = Take(folder);
      const Outcome seen = ReadAfterDeath(folder, op);
      Restore(folder, died);
      // Verify of what the death left, then repair when verify found anything.
      TChildProcess checker([&](TChildProcess&) {
        try {
          const TSnapshot before = TableFiles(folder);
          const bool sound = CheckTable(folder, true);
          if (TableFiles(folder) != before) return 10;
          if (sound) return 0;
          CheckTable(folder, false);
          if (!CheckTable(folder, true)) return 11;
          std::string finding;
          if (Inspection(op).Run(folder, finding) == Outcome::Failed) {
            std::fprintf(stderr, "after repair: %s\n", finding.c_str());
            return 12;
          }
          return 1;
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
          return 13;
        }
      });
      const int checked = checker.Finish();
      TreeOutcome outcome = TreeOutcome::Failed;
      if (checked == 0 && seen == Outcome::Consistent) outcome = TreeOutcome::Consistent;
      if (checked == 1) {
        outcome = seen == Outcome::Failed ? TreeOutcome::DamageReported : TreeOutcome::InFlightReported;
      }
      ++tally[static_cast<size_t>(outcome)];
      if (outcome == TreeOutcome::Failed) {
        ADD_FAILURE() << op.Name << (torn ? ", torn" : "") << ", death after " << k << " of " << writes
                      << " writes: verify " << checked << ", reader " << static_cast<int>(seen);
      }
    }
    std::printf(
        "%-22s %s death points %3d, consistent %3d, in-flight record incomplete %3d, needs repair (reported) "
        "%3d, failed %3d\n",
        op.Name.c_str(), torn ? "torn " : "whole", writes, tally[0], tally[1], tally[2], tally[3]);
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, TreeDeathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TornAtAMemoryPage" : "Whole");
                         });

// ---- A long run of edits over BLOB chains

// Memos of up to seven blocks of 256 bytes, taken from the free chain, from the end of the file and from
// the chains of freed slots, with both kinds of block on one chain; blocks of 200 bytes also straddle the
// memory pages where a write is torn. The only index, on pages of 4 KB, stays one leaf: the run is about
// the BLOB file, and its death points lie there and in the data file.
constexpr int32_t kRunPageSize = 4096;
constexpr int kRunEdits = 400;
constexpr int kAppendsAfterDeath = 20;

struct TMemoEdit {
  enum class TKind { Append, Modify, Delete } Kind = TKind::Append;
  CrashRow Row;  // the record as the edit leaves it (for a delete, as it was)
};

// The same pseudo-random run every time: appends, modifies of the memo (sometimes of the name) and
// deletes, memos of 0 to 1,700 bytes.
std::vector<TMemoEdit> MemoEdits() {
  uint32_t state = 20261214;
  const auto next = [&state](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  const auto memoSize = [&next]() -> size_t { return next(6) == 0 ? 0 : next(1700); };
  std::vector<TMemoEdit> edits;
  std::vector<CrashRow> live;
  int32_t nextId = 1;
  for (int i = 0; i < kRunEdits; ++i) {
    const uint32_t choice = next(10);
    TMemoEdit edit;
    if (live.size() < 6 || choice < 5) {
      CrashRow row = MakeRow(nextId++, 0);
      row.Memo = MemoOf(row.Id + i, memoSize());
      edit = {TMemoEdit::TKind::Append, row};
      live.push_back(row);
    } else if (choice < 8) {
      CrashRow& row = live[next(static_cast<uint32_t>(live.size()))];
      if (next(4) == 0) row.Name += "x";
      row.Memo = MemoOf(row.Id * 3 + i, memoSize());
      edit = {TMemoEdit::TKind::Modify, row};
    } else {
      const size_t at = next(static_cast<uint32_t>(live.size()));
      edit = {TMemoEdit::TKind::Delete, live[at]};
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    edits.push_back(edit);
  }
  return edits;
}

void RunEdit(TCrashSide& side, const TMemoEdit& edit) {
  switch (edit.Kind) {
    case TMemoEdit::TKind::Append:
      side.Append(edit.Row);
      break;
    case TMemoEdit::TKind::Modify:
      side.Modify(edit.Row.Id, edit.Row);
      break;
    case TMemoEdit::TKind::Delete:
      side.Delete(edit.Row.Id);
      break;
  }
}

// The records after the first `done` edits.
std::map<int32_t, CrashRow> RowsAfter(const std::vector<TMemoEdit>& edits, size_t done) {
  std::map<int32_t, CrashRow> rows;
  for (size_t i = 0; i < done; ++i) {
    if (edits[i].Kind == TMemoEdit::TKind::Delete) {
      rows.erase(edits[i].Row.Id);
    } else {
      rows[edits[i].Row.Id] = edits[i].Row;
    }
  }
  return rows;
}

// What a fresh process must find after a death in edit `inFlight`: every other record as the edits
// before it left it, memo byte for byte, once in every order and by both keys; the record in flight as
// it was, as the edit leaves it, or (unless it was committed before) nowhere.
class TRunInspection {
 public:
  TRunInspection(const std::vector<TMemoEdit>& edits, size_t inFlight)
      : committed_(RowsAfter(edits, inFlight)), edit_(edits[inFlight]) {
    const auto before = committed_.find(edit_.Row.Id);
    if (before != committed_.end()) {
      before_ = before->second;
      committed_.erase(before);
    }
    if (edit_.Kind != TMemoEdit::TKind::Delete) after_ = edit_.Row;
  }

  // Empty when all is as it must be.
  std::string Check(TCrashSide& side) {
    for (uint8_t index : {uint8_t{0}, kPhysicalOrder}) {
      std::map<int32_t, int> seen;
      for (const CrashRow& row : side.Walk(index)) {
        if (row.Id == edit_.Row.Id) {
          if (row != before_ && row != after_) {
            return Where(index) + "shows the record in flight (" + KindName() + ") damaged" +
                   Diff(before_.value_or(after_.value_or(CrashRow{})), row);
          }
        } else {
          const auto known = committed_.find(row.Id);
          if (known == committed_.end())
            return Where(index) + "shows id " + std::to_string(row.Id) + ", never committed";
          if (known->second != row)
            return Where(index) + "shows id " + std::to_string(row.Id) + " changed" +
                   Diff(known->second, row);
        }
        if (++seen[row.Id] > 1) return Where(index) + "shows id " + std::to_string(row.Id) + " twice";
      }
      for (const auto& [id, row] : committed_) {
        if (seen.count(id) == 0) return Where(index) + "lost id " + std::to_string(id);
      }
    }
    for (const auto& [id, row] : committed_) {
      if (side.Find(0, row) != row) return "the index does not find id " + std::to_string(id);
    }
    return {};
  }

  // Appends records of memos of many sizes, each read back at once; they count as committed from then on.
  // The first is long: it fills the first free slot, the in-flight edit's perhaps, through that slot's
  // whole chain.
  std::string AppendAndReadBack(TCrashSide& side) {
    for (int32_t n = 0; n < kAppendsAfterDeath; ++n) {
      const int32_t id = 100000 + n;
      const CrashRow row{id, "A" + std::to_string(id),
                         MemoOf(id, (static_cast<size_t>(n) * 389 + 1500) % 1900)};
      side.Append(row);
      committed_[id] = row;
      if (side.Find(0, row) != row) return "appended id " + std::to_string(id) + " does not read back";
    }
    return {};
  }

 private:
  std::string KindName() const {
    switch (edit_.Kind) {
      case TMemoEdit::TKind::Append:
        return "append";
      case TMemoEdit::TKind::Modify:
        return "modify";
      case TMemoEdit::TKind::Delete:
        return "delete";
    }
    return {};
  }
  static std::string Where(uint8_t index) {
    return index == kPhysicalOrder ? "physical order " : "index " + std::to_string(index) + " ";
  }
  static std::string Diff(const CrashRow& want, const CrashRow& got) {
    if (want.Name != got.Name) return ": name " + got.Name;
    size_t at = 0;
    while (at < want.Memo.size() && at < got.Memo.size() && want.Memo[at] == got.Memo[at]) ++at;
    return ": memo of " + std::to_string(got.Memo.size()) + " bytes (" + std::to_string(want.Memo.size()) +
           " committed) wrong from byte " + std::to_string(at);
  }

  std::map<int32_t, CrashRow> committed_;
  TMemoEdit edit_;
  std::optional<CrashRow> before_;
  std::optional<CrashRow> after_;
};

// The death points tried: all of them when VASKOR_BLOB_DEATH_POINTS is "all", otherwise an even spread
// of that many (40 when unset), each shifted by a step of its own so that neighbouring writes of an
// edit are all met across the spread.
std::vector<int> DeathPoints(int writes) {
  const char* asked = std::getenv("VASKOR_BLOB_DEATH_POINTS");
  const bool all = asked != nullptr && std::string(asked) == "all";
  const int wanted = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 40;
  std::vector<int> points;
  if (all || wanted >= writes) {
    for (int k = 0; k < writes; ++k) points.push_back(k);
    return points;
  }
  for (int n = 0; n < wanted; ++n) points.push_back(static_cast<int>(int64_t{n} * writes / wanted) + n % 7);
  std::erase_if(points, [writes](int k) { return k >= writes; });
  return points;
}

// Torn or whole, and the block size.
using TRunDeath = std::tuple<bool, int32_t>;

class BlobRunDeathTest : public ::testing::TestWithParam<TRunDeath> {};

TEST_P(BlobRunDeathTest, CommittedMemosSurviveADeathAtAnyWriteOfALongRun) {
  const auto [torn, blockSize] = GetParam();
  const std::vector<TMemoEdit> edits = MemoEdits();
  TempDir dir;
  TempDir work;
  const std::string& folder = dir.Path();
  {
    TChildProcess creator([&](TChildProcess&) {
      TCrashSide side(folder);
      side.Create(20, blockSize, kRunPageSize, false);
      return 0;
    });
    ASSERT_EQ(creator.Finish(), 0);
  }
  const TSnapshot start = Take(folder);
  // The writes done by the end of each edit, counted in a child that runs them all.
  const std::string countsPath = work / "counts";
  {
    TChildProcess counter([&](TChildProcess&) {
      TCrashSide side(folder);
      side.Open(kTable);
      CountWrites(true);
      std::string counts;
      for (const TMemoEdit& edit : edits) {
        RunEdit(side, edit);
        counts += std::to_string(WritesCounted()) + "\n";
      }
      return WriteWholeFile(countsPath, counts) ? 0 : 1;
    });
    ASSERT_EQ(counter.Finish(), 0);
  }
  std::vector<int64_t> ends;
  {
    std::istringstream in(ReadWholeFile(countsPath));
    for (int64_t end = 0; in >> end;) ends.push_back(end);
  }
  ASSERT_EQ(ends.size(), edits.size());
  const int writes = static_cast<int>(ends.back());

  int unsound = 0;
  const std::vector<int> points = DeathPoints(writes);
  for (const int k : points) {
    const size_t inFlight =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), int64_t{k}) - ends.begin());
    const std::string where = std::string(torn ? "torn" : "whole") + " death after " + std::to_string(k) +
                              " of " + std::to_string(writes) + " writes, in edit " +
                              std::to_string(inFlight);
    Restore(folder, start);
    TChildProcess writer([&](TChildProcess&) {
      TCrashSide side(folder);
      side.Open(kTable);
      SetWriteDeath(k, torn);
      for (const TMemoEdit& edit : edits) RunEdit(side, edit);
      return 0;
    });
    ASSERT_EQ(writer.Finish(), kWriteDeathExitCode) << where;
    const TSnapshot died = Take(folder);

    // A fresh process reads, appends and reads again; then verify looks at what the appends left.
    TChildProcess reader([&](TChildProcess&) {
      TRunInspection inspection(edits, inFlight);
      std::string finding;
      try {
        TCrashSide side(folder);
        side.Open(kTable);
        finding = inspection.Check(side);
        if (finding.empty()) finding = inspection.AppendAndReadBack(side);
        if (finding.empty()) finding = inspection.Check(side);
      } catch (const EVASKOREngineError& error) {
        finding = "engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
      } catch (const std::exception& error) {
        finding = error.what();
      }
      if (!finding.empty()) {
        std::fprintf(stderr, "%s\n", finding.c_str());
        return 2;
      }
      return CheckTable(folder, true) ? 0 : 1;
    });
    const int read = reader.Finish();
    EXPECT_TRUE(read == 0 || read == 1) << where << ": the reader's finding is above";

    // Verify of what the death left: it writes nothing, and a table it calls sound stays sound under the
    // appends; one it calls unsound is mended by repair without losing a committed record.
    Restore(folder, died);
    TChildProcess checker([&](TChildProcess&) {
      try {
        const TSnapshot before = TableFiles(folder);
        const bool sound = CheckTable(folder, true);
        if (TableFiles(folder) != before) return 10;
        if (sound) return 0;
        CheckTable(folder, false);
        if (!CheckTable(folder, true)) return 11;
        TRunInspection inspection(edits, inFlight);
        TCrashSide side(folder);
        side.Open(kTable);
        const std::string finding = inspection.Check(side);
        if (!finding.empty()) {
          std::fprintf(stderr, "after repair: %s\n", finding.c_str());
          return 12;
        }
        return 1;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 13;
      }
    });
    const int checked = checker.Finish();
    EXPECT_TRUE(checked == 0 || checked == 1) << where << ": verify and repair gave " << checked;
    if (checked == 0) {
      EXPECT_EQ(read, 0) << where << ": verify called the table sound, yet after the appends it is not";
    }
    if (checked == 1) ++unsound;
  }
  std::printf("blocks of %d, %s death points %zu of %d, found unsound and repaired %d\n", blockSize,
              torn ? "torn " : "whole", points.size(), writes, unsound);
}

INSTANTIATE_TEST_SUITE_P(Writes, BlobRunDeathTest,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(256, 200)),
                         [](const ::testing::TestParamInfo<TRunDeath>& info) {
                           return std::string(std::get<0>(info.param) ? "TornAtAMemoryPage" : "Whole") +
                                  "_Blocks" + std::to_string(std::get<1>(info.param));
                         });

// ---- A long run of appends, modifies and deletes

// One step of a run: an append of a new row, a modify of a live row (new name and memo) or a delete.
struct MixedStep {
  enum Kind { Append, Modify, Delete } What = Append;
  CrashRow Row;  // the row appended or the row as modified; for a delete, the row deleted
};

// `count` steps, the same on every call: three appends to each modify and delete, memos of 0 to 300 bytes.
std::vector<MixedStep> MixedSteps(int count) {
  std::vector<MixedStep> steps;
  std::vector<int32_t> live;
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  int32_t id = 1000;
  for (int i = 0; i < count; ++i) {
    const uint32_t kind = live.size() < 4 ? 0 : next(5);
    const size_t memo = next(7) * 50;
    if (kind < 3) {
      ++id;
      char name[16];
      std::snprintf(name, sizeof(name), "A%05u", next(90000));
      steps.push_back({MixedStep::Append, {id, name + std::to_string(id), MemoOf(id, memo)}});
      live.push_back(id);
      continue;
    }
    const size_t at = next(static_cast<uint32_t>(live.size()));
    const int32_t target = live[at];
    if (kind == 3) {
      char name[16];
      std::snprintf(name, sizeof(name), "M%05u", next(90000));
      steps.push_back({MixedStep::Modify, {target, name + std::to_string(target), MemoOf(target + i, memo)}});
    } else {
      steps.push_back({MixedStep::Delete, {target, "", ""}});
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return steps;
}

// The rows after the first `done` steps.
std::map<int32_t, CrashRow> MixedModel(const std::vector<MixedStep>& steps, size_t done) {
  std::map<int32_t, CrashRow> rows;
  for (size_t i = 0; i < done && i < steps.size(); ++i) {
    const MixedStep& step = steps[i];
    if (step.What == MixedStep::Delete) {
      rows.erase(step.Row.Id);
    } else {
      rows[step.Row.Id] = step.Row;
    }
  }
  return rows;
}

void RunMixed(TCrashSide& side, const std::vector<MixedStep>& steps) {
  for (const MixedStep& step : steps) {
    if (step.What == MixedStep::Append) side.Append(step.Row);
    if (step.What == MixedStep::Modify) side.Modify(step.Row.Id, step.Row);
    if (step.What == MixedStep::Delete) side.Delete(step.Row.Id);
  }
}

// Every committed row once in each index's walk and in physical order, in the index's order, and found
// by its key in both indexes; the row of the step in flight may be anywhere or nowhere; nothing else.
std::string CheckRows(TCrashSide& side, const std::map<int32_t, CrashRow>& committed, int32_t inFlight) {
  for (uint8_t view : {uint8_t{0}, kCrashByName, kPhysicalOrder}) {
    std::map<int32_t, int> seen;
    std::vector<CrashRow> order;
    for (const CrashRow& row : side.Walk(view)) {
      if (row.Id == inFlight) continue;
      const auto known = committed.find(row.Id);
      if (known == committed.end() || known->second != row) {
        return "view " + std::to_string(view) + " shows a record not committed: id " + std::to_string(row.Id);
      }
      ++seen[row.Id];
      order.push_back(row);
    }
    for (const auto& [id, row] : committed) {
      if (id != inFlight && seen[id] != 1) {
        return "view " + std::to_string(view) + " shows id " + std::to_string(id) + " " +
               std::to_string(seen[id]) + " times";
      }
    }
    if (view != kPhysicalOrder &&
        !std::is_sorted(order.begin(), order.end(), [view](const CrashRow& a, const CrashRow& b) {
          return view == kCrashByName ? a.Name < b.Name : a.Id < b.Id;
        })) {
      return "index " + std::to_string(view) + " out of order";
    }
  }
  for (const auto& [id, row] : committed) {
    for (uint8_t index : {uint8_t{0}, kCrashByName}) {
      if (id != inFlight && side.Find(index, row) != row) {
        return "index " + std::to_string(index) + " does not find id " + std::to_string(id);
      }
    }
  }
  return {};
}

// After a death: the rows are checked, 20 rows appended and everything checked again; what went wrong,
// or nothing. `appended` gets the rows that the appends committed.
std::string SurviveDeath(const std::string& folder, std::map<int32_t, CrashRow>& committed,
                         int32_t inFlight) {
  std::string finding;
  try {
    TCrashSide side(folder);
    side.Open(kTable);
    finding = CheckRows(side, committed, inFlight);
    // Appends are tried whatever the rows showed: none may be refused.
    for (int32_t id = 1; id <= 20; ++id) {
      const CrashRow row{id, "L" + std::to_string(100 + id * 7 % 20),
                         MemoOf(id, static_cast<size_t>(id) * 15)};
      try {
        side.Append(row);
      } catch (const EVASKOREngineError& error) {
        return "append refused, engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
      }
      committed[id] = row;
    }
    if (finding.empty()) finding = CheckRows(side, committed, inFlight);
  } catch (const EVASKOREngineError& error) {
    finding = "engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
  } catch (const std::exception& error) {
    finding = error.what();
  }
  return finding;
}

constexpr const char* kStepNames[] = {"append", "modify", "delete"};

class MixedDeathTest : public ::testing::TestWithParam<bool> {};

// Four hundred steps and every kill point when VASKOR_DEATH_ALL is set; otherwise a shorter run and a
// spread of its kill points, which CI and the sanitizer build can afford.
TEST_P(MixedDeathTest, AKillAnywhereInALongRunLosesNothingCommittedAndRefusesNoLaterAppend) {
  const bool torn = GetParam();
  const bool all = std::getenv("VASKOR_DEATH_ALL") != nullptr;
  const std::vector<MixedStep> steps = MixedSteps(all ? 400 : 60);
  TempDir dir;
  const std::string folder = dir.Path();
  {
    TChildProcess child([&](TChildProcess&) {
      TCrashSide side(folder);
      side.Create(20);
      return 0;
    });
    ASSERT_EQ(child.Finish(), 0);
  }
  const TSnapshot start = Take(folder);
  // The writes after each step, counted in one run.
  std::vector<int64_t> after(steps.size(), 0);
  {
    // Beside the table's folder, not in it (snapshots take the folder whole), and named after it so
    // that runs side by side do not share it.
    const std::string counts = folder + ".counts";
    TChildProcess child([&](TChildProcess&) {
      TCrashSide side(folder);
      side.Open(kTable);
      CountWrites(true);
      std::FILE* out = std::fopen(counts.c_str(), "w");
      for (const MixedStep& step : steps) {
        RunMixed(side, {step});
        std::fprintf(out, "%lld\n", static_cast<long long>(WritesCounted()));
      }
      std::fclose(out);
      return 0;
    });
    ASSERT_EQ(child.Finish(), 0);
    std::ifstream in(counts);
    for (int64_t& writes : after) in >> writes;
    std::filesystem::remove(counts);
  }
  const int64_t total = after.back();
  ASSERT_GT(total, static_cast<int64_t>(steps.size()));
  const int64_t stride = all ? 1 : 7;
  int tried = 0;
  int repaired = 0;
  int damaged = 0;  // torn: the reader met the damage, verify reported it and repair mended it
  for (int64_t k = 0; k < total; k += stride) {
    const size_t done = static_cast<size_t>(std::upper_bound(after.begin(), after.end(), k) - after.begin());
    ASSERT_LT(done, steps.size());
    Restore(folder, start);
    TChildProcess writer([&](TChildProcess&) {
      TCrashSide side(folder);
      side.Open(kTable);
      SetWriteDeath(k, torn);
      RunMixed(side, steps);
      return 0;
    });
    ASSERT_EQ(writer.Finish(), kWriteDeathExitCode) << "at write " << k;
    ++tried;
    const int32_t inFlight = steps[done].Row.Id;
    // 0: whole and sound; 1: whole, reported by verify and mended by repair; 7: damaged (torn), reported
    // and mended; anything else a fault.
    TChildProcess reader([&](TChildProcess&) {
      std::map<int32_t, CrashRow> committed = MixedModel(steps, done);
      const TSnapshot died = Take(folder);
      std::string finding = SurviveDeath(folder, committed, inFlight);
      const bool sound = CheckTable(folder, true);
      if (finding.empty() && sound) return 0;
      if (!torn && !finding.empty()) {
        std::fprintf(stderr, "%s\n", finding.c_str());
        return 2;
      }
      // Verify of what the death left must report it, and repair must mend it.
      Restore(folder, died);
      committed = MixedModel(steps, done);
      if (CheckTable(folder, true)) {
        std::fprintf(stderr, "verify missed: %s\n",
                     finding.empty() ? "a table unsound after appends" : finding.c_str());
        return 3;
      }
      CheckTable(folder, false);
      if (!CheckTable(folder, true)) return 4;
      const std::string seen = finding;
      finding = SurviveDeath(folder, committed, inFlight);
      if (!finding.empty()) {
        std::fprintf(stderr, "after repair: %s\n", finding.c_str());
        return 5;
      }
      if (seen.empty()) return 1;
      if (all)
        std::fprintf(stderr, "torn at write %lld in step %zu (%s), reported and repaired: %s\n",
                     static_cast<long long>(k), done, kStepNames[steps[done].What], seen.c_str());
      return 7;
    });
    const int code = reader.Finish();
    if (code == 1) ++repaired;
    if (code == 7) {
      ++damaged;
      continue;
    }
    EXPECT_LE(code, 1) << (torn ? "torn" : "whole") << ", death after " << k << " of " << total
                       << " writes, in step " << done << " (the reader's finding is above)";
  }
  std::printf("mixed %s: %zu steps, %lld writes, death points %d, unsound but whole %d, damaged, reported "
              "and repaired %d\n",
              torn ? "torn " : "whole", steps.size(), static_cast<long long>(total), tried, repaired, damaged);
}

INSTANTIATE_TEST_SUITE_P(Writes, MixedDeathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TornAtAMemoryPage" : "Whole");
                         });

}  // namespace
}  // namespace vaskor::test
