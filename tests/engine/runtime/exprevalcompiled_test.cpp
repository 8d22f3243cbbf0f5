// Compiled conditions against the evaluator: every field type with every kind of constant, under each
// comparison, either way round, on record images that hold NULLs, extreme values, NaN and a text that
// fills its field, under locale 0 and another. A pair the compiled form takes must give the evaluator's
// verdict on every image; pairs without a plain rule must be left to the evaluator.
#include "engine/runtime/exprevalcompiled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tests/engine/runtime/exprnodes.h"

namespace vaskor::exprnodes {
namespace {

// The record layout of the tests: per field a presence byte and `Size` bytes of value, in order.
struct FieldSpec {
  const char* Name;
  TFieldDataType Type;
  int32_t Size;
};

const FieldSpec kFields[] = {{"SI", fdSmallInt, 2}, {"I", fdInteger, 4}, {"W", fdWord, 2},
                             {"L", fdLargeInt, 8},  {"F", fdFloat, 8},   {"B", fdBoolean, 2},
                             {"D", fdDate, 4},      {"T", fdTime, 4},    {"TS", fdTimeStamp, 8},
                             {"S", fdString, 6},    {"N", fdBCD, 34}};
constexpr int32_t kFieldCount = sizeof kFields / sizeof kFields[0];

int32_t OffsetOf(int32_t number) {
  int32_t offset = 0;
  for (int32_t i = 0; i + 1 < number; ++i) offset += 1 + kFields[i].Size;
  return offset;
}

int32_t ImageSize() {
  return OffsetOf(kFieldCount + 1);
}

// Reads a column the way the cursor's column host does: strings up to their first zero within the
// field, given a terminator; every other type as its stored bytes.
void ReadImage(void*, const uint8_t* record, TExpToken& column) {
  const FieldSpec& field = kFields[column.FieldNo - 1];
  const uint8_t* slot = record + OffsetOf(column.FieldNo);
  if (field.Type == fdString) {
    const size_t length = strnlen(reinterpret_cast<const char*>(slot + 1), static_cast<size_t>(field.Size));
    column.SetSize(static_cast<int32_t>(length) + 1);
    std::memcpy(column.Value(), slot + 1, length);
    column.Value()[length] = 0;
  } else {
    std::memcpy(column.Value(), slot + 1, static_cast<size_t>(field.Size));
  }
  column.IsNull = slot[0] == 0;
}

// BCD fields are read through the evaluator only.
bool Locate(void*, const TExpToken& column, TRecordField& located) {
  const FieldSpec& field = kFields[column.FieldNo - 1];
  if (field.Type == fdBCD) return false;
  located = {OffsetOf(column.FieldNo), field.Size, field.Type};
  return true;
}

TExpToken* Column(int32_t number) {
  auto* node = new TExpToken;
  node->TokenClass = tcColumn;
  node->FieldNo = static_cast<int16_t>(number);
  node->ColumnName = kFields[number - 1].Name;
  node->DataType = kFields[number - 1].Type;
  node->SetSize(kFields[number - 1].Size);
  return node;
}

// One value of a field: its presence byte and bytes.
struct Stored {
  bool Present;
  std::vector<uint8_t> Bytes;
};

template <typename T>
Stored StoredValue(T value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return {true, bytes};
}

Stored StoredString(const std::string& text, bool present = true) {
  return {present, std::vector<uint8_t>(text.begin(), text.end())};
}

std::vector<Stored> ValuesOf(TFieldDataType type) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const int64_t big = int64_t{1} << 53;
  switch (type) {
    case fdSmallInt:
      return {StoredValue<int16_t>(-32768), StoredValue<int16_t>(-1), StoredValue<int16_t>(0),
              StoredValue<int16_t>(5), StoredValue<int16_t>(32767)};
    case fdInteger:
      return {StoredValue(std::numeric_limits<int32_t>::min()), StoredValue<int32_t>(-5),
              StoredValue<int32_t>(0), StoredValue<int32_t>(5),
              StoredValue(std::numeric_limits<int32_t>::max())};
    case fdWord:
      return {StoredValue<uint16_t>(0), StoredValue<uint16_t>(5), StoredValue<uint16_t>(65535)};
    case fdLargeInt:
      return {StoredValue(std::numeric_limits<int64_t>::min()),
              StoredValue<int64_t>(-1),
              StoredValue<int64_t>(5),
              StoredValue(big),
              StoredValue(big + 1),
              StoredValue(std::numeric_limits<int64_t>::max())};
    case fdFloat:
      return {StoredValue(-kInf), StoredValue(-2.5), StoredValue(-0.0),
              StoredValue(2.5),   StoredValue(5.0),  StoredValue(9007199254740992.0),
              StoredValue(kNaN),  StoredValue(kInf)};
    case fdBoolean:
      return {StoredValue<int16_t>(0), StoredValue<int16_t>(1), StoredValue<int16_t>(2)};
    case fdDate:
      return {StoredValue(DayOf(2019, 1, 15)), StoredValue(DayOf(2019, 1, 16)), StoredValue<int32_t>(0)};
    case fdTime:
      return {StoredValue<int32_t>(0), StoredValue<int32_t>(3600000), StoredValue<int32_t>(86399999)};
    case fdTimeStamp:
      return {StoredValue(static_cast<double>(DayOf(2019, 1, 15)) * kMSecsPerDay),
              StoredValue(static_cast<double>(DayOf(2019, 1, 15)) * kMSecsPerDay + 1), StoredValue(kNaN)};
    case fdString:
      // "zz" behind a NULL presence byte is damage the orderings still read; "abcdef" fills the field.
      return {StoredString("a"),    StoredString("A"), StoredString("ab"),     StoredString("b"),
              StoredString("\xE9"), StoredString("e"), StoredString("abcdef"), StoredString("zz", false)};
    default:
      return {};
  }
}

// Every kind of constant a filter may compare with, including ones no parser builds.
using MakeConstant = TExpToken* (*)();
const MakeConstant kConstants[] = {
    [] { return Small(5); },
    [] { return Int(5); },
    [] { return Int(-5); },
    [] { return Word(5); },
    [] { return Large(5); },
    [] { return Large((int64_t{1} << 53) + 1); },
    [] { return Float(5.0); },
    [] { return Float(2.5); },
    [] { return Float(std::numeric_limits<double>::quiet_NaN()); },
    [] { return Bool(true); },
    [] { return Bool(false); },
    [] { return Date(2019, 1, 15); },
    [] { return Time(3600000); },
    [] { return Stamp(2019, 1, 15, 0); },
    [] { return Str("a"); },
    [] { return Str("abcdef"); },
    [] { return Str("e"); },
    [] { return Str(""); },
    [] { return Null(); },
    [] { return Null(fdInteger); },
    [] { return Null(fdString, 6); },
    [] { return Bcd("5", 2); },
};

bool Verdict(const TExpToken& tree) {
  return !tree.IsNull && tree.Size() >= 1 && tree.Value()[0] != 0;
}

class CompiledConditionTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  TEvalContext Context() const { return {nullptr, nullptr, &ReadImage, GetParam()}; }

  // The image with one field set (every other one NULL and zero).
  static std::vector<uint8_t> Image(int32_t number, const Stored& value) {
    std::vector<uint8_t> image(static_cast<size_t>(ImageSize()), 0);
    uint8_t* slot = image.data() + OffsetOf(number);
    slot[0] = value.Present ? 1 : 0;
    std::copy(value.Bytes.begin(), value.Bytes.end(), slot + 1);
    return image;
  }

  // Compiles the tree; when it compiled, checks the verdict on every image against the evaluator's.
  // True when it compiled.
  bool CheckTree(TExpToken& tree, const std::vector<std::vector<uint8_t>>& images) {
    TCompiledCondition compiled;
    if (!compiled.Compile(tree, nullptr, &Locate, Context())) return false;
    for (size_t i = 0; i < images.size(); ++i) {
      TEvalContext context = Context();
      context.RecordBuffer = images[i].data();
      EvaluateExpression(tree, context);
      EXPECT_EQ(compiled.Test(images[i].data()), Verdict(tree)) << "image " << i;
    }
    return true;
  }
};

const TExpTokenCode kComparisons[] = {ecEqual, ecNotEqual,       ecGreater,
                                      ecLess,  ecGreaterOrEqual, ecLessOrEqual};

TEST_P(CompiledConditionTest, EveryFieldAgainstEveryConstantGivesTheEvaluatorsVerdict) {
  int32_t compiledCount = 0;
  for (int32_t number = 1; number <= kFieldCount; ++number) {
    std::vector<std::vector<uint8_t>> images{Image(number, {false, {}})};
    for (const Stored& value : ValuesOf(kFields[number - 1].Type)) images.push_back(Image(number, value));
    for (size_t c = 0; c < std::size(kConstants); ++c) {
      for (TExpTokenCode code : kComparisons) {
        for (bool swapped : {false, true}) {
          SCOPED_TRACE(std::string(kFields[number - 1].Name) + " code " + std::to_string(code) +
                       " constant " + std::to_string(c) + (swapped ? " swapped" : ""));
          TExpToken* constant = kConstants[c]();
          TTree tree(swapped ? Binary(code, constant, Column(number))
                             : Binary(code, Column(number), constant));
          if (CheckTree(*tree, images)) ++compiledCount;
        }
      }
    }
  }
  // Most pairs have a plain rule; the count guards against a compiler that takes none.
  EXPECT_GT(compiledCount, 300);
}

TEST_P(CompiledConditionTest, PairsWithoutAPlainRuleStayWithTheEvaluator) {
  struct Case {
    const char* Name;
    int32_t Field;
    TExpTokenCode Code;
    TExpToken* (*Make)();
  };
  const Case cases[] = {
      {"BCD field", 11, ecEqual, [] { return Bcd("5", 2); }},
      {"BCD constant", 2, ecEqual, [] { return Bcd("5", 2); }},
      {"ordered booleans", 6, ecGreater, [] { return Bool(true); }},
      {"date with integer", 7, ecEqual, [] { return Int(5); }},
      {"time with timestamp", 8, ecLess, [] { return Stamp(2019, 1, 15, 0); }},
      {"string with integer", 10, ecEqual, [] { return Int(5); }},
      {"string ordered against untyped NULL", 10, ecGreater, [] { return Null(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTree tree(Binary(c.Code, Column(c.Field), c.Make()));
    TCompiledCondition compiled;
    EXPECT_FALSE(compiled.Compile(*tree, nullptr, &Locate, Context()));
    EXPECT_EQ(compiled.DirectComparisons(), 0);
  }
}

// AND, OR and NOT over compiled comparisons and over ones the evaluator answers (a comparison of two
// columns), in every combination of the two fields' values.
TEST_P(CompiledConditionTest, JunctionsMixCompiledAndEvaluatedParts) {
  const int32_t integer = 2;
  const int32_t text = 10;
  std::vector<std::vector<uint8_t>> images;
  std::vector<Stored> integers = ValuesOf(fdInteger);
  integers.push_back({false, {}});
  std::vector<Stored> texts = ValuesOf(fdString);
  texts.push_back({false, {}});
  for (const Stored& i : integers) {
    for (const Stored& s : texts) {
      std::vector<uint8_t> image = Image(integer, i);
      const std::vector<uint8_t> other = Image(text, s);
      const int32_t at = OffsetOf(text);
      std::copy(other.begin() + at, other.begin() + at + 1 + kFields[text - 1].Size, image.begin() + at);
      images.push_back(std::move(image));
    }
  }
  const auto trees = [&]() {
    std::vector<TTree> list;
    list.emplace_back(
        Binary(ecAnd, Binary(ecGreater, Column(integer), Int(0)), Binary(ecLess, Column(text), Str("b"))));
    list.emplace_back(
        Binary(ecOr, Binary(ecEqual, Column(integer), Null()), Binary(ecEqual, Str("e"), Column(text))));
    list.emplace_back(Unary(ecNot,
                            Binary(ecOr, Binary(ecLessOrEqual, Column(integer), Int(-5)),
                                   Binary(ecNotEqual, Column(text), Str("a"))),
                            fdBoolean, 2));
    list.emplace_back(Binary(ecAnd, Binary(ecEqual, Column(integer), Column(integer)),
                             Binary(ecGreaterOrEqual, Column(text), Str("ab"))));
    list.emplace_back(Binary(ecOr, Binary(ecNotEqual, Column(text), Column(text)),
                             Unary(ecNot, Binary(ecEqual, Column(integer), Int(5)), fdBoolean, 2)));
    return list;
  }();
  for (size_t t = 0; t < trees.size(); ++t) {
    SCOPED_TRACE("tree " + std::to_string(t));
    EXPECT_TRUE(CheckTree(*trees[t], images));
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, CompiledConditionTest, ::testing::Values(0u, 0x0409u));

}  // namespace
}  // namespace vaskor::exprnodes
