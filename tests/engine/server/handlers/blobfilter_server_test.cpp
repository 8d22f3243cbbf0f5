// BLOBs and filters of remote cursors against the whole server in process on loopback: the same
// sequences of BLOB writes and reads of many sizes and of expression and callback filters run on a
// remote and on a local cursor report the same; the callback filter's exchange frame by frame, with
// the requests a client may nest in it and the bounded wait for an answer that never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/blobbuffer.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/engine/server/handlers/differentialfixture.h"
#include "tests/engine/server/handlers/servedshopfixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

bool AmountInTwenties(void* data, uint16_t, const uint8_t* record, int32_t) {
  return AmountOf(*static_cast<TDataCursor*>(data), record) % 20 == 0;
}

// Notes of 0 bytes to 300 KB written, read back, lengthened and cut; expression and callback filters
// added, switched and dropped; everything the cursor reports noted.
std::vector<std::string> BlobsAndFilters(TDataCursor& cursor) {
  TTranscript t(cursor);
  uint8_t* record = t.Record();
  std::vector<uint8_t> image(cursor.RecordSize());
  const std::vector<size_t> sizes = {0, 1, 1024, 70 * 1024, 300 * 1024};
  for (size_t i = 0; i < sizes.size(); ++i) {
    cursor.InitRecord(record);
    const std::string name = "N" + std::to_string(i);
    const auto amount = static_cast<int32_t>(100 + 10 * i);
    cursor.PutField(kNameField, record, false, false, name.c_str());
    cursor.PutField(kAmountField, record, false, false, &amount);
    t.Note("open new " + name, cursor.OpenBlob(kNoteField, record, false, false, false, kBlobOpenReadWrite));
    const std::vector<uint8_t> bytes = NotePattern(sizes[i]);
    cursor.PutBlob(kNoteField, record, false, static_cast<int32_t>(bytes.size()), bytes.data(), 0);
    t.Note("size " + name, cursor.GetBlobSize(kNoteField, record, false));
    cursor.AppendRecord(record, false, true);
    t.Note("append " + name, 0);
  }
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.data()) == 0) {
    t.Raw(NameOf(cursor, image.data()) + " note " + ReadWholeNote(cursor, image));
  }
  // The biggest note cut and lengthened, then posted.
  cursor.SetIndexName("ByName");
  std::vector<uint8_t> key(cursor.RecordSize());
  cursor.InitRecord(key.data());
  cursor.PutField(kNameField, key.data(), false, false, "N4");
  t.Note("find N4", cursor.Find(false, key.data(), 0, 0, false, record), true);
  t.Note("lock", cursor.GetCurRecord(record, true));
  cursor.OpenBlob(kNoteField, record, false, false, false, kBlobOpenReadWrite);
  cursor.TruncateBlob(kNoteField, record, false, 5000);
  const std::vector<uint8_t> tail = NotePattern(777);
  cursor.PutBlob(kNoteField, record, false, 777, tail.data(), 4000);
  t.Note("size after edit", cursor.GetBlobSize(kNoteField, record, false));
  cursor.ModifyRecord(record, true, false);
  t.Note("find again", cursor.Find(false, key.data(), 0, 0, false, image.data()), true);
  t.Raw("N4 note " + ReadWholeNote(cursor, image));

  // Filters on the primary order.
  cursor.SetIndexName("");
  TFilter* over =
      cursor.AddFilter(nullptr, "Amount > 50", nullptr, false, nullptr, false, false, false, false);
  TFilter* under =
      cursor.AddFilter(nullptr, "Amount < 120", nullptr, false, nullptr, false, false, false, false);
  cursor.ActivateFilter(over);
  t.Note("over 50", cursor.GetRecordCount());
  cursor.ActivateFilter(under);
  t.Note("50 to 120", cursor.GetRecordCount());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record) == 0) t.Note("in range", 0, true);
  cursor.DeactivateFilter(over);
  t.Note("under 120", cursor.GetRecordCount());
  cursor.DropFilter(under);
  t.Note("dropped", cursor.GetRecordCount());
  TFilter* tens = cursor.AddFilter(&cursor, "", nullptr, false, AmountInTwenties, false, false, false, false);
  cursor.ActivateFilter(tens);
  t.Note("tens of twenty", cursor.GetRecordCount());
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record) == 0) t.Note("passed", 0, true);
  cursor.DeactivateFilter(nullptr);
  t.Note("all off", cursor.GetRecordCount());
  cursor.DropFilter(nullptr);
  t.Note("none", cursor.FilterCount());
  return t.Lines();
}

// A random sequence of note writes, cuts, deletes and reads and of filters added, switched and dropped,
// decided by `seed` alone; every result and code noted, then the whole table with its notes.
std::vector<std::string> RandomNotesAndFilters(TDataCursor& cursor, uint32_t seed) {
  std::mt19937 random(seed);
  TTranscript t(cursor);
  uint8_t* record = t.Record();
  std::vector<TFilter*> filters;
  const std::vector<size_t> sizes = {0, 1, 100, 5000, 70 * 1024, 200 * 1024};
  auto pick = [&](int32_t count) { return count <= 0 ? 1 : 1 + static_cast<int32_t>(random() % count); };
  for (int step = 0; step < 40; ++step) {
    const std::string at = "#" + std::to_string(step) + " ";
    switch (random() % 8) {
      case 0: {
        const std::string name = "R" + std::to_string(step);
        const auto amount = static_cast<int32_t>(random() % 200);
        const std::vector<uint8_t> bytes = NotePattern(sizes[random() % sizes.size()]);
        t.Note(at + "append", CodeOf([&] {
                 cursor.InitRecord(record);
                 cursor.PutField(kNameField, record, false, false, name.c_str());
                 cursor.PutField(kAmountField, record, false, false, &amount);
                 cursor.OpenBlob(kNoteField, record, false, false, false, kBlobOpenReadWrite);
                 cursor.PutBlob(kNoteField, record, false, static_cast<int32_t>(bytes.size()), bytes.data(),
                                0);
                 cursor.AppendRecord(record, false, true);
               }));
        break;
      }
      case 1: {
        const int32_t n = pick(cursor.GetRecordCount());
        const bool cut = random() % 2 == 0;
        const auto share = static_cast<int32_t>(random() % 100);
        t.Note(at + "edit " + std::to_string(n), CodeOf([&] {
                 cursor.SetToRecNo(n);
                 if (cursor.GetCurRecord(record, false) != 0 || cursor.GetCurRecord(record, true) != 0)
                   return;
                 const int32_t size =
                     cursor.OpenBlob(kNoteField, record, false, false, false, kBlobOpenReadWrite);
                 const int32_t place = size * share / 100;
                 if (cut) {
                   cursor.TruncateBlob(kNoteField, record, false, place);
                 } else {
                   const std::vector<uint8_t> bytes = NotePattern(3000 + static_cast<size_t>(share));
                   cursor.PutBlob(kNoteField, record, false, static_cast<int32_t>(bytes.size()), bytes.data(),
                                  place);
                 }
                 cursor.ModifyRecord(record, true, false);
               }));
        cursor.CancelRecord();
        break;
      }
      case 2: {
        const int32_t n = pick(cursor.GetRecordCount());
        t.Note(at + "delete " + std::to_string(n), CodeOf([&] {
                 cursor.SetToRecNo(n);
                 if (cursor.GetCurRecord(record, false) == 0) cursor.DeleteRecord(record, false);
               }));
        cursor.CancelRecord();
        break;
      }
      case 3: {
        const int32_t n = pick(cursor.GetRecordCount());
        std::string note;
        t.Note(at + "read " + std::to_string(n), CodeOf([&] {
                 cursor.SetToRecNo(n);
                 std::vector<uint8_t> image(cursor.RecordSize());
                 if (cursor.GetCurRecord(image.data(), false) == 0) note = ReadWholeNote(cursor, image);
               }));
        t.Raw(note);
        break;
      }
      case 4: {
        if (filters.size() >= 3) break;
        const std::string text =
            std::string("Amount ") + (random() % 2 == 0 ? ">" : "<") + " " + std::to_string(random() % 200);
        t.Note(at + text, CodeOf([&] {
                 TFilter* filter =
                     cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
                 filters.push_back(filter);
                 cursor.ActivateFilter(filter);
               }));
        t.Note(at + "count", cursor.GetRecordCount());
        break;
      }
      case 5: {
        if (filters.empty()) break;
        const size_t which = random() % filters.size();
        const bool on = random() % 2 == 0;
        t.Note(at + (on ? "on" : "off"), CodeOf([&] {
                 on ? cursor.ActivateFilter(filters[which]) : cursor.DeactivateFilter(filters[which]);
               }));
        t.Note(at + "count", cursor.GetRecordCount());
        break;
      }
      case 6: {
        if (filters.empty()) break;
        const size_t which = random() % filters.size();
        t.Note(at + "drop", CodeOf([&] { cursor.DropFilter(filters[which]); }));
        filters.erase(filters.begin() + static_cast<ptrdiff_t>(which));
        t.Note(at + "count", cursor.GetRecordCount());
        break;
      }
      default: {
        cursor.SetToBegin();
        std::vector<uint8_t> image(cursor.RecordSize());
        while (cursor.GetNextRecord(image.data()) == 0) {
          t.Raw(at + NameOf(cursor, image.data()) + " " + std::to_string(AmountOf(cursor, image.data())));
        }
        break;
      }
    }
  }
  cursor.DropFilter(nullptr);
  cursor.SetToBegin();
  std::vector<uint8_t> image(cursor.RecordSize());
  while (cursor.GetNextRecord(image.data()) == 0) {
    t.Raw(NameOf(cursor, image.data()) + " " + std::to_string(AmountOf(cursor, image.data())) + " " +
          ReadWholeNote(cursor, image));
  }
  return t.Lines();
}

class ServedBlobFilterTest : public ServedShopTest {
 protected:
  // A raw connection logged in as the host's user with an open cursor on "orders"; its handle.
  int32_t RawCursor(TRawClient& raw) {
    EXPECT_TRUE(raw.Connect(host_.Port()));
    EXPECT_EQ(raw.ConnectAs(kEngineVersion), 0);
    EXPECT_EQ(raw.Login("mara", "ink"), 0);
    raw.Send(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
      w.WriteStringParam("Shop");
      w.WriteBool(false);
    });
    EXPECT_TRUE(raw.Receive());
    const int32_t database = raw.Reply().ReadInt32();
    raw.Send(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.WriteInt32(database); });
    EXPECT_TRUE(raw.Receive());
    const int32_t cursor = raw.Reply().ReadInt32();
    raw.Send(REQUEST_OPENCURSOR, [&](TFrameWriter& w) {
      w.WriteInt32(cursor);
      w.WriteStringParam("orders");
      w.WriteBool(false);
      w.WriteBool(false);
    });
    EXPECT_TRUE(raw.Receive());
    EXPECT_EQ(raw.Reply().Code(), 0);
    return cursor;
  }
  // Adds a callback filter and asks for its activation; the filter's id.
  static int32_t ActivateCallbackFilter(TRawClient& raw, int32_t cursor) {
    raw.Send(REQUEST_ADDCALLBACKFILTER, [&](TFrameWriter& w) {
      w.WriteInt32(cursor);
      w.WriteBool(false);
      w.WriteBool(false);
    });
    EXPECT_TRUE(raw.Receive());
    const int32_t filter = raw.Reply().ReadInt32();
    raw.Send(REQUEST_ACTIVATEFILTER, [&](TFrameWriter& w) { FilterItems(w, cursor, filter); });
    return filter;
  }
  static void FilterItems(TFrameWriter& w, int32_t cursor, int32_t filter) {
    const uint8_t noKey = 0;
    w.WriteInt32(cursor);
    w.WriteParam(&noKey, 0);
    w.WriteBool(true);
    w.WriteBool(false);
    w.WriteInt32(filter);
  }
  // The next frame is a kind-1 callback: its record number.
  static int32_t FilterQuestion(TRawClient& raw) {
    EXPECT_TRUE(raw.Receive());
    EXPECT_EQ(raw.Reply().Code(), VASKOR_REMOTECALLBACK);
    TCallback callback;
    ReadCallback(raw.Reply(), callback, kEngineVersion);
    EXPECT_EQ(callback.Kind, kCallbackFilterRecord);
    return callback.Number;
  }
};

TEST_F(ServedBlobFilterTest, BlobsOfEverySizeAndFiltersReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  const std::vector<std::string> served = BlobsAndFilters(OpenOrders(remote));
  const std::vector<std::string> local = BlobsAndFilters(OpenOrders(*localDatabase_));
  EXPECT_EQ(served, local);
  // What the server stored reads the same through a second client's cursor.
  TDataCursor& again = OpenOrders(Connect());
  TDataCursor& mine = OpenOrders(*localDatabase_);
  std::vector<uint8_t> theirs(again.RecordSize());
  std::vector<uint8_t> ours(mine.RecordSize());
  again.SetToBegin();
  mine.SetToBegin();
  for (;;) {
    const int32_t result = again.GetNextRecord(theirs.data());
    ASSERT_EQ(result, mine.GetNextRecord(ours.data()));
    if (result != 0) break;
    EXPECT_EQ(NameOf(again, theirs.data()), NameOf(mine, ours.data()));
    EXPECT_EQ(ReadWholeNote(again, theirs), ReadWholeNote(mine, ours));
  }
}

TEST_F(ServedBlobFilterTest, NotesReleasedAfterEachAppendNeverRunTheServerOutOfOpenValues) {
  TDataCursor& remote = OpenOrders(Connect());
  TDataCursor& local = OpenOrders(*localDatabase_);
  const std::vector<std::string> served =
      AppendsReleasingNotes(remote, 300, [&] { return remote.OpenBlobCount(); });
  EXPECT_EQ(served, AppendsReleasingNotes(local, 300, [&] { return local.OpenBlobCount(); }));
}

TEST_F(ServedBlobFilterTest, AReaderReadsNotesAndFiltersButPostsNoNote) {
  TDataCursor& cursor = OpenOrders(Connect("reader", "pw"));
  std::vector<uint8_t> record(cursor.RecordSize());
  cursor.SetToRecNo(3);
  ASSERT_EQ(cursor.GetCurRecord(record.data(), false), 0);
  EXPECT_EQ(cursor.OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadWrite), 5);
  std::string text(5, '\0');
  EXPECT_EQ(cursor.GetBlob(kNoteField, record.data(), false, 5, 0, text.data()), 5);
  EXPECT_EQ(text, "third");
  cursor.PutBlob(kNoteField, record.data(), false, 3, "xyz", 0);
  // The client knows the table is read-only for this user and posts nothing.
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(record.data(), false, false); }), VASKOR_OSEACCES);
  cursor.CancelRecord();
  TFilter* filter =
      cursor.AddFilter(nullptr, "Amount <= 30", nullptr, false, nullptr, false, false, false, false);
  cursor.ActivateFilter(filter);
  EXPECT_EQ(cursor.GetRecordCount(), 3);
  TDataCursor& local = OpenOrders(*localDatabase_);
  local.SetToRecNo(3);
  ASSERT_EQ(local.GetCurRecord(record.data(), false), 0);
  EXPECT_EQ(ReadWholeNote(local, record), NoteDigest({'t', 'h', 'i', 'r', 'd'}));
}

// The client's verdict travels as a byte or as an int32 (or anything from 1 to 4 bytes); any non-zero
// byte passes. Requests sent while the server waits are served nested; those that would free or switch
// what the evaluation uses are refused.
TEST_F(ServedBlobFilterTest, ACallbackFilterAsksRecordByRecordAndServesNestedRequests) {
  TRawClient raw(clientEngine_);
  const int32_t cursor = RawCursor(raw);
  const int32_t filter = ActivateCallbackFilter(raw, cursor);
  // The first verdict on each record, in the order asked; a record asked again (the position after
  // the evaluation) gets the same verdict as a byte.
  const std::vector<std::vector<uint8_t>> answers = {{1}, {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0}, {0, 0, 0, 1},
                                                     {0}, {0, 0},       {0, 0, 0},    {0},    {0}};
  std::map<int32_t, bool> verdicts;
  int asked = 0;
  bool nestedSent = false;
  for (;;) {
    ASSERT_TRUE(raw.Receive());
    if (raw.Reply().Code() != VASKOR_REMOTECALLBACK) break;
    TCallback callback;
    ReadCallback(raw.Reply(), callback, kEngineVersion);
    ASSERT_EQ(callback.Kind, kCallbackFilterRecord);
    std::vector<uint8_t> answer;
    if (const auto known = verdicts.find(callback.Number); known != verdicts.end()) {
      answer = {static_cast<uint8_t>(known->second ? 1 : 0)};
    } else {
      ASSERT_LT(asked, static_cast<int>(answers.size()));
      answer = answers[static_cast<size_t>(asked)];
      verdicts[callback.Number] = std::any_of(answer.begin(), answer.end(), [](uint8_t b) { return b != 0; });
      ++asked;
    }
    if (!nestedSent) {
      nestedSent = true;
      // Nested: a question of the table is answered, a drop or a free of the outer cursor's is not.
      raw.Send(REQUEST_TABLESIZE, [&](TFrameWriter& w) { w.WriteInt32(cursor); });
      ASSERT_TRUE(raw.Receive());
      EXPECT_EQ(raw.Reply().Code(), 0);
      raw.Send(REQUEST_DROPFILTER, [&](TFrameWriter& w) { FilterItems(w, cursor, filter); });
      ASSERT_TRUE(raw.Receive());
      EXPECT_EQ(raw.Reply().Code(), VASKOR_REMOTEINVREQUEST);
      raw.Send(REQUEST_FREEALLBLOBS, [&](TFrameWriter& w) {
        w.WriteInt32(cursor);
        w.WriteBool(true);
      });
      ASSERT_TRUE(raw.Receive());
      EXPECT_EQ(raw.Reply().Code(), VASKOR_REMOTEINVREQUEST);
      raw.Send(REQUEST_PING);
    }
    raw.Send(REQUEST_CALLBACKRESPONSE, [&](TFrameWriter& w) { w.WriteParam(answer.data(), answer.size()); });
  }
  EXPECT_EQ(asked, 10);
  ASSERT_EQ(raw.Reply().Code(), 0);
  EXPECT_EQ(ReadState(raw.Reply()).Count, 4);
  // The filter is in place after all.
  raw.Send(REQUEST_DROPFILTER, [&](TFrameWriter& w) { FilterItems(w, cursor, filter); });
  ASSERT_TRUE(raw.Receive());
  EXPECT_EQ(raw.Reply().Code(), 0);
  EXPECT_EQ(ReadState(raw.Reply()).Count, 10);
}

TEST_F(ServedBlobFilterTest, AVerdictOfNoOrTooManyBytesFailsTheActivationAndTheConnectionServesOn) {
  for (const size_t width : {size_t{0}, size_t{5}}) {
    TRawClient raw(clientEngine_);
    const int32_t cursor = RawCursor(raw);
    const int32_t filter = ActivateCallbackFilter(raw, cursor);
    FilterQuestion(raw);
    const std::vector<uint8_t> verdict(width, 1);
    raw.Send(REQUEST_CALLBACKRESPONSE,
             [&](TFrameWriter& w) { w.WriteParam(verdict.data(), verdict.size()); });
    ASSERT_TRUE(raw.Receive());
    EXPECT_EQ(raw.Reply().Code(), VASKOR_UNCOMPRESS) << width;
    raw.Send(REQUEST_DROPFILTER, [&](TFrameWriter& w) { FilterItems(w, cursor, filter); });
    ASSERT_TRUE(raw.Receive());
    EXPECT_EQ(raw.Reply().Code(), 0) << width;
  }
}

// A client that keeps pinging and never answers gets the default verdict once the callback wait is up:
// the server closes the connection and the rest of the evaluation goes on without it.
TEST_F(ServedBlobFilterTest, PingsDoNotExtendTheWaitForACallbackAnswer) {
  TServerLimits limits = host_.Server().Limits();
  limits.CallbackWaitMs = 300;
  host_.Server().SetLimits(limits);
  TRawClient raw(clientEngine_);
  const int32_t cursor = RawCursor(raw);
  ActivateCallbackFilter(raw, cursor);
  FilterQuestion(raw);
  bool closed = false;
  // Each round waits up to 100 ms for the server to close; 300 rounds bound the test.
  for (int round = 0; round < 300 && !closed; ++round) {
    if (!raw.Send(REQUEST_PING)) {
      closed = true;
      break;
    }
    if (raw.Socket().WaitForData(100) == swReady) {
      uint8_t byte = 0;
      closed = raw.Socket().Receive(&byte, 1) <= 0;
      ASSERT_TRUE(closed) << "nothing but the close was expected";
    }
  }
  EXPECT_TRUE(closed);
  // The session's lock is free again: another client works on the same table.
  TDataCursor& other = OpenOrders(Connect());
  EXPECT_EQ(other.GetRecordCount(), 10);
}

TEST_F(ServedBlobFilterTest, RandomSequencesOfNotesAndFiltersReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  for (const uint32_t seed : {11u, 12u, 13u}) {
    TDataCursor& served = OpenOrders(remote);
    TDataCursor& local = OpenOrders(*localDatabase_);
    EXPECT_EQ(RandomNotesAndFilters(served, seed), RandomNotesAndFilters(local, seed)) << seed;
  }
}

// A client gone in the middle of a callback filter's questions: the evaluation ends with the default
// verdict and the server serves the others on the same table.
TEST_F(ServedBlobFilterTest, AClientGoneDuringACallbackFilterLeavesTheOthersServed) {
  {
    TRawClient raw(clientEngine_);
    const int32_t cursor = RawCursor(raw);
    ActivateCallbackFilter(raw, cursor);
    FilterQuestion(raw);
  }
  TDataCursor& other = OpenOrders(Connect());
  TFilter* tens = other.AddFilter(&other, "", nullptr, false, AmountInTwenties, false, false, false, false);
  other.ActivateFilter(tens);
  EXPECT_EQ(other.GetRecordCount(), 5);
  std::vector<uint8_t> record(other.RecordSize());
  other.SetToBegin();
  ASSERT_EQ(other.GetNextRecord(record.data()), 0);
  EXPECT_EQ(AmountOf(other, record.data()), 20);
}

// A client gone between opening a note on the server and posting it: the table keeps the note it had,
// and the others read and write it as before.
TEST_F(ServedBlobFilterTest, AClientGoneInTheMiddleOfANoteWriteChangesNothing) {
  TDataCursor& reader = OpenOrders(Connect());
  std::vector<uint8_t> record(reader.RecordSize());
  reader.SetToRecNo(3);
  ASSERT_EQ(reader.GetCurRecord(record.data(), false), 0);
  const std::string before = ReadWholeNote(reader, record);
  {
    TRawClient raw(clientEngine_);
    const int32_t cursor = RawCursor(raw);
    raw.Send(REQUEST_OPENBLOB, [&](TFrameWriter& w) {
      w.WriteInt32(cursor);
      w.WriteInt16(kNoteField);
      w.WriteParam(record.data(), record.size());
      w.WriteUInt8(kBlobOpenReadWrite);
      w.WriteBool(false);
      w.WriteBool(false);
    });
    ASSERT_TRUE(raw.Receive());
    ASSERT_EQ(raw.Reply().Code(), 0);
    const auto opened = raw.Reply().ReadParamSpan();
    const std::vector<uint8_t> image(opened.begin(), opened.end());
    raw.Send(REQUEST_PUTBLOB, [&](TFrameWriter& w) {
      w.WriteInt32(cursor);
      w.WriteInt16(kNoteField);
      w.WriteParam(image.data(), image.size());
      w.WriteInt32(0);
      w.WriteInt32(5);
      w.WriteParam("fifth", 5);
      w.WriteBool(false);
    });
    ASSERT_TRUE(raw.Receive());
    ASSERT_EQ(raw.Reply().Code(), 0);
  }
  TDataCursor& after = OpenOrders(Connect());
  after.SetToRecNo(3);
  ASSERT_EQ(after.GetCurRecord(record.data(), false), 0);
  EXPECT_EQ(ReadWholeNote(after, record), before);
  EXPECT_EQ(before, NoteDigest({'t', 'h', 'i', 'r', 'd'}));
  // The same note written and posted by a client that stays.
  ASSERT_EQ(after.GetCurRecord(record.data(), true), 0);
  after.OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadWrite);
  after.PutBlob(kNoteField, record.data(), false, 5, "fifth", 0);
  after.ModifyRecord(record.data(), true, false);
  reader.Refresh();
  reader.SetToRecNo(3);
  ASSERT_EQ(reader.GetCurRecord(record.data(), false), 0);
  EXPECT_EQ(ReadWholeNote(reader, record), NoteDigest({'f', 'i', 'f', 't', 'h'}));
}

}  // namespace
}  // namespace vaskor::test
