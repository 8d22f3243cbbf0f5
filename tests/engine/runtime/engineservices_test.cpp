// The engine as code below the storage floor sees it: in a program of the engine library it is the
// process's storage engine, so a raise from the expression code fills that engine's error context; a
// program without the storage floor gets a stand-in that still raises coded errors.
#include "engine/runtime/engineservices.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/runtime/engineerror.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

EVASKOREngineError RaisedBy(TEngineServices& engine, uint16_t code, const TErrorItems& items) {
  try {
    engine.RaiseError(code, items);
  } catch (const EVASKOREngineError& error) {
    return error;
  }
  ADD_FAILURE() << "RaiseError returned";
  return EVASKOREngineError(0);
}

TEST(EngineServicesTest, IsTheProcessEngineWhoseContextARaiseFills) {
  ASSERT_EQ(&EngineServices(), static_cast<TEngineServices*>(&Engine()));
  const EVASKOREngineError error =
      RaisedBy(EngineServices(), VASKOR_SQLPARSE, {.Database = "db", .Message = "near FROM", .Line = 3});
  EXPECT_EQ(error.ErrorCode, VASKOR_SQLPARSE);
  EXPECT_EQ(error.ErrorMessage, "near FROM");
  EXPECT_EQ(error.ErrorLine, 3);
  TCriticalGuard guard(Engine().ErrorContextLock());
  EXPECT_EQ(Engine().ErrorContext().Code, VASKOR_SQLPARSE);
  EXPECT_EQ(Engine().ErrorContext().Database, "db");
}

// Puts the process engine back whatever the test does.
class StandaloneEngineTest : public ::testing::Test {
 protected:
  StandaloneEngineTest() { SetEngineServicesProvider(nullptr); }
  ~StandaloneEngineTest() override {
    SetEngineServicesProvider([]() -> TEngineServices& { return Engine(); });
  }
};

TEST_F(StandaloneEngineTest, RaisesCodedErrorsAndKnowsNoCustomFunction) {
  TEngineServices& standalone = EngineServices();
  ASSERT_NE(&standalone, static_cast<TEngineServices*>(&Engine()));
  struct Case {
    uint16_t Code;
    TErrorItems Items;
  };
  const Case cases[] = {
      {VASKOR_SQLPARSE, {.Database = "db", .Message = "near FROM", .Line = 2, .Column = 7}},
      {VASKOR_UNCOMPRESS, {}},
      {VASKOR_KEYVIOL, {.Table = "Cust", .Index = "ByName"}},
  };
  for (const Case& c : cases) {
    const EVASKOREngineError error = RaisedBy(standalone, c.Code, c.Items);
    EXPECT_EQ(error.ErrorCode, c.Code);
    EXPECT_EQ(error.ErrorDatabase, c.Items.Database);
    EXPECT_EQ(error.ErrorTable, c.Items.Table);
    EXPECT_EQ(error.ErrorIndex, c.Items.Index);
    EXPECT_EQ(error.ErrorMessage, c.Items.Message);
    EXPECT_EQ(error.ErrorLine, c.Items.Line);
    EXPECT_EQ(error.ErrorColumn, c.Items.Column);
    TErrorContext context;
    context.Code = c.Code;
    context.Database = c.Items.Database;
    context.Table = c.Items.Table;
    context.Index = c.Items.Index;
    context.Message = c.Items.Message;
    context.Line = c.Items.Line;
    context.Column = c.Items.Column;
    EXPECT_EQ(std::string(error.what()),
              "VASKOR Engine Error # " + std::to_string(c.Code) + " " + FormatErrorMessage(c.Code, context));
  }
  EXPECT_EQ(standalone.FindFunction("ANYTHING"), nullptr);
  std::optional<std::vector<uint8_t>> result = std::vector<uint8_t>{1};
  standalone.DoCustomFunction("ANYTHING", 0, {}, nullptr, fdInteger, fsNone, result);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(standalone.TableDataExtension(), ".dat");
}

}  // namespace
}  // namespace vaskor
