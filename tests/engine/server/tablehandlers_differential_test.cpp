// A random sequence of record changes and table and index maintenance run on a remote cursor served over
// loopback and on a local cursor of an identical folder: each step's code, the records, the indexes and
// what the callbacks heard must be the same, and so must the table's files afterwards. A few seeds run
// in the suite; VASKOR_TABLE_DIFF_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/indexfile.h"
#include "tests/engine/server/cursorhandlerfixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

// Besides these steps, each round notes a creation and an opening, and several steps note more
// than one line, so a round yields over 40 lines.
constexpr int kStepsPerRound = 40;
// The data header's time of the last update (8 bytes), which two runs never share.
constexpr size_t kLastUpdateAt = 63;
// One past the last byte of the time: 63 + 8 = 71, so bytes 63 to 70 are left out of the
// comparison.
constexpr size_t kLastUpdateEnd = kLastUpdateAt + 8;

// The steps of one seeded sequence on the table "t" of `database`, as lines to compare.
class TSequence {
 public:
  TSequence(TDataDirectory& database, uint32_t seed) : database_(database), random_(seed) {}

  std::vector<std::string> Run() {
    cursor_ = TDataCursor::Create(database_);
    std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
    Closed();
    Note("create", [&] {
      cursor_->CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, true, fields, 0, indexes,
                           false);
    });
    Open();
    for (int i = 0; i < kStepsPerRound; ++i) Step();
    cursor_->CloseCursor();
    cursor_->Destroy();
    return lines_;
  }

 private:
  // Gives 0 to count - 1. The count must be above zero, so callers guard against empty tables and
  // missing indexes before drawing.
  int Pick(int count) { return static_cast<int>(random_() % static_cast<uint32_t>(count)); }

  // Called while the cursor is closed: before creation, before each opening, and before the
  // maintenance that works on a closed table.
  void Closed() {
    cursor_->SetTableName("t");
    cursor_->SetExclusive(true);
    cursor_->SetReadOnly(false);
  }
  void Open() {
    Closed();
    Note("open", [&] { cursor_->OpenCursor(); });
  }
  // The step's code, what the callbacks heard, and the table as the cursor then reads it.
  void Note(const std::string& step, const std::function<void()>& action) {
    progress_ = 0;
    losses_ = 0;
    cursor_->SetOnProgress(nullptr, [this](void*, int) { ++progress_; });
    cursor_->SetOnDataLost(nullptr, [this](void*, TDataLossCause, const std::string&, bool& go, bool&) {
      ++losses_;
      // The answer is the last one drawn by an index or alter step, and false before any such
      // draw.
      go = continue_;
    });
    const uint16_t code = CodeOf(action);
    // Progress counts only as heard or not (1 or 0), so the number of calls may differ between the
    // two cursors, while the number of losses must match exactly.
    std::string line = step + " -> " + std::to_string(code) + " progress " + std::to_string(progress_ > 0) +
                       " losses " + std::to_string(losses_);
    if (cursor_->Active()) {
      line += " |";
      std::vector<uint8_t> record(cursor_->RecordSize());
      // This reading moves the cursor, so no step may rely on the position left by the one before;
      // the change step finds its record by number.
      cursor_->SetToBegin();
      while (cursor_->GetNextRecord(record.data()) == 0) {
        line +=
            " " + NameOf(*cursor_, record.data()) + "/" + std::to_string(AmountOf(*cursor_, record.data()));
      }
      line += " | fields " + std::to_string(cursor_->FieldCount()) + " indexes";
      // Slot 0 is not listed; the numbering here starts at 1.
      for (int32_t n = 1; n <= cursor_->Table()->GetIndexCount(); ++n)
        line += " " + cursor_->GetIndexDef(n).Name;
    }
    lines_.push_back(line);
  }

  void Step() {
    // Draws 0 to 12. Appending takes two of the thirteen values, so tables tend to fill, and 12
    // falls to the copy in the default case.
    switch (Pick(13)) {
      case 0:
      case 1: {
        const int count = 1 + Pick(4);
        Note("append " + std::to_string(count), [&] {
          // Sized anew in each step, because an alter step can change the record's layout.
          std::vector<uint8_t> record(cursor_->RecordSize());
          for (int i = 0; i < count; ++i) {
            cursor_->InitRecord(record.data());
            // Names run from a to f and amounts from 0 to 9, so values soon repeat: seven records
            // must share a name. That gives unique indexes duplicates to deal with.
            const std::string name(1, static_cast<char>('a' + Pick(6)));
            const int32_t amount = Pick(10);
            cursor_->PutField(1, record.data(), false, false, name.c_str());
            cursor_->PutField(2, record.data(), false, false, &amount);
            cursor_->AppendRecord(record.data(), false, true);
          }
        });
        break;
      }
      case 2: {
        TIndexDescriptor index;
        const int field = 1 + Pick(2);
        // The counter advances even when the index is refused, so a name is never used twice in a
        // sequence.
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
        // Picks among 1 to count, never slot 0. Without such an index it asks for a name that no
        // step creates, so the failure is compared too.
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
        Note("save", [&] { stream_ = cursor_->SaveToStream(0, true); });
        break;
      case 7:
        // The stream is the last one saved, perhaps from before an alter step, and is empty if
        // nothing has been saved yet.
        Note("load", [&] { cursor_->LoadFromStream(stream_, 0, true, false); });
        break;
      case 8: {
        // With five records this gives 1 to 5. An empty table gives 1, as Pick must not get zero,
        // and the read below then decides whether there is anything to change.
        const int32_t recordNumber = 1 + Pick(std::max(cursor_->GetRecordCount(), 1));
        Note("change record " + std::to_string(recordNumber), [&] {
          std::vector<uint8_t> record(cursor_->RecordSize());
          cursor_->SetToRecNo(recordNumber);
          if (cursor_->GetCurRecord(record.data(), true) != 0) return;
          if (Pick(2) == 0) {
            cursor_->DeleteRecord(record.data(), false);
            return;
          }
          const int32_t amount = Pick(10);
          cursor_->PutField(2, record.data(), false, false, &amount);
          cursor_->ModifyRecord(record.data(), true, false);
        });
        break;
      }
      case 9:
        cursor_->CloseCursor();
        Closed();
        Note("optimize", [&] { cursor_->OptimizeTable("", true, 1); });
        Open();
        break;
      case 10: {
        cursor_->CloseCursor();
        Closed();
        // Stays false if the call raises, so the line after the step reads "sound 0".
        bool sound = false;
        Note("verify", [&] { sound = cursor_->RepairTable(true, false, false, false, false); });
        lines_.push_back("sound " + std::to_string(sound));
        Open();
        break;
      }
      case 11: {
        // A third field comes, or goes again with what it held.
        std::vector<TFieldDescriptor> fields;
        // The definitions are copied while the cursor is still open, as it is closed before the
        // alteration.
        for (int32_t n = 1; n <= cursor_->FieldCount(); ++n) fields.push_back(*cursor_->GetFieldDef(n));
        std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
        const int32_t count = cursor_->Table()->GetIndexCount();
        // Runs through count itself, as slot 0 comes on top of the counted indexes: a count of 2
        // fills slots 0, 1 and 2. The text index has a slot of its own and is copied separately.
        for (int32_t n = 0; n <= count; ++n) indexes[static_cast<size_t>(n)] = cursor_->GetIndexDef(n);
        indexes[kTextIndexSlot] = cursor_->GetIndexDef(kTextIndexSlot);
        if (fields.size() == 2) {
          fields.push_back(Field(3, "Extra", fdInteger));
        } else {
          fields.pop_back();
        }
        continue_ = Pick(2) == 0;
        cursor_->CloseCursor();
        Closed();
        Note(
            "alter to " + std::to_string(fields.size()) + " fields" + (continue_ ? " continued" : " stopped"),
            [&] {
              cursor_->AlterTable(0, 1, 0, false, "", "", 4096, 64, -1, nullptr, {}, {}, true, fields, count,
                                  indexes);
            });
        Open();
        break;
      }
      default:
        Note("copy and drop the copy", [&] {
          // The copy is dropped within the step, so the next one starts without it. The drop's
          // code gets its own line, which comes before the step's line; if copying raises, that
          // line is absent.
          cursor_->CopyTable("", "t2", Pick(2) == 0, 1);
          TDataCursor* copy = TDataCursor::Create(database_);
          copy->SetTableName("t2");
          const uint16_t code = CodeOf([&] { copy->DeleteTable(); });
          copy->Destroy();
          lines_.push_back("copy dropped " + std::to_string(code));
        });
        break;
    }
  }

  TDataDirectory& database_;
  std::mt19937 random_;
  TDataCursor* cursor_ = nullptr;
  std::vector<std::string> lines_;
  std::vector<uint8_t> stream_;
  int progress_ = 0;
  int losses_ = 0;
  // Drawn before the action, so the data-loss callback can answer from it without drawing itself.
  bool continue_ = false;
  int indexNames_ = 0;
};

class TableDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TDataEngine* engine : {&localEngine_, &clientEngine_}) {
      UseShortLockRetries(*engine);
      engine->Start("vaskor.lck", TServerSettings{});
    }
    localSession_ = localEngine_.CreateSession();
    client_ = std::make_unique<TDataSession>(clientEngine_);
    AimAtHost(*client_, host_);
    UseQuickClient(*client_);
    client_->Connect();
    client_->Login();
  }
  void TearDown() override {
    // The client session goes first, while its host and its engine are still running.
    if (client_->Connected()) client_->Disconnect();
    client_.reset();
    host_.Stop();
    for (TDataEngine* engine : {&localEngine_, &clientEngine_}) engine->Stop();
  }

  TServerHost host_;
  // Declared before the engines, so it is destroyed after them and the folder outlives the local
  // engine.
  TempDir localDir_;
  TDataEngine localEngine_;
  TDataEngine clientEngine_;
  std::unique_ptr<TDataSession> client_;
  TDataSession* localSession_ = nullptr;
};

TEST_F(TableDifferentialTest, RandomMaintenanceReportsWhatTheLocalCursorDoes) {
  int rounds = 4;
  // Text that is not a number counts as 0 and is raised to one round. Asking for 10 runs seeds
  // 1000 to 1009, which include the usual four.
  if (const char* more = std::getenv("VASKOR_TABLE_DIFF_ROUNDS")) rounds = std::max(1, std::atoi(more));
  auto& local = *dynamic_cast<TDataDirectory*>(
      localSession_->OpenDatabase("Shop", localDir_.Path(), false, false, false));
  auto& remote = *dynamic_cast<TDataDirectory*>(client_->OpenDatabase("Shop", "", false, false, false));
  // The databases stay open over all rounds and no round deletes "t", so from the second round on
  // the creation meets the table of the round before.
  for (int round = 0; round < rounds; ++round) {
    const auto seed = static_cast<uint32_t>(1000 + round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::string> expected = TSequence(local, seed).Run();
    const std::vector<std::string> served = TSequence(remote, seed).Run();
    // Going to the longer length makes a missing line show up as a mismatch with "", as no noted
    // line is empty. The index counts lines, not steps: 0 is the creation and 1 the first opening.
    // The first mismatch ends the test.
    for (size_t i = 0; i < std::max(expected.size(), served.size()); ++i) {
      const std::string want = i < expected.size() ? expected[i] : "";
      const std::string got = i < served.size() ? served[i] : "";
      ASSERT_EQ(got, want) << "step " << i;
    }
    // The files themselves, all but the time of the last update.
    for (const char* extension : {".dat", ".idx", ".blb"}) {
      std::string mine = ReadWholeFile(localDir_ / (std::string("t") + extension));
      std::string theirs = ReadWholeFile(host_.ShopPath() + "/t" + extension);
      // The size check keeps the fill inside both strings; a shorter file is compared as it is.
      if (std::string(extension) == ".dat" && mine.size() >= kLastUpdateEnd &&
          theirs.size() >= kLastUpdateEnd) {
        std::fill(mine.begin() + kLastUpdateAt, mine.begin() + kLastUpdateEnd, '\0');
        std::fill(theirs.begin() + kLastUpdateAt, theirs.begin() + kLastUpdateEnd, '\0');
      }
      ASSERT_EQ(theirs.size(), mine.size()) << extension;
      // Compared as a plain truth value, so a failure names the extension instead of printing
      // binary contents.
      EXPECT_TRUE(theirs == mine) << extension << " differs";
    }
  }
}

}  // namespace
}  // namespace vaskor::test
