// A fixture for tests of table components on the "Shop" database: tables made by the test are freed
// before the database goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "engine/components/vaskortable.h"

namespace vaskor::test {

class TableTest : public ShopTest {
 protected:
  void TearDown() override {
    tables_.clear();
    ShopTest::TearDown();
  }

  // A new table component on the table of that name in "Shop", kept until the test ends.
  TVASKORTable& Table(const std::string& name) {
    tables_.push_back(std::make_unique<TVASKORTable>(nullptr));
    tables_.back()->SetDatabaseName("Shop");
    tables_.back()->SetTableName(name);
    return *tables_.back();
  }

  std::vector<std::unique_ptr<TVASKORTable>> tables_;
};

}  // namespace vaskor::test
