// A fixture for tests of the component layer: every test starts and ends with the process's engine
// stopped, the default settings and no engine events, so tests do not see each other's state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/components/engineinstance.h"
#include "engine/components/vaskorengine.h"
#include "engine/components/vaskorsession.h"

namespace vaskor::test {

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

}  // namespace vaskor::test
