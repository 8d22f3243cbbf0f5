// BLOB access of the cursor: open values and their handles, the byte operations, values of every size
// through append, modify and delete (plain and compressed), chain reuse, and damaged chains, which must
// end in a coded error with nothing left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/sharing/requests.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

// Field numbers start at 1, while the field vector and the index array built in MakeDocs start at
// 0, so field 3 sits at fields[2].
constexpr int32_t kDocName = 1;
constexpr int32_t kMemo = 2;     // text-indexed
constexpr int32_t kPicture = 3;  // compressed at level 6
constexpr int32_t kData = 4;

// Repeatable test bytes: the same size and seed give the same value, so a test can rebuild what it
// wrote instead of keeping it. A shorter pattern is a prefix of a longer one with the same seed,
// and the first 16 bytes are all equal, so tests tell small values apart mainly by size and seed.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform. The
  // added 1 keeps seed 0 from starting at 0.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Runs of one byte, so that compression has something to gain.
    if (i % 16 == 0) x = x * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23, because the lowest bits of a generator of this kind
    // repeat after very few steps.
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// A BLOB field takes 9 bytes of the record: the null byte (1 when there is a value), the reference
// at +1 and the version at +5. A positive reference is the first block of the stored chain, 0
// means no chain, and while the value is open locally the same word holds a negative handle. Most
// helpers below read or write this slot directly, so a record buffer has to be kept for as long as
// its values are open.
class BlobTest : public EditTest {
 protected:
  // "docs": Name (string 20, primary index), Memo (memo, full-text indexed), Picture (graphic,
  // compression 6), Data (binary); BLOB blocks of `blockSize` bytes.
  void MakeDocs(int32_t blockSize = 64) {
    std::vector<TFieldDescriptor> fields = {
        Field(kDocName, "Name", fdString, 20), Field(kMemo, "Memo", fdBlob, 0, fsMemo),
        Field(kPicture, "Picture", fdBlob, 0, fsGraphic), Field(kData, "Data", fdBlob)};
    // fields[2] is Picture. The level is set on the descriptor before the table is created, so
    // that posts to this field go through compression while Data stays plain and its block counts
    // can be worked out by hand.
    fields[2].CompressionLevel = 6;
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = kDocName;
    indexes[kTextIndexSlot].FieldNumbers[0] = kMemo;
    // The creating cursor is exclusive and lives in a holder, so it is gone when the function
    // returns and OpenDocs can open the table shared, even twice in one test.
    CursorHolder creator(NewCursor("docs", true));
    creator->CreateTable(0, 1, 0, false, "", "Docs", 4096, blockSize, 0, nullptr, {}, {}, false, fields, 0,
                         indexes, false);
  }

  TDataCursor* OpenDocs(bool exclusive = false) { return OpenCursor("docs", exclusive); }

  // The pointer leads into the caller's vector, so it is valid only until that vector is
  // reassigned or resized, as happens when a test seeks again into the same variable.
  static uint8_t* Slot(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field) {
    return record.data() + cursor.GetFieldDef(field)->RecordOffset;
  }
  // The sign tells what the word means: after AppendDoc or a seek it is a chain's first block or
  // 0, and between OpenBlob and the last FreeBlob it is a negative handle.
  static int32_t Ref(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field) {
    return GetInt32LE(Slot(cursor, record, field) + 1);
  }
  static int32_t Version(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field) {
    return GetInt32LE(Slot(cursor, record, field) + 5);
  }

  // The whole open value of the field.
  static std::vector<uint8_t> Value(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field) {
    // The field must already be open, as GetBlobSize and GetBlob raise an error without a handle.
    // The buffer is sized from the open value, so an unposted change is included. GetBlob takes
    // the count and then the offset before the buffer, while PutBlob takes the count, the data and
    // then the offset.
    std::vector<uint8_t> value(static_cast<size_t>(cursor.GetBlobSize(field, record.data(), false)));
    const int32_t read =
        cursor.GetBlob(field, record.data(), false, static_cast<int32_t>(value.size()), 0, value.data());
    EXPECT_EQ(read, static_cast<int32_t>(value.size()));
    return value;
  }
  // Opens, reads whole and frees the field's value.
  static std::vector<uint8_t> ReadValue(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field) {
    // One open is paired with one free, so afterwards the slot holds a chain reference again and
    // the open count is what it was before. This lets the callers check OpenBlobCount right after
    // it.
    cursor.OpenBlob(field, record.data(), false, false, false, kBlobOpenReadOnly);
    std::vector<uint8_t> value = Value(cursor, record, field);
    cursor.FreeBlob(field, record.data(), false, false);
    return value;
  }
  // Begins an edit of the current record while the caller's buffer keeps its open BLOBs: only the
  // record header (its hash) is brought up to date.
  static void BeginEdit(TDataCursor& cursor, std::vector<uint8_t>& record) {
    // Reading straight into the caller's buffer would overwrite its handles with stored references
    // and lose the open values. The scratch buffer takes the record instead, and the header is
    // copied from it before the second read, with true, begins the edit.
    std::vector<uint8_t> scratch(cursor.RecordSize());
    ASSERT_EQ(cursor.GetCurRecord(scratch.data(), false), 0);
    std::copy(scratch.begin(), scratch.begin() + kRecordHeaderSize, record.begin());
    ASSERT_EQ(cursor.GetCurRecord(scratch.data(), true), 0);
  }
  static void WriteValue(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field,
                         const std::vector<uint8_t>& value) {
    // The value stays open and its handle stays in the record, which is how the following append
    // or modify finds the new bytes. The caller has to free it after the post.
    cursor.OpenBlob(field, record.data(), false, false, false, kBlobOpenReadWrite);
    // A put never shortens a value, so without this a new value of 20 bytes over an old one of 100
    // would keep the last 80 old bytes.
    cursor.TruncateBlob(field, record.data(), false, 0);
    cursor.PutBlob(field, record.data(), false, static_cast<int32_t>(value.size()), value.data(), 0);
  }

  // A new record named `name` whose field holds `value`, appended; the caller's buffer keeps its handle
  // until it is freed here.
  std::vector<uint8_t> AppendDoc(TDataCursor& cursor, const std::string& name, int32_t field,
                                 const std::vector<uint8_t>& value) {
    std::vector<uint8_t> record = NewRecord(cursor);
    PutText(cursor, record, "Name", name);
    WriteValue(cursor, record, field, value);
    cursor.AppendRecord(record.data(), true, true);
    // The free comes after the post and puts the stored chain's number back into the slot. The
    // returned buffer therefore has a positive reference, or 0 for an empty value, which tests
    // pass on as a block number.
    cursor.FreeBlob(field, record.data(), false, false);
    return record;
  }

  // The stored bytes of a chain, as the file holds them (compressed when the field compresses).
  static std::vector<uint8_t> RawChain(TDataTable& table, int32_t first, int32_t version) {
    std::vector<uint8_t> raw;
    EXPECT_EQ(table.BlobFile().ReadChain(nullptr, first, version, raw), TChainStatus::csDone);
    return raw;
  }
  // The block comes back held, so each caller passes it to ReleaseBlock once it has read what it
  // needs.
  static TBlock* Block(TDataTable& table, int32_t n) {
    TBlock* block = nullptr;
    EXPECT_TRUE(table.GetBlock(nullptr, n, false, kDirectionNone, block));
    return block;
  }

  // Overwrites `width` bytes at `offset` of block n of the table's BLOB file on disk.
  void PatchBlock(const std::string& table, int32_t blockSize, int32_t n, int32_t offset, int32_t value,
                  int width = 4) {
    std::fstream file(Path(table + ".blb"), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    // Blocks are numbered from 1 and follow the file header. With blocks of 64 bytes, block 2
    // starts 64 bytes after the header.
    file.seekp(kBlobHeaderSize + static_cast<int64_t>(n - 1) * blockSize + offset);
    uint8_t bytes[4];
    PutInt32LE(bytes, value);
    // The value is little endian, so a width of 2 writes its low half and leaves the neighbouring
    // field untouched; the two-byte used count of a block is patched that way.
    file.write(reinterpret_cast<const char*>(bytes), width);
  }
};

// ---------------------------------------------------------------------------------------------
// Values of every size, plain and compressed, through append, modify and delete

struct RoundTrip {
  const char* Name;
  int32_t BlockSize;
  size_t Size;
  int32_t Field;
};

class BlobRoundTripTest : public BlobTest, public ::testing::WithParamInterface<RoundTrip> {};

// Walks one value through its whole life with two cursors on the same table: what one posts, the
// other reads. Block counts are compared along the way, so a chain that leaked, or was not reused,
// shows up even where the bytes are right.
TEST_P(BlobRoundTripTest, ValueSurvivesAppendModifyAndDeleteAndTheSlotKeepsItsBlocks) {
  const RoundTrip& p = GetParam();
  MakeDocs(p.BlockSize);
  CursorHolder writer(OpenDocs());
  CursorHolder reader(OpenDocs());
  TDataTable& table = *writer->Table();
  const std::vector<uint8_t> first = Pattern(p.Size, 1);
  AppendDoc(*writer, "one", p.Field, first);

  std::vector<uint8_t> record = Seek(*reader, "one");
  // An empty value is stored as null, so the null byte follows the size and is 0 for the cases of
  // size 0.
  EXPECT_EQ(record[reader->GetFieldDef(p.Field)->RecordOffset], p.Size > 0 ? 1 : 0);
  EXPECT_EQ(ReadValue(*reader, record, p.Field), first);
  EXPECT_EQ(reader->OpenBlobCount(), 0);

  // Modified through the other cursor to a shorter value, then read back by the first.
  const std::vector<uint8_t> second = Pattern(p.Size / 3 + 5, 2);
  ASSERT_EQ(reader->GetCurRecord(record.data(), true), 0);
  WriteValue(*reader, record, p.Field, second);
  reader->ModifyRecord(record.data(), true, true);
  reader->FreeBlob(p.Field, record.data(), false, false);
  std::vector<uint8_t> again = Seek(*writer, "one");
  EXPECT_EQ(ReadValue(*writer, again, p.Field), second);

  // Grown back to the first value: the chain's blocks are reused, none is added.
  const int32_t blocksBefore = table.GetBlockCount();
  ASSERT_EQ(writer->GetCurRecord(again.data(), true), 0);
  WriteValue(*writer, again, p.Field, first);
  writer->ModifyRecord(again.data(), true, true);
  writer->FreeBlob(p.Field, again.data(), false, false);
  EXPECT_EQ(table.GetBlockCount(), blocksBefore);
  record = Seek(*reader, "one");
  EXPECT_EQ(ReadValue(*reader, record, p.Field), first);

  // Deleted: the chain stays with the free slot, emptied; the next record takes slot and chain.
  const int32_t chain = Ref(*reader, record, p.Field);
  ASSERT_EQ(reader->GetCurRecord(record.data(), false), 0);
  reader->DeleteRecord(record.data(), true);
  EXPECT_EQ(reader->OpenBlobCount(), 0);
  const std::vector<uint8_t> freed = Stored(table, 1);
  EXPECT_EQ(freed[kRecordStatusOffset], kRecordFree);
  if (chain != 0) {
    TBlock* head = Block(table, chain);
    EXPECT_EQ(head->GetBlobSize(), 0);
    table.ReleaseBlock(head);
  }
  const std::vector<uint8_t> third = Pattern(p.Size, 3);
  // The count of physical records stays 1, which shows that "two" took the freed slot. The equal
  // reference then shows that it also took over the chain left there, instead of taking other
  // blocks from the free list.
  std::vector<uint8_t> next = AppendDoc(*writer, "two", p.Field, third);
  EXPECT_EQ(table.GetPhysicalRecordCount(), 1);
  EXPECT_EQ(table.GetBlockCount(), blocksBefore);
  EXPECT_EQ(Ref(*writer, next, p.Field), chain);
  record = Seek(*reader, "two");
  EXPECT_EQ(ReadValue(*reader, record, p.Field), third);
}

// A block of 64 bytes carries 46 bytes of value, the rest being its header. So 46 fills one block
// exactly and 47 puts a single byte into a second one. The megabyte cases use blocks of 4096 bytes
// to keep the chains short, and the compressed ones repeat the empty, medium and large sizes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlobRoundTripTest,
    ::testing::Values(RoundTrip{"Empty", 64, 0, kData}, RoundTrip{"OneByte", 64, 1, kData},
                      RoundTrip{"OneFullBlock", 64, 46, kData}, RoundTrip{"TwoBlocks", 64, 47, kData},
                      RoundTrip{"SeveralBlocks", 64, 1000, kData},
                      RoundTrip{"OneMegabyte", 4096, 1 << 20, kData},
                      RoundTrip{"CompressedEmpty", 64, 0, kPicture},
                      RoundTrip{"CompressedSeveralBlocks", 64, 5000, kPicture},
                      RoundTrip{"CompressedOneMegabyte", 4096, 1 << 20, kPicture},
                      RoundTrip{"Memo", 64, 300, kMemo}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.Name); });

// Checks the blocks themselves rather than the value read through them. A reader relies on this
// layout: blocks before the last are full, and the head alone carries the size and version of the
// whole value.
TEST_F(BlobTest, ChainLayoutFollowsTheBlockPayload) {
  MakeDocs(64);
  CursorHolder cursor(OpenDocs());
  TDataTable& table = *cursor->Table();
  std::vector<uint8_t> record = AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  // Payload 46: 46, 46 and 8 bytes; the size and version only in the first block.
  const int32_t first = Ref(*cursor, record, kData);
  std::vector<int32_t> used;
  // Follows the chain until a next number of 0. That number is read before the block is released,
  // since the block may not be touched afterwards.
  for (int32_t n = first; n != 0;) {
    TBlock* block = Block(table, n);
    used.push_back(block->GetUsed());
    EXPECT_EQ(block->GetBlobSize(), n == first ? 100 : 0);
    EXPECT_EQ(block->GetBlobVersion(), n == first ? Version(*cursor, record, kData) : 0);
    n = block->GetNextBlock();
    table.ReleaseBlock(block);
  }
  EXPECT_EQ(used, (std::vector<int32_t>{46, 46, 8}));
  EXPECT_NE(Version(*cursor, record, kData), 0);

  // 20 bytes over it: a new chain of one block, and the old three blocks on the free list, 20 bytes
  // read back.
  record = Seek(*cursor, "one");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  WriteValue(*cursor, record, kData, Pattern(20, 2));
  cursor->ModifyRecord(record.data(), true, true);
  cursor->FreeBlob(kData, record.data(), false, false);
  // Three old blocks and one new one. The new chain did not reuse the old blocks, because those
  // still held the stored value while the new one was being written.
  EXPECT_EQ(table.GetBlockCount(), 4);
  // The old chain's first block is now the head of the free list, so the next value that needs
  // blocks starts there.
  EXPECT_EQ(table.GetFreeBlock(), first);
  record = Seek(*cursor, "one");
  EXPECT_EQ(ReadValue(*cursor, record, kData), Pattern(20, 2));
}

// Emptying by a modify differs from emptying by a delete: here the chain leaves the record and
// goes to the free list, while a deleted record keeps its chain in its free slot.
TEST_F(BlobTest, TruncatedToZeroClearsTheNullByteAndFreesTheChain) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  TDataTable& table = *cursor->Table();
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  const int32_t first = Ref(*cursor, record, kData);
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadWrite);
  cursor->TruncateBlob(kData, record.data(), false, 0);
  EXPECT_EQ(Slot(*cursor, record, kData)[0], 0);
  cursor->ModifyRecord(record.data(), true, true);
  cursor->FreeBlob(kData, record.data(), false, false);

  // The emptied value needs no block; the old chain is free, its head naming no value.
  const std::vector<uint8_t> stored = Stored(table, 1);
  const uint8_t* field = stored.data() + cursor->GetFieldDef(kData)->RecordOffset;
  EXPECT_EQ(field[0], 0);
  EXPECT_EQ(GetInt32LE(field + 1), 0);
  // The version is stamped even though no chain is left. Without a new stamp, a buffer read
  // earlier could not be told from the current state of the field.
  EXPECT_NE(GetInt32LE(field + 5), 0);
  EXPECT_EQ(table.GetFreeBlock(), first);
  TBlock* head = Block(table, first);
  EXPECT_EQ(head->GetBlobSize(), 0);
  // With size and version cleared, an old record buffer that still names this block cannot take it
  // for its own value.
  EXPECT_EQ(head->GetBlobVersion(), 0);
  table.ReleaseBlock(head);
}

// ---------------------------------------------------------------------------------------------
// Handles and the byte operations

TEST_F(BlobTest, OpeningTwiceCountsAndTheLastFreeRestoresTheChain) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  const int32_t first = Ref(*cursor, record, kData);
  EXPECT_EQ(cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadOnly), 100);
  const int32_t handle = Ref(*cursor, record, kData);
  EXPECT_LT(handle, 0);
  EXPECT_EQ(cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadOnly), 100);
  EXPECT_EQ(Ref(*cursor, record, kData), handle);
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
  // Two opens but one open value: OpenBlobCount counts values, and OpenCount counts the opens of
  // this one.
  EXPECT_EQ(cursor->ValidateBlobHandle(handle)->OpenCount(), 2);

  cursor->FreeBlob(kData, record.data(), false, false);
  EXPECT_EQ(Ref(*cursor, record, kData), handle);
  cursor->FreeBlob(kData, record.data(), false, false);
  EXPECT_EQ(Ref(*cursor, record, kData), first);
  EXPECT_EQ(Slot(*cursor, record, kData)[0], 1);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  // The freed handle is no handle any more.
  EXPECT_EQ(RaisedError([&] { cursor->ValidateBlobHandle(handle); }).Code, VASKOR_INVALIDBLOBHANDLE);
}

// The bytes are changed in memory on an open value of a record that is never posted. The null byte
// in the buffer follows the size at once and does not wait for a post.
TEST_F(BlobTest, GetAndPutWorkOnTheOpenValue) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  std::vector<uint8_t> record = NewRecord(*cursor);
  // Opening a null field succeeds and returns size 0, so a new record needs no special step before
  // its first put.
  EXPECT_EQ(cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadWrite), 0);
  EXPECT_EQ(Slot(*cursor, record, kData)[0], 0);
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Beyond the end: zero bytes in between, and the null byte follows the size.
  cursor->PutBlob(kData, record.data(), false, 3, abc, 5);
  EXPECT_EQ(Value(*cursor, record, kData), (std::vector<uint8_t>{0, 0, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(Slot(*cursor, record, kData)[0], 1);
  // Two bytes at offset 0 overwrite in place: the size stays 8 and the rest is untouched.
  cursor->PutBlob(kData, record.data(), false, 2, abc, 0);
  EXPECT_EQ(Value(*cursor, record, kData), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 'a', 'b', 'c'}));

  uint8_t out[8] = {};
  // Eight bytes are asked for, but from offset 6 of 8 only two are left, so the call returns 2. At
  // the end or beyond it the result is 0, not an error.
  EXPECT_EQ(cursor->GetBlob(kData, record.data(), false, 8, 6, out), 2);
  EXPECT_EQ(out[0], 'b');
  EXPECT_EQ(cursor->GetBlob(kData, record.data(), false, 8, 8, out), 0);
  EXPECT_EQ(cursor->GetBlob(kData, record.data(), false, 8, 100, out), 0);

  // Truncating also grows: the value goes from 8 to 10 bytes.
  cursor->TruncateBlob(kData, record.data(), false, 10);
  EXPECT_EQ(cursor->GetBlobSize(kData, record.data(), false), 10);
  cursor->TruncateBlob(kData, record.data(), false, 0);
  EXPECT_EQ(cursor->GetBlobSize(kData, record.data(), false), 0);
  EXPECT_EQ(Slot(*cursor, record, kData)[0], 0);
  EXPECT_TRUE(cursor->ValidateBlobHandle(Ref(*cursor, record, kData))->Modified());
}

// Two records are used, one with Data open and one without any handle, so that each bad argument
// meets a record on which the rest of the call would be valid. The code is what callers act on,
// hence the exact comparison.
TEST_F(BlobTest, BadArgumentsGiveCodedErrors) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  std::vector<uint8_t> record = NewRecord(*cursor);
  std::vector<uint8_t> closed = NewRecord(*cursor);
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadWrite);
  uint8_t byte = 0;
  struct Case {
    const char* Name;
    std::function<void()> Action;
    uint16_t Code;
  };
  // INT32_MAX as offset with one byte to write would end one past the largest 32-bit size, so the
  // sum has to be checked without overflowing. The numbers 1 passed as the last argument of
  // OpenBlob are the read-only mode.
  const std::vector<Case> cases = {
      {"get without handle", [&] { cursor->GetBlob(kData, closed.data(), false, 1, 0, &byte); },
       VASKOR_INVALIDBLOBHANDLE},
      {"put without handle", [&] { cursor->PutBlob(kData, closed.data(), false, 1, &byte, 0); },
       VASKOR_INVALIDBLOBHANDLE},
      {"truncate without handle", [&] { cursor->TruncateBlob(kData, closed.data(), false, 0); },
       VASKOR_INVALIDBLOBHANDLE},
      {"size without handle", [&] { cursor->GetBlobSize(kData, closed.data(), false); },
       VASKOR_INVALIDBLOBHANDLE},
      {"free without handle", [&] { cursor->FreeBlob(kData, closed.data(), false, false); },
       VASKOR_INVALIDBLOBHANDLE},
      {"no BLOB field", [&] { cursor->OpenBlob(kDocName, record.data(), false, false, false, 1); },
       VASKOR_NOTABLOB},
      {"no such field", [&] { cursor->OpenBlob(9, record.data(), false, false, false, 1); },
       VASKOR_OUTOFRANGE},
      {"negative offset", [&] { cursor->GetBlob(kData, record.data(), false, 1, -1, &byte); },
       VASKOR_INVALIDBLOBOFFSET},
      {"negative count", [&] { cursor->GetBlob(kData, record.data(), false, -1, 0, &byte); },
       VASKOR_INVALIDBLOBLEN},
      {"put at negative offset", [&] { cursor->PutBlob(kData, record.data(), false, 1, &byte, -5); },
       VASKOR_INVALIDBLOBOFFSET},
      {"put past 2 GB", [&] { cursor->PutBlob(kData, record.data(), false, 1, &byte, INT32_MAX); },
       VASKOR_INVALIDBLOBLEN},
      {"negative size", [&] { cursor->TruncateBlob(kData, record.data(), false, -1); },
       VASKOR_INVALIDBLOBLEN},
  };
  for (const Case& c : cases) EXPECT_EQ(RaisedError(c.Action).Code, c.Code) << c.Name;
  // None of the refused calls on the open value may have changed it, and above all the refused
  // puts must not have extended it.
  EXPECT_EQ(cursor->GetBlobSize(kData, record.data(), false), 0);

  // A negative reference that is no handle of this cursor, at open.
  PutInt32LE(Slot(*cursor, closed, kData) + 1, -77);
  EXPECT_EQ(RaisedError([&] { cursor->OpenBlob(kData, closed.data(), false, false, false, 1); }).Code,
            VASKOR_INVALIDBLOBOFFSET);
}

TEST_F(BlobTest, The129thOpenBlobIsRefused) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  // All buffers are copies of one new record. A handle lives in the buffer, so every buffer gets
  // an open value of its own even though the field and the contents are the same.
  std::vector<std::vector<uint8_t>> records(TBlobBufferTable::kMaxOpenBlobs + 1, NewRecord(*cursor));
  for (int i = 0; i < TBlobBufferTable::kMaxOpenBlobs; ++i) {
    cursor->OpenBlob(kData, records[i].data(), false, false, false, kBlobOpenReadWrite);
  }
  const auto raised = RaisedError(
      [&] { cursor->OpenBlob(kData, records.back().data(), false, false, false, kBlobOpenReadWrite); });
  EXPECT_EQ(raised.Code, VASKOR_OPENBLOBLIMIT);
  EXPECT_EQ(raised.Table, "docs");
  // The refused open leaves the slot as it was, so the record can still be posted or opened later.
  EXPECT_EQ(Ref(*cursor, records.back(), kData), 0);
  // Opening one already open still counts it.
  cursor->OpenBlob(kData, records[0].data(), false, false, false, kBlobOpenReadOnly);
  cursor->FreeAllBlobs(true);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
}

// Three values of one record in different states: Data unmodified, Picture modified, Memo null and
// opened as transient through the fourth argument. Each release call should pick out its own
// subset and leave the other handles valid.
TEST_F(BlobTest, FreeingKeepsWhatItShouldKeep) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadOnly);
  cursor->OpenBlob(kPicture, record.data(), false, false, false, kBlobOpenReadWrite);
  // Picture was null, so truncating to 3 grows it to three bytes and marks it modified. Freeing it
  // here would lose a change that has not been posted.
  cursor->TruncateBlob(kPicture, record.data(), false, 3);
  cursor->OpenBlob(kMemo, record.data(), false, true, false, kBlobOpenReadWrite);
  // Only the unmodified one is freed; the transient memo is null, so it stays too.
  cursor->FreeUnmodifiedBlobs(record.data());
  EXPECT_GT(Ref(*cursor, record, kData), 0);
  EXPECT_LT(Ref(*cursor, record, kPicture), 0);
  EXPECT_LT(Ref(*cursor, record, kMemo), 0);
  // Transient ones go with FreeAllBlobs without `all`.
  cursor->FreeAllBlobs(false);
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
  // This call frees modified values too, and the unposted change is dropped: the reference goes
  // back to 0, as the record has no stored picture.
  cursor->ReleaseRecordBlobs(record.data(), false);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  EXPECT_EQ(Ref(*cursor, record, kPicture), 0);
}

TEST_F(BlobTest, ClonesAreIndependentCopies) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadWrite);
  // Copying the buffer copies the handle, so for a moment both buffers name the same open value.
  // CloneBlobs then gives the second buffer a value and handle of its own; without it, freeing
  // through one buffer would leave the other with a dead handle.
  std::vector<uint8_t> old = record;
  cursor->CloneBlobs(old.data(), false);
  EXPECT_NE(Ref(*cursor, old, kData), Ref(*cursor, record, kData));
  EXPECT_EQ(cursor->ValidateBlobHandle(Ref(*cursor, old, kData))->OpenMode(), kBlobOpenCopy);
  cursor->TruncateBlob(kData, record.data(), false, 1);
  // The original was cut to one byte just before, so still finding 100 bytes here shows that the
  // clone does not share its storage.
  EXPECT_EQ(Value(*cursor, old, kData), Pattern(100, 1));
  // A copy is read-only.
  EXPECT_EQ(RaisedError([&] { cursor->TruncateBlob(kData, old.data(), false, 0); }).Code, VASKOR_OSEACCES);
  cursor->ReleaseRecordBlobs(old.data(), false);
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
}

TEST_F(BlobTest, CopiedFieldValuesCarryTheHandleAndItsNullByte) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  std::vector<uint8_t> source = NewRecord(*cursor);
  std::vector<uint8_t> target = NewRecord(*cursor);
  cursor->OpenBlob(kData, source.data(), false, false, false, kBlobOpenReadWrite);
  const uint8_t byte = 7;
  cursor->PutBlob(kData, source.data(), false, 1, &byte, 0);
  // Memo is not open, so its slot holds plain numbers. The values 12 and 34 differ so that a
  // reference and a version copied into each other's place would be noticed.
  PutInt32LE(Slot(*cursor, source, kMemo) + 1, 12);
  PutInt32LE(Slot(*cursor, source, kMemo) + 5, 34);
  cursor->CopyBlobFieldValues(source.data(), target.data(), false);
  // Both buffers now name the same open value. This is the opposite of CloneBlobs, which makes a
  // second one.
  EXPECT_EQ(Ref(*cursor, target, kData), Ref(*cursor, source, kData));
  EXPECT_EQ(Slot(*cursor, target, kData)[0], 1);
  EXPECT_EQ(Ref(*cursor, target, kMemo), 12);
  EXPECT_EQ(Version(*cursor, target, kMemo), 34);
  EXPECT_EQ(Slot(*cursor, target, kMemo)[0], 0);
}

// The version can be read and set without opening the value. Setting it has to leave the reference
// beside it alone, as otherwise the record would lose its chain.
TEST_F(BlobTest, TheVersionStampIsTheWordAfterTheReference) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  const int32_t reference = Ref(*cursor, record, kData);
  const int32_t stamped = cursor->GetBlobVersion(kData, record.data(), false);
  EXPECT_NE(stamped, 0) << "the post stamps a written value";
  EXPECT_EQ(cursor->GetBlobVersion(kData, record.data(), true), stamped);
  cursor->SetBlobVersion(kData, record.data(), stamped + 5, true);
  EXPECT_EQ(Version(*cursor, record, kData), stamped + 5);
  EXPECT_EQ(Ref(*cursor, record, kData), reference);

  EXPECT_EQ(RaisedError([&] { cursor->GetBlobVersion(kDocName, record.data(), false); }).Code, VASKOR_NOTABLOB);
  EXPECT_EQ(RaisedError([&] { cursor->SetBlobVersion(99, record.data(), 1, false); }).Code, VASKOR_OUTOFRANGE);
}

// ---------------------------------------------------------------------------------------------
// Read-only values, compressed values, and values a post takes over or copies

TEST_F(BlobTest, PutAndTruncateOnAValueOpenForReadingRaiseAndChangeNothing) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(10, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadOnly);
  const uint8_t byte = 1;
  EXPECT_EQ(RaisedError([&] { cursor->PutBlob(kData, record.data(), false, 1, &byte, 0); }).Code,
            VASKOR_OSEACCES);
  EXPECT_EQ(RaisedError([&] { cursor->TruncateBlob(kData, record.data(), false, 0); }).Code, VASKOR_OSEACCES);
  EXPECT_EQ(Value(*cursor, record, kData), Pattern(10, 1));
  EXPECT_FALSE(cursor->ValidateBlobHandle(Ref(*cursor, record, kData))->Modified());

  // Opened again for writing, the same value becomes writable.
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadWrite);
  TBlobBuffer* buffer = cursor->ValidateBlobHandle(Ref(*cursor, record, kData));
  EXPECT_EQ(buffer->OpenMode(), kBlobOpenReadWrite);
  // The second open widened the mode of the same value and was counted as well, so this buffer
  // would need two frees.
  EXPECT_EQ(buffer->OpenCount(), 2);
  cursor->TruncateBlob(kData, record.data(), false, 4);
  const std::vector<uint8_t> value = Pattern(10, 1);
  EXPECT_EQ(Value(*cursor, record, kData), std::vector<uint8_t>(value.begin(), value.begin() + 4));
}

TEST_F(BlobTest, ATransientValueOpenedForWritingByTheCallerStopsBeingTransient) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->OpenBlob(kData, record.data(), false, true, false, kBlobOpenReadOnly);
  cursor->OpenBlob(kData, record.data(), false, false, false, kBlobOpenReadWrite);
  TBlobBuffer* buffer = cursor->ValidateBlobHandle(Ref(*cursor, record, kData));
  EXPECT_FALSE(buffer->Transient());
  // The count is 1, not 2: the caller's open takes the transient one over instead of adding to it,
  // so a single free by the caller is enough. FreeAllBlobs(false) passes the value over from then
  // on.
  EXPECT_EQ(buffer->OpenCount(), 1);
  EXPECT_EQ(buffer->OpenMode(), kBlobOpenReadWrite);
  cursor->FreeAllBlobs(false);
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
}

// The post compresses into a separate buffer. If it replaced the open bytes, the caller would read
// compressed data after the append, and a second post would compress it twice.
TEST_F(BlobTest, CompressionStoresACopyAndLeavesTheOpenValuePlain) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  TDataTable& table = *cursor->Table();
  const std::vector<uint8_t> value = Pattern(10000, 5);
  std::vector<uint8_t> record = NewRecord(*cursor);
  PutText(*cursor, record, "Name", "one");
  WriteValue(*cursor, record, kPicture, value);
  cursor->AppendRecord(record.data(), true, true);
  // Still open after the post: the caller reads what it wrote.
  EXPECT_EQ(Value(*cursor, record, kPicture), value);
  EXPECT_FALSE(cursor->ValidateBlobHandle(Ref(*cursor, record, kPicture))->Modified());

  const std::vector<uint8_t> stored = Stored(table, 1);
  const uint8_t* field = stored.data() + cursor->GetFieldDef(kPicture)->RecordOffset;
  // The reference comes from the stored record, because the caller's buffer still holds a handle
  // in that place.
  const std::vector<uint8_t> raw = RawChain(table, GetInt32LE(field + 1), GetInt32LE(field + 5));
  EXPECT_LT(raw.size(), value.size());
  std::vector<uint8_t> plain;
  engine_.Decompress(raw.data(), raw.size(), plain);
  EXPECT_EQ(plain, value);

  // A second post of the same open value compresses it again from the plain bytes.
  Seek(*cursor, "one");
  BeginEdit(*cursor, record);
  const uint8_t byte = 9;
  cursor->PutBlob(kPicture, record.data(), false, 1, &byte, 0);
  cursor->ModifyRecord(record.data(), true, true);
  cursor->ReleaseRecordBlobs(record.data(), false);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  std::vector<uint8_t> expected = value;
  expected[0] = 9;
  record = Seek(*cursor, "one");
  EXPECT_EQ(ReadValue(*cursor, record, kPicture), expected);
}

// A modify writes the BLOB fields that are open and takes the slots of the others from the stored
// record. A caller that changes one field can therefore neither damage nor detach the values it
// did not open.
TEST_F(BlobTest, ModifyTakesUnopenedBlobsFromTheStoredRecord) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  TDataTable& table = *cursor->Table();
  std::vector<uint8_t> record = NewRecord(*cursor);
  PutText(*cursor, record, "Name", "one");
  WriteValue(*cursor, record, kData, Pattern(100, 1));
  WriteValue(*cursor, record, kPicture, Pattern(100, 2));
  cursor->AppendRecord(record.data(), true, true);
  cursor->ReleaseRecordBlobs(record.data(), false);
  const std::vector<uint8_t> before = Stored(table, 1);

  record = Seek(*cursor, "one");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  // The caller's buffer holds nonsense for the field it did not open.
  PutInt32LE(Slot(*cursor, record, kData) + 1, 2);
  PutInt32LE(Slot(*cursor, record, kData) + 5, 999);
  WriteValue(*cursor, record, kPicture, Pattern(50, 3));
  cursor->ModifyRecord(record.data(), true, true);
  cursor->ReleaseRecordBlobs(record.data(), false);

  const std::vector<uint8_t> after = Stored(table, 1);
  const size_t data = cursor->GetFieldDef(kData)->RecordOffset;
  // Compares the eight bytes after the null byte, which are the reference and the version. Both
  // staying the same means that the chain was neither moved nor rewritten.
  EXPECT_TRUE(std::equal(before.begin() + data + 1, before.begin() + data + 9, after.begin() + data + 1));
  record = Seek(*cursor, "one");
  EXPECT_EQ(ReadValue(*cursor, record, kData), Pattern(100, 1));
  EXPECT_EQ(ReadValue(*cursor, record, kPicture), Pattern(50, 3));
}

// An open value remembers the record it came from. When it is posted under a new record it has to
// be written to a new chain even though it was not modified, as otherwise two records would share
// blocks and changing or deleting one would ruin the other.
TEST_F(BlobTest, AValueOpenedFromAnotherRecordGoesIntoTheNewRecordsOwnChain) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  // A copy of record "one" with its value open, appended as "two" without touching the value.
  std::vector<uint8_t> copy = Seek(*cursor, "one");
  cursor->OpenBlob(kData, copy.data(), false, false, false, kBlobOpenReadWrite);
  PutText(*cursor, copy, "Name", "two");
  cursor->AppendRecord(copy.data(), true, true);
  cursor->ReleaseRecordBlobs(copy.data(), false);

  std::vector<uint8_t> one = Seek(*cursor, "one");
  std::vector<uint8_t> two = Seek(*cursor, "two");
  EXPECT_NE(Ref(*cursor, one, kData), Ref(*cursor, two, kData));
  EXPECT_EQ(ReadValue(*cursor, two, kData), Pattern(100, 1));
  // Changing one leaves the other alone.
  ASSERT_EQ(cursor->GetCurRecord(two.data(), true), 0);
  WriteValue(*cursor, two, kData, Pattern(7, 2));
  cursor->ModifyRecord(two.data(), true, true);
  cursor->ReleaseRecordBlobs(two.data(), false);
  one = Seek(*cursor, "one");
  EXPECT_EQ(ReadValue(*cursor, one, kData), Pattern(100, 1));
}

// CloneCurRecord does in one call what the test before it does by hand: the clone arrives with its
// value already open, so the caller has to release it even if the clone is never posted.
TEST_F(BlobTest, ACloneOfTheCurrentRecordOwnsItsValue) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(500, 1));
  Seek(*cursor, "one");
  std::vector<uint8_t> clone(cursor->RecordSize());
  ASSERT_EQ(cursor->CloneCurRecord(clone.data()), 0);
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
  EXPECT_EQ(Value(*cursor, clone, kData), Pattern(500, 1));
  PutText(*cursor, clone, "Name", "two");
  cursor->AppendRecord(clone.data(), true, true);
  cursor->ReleaseRecordBlobs(clone.data(), false);
  std::vector<uint8_t> one = Seek(*cursor, "one");
  std::vector<uint8_t> two = Seek(*cursor, "two");
  EXPECT_NE(Ref(*cursor, one, kData), Ref(*cursor, two, kData));
  EXPECT_EQ(ReadValue(*cursor, two, kData), Pattern(500, 1));
}

// ---------------------------------------------------------------------------------------------
// Other writers, the words of memos

TEST_F(BlobTest, AStaleRecordReadsTheValueAnotherCursorWroteSince) {
  MakeDocs();
  CursorHolder writer(OpenDocs());
  CursorHolder reader(OpenDocs());
  std::vector<uint8_t> empty = AppendDoc(*writer, "one", kData, {});
  std::vector<uint8_t> stale = Seek(*reader, "one");
  EXPECT_EQ(Ref(*reader, stale, kData), 0);
  // The other cursor gives the record a chain and a version the stale buffer does not know.
  std::vector<uint8_t> fresh = Seek(*writer, "one");
  ASSERT_EQ(writer->GetCurRecord(fresh.data(), true), 0);
  WriteValue(*writer, fresh, kData, Pattern(100, 1));
  writer->ModifyRecord(fresh.data(), true, true);
  writer->ReleaseRecordBlobs(fresh.data(), false);
  ASSERT_EQ(writer->GetCurRecord(fresh.data(), true), 0);
  WriteValue(*writer, fresh, kData, Pattern(80, 2));
  writer->ModifyRecord(fresh.data(), true, true);
  writer->ReleaseRecordBlobs(fresh.data(), false);

  // Chain known but version old: the record's reference is read again.
  std::vector<uint8_t> older = stale;
  // The old state is built by hand: the right chain, but a version one below the stored one. This
  // way the version alone has to reveal that the buffer is out of date.
  PutInt32LE(Slot(*reader, older, kData) + 1, Ref(*writer, fresh, kData));
  PutInt32LE(Slot(*reader, older, kData) + 5, Version(*writer, fresh, kData) - 1);
  EXPECT_EQ(reader->OpenBlob(kData, older.data(), false, false, false, kBlobOpenReadOnly), 80);
  EXPECT_EQ(Value(*reader, older, kData), Pattern(80, 2));
  reader->FreeBlob(kData, older.data(), false, false);
  // The open also brought the slot up to date, so after the free the buffer carries the current
  // version and a further open matches at once.
  EXPECT_EQ(Version(*reader, older, kData), Version(*writer, fresh, kData));

  // Deleted meanwhile: 8708, and nothing stays open.
  ASSERT_EQ(writer->GetCurRecord(fresh.data(), false), 0);
  writer->DeleteRecord(fresh.data(), true);
  // Version 1 is set to force the mismatch again, since the previous open had refreshed the slot.
  // Reading the record again then finds it deleted.
  PutInt32LE(Slot(*reader, older, kData) + 5, 1);
  EXPECT_EQ(RaisedError([&] { reader->OpenBlob(kData, older.data(), false, false, false, 1); }).Code,
            VASKOR_KEYORRECDELETED);
  EXPECT_EQ(reader->OpenBlobCount(), 0);
}

// The renewed read has to go by the record the buffer came from, not by the cursor's current one.
// The sizes tell the outcomes apart: 100 would be the old value, 50 the value of record "two", and
// 80 is the right one.
TEST_F(BlobTest, AStaleRecordFindsItsOwnSlotWhereverTheCursorStands) {
  MakeDocs();
  CursorHolder writer(OpenDocs());
  CursorHolder reader(OpenDocs());
  AppendDoc(*writer, "one", kData, Pattern(100, 1));
  AppendDoc(*writer, "two", kData, Pattern(50, 3));
  std::vector<uint8_t> stale = Seek(*reader, "one");
  // The reader moves on: its current record is no longer the one its buffer holds.
  Seek(*reader, "two");
  std::vector<uint8_t> fresh = Seek(*writer, "one");
  ASSERT_EQ(writer->GetCurRecord(fresh.data(), true), 0);
  WriteValue(*writer, fresh, kData, Pattern(80, 2));
  writer->ModifyRecord(fresh.data(), true, true);
  writer->ReleaseRecordBlobs(fresh.data(), false);
  ASSERT_NE(Version(*reader, stale, kData), Version(*writer, fresh, kData));

  EXPECT_EQ(reader->OpenBlob(kData, stale.data(), false, false, false, kBlobOpenReadOnly), 80);
  EXPECT_EQ(Value(*reader, stale, kData), Pattern(80, 2));
  reader->FreeBlob(kData, stale.data(), false, false);
}

TEST_F(BlobTest, MemoWordsFollowTheValue) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  TDataTable& table = *cursor->Table();
  // Reads the words from the table's text index at every call, so each check sees what the last
  // post left there.
  auto words = [&] {
    std::vector<std::string> list;
    for (const WordEntry& word : Words(table)) list.push_back(word.Word);
    std::sort(list.begin(), list.end());
    return list;
  };
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  AppendDoc(*cursor, "one", kMemo, text("red green"));
  EXPECT_EQ(words().size(), 2u);

  std::vector<uint8_t> record = Seek(*cursor, "one");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  WriteValue(*cursor, record, kMemo, text("green blue sky"));
  cursor->ModifyRecord(record.data(), true, true);
  const std::vector<std::string> afterModify = words();
  EXPECT_EQ(afterModify.size(), 3u);
  // Modified once more through the value still open: its words change from the stored ones.
  BeginEdit(*cursor, record);
  // Four bytes leave "gree", so the three words of "green blue sky" have to go and one new word
  // comes in.
  cursor->TruncateBlob(kMemo, record.data(), false, 4);
  cursor->ModifyRecord(record.data(), true, true);
  cursor->ReleaseRecordBlobs(record.data(), false);
  EXPECT_EQ(words().size(), 1u);
  // A modification that leaves the memo unopened keeps its words.
  record = Seek(*cursor, "one");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  PutText(*cursor, record, "Name", "uno");
  cursor->ModifyRecord(record.data(), true, true);
  EXPECT_EQ(words().size(), 1u);

  ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
  cursor->DeleteRecord(record.data(), true);
  EXPECT_TRUE(words().empty());
}

// ---------------------------------------------------------------------------------------------
// Damaged chains

struct Damage {
  const char* Name;
  int32_t Block;  // of the chain of 3 (100 bytes in blocks of 64)
  int32_t Offset;
  int32_t Value;
  int Width;
  uint16_t Code;
};

class BlobDamageTest : public BlobTest, public ::testing::WithParamInterface<Damage> {};

// A damaged chain has to end in a coded error in bounded time, without a handle left behind and
// without locking the user out of the record. The delete at the end works because it has no need
// to read the value.
TEST_P(BlobDamageTest, OpeningRaisesItsCodeAndLeavesNothingOpen) {
  const Damage& d = GetParam();
  MakeDocs(64);
  int32_t first = 0;
  {
    CursorHolder cursor(OpenDocs());
    std::vector<uint8_t> record = AppendDoc(*cursor, "one", kData, Pattern(100, 1));
    first = Ref(*cursor, record, kData);
  }
  // Counts on the three blocks lying one after the other, which holds because this is the first
  // value written to a new file. For the same reason the next number 1 in the cases below means
  // the chain's own head.
  PatchBlock("docs", 64, first + d.Block - 1, d.Offset, d.Value, d.Width);
  CursorHolder cursor(OpenDocs());
  std::vector<uint8_t> record = Seek(*cursor, "one");
  EXPECT_EQ(RaisedError([&] { cursor->OpenBlob(kData, record.data(), false, false, false, 1); }).Code, d.Code);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  // A failed open has to leave the chain number in the slot. A handle left there would name
  // nothing, and the delete below would lose sight of the chain.
  EXPECT_EQ(Ref(*cursor, record, kData), first);
  // The record can still be deleted: its value is emptied without being read.
  ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
  EXPECT_EQ(RaisedError([&] { cursor->DeleteRecord(record.data(), true); }).Code, 0);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
}

// The blocks hold 46, 46 and 8 bytes. Cut after block 2, the chain gives 92 of 100 bytes, and a
// size of 130 would still fit into three blocks but finds 100 bytes, so both end too early. A size
// of 1 << 30 is more than the file can hold and a used count of 10 in a middle block breaks the
// rule of full blocks, so these are corruption. With another version in the head, reading the
// record again brings no match either.
INSTANTIATE_TEST_SUITE_P(
    Chains, BlobDamageTest,
    ::testing::Values(Damage{"FirstNamesItself", 1, kBlockNextOffset, 1, 4, VASKOR_MEMOCORRUPT},
                      Damage{"LoopsBackToTheFirst", 2, kBlockNextOffset, 1, 4, VASKOR_MEMOCORRUPT},
                      Damage{"NextBeyondTheFile", 1, kBlockNextOffset, 999, 4, VASKOR_MEMOCORRUPT},
                      Damage{"NextNegative", 2, kBlockNextOffset, -3, 4, VASKOR_MEMOCORRUPT},
                      Damage{"EndsEarly", 2, kBlockNextOffset, 0, 4, VASKOR_ENDOFBLOB},
                      Damage{"SizeBeyondTheChain", 1, kBlockSizeOffset, 130, 4, VASKOR_ENDOFBLOB},
                      Damage{"SizeBeyondTheFile", 1, kBlockSizeOffset, 1 << 30, 4, VASKOR_MEMOCORRUPT},
                      Damage{"NegativeSize", 1, kBlockSizeOffset, -1, 4, VASKOR_MEMOCORRUPT},
                      Damage{"UsedBeyondThePayload", 1, kBlockUsedOffset, 1000, 2, VASKOR_MEMOCORRUPT},
                      Damage{"ShortMiddleBlock", 2, kBlockUsedOffset, 10, 2, VASKOR_MEMOCORRUPT},
                      Damage{"OtherVersion", 1, kBlockVersionOffset, 4242, 4, VASKOR_MEMOCORRUPT}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.Name); });

TEST_F(BlobTest, AReferenceOutsideTheFileIsCorruption) {
  MakeDocs();
  CursorHolder cursor(OpenDocs());
  AppendDoc(*cursor, "one", kData, Pattern(100, 1));
  std::vector<uint8_t> record = Seek(*cursor, "one");
  // The file has three blocks, so 1000 lies outside it. The version in the slot is still the right
  // one, which leaves the reference as the sole thing wrong.
  PutInt32LE(Slot(*cursor, record, kData) + 1, 1000);
  EXPECT_EQ(RaisedError([&] { cursor->OpenBlob(kData, record.data(), false, false, false, 1); }).Code,
            VASKOR_MEMOCORRUPT);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
}

TEST_F(BlobTest, BlocksNeededCoverTheRestOfTheValue) {
  MakeDocs(64);
  CursorHolder cursor(OpenDocs());
  // The first argument is the size and the second the offset where writing starts. From 0, 100
  // bytes need 3 blocks of 46; from 46, the remaining 54 need 2. The result never falls below 1,
  // even with nothing left to write or an offset beyond the end.
  EXPECT_EQ(cursor->BlobBlocksNeeded(0, 0), 1);
  EXPECT_EQ(cursor->BlobBlocksNeeded(100, 0), 3);
  EXPECT_EQ(cursor->BlobBlocksNeeded(100, 46), 2);
  EXPECT_EQ(cursor->BlobBlocksNeeded(100, 100), 1);
  EXPECT_EQ(cursor->BlobBlocksNeeded(100, 200), 1);
}

// ---------------------------------------------------------------------------------------------
// Remote cursor: the value comes with the open reply and travels back with the append

constexpr int32_t kServerBlob = 77;
constexpr uint16_t kRemoteRecordSize = 56;
constexpr int32_t kRemoteData = 2;
// Data starts 22 bytes after the record header, behind the Name field. The remote tests use this
// position directly, as the layout they work with is the one WriteRemoteStructure sends.
constexpr size_t kRemoteDataAt = kRecordHeaderSize + 22;

// Name (string of 20) and Data (a BLOB), with the BLOB header of a BLOB file of 512-byte blocks.
void WriteRemoteStructure(TFrameWriter& w) {
  TRemoteTable table;
  table.RecordSize = kRemoteRecordSize;
  table.Fields = {Field(1, "Name", fdString, 20), Field(2, "Data", fdBlob)};
  table.Fields[0].RecordOffset = kRecordHeaderSize;
  table.Fields[1].RecordOffset = static_cast<uint16_t>(kRemoteDataAt);
  table.BlobFields = 1;
  WriteTableStructure(w, table);
}

// The same block of state follows the structure at open, answers the append and stands in the
// clone reply. The client reads the fields by position, so their order and widths have to stay as
// they are.
void WriteRemoteState(TFrameWriter& w) {
  for (int i = 0; i < 5; ++i) w.WriteInt32(i == 0 ? 1 : 0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(0);
  const std::array<uint8_t, 5> key{};
  w.WriteParam(key.data(), key.size());
  w.WriteBool(true);
  w.WriteBool(true);
}

// The open request of field 2 of a record whose reference is `reference`, answered with the server's
// reference in the field and `size` announced before `bytes`.
void ServeOpenBlob(TPeerConnection& peer, int32_t reference, int32_t size,
                   const std::vector<uint8_t>& bytes) {
  // The request is checked field by field in the order it is sent; a read left out would shift all
  // the following ones.
  TFrameReader& open = peer.ReceiveRequest();
  EXPECT_EQ(open.Code(), REQUEST_OPENBLOB);
  EXPECT_EQ(open.ReadInt32(), kRemoteCursorHandle);
  EXPECT_EQ(open.ReadInt16(), kRemoteData);
  const std::span<const uint8_t> record = open.ReadParamSpan();
  EXPECT_EQ(record.size(), kRemoteRecordSize);
  // The span is a view of the received bytes, so the record is copied before it is changed for the
  // reply. The resize keeps the accesses below in range if the size check has failed.
  std::vector<uint8_t> image(record.begin(), record.end());
  image.resize(kRemoteRecordSize);
  EXPECT_EQ(GetInt32LE(image.data() + kRemoteDataAt + 1), reference);
  EXPECT_EQ(open.ReadUInt8(), kBlobOpenReadWrite);
  EXPECT_FALSE(open.ReadBool()) << "table numbering";
  EXPECT_FALSE(open.ReadBool()) << "transient";
  EXPECT_TRUE(open.AtEnd());
  // The server names its open value by a negative number, just as the client does. The client has
  // to keep this number for later requests and put a handle of its own into the caller's record.
  PutInt32LE(image.data() + kRemoteDataAt + 1, -kServerBlob);
  peer.Reply(0, [&](TFrameWriter& w) {
    w.WriteParam(image.data(), image.size());
    w.WriteInt32(size);
    if (!bytes.empty()) w.WriteParam(bytes.data(), bytes.size());
  });
}

// A clone request answered with a record whose field holds the server's reference `reference` to its
// open value "wxyz", which follows in the reply.
void ServeCloneOfWxyz(TPeerConnection& peer, int32_t reference) {
  TFrameReader& clone = peer.ReceiveRequest();
  EXPECT_EQ(clone.Code(), REQUEST_CLONECURRECORD);
  peer.Reply(0, [reference](TFrameWriter& w) {
    // The order is result code, cursor state, record image and then, for the open value, its size
    // and bytes. The null byte is 1 because the field has a value.
    w.WriteInt16(0);
    WriteRemoteState(w);
    std::vector<uint8_t> image(kRemoteRecordSize, 0);
    image[kRemoteDataAt] = 1;
    PutInt32LE(image.data() + kRemoteDataAt + 1, reference);
    w.WriteParam(image.data(), image.size());
    w.WriteInt32(4);
    const std::string bytes = "wxyz";
    w.WriteParam(bytes.data(), bytes.size());
  });
}

class BlobRemoteTest : public RemoteCursorTest {
 protected:
  // An open cursor on "docs"; `script` serves the test's requests.
  TDataCursor* Serve(const std::function<void(TPeerConnection&)>& script) {
    return OpenServed(
        "docs",
        [](TFrameWriter& w) {
          WriteRemoteStructure(w);
          WriteRemoteState(w);
          w.WriteUInt8(0);
        },
        script);
  }
};

// The script expects exactly four requests: open, append, free and free all. The get and put in
// between work on the client's copy and send nothing, so an extra request for them would arrive
// where the append is expected.
TEST_F(BlobRemoteTest, TheValueComesWithTheOpenAndGoesBackWithTheAppend) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  TDataCursor* cursor = Serve([&](TPeerConnection& peer) {
    ServeOpenBlob(peer, 5, 3, abc);
    // The append carries the modified value under the server's reference.
    TFrameReader& append = peer.ReceiveRequest();
    EXPECT_EQ(append.Code(), REQUEST_APPENDRECORD);
    EXPECT_EQ(append.ReadInt32(), kRemoteCursorHandle);
    // These fields are not checked here, but they have to be read to reach the list of modified
    // values behind them.
    append.ReadParamSpan();
    append.ReadBool();
    append.ReadBool();
    append.ReadParamSpan();
    append.ReadBool();
    // One modified value follows: its server reference, here as the positive 77, a flag, its size
    // of 6 and its bytes. The whole value "abcxyz" travels, not just the three bytes that were
    // put.
    EXPECT_EQ(append.ReadInt32(), 1);
    EXPECT_EQ(append.ReadInt32(), kServerBlob);
    EXPECT_FALSE(append.ReadBool());
    EXPECT_EQ(append.ReadInt32(), 6);
    const std::span<const uint8_t> bytes = append.ReadParamSpan();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcxyz");
    EXPECT_TRUE(append.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteRemoteState(w); });
    // The last free names the value by the server's reference.
    TFrameReader& free = peer.ReceiveRequest();
    EXPECT_EQ(free.Code(), REQUEST_FREEBLOB);
    EXPECT_EQ(free.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(free.ReadInt16(), kRemoteData);
    const std::span<const uint8_t> record = free.ReadParamSpan();
    ASSERT_EQ(record.size(), kRemoteRecordSize);
    // The caller's record holds the client's handle, which means nothing to the server, so the
    // request carries the server's -77 in its place.
    EXPECT_EQ(GetInt32LE(record.data() + kRemoteDataAt + 1), -kServerBlob);
    EXPECT_FALSE(free.ReadBool());
    EXPECT_TRUE(free.ReadBool());
    EXPECT_TRUE(free.AtEnd());
    peer.Reply(0);
    TFrameReader& all = peer.ReceiveRequest();
    EXPECT_EQ(all.Code(), REQUEST_FREEALLBLOBS);
    EXPECT_EQ(all.ReadInt32(), kRemoteCursorHandle);
    EXPECT_TRUE(all.ReadBool());
    EXPECT_TRUE(all.AtEnd());
    peer.Reply(0);
  });
  std::vector<uint8_t> record(kRemoteRecordSize, 0);
  PutInt32LE(record.data() + kRemoteDataAt + 1, 5);
  EXPECT_EQ(cursor->OpenBlob(kRemoteData, record.data(), false, false, false, kBlobOpenReadWrite), 3);
  EXPECT_LT(GetInt32LE(record.data() + kRemoteDataAt + 1), 0);
  char out[3] = {};
  EXPECT_EQ(cursor->GetBlob(kRemoteData, record.data(), false, 3, 0, out), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  const char xyz[] = {'x', 'y', 'z'};
  cursor->PutBlob(kRemoteData, record.data(), false, 3, xyz, 3);
  cursor->AppendRecord(record.data(), false, false);
  cursor->FreeBlob(kRemoteData, record.data(), true, false);
  // After the free the buffer has its original reference 5 again; neither the server's number nor
  // the client's handle is left in it.
  EXPECT_EQ(GetInt32LE(record.data() + kRemoteDataAt + 1), 5);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  cursor->FreeAllBlobs(true);
  cursor->CloseCursor();
  cursor->Destroy();
}

// A clone reply brings its values already open on the server. The client has to take them over
// under its own handles, remember the server's -88, and name that number when it frees them.
TEST_F(BlobRemoteTest, AClonedRecordOwnsTheValuesTheReplyCarries) {
  TDataCursor* cursor = Serve([&](TPeerConnection& peer) {
    ServeCloneOfWxyz(peer, -88);
    TFrameReader& free = peer.ReceiveRequest();
    EXPECT_EQ(free.Code(), REQUEST_FREEBLOB);
    EXPECT_EQ(free.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(free.ReadInt16(), kRemoteData);
    const std::span<const uint8_t> record = free.ReadParamSpan();
    ASSERT_EQ(record.size(), kRemoteRecordSize);
    EXPECT_EQ(GetInt32LE(record.data() + kRemoteDataAt + 1), -88);
    peer.Reply(0);
  });
  std::vector<uint8_t> record(kRemoteRecordSize, 0);
  ASSERT_EQ(cursor->CloneCurRecord(record.data()), 0);
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
  char out[4] = {};
  EXPECT_EQ(cursor->GetBlob(kRemoteData, record.data(), false, 4, 0, out), 4);
  EXPECT_EQ(std::string(out, 4), "wxyz");
  // Writable, as the server opened it for the new record.
  cursor->TruncateBlob(kRemoteData, record.data(), false, 2);
  cursor->FreeUnmodifiedBlobs(record.data());
  EXPECT_EQ(cursor->OpenBlobCount(), 1);
  cursor->FreeBlob(kRemoteData, record.data(), false, false);
  // The clone has no stored chain behind it, so the slot goes back to 0 and not to the server's
  // number.
  EXPECT_EQ(GetInt32LE(record.data() + kRemoteDataAt + 1), 0);
  cursor->CloseCursor();
  cursor->Destroy();
}

TEST_F(BlobRemoteTest, AReplyWhoseBytesDoNotMatchItsSizeIsMalformed) {
  // The reply announces 10 bytes but carries 3. The client has to refuse it as a whole, since a
  // value of the announced size would have bytes nobody sent.
  TDataCursor* cursor = Serve([&](TPeerConnection& peer) { ServeOpenBlob(peer, 0, 10, {'a', 'b', 'c'}); });
  std::vector<uint8_t> record(kRemoteRecordSize, 0);
  EXPECT_EQ(RaisedError([&] { cursor->OpenBlob(kRemoteData, record.data(), false, false, false, 2); }).Code,
            VASKOR_UNCOMPRESS);
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  cursor->CloseCursor();
  cursor->Destroy();
}

// The server numbers its open values as this cursor numbers its own, so a reference it sends may equal
// one of this cursor's handles; it still names the server's value.
TEST_F(BlobRemoteTest, AServerReferenceEqualToAClientHandleNamesTheServersValue) {
  std::atomic<int32_t> clientHandle{0};
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  TDataCursor* cursor = Serve([&](TPeerConnection& peer) {
    ServeOpenBlob(peer, 5, 3, abc);
    ServeCloneOfWxyz(peer, clientHandle.load());

    // The table size request merely gives the server an occasion: before replying it sends an
    // update error callback whose second record holds a number equal to the client's handle. The
    // callback's answer has to be received before the reply goes out.
    TFrameReader& size = peer.ReceiveRequest();
    EXPECT_EQ(size.Code(), REQUEST_TABLESIZE);
    TCallback update;
    update.Kind = kCallbackUpdateError;
    update.Record.assign(kRemoteRecordSize, 0);
    update.OtherRecord.assign(kRemoteRecordSize, 0);
    update.OtherRecord[kRemoteDataAt] = 1;
    PutInt32LE(update.OtherRecord.data() + kRemoteDataAt + 1, clientHandle.load());
    update.UpdateType = utUpdate;
    update.Error.Message = "key violation";
    peer.Callback(update);
    peer.ReceiveAnswer(kCallbackUpdateError);
    peer.Reply(0, [](TFrameWriter& w) { w.WriteInt64(4096); });
    TFrameReader& all = peer.ReceiveRequest();
    EXPECT_EQ(all.Code(), REQUEST_FREEALLBLOBS);
    peer.Reply(0);
  });
  std::vector<uint8_t> record(kRemoteRecordSize, 0);
  PutInt32LE(record.data() + kRemoteDataAt + 1, 5);
  ASSERT_EQ(cursor->OpenBlob(kRemoteData, record.data(), false, false, false, kBlobOpenReadWrite), 3);
  clientHandle = GetInt32LE(record.data() + kRemoteDataAt + 1);

  std::vector<uint8_t> clone(kRemoteRecordSize, 0);
  ASSERT_EQ(cursor->CloneCurRecord(clone.data()), 0);
  EXPECT_EQ(cursor->OpenBlobCount(), 2);
  // The server's reference was a number already in use here as a handle, so the clone needs a
  // different one. Otherwise both records would name the same value, and the reads below would
  // return the same bytes for both.
  EXPECT_NE(GetInt32LE(clone.data() + kRemoteDataAt + 1), clientHandle.load());
  char out[4] = {};
  EXPECT_EQ(cursor->GetBlob(kRemoteData, clone.data(), false, 4, 0, out), 4);
  EXPECT_EQ(std::string(out, 4), "wxyz");
  EXPECT_EQ(cursor->GetBlob(kRemoteData, record.data(), false, 4, 0, out), 3);
  EXPECT_EQ(std::string(out, 3), "abc");

  // The records of an update error carry the server's references: no value of this cursor is freed.
  cursor->SetOnUpdateError(nullptr, [](void*, int32_t, int32_t, uint8_t*, uint8_t*, const std::exception&,
                                       TUpdateType, uint8_t, TDataAction&) {});
  EXPECT_EQ(cursor->GetTableSize(), 4096);
  EXPECT_EQ(cursor->OpenBlobCount(), 2);
  EXPECT_EQ(cursor->GetBlobSize(kRemoteData, record.data(), false), 3);
  cursor->FreeAllBlobs(true);
  cursor->CloseCursor();
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
