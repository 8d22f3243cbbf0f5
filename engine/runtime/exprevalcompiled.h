// A filter condition compiled for a walk over many records: comparisons of a column with a constant,
// and AND, OR and NOT over them, read the field's bytes straight from the record image. Invariant: Test
// gives every record the verdict that EvaluateExpression gives the tree; what the compiled form does not
// cover goes through EvaluateExpression itself, and testing a record allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/expreval.h"
#include "engine/runtime/exptoken.h"

namespace vaskor {

// Where a column's value lies in a record image: its presence byte (0: NULL) at `Offset`, then `Size`
// bytes of value, exactly what the column reader reads for it.
struct TRecordField {
  int32_t Offset = 0;
  int32_t Size = 0;
  TFieldDataType DataType = fdNone;
};

// False when the column is not read straight from the image; its comparisons then go to the evaluator.
using TFieldLocator = bool (*)(void* object, const TExpToken& column, TRecordField& field);

class TCompiledCondition {
 public:
  // One comparison of a field with a constant, the constant converted once into the type in which the
  // operator compares the pair.
  struct TLeaf;
  using TLeafTest = bool (*)(TCompiledCondition& owner, const TLeaf& leaf, const uint8_t* record);
  struct TLeaf {
    TLeafTest Test = nullptr;
    uint8_t Code = 0;
    bool Swapped = false;  // the constant stands left of the operator
    int32_t Offset = 0;
    int32_t Size = 0;
    int64_t Integer = 0;
    double Float = 0;
    long double Extended = 0;
    std::string Text;
  };

  // Compiles `tree` for the context's column reader and locale. False when nothing of it reads the
  // image directly: Test must not be called then. The tree must outlive this object; its constants are
  // copied, so a rebound constant needs a new compilation.
  bool Compile(TExpToken& tree, void* locatorObject, TFieldLocator locator, const TEvalContext& context);
  // The filter's verdict on one record image: the tree's value is TRUE and not NULL.
  bool Test(const uint8_t* record) {
    // A lone comparison, the common filter, costs one call.
    const TNode& root = nodes_.front();
    return root.Kind == kLeaf ? root.Leaf.Test(*this, root.Leaf, record) : Run(0, record);
  }
  // The comparisons read straight from the image.
  int32_t DirectComparisons() const { return direct_; }
  // Nothing goes through the evaluator: a test reads the image and nothing else.
  bool FullyDirect() const { return general_ == 0; }

  uint32_t Locale() const { return context_.Locale; }
  // The field's text of `length` bytes (of at most `size`) with a terminator: in place when the image
  // has one after it.
  const char* TerminatedField(const uint8_t* data, size_t length, size_t size);

 private:
  enum TKind : uint8_t { kLeaf, kAnd, kOr, kNot, kGeneral };
  struct TNode {
    TKind Kind = kGeneral;
    int32_t Left = 0;  // indexes of the operands' nodes
    int32_t Right = 0;
    TLeaf Leaf;
    TExpToken* General = nullptr;
  };

  int32_t Add(TExpToken& node);
  bool CompileLeaf(const TExpToken& node, TLeaf& leaf);
  bool Run(int32_t index, const uint8_t* record);

  std::vector<TNode> nodes_;
  TEvalContext context_;
  void* locatorObject_ = nullptr;
  TFieldLocator locator_ = nullptr;
  std::string spare_;
  int32_t direct_ = 0;
  int32_t general_ = 0;
};

}  // namespace vaskor
