// Tests of the table component's field and index definitions: size checks that leave a definition
// intact, the option and field-list rules of index definitions, index search and copying.
#include "engine/components/vaskordefs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/exception.h"

namespace vaskor {
namespace {

// Exercises field and index definitions on their own, without a table or a database: a test builds
// a collection, changes it, and reads back the values, the raised message or the number of
// notices. MessageOf runs an action and returns the message of the EDatabaseError it raises, or a
// fixed text when nothing is raised, so that a missing error fails the comparison; exceptions of
// other types pass through to the test framework. Handlers on the collections count their calls,
// and copies are also sent through the framework's own definitions and back.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& error) {
    return error.Message();
  }
  return "(nothing raised)";
}

TEST(VASKORFieldDefs, SizeRulesOfAdd) {
  struct Case {
    TFieldType type;
    int32_t size;
    bool valid;
  };
  // Limits are tried on both sides: 512 passes for ftString and 513 fails, 32 passes for ftBCD and
  // 33 fails. For ftString, 65537 would turn into a valid 1 if it were cut to 16 bits before the
  // check. ftInteger takes 0 but not 4, while ftUnknown lets 7 through.
  const Case cases[] = {
      {ftString, 0, true},   {ftString, 1, true},      {ftString, 512, true}, {ftString, 513, false},
      {ftString, -1, false}, {ftString, 65537, false}, {ftInteger, 4, false}, {ftInteger, 0, true},
      {ftBCD, 32, true},     {ftBCD, 33, false},       {ftGuid, 38, true},    {ftVarBytes, 600, false},
      {ftMemo, 10, false},   {ftUnknown, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " size " << c.size);
    TVASKORFieldDefs defs;
    int changes = 0;
    defs.OnChange = [&changes] { ++changes; };
    if (c.valid) {
      TVASKORFieldDef& def = defs.Add("F", c.type, c.size);
      EXPECT_EQ(def.Size(), c.size);
      EXPECT_EQ(changes, 1);  // one update for the whole definition
    } else {
      EXPECT_EQ(MessageOf([&] { defs.Add("F", c.type, c.size); }), "Invalid field size");
      // A refused Add must leave no half-made item behind and send no notice.
      EXPECT_EQ(defs.Count(), 0);
      EXPECT_EQ(changes, 0);
    }
  }
}

TEST(VASKORFieldDefs, RefusedSizeLeavesTheDefinitionUnchanged) {
  TVASKORFieldDefs defs;
  TVASKORFieldDef& def = defs.Add("Name", ftString, 40);
  EXPECT_EQ(MessageOf([&] { def.SetSize(513); }), "Invalid field size");
  EXPECT_EQ(def.Size(), 40);
  // The change of type replaces the size of 40 by the integer default of 0, and the refused 4 then
  // leaves that 0 in place.
  def.SetDataType(ftInteger);
  EXPECT_EQ(MessageOf([&] { def.SetSize(4); }), "Invalid field size");
  EXPECT_EQ(def.Size(), 0);
}

TEST(VASKORFieldDefs, DataTypeSetsTheDefaultSize) {
  const std::pair<TFieldType, int32_t> cases[] = {
      {ftString, 20}, {ftFixedChar, 20}, {ftWideString, 20}, {ftBytes, 16},  {ftVarBytes, 16},
      {ftBCD, 4},     {ftArray, 10},     {ftGuid, 38},       {ftInteger, 0}, {ftMemo, 0},
  };
  for (auto [type, size] : cases) {
    TVASKORFieldDef def;
    // Starts each case with a stale size of 200 that the type change has to replace. The ftBytes
    // case sets the type it already has and still expects 16, so the default returns even when the
    // type stays the same.
    def.SetDataType(ftBytes);
    def.SetSize(200);
    def.SetDataType(type);
    EXPECT_EQ(def.Size(), size) << int(type);
  }
}

TEST(VASKORFieldDefs, AddStoresEveryAttributeAndFindIgnoresCase) {
  TVASKORFieldDefs defs;
  defs.AddNumbered(7, "Code", ftString, 10, true, "'A'", "'A'", "'Z'", "the code", fcUpperCase, 3);
  TVASKORFieldDef& def = defs.Find("CODE");
  EXPECT_EQ(def.FieldNo(), 7);
  EXPECT_EQ(def.DataType(), ftString);
  EXPECT_EQ(def.Size(), 10);
  EXPECT_TRUE(def.Required());
  EXPECT_EQ(def.DefaultValue(), "'A'");
  EXPECT_EQ(def.MinValue(), "'A'");
  EXPECT_EQ(def.MaxValue(), "'Z'");
  EXPECT_EQ(def.Description(), "the code");
  EXPECT_EQ(def.CharCase(), fcUpperCase);
  EXPECT_EQ(def.Compression(), 3);
  // Add takes no field number, so the definition keeps 0, unlike one made by AddNumbered.
  EXPECT_EQ(defs.Add("Other", ftInteger).FieldNo(), 0);
  EXPECT_EQ(MessageOf([&] { defs.Find("Missing"); }), "Field 'Missing' not found");
  EXPECT_EQ(MessageOf([&] { defs.Add("", ftInteger); }), "Field name missing");
  // Code and Other are the two; the refused definition without a name added nothing.
  EXPECT_EQ(defs.Count(), 2);
}

TEST(VASKORFieldDefs, CopiesKeepEveryAttribute) {
  TVASKORFieldDefs source;
  source.AddNumbered(1, "Id", ftAutoInc);
  source.AddNumbered(2, "Title", ftWideString, 60, true, "'x'", "'a'", "'z'", "title", fcLowerCase, 2);
  source.AddNumbered(3, "Notes", ftMemo, 0, false, {}, {}, {}, {}, fcNoChange, 9);

  TVASKORFieldDefs copy;
  // Must be gone after Assign, which replaces the contents: a count of 4 would mean that the copy
  // was appended.
  copy.Add("Stale", ftInteger);
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 3);

  // Through the framework's definitions and back: nothing may be lost on the way.
  TFieldDefs framework;
  copy.AssignTo(framework);
  TVASKORFieldDefs back;
  back.Assign(framework);
  ASSERT_EQ(back.Count(), 3);
  // Compares with `source` and not with `copy`, so a loss in the first Assign, in AssignTo or in
  // the last Assign shows up here.
  for (int i = 0; i < 3; ++i) {
    const TVASKORFieldDef& a = source.Items(i);
    const TVASKORFieldDef& b = back.Items(i);
    SCOPED_TRACE(a.Name());
    EXPECT_EQ(b.Name(), a.Name());
    EXPECT_EQ(b.FieldNo(), a.FieldNo());
    EXPECT_EQ(b.DataType(), a.DataType());
    EXPECT_EQ(b.Size(), a.Size());
    EXPECT_EQ(b.Attributes(), a.Attributes());
    EXPECT_EQ(b.DefaultValue(), a.DefaultValue());
    EXPECT_EQ(b.MinValue(), a.MinValue());
    EXPECT_EQ(b.MaxValue(), a.MaxValue());
    EXPECT_EQ(b.Description(), a.Description());
    EXPECT_EQ(b.CharCase(), a.CharCase());
    EXPECT_EQ(b.Compression(), a.Compression());
  }
}

TEST(VASKORFieldDefs, AssignFromTheFrameworkChecksTheSizeAndKeepsEngineAttributes) {
  TVASKORFieldDefs defs;
  TVASKORFieldDef& def = defs.Add("F", ftString, 10, false, {}, {}, {}, "kept");
  // 900 is over the limit of 512 for ftString, so copying a framework definition obeys the same
  // size rule as SetSize.
  TFieldDef bad{.Name = "F", .DataType = ftString, .Size = 900};
  EXPECT_EQ(MessageOf([&] { def.Assign(bad); }), "Invalid field size");
  TFieldDef good{.Name = "G", .DataType = ftInteger, .Required = true, .FieldNo = 4};
  def.Assign(good);
  EXPECT_EQ(def.Name(), "G");
  EXPECT_EQ(def.FieldNo(), 4);
  EXPECT_TRUE(def.Required());
  // The framework definition was given no description, and assigning it must not wipe the one
  // already there.
  EXPECT_EQ(def.Description(), "kept");
}

TEST(VASKORIndexDefs, OptionsAndDescendingFields) {
  TVASKORIndexDefs defs;
  // Listing a descending field is enough to set ixDescending: ixUnique goes in, and both options
  // come out.
  TVASKORIndexDef& byName = defs.Add("ByName", "Name;City", ixUnique, "City");
  EXPECT_EQ(byName.Options(), uint32_t{ixUnique | ixDescending});
  EXPECT_EQ(byName.DescFields(), "City");

  TVASKORIndexDef& byCity = defs.Add("ByCity", "City", 0);
  byCity.SetOptions(ixDescending);
  EXPECT_EQ(byCity.DescFields(), "City");  // descending without a list: every field

  // The second argument is an expression here and not a field list, so Fields is empty. Setting
  // fields later makes it an ordinary index and clears ixExpression.
  TVASKORIndexDef& expr = defs.Add("ByExpr", "UPPER(Name)", ixExpression);
  EXPECT_EQ(expr.Fields(), "");
  expr.SetFields("Name");
  EXPECT_EQ(expr.Fields(), "Name");
  EXPECT_EQ(expr.Options() & ixExpression, 0u);

  // Index names are compared without regard to case, so "byname" clashes with "ByName".
  EXPECT_EQ(MessageOf([&] { defs.Add("byname", "X", 0); }), "Duplicate index name 'byname'");
  EXPECT_EQ(MessageOf([&] { defs.Find("Nope"); }), "Index 'Nope' not found");
  EXPECT_EQ(defs.Add("", "Id", ixPrimary).DisplayName(), "<Primary>");
  EXPECT_EQ(defs.Find("ByCity").DisplayName(), "ByCity");
}

TEST(VASKORIndexDefs, FindIndexForFields) {
  TVASKORIndexDefs defs;
  int reads = 0;
  // Supplies the definitions on first need. Unsuitable ones come first on purpose: NameX merely
  // begins with the same letters, Desc is descending and Expr is an expression. A search for
  // "Name" must pass all three and take NameCity, whose leading field matches.
  defs.OnUpdate = [&] {
    ++reads;
    defs.Add("NameX", "NameX", 0);
    defs.Add("Desc", "Name", ixDescending);
    defs.Add("Expr", "Name", ixExpression);
    defs.Add("NameCity", "Name;City", 0);
    defs.Add("CityCI", "City", ixCaseInsensitive);
    defs.Add("CityName", "City;Name", 0);
    defs.Add("CityExact", "city", 0);
  };
  struct Case {
    const char* fields;
    bool caseInsensitive;
    const char* found;  // nullptr: none
  };
  // The first suitable index in item order wins, so "City" yields CityCI although CityExact
  // follows: an index that ignores case also serves a case-sensitive search. The reverse does not
  // hold, so "Name" with caseInsensitive set finds nothing. "City;Name" passes over CityCI, which
  // lacks the second field.
  const Case cases[] = {
      {"Name", false, "NameCity"}, {"NAME;CITY", false, "NameCity"}, {"City", false, "CityCI"},
      {"City", true, "CityCI"},    {"Name", true, nullptr},          {"City;Name", false, "CityName"},
      {"Nam", false, nullptr},     {"Zip", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    TVASKORIndexDef* found = defs.FindIndexForFields(c.fields, c.caseInsensitive);
    if (c.found == nullptr)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found != nullptr ? found->Name() : "(none)", c.found);
  }
  // The eight searches share one reading of the definitions, including those that found nothing.
  EXPECT_EQ(reads, 1);
  // GetIndexForFields raises where FindIndexForFields returns nullptr.
  EXPECT_EQ(MessageOf([&] { defs.GetIndexForFields("Zip"); }), "No index for fields 'Zip'");
}

TEST(VASKORIndexDefs, CopiesAndFrameworkRoundTrip) {
  TVASKORIndexDefs source;
  source.Add("", "Id", ixPrimary | ixUnique, {}, icFull, true);
  source.Add("ByName", "Name", ixCaseInsensitive, "Name", icDuplicateByte);
  TVASKORIndexDefs copy;
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0).Compression(), icFull);
  EXPECT_TRUE(copy.Items(0).NoKeyStatistics());
  // Just ixCaseInsensitive was passed to Add; ixDescending came from the list of descending fields
  // and has to survive the copy.
  EXPECT_EQ(copy.Items(1).Options(), uint32_t{ixCaseInsensitive | ixDescending});

  TIndexDefs framework;
  copy.AssignTo(framework);
  TVASKORIndexDefs back;
  back.Assign(framework);
  EXPECT_EQ(back.Items(1).Name(), "ByName");
  EXPECT_EQ(back.Items(1).DescFields(), "Name");
  EXPECT_EQ(back.Items(1).Options(), copy.Items(1).Options());
  EXPECT_EQ(back.Items(0).Compression(), icNone);  // the framework knows no compression
  EXPECT_FALSE(back.Items(0).NoKeyStatistics());
}

TEST(VASKORDefs, ChangesInsideAnUpdateNotifyOnce) {
  TVASKORFieldDefs defs;
  int changes = 0;
  defs.OnChange = [&changes] { ++changes; };
  TVASKORFieldDef& def = defs.Add("A", ftString, 5);
  // Add has already sent a notice, so the count starts again from zero.
  changes = 0;
  def.SetSize(5);  // no change, no notice
  EXPECT_EQ(changes, 0);
  {
    // Holds notices back while it lives. Its destructor at the closing brace sends a single one
    // for both changes.
    TDefsUpdate update(defs);
    def.SetSize(6);
    def.SetDescription("d");
    EXPECT_EQ(changes, 0);
  }
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace vaskor
