// The table of engine error codes: name, message text and the context items that fill it.
// Invariant: rows are sorted by code and each message has exactly as many placeholders as fills
// (both checked at compile time), so filling never reads past the items.
#include "engine/runtime/errors.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace vaskor {
namespace {

// The context item that replaces one placeholder; eiNone ends a fill list.
enum TErrorItem : uint8_t {
  // Must stay the first enumerator with value 0: a row's Fills array is zero-filled past the
  // listed items, so {eiTable} becomes eiTable followed by three eiNone, and that zero is what
  // ends the list.
  eiNone,
  // Each item from here on names a member of TErrorContext and needs its own case in AppendItem,
  // otherwise its placeholder would vanish from the message without a trace.
  eiServer,
  eiUser,
  eiDatabase,
  eiTable,
  eiField,
  eiIndex,
  eiMessage,
  eiProcedure,
  eiEvent,
  // Line, column and the native error number are the numeric items and stand at "%u" placeholders
  // in the table. The letter is for the reader only, since AppendItem picks the conversion by
  // item, not by letter.
  eiLine,
  eiColumn,
  eiNativeOSError,
};

// One row of the table. It holds only literals and a fixed-size array, so the whole table is a
// compile-time constant: nothing is allocated or initialized at run time, and it can be read from
// several threads without a lock.
struct TErrorCodeEntry {
  // The search key of FindEntry. Rows must be strictly ascending by it, so a new code goes into
  // its sorted place rather than at the end.
  uint16_t Code;
  // ErrorName turns a null here into empty text. The procedure and event codes 11299 to 11307 are
  // such rows: they have a message but no name.
  const char* Name;     // nullptr: no name
  // Codes 0 and 11284 have a name but no message, so FormatErrorMessage answers them with
  // kUnknownErrorMessage, exactly as it does a code that is not in the table.
  const char* Message;  // nullptr: no message; "%s" takes a text, "%u" an unsigned number
  // Listed in the order the placeholders appear in Message, from left to right. For 9729 the index
  // comes first and the table second. The compile-time check compares only the counts, so two
  // swapped items would still compile and print the names in each other's place. Four is the most
  // a message can take; 10051 uses all four and therefore has no closing eiNone.
  std::array<TErrorItem, 4> Fills;
};

// clang-format off
constexpr TErrorCodeEntry kErrorCodes[] = {
    {0, "VASKOR_NONE", nullptr, {}},
    {8705, "VASKOR_BOF", "Beginning of table '%s' unexpectedly encountered", {eiTable}},
    {8706, "VASKOR_EOF", "End of table '%s' unexpectedly encountered", {eiTable}},
    {8708, "VASKOR_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {eiTable}},
    {8709, "VASKOR_NOCURRREC", "No current record in the table '%s'", {eiTable}},
    {8710, "VASKOR_RECNOTFOUND", "Record not found in the table '%s'", {eiTable}},
    {8711, "VASKOR_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", {eiTable}},
    {8961, "VASKOR_HEADERCORRUPT", "Header information corrupt in the table '%s'", {eiTable}},
    {8962, "VASKOR_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {eiTable}},
    {8963, "VASKOR_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {eiTable}},
    {8965, "VASKOR_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {eiTable}},
    {9217, "VASKOR_READERR", "Error reading from the table or backup file '%s'", {eiTable}},
    {9218, "VASKOR_WRITEERR", "Error writing to the table or backup file '%s'", {eiTable}},
    {9477, "VASKOR_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {eiTable}},
    {9479, "VASKOR_TABLEFULL", "The table '%s' is full and cannot contain any more data", {eiTable}},
    {9480, "VASKOR_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", {eiDatabase}},
    {9482, "VASKOR_INTERNALLIMIT", "Too many filters defined for the table '%s'", {eiTable}},
    {9487, "VASKOR_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", {eiTable}},
    {9492, "VASKOR_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", {eiTable}},
    {9494, "VASKOR_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", {eiTable}},
    {9498, "VASKOR_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", {eiTable}},
    {9729, "VASKOR_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", {eiIndex, eiTable}},
    {9730, "VASKOR_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", {eiField, eiTable}},
    {9731, "VASKOR_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", {eiField, eiTable}},
    {9732, "VASKOR_REQDERR", "A value must be provided for the field '%s' in the table '%s'", {eiField, eiTable}},
    {9985, "VASKOR_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", {eiField, eiTable}},
    {9993, "VASKOR_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", {eiTable}},
    {9998, "VASKOR_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", {eiTable}},
    {10000, "VASKOR_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", {eiField, eiTable}},
    {10006, "VASKOR_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", {eiField, eiTable}},
    {10010, "VASKOR_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", {eiTable}},
    {10015, "VASKOR_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", {eiTable}},
    {10022, "VASKOR_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", {eiIndex, eiTable}},
    {10023, "VASKOR_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", {eiField, eiIndex, eiTable}},
    {10026, "VASKOR_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", {eiIndex, eiTable}},
    {10027, "VASKOR_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", {eiIndex, eiTable}},
    {10029, "VASKOR_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", {eiTable}},
    {10030, "VASKOR_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", {eiTable}},
    {10031, "VASKOR_TABLEOPEN", "The table '%s' is already in use", {eiTable}},
    {10038, "VASKOR_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", {eiField, eiTable}},
    {10050, "VASKOR_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", {eiTable}},
    {10051, "VASKOR_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u", {eiTable, eiMessage, eiLine, eiColumn}},
    {10221, "VASKOR_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", {eiDatabase}},
    {10222, "VASKOR_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", {eiDatabase}},
    {10223, "VASKOR_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", {eiDatabase}},
    {10224, "VASKOR_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", {eiDatabase}},
    {10225, "VASKOR_READLOCK", "Cannot read lock the table '%s'", {eiTable}},
    {10226, "VASKOR_READUNLOCK", "Cannot read unlock the table '%s'", {eiTable}},
    {10227, "VASKOR_WRITELOCK", "Cannot write lock the table '%s'", {eiTable}},
    {10228, "VASKOR_WRITEUNLOCK", "Cannot write unlock the table '%s'", {eiTable}},
    {10229, "VASKOR_TRANSLOCK", "Transaction cannot lock the database '%s'", {eiDatabase}},
    {10230, "VASKOR_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", {eiDatabase}},
    {10241, "VASKOR_LOCKED", "Cannot lock the table '%s'", {eiTable}},
    {10242, "VASKOR_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", {eiTable}},
    {10253, "VASKOR_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {eiTable}},
    {10258, "VASKOR_RECLOCKFAILED", "Cannot lock record in the table '%s'", {eiTable}},
    {10498, "VASKOR_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", {eiTable}},
    {10753, "VASKOR_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", {eiField, eiTable}},
    {11010, "VASKOR_OSENOENT", "Table or backup file '%s' does not exist", {eiTable}},
    {11012, "VASKOR_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", {eiTable}},
    {11013, "VASKOR_OSEACCES", "Access denied to table or backup file '%s'", {eiTable}},
    {11014, "VASKOR_OSEBADF", "Invalid operating system file handle for the table '%s'", {eiTable}},
    {11016, "VASKOR_OSENOMEM", "There is insufficient operating system memory available for the current operation", {}},
    {11023, "VASKOR_OSENODEV", "Access denied to logical operating system device for the table '%s'", {eiTable}},
    {11025, "VASKOR_OSENOTSAM", "The table or backup file '%s' has been moved", {eiTable}},
    {11047, "VASKOR_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'", {eiNativeOSError, eiTable}},
    {11276, "VASKOR_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", {eiServer}},
    {11277, "VASKOR_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection", {eiServer}},
    {11279, "VASKOR_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", {eiMessage, eiServer}},
    {11280, "VASKOR_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", {eiServer}},
    {11281, "VASKOR_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", {eiServer}},
    {11282, "VASKOR_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached", {eiServer}},
    {11283, "VASKOR_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", {eiServer}},
    {11284, "VASKOR_REMOTECALLBACK", nullptr, {}},
    {11285, "VASKOR_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", {eiServer}},
    {11286, "VASKOR_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", {eiServer}},
    {11287, "VASKOR_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", {eiServer}},
    {11288, "VASKOR_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", {eiUser, eiDatabase, eiServer}},
    {11289, "VASKOR_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", {eiUser, eiServer}},
    {11290, "VASKOR_REMOTEINVUSER", "The user name is either invalid or blank", {}},
    {11291, "VASKOR_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", {eiUser, eiServer}},
    {11292, "VASKOR_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", {eiUser, eiServer}},
    {11293, "VASKOR_REMOTEINVDB", "The database name or directory is either invalid or blank", {}},
    {11294, "VASKOR_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", {eiDatabase, eiServer}},
    {11295, "VASKOR_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", {eiDatabase, eiServer}},
    {11296, "VASKOR_REMOTEINVDBUSER", "The database user name is either invalid or blank", {}},
    {11297, "VASKOR_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", {eiUser, eiDatabase, eiServer}},
    {11298, "VASKOR_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", {eiUser, eiDatabase, eiServer}},
    {11299, nullptr, "The procedure name is either invalid or blank", {}},
    {11300, nullptr, "The procedure '%s' does not exist on the database server at '%s'", {eiProcedure, eiServer}},
    {11301, nullptr, "The procedure '%s' already exists on the database server at '%s'", {eiProcedure, eiServer}},
    {11302, nullptr, "The procedure user name is either invalid or blank", {}},
    {11303, nullptr, "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", {eiUser, eiDatabase, eiServer}},
    {11304, nullptr, "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", {eiUser, eiDatabase, eiServer}},
    {11305, nullptr, "The event name is either invalid or blank", {}},
    {11306, nullptr, "The event '%s' does not exist on the database server at '%s'", {eiEvent, eiServer}},
    {11307, nullptr, "The event '%s' already exists on the database server at '%s'", {eiEvent, eiServer}},
    {11308, "VASKOR_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", {eiServer}},
    {11309, "VASKOR_IMPORTERROR", "An error occurred during the import into the table '%s' - %s", {eiTable, eiMessage}},
    {11310, "VASKOR_EXPORTERROR", "An error occurred during the export from the table '%s' - %s", {eiTable, eiMessage}},
    {11312, "VASKOR_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s", {eiTable, eiMessage}},
    {11313, "VASKOR_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s", {eiTable, eiMessage}},
    {11314, "VASKOR_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s", {eiTable, eiMessage}},
    {11949, "VASKOR_SQLPARSE", "SQL parsing error - %s at line %u, column %u", {eiMessage, eiLine, eiColumn}},
    {11950, "VASKOR_SQLEXEC", "SQL execution error - %s", {eiMessage}},
    {12035, "VASKOR_OLDVERSION", "The table '%s' is not the correct version", {eiTable}},
    {12036, "VASKOR_BADSIGNATURE", "The table or backup file '%s' is not valid", {eiTable}},
    {12292, "VASKOR_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", {eiField, eiIndex, eiTable}},
    {13060, "VASKOR_TABLEEXISTS", "The table '%s' already exists", {eiTable}},
    {15001, "VASKOR_COMPRESS", "Error compressing data", {}},
    {15002, "VASKOR_UNCOMPRESS", "Error uncompressing data", {}},
    {15878, "VASKOR_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", {eiTable}},
};
// clang-format on

constexpr int PlaceholderCount(const char* text) {
  // A null text counts as 0, which matches the empty fill list of a row without a message. For
  // 10023 the count is 3: field, index and table.
  int count = 0;
  for (; text != nullptr && *text != '\0'; ++text) {
    // Looking one character ahead stays inside the string, because text[1] is at worst the
    // terminator when text[0] is '%'. This test must stay the same as the one in
    // FormatErrorMessage; if the two disagreed, the check would pass rows that fill wrongly. The
    // loop need not skip the letter as the formatter does, since 's' or 'u' cannot start another
    // placeholder.
    if (text[0] == '%' && (text[1] == 's' || text[1] == 'u')) ++count;
  }
  return count;
}

// Runs only in the static_assert below, so a badly placed or badly filled row stops the build
// instead of giving a wrong message at run time.
constexpr bool TableIsWellFormed() {
  for (size_t i = 0; i < std::size(kErrorCodes); ++i) {
    // Equal codes fail as well as descending ones. The binary search in FindEntry relies on the
    // order, and with a duplicate it would only ever reach the first of the two rows.
    if (i > 0 && kErrorCodes[i - 1].Code >= kErrorCodes[i].Code) return false;
    // Counts the items before the first eiNone. The limit of 4 is tested before the element is
    // read, which matters for a full row such as 10051, where no eiNone stops the loop.
    int fills = 0;
    while (fills < 4 && kErrorCodes[i].Fills[fills] != eiNone) ++fills;
    // The counts must be equal, not merely sufficient. With too few items a placeholder would
    // print as nothing, and with too many the last items would never show. As fills is at most 4,
    // this also rejects a message with five placeholders, which would make FormatErrorMessage read
    // past the array.
    if (fills != PlaceholderCount(kErrorCodes[i].Message)) return false;
  }
  return true;
}
static_assert(TableIsWellFormed(), "error codes must be sorted and fills must match placeholders");

// Returns a pointer into the constant table, valid for the life of the program, or nullptr for a
// code without a row. Both public functions go through it, so they agree on which codes are known.
const TErrorCodeEntry* FindEntry(uint16_t code) {
  // Binary search for the first row whose code is not below the wanted one. That row need not
  // match: 8707 has no row and lands on 8708.
  auto row = std::lower_bound(std::begin(kErrorCodes), std::end(kErrorCodes), code,
                              [](const TErrorCodeEntry& entry, uint16_t key) { return entry.Code < key; });
  // The end test must come first, because a code above the last row, 15878, yields the end
  // position, which may not be dereferenced. The comparison then turns away near hits such as 8708
  // for 8707.
  if (row == std::end(kErrorCodes) || row->Code != code) return nullptr;
  return row;
}

// Adds one context value to the end of the text, with no quotes, escaping or length limit; the
// quotes around names belong to the message texts. An empty item adds nothing, so a raise without
// a table name reads "the table ''".
void AppendItem(std::string& text, TErrorItem item, const TErrorContext& context) {
  // clang-format off
  switch (item) {
    case eiServer: text += context.Server; break;
    case eiUser: text += context.User; break;
    case eiDatabase: text += context.Database; break;
    // For messages that speak of a "table or backup file", such as 9217, this member holds
    // whichever name the raising site passed.
    case eiTable: text += context.Table; break;
    case eiField: text += context.Field; break;
    case eiIndex: text += context.Index; break;
    case eiMessage: text += context.Message; break;
    case eiProcedure: text += context.Procedure; break;
    case eiEvent: text += context.Event; break;
    // Numbers print unsigned, as the placeholders say.
    case eiLine: text += std::to_string(static_cast<uint32_t>(context.Line)); break;
    case eiColumn: text += std::to_string(static_cast<uint32_t>(context.Column)); break;
    // The context keeps this number signed, so a negative one wraps around: -1 prints as
    // 4294967295.
    case eiNativeOSError: text += std::to_string(static_cast<uint32_t>(context.NativeOSError)); break;
    // FormatErrorMessage does not get here, since the compile-time check gives every placeholder a
    // real item. The case is listed, and there is no default, so that a compiler which checks enum
    // switches can report an item added without a case.
    case eiNone: break;
  }
  // clang-format on
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program and callers
// need not copy it.
std::string_view ErrorName(uint16_t code) {
  const TErrorCodeEntry* entry = FindEntry(code);
  // Both null tests are needed: the row may be absent, and a present row may have no name, from
  // which a string_view must not be built. Empty text therefore does not tell an unknown code from
  // an unnamed one: 11300 and 8707 both give it.
  return entry != nullptr && entry->Name != nullptr ? entry->Name : "";
}

// Takes no lock of its own. A caller that passes a context shared between threads has to hold the
// context lock for the whole call, as TStandaloneServices::GetErrorMessage does.
std::string FormatErrorMessage(uint16_t code, const TErrorContext& context) {
  const TErrorCodeEntry* entry = FindEntry(code);
  // Catches unknown codes and rows without a message before the loop below dereferences the text.
  if (entry == nullptr || entry->Message == nullptr) return kUnknownErrorMessage;
  std::string text;
  // Index of the next item to use. It moves only when a placeholder is met, so it ends equal to
  // the row's number of placeholders and never passes 4.
  size_t fill = 0;
  // Only the table's own text is scanned for placeholders. Values go straight into the result and
  // are not scanned again, so a table named "50%s" appears as it is and uses up no item.
  for (const char* p = entry->Message; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'u')) {
      AppendItem(text, entry->Fills[fill++], context);
      // Steps onto the placeholder's letter, and the loop's own increment then steps past it.
      // Without this the letter would be copied too, and 'Cust' would come out as 'Custs'.
      ++p;
    } else {
      // Everything else is copied unchanged, including a '%' not followed by 's' or 'u'. There is
      // no escape for a percent sign: "%%" would print both characters.
      text += *p;
    }
  }
  return text;
}

}  // namespace vaskor
