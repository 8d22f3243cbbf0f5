// The custom SQL function definitions an engine offers: each function's name, result type and
// parameter types, and the 260-byte table records the storage engine loads from them at start.
// Invariant: an item reads and writes its name and result type through its canonical item (the first
// of the collection with that name, in any case), so two spellings of one name are one function.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/fieldtypes.h"
#include "platform/dataset/fields.h"

namespace vaskor {

class TComponent;
class TVASKOREngineInstance;
class TVASKORFunction;
class TVASKORFunctionParams;
class TVASKORFunctions;
struct TFunctionDefinition;

class TVASKORFunctionParam {
 public:
  explicit TVASKORFunctionParam(TVASKORFunctionParams& collection) : collection_(collection) {}

  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType value);
  void Assign(const TVASKORFunctionParam& source);

 private:
  TVASKORFunctionParams& collection_;
  TFieldType dataType_ = ftUnknown;
};

class TVASKORFunctionParams {
 public:
  explicit TVASKORFunctionParams(TVASKORFunction& function) : function_(function) {}

  int Count() const { return static_cast<int>(items_.size()); }
  TVASKORFunctionParam& Items(int index) const;
  TVASKORFunctionParam& Add();
  void Delete(int index);
  void Clear();
  void Assign(const TVASKORFunctionParams& source);
  // Refuses a change while the engine of the function's collection runs.
  void CheckInactive() const;

 private:
  TVASKORFunction& function_;
  std::vector<std::unique_ptr<TVASKORFunctionParam>> items_;
};

class TVASKORFunction {
 public:
  explicit TVASKORFunction(TVASKORFunctions& collection) : collection_(collection), params_(*this) {}

  const std::string& Name() const;
  void SetName(const std::string& value);
  TFieldType ResultType() const;
  void SetResultType(TFieldType value);
  TVASKORFunctionParams& Params() { return params_; }
  const TVASKORFunctionParams& Params() const { return params_; }
  void SetParams(const TVASKORFunctionParams& value);
  // The name, or the collection's default text for an unnamed item.
  std::string DisplayName() const;
  void Assign(const TVASKORFunction& source);

  // The first item of the collection whose name equals this one's, ignoring case; itself when unnamed.
  TVASKORFunction& Canonical() const;
  TVASKORFunctions& Collection() const { return collection_; }
  void ForgetCanonical() { canonical_ = nullptr; }

 private:
  friend class TVASKORFunctions;

  TVASKORFunctions& collection_;
  std::string name_;
  TFieldType resultType_ = ftUnknown;
  TVASKORFunctionParams params_;
  mutable TVASKORFunction* canonical_ = nullptr;
};

// One function table record as the storage engine's loader receives it.
inline constexpr size_t kFunctionRecordSize = 260;
inline constexpr size_t kMaxFunctionNameLength = 128;
inline constexpr int kMaxFunctionParams = 64;
using TFunctionRecord = std::array<uint8_t, kFunctionRecordSize>;

class TVASKORFunctions {
 public:
  // `instance`: the engine whose activity freezes the definitions; none: the process's engine.
  explicit TVASKORFunctions(TComponent* owner, TVASKOREngineInstance* instance = nullptr)
      : owner_(owner), instance_(instance) {}

  TComponent* Owner() const { return owner_; }
  void SetOwner(TComponent* owner) { owner_ = owner; }

  int Count() const { return static_cast<int>(items_.size()); }
  // The canonical item of the item at `index`.
  TVASKORFunction& Items(int index) const;
  // The item at `index` itself.
  TVASKORFunction& Item(int index) const;
  TVASKORFunction& Add();
  void Delete(int index);
  void Clear();
  void Assign(const TVASKORFunctions& source);
  // The first function of that name (any case); "Function '%s' not found" when none.
  TVASKORFunction& Find(const std::string& name) const;

  // One record per function, canonical items in collection order.
  std::vector<TFunctionRecord> BuildFunctionTable() const;

  // "Cannot perform this operation when the engine is active".
  void CheckInactive() const;
  // Any change of the collection: every cached canonical item is forgotten.
  void Changed();

 private:
  TComponent* owner_;
  TVASKOREngineInstance* instance_;
  std::vector<std::unique_ptr<TVASKORFunction>> items_;
};

// Record layout, offsets in bytes:
//   0    129  name: length byte, then up to 128 characters
//   129  1    result data type (engine code)
//   130  1    result subtype
//   131  1    parameter count
//   132  128  per parameter in order: data type, subtype; unused pairs zero
// Decoding reads a damaged name length as 128 and refuses a parameter count above 64 (engine error
// 15002).
TFunctionDefinition DecodeFunctionRecord(const TFunctionRecord& record);

}  // namespace vaskor
