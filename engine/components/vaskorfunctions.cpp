// Custom SQL function definitions (see vaskorfunctions.h).
// Invariant: a record is built whole or not at all; a function whose types have no engine code, whose
// name or parameter list does not fit the record, raises before anything is handed to the engine.
#include "engine/components/vaskorfunctions.h"

#include <algorithm>

#include "engine/components/engineerror.h"
#include "engine/components/engineinstance.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/hooks.h"
#include "platform/dataset/component.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Layout of one function record, written by BuildFunctionTable and read back by
// DecodeFunctionRecord, so both depend on the same offsets. The name is a short string in bytes 0
// to 128. The parameters follow from byte 132 as pairs of type and subtype: parameter 0 takes
// bytes 132 and 133, parameter 3 takes 138 and 139.
constexpr size_t kNameOffset = 0;
constexpr size_t kResultTypeOffset = 129;
constexpr size_t kResultSubTypeOffset = 130;
constexpr size_t kParamCountOffset = 131;
constexpr size_t kParamsOffset = 132;

// The framework names an error of a collection after the component that owns it.
[[noreturn]] void FunctionsError(const TVASKORFunctions& functions, std::string_view pattern,
                                 std::string_view name) {
  std::string message = FormatOne(pattern, name);
  // The prefix is left out when no owner is set, as after the owning engine component is
  // destroyed, or when the owner has no name.
  if (functions.Owner() != nullptr && !functions.Owner()->Name().empty())
    message = functions.Owner()->Name() + ": " + message;
  DatabaseError(message);
}

}  // namespace

// ---- Parameters

void TVASKORFunctionParam::SetDataType(TFieldType value) {
  // Setting the type it already has returns before the check, so it succeeds whatever state the
  // engine is in.
  if (value == dataType_) return;
  collection_.CheckInactive();
  dataType_ = value;
}

void TVASKORFunctionParam::Assign(const TVASKORFunctionParam& source) {
  collection_.CheckInactive();
  dataType_ = source.dataType_;
}

// A negative index turns into a huge size_t, so at() throws for it just as for one past the end.
TVASKORFunctionParam& TVASKORFunctionParams::Items(int index) const {
  return *items_.at(static_cast<size_t>(index));
}

TVASKORFunctionParam& TVASKORFunctionParams::Add() {
  CheckInactive();
  items_.push_back(std::make_unique<TVASKORFunctionParam>(*this));
  return *items_.back();
}

void TVASKORFunctionParams::Delete(int index) {
  CheckInactive();
  (void)Items(index);
  // erase() does no range check of its own; the Items call above has already thrown for a bad
  // index.
  items_.erase(items_.begin() + index);
}

void TVASKORFunctionParams::Clear() {
  if (items_.empty()) return;
  CheckInactive();
  items_.clear();
}

void TVASKORFunctionParams::Assign(const TVASKORFunctionParams& source) {
  if (&source == this) return;
  CheckInactive();
  // The copies are built aside and bound to this list, not to the source's. If one fails, the old
  // parameters are still in place.
  std::vector<std::unique_ptr<TVASKORFunctionParam>> copies;
  for (const auto& item : source.items_) {
    copies.push_back(std::make_unique<TVASKORFunctionParam>(*this));
    copies.back()->Assign(*item);
  }
  items_ = std::move(copies);
}

// A parameter list has no engine state of its own: the check passes from the list to its function,
// then to the function collection, then to the engine instance.
void TVASKORFunctionParams::CheckInactive() const {
  function_.Collection().CheckInactive();
}

// ---- Functions

TVASKORFunction& TVASKORFunction::Canonical() const {
  // Finds the item that answers for this name: the first one in collection order whose name
  // compares equal, or this item itself when it has no name. With two items named Sum, the second
  // reads its name and result type from the first. The result is cached as a plain pointer, valid
  // until the list or a name changes, which is why those changes call Changed.
  if (canonical_ == nullptr) {
    canonical_ = const_cast<TVASKORFunction*>(this);
    if (!name_.empty()) {
      for (int i = 0; i < collection_.Count(); ++i) {
        TVASKORFunction& item = collection_.Item(i);
        if (item.name_.empty() || CompareTextSign(item.name_, name_) != 0) continue;
        canonical_ = &item;
        break;
      }
    }
  }
  return *canonical_;
}

const std::string& TVASKORFunction::Name() const {
  return Canonical().name_;
}

void TVASKORFunction::SetName(const std::string& value) {
  TVASKORFunction& target = Canonical();
  if (value == target.name_) return;
  collection_.CheckInactive();
  target.name_ = value;
  // A name decides which item is canonical for every other item.
  collection_.Changed();
}

TFieldType TVASKORFunction::ResultType() const {
  return Canonical().resultType_;
}

void TVASKORFunction::SetResultType(TFieldType value) {
  // The write goes to the canonical item, because ResultType reads from there; a value stored in a
  // duplicate would not be seen.
  TVASKORFunction& target = Canonical();
  if (value == target.resultType_) return;
  collection_.CheckInactive();
  target.resultType_ = value;
}

void TVASKORFunction::SetParams(const TVASKORFunctionParams& value) {
  collection_.CheckInactive();
  params_.Assign(value);
}

std::string TVASKORFunction::DisplayName() const {
  const std::string& name = Name();
  return name.empty() ? "TVASKORFunction" : name;
}

void TVASKORFunction::Assign(const TVASKORFunction& source) {
  if (&source == this) return;
  collection_.CheckInactive();
  // Reads the source through its canonical item but writes this item's own fields, so the caches
  // must be dropped afterwards.
  name_ = source.Name();
  resultType_ = source.ResultType();
  params_.Assign(source.Params());
  collection_.Changed();
}

// ---- Collection

TVASKORFunction& TVASKORFunctions::Item(int index) const {
  return *items_.at(static_cast<size_t>(index));
}

TVASKORFunction& TVASKORFunctions::Items(int index) const {
  // Resolves duplicates, unlike Item, which returns the stored entry itself. Canonical has to
  // search with Item, since Items would call back into it.
  return Item(index).Canonical();
}

TVASKORFunction& TVASKORFunctions::Add() {
  CheckInactive();
  items_.push_back(std::make_unique<TVASKORFunction>(*this));
  // Growing the vector does not move the functions, which are held by pointer, so references to
  // earlier items stay valid.
  Changed();
  return *items_.back();
}

void TVASKORFunctions::Delete(int index) {
  CheckInactive();
  (void)Item(index);
  items_.erase(items_.begin() + index);
  Changed();
}

void TVASKORFunctions::Clear() {
  if (items_.empty()) return;
  CheckInactive();
  // No Changed call is needed, as the cached pointers go away with the items that hold them.
  items_.clear();
}

void TVASKORFunctions::Assign(const TVASKORFunctions& source) {
  if (&source == this) return;
  CheckInactive();
  std::vector<std::unique_ptr<TVASKORFunction>> copies;
  for (const auto& item : source.items_) {
    auto copy = std::make_unique<TVASKORFunction>(*this);
    // Each item's own values: the copy finds its canonical item among the copies.
    copy->name_ = item->name_;
    copy->resultType_ = item->resultType_;
    copy->params_.Assign(item->params_);
    copies.push_back(std::move(copy));
  }
  // Replaces the list in one step, after every copy has succeeded.
  items_ = std::move(copies);
  Changed();
}

TVASKORFunction& TVASKORFunctions::Find(const std::string& name) const {
  for (const auto& item : items_)
    if (CompareTextSign(item->Name(), name) == 0) return item->Canonical();
  FunctionsError(*this, "Function '%s' not found", name);
}

// A collection without its own instance checks the process-wide one; GetEngineInstance raises if
// that has already been freed.
void TVASKORFunctions::CheckInactive() const {
  (instance_ != nullptr ? *instance_ : GetEngineInstance()).CheckInactive();
}

void TVASKORFunctions::Changed() {
  // Without this, an item could keep pointing at a deleted function or at one since renamed. Each
  // cache is filled again on the next Canonical call.
  for (const auto& item : items_) item->ForgetCanonical();
}

std::vector<TFunctionRecord> TVASKORFunctions::BuildFunctionTable() const {
  std::vector<TFunctionRecord> table;
  table.reserve(items_.size());
  for (int i = 0; i < Count(); ++i) {
    // Goes through Items, so a duplicate name yields a second record equal to the first and the
    // table keeps one record per item.
    const TVASKORFunction& function = Items(i);
    const std::string& name = function.Name();
    TFunctionRecord& record = table.emplace_back();
    // Leaves the unused parameter slots zero.
    record.fill(0);
    // A cut name would make the function answer to another name than its own.
    if (name.size() > kMaxFunctionNameLength) FunctionsError(*this, "Function name '%s' is too long", name);
    PutShortString(record.data() + kNameOffset, kMaxFunctionNameLength, name);
    const TEngineFieldType result = EngineFieldTypeOf(function.ResultType());
    if (result.DataType == fdNone) FunctionsError(*this, "No function result type for function '%s'", name);
    record[kResultTypeOffset] = result.DataType;
    record[kResultSubTypeOffset] = result.SubType;
    const TVASKORFunctionParams& params = function.Params();
    // Must come before the loop and the cast: it keeps the pairs inside the record and the count
    // within its byte.
    if (params.Count() > kMaxFunctionParams)
      FunctionsError(*this, "Too many parameters for function '%s'", name);
    record[kParamCountOffset] = static_cast<uint8_t>(params.Count());
    for (int p = 0; p < params.Count(); ++p) {
      const TEngineFieldType type = EngineFieldTypeOf(params.Items(p).DataType());
      if (type.DataType == fdNone)
        FunctionsError(*this, "Function parameter data type missing for function '%s'", name);
      record[kParamsOffset + 2 * static_cast<size_t>(p)] = type.DataType;
      record[kParamsOffset + 2 * static_cast<size_t>(p) + 1] = type.SubType;
    }
  }
  return table;
}

TFunctionDefinition DecodeFunctionRecord(const TFunctionRecord& record) {
  const size_t paramCount = record[kParamCountOffset];
  // The count comes from the record itself, so it is checked before it bounds the loop below; a
  // larger one would read past the parameter slots.
  if (paramCount > static_cast<size_t>(kMaxFunctionParams)) Engine().RaiseError(VASKOR_UNCOMPRESS);
  TFunctionDefinition definition;
  definition.Name = GetShortString(record.data() + kNameOffset, kMaxFunctionNameLength);
  // Types stay as engine codes here; they are not turned back into TFieldType.
  definition.ResultType = record[kResultTypeOffset];
  definition.ResultSubType = record[kResultSubTypeOffset];
  definition.ParamCount = static_cast<uint8_t>(paramCount);
  for (size_t p = 0; p < paramCount; ++p)
    definition.ParamTypes.push_back({record[kParamsOffset + 2 * p], record[kParamsOffset + 2 * p + 1]});
  return definition;
}

}  // namespace vaskor
