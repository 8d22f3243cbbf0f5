// Engine components: facades over the one engine instance.
#include "engine/components/vaskorengine.h"

#include <gtest/gtest.h>

#include "component_fixture.h"

namespace vaskor {
namespace {

class EngineComponentTest : public test::ComponentTest {};

TEST_F(EngineComponentTest, AllComponentsShowTheSameEngine) {
  int before = TVASKOREngine::ComponentCount();
  {
    TVASKOREngine first(nullptr);
    TVASKOREngine second(nullptr);
    EXPECT_EQ(TVASKOREngine::ComponentCount(), before + 2);
    first.Instance().SetMaxTableDataBufferSize(65536);
    EXPECT_EQ(second.Instance().MaxTableDataBufferSize(), 65536);
    EXPECT_EQ(&first.Instance(), &GetEngineInstance());
    first.Functions().Add().SetName("Twice");
    EXPECT_EQ(second.Functions().Find("TWICE").Name(), "Twice");
    // The definitions name the default engine component, which outlives these two.
    EXPECT_EQ(second.Functions().Owner(), GetDefaultEngine());
  }
  // Freeing engine components that are not the last leaves the instance and its settings.
  EXPECT_EQ(TVASKOREngine::ComponentCount(), before);
  EXPECT_EQ(GetEngineInstance().MaxTableDataBufferSize(), 65536);
}

TEST_F(EngineComponentTest, ActiveFollowsTheEngine) {
  TVASKOREngine engine(nullptr);
  EXPECT_FALSE(engine.Active());
  GetDefaultSession()->SetActive(true);
  EXPECT_TRUE(engine.Active());
  engine.SetActive(false);
  EXPECT_FALSE(GetDefaultSession()->Active());
}

TEST_F(EngineComponentTest, StreamedActiveIsAppliedWhenLoaded) {
  TVASKOREngine engine(nullptr);
  engine.BeginLoading();
  engine.SetActive(true);
  EXPECT_FALSE(engine.Active());
  engine.EndLoading();
  EXPECT_TRUE(engine.Active());
}

TEST_F(EngineComponentTest, VersionIsFixed) {
  TVASKOREngine engine(nullptr);
  engine.SetEngineVersion("1.0");
  EXPECT_EQ(engine.EngineVersion(), "4.32 Build 1");
}

}  // namespace
}  // namespace vaskor
