// The join graph of a query block: cartesian chains, JOIN clauses, right outer joins turned round,
// WHERE comparisons moved onto edges, the checks that refuse graphs the nested loops cannot run, the
// choice of another driver table and the plan's description of the joins. Invariant: the FROM list is
// kept in nested-loop order (every edge leads from an earlier table to a later one) and each table's
// join order is its 1-based place in it.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/scalars.h"
#include "engine/runtime/strings.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"

namespace vaskor {
namespace {

bool IsComparisonNode(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code >= ecEqual &&
         node->Code <= ecLessOrEqual;
}

bool IsLogicalNode(const TExpToken* node, TExpTokenCode code) {
  return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == code;
}

bool IsNotNode(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcUnaryOperator && node->Code == ecNot;
}

TSourceTable* TableOfColumn(const TExpToken* column) {
  if (column == nullptr) return nullptr;
  return static_cast<TSourceTable*>(static_cast<TExpSourceTable*>(column->SourceTable));
}

// A sorted list of correlation names, compared without regard to case.
class TSourceAliasStringList {
 public:
  explicit TSourceAliasStringList(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
      const size_t end = text.find(';', start);
      const std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!name.empty() && !Find(name)) names_.push_back(name);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    Sort();
  }
  bool Find(const std::string& name) const {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const std::string& n) { return CompareTextSign(n, name) == 0; });
  }
  bool Contains(const TSourceAliasStringList& other) const {
    return std::all_of(other.names_.begin(), other.names_.end(),
                       [&](const std::string& n) { return Find(n); });
  }
  size_t Count() const { return names_.size(); }
  std::string Text() const {
    std::string text;
    for (const std::string& name : names_) text += (text.empty() ? "" : ";") + name;
    return text;
  }
  void Add(const TSourceAliasStringList& other) {
    for (const std::string& name : other.names_) {
      if (!Find(name)) names_.push_back(name);
    }
    Sort();
  }

 private:
  void Sort() {
    std::sort(names_.begin(), names_.end(),
              [](const std::string& a, const std::string& b) { return CompareTextSign(a, b) < 0; });
  }
  std::vector<std::string> names_;
};

// An alias text naming more than one table.
bool IsAliasSet(const std::string& aliases) {
  return aliases.find(';') != std::string::npos;
}

std::string MergeTableAliases(const std::string& a, const std::string& b, bool& conflict) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.find(';') == std::string::npos && b.find(';') == std::string::npos) {
    if (CompareTextSign(a, b) == 0) return a;
    conflict = true;
    return a + ";" + b;
  }
  TSourceAliasStringList left(a);
  const TSourceAliasStringList right(b);
  if (left.Contains(right) && right.Contains(left)) return a;
  if (left.Contains(right)) return a;
  if (right.Contains(left)) return b;
  conflict = true;
  left.Add(right);
  return left.Text();
}

// Mirrors every comparison of the tree, so that an edge turned round reads its outer side first.
void MirrorComparisons(TExpToken* tree) {
  std::vector<TExpToken*> pending{tree};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (IsComparisonNode(node)) {
      MirrorComparison(node);
      continue;
    }
    pending.push_back(node->Left);
    pending.push_back(node->Right);
  }
}

bool RefersTo(const TExpToken* tree, const TSourceTable& table) {
  std::vector<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->TokenClass == tcColumn && TableOfColumn(node) == &table) return true;
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) pending.push_back(arg);
  }
  return false;
}

// Where the loops open each table: from the driver, each edge's inner side whole before the next
// edge; per table its first place and the end of its side.
std::map<const TSourceTable*, std::pair<size_t, size_t>> OpenPlaces(const TSourceTable& driver) {
  std::map<const TSourceTable*, std::pair<size_t, size_t>> opened;
  size_t next = 0;
  std::function<void(const TSourceTable&)> open = [&](const TSourceTable& table) {
    if (!opened.emplace(&table, std::make_pair(next, next)).second) return;
    ++next;
    for (const auto& join : table.Joins) open(*join->Inner);
    opened[&table].second = next;
  };
  open(driver);
  return opened;
}

// Whether the tree reads the table or a table below it.
bool RefersToSide(const TExpToken* tree, const TSourceTable& table) {
  std::vector<const TSourceTable*> pending{&table};
  std::set<const TSourceTable*> seen;
  while (!pending.empty()) {
    const TSourceTable* at = pending.back();
    pending.pop_back();
    if (!seen.insert(at).second) continue;
    if (RefersTo(tree, *at)) return true;
    for (const auto& join : at->Joins) pending.push_back(join->Inner);
  }
  return false;
}

// Whether `tree` reads a table that the loops from `root` open after `outer` and every table below it,
// `joined` and what hangs from it left out.
bool ReadsAfterSide(const TExpToken& tree, const TSourceTable& root, const TSourceTable& outer,
                    const TSourceTable& joined) {
  std::vector<const TSourceTable*> order;
  size_t end = 0;
  std::function<void(const TSourceTable&)> open = [&](const TSourceTable& table) {
    if (&table == &joined || std::find(order.begin(), order.end(), &table) != order.end()) return;
    order.push_back(&table);
    for (const auto& join : table.Joins) open(*join->Inner);
    if (&table == &outer) end = order.size();
  };
  open(root);
  for (size_t i = end; i < order.size(); ++i) {
    if (RefersTo(&tree, *order[i])) return true;
  }
  return false;
}

// Takes an operand out of its node, which no longer owns it.
TOwnedExpression Detach(TExpToken*& slot) {
  TExpToken* node = slot;
  slot = nullptr;
  if (node != nullptr) node->Parent = nullptr;
  return TOwnedExpression(node);
}

// The node that kept both operands: it gets them back, or gives way to the one that stayed.
TOwnedExpression Rejoin(TOwnedExpression node, TOwnedExpression left, TOwnedExpression right) {
  if (left != nullptr && right != nullptr) {
    node->Left = left.release();
    node->Right = right.release();
    node->Left->Parent = node.get();
    node->Right->Parent = node.get();
    return node;
  }
  TExpToken* parent = node->Parent;
  TOwnedExpression kept = left != nullptr ? std::move(left) : std::move(right);
  if (kept != nullptr) kept->Parent = parent;
  return kept;
}

using TEdgeOrder = std::map<const TSourceTable*, std::vector<const TSourceTable*>>;

// Puts the FROM list and every table's edges back in the declared order.
void RestoreDeclaredOrder(std::vector<std::unique_ptr<TSourceTable>>& SourceTables,
                          const std::vector<TSourceTable*>& declared, const TEdgeOrder& declaredEdges) {
  // Only the same edges from the same tables are put back in their places; anything else stays.
  for (const auto& table : SourceTables) {
    const auto at = declaredEdges.find(table.get());
    const std::vector<const TSourceTable*> none;
    const std::vector<const TSourceTable*>& edges = at != declaredEdges.end() ? at->second : none;
    if (edges.size() != table->Joins.size()) return;
    for (const auto& join : table->Joins) {
      if (std::find(edges.begin(), edges.end(), join->Inner) == edges.end()) return;
    }
  }
  if (declared.size() != SourceTables.size()) return;
  for (const auto& table : SourceTables) {
    if (table->Joins.empty()) continue;
    const std::vector<const TSourceTable*>& edges = declaredEdges.at(table.get());
    std::stable_sort(table->Joins.begin(), table->Joins.end(), [&](const auto& a, const auto& b) {
      return std::find(edges.begin(), edges.end(), a->Inner) <
             std::find(edges.begin(), edges.end(), b->Inner);
    });
  }
  const auto place = [&](const TSourceTable* table) {
    return std::find(declared.begin(), declared.end(), table) - declared.begin();
  };
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [&](const auto& a, const auto& b) { return place(a.get()) < place(b.get()); });
}

}  // namespace

// ---- Alias sets

std::string TDataQuery::TableAliasesOf(const TExpToken* node, bool& conflict) const {
  if (node == nullptr) return std::string();
  switch (node->TokenClass) {
    case tcColumn: {
      const TSourceTable* table = TableOfColumn(node);
      if (table == nullptr || table->Query != this) return std::string();
      return table->CorrelationName;
    }
    case tcConstant:
      return std::string();
    case tcUnaryOperator:
      return TableAliasesOf(node->Left, conflict);
    case tcBinaryOperator:
    case tcCompareOperator: {
      bool leftConflict = false;
      bool rightConflict = false;
      const std::string left = TableAliasesOf(node->Left, leftConflict);
      const std::string right = TableAliasesOf(node->Right, rightConflict);
      // Two tables under anything but AND and OR (a two-table comparison as an operand of a
      // comparison) are no join comparison of this node: it spans them.
      const bool nested = !IsLogicalNode(node, ecAnd) && !IsLogicalNode(node, ecOr) &&
                          (IsAliasSet(left) || IsAliasSet(right));
      if (leftConflict || rightConflict || nested) {
        conflict = true;
        bool ignored = false;
        return MergeTableAliases(left, right, ignored);
      }
      if (IsComparisonNode(node) && ContainsColumn(node->Left) && ContainsColumn(node->Right)) {
        TSourceAliasStringList set(left);
        set.Add(TSourceAliasStringList(right));
        return set.Text();
      }
      return MergeTableAliases(left, right, conflict);
    }
    default: {
      if (node->Code == ecInSelect || node->Code == ecNotInSelect) conflict = true;
      std::string merged;
      for (const TExpToken* arg : node->Args) {
        bool argConflict = false;
        const std::string aliases = TableAliasesOf(arg, argConflict);
        // A function or CASE over a two-table comparison reads both tables on every row.
        if (argConflict || IsAliasSet(aliases)) conflict = true;
        merged = MergeTableAliases(merged, aliases, conflict);
      }
      if (node->Left != nullptr || node->Right != nullptr) {
        for (const TExpToken* side : {node->Left, node->Right}) {
          const std::string aliases = TableAliasesOf(side, conflict);
          if (IsAliasSet(aliases)) conflict = true;
          merged = MergeTableAliases(merged, aliases, conflict);
        }
      }
      return merged;
    }
  }
}

bool TDataQuery::IsTwoTableComparison(const TExpToken* tree) const {
  if (tree == nullptr) return false;
  if (IsNotNode(tree)) return IsTwoTableComparison(tree->Left);
  if (IsLogicalNode(tree, ecAnd) || IsLogicalNode(tree, ecOr)) {
    return IsTwoTableComparison(tree->Left) || IsTwoTableComparison(tree->Right);
  }
  if (!IsComparisonNode(tree) || !ContainsColumn(tree->Left) || !ContainsColumn(tree->Right)) return false;
  bool conflict = false;
  const std::string left = TableAliasesOf(tree->Left, conflict);
  const std::string right = TableAliasesOf(tree->Right, conflict);
  return !conflict && !left.empty() && !right.empty() && CompareTextSign(left, right) != 0;
}

// ---- Graph queries

TSourceTable* TDataQuery::JoinSourceOf(uint8_t kind, const TSourceTable& table) const {
  for (const auto& source : SourceTables) {
    if (source->HasJoinTo(kind, table)) return source.get();
  }
  return nullptr;
}

bool TDataQuery::IsInnerJoinTarget(const TSourceTable& table) const {
  return JoinSourceOf(jkInner, table) != nullptr;
}

bool TDataQuery::IsOuterJoinTarget(uint8_t kind, const TSourceTable& table) const {
  std::set<const TSourceTable*> visited;
  const TSourceTable* current = &table;
  while (current != nullptr) {
    if (!visited.insert(current).second) RaiseExecutionError("Internal error: join optimization error");
    if (JoinSourceOf(kind, *current) != nullptr) return true;
    // A table below a cartesian edge is NULL with the one above it just as below an inner edge.
    const TSourceTable* above = JoinSourceOf(jkInner, *current);
    current = above != nullptr ? above : JoinSourceOf(jkCartesian, *current);
  }
  return false;
}

TSourceTable* TDataQuery::JoinRootOf(TSourceTable& table) const {
  std::set<const TSourceTable*> visited;
  TSourceTable* current = &table;
  for (;;) {
    if (!visited.insert(current).second) RaiseExecutionError("Internal error: join optimization error");
    TSourceTable* above = JoinSourceOf(jkInner, *current);
    if (above == nullptr) above = JoinSourceOf(jkLeftOuter, *current);
    if (above == nullptr) above = JoinSourceOf(jkRightOuter, *current);
    if (above == nullptr) return current;
    current = above;
  }
}

bool TDataQuery::IsMultipleJoinTarget(const TJoin& join, const TSourceTable& table) const {
  for (const auto& source : SourceTables) {
    for (const auto& other : source->Joins) {
      if (other.get() != &join && other->Kind != jkCartesian && other->Inner == &table) return true;
    }
  }
  return false;
}

bool TDataQuery::JoinPathExists(const TSourceTable& from, const TSourceTable& to) const {
  std::set<const TSourceTable*> visited;
  std::vector<const TSourceTable*> pending{&from};
  while (!pending.empty()) {
    const TSourceTable* table = pending.back();
    pending.pop_back();
    if (!visited.insert(table).second) continue;
    for (const auto& join : table->Joins) {
      if (join->Kind == jkCartesian) continue;
      if (join->Inner == &to) return true;
      pending.push_back(join->Inner);
    }
  }
  return false;
}

// ---- Building the graph

void TDataQuery::NumberSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) SourceTables[i]->JoinOrder = static_cast<int32_t>(i + 1);
}

void TDataQuery::SortSourceTables() {
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [](const auto& a, const auto& b) { return a->JoinOrder < b->JoinOrder; });
  // Every inner table after its outer one, whatever the numbers said, so that the loops reach it.
  const size_t count = SourceTables.size();
  std::vector<bool> placed(count, false);
  std::vector<size_t> order;
  while (order.size() < count) {
    size_t pick = count;
    for (size_t i = 0; i < count && pick == count; ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (size_t j = 0; j < count && ready; ++j) {
        if (placed[j] || j == i) continue;
        for (const auto& join : SourceTables[j]->Joins) {
          // A cartesian edge into a table that another edge joins is removed by the validation.
          if (join->Inner != SourceTables[i].get()) continue;
          if (join->Kind == jkCartesian && (i == 0 || IsMultipleJoinTarget(*join, *join->Inner))) continue;
          ready = false;
        }
      }
      if (ready) pick = i;
    }
    if (pick == count) RaiseExecutionError("Internal error: join optimization error");
    placed[pick] = true;
    order.push_back(pick);
  }
  std::vector<std::unique_ptr<TSourceTable>> sorted;
  sorted.reserve(count);
  for (const size_t i : order) sorted.push_back(std::move(SourceTables[i]));
  SourceTables = std::move(sorted);
}

void TDataQuery::ChainCartesianJoins() {
  for (size_t i = 0; i + 1 < SourceTables.size(); ++i)
    SourceTables[i]->AddJoin(jkCartesian, nullptr, *SourceTables[i + 1]);
}

TSourceTable* TDataQuery::FindJoinSource(TExpToken* condition, const TSourceTable& joined) {
  if (condition == nullptr) return nullptr;
  if (IsLogicalNode(condition, ecAnd) || IsLogicalNode(condition, ecOr)) {
    TSourceTable* left = FindJoinSource(condition->Left, joined);
    TSourceTable* right = FindJoinSource(condition->Right, joined);
    if (left != nullptr && right != nullptr) return left->JoinOrder > right->JoinOrder ? left : right;
    return left != nullptr ? left : right;
  }
  if (IsComparisonNode(condition)) {
    const bool leftColumn = ContainsColumn(condition->Left);
    const bool rightColumn = ContainsColumn(condition->Right);
    if (leftColumn && rightColumn) {
      TSourceTable* left = TableOfColumn(FirstColumnReference(condition->Left));
      TSourceTable* right = TableOfColumn(FirstColumnReference(condition->Right));
      if (left != nullptr && left != &joined) return left;
      if (right != nullptr && right != &joined) {
        if (left == &joined) MirrorComparison(condition);
        return right;
      }
      return nullptr;
    }
    return FindJoinSource(rightColumn ? condition->Right : condition->Left, joined);
  }
  if (IsNotNode(condition)) return FindJoinSource(condition->Left, joined);
  if ((condition->TokenClass == tcExtendedOperator || condition->TokenClass == tcFunction) &&
      condition->Args.size() >= 2 && ContainsColumn(condition->Args[0])) {
    TSourceTable* first = TableOfColumn(FirstColumnReference(condition->Args[0]));
    for (size_t i = 1; i < condition->Args.size(); ++i) {
      if (!ContainsColumn(condition->Args[i])) continue;
      if (first != nullptr && first != &joined) return first;
      TSourceTable* other = TableOfColumn(FirstColumnReference(condition->Args[i]));
      if (other != nullptr && other != &joined) return other;
    }
    return nullptr;
  }
  return nullptr;
}

void TDataQuery::AddJoinClauses() {
  TExpressionVerifier& verifier = Verifier();
  // The tables as written: each ON sees the tables before its own, and a right outer join turns over
  // what stands before it, so the places are read from this list and not from the join orders.
  std::vector<TSourceTable*> written;
  for (const auto& table : SourceTables) written.push_back(table.get());
  const auto place = [&](const TSourceTable& table) {
    return std::find(written.begin(), written.end(), &table) - written.begin();
  };
  const auto renumber = [&] {
    for (size_t i = 0; i < written.size(); ++i) written[i]->JoinOrder = static_cast<int32_t>(i + 1);
  };
  // The table the rows of every table before the current one start from.
  TSourceTable* root = written.front();
  for (size_t i = 1; i < written.size(); ++i) {
    TSourceTable& joined = *written[i];
    TSourceTable& previous = *written[i - 1];
    const auto clause = std::find_if(JoinExpressions.begin(), JoinExpressions.end(),
                                     [&](const auto& c) { return c->Table == &joined; });
    // The edge the cartesian chain put from the table before.
    const auto chained = [&] {
      return std::find_if(previous.Joins.begin(), previous.Joins.end(), [&](const auto& join) {
        return join->Inner == &joined && join->Kind == jkCartesian && join->Condition == nullptr;
      });
    };
    const auto unchain = [&] {
      const auto edge = chained();
      if (edge != previous.Joins.end()) previous.Joins.erase(edge);
    };
    if (clause == JoinExpressions.end() || (*clause)->Condition == nullptr) {
      // A comma table multiplies every row before it: below a table an outer join may make NULL it
      // would be NULL with it.
      if (&previous != root && IsOuterJoinTarget(jkLeftOuter, previous) &&
          chained() != previous.Joins.end()) {
        unchain();
        root->AddJoin(jkCartesian, nullptr, joined);
      }
      continue;
    }
    TJoinExpression& join = **clause;
    TExpToken* condition = join.Condition.get();
    VerifyJoinCondition(condition, true);
    TSourceTable* outer = FindJoinSource(condition, joined);
    if (outer == nullptr) {
      verifier.ErrorAtToken(condition,
                            "JOIN clause expression for table " + joined.CorrelationName + " is invalid");
    }
    bool later = false;
    bool others = false;
    for (TSourceTable* table : written) {
      if (!RefersTo(condition, *table)) continue;
      if (place(*table) > place(joined)) later = true;
      if (table != outer && table != &joined) others = true;
    }
    if (place(*outer) >= place(joined) || later) {
      verifier.ErrorAtToken(condition, "Table correlation name " + outer->CorrelationName +
                                           " in JOIN clause expression is invalid");
    }
    if (join.Kind != jkRightOuter) {
      // Below a table an outer join may make NULL, a failed inner join would only make that table
      // NULL and an outer one would read its NULL row; below the table the condition names, a table
      // the loops open after that table's side would be read before it stands on a row. In both cases
      // the join hangs from the root instead, whose every row is a row of everything before it.
      if (IsOuterJoinTarget(jkLeftOuter, *outer) || ReadsAfterSide(*condition, *root, *outer, joined)) {
        outer = root;
      }
      if (outer != &previous) unchain();
      outer->AddJoin(join.Kind, join.Condition.release(), joined);
      continue;
    }
    if (StatementKind != skSelect) {
      verifier.ErrorAtPosition(joined.Line, joined.Column,
                               joined.TableName + " table cannot be the target of a RIGHT OUTER JOIN");
    }
    // The joined table leads and everything before it becomes its outer join's inner side. Where the
    // condition reads only the table it names, and that table is on no outer join's inner side, the
    // tables before are turned over to start from it, so that the condition is the filter of the
    // table it names.
    bool plain = !others && !IsOuterJoinTarget(jkLeftOuter, *outer);
    for (size_t n = 0; n < i && plain; ++n) {
      for (const auto& edge : written[n]->Joins) {
        const TExpToken* tree = edge->Condition.get();
        if (edge->Check != nullptr) plain = false;
        for (TSourceTable* table : written) {
          if (table != edge->Outer && table != edge->Inner && RefersTo(tree, *table)) plain = false;
        }
      }
    }
    if (outer != &previous) unchain();
    if (plain) {
      outer->AddJoin(jkRightOuter, join.Condition.release(), joined);
      MakeJoinRoot(jkRightOuter, joined);
    } else {
      // Else the condition is tested on every row of the tables before, all of which it has read.
      unchain();
      auto edge = std::make_unique<TJoin>(joined, jkLeftOuter, *root);
      edge->Check = std::move(join.Condition);
      joined.Joins.insert(joined.Joins.begin(), std::move(edge));
      const auto at = std::find_if(SourceTables.begin(), SourceTables.end(),
                                   [&](const auto& table) { return table.get() == &joined; });
      std::rotate(SourceTables.begin(), at, at + 1);
    }
    root = &joined;
    renumber();
  }
  NumberSourceTables();
}

void TDataQuery::MakeJoinRoot(uint8_t kind, TSourceTable& table) {
  std::set<const TSourceTable*> visited;
  std::function<void(TSourceTable&)> root = [&](TSourceTable& target) {
    if (!visited.insert(&target).second) RaiseExecutionError("Internal error: join optimization error");
    TSourceTable* parent = JoinSourceOf(kind, target);
    if (parent == nullptr && kind != jkInner) parent = JoinSourceOf(jkInner, target);
    if (parent == nullptr) parent = JoinSourceOf(jkCartesian, target);
    if (parent == nullptr) return;
    root(*parent);
    const auto edge = std::find_if(parent->Joins.begin(), parent->Joins.end(), [&](const auto& join) {
      return join->Inner == &target &&
             (join->Kind == kind || join->Kind == jkInner || join->Kind == jkCartesian);
    });
    if (edge == parent->Joins.end()) RaiseExecutionError("Internal error: join optimization error");
    const bool several = parent->Joins.size() > 1;
    std::unique_ptr<TJoin> join = std::move(*edge);
    parent->Joins.erase(edge);
    join->Outer = &target;
    join->Inner = parent;
    MirrorComparisons(join->Condition.get());
    if (join->Kind == jkRightOuter) join->Kind = jkLeftOuter;
    // After every edge whose inner side holds a table the condition reads: those stand on their rows
    // when the edge is opened.
    size_t at = 0;
    for (size_t i = 0; i < target.Joins.size(); ++i) {
      if (RefersToSide(join->Condition.get(), *target.Joins[i]->Inner)) at = i + 1;
    }
    target.Joins.insert(target.Joins.begin() + static_cast<std::ptrdiff_t>(at), std::move(join));
    // The new root takes the place of the table it now leads to in the FROM list.
    const auto place = [&](const TSourceTable* t) {
      return static_cast<size_t>(std::find_if(SourceTables.begin(), SourceTables.end(),
                                              [&](const auto& s) { return s.get() == t; }) -
                                 SourceTables.begin());
    };
    const size_t from = place(&target);
    const size_t to = place(parent);
    if (!several) {
      std::swap(SourceTables[from], SourceTables[to]);
    } else if (from > to) {
      std::unique_ptr<TSourceTable> moved = std::move(SourceTables[from]);
      SourceTables.erase(SourceTables.begin() + static_cast<std::ptrdiff_t>(from));
      SourceTables.insert(SourceTables.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    }
    NumberSourceTables();
    SortSourceTables();
    NumberSourceTables();
  };
  root(table);
}

namespace {

// MakeJoinRoot turns over the edges above a table, cartesian ones too: true when that walk from `table`
// reaches `first`, which an UPDATE or DELETE must keep as its driver.
bool JoinReversalReaches(const TDataQuery& query, uint8_t kind, const TSourceTable& table,
                         const TSourceTable* first) {
  std::set<const TSourceTable*> visited;
  for (const TSourceTable* at = &table; at != nullptr && visited.insert(at).second;) {
    if (at == first) return true;
    const TSourceTable* parent = query.JoinSourceOf(kind, *at);
    if (parent == nullptr && kind != jkInner) parent = query.JoinSourceOf(jkInner, *at);
    if (parent == nullptr) parent = query.JoinSourceOf(jkCartesian, *at);
    at = parent;
  }
  return false;
}

}  // namespace

void TDataQuery::ResolveRightOuterJoins() {
  for (size_t guard = 0; guard <= SourceTables.size() * SourceTables.size() + 1; ++guard) {
    TSourceTable* target = nullptr;
    for (const auto& table : SourceTables) {
      if (IsOuterJoinTarget(jkRightOuter, *table)) {
        target = table.get();
        break;
      }
    }
    if (target == nullptr) return;
    if (StatementKind != skSelect &&
        (JoinRootOf(*target) == FirstSourceTable() ||
         JoinReversalReaches(*this, jkRightOuter, *target, FirstSourceTable()))) {
      Verifier().ErrorAtPosition(target->Line, target->Column,
                                 target->TableName + " table cannot be the target of a RIGHT OUTER JOIN");
    }
    MakeJoinRoot(jkRightOuter, *target);
    NumberSourceTables();
  }
  RaiseExecutionError("Internal error: join optimization error");
}

void TDataQuery::ValidateJoins() {
  for (const auto& table : SourceTables) {
    for (size_t i = table->Joins.size(); i-- > 0;) {
      TJoin& join = *table->Joins[i];
      const bool intoDriver = join.Kind == jkCartesian && join.Inner->JoinOrder == 1;
      if (IsMultipleJoinTarget(join, *join.Inner)) {
        if (join.Kind != jkCartesian) {
          Verifier().ErrorAtToken(join.Condition.get(),
                                  "Table correlation name " + join.Inner->CorrelationName +
                                      " is the target of multiple join conditions in the "
                                      "WHERE or JOIN clause");
        }
        table->Joins.erase(table->Joins.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (intoDriver) {
        table->Joins.erase(table->Joins.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // The loops start at the driver: a table no edge leads to from it would be left out of every row,
  // so it joins the table before it as a cartesian product.
  std::set<const TSourceTable*> reached;
  std::vector<const TSourceTable*> pending{FirstSourceTable()};
  while (!pending.empty()) {
    const TSourceTable* table = pending.back();
    pending.pop_back();
    if (!reached.insert(table).second) continue;
    for (const auto& join : table->Joins) pending.push_back(join->Inner);
  }
  for (size_t i = 1; i < SourceTables.size(); ++i) {
    if (reached.count(SourceTables[i].get()) != 0 || IsInnerJoinTarget(*SourceTables[i]) ||
        JoinSourceOf(jkLeftOuter, *SourceTables[i]) != nullptr) {
      continue;
    }
    TSourceTable* from = SourceTables[i - 1].get();
    if (IsOuterJoinTarget(jkLeftOuter, *from)) from = FirstSourceTable();
    from->AddJoin(jkCartesian, nullptr, *SourceTables[i]);
    reached.insert(SourceTables[i].get());
  }
}

// ---- Verification of the conditions joins hold

void TDataQuery::VerifyScanCondition(bool nullAllowed) {
  if (ScanCondition == nullptr) return;
  TExpressionVerifier& verifier = Verifier();
  verifier.SetColumnResolver(this, &TDataQuery::ResolveConditionColumn);
  verifier.Verify(ScanCondition.get(), false, nullAllowed);
  verifier.CheckType(ScanCondition.get(), TypeBit(fdBoolean), SubTypeBit(fsNone), nullAllowed);
}

void TDataQuery::VerifyJoinCondition(TExpToken* tree, bool nullAllowed) {
  if (tree == nullptr) return;
  TExpressionVerifier& verifier = Verifier();
  verifier.SetColumnResolver(this, &TDataQuery::ResolveConditionColumn);
  verifier.Verify(tree, false, nullAllowed);
  verifier.CheckType(tree, TypeBit(fdBoolean), SubTypeBit(fsNone), nullAllowed);
}

void TDataQuery::VerifyJoinConditions(bool nullAllowed) {
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) {
      VerifyJoinCondition(join->Condition.get(), nullAllowed);
      VerifyJoinCondition(join->Check.get(), nullAllowed);
    }
  }
}

// ---- Distribution of conditions

void TDataQuery::AddWhereCondition(TExpToken* tree) {
  TExpToken* where = Where.release();
  AppendAndCondition(where, tree);
  Where.reset(where);
  HasWhere = Where != nullptr;
}

void TDataQuery::AddScanCondition(TExpToken* tree) {
  TExpToken* scan = ScanCondition.release();
  AppendAndCondition(scan, tree);
  ScanCondition.reset(scan);
}

void TDataQuery::AddOuterJoinCondition(TExpToken* tree) {
  TExpToken* condition = OuterJoinCondition.release();
  AppendAndCondition(condition, tree);
  OuterJoinCondition.reset(condition);
}

void TDataQuery::SwapJoinSides(TExpToken* tree, TSourceTable*& a, TSourceTable*& b) {
  MirrorComparison(tree);
  std::swap(a, b);
}

TOwnedExpression TDataQuery::DistributeCondition(TOwnedExpression tree) {
  TExpToken* node = tree.get();
  if (node == nullptr) return tree;
  bool spans = false;
  TableAliasesOf(node, spans);
  const auto toScan = [&] {
    AddScanCondition(tree.release());
    return TOwnedExpression();
  };
  if (IsNotNode(node)) {
    if (spans || IsTwoTableComparison(node->Left)) return toScan();
    return tree;
  }
  if (IsLogicalNode(node, ecAnd) || IsLogicalNode(node, ecOr)) {
    if (node->Code == ecOr &&
        (spans || IsTwoTableComparison(node->Left) || IsTwoTableComparison(node->Right))) {
      return toScan();
    }
    TOwnedExpression left = DistributeCondition(Detach(node->Left));
    TOwnedExpression right = DistributeCondition(Detach(node->Right));
    return Rejoin(std::move(tree), std::move(left), std::move(right));
  }
  if (IsComparisonNode(node) && ContainsColumn(node->Left) && ContainsColumn(node->Right)) {
    bool leftSpans = false;
    bool rightSpans = false;
    const std::string leftNames = TableAliasesOf(node->Left, leftSpans);
    const std::string rightNames = TableAliasesOf(node->Right, rightSpans);
    if (leftSpans || rightSpans || leftNames.find(';') != std::string::npos ||
        rightNames.find(';') != std::string::npos) {
      return toScan();
    }
    if (CompareTextSign(leftNames, rightNames) == 0) return tree;
    TSourceTable* a = leftNames.empty() ? nullptr : FindSourceTableByName(leftNames);
    TSourceTable* b = rightNames.empty() ? nullptr : FindSourceTableByName(rightNames);
    if (a == nullptr || b == nullptr) {
      Verifier().ErrorAtToken(node,
                              "Internal error: cannot validate table correlation names involved in join");
    }
    if (a->JoinOrder > b->JoinOrder) SwapJoinSides(node, a, b);
    // An edge below a table an outer join may make NULL would only make that table NULL where the
    // comparison fails: the comparison is tested on the joined row.
    if (IsOuterJoinTarget(jkLeftOuter, *a) || IsOuterJoinTarget(jkLeftOuter, *b)) return toScan();
    bool regroup = false;
    if (a->HasJoinTo(jkInner, *b)) {
      // onto the edge below
    } else if (a->HasJoinTo(jkLeftOuter, *b) || b->HasJoinTo(jkLeftOuter, *a)) {
      return toScan();
    } else if (b->HasJoinTo(jkInner, *a)) {
      SwapJoinSides(node, a, b);
    } else if (!IsInnerJoinTarget(*b)) {
      // a new inner edge from a to b
    } else if (JoinPathExists(*a, *b) || IsInnerJoinTarget(*a)) {
      return toScan();
    } else if (StatementKind == skSelect || a->JoinOrder != 1) {
      SwapJoinSides(node, a, b);
      regroup = true;
    } else {
      // The driver of an UPDATE or DELETE is its target and stays first: the comparison is tested on
      // each joined row instead of re-rooting the chain.
      return toScan();
    }
    if (node->Right->TokenClass != tcConstant && ContainsConstant(node->Right)) return toScan();
    if (regroup) {
      if (!MoveBelow(*b, *a)) return toScan();
      b->SetJoinLevels(a->JoinOrder + 1);
    }
    a->AddJoin(jkInner, tree.release(), *b);
    JoinsPresent = true;
    return TOwnedExpression();
  }
  if (IsComparisonNode(node)) {
    if (!ContainsColumn(node->Left) && ContainsColumn(node->Right)) MirrorComparison(node);
    if (spans) return toScan();
    return tree;
  }
  if ((node->TokenClass == tcExtendedOperator || node->TokenClass == tcFunction) && spans) return toScan();
  return tree;
}

bool TDataQuery::MoveBelow(TSourceTable& table, TSourceTable& outer) {
  // Only cartesian edges can lead from the table to its new outer one (a path of other edges keeps the
  // comparison on the joined row): on every such way the first of them is cut, and what hung from it
  // goes to the table the moved one hung from, as another factor of the product.
  std::vector<TJoin*> cuts;
  const auto reach = [&](std::map<const TSourceTable*, TJoin*>& reachedBy) {
    reachedBy = {{&table, nullptr}};
    std::vector<TSourceTable*> pending{&table};
    while (!pending.empty()) {
      TSourceTable* at = pending.back();
      pending.pop_back();
      for (const auto& join : at->Joins) {
        if (std::find(cuts.begin(), cuts.end(), join.get()) != cuts.end()) continue;
        if (reachedBy.emplace(join->Inner, join.get()).second) pending.push_back(join->Inner);
      }
    }
  };
  std::map<const TSourceTable*, TJoin*> reachedBy;
  for (reach(reachedBy); reachedBy.count(&outer) != 0; reach(reachedBy)) {
    TJoin* cut = nullptr;
    for (TJoin* join = reachedBy[&outer]; join != nullptr; join = reachedBy[join->Outer]) {
      if (join->Kind == jkCartesian) cut = join;
    }
    if (cut == nullptr || cuts.size() > SourceTables.size()) return false;
    cuts.push_back(cut);
  }
  // What moves are the tables still reached: no condition tested before them may read one of them.
  for (const auto& other : SourceTables) {
    if (reachedBy.count(other.get()) != 0) continue;
    const auto reads = [&](const TExpToken* tree) {
      if (tree == nullptr) return false;
      for (const auto& [moved, edge] : reachedBy) {
        if (RefersTo(tree, *moved)) return true;
      }
      return false;
    };
    if (reads(other->TableCondition.get())) return false;
    for (const auto& join : other->Joins) {
      if (reads(join->Condition.get()) || reads(join->Check.get())) return false;
    }
  }
  TSourceTable* above = JoinSourceOf(jkCartesian, table);
  for (TJoin* cut : cuts) {
    TSourceTable& from = *cut->Outer;
    TSourceTable& factor = *cut->Inner;
    from.Joins.erase(std::find_if(from.Joins.begin(), from.Joins.end(),
                                  [&](const auto& join) { return join.get() == cut; }));
    if (above != nullptr) above->AddJoin(jkCartesian, nullptr, factor);
  }
  return true;
}

namespace {

// The tables in the order the loops open them, each with the edge it is reached by (none for the
// driver).
std::vector<std::pair<TSourceTable*, TJoin*>> OpeningOrder(TSourceTable& driver) {
  std::vector<std::pair<TSourceTable*, TJoin*>> order;
  std::set<const TSourceTable*> seen;
  std::function<void(TSourceTable&, TJoin*)> open = [&](TSourceTable& table, TJoin* edge) {
    if (!seen.insert(&table).second) return;
    order.emplace_back(&table, edge);
    for (const auto& join : table.Joins) open(*join->Inner, join.get());
  };
  open(driver, nullptr);
  return order;
}

// The parts of an AND tree.
void Conjuncts(TExpToken* tree, std::vector<TExpToken*>& parts) {
  if (tree == nullptr) return;
  if (IsLogicalNode(tree, ecAnd)) {
    Conjuncts(tree->Left, parts);
    Conjuncts(tree->Right, parts);
    return;
  }
  parts.push_back(tree);
}

// Takes a part out of the AND tree rooted at `root`; its sibling takes the place of their AND node.
TOwnedExpression TakeConjunct(TOwnedExpression& root, TExpToken* part) {
  if (root.get() == part) {
    TOwnedExpression taken = std::move(root);
    taken->Parent = nullptr;
    return taken;
  }
  TExpToken* parent = part->Parent;
  const bool left = parent->Left == part;
  TOwnedExpression taken = Detach(left ? parent->Left : parent->Right);
  TOwnedExpression sibling = Detach(left ? parent->Right : parent->Left);
  TExpToken* grand = parent->Parent;
  if (grand == nullptr) {
    root = std::move(sibling);
    return taken;
  }
  TExpToken*& slot = grand->Left == parent ? grand->Left : grand->Right;
  TOwnedExpression emptied(slot);
  slot = sibling.release();
  slot->Parent = grand;
  return taken;
}

}  // namespace

void TDataQuery::ConnectJoinedTables() {
  // Over inner joins alone, whose two-table conditions hold wherever the edges hang: any shape of the
  // tree gives the same rows.
  if (OuterJoinCondition != nullptr || SourceTables.size() < 3) return;
  bool cartesian = false;
  for (const auto& table : SourceTables) {
    if (table->TableCondition != nullptr) return;
    for (const auto& join : table->Joins) {
      if (join->Kind == jkCartesian) {
        cartesian = true;
        continue;
      }
      if (join->Kind != jkInner || join->Check != nullptr) return;
      for (const auto& other : SourceTables) {
        if (other.get() != table.get() && other.get() != join->Inner &&
            RefersTo(join->Condition.get(), *other))
          return;
      }
    }
  }
  if (!cartesian) return;
  const auto inQuery = [&](const TSourceTable* table) {
    return table != nullptr && std::any_of(SourceTables.begin(), SourceTables.end(),
                                           [&](const auto& s) { return s.get() == table; });
  };
  std::map<std::pair<const TExpToken*, const TSourceTable*>, bool> linkIndexed;
  bool changed = false;
  for (size_t guard = 0; guard < SourceTables.size() * SourceTables.size(); ++guard) {
    const auto order = OpeningOrder(*FirstSourceTable());
    std::set<const TSourceTable*> placed;
    // The best way to go on at the first cartesian step that has one: an edge not yet opened from a
    // placed table, or a link of the scan condition from a placed table to a factor not yet reached.
    TJoin* step = nullptr;
    TJoin* edge = nullptr;
    TExpToken* link = nullptr;
    TSourceTable* linkOuter = nullptr;
    TSourceTable* linkInner = nullptr;
    for (size_t k = 0; k < order.size() && step == nullptr; ++k) {
      const auto [table, by] = order[k];
      if (by == nullptr || by->Kind != jkCartesian) {
        placed.insert(table);
        continue;
      }
      bool indexed = false;
      for (size_t i = 0; i < k && !indexed; ++i) {
        for (const auto& join : order[i].first->Joins) {
          if (join->Kind == jkCartesian || placed.count(join->Inner) != 0) continue;
          const bool rated = join->RateCondition() > 0;
          if (edge == nullptr || (rated && !indexed)) {
            edge = join.get();
            indexed = rated;
          }
          if (indexed) break;
        }
      }
      std::vector<TExpToken*> parts;
      Conjuncts(ScanCondition.get(), parts);
      for (size_t i = 0; i < parts.size() && !indexed; ++i) {
        TExpToken* part = parts[i];
        if (!IsComparisonNode(part) || part->Left->TokenClass != tcColumn ||
            part->Right->TokenClass != tcColumn)
          continue;
        TSourceTable* a = TableOfColumn(part->Left);
        TSourceTable* b = TableOfColumn(part->Right);
        if (!inQuery(a) || !inQuery(b) || a == b) continue;
        if (placed.count(a) == 0) std::swap(a, b);
        if (placed.count(a) == 0 || placed.count(b) != 0) continue;
        // The factor that holds b must be reached by a cartesian step not yet taken.
        TSourceTable* root = b;
        while (TSourceTable* up = JoinSourceOf(jkInner, *root)) root = up;
        if (placed.count(root) != 0 || JoinSourceOf(jkCartesian, *root) == nullptr) continue;
        const auto key =
            std::make_pair(static_cast<const TExpToken*>(part), static_cast<const TSourceTable*>(a));
        auto known = linkIndexed.find(key);
        if (known == linkIndexed.end()) {
          TJoin probe(*a, jkInner, *b);
          probe.Condition.reset(CopyExpression(part));
          if (TableOfColumn(probe.Condition->Left) != a) MirrorComparison(probe.Condition.get());
          known = linkIndexed.emplace(key, probe.RateCondition() > 0).first;
        }
        if ((edge == nullptr && link == nullptr) || (known->second && !indexed)) {
          edge = nullptr;
          link = part;
          linkOuter = a;
          linkInner = b;
          indexed = known->second;
        }
      }
      if (edge != nullptr || link != nullptr) step = by;
      placed.insert(table);
    }
    if (step == nullptr) break;
    changed = true;
    TSourceTable& factor = *step->Inner;
    TSourceTable& from = *step->Outer;
    const auto stepAt = std::find_if(from.Joins.begin(), from.Joins.end(),
                                     [&](const auto& join) { return join.get() == step; });
    std::unique_ptr<TJoin> cut = std::move(*stepAt);
    from.Joins.erase(stepAt);
    if (edge != nullptr) {
      // The factor waits until the joined table and what hangs from it are open.
      cut->Outer = edge->Inner;
      edge->Inner->Joins.push_back(std::move(cut));
      continue;
    }
    // The linked table becomes the root of its factor, and the factor hangs from the placed table by
    // the link. The edges on its way up turn round; the cartesian step into the factor goes.
    std::vector<TSourceTable*> path{linkInner};
    while (TSourceTable* up = JoinSourceOf(jkInner, *path.back())) path.push_back(up);
    TSourceTable* root = path.back();
    if (root != &factor) {
      // The link leads into a later factor: this step stays, at the end of its table's edges, and the
      // later factor's step goes instead.
      from.Joins.push_back(std::move(cut));
      TSourceTable* above = JoinSourceOf(jkCartesian, *root);
      above->Joins.erase(std::find_if(above->Joins.begin(), above->Joins.end(), [&](const auto& join) {
        return join->Inner == root && join->Kind == jkCartesian;
      }));
    }
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      TSourceTable& child = *path[i];
      TSourceTable& parent = *path[i + 1];
      const auto at = std::find_if(parent.Joins.begin(), parent.Joins.end(), [&](const auto& join) {
        return join->Inner == &child && join->Kind == jkInner;
      });
      std::unique_ptr<TJoin> turned = std::move(*at);
      parent.Joins.erase(at);
      turned->Outer = &child;
      turned->Inner = &parent;
      MirrorComparisons(turned->Condition.get());
      child.Joins.push_back(std::move(turned));
    }
    TOwnedExpression condition = TakeConjunct(ScanCondition, link);
    if (TableOfColumn(condition->Left) != linkOuter) MirrorComparison(condition.get());
    linkOuter->AddJoin(jkInner, condition.release(), *linkInner);
  }
  if (!changed) return;
  SortSourceTablesAsOpened();
}

// The FROM list follows the loops, as the plan describes them.
void TDataQuery::SortSourceTablesAsOpened() {
  const auto order = OpeningOrder(*FirstSourceTable());
  std::vector<std::unique_ptr<TSourceTable>> sorted;
  sorted.reserve(SourceTables.size());
  for (const auto& step : order) {
    // A structured binding is not captured by the lambda under every compiler the fuzz build takes.
    const auto* table = step.first;
    const auto at = std::find_if(SourceTables.begin(), SourceTables.end(),
                                 [&](const auto& s) { return s != nullptr && s.get() == table; });
    if (at != SourceTables.end()) sorted.push_back(std::move(*at));
  }
  for (auto& left : SourceTables) {
    if (left != nullptr) sorted.push_back(std::move(left));
  }
  SourceTables = std::move(sorted);
  NumberSourceTables();
}

void TDataQuery::DistributeJoinConditions() {
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) {
      if (join->Condition != nullptr) join->DistributeCondition();
    }
  }
}

void TJoin::DistributeCondition() {
  TDataQuery& query = *Inner->Query;
  const bool nullable = query.IsOuterJoinTarget(jkLeftOuter, *Outer);
  const auto rated = [&](TExpToken* part) {
    TJoin probe(*Outer, Kind, *Inner);
    probe.Condition.reset(CopyExpression(part));
    return probe.RateCondition() > 0;
  };
  const auto opened = OpenPlaces(*query.FirstSourceTable());
  const auto ReadsLaterTable = [&](const TExpToken* part) {
    const auto self = opened.find(Inner);
    for (const auto& other : query.SourceTables) {
      const auto at = opened.find(other.get());
      const bool before = self != opened.end() && at != opened.end() && at->second.first < self->second.first;
      if (other.get() != Inner && !before && RefersTo(part, *other)) return true;
    }
    return false;
  };
  // What stays of the part in the join condition.
  std::function<TOwnedExpression(TOwnedExpression, bool, bool)> distribute = [&](TOwnedExpression part,
                                                                                 bool top, bool underOr) {
    TExpToken* node = part.get();
    bool conflict = false;
    query.TableAliasesOf(node, conflict);
    // The conjuncts of an AND outside any OR each find their own place: a link beside a test of a
    // third table (ON a.x = b.y AND c.z > 1) leaves the test to that table.
    const bool conjunction = IsLogicalNode(node, ecAnd) && !underOr;
    if (conflict && !conjunction) {
      // A test that reads a table the loops open after the inner one waits for the joined row.
      if (Kind == jkInner && !nullable && ReadsLaterTable(node)) {
        query.AddScanCondition(part.release());
        return TOwnedExpression();
      }
      Inner->AddTableCondition(part.release());
      return TOwnedExpression();
    }
    const bool logical = IsLogicalNode(node, ecAnd) || IsLogicalNode(node, ecOr);
    if (query.IsTwoTableComparison(node) && !logical) return part;
    if (logical && (query.IsTwoTableComparison(node) || conflict)) {
      // The conjuncts of a top-level AND stand at the top level too.
      const bool sidesUnderOr = underOr || node->Code == ecOr;
      const bool sidesTop = top && node->Code == ecAnd;
      TOwnedExpression left = distribute(Detach(node->Left), sidesTop, sidesUnderOr);
      TOwnedExpression right = distribute(Detach(node->Right), sidesTop, sidesUnderOr);
      return Rejoin(std::move(part), std::move(left), std::move(right));
    }
    // A part on one table, or an AND or OR of such parts. On an outer join's inner side WHERE would
    // drop the row the outer join keeps: the part stays with the edge.
    if (Kind == jkInner && !underOr && !nullable) {
      query.AddWhereCondition(part.release());
      return TOwnedExpression();
    }
    if (Kind == jkLeftOuter && (top || logical) && !underOr && !rated(node)) {
      Inner->AddTableCondition(part.release());
      return TOwnedExpression();
    }
    return part;
  };
  Condition = distribute(std::move(Condition), true, false);
}

void TDataQuery::OpenReadTablesFirst() {
  // Per edge its inner side's tables and the tables the side's conditions read outside it.
  struct TSide {
    std::set<const TSourceTable*> Tables;
    std::set<const TSourceTable*> Reads;
  };
  std::map<const TJoin*, TSide> sides;
  std::function<void(const TJoin&, TSide&)> gather = [&](const TJoin& edge, TSide& side) {
    const TSourceTable& inner = *edge.Inner;
    if (!side.Tables.insert(&inner).second) return;
    for (const auto& other : SourceTables) {
      if (RefersTo(edge.Condition.get(), *other) || RefersTo(edge.Check.get(), *other) ||
          RefersTo(inner.TableCondition.get(), *other)) {
        side.Reads.insert(other.get());
      }
    }
    for (const auto& join : inner.Joins) gather(*join, side);
  };
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) gather(*join, sides[join.get()]);
  }
  const auto needs = [&](const TJoin* later, const TJoin* earlier) {
    const TSide& reader = sides[later];
    for (const TSourceTable* table : sides[earlier].Tables) {
      if (reader.Reads.count(table) != 0 && reader.Tables.count(table) == 0) return true;
    }
    return false;
  };
  bool changed = false;
  for (const auto& table : SourceTables) {
    auto& joins = table->Joins;
    bool inOrder = true;
    for (size_t i = 0; i < joins.size() && inOrder; ++i) {
      for (size_t k = i + 1; k < joins.size() && inOrder; ++k)
        inOrder = !needs(joins[i].get(), joins[k].get());
    }
    if (inOrder) continue;
    // Each time the first edge whose side reads no side still waiting; where none is left the sides
    // read each other and the order stays.
    std::vector<const TJoin*> waiting;
    for (const auto& join : joins) waiting.push_back(join.get());
    std::vector<const TJoin*> ordered;
    while (!waiting.empty()) {
      const auto next = std::find_if(waiting.begin(), waiting.end(), [&](const TJoin* candidate) {
        return std::none_of(waiting.begin(), waiting.end(), [&](const TJoin* other) {
          return other != candidate && needs(candidate, other);
        });
      });
      if (next == waiting.end()) break;
      ordered.push_back(*next);
      waiting.erase(next);
    }
    if (!waiting.empty()) continue;
    std::stable_sort(joins.begin(), joins.end(), [&](const auto& x, const auto& y) {
      return std::find(ordered.begin(), ordered.end(), x.get()) <
             std::find(ordered.begin(), ordered.end(), y.get());
    });
    changed = true;
  }
  if (!changed) return;
  SortSourceTablesAsOpened();
}

// ---- Reordering

bool TDataQuery::JoinConditionsInOrder() const {
  // A condition may read the tables opened before its inner table; a right outer join's check its
  // inner side as well, a table's own condition the tables opened before it. The place in the FROM
  // list says less where a table has several edges.
  const auto opened = OpenPlaces(*FirstSourceTable());
  for (const auto& table : SourceTables) {
    if (table->TableCondition != nullptr) {
      const auto self = opened.find(table.get());
      for (const auto& other : SourceTables) {
        const auto at = opened.find(other.get());
        const bool before =
            self != opened.end() && at != opened.end() && at->second.first < self->second.first;
        if (other != table && !before && RefersTo(table->TableCondition.get(), *other)) return false;
      }
    }
  }
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) {
      const auto inner = opened.find(join->Inner);
      if (inner == opened.end()) return false;
      const auto [first, end] = inner->second;
      for (const auto& other : SourceTables) {
        const auto at = opened.find(other.get());
        const bool before = at != opened.end() && at->second.first < first;
        const bool side = at != opened.end() && at->second.first >= first && at->second.first < end;
        if (other.get() != join->Inner && !before && RefersTo(join->Condition.get(), *other)) return false;
        if (!before && !side && RefersTo(join->Check.get(), *other)) return false;
      }
    }
  }
  return true;
}

uint8_t TDataQuery::JoinOptimizationLevel() {
  uint8_t level = 2;
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) {
      if (join->Condition == nullptr) continue;
      join->Level = join->RateCondition();
      level = TDataCursor::AndOptimizeLevel(level, join->Level);
    }
  }
  return level;
}

TSourceTable* TDataQuery::BetterDriverCandidate() const {
  if (NoJoinOptimize) return nullptr;
  for (const auto& table : SourceTables) {
    if (table->TableCondition != nullptr) return nullptr;
  }
  TSourceTable* first = FirstSourceTable();
  TSourceTable* best = nullptr;
  int32_t bestCount = 0;
  for (const auto& owned : SourceTables) {
    TSourceTable* table = owned.get();
    const bool select = StatementKind == skSelect;
    if (!select && table == first) continue;
    TSourceTable* source = JoinSourceOf(jkInner, *table);
    if (source == nullptr || IsOuterJoinTarget(jkLeftOuter, *source)) continue;
    if (!select && (JoinRootOf(*table) == first || JoinReversalReaches(*this, jkInner, *table, first)))
      continue;
    if (std::find(JoinOrderList.begin(), JoinOrderList.end(), table) != JoinOrderList.end()) continue;
    const int32_t count = table->Cursor->GetRecordCount();
    if (best == nullptr || count < bestCount) {
      best = table;
      bestCount = count;
    }
  }
  return best;
}

bool TDataQuery::BetterDriverExists() const {
  TSourceTable* candidate = BetterDriverCandidate();
  TSourceTable* driver = FirstSourceTable();
  return candidate != nullptr && candidate != driver &&
         candidate->Cursor->GetRecordCount() < driver->Cursor->GetRecordCount();
}

TSourceTable* TDataQuery::PromoteDriver() {
  TSourceTable* previous = FirstSourceTable();
  TSourceTable* candidate = BetterDriverCandidate();
  if (candidate == nullptr) return previous;
  MakeJoinRoot(jkInner, *candidate);
  NumberSourceTables();
  return previous;
}

std::string TDataQuery::DescribeJoins() const {
  const TSourceTable& driver = *FirstSourceTable();
  std::string text =
      "The driver table is the " + driver.TableName + " table (" + driver.CorrelationName + ")";
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) {
      const TSourceTable& inner = *join->Inner;
      text += "\r\n\r\nThe " + table->TableName + " table (" + table->CorrelationName +
              ") is joined to the " + inner.TableName + " table (" + inner.CorrelationName + ") with ";
      if (join->Kind == jkCartesian) {
        text += "a " + JoinKindName(0);
        continue;
      }
      text += "the " + JoinKindName(join->Kind) + " expression:\r\n\r\n";
      if (join->Check != nullptr) {
        text += ExpressionToSql(join->Check.get());
      } else if (join->Condition != nullptr) {
        text += ExpressionToSql(join->Condition.get());
        if (inner.TableCondition != nullptr) text += " AND " + ExpressionToSql(inner.TableCondition.get());
      } else if (inner.TableCondition != nullptr) {
        text += ExpressionToSql(inner.TableCondition.get());
      }
    }
  }
  return text;
}

void TDataQuery::OptimizeJoinOrder() {
  const bool plan = PlanRequested();
  const uint8_t level = JoinOptimizationLevel();
  if (plan) {
    WritePlanLine("Join Ordering");
    WritePlanLine("-------------");
    WritePlanLine("");
    WritePlanLine(DescribeJoins());
    WritePlanLine("");
    if (!NoJoinOptimize) {
      WritePlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      WritePlanLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the "
          "joins in "
          "their declared order");
      WritePlanLine("");
    }
  }
  JoinOrderList.clear();
  bool tried = false;
  bool kept = false;
  // The order as declared: a driver made root again puts its edges back, but not always in their
  // places, and a condition may read a table of an edge that then comes after its own.
  std::vector<TSourceTable*> declared;
  TEdgeOrder declaredEdges;
  for (const auto& table : SourceTables) {
    declared.push_back(table.get());
    for (const auto& join : table->Joins) declaredEdges[table.get()].push_back(join->Inner);
  }
  for (size_t attempt = 0; attempt < SourceTables.size() && BetterDriverExists(); ++attempt) {
    tried = true;
    TSourceTable* previous = PromoteDriver();
    JoinOrderList.push_back(FirstSourceTable());
    const uint8_t reordered = JoinOptimizationLevel();
    const bool notWorse = level == 0 || (level == 1 && reordered >= 1) || (level == 2 && reordered == 2);
    if (notWorse && JoinConditionsInOrder()) {
      kept = true;
      break;
    }
    MakeJoinRoot(jkInner, *previous);
    RestoreDeclaredOrder(SourceTables, declared, declaredEdges);
    NumberSourceTables();
  }
  if (!plan) return;
  if (kept) {
    WritePlanLine("Optimized Join Ordering");
    WritePlanLine("-----------------------");
    WritePlanLine("");
    WritePlanLine(DescribeJoins());
    WritePlanLine("");
  } else if (tried || !NoJoinOptimize) {
    WritePlanLine("The joins are already in optimal order and cannot be optimized any further");
    WritePlanLine("");
  } else {
    WritePlanLine(
        "The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE "
        "clause");
    WritePlanLine("");
  }
}

void TDataQuery::WriteJoinExecutionSections() {
  if (!PlanRequested()) return;
  WriteScanExpressionSection();
  if (!JoinsPresent) return;
  WritePlanLine("Join Execution");
  WritePlanLine("--------------");
  WritePlanLine("");
  if (JoinOptimizeCosts) {
    WritePlanLine("Costs ARE being taken into account when executing this join");
    WritePlanLine(
        "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop "
        "considering costs when optimizing this join");
  } else {
    WritePlanLine("Costs ARE NOT being taken into account when executing this join");
    WritePlanLine(
        "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider "
        "costs "
        "when optimizing this join");
  }
  WritePlanLine("");
}

}  // namespace vaskor
