// The BLOB file of a table: a 512-byte header and fixed-size blocks that hold the values of the table's
// BLOB fields in chains, with the free blocks in a chain of their own. Invariant: a chain read from the
// file is never trusted; every block number, used count and size is checked before it is followed or
// copied, so a damaged chain raises VASKOR_MEMOCORRUPT (8963) and never loops or reads out of bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/fileheader.h"

namespace vaskor {

// Header layout (512 bytes at offset 0; encrypted as a whole in an encrypted table):
//   offset  width  field
//    0      33     common start of the table files (fileheader.h): the first free unit is the head of
//                  the free-block chain, the next unit number the next block number
//   33      byte   header-modified flag: stored with the header whatever it holds, 0 after every read
//                  and write, read by no one
//   34      478    zero
// Block n (1-based) lies at 512 + (n - 1) x block size; block.h gives the block layout.
inline constexpr int32_t kBlobHeaderSize = 512;
inline constexpr size_t kBlobHeaderModifiedOffset = 33;

// BLOB block sizes that table creation accepts: 64 to 65536 bytes in steps of 8.
inline constexpr int32_t kMinBlobBlockSize = 64;
inline constexpr int32_t kMaxBlobBlockSize = 65536;
bool IsValidBlobBlockSize(int32_t blockSize);

// Outcome of a chain transfer that did not raise.
enum class TChainStatus : uint8_t {
  csDone,
  // A fetch found the table's files changed by another process; the caches were discarded and the
  // caller starts over (the cursor re-reads its record).
  csTableChanged,
  // The chain's first block carries another BLOB version than the one asked for: another writer
  // replaced the value (the cursor runs its change check and re-reads the record).
  csVersionChanged,
};

class TBlobFile : public TBlockFile {
 public:
  explicit TBlobFile(TDataTable& table);
  ~TBlobFile() override;

  // The table's BLOB block size (data header offset 51). The table sets it before it creates or
  // opens the file; creating or opening with a size that table creation would refuse raises.
  int32_t BlockSize() const { return blockSize_; }
  void SetBlockSize(int32_t blockSize) { blockSize_ = blockSize; }
  // Bytes of a value one block holds.
  int32_t BlockPayload() const { return blockSize_ - kBlockHeaderSize; }

  // ---- Engine file

  // The table's name, for messages.
  std::string GetFileName() const override;
  // Base open, then the header read (decrypted) and checked for version and signature (12035,
  // 12036); a block size outside 64..65536 or not a multiple of 8 raises VASKOR_HEADERCORRUPT
  // (8961). The cache is reset.
  void Open() override;
  // Base create; a cleared header of version 6 under the engine's signature with next block 1,
  // marked modified; a block size table creation would refuse raises VASKOR_BLOBLIMIT (9498). The
  // table then writes the header (`WriteHeader` forced) and resets the cache.
  void CreateFile() override;

  // ---- Per-file operations

  std::unique_ptr<TBuffer> NewBuffer() override;
  // Raises VASKOR_MEMOCORRUPT (8963).
  void RaiseBuffersCorrupt() override;
  // Raises VASKOR_TABLEFULL (9479) when the logical size exceeds the engine's maximum file size.
  void CheckFull() override;
  void AppendUnit() override;
  int32_t GetMaxBuffers() override;
  int32_t GetReserve() override { return 1; }
  int32_t GetUnitSize() override { return blockSize_; }
  int32_t GetPayloadSize() override { return BlockPayload(); }
  int64_t GetHeaderSize() override { return kBlobHeaderSize; }
  // Next block number - 1 (never below 0, whatever a damaged header says).
  int32_t GetUnitCount() override;
  int32_t GetChangeCount() override { return header_.ChangeCount; }
  int32_t GetProbeDepth() override { return 4; }
  int32_t GetGrowth() override { return 32; }
  // The blocks the chain being read or written asked for: at least 1, at most the buffer limit.
  int32_t GetReadAhead(TDataCursor* cursor, int direction) override;
  // 512 bytes at offset 0, decrypted in an encrypted table; modified flag := 0.
  void ReadHeader() override;
  // When forced or modified: change counter + 1, the image (an encrypted copy in an encrypted table)
  // written at offset 0 under the file lock, the table marked written, the flag cleared; true.
  bool WriteHeader(bool force) override;
  // Change counter + 1, header modified, the table marked written.
  void MarkModified() override;
  // Cut back to the header; version 6, change counter 0, next block 1, no free block, modified.
  void Empty() override;
  // Raises VASKOR_HEADERCORRUPT (8961) when the first free block is not a valid block reference
  // (blobfilecheck.cpp).
  void Validate() override;
  // One log line per finding; unless verify only, the header is mended (and marked modified) and a
  // misaligned tail is cut at once.
  bool Repair(const TRepairLog& log, bool verifyOnly) override;
  // Reads (and decrypts) the header again; true when the change counter moved.
  bool ReloadHeader() override;

  // ---- Header

  // The head of the free chain, or the next block number when the chain is empty: the block a new
  // one is taken from.
  int32_t GetFreeBlock() const;
  // Sets the head of the free chain; the header is modified when it changes.
  void SetFreeBlock(int32_t block);
  int32_t FirstFreeBlock() const { return header_.FirstFreeUnit; }
  int32_t NextBlockNumber() const { return header_.NextUnitNumber; }
  bool HeaderModified() const { return modified_; }
  // 0 always; otherwise 1 to the block count (none in a file without blocks).
  bool IsValidBlockRef(int32_t block);
  // The 512-byte header image, decrypted.
  void CopyHeader(uint8_t* destination) const;
  // The header as a remote reply carries it: 512 bytes, plain. Another size raises VASKOR_UNCOMPRESS
  // (15002, malformed data).
  void ReadRemoteHeader(std::span<const uint8_t> image);

  // ---- Blocks and chains (under the table's locks)

  // Blocks needed for the bytes of a value from `done` on to `total`: at least 1.
  int32_t BlocksNeeded(int64_t total, int64_t done) const;
  // A new block, pinned and cleared (and dirty, so the cleared image reaches the disk): the head of
  // the free chain, whose next block becomes the head, or a block appended as the next block number.
  // A head not cached is read with `readAhead` blocks from it on, those beyond it past the cache. False,
  // with no block, when the table's files were changed by another process.
  bool AllocateBlock(TDataCursor* cursor, TBlock*& block, int32_t readAhead = 1);
  // Takes `head` off the free chain, `next` following it; a broken link raises.
  void TakeFreeHead(int32_t head, int32_t next);
  // Reads the value whose chain starts at `firstBlock` (0: the empty value, no block read) into
  // `value`, checking that the first block carries `version`.
  TChainStatus ReadChain(TDataCursor* cursor, int32_t firstBlock, int32_t version,
                         std::vector<uint8_t>& value);
  // Writes `value` into the chain that starts at `firstBlock`, reusing its blocks and taking new ones
  // when the value outgrows it; surplus blocks stay linked behind the last block used. A chain is
  // created when `firstBlock` is 0 and the value is not empty (`firstBlock` then names it). An empty
  // value sets the first block's total size to 0. The first block is stamped with `version`.
  TChainStatus WriteChain(TDataCursor* cursor, int32_t& firstBlock, int32_t version,
                          std::span<const uint8_t> value);
  // Puts every block of the chain at `firstBlock` in front of the free chain (nothing for 0). Its first
  // block's size and version become 0, so that a stale reference to the chain finds its version changed.
  TChainStatus FreeChain(TDataCursor* cursor, int32_t firstBlock);
  // Writes the blocks taken by AllocateBlock since the header was last read or written, those appended
  // at the end of the file first, then those taken off the free chain (whose last one may link to an
  // appended one); true when there was any. The table writes them before the header and the header
  // before any other block, so that no block on the disk links to a block the header still counts free
  // or the file does not hold yet.
  bool FlushTakenBlocks();

  // ---- For the blocks (see TBlockFile)

  void EncryptUnit(uint8_t* bytes) override;
  void DecryptUnit(uint8_t* bytes) override;

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  // Raises unless the block size is one table creation accepts.
  void CheckBlockSize(uint16_t code) const;
  void EncodeHeader(uint8_t* image) const;
  // In place over `length` bytes with the table password's cipher; nothing in a table that is not
  // encrypted. An encrypted table without a password raises VASKOR_NOTSUFFTABLERIGHTS (10498).
  void EncryptUnitOf(uint8_t* bytes, int32_t length);
  void DecryptUnitOf(uint8_t* bytes, int32_t length);
  void ReadHeaderImage(uint8_t* image);
  // Raises VASKOR_MEMOCORRUPT unless `block` lies in 1 .. the block count.
  void CheckChainLink(int32_t block);
  // Fetches a block of a chain with `readAhead` blocks asked for; false when the files changed.
  bool FetchBlock(TDataCursor* cursor, int32_t number, int32_t readAhead, TBlock*& block);

  // The blocks a chain walk has passed, so that a chain that loops is told from a long one. While every
  // block lies beyond the one before (a chain written in one go), none can have been passed and they
  // are only listed; the first step back puts them into open addressing over block numbers (0 marks a
  // free slot), which answers from then on. Kept from walk to walk so that a walk allocates nothing
  // once it has been sized.
  class TChainVisits {
   public:
    // Empty, with room for `blocks` without growing.
    void Reset(int32_t blocks);
    // False when the block was passed already.
    bool Insert(int32_t block);
    // Gives back the room of a walk over a very long chain.
    void Trim();

   private:
    bool InsertSlot(int32_t block);
    void Grow();
    std::vector<int32_t> ascending_;  // the blocks passed while each lay beyond the one before
    bool stepsBack_ = false;          // the walk stepped back: the slots hold every block passed
    std::vector<int32_t> slots_;
    size_t count_ = 0;
  };
  TChainVisits visits_;

  // A block as a chain walk past the cache sees it: the cached block, pinned until the next step, or
  // the unit's bytes as the disk holds them, decoded (decrypted in a copy), placed nowhere.
  class TWalkedBlock {
   public:
    explicit TWalkedBlock(TBlobFile& file) : file_(file) {}
    ~TWalkedBlock() { Release(); }
    TWalkedBlock(const TWalkedBlock&) = delete;
    TWalkedBlock& operator=(const TWalkedBlock&) = delete;
    // Takes a pinned cached block, unpinning the one held before.
    void Hold(TBlock* block);
    // Unpins a cached block.
    void Release();

    int32_t Next = 0;
    uint16_t Used = 0;
    int32_t Version = 0;
    int32_t Size = 0;
    const uint8_t* Payload = nullptr;  // the block's payload bytes
    TBlock* Cached = nullptr;

   private:
    TBlobFile& file_;
  };
  // Block `number` of a walk: a miss reads `wanted` blocks from it on (fewer when the cache holds the
  // last of them) into the walk's run instead of the cache. False when the table's files were changed
  // by another process.
  bool WalkBlock(TDataCursor* cursor, int32_t number, int64_t wanted, TWalkedBlock& block);
  // Whether a value of `size` bytes is read past the cache: its chain would push out most of what the
  // cache holds, and not stay in it whole either.
  bool ReadsPastCache(int64_t size);
  // The chain walk's current block pinned in the cache, read from the walk's run when the cache lacks
  // it; false when the table's files were changed by another process.
  bool FetchWalked(TDataCursor* cursor, int32_t number, TBlock*& block);
  TScanRun walk_;
  std::vector<uint8_t> walkUnit_;  // a walked unit decrypted

  // The blocks AllocateBlock took since the header was last read or written, in the order taken.
  void ForgetTakenBlocks();
  std::vector<int32_t> appendedBlocks_;
  std::vector<int32_t> reusedBlocks_;  // off the free chain
  // Whether a chain went to the disk past the cache since the header was last read or written.
  bool pastWritten_ = false;

  // A new chain of a value longer than the cache keeps, in a shared table outside a transaction: its
  // blocks are taken as AllocateBlock takes them but put together here, never placed in the cache, and
  // written in runs before WriteChain returns, those appended first (see FlushTakenBlocks). Nothing
  // links to them before the header that takes them off the free chain is written.
  bool WritesPastCache(int64_t size);
  TChainStatus WriteChainPastCache(TDataCursor* cursor, int32_t& firstBlock, int32_t version,
                                   std::span<const uint8_t> value);
  // The free chain's head or a block appended, as AllocateBlock takes it, but placed nowhere.
  bool TakeBlockPastCache(TDataCursor* cursor, int32_t readAhead, int32_t& number, bool& appended);
  // Writes the put-together blocks of one kind (appended or not) in runs of neighbouring numbers.
  void WritePastBlocks(bool appended);
  std::vector<int32_t> pastNumbers_;
  std::vector<uint8_t> pastAppended_;  // 1 for a block appended
  std::vector<uint8_t> pastImages_;    // block size bytes each, in the order taken

  int32_t blockSize_ = 0;
  TFileHeader header_;
  bool modified_ = false;
  int32_t readAhead_ = 1;
};

}  // namespace vaskor
