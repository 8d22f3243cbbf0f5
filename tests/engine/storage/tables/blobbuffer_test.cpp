// Tests of an open BLOB value: size and open count, the saved original, compression by the field's level
// through the engine (a failure keeps the value), and the cursor's table of open values whose ids stand
// in the record's 4-byte slot.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/engine.h"
#include "engine/runtime/fielddesc.h"
#include "tests/support/error_code.h"

namespace vaskor {
namespace {

using test::RaisedCode;

// Exercises single buffers and the table that owns them, with no file and no cursor behind them.
// NewBuffer fills in the fixture's field descriptor and hands its address to the new buffer, and
// the buffer's compression then goes through the fixture's engine, whose hooks one test replaces.
// A table takes each buffer over by unique_ptr, so the tests keep only a raw pointer or the handle
// to look it up afterwards.
class BlobBuffer : public ::testing::Test {
 protected:
  // Rewrites the one shared field_ on each call, so no test has buffers of different levels alive
  // together.
  std::unique_ptr<TBlobBuffer> NewBuffer(uint8_t level = 0) {
    field_.DataType = fdBlob;
    field_.CompressionLevel = level;
    auto buffer = std::make_unique<TBlobBuffer>(nullptr, engine_);
    buffer->SetField(&field_);
    return buffer;
  }

  // Buffers and tables are locals of the test bodies, so they are destroyed before the engine and
  // field they were given.
  TDataEngine engine_;
  TFieldDescriptor field_;
};

TEST_F(BlobBuffer, SizeOriginalAndOpenCount) {
  auto buffer = NewBuffer();
  EXPECT_EQ(buffer->Size(), 0);
  EXPECT_FALSE(buffer->Modified());
  buffer->SetSize(0);
  EXPECT_FALSE(buffer->Modified()) << "the same size is no change";
  buffer->SetSize(5);
  EXPECT_TRUE(buffer->Modified());
  EXPECT_EQ(buffer->Data(), std::vector<uint8_t>(5, 0)) << "growth is zero-filled";
  // Marks the first byte before the save, so the check after shrinking to 2 shows that the
  // original kept its own 5 bytes.
  buffer->Data()[0] = 9;
  buffer->SaveOriginal();
  buffer->SetSize(2);
  EXPECT_EQ(buffer->Size(), 2);
  EXPECT_EQ(buffer->OriginalSize(), 5);
  EXPECT_EQ(buffer->Original()[0], 9);
  buffer->SetSize(-3);
  EXPECT_EQ(buffer->Size(), 0);

  buffer->Release();
  EXPECT_EQ(buffer->OpenCount(), 0) << "never below 0";
  // Shows that the extra Release left no debt: from -1, two AddRef and one Release would end at 0,
  // not 1.
  buffer->AddRef();
  buffer->AddRef();
  buffer->Release();
  EXPECT_EQ(buffer->OpenCount(), 1);
}

TEST_F(BlobBuffer, CompressionFollowsTheFieldsLevel) {
  const std::vector<uint8_t> text(3000, 'a');
  struct TCase {
    uint8_t Level;
    size_t Size;
    // Level 0 stores the bytes as they are, and an empty value stays empty even at level 6.
    bool Packed;
  } cases[] = {{0, 3000, false}, {6, 3000, true}, {1, 3000, true}, {9, 3000, true}, {6, 0, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int{c.Level} << ", " << c.Size << " bytes");
    auto buffer = NewBuffer(c.Level);
    const std::vector<uint8_t> value(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(c.Size));
    buffer->Data() = value;
    buffer->Compress();
    EXPECT_EQ(buffer->Data() != value, c.Packed);
    // Runs for the unpacked cases too, where it must leave the value alone.
    buffer->Uncompress();
    EXPECT_EQ(buffer->Data(), value);
  }
}

TEST_F(BlobBuffer, FailuresKeepTheValue) {
  auto buffer = NewBuffer(6);
  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5};
  buffer->Data() = garbage;
  EXPECT_EQ(RaisedCode([&] { buffer->Uncompress(); }), VASKOR_UNCOMPRESS);
  EXPECT_EQ(buffer->Data(), garbage);

  // The hook throws a plain std::runtime_error, which Compress must turn into the engine's own
  // code.
  engine_.SetCompressHook(
      [](const void*, size_t, std::vector<uint8_t>&, int) { throw std::runtime_error("x"); });
  EXPECT_EQ(RaisedCode([&] { buffer->Compress(); }), VASKOR_COMPRESS);
  EXPECT_EQ(buffer->Data(), garbage);

  // The hooks take over both directions.
  engine_.SetCompressHook([](const void* in, size_t length, std::vector<uint8_t>& out, int level) {
    const auto* bytes = static_cast<const uint8_t*>(in);
    out.assign(bytes, bytes + length);
    // The level travels as a trailing byte: 5 bytes become 6, and the last one is 6 because the
    // field's level is 6.
    out.push_back(static_cast<uint8_t>(level));
  });
  engine_.SetDecompressHook([](const void* in, size_t length, std::vector<uint8_t>& out) {
    const auto* bytes = static_cast<const uint8_t*>(in);
    // Drops the level byte again. An empty input would wrap length - 1, but Uncompress runs here
    // on 6 bytes.
    out.assign(bytes, bytes + length - 1);
  });
  buffer->Compress();
  EXPECT_EQ(buffer->Size(), 6);
  EXPECT_EQ(buffer->Data().back(), 6);
  buffer->Uncompress();
  EXPECT_EQ(buffer->Data(), garbage);
}

TEST_F(BlobBuffer, TableHandsOutNegativeIds) {
  TBlobBufferTable table;
  TBlobBuffer* first = nullptr;
  const int32_t a = [&] {
    auto buffer = NewBuffer();
    // The pointer is taken before the move, which leaves the local unique_ptr null.
    first = buffer.get();
    return table.Add(std::move(buffer));
  }();
  const int32_t b = table.Add(NewBuffer());
  EXPECT_LT(a, 0);
  EXPECT_LT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(table.Find(a), first);
  EXPECT_TRUE(TSafeObject::IsValid(table.Find(b)));
  EXPECT_EQ(table.HandleOf(first), a);
  EXPECT_EQ(table.IndexOf(first), 0);
  EXPECT_EQ(table.IndexOf(table.Find(b)), 1);
  EXPECT_EQ(table.At(0), first);
  EXPECT_EQ(table.At(2), nullptr);
  // Zero, positive numbers and unknown negative ones find nothing. INT32_MIN is included because
  // its negation does not fit in an int32_t.
  for (int32_t value : {0, 1, 12, -99999, INT32_MIN}) EXPECT_EQ(table.Find(value), nullptr) << value;

  // Remove hands ownership back, and taken keeps the buffer alive so that first can still be
  // passed to HandleOf at the end.
  std::unique_ptr<TBlobBuffer> taken = table.Remove(a);
  EXPECT_EQ(taken.get(), first);
  EXPECT_EQ(table.Find(a), nullptr);
  EXPECT_EQ(table.Remove(a), nullptr);
  EXPECT_EQ(table.IndexOf(table.Find(b)), 0) << "the opening order closes up";
  const int32_t c = table.Add(NewBuffer());
  EXPECT_NE(c, a) << "a stale handle does not name the next value";
  EXPECT_EQ(table.Find(a), nullptr);
  EXPECT_EQ(table.HandleOf(first), 0);
}

// A freed value's room serves the next value, empty; the larger of two rooms is kept, and none past
// kKeptRoom.
TEST_F(BlobBuffer, TableKeepsTheRoomOfAFreedValueWithinABound) {
  TBlobBufferTable table;
  const auto add = [&](size_t bytes) {
    auto buffer = NewBuffer();
    buffer->Data().assign(bytes, 0xA5);
    return table.Add(std::move(buffer));
  };
  EXPECT_EQ(table.TakeRoom().capacity(), 0u);
  table.Free(add(64 * 1024));
  // The smaller room comes second, so keeping merely the latest one would fail the 64 KiB check
  // below.
  table.Free(add(1000));
  std::vector<uint8_t> room = table.TakeRoom();
  EXPECT_TRUE(room.empty()) << "no bytes of the freed value come with its room";
  EXPECT_GE(room.capacity(), 64u * 1024);
  EXPECT_EQ(table.TakeRoom().capacity(), 0u) << "a room serves one value";

  // The kept room was taken above, so a capacity of 0 here shows that one byte over the bound is
  // enough to drop it.
  table.Free(add(TBlobBufferTable::kKeptRoom + 1));
  EXPECT_EQ(table.TakeRoom().capacity(), 0u);
  const int32_t handle = add(10);
  table.Free(handle);
  // Freeing a handle twice has no effect, and the count stays at 0.
  table.Free(handle);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Find(handle), nullptr);
}

TEST_F(BlobBuffer, TableHoldsAtMost128) {
  TBlobBufferTable table;
  for (int i = 0; i < TBlobBufferTable::kMaxOpenBlobs; ++i) ASSERT_LT(table.Add(NewBuffer()), 0);
  // A full table answers 0, which cannot be mistaken for a handle because handles are negative.
  EXPECT_EQ(table.Add(NewBuffer()), 0);
  EXPECT_EQ(table.Count(), 128);
  // Dropping the returned pointer destroys the buffer, and the place it leaves lets the next Add
  // succeed.
  table.Remove(table.HandleOf(table.At(5)));
  EXPECT_LT(table.Add(NewBuffer()), 0);
}

}  // namespace
}  // namespace vaskor
