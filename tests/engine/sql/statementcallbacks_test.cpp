// Tests of the statement handle's callbacks: setting and clearing them, and handing their owner to
// another thread, which touches only the assigned ones.
#include <gtest/gtest.h>

#include <string>

#include "engine/cursor/cursor.h"
#include "tests/engine/sql/sqltest.h"

namespace vaskor {
namespace {

class StatementCallbacksTest : public test::SqlTest {};

TEST_F(StatementCallbacksTest, SetClearAndRepointOnlyAssignedCallbacks) {
  TQueryStatement& statement = NewStatement();
  int owner = 0;
  int thread = 0;
  std::string logged;
  statement.SetOnLog(&owner, [&](void* who, const std::string& line) {
    EXPECT_EQ(who, &thread);
    logged = line;
  });
  statement.SetOnProgress(&owner, [](void*, int) {});
  EXPECT_TRUE(statement.OnLog.Assigned());
  EXPECT_EQ(statement.OnProgress.Owner, &owner);

  statement.SetOnProgress(&owner, nullptr);
  EXPECT_FALSE(statement.OnProgress.Assigned());
  EXPECT_EQ(statement.OnProgress.Owner, nullptr);

  statement.SetCallbackOwner(&thread);
  EXPECT_EQ(statement.CallbackOwner(), &thread);
  EXPECT_EQ(statement.OnLog.Owner, &thread);
  EXPECT_EQ(statement.OnProgress.Owner, nullptr);
  EXPECT_EQ(statement.OnDataLost.Owner, nullptr);
  statement.OnLog.Routine(statement.OnLog.Owner, "line");
  EXPECT_EQ(logged, "line");
}

}  // namespace
}  // namespace vaskor
