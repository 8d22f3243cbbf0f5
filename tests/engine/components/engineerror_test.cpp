// Tests of the engine exception as applications meet it through the process's engine: the fields it
// copies, its message, its place among the framework's exceptions and its independence of later raises.
#include "engine/components/engineerror.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/components/engineinstance.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

// Runs the callable and returns a copy of the engine error it raises, so the tests can examine the
// error after the handler has ended. Any other exception passes through.
template <typename Raise>
EVASKOREngineError Catch(Raise raise) {
  try {
    raise();
  } catch (const EVASKOREngineError& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was raised";
  // Reached only when nothing was raised. The failure is already recorded, and the error with code
  // 0 merely gives the caller something to compare.
  return EVASKOREngineError(0);
}

TEST(EngineError, DuplicateKeyThroughTheProcessEngine) {
  EVASKOREngineError error =
      Catch([] { Engine().RaiseError(VASKOR_KEYVIOL, {.Table = "Cust", .Index = "ByName"}); });
  // Written as a number, not as the constant, so that a changed value of VASKOR_KEYVIOL is
  // noticed; applications may see this number in the message.
  EXPECT_EQ(error.ErrorCode, 9729);
  EXPECT_EQ(error.ErrorTable, "Cust");
  EXPECT_EQ(error.ErrorIndex, "ByName");
  // Items not given in the raise must come out empty or zero.
  EXPECT_EQ(error.ErrorField, "");
  EXPECT_EQ(error.OSErrorCode, 0);
  EXPECT_EQ(error.SocketErrorCode, 0);
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'Cust'");
}

TEST(EngineError, IsADatabaseError) {
  try {
    // Caught by the base class on purpose: code that handles only EDatabaseError must still get
    // the complete message through what().
    Engine().RaiseError(VASKOR_TABLEEXISTS, {.Table = "Orders"});
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "VASKOR Engine Error # 13060 The table 'Orders' already exists");
    return;
  }
  FAIL() << "not caught as a database error";
}

TEST(EngineError, CopiesEveryContextItem) {
  EVASKOREngineError error = Catch([] {
    // The socket error is not one of the items given to RaiseError. It is set beforehand, and the
    // raise picks it up into the exception.
    Engine().SetPendingSocketError(10061);
    // Each item has a value of its own, so two fields exchanged during copying would fail the
    // checks.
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
  // The message takes in only the user, the database and the server. The other items are in the
  // exception but not in this text.
  EXPECT_EQ(
      error.Message(),
      "VASKOR Engine Error # 11297 The database user 'ann' does not exist for the database 'Sales' on the "
      "database server at 'srv'");
}

// The first exception is examined only after the second raise has refilled the engine's context,
// so it must have copied its values and not refer to them.
TEST(EngineError, ALaterRaiseLeavesAnEarlierExceptionUnchanged) {
  EVASKOREngineError first = Catch([] { Engine().RaiseError(VASKOR_READLOCK, {.Table = "First"}); });
  EVASKOREngineError second = Catch([] { Engine().RaiseError(VASKOR_WRITELOCK, {.Table = "Second"}); });
  EXPECT_EQ(first.ErrorCode, VASKOR_READLOCK);
  EXPECT_EQ(first.ErrorTable, "First");
  EXPECT_EQ(first.Message(), "VASKOR Engine Error # 10225 Cannot read lock the table 'First'");
  EXPECT_EQ(second.Message(), "VASKOR Engine Error # 10227 Cannot write lock the table 'Second'");
}

TEST(EngineError, RaiseEngineErrorReadsTheStoredContext) {
  // The returned error is ignored; this raise only leaves "Parts" in the context.
  Catch([] { Engine().RaiseError(VASKOR_EOF, {.Table = "Parts"}); });
  // The context stays until the next raise; the exception for another code is filled from it.
  EVASKOREngineError error = Catch([] { RaiseEngineError(VASKOR_BOF); });
  EXPECT_EQ(error.ErrorCode, VASKOR_BOF);
  EXPECT_EQ(error.ErrorTable, "Parts");
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 8705 Beginning of table 'Parts' unexpectedly encountered");
}

// Both ways to reach the engine must give the same object, since these tests raise through
// Engine() while applications may go through the instance.
TEST(EngineInstance, EngineIsTheInstancesEngine) {
  EXPECT_EQ(&GetEngineInstance(), &GetEngineInstance());
  EXPECT_EQ(&Engine(), &GetEngineInstance().DataEngine());
}

}  // namespace
}  // namespace vaskor

namespace vaskor {
namespace {

TEST(EngineError, AnotherThreadRaisesWhileAnErrorIsStillUnwinding) {
  // A destructor run during unwinding raises on another thread; it needs the context lock, which the
  // first raise must no longer hold.
  std::string otherMessage;
  try {
    // Its destructor runs when the raise below leaves the block, before the outer handler is
    // entered, so the second raise happens while the first exception is still in flight.
    struct Joiner {
      std::string& out;
      ~Joiner() {
        std::thread other([this] {
          try {
            Engine().RaiseError(VASKOR_TABLEEXISTS, {.Table = "Other"});
          } catch (const EVASKOREngineError& error) {
            out = error.ErrorTable;
          }
        });
        // Waiting here keeps the overlap certain, but it also means that a context lock still held
        // by the first raise would show as a hang, not as a failed check.
        other.join();
      }
    } joiner{otherMessage};
    Engine().RaiseError(VASKOR_TABLEEXISTS, {.Table = "First"});
  } catch (const EVASKOREngineError& error) {
    // The other thread's raise has already replaced the context by now, yet this exception must
    // still name its own table.
    EXPECT_EQ(error.ErrorTable, "First");
  }
  EXPECT_EQ(otherMessage, "Other");
}

TEST(CheckFieldSize, AcceptsOnlySizesThatSuitTheType) {
  struct Case {
    TFieldType type;
    uint16_t size;
    bool valid;
  };
  // The cases stand at the limits: a string may have 1 to 512 characters, so 0 and 513 fail, and a
  // BCD field allows 0 to 32. Integers and memos accept no size but 0, not even an integer's own 4
  // bytes.
  const Case cases[] = {
      {ftString, 0, false},  {ftString, 1, true},    {ftString, 512, true},   {ftString, 513, false},
      {ftBytes, 512, true},  {ftVarBytes, 0, false}, {ftFixedChar, 20, true}, {ftGuid, 38, true},
      {ftBCD, 0, true},      {ftBCD, 32, true},      {ftBCD, 33, false},      {ftInteger, 0, true},
      {ftInteger, 4, false}, {ftMemo, 0, true},      {ftMemo, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.type) << " size " << c.size);
    if (c.valid) {
      EXPECT_NO_THROW(CheckFieldSize(c.type, c.size));
    } else {
      try {
        CheckFieldSize(c.type, c.size);
        // Reached only if a bad size was accepted. It records a failure without throwing, so the
        // remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const EDatabaseError& error) {
        EXPECT_STREQ(error.what(), "Invalid field size");
      }
    }
  }
}

// Decodes one descriptor for each row and compares the component field type and size that result.
TEST(DecodeFieldDescriptor, TypesSubtypesAndSizes) {
  struct Case {
    uint8_t dataType, subType;
    uint16_t size;
    uint8_t decimals;
    TFieldType type;
    uint16_t decodedSize;
  };
  // The size survives only for strings and byte fields. Numbers, dates and BLOBs decode to 0, and
  // a BCD field takes its decimals instead: size 20 with 2 decimals gives 2. A BLOB subtype
  // without a type of its own, such as 0 or 23, becomes a plain BLOB, and the data types 14, 24
  // and 255 become ftUnknown.
  const Case cases[] = {
      {fdString, fsWideChar, 20, 0, ftString, 20},
      {fdString, fsFixedChar, 8, 0, ftFixedChar, 8},
      {fdString, fsGuid, 38, 0, ftGuid, 38},
      {fdBytes, 0, 16, 0, ftBytes, 16},
      {fdVarBytes, 0, 10, 0, ftVarBytes, 10},
      {fdBlob, fsMemo, 0, 0, ftMemo, 0},
      {fdBlob, 24, 0, 0, ftMemo, 0},
      {fdBlob, 33, 0, 0, ftMemo, 0},
      {fdBlob, fsGraphic, 0, 0, ftGraphic, 0},
      {fdBlob, 23, 0, 0, ftBlob, 0},
      {fdBlob, 0, 0, 0, ftBlob, 0},
      {fdBCD, 0, 20, 2, ftBCD, 2},
      {fdLargeInt, 0, 8, 0, ftLargeint, 0},
      {19, 0, 8, 0, ftLargeint, 0},
      {fdInteger, fsAutoInc, 4, 0, ftAutoInc, 0},
      {fdInteger, 0, 4, 0, ftInteger, 0},
      {fdFloat, fsMoney, 8, 0, ftCurrency, 0},
      {fdFloat, 0, 8, 0, ftFloat, 0},
      {fdTimeStamp, 0, 8, 0, ftDateTime, 0},
      {fdWord, 0, 2, 0, ftWord, 0},
      {13, 0, 4, 0, ftInteger, 0},
      {14, 0, 0, 0, ftUnknown, 0},
      {23, 0, 0, 0, ftDataSet, 0},
      {24, 0, 0, 0, ftUnknown, 0},
      {255, 0, 0, 0, ftUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.dataType) << " subtype " << int(c.subType));
    // A new descriptor for each case, so that no value is carried over from the one before.
    TFieldDescriptor descriptor;
    descriptor.FieldNumber = 3;
    descriptor.Name = "Amount";
    descriptor.DataType = c.dataType;
    descriptor.SubType = c.subType;
    descriptor.Size = c.size;
    descriptor.Decimals = c.decimals;
    TDecodedField field = DecodeFieldDescriptor(descriptor);
    EXPECT_EQ(field.DataType, c.type);
    EXPECT_EQ(field.Size, c.decodedSize);
    EXPECT_EQ(field.FieldNo, 3);
    EXPECT_EQ(field.Name, "Amount");
  }
}

// Each text has a different value, so a default, minimum, maximum or description copied into the
// wrong field is noticed. The required flag arrives as the number 1 and is read as true, while the
// case setting 2 and compression level 6 keep their numbers.
TEST(DecodeFieldDescriptor, CopiesTheTextsAndFlags) {
  TFieldDescriptor descriptor;
  descriptor.DataType = fdString;
  descriptor.Size = 10;
  descriptor.Required = 1;
  descriptor.DefaultValue = "x";
  descriptor.MinValue = "a";
  descriptor.MaxValue = "z";
  descriptor.Description = "code";
  descriptor.CharCase = 2;
  descriptor.CompressionLevel = 6;
  TDecodedField field = DecodeFieldDescriptor(descriptor);
  EXPECT_TRUE(field.Required);
  EXPECT_EQ(field.DefaultValue, "x");
  EXPECT_EQ(field.MinValue, "a");
  EXPECT_EQ(field.MaxValue, "z");
  EXPECT_EQ(field.Description, "code");
  EXPECT_EQ(field.CharCase, 2);
  EXPECT_EQ(field.Compression, 6);
}

}  // namespace
}  // namespace vaskor
