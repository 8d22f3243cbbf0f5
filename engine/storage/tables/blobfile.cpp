// The BLOB file of a table (see blobfile.h).
// Invariant: a chain operation holds at most one block pinned, and releases it before the next fetch,
// so a fetch that discards the caches (another process changed the table) never leaves a dangling block.
#include "engine/storage/tables/blobfile.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/password.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// A fetched block, released when the scope ends (also by an exception).
class TPinnedBlock {
 public:
  explicit TPinnedBlock(TBlobFile& file) : file_(file) {}
  ~TPinnedBlock() { Release(); }
  TPinnedBlock(const TPinnedBlock&) = delete;
  TPinnedBlock& operator=(const TPinnedBlock&) = delete;

  TBlock*& Slot() { return block_; }
  TBlock* operator->() const { return block_; }
  void Release() {
    if (block_ == nullptr) return;
    TBlock* block = block_;
    block_ = nullptr;
    file_.Release(block);
  }

 private:
  TBlobFile& file_;
  TBlock* block_ = nullptr;
};

// Blocks of a chain whose bookkeeping is reserved up front; a longer chain grows it as it is read.
constexpr int32_t kChainReserve = 1024;
// Bytes of a value read from a chain that are allocated before its blocks are read.
constexpr int64_t kValueReserve = int64_t{16} << 20;
// Slots of the visited blocks kept after a walk; a walk over a longer chain gives its room back.
constexpr size_t kKeptVisitSlots = size_t{1} << 16;
// Bytes of blocks a chain written past the cache puts together at most; a longer value goes through the
// cache, so that its copy does not double the memory a huge value takes.
constexpr int64_t kMostPastBytes = int64_t{16} << 20;
// Room of the put-together blocks kept after a write.
constexpr size_t kKeptPastBytes = size_t{1} << 20;

// Trims the visited blocks when a walk ends, also by an exception.
template <typename Visits>
class TVisitsTrim {
 public:
  explicit TVisitsTrim(Visits& visits) : visits_(visits) {}
  ~TVisitsTrim() { visits_.Trim(); }
  TVisitsTrim(const TVisitsTrim&) = delete;
  TVisitsTrim& operator=(const TVisitsTrim&) = delete;

 private:
  Visits& visits_;
};

size_t VisitHome(int32_t block, size_t mask) {
  return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(block)) * 0x9E3779B97F4A7C15ull) >>
                             32) &
         mask;
}

}  // namespace

bool IsValidBlobBlockSize(int32_t blockSize) {
  return blockSize >= kMinBlobBlockSize && blockSize <= kMaxBlobBlockSize && blockSize % 8 == 0;
}

TBlobFile::TBlobFile(TDataTable& table) : TBlockFile(table) {}

TBlobFile::~TBlobFile() = default;

std::string TBlobFile::GetFileName() const {
  return GetTableName();
}

void TBlobFile::Raise(uint16_t code) const {
  DataEngine().RaiseError(code, {.Database = GetDatabaseName(), .Table = GetTableName()});
}

void TBlobFile::CheckBlockSize(uint16_t code) const {
  if (!IsValidBlobBlockSize(blockSize_)) Raise(code);
}

// ---- Opening and creating

void TBlobFile::Open() {
  if (IsOpen()) return;
  // A damaged data header must not size the blocks: the payload's used count is only 16 bits wide.
  CheckBlockSize(VASKOR_HEADERCORRUPT);
  TBufferedFile::Open();
  // After a failure here the table closes its files.
  header_ = TFileHeader{};
  modified_ = false;
  ReadHeader();
  CheckFileHeader(DataEngine(), header_, {.Database = GetDatabaseName(), .Table = GetTableName()});
  ResetCache();
}

void TBlobFile::CreateFile() {
  CheckBlockSize(VASKOR_BLOBLIMIT);
  TBufferedFile::CreateFile();
  header_ = TFileHeader{};
  header_.Version = kTableVersion;
  header_.Signature = DataEngine().SignatureDigest();
  header_.NextUnitNumber = 1;
  modified_ = true;
  ForgetTakenBlocks();
}

// ---- Per-file operations

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() {
  return MakeBuffer<TBlock>(*this);
}

void TBlobFile::RaiseBuffersCorrupt() {
  Raise(VASKOR_MEMOCORRUPT);
}

void TBlobFile::CheckFull() {
  if (LogicalSize() > DataEngine().MaxFileSize()) Raise(VASKOR_TABLEFULL);
}

void TBlobFile::AppendUnit() {
  // Only a damaged header gets here; the block numbers are 32-bit.
  if (header_.NextUnitNumber == INT32_MAX) Raise(VASKOR_TABLEFULL);
  ++header_.NextUnitNumber;
  modified_ = true;
}

int32_t TBlobFile::GetMaxBuffers() {
  return ComputeMaxBuffers(DataEngine().MaxTableBlobBufferSize(), DataEngine().MaxTableBlobBufferCount(),
                           kBlockBufferOverhead);
}

int32_t TBlobFile::GetUnitCount() {
  return std::max(header_.NextUnitNumber - 1, 0);
}

int32_t TBlobFile::GetReadAhead(TDataCursor* /*cursor*/, int /*direction*/) {
  // No more than the cache keeps: a damaged size must not make one read run enormous.
  return std::clamp(readAhead_, 1, std::max(GetMaxBuffers(), 1));
}

// ---- Header

void TBlobFile::EncodeHeader(uint8_t* image) const {
  std::memset(image, 0, kBlobHeaderSize);
  header_.Encode(image);
  image[kBlobHeaderModifiedOffset] = modified_ ? 1 : 0;
}

void TBlobFile::ReadHeaderImage(uint8_t* image) {
  {
    TEngineFileLock lock(*this);
    if (Seek(soBeginning, 0) != 0) RaiseFileError(VASKOR_READERR);
    ReadBuffer(image, kBlobHeaderSize);
  }
  DecryptUnitOf(image, kBlobHeaderSize);
}

void TBlobFile::ReadHeader() {
  std::array<uint8_t, kBlobHeaderSize> image{};
  ReadHeaderImage(image.data());
  header_ = TFileHeader::Decode(image.data());
  header_.CountUnitsOnDisk(DiskSize(), GetHeaderSize(), GetUnitSize());
  modified_ = false;
  ForgetTakenBlocks();
}

bool TBlobFile::WriteHeader(bool force) {
  if (!force && !modified_) return false;
  header_.ChangeCount = NextChangeCount(header_.ChangeCount);
  std::array<uint8_t, kBlobHeaderSize> image{};
  EncodeHeader(image.data());
  EncryptUnitOf(image.data(), kBlobHeaderSize);
  {
    TEngineFileLock lock(*this);
    if (Seek(soBeginning, 0) != 0) RaiseFileError(VASKOR_WRITEERR);
    WriteBuffer(image.data(), kBlobHeaderSize);
  }
  Table().MarkWritten();
  modified_ = false;
  ForgetTakenBlocks();
  return true;
}

void TBlobFile::MarkModified() {
  header_.ChangeCount = NextChangeCount(header_.ChangeCount);
  modified_ = true;
  Table().MarkWritten();
}

void TBlobFile::Empty() {
  TBufferedFile::Empty();
  ForgetTakenBlocks();
  header_.Version = kTableVersion;
  header_.ChangeCount = 0;
  header_.NextUnitNumber = 1;
  header_.FirstFreeUnit = 0;
  modified_ = true;
}

bool TBlobFile::ReloadHeader() {
  const int32_t before = header_.ChangeCount;
  ReadHeader();
  return header_.ChangeCount != before;
}

int32_t TBlobFile::GetFreeBlock() const {
  return header_.FirstFreeUnit != 0 ? header_.FirstFreeUnit : header_.NextUnitNumber;
}

void TBlobFile::SetFreeBlock(int32_t block) {
  if (header_.FirstFreeUnit == block) return;
  header_.FirstFreeUnit = block;
  modified_ = true;
}

bool TBlobFile::IsValidBlockRef(int32_t block) {
  return block == 0 || (block >= 1 && block <= GetUnitCount());
}

void TBlobFile::CopyHeader(uint8_t* destination) const {
  EncodeHeader(destination);
}

void TBlobFile::ReadRemoteHeader(std::span<const uint8_t> image) {
  if (image.size() != static_cast<size_t>(kBlobHeaderSize)) Raise(VASKOR_UNCOMPRESS);
  header_ = TFileHeader::Decode(image.data());
  modified_ = false;
  ForgetTakenBlocks();
}

// ---- Encryption

void TBlobFile::EncryptUnitOf(uint8_t* bytes, int32_t length) {
  if (!Table().Encrypted()) return;
  const TDataPassword* password = Table().Password();
  // Never write plain bytes into an encrypted table.
  if (password == nullptr || password->Context() == nullptr) Raise(VASKOR_NOTSUFFTABLERIGHTS);
  password->EncryptBuffer(bytes, static_cast<size_t>(length));
}

void TBlobFile::DecryptUnitOf(uint8_t* bytes, int32_t length) {
  if (!Table().Encrypted()) return;
  const TDataPassword* password = Table().Password();
  if (password == nullptr || password->Context() == nullptr) Raise(VASKOR_NOTSUFFTABLERIGHTS);
  password->DecryptBuffer(bytes, static_cast<size_t>(length));
}

void TBlobFile::EncryptUnit(uint8_t* bytes) {
  EncryptUnitOf(bytes, blockSize_);
}

void TBlobFile::DecryptUnit(uint8_t* bytes) {
  DecryptUnitOf(bytes, blockSize_);
}

// ---- Blocks and chains

int32_t TBlobFile::BlocksNeeded(int64_t total, int64_t done) const {
  const int64_t payload = BlockPayload();
  if (payload <= 0 || total <= 0 || done >= total) return 1;
  const int64_t blocks = (total - done + payload - 1) / payload;
  return static_cast<int32_t>(std::clamp<int64_t>(blocks, 1, INT32_MAX));
}

void TBlobFile::CheckChainLink(int32_t block) {
  if (block < 1 || block > GetUnitCount()) Raise(VASKOR_MEMOCORRUPT);
}

bool TBlobFile::FetchBlock(TDataCursor* cursor, int32_t number, int32_t readAhead, TBlock*& block) {
  readAhead_ = std::max(readAhead, 1);
  TBuffer* buffer = nullptr;
  const bool fetched = Fetch(cursor, 0, number, true, kDirectionForward, buffer);
  readAhead_ = 1;
  if (!fetched) {
    block = nullptr;
    return false;
  }
  block = static_cast<TBlock*>(buffer);
  return true;
}

// ---- Visited blocks

void TBlobFile::TChainVisits::Reset(int32_t blocks) {
  ascending_.clear();
  ascending_.reserve(static_cast<size_t>(std::max(blocks, 1)));
  stepsBack_ = false;
  count_ = 0;
}

bool TBlobFile::TChainVisits::Insert(int32_t block) {
  if (!stepsBack_) {
    if (ascending_.empty() || block > ascending_.back()) {
      ascending_.push_back(block);
      return true;
    }
    // The first step back: the blocks passed so far go into the slots, which answer from now on.
    stepsBack_ = true;
    size_t wanted = 64;
    while (wanted < 2 * (ascending_.size() + 1)) wanted *= 2;
    if (slots_.size() < wanted || slots_.size() > 4 * wanted) {
      slots_.assign(wanted, 0);
    } else {
      std::fill(slots_.begin(), slots_.end(), 0);
    }
    count_ = 0;
    for (const int32_t passed : ascending_) InsertSlot(passed);
  }
  return InsertSlot(block);
}

bool TBlobFile::TChainVisits::InsertSlot(int32_t block) {
  if (slots_.empty() || 2 * (count_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t at = VisitHome(block, mask);; at = (at + 1) & mask) {
    if (slots_[at] == block) return false;
    if (slots_[at] == 0) {
      slots_[at] = block;
      ++count_;
      return true;
    }
  }
}

void TBlobFile::TChainVisits::Grow() {
  std::vector<int32_t> former(std::max<size_t>(64, 2 * slots_.size()), 0);
  former.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const int32_t block : former) {
    if (block == 0) continue;
    size_t at = VisitHome(block, mask);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = block;
  }
}

void TBlobFile::TChainVisits::Trim() {
  if (slots_.size() > kKeptVisitSlots) {
    slots_ = std::vector<int32_t>();
    count_ = 0;
  }
  if (ascending_.capacity() > kKeptVisitSlots) ascending_ = std::vector<int32_t>();
}

void TBlobFile::TakeFreeHead(int32_t head, int32_t next) {
  // A free block that names itself, or a block beyond the file, is a broken free chain.
  if (next == head || (next != 0 && (next < 1 || next > GetUnitCount()))) Raise(VASKOR_MEMOCORRUPT);
  SetFreeBlock(next);
}

bool TBlobFile::AllocateBlock(TDataCursor* cursor, TBlock*& block, int32_t readAhead) {
  block = nullptr;
  const int32_t head = header_.FirstFreeUnit;
  if (head == 0) {
    if (header_.NextUnitNumber < 1) Raise(VASKOR_HEADERCORRUPT);
    TBuffer* buffer = nullptr;
    if (!Fetch(cursor, 0, GetUnitCount() + 1, false, kDirectionNone, buffer)) return false;
    block = static_cast<TBlock*>(buffer);
    block->SetDirty(true);
    // An exclusive table keeps no order between its writes (see FlushTakenBlocks).
    if (!Table().Exclusive()) appendedBlocks_.push_back(block->Number());
    return true;
  }
  if (!IsValidBlockRef(head)) Raise(VASKOR_HEADERCORRUPT);
  TPinnedBlock taken(*this);
  {
    // The blocks ahead are read past the cache and each placed only when it is taken: clean blocks
    // read for later would sit among the changed ones, and every eviction would walk past those.
    TWalkedBlock walked(*this);
    if (!WalkBlock(cursor, head, readAhead, walked)) return false;
  }
  if (!FetchWalked(cursor, head, taken.Slot())) return false;
  const int32_t next = taken->GetNextBlock();
  TakeFreeHead(head, next);
  taken->Clear(0);
  taken->SetDirty(true);
  if (!Table().Exclusive()) reusedBlocks_.push_back(head);
  block = taken.Slot();
  taken.Slot() = nullptr;
  return true;
}

// ---- Walks past the cache

void TBlobFile::TWalkedBlock::Hold(TBlock* block) {
  Release();
  Cached = block;
  Next = block->GetNextBlock();
  Used = block->GetUsed();
  Version = block->GetBlobVersion();
  Size = block->GetBlobSize();
  Payload = block->Data();
}

void TBlobFile::TWalkedBlock::Release() {
  if (Cached == nullptr) return;
  TBlock* block = Cached;
  Cached = nullptr;
  file_.Release(block);
}

bool TBlobFile::ReadsPastCache(int64_t size) {
  return BlocksNeeded(size, 0) > std::max(GetMaxBuffers() / 4, 1);
}

bool TBlobFile::WalkBlock(TDataCursor* cursor, int32_t number, int64_t wanted, TWalkedBlock& block) {
  block.Release();
  const uint8_t* bytes = nullptr;
  TBuffer* cached = nullptr;
  if (!ScanUnit(cursor, walk_, number, bytes, cached, wanted)) return false;
  if (cached == nullptr && bytes == nullptr) {
    // A block the disk does not hold whole yet is the cache's.
    TBlock* fetched = nullptr;
    if (!FetchBlock(cursor, number, 1, fetched)) return false;
    cached = fetched;
  }
  if (cached != nullptr) {
    block.Hold(static_cast<TBlock*>(cached));
    return true;
  }
  if (Table().Encrypted()) {
    walkUnit_.assign(bytes, bytes + blockSize_);
    DecryptUnit(walkUnit_.data());
    bytes = walkUnit_.data();
  }
  block.Next = GetInt32LE(bytes + kBlockNextOffset);
  block.Used = GetUInt16LE(bytes + kBlockUsedOffset);
  block.Version = GetInt32LE(bytes + kBlockVersionOffset);
  block.Size = GetInt32LE(bytes + kBlockSizeOffset);
  block.Payload = bytes + kBlockHeaderSize;
  return true;
}

bool TBlobFile::FetchWalked(TDataCursor* cursor, int32_t number, TBlock*& block) {
  // Placed from the walk's run when the run holds it, so that the block is not read a second time, and
  // pinned as it was placed: a hit would mark it used again, and a marked clean block goes behind the
  // changed ones of a long write, where each eviction would walk past all of them to reach it.
  PlaceScanned(walk_, 0, number);
  if (TBuffer* placed = FindCached(number);
      placed != nullptr && placed->PinCount() == 0 && !placed->Dirty()) {
    placed->Pin();
    block = static_cast<TBlock*>(placed);
    return true;
  }
  return FetchBlock(cursor, number, 1, block);
}

TChainStatus TBlobFile::ReadChain(TDataCursor* cursor, int32_t firstBlock, int32_t version,
                                  std::vector<uint8_t>& value) {
  value.clear();
  if (firstBlock == 0) return TChainStatus::csDone;
  CheckChainLink(firstBlock);
  const int32_t payload = BlockPayload();

  TWalkedBlock block(*this);
  TBlock* first = nullptr;
  if (!FetchBlock(cursor, firstBlock, 1, first)) return TChainStatus::csTableChanged;
  block.Hold(first);
  if (block.Version != version) return TChainStatus::csVersionChanged;
  const int64_t size = block.Size;
  // A size no chain of this file could hold is damage. The value grows only with the bytes actually
  // read, so a damaged header that claims more blocks than the file has cannot make it allocate more.
  if (size < 0 || size > static_cast<int64_t>(GetUnitCount()) * payload) Raise(VASKOR_MEMOCORRUPT);
  const bool pastCache = ReadsPastCache(size);

  // Every block but the last gives a whole payload: the blocks still needed are counted down.
  int64_t blocksLeft = BlocksNeeded(size, 0);
  visits_.Reset(static_cast<int32_t>(std::min<int64_t>(blocksLeft, kChainReserve)));
  visits_.Insert(firstBlock);
  TVisitsTrim trim(visits_);
  // Room for the value at once (the size is checked against the file above), filled as it is read: each
  // block's bytes are copied straight into place. A larger value grows only as its blocks are read.
  value.resize(static_cast<size_t>(std::min<int64_t>(size, kValueReserve)));
  int64_t done = 0;
  while (true) {
    if (block.Used > payload) Raise(VASKOR_MEMOCORRUPT);
    const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(payload, size - done));
    const int32_t got = std::min<int32_t>(wanted, block.Used);
    if (got > 0) {
      if (static_cast<size_t>(done + got) > value.size()) value.resize(static_cast<size_t>(done + got));
      std::memcpy(value.data() + done, block.Payload, static_cast<size_t>(got));
    }
    done += got;
    --blocksLeft;
    if (done >= size) break;
    const int32_t next = block.Next;
    if (next == 0) Raise(VASKOR_ENDOFBLOB);
    // Every block but the last one gives a full payload; a short one in the middle is damage.
    if (got < wanted) Raise(VASKOR_MEMOCORRUPT);
    CheckChainLink(next);
    if (!visits_.Insert(next)) Raise(VASKOR_MEMOCORRUPT);
    block.Release();
    bool stepped = false;
    const auto ahead = static_cast<int32_t>(std::clamp<int64_t>(blocksLeft, 1, INT32_MAX));
    if (pastCache) {
      stepped = WalkBlock(cursor, next, ahead, block);
    } else {
      TBlock* fetched = nullptr;
      stepped = FetchBlock(cursor, next, ahead, fetched);
      if (stepped) block.Hold(fetched);
    }
    if (!stepped) {
      value.clear();
      return TChainStatus::csTableChanged;
    }
  }
  return TChainStatus::csDone;
}

TChainStatus TBlobFile::WriteChain(TDataCursor* cursor, int32_t& firstBlock, int32_t version,
                                   std::span<const uint8_t> value) {
  const int64_t size = static_cast<int64_t>(value.size());
  if (size > INT32_MAX) Raise(VASKOR_INVALIDBLOBLEN);
  if (firstBlock == 0 && WritesPastCache(size))
    return WriteChainPastCache(cursor, firstBlock, version, value);
  TPinnedBlock block(*this);

  if (size == 0) {
    if (firstBlock == 0) return TChainStatus::csDone;
    CheckChainLink(firstBlock);
    if (!FetchBlock(cursor, firstBlock, 1, block.Slot())) return TChainStatus::csTableChanged;
    block->SetBlobSize(0);
    block->SetBlobVersion(version);
    return TChainStatus::csDone;
  }

  int32_t current = firstBlock;
  int64_t oldSize = 0;
  if (current == 0) {
    if (!AllocateBlock(cursor, block.Slot())) return TChainStatus::csTableChanged;
    current = block->Number();
  } else {
    CheckChainLink(current);
    if (!FetchBlock(cursor, current, 1, block.Slot())) return TChainStatus::csTableChanged;
    oldSize = block->GetBlobSize();
  }
  const int32_t first = current;
  block->SetPrevBlock(0);
  block->SetBlobVersion(version);
  block->SetBlobSize(static_cast<int32_t>(size));

  const int32_t payload = BlockPayload();
  visits_.Reset(std::min(BlocksNeeded(size, 0), kChainReserve));
  visits_.Insert(current);
  TVisitsTrim trim(visits_);
  int64_t done = 0;
  while (true) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(payload, size - done));
    block->WriteData(0, count, value.data() + done);
    done += count;
    if (done >= size) break;

    int32_t next = block->GetNextBlock();
    const bool reuse = next != 0;
    if (reuse) {
      CheckChainLink(next);
    } else {
      // The block the allocation below will give, linked now so that at most one block is pinned. What
      // could refuse the allocation is checked first, so that no link names a block never taken.
      next = GetFreeBlock();
      if (header_.FirstFreeUnit != 0) {
        if (!IsValidBlockRef(next)) Raise(VASKOR_HEADERCORRUPT);
      } else {
        if (next < 1) Raise(VASKOR_HEADERCORRUPT);
        CheckFull();
      }
    }
    if (!visits_.Insert(next)) Raise(VASKOR_MEMOCORRUPT);
    block->SetNextBlock(next);
    block.Release();

    if (reuse) {
      if (!FetchBlock(cursor, next, BlocksNeeded(oldSize, done), block.Slot())) {
        return TChainStatus::csTableChanged;
      }
    } else {
      // A free chain that goes on from the block just taken to its neighbour is most likely a chain
      // freed whole (its blocks in file order): the blocks still needed are read in one run instead of
      // one read each. Any other free block is read alone.
      const int32_t ahead = next == current + 1 ? BlocksNeeded(size, done) : 1;
      if (!AllocateBlock(cursor, block.Slot(), ahead)) return TChainStatus::csTableChanged;
      if (block->Number() != next) Raise(VASKOR_MEMOCORRUPT);
    }
    block->SetPrevBlock(current);
    block->SetBlobVersion(0);
    block->SetBlobSize(0);
    current = next;
  }
  firstBlock = first;
  return TChainStatus::csDone;
}

bool TBlobFile::WritesPastCache(int64_t size) {
  // Whatever the cache holds changed must reach the disk in its own order, after these blocks: a cache
  // with nothing queued holds the free chain's blocks only as the disk does.
  if (Table().Exclusive() || Table().InTransaction() || QueuedCount() > 0) return false;
  return size > 0 && ReadsPastCache(size) &&
         static_cast<int64_t>(BlocksNeeded(size, 0)) * blockSize_ <= kMostPastBytes;
}

bool TBlobFile::TakeBlockPastCache(TDataCursor* cursor, int32_t readAhead, int32_t& number, bool& appended) {
  const int32_t head = header_.FirstFreeUnit;
  if (head == 0) {
    if (header_.NextUnitNumber < 1) Raise(VASKOR_HEADERCORRUPT);
    CheckFull();
    number = GetUnitCount() + 1;
    AppendUnit();
    appended = true;
    return true;
  }
  if (!IsValidBlockRef(head)) Raise(VASKOR_HEADERCORRUPT);
  int32_t next = 0;
  {
    TWalkedBlock walked(*this);
    if (!WalkBlock(cursor, head, readAhead, walked)) return false;
    next = walked.Next;
  }
  TakeFreeHead(head, next);
  number = head;
  appended = false;
  return true;
}

TChainStatus TBlobFile::WriteChainPastCache(TDataCursor* cursor, int32_t& firstBlock, int32_t version,
                                            std::span<const uint8_t> value) {
  const int64_t size = static_cast<int64_t>(value.size());
  const int32_t payload = BlockPayload();
  const int32_t blocks = BlocksNeeded(size, 0);
  const size_t unit = static_cast<size_t>(blockSize_);
  pastNumbers_.clear();
  pastAppended_.clear();
  // Every byte is written below: the payloads copied, the header fields and the last block's tail zeroed.
  pastImages_.resize(static_cast<size_t>(blocks) * unit);
  visits_.Reset(std::min(blocks, kChainReserve));
  TVisitsTrim trim(visits_);
  int64_t done = 0;
  int32_t previous = 0;
  for (int32_t index = 0; index < blocks; ++index) {
    // As WriteChain: a free chain that goes on to the neighbour of the block just taken is read ahead.
    const int32_t head = header_.FirstFreeUnit;
    const int32_t ahead = index > 0 && head == previous + 1 ? BlocksNeeded(size, done) : 1;
    int32_t number = 0;
    bool appended = false;
    if (!TakeBlockPastCache(cursor, ahead, number, appended)) return TChainStatus::csTableChanged;
    if (!visits_.Insert(number)) Raise(VASKOR_MEMOCORRUPT);
    uint8_t* image = pastImages_.data() + static_cast<size_t>(index) * unit;
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(payload, size - done));
    std::memset(image, 0, kBlockHeaderSize);
    std::memset(image + kBlockHeaderSize + count, 0, static_cast<size_t>(payload - count));
    PutInt32LE(image + kBlockPrevOffset, previous);
    PutUInt16LE(image + kBlockUsedOffset, static_cast<uint16_t>(count));
    if (index == 0) {
      PutInt32LE(image + kBlockVersionOffset, version);
      PutInt32LE(image + kBlockSizeOffset, static_cast<int32_t>(size));
    } else {
      PutInt32LE(image - unit + kBlockNextOffset, number);
    }
    std::memcpy(image + kBlockHeaderSize, value.data() + done, static_cast<size_t>(count));
    pastNumbers_.push_back(number);
    pastAppended_.push_back(appended ? 1 : 0);
    done += count;
    previous = number;
  }
  for (size_t index = 0; index < pastNumbers_.size(); ++index) EncryptUnit(pastImages_.data() + index * unit);
  // The blocks appended first: one taken off the free chain may link to them.
  WritePastBlocks(true);
  WritePastBlocks(false);
  pastWritten_ = true;
  firstBlock = pastNumbers_.front();
  if (pastImages_.capacity() > kKeptPastBytes) pastImages_ = std::vector<uint8_t>();
  return TChainStatus::csDone;
}

void TBlobFile::WritePastBlocks(bool appended) {
  const size_t unit = static_cast<size_t>(blockSize_);
  const uint8_t kind = appended ? 1 : 0;
  for (size_t at = 0; at < pastNumbers_.size();) {
    if (pastAppended_[at] != kind) {
      ++at;
      continue;
    }
    size_t length = 1;
    while (at + length < pastNumbers_.size() && pastAppended_[at + length] == kind &&
           pastNumbers_[at + length] == pastNumbers_[at] + static_cast<int32_t>(length)) {
      ++length;
    }
    WriteUnitsPastCache(pastNumbers_[at], static_cast<int32_t>(length), pastImages_.data() + at * unit);
    at += length;
  }
}

void TBlobFile::ForgetTakenBlocks() {
  appendedBlocks_.clear();
  reusedBlocks_.clear();
  pastWritten_ = false;
}

bool TBlobFile::FlushTakenBlocks() {
  if (appendedBlocks_.empty() && reusedBlocks_.empty()) {
    // Blocks written past the cache ask for the same order: the header after them.
    const bool past = pastWritten_;
    pastWritten_ = false;
    return past;
  }
  const bool past = pastWritten_;
  // In the list's own room, kept from flush to flush.
  appendedBlocks_.insert(appendedBlocks_.end(), reusedBlocks_.begin(), reusedBlocks_.end());
  bool written = false;
  try {
    written = FlushUnits(appendedBlocks_);
  } catch (...) {
    ForgetTakenBlocks();
    throw;
  }
  ForgetTakenBlocks();
  return written || past;
}

TChainStatus TBlobFile::FreeChain(TDataCursor* cursor, int32_t firstBlock) {
  if (firstBlock == 0) return TChainStatus::csDone;
  CheckChainLink(firstBlock);
  const int32_t head = header_.FirstFreeUnit;
  if (!IsValidBlockRef(head)) Raise(VASKOR_HEADERCORRUPT);

  visits_.Reset(kChainReserve);
  TVisitsTrim trim(visits_);
  // A chain that reaches the free chain's head would close the free chain into a loop.
  if (firstBlock == head || !visits_.Insert(firstBlock)) Raise(VASKOR_MEMOCORRUPT);
  TPinnedBlock block(*this);
  if (!FetchBlock(cursor, firstBlock, 1, block.Slot())) return TChainStatus::csTableChanged;
  const int64_t size = block->GetBlobSize();
  // A freed chain names no value: a reader that still holds its version sees it changed.
  block->SetBlobVersion(0);
  block->SetBlobSize(0);
  int32_t next = block->GetNextBlock();
  if (next != 0) {
    // Only the first and the last block change: the links between them are read past the cache, a
    // chain in neighbouring blocks in runs.
    block.Release();
    TWalkedBlock walked(*this);
    int32_t last = firstBlock;
    // The blocks after the first that the value's size asks for (a damaged size only reads less ahead).
    int64_t blocksLeft = BlocksNeeded(size, 0) - 1;
    while (next != 0) {
      CheckChainLink(next);
      if (next == head || !visits_.Insert(next)) Raise(VASKOR_MEMOCORRUPT);
      const int64_t wanted = next == last + 1 ? std::max<int64_t>(blocksLeft, 1) : 1;
      if (!WalkBlock(cursor, next, wanted, walked)) return TChainStatus::csTableChanged;
      last = next;
      next = walked.Next;
      --blocksLeft;
    }
    walked.Release();
    if (!FetchWalked(cursor, last, block.Slot())) return TChainStatus::csTableChanged;
  }
  block->SetNextBlock(head);
  block.Release();
  SetFreeBlock(firstBlock);
  return TChainStatus::csDone;
}

}  // namespace vaskor
