// Tests of the table component: creation from definitions and its refusals, definitions read back and
// copied to a new table byte for byte, header values and existence of closed tables, editing with the
// engine's errors, and the index selection.
#include "engine/components/vaskortable.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/components/engineerror.h"
#include "engine/components/vaskordatabase.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/storage/tables/indexdesc.h"
#include "table_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Takes tables through their life on disk: definitions are gathered in FieldDefs and IndexDefs,
// CreateTable turns them into files, and a second component on the same name reads back what was
// stored. CreatePeople supplies the common table, Create fills in fixed storage arguments, and
// Descriptors reads the stored descriptors through an engine cursor, so that two tables can be
// compared without relying on the component. Engine errors are checked by code, other refusals by
// message. Creating, deleting and renaming need a closed table, so they come before Open or after
// Close.
class VASKORTableTest : public test::TableTest {
 protected:
  // ID (primary key), Name (string of 30, required), City; a case-insensitive index on Name.
  TVASKORTable& CreatePeople(const std::string& name = "people") {
    TVASKORTable& table = Table(name);
    table.FieldDefs().Add("ID", ftInteger, 0, true);
    table.FieldDefs().Add("Name", ftString, 30, true);
    table.FieldDefs().Add("City", ftString, 20);
    // The primary index may go without a name; other tests select it with an empty index name.
    table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    table.IndexDefs().Add("ByName", "Name", ixCaseInsensitive);
    // The table is left closed, so a caller can still change its selection or delete it before
    // opening.
    Create(table);
    return table;
  }

  static void Create(TVASKORTable& table, const std::string& description = {}) {
    // The arguments are positional: locale, major and minor user version, encryption, password,
    // description, index page size, blob block size and last auto-increment value come first, in
    // the order in which the copy test passes them.
    table.CreateTable(0, 1, 0, false, "", description, 4096, 512, 0, "", nullptr, "", "");
  }

  // The 768-byte descriptors of a table as its files hold them.
  std::vector<std::vector<uint8_t>> Descriptors(const std::string& name) {
    TDataCursor* cursor = TDataCursor::Create(*database_->EngineDirectory());
    cursor->SetTableName(name);
    cursor->OpenCursor();
    std::vector<std::vector<uint8_t>> images;
    // Fields are numbered from 1, but the index loop below runs from 0 up to and including
    // GetIndexCount, so a count of 2 gives three index images.
    for (int32_t n = 1; n <= cursor->GetFieldCount(); ++n) {
      std::vector<uint8_t> image(kFieldDescriptorSize);
      cursor->GetFieldDef(n)->EncodeToDisk(image.data());
      images.push_back(image);
    }
    for (int32_t n = 0; n <= cursor->GetIndexCount(); ++n) {
      std::vector<uint8_t> image(kIndexDescriptorSize);
      cursor->GetIndexDef(n).Encode(image.data());
      images.push_back(image);
    }
    cursor->CloseCursor();
    // The images are copies, so they stay valid after the cursor is gone.
    cursor->Destroy();
    return images;
  }
};

TEST_F(VASKORTableTest, CreatesOpensAndEdits) {
  TVASKORTable& table = CreatePeople();
  EXPECT_TRUE(table.Exists());
  table.Open();
  EXPECT_EQ(table.FieldCount(), 3);
  test::AppendRow(table, 2, "bob");
  test::AppendRow(table, 1, "alice");
  table.First();
  // Record 1 was appended last but comes first, because the records follow the primary key.
  EXPECT_EQ(table.Fields(1).AsString(), "alice");

  table.Append();
  table.Fields(0).SetAsInteger(1);
  table.Fields(1).SetAsString("again");
  // Key 1 is already taken. The failed Post keeps the record in insert state, so Cancel is needed
  // before the table can be used for anything else.
  EXPECT_EQ(test::EngineCodeOf([&] { table.Post(); }), 9729);
  EXPECT_EQ(table.State(), dsInsert);
  table.Cancel();

  // A required field left empty is the engine's constraint error, the record kept.
  table.Append();
  table.Fields(0).SetAsInteger(3);
  EXPECT_EQ(test::EngineCodeOf([&] { table.Post(); }), 9732);
  EXPECT_EQ(table.State(), dsInsert);
  table.Cancel();

  TVASKORTable& other = Table("people");
  other.Open();
  // This makes table read record 1 before other changes it. Its later Edit then finds that the
  // stored record no longer matches its copy and raises 8708; without this step the order of
  // reading and changing would not be fixed.
  table.First();
  other.Edit();
  other.Fields(1).SetAsString("alicia");
  other.Post();
  EXPECT_EQ(test::EngineCodeOf([&] { table.Edit(); }), 8708);

  other.Last();
  other.Delete();
  // Last stood on record 2, so only the renamed record 1 remains.
  EXPECT_EQ(other.RecordCount(), 1);
}

TEST_F(VASKORTableTest, CreatingOverAnExistingTableTouchesNoFile) {
  CreatePeople();
  std::filesystem::path data;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
    if (entry.path().stem() == "people") data = entry.path();
  ASSERT_FALSE(data.empty());
  // The time is compared as well as the bytes, because a file rewritten with the same content
  // would pass the byte comparison alone.
  auto written = std::filesystem::last_write_time(data);
  std::string before = test::ReadWholeFile(data.string());

  TVASKORTable& again = Table("people");
  // A different structure is used on purpose: had the files been replaced, their content would
  // differ.
  again.FieldDefs().Add("Other", ftInteger);
  EXPECT_EQ(test::EngineCodeOf([&] { Create(again); }), 13060);
  EXPECT_EQ(test::ReadWholeFile(data.string()), before);
  EXPECT_EQ(std::filesystem::last_write_time(data), written);
}

TEST_F(VASKORTableTest, DefinitionsCopiedToANewTableGiveIdenticalDescriptors) {
  TVASKORTable& source = Table("source");
  TVASKORFieldDefs& f = source.FieldDefs();
  // The list mixes types, lengths, subtypes, default and limit expressions, case rules and
  // compression, so that a property lost on the way through the definitions shows up in the
  // descriptors.
  f.Add("ID", ftAutoInc);
  f.Add("Name", ftString, 40, true, "'x'", "'a'", "'z'", "the name", fcUpperCase, 0);
  f.Add("Wide", ftString, 15).SetEngineSubType(fsWideChar);
  f.Add("Formatted", ftMemo).SetEngineSubType(24);
  f.Add("Fixed", ftFixedChar, 4);
  f.Add("Price", ftCurrency);
  f.Add("Rate", ftBCD, 2);
  f.Add("Count", ftSmallint);
  f.Add("Big", ftLargeint);
  f.Add("Flag", ftBoolean);
  f.Add("Day", ftDate);
  f.Add("At", ftDateTime);
  f.Add("Key", ftGuid);
  f.Add("Notes", ftMemo, 0, false, {}, {}, {}, {}, fcNoChange, 5);
  f.Add("Picture", ftGraphic);
  f.Add("Raw", ftBytes, 8);
  // Added ahead of the primary definition to show that creation reorders the collection: Pk moves
  // from position 1 to 0 and ByCity takes 1.
  source.IndexDefs().Add("ByCity", "Name;Day", ixDescending, "Day", icDuplicateByte, true);
  source.IndexDefs().Add("Pk", "ID", ixPrimary | ixUnique);
  source.IndexDefs().Add("ByKey", "Key", ixCaseInsensitive | ixUnique, {}, icFull);
  source.CreateTable(0, 3, 7, false, "", "Source table", 8192, 1024, 41, "", nullptr, "", "");
  // The primary definition went first.
  EXPECT_EQ(source.IndexDefs().Items(0).Name(), "Pk");
  EXPECT_TRUE(source.IndexDefs().Items(1).NoKeyStatistics());

  TVASKORTable& reader = Table("source");
  reader.FieldDefs().Update();
  reader.IndexDefs().Update();
  // Reading definitions from disk does not mark them as definitions to be stored with the
  // component.
  EXPECT_FALSE(reader.StoreDefs());
  ASSERT_EQ(reader.FieldDefs().Count(), 16);
  EXPECT_EQ(reader.FieldDefs().Find("Wide").EngineSubType(), fsWideChar);
  EXPECT_EQ(reader.FieldDefs().Find("Formatted").EngineSubType(), 24);
  EXPECT_EQ(reader.IndexDefs().Find("ByCity").DescFields(), "Day");
  EXPECT_EQ(reader.IndexDefs().Items(0).Fields(), "ID");

  TVASKORTable& copy = Table("copy");
  // The copy is built only from what the reader exposes, both definitions and header values, while
  // the reader stays closed.
  copy.SetFieldDefs(reader.FieldDefs());
  copy.SetIndexDefs(reader.IndexDefs());
  copy.CreateTable(reader.GetLocaleID(), reader.GetUserMajorVersion(), reader.GetUserMinorVersion(),
                   reader.GetEncrypted(), reader.GetPassword(), reader.GetDescription(),
                   reader.GetIndexPageSize(), reader.GetBlobBlockSize(), reader.GetLastAutoIncValue(), "",
                   nullptr, "", "");
  // Comparing the encoded descriptors also covers details that the component's properties do not
  // show.
  EXPECT_EQ(Descriptors("copy"), Descriptors("source"));
  EXPECT_EQ(copy.GetDescription(), "Source table");
  EXPECT_EQ(copy.GetIndexPageSize(), 8192);
  EXPECT_EQ(copy.GetUserMinorVersion(), 7);
  // The last auto-increment value is carried over too, so numbering in the copy continues after 41
  // instead of starting again.
  EXPECT_EQ(copy.GetLastAutoIncValue(), 41);
  EXPECT_FALSE(reader.Active()) << "header values are read without opening the table";
}

TEST_F(VASKORTableTest, CreationRefusals) {
  TVASKORTable& two = Table("two");
  two.FieldDefs().Add("A", ftInteger);
  two.FieldDefs().Add("B", ftInteger);
  two.IndexDefs().Add("P1", "A", ixPrimary);
  two.IndexDefs().Add("P2", "B", ixPrimary);
  EXPECT_EQ(ErrorOf([&] { Create(two); }), "Only one primary index allowed per table");
  // The refusal comes early enough that no table is left behind.
  EXPECT_FALSE(two.Exists());

  TVASKORTable& missing = Table("missing");
  missing.FieldDefs().Add("A", ftInteger);
  // An index definition is accepted with any field name; the name is resolved only when the table
  // is created.
  missing.IndexDefs().Add("ByB", "B", 0);
  EXPECT_EQ(ErrorOf([&] { Create(missing); }), "Field 'B' not found");
  EXPECT_FALSE(missing.Exists());

  TVASKORTable& open = CreatePeople("busy");
  open.Open();
  EXPECT_EQ(ErrorOf([&] { Create(open); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(ErrorOf([&] { open.DeleteTable(); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(ErrorOf([&] { open.SetTableName("x"); }), "Cannot perform this operation on an open dataset");

  TVASKORTable& unnamed = Table("");
  // Asking whether an unnamed table exists is answered with false, while opening it raises.
  EXPECT_FALSE(unnamed.Exists());
  EXPECT_EQ(ErrorOf([&] { unnamed.Open(); }), "Missing table name");
}

TEST_F(VASKORTableTest, NoIndexDefinitionsGiveTheRecordIdPrimaryIndex) {
  TVASKORTable& table = Table("plain");
  // The numbers 7 and 3 are given out of order and with gaps; creation replaces them with 1 for A
  // and 2 for B.
  table.FieldDefs().AddNumbered(7, "A", ftInteger);
  table.FieldDefs().AddNumbered(3, "B", ftString, 5);
  Create(table);
  EXPECT_EQ(table.FieldDefs().Items(1).FieldNo(), 2);  // renumbered in collection order
  TVASKORTable& reader = Table("plain");
  reader.IndexDefs().Update();
  ASSERT_EQ(reader.IndexDefs().Count(), 1);
  EXPECT_EQ(reader.IndexDefs().Items(0).DisplayName(), "<Primary>");
  EXPECT_EQ(reader.IndexDefs().Items(0).Fields(), "RecordID");
  // The mask looks at the primary bit alone, whatever other options the index carries.
  EXPECT_EQ(reader.IndexDefs().Items(0).Options() & ixPrimary, uint32_t{ixPrimary});
}

TEST_F(VASKORTableTest, DeleteAndExistsOnClosedTables) {
  TVASKORTable& table = CreatePeople();
  TVASKORTable& user = Table("people");
  user.Open();
  EXPECT_NE(test::EngineCodeOf([&] { table.DeleteTable(); }), 0) << "a table in use is not deleted";
  user.Close();
  table.DeleteTable();
  EXPECT_FALSE(table.Exists());
  // The files are gone by now, so a second deletion raises instead of passing silently.
  EXPECT_NE(test::EngineCodeOf([&] { table.DeleteTable(); }), 0);
  // The count covers the failed deletions too: an operation that raises must also release the
  // database it took.
  EXPECT_EQ(database_->ReferenceCount(), 0) << "every table operation gave its database back";
}

TEST_F(VASKORTableTest, TableNameWithAPathSetsTheDatabase) {
  TVASKORTable& table = Table("");
  // The text is split after the last slash: the part up to and including it becomes the database
  // name, the rest the table name.
  table.SetTableName("/data/shop/Customers");
  EXPECT_EQ(table.DatabaseName(), "/data/shop/");
  EXPECT_EQ(table.TableName(), "Customers");
}

TEST_F(VASKORTableTest, IndexSelectionOrdersTheRecords) {
  TVASKORTable& table = CreatePeople();
  table.Open();
  // The capitals are chosen so that case matters: a plain byte order would give Bob, Carol, alice,
  // but the case-insensitive index gives alice, Bob, Carol.
  test::AppendRow(table, 1, "Carol");
  test::AppendRow(table, 2, "alice");
  test::AppendRow(table, 3, "Bob");
  table.SetIndexName("ByName");
  std::string order;
  for (table.First(); !table.Eof(); table.Next()) order += table.Fields(1).AsString() + " ";
  EXPECT_EQ(order, "alice Bob Carol ");
  table.SetIndexFieldNames("ID");
  // Selecting by fields and by name exclude each other, so setting one clears the other.
  EXPECT_EQ(table.IndexName(), "");
  order.clear();
  for (table.First(); !table.Eof(); table.Next()) order += table.Fields(1).AsString() + " ";
  EXPECT_EQ(order, "Carol alice Bob ");
  EXPECT_EQ(ErrorOf([&] { table.SetIndexFieldNames("City"); }), "No index for fields 'City'");
  // A failed selection leaves the previous one in force.
  EXPECT_EQ(table.IndexFieldNames(), "ID");

  // A partial, case-insensitive search on the indexed name.
  EXPECT_TRUE(table.Locate("Name", {TVariant("BO")}, loCaseInsensitive | loPartialKey));
  EXPECT_EQ(table.Fields(1).AsString(), "Bob");
  // Without the partial option the whole value has to match, and "BO" is not "Bob" even when case
  // is ignored.
  EXPECT_FALSE(table.Locate("Name", {TVariant("BO")}, loCaseInsensitive));

  // A selection made on the closed table applies when it opens.
  TVASKORTable& byName = Table("people");
  byName.SetIndexName("ByName");
  byName.Open();
  EXPECT_EQ(byName.Fields(1).AsString(), "alice");
}

TEST_F(VASKORTableTest, ProviderSupport) {
  TVASKORTable& table = CreatePeople();
  table.Open();
  EXPECT_EQ(table.PSGetTableName(), "people");
  EXPECT_EQ(table.PSGetKeyFields(), "ID");
  EXPECT_EQ(table.PSGetIndexDefs().Count(), 2);
  struct Case {
    const char* name;
    const char* fields;
    const char* order;
  };
  // The cases run in turn on one open table, so they also check that a new selection replaces the
  // last. An empty index name goes back to the primary index and thus to ID.
  const Case cases[] = {{"", "", "ID"}, {"ByName", "", "Name"}, {"", "Name", "Name"}, {"", "ID", "ID"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.fields);
    if (*c.fields != 0)
      table.SetIndexFieldNames(c.fields);
    else
      table.SetIndexName(c.name);
    std::unique_ptr<TIndexDef> order = table.PSGetDefaultOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Fields, c.order);
  }
  table.Close();
  EXPECT_EQ(table.PSGetDefaultOrder(), nullptr) << "a closed table has no fields to order by";
  EXPECT_EQ(table.PSGetKeyFields(), "");
  // Empty text is ignored, while other text becomes the table name. The table has to be closed
  // here, since renaming an open one is refused.
  table.PSSetCommandText("");
  EXPECT_EQ(table.TableName(), "people");
  table.PSSetCommandText("orders");
  EXPECT_EQ(table.TableName(), "orders");
}

}  // namespace
}  // namespace vaskor
