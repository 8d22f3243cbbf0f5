// The table cursor: the unit of work on one table, through which the components, the SQL engine and the
// server create, read, write, search and maintain tables. Its state is grouped and numbered 1 to 27
// below. Invariant: `Table` is set exactly while the cursor is `Active`, and every
// record buffer, definition copy and index description the cursor holds was made from that table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/callback.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/bitmap.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/expreval.h"
#include "engine/runtime/exptoken.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/localestringlist.h"
#include "engine/runtime/safeobj.h"
#include "engine/runtime/strings.h"
#include "engine/storage/hooks.h"
#include "engine/storage/locales.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/page.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/formatsettings.h"

namespace vaskor {

class TDataSession;
class TDataTable;
class TLossQuestion;
class TSteps;
class TStringList;
template <class TUnit>
class TPinned;
using TPinnedTreePage = TPinned<TPage>;

// Why a restructuring dropped a record or a value (the number travels on the wire).
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

// What a cached update was doing when it failed.
enum TUpdateType : uint8_t { utInsert = 0, utUpdate = 1, utDelete = 2 };

inline constexpr size_t kMaxTableNameLength = 60;
// Key buffers hold the longest key of any index: 4106 bytes of key fields and the record
// identification of an index that is not unique.
inline constexpr int32_t kKeyFieldsLimit = 4106;
inline constexpr int32_t kKeyBufferSize = kKeyFieldsLimit + kRecordIdentSize;
inline constexpr int32_t kMaxTreeDepth = 64;
// Active index numbers besides the slots 0..31 of the index file.
inline constexpr uint8_t kPrimaryIndexNumber = 0;
inline constexpr uint8_t kNoActiveIndex = 128;
inline constexpr uint8_t kPhysicalOrder = 255;
// A bookmark in physical order: the physical record number.
inline constexpr int32_t kPhysicalBookmarkSize = 4;
// The 512-byte data header as a closed cursor reads it.
using TDataHeaderImage = std::array<uint8_t, kDataHeaderSize>;
using TKeyBuffer = std::array<uint8_t, kKeyBufferSize>;

// Status text and percent (repair, verify, upgrade).
using TSteppedProgressCallback = TCursorCallback<const std::string&, int>;
// One log line.
using TLogCallback = TCursorCallback<const std::string&>;
// Percent (optimize, copy, index builds, import, export, streams, alter).
using TProgressCallback = TCursorCallback<int>;
// Cause, context text, continue (in and out), stop asking (in and out).
using TDataLostCallback = TCursorCallback<TDataLossCause, const std::string&, bool&, bool&>;
// The caller's 32-bit value, the record size, the first and the second record image, the error, the
// update type, an extra byte, the action (out).
using TUpdateErrorCallback = TCursorCallback<int32_t, int32_t, uint8_t*, uint8_t*, const std::exception&,
                                             TUpdateType, uint8_t, TDataAction&>;

// One phase of a long operation's progress: a percentage is due only when it has grown by the step since
// the last report, and 100 is due exactly once at the end of the phase.
class TProgressStepper {
 public:
  explicit TProgressStepper(int step) : step_(step < 1 ? 1 : step) {}
  // True, the percent then counting as reported, when it reaches the last report plus the step.
  bool Due(int percent);
  // True once, unless 100 was reported already.
  bool FinalDue();
  int LastReported() const { return last_; }
  // done / total x 100, rounded to the nearest whole number with halves to even; 100 for no total.
  static int RoundedPercent(int64_t done, int64_t total);

 private:
  int step_;
  int last_ = 0;
};

// 11. Navigation state: where the cursor stands in the active index and in the data file.
struct TCursorNavigation {
  // Logical record number: 1 + the keys before the current entry in the whole index.
  int32_t RecordNumber = 0;
  // The cursor's own copy of the current leaf page of the active index, and the entry in it (1-based).
  std::unique_ptr<TPage> LeafPage;
  int32_t LeafPosition = 0;
  // The index file's content stamp once the copy was taken: while the file shows it, the copy is what the
  // cache shows and a step needs no fresh read (0: not known).
  uint64_t LeafStamp = 0;
  // The index the copy was taken of: the stamp is the whole file's, and a switch of the active index
  // leaves the copy of the former one in place until the cursor is positioned again.
  uint8_t LeafIndex = 0;
  // The index the copy was last emptied for, -1 once it holds a page again: emptying it anew (several
  // times as a join's inner filter moves for every outer row) would clear the same bytes once more.
  int16_t LeafEmptiedFor = -1;
  // The B+tree path stack: the depth (the root is 1) and per level the entry chosen and the page number
  // of the parent page (slot depth - 1).
  int32_t Depth = 1;
  std::array<int32_t, kMaxTreeDepth> PathPositions{};
  std::array<int32_t, kMaxTreeDepth> PathPages{};
  int32_t PhysicalRecordNumber = 0;
};

// A path stack of the navigation kept aside, to be put back while the index is unchanged.
struct TTreePath {
  int32_t Depth = 0;
  std::array<int32_t, kMaxTreeDepth> PathPositions{};
  std::array<int32_t, kMaxTreeDepth> PathPages{};

  void Take(const TCursorNavigation& from) {
    Depth = from.Depth;
    PathPositions = from.PathPositions;
    PathPages = from.PathPages;
  }
  void PutBack(TCursorNavigation& into) const {
    into.Depth = Depth;
    into.PathPositions = PathPositions;
    into.PathPages = PathPages;
  }
};

// 12. The description of the active index, loaded whenever the active index changes. Empty (key size 0,
// no fields, every flag false) in physical order and while no index is chosen.
struct TActiveIndexDesc {
  std::string Name;
  // 0 primary, 1..30 secondary, 31 full text, kPhysicalOrder, kNoActiveIndex.
  uint8_t Number = kNoActiveIndex;
  uint16_t KeySize = 0;
  uint8_t FieldCount = 0;
  std::array<uint16_t, kMaxIndexKeyFields> FieldNumbers{};
  bool Unique = false;
  uint8_t Compression = icNone;
  bool DescendingOption = false;
  bool CaseInsensitive = false;
  // The table's definition of each key field (RecordID and RecordHash by their pseudo definitions).
  std::array<const TFieldDescriptor*, kMaxIndexKeyFields> Fields{};
  std::array<bool, kMaxIndexKeyFields> Descending{};
  bool NoKeyStatistics = false;
};

// 14. The range of the cursor's view in logical record numbers, and its bounds as keys.
struct TCursorRange {
  int32_t Start = 0;
  int32_t End = 0;
  // Records that pass the filters (record counts come from it while filtering).
  int32_t FilteredCount = 0;
  TKeyBuffer StartKey{};
  TKeyBuffer EndKey{};
  // Bytes of each bound that may be other than zero; past them the bound is all zero.
  int32_t StartKeyWritten = 0;
  int32_t EndKeyWritten = 0;
  bool Active = false;

  // Both bounds all zero again, clearing only the bytes that were written: a cursor opened and closed
  // per statement does not clear eight kilobytes each time.
  void ClearBounds() {
    std::memset(StartKey.data(), 0, static_cast<size_t>(StartKeyWritten));
    std::memset(EndKey.data(), 0, static_cast<size_t>(EndKeyWritten));
    StartKeyWritten = 0;
    EndKeyWritten = 0;
  }
  // As constructed, without building (and copying) a new eight-kilobyte range.
  void Reset() {
    Start = 0;
    End = 0;
    FilteredCount = 0;
    Active = false;
    ClearBounds();
  }
};

// 15. Filter state. The expression parser and verifier and the filter list arrive with the cursor
// filters.
struct TCursorFilterState {
  // Some filter in the list is active.
  bool Active = false;
  // Active filters or physical order: record counts then come from `TCursorRange::FilteredCount`.
  bool Filtering = false;
  TDataBitmap Result;
  // The sorted filter key list: active-index keys of the filtered records, its index and a position.
  uint8_t KeyListIndex = 0;
  std::vector<std::vector<uint8_t>> KeyList;
  int32_t KeyListPosition = 0;
  TDataBitmap Second;
  // The cursor's filters in evaluation order (those evaluated after the others last).
  std::vector<std::unique_ptr<TFilter>> List;
  // Filters of a remote cursor whose add went without waiting and then failed: no longer the cursor's,
  // kept until dropped so that the caller's pointer stays good.
  std::vector<std::unique_ptr<TFilter>> Refused;
  // The server may hold a filter the list lacks (an add whose answer was lost, a drop that failed), so
  // that a request for every filter would reach more than the list's.
  bool ServerMayHoldMore = false;
  // The records whose key in the active index lies within the range, kept while a range is active.
  TDataBitmap RangeBits;
  // The sets whose intersection the visible set is, gathered anew by each combination.
  std::vector<const TDataBitmap*> Parts;
  // Seconds the last activation took.
  double Time = 0;
  // A record-by-record walk in progress: its bitmap and the record it reads, for the read-ahead.
  const TDataBitmap* WalkBits = nullptr;
  int32_t WalkAt = 0;
  // Filter texts added before, each with its tree as preparation left it (before any plan): a text
  // added again is copied rather than parsed, verified and prepared anew. Oldest first.
  struct TPreparedText {
    std::string Text;
    bool CaseInsensitive = false;
    bool NoPartialCompare = false;
    uint32_t Locale = 0;
    TOwnedExpression Tree;
    // The optimizer's plan of the tree at its last add.
    TFilterPlan Plan;
  };
  std::vector<TPreparedText> Prepared;
};

// 21. What a remote cursor keeps of its server-side twin's last state.
struct TCursorRemoteState {
  int32_t RecordCount = 0;
  bool ClientPositionValid = false;
  // A whole reply kept for read-ahead (plain and uncompressed), with its own read position.
  std::unique_ptr<TFrameReader> ReadAhead;
  // The header of the last request that counts for the read-ahead (REQUEST_GETBLOB and the other
  // requests between two reads leave it as it was).
  TFrameHeader LastRequest{};
  // An executed result at its beginning that no request has followed: a SetToBegin would leave it where
  // it stands, and the server's first read from the beginning asks for other sessions' changes itself.
  bool FreshResult = false;
  // The first request after the last execute was a read forward: the next execute may send its read along.
  bool ReadFollowsExecute = false;
  // The current key's bytes past this many are zero (the length of the last key a state carried).
  size_t KeyLength = 0;
  // A request of the cursor went without waiting and its state is still to come: what the cursor says
  // of its position and counts waits for it.
  mutable bool StateOwed = false;
};

// 22. The parameters by which the full-text index splits text into words.
struct TTextIndexParams {
  TLocaleStringList StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  bool Dirty = false;
  bool Loaded = false;
};

class TDataCursor : public TSafeObject, public TDirectoryCursor, public TExpSourceTable {
 public:
  // ---- Construction and freeing

  // A new cursor registered with (and owned by) the database. Local: its filter bitmaps, key list and
  // BLOB lists. Remote: with `attachOnly` the handle stays 0 for the SQL engine to fill in; otherwise the
  // server-side cursor is created (REQUEST_CREATECURSOR).
  static TDataCursor* Create(TDataDirectory& directory, bool attachOnly = false);
  // Unregisters the cursor from its database and frees it; the pointer is dangling afterwards. While the
  // database frees its cursors it does the freeing itself.
  void Destroy();
  // Frees what FreeCursor leaves, after FreeCursor.
  ~TDataCursor() override;

  // Closes the cursor (discarding) and frees its lists and buffers; a remote cursor that is not a
  // result cursor frees its twin. Never raises; a second call does nothing.
  void FreeCursor() noexcept override;

  // ---- Identity (1 to 5)

  TDataDirectory& Directory() const { return directory_; }
  TDataTable* Table() const { return table_; }
  TDataSession& GetSession() const;
  bool IsRemote() const { return directory_.Session().IsRemote(); }
  // The database name of messages.
  std::string GetDatabaseName() const;
  int32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(int32_t handle) { remoteHandle_ = handle; }
  const std::string& TableName() const { return tableName_; }
  // 10031 while open. A changed name is stored as its file name without the table data extension, cut
  // to 60 characters; the text-index parameters of the former table are then forgotten.
  void SetTableName(const std::string& name);
  // The name of messages and status texts (temporary cursors of optimize, copy and alter). As
  // SetTableName, without the open check.
  void SetDisplayTableName(const std::string& name);
  const std::string& DisplayTableName() const { return displayTableName_; }
  // The display name, else the table name.
  const std::string& GetDisplayTableName() const;

  // ---- Open modes (8), set while the cursor is closed; `KeepRecordIDs` and `NoTriggers` also while open

  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  // Also set by OpenCursor when the table's files are read-only or lock-free.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // Copied from the table at open: read-only media; no locks, no change detection.
  bool LockFree() const { return lockFree_; }
  bool ResultCursor() const { return resultCursor_; }
  void SetResultCursor(bool value) { resultCursor_ = value; }
  bool SourceCursor() const { return sourceCursor_; }
  void SetSourceCursor(bool value) { sourceCursor_ = value; }
  // A source cursor opens on the primary index instead of in physical order: one that is only written
  // to needs no map of the live records, whose making reads every free record of the table.
  bool SourceInIndexOrder() const { return sourceInIndexOrder_; }
  void SetSourceInIndexOrder(bool value) { sourceInIndexOrder_ = value; }
  bool TempTable() const { return tempTable_; }
  void SetTempTable(bool value) { tempTable_ = value; }
  bool Uncounted() const { return uncounted_; }
  void SetUncounted(bool value) { uncounted_ = value; }
  bool OpenWithoutIndexes() const { return openWithoutIndexes_; }
  void SetOpenWithoutIndexes(bool value) { openWithoutIndexes_ = value; }
  bool ByFieldNumber() const { return byFieldNumber_; }
  void SetByFieldNumber(bool value) { byFieldNumber_ = value; }
  // Expression columns (filters, computed fields) name table fields even while the cursor shows other
  // definitions: a live SQL result whose select list is not the table's own columns.
  bool TableNumberedColumns() const { return tableNumberedColumns_; }
  void SetTableNumberedColumns(bool value) { tableNumberedColumns_ = value; }
  bool KeepRecordIDs() const { return keepRecordIDs_; }
  void SetKeepRecordIDs(bool value) { keepRecordIDs_ = value; }
  bool NoTriggers() const { return noTriggers_; }
  void SetNoTriggers(bool value) { noTriggers_ = value; }

  // ---- Opening and closing

  // Nothing when open. Attaches the shared table (unless `tableAttached`: table creation attached it),
  // loads the definitions, makes the buffers and, unless `OpenWithoutIndexes`, chooses the primary index
  // (physical order for a `SourceCursor`, unless `SourceInIndexOrder`) and moves to the beginning. Any
  // failure closes the cursor again and passes on. `replyReceived`: the reply of a remote open was read by
  // the SQL engine.
  void OpenCursor(bool replyReceived = false, bool tableAttached = false);
  // Nothing when closed. Frees the buffers, writes dirty text-index parameters, hands the table back to
  // the database (`discard`: an exclusive temporary table's unwritten changes are dropped) and clears
  // definitions and callbacks. The local state is always released; the first failure is raised after.
  void CloseCursor(bool discard = false);
  bool Active() const { return active_; }
  // One copy of each table field definition, with the origin columns filled in and the definition flags
  // recomputed.
  void LoadFieldDefs();

  // ---- Record buffers (9), each of the cursor's record size while open

  TRecord* CurrentRecord() const { return currentRecord_.get(); }
  TRecord* EditOriginal() const { return editOriginal_.get(); }
  TRecord* WorkRecord() const { return workRecord_.get(); }
  TRecord* ScratchRecord() const { return scratchRecord_.get(); }

  // ---- What the cursor sees of the table (17 to 20)

  // The table's collation order; none while closed.
  const TCollationOrder* CollationOrder() const { return collationOrder_; }
  // The cursor's own field count and record size (a result cursor's include its computed fields).
  uint16_t FieldCount() const { return fieldCount_; }
  // The cursor's own field definitions: fewer than the table's on a live result of some columns.
  size_t FieldDefCount() const { return fieldDefs_.size(); }
  uint16_t RecordSize() const { return recordSize_; }
  bool HasConstraints() const { return hasConstraints_; }
  bool HasDefaults() const { return hasDefaults_; }
  bool HasComputedFields() const { return hasComputedFields_; }
  bool HasAutoIncrement() const { return hasAutoIncrement_; }
  bool Computing() const { return computing_; }
  void SetComputing(bool value) { computing_ = value; }
  bool Bof() const {
    SettleRemoteState();
    return bof_;
  }
  bool Eof() const {
    SettleRemoteState();
    return eof_;
  }
  const TKeyBuffer& CurrentKey() const {
    SettleRemoteState();
    return currentKey_;
  }
  // Reads the replies of requests this cursor sent without waiting, so that its state is the server's;
  // a failure one of them reported is raised by the session's next exchange.
  void SettleRemoteState() const {
    if (remote_.StateOwed) SettleOwedState();
  }
  // The same whatever the replies carry (a filter's handle among them).
  void SettleRemoteReplies() const { SettleOwedState(); }

  // ---- Plain state of the navigation, range, filter and remote work

  TCursorNavigation& Navigation() { return navigation_; }
  TCursorRange& Range() { return range_; }
  TCursorFilterState& Filters() { return filters_; }
  TCursorRemoteState& RemoteState() { return remote_; }
  // Records per remote read-ahead request (1 at construction; set by the dataset layer).
  int32_t ReadAheadCount() const { return readAheadCount_; }
  void SetReadAheadCount(int32_t count) { readAheadCount_ = count; }
  // The component layer's trigger record object; freed at close.
  void* TriggerRecord() const { return triggerRecord_.get(); }
  void SetTriggerRecord(TOwnedComponent record) { triggerRecord_ = std::move(record); }

  // ---- Text-index parameters (22). Loaded at most once per cursor object; written at close when dirty.

  // Loads them unless loaded (remote: REQUEST_TEXTINDEXPARAMS).
  void GetTextIndexParams();
  const TLocaleStringList& GetStopWords();
  TCharSet GetSpaceChars();
  TCharSet GetIncludeChars();
  // The list (cleared when none), both sets; the parameters are then loaded and dirty.
  void SetTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                          const TCharSet& includeChars);
  // From the parameter pages of index 31, or the engine's defaults when the table has none. 8965 for a
  // damaged page chain.
  void ReadTextIndexParams();
  // Into the parameter pages of index 31 (11013 on a read-only cursor).
  void WriteTextIndexParams();
  bool TextIndexParamsDirty() const { return textParams_.Dirty; }
  bool TextIndexParamsLoaded() const { return textParams_.Loaded; }

  // ---- Header values, open or closed (closed: from the data header on disk)

  uint32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  int32_t GetIndexPageSize();
  int32_t GetBlobBlockSize();
  int32_t GetLastAutoIncValue();
  std::string GetTableDescription();
  TDateTime GetLastUpdated();
  bool GetEncrypted();
  std::string GetTablePassword();
  // Payload bytes of an index page and of a BLOB block.
  int32_t GetPagePayloadSize() { return GetIndexPageSize() - kPageHeaderSize; }
  int32_t GetBlockPayloadSize();
  // The data header and the text of the session password that opens it. Open: the shared table's
  // header. Closed: read from the data file, a header of the formats before 4.00 taken into the current
  // layout (11010 missing, 12036 foreign, 10498 without the password).
  void GetDataHeader(TDataHeaderImage& header, std::string& password);

  // ---- Locks, flushes and table size (cursorlocks.cpp)
  // Exclusive and lock-free cursors take none of these locks and detect no changes; a remote cursor
  // sends its request and keeps the table's local note of its record and table locks.

  // The read bracket around every navigation, search and record read: with strict change detection
  // BeginReadLocked, otherwise only the lock-free counter check, the read lock then coming with the
  // first cache miss (CheckTableChanged). EndRead always releases the table read lock.
  void BeginRead();
  // True when the cursor resynchronised (headers re-read, a counter moved).
  bool BeginReadLocked();
  void EndRead();
  // The write bracket: the table write lock, resynchronising on a change.
  void BeginWrite();
  void EndWrite();
  // Asked by the cache on a miss: takes the table read lock (held until EndRead) and says whether the
  // table changed, in which case the caller restarts its fetch.
  bool CheckTableChanged();
  // Record 0 is the current record. 10258 when not granted within the session's retries.
  void LockRecord(int32_t number);
  // `localOnly`: only the local note (a remote cursor then sends nothing). 10242 when not locked.
  void UnlockRecord(int32_t number, bool localOnly = false);
  // 10241 while the table or a record is locked; 10242 when not locked.
  void LockTable();
  void UnlockTable();
  // False outside 1 to the engine's semaphore count or when not granted; exclusive cursors too.
  bool LockSemaphore(int32_t number);
  bool UnlockSemaphore(int32_t number);
  // Writes the dirty buffers and headers of the flagged files (an exclusive cursor without `force` only
  // marks the headers modified), then saves the change counters so the cursor's own writes are not
  // taken for foreign ones.
  void FlushBuffers(bool force, bool dropCache, bool dataChanged, bool indexChanged, bool blobChanged);
  void FlushOSBuffers();
  // 0 for a closed cursor; else the sum of the three file sizes.
  int64_t GetTableSize();
  int64_t GetDataFileSize();
  int64_t GetIndexFileSize();
  int64_t GetBlobFileSize();
  // Moves onto the record under `other`, an open cursor of the same table: its key in the active index
  // (in physical order its physical record). 8710 when the record is gone or the range or filters hide it.
  void SetToCursor(TDataCursor& other);

  // ---- Change detection

  int32_t DataChangeCount() const { return dataChangeCount_; }
  int32_t IndexChangeCount() const { return indexChangeCount_; }
  int32_t BlobChangeCount() const { return blobChangeCount_; }
  void SaveChangeCounters();
  // False for an exclusive or lock-free cursor; else whether a counter of the table moved.
  bool TableChanged();
  // Without a lock: unless suppressed or unchanged, resynchronises the cursor. True when it did.
  bool CheckChanged();
  bool SuppressChangeDetection() const { return suppressChangeDetection_; }
  void SetSuppressChangeDetection(bool value) { suppressChangeDetection_ = value; }

  // ---- Storage accessors: text-parameter pages, free lists and table counters

  int32_t GetParamsRoot();
  void SetParamsRoot(int32_t page);
  // The pinned page `number` of index 31; false when the files changed under the fetch. 8965 for a
  // number outside the index file.
  bool GetParamsPage(int32_t number, TPage*& page);
  // A page off the free-page list, cleared as an empty type 4 page of index 31, pinned.
  TPage* AllocateParamsPage();
  // The pinned parameter root, fetched again until unchanged; none without one; 8965 when it is not a
  // parameter page.
  TPage* ReadParamsRoot();
  void ReleasePage(TPage* page);
  int32_t GetFreePage();
  void SetFreePage(int32_t page);
  // Record `number`, pinned; false when the files changed under the fetch. `setOwnNumber`: a record in
  // use gets its own number in its header's next-free word, in memory only (the next write stores it).
  bool GetRecord(int32_t number, bool readAhead, int direction, TRecord*& record, bool setOwnNumber);
  int32_t GetFreeRecord();
  void SetFreeRecord(int32_t record);
  int32_t GetFreeBlock();
  void SetFreeBlock(int32_t block);
  // The `TRecordHeader` fields of a record image: status (1 free), record id, record hash.
  static uint8_t GetRecordState(const uint8_t* record);
  static int32_t GetRecordID(const uint8_t* record);
  static void SetRecordID(uint8_t* record, int32_t id);
  static void SetRecordHash(uint8_t* record, const TMD5Digest& hash);
  // The image of the current record buffer; none on a remote cursor, which keeps no record buffers.
  // 8709 on a closed cursor.
  const uint8_t* GetCurrentRecordData() const;
  // The counters read 0 on a closed cursor; the setters need an open one.
  int32_t GetLastRecordID();
  void SetLastRecordID(int32_t id);
  int32_t NextRecordID();
  void SetLastAutoIncValue(int32_t value);
  int32_t GetTotalRecordCount();
  void SetRecordCount(int32_t count);
  void IncRecordCount();
  void DecRecordCount();
  // Record slots in the data file.
  int32_t GetLastRecordNumber();
  int32_t GetPageCount();
  int32_t GetBlockCount();
  int32_t GetRecordSize();
  int32_t GetFieldCount();
  int32_t GetBlobFieldCount();

  // ---- Callbacks (10, 26)

  void SetOnSteppedProgress(void* owner, TSteppedProgressCallback::TRoutine routine);
  void SetOnLog(void* owner, TLogCallback::TRoutine routine);
  void SetOnProgress(void* owner, TProgressCallback::TRoutine routine);
  void SetOnDataLost(void* owner, TDataLostCallback::TRoutine routine);
  void SetOnUpdateError(void* owner, TUpdateErrorCallback::TRoutine routine);
  // Call the routine when it is set; otherwise nothing, so in-out flags keep the caller's values.
  void DoSteppedProgress(const std::string& text, int percent);
  void DoLog(const std::string& text);
  void DoProgress(int percent);
  void DoDataLost(TDataLossCause cause, const std::string& context, bool& continueWork, bool& stopAsking);
  // Whether anyone answers a data-lost question: without, no record may be given up on its own.
  bool HasDataLostCallback() const { return onDataLost_.Assigned(); }
  // `action` := daFail first; the routine gets the record size after `value`. Afterwards the open BLOBs
  // of the second record are released, also when the routine raised.
  void DoUpdateError(int32_t value, uint8_t* firstRecord, uint8_t* secondRecord, const std::exception& error,
                     TUpdateType updateType, uint8_t extra, TDataAction& action);
  // The owner of every assigned callback becomes the server thread; unassigned ones stay unassigned.
  void SetCallbackOwner(void* thread) override;
  // The session's progress step: 100 div its ProgressSteps, 100 when that is 0.
  int GetProgressStep() const;
  TProgressStepper NewProgressPhase() const { return TProgressStepper(GetProgressStep()); }
  // DoProgress / DoSteppedProgress when the stepper says the percent is due; Finish reports 100 once.
  void StepProgress(TProgressStepper& stepper, int percent);
  void FinishProgress(TProgressStepper& stepper);
  void StepSteppedProgress(TProgressStepper& stepper, const std::string& text, int percent);
  void FinishSteppedProgress(TProgressStepper& stepper, const std::string& text);

  // ---- Field definitions (cursor numbering: the cursor's copies; table numbering: the table's)

  // Position n (1..field count); with `ByFieldNumber` on a local cursor the first whose stored number is
  // n. 9985 when none.
  TFieldDescriptor* GetFieldDef(int32_t n);
  // Position n, or with `ByFieldNumber` on a local cursor stored number n; none when there is none.
  TFieldDescriptor* GetTableFieldDef(int32_t n);
  // Position n of the table; also the pseudo numbers 0xFFFF (RecordID) and 0xFFFE (RecordHash).
  TFieldDescriptor* GetPhysicalFieldDef(int32_t n);
  // The table definition with stored number n (pseudo numbers included).
  TFieldDescriptor* FindTableFieldDef(int32_t n);
  TFieldDescriptor* GetFieldDefByPosition(int32_t n);
  // The first cursor definition of that name ignoring case; 9985 naming it when none.
  TFieldDescriptor* GetFieldDefByName(const std::string& name);
  bool HasField(const std::string& name) const;
  // The table definition the named cursor field came from; none when its source number is 0.
  TFieldDescriptor* GetOriginFieldDef(const std::string& name);
  TFieldDescriptor* FindFieldDefByName(const std::string& name);
  // Table field number; -1 RecordID, -2 RecordHash, 0 unknown.
  int32_t GetFieldNumberByName(const std::string& name);
  void SetFieldDef(int32_t n, const TFieldDescriptor& definition);

  // ---- Counters of the cursor's view

  int32_t GetRecordCount();
  int32_t GetRecordNumber();
  int32_t GetPhysicalRecordNumber();

  // ---- Active index (12)

  uint8_t ActiveIndex() const { return activeIndex_.Number; }
  const TActiveIndexDesc& ActiveIndexDesc() const { return activeIndex_; }
  // Zeroes the bytes a key of the active index compares (a whole buffer without an index): a key
  // buffer is large, a key mostly short.
  void ClearKey(uint8_t* key) const {
    std::memset(key, 0, activeIndex_.KeySize > 0 ? activeIndex_.KeySize : kKeyBufferSize);
  }
  bool IsPhysicalOrder() const { return activeIndex_.Number == kPhysicalOrder; }
  // Stores the number and loads its description when it differs; physical order sets the filtering
  // flag. No repositioning. A number that is no index raises 10022 and keeps the active index.
  void SetActiveIndex(uint8_t number);
  // The SQL engine's switch: clears the range, sets the index, refreshes range and filters and
  // repositions on the current record.
  void SetIndexNumber(uint8_t number);
  // By name ignoring case among the primary index (empty name) and the secondary indexes: nothing when
  // the active index already has the name; 10022 for an unknown name, the active index kept.
  void SetIndexName(const std::string& name);
  // Copies the description of the active index from its descriptor.
  void LoadActiveIndex();
  // 4 in physical order, else the active index's key size.
  int32_t GetBookmarkSize() const;
  // Secondary indexes; 0 on a closed cursor.
  int32_t GetIndexCount();
  void SetIndexCount(int32_t count);
  bool HasDefaultPrimaryIndex();
  const TIndexDescriptor& GetIndexDef(int32_t n);
  // Store through the table; the description is reloaded when n is the active index.
  void SetIndexDef(int32_t n, const TIndexDescriptor& descriptor);
  void UpdateIndexDef(int32_t n, const TIndexDescriptor& descriptor);
  bool IndexExists(const std::string& name);

  // ---- Index keys (cursorkeys.cpp) and the index B+tree (btree.cpp), all for the active index

  // The key of a record image for the active index (key size bytes; indexes 0 to 30).
  void BuildKey(const uint8_t* record, uint8_t* key);
  // The 68-byte full-text key of one word of text field `fieldNumber` in the record `recordId`.
  void BuildTextKey(uint16_t fieldNumber, const char* word, int32_t recordId, uint8_t* key);
  // -1, 0 or 1 over the first `length` bytes, by the fields' descending flags and the table locale.
  int CompareKeys(const uint8_t* left, const uint8_t* right, int32_t length) const;
  // Whether CompareKeys of the active index is plain byte order (no locale, nothing descending, not the
  // full-text index), so that a search may compare inline.
  bool BytewiseKeys() const;
  static int CompareIntegers(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
  bool IsUniqueIndex(int32_t n);
  // The bytes a partial key of `fieldCount` fields (0: all) and `partialLength` characters of the next
  // string field covers.
  int32_t PartialKeyLength(int32_t fieldCount, int32_t partialLength) const;
  // 9729 naming the active index ("Primary" for the primary index) and the table.
  [[noreturn]] void RaiseKeyViolation() const;
  // Every byte from position `from` on becomes the lowest (highest) value its place in the key can hold.
  void FillLowKey(uint8_t* key, int32_t from) const;
  void FillHighKey(uint8_t* key, int32_t from) const;
  // The smallest and the largest key of the active index.
  void LowestKey(uint8_t* key) const;
  void HighestKey(uint8_t* key) const;
  // Step a range bound to the next (previous) key in index order: from byte length - 1 when partial,
  // else from byte length; with a locale and a partial key, until the key passes `reference`.
  void IncrementKey(uint8_t* key, const uint8_t* reference, int32_t length, bool partial) const;
  void DecrementKey(uint8_t* key, const uint8_t* reference, int32_t length, bool partial) const;
  // The data type and the descending flag of the key field holding a byte position (0 and false
  // outside the fields).
  uint8_t KeyByteType(int32_t position) const;
  bool KeyByteDescending(int32_t position) const;
  int32_t CollationIndex(uint8_t character) const;
  bool IsLowestChar(uint8_t character) const;
  bool IsHighestChar(uint8_t character) const;
  uint8_t CollationPredecessor(uint8_t character) const;
  uint8_t CollationSuccessor(uint8_t character) const;
  // A leaf entry for `key` with the physical record number; 9729 when the tree holds an equal key.
  void InsertKey(const uint8_t* key, int32_t recordNumber);
  // InsertKey for the first keys of `count` (key size bytes apiece) while each lies past the greatest
  // of the active index, in ascending order, and fits its rightmost leaf as the rightmost memo of an
  // earlier insert knows it: the leaf is fetched and the path counted once for them all. The number
  // of keys inserted, 0 when the first does not qualify; the last inserted may have split the leaf.
  size_t AppendKeys(const uint8_t* keys, const int32_t* records, size_t count);
  // 8965 when the tree does not hold the key.
  void DeleteKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
  bool KeyExists(const uint8_t* key);
  bool HasKey(const uint8_t* key) { return KeyExists(key); }
  // The distinct values of the first `length` bytes of the active index's keys, read off its leaves
  // without a record, within the cursor's range when one is set: for each value one entry that holds
  // it, its whole key into `keys` (key size bytes apiece) and its record number into `records`. The
  // entry is the one with the lowest record number, or with `firstMet` the first in index order.
  // Nothing for an empty index; false, the walk given up, when there are more than `maximum` values.
  bool CollectKeyPrefixes(int32_t length, size_t maximum, bool firstMet, std::vector<uint8_t>& keys,
                          std::vector<int32_t>& records);
  // The logical record number of an equal key (1 + the keys before it); 0 when the tree lacks it.
  int32_t KeyRecordNumber(const uint8_t* key);
  // Whether the subtree of page `pageNumber` is sound: every page readable and holding keys in ascending
  // order, its first key `firstKey` (none: not checked), leaf references to records in use, every branch
  // entry leading to its child's first key and to keys below the next entry's, and, with key statistics,
  // `expectedCount` keys below it in all. From the index's root also: `expectedCount` leaf entries, root
  // types at the root only, all leaves at one depth and each level one chain of neighbour links in key
  // order.
  bool ValidateSubtree(int32_t pageNumber, const uint8_t* firstKey, int64_t expectedCount);
  // Sets in `bitmap` the record of every leaf entry from `position` of the leaf `page` on, along the leaf
  // chain, while its key is not greater than `endKey`. False with `restart` when a fetch found the files
  // changed; 8965 for a record number outside the bitmap.
  bool CollectRangeRecords(const TPage& page, TDataBitmap& bitmap, bool& restart, int32_t position,
                           const uint8_t* endKey);
  friend class TIndexTree;
  // The path of the last lookup that found no equal key, so that inserting that key next descends no
  // second time while the index file shows the same contents (index number 0xFF: none).
  struct TLookupMemo {
    uint8_t Index = 0xFF;
    uint64_t Stamp = 0;
    int32_t Root = 0;
    int32_t Leaf = 0;
    TTreePath Path;
    std::vector<uint8_t> Key;
    int64_t KeysLeft = -1;   // the keys of the leaves left of the path; -1 when not counted
    bool Rightmost = false;  // the path ends at the rightmost leaf, behind its last key
  };
  TLookupMemo lookupMemo_;
  // Per index, the path to its rightmost leaf and that leaf's last key, the greatest of the index, kept
  // while the index file shows the content stamp `Stamp` (0: none): a key that sorts after it (keys that
  // arrive in ascending order) is known absent and goes to that leaf without a descent.
  struct TRightmostMemo {
    uint64_t Stamp = 0;
    int32_t Root = 0;
    int32_t Leaf = 0;
    TTreePath Path;
    std::vector<uint8_t> LastKey;
    int64_t KeysLeft = -1;  // the keys of the leaves left of it; -1 when not counted
  };
  std::vector<TRightmostMemo> rightmostMemos_;  // by index number, grown on first use
  // Where an append put its key into the index it repositions on (`Index`; 0xFF: none), so that the
  // reposition stands on the entry without a descent. Set and used within one post only.
  struct TInsertedEntry {
    uint8_t Index = 0xFF;
    bool Placed = false;
    int32_t Leaf = 0;
    int32_t Position = 0;
    int32_t Record = 0;
    int64_t KeysLeft = 0;
    TTreePath Path;
    // Nothing placed: the rest is read only after a placement (and clearing its path on every post
    // would cost more than the post's own bookkeeping).
    void Clear() {
      Index = 0xFF;
      Placed = false;
    }
  };
  TInsertedEntry insertedEntry_;
  // Where the count of a range of one key found the range's first entry, so that the positioning after
  // it (SetToBegin, the first read from before the first record) stands there without a descent of its
  // own. The rule that keeps it sound: it is taken only while the index file's content stamp is the one
  // its leaf copy was taken at. An equal stamp means the same contents shown; every change moves it,
  // whether by this cursor, another cursor or session of this process, or another process (whose change
  // reaches the cache only through the change check or a cache miss, both of which move it). The
  // bounds it was counted for stay too: storing a bound or clearing the range forgets it.
  struct TRangeStartMemo {
    // The descent's position; its leaf copy only while `Held` (taking it hands the copy over).
    TCursorNavigation Position;
    uint8_t Index = 0xFF;  // 0xFF: none
    bool Held = false;
    bool Found = false;
    int32_t Leaf = 0;
  };
  TRangeStartMemo rangeStart_;

  // ---- Record editing (cursoredit.cpp)
  // A record image is the cursor's record size: the 25-byte header, then each field at its offset as a
  // null byte (1 value, 0 null) and its physical-size bytes. Cursor numbering uses the cursor's field
  // definitions, table numbering the table's; 0xFFFF (or -1) is RecordID and 0xFFFE (or -2) RecordHash.

  // `isNull` and, when `value` is given, the field's bytes (4 for a BLOB field: its reference).
  // RecordID and RecordHash are never null.
  void GetField(int32_t fieldNumber, const uint8_t* record, bool& isNull, void* value);
  void GetTableField(int32_t fieldNumber, const uint8_t* record, bool& isNull, void* value);
  // A value, or none for null. Strings lose trailing blanks (not fixed-character ones), take the field's
  // character case and are null when empty; a BLOB handle's null byte is the inverse of `emptyBlob`.
  // Nothing for RecordID, RecordHash and, unless `computedAllowed`, computed fields.
  void PutField(int32_t fieldNumber, uint8_t* record, bool emptyBlob, bool computedAllowed,
                const void* value);
  void PutTableField(int32_t fieldNumber, uint8_t* record, bool emptyBlob, const void* value);
  void ClearRecordBuffer(uint8_t* record);
  // Zero-filled, then every field default (CURRENT_GUID, CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP
  // taken now).
  void InitRecord(uint8_t* record);
  // 9732 for a null required field; 9730 below the minimum, 9731 above the maximum (a null string
  // compared as empty).
  void CheckConstraints(const uint8_t* record);
  // Not `keep`: every null auto-increment field gets the value after the table's last one, which is
  // returned (0 when none was null). `keep`: the table's and the session's last value follow the record.
  int32_t AssignAutoInc(uint8_t* record, bool keep);
  // Not `keep`: unless `KeepRecordIDs`, the id after the table's last one. `keep`: the table's last id
  // follows the record's.
  void AssignRecordID(uint8_t* record, bool keep);
  // The work record as the stored image of `record` for free slot `number`: in use, and off the free
  // chain unless `keepNextFree`; its bytes.
  uint8_t* StartAppendImage(const uint8_t* record, int32_t number, int32_t stored, bool keepNextFree);
  // The appended image's record ID kept as the table's last (`lastId` the last before the append).
  void KeepAppendedRecordID(uint8_t* image, int32_t lastId);
  // MD5 over the field area; BLOB fields and hidden columns never count.
  TMD5Digest ComputeRecordHash(const uint8_t* record);
  // The hashes of records about to be appended or written over their rows in this order, worked out side
  // by side (a bulk load's batch, an UPDATE's rows): the append or modify of an image equal to one of them
  // in the bytes the hash covers takes its hash from here.
  void HashRecordsAhead(std::span<const uint8_t* const> records);
  // ComputeRecordHash, or the hash worked out ahead for an equal field area.
  TMD5Digest RecordHash(const uint8_t* record);
  size_t WholeHashArea();
  // `record` into `copy` (the table's record size) with only the fields the hash covers, zeros elsewhere.
  void MaskHashedFields(const uint8_t* record, uint8_t* copy);
  // Each computed field of `record` (an image of the cursor's record size) set to its expression's value
  // over the record, or null; nothing while already computing. An expression that fails passes its
  // error on, the fields computed before it keeping their new values.
  void ComputeFields(uint8_t* record);
  // The column reader of the expression evaluator over this cursor's records: the node gets the value of
  // its field (cursor numbering), a string with its terminating zero, a BLOB read whole (a memo ending
  // in a zero byte), and the field's null flag; its `SourceTable` becomes this cursor when it has none.
  void GetColumnValue(const uint8_t* record, TExpToken& column);
  // Where GetColumnValue finds the column in a record image, when the compiled comparisons can read it
  // there: a field stored in the record, of a type they compare.
  bool LocateColumn(const TExpToken& column, TRecordField& located);
  // GetColumnValue for the evaluator, the cursor being the callback object.
  static void ReadColumn(void* cursor, const uint8_t* record, TExpToken& column);

  // ---- The cursor as the evaluator's source table (TEXTSEARCH, TEXTOCCURS, LASTAUTOINC)
  std::string_view ExpTableName() const override { return tableName_; }
  // The column's current value (as the column reader left it) searched for the words.
  bool ExpTextSearch(const TExpToken& column, std::string_view words) override;
  int32_t ExpTextOccurs(const TExpToken& column, std::string_view words) override;
  int32_t ExpLastAutoIncValue() override { return GetLastAutoIncValue(); }

  // 0 with the current record copied, else 8705 at BOF, 8706 at EOF or 8709 without a current record
  // (the buffer zero-filled). With `lock` the edit begins: the record as read is kept for the triggers,
  // and it is locked (pessimistic protocol) or found unchanged (8708, both protocols unless `Exclusive`).
  int32_t GetCurRecord(uint8_t* record, bool lock);
  // 0 with a copy of the current record for appending (no auto-increment values, id or hash), or 8709.
  int32_t CloneCurRecord(uint8_t* record);
  // The record into a free slot with its keys in every index and its words; the record's next-free word
  // then holds its number. 11013 on a read-only cursor; 9732, 9730, 9731 and 9729 (a duplicate in a unique
  // index) before anything is written. Triggers and the error event run unless `NoTriggers`.
  void AppendRecord(uint8_t* record, bool reposition, bool computeHash, bool skipKeyCheck = false,
                    bool keepAutoIncValues = false, bool keepNextFree = false);
  // The `count` record images lying one after the other from `images` appended in their order, as
  // AppendRecord(image, false, true) each, their hashes worked out side by side first.
  void AppendBatch(uint8_t* images, size_t count);
  // The `count` record images lying one after the other from `images` appended in their order, as
  // AppendRecord(image, false, false, true) each. A local result table without triggers, BLOBs or
  // filters, outside a transaction, writes the records first and then the keys of each index, those
  // past its greatest key in runs on its rightmost leaf; a failure among the keys leaves the records
  // whose keys had not gone in without them, as a failed append leaves its own record.
  void AppendRecords(uint8_t* images, size_t count);
  // The current record replaced; only changed keys and words are written. 8708 when another cursor
  // changed or deleted it since GetCurRecord (optimistic protocol), 8709 without a current record.
  void ModifyRecord(uint8_t* record, bool releaseLock, bool reposition, bool skipKeyCheck = false);
  // `record` as last read: 8708 when the stored record differs (unless `Exclusive`); 8709 without a
  // current record. The slot joins the free-record list.
  void DeleteRecord(uint8_t* record, bool reposition);
  // Ends an edit without writing: the pessimistic lock is released.
  void CancelRecord();
  // The head of the free-record list (a freed slot, or a new one after the last), pinned; the list
  // moves on. 8962 for a list that leads to a record in use or out of the file.
  TRecord* AllocateRecord();
  // The slot AllocateRecord will give. A list whose head is a record in use, or whose head links out of
  // the file, is made anew from the free slots first; 8962 when that does not mend it, or for a head out
  // of the file.
  int32_t FreeRecordHead();
  // The free-record list linked anew through every free slot, in slot order.
  void RebuildFreeRecords();
  // Status free, pushed on the free-record list.
  void FreeRecord(TRecord* record);

  // ---- Full-text index (cursortext.cpp)
  // Index 31 holds one 68-byte key per distinct non-stop word of each text-indexed field of a record.
  // The record operations make index 31 the active description (the caller restores its own) and do
  // nothing when it has no fields.

  bool IsTextIndexedField(int32_t fieldNumber);
  void InsertRecordWords(const uint8_t* record, int32_t recordNumber);
  // Repair and alter table: memo fields read whole.
  void InsertAllRecordWords(uint8_t* record, int32_t recordNumber);
  // From `oldRecord` to `record`; true when a key changed.
  bool UpdateRecordWords(const uint8_t* record, int32_t recordNumber, const uint8_t* oldRecord);
  void DeleteRecordWords(const uint8_t* record, int32_t recordNumber);
  // False at the first word whose key is missing or leads to another record.
  bool VerifyRecordWords(uint8_t* record, int32_t recordNumber);
  void InsertFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordNumber,
                        int32_t recordId, std::string_view text);
  // Old keys with the old id (a missing one skipped), new keys with the new id; true when a key changed.
  bool UpdateFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordNumber,
                        std::string_view oldText, std::string_view newText, int32_t oldRecordId,
                        int32_t newRecordId);
  // Deletes the keys the index holds; never 8965.
  void DeleteFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordId,
                        std::string_view text);
  bool VerifyFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordNumber,
                        int32_t recordId, std::string_view text);
  // The engine's splitter with the table's space and include sets, the list in the table's locale.
  void SplitWords(const std::string& tableName, const std::string& fieldName, bool wildcards, bool counting,
                  TLocaleStringList& words, std::string_view text);
  // TEXTSEARCH: every search word in the value (a trailing asterisk makes a prefix; stop words pass).
  bool TextSearch(const std::string& fieldName, std::string_view value, std::string_view search);
  // TEXTOCCURS: the occurrences in the value of every word the search names.
  int32_t TextOccurs(const std::string& fieldName, std::string_view value, std::string_view search);
  // As KeyExists, and the leaf entry leads to `recordNumber` and every branch entry carries its child's
  // first key.
  bool KeyExistsForRecord(const uint8_t* key, int32_t recordNumber);

  // ---- BLOB access (cursorblob.cpp)
  // An open BLOB's whole value lives in one of the cursor's BLOB buffers; the record's 4-byte reference
  // then holds its handle (negative), and the field's null byte says whether the value is non-empty.
  // Field numbers are cursor numbers, or table numbers with `tableNumbering`; 9985 for no such field,
  // 10753 for a field that is no BLOB, 10030 for a field that holds no handle of this cursor.

  // Opens the field's BLOB of `record` and returns its size. A handle of this cursor is opened again:
  // the count goes up, and opening it read-write (mode 2) makes it read-write (and non-transient when
  // `transient` is off). 9998 for another negative value, 9494 beyond 128 open BLOBs, 8708 when the
  // record was deleted or replaced meanwhile, 8963 for a damaged chain, 8711 for one that ends early.
  int32_t OpenBlob(int32_t fieldNumber, uint8_t* record, bool insideCall, bool transient, bool tableNumbering,
                   uint8_t openMode);
  // One open released; at 0 the field gets its chain back (first block and version) and the buffer is
  // freed.
  void FreeBlob(int32_t fieldNumber, uint8_t* record, bool freeFlag, bool tableNumbering);
  // FreeBlob for every field of the record that holds one of this cursor's handles; a remote cursor
  // sends REQUEST_FREEBLOB only for a value whose count reaches 0 and that the server holds open.
  // `received`: the record as a server sent it; a field still holding the reference it arrived with
  // names the server's value and is left alone.
  void ReleaseRecordBlobs(uint8_t* record, bool tableNumbering, const uint8_t* received = nullptr);
  // Every open BLOB (`all`) or only the transient ones, the latest opened first.
  void FreeAllBlobs(bool all, bool insideCall = false);
  // FreeBlob for every non-null field of the record whose open BLOB is unmodified or transient.
  void FreeUnmodifiedBlobs(uint8_t* record);
  // Every BLOB field of the record opened as an independent copy (mode 3).
  void CloneBlobs(uint8_t* record, bool tableNumbering);
  // Up to `count` bytes from `offset` (none from the size on); the bytes copied. 9998 for a negative
  // offset, 10029 for a negative count.
  int32_t GetBlob(int32_t fieldNumber, const uint8_t* record, bool tableNumbering, int32_t count,
                  int32_t offset, void* destination);
  // Only on a BLOB open read-write (11013 otherwise): `count` bytes at `offset`, the value grown with
  // zero bytes when shorter; the null byte follows the size. 9998 / 10029 for a negative offset / count
  // or an end beyond 2 GB.
  void PutBlob(int32_t fieldNumber, uint8_t* record, bool tableNumbering, int32_t count, const void* source,
               int32_t offset);
  // Only on a BLOB open read-write (11013 otherwise): the size set, growing with zero bytes or cutting.
  void TruncateBlob(int32_t fieldNumber, uint8_t* record, bool tableNumbering, int32_t size);
  int32_t GetBlobSize(int32_t fieldNumber, const uint8_t* record, bool tableNumbering);
  // The open BLOB of a field value; 10030 for anything else.
  TBlobBuffer* ValidateBlobHandle(int32_t value);
  // The position of an open BLOB in opening order; -1 when it is not open in this cursor.
  int32_t FindOpenBlob(const TBlobBuffer* buffer) const { return openBlobs_.IndexOf(buffer); }
  int32_t OpenBlobCount() const { return openBlobs_.Count(); }
  // Every BLOB field of a table record opened (transient, read-write) and cut to 0 (deletion, repair).
  void EmptyBlobFields(uint8_t* record);
  // The version stamp a BLOB field of a record image holds after its reference.
  int32_t GetBlobVersion(int32_t fieldNumber, const uint8_t* record, bool tableNumbering);
  void SetBlobVersion(int32_t fieldNumber, uint8_t* record, int32_t version, bool tableNumbering);
  // First blocks and versions from one record to the other; the null byte goes along with a handle.
  void CopyBlobFieldValues(const uint8_t* source, uint8_t* target, bool tableNumbering);
  // Post-time duties over the BLOB fields of `record` that hold handles of this cursor: a new table BLOB
  // version for each modified one; the modified ones written into their chains (true when one was);
  // each field's handle replaced by its chain (first block and version).
  void StampBlobVersions(uint8_t* record, bool tableNumbering);
  bool WriteOpenBlobs(uint8_t* record, bool tableNumbering);
  void TransferBlobHandles(uint8_t* record, bool tableNumbering);
  // Blocks that hold the bytes of a value from `done` on to `total`: at least 1.
  int32_t BlobBlocksNeeded(int64_t total, int64_t done);

  // ---- Table creation and definition validation (cursorcreate.cpp)

  // Creates the table of `TableName` on the closed cursor (which must be `Exclusive` and not `ReadOnly`)
  // after validating the definitions, which get their completions written back. `indexes` holds the
  // primary index at 0, the `indexCount` secondary indexes from 1 and the full-text index at 31. A stop
  // word list or set that is none or all zero keeps the engine's default. Leaves the cursor open when
  // `openAfterCreation` is set, else closed.
  void CreateTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                   const std::string& password, const std::string& description, int32_t indexPageSize,
                   int32_t blobBlockSize, int32_t lastAutoIncValue, const TStringList* stopWords,
                   const TCharSet& spaceChars, const TCharSet& includeChars, bool overwrite,
                   std::span<TFieldDescriptor> fields, int32_t indexCount,
                   std::array<TIndexDescriptor, kIndexSlotCount>& indexes, bool openAfterCreation);
  // The checks of the table, field and index definitions against the engine limits, in a fixed order.
  void ValidateTableDefinition(uint32_t localeId, bool encrypted, const std::string& password,
                               int32_t indexPageSize, int32_t blobBlockSize,
                               std::span<TFieldDescriptor> fields, int32_t indexCount,
                               std::array<TIndexDescriptor, kIndexSlotCount>& indexes, bool computedAllowed);
  // Trims names, completes sizes and, with `assignOffsets`, the record offsets of the stored fields.
  void ValidateFieldDefs(bool assignOffsets, std::span<TFieldDescriptor> fields, bool computedAllowed);
  // Completes names, field counts and key sizes of entries 0..indexCount and of the full-text entry.
  void ValidateIndexDefs(int32_t indexPageSize, std::span<const TFieldDescriptor> fields, int32_t indexCount,
                         std::array<TIndexDescriptor, kIndexSlotCount>& indexes);
  // The page size of a work table: 4096 while its longest key (record identification included) is at
  // most 256 bytes, 8192 up to 512, else 16384. Entry 0 is completed as table creation does; key fields
  // are found by stored number among `fields` (10023 when one is missing, 12292 for a BLOB field).
  int32_t DefaultIndexPageSize(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                               std::array<TIndexDescriptor, kIndexSlotCount>& indexes);
  // Whether a restructure must convert a field's values: number, type, a plain integer made
  // auto-increment, physical size, scale, required flag, character case, compression, or the default,
  // minimum or maximum text (case aside) changed.
  static bool FieldDefsDiffer(const TFieldDescriptor& oldField, const TFieldDescriptor& newField);
  // Whether the index's keys must be built anew: a changed key layout or flag, or a key field whose
  // table definition differs from its new one in `newFields`. 9985 for a new key field that is neither
  // among `newFields` nor RecordID or RecordHash.
  bool IndexNeedsRebuild(const TIndexDescriptor& oldIndex, const TIndexDescriptor& newIndex,
                         std::span<const TFieldDescriptor> newFields);
  // After a restructure: every key field number becomes the position of the field that had it (RecordID
  // and RecordHash stay), then every field's number its position; indexes keep their pages.
  void RenumberDefinitions();
  // Lays the computed fields out behind the stored record (each at the record size so far, which grows
  // by its physical size + 1; 9477 beyond the record limit) and sets every field's origin as opening does.
  void LayoutComputedFields();

  // ---- Index management (cursorindexmgmt.cpp)
  // Each operation needs the cursor open, `Exclusive` (10253) and not `ReadOnly` (11013), and leaves the
  // active index it found (reloaded from its descriptor) at its end, also on failure.

  // Builds the index over every record. Key size and field count are filled into the descriptor first
  // (10026 for a key that is empty or too long for a page). A duplicate key of a unique index asks the
  // data-lost callback (cause 1; without a callback the answer is continue); with `removeDuplicates`
  // nothing is asked. Records are discarded only once the build has completed; a build that is stopped
  // gets the index file back from its backup, and the table its former indexes. Options A and B only
  // travel to a server.
  void AddPrimaryIndex(TIndexDescriptor& descriptor, bool removeDuplicates, uint8_t optionA, uint8_t optionB);
  void AddSecondaryIndex(TIndexDescriptor& descriptor, bool removeDuplicates, uint8_t optionA,
                         uint8_t optionB);
  // By name, blanks around it and case not counted (an empty name is the primary index); 10022 for none.
  // Afterwards the primary index is active and the cursor at the beginning.
  void DeleteIndex(const std::string& name);
  // Leaves only the default primary index.
  void DeleteAllIndexes();
  // Frees the index's pages (not those of the default primary index) and removes its descriptor
  // (`removeSlot`: the later secondary slots move down; otherwise only its root goes). A user primary
  // index gives way to the default one, rebuilt over the records with `rebuildDefaultPrimary`.
  void DropIndex(int32_t number, bool rebuildDefaultPrimary, bool removeSlot);
  // At open, for an index file made anew: the default primary index over the records and an empty
  // full-text index, under the table write lock.
  void BuildDefaultIndexes();
  // The record count and the RecordID index 0 from the live record slots.
  void BuildDefaultPrimaryIndex();
  // The subtree of `page` in the active index onto the free-page list.
  void FreeIndexPages(int32_t page);
  // The keys of the live record slot `recordNumber` leave the listed indexes, its words and BLOB blocks
  // go, the record count drops and the slot joins the free-record list; no trigger, no lock. 8965 when
  // an index lacks the record's key.
  void DiscardRecord(int32_t recordNumber, std::span<const uint8_t> indexes);
  // The index file's backup in `databasePath` (a database folder), forwarded to the table.
  void SaveIndexBackup(const std::string& databasePath);
  void RestoreIndexBackup(const std::string& databasePath, bool keepCurrent, bool deleteBackup);
  void EmptyIndexFile();
  void DiscardBuffers(bool trim, bool rereadHeaders, bool rereadIndexDescriptors);

  // ---- Table operations (cursortableops.cpp)
  // Delete, rename and optimize need a closed cursor (10031), empty and copy an open one. A table whose
  // files another handle holds open, in any database or process, is neither deleted nor renamed nor
  // optimized (11013).

  // The table's files deleted, after GetDataHeader (11010 missing, 12036 foreign, 10498 password).
  void DeleteTable();
  // The table's files renamed in the same database.
  void RenameTable(const std::string& newName);
  // Every record, key, word and BLOB gone (`Exclusive`, not `ReadOnly`); the cursor at the beginning.
  void EmptyTable();
  // Rewrites the table in the order of the index (an empty name: the primary index) without free record
  // slots, keeping record ids and hashes; the old files are deleted (`noBackup`) or kept under the backup
  // extensions. Returns the number of records copied. The option only travels to a server.
  int32_t OptimizeTable(const std::string& indexName, bool noBackup, uint8_t option);
  // The records of the cursor's view (its index, range and filters) into a new table of that name in the
  // destination database (an empty name: the cursor's own), replacing one that exists; with
  // `copyIndexes` the indexes over copied fields come along. The cursor ends at EOF.
  void CopyTable(const std::string& destinationDatabase, const std::string& destinationTable,
                 bool copyIndexes, uint8_t option);
  // Copies of the open table's index header and BLOB header (only with BLOB fields); false otherwise.
  bool GetIndexHeader(TDataHeaderImage& header);
  bool GetBlobHeader(TDataHeaderImage& header);
  // Version bytes 0 to 5: the formats before 4.00, whose data header has 127 bytes.
  static constexpr uint8_t kLastOldTableVersion = 5;
  static constexpr size_t kOldDataHeaderSize = 127;
  // The seed pair of the strings an old encrypted table keeps scrambled in its header (the password and
  // the description); the upgrade unscrambles them with the same pair.
  static constexpr uint8_t kOldHeaderSeedLow = 0x3C;
  static constexpr uint8_t kOldHeaderSeedHigh = 0xC3;
  // An old 127-byte data header in the current layout: record count 0, index page size 4096, the last
  // auto-increment value the last record id, no password digest. `password` gets the password text the
  // old header keeps (empty when the table is not encrypted).
  static void ConvertOldDataHeader(const TDataEngine& engine, const uint8_t* old, TDataHeaderImage& header,
                                   std::string& password);
  // The closed table's files take the backup extensions (an older backup replaced).
  void BackupTableFiles();
  // The closed table's files move into `target` under `name`.
  void MoveTableTo(TDataDirectory& target, const std::string& name);

  // ---- Alter table (cursoralter.cpp)
  // Gives the closed table (`Exclusive`, not `ReadOnly`) new definitions and properties. Each new field's
  // number names the old field whose values it takes; a new number is a new field. When the record layout
  // or a physical property changes the records are copied into a new table, which replaces the old one
  // only when the copy completed; otherwise the definitions are rewritten in place. Losses go to the
  // data-lost callback, whose stop leaves the table as it was. A last auto-increment value of -1, no
  // stop-word list and all-zero sets keep the current ones.
  void AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                  const std::string& password, const std::string& description, int32_t indexPageSize,
                  int32_t blobBlockSize, int32_t lastAutoIncValue, const TStringList* stopWords,
                  const TCharSet& spaceChars, const TCharSet& includeChars, bool noBackup,
                  std::span<TFieldDescriptor> fields, int32_t indexCount,
                  std::array<TIndexDescriptor, kIndexSlotCount>& indexes);
  // The table built as `workName` in `workDirectory` takes this closed table's name; the old files keep
  // the backup extensions unless `noBackup`. The table is wholly old or wholly new whenever the process
  // dies: an intent record lets the next user complete an interrupted swap.
  void SwapInTable(TDataDirectory& workDirectory, const std::string& workName, bool noBackup);
  // Alter's path when only indexes or full-text parameters change: the changed indexes are rebuilt over
  // the records, under a backup of the index file that a stop of `loss` puts back; records that violate
  // a new unique index are dropped only once the walk completed.
  void RebuildAlteredIndexes(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                             const std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                             const TLocaleStringList& words, const TCharSet& spaces, const TCharSet& includes,
                             bool noBackup, TLossQuestion& loss, TProgressStepper& stepper);

  // ---- Repair and verify (cursorrepair.cpp)
  // Checks the closed table's headers, records, BLOB chains, indexes and counters, logging one line per
  // finding; unless `verifyOnly` it mends them, rebuilding every index when one does not match the
  // records. Verify writes nothing. Needs `Exclusive` (10253), a closed cursor (10031) and, to repair, not
  // `ReadOnly` (11013). `restampBlobVersions` (the upgrade) gives chains the version their record names.
  // True when the table was sound.
  bool RepairTable(bool verifyOnly, bool restampBlobVersions, bool progressWanted, bool logWanted,
                   bool forceIndexRebuild);
  // The chain of one BLOB field from block `first` of record `recordNumber`: false at a finding (logged);
  // a repair cuts or re-links the chain and may set `first` to 0.
  bool CheckBlobChain(bool verifyOnly, int32_t& first, int32_t version, int32_t recordNumber,
                      int32_t recordId, bool restampVersions);
  friend class TTableRepair;

  // ---- Delimited text (cursordelimited.cpp)
  // `fields` in file column order; on import a null entry skips its column. A server session only
  // reads and writes files inside its database's folder.

  // Appends the file's records; the number appended (0 for a remote cursor). 11309 for malformed text.
  int32_t ImportTable(const std::string& fileName, char delimiter,
                      std::span<const TFieldDescriptor* const> fields, const std::string& dateFormat,
                      const std::string& timeFormat, char decimalSeparator, bool fieldNamesFirst,
                      bool progress);
  // Writes the records of the cursor's view; the number written. 11310 for a value without text.
  int32_t ExportTable(const std::string& fileName, char delimiter,
                      std::span<const TFieldDescriptor* const> fields, const std::string& dateFormat,
                      const std::string& timeFormat, char decimalSeparator, bool writeFieldNames,
                      bool progress);

  // ---- Table streams (cursorstream.cpp)
  // Modes: 0 plain records; 1 each with its physical record number, record id, hash and status; 2 only
  // the changed records, loaded as inserts, updates and deletes. A malformed stream raises 11312 at its
  // first bad byte; records stored before it stay.

  std::vector<uint8_t> SaveToStream(uint8_t mode, bool progress);
  // Stream fields land on the table fields of the same name; `updateErrors`: mode 2 asks the
  // update-error callback about each failed record.
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool progress, bool updateErrors);

  // ---- Record blocks (cursorblocks.cpp)
  // `records` holds count record images, `bookmarks` count bookmarks of the bookmark size, slot i of one
  // belonging to slot i of the other. Reads return 0, 8705 or 8706 and set `count` to the records read.
  // Add, update, delete and refresh never raise for a record: each image carries its status (byte 0:
  // 0 done, 1 gone or deleted, 2 failed) and code (bytes 1 to 4).

  // Per cursor field one item: a presence byte and the physical-size bytes, or for a BLOB field nine
  // bytes (presence, int32 length, 4 unused) followed by an item with its bytes.
  using TFieldValueItems = std::vector<std::vector<uint8_t>>;
  int32_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  int32_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  int32_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  int32_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The block starts with record `recordNumber` of the view.
  int32_t ReadAbsoluteRecordBlock(int32_t recordNumber, int32_t& count, uint8_t* bookmarks, uint8_t* records);
  // The block starts `offset` records after the bookmark's record; `keepPosition` returns there after.
  int32_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, uint8_t* bookmarks,
                                  uint8_t* records, int32_t& count, bool keepPosition);
  void RefreshRecordBlock(int32_t n, uint8_t* records, uint8_t* bookmarks);
  // One record: `record` is the image the values go into, `bookmark` receives its bookmark; `count`
  // becomes 1 when it was stored.
  void AddRecordBlock(int32_t& count, const TFieldValueItems& fieldValues, uint8_t* bookmark,
                      uint8_t* record);
  void UpdateRecordBlock(int32_t& count, const TFieldValueItems& fieldValues, uint8_t* bookmark,
                         uint8_t* record);
  void DeleteRecordBlock(int32_t n, int32_t& count, uint8_t* bookmarks, uint8_t* records);

  // ---- Upgrade (cursorupgrade.cpp)
  // Converts the closed table (`Exclusive`, not `ReadOnly`) from a format before 4.00 into the current
  // one: its records, BLOBs and index definitions go into a work table that is repaired (keys built)
  // and swapped in only when all three files were converted; the old files keep the backup extensions.
  // A current table is only logged as such and not touched. Old encrypted tables raise 10498.
  void UpgradeTable(bool progressWanted, bool logWanted);
  // A minimum, maximum or default text of a table before 3.00, written in the locale `settings` describe,
  // in its canonical form: DATE, TIME and NOW become the CURRENT_ keywords, dates, times and numbers
  // their SQL texts. A text that does not parse is kept.
  static std::string ConvertOldConstraintText(const std::string& text, TFieldDataType type,
                                              const TLocaleFormatSettings& settings);
  friend class TTableUpgrade;

  // ---- Navigation (cursornav.cpp)
  // Positions in the active index (logical record numbers count the whole index) or, in physical order,
  // on the visible-record bitmap, which never holds a free record slot. Range and filters decide what
  // is visible; BOF and EOF both set with no current record is the cleared position.

  // The first (last) visible record with BOF (EOF) set; both set on an empty view.
  void SetToBegin();
  void SetToEnd();
  // True when the cursor then stands on record number n of its view.
  bool SetToRecNo(int32_t n);
  // 0 with the next (previous) record copied into `record`, or 8706 (8705) with `record` zeroed. The
  // buffer may be null; it holds the cursor's record size.
  int32_t GetNextRecord(uint8_t* record);
  int32_t GetPriorRecord(uint8_t* record);
  // As SetToBegin then GetNextRecord, under one read bracket and without first landing on the record
  // only to step off it again.
  int32_t GetFirstRecord(uint8_t* record);
  // As up to `count` GetNextRecord calls into consecutive record-size slots, `filled` of them filled; 0
  // while a record was read. In physical order the records after the first come from one walk over the
  // cached records under one read bracket (with filters, over those that each passed unchanged). With
  // `leading` > 0 that walk copies only the first `leading` bytes of each record (never less than its
  // header) and leaves the rest of the slot as it stands, for a reader that looks at the leading fields.
  int32_t GetNextRecords(uint8_t* records, int32_t count, int32_t& filled, size_t leading = 0);
  // Nothing for code 0; else raises it naming the database and table, `text` as extra context.
  void RaiseError(uint16_t code, const std::string& text = {}) const;
  bool IsInTransaction() const;
  // Records the data file may read in one run from the current record (1 at least).
  int32_t CountReadAheadRecords(int32_t maximum, int direction);
  int64_t ReadAheadCalls() const { return readAheadCalls_; }
  int64_t ReadAheadRecords() const { return readAheadRecords_; }

  // Positioning steps for the other cursor operations; callers hold the read (or write) bracket.
  void ClearPosition();
  // Direction 0 none, 1 forward, 2 backward: the current record into the current record buffer
  // (cleared without one).
  void LoadCurrentRecord(int direction);
  // The record into the current record buffer from the scan run, when it holds a current copy.
  bool LoadScannedRecord(int32_t number);
  // The record into the current record buffer for a forward walk in index order over records that lie
  // together in the data file, read past a full cache into the scan run; false where the fetch should.
  bool LoadRunRecord(int32_t number);
  // Physical record n as the current record (table streams); releases the table read lock.
  void LoadPhysicalRecord(int32_t n);
  void MoveFirst();
  void MoveLast();
  void MoveBy(int32_t n);
  // Positions on `key` of the active index; with `nearest` on the first entry not less than it. With
  // `keepFlags` BOF and EOF stay only when the record found is still the first or the last. True when
  // found.
  bool SeekKey(const uint8_t* key, bool nearest, bool keepFlags);
  bool SeekKeyCounting(const uint8_t* key);
  void SeekLogicalRecord(int32_t n);
  void SeekPhysicalRecord(int32_t n);
  void SyncPhysicalPosition();
  void ResyncToCurrentRecord();
  // After a change: back onto the current record when still visible, else its neighbour; loads it.
  void Reposition();
  // The range bounds and, while filtering, the visible-record bitmap and its count anew.
  void RefreshRangeAndFilters();
  // After this cursor wrote or deleted physical record `recordNumber`: bounds, bitmap and count.
  void RefreshAfterWrite(int32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RefreshAfterDelete(int32_t recordNumber, const uint8_t* record);
  // Moves off records the range or filters reject; direction 0 or 1 forward first, 2 backward first.
  void SkipRejected(int direction);
  // The key of the entry the cursor stands on (zeros without one), into `CurrentKey`.
  const TKeyBuffer& GetCurrentKey();

  // ---- Search, ranges and bookmarks (cursorsearch.cpp)

  // Key search in the active index with a record (or, with `keyGiven`, a raw key); `fieldCount` 0 is all
  // fields, `partialLength` characters of the next string field. The record under the cursor goes to
  // `recordOut` (may be null) in every case. True when a matching record was found.
  bool Find(bool keyGiven, const uint8_t* recordOrKey, int32_t fieldCount, int32_t partialLength,
            bool nearest, uint8_t* recordOut);
  // Search by up to 128 table field numbers with the values of `values`.
  bool Locate(int32_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values, bool caseInsensitive,
              int32_t partialLength, uint8_t* recordOut);
  // The first index (0, then 1..index count) whose leading fields are those given; -1 when none.
  int32_t FindMatchingIndex(int32_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                            bool allowPrefix = true, bool compareDescending = false);
  bool IndexMatchesFields(const TIndexDescriptor& wanted, const TIndexDescriptor& index,
                          bool compareDescending, bool allowPrefix);
  // A missing bound (null) leaves the range open on that side. Without `reposition` the current record
  // is not sought within the new range: for a caller that moves to an edge of it next.
  void SetRange(bool keyGiven, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                int32_t endFieldCount, bool reposition = true);
  void ResetRange();
  void ComputeRangeBounds();
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void MarkRangeActive();
  void ClearRange();
  // Bookmarks of GetBookmarkSize bytes.
  void GetBookmark(uint8_t* bookmark);
  void ClearBookmark(uint8_t* bookmark) const;
  int CompareBookmarks(const uint8_t* left, const uint8_t* right) const;
  // True with `keepFlags`; else whether the cursor stands exactly on the bookmark.
  bool SetToBookmark(const uint8_t* bookmark, bool keepFlags, bool skipChangeCheck);
  // The server's restoring of its client's position before a request of that client's cursor.
  void RestorePosition(const uint8_t* bookmark, bool bof, bool eof);
  // Exact search of the record's key; the record found goes to `recordOut`.
  bool FindRecordByKey(const uint8_t* record, uint8_t* recordOut);
  // The same for a unique active index, leaving the cursor where it stands: a caller that only wants
  // the record (a join's lookup per outer row) pays neither for the leaf kept nor for the position.
  bool ReadRecordByKey(const uint8_t* record, uint8_t* recordOut);
  // ReadRecordByKey for up to kKeyBatch records at once: `found[i]` tells whether `records[i]`'s key is
  // there, its record going to `outs[i]`. The lookups go level by level, so that the pages and records
  // of all of them are on their way from memory before the first is searched.
  static constexpr size_t kKeyBatch = 16;
  void ReadRecordsByKey(std::span<const uint8_t* const> records, std::span<uint8_t* const> outs, bool* found);
  // Nearest search on the first `fieldCount` fields of the record's key.
  bool FindPartialKey(const uint8_t* record, int32_t fieldCount);
  // Whether the active index holds a key whose first `fieldCount` fields are the record's, by one
  // descent that leaves the cursor where it stands; `beyond` tells that the index holds no key at or
  // above them. Filters and the range are not looked at.
  bool HoldsKeyPrefix(const uint8_t* record, int32_t fieldCount, bool& beyond);
  // Exact search of a key (its record id left out in an index that is not unique); the logical record
  // number is not updated.
  bool FindKeyExact(const uint8_t* key);
  // Whether the current record's key equals `key` over `length` bytes.
  bool KeyMatchesCurrent(const uint8_t* key, int32_t length);

  // ---- Cursor filters (cursorfilters.cpp)
  // Up to 64 filters; the visible-record bitmap is the range's records AND every active filter's bitmap,
  // and never holds a free record slot.

  // The new filter, inactive. 9482 for a 65th filter; 10051 for a text that does not parse or verify,
  // or is not boolean, and for neither text, tree nor callback. A tree handed over (`ownsExpression`)
  // is freed also when the filter cannot be made.
  TFilter* AddFilter(void* callbackData, const std::string& text, TExpToken* tree, bool ownsExpression,
                     TFilterCallback callback, bool evaluateAfter, bool withEstimates, bool caseInsensitive,
                     bool noPartialCompare);
  // Null stands for every filter; 10050 for a filter the cursor does not have.
  void DropFilter(TFilter* filter, bool localOnly = false);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  void SetFilterParams(TFilter* filter, void* callbackObject, TColumnReader columnCallback, uint32_t locale);
  int32_t FilterCount() const { return static_cast<int32_t>(filters_.List.size()); }
  TFilter* GetFilter(int32_t n) const { return filters_.List[static_cast<size_t>(n)].get(); }
  double FilterTime() const {
    SettleRemoteState();
    return filters_.Time;
  }
  void UpdateFilterState();
  void EvaluateFilter(TFilter& filter);
  void EvaluateAllFilters();
  void CombineFilterBitmaps();
  void CombineRecordBit(int32_t recordNumber);
  void BuildFilterKeyList();
  void ClearFilterKeyList();
  bool RecordPassesFilters(int32_t recordNumber, const uint8_t* record);
  void RecordChangedForFilters(int32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void UpdateFilterKeyList(int32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RecordDeletedForFilters(int32_t recordNumber, const uint8_t* record);
  void RemoveFromFilterKeyList(const uint8_t* record);
  bool HasActiveCallbackFilter() const;
  void BuildRangeBitmap();
  // After a change of the list or its flags: the filter state, the range bounds, `evaluate` (may be
  // empty), the combination, the key list and the position, under the read lock.
  void RefreshFilterView(const std::function<void()>& evaluate);
  // 10050 (after the state update) for a filter the cursor does not have; null stands for all.
  void RequireFilter(const TFilter* filter);
  void SetFiltersActive(TFilter* filter, bool active);
  // The requests of a remote cursor: a new filter (its handle and level come back), and a drop,
  // activation or deactivation (handle 0: every filter), answered with the cursor state.
  void RemoteAddFilter(TFilter& filter, bool withEstimates);
  void RemoteFilterChange(uint16_t code, int32_t handle);
  // The handle a drop, activation or deactivation of `filter` names (null: 0, every filter). A filter
  // whose add is still unanswered is named by 0 when it is surely the server's only filter of the
  // cursor; otherwise its answer is read first, and a failure it reported raised.
  int32_t RemoteFilterHandle(TFilter* filter);
  // A filter whose add failed after it went without waiting leaves the list.
  void SetAsideRefusedFilter(TFilter* filter);
  // The column resolver of filter texts: a table field by name.
  static bool ResolveFilterColumn(void* cursor, TExpToken* column);
  // The kept prepared trees of filter texts: a copy of the one for this text, flags and the cursor's
  // locale whose columns still resolve alike (null when there is none), and keeping one.
  // A copy of the kept tree of the text, and in `plan` the entry's plan; null when none is kept.
  TExpToken* CopyPreparedFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare,
                                TFilterPlan*& plan);
  void KeepPreparedFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare,
                          const TExpToken& tree);
  bool PreparedColumnsHold(const TExpToken* tree);

  // ---- Filter optimizer (cursoroptimizer.cpp)
  // Levels: 0 none (records are read), 1 partial, 2 full (index keys alone). Whatever index a routine
  // makes active is restored by its caller.

  uint8_t OptimizeCondition(TExpToken& node, bool withEstimates);
  static uint8_t AndOptimizeLevel(uint8_t a, uint8_t b);
  static uint8_t OrOptimizeLevel(uint8_t a, uint8_t b);
  bool ReorderAndConditions(TExpToken& node, bool withEstimates);
  bool ChooseIndexForField(int32_t fieldNumber, bool caseInsensitive);
  int32_t EstimateConditionCount(TExpTokenCode op, const TExpToken& column, const TExpToken* constant,
                                 int32_t partialLength);
  int32_t EstimateTextSearchCount(int32_t fieldNumber, const std::string& text);
  // The start key holds the value key on entry.
  void BuildRangeKeys(TExpTokenCode op, TFieldDataType type, int32_t dataSize, int32_t partialLength,
                      uint8_t* start, uint8_t* end, bool null, bool split);
  int32_t RangeKeyCount(const uint8_t* start, const uint8_t* end);
  void ScanRangeToBitmap(const uint8_t* start, const uint8_t* end, TDataBitmap& bitmap);
  // The records of the leaf entries from `position` of `first` on, along the leaf chain, up to `end`;
  // TTreeRestart when a fetch finds the files changed.
  void CollectLeafRun(const TPage& first, int32_t position, const uint8_t* end, TDataBitmap& bitmap);
  void EvaluateFilterOnBitmap(TDataBitmap& bitmap, TExpToken* expression, int mode, void* callbackData,
                              TFilterCallback callback);
  void RemoveDeletedFromBitmap(TDataBitmap& bitmap);
  bool TestRecordForFilter(const uint8_t* record, int32_t recordNumber, TDataBitmap& bitmap,
                           TExpToken* expression, void* callbackData, TFilterCallback callback);
  // The value key of a comparison's constant for the active index: null byte 1 and the key bytes, or
  // null byte 0 for a missing or NULL constant. False when the constant cannot take the field's key form.
  bool BuildValueKey(const TFieldDescriptor& field, const TExpToken* constant, uint8_t* key);
  // Every live record (1..last record number) into the bitmap.
  void SetLiveRecords(TDataBitmap& bitmap);
  // The records a record-by-record walk may read in one run from the record it stands on.
  int32_t CountFilterWalkAhead(int32_t maximum) const;
  // Lets writers in between two stretches of a record walk: true when a read lock was held and is
  // released now; the walk takes it back before its next read.
  bool PauseReadLock();
  int64_t ReadLockPauses() const { return readLockPauses_; }

  // ---- Remote branch (cursorremote.cpp)
  // A remote operation holds a `TRemoteCall` on the session around its whole exchange, callbacks
  // included: BeginCall ... EndCall. Its first item is nearly always `RemoteHandle`.

  void BeginCall();
  void EndCall();
  // Reconnects (asking the reconnect hook) when the connection is gone.
  void CheckConnected();
  void SetRequestCode(uint16_t code);
  void BeginRequest();
  void WriteParam(const void* bytes, size_t length);
  void WriteStringParam(const std::string& text);
  // Typed items of the request being built.
  TFrameWriter& Request();
  // The handle; the position (the current key of bookmark size, BOF, EOF).
  void WriteHandle();
  void WritePosition();
  void FinishRequest();
  // Sends the finished request and remembers its header, unless its code is one that leaves the
  // read-ahead of the record reads in force. `hold`: the reply is owed, and the request waits to go out
  // with the next one.
  void SendRequest(bool hold = false);
  // SendRequest and ReceiveReply. A request whose send failed goes once more after a reconnect; a reply
  // lost after the request went out, or a declined reconnect, raises 11276.
  void SendAndReceive();
  // Waits for the final reply, answering the server's callbacks (filter record, progress, status, log,
  // data loss, update error) through the cursor's own callbacks. A callback of another kind closes the
  // connection and raises 11285.
  void ReceiveReply();
  void CheckReply();
  // The next reply item into `dest` (at most `capacity` bytes); 15002 past the reply's end.
  size_t ReadParam(void* dest, size_t capacity);
  void ReadStringParam(std::string& text);
  TFrameReader& Reply();
  // The request code of the remembered header.
  uint16_t GetLastRequestCode() const { return remote_.LastRequest.Code; }

  // The cursor state block: logical and physical record number, record count, the table counters, the
  // current key, BOF and EOF; from the reply, or from the read-ahead buffer.
  void ReadCursorState();
  void ReadBufferedCursorState();
  // The whole reply becomes the read-ahead buffer, read from its first item.
  void KeepReply();
  // The next item of the read-ahead buffer (at most `capacity` bytes), its length returned; 15002 when
  // the length word or the bytes pass the end of the reply.
  size_t ReadBufferedItem(void* dest, size_t capacity);
  size_t SkipBufferedItem();
  size_t BufferedBytesLeft() const;
  // True when a read of `code` must go to the server: the read-ahead buffer is used up or holds the
  // reply of another request.
  bool NeedsRequest(uint16_t code) const;

  // Remote: REQUEST_REFRESH with the position, the state of the reply. Local: the read bracket with
  // change detection, which resynchronises on another cursor's or process's change.
  void Refresh();
  // Saves the change counters, recomputes range and filters, repositions on the current key (unless
  // not to `reposition`: for a caller that moves to an edge next).
  void Resync(bool reposition = true);
  // A remote SQL result cursor's handle, table name and its Exclusive, TempTable, ResultCursor and
  // SourceCursor bytes.
  void ReadCursorInfo();
  // A remote SQL result cursor takes the result of a new execution: its open BLOBs and filters go, the
  // read-ahead is forgotten, and the state block of the reply becomes its state.
  void ResetRemoteResult();
  // Whether the next execute may send this result's first read behind it: the last result was read
  // forward first, and in blocks of more than one record, which leave the server's position to the
  // client's next request, so that a read whose reply is dropped moves nothing the client relies on.
  bool ReadsAfterExecute() const;
  // Builds the first read of a result (REQUEST_GETNEXTRECORD from its beginning) as the request of the
  // session; its header.
  TFrameHeader BuildReadFromBegin();
  // After ResetRemoteResult: the reply of the read sent with the execute (`sent` its header) becomes the
  // read-ahead when the result stands at its beginning and the read succeeded; otherwise it is read and
  // dropped and the first GetNextRecord asks again. A lost connection here is left to that request.
  void TakeReadAfterExecute(const TFrameHeader& sent);
  // The stop words (none: -1 and no words) and the two character sets as items.
  void SendTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                           const TCharSet& includeChars);
  // Replaces the stop words and both sets by those of the reply; the parameters are then loaded.
  void ReceiveTextIndexParams();
  // The server's engine version (x 10000).
  int64_t GetServerVersion() const;
  // The shared table reads its headers and descriptors, or its four counters, from the reply or from
  // the read-ahead buffer.
  void ReadTableHeaders();
  void ReadTableCounters();
  void ReadBufferedTableCounters();
  // The field definitions of a remote SQL result cursor: uint16 count; per field its 768-byte descriptor
  // and, for a computed field, an int32 item with the length of its expression and the expression in
  // wire form. They become the cursor's definitions (SetResultFieldDefs), each computed field's tree
  // kept by the cursor under its descriptor's ExpressionId. 15002 for a malformed list.
  void ReadFieldDefs();
  // The definitions of an SQL result cursor: validated (computed fields allowed, offsets kept), copied
  // as the cursor's own; each computed field is laid out behind the record (offset := the record size,
  // which grows by its physical size + 1).
  void SetResultFieldDefs(std::span<TFieldDescriptor> definitions);
  // The expression tree of a computed field (its descriptor's ExpressionId); none for 0 or unknown.
  const TExpToken* ComputedExpression(uint32_t id) const;
  // Takes over the tree of a computed field and returns the ExpressionId that names it until the
  // definitions go.
  uint32_t AddComputedExpression(TExpToken* tree);

 private:
  TDataCursor(TDataDirectory& directory, bool attachOnly);

  // ---- Raising
  [[noreturn]] void Raise(uint16_t code, TErrorItems items = {}) const;
  // A remote branch that is not built yet.
  [[noreturn]] void RaiseRemoteNotBuilt() const;

  // ---- Remote branch internals (cursorremote.cpp)
  // REQUEST_CREATECURSOR with the database's server handle; the reply's handle becomes `RemoteHandle`.
  void CreateRemoteCursor();
  // REQUEST_FREECURSOR; a failed step skips the rest of the exchange and nothing is raised.
  void FreeRemoteCursor() noexcept;
  // REQUEST_OPENCURSOR (unless the reply was received), the table structure when the reply carries it,
  // the cursor state and the active index; then the definitions from the table.
  void OpenRemoteCursor(bool replyReceived);
  // REQUEST_CLOSECURSOR; failures are ignored, the caller releases the local state.
  void CloseRemoteCursor() noexcept;
  void RemoteGetDataHeader(TDataHeaderImage& header, std::string& password);
  void RemoteCreateTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                         bool encrypted, const std::string& password, const std::string& description,
                         int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                         const TStringList* stopWords, const TCharSet& spaceChars,
                         const TCharSet& includeChars, bool overwrite,
                         std::span<const TFieldDescriptor> fields, int32_t indexCount,
                         const std::array<TIndexDescriptor, kIndexSlotCount>& indexes);
  // The table properties of a create or alter request: locale id; user major and minor version;
  // encrypted; password; description; index page size; BLOB block size; last auto-increment value; the
  // text-index parameters.
  void WritePropertyItems(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                          bool encrypted, const std::string& password, const std::string& description,
                          int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                          const TStringList* stopWords, const TCharSet& spaceChars,
                          const TCharSet& includeChars);
  // The items that end a create or alter request: field count (2 bytes) and each field definition,
  // index count (1 byte), index definitions 0 to the index count and the full-text index definition.
  void WriteDefinitionItems(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                            const std::array<TIndexDescriptor, kIndexSlotCount>& indexes);
  void RemoteSetIndexName(const std::string& name, uint8_t number);
  // REQUEST_SETTOCURSOR: the position, then the other cursor's handle and position; the state of the reply.
  void RemoteSetToCursor(TDataCursor& other);
  // One whole exchange of the cursor: `items` after the handle, then `replyItems` read from the reply.
  void SimpleRemoteRequest(uint16_t code, const std::function<void()>& items,
                           const std::function<void()>& replyItems = {});
  // SimpleRemoteRequest for a request whose reply is the cursor state and nothing the caller needs before
  // its next request: where nothing can come between, it goes without waiting and `takeState` reads its
  // reply when a later exchange (or a look at the cursor's state) reaches it, in order. The request must
  // take the client position, or leave the server's position what the next request writes, and raise
  // no callbacks. True when it went without waiting.
  // `missed` hears, without raising, that the request failed or its answer was lost.
  bool RemoteRequestOwingState(uint16_t code, const std::function<void()>& items,
                               std::function<void()> takeState, const std::function<void()>& missed = {});
  void SettleOwedState() const;
  // The state a SetToBegin leaves, as far as the next request writes it: before the first record, no key.
  void StandBeforeFirst();
  // SimpleRemoteRequest whose reply is the cursor state, for a request that may change the table before
  // it fails (a load or an import keeps what it wrote): an error reply carries no state, so after one the
  // state is asked for on its own (REQUEST_REFRESH) and the first error raised. A lost connection is left
  // as it is.
  void RemoteRequestKeepingState(uint16_t code, const std::function<void()>& items);
  // The request of such an exchange, built and not yet sent; the caller holds the session's call.
  void BuildRemoteRequest(uint16_t code, const std::function<void()>& items);
  // ReceiveReply that finishes the exchange when a callback of the cursor raises: the callback is
  // answered with its initial values and its failure handed back for after the final reply.
  void ReceiveReplyKeeping(std::exception_ptr& callbackFailure);
  // One server callback of the cursor's kinds; its answer is filled in for the session to send.
  void AnswerRemoteCallback(TCallback& callback);
  // Cursor filters fill this: the first callback filter's verdict on a record; false without one.
  bool CallFilterCallback(const uint8_t* record, int32_t recordNumber, bool& passes);
  // The state block from the reply or from the read-ahead buffer.
  void ReadStateFrom(TFrameReader& reader, bool buffered);
  // The open table; 8709 on a closed cursor.
  TDataTable& OpenedTable() const;
  // GetNextRecords' walk on from the current record in physical order; it stops early (leaving the rest
  // to single reads) where the cursor's state asks for them.
  void WalkPhysicalRecords(uint8_t* records, int32_t count, int32_t& filled, size_t leading);

  // ---- Record block internals (cursorblocks.cpp)
  // GetNextRecord (GetPriorRecord) into the slots; the read's result, `filled` the slots filled. The
  // backward fill puts the records found into the first slots, in view order.
  int32_t FillForward(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled);
  int32_t FillBackward(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled);
  // A read request of `code` with `items` after the handle; the reply's result, state, count, records
  // and bookmarks, every length checked against the count asked for (15002 otherwise). A read by
  // bookmark that keeps the position (`keepPosition`) is put back there after a read in several replies.
  int32_t RemoteReadBlock(uint16_t code, const std::function<void()>& items, int32_t& count, uint8_t* records,
                          uint8_t* bookmarks, bool keepPosition = false);
  // The field value items into the record image (15002 for a malformed list).
  void ApplyFieldValues(const TFieldValueItems& fieldValues, uint8_t* record);
  // REQUEST_REFRESHRECORDBLOCK or, with `count`, REQUEST_DELETERECORDBLOCK sent for n slots.
  void SendRecordSlots(uint16_t code, int32_t n, uint8_t* records, uint8_t* bookmarks, int32_t* count);
  // REQUEST_ADDRECORDBLOCK or REQUEST_UPDATERECORDBLOCK, sent or run here.
  void WriteRecordBlock(uint16_t code, int32_t& count, const TFieldValueItems& fieldValues, uint8_t* bookmark,
                        uint8_t* record);
  void WriteLocalRecordBlock(bool update, int32_t& count, const TFieldValueItems& fieldValues,
                             uint8_t* bookmark, uint8_t* record);

  // ---- Lifecycle steps
  void ClearDefinitionFlags();
  // The database name of field origins (cut to 100 characters), and a field's origin, source field
  // number and database name as opening fills them in.
  std::string OriginDatabaseName() const;
  void SetFieldOrigin(TFieldDescriptor& field, const std::string& databaseName) const;
  // Each computed field of `fields` placed behind the record of `storedSize` bytes; the record size
  // that results (9477 beyond the record limit) and whether there was one.
  uint16_t PlaceComputedFields(std::span<const std::unique_ptr<TFieldDescriptor>> fields, uint32_t storedSize,
                               bool& computed) const;
  // The four record buffers made as long as the record size (computed fields included), never shorter
  // than the stored record; their bytes are kept.
  void FitRecordBuffers();
  // The computed fields of `record` one after the other (ComputeFields without its guards).
  void ComputeEachField(uint8_t* record);
  // 8961 for a field whose presence byte and value would reach past the cursor's record size.
  void CheckFieldInRecord(const TFieldDescriptor& field) const;
  // The name the text-index hooks know the column's field by.
  std::string ColumnFieldName(const TExpToken& column) const;
  void ReleaseLocalState();
  void WriteDirtyTextIndexParams();
  // A copy of the data header of the closed table, as GetDataHeader gives it.
  TDataHeaderImage ClosedDataHeader(std::string* password);
  // The filtering flag from the active filters and the order.
  void RecomputeFiltering();
  // The description of index `number` (0..31, physical order or none); 10022 for any other number, 8961
  // for a key field that names no field of the table.
  TActiveIndexDesc DescribeIndex(uint8_t number);
  // Index slot `number` (below kIndexSlotCount) described into `description`, in place.
  void FillIndexDescription(TActiveIndexDesc& description, uint8_t number);
  // Fetches parameter page `number` (validated) and checks that it is one.
  TPage* FetchParamsPage(int32_t number);

  // ---- Locks (cursorlocks.cpp)
  // After a detected change: save the counters, refresh range and filters, reposition.
  void Resynchronize();
  // Whether the table read lock is held for this table's slot (by a bracket or a cache miss).
  bool HoldsReadLock() const;
  // After a GetNextRecord or GetPriorRecord from `standing`: counts the steps of a scan (each from
  // where the one before ended, in one direction) and, when this step took the table read lock for a
  // cache miss without strict change detection, brings the records of the next leaf entries into the
  // cache under that lock, as many as the scan has taken steps (at most 64): the steps after it then
  // read them without a lock and a file read each.
  void PrefetchAfterStep(int direction, int32_t standing);
  int32_t LoadForward(int32_t standing);
  // Points the table's cache-miss check at the asking cursor's CheckTableChanged.
  static void AttachChangeCheck(TDataTable& table);

  // ---- Seams of later work: each does nothing yet, or what little the lifecycle needs
  // BLOB access (cursorblob.cpp): at close every open BLOB is freed without a request (the server's
  // cursor frees its own); the open BLOBs of one record image are released.
  void FreeAllBlobs();
  void FreeRecordBlobs(uint8_t* record, const uint8_t* received = nullptr);
  // Cursor filters: drops every filter.
  void DropAllFilters();

  // ---- Navigation internals (cursornav.cpp)
  // A page fetch found the table's files changed by another process: the positioning starts over.
  struct TTreeRestart {};
  enum class TDescent : uint8_t { First, Last, Nearest, Exact, RangeStart, RangeEnd, Number };
  // Descends the active index to a leaf for `how` and makes that leaf the position (its copy, the entry,
  // the logical number). False for an empty index. `found`: an entry equal to `key` over `length`
  // bytes (Nearest, Exact), or the entry with logical number `number` (Number).
  bool Descend(TDescent how, const uint8_t* key, int32_t length, int32_t number, bool& found);
  // The entry of the last append as the position, when it is still where the insert put it and holds
  // `key`; false (and nothing changed) otherwise. Used once.
  bool StandOnInsertedEntry(const uint8_t* key, int32_t length);
  // Whether the cursor already stands on an entry holding exactly `key` of a leaf copy the index has
  // not changed since: a descent to the key would land there.
  bool StandsOnKey(const uint8_t* key, int32_t length);
  // Whether the cursor already stands, in such a leaf copy, on the first entry at or after `key`
  // (`start`) or the last one at or before it, its neighbour on the same leaf lying outside: a descent
  // to that range edge would land there. A statement executed again re-reads its range this way.
  bool StandsOnRangeEdge(bool start, const uint8_t* key, int32_t length, bool& found);
  // The range start the count found (see TRangeStartMemo) as the position; false, nothing changed, when
  // it may no longer be where a descent would land.
  bool TakeRangeStart(bool& found);
  // The count of a range of one key by a descent to its start, which the memo keeps; the position
  // stays. The keys below the start and whether the start is there.
  void CountRangeOfOneKey(int32_t& below, bool& equal);
  // The leaf `page` as the position at entry `position`, `before` keys before it; the page is released.
  void StandOnLeaf(TPinnedTreePage& page, int32_t position, int64_t before);
  // The cached leaf `page` into the cursor's copy; the page is released.
  void CopyLeaf(TPinnedTreePage& page);
  // Empties the copy of the leaf for the active index, unless it is so already.
  void EmptyLeafCopy();
  // The neighbour leaf becomes the position at its first (last) entry; false when there is none.
  bool NextLeaf();
  bool PriorLeaf();
  bool StepLeaf(bool forward);
  // A page of the active index, pinned; throws TTreeRestart when the files changed under the fetch.
  TPage* FetchTreePage(int32_t number);
  // One entry forward or backward (within the range, onto a record in the filter bitmap as asked);
  // `moved` tells whether any entry was reached (one beyond the range end counts). StepMatching takes
  // the variant of the cursor's range and filter state.
  bool StepEntry(bool forward, bool inRange, bool filtered, bool& moved);
  bool StepMatching(bool forward, bool& moved);
  // Asks the processor for the cache entries of the records a few steps further along the leaf.
  void PrefetchAhead(bool forward) const;
  // The entry under the cursor in the active index; null without one.
  const uint8_t* EntryKey() const;
  int32_t EntryRecord() const;
  bool EntryVisible() const;
  bool EntryBeyondEnd() const;
  bool EntryBeforeStart() const;
  // The position after a failed step past the end (`forward`) or the start, as MoveBy leaves it.
  void SettleAtEdge(bool forward, bool moved);
  // The first (last) entry of the view, or a cleared position; MoveToEdge retries on a restart.
  void MoveToEdgeOnce(bool first);
  void MoveToEdge(bool first);
  void SetToEdge(bool begin);
  // What SetToBegin leaves on a cursor no other process writes to, so that a SetToBegin with nothing
  // moved since (a result read from its start right after its run placed it there) descends no second
  // time. Only the table's own files, through their content stamps, and the cursor's view can move it.
  struct TBeginMark {
    const TDataTable* Table = nullptr;
    uint64_t DataStamp = 0;
    uint64_t IndexStamp = 0;
    uint32_t TableRecords = 0;
    uint8_t Index = 0;
    int32_t RangeStart = 0;
    int32_t RangeEnd = 0;
    int32_t RecordNumber = 0;
    int32_t LeafPosition = 0;
    uint64_t LeafStamp = 0;
    uint8_t LeafIndex = 0;
    int32_t Depth = 0;
    // Deeper trees go without a mark: the mark stays small to compare.
    static constexpr int32_t kMaxDepth = 8;
    std::array<int32_t, kMaxDepth> PathPositions{};
    std::array<int32_t, kMaxDepth> PathPages{};
    int32_t PhysicalRecordNumber = 0;
    bool Bof = false;
    bool Eof = false;
    bool operator==(const TBeginMark&) const = default;
  };
  // The mark of the cursor as it stands, or none (Table null) where a repeated SetToBegin might land
  // elsewhere: a shared table, a filter, physical order, computed fields, a deep tree.
  TBeginMark CurrentBeginMark();
  // The cursor on the first visible record with BOF, as the last SetToBegin left it, nothing moved
  // since: a read from there needs no move to the first record.
  bool StandsWhereBeginLeft();
  // The current record into `record` after a read with `result`, zeros when it found none.
  void CopyReadResult(int32_t result, uint8_t* record);
  void MoveByOnce(int32_t n);
  bool SeekKeyOnce(const uint8_t* key, bool nearest);
  void SeekLogicalOnce(int32_t n);
  // Whether the record in the current record buffer passes the range and filters; a free record never
  // does, and loses its bit in the visible-record bitmap.
  bool CurrentRecordPasses();
  // The live records of the table (every slot off the free-record chain) into the visible bitmap.
  void BuildLiveRecordBitmap();
  int32_t CountReadAheadPhysical(int32_t maximum, int direction) const;
  int32_t CountConsecutiveRecords(int32_t maximum, int direction) const;
  // The rank of the current record among the visible ones in physical order.
  int32_t PhysicalRank() const;
  // Points the data file's read-ahead at the asking cursor's CountReadAheadRecords.
  static void AttachReadAhead(TDataTable& table);
  // GetNextRecord or GetPriorRecord of a remote cursor, served from the kept reply while it lasts.
  int32_t RemoteReadRecord(uint16_t code, uint8_t* record);
  // The sorted key list of the filtered records stands in for the index walk while it is built for
  // the active index. Positioning on an entry that the tree no longer holds clears the position.
  bool UsesKeyList() const;
  bool SeekListEntry(int32_t position);
  // SeekListEntry for an entry on the leaf the cursor stands on or on its neighbour in the direction of
  // the move, found without a descent; false when the leaf copy may be stale or the entry lies
  // elsewhere, the cursor then standing on either leaf for SeekListEntry to place it.
  bool SeekListEntryOnLeaf(int32_t position);
  bool SeekInKeyList(const uint8_t* key);
  void SeekLogicalInKeyList(int32_t n);
  void DropRejectedFromKeyList(bool forward);

  // ---- Search internals (cursorsearch.cpp)
  // The key search of Find: builds or copies the key, seeks it whole or partially, loads the
  // record; `length` gets the bytes the match is judged over.
  bool SearchKey(bool keyGiven, const uint8_t* recordOrKey, int32_t fieldCount, int32_t partialLength,
                 bool nearest, int32_t& length, TKeyBuffer& key);
  bool FindByIndex(int32_t index, const uint8_t* values, uint8_t* recordOut, int32_t partialLength,
                   int32_t fieldCount);
  bool LocateByFilter(int32_t fieldCount, const uint16_t* fieldNumbers, uint8_t* recordOut,
                      int32_t partialLength, bool caseInsensitive, const uint8_t* values);
  // Counts of the keys of the active index below `key` (`orEqual`: not above it).
  int32_t CountKeysBelow(const uint8_t* key, bool orEqual);
  // For an index without key statistics, whose branches count nothing: `below` the keys before the range
  // start on its leaf, `upTo` that plus the keys of the range, counted along the leaves it spans.
  void CountRangeOnLeaves(int32_t& below, int32_t& upTo);
  // The descent of the active index by key from `pageNumber` to a leaf (engine/cursor/indexes/treedescent.h).
  template <typename OnBranch, typename OnLeaf>
  auto DescendByKey(int32_t pageNumber, const uint8_t* key, OnBranch onBranch, OnLeaf onLeaf);
  // The bound of a range side: from a record or raw key, filled low or high past its fields.
  void BuildRangeBound(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool high, uint8_t* key);
  void CopyCurrentRecord(uint8_t* recordOut) const;
  // The record item of a remote reply into `recordOut` (zero-filled beyond a shorter item).
  void ReadRemoteRecord(uint8_t* recordOut);

  // ---- Record editing and full-text internals (cursoredit.cpp, cursortext.cpp)
  const TFieldDescriptor& EditFieldDef(int32_t n, bool tableNumbering);
  void ReadFieldValue(const TFieldDescriptor& field, const uint8_t* record, bool& isNull, void* value);
  void WriteFieldValue(const TFieldDescriptor& field, uint8_t* record, bool emptyBlob, bool computedAllowed,
                       const void* value);
  void WriteText(const TFieldDescriptor& field, uint8_t* slot, const char* text);
  void WriteDefault(const TFieldDescriptor& field, uint8_t* record);
  // -1, 0 or 1 of the field's value against a minimum or maximum text; 0 for types not checked.
  int CompareWithLimit(const TFieldDescriptor& field, const uint8_t* record, const std::string& limit);
  // Physical record `number`, pinned (8709 outside the file).
  TRecord* FetchRecordSlot(int32_t number);
  // The active index switched without allocating; a failure leaves the former one.
  void SelectEditIndex(uint8_t number);
  // True when index `number` takes the same key from both records: every byte its key is built from
  // is equal. False says nothing (a field it cannot resolve is left to the key building to report).
  bool SameKeySources(int32_t number, const uint8_t* record, const uint8_t* other);
  // 9729 for a key of a unique index that another record holds (`oldRecord`: the record's own keys pass,
  // and the indexes of the bits of `sameKeys`, which take the same key from both, are not looked at).
  void CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord, uint32_t sameKeys);
  // 8708 unless `record` carries the stored record's hash and the stored record is in use.
  void CheckRecordUnchanged(const uint8_t* record, const uint8_t* stored);
  // The error event's answer: true to retry, false to fail; an abort raises the silent abort.
  bool AnswerErrorEvent(uint8_t kind, const std::exception& error, uint8_t* record, int32_t recordNumber);
  void ClearEditOriginal(bool keepNumber);
  void CopyRecordImage(TRecord& target, const uint8_t* source);
  // The local writes; each returns the failure of its after-trigger (none when it passed), which the
  // caller raises as it is: the write has landed, so the error event's retry must not repeat it.
  std::exception_ptr AppendLocal(uint8_t* record, bool reposition, bool computeHash, bool skipKeyCheck,
                                 bool keepAutoIncValues, bool keepNextFree);
  std::exception_ptr ModifyLocal(uint8_t* record, bool releaseLock, bool reposition, bool skipKeyCheck);
  std::exception_ptr DeleteLocal(uint8_t* record, bool reposition);
  // Runs the after-trigger `kind` unless `NoTriggers`, catching what it raises.
  std::exception_ptr RunAfterTrigger(uint8_t kind, uint8_t* record, int32_t number);
  // The write lock a post takes outside a transaction (true when taken), and the steps that end a post.
  bool BeginPostWrite(bool inTransaction);
  void UnwindPost(TSteps& steps, uint8_t formerIndex, bool written, bool reposition, bool deleted,
                  int32_t number, int32_t lockedRecord, bool writeLocked);
  // The local part of DeleteIndex and DeleteAllIndexes: slots `highest` down to `lowest`, then a
  // fresh view on the primary index.
  void DropIndexesAndRestart(int32_t highest, int32_t lowest);
  // The remote forms of the editing requests (230 to 300).
  int32_t RemoteGetCurRecord(uint8_t* record, bool lock);
  int32_t RemoteCloneCurRecord(uint8_t* record);
  // REQUEST_APPENDRECORD or REQUEST_MODIFYRECORD with the record and the modified open BLOBs.
  void RemotePostRecord(uint16_t code, uint8_t* record, bool releaseLock, bool reposition);
  // BLOB access fills this: the count of the record's modified open BLOBs (not copies) and per BLOB its
  // server handle, transient flag, size and data, as items of the request being built.
  void WriteRemoteBlobItems(const uint8_t* record);
  // BLOB access fills this: the non-null BLOB fields of a record received by a remote clone opened
  // locally as received BLOBs, their values read from the reply.
  void ReceiveClonedBlobs(uint8_t* record);
  // BLOB access fills this: the transient open BLOBs freed locally, without a request.
  void FreeTransientBlobs();
  size_t TextIndexedFieldCount();
  // Text-indexed field i of index 31 (8961 when it names no field).
  const TFieldDescriptor* TextIndexedField(size_t i);
  void SplitFieldText(const std::string& fieldName, std::string_view text, TLocaleStringList& words);
  bool IsStopWord(const std::string& word);
  // TEXTOCCURS with `counting`; otherwise 1 or 0 for TEXTSEARCH.
  int32_t MatchText(const std::string& fieldName, std::string_view value, std::string_view search,
                    bool counting);
  // Seams that BLOB access fills; records without BLOB fields never reach them.
  // BLOB access fills this: a record filling a freed slot takes over the slot's BLOB chains.
  void TakeOverSlotBlobs(const uint8_t* slot, uint8_t* record);
  // BLOB access fills this: a modify takes the references and versions of the BLOBs it did not open from
  // the stored record, never from the caller's buffer.
  void KeepStoredBlobReferences(const uint8_t* stored, uint8_t* record);
  // BLOB access fills this: the post-time duties of the record's open BLOBs (new versions, modified ones
  // written, handles out, transient ones freed); true when one was written. With `replaceChains` a
  // modified value goes into a new chain and its old chain waits for FreeReplacedChains, so that the
  // stored value stays whole until the record that names the new one is on disk.
  bool PostRecordBlobs(uint8_t* image, bool replaceChains);
  // The chains that PostRecordBlobs replaced, onto the free-block list; true when there was one.
  bool FreeReplacedChains();
  // BLOB access fills this: every BLOB field of a record being deleted truncated to 0.
  void EmptyRecordBlobs(uint8_t* image);
  // FlushBuffers of a delete's freed slot, with the data file written before the BLOB file.
  void FlushFreedSlot(bool blobChanged);
  // BLOB access fills this: the cloned record's own copy of a BLOB value.
  void CloneRecordBlob(const TFieldDescriptor& field, const uint8_t* source, uint8_t* target);
  // BLOB access fills this: each modified open BLOB of a memo field, with its value and its copy as opened.
  void VisitOpenMemos(const TFieldDescriptor& field,
                      const std::function<void(std::string_view value, std::string_view opened)>& visit);
  // BLOB access fills this: a memo field's whole text; false when there is none to read.
  bool ReadMemoText(const TFieldDescriptor& field, uint8_t* record, std::string& text);

  // ---- Index management internals (cursorindexmgmt.cpp)
  // 8709 unless open; 10253 unless `Exclusive`; 11013 when `ReadOnly`.
  void RequireExclusiveWrite();
  void AddIndex(TIndexDescriptor& descriptor, bool primary, bool removeDuplicates, uint8_t optionA,
                uint8_t optionB);
  // Field count and key size of a descriptor from the table's fields (10023, 12292, 10026).
  void CompleteKeySize(TIndexDescriptor& descriptor, bool primary);
  // Walks the key field numbers of `index` up to the end of the list, calling `take` with each; a 0
  // before another number is a hole. Returns the number of key fields.
  size_t WalkKeyFields(const TIndexDescriptor& index, const std::string& messageName,
                       const std::function<void(uint16_t)>& take) const;
  // The length of the key fields of `index`, the record identification not counted, their number in
  // `count`; raises for a hole, a field `findField` does not know, or a BLOB field.
  int32_t KeyFieldsSize(const TIndexDescriptor& index, const std::string& messageName,
                        const std::function<const TFieldDescriptor*(uint16_t)>& findField,
                        size_t& count) const;
  // Index `number` made active with its description read anew (its descriptor may have changed); a
  // number the table no longer has falls back to the primary index.
  void ReloadActiveIndex(uint8_t number);
  // No range, the filtering flag, range and filters anew, and the first record.
  void RestartView();

  // ---- Table operation internals (cursortableops.cpp)
  // Creates `target`'s table (closed afterwards) with this open table's properties, text-index
  // parameters and the given definitions.
  void CreateLike(TDataCursor& target, std::span<TFieldDescriptor> fields, int32_t indexCount,
                  std::array<TIndexDescriptor, kIndexSlotCount>& indexes);
  // Appends `record` of this cursor into `target` field by field (field `sources[i]` goes to field i + 1
  // of the target, both cursor numbers), BLOB values copied whole, with its record id and hash (a
  // result's row with the hash of its copy).
  void AppendCopyTo(TDataCursor& target, uint8_t* record, std::span<const int32_t> sources);
  // The destination database of a copy, opened for one use.
  TDataDirectory& OpenCopyDestination(const std::string& name);
  // GetDataHeader of a closed table in an old format (`read` bytes read into `header`): converted, and
  // for an encrypted table the session must hold its password (the hook asked; 10498).
  void TakeOldDataHeader(TDataHeaderImage& header, int32_t read, std::string& password);

  // 1 to 5
  TDataDirectory& directory_;
  TDataTable* table_ = nullptr;
  int32_t remoteHandle_ = 0;
  std::string tableName_;
  std::string displayTableName_;
  // 6
  int32_t dataChangeCount_ = 0;
  int32_t indexChangeCount_ = 0;
  int32_t blobChangeCount_ = 0;
  // 7
  bool active_ = false;
  // 8
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool lockFree_ = false;
  bool resultCursor_ = false;
  bool sourceCursor_ = false;
  bool sourceInIndexOrder_ = false;
  bool tempTable_ = false;
  bool uncounted_ = false;
  bool openWithoutIndexes_ = false;
  bool byFieldNumber_ = false;
  bool tableNumberedColumns_ = false;
  bool keepRecordIDs_ = false;
  bool noTriggers_ = false;
  // 9
  std::unique_ptr<TRecord> currentRecord_;
  std::unique_ptr<TRecord> editOriginal_;
  std::unique_ptr<TRecord> workRecord_;
  std::unique_ptr<TRecord> scratchRecord_;
  // The field areas and hashes of HashRecordsAhead, used from `Next` on.
  struct THashesAhead {
    std::vector<uint8_t> Areas;
    std::vector<TMD5Digest> Digests;
    size_t Next = 0;
  };
  THashesAhead hashesAhead_;
  // 10
  TSteppedProgressCallback onSteppedProgress_;
  TLogCallback onLog_;
  TProgressCallback onProgress_;
  TDataLostCallback onDataLost_;
  // 11
  TCursorNavigation navigation_;
  // 12
  TActiveIndexDesc activeIndex_;
  // 13
  bool eof_ = false;
  bool bof_ = false;
  // 14
  TCursorRange range_;
  // Left by the last local SetToBegin (see TBeginMark).
  TBeginMark beginMark_;
  // 15
  TCursorFilterState filters_;
  // 16: positions 1..field count at 0..field count - 1
  std::vector<std::unique_ptr<TFieldDescriptor>> fieldDefs_;
  // 17
  uint32_t localeId_ = 0;
  const TCollationOrder* collationOrder_ = nullptr;
  // 18
  uint16_t fieldCount_ = 0;
  uint16_t recordSize_ = 0;
  // 19
  bool hasConstraints_ = false;
  bool hasDefaults_ = false;
  bool hasComputedFields_ = false;
  bool hasAutoIncrement_ = false;
  bool computing_ = false;
  // 20
  TKeyBuffer currentKey_{};
  int32_t currentKeyWritten_ = 0;  // bytes a local cursor's GetCurrentKey may have set; past them, zero
  // 21
  TCursorRemoteState remote_;
  // 22
  TTextIndexParams textParams_;
  // 23: read-ahead of remote records, and its statistics (a BLOB chain asks its file for its blocks itself)
  int32_t readAheadCount_ = 1;
  int64_t readAheadCalls_ = 0;
  int64_t readAheadRecords_ = 0;
  // The scan PrefetchAfterStep follows: its direction, the record its last step ended on, its steps.
  struct TScanSteps {
    int Direction = 0;
    int32_t Record = 0;
    int32_t Steps = 0;
  } scan_;
  // The records a physical walk read past the data cache.
  TScanRun scanRun_;
  int64_t readLockPauses_ = 0;
  // Set while a find loads the one record its whole key names: the run is that record alone.
  bool singleRecordLoad_ = false;
  // 24: the two lists of repair and verify and the two lists of open BLOBs arrive with those operations.
  // 25
  TOwnedComponent triggerRecord_{nullptr, [](void*) {}};
  // 26
  TUpdateErrorCallback onUpdateError_;
  // 27
  bool suppressChangeDetection_ = false;

  // Record editing and the full-text index: key buffers and word lists reused by every write.
  TKeyBuffer editKey_{};
  TKeyBuffer editOldKey_{};
  TLocaleStringList textWords_;
  TLocaleStringList textOldWords_;

  // ---- BLOB access internals (cursorblob.cpp)
  // A BLOB field of a record image and the number a request names it by.
  struct TBlobField {
    int32_t Number;
    const TFieldDescriptor* Field;
  };
  // The field of a BLOB operation; 9985 when there is none, 10753 when it is no BLOB field.
  const TFieldDescriptor& BlobFieldDef(int32_t fieldNumber, bool tableNumbering);
  // The BLOB fields of a record image: the cursor's, or the table's.
  std::vector<TBlobField> BlobFields(bool tableNumbering);
  // OpenBlob for a known field, without the read bracket (callers inside a read or a write hold theirs).
  // Without `readValue` a new buffer starts empty instead of reading its chain (it is about to be cut).
  // A remote cursor not inside a call sends REQUEST_OPENBLOB naming the field by `fieldNumber`.
  int32_t OpenBlobField(const TFieldDescriptor& field, uint8_t* record, bool insideCall, bool transient,
                        uint8_t openMode, bool readValue = true, int32_t fieldNumber = 0,
                        bool tableNumbering = false);
  // The value of the buffer's chain (remote: of the reply); after a change under the read it re-reads
  // the record's reference once (8708 when the record is gone or replaced, 8963 when still changed).
  void ReadBlobValue(TBlobBuffer& buffer, uint8_t* record);
  // The value into its chain, compressed into a copy when the field asks for it.
  void WriteBlob(TBlobBuffer& buffer);
  // One open released; at 0 the field (`slot`: its null byte first) gets the chain back and the buffer
  // goes, after `sendFree` (a remote cursor's REQUEST_FREEBLOB) when one is given.
  void ReleaseBlob(uint8_t* slot, TBlobBuffer& buffer, const std::function<void()>& sendFree = {});
  // REQUEST_FREEBLOB with the server's handle in the field. Outside another request's callback wait
  // its reply is not waited for: the next exchange reads it (`TDataSession::OweReply`).
  void SendFreeBlob(int32_t fieldNumber, uint8_t* record, bool tableNumbering, bool freeFlag);
  // A field of a record image that holds a handle of this cursor.
  struct TOpenBlobField {
    int32_t Number;
    uint8_t* Slot;
    int32_t Handle;
    TBlobBuffer* Buffer;
  };
  std::vector<TOpenBlobField> RecordBlobs(uint8_t* record, bool tableNumbering);

  // The open BLOBs of the cursor under their handles, and those of the record being posted (the only
  // BLOBs whose words a post changes) with the record offsets of their fields.
  struct TPostBlob {
    uint16_t Offset;
    int32_t Handle;
  };
  TBlobBufferTable openBlobs_;
  std::vector<TPostBlob> postBlobs_;
  std::vector<int32_t> replacedChains_;  // first blocks, freed once the post's record is written

  // The expression trees of computed fields, addressed by ExpressionId (1-based); freed with the
  // definitions.
  struct TExpressionRelease {
    void operator()(TExpToken* tree) const { FreeExpression(tree); }
  };
  std::vector<std::unique_ptr<TExpToken, TExpressionRelease>> computedExpressions_;

  bool freed_ = false;
};

}  // namespace vaskor
