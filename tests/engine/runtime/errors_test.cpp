// Tests of the engine error table, the error context and the raise routine: every code's name and
// filled message against a copy of the table, the 254-character cut, pending OS and socket errors,
// and raises from several threads at once.
#include "engine/runtime/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/engine.h"
#include "platform/os/os.h"

namespace vaskor {
namespace {

// One row of the copied table. Name and message can be absent independently: codes 11299 to 11307
// have text but an empty name, while 0 and 11284 have a name but a null message, which the tests
// take to mean the unknown-error text. A code added to the engine's table needs a row here, and
// the totals in the sweep over all codes must move with it.
struct ExpectedCode {
  uint16_t Code;
  const char* Name;     // "" when the code has no name
  const char* Message;  // filled from MarkerContext(); nullptr when the code has no message
};

// The code table, each message filled with the markers of MarkerContext().
// clang-format off
const ExpectedCode kExpectedCodes[] = {
    {0, "VASKOR_NONE", nullptr},
    {8705, "VASKOR_BOF", "Beginning of table '<table>' unexpectedly encountered"},
    {8706, "VASKOR_EOF", "End of table '<table>' unexpectedly encountered"},
    {8708, "VASKOR_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '<table>'"},
    {8709, "VASKOR_NOCURRREC", "No current record in the table '<table>'"},
    {8710, "VASKOR_RECNOTFOUND", "Record not found in the table '<table>'"},
    {8711, "VASKOR_ENDOFBLOB", "End of BLOB field in the table '<table>' reached prematurely"},
    {8961, "VASKOR_HEADERCORRUPT", "Header information corrupt in the table '<table>'"},
    {8962, "VASKOR_FILECORRUPT", "Data record buffers corrupt in the table '<table>'"},
    {8963, "VASKOR_MEMOCORRUPT", "BLOB block buffers corrupt in the table '<table>'"},
    {8965, "VASKOR_INDEXCORRUPT", "Index page buffers corrupt in the table '<table>'"},
    {9217, "VASKOR_READERR", "Error reading from the table or backup file '<table>'"},
    {9218, "VASKOR_WRITEERR", "Error writing to the table or backup file '<table>'"},
    {9477, "VASKOR_RECTOOBIG", "Maximum record size exceeded in the table '<table>'"},
    {9479, "VASKOR_TABLEFULL", "The table '<table>' is full and cannot contain any more data"},
    {9480, "VASKOR_DATABASEFULL", "The database '<database>' is full and cannot contain any more tables"},
    {9482, "VASKOR_INTERNALLIMIT", "Too many filters defined for the table '<table>'"},
    {9487, "VASKOR_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '<table>'"},
    {9492, "VASKOR_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '<table>'"},
    {9494, "VASKOR_OPENBLOBLIMIT", "Too many BLOBs opened in the table '<table>'"},
    {9498, "VASKOR_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '<table>'"},
    {9729, "VASKOR_KEYVIOL", "Duplicate key found in the index '<index>' of the table '<table>'"},
    {9730, "VASKOR_MINVALERR", "The value for the field '<field>' in the table '<table>' is below the minimum allowable value"},
    {9731, "VASKOR_MAXVALERR", "The value for the field '<field>' in the table '<table>' is above the maximum allowable value"},
    {9732, "VASKOR_REQDERR", "A value must be provided for the field '<field>' in the table '<table>'"},
    {9985, "VASKOR_OUTOFRANGE", "Invalid field number or name '<field>' specified for the table '<table>'"},
    {9993, "VASKOR_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '<table>' and cannot be added again"},
    {9998, "VASKOR_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '<table>' specified"},
    {10000, "VASKOR_INVALIDFLDTYPE", "Invalid field definition specified for the field '<field>' in the table '<table>'"},
    {10006, "VASKOR_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '<field>' in the table '<table>'"},
    {10010, "VASKOR_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '<table>'"},
    {10015, "VASKOR_INVALIDPASSWORD", "Password provided for the table '<table>' is invalid"},
    {10022, "VASKOR_INVALIDINDEXNAME", "Invalid secondary index name '<index>' specified for the table '<table>'"},
    {10023, "VASKOR_INVALIDIDXDESC", "Invalid field number '<field>' specified in the index '<index>' for the table '<table>'"},
    {10026, "VASKOR_INVALIDKEY", "Invalid key size specified in the index '<index>' for the table '<table>'"},
    {10027, "VASKOR_INDEXEXISTS", "The secondary index '<index>' already exists for the table '<table>'"},
    {10029, "VASKOR_INVALIDBLOBLEN", "Invalid BLOB length in the table '<table>'"},
    {10030, "VASKOR_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '<table>' specified"},
    {10031, "VASKOR_TABLEOPEN", "The table '<table>' is already in use"},
    {10038, "VASKOR_INVALIDFIELDNAME", "Invalid or duplicate field name '<field>' specified for the table '<table>'"},
    {10050, "VASKOR_NOSUCHFILTER", "Invalid filter handle specified for the table '<table>'"},
    {10051, "VASKOR_INVALIDFILTER", "Filter error for the table '<table>' - <message> at line 101, column 202"},
    {10221, "VASKOR_LOCKREADLOCK", "Cannot read lock the lock file for the database '<database>'"},
    {10222, "VASKOR_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '<database>'"},
    {10223, "VASKOR_LOCKWRITELOCK", "Cannot write lock the lock file for the database '<database>'"},
    {10224, "VASKOR_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '<database>'"},
    {10225, "VASKOR_READLOCK", "Cannot read lock the table '<table>'"},
    {10226, "VASKOR_READUNLOCK", "Cannot read unlock the table '<table>'"},
    {10227, "VASKOR_WRITELOCK", "Cannot write lock the table '<table>'"},
    {10228, "VASKOR_WRITEUNLOCK", "Cannot write unlock the table '<table>'"},
    {10229, "VASKOR_TRANSLOCK", "Transaction cannot lock the database '<database>'"},
    {10230, "VASKOR_TRANSUNLOCK", "Transaction cannot unlock the database '<database>'"},
    {10241, "VASKOR_LOCKED", "Cannot lock the table '<table>'"},
    {10242, "VASKOR_UNLOCKFAILED", "Cannot unlock the table or record in the table '<table>'"},
    {10253, "VASKOR_NEEDEXCLACCESS", "The table '<table>' must be opened exclusively"},
    {10258, "VASKOR_RECLOCKFAILED", "Cannot lock record in the table '<table>'"},
    {10498, "VASKOR_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '<table>', a password is required"},
    {10753, "VASKOR_NOTABLOB", "Invalid BLOB field '<field>' specified for the table '<table>'"},
    {11010, "VASKOR_OSENOENT", "Table or backup file '<table>' does not exist"},
    {11012, "VASKOR_OSEMFILE", "Too many operating system files open while attempting to open the table '<table>'"},
    {11013, "VASKOR_OSEACCES", "Access denied to table or backup file '<table>'"},
    {11014, "VASKOR_OSEBADF", "Invalid operating system file handle for the table '<table>'"},
    {11016, "VASKOR_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "VASKOR_OSENODEV", "Access denied to logical operating system device for the table '<table>'"},
    {11025, "VASKOR_OSENOTSAM", "The table or backup file '<table>' has been moved"},
    {11047, "VASKOR_OSUNKNOWN", "An unknown operating system error 303 occurred with the table or backup file '<table>'"},
    {11276, "VASKOR_REMOTECOMMLOST", "The connection to the database server at '<server>' has been lost"},
    {11277, "VASKOR_REMOTEENCRYPTREQ", "The database server at '<server>' requires an encrypted connection"},
    {11279, "VASKOR_REMOTEUNKNOWN", "An unknown error ('<message>') occurred with the connection to the database server at '<server>', please check the server log"},
    {11280, "VASKOR_REMOTECONNECT", "A connection to the database server at '<server>' cannot be established"},
    {11281, "VASKOR_REMOTENOLOGIN", "A connection to the database server at '<server>' cannot be established, the server is not accepting new logins"},
    {11282, "VASKOR_REMOTEMAXCONNECT", "A connection to the database server at '<server>' cannot be established, the maximum number of server or user connections has been reached"},
    {11283, "VASKOR_REMOTEADDRESSBLOCK", "A connection to the database server at '<server>' cannot be established, the client address is blocked"},
    {11284, "VASKOR_REMOTECALLBACK", nullptr},
    {11285, "VASKOR_REMOTECALLBACKERR", "A server callback error occurred for the database server at '<server>'"},
    {11286, "VASKOR_REMOTEVERSION", "A call to the database server at '<server>' failed, the client engine version does not match the server"},
    {11287, "VASKOR_REMOTEINVLOGIN", "A connection to the database server at '<server>' cannot be established, the login information provided is invalid"},
    {11288, "VASKOR_REMOTENOTAUTH", "The user '<user>' is not authorized to perform this operation with the database '<database>' on the database server at '<server>'"},
    {11289, "VASKOR_REMOTENOTADMIN", "The user '<user>' is not authorized to perform administration functions on the database server at '<server>'"},
    {11290, "VASKOR_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "VASKOR_REMOTENOUSER", "The user '<user>' does not exist on the database server at '<server>'"},
    {11292, "VASKOR_REMOTEDUPUSER", "The user '<user>' already exists on the database server at '<server>'"},
    {11293, "VASKOR_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "VASKOR_REMOTENODB", "The database '<database>' does not exist on the database server at '<server>'"},
    {11295, "VASKOR_REMOTEDUPDB", "The database '<database>' already exists on the database server at '<server>'"},
    {11296, "VASKOR_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "VASKOR_REMOTENODBUSER", "The database user '<user>' does not exist for the database '<database>' on the database server at '<server>'"},
    {11298, "VASKOR_REMOTEDUPDBUSER", "The database user '<user>' already exists for the database '<database>' on the database server at '<server>'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure '<procedure>' does not exist on the database server at '<server>'"},
    {11301, "", "The procedure '<procedure>' already exists on the database server at '<server>'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user '<user>' does not exist for the database '<database>' on the database server at '<server>'"},
    {11304, "", "The procedure user '<user>' already exists for the database '<database>' on the database server at '<server>'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event '<event>' does not exist on the database server at '<server>'"},
    {11307, "", "The event '<event>' already exists on the database server at '<server>'"},
    {11308, "VASKOR_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '<server>'"},
    {11309, "VASKOR_IMPORTERROR", "An error occurred during the import into the table '<table>' - <message>"},
    {11310, "VASKOR_EXPORTERROR", "An error occurred during the export from the table '<table>' - <message>"},
    {11312, "VASKOR_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '<table>' - <message>"},
    {11313, "VASKOR_SAVESTREAMERROR", "An error occurred during the saving of the table '<table>' to a stream - <message>"},
    {11314, "VASKOR_TRIGGERERROR", "An error occurred during a trigger on the table '<table>' - <message>"},
    {11949, "VASKOR_SQLPARSE", "SQL parsing error - <message> at line 101, column 202"},
    {11950, "VASKOR_SQLEXEC", "SQL execution error - <message>"},
    {12035, "VASKOR_OLDVERSION", "The table '<table>' is not the correct version"},
    {12036, "VASKOR_BADSIGNATURE", "The table or backup file '<table>' is not valid"},
    {12292, "VASKOR_SEARCHCOLREQD", "Invalid field '<field>' specified for the index '<index>' in the table '<table>'"},
    {13060, "VASKOR_TABLEEXISTS", "The table '<table>' already exists"},
    {15001, "VASKOR_COMPRESS", "Error compressing data"},
    {15002, "VASKOR_UNCOMPRESS", "Error uncompressing data"},
    {15878, "VASKOR_CANNOTLOADLDDRV", "The locale support for the table '<table>' is not available or installed"},
};
// clang-format on

TErrorContext MarkerContext() {
  // Each text item is its own field name in angle brackets, so a message that picks the wrong item
  // shows it in the comparison. VASKOR_KEYVIOL, for instance, must read '<index>' first and
  // '<table>' second; swapped arguments would still give a plausible sentence with real names. The
  // context's own Code stays unset because the formatter is given the code as a separate argument.
  TErrorContext context;
  context.Server = "<server>";
  context.User = "<user>";
  context.Database = "<database>";
  context.Table = "<table>";
  context.Field = "<field>";
  context.Index = "<index>";
  context.Message = "<message>";
  context.Procedure = "<procedure>";
  context.Event = "<event>";
  // Line and column differ so that a message printing them in the wrong order fails.
  context.Line = 101;
  context.Column = 202;
  // The engine's code and the system's own number are kept apart: the row for 11047 expects
  // "operating system error 303", so a formatter that printed OSError instead of NativeOSError
  // would be caught.
  context.OSError = 11047;
  context.NativeOSError = 303;
  return context;
}

// Raises through the engine and hands back what was thrown.
EVASKOREngineError Raise(TDataEngine& engine, uint16_t code, const TErrorItems& items = {}) {
  // Works on the engine passed in, so the caller can look at that engine's context or message
  // after the throw. An exception of another type is not caught here and ends the test through the
  // framework.
  try {
    engine.RaiseError(code, items);
  } catch (const EVASKOREngineError& error) {
    // Returns a copy, which stays valid after the handler ends and lets a test compare the results
    // of several raises.
    return error;
  }
  // Reached only if RaiseError comes back normally. The failure is recorded without stopping the
  // test, so a value still has to be returned below.
  ADD_FAILURE() << "RaiseError returned";
  return EVASKOREngineError(code, engine);
}

// Walks the copied table and asks the engine for each name and each filled message. One marker
// context serves all rows, since a message takes just the items it has placeholders for.
TEST(ErrorTable, EveryCodeHasTheNameAndMessageOfTheTable) {
  TErrorContext context = MarkerContext();
  for (const ExpectedCode& row : kExpectedCodes) {
    // Adds the code to any failure report; without it a mismatch in the loop would not say which
    // row it came from.
    SCOPED_TRACE(row.Code);
    EXPECT_EQ(ErrorName(row.Code), row.Name);
    // A null message in the row stands for a code without text, where the formatter has to fall
    // back to the common unknown-error text instead of returning an empty string.
    EXPECT_EQ(FormatErrorMessage(row.Code, context),
              row.Message != nullptr ? row.Message : kUnknownErrorMessage);
  }
}

// Complements the row-by-row test by going the other way: it tries every 16-bit value and reports
// those the engine knows but the copy does not. The row-by-row test alone would not notice an
// extra code in the engine.
TEST(ErrorTable, NoCodeOutsideTheTableHasANameOrMessage) {
  std::set<uint16_t> known;
  for (const ExpectedCode& row : kExpectedCodes) known.insert(row.Code);
  TErrorContext context = MarkerContext();
  int names = 0, messages = 0, codes = 0;
  // The counter is wider than the code on purpose. A uint16_t would wrap from 65535 to 0 and the
  // loop would never end, hence also the casts in the body.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    bool named = !ErrorName(static_cast<uint16_t>(code)).empty();
    // Having text is judged by the result differing from the unknown-error text, so 0 and 11284
    // count as named but not as worded.
    bool worded = FormatErrorMessage(static_cast<uint16_t>(code), context) != kUnknownErrorMessage;
    if ((named || worded) && known.count(static_cast<uint16_t>(code)) == 0) ADD_FAILURE() << code;
    // The bools add as 0 or 1. A code with both a name and a message raises all three counters,
    // but counts once in codes.
    names += named;
    messages += worded;
    codes += named || worded;
  }
  // The totals fit together: 112 codes less the 9 nameless ones from 11299 to 11307 give 103
  // names, and 112 less the two without text, 0 and 11284, give 110 messages. They also catch a
  // row dropped from both the engine and the copy, which the comparisons between the two would
  // miss.
  EXPECT_EQ(names, 103);
  EXPECT_EQ(messages, 110);
  EXPECT_EQ(codes, 112);
}

// Puts two kinds of code side by side: 0 and 11284 are in the table without text, 12345 and 65535
// are not in it at all. All four format alike, so the text alone does not tell whether a code is
// known; the name does for the first two.
TEST(ErrorTable, UnknownAndTextlessCodes) {
  TErrorContext context = MarkerContext();
  for (uint16_t code : {0, 11284, 12345, 65535}) {
    // The wording is spelled out here, whereas the table tests compare with kUnknownErrorMessage
    // and would follow a change to that constant unnoticed.
    EXPECT_EQ(FormatErrorMessage(code, context), "An unknown error occurred") << code;
  }
  EXPECT_EQ(ErrorName(0), "VASKOR_NONE");
  EXPECT_EQ(ErrorName(11284), "VASKOR_REMOTECALLBACK");
  // An empty name does not prove a code unknown: 11300 has a message and no name, 12345 has
  // neither.
  EXPECT_EQ(ErrorName(11300), "");
  EXPECT_EQ(ErrorName(12345), "");
  // Called on the class, without an engine object, since looking up a name depends on the code
  // alone.
  EXPECT_EQ(TDataEngine::GetErrorName(VASKOR_KEYVIOL), "VASKOR_KEYVIOL");
}

// Item text comes from table names, expressions and the like and may contain percent signs. It has
// to be inserted as plain characters and not scanned again once it is in the message. If the
// filled text went through a printf-style call, %s and %n would read or write through arguments
// that do not exist, and %% would shrink to a single sign; the expected string keeps both signs.
TEST(ErrorTable, ContextTextIsNeverReadAsAFormat) {
  TErrorContext context;
  context.Table = "%s%u%n%%s";
  context.Index = "%d";
  EXPECT_EQ(FormatErrorMessage(VASKOR_KEYVIOL, context),
            "Duplicate key found in the index '%d' of the table '%s%u%n%%s'");
}

// Line and column are signed in the context but printed as unsigned 32-bit numbers, so -1 comes
// out as 4294967295, which is 2 to the power of 32 minus 1. Ordinary positive values such as
// column 7 look the same either way.
TEST(ErrorTable, NumbersPrintUnsigned) {
  TErrorContext context;
  context.Message = "bad token";
  context.Line = -1;
  context.Column = 7;
  EXPECT_EQ(FormatErrorMessage(VASKOR_SQLPARSE, context),
            "SQL parsing error - bad token at line 4294967295, column 7");
}

// The framework builds a new fixture for each test, so each starts with its own engine and no
// context or pending error is carried over from another test. These raises go to this engine and
// not to the one Engine() returns.
class RaiseErrorTest : public ::testing::Test {
 protected:
  TDataEngine engine_;
};

// The order of the items in the call is not the order in the text: the table is given before the
// index here, yet the message names the index first. Each placeholder must therefore be tied to
// its item and not to a position in the list.
TEST_F(RaiseErrorTest, FillsThePlaceholdersInTheirOrder) {
  EVASKOREngineError error = Raise(engine_, VASKOR_KEYVIOL, {.Table = "Cust", .Index = "ByName"});
  EXPECT_STREQ(error.what(),
               "VASKOR Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'Cust'");
  EXPECT_EQ(error.ErrorCode, 9729);
  EXPECT_EQ(error.ErrorTable, "Cust");
  EXPECT_EQ(error.ErrorIndex, "ByName");

  // The text for this code has no place for a database, but the exception still carries it. Items
  // travel with the error whether or not the message uses them.
  error = Raise(engine_, VASKOR_READERR, {.Database = "Main", .Table = "/data/cust.dat"});
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 9217 Error reading from the table or backup file '/data/cust.dat'");
  EXPECT_EQ(error.ErrorDatabase, "Main");

  // Mixes text and number placeholders in one message and checks that the numbers are also kept as
  // fields, so a caller need not parse them out of the text.
  error = Raise(engine_, VASKOR_INVALIDFILTER,
                {.Table = "Cust", .Message = "Unexpected ')'", .Line = 3, .Column = 14});
  EXPECT_EQ(
      error.Message(),
      "VASKOR Engine Error # 10051 Filter error for the table 'Cust' - Unexpected ')' at line 3, column 14");
  EXPECT_EQ(error.ErrorLine, 3);
  EXPECT_EQ(error.ErrorColumn, 14);
}

// These two codes have no name and are raised by number. A procedure is passed in, yet the text
// speaks of the user, the database and the server; "Nightly" must not appear where 'Sales'
// belongs.
TEST_F(RaiseErrorTest, ProcedureUserMessagesNameTheDatabase) {
  EVASKOREngineError error =
      Raise(engine_, 11303, {.Server = "srv", .User = "ann", .Database = "Sales", .Procedure = "Nightly"});
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 11303 The procedure user 'ann' does not exist for the database 'Sales' on "
            "the database server at 'srv'");
  error =
      Raise(engine_, 11304, {.Server = "srv", .User = "ann", .Database = "Sales", .Procedure = "Nightly"});
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 11304 The procedure user 'ann' already exists for the database 'Sales' on "
            "the database server at 'srv'");
}

// A code outside the table is not rejected or replaced. The number stays in both the prefix and
// ErrorCode, and the items are kept, so the handler can still see what was raised and on which
// table.
TEST_F(RaiseErrorTest, UnknownCodeIsRaisedWithTheUnknownText) {
  EVASKOREngineError error = Raise(engine_, 12345, {.Table = "Cust"});
  EXPECT_EQ(error.Message(), "VASKOR Engine Error # 12345 An unknown error occurred");
  EXPECT_EQ(error.ErrorCode, 12345);
  EXPECT_EQ(error.ErrorTable, "Cust");
}

TEST_F(RaiseErrorTest, LongMessagesAreCutAt254Characters) {
  // The fixed part up to and including the opening quote is 45 characters, so the cut at 254
  // leaves 209 of the 300 letters and drops the closing quote.
  std::string table(300, 't');
  EVASKOREngineError error = Raise(engine_, VASKOR_READERR, {.Table = table});
  // Asks the engine for the text again after the raise. Only the code is passed, so the table name
  // in the result comes from the context which that raise left behind.
  std::string text = engine_.GetErrorMessage(VASKOR_READERR);
  ASSERT_EQ(text.size(), 254u);
  EXPECT_EQ(text, ("Error reading from the table or backup file '" + table).substr(0, 254));
  // The limit covers the message alone. The prefix with the error number is added outside it, so
  // the full exception text is longer than 254 characters.
  EXPECT_EQ(error.Message(), "VASKOR Engine Error # 9217 " + text);
  EXPECT_EQ(error.ErrorTable, table);  // the context item itself is not cut

  // Exactly at the limit nothing is lost.
  std::string prefix = "Error reading from the table or backup file '";
  // One more character is taken off for the closing quote: 254 - 45 - 1 gives 208 letters, and 45
  // + 208 + 1 is exactly 254.
  std::string fits(254 - prefix.size() - 1, 'f');
  // The returned exception is not needed; the call is made for the context it fills, which the
  // next line formats.
  Raise(engine_, VASKOR_READERR, {.Table = fits});
  EXPECT_EQ(engine_.GetErrorMessage(VASKOR_READERR), prefix + fits + "'");
}

// The first raise sets every item and the second just the message, so anything the engine failed
// to clear would show up as a leftover. Without that clearing, an error could name a table from an
// unrelated earlier failure.
TEST_F(RaiseErrorTest, ASecondRaiseKeepsNoneOfTheFirstOnesItems) {
  EVASKOREngineError first = Raise(engine_, VASKOR_INVALIDFILTER,
                                   {.Server = "s",
                                    .User = "u",
                                    .Database = "d",
                                    .Table = "t",
                                    .Field = "f",
                                    .Index = "i",
                                    .Message = "m",
                                    .Procedure = "p",
                                    .Event = "e",
                                    .Line = 1,
                                    .Column = 2});
  // This code's text uses no item but the message, so stale items would not be visible in the
  // wording; the fields have to be checked one by one.
  EVASKOREngineError second = Raise(engine_, VASKOR_SQLEXEC, {.Message = "no such column"});
  EXPECT_EQ(second.Message(), "VASKOR Engine Error # 11950 SQL execution error - no such column");
  EXPECT_EQ(second.ErrorServer, "");
  EXPECT_EQ(second.ErrorTable, "");
  EXPECT_EQ(second.ErrorEvent, "");
  EXPECT_EQ(second.ErrorLine, 0);
  EXPECT_EQ(second.ErrorColumn, 0);
  {
    // The context belongs to the engine and can be rewritten by a raise on another thread, so it
    // is read under its lock. The inner braces limit the lock to these two reads.
    TCriticalGuard guard(engine_.ErrorContextLock());
    EXPECT_EQ(engine_.ErrorContext().Code, VASKOR_SQLEXEC);
    EXPECT_EQ(engine_.ErrorContext().Table, "");
  }
  // The first exception owns its copies.
  EXPECT_EQ(first.ErrorTable, "t");
  // Checked after the second raise on purpose: had the exception referred to the engine's context
  // instead of holding copies, these values would by now be empty.
  EXPECT_EQ(first.ErrorProcedure, "p");
  EXPECT_EQ(first.Message(),
            "VASKOR Engine Error # 10051 Filter error for the table 't' - m at line 1, column 2");
}

TEST_F(RaiseErrorTest, UnmappedOSErrorPrintsTheNativeNumber) {
  // RecordOSError turns the last system error into an engine code and keeps the native number for
  // the next raise. The order matters: set the error, record it, then raise.
  SetLastOSError(1450, 0);  // no errno behind it: the Windows number stands
  EXPECT_EQ(engine_.RecordOSError(), VASKOR_OSUNKNOWN);
  EVASKOREngineError error = Raise(engine_, VASKOR_OSUNKNOWN, {.Table = "cust.dat"});
  EXPECT_EQ(error.Message(),
            "VASKOR Engine Error # 11047 An unknown operating system error 1450 occurred with the table or "
            "backup file 'cust.dat'");
  // The two fields hold different numbers, the engine's own code for the failure and the one the
  // system gave. When no specific code fits, the native number is the only clue to the cause,
  // which is why the message prints it.
  EXPECT_EQ(error.OSErrorCode, 11047);
  EXPECT_EQ(error.NativeOSError, 1450);

  // Now an errno is given as well, and it takes precedence: the message and NativeOSError must
  // show EIO and not ERROR_IO_DEVICE. The expected text is built from the constant so that it does
  // not depend on the platform's value.
  SetLastOSError(ERROR_IO_DEVICE, EIO);
  EXPECT_EQ(engine_.RecordOSError(), VASKOR_OSUNKNOWN);
  error = Raise(engine_, VASKOR_OSUNKNOWN, {.Table = "cust.dat"});
  EXPECT_EQ(error.Message(), "VASKOR Engine Error # 11047 An unknown operating system error " +
                                 std::to_string(EIO) + " occurred with the table or backup file 'cust.dat'");
  EXPECT_EQ(error.OSErrorCode, 11047);
  EXPECT_EQ(error.NativeOSError, EIO);
}

// A recorded error is handed to the next raise and then forgotten. If it stayed, later errors with
// no system failure behind them would report this one as their cause.
TEST_F(RaiseErrorTest, PendingErrorsGoIntoOneRaiseOnly) {
  SetLastOSError(ERROR_FILE_NOT_FOUND, ENOENT);
  EXPECT_EQ(engine_.RecordOSError(), VASKOR_OSENOENT);
  // The message for a missing file has no place for a socket error, but the exception carries it
  // all the same, next to the operating system error recorded before.
  engine_.SetPendingSocketError(10054);
  EVASKOREngineError error = Raise(engine_, VASKOR_OSENOENT, {.Table = "gone.dat"});
  EXPECT_EQ(error.Message(), "VASKOR Engine Error # 11010 Table or backup file 'gone.dat' does not exist");
  EXPECT_EQ(error.OSErrorCode, VASKOR_OSENOENT);
  EXPECT_EQ(error.NativeOSError, ENOENT);
  EXPECT_EQ(error.SocketErrorCode, 10054);

  // Nothing was recorded since the last raise, so all three numbers must be zero, even for a lost
  // connection, where a leftover socket error would look believable.
  error = Raise(engine_, VASKOR_REMOTECOMMLOST, {.Server = "10.0.0.1"});
  EXPECT_EQ(error.OSErrorCode, 0);
  EXPECT_EQ(error.NativeOSError, 0);
  EXPECT_EQ(error.SocketErrorCode, 0);
}

// The lookup takes any exception, so a general handler can ask for a code without first testing
// the type. What is not an engine error is reported as 11047, the value of VASKOR_OSUNKNOWN, and
// not as 0, which would read as no error.
TEST_F(RaiseErrorTest, GetErrorCodeOfAnyException) {
  EVASKOREngineError error = Raise(engine_, VASKOR_RECLOCKFAILED, {.Table = "Cust"});
  EXPECT_EQ(TDataEngine::GetErrorCode(error), VASKOR_RECLOCKFAILED);
  // Through this reference the static type is just std::exception, which has no code, so the
  // answer has to come from the object's real type. This is the usual situation in a handler that
  // catches by base class.
  const std::exception& base = error;
  EXPECT_EQ(TDataEngine::GetErrorCode(base), VASKOR_RECLOCKFAILED);
  EXPECT_EQ(TDataEngine::GetErrorCode(std::runtime_error("disk on fire")), 11047);
  EXPECT_EQ(TDataEngine::GetErrorCode(EDatabaseError("Invalid field size")), 11047);
}

// All threads raise on the one engine of the fixture, 8 times 300 raises in total. Filling the
// context, formatting the text and copying the items into the exception must act as one step;
// otherwise an exception could carry another thread's table or a message mixed from two raises.
TEST_F(RaiseErrorTest, ConcurrentRaisesEachSeeTheirOwnContext) {
  constexpr int kThreads = 8;
  constexpr int kRaises = 300;
  const uint16_t codes[] = {VASKOR_KEYVIOL, VASKOR_READERR, VASKOR_INVALIDFILTER, VASKOR_REMOTENOTAUTH};
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock. That holds for int; a
  // vector of bool packs its elements together and would not allow it.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run. The other locals are taken by reference, which is sound because the threads are joined
    // before those go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRaises; ++i) {
        // The thread number shifts the starting code, so at the same step neighbouring threads
        // raise different errors: at step 0, thread 0 raises VASKOR_KEYVIOL and thread 1 raises
        // VASKOR_READERR. The four messages between them use different sets of items.
        uint16_t code = codes[(t + i) % 4];
        // Unique to one raise, for example T3_17 for thread 3 at step 17, so a value from any
        // other raise, even an earlier one on the same thread, is recognised.
        std::string mine = "T" + std::to_string(t) + "_" + std::to_string(i);
        TErrorItems items{.Server = mine,
                          .User = mine,
                          .Database = mine,
                          .Table = mine,
                          .Index = mine,
                          .Message = mine,
                          .Line = t,
                          .Column = i};
        // A private context built from the same values gives the expected text without touching
        // the engine. Field, procedure and event are left out because none of the four messages
        // uses them.
        TErrorContext expected;
        expected.Server = expected.User = expected.Database = expected.Table = expected.Index =
            expected.Message = mine;
        expected.Line = t;
        expected.Column = i;
        try {
          engine_.RaiseError(code, items);
        } catch (const EVASKOREngineError& error) {
          // Both the copied items and the whole text are compared, since either could be wrong
          // alone. The texts stay far below 254 characters, so the cut plays no part here.
          bool same = error.ErrorCode == code && error.ErrorTable == mine && error.ErrorServer == mine &&
                      error.ErrorLine == t && error.ErrorColumn == i &&
                      error.Message() == "VASKOR Engine Error # " + std::to_string(code) + " " +
                                             FormatErrorMessage(code, expected);
          failures[t] += !same;
        }
      }
    });
  }
  // The joins must come before the counters are read: they make the threads' writes visible here
  // and end every use of the captured locals.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vaskor
