// Speed of prepared filters over one million records held in memory: a few comparisons, a LIKE
// that stays a LIKE and an arithmetic term, and a condition of operators only, with the heap
// allocations per record counted (the target is zero: values live in the nodes' own buffers).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "engine/runtime/expreval.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exptoken.h"

namespace vaskor {
namespace {

// Expression trees are built by hand from token nodes, prepared once, then evaluated against every
// record of one packed buffer. Evaluation gets column values through ReadField, which copies a
// field's bytes from the current record into the column node's own buffer. MakeRecords, kFields
// and the field numbers and sizes given to Column describe the same layout, so a change to one has
// to be made in all of them. RunPreparedFilter owns the tree it is given and drives the whole run,
// from making the records to freeing both trees.
constexpr size_t kRecords = 1000000;

// Record layout: Amount int32 at 0, Qty int16 at 4, Region int32 at 6, Price double at 10, Name
// zero-terminated in 22 bytes at 18.
constexpr size_t kRecordSize = 40;
struct TFieldSlot {
  size_t Offset;
  size_t Width;  // 0: zero-terminated text
};
// Indexed by a column's FieldNo, so the order matters: field 3 is Price, 8 bytes at offset 10,
// ending where the name starts at 18.
constexpr std::array<TFieldSlot, 5> kFields = {{{0, 4}, {4, 2}, {6, 4}, {10, 8}, {18, 0}}};

void ReadField(void*, const uint8_t* record, TExpToken& column) {
  const TFieldSlot& slot = kFields[static_cast<size_t>(column.FieldNo)];
  const uint8_t* at = record + slot.Offset;
  // The records carry no null flags, so each value read counts as present.
  column.IsNull = false;
  if (slot.Width == 0) {
    // The search stops after 40 - 18 - 1 = 21 bytes, so a name that fills its slot still leaves
    // room for the terminator within 22 bytes.
    const size_t length = strnlen(reinterpret_cast<const char*>(at), kRecordSize - slot.Offset - 1);
    column.SetSize(static_cast<int32_t>(length + 1));
    std::memcpy(column.Value(), at, length);
    column.Value()[length] = 0;
  } else {
    // A byte copy, because packed fields such as Price at offset 10 are not aligned for their
    // type.
    std::memcpy(column.Value(), at, slot.Width);
  }
}

// The fixed seed gives the same records on each call. Every record takes five draws in a fixed
// order, so adding or moving a draw changes the data and with it the match ratio.
std::vector<uint8_t> MakeRecords() {
  static const char* const names[] = {"Smith", "Jones",    "Schmitt", "Miller",  "Goldsmith",
                                      "Brown", "Smithers", "Taylor",  "Nesmith", "Wilson"};
  std::vector<uint8_t> records(kRecords * kRecordSize);
  uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (size_t i = 0; i < kRecords; ++i) {
    uint8_t* record = records.data() + i * kRecordSize;
    const int32_t amount = static_cast<int32_t>(next() % 1000);
    const auto qty = static_cast<int16_t>(next() % 100);
    const int32_t region = static_cast<int32_t>(next() % 8);
    const double price = static_cast<double>(next() % 10000) / 100.0;
    const char* name = names[next() % 10];
    std::memcpy(record, &amount, 4);
    std::memcpy(record + 4, &qty, 2);
    std::memcpy(record + 6, &region, 4);
    std::memcpy(record + 10, &price, 8);
    // At most 21 characters are copied into a zero-filled buffer, so the last byte of the record
    // stays zero and ends the text.
    std::strncpy(reinterpret_cast<char*>(record + 18), name, 21);
  }
  return records;
}

TExpToken* Node(TExpTokenClass tokenClass, TExpTokenCode code, TFieldDataType type, int32_t size) {
  auto* node = new TExpToken;
  node->TokenClass = tokenClass;
  node->Code = code;
  node->DataType = type;
  node->SetSize(size);
  return node;
}

TExpToken* Column(const char* name, int16_t fieldNo, TFieldDataType type, int32_t size) {
  TExpToken* node = Node(tcColumn, ecNone, type, size);
  node->ColumnName = name;
  node->FieldNo = fieldNo;
  return node;
}

// The value's bytes are copied as they are, so T must be the in-memory form of the field type:
// int32_t for fdInteger, double for fdFloat.
template <typename T>
TExpToken* Constant(TFieldDataType type, T value) {
  TExpToken* node = Node(tcConstant, ecNone, type, sizeof(T));
  std::memcpy(node->Value(), &value, sizeof(T));
  return node;
}

// The size counts the terminator: "%mit%" takes 6 bytes.
TExpToken* Text(const std::string& text) {
  TExpToken* node = Node(tcConstant, ecNone, fdString, static_cast<int32_t>(text.size() + 1));
  std::memcpy(node->Value(), text.c_str(), text.size() + 1);
  return node;
}

// The defaults suit comparisons and AND, whose result is a two-byte boolean; arithmetic nodes must
// pass their own type and size.
TExpToken* Binary(TExpTokenCode code, TExpToken* left, TExpToken* right, TFieldDataType type = fdBoolean,
                  int32_t size = 2) {
  TExpToken* node = Node(tcBinaryOperator, code, type, size);
  node->Left = left;
  node->Right = right;
  return node;
}

// Amount > 100 AND Qty <= 90
TExpToken* AmountAndQuantity() {
  TExpToken* tree = Binary(ecGreater, Column("Amount", 0, fdInteger, 4), Constant<int32_t>(fdInteger, 100));
  return Binary(ecAnd, tree,
                Binary(ecLessOrEqual, Column("Qty", 1, fdSmallInt, 2), Constant<int32_t>(fdInteger, 90)));
}

// Price * Qty + 10 > 500
TExpToken* PriceTerm() {
  // The product and the sum are both 8-byte floats, though Qty and the 10 are integers. Price
  // 50.00 with Qty 10 gives 510 and passes; with Qty 9 it gives 460 and fails.
  TExpToken* term = Binary(
      ecAdd, Binary(ecMultiply, Column("Price", 3, fdFloat, 8), Column("Qty", 1, fdSmallInt, 2), fdFloat, 8),
      Constant<int32_t>(fdInteger, 10), fdFloat, 8);
  return Binary(ecGreater, term, Constant<double>(fdFloat, 500.0));
}

// Amount > 100 AND Qty <= 90 AND Region <> 3 AND Name LIKE '%mit%' AND Price * Qty + 10 > 500
TExpToken* MakeCondition() {
  TExpToken* like = Node(tcExtendedOperator, ecLike, fdBoolean, 2);
  // Operands go in Args, the tested column before the pattern. Five of the ten names contain
  // "mit", from Smith to Nesmith.
  like->Args = {Column("Name", 4, fdString, 22), Text("%mit%")};
  TExpToken* tree =
      Binary(ecAnd, AmountAndQuantity(),
             Binary(ecNotEqual, Column("Region", 2, fdInteger, 4), Constant<int32_t>(fdInteger, 3)));
  tree = Binary(ecAnd, tree, like);
  return Binary(ecAnd, tree, PriceTerm());
}

// Amount > 100 AND Qty <= 90 AND Region IN (1, 2, 5) AND Price * Qty + 10 > 500 AND
// Amount BETWEEN Qty AND 900: operators only, so the cost of choosing their routines shows.
TExpToken* MakeNumericCondition() {
  TExpToken* in = Node(tcExtendedOperator, ecIn, fdBoolean, 2);
  in->Args = {Column("Region", 2, fdInteger, 4), Constant<int32_t>(fdInteger, 1),
              Constant<int32_t>(fdInteger, 2), Constant<int32_t>(fdInteger, 5)};
  TExpToken* between = Node(tcExtendedOperator, ecBetween, fdBoolean, 2);
  // Args holds the tested value, the lower bound and the upper bound. Where Amount > 100 and Qty
  // <= 90 hold, the lower bound holds too, so only amounts above 900 are turned away here.
  between->Args = {Column("Amount", 0, fdInteger, 4), Column("Qty", 1, fdSmallInt, 2),
                   Constant<int32_t>(fdInteger, 900)};
  TExpToken* tree = Binary(ecAnd, AmountAndQuantity(), in);
  tree = Binary(ecAnd, tree, PriceTerm());
  return Binary(ecAnd, tree, between);
}

void RunPreparedFilter(benchmark::State& state, TExpToken* source) {
  const std::vector<uint8_t> records = MakeRecords();
  // Prepared outside the timed loop, so the figures cover evaluation alone.
  TExpToken* prepared = PrepareExpression(*source, nullptr, ReadField, 0, false, false);
  int64_t matches = 0;
  int64_t evaluated = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    // Counted around the record loop only, which keeps allocations made by the setup out of the
    // result.
    const int64_t before = bench::AllocationCount();
    for (size_t i = 0; i < kRecords; ++i) {
      EvaluateExpression(*prepared, records.data() + i * kRecordSize, nullptr, ReadField, 0);
      // The root node's value buffer holds the outcome; a nonzero first byte is a match.
      matches += prepared->Value()[0] != 0 ? 1 : 0;
    }
    allocations += bench::AllocationCount() - before;
    evaluated += static_cast<int64_t>(kRecords);
  }
  benchmark::DoNotOptimize(matches);
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(evaluated), benchmark::Counter::kIsRate);
  state.counters["allocations_per_record"] =
      static_cast<double>(allocations) / static_cast<double>(evaluated);
  // Both totals grow with each pass over the same records, so the ratio does not depend on the
  // number of iterations.
  state.counters["match_ratio"] = static_cast<double>(matches) / static_cast<double>(evaluated);
  FreeExpression(prepared);
  FreeExpression(source);
}

void BM_PreparedFilterMillionRecords(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the iteration count;
  // each call needs a new tree because the run frees the one it gets.
  RunPreparedFilter(state, MakeCondition());
}
BENCHMARK(BM_PreparedFilterMillionRecords)->Unit(benchmark::kMillisecond);

void BM_PreparedNumericFilterMillionRecords(benchmark::State& state) {
  RunPreparedFilter(state, MakeNumericCondition());
}
BENCHMARK(BM_PreparedNumericFilterMillionRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
