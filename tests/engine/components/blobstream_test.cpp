// Tests of the BLOB stream over a table's memo field: writing and reading through the record buffer,
// write streams that start empty, appending, and the refusals (negative positions, writes outside an
// edit, writes on a stream that fell back to reading).
#include "engine/components/blobstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "engine/components/basedataset.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskortable.h"
#include "engine/cursor/cursor.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// These tests stream a memo value in and out of the current record of a two-column table in a
// temporary folder. AppendNote opens a new record, writes the text through a short-lived stream
// and posts. ReadNote opens a read stream on whatever record is current, so a test moves the table
// first. Writing needs the table in edit or insert mode before the stream is constructed, and the
// value becomes part of the table on Post.
class BlobStreamTest : public test::ShopTest {
 protected:
  void SetUp() override {
    test::ShopTest::SetUp();
    table_ = std::make_unique<TVASKORTable>(nullptr);
    table_->SetDatabaseName("Shop");
    table_->SetTableName("notes");
    table_->FieldDefs().Add("ID", ftInteger);
    table_->FieldDefs().Add("Notes", ftMemo);
    table_->IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    table_->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table_->Open();
  }
  void TearDown() override {
    table_.reset();
    test::ShopTest::TearDown();
  }

  void AppendNote(int32_t id, const std::string& text) {
    table_->Append();
    table_->Fields(0).SetAsInteger(id);
    {
      // The inner scope ends the stream before Post runs, so no stream is open on the field when
      // the record is stored.
      TVASKORBlobStream stream(table_->Fields(1), bmWrite);
      EXPECT_EQ(stream.Write(text.data(), static_cast<int32_t>(text.size())),
                static_cast<int32_t>(text.size()));
    }
    table_->Post();
  }

  std::string ReadNote() {
    TVASKORBlobStream stream(table_->Fields(1), bmRead);
    // Sized from the stream up front, so one Read must deliver the whole value; a short read fails
    // the check below.
    std::string text(static_cast<size_t>(stream.Size()), '\0');
    EXPECT_EQ(stream.Read(text.data(), static_cast<int32_t>(text.size())), static_cast<int32_t>(text.size()));
    return text;
  }

  std::unique_ptr<TVASKORTable> table_;
};

TEST_F(BlobStreamTest, WritesAndReadsThroughTheRecord) {
  AppendNote(1, std::string(1000, 'a'));
  AppendNote(2, "second");
  table_->First();
  EXPECT_EQ(ReadNote(), std::string(1000, 'a'));
  table_->Next();
  EXPECT_EQ(ReadNote(), "second");
  // The streams in ReadNote were destroyed on return, and none may leave a BLOB open on the
  // cursor.
  EXPECT_EQ(table_->Cursor()->OpenBlobCount(), 0);

  // A write stream starts empty.
  table_->First();
  table_->Edit();
  {
    TVASKORBlobStream stream(table_->Fields(1), bmWrite);
    // The field still held 1000 characters when the stream was opened, yet bmWrite starts at size
    // 0.
    EXPECT_EQ(stream.Size(), 0);
    stream.Write("0123456789", 10);
    EXPECT_EQ(stream.Size(), 10);
  }
  // A read-write stream keeps the value; seeking to the end appends.
  {
    TVASKORBlobStream stream(table_->Fields(1), bmReadWrite);
    // Seek returns the new position, here 10, so the single character lands at offset 10 and the
    // value becomes 11 long.
    EXPECT_EQ(stream.Seek(0, soEnd), 10);
    stream.Write("!", 1);
  }
  // Checked before Post, because it is the stream's writes that must mark the record as modified.
  EXPECT_TRUE(table_->Modified());
  table_->Post();
  EXPECT_EQ(ReadNote(), "0123456789!");
}

TEST_F(BlobStreamTest, SizeTruncateAndSeek) {
  AppendNote(1, "abcdef");
  table_->Edit();
  TVASKORBlobStream stream(table_->Fields(1), bmReadWrite);
  // Growing works as well as shrinking: the size goes from 6 to 8.
  stream.SetSize(8);
  EXPECT_EQ(stream.Size(), 8);
  stream.Seek(3, soBeginning);
  // Truncate cuts at the current position, so after seeking to 3 only "abc" remains.
  stream.Truncate();
  EXPECT_EQ(stream.Size(), 3);
  EXPECT_EQ(stream.Seek(-1, soCurrent), 2);
  // From position 2, moving back 3 would give -1, which is refused with code 9998.
  EXPECT_EQ(test::EngineCodeOf([&] { stream.Seek(-3, soCurrent); }), 9998);
  EXPECT_EQ(stream.Position(), 2) << "a refused seek keeps the position";
  char c = 0;
  // Position 2 of "abc" holds 'c', which also proves that the refused seek left the stream usable.
  EXPECT_EQ(stream.Read(&c, 1), 1);
  EXPECT_EQ(c, 'c');
}

TEST_F(BlobStreamTest, Refusals) {
  AppendNote(1, "kept");
  // AppendNote has posted, so the table is no longer in insert mode and the constructor itself
  // raises.
  EXPECT_EQ(ErrorOf([&] { TVASKORBlobStream stream(table_->Fields(1), bmWrite); }),
            "Table is not in edit or insert mode");
  table_->Fields(1).SetReadOnly(true);
  // With the table now in edit mode the state check passes, and the read-only field is what stops
  // the constructor.
  table_->Edit();
  EXPECT_EQ(ErrorOf([&] { TVASKORBlobStream stream(table_->Fields(1), bmWrite); }),
            "Field 'Notes' cannot be modified");
  table_->Cancel();
  table_->Fields(1).SetReadOnly(false);

  // A read stream refuses writes with the cursor's error and leaves the value alone.
  {
    // A read stream opens without an edit; the refusal comes only at Write.
    TVASKORBlobStream stream(table_->Fields(1), bmRead);
    EXPECT_EQ(test::EngineCodeOf([&] { stream.Write("x", 1); }), 11013);
  }
  EXPECT_EQ(ReadNote(), "kept");
  EXPECT_FALSE(table_->Modified());
}

TEST_F(BlobStreamTest, NoRecordMeansNothingToStream) {
  // The table is open but has no rows. Construction still succeeds, and the stream behaves as an
  // empty value.
  TVASKORBlobStream stream(table_->Fields(1), bmRead);
  char c = 0;
  EXPECT_EQ(stream.Read(&c, 1), 0);
  EXPECT_EQ(stream.Size(), 0);
}

TEST(BlobStreamRecordDataSet, AStreamThatFellBackToReadingRefusesWrites) {
  // The record dataset of triggers reads outside an edit; its write streams fall back to reading.
  test::TempDir folder;
  // Locals are destroyed in reverse order: the stream, then the handle, the table, the database
  // and finally the folder. Keep each one declared after what it depends on.
  TVASKORDatabase database(nullptr);
  database.SetDatabaseName("Shop");
  database.SetDirectory(folder.Path());
  TVASKORTable table(nullptr);
  table.SetDatabaseName("Shop");
  table.SetTableName("notes");
  table.FieldDefs().Add("Notes", ftMemo);
  table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  table.Open();
  std::vector<uint8_t> record(static_cast<size_t>(table.Cursor()->GetRecordSize()), 0);
  table.Cursor()->InitRecord(record.data());
  TVASKORRecord handle;
  handle.Bind(table.Cursor(), 1, false, nullptr, record.data());
  // BeginEdit was never called on the handle. Unlike a table's field, which raises in the
  // constructor, this one yields a stream that refuses at Write, with the same code as a bmRead
  // stream.
  TVASKORBlobStream stream(handle.DataSet().Fields(0), bmWrite);
  EXPECT_EQ(test::EngineCodeOf([&] { stream.Write("x", 1); }), 11013);
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
}  // namespace vaskor
