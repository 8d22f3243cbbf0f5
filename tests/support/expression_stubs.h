// Stand-ins for what the SQL engine lends expressions: a sub-select and a source table that answer
// with fixed values, so trees built by the parser can be evaluated without a statement.
#pragma once

#include <string>
#include <string_view>

#include "engine/runtime/expreval.h"

namespace vaskor::test {

class TStubSubQuery : public TExpSubQuery {
 public:
  void ApplySubQueryFilter(TExpToken&) override {}
  int64_t ResultRecordCount() override { return 0; }
};

class TStubSourceTable : public TExpSourceTable {
 public:
  explicit TStubSourceTable(std::string name = "Orders") : name_(std::move(name)) {}
  std::string_view ExpTableName() const override { return name_; }
  bool ExpTextSearch(const TExpToken&, std::string_view) override { return false; }
  int32_t ExpTextOccurs(const TExpToken&, std::string_view) override { return 0; }
  int32_t ExpLastAutoIncValue() override { return 0; }

 private:
  std::string name_;
};

}  // namespace vaskor::test
