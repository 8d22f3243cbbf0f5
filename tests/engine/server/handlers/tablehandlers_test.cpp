// The table and index maintenance handlers fed with frames written item by item: what each request
// needs of the user's rights, and what a malformed or hostile frame gets (a coded error, nothing made,
// nothing read past its item).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/server/handlers/requestcontext.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/tables/indexfile.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

using TItems = std::function<void(TFrameWriter&)>;

// The definition items of create and alter as the remote cursor writes them, with counts a test may
// falsify.
struct TDefinition {
  // Written as the count whatever its value: -1 sends no words and is accepted, as the plain
  // create shows, while -2 is refused.
  int32_t StopWords = -1;
  // The count the frame claims, not the number sent: WriteDefinitions sends at most two
  // descriptors, so 3 promises one that never comes.
  uint16_t Fields = 2;
  // Counts secondary indexes only. The primary and text descriptors are sent in any case and are
  // not part of it, so 0 is a valid definition.
  uint8_t Indexes = 0;
  // May be lowered to send short descriptors, but not raised: the bytes are taken from an array of
  // exactly kFieldDescriptorSize.
  size_t DescriptorBytes = kFieldDescriptorSize;
};

// Create and alter share this block, so the order and width of these writes must stay what both
// handlers read. A change here moves every later item of both frames.
void WriteProperties(TFrameWriter& w, const TDefinition& d) {
  w.WriteUInt32(0);
  w.WriteUInt16(1);
  w.WriteUInt16(0);
  w.WriteBool(false);
  w.WriteStringParam("");
  w.WriteStringParam("made remotely");
  w.WriteInt32(4096);
  w.WriteInt32(64);
  w.WriteInt32(0);
  w.WriteInt32(d.StopWords);
  // The words sent are capped apart from the count above: 2 sends "the" and "and", 1'000'000'000
  // sends the same two, and a negative count makes the loop end at once.
  for (int32_t i = 0; i < std::min(d.StopWords, 2); ++i) w.WriteStringParam(i == 0 ? "the" : "and");
  w.WriteStringParam(" ");
  w.WriteStringParam("");
}

// Writes the field count with its descriptors, then the secondary index count followed by the
// primary and the text descriptor. No secondary descriptor is ever sent, so any count above 0 is
// false.
void WriteDefinitions(TFrameWriter& w, const TDefinition& d) {
  std::vector<TFieldDescriptor> fields = NameAmountFields();
  w.WriteUInt16(d.Fields);
  std::array<uint8_t, kFieldDescriptorSize> image{};
  // The cap keeps the subscript inside the two fields this helper relies on, even when the claimed
  // count is 1024.
  for (uint16_t i = 0; i < std::min<uint16_t>(d.Fields, 2); ++i) {
    fields[i].Encode(image.data());
    // Every image is encoded whole and only the length sent varies, so a short descriptor differs
    // from a good one in nothing but its missing tail.
    w.WriteParam(image.data(), d.DescriptorBytes);
  }
  const std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
  w.WriteUInt8(d.Indexes);
  std::array<uint8_t, kIndexDescriptorSize> index{};
  indexes[0].Encode(index.data());
  w.WriteParam(index.data(), index.size());
  indexes[kTextIndexSlot].Encode(index.data());
  w.WriteParam(index.data(), index.size());
}

// Gives the items after the handle in a create request: name, a flag, the properties, a flag, the
// definitions. Name and definition are captured by value because the writer runs later, inside
// Run, when the arguments may be gone.
TItems CreateItems(const std::string& name, const TDefinition& d = {}) {
  return [name, d](TFrameWriter& w) {
    w.WriteStringParam(name);
    w.WriteBool(false);
    WriteProperties(w, d);
    w.WriteBool(false);
    WriteDefinitions(w, d);
  };
}

// Items for requests that take only names, such as delete with one and rename with the old name
// followed by the new.
TItems Strings(std::vector<std::string> names) {
  return [names](TFrameWriter& w) {
    for (const std::string& name : names) w.WriteStringParam(name);
  };
}

// Drives the handlers without a connection: a request is written, decoded again and passed
// straight to the handler that FindTableHandler returns, with the session and engine of the base
// fixture. Tests judge the returned code, the reply and the table itself.
class TableHandlerTest : public CursorHandlerTest {
 protected:
  // Runs the handler of `code` for cursor `id` with `items` after the handle; the result code.
  uint16_t Run(uint16_t code, uint32_t id, const TItems& items = {}, std::vector<uint8_t>* reply = nullptr,
               int64_t version = kEngineVersion) {
    TFrameWriter request(engine_);
    request.Begin(code);
    // The handle is the first item of each request here. The cast only changes the type to the
    // signed item the writer offers; the 32 bits stay as they are.
    request.WriteInt32(static_cast<int32_t>(id));
    if (items) items(request);
    request.Finish({});
    TFrameReader decoded(engine_);
    decoded.Assign(request.Frame());
    decoded.Decode(nullptr);
    TFrameWriter answer(engine_);
    answer.Begin(0);
    TRequestContext context{engine_, *session_, session_->Handles, decoded, answer, version};
    // Looked up by the same code the frame was begun with, so a request cannot reach another
    // request's handler.
    const TRequestHandler handler = FindTableHandler(code);
    if (handler == nullptr) {
      ADD_FAILURE() << "no handler for " << code;
      // Any value but 0 will do: the failure is already recorded, and 0 would read as a request
      // that succeeded.
      return 1;
    }
    // An engine error thrown by the handler becomes the result, and 0 means it returned normally.
    // Tests can therefore compare codes without catching anything.
    const uint16_t result = ErrorCodeOf([&] { handler(context); });
    // The reply is copied out because the answer writer ends with this call. It is filled after a
    // failure too, so callers check for 0 before decoding it.
    if (reply != nullptr) {
      answer.Finish({});
      reply->assign(answer.Frame().begin(), answer.Frame().end());
    }
    return result;
  }
  // Opens `id` on "orders" (exclusively, as maintenance needs) through the open handler.
  TState OpenExclusive(uint32_t id) {
    // Uses EXPECT and an early return since a fatal gtest assertion is not allowed in a function
    // that returns a value. After a failed open the caller gets an empty state.
    THandled opened = Open(id, "orders", true);
    EXPECT_EQ(opened.Code, 0);
    if (opened.Code != 0) return {};
    // The reply may carry the table's structure ahead of the state. It has to be skipped first, or
    // ReadState would start at the wrong item.
    if (StructureFollows(*opened)) SkipStructure(*opened);
    return ReadState(*opened);
  }
  bool Exists(const std::string& table) { return database_->TableExists(table, false, false); }
};

// The same seventeen codes as in the rights table of the next test. Nothing ties the two lists
// together, so a new request has to be added to both.
constexpr uint16_t kAllCodes[] = {REQUEST_CREATETABLE,  REQUEST_ALTERTABLE,      REQUEST_REPAIRTABLE,
                                  REQUEST_UPGRADETABLE, REQUEST_EMPTYTABLE,      REQUEST_DELETETABLE,
                                  REQUEST_RENAMETABLE,  REQUEST_OPTIMIZETABLE,   REQUEST_COPYTABLE,
                                  REQUEST_IMPORTTABLE,  REQUEST_EXPORTTABLE,     REQUEST_LOADFROMSTREAM,
                                  REQUEST_SAVETOSTREAM, REQUEST_ADDPRIMARYINDEX, REQUEST_ADDSECONDARYINDEX,
                                  REQUEST_DELETEINDEX,  REQUEST_DELETEALLINDEXES};

TEST_F(TableHandlerTest, EachRequestNeedsItsRightBeforeItReadsAnythingElse) {
  const struct {
    // A bit number, not a mask: 4 stands for the right 1u << 4, which is 16.
    uint16_t Code;
    int Right;  // -1: none
  } cases[] = {{REQUEST_CREATETABLE, 4},   {REQUEST_ALTERTABLE, 5},      {REQUEST_REPAIRTABLE, 8},
               {REQUEST_UPGRADETABLE, 8},  {REQUEST_EMPTYTABLE, 3},      {REQUEST_DELETETABLE, 6},
               {REQUEST_RENAMETABLE, 7},   {REQUEST_OPTIMIZETABLE, 8},   {REQUEST_COPYTABLE, 4},
               {REQUEST_IMPORTTABLE, 1},   {REQUEST_EXPORTTABLE, -1},    {REQUEST_LOADFROMSTREAM, 1},
               {REQUEST_SAVETOSTREAM, -1}, {REQUEST_ADDPRIMARYINDEX, 4}, {REQUEST_ADDSECONDARYINDEX, 4},
               {REQUEST_DELETEINDEX, 6},   {REQUEST_DELETEALLINDEXES, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    // The cursor has no rights at all, so failing on the missing items rather than with
    // VASKOR_REMOTENOTAUTH shows that no right was asked for.
    if (c.Right < 0) {
      // Nothing refused for want of a right: the missing items are what fails.
      EXPECT_EQ(Run(c.Code, AddCursor(0)), VASKOR_UNCOMPRESS);
      continue;
    }
    // Every right but the one needed: refused on the handle alone.
    EXPECT_EQ(Run(c.Code, AddCursor(kAllRights & ~(1u << c.Right))), VASKOR_REMOTENOTAUTH);
    // With only that right, the request goes on (to its items, or to the closed cursor).
    EXPECT_NE(Run(c.Code, AddCursor(1u << c.Right)), VASKOR_REMOTENOTAUTH);
  }
  // Delete and empty were run with their right but without items or an open cursor, so the table
  // must have outlived them.
  EXPECT_TRUE(Exists("orders"));
}

TEST_F(TableHandlerTest, HandlesThatNameNoCursorOfTheSessionAreInvalid) {
  const uint32_t freed = AddCursor();
  // The id was valid a moment ago, which tests a stale handle as well as the never issued 9999.
  session_->Handles.Remove(freed, THandleKind::Cursor);
  for (const uint16_t code : kAllCodes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Run(code, 9999), VASKOR_REMOTEINVREQUEST);
    EXPECT_EQ(Run(code, freed), VASKOR_REMOTEINVREQUEST);
    EXPECT_EQ(Run(code, databaseId_), VASKOR_REMOTEINVREQUEST) << "a database is no cursor";
  }
}

TEST_F(TableHandlerTest, ACreatedTableHasTheDefinitionsTheFrameCarried) {
  const uint32_t id = AddCursor();
  ASSERT_EQ(Run(REQUEST_CREATETABLE, id, CreateItems("made", {.StopWords = 2})), 0);
  // The frame is well formed, so the name already taken is the only reason left to refuse it.
  EXPECT_EQ(Run(REQUEST_CREATETABLE, id, CreateItems("made")), VASKOR_TABLEEXISTS);
  // The table is read back through a separate local cursor, so the checks see what was stored and
  // not what the served cursor remembers.
  TDataCursor& made = *TDataCursor::Create(*database_);
  locals_.push_back(&made);
  made.SetTableName("made");
  made.OpenCursor();
  EXPECT_EQ(made.FieldCount(), 2);
  EXPECT_EQ(made.GetFieldDef(1)->Name, "Name");
  EXPECT_EQ(made.GetTableDescription(), "made remotely");
  made.GetTextIndexParams();
  // Matches StopWords = 2 in the request, for which WriteProperties sent "the" and "and".
  EXPECT_EQ(made.GetStopWords().Count(), 2);
  EXPECT_FALSE(Served(id).Active()) << "created closed";
  EXPECT_TRUE(Served(id).Exclusive());
}

TEST_F(TableHandlerTest, MalformedDefinitionsAreRefusedBeforeAnythingIsMade) {
  const struct {
    const char* What;
    // Each case falsifies one member and leaves the others at their valid defaults, so a refusal
    // comes from that member alone.
    TDefinition Definition;
  } cases[] = {
      {"a field count beyond 1023", {.Fields = 1024}},
      {"more fields counted than sent", {.Fields = 3}},
      {"31 secondary indexes", {.Indexes = 31}},
      {"more indexes counted than sent", {.Indexes = 2}},
      {"a stop-word count beyond the frame", {.StopWords = 1'000'000'000}},
      {"a negative stop-word count", {.StopWords = -2}},
      {"a short field descriptor", {.DescriptorBytes = kFieldDescriptorSize - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Run(REQUEST_CREATETABLE, AddCursor(), CreateItems("bad", c.Definition)), VASKOR_UNCOMPRESS);
    // Alter has a layout of its own: the name is followed directly by the properties, and three
    // flags stand before the definitions where create has one.
    EXPECT_EQ(Run(REQUEST_ALTERTABLE, AddCursor(),
                  [&](TFrameWriter& w) {
                    w.WriteStringParam("orders");
                    WriteProperties(w, c.Definition);
                    w.WriteBool(false);
                    w.WriteBool(false);
                    w.WriteBool(false);
                    WriteDefinitions(w, c.Definition);
                  }),
              VASKOR_UNCOMPRESS);
    EXPECT_FALSE(Exists("bad"));
  }
  // The alter requests named "orders", so its ten rows must be untouched by every refused
  // definition.
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
}

// A name is a table of the cursor's database whatever folders it names: only its file name counts.
TEST_F(TableHandlerTest, TableNamesWithFoldersStayInTheDatabase) {
  // Where "../escaped" would land if it were joined to the database folder as it stands.
  const std::string outside = dir_.Path() + "/../escaped.dat";
  // Covers a relative path, an absolute one and backslashes. Each pass creates "escaped", renames
  // it to "moved" and deletes that, so the next create does not find its name taken.
  for (const std::string name : {"../escaped", "/tmp/escaped", "sub\\..\\..\\escaped"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Run(REQUEST_CREATETABLE, AddCursor(), CreateItems(name)), 0);
    EXPECT_TRUE(Exists("escaped"));
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(Run(REQUEST_RENAMETABLE, AddCursor(), Strings({name, "../moved"})), 0);
    EXPECT_TRUE(Exists("moved"));
    EXPECT_EQ(Run(REQUEST_DELETETABLE, AddCursor(), Strings({"/elsewhere/moved"})), 0);
    EXPECT_FALSE(Exists("moved"));
  }
  EXPECT_TRUE(Exists("orders"));
}

TEST_F(TableHandlerTest, StreamsAndTransfersCheckTheirCountsAndSizes) {
  const uint32_t id = AddCursor();
  // The position is taken once and sent with each request below. The item writers hold it by
  // reference, which works because Run calls them while it is still in scope.
  const TState at = OpenExclusive(id);
  // The announced size and the bytes sent are separate, so they can contradict each other:
  // stream(10, 5) announces ten bytes and sends five.
  const auto stream = [&](int32_t size, size_t bytes) {
    return [&at, size, bytes](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteInt32(size);
      const std::vector<uint8_t> data(bytes, 7);
      w.WriteParam(data.data(), data.size());
      w.WriteUInt8(0);
      w.WriteBool(false);
      w.WriteBool(false);
    };
  };
  EXPECT_EQ(Run(REQUEST_LOADFROMSTREAM, id, stream(10, 5)), VASKOR_UNCOMPRESS) << "size above the item";
  EXPECT_EQ(Run(REQUEST_LOADFROMSTREAM, id, stream(-1, 0)), VASKOR_UNCOMPRESS) << "negative size";
  // Size and item agree here, so the request passes the size check and fails on the content, four
  // bytes of 7.
  EXPECT_EQ(Run(REQUEST_LOADFROMSTREAM, id, stream(4, 4)), VASKOR_LOADSTREAMERROR) << "no signature";

  // Builds the items shared by export and import. The count is independent of the descriptors
  // sent, so transfer(3, {1, 2}) promises one column too many.
  const auto transfer = [&](uint16_t count, std::vector<uint16_t> numbers) {
    // Count and numbers are copied because they are parameters of the outer lambda and end with
    // it, while this inner one runs later.
    return [&, count, numbers](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteStringParam(dir_ / "orders.txt");
      w.WriteUInt8(',');
      w.WriteUInt16(count);
      std::array<uint8_t, kFieldDescriptorSize> image{};
      for (const uint16_t number : numbers) {
        // Each column claims to be a string of 20 named "Forged", even field 2, which is an
        // integer. Only the field number is true.
        TFieldDescriptor field = Field(number, "Forged", fdString, 20);
        field.RecordOffset = 60000;  // far past the record: the server's own definition counts
        field.Encode(image.data());
        w.WriteParam(image.data(), image.size());
      }
      w.WriteStringParam("yyyy-mm-dd");
      w.WriteStringParam("hh:nn:ss");
      w.WriteUInt8('.');
      w.WriteBool(false);
      w.WriteBool(false);
    };
  };
  EXPECT_EQ(Run(REQUEST_EXPORTTABLE, id, transfer(1025, {})), VASKOR_UNCOMPRESS) << "above 1024 columns";
  EXPECT_EQ(Run(REQUEST_EXPORTTABLE, id, transfer(3, {1, 2})), VASKOR_UNCOMPRESS) << "fewer than counted";
  // The count is right and the descriptor whole, so it is the number 9 that fails, with a range
  // error instead of a frame error.
  EXPECT_EQ(Run(REQUEST_EXPORTTABLE, id, transfer(1, {9})), VASKOR_OUTOFRANGE) << "no such field";
  EXPECT_EQ(Run(REQUEST_EXPORTTABLE, id, transfer(2, {1, 2})), 0) << "forged layouts are not used";
  const std::string text = ReadWholeFile(dir_ / "orders.txt");
  // One line feed for each of the ten rows.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  // Seven characters: the quoted name, a comma, the amount and a carriage return. The amount has
  // no quotes although its descriptor claimed a string, so the type came from the table's own
  // definition.
  EXPECT_EQ(text.substr(0, 7), "\"A\",10\r") << text;
  // Back in, the names collide with the unique index on them, whichever layouts the frame claimed.
  EXPECT_EQ(Run(REQUEST_IMPORTTABLE, id, transfer(2, {1, 2})), VASKOR_KEYVIOL);
  // The failed import must leave no row behind.
  EXPECT_EQ(Served(id).GetRecordCount(), 10);
}

TEST_F(TableHandlerTest, IndexRequestsTakeExactDescriptorsAndReplyTheState) {
  const uint32_t id = AddCursor();
  const TState at = OpenExclusive(id);
  // The descriptor is always valid; only the number of its bytes sent changes, so the first
  // request below differs from the good one by a single missing byte.
  const auto add = [&](size_t bytes, const std::string& name) {
    return [&at, bytes, name](TFrameWriter& w) {
      WritePosition(w, at);
      TIndexDescriptor index;
      index.Name = name;
      index.FieldCount = 1;
      index.FieldNumbers[0] = kAmountField;
      std::array<uint8_t, kIndexDescriptorSize> image{};
      index.Encode(image.data());
      w.WriteParam(image.data(), bytes);
      w.WriteUInt8(0);
      w.WriteUInt8(0);
    };
  };
  EXPECT_EQ(Run(REQUEST_ADDSECONDARYINDEX, id, add(kIndexDescriptorSize - 1, "Short")), VASKOR_UNCOMPRESS);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Run(REQUEST_ADDSECONDARYINDEX, id, add(kIndexDescriptorSize, "ByAmount2"), &reply), 0);
  TFrameReader state(engine_);
  state.Assign(reply);
  state.Decode(nullptr);
  // The reply must equal the served cursor's own state, and the AtEnd check below rules out
  // further items after it.
  EXPECT_EQ(ReadState(state), LocalState(Served(id)));
  EXPECT_TRUE(state.AtEnd());
  // The two indexes "orders" already had and the new one. The refused short descriptor added
  // nothing.
  EXPECT_EQ(Served(id).Table()->GetIndexCount(), 3);
  EXPECT_EQ(Run(REQUEST_DELETEINDEX, id,
                [&](TFrameWriter& w) {
                  // Still the position from the open: adding the index has not made it unusable.
                  WritePosition(w, at);
                  w.WriteStringParam("ByAmount2");
                }),
            0);
  EXPECT_EQ(Served(id).Table()->GetIndexCount(), 2);
  EXPECT_EQ(Run(REQUEST_DELETEALLINDEXES, id, [&](TFrameWriter& w) { WritePosition(w, at); }), 0);
  // The primary index goes too, not just the secondary ones.
  EXPECT_EQ(Served(id).Table()->GetIndexCount(), 0);
  // The cursor holds the table exclusively, so it is closed before the rows are read again. They
  // must survive the loss of every index.
  Served(id).CloseCursor();
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
}

// Clients before 4.17 send no stream mode and no update-error flag, before 4.25 no data-lost flag.
TEST_F(TableHandlerTest, OlderClientsSendFewerItems) {
  const uint32_t id = AddCursor();
  const TState at = OpenExclusive(id);
  const auto save = [&](bool withMode) {
    return [&at, withMode](TFrameWriter& w) {
      WritePosition(w, at);
      if (withMode) w.WriteUInt8(0);
      w.WriteBool(false);
    };
  };
  // One flag governs both newer items, the mode and the last bool, because they appeared with the
  // same client version.
  const auto load = [&](bool withModes) {
    return [&at, withModes](TFrameWriter& w) {
      WritePosition(w, at);
      // An empty stream: size 0 with an item of no bytes, which the handler accepts. The result
      // then depends only on which items follow.
      w.WriteInt32(0);
      w.WriteParam(nullptr, 0);
      if (withModes) w.WriteUInt8(0);
      w.WriteBool(false);
      if (withModes) w.WriteBool(false);
    };
  };
  const auto index = [&](bool withDataLost) {
    return [&at, withDataLost](TFrameWriter& w) {
      WritePosition(w, at);
      TIndexDescriptor descriptor;
      // Both adds run on the same table, so each needs a name of its own.
      descriptor.Name = withDataLost ? "New" : "Old";
      descriptor.FieldCount = 1;
      descriptor.FieldNumbers[0] = kAmountField;
      std::array<uint8_t, kIndexDescriptorSize> image{};
      descriptor.Encode(image.data());
      w.WriteParam(image.data(), image.size());
      w.WriteUInt8(0);
      if (withDataLost) w.WriteUInt8(0);
    };
  };
  const struct {
    const char* What;
    uint16_t Code;
    TItems Items;
    // Major times 10000 plus minor times 100, so 4.16 is 41600 and 4.25 is 42500. Run passes it in
    // the context, and the handler decides by it which items to expect.
    int64_t Version;
    uint16_t Expected;
  } cases[] = {
      {"save from 4.16", REQUEST_SAVETOSTREAM, save(false), 41600, 0},
      {"save from 4.17", REQUEST_SAVETOSTREAM, save(true), 41700, 0},
      {"save from 4.17 without the mode", REQUEST_SAVETOSTREAM, save(false), 41700, VASKOR_UNCOMPRESS},
      {"load from 4.16", REQUEST_LOADFROMSTREAM, load(false), 41600, 0},
      {"load from 4.17", REQUEST_LOADFROMSTREAM, load(true), 41700, 0},
      {"load from 4.17 without the modes", REQUEST_LOADFROMSTREAM, load(false), 41700, VASKOR_UNCOMPRESS},
      {"index from 4.24", REQUEST_ADDSECONDARYINDEX, index(false), 42400, 0},
      {"index from 4.25", REQUEST_ADDSECONDARYINDEX, index(true), 42500, 0},
  };
  // The cases run in order on one open cursor, so each index added stays for those after it.
  for (const auto& c : cases) {
    std::vector<uint8_t> reply;
    ASSERT_EQ(Run(c.Code, id, c.Items, &reply, c.Version), c.Expected) << c.What;
    // A refused request has no state to compare.
    if (c.Expected != 0) continue;
    TFrameReader items(engine_);
    items.Assign(reply);
    items.Decode(nullptr);
    // A save replies with the size and the stream ahead of the state. Reading both also moves the
    // reader on to where the state begins.
    if (c.Code == REQUEST_SAVETOSTREAM) {
      const int32_t size = items.ReadInt32();
      EXPECT_EQ(items.ReadParamSpan().size(), static_cast<size_t>(size)) << c.What;
    }
    EXPECT_EQ(ReadState(items), LocalState(Served(id))) << c.What;
    EXPECT_TRUE(items.AtEnd()) << c.What;
  }
  // The two original indexes with "Old" and "New".
  EXPECT_EQ(Served(id).Table()->GetIndexCount(), 4);
}

}  // namespace
}  // namespace vaskor::test
