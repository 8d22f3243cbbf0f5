// The framework's parameters: a named, typed value with a bound flag, and the collection that holds
// them. Invariant: a parameter is null exactly while its value is empty, and setting a value binds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/fields.h"
#include "platform/dataset/variant.h"

namespace vaskor {

class TParams;

class TParam {
 public:
  explicit TParam(TParams* collection = nullptr, std::string name = {})
      : collection_(collection), name_(std::move(name)) {}

  TParams* Collection() const { return collection_; }

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType type) { dataType_ = type; }
  const TVariant& Value() const { return value_; }
  // A value binds the parameter; the empty value leaves it null.
  void SetValue(const TVariant& value) {
    value_ = value;
    bound_ = true;
  }
  bool Bound() const { return bound_; }
  void SetBound(bool bound) { bound_ = bound; }
  bool IsNull() const { return value_.IsNull(); }
  void Clear() { value_ = TVariant{}; }

 private:
  TParams* collection_;
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  TVariant value_;
  bool bound_ = false;
};

class TParams {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TParam& Items(int index) { return *items_.at(static_cast<size_t>(index)); }
  TParam& Add(const std::string& name = {}) {
    return *items_.emplace_back(std::make_unique<TParam>(this, name));
  }
  void Clear() { items_.clear(); }
  // The first parameter of the name, without regard to case; none when missing.
  TParam* FindParam(std::string_view name);

  // Changes inside one bracket are seen by the collection's users as one change.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }
  int UpdateCount() const { return updateCount_; }

 private:
  std::vector<std::unique_ptr<TParam>> items_;
  int updateCount_ = 0;
};

}  // namespace vaskor
