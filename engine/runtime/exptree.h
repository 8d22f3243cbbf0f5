// Small operations on whole expression trees: the "contains" predicates, deep copy, structural
// comparison, operand rearrangement and the aggregate names. Invariant: no walk here recurses, so
// a tree of any depth (a client's text, a wire buffer) cannot exhaust the stack.
#pragma once

#include <memory>
#include <string_view>

#include "engine/runtime/exptoken.h"

namespace vaskor {

// Frees a whole tree; the deleter of owned trees.
struct TExpressionDeleter {
  void operator()(TExpToken* tree) const;
};
using TOwnedExpression = std::unique_ptr<TExpToken, TExpressionDeleter>;

// True when a unary node of code ecNot is met. A unary node counts by its own code only (the
// operand of a negation is not searched); binary nodes and partial compares search both operands,
// extended operators and functions their arguments.
bool ContainsNot(const TExpToken* node);
// The next five walk unary operands, both operands of binary nodes and partial compares, and the
// arguments of extended operators and functions.
bool ContainsColumn(const TExpToken* node);
// As ContainsColumn, but the arguments of an aggregate are not searched.
bool ContainsColumnOutsideAggregate(const TExpToken* node);
bool ContainsConstant(const TExpToken* node);
bool ContainsTextSearch(const TExpToken* node);
// A partial compare counts as false without searching its operands.
bool ContainsAggregate(const TExpToken* node);

// Deep copy made with TExpToken::Assign; nullptr gives nullptr. Source positions and value sources
// are not copied. Inside the copy each node's Parent is its copied parent where the original's
// link was right, nullptr otherwise; the copy's root keeps the original root's Parent.
TExpToken* CopyExpression(const TExpToken* node);
// Same shape, and every pair of nodes the same by SameNode.
bool ExpressionsEqual(const TExpToken* a, const TExpToken* b);

// The first column node in the order node, Left, Right, arguments (depth first); nullptr when there
// is none. Constants, reserved and unclassified nodes are not searched.
TExpToken* FirstColumnReference(TExpToken* node);
// Where an error about the node is placed: through unary operands, and for binary nodes and partial
// compares to whichever operand's leaf lies later in the source (the right one on a tie). A missing
// operand is passed over; any other node is its own result.
TExpToken* LastPositionedLeaf(TExpToken* node);

// The code of an aggregate named so (SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV, LIST, any case), or
// 0 for every other name.
int AggregateCode(std::string_view name);

// A call of SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV or LIST; false for nullptr.
bool IsAggregateCall(const TExpToken* node);

// Exchanges > with < and >= with <=; other codes stay.
void FlipCompareOperator(TExpToken* node);
// Exchanges Left and Right.
void SwapOperands(TExpToken* node);
// Flip and swap, so that 5 < x reads x > 5.
void MirrorComparison(TExpToken* node);
// Puts a where b was and b where a was, in their parents' operand or argument slots, and sets both
// Parent links. Nothing changes when either is nullptr, both share a parent, or one lies inside the
// other (the exchange would make a cycle).
void ExchangeTokens(TExpToken* a, TExpToken* b);
// tree becomes condition when it is empty, else a new boolean AND of tree and condition (both then
// have the AND as Parent). A nullptr condition leaves tree as it is.
void AppendAndCondition(TExpToken*& tree, TExpToken* condition);

}  // namespace vaskor
