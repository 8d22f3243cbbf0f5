// The expression node: its buffer rules (never below 1024 bytes, growth kept, contents kept), the
// argument list, shallow copies and the node comparison.
#include "engine/runtime/exptoken.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vaskor {
namespace {

TEST(ExpTokenTest, NewNodeIsEmptyWithAZeroedBuffer) {
  TExpToken node;
  EXPECT_EQ(node.Capacity(), 1024);
  EXPECT_EQ(node.Size(), 0);
  // A fatal assertion here stops the test before the loop can read through a null pointer. The
  // loop also uses one, so a dirty buffer is reported once, with its offset, not up to 1024 times.
  ASSERT_NE(node.Value(), nullptr);
  for (int i = 0; i < node.Capacity(); ++i) ASSERT_EQ(node.Value()[i], 0) << i;
  EXPECT_EQ(node.TokenClass, tcNone);
  EXPECT_EQ(node.Code, ecNone);
  EXPECT_TRUE(node.Args.empty());
  EXPECT_EQ(node.Left, nullptr);
  EXPECT_FALSE(node.IsNull);
}

TEST(ExpTokenTest, SizeGrowsTheBufferKeepsGrowthAndFallsBackToTheMinimum) {
  TExpToken node;
  node.SetSize(4000);
  EXPECT_EQ(node.Capacity(), 4000);
  EXPECT_EQ(node.Size(), 4000);
  // 2000 is smaller than the present 4000 but above the minimum, so the larger buffer stays and
  // only the size moves. The later 10 is below the minimum and takes the capacity back to 1024.
  node.SetSize(2000);
  EXPECT_EQ(node.Capacity(), 4000);
  EXPECT_EQ(node.Size(), 2000);
  node.SetSize(10);
  EXPECT_EQ(node.Capacity(), 1024);
  EXPECT_EQ(node.Size(), 10);
}

TEST(ExpTokenTest, CapacityZeroKeepsTheMinimumBuffer) {
  TExpToken node;
  node.SetCapacity(5000);
  node.SetCapacity(0);
  EXPECT_EQ(node.Capacity(), 1024);
  ASSERT_NE(node.Value(), nullptr);
  node.SetCapacity(-7);
  EXPECT_EQ(node.Capacity(), 1024);
  // A negative size is clamped to 0, just as a negative capacity ends at the minimum.
  node.SetSize(-3);
  EXPECT_EQ(node.Size(), 0);
}

TEST(ExpTokenTest, GrowthKeepsContentsAndZeroesTheNewBytes) {
  TExpToken node;
  // The fill marks every old byte, so 1023 and 1024 check both sides of the seam. Comparing with
  // 0xAB also needs Value() to give unsigned bytes: a signed one would read as -85, not 171.
  std::memset(node.Value(), 0xAB, 1024);
  node.SetCapacity(3000);
  EXPECT_EQ(node.Value()[1023], 0xAB);
  EXPECT_EQ(node.Value()[1024], 0);
  EXPECT_EQ(node.Value()[2999], 0);
  node.Value()[2000] = 7;
  node.SetCapacity(100);  // back to the minimum: the first 1024 bytes survive
  EXPECT_EQ(node.Capacity(), 1024);
  EXPECT_EQ(node.Value()[0], 0xAB);
  EXPECT_EQ(node.Value()[1023], 0xAB);
}

TEST(ExpTokenTest, GetArgBeyondTheListIsNull) {
  // The arguments are locals here, so a node must not delete what its argument or operand pointers
  // refer to. Leaving the scope would otherwise free stack objects.
  TExpToken node, a;
  EXPECT_EQ(node.GetArg(0), nullptr);
  EXPECT_EQ(node.GetArg(-1), nullptr);
  node.SetArg(0, &a);
  EXPECT_EQ(node.GetArg(0), &a);
  EXPECT_EQ(node.GetArg(1), nullptr);
}

TEST(ExpTokenTest, SetArgFillsTheGapWithNulls) {
  TExpToken node, a, b;
  node.SetArg(3, &a);
  ASSERT_EQ(node.Args.size(), 4u);
  EXPECT_EQ(node.GetArg(0), nullptr);
  EXPECT_EQ(node.GetArg(1), nullptr);
  EXPECT_EQ(node.GetArg(2), nullptr);
  EXPECT_EQ(node.GetArg(3), &a);
  node.SetArg(1, &b);  // inside the list: no growth
  EXPECT_EQ(node.Args.size(), 4u);
  EXPECT_EQ(node.GetArg(1), &b);
  // A negative index is ignored: nothing is stored and the list stays at four entries.
  node.SetArg(-1, &b);
  EXPECT_EQ(node.Args.size(), 4u);
}

TEST(ExpTokenTest, AssignIsShallowAndLeavesPositionAndWireFieldsAlone) {
  TExpToken left, right, arg, parent, source;
  TExpToken from;
  from.Text = "a.b";
  from.TokenClass = tcBinaryOperator;
  from.Code = ecAdd;
  from.OptimizeLevel = 2;
  from.EstimatedCount = 5;
  // The value needs more than 32 bits, so a copy through a 32-bit integer would lose it.
  from.EstimatedCost = 1LL << 40;
  from.Depth = 3;
  from.ColumnName = "b";
  from.FieldNo = 4;
  from.TableQualifier = "a";
  from.SourceTable = &source;
  from.SubQuery = &source;
  // The size must be set before byte 2999 is written, because a new node has only 1024 bytes.
  from.SetSize(3000);
  from.Value()[2999] = 9;
  from.IsNull = true;
  from.PartialLength = 6;
  from.CaseInsensitive = true;
  from.Reserved = 1;
  from.DataType = fdBCD;
  from.SubType = fsMoney;
  from.Scale = 2;
  from.Line = 10;
  from.Column = 11;
  from.Parent = &parent;
  from.Left = &left;
  from.Right = &right;
  from.ValueSource = &source;
  from.SetArg(0, &arg);
  from.LeftPos = 1;
  from.ArgsPos = 2;
  from.CustomFunction = &source;

  TExpToken to;
  // A value unlike both the default 0 and the source's 10 shows that Assign neither copies nor
  // resets the line.
  to.Line = 77;
  to.Assign(from);
  EXPECT_EQ(to.Text, "a.b");
  EXPECT_EQ(to.TokenClass, tcBinaryOperator);
  EXPECT_EQ(to.Code, ecAdd);
  EXPECT_EQ(to.OptimizeLevel, 2);
  EXPECT_EQ(to.EstimatedCost, 1LL << 40);
  EXPECT_EQ(to.Depth, 3);
  EXPECT_EQ(to.FieldNo, 4);
  EXPECT_EQ(to.TableQualifier, "a");
  EXPECT_EQ(to.SourceTable, &source);
  EXPECT_EQ(to.Capacity(), 3000);
  EXPECT_EQ(to.Size(), 3000);
  EXPECT_EQ(to.Value()[2999], 9);
  EXPECT_NE(to.Value(), from.Value());  // the buffer is copied, not shared
  EXPECT_TRUE(to.IsNull);
  EXPECT_EQ(to.PartialLength, 6);
  EXPECT_EQ(to.Reserved, 1);
  EXPECT_EQ(to.DataType, fdBCD);
  EXPECT_EQ(to.Scale, 2);
  EXPECT_EQ(to.Parent, &parent);
  EXPECT_EQ(to.Left, &left);  // the same operand objects: one owner only
  EXPECT_EQ(to.Right, &right);
  EXPECT_EQ(to.GetArg(0), &arg);
  EXPECT_EQ(to.Line, 77);
  EXPECT_EQ(to.Column, 0);
  // The source holds non-default values in these last fields, so finding the defaults here proves
  // they were skipped.
  EXPECT_EQ(to.ValueSource, nullptr);
  EXPECT_EQ(to.LeftPos, 0);
  EXPECT_EQ(to.ArgsPos, 0);
  EXPECT_EQ(to.CustomFunction, nullptr);
}

TEST(ExpTokenTest, AssignValueCopiesOnlyTheValue) {
  TExpToken from, to;
  from.Text = "'x'";
  from.DataType = fdString;
  from.SetSize(2);
  from.Value()[0] = 'x';
  from.Scale = 1;
  from.IsNull = true;
  // The target starts larger than the source, whose size of 2 left it at 1024, so the copy has to
  // shrink the buffer.
  to.SetCapacity(9000);
  to.AssignValue(from);
  EXPECT_EQ(to.Capacity(), 1024);  // capacity follows the source
  EXPECT_EQ(to.Size(), 2);
  EXPECT_EQ(to.Value()[0], 'x');
  EXPECT_EQ(to.DataType, fdString);
  EXPECT_EQ(to.Scale, 1);
  EXPECT_TRUE(to.IsNull);
  EXPECT_EQ(to.Text, "");
}

// Copies the text with its terminator whatever size is given, so the text must fit the capacity,
// at least 1024 bytes. With "abc" and size 10 in a new node, four bytes are written and the other
// six remain zero. Returning the node lets calls nest inside SameNode.
TExpToken* StringConstant(TExpToken& node, const char* text, int size) {
  node.TokenClass = tcConstant;
  node.DataType = fdString;
  node.SetSize(size);
  std::memcpy(node.Value(), text, std::strlen(text) + 1);
  return &node;
}

TEST(SameNodeTest, ConstantsDifferBySizeAndBytes) {
  TExpToken a, b, c, d;
  // This call also fills a, which the comparisons below reuse, so it has to stay first.
  EXPECT_FALSE(SameNode(StringConstant(a, "abc", 4), StringConstant(b, "abc", 10)));
  EXPECT_TRUE(SameNode(&a, StringConstant(c, "abc", 4)));
  EXPECT_FALSE(SameNode(&a, StringConstant(d, "abd", 4)));
  c.IsNull = true;
  EXPECT_FALSE(SameNode(&a, &c));
}

TEST(SameNodeTest, ConstantBytesBeyondTheSizeDoNotCount) {
  TExpToken a, b;
  StringConstant(a, "ab", 3);
  StringConstant(b, "ab", 3);
  // Offset 5 is past the size of 3 but still inside the buffer.
  b.Value()[5] = 'z';
  EXPECT_TRUE(SameNode(&a, &b));
}

TEST(SameNodeTest, ColumnNamesAndQualifiersIgnoreCaseButNotText) {
  TExpToken a, b;
  a.TokenClass = b.TokenClass = tcColumn;
  a.ColumnName = "Name";
  a.TableQualifier = "t";
  a.Text = "t.Name";
  b.ColumnName = "NAME";
  b.TableQualifier = "T";
  b.Text = "something else";
  b.Value()[0] = 1;  // values of non-constants are not compared
  EXPECT_TRUE(SameNode(&a, &b));
  b.TableQualifier = "u";
  EXPECT_FALSE(SameNode(&a, &b));
  b.TableQualifier = "T";
  b.ColumnName = "N\xC4ME";  // an accented letter is another letter
  a.ColumnName = "NAME";
  EXPECT_FALSE(SameNode(&a, &b));
  // The names hold one byte per letter, 0xC4 against 0xE4, so folding only the ASCII letters would
  // fail here.
  a.ColumnName = "n\xE4me";
  EXPECT_TRUE(SameNode(&a, &b));  // A-umlaut and a-umlaut differ only in case
}

TEST(SameNodeTest, EveryComparedAttributeCounts) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(TExpToken&);
  };
  const Case cases[] = {
      {"class", [](TExpToken& n) { n.TokenClass = tcFunction; }},
      {"code", [](TExpToken& n) { n.Code = ecOr; }},
      {"partial length", [](TExpToken& n) { n.PartialLength = 3; }},
      {"case flag", [](TExpToken& n) { n.CaseInsensitive = true; }},
      {"reserved", [](TExpToken& n) { n.Reserved = 1; }},
      {"type", [](TExpToken& n) { n.DataType = fdInteger; }},
      {"subtype", [](TExpToken& n) { n.SubType = fsMoney; }},
      {"size", [](TExpToken& n) { n.SetSize(4); }},
      {"scale", [](TExpToken& n) { n.Scale = 2; }},
  };
  for (const Case& c : cases) {
    // Each case gets a new pair, so changes do not add up. The check before the change ties the
    // later difference to that one attribute.
    TExpToken a, b;
    a.TokenClass = b.TokenClass = tcBinaryOperator;
    a.Code = b.Code = ecAnd;
    ASSERT_TRUE(SameNode(&a, &b));
    c.change(b);
    EXPECT_FALSE(SameNode(&a, &b)) << c.name;
  }
}

TEST(SameNodeTest, OperandsAndNullPointers) {
  TExpToken a, b, x, y;
  a.TokenClass = b.TokenClass = tcBinaryOperator;
  a.Left = &x;
  b.Left = &y;
  // This gives b three argument slots while a has none, and the nodes still match. Comparing whole
  // expressions means walking the operands separately.
  b.SetArg(2, &x);
  EXPECT_TRUE(SameNode(&a, &b));  // operands and arguments are not looked at
  EXPECT_TRUE(SameNode(nullptr, nullptr));
  EXPECT_FALSE(SameNode(&a, nullptr));
  EXPECT_FALSE(SameNode(nullptr, &a));
}

}  // namespace
}  // namespace vaskor
