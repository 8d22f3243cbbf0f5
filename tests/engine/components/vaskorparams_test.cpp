// Tests of the parameter collection: shared values of one name, typed values and their native bytes,
// markers parsed from SQL, and the round trip through an engine record.
#include "engine/components/vaskorparams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixture.h"
#include "engine/components/vaskortable.h"
#include "engine/runtime/bytes.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/storage/hooks.h"
#include "engine/storage/tables/fielddesc.h"
#include "platform/dataset/component.h"
#include "platform/dataset/stream.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"
#include "table_fixture.h"

namespace vaskor {
namespace {

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(TVASKORParam, MarkersOfOneNameShareOneValue) {
  TVASKORParams params;
  params.Add("Id");
  params.Add("other");
  params.Add("ID");
  params.Items(2).SetAsInteger(7);
  EXPECT_EQ(params.Items(0).AsInteger(), 7);
  EXPECT_EQ(params.Items(0).DataType(), ftInteger);
  EXPECT_TRUE(params.Items(1).IsNull());
  EXPECT_EQ(&params.ParamByName("id"), &params.Items(0));
  // Renaming the first breaks the sharing: the third becomes its own parameter again.
  params.ParamByName("id").SetName("first");
  params.Items(2).SetAsInteger(9);
  EXPECT_EQ(params.Items(0).AsInteger(), 7);
  EXPECT_EQ(params.Items(2).AsInteger(), 9);
}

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
  EXPECT_EQ(params.Add().GetDisplayName(), "TVASKORParam");
}

TEST(TVASKORParam, UntypedValueGivesItsType) {
  struct Case {
    TVariant Value;
    TFieldType Expected;
  };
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
    EXPECT_EQ(param.DataType(), c.Expected == ftUnknown ? ftString : c.Expected);
  }
}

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
  converted.SetAsString("twelve");
  converted.SetDataType(ftFloat);
  EXPECT_TRUE(converted.IsNull());
  converted.SetAsString("1");
  converted.SetDataType(ftADT);
  EXPECT_TRUE(converted.IsNull());
}

std::vector<uint8_t> Le(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(TVASKORParam, NativeBytesOfEachType) {
  TDateTime date = 0, time = 0;
  TDateTime year2000 = 0;
  ASSERT_TRUE(TryEncodeDate(1, 1, 2, date));
  ASSERT_TRUE(TryEncodeDate(2000, 1, 1, year2000));
  ASSERT_TRUE(TryEncodeTime(0, 0, 1, 5, time));
  std::vector<uint8_t> oneAndHalf(8);
  PutDoubleLE(oneAndHalf.data(), 1.5);
  std::vector<uint8_t> stamp(8);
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
  bcd.SetAsBCD(1.23456);
  EXPECT_DOUBLE_EQ(bcd.AsBCD(), 1.2346);
  EXPECT_EQ(bcd.GetDataSize(), 34);
}

TEST(TVASKORParam, TypesWithoutBytesRaiseWithTheName) {
  TVASKORParams params;
  TVASKORParam& param = params.Add("amount");
  EXPECT_EQ(ErrorOf([&] { param.GetDataSize(); }), "Field 'amount' is of an unknown type");
  const auto build = [&] {
    TProcedureResults results;
    params.BuildParamRecord(results);
  };
  EXPECT_EQ(ErrorOf(build), "Field 'amount' is of an unknown type");
  param.SetDataType(ftDataSet);
  EXPECT_EQ(ErrorOf([&] { param.GetData(); }), "Field 'amount' is of an unsupported type");
  EXPECT_EQ(ErrorOf(build), "Field 'amount' is of an unsupported type");
  EXPECT_EQ(ErrorOf([&] { params.ParamByName("missing"); }), "Parameter 'missing' not found");
}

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
    params.Add("stale");
    TScriptPosition position;
    EXPECT_EQ(params.ParseSQL(c.Sql, position, true), c.Statement);
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i).Name());
    EXPECT_EQ(names, c.Names) << c.Sql;
  }
  TVASKORParams params;
  TScriptPosition position;
  EXPECT_EQ(params.ParseSQL("x :a; y :b", position, true), "x ? ");
  EXPECT_EQ(params.ParseSQL("x :a; y :b", position, false), "y ?");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Items(0).Name(), "a");
}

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
  EXPECT_EQ(results.Descriptors[8]->DataType, fdBlob);
  EXPECT_EQ(results.Descriptors[8]->SubType, fsMemo);
  EXPECT_EQ(results.Descriptors[3]->PhysicalSize, 34);
  EXPECT_EQ(results.Blobs.size(), 2u);

  std::vector<TFieldDescriptor*> descriptors;
  for (const TOwnedFieldDescriptor& d : results.Descriptors) descriptors.push_back(d.get());
  TVASKORParams loaded;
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
    param.SetDataType(c.Type);
    param.SetValue(c.Text);
    TProcedureResults results;
    params.BuildParamRecord(results);
    EXPECT_EQ(results.Record[0], c.Expected) << c.Type << " '" << c.Text << "'";
  }
}

TEST(TVASKORParams, AssignValuesAndIsEqual) {
  TVASKORParams target;
  target.Add("a");
  target.Add("b").SetAsInteger(1);
  TVASKORParams source;
  source.Add("A").SetAsString("x");
  source.Add("c").SetAsInteger(3);
  target.AssignValues(source);
  EXPECT_EQ(target.Items(0).Name(), "A");
  EXPECT_EQ(target.Items(0).AsString(), "x");
  EXPECT_EQ(target.Items(1).AsInteger(), 1);

  TVASKORParams copy;
  copy.Assign(target);
  EXPECT_TRUE(copy.IsEqual(target));
  copy.Items(1).SetAsInteger(2);
  EXPECT_FALSE(copy.IsEqual(target));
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
  LegacyForm& Text(const std::string& text) {
    Int32(static_cast<int32_t>(text.size()));
    stream_.Write(text.data(), static_cast<int64_t>(text.size()));
    return *this;
  }
  TMemoryStream& Stream() {
    stream_.SetPosition(0);
    return stream_;
  }

 private:
  TMemoryStream stream_;
};

TEST(TVASKORParams, ReadsTheLegacyStreamedForm) {
  LegacyForm form;
  form.Int32(4);
  form.Text("Name").Byte(ftString).Text(std::string("abc\0", 4)).Byte(0).Byte(1);
  form.Text("Count").Byte(ftInteger).Int32(4).Int32(-7).Byte(0).Byte(1);
  form.Text("Gone").Byte(ftInteger).Int32(4).Int32(3).Byte(1).Byte(0);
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

TEST(TVASKORParams, ADamagedStreamedFormIsRefusedWhole) {
  struct Case {
    const char* Label;
    std::function<void(LegacyForm&)> Build;
  };
  const Case cases[] = {
      {"count beyond the data", [](LegacyForm& f) { f.Int32(1000); }},
      {"negative count", [](LegacyForm& f) { f.Int32(-1); }},
      {"name beyond the data", [](LegacyForm& f) { f.Int32(1).Int32(50).Byte('a'); }},
      {"unknown type", [](LegacyForm& f) { f.Int32(1).Text("a").Byte(200).Byte(0).Byte(0); }},
      {"value shorter than its type", [](LegacyForm& f) { f.Int32(1).Text("a").Byte(ftFloat).Int32(2).Int32(0); }},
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
  out.Write("zz", 2);
  param.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

class ParamFieldTest : public test::TableTest {
 protected:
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
  blank.AssignFieldValue(table.FieldByName("Name"), TVariant());
  EXPECT_EQ(blank.DataType(), ftString);
  EXPECT_TRUE(blank.IsNull());
  EXPECT_TRUE(blank.Bound());

  table.Edit();
  TVASKORParam& name = params.Add("x");
  name.SetAsString("nut");
  name.AssignTo(table.FieldByName("Name"));
  table.Post();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "nut");
}

}  // namespace
}  // namespace vaskor
