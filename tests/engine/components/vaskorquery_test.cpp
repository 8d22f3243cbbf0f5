// Tests of the query component: the statement loop of scripts, parameters and their binding, the
// error actions, progress and cancel, master links, provider calls and the database component's
// Execute, on a local database and on one a loopback server publishes.
#include "engine/components/vaskorquery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/components/blobstream.h"
#include "engine/components/callbackparams.h"
#include "engine/components/vaskortable.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "platform/dataset/datasource.h"
#include "tests/engine/components/component_fixture.h"
#include "tests/support/server_fixture.h"

namespace vaskor {
namespace {

using Lines = std::vector<std::string>;

// Every record of the open dataset, fields joined by '|', from the first on.
Lines QueryRows(TDataSet& data) {
  // Needs an open dataset. The loop leaves the cursor past the last record, so a caller who wants
  // to edit afterwards must first move it back, as the live-query test does with Last().
  Lines rows;
  data.First();
  while (!data.Eof()) {
    std::string row;
    // A null field adds no text but keeps its separator, so a record with the values n1000, 0 and
    // null becomes "n1000|0|". The separator is not escaped inside values.
    for (int i = 0; i < data.FieldCount(); ++i) row += (i > 0 ? "|" : "") + data.Fields(i).AsString();
    rows.push_back(row);
    data.Next();
  }
  return rows;
}

// The query on "Shop" over the table items (Name string 20, Amount integer, primary index on Name).
class QueryTest : public test::ShopTest {
 protected:
  void SetUp() override {
    test::ShopTest::SetUp();
    test::CreateTableFiles(folder_.Path(), "items");
    query_ = NewQuery();
  }
  void TearDown() override {
    // The member would otherwise live until the fixture object is destroyed, which is after the
    // base TearDown has run, so the query is let go first.
    query_.reset();
    test::ShopTest::TearDown();
  }

  std::unique_ptr<TVASKORQuery> NewQuery() {
    // No owner component is given, so the unique_ptr alone decides when the query is destroyed.
    auto query = std::make_unique<TVASKORQuery>(nullptr);
    query->SetDatabaseName("Shop");
    return query;
  }
  // Runs the text through a query of its own.
  int32_t Run(const std::string& sql) {
    // A separate query leaves the text, parameters and open state of query_ untouched, so a test
    // can change the table while query_ is prepared. The count returned is the sum over the
    // statements of the text.
    auto query = NewQuery();
    query->SetSQLText(sql);
    query->ExecuteSQL();
    return query->AffectedRows();
  }
  Lines Items() {
    // Reads the table afresh instead of through the query under test. ORDER BY Name makes the
    // expected rows independent of the order in which they are stored.
    auto query = NewQuery();
    query->SetSQLText("SELECT Name, Amount FROM items ORDER BY Name");
    query->Open();
    return QueryRows(*query);
  }
  void Fill(int count) {
    // Starting the numbers at 1000 gives names of equal width, so text order and number order
    // agree: Fill(3) makes n1000|0, n1001|1 and n1002|2. A second call on the same table would
    // repeat the same names.
    for (int i = 0; i < count; ++i) {
      Run("INSERT INTO items (Name, Amount) VALUES ('n" + std::to_string(1000 + i) + "', " +
          std::to_string(i) + ")");
    }
  }

  std::unique_ptr<TVASKORQuery> query_;
};

// ---- The statement loop

TEST_F(QueryTest, ScriptsRunEveryStatementInOrder) {
  struct Case {
    const char* Name;
    std::string Sql;
    // Counted through BeforeExecute, which comes once for a real statement. Empty text between
    // semicolons and trailing comments must not add to it: the text ";a;b" counts 2.
    int Statements;
    // The sum over the whole script, in which a select counts the rows it returns. Two inserts and
    // an update of both rows give 1 + 1 + 2 = 4; an insert, a select of that one row and another
    // insert give 1 + 1 + 1 = 3.
    int32_t Affected;
    Lines Rows;
  };
  const std::string insertA = "INSERT INTO items (Name, Amount) VALUES ('a', 1)";
  const std::string insertB = "INSERT INTO items (Name, Amount) VALUES ('b', 2)";
  const Case cases[] = {
      {"one statement", insertA, 1, 1, {"a|1"}},
      {"two statements", insertA + ";\r\n" + insertB, 2, 2, {"a|1", "b|2"}},
      {"empty statements between semicolons", insertA + ";;\r\n ; " + insertB, 2, 2, {"a|1", "b|2"}},
      {"leading empty statement", ";" + insertA + ";" + insertB, 2, 2, {"a|1", "b|2"}},
      {"comments after the last semicolon", insertA + ";\r\n-- done\r\n/* end */\r\n", 1, 1, {"a|1"}},
      {"comment between statements", insertA + "; /* b next */ " + insertB + ";", 2, 2, {"a|1", "b|2"}},
      {"an update sums its rows with the inserts",
       insertA + ";" + insertB + ";UPDATE items SET Amount = Amount + 10",
       3,
       4,
       {"a|11", "b|12"}},
      {"a select in the middle", insertA + ";SELECT * FROM items;" + insertB, 3, 3, {"a|1", "b|2"}},
  };
  for (const Case& c : cases) {
    // The cases share one table, so it is emptied first; otherwise the rows of the case before
    // would show up in both the count and the comparison.
    Run("DELETE FROM items");
    auto query = NewQuery();
    int statements = 0;
    query->BeforeExecute = [&](TComponent&) { ++statements; };
    query->SetSQLText(c.Sql);
    query->ExecuteSQL();
    EXPECT_EQ(statements, c.Statements) << c.Name;
    EXPECT_EQ(query->AffectedRows(), c.Affected) << c.Name;
    // Each script here ends in an insert or an update, so there is no result to stay open on, even
    // where a select ran in the middle.
    EXPECT_FALSE(query->Active()) << c.Name;
    EXPECT_EQ(Items(), c.Rows) << c.Name;
  }
}

TEST_F(QueryTest, AMiddleSelectsResultIsFreedBeforeTheNextStatement) {
  Fill(3);
  TDataDirectory& directory = *database_->EngineDirectory();
  // Takes the directory's count of statements just as each statement is about to run. A value of 1
  // means only that statement exists; a select result still held from the step before would make
  // it 2.
  std::vector<size_t> statementsLive;
  query_->BeforeExecute = [&](TComponent&) { statementsLive.push_back(directory.StatementCount()); };
  query_->SetSQLText(
      "SELECT * FROM items ORDER BY Amount DESC;SELECT * FROM items WHERE Amount > 0;"
      "UPDATE items SET Amount = 5");
  query_->ExecuteSQL();
  EXPECT_EQ(statementsLive, (std::vector<size_t>{1, 1, 1}));
  // The first select returns 3 rows, the second returns the amounts 1 and 2, and the update
  // touches all 3, which makes 8.
  EXPECT_EQ(query_->AffectedRows(), 3 + 2 + 3);
}

TEST_F(QueryTest, ExecuteSqlOpensOnASelectOnly) {
  Fill(2);
  query_->SetSQLText("SELECT Name FROM items ORDER BY Name");
  query_->ExecuteSQL();
  ASSERT_TRUE(query_->Active());
  EXPECT_EQ(QueryRows(*query_), (Lines{"n1000", "n1001"}));
  query_->Close();
  query_->SetSQLText("UPDATE items SET Amount = 3");
  query_->ExecuteSQL();
  EXPECT_FALSE(query_->Active());
  EXPECT_EQ(query_->AffectedRows(), 2);
  // The last statement gives the result: a script ending in a select opens on it.
  query_->SetSQLText("UPDATE items SET Amount = 4; SELECT Amount FROM items");
  query_->ExecuteSQL();
  ASSERT_TRUE(query_->Active());
  EXPECT_EQ(QueryRows(*query_), (Lines{"4", "4"}));
}

TEST_F(QueryTest, OpeningAScriptWithoutAResultFailsAfterRunningIt) {
  Fill(2);
  query_->SetSQLText("UPDATE items SET Amount = 9");
  // The text is run before the lack of a result is noticed, so the error does not mean that
  // nothing happened: the update stays in the table, and opening again would run it again.
  EXPECT_EQ(ErrorOf([&] { query_->Open(); }), "Error creating table handle");
  EXPECT_FALSE(query_->Active());
  EXPECT_EQ(Items(), (Lines{"n1000|9", "n1001|9"}));
}

TEST_F(QueryTest, ErrorTexts) {
  struct Case {
    const char* Name;
    std::string Sql;
    // Only the action runs inside ErrorOf. Setting the text happens before it, so a text that is
    // empty or has no statement must be accepted by SetSQLText and refused only when it is used.
    std::function<void(TVASKORQuery&)> Action;
    std::string Message;
  };
  const Case cases[] = {
      {"no text, run", "", [](TVASKORQuery& q) { q.ExecuteSQL(); }, "No SQL statement available"},
      {"no text, prepare", "", [](TVASKORQuery& q) { q.Prepare(); }, "No SQL statement available"},
      {"only a comment", "-- nothing\r\n", [](TVASKORQuery& q) { q.ExecuteSQL(); },
       "No SQL statement available"},
      {"only semicolons", " ; ;", [](TVASKORQuery& q) { q.ExecuteSQL(); }, "No SQL statement available"},
      {"no result to open", "DELETE FROM items", [](TVASKORQuery& q) { q.Open(); },
       "Error creating table handle"},
      {"untyped parameter", "SELECT * FROM items WHERE Name = :who", [](TVASKORQuery& q) { q.ExecuteSQL(); },
       "No parameter type for parameter 'who'"},
      {"parameter of a type without a value", "SELECT * FROM items WHERE Name = :who",
       [](TVASKORQuery& q) {
         // Having a type gets the parameter past the "No parameter type" check, so the run reaches
         // the conversion of its value and fails there with the other message.
         q.ParamByName("who").SetDataType(ftDataSet);
         q.ExecuteSQL();
       },
       "Field 'who' is of an unsupported type"},
      {"parameter not declared", "SELECT * FROM items WHERE Name = :who",
       [](TVASKORQuery& q) { q.ParamByName("whom"); }, "Parameter 'whom' not found"},
      {"prepare while open", "SELECT * FROM items",
       [](TVASKORQuery& q) {
         // Opening succeeds here; the refused call is UnPrepare, which needs the query closed.
         q.Open();
         q.UnPrepare();
       },
       "Cannot perform this operation on an open dataset"},
  };
  for (const Case& c : cases) {
    auto query = NewQuery();
    query->SetSQLText(c.Sql);
    EXPECT_EQ(ErrorOf([&] { c.Action(*query); }), c.Message) << c.Name;
  }
  // Engine errors carry the position in the whole text.
  query_->SetSQLText("DELETE FROM items;\r\nSELECT FROM WHERE");
  try {
    query_->ExecuteSQL();
    // ADD_FAILURE records the failure without throwing, so the handler below sees engine errors
    // only. An exception of another type leaves the test and fails it as well.
    ADD_FAILURE() << "the second statement parses";
  } catch (const EVASKOREngineError& error) {
    EXPECT_NE(std::string(error.what()).find("line 3"), std::string::npos) << error.what();
  }
}

// ---- Parameters

TEST_F(QueryTest, ParametersAreBoundByNameAndShowTheFirstStatementAfterAScript) {
  query_->SetSQLText(
      "INSERT INTO items (Name, Amount) VALUES (:Name, :Amount);\r\n"
      "UPDATE items SET Amount = Amount * :factor WHERE Name = :name");
  // The script names three different parameters, but the list holds those of the first statement
  // only. "factor" cannot be set until the second statement's turn comes.
  ASSERT_EQ(query_->Params().Count(), 2);
  query_->ParamByName("Name").SetAsString("p");
  // Names are matched without regard to case: "amount" finds the parameter written as :Amount.
  query_->ParamByName("amount").SetAsInteger(6);
  std::vector<std::string> seen;
  // Called for each statement once its own parameters are in place and before they are bound. This
  // makes it the only point where a value for a later statement's new parameter can be given.
  query_->OnGetParams = [&](TComponent& sender) {
    auto& query = static_cast<TVASKORQuery&>(sender);
    std::string names;
    for (int i = 0; i < query.Params().Count(); ++i) names += query.Params().Items(i).Name() + ",";
    seen.push_back(names);
    // The event also comes for the first statement, which has no "factor", so the lookup has to
    // accept a null answer instead of using ParamByName, which raises an error.
    if (TVASKORParam* factor = query.Params().FindParam("factor"); factor != nullptr) factor->SetAsInteger(7);
  };
  query_->ExecuteSQL();
  // The second statement's "name" kept the value of the first's "Name".
  EXPECT_EQ(seen, (std::vector<std::string>{"Name,Amount,", "factor,Name,"}));
  // The insert stores 6 and the update multiplies it by 7, which gives 42. This fails if either
  // the carried name or the factor set in the event is lost.
  EXPECT_EQ(Items(), (Lines{"p|42"}));
  EXPECT_EQ(query_->AffectedRows(), 2);
  // After the script the list is back at the first statement's two parameters with their values,
  // so the query can be run again without setting them anew.
  ASSERT_EQ(query_->Params().Count(), 2);
  EXPECT_EQ(query_->Params().Items(0).Name(), "Name");
  EXPECT_EQ(query_->Params().Items(0).AsString(), "p");
  // The statement is shown with its named parameters turned into "?" markers, and the text ends in
  // a line break that the program did not write.
  EXPECT_EQ(query_->StatementText(), "INSERT INTO items (Name, Amount) VALUES (?, ?)\r\n");
}

TEST_F(QueryTest, ChangingTheTextKeepsSurvivingValuesAndTheSameTextKeepsTheQueryOpen) {
  Fill(3);
  query_->SetSQLText("SELECT * FROM items WHERE Amount >= :low");
  query_->ParamByName("low").SetAsInteger(1);
  query_->Open();
  EXPECT_EQ(query_->RecordCount(), 2);
  // Assigning an equal text is no change: the result stays open. The next assignment differs, so
  // it closes the query and rebuilds the parameter list.
  query_->SetSQLText("SELECT * FROM items WHERE Amount >= :low");
  EXPECT_TRUE(query_->Active());
  query_->SetSQLText("SELECT * FROM items WHERE Amount >= :LOW AND Amount < :high");
  EXPECT_FALSE(query_->Active());
  ASSERT_EQ(query_->Params().Count(), 2);
  // :LOW takes over the value 1 from :low, since names match regardless of case, while :high is
  // new and starts out null.
  EXPECT_EQ(query_->Params().Items(0).AsInteger(), 1);
  EXPECT_TRUE(query_->Params().Items(1).IsNull());
  // With the check off, a new text no longer rebuilds the list, so it keeps the two old parameters
  // although the text names only :n.
  query_->SetParamCheck(false);
  query_->SetSQLText("SELECT * FROM items WHERE Name = :n");
  EXPECT_EQ(query_->Params().Count(), 2) << "without ParamCheck the parameters stay as they are";
}

TEST_F(QueryTest, ParameterValuesOfEveryKindReachTheStatement) {
  Run("CREATE TABLE kinds (ID INTEGER, Txt MEMO, Note MEMO, Flag BOOLEAN, Amount FLOAT)");
  const std::string longText(600, 'x');
  // The line break and the length of over 2000 characters show that the memo arrives whole and
  // unaltered, not cut at a line end or at the size of a short string.
  const std::string note = std::string("line\r\n") + std::string(2000, 'm');
  query_->SetSQLText(
      "INSERT INTO kinds (ID, Txt, Note, Flag, Amount) VALUES (:id, :txt, :note, :flag, :amount)");
  query_->ParamByName("id").SetAsInteger(1);
  query_->ParamByName("txt").SetAsString(longText);  // longer than an inline string: sent as a memo
  query_->ParamByName("note").SetAsMemo(note);
  query_->ParamByName("flag").SetAsBoolean(true);
  query_->ParamByName("amount").SetAsFloat(2.5);
  query_->ExecuteSQL();
  // The second run sets only three of the five parameters. Flag and Amount keep their values from
  // the first run, which is why row 2 also ends in True|2.5.
  query_->ParamByName("id").SetAsInteger(2);
  query_->ParamByName("note").SetAsMemo("");
  query_->ParamByName("txt").SetAsMemo("short");
  query_->ExecuteSQL();
  auto read = NewQuery();
  read->SetSQLText("SELECT ID, Txt, Note, Flag, Amount FROM kinds ORDER BY ID");
  read->Open();
  Lines rows;
  for (read->First(); !read->Eof(); read->Next()) {
    std::string row = read->Fields(0).AsString();
    // The two memo columns are read through a blob stream, with the buffer sized from the stream
    // itself. The empty memo of row 2 has size 0 and adds nothing between its separators.
    for (int i : {1, 2}) {
      TVASKORBlobStream stream(read->Fields(i), bmRead);
      std::string text(static_cast<size_t>(stream.Size()), '\0');
      stream.Read(text.data(), static_cast<int32_t>(text.size()));
      row += "|" + text;
    }
    rows.push_back(row + "|" + read->Fields(3).AsString() + "|" + read->Fields(4).AsString());
  }
  EXPECT_EQ(rows, (Lines{"1|" + longText + "|" + note + "|True|2.5", "2|short||True|2.5"}));
}

// One prepared query run again and again: each run binds the values, types and sizes its parameters
// have then, never those of the run before.
TEST_F(QueryTest, EachRunOfAPreparedQueryBindsItsParametersAsTheyAreThen) {
  Fill(4);
  struct Case {
    const char* Name;
    // The parameters are not reset between cases, so a setter that touches only one leaves the
    // other as the case before had it. "The amount null" still looks for n1003, for example.
    // Moving a case can therefore change the rows expected of those after it.
    std::function<void(TVASKORParam& name, TVASKORParam& amount)> Set;
    Lines Rows;
  };
  const Case cases[] = {
      {"text and integer",
       [](TVASKORParam& n, TVASKORParam& a) {
         n.SetAsString("n1001");
         a.SetAsInteger(1);
       },
       {"n1001|1"}},
      {"other values of the same types",
       [](TVASKORParam& n, TVASKORParam& a) {
         n.SetAsString("n1002");
         a.SetAsInteger(2);
       },
       {"n1002|2"}},
      {"a longer text", [](TVASKORParam& n, TVASKORParam&) { n.SetAsString("n1002 and more"); }, {}},
      {"a shorter text, the amount now a float",
       [](TVASKORParam& n, TVASKORParam& a) {
         n.SetAsString("n1003");
         a.SetAsFloat(3.0);
       },
       {"n1003|3"}},
      {"the amount null", [](TVASKORParam&, TVASKORParam& a) { a.Clear(); }, {}},
      {"a text longer than an inline one",
       [](TVASKORParam& n, TVASKORParam& a) {
         n.SetAsString(std::string(600, 'n'));
         a.SetAsInteger(0);
       },
       {}},
      {"back to the first types",
       [](TVASKORParam& n, TVASKORParam& a) {
         n.SetAsString("n1000");
         a.SetAsInteger(0);
       },
       {"n1000|0"}},
  };
  query_->SetSQLText("SELECT Name, Amount FROM items WHERE Name = :n AND Amount = :a");
  // Gives both parameters a type before Prepare. The values themselves do not matter, because each
  // case sets what it needs before it opens the query.
  query_->ParamByName("n").SetAsString("");
  query_->ParamByName("a").SetAsInteger(0);
  query_->Prepare();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Set(query_->ParamByName("n"), query_->ParamByName("a"));
    query_->Open();
    // A comparison with null is true for no row, so the case with the cleared amount expects an
    // empty result even though the name n1003 exists.
    EXPECT_EQ(QueryRows(*query_), c.Rows);
    // Close ends the result but not the preparation, so the next case opens the same prepared
    // statement with new values, and in some cases with new types or sizes.
    query_->Close();
  }
  // Another text with the parameters the other way round: each value goes to its own marker.
  query_->SetSQLText("SELECT Name, Amount FROM items WHERE Amount = :a AND Name = :n");
  // The amount is now the first marker and the name the second. Values bound by the positions of
  // the former text would compare Amount with "n1003" and Name with 3.
  query_->ParamByName("a").SetAsInteger(3);
  query_->ParamByName("n").SetAsString("n1003");
  query_->Open();
  EXPECT_EQ(QueryRows(*query_), (Lines{"n1003|3"}));
}

TEST_F(QueryTest, ANullStringParameterIsTakenWhereAMemoIs) {
  Run("CREATE TABLE notes (ID INTEGER, Note MEMO)");
  Run("INSERT INTO notes (ID, Note) VALUES (1, 'kept')");
  // Each way a program leaves a text parameter without a value.
  struct Case {
    const char* Name;
    // All of these must end up as null in the memo column. That includes text of blanks only and
    // an empty fixed-character value, where a value has in fact been assigned.
    std::function<void(TVASKORParam&)> Unset;
  };
  const Case cases[] = {
      {"typed, never set", [](TVASKORParam& p) { p.SetDataType(ftString); }},
      {"set, then cleared",
       [](TVASKORParam& p) {
         p.SetAsString("gone");
         p.Clear();
       }},
      {"blank text", [](TVASKORParam& p) { p.SetAsString("   "); }},
      {"fixed characters, empty",
       [](TVASKORParam& p) {
         p.SetDataType(ftFixedChar);
         p.SetValue(TVariant(std::string()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Row 1 gets its text back, so the null found below must come from this case and not from the
    // one before.
    Run("UPDATE notes SET Note = 'kept'");
    query_->SetSQLText("UPDATE notes SET Note = :note WHERE ID = :id");
    query_->ParamByName("id").SetAsInteger(1);
    c.Unset(query_->ParamByName("note"));
    ASSERT_NO_THROW(query_->ExecuteSQL());
    EXPECT_EQ(query_->AffectedRows(), 1);
    query_->SetSQLText("INSERT INTO notes (ID, Note) VALUES (2, :note)");
    // The new text carries the value of :note over from the update, so the parameter is unset
    // again to let the insert go through the same steps.
    c.Unset(query_->ParamByName("note"));
    ASSERT_NO_THROW(query_->ExecuteSQL());
    auto read = NewQuery();
    read->SetSQLText("SELECT ID FROM notes WHERE Note IS NULL ORDER BY ID");
    read->Open();
    // Row 1 shows the null written by the update and row 2 the one written by the insert, so both
    // ways into the column are checked at once.
    EXPECT_EQ(QueryRows(*read), (Lines{"1", "2"}));
    read->Close();
    // Takes the inserted row away so that the next case can insert ID 2 again and still expect
    // exactly one row of each ID.
    Run("DELETE FROM notes WHERE ID = 2");
  }
}

// ---- Fields across Close and Open

// The dataset's fields as "name type size", in order.
Lines FieldLayout(TDataSet& data) {
  Lines layout;
  for (int i = 0; i < data.FieldCount(); ++i) {
    // The type appears as the number of its enumerator, so expected texts have to be built with
    // std::to_string. Integer fields report size 0, strings their declared length.
    const TField& field = data.Fields(i);
    layout.push_back(field.FieldName() + " " + std::to_string(field.DataType()) + " " +
                     std::to_string(field.Size()));
  }
  return layout;
}

// A prepared query opened again with another parameter keeps its fields: a caller's hold on one reads the
// new row, and the field is as fresh as a new one would be (its label back to the column's).
TEST_F(QueryTest, FieldsHeldAcrossCloseAndOpenOfTheSameLayoutReadTheNewRow) {
  Fill(3);
  query_->SetSQLText("SELECT Name, Amount FROM items WHERE Amount = :a");
  query_->ParamByName("a").SetAsInteger(0);
  query_->Prepare();
  query_->Open();
  // These references are taken once and not renewed inside the loop. They stay usable only because
  // the query reuses the same field objects when the layout is unchanged, which the address
  // comparisons below check.
  TField& name = query_->Fields(0);
  TField& amount = query_->Fields(1);
  // Changes the label so that the loop can see it go back to the column's name on reopening.
  // Keeping the field object must not keep what the program set on it.
  name.SetDisplayLabel("Caption");
  for (const int a : {1, 2, 0}) {
    SCOPED_TRACE(a);
    query_->Close();
    // While closed the query reports no fields, even though the objects are kept for the next
    // opening.
    EXPECT_EQ(query_->FieldCount(), 0);
    query_->ParamByName("a").SetAsInteger(a);
    query_->Open();
    ASSERT_EQ(query_->FieldCount(), 2);
    EXPECT_EQ(&query_->Fields(0), &name);
    EXPECT_EQ(&query_->Fields(1), &amount);
    EXPECT_EQ(&query_->FieldByName("Amount"), &amount);
    // Fill ties the name to the amount, so the amount 2 must bring n1002. A field still reading
    // the former row would show another name.
    EXPECT_EQ(name.AsString(), "n" + std::to_string(1000 + a));
    EXPECT_EQ(amount.AsInteger(), a);
    EXPECT_EQ(name.DisplayLabel(), "Name");
  }
}

// Each step opens a result whose layout differs from the last one's in one way only; its fields must be
// the result's own, never the ones kept from before.
TEST_F(QueryTest, AResultOfAnotherLayoutGetsFieldsOfItsOwn) {
  Fill(2);
  struct Step {
    const char* Alter;  // run on the closed query before it opens again; may be empty
    const char* Sql;
    Lines Layout;
    Lines Rows;
  };
  const std::string text = std::to_string(ftString);
  const std::string integer = std::to_string(ftInteger);
  const Step steps[] = {
      {"",
       "SELECT Name, Amount FROM items ORDER BY Name",
       {"Name " + text + " 20", "Amount " + integer + " 0"},
       {"n1000|0", "n1001|1"}},
      // The same columns the other way round.
      {"",
       "SELECT Amount, Name FROM items ORDER BY Name",
       {"Amount " + integer + " 0", "Name " + text + " 20"},
       {"0|n1000", "1|n1001"}},
      // One name, another type.
      {"", "SELECT Amount AS Name FROM items ORDER BY Amount", {"Name " + integer + " 0"}, {"0", "1"}},
      {"", "SELECT Name FROM items ORDER BY Name", {"Name " + text + " 20"}, {"n1000", "n1001"}},
      // The same statement over a table altered in between: a column wider, then one more.
      {"ALTER TABLE items REDEFINE Name VARCHAR(30)",
       "SELECT * FROM items ORDER BY Name",
       {"Name " + text + " 30", "Amount " + integer + " 0"},
       {"n1000|0", "n1001|1"}},
      {"ALTER TABLE items ADD Extra INTEGER",
       "SELECT * FROM items ORDER BY Name",
       {"Name " + text + " 30", "Amount " + integer + " 0", "Extra " + integer + " 0"},
       {"n1000|0|", "n1001|1|"}},
  };
  // The steps build on each other and on one query: the altered table stays altered, so Name has
  // size 30 from the fifth step on. Reordering the steps would change what each one compares with.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.Alter) + " " + step.Sql);
    query_->Close();
    if (*step.Alter != 0) {
      // The statement stays prepared unless the table cannot change under it.
      try {
        Run(step.Alter);
      } catch (const std::exception&) {
        // Reached when the alteration is refused while the statement is prepared. The second
        // attempt is not guarded, so a failure there fails the test.
        query_->UnPrepare();
        Run(step.Alter);
      }
    }
    // The last two steps use the same text, so setting it changes nothing. Only the altered table
    // differs, and the opening has to notice the added column by itself.
    query_->SetSQLText(step.Sql);
    query_->Open();
    EXPECT_EQ(FieldLayout(*query_), step.Layout);
    EXPECT_EQ(QueryRows(*query_), step.Rows);
  }
}

// ---- Errors and their actions

class QueryErrorTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // The amounts start at 0 and 1. The script adds 1, fails on a missing table, then adds 10, so
    // the rows tell how far it got: 11 and 12 if it went on to the commit, 0 and 1 if it was
    // rolled back.
    Fill(2);
    query_->SetSQLText(
        "START TRANSACTION;\r\n"
        "UPDATE items SET Amount = Amount + 1;\r\n"
        "SELECT * FROM missing;\r\n"
        "UPDATE items SET Amount = Amount + 10;\r\n"
        "COMMIT");
  }
};

TEST_F(QueryErrorTest, EachActionDecidesHowTheScriptGoesOn) {
  struct Case {
    const char* Name;
    std::vector<TAbortAction> Answers;  // per call; past the end the action is left as it came
    bool Raises;
    // True where the run ends in EAbort, which is what the abort answer raises. With no handler
    // the original error reaches the caller instead.
    bool Silent;
    // A retry runs the failing statement again, and since the table is still missing the handler
    // is called once more: retry followed by continue makes 2 calls.
    int Calls;
    Lines Rows;
  };
  const Case cases[] = {
      {"no handler", {}, true, false, 0, {"n1000|0", "n1001|1"}},
      {"continue", {aaContinue}, false, false, 1, {"n1000|11", "n1001|12"}},
      {"abort rolls the script's transaction back", {aaAbort}, true, true, 1, {"n1000|0", "n1001|1"}},
      {"retry, then continue", {aaRetry, aaContinue}, false, false, 2, {"n1000|11", "n1001|12"}},
      // A handler that says nothing the second time gets continue, not the retry it gave before.
      {"a retry is not repeated unasked", {aaRetry}, false, false, 2, {"n1000|11", "n1001|12"}},
      {"retry, then abort", {aaRetry, aaAbort}, true, true, 2, {"n1000|0", "n1001|1"}},
  };
  for (const Case& c : cases) {
    // Cases that continue commit their changes, so both rows are set back to their starting
    // amounts before the next script runs.
    Run("UPDATE items SET Amount = 0 WHERE Name = 'n1000'");
    Run("UPDATE items SET Amount = 1 WHERE Name = 'n1001'");
    int calls = 0;
    std::vector<TAbortAction> received;
    if (c.Name != std::string("no handler")) {
      query_->OnQueryError = [&](TComponent&, const std::exception&, TAbortAction& action) {
        // Records the action as it is handed in, before the answer overwrites it. It must be
        // aaContinue on each call, also on the one after a retry.
        received.push_back(action);
        // Once the answers are used up the action is left alone, and the incoming aaContinue takes
        // effect.
        if (calls < static_cast<int>(c.Answers.size())) action = c.Answers[static_cast<size_t>(calls)];
        // Bounded whatever the component does.
        if (++calls > 5) action = aaAbort;
      };
    } else {
      query_->OnQueryError = nullptr;
    }
    bool raised = false;
    bool silent = false;
    try {
      query_->ExecuteSQL();
    } catch (const EAbort&) {
      // Handlers are tried in order, so EAbort is named before the general exception; this is how
      // a silent abort is told apart from an ordinary error.
      raised = silent = true;
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.Raises) << c.Name;
    EXPECT_EQ(silent, c.Silent) << c.Name;
    EXPECT_EQ(calls, c.Calls) << c.Name;
    for (TAbortAction action : received) EXPECT_EQ(action, aaContinue) << c.Name;
    // Whatever the answer, no transaction may be left open: the script's own COMMIT ends it when
    // the run continues, and the rollback ends it otherwise.
    EXPECT_FALSE(database_->InTransaction()) << c.Name;
    EXPECT_EQ(Items(), c.Rows) << c.Name;
    // Whether the script finished or broke off at its third statement, the query shows its first
    // statement again.
    EXPECT_EQ(query_->StatementText(), "START TRANSACTION\r\n") << c.Name;
  }
}

TEST_F(QueryTest, ATransactionTheScriptDidNotStartIsLeftToTheCaller) {
  Fill(1);
  // The transaction belongs to the caller here. The same abort that rolls back a transaction
  // started by the script must leave this one open.
  database_->StartTransaction();
  query_->SetSQLText("UPDATE items SET Amount = 5; SELECT * FROM missing");
  query_->OnQueryError = [](TComponent&, const std::exception&, TAbortAction& action) { action = aaAbort; };
  EXPECT_THROW(query_->ExecuteSQL(), EAbort);
  EXPECT_TRUE(database_->InTransaction());
  database_->Rollback();
  // The update had already set the amount to 5 when the script failed. The caller's rollback takes
  // it back to 0, which shows that the update ran inside the caller's transaction.
  EXPECT_EQ(Items(), (Lines{"n1000|0"}));
}

// ---- Progress, plan, limits

TEST_F(QueryTest, ProgressReportsAndCancels) {
  Fill(200);
  std::vector<uint16_t> reports;
  query_->OnQueryProgress = [&](TComponent& sender, uint16_t percent, bool&) {
    EXPECT_EQ(&sender, query_.get());
    reports.push_back(percent);
  };
  query_->SetSQLText("UPDATE items SET Amount = 1");
  query_->ExecuteSQL();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);
  EXPECT_EQ(query_->AffectedRows(), 200);

  reports.clear();
  query_->OnQueryProgress = [&](TComponent&, uint16_t percent, bool& abort) {
    reports.push_back(percent);
    // Setting the flag at the first report stops the run without an exception: ExecuteSQL returns
    // normally and no further report comes.
    abort = true;
  };
  query_->SetSQLText("UPDATE items SET Amount = 2");
  query_->ExecuteSQL();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_LT(Items().size(), 201u);
  int changed = 0;
  // The separator is part of the comparison, so only an amount of exactly 2 counts. All rows held
  // 1 before, and fewer than 200 changed rows prove that the update was cut short.
  for (const std::string& row : Items()) changed += row.ends_with("|2") ? 1 : 0;
  EXPECT_LT(changed, 200);
}

TEST_F(QueryTest, PlanAndTimeAndRowLimit) {
  Fill(5);
  query_->SetSQLText("SELECT * FROM items WHERE Amount > 0");
  query_->SetWantPlan(true);
  query_->Open();
  EXPECT_GT(query_->PlanLines().Count(), 0);
  EXPECT_GE(query_->ExecutionSeconds(), 0.0);
  query_->Close();
  query_->SetWantPlan(false);
  // Preparing first makes the statement exist before the limit is set, so the limit has to reach a
  // statement that is already prepared and not only the next one.
  query_->Prepare();
  query_->SetMaxRowCount(2);
  ASSERT_NE(query_->Statement(), nullptr);
  EXPECT_EQ(query_->Statement()->MaxRowCount, 2);
  query_->Open();
  // Four of the five rows meet the condition, with amounts 1 to 4; the limit cuts the result to 2.
  EXPECT_EQ(query_->RecordCount(), 2);
  // The plan lines of the earlier run must not linger once the plan is no longer wanted.
  EXPECT_EQ(query_->PlanLines().Count(), 0);
}

TEST_F(QueryTest, ALiveResultIsEditedAndAReadOnlyQueryIsNot) {
  Fill(2);
  query_->SetRequestLive(true);
  query_->SetSQLText("SELECT * FROM items WHERE Amount = 1");
  query_->Open();
  ASSERT_EQ(query_->RecordCount(), 1);
  if (query_->GetCanModify()) {
    query_->Edit();
    query_->FieldByName("Amount").SetAsInteger(50);
    query_->Post();
    // Read through another query on the table, so this shows that the edit went past the result
    // set into the table itself. The new amount, 50, no longer meets the query's own condition.
    EXPECT_EQ(Items(), (Lines{"n1000|0", "n1001|50"}));
  } else {
    ADD_FAILURE() << "a live single-table result can be edited";
  }
  query_->Close();
  EXPECT_EQ(ErrorOf([&] {
              query_->Open();
              // The setting is refused because the query is open, and it stays open after the
              // error, so it has to be closed before the setting can be made.
              query_->SetReadOnly(true);
            }),
            "Cannot perform this operation on an open dataset");
  query_->Close();
  query_->SetReadOnly(true);
  query_->Open();
  EXPECT_FALSE(query_->GetCanModify());
}

TEST_F(QueryTest, ALiveResultOfSomeColumnsShowsAndEditsThoseColumns) {
  Fill(3);
  query_->SetRequestLive(true);
  query_->SetSQLText("SELECT Amount FROM items WHERE Amount > 0");
  query_->Open();
  ASSERT_EQ(query_->FieldCount(), 1);
  EXPECT_EQ(QueryRows(*query_), (Lines{"1", "2"}));
  // QueryRows left the cursor past the end; Last puts it on the record with amount 2, which
  // belongs to n1002.
  query_->Last();
  query_->Edit();
  // Index 0 counts within the selected columns. Amount is the second column of the table, so an
  // edit that used the table's own numbering would hit Name.
  query_->Fields(0).SetAsInteger(20);
  query_->Post();
  query_->Close();
  EXPECT_EQ(Items(), (Lines{"n1000|0", "n1001|1", "n1002|20"}));
}

// ---- Master links

TEST_F(QueryTest, ADetailQueryFollowsItsMastersRecord) {
  Fill(3);
  // n1000 gets two orders, n1002 one and n1001 none, so stepping through the master shows a
  // filled, an empty and again a filled detail.
  Run("CREATE TABLE orders (Item VARCHAR(20), Qty INTEGER)");
  Run("INSERT INTO orders VALUES ('n1000', 1); INSERT INTO orders VALUES ('n1000', 2);"
      "INSERT INTO orders VALUES ('n1002', 3)");
  TVASKORTable master(nullptr);
  master.SetDatabaseName("Shop");
  master.SetTableName("items");
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  query_->SetSQLText("SELECT Qty FROM orders WHERE Item = :Name ORDER BY Qty");
  query_->SetDataSource(&source);
  // The master is opened first so that it has a current record from which the detail's :Name can
  // take its value.
  master.Open();
  query_->Open();
  EXPECT_EQ(QueryRows(*query_), (Lines{"1", "2"}));
  // Nothing is called on the detail here: moving the master alone makes it run again with the new
  // name. n1001 has no orders, so the detail is empty but can still be read.
  master.Next();
  EXPECT_EQ(QueryRows(*query_), Lines{});
  master.Next();
  EXPECT_EQ(QueryRows(*query_), (Lines{"3"}));
  std::vector<TField*> masterFields, detailFields;
  // The link runs from a master field to a parameter of the same name, not to a field of the
  // detail, so the list of detail fields stays empty.
  query_->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0]->FieldName(), "Name");
  EXPECT_TRUE(detailFields.empty());
  // A parameter bound by the program keeps its value.
  query_->Close();
  // The master still stands on n1002, whose only order has the quantity 3. Getting 1 and 2 shows
  // that the value set by the program wins over the master's.
  query_->ParamByName("Name").SetAsString("n1000");
  query_->Open();
  EXPECT_EQ(QueryRows(*query_), (Lines{"1", "2"}));
  query_->Close();
  master.Close();
}

TEST_F(QueryTest, CircularLinksAreRefused) {
  auto second = NewQuery();
  TDataSource ofFirst(nullptr), ofSecond(nullptr);
  ofFirst.SetDataSet(query_.get());
  ofSecond.SetDataSet(second.get());
  // The shortest circle: the source's dataset is the query itself.
  EXPECT_EQ(ErrorOf([&] { query_->SetDataSource(&ofFirst); }), "Circular data links are not allowed");
  second->SetDataSource(&ofFirst);
  // The second query already follows query_, so letting query_ follow the second would close a
  // circle of two. The check has to look along the chain, not only at the query itself.
  EXPECT_EQ(ErrorOf([&] { query_->SetDataSource(&ofSecond); }), "Circular data links are not allowed");
  EXPECT_EQ(query_->DataSource(), nullptr);
  // Locals are destroyed in reverse order, so ofFirst goes before the query that uses it. The link
  // is dropped while both still exist.
  second->SetDataSource(nullptr);
}

// ---- Provider calls and the database component

TEST_F(QueryTest, ProviderCalls) {
  Fill(2);
  query_->SetSQLText("UPDATE items SET Amount = :v WHERE Name = :n");
  query_->ParamByName("v").SetAsInteger(8);
  TVASKORParams& copy = query_->PSGetParams();
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0).AsInteger(), 8);
  TVASKORParams given;
  given.Add("v").SetAsInteger(9);
  given.Add("n").SetAsString("n1001");
  // The values given replace the query's own: :v was 8 and is now 9, and only n1001 is updated
  // when the query runs.
  query_->PSSetParams(given);
  query_->PSExecute();
  EXPECT_EQ(Items(), (Lines{"n1000|0", "n1001|9"}));
  TVASKORParams none;
  query_->PSSetParams(none);
  EXPECT_EQ(query_->Params().Count(), 2) << "no parameters given: the query keeps its own";
  // An empty command text is ignored, so the text set earlier remains.
  query_->PSSetCommandText("");
  EXPECT_EQ(query_->SQLText(), "UPDATE items SET Amount = :v WHERE Name = :n\r\n");

  struct Case {
    std::string Sql;
    // The bare name, without quotes or brackets and without the alias that follows it. A statement
    // that names no table gives an empty text.
    std::string Table;
  };
  const Case cases[] = {
      {"SELECT * FROM items WHERE 1 = 1", "items"},
      {"select a from\r\n\"my table\" t", "my table"},
      {"UPDATE [old items] SET a = 1", "old items"},
      {"INSERT INTO items VALUES (1)", "items"},
      {"DELETE FROM items", "items"},
      {"START TRANSACTION", ""},
  };
  for (const Case& c : cases) {
    query_->PSSetCommandText(c.Sql);
    EXPECT_EQ(query_->PSGetTableName(), c.Table) << c.Sql;
  }

  struct OrderCase {
    std::string Sql;
    bool Ordered;
    std::string Fields;
    // Repeats those of the ordering fields that sort downwards: "Amount desc, Name ASC" gives the
    // fields "Amount;Name" and the descending fields "Amount".
    std::string DescFields;
  };
  const OrderCase orders[] = {
      {"SELECT * FROM items", false, "", ""},
      {"SELECT * FROM items ORDER BY Name", true, "Name", ""},
      {"SELECT * FROM items\r\norder by Amount desc, \"Name\" ASC", true, "Amount;Name", "Amount"},
      {"SELECT * FROM items ORDER BY a DESC, b DESC; UPDATE items SET Amount = 1", true, "a;b", "a;b"},
  };
  for (const OrderCase& c : orders) {
    query_->PSSetCommandText(c.Sql);
    const std::unique_ptr<TIndexDef> order = query_->PSGetDefaultOrder();
    ASSERT_EQ(order != nullptr, c.Ordered) << c.Sql;
    // A text without ORDER BY gives no index definition at all, so there is nothing more to
    // compare; the line above has already checked that this was expected.
    if (order == nullptr) continue;
    EXPECT_EQ(order->Fields, c.Fields) << c.Sql;
    EXPECT_EQ(order->DescFields, c.DescFields) << c.Sql;
  }
}

TEST_F(QueryTest, DatabaseExecuteRunsAStatementWithParameters) {
  Fill(3);
  TCallbackParams params;
  params.Add("low").SetAsInteger(1);
  // The amounts are 0, 1 and 2, so the condition Amount >= 1 updates two rows and leaves n1000 for
  // the delete that follows.
  EXPECT_EQ(database_->Execute("UPDATE items SET Amount = 7 WHERE Amount >= :low", &params), 2);
  EXPECT_EQ(database_->Execute("DELETE FROM items WHERE Amount = 0"), 1);
  EXPECT_EQ(Items(), (Lines{"n1001|7", "n1002|7"}));
  // With a query of the program's: it is used and left to the program.
  EXPECT_EQ(database_->Execute("UPDATE items SET Amount = 1", nullptr, query_.get()), 2);
  EXPECT_EQ(query_->SQLText(), "UPDATE items SET Amount = 1\r\n");
  EXPECT_EQ(query_->DatabaseName(), "Shop");
}

// ---- The same script on a local and on a remote database

class QueryRemoteTest : public test::ComponentTest {
 protected:
  void SetUp() override {
    test::ComponentTest::SetUp();
    test::CreateTableFiles(local_.Path(), "items");
    // The local and the remote table start from the same files, so any difference in the outcomes
    // comes from the way the script is run.
    test::CreateTableFiles(host_.ShopPath(), "items");
    session_ = std::make_unique<TVASKORSession>(nullptr);
    session_->SetSessionName("Remote");
    session_->SetSessionType(stRemote);
    session_->SetRemoteAddress("127.0.0.1");
    session_->SetRemotePort(host_.Port());
    session_->SetRemoteUser("mara");
    session_->SetRemotePassword("ink");
    remote_ = std::make_unique<TVASKORDatabase>(nullptr);
    // The database finds its session by name. "Far" is the name used on this side, while "Shop" is
    // the name under which the server knows the database.
    remote_->SetSessionName("Remote");
    remote_->SetDatabaseName("Far");
    remote_->SetRemoteDatabase("Shop");
    localDatabase_ = std::make_unique<TVASKORDatabase>(nullptr);
    localDatabase_->SetDatabaseName("Near");
    localDatabase_->SetDirectory(local_.Path());
  }
  void TearDown() override {
    // The databases go before the session that the remote one works through, and the server stops
    // only when no client object is left.
    remote_.reset();
    localDatabase_.reset();
    session_.reset();
    host_.Stop();
    test::ComponentTest::TearDown();
  }

  struct TOutcome {
    Lines Rows;
    int32_t Affected = 0;
    int Errors = 0;
    Lines Messages;
  };
  TOutcome RunScript(const std::string& databaseName, const std::string& session) {
    TOutcome outcome;
    TVASKORQuery query(nullptr);
    query.SetSessionName(session);
    query.SetDatabaseName(databaseName);
    query.SetSQLText(
        "INSERT INTO items (Name, Amount) VALUES (:name, :amount);\r\n"
        "INSERT INTO items (Name, Amount) VALUES ('b', 2);;\r\n"
        "UPDATE items SET Amount = Amount * :amount;\r\n"
        "SELECT * FROM nowhere;\r\n"
        "SELECT Name, Amount FROM items WHERE Amount > :amount ORDER BY Name;\r\n"
        "-- the end\r\n");
    // Values carry over only to the next statement: the others get theirs as they run.
    query.OnGetParams = [](TComponent& sender) {
      TVASKORParams& params = static_cast<TVASKORQuery&>(sender).Params();
      // Each statement has only its own parameters, so either lookup may return null; the second
      // insert has none at all.
      if (TVASKORParam* name = params.FindParam("name"); name != nullptr) name->SetAsString("a");
      if (TVASKORParam* amount = params.FindParam("amount"); amount != nullptr) amount->SetAsInteger(3);
    };
    query.OnQueryError = [&](TComponent&, const std::exception& e, TAbortAction&) {
      // The action is left as it came, which means continue. The script therefore runs on past the
      // missing table to the final select.
      ++outcome.Errors;
      outcome.Messages.push_back(e.what());
    };
    query.ExecuteSQL();
    outcome.Affected = query.AffectedRows();
    // The comment after the last semicolon is not a statement, so the script ends in the select
    // and the query is open on its rows.
    if (query.Active()) outcome.Rows = QueryRows(query);
    return outcome;
  }

  test::TServerHost host_;
  test::TempDir local_;
  std::unique_ptr<TVASKORSession> session_;
  std::unique_ptr<TVASKORDatabase> remote_;
  std::unique_ptr<TVASKORDatabase> localDatabase_;
};

TEST_F(QueryRemoteTest, RemoteAndLocalRunsAgree) {
  const TOutcome local = RunScript("Near", "");
  const TOutcome remote = RunScript("Far", "Remote");
  // The inserts store 3 and 2, the update multiplies both by 3 to give 9 and 6, and both are above
  // the limit of 3 in the select.
  EXPECT_EQ(local.Rows, (Lines{"a|9", "b|6"}));
  EXPECT_EQ(local.Errors, 1);
  EXPECT_EQ(remote.Rows, local.Rows);
  EXPECT_EQ(remote.Affected, local.Affected);
  EXPECT_EQ(remote.Errors, local.Errors);
  ASSERT_EQ(remote.Messages.size(), 1u);
  EXPECT_NE(remote.Messages[0].find("11010"), std::string::npos) << remote.Messages[0];
  TCallbackParams params;
  params.Add("a").SetAsInteger(100);
  EXPECT_EQ(remote_->Execute("UPDATE items SET Amount = :a WHERE Name = 'a'", &params), 1);
  EXPECT_EQ(localDatabase_->Execute("UPDATE items SET Amount = :a WHERE Name = 'a'", &params), 1);
}

TEST_F(QueryRemoteTest, MemoParametersTravelByTheirBytes) {
  for (TVASKORDatabase* database : {localDatabase_.get(), remote_.get()}) {
    const std::string where = database->DatabaseName();
    database->Execute("CREATE TABLE notes (ID INTEGER, Note MEMO)");
    TCallbackParams params;
    params.Add("id").SetAsInteger(1);
    // The distinct ending is what the LIKE pattern below looks for: a memo cut short on its way
    // would lose "end", and the update would then count 0 rows.
    params.Add("note").SetAsMemo(std::string(3000, 'q') + "end");
    EXPECT_EQ(database->Execute("INSERT INTO notes (ID, Note) VALUES (:id, :note)", &params), 1) << where;
    // The list still holds "note", which this statement does not use. Parameters are looked up by
    // name, so the extra one does no harm.
    EXPECT_EQ(database->Execute("UPDATE notes SET ID = 2 WHERE Note LIKE '%qend' AND ID = :id", &params), 1)
        << where;
  }
}

// ---- A query's result as a table stream in a BLOB parameter

TEST_F(QueryTest, AResultTravelsAsABlobParameterIntoATableOrALiveQuery) {
  Fill(3);
  Run("CREATE TABLE copy (Name CHAR(20), Amount INTEGER)");
  query_->SetSQLText("SELECT Name, Amount FROM items ORDER BY Name");
  const Lines rows = {"n1000|0", "n1001|1", "n1002|2"};
  TVASKORParams params;
  TVASKORParam& param = params.Add("image");
  // The result must be open to be saved; a closed query is refused and the same parameter can be
  // used again afterwards.
  EXPECT_EQ(ErrorOf([&] { param.Assign(*query_); }), "Cannot perform this operation on a closed dataset");
  query_->Open();
  param.Assign(*query_);
  EXPECT_EQ(param.DataType(), ftBlob);
  EXPECT_TRUE(param.Bound());
  // Kept as the reference for the cases below: saving the same result again, by either way of
  // assigning it, must give the same bytes.
  const std::string image = param.AsString();
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(QueryRows(*query_), rows) << "saving leaves the result as it was";

  struct Case {
    const char* Name;
    std::function<void(TVASKORParam&)> From;  // how the parameter takes the result
    bool LiveTarget;                          // into a live query over copy, else into a table
  };
  const Case cases[] = {
      {"a query, into a table", [&](TVASKORParam& p) { p.Assign(*query_); }, false},
      {"a query as a component, into a table",
       [&](TVASKORParam& p) { p.Assign(static_cast<TComponent&>(*query_)); }, false},
      {"a query, into a live query", [&](TVASKORParam& p) { p.Assign(*query_); }, true},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case loads into an empty table, so the rows found at the end are those of this case
    // alone.
    Run("DELETE FROM copy");
    // A new name each time, p1, p2 and p3, gives each case a parameter without an earlier value.
    TVASKORParam& each = params.Add("p" + std::to_string(++made));
    c.From(each);
    EXPECT_EQ(each.DataType(), ftBlob);
    EXPECT_EQ(each.AsString(), image);
    if (c.LiveTarget) {
      auto target = NewQuery();
      target->SetRequestLive(true);
      target->SetSQLText("SELECT Name, Amount FROM copy");
      // The target has to be open before the rows can go in; the same call succeeds after Open.
      EXPECT_EQ(ErrorOf([&] { each.AssignTo(*target); }),
                "Cannot perform this operation on a closed dataset");
      target->Open();
      each.AssignTo(*target);
    } else {
      TVASKORTable table(nullptr);
      table.SetDatabaseName("Shop");
      table.SetTableName("copy");
      table.Open();
      each.AssignTo(table);
    }
    // The rows are read through a third query after the target is gone, so they must have reached
    // the table and not only the target's own result.
    auto check = NewQuery();
    check->SetSQLText("SELECT Name, Amount FROM copy ORDER BY Name");
    check->Open();
    EXPECT_EQ(QueryRows(*check), rows);
  }
}

}  // namespace
}  // namespace vaskor
