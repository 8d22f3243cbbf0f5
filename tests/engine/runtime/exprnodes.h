// Hand-built expression trees for the evaluator's tests: typed constants, operators, functions and
// columns read from a small in-memory record. A tree is owned by `TTree` and freed as a whole.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/expreval.h"
#include "engine/runtime/exptoken.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/datetime.h"

namespace vaskor::exprnodes {

// Only the root of a tree belongs in a TTree. A child that is linked into a parent must stay a
// plain pointer, or it would be freed once with the parent and again by its own holder.
struct TreeDeleter {
  void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TTree = std::unique_ptr<TExpToken, TreeDeleter>;

// The C++ type of the argument decides how many bytes are stored, so it must be the storage type
// of the field type: a double for fdTimeStamp, an int16_t for fdBoolean. A wrong pairing still
// compiles and gives a node with the wrong size.
template <typename T>
TExpToken* Typed(TFieldDataType type, T value, uint8_t scale = 0) {
  auto* node = new TExpToken;
  node->TokenClass = tcConstant;
  node->DataType = type;
  // The size is set before the copy so that the buffer has room for the value.
  node->SetSize(static_cast<int32_t>(sizeof(T)));
  std::memcpy(node->Value(), &value, sizeof(T));
  node->Scale = scale;
  return node;
}

inline TExpToken* Small(int16_t v) {
  return Typed(fdSmallInt, v);
}
inline TExpToken* Int(int32_t v) {
  return Typed(fdInteger, v);
}
inline TExpToken* Word(uint16_t v) {
  return Typed(fdWord, v);
}
inline TExpToken* Large(int64_t v) {
  return Typed(fdLargeInt, v);
}
inline TExpToken* Float(double v) {
  return Typed(fdFloat, v);
}
// Booleans are stored as a two-byte integer holding 1 or 0, hence the cast to int16_t.
inline TExpToken* Bool(bool v) {
  return Typed(fdBoolean, static_cast<int16_t>(v ? 1 : 0));
}
inline TExpToken* Time(int32_t ms) {
  return Typed(fdTime, ms);
}

// The day number alone; the time part of the converted stamp is dropped. Tests use it for the
// expected values of date results.
inline int32_t DayOf(int year, int month, int day) {
  return DateTimeToTimeStamp(EncodeDate(year, month, day)).Date;
}
inline TExpToken* Date(int year, int month, int day) {
  return Typed(fdDate, DayOf(year, month, day));
}
// The product is taken in double because the milliseconds up to a present-day date far exceed 32
// bits. They stay well below 2^53, so whole milliseconds are exact.
inline TExpToken* Stamp(int year, int month, int day, int32_t ms) {
  return Typed(fdTimeStamp, static_cast<double>(DayOf(year, month, day)) * kMSecsPerDay + ms);
}

inline TExpToken* Bcd(std::string_view text, uint8_t scale) {
  auto* node = new TExpToken;
  node->TokenClass = tcConstant;
  node->DataType = fdBCD;
  node->SetSize(static_cast<int32_t>(kBcdSize));
  node->Scale = scale;
  TextToBcd(text, scale, node->Value());
  return node;
}

// A string constant; the empty text is the NULL string, as the parser builds ''.
inline TExpToken* Str(std::string_view text, TFieldSubType subType = 0) {
  auto* node = new TExpToken;
  node->TokenClass = tcConstant;
  node->DataType = fdString;
  node->SubType = subType;
  // The size counts the terminator, so "ab" has size 3. The copy below leaves that byte alone, and
  // TextOf relies on finding a zero there.
  node->SetSize(static_cast<int32_t>(text.size() + 1));
  std::memcpy(node->Value(), text.data(), text.size());
  node->IsNull = text.empty();
  return node;
}

// Called without arguments it gives the untyped NULL. Tests also use it to make an empty result
// node of a given type and size, and then clear IsNull themselves.
inline TExpToken* Null(TFieldDataType type = 0, int32_t size = 8) {
  auto* node = new TExpToken;
  node->TokenClass = tcConstant;
  node->DataType = type;
  node->SetSize(size);
  node->IsNull = true;
  return node;
}

// The size is the exact byte count with no terminator, so such a node must not be read with
// TextOf.
inline TExpToken* Bytes(std::vector<uint8_t> bytes, TFieldDataType type = fdBytes) {
  auto* node = new TExpToken;
  node->TokenClass = tcConstant;
  node->DataType = type;
  node->SetSize(static_cast<int32_t>(bytes.size()));
  std::memcpy(node->Value(), bytes.data(), bytes.size());
  return node;
}

// An operator or function node whose result type and size the verifier would have set.
inline TExpToken* Node(TExpTokenClass tokenClass, TExpTokenCode code, TFieldDataType type, int32_t size,
                       TExpToken* left = nullptr, TExpToken* right = nullptr,
                       std::vector<TExpToken*> args = {}) {
  // The new node takes over the operands and arguments: they are freed with it and must not be
  // held elsewhere.
  auto* node = new TExpToken;
  node->TokenClass = tokenClass;
  node->Code = code;
  node->DataType = type;
  node->SetSize(size);
  node->Left = left;
  node->Right = right;
  node->Args = std::move(args);
  return node;
}

// The defaults fit a comparison, whose result is a two-byte boolean. Arithmetic has to name its
// own result type and size.
inline TExpToken* Binary(TExpTokenCode code, TExpToken* left, TExpToken* right,
                         TFieldDataType type = fdBoolean, int32_t size = 2) {
  return Node(tcBinaryOperator, code, type, size, left, right);
}
inline TExpToken* Unary(TExpTokenCode code, TExpToken* operand, TFieldDataType type, int32_t size) {
  return Node(tcUnaryOperator, code, type, size, operand);
}
// The operands go into Args, the tested value included, while Left and Right stay null.
inline TExpToken* Extended(TExpTokenCode code, std::vector<TExpToken*> args) {
  return Node(tcExtendedOperator, code, fdBoolean, 2, nullptr, nullptr, std::move(args));
}
inline TExpToken* Fn(TExpTokenCode code, std::vector<TExpToken*> args, TFieldDataType type, int32_t size,
                     uint8_t scale = 0) {
  TExpToken* node = Node(tcFunction, code, type, size, nullptr, nullptr, std::move(args));
  node->Scale = scale;
  return node;
}

// The record of the column reader: column values by name, each a constant node the test owns.
struct TRecord {
  // Names are matched exactly, case included.
  std::map<std::string, TTree> Values;
  // Counts column fetches, so a test can tell whether an operand was read at all.
  int Reads = 0;

  // Takes ownership of the value; setting a name again frees the value it had.
  void Set(const std::string& name, TExpToken* value) { Values[name] = TTree(value); }
};

// Has the shape of the evaluator's column callback; callbackObject must be a TRecord. The raw
// record pointer is ignored.
inline void ReadColumn(void* callbackObject, const uint8_t*, TExpToken& column) {
  auto& record = *static_cast<TRecord*>(callbackObject);
  ++record.Reads;
  // A column the test did not set makes at() throw std::out_of_range.
  const TExpToken& value = *record.Values.at(column.ColumnName);
  // Only size, bytes and the NULL flag are taken over. Type and scale stay those of the column
  // node, so the stored value must have been built in the same type.
  column.SetSize(value.Size());
  std::memcpy(column.Value(), value.Value(), static_cast<size_t>(value.Size()));
  column.IsNull = value.IsNull;
}

inline TExpToken* Col(std::string name, TFieldDataType type, int32_t size, std::string qualifier = {}) {
  auto* node = new TExpToken;
  node->TokenClass = tcColumn;
  node->ColumnName = std::move(name);
  // Copied from the field because the parameter has already been moved from.
  node->Text = node->ColumnName;
  node->TableQualifier = std::move(qualifier);
  node->DataType = type;
  node->SetSize(size);
  return node;
}

// The engine error the action raises; a test failure when it raises none.
inline EVASKOREngineError CaughtEngineError(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return error;
  }
  // Records the failure without leaving the function, which still has to return a value; the
  // caller then gets an error with code 0.
  ADD_FAILURE() << "no engine error raised";
  return EVASKOREngineError(0);
}

// Without a record no column callback is passed, so such a tree should contain constants and no
// columns.
inline void Evaluate(TExpToken& node, TRecord* record = nullptr, uint32_t locale = 0) {
  EvaluateExpression(node, nullptr, record, record == nullptr ? nullptr : ReadColumn, locale);
}

// Copies the bytes instead of casting the pointer, so alignment does not matter. Neither the
// node's type nor its NULL flag is looked at.
template <typename T>
T ValueOf(const TExpToken& node) {
  T value;
  std::memcpy(&value, node.Value(), sizeof(T));
  return value;
}

// The integer constant a node holds.
inline int32_t IntValue(const TExpToken* node) {
  int32_t value = 0;
  std::memcpy(&value, node->Value(), 4);
  return value;
}

inline std::string TextOf(const TExpToken& node) {
  return std::string(reinterpret_cast<const char*>(node.Value()));
}

inline std::string BcdTextOf(const TExpToken& node, int decimals) {
  std::string text;
  BcdToText(node.Value(), decimals, text);
  return text;
}

// The result node as a test reads it: "NULL", or the value in the node's own type.
inline std::string Render(const TExpToken& node) {
  // Tested first because the buffer of a NULL node may still hold bytes that mean nothing.
  if (node.IsNull) return "NULL";
  std::ostringstream out;
  switch (node.DataType) {
    case fdSmallInt:
    case fdBoolean:
      out << ValueOf<int16_t>(node);
      break;
    case fdWord:
      out << ValueOf<uint16_t>(node);
      break;
    case fdInteger:
    case fdDate:
    case fdTime:
      out << ValueOf<int32_t>(node);
      break;
    case fdLargeInt:
      out << ValueOf<int64_t>(node);
      break;
    case fdFloat:
    case fdTimeStamp:
      // Seventeen digits tell any two doubles apart, so 0.1 reads 0.10000000000000001. Stamps in
      // milliseconds also print as whole numbers and not with an exponent.
      out.precision(17);
      out << ValueOf<double>(node);
      break;
    case fdBCD:
      // The decimals come from the node's Scale, so a test must have set it before rendering.
      out << BcdTextOf(node, node.Scale);
      break;
    case fdString:
      out << TextOf(node);
      break;
    default:
      // Bytes, BLOBs and untyped nodes are not read at all, which matters for those without a
      // terminator.
      out << "?";
  }
  return out.str();
}

}  // namespace vaskor::exprnodes
