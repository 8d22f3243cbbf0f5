// A fixture for tests of the component layer: every test starts and ends with the process's engine
// stopped, the default settings and no engine events, so tests do not see each other's state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/components/engineerror.h"
#include "engine/components/engineinstance.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorengine.h"
#include "engine/components/vaskorsession.h"
#include "platform/dataset/dataset.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {

// Appends one row of an integer and a string, the first two fields, and posts it.
inline void AppendRow(TDataSet& data, int32_t id, const std::string& name) {
  data.Append();
  data.Fields(0).SetAsInteger(id);
  data.Fields(1).SetAsString(name);
  data.Post();
}

// The engine error code that `action` raises; 0 when it raises none.
template <typename Action>
uint16_t EngineCodeOf(Action action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return error.ErrorCode;
  }
  return 0;
}

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    TVASKOREngineInstance& instance = GetEngineInstance();
    instance.OnStartup = nullptr;
    instance.OnShutdown = nullptr;
    instance.SetActive(false);
    instance.SetDefaults();
    TVASKORSession* session = GetDefaultSession();
    session->OnStartup = nullptr;
    session->OnShutdown = nullptr;
    session->OnPassword = nullptr;
  }

  // The message of what `action` raises, as EDatabaseError; empty when nothing is raised.
  template <typename Action>
  static std::string ErrorOf(Action action) {
    try {
      action();
    } catch (const EDatabaseError& error) {
      return error.what();
    }
    return "";
  }
};

// The database component "Shop" on a private folder, for tests of tables; a derived fixture frees its
// tables before this TearDown.
class ShopTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    database_ = std::make_unique<TVASKORDatabase>(nullptr);
    database_->SetDatabaseName("Shop");
    database_->SetDirectory(folder_.Path());
  }
  void TearDown() override {
    database_.reset();
    ComponentTest::TearDown();
  }

  TempDir folder_;
  std::unique_ptr<TVASKORDatabase> database_;
};

}  // namespace vaskor::test
