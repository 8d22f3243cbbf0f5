// Session handles: ids never reach an object of another kind, a freed id or a pinned one, and what a
// handle owns goes with it, newest first.
#include "engine/server/handletable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "tests/support/error_code.h"

namespace vaskor {
namespace {

using test::ErrorCodeOf;

// Records its own destruction in a shared log.
struct TTracked {
  TTracked(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~TTracked() { log_.push_back(name_); }
  // A reference, so the log must be declared before the objects that write to it and outlive them.
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(THandleTable, RefusesWrongKindFreedAndUnknownIds) {
  TDataEngine engine;
  THandleTable table(engine);
  int database = 0;
  // This form of Add takes a plain pointer the table does not own. The last argument is the rights
  // mask, here bits 0 and 1.
  const uint32_t db = table.Add(&database, THandleKind::Database, nullptr, 0b11);
  // No handle may be 0, which lets the Find of 0 below stand for an id that was never given out.
  EXPECT_NE(db, 0u);
  EXPECT_EQ(&table.Get<int>(db, THandleKind::Database), &database);
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(db, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(0, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(db + 1, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorCodeOf([&] { table.Remove(db, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
  // Succeeds only because the refused Remove of the wrong kind left the handle in place.
  table.Remove(db, THandleKind::Database);
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(db, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorCodeOf([&] { table.Remove(db, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
}

TEST(THandleTable, RightsTravelWithTheHandle) {
  TDataEngine engine;
  THandleTable table(engine);
  int object = 0;
  // Bits 0 and 4, a mask of 17. CheckRight takes the bit number, not the mask.
  const uint32_t id = table.Add(&object, THandleKind::Cursor, nullptr, (1u << 0) | (1u << 4));
  EXPECT_EQ(ErrorCodeOf([&] { table.CheckRight(id, THandleKind::Cursor, 0); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { table.CheckRight(id, THandleKind::Cursor, 4); }), 0);
  // 2 and 3 lie between the granted bits, 31 is the top bit of a 32-bit mask and 40 lies beyond
  // it, so a number out of range must be refused like a missing right.
  for (const uint8_t right : {1, 2, 3, 10, 31, 40}) {
    EXPECT_EQ(ErrorCodeOf([&] { table.CheckRight(id, THandleKind::Cursor, right); }), VASKOR_REMOTENOTAUTH)
        << int(right);
  }
}

TEST(THandleTable, APinnedHandleCannotBeFreed) {
  TDataEngine engine;
  THandleTable table(engine);
  std::vector<std::string> log;
  const uint32_t id = table.Add(std::make_unique<TTracked>(log, "cursor"), THandleKind::Cursor, 0);
  {
    // The pin holds until the end of this block. The refused Remove must neither destroy the
    // object nor lose the handle, since the Remove after the block has to work.
    THandlePin pin(table, id);
    EXPECT_EQ(ErrorCodeOf([&] { table.Remove(id, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
    EXPECT_TRUE(log.empty());
  }
  table.Remove(id, THandleKind::Cursor);
  EXPECT_EQ(log, std::vector<std::string>{"cursor"});
}

TEST(THandleTable, ClearFreesNewestFirstAndOnlyWhatItOwns) {
  TDataEngine engine;
  std::vector<std::string> log;
  // Logs its own name when the test ends, after the check, so "kept" in the log would mean the
  // table had destroyed it.
  TTracked kept(log, "kept");
  {
    // The table's end of scope does the clearing. The order expected is the reverse of the adds
    // whatever the kind, so the statement falls between the two cursors.
    THandleTable table(engine);
    table.Add(&kept, THandleKind::Database, nullptr, 0);
    table.Add(std::make_unique<TTracked>(log, "cursor 1"), THandleKind::Cursor, 0);
    table.Add(std::make_unique<TTracked>(log, "statement"), THandleKind::Statement, 0);
    table.Add(std::make_unique<TTracked>(log, "cursor 2"), THandleKind::Cursor, 0);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"cursor 2", "statement", "cursor 1"}));
}

}  // namespace
}  // namespace vaskor
