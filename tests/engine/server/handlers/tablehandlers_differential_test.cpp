// A random sequence of record changes, table and index maintenance, BLOB edits, filters and SQL
// statements run on a remote cursor served over loopback and on a local cursor, each in its copy of one
// folder: each step's code, where the cursor stands, the records with their notes, the indexes, what the
// callbacks heard and what the statements reported must be the same, and so must every file of the two
// folders after each round. A few seeds run in the suite; VASKOR_TABLE_DIFF_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/indexfile.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/engine/server/handlers/differentialfixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

// Steps in one run of a sequence; the local and the remote run of a round both take this many. A
// step may leave no line, as when a fourth filter is refused, or several, so the number of lines
// isn't the number of steps.
constexpr int kStepsPerRound = 60;
// The data header's time of the last update (8 bytes), which two runs never share.
constexpr size_t kLastUpdateAt = 63;
// One past the last byte of the time: 63 + 8 = 71, so bytes 63 to 70 are the ones left out of the
// comparison.
constexpr size_t kLastUpdateEnd = kLastUpdateAt + 8;

// The steps of one seeded sequence on the table "t" of `database` (Name, Amount, Note; a fourth field
// comes and goes) and, through statements, on "orders" and "kept", as lines to compare.
class TSequence {
 public:
  // Two sequences with the same seed take the same steps only while their tables agree, because
  // some draws depend on the record, index and filter counts. After a first difference the later
  // lines may describe quite different steps, so read the first differing line and not the last.
  TSequence(TDataDirectory& database, uint32_t seed) : database_(database), random_(seed) {}

  // Makes its own cursor and destroys it at the end, but leaves "t" in the folder for the next
  // round to meet. Call it once per object: the lines, the index counter and the exclusive flag
  // aren't set back.
  std::vector<std::string> Run() {
    cursor_ = TDataCursor::Create(database_);
    std::vector<TFieldDescriptor> fields = {Field(kNameField, "Name", fdString, 20),
                                            Field(kAmountField, "Amount", fdInteger),
                                            Field(kNoteField, "Note", fdBlob, 0, fsMemo)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
    Closed();
    Note("create", [&] {
      cursor_->CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, true, fields, 0, indexes,
                           false);
    });
    Open();
    // step_ is -1 up to here, so the lines of the create and of the first open start with "#-1".
    for (step_ = 0; step_ < kStepsPerRound; ++step_) Step();
    cursor_->CloseCursor();
    cursor_->Destroy();
    return lines_;
  }

 private:
  // A number from 0 to count - 1; count must be above 0, since it divides. The plain remainder of
  // mt19937 gives the same numbers with every standard library, which
  // std::uniform_int_distribution doesn't promise.
  int Pick(int count) { return static_cast<int>(random_() % static_cast<uint32_t>(count)); }
  // Record numbers start at 1. On an empty table the count is raised to 1, which keeps the
  // division valid and makes the step ask for a record 1 that isn't there.
  int32_t PickRecord() { return 1 + Pick(std::max(cursor_->GetRecordCount(), 1)); }

  // A closed cursor forgets its filters.
  void Closed() {
    // Call this only with the cursor closed, ahead of an open or of maintenance. The filter
    // pointers are dropped because a later step would otherwise hand a forgotten filter back to
    // the cursor.
    cursor_->SetTableName("t");
    cursor_->SetExclusive(exclusive_);
    cursor_->SetReadOnly(false);
    filters_.clear();
  }
  void Open() {
    Closed();
    // An open that fails is a result like any other: its code is noted, the cursor stays inactive
    // and the sequence goes on.
    Note("open", [&] { cursor_->OpenCursor(); });
  }
  // Maintenance of the closed table takes it whole, whichever way the cursor opens it again.
  void Reopen(const std::string& step, const std::function<void()>& action) {
    // The order matters: Closed() sets the cursor to exclusive_, the next line overrides that for
    // the maintenance alone, and Open() calls Closed() again to bring exclusive_ back.
    cursor_->CloseCursor();
    Closed();
    cursor_->SetExclusive(true);
    Note(step, action);
    Open();
  }
  // The step's code, what the callbacks heard, where the cursor stands after it, and the table as the
  // cursor then reads it, notes and all.
  void Note(const std::string& step, const std::function<void()>& action) {
    // Both counters start from zero for each noted action, so the line tells only what this action
    // caused.
    progress_ = 0;
    losses_ = 0;
    cursor_->SetOnProgress(nullptr, [this](void*, int) { ++progress_; });
    // Answers every data-lost question with continue_, which keeps the value of the last index or
    // alter step that drew it. The last argument stays as the engine passed it.
    cursor_->SetOnDataLost(nullptr, [this](void*, TDataLossCause, const std::string&, bool& go, bool&) {
      ++losses_;
      go = continue_;
    });
    const uint16_t code = CodeOf(action);
    // Progress is written as heard or not heard, without the number of calls; data losses are
    // counted exactly, so both runs must ask the same number of questions.
    std::string line = "#" + std::to_string(step_) + " " + step + " -> " + std::to_string(code) +
                       " progress " + std::to_string(progress_ > 0) + " losses " + std::to_string(losses_);
    // The position goes into the line before the records are read, because the reading below moves
    // the cursor. The next step therefore starts with the cursor where this reading ended, not
    // where the action left it; steps that need a place set it themselves.
    if (cursor_->Active()) {
      line += " | at " + std::to_string(cursor_->GetRecordNumber()) + " of " +
              std::to_string(cursor_->GetRecordCount()) + (cursor_->Bof() ? " bof" : "") +
              (cursor_->Eof() ? " eof" : "") + " open notes " + std::to_string(cursor_->OpenBlobCount()) +
              " filters " + std::to_string(cursor_->FilterCount()) + " |";
      std::vector<uint8_t> record(cursor_->RecordSize());
      cursor_->SetToBegin();
      // Any result other than 0 ends the reading, so a failed read shows as missing records in the
      // line.
      while (cursor_->GetNextRecord(record.data()) == 0) {
        line += " " + NameOf(*cursor_, record.data()) + "/" +
                std::to_string(AmountOf(*cursor_, record.data())) + "/" + ReadWholeNote(*cursor_, record);
      }
      line += " | fields " + std::to_string(cursor_->FieldCount()) + " indexes";
      // The index count leaves out definition 0, so the names listed are those from 1 on.
      for (int32_t n = 1; n <= cursor_->Table()->GetIndexCount(); ++n)
        line += " " + cursor_->GetIndexDef(n).Name;
    }
    lines_.push_back(line);
  }
  // A statement's step: what the statement reports, then the cursor's view of the table it may have
  // changed.
  void Statement(const TStep& step) {
    // Filled inside the action and added after Note, so the report follows the line of its step.
    // If the statement fails before it reports, an empty line is added and the pairing of lines
    // stays.
    std::string reported;
    Note("sql " + step.Text, [&] { reported = StatementLine(database_, step); });
    lines_.push_back(reported);
  }

  // Every random value of a step is drawn before its noted action starts, so an action that fails
  // halfway doesn't shift the draws of later steps. Keep this when adding a case. Pick(26) gives 0
  // to 25: doubled labels have twice the chance of single ones, and default takes 24 and 25.
  void Step() {
    switch (Pick(26)) {
      case 0:
      case 1: {
        struct TNew {
          std::string Name;
          int32_t Amount;
          std::vector<uint8_t> Note;
        };
        // Zero stands here twice, so about a third of the new rows carry no note; the largest, 70
        // * 1024 = 71680 bytes, is above 64 KiB.
        const std::array<size_t, 6> sizes = {0, 0, 1, 100, 5000, 70 * 1024};
        std::vector<TNew> rows(static_cast<size_t>(1 + Pick(4)));
        for (TNew& row : rows) {
          row.Name = std::string(1, static_cast<char>('a' + Pick(6)));
          row.Amount = Pick(10);
          row.Note = NotePattern(sizes[static_cast<size_t>(Pick(6))]);
        }
        Note("append " + std::to_string(rows.size()), [&] {
          std::vector<uint8_t> record(cursor_->RecordSize());
          for (const TNew& row : rows) {
            cursor_->InitRecord(record.data());
            cursor_->PutField(kNameField, record.data(), false, false, row.Name.c_str());
            cursor_->PutField(kAmountField, record.data(), false, false, &row.Amount);
            // A row without a note never opens the BLOB, so its field stays as InitRecord left it
            // instead of becoming an opened note of length 0.
            if (!row.Note.empty()) {
              cursor_->OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadWrite);
              cursor_->PutBlob(kNoteField, record.data(), false, static_cast<int32_t>(row.Note.size()),
                               row.Note.data(), 0);
            }
            // The note is still open while the record is appended and is freed only afterwards,
            // before the next row reuses the same buffer.
            cursor_->AppendRecord(record.data(), false, true);
            if (!row.Note.empty()) cursor_->FreeBlob(kNoteField, record.data(), false, false);
          }
        });
        // If an append fails, its FreeBlob is skipped and the note stays open. This clears it for
        // the next step; Note has already written the open count, so what was left open is still
        // compared.
        CodeOf([&] { cursor_->FreeAllBlobs(true); });
        break;
      }
      case 2: {
        TIndexDescriptor index;
        const int field = 1 + Pick(2);
        // The counter goes up even when the build fails, so one sequence never tries the same
        // index name twice. Field 1 is Name and field 2 is Amount; a unique index on either soon
        // meets duplicates, which is where continue_ decides.
        index.Name = "I" + std::to_string(++indexNames_);
        index.FieldCount = 1;
        index.FieldNumbers[0] = static_cast<uint16_t>(field);
        index.Unique = static_cast<uint8_t>(Pick(2));
        continue_ = Pick(2) == 0;
        Note("index " + index.Name + " on " + std::to_string(field) + (index.Unique ? " unique" : "") +
                 (continue_ ? " continued" : " stopped"),
             [&] { cursor_->AddSecondaryIndex(index, false, 1, 1); });
        break;
      }
      case 3: {
        const int32_t count = cursor_->Active() ? cursor_->Table()->GetIndexCount() : 0;
        // Without an index to choose, the step drops "Missing", so the code for an unknown name is
        // compared too. The second draw happens only when there is an index.
        const std::string name = count > 0 ? cursor_->GetIndexDef(1 + Pick(count)).Name : "Missing";
        Note("drop index " + name, [&] { cursor_->DeleteIndex(name); });
        break;
      }
      case 4:
        Note("drop all indexes", [&] { cursor_->DeleteAllIndexes(); });
        break;
      case 5:
        Note("empty", [&] { cursor_->EmptyTable(); });
        break;
      case 6:
        // The stream is kept for later load steps. A save that fails leaves the earlier stream in
        // place, a load before any save gets an empty one, and the table may have gained or lost
        // its fourth field in between.
        Note("save", [&] { stream_ = cursor_->SaveToStream(0, true); });
        break;
      case 7:
        Note("load", [&] { cursor_->LoadFromStream(stream_, 0, true, false); });
        break;
      case 8: {
        const int32_t recordNumber = PickRecord();
        const bool remove = Pick(2) == 0;
        const int32_t amount = Pick(10);
        Note((remove ? "delete record " : "change record ") + std::to_string(recordNumber), [&] {
          std::vector<uint8_t> record(cursor_->RecordSize());
          cursor_->SetToRecNo(recordNumber);
          if (cursor_->GetCurRecord(record.data(), false) != 0) return;
          // A delete locks the record itself; an edit locks it first, and a shared cursor locks only the
          // record as its caller read it.
          if (remove) {
            cursor_->DeleteRecord(record.data(), false);
            return;
          }
          if (cursor_->GetCurRecord(record.data(), true) != 0) return;
          cursor_->PutField(kAmountField, record.data(), false, false, &amount);
          cursor_->ModifyRecord(record.data(), true, false);
        });
        // If the action stopped between locking the record and posting it, this gives the edit up
        // so that it doesn't reach into the next step. Its code isn't noted.
        CodeOf([&] { cursor_->CancelRecord(); });
        break;
      }
      case 9:
        Reopen("optimize", [&] { cursor_->OptimizeTable("", true, 1); });
        break;
      case 10: {
        // Stays false when the repair call fails, so the "sound" line is written either way; it
        // comes after the line of the open that ends Reopen.
        bool sound = false;
        Reopen("verify", [&] { sound = cursor_->RepairTable(true, false, false, false, false); });
        lines_.push_back("sound " + std::to_string(sound));
        break;
      }
      case 11: {
        // A fourth field comes, or goes again with what it held.
        std::vector<TFieldDescriptor> fields;
        // Fields and indexes are copied out while the cursor is still open, because Reopen closes
        // it before the alter runs.
        for (int32_t n = 1; n <= cursor_->FieldCount(); ++n) fields.push_back(*cursor_->GetFieldDef(n));
        std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
        const int32_t count = cursor_->Table()->GetIndexCount();
        // The loop runs from 0 up to and including count: definition 0 and then the secondary
        // ones. The text index has a slot of its own and is copied separately; the slots between
        // stay default.
        for (int32_t n = 0; n <= count; ++n) indexes[static_cast<size_t>(n)] = cursor_->GetIndexDef(n);
        indexes[kTextIndexSlot] = cursor_->GetIndexDef(kTextIndexSlot);
        if (fields.size() == 3) {
          fields.push_back(Field(4, "Extra", fdInteger));
        } else {
          fields.pop_back();
        }
        continue_ = Pick(2) == 0;
        Reopen(
            "alter to " + std::to_string(fields.size()) + " fields" + (continue_ ? " continued" : " stopped"),
            [&] {
              cursor_->AlterTable(0, 1, 0, false, "", "", 4096, 64, -1, nullptr, {}, {}, true, fields, count,
                                  indexes);
            });
        break;
      }
      case 12: {
        const bool withIndexes = Pick(2) == 0;
        // The line about the copy is added inside the action, so it stands before the step's own
        // line. If the copying fails, the delete is never reached and that line is missing.
        Note("copy and drop the copy", [&] {
          cursor_->CopyTable("", "t2", withIndexes, 1);
          TDataCursor* copy = TDataCursor::Create(database_);
          copy->SetTableName("t2");
          const uint16_t code = CodeOf([&] { copy->DeleteTable(); });
          copy->Destroy();
          lines_.push_back("copy dropped " + std::to_string(code));
        });
        break;
      }
      case 13:
      case 14:
        EditNote();
        break;
      case 15: {
        // At most three filters at a time; a further one ends the step without a line.
        if (filters_.size() >= 3) break;
        // All five texts are built, with their four draws, though one is used; a braced list is
        // evaluated from left to right, so the draws keep their order.
        const std::array<std::string, 5> texts = {
            "Amount > " + std::to_string(Pick(10)), "Amount < " + std::to_string(Pick(10)),
            "Name < '" + std::string(1, static_cast<char>('a' + Pick(6))) + "'",
            "(Amount = " + std::to_string(Pick(10)) + ") OR (Name = 'a')", "Note IS NULL"};
        const std::string text = texts[static_cast<size_t>(Pick(5))];
        const bool on = Pick(3) != 0;
        Note("filter " + text + (on ? " on" : ""), [&] {
          TFilter* filter =
              cursor_->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
          // Remembered before it is activated, so a filter whose activation fails can still be
          // switched or dropped by later steps.
          filters_.push_back(filter);
          if (on) cursor_->ActivateFilter(filter);
        });
        break;
      }
      case 16: {
        if (filters_.empty()) break;
        TFilter* filter = filters_[static_cast<size_t>(Pick(static_cast<int>(filters_.size())))];
        const bool on = Pick(2) == 0;
        Note(on ? "filter on" : "filter off",
             [&] { on ? cursor_->ActivateFilter(filter) : cursor_->DeactivateFilter(filter); });
        break;
      }
      case 17: {
        // One filter, or all of them.
        const int which = Pick(static_cast<int>(filters_.size()) + 1);
        // A number equal to the filter count means all of them and becomes a null pointer: with
        // two filters, 0 and 1 choose one and 2 drops both. With none, the only draw is 0, and the
        // step drops every filter of an empty set.
        TFilter* filter =
            which < static_cast<int>(filters_.size()) ? filters_[static_cast<size_t>(which)] : nullptr;
        Note(filter != nullptr ? "drop filter" : "drop every filter", [&] { cursor_->DropFilter(filter); });
        if (filter != nullptr) {
          filters_.erase(filters_.begin() + which);
        } else {
          filters_.clear();
        }
        break;
      }
      case 18:
        Walk();
        break;
      case 19:
      case 20: {
        const int32_t low = Pick(10);
        switch (Pick(4)) {
          case 0:
            Statement({"INSERT INTO t (Name, Amount) VALUES (?, ?)", true,
                       TParams().Text(std::string(1, static_cast<char>('a' + Pick(6)))).Integer(low)});
            break;
          case 1:
            // Adds -2 to 2 to the amounts from low up to at most low + 3, so amounts may leave the
            // range 0 to 9 of the appended rows, even below zero.
            Statement({"UPDATE t SET Amount = Amount + ? WHERE Amount BETWEEN ? AND ?", true,
                       TParams().Integer(Pick(5) - 2).Integer(low).Integer(low + Pick(4))});
            break;
          case 2:
            Statement({"DELETE FROM t WHERE Amount = ? OR Name = ?", true,
                       TParams().Integer(low).Text(std::string(1, static_cast<char>('a' + Pick(6))))});
            break;
          default:
            // Changes "orders", which Note doesn't read. Beyond the statement's own report, its
            // effect shows in the file comparison after the round and in later statements that
            // read "orders".
            Statement({"UPDATE orders SET Amount = Amount + ? WHERE Amount > ?", true,
                       TParams().Integer(Pick(3) + 1).Integer(10 * Pick(10))});
            break;
        }
        break;
      }
      case 21: {
        const bool live = Pick(2) == 0;
        const int32_t low = Pick(10);
        // The flag and the text are drawn separately, so both the plain and the ordered query come
        // with live on and off.
        Statement({Pick(2) == 0 ? "SELECT Name, Amount, Note FROM t WHERE Amount >= ?"
                                : "SELECT Name, Amount FROM t WHERE Amount < ? ORDER BY Name DESC, Amount",
                   live, TParams().Integer(low)});
        break;
      }
      case 22: {
        const int32_t low = Pick(10);
        // No cursor of the sequence reads "kept"; its content is compared through its files. The
        // join matches amounts ten times apart, so a t.Amount of 3 meets an orders.Amount of 30.
        Statement(
            {Pick(2) == 0
                 ? "SELECT Name, Amount, Note INTO kept FROM t WHERE Amount < ?"
                 : "SELECT t.Name, orders.Note INTO kept FROM t, orders WHERE t.Amount * 10 = orders.Amount "
                   "AND t.Amount > ?",
             false, TParams().Integer(low)});
        break;
      }
      case 23:
        Statement(
            {"INSERT INTO t (Name, Amount, Note) SELECT Name, Amount / 10, Note FROM orders WHERE Amount > ?",
             true, TParams().Integer(10 * Pick(12))});
        break;
      default:
        // Statements reach "t" only while the cursor shares it; maintenance only while it does not.
        exclusive_ = !exclusive_;
        cursor_->CloseCursor();
        lines_.push_back(exclusive_ ? "to exclusive" : "to shared");
        Open();
        break;
    }
  }

  // A note of record n opened for writing, written at an offset or cut or both, read back from where it
  // changed, then posted or given up, and freed.
  void EditNote() {
    // All choices are drawn even if unused. what is 0 for a write, 1 for a cut and 2 for a write
    // followed by a cut; three edits in four are posted.
    const int32_t recordNumber = PickRecord();
    const int share = Pick(101);
    const int what = Pick(3);
    const size_t size =
        static_cast<size_t>(std::array<int, 4>{1, 300, 4000, 70000}[static_cast<size_t>(Pick(4))]);
    const int cut = Pick(101);
    const bool post = Pick(4) != 0;
    std::vector<uint8_t> record(cursor_->RecordSize());
    std::string readBack;
    Note("note " + std::to_string(recordNumber) +
             (what != 1 ? " write " + std::to_string(size) + " at " + std::to_string(share) + "%" : "") +
             (what != 0 ? " cut to " + std::to_string(cut) + "%" : "") + (post ? " post" : " cancel"),
         [&] {
           cursor_->SetToRecNo(recordNumber);
           // Read once without and once with the lock, as the change step does. If either read
           // fails, the action ends, readBack stays empty and an empty line is added below.
           if (cursor_->GetCurRecord(record.data(), false) != 0 ||
               cursor_->GetCurRecord(record.data(), true) != 0)
             return;
           const int32_t before =
               cursor_->OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadWrite);
           // share is a percentage of the old length: 4000 bytes at 25% gives offset 1000, and
           // 100% writes right behind the end. The product fits 32 bits as long as a note stays
           // below about 21 million bytes.
           const int32_t at = before * share / 100;
           if (what != 1) {
             const std::vector<uint8_t> bytes = NotePattern(size);
             cursor_->PutBlob(kNoteField, record.data(), false, static_cast<int32_t>(bytes.size()),
                              bytes.data(), at);
           }
           // Counted from the length before any write, plus one, so that 100% asks for one byte
           // more than the old note had: 300 bytes give 301 at 100% and 150 at 50%. For an empty
           // note only 100% gives 1; anything less gives 0.
           if (what != 0) cursor_->TruncateBlob(kNoteField, record.data(), false, (before + 1) * cut / 100);
           const int32_t after = cursor_->GetBlobSize(kNoteField, record.data(), false);
           // Ten bytes more than should be left, so the read also runs past the end. A cut may put
           // the end before at: with after 1000 and at 2000 the difference is raised from -1000 to
           // 0, and 10 bytes are asked for.
           std::vector<uint8_t> piece(std::max(after - at, 0) + 10);
           const int32_t read = cursor_->GetBlob(kNoteField, record.data(), false,
                                                 static_cast<int32_t>(piece.size()), at, piece.data());
           // Keeps only the bytes reported as read, with a negative result taken as none, so the
           // digest doesn't cover the unused rest of the buffer.
           piece.resize(static_cast<size_t>(std::max(read, 0)));
           readBack = "sizes " + std::to_string(before) + " " + std::to_string(after) + " read back " +
                      NoteDigest(piece);
           if (post) {
             cursor_->ModifyRecord(record.data(), true, false);
           } else {
             cursor_->CancelRecord();
           }
           cursor_->FreeBlob(kNoteField, record.data(), false, false);
         });
    lines_.push_back(readBack);
    // Ends an edit that a failure left open and frees its notes, in that order, outside the noted
    // action, so that the next step starts without them.
    CodeOf([&] { cursor_->CancelRecord(); });
    CodeOf([&] { cursor_->FreeAllBlobs(true); });
  }

  // From a record, a beginning or an end, a few steps on or back, each noting what it read and where
  // the cursor then stands.
  void Walk() {
    const int start = Pick(3);
    const int32_t recordNumber = PickRecord();
    const int steps = 1 + Pick(4);
    const bool forward = Pick(2) == 0;
    // Collected inside the action because Note reads the whole table right after it, which would
    // lose the positions of the walk.
    std::string walked;
    Note(std::string("walk ") + (forward ? "on" : "back") + " from " +
             (start == 0   ? "the beginning"
              : start == 1 ? "the end"
                           : std::to_string(recordNumber)),
         [&] {
           std::vector<uint8_t> record(cursor_->RecordSize());
           if (start == 0) {
             cursor_->SetToBegin();
           } else if (start == 1) {
             cursor_->SetToEnd();
           } else {
             cursor_->SetToRecNo(recordNumber);
           }
           // A result other than 0 doesn't stop the walk: steps beyond either end are taken as
           // well, and both runs must answer them alike.
           for (int i = 0; i < steps; ++i) {
             const int32_t result =
                 forward ? cursor_->GetNextRecord(record.data()) : cursor_->GetPriorRecord(record.data());
             walked += " " + std::to_string(result) +
                       (result == 0 ? " " + NameOf(*cursor_, record.data()) : "") + " @" +
                       std::to_string(cursor_->GetRecordNumber()) + (cursor_->Bof() ? " bof" : "") +
                       (cursor_->Eof() ? " eof" : "");
           }
         });
    lines_.push_back("walked" + walked);
  }

  TDataDirectory& database_;
  std::mt19937 random_;
  TDataCursor* cursor_ = nullptr;
  std::vector<std::string> lines_;
  std::vector<uint8_t> stream_;
  // Filters the cursor handed out, not deleted here; valid only until the cursor closes or drops
  // them.
  std::vector<TFilter*> filters_;
  int step_ = -1;
  int progress_ = 0;
  int losses_ = 0;
  bool continue_ = false;
  // True at the start, so the table is created and first opened exclusively.
  bool exclusive_ = true;
  int indexNames_ = 0;
};

// A table's file; the folder's lock file is the lock protocol of the processes that use it, not data.
bool IsTableFile(const std::filesystem::path& path) {
  // Used both for copying the folder and for comparing it. The match is case-sensitive, so a file
  // ending in ".DAT" would be left out of both.
  const std::string extension = path.extension().string();
  return extension == ".dat" || extension == ".idx" || extension == ".blb";
}

// Every table file of a folder by name, with the bytes that two runs never share zeroed.
std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  // The map sorts by file name, which matters because directory_iterator gives no particular
  // order.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file() || !IsTableFile(entry.path())) continue;
    std::string bytes = ReadWholeFile(entry.path().string());
    // Only the .dat file holds the time; index and BLOB files are compared whole. A file shorter
    // than 71 bytes is left as it is, since filling would run past its end.
    if (entry.path().extension() == ".dat" && bytes.size() >= kLastUpdateEnd) {
      std::fill(bytes.begin() + kLastUpdateAt, bytes.begin() + kLastUpdateEnd, '\0');
    }
    files[entry.path().filename().string()] = std::move(bytes);
  }
  return files;
}

// The same table files in both folders, byte for byte; a difference names its first offset.
void ExpectSameTables(const std::string& servedFolder, const std::string& localFolder) {
  const std::map<std::string, std::string> theirs = FolderBytes(servedFolder);
  const std::map<std::string, std::string> mine = FolderBytes(localFolder);
  std::vector<std::string> servedNames;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : theirs) servedNames.push_back(name);
  for (const auto& [name, bytes] : mine) names.push_back(name);
  // Equal name lists come first, so the at() below finds every name. A failed ASSERT leaves only
  // this function; the caller has to ask HasFatalFailure().
  ASSERT_EQ(servedNames, names);
  for (const auto& [name, bytes] : mine) {
    const std::string& served = theirs.at(name);
    ASSERT_EQ(served.size(), bytes.size()) << name;
    // This form of mismatch takes no end for the second range, so the sizes must have been found
    // equal first.
    const auto [at, unused] = std::mismatch(served.begin(), served.end(), bytes.begin());
    EXPECT_TRUE(at == served.end()) << name << " differs from byte " << (at - served.begin());
  }
}

// Two ways to the same data: localSession_ works directly on localDir_, while client_ reaches the
// shop folder of host_ through the server. Each side has its own engine.
class TableDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TDataEngine* engine : {&localEngine_, &clientEngine_}) {
      UseShortLockRetries(*engine);
      engine->Start("vaskor.lck", TServerSettings{});
    }
    localSession_ = localEngine_.CreateSession();
    // One folder with "orders" in it, made here and copied whole to the server's.
    TSessionDatabase* seed = localSession_->OpenDatabase("Seed", localDir_.Path(), false, false, false);
    CreateOrders(*dynamic_cast<TDataDirectory*>(seed), 10);
    // Closed before the copying below, so the files are copied when this database no longer uses
    // them.
    localSession_->CloseDatabase(seed);
    for (const auto& entry : std::filesystem::directory_iterator(localDir_.Path())) {
      if (!IsTableFile(entry.path())) continue;
      std::filesystem::copy_file(entry.path(),
                                 std::filesystem::path(host_.ShopPath()) / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    client_ = std::make_unique<TDataSession>(clientEngine_);
    AimAtHost(*client_, host_);
    UseQuickClient(*client_);
    client_->Connect();
    client_->Login();
  }
  void TearDown() override {
    // The client leaves while the server still runs, and its session is destroyed before the
    // engine it was built on is stopped.
    if (client_->Connected()) client_->Disconnect();
    client_.reset();
    host_.Stop();
    for (TDataEngine* engine : {&localEngine_, &clientEngine_}) engine->Stop();
  }

  TServerHost host_;
  TempDir localDir_;
  TDataEngine localEngine_;
  TDataEngine clientEngine_;
  std::unique_ptr<TDataSession> client_;
  TDataSession* localSession_ = nullptr;
};

TEST_F(TableDifferentialTest, RandomSequencesOfEveryKindReportWhatTheLocalRunDoes) {
  int rounds = 4;
  // Text that isn't a number becomes 0 in atoi and is raised to one round; "20" runs the seeds
  // 1000 to 1019.
  if (const char* more = std::getenv("VASKOR_TABLE_DIFF_ROUNDS")) rounds = std::max(1, std::atoi(more));
  // Both folders must be equal before the first step, so that a later difference comes from the
  // steps.
  ExpectSameTables(host_.ShopPath(), localDir_.Path());
  // Both databases stay open over all rounds and their tables carry over, so a round starts from
  // what the earlier ones left. To repeat a failure of seed 1002, run the rounds of 1000 and 1001
  // before it.
  auto& local = *dynamic_cast<TDataDirectory*>(
      localSession_->OpenDatabase("Shop", localDir_.Path(), false, false, false));
  auto& remote = *dynamic_cast<TDataDirectory*>(client_->OpenDatabase("Shop", "", false, false, false));
  for (int round = 0; round < rounds; ++round) {
    const auto seed = static_cast<uint32_t>(1000 + round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::string> expected = TSequence(local, seed).Run();
    const std::vector<std::string> served = TSequence(remote, seed).Run();
    ExpectSameLines(served, expected);
    // After a fatal difference the two sides no longer start alike, and further rounds would tell
    // nothing new. Differing bytes in files of equal size are reported with EXPECT, which doesn't
    // end the test here.
    if (HasFatalFailure()) return;
    ExpectSameTables(host_.ShopPath(), localDir_.Path());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vaskor::test
