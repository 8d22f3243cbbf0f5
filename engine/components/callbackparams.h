// The parameters an engine callback hands to an event: the arguments of a custom function call and the
// parameters of a server procedure, each a name, a framework type and a value, and the conversions
// between those values and the engine's field bytes. Invariant: values are copied out of the engine's
// record, so the collection never points into memory the engine may free after the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/fieldtypes.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/variant.h"

namespace vaskor {

struct TFieldDescriptor;
struct TProcedureResults;

struct TCallbackParam {
  std::string Name;
  TFieldType DataType = ftUnknown;
  TVariant Value;
};

// The bytes behind a BLOB reference id of an engine record; an unknown id gives none.
using TBlobResolver = std::function<std::span<const uint8_t>(uint32_t id)>;

class TCallbackParams {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TCallbackParam& Items(int index) { return items_.at(static_cast<size_t>(index)); }
  const TCallbackParam& Items(int index) const { return items_.at(static_cast<size_t>(index)); }
  TCallbackParam& Add(const std::string& name, TFieldType type, TVariant value = {});
  void Clear() { items_.clear(); }
  // The first parameter of that name (any case), or none.
  TCallbackParam* FindParam(const std::string& name);
  // As FindParam; "Parameter '%s' not found" when none.
  TCallbackParam& ParamByName(const std::string& name);

  // One parameter per descriptor, in order, its value read from the record: a presence byte at the
  // descriptor's record offset, the value after it; BLOBs and long strings are references (length,
  // then an id that `blobs` resolves).
  void LoadFromEngineRecord(std::span<TFieldDescriptor* const> descriptors, const uint8_t* record,
                            const TBlobResolver& blobs);
  // The engine's form of the parameters in the same layout: one descriptor per parameter, one record,
  // and the BLOB values the record's references (ids 1, 2 ...) name.
  void BuildParamRecord(TProcedureResults& results) const;

 private:
  std::vector<TCallbackParam> items_;
};

// The value as the engine stores a field of the type: strings with their terminator, BLOBs as their
// bytes (a memo with a terminator). None when the value is null or cannot become the type; an engaged
// empty buffer for a variant kind that has no engine form.
std::optional<std::vector<uint8_t>> VariantToEngineValue(const TVariant& value, TFieldDataType type,
                                                         TFieldSubType subType, uint8_t scale);

}  // namespace vaskor
