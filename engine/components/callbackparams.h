// The parameters an engine callback hands to an event, and the engine form of a custom function's
// result. Invariant: values are copied out of the engine's record, so the collection never points
// into memory the engine may free after the call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/components/vaskorparams.h"
#include "engine/runtime/fieldtypes.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/variant.h"

namespace vaskor {

// The parameter collection as the engine callbacks hand it to events: the arguments of a custom function
// call and the parameters of a server procedure. Headers that only pass it on declare it by this name.
class TCallbackParams : public TVASKORParams {
 public:
  using TVASKORParams::TVASKORParams;
};

// The value as the engine stores a field of the type: strings with their terminator, BLOBs as their
// bytes (a memo with a terminator). None when the value is null or cannot become the type; an engaged
// empty buffer for a variant kind that has no engine form.
std::optional<std::vector<uint8_t>> VariantToEngineValue(const TVariant& value, TFieldDataType type,
                                                         TFieldSubType subType, uint8_t scale);

}  // namespace vaskor
