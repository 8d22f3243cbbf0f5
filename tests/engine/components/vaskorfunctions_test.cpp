// Tests of the custom function definitions: canonical items, the table records and their refusals,
// definitions frozen while the engine runs, and the table the engine loads at its start.
#include "engine/components/vaskorfunctions.h"

#include <gtest/gtest.h>

#include <string>

#include "component_fixture.h"
#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/hooks.h"

namespace vaskor {
namespace {

// Defines custom functions on the engine instance and follows them from definition items, through
// fixed-layout byte records, to the functions the running engine can look up. Items whose names
// differ at most in case act as one function, and the first of them supplies the name and result
// type. The items are edited while the engine is stopped; starting it builds the records and loads
// them, and a definition that cannot be turned into a record makes the start fail. Looping cases
// clear the collection first, because it belongs to the shared instance and is not made anew for
// each round.
class FunctionsTest : public test::ComponentTest {
 protected:
  TVASKORFunctions& functions = GetEngineInstance().Functions();

  TVASKORFunction& Define(const std::string& name, TFieldType result,
                          std::initializer_list<TFieldType> params) {
    TVASKORFunction& function = functions.Add();
    // The name is set before the result type because an item that shares an earlier item's name
    // passes its result type on to that item.
    function.SetName(name);
    function.SetResultType(result);
    for (TFieldType type : params) function.Params().Add().SetDataType(type);
    return function;
  }
};

TEST_F(FunctionsTest, ItemsOfOneNameShareTheFirstItemsNameAndResult) {
  TVASKORFunction& first = Define("Twice", ftInteger, {ftInteger});
  TVASKORFunction& second = Define("TWICE", ftString, {});  // its result type went to the first
  EXPECT_EQ(second.Name(), "Twice");
  EXPECT_EQ(second.ResultType(), ftString);
  EXPECT_EQ(first.ResultType(), ftString);
  // Items returns the item that speaks for the name, so index 1 leads to the first one. Item
  // returns the entry at the index itself, and the two agree again once the names differ.
  EXPECT_EQ(&functions.Items(1), &first);
  second.SetResultType(ftFloat);  // writes through to the first
  EXPECT_EQ(first.ResultType(), ftFloat);
  const std::vector<TFunctionRecord> table = functions.BuildFunctionTable();
  ASSERT_EQ(table.size(), 2u);
  // Each item still gets its own record, and the two are equal because both are described by the
  // first item.
  EXPECT_EQ(table[0], table[1]);
  // Renaming the first frees the second to be its own function again.
  first.SetName("Double");
  EXPECT_EQ(&functions.Items(1), &functions.Item(1));
  EXPECT_EQ(functions.Find("double").Name(), "Double");
  // The item kept its own spelling all along; it was hidden while the first item spoke for the
  // name.
  EXPECT_EQ(second.Name(), "TWICE");
}

TEST_F(FunctionsTest, RecordsCarryNameTypesAndParameterPairs) {
  struct Case {
    TFieldType Result;
    std::vector<TFieldType> Params;
    uint8_t ResultType, ResultSubType;
    std::vector<uint8_t> Pairs;
  };
  const Case cases[] = {
      {ftMemo, {}, fdBlob, fsMemo, {}},
      {ftCurrency, {ftInteger, ftString}, fdFloat, fsMoney, {fdInteger, 0, fdString, 0}},
      {ftDateTime,
       {ftGraphic, ftAutoInc, ftFixedChar},
       fdTimeStamp,
       0,
       {fdBlob, fsGraphic, fdInteger, fsAutoInc, fdString, fsFixedChar}},
  };
  for (const Case& c : cases) {
    functions.Clear();
    TVASKORFunction& function = functions.Add();
    function.SetName("F");
    function.SetResultType(c.Result);
    for (TFieldType type : c.Params) function.Params().Add().SetDataType(type);
    const TFunctionRecord record = functions.BuildFunctionTable().at(0);
    // Byte 0 is the length of the name, which starts at byte 1. Bytes 129 and 130 are the result
    // type and subtype, 131 is the parameter count, and 132 to 259 have room for 64 pairs of type
    // and subtype.
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 'F');
    EXPECT_EQ(record[129], c.ResultType);
    EXPECT_EQ(record[130], c.ResultSubType);
    EXPECT_EQ(record[131], c.Params.size());
    // Pairs not in use must be zero: with two parameters, bytes 132 to 135 are filled and 136 to
    // 259 are 0.
    for (size_t i = 0; i < 128; ++i)
      EXPECT_EQ(record[132 + i], i < c.Pairs.size() ? c.Pairs[i] : 0) << "parameter byte " << i;
    const TFunctionDefinition definition = DecodeFunctionRecord(record);
    EXPECT_EQ(definition.Name, "F");
    EXPECT_EQ(definition.ParamTypes.size(), c.Params.size());
  }
}

TEST_F(FunctionsTest, DefinitionsTheEngineCannotTakeAreRefused) {
  struct Case {
    std::string Name;
    TFieldType Result;
    std::vector<TFieldType> Params;
    std::string Message;
  };
  // The 65 parameters and the name of 129 characters are each one more than a record can hold.
  const Case cases[] = {
      {"NoResult", ftUnknown, {}, "No function result type for function 'NoResult'"},
      {"NoParam",
       ftInteger,
       {ftInteger, ftUnknown},
       "Function parameter data type missing for function 'NoParam'"},
      {"Wide", ftInteger, std::vector<TFieldType>(65, ftInteger), "Too many parameters for function 'Wide'"},
      {std::string(129, 'N'), ftInteger, {}, "Function name '" + std::string(129, 'N') + "' is too long"},
  };
  for (const Case& c : cases) {
    // Without this the faulty definition of the previous case would still be there and could raise
    // its own message first.
    functions.Clear();
    TVASKORFunction& function = functions.Add();
    function.SetName(c.Name);
    function.SetResultType(c.Result);
    for (TFieldType type : c.Params) function.Params().Add().SetDataType(type);
    // The setters accept these definitions; they are refused when the records are built.
    EXPECT_EQ(ErrorOf([&] { functions.BuildFunctionTable(); }), c.Message);
  }
  // 64 parameters and a name of 128 characters still fit.
  functions.Clear();
  Define(std::string(128, 'N'), ftInteger, {});
  TVASKORFunction& wide = Define("Wide", ftInteger, {});
  // 64 parameters of two bytes each fill the 128 parameter bytes exactly.
  for (int i = 0; i < 64; ++i) wide.Params().Add().SetDataType(ftInteger);
  EXPECT_EQ(functions.BuildFunctionTable().size(), 2u);
}

TEST_F(FunctionsTest, DamagedRecordsAreReadWithinTheirBounds) {
  TFunctionRecord record{};
  record[0] = 255;  // longer than the name slot
  record[1] = 'A';
  record[129] = fdInteger;
  // The length of 255 is cut to the 128 bytes of the slot; read in full, the name would run on
  // into the type bytes.
  EXPECT_EQ(DecodeFunctionRecord(record).Name.size(), 128u);
  // 65 pairs would need 130 bytes where there are 128. Unlike an overlong name, this count is
  // refused and not cut.
  record[131] = 65;  // more parameters than the record holds
  EXPECT_EQ(test::EngineCodeOf([&] { DecodeFunctionRecord(record); }), VASKOR_UNCOMPRESS);
}

TEST_F(FunctionsTest, FindNamesTheOwnerWhenNothingMatches) {
  // Made without an owner component, so the message has no prefix until SetOwner supplies one with
  // a name.
  TVASKORFunctions own(nullptr, &GetEngineInstance());
  EXPECT_EQ(ErrorOf([&] { own.Find("Nothing"); }), "Function 'Nothing' not found");
  TComponent owner(nullptr);
  owner.SetName("Engine1");
  own.SetOwner(&owner);
  EXPECT_EQ(ErrorOf([&] { own.Find("Nothing"); }), "Engine1: Function 'Nothing' not found");
}

TEST_F(FunctionsTest, DefinitionsAreFrozenWhileTheEngineRuns) {
  TVASKORFunction& function = Define("Twice", ftInteger, {ftInteger});
  // Created before the start, so that the refusal below concerns replacing the engine's collection
  // and not the making of this one.
  TVASKORFunctions other(nullptr);
  GetEngineInstance().SetActive(true);
  const std::string refused = "Cannot perform this operation when the engine is active";
  EXPECT_EQ(ErrorOf([&] { functions.Add(); }), refused);
  EXPECT_EQ(ErrorOf([&] { function.SetName("Other"); }), refused);
  EXPECT_EQ(ErrorOf([&] { function.SetResultType(ftFloat); }), refused);
  EXPECT_EQ(ErrorOf([&] { function.Params().Items(0).SetDataType(ftString); }), refused);
  EXPECT_EQ(ErrorOf([&] { function.Params().Add(); }), refused);
  EXPECT_EQ(ErrorOf([&] { GetEngineInstance().SetFunctions(other); }), refused);
  // Takes the way through the default engine component, which leads to the same instance and so to
  // the same refusal.
  EXPECT_EQ(ErrorOf([&] { GetDefaultEngine()->Instance().Functions().Delete(0); }), refused);
  // An unchanged value is no change.
  EXPECT_EQ(ErrorOf([&] { function.SetName("Twice"); }), "");
  // The refused Add and Delete changed nothing, so the one definition made at the start is still
  // there.
  EXPECT_EQ(functions.Count(), 1);
}

TEST_F(FunctionsTest, TheEngineLoadsTheDefinitionsAtStartAndDropsThemAtStop) {
  Define("Twice", ftInteger, {ftInteger});
  Define("Label", ftMemo, {ftString, ftDate});
  GetEngineInstance().SetActive(true);
  EXPECT_EQ(Engine().FunctionCount(), 2u);
  // Has to be read before the engine is stopped, since stopping empties the engine's table of
  // functions.
  const TFunctionDefinition* label = Engine().FindFunction("LABEL");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Name, "Label");
  EXPECT_EQ(label->ResultType, fdBlob);
  EXPECT_EQ(label->ResultSubType, fsMemo);
  EXPECT_EQ(label->ParamCount, 2);
  EXPECT_EQ(label->ParamTypes, (std::vector<TFunctionParamType>{{fdString, fsNone}, {fdDate, fsNone}}));
  // The stop also has to come before the next Define, because definitions cannot change while the
  // engine runs.
  GetEngineInstance().SetActive(false);
  EXPECT_EQ(Engine().FunctionCount(), 0u);
  // A definition the engine cannot take fails the start, which leaves the engine stopped.
  Define("Broken", ftUnknown, {});
  EXPECT_EQ(ErrorOf([] { GetEngineInstance().SetActive(true); }),
            "No function result type for function 'Broken'");
  EXPECT_FALSE(GetEngineInstance().GetActive());
}

TEST_F(FunctionsTest, AssignCopiesEveryItemWithItsParameters) {
  TVASKORFunctions source(nullptr);
  TVASKORFunction& twice = source.Add();
  twice.SetName("Twice");
  twice.SetResultType(ftInteger);
  twice.Params().Add().SetDataType(ftInteger);
  TVASKORFunction& alias = source.Add();
  alias.SetName("twice");  // kept as its own spelling: the copy finds its canonical item among the copies
  GetEngineInstance().SetFunctions(source);
  ASSERT_EQ(functions.Count(), 2);
  EXPECT_EQ(functions.Items(1).Name(), "Twice");
  // Item looks at the copied entry itself, which shows that the parameters were copied along with
  // the name.
  EXPECT_EQ(functions.Item(0).Params().Count(), 1);
  EXPECT_EQ(functions.Item(0).Params().Items(0).DataType(), ftInteger);
  twice.SetName("Changed");  // the copy is independent
  EXPECT_EQ(functions.Item(0).Name(), "Twice");
  // Restoring the defaults also removes the function definitions.
  GetEngineInstance().SetDefaults();
  EXPECT_EQ(functions.Count(), 0);
}

}  // namespace
}  // namespace vaskor
