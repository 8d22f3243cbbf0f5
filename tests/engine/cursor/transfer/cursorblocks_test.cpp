// Record blocks: reads of first, next, prior, last, absolute and bookmarked blocks with their results
// and cleared slots; adds, updates, deletes and refreshes that report each record's outcome in its
// image; and the remote forms with their bounds on what a reply may claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/sharing/requests.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/engine/cursor/remotecursorfixture.h"

namespace vaskor::test {
namespace {

// Checks how a cursor moves several records per call, first on a local table of four records named
// A to D, then against a scripted server. The local tests size a pair of byte arrays with Arrays,
// pass them to a block call and cut single slots out again with Image and Mark, so slot n of one
// array belongs to slot n of the other. The outcome of a write is read from the start of the
// record image. The remote tests script the server's steps in the order of the client's calls, so
// both halves of such a test must change together.
class BlockTest : public EditTest {
 protected:
  void SetUp() override {
    EditTest::SetUp();
    MakeItems();
    cursor_ = OpenItems(true);
    // The number stored with each name is its character code, 65 for A up to 68 for D, so a later
    // value such as 500 can't be mistaken for an original one.
    for (const char* name : {"A", "B", "C", "D"}) Append(*cursor_, name, static_cast<int32_t>(name[0]));
    // The two sizes are the strides of the slot arrays, so they must be known before the first
    // call of Arrays, Image or Mark.
    recordSize_ = cursor_->RecordSize();
    bookmarkSize_ = cursor_->GetBookmarkSize();
  }
  void TearDown() override {
    cursor_->FreeCursor();
    EditTest::TearDown();
  }

  // Arrays of n slots filled with a marker byte, so cleared slots show.
  void Arrays(int32_t n) {
    // assign overwrites old contents too, so a call between two reads wipes what the first one
    // left. The arrays hold exactly n slots; a block call must not be given a larger count than
    // that.
    records_.assign(static_cast<size_t>(n) * recordSize_, 0xAA);
    bookmarks_.assign(static_cast<size_t>(n) * bookmarkSize_, 0xAA);
  }
  // Returns a copy, so a later read or delete into the arrays does not change an image already
  // taken. The slot must lie below the n last given to Arrays.
  std::vector<uint8_t> Image(int32_t slot) const {
    const auto first = records_.begin() + static_cast<std::ptrdiff_t>(slot) * recordSize_;
    return {first, first + recordSize_};
  }
  std::vector<uint8_t> Mark(int32_t slot) const {
    const auto first = bookmarks_.begin() + static_cast<std::ptrdiff_t>(slot) * bookmarkSize_;
    return {first, first + bookmarkSize_};
  }
  // Joins the names of the leading slots, so one comparison with a string such as "ABCD" checks
  // content and order together. A count of 0 gives an empty string.
  std::string Names(int32_t count) {
    std::string names;
    for (int32_t slot = 0; slot < count; ++slot) names += GetText(*cursor_, Image(slot), "Name");
    return names;
  }
  // Both halves of the slot must be zero. A slot the cursor left alone still holds 0xAA and so
  // does not pass as cleared.
  bool Cleared(int32_t slot) const {
    const std::vector<uint8_t> image = Image(slot);
    const std::vector<uint8_t> mark = Mark(slot);
    return std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; }) &&
           std::all_of(mark.begin(), mark.end(), [](uint8_t b) { return b == 0; });
  }
  // Moves the cursor to the named record as a side effect. Tests that depend on the position must
  // take their bookmarks before they set it, or after the read under test.
  std::vector<uint8_t> BookmarkOf(const std::string& name) {
    Seek(*cursor_, name);
    std::vector<uint8_t> mark(bookmarkSize_);
    cursor_->GetBookmark(mark.data());
    return mark;
  }
  // The field value items of a record image: every field as it stands, BLOB fields empty.
  TDataCursor::TFieldValueItems ValuesOf(const std::vector<uint8_t>& record) {
    TDataCursor::TFieldValueItems items;
    // Field numbers start at 1, and the items keep that order, so item 0 belongs to field 1.
    for (int32_t n = 1; n <= cursor_->FieldCount(); ++n) {
      const TFieldDescriptor& field = *cursor_->GetFieldDef(n);
      const auto* slot = record.data() + field.RecordOffset;
      // An item is the flag byte in front of the value plus the value itself, hence the + 1: a
      // string of physical size 21 gives 22 bytes, an integer of 4 gives 5.
      items.emplace_back(slot, slot + field.PhysicalSize + 1);
    }
    return items;
  }
  // Block writes and refreshes report in the image itself: byte 0 is the status and the four bytes
  // after it, little-endian, are the error code. In the tests below 0 goes with success of an add,
  // update or refresh, 1 with a deleted record and 2 with a refused add.
  static uint8_t StatusOf(const std::vector<uint8_t>& image) { return image[0]; }
  static int32_t CodeOf(const std::vector<uint8_t>& image) { return GetInt32LE(image.data() + 1); }

  // Held from SetUp to TearDown, which frees it; a test must not free it itself.
  TDataCursor* cursor_ = nullptr;
  int32_t recordSize_ = 0;
  int32_t bookmarkSize_ = 0;
  std::vector<uint8_t> records_;
  std::vector<uint8_t> bookmarks_;
};

TEST_F(BlockTest, FirstBlockLargerThanTheTableEndsWithEofAndAClearedSlot) {
  Arrays(10);
  // The count goes in as the number of slots offered and comes back as the number of records read,
  // here 10 and then 4.
  int32_t count = 10;
  EXPECT_EQ(cursor_->ReadFirstRecordBlock(count, records_.data(), bookmarks_.data()), VASKOR_EOF);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(Names(4), "ABCD");
  EXPECT_TRUE(Cleared(4));
  EXPECT_EQ(Image(5)[0], 0xAA) << "slots after the cleared one are left alone";
  // Comes last because BookmarkOf moves the cursor.
  EXPECT_EQ(Mark(1), BookmarkOf("B"));
}

TEST_F(BlockTest, NextBlocksContinueWhereTheLastEnded) {
  Arrays(2);
  int32_t count = 2;
  EXPECT_EQ(cursor_->ReadFirstRecordBlock(count, records_.data(), bookmarks_.data()), 0);
  EXPECT_EQ(Names(2), "AB");
  // This block ends exactly on the last record, D, and still returns 0. The end is reported by the
  // next read, which finds nothing and sets the count to 0.
  EXPECT_EQ(cursor_->ReadNextRecordBlock(count, records_.data(), bookmarks_.data()), 0);
  EXPECT_EQ(Names(2), "CD");
  EXPECT_EQ(cursor_->ReadNextRecordBlock(count, records_.data(), bookmarks_.data()), VASKOR_EOF);
  EXPECT_EQ(count, 0);
}

TEST_F(BlockTest, PriorBlockCompactsTheRecordsFoundToTheFront) {
  // The block holds the records before the current one, so D itself is not in it and three of the
  // ten slots are filled.
  Seek(*cursor_, "D");
  Arrays(10);
  int32_t count = 10;
  EXPECT_EQ(cursor_->ReadPriorRecordBlock(count, records_.data(), bookmarks_.data()), VASKOR_BOF);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Names(3), "ABC");
  // The bookmarks must move to the front together with the images, or slot 0 would pair record A
  // with another slot's bookmark.
  EXPECT_EQ(Mark(0), BookmarkOf("A"));
}

TEST_F(BlockTest, LastBlockHoldsTheLastRecordsInOrder) {
  Arrays(2);
  int32_t count = 2;
  EXPECT_EQ(cursor_->ReadLastRecordBlock(count, records_.data(), bookmarks_.data()), 0);
  EXPECT_EQ(count, 2);
  // Index order, not the order of walking back from the end, which would give "DC".
  EXPECT_EQ(Names(2), "CD");
}

TEST_F(BlockTest, AbsoluteBlockStartsWithTheRecordAskedFor) {
  struct TCase {
    int32_t Number;
    int32_t Result;
    int32_t Count;
    std::string Names;
  };
  // Number 3 fills both slots with C and D and returns 0, while 4 finds D alone and meets the end.
  // Number 0 reads like 1, and 9, past the four records, gives no record and VASKOR_EOF.
  for (const TCase& c : {TCase{1, 0, 2, "AB"}, TCase{3, 0, 2, "CD"}, TCase{4, VASKOR_EOF, 1, "D"},
                         TCase{0, 0, 2, "AB"}, TCase{9, VASKOR_EOF, 0, ""}}) {
    Arrays(2);
    int32_t count = 2;
    // The bookmark array comes before the record array here, the reverse of the first, next, prior
    // and last reads. Both are byte pointers, so a swap would still compile.
    EXPECT_EQ(cursor_->ReadAbsoluteRecordBlock(c.Number, count, bookmarks_.data(), records_.data()), c.Result)
        << c.Number;
    EXPECT_EQ(count, c.Count) << c.Number;
    EXPECT_EQ(Names(count), c.Names) << c.Number;
  }
}

TEST_F(BlockTest, BookmarkBlockStartsOffsetRecordsAfterTheBookmark) {
  const std::vector<uint8_t> b = BookmarkOf("B");
  struct TCase {
    int32_t Offset;
    bool Keep;
    std::string Names;
  };
  for (const TCase& c : {TCase{0, false, "BC"}, TCase{1, true, "CD"}, TCase{2, true, "D"}}) {
    // Puts the cursor away from B, so the block can start in the right place only by using the
    // bookmark.
    cursor_->SetToBegin();
    Arrays(2);
    int32_t count = 2;
    cursor_->ReadBookmarkRecordBlock(c.Offset, b.data(), bookmarks_.data(), records_.data(), count, c.Keep);
    EXPECT_EQ(Names(count), c.Names) << c.Offset;
    std::vector<uint8_t> standing(bookmarkSize_);
    cursor_->GetBookmark(standing.data());
    // With Keep the cursor must end on B even though the block began one or two records later.
    // Without it the test asks nothing of the position.
    if (c.Keep) {
      EXPECT_EQ(standing, b) << "kept on the bookmark";
    }
  }
  // The bookmark has to be taken while C still exists, since BookmarkOf finds the record by name.
  std::vector<uint8_t> gone = BookmarkOf("C");
  std::vector<uint8_t> record = Seek(*cursor_, "C");
  cursor_->DeleteRecord(record.data(), true);
  Arrays(2);
  int32_t count = 2;
  // A bookmark whose record is gone yields no records and VASKOR_EOF, although D still follows in
  // the table.
  EXPECT_EQ(cursor_->ReadBookmarkRecordBlock(0, gone.data(), bookmarks_.data(), records_.data(), count, false),
            VASKOR_EOF);
  EXPECT_EQ(count, 0);
}

TEST_F(BlockTest, DeleteBlockDeletesWhatItFindsAndMarksTheRest) {
  Arrays(3);
  int32_t count = 3;
  cursor_->ReadFirstRecordBlock(count, records_.data(), bookmarks_.data());
  // B is deleted behind the block's back, after its bookmark was read into slot 1.
  std::vector<uint8_t> b = Seek(*cursor_, "B");
  cursor_->DeleteRecord(b.data(), true);
  // The 3 is the number of slots handed in; count comes back as the number deleted. A and C go, B
  // is already gone, so the result is 2 and one record, D, remains.
  cursor_->DeleteRecordBlock(3, count, bookmarks_.data(), records_.data());
  EXPECT_EQ(count, 2);
  EXPECT_EQ(StatusOf(Image(0)), 1);
  // Slots 0 and 2, which were deleted, carry status 1 as well, so the status alone does not tell
  // them from this one; the code does.
  EXPECT_EQ(StatusOf(Image(1)), 1);
  EXPECT_EQ(CodeOf(Image(1)), VASKOR_KEYORRECDELETED);
  EXPECT_EQ(StatusOf(Image(2)), 1);
  EXPECT_EQ(cursor_->GetRecordCount(), 1);
}

TEST_F(BlockTest, AddReportsAKeyViolationWithoutRaising) {
  std::vector<uint8_t> record = Item(*cursor_, "B", 7);
  std::vector<uint8_t> mark(bookmarkSize_);
  // Starts at 5 so that the 0 afterwards shows the count is set by the call and not merely left
  // alone.
  int32_t count = 5;
  cursor_->AddRecordBlock(count, ValuesOf(record), mark.data(), record.data());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(StatusOf(record), 2);
  EXPECT_EQ(CodeOf(record), VASKOR_KEYVIOL);

  // The image passed in is a fresh record and comes back with the name E, which shows that the
  // values are taken from the items and the stored record is returned in the image.
  record = NewRecord(*cursor_);
  std::vector<uint8_t> values = Item(*cursor_, "E", 9);
  cursor_->AddRecordBlock(count, ValuesOf(values), mark.data(), record.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(StatusOf(record), 0);
  EXPECT_EQ(GetText(*cursor_, record, "Name"), "E");
  EXPECT_EQ(mark, BookmarkOf("E"));
}

TEST_F(BlockTest, MalformedValueListsFailTheRecord) {
  std::vector<uint8_t> record = Item(*cursor_, "F", 7);
  std::vector<uint8_t> mark(bookmarkSize_);
  // Three kinds of damage: an item too few, a second item one byte too long, and no items. Each is
  // reported in the image and not raised, and each pass builds its items anew, so the damage does
  // not add up.
  for (auto damage : std::vector<std::function<void(TDataCursor::TFieldValueItems&)>>{
           [](auto& items) { items.pop_back(); }, [](auto& items) { items[1].push_back(0); },
           [](auto& items) { items.clear(); }}) {
    TDataCursor::TFieldValueItems items = ValuesOf(record);
    damage(items);
    int32_t count = 0;
    cursor_->AddRecordBlock(count, items, mark.data(), record.data());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(StatusOf(record), 2);
    EXPECT_EQ(CodeOf(record), VASKOR_UNCOMPRESS);
  }
  EXPECT_EQ(cursor_->GetRecordCount(), 4);
}

TEST_F(BlockTest, UpdateAndRefreshWorkByBookmark) {
  std::vector<uint8_t> mark = BookmarkOf("C");
  std::vector<uint8_t> record(recordSize_);
  std::vector<uint8_t> values = Item(*cursor_, "C", 500);
  int32_t count = 0;
  cursor_->UpdateRecordBlock(count, ValuesOf(values), mark.data(), record.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(StatusOf(record), 0);
  EXPECT_EQ(GetInt(*cursor_, Seek(*cursor_, "C"), "Amount"), 500);

  Arrays(2);
  // The bookmarks are placed by hand and the record slots still hold the marker, so whatever
  // Refresh puts there was found through the bookmarks. C is still reachable by its old one
  // because the update left its name unchanged.
  std::memcpy(bookmarks_.data(), mark.data(), bookmarkSize_);
  std::vector<uint8_t> gone = BookmarkOf("D");
  std::memcpy(bookmarks_.data() + bookmarkSize_, gone.data(), bookmarkSize_);
  std::vector<uint8_t> d = Seek(*cursor_, "D");
  cursor_->DeleteRecord(d.data(), true);
  cursor_->RefreshRecordBlock(2, records_.data(), bookmarks_.data());
  EXPECT_EQ(StatusOf(Image(0)), 0);
  EXPECT_EQ(GetInt(*cursor_, Image(0), "Amount"), 500);
  EXPECT_EQ(StatusOf(Image(1)), 1);
  EXPECT_EQ(CodeOf(Image(1)), VASKOR_KEYORRECDELETED);

  // Starts at 3, so the 0 below must come from the failed update.
  count = 3;
  cursor_->UpdateRecordBlock(count, ValuesOf(values), gone.data(), record.data());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(StatusOf(record), 1);
  EXPECT_EQ(CodeOf(record), VASKOR_KEYORRECDELETED);
}

TEST_F(BlockTest, NegativeCountsAreRefused) {
  Arrays(1);
  int32_t count = -1;
  // A negative count has no slot whose image could carry the outcome, so it is raised as an error,
  // unlike the failures of single records above.
  EXPECT_EQ(RaisedError([&] { cursor_->ReadNextRecordBlock(count, records_.data(), bookmarks_.data()); }).Code,
            VASKOR_UNCOMPRESS);
  EXPECT_EQ(RaisedError([&] { cursor_->DeleteRecordBlock(-3, count, bookmarks_.data(), records_.data()); }).Code,
            VASKOR_UNCOMPRESS);
}

// ---- Remote forms

class BlockRemoteTest : public RemoteCursorTest {
 protected:
  // OpenServed serves the close and the free after the script, so a test that opens a cursor here
  // must end with CloseCursor and Destroy, in that order.
  TDataCursor* Open(const std::function<void(TPeerConnection&)>& script) {
    return OpenServed(
        "orders",
        [](TFrameWriter& w) {
          WriteTableStructure(w, RemoteOrders());
          WriteFirstOfFiveState(w);
          w.WriteUInt8(0);
        },
        script);
  }
};

// A read reply of `count` records of the orders layout, with their 5-byte bookmarks.
void ReplyRecords(TPeerConnection& peer, uint16_t result, int32_t count, size_t recordBytes, size_t markBytes) {
  peer.Reply(0, [=](TFrameWriter& w) {
    w.WriteUInt16(result);
    WriteFirstOfFiveState(w);
    // The claimed count and the two byte sizes are separate parameters, so a test can make a reply
    // contradict itself, for example one record with an image of 55 bytes instead of 56.
    w.WriteInt32(count);
    const std::vector<uint8_t> images(recordBytes, 0x11);
    const std::vector<uint8_t> marks(markBytes, 0x22);
    w.WriteParam(images.data(), images.size());
    w.WriteParam(marks.data(), marks.size());
  });
}

TEST_F(BlockRemoteTest, ReadsSendTheirItemsAndBoundTheReply) {
  TDataCursor* cursor = Open([](TPeerConnection& peer) {
    TFrameReader& first = peer.ReceiveRequest();
    EXPECT_EQ(first.Code(), REQUEST_READFIRSTRECORDBLOCK);
    EXPECT_EQ(first.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(first.ReadInt32(), 3);
    EXPECT_TRUE(first.AtEnd());
    ReplyRecords(peer, VASKOR_EOF, 2, 2 * kRemoteOrdersRecordSize, 2 * 5);

    TFrameReader& absolute = peer.ReceiveRequest();
    EXPECT_EQ(absolute.Code(), REQUEST_READABSOLUTERECORDBLOCK);
    EXPECT_EQ(absolute.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(absolute.ReadInt32(), 7) << "record number";
    EXPECT_EQ(absolute.ReadInt32(), 3);
    EXPECT_TRUE(absolute.AtEnd());
    // The sizes agree with the count of four, so the count is the one thing wrong: 224 bytes of
    // images for a client buffer of 168.
    ReplyRecords(peer, 0, 4, 4 * kRemoteOrdersRecordSize, 4 * 5);  // more than asked for

    TFrameReader& bookmark = peer.ReceiveRequest();
    EXPECT_EQ(bookmark.Code(), REQUEST_READBOOKMARKRECORDBLOCK);
    EXPECT_EQ(bookmark.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(bookmark.ReadInt32(), -2) << "offset";
    EXPECT_EQ(bookmark.ReadParamSpan().size(), 5u);
    EXPECT_TRUE(bookmark.ReadBool()) << "keep position";
    EXPECT_EQ(bookmark.ReadInt32(), 3);
    EXPECT_TRUE(bookmark.AtEnd());
    ReplyRecords(peer, 0, 1, kRemoteOrdersRecordSize - 1, 5);  // a record item cut short
  });
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> records(3 * kRemoteOrdersRecordSize, 0);
  std::vector<uint8_t> marks(3 * 5, 0);
  int32_t count = 3;
  EXPECT_EQ(cursor->ReadFirstRecordBlock(count, records.data(), marks.data()), VASKOR_EOF);
  EXPECT_EQ(count, 2);
  // Two records of 56 bytes end at byte 111; byte 112 opens the third slot and must keep its zero.
  EXPECT_EQ(records[2 * kRemoteOrdersRecordSize - 1], 0x11);
  EXPECT_EQ(records[2 * kRemoteOrdersRecordSize], 0) << "nothing beyond the records read";
  // The count came back as 2 and must be 3 again, since the script expects 3 in the next request.
  count = 3;
  EXPECT_EQ(RaisedError([&] { cursor->ReadAbsoluteRecordBlock(7, count, marks.data(), records.data()); }).Code,
            VASKOR_UNCOMPRESS);
  const std::vector<uint8_t> at(5, 0);
  count = 3;
  EXPECT_EQ(RaisedError([&] {
              cursor->ReadBookmarkRecordBlock(-2, at.data(), marks.data(), records.data(), count, true);
            }).Code,
            VASKOR_UNCOMPRESS);
  // The close still has to get its reply, so the two refused replies must not leave the connection
  // out of step.
  cursor->CloseCursor();
  cursor->Destroy();
}

TEST_F(BlockRemoteTest, AddSendsTheImageBookmarkAndValueItems) {
  TDataCursor* cursor = Open([](TPeerConnection& peer) {
    TFrameReader& add = peer.ReceiveRequest();
    EXPECT_EQ(add.Code(), REQUEST_ADDRECORDBLOCK);
    EXPECT_EQ(add.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(add.ReadParamSpan().size(), kRemoteOrdersRecordSize);
    EXPECT_EQ(add.ReadParamSpan().size(), 5u);
    // One item per field, flag byte included: 21 + 1 bytes for Name, then 4 + 1 for Amount.
    EXPECT_EQ(add.ReadParamSpan().size(), 22u);
    EXPECT_EQ(add.ReadParamSpan().size(), 5u);
    EXPECT_TRUE(add.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) {
      WriteFirstOfFiveState(w);
      w.WriteInt32(1);
      std::vector<uint8_t> image(kRemoteOrdersRecordSize, 0x33);
      // Status 0 marks the record as added; the 0x33 in the other bytes lets the client side see
      // that the returned image replaced its own.
      image[0] = 0;
      w.WriteParam(image.data(), image.size());
      const std::vector<uint8_t> mark(5, 0x44);
      w.WriteParam(mark.data(), mark.size());
    });
    TFrameReader& remove = peer.ReceiveRequest();
    EXPECT_EQ(remove.Code(), REQUEST_DELETERECORDBLOCK);
    EXPECT_EQ(remove.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(remove.ReadInt32(), 1);
    EXPECT_EQ(remove.ReadParamSpan().size(), kRemoteOrdersRecordSize);
    EXPECT_EQ(remove.ReadParamSpan().size(), 5u);
    EXPECT_TRUE(remove.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) {
      WriteFirstOfFiveState(w);
      w.WriteInt32(2);  // more than were sent
      // The image has the right size for the one slot sent, so the refusal can come only from the
      // count of 2.
      const std::vector<uint8_t> image(kRemoteOrdersRecordSize, 0);
      w.WriteParam(image.data(), image.size());
    });
  });
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> record(kRemoteOrdersRecordSize, 0);
  std::vector<uint8_t> mark(5, 0);
  const TDataCursor::TFieldValueItems values = {std::vector<uint8_t>(22, 0), std::vector<uint8_t>(5, 0)};
  int32_t count = 0;
  cursor->AddRecordBlock(count, values, mark.data(), record.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(record[1], 0x33);
  EXPECT_EQ(mark[0], 0x44);
  EXPECT_EQ(RaisedError([&] { cursor->DeleteRecordBlock(1, count, mark.data(), record.data()); }).Code,
            VASKOR_UNCOMPRESS);
  cursor->CloseCursor();
  cursor->Destroy();
}

TEST_F(BlockRemoteTest, RefreshSendsTheSlotsAndTakesBackImagesAndBookmarks) {
  TDataCursor* cursor = Open([](TPeerConnection& peer) {
    TFrameReader& refresh = peer.ReceiveRequest();
    EXPECT_EQ(refresh.Code(), REQUEST_REFRESHRECORDBLOCK);
    EXPECT_EQ(refresh.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(refresh.ReadInt32(), 2);
    EXPECT_EQ(refresh.ReadParamSpan().size(), 2u * kRemoteOrdersRecordSize);
    EXPECT_EQ(refresh.ReadParamSpan().size(), 10u);
    EXPECT_TRUE(refresh.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) {
      // The reply carries no count: its two items must match the two slots that were sent, 112
      // bytes of images and 10 of bookmarks.
      WriteFirstOfFiveState(w);
      const std::vector<uint8_t> images(2 * kRemoteOrdersRecordSize, 0x55);
      const std::vector<uint8_t> marks(10, 0x66);
      w.WriteParam(images.data(), images.size());
      w.WriteParam(marks.data(), marks.size());
    });
  });
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> records(2 * kRemoteOrdersRecordSize, 0);
  std::vector<uint8_t> marks(10, 0);
  cursor->RefreshRecordBlock(2, records.data(), marks.data());
  // The last byte of each buffer belongs to the second slot, so these two checks show that the
  // copy reached the end of both arrays.
  EXPECT_EQ(records.back(), 0x55);
  EXPECT_EQ(marks.back(), 0x66);
  cursor->CloseCursor();
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
