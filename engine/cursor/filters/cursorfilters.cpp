// The cursor's filters: adding, dropping, activating and deactivating them, evaluating the active ones,
// combining their bitmaps with the range into the visible set, and keeping that set and the sorted key
// list right while records are written, deleted and visited. Invariant: the visible-record bitmap never
// holds a free record slot, and the filtered count is the number of its set bits.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/nodestack.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {

namespace {

constexpr size_t kMaxFilters = 64;

struct TTreeDeleter {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TOwnedTree = std::unique_ptr<TExpToken, TTreeDeleter>;

bool IsComparisonCode(TExpTokenCode code) {
  return code >= ecEqual && code <= ecLessOrEqual;
}

TExpTokenCode MirroredComparison(TExpTokenCode code) {
  switch (code) {
    case ecGreater:
      return ecLess;
    case ecLess:
      return ecGreater;
    case ecGreaterOrEqual:
      return ecLessOrEqual;
    case ecLessOrEqual:
      return ecGreaterOrEqual;
    default:
      return code;
  }
}

// A comparison at the top, or under a chain of unary operators, gets its column on the left.
void NormalizeComparison(TExpToken* node) {
  while (node != nullptr && node->TokenClass == tcUnaryOperator) node = node->Left;
  if (node == nullptr || node->TokenClass != tcBinaryOperator || !IsComparisonCode(node->Code)) return;
  if (!ContainsColumn(node->Right) || ContainsColumn(node->Left)) return;
  std::swap(node->Left, node->Right);
  node->Code = MirroredComparison(node->Code);
}

// Filter texts whose prepared trees are kept for a later add of the same text.
constexpr size_t kPreparedTexts = 16;

// Nodes of the largest tree kept: every node holds a value buffer of its own.
constexpr size_t kPreparedNodes = 32;

// Whether a prepared tree may stand for its text later: it reads columns and constants only (no
// function, which may read a clock, and no value source, which a rebinding reads), and it is small.
bool KeepsAsPrepared(const TExpToken* tree) {
  TNodeStack<const TExpToken*> pending{tree};
  size_t nodes = 0;
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (++nodes > kPreparedNodes || node->TokenClass == tcFunction || node->ValueSource != nullptr)
      return false;
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) pending.push_back(arg);
  }
  return true;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1000.0;
}

}  // namespace

bool TDataCursor::ResolveFilterColumn(void* cursorObject, TExpToken* column) {
  auto& cursor = *static_cast<TDataCursor*>(cursorObject);
  const int32_t number = cursor.GetFieldNumberByName(column->ColumnName);
  const TFieldDescriptor* field = number > 0 ? cursor.FindTableFieldDef(number) : nullptr;
  if (field == nullptr) return false;
  column->FieldNo = static_cast<int16_t>(field->FieldNumber);
  column->DataType = static_cast<TFieldDataType>(field->DataType);
  column->SubType = static_cast<TFieldSubType>(field->SubType);
  column->SetSize(field->PhysicalSize);
  column->Scale = static_cast<uint8_t>(field->Decimals);
  column->SourceTable = static_cast<TExpSourceTable*>(&cursor);
  return true;
}

// Whether every column of a kept tree still names the field it was resolved to, as a parse of its
// text now would resolve it (and as a column, not a function).
bool TDataCursor::PreparedColumnsHold(const TExpToken* tree) {
  TNodeStack<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->TokenClass == tcColumn) {
      const int32_t number = GetFieldNumberByName(node->ColumnName);
      const TFieldDescriptor* field = number > 0 ? FindTableFieldDef(number) : nullptr;
      if (field == nullptr || node->FieldNo != field->FieldNumber || node->DataType != field->DataType ||
          node->SubType != field->SubType || node->Size() != field->PhysicalSize ||
          node->Scale != field->Decimals || node->SourceTable != static_cast<TExpSourceTable*>(this) ||
          Engine().FindFunction(node->ColumnName) != nullptr) {
        return false;
      }
    }
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) pending.push_back(arg);
  }
  return true;
}

TExpToken* TDataCursor::CopyPreparedFilter(const std::string& text, bool caseInsensitive,
                                           bool noPartialCompare, TFilterPlan*& plan) {
  plan = nullptr;
  auto& kept = filters_.Prepared;
  for (auto entry = kept.begin(); entry != kept.end(); ++entry) {
    if (entry->Text != text || entry->CaseInsensitive != caseInsensitive ||
        entry->NoPartialCompare != noPartialCompare || entry->Locale != localeId_) {
      continue;
    }
    if (!PreparedColumnsHold(entry->Tree.get())) {
      kept.erase(entry);
      return nullptr;
    }
    TExpToken* copy = CopyExpression(entry->Tree.get());
    plan = &entry->Plan;
    return copy;
  }
  return nullptr;
}

void TDataCursor::KeepPreparedFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare,
                                     const TExpToken& tree) {
  if (!KeepsAsPrepared(&tree)) return;
  auto& kept = filters_.Prepared;
  if (kept.size() >= kPreparedTexts) kept.erase(kept.begin());
  kept.push_back(
      {text, caseInsensitive, noPartialCompare, localeId_, TOwnedExpression(CopyExpression(&tree)), {}});
}

// ---------------------------------------------------------------------------------------------
// Adding, dropping, activating

TFilter* TDataCursor::AddFilter(void* callbackData, const std::string& text, TExpToken* tree,
                                bool ownsExpression, TFilterCallback callback, bool evaluateAfter,
                                bool withEstimates, bool caseInsensitive, bool noPartialCompare) {
  // A tree handed over is the cursor's from here on, also when no filter comes of it.
  TOwnedTree handed(ownsExpression ? tree : nullptr);
  if (filters_.List.size() >= kMaxFilters) Raise(VASKOR_INTERNALLIMIT);
  TOwnedTree prepared;
  TFilterPlan* plan = nullptr;
  if (!text.empty()) prepared.reset(CopyPreparedFilter(text, caseInsensitive, noPartialCompare, plan));
  if (prepared) {
    ownsExpression = true;
  } else if (!text.empty()) {
    TExpressionParser parser(this);
    parser.ErrorCode = VASKOR_INVALIDFILTER;
    parser.DatabaseName = GetDatabaseName();
    parser.TableName = tableName_;
    parser.Context = "filter expression";
    parser.SetText(text);
    parser.NextToken();
    TOwnedTree parsed(parser.ParseOr(pfConditions));
    TExpressionVerifier verifier(this);
    verifier.ErrorCode = VASKOR_INVALIDFILTER;
    verifier.DatabaseName = GetDatabaseName();
    verifier.TableName = tableName_;
    verifier.Context = "filter expression";
    verifier.SetColumnResolver(this, ResolveFilterColumn);
    verifier.Verify(parsed.get(), false, true);
    if (parsed->DataType != fdBoolean) {
      Raise(VASKOR_INVALIDFILTER, {.Message = "filter expression must be a boolean expression"});
    }
    NormalizeComparison(parsed.get());
    prepared.reset(PrepareExpression(*parsed, this, &TDataCursor::ReadColumn, localeId_, caseInsensitive,
                                     noPartialCompare));
    if (!prepared) Raise(VASKOR_INVALIDFILTER, {.Message = "invalid filter specified"});
    KeepPreparedFilter(text, caseInsensitive, noPartialCompare, *prepared);
    ownsExpression = true;
  } else if (tree != nullptr) {
    // The caller prepared the tree; the filter frees it only when it was handed over.
  } else if (callback == nullptr) {
    Raise(VASKOR_INVALIDFILTER, {.Message = "invalid filter specified"});
  }
  TExpToken* expression = prepared ? prepared.get() : tree;
  auto filter = std::make_unique<TFilter>(
      *this, text, callback != nullptr && expression == nullptr ? nullptr : expression, ownsExpression,
      evaluateAfter, withEstimates, callbackData, expression == nullptr ? callback : nullptr, plan);
  prepared.release();
  if (expression == handed.get()) handed.release();
  TFilter* added = filter.get();
  auto place = filters_.List.end();
  if (!evaluateAfter) {
    place = std::find_if(filters_.List.begin(), filters_.List.end(),
                         [](const std::unique_ptr<TFilter>& f) { return f->EvaluateAfter(); });
  }
  filters_.List.insert(place, std::move(filter));
  if (!IsRemote()) return added;
  try {
    RemoteAddFilter(*added, withEstimates);
  } catch (...) {
    // An add still to be answered stays: its answer names it. Any other never reached the list.
    if (!added->RemoteHandleOwed())
      std::erase_if(filters_.List, [added](const auto& f) { return f.get() == added; });
    throw;
  }
  return added;
}

namespace {

bool Holds(const std::vector<std::unique_ptr<TFilter>>& list, const TFilter* filter) {
  return std::any_of(list.begin(), list.end(), [filter](const auto& f) { return f.get() == filter; });
}

}  // namespace

void TDataCursor::RefreshFilterView(const std::function<void()>& evaluate) {
  UpdateFilterState();
  if (table_ == nullptr || IsRemote()) return;
  BeginRead();
  ReleasingOnFailure(
      [&] {
        ComputeRangeBounds();
        if (evaluate) evaluate();
        CombineFilterBitmaps();
        BuildFilterKeyList();
        Reposition();
      },
      [this] { EndRead(); });
  EndRead();
}

void TDataCursor::RequireFilter(const TFilter* filter) {
  if (filter == nullptr || Holds(filters_.List, filter)) return;
  UpdateFilterState();
  Raise(VASKOR_NOSUCHFILTER);
}

void TDataCursor::DropFilter(TFilter* filter, bool localOnly) {
  if (IsRemote()) {
    // The filter goes: the answer to its add, which names it, is read before.
    const bool owed = std::any_of(filters_.List.begin(), filters_.List.end(), [filter](const auto& f) {
      return (filter == nullptr || f.get() == filter) && f->RemoteHandleOwed();
    });
    if (owed && localOnly) {
      SettleRemoteReplies();
    } else if (owed) {
      GetSession().ReceiveOwedReplies();
    }
    // A filter whose add failed is no longer the server's: it only goes.
    const auto refused = [filter](const auto& f) { return filter == nullptr || f.get() == filter; };
    if (filter != nullptr && Holds(filters_.Refused, filter)) {
      std::erase_if(filters_.Refused, refused);
      return;
    }
    std::erase_if(filters_.Refused, refused);
  }
  RequireFilter(filter);
  const int32_t handle = filter != nullptr ? filter->RemoteHandle() : 0;
  std::erase_if(filters_.List, [filter](const auto& f) { return filter == nullptr || f.get() == filter; });
  RefreshFilterView({});
  if (!IsRemote() || localOnly) return;
  RemoteFilterChange(REQUEST_DROPFILTER, handle);
  if (filter == nullptr) filters_.ServerMayHoldMore = false;
}

void TDataCursor::ActivateFilter(TFilter* filter) {
  SetFiltersActive(filter, true);
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  SetFiltersActive(filter, false);
}

void TDataCursor::SetFiltersActive(TFilter* filter, bool active) {
  const int32_t handle = IsRemote() ? RemoteFilterHandle(filter) : 0;
  RequireFilter(filter);
  for (auto& f : filters_.List) {
    if (filter != nullptr && f.get() != filter) continue;
    active ? f->Activate() : f->Deactivate();
  }
  // Activation evaluates (and times) what it switched on; deactivation keeps the bitmaps.
  std::function<void()> evaluate;
  if (active) {
    evaluate = [this, filter] {
      const auto started = std::chrono::steady_clock::now();
      if (filter != nullptr) {
        EvaluateFilter(*filter);
      } else {
        EvaluateAllFilters();
      }
      filters_.Time = SecondsSince(started);
    };
  }
  RefreshFilterView(evaluate);
  if (IsRemote()) RemoteFilterChange(active ? REQUEST_ACTIVATEFILTER : REQUEST_DEACTIVATEFILTER, handle);
}

int32_t TDataCursor::RemoteFilterHandle(TFilter* filter) {
  if (filter == nullptr) return 0;
  if (filter->RemoteHandleOwed()) {
    // The server's filters of this cursor are the list's, and the list holds this one alone: every
    // filter is this one. A result's cursor may carry the statement's own filters on the server.
    if (filters_.List.size() == 1 && !filters_.ServerMayHoldMore && !resultCursor_ && !sourceCursor_)
      return 0;
    GetSession().ReceiveOwedReplies();
    // No answer came and none will: the server's filter, if it made one, cannot be named.
    if (filter->RemoteHandleOwed()) SetAsideRefusedFilter(filter);
  }
  return filter->RemoteHandle();
}

void TDataCursor::SetAsideRefusedFilter(TFilter* filter) {
  filter->SetRemoteHandleOwed(false);
  const auto at = std::find_if(filters_.List.begin(), filters_.List.end(),
                               [filter](const auto& f) { return f.get() == filter; });
  if (at == filters_.List.end()) return;
  filters_.Refused.push_back(std::move(*at));
  filters_.List.erase(at);
  UpdateFilterState();
}

// ---------------------------------------------------------------------------------------------
// Remote forms: the tree is parsed and prepared here, and only its wire form travels.

namespace {

// Server versions (version x 10000) from which the requests change.
constexpr int64_t kFilterTimeVersion = 40600;
constexpr int64_t kNoPaddingByteVersion = 41100;

}  // namespace

void TDataCursor::RemoteAddFilter(TFilter& filter, bool withEstimates) {
  const int64_t version = GetServerVersion();
  std::function<void()> items;
  std::vector<uint8_t> wire;
  if (filter.IsCallback()) {
    items = [&] {
      Request().WriteBool(filter.EvaluateAfter());
      if (version < kNoPaddingByteVersion) Request().WriteUInt8(0);
      Request().WriteBool(withEstimates);
    };
  } else {
    const int32_t size = WriteExpression(filter.Expression(), wire, version);
    items = [&, size] {
      Request().WriteInt32(size);
      WriteParam(wire.data(), static_cast<size_t>(size));
      Request().WriteBool(filter.OwnsExpression());
      Request().WriteBool(filter.EvaluateAfter());
      if (version < kNoPaddingByteVersion) Request().WriteUInt8(0);
      Request().WriteBool(withEstimates);
    };
  }
  TFilter* added = &filter;
  const auto take = [this, added] {
    added->SetRemoteHandle(Reply().ReadInt32());
    if (!added->IsCallback()) added->SetOptimizationLevel(Reply().ReadUInt8());
    added->SetRemoteHandleOwed(false);
  };
  const uint16_t code = filter.IsCallback() ? REQUEST_ADDCALLBACKFILTER : REQUEST_ADDEXPRFILTER;
  TDataSession& session = GetSession();
  TRemoteCall call(session);
  if (!session.MayOweReply()) {
    try {
      SimpleRemoteRequest(code, items, take);
    } catch (...) {
      // Without an answer the server may have made the filter.
      if (!session.Connected() || session.GetReplyCode() == 0) filters_.ServerMayHoldMore = true;
      throw;
    }
    return;
  }
  // The answer is read when a later exchange reaches it; until then the filter is named by 0 where it
  // is the cursor's only one. The filter, in the list by then, leaves it when the add failed.
  BuildRemoteRequest(code, items);
  bool owed = false;
  try {
    session.Exchange([this] { SendRequest(true); },
                     [this, &session, &owed, added, take] {
                       session.OweReply(this, take, [this, added] {
                         // An error answer: the server made no filter. A lost one: it may have.
                         if (!GetSession().Connected()) filters_.ServerMayHoldMore = true;
                         SetAsideRefusedFilter(added);
                       });
                       added->SetRemoteHandleOwed(true);
                       owed = true;
                     });
  } catch (...) {
    if (!owed) filters_.ServerMayHoldMore = true;
    throw;
  }
}

void TDataCursor::RemoteFilterChange(uint16_t code, int32_t handle) {
  std::function<void()> missed;
  // A drop that failed may have left the server's filter where the list has none.
  if (code == REQUEST_DROPFILTER) missed = [this] { filters_.ServerMayHoldMore = true; };
  RemoteRequestOwingState(
      code,
      [&] {
        WritePosition();
        Request().WriteInt32(handle);
      },
      [this, code] {
        ReadCursorState();
        if (code == REQUEST_ACTIVATEFILTER && GetServerVersion() >= kFilterTimeVersion) {
          filters_.Time = Reply().ReadDouble();
        }
      },
      missed);
}

void TDataCursor::SetFilterParams(TFilter* filter, void* callbackObject, TColumnReader columnCallback,
                                  uint32_t locale) {
  if (filter == nullptr) return;
  filter->RebindConstants(callbackObject, columnCallback, locale);
  RefreshFilterView([this, filter] { EvaluateFilter(*filter); });
}

void TDataCursor::DropAllFilters() {
  // An answer still owed to an add names its filter: it is read before the filter goes.
  if (IsRemote() && std::any_of(filters_.List.begin(), filters_.List.end(),
                                [](const auto& f) { return f->RemoteHandleOwed(); })) {
    SettleRemoteReplies();
  }
  filters_.List.clear();
  filters_.Refused.clear();
  filters_.ServerMayHoldMore = false;
  filters_.Prepared.clear();
  filters_.Active = false;
  RecomputeFiltering();
}

void TDataCursor::UpdateFilterState() {
  filters_.Active =
      std::any_of(filters_.List.begin(), filters_.List.end(), [](const auto& f) { return f->Active(); });
  RecomputeFiltering();
}

bool TDataCursor::HasActiveCallbackFilter() const {
  return std::any_of(filters_.List.begin(), filters_.List.end(),
                     [](const auto& f) { return f->Active() && f->IsCallback(); });
}

bool TDataCursor::CallFilterCallback(const uint8_t* record, int32_t recordNumber, bool& passes) {
  for (auto& f : filters_.List) {
    if (!f->IsCallback()) continue;
    passes = f->CallCallback(recordNumber, record, recordSize_);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Evaluation and the visible set

void TDataCursor::BuildRangeBitmap() {
  if (!range_.Active || IsPhysicalOrder()) return;
  filters_.RangeBits.SetSize(filters_.Result.Size());
  ScanRangeToBitmap(range_.StartKey.data(), range_.EndKey.data(), filters_.RangeBits);
}

namespace {

// The candidates of one filter: the range's records or every record, narrowed by the active filters
// before it while it is not fully optimized and evaluated after the others. The mode it is evaluated in.
int PrepareCandidates(TCursorFilterState& state, TFilter& filter, bool ranged, int32_t size) {
  TDataBitmap& bitmap = filter.ResultBitmap();
  int mode = kFreshEvaluation;
  if (ranged) {
    bitmap.Assign(state.RangeBits);
    mode = kCandidates;
  } else {
    // A fresh evaluation takes the whole table as its candidates without reading the bitmap.
    bitmap.SetSize(size);
  }
  if (filter.OptimizationLevel() != 2 && filter.EvaluateAfter()) {
    for (const auto& before : state.List) {
      if (before.get() == &filter) break;
      if (!before->Active()) continue;
      TDataBitmap& narrowing = before->ResultBitmap();
      narrowing.SetSize(size);
      if (mode == kFreshEvaluation) {
        bitmap.Assign(narrowing);
      } else {
        bitmap.AndWith(narrowing);
      }
      mode = kCandidates;
    }
  }
  return mode;
}

}  // namespace

void TDataCursor::EvaluateFilter(TFilter& filter) {
  if (!filter.Active() || GetTotalRecordCount() == 0) return;
  const int32_t last = GetLastRecordNumber();
  filters_.Result.SetSize(last);
  BuildRangeBitmap();
  const bool ranged = range_.Active && !IsPhysicalOrder();
  filter.Evaluate(PrepareCandidates(filters_, filter, ranged, last));
}

void TDataCursor::EvaluateAllFilters() {
  if (GetTotalRecordCount() == 0) return;
  const int32_t last = GetLastRecordNumber();
  filters_.Result.SetSize(last);
  BuildRangeBitmap();
  const bool ranged = range_.Active && !IsPhysicalOrder();
  for (auto& f : filters_.List) {
    if (f->Active()) f->Evaluate(PrepareCandidates(filters_, *f, ranged, last));
  }
}

void TDataCursor::CombineFilterBitmaps() {
  if (!filters_.Filtering) return;
  TDataBitmap& visible = filters_.Result;
  const int32_t last = GetLastRecordNumber();
  visible.SetSize(last);
  if (GetTotalRecordCount() == 0) {
    visible.ClearAll();
    range_.FilteredCount = 0;
    return;
  }
  const bool ranged = range_.Active && !IsPhysicalOrder();
  if (!filters_.Active) {
    // Without a filter the view is the live records (of the range): a free slot never counts.
    if (ranged) {
      filters_.RangeBits.SetSize(last);
      visible.Assign(filters_.RangeBits);
      range_.FilteredCount = visible.CountSet();
    } else {
      BuildLiveRecordBitmap();
    }
    return;
  }
  // The intersection starts from the narrowest set and costs its span alone: a join's filter selects a
  // few records per outer row beside a table condition that may select half the table once.
  std::vector<const TDataBitmap*>& parts = filters_.Parts;
  parts.clear();
  if (ranged) {
    filters_.RangeBits.SetSize(last);
    parts.push_back(&filters_.RangeBits);
  }
  for (auto& f : filters_.List) {
    if (!f->Active()) continue;
    TDataBitmap& bits = f->ResultBitmap();
    bits.SetSize(last);
    parts.push_back(&bits);
  }
  const auto narrowest = std::min_element(parts.begin(), parts.end(), [](const auto* a, const auto* b) {
    return a->SpanWords() < b->SpanWords();
  });
  if (narrowest != parts.end()) visible.Assign(**narrowest);
  for (auto part = parts.begin(); part != parts.end(); ++part) {
    if (part != narrowest) visible.AndWith(**part);
  }
  range_.FilteredCount = std::min(visible.CountSet(), std::max(GetTotalRecordCount(), 0));
}

// One record's inputs changed: its visible bit is combined afresh and the count moves by that bit
// alone, so that a statement changing many records never recounts the whole set per record.
void TDataCursor::CombineRecordBit(int32_t recordNumber) {
  TDataBitmap& visible = filters_.Result;
  const int32_t last = GetLastRecordNumber();
  // A shrinking table drops set bits above its end: only a full recount knows how many.
  if (!filters_.Active || last < visible.Size() || GetTotalRecordCount() == 0) {
    CombineFilterBitmaps();
    return;
  }
  // Growing adds clear bits only, which leaves the count as it was.
  visible.SetSize(last);
  bool passes = recordNumber >= 1 && recordNumber <= last;
  if (range_.Active && !IsPhysicalOrder()) {
    filters_.RangeBits.SetSize(last);
    passes = passes && filters_.RangeBits.GetBit(recordNumber);
  }
  for (auto& f : filters_.List) {
    if (!f->Active()) continue;
    TDataBitmap& bits = f->ResultBitmap();
    bits.SetSize(last);
    passes = passes && bits.GetBit(recordNumber);
  }
  if (recordNumber >= 1 && recordNumber <= last && visible.GetBit(recordNumber) != passes) {
    if (passes) {
      visible.SetBit(recordNumber);
      ++range_.FilteredCount;
    } else {
      visible.ClearBit(recordNumber);
      --range_.FilteredCount;
    }
  }
  range_.FilteredCount = std::clamp(range_.FilteredCount, 0, std::max(GetTotalRecordCount(), 0));
}

// ---------------------------------------------------------------------------------------------
// The sorted key list

void TDataCursor::ClearFilterKeyList() {
  filters_.KeyList.clear();
  filters_.KeyListPosition = 0;
}

void TDataCursor::BuildFilterKeyList() {
  if (!filters_.Filtering) return;
  ClearFilterKeyList();
  if (GetTotalRecordCount() == 0 || IsPhysicalOrder() || range_.Active || range_.FilteredCount == 0 ||
      activeIndex_.Number >= kTextIndexSlot) {
    return;
  }
  const int32_t last = GetLastRecordNumber();
  if (last <= 0) return;
  const double share = static_cast<double>(range_.FilteredCount) / last * 100.0;
  if (share > GetSession().DataEngine().TableFilterIndexThreshhold()) return;
  filters_.KeyListIndex = activeIndex_.Number;
  TDataTable& table = OpenedTable();
  const size_t keySize = activeIndex_.KeySize;
  std::vector<uint8_t> image(static_cast<size_t>(table.GetRecordSize()));
  TKeyBuffer key{};
  for (int32_t n = 0; filters_.Result.FindNext(n);) {
    TRecord* record = nullptr;
    for (int attempt = 0; !table.GetRecord(this, n, false, kDirectionNone, record); ++attempt) {
      if (attempt >= 2) Raise(VASKOR_KEYORRECDELETED);
    }
    const bool live = record->GetStatus() != kRecordFree;
    if (live) std::memcpy(image.data(), record->Data(), image.size());
    table.ReleaseRecord(record);
    if (!live) continue;
    BuildKey(image.data(), key.data());
    filters_.KeyList.emplace_back(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keySize));
  }
  std::sort(filters_.KeyList.begin(), filters_.KeyList.end(), [this, keySize](const auto& a, const auto& b) {
    return CompareKeys(a.data(), b.data(), static_cast<int32_t>(keySize)) < 0;
  });
}

namespace {

// The position of the entry equal to `key` in the sorted list, or the list's size.
template <typename List, typename Compare>
size_t FindInKeyList(const List& list, const uint8_t* key, Compare compare) {
  const auto at = std::lower_bound(list.begin(), list.end(), key, [&](const auto& entry, const uint8_t* k) {
    return compare(entry.data(), k) < 0;
  });
  if (at == list.end() || compare(at->data(), key) != 0) return list.size();
  return static_cast<size_t>(at - list.begin());
}

}  // namespace

void TDataCursor::UpdateFilterKeyList(int32_t recordNumber, const uint8_t* newRecord,
                                      const uint8_t* oldRecord) {
  if (!filters_.Filtering || filters_.KeyList.empty() || filters_.KeyListIndex != activeIndex_.Number) return;
  auto& list = filters_.KeyList;
  const int32_t size = activeIndex_.KeySize;
  const auto compare = [this, size](const uint8_t* a, const uint8_t* b) { return CompareKeys(a, b, size); };
  TKeyBuffer key{};
  if (oldRecord != nullptr) {
    BuildKey(oldRecord, key.data());
    const size_t at = FindInKeyList(list, key.data(), compare);
    if (at < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const TDataBitmap& visible = filters_.Result;
  if (newRecord == nullptr || recordNumber > visible.Size() || !visible.GetBit(recordNumber) ||
      range_.FilteredCount <= 0) {
    return;
  }
  BuildKey(newRecord, key.data());
  std::vector<uint8_t> entry(key.begin(), key.begin() + size);
  const auto place = std::lower_bound(list.begin(), list.end(), entry, [&](const auto& a, const auto& b) {
    return compare(a.data(), b.data()) < 0;
  });
  list.insert(place, std::move(entry));
}

void TDataCursor::RemoveFromFilterKeyList(const uint8_t* record) {
  if (!filters_.Filtering || filters_.KeyList.empty() || filters_.KeyListIndex != activeIndex_.Number ||
      record == nullptr) {
    return;
  }
  const int32_t size = activeIndex_.KeySize;
  TKeyBuffer key{};
  BuildKey(record, key.data());
  const size_t at =
      FindInKeyList(filters_.KeyList, key.data(),
                    [this, size](const uint8_t* a, const uint8_t* b) { return CompareKeys(a, b, size); });
  if (at < filters_.KeyList.size())
    filters_.KeyList.erase(filters_.KeyList.begin() + static_cast<std::ptrdiff_t>(at));
}

// ---------------------------------------------------------------------------------------------
// Keeping the visible set right record by record

namespace {

// Whether the record's key in the active index lies within the range.
bool KeyInRange(TDataCursor& cursor, const uint8_t* record) {
  TKeyBuffer key;  // BuildKey fills the key's own bytes, all that is compared
  cursor.BuildKey(record, key.data());
  const int32_t size = cursor.ActiveIndexDesc().KeySize;
  return cursor.CompareKeys(key.data(), cursor.Range().StartKey.data(), size) >= 0 &&
         cursor.CompareKeys(key.data(), cursor.Range().EndKey.data(), size) <= 0;
}

}  // namespace

bool TDataCursor::RecordPassesFilters(int32_t recordNumber, const uint8_t* record) {
  if (GetTotalRecordCount() == 0 || recordNumber < 1) return false;
  const bool ranged = range_.Active && !IsPhysicalOrder();
  const int32_t last = GetLastRecordNumber();
  TDataBitmap& visible = filters_.Result;
  if (record == nullptr || record[0] == kRecordFree) {
    if (ranged) {
      filters_.RangeBits.SetSize(last);
      if (recordNumber <= last) filters_.RangeBits.ClearBit(recordNumber);
    }
    visible.SetSize(last);
    for (auto& f : filters_.List) {
      if (f->Active()) f->ExcludeRecord(recordNumber);
    }
    if (recordNumber <= visible.Size() && visible.GetBit(recordNumber)) {
      visible.ClearBit(recordNumber);
      range_.FilteredCount = std::max(range_.FilteredCount - 1, 0);
    }
    return false;
  }
  if (!filters_.Filtering) return !ranged || KeyInRange(*this, record);
  if (!ranged && recordNumber <= last && visible.Size() == last && visible.GetBit(recordNumber) &&
      std::all_of(filters_.List.begin(), filters_.List.end(), [recordNumber](const auto& f) {
        return !f->Active() || f->PassedUnchanged(recordNumber);
      })) {
    // The step of a walk: a visible record that every filter passed while the files are as they were
    // passes again, and the visible set stays as it is.
    return true;
  }
  bool passes = true;
  if (ranged) {
    filters_.RangeBits.SetSize(last);
    passes = KeyInRange(*this, record);
    if (recordNumber <= last) {
      passes ? filters_.RangeBits.SetBit(recordNumber) : filters_.RangeBits.ClearBit(recordNumber);
    }
  }
  if (passes || !ranged) {
    for (auto& f : filters_.List) {
      if (f->Active() && !f->RecordMatches(recordNumber, record)) passes = false;
    }
  }
  if (!filters_.Active && IsPhysicalOrder()) {
    passes = passes && recordNumber <= visible.Size() && visible.GetBit(recordNumber);
  }
  // The visible set follows the verdict, so that counts and later steps agree with it.
  visible.SetSize(last);
  if (recordNumber <= last && visible.GetBit(recordNumber) != passes) {
    if (passes) {
      visible.SetBit(recordNumber);
      ++range_.FilteredCount;
    } else {
      visible.ClearBit(recordNumber);
      range_.FilteredCount = std::max(range_.FilteredCount - 1, 0);
    }
  }
  return passes;
}

void TDataCursor::RecordChangedForFilters(int32_t recordNumber, const uint8_t* newRecord,
                                          const uint8_t* oldRecord) {
  if (!filters_.Filtering || GetTotalRecordCount() == 0 || recordNumber < 1) return;
  const int32_t last = GetLastRecordNumber();
  filters_.Result.SetSize(last);
  if (range_.Active && !IsPhysicalOrder()) {
    filters_.RangeBits.SetSize(last);
    KeyInRange(*this, newRecord) ? filters_.RangeBits.SetBit(recordNumber)
                                 : filters_.RangeBits.ClearBit(recordNumber);
  }
  for (auto& f : filters_.List) {
    if (f->Active()) f->ReevaluateRecord(recordNumber, newRecord);
  }
  if (!filters_.Active && recordNumber <= last) filters_.Result.SetBit(recordNumber);
  if (filters_.Active) {
    CombineRecordBit(recordNumber);
  } else {
    range_.FilteredCount = filters_.Result.CountSet();
  }
  UpdateFilterKeyList(recordNumber, newRecord, oldRecord);
}

void TDataCursor::RecordDeletedForFilters(int32_t recordNumber, const uint8_t* record) {
  if (!filters_.Filtering || recordNumber < 1) return;
  if (recordNumber <= filters_.RangeBits.Size()) filters_.RangeBits.ClearBit(recordNumber);
  for (auto& f : filters_.List) {
    if (f->Active()) f->ExcludeRecord(recordNumber);
  }
  if (filters_.Active) {
    CombineRecordBit(recordNumber);
  } else {
    if (recordNumber <= filters_.Result.Size()) filters_.Result.ClearBit(recordNumber);
    range_.FilteredCount = filters_.Result.CountSet();
  }
  RemoveFromFilterKeyList(record);
}

// ---------------------------------------------------------------------------------------------
// Locate without a matching index

namespace {

// A binary operator node of boolean type over the operands (which it takes over; either may be null).
TExpToken* NewBooleanOperator(TExpTokenCode code, const char* text, TExpToken* left, TExpToken* right) {
  auto* node = new TExpToken;
  node->TokenClass = tcBinaryOperator;
  node->Code = code;
  node->Text = text;
  node->DataType = fdBoolean;
  node->SetSize(2);
  node->Left = left;
  node->Right = right;
  for (TExpToken* operand : {left, right}) {
    if (operand != nullptr) operand->Parent = node;
  }
  return node;
}

}  // namespace

bool TDataCursor::LocateByFilter(int32_t fieldCount, const uint16_t* fieldNumbers, uint8_t* recordOut,
                                 int32_t partialLength, bool caseInsensitive, const uint8_t* values) {
  std::vector<uint8_t> bookmark(static_cast<size_t>(std::max(GetBookmarkSize(), 4)));
  GetBookmark(bookmark.data());
  TOwnedTree tree;
  for (int32_t i = 0; i < fieldCount; ++i) {
    const TFieldDescriptor* field = FindTableFieldDef(fieldNumbers[i]);
    if (field == nullptr) Raise(VASKOR_INVALIDFIELDNAME, {.Field = std::to_string(fieldNumbers[i])});
    TOwnedTree owned(NewBooleanOperator(ecEqual, "=", nullptr, nullptr));
    TExpToken* comparison = owned.get();
    comparison->CaseInsensitive = caseInsensitive;
    const bool last = i == fieldCount - 1;
    if (last && field->DataType == fdString && partialLength > 0) comparison->PartialLength = partialLength;
    if (comparison->CaseInsensitive || comparison->PartialLength != 0)
      comparison->TokenClass = tcCompareOperator;
    auto* column = new TExpToken;
    comparison->Left = column;
    column->Parent = comparison;
    column->TokenClass = tcColumn;
    column->ColumnName = field->Name;
    column->Text = field->Name;
    ResolveFilterColumn(this, column);
    auto* constant = new TExpToken;
    comparison->Right = constant;
    constant->Parent = comparison;
    constant->TokenClass = tcConstant;
    constant->DataType = column->DataType;
    constant->SubType = column->SubType;
    constant->Scale = column->Scale;
    // The value is read as a column of the values record would be, then stands on its own.
    constant->FieldNo = column->FieldNo;
    ReadColumn(this, values, *constant);
    constant->FieldNo = 0;
    constant->SourceTable = nullptr;
    if (!tree) {
      tree = std::move(owned);
      continue;
    }
    TExpToken* left = tree.release();
    tree.reset(NewBooleanOperator(ecAnd, "AND", left, owned.release()));
  }
  if (!tree) return false;
  TFilter* filter = AddFilter(nullptr, {}, tree.get(), true, nullptr, false, true, false, false);
  tree.release();
  bool found = false;
  TSteps steps;
  steps.Run([&] {
    ActivateFilter(filter);
    if (range_.FilteredCount > 0) {
      MoveFirst();
      bof_ = false;
      eof_ = false;
      LoadCurrentRecord(kDirectionForward);
      SkipRejected(kDirectionForward);
      found = range_.FilteredCount != 0 && !(bof_ && eof_);
      if (found) CopyCurrentRecord(recordOut);
    }
  });
  steps.Run([&] { DropFilter(filter); });
  if (!found) steps.Run([&] { SetToBookmark(bookmark.data(), true, true); });
  steps.Finish();
  return found;
}

}  // namespace vaskor
