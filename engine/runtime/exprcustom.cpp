// Custom function calls: one descriptor and one record slot per argument, built per call and freed
// on every path. References in the record carry ids (never pointers) into a table that lives for
// the duration of the hook, so the 4-byte slot has one meaning on every platform.
#include "engine/runtime/exprcustom.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/engineservices.h"
#include "engine/runtime/exproperators.h"
#include "engine/runtime/fielddesc.h"

namespace vaskor {

namespace {

constexpr size_t kDescriptorSlots = 1024;

thread_local std::vector<std::span<const uint8_t>>* currentBlobs = nullptr;

// Definitions are kept as copies that live as long as the process, so that a node keeps its
// definition even after the engine's table was reloaded or freed.
const TFunctionDefinition* KeptDefinition(const TFunctionDefinition& definition) {
  static std::mutex lock;
  static std::deque<TFunctionDefinition> kept;
  std::lock_guard guard(lock);
  for (const TFunctionDefinition& known : kept) {
    if (known.Name == definition.Name && known.ResultType == definition.ResultType &&
        known.ResultSubType == definition.ResultSubType && known.ParamCount == definition.ParamCount &&
        known.ParamTypes == definition.ParamTypes) {
      return &known;
    }
  }
  return &kept.emplace_back(definition);
}

class TBlobScope {
 public:
  explicit TBlobScope(std::vector<std::span<const uint8_t>>& blobs) : previous_(currentBlobs) {
    currentBlobs = &blobs;
  }
  ~TBlobScope() { currentBlobs = previous_; }
  TBlobScope(const TBlobScope&) = delete;
  TBlobScope& operator=(const TBlobScope&) = delete;

 private:
  std::vector<std::span<const uint8_t>>* previous_;
};

std::string ParamName(const TExpToken& node, const TExpToken& arg, int number) {
  std::string name;
  if (arg.TokenClass == tcColumn) {
    const auto* table = static_cast<const TExpSourceTable*>(node.SourceTable);
    name = table != nullptr ? std::string(table->ExpTableName()) : arg.TableQualifier;
    name += "_" + arg.ColumnName + "_" + std::to_string(number);
  } else {
    name = "Param_" + std::to_string(number);
  }
  if (name.size() > kFieldNameLength) name.resize(kFieldNameLength);
  return name;
}

struct TParamLayout {
  TFieldDataType Type;
  TFieldSubType SubType;
  int32_t Size;
  bool Reference;  // an 8-byte length and id instead of the value
};

TParamLayout LayoutOf(const TExpToken& arg) {
  if (arg.DataType == fdString && arg.Size() - 1 > kMaxInlineParamLength) {
    return {fdBlob, fsMemo, kParamReferenceSize, true};
  }
  if (arg.DataType == fdBlob) return {arg.DataType, arg.SubType, kParamReferenceSize, true};
  // A string slot always has room for its terminator.
  return {arg.DataType, arg.SubType, std::max(arg.DataType == fdString ? 1 : 0, arg.Size()), false};
}

// The parameter's value at `slot` (after its presence byte); returns the presence byte.
uint8_t WriteParam(const TExpToken& arg, const TParamLayout& layout, uint8_t* slot,
                   std::vector<std::span<const uint8_t>>& blobs) {
  if (arg.IsNull) return 0;
  if (layout.Reference) {
    const int32_t length =
        arg.DataType == fdString || arg.SubType == fsMemo ? std::max(0, arg.Size() - 1) : arg.Size();
    blobs.emplace_back(arg.Value(), static_cast<size_t>(std::min(length, arg.Capacity())));
    const auto id = static_cast<uint32_t>(blobs.size());
    std::memcpy(slot, &length, sizeof length);
    std::memcpy(slot + sizeof length, &id, sizeof id);
    return 1;
  }
  std::memcpy(slot, arg.Value(), static_cast<size_t>(std::min(layout.Size, arg.Capacity())));
  if (arg.DataType != fdString) return 1;
  slot[layout.Size - 1] = 0;
  size_t length = std::strlen(reinterpret_cast<const char*>(slot));
  if (arg.SubType != fsFixedChar) {
    while (length > 0 && slot[length - 1] == ' ') slot[--length] = 0;
  }
  return length > 0 ? 1 : 0;
}

void TakeResult(TExpToken& node, const std::optional<std::vector<uint8_t>>& result) {
  if (!result.has_value()) {
    SetNullValue(node);
    return;
  }
  const std::vector<uint8_t>& bytes = *result;
  // A long string comes back as its bytes without terminator: the node adds one.
  const bool terminate = node.DataType == fdString && (bytes.empty() || bytes.back() != 0);
  const size_t size = bytes.size() + (terminate ? 1 : 0);
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    node.IsNull = true;
    return;
  }
  node.SetSize(static_cast<int32_t>(size));
  if (!bytes.empty()) std::memcpy(node.Value(), bytes.data(), bytes.size());
  if (terminate) node.Value()[bytes.size()] = 0;
}

}  // namespace

std::span<const uint8_t> CustomFunctionParamBlob(uint32_t id) {
  if (currentBlobs == nullptr || id == 0 || id > currentBlobs->size()) return {};
  return (*currentBlobs)[id - 1];
}

void EvaluateCustomFunction(TExpToken& node, const TEvalContext& context) {
  node.IsNull = false;
  if (node.CustomFunction == nullptr) {
    const TFunctionDefinition* found = EngineServices().FindFunction(node.Text);
    if (found != nullptr) node.CustomFunction = const_cast<TFunctionDefinition*>(KeptDefinition(*found));
  }
  const auto* definition = static_cast<const TFunctionDefinition*>(node.CustomFunction);
  if (definition == nullptr) {
    SetNullValue(node);
    return;
  }
  const int count = definition->ParamCount;
  std::vector<TParamLayout> layouts;
  layouts.reserve(static_cast<size_t>(count));
  size_t recordSize = 0;
  for (int i = 0; i < count; ++i) {
    TExpToken& arg = RequiredOperand(node.GetArg(i));
    EvaluateExpression(arg, context);
    layouts.push_back(LayoutOf(arg));
    recordSize += static_cast<size_t>(layouts.back().Size) + 1;
  }
  try {
    std::vector<TFieldDescriptor> descriptors(static_cast<size_t>(count));
    std::array<TFieldDescriptor*, kDescriptorSlots> pointers{};
    std::vector<uint8_t> record(recordSize);
    std::vector<std::span<const uint8_t>> blobs;
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
      const TExpToken& arg = *node.Args[static_cast<size_t>(i)];
      const TParamLayout& layout = layouts[static_cast<size_t>(i)];
      // A record offset beyond its 16-bit slot cannot be described: the call gives NULL.
      if (offset > std::numeric_limits<uint16_t>::max() ||
          layout.Size > std::numeric_limits<uint16_t>::max()) {
        throw std::length_error("parameter record too large");
      }
      TFieldDescriptor& descriptor = descriptors[static_cast<size_t>(i)];
      descriptor.FieldNumber = static_cast<uint16_t>(i + 1);
      descriptor.Name = ParamName(node, arg, i + 1);
      descriptor.DataType = layout.Type;
      descriptor.SubType = layout.SubType;
      descriptor.Size = static_cast<uint16_t>(layout.Size);
      descriptor.PhysicalSize = descriptor.Size;  // the room the record gives the value
      descriptor.Decimals = arg.Scale;
      descriptor.RecordOffset = static_cast<uint16_t>(offset);
      record[offset] = WriteParam(arg, layout, record.data() + offset + 1, blobs);
      pointers[static_cast<size_t>(i)] = &descriptor;
      offset += static_cast<size_t>(layout.Size) + 1;
    }
    std::string name = node.Text;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    std::optional<std::vector<uint8_t>> result;
    {
      TBlobScope scope(blobs);
      EngineServices().DoCustomFunction(name, count, pointers, record.data(), definition->ResultType,
                                        definition->ResultSubType, result);
    }
    TakeResult(node, result);
  } catch (...) {
    // A failing handler hides nothing but its own value: the record is judged with NULL.
    SetNullValue(node);
  }
}

}  // namespace vaskor
