// The cursor's life: creation and freeing, the table name, opening and closing, the field definition
// copies, the text-index parameters and their pages, the header values of a closed table, change
// detection and the thin accessors to the shared table. Invariant: whatever way OpenCursor fails, the
// cursor is left closed with its table handed back, and CloseCursor always releases the local state.
#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/password.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/os/os.h"

namespace vaskor {
namespace {

// A pinned page that goes back to the cache however the holder leaves.
class TPinnedPage {
 public:
  explicit TPinnedPage(TDataCursor& cursor) : cursor_(cursor) {}
  ~TPinnedPage() { Reset(nullptr); }
  // A copy would hand the same pin back twice, so a holder cannot be copied.
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;

  TPage* Get() const { return page_; }
  TPage* operator->() const { return page_; }
  // Takes over the pin of the page passed in and hands back the one held before. The new page must
  // therefore come with a pin of its own; null just empties the holder.
  void Reset(TPage* page) {
    if (page_ != nullptr) cursor_.ReleasePage(page_);
    page_ = page;
  }

 private:
  TDataCursor& cursor_;
  TPage* page_ = nullptr;
};

// Data header fields that a closed cursor reads (the data file keeps the full layout).
constexpr size_t kHeaderLastAutoIncAt = 37;
constexpr size_t kHeaderBlobBlockSizeAt = 51;
constexpr size_t kHeaderIndexPageSizeAt = 59;
constexpr size_t kHeaderLastUpdateAt = 63;
constexpr size_t kHeaderDescriptionAt = 71;
// With its length byte the description fills 71 to 171, so it ends right before the encryption
// flag at 172.
constexpr size_t kHeaderDescriptionLength = 100;
constexpr size_t kHeaderEncryptedAt = 172;
constexpr size_t kHeaderPasswordCheckAt = 173;
constexpr size_t kHeaderLocaleIdAt = 189;
constexpr size_t kHeaderUserMajorAt = 193;
constexpr size_t kHeaderUserMinorAt = 195;

// Limits both the database name and the "table.field" text that field definitions carry as their
// origin.
constexpr size_t kOriginLength = 100;
// A parameter page must hold at least an item length and a character set.
constexpr int32_t kMinParamsPayload = 4 + 32;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and freeing

TDataCursor::TDataCursor(TDataDirectory& directory, bool attachOnly) : directory_(directory) {
  // Filter bitmaps, the key list and the change counters start empty in their members.
  // The server's new cursor stands where its client's does: nothing to restore until a read-ahead.
  remote_.ClientPositionValid = true;
  // With attachOnly no cursor is created on the server here; the caller has to tie this object to
  // one.
  if (IsRemote() && !attachOnly) CreateRemoteCursor();
}

TDataCursor* TDataCursor::Create(TDataDirectory& directory, bool attachOnly) {
  std::unique_ptr<TDataCursor> cursor(new TDataCursor(directory, attachOnly));
  // The plain pointer is taken before the move empties the unique_ptr. The directory owns the
  // cursor from AddCursor on, and the caller ends it through Destroy, not with delete.
  TDataCursor* created = cursor.get();
  directory.AddCursor(std::move(cursor));
  return created;
}

void TDataCursor::Destroy() {
  // Destroys this object when the database hands it back; while it frees its list it destroys it itself.
  std::unique_ptr<TDirectoryCursor> owned = directory_.RemoveCursor(this);
  // When the directory handed the object back, it is gone after this line, so nothing that touches
  // a member may follow.
  owned.reset();
}

TDataCursor::~TDataCursor() {
  FreeCursor();
}

void TDataCursor::FreeCursor() noexcept {
  // The flag is set before any work, so a second call, such as the one from the destructor, does
  // nothing.
  if (freed_) return;
  freed_ = true;
  // A reply still owed to this cursor is read after it went: its state is dropped.
  const bool handleOwed = std::any_of(filters_.List.begin(), filters_.List.end(),
                                      [](const auto& f) { return f->RemoteHandleOwed(); });
  if (remote_.StateOwed || handleOwed) GetSession().ForgetOwedReplies(this);
  try {
    // This function is noexcept: an error that left it would end the program, so a failed close is
    // swallowed and the freeing goes on.
    CloseCursor(true);
  } catch (...) {
  }
  // The server's cursor is freed after the close, which still needs it. A result cursor does not
  // free one here.
  if (IsRemote() && !resultCursor_) FreeRemoteCursor();
  filters_.KeyList.clear();
  filters_.Result.SetSize(0);
  filters_.Second.SetSize(0);
  fieldDefs_.clear();
  computedExpressions_.clear();
  textParams_.StopWords.Clear();
  remote_.ReadAhead.reset();
}

// ---------------------------------------------------------------------------------------------
// Identity

TDataSession& TDataCursor::GetSession() const {
  return directory_.Session();
}

std::string TDataCursor::GetDatabaseName() const {
  return directory_.GetDatabaseName();
}

void TDataCursor::SetTableName(const std::string& name) {
  // The name may not change while open, because the table held in table_ was opened under it.
  if (active_) Raise(VASKOR_TABLEOPEN);
  std::string reduced = FileNameWithoutExt(name, GetSession().DataEngine().TableDataExtension());
  if (reduced.size() > kMaxTableNameLength) reduced.resize(kMaxTableNameLength);
  // Compared after the extension and the excess length are gone, so setting the same name in
  // another form keeps the text parameters already loaded or set.
  if (reduced == tableName_) return;
  tableName_ = std::move(reduced);
  // Parameters loaded or set for the former table must not reach the new one.
  textParams_.StopWords.Clear();
  textParams_.SpaceChars = {};
  textParams_.IncludeChars = {};
  textParams_.Loaded = false;
  textParams_.Dirty = false;
}

void TDataCursor::SetDisplayTableName(const std::string& name) {
  std::string reduced = FileNameWithoutExt(name, GetSession().DataEngine().TableDataExtension());
  if (reduced.size() > kMaxTableNameLength) reduced.resize(kMaxTableNameLength);
  displayTableName_ = std::move(reduced);
}

const std::string& TDataCursor::GetDisplayTableName() const {
  // An empty display name falls back to the table name, so error items filled by Raise still name
  // a table.
  return displayTableName_.empty() ? tableName_ : displayTableName_;
}

// ---------------------------------------------------------------------------------------------
// Raising

void TDataCursor::Raise(uint16_t code, TErrorItems items) const {
  // Only empty items are filled, so a caller that names another database or table keeps its own
  // values.
  if (items.Database.empty()) items.Database = GetDatabaseName();
  if (items.Table.empty()) items.Table = GetDisplayTableName();
  GetSession().DataEngine().RaiseError(code, items);
}

void TDataCursor::RaiseRemoteNotBuilt() const {
  GetSession().DataEngine().RaiseError(VASKOR_REMOTEINVREQUEST, {.Server = GetSession().GetServerName()});
}

TDataTable& TDataCursor::OpenedTable() const {
  // The common gate for work that needs a table: callers use the reference without a null check
  // because a closed cursor raises here.
  if (table_ == nullptr) Raise(VASKOR_NOCURRREC);
  return *table_;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

void TDataCursor::OpenCursor(bool replyReceived, bool tableAttached) {
  // An open cursor is left as it is, with its position, range and filters.
  if (active_) return;
  fieldDefs_.clear();
  activeIndex_ = TActiveIndexDesc{};

  // CloseCursor builds the same mode again from these members to hand the table back, so they must
  // not change while the cursor is open.
  const TTableOpenMode mode{.Uncounted = uncounted_,
                            .SourceCursor = sourceCursor_,
                            .ResultCursor = resultCursor_,
                            .TempTable = tempTable_,
                            .Exclusive = exclusive_};
  // With tableAttached the caller has set table_ beforehand, and nothing is opened here; a null
  // table then raises while active_ is still false.
  if (!tableAttached) {
    table_ =
        directory_.OpenTable(tableName_, displayTableName_, !openWithoutIndexes_ && !byFieldNumber_, mode);
  } else if (table_ == nullptr) {
    Raise(VASKOR_NOCURRREC);
  }

  // Set before the rest of the opening, because CloseCursor returns at once for an inactive cursor
  // and the handler below could not clean up.
  active_ = true;
  try {
    TDataTable& table = *table_;
    if (IsRemote()) {
      OpenRemoteCursor(replyReceived);
      // A remote cursor leaves here: the local buffers, the full range and the index choice below
      // are for local tables.
      return;
    }
    if (table.ReadOnly()) readOnly_ = true;
    lockFree_ = table.LockFree();
    // A table used without locks cannot be written, so the cursor becomes read-only. The flag is
    // only raised here; a cursor set read-only beforehand stays so on a writable table.
    if (lockFree_) readOnly_ = true;
    localeId_ = table.GetLocaleId();
    collationOrder_ = &GetSession().DataEngine().GetLocaleSortTable(localeId_);
    fieldCount_ = static_cast<uint16_t>(table.GetFieldCount());
    recordSize_ = static_cast<uint16_t>(table.GetRecordSize());
    // The counters are taken before definitions and records are read, so a change that another
    // user makes during the opening shows up as a difference later.
    SaveChangeCounters();
    AttachChangeCheck(table);
    AttachReadAhead(table);
    // Needs fieldCount_, set above, as the number of definitions to copy.
    LoadFieldDefs();

    currentRecord_ = table.NewRecordBuffer();
    editOriginal_ = table.NewRecordBuffer();
    workRecord_ = table.NewRecordBuffer();
    scratchRecord_ = table.NewRecordBuffer();
    navigation_.LeafPage = table.NewPageBuffer(activeIndex_.Number);
    navigation_.LeafEmptiedFor = activeIndex_.Number;
    navigation_.RecordNumber = 1;
    navigation_.LeafPosition = 1;
    // The range starts as the whole table, 1 to the record count; an empty table gives 1 to 0,
    // which GetRecordCount turns into 0.
    range_.Start = 1;
    range_.End = static_cast<int32_t>(table.GetRecordCount());
    range_.Active = false;
    range_.ClearBounds();
    filters_.Active = false;
    range_.FilteredCount = 0;
    filters_.KeyListPosition = 0;
    bof_ = false;
    eof_ = false;

    if (table.IndexRecreated()) {
      BuildDefaultIndexes();
      // The end was taken before the indexes were built anew, so it is read again afterwards.
      range_.End = static_cast<int32_t>(table.GetRecordCount());
    }
    if (!openWithoutIndexes_) {
      // A source cursor that need not follow an index walks the records in physical order; any
      // other starts on the primary index. The order has to stand before the range and filters are
      // refreshed, and both before the move to the first record.
      SetActiveIndex(sourceCursor_ && !sourceInIndexOrder_ ? kPhysicalOrder : kPrimaryIndexNumber);
      RefreshRangeAndFilters();
      SetToBegin();
    }
  } catch (...) {
    try {
      // An error of this cleanup is dropped, so that the caller sees the one that made the opening
      // fail.
      CloseCursor(true);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::CloseCursor(bool discard) {
  // A second close does nothing, so the failed-open path and FreeCursor may both call it.
  if (!active_) return;
  TSteps steps;
  if (IsRemote()) {
    CloseRemoteCursor();
    steps.Run([this] { FreeAllBlobs(); });
    steps.Run([this] { DropAllFilters(); });
    filters_.Active = false;
    range_.Active = false;
  } else {
    steps.Run([this] { FreeAllBlobs(); });
    steps.Run([this] { DropAllFilters(); });
    // Has to run while table_ is still set and locked pages can be reached: without a table
    // WriteDirtyTextIndexParams returns and the changed parameters would not be stored.
    steps.Run([this] { WriteDirtyTextIndexParams(); });
    triggerRecord_.reset();
  }
  // The local state goes before the table, as the page buffer and the index description belong to
  // that table.
  ReleaseLocalState();
  if (table_ != nullptr) {
    const TTableOpenMode mode{.Uncounted = uncounted_,
                              .SourceCursor = sourceCursor_,
                              .ResultCursor = resultCursor_,
                              .TempTable = tempTable_,
                              .Exclusive = exclusive_};
    // Held in a local for the step below, which hands the table back to the directory under the
    // mode it was opened with.
    TDataTable* table = table_;
    steps.Run([this, table, discard, &mode] { directory_.CloseTable(table, discard, mode); });
  }
  table_ = nullptr;
  fieldDefs_.clear();
  computedExpressions_.clear();
  fieldCount_ = 0;
  recordSize_ = 0;
  localeId_ = 0;
  collationOrder_ = nullptr;
  ClearDefinitionFlags();
  onSteppedProgress_.Clear();
  onLog_.Clear();
  onProgress_.Clear();
  onDataLost_.Clear();
  // Marked closed before Finish, so whatever Finish raises reaches a caller whose cursor is
  // already closed.
  active_ = false;
  steps.Finish();
}

void TDataCursor::ReleaseLocalState() {
  // Leaves the navigation as for a cursor without a place: numbers 0, depth 1 and an empty path.
  // OpenCursor sets the starting values again.
  filters_.Active = false;
  filters_.Filtering = false;
  filters_.KeyList.clear();
  filters_.KeyListPosition = 0;
  range_.Reset();
  currentRecord_.reset();
  editOriginal_.reset();
  workRecord_.reset();
  scratchRecord_.reset();
  navigation_.LeafPage.reset();
  rangeStart_ = TRangeStartMemo{};
  beginMark_ = {};
  navigation_.RecordNumber = 0;
  navigation_.LeafPosition = 0;
  navigation_.PhysicalRecordNumber = 0;
  navigation_.Depth = 1;
  navigation_.PathPositions.fill(0);
  navigation_.PathPages.fill(0);
  // The description points into the table's definitions, which go with the table.
  activeIndex_ = TActiveIndexDesc{};
  // Past the bytes written locally or received remotely the key is zero already.
  std::memset(currentKey_.data(), 0,
              std::max(static_cast<size_t>(currentKeyWritten_), std::min(remote_.KeyLength, currentKey_.size())));
  // Both lengths are zeroed after the clearing above, which uses them to know how many bytes of
  // the key to wipe.
  currentKeyWritten_ = 0;
  remote_.KeyLength = 0;
  bof_ = false;
  eof_ = false;
}

void TDataCursor::FitRecordBuffers() {
  const int32_t stored = table_ != nullptr ? table_->GetRecordSize() : 0;
  // The larger of the cursor's own and the table's record size wins, so either layout fits: 120
  // and 136 give buffers of 136. Missing buffers are skipped, and those of the right size are not
  // touched.
  const int32_t size = std::max<int32_t>(recordSize_, stored);
  for (TRecord* buffer :
       {currentRecord_.get(), editOriginal_.get(), workRecord_.get(), scratchRecord_.get()}) {
    if (buffer != nullptr && buffer->PayloadSize() != size) buffer->SetSize(size);
  }
}

void TDataCursor::ClearDefinitionFlags() {
  // LoadFieldDefs only ever raises these flags, so they have to be cleared before each load or a
  // former table's flags would remain.
  hasConstraints_ = false;
  hasDefaults_ = false;
  hasComputedFields_ = false;
  hasAutoIncrement_ = false;
}

std::string TDataCursor::OriginDatabaseName() const {
  std::string name =
      GetSession().IsServerSession() ? directory_.DatabaseName() : directory_.TSessionDatabase::Directory();
  if (name.size() > kOriginLength) name.resize(kOriginLength);
  return name;
}

void TDataCursor::SetFieldOrigin(TFieldDescriptor& field, const std::string& databaseName) const {
  field.Origin.assign(tableName_).append(1, '.').append(field.Name);
  // The cut takes the end of the text, so with a very long table name it is the field name that
  // gets shortened.
  if (field.Origin.size() > kOriginLength) field.Origin.resize(kOriginLength);
  field.SourceFieldNumber = field.FieldNumber;
  field.DatabaseName = databaseName;
}

void TDataCursor::LoadFieldDefs() {
  TDataTable& table = OpenedTable();
  fieldDefs_.clear();
  ClearDefinitionFlags();
  const std::string databaseName = OriginDatabaseName();
  fieldDefs_.reserve(fieldCount_);
  for (int32_t n = 1; n <= fieldCount_; ++n) {
    // Definitions are copied in order from 1, so the copy of field n lands at index n - 1, which
    // the lookups by position rely on.
    const TFieldDescriptor* source = table.GetFieldDef(n);
    if (source == nullptr) Raise(VASKOR_HEADERCORRUPT);
    // The cursor works on its own copies, so the origin values set below do not reach the
    // definitions other cursors share.
    auto copy = std::make_unique<TFieldDescriptor>(*source);
    if (copy->DataType == fdInteger && copy->SubType == fsAutoInc) hasAutoIncrement_ = true;
    // A required field or one with a bound on either side is enough for the cursor to count as
    // having constraints.
    if (copy->Required != 0 || !copy->MinValue.empty() || !copy->MaxValue.empty()) hasConstraints_ = true;
    if (!copy->DefaultValue.empty()) hasDefaults_ = true;
    if (copy->Computed != 0) hasComputedFields_ = true;
    // Three cases: an ordinary cursor names its own table as the origin, a result cursor gets just
    // the source number, and a result cursor that is also a source keeps what the table's
    // definition holds.
    if (!resultCursor_) {
      SetFieldOrigin(*copy, databaseName);
    } else if (!sourceCursor_) {
      copy->SourceFieldNumber = copy->FieldNumber;
    }
    fieldDefs_.push_back(std::move(copy));
  }
}

// ---------------------------------------------------------------------------------------------
// Record header and the current record

uint8_t TDataCursor::GetRecordState(const uint8_t* record) {
  // These helpers read and write at fixed offsets of the record header, so the pointer must be to
  // the start of a record that holds at least the whole header.
  return record[kRecordStatusOffset];
}

int32_t TDataCursor::GetRecordID(const uint8_t* record) {
  return GetInt32LE(record + kRecordIdOffset);
}

void TDataCursor::SetRecordID(uint8_t* record, int32_t id) {
  PutInt32LE(record + kRecordIdOffset, id);
}

void TDataCursor::SetRecordHash(uint8_t* record, const TMD5Digest& hash) {
  std::memcpy(record + kRecordHashOffset, hash.data(), hash.size());
}

const uint8_t* TDataCursor::GetCurrentRecordData() const {
  // Called for its check alone: a closed cursor raises, while an open one without a record buffer
  // gets null.
  OpenedTable();
  return currentRecord_ != nullptr ? currentRecord_->Data() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Text-index parameters

void TDataCursor::GetTextIndexParams() {
  // The parameters are fetched once and then answered from memory; values from SetTextIndexParams
  // count as loaded too, so they are not overwritten.
  if (textParams_.Loaded) return;
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_TEXTINDEXPARAMS, {}, [this] { ReceiveTextIndexParams(); });
    return;
  }
  ReadTextIndexParams();
}

const TLocaleStringList& TDataCursor::GetStopWords() {
  // The load has to come first, as the list may still be empty. The reference points at the
  // cursor's own list, which a later SetTextIndexParams changes.
  GetTextIndexParams();
  return textParams_.StopWords;
}

TCharSet TDataCursor::GetSpaceChars() {
  GetTextIndexParams();
  return textParams_.SpaceChars;
}

TCharSet TDataCursor::GetIncludeChars() {
  GetTextIndexParams();
  return textParams_.IncludeChars;
}

void TDataCursor::SetTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                                     const TCharSet& includeChars) {
  TLocaleStringList& words = textParams_.StopWords;
  words.Clear();
  // The locale is set before the words are added, so that the list already has it when they
  // arrive. A closed cursor has no locale to give.
  if (active_) words.SetLocaleID(static_cast<int32_t>(localeId_));
  // A null list means no stop words at all, not that the former ones stay.
  if (stopWords != nullptr) {
    for (int i = 0; i < stopWords->Count(); ++i) words.Add((*stopWords)[i]);
  }
  textParams_.SpaceChars = spaceChars;
  textParams_.IncludeChars = includeChars;
  // Loaded as well: a later read would otherwise put the stored parameters back over these.
  textParams_.Loaded = true;
  // Nothing is written here: CloseCursor stores the parameters through WriteDirtyTextIndexParams.
  textParams_.Dirty = true;
}

// Parameter pages (type 4, index 31), chained through their next-page field; the items run from payload
// position 0 of the parameter root on:
//   int32 n, the number of stop words; n times an int32 length and that many characters;
//   int32 32 and the space-character set; int32 32 and the include-character set.
// No item is split across pages: one that does not fit in the rest of a page starts the next one.
void TDataCursor::ReadTextIndexParams() {
  OpenedTable();
  TLocaleStringList& words = textParams_.StopWords;
  const int32_t payload = GetPagePayloadSize();

  // One pass over the chain; false when a fetch found the files changed and the pass must start over.
  auto readPass = [&]() -> bool {
    // Each pass starts with an empty list, so words read before a restart do not appear twice.
    words.Clear();
    words.SetLocaleID(static_cast<int32_t>(localeId_));
    TPinnedPage page(*this);
    page.Reset(ReadParamsRoot());
    // A table without parameter pages takes the engine's defaults. They count as loaded but not as
    // changed, so closing does not write them.
    if (page.Get() == nullptr) {
      GetSession().DataEngine().GetDefaultTextIndexParams(words, textParams_.SpaceChars,
                                                          textParams_.IncludeChars);
      return true;
    }
    if (payload < kMinParamsPayload) Raise(VASKOR_INDEXCORRUPT);
    // Page numbers already read are remembered, so a chain that leads back to one of them raises
    // instead of running forever.
    std::set<int32_t> visited{page->Number()};
    int32_t position = 0;
    bool restart = false;
    // Moves to the chained next page unless `length` bytes fit into the rest of this one.
    auto need = [&](int32_t length) {
      // With a payload of 4000 and position 3998, a length of 4 would end at 4002, so reading
      // moves on to the next page and position 0.
      if (position + length <= payload) return;
      const int32_t next = page->GetNextPage();
      if (next == 0 || !visited.insert(next).second) Raise(VASKOR_INDEXCORRUPT);
      TPage* following = nullptr;
      if (!GetParamsPage(next, following)) {
        restart = true;
        return;
      }
      // The next page is fetched while this one is still pinned; Reset then lets go of the former
      // page.
      page.Reset(following);
      if (page->GetPageType() != ptTextParams) Raise(VASKOR_INDEXCORRUPT);
      position = 0;
    };
    auto readLength = [&](int32_t& length) -> bool {
      need(4);
      if (restart) return false;
      if (page->PayloadSize() < position + 4) Raise(VASKOR_INDEXCORRUPT);
      length = GetInt32LE(page->Data() + position);
      position += 4;
      // An item lies within one page, so a length beyond the payload cannot be right and is
      // refused before it is used to copy.
      if (length < 0 || length > payload) Raise(VASKOR_INDEXCORRUPT);
      // The length and its bytes are placed separately: a length may be the last item of one page
      // and its bytes begin the next.
      need(length);
      if (restart) return false;
      if (page->PayloadSize() < position + length) Raise(VASKOR_INDEXCORRUPT);
      return true;
    };

    // The count comes before the first word and has no length in front of it, so it is read
    // without readLength.
    need(4);
    if (restart) return false;
    if (page->PayloadSize() < position + 4) Raise(VASKOR_INDEXCORRUPT);
    const int32_t count = GetInt32LE(page->Data() + position);
    position += 4;
    if (count < 0) Raise(VASKOR_INDEXCORRUPT);
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (!readLength(length)) return false;
      words.Add(
          std::string(reinterpret_cast<const char*>(page->Data() + position), static_cast<size_t>(length)));
      position += length;
    }
    for (TCharSet* set : {&textParams_.SpaceChars, &textParams_.IncludeChars}) {
      if (!readLength(length)) return false;
      // A stored set shorter than the one in memory leaves zeros at its end, and a longer one is
      // cut. The position still moves by the stored length, to stay in step with the chain.
      set->fill(0);
      std::memcpy(set->data(), page->Data() + position,
                  std::min<size_t>(static_cast<size_t>(length), set->size()));
      position += length;
    }
    return true;
  };
  // A false pass gave its page back through the holder, and the next one begins at the root again,
  // since the chain may have changed.
  while (!readPass()) {
  }
  textParams_.Loaded = true;
  textParams_.Dirty = false;
}

void TDataCursor::WriteTextIndexParams() {
  OpenedTable();
  // Refused before any page is allocated or marked, so a read-only cursor leaves the files as they
  // are.
  if (readOnly_) Raise(VASKOR_OSEACCES);
  const int32_t payload = GetPagePayloadSize();
  if (payload < kMinParamsPayload) Raise(VASKOR_INDEXCORRUPT);

  TPinnedPage page(*this);
  std::set<int32_t> used;
  // Makes `fresh` the page being written, from payload position 0.
  auto enter = [&](TPage* fresh) {
    page.Reset(fresh);
    // Remembering the number keeps a circular old chain from offering a page that this pass has
    // already filled.
    used.insert(fresh->Number());
    fresh->ResetSize();
    fresh->SetDirty(true);
  };
  // The chained page `number` when it is a parameter page this pass has not written yet; else none.
  auto reusable = [&](int32_t number) -> TPage* {
    // The end of a chain, where the next page is 0, lands here as well and makes the caller
    // allocate a page.
    if (number < 1 || number > GetPageCount() || used.count(number) != 0) return nullptr;
    TPage* candidate = FetchParamsPage(number);
    if (candidate->GetPageType() == ptTextParams) return candidate;
    ReleasePage(candidate);
    return nullptr;
  };

  const int32_t root = GetParamsRoot();
  // The old chain is written over page by page from its root, so the parameters usually need no
  // new pages.
  if (TPage* existing = root != 0 ? reusable(root) : nullptr) {
    enter(existing);
  } else {
    // No root, or one that is not a parameter page: a new root, so that no page of an index is overwritten.
    TPage* fresh = AllocateParamsPage();
    SetParamsRoot(fresh->Number());
    enter(fresh);
  }

  int32_t position = 0;
  auto need = [&](int32_t length) {
    if (position + length <= payload) return;
    TPage* following = reusable(page->GetNextPage());
    if (following == nullptr) {
      following = AllocateParamsPage();
      // A page reused from the old chain is linked already; only a new one has to be entered as
      // the next page.
      page->SetNextPage(following->Number());
    }
    page->SetDirty(true);
    enter(following);
    position = 0;
  };
  auto putBlock = [&](const void* bytes, int32_t length) {
    // Must ask for room at the same points as readLength, once for the length and once for the
    // bytes. Otherwise writer and reader would change pages at different places.
    need(4);
    PutInt32LE(page->Data() + position, length);
    position += 4;
    need(length);
    if (length > 0) std::memcpy(page->Data() + position, bytes, static_cast<size_t>(length));
    position += length;
  };

  const TLocaleStringList& words = textParams_.StopWords;
  need(4);
  PutInt32LE(page->Data() + position, words.Count());
  position += 4;
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& word = words[i];
    // A word longer than a page's payload is cut to it, because the format has no way to continue
    // an item on another page.
    putBlock(word.data(), static_cast<int32_t>(std::min<size_t>(word.size(), static_cast<size_t>(payload))));
  }
  putBlock(textParams_.SpaceChars.data(), static_cast<int32_t>(textParams_.SpaceChars.size()));
  putBlock(textParams_.IncludeChars.data(), static_cast<int32_t>(textParams_.IncludeChars.size()));
  // Old pages beyond the last one written stay in the chain. The reader stops by the stored count
  // and the two sets, not at the end of the chain.
  page->SetDirty(true);
  page.Reset(nullptr);
  textParams_.Dirty = false;
}

void TDataCursor::WriteDirtyTextIndexParams() {
  // Without changes, or without a table to write to, there is nothing to do, so closing does not
  // touch the parameter pages.
  if (!textParams_.Dirty || table_ == nullptr) return;
  TDataTable& table = *table_;
  if (exclusive_) {
    // An exclusive table writes its changes when its last user closes it.
    WriteTextIndexParams();
    return;
  }
  // Shared: written under the table write lock and flushed, as any other write of a shared table.
  table.WriteLock();
  try {
    WriteTextIndexParams();
    // The changes leave the cache while the lock is still held, so another user who gets the lock
    // next finds them.
    table.WriteChanges(false, false, GetSession().ForceBufferFlush(), false, true);
  } catch (...) {
    try {
      // The lock is given back on failure too, and an error in doing so is dropped in favour of
      // the first one.
      table.WriteUnlock();
    } catch (...) {
    }
    throw;
  }
  table.WriteUnlock();
}

// ---------------------------------------------------------------------------------------------
// Header values

uint32_t TDataCursor::GetLocaleID() {
  // An open cursor answers from memory. A closed one reads the header again on each call, which
  // may fail or ask for a password.
  if (active_) return localeId_;
  return GetUInt32LE(ClosedDataHeader(nullptr).data() + kHeaderLocaleIdAt);
}

uint16_t TDataCursor::GetUserMajorVersion() {
  if (active_) return OpenedTable().GetUserMajorVersion();
  return GetUInt16LE(ClosedDataHeader(nullptr).data() + kHeaderUserMajorAt);
}

uint16_t TDataCursor::GetUserMinorVersion() {
  if (active_) return OpenedTable().GetUserMinorVersion();
  return GetUInt16LE(ClosedDataHeader(nullptr).data() + kHeaderUserMinorAt);
}

int32_t TDataCursor::GetIndexPageSize() {
  if (active_) return OpenedTable().GetIndexPageSize();
  return GetInt32LE(ClosedDataHeader(nullptr).data() + kHeaderIndexPageSizeAt);
}

int32_t TDataCursor::GetBlobBlockSize() {
  if (active_) return OpenedTable().GetBlobBlockSize();
  return GetInt32LE(ClosedDataHeader(nullptr).data() + kHeaderBlobBlockSizeAt);
}

int32_t TDataCursor::GetBlockPayloadSize() {
  // The part of a blob block left for data once its own header is taken off.
  return GetBlobBlockSize() - kBlockHeaderSize;
}

int32_t TDataCursor::GetLastAutoIncValue() {
  SettleRemoteState();
  if (active_) return OpenedTable().GetLastAutoIncValue();
  return GetInt32LE(ClosedDataHeader(nullptr).data() + kHeaderLastAutoIncAt);
}

std::string TDataCursor::GetTableDescription() {
  if (active_) return OpenedTable().GetDescription();
  return GetShortString(ClosedDataHeader(nullptr).data() + kHeaderDescriptionAt, kHeaderDescriptionLength);
}

TDateTime TDataCursor::GetLastUpdated() {
  SettleRemoteState();
  if (active_) return OpenedTable().GetLastUpdated();
  // The stored number counts from another start than TDateTime, so the bias is added. The open
  // path returns the table's value as it is.
  return GetDoubleLE(ClosedDataHeader(nullptr).data() + kHeaderLastUpdateAt) + kLastUpdateBias;
}

bool TDataCursor::GetEncrypted() {
  if (active_) return OpenedTable().Encrypted();
  return ClosedDataHeader(nullptr)[kHeaderEncryptedAt] != 0;
}

std::string TDataCursor::GetTablePassword() {
  if (active_) return OpenedTable().GetPassword();
  std::string password;
  // Called for the password alone; the header image it returns is dropped.
  ClosedDataHeader(&password);
  return password;
}

TDataHeaderImage TDataCursor::ClosedDataHeader(std::string* password) {
  TDataHeaderImage header{};
  std::string text;
  GetDataHeader(header, text);
  if (password != nullptr) *password = std::move(text);
  return header;
}

void TDataCursor::GetDataHeader(TDataHeaderImage& header, std::string& password) {
  header.fill(0);
  password.clear();
  TDataSession& session = GetSession();
  if (active_) {
    TDataTable& table = OpenedTable();
    table.CopyDataHeader(header.data());
    // An open table does not prompt: if the session no longer holds a matching password, the text
    // stays empty and the header is returned all the same.
    if (header[kHeaderEncryptedAt] != 0) {
      if (const TDataPassword* found = session.FindPasswordByDigest(header.data() + kHeaderPasswordCheckAt)) {
        password = found->Text();
      }
    }
    return;
  }
  if (IsRemote()) {
    RemoteGetDataHeader(header, password);
    return;
  }

  TDataEngine& engine = session.DataEngine();
  const std::string& extension = tempTable_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
  TEngineFile file(engine);
  file.SetInMemory(directory_.IsMemory());
  const std::string& folder = directory_.TSessionDatabase::Directory();
  // An empty folder stays empty, because a backslash added to it would turn a relative name into
  // one at the root of the drive.
  file.SetFileName((folder.empty() ? folder : IncludeTrailingBackslash(NormalizePathSeparators(folder))) +
                   ForceFileExt(tableName_, extension, extension));
  file.Open();
  try {
    int32_t read = 0;
    {
      // The lock lasts for the read alone and is gone before the password prompt, so a waiting
      // user does not hold up others.
      TEngineFileLock lock(file);
      file.Seek(soBeginning, 0);
      read = file.ReadBuffer(header.data(), static_cast<int32_t>(header.size()), true);
    }
    const TErrorItems items{.Database = GetDatabaseName(), .Table = GetDisplayTableName()};
    // Checked before decoding, which needs the fixed part of the header. The check for the full
    // size waits until the version is known, since an older header has a layout of its own.
    if (read < static_cast<int32_t>(kFileHeaderSize)) Raise(VASKOR_BADSIGNATURE);
    // Versions before 4.00 have a header of their own, taken into the current layout with its password.
    const bool old = TFileHeader::Decode(header.data()).Version <= kLastOldTableVersion;
    if (old) {
      TakeOldDataHeader(header, read, password);
    } else {
      CheckFileHeader(engine, TFileHeader::Decode(header.data()), items);
      if (read < static_cast<int32_t>(header.size())) Raise(VASKOR_BADSIGNATURE);
    }
    if (!old && header[kHeaderEncryptedAt] != 0) {
      const uint8_t* check = header.data() + kHeaderPasswordCheckAt;
      const TDataPassword* found = session.FindPasswordByDigest(check);
      // The lookup made above costs no prompt. Each prompt may give the session a further
      // password, so the digest is looked up again after it; a refused prompt or too many of them
      // ends in an error.
      for (int prompts = 0; found == nullptr; ++prompts) {
        if (prompts >= TDataTable::kMaxPasswordPrompts || !session.DoPassword()) {
          Raise(VASKOR_NOTSUFFTABLERIGHTS);
        }
        found = session.FindPasswordByDigest(check);
      }
      password = found->Text();
    }
  } catch (...) {
    try {
      // A failing close must not hide the error that led here.
      file.Close();
    } catch (...) {
    }
    throw;
  }
  file.Close();
}

// ---------------------------------------------------------------------------------------------
// Change detection

void TDataCursor::SaveChangeCounters() {
  if (table_ == nullptr) return;
  dataChangeCount_ = table_->GetDataChangeCount();
  indexChangeCount_ = table_->GetIndexChangeCount();
  blobChangeCount_ = table_->GetBlobChangeCount();
}

bool TDataCursor::TableChanged() {
  // With exclusive use no other user can change the table, and a lock-free one is not watched, so
  // the counters are not compared.
  if (exclusive_ || lockFree_ || table_ == nullptr) return false;
  return table_->GetDataChangeCount() != dataChangeCount_ ||
         table_->GetIndexChangeCount() != indexChangeCount_ ||
         table_->GetBlobChangeCount() != blobChangeCount_;
}

bool TDataCursor::CheckChanged() {
  if (suppressChangeDetection_ || !TableChanged()) return false;
  // Saved before the refresh, so a change that arrives while the range is being rebuilt differs
  // from the saved counters and is found by the next check.
  SaveChangeCounters();
  RefreshRangeAndFilters();
  Reposition();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Storage accessors

int32_t TDataCursor::GetParamsRoot() {
  return OpenedTable().GetIndexParamsPage(kTextIndexSlot);
}

void TDataCursor::SetParamsRoot(int32_t page) {
  OpenedTable().SetIndexParamsPage(kTextIndexSlot, page);
}

bool TDataCursor::GetParamsPage(int32_t number, TPage*& page) {
  page = nullptr;
  TDataTable& table = OpenedTable();
  // The number comes from a header or a link on a page, so it is checked against the page count
  // before it is used. Page numbers start at 1.
  if (number < 1 || number > table.GetPageCount()) Raise(VASKOR_INDEXCORRUPT);
  // False means the files changed during the fetch and no page is held. A caller walking a chain
  // has to start over, as the numbers it gathered may be out of date.
  return table.GetPage(this, static_cast<uint8_t>(kTextIndexSlot), number, page);
}

TPage* TDataCursor::FetchParamsPage(int32_t number) {
  TPage* page = nullptr;
  // A fetch that finds the files changed has dropped the caches; the page is then read anew.
  while (!GetParamsPage(number, page)) {
  }
  return page;
}

TPage* TDataCursor::ReadParamsRoot() {
  for (;;) {
    // Read again on each turn, because a changed file may have another root or none.
    const int32_t root = GetParamsRoot();
    if (root == 0) return nullptr;
    TPage* page = nullptr;
    if (!GetParamsPage(root, page)) continue;
    if (page->GetPageType() != ptTextParams) {
      // No holder owns the page yet, so it is given back by hand before the error leaves.
      ReleasePage(page);
      Raise(VASKOR_INDEXCORRUPT);
    }
    return page;
  }
}

TPage* TDataCursor::AllocateParamsPage() {
  TDataTable& table = OpenedTable();
  for (;;) {
    const int32_t head = table.GetFreePage();
    // One past the last page is allowed, as it stands for a page added at the end: with 10 pages a
    // head of 11 is accepted and 12 raises.
    if (head < 1 || head > table.GetPageCount() + 1) Raise(VASKOR_INDEXCORRUPT);
    TPage* page = nullptr;
    if (!table.GetPage(this, static_cast<uint8_t>(kTextIndexSlot), head, page)) continue;
    // The link to the next free page is read before Clear wipes the page, or the rest of the free
    // chain would be lost.
    const int32_t next = page->GetNextPage();
    if (next < 0 || next > table.GetPageCount()) {
      ReleasePage(page);
      Raise(VASKOR_INDEXCORRUPT);
    }
    table.SetFreePage(next);
    page->Clear(static_cast<uint8_t>(kTextIndexSlot));
    page->SetPageType(ptTextParams);
    page->ResetSize();
    page->SetDirty(true);
    // The page is returned pinned, and the caller has to release it, as WriteTextIndexParams does
    // through its holder.
    return page;
  }
}

void TDataCursor::ReleasePage(TPage* page) {
  // Null is accepted, and after the table is gone there is no cache to give the page back to.
  if (page != nullptr && table_ != nullptr) table_->ReleasePage(page);
}

int32_t TDataCursor::GetFreePage() {
  return OpenedTable().GetFreePage();
}

void TDataCursor::SetFreePage(int32_t page) {
  OpenedTable().SetFreePage(page);
}

int32_t TDataCursor::GetFreeRecord() {
  return OpenedTable().GetFreeRecord();
}

void TDataCursor::SetFreeRecord(int32_t record) {
  OpenedTable().SetFreeRecord(record);
}

int32_t TDataCursor::GetFreeBlock() {
  return OpenedTable().GetFreeBlock();
}

void TDataCursor::SetFreeBlock(int32_t block) {
  OpenedTable().SetFreeBlock(block);
}

int32_t TDataCursor::GetLastRecordID() {
  // A closed cursor answers 0 here, while the setter raises because it goes through OpenedTable.
  return table_ != nullptr ? table_->GetLastRecordID() : 0;
}

void TDataCursor::SetLastRecordID(int32_t id) {
  OpenedTable().SetLastRecordID(id);
}

int32_t TDataCursor::NextRecordID() {
  return OpenedTable().NextRecordID();
}

void TDataCursor::SetLastAutoIncValue(int32_t value) {
  OpenedTable().SetLastAutoIncValue(value);
}

int32_t TDataCursor::GetTotalRecordCount() {
  SettleRemoteState();
  // Counts the whole table, without regard to the range or filters that GetRecordCount applies.
  return table_ != nullptr ? static_cast<int32_t>(table_->GetRecordCount()) : 0;
}

void TDataCursor::SetRecordCount(int32_t count) {
  // A negative count becomes 0 before the cast, which would otherwise turn -1 into 4294967295.
  OpenedTable().SetRecordCount(static_cast<uint32_t>(std::max(count, 0)));
}

void TDataCursor::IncRecordCount() {
  OpenedTable().IncRecordCount();
}

void TDataCursor::DecRecordCount() {
  OpenedTable().DecRecordCount();
}

int32_t TDataCursor::GetLastRecordNumber() {
  SettleRemoteState();
  // Takes in physical record places, not just live records, so it can be higher than
  // GetTotalRecordCount.
  return table_ != nullptr ? table_->GetPhysicalRecordCount() : 0;
}

int32_t TDataCursor::GetPageCount() {
  return table_ != nullptr ? table_->GetPageCount() : 0;
}

int32_t TDataCursor::GetBlockCount() {
  return table_ != nullptr ? table_->GetBlockCount() : 0;
}

int32_t TDataCursor::GetRecordSize() {
  // Asks the table rather than recordSize_; FitRecordBuffers allows for the two being different.
  return table_ != nullptr ? table_->GetRecordSize() : 0;
}

int32_t TDataCursor::GetFieldCount() {
  return table_ != nullptr ? table_->GetFieldCount() : 0;
}

int32_t TDataCursor::GetBlobFieldCount() {
  return table_ != nullptr ? table_->GetBlobFieldCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// Seams of later work. Each keeps the lifecycle whole until the operation behind it is built.


}  // namespace vaskor
