// Session handles: ids never reach an object of another kind, a freed id or a pinned one, and what a
// handle owns goes with it, newest first.
#include "engine/server/connections/handletable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "tests/support/error_code.h"

namespace vaskor {
namespace {

using test::ErrorCodeOf;

// Records its own destruction in a shared log.
struct TTracked {
  // The log is kept by reference, so it must outlive the object. A test whose table still owns
  // such objects at its end has to declare the log before the table, since locals are destroyed in
  // reverse order.
  TTracked(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~TTracked() { log_.push_back(name_); }
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(THandleTable, RefusesWrongKindFreedAndUnknownIds) {
  TDataEngine engine;
  THandleTable table(engine);
  int database = 0;
  const uint32_t db = table.Add(&database, THandleKind::Database, nullptr, 0b11);
  EXPECT_NE(db, 0u);
  EXPECT_EQ(&table.Get<int>(db, THandleKind::Database), &database);
  // Asking for the wrong kind gives the same error as an unknown or freed id, so a caller can't
  // learn from the code that the id exists.
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(db, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(0, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
  // The table has handed out a single id so far, so the next number names nothing.
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(db + 1, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
  // A refused removal must change nothing: the removal with the right kind just below succeeds,
  // which it could not if this one had freed the handle.
  EXPECT_EQ(ErrorCodeOf([&] { table.Remove(db, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
  table.Remove(db, THandleKind::Database);
  EXPECT_EQ(ErrorCodeOf([&] { table.Find(db, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorCodeOf([&] { table.Remove(db, THandleKind::Database); }), VASKOR_REMOTEINVREQUEST);
}

TEST(THandleTable, RightsTravelWithTheHandle) {
  TDataEngine engine;
  THandleTable table(engine);
  int object = 0;
  // Rights are a bit mask indexed by right number: bits 0 and 4 give 17, so check(0) and check(4)
  // pass and the numbers in the loop below do not.
  const uint32_t id = table.Add(&object, THandleKind::Cursor, nullptr, (1u << 0) | (1u << 4));
  const auto check = [&](uint8_t right) { table.CheckRight(id, THandleKind::Cursor, right, "mara", "Shop"); };
  EXPECT_EQ(ErrorCodeOf([&] { check(0); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { check(4); }), 0);
  // Besides ordinary unset bits the list takes 31, the top bit of a 32-bit mask, and 40, which
  // lies past its width and must be refused rather than used as a shift count.
  for (const uint8_t right : {1, 2, 3, 10, 31, 40}) {
    try {
      check(right);
      ADD_FAILURE() << "right " << int(right) << " granted";
    } catch (const EVASKOREngineError& error) {
      EXPECT_EQ(error.ErrorCode, VASKOR_REMOTENOTAUTH) << int(right);
      EXPECT_EQ(error.ErrorUser, "mara") << int(right);
      EXPECT_EQ(error.ErrorDatabase, "Shop") << int(right);
    }
  }
}

// Only a request outside the innermost one counts as outer: the innermost request's own lookups do
// not, and the mark goes when the outer request ends.
TEST(THandleTable, AHandleLookedUpByAnOuterRequestIsKnownAsSuch) {
  TDataEngine engine;
  THandleTable table(engine);
  int first = 0;
  int second = 0;
  const uint32_t outer = table.Add(&first, THandleKind::Cursor, nullptr, 0);
  const uint32_t inner = table.Add(&second, THandleKind::Cursor, nullptr, 0);
  EXPECT_FALSE(table.PinnedByOuterRequest(outer)) << "no request runs";
  table.BeginRequest();
  table.Find(outer, THandleKind::Cursor);
  EXPECT_FALSE(table.PinnedByOuterRequest(outer)) << "the only request is the innermost";
  table.BeginRequest();
  table.Find(inner, THandleKind::Cursor);
  // Both running requests have now looked up this handle. The inner lookup must not hide the outer
  // one, so the answer turns true, while the handle found by the inner request alone stays false.
  table.Find(outer, THandleKind::Cursor);
  EXPECT_TRUE(table.PinnedByOuterRequest(outer));
  EXPECT_FALSE(table.PinnedByOuterRequest(inner));
  // An id that names nothing answers false instead of raising.
  EXPECT_FALSE(table.PinnedByOuterRequest(inner + 100));
  table.EndRequest();
  EXPECT_FALSE(table.PinnedByOuterRequest(outer));
  table.EndRequest();
  // With both requests ended no pin is left, so this removal must not raise.
  table.Remove(outer, THandleKind::Cursor);
}

TEST(THandleTable, APinnedHandleCannotBeFreed) {
  TDataEngine engine;
  THandleTable table(engine);
  std::vector<std::string> log;
  const uint32_t id = table.Add(std::make_unique<TTracked>(log, "cursor"), THandleKind::Cursor, 0);
  {
    // The pin lasts as long as this block. The removal inside it is refused and leaves the object
    // alive, as the empty log shows; the same call after the block succeeds.
    THandlePin pin(table, id);
    EXPECT_EQ(ErrorCodeOf([&] { table.Remove(id, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
    EXPECT_TRUE(log.empty());
  }
  table.Remove(id, THandleKind::Cursor);
  EXPECT_EQ(log, std::vector<std::string>{"cursor"});
}

// What a request looks up stays pinned until it ends: a request nested inside it may not free it, the
// request itself may.
TEST(THandleTable, ARequestPinsWhatItLooksUpAgainstTheRequestsNestedInIt) {
  TDataEngine engine;
  std::vector<std::string> log;  // outlives the table, whose last handles write to it
  THandleTable table(engine);
  const uint32_t used = table.Add(std::make_unique<TTracked>(log, "used"), THandleKind::Cursor, 0);
  const uint32_t other = table.Add(std::make_unique<TTracked>(log, "other"), THandleKind::Cursor, 0);
  table.BeginRequest();
  table.Find(used, THandleKind::Cursor);
  table.Find(used, THandleKind::Cursor);  // once per request, however often
  table.BeginRequest();                    // nested
  EXPECT_FALSE(table.CanRemove(used, THandleKind::Cursor));
  EXPECT_EQ(ErrorCodeOf([&] { table.Remove(used, THandleKind::Cursor); }), VASKOR_REMOTEINVREQUEST);
  // The outer request never looked up this handle, so the nested one may free it. That puts
  // "other" first in the log, although it was added last.
  table.Remove(other, THandleKind::Cursor);
  table.EndRequest();
  EXPECT_TRUE(table.CanRemove(used, THandleKind::Cursor)) << "the outer request's own pin";
  table.EndRequest();
  // A new request starts without pins of its own or of the ended ones; what it looks up itself it
  // may free before it ends.
  table.BeginRequest();
  table.Find(used, THandleKind::Cursor);
  table.Remove(used, THandleKind::Cursor);
  table.EndRequest();
  EXPECT_EQ(log, (std::vector<std::string>{"other", "used"}));
  EXPECT_EQ(table.Count(), 0u);
}

TEST(THandleTable, DependentsGoWithTheirParentUnlessOneIsPinned) {
  TDataEngine engine;
  std::vector<std::string> log;  // outlives the table, whose last handles write to it
  THandleTable table(engine);
  int database = 0;
  int elsewhere = 0;
  const uint32_t first = table.Add(std::make_unique<TTracked>(log, "first"), THandleKind::Cursor, 0);
  const uint32_t second = table.Add(std::make_unique<TTracked>(log, "second"), THandleKind::Cursor, 0);
  const uint32_t foreign = table.Add(std::make_unique<TTracked>(log, "foreign"), THandleKind::Cursor, 0);
  // The parent is known by its address alone and is no handle in this table, so plain ints can
  // stand as parents.
  table.SetParent(first, &database);
  table.SetParent(second, &database);
  table.SetParent(foreign, &elsewhere);
  table.BeginRequest();
  table.Find(second, THandleKind::Cursor);
  table.BeginRequest();
  // The pin on "second" comes from the outer request, and the question is put from the nested one,
  // as it would be when a nested request wants to close the parent.
  EXPECT_TRUE(table.DependentPinned(&database));
  EXPECT_FALSE(table.DependentPinned(&elsewhere));
  table.EndRequest();
  table.EndRequest();
  EXPECT_FALSE(table.DependentPinned(&database));
  // Both dependents go, the later added first, and the cursor of the other parent stays, which
  // leaves a count of 1.
  table.RemoveDependents(&database);
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(table.Count(), 1u);
}

TEST(THandleTable, ClearFreesNewestFirstAndOnlyWhatItOwns) {
  TDataEngine engine;
  std::vector<std::string> log;
  // This object lives outside the block and is added by plain pointer, so the table does not own
  // it. Were the table to destroy it, "kept" would show up in the log compared below; its own
  // destructor runs after that comparison.
  TTracked kept(log, "kept");
  {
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
