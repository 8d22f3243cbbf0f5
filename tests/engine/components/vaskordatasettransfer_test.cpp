// Tests of the dataset's transfers through the table component: delimited text import and export with
// and without field lists and header lines, table streams, progress, and the view afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/components/engineerror.h"
#include "engine/components/vaskortable.h"
#include "platform/dataset/stream.h"
#include "platform/rtl/stringlist.h"
#include "table_fixture.h"

namespace vaskor {
namespace {

// Builds small three-column tables and text files in the fixture's folder, moves records between
// them through text import, text export and table streams, and compares tables as flat strings. A
// test starts from an empty closed table or from one with three posted records, runs one transfer,
// then reads the result back. Reading back restores whether the table was open but not where its
// cursor stood. Failures are checked by engine code first and then by the state left behind: the
// open flag, the cursor, the dataset state or the absence of a file.
class DataSetTransferTest : public test::TableTest {
 protected:
  // ID primary, Name, City; closed.
  TVASKORTable& People(const std::string& name) {
    TVASKORTable& table = Table(name);
    table.FieldDefs().Add("ID", ftInteger, 0, true);
    table.FieldDefs().Add("Name", ftString, 20);
    table.FieldDefs().Add("City", ftString, 20);
    table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    return table;
  }

  TVASKORTable& Filled(const std::string& name) {
    TVASKORTable& table = People(name);
    table.Open();
    const char* rows[][2] = {{"alice", "Oslo"}, {"bob", "Rome"}, {"carol", "Lima"}};
    int32_t id = 0;
    for (const auto& row : rows) {
      table.Append();
      // The pre-increment gives the IDs 1 to 3, so Rows returns "1:alice:Oslo 2:bob:Rome
      // 3:carol:Lima" for this table.
      table.Fields(0).SetAsInteger(++id);
      table.Fields(1).SetAsString(row[0]);
      table.Fields(2).SetAsString(row[1]);
      table.Post();
    }
    table.Close();
    return table;
  }

  // With no text given, just the path is made and no file exists behind it, which the export
  // targets and the missing import file depend on.
  std::string File(const std::string& name, const std::string& text = {}) {
    std::string path = folder_.Path() + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an import opens it. Binary mode keeps the "\r\n" pairs as written.
    if (!text.empty()) std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // "ID:Name:City" per record, separated by blanks; opens and closes the table when it is closed.
  static std::string Rows(TVASKORTable& table) {
    const bool wasOpen = table.Active();
    if (!wasOpen) table.Open();
    std::string rows;
    // This walk leaves a table that was already open at its end, so checks of the current record
    // must come before a call to Rows.
    for (table.First(); !table.Eof(); table.Next())
      rows += (rows.empty() ? "" : " ") + table.Fields(0).AsString() + ":" + table.Fields(1).AsString() +
              ":" + table.Fields(2).AsString();
    if (!wasOpen) table.Close();
    return rows;
  }

  static TStringList Names(std::initializer_list<const char*> names) {
    TStringList list;
    for (const char* name : names) list.Add(name);
    return list;
  }
};

TEST_F(DataSetTransferTest, ExportAndImportRoundTrip) {
  TVASKORTable& source = Filled("source");
  TVASKORTable& target = People("target");
  for (bool header : {true, false}) {
    SCOPED_TRACE(header);
    const std::string path = File(header ? "with.txt" : "without.txt");
    source.ExportTable(path, ',', header, nullptr, "yyyy-mm-dd", "hh:nn:ss", '.');
    EXPECT_FALSE(source.Active()) << "a closed table stays closed";
    target.Open();
    // On the second pass the target still holds the three records of the first. Their IDs would
    // clash with the imported ones, so the table is emptied before the import.
    target.First();
    while (!target.IsEmpty()) target.Delete();
    target.ImportTable(path, ',', header, nullptr, "yyyy-mm-dd", "hh:nn:ss", '.');
    EXPECT_EQ(target.RecordCount(), 3) << "the open table shows the imported records";
    EXPECT_EQ(target.Fields(0).AsInteger(), 1);
    EXPECT_EQ(Rows(target), Rows(source));
    target.Close();
  }
}

TEST_F(DataSetTransferTest, FieldListsNameTheColumns) {
  TVASKORTable& table = People("people");
  const std::string path = File("list.txt", "1,skipped,Oslo\r\n2,skipped,Rome\r\n");
  // Without a header the list assigns columns by position: 1 goes to ID, "skipped" to the unknown
  // Nope and Oslo to City. Name gets no column and stays empty, hence the double colon in
  // "1::Oslo".
  TStringList names = Names({"ID", "Nope", "City"});
  table.ImportTable(path, ',', false, &names, "yyyy-mm-dd", "hh:nn:ss", '.');
  EXPECT_EQ(Rows(table), "1::Oslo 2::Rome") << "the column of a field the table lacks is skipped";

  // With a header line the file names its columns and the list is ignored.
  const std::string named = File("named.txt", "City,ID\r\nLima,3\r\n");
  // Applied by position, this list would put Lima into Name. The expected "3::Lima" has it in
  // City, so the header decided; the two earlier rows remain because an import adds to the table.
  TStringList wrong = Names({"Name", "ID"});
  table.ImportTable(named, ',', true, &wrong, "yyyy-mm-dd", "hh:nn:ss", '.');
  EXPECT_EQ(Rows(table), "1::Oslo 2::Rome 3::Lima");

  const std::string out = File("out.txt");
  TStringList two = Names({"City", "ID"});
  table.ExportTable(out, ';', false, &two, "yyyy-mm-dd", "hh:nn:ss", '.');
  std::string text = test::ReadWholeFile(out);
  EXPECT_NE(text.find("Lima"), std::string::npos);
  EXPECT_EQ(text.find("skipped"), std::string::npos);

  // The path comes without text, so a file found here after the refusal could only have been made
  // by the export.
  const std::string refused = File("refused.txt");
  TStringList missing = Names({"ID", "Nope"});
  EXPECT_EQ(test::EngineCodeOf([&] { table.ExportTable(refused, ',', false, &missing, "", "", '.'); }), 9985);
  EXPECT_FALSE(std::filesystem::exists(refused)) << "nothing is written before the columns are known";
}

TEST_F(DataSetTransferTest, TableStreams) {
  TVASKORTable& source = Filled("source");
  TMemoryStream stream;
  // Old bytes and a position inside them, to show that saving neither appends to the contents nor
  // writes from the current position.
  stream.Write("old contents that are longer than nothing", 41);
  stream.SetPosition(5);
  // No uint16_t percentage can equal -1, so ending at 100 also proves that the handler ran.
  int lastPercent = -1;
  source.OnSaveToStreamProgress = [&](TComponent& sender, uint16_t percent) {
    EXPECT_EQ(&sender, &source);
    lastPercent = percent;
  };
  source.SaveToStream(stream);
  EXPECT_EQ(lastPercent, 100);
  const int64_t size = stream.Size();
  EXPECT_EQ(stream.Position(), size) << "the stream ends at the end of the image";

  TVASKORTable& target = People("target");
  target.Open();
  TMemoryStream empty;
  target.LoadFromStream(empty);
  EXPECT_TRUE(target.IsEmpty()) << "an empty stream adds nothing";
  // The save left the stream at its end, so the load must find the image without relying on the
  // current position.
  target.LoadFromStream(stream);
  EXPECT_EQ(Rows(target), Rows(source));

  // Saving again replaces the whole contents.
  source.SaveToStream(stream);
  // The source has not changed in between, so an equal size means the second image did not follow
  // the first.
  EXPECT_EQ(stream.Size(), size);

  TMemoryStream broken;
  broken.Write("garbage", 7);
  TVASKORTable& other = People("other");
  EXPECT_EQ(test::EngineCodeOf([&] { other.LoadFromStream(broken); }), 11312);
  EXPECT_FALSE(other.Active());
}

TEST_F(DataSetTransferTest, AFailedImportLeavesTheViewUsable) {
  TVASKORTable& table = Filled("people");
  table.Open();
  // Moves to the second record, whose name is then changed but not posted, so that the import
  // starts in the middle of an edit.
  table.Next();
  table.Edit();
  table.Fields(1).SetAsString("robert");
  // ID 3 already belongs to carol, so the primary index refuses this record and the import fails
  // with 9729.
  const std::string path = File("dup.txt", "3,again,Oslo\r\n");
  EXPECT_EQ(test::EngineCodeOf([&] { table.ImportTable(path, ',', false, nullptr, "", "", '.'); }), 9729);
  EXPECT_EQ(table.State(), dsBrowse) << "the pending edit was posted first";
  EXPECT_EQ(table.Fields(1).AsString(), "robert");
  // One step from the second record must reach ID 3, which shows that the failed import left the
  // cursor where it was.
  table.Next();
  EXPECT_EQ(table.Fields(0).AsInteger(), 3);
  EXPECT_EQ(
      test::EngineCodeOf([&] { table.ImportTable(File("none.txt"), ',', false, nullptr, "", "", '.'); }),
      11010);
}

}  // namespace
}  // namespace vaskor
