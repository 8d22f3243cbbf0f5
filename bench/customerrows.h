// The customer rows the record benchmarks append: the same rows for every benchmark, so that their
// figures compare.
// Invariant: row i depends only on i and the row count; every name value occurs twice.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace vaskor::bench {

constexpr int32_t kCustomerNameLength = 30;

struct TCustomerRow {
  int32_t Id;
  char Name[kCustomerNameLength + 1];
  int32_t Amount;
  double Price;
};

// Row i of `rows`: id i + 1, a 30-character name of which every value occurs twice in a scattered order,
// an amount and a price.
inline TCustomerRow MakeCustomerRow(int32_t i, int32_t rows) {
  TCustomerRow row{};
  row.Id = i + 1;
  const int64_t distinct = rows > 1 ? rows / 2 : 1;
  const int64_t v = (static_cast<int64_t>(i) * 7919 + 13) % distinct;
  std::snprintf(row.Name, sizeof row.Name, "Customer %010" PRId64 " Vandrel AB", v);
  row.Amount = i % 1000;
  row.Price = i * 0.25;
  return row;
}

}  // namespace vaskor::bench
