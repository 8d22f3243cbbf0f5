// Custom function calls: the descriptors and the parameter record the hook receives, references
// for long strings and BLOBs, and a result of NULL for every failure of the hook.
#include "engine/runtime/exprcustom.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/fielddesc.h"
#include "engine/storage/engine.h"
#include "engine/storage/hooks.h"
#include "tests/engine/runtime/exprnodes.h"

namespace vaskor::exprnodes {
namespace {

// What the hook saw of one parameter.
struct SeenParam {
  std::string Name;
  uint16_t Number;
  TFieldDataType Type;
  TFieldSubType SubType;
  uint16_t Size;
  uint16_t Offset;
  // The byte at RecordOffset itself; the value starts one byte later. An empty string is passed
  // with 0 here, as the tests below expect.
  uint8_t Present;
  std::string Bytes;      // the record's value bytes
  std::string Reference;  // the bytes behind a reference
};

// Installs a hook that copies out everything it is handed, so the tests can check it after
// Evaluate returns. A test sets answer before evaluating, and the hook hands it back as the
// function's result. Evaluate reaches the hook only through functions named in the table loaded by
// SetUp.
class CustomFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().SetLoadFunctionsHook([](TFunctionTable& functions, size_t) {
      functions.push_back(Definition("Describe", fdInteger, 5));
      functions.push_back(Definition("Label", fdString, 1));
      functions.push_back(Definition("Fails", fdInteger, 1));
    });
    Engine().LoadFunctions();
    // The lambda captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    Engine().SetCustomFunctionHook([this](const std::string& name, int32_t count,
                                          std::span<TFieldDescriptor* const> descriptors,
                                          const uint8_t* record, TFieldDataType, TFieldSubType,
                                          std::optional<std::vector<uint8_t>>& result) {
      calledName = name;
      slots = descriptors.size();
      // Each call replaces what the previous one recorded, so after a second Evaluate params[0]
      // belongs to the second call.
      params.clear();
      // The loop runs to count and not to descriptors.size(), because the span has 1024 slots
      // however few arguments were passed.
      for (int32_t i = 0; i < count; ++i) {
        const TFieldDescriptor& d = *descriptors[static_cast<size_t>(i)];
        SeenParam seen{d.Name,
                       d.FieldNumber,
                       d.DataType,
                       d.SubType,
                       d.Size,
                       d.RecordOffset,
                       record[d.RecordOffset],
                       std::string(reinterpret_cast<const char*>(record + d.RecordOffset + 1), d.Size),
                       {}};
        // Only a blob descriptor of the reference size is followed; for other parameters Reference
        // stays empty. The bytes are copied into a string here because the reference cannot be
        // resolved once the call is over.
        if (d.Size == kParamReferenceSize && d.DataType == fdBlob) {
          uint32_t id;
          // A reference is a presence byte, a four-byte length and a four-byte id, which puts the
          // id at offset 5. It is copied with memcpy since that position need not be aligned for
          // uint32_t.
          std::memcpy(&id, record + d.RecordOffset + 5, sizeof id);
          const std::span<const uint8_t> blob = CustomFunctionParamBlob(id);
          seen.Reference.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
        }
        params.push_back(seen);
      }
      // Function names arrive in upper case, so the comparison does too. The throw comes after the
      // parameters are recorded and before result is set.
      if (name == "FAILS") throw std::runtime_error("handler failed");
      result = answer;
    });
  }

  // The engine's hooks and function table outlive a single test, so they are cleared here to keep
  // one test's functions and captured fixture out of the next.
  void TearDown() override {
    Engine().SetCustomFunctionHook({});
    Engine().SetLoadFunctionsHook({});
    Engine().FreeFunctions();
  }

  static std::unique_ptr<TFunctionDefinition> Definition(std::string name, TFieldDataType type,
                                                         uint8_t count) {
    auto definition = std::make_unique<TFunctionDefinition>();
    definition->Name = std::move(name);
    definition->ResultType = type;
    definition->ParamCount = count;
    return definition;
  }

  // The name goes into Text, where evaluation looks it up. A string result starts with a size of
  // 1, room for the terminator alone, so longer answers show that the node grows to fit.
  static TExpToken* Call(std::string name, std::vector<TExpToken*> args, TFieldDataType type) {
    TExpToken* node = Fn(ecCustomFunction, std::move(args), type, type == fdString ? 1 : 4);
    node->Text = std::move(name);
    return node;
  }

  std::string calledName;
  size_t slots = 0;
  std::vector<SeenParam> params;
  // The little-endian bytes of the int32_t 42. Resetting the optional makes the hook return no
  // result at all.
  std::optional<std::vector<uint8_t>> answer = std::vector<uint8_t>{42, 0, 0, 0};
  TRecord record;
};

// One argument of each kind is passed: a column, a string with trailing blanks, the same string as
// fixed char, an empty string and a text too long to go inline. The name is given in lower case
// and must reach the hook as DESCRIBE.
TEST_F(CustomFunctionTest, PassesDescriptorsAndTheParameterRecord) {
  record.Set("Amount", Int(17));
  const std::string longText(600, 'q');
  TTree call(
      Call("describe",
           {Col("Amount", fdInteger, 4, "o"), Str("ab  "), Str("ab  ", fsFixedChar), Str(""), Str(longText)},
           fdInteger));
  Evaluate(*call, &record);
  EXPECT_EQ(calledName, "DESCRIBE");
  EXPECT_EQ(slots, 1024u);
  EXPECT_FALSE(call->IsNull);
  EXPECT_EQ(ValueOf<int32_t>(*call), 42);
  ASSERT_EQ(params.size(), 5u);

  const int32_t seventeen = 17;
  const std::string seventeenBytes(reinterpret_cast<const char*>(&seventeen), 4);
  const int32_t length = 600;
  const std::string lengthBytes(reinterpret_cast<const char*>(&length), 4);
  // Each offset is the previous offset plus one presence byte plus the previous size: 0+1+4=5,
  // 5+1+5=11, 11+1+5=17 and 17+1+1=19. The plain string loses its trailing blanks but keeps size
  // 5, while the fixed char one keeps them.
  const struct {
    std::string name;
    TFieldDataType type;
    TFieldSubType subType;
    uint16_t size;
    uint16_t offset;
    uint8_t present;
    std::string bytes;
  } expected[] = {
      {"o_Amount_1", fdInteger, fsNone, 4, 0, 1, seventeenBytes},
      {"Param_2", fdString, fsNone, 5, 5, 1, std::string("ab\0\0\0", 5)},
      {"Param_3", fdString, fsFixedChar, 5, 11, 1, std::string("ab  \0", 5)},
      {"Param_4", fdString, fsNone, 1, 17, 0, std::string("\0", 1)},
      {"Param_5", fdBlob, fsMemo, 8, 19, 1, lengthBytes},
  };
  for (size_t i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(params[i].Number, i + 1);
    EXPECT_EQ(params[i].Name, expected[i].name);
    EXPECT_EQ(params[i].Type, expected[i].type);
    EXPECT_EQ(params[i].SubType, expected[i].subType);
    EXPECT_EQ(params[i].Size, expected[i].size);
    EXPECT_EQ(params[i].Offset, expected[i].offset);
    EXPECT_EQ(params[i].Present, expected[i].present);
    // Only the expected prefix is compared, so for Param_5 the length 600 is checked and the id
    // after it is left open.
    EXPECT_EQ(params[i].Bytes.substr(0, expected[i].bytes.size()), expected[i].bytes);
  }
  EXPECT_EQ(params[4].Reference, longText);
  EXPECT_TRUE(CustomFunctionParamBlob(1).empty());  // references live only during the call
}

// The name is built as prefix, column and one-based position. Without a qualifier the prefix is
// empty but the underscore stays, and a source table on the call node wins over the qualifier "o".
TEST_F(CustomFunctionTest, NamesColumnsAfterTheSourceTable) {
  record.Set("Amount", Int(1));
  TTree bare(Call("Label", {Col("Amount", fdInteger, 4)}, fdString));
  Evaluate(*bare, &record);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].Name, "_Amount_1");

  class Orders : public TExpSourceTable {
   public:
    std::string_view ExpTableName() const override { return "Orders"; }
    bool ExpTextSearch(const TExpToken&, std::string_view) override { return false; }
    int32_t ExpTextOccurs(const TExpToken&, std::string_view) override { return 0; }
    int32_t ExpLastAutoIncValue() override { return 0; }
  } table;
  TTree owned(Call("Label", {Col("Amount", fdInteger, 4, "o")}, fdString));
  owned->SourceTable = static_cast<TExpSourceTable*>(&table);
  Evaluate(*owned, &record);
  EXPECT_EQ(params[0].Name, "Orders_Amount_1");
}

// Even a four-byte blob goes by reference, so here the type decides and not the length. The zero
// byte inside the value shows that the stored length is used rather than a terminator.
TEST_F(CustomFunctionTest, BlobArgumentTravelsAsReference) {
  TExpToken* blob = Bytes({1, 0, 2, 3}, fdBlob);
  TTree call(Call("Label", {blob}, fdString));
  Evaluate(*call);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].Type, fdBlob);
  EXPECT_EQ(params[0].Size, 8);
  const int32_t length = 4;
  EXPECT_EQ(params[0].Bytes.substr(0, 4), std::string(reinterpret_cast<const char*>(&length), 4));
  EXPECT_EQ(params[0].Reference, std::string("\1\0\2\3", 4));
}

TEST_F(CustomFunctionTest, StringWithoutRoomGetsATerminatorSlot) {
  TExpToken* empty = Null(fdString, 0);
  // Clearing the flag turns the node into an empty string of size 0 instead of a NULL; the
  // parameter must still get one byte.
  empty->IsNull = false;
  TTree call(Call("Label", {empty}, fdString));
  Evaluate(*call);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].Size, 1);
  EXPECT_EQ(params[0].Present, 0);
}

TEST_F(CustomFunctionTest, RaisingHandlerHidesTheRecordWithoutError) {
  // Fails(1) = 42 is FALSE: the record is filtered out, nothing is raised.
  TTree filter(Binary(ecEqual, Call("Fails", {Int(1)}, fdInteger), Int(42)));
  EXPECT_NO_THROW(Evaluate(*filter));
  EXPECT_TRUE(filter->Left->IsNull);
  EXPECT_EQ(ValueOf<int16_t>(*filter), 0);
}

TEST_F(CustomFunctionTest, EmptyAnswerOrNoHandlerIsNull) {
  answer.reset();
  TTree call(Call("Label", {Int(1)}, fdString));
  Evaluate(*call);
  EXPECT_TRUE(call->IsNull);
  Engine().SetCustomFunctionHook({});
  // A valid answer is set again, so the second NULL can only come from the absent handler.
  answer = std::vector<uint8_t>{'a', 0};
  Evaluate(*call);
  EXPECT_TRUE(call->IsNull);
}

// An answer of 600 bytes without a terminator gets one added, giving size 601. The second answer
// already ends in 0, so its size stays 3, and the same node shrinks to it.
TEST_F(CustomFunctionTest, LongStringResultKeepsItsTerminator) {
  answer = std::vector<uint8_t>(600, 'z');
  TTree call(Call("Label", {Int(1)}, fdString));
  Evaluate(*call);
  EXPECT_FALSE(call->IsNull);
  EXPECT_EQ(call->Size(), 601);
  EXPECT_EQ(TextOf(*call), std::string(600, 'z'));
  answer = std::vector<uint8_t>{'o', 'k', 0};
  Evaluate(*call);
  EXPECT_EQ(call->Size(), 3);
  EXPECT_EQ(TextOf(*call), "ok");
}

// A node that has been evaluated once keeps the definition it found and goes on calling the hook
// after FreeFunctions. A new node with the same name finds nothing and yields NULL. The answer
// changes from "a" to "b" to prove that the hook really ran again.
TEST_F(CustomFunctionTest, DefinitionIsKeptAfterTheTableIsFreed) {
  TTree call(Call("Label", {Int(1)}, fdString));
  answer = std::vector<uint8_t>{'a', 0};
  Evaluate(*call);
  Engine().FreeFunctions();
  answer = std::vector<uint8_t>{'b', 0};
  Evaluate(*call);
  EXPECT_EQ(calledName, "LABEL");
  EXPECT_EQ(TextOf(*call), "b");
  TTree unknown(Call("Label", {Int(1)}, fdString));
  Evaluate(*unknown);
  EXPECT_TRUE(unknown->IsNull);
}

}  // namespace
}  // namespace vaskor::exprnodes
