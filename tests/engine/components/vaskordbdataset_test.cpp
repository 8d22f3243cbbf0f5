// Tests of the database binding of datasets: purposes that hold and release the database, a database
// made on the fly for a folder, and the name rules while the database is held.
#include "engine/components/vaskordbdataset.h"

#include <gtest/gtest.h>

#include <string>

#include "component_fixture.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorsession.h"
#include "engine/components/vaskortable.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Binds datasets and tables to databases through sessions, and checks after each step which
// database is held and when it is let go. A dataset looks its database up by session name and
// database name when a purpose is taken, whether by UseDatabase, by a table call or by a provider
// transaction. The binding ends with the last purpose held. The database is either a component of
// the test or one made for a folder path, and it can change sessions when a dataset of the session
// it names asks for it.
class VASKORDBDataSetTest : public test::ComponentTest {
 protected:
  // As a member it outlives the databases and tables declared in a test body, which are destroyed
  // before the fixture.
  test::TempDir folder_;
};

TEST_F(VASKORDBDataSetTest, PurposesHoldTheDatabaseUntilTheLastIsReleased) {
  TVASKORDBDataSet data(nullptr);
  data.SetDatabaseName(folder_.Path() + "/");
  // The result tells whether the purpose was held before the call, not whether the call worked:
  // false on a first take, true on a repeated one, and true on a release that had something to
  // release.
  EXPECT_FALSE(data.UseDatabase(dpTableOperation, true));
  TVASKORDatabase* database = data.Database();
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->Temporary());
  // The checks at the end expect the database to be gone once no dataset uses it, so it must not
  // keep its connection.
  database->SetKeepConnection(false);
  EXPECT_EQ(database->DataSetCount(), 1);
  EXPECT_FALSE(data.UseDatabase(dpFieldDefs, true));
  EXPECT_TRUE(data.UseDatabase(dpFieldDefs, true)) << "a purpose taken twice is held once";
  EXPECT_EQ(GetDefaultSession()->FindDatabase(folder_.Path() + "/"), database);

  EXPECT_EQ(ErrorOf([&] { data.SetDatabaseName("Other"); }),
            "Cannot perform this operation on an open database");
  EXPECT_TRUE(data.UseDatabase(dpTableOperation, false));
  EXPECT_EQ(data.Database(), database);
  EXPECT_FALSE(data.UseDatabase(dpTableOperation, false)) << "releasing a free purpose changes nothing";
  // One release undoes the two takes of dpFieldDefs, since purposes are marked and not counted. It
  // was the last one held, so `database` must not be used from here on; the remaining checks go
  // through the dataset and the session.
  EXPECT_TRUE(data.UseDatabase(dpFieldDefs, false));
  EXPECT_EQ(data.Database(), nullptr);
  EXPECT_EQ(GetDefaultSession()->FindDatabase(folder_.Path() + "/"), nullptr)
      << "the database made for the folder went with its last user";
}

TEST_F(VASKORDBDataSetTest, NamesAndUnknownSessions) {
  TVASKORDBDataSet data(nullptr);
  // Backslashes are turned into forward slashes when the name is stored, so the name read back
  // differs from the one given.
  data.SetDatabaseName("C:\\Data\\Shop");
  EXPECT_EQ(data.DatabaseName(), "C:/Data/Shop");
  // An unknown session name is accepted here. It is looked up when a purpose is taken, and that is
  // where the error arises.
  data.SetSessionName("Nowhere");
  EXPECT_EQ(ErrorOf([&] { data.UseDatabase(dpTableOperation, true); }),
            "Session name 'Nowhere' is not valid");
  EXPECT_EQ(data.Database(), nullptr) << "no purpose is marked after a failure";
  data.SetSessionName("");
  // Passes because nothing is held. A purpose left marked by the failed call would make this
  // raise, as in the test above.
  data.SetDatabaseName("Other");
}

TEST_F(VASKORDBDataSetTest, AClosedTableOperationBindsOnlyForTheCall) {
  TVASKORDatabase database(nullptr);
  database.SetDatabaseName("Shop");
  database.SetDirectory(folder_.Path());
  database.SetKeepConnection(false);
  TVASKORTable table(nullptr);
  table.SetDatabaseName("Shop");
  table.SetTableName("items");
  table.FieldDefs().Add("A", ftInteger);
  table.CreateTable(0, 1, 0, false, "", "Items", 4096, 512, 0, "", nullptr, "", "");
  // The table is still closed, so creating it and reading its description each take the database
  // and give it back, which leaves the reference count at 0.
  EXPECT_EQ(table.GetDescription(), "Items");
  EXPECT_EQ(table.Database(), nullptr);
  EXPECT_EQ(database.ReferenceCount(), 0);
  EXPECT_FALSE(database.Connected()) << "without KeepConnection the database closes with its last user";

  table.Open();
  EXPECT_EQ(table.Database(), &database);
  EXPECT_TRUE(table.Exists());
  // An open table is refused with the text about an open dataset, while a dataset that merely
  // holds purposes gets the one about an open database.
  EXPECT_EQ(ErrorOf([&] { table.SetDatabaseName("Elsewhere"); }),
            "Cannot perform this operation on an open dataset");
  table.Close();
  EXPECT_EQ(table.Database(), nullptr);
}

TEST_F(VASKORDBDataSetTest, ADatabaseMadeBeforeItsSessionMovesToItWhenADataSetNeedsIt) {
  TVASKORDatabase database(nullptr);
  database.SetSessionName("Late");  // no such session yet: the database stays with the default one
  database.SetDatabaseName("Shop");
  database.SetDirectory(folder_.Path());
  EXPECT_EQ(database.Session(), GetDefaultSession());
  // Declared after `database`, so it is destroyed first, while the database still belongs to it.
  TVASKORSession late(nullptr);
  late.SetSessionName("Late");
  TVASKORTable table(nullptr);
  table.SetSessionName("Late");
  table.SetDatabaseName("Shop");
  table.SetTableName("items");
  table.FieldDefs().Add("A", ftInteger);
  // This call is the first to need the database. The session "Late" has no "Shop" of its own, but
  // the default session holds one that names "Late", and that one moves over before the table is
  // opened.
  table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  EXPECT_EQ(database.Session(), &late);
  EXPECT_EQ(late.FindDatabase("Shop"), &database);
  EXPECT_EQ(GetDefaultSession()->FindDatabase("Shop"), nullptr);
  table.Open();
  EXPECT_EQ(table.Database(), &database);
  table.Close();
}

TEST_F(VASKORDBDataSetTest, ADatabaseMadeBeforeItsSessionMovesToItWhenADataSetBindsIt) {
  TVASKORDatabase database(nullptr);
  database.SetDatabaseName("Shop");
  database.SetDirectory(folder_.Path());
  database.SetSessionName("Later");  // no such session yet: the database stays where it was made
  ASSERT_EQ(GetDefaultSession()->FindDatabase("Shop"), &database);
  TVASKORSession later(nullptr);
  later.SetSessionName("Later");
  // Naming the session moves nothing by itself; the database waits for a dataset that asks for it
  // there.
  ASSERT_EQ(later.FindDatabase("Shop"), nullptr);

  TVASKORDBDataSet data(nullptr);
  data.SetSessionName("Later");
  data.SetDatabaseName("Shop");
  // Taking a purpose is enough to cause the move, without a table operation or a file in the
  // folder.
  data.UseDatabase(dpTableOperation, true);
  EXPECT_EQ(data.Database(), &database);
  EXPECT_EQ(database.Session(), &later);
  EXPECT_EQ(GetDefaultSession()->FindDatabase("Shop"), nullptr);
  data.UseDatabase(dpTableOperation, false);
}

TEST_F(VASKORDBDataSetTest, ProviderTransactionsHoldTheDatabase) {
  TVASKORDatabase database(nullptr);
  database.SetDatabaseName("Shop");
  database.SetDirectory(folder_.Path());
  TVASKORDBDataSet data(nullptr);
  data.SetDatabaseName("Shop");
  EXPECT_FALSE(data.PSInTransaction());
  // Starting a transaction binds the database without a call to UseDatabase, and the binding lasts
  // until PSEndTransaction.
  data.PSStartTransaction();
  EXPECT_TRUE(data.PSInTransaction());
  EXPECT_TRUE(database.InTransaction());
  EXPECT_EQ(data.Database(), &database);
  data.PSEndTransaction(false);
  EXPECT_FALSE(database.InTransaction());
  EXPECT_EQ(data.Database(), nullptr) << "the end of the transaction releases the database";
  // Ending without a start raises, and this failure must not leave the database bound either.
  EXPECT_EQ(ErrorOf([&] { data.PSEndTransaction(true); }), "Database 'Shop' has no active transaction");
  EXPECT_EQ(data.Database(), nullptr);

  data.PSStartTransaction();
  data.PSEndTransaction(true);
  EXPECT_FALSE(data.PSInTransaction());
  EXPECT_FALSE(data.PSIsSQLBased());
  EXPECT_EQ(data.PSGetQuoteChar(), "\"");
}

}  // namespace
}  // namespace vaskor
