// Tree-wide predicates, copy, comparison and rearrangement of expression trees. Every walk keeps
// its own stack of pending nodes, so the depth of a tree costs heap (past the first few), never call stack.
#include "engine/runtime/exptree.h"

#include <array>
#include <utility>
#include <vector>

#include "engine/runtime/nodestack.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

void TExpressionDeleter::operator()(TExpToken* tree) const {
  FreeExpression(tree);
}

bool IsAggregateCall(const TExpToken* node) {
  // The codes from ecSum (21) to ecStdDev (27) are consecutive and all aggregates; ecList (109)
  // lies apart and needs its own test. A new code put inside that range would count as an
  // aggregate here.
  return node != nullptr && node->TokenClass == tcFunction &&
         ((node->Code >= ecSum && node->Code <= ecStdDev) || node->Code == ecList);
}

namespace {

// What a predicate makes of one node: the answer, or whether to search the node's operands.
enum class TVisit { kFound, kSearch, kSkip };

// Depth-first search over unary operands, both operands of binary nodes and partial compares, and
// the arguments of extended operators and functions, as far as `visit` lets it.
template <typename Visit>
bool Search(const TExpToken* root, Visit visit) {
  TNodeStack<const TExpToken*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    // The verdict comes before the operands are looked at, so the root itself can be the answer,
    // and kSkip drops a whole subtree while the rest of the stack is still searched.
    TVisit verdict = visit(*node);
    if (verdict == TVisit::kFound) return true;
    if (verdict == TVisit::kSkip) continue;
    switch (node->TokenClass) {
      case tcUnaryOperator:
        if (node->Left != nullptr) pending.push_back(node->Left);
        break;
      case tcBinaryOperator:
      case tcCompareOperator:
        // Right goes on first so that Left is popped and searched first; the arguments below are
        // pushed in reverse for the same reason.
        if (node->Right != nullptr) pending.push_back(node->Right);
        if (node->Left != nullptr) pending.push_back(node->Left);
        break;
      case tcExtendedOperator:
      case tcFunction:
        for (auto arg = node->Args.rbegin(); arg != node->Args.rend(); ++arg) {
          if (*arg != nullptr) pending.push_back(*arg);
        }
        break;
      // Columns, constants and unclassified nodes end the search here, even if they carry
      // operands. SubQuery is not followed for any class.
      default:
        break;
    }
  }
  return false;
}

bool ContainsClass(const TExpToken* node, TExpTokenClass wanted) {
  return Search(node, [wanted](const TExpToken& n) {
    return n.TokenClass == wanted ? TVisit::kFound : TVisit::kSearch;
  });
}

// The copy of one node without its operands or arguments; the argument list keeps its length with
// empty entries, so that a failure part-way frees only copies.
TExpToken* CopyNode(const TExpToken& original) {
  TExpToken* copy = TExpToken::NewCopy(original);
  // Assign has just shared these links with the original. They must be cleared before the copy
  // joins a tree that may be freed, or FreeExpression would delete the original's operands.
  copy->Left = nullptr;
  copy->Right = nullptr;
  for (TExpToken*& arg : copy->Args) arg = nullptr;
  return copy;
}

bool SourceIsLater(const TExpToken& candidate, const TExpToken& than) {
  return candidate.Line > than.Line || (candidate.Line == than.Line && candidate.Column >= than.Column);
}

// The slot in `parent` that holds `child`, or nullptr.
TExpToken** SlotOf(TExpToken* parent, const TExpToken* child) {
  if (parent == nullptr) return nullptr;
  if (parent->Left == child) return &parent->Left;
  if (parent->Right == child) return &parent->Right;
  for (TExpToken*& arg : parent->Args) {
    if (arg == child) return &arg;
  }
  return nullptr;
}

bool IsAncestor(const TExpToken* ancestor, const TExpToken* node) {
  // The walk starts at the parent, so a node is not its own ancestor, and it relies on the Parent
  // links being set and free of cycles.
  for (const TExpToken* up = node->Parent; up != nullptr; up = up->Parent) {
    if (up == ancestor) return true;
  }
  return false;
}

}  // namespace

bool ContainsNot(const TExpToken* node) {
  return Search(node, [](const TExpToken& n) {
    if (n.TokenClass != tcUnaryOperator) return TVisit::kSearch;
    // For a negation of NOT x the negation is met first and skipped, so the answer is false; for
    // (NOT a) AND b the search passes through the AND and finds the NOT.
    return n.Code == ecNot ? TVisit::kFound : TVisit::kSkip;
  });
}

bool ContainsColumn(const TExpToken* node) {
  return ContainsClass(node, tcColumn);
}

bool ContainsColumnOutsideAggregate(const TExpToken* node) {
  return Search(node, [](const TExpToken& n) {
    // SUM(price) alone gives false, since the aggregate is skipped with its argument; SUM(price) +
    // qty gives true through qty.
    if (n.TokenClass == tcColumn) return TVisit::kFound;
    if (IsAggregateCall(&n)) return TVisit::kSkip;
    return TVisit::kSearch;
  });
}

bool ContainsConstant(const TExpToken* node) {
  return ContainsClass(node, tcConstant);
}

bool ContainsTextSearch(const TExpToken* node) {
  return Search(node, [](const TExpToken& n) {
    return n.TokenClass == tcFunction && n.Code == ecTextSearch ? TVisit::kFound : TVisit::kSearch;
  });
}

bool ContainsAggregate(const TExpToken* node) {
  return Search(node, [](const TExpToken& n) {
    if (IsAggregateCall(&n)) return TVisit::kFound;
    return n.TokenClass == tcCompareOperator ? TVisit::kSkip : TVisit::kSearch;
  });
}

TExpToken* CopyExpression(const TExpToken* node) {
  if (node == nullptr) return nullptr;
  TExpToken* root = CopyNode(*node);
  // Each entry: a copy whose operands and arguments are still to be made from the original.
  TNodeStack<std::pair<TExpToken*, const TExpToken*>> pending{{root, node}};
  try {
    while (!pending.empty()) {
      TExpToken* copy = pending.back().first;
      const TExpToken* original = pending.back().second;
      pending.pop_back();
      auto copyChild = [&](TExpToken*& slot, const TExpToken* child) {
        if (child == nullptr) return;
        // The new copy is stored in its parent's slot before it is pushed. If the push or a later
        // copy fails, it already hangs from `root`, and the handler below frees it with the rest.
        slot = CopyNode(*child);
        // CopyNode brought over the original's Parent, which points into the old tree, so the link
        // is either redirected to the copied parent or cleared.
        slot->Parent = child->Parent == original ? copy : nullptr;
        pending.emplace_back(slot, child);
      };
      copyChild(copy->Left, original->Left);
      copyChild(copy->Right, original->Right);
      for (size_t i = 0; i < original->Args.size(); ++i) copyChild(copy->Args[i], original->Args[i]);
    }
  } catch (...) {
    FreeExpression(root);
    throw;
  }
  return root;
}

bool ExpressionsEqual(const TExpToken* a, const TExpToken* b) {
  TNodeStack<std::pair<const TExpToken*, const TExpToken*>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    // The argument counts are compared first because SameNode ignores arguments and the loop below
    // indexes both lists by the count of `x`.
    if (x->Args.size() != y->Args.size() || !SameNode(x, y)) return false;
    // Null operands are pushed as well: a pair of nulls passes, while a null against a node shows
    // a difference in shape.
    pending.emplace_back(x->Left, y->Left);
    pending.emplace_back(x->Right, y->Right);
    for (size_t i = 0; i < x->Args.size(); ++i) pending.emplace_back(x->Args[i], y->Args[i]);
  }
  return true;
}

TExpToken* FirstColumnReference(TExpToken* node) {
  TNodeStack<TExpToken*> pending;
  if (node != nullptr) pending.push_back(node);
  while (!pending.empty()) {
    TExpToken* n = pending.back();
    pending.pop_back();
    if (n->TokenClass == tcColumn) return n;
    // Every other class has Left, Right and arguments searched whatever its class, unlike Search,
    // which picks the links by class.
    if (n->TokenClass == tcNone || n->TokenClass == tcConstant || n->TokenClass == tcReserved) {
      continue;
    }
    // The stack reverses the order, so the arguments go on last to first, then Right, then Left;
    // Left is popped first.
    for (auto arg = n->Args.rbegin(); arg != n->Args.rend(); ++arg) {
      if (*arg != nullptr) pending.push_back(*arg);
    }
    if (n->Right != nullptr) pending.push_back(n->Right);
    if (n->Left != nullptr) pending.push_back(n->Left);
  }
  return nullptr;
}

TExpToken* LastPositionedLeaf(TExpToken* node) {
  if (node == nullptr) return nullptr;
  // Post-order: a node's operands leave their results on `results`, then the node combines them.
  struct TFrame {
    TExpToken* Node;
    bool Expanded;
  };
  std::vector<TFrame> frames{{node, false}};
  std::vector<TExpToken*> results;
  while (!frames.empty()) {
    TFrame& frame = frames.back();
    TExpToken* n = frame.Node;
    const bool binary = n->TokenClass == tcBinaryOperator || n->TokenClass == tcCompareOperator;
    const bool unary = n->TokenClass == tcUnaryOperator;
    // A node without operands to follow, including an operator whose operands are missing, is a
    // leaf and its own result.
    const int operands = unary    ? (n->Left != nullptr)
                         : binary ? (n->Left != nullptr) + (n->Right != nullptr)
                                  : 0;
    if (operands == 0) {
      frames.pop_back();
      results.push_back(n);
      continue;
    }
    if (!frame.Expanded) {
      // The flag is set before the pushes, because growth of the vector can invalidate `frame`;
      // `n` was copied out and stays usable.
      frame.Expanded = true;
      if (!unary && n->Right != nullptr) frames.push_back({n->Right, false});
      if (n->Left != nullptr) frames.push_back({n->Left, false});
      continue;
    }
    frames.pop_back();
    if (operands == 2) {
      // The left operand was pushed last onto the frames, so its result came first.
      TExpToken* right = results.back();
      results.pop_back();
      TExpToken* left = results.back();
      results.back() = SourceIsLater(*right, *left) ? right : left;
    }
  }
  return results.back();
}

int AggregateCode(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, TExpTokenCode>, 8> kAggregates{{
      {"SUM", ecSum},
      {"RUNSUM", ecRunSum},
      {"AVG", ecAvg},
      {"STDDEV", ecStdDev},
      {"MIN", ecMin},
      {"MAX", ecMax},
      {"COUNT", ecCount},
      {"LIST", ecList},
  }};
  for (const auto& [word, code] : kAggregates) {
    if (SameText(word, name)) return code;
  }
  // 0 is also ecNone, so it cannot be mistaken for an aggregate's code.
  return 0;
}

void FlipCompareOperator(TExpToken* node) {
  if (node == nullptr) return;
  switch (node->Code) {
    case ecGreater:
      node->Code = ecLess;
      break;
    case ecLess:
      node->Code = ecGreater;
      break;
    case ecGreaterOrEqual:
      node->Code = ecLessOrEqual;
      break;
    case ecLessOrEqual:
      node->Code = ecGreaterOrEqual;
      break;
    // Equality and inequality read the same from both sides and need no change. The node's Text is
    // not updated for the codes that do change.
    default:
      break;
  }
}

void SwapOperands(TExpToken* node) {
  if (node != nullptr) std::swap(node->Left, node->Right);
}

void MirrorComparison(TExpToken* node) {
  FlipCompareOperator(node);
  SwapOperands(node);
}

void ExchangeTokens(TExpToken* a, TExpToken* b) {
  // Two roots both have a null Parent, so they count as sharing a parent and nothing is exchanged.
  if (a == nullptr || b == nullptr || a == b || a->Parent == b->Parent) return;
  if (IsAncestor(a, b) || IsAncestor(b, a)) return;
  TExpToken** slotA = SlotOf(a->Parent, a);
  TExpToken** slotB = SlotOf(b->Parent, b);
  // A node without a parent has no slot to fill. If `a` is a root, it takes the place of `b`, and
  // `b` ends with a null Parent; the caller's own pointer to the old root is not updated.
  if (slotA != nullptr) *slotA = b;
  if (slotB != nullptr) *slotB = a;
  std::swap(a->Parent, b->Parent);
}

void AppendAndCondition(TExpToken*& tree, TExpToken* condition) {
  if (condition == nullptr) return;
  if (tree == nullptr) {
    // The condition itself becomes the tree, with its Parent link left as it was.
    tree = condition;
    return;
  }
  auto* node = new TExpToken;
  node->Text = "AND";
  node->TokenClass = tcBinaryOperator;
  node->Code = ecAnd;
  node->DataType = fdBoolean;
  node->SetSize(2);
  // The old tree always goes left, so appending A, B and C gives (A AND B) AND C, one level deeper
  // for each condition. The tree takes ownership of the condition, which the caller must not free
  // separately.
  node->Left = tree;
  node->Right = condition;
  tree->Parent = node;
  condition->Parent = node;
  tree = node;
}

}  // namespace vaskor
