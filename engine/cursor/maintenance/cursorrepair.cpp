// Repair and verification of a whole table: headers, records, BLOB chains, indexes and counters, one log
// line per finding. Invariants: a verify run never changes a byte of the table's files; a repair of a
// table on disk mends copies under a work name and swaps them in whole, so the table is old or new.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/maintenance/worktable.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/tableswap.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/filechecks.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// A BLOB field in a record image: the null byte, the first block (int32) and the BLOB version (int32).
constexpr size_t kBlobRefAt = 1;
constexpr size_t kBlobVersionAt = 5;

// The caller answered a data-lost question with stop, or failed to answer it (`Failure`, raised again
// once the run is wound up): the run ends, and a copy being mended is dropped.
struct TRepairStopped {
  std::exception_ptr Failure;
};

// The widest hidden columns of a query result's row that a repair recognizes in the hash of its saved copy.
constexpr int32_t kMostHiddenBytes = 128;

// Inserts `value` into the sorted list; false when it was there already.
bool InsertSorted(std::vector<int32_t>& list, int32_t value) {
  const auto at = std::lower_bound(list.begin(), list.end(), value);
  if (at != list.end() && *at == value) return false;
  list.insert(at, value);
  return true;
}

// Copies of a closed table's files under a work name, the sources held open exclusively until released:
// no other process opens the table between the copy and the swap.
class TWorkCopy {
 public:
  TWorkCopy(TDataEngine& engine, const std::string& folder, const std::string& table, const std::string& work)
      : engine_(engine), folder_(folder), table_(table), work_(work) {}
  ~TWorkCopy() { Release(); }
  TWorkCopy(const TWorkCopy&) = delete;
  TWorkCopy& operator=(const TWorkCopy&) = delete;

  // A missing index file stays missing: the open of the copy makes it anew, as it would for the table.
  void Copy() {
    for (const std::string* extension :
         {&engine_.TableDataExtension(), &engine_.TableIndexExtension(), &engine_.TableBlobExtension()}) {
      const std::string source = Path(table_, *extension);
      if (!engine_.FileExists(source, false)) continue;
      auto file = std::make_unique<TEngineFile>(engine_);
      file->SetFileName(source);
      file->SetExclusive(true);
      file->SetReadOnly(true);
      file->Open();
      held_.push_back(std::move(file));
      held_.back()->CopyTo(Path(work_, *extension), 0, 100, nullptr);
    }
  }

  void Release() noexcept {
    for (auto& file : held_) Quietly([&] { file->Close(); });
    held_.clear();
  }

  // Whichever work files exist: a failure may come before any of them.
  void DeleteWork() noexcept {
    for (const std::string* extension :
         {&engine_.TableDataExtension(), &engine_.TableIndexExtension(), &engine_.TableBlobExtension()}) {
      Quietly([&] { engine_.DeleteFile(Path(work_, *extension), false); });
    }
  }

 private:
  std::string Path(const std::string& name, const std::string& extension) const {
    return folder_ + ForceFileExt(name, engine_.TableDataExtension(), extension);
  }

  TDataEngine& engine_;
  const std::string folder_;
  const std::string table_;
  const std::string work_;
  std::vector<std::unique_ptr<TEngineFile>> held_;
};

}  // namespace

// One run of RepairTable over an open cursor.
class TTableRepair {
 public:
  TTableRepair(TDataCursor& cursor, bool verifyOnly, bool restamp, bool forced)
      : cursor_(cursor), table_(cursor.OpenedTable()), verify_(verifyOnly), restamp_(restamp), forced_(forced) {}

  bool Run() {
    const std::string name = cursor_.GetDisplayTableName();
    cursor_.DoLog(Prefix() + name + " started at " + NowSqlText());
    // The free-record list as the header left it: the header repair empties it.
    const int32_t freeHead = table_.GetFreeRecord();
    CheckHeaders();
    CheckRecords();
    CheckFreeBlocks();
    CheckIndexStructure();
    RebuildIndexes();
    if (verify_) CheckFreeRecords(freeHead);
    CheckCounters();
    if (!verify_) table_.MarkModified(true, true, table_.HasBlobFields());
    cursor_.DoLog(Prefix() + name + " completed at " + NowSqlText());
    return sound_;
  }

  // Opens the cursor in the maintenance mode, runs the repair or verify and closes the cursor again.
  static bool OnClosedCursor(TDataCursor& cursor, bool verifyOnly, bool restamp, bool forced) {
    // Closing clears the callbacks; the run reports through them until its last line.
    const TSteppedProgressCallback progress = cursor.onSteppedProgress_;
    const TLogCallback log = cursor.onLog_;
    const auto restore = [&] {
      cursor.onSteppedProgress_ = progress;
      cursor.onLog_ = log;
    };
    // The maintenance mark: no header validation at open, no positioning.
    const bool formerWithoutIndexes = cursor.openWithoutIndexes_;
    cursor.openWithoutIndexes_ = true;
    const auto closeAfterFailure = [&](bool discard) {
      cursor.openWithoutIndexes_ = formerWithoutIndexes;
      try {
        cursor.CloseCursor(discard);
      } catch (...) {
      }
      restore();
    };
    bool sound = false;
    try {
      cursor.OpenCursor();
      sound = TTableRepair(cursor, verifyOnly, restamp, forced).Run();
    } catch (const TRepairStopped&) {
      // Closed as usual: the caller drops a copy, and a table mended in place keeps what was done before
      // the stop (the record asked about is as it was).
      closeAfterFailure(false);
      throw;
    } catch (...) {
      closeAfterFailure(verifyOnly);
      throw;
    }
    cursor.openWithoutIndexes_ = formerWithoutIndexes;
    try {
      cursor.CloseCursor(false);
    } catch (...) {
      restore();
      throw;
    }
    restore();
    return sound;
  }

 private:
  std::string Prefix() const { return verify_ ? "Verification of table " : "Repair of table "; }
  std::string Ending(const std::string& verifyText, const std::string& repairText) const {
    return verify_ ? verifyText : repairText;
  }
  std::string Finish(const std::string& text) const { return verify_ ? text : text + std::string(kFixedEnding); }
  static std::string Logical(int32_t id) { return " (logical record ID of " + std::to_string(id) + ")"; }

  void CheckHeaders() {
    const std::string status = Ending("Verifying headers", "Repairing headers");
    TProgressStepper stepper = cursor_.NewProgressPhase();
    cursor_.DoSteppedProgress(status, 0);
    const TTableRepairResult files =
        table_.Repair([this](const std::string& text) { cursor_.DoLog(text); }, verify_);
    sound_ = files.Data && files.Index && files.Blob;
    indexesMatch_ = files.Index;
    try {
      cursor_.textParams_.Loaded = false;
      cursor_.ReadTextIndexParams();
      cursor_.textParams_.Loaded = true;
    } catch (const std::exception&) {
      cursor_.DoLog(Finish("Invalid or corrupt text indexing parameters in index"));
      if (!verify_) {
        TLocaleStringList words;
        TCharSet spaces{};
        TCharSet includes{};
        cursor_.GetSession().DataEngine().GetDefaultTextIndexParams(words, spaces, includes);
        cursor_.SetTextIndexParams(&words, spaces, includes);
      }
      indexesMatch_ = false;
      sound_ = false;
    }
    cursor_.FinishSteppedProgress(stepper, status);
  }

  void CheckRecords() {
    const std::string status =
        Ending("Verifying record, index, and BLOB data", "Repairing record, index, and BLOB data");
    TProgressStepper stepper = cursor_.NewProgressPhase();
    last_ = table_.GetPhysicalRecordCount();
    blockCount_ = table_.HasBlobFields() ? table_.GetBlockCount() : 0;
    counter_ = table_.GetLastRecordID();
    startCounter_ = counter_;
    ids_.reserve(static_cast<size_t>(std::max<int32_t>(last_, 0)));
    const int32_t recordSize = table_.GetRecordSize();
    std::vector<uint8_t> image(static_cast<size_t>(recordSize));
    for (int32_t n = 1; n <= last_; ++n) {
      int32_t id = 0;
      try {
        TRecord* record = cursor_.FetchRecordSlot(n);
        TSlotGuard guard(table_, record);
        std::memcpy(image.data(), record->Data(), image.size());
        id = TDataCursor::GetRecordID(image.data());
        const bool changed = CheckRecord(n, image.data(), id, record);
        if (changed && !verify_) {
          std::memcpy(record->Data(), image.data(), image.size());
          record->SetDirty(true);
        }
      } catch (const std::exception&) {
        cursor_.DoLog("Unexpected error '" + FailureMessage(std::current_exception()) + "'" +
                      Ending(" during verification for physical record # ", " during repair for physical record # ") +
                      std::to_string(n) + Logical(id) + ", " +
                      Ending("continuing with verification", "continuing with repair"));
        sound_ = false;
      }
      cursor_.StepSteppedProgress(stepper, status, static_cast<int>(static_cast<int64_t>(n) * 100 / last_));
    }
    cursor_.FinishSteppedProgress(stepper, status);
  }

  // The record's id, hash, keys and BLOB fields; true when the image was changed.
  bool CheckRecord(int32_t n, uint8_t* image, int32_t& id, TRecord* record) {
    bool changed = false;
    const int32_t storedId = id;
    if (id == 0 || std::binary_search(ids_.begin(), ids_.end(), id)) {
      cursor_.DoLog(Finish("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) +
                           " is invalid"));
      if (verify_) {
        counter_ = counter_ >= INT32_MAX || counter_ < 0 ? 1 : counter_ + 1;
        id = counter_;
      } else {
        id = table_.NextRecordID();
      }
      TDataCursor::SetRecordID(image, id);
      changed = true;
      sound_ = false;
    }
    InsertSorted(ids_, id);
    maxId_ = std::max(maxId_, id);

    bool live = TDataCursor::GetRecordState(image) != kRecordFree;
    if (live && !HashKept(n, image, id, storedId, changed)) live = false;
    if (!live) ++freeCount_;
    if (!live && !verify_) {
      // The header repair emptied the free list; the pass links every free slot anew.
      cursor_.FreeRecord(record);
      image[0] = kRecordFree;
      std::memcpy(image + 1, record->Data() + 1, 4);
    }
    if (live) {
      ++liveCount_;
      if (!forced_ && indexesMatch_ && !KeysPresent(image, n)) indexesMatch_ = false;
      if (cursor_.HasAutoIncrement()) NoteAutoInc(image);
    }
    if (table_.HasBlobFields() && CheckBlobFields(n, image, id)) changed = true;
    if (live && !forced_ && indexesMatch_) {
      try {
        if (!cursor_.VerifyRecordWords(image, n)) indexesMatch_ = false;
      } catch (const std::exception&) {
        indexesMatch_ = false;
      }
    }
    return changed;
  }

  // The record's hash against its bytes; false when a repair gives the record up. Bytes that are not
  // the ones their writer hashed are a write that stopped inside the record (one page of it reached the
  // disk and the next did not): parts of two versions, or of one and of nothing, neither of which can be
  // told apart. Only the rows of a saved query result are no such write: they keep their bytes and get a
  // hash of their own. A free slot is not hashed.
  bool HashKept(int32_t n, uint8_t* image, int32_t id, int32_t storedId, bool& changed) {
    const TMD5Digest hash = cursor_.ComputeRecordHash(image);
    const uint8_t* stored = image + kRecordHashOffset;
    if (std::memcmp(hash.data(), stored, hash.size()) == 0) return true;
    const std::string finding = "Checksum for physical record # " + std::to_string(n) + Logical(id) +
                                " is invalid and the data is most likely corrupted";
    sound_ = false;
    if (verify_) {
      cursor_.DoLog(finding);
      return true;
    }
    if (SavedResultRow(image, storedId)) {
      cursor_.DoLog(finding + std::string(kFixedEnding));
      TDataCursor::SetRecordHash(image, hash);
      changed = true;
      return true;
    }
    AskDataLost(dlValidityCheckFail, kRecordHashFieldName);
    cursor_.DoLog(finding + ", error fixed but physical record deleted");
    ForgetBlobs(image);
    // Its keys and words may be those of either version: the indexes are built again.
    indexesMatch_ = false;
    changed = true;
    return false;
  }

  // Rows of a query result were copied into saved tables with the hash their result gave them: none
  // (zeros, beside a record id), or one over their fields as they stand here followed by the result's
  // hidden columns, which a hash takes as zeros. Those columns are as wide in every row of a table: the
  // width found last is tried first.
  bool SavedResultRow(const uint8_t* image, int32_t storedId) {
    const uint8_t* stored = image + kRecordHashOffset;
    if (storedId != 0 && std::all_of(stored, stored + sizeof(TMD5Digest), [](uint8_t b) { return b == 0; })) {
      return true;
    }
    const int32_t size = table_.GetRecordSize();
    if (size <= kRecordHeaderSize) return false;
    const uint8_t* fields = image;
    if (table_.HasBlobFields()) {
      masked_.resize(static_cast<size_t>(size));
      cursor_.MaskHashedFields(image, masked_.data());
      fields = masked_.data();
    }
    static constexpr uint8_t kZeros[kMostHiddenBytes] = {};
    const auto matches = [&](int32_t hidden) {
      TMD5Context context;
      MD5Init(context);
      MD5Update(context, fields + kRecordHeaderSize, static_cast<size_t>(size - kRecordHeaderSize));
      MD5Update(context, kZeros, static_cast<size_t>(hidden));
      return std::memcmp(MD5Final(context).data(), stored, sizeof(TMD5Digest)) == 0;
    };
    if (hiddenBytes_ != 0 && matches(hiddenBytes_)) return true;
    // Record sizes are multiples of 8: so is the width of the hidden columns with their padding.
    for (int32_t hidden = 8; hidden <= kMostHiddenBytes; hidden += 8) {
      if (hidden != hiddenBytes_ && matches(hidden)) {
        hiddenBytes_ = hidden;
        return true;
      }
    }
    return false;
  }

  // A given-up record leaves its BLOB references behind: they may be half of a reference, or name the
  // chain of a record that stays. Its blocks, held by no record now, go to the free-block list, and
  // the record's finding stands for them.
  void ForgetBlobs(uint8_t* image) {
    for (int32_t f = 1; f <= table_.GetFieldCount(); ++f) {
      const TFieldDescriptor* field = table_.GetFieldDef(f);
      if (field == nullptr || field->DataType != fdBlob) continue;
      uint8_t* slot = image + field->RecordOffset;
      if (slot[0] != 0 || GetInt32LE(slot + kBlobRefAt) != 0) chainFinding_ = true;
      std::memset(slot, 0, field->PhysicalSize + 1u);
    }
  }

  // Asks the caller about a record the repair cannot keep. Continue lets it go; stop, or a question that
  // fails, ends the run before the record is touched; once the caller asks not to be asked again, every
  // such record goes.
  void AskDataLost(TDataLossCause cause, const std::string& context) {
    if (stopAsking_) return;
    bool proceed = true;
    try {
      cursor_.DoDataLost(cause, context, proceed, stopAsking_);
    } catch (...) {
      throw TRepairStopped{std::current_exception()};
    }
    if (!proceed) throw TRepairStopped{};
  }

  bool KeysPresent(const uint8_t* image, int32_t n) {
    const uint8_t former = cursor_.activeIndex_.Number;
    bool present = true;
    try {
      for (int32_t index = 0; present && index <= table_.GetIndexCount(); ++index) {
        cursor_.SelectEditIndex(static_cast<uint8_t>(index));
        cursor_.BuildKey(image, cursor_.editKey_.data());
        present = cursor_.KeyExistsForRecord(cursor_.editKey_.data(), n);
      }
    } catch (const std::exception&) {
      present = false;
    }
    cursor_.SelectEditIndex(former);
    return present;
  }

  void NoteAutoInc(const uint8_t* image) {
    for (int32_t f = 1; f <= table_.GetFieldCount(); ++f) {
      const TFieldDescriptor* field = table_.GetFieldDef(f);
      if (field == nullptr || field->DataType != fdInteger || field->SubType != fsAutoInc) continue;
      const uint8_t* slot = image + field->RecordOffset;
      if (slot[0] == 0) continue;
      const int32_t value = GetInt32LE(slot + 1);
      if (value != 0) maxAutoInc_ = std::max(maxAutoInc_, value);
    }
  }

  // True when a field was changed.
  bool CheckBlobFields(int32_t n, uint8_t* image, int32_t id) {
    bool changed = false;
    const auto offsetFinding = [&] {
      cursor_.DoLog(verify_ ? "Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n) + Logical(id)
                            : "Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n) +
                                  "(logical record ID of " + std::to_string(id) + "), error fixed");
      sound_ = false;
    };
    for (int32_t f = 1; f <= table_.GetFieldCount(); ++f) {
      const TFieldDescriptor* field = table_.GetFieldDef(f);
      if (field == nullptr || field->DataType != fdBlob) continue;
      uint8_t* slot = image + field->RecordOffset;
      const int32_t stored = GetInt32LE(slot + kBlobRefAt);
      int32_t first = stored;
      bool found = false;
      if (first != 0 && (first < 1 || first > blockCount_)) {
        offsetFinding();
        found = true;
        first = 0;
      } else if (first != 0 && !cursor_.CheckBlobChain(verify_, first, GetInt32LE(slot + kBlobVersionAt), n, id,
                                                        restamp_)) {
        found = true;
        sound_ = false;
      }
      const bool firstTaken =
          first != 0 && std::binary_search(blocksInUse_.begin(), blocksInUse_.end(), first);
      if (!NoteChainBlocks(first)) {
        // Two values in one block: the one met later is cut before it.
        cursor_.DoLog(Finish("Invalid intra-block pointer in BLOB file for physical record # " +
                             std::to_string(n) + Logical(id)));
        found = true;
        sound_ = false;
        if (!verify_ && firstTaken) first = 0;
      }
      chainFinding_ = chainFinding_ || found;
      if (first == 0 && slot[0] != 0) {
        if (!found) offsetFinding();
        chainFinding_ = true;
        if (!verify_) slot[0] = 0;
        changed = true;
      }
      if (first != stored) {
        PutInt32LE(slot + kBlobRefAt, first);
        changed = true;
      }
    }
    return changed;
  }

  // The blocks linked from `first`, whatever the sizes say: an emptied value keeps its chain for the
  // slot's next value, free slots included. False when the chain runs into a block of a chain noted
  // before (a loop of its own the chain check reports); a repair then ends it before that block, and
  // its size at what the blocks before hold.
  bool NoteChainBlocks(int32_t first) {
    std::vector<int32_t> own;
    int32_t last = 0;
    int64_t held = 0;
    for (int32_t b = first, steps = 0; b >= 1 && b <= blockCount_ && steps < blockCount_; ++steps) {
      if (!InsertSorted(own, b)) break;
      if (!InsertSorted(blocksInUse_, b)) {
        if (!verify_ && last != 0) CutChain(first, last, held);
        return false;
      }
      TBlock* block = FetchBlock(b);
      held += std::min<int64_t>(block->GetUsed(), block->Capacity());
      last = b;
      b = block->GetNextBlock();
      table_.ReleaseBlock(block);
    }
    return true;
  }

  // Ends the chain at `first` with block `last`, its size cut to the `held` bytes of its blocks.
  void CutChain(int32_t first, int32_t last, int64_t held) {
    TBlock* block = FetchBlock(last);
    block->SetNextBlock(0);
    table_.ReleaseBlock(block);
    TBlock* head = FetchBlock(first);
    if (head->GetBlobSize() > held) head->SetBlobSize(static_cast<int32_t>(held));
    table_.ReleaseBlock(head);
  }

  // Every free slot on the free-record list once, and nothing else on it: a slot freed by a process that
  // died before the header was written is off the list. (A repair links the list anew in the pass.)
  void CheckFreeRecords(int32_t head) {
    int32_t listed = 0;
    bool sound = true;
    for (int32_t n = head; sound && n != 0 && n != last_ + 1; ++listed) {
      if (n < 1 || n > last_ || listed >= last_) {
        sound = false;
        break;
      }
      TSlotGuard guard(table_, cursor_.FetchRecordSlot(n));
      if (guard.Get()->GetStatus() != kRecordFree) sound = false;
      n = guard.Get()->GetNextFree();
    }
    if (sound && listed == freeCount_) return;
    cursor_.DoLog("Invalid free record list");
    sound_ = false;
  }

  // Every BLOB block either in a chain of a record or on the free-block list, never both: blocks that a
  // process dying between its writes left in neither are found, and a repair links every block that no
  // record holds into the list anew.
  void CheckFreeBlocks() {
    if (!table_.HasBlobFields() || blockCount_ < 1) return;
    enum : uint8_t { kUnknown, kInUse, kFree };
    std::vector<uint8_t> state(static_cast<size_t>(blockCount_) + 1, kUnknown);
    for (const int32_t block : blocksInUse_) {
      if (block >= 1 && block <= blockCount_) state[static_cast<size_t>(block)] = kInUse;
    }
    bool sound = true;
    // The head is the next block number when the chain is empty; a link to it is damage, as any other
    // link past the blocks (an allocation would refuse it).
    const int32_t head = table_.GetFreeBlock();
    for (int32_t b = head == blockCount_ + 1 ? 0 : head; b != 0;) {
      if (b < 1 || b > blockCount_ || state[static_cast<size_t>(b)] != kUnknown) {
        sound = false;
        break;
      }
      state[static_cast<size_t>(b)] = kFree;
      TBlock* block = FetchBlock(b);
      b = block->GetNextBlock();
      table_.ReleaseBlock(block);
    }
    if (sound) sound = std::find(state.begin() + 1, state.end(), kUnknown) == state.end();
    if (sound) return;
    // A chain found broken above leaves its tail in neither: that finding stands for both.
    if (!chainFinding_) cursor_.DoLog(Finish("Invalid free BLOB block list"));
    sound_ = false;
    if (verify_) return;
    int32_t next = 0;
    for (int32_t b = blockCount_; b >= 1; --b) {
      if (state[static_cast<size_t>(b)] == kInUse) continue;
      TBlock* block = FetchBlock(b);
      block->SetPrevBlock(0);
      block->SetNextBlock(next);
      block->SetBlobVersion(0);
      block->SetBlobSize(0);
      block->SetDirty(true);
      table_.ReleaseBlock(block);
      next = b;
    }
    table_.SetFreeBlock(next);
  }

  TBlock* FetchBlock(int32_t number) {
    TBlock* block = nullptr;
    while (!table_.GetBlock(&cursor_, number, false, kDirectionNone, block)) {
    }
    return block;
  }

  void CheckIndexStructure() {
    if (!indexesMatch_ || forced_ || liveCount_ == 0) return;
    const std::string status = Ending("Verifying index data", "Repairing index data");
    TProgressStepper stepper = cursor_.NewProgressPhase();
    const uint8_t former = cursor_.activeIndex_.Number;
    const int32_t count = table_.GetIndexCount();
    try {
      for (int32_t index = 0; indexesMatch_ && index <= count; ++index) {
        cursor_.SelectEditIndex(static_cast<uint8_t>(index));
        const int32_t root = table_.GetIndexRoot(index);
        if (root == 0 || !cursor_.ValidateSubtree(root, nullptr, liveCount_)) indexesMatch_ = false;
        if (count > 0) cursor_.StepSteppedProgress(stepper, status, index * 100 / count);
      }
    } catch (const std::exception&) {
      indexesMatch_ = false;
    }
    cursor_.SelectEditIndex(former);
    cursor_.FinishSteppedProgress(stepper, status);
  }

  void RebuildIndexes() {
    if (!forced_ && indexesMatch_) return;
    if (verify_) {
      if (!indexesMatch_) cursor_.DoLog("Indexes do not match record data and are invalid");
      if (!forced_) sound_ = false;
      return;
    }
    if (!forced_) cursor_.DoLog("Indexes do not match record data and are invalid, starting to fix indexes");
    const std::string status = forced_ ? "Rebuilding indexes" : "Repairing indexes";
    TProgressStepper stepper = cursor_.NewProgressPhase();
    cursor_.textParams_.Dirty = true;
    cursor_.EmptyIndexFile();
    const uint8_t former = cursor_.activeIndex_.Number;
    const int32_t count = table_.GetIndexCount();
    const int32_t recordSize = table_.GetRecordSize();
    std::vector<uint8_t> image(static_cast<size_t>(recordSize));
    for (int32_t n = 1; n <= last_; ++n) {
      int32_t id = 0;
      try {
        {
          TSlotGuard guard(table_, cursor_.FetchRecordSlot(n));
          std::memcpy(image.data(), guard.Get()->Data(), image.size());
        }
        id = TDataCursor::GetRecordID(image.data());
        if (TDataCursor::GetRecordState(image.data()) != kRecordFree) InsertRecordKeys(n, image.data(), id, count);
      } catch (const std::exception&) {
        cursor_.DoLog("Unexpected error '" + FailureMessage(std::current_exception()) + "'" +
                      " during rebuild of index keys for physical record # " + std::to_string(n) + Logical(id) +
                      ", continuing with repair");
        sound_ = false;
      }
      cursor_.StepSteppedProgress(stepper, status, static_cast<int>(static_cast<int64_t>(n) * 100 / last_));
    }
    cursor_.SelectEditIndex(former);
    cursor_.FinishSteppedProgress(stepper, status);
    if (!forced_) {
      cursor_.DoLog("Invalid indexes fixed");
      sound_ = false;
    }
  }

  // Every unique index is asked first, so that a record that cannot stay leaves no key behind.
  void InsertRecordKeys(int32_t n, uint8_t* image, int32_t id, int32_t count) {
    for (int32_t index = 0; index <= count; ++index) {
      if (!cursor_.IsUniqueIndex(index)) continue;
      cursor_.SelectEditIndex(static_cast<uint8_t>(index));
      cursor_.BuildKey(image, cursor_.editKey_.data());
      if (!cursor_.KeyExists(cursor_.editKey_.data())) continue;
      AskDataLost(dlKeyViolation,
                  index == 0 ? std::string(kPrimaryIndexMessageName) : table_.GetIndexDef(index).Name);
      cursor_.DoLog("Error rebuilding index keys for physical record # " + std::to_string(n) + Logical(id) +
                    ", error fixed but physical record deleted");
      cursor_.DiscardRecord(n, {});
      --liveCount_;
      sound_ = false;
      return;
    }
    for (int32_t index = 0; index <= count; ++index) {
      cursor_.SelectEditIndex(static_cast<uint8_t>(index));
      cursor_.BuildKey(image, cursor_.editKey_.data());
      cursor_.InsertKey(cursor_.editKey_.data(), n);
    }
    cursor_.InsertAllRecordWords(image, n);
  }

  void CheckCounters() {
    if (verify_) {
      if (counter_ < maxId_ || counter_ == INT32_MAX) {
        cursor_.DoLog("Invalid next available record ID of " + std::to_string(counter_));
        sound_ = false;
      }
    } else if (table_.GetLastRecordID() < maxId_ || startCounter_ == INT32_MAX) {
      cursor_.DoLog("Invalid next available record ID of " + std::to_string(table_.GetLastRecordID()) +
                    std::string(kFixedEnding));
      table_.SetLastRecordID(maxId_);
      sound_ = false;
    }
    if (cursor_.HasAutoIncrement()) {
      const int32_t lastAutoInc = table_.GetLastAutoIncValue();
      if (lastAutoInc < maxAutoInc_ || lastAutoInc == INT32_MAX) {
        cursor_.DoLog(Finish("Invalid next available auto-increment value of " + std::to_string(lastAutoInc)));
        if (!verify_) table_.SetLastAutoIncValue(maxAutoInc_);
        sound_ = false;
      }
    }
    const uint32_t stored = table_.GetRecordCount();
    if (stored != static_cast<uint32_t>(liveCount_)) {
      cursor_.DoLog(Finish("Invalid total record count of " + std::to_string(stored)));
      if (!verify_) table_.SetRecordCount(static_cast<uint32_t>(liveCount_));
      sound_ = false;
    }
  }

  // A record slot, pinned until the guard goes.
  class TSlotGuard {
   public:
    TSlotGuard(TDataTable& table, TRecord* record) : table_(table), record_(record) {}
    ~TSlotGuard() { table_.ReleaseRecord(record_); }
    TSlotGuard(const TSlotGuard&) = delete;
    TSlotGuard& operator=(const TSlotGuard&) = delete;
    TRecord* Get() const { return record_; }

   private:
    TDataTable& table_;
    TRecord* record_;
  };

  TDataCursor& cursor_;
  TDataTable& table_;
  const bool verify_;
  const bool restamp_;
  const bool forced_;
  bool sound_ = true;
  bool indexesMatch_ = true;
  int32_t last_ = 0;
  int32_t blockCount_ = 0;
  int32_t counter_ = 0;
  int32_t startCounter_ = 0;
  int32_t maxId_ = 0;
  int32_t maxAutoInc_ = 0;
  int32_t liveCount_ = 0;
  int32_t freeCount_ = 0;
  bool chainFinding_ = false;
  bool stopAsking_ = false;
  int32_t hiddenBytes_ = 0;  // of the rows of a saved query result, as SavedResultRow found them
  std::vector<uint8_t> masked_;
  std::vector<int32_t> ids_;
  std::vector<int32_t> blocksInUse_;  // sorted: the blocks of every chain a record holds
};

bool TDataCursor::RepairTable(bool verifyOnly, bool restampBlobVersions, bool progressWanted, bool logWanted,
                              bool forceIndexRebuild) {
  directory_.CommitIfActive();
  if (active_) Raise(VASKOR_TABLEOPEN);
  if (!exclusive_) Raise(VASKOR_NEEDEXCLACCESS);
  if (!verifyOnly && readOnly_) Raise(VASKOR_OSEACCES);
  if (IsRemote()) {
    bool sound = false;
    SimpleRemoteRequest(
        REQUEST_REPAIRTABLE,
        [&] {
          WriteStringParam(tableName_);
          Request().WriteBool(verifyOnly);
          Request().WriteBool(restampBlobVersions);
          Request().WriteBool(progressWanted);
          Request().WriteBool(logWanted);
          Request().WriteBool(forceIndexRebuild);
        },
        [&] { sound = Reply().ReadBool(); });
    return sound;
  }
  // Copies of killed runs would stay for good: no other process removes them.
  directory_.RemoveDeadWorkFiles();

  // The open makes a missing index file anew, and verify writes nothing: it reports the file missing.
  if (verifyOnly && !directory_.TableExists(tableName_, true, tempTable_) &&
      directory_.TableExists(tableName_, false, tempTable_)) {
    TDataEngine& engine = GetSession().DataEngine();
    const std::string& dataExtension =
        tempTable_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
    const std::string& indexExtension =
        tempTable_ ? engine.TableIndexTempExtension() : engine.TableIndexExtension();
    const std::string key = Trim(FileNameWithoutExt(Trim(tableName_), dataExtension));
    const std::string index = IncludeTrailingBackslash(directory_.Directory()) + key + indexExtension;
    if (!engine.FileExists(index, directory_.IsMemory())) Raise(VASKOR_OSENOENT, {.Table = key});
  }

  if (verifyOnly || directory_.IsMemory() || tempTable_) {
    try {
      return TTableRepair::OnClosedCursor(*this, verifyOnly, restampBlobVersions, forceIndexRebuild);
    } catch (const TRepairStopped& stop) {
      if (stop.Failure) std::rethrow_exception(stop.Failure);
      return false;
    }
  }
  // A memory or temporary table dies with the process anyway; a table on disk is mended as a copy.
  TDataEngine& engine = GetSession().DataEngine();
  const std::string table = tableName_;
  const std::string display = displayTableName_;
  const std::string key = Trim(FileNameWithoutExt(Trim(table), engine.TableDataExtension()));
  const std::string folder = IncludeTrailingBackslash(directory_.TSessionDatabase::Directory());
  const std::string work = ReserveWorkName(engine, directory_.IsMemory(), folder, engine.TableDataExtension());
  TWorkCopy copy(engine, folder, key, work);
  const auto dropCopy = [&] {
    tableName_ = table;
    displayTableName_ = display;
    copy.Release();
    copy.DeleteWork();
  };
  bool sound = false;
  try {
    copy.Copy();
    displayTableName_ = GetDisplayTableName();
    tableName_ = work;
    sound = TTableRepair::OnClosedCursor(*this, false, restampBlobVersions, forceIndexRebuild);
  } catch (const TRepairStopped& stop) {
    dropCopy();
    if (stop.Failure) std::rethrow_exception(stop.Failure);
    return false;
  } catch (...) {
    dropCopy();
    throw;
  }
  tableName_ = table;
  displayTableName_ = display;
  copy.Release();
  // The swap cleans up after itself; the work name may already be taken again by then.
  SwapInTable(directory_, work, true);
  return sound;
}

bool TDataCursor::CheckBlobChain(bool verifyOnly, int32_t& first, int32_t version, int32_t recordNumber,
                                 int32_t recordId, bool restampVersions) {
  if (first == 0) return true;
  TDataTable& table = OpenedTable();
  const TRepairLog log = [this](const std::string& text) { DoLog(text); };
  TRepairReport report(log, verifyOnly);
  const std::string where = std::to_string(recordNumber) + " (logical record ID of " + std::to_string(recordId) + ")";
  const int32_t blockCount = table.GetBlockCount();
  // Fetches block `number`, pinned; under the exclusive open no other process moves the files.
  const auto fetch = [&](int32_t number) {
    TBlock* block = nullptr;
    while (!table.GetBlock(this, number, false, kDirectionNone, block)) {
    }
    return block;
  };
  struct TPin {
    TDataTable& Table;
    TBlock* Block;
    ~TPin() {
      if (Block != nullptr) Table.ReleaseBlock(Block);
    }
  };

  TPin current{table, fetch(first)};
  if (current.Block->GetBlobVersion() != version) {
    if (restampVersions && !verifyOnly) {
      current.Block->SetBlobVersion(version);
    } else {
      report.Fixed("Invalid BLOB offset in BLOB file for physical record # " + where);
      if (!verifyOnly) first = 0;
      return false;
    }
  }
  const int64_t total = current.Block->GetBlobSize();
  const int32_t payload = current.Block->Capacity();
  int64_t read = 0;
  if (!verifyOnly) current.Block->SetPrevBlock(0);
  std::vector<int32_t> visited{first};
  int32_t currentNumber = first;
  bool sound = true;
  const auto finding = [&](const char* prefix) {
    report.Fixed(prefix + where);
    if (!verifyOnly) current.Block->SetNextBlock(0);
    sound = false;
  };
  // A used count beyond the payload says nothing of how many of its bytes are the value's: the value is
  // cut before that block, whose count the repair clears (a read of it would fail for good).
  const auto sizeFinding = [&] {
    const bool beyond = current.Block->GetUsed() > payload;
    finding("Invalid block size in BLOB file for physical record # ");
    if (beyond && !verifyOnly) current.Block->SetUsed(0);
  };
  const auto usable = [&] { return current.Block->GetUsed() > payload ? 0 : current.Block->GetUsed(); };
  while (total > 0 && current.Block->GetNextBlock() != 0) {
    if (read < total && current.Block->GetUsed() != std::min<int64_t>(payload, total - read)) {
      sizeFinding();
      break;
    }
    const int32_t next = current.Block->GetNextBlock();
    if (next < 1 || next > blockCount) {
      finding("Invalid intra-block pointer in BLOB file for physical record # ");
      break;
    }
    if (!InsertSorted(visited, next)) {
      finding("Recursive intra-block pointer in BLOB file for physical record # ");
      break;
    }
    TBlock* following = fetch(next);
    if (read < total) read += current.Block->GetUsed();
    if (!verifyOnly) following->SetPrevBlock(currentNumber);
    table.ReleaseBlock(current.Block);
    current.Block = following;
    currentNumber = next;
  }
  // The last block is read up to its used count, whatever the total says.
  if (sound && current.Block->GetUsed() > payload) sizeFinding();
  if (read < total) read += usable();
  if (read != total) {
    report.Fixed("BLOB size mismatch in BLOB file for physical record # " + where);
    sound = false;
    if (!verifyOnly) {
      table.ReleaseBlock(current.Block);
      current.Block = nullptr;
      current.Block = fetch(first);
      current.Block->SetBlobSize(static_cast<int32_t>(read));
    }
  }
  return sound;
}

}  // namespace vaskor
