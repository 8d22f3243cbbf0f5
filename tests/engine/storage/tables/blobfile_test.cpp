// Tests of the BLOB file: its header, the chains of a value's blocks as they lie on disk, the free chain,
// encryption, and damaged files, which must raise the chain and header errors and never crash or hang.
// Each test works on a table "Notes" with 64-byte blocks (46 payload bytes) in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/password.h"
#include "platform/rtl/bytes.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

constexpr int32_t kBlock = 64;
constexpr int32_t kPayload = kBlock - 18;

using test::RaisedCode;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// One block of the file as it lies on disk (decoded, not decrypted).
struct TRawBlock {
  int32_t Prev, Next;
  uint16_t Used;
  int32_t Version, Size;
  std::string Payload;
};

class BlobFile : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Notes");
    file_ = NewFile();
  }
  void TearDown() override {
    file_.reset();
    table_.reset();
    password_.reset();
    engine_.Stop();
  }

  std::unique_ptr<TBlobFile> NewFile(int32_t blockSize = kBlock) {
    auto file = std::make_unique<TBlobFile>(*table_);
    file->SetFileName(Path());
    file->SetBlockSize(blockSize);
    return file;
  }
  // The table's create of the BLOB file.
  void Create() {
    file_->CreateFile();
    file_->WriteHeader(true);
    file_->ResetCache();
  }
  // The table's write of its changes.
  void Flush() {
    file_->FlushAll();
    file_->WriteHeader(false);
  }
  void Reopen() {
    Flush();
    file_ = NewFile();
    file_->Open();
  }
  void Encrypt(const std::string& password) {
    password_ = std::make_unique<TDataPassword>(engine_);
    password_->SetPassword(password);
    table_->SetEncrypted(true);
    table_->SetPassword(password_.get());
  }

  int32_t Write(int32_t first, const std::vector<uint8_t>& value, int32_t version = 7) {
    EXPECT_EQ(file_->WriteChain(nullptr, first, version, value), TChainStatus::csDone);
    return first;
  }
  std::vector<uint8_t> Read(int32_t first, int32_t version = 7) {
    std::vector<uint8_t> value;
    EXPECT_EQ(file_->ReadChain(nullptr, first, version, value), TChainStatus::csDone);
    return value;
  }

  std::string Path() const { return dir_ / "notes.blb"; }
  std::string Disk() const { return test::ReadWholeFile(Path()); }
  TRawBlock RawBlock(int32_t n) const {
    const std::string disk = Disk();
    const size_t at = 512 + static_cast<size_t>(n - 1) * kBlock;
    EXPECT_GE(disk.size(), at + kBlock) << "block " << n << " is not on disk";
    if (disk.size() < at + kBlock) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(disk.data()) + at;
    return {GetInt32LE(p),      GetInt32LE(p + 4),  GetUInt16LE(p + 8),
            GetInt32LE(p + 10), GetInt32LE(p + 14), disk.substr(at + 18, kPayload)};
  }
  // Overwrites bytes of the file on disk, outside any cache.
  void Patch(size_t offset, const std::vector<uint8_t>& bytes) {
    std::string disk = Disk();
    ASSERT_LE(offset + bytes.size(), disk.size());
    std::memcpy(disk.data() + offset, bytes.data(), bytes.size());
    ASSERT_TRUE(test::WriteWholeFile(Path(), disk));
  }
  void PatchInt32(size_t offset, int32_t value) {
    std::vector<uint8_t> bytes(4);
    PutInt32LE(bytes.data(), value);
    Patch(offset, bytes);
  }
  static size_t BlockOffset(int32_t n) { return 512 + static_cast<size_t>(n - 1) * kBlock; }

  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataPassword> password_;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TBlobFile> file_;
};

// ---- Header

TEST_F(BlobFile, CreateWritesTheHeaderAlone) {
  Create();
  const std::string disk = Disk();
  ASSERT_EQ(disk.size(), 512u);
  const auto* p = reinterpret_cast<const uint8_t*>(disk.data());
  EXPECT_EQ(GetInt32LE(p + 0), 1) << "change counter after the forced write";
  EXPECT_EQ(GetInt32LE(p + 4), 0);
  EXPECT_EQ(p[8], 6);
  EXPECT_EQ(std::memcmp(p + 9, engine_.SignatureDigest().data(), 16), 0);
  EXPECT_EQ(GetInt32LE(p + 25), 0) << "no free block";
  EXPECT_EQ(GetInt32LE(p + 29), 1) << "next block number";
  EXPECT_EQ(p[33], 1) << "the modified flag goes out with the header";
  EXPECT_TRUE(std::all_of(p + 34, p + 512, [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(file_->HeaderModified());
  EXPECT_TRUE(table_->Written());

  EXPECT_FALSE(file_->WriteHeader(false)) << "nothing changed";
  EXPECT_EQ(file_->GetUnitCount(), 0);
  EXPECT_EQ(file_->GetFreeBlock(), 1);

  std::vector<uint8_t> image(512);
  file_->CopyHeader(image.data());
  EXPECT_EQ(std::string(image.begin(), image.begin() + 33), disk.substr(0, 33));
  EXPECT_EQ(image[33], 0) << "the image held in memory was cleared by the write";
}

TEST_F(BlobFile, SizesFollowTheBlockSize) {
  EXPECT_EQ(file_->GetUnitSize(), 64);
  EXPECT_EQ(file_->GetPayloadSize(), 46);
  EXPECT_EQ(file_->GetHeaderSize(), 512);
  EXPECT_EQ(file_->GetReserve(), 1);
  EXPECT_EQ(file_->GetProbeDepth(), 4);
  EXPECT_EQ(file_->GetGrowth(), 32);
  EXPECT_EQ(file_->GetMaxBuffers(), 32768 / (46 + 60));
  auto big = NewFile(512);
  EXPECT_EQ(big->GetMaxBuffers(), 59);
  EXPECT_EQ(file_->GetFileName(), "Notes");
}

TEST_F(BlobFile, OpenChecksVersionSignatureAndBlockSize) {
  Create();
  file_.reset();
  const std::string sound = Disk();
  struct TCase {
    const char* What;
    size_t Offset;
    uint8_t Byte;
    uint16_t Code;
  } cases[] = {
      {"version 5", 8, 5, VASKOR_OLDVERSION},
      {"version 0", 8, 0, VASKOR_OLDVERSION},
      {"version 7", 8, 7, VASKOR_BADSIGNATURE},
      {"foreign signature", 12, 0xA5, VASKOR_BADSIGNATURE},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
    Patch(c.Offset, {c.Byte});
    auto file = NewFile();
    EXPECT_EQ(RaisedCode([&] { file->Open(); }), c.Code);
  }
  ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
  for (int32_t size : {0, 18, 56, 100, 65544, -64}) {
    SCOPED_TRACE(size);
    auto file = NewFile(size);
    EXPECT_EQ(RaisedCode([&] { file->Open(); }), VASKOR_HEADERCORRUPT);
  }
  auto file = NewFile(kBlock);
  EXPECT_EQ(RaisedCode([&] { file->Open(); }), 0);
  EXPECT_EQ(file->GetChangeCount(), 1);
  EXPECT_FALSE(file->HeaderModified());
}

TEST_F(BlobFile, CreateRefusesABlockSizeTableCreationWouldRefuse) {
  file_ = NewFile(60);
  EXPECT_EQ(RaisedCode([&] { file_->CreateFile(); }), VASKOR_BLOBLIMIT);
  EXPECT_FALSE(file_->IsOpen());
}

TEST_F(BlobFile, MarkModifiedAndEmpty) {
  Create();
  Write(0, Pattern(100, 1));
  Flush();
  const int32_t count = file_->GetChangeCount();
  table_->SetWritten(false);
  file_->MarkModified();
  EXPECT_EQ(file_->GetChangeCount(), count + 1);
  EXPECT_TRUE(file_->HeaderModified());
  EXPECT_TRUE(table_->Written());

  file_->Empty();
  EXPECT_EQ(file_->GetChangeCount(), 0);
  EXPECT_EQ(file_->NextBlockNumber(), 1);
  EXPECT_EQ(file_->FirstFreeBlock(), 0);
  EXPECT_TRUE(file_->HeaderModified());
  file_->WriteHeader(false);
  EXPECT_EQ(Disk().size(), 512u);
}

TEST_F(BlobFile, ChangeCounterWrapsPastTheLargestInt32) {
  Create();
  file_->Close();
  PatchInt32(0, INT32_MAX);
  file_->Open();
  ASSERT_EQ(file_->GetChangeCount(), INT32_MAX);
  file_->MarkModified();
  EXPECT_EQ(file_->GetChangeCount(), INT32_MIN);
  file_->WriteHeader(false);
  EXPECT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(Disk().data())), INT32_MIN + 1);

  // A header written without a marking first wraps the same way.
  file_->Close();
  PatchInt32(0, INT32_MAX);
  file_->Open();
  file_->WriteHeader(true);
  EXPECT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(Disk().data())), INT32_MIN);
  auto other = NewFile();
  other->Open();
  EXPECT_EQ(other->GetChangeCount(), INT32_MIN);
}

TEST_F(BlobFile, ReloadHeaderSeesAnotherWriter) {
  Create();
  Reopen();
  auto other = NewFile();
  other->Open();
  EXPECT_FALSE(other->ReloadHeader());
  Write(0, Pattern(10, 1));
  Flush();
  EXPECT_TRUE(other->ReloadHeader());
  EXPECT_EQ(other->GetUnitCount(), 1);
}

TEST_F(BlobFile, ValidateChecksTheFreeBlock) {
  Create();
  file_->Validate();
  Write(0, Pattern(100, 1));  // three blocks
  for (int32_t free : {0, 1, 3}) {
    file_->SetFreeBlock(free);
    EXPECT_EQ(RaisedCode([&] { file_->Validate(); }), 0) << free;
  }
  for (int32_t free : {4, -1, 1000}) {
    file_->SetFreeBlock(free);
    EXPECT_EQ(RaisedCode([&] { file_->Validate(); }), VASKOR_HEADERCORRUPT) << free;
  }
}

TEST_F(BlobFile, RemoteHeaderMustBeWhole) {
  std::vector<uint8_t> image(512);
  PutInt32LE(image.data() + 29, 9);
  file_->ReadRemoteHeader(image);
  EXPECT_EQ(file_->GetUnitCount(), 8);
  image.resize(100);
  EXPECT_EQ(RaisedCode([&] { file_->ReadRemoteHeader(image); }), VASKOR_UNCOMPRESS);
}

// ---- Chains

TEST_F(BlobFile, HundredBytesTakeThreeBlocksOf46_46_8) {
  Create();
  const std::vector<uint8_t> value = Pattern(100, 3);
  const int32_t first = Write(0, value, 41);
  EXPECT_EQ(first, 1);
  Flush();

  ASSERT_EQ(Disk().size(), 512u + 3 * kBlock);
  EXPECT_EQ(GetInt32LE(reinterpret_cast<const uint8_t*>(Disk().data()) + 29), 4) << "next block number";
  const std::string bytes(value.begin(), value.end());
  const TRawBlock b1 = RawBlock(1), b2 = RawBlock(2), b3 = RawBlock(3);
  EXPECT_EQ(b1.Prev, 0);
  EXPECT_EQ(b1.Next, 2);
  EXPECT_EQ(b1.Used, 46);
  EXPECT_EQ(b1.Version, 41);
  EXPECT_EQ(b1.Size, 100);
  EXPECT_EQ(b1.Payload, bytes.substr(0, 46));
  EXPECT_EQ(b2.Prev, 1);
  EXPECT_EQ(b2.Next, 3);
  EXPECT_EQ(b2.Used, 46);
  EXPECT_EQ(b2.Version, 0);
  EXPECT_EQ(b2.Size, 0);
  EXPECT_EQ(b2.Payload, bytes.substr(46, 46));
  EXPECT_EQ(b3.Prev, 2);
  EXPECT_EQ(b3.Next, 0);
  EXPECT_EQ(b3.Used, 8);
  EXPECT_EQ(b3.Version, 0);
  EXPECT_EQ(b3.Size, 0);
  EXPECT_EQ(b3.Payload.substr(0, 8), bytes.substr(92, 8));
  EXPECT_EQ(b3.Payload.substr(8), std::string(38, '\0'));

  Reopen();
  EXPECT_EQ(Read(first, 41), value);
}

TEST_F(BlobFile, AShorterValueKeepsTheChainAndALongerOneReusesIt) {
  Create();
  const int32_t first = Write(0, Pattern(100, 3));
  const std::vector<uint8_t> shorter = Pattern(20, 9);
  EXPECT_EQ(Write(first, shorter, 8), first);
  Flush();
  EXPECT_EQ(file_->GetUnitCount(), 3);
  EXPECT_EQ(RawBlock(1).Size, 20);
  EXPECT_EQ(RawBlock(1).Used, 20);
  EXPECT_EQ(RawBlock(1).Version, 8);
  EXPECT_EQ(RawBlock(1).Next, 2) << "surplus blocks stay linked";
  EXPECT_EQ(RawBlock(2).Next, 3);
  EXPECT_EQ(Read(first, 8), shorter);

  const std::vector<uint8_t> longer = Pattern(130, 5);
  Write(first, longer, 9);
  EXPECT_EQ(file_->GetUnitCount(), 3) << "three blocks hold 138 bytes";
  Write(first, Pattern(140, 5), 10);
  EXPECT_EQ(file_->GetUnitCount(), 4) << "the fourth is appended behind the old chain";
  Reopen();
  EXPECT_EQ(Read(first, 10), Pattern(140, 5));
  EXPECT_EQ(RawBlock(4).Prev, 3);
  EXPECT_EQ(RawBlock(3).Next, 4);
}

TEST_F(BlobFile, ValuesOfManySizes) {
  Create();
  struct TCase {
    size_t Size;
    int32_t Blocks;
  } cases[] = {{1, 1}, {45, 1}, {46, 1}, {47, 2}, {92, 2}, {93, 3}, {4600, 100}, {100000, 2174}};
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> stored;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    const int32_t before = file_->GetUnitCount();
    const std::vector<uint8_t> value = Pattern(c.Size, static_cast<uint8_t>(c.Size));
    const int32_t first = Write(0, value);
    EXPECT_EQ(first, before + 1);
    EXPECT_EQ(file_->GetUnitCount() - before, c.Blocks);
    EXPECT_EQ(Read(first), value);
    stored.emplace_back(first, value);
  }
  Reopen();
  for (const auto& [first, value] : stored) EXPECT_EQ(Read(first), value) << value.size();
  // Exactly one block: its next block is the end of the chain.
  EXPECT_EQ(RawBlock(stored[2].first).Next, 0);
  EXPECT_EQ(RawBlock(stored[2].first).Used, 46);
}

TEST_F(BlobFile, EmptyValues) {
  Create();
  int32_t first = 0;
  EXPECT_EQ(file_->WriteChain(nullptr, first, 3, {}), TChainStatus::csDone);
  EXPECT_EQ(first, 0) << "an empty value takes no block";
  EXPECT_EQ(file_->GetUnitCount(), 0);
  EXPECT_TRUE(Read(0, 12345).empty()) << "no block, so no version to compare";

  first = Write(0, Pattern(50, 1), 3);
  Write(first, {}, 4);
  Flush();
  EXPECT_EQ(RawBlock(first).Size, 0);
  EXPECT_EQ(RawBlock(first).Version, 4);
  EXPECT_EQ(RawBlock(first).Next, 2) << "the emptied value keeps its chain";
  EXPECT_TRUE(Read(first, 4).empty());
}

TEST_F(BlobFile, ReadReportsAnotherVersion) {
  Create();
  const int32_t first = Write(0, Pattern(100, 1), 5);
  std::vector<uint8_t> value = Pattern(3, 3);
  EXPECT_EQ(file_->ReadChain(nullptr, first, 6, value), TChainStatus::csVersionChanged);
  EXPECT_TRUE(value.empty());
}

TEST_F(BlobFile, ReadReportsChangedFiles) {
  Create();
  const int32_t first = Write(0, Pattern(100, 1));
  Reopen();
  int checks = 0;
  table_->SetChangeCheck([&](TDataCursor*) {
    ++checks;
    file_->DiscardAll();
    return true;
  });
  std::vector<uint8_t> value;
  EXPECT_EQ(file_->ReadChain(nullptr, first, 7, value), TChainStatus::csTableChanged);
  EXPECT_EQ(checks, 1);
  int32_t chain = first;
  EXPECT_EQ(file_->WriteChain(nullptr, chain, 7, Pattern(10, 1)), TChainStatus::csTableChanged);
  table_->SetChangeCheck(nullptr);
  EXPECT_EQ(Read(first), Pattern(100, 1));
}

TEST_F(BlobFile, ReadAheadFollowsTheBlocksStillNeeded) {
  Create();
  EXPECT_EQ(file_->BlocksNeeded(0, 0), 1);
  EXPECT_EQ(file_->BlocksNeeded(100, 0), 3);
  EXPECT_EQ(file_->BlocksNeeded(100, 46), 2);
  EXPECT_EQ(file_->BlocksNeeded(100, 100), 1);
  EXPECT_EQ(file_->BlocksNeeded(100, 200), 1);
  const int32_t first = Write(0, Pattern(46 * 10, 1));
  Reopen();
  EXPECT_EQ(Read(first), Pattern(46 * 10, 1));
  // The first block alone, then the nine others in one run.
  EXPECT_EQ(file_->CachedCount(), 10);
  EXPECT_EQ(file_->GetReadAhead(nullptr, kDirectionForward), 1) << "only while a chain asks for more";
}

// A chain in neighbouring blocks is freed, and its blocks taken again, in runs: each miss (one change
// check) reads the blocks still needed, not one block. A free chain in no order is read a block at a time
// and still gives its blocks in its own order.
TEST_F(BlobFile, FreeAndTakeWalkNeighbouringBlocksInRuns) {
  Create();
  const int32_t first = Write(0, Pattern(46 * 20, 1));  // blocks 1-20
  const int32_t other = Write(0, Pattern(46 * 5, 2));   // blocks 21-25
  Reopen();
  int misses = 0;
  table_->SetChangeCheck([&](TDataCursor*) {
    ++misses;
    return false;
  });
  ASSERT_EQ(file_->FreeChain(nullptr, first), TChainStatus::csDone);
  EXPECT_EQ(misses, 2) << "the first block, then the 19 others in one run";
  EXPECT_EQ(file_->FindCached(21), nullptr) << "nothing read past the chain";
  Reopen();

  misses = 0;
  const int32_t again = Write(0, Pattern(46 * 20, 3));
  EXPECT_EQ(again, 1);
  EXPECT_EQ(misses, 2) << "the free head, then the blocks still needed in one run";
  EXPECT_EQ(file_->GetUnitCount(), 25) << "the freed blocks were taken, none appended";
  table_->SetChangeCheck(nullptr);
  Reopen();
  EXPECT_EQ(Read(again), Pattern(46 * 20, 3));
  EXPECT_EQ(Read(other), Pattern(46 * 5, 2));
  for (int32_t n = 1; n < 20; ++n) ASSERT_EQ(RawBlock(n).Next, n + 1) << n;

  // The free chain runs 21..25, then jumps back to 1..20: whatever a read ahead brought in, the blocks are
  // taken in the free chain's order, and the file grows only once it is used up.
  ASSERT_EQ(file_->FreeChain(nullptr, again), TChainStatus::csDone);
  ASSERT_EQ(file_->FreeChain(nullptr, other), TChainStatus::csDone);
  Reopen();
  std::vector<int32_t> order;
  for (int i = 0; i < 26; ++i) {
    TBlock* block = nullptr;
    ASSERT_TRUE(file_->AllocateBlock(nullptr, block, 8));
    order.push_back(block->Number());
    file_->Release(block);
  }
  std::vector<int32_t> expected = {21, 22, 23, 24, 25};
  for (int32_t n = 1; n <= 21; ++n) expected.push_back(n == 21 ? 26 : n);
  EXPECT_EQ(order, expected);
  file_->DiscardAll();
}

// Blocks taken off the free chain may lie before the ones taken just before them: such a chain reads
// whole, and a loop that closes only after the step back is still found.
TEST_F(BlobFile, ChainsThatStepBackReadWholeAndALateLoopRaises) {
  Create();
  const int32_t first = Write(0, Pattern(46 * 3, 1));   // blocks 1-3
  const int32_t second = Write(0, Pattern(46 * 2, 2));  // blocks 4-5
  Write(0, Pattern(46 * 2, 3));                         // blocks 6-7
  ASSERT_EQ(file_->FreeChain(nullptr, first), TChainStatus::csDone);
  ASSERT_EQ(file_->FreeChain(nullptr, second), TChainStatus::csDone);
  const std::vector<uint8_t> value = Pattern(46 * 5, 4);
  const int32_t taken = Write(0, value);  // blocks 4, 5, 1, 2, 3
  ASSERT_EQ(taken, 4);
  Reopen();
  ASSERT_EQ(RawBlock(5).Next, 1);
  EXPECT_EQ(Read(taken), value);

  file_.reset();
  PatchInt32(BlockOffset(2) + 4, 4);  // 4, 5, 1, 2, back to 4
  file_ = NewFile();
  file_->Open();
  std::vector<uint8_t> read;
  EXPECT_EQ(RaisedCode([&] { file_->ReadChain(nullptr, taken, 7, read); }), VASKOR_MEMOCORRUPT);
}

// A value whose chain is longer than a quarter of the cache (77 of the 309 blocks here) is read, and
// freed, past the cache: what the cache holds (changed blocks not written yet among them) counts, the
// rest comes from the disk without pushing the cache's blocks out. Plain and encrypted alike.
TEST_F(BlobFile, LongChainsAreWalkedPastTheCache) {
  ASSERT_EQ(file_->GetMaxBuffers(), 309);
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    file_.reset();
    if (encrypted) Encrypt("opal");
    file_ = NewFile();
    Create();
    const std::vector<uint8_t> value = Pattern(46 * 100 + 7, 1);  // 101 blocks
    const int32_t first = Write(0, value);
    const int32_t small = Write(0, Pattern(100, 2));  // blocks 102-104
    EXPECT_EQ(Read(first), value) << "every block still cached, changed";
    Flush();
    const std::vector<uint8_t> changed = Pattern(46 * 100 + 7, 3);
    EXPECT_EQ(Write(first, changed), first);
    EXPECT_EQ(Read(first), changed) << "written, then changed again in the cache";
    Reopen();

    // A cached block of the chain is read from the cache, not from the disk's older bytes.
    std::vector<uint8_t> later = changed;
    later[46 * 50] ^= 0xFF;
    TBuffer* buffer = nullptr;
    ASSERT_TRUE(file_->Fetch(nullptr, 0, 51, false, kDirectionNone, buffer));
    static_cast<TBlock*>(buffer)->WriteData(0, 46, &later[46 * 50]);
    file_->Release(buffer);
    EXPECT_EQ(Read(first), later);
    EXPECT_LE(file_->CachedCount(), 2) << "the first block and the changed one";
    EXPECT_EQ(Read(small), Pattern(100, 2)) << "a short chain is read into the cache";
    EXPECT_EQ(file_->CachedCount(), 5);

    ASSERT_EQ(file_->FreeChain(nullptr, first), TChainStatus::csDone);
    EXPECT_EQ(file_->FirstFreeBlock(), first);
    EXPECT_LE(file_->CachedCount(), 6) << "the first and the last block changed";
    Reopen();
    if (!encrypted) {
      EXPECT_EQ(RawBlock(101).Next, 0) << "the free chain was empty";
      EXPECT_EQ(RawBlock(1).Size, 0);
    }
    std::vector<uint8_t> stored;
    EXPECT_EQ(file_->ReadChain(nullptr, first, 7, stored), TChainStatus::csVersionChanged);
    const int32_t again = Write(0, Pattern(46 * 101, 4));
    EXPECT_EQ(again, first);
    EXPECT_EQ(file_->GetUnitCount(), 104) << "the freed blocks were taken again";
    Reopen();
    EXPECT_EQ(Read(again), Pattern(46 * 101, 4));
    EXPECT_EQ(Read(small), Pattern(100, 2));
  }
}

// A new chain longer than the cache keeps goes to the disk when it is written, placed nowhere, in a shared
// table; an exclusive one writes it through the cache. Either way the file ends up with the same bytes:
// blocks taken off the free chain in a run, then blocks appended, linked both ways.
TEST_F(BlobFile, ALongNewChainOfASharedTableIsWrittenPastTheCache) {
  ASSERT_EQ(file_->GetMaxBuffers(), 309);
  struct TCase {
    bool Exclusive;
    bool Encrypted;
  };
  std::string sharedBlocks;
  for (const TCase test : {TCase{false, false}, TCase{true, false}, TCase{false, true}}) {
    SCOPED_TRACE(testing::Message() << "exclusive " << test.Exclusive << ", encrypted " << test.Encrypted);
    file_.reset();
    table_->SetExclusive(test.Exclusive);
    if (test.Encrypted) Encrypt("opal");
    file_ = NewFile();
    Create();
    const int32_t first = Write(0, Pattern(46 * 100 + 7, 1));  // blocks 1-101
    const int32_t small = Write(0, Pattern(100, 2));           // blocks 102-104
    Flush();
    ASSERT_EQ(file_->FreeChain(nullptr, first), TChainStatus::csDone);
    Flush();
    const int32_t cached = file_->CachedCount();
    const int32_t again = Write(0, Pattern(46 * 120, 3));  // blocks 1-101 taken again, then 105-123
    EXPECT_EQ(again, first);
    EXPECT_EQ(file_->GetUnitCount(), 123);
    EXPECT_EQ(file_->FirstFreeBlock(), 0);
    if (!test.Exclusive) {
      EXPECT_LE(file_->CachedCount(), cached) << "the value's blocks were placed nowhere";
      if (!test.Encrypted) {
        EXPECT_EQ(RawBlock(1).Size, 46 * 120) << "on the disk before the header";
        EXPECT_EQ(RawBlock(101).Next, 105);
        EXPECT_EQ(RawBlock(105).Prev, 101);
        EXPECT_EQ(RawBlock(123).Next, 0);
      }
      EXPECT_TRUE(file_->FlushTakenBlocks()) << "the header follows them as it follows taken blocks";
      EXPECT_FALSE(file_->FlushTakenBlocks());
    }
    Reopen();
    EXPECT_EQ(Read(again), Pattern(46 * 120, 3));
    EXPECT_EQ(Read(small), Pattern(100, 2));
    if (test.Encrypted) {
      EXPECT_EQ(Disk().find(std::string(46, static_cast<char>(Pattern(46, 3)[0]))), std::string::npos);
    } else if (test.Exclusive) {
      EXPECT_EQ(Disk().substr(512), sharedBlocks) << "the same blocks as through the cache";
    } else {
      sharedBlocks = Disk().substr(512);
    }
  }
  table_->SetExclusive(false);
}

// A field with a compression level stores its value compressed and reads it back whole.
TEST_F(BlobFile, CompressedValuesGoThroughTheChain) {
  Create();
  TFieldDescriptor field;
  field.DataType = fdBlob;
  field.CompressionLevel = 6;
  std::vector<uint8_t> text;
  for (int i = 0; i < 200; ++i)
    text.insert(text.end(), {'m', 'e', 'm', 'o', ' ', static_cast<uint8_t>('0' + i % 10)});

  TBlobBuffer out(nullptr, engine_);
  out.SetField(&field);
  out.Data() = text;
  out.Compress();
  ASSERT_LT(out.Size(), static_cast<int32_t>(text.size()));
  const int32_t first = Write(0, out.Data());
  EXPECT_EQ(file_->GetUnitCount(), file_->BlocksNeeded(out.Size(), 0));
  Reopen();
  EXPECT_EQ(RawBlock(first).Size, out.Size()) << "the stored size is the compressed one";

  TBlobBuffer in(nullptr, engine_);
  in.SetField(&field);
  in.Data() = Read(first);
  in.Uncompress();
  EXPECT_EQ(in.Data(), text);
}

// ---- Free blocks

TEST_F(BlobFile, FreedChainsAreReusedBeforeTheFileGrows) {
  Create();
  const int32_t a = Write(0, Pattern(100, 1));  // blocks 1-3
  const int32_t b = Write(0, Pattern(60, 2));   // blocks 4-5
  ASSERT_EQ(b, 4);
  EXPECT_EQ(file_->FreeChain(nullptr, a), TChainStatus::csDone);
  EXPECT_EQ(file_->FirstFreeBlock(), 1);
  EXPECT_EQ(file_->GetFreeBlock(), 1);
  file_->Validate();

  const int32_t c = Write(0, Pattern(150, 3));  // four blocks: 1, 2, 3, then 6
  EXPECT_EQ(c, 1);
  EXPECT_EQ(file_->GetUnitCount(), 6);
  EXPECT_EQ(file_->FirstFreeBlock(), 0);
  Reopen();
  EXPECT_EQ(Read(c), Pattern(150, 3));
  EXPECT_EQ(Read(b), Pattern(60, 2));
  EXPECT_EQ(RawBlock(3).Next, 6);
  EXPECT_EQ(RawBlock(6).Prev, 3);

  // Two freed chains stack: the last freed is taken first, and a taken block comes back cleared.
  EXPECT_EQ(file_->FreeChain(nullptr, b), TChainStatus::csDone);
  EXPECT_EQ(file_->FreeChain(nullptr, c), TChainStatus::csDone);
  EXPECT_EQ(file_->FirstFreeBlock(), c);
  TBlock* block = nullptr;
  ASSERT_TRUE(file_->AllocateBlock(nullptr, block));
  EXPECT_EQ(block->Number(), 1);
  EXPECT_EQ(block->GetBlobSize(), 0);
  EXPECT_EQ(block->GetNextBlock(), 0);
  EXPECT_EQ(block->GetUsed(), 0);
  EXPECT_TRUE(block->Dirty());
  file_->Release(block);
  EXPECT_EQ(file_->FirstFreeBlock(), 2);
  for (int32_t expected : {2, 3, 6, 4, 5, 7}) {
    ASSERT_TRUE(file_->AllocateBlock(nullptr, block));
    EXPECT_EQ(block->Number(), expected);
    file_->Release(block);
  }
  EXPECT_EQ(file_->FreeChain(nullptr, 0), TChainStatus::csDone);
}

TEST_F(BlobFile, AFullFileTakesNoBlockAndLinksNone) {
  Create();
  const int32_t first = Write(0, Pattern(100, 1));  // blocks 1-3, left in the cache
  // A header that says the file ends one block short of the 4,000,000,000-byte limit (nothing is
  // flushed, so the file never grows to that size).
  constexpr int32_t kLast = (4'000'000'000 - 512) / kBlock;
  std::vector<uint8_t> image(512);
  file_->CopyHeader(image.data());
  PutInt32LE(image.data() + 29, kLast + 1);
  file_->ReadRemoteHeader(image);

  int32_t chain = first;
  EXPECT_EQ(RaisedCode([&] { file_->WriteChain(nullptr, chain, 7, Pattern(200, 2)); }), VASKOR_TABLEFULL);
  EXPECT_EQ(file_->GetUnitCount(), kLast + 1) << "one block could still be appended";
  auto* last = static_cast<TBlock*>(file_->FindCached(kLast + 1));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->GetPrevBlock(), 3);
  EXPECT_EQ(last->GetNextBlock(), 0) << "no link to a block that was never taken";

  TBlock* block = nullptr;
  EXPECT_EQ(RaisedCode([&] { file_->AllocateBlock(nullptr, block); }), VASKOR_TABLEFULL);
  EXPECT_EQ(block, nullptr);
  file_->DiscardAll();
}

// ---- Encryption

TEST_F(BlobFile, EncryptedBlocksAreUnreadableOnDisk) {
  Encrypt("opal");
  Create();
  const std::string text = "Confidential memo text that must never appear on disk in the clear. ";
  std::vector<uint8_t> value;
  for (int i = 0; i < 5; ++i) value.insert(value.end(), text.begin(), text.end());
  const int32_t first = Write(0, value);
  Flush();

  const std::string disk = Disk();
  EXPECT_EQ(disk.find("Confidential"), std::string::npos);
  EXPECT_EQ(disk.find("memo"), std::string::npos);
  const auto* p = reinterpret_cast<const uint8_t*>(disk.data());
  EXPECT_NE(std::memcmp(p + 9, engine_.SignatureDigest().data(), 16), 0) << "the header is encrypted too";
  std::vector<uint8_t> header(512);
  file_->CopyHeader(header.data());
  EXPECT_EQ(header[8], 6) << "the image held in memory is plain";

  // Block 1 decrypts, as one buffer of the block size, to its plain layout.
  std::vector<uint8_t> block(p + 512, p + 512 + kBlock);
  password_->DecryptBuffer(block.data(), block.size());
  EXPECT_EQ(GetInt32LE(block.data() + 14), static_cast<int32_t>(value.size()));
  EXPECT_EQ(std::memcmp(block.data() + 18, value.data(), kPayload), 0);

  Reopen();
  EXPECT_EQ(Read(first), value);

  TDataPassword wrong(engine_);
  wrong.SetPassword("Opal");
  table_->SetPassword(&wrong);
  auto other = NewFile();
  EXPECT_NE(RaisedCode([&] { other->Open(); }), 0) << "a wrong password reads a garbled header";
  table_->SetPassword(nullptr);
  auto without = NewFile();
  EXPECT_EQ(RaisedCode([&] { without->Open(); }), VASKOR_NOTSUFFTABLERIGHTS);
}

// ---- Damaged files

// A file with a 100-byte value in blocks 1-3 and a 10-byte value in block 4, on disk.
class DamagedBlobFile : public BlobFile {
 protected:
  void SetUp() override {
    BlobFile::SetUp();
    Create();
    Write(0, Pattern(100, 1));
    Write(0, Pattern(10, 2));
    Flush();
    file_.reset();
  }
  // Reopens the damaged file and reads the first value.
  uint16_t ReadFirst() {
    return RaisedCode([&] {
      file_ = NewFile();
      file_->Open();
      std::vector<uint8_t> value;
      file_->ReadChain(nullptr, 1, 7, value);
    });
  }
};

TEST_F(DamagedBlobFile, BrokenChainsRaise) {
  const std::string sound = Disk();
  struct TCase {
    const char* What;
    size_t Offset;
    int32_t Value;
    uint16_t Code;
  } cases[] = {
      {"next far beyond the last block", BlockOffset(1) + 4, 1000, VASKOR_MEMOCORRUPT},
      {"next is the block after the last (a fetch would append it)", BlockOffset(2) + 4, 5,
       VASKOR_MEMOCORRUPT},
      {"negative next", BlockOffset(1) + 4, -2, VASKOR_MEMOCORRUPT},
      {"next names itself", BlockOffset(2) + 4, 2, VASKOR_MEMOCORRUPT},
      {"loop back to the first block", BlockOffset(2) + 4, 1, VASKOR_MEMOCORRUPT},
      {"chain ends early", BlockOffset(2) + 4, 0, VASKOR_ENDOFBLOB},
      {"size beyond what the file holds", BlockOffset(1) + 14, 4 * kPayload + 1, VASKOR_MEMOCORRUPT},
      {"negative size", BlockOffset(1) + 14, -1, VASKOR_MEMOCORRUPT},
      {"size larger than the chain", BlockOffset(1) + 14, 140, VASKOR_ENDOFBLOB},
      {"damaged previous block (never followed)", BlockOffset(3) + 0, 77, 0},
      // What a writer that died before its header write leaves: the blocks on disk count.
      {"next block number below the chain", 29, 3, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
    PatchInt32(c.Offset, c.Value);
    EXPECT_EQ(ReadFirst(), c.Code);
  }
}

TEST_F(DamagedBlobFile, UsedCountsBeyondThePayloadRaise) {
  const std::string sound = Disk();
  for (uint16_t used : {47, 200, 65535}) {
    SCOPED_TRACE(used);
    ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
    std::vector<uint8_t> bytes(2);
    PutUInt16LE(bytes.data(), used);
    Patch(BlockOffset(2) + 8, bytes);
    EXPECT_EQ(ReadFirst(), VASKOR_MEMOCORRUPT);
  }
  // A short block in the middle of the chain.
  ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
  Patch(BlockOffset(2) + 8, {10, 0});
  EXPECT_EQ(ReadFirst(), VASKOR_MEMOCORRUPT);
}

TEST_F(DamagedBlobFile, BrokenFreeChainsRaise) {
  file_ = NewFile();
  file_->Open();
  ASSERT_EQ(file_->FreeChain(nullptr, 4), TChainStatus::csDone);
  Flush();
  file_.reset();
  const std::string sound = Disk();
  struct TCase {
    const char* What;
    size_t Offset;
    int32_t Value;
    uint16_t Code;
  } cases[] = {
      {"free head beyond the file", 25, 9, VASKOR_HEADERCORRUPT},
      {"negative free head", 25, -4, VASKOR_HEADERCORRUPT},
      {"free block names itself", BlockOffset(4) + 4, 4, VASKOR_MEMOCORRUPT},
      {"free block names one beyond the file", BlockOffset(4) + 4, 5, VASKOR_MEMOCORRUPT},
      {"free head is a block of the chain written", 25, 1, VASKOR_MEMOCORRUPT},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
    PatchInt32(c.Offset, c.Value);
    EXPECT_EQ(RaisedCode([&] {
                file_ = NewFile();
                file_->Open();
                int32_t first = 1;
                file_->WriteChain(nullptr, first, 7, Pattern(200, 4));
              }),
              c.Code);
  }
  // A chain that would be freed onto the free chain's own head.
  ASSERT_TRUE(test::WriteWholeFile(Path(), sound));
  PatchInt32(BlockOffset(3) + 4, 4);
  file_ = NewFile();
  file_->Open();
  EXPECT_EQ(RaisedCode([&] { file_->FreeChain(nullptr, 1); }), VASKOR_MEMOCORRUPT);
}

// Random damage to a file of many chains: every read, write and free either works or raises an
// engine error; none crashes, reads outside a buffer or runs for ever (run under the sanitizers).
TEST_F(BlobFile, RandomDamageNeverCrashes) {
  Create();
  std::mt19937 random(20240611);
  std::vector<int32_t> chains;
  for (int i = 0; i < 24; ++i) {
    chains.push_back(Write(0, Pattern(random() % 400, static_cast<uint8_t>(i)), i));
  }
  file_->FreeChain(nullptr, chains[3]);
  file_->FreeChain(nullptr, chains[11]);
  Flush();
  file_.reset();
  const std::string sound = Disk();
  const std::set<uint16_t> expected = {VASKOR_MEMOCORRUPT, VASKOR_HEADERCORRUPT, VASKOR_ENDOFBLOB,
                                       // A damaged header: a wrong version or signature, or more
                                       // blocks than the file holds (reading beyond its end).
                                       VASKOR_OLDVERSION, VASKOR_BADSIGNATURE, VASKOR_READERR,
                                       VASKOR_TABLEFULL};
  std::set<uint16_t> seen;
  for (int round = 0; round < 300; ++round) {
    std::string disk = sound;
    const int hits = 1 + static_cast<int>(random() % 6);
    for (int h = 0; h < hits; ++h) {
      // Mostly the chain fields of a block, sometimes the header's free block and the low bytes of
      // its next block number (higher ones would only make the file sparse and huge).
      size_t at;
      if (random() % 5 == 0) {
        at = 25 + random() % 6;
      } else {
        const size_t block = (random() % (disk.size() - 512)) / kBlock;
        at = 512 + block * kBlock + random() % 18;
      }
      disk[at] = static_cast<char>(random() % 3 == 0 ? random() : disk[at] ^ (1 << (random() % 8)));
    }
    ASSERT_TRUE(test::WriteWholeFile(Path(), disk));
    auto code = [&](const std::function<void()>& action) {
      const uint16_t raised = RaisedCode(action);
      seen.insert(raised);
      if (raised != 0) {
        EXPECT_TRUE(expected.count(raised)) << "round " << round << " raised " << raised;
      }
    };
    file_ = NewFile();
    file_->Open();
    for (size_t i = 0; i < chains.size(); ++i) {
      code([&] {
        std::vector<uint8_t> value;
        file_->ReadChain(nullptr, chains[i], static_cast<int32_t>(i), value);
      });
    }
    for (int w = 0; w < 4; ++w) {
      code([&] {
        int32_t first = random() % 2 ? chains[random() % chains.size()] : 0;
        file_->WriteChain(nullptr, first, 99, Pattern(random() % 500, 9));
      });
    }
    code([&] { file_->FreeChain(nullptr, chains[random() % chains.size()]); });
    code([&] { file_->FlushAll(); });
    file_.reset();
  }
  EXPECT_TRUE(seen.count(0));
  EXPECT_TRUE(seen.count(VASKOR_MEMOCORRUPT));
}

}  // namespace
}  // namespace vaskor
