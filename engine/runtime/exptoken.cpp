// The expression node's buffer rules, argument list, shallow copies and the freeing of whole
// trees. Invariant: the value buffer is never null and never below 1024 bytes, and Size() stays
// within it.
#include "engine/runtime/exptoken.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/runtime/nodestack.h"
#include "platform/locale/locale.h"
#include "platform/rtl/exception.h"

namespace vaskor {

namespace {

// Identifiers compare ignoring case in the ANSI code page, byte for byte: accents stay
// significant, so "Nom" and "Nöm" name different columns.
bool SameIdentifier(std::string_view a, std::string_view b) {
  // The lengths must match first, because the loop indexes `b` by the length of `a`. Two empty
  // names count as equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
  }
  return true;
}

// A zero-filled buffer; allocation failure is the run-time library's out-of-memory error, and the
// caller's node is left as it was.
std::unique_ptr<uint8_t[]> NewBuffer(int32_t capacity) {
  try {
    return std::make_unique<uint8_t[]>(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

}  // namespace

TExpToken::TExpToken()
    : capacity_(kMinCapacity), value_(std::make_unique<uint8_t[]>(static_cast<size_t>(kMinCapacity))) {}

TExpToken::TExpToken(TUncleared, int32_t capacity)
    : capacity_(capacity), value_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity))) {}

TExpToken* TExpToken::NewCopy(const TExpToken& other) {
  // Starting with the capacity of `other` lets CopyBuffer, inside Assign, find equal capacities:
  // it allocates nothing and overwrites every uncleared byte.
  auto* copy = new TExpToken(TUncleared{}, other.capacity_);
  try {
    copy->Assign(other);
  } catch (...) {
    // Plain delete frees this one node. FreeExpression would also free operands that Assign shares
    // with `other`.
    delete copy;
    throw;
  }
  return copy;
}

void TExpToken::SetCapacity(int32_t n) {
  // On a 4096-byte buffer, n = 200 gives 1024, n = 2000 keeps 4096 and n = 5000 gives 5000.
  const int32_t target = n <= kMinCapacity ? kMinCapacity : std::max(n, capacity_);
  if (target == capacity_) return;
  auto buffer = NewBuffer(target);
  // The smaller capacity bounds the copy: a shrinking buffer takes no more than it can hold, and a
  // growing one keeps the zeros of NewBuffer behind the old contents. The members change only
  // after the allocation has succeeded.
  std::memcpy(buffer.get(), value_.get(), static_cast<size_t>(std::min(target, capacity_)));
  value_ = std::move(buffer);
  capacity_ = target;
}

void TExpToken::SetSize(int32_t n) {
  if (n < 0) n = 0;
  // Returning here also keeps a buffer that SetCapacity enlarged earlier; a different size of 1024
  // or less would shrink it again.
  if (n == size_) return;
  // The capacity comes first, so that a failed allocation leaves the old size together with the
  // old buffer.
  SetCapacity(n);
  size_ = n;
}

TExpToken* TExpToken::GetArg(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= Args.size()) return nullptr;
  return Args[static_cast<size_t>(i)];
}

void TExpToken::SetArg(int i, TExpToken* node) {
  if (i < 0) return;
  const auto index = static_cast<size_t>(i);
  if (Args.size() <= index) Args.resize(index + 1, nullptr);
  // A node already stored at this index is not freed, and the new node's Parent is not set; both
  // stay with the caller.
  Args[index] = node;
}

void TExpToken::CopyBuffer(const TExpToken& other) {
  if (&other == this) return;
  // Any difference in capacity replaces the buffer, so a large one also shrinks to match `other`.
  // The copy below covers the whole capacity, including bytes beyond Size().
  if (capacity_ != other.capacity_) {
    value_ = NewBuffer(other.capacity_);
    capacity_ = other.capacity_;
  }
  std::memcpy(value_.get(), other.value_.get(), static_cast<size_t>(capacity_));
  size_ = other.size_;
}

void TExpToken::Assign(const TExpToken& other) {
  if (&other == this) return;
  Text = other.Text;
  TokenClass = other.TokenClass;
  Code = other.Code;
  OptimizeLevel = other.OptimizeLevel;
  EstimatedCount = other.EstimatedCount;
  EstimatedCost = other.EstimatedCost;
  Depth = other.Depth;
  ColumnName = other.ColumnName;
  FieldNo = other.FieldNo;
  TableQualifier = other.TableQualifier;
  SourceTable = other.SourceTable;
  SubQuery = other.SubQuery;
  CopyBuffer(other);
  IsNull = other.IsNull;
  PartialLength = other.PartialLength;
  CaseInsensitive = other.CaseInsensitive;
  Reserved = other.Reserved;
  DataType = other.DataType;
  SubType = other.SubType;
  Scale = other.Scale;
  // The copied links still describe the original tree: the parent's slot holds `other`, not this
  // node, and the shared operands keep their own Parent. CopyNode in exptree.cpp clears Left,
  // Right and the arguments for that reason.
  Parent = other.Parent;
  Left = other.Left;
  Right = other.Right;
  Args = other.Args;
}

void TExpToken::AssignValue(const TExpToken& other) {
  if (&other == this) return;
  CopyBuffer(other);
  IsNull = other.IsNull;
  DataType = other.DataType;
  SubType = other.SubType;
  Scale = other.Scale;
}

bool SameNode(const TExpToken* a, const TExpToken* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->TokenClass != b->TokenClass || a->Code != b->Code || a->PartialLength != b->PartialLength ||
      a->CaseInsensitive != b->CaseInsensitive || a->Reserved != b->Reserved || a->DataType != b->DataType ||
      a->SubType != b->SubType || a->Size() != b->Size() || a->Scale != b->Scale) {
    return false;
  }
  if (!SameIdentifier(a->ColumnName, b->ColumnName) ||
      !SameIdentifier(a->TableQualifier, b->TableQualifier)) {
    return false;
  }
  // Value and null flag count for constants alone. The sizes were found equal above, so one length
  // bounds both buffers.
  if (a->TokenClass == tcConstant) {
    if (a->IsNull != b->IsNull) return false;
    return std::memcmp(a->Value(), b->Value(), static_cast<size_t>(a->Size())) == 0;
  }
  return true;
}

void FreeExpression(TExpToken*& tree) {
  TNodeStack<TExpToken*> pending;
  if (tree != nullptr) pending.push_back(tree);
  tree = nullptr;
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    // The operands and arguments go onto the stack before the node is deleted, since its links are
    // gone afterwards.
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (TExpToken*& arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
      arg = nullptr;
    }
    delete node;
  }
}

}  // namespace vaskor
