// The engine's field and index definitions of a table component: what a table is or is to be, with
// the engine-only attributes (value texts, description, case, compression, key statistics).
// Invariant: a definition never holds a size its type refuses; a failed change leaves it as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/tables/indexdesc.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

enum TFieldAttribute : uint8_t { faRequired = 1 };
enum TFieldCharCase : uint8_t { fcNoChange, fcLowerCase, fcUpperCase };

// The notification and update bookkeeping both collections share.
class TVASKORDefsBase {
 public:
  // Runs after every change outside an update, and once when the outermost update with changes ends.
  std::function<void()> OnChange;
  // Fills the collection when it is out of date (the table's definition reader).
  std::function<void()> OnUpdate;

  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }
  // Runs the reader unless the collection is up to date.
  void Update();
  void BeginUpdate() { ++updating_; }
  void EndUpdate();
  void Changed();

 private:
  bool updated_ = false;
  int updating_ = 0;
  bool pending_ = false;
};

// Brackets one update of a collection, closed on every exit.
class TDefsUpdate {
 public:
  explicit TDefsUpdate(TVASKORDefsBase& defs) : defs_(defs) { defs_.BeginUpdate(); }
  ~TDefsUpdate() { defs_.EndUpdate(); }
  TDefsUpdate(const TDefsUpdate&) = delete;
  TDefsUpdate& operator=(const TDefsUpdate&) = delete;

 private:
  TVASKORDefsBase& defs_;
};

class TVASKORFieldDef {
 public:
  explicit TVASKORFieldDef(TVASKORDefsBase* collection = nullptr) : collection_(collection) {}

  const std::string& Name() const { return name_; }
  void SetName(const std::string& value);
  int32_t FieldNo() const { return fieldNo_; }
  void SetFieldNo(int32_t value);
  TFieldType DataType() const { return dataType_; }
  // Also resets Size to the type's default size.
  void SetDataType(TFieldType value);
  int32_t Size() const { return size_; }
  // Raises "Invalid field size" for a non-zero size the type refuses, storing nothing.
  void SetSize(int32_t value);
  uint8_t Attributes() const { return attributes_; }
  void SetAttributes(uint8_t value);
  bool Required() const { return (attributes_ & faRequired) != 0; }
  void SetRequired(bool value);
  const std::string& DefaultValue() const { return defaultValue_; }
  void SetDefaultValue(const std::string& value);
  const std::string& MinValue() const { return minValue_; }
  void SetMinValue(const std::string& value);
  const std::string& MaxValue() const { return maxValue_; }
  void SetMaxValue(const std::string& value);
  const std::string& Description() const { return description_; }
  void SetDescription(const std::string& value);
  TFieldCharCase CharCase() const { return charCase_; }
  void SetCharCase(TFieldCharCase value);
  uint8_t Compression() const { return compression_; }
  void SetCompression(uint8_t value);
  // The engine subtype of a definition read from a table (wide strings, the memo kinds), which the
  // framework's field type cannot tell; 0 when none. A new DataType clears it.
  uint8_t EngineSubType() const { return engineSubType_; }
  void SetEngineSubType(uint8_t value) { engineSubType_ = value; }

  void Assign(const TVASKORFieldDef& source);
  // From the framework's definition: number, name, type, size (checked) and required; the engine
  // attributes stay as they are.
  void Assign(const TFieldDef& source);
  void AssignTo(TFieldDef& target) const;

  static int32_t DefaultSize(TFieldType type);

 private:
  friend class TVASKORFieldDefs;
  void Changed() {
    if (collection_ != nullptr) collection_->Changed();
  }

  TVASKORDefsBase* collection_;
  std::string name_;
  int32_t fieldNo_ = 0;
  TFieldType dataType_ = ftUnknown;
  int32_t size_ = 0;
  uint8_t attributes_ = 0;
  std::string defaultValue_;
  std::string minValue_;
  std::string maxValue_;
  std::string description_;
  TFieldCharCase charCase_ = fcNoChange;
  uint8_t compression_ = 0;
  uint8_t engineSubType_ = 0;
};

// The items of a definition collection, in order; every change of the list notifies the collection.
template <typename T>
class TVASKORDefList : public TVASKORDefsBase {
 public:
  TVASKORDefList() = default;
  TVASKORDefList(const TVASKORDefList&) = delete;
  TVASKORDefList& operator=(const TVASKORDefList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  T& Items(int index) const { return *items_.at(static_cast<size_t>(index)); }
  // Appends an empty definition.
  T& NewItem() {
    items_.push_back(std::make_unique<T>(this));
    Changed();
    return *items_.back();
  }
  // Ignoring case; -1 when none.
  int IndexOf(const std::string& name) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (SameText(items_[i]->Name(), name)) return static_cast<int>(i);
    return -1;
  }
  void Clear() {
    if (items_.empty()) return;
    items_.clear();
    Changed();
  }
  void Delete(int index) {
    Items(index);  // range check
    items_.erase(items_.begin() + index);
    Changed();
  }
  // Replaces every item by a copy of the source's.
  void Assign(const TVASKORDefList& source) {
    if (&source == this) return;
    TDefsUpdate update(*this);
    Clear();
    for (const auto& item : source.items_) NewItem().Assign(*item);
  }

 protected:
  std::vector<std::unique_ptr<T>> items_;
};

class TVASKORFieldDefs : public TVASKORDefList<TVASKORFieldDef> {
 public:
  using TVASKORDefList::Assign;
  // "Field name missing" for an empty name; a definition that fails a step is not added.
  TVASKORFieldDef& AddNumbered(int32_t fieldNo, const std::string& name, TFieldType dataType,
                               int32_t size = 0, bool required = false, const std::string& defaultValue = {},
                               const std::string& minValue = {}, const std::string& maxValue = {},
                               const std::string& description = {}, TFieldCharCase charCase = fcNoChange,
                               uint8_t compression = 0);
  TVASKORFieldDef& Add(const std::string& name, TFieldType dataType, int32_t size = 0, bool required = false,
                       const std::string& defaultValue = {}, const std::string& minValue = {},
                       const std::string& maxValue = {}, const std::string& description = {},
                       TFieldCharCase charCase = fcNoChange, uint8_t compression = 0) {
    return AddNumbered(0, name, dataType, size, required, defaultValue, minValue, maxValue, description,
                       charCase, compression);
  }
  // Ignoring case; "Field '%s' not found".
  TVASKORFieldDef& Find(const std::string& name) const;
  void Assign(const TFieldDefs& source);
  void AssignTo(TFieldDefs& target) const;
};

class TVASKORIndexDef {
 public:
  explicit TVASKORIndexDef(TVASKORDefsBase* collection = nullptr) : collection_(collection) {}

  const std::string& Name() const { return name_; }
  void SetName(const std::string& value);
  // "<Primary>" for an unnamed primary index.
  std::string DisplayName() const;
  // Empty while the index is an expression index.
  std::string Fields() const { return (options_ & ixExpression) != 0 ? std::string() : fields_; }
  void SetFields(const std::string& value);
  const std::string& DescFields() const { return descFields_; }
  void SetDescFields(const std::string& value);
  uint32_t Options() const { return options_; }
  void SetOptions(uint32_t value);
  TIndexCompression Compression() const { return compression_; }
  void SetCompression(TIndexCompression value);
  bool NoKeyStatistics() const { return noKeyStatistics_; }
  void SetNoKeyStatistics(bool value);

  void Assign(const TVASKORIndexDef& source);
  // From the framework's definition: no compression and key statistics kept.
  void Assign(const TIndexDef& source);
  void AssignTo(TIndexDef& target) const;

 private:
  void Changed() {
    if (collection_ != nullptr) collection_->Changed();
  }

  TVASKORDefsBase* collection_;
  std::string name_;
  std::string fields_;
  std::string descFields_;
  uint32_t options_ = 0;
  TIndexCompression compression_ = icNone;
  bool noKeyStatistics_ = false;
};

class TVASKORIndexDefs : public TVASKORDefList<TVASKORIndexDef> {
 public:
  using TVASKORDefList::Assign;
  // "Duplicate index name '%s'"; non-empty descending fields add ixDescending to the options.
  TVASKORIndexDef& Add(const std::string& name, const std::string& fields, uint32_t options,
                       const std::string& descFields = {}, TIndexCompression compression = icNone,
                       bool noKeyStatistics = false);
  // "Index '%s' not found".
  TVASKORIndexDef& Find(const std::string& name) const;
  // "No index for fields '%s'".
  TVASKORIndexDef& GetIndexForFields(const std::string& fields);
  // The index on exactly these fields, else the first whose fields begin with them; none when no
  // ascending, non-expression index fits.
  TVASKORIndexDef* FindIndexForFields(const std::string& fields, bool caseInsensitive);
  void Assign(const TIndexDefs& source);
  void AssignTo(TIndexDefs& target) const;
};

}  // namespace vaskor
