// Tests of the cursor's life: registration with its database, the table name, opening and closing with
// the open modes, failures that leave the cursor closed, the field definition copies, the header values
// of a closed table, the text-index parameters in their pages and change detection.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/tables/indexfile.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/tables/password.h"
#include "platform/net/socket.h"
#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {
namespace {

// Overwrites bytes of a file in place.
void Patch(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening for both input and output keeps the existing content and fails when the file is
  // missing. Output alone would truncate the file, and the damage would no longer be limited to
  // the given bytes.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // A failed assertion returns from this helper only; the calling test goes on and is marked as
  // failed.
  ASSERT_TRUE(file.is_open()) << path;
  file.seekp(offset);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes are in the file's little-endian order: 5000 is 0x1388 and becomes 88 13 00 00.
std::vector<uint8_t> Int32Bytes(int32_t value) {
  std::vector<uint8_t> bytes(4);
  PutInt32LE(bytes.data(), value);
  return bytes;
}

using CursorLifeTest = CursorTest;

// ---- Registration and the table name

TEST_F(CursorLifeTest, RegistersWithItsDatabaseUntilDestroyed) {
  CreateTable();
  TDataCursor* first = OpenCursor();
  // The second cursor is registered on creation but not opened, hence two cursors and one table.
  TDataCursor* second = NewCursor();
  EXPECT_EQ(database_->CursorCount(), 2u);
  EXPECT_EQ(database_->TableCount(), 1u);
  first->Destroy();
  EXPECT_EQ(database_->CursorCount(), 1u);
  EXPECT_EQ(database_->TableCount(), 0u) << "destroying an open cursor closes it and hands the table back";
  second->OpenCursor();
  // The database frees the cursors it still owns, closing their tables.
  database_.reset();
}

TEST_F(CursorLifeTest, FreeCursorClosesAndMayRunTwice) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  // FreeCursor closes the cursor but leaves the object alive and registered, so the calls after it
  // are still valid. Destroy is what removes it from the database.
  cursor->FreeCursor();
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(database_->TableCount(), 0u);
  cursor->FreeCursor();
  cursor->Destroy();
  EXPECT_EQ(database_->CursorCount(), 0u);
}

TEST_F(CursorLifeTest, TableNameDropsTheDataExtensionAndIsCutTo60) {
  TDataCursor* cursor = NewCursor();
  struct Case {
    std::string given;
    std::string stored;
  };
  const std::string long70(70, 'x');
  // Only the data extension is dropped, in either letter case; "orders.v2" keeps its suffix. A
  // leading folder is dropped too, and 70 characters are cut to 60.
  for (const Case& c :
       {Case{"orders.dat", "orders"}, Case{"Orders.DAT", "Orders"}, Case{"orders.v2", "orders.v2"},
        Case{"sub/items.dat", "items"}, Case{long70, std::string(60, 'x')}}) {
    cursor->SetTableName(c.given);
    EXPECT_EQ(cursor->TableName(), c.stored) << c.given;
  }
  // This relies on the long name being the last case of the loop, since its 60 characters are
  // still the cursor's table name.
  EXPECT_EQ(cursor->GetDisplayTableName(), std::string(60, 'x'))
      << "without a display name the table name shows";
  cursor->SetDisplayTableName("Shown.dat");
  EXPECT_EQ(cursor->GetDisplayTableName(), "Shown");
}

TEST_F(CursorLifeTest, TableNameCannotChangeWhileOpen) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  const TRaisedError raised = RaisedError([&] { cursor->SetTableName("other"); });
  EXPECT_EQ(raised.Code, VASKOR_TABLEOPEN);
  EXPECT_EQ(raised.Table, "orders");
  // The refused call must leave the old name in place, not just raise.
  EXPECT_EQ(cursor->TableName(), "orders");
  cursor->SetDisplayTableName("Work");
  EXPECT_EQ(cursor->GetDisplayTableName(), "Work") << "the display name may change while open";
}

// ---- Opening and closing

TEST_F(CursorLifeTest, OpensOnThePrimaryIndexWithTheTableAsItSeesIt) {
  CreateTable("orders", 3);
  TDataCursor* cursor = OpenCursor();
  ASSERT_TRUE(cursor->Active());
  TDataTable* table = cursor->Table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Uses(), 1);
  EXPECT_EQ(cursor->FieldCount(), 2);
  EXPECT_EQ(cursor->RecordSize(), table->GetRecordSize());
  EXPECT_EQ(cursor->GetLocaleID(), 0u);
  EXPECT_NE(cursor->CollationOrder(), nullptr);
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
  // The range counts positions in the active order from 1, so three records give 1 to 3. An empty
  // range or one counted from 0 would show here.
  EXPECT_EQ(cursor->Range().Start, 1);
  EXPECT_EQ(cursor->Range().End, 3);
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(cursor->Navigation().RecordNumber, 1);
  // All four record buffers are allocated on opening and sized to this table's record, so none may
  // be carried over to a table with a different record size.
  for (TRecord* record :
       {cursor->CurrentRecord(), cursor->EditOriginal(), cursor->WorkRecord(), cursor->ScratchRecord()}) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->PayloadSize(), table->GetRecordSize());
  }
  ASSERT_NE(cursor->Navigation().LeafPage, nullptr);
  // Before the first record: on it, with BOF.
  EXPECT_TRUE(cursor->Bof());
  EXPECT_FALSE(cursor->Eof());
  EXPECT_FALSE(cursor->ReadOnly());
  EXPECT_FALSE(cursor->LockFree());

  // A second open must not attach the table again: the use count would rise to 2 while a single
  // close gives back only one use.
  cursor->OpenCursor();
  EXPECT_EQ(cursor->Table(), table);
  EXPECT_EQ(table->Uses(), 1) << "opening an open cursor does nothing";

  cursor->CloseCursor();
  // Closing has to reset everything derived from the table. The index description points at field
  // definitions that end with the open table, so a pointer left there would dangle.
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(cursor->Table(), nullptr);
  EXPECT_EQ(cursor->FieldCount(), 0);
  EXPECT_EQ(cursor->RecordSize(), 0);
  EXPECT_EQ(cursor->CurrentRecord(), nullptr);
  EXPECT_EQ(cursor->Navigation().LeafPage, nullptr);
  EXPECT_EQ(cursor->ActiveIndexDesc().Fields[0], nullptr) << "no definition of the closed table is kept";
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  EXPECT_EQ(database_->TableCount(), 0u);
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->Active()) << "closing a closed cursor does nothing";
}

TEST_F(CursorLifeTest, OpenModesChooseTheOrderAndTheUses) {
  CreateTable("orders", 2);
  struct Case {
    const char* name;
    bool source;
    bool withoutIndexes;
    bool uncounted;
    uint8_t index;
    int16_t uses;
  };
  // Each case sets at most one flag, so a difference from the plain case is due to that flag
  // alone. An uncounted cursor has its table attached although the use count stays 0.
  for (const Case& c : {Case{"plain", false, false, false, kPrimaryIndexNumber, 1},
                        Case{"source cursor", true, false, false, kPhysicalOrder, 1},
                        Case{"without indexes", false, true, false, kNoActiveIndex, 1},
                        Case{"uncounted", false, false, true, kPrimaryIndexNumber, 0}}) {
    SCOPED_TRACE(c.name);
    TDataCursor* cursor = NewCursor();
    cursor->SetSourceCursor(c.source);
    cursor->SetOpenWithoutIndexes(c.withoutIndexes);
    cursor->SetUncounted(c.uncounted);
    cursor->OpenCursor();
    EXPECT_EQ(cursor->ActiveIndex(), c.index);
    EXPECT_EQ(cursor->Table()->Uses(), c.uses);
    EXPECT_EQ(cursor->IsPhysicalOrder(), c.source);
    EXPECT_EQ(cursor->Filters().Filtering, c.source) << "physical order counts through the filter state";
    cursor->Destroy();
    // A table that a source cursor read waits parked for the next statement.
    ASSERT_EQ(database_->TableCount(), c.source ? 1u : 0u);
    if (c.source) {
      EXPECT_TRUE(database_->TableAt(0)->Parked());
      // The parked table has to go before the next case, which expects to find no table of an
      // earlier pass in the database.
      database_->CloseUnusedTables();
      EXPECT_EQ(database_->TableCount(), 0u);
    }
  }
}

TEST_F(CursorLifeTest, ExclusiveUseElsewhereLeavesTheCursorClosed) {
  CreateTable();
  TDataCursor* holder = OpenCursor("orders", true);
  TDataCursor* cursor = NewCursor();
  EXPECT_EQ(RaisedError([&] { cursor->OpenCursor(); }).Code, VASKOR_OSEACCES);
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(cursor->Table(), nullptr);
  // The refused open must not touch the holder: its table still counts one use, neither raised nor
  // given back by the failed attempt.
  EXPECT_EQ(holder->Table()->Uses(), 1);

  TDataCursor* missing = NewCursor("nothere");
  EXPECT_EQ(RaisedError([&] { missing->OpenCursor(); }).Code, VASKOR_OSENOENT);
  EXPECT_FALSE(missing->Active());
  // The one table left is the holder's; neither failed open left a table behind in the database.
  EXPECT_EQ(database_->TableCount(), 1u);
}

TEST_F(CursorLifeTest, AFailureAfterTheTableIsAttachedClosesTheCursorAgain) {
  CreateTable("orders", 1);
  {
    // The primary index claims a second key field it does not list. The index file opens it (its key
    // size is right) and opening by field number does not check the headers further, so the failure
    // comes when the cursor describes the index, after the table was attached.
    TTableHome home{.Path = dir_.Path(), .DatabaseName = "Shop"};
    TDataTable table(*session_, home, "orders", "", {.Exclusive = true});
    table.Open(false, true);
    TIndexDescriptor broken = DefaultPrimaryIndex();
    broken.FieldCount = 2;
    table.SetIndexDef(0, broken);
    // The damaged definition is stored and the exclusive hold given up here, before the cursor
    // asks for the same files.
    table.Close(false, false);
  }
  TDataCursor* cursor = NewCursor("orders", true);
  cursor->SetByFieldNumber(true);
  EXPECT_EQ(RaisedError([&] { cursor->OpenCursor(); }).Code, VASKOR_HEADERCORRUPT);
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(cursor->Table(), nullptr);
  EXPECT_EQ(cursor->FieldCount(), 0);
  EXPECT_EQ(database_->TableCount(), 0u) << "the table went back to the database";

  // With no index chosen the cursor never describes the damaged one. That this open succeeds also
  // shows that the failed attempt released its exclusive hold.
  cursor->SetOpenWithoutIndexes(true);
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->Active()) << "the same table opens when no index is chosen";
}

TEST_F(CursorLifeTest, ReadOnlyFilesOpenReadOnlyAndLockFree) {
  CreateTable();
  for (const char* file : {"orders.dat", "orders.idx"}) ASSERT_EQ(chmod(Path(file).c_str(), 0444), 0);
  TDataCursor* cursor = NewCursor();
  // Write access is asked for explicitly, so the read-only state seen after opening can only come
  // from the files' permissions.
  cursor->SetReadOnly(false);
  cursor->OpenCursor();
  EXPECT_TRUE(cursor->ReadOnly());
  EXPECT_TRUE(cursor->LockFree());
  EXPECT_FALSE(cursor->TableChanged()) << "a lock-free cursor detects no change";
  cursor->CloseCursor();
  for (const char* file : {"orders.dat", "orders.idx"}) chmod(Path(file).c_str(), 0644);
}

TEST_F(CursorLifeTest, AMissingIndexFileIsMadeAnew) {
  CreateTable("orders", 2);
  // The removal returns false when there was nothing to delete, so a wrong path stops the test
  // here and cannot pass for a rebuilt index.
  ASSERT_TRUE(std::filesystem::remove(Path("orders.idx")));
  TDataCursor* cursor = OpenCursor("orders", true);
  ASSERT_TRUE(cursor->Active());
  EXPECT_TRUE(cursor->Table()->IndexRecreated());
  EXPECT_TRUE(std::filesystem::exists(Path("orders.idx")));
  // Two positions in the primary order show that the new index file was filled from the stored
  // records and not merely created empty.
  EXPECT_EQ(cursor->Range().End, 2);
}

// ---- Field definitions

TEST_F(CursorLifeTest, FieldDefinitionsAreCopiesWithTheirOrigin) {
  std::vector<TFieldDescriptor> fields = OrderFields();
  // These two fields bring the auto-increment and the default. The constraints come from
  // OrderFields, whose Name is required and whose Amount has a minimum.
  fields.push_back(Field(3, "Counter", fdInteger, 0, fsAutoInc));
  fields.push_back(Field(4, "Note", fdString, 10));
  fields[3].DefaultValue = "none";
  Place(fields);
  CreateTable("orders", 0, {}, fields);
  TDataCursor* cursor = OpenCursor();
  TFieldDescriptor* name = cursor->GetFieldDef(1);
  EXPECT_NE(name, cursor->Table()->GetFieldDef(1)) << "the cursor works on its own copy";
  EXPECT_EQ(name->Origin, "orders.Name");
  EXPECT_EQ(name->SourceFieldNumber, 1);
  EXPECT_EQ(name->DatabaseName, database_->Directory());
  EXPECT_TRUE(cursor->HasAutoIncrement());
  EXPECT_TRUE(cursor->HasConstraints());
  EXPECT_TRUE(cursor->HasDefaults());
  EXPECT_FALSE(cursor->HasComputedFields());
  // The flags describe the open table, so closing must clear them; otherwise the next table opened
  // by this cursor could inherit them.
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->HasAutoIncrement());
  EXPECT_FALSE(cursor->HasConstraints());
  EXPECT_FALSE(cursor->HasDefaults());

  // The table has a single field, so it is written with no secondary index: the order index on
  // field 2 would have nothing to refer to.
  CreateTable("plain", 0, {}, {Field(1, "Text", fdString, 10)}, 0);
  TDataCursor* plain = OpenCursor("plain");
  EXPECT_FALSE(plain->HasAutoIncrement());
  EXPECT_FALSE(plain->HasConstraints());
  EXPECT_FALSE(plain->HasDefaults());

  TDataCursor* result = NewCursor();
  result->SetResultCursor(true);
  result->OpenCursor();
  EXPECT_EQ(result->GetFieldDef(2)->Origin, "") << "a result cursor fills in no origin";
  EXPECT_EQ(result->GetFieldDef(2)->SourceFieldNumber, 2);
  result->CloseCursor();
  // The same cursor is opened again with both flags set. The result flag alone kept the source
  // field number 2; together with the source flag it stays 0.
  result->SetSourceCursor(true);
  result->OpenCursor();
  EXPECT_EQ(result->GetFieldDef(2)->SourceFieldNumber, 0) << "nor does a result cursor over a base table";
}

TEST_F(CursorLifeTest, OriginsAreCutTo100Characters) {
  const std::string longName(60, 'n');
  CreateTable(longName, 0, {}, {Field(1, std::string(60, 'f'), fdString, 10)}, 0);
  TDataCursor* cursor = OpenCursor(longName);
  // The full origin has 60 + 1 + 60 = 121 characters, so the cut keeps the table name, the dot and
  // the first 39 characters of the field name.
  EXPECT_EQ(cursor->GetFieldDef(1)->Origin, (longName + "." + std::string(60, 'f')).substr(0, 100));
}

// ---- Header values

TEST_F(CursorLifeTest, HeaderValuesReadTheSameOpenOrClosed) {
  const TTableProperties properties{.LocaleId = 0,
                                    .UserMajorVersion = 3,
                                    .UserMinorVersion = 7,
                                    .Description = "Orders of the shop",
                                    .IndexPageSize = 2048,
                                    .BlobBlockSize = 1024,
                                    .LastAutoIncValue = 41};
  CreateTable("orders", 1, properties);
  TDataCursor* cursor = NewCursor();
  struct Values {
    uint32_t locale;
    uint16_t major, minor;
    int32_t pageSize, blockSize, autoInc, pagePayload, blockPayload;
    std::string description;
    TDateTime updated;
    bool encrypted;
    std::string password;
  };
  // The initialisers are matched to the members of Values by position, so a member added or moved
  // there must be added or moved here as well.
  auto read = [&] {
    return Values{cursor->GetLocaleID(),        cursor->GetUserMajorVersion(), cursor->GetUserMinorVersion(),
                  cursor->GetIndexPageSize(),   cursor->GetBlobBlockSize(),    cursor->GetLastAutoIncValue(),
                  cursor->GetPagePayloadSize(), cursor->GetBlockPayloadSize(), cursor->GetTableDescription(),
                  cursor->GetLastUpdated(),     cursor->GetEncrypted(),        cursor->GetTablePassword()};
  };
  // This has to run before OpenCursor: the values then come from the header on disk, while the
  // second call of the same lambda reads them through the open table.
  const Values closed = read();
  EXPECT_EQ(closed.major, 3);
  EXPECT_EQ(closed.minor, 7);
  EXPECT_EQ(closed.pageSize, 2048);
  EXPECT_EQ(closed.blockSize, 1024);
  EXPECT_EQ(closed.autoInc, 41);
  // A page gives 13 of its bytes to its own header and a blob block 18, which leaves 2035 of 2048
  // and 1006 of 1024.
  EXPECT_EQ(closed.pagePayload, 2048 - 13);
  EXPECT_EQ(closed.blockPayload, 1024 - 18);
  EXPECT_EQ(closed.description, "Orders of the shop");
  EXPECT_GT(closed.updated, 40000.0) << "a date of this century";
  EXPECT_FALSE(closed.encrypted);
  EXPECT_EQ(closed.password, "");

  cursor->OpenCursor();
  const Values open = read();
  EXPECT_EQ(open.locale, closed.locale);
  EXPECT_EQ(open.major, closed.major);
  EXPECT_EQ(open.minor, closed.minor);
  EXPECT_EQ(open.pageSize, closed.pageSize);
  EXPECT_EQ(open.blockSize, closed.blockSize);
  EXPECT_EQ(open.autoInc, closed.autoInc);
  EXPECT_EQ(open.description, closed.description);
  EXPECT_DOUBLE_EQ(open.updated, closed.updated);
}

TEST_F(CursorLifeTest, ClosedHeaderOfAnEncryptedTableNeedsItsPassword) {
  // The session needs the password while the table is made. It is removed again so that the first
  // header read meets an encrypted table without it.
  session_->AddPassword("secret");
  CreateTable("orders", 0, {.Encrypted = true, .Password = "secret"});
  session_->RemovePassword("secret");
  TDataCursor* cursor = NewCursor();
  EXPECT_EQ(RaisedError([&] { cursor->GetEncrypted(); }).Code, VASKOR_NOTSUFFTABLERIGHTS);

  int asked = 0;
  // The hook adds the password and returns true to have the read tried again. The counter shows
  // how often the session had to ask.
  session_->SetPasswordHook([&] {
    ++asked;
    session_->AddPassword("secret");
    return true;
  });
  EXPECT_TRUE(cursor->GetEncrypted());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(cursor->GetTablePassword(), "secret");
  EXPECT_EQ(asked, 1) << "a password in force is not asked for again";

  cursor->OpenCursor();
  EXPECT_TRUE(cursor->GetEncrypted());
  EXPECT_EQ(cursor->GetTablePassword(), "secret");
}

TEST_F(CursorLifeTest, ClosedHeaderRejectsMissingForeignAndDamagedFiles) {
  TDataCursor* cursor = NewCursor();
  EXPECT_EQ(RaisedError([&] { cursor->GetLocaleID(); }).Code, VASKOR_OSENOENT);

  struct Case {
    const char* name;
    int64_t offset;
    std::vector<uint8_t> bytes;
    uint16_t code;
  };
  // Byte 8 of the file holds the version and the signature starts at byte 9. The expected code 0
  // stands for a read that raises nothing.
  for (const Case& c : {Case{"foreign signature", 9, {0xAB, 0xCD}, VASKOR_BADSIGNATURE},
                        Case{"unknown version", 8, {7}, VASKOR_BADSIGNATURE},
                        // Read as the header of a format before 4.00, which the table operations convert.
                        Case{"version before 4.00", 8, {5}, 0}}) {
    SCOPED_TRACE(c.name);
    // Each pass writes the table anew, so the damage of one case cannot add to that of the next.
    CreateTable();
    Patch(Path("orders.dat"), c.offset, c.bytes);
    EXPECT_EQ(RaisedError([&] { cursor->GetUserMajorVersion(); }).Code, c.code);
  }

  CreateTable();
  std::filesystem::resize_file(Path("orders.dat"), 20);
  EXPECT_EQ(RaisedError([&] { cursor->GetUserMajorVersion(); }).Code, VASKOR_BADSIGNATURE) << "a short file";
  CreateTable();
  // This file is longer than the one of 20 bytes but still ends inside the header, so a length
  // check that looks only at the first few fields would let it through.
  std::filesystem::resize_file(Path("orders.dat"), 300);
  EXPECT_EQ(RaisedError([&] { cursor->GetUserMajorVersion(); }).Code, VASKOR_BADSIGNATURE) << "a short header";
}

// ---- Text-index parameters

class TextIndexParamsTest : public CursorTest {
 protected:
  static TCharSet Set(std::initializer_list<uint8_t> members) {
    TCharSet set{};
    // Each character owns one bit: the byte is c / 8 and the bit c % 8. 'a' is 97, so it sets bit
    // 1 of byte 12; 200 sets bit 0 of byte 25. A repeated member changes nothing.
    for (uint8_t c : members) set[c / 8] = static_cast<uint8_t>(set[c / 8] | (1u << (c % 8)));
    return set;
  }
  static std::vector<std::string> Words(const TLocaleStringList& list) {
    std::vector<std::string> words;
    for (int i = 0; i < list.Count(); ++i) words.push_back(list[i]);
    return words;
  }
  // Sets the parameters through an exclusive cursor and closes it, which writes them.
  void Store(const std::vector<std::string>& words, const TCharSet& space, const TCharSet& include,
             bool exclusive = true) {
    TDataCursor* cursor = OpenCursor("orders", exclusive);
    // The list is declared outside the call so that it lives until Destroy has closed the cursor
    // and written the parameters.
    TStringList list;
    for (const std::string& word : words) list.Add(word);
    cursor->SetTextIndexParams(&list, space, include);
    cursor->Destroy();
  }
  // The parameters as a fresh cursor reads them.
  void Load(std::vector<std::string>& words, TCharSet& space, TCharSet& include) {
    TDataCursor* cursor = OpenCursor();
    // The results are copied into the caller's variables before Destroy, because the cursor and
    // what it holds are gone after it.
    words = Words(cursor->GetStopWords());
    space = cursor->GetSpaceChars();
    include = cursor->GetIncludeChars();
    cursor->Destroy();
  }
  // The parameter root's page number, and the index file's page size.
  int32_t ParamsRoot() {
    TDataCursor* cursor = OpenCursor();
    const int32_t root = cursor->GetParamsRoot();
    cursor->Destroy();
    return root;
  }
  std::string PagePath() const { return Path("orders.idx"); }
  static int64_t PageOffset(int32_t page, int32_t pageSize = 4096) {
    // Pages are numbered from 1 and the first follows the file header directly, so page 2 starts
    // 4096 bytes after page 1. The page number is widened before the multiplication to keep the
    // product out of 32 bits. The page size must be the one the table was made with.
    return kIndexFileHeaderSize + int64_t{page - 1} * pageSize;
  }
};

TEST_F(TextIndexParamsTest, ATableWithoutParameterPagesHasTheEngineDefaults) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  // Opening does not read the parameters; the first getter does. The two flags checked further
  // down tell loading from changing: defaults that were only loaded are not dirty and are not
  // written on closing.
  EXPECT_FALSE(cursor->TextIndexParamsLoaded());
  TLocaleStringList words;
  TCharSet space{};
  TCharSet include{};
  engine_.GetDefaultTextIndexParams(words, space, include);
  EXPECT_EQ(Words(cursor->GetStopWords()), Words(words));
  EXPECT_EQ(cursor->GetStopWords().Count(), 22);
  EXPECT_EQ(cursor->GetSpaceChars(), space);
  EXPECT_EQ(cursor->GetIncludeChars(), include);
  EXPECT_TRUE(cursor->TextIndexParamsLoaded());
  EXPECT_FALSE(cursor->TextIndexParamsDirty());
  cursor->CloseCursor();
  EXPECT_EQ(ParamsRoot(), 0) << "reading writes nothing";
}

TEST_F(TextIndexParamsTest, WrittenParametersReadBack) {
  CreateTable();
  const TCharSet space = Set({' ', ',', 9});
  const TCharSet include = Set({'a', 'b', 'Z', 200});
  Store({"zeta", "Alpha", "", "beta"}, space, include);
  EXPECT_NE(ParamsRoot(), 0);
  std::vector<std::string> words;
  TCharSet readSpace{};
  TCharSet readInclude{};
  Load(words, readSpace, readInclude);
  // The stop words come back sorted, not in the order given, and the empty word is kept as an
  // entry of its own.
  EXPECT_EQ(words, (std::vector<std::string>{"", "Alpha", "beta", "zeta"}));
  EXPECT_EQ(readSpace, space);
  EXPECT_EQ(readInclude, include);

  // An empty list is stored as such: reading it gives no words, not the 22 defaults of a table
  // without parameter pages.
  Store({}, Set({}), include);
  Load(words, readSpace, readInclude);
  EXPECT_TRUE(words.empty());
  EXPECT_EQ(readSpace, Set({}));
}

TEST_F(TextIndexParamsTest, ALongListSpansChainedPagesAndIsRewrittenInThem) {
  CreateTable("orders", 0, {.IndexPageSize = 1024});
  // The payload is 1011 bytes. Each of the 300 words has 4 + 4 + 40 = 48 characters, together
  // 14400 bytes, so the list needs well over ten pages. The last word has 1061 characters and is
  // cut to 1011.
  const int32_t payload = 1024 - 13;
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("word" + std::to_string(1000 + i) + std::string(40, 'x'));
  many.push_back(std::string(payload + 50, 'L'));
  Store(many, Set({' '}), Set({'a'}));

  std::vector<std::string> words;
  TCharSet space{};
  TCharSet include{};
  Load(words, space, include);
  ASSERT_EQ(words.size(), many.size());
  EXPECT_NE(std::find(words.begin(), words.end(), std::string(payload, 'L')), words.end())
      << "a word longer than the page payload is cut to it";
  EXPECT_EQ(space, Set({' '}));
  EXPECT_EQ(include, Set({'a'}));

  TDataCursor* cursor = OpenCursor();
  // The count is taken after the first store and serves as the yardstick for both later rewrites
  // of the long list.
  const int32_t pages = cursor->GetPageCount();
  EXPECT_GT(pages, 10);
  cursor->Destroy();
  Store(many, Set({'-'}), Set({'b'}));
  cursor = OpenCursor();
  EXPECT_EQ(cursor->GetPageCount(), pages) << "a rewrite of the same list uses the same chain";
  cursor->Destroy();

  // A short list must end where its own count says, although the pages behind the root still hold
  // words of the longer one.
  Store({"one"}, Set({'-'}), Set({'b'}));
  Load(words, space, include);
  EXPECT_EQ(words, std::vector<std::string>{"one"});
  Store(many, Set({' '}), Set({'a'}));
  Load(words, space, include);
  EXPECT_EQ(words.size(), many.size()) << "the pages of the longer list stayed chained and are used again";
  cursor = OpenCursor();
  EXPECT_EQ(cursor->GetPageCount(), pages);
}

TEST_F(TextIndexParamsTest, ASharedCursorWritesItsParametersUnderTheWriteLock) {
  CreateTable();
  // The last argument opens the cursor shared, so closing has to take the write lock itself before
  // it writes the pages.
  Store({"shared"}, Set({' '}), Set({'s'}), false);
  std::vector<std::string> words;
  TCharSet space{};
  TCharSet include{};
  Load(words, space, include);
  EXPECT_EQ(words, std::vector<std::string>{"shared"});
}

TEST_F(TextIndexParamsTest, SetParametersAreNotReplacedByTheStoredOnes) {
  CreateTable();
  TDataCursor* cursor = OpenCursor("orders", true);
  TStringList list;
  list.Add("mine");
  // Nothing has been read from the table yet, so the getter on the next line would load the stored
  // parameters over these if setting them did not also count as loading.
  cursor->SetTextIndexParams(&list, Set({' '}), Set({'m'}));
  EXPECT_EQ(Words(cursor->GetStopWords()), std::vector<std::string>{"mine"});
  cursor->SetTextIndexParams(nullptr, Set({}), Set({}));
  EXPECT_EQ(cursor->GetStopWords().Count(), 0) << "no list clears the stop words";
  EXPECT_TRUE(cursor->TextIndexParamsDirty());
}

TEST_F(TextIndexParamsTest, ANewTableNameForgetsTheFormerTablesParameters) {
  CreateTable();
  CreateTable("other");
  // Store works on "orders" alone, so "other" keeps no parameter pages and must show the defaults.
  Store({"first"}, Set({' '}), Set({'f'}));
  TDataCursor* cursor = OpenCursor();
  EXPECT_EQ(cursor->GetStopWords().Count(), 1);
  // The cursor has to be closed before the new name, which an open one refuses. The parameters
  // already loaded would survive the close, so it is the name change that must discard them.
  cursor->CloseCursor();
  cursor->SetTableName("other");
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetStopWords().Count(), 22) << "the other table has the defaults";
}

TEST_F(TextIndexParamsTest, AReadOnlyCursorRefusesToWriteButCloses) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  // The flag is set after opening, so the cursor gets as far as having changed parameters and
  // meets the refusal only when closing tries to write them.
  cursor->SetReadOnly(true);
  cursor->SetTextIndexParams(nullptr, Set({}), Set({}));
  EXPECT_EQ(RaisedError([&] { cursor->CloseCursor(); }).Code, VASKOR_OSEACCES);
  // The error is raised without cutting the close short: the cursor is inactive, the table handed
  // back and the index file still without a parameter root.
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(database_->TableCount(), 0u);
  EXPECT_EQ(ParamsRoot(), 0);
}

TEST_F(TextIndexParamsTest, DamagedParameterPagesAreIndexCorruption) {
  struct Case {
    const char* name;
    // Offset from the root page's start, and the bytes put there.
    int64_t offset;
    std::vector<uint8_t> bytes;
  };
  // The offsets follow the page layout: the type at 0, the next page's number at 7, and behind the
  // 13-byte header the word count, then the first word's length at 17. A length of 5000 exceeds
  // the payload of 4083 bytes. The self-reference is the number 1 because the root is page 1.
  const std::vector<Case> cases = {
      {"root of another type", 0, {ptLeaf}},
      {"negative count", 13, Int32Bytes(-1)},
      {"length beyond the payload", 17, Int32Bytes(5000)},
      {"negative length", 17, Int32Bytes(-3)},
      {"chain to no page", 7, Int32Bytes(0)},
      {"chain to a page outside the file", 7, Int32Bytes(999)},
      {"chain back to itself", 7, Int32Bytes(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTable();
    // Enough words to need a second page, so that the chain matters.
    std::vector<std::string> many;
    // Each word has 1 + 3 + 40 = 44 characters, so 120 of them take 5280 bytes, more than the 4083
    // that one page holds.
    for (int i = 0; i < 120; ++i) many.push_back("w" + std::to_string(100 + i) + std::string(40, 'y'));
    Store(many, Set({' '}), Set({'a'}));
    const int32_t root = ParamsRoot();
    // The case that chains the page to itself writes the number 1, which is a loop only if the
    // root really is page 1.
    ASSERT_EQ(root, 1);
    Patch(PagePath(), PageOffset(root) + c.offset, c.bytes);
    TDataCursor* cursor = OpenCursor();
    const TRaisedError raised = RaisedError([&] { cursor->GetStopWords(); });
    EXPECT_EQ(raised.Code, VASKOR_INDEXCORRUPT);
    EXPECT_EQ(raised.Table, "orders");
    // A failed read must not count as loaded, or the next getter would return a half-filled list
    // without an error.
    EXPECT_FALSE(cursor->TextIndexParamsLoaded());
    // The cursor has to let go of the files before the next pass creates the table again.
    cursor->Destroy();
  }
}

TEST_F(TextIndexParamsTest, AWriterNeverOverwritesAPageOfAnotherKind) {
  CreateTable();
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("w" + std::to_string(100 + i) + std::string(40, 'y'));
  Store(many, Set({' '}), Set({'a'}));
  // The root's chain now leads to a page that is not a parameter page.
  Patch(PagePath(), PageOffset(2), {ptLeaf});
  // The writer follows the old chain, finds a leaf at page 2 and has to continue on another page.
  // The list is the same as before, so it still needs a second page.
  Store(many, Set({' '}), Set({'a'}));
  std::vector<uint8_t> type(1);
  {
    // The type byte is read from the file itself, so the check does not depend on how a cursor
    // treats the page. The block closes the file before Load opens the table.
    std::ifstream file(PagePath(), std::ios::binary);
    file.seekg(PageOffset(2));
    file.read(reinterpret_cast<char*>(type.data()), 1);
  }
  EXPECT_EQ(type[0], ptLeaf) << "the foreign page is left alone";
  std::vector<std::string> words;
  TCharSet space{};
  TCharSet include{};
  Load(words, space, include);
  // With every word back, the root must now lead to a different second page, since page 2 still
  // has the foreign type.
  EXPECT_EQ(words.size(), many.size());
}

// ---- Change detection

TEST_F(CursorLifeTest, ACursorSeesTheChangesOfAnother) {
  CreateTable("orders", 1);
  TDataCursor* reader = OpenCursor();
  TDataCursor* writer = OpenCursor();
  EXPECT_FALSE(reader->TableChanged());
  TDataTable& table = *writer->Table();
  // The change and its writing stay inside one write lock. WriteChanges comes before the unlock so
  // that others never see the lock free while the new counters are still unwritten.
  table.WriteLock();
  writer->IncRecordCount();
  table.MarkModified(true, false, false);
  table.WriteChanges(false, true, false, false, false);
  table.WriteUnlock();
  // Change detection compares counters kept by the cursor with those of the table. Without this
  // call the writer would take its own write for someone else's.
  writer->SaveChangeCounters();
  EXPECT_FALSE(writer->TableChanged()) << "a cursor does not see its own saved writes";
  EXPECT_TRUE(reader->TableChanged());

  reader->SetSuppressChangeDetection(true);
  // While suppressed, the check reports nothing and also leaves the reader's counters alone. The
  // change is therefore still pending afterwards and is found once suppression ends.
  EXPECT_FALSE(reader->CheckChanged());
  EXPECT_TRUE(reader->TableChanged());
  reader->SetSuppressChangeDetection(false);
  // CheckChanged differs from TableChanged in taking over the new counters: it reports a change
  // once, and the calls after it find none.
  EXPECT_TRUE(reader->CheckChanged());
  EXPECT_FALSE(reader->TableChanged());
  EXPECT_FALSE(reader->CheckChanged());
  EXPECT_EQ(reader->DataChangeCount(), table.GetDataChangeCount());
}

TEST_F(CursorLifeTest, AnExclusiveCursorDetectsNoChange) {
  CreateTable("orders", 1);
  TDataCursor* cursor = OpenCursor("orders", true);
  cursor->IncRecordCount();
  cursor->Table()->WriteChanges(false, true, false, false, false);
  // The counters do differ here, so the two negative answers below come from the exclusive mode
  // and not from a write that left no trace.
  EXPECT_NE(cursor->DataChangeCount(), cursor->Table()->GetDataChangeCount());
  EXPECT_FALSE(cursor->TableChanged());
  EXPECT_FALSE(cursor->CheckChanged());
}

// ---- Remote sessions

// The exchanges themselves are tested against a scripted server in cursorremote_test.cpp.
TEST_F(CursorLifeTest, RemoteBranchesWithoutAServerRaiseAndLeaveNothingBehind) {
  int32_t port = 0;
  {
    // Port 0 lets the system pick a free port. The socket closes at the end of the block, which
    // leaves a port number with no listener behind it, so connecting fails at once.
    TListenSocket closed;
    ASSERT_TRUE(closed.Listen("127.0.0.1", 0));
    port = closed.LocalPort();
  }
  TDataSession* remote = engine_.CreateSession();
  remote->SetRemote(true);
  remote->SetRemotePort(port);
  TDataDirectory database(*remote, "Shop", "");
  // Creating a plain remote cursor already contacts the server. When that fails, the half-made
  // cursor must not stay registered with its database.
  const TRaisedError created = RaisedError([&] { TDataCursor::Create(database); });
  EXPECT_EQ(created.Code, VASKOR_REMOTECONNECT);
  EXPECT_EQ(database.CursorCount(), 0u);

  TDataCursor* cursor = TDataCursor::Create(database, true);
  EXPECT_EQ(cursor->RemoteHandle(), 0) << "an attached cursor sends nothing and waits for its handle";
  cursor->SetTableName("orders");
  EXPECT_EQ(RaisedError([&] { cursor->OpenCursor(); }).Code, VASKOR_REMOTECONNECT);
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(database.TableCount(), 0u);
  EXPECT_EQ(RaisedError([&] { cursor->GetLocaleID(); }).Code, VASKOR_REMOTECONNECT);
  // The count is planted directly in the remote state: the getter returns it without a request,
  // which could not succeed here.
  cursor->RemoteState().RecordCount = 12;
  EXPECT_EQ(cursor->GetRecordCount(), 12) << "a remote count is the one of the last state";
  cursor->Destroy();
  EXPECT_EQ(database.CursorCount(), 0u);
}

// ---- Closed cursors

TEST_F(CursorLifeTest, TableOperationsOnAClosedCursorAreRefusedOrZero) {
  CreateTable("orders", 2);
  TDataCursor* cursor = NewCursor();
  // The file holds two records, so these zeros show that a closed cursor answers without opening
  // the table. The calls further down, which need an open table, raise instead.
  EXPECT_EQ(cursor->GetTotalRecordCount(), 0);
  EXPECT_EQ(cursor->GetLastRecordNumber(), 0);
  EXPECT_EQ(cursor->GetFieldCount(), 0);
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  EXPECT_FALSE(cursor->TableChanged());
  EXPECT_EQ(RaisedError([&] { cursor->SetRecordCount(3); }).Code, VASKOR_NOCURRREC);
  EXPECT_EQ(RaisedError([&] { cursor->GetStopWords(); }).Code, VASKOR_NOCURRREC);
  EXPECT_EQ(RaisedError([&] { cursor->GetFieldNumberByName("Name"); }).Code, VASKOR_NOCURRREC);
  // The same getters now give real values, so the earlier refusals left the cursor fit for use.
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetTotalRecordCount(), 2);
  EXPECT_EQ(cursor->GetLastRecordNumber(), 2);
  EXPECT_EQ(cursor->GetFieldCount(), 2);
}

}  // namespace
}  // namespace vaskor::test
