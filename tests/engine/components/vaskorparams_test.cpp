// Tests of the parameter collection: shared values of one name, typed values and their native bytes,
// markers parsed from SQL, the round trip through an engine record, and assignment to and from framework
// parameters, string lists, stream-persistent objects and table streams.
#include "engine/components/vaskorparams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "engine/components/blobstream.h"
#include "engine/components/vaskortable.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/storage/hooks.h"
#include "platform/dataset/component.h"
#include "platform/dataset/params.h"
#include "platform/dataset/stream.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/stringlist.h"
#include "table_fixture.h"

namespace vaskor {
namespace {

// Runs the action and hands back the text of what it threw, so that a case table can hold a
// message, or the words "no error", as a plain expected string. Only exceptions derived from
// std::exception are caught; another kind passes on to the test framework.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Names are compared without regard to case, so "Id" and "ID" are one parameter with two markers.
// Items resolves an index to the first item of its name, which is why the write through index 2 is
// read back at index 0 with its type, while "other" stays null.
TEST(TVASKORParam, MarkersOfOneNameShareOneValue) {
  TVASKORParams params;
  params.Add("Id");
  params.Add("other");
  params.Add("ID");
  params.Items(2).SetAsInteger(7);
  EXPECT_EQ(params.Items(0).AsInteger(), 7);
  EXPECT_EQ(params.Items(0).DataType(), ftInteger);
  EXPECT_TRUE(params.Items(1).IsNull());
  // Addresses are compared here, not values: the lookup by name and the access by index must hand
  // out the same object.
  EXPECT_EQ(&params.ParamByName("id"), &params.Items(0));
  // Renaming the first breaks the sharing: the third becomes its own parameter again.
  params.ParamByName("id").SetName("first");
  // Nothing before the third item is called "ID" any more, so index 2 now reaches that item
  // itself. The 9 lands there and the renamed first one keeps its 7.
  params.Items(2).SetAsInteger(9);
  EXPECT_EQ(params.Items(0).AsInteger(), 7);
  EXPECT_EQ(params.Items(2).AsInteger(), 9);
}

// A name finds the first item equal to it under the collation, also where a later item is spelt exactly
// like it.
TEST(TVASKORParams, ANameFindsTheFirstItemOfItsName) {
  TVASKORParams params;
  TVASKORParam& first = params.Add("Id");
  TVASKORParam& other = params.Add("other");
  // Add returns the item it has just made even where an earlier one has the same name, unlike
  // Items, which would give the first. The test needs this reference to tell the two apart by
  // address.
  TVASKORParam& third = params.Add("id");
  const std::pair<const char*, TVASKORParam*> cases[] = {{"id", &first},    {"ID", &first},
                                                         {"Id", &first},    {"other", &other},
                                                         {"OTHER", &other}, {"none", nullptr}};
  // The same lookups run twice, so an answer that changed because of earlier lookups would show up
  // in the second round. The failure text is the name followed by the round, as in "ID1".
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, expected] : cases) EXPECT_EQ(params.FindParam(name), expected) << name << round;
  }
  // The rename comes after the lookups on purpose: "id" was found as the first item a moment ago
  // and must now lead to the third, so a result remembered from before may not outlive a change of
  // name.
  first.SetName("first");
  EXPECT_EQ(params.FindParam("id"), &third);
  EXPECT_EQ(params.FindParam("ID"), &third);
  EXPECT_EQ(params.FindParam("first"), &first);
}

// Null and bound are separate states. A new parameter is null and unbound, setting a value binds
// it, and Clear drops the value but leaves it bound. Reading a null one gives 0, an empty string
// or false instead of raising.
TEST(TVASKORParam, NewAndClearedParametersAreNullAndReadAsEmpty) {
  TVASKORParams params;
  TVASKORParam& param = params.Add("p");
  EXPECT_TRUE(param.IsNull());
  EXPECT_FALSE(param.Bound());
  EXPECT_EQ(param.DataType(), ftUnknown);
  EXPECT_EQ(param.AsInteger(), 0);
  EXPECT_EQ(param.AsString(), "");
  EXPECT_FALSE(param.AsBoolean());
  param.SetValue("x");
  EXPECT_TRUE(param.Bound());
  param.Clear();
  EXPECT_TRUE(param.IsNull());
  EXPECT_TRUE(param.Bound());
  EXPECT_EQ(param.GetDisplayName(), "p");
  // An unnamed parameter shows its class name, so a list of parameters has no blank entry.
  EXPECT_EQ(params.Add().GetDisplayName(), "TVASKORParam");
}

TEST(TVASKORParam, UntypedValueGivesItsType) {
  struct Case {
    TVariant Value;
    TFieldType Expected;
  };
  // The integer cases differ by size: 12 fits in 32 bits and gives ftInteger, while 1 shifted left
  // by 40 is 1099511627776, which does not fit, and gives ftLargeint. The empty variant carries no
  // type, so the parameter stays ftUnknown.
  const Case cases[] = {
      {TVariant(true), ftBoolean},
      {TVariant(12), ftInteger},
      {TVariant(int64_t{1} << 40), ftLargeint},
      {TVariant(1.5), ftFloat},
      {TVariant::FromDateTime(45000.25), ftDateTime},
      {TVariant("abc"), ftString},
      {TVariant(), ftUnknown},
  };
  for (const Case& c : cases) {
    TVASKORParams params;
    TVASKORParam& param = params.Add("p");
    param.SetValue(c.Value);
    EXPECT_EQ(param.DataType(), c.Expected) << c.Value.AsString();
    // A declared type stays.
    param.SetValue(TVariant("7"));
    // Assigning the text "7" must not turn a typed parameter into a string one. Only the case that
    // began with the empty variant is still untyped at this point, so it alone takes ftString from
    // the text.
    EXPECT_EQ(param.DataType(), c.Expected == ftUnknown ? ftString : c.Expected);
  }
}

// The owner's designing flag decides what a change of type does to the value. Without it the value
// is dropped, so code that sets both must set the type first. With it the value is converted, and
// becomes null when that cannot be done.
TEST(TVASKORParam, SettingTheTypeClearsAtRunTimeAndConvertsAtDesignTime) {
  TVASKORParams running;
  TVASKORParam& param = running.Add("p");
  param.SetAsString("12");
  param.SetDataType(ftInteger);
  EXPECT_TRUE(param.IsNull());

  TComponent owner(nullptr);
  owner.SetDesigning(true);
  TVASKORParams designed(&owner);
  TVASKORParam& converted = designed.Add("p");
  converted.SetAsString("12");
  converted.SetDataType(ftInteger);
  EXPECT_EQ(converted.Value(), TVariant(12));
  // "twelve" is text that no number can be read from, so the change to ftFloat ends in null and
  // raises nothing.
  converted.SetAsString("twelve");
  converted.SetDataType(ftFloat);
  EXPECT_TRUE(converted.IsNull());
  // Here the text itself would convert to a number; it is the target type ftADT that takes no
  // converted value, and the result is null again.
  converted.SetAsString("1");
  converted.SetDataType(ftADT);
  EXPECT_TRUE(converted.IsNull());
}

// Takes ints so that values such as 0xFE and character literals can stand in one braced list
// without narrowing errors. It does not reorder anything: the caller writes the lowest byte first.
std::vector<uint8_t> Le(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Fixes the byte layout of each type, lowest byte first: 513 is 0x0201 and gives 1, 2. A boolean
// takes two bytes. A string ends with a zero byte that counts towards its size, so "ab" has size
// 3, while memo and BLOB values are the bare bytes with size 2.
TEST(TVASKORParam, NativeBytesOfEachType) {
  TDateTime date = 0, time = 0;
  TDateTime year2000 = 0;
  // Dates are stored as a day number in which 1 January of year 1 is day 1, so 2 January gives the
  // bytes 2, 0, 0, 0.
  ASSERT_TRUE(TryEncodeDate(1, 1, 2, date));
  ASSERT_TRUE(TryEncodeDate(2000, 1, 1, year2000));
  // One second and 5 milliseconds is 1005 milliseconds since midnight, or 0x3ED, which is where
  // the bytes 0xED, 3 in the time case come from.
  ASSERT_TRUE(TryEncodeTime(0, 0, 1, 5, time));
  std::vector<uint8_t> oneAndHalf(8);
  PutDoubleLE(oneAndHalf.data(), 1.5);
  std::vector<uint8_t> stamp(8);
  // A date-time is a double counting milliseconds: day 730120, which is 1 January 2000, times
  // 86400000 plus 1005 makes 63082368001005. That is below 2 to the power 53, so the double holds
  // it exactly and the bytes can be compared one by one.
  PutDoubleLE(stamp.data(), 730120.0 * 86400000 + 1005);
  struct Case {
    const char* Label;
    std::function<void(TVASKORParam&)> Set;
    std::vector<uint8_t> Expected;
  };
  const Case cases[] = {
      {"smallint", [](TVASKORParam& p) { p.SetAsSmallInt(-2); }, Le({0xFE, 0xFF})},
      {"word", [](TVASKORParam& p) { p.SetAsWord(513); }, Le({1, 2})},
      {"boolean", [](TVASKORParam& p) { p.SetAsBoolean(true); }, Le({1, 0})},
      {"integer", [](TVASKORParam& p) { p.SetAsInteger(258); }, Le({2, 1, 0, 0})},
      {"largeint", [](TVASKORParam& p) { p.SetAsLargeInt(1); }, Le({1, 0, 0, 0, 0, 0, 0, 0})},
      {"float", [](TVASKORParam& p) { p.SetAsFloat(1.5); }, oneAndHalf},
      {"currency", [](TVASKORParam& p) { p.SetAsCurrency(1.5); }, oneAndHalf},
      {"date", [date](TVASKORParam& p) { p.SetAsDate(date); }, Le({2, 0, 0, 0})},
      {"time", [time](TVASKORParam& p) { p.SetAsTime(time); }, Le({0xED, 3, 0, 0})},
      {"datetime", [year2000, time](TVASKORParam& p) { p.SetAsDateTime(year2000 + time); }, stamp},
      {"string", [](TVASKORParam& p) { p.SetAsString("ab"); }, Le({'a', 'b', 0})},
      {"memo", [](TVASKORParam& p) { p.SetAsMemo("ab"); }, Le({'a', 'b'})},
      {"blob", [](TVASKORParam& p) { p.SetAsBlob("ab"); }, Le({'a', 'b'})},
  };
  for (const Case& c : cases) {
    TVASKORParams params;
    TVASKORParam& param = params.Add("p");
    c.Set(param);
    EXPECT_EQ(param.GetData(), c.Expected) << c.Label;
    EXPECT_EQ(param.GetDataSize(), static_cast<int32_t>(c.Expected.size())) << c.Label;
  }
  TVASKORParams params;
  TVASKORParam& bcd = params.Add("p");
  // BCD values are kept to four decimal places, so 1.23456 is rounded to 1.2346. The size is 34
  // bytes whatever the number of digits, the same as the descriptor's size in the round trip
  // through an engine record.
  bcd.SetAsBCD(1.23456);
  EXPECT_DOUBLE_EQ(bcd.AsBCD(), 1.2346);
  EXPECT_EQ(bcd.GetDataSize(), 34);
}

// Two failures are kept apart: a parameter with no type at all, and one whose type is known but
// has no native bytes. Each message carries the parameter's name, since a statement may hold many.
TEST(TVASKORParam, TypesWithoutBytesRaiseWithTheName) {
  TVASKORParams params;
  TVASKORParam& param = params.Add("amount");
  EXPECT_EQ(ErrorOf([&] { param.GetDataSize(); }), "Field 'amount' is of an unknown type");
  const auto build = [&] {
    TProcedureResults results;
    params.BuildParamRecord(results);
  };
  // Building the record asks for the engine type first: an untyped parameter is named as such.
  EXPECT_EQ(ErrorOf(build), "No parameter type for parameter 'amount'");
  // Giving a type moves the parameter from the first failure to the second. The engine type can
  // now be asked for, so building the record gets as far as the bytes and raises the same message
  // as GetData.
  param.SetDataType(ftDataSet);
  EXPECT_EQ(ErrorOf([&] { param.GetData(); }), "Field 'amount' is of an unsupported type");
  EXPECT_EQ(ErrorOf(build), "Field 'amount' is of an unsupported type");
  EXPECT_EQ(ErrorOf([&] { params.ParamByName("missing"); }), "Parameter 'missing' not found");
}

// Each marker becomes a question mark and its name a parameter, in the order of the text. A colon
// inside a quoted string, a bracketed name or a comment is left alone, but quotes or brackets
// straight after the colon enclose a name that may contain blanks. A colon with no name after it
// still gives a question mark and declares nothing.
TEST(TVASKORParams, ParseSQLDeclaresMarkersOnly) {
  struct Case {
    const char* Sql;
    const char* Statement;
    std::vector<std::string> Names;
  };
  const Case cases[] = {
      {"select :a, ':b', [x:c] -- :d\n", "select ?, ':b', [x:c] -- :d\n", {"a"}},
      {"where x = :\"my name\" and y = :[other one]", "where x = ? and y = ?", {"my name", "other one"}},
      // Items hands out the first parameter of a name, so both markers read as "p".
      {"a = :p or b = :P", "a = ? or b = ?", {"p", "p"}},
      {"a = : 1", "a = ? 1", {}},
  };
  for (const Case& c : cases) {
    TVASKORParams params;
    // With the last argument true the list is replaced, so this parameter must be gone afterwards,
    // also in the case whose statement declares no names at all.
    params.Add("stale");
    TScriptPosition position;
    EXPECT_EQ(params.ParseSQL(c.Sql, position, true), c.Statement);
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i).Name());
    EXPECT_EQ(names, c.Names) << c.Sql;
  }
  TVASKORParams params;
  TScriptPosition position;
  // The position is carried from call to call: the first call stops at the semicolon and the
  // second goes on behind it. With false as last argument the markers are still replaced but the
  // list is left as it was, so "b" is not declared and "a" remains.
  EXPECT_EQ(params.ParseSQL("x :a; y :b", position, true), "x ? ");
  EXPECT_EQ(params.ParseSQL("x :a; y :b", position, false), "y ?");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Items(0).Name(), "a");
}

// Writes nine parameters into one record and reads them back through the descriptors, checking
// types as well as values where they could be lost. The null "n" has to be given a type, because
// building the record refuses an untyped parameter.
TEST(TVASKORParams, EngineRecordRoundTrip) {
  TDateTime date = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 2, 29, date));
  TVASKORParams params;
  params.Add("s").SetAsString("text");
  params.Add("i").SetAsInteger(-5);
  params.Add("f").SetAsFloat(2.25);
  params.Add("c").SetAsBCD(12.3456);
  params.Add("d").SetAsDate(date);
  params.Add("b").SetAsBoolean(true);
  params.Add("m").SetAsMemo("memo text");
  params.Add("n").SetDataType(ftInteger);
  params.Add("l").SetAsString(std::string(600, 'x'));
  TProcedureResults results;
  ASSERT_EQ(params.BuildParamRecord(results), 9);
  ASSERT_EQ(results.Descriptors.size(), 9u);
  // A string of 600 characters does not go into the record as a string but travels as a memo BLOB.
  // Together with the real memo "m" that makes the two entries in the BLOB list.
  EXPECT_EQ(results.Descriptors[8]->DataType, fdBlob);
  EXPECT_EQ(results.Descriptors[8]->SubType, fsMemo);
  EXPECT_EQ(results.Descriptors[3]->PhysicalSize, 34);
  EXPECT_EQ(results.Blobs.size(), 2u);

  // These pointers are borrowed: the descriptors still belong to the results, which must therefore
  // live until the load is done.
  std::vector<TFieldDescriptor*> descriptors;
  for (const TOwnedFieldDescriptor& d : results.Descriptors) descriptors.push_back(d.get());
  TVASKORParams loaded;
  // BLOB ids count from 1, so id 1 is element 0 of the list. Id 0 and ids past the end give an
  // empty span instead of reading outside the list.
  loaded.LoadFromEngineRecord(descriptors, results.Record.data(), [&](uint32_t id) {
    return id >= 1 && id <= results.Blobs.size() ? std::span<const uint8_t>(results.Blobs[id - 1])
                                                 : std::span<const uint8_t>{};
  });
  ASSERT_EQ(loaded.Count(), 9);
  EXPECT_EQ(loaded.ParamByName("s").AsString(), "text");
  EXPECT_EQ(loaded.ParamByName("i").AsInteger(), -5);
  EXPECT_DOUBLE_EQ(loaded.ParamByName("f").AsFloat(), 2.25);
  EXPECT_DOUBLE_EQ(loaded.ParamByName("c").AsBCD(), 12.3456);
  EXPECT_EQ(loaded.ParamByName("c").DataType(), ftBCD);
  EXPECT_DOUBLE_EQ(loaded.ParamByName("d").AsDateTime(), date);
  EXPECT_EQ(loaded.ParamByName("d").DataType(), ftDate);
  EXPECT_TRUE(loaded.ParamByName("b").AsBoolean());
  EXPECT_EQ(loaded.ParamByName("m").AsString(), "memo text");
  EXPECT_EQ(loaded.ParamByName("m").DataType(), ftMemo);
  EXPECT_TRUE(loaded.ParamByName("n").IsNull());
  EXPECT_EQ(loaded.ParamByName("l").AsString(), std::string(600, 'x'));
}

// Two limits, each tested on both sides. The short text keeps the record small, so that only the
// count of 1024 can fail, while 131 parameters are far from that count and fail by size alone,
// where 130 still fit.
TEST(TVASKORParams, RecordsBeyondTheEnginesLimitsAreRefused) {
  struct Case {
    int Count;
    std::string Text;
    std::string Error;
  };
  const Case cases[] = {
      {1023, "a", "no error"},
      {1024, "a", "Too many parameters"},
      {130, std::string(500, 'x'), "no error"},
      {131, std::string(500, 'x'), "Parameter record too large"},
  };
  for (const Case& c : cases) {
    TVASKORParams params;
    for (int i = 0; i < c.Count; ++i) params.Add("p" + std::to_string(i)).SetAsString(c.Text);
    TProcedureResults results;
    EXPECT_EQ(ErrorOf([&] { params.BuildParamRecord(results); }), c.Error) << c.Count;
  }
}

// Only ftString treats an empty or all-blank text as null. Fixed-length text and memos keep it as
// a value, and blanks around other characters do not matter, as " a " shows.
TEST(TVASKORParams, BlankStringsReachTheEngineAsNull) {
  struct Case {
    TFieldType Type;
    const char* Text;
    uint8_t Expected;
  };
  const Case cases[] = {
      {ftString, "   ", 0}, {ftString, "", 0}, {ftString, " a ", 1}, {ftFixedChar, "   ", 1}, {ftMemo, "", 1},
  };
  for (const Case& c : cases) {
    TVASKORParams params;
    TVASKORParam& param = params.Add("p");
    // The type must come first: it stays when the text is assigned, whereas an untyped parameter
    // would become ftString, and setting the type afterwards would clear the value.
    param.SetDataType(c.Type);
    param.SetValue(c.Text);
    TProcedureResults results;
    params.BuildParamRecord(results);
    // The record begins with the slot of its only parameter, and the first byte of a slot tells
    // whether a value follows: 1 for a value, 0 for null.
    EXPECT_EQ(results.Record[0], c.Expected) << c.Type << " '" << c.Text << "'";
  }
}

// The next statement of a script keeps the values of the parameters of its names: it comes out as a
// rebuild of the collection from the statement's markers would. Only the same names in the same order
// keep the very items, so that a parameter taken by name before stays good.
TEST(TVASKORParams, TheNextStatementKeepsTheValuesOfItsNames) {
  struct Case {
    const char* Name;
    std::function<void(TVASKORParams&)> Fill;
    const char* Next;
    bool Designing = false;
    bool ItemsKept = false;
  };
  // Covers three states in one fill: a value with its type, a type without a value, and neither.
  // Each has to survive the change of statement in its own form.
  const auto typedNull = [](TVASKORParams& params) {
    params.Add("a").SetAsInteger(4);
    params.Add("b").SetDataType(ftString);
    params.Add("c");
  };
  // At design time a value may stand without a type, which assigning it again would give it.
  const auto untyped = [](TVASKORParams& params) {
    TVASKORParam& param = params.Add("a");
    param.SetAsString("12");
    param.SetDataType(ftUnknown);
  };
  const Case cases[] = {
      {"the same names", typedNull, "x :a, :b, :c", false, true},
      {"fewer names", typedNull, "x :a, :c"},
      {"more names", typedNull, "x :a, :b, :c, :d"},
      {"another order", typedNull, "x :c, :b, :a"},
      {"a name spelt otherwise", typedNull, "x :A, :b, :c"},
      {"no names", typedNull, "x"},
      {"one name twice",
       [](TVASKORParams& params) {
         params.Add("p").SetAsString("v");
         params.Add("P");
       },
       "x :p, :P"},
      {"a value unbound again",
       [](TVASKORParams& params) {
         params.Add("a").SetAsString("v");
         params.Items(0).SetBound(false);
         params.Add("b").SetAsFloat(2.5);
         params.Items(1).Clear();
       },
       "x :a, :b", false, true},
      {"a value without a type", untyped, "x :a", true},
  };
  for (const Case& c : cases) {
    TComponent owner(nullptr);
    owner.SetDesigning(c.Designing);
    TVASKORParams kept(&owner);
    c.Fill(kept);
    TVASKORParams expected(&owner);
    std::string text;
    {
      // Produces the expected result the long way: parse the next statement into a new list, then
      // copy the old values over by name. The collection named expected first plays the old
      // parameters and is then overwritten with the outcome.
      TVASKORParams rebuilt(&owner);
      TScriptPosition position;
      text = rebuilt.ParseSQL(c.Next, position, true);
      c.Fill(expected);
      rebuilt.AssignValues(expected);
      expected.Assign(rebuilt);
    }
    // The addresses are taken before the parse, since they are what a caller holding a parameter
    // from the earlier statement would still have.
    std::vector<TVASKORParam*> before;
    for (int i = 0; i < kept.Count(); ++i) before.push_back(&kept.Items(i));
    TScriptPosition position;
    // The string passed in is not empty and is longer than the statements in the table, so
    // appending to it, or overwriting only its beginning, would be noticed.
    std::string statement = "a longer text left from a statement before";
    kept.ParseSQLKeepingValues(c.Next, position, statement);
    EXPECT_EQ(statement, text) << c.Name;
    EXPECT_TRUE(kept.IsEqual(expected)) << c.Name;
    // Both counts bound the loop, because a failed EXPECT does not end the test and a shorter list
    // must not be read past its end. Names are compared exactly here, so ":A" in the next
    // statement has to replace the old spelling "a".
    for (int i = 0; i < expected.Count() && i < kept.Count(); ++i) {
      EXPECT_EQ(kept.Items(i).Name(), expected.Items(i).Name()) << c.Name;
      EXPECT_EQ(kept.Items(i).AsString(), expected.Items(i).AsString()) << c.Name;
    }
    // Only the rows that promise the same items are checked. The others say nothing about
    // addresses, so a reference taken before such a statement must not be relied on.
    if (c.ItemsKept) {
      for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(&kept.Items(static_cast<int>(i)), before[i]) << c.Name;
    }
  }
}

TEST(TVASKORParams, AssignValuesAndIsEqual) {
  TVASKORParams target;
  target.Add("a");
  target.Add("b").SetAsInteger(1);
  TVASKORParams source;
  source.Add("A").SetAsString("x");
  source.Add("c").SetAsInteger(3);
  // Items are matched by name without regard to case, and a match takes over the spelling of the
  // source too, so "a" becomes "A". The source's "c" has no partner and is not added, and the
  // target's "b" keeps its 1.
  target.AssignValues(source);
  EXPECT_EQ(target.Items(0).Name(), "A");
  EXPECT_EQ(target.Items(0).AsString(), "x");
  EXPECT_EQ(target.Items(1).AsInteger(), 1);

  TVASKORParams copy;
  copy.Assign(target);
  EXPECT_TRUE(copy.IsEqual(target));
  copy.Items(1).SetAsInteger(2);
  EXPECT_FALSE(copy.IsEqual(target));
  // Putting the value back first leaves the bound flag as the only difference, which shows that
  // the flag counts in the comparison by itself.
  copy.Items(1).SetAsInteger(1);
  copy.Items(1).SetBound(false);
  EXPECT_FALSE(copy.IsEqual(target));
}

}  // namespace
}  // namespace vaskor

namespace vaskor {
namespace {

// The streamed form older programs stored, built field by field.
class LegacyForm {
 public:
  LegacyForm& Int32(int32_t value) {
    uint8_t bytes[4];
    PutInt32LE(bytes, value);
    stream_.Write(bytes, 4);
    return *this;
  }
  LegacyForm& Byte(uint8_t value) {
    stream_.Write(&value, 1);
    return *this;
  }
  // A text is its length as a 32-bit number followed by the bytes, with no terminator added. A
  // zero byte that belongs to the value must be part of the string passed in and is counted.
  LegacyForm& Text(const std::string& text) {
    Int32(static_cast<int32_t>(text.size()));
    stream_.Write(text.data(), static_cast<int64_t>(text.size()));
    return *this;
  }
  // Writing leaves the position at the end, so it is set back for the reader. The stream belongs
  // to this object, which has to outlive the reference.
  TMemoryStream& Stream() {
    stream_.SetPosition(0);
    return stream_;
  }

 private:
  TMemoryStream stream_;
};

// The form is a count and then, for each parameter, its name, a type byte, the value with its
// length, a null flag and a bound flag. What was in the collection before is replaced.
TEST(TVASKORParams, ReadsTheLegacyStreamedForm) {
  LegacyForm form;
  form.Int32(4);
  // The stored string includes its zero byte, hence a length of 4 for "abc", and the zero must not
  // be part of the value that is read.
  form.Text("Name").Byte(ftString).Text(std::string("abc\0", 4)).Byte(0).Byte(1);
  form.Text("Count").Byte(ftInteger).Int32(4).Int32(-7).Byte(0).Byte(1);
  // A value of 3 is present but the null flag is 1, and the flag decides: the parameter reads as
  // null. Its bytes still have to be consumed, or the next name would be read from the wrong
  // place.
  form.Text("Gone").Byte(ftInteger).Int32(4).Int32(3).Byte(1).Byte(0);
  // An untyped parameter has no value part at all, not even a length, so the two flags follow the
  // type byte directly.
  form.Text("Free").Byte(ftUnknown).Byte(1).Byte(0);
  TVASKORParams params;
  params.Add("stale");
  params.ReadBinaryData(form.Stream());
  ASSERT_EQ(params.Count(), 4);
  EXPECT_EQ(params.Items(0).AsString(), "abc");
  EXPECT_EQ(params.Items(1).AsInteger(), -7);
  EXPECT_TRUE(params.Items(1).Bound());
  EXPECT_TRUE(params.Items(2).IsNull());
  EXPECT_FALSE(params.Items(2).Bound());
  EXPECT_EQ(params.Items(3).DataType(), ftUnknown);
}

// Damage at different depths of the form gives the same error code, and the collection ends up
// empty: neither the parameter from before nor a partly read one is left. Callers cannot count on
// the old contents after a failed read.
TEST(TVASKORParams, ADamagedStreamedFormIsRefusedWhole) {
  struct Case {
    const char* Label;
    std::function<void(LegacyForm&)> Build;
  };
  // Lengths and counts must be checked against what remains in the stream and against the type.
  // The float case claims 2 bytes where a double needs 8, and enough data follows for those 2, so
  // only the comparison with the type can catch it.
  const Case cases[] = {
      {"count beyond the data", [](LegacyForm& f) { f.Int32(1000); }},
      {"negative count", [](LegacyForm& f) { f.Int32(-1); }},
      {"name beyond the data", [](LegacyForm& f) { f.Int32(1).Int32(50).Byte('a'); }},
      {"unknown type", [](LegacyForm& f) { f.Int32(1).Text("a").Byte(200).Byte(0).Byte(0); }},
      {"value shorter than its type",
       [](LegacyForm& f) { f.Int32(1).Text("a").Byte(ftFloat).Int32(2).Int32(0); }},
      {"flags missing", [](LegacyForm& f) { f.Int32(1).Text("a").Byte(ftUnknown); }},
  };
  for (const Case& c : cases) {
    LegacyForm form;
    c.Build(form);
    TVASKORParams params;
    params.Add("stale");
    EXPECT_EQ(test::EngineCodeOf([&] { params.ReadBinaryData(form.Stream()); }), 15002) << c.Label;
    EXPECT_EQ(params.Count(), 0) << c.Label;
  }
}

TEST(TVASKORParam, StreamsCarryTheWholeValue) {
  TMemoryStream in;
  const std::string bytes("a\0b", 3);
  in.Write(bytes.data(), 3);  // left at its end: loading reads from the start regardless
  TVASKORParams params;
  TVASKORParam& param = params.Add("p");
  param.LoadFromStream(in, ftBlob);
  EXPECT_EQ(param.DataType(), ftBlob);
  EXPECT_EQ(param.AsString(), bytes);
  TMemoryStream out;
  // The target already holds two bytes. Saving must replace them, so the result is exactly the
  // three bytes of the value, including the zero in the middle.
  out.Write("zz", 2);
  param.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

class ParamFieldTest : public test::TableTest {
 protected:
  // Creates the table, opens it and leaves it on its single row, ID 5 and Name "bolt", which the
  // test reads without moving the cursor.
  TVASKORTable& Goods() {
    TVASKORTable& table = Table("goods");
    table.FieldDefs().Add("ID", ftInteger, 0, true);
    table.FieldDefs().Add("Name", ftString, 20);
    table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table.Open();
    test::AppendRow(table, 5, "bolt");
    return table;
  }
};

TEST_F(ParamFieldTest, FieldsGiveTypeValueAndNameAndTakeTheValueBack) {
  TVASKORTable& table = Goods();
  TVASKORParams params;
  TVASKORParam& id = params.Add();
  id.AssignField(table.FieldByName("ID"));
  EXPECT_EQ(id.Name(), "ID");
  EXPECT_EQ(id.DataType(), ftInteger);
  EXPECT_EQ(id.AsInteger(), 5);
  TVASKORParam& blank = params.Add("blank");
  // The value is passed separately and is null here, so the field supplies the type alone. The
  // parameter still counts as bound, unlike one that was never assigned.
  blank.AssignFieldValue(table.FieldByName("Name"), TVariant());
  EXPECT_EQ(blank.DataType(), ftString);
  EXPECT_TRUE(blank.IsNull());
  EXPECT_TRUE(blank.Bound());

  // Assigning to a field changes the current row, so the table has to be in edit mode before it
  // and the change is posted after it. The parameter's own name, "x", plays no part in finding the
  // field.
  table.Edit();
  TVASKORParam& name = params.Add("x");
  name.SetAsString("nut");
  name.AssignTo(table.FieldByName("Name"));
  table.Post();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "nut");
}

// A picture that writes its bytes, a zero byte among them, as it stands.
class TPicture : public IStreamPersist {
 public:
  void LoadFromStream(TStream& stream) override {
    bytes_.assign(static_cast<size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    stream.Read(bytes_.data(), stream.Size());
  }
  void SaveToStream(TStream& stream) override {
    stream.Write(bytes_.data(), static_cast<int64_t>(bytes_.size()));
  }
  // The length is given because the literal holds a zero byte: without it the string would end
  // after "GIF" and the tests could not notice a value cut short there.
  std::string bytes_{"GIF\0pic", 7};
};

// Is a component and stream-persistent at once. Passed as a TComponent, its static type no longer
// shows the stream interface, so Assign has to find it in the object itself.
class TPictureComponent : public TComponent, public TPicture {
 public:
  TPictureComponent() : TComponent(nullptr) {}
};

TEST(TVASKORParam, AssignTakesTypeValueBoundAndNameOfEachKindOfSource) {
  struct Case {
    const char* Name;
    std::function<void(TVASKORParam&)> Assign;
    TFieldType Type;
    TVariant Value;  // empty: the parameter is null
    bool Bound;
    std::string ParamName;
  };
  const TDateTime day = EncodeDate(2024, 2, 29);
  TPicture picture;
  const std::string pictureBytes = picture.bytes_;
  // Sources with a name of their own pass it on, while lists and stream-persistent objects leave
  // "p" in place. In a string list each line, the last one included, is followed by a carriage
  // return and line feed. An empty list gives an empty memo, which is bound and not null.
  const std::vector<Case> cases = {
      {"framework integer",
       [](TVASKORParam& p) {
         TParam source(nullptr, "qty");
         source.SetDataType(ftInteger);
         source.SetValue(7);
         p.Assign(source);
       },
       ftInteger, TVariant(7), true, "qty"},
      {"framework date",
       [day](TVASKORParam& p) {
         TParam source(nullptr, "day");
         source.SetDataType(ftDate);
         source.SetValue(TVariant::FromDateTime(day));
         p.Assign(source);
       },
       ftDate, TVariant::FromDateTime(day), true, "day"},
      {"framework null, declared and bound",
       [](TVASKORParam& p) {
         TParam source(nullptr, "note");
         source.SetDataType(ftString);
         source.SetBound(true);
         p.Assign(source);
       },
       ftString, TVariant(), true, "note"},
      {"framework parameter never set", [](TVASKORParam& p) { p.Assign(TParam(nullptr, "none")); }, ftUnknown,
       TVariant(), false, "none"},
      {"engine parameter, null",
       [](TVASKORParam& p) {
         TVASKORParams others;
         TVASKORParam& source = others.Add("rate");
         source.SetDataType(ftFloat);
         source.SetBound(true);
         p.Assign(source);
       },
       ftFloat, TVariant(), true, "rate"},
      {"string list",
       [](TVASKORParam& p) {
         TStringList lines;
         lines.Add("alpha");
         lines.Add("beta");
         p.Assign(lines);
       },
       ftMemo, TVariant("alpha\r\nbeta\r\n"), true, "p"},
      {"empty string list", [](TVASKORParam& p) { p.Assign(TStringList()); }, ftMemo, TVariant(""), true,
       "p"},
      {"stream-persistent object", [&picture](TVASKORParam& p) { p.Assign(picture); }, ftGraphic,
       TVariant(pictureBytes), true, "p"},
      {"stream-persistent component",
       [](TVASKORParam& p) {
         TPictureComponent component;
         p.Assign(static_cast<TComponent&>(component));
       },
       ftGraphic, TVariant(pictureBytes), true, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVASKORParams params;
    TVASKORParam& param = params.Add("p");
    param.SetAsLargeInt(99);  // every source replaces what was there
    // Most sources are locals of the case's function and are gone once it returns, so the checks
    // below read what the parameter keeps by itself.
    c.Assign(param);
    EXPECT_EQ(param.DataType(), c.Type);
    EXPECT_EQ(param.IsNull(), c.Value.IsNull());
    EXPECT_EQ(param.Value(), c.Value);
    EXPECT_EQ(param.Bound(), c.Bound);
    EXPECT_EQ(param.Name(), c.ParamName);
  }
}

// The message names the component by its Name, or by its class while it has none. The exception
// type is checked separately, because ErrorOf returns only the text.
TEST(TVASKORParam, AssignRefusesAComponentWithoutStreamOrTable) {
  TVASKORParams params;
  TVASKORParam& param = params.Add("p");
  param.SetAsInteger(3);
  TComponent plain(nullptr);
  EXPECT_EQ(ErrorOf([&] { param.Assign(plain); }), "Cannot assign a TComponent to a TVASKORParam");
  plain.SetName("Clock");
  EXPECT_THROW(param.Assign(plain), EConvertError);
  EXPECT_EQ(ErrorOf([&] { param.Assign(plain); }), "Cannot assign a Clock to a TVASKORParam");
  EXPECT_EQ(param.AsInteger(), 3) << "a refused source leaves the value";
}

TEST(TVASKORParam, AssignToFrameworkParametersCopiesEachStateInOneUpdate) {
  struct Case {
    const char* Name;
    std::function<void(TVASKORParam&)> Set;
    TFieldType Type;
    TVariant Value;
    bool Bound;
  };
  const TDateTime moment = EncodeDate(1999, 12, 31) + 0.5;
  const std::vector<Case> cases = {
      {"integer", [](TVASKORParam& p) { p.SetAsInteger(-4); }, ftInteger, TVariant(-4), true},
      {"text", [](TVASKORParam& p) { p.SetAsString("abc"); }, ftString, TVariant("abc"), true},
      {"date-time", [moment](TVASKORParam& p) { p.SetAsDateTime(moment); }, ftDateTime,
       TVariant::FromDateTime(moment), true},
      {"boolean", [](TVASKORParam& p) { p.SetAsBoolean(false); }, ftBoolean, TVariant(false), true},
      {"BLOB with a zero byte", [](TVASKORParam& p) { p.SetAsBlob(std::string("a\0b", 3)); }, ftBlob,
       TVariant(std::string("a\0b", 3)), true},
      {"null but bound",
       [](TVASKORParam& p) {
         p.SetDataType(ftCurrency);
         p.SetBound(true);
       },
       ftCurrency, TVariant(), true},
      {"never set", [](TVASKORParam&) {}, ftUnknown, TVariant(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVASKORParams params;
    TVASKORParam& param = params.Add("Src");
    c.Set(param);
    TParams framework;
    TParam& target = framework.Add("old");
    // The target begins with a type, a value and a name of its own, so a case that copied only
    // what is set would leave "stale" behind where the source is null or was never set.
    target.SetDataType(ftString);
    target.SetValue("stale");
    param.AssignTo(target);
    EXPECT_EQ(target.DataType(), c.Type);
    EXPECT_EQ(target.Value(), c.Value);
    EXPECT_EQ(target.IsNull(), c.Value.IsNull());
    EXPECT_EQ(target.Bound(), c.Bound);
    EXPECT_EQ(target.Name(), "Src");
    EXPECT_EQ(framework.UpdateCount(), 0) << "the update bracket is closed again";

    // And back: the engine parameter takes the same state from the framework's.
    TVASKORParams back;
    TVASKORParam& again = back.Add();
    again.Assign(target);
    EXPECT_EQ(again.DataType(), c.Type);
    EXPECT_EQ(again.Value(), c.Value);
    EXPECT_EQ(again.Bound(), c.Bound);
  }
}

// Framework parameters do not share values by name, so the copy of "A" must be given the 1 itself.
// It must also keep its own spelling, although Items on the engine's collection would hand out "a"
// for that index.
TEST(TVASKORParams, AssignToReplacesACollectionOfEitherKind) {
  TVASKORParams params;
  params.Add("a").SetAsInteger(1);
  params.Add("b").SetDataType(ftString);
  params.Add("A");  // a second marker of "a": it carries a's value under its own name

  TParams framework;
  framework.Add("stale").SetValue(5);
  params.AssignTo(framework);
  ASSERT_EQ(framework.Count(), 3);
  EXPECT_EQ(framework.Items(0).Name(), "a");
  EXPECT_EQ(framework.Items(0).Value(), TVariant(1));
  EXPECT_EQ(framework.Items(1).DataType(), ftString);
  EXPECT_TRUE(framework.Items(1).IsNull());
  EXPECT_EQ(framework.Items(2).Name(), "A");
  EXPECT_EQ(framework.Items(2).Value(), TVariant(1));
  EXPECT_EQ(framework.FindParam("B"), &framework.Items(1));
  EXPECT_EQ(framework.UpdateCount(), 0);

  TVASKORParams copy;
  copy.Add("z").SetAsFloat(1.5);
  params.AssignTo(copy);
  EXPECT_TRUE(copy.IsEqual(params));
}

class ParamStreamTest : public test::TableTest {
 protected:
  // ID primary, Name, Note memo; closed.
  TVASKORTable& Stock(const std::string& name) {
    TVASKORTable& table = Table(name);
    table.FieldDefs().Add("ID", ftInteger, 0, true);
    table.FieldDefs().Add("Name", ftString, 20);
    table.FieldDefs().Add("Note", ftMemo, 0);
    table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    return table;
  }
  // Fills three rows with IDs 1 to 3. The note of "nut" is not written at all, so it stays null
  // and the streamed table holds both kinds of memo.
  TVASKORTable& Filled(const std::string& name) {
    TVASKORTable& table = Stock(name);
    table.Open();
    const char* rows[][2] = {{"bolt", "long note"}, {"nut", ""}, {"washer", "zinc"}};
    int32_t id = 0;
    for (const auto& row : rows) {
      table.Append();
      table.Fields(0).SetAsInteger(++id);
      table.Fields(1).SetAsString(row[0]);
      if (row[1][0] != '\0') {
        // The stream lives only inside this block, so it is closed before the row is posted.
        TVASKORBlobStream note(table.Fields(2), bmWrite);
        note.Write(row[1], static_cast<int32_t>(std::strlen(row[1])));
      }
      table.Post();
    }
    return table;
  }
  // Turns each row into one line such as "1|bolt|long note|set" or "2|nut||null", so whole tables
  // compare as lists. The last part tells a null note from an empty one. It opens a closed table
  // and leaves the cursor behind the last row.
  static std::vector<std::string> Rows(TVASKORTable& table) {
    std::vector<std::string> rows;
    if (!table.Active()) table.Open();
    for (table.First(); !table.Eof(); table.Next()) {
      TVASKORBlobStream note(table.Fields(2), bmRead);
      std::string text(static_cast<size_t>(note.Size()), '\0');
      note.Read(text.data(), note.Size());
      rows.push_back(table.Fields(0).AsString() + "|" + table.Fields(1).AsString() + "|" + text + "|" +
                     (table.Fields(2).IsNull() ? "null" : "set"));
    }
    return rows;
  }
};

TEST_F(ParamStreamTest, ATableTravelsAsABlobParameterIntoAnotherTable) {
  TVASKORTable& source = Filled("source");
  const std::vector<std::string> before = Rows(source);
  TVASKORParams params;
  TVASKORParam& param = params.Add("image");
  // The cursor stands behind the last row after the rows were listed, and the stream must hold the
  // whole table all the same.
  param.Assign(source);
  EXPECT_EQ(param.DataType(), ftBlob);
  EXPECT_TRUE(param.Bound());
  const std::string image = param.AsString();
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(Rows(source), before) << "saving the stream leaves the table as it was";

  TVASKORParam& again = params.Add("again");
  again.Assign(static_cast<TComponent&>(source));
  EXPECT_EQ(again.AsString(), image) << "a table given as a component takes the same path";

  // The record slot holds the length and the BLOB's id in the list that travels with the record.
  TProcedureResults results;
  ASSERT_EQ(params.BuildParamRecord(results), 2);
  for (int i = 0; i < 2; ++i) {
    const TFieldDescriptor& descriptor = *results.Descriptors[static_cast<size_t>(i)];
    EXPECT_EQ(descriptor.DataType, fdBlob);
    EXPECT_EQ(descriptor.PhysicalSize, 8);
    // A slot is one flag byte and the 8 bytes of the physical size: the length at offset 1 and the
    // id at offset 5, each 4 bytes. The ids follow the order of the parameters, 1 for the first
    // and 2 for the second.
    const uint8_t* slot = results.Record.data() + descriptor.RecordOffset;
    EXPECT_EQ(slot[0], 1);
    EXPECT_EQ(GetInt32LE(slot + 1), static_cast<int32_t>(image.size()));
    EXPECT_EQ(GetUInt32LE(slot + 5), static_cast<uint32_t>(i + 1)) << "an id, never an address";
    EXPECT_EQ(std::string(results.Blobs[static_cast<size_t>(i)].begin(),
                          results.Blobs[static_cast<size_t>(i)].end()),
              image);
  }

  TVASKORTable& target = Stock("target");
  // This target is open when it receives the stream; the next test hands over closed ones, and
  // both must work.
  target.Open();
  param.AssignTo(target);
  EXPECT_EQ(Rows(target), before);
}

TEST_F(ParamStreamTest, AValueThatIsNoWholeTableStreamIsRefused) {
  TVASKORTable& source = Filled("source");
  TVASKORParams params;
  TVASKORParam& whole = params.Add("whole");
  whole.Assign(source);
  const std::string image = whole.AsString();
  struct Case {
    const char* Name;
    std::string Value;
    uint16_t Code;  // 0: accepted
    size_t Rows;    // in the table afterwards
  };
  std::string foreign = image;
  // The XOR with a nonzero number is certain to change the byte, whatever it was, while the rest
  // of the stream stays intact.
  foreign[0] = static_cast<char>(foreign[0] ^ 0x5A);  // the signature digest
  const std::vector<Case> cases = {
      {"not a stream", "garbage", 11312, 0},
      {"header cut short", image.substr(0, 10), 11312, 0},
      {"foreign signature", foreign, 11312, 0},
      {"cut in half", image.substr(0, image.size() / 2), 11312, 0},
      // The rows before the first bad byte stay, as a stream load leaves them.
      {"cut by one byte", image.substr(0, image.size() - 1), 11312, 2},
      {"empty value adds nothing", "", 0, 0},
      {"the whole stream", image, 0, 3},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a table and a parameter of its own, because a refused stream may leave rows
    // behind, as the one cut by a byte does with two, and these would spoil the next count.
    TVASKORTable& target = Stock("target" + std::to_string(++made));
    TVASKORParam& param = params.Add("p" + std::to_string(made));
    param.SetAsBlob(c.Value);
    EXPECT_EQ(test::EngineCodeOf([&] { param.AssignTo(target); }), c.Code);
    EXPECT_EQ(Rows(target).size(), c.Rows);
  }
}

}  // namespace
}  // namespace vaskor
