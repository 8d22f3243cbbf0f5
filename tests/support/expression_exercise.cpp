// Drives parse and verify over one text and checks the trees they leave. Invariant: every tree
// made here is freed here, whichever stage raised.
#include "tests/support/expression_exercise.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/exptree.h"

namespace vaskor::test {
namespace {

struct TreeDeleter {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TTree = std::unique_ptr<TExpToken, TreeDeleter>;

constexpr uint16_t kCode = 10051;

struct TColumn {
  const char* Name;
  TFieldDataType Type;
  TFieldSubType SubType;
  int32_t Size;
  uint8_t Scale;
};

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
  explicit StandInHost(TParseFlags flags) : flags_(flags) {}
  void* CreateSubQuery(void*, void*) override { return &queries_; }
  std::string ParseSubQuery(void*, void*, TExpressionParser& parser) override {
    parser.MarkStatementStart();
    parser.NextToken();
    queries_.emplace_back(parser.ParseOr(flags_));
    return parser.GetStatementText();
  }
  void AddParameter(TExpToken*) override {}
  void* CreateSourceTable(void*, const std::string&) override { return &queries_; }

 private:
  TParseFlags flags_;
  std::vector<TTree> queries_;
};

std::string Describe(const TExpToken* node) {
  return "'" + node->Text + "' at " + std::to_string(node->Line) + ":" + std::to_string(node->Column);
}

// Depth within the bound (one more after verification, which may wrap a leaf) and, after
// verification, every Parent pointing at its holder.
std::string CheckTree(const TExpToken* root, bool parents) {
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
      if (parents && child->Parent != node) return "wrong parent of " + Describe(child);
      pending.emplace_back(child, depth + 1);
    }
  }
  return {};
}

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

std::string Exercise(std::string_view text, TParseFlags flags, bool wrap, bool nullAllowed) {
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
    return {};
  }
  if (!tree) return "parse gave no tree";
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
  if (std::string broken = CheckTree(tree.get(), true); !broken.empty()) return broken;
  return CheckCopyAndWire(tree.get());
}

}  // namespace

bool ResolveOrdersColumn(void*, TExpToken* column) {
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
