// Tests of data sources and links: which dataset events reach a master link, and that datasets,
// sources and links may be freed in any order.
#include "platform/dataset/datasource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory_dataset.h"

namespace vaskor {
namespace {

using test::MemoryDataSet;

// A master link that writes down what it was told: C change (with the first linking value), D disable.
struct TRecordingLink {
  TMasterDataLink link;
  std::string calls;
  // Both handlers capture this object's address, so a recorder must stay where it was built and
  // not be copied or moved. The change handler reads the first linking field, so the field names
  // have to be set before an open master is attached.
  TRecordingLink() {
    link.OnMasterChange = [this] { calls += "C" + link.Fields().front()->AsString() + " "; };
    link.OnMasterDisable = [this] { calls += "D "; };
  }
};

TEST(DataSource, MasterLinkHearsMovesChangesAndClosing) {
  MemoryDataSet master({10, 20});
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TRecordingLink recorder;
  recorder.link.SetFieldNames("N");
  recorder.link.SetDataSource(&source);
  EXPECT_EQ(recorder.calls, "") << "a link to a closed master has nothing to disable";

  struct Step {
    const char* name;
    void (*action)(MemoryDataSet&);
    const char* calls;
  };
  // The steps share one master and run in order, each starting from the row and state the previous
  // one left. A move that finds no further row reports nothing, while a post reports the value
  // again even though it was already told.
  const Step steps[] = {
      {"open", [](MemoryDataSet& m) { m.Open(); }, "C10 "},
      {"next", [](MemoryDataSet& m) { m.Next(); }, "C20 "},
      {"next at the end", [](MemoryDataSet& m) { m.Next(); }, ""},
      {"first", [](MemoryDataSet& m) { m.First(); }, "C10 "},
      {"edit of the linking field",
       [](MemoryDataSet& m) {
         // Entering edit state tells the link nothing; the single "C11 " comes from the assignment
         // below.
         m.Edit();
         m.Fields(0).SetAsInteger(11);
       },
       "C11 "},
      {"post", [](MemoryDataSet& m) { m.Post(); }, "C11 "},
      {"close", [](MemoryDataSet& m) { m.Close(); }, "D "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    recorder.calls.clear();
    step.action(master);
    EXPECT_EQ(recorder.calls, step.calls);
  }

  master.Open();
  // Reopening has told the link about the first row again, which must not count towards the check
  // below.
  recorder.calls.clear();
  source.SetEnabled(false);
  master.Next();
  EXPECT_EQ(recorder.calls, "D ") << "a disabled source passes nothing on";
  EXPECT_FALSE(recorder.link.Active());
}

TEST(DataSource, PartnersMayBeFreedInAnyOrder) {
  auto master = std::make_unique<MemoryDataSet>(std::vector<int32_t>{1});
  master->Open();
  auto source = std::make_unique<TDataSource>(nullptr);
  source->SetDataSet(master.get());
  TRecordingLink recorder;
  recorder.link.SetFieldNames("N");
  // The master is already open, so attaching the link reports its row at once, which gives the "C1
  // " expected below.
  recorder.link.SetDataSource(source.get());
  // Freeing the dataset first must clear the source's pointer and reach the link as a disable.
  master.reset();
  EXPECT_EQ(source->DataSet(), nullptr);
  EXPECT_EQ(recorder.calls, "C1 D ");
  source.reset();
  EXPECT_EQ(recorder.link.DataSource(), nullptr);

  auto other = std::make_unique<TDataSource>(nullptr);
  {
    TMasterDataLink shortLived;
    // The link dies at the end of this block while its source lives on, so it has to leave the
    // source's list by itself. Otherwise opening the dataset below would call into a destroyed
    // link.
    shortLived.SetDataSource(other.get());
  }
  MemoryDataSet data({1});
  other->SetDataSet(&data);
  data.Open();  // no link left to tell
}

TEST(DataSource, UnknownLinkingFieldRaises) {
  MemoryDataSet master({1});
  master.Open();
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TMasterDataLink link;
  // Names are separated by semicolons and are not looked up yet, since the link has no dataset.
  // Attaching the source to an open master resolves them, and there the second name raises
  // although "N" exists.
  link.SetFieldNames("N;Missing");
  EXPECT_THROW(link.SetDataSource(&source), EDatabaseError);
}

}  // namespace
}  // namespace vaskor
