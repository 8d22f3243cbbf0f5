// Drives parse, verify, prepare and evaluate over one text and checks the trees they leave. Invariant: every tree
// made here is freed here, whichever stage raised.
#include "tests/support/expression_exercise.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/expreval.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/exptree.h"
#include "tests/support/expression_stubs.h"

namespace vaskor::test {
namespace {

// Frees through FreeExpression, so a TTree that goes out of scope on an early return or an
// exception releases its whole tree.
struct TreeDeleter {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TTree = std::unique_ptr<TExpToken, TreeDeleter>;

// Given to both the parser and the verifier as their owner's code. An error from either stage that
// carries another code is reported as a finding.
constexpr uint16_t kCode = 10051;

struct TColumn {
  const char* Name;
  TFieldDataType Type;
  TFieldSubType SubType;
  int32_t Size;
  uint8_t Scale;
};

// String sizes are one above the declared length: a Name of 20 characters has 21, a Code of 5 has
// 6. ReadOrdersColumn relies on this when it leaves the last byte free.
const TColumn kColumns[] = {
    {"Name", fdString, fsNone, 21, 0},     {"Code", fdString, fsFixedChar, 6, 0},
    {"Wide", fdString, fsWideChar, 21, 0}, {"Qty", fdInteger, fsNone, 4, 0},
    {"Id", fdInteger, fsAutoInc, 4, 0},    {"Small", fdSmallInt, fsNone, 2, 0},
    {"Big", fdLargeInt, fsNone, 8, 0},     {"Price", fdFloat, fsNone, 8, 0},
    {"Money", fdFloat, fsMoney, 8, 0},     {"Amount", fdBCD, fsNone, 34, 2},
    {"Active", fdBoolean, fsNone, 2, 0},   {"OrderDate", fdDate, fsNone, 4, 0},
    {"ShipDate", fdDate, fsNone, 4, 0},    {"At", fdTime, fsNone, 4, 0},
    {"Stamp", fdTimeStamp, fsNone, 8, 0},  {"Notes", fdBlob, fsMemo, 8, 0},
    {"Picture", fdBlob, fsGraphic, 8, 0},  {"Raw", fdBytes, fsNone, 16, 0},
    {"Count", fdWord, fsNone, 2, 0},
};

// Sub-selects are read as SELECT followed by one expression, which the host keeps and frees.
class StandInHost : public TExpressionSqlHost {
 public:
  // Takes the flags of the enclosing text, so a sub-select's expression is parsed under the same
  // rules as the expression around it.
  explicit StandInHost(TParseFlags flags) : flags_(flags) {}
  // Each sub-select gets the same stub, owned by the host. Trees hold pointers to it, so the host
  // must outlive them.
  TExpSubQuery* CreateSubQuery(void*, void*) override { return &subQuery_; }
  std::string ParseSubQuery(void*, void*, TExpressionParser& parser) override {
    parser.MarkStatementStart();
    parser.NextToken();
    // A nested sub-select re-enters this method from ParseOr. Its tree is appended before the
    // outer one, because the argument is evaluated before emplace_back runs.
    queries_.emplace_back(parser.ParseOr(flags_));
    return parser.GetStatementText();
  }
  void AddParameter(TExpToken*) override {}
  TExpSourceTable* CreateSourceTable(void*, const std::string&) override { return &table_; }

 private:
  TParseFlags flags_;
  std::vector<TTree> queries_;
  TStubSubQuery subQuery_;
  TStubSourceTable table_;
};

std::string Describe(const TExpToken* node) {
  return "'" + node->Text + "' at " + std::to_string(node->Line) + ":" + std::to_string(node->Column);
}

// Depth within the bound (one more after verification, which may wrap a leaf) and, after
// verification, every Parent pointing at its holder.
std::string CheckTree(const TExpToken* root, bool parents) {
  // The root counts as depth 1. The walk uses its own list of pending nodes instead of recursion,
  // so a tree far too deep is reported rather than exhausting the call stack.
  const int bound = parents ? kMaxExpressionDepth + 1 : kMaxExpressionDepth;
  std::vector<std::pair<const TExpToken*, int>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > bound) return "tree deeper than the bound at " + Describe(node);
    std::vector<const TExpToken*> children{node->Left, node->Right};
    children.insert(children.end(), node->Args.begin(), node->Args.end());
    for (const TExpToken* child : children) {
      if (child == nullptr) continue;
      // Only children are compared with their holder; the root's own Parent is not looked at.
      if (parents && child->Parent != node) return "wrong parent of " + Describe(child);
      pending.emplace_back(child, depth + 1);
    }
  }
  return {};
}

// Runs before and after verification, so both the raw and the resolved tree must survive copying
// and the wire form.
std::string CheckCopyAndWire(const TExpToken* tree) {
  TTree copy(CopyExpression(tree));
  if (!ExpressionsEqual(tree, copy.get())) return "copy differs from " + Describe(tree);
  std::vector<uint8_t> buffer;
  WriteExpression(tree, buffer);
  TExpToken* read = nullptr;
  ReadExpression(buffer, read);
  TTree back(read);
  // The wire form does not carry table qualifiers.
  std::vector<TExpToken*> pending{copy.get()};
  // The qualifiers are cleared in the copy and not in the tree itself, which still has to go
  // through verification with them in place.
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    node->TableQualifier.clear();
    for (TExpToken* child : {node->Left, node->Right}) {
      if (child != nullptr) pending.push_back(child);
    }
    for (TExpToken* arg : node->Args) pending.push_back(arg);
  }
  if (!ExpressionsEqual(copy.get(), back.get())) return "wire form differs for " + Describe(tree);
  // The predicates and the reading form must take any tree.
  (void)ContainsNot(tree);
  (void)ContainsColumnOutsideAggregate(tree);
  (void)ContainsAggregate(tree);
  (void)FirstColumnReference(copy.get());
  (void)LastPositionedLeaf(copy.get());
  (void)ExpressionToSql(tree);
  return {};
}

// Column values of the Orders table: a plausible value of each type, or NULL throughout.
void ReadOrdersColumn(void* nulls, const uint8_t*, TExpToken& column) {
  // The second argument serves only as a flag: any non-null pointer asks for NULL values.
  column.IsNull = nulls != nullptr;
  // At least one byte is kept, so that Size() - 1 in the text case below cannot fall under zero.
  const int32_t size = std::max<int32_t>(column.Size(), 1);
  column.SetSize(size);
  std::memset(column.Value(), 0, static_cast<size_t>(size));
  if (column.IsNull) return;
  // Copies a value only when the column has room for all of it; a smaller column keeps its zero
  // bytes.
  auto put = [&column](const auto& value) {
    if (column.Size() >= static_cast<int32_t>(sizeof(value))) {
      std::memcpy(column.Value(), &value, sizeof(value));
    }
  };
  switch (column.DataType) {
    case fdString:
    case fdBlob: {
      const std::string_view text = "Smith 42";
      // The table gives a BLOB 8 bytes, which would leave room for 7 characters. Growing it to 9
      // lets all 8 of "Smith 42" in, whereas Code with its 6 bytes takes just "Smith".
      if (column.DataType == fdBlob) column.SetSize(static_cast<int32_t>(text.size()) + 1);
      std::memcpy(column.Value(), text.data(), std::min<size_t>(text.size(), column.Size() - 1));
      break;
    }
    case fdBoolean:
    case fdSmallInt: put(int16_t{7}); break;
    case fdWord: put(uint16_t{5}); break;
    case fdInteger:
    case fdDate: put(int32_t{738000}); break;
    case fdTime: put(int32_t{3600000}); break;
    case fdLargeInt: put(int64_t{1234567890123}); break;
    case fdFloat:
    case fdTimeStamp: put(63800000000000.0); break;
    default:
      // Fills the remaining types with a varied byte pattern; the product wraps at 256, so byte 7
      // becomes 259 - 256 = 3.
      for (int32_t i = 0; i < column.Size(); ++i) column.Value()[i] = static_cast<uint8_t>(i * 37);
  }
}

// Evaluation may only end in a coded engine error.
std::string Evaluate(TExpToken& tree, bool nulls, const char* stage) {
  // Only the address of this variable matters: it is the non-null pointer that tells
  // ReadOrdersColumn to answer NULL.
  static int token;
  try {
    EvaluateExpression(tree, nullptr, nulls ? &token : nullptr, ReadOrdersColumn, 0);
  } catch (const EVASKOREngineError& error) {
    // A coded error with a message is a valid answer. Exceptions of other types are not caught
    // here and reach ExerciseExpressionText, which reports them.
    if (error.ErrorCode == 0 || error.ErrorMessage.empty()) {
      return std::string(stage) + " error without a code or a message: " + error.what();
    }
  }
  return {};
}

// Prepares the verified tree as a filter would and evaluates it, prepared and unprepared, over a
// record of values and one of NULLs.
std::string PrepareAndEvaluate(TExpToken& tree) {
  for (bool nulls : {false, true}) {
    if (std::string broken = Evaluate(tree, nulls, "evaluation"); !broken.empty()) return broken;
  }
  for (bool caseInsensitive : {false, true}) {
    TTree prepared;
    try {
      // Preparation may refuse a tree with a coded error; the loop then goes on with the other
      // case setting instead of ending the exercise.
      prepared.reset(PrepareExpression(tree, nullptr, ReadOrdersColumn, 0, caseInsensitive, false));
    } catch (const EVASKOREngineError& error) {
      if (error.ErrorCode == 0 || error.ErrorMessage.empty()) {
        return std::string("preparation error without a code or a message: ") + error.what();
      }
      continue;
    }
    if (!prepared) continue;
    for (bool nulls : {false, true}) {
      if (std::string broken = Evaluate(*prepared, nulls, "prepared evaluation"); !broken.empty()) {
        return broken;
      }
    }
  }
  return {};
}

std::string Exercise(std::string_view text, TParseFlags flags, bool wrap, bool nullAllowed) {
  // Declared before the tree so that it is destroyed after it: the tree may point to the host's
  // stubs and to sub-select expressions the host owns.
  StandInHost host(flags);
  TExpressionParser parser;
  parser.ErrorCode = kCode;
  parser.TableName = "Orders";
  parser.Context = "filter expression";
  parser.SqlHost = &host;
  TTree tree;
  try {
    parser.SetText(text);
    parser.NextToken();
    tree.reset(parser.ParseOr(flags));
  } catch (const EVASKOREngineError& error) {
    if (error.ErrorCode != kCode || error.ErrorMessage.empty()) {
      return "parse error without the owner's code or a message: " + std::string(error.what());
    }
    // A text refused with the right code and a message has met the invariant, so there is nothing
    // further to check.
    return {};
  }
  if (!tree) return "parse gave no tree";
  // Parent links are not checked yet, since only verification is expected to leave them complete.
  if (std::string broken = CheckTree(tree.get(), false); !broken.empty()) return broken;
  if (std::string broken = CheckCopyAndWire(tree.get()); !broken.empty()) return broken;

  TExpressionVerifier verifier;
  verifier.ErrorCode = kCode;
  verifier.Context = "filter expression";
  verifier.SetColumnResolver(nullptr, ResolveOrdersColumn);
  verifier.SqlHost = &host;
  try {
    verifier.Verify(tree.get(), wrap, nullAllowed);
  } catch (const EVASKOREngineError& error) {
    if (error.ErrorCode != kCode || error.ErrorMessage.empty()) {
      return "verify error without the owner's code or a message: " + std::string(error.what());
    }
    return {};
  }
  // The depth bound is now one higher and parent links count. Evaluation comes only after these
  // checks, so it works on a tree whose shape is known to hold.
  if (std::string broken = CheckTree(tree.get(), true); !broken.empty()) return broken;
  if (std::string broken = CheckCopyAndWire(tree.get()); !broken.empty()) return broken;
  return PrepareAndEvaluate(*tree);
}

}  // namespace

bool ResolveOrdersColumn(void*, TExpToken* column) {
  // Only ColumnName decides the match; a table qualifier is not considered. On a miss the token is
  // left unchanged.
  for (const TColumn& c : kColumns) {
    if (column->ColumnName == c.Name) {
      column->DataType = c.Type;
      column->SubType = c.SubType;
      column->SetSize(c.Size);
      column->Scale = c.Scale;
      return true;
    }
  }
  return false;
}

std::string ExerciseExpressionText(std::string_view text) {
  // Each pass starts again from the text with its own host, parser and tree, so nothing one pass
  // changed in a tree can affect the next. The first finding ends the run.
  const struct {
    TParseFlags Flags;
    bool Wrap;
    bool NullAllowed;
  } passes[] = {
      {pfConditions, true, true},
      {0x3f, false, false},
      {0, true, false},
  };
  for (const auto& pass : passes) {
    try {
      std::string broken = Exercise(text, pass.Flags, pass.Wrap, pass.NullAllowed);
      if (!broken.empty()) return broken;
    } catch (const std::exception& error) {
      return std::string("unexpected exception: ") + error.what();
    } catch (...) {
      return "unexpected exception of no known type";
    }
  }
  return {};
}

}  // namespace vaskor::test
