// Tests of a BLOB block in the cache: its 18-byte header on disk, the used count that the buffer's data
// size follows, payload reads and writes at the payload's bounds, and a damaged used count.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "platform/rtl/bytes.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/engine.h"
#include "engine/storage/tables/password.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "tests/support/error_code.h"

namespace vaskor {
namespace {

// With the 18-byte header taken off, 46 bytes of payload remain. The literal offsets in the tests
// below (39, 40, 46) are chosen against that number, so changing the block size means reworking
// them.
constexpr int32_t kBlockSize = 64;
constexpr int32_t kBlockPayload = kBlockSize - 18;

using test::RaisedCode;

// Each test gets its own engine, session, table, file and one empty block. No file is opened: the
// tests pass byte vectors to the block as its disk image.
class Block : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Notes");
    file_ = std::make_unique<TBlobFile>(*table_);
    // The block size is set before any TBlock is built on the file; the tests rely on it for a
    // capacity of 46.
    file_->SetBlockSize(kBlockSize);
    block_ = std::make_unique<TBlock>(*file_);
  }
  // Released in the reverse of the order in SetUp, because each object was built on a reference to
  // the one before it.
  void TearDown() override {
    block_.reset();
    file_.reset();
    table_.reset();
  }

  // A disk image of a block with the given header and payload bytes 1, 2, 3, ...
  static std::vector<uint8_t> Image(int32_t prev, int32_t next, uint16_t used, int32_t version,
                                    int32_t size) {
    // The fields are packed without padding: the 2-byte used count at 8 puts the version at 10 and
    // the size at 14, and the payload starts at 18. The number of the block is not stored.
    std::vector<uint8_t> image(kBlockSize);
    PutInt32LE(image.data() + 0, prev);
    PutInt32LE(image.data() + 4, next);
    PutUInt16LE(image.data() + 8, used);
    PutInt32LE(image.data() + 10, version);
    PutInt32LE(image.data() + 14, size);
    // Payload bytes run from 1 to 46 and are never 0, so a zero in an output buffer shows a byte
    // that was not copied, and a value tells its offset.
    for (int32_t i = 0; i < kBlockPayload; ++i) image[18 + i] = static_cast<uint8_t>(i + 1);
    return image;
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TBlobFile> file_;
  std::unique_ptr<TBlock> block_;
};

TEST_F(Block, LoadsAndSavesTheHeaderAtItsOffsets) {
  std::vector<uint8_t> image = Image(3, 5, 40, 77, 1234);
  block_->LoadFromDisk(image.data());
  EXPECT_EQ(block_->GetPrevBlock(), 3);
  EXPECT_EQ(block_->GetNextBlock(), 5);
  EXPECT_EQ(block_->GetUsed(), 40);
  EXPECT_EQ(block_->GetBlobVersion(), 77);
  EXPECT_EQ(block_->GetBlobSize(), 1234);
  EXPECT_EQ(block_->PayloadSize(), 40) << "the data size follows the used count";
  EXPECT_EQ(block_->Capacity(), kBlockPayload);
  EXPECT_FALSE(block_->Dirty());

  // The fill value 0xCC occurs nowhere in the expected image, so any byte that SaveToDisk left
  // unwritten would fail the comparison.
  std::vector<uint8_t> out(kBlockSize, 0xCC);
  block_->SaveToDisk(out.data());
  EXPECT_EQ(out, Image(3, 5, 40, 77, 1234)) << "the whole payload goes out, not only the used part";
  EXPECT_FALSE(block_->Dirty());
  EXPECT_FALSE(block_->Queued());
}

TEST_F(Block, SettersMarkDirtyOnlyOnAChange) {
  struct TCase {
    const char* Field;
    std::function<void(int32_t)> Set;
    std::function<int32_t()> Get;
  } cases[] = {
      {"prev", [&](int32_t v) { block_->SetPrevBlock(v); }, [&] { return block_->GetPrevBlock(); }},
      {"next", [&](int32_t v) { block_->SetNextBlock(v); }, [&] { return block_->GetNextBlock(); }},
      {"version", [&](int32_t v) { block_->SetBlobVersion(v); }, [&] { return block_->GetBlobVersion(); }},
      {"size", [&](int32_t v) { block_->SetBlobSize(v); }, [&] { return block_->GetBlobSize(); }},
      {"used", [&](int32_t v) { block_->SetUsed(static_cast<uint16_t>(v)); },
       [&] { return static_cast<int32_t>(block_->GetUsed()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    // Clear brings each field back to 0 and drops the dirty mark left by the previous case, which
    // makes Set(0) a write of the value already there.
    block_->Clear(0);
    c.Set(0);
    EXPECT_FALSE(block_->Dirty());
    c.Set(9);
    EXPECT_TRUE(block_->Dirty());
    EXPECT_EQ(c.Get(), 9);
  }
  // This reads what the last case left behind, so "used" has to stay last: a case after it would
  // clear the count to 0 again.
  EXPECT_EQ(block_->PayloadSize(), 9);
}

TEST_F(Block, ClearAndAssign) {
  std::vector<uint8_t> image = Image(3, 5, 40, 77, 1234);
  block_->LoadFromDisk(image.data());
  TBlock copy(*file_);
  // The copy has a number of its own, yet must save the same bytes as its source.
  copy.SetNumber(2);
  copy.Assign(*block_);
  std::vector<uint8_t> out(kBlockSize);
  copy.SaveToDisk(out.data());
  EXPECT_EQ(out, image);

  block_->SetDirty(true);
  block_->Clear(0);
  EXPECT_FALSE(block_->Dirty());
  // The buffer still holds the image saved above, so the zeros must come from this save.
  block_->SaveToDisk(out.data());
  EXPECT_EQ(out, std::vector<uint8_t>(kBlockSize, 0));
  EXPECT_EQ(block_->PayloadSize(), 0);
}

TEST_F(Block, ReadDataStopsAtTheUsedBytes) {
  std::vector<uint8_t> image = Image(0, 0, 10, 0, 10);
  block_->LoadFromDisk(image.data());
  std::vector<uint8_t> out(kBlockPayload, 0);
  EXPECT_EQ(block_->ReadData(0, kBlockPayload, out.data()), 10);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10),
            std::vector<uint8_t>(image.begin() + 18, image.begin() + 28));
  // Payload byte 10 is 11 in the image; a 0 here proves the copy ended at the used count.
  EXPECT_EQ(out[10], 0);
  EXPECT_EQ(block_->ReadData(4, 3, out.data()), 3);
  EXPECT_EQ(out[0], 5);
  // Two bytes remain between offset 8 and the used count of 10. A read past the used bytes is
  // shortened, and one that starts right at their end returns 0 without raising.
  EXPECT_EQ(block_->ReadData(8, 10, out.data()), 2);
  EXPECT_EQ(block_->ReadData(10, 10, out.data()), 0);
  // Offset 46 with length 0 is the furthest position accepted; the next test shows 47 raising.
  EXPECT_EQ(block_->ReadData(kBlockPayload, 0, out.data()), 0);
}

// Requests outside the 46-byte payload raise, unlike reads that merely pass the used count. The
// block is empty here, so the limit tested is the capacity: 64 - 17 = 47 and 40 + 7 = 47 are each
// one byte too many.
TEST_F(Block, PayloadBoundsRaiseInvalidBlobLength) {
  std::vector<uint8_t> scratch(kBlockSize * 2, 0);
  struct TCase {
    const char* What;
    std::function<void()> Action;
  } cases[] = {
      {"read of block size - 17", [&] { block_->ReadData(0, kBlockSize - 17, scratch.data()); }},
      {"negative read", [&] { block_->ReadData(0, -1, scratch.data()); }},
      {"read beyond the payload", [&] { block_->ReadData(kBlockPayload + 1, 0, scratch.data()); }},
      {"negative read offset", [&] { block_->ReadData(-1, 1, scratch.data()); }},
      {"write of block size - 17", [&] { block_->WriteData(0, kBlockSize - 17, scratch.data()); }},
      {"write across the end", [&] { block_->WriteData(40, 7, scratch.data()); }},
      {"negative write", [&] { block_->WriteData(0, -5, scratch.data()); }},
      {"negative write offset", [&] { block_->WriteData(-1, 4, scratch.data()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(RaisedCode(c.Action), VASKOR_INVALIDBLOBLEN);
  }
  EXPECT_EQ(block_->GetUsed(), 0) << "a refused write changes nothing";
  EXPECT_FALSE(block_->Dirty());
}

TEST_F(Block, WriteDataSetsTheUsedCount) {
  const std::vector<uint8_t> bytes(kBlockPayload, 0x5A);
  EXPECT_EQ(block_->WriteData(0, kBlockPayload, bytes.data()), kBlockPayload);
  EXPECT_EQ(block_->GetUsed(), kBlockPayload);
  EXPECT_TRUE(block_->Dirty());
  // 39 + 7 = 46 ends exactly at the payload's end, the largest write allowed from that offset.
  EXPECT_EQ(block_->WriteData(39, 7, bytes.data()), 7);
  EXPECT_EQ(block_->GetUsed(), 46);
  // The count drops from 46 to 5, so rewriting the start of a full block hides its tail from
  // ReadData. Callers filling a block in pieces must write the last piece last.
  EXPECT_EQ(block_->WriteData(0, 5, bytes.data()), 5);
  EXPECT_EQ(block_->GetUsed(), 5) << "the used count is the end of the last write";
  EXPECT_EQ(block_->PayloadSize(), 5);
}

TEST_F(Block, ADamagedUsedCountNeverWidensACopy) {
  std::vector<uint8_t> image = Image(0, 0, 60000, 0, 0);
  block_->LoadFromDisk(image.data());
  EXPECT_EQ(block_->GetUsed(), 60000) << "kept as stored, for the chain checks to see";
  EXPECT_EQ(block_->PayloadSize(), kBlockPayload);
  std::vector<uint8_t> out(kBlockPayload);
  EXPECT_EQ(block_->ReadData(0, kBlockPayload, out.data()), kBlockPayload);
  // The read limit is the smaller of used count and capacity: 46 - 40 leaves 6 bytes, despite the
  // stored 60000.
  EXPECT_EQ(block_->ReadData(40, kBlockPayload, out.data()), 6);
}

TEST_F(Block, LoadKeepsPinnedAndDirtyBlocks) {
  std::vector<uint8_t> image = Image(1, 2, 3, 4, 5);
  // The setter marks the block dirty, so the load must leave the unsaved 9 in place of the image's
  // 2.
  block_->SetNextBlock(9);
  block_->LoadFromDisk(image.data());
  EXPECT_EQ(block_->GetNextBlock(), 9) << "dirty";
  // With the dirty mark removed, the pin alone has to hold off the second load.
  block_->SetDirty(false);
  block_->Pin();
  block_->LoadFromDisk(image.data());
  EXPECT_EQ(block_->GetNextBlock(), 9) << "pinned";
}

TEST_F(Block, EncryptedTableEncryptsTheWholeBlock) {
  const std::vector<uint8_t> plain = Image(3, 5, 40, 77, 1234);
  std::vector<uint8_t> image = plain;
  // Loaded while the table is still unencrypted, so the plain bytes are taken as they are.
  block_->LoadFromDisk(image.data());

  TDataPassword password(engine_);
  password.SetPassword("opal");
  table_->SetEncrypted(true);
  table_->SetPassword(&password);
  block_->SaveToDisk(image.data());
  EXPECT_NE(std::memcmp(image.data(), plain.data(), 8), 0);
  EXPECT_NE(std::memcmp(image.data() + kBlockSize - 8, plain.data() + kBlockSize - 8, 8), 0)
      << "the last 8 bytes too";
  // Decrypting a copy keeps the encrypted image intact for the load into the second block below.
  std::vector<uint8_t> copy = image;
  password.DecryptBuffer(copy.data(), copy.size());
  EXPECT_EQ(copy, plain) << "one buffer of the block size under the table's cipher";

  TBlock other(*file_);
  other.LoadFromDisk(image.data());
  EXPECT_EQ(other.GetPrevBlock(), 3);
  EXPECT_EQ(other.GetNextBlock(), 5);
  EXPECT_EQ(other.GetUsed(), 40);
  EXPECT_EQ(other.GetBlobVersion(), 77);
  EXPECT_EQ(other.GetBlobSize(), 1234);
  // All 46 payload bytes are compared, including the 6 beyond the used count of 40.
  EXPECT_EQ(std::memcmp(other.Data(), plain.data() + 18, kBlockPayload), 0);
}

}  // namespace
}  // namespace vaskor
