// Tests of the engine exception as applications meet it through the process's engine: the fields it
// copies, its message, its place among the framework's exceptions and its independence of later raises.
#include "engine/components/engineerror.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/components/engineinstance.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

template <typename Raise>
EVASKOREngineError Catch(Raise raise) {
  try {
    raise();
  } catch (const EVASKOREngineError& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was raised";
  return EVASKOREngineError(0);
}

TEST(EngineError, DuplicateKeyThroughTheProcessEngine) {
  EVASKOREngineError error =
      Catch([] { Engine().RaiseError(VASKOR_KEYVIOL, {.Table = "Cust", .Index = "ByName"}); });
  EXPECT_EQ(error.ErrorCode, 9729);
  EXPECT_EQ(error.ErrorTable, "Cust");
  EXPECT_EQ(error.ErrorIndex, "ByName");
  EXPECT_EQ(error.ErrorField, "");
  EXPECT_EQ(error.OSErrorCode, 0);
  EXPECT_EQ(error.SocketErrorCode, 0);
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'Cust'");
}

TEST(EngineError, IsADatabaseError) {
  try {
    Engine().RaiseError(VASKOR_TABLEEXISTS, {.Table = "Orders"});
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "VASKOR Engine Error # 13060 The table 'Orders' already exists");
    return;
  }
  FAIL() << "not caught as a database error";
}

TEST(EngineError, CopiesEveryContextItem) {
  EVASKOREngineError error = Catch([] {
    Engine().SetPendingSocketError(10061);
    Engine().RaiseError(VASKOR_REMOTENODBUSER, {.Server = "srv",
                                                .User = "ann",
                                                .Database = "Sales",
                                                .Table = "t",
                                                .Field = "f",
                                                .Index = "i",
                                                .Message = "m",
                                                .Procedure = "p",
                                                .Event = "e",
                                                .Line = 7,
                                                .Column = 9});
  });
  EXPECT_EQ(error.ErrorServer, "srv");
  EXPECT_EQ(error.ErrorUser, "ann");
  EXPECT_EQ(error.ErrorDatabase, "Sales");
  EXPECT_EQ(error.ErrorTable, "t");
  EXPECT_EQ(error.ErrorField, "f");
  EXPECT_EQ(error.ErrorIndex, "i");
  EXPECT_EQ(error.ErrorMessage, "m");
  EXPECT_EQ(error.ErrorProcedure, "p");
  EXPECT_EQ(error.ErrorEvent, "e");
  EXPECT_EQ(error.ErrorLine, 7);
  EXPECT_EQ(error.ErrorColumn, 9);
  EXPECT_EQ(error.SocketErrorCode, 10061);
  EXPECT_EQ(
      error.Message(),
      "VASKOR Engine Error # 11297 The database user 'ann' does not exist for the database 'Sales' on the "
      "database server at 'srv'");
}

TEST(EngineError, ALaterRaiseLeavesAnEarlierExceptionUnchanged) {
  EVASKOREngineError first = Catch([] { Engine().RaiseError(VASKOR_READLOCK, {.Table = "First"}); });
  EVASKOREngineError second = Catch([] { Engine().RaiseError(VASKOR_WRITELOCK, {.Table = "Second"}); });
  EXPECT_EQ(first.ErrorCode, VASKOR_READLOCK);
  EXPECT_EQ(first.ErrorTable, "First");
  EXPECT_EQ(first.Message(), "VASKOR Engine Error # 10225 Cannot read lock the table 'First'");
  EXPECT_EQ(second.Message(), "VASKOR Engine Error # 10227 Cannot write lock the table 'Second'");
}

TEST(EngineError, RaiseEngineErrorReadsTheStoredContext) {
  Catch([] { Engine().RaiseError(VASKOR_EOF, {.Table = "Parts"}); });
  // The context stays until the next raise; the exception for another code is filled from it.
  EVASKOREngineError error = Catch([] { RaiseEngineError(VASKOR_BOF); });
  EXPECT_EQ(error.ErrorCode, VASKOR_BOF);
  EXPECT_EQ(error.ErrorTable, "Parts");
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 8705 Beginning of table 'Parts' unexpectedly encountered");
}

TEST(EngineInstance, EngineIsTheInstancesEngine) {
  EXPECT_EQ(&GetEngineInstance(), &GetEngineInstance());
  EXPECT_EQ(&Engine(), &GetEngineInstance().DataEngine());
}

}  // namespace
}  // namespace vaskor
