// One filter of a cursor: a prepared boolean expression tree or a caller's callback, and the bitmap of
// the records that pass it. Invariant: on a local cursor the bitmap never holds a free record slot
// once evaluated; the cursor's active index is the same after every operation as before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/bitmap.h"
#include "engine/runtime/expreval.h"
#include "engine/runtime/exprevalcompiled.h"
#include "engine/runtime/exptoken.h"

namespace vaskor {

class TDataCursor;
struct TFieldDescriptor;

// The caller's verdict on one record: true when it passes.
using TFilterCallback = bool (*)(void* callbackData, uint16_t recordSize, const uint8_t* record,
                                 int32_t recordNumber);

// Evaluation modes of a node: kCandidates means the bitmap holds the set the result must stay within;
// any other value (the parent operator's code, 0 at the top) evaluates afresh over the whole table and
// reads nothing of the bitmap but its size.
inline constexpr int kFreshEvaluation = 0;
inline constexpr int kCandidates = ecAnd;

// Plan helpers shared by the filter object and the optimizer.
// The column an index may serve for a comparison operand: the column, or with the node's
// case-insensitive flag the column inside UPPER or LOWER (`caseInsensitive` then says which index).
const TExpToken* FilterColumnOperand(const TExpToken* operand, bool nodeCaseInsensitive,
                                     bool& caseInsensitive);
// The TEXTSEARCH call that the full-text index answers for this node, or null.
const TExpToken* IndexedTextSearch(TDataCursor& cursor, const TExpToken& node);
std::string ConstantString(const TExpToken& constant);
// Whether a constant keys in a text field: a NULL always, a text only when shorter than the field (a
// longer one equals no stored value, and a cut key would find the wrong ones).
bool TextKeyFits(const TFieldDescriptor& field, const TExpToken& constant);
// The search words the full-text index looks up: prefixes ("word*") and the words that are not stop words.
std::vector<std::string> TextSearchWords(TDataCursor& cursor, int32_t fieldNumber, const std::string& text);
// The full-text key range of one search word.
void TextWordRange(TDataCursor& cursor, int32_t fieldNumber, std::string word, uint8_t* start, uint8_t* end);

// Where the cursor's column reader finds a column in a table record (a TFieldLocator over a
// TDataCursor): fields stored in the table's records, of the types the compiled comparisons read.
bool LocateFilterField(void* cursor, const TExpToken& column, TRecordField& field);

// Keeps the cursor's active index (and the filtering flag that physical order sets) across a routine
// that switches it for its own work.
class TIndexKeeper {
 public:
  explicit TIndexKeeper(TDataCursor& cursor);
  ~TIndexKeeper();
  TIndexKeeper(const TIndexKeeper&) = delete;
  TIndexKeeper& operator=(const TIndexKeeper&) = delete;

 private:
  TDataCursor& cursor_;
  uint8_t number_;
  bool filtering_;
};

// The optimizer's plan of a kept filter tree: each node's level and estimates in the order of a walk
// over the tree, and the tree's level. It holds for a copy of the same tree while the data and index
// files keep the content stamps it was made under, which say they show the same contents.
struct TFilterPlan {
  struct TNode {
    uint8_t Level = 0;
    int32_t Count = 0;
    int64_t Cost = 0;
  };
  uint64_t DataStamp = 0;  // 0: no plan
  uint64_t IndexStamp = 0;
  bool WithEstimates = false;
  uint8_t Level = 0;
  std::vector<TNode> Nodes;
};

class TFilter {
 public:
  // `plan`, when given, is the kept plan of the tree: used when it still holds, made anew otherwise.
  TFilter(TDataCursor& cursor, const std::string& text, TExpToken* tree, bool ownsExpression,
          bool evaluateAfter, bool withEstimates, void* callbackData, TFilterCallback callback,
          TFilterPlan* plan = nullptr);
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  void Activate() { active_ = true; }
  void Deactivate() { active_ = false; }
  // The result bitmap, which the caller has sized (and for kCandidates filled with the candidates), for
  // `mode`.
  void Evaluate(int mode);
  // Sets the record's bit, tests the record and clears the bit again when it fails. A record read
  // from the table that the bitmap passed while the files are as they were at evaluation passes
  // without a test.
  bool RecordMatches(int32_t recordNumber, const uint8_t* record);
  // RecordMatches's answer when it needs no test: the bitmap passed the record while the files are as
  // they were at evaluation. False says only that a test would be needed.
  bool PassedUnchanged(int32_t recordNumber) const {
    return recordNumber >= 1 && recordNumber <= result_.Size() && result_.GetBit(recordNumber) && Unchanged();
  }
  // As RecordMatches, always testing: the image may not be in the files yet.
  bool ReevaluateRecord(int32_t recordNumber, const uint8_t* record);
  void ExcludeRecord(int32_t recordNumber);
  // The callback's verdict alone (the server asks a remote client's callback filter this way).
  bool CallCallback(int32_t recordNumber, const uint8_t* record, uint16_t recordSize) const {
    return callback_ != nullptr && callback_(callbackData_, recordSize, record, recordNumber);
  }
  // Every constant with a value source takes a fresh value of that source, in its own type.
  void RebindConstants(void* callbackObject, TColumnReader columnCallback, uint32_t locale);

  TDataCursor& Cursor() const { return cursor_; }
  const std::string& ExpressionText() const { return text_; }
  TExpToken* Expression() const { return expression_; }
  TDataBitmap& ResultBitmap() { return result_; }
  bool Active() const { return active_; }
  bool IsCallback() const { return isCallback_; }
  // On a remote cursor the level and handle come with the server's answer to the add, which may still be
  // on its way: asking for either reads it first.
  uint8_t OptimizationLevel() const {
    if (remoteHandleOwed_) SettleRemoteHandle();
    return level_;
  }
  void SetOptimizationLevel(uint8_t level) { level_ = level; }
  bool EvaluateAfter() const { return evaluateAfter_; }
  bool OwnsExpression() const { return ownsExpression_; }
  bool Reordered() const { return reordered_; }
  int32_t RemoteHandle() const {
    if (remoteHandleOwed_) SettleRemoteHandle();
    return remoteHandle_;
  }
  void SetRemoteHandle(int32_t handle) { remoteHandle_ = handle; }
  // The add went without waiting and its answer (handle and level) has not been read yet.
  bool RemoteHandleOwed() const { return remoteHandleOwed_; }
  void SetRemoteHandleOwed(bool owed) { remoteHandleOwed_ = owed; }

 private:
  // The plan of one node into `bitmap` (see kCandidates).
  void OptimizedEvaluate(TDataBitmap& bitmap, TExpToken& node, int mode);
  // `caseFunction`: the column stands inside UPPER or LOWER, which turn its NULL into the empty text.
  void CompareScan(TDataBitmap& bitmap, TExpTokenCode op, const TExpToken& column, const TExpToken* constant,
                   int32_t partialLength, bool caseFunction);
  void BetweenScan(TDataBitmap& bitmap, TExpTokenCode op, const TExpToken& column, const TExpToken* low,
                   const TExpToken* high);
  // Two comparisons on one indexed column joined by AND (Qty >= 2 AND Qty < 5) read as the one key range
  // where both hold; false, with `bitmap` untouched, when the node is not such a pair.
  bool BoundsScan(TDataBitmap& bitmap, const TExpToken& node, int mode);
  void TextSearchScan(TDataBitmap& bitmap, int32_t fieldNumber, const std::string& text);
  void SettleRemoteHandle() const;
  // Whether the files are as the last evaluation saw them.
  bool Unchanged() const;
  // A working bitmap of an evaluation, sized alike with `like` and empty, lent until the lease ends.
  // Kept from one evaluation to the next: a join evaluates once per outer row, and a fresh bitmap
  // would clear a word for every 32 records of the table each time.
  class TScratch {
   public:
    TScratch(TFilter& filter, const TDataBitmap& like);
    ~TScratch() { --filter_.scratchUsed_; }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    TDataBitmap& operator*() const { return bitmap_; }
    TDataBitmap* operator->() const { return &bitmap_; }

   private:
    TFilter& filter_;
    TDataBitmap& bitmap_;
  };
  // The optimizer's levels and estimates from a plan that still holds for the tree; false (the tree
  // untouched) when it does not.
  bool ApplyPlan(const TFilterPlan& plan, bool withEstimates);

  TDataCursor& cursor_;
  bool ownsExpression_ = false;
  std::string text_;
  TExpToken* expression_ = nullptr;
  void* callbackData_ = nullptr;
  TFilterCallback callback_ = nullptr;
  TDataBitmap result_;
  bool active_ = false;
  bool isCallback_ = false;
  uint8_t level_ = 0;
  bool evaluateAfter_ = false;
  bool withEstimates_ = false;
  int32_t remoteHandle_ = 0;
  bool remoteHandleOwed_ = false;
  bool reordered_ = false;
  // A tree of functionless comparisons over columns read from the record image gives every record
  // the verdict its evaluation gave while the data and index files keep their content stamps.
  bool repeatable_ = false;
  uint64_t dataStamp_ = 0;
  uint64_t indexStamp_ = 0;
  std::vector<std::unique_ptr<TDataBitmap>> scratch_;
  size_t scratchUsed_ = 0;
};

}  // namespace vaskor
