// The wire form of expression trees: records in pre-order, the older class numbering, and a reader
// that refuses every malformed buffer with 15002 without crashing or leaking.
#include "engine/runtime/exprwire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprtext.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/runtime/exprnodes.h"

namespace vaskor {
namespace {

using exprnodes::TTree;

// ---- Tree builders

TExpToken* WireNode(TExpTokenClass tokenClass, TExpTokenCode code, std::string text,
                    std::vector<TExpToken*> args = {}) {
  // The node comes back without an owner: the caller puts it below another node or into a TTree.
  // The builders do not set Parent.
  auto* node = new TExpToken;
  node->TokenClass = tokenClass;
  node->Code = code;
  node->Text = std::move(text);
  node->Args = std::move(args);
  return node;
}

TExpToken* WireCol(std::string name, std::string qualifier = {}, TFieldDataType type = fdInteger,
                   int16_t fieldNo = 1) {
  // The text is put together before the next line moves the name away. WireCol("Name", "c") gives
  // the text "c.Name", and without a qualifier the text is the bare name.
  TExpToken* node = WireNode(tcColumn, ecNone, qualifier.empty() ? name : qualifier + "." + name);
  node->ColumnName = std::move(name);
  node->TableQualifier = std::move(qualifier);
  node->FieldNo = fieldNo;
  node->DataType = type;
  return node;
}

// Copies the bytes into storage of the node, so the caller's buffer may be a local variable or a
// temporary.
TExpToken* Const(std::string text, TFieldDataType type, const void* bytes, int32_t size,
                 TFieldSubType subtype = fsNone) {
  TExpToken* node = WireNode(tcConstant, ecNone, std::move(text));
  node->DataType = type;
  node->SubType = subtype;
  // SetSize must come first, since it makes the room that the copy below fills. A size of 0 copies
  // nothing.
  node->SetSize(size);
  if (size > 0) std::memcpy(node->Value(), bytes, static_cast<size_t>(size));
  return node;
}

TExpToken* IntConst(int32_t value) {
  uint8_t bytes[4];
  // The value is stored in little-endian order whatever the machine, so IntItem can read it back
  // from a record with GetInt32LE.
  PutInt32LE(bytes, value);
  return Const(std::to_string(value), fdInteger, bytes, 4);
}

TExpToken* StrConst(const std::string& value) {
  // The extra byte is the zero that c_str() guarantees, so "ab" is stored with size 3.
  return Const("'" + value + "'", fdString, value.c_str(), static_cast<int32_t>(value.size() + 1));
}

// A NULL has the flag and perhaps a type, but no value bytes.
TExpToken* NullConst(TFieldDataType type = fdNone) {
  TExpToken* node = WireNode(tcConstant, ecNone, "NULL");
  node->IsNull = true;
  node->DataType = type;
  return node;
}

// Takes over both operands. The class is a parameter because a comparison can be sent as a binary
// or as a compare operator, and the two have different class numbers.
TExpToken* WireBinary(TExpTokenCode code, std::string text, TExpToken* left, TExpToken* right,
                      TExpTokenClass tokenClass = tcBinaryOperator) {
  TExpToken* node = WireNode(tokenClass, code, std::move(text));
  node->Left = left;
  node->Right = right;
  return node;
}

TExpToken* WireUnary(TExpTokenCode code, std::string text, TExpToken* operand) {
  TExpToken* node = WireNode(tcUnaryOperator, code, std::move(text));
  node->Left = operand;
  return node;
}

// ---- Comparison: SameNode plus what it leaves out and the wire carries (text, field number,
// optimizer level, null flag of every class), node by node through operands and arguments. The
// table qualifier does not travel, so the received node has none.

void ExpectSameTree(const TExpToken* sent, const TExpToken* got, const std::string& path = "root") {
  // Comparing the two null tests catches a node missing on either side. The ASSERT leaves this
  // level alone, and the callers above go on with their other children.
  ASSERT_EQ(sent == nullptr, got == nullptr) << path;
  if (sent == nullptr) return;
  TExpToken expected;
  expected.Assign(*sent);
  expected.TableQualifier.clear();
  EXPECT_TRUE(SameNode(&expected, got)) << path;
  EXPECT_EQ(got->TableQualifier, "") << path;
  EXPECT_EQ(got->Text, sent->Text) << path;
  EXPECT_EQ(got->FieldNo, sent->FieldNo) << path;
  EXPECT_EQ(got->OptimizeLevel, sent->OptimizeLevel) << path;
  EXPECT_EQ(got->IsNull, sent->IsNull) << path;
  ExpectSameTree(sent->Left, got->Left, path + ".Left");
  ExpectSameTree(sent->Right, got->Right, path + ".Right");
  // This has to stop the function on a mismatch, because the loop below indexes both argument
  // lists with one counter.
  ASSERT_EQ(got->Args.size(), sent->Args.size()) << path;
  for (size_t i = 0; i < sent->Args.size(); ++i) {
    ExpectSameTree(sent->Args[i], got->Args[i], path + ".Args[" + std::to_string(i) + "]");
  }
}

// The item offsets of the record at `start`: where each of the 19 length words lies.
std::vector<size_t> ItemOffsets(const std::vector<uint8_t>& buffer, size_t start) {
  // A record is 19 items, each a four-byte length followed by that many bytes. For the text "="
  // the first item starts at 0 and the second at 0 + 4 + 1 = 5. The lengths are taken as they are,
  // so the record must still be intact.
  std::vector<size_t> offsets;
  size_t position = start;
  for (int i = 0; i < 19; ++i) {
    offsets.push_back(position);
    position += 4 + static_cast<size_t>(GetInt32LE(buffer.data() + position));
  }
  offsets.push_back(position);  // the record's end
  return offsets;
}

// Item n (1-based) of the record at start, as an int32 value.
int32_t IntItem(const std::vector<uint8_t>& buffer, size_t start, int item) {
  // Items are counted from 1 and offsets from 0, hence the minus one. The added 4 skips the item's
  // length word.
  return GetInt32LE(buffer.data() + ItemOffsets(buffer, start)[item - 1] + 4);
}

uint8_t ClassItem(const std::vector<uint8_t>& buffer, size_t start) {
  // The class is item 2, a single byte behind its length word.
  return buffer[ItemOffsets(buffer, start)[1] + 4];
}

uint8_t CodeItem(const std::vector<uint8_t>& buffer, size_t start) {
  // The code is item 3, also a single byte.
  return buffer[ItemOffsets(buffer, start)[2] + 4];
}

// Gives the code of the engine error the action raises, or 0 when it raises none. Other exceptions
// are not caught and fail the test.
uint16_t ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return error.ErrorCode;
  }
  return 0;
}

// Reads a buffer that has to hold one tree and nothing more, and returns the owner of that tree.
// The reader must be given the peer version the buffer was written for.
TTree ReadBack(const std::vector<uint8_t>& buffer, int64_t peerVersion = kEngineVersion) {
  TExpToken* tree = nullptr;
  const int32_t end = ReadExpression(buffer, tree, peerVersion);
  EXPECT_EQ(end, static_cast<int32_t>(buffer.size()));
  return TTree(tree);
}

// ---- Round trips

struct RoundTripCase {
  // Name becomes part of the test name, so it has to be unique in the table and made of characters
  // that may stand in an identifier.
  const char* Name;
  // A function instead of a tree: the table is static, and each tree is built when its test runs
  // and freed when it ends.
  std::function<TExpToken*()> Build;
};

class ExpressionWireRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(ExpressionWireRoundTripTest, ReadsBackTheSameTree) {
  TTree sent(GetParam().Build());
  // Both numberings: an old peer renumbers on the way in and out, and the tree comes out the same.
  for (const int64_t peer : {kEngineVersion, kOldTokenClassVersion}) {
    // Adds the peer version to failure messages, since both rounds pass through the same checks.
    SCOPED_TRACE(peer);
    std::vector<uint8_t> buffer;
    const int32_t written = WriteExpression(sent.get(), buffer, peer);
    // The return value and the buffer size have to agree, because a caller uses the count to find
    // what follows the tree.
    ASSERT_EQ(written, static_cast<int32_t>(buffer.size()));
    TTree got = ReadBack(buffer, peer);
    ExpectSameTree(sent.get(), got.get());
    // Rendering both trees as SQL is a second comparison that does not go through SameNode.
    EXPECT_EQ(ExpressionToSql(got.get()), ExpressionToSql(sent.get()));
  }
}

// Display text and value bytes are separate items and need not match, so names such as "memo" or
// "bytes" serve as text.
TExpToken* EveryConstantType() {
  const uint8_t date[4] = {0x10, 0x27, 0x0B, 0x00};
  const uint8_t yes[2] = {1, 0};
  const uint8_t small[2] = {0xFE, 0xFF};
  uint8_t number[8];
  PutDoubleLE(number, -1234.5);
  uint8_t bcd[34] = {20, 0x82};
  bcd[2] = 0x12;
  bcd[3] = 0x34;
  // Zeros at the start and the end show that a value travels by its length and is not cut at a
  // zero byte.
  const uint8_t bytes[5] = {0, 1, 2, 0xFF, 0};
  uint8_t stamp[8];
  PutDoubleLE(stamp, 63745056000000.0 + 3600000.0);
  const uint8_t word[2] = {0xFF, 0xFF};
  uint8_t large[8];
  PutInt64LE(large, -9000000000000000000LL);
  const std::string memo = "memo text";
  // The braces and 36 characters take 38 bytes, and the zero fill supplies the 39th, the
  // terminator.
  uint8_t guidText[39] = {};
  std::memcpy(guidText, "{00000000-0000-0000-0000-000000000001}", 38);
  // The 5000-byte value comes from a temporary string, which lives until the end of this
  // statement; that is enough because Const copies it. The list also holds a NULL without a type
  // beside one with a type.
  return WireNode(tcFunction, ecCoalesce, "COALESCE",
                  {Const("'ab'", fdString, "ab", 3), Const("''", fdString, "", 1, fsFixedChar),
                   Const("'g'", fdString, guidText, 39, fsGuid), Const("DATE '2020-01-01'", fdDate, date, 4),
                   Const("memo", fdBlob, memo.c_str(), static_cast<int32_t>(memo.size() + 1), fsMemo),
                   Const("TRUE", fdBoolean, yes, 2), Const("-2", fdSmallInt, small, 2), IntConst(-7),
                   Const("-1234.5", fdFloat, number, 8, fsMoney), Const("12.34", fdBCD, bcd, 34),
                   Const("bytes", fdBytes, bytes, 5), Const("TIME '01:00'", fdTime, date, 4),
                   Const("TIMESTAMP", fdTimeStamp, stamp, 8), Const("65535", fdWord, word, 2),
                   Const("varbytes", fdVarBytes, bytes, 3), Const("-9E18", fdLargeInt, large, 8), NullConst(),
                   NullConst(fdInteger), Const("big", fdBlob, std::string(5000, 'z').c_str(), 5000)});
}

TExpToken* SeveralOfEverything() {
  TExpToken* compare = WireBinary(ecEqual, "=", WireCol("Name", "c"), StrConst("Sm"), tcCompareOperator);
  // These three fields differ from their defaults on purpose, because a field the writer forgot
  // would otherwise look the same after reading.
  compare->PartialLength = 2;
  compare->CaseInsensitive = true;
  compare->OptimizeLevel = 2;
  compare->Reserved = 0;
  TExpToken* cast = WireNode(tcFunction, ecCast, "CAST", {WireCol("Price", "o", fdFloat, 3)});
  cast->DataType = fdBCD;
  cast->SetSize(34);
  cast->Scale = 2;
  // CASE is built from two list nodes with empty text. The first holds one condition and the
  // second two results, so the lists may differ in length and must be counted separately.
  TExpToken* when =
      WireNode(tcFunction, ecCaseWhenList, "", {WireBinary(ecEqual, "=", WireCol("x"), IntConst(1))});
  TExpToken* then = WireNode(tcFunction, ecCaseThenList, "", {StrConst("one"), NullConst()});
  TExpToken* caseNode = WireNode(tcFunction, ecCase, "CASE", {when, then});
  // Each step puts the tree so far below a new operator as its left operand, so the right operands
  // follow ever larger left subtrees.
  TExpToken* tree = WireBinary(
      ecAnd, "AND", compare,
      WireUnary(ecNot, "NOT",
                WireNode(tcExtendedOperator, ecIn, "IN", {WireCol("x"), IntConst(1), IntConst(2)})));
  tree = WireBinary(ecOr, "OR", tree,
                    WireBinary(ecGreater, ">", cast, WireUnary(ecNegate, "-Amount", WireCol("Amount"))));
  return WireBinary(ecAnd, "AND", tree, WireBinary(ecEqual, "=", caseNode, StrConst("one")));
}

const RoundTripCase kRoundTripCases[] = {
    {"Column", [] { return WireCol("Amount", {}, fdFloat, 7); }},
    {"QualifiedColumnKeepsItsTextButNotItsQualifier",
     [] { return WireCol("Name", "Customer", fdString, 2); }},
    {"NullLiteral", [] { return NullConst(); }},
    {"EmptyTextNode", [] { return WireNode(tcConstant, ecNone, ""); }},
    {"ConstantsOfEveryType", EveryConstantType},
    {"UnaryOperators", [] { return WireUnary(ecNot, "NOT", WireUnary(ecNegate, "-x", WireCol("x"))); }},
    {"BinaryOperators",
     [] {
       // The right operand is a subtree of its own, so its records have to follow those of the
       // left operand.
       return WireBinary(ecAdd, "+", WireCol("a"), WireBinary(ecMultiply, "*", IntConst(2), WireCol("b")));
     }},
    {"IsNullComparison", [] { return WireBinary(ecEqual, "=", WireCol("x"), NullConst()); }},
    {"ExtendedOperators",
     [] {
       return WireBinary(
           ecOr, "OR",
           WireNode(tcExtendedOperator, ecLike, "LIKE", {WireCol("s"), StrConst("a%"), StrConst("!")}),
           WireNode(tcExtendedOperator, ecNotBetween, "NOT BETWEEN",
                    {WireCol("n"), IntConst(1), IntConst(9)}));
     }},
    {"InSelect",
     [] {
       // The subselect travels as the name and text of an ordinary column node in the second
       // argument.
       return WireNode(tcExtendedOperator, ecInSelect, "IN", {WireCol("x"), WireCol("SELECT a FROM t")});
     }},
    {"FunctionsWithAndWithoutArguments",
     [] {
       // UPPER brings a nested argument, and PI is a function with an argument count of 0 in the
       // last place.
       return WireNode(tcFunction, ecSubstring, "SUBSTRING",
                       {WireNode(tcFunction, ecUpper, "UPPER", {WireCol("s")}), IntConst(1),
                        WireNode(tcFunction, ecPi, "PI")});
     }},
    {"CustomFunction",
     [] {
       return WireNode(tcFunction, ecCustomFunction, "MyFunc", {WireCol("a"), IntConst(3)});
     }},
    {"SeveralOfEverything", SeveralOfEverything},
};

INSTANTIATE_TEST_SUITE_P(Trees, ExpressionWireRoundTripTest, testing::ValuesIn(kRoundTripCases),
                         [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.Name; });

TEST(ExpressionWireTest, ReceivedTreeCarriesNoLocalReferences) {
  TTree sent(WireBinary(ecEqual, "=", WireCol("x", "t"), IntConst(5)));
  // Serves just as a non-null address for the pointer fields. Nothing may follow it as a source
  // table or a subquery.
  int table = 0;
  sent->Left->SourceTable = &table;
  sent->SubQuery = &table;
  sent->Line = 3;
  sent->Column = 9;
  sent->EstimatedCount = 10;
  // A reference to another node of the same tree is as local as an outside pointer and is not sent
  // either.
  sent->Right->ValueSource = sent->Left;
  std::vector<uint8_t> buffer;
  WriteExpression(sent.get(), buffer);
  TTree got = ReadBack(buffer);
  EXPECT_EQ(got->Left->SourceTable, nullptr);
  EXPECT_EQ(got->SubQuery, nullptr);
  EXPECT_EQ(got->Line, 0);
  EXPECT_EQ(got->Column, 0);
  EXPECT_EQ(got->EstimatedCount, 0);
  EXPECT_EQ(got->Right->ValueSource, nullptr);
  // The reader does not link children to their parents, so Parent is null even below the root.
  EXPECT_EQ(got->Left->Parent, nullptr);
}

// ---- Layout

TEST(ExpressionWireLayoutTest, EqualityOfColumnAndConstantIsThreeRecords) {
  TTree sent(WireBinary(ecEqual, "=", WireCol("x"), IntConst(5)));
  std::vector<uint8_t> buffer;
  const int32_t written = WriteExpression(sent.get(), buffer);
  const int32_t rootSize = NodeSize(*sent);
  const int32_t columnSize = NodeSize(*sent->Left);
  // Nothing lies between the records, so the total is the sum of the three node sizes.
  EXPECT_EQ(written, rootSize + columnSize + NodeSize(*sent->Right));
  EXPECT_EQ(ItemOffsets(buffer, 0).back(), static_cast<size_t>(rootSize));
  // Items 16 and 17 hold where the records of Left and Right start. The left record comes straight
  // after the root, so its position equals the root's size, 76 + 1 + 35 = 112.
  EXPECT_EQ(IntItem(buffer, 0, 16), rootSize);
  EXPECT_EQ(IntItem(buffer, 0, 17), rootSize + columnSize);
  // Items 18 and 19 are the number of arguments and the position of the first one, both 0 here.
  EXPECT_EQ(IntItem(buffer, 0, 18), 0);
  EXPECT_EQ(IntItem(buffer, 0, 19), 0);
  EXPECT_EQ(ClassItem(buffer, rootSize), tcColumn);
  // Position 0 means there is no operand. It cannot be mistaken for a real place, since the root's
  // own record starts there.
  EXPECT_EQ(IntItem(buffer, rootSize, 16), 0);
  EXPECT_EQ(ClassItem(buffer, static_cast<size_t>(rootSize + columnSize)), tcConstant);
  // The record of "=": text of one character and no value.
  EXPECT_EQ(rootSize, 19 * 4 + 1 + 35);
}

// The class and code bytes a peer reads are these numbers, whatever the names in this code.
TEST(ExpressionWireLayoutTest, ClassAndCodeBytesOfTheRecord) {
  // The numbers are written out instead of taken from the enumerations, so renumbering an
  // enumerator fails here before it changes what peers read.
  const struct {
    TExpTokenClass TokenClass;
    TExpTokenCode Code;
    uint8_t ClassByte;
    uint8_t CodeByte;
  } cases[] = {
      {tcUnaryOperator, ecNegate, 1, 15},
      {tcCompareOperator, ecEqual, 3, 3},
      {tcBinaryOperator, ecOr, 2, 11},
      {tcBinaryOperator, ecDivide, 2, 20},
      {tcBinaryOperator, ecMod, 2, 72},
      {tcBinaryOperator, ecNotInSelect, 2, 37},
      {tcExtendedOperator, ecCaseThenList, 4, 108},
      {tcExtendedOperator, ecList, 4, 109},
      {tcColumn, ecNone, 5, 0},
      {tcConstant, ecNone, 6, 0},
      {tcFunction, ecStdDev, 8, 27},
      {tcFunction, ecCast, 8, 50},
      {tcFunction, ecExtractMSecond, 8, 60},
      {tcFunction, ecMSecsFromMSecs, 8, 66},
      {tcFunction, ecTruncate, 8, 93},
      {tcFunction, ecCustomFunction, 8, 98},
      {tcFunction, ecCurrentGuid, 8, 102},
      {tcFunction, ecNullIf, 8, 105},
  };
  for (const auto& c : cases) {
    TTree node(WireNode(c.TokenClass, c.Code, "n"));
    std::vector<uint8_t> buffer;
    WriteExpression(node.get(), buffer);
    // The byte is printed as an int because a stream would show a uint8_t as a character.
    EXPECT_EQ(ClassItem(buffer, 0), c.ClassByte) << int{c.CodeByte};
    EXPECT_EQ(CodeItem(buffer, 0), c.CodeByte) << int{c.CodeByte};
  }
}

TEST(ExpressionWireLayoutTest, StringConstantCarriesItsTerminatingZero) {
  TTree sent(StrConst("ab"));
  ASSERT_EQ(sent->Size(), 3);
  std::vector<uint8_t> buffer;
  WriteExpression(sent.get(), buffer);
  const std::vector<size_t> items = ItemOffsets(buffer, 0);
  // Item 7 announces the value's size and item 8 carries the value, so 3 appears twice: as the
  // content of item 7 and as the length word of item 8.
  EXPECT_EQ(GetInt32LE(buffer.data() + items[6] + 4), 3);
  ASSERT_EQ(GetInt32LE(buffer.data() + items[7]), 3);
  EXPECT_EQ(0, std::memcmp(buffer.data() + items[7] + 4, "ab\0", 3));
}

TEST(ExpressionWireLayoutTest, ArgumentsFollowTheirNodeInOrder) {
  TTree sent(WireNode(tcExtendedOperator, ecBetween, "BETWEEN", {WireCol("n"), IntConst(1), IntConst(9)}));
  std::vector<uint8_t> buffer;
  WriteExpression(sent.get(), buffer);
  const int32_t own = NodeSize(*sent);
  // A node that has arguments but no operands leaves both operand positions at 0.
  EXPECT_EQ(IntItem(buffer, 0, 16), 0);
  EXPECT_EQ(IntItem(buffer, 0, 17), 0);
  EXPECT_EQ(IntItem(buffer, 0, 18), 3);
  // The first argument starts where the node's own record ends.
  EXPECT_EQ(IntItem(buffer, 0, 19), own);
  // Records of the arguments lie one after the other.
  const size_t second = static_cast<size_t>(own + NodeSize(*sent->Args[0]));
  // The second argument is the constant 1: item 7 gives its size of 4 bytes and item 8 its value.
  EXPECT_EQ(IntItem(buffer, second, 7), 4);
  EXPECT_EQ(IntItem(buffer, second, 8), 1);
  // Adding the size of that record leads to the third argument, whose value is 9.
  EXPECT_EQ(IntItem(buffer, second + static_cast<size_t>(NodeSize(*sent->Args[1])), 8), 9);
}

TEST(ExpressionWireLayoutTest, RightOperandPositionFollowsTheWholeLeftSubtree) {
  TTree sent(WireBinary(ecAnd, "AND", WireBinary(ecLess, "<", WireCol("a"), IntConst(1)),
                        WireCol("b", {}, fdBoolean)));
  std::vector<uint8_t> buffer;
  WriteExpression(sent.get(), buffer);
  const TExpToken& left = *sent->Left;
  // The left subtree is three records: "<", a and 1. The position of b has to skip them together,
  // not just the record of "<".
  const int32_t leftSubtree = NodeSize(left) + NodeSize(*left.Left) + NodeSize(*left.Right);
  EXPECT_EQ(IntItem(buffer, 0, 17), NodeSize(*sent) + leftSubtree);
}

TEST(ExpressionWireLayoutTest, NilTreeWritesNothingAndEmptyBufferReadsNothing) {
  // The buffer starts out filled to show that writing no tree empties it, instead of leaving old
  // bytes to be sent.
  std::vector<uint8_t> buffer = {1, 2, 3};
  EXPECT_EQ(WriteExpression(nullptr, buffer), 0);
  EXPECT_TRUE(buffer.empty());
  // A pointer to something that is no node: the reader has to overwrite it without following or
  // freeing it, even when there is nothing to read.
  TExpToken* tree = reinterpret_cast<TExpToken*>(&buffer);
  EXPECT_EQ(ReadExpression({}, tree), 0);
  EXPECT_EQ(tree, nullptr);
}

TEST(ExpressionWireLayoutTest, WritingReplacesWhatTheBufferHeld) {
  TTree small(IntConst(1));
  // The buffer is longer than the record, so bytes left at its end would show in the size check
  // and in ReadBack.
  std::vector<uint8_t> buffer(5000, 0xAB);
  const int32_t written = WriteExpression(small.get(), buffer);
  EXPECT_EQ(buffer.size(), static_cast<size_t>(written));
  TTree got = ReadBack(buffer);
  ExpectSameTree(small.get(), got.get());
}

TEST(ExpressionWireLayoutTest, ReadingStopsAtTheTreesEnd) {
  TTree sent(WireBinary(ecEqual, "=", WireCol("x"), IntConst(5)));
  std::vector<uint8_t> buffer;
  const int32_t written = WriteExpression(sent.get(), buffer);
  // Four bytes of other data follow the tree. The reader must leave them alone and return the
  // tree's own length, so that a caller can go on from there.
  buffer.insert(buffer.end(), {9, 9, 9, 9});
  TExpToken* tree = nullptr;
  EXPECT_EQ(ReadExpression(buffer, tree), written);
  TTree got(tree);
  ExpectSameTree(sent.get(), got.get());
}

// ---- Class numbering of older peers

TEST(ExpressionWireOldPeerTest, ClassNumbersOfBothTables) {
  // The two numberings agree for 1 to 3 and part after that: a column was 4 and is now 5, a
  // constant was 5 and is now 6, and a function was 10 and is now 8.
  const std::pair<TExpTokenClass, uint8_t> table[] = {
      {tcUnaryOperator, 1}, {tcBinaryOperator, 2}, {tcCompareOperator, 3}, {tcExtendedOperator, 12},
      {tcColumn, 4},        {tcConstant, 5},       {tcReserved, 6},        {tcFunction, 10}};
  for (const auto& [tokenClass, old] : table) {
    // 40500 is the last peer version with the older numbers, and 40501 already gets the current
    // ones.
    EXPECT_EQ(TokenClassToWire(tokenClass, 40500), old) << int{tokenClass};
    EXPECT_EQ(TokenClassToWire(tokenClass, 40501), tokenClass) << int{tokenClass};
    TExpTokenClass back = tcNone;
    EXPECT_TRUE(TokenClassFromWire(old, 40500, back));
    EXPECT_EQ(back, tokenClass);
    EXPECT_TRUE(TokenClassFromWire(tokenClass, kEngineVersion, back));
    EXPECT_EQ(back, tokenClass);
  }
  TExpTokenClass unused = tcNone;
  // These numbers are gaps in the older table. Numbers 7 and 8 are classes in the current table,
  // so the version decides whether they are accepted.
  for (uint8_t number : {7, 8, 9, 11, 13, 255})
    EXPECT_FALSE(TokenClassFromWire(number, 40000, unused)) << int{number};
  for (uint8_t number : {9, 10, 12, 255})
    EXPECT_FALSE(TokenClassFromWire(number, kEngineVersion, unused)) << int{number};
}

TEST(ExpressionWireOldPeerTest, WritesOldNumbersAndLeavesTheSendersTreeAlone) {
  TTree sent(SeveralOfEverything());
  std::vector<uint8_t> current;
  WriteExpression(sent.get(), current);

  std::vector<uint8_t> old;
  const int32_t written = WriteExpression(sent.get(), old, 40500);
  // The class takes one byte in both numberings, so the records have the same lengths and one
  // position serves for both buffers below.
  ASSERT_EQ(written, static_cast<int32_t>(current.size()));

  // Walk the records in pre-order next to the nodes.
  std::vector<const TExpToken*> order;
  // The last node pushed is taken first, so arguments go on from last to first, then Right, then
  // Left. They come off in the order of the records: Left, Right, arguments.
  std::vector<const TExpToken*> pending{sent.get()};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    order.push_back(node);
    // The test runs before the decrement takes effect, so the unsigned counter ends after index 0,
    // and an empty list is not entered.
    for (size_t i = node->Args.size(); i-- > 0;) pending.push_back(node->Args[i]);
    if (node->Right != nullptr) pending.push_back(node->Right);
    if (node->Left != nullptr) pending.push_back(node->Left);
  }
  size_t position = 0;
  int columns = 0;
  int constants = 0;
  for (const TExpToken* node : order) {
    const uint8_t number = ClassItem(old, position);
    EXPECT_EQ(number, TokenClassToWire(node->TokenClass, 40500));
    EXPECT_EQ(ClassItem(current, position), node->TokenClass);
    if (node->TokenClass == tcColumn) {
      EXPECT_EQ(number, 4);
      ++columns;
    }
    if (node->TokenClass == tcConstant) {
      EXPECT_EQ(number, 5);
      ++constants;
    }
    // The end of one record is the start of the next.
    position = ItemOffsets(old, position).back();
  }
  EXPECT_EQ(position, old.size());
  // Makes sure the walk met both classes whose numbers changed; otherwise the checks inside the
  // loop would prove nothing.
  EXPECT_GT(columns, 0);
  EXPECT_GT(constants, 0);

  // The sender's tree still reads as its own numbering: written again, it gives the same bytes.
  std::vector<uint8_t> again;
  WriteExpression(sent.get(), again);
  // Had the writer renumbered the nodes themselves, this second buffer would contain the older
  // numbers.
  EXPECT_EQ(again, current);

  TTree back = ReadBack(old, 40500);
  ExpectSameTree(sent.get(), back.get());
}

// The older 4 for a column is the current number of an extended operator, and the older 5 for a
// constant is the current number of a column. The reader accepts both, so a wrong peer version
// gives a wrong tree without an error.
TEST(ExpressionWireOldPeerTest, OldNumbersReadAsCurrentOnesGiveAnotherTree) {
  TTree sent(WireBinary(ecEqual, "=", WireCol("x"), IntConst(5)));
  std::vector<uint8_t> old;
  WriteExpression(sent.get(), old, 40500);
  TTree misread = ReadBack(old, kEngineVersion);
  EXPECT_EQ(misread->Left->TokenClass, tcExtendedOperator);
  EXPECT_EQ(misread->Right->TokenClass, tcColumn);
}

TEST(ExpressionWireOldPeerTest, RenumberingTheTreeAgreesWithRenumberingWhileWriting) {
  TTree sent(SeveralOfEverything());
  std::vector<uint8_t> whileWriting;
  WriteExpression(sent.get(), whileWriting, 40500);

  TTree renumbered(ReadBack(whileWriting, 40500));
  // This changes the class of the nodes in the tree itself. Until it is reversed, code that looks
  // at TokenClass sees the older numbers.
  ExpressionClassesToWire(renumbered.get());
  std::vector<uint8_t> afterRenumbering;
  // Written for a current peer, which adds no second renumbering, so the numbers in the tree go
  // out as they stand.
  WriteExpression(renumbered.get(), afterRenumbering);
  EXPECT_EQ(afterRenumbering, whileWriting) << "the tree in the older numbering writes the same bytes";

  ExpressionClassesFromWire(renumbered.get());
  ExpectSameTree(sent.get(), renumbered.get());

  // A null tree is accepted by both functions and does nothing.
  ExpressionClassesToWire(nullptr);
  ExpressionClassesFromWire(nullptr);
}

TEST(ExpressionWireOldPeerTest, RenumberingBackRefusesNumbersOfNoClass) {
  for (const uint8_t number : {7, 8, 9, 11, 13, 255}) {
    TTree tree(WireBinary(ecEqual, "=", WireCol("x"), IntConst(5)));
    ExpressionClassesToWire(tree.get());
    // The bad number sits in the right operand, which follows the root and the left operand in
    // pre-order.
    tree->Right->TokenClass = static_cast<TExpTokenClass>(number);
    EXPECT_EQ(ErrorCodeOf([&] { ExpressionClassesFromWire(tree.get()); }), VASKOR_UNCOMPRESS) << int{number};
    EXPECT_EQ(tree->TokenClass, 2) << "nothing renumbered";
    // The root's 2 is the same in both numberings, so this is the telling check: a column already
    // turned back would read 5. The numbers therefore have to be checked before the first node is
    // changed.
    EXPECT_EQ(tree->Left->TokenClass, 4) << "nothing renumbered";
  }
}

TEST(ExpressionWireOldPeerTest, RenumberingWalksChainsOfAnyDepth) {
  TTree chain(WireCol("x"));
  // release() gives the old chain to the new node before reset() stores that node, so nothing is
  // freed while the chain grows.
  for (int i = 0; i < 200000; ++i) chain.reset(WireBinary(ecOr, "OR", chain.release(), IntConst(i)));
  // With 200000 levels a recursive walk would need a call frame for each one, so the walk has to
  // manage without recursion.
  ExpressionClassesToWire(chain.get());
  EXPECT_EQ(chain->Right->TokenClass, 5);
  ExpressionClassesFromWire(chain.get());
  const TExpToken* deepest = chain.get();
  while (deepest->Left != nullptr) deepest = deepest->Left;
  EXPECT_EQ(deepest->TokenClass, tcColumn);
  EXPECT_EQ(chain->Right->TokenClass, tcConstant);
}

// ---- Malformed buffers

class ExpressionWireMalformedTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tree has a column without a value and a function with two arguments, so operand
    // positions, argument counts and value sizes can each be damaged.
    sent_.reset(WireBinary(ecEqual, "=", WireCol("x"),
                           WireNode(tcFunction, ecConcat, "CONCAT", {StrConst("a"), StrConst("b")})));
    WriteExpression(sent_.get(), buffer_);
  }

  // 15002, and the tree reference is left empty.
  void ExpectRefused(const std::vector<uint8_t>& buffer, int64_t peerVersion = kEngineVersion) {
    // Starts from a non-null address that is no node, so the null check afterwards proves that a
    // failed read cleared the reference.
    TExpToken* tree = reinterpret_cast<TExpToken*>(this);
    EXPECT_EQ(ErrorCodeOf([&] { ReadExpression(buffer, tree, peerVersion); }), VASKOR_UNCOMPRESS);
    EXPECT_EQ(tree, nullptr);
  }

  // Sets item n (1-based) of the record at start: its length word, or its int32 content.
  std::vector<uint8_t> WithLength(size_t start, int item, int32_t length) {
    std::vector<uint8_t> copy = buffer_;
    // The offset is looked up while the lengths are still right; after this write the record can
    // no longer be walked.
    PutInt32LE(copy.data() + ItemOffsets(copy, start)[item - 1], length);
    return copy;
  }
  std::vector<uint8_t> WithValue(size_t start, int item, int32_t value) {
    std::vector<uint8_t> copy = buffer_;
    // Four bytes further on than in WithLength: the content changes and the item's length stays
    // true.
    PutInt32LE(copy.data() + ItemOffsets(copy, start)[item - 1] + 4, value);
    return copy;
  }

  // Kept beside the bytes because NodeSize of its nodes tells where each record starts.
  TTree sent_;
  std::vector<uint8_t> buffer_;
};

TEST_F(ExpressionWireMalformedTest, EveryTruncationIsRefused) {
  // Starts at 1 because an empty buffer is not an error: it reads as no tree.
  for (size_t length = 1; length < buffer_.size(); ++length) {
    SCOPED_TRACE(length);
    ExpectRefused(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(length)));
  }
}

TEST_F(ExpressionWireMalformedTest, LengthsThatDoNotFitTheirItemAreRefused) {
  // The column is the left operand, so its record starts where the root's ends.
  const size_t column = static_cast<size_t>(NodeSize(*sent_));
  ExpectRefused(WithLength(0, 1, -1));                                          // text length negative
  ExpectRefused(WithLength(0, 1, 0x7FFFFFFF));                                  // text beyond the end
  ExpectRefused(WithLength(0, 2, 2));                                           // class item of two bytes
  ExpectRefused(WithLength(0, 2, 0));                                           // class item empty
  ExpectRefused(WithLength(column, 6, 4));                                      // field number of four bytes
  ExpectRefused(WithLength(column, 7, 8));                                      // size item of eight bytes
  ExpectRefused(WithLength(column, 16, 3));                                     // position of three bytes
  ExpectRefused(WithLength(column, 19, static_cast<int32_t>(buffer_.size())));  // past the end
}

TEST_F(ExpressionWireMalformedTest, CountsAndSizesBeyondTheBufferAreRefused) {
  const size_t column = static_cast<size_t>(NodeSize(*sent_));
  // The function is the right operand and follows the column's record.
  const size_t function = column + static_cast<size_t>(NodeSize(*sent_->Left));
  ExpectRefused(WithValue(column, 7, -1));          // negative value size
  ExpectRefused(WithValue(column, 7, 0x7FFFFFF0));  // value size the value item does not have
  ExpectRefused(WithValue(function, 18, 3));        // a third argument that is not there
  ExpectRefused(WithValue(function, 18, 0x7FFFFFFF));
  ExpectRefused(WithValue(function, 18, -2));
  ExpectRefused(WithValue(function, 19, 0));  // arguments announced without a position
  ExpectRefused(WithValue(column, 17, 1));    // a right operand that is not there
}

TEST_F(ExpressionWireMalformedTest, UnknownClassNumbersAreRefused) {
  std::vector<uint8_t> copy = buffer_;
  copy[ItemOffsets(copy, 0)[1] + 4] = 9;
  ExpectRefused(copy);
  copy[ItemOffsets(copy, 0)[1] + 4] = 7;  // the older numbering has no class 7
  ExpectRefused(copy, 40500);
}

TEST_F(ExpressionWireMalformedTest, ValueItemMustHoldTheAnnouncedSize) {
  const size_t column = static_cast<size_t>(NodeSize(*sent_));
  // The column has size 0: announce 4 with a value item still empty.
  ExpectRefused(WithValue(column, 7, 4));
}

// A chain of unary nodes `depth` records deep, built by hand so it can exceed what the writer
// accepts.
std::vector<uint8_t> UnaryChain(int depth) {
  TTree link(WireNode(tcUnaryOperator, ecNot, "NOT"));
  std::vector<uint8_t> record;
  WriteExpression(link.get(), record);
  // Item 16 is set to 1 in each copy, though the true position would differ from level to level.
  // The reader takes it as a sign that Left follows and reads on from where it is, so one record
  // can be repeated.
  PutInt32LE(record.data() + ItemOffsets(record, 0)[15] + 4, 1);  // a Left follows
  TTree leaf(WireCol("x"));
  std::vector<uint8_t> last;
  WriteExpression(leaf.get(), last);
  std::vector<uint8_t> buffer;
  // Adds depth - 1 operator records; with the column at the end the chain has exactly `depth`
  // levels.
  for (int i = 1; i < depth; ++i) buffer.insert(buffer.end(), record.begin(), record.end());
  buffer.insert(buffer.end(), last.begin(), last.end());
  return buffer;
}

TEST(ExpressionWireDepthTest, DeepestAcceptedTreeReadsAndOneMoreLevelIsRefused) {
  TExpToken* tree = nullptr;
  const std::vector<uint8_t> deepest = UnaryChain(kMaxWireExpressionDepth);
  EXPECT_EQ(ReadExpression(deepest, tree), static_cast<int32_t>(deepest.size()));
  // From here the tree is freed even if a later check fails, while the plain pointer is still used
  // for counting.
  TTree owner(tree);
  int depth = 0;
  for (const TExpToken* node = tree; node != nullptr; node = node->Left) ++depth;
  EXPECT_EQ(depth, kMaxWireExpressionDepth);

  // The pointer is cleared because the owner keeps the first tree, and because the next read has
  // to show that it leaves null behind.
  tree = nullptr;
  EXPECT_EQ(ErrorCodeOf([&] { ReadExpression(UnaryChain(kMaxWireExpressionDepth + 1), tree); }),
            VASKOR_UNCOMPRESS);
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { ReadExpression(UnaryChain(100000), tree); }), VASKOR_UNCOMPRESS);
}

TEST(ExpressionWireDepthTest, WriterRefusesTreesItsPeerWouldRefuse) {
  TExpToken* chain = WireCol("x");
  // The loop adds one NOT less than the limit, and the column makes up the difference, so this
  // tree is exactly as deep as allowed.
  for (int i = 1; i < kMaxWireExpressionDepth; ++i) chain = WireUnary(ecNot, "NOT", chain);
  TTree tree(chain);
  std::vector<uint8_t> buffer;
  // The same nodes built by hand and by the writer must take the same number of bytes, which ties
  // the hand-made chain to the real format.
  EXPECT_EQ(WriteExpression(tree.get(), buffer),
            static_cast<int32_t>(UnaryChain(kMaxWireExpressionDepth).size()));
  TTree back = ReadBack(buffer);
  ExpectSameTree(tree.get(), back.get());

  tree.reset(WireUnary(ecNot, "NOT", tree.release()));
  // One level more, and the error comes from the writing side: VASKOR_COMPRESS here,
  // VASKOR_UNCOMPRESS when reading.
  EXPECT_EQ(ErrorCodeOf([&] { WriteExpression(tree.get(), buffer); }), VASKOR_COMPRESS);
}

TEST(ExpressionWireWriterTest, NullArgumentEntryHasNoWireForm) {
  // The count would announce three arguments while there are records for just two, so the writer
  // refuses the tree instead of leaving the entry out.
  TTree tree(WireNode(tcFunction, ecCoalesce, "COALESCE", {WireCol("a"), nullptr, IntConst(1)}));
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ErrorCodeOf([&] { WriteExpression(tree.get(), buffer); }), VASKOR_COMPRESS);
}

// Damaged copies of valid buffers give a tree or 15002, never anything else; the sanitizer build
// turns any overrun or leak into a failure.
TEST(ExpressionWireDamageTest, RandomDamageGivesATreeOrTheCodedError) {
  std::vector<std::vector<uint8_t>> samples(3);
  TTree a(SeveralOfEverything());
  TTree b(EveryConstantType());
  TTree c(WireBinary(ecEqual, "=", WireCol("x"), IntConst(5)));
  WriteExpression(a.get(), samples[0]);
  WriteExpression(b.get(), samples[1]);
  WriteExpression(c.get(), samples[2], 40500);

  // The fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  int refused = 0;
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::vector<uint8_t>& sample = samples[static_cast<size_t>(round) % samples.size()];
    std::vector<uint8_t> damaged = sample;
    const int kind = static_cast<int>(random() % 4);
    // Kinds 0 and 3 cut the buffer to between 0 bytes and one less than its length. A cut to 0 is
    // accepted, since an empty buffer reads as no tree.
    if (kind == 0 || kind == 3) damaged.resize(random() % sample.size());
    if (kind == 1 || kind == 3) {
      // Kinds 1 and 3 flip one to four bits. The empty test must come before the modulo, because a
      // cut may have left nothing to divide by.
      for (uint32_t flips = 1 + random() % 4; flips > 0 && !damaged.empty(); --flips) {
        damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
      }
    }
    if (kind == 2) {
      // An item length of the first record replaced by an arbitrary word.
      const size_t at = ItemOffsets(damaged, 0)[random() % 19];
      PutUInt32LE(damaged.data() + at, static_cast<uint32_t>(random()));
    }
    TExpToken* tree = nullptr;
    try {
      // Rounds with remainder 2 use the third sample, which was written with the older numbers, so
      // the reader gets the version that fits it.
      const int32_t end = ReadExpression(damaged, tree, round % 3 == 2 ? 40500 : kEngineVersion);
      EXPECT_LE(end, static_cast<int32_t>(damaged.size()));
      ++accepted;
      FreeExpression(tree);
    } catch (const EVASKOREngineError& error) {
      ASSERT_EQ(error.ErrorCode, VASKOR_UNCOMPRESS);
      // A failed read has to free what it had built and leave null, or the tree would leak on this
      // path.
      EXPECT_EQ(tree, nullptr);
      ++refused;
    }
  }
  // Both outcomes must occur; a reader that refused or accepted everything would otherwise pass.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

TEST(FreeExpressionTest, FreesChainsOfAnyDepthAndClearsTheReference) {
  TExpToken* chain = WireCol("x");
  for (int i = 0; i < 200000; ++i) chain = WireBinary(ecOr, "OR", chain, IntConst(i));
  // The top node now has operands and arguments at once, with a null entry among them that freeing
  // has to step over.
  chain->Args = {WireCol("a"), nullptr, WireCol("b")};
  FreeExpression(chain);
  EXPECT_EQ(chain, nullptr);
  // The reference is null by now, so freeing it a second time must do nothing.
  FreeExpression(chain);
}

}  // namespace
}  // namespace vaskor
